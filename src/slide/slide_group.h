// Slide groups and their elements: the fields that the project record uses for
// the timeline length and for teardown. The group and element calls add the rest.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

struct FilterContext;
struct SlideMedia;
struct SlideGroupElement;

struct SlideGroup {
    int index = 0;
    int show_status = 0;           // 0 shown, 1 discarded, 2 skip next level
    int64_t start = 0;             // microseconds; relative to the parent for child groups
    int64_t end = 0;
    int64_t tail = 0;
    FilterContext *layer_context = nullptr;  // the group's own layer
    uint8_t *layer_buffer = nullptr;         // composed picture of the group layer (av_malloc'ed)
    std::atomic<SlideGroupElement *> elements{nullptr};
    SlideGroup *parent = nullptr;
    std::atomic<SlideGroup *> children{nullptr};
    std::atomic<SlideGroup *> next{nullptr};
};

struct SlideGroupElement {
    SlideMedia *media = nullptr;
    int64_t timeline_start = 0;    // window in the group, microseconds
    int64_t timeline_end = 0;      // 0 open
    FilterContext *layer_context = nullptr;
    int mutex_made = 0;
    pthread_mutex_t mutex;
    std::atomic<SlideGroupElement *> next{nullptr};
};

SlideGroup *SlideGroupNew();
void SlideGroupDelete(SlideGroup *group);
// A new element with its mutex made; null when memory or the mutex cannot be had.
SlideGroupElement *SlideGroupElementNew();
void SlideGroupElementDelete(SlideGroupElement *element);

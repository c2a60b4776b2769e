// The project record behind every project handle, and the project's lifecycle.
// Fields that one thread writes and another polls are atomics; everything else is
// written by the host's thread during configuration or under the named mutex.
#pragma once

#include <kerrow/project.h>
#include <kerrow/settings.h>

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "audio/audio_playback.h"
#include "slide/audio_media.h"
#include "slide/blend_node.h"
#include "slide/slide_group.h"
#include "slide/slide_media.h"

// Records of other subsystems that a project holds by pointer.
struct MediaEncoder;
struct GifWriter;
struct WebpWriter;
struct AVFifo;

// States of a timeline snapshot request (SlideContext::snapshot_status).
enum SlideSnapshotStatus : int {
    SLIDE_SNAPSHOT_IDLE = 0,
    SLIDE_SNAPSHOT_REQUESTED = 1,  // set by the requester
    SLIDE_SNAPSHOT_DONE = 2,       // the frame is in frame_buffer
    SLIDE_SNAPSHOT_FAILED = 3,     // the host's callback failed or the thread ended first
};

// Number of project mutexes; see SlideContext::mutexes().
constexpr int kSlideMutexCount = 11;

// The fields the audio pipeline reads (the mix's output format audio_channels and
// audio_samples, stop, seek_audio_req, mutex_audio_curve_rate) are those of its
// AudioPlayback.
struct SlideContext : AudioPlayback {
    // ------------------------------------------------------------ content lists
    std::atomic<SlideGroup *> group_list{nullptr};        // first top-level group
    std::atomic<SlideGroup *> group_list_trail{nullptr};  // last top-level group
    SlideGroup *pre_added_group = nullptr;                // group created last
    std::atomic<SlideMedia *> media_list{nullptr};
    std::atomic<SlideMedia *> media_list_trail{nullptr};
    BlendNode *blend_root_pending = nullptr;              // root made before any was attached
    std::atomic<BlendRootEntry *> blend_root_list{nullptr};
    BlendNode *blend_nodes = nullptr;                     // every node not yet destroyed (teardown)
    SlideGroup *blend_before_group = nullptr;             // leaf groups are created before it
    SlideMedia *blank_media = nullptr;                    // built-in 1x1 opaque black picture
    std::atomic<AudioMedia *> audio_media_list{nullptr};

    // ------------------------------------------------------------ output and encode settings
    int probe_size = 0;                 // bytes probed at decoder open; 0 decoder default
    SlideMsgCallback msg_callback = nullptr;
    void *msg_user_data = nullptr;
    int frame_width = 640, frame_height = 360;
    int black_left = 0, black_top = 0, black_right = 0, black_bottom = 0;
    int out_width = 0, out_height = 0;  // frame size with the border, set by the export
    double frame_aspect = 0;
    double fps = 24.0;
    int video_bitrate = 0;              // kbit/s
    char video_codec[32] = {};
    char x264_preset[32] = {};
    char video_profile[32] = {};
    int video_encode_use_cache = 1;     // packet push mode handed to the encoder
    int audio_bitrate = 0;              // bit/s
    std::atomic<int> audio_on{0};       // the run has audio
    char audio_codec[32] = {};
    // The mix fades (µs, 0 none), polled by the mixing thread.
    std::atomic<int64_t> audio_fade_in{0}, audio_fade_out{0};
    char out_path[1024] = {};
    double free_space_size = 0;         // MiB; 0 skips the test
    int gif_output = 0, webp_output = 0;
    int gif_repeat = 0;
    int tasks_threads = 0;              // 0 to 4
    int decoder_surface_mode = 0;       // 2 once the host gave a decoder surface value
    int64_t decoder_surface = 0;
    int64_t encoder_surface = 0;
    int software_decode_size = 409600;  // largest area decoded in software
    double key_frame_time = 1.0;        // seconds
    std::atomic<int> all_key_frame_video{0};
    int optimize_for_net = 0;
    int webp_quality = 0;               // stored only
    int64_t limit_out_start = 0, limit_out_end = 0;
    int use_agent_process = 0;
    char *description = nullptr;        // plain allocator
    int audio_only_output = 0;
    int dump_status = 1;
    int close_decoder_thread_mode = 1;
    int frame_size_per_buffer = 0;      // stored only

    // ------------------------------------------------------------ host callbacks
    SlidePreviewAudioCallback preview_audio_callback = nullptr;
    SlidePreviewVideoCallback cb_video_frame_ui = nullptr;
    void *preview_user_data = nullptr;
    SlideLoadImageCallback pCBLoadImage = nullptr;
    void *load_image_user_data = nullptr;
    SlideLoadVideoCallback pCBLoadVieo = nullptr;
    void *load_video_user_data = nullptr;
    SlideLoadBigImageCallback pCBLoadBigImage = nullptr;
    void *load_big_image_user_data = nullptr;
    SlideEncodeFrameCallback cb_video_encode_frame = nullptr;
    void *encode_user_data = nullptr;
    void *close_surface_user_data = nullptr;
    SlideCloseSurfaceCallback close_surface_callback = nullptr;

    // ------------------------------------------------------------ worker threads (0: none)
    // The threads of a run are started and joined under mutex_run (slide_run.h); other
    // threads may read their handles at any time.
    std::atomic<pthread_t> preview_video_pid{0};    // ThreadPreviewVideo
    std::atomic<pthread_t> dispatch_pid{0};         // export or snapshot video dispatch
    std::atomic<pthread_t> audio_dispatch_pid{0};   // ThreadDispatchAudio
    pthread_t decode_group_pid = 0;     // ThreadDecodeGroup, under mutex_decode_thread
    pthread_t audio_open_pid = 0;       // opens upcoming audio tracks ahead
    std::atomic<pthread_t> encoder_start_pid{0};    // ThreadEncoderStart
    std::atomic<pthread_t> hw_encode_pid{0};        // ThreadHWEncode

    // ------------------------------------------------------------ the run (slide_run.h)
    pthread_mutex_t mutex_run = PTHREAD_MUTEX_INITIALIZER;  // first of every project lock
    std::atomic<int> run_kind{0};        // SlideRunKind of the run that holds the project
    std::atomic<int> run_error{0};       // last-error word of that run's threads
    std::atomic<int> export_calls{0};    // apiEditMedia calls inside the project
    std::atomic<int> closing{0};         // apiCloseMediaEditor has begun: no run starts

    // ------------------------------------------------------------ export state
    MediaEncoder *encoder = nullptr;    // under mutex_encoder while audio is pushed or it closes
    GifWriter *gif_writer = nullptr;
    WebpWriter *webp_writer = nullptr;
    int still_output = 0;
    uint8_t *frame_buffer = nullptr;         // 32-bit frame buffers (av_malloc'ed)
    int64_t frame_buffer_size = 0;           // bytes of frame_buffer
    uint8_t *border_frame_buffer = nullptr;
    uint8_t *scale_buffer = nullptr;
    std::atomic<int> edit_progress{0};       // per mille
    std::atomic<int> snapshot_status{0};     // SlideSnapshotStatus
    int snapshot_quick = 0;                  // snapshots take the first decoded frame
    void *free_encoder_frame = nullptr;      // spare encoder frame lent by the host-encode path
    std::atomic<int> hw_encode_pending{0};   // under mutex_hw_encode
    std::atomic<int> hw_encode_over{0};
    std::atomic<int> encoder_ready{0};       // the encoder runs (a host-encoded export sets it)
    int64_t scale_buffer_size = 0;           // bytes of scale_buffer

    // ------------------------------------------------------------ timeline and play state
    std::atomic<int64_t> totaltime{0};
    std::atomic<int64_t> dispatching_time{0};
    std::atomic<int64_t> play_time{0};
    int64_t seek_time = 0;                   // under mutex_seek
    std::atomic<int> seek_video_req{0};
    std::atomic<int> video_after_seek{0};
    std::atomic<int> audio_parked{0}, video_parked{0};
    std::atomic<int64_t> audio_clock{0};
    std::atomic<int> play_status{SLIDE_STATUS_IDLE};  // SlidePlayStatus
    std::atomic<int> video_dispatch_over{0}, audio_dispatch_over{0};
    std::atomic<int> audio_in_end_callback{0};
    std::atomic<int> hw_decoder_enable{0}, hw_encoder_enable{0};
    double preview_speed = 1.0;
    int zoom_factor = 5;
    std::atomic<int> group_decoding_over{0};
    int group_count = 0;
    int recycle_to_audio = 0;
    std::atomic<int> recycle{0};
    int same_media = 0;
    // Pacing bases: the threads write them and the resume calls restart them.
    std::atomic<int64_t> pacing_clock{0};    // ms, the video thread's
    std::atomic<int> paced_frame_count{0};
    std::atomic<int64_t> audio_start_clock{0};  // ms, the audio thread's
    std::atomic<int64_t> audio_bytes{0};
    std::atomic<int> nClockType{0};          // 0 video clock, 1 audio clock
    std::atomic<int> catch_audio{0};
    std::atomic<int> nRefresh{0};
    std::atomic<int> nRebuildVideoFilter{0};
    std::atomic<int> nSkipDecode{0};
    std::atomic<int> nContinuedPro{0};
    std::atomic<int> nLock{0};
    std::atomic<int> lock_ack{0};
    std::atomic<int> structure_changed{0};
    std::atomic<int> frame_incomplete{0};
    std::atomic<int> seek2_mode{0};
    std::atomic<int> audio_reopen_req{0};
    std::atomic<int> keep_audio_thread{0};
    std::atomic<int> seek_notify{0};
    std::atomic<int> frame_complete{0};
    // The last walk asked for a timeline seek to its own time (the next cut of a cut
    // list): its frame is not shown, the seek builds it again. Taken by the thread that
    // walked.
    std::atomic<int> walk_seek_request{0};
    // A run that failed has called the preview video callback with no frame (once per
    // run, whichever of its threads ends first).
    std::atomic<int> failure_reported{0};
    int image_group_pass = 0;

    // ------------------------------------------------------------ decoding and memory
    std::atomic<int> nMemMalloced{0};        // bytes of picture and frame buffers held
    int media_memory_budget = 314572800;     // 300 MiB; 0 or less: no budget

    // ------------------------------------------------------------ audio mixing
    // The mix filter's settings, polled by the mixing thread.
    std::atomic<int> audio_filter_changed{0};
    std::atomic<int> audio_filter_type{0};
    std::atomic<double> dbTempo{0}, dbPitch{0}, dbRate{0};
    AVFifo *audio_fifo = nullptr;            // the mixing thread's byte FIFO
    std::atomic<int> audio_open_running{0};
    std::atomic<int> audio_list_clearing{0};   // all tracks are being removed: the pre-open thread stops
    int nDeNoiseSamples = 32000;

    // ------------------------------------------------------------ failure report
    char load_failed_path[1024] = {};

    // ------------------------------------------------------------ project mutexes (lock order:
    // mutex_run, render, group list, decode thread, media list, then g_mutex_decode)
    pthread_mutex_t mutex_render;
    pthread_mutex_t mutex_seek;
    pthread_mutex_t mutex_encoder;
    pthread_mutex_t mutex_group_list;
    pthread_mutex_t mutex_media_list;
    pthread_mutex_t mutex_media_memory;
    pthread_mutex_t mutex_snapshot;
    pthread_mutex_t mutex_hw_encode;
    pthread_mutex_t mutex_decode_thread;
    pthread_mutex_t mutex_curve_rate;
    // mutex_audio_curve_rate: AudioPlayback's
    int mutexes_made = 0;                    // how many of them exist, in order

    // The eleven mutexes in the order they are created and destroyed.
    pthread_mutex_t *mutex_at(int i) {
        pthread_mutex_t *all[kSlideMutexCount] = {
            &mutex_render,     &mutex_seek,          &mutex_encoder,   &mutex_group_list,
            &mutex_media_list, &mutex_media_memory,  &mutex_snapshot,  &mutex_hw_encode,
            &mutex_decode_thread, &mutex_curve_rate, &mutex_audio_curve_rate};
        return all[i];
    }
};

// Timeline length: the largest end of the top-level groups, or of an audio track
// that ends strictly later (which chooses the audio clock: nClockType 1).
int64_t SlideGetTotalTime(SlideContext *ctx);

// Process-wide pacing values of preview control: when the last pause began and
// the milliseconds spent paused since the run started (ms).
extern std::atomic<int64_t> g_nPauseClockMs;
extern std::atomic<int64_t> g_nPausedTotalMs;

// Joins the thread behind `pid` when there is one and clears the handle.
void SlideJoinThread(pthread_t &pid);
void SlideJoinThread(std::atomic<pthread_t> &pid);

// Sets stop and joins every thread the project started (preview, dispatch, audio,
// decode-ahead, audio pre-open, encoder start, host encode and the decoder-closing
// threads of the media). Nothing of the project is freed before this returns.
void SlideJoinAllThreads(SlideContext *ctx);

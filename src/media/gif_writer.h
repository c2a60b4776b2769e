// Animated GIF writer: GIF89a with one 256-colour palette per frame, NeuQuant
// colour quantisation and GIF LZW compression. Frames after the first are
// quantised on worker threads (one per processor) and written in the order added.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

// ---------------------------------------------------------------- output file

// Buffered output of GIF bytes, to a file or to memory. Only the thread whose write
// turn it is uses the writer's file output.
struct GifFileOut {
    int fd;                 // the file; -1 when none
    int error;              // errno of the first failed write, 0 while none failed
    int length;             // bytes waiting in the buffer
    int to_memory;          // flushes append to `memory` instead of writing the file
    uint8_t *memory;        // memory mode: the bytes flushed so far
    size_t memory_length;
    unsigned memory_capacity;
    uint8_t buffer[65536];
};
void GifOutInit(GifFileOut *out, int fd);
void GifOutInitMemory(GifFileOut *out);
// Memory mode: forgets the bytes collected (keeps the allocation) and any error.
void GifOutResetMemory(GifFileOut *out);
void GifOutFreeMemory(GifFileOut *out);
void GifOutWrite(GifFileOut *out, const void *data, int size);
void GifOutByte(GifFileOut *out, int value);
void GifOutShort(GifFileOut *out, int value);  // 16-bit little-endian
// Writes (or moves to memory) what is buffered; the first failure is kept in `error`.
void GifOutFlush(GifFileOut *out);

// ---------------------------------------------------------------- NeuQuant

constexpr int kNeuQuantNetSize = 256;

// Quantiser of one frame (Kohonen network of 256 neurons over RGB triples).
struct NeuQuantNet {
    const uint8_t *picture;  // RGB triples, not owned
    int32_t length;          // bytes, a multiple of 3
    int32_t sample_factor;   // 1..30; 1 below 1509 bytes
    int32_t network[kNeuQuantNetSize][4];  // three components, then the starting position
    int32_t netindex[256];   // start of the search for each middle-component value
    int32_t bias[kNeuQuantNetSize];
    int32_t freq[kNeuQuantNetSize];
    int32_t radpower[32];
};

// A quantiser over `length` bytes of RGB triples; null when memory runs out.
NeuQuantNet *NeuQuantCreate(const uint8_t *rgb, int length, int sample_factor);
void NeuQuantLearn(NeuQuantNet *net);
// Sorts the network on the middle component and fills the start index.
void NeuQuantBuildIndex(NeuQuantNet *net);
// Palette index of the closest neuron.
int NeuQuantMapColor(const NeuQuantNet *net, int r, int g, int b);
// Learns, sorts and writes the 256-entry RGB palette (768 bytes) in index order.
void NeuQuantBuildPalette(NeuQuantNet *net, uint8_t *palette);
void NeuQuantFree(NeuQuantNet *net);

// ---------------------------------------------------------------- LZW

constexpr int kGifLzwHashSize = 5003;

// Variable-length-code LZW coder of one frame of palette indices.
struct GifLzwEncoder {
    int32_t width, height;
    const uint8_t *pixels;
    int32_t init_code_size;   // the colour depth, at least 2
    int32_t remaining;        // pixels left
    int32_t cur_pixel;
    int32_t n_bits;           // current code width
    int32_t maxcode;
    int32_t maxbits;          // 12
    int32_t maxmaxcode;       // 4096
    int32_t hsize;            // 5003
    int32_t htab[kGifLzwHashSize];
    int32_t codetab[kGifLzwHashSize];
    int32_t g_init_bits;
    int32_t clear_code, eof_code, free_ent;
    int32_t clear_flg;
    uint32_t cur_accum;
    int32_t cur_bits;
    int32_t a_count;
    uint8_t accum[256];
};

void GifLzwCreate(GifLzwEncoder *enc, int width, int height, const uint8_t *pixels, int color_depth);
void GifLzwClearHash(GifLzwEncoder *enc);
void GifLzwOutput(GifLzwEncoder *enc, int code, GifFileOut *out);
// The LZW data of the frame in sub-blocks of at most 254 bytes (no terminator).
void GifLzwCompress(GifLzwEncoder *enc, int init_bits, GifFileOut *out);
// The whole image data: code-size byte, LZW sub-blocks, 0x00 terminator.
void GifWriteImageData(GifLzwEncoder *enc, GifFileOut *out, int width, int height, const uint8_t *indices,
                       int color_depth);

// ---------------------------------------------------------------- the writer

constexpr int kGifMaxWorkers = 8;

enum GifSlotState : int {
    kGifSlotFree = 0,
    kGifSlotFilled = 1,
    kGifSlotQuantising = 2,
    kGifSlotWritten = 3,
};

struct GifWorkerSlot {
    std::atomic<int> started;
    std::atomic<int> state;   // GifSlotState
    uint8_t *rgb;             // width x height x 3, made on first use by the adding thread
    uint8_t *indices;         // width x height, made on first use by the worker
    GifFileOut *encoded;      // the coded frame, made on first use by the worker
    uint8_t palette[768];
};

struct GifWriter {
    int32_t width, height;
    int32_t transparent_index;  // 0
    int32_t loop_count;         // -1: no looping block; 1 with repeat
    int32_t delay;              // 1/100 s
    int32_t frame_rate;
    GifFileOut out;             // the output file
    uint8_t *frame_rgb;         // width x height x 3
    int32_t color_depth;        // 8
    uint8_t palette[768];
    int32_t palette_size_bits;  // 7
    int32_t disposal;           // -1
    int32_t first_frame;
    int32_t sample_factor;      // 25
    uint8_t *frame_indices;     // width x height
    int32_t worker_count;
    std::atomic<int> closing;
    std::atomic<int> write_turn;
    std::atomic<int> error;     // first worker failure (a code of kind 16), 0 while none
    std::atomic<int> write_failed;
    pthread_t threads[kGifMaxWorkers];
    int32_t threads_started;
    GifWorkerSlot slots[kGifMaxWorkers];
    std::atomic<int> next_worker_index;
};

// Opens `path` (UTF-8) for a GIF of width x height at the frame rate; repeat adds the
// looping block. 1 with *writer set; 0 when width, height or the truncated frame rate
// is 0 or less; kind 17 when the path is unusable, the file cannot be opened, the size
// does not fit a GIF or the buffers cannot be allocated; kind 16 when a worker cannot
// be started; kind 1 (also stored as the last error) when the record cannot be
// allocated. On failure *writer stays null and nothing is left open.
int GifWriterOpen(GifWriter **writer, const char *path, int width, int height, double frame_rate, int repeat);
// Adds one frame of blue-first 32-bit pixels (width x 4 bytes per row). 1; kind 17
// when the size differs from the writer's; kind 16 when a buffer or the quantiser
// cannot be allocated or a worker has failed; kind 13 once a write to the file failed.
int GifWriterAddFrame(GifWriter *writer, const uint8_t *bgra, int width, int height);
// Writes every frame handed over, the trailer, closes the file and frees the writer
// (null: nothing). 1; kind 16 when a worker failed; kind 13 when a write failed.
int GifWriterClose(GifWriter *writer);
// Worker thread start routine (`arg` is the writer).
void *ThreadGifWriteFrame(void *arg);
// One block each.
void GifWriteGraphicControl(GifWriter *writer, GifFileOut *out);
void GifWriteImageDescriptor(GifWriter *writer, GifFileOut *out);

// Test seams: the worker count of writers opened from now on (0: the processor
// count), and making every worker-side allocation fail.
void GifWriterSetWorkerCountForTest(int count);
void GifWriterFailWorkerAllocForTest(bool fail);

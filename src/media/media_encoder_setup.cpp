// Media encoder: record, setters, codec choice, preparation and start.
#include "media/media_encoder_internal.h"

#include "common/common.h"
#include "media/image_cache.h"
#include "media/pixel_ops.h"
#include "platform/platform.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <new>
#include <strings.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace kw::enc {

// The count n decides how strict the match is. With n equal to the length of want, it is a prefix
// test, so ".mpg" with 4 also takes ".mpgx"; with one more, the terminating zero is compared too
// and just ".mpg" in either case passes. A null extension matches nothing.
bool ExtIs(const char *ext, const char *want, size_t n) { return ext && strncasecmp(ext, want, n) == 0; }

// True from the moment started is set until an abort is requested; both flags are atomic, so other
// threads may ask without a lock.
bool Running(const MediaEncoder *enc) { return enc->started.load() && !enc->abort_request.load(); }

int64_t FrameNumber(const MediaEncoder *enc, int64_t time_ms) {
    // Rounds to the nearest frame: at 25 fps, 50 ms gives 1.25 + 0.5, floored to frame 1, while 60
    // ms gives 1.5 + 0.5 and so frame 2. floor, unlike a plain cast, keeps the rounding even for
    // negative times.
    return static_cast<int64_t>(std::floor(double(time_ms) * enc->fps / 1000.0 + 0.5));
}

void NoteVideoFrame(MediaEncoder *enc, int64_t n) {
    // Written as a negated test so that NaN is turned away along with zero and negative rates,
    // before the division below.
    if (!(enc->fps > 0)) return;
    // End of frame n, not its start: at 25 fps frame 4 ends at 5 * 1000000 / 25 = 200000
    // microseconds.
    const int64_t end = static_cast<int64_t>(double(n + 1) * 1000000.0 / enc->fps);
    int64_t seen = enc->video_pushed_end_us.load();
    // An atomic maximum: the stored end only moves forward here. A failed exchange reloads seen
    // with the current value, so the loop stops as soon as another thread has stored an equal or
    // later end, and frames noted out of order cannot pull it back.
    while (end > seen && !enc->video_pushed_end_us.compare_exchange_weak(seen, end)) {
    }
}

// Both formats have the same planar 4:2:0 layout; the J variant differs just in using the full
// value range.
bool IsYuv420(int fmt) { return fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P; }

// Scales from the given size and format to the output size and encoder format, so enc_pix_fmt must
// be settled first. Returns null when swscale cannot make the context; otherwise the caller owns
// it.
SwsContext *MakeScaler(const MediaEncoder *enc, int width, int height, int fmt) {
    SwsContext *sws = sws_getContext(width, height, AVPixelFormat(fmt), enc->out_width, enc->out_height,
                                     AVPixelFormat(enc->enc_pix_fmt), SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (sws && enc->full_range) {
        const int *coefs = sws_getCoefficients(SWS_CS_DEFAULT);
        // Source range 0 is limited and destination range 1 is full, so the scaler stretches the
        // levels on the way. The last three values are neutral brightness, contrast and
        // saturation; 1 << 16 is 1.0 in 16.16 fixed point.
        sws_setColorspaceDetails(sws, coefs, 0, coefs, 1, 0, 1 << 16, 1 << 16);
    }
    return sws;
}

int64_t NowMs() { return GetWallClockMs(); }

}  // namespace kw::enc

using kw::enc::ExtIs;

// ------------------------------------------------------------------ hardware choice

namespace {

int ProbeZero() { return 0; }

// Guards the override flag and table below, which must change together.
std::mutex g_probe_mutex;
bool g_probe_override = false;
HwEncoderProbes g_probe_table{};

// The probes of libTavrin.so; an absent library or entry point answers 0.
HwEncoderProbes LibraryProbes() {
    // A function-local static: the library is searched for once, on the first call, and concurrent
    // first callers wait for that one result.
    static HwEncoderProbes table = [] {
        // Each entry starts as ProbeZero and is replaced only when its symbol is found, so this
        // table never holds a null pointer.
        HwEncoderProbes t{ProbeZero, ProbeZero, ProbeZero};
        void *lib = kw::platform::LoadSiblingLibrary("libTavrin.so");
        if (!lib) return t;
        if (void *p = kw::platform::FindSymbol(lib, "nvenc_encode_support"))
            t.nvenc_encode_support = reinterpret_cast<int (*)()>(p);
        if (void *p = kw::platform::FindSymbol(lib, "AMD_encode_support"))
            t.AMD_encode_support = reinterpret_cast<int (*)()>(p);
        if (void *p = kw::platform::FindSymbol(lib, "Intel_encode_support"))
            t.Intel_encode_support = reinterpret_cast<int (*)()>(p);
        return t;  // the library stays loaded for the process
    }();
    return table;
}

// Returns a copy, so the probes themselves run after the lock is released and a slow one does not
// block MediaEncoderSetHwProbes.
HwEncoderProbes CurrentProbes() {
    std::lock_guard<std::mutex> lock(g_probe_mutex);
    if (g_probe_override) return g_probe_table;
    return LibraryProbes();
}

// A table given through MediaEncoderSetHwProbes may have null entries; they count as no support.
int Ask(int (*probe)()) { return probe ? probe() : 0; }

}  // namespace

// Null goes back to the library's probes. The table is copied, so the caller's struct need not
// outlive the call, but the functions it points to must.
void MediaEncoderSetHwProbes(const HwEncoderProbes *probes) {
    std::lock_guard<std::mutex> lock(g_probe_mutex);
    g_probe_override = probes != nullptr;
    if (probes) g_probe_table = *probes;
}

std::string MediaEncoderHwIniPath() { return kw::platform::ConfigDir() + "/kwsdk_hw.ini"; }

// The ini file acts as a cache of the probe results: while it exists no probe runs, so a change of
// hardware or of the probe table has no effect until the file is removed or edited. The returned
// names are string literals and need no release.
const char *MediaEncoderChooseH264() {
    const std::string ini = MediaEncoderHwIniPath();
    int nvenc = 0, amf = 0, qsv = 0;
    if (IsFileExist(ini.c_str())) {
        nvenc = kw::platform::IniReadInt(ini, "encoder", "h264_nvenc", 0);
        amf = kw::platform::IniReadInt(ini, "encoder", "h264_amf", 0);
        qsv = kw::platform::IniReadInt(ini, "encoder", "h264_qsv", 0);
        printf("read h264_nvenc:%d h264_amf:%d h264_qsv:%d\n", nvenc, amf, qsv);
    } else {
        HwEncoderProbes p = CurrentProbes();
        nvenc = Ask(p.nvenc_encode_support);
        // Each further probe runs only if the ones before it answered 0. With answers 0 and 1, the
        // third is not called, the file gets 0, 1, 0 and the choice is h264_amf.
        if (nvenc == 0) amf = Ask(p.AMD_encode_support);
        if (nvenc == 0 && amf == 0) qsv = Ask(p.Intel_encode_support);
        kw::platform::MakeDirs(kw::platform::ConfigDir());
        kw::platform::IniWriteInt(ini, "encoder", "h264_nvenc", nvenc);
        kw::platform::IniWriteInt(ini, "encoder", "h264_amf", amf);
        kw::platform::IniWriteInt(ini, "encoder", "h264_qsv", qsv);
        printf("write h264_nvenc:%d h264_amf:%d h264_qsv:%d\n", nvenc, amf, qsv);
    }
    // The order of these tests is the preference when the ini file enables several encoders;
    // libx264 is the software fallback.
    if (nvenc > 0) return "h264_nvenc";
    if (amf > 0) return "h264_amf";
    if (qsv > 0) return "h264_qsv";
    return "libx264";
}

// ------------------------------------------------------------------ record and setters

MediaEncoder *apiEncoderCreate() {
    kw::FFmpegInit();
    void *mem = av_mallocz(sizeof(MediaEncoder));
    if (!mem) return nullptr;
    // The object is built in av_mallocz memory, so it has to be released by running its destructor
    // and then av_free, not with delete.
    return new (mem) MediaEncoder();
}

// The extension of this path matters later: InitEncodeContext fails without one, and it steers the
// codec rules, the output rate and the container guess.
int MediaEncoderSetOutPath(MediaEncoder *enc, const char *path) {
    if (!enc || !path || !*path) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!kw::CopyFixed(enc->out_path, path)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    return 1;
}

// Turns a caller's name into an FFmpeg encoder name. The wmv names ignore case, but the substring
// tests do not: "hevc" becomes libx265 while "HEVC" is stored as given. Any name holding "264",
// even "h264_nvenc", is decided by hw_encode_enabled, so that switch must be set before this call.
// Unknown names are stored without a check that such an encoder exists.
int apiEncoderSetVideoCodec(MediaEncoder *enc, const char *name) {
    if (!enc) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!name || !*name) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    const char *mapped = name;
    if (strcasecmp(name, "wmv2") == 0)
        mapped = "wmv2";
    else if (strcasecmp(name, "wmv1x") == 0)
        mapped = "wmv1";
    else if (strcasecmp(name, "wmv2x") == 0)
        mapped = "wmv2";
    else if (strstr(name, "264"))
        mapped = enc->hw_encode_enabled ? MediaEncoderChooseH264() : "libx264";
    else if (strstr(name, "photo - jpeg"))
        mapped = "mjpeg";
    else if (strstr(name, "hevc"))
        mapped = "libx265";
    else if (strstr(name, "av1"))
        mapped = "librav1e";

    // Xvid and DivX are both MPEG-4 Part 2, so they share FFmpeg's mpeg4 encoder and are told
    // apart by the codec tag alone.
    if (strcasecmp(mapped, "xvid") == 0) {
        strcpy(enc->video_codec, "mpeg4");
        strcpy(enc->codec_tag, "xvid");
    } else if (strcasecmp(mapped, "Divx") == 0) {
        strcpy(enc->video_codec, "mpeg4");
        strcpy(enc->codec_tag, "divx");
    } else if (!kw::CopyFixed(enc->video_codec, mapped)) {
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    }
    KW_LOG(AV_LOG_DEBUG, "apiEncoderSetVideoCodec %s \n", enc->video_codec);
    printf("apiEncoderSetVideoCodec:%s\n", enc->video_codec);
    return 1;
}

// Empty input is answered with kNotTaken and leaves the earlier codec in place. The substring
// tests are case-sensitive, as in the video setter.
int apiEncoderSetAudioCodec(MediaEncoder *enc, const char *name) {
    if (!enc || !name || !*name) return kw::enc::kNotTaken;
    const char *mapped = name;
    if (strcasecmp(name, "wma7x") == 0)
        mapped = "wmav1";
    else if (strcasecmp(name, "wma8x") == 0)
        mapped = "wmav2";
    else if (strstr(name, "aac"))
        mapped = "libvo_aacenc";
    else if (strstr(name, "mp3"))
        mapped = "libmp3lame";
    else if (strstr(name, "amr_nb"))
        mapped = "libamr_nb";
    else if (strstr(name, "amr_wb"))
        mapped = "libamr_wb";
    else if (strstr(name, "vorbis"))
        mapped = "libvorbis";
    // Tests the mapped name, so every AAC request ends here: "aac" first maps to libvo_aacenc, and
    // if this FFmpeg lacks that encoder the native "aac" is stored. The choice also sets the
    // sample format later, as kAudioFormats lists "aac" but not libvo_aacenc.
    if (strstr(mapped, "aac")) {
        strcpy(enc->audio_codec, avcodec_find_encoder_by_name("libvo_aacenc") ? "libvo_aacenc" : "aac");
    } else if (!kw::CopyFixed(enc->audio_codec, mapped)) {
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    }
    KW_LOG(AV_LOG_DEBUG, "apiEncoderSetAudioCodec codec:%s szAcodecNew:%s\r\n", name, enc->audio_codec);
    return 1;
}

// The size is stored unchecked; PrepareVideo rejects sides outside 1 to 16384 when encoding
// starts.
void apiEncoderSetOutputSize(MediaEncoder *enc, int width, int height) {
    if (!enc) return;
    enc->out_width = width;
    enc->out_height = height;
    KW_LOG(AV_LOG_DEBUG, "apiEncoderSetOutputSize %dx%d \n", width, height);
}

// Stored unchecked as well. PrepareVideo demands a rate above 0 and up to 1000, and
// ChooseVideoCodec may still change it for .mpg.
void apiEncoderSetFps(MediaEncoder *enc, double fps) {
    if (!enc) return;
    enc->fps = fps;
    KW_LOG(AV_LOG_DEBUG, "apiEncoderSetFps %.3f \n", fps);
}

void apiEncoderSetSurfaceCallBack(MediaEncoder *enc, int64_t surface_value) {
    if (!enc) return;
    // This marker format stands in for a real pixel format; once it is set, apiEncoderEncode
    // answers SLIDE_ERR_NOT_SUPPORTED.
    enc->src_pix_fmt = kEncoderSurfacePixFmt;
    enc->surface_value = surface_value;
    KW_LOG(AV_LOG_DEBUG, "apiEncoderSetSurfaceCallBack pSurfaceCallBack:%lld \n",
           static_cast<long long>(surface_value));
}

void apiEncoderSetAudioSrcContext(MediaEncoder *enc, int channels, int sample_rate) {
    if (!enc) return;
    enc->src_channels = channels;
    enc->src_sample_rate = sample_rate;
    enc->src_bits = 16;
    // Describing the source also switches the audio stream on; PrepareAudio checks the channel
    // count and rate later.
    enc->audio_on = 1;
    KW_LOG(AV_LOG_DEBUG, "apiEncoderSetAudioSrcContext channels:%d samples:%d bitspersecond:%d\n", channels,
           sample_rate, 16);
}

// Modes outside 0 to 2 are accepted here and turned into 0 by ChooseVideoCodec.
void apiEncoderSetVideoPktPushMode(MediaEncoder *enc, int mode) {
    if (!enc) return;
    enc->packet_mode = mode;
    KW_LOG(AV_LOG_DEBUG, "apiEncoderSetVideoPktPushMode cachePacketMode:%d\n", mode);
}

void apiEncoderSetEnocdeThreads(MediaEncoder *enc, int count) {
    if (!enc) return;
    enc->threads = count;
    KW_LOG(AV_LOG_DEBUG, "apiEncoderSetEnocdeThreads %d \n", count);
}

void apiEncoderSetDescription(MediaEncoder *enc, const char *text) {
    if (!enc || !text || !*text) return;
    char *copy = av_strdup(text);
    if (!copy) return;
    // The old text is freed only after the new copy exists, so a failed allocation keeps the
    // earlier description. It goes into the container metadata just before the header, so a call
    // after the start does not reach the file header.
    av_free(enc->description);
    enc->description = copy;
    KW_LOG(AV_LOG_DEBUG, "apiEncoderSetDescription\n");
}

// ------------------------------------------------------------------ preparation

namespace {

using kw::enc::IsYuv420;

struct Option {
    const char *key, *value;
};

// libx264 option sets, in the order they are given to the encoder.
constexpr Option kX264Common[] = {
    {"refs", "1"}, {"subq", "2"}, {"trellis", "0"}, {"weightp", "1"}, {"mixed-refs", "0"},
};
// Used for the preset "fast" when no profile is set.
constexpr Option kX264Fast[] = {
    {"coder", "1"},       {"flags", "+loop"},  {"cmp", "+chroma"},
    {"partitions", "+parti8x8+parti4x4+partp8x8+partb8x8"},
    {"me_method", "hex"}, {"subq", "6"},       {"me_range", "16"},   {"sc_threshold", "40"},
    {"i_qfactor", "0.71"}, {"b_strategy", "1"}, {"qcomp", "0.6"},    {"qmin", "10"},
    {"qmax", "51"},       {"qdiff", "4"},      {"bf", "3"},          {"refs", "2"},
    {"directpred", "1"},  {"trellis", "1"},    {"b-pyramid", "1"},   {"mixed-refs", "1"},
    {"weightb", "1"},     {"8x8dct", "1"},     {"fast-pskip", "1"},  {"mbtree", "0"},
    {"wpredp", "2"},      {"aq_mode", "30"},
};
// Also the fallback for an empty or unknown preset, not just for "ultrafast". It asks for no
// B-frames, one reference frame and no loop filter, trading compression for speed.
constexpr Option kX264Ultrafast[] = {
    {"coder", "0"},       {"flags", "-loop"},  {"cmp", "chroma"},
    {"partitions", "-parti8x8-parti4x4-partp8x8-partb8x8"},
    {"me_method", "dia"}, {"subq", "0"},       {"me_range", "16"},   {"sc_threshold", "0"},
    {"i_qfactor", "0.71"}, {"b_strategy", "0"}, {"qcomp", "0.6"},    {"qmin", "0"},
    {"qmax", "69"},       {"qdiff", "4"},      {"bf", "0"},          {"refs", "1"},
    {"trellis", "0"},     {"wpredp", "0"},     {"direct-pred", "1"}, {"aq-mode", "0"},
    {"b-pyramid", "0"},   {"mixed-refs", "0"}, {"weightb", "0"},     {"8x8dct", "0"},
    {"fast-pskip", "1"},  {"mbtree", "0"},
};

// Output sample format (and extra codec options) by exact audio codec name; any
// other codec keeps signed 16-bit.
struct AudioCodecFormat {
    const char *codec;
    AVSampleFormat fmt;
    // FFmpeg reads strict -2 as leave to use encoders it marks experimental, as its own opus
    // encoder is.
    bool strict;  // "strict" = "-2"
};
constexpr AudioCodecFormat kAudioFormats[] = {
    {"aac", AV_SAMPLE_FMT_FLTP, true},         {"opus", AV_SAMPLE_FMT_FLTP, true},
    {"nellymoser", AV_SAMPLE_FMT_FLT, false},  {"libmp3lame", AV_SAMPLE_FMT_S16P, false},
    {"flac", AV_SAMPLE_FMT_S16, false},        {"libvorbis", AV_SAMPLE_FMT_FLTP, false},
};

// Runs `alloc` until it succeeds; after each failure half of the image cache is
// released and the next try follows 1 ms later. False once the cache is empty.
template <typename F>
bool AllocWithCacheRetry(F alloc) {
    while (!alloc()) {
        int64_t cached = KwImageCacheTotalBytes();
        if (cached <= 0) return false;
        // Half of a very large cache may not fit the int parameter: 6 GiB cached gives 3 GiB,
        // which is cut to INT32_MAX for this round.
        KwImageCacheFree(static_cast<int>(std::min<int64_t>(cached / 2, INT32_MAX)));
        kw::platform::SleepMs(1);
    }
    return true;
}

// Returns a frame with its own reference-counted buffers, to be released with av_frame_free, or
// null on failure. Format and size must be set before av_frame_get_buffer, which derives the
// planes from them.
AVFrame *MakePicture(int fmt, int width, int height) {
    AVFrame *f = av_frame_alloc();
    if (!f) return nullptr;
    f->format = fmt;
    f->width = width;
    f->height = height;
    if (av_frame_get_buffer(f, 0) < 0) {
        av_frame_free(&f);
        return nullptr;
    }
    f->key_frame = 1;
    f->pict_type = AV_PICTURE_TYPE_I;
    f->interlaced_frame = 0;
    return f;
}

// Two extensions are redirected: .m4r is written as MP4 and .swf through the FLV muxer. Others are
// guessed from the whole path, and the result is null if FFmpeg knows no match.
const AVOutputFormat *GuessFormat(const MediaEncoder *enc, const char *ext) {
    if (ExtIs(ext, ".m4r", 4)) return av_guess_format("mp4", nullptr, nullptr);
    if (ExtIs(ext, ".swf", 4)) return av_guess_format("flv", nullptr, nullptr);
    return av_guess_format(nullptr, enc->out_path, nullptr);
}

// Flags of 0 make the dictionary copy key and value and replace an existing entry, so callers may
// pass stack buffers and a later value wins.
void SetOpt(AVDictionary **d, const char *k, const char *v) { av_dict_set(d, k, v, 0); }

template <size_t N>
void SetOpts(AVDictionary **d, const Option (&table)[N]) {
    for (const Option &o : table) av_dict_set(d, o.key, o.value, 0);
}

// Codec choices by container and codec name for an encoded video stream.
void ChooseVideoCodec(MediaEncoder *enc, const char *ext) {
    const char *vc = enc->video_codec;
    // AMF and QSV are fed NV12, NVENC planar 4:2:0. Any other encoder keeps the pixel format
    // already in the record.
    if (!strncmp(vc, "h264_nvenc", 10) || !strncmp(vc, "h264_amf", 8) || !strncmp(vc, "h264_qsv", 8)) {
        enc->enc_pix_fmt = AV_PIX_FMT_NV12;
        enc->hw_codec_in_use = 1;
        if (!strncmp(vc, "h264_nvenc", 10)) enc->enc_pix_fmt = AV_PIX_FMT_YUV420P;
    }
    // The container default applies only to an empty codec name. vc points into the record, so the
    // tests below already see a name filled in here.
    if (ExtIs(ext, ".3gp", 4) && !*vc) strcpy(enc->video_codec, "libx264");
    if (ExtIs(ext, ".webm", 5) && !*vc) strcpy(enc->video_codec, "libvpx");
    // Length 5 makes this an exact match. The rate is held within 20 to 30: 15 becomes 20, 60
    // becomes 30, 25 stays. This has to happen before SetVideoOptions, which computes the GOP from
    // it.
    if (ExtIs(ext, ".mpg", 5)) {
        if (enc->fps <= 20.0)
            enc->fps = 20.0;
        else if (enc->fps >= 30.0)
            enc->fps = 30.0;
    }
    if (!strncmp(vc, "librav1e", 8)) {
        SetOpt(&enc->codec_opts, "fast", "10");
        SetOpt(&enc->codec_opts, "tiles", "16");
    }
    // Packet modes 1 and 2 are kept only for 4:2:0 encoder formats; with any other format the mode
    // drops to 0 and no packet-mode buffers are made.
    if (!IsYuv420(enc->enc_pix_fmt) && enc->enc_pix_fmt != AV_PIX_FMT_NV12) enc->packet_mode = 0;
    if (enc->packet_mode < 0 || enc->packet_mode > 2) enc->packet_mode = 0;
    KW_LOG(AV_LOG_DEBUG, "InitEncodeContext pixFmt:%d cachePacketMode:%d\n", enc->enc_pix_fmt, enc->packet_mode);
}

// The picture buffer and queue of packet mode 1, or the ten frame slots of mode 2.
int MakePacketModeBuffers(MediaEncoder *enc) {
    const int W = enc->out_width, H = enc->out_height;
    const int64_t area = int64_t(W) * H;
    if (enc->packet_mode == 1) {
        enc->picture_buffer = static_cast<uint8_t *>(av_mallocz(size_t(area) * 4));
        // Bytes per pixel are halved above 1920x1080 to limit memory: 2073600 pixels give 2073610
        // * 32 = 66355520 bytes, 3840x2160 gives 8294410 * 16 = 132710560. The queue's element
        // size is 1, so this is its capacity in bytes.
        const int64_t bytes = (area + 10) * (area <= 2073600 ? 32 : 16);
        enc->picture_queue = av_fifo_alloc2(size_t(bytes), 1, 0);
        if (!enc->picture_buffer || !enc->picture_queue) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    } else if (enc->packet_mode == 2) {
        // link points at the pointer to fill next, so slots are chained in creation order. Each
        // slot is linked before its pixels are allocated and stays reachable if that allocation
        // fails.
        EncoderFrameSlot **link = &enc->frame_slots;
        for (int i = 0; i < kEncoderFrameSlots; ++i) {
            void *mem = av_mallocz(sizeof(EncoderFrameSlot));
            if (!mem) return KW_ERR(SLIDE_ERR_NO_MEMORY);
            auto *slot = new (mem) EncoderFrameSlot();
            *link = slot;
            link = &slot->next;
            slot->frame.kind = SLIDE_PIX_RGBA;
            slot->frame.width = W;
            slot->frame.height = H;
            slot->frame.pitch = W * 4;
            // The cast holds because PrepareVideo limits each side to 16384: the largest area
            // times 4 is 1073741824, which fits in 32 bits.
            slot->frame.size = static_cast<int32_t>(area * 4);
            slot->frame.pixels = static_cast<uint8_t *>(av_mallocz(size_t(area) * 4));
            slot->free_flag.store(kSlotFree);
            if (!slot->frame.pixels) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        }
    }
    return 1;
}

// The encoder picture, the source picture and the scaler between them.
int MakePictures(MediaEncoder *enc) {
    const int W = enc->out_width, H = enc->out_height;
    enc->enc_picture = MakePicture(enc->enc_pix_fmt, W, H);
    if (!enc->enc_picture) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    if (enc->src_pix_fmt == kEncoderSurfacePixFmt) return KW_ERR(SLIDE_ERR_NOT_SUPPORTED);
    enc->src_picture = MakePicture(enc->src_pix_fmt, enc->src_width, enc->src_height);
    if (!enc->src_picture) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    // A scaler is made when size or format differs, so 1280x720 RGBA to 1280x720 YUV 4:2:0 still
    // needs one. With all three equal none is made.
    if (enc->src_width != W || enc->src_height != H || enc->src_pix_fmt != enc->enc_pix_fmt) {
        enc->sws = kw::enc::MakeScaler(enc, enc->src_width, enc->src_height, enc->src_pix_fmt);
        if (!enc->sws) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    return 1;
}

// Video preparation: the packet queue and, when encoding, codec choices, buffers,
// pictures and scaler.
int PrepareVideo(MediaEncoder *enc, const char *ext) {
    if (!PacketQueueInit(&enc->video_pq)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    enc->video_pq.kind = kPacketQueuePackets;
    // A source stream means its packets are passed on without encoding, so only the queue is
    // needed and the size and rate checks do not apply.
    if (enc->video_source_stream) return 1;
    const int W = enc->out_width, H = enc->out_height;
    if (W <= 0 || H <= 0 || W > 16384 || H > 16384 || !(enc->fps > 0.0) || enc->fps > 1000.0)
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (enc->src_width <= 0 || enc->src_height <= 0 || enc->src_width > 16384 || enc->src_height > 16384)
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Must come before the buffers and pictures, since it settles enc_pix_fmt and packet_mode, on
    // which both depend.
    ChooseVideoCodec(enc, ext);
    int ret = MakePacketModeBuffers(enc);
    if (ret <= 0) return ret;
    return MakePictures(enc);
}

// Container rules for the audio codec and output format.
void ChooseAudioCodec(MediaEncoder *enc, const char *ext) {
    // AMR narrowband takes 8000 Hz mono only. For .3gp a codec already set is kept, yet the output
    // is still forced to 8000 Hz mono; .amr replaces the codec as well.
    if (ExtIs(ext, ".3gp", 4)) {
        if (!*enc->audio_codec) strcpy(enc->audio_codec, "libopencore_amrnb");
        enc->out_channels = 1;
        enc->out_sample_rate = 8000;
    } else if (ExtIs(ext, ".amr", 4)) {
        strcpy(enc->audio_codec, "libopencore_amrnb");
        enc->out_channels = 1;
        enc->out_sample_rate = 8000;
    }
    if (ExtIs(ext, ".webm", 5) && !*enc->audio_codec) strcpy(enc->audio_codec, "libvorbis");
    // Goes with GuessFormat sending .swf to the FLV muxer, which accepts just a few sample rates,
    // 44100 among them.
    if (ExtIs(ext, ".swf", 4)) enc->out_sample_rate = 44100;
    // Brings the bitrate into 32000 to 256000, so 320000 becomes 256000.
    if (ExtIs(ext, ".mpg", 4) || ExtIs(ext, ".mpeg", 5))
        enc->audio_bitrate = std::clamp(enc->audio_bitrate, 32000, 256000);
    // Unlike the defaults above, these three extensions overwrite a codec the caller has set.
    if (ExtIs(ext, ".mp3", 4)) strcpy(enc->audio_codec, "libmp3lame");
    if (ExtIs(ext, ".wav", 4)) strcpy(enc->audio_codec, "pcm_s16le");
    if (ExtIs(ext, ".flac", 5)) strcpy(enc->audio_codec, "flac");
    // Runs after the container rules because the lookup needs the final codec name. The match is
    // exact, so pcm_s16le and libvo_aacenc keep signed 16-bit.
    enc->out_sample_fmt = AV_SAMPLE_FMT_S16;
    for (const AudioCodecFormat &f : kAudioFormats) {
        if (strcmp(enc->audio_codec, f.codec) != 0) continue;
        enc->out_sample_fmt = f.fmt;
        if (f.strict) SetOpt(&enc->codec_opts, "strict", "-2");
        break;
    }
}

// Audio preparation: the write lock, the packet queue, codec rules, the byte queue
// and the read buffer.
int PrepareAudio(MediaEncoder *enc, const char *ext) {
    // Initialising a live mutex again is undefined, so the flag is raised only after success and
    // prevents a second initialisation.
    if (!enc->write_lock_made) {
        if (pthread_mutex_init(&enc->write_lock, nullptr) != 0) return KW_ERR(SLIDE_ERR_NO_MEMORY);
        enc->write_lock_made = true;
    }
    if (!PacketQueueInit(&enc->audio_pq)) return KW_ERR(SLIDE_ERR_NO_MEMORY);
    if (enc->src_channels < 1 || enc->src_channels > kEncoderMaxChannels || enc->src_sample_rate < 1 ||
        enc->src_sample_rate > 384000)
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ChooseAudioCodec(enc, ext);
    // Checked after ChooseAudioCodec, since that may have replaced the output rate and channel
    // count.
    if (enc->out_channels < 1 || enc->out_channels > kEncoderMaxChannels || enc->out_sample_rate < 1 ||
        enc->out_sample_rate > 384000)
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!AllocWithCacheRetry([&] {
            // Element size 1 makes the capacity a byte count, and flags of 0 mean the queue does
            // not grow by itself. An existing queue is kept.
            if (!enc->audio_queue) enc->audio_queue = av_fifo_alloc2(kEncoderAudioQueueBytes, 1, 0);
            return enc->audio_queue != nullptr;
        }))
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    if (!AllocWithCacheRetry([&] {
            if (!enc->audio_read_buffer)
                enc->audio_read_buffer = static_cast<uint8_t *>(av_mallocz(kEncoderAudioReadBytes));
            return enc->audio_read_buffer != nullptr;
        }))
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    KW_LOG(AV_LOG_DEBUG, "InitEncodeContext samples:%d channels:%d sampleFmt:%d codec:%s\n", enc->out_sample_rate,
           enc->out_channels, enc->out_sample_fmt, enc->audio_codec);
    return 1;
}

// The libx264 option sets (profile, preset), ending with the GOP.
void SetX264Options(MediaEncoder *enc, int gop) {
    AVDictionary **o = &enc->codec_opts;
    // A profile takes precedence: when one is set, the preset is not looked at.
    if (*enc->profile) {
        SetOpt(o, "profile:v", enc->profile);
        SetOpts(o, kX264Common);
    } else if (!strcmp(enc->preset, "superfast") || !strcmp(enc->preset, "veryfast")) {
        KW_LOG(AV_LOG_DEBUG, "InitEncodeContext veryfast \n");
        // FFmpeg 5.1 names libx264's look-ahead "rc-lookahead"; the generic
        // "rc_lookahead" of 4.x no longer exists.
        SetOpt(o, "rc-lookahead", "10");
        SetOpts(o, kX264Common);
    } else if (!strcmp(enc->preset, "fast")) {
        KW_LOG(AV_LOG_DEBUG, "InitEncodeContext fast \n");
        SetOpts(o, kX264Fast);
    } else {
        KW_LOG(AV_LOG_DEBUG, "InitEncodeContext ultrafast \n");
        SetOpts(o, kX264Ultrafast);
    }
    char g[16];
    // At least 1, so a zero key frame interval makes every frame a key frame. The same value goes
    // to keyint_min, which keeps the encoder from placing key frames closer together at scene
    // cuts.
    snprintf(g, sizeof(g), "%d", gop < 1 ? 1 : gop);
    SetOpt(o, "g", g);
    SetOpt(o, "keyint_min", g);
}

// Video codec options: faststart, the GOP and the libx264 sets.
void SetVideoOptions(MediaEncoder *enc, const char *ext) {
    // faststart moves the MP4 index in front of the media data, so playback can begin before the
    // whole file is read. The copy in muxer_opts is the one handed to avformat_write_header.
    if (enc->moov_size > 0) {
        SetOpt(&enc->format_opts, "movflags", "faststart");
        SetOpt(&enc->muxer_opts, "movflags", "faststart");
    }
    // The interval is in seconds: 1.0 at 25 fps gives 25 frames, 2.0 gives 50 and is capped at 30.
    // A negative interval means one second's worth of frames.
    const double g = enc->key_frame_interval >= 0.0 ? enc->key_frame_interval * enc->fps : enc->fps;
    const int gop = g > 30.0 ? 30 : static_cast<int>(g);
    KW_LOG(AV_LOG_DEBUG, "InitEncodeContext vcodec:%s \n", enc->video_codec);
    bool x264 = !strcmp(enc->video_codec, "libx264");
    // With no codec named, the container's default video codec decides whether the libx264 options
    // apply.
    if (!*enc->video_codec) {
        const AVOutputFormat *of = GuessFormat(enc, ext);
        x264 = of && of->video_codec == AV_CODEC_ID_H264;
    }
    x264 = x264 && enc->src_pix_fmt != kEncoderSurfacePixFmt && enc->surface_value == 0;
    if (x264) {
        SetX264Options(enc, gop);
        return;
    }
    AVDictionary **o = &enc->codec_opts;
    char text[16];
    snprintf(text, sizeof(text), "%d", gop);
    SetOpt(o, "g", text);
    SetOpt(o, "keyint_min", text);
    if (!strcmp(enc->video_codec, "mpeg4")) {
        KW_LOG(AV_LOG_DEBUG, "InitEncodeContext rtmp_context->threads:%d\n", enc->threads);
        if (enc->threads > 0) {
            snprintf(text, sizeof(text), "%d", enc->threads);
            SetOpt(o, "threads", text);
        }
    }
    KW_LOG(AV_LOG_DEBUG, "InitEncodeContext :%d \n", gop);
}

}  // namespace

AVFrame *MediaEncoderMakePicture(int fmt, int width, int height) { return MakePicture(fmt, width, height); }

// Makes sure the picture can be drawn into while an encoder may still hold references to its last
// buffers. In that case it gets new buffers instead of a copy, so the old pixels are gone and the
// caller must fill the whole picture again. After false from a failed allocation the frame must
// not be drawn into.
bool kw::enc::WritablePicture(AVFrame *pic) {
    if (!pic) return false;
    if (av_frame_is_writable(pic)) return true;
    // Saved first because av_frame_unref resets these fields.
    const int fmt = pic->format, w = pic->width, h = pic->height;
    av_frame_unref(pic);
    pic->format = fmt;
    pic->width = w;
    pic->height = h;
    if (av_frame_get_buffer(pic, 0) < 0) return false;
    pic->key_frame = 1;
    pic->pict_type = AV_PICTURE_TYPE_I;
    return true;
}

// Returns 1 on success and the first failing step's code otherwise; whatever was prepared by then
// stays in the record.
int InitEncodeContext(MediaEncoder *enc) {
    if (!enc) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    const char *ext = kw::PathExtension(enc->out_path);
    if (!ext) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (!kw::CopyFixed(enc->out_ext, ext)) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    ext = enc->out_ext;
    if (enc->video_on) {
        int ret = PrepareVideo(enc, ext);
        if (ret <= 0) return ret;
    }
    if (enc->audio_on) {
        int ret = PrepareAudio(enc, ext);
        if (ret <= 0) return ret;
    }
    // Runs after PrepareVideo, which may have filled in the codec name and changed the rate: .mpg
    // at 15 fps with a one-second interval gets a GOP of 20. Passed-through packets need no
    // encoder options.
    if (enc->video_on && !enc->video_source_stream) SetVideoOptions(enc, ext);
    return 1;
}

// ------------------------------------------------------------------ start

const AVOutputFormat *MediaEncoderGuessFormat(const MediaEncoder *enc, const char *ext) {
    return GuessFormat(enc, ext);
}

int apiEncoderEncode(MediaEncoder *enc) {
    if (!enc) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Starting again would re-make the queues and locks under running writers.
    if (enc->start_called) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Set before the other checks, so a start that fails cannot be repeated on the same record.
    enc->start_called = true;
    // The host-surface encoder of the design is not part of this FFmpeg.
    if (enc->src_pix_fmt == kEncoderSurfacePixFmt || enc->surface_value != 0) {
        KW_LOGF(AV_LOG_ERROR, "host-surface encoding is not supported\n");
        return KW_ERR(SLIDE_ERR_NOT_SUPPORTED);
    }
    if (!enc->video_on && !enc->audio_on) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    // Fixed order: codec choices and buffers, then the output context, then the codecs, and only
    // then the header.
    int ret = InitEncodeContext(enc);
    if (ret <= 0) return ret;
    ret = InitOutputContext(enc);
    if (ret <= 0) return ret;
    ret = OpenCodec(enc);
    if (ret <= 0) return ret;

    av_dump_format(enc->fmt_ctx, 0, enc->out_path, 1);
    // Metadata has to be in place before the header is written.
    if (enc->description) av_dict_set(&enc->fmt_ctx->metadata, "description", enc->description, 0);

    AVDictionary *opts = nullptr;
    // avformat_write_header replaces the dictionary it is given with the options it did not use,
    // so it works on a copy and muxer_opts stays intact.
    av_dict_copy(&opts, enc->muxer_opts, 0);
    ret = avformat_write_header(enc->fmt_ctx, &opts);
    av_dict_free(&opts);
    if (ret < 0) {
        KW_LOGF(AV_LOG_ERROR, "avformat_write_header failed: %d\n", ret);
        return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    }
    // Kept apart from started because av_write_trailer may be called only after the header was
    // written, even if a thread then fails to start.
    enc->header_written.store(1);
    // Set before the threads are created, so Running can already answer true when their code
    // begins.
    enc->started.store(1);

    if (enc->video_on) {
        int r = pthread_create(&enc->video_thread, nullptr, ThreadWriteVideo, enc);
        KW_LOG(AV_LOG_DEBUG, "%s pthread_create ret:%d video_upload_tid:%p \n", "apiEncoderEncode", r,
               reinterpret_cast<void *>(enc->video_thread));
        if (r != 0) {
            // Makes Running false again; header_written stays set, as the file already has its
            // header.
            enc->started.store(0);
            return KW_ERR(SLIDE_ERR_NO_MEMORY);
        }
        enc->video_thread_started = true;
    }
    if (enc->audio_on) {
        int r = pthread_create(&enc->audio_thread, nullptr, ThreadWriteAudio, enc);
        KW_LOG(AV_LOG_DEBUG, "%s pthread_create ret:%d audio_upload_tid:%p \n", "apiEncoderEncode", r,
               reinterpret_cast<void *>(enc->audio_thread));
        if (r != 0) {
            // With video on, its thread is already running at this point. Clearing started makes
            // Running false, and video_thread_started remains true to show that this thread still
            // has to be joined.
            enc->started.store(0);
            return KW_ERR(SLIDE_ERR_NO_MEMORY);
        }
        enc->audio_thread_started = true;
    }
    return 1;
}

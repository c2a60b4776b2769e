// Adding media to a project: files and placeholders (type detection by extension,
// load callbacks and probing), host pixel buffers, cameras and aliases, and the
// process-wide resource-id counter.
#include <kerrow/apng.h>
#include <kerrow/media_list.h>

#include <climits>
#include <cstring>
#include <strings.h>

#include "common/common.h"
#include "media/media.h"
#include "slide/slide_context.h"
#include "slide/slide_media_list.h"

namespace {

constexpr int kBad = SLIDE_ERR_BAD_ARGUMENT;

// Resource ids shared by every project of the process; the first is 1.
std::atomic<int> g_nMediaResourceId{1};

int NextResourceId() { return g_nMediaResourceId.fetch_add(1); }

// Prefix test of an extension over `n` characters, ignoring case.
bool ExtIs(const char *ext, const char *what, size_t n) { return ext && strncasecmp(ext, what, n) == 0; }

// A still picture whose probe gives less than this is shown as one picture.
constexpr int64_t kStillDuration = 50000;
// Duration given to a picture that probing found without one.
constexpr int64_t kPictureDuration = 10000;

// Copies the path of a media that could not be probed for apiGetLoadFailedFilePath;
// this report alone may be cut to its field.
void NoteLoadFailed(SlideContext *ctx, const char *path) {
    std::strncpy(ctx->load_failed_path, path, sizeof(ctx->load_failed_path) - 1);
    ctx->load_failed_path[sizeof(ctx->load_failed_path) - 1] = '\0';
}

// What probing found about a file.
struct Probe {
    int64_t duration = 0;
    int width = 0, height = 0, rotation = 0;
    int max_input_buffer_size = 0;
};

// The load-video callback first; when it leaves the width, height or duration
// unknown, the file itself.
void ProbeFile(SlideContext *ctx, const char *path, const char *ext, Probe *p) {
    if (ctx->pCBLoadVieo) {
        SlideLoadVideoInfo info;
        std::memset(&info, 0, sizeof(info));
        ctx->pCBLoadVieo(path, &info, ctx->load_video_user_data);
        KW_LOG(AV_LOG_VERBOSE, "apiAddMediaSource pCBLoadVieo w:%d h:%d \n", info.width, info.height);
        p->duration = info.duration;
        p->width = info.width;
        p->height = info.height;
        p->rotation = info.rotation;
        p->max_input_buffer_size = info.max_input_buffer_size;
        if (p->width > 0 && p->height > 0 && p->duration > 0) return;
    }
    // A probe opens its own input and codecs and touches nothing that the engine shares
    // (FFmpeg serialises the codec opens that need it), so the probes here run without
    // g_mutex_decode: projects built on several threads probe at once.
    int type = DetectMediaTypeWithAttr(path, &p->duration, &p->width, &p->height, &p->rotation);
    KW_LOG(AV_LOG_VERBOSE, "apiAddMediaSource DetectMediaTypeWithAttr w:%d h:%d \n", p->width, p->height);
    // Pictures get a nominal duration. An animated WebP is reported as a picture too,
    // with its real length, by which it is told from a single WebP picture below.
    bool animated_webp = ExtIs(ext, ".webp", 5) && p->duration >= kStillDuration;
    if (type == SLIDE_MEDIA_PICTURE && p->width > 0 && p->height >= 0 && !animated_webp)
        p->duration = kPictureDuration;
}

// The SlideMediaType of a probed file, from its extension and duration.
int TypeOfFile(const char *path, const char *ext, const Probe &p) {
    const bool png = ExtIs(ext, ".png", 4);
    const bool apng = ExtIs(ext, ".apng", 5);
    if (!png && !apng) {
        if (p.duration < kStillDuration) return SLIDE_MEDIA_PICTURE;
        return ExtIs(ext, ".webp", 5) ? SLIDE_MEDIA_WEBP : SLIDE_MEDIA_STREAM;
    }
    if (png) {
        ApngContext *apng_reader = apiApngLoad(path);
        if (!apng_reader) return SLIDE_MEDIA_PICTURE;
        apiApngClose(apng_reader);
        return SLIDE_MEDIA_APNG;
    }
    int w = 0, h = 0;
    DetectMediaTypeWithAttr(path, nullptr, &w, &h, nullptr);
    return w > 0 && h > 0 ? SLIDE_MEDIA_STREAM : SLIDE_MEDIA_AUDIO_ONLY;
}

// Placeholder type of a name ("Main_Picture", "Main_Video", "Group_Video", exact
// case), or 0.
int PlaceholderType(const char *path) {
    if (std::strcmp(path, "Main_Picture") == 0) return SLIDE_MEDIA_MAIN_PICTURE;
    if (std::strcmp(path, "Main_Video") == 0) return SLIDE_MEDIA_MAIN_VIDEO;
    if (std::strcmp(path, "Group_Video") == 0) return SLIDE_MEDIA_GROUP_VIDEO;
    return 0;
}

// Sizes a still picture: through the load-image callback (which must report both
// sizes), else by probing the file again. 1, or kind 2 with the path noted.
int SizePicture(SlideContext *ctx, SlideMedia *m) {
    if (ctx->pCBLoadImage) {
        SlideLoadImageInfo info;
        std::memset(&info, 0, sizeof(info));
        ctx->pCBLoadImage(m, 0, &info, ctx->load_image_user_data);
        if (info.source_width < 1 || info.source_height < 1 || info.width < 1 || info.height < 1) {
            NoteLoadFailed(ctx, m->path);
            return KW_ERR(SLIDE_ERR_PICTURE_LOAD);
        }
        m->src_width = m->loaded_src_width = info.source_width;
        m->src_height = m->loaded_src_height = info.source_height;
        m->width = info.width;
        m->height = info.height;
        return 1;
    }
    int w = 0, h = 0;
    DetectMediaTypeWithAttr(m->path, nullptr, &w, &h, nullptr);
    m->src_width = m->width = w;
    m->src_height = m->height = h;
    return 1;
}

// The sizes every creator of apiAddMediaSource finishes with, then the append.
SlideMedia *Publish(SlideContext *ctx, SlideMedia *m) {
    m->display_width = m->width;
    m->display_height = m->height;
    const bool quarter = m->angleSelf == 90 || m->angleSelf == 270;
    m->rotated_width = quarter ? m->height : m->width;
    m->rotated_height = quarter ? m->width : m->height;
    m->speed = 1.0;
    SlideAppendMedia(ctx, m);
    ctx->structure_changed.store(1);
    return m;
}

// A new record of the given type, or null with kind 16 stored.
// A new media record of `type`; null with the last error set when there is no memory.
SlideMedia *NewMedia(int type, int output_format) {
    SlideMedia *m = SlideMediaNew();
    if (!m) {
        kw::SetLastError(KW_ERR(SLIDE_ERR_NO_MEMORY));
        return nullptr;
    }
    m->type = type;
    m->decoder_output_format = output_format;
    m->last_delivered_time = kSlideNoFrameTime;
    return m;
}

// A new media record for the file `path` (shorter than kSlideMediaPathSize) with its
// cut window; null as NewMedia.
SlideMedia *NewFileMedia(int type, int output_format, const char *path, int64_t cut_start, int64_t cut_end) {
    SlideMedia *m = NewMedia(type, output_format);
    if (!m) return nullptr;
    std::strcpy(m->path, path);
    m->cut_start = cut_start;
    m->cut_end = cut_end;
    return m;
}

}  // namespace

void SlideAppendMedia(SlideContext *ctx, SlideMedia *media) {
    media->project = ctx;
    media->next.store(nullptr);
    SlideMedia *trail = ctx->media_list_trail.load();
    if (trail) trail->next.store(media);
    else ctx->media_list.store(media);
    ctx->media_list_trail.store(media);
}

SlideMedia *SlideFindMedia(SlideContext *ctx, const SlideMedia *media) {
    if (!ctx || !media) return nullptr;
    for (SlideMedia *m = ctx->media_list.load(); m; m = m->next.load())
        if (m == media) return m;
    return nullptr;
}

SlideMedia *SlideFindMediaByPathNoCase(SlideContext *ctx, const char *path) {
    if (!ctx || !path) return nullptr;
    const size_t n = strnlen(path, kSlideMediaPathSize);
    for (SlideMedia *m = ctx->media_list.load(); m; m = m->next.load())
        if (strnlen(m->path, kSlideMediaPathSize) == n && strncasecmp(m->path, path, n) == 0) return m;
    return nullptr;
}

KW_API SlideMedia *apiAddMediaSource(SlideContext *ctx, const char *path, int64_t cut_start, int64_t cut_end) {
    KW_LOG(AV_LOG_VERBOSE, "apiAddMediaSource in time:%lld-%lld \n", static_cast<long long>(cut_start),
           static_cast<long long>(cut_end));
    if (!ctx || !path || !*path || cut_end < cut_start) {
        kw::SetLastError(KW_ERR(kBad));
        return nullptr;
    }
    // A path that does not fit the record would name another file.
    if (strnlen(path, kSlideMediaPathSize) >= kSlideMediaPathSize) {
        kw::SetLastError(KW_ERR(kBad));
        return nullptr;
    }

    if (int placeholder = PlaceholderType(path)) {
        SlideMedia *m = NewFileMedia(placeholder, kSlideDecodeNV12, path, cut_start, cut_end);
        if (!m) return nullptr;
        m->ready.store(1);
        m->resource_id = NextResourceId();
        Publish(ctx, m);
        KW_LOG(AV_LOG_VERBOSE, "apiAddMediaSource out path:%s hMedia:%p\n", path, static_cast<void *>(m));
        return m;
    }

    const char *ext = kw::PathExtension(path);
    // GIF and WebM are decoded to BGRA, for their alpha channel.
    const bool bgra = ExtIs(ext, ".gif", 4) || ExtIs(ext, ".webm", 5);
    Probe probe;
    ProbeFile(ctx, path, ext, &probe);
    if (probe.width < 1 || probe.height < 1 || probe.duration < 1) {
        NoteLoadFailed(ctx, path);
        kw::SetLastError(KW_ERR(SLIDE_ERR_MEDIA_OPEN));
        return nullptr;
    }
    const int type = TypeOfFile(path, ext, probe);

    // The cut window within the duration.
    if (probe.duration > 0 && probe.duration < cut_start) cut_start = 0;
    int64_t play_duration = probe.duration;
    if (cut_end > 0) {
        if (cut_end > probe.duration) cut_end = probe.duration;
        play_duration = cut_end - cut_start;
    }

    SlideMedia *m = NewFileMedia(type, bgra ? kSlideDecodeBGRA : kSlideDecodeNV12, path, cut_start, cut_end);
    if (!m) return nullptr;

    if (type == SLIDE_MEDIA_STREAM) {
        m->width = m->src_width = probe.width;
        m->height = m->src_height = probe.height;
        m->angleSelf = probe.rotation;
        m->max_input_buffer_size = probe.max_input_buffer_size;
        m->duration = probe.duration;
        m->play_duration = play_duration;
    } else if (type == SLIDE_MEDIA_PICTURE) {
        int ret = SizePicture(ctx, m);
        if (ret < 0) {
            SlideMediaDelete(m);
            kw::SetLastError(ret);
            return nullptr;
        }
    } else {
        m->width = probe.width;
        m->height = probe.height;
        m->duration = probe.duration;
        m->play_duration = play_duration;
    }
    // Media decoded to BGRA keep resource id 0.
    if (!bgra) m->resource_id = NextResourceId();
    Publish(ctx, m);
    KW_LOG(AV_LOG_VERBOSE, "apiAddMediaSource out path:%s hMedia:%p\n", path, static_cast<void *>(m));
    return m;
}

KW_API SlideMedia *apiAddMediaSource2(SlideContext *ctx, int width, int height, int pixel_code, int byte_size,
                                      const void *pixels) {
    if (!ctx || width <= 0 || height <= 0 || byte_size <= 0 || !pixels) {
        kw::SetLastError(KW_ERR(kBad));
        return nullptr;
    }
    // The frame walk reads width x 4 x height bytes: hold at least that many.
    const int64_t frame_bytes = static_cast<int64_t>(width) * height * 4;
    if (frame_bytes > INT_MAX) {
        kw::SetLastError(KW_ERR(kBad));
        return nullptr;
    }
    const int held = frame_bytes > byte_size ? static_cast<int>(frame_bytes) : byte_size;
    SlideMedia *m = NewMedia(SLIDE_MEDIA_HOST_BUFFER, kSlideDecodeNV12);
    if (!m) return nullptr;
    m->picture_buffer = static_cast<uint8_t *>(av_mallocz(static_cast<size_t>(held)));
    if (!m->picture_buffer) {
        SlideMediaDelete(m);
        kw::SetLastError(KW_ERR(SLIDE_ERR_NO_MEMORY));
        return nullptr;
    }
    std::memcpy(m->picture_buffer, pixels, static_cast<size_t>(byte_size));
    m->picture_size = held;
    m->pixel_code = pixel_code;
    m->width = width;
    m->height = height;
    m->ready.store(1);
    m->speed = 1.0;
    m->resource_id = NextResourceId();
    SlideAppendMedia(ctx, m);
    KW_LOG(AV_LOG_VERBOSE, "apiAddMediaSource2 hMedia:%p\n", static_cast<void *>(m));
    return m;
}

KW_API SlideMedia *apiAddMediaCamera(SlideContext *ctx, void *source, int width, int height,
                                     SlideCameraDataCallback cb, void *user) {
    if (!ctx || !source || width < 1 || height < 1 || static_cast<int64_t>(width) * height * 4 > INT_MAX) {
        kw::SetLastError(KW_ERR(kBad));
        return nullptr;
    }
    SlideMedia *m = NewMedia(SLIDE_MEDIA_CAMERA, kSlideDecodeNV12);
    if (!m) return nullptr;
    m->pcbCameraData = cb;
    m->camera_user_data = user;
    m->speed = 1.0;
    m->resource_id = NextResourceId();
    m->width = m->display_width = m->rotated_width = width;
    m->height = m->display_height = m->rotated_height = height;
    m->ready.store(1);
    SlideAppendMedia(ctx, m);
    KW_LOG(AV_LOG_VERBOSE, "apiAddMediaSource2 hMedia:%p\n", static_cast<void *>(m));
    return m;
}

namespace {

// A new alias of `source` at the end of the list; the source is kept from being
// cleared while the alias exists.
SlideMedia *AddAlias(SlideContext *ctx, int type, SlideMedia *source) {
    SlideMedia *m = SlideMediaNew();
    if (!m) {
        kw::SetLastError(KW_ERR(SLIDE_ERR_NO_MEMORY));
        return nullptr;
    }
    m->type = type;
    m->alias_source = source;
    m->resource_id = source->resource_id;
    SlideMediaAddRef(source);
    SlideAppendMedia(ctx, m);
    return m;
}

}  // namespace

KW_API SlideMedia *apiAddVisualMedia(SlideContext *ctx, SlideMedia *media) {
    SlideMedia *given = SlideFindMedia(ctx, media);
    if (!given) {
        kw::SetLastError(KW_ERR(kBad));
        return nullptr;
    }
    SlideMedia *source = given;
    if (given->type == SLIDE_MEDIA_DUMP_ALIAS && given->alias_source) source = given->alias_source;
    SlideMedia *m = AddAlias(ctx, SLIDE_MEDIA_VISUAL_ALIAS, source);
    if (m) KW_LOG(AV_LOG_VERBOSE, "apiAddVisualMedia hMedia:%p\n", static_cast<void *>(m));
    return m;
}

KW_API SlideMedia *apiDumpMediaSource(SlideContext *ctx, SlideMedia *media) {
    KW_LOG(AV_LOG_VERBOSE, "apiDumpMediaSource in hMedia:%p \n", static_cast<void *>(media));
    SlideMedia *given = SlideFindMedia(ctx, media);
    if (!given) {
        kw::SetLastError(KW_ERR(kBad));
        return nullptr;
    }
    SlideMedia *source = given->alias_source ? given->alias_source : given;
    SlideMedia *m = AddAlias(ctx, SLIDE_MEDIA_DUMP_ALIAS, source);
    if (m) KW_LOG(AV_LOG_VERBOSE, "apiDumpMediaSource out hMedia:%p \n", static_cast<void *>(m));
    return m;
}

/*
 * A small host program: it drives the engine through its exported C interface
 * only, as a host editor would.
 */
#include <stdio.h>
#include <string.h>

#include <kerrow/project.h>
#include <kerrow/settings.h>

static int g_failures = 0;

static void check(const char *what, int ok) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++g_failures;
    }
}

/* Host callbacks. Nothing plays in this demo, so they only count. */
static int g_messages = 0;
static void on_message(int code, int zero, void *user) {
    (void)code;
    (void)zero;
    (void)user;
    ++g_messages;
}
static int on_video_frame(SlideFrame *frame, void *user) {
    (void)frame;
    (void)user;
    return 0;
}
static void on_audio(int bytes, const int16_t *pcm, void *user) {
    (void)bytes;
    (void)pcm;
    (void)user;
}
static int on_load_image(void *source, int mode, SlideLoadImageInfo *info, void *user) {
    (void)source;
    (void)mode;
    (void)info;
    (void)user;
    return 0; /* the engine then reads pictures itself */
}
static int on_load_video(const char *path, SlideLoadVideoInfo *info, void *user) {
    (void)path;
    (void)info;
    (void)user;
    return 0;
}
static void on_close_surface(int id, void *user) {
    (void)id;
    (void)user;
}

int main(void) {
    unsigned char *block = (unsigned char *)apiMallocMem(64);
    int zeroed = block != NULL;
    for (int i = 0; zeroed && i < 64; ++i) zeroed = block[i] == 0;
    apiFreeMem(block);
    printf("exchange allocator: %s\n", zeroed ? "zero-filled block" : "FAILED");
    check("exchange allocator", zeroed);

    SlideSetLastError(0);
    SlideContext *project = apiCreateSlide();
    check("apiCreateSlide", project != NULL);
    if (!project) return 1;
    printf("new project: %dx%d, zoom %.1f, timeline %lld us, status %d\n", apiGetFrameWidth(project),
           apiGetFrameHeight(project), apiGetZoomFactor(project), (long long)apiGetTimleLineTime(project),
           apiGetSlidePlayStatus(project));

    /* Callbacks first: media and groups made later copy them. */
    const char *user = "demo";
    check("message callback", apiSetMsgCallbak(project, on_message, (void *)user) == 1);
    check("load-image callback", apiSetLoadImageCallback(project, on_load_image, (void *)user) == 1);
    check("load-video callback", apiSetLoadVideoCallback(project, on_load_video, (void *)user) == 1);
    check("preview callbacks", apiSetPreviewCallback(project, on_video_frame, on_audio, (void *)user) == 1);
    apiSetCloseSurfaceCallback(project, on_close_surface, (void *)user);

    /* Output settings. */
    check("frame size", apiSetFrameSize(project, 320, 240) == 1);
    check("preview fps", apiSetPreviewFps(project, 25.0) == 1);
    check("video bit rate", apiSetVideoBitrate(project, 1200) == 1);
    check("video codec", apiSetVideoCodec(project, "libx264") == 1);
    check("audio codec", apiSetAudioCodec(project, "aac") == 1);
    check("audio channels", apiSetAudioChannels(project, 2) == 1);
    check("audio rate", apiSetAudioSamples(project, 44100) == 1);
    check("audio bit rate", apiSetAudioBitrate(project, 128000) == 1);
    check("out path", apiSetOutPath(project, "/tmp/kerrow_demo.mp4") == 1);
    check("description", apiSetDescription(project, "kerrow demo") == 1);
    check("hardware decoding off", apiEnableHWDecoder(project, 0) == 1);

    /* A refused value: kind 17, and the last-error word stays as it was. */
    int refused = apiSetAudioChannels(project, 7);
    printf("7 audio channels refused: kind %d, last error %d\n", SLIDE_ERROR_KIND(refused), apiSlideGetLastError());
    check("refused setting", refused < 0 && SLIDE_ERROR_KIND(refused) == SLIDE_ERR_BAD_ARGUMENT);
    check("last error untouched", apiSlideGetLastError() == 0);

    char failed_path[1024];
    apiGetLoadFailedFilePath(project, failed_path);
    printf("configured project: %dx%d, timeline %lld us, all key frames %d, failed path \"%s\"\n",
           apiGetFrameWidth(project), apiGetFrameHeight(project), (long long)apiGetTimleLineTime(project),
           apiSlideIsAllKeyFrameVideo(project), failed_path);
    check("frame size read back", apiGetFrameWidth(project) == 320 && apiGetFrameHeight(project) == 240);

    check("close", apiCloseMediaEditor(project) == 1);
    printf("project closed; last error %d\n", apiSlideGetLastError());
    return g_failures == 0 ? 0 : 1;
}

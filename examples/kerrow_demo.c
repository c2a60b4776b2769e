/*
 * The engine's main job, as a host editor drives it: a slideshow of three pictures
 * with pan and zoom, a video clip and cross-fades between them, over background
 * music, rendered to an MP4 file with a progress bar on the terminal.
 *
 * The media are made at run time by the ffmpeg tool into build/demo_media/; the
 * video goes to build/kerrow_demo.mp4. Only the exported C interface is used.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <spawn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <kerrow/audio_track.h>
#include <kerrow/export.h>
#include <kerrow/group.h>
#include <kerrow/media_list.h>
#include <kerrow/project.h>
#include <kerrow/settings.h>

extern char **environ;

enum { WIDTH = 1280, HEIGHT = 720 };
#define SECOND 1000000LL

static char g_build[2048];  /* the build folder: the parent of the executable's */

/* Runs the ffmpeg tool with the given arguments (no shell); 1 on success. */
static int run_ffmpeg(const char *const *args) {
    const char *argv[64];
    int n = 0;
    argv[n++] = "ffmpeg";
    argv[n++] = "-y";
    argv[n++] = "-hide_banner";
    argv[n++] = "-loglevel";
    argv[n++] = "error";
    argv[n++] = "-nostdin";
    for (int i = 0; args[i] && n < 63; i++) argv[n++] = args[i];
    argv[n] = NULL;
    pid_t pid;
    if (posix_spawnp(&pid, "ffmpeg", NULL, NULL, (char *const *)argv, environ) != 0) return 0;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static void media_path(char *out, size_t size, const char *name) {
    snprintf(out, size, "%s/demo_media/%s", g_build, name);
}

/* The pictures, the clip and the music of the show. */
static int make_media(void) {
    char dir[PATH_MAX], a[PATH_MAX], b[PATH_MAX], c[PATH_MAX], clip[PATH_MAX], music[PATH_MAX];
    snprintf(dir, sizeof dir, "%s/demo_media", g_build);
    mkdir(dir, 0755);
    media_path(a, sizeof a, "mandelbrot.png");
    media_path(b, sizeof b, "gradient.png");
    media_path(c, sizeof c, "cells.png");
    media_path(clip, sizeof clip, "clip.mp4");
    media_path(music, sizeof music, "music.m4a");
    const char *pa[] = {"-f", "lavfi", "-i", "mandelbrot=size=1920x1080", "-frames:v", "1", a, NULL};
    const char *pb[] = {"-f", "lavfi", "-i", "gradients=size=1920x1080:seed=7", "-frames:v", "1", b, NULL};
    const char *pc[] = {"-f", "lavfi", "-i", "cellauto=size=1920x1080:rule=110", "-frames:v", "1",
                        "-vf", "scale=1920:1080:flags=neighbor", c, NULL};
    const char *pv[] = {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=5", "-c:v", "libx264",
                        "-preset", "veryfast", "-pix_fmt", "yuv420p", clip, NULL};
    const char *pm[] = {"-f", "lavfi", "-i",
                        "aevalsrc=0.2*sin(2*PI*(220+110*floor(mod(t\\,4)))*t)|0.2*sin(2*PI*(330+55*floor(mod(t\\,2)))*t):s=44100:d=20",
                        "-c:a", "aac", "-b:a", "128k", music, NULL};
    const char *const *jobs[] = {pa, pb, pc, pv, pm};
    for (size_t i = 0; i < sizeof jobs / sizeof jobs[0]; i++)
        if (!run_ffmpeg(jobs[i])) {
            fprintf(stderr, "kerrow_demo: the ffmpeg tool failed (step %zu)\n", i + 1);
            return 0;
        }
    return 1;
}

static void rect(float r[4], float l, float t, float rr, float b) {
    r[0] = l, r[1] = t, r[2] = rr, r[3] = b;
}

/* One group from start to end showing `media` over the whole frame; the crop moves from
 * `from` to `to` (pan and zoom), the group fades in and out over `fade` µs. */
static int add_slide(SlideContext *p, SlideMedia *media, int64_t start, int64_t end, int64_t fade,
                     const float from[4], const float to[4]) {
    FilterMoveParam group = {0};
    group.fade_in = start > 0 ? fade : 0;
    group.fade_out = fade;
    group.transparency_in = 100;
    group.transparency_out = 100;
    rect(group.rt_show_start, 0, 0, WIDTH, HEIGHT);
    rect(group.rt_show_end, 0, 0, WIDTH, HEIGHT);
    SlideGroup *g = apiCreateSlideGroup(p, start, end, &group);
    if (!g) return 0;
    FilterMoveParam layer = {0};
    layer.move_type = FILTER_MOVE_NONE;
    if (from) memcpy(layer.rt_clip_start, from, sizeof layer.rt_clip_start);
    if (to) memcpy(layer.rt_clip_end, to, sizeof layer.rt_clip_end);
    rect(layer.rt_show_start, 0, 0, WIDTH, HEIGHT);
    rect(layer.rt_show_end, 0, 0, WIDTH, HEIGHT);
    SlideElementTime t = {0};
    t.timeline_end = end - start;
    return apiAddSlideGroupElement(p, g, media, &t, &layer) == 1;
}

struct progress {
    SlideContext *project;
    atomic_int done;
};

static void *show_progress(void *arg) {
    struct progress *pr = arg;
    int last = -1;
    for (;;) {
        const int finished = atomic_load(&pr->done);
        const int per_mille = apiEditProgress(pr->project);
        if (per_mille != last || finished) {
            char bar[41];
            const int filled = per_mille * 40 / 1000;
            for (int i = 0; i < 40; i++) bar[i] = i < filled ? '#' : '.';
            bar[40] = 0;
            printf("\rrendering [%s] %5.1f%%", bar, per_mille / 10.0);
            fflush(stdout);
            last = per_mille;
        }
        if (finished) break;
        struct timespec ts = {0, 100 * 1000 * 1000};
        nanosleep(&ts, NULL);
    }
    printf("\n");
    return NULL;
}

static int find_build_folder(void) {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return 0;
    exe[n] = 0;
    char *slash = strrchr(exe, '/');  /* .../build/bin/kerrow_demo */
    if (!slash) return 0;
    *slash = 0;
    slash = strrchr(exe, '/');
    if (!slash) return 0;
    *slash = 0;
    if (strlen(exe) >= sizeof g_build - 64) return 0;  /* room for the file names below it */
    memcpy(g_build, exe, strlen(exe) + 1);
    return 1;
}

int main(void) {
    if (!find_build_folder()) {
        fprintf(stderr, "kerrow_demo: cannot tell where the executable is\n");
        return 1;
    }
    printf("making the media with the ffmpeg tool...\n");
    if (!make_media()) return 1;

    SlideContext *p = apiCreateSlide();
    if (!p) {
        fprintf(stderr, "kerrow_demo: apiCreateSlide failed\n");
        return 1;
    }
    char out[PATH_MAX], path[PATH_MAX];
    snprintf(out, sizeof out, "%s/kerrow_demo.mp4", g_build);
    int ok = apiSetFrameSize(p, WIDTH, HEIGHT) == 1 && apiSetPreviewFps(p, 25.0) == 1 &&
             apiSetVideoBitrate(p, 4000) == 1 && apiSetVideoCodec(p, "libx264") == 1 &&
             apiSetX264Preset(p, "veryfast") == 1 && apiSetAudioCodec(p, "aac") == 1 &&
             apiSetAudioBitrate(p, 128000) == 1 && apiSetOutPath(p, out) == 1;

    /* Pictures with pan and zoom, the clip, cross-fades of one second. */
    const int64_t fade = 1 * SECOND;
    const char *pictures[] = {"mandelbrot.png", "gradient.png", "cells.png"};
    const float zooms[3][2][4] = {
        {{0, 0, 1920, 1080}, {480, 270, 1440, 810}},      /* zoom in to the centre */
        {{0, 0, 1440, 810}, {480, 270, 1920, 1080}},      /* pan to the lower right */
        {{400, 225, 1520, 855}, {0, 0, 1920, 1080}},      /* zoom out */
    };
    int64_t at = 0;
    for (int i = 0; ok && i < 3; i++) {
        media_path(path, sizeof path, pictures[i]);
        SlideMedia *m = apiAddMediaSource(p, path, 0, 0);
        ok = m && add_slide(p, m, at, at + 4 * SECOND, fade, zooms[i][0], zooms[i][1]);
        at += 3 * SECOND;  /* each slide starts a second before the previous one ends */
    }
    media_path(path, sizeof path, "clip.mp4");
    SlideMedia *clip = ok ? apiAddMediaSource(p, path, 0, 0) : NULL;
    ok = clip && add_slide(p, clip, at, at + 5 * SECOND, fade, NULL, NULL);
    media_path(path, sizeof path, "music.m4a");
    ok = ok && apiSetAudioBackgroundMuisc(p, path, 0, 0) == 1;
    if (!ok) {
        fprintf(stderr, "kerrow_demo: building the project failed (last error %d)\n", apiSlideGetLastError());
        apiCloseMediaEditor(p);
        return 1;
    }
    printf("slideshow: %d pictures and a clip, %.1f s at %dx%d\n", 3, apiGetTimleLineTime(p) / 1e6, WIDTH, HEIGHT);

    struct progress pr = {p, 0};
    pthread_t bar;
    const int bar_started = pthread_create(&bar, NULL, show_progress, &pr) == 0;
    const int r = apiEditMedia(p);
    atomic_store(&pr.done, 1);
    if (bar_started) pthread_join(bar, NULL);
    apiCloseMediaEditor(p);
    if (r != 1) {
        fprintf(stderr, "kerrow_demo: rendering failed: kind %d\n", SLIDE_ERROR_KIND(r));
        return 1;
    }
    printf("written: %s\n", out);
    return 0;
}

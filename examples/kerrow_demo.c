/*
 * The engine's main job, as a host editor drives it: a slideshow of three pictures
 * with pan and zoom and a video clip, each fading in over the one before it in one
 * second, over background music, rendered to an MP4 file with a progress bar on the
 * terminal.
 *
 * The media are made at run time by the ffmpeg tool into build/demo_media/; the video
 * goes to build/kerrow_demo.mp4 and the log lines of the engine and of FFmpeg to
 * build/kerrow_demo.log. At the end the demo describes the file, reads the middle frame
 * of every cross-fade back with the ffmpeg tool (each must show both pictures) and
 * writes build/kerrow_demo_sheet.png, a contact sheet of the show at the engine's own
 * snapshot times. Only the exported C interface is used.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <spawn.h>
#include <stdarg.h>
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
#include <kerrow/media_info.h>
#include <kerrow/media_list.h>
#include <kerrow/project.h>
#include <kerrow/settings.h>
#include <kerrow/timeline_snapshot.h>

extern char **environ;

enum { WIDTH = 1280, HEIGHT = 720, FPS = 25 };
#define SECOND 1000000LL
#define SLIDE_LENGTH (4 * SECOND)
#define CLIP_LENGTH (5 * SECOND)
#define FADE (1 * SECOND) /* each slide fades in over the last second of the one before */

/* The log keeps FFmpeg's levels up to "verbose" (40); "debug" lines are left out. */
enum { LOG_LEVEL_KEPT = 40 };

static char g_build[2048]; /* the build folder: the parent of the executable's */
static FILE *g_ui;         /* the terminal */
static FILE *g_log;        /* build/kerrow_demo.log */

/* ---------------------------------------------------------------- tools and files */

/* Runs a program with an argument vector (no shell). Its standard output goes to `out`
 * (up to out_size - 1 bytes, terminated) when given, else to the log. 1 when it exits
 * with status 0. */
static int run_tool(const char *const *argv, char *out, size_t out_size) {
    int pipe_fd[2] = {-1, -1};
    if (out && pipe(pipe_fd) != 0) return 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out) {
        posix_spawn_file_actions_adddup2(&fa, pipe_fd[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, pipe_fd[0]);
        posix_spawn_file_actions_addclose(&fa, pipe_fd[1]);
    }
    pid_t pid;
    const int spawned = posix_spawnp(&pid, argv[0], &fa, NULL, (char *const *)argv, environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    if (out) {
        close(pipe_fd[1]);
        size_t n = 0;
        ssize_t got;
        while (spawned && n + 1 < out_size && (got = read(pipe_fd[0], out + n, out_size - 1 - n)) != 0) {
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) break;
            n += (size_t)got;
        }
        out[n] = 0;
        close(pipe_fd[0]);
    }
    if (!spawned) return 0;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* Runs the ffmpeg tool quietly with the given arguments; 1 on success. */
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
    return run_tool(argv, NULL, 0);
}

static void media_path(char *out, size_t size, const char *name) {
    snprintf(out, size, "%s/demo_media/%s", g_build, name);
}

/* The pictures, the clip and the music of the show, the same on every run. */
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
    const char *pb[] = {"-f", "lavfi", "-i",
                        "nullsrc=size=1920x1080,format=gbrp,geq=r='255*X/W':g='255*Y/H':b='255*(1-X/W)'",
                        "-frames:v", "1", b, NULL};
    const char *pc[] = {"-f", "lavfi", "-i", "cellauto=size=1920x1080:rule=110:random_seed=7", "-frames:v", "1",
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

/* ---------------------------------------------------------------- the project */

static void rect(float r[4], float l, float t, float rr, float b) {
    r[0] = l, r[1] = t, r[2] = rr, r[3] = b;
}

/* One group from start to end showing `media` over the whole frame; the crop moves from
 * `from` to `to` (pan and zoom). A slide after the first fades in over the one below it:
 * the fade belongs to the element's layer, which is drawn over the groups before. */
static int add_slide(SlideContext *p, SlideMedia *media, int64_t start, int64_t end, const float from[4],
                     const float to[4]) {
    FilterMoveParam group = {0};
    SlideGroup *g = apiCreateSlideGroup(p, start, end, &group);
    if (!g) return 0;
    FilterMoveParam layer = {0};
    layer.move_type = FILTER_MOVE_NONE;
    if (from) memcpy(layer.rt_clip_start, from, sizeof layer.rt_clip_start);
    if (to) memcpy(layer.rt_clip_end, to, sizeof layer.rt_clip_end);
    rect(layer.rt_show_start, 0, 0, WIDTH, HEIGHT);
    rect(layer.rt_show_end, 0, 0, WIDTH, HEIGHT);
    if (start > 0) {
        layer.fade_in = FADE;
        layer.transparency_in = 100; /* invisible at its start */
    }
    SlideElementTime t = {0};
    t.timeline_end = end - start;
    return apiAddSlideGroupElement(p, g, media, &t, &layer) == 1;
}

/* The show: three pictures with pan and zoom, then the clip, each slide starting one
 * fade before the previous one ends; background music under all. */
static SlideContext *build_project(const char *out) {
    SlideContext *p = apiCreateSlide();
    if (!p) return NULL;
    int ok = apiSetFrameSize(p, WIDTH, HEIGHT) == 1 && apiSetPreviewFps(p, FPS) == 1 &&
             apiSetVideoBitrate(p, 4000) == 1 && apiSetVideoCodec(p, "libx264") == 1 &&
             apiSetX264Preset(p, "veryfast") == 1 && apiSetAudioCodec(p, "aac") == 1 &&
             apiSetAudioBitrate(p, 128000) == 1 && apiSetOutPath(p, out) == 1;
    const char *pictures[] = {"mandelbrot.png", "gradient.png", "cells.png"};
    const float zooms[3][2][4] = {
        {{0, 0, 1920, 1080}, {480, 270, 1440, 810}}, /* zoom in to the centre */
        {{0, 0, 1440, 810}, {480, 270, 1920, 1080}}, /* pan to the lower right */
        {{400, 225, 1520, 855}, {0, 0, 1920, 1080}}, /* zoom out */
    };
    char path[PATH_MAX];
    int64_t at = 0;
    for (int i = 0; ok && i < 3; i++) {
        media_path(path, sizeof path, pictures[i]);
        SlideMedia *m = apiAddMediaSource(p, path, 0, 0);
        ok = m && add_slide(p, m, at, at + SLIDE_LENGTH, zooms[i][0], zooms[i][1]);
        at += SLIDE_LENGTH - FADE;
    }
    media_path(path, sizeof path, "clip.mp4");
    SlideMedia *clip = ok ? apiAddMediaSource(p, path, 0, 0) : NULL;
    ok = clip && add_slide(p, clip, at, at + CLIP_LENGTH, NULL, NULL);
    media_path(path, sizeof path, "music.m4a");
    ok = ok && apiSetAudioBackgroundMuisc(p, path, 0, 0) == 1;
    if (!ok) {
        fprintf(stderr, "kerrow_demo: building the project failed (last error kind %d)\n",
                SLIDE_ERROR_KIND(apiSlideGetLastError()));
        apiCloseMediaEditor(p);
        return NULL;
    }
    return p;
}

/* ---------------------------------------------------------------- the log and the progress bar */

/* The engine's log hook: FFmpeg's log callback form, for every line of the engine and of
 * FFmpeg, whichever thread logs it. */
static void log_line(void *avcl, int level, const char *fmt, va_list args) {
    (void)avcl;
    if (level > LOG_LEVEL_KEPT) return;
    vfprintf(g_log, fmt, args);
}

/* Opens the log and gives it the engine's log lines. The engine also prints its export
 * timings and a few codec choices to standard output: standard output goes to the log as
 * well, and the demo speaks to the terminal through its own copy of it. */
static int open_log(char *path, size_t size) {
    snprintf(path, size, "%s/kerrow_demo.log", g_build);
    g_log = fopen(path, "w");
    const int terminal = dup(STDOUT_FILENO);
    if (!g_log || terminal < 0 || !(g_ui = fdopen(terminal, "w"))) return 0;
    setvbuf(g_log, NULL, _IOLBF, 0);
    setvbuf(g_ui, NULL, _IOLBF, 0);
    fflush(stdout);
    if (dup2(fileno(g_log), STDOUT_FILENO) < 0) return 0;
    setvbuf(stdout, NULL, _IOLBF, 0);
    apiSetLogCallback(log_line);
    return 1;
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
            fprintf(g_ui, "\rrendering [%s] %5.1f%%", bar, per_mille / 10.0);
            fflush(g_ui);
            last = per_mille;
        }
        if (finished) break;
        struct timespec ts = {0, 100 * 1000 * 1000};
        nanosleep(&ts, NULL);
    }
    fprintf(g_ui, "\n");
    return NULL;
}

/* ---------------------------------------------------------------- what was written */

enum { SAMPLE_W = 64, SAMPLE_H = 36, SAMPLE_BYTES = SAMPLE_W * SAMPLE_H * 3 };

/* The frame of `video` whose time is `t` seconds (the first at or after t - 10 ms),
 * decoded by the ffmpeg tool and scaled to SAMPLE_W x SAMPLE_H RGB. 1 on success. */
static int sample_frame(const char *video, double t, unsigned char *rgb) {
    char at[32], size[32], file[PATH_MAX];
    snprintf(at, sizeof at, "%.3f", t - 0.01);
    snprintf(size, sizeof size, "scale=%d:%d", SAMPLE_W, SAMPLE_H);
    media_path(file, sizeof file, "sample.rgb");
    const char *args[] = {"-ss", at, "-i", video, "-frames:v", "1", "-vf", size,
                          "-f", "rawvideo", "-pix_fmt", "rgb24", file, NULL};
    if (!run_ffmpeg(args)) return 0;
    FILE *f = fopen(file, "rb");
    if (!f) return 0;
    const size_t n = fread(rgb, 1, SAMPLE_BYTES, f);
    fclose(f);
    return n == SAMPLE_BYTES;
}

/* The weights of two pictures a and b in a picture m, fitted by least squares
 * (m = wa a + wb b). 0 when a and b cannot be told apart. */
static int fit_weights(const unsigned char *a, const unsigned char *b, const unsigned char *m, double *wa,
                       double *wb) {
    double aa = 0, ab = 0, bb = 0, am = 0, bm = 0;
    for (int i = 0; i < SAMPLE_BYTES; i++) {
        aa += (double)a[i] * a[i];
        ab += (double)a[i] * b[i];
        bb += (double)b[i] * b[i];
        am += (double)a[i] * m[i];
        bm += (double)b[i] * m[i];
    }
    const double det = aa * bb - ab * ab;
    if ((det < 0 ? -det : det) < 1e-6 * aa * bb) return 0;
    *wa = (am * bb - bm * ab) / det;
    *wb = (bm * aa - am * ab) / det;
    return 1;
}

/* Reads back the cross-fade that starts at `start` seconds: the last frame before it,
 * its middle frame and the frame where it ends. 1 when the middle frame shows both
 * pictures (each with a weight above 0.15; a cut leaves one near 0). */
static int fade_shows_both(const char *video, double start, double *wa, double *wb) {
    static unsigned char a[SAMPLE_BYTES], m[SAMPLE_BYTES], b[SAMPLE_BYTES];
    const double frame = 1.0 / FPS, fade = (double)FADE / SECOND;
    if (!sample_frame(video, start - frame, a) || !sample_frame(video, start + fade / 2 - frame, m) ||
        !sample_frame(video, start + fade, b))
        return 0;
    return fit_weights(a, b, m, wa, wb) && *wa > 0.15 && *wb > 0.15;
}

/* The number of video frames of the file, counted by ffprobe; -1 when unknown. */
static long count_frames(const char *video) {
    const char *argv[] = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
                          "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", video, NULL};
    char out[64];
    if (!run_tool(argv, out, sizeof out)) return -1;
    char *end;
    const long n = strtol(out, &end, 10);
    return end == out ? -1 : n;
}

/* Prints the result lines: the file, its duration, frame count and size, and the
 * cross-fades read back. 1 when every cross-fade shows both pictures. */
static int report(const char *out, int fades, const int64_t *fade_starts) {
    int64_t duration = 0;
    MediaVideoInfo video;
    MediaAudioInfo audio;
    memset(&video, 0, sizeof video);
    memset(&audio, 0, sizeof audio);
    struct stat st;
    if (apiGetMediaInfo(out, &duration, &audio, &video) != 1 || stat(out, &st) != 0) {
        fprintf(stderr, "kerrow_demo: %s cannot be read back\n", out);
        return 0;
    }
    fprintf(g_ui, "written: %s\n", out);
    fprintf(g_ui, "  %.2f s, %ld frames, %dx%d %s with %s audio, %.1f MiB\n", duration / 1e6, count_frames(out),
            video.nWidth, video.nHeight, video.szCodecName, audio.szCodecName, st.st_size / (1024.0 * 1024.0));
    int good = 0;
    fprintf(g_ui, "  cross-fades, their middle frames read back:");
    for (int i = 0; i < fades; i++) {
        double wa = 0, wb = 0;
        const int both = fade_shows_both(out, (double)fade_starts[i] / SECOND, &wa, &wb);
        good += both;
        fprintf(g_ui, " %.0f s %s (%.2f/%.2f)%s", (double)fade_starts[i] / SECOND, both ? "both pictures" : "NOT BOTH",
                wa, wb, i + 1 < fades ? "," : "\n");
    }
    return good == fades;
}

/* ---------------------------------------------------------------- the contact sheet */

enum { THUMB_W = 320, THUMB_H = 180, SHEET_COLUMNS = 4, SHEET_GAP = 4, MAX_THUMBS = 16 };

/* A contact sheet of the show: the picture of every group at the engine's snapshot time
 * for it, in rows of SHEET_COLUMNS, written as a PNG by the ffmpeg tool. The number of
 * pictures, or 0 when it could not be made. */
static int write_sheet(SlideContext *p, const char *sheet, int64_t *times) {
    int count = MAX_THUMBS;
    if (apiGetSnapShotTime(p, times, &count) != 1 || count < 1) return 0;
    const int columns = count < SHEET_COLUMNS ? count : SHEET_COLUMNS, rows = (count + columns - 1) / columns;
    const int w = columns * THUMB_W + (columns + 1) * SHEET_GAP, h = rows * THUMB_H + (rows + 1) * SHEET_GAP;
    unsigned char *pixels = calloc((size_t)w * h, 4), *thumb = malloc((size_t)THUMB_W * THUMB_H * 4);
    int ok = pixels && thumb;
    for (int i = 0; ok && i < count; i++) {
        ok = apiGetSnapShot(p, times[i], THUMB_W, THUMB_H, thumb) == 1;
        const int x = SHEET_GAP + (i % columns) * (THUMB_W + SHEET_GAP), y = SHEET_GAP + (i / columns) * (THUMB_H + SHEET_GAP);
        for (int row = 0; ok && row < THUMB_H; row++)
            memcpy(pixels + ((size_t)(y + row) * w + x) * 4, thumb + (size_t)row * THUMB_W * 4, (size_t)THUMB_W * 4);
    }
    char raw[PATH_MAX], size[32];
    media_path(raw, sizeof raw, "sheet.bgra");
    snprintf(size, sizeof size, "%dx%d", w, h);
    FILE *f = ok ? fopen(raw, "wb") : NULL;
    ok = f && fwrite(pixels, 4, (size_t)w * h, f) == (size_t)w * h;
    if (f) ok = fclose(f) == 0 && ok;
    const char *args[] = {"-f", "rawvideo", "-pix_fmt", "bgra", "-s", size, "-i", raw,
                          "-frames:v", "1", "-pix_fmt", "rgb24", sheet, NULL};
    ok = ok && run_ffmpeg(args);
    free(pixels);
    free(thumb);
    return ok ? count : 0;
}

/* ---------------------------------------------------------------- main */

static int find_build_folder(void) {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return 0;
    exe[n] = 0;
    char *slash = strrchr(exe, '/'); /* .../build/bin/kerrow_demo */
    if (!slash) return 0;
    *slash = 0;
    slash = strrchr(exe, '/');
    if (!slash) return 0;
    *slash = 0;
    if (strlen(exe) >= sizeof g_build - 64) return 0; /* room for the file names below it */
    memcpy(g_build, exe, strlen(exe) + 1);
    return 1;
}

int main(void) {
    char log_path[PATH_MAX], out[PATH_MAX], sheet[PATH_MAX];
    if (!find_build_folder()) {
        fprintf(stderr, "kerrow_demo: cannot tell where the executable is\n");
        return 1;
    }
    if (!open_log(log_path, sizeof log_path)) {
        fprintf(stderr, "kerrow_demo: cannot open the log %s\n", log_path);
        return 1;
    }
    fprintf(g_ui, "making the media with the ffmpeg tool: three 1920x1080 pictures, a 5 s clip, 20 s of music\n");
    if (!make_media()) return 1;

    snprintf(out, sizeof out, "%s/kerrow_demo.mp4", g_build);
    SlideContext *p = build_project(out);
    if (!p) return 1;
    fprintf(g_ui, "slideshow: 3 pictures with pan and zoom and the clip, 1 s cross-fades, music; %.1f s at %dx%d, %d fps\n",
            apiGetTimleLineTime(p) / 1e6, WIDTH, HEIGHT, FPS);

    struct progress pr = {p, 0};
    pthread_t bar;
    const int bar_started = pthread_create(&bar, NULL, show_progress, &pr) == 0;
    const int r = apiEditMedia(p); /* blocks until the file is written */
    atomic_store(&pr.done, 1);
    if (bar_started) pthread_join(bar, NULL);
    if (r != 1) {
        fprintf(stderr, "kerrow_demo: rendering failed: kind %d (see %s)\n", SLIDE_ERROR_KIND(r), log_path);
        apiCloseMediaEditor(p);
        return 1;
    }
    /* Thumbnails are taken from the project once the export has returned. */
    int64_t times[MAX_THUMBS];
    snprintf(sheet, sizeof sheet, "%s/kerrow_demo_sheet.png", g_build);
    const int thumbs = write_sheet(p, sheet, times);
    apiCloseMediaEditor(p);

    int64_t fade_starts[3];
    for (int i = 0; i < 3; i++) fade_starts[i] = (i + 1) * (SLIDE_LENGTH - FADE);
    const int fades_ok = report(out, 3, fade_starts);
    if (thumbs > 0) {
        fprintf(g_ui, "contact sheet: %s (at", sheet);
        for (int i = 0; i < thumbs; i++) fprintf(g_ui, " %.2f", times[i] / 1e6);
        fprintf(g_ui, " s)\n");
    } else {
        fprintf(stderr, "kerrow_demo: the contact sheet could not be made (last error kind %d)\n",
                SLIDE_ERROR_KIND(apiSlideGetLastError()));
    }
    fprintf(g_ui, "log: %s\n", log_path);
    fflush(g_ui);
    return fades_ok && thumbs > 0 ? 0 : 1;
}

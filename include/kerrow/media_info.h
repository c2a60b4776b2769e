/*
 * kerrow media engine: media information without a project.
 */
#ifndef KERROW_MEDIA_INFO_H
#define KERROW_MEDIA_INFO_H

#include <kerrow/kw_types.h>

/*
 * Audio stream information, 144 bytes. The engine writes only the fields it finds;
 * the rest of the caller's record keeps what it held.
 */
typedef struct MediaAudioInfo {
    char szCodecName[128]; /* FFmpeg decoder name of the stream's codec, NUL-terminated */
    int32_t nChannels;     /* channel count */
    int32_t nSampleRate;   /* Hz */
    int32_t nBitrate;      /* bit/s (low 32 bits of the stream's bit rate) */
    int32_t nReserved;     /* never written */
} MediaAudioInfo;

/*
 * Video stream information, 240 bytes. Width and height are as displayed: swapped
 * from the coded size when the rotation is 90 or 270.
 */
typedef struct MediaVideoInfo {
    char szCodecName[128];  /* FFmpeg decoder name of the stream's codec, NUL-terminated */
    int32_t nWidth;         /* as displayed */
    int32_t nHeight;        /* as displayed */
    int32_t nBitrate;       /* bit/s: the stream's, or the container's less the audio's */
    int32_t nReserved1;     /* never written */
    double dFrameRate;      /* frames per second; 0 when the stream states none */
    double dDisplayAspect;  /* width / height as displayed */
    int64_t nReserved2;     /* never written */
    int32_t nRotation;      /* clockwise degrees, 0..359 */
    char szProfile[68];     /* H.264 only: "baseline", "main", "extended" or "high" */
} MediaVideoInfo;

/* Duration (microseconds) and stream information of a file, read from its headers
 * (no picture is decoded); each pointer may be null. A file that states no duration
 * (a recording written to a pipe) gets the end of its last packet; one whose length
 * cannot be found, 0. 1 when the file could be read, else 0 (a null, empty or too long
 * path included); on 0 every output is left as it was. */
KW_API int apiGetMediaInfo(const char *path, int64_t *duration, MediaAudioInfo *audio, MediaVideoInfo *video);
/* Width and height as displayed of the first video stream into size[0], size[1] (may be
 * null). 1 when known (0 x 0 for a file without video), else 0 (a bad path included),
 * with size left as it was. */
KW_API int apiGetImageSize(const char *path, int32_t *size);
/* Copies the container's "description" tag, with its terminator, into buffer. `length`
 * holds the capacity on entry. 1 copied or no description (buffer left empty), 0 when
 * the buffer is null or too small (the needed length, terminator included, is stored in
 * *length), a negative code for a bad argument or an unreadable file. */
KW_API int apiGetMediaMetadataDescription(const char *path, char *buffer, int32_t *length);

#endif

/*
 * kerrow media engine: the records of layers.
 *
 * A layer is one timed, animated placement of a picture on the output frame. The host
 * describes it with a FilterMoveParam when it creates a group or an element; every frame
 * the engine turns each active layer into one RenderItem of the frame's list.
 *
 * Rectangles are four floats: left, top, right, bottom, in pixels. An all-zero rectangle
 * means the whole source or the whole frame. Transparency runs from 0 (opaque) to 100
 * (invisible). Times are microseconds. All records are little-endian with natural
 * alignment; their sizes and offsets are part of the interface.
 */
#ifndef KERROW_LAYER_H
#define KERROW_LAYER_H

#include <kerrow/kw_types.h>

/* Records of other families, only pointed at here. */
struct SlideMedia;

/* Effect kinds of a FilterEffect that the engine applies; others are carried only. */
typedef enum FilterEffectType {
    FILTER_EFFECT_GRAY = 256,
    FILTER_EFFECT_TONE_CURVE = 257,
    FILTER_EFFECT_BLUR = 258
} FilterEffectType;

/* One node of an effect list, 64 bytes. Layers read the host's list without copying it;
 * a media's video-filter list is the engine's own deep copy. */
typedef struct FilterEffect {
    int32_t kind;          /* FilterEffectType */
    int32_t flags;         /* bit 0: the payload belongs to the node (list copies duplicate it) */
    int32_t payload_size;  /* bytes at payload */
    int32_t reserved0;
    void *payload;         /* host data of the effect */
    float value_from;      /* host value at the start of the layer */
    float value_to;        /* host value at the end of the layer */
    float value_now;       /* written by the engine on a media's list every frame */
    uint8_t reserved1[12];
    uint64_t host_data;    /* host value, kept by list copies */
    struct FilterEffect *next;
} FilterEffect;

/* A key point of a layer, 80 bytes; a layer carries an array of them. */
typedef struct SlideShowPoint {
    int64_t time;          /* relative to the layer's start */
    int32_t transparency;  /* 0..100; a larger value never overrides the layer's */
    int32_t point_count;   /* x, y pairs used in points */
    float points[16];      /* up to eight x, y points */
} SlideShowPoint;

/* An animated PNG drawn over a layer, 2072 bytes. Only the first record of a chain is used. */
typedef struct FilterApngParam {
    uint8_t reserved0[4];
    char path[2056];       /* UTF-8, zero-terminated, at most 2047 bytes */
    int32_t loop;          /* non-zero: restart when the animation ends; zero: hold the last frame */
    struct FilterApngParam *next;
} FilterApngParam;

/* A mask picture of a layer, 2080 bytes. The engine writes media (the project media that
 * holds the mask's pixels) into the host's record before it copies it. */
typedef struct FilterGrayPng {
    char path[2048];       /* UTF-8, zero-terminated */
    float rect[4];         /* part of the mask used; no component above 0: the whole picture */
    int32_t threshold_low;
    int32_t threshold_high;  /* both 0: both follow the layer's progress */
    struct SlideMedia *media;
} FilterGrayPng;

/* Parameters of the shake movement (move type 8), 16 bytes. */
typedef struct FilterShakeParam {
    int32_t axis;          /* 1 vertical, 0 horizontal */
    int32_t reserved0;
    int64_t period;        /* microseconds */
} FilterShakeParam;

/* Move types of a layer. */
typedef enum FilterMoveType {
    FILTER_MOVE_NONE = 0,        /* animated crop, fixed destination */
    FILTER_MOVE_LINEAR_1 = 1,    /* 1, 2, 3: animated crop and destination */
    FILTER_MOVE_LINEAR_2 = 2,
    FILTER_MOVE_LINEAR_3 = 3,
    FILTER_MOVE_FADE_OUT = 4,    /* transparency from transparency_in to transparency_out */
    FILTER_MOVE_FADE_IN = 5,
    FILTER_MOVE_WIPE = 6,
    FILTER_MOVE_SHAKE = 8,
    FILTER_MOVE_PUSH = 10,
    FILTER_MOVE_KEY_POINTS = 11,
    FILTER_MOVE_HOST_FIRST = 4096  /* and above: as 0 with a moving destination, passed on as move_id */
} FilterMoveType;

/* The host's description of a layer, 280 bytes. */
typedef struct FilterMoveParam {
    int32_t move_type;                 /* FilterMoveType */
    int32_t reserved0;
    FilterEffect *effect_list;         /* host-owned; neither copied nor freed by the engine */
    FilterApngParam *apng;             /* animated overlay, or null */
    FilterGrayPng *gray_png;           /* mask, or null */
    float rt_clip_start[4];            /* source crop at the layer start, source pixels */
    float rt_clip_end[4];              /* source crop at the layer end */
    float rt_clip_start_norm[4];       /* written by the engine: rt_clip_start / media size */
    float rt_clip_end_norm[4];         /* written by the engine */
    float rt_show_start[4];            /* destination at the layer start, frame pixels */
    float rt_show_end[4];              /* destination at the layer end */
    int32_t point_count;
    int32_t reserved1;
    SlideShowPoint *points;            /* point_count key points */
    int32_t value_start;               /* interpolated into RenderItem.value */
    int32_t value_end;
    int32_t value_a;                   /* passed unchanged to RenderItem */
    int32_t value_b;
    int32_t transparency;              /* steady transparency between the fades */
    int32_t reserved2;
    int64_t fade_in;                   /* length, 0 none */
    int64_t fade_out;
    int32_t transparency_in;           /* transparency at the layer start */
    int32_t transparency_out;          /* transparency at the layer end and after it */
    int32_t alpha;                     /* 1: use the source's per-pixel alpha */
    int32_t curve_id;                  /* easing curve for the host's interpolation hook; 0 or less linear */
    uint8_t reserved3[24];
    int32_t *wipe_dir;                 /* wipe direction of move type 6, or null (0) */
    uint8_t reserved4[8];
    FilterShakeParam *shake;           /* move type 8, or null */
    uint8_t reserved5[8];
    int32_t *push_dir;                 /* push direction of move type 10, or null (0) */
    uint8_t reserved6[8];
    uint64_t tag;                      /* host value copied into every RenderItem of the layer */
} FilterMoveParam;

/* A mask or overlay picture attached to a RenderItem, 2248 bytes. */
typedef struct FilterMaskItem {
    uint8_t reserved0[2056];
    FilterEffect *filter;      /* the layer media's video-filter list, null without media */
    uint8_t reserved1[20];
    int32_t width;             /* picture size */
    int32_t height;
    int32_t stride;            /* width x 4 */
    int32_t fmt;               /* SLIDE_PIX_BGRA */
    int32_t reserved2;
    uint8_t *pixels;           /* owned by the layer (overlay) or by the mask media */
    int64_t is_mask;           /* 1 */
    float show[4];             /* destination rectangle */
    uint8_t reserved3[68];
    float crop[4];             /* source rectangle in the picture */
    int32_t mask_media_id;     /* id of the mask media, 0 for an overlay */
    int32_t group_id;          /* effective group id */
    int32_t reserved4;
    int32_t threshold_low;
    int32_t threshold_high;    /* 256 and 256 for an overlay */
    struct FilterMaskItem *next;
} FilterMaskItem;

/* One drawn layer of one frame, 2304 bytes, bottom first in the frame's list. The host
 * may read it only during the preview video callback or the encode callback. */
typedef struct RenderItem {
    char path[2048];           /* empty */
    int32_t move_id;           /* -1, or the move type when it is 4096 or more */
    int32_t reserved0;
    uint64_t tag;              /* the layer's tag */
    double progress;           /* 0..100 (the shake phase for move type 8) */
    FilterEffect *filter;      /* the media's video-filter list, null without media */
    int32_t angle;             /* user rotation + stream rotation of the media, mod 360 */
    int32_t angle_self;        /* stream rotation of the media */
    float value;               /* value_start to value_end by the progress */
    int32_t value_a;
    int32_t value_b;
    int32_t flip;              /* bit 0 horizontal, bit 1 vertical */
    int32_t w;                 /* source size */
    int32_t h;
    int32_t pitch;             /* source row size in bytes */
    int32_t fmt;               /* SlidePixelFormat of the source */
    uint8_t *buff;             /* source pixels (after the layer's effects) */
    int32_t caller_int;
    int32_t alpha;             /* 1: use the per-pixel alpha */
    int32_t transparency;      /* 0 opaque .. 100 invisible */
    float show[4];             /* destination rectangle on the output frame */
    int32_t point_count;       /* of the selected key point, 0 when none */
    float points[16];          /* its coordinates */
    float crop[4];             /* source rectangle; all zero: the whole source */
    int32_t resourceId;        /* resource id of the source media */
    int32_t groupId;
    int32_t group_flags;       /* the owner group's flags */
    int32_t reserved1;
    void *user_draw;           /* the media's user-draw callback, null without */
    void *user_draw_data;
    void *caller_data;
    void *blend_list;          /* blend-tree copies, only on the frame's blend item */
    FilterMaskItem *mask;      /* the layer's mask or overlay, null without */
    struct RenderItem *next;
} RenderItem;

#endif

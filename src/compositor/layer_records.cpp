// The layouts of the layer records and the table through which layers read slide records.
#include "compositor/compositor.h"

#include <atomic>
#include <cstddef>

#include "common/sync.h"

// These checks run at compile time: a member that is moved, resized or padded differently stops
// the build. The numbers need 8-byte pointers; here next starts at 56 and fills the record up to
// 64. The bytes between value_now and host_data have no check of their own, so a change there
// shows only if it shifts a checked member.
static_assert(sizeof(FilterEffect) == 64);
static_assert(offsetof(FilterEffect, kind) == 0);
static_assert(offsetof(FilterEffect, flags) == 4);
static_assert(offsetof(FilterEffect, payload_size) == 8);
static_assert(offsetof(FilterEffect, payload) == 16);
static_assert(offsetof(FilterEffect, value_from) == 24);
static_assert(offsetof(FilterEffect, value_to) == 28);
static_assert(offsetof(FilterEffect, value_now) == 32);
static_assert(offsetof(FilterEffect, host_data) == 48);
static_assert(offsetof(FilterEffect, next) == 56);

// The span from points to the end is 64 bytes (80 - 16), the same as between points and crop in
// RenderItem (2224 - 2160).
static_assert(sizeof(SlideShowPoint) == 80);
static_assert(offsetof(SlideShowPoint, time) == 0);
static_assert(offsetof(SlideShowPoint, transparency) == 8);
static_assert(offsetof(SlideShowPoint, point_count) == 12);
static_assert(offsetof(SlideShowPoint, points) == 16);

// The path has its size checked as well as its place: 4 + 2056 gives 2060, where loop must start.
// CopyOwnedParts copies this record whole, by its sizeof.
static_assert(sizeof(FilterApngParam) == 2072);
static_assert(offsetof(FilterApngParam, path) == 4);
static_assert(sizeof(FilterApngParam::path) == 2056);
static_assert(offsetof(FilterApngParam, loop) == 2060);
static_assert(offsetof(FilterApngParam, next) == 2064);

// The path has the 2048 bytes before rect, and the four floats of rect end at 2064, where the
// thresholds begin. The media pointer closes the record at 2080.
static_assert(sizeof(FilterGrayPng) == 2080);
static_assert(offsetof(FilterGrayPng, path) == 0);
static_assert(offsetof(FilterGrayPng, rect) == 2048);
static_assert(offsetof(FilterGrayPng, threshold_low) == 2064);
static_assert(offsetof(FilterGrayPng, threshold_high) == 2068);
static_assert(offsetof(FilterGrayPng, media) == 2072);

static_assert(sizeof(FilterShakeParam) == 16);
static_assert(offsetof(FilterShakeParam, axis) == 0);
static_assert(offsetof(FilterShakeParam, period) == 8);

// From rt_clip_start at 32 to point_count at 128 lie six rectangles of four floats, 16 bytes each.
// Between curve_id and wipe_dir, and after each of wipe_dir, shake and push_dir, there are bytes
// with no check of their own; a member put there passes as long as the checked offsets and the
// total of 280 hold.
static_assert(sizeof(FilterMoveParam) == 280);
static_assert(offsetof(FilterMoveParam, move_type) == 0);
static_assert(offsetof(FilterMoveParam, effect_list) == 8);
static_assert(offsetof(FilterMoveParam, apng) == 16);
static_assert(offsetof(FilterMoveParam, gray_png) == 24);
static_assert(offsetof(FilterMoveParam, rt_clip_start) == 32);
static_assert(offsetof(FilterMoveParam, rt_clip_end) == 48);
static_assert(offsetof(FilterMoveParam, rt_clip_start_norm) == 64);
static_assert(offsetof(FilterMoveParam, rt_clip_end_norm) == 80);
static_assert(offsetof(FilterMoveParam, rt_show_start) == 96);
static_assert(offsetof(FilterMoveParam, rt_show_end) == 112);
static_assert(offsetof(FilterMoveParam, point_count) == 128);
static_assert(offsetof(FilterMoveParam, points) == 136);
static_assert(offsetof(FilterMoveParam, value_start) == 144);
static_assert(offsetof(FilterMoveParam, value_end) == 148);
static_assert(offsetof(FilterMoveParam, value_a) == 152);
static_assert(offsetof(FilterMoveParam, value_b) == 156);
static_assert(offsetof(FilterMoveParam, transparency) == 160);
static_assert(offsetof(FilterMoveParam, fade_in) == 168);
static_assert(offsetof(FilterMoveParam, fade_out) == 176);
static_assert(offsetof(FilterMoveParam, transparency_in) == 184);
static_assert(offsetof(FilterMoveParam, transparency_out) == 188);
static_assert(offsetof(FilterMoveParam, alpha) == 192);
static_assert(offsetof(FilterMoveParam, curve_id) == 196);
static_assert(offsetof(FilterMoveParam, wipe_dir) == 224);
static_assert(offsetof(FilterMoveParam, shake) == 240);
static_assert(offsetof(FilterMoveParam, push_dir) == 256);
static_assert(offsetof(FilterMoveParam, tag) == 272);

// The crop's 16 bytes run from 2204 to 2220, where mask_media_id starts. The next pointer at 2240
// ends the record at 2248.
static_assert(sizeof(FilterMaskItem) == 2248);
static_assert(offsetof(FilterMaskItem, filter) == 2056);
static_assert(offsetof(FilterMaskItem, width) == 2084);
static_assert(offsetof(FilterMaskItem, height) == 2088);
static_assert(offsetof(FilterMaskItem, stride) == 2092);
static_assert(offsetof(FilterMaskItem, fmt) == 2096);
static_assert(offsetof(FilterMaskItem, pixels) == 2104);
static_assert(offsetof(FilterMaskItem, is_mask) == 2112);
static_assert(offsetof(FilterMaskItem, show) == 2120);
static_assert(offsetof(FilterMaskItem, crop) == 2204);
static_assert(offsetof(FilterMaskItem, mask_media_id) == 2220);
static_assert(offsetof(FilterMaskItem, group_id) == 2224);
static_assert(offsetof(FilterMaskItem, threshold_low) == 2232);
static_assert(offsetof(FilterMaskItem, threshold_high) == 2236);
static_assert(offsetof(FilterMaskItem, next) == 2240);

// The mask and next pointers close the record: 2288 + 8 is 2296, and 2296 + 8 is the total of
// 2304. A member added anywhere before them has to fit into existing padding, or these checks
// fail.
static_assert(sizeof(RenderItem) == 2304);
static_assert(offsetof(RenderItem, path) == 0);
static_assert(offsetof(RenderItem, move_id) == 2048);
static_assert(offsetof(RenderItem, tag) == 2056);
static_assert(offsetof(RenderItem, progress) == 2064);
static_assert(offsetof(RenderItem, filter) == 2072);
static_assert(offsetof(RenderItem, angle) == 2080);
static_assert(offsetof(RenderItem, angle_self) == 2084);
static_assert(offsetof(RenderItem, value) == 2088);
static_assert(offsetof(RenderItem, value_a) == 2092);
static_assert(offsetof(RenderItem, value_b) == 2096);
static_assert(offsetof(RenderItem, flip) == 2100);
static_assert(offsetof(RenderItem, w) == 2104);
static_assert(offsetof(RenderItem, h) == 2108);
static_assert(offsetof(RenderItem, pitch) == 2112);
static_assert(offsetof(RenderItem, fmt) == 2116);
static_assert(offsetof(RenderItem, buff) == 2120);
static_assert(offsetof(RenderItem, caller_int) == 2128);
static_assert(offsetof(RenderItem, alpha) == 2132);
static_assert(offsetof(RenderItem, transparency) == 2136);
static_assert(offsetof(RenderItem, show) == 2140);
static_assert(offsetof(RenderItem, point_count) == 2156);
static_assert(offsetof(RenderItem, points) == 2160);
static_assert(offsetof(RenderItem, crop) == 2224);
static_assert(offsetof(RenderItem, resourceId) == 2240);
static_assert(offsetof(RenderItem, groupId) == 2244);
static_assert(offsetof(RenderItem, group_flags) == 2248);
static_assert(offsetof(RenderItem, user_draw) == 2256);
static_assert(offsetof(RenderItem, user_draw_data) == 2264);
static_assert(offsetof(RenderItem, caller_data) == 2272);
static_assert(offsetof(RenderItem, blend_list) == 2280);
static_assert(offsetof(RenderItem, mask) == 2288);
static_assert(offsetof(RenderItem, next) == 2296);

// The first 16 bytes are held in place only by the offset of time, so members exchanged within
// them would not be noticed here.
static_assert(sizeof(FilterClipKeyFrame) == 32);
static_assert(offsetof(FilterClipKeyFrame, time) == 16);
static_assert(offsetof(FilterClipKeyFrame, interpolate) == 24);

namespace {

// The registered table: a copy, published through an atomic pointer. Registering the
// table in force again writes nothing, so projects may register while others play; a
// different table goes into the other slot, so a reader of the old one still sees it whole.
pthread_mutex_t g_access_lock = PTHREAD_MUTEX_INITIALIZER;
// Static storage, so a pointer to a slot stays valid for the whole run and nothing has to be
// freed.
FilterSlideAccess g_access_slots[2];
// The slot that the next different table goes into, 0 or 1; read and changed only under
// g_access_lock.
int g_access_next_slot = 0;
// Null until the first registration and again after a null one; the functions below then answer
// without calling out.
std::atomic<const FilterSlideAccess *> g_access{nullptr};

// Two tables are the same when their three function pointers are equal. A function added to
// FilterSlideAccess must be compared here too; otherwise a table that differs only in it would be
// taken for the one in force and ignored.
bool SameTable(const FilterSlideAccess *a, const FilterSlideAccess *b) {
    return a->describe_media == b->describe_media && a->describe_group == b->describe_group &&
           a->store_mask_picture == b->store_mask_picture;
}

}  // namespace

void FilterSetSlideAccess(const FilterSlideAccess *access) {
    // The lock is for those who register. Readers take none; they load g_access once per call.
    kw::ScopedLock lock(g_access_lock);
    // Null takes the table out of force. The slot index stays as it is, so the next table goes
    // into the slot that was not used last.
    if (!access) {
        g_access.store(nullptr);
        return;
    }
    // Cannot change before the store below, because g_access is written only under this lock.
    const FilterSlideAccess *current = g_access.load();
    if (current && SameTable(current, access)) return;
    FilterSlideAccess *slot = &g_access_slots[g_access_next_slot];
    // Turns 0 into 1 and 1 into 0. The first table goes into slot 0, a different one into slot 1,
    // a third into slot 0 again.
    g_access_next_slot ^= 1;
    *slot = *access;
    // Published after the copy is complete: the atomic store makes the filled slot visible to a
    // thread that loads this pointer. Storing first would let a reader call through a half-written
    // table.
    g_access.store(slot);
}

// Asks the registered table to fill a view, which is returned by value. Without media, table or
// function the caller gets the view as constructed and no error, so callers check the fields they
// need, as apiFilterAddFilter does with the size.
FilterMediaView FilterDescribeMedia(const SlideMedia *media) {
    FilterMediaView view;
    // Loaded once into a local, so the null checks and the call use the same table even if another
    // is registered in between.
    const FilterSlideAccess *a = g_access.load();
    if (media && a && a->describe_media) a->describe_media(media, &view);
    return view;
}

// Follows one step only: if the source has an alias_source of its own, that is not looked up. A
// media without a source stands for itself, so the result is null only for null.
SlideMedia *FilterMediaOrSource(SlideMedia *media) {
    if (!media) return nullptr;
    SlideMedia *source = FilterDescribeMedia(media).alias_source;
    return source ? source : media;
}

// Works for groups as FilterDescribeMedia does for media, with the same plain view when there is
// nothing to ask.
FilterGroupView FilterDescribeGroup(const SlideGroup *group) {
    FilterGroupView view;
    const FilterSlideAccess *a = g_access.load();
    if (group && a && a->describe_group) a->describe_group(group, &view);
    return view;
}

// The result says who owns the pixels. On false the buffer is still the caller's, and both mask
// loaders free it then; on true they leave it alone. A missing media, table or function gives
// false, so the buffer is freed in those cases too.
bool FilterStoreMaskPicture(SlideMedia *media, int width, int height, uint8_t *pixels, int size) {
    const FilterSlideAccess *a = g_access.load();
    if (!media || !a || !a->store_mask_picture) return false;
    return a->store_mask_picture(media, width, height, 1, pixels, size);
}

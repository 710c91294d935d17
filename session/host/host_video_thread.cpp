/*
 * Runs one stream's video loop: take a frame from its source, encode it, deliver it to the guests,
 * then send settled cursor changes. Work falls into cycles, which own the staging buffer, and
 * passes within them. A pass that returns 0 or HOST_VIDEO_AGAIN is followed by another; any other
 * status ends the cycle and is reported for the stream. Recovery mostly works through flags:
 * clearing source_open or encoder_ready makes a later step rebuild that part. Where guest_mutex_1
 * and config_mutex are held together here, guest_mutex_1 is taken first.
 */
#include "session/host/host_video_thread.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "CoreGraphics/CGDisplay.h"
#include "OpenGL/OpenGL.h"
#include "base/image.h"
#include "base/memory.h"
#include "base/thread.h"
#include "base/time.h"
#include "peer/sdk_log.h"
#include "session/control.h"
#include "session/host/host_adapt.h"
#include "session/host/host_guest.h"
#include "session/host/host_session.h"
#include "session/host/host_video.h"

// When set, this table is used in place of encoder_table. start_encoder copies it by value, so a
// change reaches the next encoder and not one already running.
const encoder_ops *host_video_encoder_seam = nullptr;

namespace {

constexpr uint32_t kIdleMs = 100;
constexpr uint32_t kStagingSize = 524288;
constexpr uint32_t kOutputs = 10;
constexpr uint32_t kOpenBackoffMs = 340;
constexpr uint32_t kOpenRetries = 5;
constexpr uint32_t kCycleEndMs = 500;
constexpr float kCursorSettleMs = 18;

// Settings entries the thread reads.
enum : uint32_t { kMediaPermission = 0, kFrameWait = 1, kInflight = 2, kTuning3 = 3, kFloor = 8 };

// begin_cycle resets what belongs to a cycle, but not encoder: that pointer relies on the
// value-initialisation in host_video_thread and on destroy_encoder setting it back to null.
struct video_thread {
    host_session *s;
    uint8_t index;
    host_stream *st;
    frame_source *src;
    uint8_t *staging; // a submitted cursor image, for the cycle
    encoder_params params;
    // Clearing source_open closes nothing; it makes the next pass call open. Likewise
    // encoder_ready can be false while encoder still points to the old one, which start_encoder
    // destroys before it builds another.
    bool source_open, encoder_ready;
    video_encoder *encoder;
    std::atomic<int32_t> generation;
    bool encoder_new;
    VobrinOutput outputs[kOutputs];
    // A nonzero mark keeps open_source from trying that record until a reset or a new cycle clears
    // it.
    uint8_t failed[kOutputs];
    uint32_t open_failures;
    bool retried;
    int32_t last_init_error;
    // A running maximum over the cycle; a new encoder does not lower it.
    uint32_t largest_frame;
    // Counts frames that went through delivery, so skipped ones leave no gap, and a new encoder
    // does not restart it.
    uint32_t frame_index;
    double smoothed_encode;
    host_video_window window;
    uint16_t width, height;   // of the frames the encoder takes
    uint64_t failing_since;   // the first failed encode since the last one that worked, or 0
    int32_t media_permission; // settings entry 0 as this pass synchronised it
};

int32_t frame_wait_ms(const video_thread *t) {
    return t->s->settings.values[kFrameWait];
}

void destroy_encoder(video_thread *t) {
    if (t->encoder == nullptr) return;
    t->encoder->ops.destroy(&t->encoder->ctx);
    ZVK_Free(t->encoder);
    t->encoder = nullptr;
    // The encoder made the source's private context current around its GL work; nothing of it
    // may stay bound here, or the context could not be destroyed.
    CGLSetCurrentContext(nullptr);
}

// The old kind's context once its encoder is gone: the encoder read it outside the locks.
void release_parked(video_thread *t) {
    zvk_mutex_guard config(t->src->config_mutex);
    frame_source_release_parked(t->src);
}

// Asks run_pass to replace the encoder at the next accepted frame. The request is dropped while
// encoding is 0, when no frame has yet gone to an encoder that would need replacing.
void raise_reinit(host_stream *st) {
    if (st->encoding.load()) st->reinit.store(1);
}

// What changed in the configuration and settings, under guest_mutex_1.
void synchronise(video_thread *t) {
    host_session *s = t->s;
    zvk_mutex_guard guests(s->guest_mutex_1);
    int32_t *settings = s->settings.values;
    const int32_t *latest = s->settings_latest.values;
    settings[kMediaPermission] = latest[kMediaPermission];
    // The other stream's thread writes the block too: this pass keeps its own copy.
    t->media_permission = settings[kMediaPermission];
    if (settings[kTuning3] != latest[kTuning3]) {
        settings[kTuning3] = latest[kTuning3];
        raise_reinit(t->st);
    }
    VobrinHostVideoConfig &c = s->config.video[t->index];
    const VobrinHostVideoConfig &l = s->config_latest.video[t->index];
    // A new bitrate keeps the running encoder, because update_bitrate can move it in place; a new
    // fps, below, asks for another encoder.
    if (c.encoderBitrate != l.encoderBitrate) {
        c.encoderBitrate = l.encoderBitrate;
        host_encoder_params_fill(&t->params, &c, &s->settings);
        t->st->guests_changed.store(1); // the adaptation restarts on the new bitrate
    }
    if (c.fps != l.fps) {
        c.fps = l.fps;
        host_encoder_params_fill(&t->params, &c, &s->settings);
        raise_reinit(t->st);
    }
    if (c.option != l.option) {
        c.option = l.option;
        // config_mutex is taken here inside guest_mutex_1. Code that holds config_mutex must not
        // go on to take guest_mutex_1, or two threads could wait for each other.
        zvk_mutex_guard config(t->src->config_mutex);
        if (t->src->ops.set_option != nullptr) t->src->ops.set_option(t->src->ctx, c.option);
    }
    if (strncmp(c.output, l.output, sizeof c.output) != 0) {
        s->streams[0].reset_requested.store(1);
        s->streams[1].reset_requested.store(1);
        t->st->output_changed = 1;
        s->owner_present.store(0);
        // At most size - 1 bytes are copied and the rest is zeroed, so the stored name is
        // terminated and keeps no tail of a longer, older one.
        const size_t n = strnlen(l.output, sizeof c.output - 1);
        memcpy(c.output, l.output, n);
        memset(c.output + n, 0, sizeof c.output - n);
    }
    if (s->mode == VOBRIN_HOST_DESKTOP) {
        c.resolutionX = l.resolutionX;
        c.resolutionY = l.resolutionY;
    }
}

// A reset closes the source, which the open step then opens again.
void reset(video_thread *t) {
    host_stream *st = t->st;
    if (!st->reset_requested.load()) return;
    // Outputs marked as failed get another chance after a reset.
    memset(t->failed, 0, sizeof t->failed);
    t->source_open = false;
    {
        zvk_mutex_guard config(t->src->config_mutex);
        if (t->src->ops.close != nullptr) t->src->ops.close(&t->src->ctx);
    }
    // A plain reset pauses 200 ms after the close, one caused by a changed output 100 ms. The
    // request is cleared last, so another one raised during the pause is answered by the same
    // reopening.
    zvk_sleep_ms(kIdleMs);
    if (!st->output_changed) zvk_sleep_ms(kIdleMs);
    st->output_changed = 0;
    st->reset_requested.store(0);
}

// The memset leaves left and top at 0, so right and bottom are simply the size: a display of 1440
// by 900 gives 0, 0, 1440, 900. Both id strings hold the display's id in upper-case hexadecimal.
void fill_main_display(VobrinOutput *out) {
    CGDirectDisplayID id = CGMainDisplayID();
    CGRect bounds = CGDisplayBounds(id);
    memset(out, 0, sizeof *out);
    out->right = int32_t(bounds.size.width);
    out->bottom = int32_t(bounds.size.height);
    snprintf(out->name, sizeof out->name, "Main Display");
    snprintf(out->adapterName, sizeof out->adapterName, "Default");
    snprintf(out->id, sizeof out->id, "%X", id);
    snprintf(out->adapterID, sizeof out->adapterID, "%X", id);
}

// Opens the source on output record 0; false when the pass ends here with *status set.
bool open_source(video_thread *t, int32_t *status) {
    // An encoder is tied to the source as it was opened before, so a reopened source has to get a
    // new one.
    t->encoder_ready = false;
    if (t->s->mode == VOBRIN_HOST_DESKTOP) fill_main_display(&t->outputs[0]);
    bool ok = false;
    if (!t->failed[0]) {
        frame_source *src = t->src;
        zvk_mutex_guard config(src->config_mutex);
        // A source without an open operation counts as opened. Only HOST_VIDEO_OUTPUT_FAILED bars
        // the record; after other failures the next pass tries it again.
        int32_t r = src->ops.open != nullptr ? src->ops.open(&src->ctx, &t->outputs[0]) : 0;
        if (r == HOST_VIDEO_OUTPUT_FAILED) t->failed[0] = 1;
        if (r == 0) {
            if (src->ops.set_option != nullptr)
                src->ops.set_option(src->ctx, t->s->config.video[t->index].option);
            // Kept for the cursor step, which tests desktop positions against the rectangle that
            // was opened.
            t->st->output = t->outputs[0];
            t->window.dropped_base = 0;
            t->source_open = true;
            ok = true;
        }
    }
    if (ok) return true;
    // The wait grows with the failures already counted: 0, 340, 680, 1020, 1360, then 1700 ms. The
    // count is compared before it is raised, so five failures return HOST_VIDEO_AGAIN and the
    // sixth ends the cycle.
    zvk_sleep_ms(t->open_failures * kOpenBackoffMs);
    *status = t->open_failures++ < kOpenRetries ? HOST_VIDEO_AGAIN : HOST_VIDEO_OPEN_FAILED;
    return false;
}

// What the frame step found.
enum class frame_step { none, accepted, end_pass };

// A frame from the source, paced.
frame_step take_frame(video_thread *t, frame_info *info, uint64_t *frame_time) {
    frame_source *src = t->src;
    if (src->replacing.load()) {
        // No wait can start while the source is being replaced: the pass waits as long.
        zvk_sleep_ms(uint32_t(frame_wait_ms(t)));
        return frame_step::none;
    }
    // Held through wait_frame as well, so the context cannot be swapped during the wait; whoever
    // else needs this mutex is kept out for as long.
    ZVK_MutexLock(src->frame_mutex);
    if (src->replaced.load()) {
        src->replaced.store(0);
        t->source_open = false;
        ZVK_MutexUnlock(src->frame_mutex);
        // The encoder goes before the context it may still read.
        destroy_encoder(t);
        t->encoder_ready = false;
        release_parked(t);
        return frame_step::end_pass;
    }
    if (src->ctx == nullptr) {
        ZVK_MutexUnlock(src->frame_mutex);
        // Nothing to wait on (a submit without a context): without this sleep the pass would
        // spin.
        zvk_sleep_ms(uint32_t(frame_wait_ms(t)));
        return frame_step::none;
    }
    if (src->ops.take_reset != nullptr && src->ops.take_reset(src->ctx) != 0) {
        t->source_open = false;
        ZVK_MutexUnlock(src->frame_mutex);
        return frame_step::end_pass;
    }
    const int32_t fps = t->params.fps;
    bool accepted = false;
    int32_t r = src->ops.wait_frame != nullptr
                    ? src->ops.wait_frame(src->ctx, uint32_t(frame_wait_ms(t)), t->staging, info)
                    : 0;
    // A failed wait normally makes the next pass reopen the source. If a submitted cursor image is
    // pending, the pass becomes a cursor update instead; r stays nonzero, so the new-frame branch
    // below is passed over and the current frame may be repeated.
    if (r != 0) {
        if (src->cursor.imageUpdate) {
            src->cursor.imageUpdate = 0;
            info->cursor_update = 1;
            info->cursor_size = src->cursor.size;
            info->cursor_width = src->cursor.width;
            info->cursor_height = src->cursor.height;
            info->cursor_hot_x = src->cursor.hotX;
            info->cursor_hot_y = src->cursor.hotY;
            info->cursor_flags = 0;
            memcpy(t->staging, src->cursor_image, std::min(src->cursor.size, kStagingSize));
            info->cursor_time = ZVK_GetTime();
        } else {
            t->source_open = false;
            ZVK_MutexUnlock(src->frame_mutex);
            return frame_step::end_pass;
        }
    }
    // When a new frame and a cursor change arrive together, the new frame decides the pacing. The
    // cursor change is not lost if that frame is dropped, since info still reaches cursor_step.
    if (r == 0 && info->new_frame) {
        accepted = host_video_pace_new(src, info->time, fps);
        *frame_time = info->time;
    } else if (info->cursor_update) {
        // The cursor changed without a frame: the current one goes again now and then.
        uint64_t now = ZVK_GetTime();
        accepted = host_video_pace_repeat(src, now, fps, frame_wait_ms(t));
        *frame_time = now;
    }
    ZVK_MutexUnlock(src->frame_mutex);
    return accepted ? frame_step::accepted : frame_step::none;
}

// A new encoder for the source's frames; false when the pass goes to the cursor step with
// *status set.
bool start_encoder(video_thread *t, int32_t *status) {
    host_session *s = t->s;
    frame_source *src = t->src;
    uint16_t width = 0, height = 0;
    int32_t format = 0;
    const source_device *device = nullptr;
    {
        // Size, format and device are read under one lock, so they describe the same context.
        zvk_mutex_guard config(src->config_mutex);
        // After a replacement the context is not the one this pass waited on.
        if (src->replaced.load() || src->ctx == nullptr) return false;
        if (src->ops.get_size != nullptr) src->ops.get_size(src->ctx, &width, &height, &format);
        const int32_t flags = t->st->flags_and.load();
        // Bit 0 of flags_and becomes flag0 and bit 1 becomes flag1: a value of 2 gives 0 and 1.
        // host_encoder_params_fill leaves both alone, so they are set here for each new encoder.
        t->params.flag0 = uint8_t(flags & 1);
        t->params.flag1 = uint8_t((flags >> 1) & 1);
        if (src->ops.get_device != nullptr) device = src->ops.get_device(src->ctx);
    }
    // A frame of exactly the maximum size still passes. Beyond it the status is not
    // HOST_VIDEO_AGAIN, so the cycle ends.
    if (width > HOST_VIDEO_MAX_WIDTH || height > HOST_VIDEO_MAX_HEIGHT) {
        *status = HOST_VIDEO_TOO_LARGE;
        return false;
    }
    // The old encoder goes before the new init, because destroy_encoder also clears the thread's
    // current GL context, which must not happen to one the new encoder has just set.
    destroy_encoder(t);
    auto *e = static_cast<video_encoder *>(ZVK_Alloc(1, sizeof(video_encoder)));
    e->ops = host_video_encoder_seam != nullptr ? *host_video_encoder_seam : encoder_table;
    e->no_query = e->ops.query != nullptr && !e->ops.query();
    // Runs outside config_mutex. If the source is replaced meanwhile, the old context is parked,
    // and this thread releases it only once the encoder is gone.
    int32_t r = e->ops.init(&e->ctx, device, width, height, format, &t->params);
    if (r != 0) {
        sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "encode_init", 119, r);
        // destroy also follows a failed init, so an encoder table has to cope with a context that
        // was only partly set up.
        e->ops.destroy(&e->ctx);
        ZVK_Free(e);
        CGLSetCurrentContext(nullptr);
        t->last_init_error = VTE_ERR_INIT;
        if (s->mode != VOBRIN_HOST_DESKTOP) {
            *status = VTE_ERR_INIT;
            return false;
        }
        t->source_open = false;
        const VobrinOutput &o = t->outputs[0];
        // Desktop mode allows one more try per working encoder. At 120 fps the first failure
        // lowers the rate to 60 and sets retried; the second marks the output as failed, so
        // open_source then backs off until it gives up. At 60 fps or less, only an output above
        // 1920 by 1080 gets that second try, with its parameters unchanged.
        if (t->retried) {
            t->failed[0] = 1;
        } else if (t->params.fps > 60) {
            t->params.fps = 60;
            zvk_mutex_guard guests(s->guest_mutex_1);
            // Both copies are lowered; otherwise synchronise would see a difference, restore the
            // higher rate and ask for a reinit.
            s->config.video[t->index].fps = 60;
            s->config_latest.video[t->index].fps = 60;
            t->retried = true;
        } else if (o.right - o.left > 1920 || o.bottom - o.top > 1080) {
            t->retried = true;
        } else {
            t->failed[0] = 1;
        }
        *status = HOST_VIDEO_AGAIN;
        return false;
    }
    t->encoder = e;
    t->encoder_ready = true;
    t->encoder_new = true;
    t->retried = false;
    // Cleared by a working encoder, not by a successful open, so an output that opens but cannot
    // be encoded does not restart the back-off.
    t->open_failures = 0;
    t->last_init_error = 0;
    t->generation.fetch_add(1);
    t->width = width;
    t->height = height;
    char name[SDK_LOG_NAME_SIZE];
    sdk_log_pad_name("encode_x", name);
    sdk_log(SDK_LOG_INFO, "%s = %d", name, int32_t(width));
    sdk_log_pad_name("encode_y", name);
    sdk_log(SDK_LOG_INFO, "%s = %d", name, int32_t(height));
    // A new encoder starts without the adaptation's limit; it gets the target in force.
    if (e->ops.update_bitrate != nullptr) e->ops.update_bitrate(e->ctx, &t->params);
    return true;
}

// Adaptation, encode, delivery and statistics for an accepted frame with a ready encoder.
int32_t encode_and_deliver(video_thread *t, uint64_t frame_time) {
    host_session *s = t->s;
    frame_source *src = t->src;
    video_encoder *e = t->encoder;
    host_adapt_result adapt;
    {
        // Only the calculation needs the guest list. The result is applied after unlocking,
        // because params belongs to this thread.
        zvk_mutex_guard guests(s->guest_mutex_1);
        adapt = host_adapt_pass(t->st, t->index, s->guests, &t->params,
                                s->settings.values[kInflight], ZVK_GetTime());
    }
    const bool moved = host_adapt_apply(&t->params, adapt);
    if (moved && e->ops.update_bitrate != nullptr) e->ops.update_bitrate(e->ctx, &t->params);

    const source_frame *frame = nullptr;
    int32_t r = 0;
    {
        zvk_mutex_guard config(src->config_mutex);
        if (src->replaced.load() || src->ctx == nullptr) return 0; // the next pass sees it
        // An error from here is returned at once; the grace period below covers only a
        // VTE_ERR_ENCODE from encode itself.
        r = src->ops.get_frame != nullptr ? src->ops.get_frame(src->ctx, e->no_query, &frame)
                                          : VTE_ERR_ENCODE;
    }
    if (r != 0) return r;
    // Set before the encode, so that raise_reinit takes effect even if this very frame fails.
    t->st->encoding.store(1);
    const uint8_t *data = nullptr;
    uint32_t size = 0;
    // No mutex is held during the encode, so guests and source submits are not blocked by it. This
    // is why a replaced context has to be parked instead of destroyed.
    r = e->ops.encode(e->ctx, frame, &data, &size);
    const uint64_t now = ZVK_GetTime();
    if (r == VTE_ERR_ENCODE) {
        // One late or failed frame is skipped, and the next one is a key frame; only a second
        // without any encoded frame ends the stream.
        if (t->failing_since == 0) t->failing_since = now;
        // failing_since survives a change of encoder and is cleared only by a successful encode,
        // so rebuilding the encoder again and again does not extend the grace period.
        if (ZVK_TimeDiff(t->failing_since, now) >= float(HOST_VIDEO_ENCODE_GRACE_MS)) return r;
        raise_reinit(t->st);
        return 0;
    }
    if (r != 0) return r;
    t->failing_since = 0;
    // Measured from the frame's time, not from the call to encode, so the wait for locks and the
    // adaptation count too.
    const double encode_ms = ZVK_TimeDiff(frame_time, now);
    // A moving average that gives the newest frame a tenth: 10 ms followed by a 20 ms frame
    // becomes 11 ms. It starts at 0 in each cycle, so the first frames read low.
    t->smoothed_encode = 0.9 * t->smoothed_encode + 0.1 * encode_ms;
    t->largest_frame = std::max(t->largest_frame, size);

    host_video_frame f{};
    f.stream = t->index;
    f.generation = uint32_t(t->generation.load());
    f.width = t->width;
    f.height = t->height;
    f.data = {data, size};
    f.encoder_new = t->encoder_new;
    f.frame_index = t->frame_index;
    f.largest_frame = t->largest_frame;
    f.smoothed_encode = t->smoothed_encode;
    host_video_stats stats{};
    {
        zvk_mutex_guard guests(s->guest_mutex_1);
        stats.sums = host_video_deliver(s, &f, now);
        // Frame 0 qualifies, so the list goes out with the first frame and then with every 120th,
        // about every 2 s at 60 fps.
        if (t->index == 0 && t->frame_index % 120 == 0) host_send_guest_list(s);
    }
    stats.encode_ms = encode_ms;
    stats.dropped = src->dropped.load();
    stats.current_bitrate = t->params.current_bitrate;
    stats.cuts = moved ? adapt.cuts : 0;
    host_video_window_add(&t->window, t->index, &stats, ZVK_GetTime());
    t->frame_index++;
    // Cleared only after a delivery, so a pass that returned earlier does not use up the
    // new-encoder mark.
    t->encoder_new = false;
    // Comes after delivery because f.data is only a view of the bytes encode returned; the encoder
    // must not be told the frame is finished while guests are still being served from it.
    if (e->ops.frame_done != nullptr) e->ops.frame_done(e->ctx);
    return 0;
}

// The cursor's changes, once they have settled, to every guest (under guest_mutex_1).
void cursor_step(video_thread *t, const frame_info *info) {
    host_session *s = t->s;
    frame_source *src = t->src;
    int32_t x = 0, y = 0;
    uint8_t hidden = 0;
    decltype(src->ops.get_cursor) get_cursor;
    {
        // A replacement changes the operations, a cursor submit the record, both under it.
        zvk_mutex_guard frame(src->frame_mutex);
        get_cursor = src->ops.get_cursor;
        x = src->cursor.positionX;
        y = src->cursor.positionY;
        hidden = src->cursor.hidden;
    }
    // Called after frame_mutex is released, with the submitted position and visibility as starting
    // values that the source may overwrite.
    if (get_cursor != nullptr) get_cursor(&x, &y, &hidden, src);
    // Desktop mode tests the display the source was opened on; game mode the source's frame.
    int32_t left = 0, top = 0, right = t->width, bottom = t->height;
    if (s->mode == VOBRIN_HOST_DESKTOP) {
        left = t->st->output.left;
        top = t->st->output.top;
        right = t->st->output.right;
        bottom = t->st->output.bottom;
    }
    // The right and bottom edges are still let through here but not by the position update below.
    // With a width of 1920, x = 1920 can change image and visibility while the last stored
    // position stays.
    if (x < left || x > right || y < top || y > bottom) return;

    zvk_mutex_guard guests(s->guest_mutex_1);
    host_cursor_state &c = s->cursor_state;
    if (info->cursor_update) {
        // In flags the high byte holds lasting state and the low byte marks changes not yet sent.
        // 0x208 flips one bit in each, so a change undone before sending cancels itself.
        if ((info->cursor_flags ^ c.flags) & CONTROL_CURSOR_MODE_A) c.flags ^= 0x208;
        if (info->cursor_size != 0) {
            uint64_t png_size = 0;
            uint8_t *png = ZVK_CompressImage(ZVK_IMAGE_PNG, t->staging, info->cursor_width,
                                             info->cursor_height, &png_size);
            // An image that failed to compress or exceeds the PNG buffer is skipped whole: size,
            // hot spot and the earlier PNG stay together as they were.
            if (png != nullptr && png_size <= HOST_CURSOR_PNG_SIZE) {
                c.flags |= CONTROL_CURSOR_NEW_IMAGE;
                c.image_size = uint32_t(png_size);
                c.width = info->cursor_width;
                c.height = info->cursor_height;
                c.hot_x = info->cursor_hot_x;
                c.hot_y = info->cursor_hot_y;
                if ((info->cursor_flags ^ c.flags) & CONTROL_CURSOR_MODE_B)
                    c.flags ^= CONTROL_CURSOR_MODE_B;
                memcpy(s->cursor_png, png, png_size);
            }
            ZVK_Free(png);
        }
    }
    if (x < right && y < bottom) {
        c.x = uint16_t(x - left);
        c.y = uint16_t(y - top);
        c.stream = t->index;
    }
    const bool want_hidden = hidden != 0 || (c.flags & CONTROL_CURSOR_MODE_B) != 0;
    if (want_hidden != ((c.flags & CONTROL_CURSOR_HIDDEN) != 0)) {
        // Flips the hidden state (0x100) and its change mark (0x004). Hiding takes 0x000 to 0x104,
        // and 0x100 remains after sending; showing then gives 0x004, and bit 0 is added, making
        // 0x005. Hiding and showing again before a send returns to 0x000, so nothing goes out.
        c.flags = uint16_t((c.flags & ~1u) ^ 0x104);
        if ((c.flags & 0x104) == 0x004) c.flags |= 1;
    }
    c.hidden = uint8_t((c.flags >> 8) & 1);
    // A move alone sets no mark in the low byte, so it updates the stored position without sending
    // a message.
    if ((c.flags & 0xFF) == 0) {
        c.flags_seen = 0;
        return;
    }
    const uint64_t now = ZVK_GetTime();
    // Each new flags value restarts the 18 ms wait, so a change is not sent in the pass that
    // notices it, and quick successive changes go out as one message.
    if (c.flags != c.flags_seen) {
        c.flags_time = now;
        c.flags_seen = c.flags;
    }
    if (ZVK_TimeDiff(c.flags_time, now) <= kCursorSettleMs) return;
    control_cursor m{c.image_size, c.width, c.height, int16_t(c.x),
                     int16_t(c.y), c.hot_x, c.hot_y,  c.flags};
    for (ZVK_ListNode *node = ZVK_ListFirst(s->guests); node != nullptr; node = node->next) {
        auto *g = static_cast<host_guest *>(node->value);
        if (g == nullptr || g->end_code.load() != 0) continue;
        control_out out = control_cursor_message(c.stream, &m, s->cursor_png);
        int32_t r = control_write(g->conn, &out);
        // A time-out only costs this guest the update; any other write error ends the guest.
        if (r != 0 && r != CONN_TIMEOUT) host_guest_end(g, r);
    }
    c.flags_seen = 0;
    // Drops the change marks and keeps the lasting state, against which the next change is
    // compared.
    c.flags &= 0xFF00;
}

int32_t run_pass(video_thread *t) {
    synchronise(t);
    reset(t);
    int32_t status = 0;
    if (!t->source_open && !open_source(t, &status)) return status;
    frame_info info{};
    uint64_t frame_time = 0;
    frame_step step = take_frame(t, &info, &frame_time);
    if (step == frame_step::end_pass) return 0;
    if (step == frame_step::accepted) {
        // Set again with each accepted frame, so a changed permission takes effect without a new
        // encoder: entry 0 equal to 0 admits everyone, any other value only owners.
        t->s->media_gate.store(t->media_permission == 0 ? HOST_MEDIA_EVERYONE : HOST_MEDIA_OWNERS);
        host_stream *st = t->st;
        if (st->reinit.load()) {
            // Not encoded: the source opens again and the next frame meets a new encoder.
            st->reinit.store(0);
            st->encoding.store(0);
            t->encoder_ready = false;
            t->source_open = false;
        } else if (t->encoder_ready || start_encoder(t, &status)) {
            status = encode_and_deliver(t, frame_time);
        }
    }
    // Reached even when no frame was accepted or the encode failed, so cursor changes do not
    // depend on video; only a pass that ended early skips it.
    cursor_step(t, &info);
    return status;
}

void begin_cycle(video_thread *t) {
    host_session *s = t->s;
    t->staging = static_cast<uint8_t *>(ZVK_Alloc(1, kStagingSize));
    t->source_open = t->encoder_ready = false;
    // The first encoder raises this to 1, so delivered frames do not carry generation 0.
    t->generation.store(0);
    t->encoder_new = false;
    memset(t->outputs, 0, sizeof t->outputs);
    memset(t->failed, 0, sizeof t->failed);
    t->open_failures = 0;
    t->retried = false;
    t->last_init_error = 0;
    t->largest_frame = 0;
    t->frame_index = 0;
    t->smoothed_encode = 0;
    t->width = t->height = 0;
    t->failing_since = 0;
    {
        zvk_mutex_guard guests(s->guest_mutex_1);
        t->params = encoder_params{};
        host_encoder_params_fill(&t->params, &s->config.video[t->index], &s->settings);
        // The cycle starts from the configured floor, because host_encoder_params_fill leaves
        // current_bitrate alone.
        t->params.current_bitrate = float(s->settings.values[kFloor]);
    }
    t->window = host_video_window{ZVK_GetTime(), 0, 0, 0, 0};
    t->st->reinit.store(0);
    t->st->encoding.store(0);
}

// HOST_VIDEO_AGAIN can be left over when the stream is disabled between tries and is not a
// failure. An earlier encoder init error is reported in preference to the status, so six failed
// opens that followed one still name the encoder.
void end_cycle(video_thread *t, int32_t status) {
    if (status != 0 && status != HOST_VIDEO_AGAIN)
        host_stream_fail(t->s, t->index, t->last_init_error != 0 ? t->last_init_error : status);
    zvk_sleep_ms(kCycleEndMs);
    // The order matters: the encoder may still read the source's context, so it is destroyed
    // before the parked context is released and the source closed.
    destroy_encoder(t);
    t->encoder_ready = false;
    release_parked(t);
    zvk_sleep_ms(kCycleEndMs);
    {
        zvk_mutex_guard config(t->src->config_mutex);
        if (t->src->ops.close != nullptr) t->src->ops.close(&t->src->ctx);
    }
    t->st->encoding.store(0);
    ZVK_Free(t->staging);
    t->staging = nullptr;
}

uint32_t source_kind(frame_source *src) {
    zvk_mutex_guard config(src->config_mutex);
    return src->kind;
}

} // namespace

intptr_t host_video_thread(void *opaque) {
    auto *arg = static_cast<host_video_arg *>(opaque);
    // The parentheses value-initialise the object, so encoder is null before the first
    // destroy_encoder. Because of placement new, the end of the thread calls the destructor and
    // ZVK_Free separately.
    auto *t = new (ZVK_Alloc(1, sizeof(video_thread))) video_thread();
    t->s = arg->session;
    // The thread owns the argument and frees it once read. The mask keeps the index at 0 or 1,
    // matching the session's two streams.
    t->index = arg->stream & 1;
    ZVK_Free(arg);
    t->st = &t->s->streams[t->index];
    t->src = t->st->source;
    host_session *s = t->s;
    while (!s->stop.load()) {
        if (t->st->enabled_count.load() <= 0 || source_kind(t->src) == FRAME_SOURCE_NONE) {
            // No encoder exists between cycles: a context replaced meanwhile goes at once.
            release_parked(t);
            zvk_sleep_ms(kIdleMs);
            continue;
        }
        begin_cycle(t);
        int32_t status = 0;
        // This loop watches the status and enabled_count but not stop, so a running cycle ends for
        // a stop only once the stream is also disabled or fails.
        while ((status == 0 || status == HOST_VIDEO_AGAIN) && t->st->enabled_count.load() > 0)
            status = run_pass(t);
        end_cycle(t, status);
    }
    CGLSetCurrentContext(nullptr);
    t->~video_thread();
    ZVK_Free(t);
    return 0;
}

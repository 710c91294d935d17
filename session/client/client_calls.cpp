// The client calls on an established session: guests, configuration, view size, input, pause,
// stream switches and user data to the host, the polls for frames, PCM and events, and the event
// callbacks through which the session's threads raise client events.
#include <math.h>
#include <string.h>

#include "base/memory.h"
#include "base/queue.h"
#include "base/rwlock.h"
#include "base/time.h"
#include "session/client/client_call.h"
#include "session/control.h"
#include "session/instance.h"

namespace {

// The reference keeps a temporary control_out alive until control_write returns, so callers can
// pass a builder's result directly. The write's result goes back to the application unchanged.
int32_t send(client_session *s, const control_out &msg) {
    return control_write(s->conn, &msg);
}

// One axis of an absolute motion: window units to frame pixels, the frame's last pixel sent as
// its size. Without a scale or a viewport the value passes unmapped, clamped to the frame.
int32_t map_absolute(int32_t pos, float s, float extent, float offset, int32_t frame, bool mapped) {
    if (!mapped) return client_clamp(pos, frame);
    int64_t v = lrint(double(frame) / extent * s * (double(pos) - fabs(offset / s)));
    if (v == int64_t(frame) - 1) v = frame;
    return client_clamp(v, frame);
}

// Absolute positions are mapped and clamped into the frame, and also decide whether the pointer
// counts as inside. Relative motion is sent as given unless scaleRelative asks for frame pixels,
// and it is not clamped, because deltas may be negative.
int32_t send_motion(client_session *s, const VobrinMouseMotionMessage &m) {
    if (m.stream > 1) return VOBRIN_ERR_UNSUPPORTED;
    client_stream &st = s->streams[m.stream];
    float scale = st.scale.load(std::memory_order_relaxed);
    float vw = st.viewport[0].load(std::memory_order_relaxed);
    float vh = st.viewport[1].load(std::memory_order_relaxed);
    float vx = st.viewport[2].load(std::memory_order_relaxed);
    float vy = st.viewport[3].load(std::memory_order_relaxed);
    int32_t fw = st.frame_width.load(std::memory_order_relaxed);
    int32_t fh = st.frame_height.load(std::memory_order_relaxed);
    // No NaN or infinity may reach the wire: map only with a scale and a viewport.
    bool mapped = scale > 0 && isfinite(scale) && vw > 0 && vh > 0;
    int32_t x = m.x, y = m.y;
    if (m.relative == 0) {
        bool inside;
        if (mapped) {
            // The viewport is kept in pixels while the message is in window units, so the position
            // is scaled before the comparison. The far edges are exclusive: a viewport at x 0 with
            // width 1600 contains 0 to 1599.
            double px = double(lrint(double(m.x) * scale)), py = double(lrint(double(m.y) * scale));
            inside = vx <= px && px < vx + vw && vy <= py && py < vy + vh;
        } else {
            inside = m.x >= 0 && m.x < fw && m.y >= 0 && m.y < fh;
        }
        // VobrinClientSendMessage reads this flag to decide on mouse buttons. There is one flag
        // for the session, so the latest absolute motion on either stream sets it, and relative
        // motion leaves it as it was.
        s->pointer_inside.store(inside ? 1 : 0, std::memory_order_relaxed);
        // The motion is sent even when the pointer is outside, with the position limited to the
        // frame's edge.
        x = map_absolute(m.x, scale, vw, vx, fw, mapped);
        y = map_absolute(m.y, scale, vh, vy, fh, mapped);
    } else if (m.scaleRelative != 0 && mapped) {
        // Scale turns window units into view pixels, and frame over viewport turns those into
        // frame pixels. With a 1920 wide frame in a 960 wide viewport at scale 2, a delta of 10
        // becomes 1920 / 960 * 2 * 10 = 40.
        x = int32_t(lrint(double(fw) / vw * scale * m.x));
        y = int32_t(lrint(double(fh) / vh * scale * m.y));
    }
    // Stream 0 has a message of its own without a stream number. The other form carries 16-bit
    // fields, so a relative delta of -5 travels as 65531.
    if (m.stream == 0) return send(s, control_mouse_motion(m.relative != 0, x, y));
    return send(s,
                control_mouse_motion_stream(m.relative != 0, m.stream, uint16_t(x), uint16_t(y)));
}

// Reserves an event slot, fills it and commits it; false (nothing queued) when the queue is full.
template <typename Fill> bool push_event(VobrinInstance *in, Fill fill) {
    // The reservation does not wait for room, so a session thread raising an event is not held up
    // by an application that has stopped polling.
    auto *ev = static_cast<VobrinClientEvent *>(ZVK_QueueReserve(in->client_events));
    if (ev == nullptr) return false;
    // The whole record is cleared because VobrinClientPollEvents copies all of it out, and each
    // fill sets only the members its event type uses.
    memset(ev, 0, sizeof *ev);
    fill(ev);
    ZVK_QueueCommit(in->client_events, sizeof *ev);
    return true;
}

// The caller's image is duplicated because the event outlives this call. The event itself carries
// only a key, under which the instance holds the copy. A cursor change without a new image still
// gets a key, but no buffer is stored for it.
void client_event_cursor(const VobrinCursor *cursor, const void *image, VobrinInstance *in) {
    uint32_t key = instance_take_key(in);
    void *copy = nullptr;
    if (cursor->imageUpdate == 1 && image != nullptr && cursor->size != 0)
        copy = ZVK_MemDup(image, cursor->size);
    bool queued = push_event(in, [&](VobrinClientEvent *ev) {
        ev->type = VOBRIN_CLIENT_EVENT_CURSOR;
        ev->u.cursor.cursor = *cursor;
        ev->u.cursor.key = key;
        // Stored before the commit: the image is there once the event can be seen.
        if (copy != nullptr) instance_store_buffer(in, key, copy);
    });
    // When no slot was free, the fill never ran and the instance did not receive the copy, so it
    // is still owned here and has to be released.
    if (!queued) ZVK_Free(copy);
}

// The result of push_event is ignored: with a full queue the rumble is dropped, and there is no
// buffer to clean up.
void client_event_rumble(uint32_t id, uint8_t large, uint8_t small, VobrinInstance *in) {
    push_event(in, [&](VobrinClientEvent *ev) {
        ev->type = VOBRIN_CLIENT_EVENT_RUMBLE;
        ev->u.rumble.gamepadID = id;
        ev->u.rumble.motorBig = large;
        ev->u.rumble.motorSmall = small;
    });
}

void client_event_stream(uint8_t stream, int32_t code, VobrinInstance *in) {
    push_event(in, [&](VobrinClientEvent *ev) {
        ev->type = VOBRIN_CLIENT_EVENT_STREAM_STATUS;
        ev->u.streamStatus.status = code;
        ev->u.streamStatus.stream = stream;
    });
}

// Takes ownership of text: it is either handed to the instance under the event's key or freed when
// the queue is full. The caller must not use or free it afterwards. A null text still raises the
// event, with a key that has no buffer.
void client_event_user_data(uint32_t id, char *text, VobrinInstance *in) {
    uint32_t key = instance_take_key(in);
    bool queued = push_event(in, [&](VobrinClientEvent *ev) {
        ev->type = VOBRIN_CLIENT_EVENT_USER_DATA;
        ev->u.userData.id = id;
        ev->u.userData.key = key;
        if (text != nullptr) instance_store_buffer(in, key, text);
    });
    if (!queued) ZVK_Free(text);
}

void client_event_stream_block(bool blocked, VobrinInstance *in) {
    push_event(in, [&](VobrinClientEvent *ev) {
        ev->type =
            blocked ? VOBRIN_CLIENT_EVENT_STREAM_BLOCKED : VOBRIN_CLIENT_EVENT_STREAM_UNBLOCKED;
    });
}

// The FFmpeg kind is used only when it is configured: no libraries are fetched for it.
bool client_event_noop(const client_dependency *, uint32_t, uint8_t, VobrinInstance *) {
    return false;
}

} // namespace

// The entries are positional and must stay in the order of client_event_table's fields. The last
// one fills the dependency slot, which here answers false to every request.
const client_event_table client_event_callbacks = {
    client_event_cursor,    client_event_rumble,       client_event_stream,
    client_event_user_data, client_event_stream_block, client_event_noop,
};

extern "C" {

// Returns the number of guests and, if asked, a copy of the list that the caller then owns. The
// copy is made under guest_mutex, so count and contents belong together. Passing null for guests
// just asks for the count.
VOBRIN_EXPORT uint32_t VobrinClientGetGuests(VobrinInstance *instance, VobrinGuest **guests) {
    // Cleared before the first return, so the caller never sees a stale pointer when there is no
    // session or no guest.
    if (guests != nullptr) *guests = nullptr;
    client_call call(instance);
    client_session *s = call.s;
    if (s == nullptr) return 0;
    zvk_mutex_guard guard(s->guest_mutex);
    uint32_t count = s->guests != nullptr ? s->guest_count : 0;
    if (guests != nullptr && count > 0)
        *guests = static_cast<VobrinGuest *>(ZVK_MemDup(s->guests, count * sizeof(VobrinGuest)));
    return count;
}

// Only pending_config is written here; the active config is left alone. A null config selects
// hardware decoding for both streams and the VUD protocol, with all other fields zero.
VOBRIN_EXPORT int32_t VobrinClientSetConfig(VobrinInstance *instance,
                                            const VobrinClientConfig *config) {
    client_call call(instance);
    client_session *s = call.s;
    if (s == nullptr) return VOBRIN_ERR_NOT_RUNNING;
    VobrinClientConfig c{};
    if (config != nullptr) {
        c = *config;
    } else {
        c.video[0].decoderIndex = VOBRIN_DECODER_HARDWARE;
        c.video[1].decoderIndex = VOBRIN_DECODER_HARDWARE;
        c.protocol = VOBRIN_PROTO_VUD;
    }
    // Declared after the client_call, so it is released first: the order is client lock, then
    // config_mutex. The record is already complete, which keeps the locked part to one assignment.
    zvk_mutex_guard guard(s->config_mutex);
    s->pending_config = c;
    return VOBRIN_OK;
}

// Stores the view in pixels: 1280 x 720 at scale 1.5 becomes 1920 x 1080. A refused call returns
// before the first store, so the earlier view stays in effect.
VOBRIN_EXPORT int32_t VobrinClientSetDimensions(VobrinInstance *instance, uint8_t stream,
                                                int32_t width, int32_t height, float scale) {
    client_call call(instance);
    client_session *s = call.s;
    if (s == nullptr) return VOBRIN_ERR_NOT_RUNNING;
    if (stream > 1) return VOBRIN_ERR_UNSUPPORTED;
    // Computed in double so that the range can be tested before the conversion to int32_t.
    // Rounding can also leave nothing: a width of 1 at scale 0.25 rounds to 0 and is refused.
    double vw = double(width) * scale, vh = double(height) * scale;
    // A view of no size, or a scale that is not a positive number, would put NaN on the wire.
    if (width <= 0 || height <= 0 || !(scale > 0) || !isfinite(scale) || !(vw < 2147483647.0) ||
        !(vh < 2147483647.0) || lrint(vw) <= 0 || lrint(vh) <= 0)
        return VOBRIN_ERR_UNSUPPORTED;
    client_stream &st = s->streams[stream];
    st.dirty.store(1, std::memory_order_relaxed);
    st.scale.store(scale, std::memory_order_relaxed);
    st.view_width.store(int32_t(lrint(vw)), std::memory_order_relaxed);
    st.view_height.store(int32_t(lrint(vh)), std::memory_order_relaxed);
    // Has to follow the stores above, since the letterboxing is worked out from the view size they
    // set.
    client_update_viewport(&st);
    return VOBRIN_OK;
}

// Translates the application's message into the matching control message. The result is that of
// the write, except for mouse buttons held back here and for types that are not handled.
VOBRIN_EXPORT int32_t VobrinClientSendMessage(VobrinInstance *instance, const VobrinMessage *msg) {
    client_call call(instance);
    client_session *s = call.s;
    if (s == nullptr) return VOBRIN_ERR_NOT_RUNNING;
    if (msg == nullptr) return VOBRIN_ERR_UNSUPPORTED;
    const auto &u = msg->u;
    switch (msg->type) {
    case VOBRIN_MSG_KEYBOARD:
        return send(s, control_key(u.keyboard.code, u.keyboard.mod, u.keyboard.pressed != 0));
    case VOBRIN_MSG_MOUSE_BUTTON:
        // A click outside the picture, on a letterbox bar for example, is not meant for the host.
        // It is dropped and reported as success, so the application need not treat it as an error.
        if (s->pointer_inside.load(std::memory_order_relaxed) == 0) return VOBRIN_OK;
        return send(s, control_mouse_button(u.mouseButton.button, u.mouseButton.pressed != 0));
    case VOBRIN_MSG_MOUSE_WHEEL:
        return send(s, control_mouse_wheel(u.mouseWheel.x, u.mouseWheel.y));
    case VOBRIN_MSG_MOUSE_MOTION:
        return send_motion(s, u.mouseMotion);
    case VOBRIN_MSG_GAMEPAD_BUTTON:
        return send(s, control_gamepad_button(u.gamepadButton.id, u.gamepadButton.pressed != 0,
                                              u.gamepadButton.button));
    case VOBRIN_MSG_GAMEPAD_AXIS:
        return send(
            s, control_gamepad_axis(u.gamepadAxis.id, u.gamepadAxis.value, u.gamepadAxis.axis));
    case VOBRIN_MSG_GAMEPAD_UNPLUG:
        return send(s, control_gamepad_unplug(u.gamepadUnplug.id));
    case VOBRIN_MSG_GAMEPAD_STATE: {
        const VobrinGamepadStateMessage &g = u.gamepadState;
        // Filled by position, so this list must follow the field order of control_gamepad:
        // buttons, left stick, right stick, then the triggers.
        control_gamepad state = {g.buttons, g.thumbLX,     g.thumbLY,     g.thumbRX,
                                 g.thumbRY, g.leftTrigger, g.rightTrigger};
        return send(s, control_gamepad_state(g.id, &state));
    }
    case VOBRIN_MSG_NONE:
        return send(s, control_no_fields());
    default:
        return VOBRIN_ERR_UNSUPPORTED;
    }
}

// One message carries both flags, so a caller that changes only one must repeat the current value
// of the other. Any nonzero value counts as true.
VOBRIN_EXPORT int32_t VobrinClientPause(VobrinInstance *instance, uint8_t pauseVideo,
                                        uint8_t pauseAudio) {
    client_call call(instance);
    client_session *s = call.s;
    if (s == nullptr) return VOBRIN_ERR_NOT_RUNNING;
    return send(s, control_pause(pauseVideo != 0, pauseAudio != 0));
}

VOBRIN_EXPORT int32_t VobrinClientEnableStream(VobrinInstance *instance, uint8_t stream,
                                               uint8_t enable) {
    client_call call(instance);
    client_session *s = call.s;
    if (s == nullptr) return VOBRIN_ERR_NOT_RUNNING;
    if (stream > 1) return VOBRIN_ERR_UNSUPPORTED;
    // A disabled stream starts again without its last picture.
    if (enable == 0) client_reset_renderer(&s->streams[stream]);
    return send(s, control_enable_stream(stream, enable != 0));
}

VOBRIN_EXPORT int32_t VobrinClientSendUserData(VobrinInstance *instance, int32_t id,
                                               const char *text) {
    client_call call(instance);
    client_session *s = call.s;
    if (s == nullptr) return VOBRIN_ERR_NOT_RUNNING;
    if (text == nullptr) return VOBRIN_ERR_UNSUPPORTED;
    return send(s, control_user_data(uint32_t(id), text));
}

// Lends the newest frame to the callback without copying it. The callback runs with the client
// lock held for reading and the poll mutex taken, so it must not call anything that takes the
// client lock for writing, such as client_shutdown with take_lock set: that would wait for this
// very call.
VOBRIN_EXPORT int32_t VobrinClientPollFrame(VobrinInstance *instance, uint8_t stream,
                                            VobrinFrameCallback callback, int32_t timeout,
                                            void *opaque) {
    client_call call(instance);
    client_session *s = call.s;
    if (s == nullptr) return VOBRIN_ERR_NOT_RUNNING;
    if (stream > 1 || callback == nullptr) return VOBRIN_ERR_UNSUPPORTED;
    client_stream &st = s->streams[stream];
    // The poll mutex is the frame queue's consumer lock, from the take to the release.
    zvk_mutex_guard consumer(st.poll_mutex);
    void *slot = nullptr;
    uint64_t size = 0;
    // A time-out of 250 is waited as slices of 100, 100 and about 50 ms, 0 tries once, and a
    // negative value waits without limit. VOBRIN_TIMEOUT can also come early, when a disconnect is
    // waiting for the client lock.
    if (!client_poll_wait(call.in, timeout,
                   [&](int32_t ms) { return ZVK_QueuePeekLatest(st.frames, ms, &slot, &size); }))
        return VOBRIN_TIMEOUT;
    const auto *frame = static_cast<const VobrinFrame *>(slot);
    // The image follows the VobrinFrame header directly in the same slot. Both pointers are valid
    // only until the release below, so the callback must copy what it wants to keep.
    callback(frame, static_cast<const uint8_t *>(slot) + sizeof(VobrinFrame), opaque);
    ZVK_QueueRelease(st.frames);
    return VOBRIN_OK;
}

VOBRIN_EXPORT int32_t VobrinClientPollAudio(VobrinInstance *instance, VobrinAudioCallback callback,
                                            int32_t timeout, void *opaque) {
    client_call call(instance);
    client_session *s = call.s;
    if (s == nullptr) return VOBRIN_ERR_NOT_RUNNING;
    if (callback == nullptr) return VOBRIN_ERR_UNSUPPORTED;
    void *block = nullptr;
    uint64_t size = 0;
    if (!client_poll_wait(call.in, timeout,
                   [&](int32_t ms) { return ZVK_QueuePeek(s->pcm, ms, &block, &size); }))
        return VOBRIN_AUDIO_TIMEOUT;
    // The count is in units of 4 bytes, that is two int16_t values: a full slot of 8000 bytes is
    // passed as 2000. The block returns to the queue after the callback, so the pointer must not
    // be kept.
    callback(static_cast<const int16_t *>(block), uint32_t(size / 4), opaque);
    ZVK_QueueRelease(s->pcm);
    return VOBRIN_OK;
}

// Returns false for a null event, a missing session, a passed time-out or a waiting disconnect.
// The queue belongs to the instance, but it is read only while a session exists.
VOBRIN_EXPORT bool VobrinClientPollEvents(VobrinInstance *instance, int32_t timeout,
                                          VobrinClientEvent *event) {
    if (event == nullptr) return false;
    client_call call(instance);
    if (call.s == nullptr) return false;
    void *slot = nullptr;
    uint64_t size = 0;
    if (!client_poll_wait(call.in, timeout, [&](int32_t ms) {
            return ZVK_QueuePeek(call.in->client_events, ms, &slot, &size);
        }))
        return false;
    // Copied out before the release, after which the slot may be reserved and overwritten by the
    // next event. Cursor images and user text are not in the record, only their keys.
    memcpy(event, slot, sizeof *event);
    ZVK_QueueRelease(call.in->client_events);
    return true;
}

} // extern "C"

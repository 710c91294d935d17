// The client's audio thread (the host's Opus packets into PCM blocks) and control-message thread
// (the host's messages into session state and client events).
#include <math.h>
#include <opus/opus.h>
#include <string.h>

#include "base/image.h"
#include "base/memory.h"
#include "peer/sdk_log.h"
#include "session/client/client.h"
#include "session/client/client_steps.h"
#include "session/control.h"

namespace {

// Turns packets and messages from one client_session's connection into PCM blocks, session state
// and application callbacks. The audio loop decodes each packet straight into a slot of the
// session's PCM queue. The message loop decodes one message at a time and hands it to
// client_on_message, which stores atomics, updates the status or guest list under a mutex, or
// calls the application on that same thread. Each loop runs until running is cleared or its own
// end code becomes nonzero, so storing an end code is how a step stops its thread.
constexpr uint8_t kAudioChannel = 2;
constexpr uint32_t kAudioReceiveSize = 51200;
constexpr uint32_t kAudioHeader = 15;
constexpr int32_t kAudioReadTimeoutMs = 10;
// Room for one decoded packet, in left/right sample pairs: 2000 pairs at 48 kHz are about 41.7 ms
// and take 8000 bytes, which a slot of the PCM queue has to hold. Opus reports an error for a
// packet that decodes to more.
constexpr int32_t kPcmPairs = 2000;
constexpr uint64_t kCursorImageMax = CLIENT_CURSOR_IMAGE_MAX;

// The host's frame position in window units: the inverse of the mouse mapping. Without a scale
// or a viewport the position passes unmapped, clamped to the frame.
int32_t to_window(int16_t pos, const client_stream &st, int axis) {
    float s = st.scale.load(std::memory_order_relaxed);
    float extent = st.viewport[axis].load(std::memory_order_relaxed);
    float offset = st.viewport[2 + axis].load(std::memory_order_relaxed);
    int32_t frame = axis == 0 ? st.frame_width.load(std::memory_order_relaxed)
                              : st.frame_height.load(std::memory_order_relaxed);
    // A frame of 1920 shown 1280 wide at scale 2 has 1920 / 1280 * 2 = 3 frame pixels per window
    // unit, so position 960 maps to 320, plus the border's offset divided by the scale.
    double mapped;
    if (s > 0 && isfinite(s) && extent > 0 && frame > 0)
        mapped = double(pos) / (double(frame) / extent * s) + fabs(offset / s);
    else
        mapped = client_clamp(pos, frame > 0 ? frame : 0);
    // A tiny scale can make offset / s overflow to infinity, for which lrint has no defined
    // result.
    if (!isfinite(mapped)) mapped = 0;
    return int32_t(uint16_t(lrint(mapped)));
}

// Reads the PNG's dimensions from its header: the decoded image must fit before it is made.
bool png_fits(const uint8_t *png, uint32_t size) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    // 24 bytes reach the end of the height: 8 of signature, 4 of chunk length, 4 of type, then 4
    // each of width and height. PNG puts IHDR first, so the offsets are fixed.
    if (size < 24 || memcmp(png, kSignature, 8) != 0 || memcmp(png + 12, "IHDR", 4) != 0)
        return false;
    uint64_t w = (uint64_t{png[16]} << 24) | (png[17] << 16) | (png[18] << 8) | png[19];
    uint64_t h = (uint64_t{png[20]} << 24) | (png[21] << 16) | (png[22] << 8) | png[23];
    // Four bytes per pixel: 512 x 512 is 1048576 bytes and just fits, 513 x 512 does not.
    return w != 0 && h != 0 && w * h * 4 <= kCursorImageMax;
}

} // namespace

// Fills a zeroed VobrinCursor, so size, hotspot and imageUpdate stay 0 unless an image is
// accepted; position and hidden state go out either way. A later image overwrites image_buffer, so
// the application must copy pixels it wants to keep.
void client_on_cursor(client_session *s, const control_in &in, uint8_t *image_buffer) {
    const control_cursor &c = in.cursor;
    uint8_t stream = uint8_t(in.header.c);
    if (stream > 1) return;
    const client_stream &st = s->streams[stream];
    VobrinCursor cur{};
    cur.stream = stream;
    cur.hidden = (c.flags & (CONTROL_CURSOR_HIDDEN | CONTROL_CURSOR_MODE_A)) != 0 ? 1 : 0;
    cur.modeUpdate = 1;
    cur.positionX = to_window(c.x, st, 0);
    cur.positionY = to_window(c.y, st, 1);
    const void *image = nullptr;
    if ((c.flags & CONTROL_CURSOR_NEW_IMAGE) != 0 && c.image_size != 0) {
        if (s->config.pngCursor != 0) {
            cur.width = c.width;
            cur.height = c.height;
            cur.hotX = c.hot_x;
            cur.hotY = c.hot_y;
            cur.imageUpdate = 1;
            cur.size = c.image_size;
            image = in.image;
        } else {
            // An image that is too large, does not decode or is not the size the message
            // gives makes the event of a cursor without image: no stale buffer labelled new.
            int32_t w = 0, h = 0;
            uint8_t *rgba = nullptr;
            if (png_fits(in.image, c.image_size))
                rgba = ZVK_DecompressImage(in.image, int32_t(c.image_size), &w, &h);
            uint64_t bytes = uint64_t(w) * uint64_t(h) * 4;
            // The size is tested again on the decoder's own numbers, since they set the length of
            // the copy into image_buffer.
            if (rgba != nullptr && w == c.width && h == c.height && bytes <= kCursorImageMax) {
                memcpy(image_buffer, rgba, bytes);
                cur.width = c.width;
                cur.height = c.height;
                cur.hotX = c.hot_x;
                cur.hotY = c.hot_y;
                cur.imageUpdate = 1;
                cur.size = uint32_t(bytes);
                image = image_buffer;
            }
            ZVK_Free(rgba);
        }
    }
    if (s->callbacks.cursor != nullptr) s->callbacks.cursor(&cur, image, s->instance);
}

namespace {

// Replaces the session's guest list and refreshes this client's own entry in the status from it. A
// text that does not parse leaves the list empty and the status as it was.
void on_guest_list(client_session *s, const control_in &in) {
    uint32_t own_id = in.header.b;
    char *text = static_cast<char *>(ZVK_MemDup(in.text, in.text_len));
    VobrinGuest *guests = nullptr;
    uint32_t count = 0;
    // Parsed before the lock is taken, so that readers of the list wait only for the swap.
    bool read = control_guests_from_json(text, &guests, &count);
    {
        zvk_mutex_guard guard(s->guest_mutex);
        ZVK_Free(s->guests);
        s->guests = nullptr;
        s->guest_count = 0;
        if (read) {
            // The session owns the array from here; the next guest list frees it.
            s->guests = guests;
            s->guest_count = count;
            for (uint32_t i = 0; i < count; i++) {
                const VobrinGuest &g = guests[i];
                if (g.id != own_id) continue;
                // status_mutex is taken inside guest_mutex; code that needs both has to keep this
                // order, or two threads can deadlock.
                zvk_mutex_guard status(s->status_mutex);
                VobrinGuest &self = s->status.self;
                self.id = g.id;
                self.userID = g.userID;
                self.owner = g.owner;
                self.perms = g.perms;
                memcpy(self.name, g.name, sizeof self.name);
                memcpy(self.externalID, g.externalID, sizeof self.externalID);
                // Of the metrics only the encode latency is taken over: the video threads write
                // others in the same entry, and copying the whole struct would overwrite them.
                self.metrics[0].encodeLatency = g.metrics[0].encodeLatency;
                self.metrics[1].encodeLatency = g.metrics[1].encodeLatency;
                break;
            }
        }
    }
    ZVK_Free(text);
}

} // namespace

void client_on_message(client_session *s, const control_in &in, uint8_t *image_buffer) {
    const control_header &h = in.header;
    const client_event_table &cb = s->callbacks;
    switch (h.type) {
    case CONTROL_CURSOR:
        client_on_cursor(s, in, image_buffer);
        break;
    case CONTROL_GOODBYE:
        // Set before the end code, so whoever sees the code also sees the goodbye. A goodbye with
        // code 0 leaves the message loop running.
        s->host_goodbye.store(1);
        if (h.a != 0) s->msg_end_code.store(int32_t(h.a));
        break;
    case CONTROL_VIDEO_BLOCKED:
        if (cb.stream_block != nullptr) cb.stream_block(h.a != 0, s->instance);
        break;
    case CONTROL_USER_DATA:
        if (cb.user_data != nullptr)
            cb.user_data(h.b, static_cast<char *>(ZVK_MemDup(in.text, in.text_len)), s->instance);
        break;
    case CONTROL_RUMBLE:
        if (cb.rumble != nullptr) cb.rumble(h.a, uint8_t(h.b), uint8_t(h.c), s->instance);
        break;
    case CONTROL_LATENCY:
        if (h.c <= 1) {
            zvk_mutex_guard guard(s->status_mutex);
            s->status.self.metrics[h.c].encodeLatency = float(h.b) / 1000.0f;
        }
        break;
    case CONTROL_GUEST_LIST:
        on_guest_list(s, in);
        break;
    case CONTROL_STREAM:
        if (cb.stream != nullptr && uint8_t(h.a) <= 1)
            cb.stream(uint8_t(h.a), int32_t(h.c), s->instance);
        break;
    case CONTROL_HOST_MODE: {
        zvk_mutex_guard guard(s->status_mutex);
        s->status.hostMode = h.a;
        break;
    }
    case CONTROL_ENCODER_GENERATION:
        // The video thread's handle_frame compares each frame's generation with this number and
        // drops its decoder when the frame is older.
        if (h.a <= 1) s->streams[h.a].encoder_generation.store(h.b, std::memory_order_relaxed);
        break;
    default:
        break;
    }
}

intptr_t client_audio_thread(void *opaque) {
    auto *s = static_cast<client_session *>(opaque);
    int error = 0;
    OpusDecoder *decoder = opus_decoder_create(48000, 2, &error);
    if (decoder == nullptr) {
        sdk_log(SDK_LOG_ERROR, "* %s/%s[%d] = %d", "audio_decode_init", "opus_decoder_create",
                __LINE__, error);
        s->audio_end_code.store(VOBRIN_ERR_OPUS_INIT);
        return 0;
    }
    s->audio_end_code.store(0);
    auto *buf = static_cast<uint8_t *>(ZVK_Alloc(kAudioReceiveSize, 1));
    while (s->running.load() != 0 && s->audio_end_code.load() == 0) {
        uint32_t len = 0;
        int32_t r = s->conn->read(s->conn->transport, kAudioChannel, buf, kAudioReceiveSize, &len,
                                  kAudioReadTimeoutMs);
        if (r == 0) {
            auto *pcm = static_cast<opus_int16 *>(ZVK_QueueReserve(s->pcm));
            if (pcm == nullptr) continue; // the application is behind: the packet goes
            // A packet with nothing after its header keeps this value and ends the audio like a
            // failed decode.
            int decoded = OPUS_INVALID_PACKET;
            if (len > kAudioHeader)
                decoded = opus_decode(decoder, buf + kAudioHeader, opus_int32(len - kAudioHeader),
                                      pcm, kPcmPairs, 0);
            if (decoded >= 1) {
                // opus_decode returns samples per channel and a stereo pair takes 4 bytes, so 480
                // commit 1920 bytes.
                ZVK_QueueCommit(s->pcm, uint64_t(decoded) * 4);
            } else {
                sdk_log(SDK_LOG_ERROR, "* %s/%s[%d] = %d", "audio_decode", "opus_decode", __LINE__,
                        decoded);
                // The reserved slot is committed on this path too, with 0 bytes, so no reservation
                // is left open.
                ZVK_QueueCommit(s->pcm, 0);
                s->audio_end_code.store(VOBRIN_ERR_OPUS_DECODE);
            }
        } else if (r != VOBRIN_TIMEOUT) {
            // A timeout only goes round again, which lets the loop notice a stop; other results
            // end the audio.
            s->audio_end_code.store(r);
        }
    }
    ZVK_Free(buf);
    opus_decoder_destroy(decoder);
    return 0;
}

intptr_t client_msg_thread(void *opaque) {
    auto *s = static_cast<client_session *>(opaque);
    auto *buf = static_cast<uint8_t *>(ZVK_Alloc(CONTROL_BUFFER_SIZE, 1));
    auto *image = static_cast<uint8_t *>(ZVK_Alloc(kCursorImageMax, 1));
    while (s->running.load() != 0 && s->msg_end_code.load() == 0) {
        uint32_t len = 0;
        int32_t r = control_read(s->conn, buf, &len);
        if (r == VOBRIN_TIMEOUT) continue;
        if (r != 0) {
            s->msg_end_code.store(r);
            break;
        }
        control_in in{};
        // Malformed messages (short, lengths beyond the message, texts without their NUL)
        // are ignored.
        if (control_decode(CONTROL_TO_CLIENT, buf, len, &in)) client_on_message(s, in, image);
    }
    ZVK_Free(image);
    ZVK_Free(buf);
    return 0;
}

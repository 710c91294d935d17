// The client's video threads: one per stream, reading its channel, keeping a decoder of the
// right kind for the current parameter sets, decoding into the stream's frame queue and keeping
// the stream's part of the status.
#include <math.h>
#include <string.h>

#include "base/memory.h"
#include "base/time.h"
#include "os/os_version.h"
#include "VideoToolbox/VTHardware.h"
#include "peer/sdk_log.h"
#include "peer/vud.h"
#include "session/client/client.h"
#include "session/client/client_steps.h"
#include "session/control.h"
#include "session/media/decoder.h"

// Runs each stream as begin, one step per read, then end, with the thread's own state in a
// client_video_state. A step counts the bytes, takes over a changed configuration, passes the
// message to handle_frame and refreshes the metrics; a failure becomes the stream's end code,
// which stops the loop. A decoder is made only when a frame opens with parameter sets, so after
// one is dropped, frames are skipped and the host is asked again until such a frame comes. The
// status is shared with the message thread under status_mutex; frame size and viewport are atomics
// that the cursor mapping also reads.
const decoder_kind *client_decoder_kinds = decoder_table;

namespace {

constexpr uint32_t kReceiveSize = 2097152;
constexpr uint32_t kVideoHeader = 10;
constexpr int32_t kReadTimeoutMs = 100;
constexpr float kKeyRequestIntervalMs = 500;
constexpr uint32_t kBitrateFrames = 60;
constexpr uint32_t kLatencyEvery = 30;

// ops is a copy of the table entry whose init made ctx, so decode and destroy belong to the same
// kind.
struct decoder_object {
    void *ctx;
    uint8_t codec;
    decoder_kind ops;
};

// The kind indexes kOrders, client_decoder_kinds and decoder_names, so a configured value has to
// pass here first.
bool kind_valid(int32_t kind) {
    return kind >= 0 && kind < int32_t(DECODER_KINDS);
}

// ctx is destroyed through the object's own ops before the object is freed; the cleared pointer
// makes a second call do nothing.
void decoder_release(decoder_object **dec) {
    if (*dec == nullptr) return;
    (*dec)->ops.destroy(&(*dec)->ctx);
    ZVK_Free(*dec);
    *dec = nullptr;
}

void send(client_session *s, const control_out &msg) {
    // Sent without waiting; a full window drops it.
    control_write(s->conn, &msg);
}

struct video_state {
    client_session *s;
    uint8_t stream;
    client_stream *st;
    decoder_object *decoder = nullptr;
    int32_t kind = 0;
    decoder_caps caps{};
    double smoothed = 0;
    uint32_t timed = 0;
    uint64_t last_key_request = 0;
    // While false, a request goes out at once. A successful rebuild clears it, so the next loss
    // does not wait out the 500 ms.
    bool key_requested = false;
};

// The host remakes its encoder on message 13 with C 1, and the next frame carries parameter
// sets; asked at most every 500 ms while the thread has no decoder to decode with.
void request_key_frame(video_state &v) {
    uint64_t now = ZVK_GetTime();
    if (v.key_requested && ZVK_TimeDiff(v.last_key_request, now) < kKeyRequestIntervalMs) return;
    v.key_requested = true;
    v.last_key_request = now;
    send(v.s, control_stream_flags(v.stream, v.st->decoder_flags, true));
}

void set_decoder_status(video_state &v, int32_t kind, bool hevc) {
    zvk_mutex_guard guard(v.s->status_mutex);
    VobrinDecoderStatus &d = v.st->decoder;
    // Clearing the name and copying at most one byte less than its size keeps it NUL-terminated,
    // with no tail of a longer old name.
    memset(d.name, 0, sizeof d.name);
    strncpy(d.name, decoder_names[kind], sizeof d.name - 1);
    d.h265 = hevc ? 1 : 0;
    d.index = kind;
}

// Tries the chosen kind, then the others in the fixed order for it. 0, or the last init failure.
int32_t rebuild_decoder(video_state &v, const uint8_t *body, int32_t length,
                        const nal_info &first) {
    // The row is the preferred kind and -1 ends it. FFmpeg is tried only when it was preferred.
    static const int32_t kOrders[DECODER_KINDS][DECODER_KINDS] = {
        {VOBRIN_DECODER_SOFTWARE, VOBRIN_DECODER_HARDWARE, -1},
        {VOBRIN_DECODER_HARDWARE, VOBRIN_DECODER_SOFTWARE, -1},
        {VOBRIN_DECODER_FFMPEG, VOBRIN_DECODER_HARDWARE, VOBRIN_DECODER_SOFTWARE},
    };
    uint8_t option = v.s->config.video[v.stream].decoderOption;
    int32_t result = VOBRIN_ERR_DECODER_INIT;
    for (int32_t k : kOrders[v.kind]) {
        if (k < 0) break;
        // Frees the old decoder or, in a later round, the one whose init just failed, so destroy
        // has to cope with what a failed init leaves in ctx.
        decoder_release(&v.decoder);
        auto *dec = static_cast<decoder_object *>(ZVK_Alloc(1, sizeof(decoder_object)));
        dec->ops = client_decoder_kinds[k];
        dec->codec = first.codec == H26X_CODEC_HEVC ? H26X_CODEC_HEVC : H26X_CODEC_H264;
        v.decoder = dec;
        result = dec->ops.init(&dec->ctx, body, length, &first, option);
        if (result == 0) {
            set_decoder_status(v, k, dec->codec == H26X_CODEC_HEVC);
            v.key_requested = false;
            return 0;
        }
    }
    decoder_release(&v.decoder);
    return result;
}

} // namespace

// Whole messages waiting in the channel's receive ring: each starts in a full slot with its
// 4-byte length and takes ceil((L + 4) / fragment) sequence numbers. The walk is bounded by the
// ring, whatever lengths the peer framed.
uint32_t client_queued_messages(const vud_transport *t, uint8_t channel) {
    const vud_channel &ch = t->channels[channel];
    uint64_t seq = ch.read_seq.load(std::memory_order_relaxed);
    uint64_t ready = ch.recv_ready.load(std::memory_order_acquire);
    // With read_seq 4294967294 and recv_ready 3 the walk runs to 4294967299, five slots.
    if (ready < seq) ready += uint64_t{1} << 32; // the sequence wrapped
    uint64_t fragment = t->fragment_size != 0 ? t->fragment_size : 1;
    uint64_t walked = 0;
    uint32_t count = 0;
    while (seq < ready && walked < VUD_RING_SLOTS) {
        const vud_slot &slot = ch.recv_ring[uint32_t(seq) % VUD_RING_SLOTS];
        if (slot.state.load(std::memory_order_acquire) != 1 || slot.length < 4) break;
        uint64_t total = (uint64_t{slot.data[0]} << 24) | (uint64_t{slot.data[1]} << 16) |
                         (uint64_t{slot.data[2]} << 8) | slot.data[3];
        // With a fragment size of 1000 a message of 2500 bytes takes (2504 + 999) / 1000 = 3
        // slots, and the next message starts three further on.
        uint64_t step = (total + 4 + fragment - 1) / fragment;
        if (step == 0) step = 1;
        count++;
        seq += step;
        walked += step;
    }
    return count;
}

namespace {

void update_metrics(video_state &v) {
    client_session *s = v.s;
    stream_conn *conn = s->conn;
    // Stays zeroed for a connection that is not VUD, and the status then shows 0 for the network
    // fields.
    VobrinGuestMetrics m{};
    uint8_t failure = 0;
    if (conn->protocol == VOBRIN_PROTO_VUD && conn->transport != nullptr) {
        const auto *t = static_cast<const vud_transport *>(conn->transport);
        const vud_channel &ch = t->channels[v.stream == 0 ? 1 : 3];
        uint64_t last = t->last_receive_time.load(std::memory_order_relaxed);
        // Counted in whole seconds: 4.9 s of silence truncates to 4 and is no failure, 5.0 s is.
        failure = uint32_t(ZVK_TimeDiff(last, ZVK_GetTime()) / 1000) > 4 ? 1 : 0;
        m.networkLatency = float(t->rtt_us.load(std::memory_order_relaxed)) / 1000.0f;
        m.packetsSent = ch.packets_sent.load(std::memory_order_relaxed);
        m.fastRTs = ch.fast_retransmits.load(std::memory_order_relaxed);
        m.slowRTs = ch.timed_retransmits.load(std::memory_order_relaxed);
        m.queuedFrames = client_queued_messages(t, v.stream == 0 ? 1 : 3);
    }
    stream_stat &stat = conn->stream_stats[v.stream];
    uint64_t now = ZVK_GetTime();
    // Renewed on the 61st frame: 12000000 bits in 1500 ms give 8 Mbit/s. Between renewals the last
    // value stands.
    if (stat.frames > kBitrateFrames) {
        float ms = ZVK_TimeDiff(stat.time, now);
        if (ms > 0) stat.bitrate = float(double(stat.bits) / 1000000.0 / (ms / 1000.0));
        stat.bits = 0;
        stat.frames = 0;
        stat.time = now;
    }
    zvk_mutex_guard guard(s->status_mutex);
    VobrinGuestMetrics &out = s->status.self.metrics[v.stream];
    // Copied field by field: the encode and decode latencies in the same struct have other
    // writers, and assigning all of m would zero them.
    out.networkLatency = m.networkLatency;
    out.packetsSent = m.packetsSent;
    out.fastRTs = m.fastRTs;
    out.slowRTs = m.slowRTs;
    out.queuedFrames = m.queuedFrames;
    out.bitrate = stat.bitrate;
    s->status.networkFailure = failure;
}

void timed_frame(video_state &v, uint64_t start) {
    double ms = ZVK_TimeDiff(start, ZVK_GetTime());
    // Each frame counts for a tenth: from 0, frames of 10 ms give 1.0, then 1.9, and so on towards
    // 10.
    v.smoothed = v.smoothed * 0.9 + ms * 0.1;
    {
        zvk_mutex_guard guard(v.s->status_mutex);
        v.s->status.self.metrics[v.stream].decodeLatency = float(v.smoothed);
    }
    // Sent on the 1st, 31st, 61st timed frame, in microseconds: 8.4 ms goes out as 8400.
    if (v.timed++ % kLatencyEvery == 0)
        send(v.s, control_decode_latency(uint32_t(lrint(v.smoothed * 1000)), v.stream));
}

// Publishes the size of a new picture to the status and the mouse mapping. It reads the queue
// slot, so it has to run before the commit hands that slot to the consumer.
void frame_decoded(video_state &v, const VobrinFrame *frame) {
    client_stream *st = v.st;
    st->frame_width.store(int32_t(frame->width), std::memory_order_relaxed);
    st->frame_height.store(int32_t(frame->height), std::memory_order_relaxed);
    {
        zvk_mutex_guard guard(v.s->status_mutex);
        st->decoder.width = frame->width;
        st->decoder.height = frame->height;
        st->decoder.color444 = frame->format == VOBRIN_FORMAT_I444 ? 1 : 0;
    }
    // While dirty is 0 the view takes the frame's size, which gives scale 1 and no borders.
    if (st->dirty.load(std::memory_order_relaxed) == 0) {
        st->view_width.store(int32_t(frame->width), std::memory_order_relaxed);
        st->view_height.store(int32_t(frame->height), std::memory_order_relaxed);
    }
    client_update_viewport(st);
}

// One message of the channel: the generation test, the decoder rebuild at parameter sets and the
// decode into a reserved slot. False when the stream ends.
bool handle_frame(video_state &v, uint8_t *buf, uint32_t len) {
    client_stream *st = v.st;
    // Shorter than its header: nothing in it can be read.
    if (len < kVideoHeader) return true;
    uint32_t generation;
    memcpy(&generation, buf, sizeof generation);
    // For example a frame of generation 3 after the host announced 4. Without a decoder there is
    // nothing to drop, and the last branch below does the asking.
    if (generation < st->encoder_generation.load(std::memory_order_relaxed) &&
        v.decoder != nullptr) {
        decoder_release(&v.decoder);
        request_key_frame(v);
    }

    // Can be null. The frame is still looked at then, since its parameter sets must reach
    // rebuild_decoder.
    auto *slot = static_cast<VobrinFrame *>(ZVK_QueueReserve(st->frames));
    uint64_t start = ZVK_GetTime();
    uint64_t committed = 0;
    bool go_on = true;
    uint8_t *body = buf + kVideoHeader;
    int32_t length = int32_t(len - kVideoHeader);

    nal_info first{};
    first.size = -1;
    int32_t found = h26x_find_nal(body, length, &first);
    if (found != 0) {
        sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "decode_frame", __LINE__, found);
        st->end_code.store(found);
        go_on = false;
    } else {
        // Type 7 is the H.264 sequence parameter set, 32 the HEVC video parameter set. Only the
        // frame's first NAL is tested, and a match remakes the decoder even if one is running.
        bool parameter_set = (first.codec == H26X_CODEC_H264 && first.nal_type == 7) ||
                             (first.codec == H26X_CODEC_HEVC && first.nal_type == 32);
        if (parameter_set) {
            int32_t made = rebuild_decoder(v, body, length, first);
            if (made != 0) {
                sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "decode_frame", __LINE__, made);
                st->end_code.store(made);
                go_on = false;
            }
        }
        if (go_on && v.decoder != nullptr && v.decoder->ctx != nullptr) {
            uint32_t size = 0;
            // The decode is told the codec its decoder was made for, whatever the search reported
            // for this frame.
            nal_info hint = first;
            hint.codec = v.decoder->codec;
            int32_t r = v.decoder->ops.decode(v.decoder->ctx, body, length, slot, &size, &hint);
            if (r == 0 && slot != nullptr && size != 0) {
                committed = size;
                frame_decoded(v, slot);
                timed_frame(v, start);
            } else if (r == 0 || r == VOBRIN_DECODE_MORE_DATA) {
                timed_frame(v, start);
            } else if (r == VOBRIN_DECODE_NO_SLOT) {
                // The older frames stay for the poll and render calls.
            } else if (r == VOBRIN_DECODE_REMAKE) {
                decoder_release(&v.decoder);
                // Sent directly, without the 500 ms limit of request_key_frame.
                send(v.s, control_stream_flags(v.stream, st->decoder_flags, true));
            } else {
                st->end_code.store(r);
                go_on = false;
            }
        } else if (go_on) {
            // No parameter-set frame since the decoder went: the frame cannot be decoded.
            request_key_frame(v);
        }
    }
    // Every path after the reservation comes through here, so a reserved slot is always committed,
    // with 0 bytes when there is no picture.
    if (slot != nullptr) ZVK_QueueCommit(st->frames, committed);
    return go_on;
}

// The pending configuration's decoder fields, taken over when they changed. False when the
// stream ends on an invalid kind.
bool take_config(video_state &v) {
    client_session *s = v.s;
    const VobrinClientVideoConfig &p = s->pending_config.video[v.stream];
    VobrinClientVideoConfig &c = s->config.video[v.stream];
    // Held over both the compare and the copy, so the four fields come from one pending
    // configuration.
    zvk_mutex_guard guard(s->config_mutex);
    if (p.decoderIndex == c.decoderIndex && p.decoderOption == c.decoderOption &&
        p.h265 == c.h265 && p.ffmpeg == c.ffmpeg)
        return true;
    c.decoderIndex = p.decoderIndex;
    c.decoderOption = p.decoderOption;
    c.h265 = p.h265;
    c.ffmpeg = p.ffmpeg;
    if (!kind_valid(c.decoderIndex)) {
        v.st->end_code.store(VOBRIN_ERR_DECODER_KIND);
        return false;
    }
    // The choice sets the flags, so it comes before the message that carries them. With the old
    // decoder released, the next parameter sets build one of the new kind.
    client_select_decoder(s, v.stream, &v.caps, &v.kind);
    send(s, control_stream_flags(v.stream, v.st->decoder_flags, true));
    decoder_release(&v.decoder);
    return true;
}

} // namespace

void client_update_viewport(client_stream *st) {
    float fw = float(st->frame_width.load(std::memory_order_relaxed));
    float fh = float(st->frame_height.load(std::memory_order_relaxed));
    float vw = float(st->view_width.load(std::memory_order_relaxed));
    float vh = float(st->view_height.load(std::memory_order_relaxed));
    // Without a frame size the old viewport stays, and the divisions below never see a zero.
    if (!(fw > 0) || !(fh > 0)) return;
    // The smaller ratio fits the whole frame: 1920 x 1080 in a view of 1280 x 800 takes 0.667, not
    // 0.741, giving 1280 x 720 with 40 above and below.
    float scale = fminf(vw / fw, vh / fh);
    float w = fw * scale, h = fh * scale;
    st->viewport[0].store(w, std::memory_order_relaxed);
    st->viewport[1].store(h, std::memory_order_relaxed);
    st->viewport[2].store((vw - w) * 0.5f, std::memory_order_relaxed);
    st->viewport[3].store((vh - h) * 0.5f, std::memory_order_relaxed);
}

// Works out the stream's decoder_flags afresh, 1 for HEVC and 2 for FFmpeg, and may change the
// kind. caps is written only when HEVC is chosen.
void client_select_decoder(client_session *s, uint8_t stream, decoder_caps *caps, int32_t *kind) {
    client_stream &st = s->streams[stream];
    const VobrinClientVideoConfig &vc = s->config.video[stream];
    st.decoder_flags = 0;
    *kind = vc.decoderIndex;
    if (vc.ffmpeg != 0 && s->callbacks.dependency != nullptr) {
        send(s, control_ffmpeg_request());
        static const client_dependency kRequests[2] = {
            {"ffmpeg", "4.2.3", "libavutil.56.dylib"},
            {"ffmpeg", "4.2.3", "libavcodec.58.dylib"},
        };
        if (s->callbacks.dependency(kRequests, 2, stream, s->instance)) {
            st.decoder_flags |= 2;
            *kind = VOBRIN_DECODER_FFMPEG;
        }
    }
    // Comes after the FFmpeg question because it tests the kind that answer may have set. The
    // software kind is never offered HEVC.
    if (vc.h265 != 0 && *kind != VOBRIN_DECODER_SOFTWARE) {
        decoder_caps h264{}, hevc{};
        client_decoder_kinds[*kind].query(&h264, &hevc);
        if (hevc.supported == 0) {
            // VTIsHardwareDecodeSupported exists from macOS 10.13 on, so the system version is
            // tested first. Returning here leaves the HEVC flag unset.
            if (!os_is_10_13_or_later()) return;
            VTIsHardwareDecodeSupported(kCMVideoCodecType_H264);
            if (!VTIsHardwareDecodeSupported(kCMVideoCodecType_HEVC)) return;
            *kind = VOBRIN_DECODER_HARDWARE;
        }
        *caps = hevc;
        st.decoder_flags |= 1;
    }
}

struct client_video_state {
    video_state v;
};

// Returns a state for an invalid kind too; the stored end code then keeps the thread's loop from
// starting. The object sits in ZVK_Alloc memory, so it has to go through client_video_end, not
// delete.
client_video_state *client_video_begin(client_session *s, uint8_t stream) {
    auto *state = new (ZVK_Alloc(1, sizeof(client_video_state))) client_video_state();
    video_state &v = state->v;
    v.s = s;
    v.stream = stream;
    v.st = &s->streams[stream];
    client_stream *st = v.st;

    v.kind = s->config.video[v.stream].decoderIndex;
    if (!kind_valid(v.kind)) {
        st->end_code.store(VOBRIN_ERR_DECODER_KIND);
    } else {
        decoder_caps ignored{};
        // The H.264 limits are the starting point; client_select_decoder replaces them when it
        // picks HEVC.
        client_decoder_kinds[v.kind].query(&v.caps, &ignored);
        client_select_decoder(s, v.stream, &v.caps, &v.kind);
        if (v.stream == 0) {
            const VobrinClientConfig &c = s->config;
            control_settings settings{};
            settings.max_width = int32_t(v.caps.max_width);
            settings.max_height = int32_t(v.caps.max_height);
            settings.flags = int32_t(st->decoder_flags);
            settings.resolution_x = c.video[0].resolutionX;
            settings.resolution_y = c.video[0].resolutionY;
            settings.media_container = c.mediaContainer;
            char *json = control_settings_json(&settings);
            send(s, control_stream_settings(json));
            ZVK_Free(json);
        } else {
            send(s, control_stream_flags(1, st->decoder_flags, false));
        }
    }
    stream_stat &stat = s->conn->stream_stats[v.stream];
    if (stat.time == 0) stat.time = ZVK_GetTime();
    return state;
}

void client_video_step(client_video_state *state, int32_t r, uint8_t *buf, uint32_t len) {
    video_state &v = state->v;
    stream_stat &stat = v.s->conn->stream_stats[v.stream];
    if (r == 0) {
        stat.bits += 8 * len;
        stat.frames += 1;
    }
    // Configuration first, so that a frame read in this step already meets the new decoder choice.
    if (take_config(v)) {
        if (r == 0)
            handle_frame(v, buf, len);
        else if (r != VOBRIN_TIMEOUT)
            v.st->end_code.store(r);
    }
    // Runs after a timeout too, or networkFailure could not rise while nothing arrives.
    update_metrics(v);
}

void client_video_end(client_video_state *state) {
    // The state holds its decoder as a plain pointer, which the destructor would not release.
    decoder_release(&state->v.decoder);
    state->~client_video_state();
    ZVK_Free(state);
}

intptr_t client_video_thread(void *opaque) {
    // The thread owns arg: both fields are copied out before it is freed.
    auto *arg = static_cast<client_video_arg *>(opaque);
    client_session *s = arg->session;
    uint8_t stream = arg->stream;
    ZVK_Free(arg);
    client_stream *st = &s->streams[stream];
    uint8_t channel = stream == 0 ? 1 : 3;
    auto *buf = static_cast<uint8_t *>(ZVK_Alloc(kReceiveSize, 1));
    client_video_state *v = client_video_begin(s, stream);
    while (s->running.load() != 0 && st->end_code.load() == 0) {
        uint32_t len = 0;
        // The read timeout lets the loop test running about every 100 ms even when the host sends
        // nothing.
        int32_t r =
            s->conn->read(s->conn->transport, channel, buf, kReceiveSize, &len, kReadTimeoutMs);
        client_video_step(v, r, buf, len);
    }
    client_video_end(v);
    ZVK_Free(buf);
    return 0;
}

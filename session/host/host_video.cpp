/*
 * Shares out one encoded frame among a session's guests, and holds the arithmetic the video
 * threads need around that: encoder parameters, frame pacing and a periodic log line.
 * host_video_deliver builds one header for the frame, walks the guest list, and for each guest
 * sends, probes or withholds; host_video_send wraps the frame in that guest's container. The
 * result of each attempt then moves the guest between normal, dormant and ended, while eligibility
 * decides whether it is blocked. Nothing here takes the guest mutexes, so the caller must keep the
 * list from changing during a delivery. The pacing and window functions keep their state in the
 * source or window they are given.
 */
#include "session/host/host_video.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "base/time.h"
#include "peer/sdk_log.h"
#include "peer/vud.h"
#include "session/control.h"
#include "session/media/mp4.h"
#include "session/media/video_body.h"

// A frame rate or bitrate of zero or less in the configuration counts as not given and becomes 60
// or 10.
void host_encoder_params_fill(encoder_params *params, const VobrinHostVideoConfig *config,
                              const host_settings_block *settings) {
    const int32_t *v = settings->values;
    params->fps = config->fps > 0 ? config->fps : 60;
    params->tuning6 = v[6];
    params->tuning7 = v[7];
    params->bitrate = config->encoderBitrate > 0 ? static_cast<float>(config->encoderBitrate) : 10;
    params->floor = static_cast<float>(v[8]);
    params->tuning3 = v[3];
    // The setting is an integer in tenths: the built-in 31 becomes 3.1.
    params->tuning5 = static_cast<float>(v[5]) / 10.0f;
    params->tuning4 = v[4];
    params->tuning9 = v[9];
    params->tuning10 = v[10];
    params->sw_encode = settings->sw_encode;
}

// Numbers go out low byte first whatever the host's byte order: a width of 1920 (0x0780) is
// written as 0x80, 0x07.
void host_video_header(uint8_t out[HOST_VIDEO_HEADER], uint32_t generation, uint16_t width,
                       uint16_t height) {
    for (int i = 0; i < 4; i++)
        out[i] = static_cast<uint8_t>(generation >> (8 * i));
    out[4] = static_cast<uint8_t>(width);
    out[5] = static_cast<uint8_t>(width >> 8);
    out[6] = static_cast<uint8_t>(height);
    out[7] = static_cast<uint8_t>(height >> 8);
    out[8] = 1;
    out[9] = 1;
}

// Returns the connection's write result, a negative muxing error, or HOST_VIDEO_OVERSIZE when
// nothing was written. The body may point into the connection's own muxer buffer, so it has to be
// written before the next frame of that stream is muxed.
int32_t host_video_send(host_guest *guest, uint8_t stream, const uint8_t header[HOST_VIDEO_HEADER],
                        std::span<const uint8_t> frame, uint64_t now) {
    stream_conn *conn = guest->conn;
    std::span<const uint8_t> body;
    const int32_t container = guest->client_config.mediaContainer;
    if (container == VOBRIN_CONTAINER_FMP4) {
        mp4_state **mp4 = &conn->mp4_video[stream & 1];
        // Read back from the header, so that the container and the header cannot disagree on the
        // size.
        const uint32_t width = header[4] | uint32_t(header[5]) << 8;
        const uint32_t height = header[6] | uint32_t(header[7]) << 8;
        int32_t n = mp4_write_video(mp4, frame.data(), static_cast<int32_t>(frame.size()), width,
                                    height, now);
        if (n < 0) {
            sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "proto_video_write", 254, n);
            return n;
        }
        body = {(*mp4)->buffer, static_cast<size_t>(n)};
    } else if (container == VOBRIN_CONTAINER_MPEGTS) {
        ts_state *ts = &conn->ts[stream & 1];
        int32_t n = video_ts_body(ts, frame, now);
        if (n < 0) {
            sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "proto_video_write", 254, n);
            return n;
        }
        body = {ts->ts_buffer, static_cast<size_t>(n)};
    } else {
        body = video_raw_body(frame);
    }
    // VUD answers a message longer than its ring with a full window, for ever: that is no
    // congestion and must not make the guest dormant.
    if (conn->protocol == VOBRIN_PROTO_VUD && HOST_VIDEO_HEADER + body.size() > VUD_MAX_MESSAGE)
        return HOST_VIDEO_OVERSIZE;
    // Counted before the write, so a frame the connection then refuses is still in the bitrate;
    // the header's bytes are not.
    stream_stat &stat = conn->stream_stats[stream & 1];
    stat.bits += static_cast<uint32_t>(8 * body.size());
    stat.frames += 1;
    return conn->write(conn->transport, host_video_channel(stream), header, HOST_VIDEO_HEADER,
                       body.data(), static_cast<uint32_t>(body.size()), 0);
}

namespace {

// In desktop mode the gate decides: 1 admits everyone, 2 only owners, any other value nobody. A
// new session starts at 2.
bool eligible(const host_session *session, const host_guest *guest) {
    if (session->mode == VOBRIN_HOST_GAME || session->mode == VOBRIN_HOST_VIEW_ONLY) return true;
    const int32_t gate = session->media_gate.load();
    return gate == 1 || (gate == 2 && guest->guest.owner != 0);
}

// The request is dropped while the stream is not encoding.
void raise_reinit(host_stream *stream) {
    if (stream->encoding.load()) stream->reinit.store(1);
}

// Also runs for blocked and dormant guests, so their figures stay current. Only VUD keeps
// round-trip and retransmit counts; other protocols report 0.
void fill_metrics(host_guest *guest, const host_video_frame *f, uint64_t now,
                  host_video_sums *sums) {
    stream_conn *conn = guest->conn;
    VobrinGuestMetrics &m = guest->guest.metrics[f->stream & 1];
    if (conn->protocol == VOBRIN_PROTO_VUD && conn->transport != nullptr) {
        auto *t = static_cast<vud_transport *>(conn->transport);
        const vud_channel &ch = t->channels[host_video_channel(f->stream)];
        m.networkLatency = static_cast<float>(t->rtt_us.load() / 1000.0);
        m.packetsSent = ch.packets_sent.load();
        m.fastRTs = ch.fast_retransmits.load();
        m.slowRTs = ch.timed_retransmits.load();
    } else {
        m.networkLatency = 0;
        m.packetsSent = m.fastRTs = m.slowRTs = 0;
    }
    m.encodeLatency = static_cast<float>(f->smoothed_encode);
    stream_stat &stat = conn->stream_stats[f->stream & 1];
    // The rate is renewed once more than 60 frames were sent and is repeated in between: 61 frames
    // totalling 10,000,000 bits over 1000 ms give 10.0. If no time has passed the old rate stays,
    // but the counters still restart.
    if (stat.frames > 60) {
        const float ms = ZVK_TimeDiff(stat.time, now);
        if (ms > 0) stat.bitrate = static_cast<float>(stat.bits / 1e6 / (ms / 1000.0));
        stat.time = now;
        stat.bits = stat.frames = 0;
    }
    m.bitrate = stat.bitrate;
    sums->bitrate += m.bitrate;
    sums->fast_rts += m.fastRTs;
    sums->slow_rts += m.slowRTs;
}

} // namespace

host_video_sums host_video_deliver(host_session *session, const host_video_frame *f, uint64_t now) {
    host_video_sums sums{0, 0, 0};
    host_stream *stream = &session->streams[f->stream & 1];
    uint8_t header[HOST_VIDEO_HEADER];
    host_video_header(header, f->generation, f->width, f->height);
    for (ZVK_ListNode *node = ZVK_ListFirst(session->guests); node; node = node->next) {
        auto *guest = static_cast<host_guest *>(node->value);
        // A guest skipped here adds nothing to the sums and is not told of a new encoder
        // generation.
        if (guest == nullptr || guest->end_code.load() != 0 || host_guest_video_paused(guest))
            continue;
        stream_conn *conn = guest->conn;
        // Sent ahead of the first frame whose header carries the new generation, and to blocked
        // and dormant guests too.
        if (f->encoder_new) {
            control_out m = control_encoder_generation(f->stream, f->generation);
            control_write(conn, &m);
        }
        int32_t result = 0;
        bool oversize = false;
        if (guest->dormant.load()) {
            // Asks whether a frame as large as the largest so far would fit, sending nothing;
            // never more than one message can hold, which no window ever would.
            uint32_t probe = std::min<uint32_t>(f->largest_frame, VUD_MAX_MESSAGE);
            result = conn->write(conn->transport, host_video_channel(f->stream), nullptr, 0,
                                 nullptr, probe, 0);
        } else if (eligible(session, guest)) {
            // A guest allowed again gets only the notice this time, not this frame; the reinit is
            // raised because it missed the frames before.
            if (guest->blocked.load()) {
                guest->blocked.store(0);
                control_out m = control_video_blocked(false);
                control_write(conn, &m);
                raise_reinit(stream);
            } else {
                result = host_video_send(guest, f->stream, header, f->data, now);
                if (result == HOST_VIDEO_OVERSIZE) {
                    oversize = true;
                    result = 0;
                    if (!guest->oversize_logged.exchange(1))
                        sdk_log(SDK_LOG_ERROR, "Frame of %zu bytes too long for client '%s#%u'",
                                f->data.size(), guest->guest.name, guest->guest.id);
                    // The frames that follow would refer to the one the guest never got.
                    raise_reinit(stream);
                }
            }
        } else if (!guest->blocked.load()) {
            // The flag makes the notice go out once, not with every frame withheld.
            guest->blocked.store(1);
            control_out m = control_video_blocked(true);
            control_write(conn, &m);
        }
        fill_metrics(guest, f, now, &sums);
        // An oversized frame is the frame's fault, not the connection's: the guest is neither made
        // dormant nor ended.
        if (oversize) continue;
        if (result == CONN_TIMEOUT) {
            if (!guest->dormant.exchange(1))
                sdk_log(SDK_LOG_ERROR, "Client '%s#%u' went dormant", guest->guest.name,
                        guest->guest.id);
        } else if (result != 0) {
            // Only marks the end; the node stays in the list, so the walk can go on to the next
            // one.
            host_guest_end(guest, result);
        } else {
            // Sent on every 30th frame index, scaled by 1000 and rounded: 4.2 goes out as 4200.
            if (f->frame_index % 30 == 0) {
                control_out m = control_encode_latency(
                    static_cast<uint32_t>(lrint(f->smoothed_encode * 1000)), f->stream);
                control_write(conn, &m);
            }
            // The probe fitted, so real frames resume with the next delivery; this one was not
            // sent.
            if (guest->dormant.load()) {
                raise_reinit(stream);
                guest->dormant.store(0);
                sdk_log(SDK_LOG_ERROR, "Client '%s#%u' came back", guest->guest.name,
                        guest->guest.id);
            }
        }
    }
    return sums;
}

// Decides whether a new frame is encoded. At 50 fps the interval is 20 ms, but a frame is taken
// from 14 ms on, which tolerates jitter. After a drop the full 20 ms applies: with one accepted at
// 0, a frame at 10 is dropped, one at 15 as well, and one at 20 is taken.
bool host_video_pace_new(frame_source *source, uint64_t frame_time, int32_t fps) {
    double interval = 1000.0 / (fps > 0 ? fps : 60);
    if (!source->late) interval *= 0.7;
    // Set for dropped frames too, so host_video_pace_repeat counts its wait from the latest
    // arrival.
    source->last_frame_time = frame_time;
    if (source->unpaced || ZVK_TimeDiff(source->last_accept_time, frame_time) >= interval) {
        source->last_accept_time = frame_time;
        source->late = 0;
        source->unpaced = 0;
        return true;
    }
    source->dropped++;
    source->late = 1;
    return false;
}

// True when no new frame came for the longer of the frame interval and frame_wait_ms: at 60 fps
// with 100 ms, after 100 ms. It stays false until host_video_pace_new has cleared unpaced.
// last_accept_time is left alone, so a repeat does not delay the next new frame.
bool host_video_pace_repeat(frame_source *source, uint64_t now, int32_t fps,
                            int32_t frame_wait_ms) {
    if (source->unpaced) return false;
    const double wait = std::max(1000.0 / (fps > 0 ? fps : 60), double(frame_wait_ms));
    if (ZVK_TimeDiff(source->last_frame_time, now) < wait) return false;
    source->last_frame_time = now;
    return true;
}

// Returns true on each 100th frame, when it logs and restarts the window. 100 frames in 2000 ms
// log as 50.0 FPS. The encode times cover the whole window, whereas bitrates, retransmits and cuts
// are those passed with the last frame. The drop total becomes the next window's base, so each
// line shows only its own drops.
bool host_video_window_add(host_video_window *w, uint8_t stream, const host_video_stats *s,
                           uint64_t now) {
    w->sum_ms += s->encode_ms;
    w->max_ms = std::max(w->max_ms, s->encode_ms);
    if (++w->frames < 100) return false;
    const double seconds = ZVK_TimeDiff(w->start, now) / 1000.0;
    sdk_log(SDK_LOG_INFO, "[%u] FPS:%.1f/%u, L:%.1f/%.1f, B:%.1f/%.1f, N:%u/%u/%u", stream,
            seconds > 0 ? 100.0 / seconds : 0.0, s->dropped - w->dropped_base,
            w->sum_ms / w->frames, w->max_ms, s->sums.bitrate, s->current_bitrate, s->sums.fast_rts,
            s->sums.slow_rts, s->cuts);
    *w = {now, 0, 0, 0, s->dropped};
    return true;
}

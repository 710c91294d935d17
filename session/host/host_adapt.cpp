/*
 * Steers one encoder bitrate by the slowest guest of a stream. For each frame, host_adapt_pass
 * walks the live guests, lets adapt_channel cut or raise the rate kept in each VUD channel, clamps
 * it and keeps the lowest. That minimum reaches the encoder settings through host_adapt_apply. All
 * state between frames lives in the channels, so a guest's history lasts as long as its
 * connection.
 */
#include "session/host/host_adapt.h"

#include <math.h>

#include <algorithm>

#include "base/time.h"
#include "peer/vud.h"
#include "session/host/host_guest.h"

namespace {

// The running minimum, -1 while there is none.
void take_min(float *running, float value) {
    *running = *running < 0 ? value : std::min(*running, value);
}

// This guest's rate for the frame, from its channel's congestion and send rate.
void adapt_channel(vud_channel *ch, uint64_t now) {
    // Unsigned subtraction, so the count stays right when next_seq wraps past peer_ack: 5 -
    // 0xFFFFFFFE is 7.
    const uint32_t in_flight = ch->next_seq.load() - ch->peer_ack.load();
    if (in_flight > ch->inflight_limit) {
        // Cut once at the start of congestion and every 60 congested frames after that.
        if (ch->congested_frames++ % 60 == 0) {
            ch->clear_frames = 0;
            ch->peak = ch->peak * 0.699999988079071;
            ch->cuts++;
            ch->rate = static_cast<float>(ch->peak);
        }
        return;
    }
    // Only every 30th clear frame goes on to measure and raise. A congested frame without a cut
    // leaves clear_frames alone, so the 30 need not be consecutive.
    if (++ch->clear_frames % 30 != 0) return;
    const uint32_t bytes = ch->bytes_sent.load(std::memory_order_relaxed);
    ch->congested_frames = 0;
    if (ch->first_sample) {
        ch->mark_time = now;
        ch->bytes_mark = bytes;
        ch->first_sample = 0;
        ch->rate = ch->rate_floor;
        ch->peak = ch->rate_floor;
        return;
    }
    const float ms = ZVK_TimeDiff(ch->mark_time, now);
    // No measurement over no time: a clock that did not move would make the peak infinite.
    if (ms > 0) {
        // Bytes to Mbit/s, with a Mbit of 2^20 bits: 655360 bytes in 500 ms are 5 Mbit in 0.5 s,
        // so 10.
        const double measured =
            static_cast<double>(bytes - ch->bytes_mark) * 0x1p-20 * 8.0 / (ms / 1000.0);
        ch->peak = std::max(ch->peak, measured);
    }
    ch->mark_time = now;
    ch->bytes_mark = bytes;
    float raise;
    // From the step of 1 set on a restart, the raises run 0.30, 0.60, 0.90 and then 0.75 each
    // time. The sum is not bounded here; host_adapt_pass clamps what it uses.
    if (ch->step <= 5) {
        raise = static_cast<float>(ch->step + 1) * 0.15f;
        ch->step += 2;
    } else {
        raise = 0.75f;
        ch->step += 1;
    }
    ch->rate = ch->rate + raise;
}

} // namespace

host_adapt_result host_adapt_pass(host_stream *stream, uint8_t stream_index, ZVK_List *guests,
                                  const encoder_params *params, int32_t inflight_limit,
                                  uint64_t now) {
    host_adapt_result result{false, 0, 0};
    float running = -1;
    const bool restart = stream->guests_changed.load() != 0;
    const uint8_t channel = stream_index == 0 ? 1 : 3;
    for (ZVK_ListNode *node = guests ? ZVK_ListFirst(guests) : nullptr; node; node = node->next) {
        auto *guest = static_cast<host_guest *>(node->value);
        if (guest == nullptr || guest->end_code.load() != 0) continue;
        result.has_target = true;
        stream_conn *conn = guest->conn;
        const bool vud =
            conn != nullptr && conn->protocol == VOBRIN_PROTO_VUD && conn->transport != nullptr;
        if (!vud) {
            // Only VUD reports congestion; other guests take what was configured.
            take_min(&running, params->bitrate);
            continue;
        }
        vud_channel *ch = &static_cast<vud_transport *>(conn->transport)->channels[channel];
        if (restart) {
            const int32_t enabled = stream->enabled_count.load();
            const uint32_t n = enabled > 0 ? static_cast<uint32_t>(enabled) : 1;
            // Clamped to the old cap before that is replaced, so raises piled up beyond it do not
            // carry over.
            ch->rate = std::min(ch->rate, ch->rate_cap);
            ch->rate_floor = params->floor;
            // The configured bitrate is shared out: 30 with 3 enabled gives each guest a cap of
            // 10.
            ch->rate_cap = params->bitrate / static_cast<float>(n);
            ch->inflight_limit = static_cast<uint32_t>(inflight_limit);
            ch->step = 1;
        }
        adapt_channel(ch, now);
        float t = std::min(ch->rate_cap, std::max(ch->rate_floor, ch->rate));
        // A negative value would read as "no minimum yet" in take_min.
        if (t < 0) t = params->bitrate;
        take_min(&running, t);
        result.cuts += ch->cuts;
    }
    stream->guests_changed.store(0);
    if (result.has_target) result.target = running;
    return result;
}

bool host_adapt_apply(encoder_params *params, const host_adapt_result &result) {
    // Skipped changes are not stored, so slow drift adds up against the applied value until it
    // passes 0.01.
    if (!result.has_target || fabsf(params->current_bitrate - result.target) <= 0.01f) return false;
    params->current_bitrate = result.target;
    return true;
}

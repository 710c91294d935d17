#pragma once
// Bitrate adaptation: one encoder serves every guest of a stream, so its target follows the most
// congested VUD guest. Each guest connection keeps its state in the adaptation block of the
// stream's video channel.
#include <stdint.h>

#include "base/hashmap.h"
#include "session/host/host_session.h"
#include "session/media/vt_encoder.h"

struct host_adapt_result {
    bool has_target; // false when no live guest was served
    float target;    // Mbit/s
    uint32_t cuts;   // sum of the served guests' cuts
};

// One pass for the frame about to be encoded, over guests (host_guest pointers, in list order).
// Clears the stream's guests_changed. The caller holds guest_mutex_1; now is in ticks.
host_adapt_result host_adapt_pass(host_stream *stream, uint8_t stream_index, ZVK_List *guests,
                                  const encoder_params *params, int32_t inflight_limit,
                                  uint64_t now);

// Takes the target into params->current_bitrate when it moved by more than 0.01; true then, and
// the encoder's update_bitrate is due.
bool host_adapt_apply(encoder_params *params, const host_adapt_result &result);

#pragma once
// The bodies that follow the 10-byte video header on a video channel: the access unit itself
// (raw) or its MPEG-TS packets. The time is an argument so that the packets depend on nothing
// else.
#include <stdint.h>

#include <span>

#include "peer/conn.h"

enum : uint32_t {
    VIDEO_TS_PACKET = 188,
    VIDEO_TS_PID_PMT = 0x1000,
    VIDEO_TS_PID_VIDEO = 0x100, // also the PCR
};

enum : int32_t {
    VIDEO_ERR_BODY_SIZE = -19, // the frame's packets would not fit the connection's buffer
};

// Raw (container 0): the encoder's access unit, unchanged.
inline std::span<const uint8_t> video_raw_body(std::span<const uint8_t> frame) {
    return frame;
}

// MPEG-TS (container 1): writes the tables when due and the frame's PES packets into
// ts->ts_buffer (made on first use) and returns their length, or VIDEO_ERR_BODY_SIZE. now is in
// ticks and must not be 0.
int32_t video_ts_body(ts_state *ts, std::span<const uint8_t> frame, uint64_t now);

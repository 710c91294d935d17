/*
 * Turns one Annex-B video frame into MPEG transport stream packets. A call advances the 90 kHz
 * clock, writes the two table packets when they are due, then a first packet with the clock and
 * the PES header, then as many more as the frame needs. The clock, the continuity counters and the
 * time of the last tables live in ts_state, so the frames of a stream must come in order. The
 * buffer is filled from its start each time, so a body lasts only until the next call.
 */
#include "session/media/video_body.h"

#include <string.h>

#include <algorithm>

#include "base/memory.h"
#include "base/time.h"

namespace {

constexpr uint8_t kPat[] = {0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00,
                            0x00, 0x01, 0xF0, 0x00, 0x2A, 0xB1, 0x04, 0xB2};
constexpr uint8_t kPmt[] = {0x00, 0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00,
                            0xF0, 0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x15, 0xBD, 0x4D, 0x56};

// A 188-byte packet less 4 bytes of header, 8 of adaptation field with the clock and 14 of PES
// header.
constexpr uint32_t kFirstPayload = 162;
constexpr uint32_t kMiddlePayload = 184;

// Counters are stored as the last value plus one, so 16 wraps to 0.
uint8_t next_cc(uint32_t *cc) {
    uint32_t c = *cc == 16 ? 0 : *cc;
    *cc = c + 1;
    return static_cast<uint8_t>(c);
}

uint8_t *write_table(uint8_t *p, uint8_t pid_high, uint8_t cc, const uint8_t *section, size_t len) {
    p[0] = 0x47;
    p[1] = pid_high;
    p[2] = 0x00;
    p[3] = static_cast<uint8_t>(0x10 | cc);
    memcpy(p + 4, section, len);
    memset(p + 4 + len, 0xFF, VIDEO_TS_PACKET - 4 - len);
    return p + VIDEO_TS_PACKET;
}

// The 33 bits are split into 3, 15 and 15, each group closed by a marker bit: 1500 becomes 21 00
// 01 0B B9.
void write_pts(uint8_t *p, uint64_t pts) {
    p[0] = static_cast<uint8_t>(0x20 | ((pts >> 29) & 0x0E) | 1);
    p[1] = static_cast<uint8_t>(pts >> 22);
    p[2] = static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1);
    p[3] = static_cast<uint8_t>(pts >> 7);
    p[4] = static_cast<uint8_t>(((pts << 1) & 0xFE) | 1);
}

uint64_t packets_for(uint32_t size) {
    if (size <= kFirstPayload) return 1;
    // Rounds up: 162 bytes take one packet, 163 to 346 take two.
    return 1 + (size - kFirstPayload + kMiddlePayload - 1) / kMiddlePayload;
}

} // namespace

int32_t video_ts_body(ts_state *ts, std::span<const uint8_t> frame, uint64_t now) {
    const uint32_t size = static_cast<uint32_t>(std::min<size_t>(frame.size(), UINT32_MAX));
    // Both table packets are counted even when none are due. The test comes before any change to
    // ts, so a refused frame leaves clock and counters as they were.
    if (frame.size() > UINT32_MAX ||
        2 * VIDEO_TS_PACKET + packets_for(size) * VIDEO_TS_PACKET > CONN_TS_BUFFER_SIZE)
        return VIDEO_ERR_BODY_SIZE;
    if (!ts->ts_buffer_made) {
        ts->ts_buffer = static_cast<uint8_t *>(ZVK_Alloc(CONN_TS_BUFFER_SIZE, 1));
        ts->ts_buffer_made = 1;
    }

    const uint64_t prev = ts->ts_last_frame_time;
    ts->ts_last_frame_time = now;
    if (prev != 0) {
        float dt = std::max(1.0f, ZVK_TimeDiff(prev, now));
        // There are 90 ticks to the millisecond: 16 ms add 1440, and the floor of 1 ms adds 90.
        ts->ts_pts += static_cast<uint64_t>(90000.0 / (1000.0 / dt));
    }

    // A frame too short to hold a unit header is no parameter set.
    const uint8_t nal = size >= 5 ? (frame[4] & 0x1F) : 0;
    // Byte 4 is the unit header only behind a 4-byte start code, so frames must begin with one.
    const bool sps = nal == 7;
    bool reset = false;
    uint8_t *p = ts->ts_buffer;
    if (ts->ts_tables_time == 0 || ZVK_TimeDiff(ts->ts_tables_time, now) > 40.0f || sps) {
        if (sps) {
            // Every key frame restarts the clock; a demuxer that saw frames is told so.
            reset = prev != 0;
            ts->ts_pts = 0;
        }
        // One counter value serves both tables because they have different PIDs and go out
        // together.
        uint8_t c = next_cc(&ts->ts_table_cc);
        p = write_table(p, 0x40, c, kPat, sizeof kPat);
        p = write_table(p, 0x50, c, kPmt, sizeof kPmt);
        ts->ts_tables_time = now;
    }
    if (size == 0) return static_cast<int32_t>(p - ts->ts_buffer);

    const uint64_t pts = ts->ts_pts;
    const uint8_t *src = frame.data();
    uint32_t left = size;

    // First packet: adaptation field with the PCR, stuffing for a short frame, the PES header.
    p[0] = 0x47;
    p[1] = 0x41;
    p[2] = 0x00;
    p[3] = static_cast<uint8_t>(0x30 | next_cc(&ts->ts_video_cc));
    const uint32_t first = std::min(left, kFirstPayload);
    const uint32_t stuffing = kFirstPayload - first;
    // A frame of 100 bytes gets 62 bytes of stuffing and a field length of 69, so its data starts
    // at byte 88 and ends the packet at 188.
    p[4] = static_cast<uint8_t>(7 + stuffing);
    p[5] = static_cast<uint8_t>(0x10 | (sps ? 0x40 : 0) | (reset ? 0x80 : 0));
    p[6] = static_cast<uint8_t>(pts >> 25);
    p[7] = static_cast<uint8_t>(pts >> 17);
    p[8] = static_cast<uint8_t>(pts >> 9);
    p[9] = static_cast<uint8_t>(pts >> 1);
    p[10] = static_cast<uint8_t>((pts << 7) | 0x7E);
    p[11] = 0x00;
    uint8_t *q = p + 12;
    memset(q, 0xFF, stuffing);
    q += stuffing;
    static constexpr uint8_t kPes[] = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05};
    memcpy(q, kPes, sizeof kPes);
    write_pts(q + sizeof kPes, pts);
    q += sizeof kPes + 5;
    memcpy(q, src, first);
    src += first;
    left -= first;
    p += VIDEO_TS_PACKET;

    while (left > 0) {
        p[0] = 0x47;
        p[1] = 0x01;
        p[2] = 0x00;
        const uint8_t c = next_cc(&ts->ts_video_cc);
        // 184 bytes fill a packet without an adaptation field. With 183 left the field is its
        // length byte alone, set to 0; with 100 left af is 83 and the data starts at byte 88.
        if (left > 183) {
            p[3] = static_cast<uint8_t>(0x10 | c);
            memcpy(p + 4, src, kMiddlePayload);
            src += kMiddlePayload;
            left -= kMiddlePayload;
        } else {
            p[3] = static_cast<uint8_t>(0x30 | c);
            const uint32_t af = 183 - left;
            p[4] = static_cast<uint8_t>(af);
            if (af >= 1) {
                p[5] = 0x00;
                memset(p + 6, 0xFF, af - 1);
            }
            memcpy(p + 5 + af, src, left);
            left = 0;
        }
        p += VIDEO_TS_PACKET;
    }
    return static_cast<int32_t>(p - ts->ts_buffer);
}

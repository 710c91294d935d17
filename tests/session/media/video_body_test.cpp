// The raw and MPEG-TS video bodies: packet layout at the size boundaries, tables and clocks, and
// what ffprobe and ffmpeg make of a transport stream built from real encoded frames.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/memory.h"
#include "fixtures/codec/h26x_vectors.h"
#include "session/media/media_files.h"
#include "session/media/video_body.h"

namespace {

constexpr uint64_t kMs = 1000000; // ticks per ms (time base 1/1, ns)
constexpr uint64_t kStart = 1000 * kMs;

struct Ts {
    ts_state state{};
    ~Ts() {
        if (state.ts_buffer_made) ZVK_Free(state.ts_buffer);
    }
    std::vector<uint8_t> body(const std::vector<uint8_t> &frame, uint64_t now) {
        int32_t n = video_ts_body(&state, frame, now);
        EXPECT_GE(n, 0);
        if (n < 0) return {};
        EXPECT_EQ(n % VIDEO_TS_PACKET, 0);
        return {state.ts_buffer, state.ts_buffer + n};
    }
};

// CRC-32 of MPEG-2 sections, computed bit by bit so that it shares nothing with the packager.
uint32_t crc32_mpeg(const uint8_t *p, size_t n) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= uint32_t(p[i]) << 24;
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

const uint8_t *packet(const std::vector<uint8_t> &body, size_t i) {
    return body.data() + i * VIDEO_TS_PACKET;
}
uint16_t pid(const uint8_t *p) {
    return uint16_t(((p[1] & 0x1F) << 8) | p[2]);
}

// A frame that is not a parameter set: a non-IDR slice after a 4-byte start code.
std::vector<uint8_t> slice_frame(size_t size) {
    std::vector<uint8_t> f(size);
    for (size_t i = 0; i < size; i++)
        f[i] = uint8_t(i * 7 + 3);
    const uint8_t head[] = {0, 0, 0, 1, 0x41};
    for (size_t i = 0; i < size && i < 5; i++)
        f[i] = head[i];
    return f;
}
std::vector<uint8_t> sps_frame(size_t size) {
    std::vector<uint8_t> f = slice_frame(size);
    f[4] = 0x67;
    return f;
}

uint64_t pcr_base(const uint8_t *p) { // p: the first packet of a frame
    return (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) |
           (uint64_t(p[9]) << 1) | (p[10] >> 7);
}
uint64_t pes_pts(const uint8_t *p) {
    const uint8_t *q = p + 5 + p[4] + 9;
    return (uint64_t(q[0] & 0x0E) << 29) | (uint64_t(q[1]) << 22) | (uint64_t(q[2] & 0xFE) << 14) |
           (uint64_t(q[3]) << 7) | (q[4] >> 1);
}

// The payload bytes of a packet, after its adaptation field.
std::vector<uint8_t> payload(const uint8_t *p, bool first) {
    size_t at = 4;
    if (p[3] & 0x20) at += 1 + p[4];
    if (first) at += 14;
    return {p + at, p + VIDEO_TS_PACKET};
}

} // namespace

TEST(VideoRawBody, IsTheAccessUnitItself) {
    std::vector<uint8_t> f = sps_frame(1000);
    std::span<const uint8_t> b = video_raw_body(f);
    EXPECT_EQ(b.data(), f.data());
    EXPECT_EQ(b.size(), f.size());
}

// The first frame of a connection: PAT and PMT with their fixed bytes and valid CRCs, then one
// PES packet with PTS and PCR 0.
TEST(VideoTsBody, TablesAndFirstPacket) {
    Ts ts;
    std::vector<uint8_t> b = ts.body(sps_frame(100), kStart);
    ASSERT_EQ(b.size(), 3u * VIDEO_TS_PACKET);
    const uint8_t *pat = packet(b, 0), *pmt = packet(b, 1), *pes = packet(b, 2);
    EXPECT_EQ(std::vector<uint8_t>(pat, pat + 5),
              (std::vector<uint8_t>{0x47, 0x40, 0x00, 0x10, 0}));
    EXPECT_EQ(std::vector<uint8_t>(pmt, pmt + 5),
              (std::vector<uint8_t>{0x47, 0x50, 0x00, 0x10, 0}));
    // Section from table_id to its CRC: the CRC over the whole section is 0.
    EXPECT_EQ(crc32_mpeg(pat + 5, 3 + 13), 0u);
    EXPECT_EQ(crc32_mpeg(pmt + 5, 3 + 18), 0u);
    EXPECT_EQ(pat[5 + 10] << 8 | pat[5 + 11], 0xE000 | VIDEO_TS_PID_PMT); // program 1's PMT
    EXPECT_EQ(pat[5 + 8] << 8 | pat[5 + 9], 1);
    EXPECT_EQ((pmt[5 + 8] << 8 | pmt[5 + 9]) & 0x1FFF, VIDEO_TS_PID_VIDEO); // PCR PID
    EXPECT_EQ(pmt[5 + 12], 0x1B);
    EXPECT_EQ((pmt[5 + 13] << 8 | pmt[5 + 14]) & 0x1FFF, VIDEO_TS_PID_VIDEO);
    for (size_t i = 5 + 3 + 13; i < VIDEO_TS_PACKET; i++)
        ASSERT_EQ(pat[i], 0xFF) << i;
    for (size_t i = 5 + 3 + 18; i < VIDEO_TS_PACKET; i++)
        ASSERT_EQ(pmt[i], 0xFF) << i;

    EXPECT_EQ(std::vector<uint8_t>(pes, pes + 4), (std::vector<uint8_t>{0x47, 0x41, 0x00, 0x30}));
    EXPECT_EQ(pes[4], 169 - 100);
    EXPECT_EQ(pes[5], 0x50); // random access and PCR; the first frame is no discontinuity
    EXPECT_EQ(pcr_base(pes), 0u);
    EXPECT_EQ(pes[10] & 0x7F, 0x7E);
    EXPECT_EQ(pes[11], 0);
    const uint8_t *h = pes + 5 + pes[4];
    EXPECT_EQ(std::vector<uint8_t>(h, h + 9),
              (std::vector<uint8_t>{0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 0x05}));
    EXPECT_EQ(h[9], 0x21);
    EXPECT_EQ(pes_pts(pes), 0u);
}

// Packet layout at the size boundaries; the payloads join to the frame.
TEST(VideoTsBody, PacketiserTable) {
    struct Case {
        size_t size;
        size_t packets;
        int first_af; // adaptation_field_length of the first packet
        int last_af;  // of the last packet, -1 when it is a middle packet
    } cases[] = {
        {161, 1, 8, -2},
        {162, 1, 7, -2},
        {163, 2, 7, 182},
        {162 + 183, 2, 7, 0},
        {162 + 182, 2, 7, 1},
        {162 + 184, 2, 7, -1},
        {162 + 184 + 1, 3, 7, 182},
        {50000, 1 + (50000 - 162 + 183) / 184, 7, -3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        Ts ts;
        ts.body(sps_frame(20), kStart); // tables out of the way
        std::vector<uint8_t> f = slice_frame(c.size);
        std::vector<uint8_t> b = ts.body(f, kStart + 10 * kMs);
        ASSERT_EQ(b.size(), c.packets * VIDEO_TS_PACKET);
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < c.packets; i++) {
            const uint8_t *p = packet(b, i);
            ASSERT_EQ(p[0], 0x47);
            ASSERT_EQ(pid(p), VIDEO_TS_PID_VIDEO);
            ASSERT_EQ((p[1] & 0x40) != 0, i == 0);
            ASSERT_EQ(p[3] & 0x0F, (i + 1) % 16); // the SPS frame took 0
            std::vector<uint8_t> pl = payload(p, i == 0);
            joined.insert(joined.end(), pl.begin(), pl.end());
            bool last = i + 1 == c.packets;
            if (i == 0) {
                EXPECT_EQ(p[3] & 0x30, 0x30);
                EXPECT_EQ(p[4], c.first_af);
                EXPECT_EQ(p[5], 0x10); // PCR only: no random access on a slice
                for (int s = 12; s < 5 + p[4]; s++)
                    ASSERT_EQ(p[s], 0xFF);
            } else if (!last || c.last_af == -1) {
                ASSERT_EQ(p[3] & 0x30, 0x10);
            } else {
                ASSERT_EQ(p[3] & 0x30, 0x30);
                if (c.last_af >= 0) EXPECT_EQ(p[4], c.last_af);
                if (p[4] >= 1) EXPECT_EQ(p[5], 0x00);
                for (int s = 6; s < 5 + p[4]; s++)
                    ASSERT_EQ(p[s], 0xFF);
            }
        }
        EXPECT_EQ(joined, f);
    }
}

// PTS and PCR follow the measured interval, restart at every SPS frame with a discontinuity,
// and the tables repeat after more than 40 ms and at every SPS frame.
TEST(VideoTsBody, ClockAndTables) {
    Ts ts;
    struct Step {
        uint64_t at_us;
        bool sps;
        uint64_t pts;
        bool tables;
        uint8_t flags;
    } steps[] = {
        {0, true, 0, true, 0x50},          // first frame
        {20000, false, 1800, false, 0x10}, // 20 ms
        {20500, false, 1890, false, 0x10}, // closer than 1 ms: 90
        {40000, false, 3645, false, 0x10}, // 19.5 ms
        {61000, false, 5535, true, 0x10},  // 61 ms after the tables: due again
        {81000, true, 0, true, 0xD0},      // SPS: reset, discontinuity, random access
        {101000, false, 1800, false, 0x10},
        {101000, false, 1890, false, 0x10}, // the same time counts as 1 ms
    };
    uint8_t table_cc = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.at_us);
        std::vector<uint8_t> f = s.sps ? sps_frame(300) : slice_frame(300);
        std::vector<uint8_t> b = ts.body(f, kStart + s.at_us * 1000);
        ASSERT_EQ(b.size(), (s.tables ? 4u : 2u) * VIDEO_TS_PACKET);
        if (s.tables) {
            EXPECT_EQ(packet(b, 0)[3], 0x10 | table_cc);
            EXPECT_EQ(packet(b, 1)[3], 0x10 | table_cc);
            table_cc++;
        }
        const uint8_t *pes = packet(b, s.tables ? 2 : 0);
        EXPECT_EQ(pes[5], s.flags);
        EXPECT_EQ(pcr_base(pes), s.pts);
        EXPECT_EQ(pes_pts(pes), s.pts);
    }
}

// Both counters wrap from 15 to 0 and run on from frame to frame.
TEST(VideoTsBody, CountersWrap) {
    Ts ts;
    std::vector<uint8_t> seen;
    std::vector<uint8_t> table_seen;
    for (int i = 0; i < 20; i++) {
        // Every frame 50 ms apart carries the tables.
        std::vector<uint8_t> b = ts.body(slice_frame(400), kStart + uint64_t(i) * 50 * kMs);
        ASSERT_EQ(b.size(), 5u * VIDEO_TS_PACKET);
        table_seen.push_back(packet(b, 0)[3] & 0x0F);
        for (size_t k = 2; k < 5; k++)
            seen.push_back(packet(b, k)[3] & 0x0F);
    }
    for (size_t i = 0; i < table_seen.size(); i++)
        EXPECT_EQ(table_seen[i], i % 16);
    for (size_t i = 0; i < seen.size(); i++)
        EXPECT_EQ(seen[i], i % 16);
}

// Frames too short for a unit header are packaged without reading past them (the sanitizer
// watches the exact-size allocations); an empty frame gives the tables alone, or nothing.
TEST(VideoTsBody, ShortAndEmptyFrames) {
    Ts ts;
    for (size_t n : {size_t(0), size_t(1), size_t(4), size_t(5)}) {
        SCOPED_TRACE(n);
        std::unique_ptr<uint8_t[]> f(new uint8_t[n ? n : 1]);
        for (size_t i = 0; i < n; i++)
            f[i] = i == 3 ? 1 : 0;
        ts_state s{};
        int32_t len = video_ts_body(&s, std::span<const uint8_t>(f.get(), n), kStart);
        EXPECT_EQ(len, int32_t((n ? 3 : 2) * VIDEO_TS_PACKET));
        if (n > 0) EXPECT_EQ(s.ts_buffer[2 * VIDEO_TS_PACKET + 5], 0x10);
        ZVK_Free(s.ts_buffer);
    }
    EXPECT_EQ(video_ts_body(&ts.state, {}, kStart), int32_t(2 * VIDEO_TS_PACKET));
    EXPECT_EQ(video_ts_body(&ts.state, {}, kStart + kMs), 0);
}

// A frame whose packets would not fit the connection's buffer is refused, and the state is
// left for the next frame.
TEST(VideoTsBody, RefusesAFrameAboveTheBuffer) {
    Ts ts;
    ts.body(sps_frame(1000), kStart);
    std::vector<uint8_t> huge(CONN_TS_BUFFER_SIZE, 0);
    EXPECT_EQ(video_ts_body(&ts.state, huge, kStart + 20 * kMs), VIDEO_ERR_BODY_SIZE);
    // The largest encoder frame fits, with the tables.
    std::vector<uint8_t> largest = sps_frame(2097151);
    int32_t n = video_ts_body(&ts.state, largest, kStart + 40 * kMs);
    EXPECT_EQ(n,
              int32_t(2 * VIDEO_TS_PACKET + (1 + (2097151 - 162 + 183) / 184) * VIDEO_TS_PACKET));
}

// ---- Real encoded frames through ffprobe and ffmpeg ----

using namespace mediafiles;

TEST(VideoTsBody, FfprobeAndFfmpegReadRealFrames) {
    h26x::Settings settings;
    settings.width = 320;
    settings.height = 240;
    settings.frames = 20;
    settings.keyint = 10;
    const h26x::Stream &stream = h26x::encode(settings);
    ASSERT_EQ(stream.frames.size(), 20u);

    // Frames 20 ms apart: 1800 in 90 kHz units.
    Ts ts;
    std::vector<uint8_t> file, units;
    std::vector<uint64_t> expected_pts;
    uint64_t pts = 0;
    for (size_t i = 0; i < stream.frames.size(); i++) {
        const std::vector<uint8_t> &f = stream.frames[i];
        uint64_t now = kStart + i * 20 * kMs;
        std::vector<uint8_t> b = ts.body(f, now);
        file.insert(file.end(), b.begin(), b.end());
        units.insert(units.end(), f.begin(), f.end());
        bool sps = f.size() > 4 && (f[4] & 0x1F) == 7;
        ASSERT_EQ(sps, bool(stream.key[i])) << i;
        pts = sps ? 0 : (i == 0 ? 0 : pts + 1800);
        expected_pts.push_back(pts);
    }
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string ts_path = dir.path + "/f.ts", h264_path = dir.path + "/f.h264";
    ASSERT_TRUE(write_file(ts_path, file));

    std::map<std::string, std::string> probe = probe_ts(ts_path);
    EXPECT_EQ(probe["programs.program.0.program_id"], "1");
    EXPECT_EQ(probe["programs.program.0.pmt_pid"], std::to_string(VIDEO_TS_PID_PMT));
    EXPECT_EQ(probe["programs.program.0.pcr_pid"], std::to_string(VIDEO_TS_PID_VIDEO));
    EXPECT_EQ(probe["streams.stream.0.codec_name"], "h264");
    EXPECT_EQ(probe["streams.stream.0.id"], "0x100");
    EXPECT_EQ(probe["streams.stream.0.width"], "320");
    EXPECT_EQ(probe["streams.stream.0.height"], "240");
    EXPECT_EQ(probe.count("streams.stream.1.index"), 0u);
    EXPECT_EQ(probe.count("packets.packet.20.pts"), 0u);
    for (size_t i = 0; i < expected_pts.size(); i++)
        EXPECT_EQ(probe["packets.packet." + std::to_string(i) + ".pts"],
                  std::to_string(expected_pts[i]))
            << i;

    EXPECT_TRUE(continuity_errors(ts_path).empty());
    EXPECT_TRUE(copy_h264(ts_path, h264_path) == units);
}

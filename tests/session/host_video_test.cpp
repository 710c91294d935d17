// The video road's pieces: encoder parameters from the configuration, the 10-byte header, and a
// frame packaged and written for guests of each container over a real VUD pair.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../peer/vud_fixture.h"
#include "base/time.h"
#include "fixtures/codec/h26x_vectors.h"
#include "peer/conn.h"
#include "session/host/host_video.h"
#include "session/media/sdk_log_lines.h"
#include "session/media/video_body.h"

namespace {

host_settings_block default_settings() {
    host_settings_block s{};
    for (uint32_t i = 0; i < HOST_SETTINGS_COUNT; i++)
        s.values[i] = host_settings[i];
    return s;
}

TEST(HostVideo, EncoderParamsFromTheConfiguration) {
    struct Case {
        int32_t fps, bitrate;
        int32_t want_fps;
        float want_bitrate;
    } cases[] = {
        {0, 10, 60, 10}, {-5, 6, 60, 6}, {75, 0, 75, 10}, {30, -3, 30, 10}, {60, 25, 60, 25}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fps);
        VobrinHostVideoConfig config{};
        config.fps = c.fps;
        config.encoderBitrate = c.bitrate;
        host_settings_block settings = default_settings();
        settings.sw_encode = 1;
        encoder_params p{};
        p.flag0 = 1;
        p.current_bitrate = 7.5f;
        host_encoder_params_fill(&p, &config, &settings);
        EXPECT_EQ(p.fps, c.want_fps);
        EXPECT_EQ(p.bitrate, c.want_bitrate);
        EXPECT_EQ(p.floor, 2.0f);
        EXPECT_EQ(p.tuning3, 768);
        EXPECT_EQ(p.tuning4, 100);
        EXPECT_FLOAT_EQ(p.tuning5, 3.1f);
        EXPECT_EQ(p.tuning6, 5);
        EXPECT_EQ(p.tuning7, 51);
        EXPECT_EQ(p.tuning9, 0);
        EXPECT_EQ(p.tuning10, 1);
        EXPECT_EQ(p.sw_encode, 1);
        // Taken at encoder init and by the adaptation, not here.
        EXPECT_EQ(p.flag0, 1);
        EXPECT_EQ(p.current_bitrate, 7.5f);
    }
}

TEST(HostVideo, HeaderBytes) {
    uint8_t h[HOST_VIDEO_HEADER];
    host_video_header(h, 0x01020304, 1920, 1080);
    EXPECT_EQ(std::vector<uint8_t>(h, h + HOST_VIDEO_HEADER),
              (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01, 0x80, 0x07, 0x38, 0x04, 1, 1}));
}

// A host connection and the guest's end of it through the relay.
struct Link {
    vudtest::Pair pair;
    stream_conn *host = nullptr;
    stream_conn *guest_end = nullptr;
    std::unique_ptr<host_guest> guest = std::make_unique<host_guest>();
    explicit Link(int32_t container) {
        host = conn_create(VOBRIN_PROTO_VUD, pair.host);
        guest_end = conn_create(VOBRIN_PROTO_VUD, pair.client);
        pair.host = pair.client = nullptr;
        guest->conn = host;
        guest->client_config.mediaContainer = container;
    }
    ~Link() {
        conn_destroy(host);
        conn_destroy(guest_end);
    }
    std::vector<uint8_t> read(uint8_t channel) {
        std::vector<uint8_t> m(4 << 20);
        uint32_t len = 0;
        int32_t r = guest_end->read(guest_end->transport, channel, m.data(), uint32_t(m.size()),
                                    &len, 10000);
        EXPECT_EQ(r, 0);
        m.resize(r == 0 ? len : 0);
        return m;
    }
};

std::vector<uint8_t> frame_of(size_t size) {
    std::vector<uint8_t> f(size);
    for (size_t i = 0; i < size; i++)
        f[i] = uint8_t(i * 13 + 1);
    f[0] = f[1] = f[2] = 0;
    f[3] = 1;
    f[4] = 0x67;
    return f;
}

// Raw guests (and those asking for a container that does not exist) get the access unit itself;
// MPEG-TS guests its packets, each stream on its own channel with its own counters.
TEST(HostVideo, SendsEachGuestItsContainer) {
    const std::vector<uint8_t> frame = frame_of(5000);
    uint8_t header[HOST_VIDEO_HEADER];
    host_video_header(header, 3, 640, 480);
    for (int32_t container : {0, 1, 7}) {
        SCOPED_TRACE(container);
        Link link(container);
        for (uint8_t stream : {0, 1}) {
            ASSERT_EQ(host_video_send(link.guest.get(), stream, header, frame, 1000000000), 0);
            std::vector<uint8_t> m = link.read(stream == 0 ? 1 : 3);
            ASSERT_GE(m.size(), HOST_VIDEO_HEADER);
            EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + HOST_VIDEO_HEADER),
                      std::vector<uint8_t>(header, header + HOST_VIDEO_HEADER));
            std::vector<uint8_t> body(m.begin() + HOST_VIDEO_HEADER, m.end());
            if (container == 1) {
                // Tables and the frame's packets; each stream starts its own counters at 0.
                ASSERT_EQ(body.size() % VIDEO_TS_PACKET, 0u);
                EXPECT_EQ(body.size(), (2 + 1 + (5000 - 162 + 183) / 184) * VIDEO_TS_PACKET);
                EXPECT_EQ(body[0], 0x47);
                EXPECT_EQ(body[3], 0x10);
                EXPECT_EQ(body[2 * VIDEO_TS_PACKET + 3], 0x30);
                EXPECT_TRUE(link.host->ts[stream].ts_buffer_made);
            } else {
                EXPECT_EQ(body, frame);
                EXPECT_FALSE(link.host->ts[stream].ts_buffer_made);
            }
            EXPECT_EQ(link.host->stream_stats[stream].frames, 1u);
            EXPECT_EQ(link.host->stream_stats[stream].bits, 8 * body.size());
        }
    }
}

// Fragmented MP4 guests get an initialisation segment before a key frame, from a state of
// their own for each stream.
TEST(HostVideo, FragmentedMp4GuestsGetSegments) {
    h26x::Settings settings;
    settings.width = 320;
    settings.height = 240;
    settings.frames = 1;
    const h26x::Stream &stream = h26x::encode(settings);
    ASSERT_EQ(stream.frames.size(), 1u);
    uint8_t header[HOST_VIDEO_HEADER];
    host_video_header(header, 1, 320, 240);
    Link link(VOBRIN_CONTAINER_FMP4);
    for (uint8_t s : {0, 1}) {
        SCOPED_TRACE(int(s));
        ASSERT_EQ(host_video_send(link.guest.get(), s, header, stream.frames[0], ZVK_GetTime()), 0);
        std::vector<uint8_t> m = link.read(s == 0 ? 1 : 3);
        ASSERT_GT(m.size(), HOST_VIDEO_HEADER + 8);
        EXPECT_EQ(std::string(m.begin() + HOST_VIDEO_HEADER + 4, m.begin() + HOST_VIDEO_HEADER + 8),
                  "ftyp");
        EXPECT_NE(link.host->mp4_video[s], nullptr);
    }
    EXPECT_NE(link.host->mp4_video[0], link.host->mp4_video[1]);
}

// A body above the longest VUD message is not written and not taken for a full window; one at
// the longest goes through whole.
TEST(HostVideo, BodyAboveOneMessageIsNotWritten) {
    uint8_t header[HOST_VIDEO_HEADER];
    host_video_header(header, 1, 3840, 2160);
    Link link(0);
    vud_transport *t = static_cast<vud_transport *>(link.host->transport);
    const std::vector<uint8_t> over = frame_of(size_t{VUD_MAX_MESSAGE} - HOST_VIDEO_HEADER + 1);
    EXPECT_EQ(host_video_send(link.guest.get(), 0, header, over, 1000000000), HOST_VIDEO_OVERSIZE);
    EXPECT_EQ(t->channels[1].next_seq.load(), 0u);
    EXPECT_EQ(link.host->stream_stats[0].frames, 0u);

    const std::vector<uint8_t> largest = frame_of(size_t{VUD_MAX_MESSAGE} - HOST_VIDEO_HEADER);
    EXPECT_EQ(host_video_send(link.guest.get(), 0, header, largest, 1000000000), 0);
    std::vector<uint8_t> m = link.read(1);
    ASSERT_EQ(m.size(), size_t(VUD_MAX_MESSAGE));
    EXPECT_TRUE(std::equal(largest.begin(), largest.end(), m.begin() + HOST_VIDEO_HEADER));

    // The MPEG-TS form of a frame that fits raw can be the one above the limit.
    Link ts(1);
    const std::vector<uint8_t> near = frame_of(VUD_MAX_MESSAGE - 20000);
    EXPECT_EQ(host_video_send(ts.guest.get(), 0, header, near, 1000000000), HOST_VIDEO_OVERSIZE);
}

// Delivered, such a frame leaves the guest live and not dormant, is logged once for the guest,
// and makes the next frame a key frame; nothing that depends on the write follows.
TEST(HostVideo, DeliveryHoldsBackAFrameAboveOneMessage) {
    SdkLogLines log;
    Link link(0);
    snprintf(link.guest->guest.name, sizeof link.guest->guest.name, "big");
    link.guest->guest.id = 7;
    auto session = std::make_unique<host_session>();
    session->mode = VOBRIN_HOST_GAME;
    session->guests = ZVK_ListCreate();
    ZVK_ListAppend(session->guests, link.guest.get());
    session->streams[0].encoding.store(1);
    const std::vector<uint8_t> over = frame_of(VUD_MAX_MESSAGE);
    host_video_frame f{};
    f.generation = 1;
    f.width = 3840;
    f.height = 2160;
    f.data = over;
    f.largest_frame = uint32_t(over.size());
    for (int i = 0; i < 2; i++)
        host_video_deliver(session.get(), &f, ZVK_GetTime());
    vud_transport *t = static_cast<vud_transport *>(link.host->transport);
    EXPECT_EQ(t->channels[1].next_seq.load(), 0u);
    EXPECT_EQ(t->channels[0].next_seq.load(), 0u); // no message 21 either
    EXPECT_FALSE(link.guest->dormant.load());
    EXPECT_EQ(link.guest->end_code.load(), 0);
    EXPECT_EQ(session->streams[0].reinit.load(), 1);
    std::vector<std::string> errors = log.take_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("'big#7'"), std::string::npos) << errors[0];
    ZVK_ListDestroy(&session->guests, nullptr);
}

// Pacing at 60 and 30 fps over given frame times (ms): 0.7 of the interval after an accepted
// frame, the whole interval after a drop, and at once when the source asks for it.
TEST(HostVideo, PacingTable) {
    struct Step {
        double at_ms;
        bool unpaced;
        bool accepted;
    };
    struct Case {
        int32_t fps;
        std::vector<Step> steps;
    } cases[] = {
        {60,
         {{11, false, false},  // 0.7 x 16.67 = 11.67 ms since the last accept (at 0) not reached
          {16, false, false},  // after a drop the whole interval is needed
          {16.7, false, true}, // 16.7 >= 16.67
          {25, false, false},  // 8.3 < 11.67
          {33, false, false},  // 16.3 < 16.67
          {33.4, false, true},
          {34, true, true}, // the source asked for this one
          {35, false, false},
          {50, false, false}, // 16 < 16.67
          {50.7, false, true},
          {62.4, false, true}}},                        // 11.7 after an accepted frame
        {0, {{11.7, false, true}, {20, false, false}}}, // 0 paces at 60
        {30, {{23.4, false, true}, {35, false, false}, {56.8, false, true}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fps);
        frame_source source{};
        const uint64_t base = 1000000000;
        source.last_accept_time = source.last_frame_time = base;
        uint32_t drops = 0;
        for (const Step &st : c.steps) {
            SCOPED_TRACE(st.at_ms);
            source.unpaced = st.unpaced;
            const uint64_t t = base + uint64_t(st.at_ms * 1e6);
            EXPECT_EQ(host_video_pace_new(&source, t, c.fps), st.accepted);
            drops += !st.accepted;
            EXPECT_EQ(source.dropped, drops);
            EXPECT_EQ(source.late, st.accepted ? 0 : 1);
            EXPECT_EQ(source.unpaced, st.accepted ? 0 : st.unpaced);
            EXPECT_EQ(source.last_frame_time, t);
        }
    }

    // Repeats for a cursor update: after max(frame interval, frame wait) since the last frame.
    frame_source source{};
    source.last_frame_time = 1000000000;
    EXPECT_FALSE(host_video_pace_repeat(&source, 1000000000 + 59000000, 60, 60));
    EXPECT_TRUE(host_video_pace_repeat(&source, 1000000000 + 60000000, 60, 60));
    EXPECT_EQ(source.last_frame_time, 1000000000u + 60000000u);
    EXPECT_FALSE(host_video_pace_repeat(&source, 1000000000 + 80000000, 10, 0));
    EXPECT_TRUE(host_video_pace_repeat(&source, 1000000000 + 160000000, 10, 0));
    source.unpaced = 1;
    EXPECT_FALSE(host_video_pace_repeat(&source, 1000000000 + 900000000, 60, 60));
}

// Every 100th frame logs the stream's line and restarts the window.
TEST(HostVideo, StatisticsLine) {
    SdkLogLines log;
    host_video_window w{1000000000, 0, 0, 0, 5};
    host_video_stats s{};
    s.dropped = 12;
    s.sums = {7.25f, 3, 4};
    s.current_bitrate = 2.3f;
    s.cuts = 2;
    uint64_t now = 1000000000;
    for (int i = 1; i <= 99; i++) {
        s.encode_ms = i == 50 ? 9.0 : 4.0;
        now += 20000000;
        ASSERT_FALSE(host_video_window_add(&w, 1, &s, now));
    }
    s.encode_ms = 4.0;
    now += 20000000;
    ASSERT_TRUE(host_video_window_add(&w, 1, &s, now));
    std::vector<SdkLogLine> lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, uint32_t(SDK_LOG_INFO));
    EXPECT_EQ(lines[0].text, "[1] FPS:50.0/7, L:4.0/9.0, B:7.2/2.3, N:3/4/2");
    EXPECT_EQ(w.frames, 0u);
    EXPECT_EQ(w.start, now);
    EXPECT_EQ(w.dropped_base, 12u);
    EXPECT_EQ(w.max_ms, 0.0);
}

} // namespace

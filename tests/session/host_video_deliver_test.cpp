// Delivery of one encoded frame to the listed guests, each at the far end of an in-memory link
// whose writes the test scripts: messages 29, 16 and 21, containers, pauses, eligibility,
// dormant guests and their probes, failed writes, metrics.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "session/control.h"
#include "session/host/host_video.h"
#include "session/media/video_body.h"
#include "session/mem_link.h"
#include "session/media/sdk_log_lines.h"

namespace {

constexpr uint64_t kMs = 1000000;

struct TestGuest {
    MemLink link;
    std::unique_ptr<host_guest> g = std::make_unique<host_guest>();
    TestGuest(uint32_t id, int32_t container, bool owner) {
        g->conn = link.host_conn();
        g->client_config.mediaContainer = container;
        g->guest.id = id;
        g->guest.owner = owner;
        snprintf(g->guest.name, sizeof g->guest.name, "guest%u", id);
    }
    ~TestGuest() { conn_destroy(g->conn); }

    // Every message waiting on a channel, in order.
    std::vector<std::vector<uint8_t>> take(uint8_t channel) {
        std::vector<std::vector<uint8_t>> out;
        stream_conn *c = link.guest_conn();
        for (;;) {
            std::vector<uint8_t> m(4 << 20);
            uint32_t len = 0;
            if (c->read(c->transport, channel, m.data(), uint32_t(m.size()), &len, 0) != 0) break;
            m.resize(len);
            out.push_back(std::move(m));
        }
        return out;
    }
    // The control messages waiting, as "type:a,b,c".
    std::vector<std::string> controls() {
        std::vector<std::string> out;
        for (const std::vector<uint8_t> &m : take(0)) {
            control_in in{};
            if (!control_decode(CONTROL_TO_CLIENT, m.data(), uint32_t(m.size()), &in)) {
                out.push_back("undecodable");
                continue;
            }
            out.push_back(std::to_string(in.header.type) + ":" + std::to_string(in.header.a) + "," +
                          std::to_string(in.header.b) + "," + std::to_string(in.header.c));
        }
        return out;
    }
};

struct Host {
    std::unique_ptr<host_session> session = std::make_unique<host_session>();
    std::vector<std::unique_ptr<TestGuest>> guests;
    std::vector<uint8_t> data;
    host_video_frame frame{};
    uint64_t now = 1000 * kMs;

    explicit Host(int32_t mode) {
        session->mode = mode;
        session->guests = ZVK_ListCreate();
        data.assign(3000, 0x55);
        data[0] = data[1] = data[2] = 0;
        data[3] = 1;
        data[4] = 0x65;
        frame.generation = 1;
        frame.width = 640;
        frame.height = 360;
        frame.data = data;
        frame.largest_frame = 3000;
        frame.smoothed_encode = 4.25;
    }
    ~Host() { ZVK_ListDestroy(&session->guests, nullptr); }
    TestGuest &add(int32_t container, bool owner = false) {
        guests.push_back(
            std::make_unique<TestGuest>(uint32_t(guests.size() + 1), container, owner));
        ZVK_ListAppend(session->guests, guests.back()->g.get());
        return *guests.back();
    }
    host_video_sums deliver() {
        now += 16 * kMs;
        host_video_sums s = host_video_deliver(session.get(), &frame, now);
        frame.encoder_new = false;
        frame.frame_index++;
        return s;
    }
};

// The header and the access unit, as a raw guest receives them.
std::vector<uint8_t> raw_message(const host_video_frame &f) {
    std::vector<uint8_t> m(HOST_VIDEO_HEADER + f.data.size());
    host_video_header(m.data(), f.generation, f.width, f.height);
    std::copy(f.data.begin(), f.data.end(), m.begin() + HOST_VIDEO_HEADER);
    return m;
}

// In game mode every live, unpaused guest gets the new generation, the frame in its container
// on the stream's channel, and the encode latency on every 30th frame.
TEST(HostVideoDeliver, EveryGuestInItsContainer) {
    for (uint8_t stream : {0, 1}) {
        SCOPED_TRACE(int(stream));
        Host host(VOBRIN_HOST_GAME);
        TestGuest &raw = host.add(VOBRIN_CONTAINER_RAW);
        TestGuest &ts = host.add(VOBRIN_CONTAINER_MPEGTS);
        TestGuest &paused = host.add(VOBRIN_CONTAINER_RAW);
        TestGuest &ended = host.add(VOBRIN_CONTAINER_RAW);
        paused.g->video_paused.store(1);
        ended.g->end_code.store(5);
        host.frame.stream = stream;
        host.frame.encoder_new = true;
        const uint8_t ch = stream == 0 ? 1 : 3;
        const std::string gen = "29:" + std::to_string(stream) + ",1,0";
        const std::string latency = "21:0,4250," + std::to_string(stream);

        host.deliver();
        EXPECT_EQ(raw.controls(), (std::vector<std::string>{gen, latency}));
        EXPECT_EQ(ts.controls(), (std::vector<std::string>{gen, latency}));
        std::vector<std::vector<uint8_t>> r = raw.take(ch), t = ts.take(ch);
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(t.size(), 1u);
        std::vector<uint8_t> want = raw_message(host.frame);
        EXPECT_EQ(r[0], want);
        EXPECT_TRUE(std::equal(want.begin(), want.begin() + HOST_VIDEO_HEADER, t[0].begin()));
        EXPECT_EQ((t[0].size() - HOST_VIDEO_HEADER) % VIDEO_TS_PACKET, 0u);
        EXPECT_EQ(t[0][HOST_VIDEO_HEADER], 0x47);
        EXPECT_TRUE(raw.take(ch == 1 ? 3 : 1).empty());
        EXPECT_EQ(paused.link.host_writes(), 0u);
        EXPECT_EQ(ended.link.host_writes(), 0u);

        // Frames 1 to 29 carry no latency; the 30th does.
        for (int i = 1; i < 30; i++)
            host.deliver();
        EXPECT_TRUE(raw.controls().empty());
        EXPECT_EQ(raw.take(ch).size(), 29u);
        host.deliver();
        EXPECT_EQ(raw.controls(), (std::vector<std::string>{latency}));
        EXPECT_EQ(raw.g->conn->stream_stats[stream].frames, 31u);
    }
}

// In desktop mode with media kept to owners a non-owner is told once that it is blocked and
// gets nothing; when the gate opens it is told so, the encoder restarts, and frames follow.
TEST(HostVideoDeliver, BlockedUntilEligible) {
    Host host(VOBRIN_HOST_DESKTOP);
    host.session->media_gate.store(2);
    host.session->streams[0].encoding.store(1);
    TestGuest &owner = host.add(VOBRIN_CONTAINER_RAW, true);
    TestGuest &other = host.add(VOBRIN_CONTAINER_RAW, false);
    host.frame.frame_index = 1;
    host.deliver();
    host.deliver();
    EXPECT_EQ(owner.take(1).size(), 2u);
    EXPECT_EQ(other.controls(), (std::vector<std::string>{"16:1,0,0"}));
    EXPECT_TRUE(other.take(1).empty());
    EXPECT_TRUE(other.g->blocked.load());
    EXPECT_EQ(host.session->streams[0].reinit.load(), 0);

    host.session->media_gate.store(1);
    host.deliver();
    EXPECT_EQ(other.controls(), (std::vector<std::string>{"16:0,0,0"}));
    EXPECT_TRUE(other.take(1).empty()); // this frame is not the key frame it needs
    EXPECT_EQ(host.session->streams[0].reinit.load(), 1);
    host.deliver();
    EXPECT_EQ(other.take(1).size(), 1u);
    EXPECT_TRUE(other.controls().empty());
}

// A full window makes a guest dormant (logged once); it is then probed, which writes nothing,
// and the first probe that fits brings it back with a new encoder. Any other failure ends it.
TEST(HostVideoDeliver, DormantAndBack) {
    SdkLogLines log;
    Host host(VOBRIN_HOST_GAME);
    host.session->streams[0].encoding.store(1);
    host.frame.frame_index = 1;
    TestGuest &g = host.add(VOBRIN_CONTAINER_RAW);
    TestGuest &failing = host.add(VOBRIN_CONTAINER_RAW);
    failing.link.set_write_result(MemLink::HOST, -12017);
    g.link.set_write_result(MemLink::HOST, CONN_TIMEOUT);
    host.deliver();
    host.deliver();
    EXPECT_TRUE(g.g->dormant.load());
    EXPECT_EQ(g.g->end_code.load(), 0);
    EXPECT_EQ(failing.g->end_code.load(), -12017);
    EXPECT_EQ(log.take_errors(), (std::vector<std::string>{"Client 'guest1#1' went dormant"}));
    EXPECT_EQ(host.session->streams[0].reinit.load(), 0);

    g.link.set_write_result(MemLink::HOST, 0);
    uint64_t writes = g.link.host_writes();
    host.deliver(); // the probe fits
    EXPECT_EQ(g.link.host_writes(), writes + 1);
    EXPECT_TRUE(g.take(1).empty());
    EXPECT_FALSE(g.g->dormant.load());
    EXPECT_EQ(host.session->streams[0].reinit.load(), 1);
    EXPECT_EQ(log.take_errors(), (std::vector<std::string>{"Client 'guest1#1' came back"}));
    host.deliver();
    EXPECT_EQ(g.take(1).size(), 1u);
}

// The guest's metrics for the stream: the encode latency, and the bitrate once more than 60
// frames were sent, over the time since the window began.
TEST(HostVideoDeliver, Metrics) {
    Host host(VOBRIN_HOST_GAME);
    host.frame.stream = 1;
    TestGuest &g = host.add(VOBRIN_CONTAINER_RAW);
    // The window starts when the connection is made.
    host.now = g.g->conn->stream_stats[1].time;
    host_video_sums sums{};
    for (int i = 0; i < 62; i++)
        sums = host.deliver();
    const VobrinGuestMetrics &m = g.g->guest.metrics[1];
    EXPECT_FLOAT_EQ(m.encodeLatency, 4.25f);
    EXPECT_EQ(m.networkLatency, 0.0f); // not a VUD connection
    // The 61st frame closes the window: 61 bodies of 3000 bytes over 61 intervals of 16 ms.
    const double want = 61 * 3000 * 8 / 1e6 / (61 * 0.016);
    EXPECT_NEAR(m.bitrate, want, want * 1e-3);
    EXPECT_FLOAT_EQ(sums.bitrate, m.bitrate);
    EXPECT_EQ(g.g->guest.metrics[0].bitrate, 0.0f);
}

} // namespace

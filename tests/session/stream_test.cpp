// A real stream end to end through include/vobrin.h and libvobrin.so alone: a game-mode host
// whose application renders counted frames with OpenGL on Mesa and submits a sine tone, and a
// client that meets it through the signalling relay and a real STUN server on loopback, over
// VUD (once through loss and delay) and once over SCTP over DTLS, at small sizes. What the
// client decodes and hears, the events the host raises on it, its input on the host, pause, the
// second stream, a stream switched off and on, the host's stop, and a poll that waits without
// limit during a disconnect.
#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/stream/stream_harness.h"

namespace {

constexpr int kWaitMs = 30000;

StreamOptions small(int32_t protocol = VOBRIN_PROTO_VUD) {
    StreamOptions o;
    o.width = 256;
    o.height = 144;
    o.fps = 30;
    o.protocol = protocol;
    return o;
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The picture read back as the client reads it: drawn by the application's OpenGL, its rows
// turned top-down as the frame source turns them, converted to NV12 and I420 (BT.601, limited
// range) as a decoder hands them over.
TEST(StreamPictureTest, CounterAndColoursReadBack) {
    const uint32_t w = 256, h = 144;
    std::vector<uint32_t> counters = {0, 1, 0x5A5A, 0xFFFF, 12345};
    std::vector<std::vector<uint8_t>> pictures;
    ASSERT_TRUE(stream_gl_pictures(w, h, counters, &pictures));
    for (size_t k = 0; k < counters.size(); k++) {
        for (uint32_t format : {uint32_t(VOBRIN_FORMAT_NV12), uint32_t(VOBRIN_FORMAT_I420)}) {
            std::vector<uint8_t> block = stream_yuv_frame(pictures[k], w, h, format);
            const auto *f = reinterpret_cast<const VobrinFrame *>(block.data());
            const uint8_t *planes = block.data() + sizeof(VobrinFrame);
            StreamPicture picture(w, h);
            uint32_t counter = 0;
            ASSERT_TRUE(picture.read_counter(f, planes, &counter)) << counters[k];
            EXPECT_EQ(counter, counters[k]);
            EXPECT_TRUE(picture.patches_match(f, planes, 12));
        }
    }
}

class Stream : public ::testing::Test {
  protected:
    void start(const StreamOptions &o = small()) {
        std::string error;
        ASSERT_TRUE(h_.start(o, &error)) << error;
        ASSERT_TRUE(h_.connect(&error)) << error;
    }
    void TearDown() override { h_.stop(); }

    StreamClient &client() { return *h_.stream_client(); }
    // Waits for a frame with a counter above the highest decoded now.
    bool frames_flow(int more = 5) {
        int64_t now = client().highest();
        return h_.wait_counter(uint32_t(now + more), kWaitMs);
    }
    // No frame with a new counter for ms, after what was on its way arrived.
    bool frames_stopped(int ms = 1000) {
        sleep_ms(500);
        int64_t before = client().highest();
        sleep_ms(ms);
        return client().highest() == before;
    }
    size_t pcm_size() {
        size_t n = 0;
        client().sink().wait([&n](const ClientSink &s) {
            n = s.pcm().size();
            return true;
        });
        return n;
    }
    uint32_t guest_id() {
        VobrinGuest *guests = nullptr;
        uint32_t n = VobrinHostGetGuests(h_.host(), VOBRIN_GUEST_CONNECTED, &guests);
        uint32_t id = n > 0 ? guests[0].id : 0;
        VobrinFree(guests);
        return id;
    }
    // The next client event of type within the wait, or type 0.
    VobrinClientEvent event_of(uint32_t type) {
        VobrinClientEvent found{};
        client().sink().wait(
            [&](const ClientSink &s) {
                for (const VobrinClientEvent &e : s.events())
                    if (e.type == type) {
                        found = e;
                        return true;
                    }
                return false;
            },
            kWaitMs);
        return found;
    }
    // The next input message the host's application polls, or type 0.
    VobrinMessage input(VobrinGuest *from = nullptr) {
        VobrinMessage m{};
        VobrinGuest g{};
        if (!VobrinHostPollInput(h_.host(), 10000, &g, &m)) m.type = 0;
        if (from != nullptr) *from = g;
        return m;
    }

    StreamHarness h_;
};

TEST_F(Stream, CountedFramesInTheirColoursAndTheToneOverVud) {
    start();
    ASSERT_TRUE(h_.wait_counter(0, kWaitMs)) << "no frame reached the client";
    ASSERT_TRUE(frames_flow(10));
    client().mark();
    int64_t from = client().highest();
    ASSERT_TRUE(frames_flow(60));
    sleep_ms(500);
    StreamClientReport r = client().report();
    EXPECT_GT(client().highest(), from + 60);
    EXPECT_EQ(r.width, 256u);
    EXPECT_EQ(r.height, 144u);
    EXPECT_GT(r.callbacks, 50u);
    EXPECT_EQ(r.unreadable, 0u) << "frames whose counter did not read back";
    EXPECT_EQ(r.off_colour, 0u) << "frames whose patches lost their colours";
    // 48 kHz stereo, at the rate it is submitted, with the tone's frequency.
    double rate = double(r.pcm_pairs) * 1000 / r.span_ms;
    EXPECT_GT(rate, 0.8 * 48000);
    EXPECT_LT(rate, 1.2 * 48000);
    EXPECT_NEAR(r.tone_hz, 440, 5);
    EXPECT_EQ(h_.app().frame_result(), 0);
    EXPECT_EQ(h_.app().audio_result(), 0);

    VobrinClientStatus status{};
    ASSERT_EQ(VobrinClientGetStatus(h_.client(), &status), 0);
    EXPECT_STREQ(status.decoder[0].name, "Hardware");
    EXPECT_EQ(status.decoder[0].index, VOBRIN_DECODER_HARDWARE);
    EXPECT_EQ(status.decoder[0].width, 256u);
    EXPECT_EQ(status.decoder[0].height, 144u);
    EXPECT_EQ(status.decoder[0].h265, 0);
    EXPECT_EQ(status.hostMode, uint32_t(VOBRIN_HOST_GAME));
    EXPECT_EQ(status.networkFailure, 0);
    EXPECT_GT(status.self.metrics[0].bitrate, 0.f);
    EXPECT_GT(status.self.metrics[0].decodeLatency, 0.f);
    EXPECT_GE(status.self.metrics[0].networkLatency, 0.f);
    EXPECT_NE(status.self.id, 0u) << "the guest list names the client";
    EXPECT_EQ(status.self.id, guest_id());
}

TEST_F(Stream, CountedFramesAndTheToneOverSctp) {
    start(small(VOBRIN_PROTO_SCTP));
    ASSERT_TRUE(h_.wait_counter(0, kWaitMs)) << "no frame reached the client";
    client().mark();
    ASSERT_TRUE(frames_flow(40));
    sleep_ms(300);
    StreamClientReport r = client().report();
    EXPECT_EQ(r.width, 256u);
    EXPECT_EQ(r.height, 144u);
    EXPECT_EQ(r.unreadable, 0u);
    EXPECT_EQ(r.off_colour, 0u);
    EXPECT_NEAR(r.tone_hz, 440, 5);
    VobrinClientStatus status{};
    ASSERT_EQ(VobrinClientGetStatus(h_.client(), &status), 0);
    EXPECT_EQ(status.decoder[0].width, 256u);
    // Without VUD there are no transport figures.
    EXPECT_EQ(status.self.metrics[0].networkLatency, 0.f);
    EXPECT_EQ(status.self.metrics[0].queuedFrames, 0u);
}

TEST_F(Stream, WholeFramesThroughLossAndDelay) {
    StreamOptions o = small();
    o.impaired = true;
    o.impairment.loss = 0.02;
    o.impairment.delay_ms = 10;
    start(o);
    ASSERT_TRUE(h_.wait_counter(0, kWaitMs)) << "relay seed " << h_.udp_relay()->seed();
    client().mark();
    ASSERT_TRUE(frames_flow(30)) << "relay seed " << h_.udp_relay()->seed();
    StreamClientReport r = client().report();
    EXPECT_EQ(r.unreadable, 0u) << "relay seed " << h_.udp_relay()->seed();
    EXPECT_EQ(r.off_colour, 0u);
    EXPECT_EQ(VobrinClientGetStatus(h_.client(), nullptr), 0);
}

TEST_F(Stream, UserDataRumbleAndAHiddenCursorArriveAsEvents) {
    start();
    ASSERT_TRUE(h_.wait_counter(0, kWaitMs));
    uint32_t id = guest_id();
    ASSERT_NE(id, 0u);

    ASSERT_EQ(VobrinHostSendUserData(h_.host(), id, 7, "from the host"), 0);
    VobrinClientEvent e = event_of(VOBRIN_CLIENT_EVENT_USER_DATA);
    ASSERT_EQ(e.type, uint32_t(VOBRIN_CLIENT_EVENT_USER_DATA));
    EXPECT_EQ(e.u.userData.id, 7u);
    auto *text = static_cast<char *>(VobrinGetBuffer(h_.client(), e.u.userData.key));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "from the host");
    VobrinFree(text);

    ASSERT_EQ(VobrinHostSubmitRumble(h_.host(), id, 3, 200, 17), 0);
    e = event_of(VOBRIN_CLIENT_EVENT_RUMBLE);
    ASSERT_EQ(e.type, uint32_t(VOBRIN_CLIENT_EVENT_RUMBLE));
    EXPECT_EQ(e.u.rumble.gamepadID, 3u);
    EXPECT_EQ(e.u.rumble.motorBig, 200);
    EXPECT_EQ(e.u.rumble.motorSmall, 17);

    // A cursor that the game hides, over the picture.
    VobrinCursor cursor{};
    cursor.positionX = 40;
    cursor.positionY = 30;
    cursor.hidden = 1;
    cursor.modeUpdate = 1;
    ASSERT_EQ(VobrinHostSubmitCursor(h_.host(), 0, &cursor, nullptr), 0);
    bool hidden = client().sink().wait(
        [](const ClientSink &s) {
            for (const VobrinClientEvent &ev : s.events())
                if (ev.type == VOBRIN_CLIENT_EVENT_CURSOR && ev.u.cursor.cursor.hidden == 1)
                    return true;
            return false;
        },
        kWaitMs);
    EXPECT_TRUE(hidden) << "no cursor event with the cursor hidden";
}

TEST_F(Stream, InputReachesTheHostMapped) {
    start();
    ASSERT_TRUE(h_.wait_counter(0, kWaitMs));
    uint32_t id = guest_id();
    // A window of 512 x 288 units at half a pixel a unit shows the 256 x 144 frame whole.
    ASSERT_EQ(VobrinClientSetDimensions(h_.client(), 0, 512, 288, 0.5f), 0);

    VobrinMessage m{};
    m.type = VOBRIN_MSG_KEYBOARD;
    m.u.keyboard = {4, 2, 1, {}};
    ASSERT_EQ(VobrinClientSendMessage(h_.client(), &m), 0);
    VobrinGuest from{};
    VobrinMessage got = input(&from);
    ASSERT_EQ(got.type, uint32_t(VOBRIN_MSG_KEYBOARD));
    EXPECT_EQ(got.u.keyboard.code, 4u);
    EXPECT_EQ(got.u.keyboard.mod, 2u);
    EXPECT_EQ(got.u.keyboard.pressed, 1);
    EXPECT_EQ(from.id, id);

    // A button before any motion is not sent: the pointer is not over the picture yet.
    m = {};
    m.type = VOBRIN_MSG_MOUSE_BUTTON;
    m.u.mouseButton = {1, 1, {}};
    EXPECT_EQ(VobrinClientSendMessage(h_.client(), &m), 0);

    // Window units to frame pixels; the frame's last column is sent as its width.
    struct Motion {
        int32_t x, y;
        int32_t fx, fy;
    };
    for (Motion c : {Motion{128, 72, 64, 36}, Motion{510, 286, 256, 144}, Motion{0, 0, 0, 0}}) {
        m = {};
        m.type = VOBRIN_MSG_MOUSE_MOTION;
        m.u.mouseMotion.x = c.x;
        m.u.mouseMotion.y = c.y;
        ASSERT_EQ(VobrinClientSendMessage(h_.client(), &m), 0);
        got = input();
        ASSERT_EQ(got.type, uint32_t(VOBRIN_MSG_MOUSE_MOTION));
        EXPECT_EQ(got.u.mouseMotion.relative, 0);
        EXPECT_EQ(got.u.mouseMotion.x, c.fx) << "from " << c.x;
        EXPECT_EQ(got.u.mouseMotion.y, c.fy) << "from " << c.y;
    }
    // Inside now: the button goes.
    m = {};
    m.type = VOBRIN_MSG_MOUSE_BUTTON;
    m.u.mouseButton = {3, 1, {}};
    ASSERT_EQ(VobrinClientSendMessage(h_.client(), &m), 0);
    got = input();
    ASSERT_EQ(got.type, uint32_t(VOBRIN_MSG_MOUSE_BUTTON)) << "the button sent before any motion";
    EXPECT_EQ(got.u.mouseButton.button, 3u);
    EXPECT_EQ(got.u.mouseButton.pressed, 1);

    // Relative motion scaled to frame pixels, and as given.
    m = {};
    m.type = VOBRIN_MSG_MOUSE_MOTION;
    m.u.mouseMotion = {-4, 6, 1, 1, 0, 0};
    ASSERT_EQ(VobrinClientSendMessage(h_.client(), &m), 0);
    got = input();
    EXPECT_EQ(got.u.mouseMotion.relative, 1);
    EXPECT_EQ(got.u.mouseMotion.x, -2);
    EXPECT_EQ(got.u.mouseMotion.y, 3);
    m.u.mouseMotion.scaleRelative = 0;
    ASSERT_EQ(VobrinClientSendMessage(h_.client(), &m), 0);
    got = input();
    EXPECT_EQ(got.u.mouseMotion.x, -4);
    EXPECT_EQ(got.u.mouseMotion.y, 6);

    m = {};
    m.type = VOBRIN_MSG_MOUSE_WHEEL;
    m.u.mouseWheel = {1, -2};
    ASSERT_EQ(VobrinClientSendMessage(h_.client(), &m), 0);
    got = input();
    ASSERT_EQ(got.type, uint32_t(VOBRIN_MSG_MOUSE_WHEEL));
    EXPECT_EQ(got.u.mouseWheel.x, 1);
    EXPECT_EQ(got.u.mouseWheel.y, -2);

    m = {};
    m.type = VOBRIN_MSG_GAMEPAD_AXIS;
    m.u.gamepadAxis = {1, 2, -1234, {}};
    ASSERT_EQ(VobrinClientSendMessage(h_.client(), &m), 0);
    got = input();
    ASSERT_EQ(got.type, uint32_t(VOBRIN_MSG_GAMEPAD_AXIS));
    EXPECT_EQ(got.u.gamepadAxis.id, 1u);
    EXPECT_EQ(got.u.gamepadAxis.axis, 2u);
    EXPECT_EQ(got.u.gamepadAxis.value, -1234);

    m = {};
    m.type = VOBRIN_MSG_GAMEPAD_STATE;
    m.u.gamepadState = {2, 0x1234, -100, 200, -300, 400, 10, 250};
    ASSERT_EQ(VobrinClientSendMessage(h_.client(), &m), 0);
    got = input();
    ASSERT_EQ(got.type, uint32_t(VOBRIN_MSG_GAMEPAD_STATE));
    EXPECT_EQ(memcmp(&got.u.gamepadState, &m.u.gamepadState, sizeof m.u.gamepadState), 0);
}

TEST_F(Stream, PauseStopsVideoAndAudioUntilResumed) {
    start();
    ASSERT_TRUE(h_.wait_counter(0, kWaitMs));
    ASSERT_EQ(VobrinClientPause(h_.client(), 1, 1), 0);
    EXPECT_TRUE(frames_stopped()) << "frames came while paused";
    size_t pcm = pcm_size();
    sleep_ms(500);
    EXPECT_EQ(pcm_size(), pcm) << "audio came while paused";
    ASSERT_EQ(VobrinClientPause(h_.client(), 0, 0), 0);
    EXPECT_TRUE(frames_flow(10)) << "video did not come back";
    EXPECT_TRUE(
        client().sink().wait([&](const ClientSink &s) { return s.pcm().size() > pcm; }, kWaitMs))
        << "audio did not come back";
}

TEST_F(Stream, SecondStreamOnceEnabled) {
    StreamOptions o = small();
    o.second_stream = true;
    start(o);
    ASSERT_TRUE(h_.wait_counter(0, kWaitMs));
    StreamPicture picture(o.width, o.height);
    std::atomic<int64_t> highest{-1};
    ClientSink second(h_.client(), 1, [&](const VobrinFrame *f, const uint8_t *planes) {
        uint32_t counter = 0;
        if (picture.read_counter(f, planes, &counter) && int64_t(counter) > highest)
            highest = counter;
    });
    sleep_ms(500);
    EXPECT_EQ(second.frame_count(), 0u) << "stream 1 before it was enabled";
    ASSERT_EQ(VobrinClientEnableStream(h_.client(), 1, 1), 0);
    ASSERT_TRUE(second.wait([](const ClientSink &s) { return s.frame_count() >= 10; }, kWaitMs));
    int64_t first = highest;
    EXPECT_TRUE(second.wait([&](const ClientSink &) { return highest > first + 5; }, kWaitMs));
    second.stop();
    EXPECT_EQ(second.last_frame().width, 256u);
    EXPECT_EQ(second.last_frame().height, 144u);
    VobrinClientStatus status{};
    ASSERT_EQ(VobrinClientGetStatus(h_.client(), &status), 0);
    EXPECT_EQ(status.decoder[1].width, 256u);
    EXPECT_STREQ(status.decoder[1].name, "Hardware");
    EXPECT_EQ(VobrinClientEnableStream(h_.client(), 2, 1), VOBRIN_ERR_UNSUPPORTED);
}

TEST_F(Stream, StreamZeroSwitchedOffAndOnAgain) {
    start();
    ASSERT_TRUE(h_.wait_counter(0, kWaitMs));
    ASSERT_EQ(VobrinClientEnableStream(h_.client(), 0, 0), 0);
    EXPECT_TRUE(frames_stopped()) << "frames came with the stream off";
    ASSERT_EQ(VobrinClientEnableStream(h_.client(), 0, 1), 0);
    EXPECT_TRUE(frames_flow(10)) << "the stream did not come back";
    EXPECT_EQ(VobrinClientGetStatus(h_.client(), nullptr), 0);
}

// Goodbyes (control message 10) the client sends, seen on the relay between the two: the first
// fragment of a message holds its length, then the 13-byte header with the type last.
class Goodbyes {
  public:
    explicit Goodbyes(UdpRelay *relay) : relay_(relay) {
        relay->set_observer([this](const RelayPacket &p) {
            if (p.dir == RelayDir::AtoB && p.opened && p.kind == 0x01 && p.channel == 0 &&
                p.payload.size() >= 17 && p.payload[16] == 10)
                count_++;
        });
    }
    ~Goodbyes() { relay_->set_observer(nullptr); }
    int count() const { return count_; }

  private:
    UdpRelay *relay_;
    std::atomic<int> count_{0};
};

TEST_F(Stream, ADisconnectSaysGoodbye) {
    StreamOptions o = small();
    o.impaired = true; // the relay on the path, impairing nothing
    start(o);
    ASSERT_TRUE(h_.wait_counter(0, kWaitMs));
    uint32_t id = guest_id();
    Goodbyes goodbyes(h_.udp_relay());
    VobrinClientDisconnect(h_.client());
    EXPECT_GE(goodbyes.count(), 1);
    // The host hears it: the guest leaves with the guest's goodbye.
    bool left = false;
    VobrinHostEvent e{};
    for (int i = 0; i < 20 && !left && VobrinHostPollEvents(h_.host(), 10000, &e); i++)
        left = e.type == VOBRIN_HOST_EVENT_GUEST_STATE && e.guest.id == id &&
               e.guest.state == VOBRIN_GUEST_DISCONNECTED;
    ASSERT_TRUE(left);
    EXPECT_EQ(e.u.guestState.status, VOBRIN_ERR_GUEST_GOODBYE);
}

TEST_F(Stream, HostStopEndsTheClientWithCodeFourAndNoGoodbyeBack) {
    StreamOptions o = small();
    o.impaired = true;
    start(o);
    ASSERT_TRUE(h_.wait_counter(0, kWaitMs));
    Goodbyes goodbyes(h_.udp_relay());
    VobrinHostStop(h_.host());
    int32_t state = -1;
    for (int i = 0; i < 200 && state != VOBRIN_HOST_STOPPING; i++) {
        state = VobrinClientGetStatus(h_.client(), nullptr);
        sleep_ms(50);
    }
    EXPECT_EQ(state, VOBRIN_HOST_STOPPING);
    VobrinClientDisconnect(h_.client());
    EXPECT_EQ(goodbyes.count(), 0) << "a goodbye to a host that said goodbye";
    EXPECT_EQ(VobrinClientGetStatus(h_.client(), nullptr), -3);
}

TEST_F(Stream, APollWaitingWithoutLimitDoesNotHoldUpADisconnect) {
    start();
    ASSERT_TRUE(h_.wait_counter(0, kWaitMs));
    // Stream 1 is never enabled: its poll waits for good.
    auto poll = std::async(std::launch::async, [this] {
        return VobrinClientPollFrame(
            h_.client(), 1, [](const VobrinFrame *, const void *, void *) {}, -1, nullptr);
    });
    EXPECT_EQ(poll.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    auto disconnect =
        std::async(std::launch::async, [this] { VobrinClientDisconnect(h_.client()); });
    ASSERT_EQ(disconnect.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the disconnect waits for the poll";
    ASSERT_EQ(poll.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(poll.get(), VOBRIN_TIMEOUT);
    EXPECT_EQ(VobrinClientGetStatus(h_.client(), nullptr), -3);
}

} // namespace

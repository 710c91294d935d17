// The client's polls and view calls while its threads decode, and a disconnect while polls wait
// without limit: run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <math.h>
#include <opus/opus.h>

#include "fixtures/client_sink.h"
#include "fixtures/codec/h26x_vectors.h"
#include "session/scripted_host.h"

namespace {

using scripted::Host;

void count_frame(const VobrinFrame *frame, const void *, void *opaque) {
    if (frame->width == 160) static_cast<std::atomic<int> *>(opaque)->fetch_add(1);
}

void count_pcm(const int16_t *, uint32_t, void *opaque) {
    static_cast<std::atomic<int> *>(opaque)->fetch_add(1);
}

// Polls waiting without limit give way to a disconnect, which then ends the session.
TEST(ClientStreamRaceTest, WaitingPollsDoNotHoldUpADisconnect) {
    Host h(scripted::default_config(VOBRIN_DECODER_SOFTWARE));
    std::atomic<int> frames{0}, blocks{0};
    std::atomic<int> returned{0};
    std::vector<std::thread> polls;
    polls.emplace_back([&] {
        VobrinClientPollFrame(h.in, 0, count_frame, -1, &frames);
        returned++;
    });
    polls.emplace_back([&] {
        VobrinClientPollAudio(h.in, count_pcm, -1, &blocks);
        returned++;
    });
    polls.emplace_back([&] {
        VobrinClientEvent ev;
        VobrinClientPollEvents(h.in, -1, &ev);
        returned++;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    VobrinClientDisconnect(h.in);
    for (std::thread &t : polls)
        t.join();
    EXPECT_EQ(returned.load(), 3);
    EXPECT_EQ(VobrinClientGetStatus(h.in, nullptr), VOBRIN_ERR_NOT_RUNNING);
}

// Frames decode while the application polls, sets the view and reads the status from other
// threads; every poll hands over whole frames, one consumer at a time.
TEST(ClientStreamRaceTest, PollsAndViewCallsWhileDecoding) {
    h26x::Settings set;
    set.width = 160;
    set.height = 96;
    set.frames = 30;
    set.keyint = 10;
    const h26x::Stream &stream = h26x::encode(set);
    Host h(scripted::default_config(VOBRIN_DECODER_SOFTWARE));
    std::atomic<bool> stop{false};
    std::atomic<int> frames{0};
    std::vector<std::thread> app;
    for (int i = 0; i < 2; i++)
        app.emplace_back([&] {
            while (!stop)
                VobrinClientPollFrame(h.in, 0, count_frame, 50, &frames);
        });
    app.emplace_back([&] {
        int32_t w = 320;
        while (!stop) {
            VobrinClientSetDimensions(h.in, 0, w, 200, 1.5f);
            VobrinMessage m{};
            m.type = VOBRIN_MSG_MOUSE_MOTION;
            m.u.mouseMotion.x = w / 2;
            m.u.mouseMotion.y = 50;
            VobrinClientSendMessage(h.in, &m);
            VobrinClientStatus st;
            VobrinClientGetStatus(h.in, &st);
            w = w == 320 ? 640 : 320;
        }
    });
    for (const auto &f : stream.frames)
        ASSERT_EQ(h.video(0, 0, f), 0);
    EXPECT_TRUE(peertest::eventually([&] { return frames.load() > 0; }, 20000));
    stop = true;
    for (std::thread &t : app)
        t.join();
    VobrinClientStatus st{};
    ASSERT_EQ(VobrinClientGetStatus(h.in, &st), 0);
    EXPECT_EQ(st.decoder[0].width, 160u);
}

// The application end that the end-to-end tests reuse, against the scripted host: decoded
// frames of the stream's size, PCM at the tone's frequency and the host's events.
TEST(ClientStreamRaceTest, SinkTakesFramesToneAndEvents) {
    h26x::Settings set;
    set.width = 160;
    set.height = 96;
    set.frames = 4;
    const h26x::Stream &stream = h26x::encode(set);
    Host h(scripted::default_config(VOBRIN_DECODER_SOFTWARE));
    ClientSink sink(h.in);
    for (const auto &f : stream.frames)
        ASSERT_EQ(h.video(0, 0, f), 0);
    int err = 0;
    OpusEncoder *enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    ASSERT_NE(enc, nullptr);
    std::vector<opus_int16> pcm(960 * 2);
    for (int p = 0, t = 0; p < 25; p++) {
        for (int i = 0; i < 960; i++, t++)
            pcm[2 * i] = pcm[2 * i + 1] = opus_int16(8000 * sin(2 * M_PI * 440 * t / 48000.0));
        std::vector<uint8_t> packet(4000);
        int n = opus_encode(enc, pcm.data(), 960, packet.data(), opus_int32(packet.size()));
        ASSERT_GT(n, 0);
        packet.resize(size_t(n));
        ASSERT_EQ(h.audio(packet), 0);
    }
    opus_encoder_destroy(enc);
    ASSERT_EQ(h.control(control_rumble(2, 9, 8)), 0);
    ASSERT_TRUE(sink.wait([](const ClientSink &s) {
        return s.last_frame().width == 160 && s.pcm().size() >= 25 * 960 * 2 && !s.events().empty();
    }));
    sink.stop();
    EXPECT_EQ(sink.last_frame().height, 96u);
    EXPECT_GE(sink.last_frame().luma.size(), size_t(160) * 96);
    EXPECT_NEAR(ClientSink::tone_hz(sink.pcm()), 440, 10);
    EXPECT_EQ(sink.events()[0].type, uint32_t(VOBRIN_CLIENT_EVENT_RUMBLE));
}

} // namespace

// The host's audio thread over in-memory guests: submitted PCM comes out as Opus behind the
// audio header, or as fragmented MP4 for a container-2 guest, and decodes to what was submitted.
#include <gtest/gtest.h>
#include <math.h>
#include <opus/opus.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/system.h"
#include "base/thread.h"
#include "fixtures/fake_clock.h"
#include "session/control.h"
#include "host_fixture.h"
#include "mem_guest.h"
#include "session/host/host_audio.h"
#include "session/host/host_session.h"
#include "session/instance.h"
#include "sine.h"

using namespace hosttest;
using namespace sinetest;

namespace {

double rms(const std::vector<int16_t> &pcm) {
    double e = 0;
    for (int16_t v : pcm)
        e += double(v) * v;
    return sqrt(e / double(pcm.size()));
}

class HostAudio : public HostFixture {
  protected:
    void start() {
        host_ = make(true);
        // The start runs the session's audio thread.
        ASSERT_EQ(VobrinHostStart(host_, VOBRIN_HOST_GAME, nullptr, kHostToken), 0);
    }
    MemGuest *joined(uint32_t id, int32_t container) {
        return guests_.joined(host_, id, 1, container);
    }
    // Submits the sine until finished.
    void feed(uint32_t format, uint32_t rate, uint32_t block, bool mono = false) {
        feeder_ = std::make_unique<SineFeeder>(host_, format, rate, block, mono);
    }
    // The next message on channel 2 of the guest.
    std::vector<uint8_t> next_audio(MemGuest *g) {
        stream_conn *c = g->link.guest_conn();
        std::vector<uint8_t> buf(1 << 20);
        uint32_t len = 0;
        if (c->read(c->transport, 2, buf.data(), uint32_t(buf.size()), &len, 10000) != 0) return {};
        buf.resize(len);
        return buf;
    }
    // Decodes the guest's next packets behind their headers; frames of 960 stereo samples.
    std::vector<std::vector<int16_t>> decode(MemGuest *g, int count) {
        std::vector<std::vector<int16_t>> out;
        int error = 0;
        OpusDecoder *dec = opus_decoder_create(48000, 2, &error);
        for (int k = 0; k < count && dec != nullptr; k++) {
            std::vector<uint8_t> m = next_audio(g);
            if (m.size() <= HOST_AUDIO_HEADER_SIZE) break;
            std::vector<int16_t> frame(2 * 960);
            if (opus_decode(dec, m.data() + HOST_AUDIO_HEADER_SIZE,
                            int32_t(m.size() - HOST_AUDIO_HEADER_SIZE), frame.data(), 960,
                            0) != 960)
                break;
            out.push_back(std::move(frame));
        }
        opus_decoder_destroy(dec);
        return out;
    }
    // Drops what the guest has not read on channel 2.
    void drain(MemGuest *g) {
        stream_conn *c = g->link.guest_conn();
        std::vector<uint8_t> buf(1 << 16);
        uint32_t len = 0;
        while (c->read(c->transport, 2, buf.data(), uint32_t(buf.size()), &len, 0) == 0) {
        }
    }
    // Stops the feed, the host and its guests.
    void finish() {
        feeder_.reset();
        if (host_ != nullptr) destroy(host_);
        host_ = nullptr;
        guests_.clear();
    }
    void TearDown() override {
        finish();
        HostFixture::TearDown();
    }

    VobrinInstance *host_ = nullptr;
    MemGuests guests_;
    std::unique_ptr<SineFeeder> feeder_;
};

TEST(HostAudioParts, HeaderAndCentreCancel) {
    uint8_t h[HOST_AUDIO_HEADER_SIZE];
    host_audio_header(h, 960, VOBRIN_PCM_S16);
    const uint8_t want[] = {0, 0, 0, 0, 0xC0, 0x03, 0, 0, 0x80, 0xBB, 0, 0, 1, 2, 2};
    EXPECT_EQ(memcmp(h, want, sizeof want), 0);
    host_audio_header(h, 240, VOBRIN_PCM_F32);
    EXPECT_EQ(h[4], 240);
    EXPECT_EQ(h[13], 1);

    struct Case {
        double t, divisor;
    };
    for (const Case &c : {Case{0, 2.0}, Case{6.25, 2.0}, Case{28.125, 3.0}, Case{49, 44.75}})
        EXPECT_NEAR(host_audio_centre_divisor(c.t), c.divisor, 0.01) << c.t;
    int16_t pcm[] = {1000, 1000, 1000, -1000, -32768, 32767, 7, 0};
    host_audio_centre_cancel(pcm, 4, 2.0);
    const int16_t cancelled[] = {0, 0, 1000, 1000, -32767, -32767, 3, 3};
    EXPECT_EQ(memcmp(pcm, cancelled, sizeof pcm), 0);
}

TEST_F(HostAudio, SubmittedSineComesBackAsOpusBehindTheHeader) {
    struct Case {
        uint32_t format, rate, block;
        bool mono;
    };
    for (const Case &c :
         {Case{VOBRIN_PCM_S16, 48000, 480, false}, Case{VOBRIN_PCM_F32, 44100, 441, false},
          Case{VOBRIN_PCM_S16, 48000, 333, false}, Case{VOBRIN_PCM_F32, 48000, 480, true},
          Case{VOBRIN_PCM_S16, 44100, 1001, true}}) {
        SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.rate) + " " +
                     std::to_string(c.block) + (c.mono ? " mono" : ""));
        ASSERT_NO_FATAL_FAILURE(start());
        MemGuest *g = joined(1, VOBRIN_CONTAINER_RAW);
        feed(c.format, c.rate, c.block, c.mono);
        int error = 0;
        OpusDecoder *dec = opus_decoder_create(48000, 2, &error);
        ASSERT_EQ(error, OPUS_OK);
        std::vector<int16_t> decoded, frame(2 * 960);
        uint8_t format = c.rate == 48000 ? uint8_t(c.format) : uint8_t(VOBRIN_PCM_F32);
        uint8_t header[HOST_AUDIO_HEADER_SIZE];
        host_audio_header(header, 960, format);
        for (int k = 0; k < 60; k++) {
            std::vector<uint8_t> m = next_audio(g);
            ASSERT_GT(m.size(), size_t(HOST_AUDIO_HEADER_SIZE)) << k;
            ASSERT_EQ(memcmp(m.data(), header, HOST_AUDIO_HEADER_SIZE), 0) << k;
            const uint8_t *pkt = m.data() + HOST_AUDIO_HEADER_SIZE;
            int32_t len = int32_t(m.size() - HOST_AUDIO_HEADER_SIZE);
            EXPECT_EQ(opus_packet_get_nb_channels(pkt), 2);
            EXPECT_EQ(opus_packet_get_samples_per_frame(pkt, 48000) *
                          opus_packet_get_nb_frames(pkt, len),
                      960);
            EXPECT_EQ(opus_packet_get_bandwidth(pkt), OPUS_BANDWIDTH_FULLBAND);
            ASSERT_EQ(opus_decode(dec, pkt, len, frame.data(), 960, 0), 960);
            // After the start-up (the first cycle's centre cancel, the codec's delay), every
            // window holds each channel's tone at the submitted level.
            if (k >= 10) {
                for (int ch = 0; ch < 2; ch++) {
                    Fit f = fit(frame.data(), ch, ch == 1 && !c.mono ? 1500 : 1000);
                    EXPECT_NEAR(20 * log10(f.amplitude / kLevel), 0, 1) << k << " " << ch;
                    EXPECT_GE(f.snr_db, 20) << k << " " << ch;
                }
                decoded.insert(decoded.end(), frame.begin(), frame.end());
            }
        }
        opus_decoder_destroy(dec);
        if (!c.mono) {
            EXPECT_GT(tone_power(decoded, 0, 1000), 100 * tone_power(decoded, 0, 1500));
            EXPECT_GT(tone_power(decoded, 1, 1500), 100 * tone_power(decoded, 1, 1000));
        }
        finish();
    }
}

TEST_F(HostAudio, ContainerTwoGuestGetsFragmentedMp4Of240Samples) {
    ASSERT_NO_FATAL_FAILURE(start());
    MemGuest *g = joined(1, VOBRIN_CONTAINER_FMP4);
    feed(VOBRIN_PCM_S16, 48000, 480);
    std::vector<uint8_t> first = next_audio(g);
    ASSERT_GT(first.size(), size_t(678 + 108));
    EXPECT_EQ(memcmp(first.data() + 4, "ftyp", 4), 0);
    EXPECT_EQ(memcmp(first.data() + 678 + 4, "moof", 4), 0);
    EXPECT_EQ(zvk_load_be32(first.data() + 678 + 48), 240u); // default duration
    EXPECT_EQ(zvk_load_be64(first.data() + 678 + 72), 240u); // decode time
    for (uint32_t k = 1; k < 20; k++) {
        std::vector<uint8_t> m = next_audio(g);
        ASSERT_GT(m.size(), size_t(108));
        EXPECT_EQ(memcmp(m.data() + 4, "moof", 4), 0);
        EXPECT_EQ(zvk_load_be32(m.data() + 20), k); // sequence
        EXPECT_EQ(zvk_load_be64(m.data() + 72), 240u * (k + 1));
        const uint8_t *pkt = m.data() + 108;
        EXPECT_EQ(opus_packet_get_samples_per_frame(pkt, 48000) *
                      opus_packet_get_nb_frames(pkt, int32_t(m.size() - 108)),
                  240);
    }
}

// With the clock held, every block is read within 50 ms of the cycle's start: a 16-bit centred
// signal is cancelled to silence until the clock moves on; float is never cancelled.
TEST_F(HostAudio, CentreCancelSilencesOnlyTheCyclesFirst50Ms) {
    FakeClock clock;
    ASSERT_NO_FATAL_FAILURE(start());
    MemGuest *g = joined(1, VOBRIN_CONTAINER_RAW);
    feed(VOBRIN_PCM_S16, 48000, 480, true);
    for (const std::vector<int16_t> &frame : decode(g, 10))
        EXPECT_LT(rms(frame), 30);
    clock.advance_ms(60);
    // Packets encoded before the step still come; then only the signal.
    std::vector<std::vector<int16_t>> after = decode(g, 60);
    ASSERT_EQ(after.size(), 60u);
    size_t first_loud = 0;
    while (first_loud < after.size() && rms(after[first_loud]) < 30)
        first_loud++;
    ASSERT_LT(first_loud, 30u);
    for (size_t k = first_loud + 2; k < after.size(); k++)
        EXPECT_NEAR(rms(after[k]), kLevel / sqrt(2), kLevel / sqrt(2) * 0.12) << k;
    finish();

    ASSERT_NO_FATAL_FAILURE(start());
    g = joined(1, VOBRIN_CONTAINER_RAW);
    feed(VOBRIN_PCM_F32, 48000, 480, true);
    std::vector<std::vector<int16_t>> frames = decode(g, 20);
    ASSERT_EQ(frames.size(), 20u);
    for (size_t k = 5; k < frames.size(); k++)
        EXPECT_GT(rms(frames[k]), kLevel / 2) << k;
}

// Who gets audio: eligible, unpaused guests; a full send window drops only that guest's packet,
// a failing write ends only that guest.
TEST_F(HostAudio, GatingPausesFullWindowsAndFailedWrites) {
    host_ = make(true);
    ASSERT_EQ(VobrinHostStart(host_, VOBRIN_HOST_DESKTOP, nullptr, kHostToken), 0);
    host_session *s = host_->host;
    MemGuest *a = joined(1, VOBRIN_CONTAINER_RAW);
    MemGuest *b = joined(2, VOBRIN_CONTAINER_RAW);
    feed(VOBRIN_PCM_S16, 48000, 480);
    // A desktop host sends no media until the gate opens.
    stream_conn *ca = a->link.guest_conn();
    std::vector<uint8_t> buf(1 << 16);
    uint32_t len = 0;
    EXPECT_EQ(ca->read(ca->transport, 2, buf.data(), uint32_t(buf.size()), &len, 300), 2000);
    s->media_gate.store(HOST_MEDIA_EVERYONE);
    EXPECT_FALSE(next_audio(a).empty());
    EXPECT_FALSE(next_audio(b).empty());

    // A pauses its audio: nothing more comes to A, B goes on.
    ASSERT_EQ(a->send(control_words(CONTROL_PAUSE, 0, 1, 0)), 0);
    ASSERT_TRUE(eventually([&] {
        drain(a);
        return ca->read(ca->transport, 2, buf.data(), uint32_t(buf.size()), &len, 200) == 2000;
    }));
    drain(b);
    EXPECT_FALSE(next_audio(b).empty());
    ASSERT_EQ(a->send(control_words(CONTROL_PAUSE, 0, 0, 0)), 0);
    EXPECT_FALSE(next_audio(a).empty());

    // A's send window is full: its packets are dropped while it stays joined; B goes on.
    a->link.set_write_result(MemLink::HOST, 2000);
    drain(a);
    uint64_t writes = a->link.host_writes();
    EXPECT_TRUE(eventually([&] { return a->link.host_writes() >= writes + 5; }));
    EXPECT_EQ(ca->read(ca->transport, 2, buf.data(), uint32_t(buf.size()), &len, 0), 2000);
    EXPECT_EQ(s->joined_count.load(), 2);
    drain(b);
    EXPECT_FALSE(next_audio(b).empty());

    // A's write fails: A is ended, B goes on.
    a->link.set_write_result(MemLink::HOST, -12017);
    EXPECT_TRUE(eventually([&] { return s->joined_count.load() == 1; }));
    drain(b);
    EXPECT_FALSE(next_audio(b).empty());
}

} // namespace

// The host's video threads end to end: a game-mode host whose application submits a moving
// picture at 60 Hz streams it through the relay to test guests, raw and MPEG-TS, decoded by the
// project's decoder and checked by ffprobe and ffmpeg; and what the thread does around the
// frames (messages, eligibility, pauses, dormant guests, replacement, adaptation).
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/test_guest.h"
#include "base/time.h"
#include "peer/vud.h"
#include "session/control.h"
#include "session/host/host_guest.h"
#include "session/host/host_session.h"
#include "session/host/host_video_thread.h"
#include "session/media/media_files.h"
#include "session/media/sdk_log_lines.h"
#include "session/media/decoder_fixture.h"
#include "session/media/h26x.h"

namespace {

using testguest::GuestOptions;
using testguest::HostOptions;
using testguest::Message;
using testguest::TestGuest;
using testguest::TestHost;
using testguest::VideoFrame;

// The NAL unit types of an Annex-B access unit, in order.
std::vector<int> nal_types(const std::vector<uint8_t> &au) {
    std::vector<int> out;
    for (size_t i = 0; i + 3 < au.size(); i++) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            out.push_back(au[i + 3] & 0x1F);
            i += 2;
        }
    }
    return out;
}

uint8_t luma_of(const uint8_t *bgra) {
    return uint8_t(
        lround(16 + (0.2126 * bgra[2] + 0.7152 * bgra[1] + 0.0722 * bgra[0]) * 219 / 255));
}

// Luma PSNR of a decoded slot against a BGRA picture.
double psnr(const dectest::Slot &slot, const std::vector<uint8_t> &bgra, uint32_t w, uint32_t h) {
    const VobrinFrame &f = slot.header();
    if (f.width != w || f.height != h) return 0;
    const uint8_t *y = slot.bytes.get() + sizeof(VobrinFrame);
    double se = 0;
    for (uint32_t r = 0; r < h; r++)
        for (uint32_t c = 0; c < w; c++) {
            double d =
                double(luma_of(&bgra[(size_t(r) * w + c) * 4])) - y[size_t(r) * f.fullWidth + c];
            se += d * d;
        }
    double mse = se / (double(w) * h);
    return mse == 0 ? 99 : 10 * log10(255.0 * 255.0 / mse);
}

// Decodes the bodies from the first key frame on with the project's software decoder; the
// PSNR of the last picture against the best match among the submitted ones.
double decoded_match(const std::vector<std::vector<uint8_t>> &bodies, const TestHost &host) {
    dectest::Decoder dec;
    dectest::Slot slot;
    bool started = false;
    int decoded = 0;
    for (const std::vector<uint8_t> &b : bodies) {
        if (!started) {
            std::vector<int> t = nal_types(b);
            if (t.empty() || t[0] != 7) continue;
            if (dec.init(b) != 0) return 0;
            started = true;
        }
        uint32_t size = 0;
        if (dec.decode(b, slot.frame(), &size) == 0 && size > 0) decoded++;
    }
    if (decoded == 0) return 0;
    double best = 0;
    const uint32_t last = host.submitted();
    for (uint32_t n = last > 400 ? last - 400 : 0; n <= last; n++)
        best = std::max(best,
                        psnr(slot, host.picture(n), host.options().width, host.options().height));
    return best;
}

std::vector<std::vector<uint8_t>> bodies_of(const std::vector<VideoFrame> &frames) {
    std::vector<std::vector<uint8_t>> out;
    for (const VideoFrame &f : frames)
        out.push_back(f.body);
    return out;
}

// The SDK log's lines, kept while the object lives.
class Log {
  public:
    std::vector<std::string> with(const std::string &text) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (SdkLogLine &l : lines_.take())
            all_.push_back(std::move(l.text));
        std::vector<std::string> out;
        for (const std::string &l : all_)
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }
    bool wait(const std::string &text, size_t n = 1, int timeout_ms = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (with(text).size() < n) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

  private:
    SdkLogLines lines_;
    std::mutex mutex_;
    std::vector<std::string> all_;
};

// The listed guest of the host with the id (its record is the host's: read it only while the
// guest is listed, as a video thread does).
host_guest *listed(TestHost &host, uint32_t id) {
    host_session *s = host.session();
    zvk_mutex_guard guests(s->guest_mutex_1);
    for (ZVK_ListNode *n = ZVK_ListFirst(s->guests); n != nullptr; n = n->next) {
        auto *g = static_cast<host_guest *>(n->value);
        if (g->guest.id == id) return g;
    }
    return nullptr;
}

TEST(HostVideoThread, RawGuestDecodesTheSubmittedPicture) {
    Log log;
    TestHost host;
    ASSERT_TRUE(host.ok());
    TestGuest guest(host.instance());
    ASSERT_TRUE(guest.join(VOBRIN_CONTAINER_RAW));
    ASSERT_TRUE(guest.wait_video(0, 30));
    std::vector<VideoFrame> frames = guest.video(0);
    const VideoFrame &first = frames[0];
    EXPECT_EQ(first.generation, 1u);
    EXPECT_EQ(first.width, 320);
    EXPECT_EQ(first.height, 180);
    EXPECT_EQ(first.tail[0], 1);
    EXPECT_EQ(first.tail[1], 1);
    std::vector<int> types = nal_types(first.body);
    ASSERT_GE(types.size(), 3u) << [&] {
        std::string out;
        for (const std::string &l : log.with(""))
            out += "\nlog: " + l;
        for (size_t i = 0; i < std::min<size_t>(frames.size(), 8); i++) {
            out += "\nframe " + std::to_string(i) + " gen " + std::to_string(frames[i].generation) +
                   " bytes " + std::to_string(frames[i].body.size()) + " types";
            for (int t : nal_types(frames[i].body))
                out += " " + std::to_string(t);
        }
        return out;
    }();
    EXPECT_EQ(types[0], 7);
    EXPECT_EQ(types[1], 8);
    EXPECT_EQ(types[2], 5);
    ASSERT_TRUE(guest.wait_control(CONTROL_ENCODER_GENERATION));
    Message gen = guest.controls(CONTROL_ENCODER_GENERATION)[0];
    EXPECT_EQ(gen.a, 0u);
    EXPECT_EQ(gen.b, 1u);
    EXPECT_EQ(gen.c, 0u);
    EXPECT_GT(decoded_match(bodies_of(frames), host), 35.0);
}

} // namespace

namespace {

// Luma PSNR of two BGRA pictures of one size.
double psnr_bgra(const uint8_t *a, const std::vector<uint8_t> &b, uint32_t w, uint32_t h) {
    double se = 0;
    for (size_t i = 0; i < size_t(w) * h; i++) {
        double d = double(luma_of(a + 4 * i)) - luma_of(&b[4 * i]);
        se += d * d;
    }
    double mse = se / (double(w) * h);
    return mse == 0 ? 99 : 10 * log10(255.0 * 255.0 / mse);
}

std::vector<VideoFrame> of_generation(const std::vector<VideoFrame> &frames, uint32_t generation) {
    std::vector<VideoFrame> out;
    for (const VideoFrame &f : frames)
        if (f.generation == generation) out.push_back(f);
    return out;
}

std::vector<uint8_t> joined(const std::vector<VideoFrame> &frames) {
    std::vector<uint8_t> out;
    for (const VideoFrame &f : frames)
        out.insert(out.end(), f.body.begin(), f.body.end());
    return out;
}

int64_t number(std::map<std::string, std::string> &probe, const std::string &key) {
    auto it = probe.find(key);
    return it == probe.end() ? -1 : atoll(it->second.c_str());
}

} // namespace

// A raw and an MPEG-TS guest at once: the transport stream of the second passes ffprobe and
// ffmpeg, holds the very access units the raw guest received, and decodes to the picture.
TEST(HostVideoThread, MpegTsGuestBesideARawGuest) {
    TestHost host;
    ASSERT_TRUE(host.ok());
    TestGuest raw(host.instance(), {.id = 1, .name = "raw"});
    TestGuest ts(host.instance(), {.id = 2, .name = "ts", .seed = 2});
    ASSERT_TRUE(raw.join(VOBRIN_CONTAINER_RAW));
    ASSERT_TRUE(ts.join(VOBRIN_CONTAINER_MPEGTS));
    ASSERT_TRUE(ts.wait_video(0, 60));
    host.stop_submits();
    // Everything written has arrived once neither count moves for a while.
    size_t before = 0;
    ts.wait(
        [&] {
            size_t n = ts.count(1) + raw.count(1);
            bool still = n == before;
            before = n;
            return still;
        },
        10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::vector<VideoFrame> tsf = ts.video(0), rawf = raw.video(0);
    ASSERT_FALSE(tsf.empty());
    const uint32_t generation = tsf.back().generation;
    tsf = of_generation(tsf, generation);
    rawf = of_generation(rawf, generation);
    ASSERT_GE(tsf.size(), 20u);
    ASSERT_EQ(rawf.size(), tsf.size());
    ASSERT_EQ(nal_types(rawf[0].body).at(0), 7);
    for (const VideoFrame &f : tsf) {
        EXPECT_EQ(f.width, 320);
        EXPECT_EQ(f.height, 180);
        ASSERT_EQ(f.body.size() % 188, 0u);
    }

    mediafiles::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string ts_path = dir.path + "/guest.ts";
    ASSERT_TRUE(mediafiles::write_file(ts_path, joined(tsf)));
    std::map<std::string, std::string> probe = mediafiles::probe_ts(ts_path);
    EXPECT_EQ(probe["programs.program.0.program_id"], "1");
    EXPECT_EQ(probe["programs.program.0.pmt_pid"], "4096");
    EXPECT_EQ(probe["programs.program.0.pcr_pid"], "256");
    EXPECT_EQ(probe["streams.stream.0.codec_name"], "h264");
    EXPECT_EQ(probe["streams.stream.0.id"], "0x100");
    EXPECT_EQ(probe["streams.stream.0.width"], "320");
    EXPECT_EQ(probe["streams.stream.0.height"], "180");
    EXPECT_EQ(probe.count("streams.stream.1.index"), 0u);
    const size_t n = tsf.size();
    EXPECT_EQ(probe.count("packets.packet." + std::to_string(n - 1) + ".pts"), 1u);
    EXPECT_EQ(probe.count("packets.packet." + std::to_string(n) + ".pts"), 0u);
    // PTS from 0 at the key frame, rising by each measured frame interval: over the run, as
    // much as the frames' spacing where the guest received them.
    EXPECT_EQ(number(probe, "packets.packet.0.pts"), 0);
    for (size_t i = 1; i < n; i++)
        EXPECT_GT(number(probe, "packets.packet." + std::to_string(i) + ".pts"),
                  number(probe, "packets.packet." + std::to_string(i - 1) + ".pts"))
            << i;
    const double pts_ms =
        double(number(probe, "packets.packet." + std::to_string(n - 1) + ".pts")) / 90;
    const double arrival_ms =
        std::chrono::duration<double, std::milli>(tsf.back().at - tsf.front().at).count();
    EXPECT_NEAR(pts_ms, arrival_ms, 100 + arrival_ms * 0.1);

    EXPECT_TRUE(mediafiles::continuity_errors(ts_path).empty());
    EXPECT_TRUE(mediafiles::copy_h264(ts_path, dir.path + "/guest.h264") == joined(rawf));

    // Both decoders see the submitted picture: the project's on the raw guest's units, ffmpeg on
    // the transport stream.
    EXPECT_GT(decoded_match(bodies_of(rawf), host), 35.0);
    const std::string raw_path = dir.path + "/guest.bgra";
    mediafiles::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", ts_path, "-f", "rawvideo",
                     "-pix_fmt", "bgra", raw_path});
    std::vector<uint8_t> pictures = mediafiles::read_file(raw_path);
    const size_t picture_size = 320 * 180 * 4;
    ASSERT_GE(pictures.size(), picture_size);
    const uint8_t *last = pictures.data() + pictures.size() - picture_size;
    double best = 0;
    for (uint32_t k = 0; k <= host.submitted(); k++)
        best = std::max(best, psnr_bgra(last, host.picture(k), 320, 180));
    EXPECT_GT(best, 30.0);
}

// Frames from a second application context mid-stream: the old context is parked until the
// encoder that read it is gone, and the guest sees generation 2 begin with a key frame.
TEST(HostVideoThread, ReplacementFromASecondContextMidStream) {
    TestHost host;
    ASSERT_TRUE(host.ok());
    TestGuest guest(host.instance());
    ASSERT_TRUE(guest.join());
    ASSERT_TRUE(guest.wait_video(0, 20));
    host.new_context();
    ASSERT_TRUE(guest.wait([&] {
        std::vector<VideoFrame> f = guest.video(0);
        return of_generation(f, 2).size() >= 20;
    }));
    std::vector<VideoFrame> second = of_generation(guest.video(0), 2);
    EXPECT_EQ(nal_types(second[0].body).at(0), 7);
    EXPECT_TRUE(of_generation(guest.video(0), 3).empty());
    ASSERT_TRUE(guest.wait_control(CONTROL_ENCODER_GENERATION, 2));
    Message m = guest.controls(CONTROL_ENCODER_GENERATION)[1];
    EXPECT_EQ(m.a, 0u);
    EXPECT_EQ(m.b, 2u);
    EXPECT_GT(decoded_match(bodies_of(second), host), 35.0);
    frame_source *src = host.session()->streams[0].source;
    zvk_mutex_guard config(src->config_mutex);
    EXPECT_EQ(src->parked, nullptr);
    EXPECT_EQ(src->kind, uint32_t(FRAME_SOURCE_GL));
}

// Writes that report a full window make the guest dormant (logged once, nothing sent, probes
// only); the first probe that goes through brings it back with a new encoder's key frame.
TEST(HostVideoThread, DormantGuestComesBack) {
    Log log;
    TestHost host;
    ASSERT_TRUE(host.ok());
    TestGuest guest(host.instance(), {.scripted = true});
    ASSERT_TRUE(guest.join());
    ASSERT_TRUE(guest.wait_video(0, 10));
    guest.script(1, CONN_TIMEOUT);
    ASSERT_TRUE(log.wait("Client 'guest#1' went dormant"));
    const size_t frames = guest.count(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(guest.count(1), frames + 1); // one may have been on its way
    const uint32_t generation = guest.video(0).back().generation;
    guest.script(1, 0);
    ASSERT_TRUE(log.wait("Client 'guest#1' came back"));
    ASSERT_TRUE(guest.wait([&] { return guest.video(0).back().generation > generation; }));
    std::vector<VideoFrame> after = guest.video(0);
    size_t k = 0;
    while (after[k].generation <= generation)
        k++;
    EXPECT_EQ(nal_types(after[k].body).at(0), 7);
    EXPECT_EQ(log.with("went dormant").size(), 1u);
    EXPECT_EQ(guest.end_code(), 0);
}

// The same through a relay blackout: the host's window fills, the guest goes dormant, and once
// the link is back its acknowledgements let a probe through.
TEST(HostVideoThread, DormantThroughARelayBlackout) {
    Log log;
    TestHost host({.noise = true});
    ASSERT_TRUE(host.ok());
    {
        // A floor at the cap makes the encoder fill the link at once.
        zvk_mutex_guard guests(host.session()->guest_mutex_1);
        host.session()->settings.values[8] = 10;
    }
    TestGuest guest(host.instance());
    ASSERT_TRUE(guest.join());
    ASSERT_TRUE(guest.wait_video(0, 10));
    guest.relay().blackout(true);
    ASSERT_TRUE(log.wait("Client 'guest#1' went dormant", 1, 20000));
    const uint32_t generation = guest.video(0).back().generation;
    guest.relay().blackout(false);
    ASSERT_TRUE(log.wait("Client 'guest#1' came back", 1, 20000));
    ASSERT_TRUE(guest.wait([&] { return guest.video(0).back().generation > generation; }, 20000));
    EXPECT_EQ(guest.end_code(), 0);
}

// Any other write failure ends the guest with it.
TEST(HostVideoThread, AFailedWriteEndsTheGuest) {
    TestHost host;
    ASSERT_TRUE(host.ok());
    TestGuest guest(host.instance(), {.scripted = true});
    ASSERT_TRUE(guest.join());
    ASSERT_TRUE(guest.wait_video(0, 5));
    guest.script(1, -12345);
    ASSERT_TRUE(guest.wait_control(CONTROL_GOODBYE));
    EXPECT_EQ(int32_t(guest.controls(CONTROL_GOODBYE)[0].a), -12345);
    EXPECT_TRUE(guest.wait([&] { return guest.host_released(); }));
}

// A guest that paused its video gets no frames until it resumes.
TEST(HostVideoThread, PausedGuestGetsNoFrames) {
    TestHost host;
    ASSERT_TRUE(host.ok());
    TestGuest guest(host.instance());
    ASSERT_TRUE(guest.join());
    ASSERT_TRUE(guest.wait_video(0, 10));
    ASSERT_EQ(guest.send(control_pause(true, false)), 0);
    ASSERT_TRUE(guest.wait([&] {
        host_guest *g = listed(host, 1);
        return g != nullptr && host_guest_video_paused(g);
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150)); // what was on its way
    const size_t frames = guest.count(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(guest.count(1), frames);
    ASSERT_EQ(guest.send(control_pause(false, false)), 0);
    EXPECT_TRUE(guest.wait_video(0, frames + 10));
}

// Stream 1, once enabled, runs its own encoder and goes on channel 3.
TEST(HostVideoThread, StreamOneOnChannelThree) {
    TestHost host({.both_streams = true});
    ASSERT_TRUE(host.ok());
    TestGuest guest(host.instance());
    ASSERT_TRUE(guest.join());
    ASSERT_TRUE(guest.wait_video(0, 5));
    EXPECT_EQ(guest.count(3), 0u);
    ASSERT_EQ(guest.send(control_enable_stream(1, true)), 0);
    ASSERT_TRUE(guest.wait_video(1, 10));
    std::vector<VideoFrame> one = guest.video(1);
    EXPECT_EQ(one[0].generation, 1u);
    EXPECT_EQ(one[0].width, 320);
    EXPECT_EQ(nal_types(one[0].body).at(0), 7);
    EXPECT_GT(decoded_match(bodies_of(one), host), 35.0);
    ASSERT_TRUE(guest.wait([&] {
        for (const Message &m : guest.controls(CONTROL_ENCODER_GENERATION))
            if (m.a == 1 && m.b == 1) return true;
        return false;
    }));
    const size_t zero = guest.count(1);
    EXPECT_TRUE(guest.wait_video(0, zero + 5));
}

// The encode latency every 30 frames, the guest list every 120, and the cursor once its change
// has settled.
TEST(HostVideoThread, LatencyGuestListAndCursorMessages) {
    TestHost host;
    ASSERT_TRUE(host.ok());
    TestGuest guest(host.instance(), {.id = 7, .name = "seven"});
    ASSERT_TRUE(guest.join());
    ASSERT_TRUE(guest.wait_video(0, 125, 20000));
    std::vector<Message> latency = guest.controls(CONTROL_LATENCY);
    ASSERT_GE(latency.size(), 4u);
    for (const Message &m : latency) {
        EXPECT_EQ(m.a, 0u);
        EXPECT_GT(m.b, 0u);
        EXPECT_EQ(m.c, 0u);
    }
    ASSERT_TRUE(guest.wait_control(CONTROL_GUEST_LIST, 2));
    for (const Message &m : guest.controls(CONTROL_GUEST_LIST)) {
        EXPECT_EQ(m.b, 7u);
        std::string text(m.bytes.begin() + CONTROL_HEADER_SIZE, m.bytes.end());
        EXPECT_NE(text.find("seven"), std::string::npos) << text;
    }

    auto cursor_at = [&](int32_t x, int32_t y, uint8_t hidden) {
        VobrinCursor c{};
        c.positionX = x;
        c.positionY = y;
        c.hidden = hidden;
        return VobrinHostSubmitCursor(host.instance(), 0, &c, nullptr);
    };
    auto word = [](const Message &m, size_t at) {
        return uint32_t(m.bytes[at] << 8 | m.bytes[at + 1]);
    };
    ASSERT_EQ(cursor_at(10, 20, 1), 0);
    ASSERT_TRUE(guest.wait_control(CONTROL_CURSOR, 1));
    Message m = guest.controls(CONTROL_CURSOR)[0];
    ASSERT_EQ(m.bytes.size(), size_t(CONTROL_CURSOR_HEAD_SIZE));
    EXPECT_EQ(m.c, 0u);
    EXPECT_EQ(word(m, 24), 10u);
    EXPECT_EQ(word(m, 26), 20u);
    EXPECT_EQ(word(m, 32), 0x104u);
    // A move alone sends nothing; showing it again does.
    ASSERT_EQ(cursor_at(30, 40, 1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(guest.count_controls(CONTROL_CURSOR), 1u);
    ASSERT_EQ(cursor_at(30, 40, 0), 0);
    ASSERT_TRUE(guest.wait_control(CONTROL_CURSOR, 2));
    m = guest.controls(CONTROL_CURSOR)[1];
    EXPECT_EQ(word(m, 24), 30u);
    EXPECT_EQ(word(m, 32), 0x005u);
}

// The statistics line every 100 frames and the guest's metrics for the stream.
TEST(HostVideoThread, StatisticsLineAndMetrics) {
    Log log;
    TestHost host;
    ASSERT_TRUE(host.ok());
    TestGuest guest(host.instance());
    ASSERT_TRUE(guest.join());
    ASSERT_TRUE(log.wait("[0] FPS:", 1, 20000));
    const std::string line = log.with("[0] FPS:")[0];
    float fps = 0, mean = 0, largest = 0, bitrate = 0, current = 0;
    unsigned dropped = 0, fast = 0, slow = 0, cuts = 0;
    ASSERT_EQ(sscanf(line.c_str(), "[0] FPS:%f/%u, L:%f/%f, B:%f/%f, N:%u/%u/%u", &fps, &dropped,
                     &mean, &largest, &bitrate, &current, &fast, &slow, &cuts),
              9)
        << line;
    EXPECT_GT(fps, 0);
    EXPECT_GE(largest, mean);
    EXPECT_GE(current, 2.0f);
    EXPECT_LE(current, 10.0f);

    VobrinGuest *guests = nullptr;
    uint32_t n = VobrinHostGetGuests(host.instance(), 0xFF, &guests);
    ASSERT_EQ(n, 1u);
    const VobrinGuestMetrics &m = guests[0].metrics[0];
    EXPECT_GT(m.packetsSent, 0u);
    EXPECT_GT(m.encodeLatency, 0.0f);
    EXPECT_GE(m.networkLatency, 0.0f);
    EXPECT_GT(m.bitrate, 0.0f);
    EXPECT_EQ(guests[0].metrics[1].packetsSent, 0u);
    VobrinFree(guests);
}

// Desktop mode with media kept to owners: a non-owner is told it is blocked once and gets
// nothing, until the gate opens; then it is unblocked with a new encoder's key frame.
TEST(HostVideoThread, DesktopOwnersOnlyUntilTheGateOpens) {
    TestHost host({.mode = VOBRIN_HOST_DESKTOP});
    ASSERT_TRUE(host.ok());
    host_session *s = host.session();
    {
        host_guests_guard guests(s);
        s->settings_latest.values[0] = 1; // media to owners only
    }
    TestGuest owner(host.instance(), {.id = 1, .name = "owner", .owner = true});
    TestGuest other(host.instance(), {.id = 2, .name = "other", .seed = 2});
    ASSERT_TRUE(owner.join());
    ASSERT_TRUE(other.join());
    ASSERT_TRUE(owner.wait_video(0, 20));
    ASSERT_TRUE(other.wait_control(CONTROL_VIDEO_BLOCKED));
    EXPECT_EQ(other.controls(CONTROL_VIDEO_BLOCKED)[0].a, 1u);
    EXPECT_EQ(other.count(1), 0u);
    EXPECT_EQ(other.count_controls(CONTROL_VIDEO_BLOCKED), 1u);
    EXPECT_EQ(owner.count_controls(CONTROL_VIDEO_BLOCKED), 0u);
    {
        host_guests_guard guests(s);
        s->settings_latest.values[0] = 0;
    }
    ASSERT_TRUE(other.wait_video(0, 5));
    std::vector<Message> blocked = other.controls(CONTROL_VIDEO_BLOCKED);
    ASSERT_EQ(blocked.size(), 2u);
    EXPECT_EQ(blocked[1].a, 0u);
    std::vector<VideoFrame> f = other.video(0);
    EXPECT_EQ(nal_types(f[0].body).at(0), 7);
    EXPECT_GE(f[0].generation, 2u);
}

// A relay rate limit below the configured bitrate makes the target fall (a cut) while the guest
// goes on decoding; lifting it makes the target climb back. Never outside floor and cap.
TEST(HostVideoThread, AdaptationFollowsARateLimit) {
    Log log;
    TestHost host({.noise = true});
    ASSERT_TRUE(host.ok());
    TestGuest guest(host.instance());
    RelayImpairment limited;
    limited.rate_bps = 3000000;
    limited.queue_bytes = 30000;
    guest.relay().set(RelayDir::AtoB, limited);
    ASSERT_TRUE(guest.join());
    // The guest's value in the adaptation (its cuts and the target it allows, which with one
    // guest is the encoder's target), read under the mutex the pass runs under.
    struct Sample {
        uint32_t cuts;
        float value;
    };
    std::vector<Sample> samples;
    auto sample = [&] {
        zvk_mutex_guard guests(host.session()->guest_mutex_1);
        const vud_channel &ch = guest.host_transport()->channels[1];
        Sample x{ch.cuts, std::min(ch.rate_cap, std::max(ch.rate_floor, ch.rate))};
        samples.push_back(x);
        return x;
    };
    // Limited: the value climbs, the link congests, and a cut brings it down.
    float highest = 0;
    uint32_t cuts_at_highest = 0;
    ASSERT_TRUE(guest.wait(
        [&] {
            Sample x = sample();
            if (x.value > highest) highest = x.value, cuts_at_highest = x.cuts;
            return highest > 2.2f && x.cuts > cuts_at_highest && x.value < highest - 0.2f;
        },
        30000))
        << "highest " << highest << " cuts " << samples.back().cuts;
    // Lifted: it climbs back above the limit.
    guest.relay().set(RelayDir::AtoB, RelayImpairment{});
    ASSERT_TRUE(guest.wait([&] { return sample().value >= 4.5f; }, 30000));
    for (const Sample &x : samples) {
        EXPECT_GE(x.value, 2.0f);
        EXPECT_LE(x.value, 10.0f);
    }
    // The statistics lines show the target and, on a frame whose target moved, the cuts.
    ASSERT_TRUE(log.wait("[0] FPS:", 1, 20000));
    for (const std::string &l : log.with("[0] FPS:")) {
        float sum = 0, target = 0;
        unsigned fast = 0, slow = 0, cuts = 0;
        const size_t at = l.find("B:");
        ASSERT_NE(at, std::string::npos) << l;
        ASSERT_EQ(sscanf(l.c_str() + at, "B:%f/%f, N:%u/%u/%u", &sum, &target, &fast, &slow, &cuts),
                  5)
            << l;
        EXPECT_GE(target, 2.0f) << l;
        EXPECT_LE(target, 10.0f) << l;
        EXPECT_LE(cuts, samples.back().cuts) << l;
    }

    // The guest decoded throughout: every frame of every encoder from its key frame on.
    host.stop_submits();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<VideoFrame> frames = guest.video(0);
    dectest::Decoder dec;
    dectest::Slot slot;
    size_t decoded = 0, failed = 0;
    for (const VideoFrame &f : frames) {
        std::vector<int> types = nal_types(f.body);
        if (!types.empty() && types[0] == 7) ASSERT_EQ(dec.init(f.body), 0);
        if (dec.ctx == nullptr) continue;
        uint32_t size = 0;
        if (dec.decode(f.body, slot.frame(), &size) == 0)
            decoded++;
        else
            failed++;
    }
    EXPECT_EQ(failed, 0u);
    EXPECT_GT(decoded, frames.size() / 2);
}

// ---- The thread over a scripted frame source and encoder ----

namespace {

// A frame source whose frames come every 10 ms at a size the test sets, and an encoder whose
// results the test scripts; both installed on stream 0 of a host without an application.
struct Fake {
    std::atomic<uint16_t> width{64}, height{48};
    std::atomic<bool> no_context{false};
    std::atomic<uint32_t> cursor_calls{0};
    std::atomic<int32_t> init_result{0};
    std::atomic<int32_t> fail_encodes{0};   // the next this many encodes fail with -15002
    std::atomic<bool> fail_for_ever{false}; // from now on every encode fails
    std::atomic<bool> oversize_next{false}; // the next unit is longer than one message
    std::mutex mutex;
    std::vector<std::string> events; // "init WxH", "update <current>", "encode"
    void note(const std::string &e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};
Fake *fake = nullptr;

int32_t fake_wait(void *, uint32_t, uint8_t *, frame_info *info) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    info->time = ZVK_GetTime();
    info->new_frame = 1;
    return 0;
}
const source_device *fake_device(void *) {
    static const source_device device{0, nullptr};
    return &device;
}
int32_t fake_get_frame(void *, uint32_t, const source_frame **out) {
    static const source_frame frame{};
    *out = &frame;
    return 0;
}
void fake_size(void *, uint16_t *w, uint16_t *h, int32_t *format) {
    *w = fake->width.load();
    *h = fake->height.load();
    *format = 5;
}
void fake_cursor(int32_t *x, int32_t *y, uint8_t *hidden, frame_source *) {
    fake->cursor_calls.fetch_add(1);
    *x = *y = -1;
    *hidden = 0;
}

struct FakeEncoder {
    uint32_t encodes = 0;
    std::vector<uint8_t> unit;
};
void fake_destroy(void **ctx) {
    delete static_cast<FakeEncoder *>(*ctx);
    *ctx = nullptr;
}
int32_t fake_init(void **ctx, const source_device *, uint32_t w, uint32_t h, int32_t,
                  const encoder_params *) {
    *ctx = new FakeEncoder;
    fake->note("init " + std::to_string(w) + "x" + std::to_string(h));
    return fake->init_result.load();
}
void fake_update(void *, const encoder_params *p) {
    char text[32];
    snprintf(text, sizeof text, "update %.2f", p->current_bitrate);
    fake->note(text);
}
void fake_frame_done(void *) {}
int32_t fake_encode(void *opaque, const source_frame *, const uint8_t **data, uint32_t *size) {
    auto *e = static_cast<FakeEncoder *>(opaque);
    fake->note("encode");
    if (e->encodes++ == 0) return VTE_NO_OUTPUT_YET;
    if (fake->fail_for_ever.load()) return VTE_ERR_ENCODE;
    int32_t left = fake->fail_encodes.load();
    if (left > 0 && fake->fail_encodes.compare_exchange_strong(left, left - 1))
        return VTE_ERR_ENCODE;
    const bool key = e->encodes == 2;
    e->unit =
        key ? std::vector<uint8_t>{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, 3}
            : std::vector<uint8_t>{0, 0, 0, 1, 0x41, 9, 9, 9};
    if (fake->oversize_next.exchange(false)) e->unit.resize(VUD_MAX_MESSAGE, 0x11);
    *data = e->unit.data();
    *size = uint32_t(e->unit.size());
    return 0;
}
bool fake_query() {
    return true;
}
const encoder_ops fake_encoder = {fake_destroy,    fake_init,   fake_update,
                                  fake_frame_done, fake_encode, fake_query};

class HostVideoScripted : public ::testing::Test {
  protected:
    void SetUp() override {
        fake = &state;
        host_video_encoder_seam = &fake_encoder;
        host = std::make_unique<TestHost>(HostOptions{.submit = false});
        ASSERT_TRUE(host->ok());
    }
    void TearDown() override {
        host.reset();
        host_video_encoder_seam = nullptr;
        fake = nullptr;
    }
    // The scripted source on stream 0, then a guest joined.
    std::unique_ptr<TestGuest> start(const GuestOptions &options = {}) {
        frame_source *src = host->session()->streams[0].source;
        {
            zvk_mutex_guard config(src->config_mutex);
            zvk_mutex_guard frame(src->frame_mutex);
            src->ops = frame_source_ops{};
            src->ops.wait_frame = fake_wait;
            src->ops.get_device = fake_device;
            src->ops.get_frame = fake_get_frame;
            src->ops.get_size = fake_size;
            src->ops.get_cursor = fake_cursor;
            src->ctx = state.no_context ? nullptr : &state;
            src->kind = 2;
        }
        auto guest = std::make_unique<TestGuest>(host->instance(), options);
        EXPECT_TRUE(guest->join());
        return guest;
    }
    Fake state;
    std::unique_ptr<TestHost> host;
};

} // namespace

// 3840 x 2160 is encoded; a pixel more either way ends stream 0 for every guest with -13009.
TEST_F(HostVideoScripted, SizeBounds) {
    state.width = 3840;
    state.height = 2160;
    std::unique_ptr<TestGuest> guest = start();
    ASSERT_TRUE(guest->wait_video(0, 3));
    EXPECT_EQ(guest->video(0)[0].width, 3840);
    EXPECT_EQ(guest->video(0)[0].height, 2160);
    guest.reset();
    for (auto [w, h] : {std::pair{3841, 2160}, std::pair{3840, 2161}}) {
        SCOPED_TRACE(w);
        state.width = uint16_t(w);
        state.height = uint16_t(h);
        TestGuest g(host->instance(), {.id = uint32_t(w + h)});
        ASSERT_TRUE(g.join());
        ASSERT_TRUE(g.wait_control(CONTROL_GOODBYE));
        EXPECT_EQ(int32_t(g.controls(CONTROL_GOODBYE)[0].a), HOST_VIDEO_TOO_LARGE);
        EXPECT_EQ(g.count(1), 0u);
        EXPECT_TRUE(g.wait([&] { return g.host_released(); }));
    }
}

// In game mode a failed encoder initialisation ends the stream with -15000, logged.
TEST_F(HostVideoScripted, EncoderInitFailureEndsTheStream) {
    Log log;
    state.init_result = -4242;
    std::unique_ptr<TestGuest> guest = start();
    ASSERT_TRUE(guest->wait_control(CONTROL_GOODBYE));
    EXPECT_EQ(int32_t(guest->controls(CONTROL_GOODBYE)[0].a), VTE_ERR_INIT);
    EXPECT_EQ(log.with("* encode_init[119] = -4242").size(), 1u);
}

// Every encoder that starts is given the adaptation's target before its first frame, and the
// generation counts the encoders of the cycle.
TEST_F(HostVideoScripted, EveryNewEncoderGetsTheTarget) {
    Log log;
    std::unique_ptr<TestGuest> guest = start();
    ASSERT_TRUE(guest->wait_video(0, 5));
    host->session()->streams[0].reinit.store(1); // as a guest's flags change would
    ASSERT_TRUE(guest->wait([&] { return guest->video(0).back().generation == 2; }));
    std::vector<std::string> e = state.taken();
    std::vector<size_t> inits;
    for (size_t i = 0; i < e.size(); i++)
        if (e[i].rfind("init", 0) == 0) inits.push_back(i);
    ASSERT_GE(inits.size(), 2u);
    for (size_t i : inits) {
        EXPECT_EQ(e[i], "init 64x48");
        ASSERT_LT(i + 1, e.size());
        EXPECT_EQ(e[i + 1], "update 2.00");
    }
    EXPECT_EQ(log.with("encode_x      = 64").size(), inits.size());
    EXPECT_EQ(log.with("encode_y      = 48").size(), inits.size());
}

// One failed encode skips that frame and restarts the encoder (a key frame follows); the
// stream ends only once no encode has worked for a second.
TEST_F(HostVideoScripted, FailedEncodes) {
    std::unique_ptr<TestGuest> guest = start();
    ASSERT_TRUE(guest->wait_video(0, 5));
    state.fail_encodes = 1;
    ASSERT_TRUE(guest->wait([&] { return guest->video(0).back().generation == 2; }));
    std::vector<VideoFrame> f = guest->video(0);
    size_t k = 0;
    while (f[k].generation < 2)
        k++;
    EXPECT_EQ(nal_types(f[k].body).at(0), 7);
    EXPECT_EQ(guest->count_controls(CONTROL_GOODBYE), 0u);

    const auto begin = std::chrono::steady_clock::now();
    state.fail_for_ever = true;
    ASSERT_TRUE(guest->wait_control(CONTROL_GOODBYE));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1000));
    EXPECT_EQ(int32_t(guest->controls(CONTROL_GOODBYE)[0].a), VTE_ERR_ENCODE);
}

// A unit longer than one message is not written and does not make the guest dormant; it is
// logged once and the next frame is a new encoder's key frame.
TEST_F(HostVideoScripted, UnitAboveOneMessage) {
    Log log;
    std::unique_ptr<TestGuest> guest = start({.name = "big"});
    ASSERT_TRUE(guest->wait_video(0, 5));
    state.oversize_next = true;
    ASSERT_TRUE(guest->wait([&] { return guest->video(0).back().generation == 2; }));
    state.oversize_next = true;
    ASSERT_TRUE(guest->wait([&] { return guest->video(0).back().generation == 3; }));
    for (const VideoFrame &f : guest->video(0))
        EXPECT_LT(f.body.size(), 100u);
    EXPECT_EQ(log.with("too long for client 'big#1'").size(), 1u);
    EXPECT_TRUE(log.with("went dormant").empty());
    host_guest *g = listed(*host, 1);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->dormant.load(), 0);
}

// A source without a context (a submit that found none) is not waited on: the passes sleep
// the frame wait instead of spinning.
TEST_F(HostVideoScripted, NoContextDoesNotSpin) {
    state.no_context = true;
    std::unique_ptr<TestGuest> guest = start();
    ASSERT_TRUE(guest->wait([&] { return state.cursor_calls.load() > 0; }));
    const uint32_t before = state.cursor_calls.load();
    const auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // A pass per 60 ms, bounded by the time that really went by (a loaded machine oversleeps);
    // a spinning thread makes thousands.
    const auto slept = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begin);
    EXPECT_LE(state.cursor_calls.load() - before, uint32_t(slept.count() / 30 + 2));
    EXPECT_EQ(guest->count(1), 0u);
}

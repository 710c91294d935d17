// The client's session threads and calls against a scripted host on a VUD pair: what the video
// thread tells the host, decoder choice and the decode results, the generation drop, the host's
// control messages as state and events, Opus audio into PCM, and the input and view calls.
#include <gtest/gtest.h>

#include <math.h>
#include <opus/opus.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "VideoToolbox/VTHardware.h"
#include "base/image.h"
#include "base/memory.h"
#include "fixtures/codec/h26x_vectors.h"
#include "fixtures/fake_clock.h"
#include "peer/vud.h"
#include "session/media/decoder.h"
#include "session/scripted_host.h"

namespace {

using scripted::default_config;
using scripted::Host;
using scripted::Msg;

// Access units the NAL search can tell apart: an SPS first, or a slice first.
const std::vector<uint8_t> kKeyUnit = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88};
// 0x41 has NAL type 1 in its low five bits, a slice that is not a key picture, whereas kKeyUnit
// holds 0x67 (type 7, SPS) and then 0x65 (type 5, IDR slice). No parameter set comes with it, so a
// decoder cannot be started from this unit.
const std::vector<uint8_t> kDeltaUnit = {0, 0, 0, 1, 0x41, 0x9a, 0x10};

// A decoder row whose results the test sets: which kinds fail to start, what decode returns, and
// the size of the pictures it makes (each carries a counter in its first plane byte).
struct Script {
    // Guards the fields below, because the scripted row runs on the session's video thread while
    // the test thread sets results and reads counts.
    std::mutex m;
    // Indexed by decoder kind; a nonzero entry makes that kind's init fail with exactly this code.
    int32_t init_result[3] = {0, 0, 0};
    // The kinds in the order their inits were called, failed attempts included.
    std::vector<int32_t> tried;
    std::vector<int32_t> decode_results; // taken in order; 0 once they run out
    uint32_t width = 64, height = 32;
    // Raised before it is written, so a picture never shares its number with the one before it.
    // TearDown leaves it running, so tests compare with its current value and not with a fixed
    // number.
    uint8_t counter = 0;
    // Counts the calls to decode whatever they return; tests wait on it to learn that a unit has
    // reached the decoder.
    uint32_t decodes = 0;
} g_script;

// The table holds plain function pointers with no room for a context, so the kind is a template
// argument: each row gets its own init that knows its index.
template <int Kind>
int32_t scripted_init(void **ctx, const uint8_t *, int32_t, const nal_info *, uint8_t) {
    std::lock_guard<std::mutex> lock(g_script.m);
    // Recorded before the failure check, so that a kind that refuses to start still shows up in
    // the order the tests compare.
    g_script.tried.push_back(Kind);
    if (g_script.init_result[Kind] != 0) {
        *ctx = nullptr;
        return g_script.init_result[Kind];
    }
    *ctx = ZVK_Alloc(1, 8);
    // The eight bytes are never read. They give the session a context that is not null, which
    // scripted_destroy later frees.
    return 0;
}

// Takes the next scripted result, or 0 when none is left, and on 0 writes a picture header
// followed by a single plane byte. A result other than 0 leaves the frame untouched and reports a
// size of 0.
int32_t scripted_decode(void *, uint8_t *, int32_t, VobrinFrame *frame, uint32_t *size,
                        const nal_info *) {
    std::lock_guard<std::mutex> lock(g_script.m);
    // Counted before the result is chosen, so a call that fails or finds no slot counts as well.
    g_script.decodes++;
    int32_t r = 0;
    if (!g_script.decode_results.empty()) {
        r = g_script.decode_results.front();
        g_script.decode_results.erase(g_script.decode_results.begin());
    }
    *size = 0;
    // Success needs somewhere to put the picture. By this point the call has been counted and its
    // scripted result used up, so a unit without a slot still shifts the script by one.
    if (r == 0 && frame == nullptr) return VOBRIN_DECODE_NO_SLOT;
    if (r == 0) {
        frame->format = VOBRIN_FORMAT_I420;
        frame->width = g_script.width;
        frame->height = g_script.height;
        frame->fullWidth = g_script.width;
        frame->fullHeight = g_script.height;
        // Only one plane byte exists, whatever width and height claim. A callback used with this
        // row must not read planes by the picture's dimensions.
        frame->size = 1;
        // The planes start straight after the header, which is where on_frame finds the counter.
        reinterpret_cast<uint8_t *>(frame + 1)[0] = ++g_script.counter;
        *size = sizeof(VobrinFrame) + 1;
    }
    return r;
}

// Takes no lock on g_script. KindOrdersWhenInitsFail resets its host while holding that mutex, so
// locking here could hang it.
void scripted_destroy(void **ctx) {
    if (ctx == nullptr) return;
    ZVK_Free(*ctx);
    *ctx = nullptr;
}

// Shared by the three rows, so the kinds cannot be told apart by the capabilities they report.
void scripted_query(decoder_caps *h264, decoder_caps *hevc) {
    *h264 = {1, 0, 0};
    *hevc = {1, 0, 0};
}

// The position in the table is the kind's number, so scripted_init<N> has to stay at index N or
// the recorded order would name the wrong kinds. The tests see index 0 reported as "Software" and
// index 1 as "Hardware".
const decoder_kind kScripted[DECODER_KINDS] = {
    {scripted_init<0>, scripted_decode, scripted_destroy, scripted_query, 0},
    {scripted_init<1>, scripted_decode, scripted_destroy, scripted_query, 0},
    {scripted_init<2>, scripted_decode, scripted_destroy, scripted_query, 1},
};

// Owns the host of the running test and puts back the process-wide state that tests change: the
// decoder table, the hardware knobs and g_script. Without that, one test's script would leak into
// the next.
class ClientStreamTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // The host goes first, so the table and the script are not changed under a session that
        // may still be using them.
        host_.reset();
        client_decoder_kinds = decoder_table;
        // Replaces the 1 or 0 that the test with the real decoders forces, so its last row does
        // not decide what later tests get.
        vobrin_vt_set_hardware_decode(kCMVideoCodecType_H264, -1);
        vobrin_vt_set_hardware_decode(kCMVideoCodecType_HEVC, -1);
        std::lock_guard<std::mutex> lock(g_script.m);
        g_script.init_result[0] = g_script.init_result[1] = g_script.init_result[2] = 0;
        g_script.tried.clear();
        g_script.decode_results.clear();
        g_script.width = 64;
        g_script.height = 32;
        g_script.decodes = 0;
    }

    // Starts a session on the scripted table, or with false on whatever table is current, which
    // after TearDown is the real one. A test that starts several hosts resets host_ between them,
    // because make_unique builds the new host before the assignment drops the old one.
    Host &start(const VobrinClientConfig &config, bool scripted_decoder = true) {
        // The table is swapped before the host exists, since the session's threads may look at it
        // as soon as they run.
        if (scripted_decoder) client_decoder_kinds = kScripted;
        host_ = std::make_unique<Host>(config);
        return *host_;
    }

    // Ignores the result of the status call: st starts zeroed, so fields that are not filled read
    // as 0 and a waiting loop simply tries again.
    static VobrinDecoderStatus decoder_status(Host &h, uint8_t stream = 0) {
        VobrinClientStatus st{};
        VobrinClientGetStatus(h.in, &st);
        return st.decoder[stream];
    }

    std::unique_ptr<Host> host_;
};

// Takes the lock for each read, so it can be polled while the video thread decodes. Do not call it
// with g_script.m held: the mutex is not recursive.
uint32_t decodes() {
    std::lock_guard<std::mutex> lock(g_script.m);
    return g_script.decodes;
}

// What on_frame saw: the values of the latest frame, and in calls the number of frames handed over
// so far.
struct Polled {
    uint32_t width = 0, height = 0;
    uint8_t counter = 0;
    int calls = 0;
};

// The opaque pointer must be a Polled. Just one plane byte is read, because the scripted frames
// have no more than that.
void on_frame(const VobrinFrame *frame, const void *planes, void *opaque) {
    auto *p = static_cast<Polled *>(opaque);
    p->width = frame->width;
    p->height = frame->height;
    p->counter = static_cast<const uint8_t *>(planes)[0];
    p->calls++;
}

// --- What the video threads tell the host at the start ---

TEST_F(ClientStreamTest, StartMessagesFollowTheConfiguration) {
    // One configuration for stream 0 and the messages expected from it. Only h265 is also copied
    // to stream 1, whose own flags message is checked too.
    struct Row {
        const char *name;
        int32_t decoder;
        uint8_t h265, ffmpeg;
        int32_t res_x, res_y;
        bool ffmpeg_request;
        // The number expected after "_flags" in the settings text: 1 only in the row that has both
        // h265 and the hardware decoder.
        uint32_t flags;
    } rows[] = {
        {"hardware", VOBRIN_DECODER_HARDWARE, 0, 0, 1280, 720, false, 0},
        {"software with h265 keeps flags 0", VOBRIN_DECODER_SOFTWARE, 1, 0, 0, 0, false, 0},
        {"hardware with h265 accepts HEVC", VOBRIN_DECODER_HARDWARE, 1, 0, 640, 360, false, 1},
        {"ffmpeg refused by the callback", VOBRIN_DECODER_SOFTWARE, 0, 1, 0, 0, true, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        VobrinClientConfig c = default_config(r.decoder);
        c.video[0].h265 = c.video[1].h265 = r.h265;
        c.video[0].ffmpeg = r.ffmpeg;
        c.video[0].resolutionX = r.res_x;
        c.video[0].resolutionY = r.res_y;
        // Uses the real table, as no video is sent here and only the opening messages matter.
        Host &h = start(c, false);
        // Collects what arrives ahead of the settings. The streams have their own threads, so
        // stream 1's flags or the FFmpeg request may come first and would otherwise be lost to the
        // checks below.
        std::vector<Msg> before;
        Msg m;
        ASSERT_TRUE(h.read_type(CONTROL_STREAM_SETTINGS, &m, 5000, &before));
        // Compared as one string, so the order of the keys and the absence of spaces are part of
        // what is checked.
        EXPECT_EQ(m.text(), "{\"_version\":1,\"_max_w\":0,\"_max_h\":0,\"_flags\":" +
                                std::to_string(r.flags) +
                                ",\"resolutionX\":" + std::to_string(r.res_x) +
                                ",\"resolutionY\":" + std::to_string(r.res_y) +
                                ",\"mediaContainer\":0,\"refreshRate\":60}");
        Msg flags;
        std::vector<Msg> all = before;
        for (const Msg &x : h.drain(300))
            all.push_back(x);
        bool saw19 = false, saw13 = false;
        for (const Msg &x : all) {
            if (x.h.type == CONTROL_FFMPEG_REQUEST) saw19 = true;
            if (x.h.type == CONTROL_STREAM_FLAGS) {
                saw13 = true;
                EXPECT_EQ(x.h.a, 1u);
                EXPECT_EQ(x.h.c, 0u);
                // The second field repeats the HEVC choice: h265 with decoder 0 (software) gives
                // 0, h265 with hardware gives 1, and without h265 it is 0 for either decoder.
                EXPECT_EQ(x.h.b, r.h265 && r.decoder != 0 ? 1u : 0u);
            }
        }
        EXPECT_EQ(saw19, r.ffmpeg_request);
        EXPECT_TRUE(saw13) << "stream 1 announces its flags";
        host_.reset();
    }
}

TEST_F(ClientStreamTest, DecoderIndexOutOfRangeEndsTheStreamWithoutSettings) {
    // The kinds are 0, 1 and 2, so 3 is the first index past the table.
    VobrinClientConfig c = default_config(3);
    Host &h = start(c);
    Msg m;
    // Nothing can signal that a message will not come, so the test waits half a second for it and
    // then reads the error from the status.
    EXPECT_FALSE(h.read_type(CONTROL_STREAM_SETTINGS, &m, 500));
    EXPECT_EQ(VobrinClientGetStatus(h.in, nullptr), VOBRIN_ERR_DECODER_KIND);
}

// --- Decoding with the real decoders ---

TEST_F(ClientStreamTest, RealDecodersInTheirOrderWithTheHardwareKnobOff) {
    h26x::Settings set;
    set.width = 160;
    set.height = 96;
    set.frames = 4;
    const h26x::Stream &stream = h26x::encode(set);
    // chosen is what the configuration asks for, while name and index describe the decoder that
    // ends up running. In the second row they differ: hardware is asked for, the knob is 0, and
    // the stream runs on index 0.
    struct Row {
        int32_t chosen;
        bool hardware;
        const char *name;
        int32_t index;
    } rows[] = {
        {VOBRIN_DECODER_HARDWARE, true, "Hardware", 1},
        {VOBRIN_DECODER_HARDWARE, false, "Software", 0},
        {VOBRIN_DECODER_SOFTWARE, false, "Software", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.chosen) + (r.hardware ? " hw" : " no hw"));
        // Set before the session starts, because the decoder is created on the session's own
        // threads.
        vobrin_vt_set_hardware_decode(kCMVideoCodecType_H264, r.hardware ? 1 : 0);
        Host &h = start(default_config(r.chosen), false);
        for (const auto &f : stream.frames)
            ASSERT_EQ(h.video(0, 0, f), 0);
        Polled p;
        // Waits for both signs of success, a frame through the callback and the width in the
        // status, so the checks below do not depend on which of them appears first.
        ASSERT_TRUE(peertest::eventually([&] {
            VobrinClientPollFrame(h.in, 0, on_frame, 100, &p);
            return p.calls > 0 && decoder_status(h).width == 160;
        }));
        EXPECT_EQ(p.width, 160u);
        EXPECT_EQ(p.height, 96u);
        VobrinDecoderStatus d = decoder_status(h);
        EXPECT_STREQ(d.name, r.name);
        EXPECT_EQ(d.index, r.index);
        EXPECT_EQ(d.height, 96u);
        EXPECT_EQ(d.h265, 0);
        Msg m;
        ASSERT_TRUE(h.read_type(CONTROL_LATENCY, &m)) << "the first timed frame reports at once";
        EXPECT_EQ(m.h.c, 0u);
        // Ends this session before the next row changes the hardware knob.
        host_.reset();
    }
}

// --- Decoding through the scripted row ---

TEST_F(ClientStreamTest, KindOrdersWhenInitsFail) {
    // fail holds each kind's init result by index, and tried is the exact order expected. In the
    // last row kind 1 fails with -11 and then kind 0 with -10, so -10 is the stream's status. Kind
    // 2 would start, yet it is not tried.
    struct Row {
        int32_t chosen;
        int32_t fail[3];
        std::vector<int32_t> tried;
        const char *name; // NULL: the stream ends
    } rows[] = {
        {0, {0, 0, 0}, {0}, "Software"},
        {0, {-10, 0, 0}, {0, 1}, "Hardware"},
        {1, {0, -10, 0}, {1, 0}, "Software"},
        {1, {-10, -11, 0}, {1, 0}, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.chosen);
        {
            // The block releases the lock before the host starts, since scripted_init takes it on
            // the video thread. The lists are cleared by hand because TearDown runs once per test
            // and not once per row.
            std::lock_guard<std::mutex> lock(g_script.m);
            memcpy(g_script.init_result, r.fail, sizeof r.fail);
            g_script.tried.clear();
            g_script.decodes = 0;
        }
        Host &h = start(default_config(r.chosen));
        // The unit begins with an SPS, which gives the stream what it needs to start a decoder;
        // the inits are tried on its arrival.
        ASSERT_EQ(h.video(0, 0, kKeyUnit), 0);
        if (r.name != nullptr) {
            // A decode can happen only after some init has succeeded, so by now the list of tried
            // kinds is complete.
            ASSERT_TRUE(peertest::eventually([&] { return decodes() > 0; }));
            EXPECT_STREQ(decoder_status(h).name, r.name);
        } else {
            ASSERT_TRUE(peertest::eventually([&] {
                return VobrinClientGetStatus(h.in, nullptr) == -10;
            })) << "the first init failure to be tried last is reported";
        }
        // Still held when host_.reset() runs at the end of the row, which is why a unit must not
        // be left waiting for scripted_decode here.
        std::lock_guard<std::mutex> lock(g_script.m);
        EXPECT_EQ(g_script.tried, r.tried);
        host_.reset();
    }
}

TEST_F(ClientStreamTest, FfmpegChosenTriesAllThreeKinds) {
    // The FFmpeg kind is the chosen one only through the dependency callback, which always says
    // no; its order is checked through the selection's own rule by setting the kind directly.
    {
        // Kinds 2 and 1 refuse to start, so the search has to go through the whole order 2, 1, 0
        // before it finds one that works.
        std::lock_guard<std::mutex> lock(g_script.m);
        g_script.init_result[2] = -19;
        g_script.init_result[1] = -10;
    }
    Host &h = start(default_config(VOBRIN_DECODER_FFMPEG));
    ASSERT_EQ(h.video(0, 0, kKeyUnit), 0);
    ASSERT_TRUE(peertest::eventually([&] { return decodes() > 0; }));
    EXPECT_STREQ(decoder_status(h).name, "Software");
    std::lock_guard<std::mutex> lock(g_script.m);
    EXPECT_EQ(g_script.tried, (std::vector<int32_t>{2, 1, 0}));
}

TEST_F(ClientStreamTest, DecodeResults) {
    Host &h = start(default_config(VOBRIN_DECODER_SOFTWARE));
    // 1001: no frame but timed (message 21 at once); 1000: nothing; 1003: the decoder goes and
    // the host is asked to remake the stream.
    {
        // One result for each of the three units sent below, in the same order. They are set
        // before the first unit so that none of them falls back to the default of 0.
        std::lock_guard<std::mutex> lock(g_script.m);
        g_script.decode_results = {VOBRIN_DECODE_MORE_DATA, VOBRIN_DECODE_NO_SLOT,
                                   VOBRIN_DECODE_REMAKE};
    }
    ASSERT_EQ(h.video(0, 0, kKeyUnit), 0);
    Msg m;
    // Read before the next unit goes out, which ties the latency message to the first result, the
    // one without a picture.
    ASSERT_TRUE(h.read_type(CONTROL_LATENCY, &m));
    ASSERT_EQ(h.video(0, 0, kDeltaUnit), 0);
    ASSERT_EQ(h.video(0, 0, kDeltaUnit), 0);
    // Stream 1's announcement {1, flags, 0} may come first.
    do
        ASSERT_TRUE(h.read_type(CONTROL_STREAM_FLAGS, &m));
    while (m.h.a == 1 && m.h.c == 0);
    // A flags message with 1 in its last field is the request to remake the stream, here for
    // stream 0; the announcement skipped above has 0 there.
    EXPECT_EQ(m.h.a, 0u);
    EXPECT_EQ(m.h.c, 1u);
    Polled p;
    // None of the three results made a picture, so a poll that does not wait finds nothing.
    EXPECT_EQ(VobrinClientPollFrame(h.in, 0, on_frame, 0, &p), VOBRIN_TIMEOUT);
    // Another failure ends the stream with its code.
    ASSERT_EQ(h.video(0, 0, kKeyUnit), 0);
    // The fourth decode belongs to this key unit: the decoder dropped by the third result has been
    // rebuilt, and the script has run out, so the call succeeds.
    ASSERT_TRUE(peertest::eventually([&] { return p.calls > 0 || decodes() >= 4; }));
    {
        // Set only after the fourth decode has been seen. Any earlier and the key unit could take
        // the -77 in place of the delta unit.
        std::lock_guard<std::mutex> lock(g_script.m);
        g_script.decode_results = {-77};
    }
    ASSERT_EQ(h.video(0, 0, kDeltaUnit), 0);
    EXPECT_TRUE(peertest::eventually([&] { return VobrinClientGetStatus(h.in, nullptr) == -77; }));
}

TEST_F(ClientStreamTest, ShortVideoMessages) {
    Host &h = start(default_config(VOBRIN_DECODER_SOFTWARE));
    // The header of a video message is ten bytes, so sizes 1 to 9 cover every incomplete one that
    // is not empty.
    for (size_t n = 1; n < 10; n++)
        ASSERT_EQ(h.write(1, std::vector<uint8_t>(n, 0xff)), 0) << n;
    ASSERT_EQ(h.video(0, 0, kKeyUnit), 0);
    Polled p;
    ASSERT_EQ(VobrinClientPollFrame(h.in, 0, on_frame, 5000, &p), 0)
        << "messages shorter than the header are dropped unread";
    // The decoded key unit proves that the short messages were passed over, and the status shows
    // that they left no error behind.
    EXPECT_EQ(VobrinClientGetStatus(h.in, nullptr), 0);
    // A header without a body has no unit to find: the stream ends.
    ASSERT_EQ(h.write(1, std::vector<uint8_t>(10, 0)), 0);
    // Ten zero bytes are a complete header with nothing after it. Unlike a shorter message this
    // one is accepted, and the failed search for a unit becomes the stream's end code.
    EXPECT_TRUE(
        peertest::eventually([&] { return VobrinClientGetStatus(h.in, nullptr) == -23000; }));
}

TEST_F(ClientStreamTest, PollHandsOverOnlyTheNewestFrame) {
    Host &h = start(default_config(VOBRIN_DECODER_SOFTWARE));
    Polled p;
    EXPECT_EQ(VobrinClientPollFrame(h.in, 0, on_frame, 0, &p), VOBRIN_TIMEOUT);
    ASSERT_EQ(h.video(0, 0, kKeyUnit), 0);
    ASSERT_EQ(h.video(0, 0, kDeltaUnit), 0);
    // The call count rises inside decode, before the session has queued the picture. Both waits
    // are needed to be sure that two frames are ready for one poll.
    ASSERT_TRUE(peertest::eventually([&] { return decodes() == 2; }));
    ASSERT_TRUE(
        peertest::eventually([&] { return ZVK_QueueCount(h.session()->streams[0].frames) == 2; }));
    ASSERT_EQ(VobrinClientPollFrame(h.in, 0, on_frame, 0, &p), 0);
    // Two frames were queued but the callback ran once: the poll discards the older one.
    EXPECT_EQ(p.calls, 1);
    // The counter equals that of the last decode, so the frame handed over is the second. The next
    // poll times out, which shows that the first is not kept for later.
    EXPECT_EQ(p.counter, g_script.counter);
    EXPECT_EQ(VobrinClientPollFrame(h.in, 0, on_frame, 0, &p), VOBRIN_TIMEOUT);
    // The streams are 0 and 1, so 2 is refused, as is a missing callback on the next line. Both
    // are argument errors and not timeouts.
    EXPECT_EQ(VobrinClientPollFrame(h.in, 2, on_frame, 0, &p), VOBRIN_ERR_UNSUPPORTED);
    EXPECT_EQ(VobrinClientPollFrame(h.in, 0, nullptr, 0, &p), VOBRIN_ERR_UNSUPPORTED);
}

// After a generation drop the thread asks for a key frame, at most every 500 ms, until a
// parameter-set frame rebuilds the decoder.
TEST_F(ClientStreamTest, GenerationDropAsksForAKeyFrame) {
    Host &h = start(default_config(VOBRIN_DECODER_SOFTWARE));
    ASSERT_EQ(h.video(0, 0, kKeyUnit), 0);
    ASSERT_TRUE(peertest::eventually([&] { return decodes() == 1; }));
    // Clears the opening messages, so that the counts below see only requests made after the drop.
    h.drain(200);
    // From here the 500 ms spacing is moved by advance_ms. Each count below listens for 600 ms of
    // real time, which would otherwise be enough to let a second request through.
    FakeClock clock;
    ASSERT_EQ(h.control(control_encoder_generation(0, 5)), 0);
    // The control message and the video travel on different channels, so the new generation has to
    // be in place before the frames are sent or one of them could still be decoded.
    ASSERT_TRUE(peertest::eventually(
        [&] { return h.session()->streams[0].encoder_generation.load() == 5; }));
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(h.video(0, 4, kDeltaUnit), 0);
    // Counts the remake requests for stream 0 that arrive within the given time; stream 1's
    // announcements carry a 1 in the first field and are left out.
    auto requests = [&](int ms) {
        int n = 0;
        for (const Msg &m : h.drain(ms))
            if (m.h.type == CONTROL_STREAM_FLAGS && m.h.a == 0 && m.h.c == 1) n++;
        return n;
    };
    // Three frames arrive without a decoder, but the clock has not moved between them, so they
    // share one request.
    EXPECT_EQ(requests(600), 1);
    EXPECT_EQ(decodes(), 1u) << "frames without a decoder are skipped";
    clock.advance_ms(500);
    // This unit carries the current generation 5 and is still not decoded, because it has no
    // parameter set to build a decoder from. It does raise the next request, now that 500 ms have
    // passed.
    ASSERT_EQ(h.video(0, 5, kDeltaUnit), 0);
    EXPECT_EQ(requests(600), 1);
    ASSERT_EQ(h.video(0, 5, kKeyUnit), 0);
    ASSERT_TRUE(peertest::eventually([&] { return decodes() == 2; }));
    // Moves past the interval again, so that a count of 0 below means there was nothing to ask for
    // and not that the limit held a request back.
    clock.advance_ms(500);
    ASSERT_EQ(h.video(0, 5, kDeltaUnit), 0);
    ASSERT_TRUE(peertest::eventually([&] { return decodes() == 3; }));
    EXPECT_EQ(requests(300), 0);
}

TEST_F(ClientStreamTest, ConfigChangeReChoosesTheDecoder) {
    Host &h = start(default_config(VOBRIN_DECODER_SOFTWARE));
    h.drain(200);
    VobrinClientConfig c = default_config(VOBRIN_DECODER_SOFTWARE);
    // A new resolution alone must not disturb the decoder, so no remake request may follow in the
    // next 400 ms.
    c.video[0].resolutionX = 640;
    ASSERT_EQ(VobrinClientSetConfig(h.in, &c), 0);
    for (const Msg &m : h.drain(400))
        EXPECT_FALSE(m.h.type == CONTROL_STREAM_FLAGS && m.h.c == 1)
            << "only decoder fields are taken over";
    // A different decoder index does count: the stream drops its decoder and asks for a remake,
    // the same message as after a remake result from decode.
    c.video[0].decoderIndex = VOBRIN_DECODER_HARDWARE;
    ASSERT_EQ(VobrinClientSetConfig(h.in, &c), 0);
    Msg m;
    do
        ASSERT_TRUE(h.read_type(CONTROL_STREAM_FLAGS, &m));
    while (m.h.a == 1 && m.h.c == 0);
    EXPECT_EQ(m.h.a, 0u);
    EXPECT_EQ(m.h.c, 1u);
    // The new kind starts with the next unit that carries parameter sets, and only then does the
    // status show index 1.
    ASSERT_EQ(h.video(0, 0, kKeyUnit), 0);
    ASSERT_TRUE(peertest::eventually([&] { return decoder_status(h).index == 1; }));
    // The range is checked for a changed configuration too. The call itself returns 0, and the
    // error shows up later as the stream's end code.
    c.video[0].decoderIndex = 7;
    ASSERT_EQ(VobrinClientSetConfig(h.in, &c), 0);
    EXPECT_TRUE(peertest::eventually(
        [&] { return VobrinClientGetStatus(h.in, nullptr) == VOBRIN_ERR_DECODER_KIND; }));
}

// --- The view and the input mapping ---

TEST_F(ClientStreamTest, ViewportLetterboxesTheFrame) {
    Host &h = start(default_config(VOBRIN_DECODER_SOFTWARE));
    client_stream &st = h.session()->streams[0];
    // Sizes are given in window units and kept in pixels: 1280 x 720 at scale 2 becomes 2560 x
    // 1440. With no frame decoded yet the picture area fills the whole view.
    ASSERT_EQ(VobrinClientSetDimensions(h.in, 0, 1280, 720, 2.0f), 0);
    EXPECT_EQ(st.view_width.load(), 2560);
    EXPECT_EQ(st.view_height.load(), 1440);
    EXPECT_FLOAT_EQ(st.viewport[0].load(), 2560);
    EXPECT_FLOAT_EQ(st.viewport[1].load(), 1440);
    EXPECT_FLOAT_EQ(st.viewport[2].load(), 0);
    // Set before the unit is sent, as scripted_decode copies the size into the picture when it
    // runs.
    g_script.width = 1024;
    g_script.height = 768;
    ASSERT_EQ(h.video(0, 0, kKeyUnit), 0);
    ASSERT_TRUE(peertest::eventually([&] { return st.frame_width.load() == 1024; }));
    // A 1024 x 768 picture is 4:3, so at the full height of 1440 it is 1440 * 4 / 3 = 1920 wide.
    // The remaining 2560 - 1920 = 640 pixels are split into 320 on each side, the offset in
    // viewport[2].
    EXPECT_FLOAT_EQ(st.viewport[0].load(), 1920);
    EXPECT_FLOAT_EQ(st.viewport[1].load(), 1440);
    EXPECT_FLOAT_EQ(st.viewport[2].load(), 320);
    EXPECT_FLOAT_EQ(st.viewport[3].load(), 0);
    EXPECT_EQ(st.view_width.load(), 2560) << "the application's view size stays";

    // NAN needs a case of its own, since every ordered comparison with it is false and a plain
    // test for zero or less would let it through.
    for (float bad : {0.0f, -1.0f, NAN, INFINITY})
        EXPECT_EQ(VobrinClientSetDimensions(h.in, 0, 1280, 720, bad), VOBRIN_ERR_UNSUPPORTED);
    EXPECT_EQ(VobrinClientSetDimensions(h.in, 0, 0, 720, 1), VOBRIN_ERR_UNSUPPORTED);
    EXPECT_EQ(VobrinClientSetDimensions(h.in, 0, 1280, -5, 1), VOBRIN_ERR_UNSUPPORTED);
    EXPECT_EQ(VobrinClientSetDimensions(h.in, 2, 1280, 720, 1), VOBRIN_ERR_UNSUPPORTED);
}

// Builds a motion from a zeroed message. The defaults make it absolute, on stream 0 and unscaled,
// so the rows below name only what differs.
VobrinMessage motion(int32_t x, int32_t y, uint8_t relative = 0, uint8_t stream = 0,
                     uint8_t scale_relative = 0) {
    VobrinMessage m{};
    m.type = VOBRIN_MSG_MOUSE_MOTION;
    m.u.mouseMotion.x = x;
    m.u.mouseMotion.y = y;
    m.u.mouseMotion.relative = relative;
    m.u.mouseMotion.stream = stream;
    m.u.mouseMotion.scaleRelative = scale_relative;
    return m;
}

VobrinMessage button() {
    VobrinMessage m{};
    m.type = VOBRIN_MSG_MOUSE_BUTTON;
    m.u.mouseButton.button = 1;
    m.u.mouseButton.pressed = 1;
    return m;
}

TEST_F(ClientStreamTest, MouseMapping) {
    Host &h = start(default_config(VOBRIN_DECODER_SOFTWARE));
    h.drain(200);
    Msg m;
    // Before any absolute motion the pointer is not inside: no button goes out.
    VobrinMessage b = button();
    // The call returns 0 although nothing goes out. That the button was dropped shows only in the
    // next read, which yields the motion.
    EXPECT_EQ(VobrinClientSendMessage(h.in, &b), 0);
    // Without a view the positions pass unmapped, clamped to the 1920 x 1080 frame.
    VobrinMessage mm = motion(5000, -3);
    ASSERT_EQ(VobrinClientSendMessage(h.in, &mm), 0);
    ASSERT_TRUE(h.read(&m));
    EXPECT_EQ(m.h.type, CONTROL_MOUSE_MOTION) << "the button before any motion was not sent";
    // x is 5000 and stops at the frame's width of 1920, and y is -3 and stops at 0. The upper
    // limit is the size itself and not the last pixel index.
    EXPECT_EQ(int32_t(m.h.b), 1920);
    EXPECT_EQ(int32_t(m.h.c), 0);

    // In the view of 640 x 540 at scale 2, that is 1280 x 1080 pixels, one picture pixel is 1.5
    // frame pixels. The point (320, 270) is pixel (640, 540), which gives 640 * 1.5 = 960 and (540
    // - 180) * 1.5 = 540. The point (320, 50) is pixel row 100, above the picture, so y becomes 0
    // and the pointer is outside. A scaled relative (10, 20) becomes (30, 60), by 2 * 1.5.
    struct Row {
        int32_t view_w, view_h;
        float scale;
        VobrinMessage msg;
        uint8_t type;
        uint32_t a, b, c;
        bool inside;
    } rows[] = {
        // The view is the frame: the last pixel is sent as the frame's size.
        {1920, 1080, 1.0f, motion(960, 540), CONTROL_MOUSE_MOTION, 0, 960, 540, true},
        {1920, 1080, 1.0f, motion(1919, 1079), CONTROL_MOUSE_MOTION, 0, 1920, 1080, true},
        {1920, 1080, 1.0f, motion(-10, 100), CONTROL_MOUSE_MOTION, 0, 0, 100, false},
        // 640 x 540 window units at scale 2: the frame is letterboxed to 1280 x 720 at y 180.
        {640, 540, 2.0f, motion(320, 270), CONTROL_MOUSE_MOTION, 0, 960, 540, true},
        {640, 540, 2.0f, motion(320, 50), CONTROL_MOUSE_MOTION, 0, 960, 0, false},
        {640, 540, 2.0f, motion(5, -7, 1), CONTROL_MOUSE_MOTION, 1, 5, uint32_t(-7), false},
        {640, 540, 2.0f, motion(10, 20, 1, 0, 1), CONTROL_MOUSE_MOTION, 1, 30, 60, false},
        {640, 540, 2.0f, motion(100, 200, 1, 1), CONTROL_MOUSE_MOTION_STREAM, 3, 200u * 65536 + 100,
         0, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.msg.u.mouseMotion.x);
        ASSERT_EQ(VobrinClientSetDimensions(h.in, 0, r.view_w, r.view_h, r.scale), 0);
        ASSERT_EQ(VobrinClientSendMessage(h.in, &r.msg), 0);
        ASSERT_TRUE(h.read(&m));
        EXPECT_EQ(m.h.type, r.type);
        EXPECT_EQ(m.h.a, r.a);
        EXPECT_EQ(m.h.b, r.b);
        EXPECT_EQ(m.h.c, r.c);
        // Only absolute motions say where the pointer is, so inside is not compared for the
        // relative rows and their false is just a filler.
        if (r.msg.u.mouseMotion.relative == 0)
            EXPECT_EQ(h.session()->pointer_inside.load(), r.inside ? 1 : 0);
    }
    // The last absolute motion left the video: buttons are not sent.
    EXPECT_EQ(VobrinClientSendMessage(h.in, &b), 0);
    // The view of the last row is still in force and (320, 270) is its centre, so this motion
    // brings the pointer back in and lets the same button through.
    VobrinMessage in_view = motion(320, 270);
    ASSERT_EQ(VobrinClientSendMessage(h.in, &in_view), 0);
    ASSERT_TRUE(h.read(&m));
    EXPECT_EQ(m.h.type, CONTROL_MOUSE_MOTION) << "the button outside the video was not sent";
    ASSERT_EQ(VobrinClientSendMessage(h.in, &b), 0);
    ASSERT_TRUE(h.read(&m));
    EXPECT_EQ(m.h.type, CONTROL_MOUSE_BUTTON);
    // Unlike a button outside the picture, which is dropped with a result of 0, a stream that does
    // not exist is an error for the caller.
    VobrinMessage bad = motion(1, 1, 0, 2);
    EXPECT_EQ(VobrinClientSendMessage(h.in, &bad), VOBRIN_ERR_UNSUPPORTED);
}

TEST_F(ClientStreamTest, MessagesToTheHost) {
    Host &h = start(default_config(VOBRIN_DECODER_SOFTWARE));
    h.drain(200);
    // Zeroes the whole message first, so that fields a case does not set go out as 0.
    auto msg = [](uint32_t type) {
        VobrinMessage m{};
        m.type = type;
        return m;
    };
    VobrinMessage key = msg(VOBRIN_MSG_KEYBOARD);
    key.u.keyboard = {4, 2, 1, {}};
    VobrinMessage wheel = msg(VOBRIN_MSG_MOUSE_WHEEL);
    wheel.u.mouseWheel = {-1, 3};
    VobrinMessage gb = msg(VOBRIN_MSG_GAMEPAD_BUTTON);
    gb.u.gamepadButton = {7, 11, 1, {}};
    VobrinMessage axis = msg(VOBRIN_MSG_GAMEPAD_AXIS);
    axis.u.gamepadAxis = {7, 2, -1, {}};
    VobrinMessage unplug = msg(VOBRIN_MSG_GAMEPAD_UNPLUG);
    unplug.u.gamepadUnplug = {9};
    VobrinMessage state = msg(VOBRIN_MSG_GAMEPAD_STATE);
    state.u.gamepadState = {3, 0x1234, -2, 2, -3, 3, 200, 100};
    VobrinMessage none = msg(VOBRIN_MSG_NONE);
    // The expected header fields are not in the order of the structs. The gamepad button {7, 11,
    // 1} goes out as a 7, b 1, c 11, and the unplugged pad 9 travels in c. A size of 13 is the
    // header alone; the gamepad state adds 15 bytes.
    struct Row {
        const VobrinMessage *m;
        uint8_t type;
        uint32_t a, b, c;
        size_t size;
    } rows[] = {
        {&key, CONTROL_KEY, 4, 2, 1, 13},
        {&wheel, CONTROL_MOUSE_WHEEL, uint32_t(-1), 3, 0, 13},
        {&gb, CONTROL_GAMEPAD_BUTTON, 7, 1, 11, 13},
        {&axis, CONTROL_GAMEPAD_AXIS, 7, 0xffffffff, 2, 13},
        {&unplug, CONTROL_GAMEPAD_UNPLUG, 0, 0, 9, 13},
        {&state, CONTROL_GAMEPAD_STATE, 3, 0, 0, 28},
        {&none, CONTROL_NO_FIELDS, 0, 0, 0, 13},
    };
    Msg m;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.m->type);
        ASSERT_EQ(VobrinClientSendMessage(h.in, r.m), 0);
        ASSERT_TRUE(h.read(&m));
        EXPECT_EQ(m.h.type, r.type);
        EXPECT_EQ(m.h.a, r.a);
        EXPECT_EQ(m.h.b, r.b);
        EXPECT_EQ(m.h.c, r.c);
        EXPECT_EQ(m.bytes.size(), r.size);
    }
    EXPECT_EQ(m.bytes[16], 0x12);
    EXPECT_EQ(m.bytes[17], 0x34);
    EXPECT_EQ(m.bytes[26], 200);
    // The type is outside the set the client translates, and it is reported as unsupported without
    // being sent: the next message read is the pause.
    VobrinMessage unknown = msg(10);
    EXPECT_EQ(VobrinClientSendMessage(h.in, &unknown), VOBRIN_ERR_UNSUPPORTED);
    EXPECT_EQ(VobrinClientSendMessage(h.in, nullptr), VOBRIN_ERR_UNSUPPORTED);

    ASSERT_EQ(VobrinClientPause(h.in, 1, 0), 0);
    ASSERT_TRUE(h.read(&m));
    EXPECT_EQ(m.h.type, CONTROL_PAUSE);
    EXPECT_EQ(m.h.a, 1u);
    EXPECT_EQ(m.h.b, 0u);
    ASSERT_EQ(VobrinClientEnableStream(h.in, 1, 1), 0);
    ASSERT_TRUE(h.read(&m));
    EXPECT_EQ(m.h.type, CONTROL_STREAM);
    EXPECT_EQ(m.h.a, 1u);
    EXPECT_EQ(m.h.b, 1u);
    EXPECT_EQ(VobrinClientEnableStream(h.in, 2, 1), VOBRIN_ERR_UNSUPPORTED);
    ASSERT_EQ(VobrinClientSendUserData(h.in, 42, "abc"), 0);
    ASSERT_TRUE(h.read(&m));
    EXPECT_EQ(m.h.type, CONTROL_USER_DATA);
    // The length counts the terminating zero: "abc" gives 4.
    EXPECT_EQ(m.h.a, 4u);
    EXPECT_EQ(m.h.b, 42u);
    EXPECT_EQ(m.text(), "abc");
    EXPECT_EQ(VobrinClientSendUserData(h.in, 1, nullptr), VOBRIN_ERR_UNSUPPORTED);
}

TEST(ClientCallsTest, NoSession) {
    VobrinConfig vc = {0, 0, 0};
    VobrinInstance *in = nullptr;
    ASSERT_EQ(VobrinInit(0x50001, &vc, "{}", &in), VOBRIN_OK);
    VobrinMessage m{};
    m.type = VOBRIN_MSG_KEYBOARD;
    // Starts as some pointer that is not null, so the check below proves that the call itself
    // clears it when there is no list.
    VobrinGuest *g = reinterpret_cast<VobrinGuest *>(&m);
    VobrinClientEvent ev;
    EXPECT_EQ(VobrinClientGetGuests(in, &g), 0u);
    EXPECT_EQ(g, nullptr);
    // A null configuration still yields the error for a missing session, so that is tested before
    // the argument. The audio poll below, with its null callback, behaves the same way.
    EXPECT_EQ(VobrinClientSetConfig(in, nullptr), VOBRIN_ERR_NOT_RUNNING);
    EXPECT_EQ(VobrinClientSetDimensions(in, 0, 1, 1, 1), VOBRIN_ERR_NOT_RUNNING);
    EXPECT_EQ(VobrinClientSendMessage(in, &m), VOBRIN_ERR_NOT_RUNNING);
    EXPECT_EQ(VobrinClientPause(in, 0, 0), VOBRIN_ERR_NOT_RUNNING);
    EXPECT_EQ(VobrinClientEnableStream(in, 0, 0), VOBRIN_ERR_NOT_RUNNING);
    EXPECT_EQ(VobrinClientSendUserData(in, 0, "x"), VOBRIN_ERR_NOT_RUNNING);
    EXPECT_EQ(VobrinClientPollFrame(in, 0, on_frame, 0, nullptr), VOBRIN_ERR_NOT_RUNNING);
    EXPECT_EQ(VobrinClientPollAudio(in, nullptr, 0, nullptr), VOBRIN_ERR_NOT_RUNNING);
    // This call has no error code: a missing session looks the same as no event, and a null event
    // pointer gives false as well.
    EXPECT_FALSE(VobrinClientPollEvents(in, 0, &ev));
    EXPECT_FALSE(VobrinClientPollEvents(in, 0, nullptr));
    VobrinDestroy(in);
}

// --- The host's control messages ---

std::vector<uint8_t> text_payload(const std::string &t) {
    // The terminating zero is part of the payload, because the host's texts are sent with it and
    // counted with it.
    std::vector<uint8_t> v(t.begin(), t.end());
    v.push_back(0);
    return v;
}

TEST_F(ClientStreamTest, EventsFromTheHost) {
    Host &h = start(default_config(VOBRIN_DECODER_SOFTWARE));
    VobrinClientEvent ev;
    ASSERT_EQ(h.control(control_rumble(3, 200, 100)), 0);
    ASSERT_TRUE(h.event(&ev));
    EXPECT_EQ(ev.type, uint32_t(VOBRIN_CLIENT_EVENT_RUMBLE));
    EXPECT_EQ(ev.u.rumble.gamepadID, 3u);
    EXPECT_EQ(ev.u.rumble.motorBig, 200);
    EXPECT_EQ(ev.u.rumble.motorSmall, 100);

    ASSERT_EQ(h.control(control_video_blocked(true)), 0);
    // Both messages are sent before either event is read, so the two events must be queued in
    // order and not merged into one state.
    ASSERT_EQ(h.control(control_video_blocked(false)), 0);
    ASSERT_TRUE(h.event(&ev));
    EXPECT_EQ(ev.type, uint32_t(VOBRIN_CLIENT_EVENT_STREAM_BLOCKED));
    ASSERT_TRUE(h.event(&ev));
    EXPECT_EQ(ev.type, uint32_t(VOBRIN_CLIENT_EVENT_STREAM_UNBLOCKED));

    ASSERT_EQ(h.raw_control(CONTROL_STREAM, 2, 0, 9), 0); // no such stream: ignored
    ASSERT_EQ(h.control(control_stream_status(1, -7)), 0);
    ASSERT_TRUE(h.event(&ev));
    EXPECT_EQ(ev.type, uint32_t(VOBRIN_CLIENT_EVENT_STREAM_STATUS));
    EXPECT_EQ(ev.u.streamStatus.stream, 1u);
    EXPECT_EQ(ev.u.streamStatus.status, -7);

    // User data: malformed texts are ignored, lengths near 2^32 included.
    ASSERT_EQ(h.raw_control(CONTROL_USER_DATA, 0xfffffffd, 1, 0, text_payload("x")), 0);
    // The length of 3 matches the bytes, but they do not end in a zero, so they are not accepted
    // as a text.
    ASSERT_EQ(h.raw_control(CONTROL_USER_DATA, 3, 1, 0, {'a', 'b', 'c'}), 0);
    ASSERT_EQ(h.raw_control(CONTROL_USER_DATA, 0, 1, 0), 0);
    ASSERT_EQ(h.control(control_user_data(77, "hello")), 0);
    // The first event to arrive is the one with id 77, which proves that the three malformed
    // messages raised none.
    ASSERT_TRUE(h.event(&ev));
    ASSERT_EQ(ev.type, uint32_t(VOBRIN_CLIENT_EVENT_USER_DATA));
    EXPECT_EQ(ev.u.userData.id, 77u);
    // The event carries a key and not the text. Fetching the buffer passes ownership to the
    // caller, who frees it; the second fetch with the same key finds nothing.
    auto *text = static_cast<char *>(VobrinGetBuffer(h.in, ev.u.userData.key));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "hello");
    VobrinFree(text);
    EXPECT_EQ(VobrinGetBuffer(h.in, ev.u.userData.key), nullptr);

    ASSERT_EQ(h.control(control_host_mode(1)), 0);
    ASSERT_EQ(h.control(control_encode_latency(2500, 1)), 0);
    ASSERT_EQ(h.control(control_encode_latency(9000, 2)), 0); // no such stream
    ASSERT_EQ(h.control(control_encoder_generation(3, 9)), 0);
    // Control messages are handled in order, so once this rumble's event arrives the state
    // messages sent before it have taken effect. They raise no events of their own that could be
    // waited for.
    ASSERT_EQ(h.control(control_rumble(1, 0, 0)), 0);
    ASSERT_TRUE(h.event(&ev)); // the messages before were handled
    VobrinClientStatus st{};
    ASSERT_EQ(VobrinClientGetStatus(h.in, &st), 0);
    EXPECT_EQ(st.hostMode, 1u);
    // The host sends 2500 and the status shows 2.5, a division by 1000. Stream 0 stays at 0, so
    // the message for stream 2 did not land there.
    EXPECT_FLOAT_EQ(st.self.metrics[1].encodeLatency, 2.5f);
    EXPECT_FLOAT_EQ(st.self.metrics[0].encodeLatency, 0);
    EXPECT_FALSE(VobrinClientPollEvents(h.in, 0, &ev));
}

TEST_F(ClientStreamTest, GuestLists) {
    Host &h = start(default_config(VOBRIN_DECODER_SOFTWARE));
    VobrinGuest guests[2] = {};
    guests[0].id = 5;
    guests[0].userID = 50;
    strcpy(guests[0].name, "alice");
    guests[0].perms.mouse = 1;
    guests[0].metrics[1].encodeLatency = 4.5f;
    guests[1].id = 6;
    guests[1].userID = 60;
    strcpy(guests[1].name, "bob");
    guests[1].owner = 1;
    // The same text serves several messages below and is released with ZVK_Free at the end of the
    // test.
    char *json = control_guest_list_json(guests, 2);
    // Sends a rumble and waits for its event, which shows that the guest list sent before it has
    // been handled. An ASSERT that fails in here leaves only the lambda, not the test.
    auto sync = [&] {
        VobrinClientEvent ev;
        ASSERT_EQ(h.control(control_rumble(0, 0, 0)), 0);
        ASSERT_TRUE(h.event(&ev));
    };
    // Not naming this client: the list fills, self stays.
    ASSERT_EQ(h.control(control_guest_list(99, json)), 0);
    sync();
    VobrinClientStatus st{};
    VobrinClientGetStatus(h.in, &st);
    // The list holds ids 5 and 6 while the message names 99, so no record matches and self keeps
    // its initial id of 0.
    EXPECT_EQ(st.self.id, 0u);
    // With a null output the call only counts and there is nothing to free. With a pointer, as
    // further down, the caller receives an array and releases it with VobrinFree.
    EXPECT_EQ(VobrinClientGetGuests(h.in, nullptr), 2u);
    // Naming it: self takes its record.
    ASSERT_EQ(h.control(control_guest_list(6, json)), 0);
    sync();
    VobrinClientGetStatus(h.in, &st);
    EXPECT_EQ(st.self.id, 6u);
    EXPECT_EQ(st.self.userID, 60u);
    EXPECT_STREQ(st.self.name, "bob");
    EXPECT_EQ(st.self.owner, 1);
    VobrinGuest *out = nullptr;
    ASSERT_EQ(VobrinClientGetGuests(h.in, &out), 2u);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out[0].name, "alice");
    EXPECT_EQ(out[0].perms.mouse, 1);
    EXPECT_FLOAT_EQ(out[0].metrics[1].encodeLatency, 4.5f);
    VobrinFree(out);
    // A text that does not parse empties the list; a length beyond the message leaves it.
    ASSERT_EQ(h.control(control_guest_list(6, json)), 0);
    ASSERT_EQ(h.raw_control(CONTROL_GUEST_LIST, 0xfffffff0, 6, 0, text_payload("[]")), 0);
    sync();
    // The valid list before it set two guests, and the message that claims 0xfffffff0 bytes did
    // not replace them.
    EXPECT_EQ(VobrinClientGetGuests(h.in, nullptr), 2u);
    ASSERT_EQ(h.control(control_guest_list(6, "[{\"id\": 1}]")), 0);
    sync();
    // Points at something that is not null beforehand, to show that an empty list clears the
    // pointer.
    out = reinterpret_cast<VobrinGuest *>(&st);
    EXPECT_EQ(VobrinClientGetGuests(h.in, &out), 0u);
    EXPECT_EQ(out, nullptr);
    ZVK_Free(json);
}

// Makes a PNG whose pixel bytes follow a known pattern, shade + i % 7, so that a decoded image can
// be told from a blank one by looking at a single byte.
std::vector<uint8_t> png(uint32_t w, uint32_t h, uint8_t shade) {
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    for (size_t i = 0; i < rgba.size(); i++)
        rgba[i] = uint8_t(shade + i % 7);
    uint64_t size = 0;
    uint8_t *bytes = ZVK_CompressImage(ZVK_IMAGE_PNG, rgba.data(), w, h, &size);
    std::vector<uint8_t> out(bytes, bytes + size);
    // The encoder's buffer has been copied into the vector, so it can be released here with
    // ZVK_Free.
    ZVK_Free(bytes);
    return out;
}

// Only the image pointer is passed on, so c.image_size has to say how long the image is. An empty
// vector becomes a null pointer, meaning no image.
control_out cursor_msg(const control_cursor &c, const std::vector<uint8_t> &image) {
    return control_cursor_message(0, &c, image.empty() ? nullptr : image.data());
}

TEST_F(ClientStreamTest, Cursors) {
    // The size of the PNG and the size in the message are separate, so that they can disagree. The
    // image column says whether the event may carry the picture; the event itself arrives in every
    // row.
    struct Row {
        const char *name;
        uint8_t png_cursor;
        uint32_t w, h;         // of the PNG
        uint16_t msg_w, msg_h; // the message's
        bool damage;
        bool image; // the event carries an image
    } rows[] = {
        {"decoded", 0, 16, 8, 16, 8, false, true},
        {"png handed over", 1, 16, 8, 16, 8, false, true},
        {"oversized", 0, 600, 600, 600, 600, false, false},
        {"damaged", 0, 16, 8, 16, 8, true, false},
        {"size differs from the message", 0, 16, 8, 32, 8, false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        VobrinClientConfig c = default_config(VOBRIN_DECODER_SOFTWARE);
        c.pngCursor = r.png_cursor;
        Host &h = start(c);
        std::vector<uint8_t> image = png(r.w, r.h, 10);
        // Cut before image_size is taken from it, so the message is consistent in itself and only
        // decoding can reveal the damage.
        if (r.damage) image.resize(image.size() / 2);
        control_cursor cur{};
        cur.image_size = uint32_t(image.size());
        cur.width = r.msg_w;
        cur.height = r.msg_h;
        cur.hot_x = 2;
        cur.hot_y = 3;
        cur.x = 100;
        cur.y = 50;
        cur.flags = CONTROL_CURSOR_NEW_IMAGE;
        ASSERT_EQ(h.control(cursor_msg(cur, image)), 0);
        VobrinClientEvent ev;
        ASSERT_TRUE(h.event(&ev));
        ASSERT_EQ(ev.type, uint32_t(VOBRIN_CLIENT_EVENT_CURSOR));
        const VobrinCursor &got = ev.u.cursor.cursor;
        EXPECT_EQ(got.modeUpdate, 1);
        EXPECT_EQ(got.positionX, 100) << "no view: unmapped";
        EXPECT_EQ(got.positionY, 50);
        // Fetched in both cases: a rejected image must leave no buffer behind under the event's
        // key.
        void *buf = VobrinGetBuffer(h.in, ev.u.cursor.key);
        if (r.image) {
            EXPECT_EQ(got.imageUpdate, 1);
            EXPECT_EQ(got.width, r.msg_w);
            EXPECT_EQ(got.hotY, 3);
            ASSERT_NE(buf, nullptr);
            if (r.png_cursor) {
                // With pngCursor set the bytes are passed through as they came, so the size is
                // that of the PNG file and the content is identical.
                EXPECT_EQ(got.size, image.size());
                EXPECT_EQ(memcmp(buf, image.data(), image.size()), 0);
            } else {
                // Decoded to four bytes per pixel: 16 * 8 * 4 = 512. Byte 1 of the pattern is 10 +
                // 1 = 11.
                EXPECT_EQ(got.size, r.w * r.h * 4);
                EXPECT_EQ(static_cast<uint8_t *>(buf)[1], 11);
            }
        } else {
            // A rejected image costs the event only its picture: the size fields are cleared,
            // while the position and the mode update checked above still come through.
            EXPECT_EQ(got.imageUpdate, 0);
            EXPECT_EQ(got.size, 0u);
            EXPECT_EQ(got.width, 0);
            EXPECT_EQ(buf, nullptr);
        }
        VobrinFree(buf);
        EXPECT_EQ(VobrinGetBuffer(h.in, ev.u.cursor.key), nullptr);
        host_.reset();
    }
}

TEST_F(ClientStreamTest, CursorWithoutImageAndItsPosition) {
    Host &h = start(default_config(VOBRIN_DECODER_SOFTWARE));
    // 1280 x 720 at scale 1.5 is 1920 x 1080 pixels, the same as the frame, so only the scale is
    // left to undo: 960 / 1.5 = 640 and 540 / 1.5 = 360.
    ASSERT_EQ(VobrinClientSetDimensions(h.in, 0, 1280, 720, 1.5f), 0);
    control_cursor cur{};
    cur.x = 960;
    cur.y = 540;
    cur.width = 32; // not used without the image flag
    cur.flags = CONTROL_CURSOR_HIDDEN;
    ASSERT_EQ(h.control(cursor_msg(cur, {})), 0);
    // Too short, an image length near 2^32, another stream: ignored.
    std::vector<uint8_t> head(CONTROL_CURSOR_HEAD_SIZE - CONTROL_HEADER_SIZE, 0);
    ASSERT_EQ(
        h.raw_control(CONTROL_CURSOR, 0, 0, 0, std::vector<uint8_t>(head.begin(), head.end() - 1)),
        0);
    control_cursor huge{};
    // So close to 2^32 that adding a head of 32 bytes or more in 32 bits would wrap to a small
    // number and pass a length check.
    huge.image_size = 0xffffffe0;
    huge.flags = CONTROL_CURSOR_NEW_IMAGE;
    control_out big = cursor_msg(huge, std::vector<uint8_t>(1, 1));
    // Takes only the head that the builder made, with its claimed length, and follows it with 64
    // bytes of filler.
    std::vector<uint8_t> forged(big.head, big.head + big.head_len);
    forged.resize(forged.size() + 64, 1); // far less than the length it claims
    ASSERT_EQ(h.write(CONTROL_CHANNEL, forged), 0);
    ASSERT_EQ(h.raw_control(CONTROL_CURSOR, 0, 0, 2, head), 0);
    ASSERT_EQ(h.control(control_rumble(0, 0, 0)), 0);
    VobrinClientEvent ev;
    ASSERT_TRUE(h.event(&ev));
    ASSERT_EQ(ev.type, uint32_t(VOBRIN_CLIENT_EVENT_CURSOR));
    const VobrinCursor &got = ev.u.cursor.cursor;
    EXPECT_EQ(got.hidden, 1);
    EXPECT_EQ(got.imageUpdate, 0);
    EXPECT_EQ(got.size, 0u);
    EXPECT_EQ(got.width, 0);
    EXPECT_EQ(got.positionX, 640) << "the inverse of the mouse mapping";
    EXPECT_EQ(got.positionY, 360);
    // The next event is the rumble sent last, so the four messages in between were all passed
    // over.
    ASSERT_TRUE(h.event(&ev));
    EXPECT_EQ(ev.type, uint32_t(VOBRIN_CLIENT_EVENT_RUMBLE)) << "the malformed ones raised none";
}

// A goodbye with a code ends the session with that code, and one with 0 only marks that the host
// has said it. In both cases host_goodbye is set, and the client sends none when it disconnects.
TEST_F(ClientStreamTest, HostGoodbye) {
    struct Row {
        int32_t code;
    } rows[] = {{4}, {0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.code);
        Host &h = start(default_config(VOBRIN_DECODER_SOFTWARE));
        // Removes the opening messages, so that the loop at the end looks at what the client sends
        // after the goodbye.
        h.drain(200);
        ASSERT_EQ(h.control(control_goodbye(r.code)), 0);
        if (r.code != 0) {
            ASSERT_TRUE(peertest::eventually(
                [&] { return VobrinClientGetStatus(h.in, nullptr) == r.code; }));
        } else {
            // Only the flag: the thread reads on.
            VobrinClientEvent ev;
            // An event that still arrives after the goodbye shows that the control thread has not
            // stopped.
            ASSERT_EQ(h.control(control_rumble(0, 0, 0)), 0);
            ASSERT_TRUE(h.event(&ev));
            EXPECT_EQ(VobrinClientGetStatus(h.in, nullptr), 0);
        }
        EXPECT_EQ(h.session()->host_goodbye.load(), 1);
        VobrinClientDisconnect(h.in);
        for (const Msg &m : h.drain(300))
            EXPECT_NE(m.h.type, CONTROL_GOODBYE) << "no goodbye back after the host's";
        host_.reset();
    }
}

// --- Audio ---

std::vector<uint8_t> opus_packet(OpusEncoder *enc, int pairs) {
    // Two channels interleaved, with the same sample in both. The tone starts at phase 0 for each
    // packet.
    std::vector<opus_int16> pcm(size_t(pairs) * 2);
    for (int i = 0; i < pairs; i++)
        pcm[2 * i] = pcm[2 * i + 1] = opus_int16(8000 * sin(2 * M_PI * 440 * i / 48000.0));
    std::vector<uint8_t> out(4000);
    int n = opus_encode(enc, pcm.data(), pairs, out.data(), opus_int32(out.size()));
    EXPECT_GT(n, 0);
    // EXPECT does not stop the function, and a failed encode returns a negative number, so the
    // size is held at 0 to keep it from turning into a huge one.
    out.resize(size_t(n > 0 ? n : 0));
    return out;
}

void on_audio(const int16_t *, uint32_t frames, void *opaque) {
    *static_cast<uint32_t *>(opaque) = frames;
}

TEST_F(ClientStreamTest, OpusPackets) {
    int err = 0;
    // One encoder serves all rows, while each row gets a new session and with it a fresh decoder.
    OpusEncoder *enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    ASSERT_NE(enc, nullptr);
    // At 48 kHz, 960 pairs last 20 ms and 2880 pairs last 60 ms. The longer packet is valid Opus
    // but holds more than one audio slot takes, so it fails in the same way as a message without a
    // packet.
    struct Row {
        const char *name;
        int pairs; // 0: a message of the header alone
        bool decodes;
    } rows[] = {
        {"20 ms", 960, true},
        {"60 ms exceeds a slot", 2880, false},
        {"15 bytes", 0, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Host &h = start(default_config(VOBRIN_DECODER_SOFTWARE));
        uint32_t frames = 0;
        EXPECT_EQ(VobrinClientPollAudio(h.in, on_audio, 0, &frames), VOBRIN_AUDIO_TIMEOUT);
        ASSERT_EQ(h.audio(r.pairs ? opus_packet(enc, r.pairs) : std::vector<uint8_t>{}), 0);
        if (r.decodes) {
            ASSERT_EQ(VobrinClientPollAudio(h.in, on_audio, 5000, &frames), 0);
            EXPECT_EQ(frames, 960u);
        } else {
            // The end code belongs to audio alone. It is waited for before the good packet is
            // sent, so that the packet is certain to arrive after the stop.
            ASSERT_TRUE(peertest::eventually(
                [&] { return h.session()->audio_end_code.load() == VOBRIN_ERR_OPUS_DECODE; }));
            // Audio has stopped for the session; the rest goes on.
            ASSERT_EQ(h.audio(opus_packet(enc, 960)), 0);
            EXPECT_EQ(VobrinClientPollAudio(h.in, on_audio, 300, &frames), VOBRIN_AUDIO_TIMEOUT);
            // The overall status stays 0, which sets audio apart from video, where a decode
            // failure becomes the session's status.
            EXPECT_EQ(VobrinClientGetStatus(h.in, nullptr), 0);
        }
        host_.reset();
    }
    opus_encoder_destroy(enc);
}

// --- Metrics ---

TEST_F(ClientStreamTest, StatusMetrics) {
    Host &h = start(default_config(VOBRIN_DECODER_SOFTWARE));
    // All three units carry generation 0 and begin with an SPS, so each of them can be decoded.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(h.video(0, 0, kKeyUnit), 0);
    ASSERT_TRUE(peertest::eventually([&] { return decodes() == 3; }));
    VobrinClientStatus st{};
    ASSERT_TRUE(peertest::eventually([&] {
        VobrinClientGetStatus(h.in, &st);
        return st.decoder[0].width == 64;
    }));
    EXPECT_EQ(st.networkFailure, 0);
    // The three units have been decoded, so nothing waits in the receive ring. The latencies
    // depend on the machine, hence only a lower bound for them.
    EXPECT_EQ(st.self.metrics[0].queuedFrames, 0u);
    EXPECT_GE(st.self.metrics[0].decodeLatency, 0);
    EXPECT_GE(st.self.metrics[0].networkLatency, 0);
}

// Messages waiting in a receive ring, on a real transport nobody reads.
TEST(ClientQueuedFramesTest, CountsWholeMessages) {
    // Each side is created with the other's address, so the pair talks over loopback sockets with
    // no session on top.
    sockaddr_in6 ha, ca;
    int hs = peertest::loopback_socket(&ha), cs = peertest::loopback_socket(&ca);
    vud_transport *host = nullptr, *client = nullptr;
    ASSERT_EQ(vud_create(hs, &ca, nullptr, "hostpwd", scripted::kFingerprint, VUD_ROLE_HOST, &host),
              0);
    ASSERT_EQ(
        vud_create(cs, &ha, nullptr, "clientpwd", scripted::kFingerprint, VUD_ROLE_CLIENT, &client),
        0);
    EXPECT_EQ(client_queued_messages(client, 3), 0u);
    // The large message fills more than three fragments, so it takes several slots of the ring but
    // must be counted once.
    std::vector<uint8_t> small(10, 1), large(client->fragment_size * 3 + 5, 2);
    for (const auto *m : {&small, &large, &small})
        ASSERT_EQ(vud_write(host, 3, nullptr, 0, m->data(), uint32_t(m->size()), 2000), 0);
    EXPECT_TRUE(peertest::eventually([&] { return client_queued_messages(client, 3) == 3; }));
    std::vector<uint8_t> buf(large.size());
    uint32_t len = 0;
    // Reads the first small message. The two that remain include the large one, which still counts
    // as one.
    ASSERT_EQ(vud_read(client, 3, buf.data(), uint32_t(buf.size()), &len, 1000), 0);
    EXPECT_EQ(client_queued_messages(client, 3), 2u);
    vud_destroy(client);
    vud_destroy(host);
}

// A ring framed by a hostile peer: lengths near 2^32, a length of 0, sequence numbers about to
// wrap. The walk stays inside the ring and counts in 64 bits.
TEST(ClientQueuedFramesTest, HostileLengths) {
    // Zeroed and filled by hand with just the fields the count needs. It was not made by
    // vud_create, so it is released with delete and not with vud_destroy.
    auto *t = new vud_transport{};
    t->fragment_size = 1000;
    std::vector<vud_slot> ring(VUD_RING_SLOTS);
    vud_channel &ch = t->channels[1];
    ch.recv_ring = ring.data();
    // Writes a message's first fragment as it would lie in the ring: the total length in four
    // bytes, highest first, and state 1 for a filled slot. The slot is picked by the sequence
    // number modulo the ring size.
    auto fill = [&](uint32_t seq, uint32_t total) {
        vud_slot &s = ring[seq % VUD_RING_SLOTS];
        s.data[0] = uint8_t(total >> 24);
        s.data[1] = uint8_t(total >> 16);
        s.data[2] = uint8_t(total >> 8);
        s.data[3] = uint8_t(total);
        s.length = 4;
        s.state.store(1);
    };
    // The first row claims 0xffffffff bytes, over four million fragments of 1000, so it covers all
    // 1500 ready slots; it counts once and the 5 behind it is not reached. A length of 0 still
    // takes a slot, which keeps the walk moving. In the last row, rounding the claimed length up
    // to whole fragments would wrap in 32 bits.
    struct Row {
        uint32_t start;
        std::vector<uint32_t> totals;
        uint32_t ready_after;
        uint32_t expected;
    } rows[] = {
        {0, {0xffffffffu, 5}, 1500, 1},
        {0, {0, 0, 0}, 3, 3},
        {0xfffffffeu, {5, 5, 5}, 3, 3},
        {100, {0xfffffffbu}, 1400, 1},
    };
    for (const Row &r : rows) {
        // Clears the slots that the previous row left filled, as all rows share one ring.
        for (vud_slot &s : ring)
            s.state.store(0);
        // The cast cuts the sum back to 32 bits, so from 0xfffffffe the three messages get the
        // numbers 0xfffffffe, 0xffffffff and 0.
        for (size_t i = 0; i < r.totals.size(); i++)
            fill(uint32_t(r.start + i), r.totals[i]);
        ch.read_seq.store(r.start);
        // Wraps in the same way: for the third row the end is 0xfffffffe + 3 = 1, smaller than the
        // start. The count therefore has to work with the difference of the two and not with their
        // order.
        ch.recv_ready.store(r.start + r.ready_after);
        EXPECT_EQ(client_queued_messages(t, 1), r.expected) << r.start;
    }
    delete t;
}

} // namespace

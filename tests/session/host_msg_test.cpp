// Guests on a running host over in-memory connections handed to the NAT object's callback: the
// join and its refusals, the per-stream messages, user data and input as the application gets
// them, the 60 s join limit on the fake clock, the 64 thread slots, stream failures, failing
// writes, and the calls on guests beside threads that walk the list as the media threads do.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoreGraphics/cg_event_record.h"
#include "base/memory.h"
#include "fixtures/fake_clock.h"
#include "guest_speaker.h"
#include "host_fixture.h"
#include "mem_guest.h"
#include "mem_link.h"
#include "session/control.h"
#include "session/host/host_guest.h"
#include "session/host/host_session.h"
#include "session/instance.h"

using namespace hosttest;

namespace {

// Holds one host and the in-memory guests handed to it. A test calls start first, since the other
// helpers work on host_. Some tests stop the host themselves and TearDown then stops it again, so
// VobrinHostStop has to accept a second call on the same instance.
class HostMsg : public HostFixture {
  protected:
    // The ASSERT leaves only this helper when the start fails; the calling test runs on.
    void start(int32_t mode = VOBRIN_HOST_GAME, int32_t max_guests = 20) {
        host_ = make(true);
        VobrinHostConfig c = host_config_defaults();
        c.maxGuests = max_guests;
        ASSERT_EQ(VobrinHostStart(host_, mode, &c, kHostToken), 0);
    }
    host_session *session() { return host_->host; }
    MemGuest *guest(uint32_t id) { return guests_.handed(host_, id); }
    MemGuest *joined(uint32_t id, int32_t flags = 1) { return guests_.joined(host_, id, flags); }
    // The listed guest with the id, under the guest mutexes, into f.
    template <class F> bool with_guest(uint32_t id, F f) {
        // The guard is held while f runs, so f should only read or copy fields and not call
        // anything that takes the guest mutexes. When the id is not listed, f is not run and the
        // caller's variables keep their initial values.
        host_guests_guard lock(session());
        for (ZVK_ListNode *n = ZVK_ListFirst(session()->guests); n != nullptr; n = n->next) {
            auto *g = static_cast<host_guest *>(n->value);
            if (g->guest.id == id) {
                f(g);
                return true;
            }
        }
        return false;
    }
    // The next guest-state event of the guest id, skipping others.
    VobrinHostEvent state_event(uint32_t id, uint32_t state) {
        // Events that do not match are consumed and lost to later calls. The search ends after 50
        // events or when none arrives (type 0), and the zeroed event returned then has status 0,
        // which fails a comparison with an error code.
        for (int i = 0; i < 50; i++) {
            VobrinHostEvent e = next_event(host_);
            if (e.type == 0) break;
            if (e.type == VOBRIN_HOST_EVENT_GUEST_STATE && e.guest.id == id &&
                e.guest.state == state)
                return e;
        }
        return VobrinHostEvent{};
    }
    bool poll(VobrinMessage *m, VobrinGuest *g = nullptr, int32_t timeout = 5000) {
        return VobrinHostPollInput(host_, timeout, g, m);
    }
    void TearDown() override {
        // The host stops before its guests' links are dropped, and the base fixture goes last.
        if (host_ != nullptr) VobrinHostStop(host_);
        guests_.clear();
        HostFixture::TearDown();
    }

    VobrinInstance *host_ = nullptr;
    MemGuests guests_;
};

TEST_F(HostMsg, JoinTextsTakenOrIgnored) {
    start();
    struct Case {
        const char *name;
        std::string text; // then its NUL, unless nul is false
        uint32_t a;       // 0: the text's length with its NUL
        bool joins;
        int32_t container;
        bool nul = true;
    };
    // Filler for the text that is one byte too long. The body has 53 characters, so 53 + 5 for the
    // key and opening quote + 5,060 spaces + 2 for the close make 5,120, and the NUL makes 5,121.
    // The JSON itself is complete, so its length alone is the ground for ignoring it.
    std::string big(5121 - 1, ' ');
    // Left open on purpose: each case that uses it appends its last keys and the closing brace.
    std::string body = R"({"_version":1,"_max_w":1920,"_max_h":1080,"_flags":3,)";
    std::vector<Case> cases = {
        {"complete", body + R"("resolutionX":1280,"resolutionY":720,"mediaContainer":2})", 0, true,
         2},
        {"without optional keys", R"({"_version":1,"_max_w":0,"_max_h":0,"_flags":1})", 0, true, 0},
        {"missing _flags", R"({"_version":1,"_max_w":0,"_max_h":0})", 0, false, 0},
        {"missing _max_h", R"({"_version":1,"_max_w":0,"_flags":1})", 0, false, 0},
        {"_version a text", R"({"_version":"1","_max_w":0,"_max_h":0,"_flags":1})", 0, false, 0},
        {"not JSON", "{{{", 0, false, 0},
        {"A of 5,121", body + R"("x":")" + big.substr(body.size() + 7) + R"("})", 5121, false, 0},
        {"no NUL within A", R"({"_version":1,"_max_w":0,"_max_h":0,"_flags":1})", 47, true, 0,
         false},
        {"A beyond the message", R"({"_version":1,"_max_w":0,"_max_h":0,"_flags":1})", 400, false,
         0},
        {"mediaContainer 7 counts as 0", body + R"("mediaContainer":7})", 0, true, 0},
    };
    uint32_t id = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemGuest *g = guest(id);
        std::string text = c.text;
        // A normally counts the NUL. The case without one gives 47, exactly the length of its
        // text, and still joins; the case with 400 claims more bytes than the 48 that follow the
        // header and does not.
        uint32_t a = c.a != 0 ? c.a : uint32_t(text.size() + 1);
        control_out m = control_words(CONTROL_STREAM_SETTINGS, a, 0, 0);
        std::vector<uint8_t> bytes(m.head, m.head + m.head_len);
        bytes.insert(bytes.end(), text.begin(), text.end());
        if (c.nul) bytes.push_back(0);
        g->link.push(MemLink::GUEST, 0, bytes.data(), bytes.size());
        // The host mode message is the sign of an accepted join. An ignored text brings no answer
        // at all, so those cases can only wait a short while and then look at the guest list.
        EXPECT_EQ(g->speaker.wait(CONTROL_HOST_MODE, nullptr, c.joins ? 10000 : 400), c.joins);
        bool listed = with_guest(id, [&](host_guest *hg) {
            EXPECT_EQ(hg->client_config.mediaContainer, c.container);
            EXPECT_EQ(hg->streams[0].enabled, 1);
        });
        EXPECT_EQ(listed, c.joins);
        // Each case gets a guest of its own. The complete text is the first case and so guest 1,
        // which the checks after the loop rely on.
        id++;
    }
    // The complete text's resolution is stream 0's.
    with_guest(1, [](host_guest *hg) {
        EXPECT_EQ(hg->client_config.video[0].resolutionX, 1280);
        EXPECT_EQ(hg->client_config.video[0].resolutionY, 720);
        EXPECT_EQ(hg->streams[0].flags, 3);
    });
    // Guest 1 with container 2 is enough to keep this set, although guests 2, 8 and 10 joined
    // after it with container 0.
    EXPECT_EQ(session()->any_fmp4.load(), 1);
}

// Six guests join at once under a cap of 2. Which two get in depends on timing, so the test counts
// the outcomes and not the ids. Checking the cap and adding the guest have to be one step, or more
// than two could pass the check together.
TEST_F(HostMsg, MaxGuestsHoldsUnderConcurrentJoins) {
    start(VOBRIN_HOST_GAME, 2);
    std::vector<MemGuest *> gs;
    for (uint32_t i = 1; i <= 6; i++)
        gs.push_back(guest(i));
    std::vector<std::thread> joins;
    for (MemGuest *g : gs)
        joins.emplace_back([g] { g->speaker.join(); });
    for (std::thread &t : joins)
        t.join();
    int joined = 0, full = 0;
    for (MemGuest *g : gs) {
        if (g->speaker.wait(CONTROL_HOST_MODE, nullptr, 3000)) {
            joined++;
        } else if (g->goodbye_code() == VOBRIN_HOST_FULL) {
            full++;
        }
    }
    EXPECT_EQ(joined, 2);
    EXPECT_EQ(full, 4);
    EXPECT_EQ(session()->joined_count.load(), 2);
    // A joined guest that sends its settings again while the host is full is refused too.
    for (MemGuest *g : gs)
        if (!g->link.destroyed(MemLink::HOST)) {
            // The joined count includes the guest itself, so with 2 of 2 places taken its own
            // repeated join finds the host full and ends it.
            g->speaker.join();
            EXPECT_EQ(g->goodbye_code(), VOBRIN_HOST_FULL);
            break;
        }
    // A lowered cap refuses the next join while more guests are listed than it allows.
    VobrinHostConfig c = host_config_defaults();
    // With a cap of 0 and a guest still listed, the count is already past the cap. A check for
    // equality alone would let guest 9 in.
    c.maxGuests = 0;
    ASSERT_EQ(VobrinHostSetConfig(host_, &c, nullptr), 0);
    MemGuest *late = guest(9);
    late->speaker.join();
    EXPECT_EQ(late->goodbye_code(), VOBRIN_HOST_FULL);
}

// No guest here sends a join, so the slots are used up by connections alone. The limit is separate
// from maxGuests, which is 20 in this test while 64 connections are taken.
TEST_F(HostMsg, SixtyFifthConnectionIsRefusedWithItsLogLine) {
    LogLines log;
    start();
    for (uint32_t i = 1; i <= HOST_MSG_SLOTS; i++)
        guest(i);
    MemGuest *extra = guest(65);
    EXPECT_TRUE(extra->link.wait_destroyed(MemLink::HOST, 5000));
    EXPECT_EQ(log.with("105 Could not allocate new msg thread!").size(), 1u);
    // The refused connection must not disturb the others: every slot is still running afterwards.
    for (uint32_t i = 0; i < HOST_MSG_SLOTS; i++)
        EXPECT_EQ(session()->msg_slot_state[i].load(), HOST_SLOT_RUNNING);
}

// The fake clock is set up before the host starts, so that the message threads measure their limit
// on it. Time moves only through advance_ms, while the waits on links still run in real time.
TEST_F(HostMsg, SilentGuestEndsAfterSixtySecondsAndItsSlotIsReused) {
    FakeClock clock;
    start();
    MemGuest *silent = guest(1);
    MemGuest *talker = guest(2);
    // Both threads noted their start once they began to read.
    ASSERT_TRUE(
        eventually([&] { return silent->link.host_reads() > 0 && talker->link.host_reads() > 0; }));
    clock.advance_ms(59000);
    // Anything but a join keeps the thread from timing out; nothing ends at 59 s.
    talker->send(control_no_fields());
    EXPECT_FALSE(silent->link.wait_destroyed(MemLink::HOST, 300));
    // Brings the clock to 60,001 ms, just past the limit.
    clock.advance_ms(1001);
    EXPECT_EQ(silent->goodbye_code(), VOBRIN_ERR_GUEST_NO_JOIN);
    // The message sent at 59 s did not restart the limit, so this guest ends together with the
    // silent one.
    EXPECT_EQ(talker->goodbye_code(), VOBRIN_ERR_GUEST_NO_JOIN);
    EXPECT_TRUE(eventually([&] { return session()->msg_slot_state[0].load() == 2; }));
    // The next connection reaps the finished slots and takes the lowest.
    MemGuest *next = guest(3);
    ASSERT_TRUE(next->join());
    with_guest(3, [](host_guest *hg) { EXPECT_EQ(hg->slot, 0u); });
    // Slot 1 was not needed for the new guest but is free again, so reaping covers all finished
    // slots and not just the one taken.
    EXPECT_EQ(session()->msg_slot_state[1].load(), HOST_SLOT_FREE);
}

TEST_F(HostMsg, StreamMessagesOnStreamsZeroOneAndTwo) {
    start();
    MemGuest *g = joined(1, 3);
    MemGuest *other = joined(2, 1);
    host_session *s = session();
    // The AND of both guests' flags: 3 & 1 = 1.
    EXPECT_EQ(s->streams[0].flags_and.load(), 1);
    s->streams[0].encoding.store(1);
    s->streams[1].encoding.store(1);

    // 27: enable stream 1; stream 2 is ignored.
    g->send(control_enable_stream(1, true));
    g->send(control_enable_stream(2, true));
    // The value on the wire is divided by 1,000: 12500 becomes 12.5, which a float holds exactly,
    // so the comparison below can use ==. The latency for stream 2 has nowhere to go and is
    // ignored.
    g->send(control_decode_latency(12500, 1));
    g->send(control_decode_latency(9000, 2));
    ASSERT_TRUE(eventually([&] { return s->streams[1].enabled_count.load() == 1; }));
    ASSERT_TRUE(eventually([&] {
        float latency = 0;
        with_guest(1, [&](host_guest *hg) { latency = hg->guest.metrics[1].decodeLatency; });
        return latency == 12.5f;
    }));
    // Neither guest sent an enable for stream 0; joining turned it on for both.
    EXPECT_EQ(s->streams[0].enabled_count.load(), 2);

    // 13 on stream 0 changes the AND of the flags and asks for a key frame; stream 2 nothing.
    s->streams[0].reinit.store(0);
    other->send(control_stream_flags(0, 3, false));
    ASSERT_TRUE(eventually([&] { return s->streams[0].flags_and.load() == 3; }));
    EXPECT_TRUE(eventually([&] { return s->streams[0].reinit.load() == 1; }));
    other->send(control_stream_flags(2, 0, true));
    // Sent after the one for stream 2 on the same connection, so once these flags show, the
    // ignored message has been handled as well.
    other->send(control_stream_flags(1, 5, false));
    EXPECT_TRUE(eventually([&] {
        int32_t f = 0;
        with_guest(2, [&](host_guest *hg) { f = hg->streams[1].flags; });
        return f == 5;
    }));

    // 22 {1, 0} pauses video; 13 does not lift it; {0, 0} resumes with a key frame.
    g->send(control_pause(true, true));
    // The pointer is kept beyond the mutexes, which holds only while guest 1 stays listed. It is
    // not used after that guest's goodbye below.
    host_guest *hg = nullptr;
    with_guest(1, [&](host_guest *x) { hg = x; });
    ASSERT_TRUE(eventually([&] { return hg->video_paused.load() == 1; }));
    EXPECT_EQ(hg->audio_paused.load(), 1);
    g->send(control_stream_flags(0, 3, true));
    g->send(control_ffmpeg_request());
    // There are two separate reasons for paused video: video_paused, set by the guest's own
    // message, and ffmpeg_wait. The wait has to be seen at 1 before the next flags are sent,
    // because the later check for 0 would otherwise pass before anything had happened.
    ASSERT_TRUE(eventually([&] { return hg->ffmpeg_wait.load() == 1; }));
    EXPECT_TRUE(host_guest_video_paused(hg));
    g->send(control_stream_flags(0, 3, false));
    ASSERT_TRUE(eventually([&] { return hg->ffmpeg_wait.load() == 0; }));
    EXPECT_EQ(hg->video_paused.load(), 1) << "the guest's pause was lifted by its flags";
    // Both requests are cleared because the messages above may have left them set. The resume has
    // to raise them anew on both streams.
    s->streams[0].reinit.store(0);
    s->streams[1].reinit.store(0);
    g->send(control_pause(false, false));
    ASSERT_TRUE(eventually([&] { return hg->video_paused.load() == 0; }));
    EXPECT_TRUE(eventually([&] { return s->streams[1].reinit.load() == 1; }));
    EXPECT_EQ(s->streams[0].reinit.load(), 1);
    EXPECT_EQ(hg->audio_paused.load(), 0);

    // Leaving recounts and recomputes for the rest.
    g->send(control_goodbye(0));
    // goodbye_code gives 1 when the link ended without a goodbye from the host.
    EXPECT_EQ(g->goodbye_code(), 1) << "a guest that said goodbye is sent none";
    EXPECT_TRUE(eventually([&] { return s->streams[1].enabled_count.load() == 0; }));
    EXPECT_EQ(s->joined_count.load(), 1);
    // Only guest 2 is left, so the AND is its own flags, 3.
    EXPECT_EQ(s->streams[0].flags_and.load(), 3);
}

// Sends broken messages directly over the link, since the speaker's helpers build only well-formed
// ones. All three bad texts use id 7 and the good one id 8, so the first user-data event tells
// whether a bad one got through.
TEST_F(HostMsg, TruncatedAndOversizedMessages) {
    start();
    MemGuest *g = joined(1);
    // 17 whose A goes beyond what arrived, whose A wraps, or whose text lacks its NUL.
    uint8_t msg[40] = {};
    // A claims 30 bytes of text, but only the 6 of "hello" and its NUL follow the 13-byte header.
    control_out m = control_words(CONTROL_USER_DATA, 30, 7, 0);
    memcpy(msg, m.head, 13);
    memcpy(msg + 13, "hello", 6);
    g->link.push(MemLink::GUEST, 0, msg, 19);
    // In 32 bits 0xFFFFFFF8 + 13 wraps to 5, which looks smaller than the 19 bytes received. The
    // length check must not rely on that sum.
    m = control_words(CONTROL_USER_DATA, 0xFFFFFFF8u, 7, 0);
    memcpy(msg, m.head, 13);
    g->link.push(MemLink::GUEST, 0, msg, 19);
    // Here A fits the message exactly, but there is no NUL inside it. Unlike the settings text of
    // a join, user data without its NUL is dropped.
    m = control_words(CONTROL_USER_DATA, 5, 7, 0);
    memcpy(msg, m.head, 13);
    g->link.push(MemLink::GUEST, 0, msg, 18); // "hello" without its NUL
    // 23 of 27 bytes reports a state with every field 0.
    control_gamepad state{0x1234, -2, 3, 4, 5, 6, 7};
    control_out full = control_gamepad_state(9, &state);
    g->link.push(MemLink::GUEST, 0, full.head, 27);
    g->send(control_user_data(8, "fine"));
    VobrinHostEvent e{};
    for (int i = 0; i < 20 && e.type != VOBRIN_HOST_EVENT_USER_DATA; i++)
        e = next_event(host_);
    ASSERT_EQ(e.type, uint32_t(VOBRIN_HOST_EVENT_USER_DATA));
    EXPECT_EQ(e.u.userData.id, 8u) << "a truncated user-data message raised an event";
    // The event carries only a key; the text is fetched with it, and the caller frees the buffer.
    free(VobrinGetBuffer(host_, e.u.userData.key));
    VobrinMessage in{};
    ASSERT_TRUE(poll(&in));
    VobrinMessage zero{};
    zero.type = VOBRIN_MSG_GAMEPAD_STATE;
    // The pad number 9 is lost with the rest, so the record names pad 0. The short message is
    // still queued and not dropped.
    EXPECT_EQ(memcmp(&in, &zero, sizeof in), 0);
    // A message larger than the 1 MiB buffer ends the guest.
    std::vector<uint8_t> huge(CONTROL_BUFFER_SIZE + 1, 0);
    // Byte 12 of the header is the type. With a type that has no effect of its own, the size is
    // the only reason left for ending the guest.
    huge[12] = CONTROL_NO_FIELDS;
    g->link.push(MemLink::GUEST, 0, huge.data(), huge.size());
    EXPECT_EQ(g->goodbye_code(), VOBRIN_ERR_MESSAGE_TOO_LARGE);
    EXPECT_EQ(state_event(1, VOBRIN_GUEST_DISCONNECTED).u.guestState.status,
              VOBRIN_ERR_MESSAGE_TOO_LARGE);
}

// Sends one message of each kind and compares the queued records byte for byte, padding included.
// All are sent before the first poll, so the queue must also keep their order.
TEST_F(HostMsg, EveryInputTypeIsQueuedAsItsExactRecord) {
    start();
    MemGuest *g = joined(4);
    control_gamepad state{0xBEEF, -100, 200, -300, 400, 17, 250};
    struct Case {
        const char *name;
        control_out wire;
        VobrinMessage want;
    };
    auto msg = [](uint32_t type) {
        VobrinMessage m;
        // Clears the padding and the unused part of the union too, because memcmp compares them.
        memset(&m, 0, sizeof m);
        m.type = type;
        return m;
    };
    std::vector<Case> cases;
    VobrinMessage m = msg(VOBRIN_MSG_KEYBOARD);
    m.u.keyboard = {4, 0x22, 1, {}};
    cases.push_back({"key", control_key(4, 0x22, true), m});
    m = msg(VOBRIN_MSG_MOUSE_BUTTON);
    m.u.mouseButton = {3, 1, {}};
    cases.push_back({"mouse button", control_mouse_button(3, true), m});
    m = msg(VOBRIN_MSG_MOUSE_WHEEL);
    m.u.mouseWheel = {-3, 7};
    cases.push_back({"wheel", control_mouse_wheel(-3, 7), m});
    m = msg(VOBRIN_MSG_MOUSE_MOTION);
    m.u.mouseMotion = {-40, 50, 1, 0, 0, 0};
    cases.push_back({"motion", control_mouse_motion(true, -40, 50), m});
    m = msg(VOBRIN_MSG_MOUSE_MOTION);
    // The wire carries 16 bits: -5 travels as 65531 and comes back as -5 in relative motion. The
    // absolute case below sends the same 65531 and expects it unchanged.
    m.u.mouseMotion = {-5, 6, 1, 0, 1, 0};
    cases.push_back(
        {"relative motion on stream 1", control_mouse_motion_stream(true, 1, uint16_t(-5), 6), m});
    m = msg(VOBRIN_MSG_MOUSE_MOTION);
    m.u.mouseMotion = {65531, 40000, 0, 0, 3, 0};
    cases.push_back(
        {"absolute motion on stream 3", control_mouse_motion_stream(false, 3, 65531, 40000), m});
    m = msg(VOBRIN_MSG_MOUSE_MOTION);
    // The stream of the previous message must not stick: this one names none and reports 0.
    m.u.mouseMotion = {10, 20, 0, 0, 0, 0};
    cases.push_back(
        {"motion after one on stream 3 reports stream 0", control_mouse_motion(false, 10, 20), m});
    m = msg(VOBRIN_MSG_GAMEPAD_BUTTON);
    // The record holds the button before its state, while the wire function takes the state first.
    // The axis case swaps its last two values in the same way.
    m.u.gamepadButton = {2, 11, 1, {}};
    cases.push_back({"gamepad button", control_gamepad_button(2, true, 11), m});
    m = msg(VOBRIN_MSG_GAMEPAD_AXIS);
    m.u.gamepadAxis = {2, 5, -1, {}};
    cases.push_back({"gamepad axis", control_gamepad_axis(2, -1, 5), m});
    m = msg(VOBRIN_MSG_GAMEPAD_UNPLUG);
    m.u.gamepadUnplug = {6};
    cases.push_back({"gamepad unplug", control_gamepad_unplug(6), m});
    m = msg(VOBRIN_MSG_GAMEPAD_STATE);
    m.u.gamepadState = {8, 0xBEEF, -100, 200, -300, 400, 17, 250};
    cases.push_back({"gamepad state", control_gamepad_state(8, &state), m});
    cases.push_back({"no fields", control_no_fields(), msg(VOBRIN_MSG_NONE)});
    for (const Case &c : cases)
        ASSERT_EQ(g->send(c.wire), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VobrinMessage got;
        // Filled with a non-zero pattern, so that any byte the poll leaves unwritten shows up in
        // the comparison.
        memset(&got, 0xAA, sizeof got);
        VobrinGuest from{};
        ASSERT_TRUE(poll(&got, &from));
        EXPECT_EQ(memcmp(&got, &c.want, sizeof got), 0);
        EXPECT_EQ(from.id, 4u);
        EXPECT_EQ(from.userID, 1004u);
        EXPECT_EQ(from.state, uint32_t(VOBRIN_GUEST_CONNECTED));
    }
    // Types above 30, below 0 and without a meaning are ignored.
    for (uint8_t type : {7, 8, 12, 31, 200}) {
        control_out odd = control_words(type, 1, 1, 1);
        g->send(odd);
    }
    VobrinMessage none{};
    EXPECT_FALSE(poll(&none, nullptr, 300));
    EXPECT_FALSE(VobrinHostPollInput(host_, 0, nullptr, nullptr));
}

// The guest leaves with a key and a mouse button still down. As neither press was queued for the
// application, no release may be queued either.
TEST_F(HostMsg, InputIsNotQueuedInDesktopAndViewOnlyModes) {
    // Desktop mode posts it to the system instead: kept here, away from any real display.
    vobrin_cg_event_record(true);
    for (int32_t mode : {VOBRIN_HOST_DESKTOP, VOBRIN_HOST_VIEW_ONLY}) {
        SCOPED_TRACE(mode);
        start(mode);
        MemGuest *g = joined(1);
        g->send(control_key(4, 0, true));
        g->send(control_mouse_button(1, true));
        VobrinMessage m{};
        EXPECT_FALSE(poll(&m, nullptr, 300));
        g->send(control_goodbye(0));
        EXPECT_EQ(g->goodbye_code(), 1);
        EXPECT_FALSE(poll(&m, nullptr, 300)) << "a release for input never queued";
        // Stops the host before its links go, as TearDown does. The next round's start puts a new
        // host in host_.
        VobrinHostStop(host_);
        guests_.clear();
    }
    vobrin_cg_event_record(false);
}

// A failure of stream 1 turns that stream off for both guests and leaves them connected, while a
// failure of stream 0 ends the guests with its code.
TEST_F(HostMsg, StreamFailuresOnStreamOneAndZero) {
    start();
    MemGuest *a = joined(1);
    MemGuest *b = joined(2);
    a->send(control_enable_stream(1, true));
    b->send(control_enable_stream(1, true));
    host_session *s = session();
    ASSERT_TRUE(eventually([&] { return s->streams[1].enabled_count.load() == 2; }));
    host_stream_fail(s, 1, VOBRIN_ERR_SOURCE_TOO_LARGE);
    for (MemGuest *g : {a, b}) {
        HostMessage st;
        ASSERT_TRUE(g->speaker.wait(CONTROL_STREAM, &st));
        // The fields are the stream, 0 for off, and the error, which travels as an unsigned word
        // and is cast back to its signed value.
        EXPECT_EQ(st.header.a, 1u);
        EXPECT_EQ(st.header.b, 0u);
        EXPECT_EQ(int32_t(st.header.c), VOBRIN_ERR_SOURCE_TOO_LARGE);
    }
    EXPECT_EQ(s->streams[1].enabled_count.load(), 0);
    EXPECT_EQ(s->joined_count.load(), 2);
    // A guest that said goodbye first keeps its code through the failure of stream 0.
    b->send(control_goodbye(0));
    // Guest 2 may already be gone when this looks. Then with_guest finds nothing and code stays 0,
    // so a joined count below 2 serves as the other sign that the goodbye was handled.
    ASSERT_TRUE(eventually([&] {
        int32_t code = 0;
        with_guest(2, [&](host_guest *hg) { code = hg->end_code.load(); });
        return code == VOBRIN_ERR_GUEST_GOODBYE || s->joined_count.load() < 2;
    }));
    host_stream_fail(s, 0, -14003);
    EXPECT_EQ(a->goodbye_code(), -14003);
    EXPECT_EQ(b->goodbye_code(), 1);
    EXPECT_TRUE(eventually([&] { return s->joined_count.load() == 0; }));
}

// Tells a full window from a broken link. CONN_TIMEOUT costs only the message and the guest stays,
// whereas another write error on a rumble ends the guest with that error. The rumble call returns
// 0 in both cases.
TEST_F(HostMsg, FailingWritesOfRumbleAndUserData) {
    start();
    MemGuest *a = joined(1);
    MemGuest *b = joined(2);
    // A full window: the user data is not sent and the call says so.
    b->link.set_write_result(MemLink::HOST, CONN_TIMEOUT);
    EXPECT_EQ(VobrinHostSendUserData(host_, 2, 5, "later"), CONN_TIMEOUT);
    EXPECT_EQ(VobrinHostSubmitRumble(host_, 2, 0, 1, 2), 0) << "a full window ends nobody";
    b->link.set_write_result(MemLink::HOST, 0);
    EXPECT_EQ(VobrinHostSendUserData(host_, 2, 5, "now"), 0);
    HostMessage u;
    ASSERT_TRUE(b->speaker.wait(CONTROL_USER_DATA, &u));
    EXPECT_EQ(u.text(), "now");
    // A counts the text with its NUL: 3 + 1 = 4.
    EXPECT_EQ(u.header.a, 4u);
    EXPECT_EQ(u.header.b, 5u);
    // A rumble write that fails ends that guest with the transport's code.
    a->link.fail_type(MemLink::HOST, CONTROL_RUMBLE, -12008);
    EXPECT_EQ(VobrinHostSubmitRumble(host_, 1, 3, 200, 100), 0);
    EXPECT_EQ(a->goodbye_code(), -12008);
    EXPECT_EQ(state_event(1, VOBRIN_GUEST_DISCONNECTED).u.guestState.status, -12008);
    EXPECT_EQ(VobrinHostSubmitRumble(host_, 2, 3, 200, 100), 0);
    HostMessage r;
    ASSERT_TRUE(b->speaker.wait(CONTROL_RUMBLE, &r));
    EXPECT_EQ(r.header.a, 3u);
    EXPECT_EQ(r.header.b, 200u);
    EXPECT_EQ(r.header.c, 100u);
    // A rumble for an unknown guest is quietly accepted, whereas user data for one gives
    // VOBRIN_ERR_NO_GUEST, as the end of this test shows.
    EXPECT_EQ(VobrinHostSubmitRumble(host_, 77, 0, 0, 0), 0);
    // Bad arguments and a text the guest could not read.
    EXPECT_EQ(VobrinHostSendUserData(host_, 2, 5, nullptr), VOBRIN_ERR_UNSUPPORTED);
    EXPECT_EQ(VobrinHostSetPermissions(host_, 2, nullptr), VOBRIN_ERR_UNSUPPORTED);
    uint64_t writes = b->link.host_writes();
    // Header, text and NUL together fill the buffer exactly. One more character has to be refused
    // before anything is written, which the unchanged write count shows.
    std::string longest(CONTROL_BUFFER_SIZE - CONTROL_HEADER_SIZE - 1, 'x');
    std::string too_long = longest + "x";
    EXPECT_EQ(VobrinHostSendUserData(host_, 2, 6, too_long.c_str()), VOBRIN_ERR_UNSUPPORTED);
    EXPECT_EQ(b->link.host_writes(), writes);
    EXPECT_EQ(VobrinHostSendUserData(host_, 2, 6, longest.c_str()), 0);
    ASSERT_TRUE(b->speaker.wait(CONTROL_USER_DATA, &u));
    EXPECT_EQ(u.text().size(), longest.size());
    EXPECT_EQ(VobrinHostSendUserData(host_, 9, 6, "x"), VOBRIN_ERR_NO_GUEST);
}

TEST_F(HostMsg, HeldKeysAndButtonsAreReleasedWhenAGuestGoes) {
    start();
    MemGuest *g = joined(3);
    g->send(control_key(225, 0, true)); // held
    g->send(control_key(4, 0, true));   // released below
    g->send(control_key(4, 0, false));
    g->send(control_mouse_button(1, true));      // held
    g->send(control_gamepad_button(0, true, 2)); // held
    g->send(control_gamepad_button(1, true, 5)); // its pad is unplugged
    g->send(control_gamepad_unplug(1));
    // Takes the seven messages sent above off the queue, so that what the polls return after the
    // kick is releases alone.
    for (int i = 0; i < 7; i++) {
        VobrinMessage m{};
        ASSERT_TRUE(poll(&m)) << i;
    }
    VobrinHostKickGuest(host_, 3);
    EXPECT_EQ(g->goodbye_code(), VOBRIN_GUEST_KICKED);
    std::vector<VobrinMessage> releases;
    VobrinMessage m{};
    VobrinGuest from{};
    while (poll(&m, &from, 300)) {
        releases.push_back(m);
        EXPECT_EQ(from.id, 3u);
    }
    // Seven messages leave three things held: key 225, mouse button 1 and button 2 of pad 0. Key 4
    // was already released, and the button of pad 1 went with its unplug.
    ASSERT_EQ(releases.size(), 3u);
    // The type has to be compared first, as it decides which member of the union holds the values.
    auto has = [&](uint32_t type, uint32_t code) {
        for (const VobrinMessage &r : releases) {
            if (r.type != type) continue;
            if (type == VOBRIN_MSG_KEYBOARD && r.u.keyboard.code == code && !r.u.keyboard.pressed)
                return true;
            if (type == VOBRIN_MSG_MOUSE_BUTTON && r.u.mouseButton.button == code &&
                !r.u.mouseButton.pressed)
                return true;
            if (type == VOBRIN_MSG_GAMEPAD_BUTTON && r.u.gamepadButton.button == code &&
                r.u.gamepadButton.id == 0 && !r.u.gamepadButton.pressed)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(has(VOBRIN_MSG_KEYBOARD, 225));
    EXPECT_TRUE(has(VOBRIN_MSG_MOUSE_BUTTON, 1));
    EXPECT_TRUE(has(VOBRIN_MSG_GAMEPAD_BUTTON, 2));
}

// A poll with timeout -1 waits without a limit, so only the stop can bring this thread back.
// Should the stop fail to get through, the test hangs and does not fail.
TEST_F(HostMsg, PollInputLetsAStopThrough) {
    start();
    std::atomic<bool> returned{false};
    std::thread poller([&] {
        VobrinMessage m{};
        EXPECT_FALSE(VobrinHostPollInput(host_, -1, nullptr, &m));
        returned = true;
    });
    // The poll holds the host lock for reading; the stop must still get through it.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    VobrinHostStop(host_);
    poller.join();
    EXPECT_TRUE(returned.load());
    VobrinMessage m{};
    EXPECT_FALSE(VobrinHostPollInput(host_, 0, nullptr, &m));
}

// The calls on guests and guests coming and going, while two threads walk the list as the
// video threads (guest_mutex_1 alone) and the audio thread (guest_mutex_2 alone) will.
TEST_F(HostMsg, CallsAndGuestsBesideTheMediaThreadsWalks) {
    // The cap is well above the 12 guests, so none is refused for lack of room.
    start(VOBRIN_HOST_GAME, 64);
    host_session *s = session();
    std::atomic<bool> stop{false};
    // Each walker holds just one of the two mutexes. Its plain reads are free of races only if
    // whoever changes the list or these fields holds both.
    auto walker = [&](ZVK_Mutex *mutex) {
        while (!stop.load()) {
            zvk_mutex_guard lock(mutex);
            for (ZVK_ListNode *n = ZVK_ListFirst(s->guests); n != nullptr; n = n->next) {
                auto *g = static_cast<host_guest *>(n->value);
                // Volatile keeps the compiler from dropping reads whose result is not used.
                volatile int32_t sink = g->streams[0].enabled + g->streams[1].flags +
                                        g->client_config.mediaContainer + g->end_code.load() +
                                        g->guest.perms.keyboard + host_guest_video_paused(g) +
                                        g->audio_paused.load();
                (void)sink;
            }
            volatile int32_t counts = s->streams[0].enabled_count.load() +
                                      s->streams[1].flags_and.load() + s->joined_count.load();
            (void)counts;
        }
    };
    std::thread video(walker, s->guest_mutex_1), audio(walker, s->guest_mutex_2);
    std::thread poller([&] {
        VobrinMessage m{};
        while (!stop.load())
            VobrinHostPollInput(host_, 10, nullptr, &m);
    });
    std::thread poller2([&] {
        VobrinMessage m{};
        VobrinGuest g{};
        while (!stop.load())
            VobrinHostPollInput(host_, 10, &g, &m);
    });
    // Addresses all 12 ids whether or not they are listed at that moment. The results are not
    // checked, since they depend on timing; what matters is that the calls run beside joins, kicks
    // and goodbyes without crashing or blocking.
    std::thread caller([&] {
        VobrinPermissions p{1, 0, 1, 0};
        while (!stop.load()) {
            for (uint32_t id = 1; id <= 12; id++) {
                VobrinHostSetPermissions(host_, id, &p);
                VobrinHostSubmitRumble(host_, id, 0, 1, 1);
                VobrinHostSendUserData(host_, id, 1, "hi");
            }
            VobrinGuest *list = nullptr;
            uint32_t n = VobrinHostGetGuests(host_, 5, &list);
            if (n > 0) VobrinFree(list);
            VobrinHostEvent e;
            // Drains the queue in each round and frees the text of each user-data event it takes.
            while (VobrinHostPollEvents(host_, 0, &e))
                if (e.type == VOBRIN_HOST_EVENT_USER_DATA)
                    free(VobrinGetBuffer(host_, e.u.userData.key));
        }
    });
    std::vector<std::thread> gs;
    for (uint32_t id = 1; id <= 12; id++) {
        MemGuest *g = guest(id);
        gs.emplace_back([&, g, id] {
            // Mixes the flags so that the AND keeps changing: id 1 joins with 1, ids 2 and 3 with
            // 3, id 4 with 1 again.
            g->speaker.join(1 + (id & 2));
            g->send(control_enable_stream(1, true));
            g->send(control_key(id, 0, true));
            g->send(control_stream_flags(0, 3, true));
            g->send(control_user_data(id, "data"));
            g->send(control_pause(true, false));
            g->send(control_pause(false, false));
            // Splits the guests three ways by id: 3, 6, 9 and 12 are kicked, 1, 4, 7 and 10 say
            // goodbye, and the rest stay until the host stops. Those that stay see no end of their
            // link yet, hence their short read time.
            if (id % 3 == 0)
                VobrinHostKickGuest(host_, id);
            else if (id % 3 == 1)
                g->send(control_goodbye(0));
            g->speaker.read_to_end(id % 3 == 2 ? 300 : 15000);
        });
    }
    for (std::thread &t : gs)
        t.join();
    // The helper threads end before the host is stopped, because the walkers use the session and
    // its mutexes directly.
    stop = true;
    for (std::thread *t : {&video, &audio, &poller, &poller2, &caller})
        t->join();
    VobrinHostStop(host_);
}

} // namespace

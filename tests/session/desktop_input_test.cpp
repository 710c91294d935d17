// Guest input posted to the host's desktop, as the events posted (recording backend): the
// handlers over a table of message sequences and every usage of the key map; then a desktop-mode
// host's message threads, which post instead of queueing and let go of what a guest holds when
// it goes or loses a permission.
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "CoreGraphics/CGDisplayStream.h"
#include "CoreGraphics/cg_event_record.h"
#include "host_fixture.h"
#include "mem_guest.h"
#include "session/control.h"
#include "session/host/host_desktop_input.h"
#include "session/host/host_key_map.h"

using namespace hosttest;

namespace {

// The values are positional, and the tests below show which is which: the second grants keyboard
// input and the third grants mouse input. Reordering the fields of VobrinPermissions would swap
// what these constants mean without a compile error.
constexpr VobrinPermissions kAll = {1, 1, 1, 0};
constexpr VobrinPermissions kNoMouse = {1, 1, 0, 0};
constexpr VobrinPermissions kNoKeyboard = {1, 0, 1, 0};
constexpr VobrinPermissions kNone = {0, 0, 0, 0};
constexpr CGPoint kPointer = {300, 400}; // where the recorder says the pointer is

// The message as the host's reader decodes it.
control_in decoded(const control_out &m, std::vector<uint8_t> *bytes) {
    // Head and body are joined into one run of bytes, since control_decode takes a single pointer
    // and length. The caller owns the buffer, so it outlives this function and can be kept for as
    // long as the returned message is used.
    bytes->assign(m.head, m.head + m.head_len);
    if (m.body != nullptr) bytes->insert(bytes->end(), m.body, m.body + m.body_len);
    control_in in;
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_TRUE(control_decode(CONTROL_TO_HOST, bytes->data(), uint32_t(bytes->size()), &in));
    return in;
}

// Runs the handler on the calling thread with no host involved, so whatever the message posts is
// already recorded when this returns. The state is the caller's and carries what is held from one
// call to the next.
void feed(input_state *st, const control_out &m, VobrinPermissions perms = kAll) {
    std::vector<uint8_t> bytes;
    control_in in = decoded(m, &bytes);
    host_desktop_input(st, perms, &in);
}

// What one posted event should be; key events compare code and flags, mouse events their
// point, scrolls their delta.
struct Want {
    // key, mouse and scroll fill these fields by position, so a new field belongs at the end.
    CGEventType type;
    int64_t code = 0;
    CGEventFlags flags = 0;
    double x = 0, y = 0;
    int32_t delta = 0;
};
Want key(bool down, int64_t code, CGEventFlags flags = 0) {
    return {down ? CGEventType(kCGEventKeyDown) : CGEventType(kCGEventKeyUp), code, flags};
}
Want mouse(CGEventType type, double x, double y) {
    return {type, 0, 0, x, y};
}
Want scroll(int32_t delta) {
    return {kCGEventScrollWheel, 0, 0, 0, 0, delta};
}

std::string describe(const vcg_posted_event &e) {
    return "type " + std::to_string(e.type) + " code " + std::to_string(e.keycode) + " flags " +
           std::to_string(e.flags) + " at " + std::to_string(e.location.x) + "," +
           std::to_string(e.location.y) + " button " + std::to_string(e.button) + " delta " +
           std::to_string(e.delta[0]);
}

// Failures in here end this function but not the calling test, which goes on to its next step.
void expect_events(const std::vector<vcg_posted_event> &got, const std::vector<Want> &want) {
    std::string all;
    for (const vcg_posted_event &e : got)
        all += "\n  " + describe(e);
    // The counts are compared first and fatally, because the loop indexes both lists with the same
    // i. The message lists all recorded events, so a missing or extra one can be spotted.
    ASSERT_EQ(got.size(), want.size()) << all;
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE("event " + std::to_string(i) + ": " + describe(got[i]));
        const vcg_posted_event &e = got[i];
        const Want &w = want[i];
        EXPECT_EQ(e.tap, CGEventTapLocation(kCGHIDEventTap));
        // Fatal, since the type chooses which fields are compared below; with differing types
        // those comparisons would mean nothing.
        ASSERT_EQ(e.type, w.type);
        switch (e.type) {
        case kCGEventKeyDown:
        case kCGEventKeyUp:
            EXPECT_EQ(e.keycode, w.code);
            EXPECT_EQ(e.flags, w.flags);
            break;
        case kCGEventScrollWheel:
            EXPECT_EQ(e.units, CGScrollEventUnit(kCGScrollEventUnitLine));
            EXPECT_EQ(e.wheel_count, 1u);
            EXPECT_EQ(e.delta[0], w.delta);
            break;
        default: {
            // Button 1 is expected for a right press or release alone. Moves and drags, the right
            // drag included, are expected to carry 0.
            bool right = e.type == kCGEventRightMouseDown || e.type == kCGEventRightMouseUp;
            EXPECT_EQ(e.button, right ? 1 : 0);
            EXPECT_EQ(e.location.x, w.x);
            EXPECT_EQ(e.location.y, w.y);
        }
        }
    }
}

class Recorded : public testing::Test {
  protected:
    // Recording starts before a test feeds anything and is turned off afterwards, so that it does
    // not leak into other tests of the same process.
    void SetUp() override { vobrin_cg_event_record(true, kPointer); }
    void TearDown() override { vobrin_cg_event_record(false); }
};

// Permissions belong to the step and not to the case, so a sequence can lose or gain one halfway,
// for instance between a press and its release.
struct Step {
    control_out message;
    VobrinPermissions perms = kAll;
};

// Modifier flags are worked out from what is held after the key's own change. Usage 225 down gives
// 0x20000, 227 down adds 0x100000 to make 0x120000, and 225 up leaves 0x100000. Left and right
// keys share a flag: with 228 and 224 both down, releasing 228 still reports 0x40000 within
// 0x1C0000, because 224 holds it.
TEST_F(Recorded, HandlersPostWhatEachSequenceMeans) {
    const control_gamepad pad{};
    // Each row is independent and is played against a state of its own. An empty want list asserts
    // that the whole sequence posts nothing.
    const struct Case {
        const char *name;
        // A release passes without the permission just when its press was posted earlier. In the
        // row that tests this, key 4 and button 3 are let go once under kNone, their second
        // releases post nothing, and key 5, refused at its press, never appears.
        std::vector<Step> steps;
        // Scrolls are three lines per step, with the horizontal part ignored: {5, -2} gives -6.
        // The clamp comes before the multiplication, so 1001 becomes 1000 and then 3000, and
        // INT32_MAX cannot overflow. In message 26 each half is a signed 16-bit value: 0xFFFF is
        // -1 and 0x8000 is -32768.
        std::vector<Want> want;
    } cases[] = {
        {"usage 4 is key code 0; 84, 300 and beyond post nothing",
         {{control_key(4, 0, true)},
          {control_key(4, 0, false)},
          {control_key(84, 0, true)},
          {control_key(300, 0, true)},
          {control_key(UINT32_MAX, 0, true)}},
         {key(true, 0), key(false, 0)}},
        {"held modifiers are the flags, this key's own included; B is not used",
         {{control_key(225, 0, true)},
          {control_key(227, 0, true)},
          {control_key(4, 0xFFFF, true)},
          {control_key(225, 0, false)},
          {control_key(227, 0, false)}},
         {key(true, 56, 0x20000), key(true, 55, 0x120000), key(true, 0, 0x120000),
          key(false, 56, 0x100000), key(false, 55, 0)}},
        {"right-hand Control and Option, left Control and right Command",
         {{control_key(228, 0, true)},
          {control_key(230, 0, true)},
          {control_key(224, 0, true)},
          {control_key(231, 0, true)},
          {control_key(228, 0, false)}},
         {key(true, 62, 0x40000), key(true, 61, 0xC0000), key(true, 59, 0xC0000),
          key(true, 54, 0x1C0000), key(false, 62, 0x1C0000)}},
        {"a left drag survives a right click; after the release a motion is a move",
         {{control_mouse_motion(false, 10, 20)},
          {control_mouse_button(1, true)},
          {control_mouse_button(3, true)},
          {control_mouse_button(3, false)},
          {control_mouse_motion(false, 30, 40)},
          {control_mouse_button(1, false)},
          {control_mouse_motion(false, 50, 60)},
          {control_mouse_button(3, true)},
          {control_mouse_motion(false, 70, 80)}},
         {mouse(kCGEventMouseMoved, 10, 20), mouse(kCGEventLeftMouseDown, 10, 20),
          mouse(kCGEventRightMouseDown, 10, 20), mouse(kCGEventRightMouseUp, 10, 20),
          mouse(kCGEventLeftMouseDragged, 30, 40), mouse(kCGEventLeftMouseUp, 30, 40),
          mouse(kCGEventMouseMoved, 50, 60), mouse(kCGEventRightMouseDown, 50, 60),
          mouse(kCGEventRightMouseDragged, 70, 80)}},
        {"buttons other than 1 and 3, and B other than 0 and 1, post nothing",
         {{control_mouse_button(0, true)},
          {control_mouse_button(2, true)},
          {control_mouse_button(4, true)},
          {control_words(CONTROL_MOUSE_BUTTON, 1, 2, 0)}},
         {}},
        {"a button before any position goes where the pointer is",
         {{control_mouse_button(1, true)}, {control_mouse_button(1, false)}},
         {mouse(kCGEventLeftMouseDown, 300, 400), mouse(kCGEventLeftMouseUp, 300, 400)}},
        {"wheel {5, -2} is one scroll of -6 lines",
         {{control_mouse_wheel(5, -2)}, {control_mouse_wheel(-9, 1)}},
         {scroll(-6), scroll(3)}},
        {"the wheel's B is clamped to 1,000 lines either way",
         {{control_mouse_wheel(0, INT32_MAX)},
          {control_mouse_wheel(0, INT32_MIN)},
          {control_mouse_wheel(0, 1001)},
          {control_mouse_wheel(0, -1000)}},
         {scroll(3000), scroll(-3000), scroll(3000), scroll(-3000)}},
        {"relative motions post nothing and leave the position alone",
         {{control_mouse_motion(true, 5, 5)},
          {control_mouse_motion_stream(true, 0, 5, 5)},
          {control_mouse_button(1, true)}},
         {mouse(kCGEventLeftMouseDown, 300, 400)}},
        {"message 26 has signed halves and its stream bits are not used",
         {{control_mouse_motion_stream(false, 0, 16, 0xFFFF)},
          {control_mouse_motion_stream(false, 3, 0x8000, 0x7FFF)},
          {control_mouse_motion(false, -5, -7)}},
         {mouse(kCGEventMouseMoved, 16, -1), mouse(kCGEventMouseMoved, -32768, 32767),
          mouse(kCGEventMouseMoved, -5, -7)}},
        {"without the mouse permission nothing is posted; granted, the next click is",
         {{control_mouse_button(1, true), kNoMouse},
          {control_mouse_wheel(0, 1), kNoMouse},
          {control_mouse_motion(false, 9, 9), kNoMouse},
          {control_mouse_button(1, true)}},
         {mouse(kCGEventLeftMouseDown, 300, 400)}},
        {"without the keyboard permission keys are dropped, mouse input is not",
         {{control_key(4, 0, true), kNoKeyboard}, {control_mouse_wheel(0, 1), kNoKeyboard}},
         {scroll(3)}},
        {"a release of what is held passes without the permission; nothing else does",
         {{control_key(4, 0, true)},
          {control_mouse_motion(false, 1, 2)},
          {control_mouse_button(3, true)},
          {control_key(5, 0, true), kNone},
          {control_key(4, 0, false), kNone},
          {control_key(4, 0, false), kNone},
          {control_mouse_button(1, false), kNone},
          {control_mouse_button(3, false), kNone},
          {control_mouse_button(3, false), kNone}},
         {key(true, 0), mouse(kCGEventMouseMoved, 1, 2), mouse(kCGEventRightMouseDown, 1, 2),
          key(false, 0), mouse(kCGEventRightMouseUp, 1, 2)}},
        {"gamepad messages and message 24 have nowhere to go",
         {{control_gamepad_button(0, true, 1)},
          {control_gamepad_axis(0, -5, 1)},
          {control_gamepad_unplug(0)},
          {control_gamepad_state(0, &pad)},
          {control_no_fields()}},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vobrin_cg_event_record(true, kPointer); // the pointer back where it was
        // Zeroed for each case, so no key, button or position is carried over from the row before.
        input_state st{};
        for (const Step &s : c.steps)
            feed(&st, s.message, s.perms);
        // Taking the events also empties the recorder, so the next case starts with none.
        expect_events(vobrin_cg_event_take_recorded(), c.want);
    }
}

TEST_F(Recorded, WhatIsDroppedLeavesTheStateAsItWas) {
    input_state st{};
    feed(&st, control_mouse_motion(false, 7, 8));
    // Copied after an accepted motion, so the state holds a real position that a dropped message
    // could spoil.
    input_state before = st;
    feed(&st, control_mouse_button(1, true), kNoMouse);
    feed(&st, control_mouse_motion(false, 70, 80), kNoMouse);
    feed(&st, control_mouse_motion(true, 1, 1));
    feed(&st, control_key(4, 0, true), kNoKeyboard);
    feed(&st, control_key(84, 0, true));
    // Comparing the whole struct and not named fields also covers any field added later.
    EXPECT_EQ(memcmp(&st, &before, sizeof st), 0);
    feed(&st, control_mouse_button(1, true));
    // The same press that was dropped above now takes effect, at 7,8 and not at the refused 70,80.
    EXPECT_EQ(st.left_held, 1);
    EXPECT_EQ(st.last_x, 7);
    EXPECT_EQ(st.last_y, 8);
    vobrin_cg_event_take_recorded();
}

// Checks the handler against the table itself, so a changed mapping needs no change here, while a
// usage that posts the wrong code or an unpaired event fails.
TEST_F(Recorded, EveryUsageOfTheKeyMap) {
    for (uint32_t usage = 0; usage < HOST_KEY_MAP_SIZE; usage++) {
        SCOPED_TRACE(usage);
        // A new state for each usage keeps one key's modifier flag out of the next key's events.
        input_state st{};
        feed(&st, control_key(usage, 0, true));
        feed(&st, control_key(usage, 0, false));
        std::vector<vcg_posted_event> got = vobrin_cg_event_take_recorded();
        if (host_key_map[usage] == HOST_KEY_NONE) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].type, CGEventType(kCGEventKeyDown));
        EXPECT_EQ(got[0].keycode, host_key_map[usage]);
        EXPECT_EQ(got[1].type, CGEventType(kCGEventKeyUp));
        EXPECT_EQ(got[1].keycode, host_key_map[usage]);
        // Zero for modifiers too, as a modifier's flag is dropped before its own release is
        // posted: 225 gives 0x20000 going down and 0 coming up.
        EXPECT_EQ(got[1].flags, 0u);
        // Only the eight modifier usages carry a flag of their own.
        EXPECT_EQ(got[0].flags != 0, usage >= 224 && usage <= 231);
    }
}

TEST_F(Recorded, ARevokedPermissionLetsGoOfWhatItCovered) {
    input_state st{};
    feed(&st, control_key(225, 0, true)); // Shift
    feed(&st, control_key(4, 0, true));
    feed(&st, control_mouse_motion(false, 11, 12));
    feed(&st, control_mouse_button(1, true));
    feed(&st, control_mouse_button(3, true));
    vobrin_cg_event_take_recorded();
    // Revoking takes the permissions that remain. With both still granted, nothing held is let go.
    host_desktop_input_revoke(&st, kAll);
    EXPECT_TRUE(vobrin_cg_event_take_recorded().empty());
    // Key 4 is released first, while Shift still counts as held, so its event carries 0x20000;
    // Shift follows with 0. The mouse buttons stay down because their permission remains.
    host_desktop_input_revoke(&st, kNoKeyboard);
    expect_events(vobrin_cg_event_take_recorded(), {key(false, 0, 0x20000), key(false, 56, 0)});
    // The first call cleared the held keys, so repeating it posts no second release.
    host_desktop_input_revoke(&st, kNoKeyboard);
    EXPECT_TRUE(vobrin_cg_event_take_recorded().empty());
    // The buttons are released at the last known position, 11,12, left before right.
    host_desktop_input_revoke(&st, kNoMouse);
    expect_events(vobrin_cg_event_take_recorded(),
                  {mouse(kCGEventLeftMouseUp, 11, 12), mouse(kCGEventRightMouseUp, 11, 12)});
    // Usage 56 is not key code 56: the slash key maps to code 44, while code 56 is what Shift's
    // usage 225 posts.
    feed(&st, control_key(56, 0, true)); // '/'
    // Takes no permissions: whatever is held is released, and a second call finds nothing to do.
    host_desktop_input_release_all(&st);
    expect_events(vobrin_cg_event_take_recorded(), {key(true, 44), key(false, 44)});
    host_desktop_input_release_all(&st);
    EXPECT_TRUE(vobrin_cg_event_take_recorded().empty());
}

// --- a desktop-mode host's message threads ---

class DesktopHost : public HostFixture {
  protected:
    // The recorder and the synthetic display are in place before the host starts, since its
    // threads may use either as soon as they run.
    void SetUp() override {
        HostFixture::SetUp();
        vobrin_cg_event_record(true, kPointer);
        // The host's capture has a display to open, and nothing reaches a real one.
        vobrin_cg_set_synthetic_display(true, 64, 48);
        host_ = make(true);
        ASSERT_EQ(VobrinHostStart(host_, VOBRIN_HOST_DESKTOP, nullptr, kHostToken), 0);
    }
    // The host is stopped while recording is still on, so anything its threads post on the way out
    // lands in the recorder. The null check covers a set-up that failed before a host was made.
    void TearDown() override {
        if (host_ != nullptr) VobrinHostStop(host_);
        guests_.clear();
        HostFixture::TearDown();
        vobrin_cg_set_synthetic_display(false, 0, 0);
        vobrin_cg_event_record(false);
    }
    MemGuest *joined(uint32_t id) { return guests_.joined(host_, id); }
    // The events posted until n have come (or the wait ends), in order.
    std::vector<vcg_posted_event> posted(size_t n) {
        // Each take empties the recorder, so events that arrive over several polls are gathered
        // here. More than n are returned if they come in the same batch, and expect_events then
        // reports the surplus.
        std::vector<vcg_posted_event> all;
        eventually(
            [&] {
                std::vector<vcg_posted_event> more = vobrin_cg_event_take_recorded();
                all.insert(all.end(), more.begin(), more.end());
                return all.size() >= n;
            },
            kWaitMs);
        return all;
    }
    // A motion to a point of its own, sent after what is under test: what came before it.
    std::vector<vcg_posted_event> posted_before_marker(MemGuest *g, int32_t x) {
        // Proves that something was not posted without waiting out a fixed time: a guest's
        // messages are handled in order, so once the marker shows up, everything sent before it
        // has been dealt with. The guest needs the mouse permission, or the marker itself is
        // dropped. The marker also moves the remembered position to x,1, which later clicks and
        // releases then use.
        g->send(control_mouse_motion(false, x, 1));
        std::vector<vcg_posted_event> all;
        eventually(
            [&] {
                std::vector<vcg_posted_event> more = vobrin_cg_event_take_recorded();
                all.insert(all.end(), more.begin(), more.end());
                return !all.empty() && all.back().location.x == x;
            },
            kWaitMs);
        EXPECT_FALSE(all.empty());
        // The marker is the last event and is removed, leaving what came ahead of it.
        if (!all.empty()) all.pop_back();
        return all;
    }

    VobrinInstance *host_ = nullptr;
    MemGuests guests_;
};

TEST_F(DesktopHost, InputIsPostedAndWhatAGuestHoldsIsLetGoOfWhenItGoes) {
    MemGuest *g = joined(1);
    g->send(control_key(225, 0, true));
    g->send(control_key(4, 0, true));
    g->send(control_key(4, 0, false));
    g->send(control_mouse_button(1, true));
    g->send(control_mouse_motion(false, 100, 200));
    expect_events(posted(5), {key(true, 56, 0x20000), key(true, 0, 0x20000), key(false, 0, 0x20000),
                              mouse(kCGEventLeftMouseDown, 300, 400),
                              mouse(kCGEventLeftMouseDragged, 100, 200)});
    // Posted, not queued for the application.
    VobrinMessage m{};
    EXPECT_FALSE(VobrinHostPollInput(host_, 200, nullptr, &m));
    // Shift and the left button are still down when the guest leaves. The host releases both
    // unasked, the button at the last drag point 100,200.
    g->send(control_goodbye(0));
    expect_events(posted(2), {key(false, 56, 0), mouse(kCGEventLeftMouseUp, 100, 200)});
    // A second guest's marker shows that nothing more than those two releases was posted.
    EXPECT_TRUE(posted_before_marker(joined(2), 5).empty());
}

TEST_F(DesktopHost, ARevokedPermissionLetsGoWithoutAWordFromTheGuest) {
    MemGuest *g = joined(1);
    g->send(control_key(227, 0, true)); // Command
    g->send(control_mouse_motion(false, 20, 30));
    g->send(control_mouse_button(3, true));
    // Waits until all three inputs are posted, so the permission change cannot overtake a press
    // and leave nothing to release.
    ASSERT_EQ(posted(3).size(), 3u);
    VobrinPermissions p = kNoKeyboard;
    // Mouse input stays granted, so the right button remains held while Command is let go.
    ASSERT_EQ(VobrinHostSetPermissions(host_, 1, &p), 0);
    // The guest says nothing: its thread lets go on a read time-out.
    expect_events(posted(1), {key(false, 55, 0)});
    g->send(control_key(4, 0, true));
    // The key press is dropped, yet the marker gets through on the mouse permission and moves the
    // position to 7,1.
    EXPECT_TRUE(posted_before_marker(g, 7).empty());
    p = kNone;
    ASSERT_EQ(VobrinHostSetPermissions(host_, 1, &p), 0);
    // Released at 7,1, where the marker left the pointer, and not at 20,30 where the button went
    // down.
    expect_events(posted(1), {mouse(kCGEventRightMouseUp, 7, 1)});
    p = kAll;
    ASSERT_EQ(VobrinHostSetPermissions(host_, 1, &p), 0);
    // Granting everything again does not press anything anew: nothing comes before the marker at
    // 9.
    expect_events(posted_before_marker(g, 9), {});
    // An ordinary press works again after the grant and lands on that marker's point, 9,1.
    g->send(control_mouse_button(1, true));
    expect_events(posted(1), {mouse(kCGEventLeftMouseDown, 9, 1)});
}

} // namespace

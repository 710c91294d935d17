// Event posting: the events as made and posted (recording backend), and what an X server
// receives from them through XTest (Xvfb and a verifier client).
#include <gtest/gtest.h>
// After GoogleTest: Xlib defines None.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <vector>

#include "CoreGraphics/cg_event_record.h"
#include "fixtures/x_verifier.h"
#include "fixtures/xvfb.h"

namespace {

// Posts key, mouse and scroll events and checks them at two ends. The helpers each build one
// event, post it at the HID tap and release it. With RecordedEvents, posted events go to a list
// that a test takes and empties, so no display is needed. With XvfbEvents, each test gets its own
// server, and a second client takes input before anything is posted. There, events() posts a
// motion to the last pixel as an end mark and returns what came before it, so calling it between
// cases keeps them apart. The constant bounds each such wait, in milliseconds.
constexpr int kWaitMs = 10000;

// Starts from an empty event and turns it into a key event by setting type, keycode and flags. The
// flags default to 0, so in the X tests a modifier state can come only from a pressed modifier
// key.
void post_key(CGKeyCode code, bool down, CGEventFlags flags = 0) {
    CGEventRef e = CGEventCreate(nullptr);
    CGEventSetType(e, down ? kCGEventKeyDown : kCGEventKeyUp);
    CGEventSetIntegerValueField(e, kCGKeyboardEventKeycode, code);
    CGEventSetFlags(e, flags);
    CGEventPost(kCGHIDEventTap, e);
    // Posting does not take over the reference from Create, so the helper gives it back here.
    CFRelease(e);
}

void post_mouse(CGEventType type, double x, double y, CGMouseButton button) {
    CGEventRef e = CGEventCreateMouseEvent(nullptr, type, CGPoint{x, y}, button);
    CGEventPost(kCGHIDEventTap, e);
    CFRelease(e);
}

// One wheel, counted in lines. The sign picks the direction: -6 reaches X as six clicks of button
// 5, and 3 as three clicks of button 4.
void post_scroll(int32_t lines) {
    CGEventRef e = CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitLine, 1, lines);
    CGEventPost(kCGHIDEventTap, e);
    CFRelease(e);
}

class RecordedEvents : public testing::Test {
  protected:
    // Gives the recording backend a known pointer position, which the first test reads back from
    // an empty event.
    void SetUp() override { vobrin_cg_event_record(true, CGPoint{300, 400}); }
    void TearDown() override { vobrin_cg_event_record(false); }
};

TEST_F(RecordedEvents, KeepTheirFieldsAndTheLocationFollowsThePointer) {
    // An empty event is where the pointer is.
    CGEventRef e = CGEventCreate(nullptr);
    EXPECT_EQ(CGEventGetType(e), static_cast<CGEventType>(kCGEventNull));
    EXPECT_EQ(CGEventGetLocation(e).x, 300);
    EXPECT_EQ(CGEventGetLocation(e).y, 400);
    CFRelease(e);
    post_key(56, true, kCGEventFlagMaskShift | kCGEventFlagMaskCommand);
    // Of the three posts only this one moves the pointer. The recording backend keeps y at -1,
    // whereas a real server stops it at the screen's edge.
    post_mouse(kCGEventRightMouseDown, 16, -1, kCGMouseButtonRight);
    post_scroll(-6);
    e = CGEventCreate(nullptr);
    EXPECT_EQ(CGEventGetLocation(e).x, 16);
    EXPECT_EQ(CGEventGetLocation(e).y, -1);
    CFRelease(e);

    // Empty events that are made but not posted are not recorded, so three posts give three
    // entries. Taking them also clears the list, as the second take at the end shows.
    std::vector<vcg_posted_event> got = vobrin_cg_event_take_recorded();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].tap, static_cast<CGEventTapLocation>(kCGHIDEventTap));
    EXPECT_EQ(got[0].type, static_cast<CGEventType>(kCGEventKeyDown));
    EXPECT_EQ(got[0].keycode, 56);
    // Shift is 0x20000 and Command 0x100000, together 0x120000.
    EXPECT_EQ(got[0].flags, 0x120000u);
    EXPECT_EQ(got[1].type, static_cast<CGEventType>(kCGEventRightMouseDown));
    // The right button is 1 in this numbering; the X server reports the same button as 3.
    EXPECT_EQ(got[1].button, 1);
    EXPECT_EQ(got[1].location.x, 16);
    EXPECT_EQ(got[1].location.y, -1);
    EXPECT_EQ(got[2].type, static_cast<CGEventType>(kCGEventScrollWheel));
    EXPECT_EQ(got[2].units, static_cast<CGScrollEventUnit>(kCGScrollEventUnitLine));
    EXPECT_EQ(got[2].wheel_count, 1u);
    EXPECT_EQ(got[2].delta[0], -6);
    EXPECT_TRUE(vobrin_cg_event_take_recorded().empty());
}

TEST_F(RecordedEvents, FieldsReadBackAsSet) {
    CGEventRef e = CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitLine, 2, 3, -4);
    EXPECT_EQ(CGEventGetIntegerValueField(e, kCGScrollWheelEventDeltaAxis1), 3);
    EXPECT_EQ(CGEventGetIntegerValueField(e, kCGScrollWheelEventDeltaAxis2), -4);
    // 2^40 does not fit the 32-bit delta and is clamped to 2147483647. Plain truncation would keep
    // the low 32 bits and read back 0.
    CGEventSetIntegerValueField(e, kCGScrollWheelEventDeltaAxis1, int64_t{1} << 40);
    EXPECT_EQ(CGEventGetIntegerValueField(e, kCGScrollWheelEventDeltaAxis1), INT32_MAX);
    CFRelease(e);
    // A scroll event needs at least one wheel; with a count of 0 there is no event, and so nothing
    // to release.
    EXPECT_EQ(CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitLine, 0, 1), nullptr);
    e = CGEventCreateMouseEvent(nullptr, kCGEventLeftMouseDragged, CGPoint{1.5, 2}, 0);
    EXPECT_EQ(CGEventGetType(e), static_cast<CGEventType>(kCGEventLeftMouseDragged));
    EXPECT_EQ(CGEventGetIntegerValueField(e, kCGMouseEventButtonNumber), 0);
    // Locations keep their fraction and are not rounded to whole pixels.
    EXPECT_EQ(CGEventGetLocation(e).x, 1.5);
    CFRelease(e);
}

// --- under Xvfb ---

class XvfbEvents : public testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(verifier_.open_on_new_display(&x_, 1280, 720, &error)) << error;
        // Has to come before the test body posts, or the first events could pass before the
        // verifier listens for them.
        ASSERT_TRUE(verifier_.take_input(kWaitMs));
    }
    // Posts a motion to (1279, 719) after the events under test and returns every event up to
    // it: the events of one connection arrive in the order posted.
    std::vector<XEvent> events() {
        // On a 1280 by 720 screen this is the last pixel. A test that moved there itself would end
        // the collection early.
        post_mouse(kCGEventMouseMoved, 1279, 719, 0);
        bool found = false;
        std::vector<XEvent> got = verifier_.events_until(
            [](const XEvent &e) {
                return e.type == MotionNotify && e.xmotion.x_root == 1279 &&
                       e.xmotion.y_root == 719;
            },
            kWaitMs, &found);
        // An expectation and not an assertion, because GoogleTest's ASSERT macros return without a
        // value and this method returns a vector.
        EXPECT_TRUE(found);
        // The end mark is the last event collected and is no part of the result.
        if (!got.empty()) got.pop_back();
        return got;
    }
    // Declared before the verifier and therefore destroyed after it, so the client goes away while
    // its server still runs.
    Xvfb x_;
    XVerifier verifier_;
};

TEST_F(XvfbEvents, KeysArriveWithTheirKeycodesAndModifiers) {
    post_key(0, true); // A
    // 38 is the X keycode of A under the evdev map. Waiting does not use the events up: events()
    // below still returns both.
    ASSERT_TRUE(verifier_.wait_key(38, true, kWaitMs));
    post_key(0, false);
    ASSERT_TRUE(verifier_.wait_key(38, false, kWaitMs));
    EXPECT_EQ(events().size(), 2u);
    // Each row gives the Mac keycode of a modifier, the X keycode expected for it and the state
    // bit it sets. Command, 55, arrives as 133 with Mod4Mask.
    const struct {
        CGKeyCode modifier;
        int keycode;
        unsigned mask;
    } modifiers[] = {
        {56, 50, ShiftMask}, {55, 133, Mod4Mask}, {58, 64, Mod1Mask}, {59, 37, ControlMask}};
    for (const auto &m : modifiers) {
        // The flags are not applied: the modifier key itself sets the state.
        post_key(m.modifier, true);
        post_key(0, true, 0);
        post_key(0, false);
        post_key(m.modifier, false);
        std::vector<XEvent> got = events();
        ASSERT_EQ(got.size(), 4u) << m.modifier;
        EXPECT_EQ(got[0].type, KeyPress);
        EXPECT_EQ(got[0].xkey.keycode, static_cast<unsigned>(m.keycode));
        EXPECT_EQ(got[0].xkey.state & m.mask, 0u) << "X reports the state before the event";
        EXPECT_EQ(got[1].type, KeyPress);
        EXPECT_EQ(got[1].xkey.keycode, 38u);
        // The modifier went down first, so its bit is already in the state that the press of A
        // reports.
        EXPECT_EQ(got[1].xkey.state & m.mask, m.mask) << m.modifier;
        EXPECT_EQ(got[3].type, KeyRelease);
    }
}

TEST_F(XvfbEvents, EveryKeyOfTheTableReachesItsKey) {
    for (const vcg_key &k : vcg_key_table()) {
        post_key(k.mac, true);
        post_key(k.mac, false);
        // Drained after each key, so a key that goes missing fails under its own code and does not
        // shift the results of later ones.
        std::vector<XEvent> got = events();
        ASSERT_EQ(got.size(), 2u) << k.mac;
        EXPECT_EQ(got[0].type, KeyPress);
        EXPECT_EQ(got[0].xkey.keycode, k.evdev) << k.mac;
        EXPECT_EQ(got[1].type, KeyRelease);
        // F13 to F19 carry other keysyms in Xvfb's keymap.
        if (k.keysym < XK_F13 || k.keysym > XK_F19)
            EXPECT_EQ(verifier_.keysym_of(k.evdev), k.keysym) << k.mac;
    }
}

TEST_F(XvfbEvents, AServerWithAnotherKeymapIsServedByKeysym) {
    // Before the first post: 'a' moves to keycode 200, so the poster's check finds no evdev map.
    Display *dpy = verifier_.display();
    KeySym a = XK_a, none = NoSymbol;
    XChangeKeyboardMapping(dpy, 200, 1, &a, 1);
    // The old keycode loses its symbol, so a poster still using the fixed map would press a key
    // that means nothing.
    XChangeKeyboardMapping(dpy, 38, 1, &none, 1);
    // The poster has a connection of its own, and requests of different connections have no fixed
    // order. The sync makes sure that the server has the new map before the first post.
    XSync(dpy, False);
    post_key(0, true);
    post_key(0, false);
    std::vector<XEvent> got = events();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].xkey.keycode, 200u);
}

TEST_F(XvfbEvents, ButtonsMoveToTheirPointAndDragsCarryTheButton) {
    post_mouse(kCGEventLeftMouseDown, 100, 200, kCGMouseButtonLeft);
    int x = 0, y = 0;
    unsigned mask = 0;
    // Asks for the pointer state and not for an event: the button has to be held at its point
    // before the drag begins.
    EXPECT_TRUE(verifier_.wait_pointer(
        [](int px, int py, unsigned m) { return px == 100 && py == 200 && (m & Button1Mask); },
        kWaitMs, &x, &y, &mask));
    post_mouse(kCGEventLeftMouseDragged, 150, 250, kCGMouseButtonLeft);
    post_mouse(kCGEventLeftMouseUp, 150, 250, kCGMouseButtonLeft);
    post_mouse(kCGEventRightMouseDown, 10, 20, kCGMouseButtonRight);
    post_mouse(kCGEventRightMouseUp, 10, 20, kCGMouseButtonRight);
    std::vector<XEvent> got = events();
    std::vector<XEvent> buttons, motions;
    // The number of motions is not checked, only that of the button events, so the two kinds are
    // sorted apart. Their order within each kind stays.
    for (const XEvent &e : got)
        (e.type == MotionNotify ? motions : buttons).push_back(e);
    ASSERT_EQ(buttons.size(), 4u) << x << "," << y << " " << mask;
    EXPECT_EQ(buttons[0].type, ButtonPress);
    EXPECT_EQ(buttons[0].xbutton.button, 1u);
    EXPECT_EQ(buttons[0].xbutton.x_root, 100);
    EXPECT_EQ(buttons[0].xbutton.y_root, 200);
    EXPECT_EQ(buttons[1].type, ButtonRelease);
    EXPECT_EQ(buttons[1].xbutton.button, 1u);
    EXPECT_EQ(buttons[1].xbutton.x_root, 150);
    EXPECT_EQ(buttons[2].type, ButtonPress);
    EXPECT_EQ(buttons[2].xbutton.button, 3u);
    EXPECT_EQ(buttons[2].xbutton.x_root, 10);
    EXPECT_EQ(buttons[2].xbutton.y_root, 20);
    EXPECT_EQ(buttons[3].type, ButtonRelease);
    EXPECT_EQ(buttons[3].xbutton.button, 3u);
    // If several motions reach the drag's end point, the last one decides. Its state must show
    // button 1 held.
    bool dragged = false;
    for (const XEvent &e : motions)
        if (e.xmotion.x_root == 150 && e.xmotion.y_root == 250)
            dragged = (e.xmotion.state & Button1Mask) != 0;
    EXPECT_TRUE(dragged);
}

TEST_F(XvfbEvents, LineScrollsAreClicksOfButtonsFourAndFive) {
    // The button follows the sign and the clicks follow the count, up to 100: -100000 lines give
    // 100 clicks of button 5. Zero lines give no click, so the button in that row is not compared.
    const struct {
        int32_t lines;
        unsigned button;
        size_t clicks;
    } cases[] = {{-6, 5, 6}, {3, 4, 3}, {0, 0, 0}, {-100000, 5, 100}, {INT32_MAX, 4, 100}};
    for (const auto &c : cases) {
        post_scroll(c.lines);
        std::vector<XEvent> got = events();
        size_t presses = 0, releases = 0;
        for (const XEvent &e : got) {
            if (e.type != ButtonPress && e.type != ButtonRelease) continue;
            EXPECT_EQ(e.xbutton.button, c.button) << c.lines;
            (e.type == ButtonPress ? presses : releases)++;
        }
        // As many releases as presses, so no wheel button stays held.
        EXPECT_EQ(presses, c.clicks) << c.lines;
        EXPECT_EQ(releases, c.clicks) << c.lines;
    }
}

TEST_F(XvfbEvents, MotionsOutsideTheScreenStopAtItsEdge) {
    post_mouse(kCGEventMouseMoved, 16, -1, 0);
    EXPECT_TRUE(
        verifier_.wait_pointer([](int x, int y, unsigned) { return x == 16 && y == 0; }, kWaitMs));
    // An empty event is where the pointer is now.
    CGEventRef e = CGEventCreate(nullptr);
    // The location now comes from the server, so y is the clamped 0 and not the -1 that was
    // posted.
    EXPECT_EQ(CGEventGetLocation(e).x, 16);
    EXPECT_EQ(CGEventGetLocation(e).y, 0);
    CFRelease(e);
}

} // namespace

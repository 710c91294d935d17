// Guest input posted to a real X server (Xvfb) through XTest, as a verifier client of its own
// sees it: keycodes and modifier state, buttons at their point, drags, wheel clicks and the
// screen's edge; then a desktop-mode host that lets go of a guest's keys and buttons when the
// guest leaves and when it loses its permissions.
#include <gtest/gtest.h>
// After GoogleTest: Xlib defines None.
#include <X11/Xlib.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/x_verifier.h"
#include "fixtures/xvfb.h"
#include "host_fixture.h"
#include "mem_guest.h"
#include "session/control.h"
#include "session/host/host_desktop_input.h"

using namespace hosttest;

namespace {

constexpr VobrinPermissions kAll = {1, 1, 1, 0};

void feed(input_state *st, const control_out &m) {
    control_in in;
    ASSERT_TRUE(control_decode(CONTROL_TO_HOST, m.head, m.head_len, &in));
    host_desktop_input(st, kAll, &in);
}

class XvfbInput : public testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(verifier_.open_on_new_display(&x_, 1280, 720, &error)) << error;
        ASSERT_TRUE(verifier_.take_input(kWaitMs));
    }
    // The events up to a motion of another guest to (1279, 719), which ends them: the events of
    // one connection arrive in the order posted.
    std::vector<XEvent> events() {
        input_state marker{};
        feed(&marker, control_mouse_motion(false, 1279, 719));
        bool found = false;
        std::vector<XEvent> got = verifier_.events_until(
            [](const XEvent &e) {
                return e.type == MotionNotify && e.xmotion.x_root == 1279 &&
                       e.xmotion.y_root == 719;
            },
            kWaitMs, &found);
        EXPECT_TRUE(found);
        if (!got.empty()) got.pop_back();
        return got;
    }
    static std::vector<XEvent> of_type(const std::vector<XEvent> &all, int type) {
        std::vector<XEvent> out;
        for (const XEvent &e : all)
            if (e.type == type) out.push_back(e);
        return out;
    }
    Xvfb x_;
    XVerifier verifier_;
};

TEST_F(XvfbInput, KeysReachTheirKeycodesWithTheModifiersHeld) {
    input_state st{};
    feed(&st, control_key(4, 0, true));
    ASSERT_TRUE(verifier_.wait_key(38, true, kWaitMs));
    feed(&st, control_key(4, 0, false));
    ASSERT_TRUE(verifier_.wait_key(38, false, kWaitMs));
    std::vector<XEvent> plain = events();
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0].type, KeyPress);
    EXPECT_EQ(plain[0].xkey.keycode, 38u);
    EXPECT_EQ(plain[1].type, KeyRelease);

    const struct {
        uint32_t usage;
        unsigned mask;
    } modifiers[] = {{225, ShiftMask}, {227, Mod4Mask}, {226, Mod1Mask}, {224, ControlMask}};
    for (const auto &m : modifiers) {
        SCOPED_TRACE(m.usage);
        feed(&st, control_key(m.usage, 0, true));
        feed(&st, control_key(4, 0, true));
        feed(&st, control_key(4, 0, false));
        feed(&st, control_key(m.usage, 0, false));
        std::vector<XEvent> got = of_type(events(), KeyPress);
        ASSERT_EQ(got.size(), 2u);
        // X reports the state before each event: the modifier's own press has none.
        EXPECT_EQ(got[0].xkey.state & m.mask, 0u);
        EXPECT_EQ(got[1].xkey.keycode, 38u);
        EXPECT_EQ(got[1].xkey.state & m.mask, m.mask);
    }
}

TEST_F(XvfbInput, ButtonsGoToTheGuestsPointAndDragsCarryTheButton) {
    input_state guest{}, other{};
    feed(&guest, control_mouse_motion(false, 100, 200));
    // Someone else moves the pointer away; the guest's click is at its own point.
    feed(&other, control_mouse_motion(false, 500, 500));
    ASSERT_TRUE(verifier_.wait_pointer([](int x, int y, unsigned) { return x == 500 && y == 500; },
                                       kWaitMs));
    events();
    feed(&guest, control_mouse_button(1, true));
    int x = 0, y = 0;
    EXPECT_TRUE(verifier_.wait_pointer(
        [](int px, int py, unsigned mask) {
            return px == 100 && py == 200 && (mask & Button1Mask);
        },
        kWaitMs, &x, &y));
    feed(&guest, control_mouse_motion(false, 150, 250));
    feed(&guest, control_mouse_button(1, false));
    std::vector<XEvent> got = events();
    std::vector<XEvent> presses = of_type(got, ButtonPress);
    ASSERT_EQ(presses.size(), 1u);
    EXPECT_EQ(presses[0].xbutton.button, 1u);
    EXPECT_EQ(presses[0].xbutton.x_root, 100);
    EXPECT_EQ(presses[0].xbutton.y_root, 200);
    bool dragged = false;
    for (const XEvent &e : of_type(got, MotionNotify))
        dragged = dragged || (e.xmotion.x_root == 150 && e.xmotion.y_root == 250 &&
                              (e.xmotion.state & Button1Mask));
    EXPECT_TRUE(dragged);
    std::vector<XEvent> releases = of_type(got, ButtonRelease);
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].xbutton.button, 1u);

    // A right click, and a guest that has sent no position clicks where the pointer is.
    feed(&other, control_mouse_motion(false, 640, 360));
    input_state fresh{};
    feed(&fresh, control_mouse_button(3, true));
    feed(&fresh, control_mouse_button(3, false));
    presses = of_type(events(), ButtonPress);
    ASSERT_EQ(presses.size(), 1u);
    EXPECT_EQ(presses[0].xbutton.button, 3u);
    EXPECT_EQ(presses[0].xbutton.x_root, 640);
    EXPECT_EQ(presses[0].xbutton.y_root, 360);
}

TEST_F(XvfbInput, TheWheelClicksButtonsFourAndFiveAndMotionsStopAtTheEdge) {
    input_state st{};
    feed(&st, control_mouse_wheel(5, -2));
    std::vector<XEvent> got = events();
    EXPECT_EQ(of_type(got, ButtonPress).size(), 6u);
    EXPECT_EQ(of_type(got, ButtonRelease).size(), 6u);
    for (const XEvent &e : got)
        if (e.type == ButtonPress) EXPECT_EQ(e.xbutton.button, 5u);
    feed(&st, control_mouse_wheel(0, 1));
    got = of_type(events(), ButtonPress);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].xbutton.button, 4u);

    feed(&st, control_mouse_motion_stream(false, 0, 16, 0xFFFF)); // (16, -1)
    int x = -1, y = -1;
    EXPECT_TRUE(verifier_.wait_pointer([](int px, int py, unsigned) { return px == 16 && py == 0; },
                                       kWaitMs, &x, &y))
        << x << "," << y;
}

// --- a desktop-mode host ---

class XvfbDesktopHost : public HostFixture {
  protected:
    void SetUp() override {
        HostFixture::SetUp();
        std::string error;
        ASSERT_TRUE(verifier_.open_on_new_display(&x_, 1280, 720, &error)) << error;
        host_ = make(true);
        ASSERT_EQ(VobrinHostStart(host_, VOBRIN_HOST_DESKTOP, nullptr, kHostToken), 0);
    }
    void TearDown() override {
        if (host_ != nullptr) VobrinHostStop(host_);
        guests_.clear();
        HostFixture::TearDown();
    }
    MemGuest *joined(uint32_t id) { return guests_.joined(host_, id); }
    // Shift, 'a' and the left button down, as the server sees them.
    void hold(MemGuest *g) {
        g->send(control_key(225, 0, true));
        g->send(control_key(4, 0, true));
        g->send(control_mouse_motion(false, 300, 300));
        g->send(control_mouse_button(1, true));
        EXPECT_TRUE(verifier_.wait_key(50, true, kWaitMs));
        EXPECT_TRUE(verifier_.wait_key(38, true, kWaitMs));
        EXPECT_TRUE(verifier_.wait_pointer(
            [](int, int, unsigned mask) { return (mask & Button1Mask) != 0; }, kWaitMs));
    }
    void expect_let_go() {
        EXPECT_TRUE(verifier_.wait_key(50, false, kWaitMs));
        EXPECT_TRUE(verifier_.wait_key(38, false, kWaitMs));
        EXPECT_TRUE(verifier_.wait_pointer(
            [](int, int, unsigned mask) { return (mask & Button1Mask) == 0; }, kWaitMs));
    }
    Xvfb x_;
    XVerifier verifier_;
    VobrinInstance *host_ = nullptr;
    MemGuests guests_;
};

TEST_F(XvfbDesktopHost, NothingAGuestHeldStaysDownAfterItLeaves) {
    MemGuest *g = joined(1);
    hold(g);
    // Its transport ends without a goodbye.
    g->link.end_reads(MemLink::HOST, MEM_CLOSED);
    expect_let_go();
}

TEST_F(XvfbDesktopHost, NothingStaysDownAfterThePermissionsGo) {
    MemGuest *g = joined(1);
    hold(g);
    VobrinPermissions none{};
    ASSERT_EQ(VobrinHostSetPermissions(host_, 1, &none), 0);
    expect_let_go();
    // Presses without the permissions reach nothing: read (the thread has begun the read after
    // them) before anything is granted again.
    uint64_t reads = g->link.host_reads();
    g->send(control_key(5, 0, true));
    g->send(control_mouse_button(3, true));
    ASSERT_TRUE(eventually([&] { return g->link.host_reads() >= reads + 3; }, kWaitMs));
    VobrinPermissions keys = {0, 1, 0, 0};
    ASSERT_EQ(VobrinHostSetPermissions(host_, 1, &keys), 0);
    g->send(control_key(6, 0, true)); // 'c', keycode 54
    EXPECT_TRUE(verifier_.wait_key(54, true, kWaitMs));
    EXPECT_TRUE(verifier_.wait_key(56, false, 0)); // 'b' never went down
    EXPECT_TRUE(verifier_.wait_pointer(
        [](int, int, unsigned mask) { return (mask & Button3Mask) == 0; }, 0));
    g->send(control_goodbye(0));
    EXPECT_TRUE(verifier_.wait_key(54, false, kWaitMs));
}

} // namespace

#pragma once
// For tests and the stand-in's own checks: a recording backend for posted events, and the table
// from macOS key codes to X keycodes (Xvfb's evdev keymap) and keysyms. C++ only.
#include <span>
#include <vector>

#include "CoreGraphics/CGEvent.h"

struct vcg_posted_event {
    CGEventTapLocation tap;
    CGEventType type;
    int64_t keycode;
    CGEventFlags flags;
    CGPoint location;
    int64_t button;
    CGScrollEventUnit units;
    uint32_t wheel_count;
    int32_t delta[3];
};

// While on, posted events are kept here instead of reaching X, and new events are located at the
// point of the last posted mouse event (at the point given here until then).
void vobrin_cg_event_record(bool on, CGPoint pointer = CGPoint{0, 0});
// The events kept since the last call, in the order posted.
std::vector<vcg_posted_event> vobrin_cg_event_take_recorded(void);

struct vcg_key {
    CGKeyCode mac;       // macOS virtual key code
    unsigned char evdev; // X keycode in the evdev keymap
    unsigned long keysym;
};
std::span<const vcg_key> vcg_key_table(void);
// The most clicks of buttons 4 and 5 that one scroll event posts.
constexpr int32_t kVcgMaxScrollClicks = 100;

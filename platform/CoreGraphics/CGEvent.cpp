/*
 * Builds input events as small reference-counted records and posts them, either to the X server
 * through XTest or into a list while recording is on. Posting copies the record, then the
 * recording switch decides its path: the copy is appended to the list, or post_x turns it into
 * fake key, motion and button requests. The X connection is shared, opened on first use and
 * replaced when it is lost or the display name changes. Recording state and connection have a
 * mutex each, and the two are never held together.
 */
#include "CoreGraphics/CGEvent.h"

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <math.h>
#include <stdarg.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "CoreFoundation/cf_object.h"
#include "CoreGraphics/cg_event_record.h"
#include "CoreGraphics/cg_x11.h"

struct vcg_event : vcf_object {
    vcg_posted_event e{};
};

namespace {

const vcf_class kEventClass = {VCF_TYPE_EVENT, "CGEvent", vcf_delete<vcg_event>, nullptr, nullptr};

// Returns the event if it really is one, else null. The accessors below test this result and fall
// back to zero values or do nothing.
vcg_event *ev(CGEventRef event) {
    return vcf_is(event, &kEventClass) ? event : nullptr;
}

// macOS virtual key codes with their keys in Xvfb's evdev keymap (X keycode = Linux KEY_* + 8).
constexpr vcg_key kKeys[] = {
    {0, 38, XK_a},
    {1, 39, XK_s},
    {2, 40, XK_d},
    {3, 41, XK_f},
    {4, 43, XK_h},
    {5, 42, XK_g},
    {6, 52, XK_z},
    {7, 53, XK_x},
    {8, 54, XK_c},
    {9, 55, XK_v},
    {11, 56, XK_b},
    {12, 24, XK_q},
    {13, 25, XK_w},
    {14, 26, XK_e},
    {15, 27, XK_r},
    {16, 29, XK_y},
    {17, 28, XK_t},
    {18, 10, XK_1},
    {19, 11, XK_2},
    {20, 12, XK_3},
    {21, 13, XK_4},
    {22, 15, XK_6},
    {23, 14, XK_5},
    {24, 21, XK_equal},
    {25, 18, XK_9},
    {26, 16, XK_7},
    {27, 20, XK_minus},
    {28, 17, XK_8},
    {29, 19, XK_0},
    {30, 35, XK_bracketright},
    {31, 32, XK_o},
    {32, 30, XK_u},
    {33, 34, XK_bracketleft},
    {34, 31, XK_i},
    {35, 33, XK_p},
    {36, 36, XK_Return},
    {37, 46, XK_l},
    {38, 44, XK_j},
    {39, 48, XK_apostrophe},
    {40, 45, XK_k},
    {41, 47, XK_semicolon},
    {42, 51, XK_backslash},
    {43, 59, XK_comma},
    {44, 61, XK_slash},
    {45, 57, XK_n},
    {46, 58, XK_m},
    {47, 60, XK_period},
    {48, 23, XK_Tab},
    {49, 65, XK_space},
    {50, 49, XK_grave},
    {51, 22, XK_BackSpace},
    {53, 9, XK_Escape},
    {54, 134, XK_Super_R},
    {55, 133, XK_Super_L},
    {56, 50, XK_Shift_L},
    {57, 66, XK_Caps_Lock},
    {58, 64, XK_Alt_L},
    {59, 37, XK_Control_L},
    {60, 62, XK_Shift_R},
    {61, 108, XK_Alt_R},
    {62, 105, XK_Control_R},
    {64, 195, XK_F17},
    {72, 123, XF86XK_AudioRaiseVolume},
    {73, 122, XF86XK_AudioLowerVolume},
    {74, 121, XF86XK_AudioMute},
    {79, 196, XK_F18},
    {80, 197, XK_F19},
    {96, 71, XK_F5},
    {97, 72, XK_F6},
    {98, 73, XK_F7},
    {99, 69, XK_F3},
    {100, 74, XK_F8},
    {101, 75, XK_F9},
    {103, 95, XK_F11},
    {105, 191, XK_F13},
    {106, 194, XK_F16},
    {107, 192, XK_F14},
    {109, 76, XK_F10},
    {111, 96, XK_F12},
    {113, 193, XK_F15},
    {115, 110, XK_Home},
    {116, 112, XK_Prior},
    {117, 119, XK_Delete},
    {118, 70, XK_F4},
    {119, 115, XK_End},
    {120, 68, XK_F2},
    {121, 117, XK_Next},
    {122, 67, XK_F1},
    {123, 113, XK_Left},
    {124, 114, XK_Right},
    {125, 116, XK_Down},
    {126, 111, XK_Up},
};

// Linear search by macOS key code. Null for a code without an entry, such as 10, which the table
// skips between 9 and 11.
const vcg_key *find_key(int64_t mac) {
    for (const vcg_key &k : kKeys)
        if (k.mac == mac) return &k;
    return nullptr;
}

// The recording backend.
std::mutex g_record_mutex;
// The pointer and the list below are guarded by g_record_mutex too. While recording, the recorded
// pointer stands in for the server's.
bool g_recording = false;
CGPoint g_recorded_pointer{0, 0};
std::vector<vcg_posted_event> g_recorded;

// The XTest backend: one connection, every post under its mutex.
struct x_poster {
    std::mutex mutex;
    Display *dpy = nullptr;
    std::string name;
    // Set from outside this struct through the address given to vcg_open_display, and cleared
    // before each new connection is opened.
    std::atomic<bool> lost{false};
    bool evdev = false; // the server's keymap is evdev's: keycodes from the table
    int screen = 0;
};
x_poster g_x;

// The connection to the main display, (re)opened when there is none, it was lost or the main
// display changed. Called with g_x.mutex held; NULL without a server or XTest.
Display *connection() {
    // The display that a connection opened now would reach ($DISPLAY for none named).
    std::string setting = vcg_display_name();
    // Resolved to a full name, so that a change of $DISPLAY is noticed even while no display is
    // named explicitly.
    std::string name = XDisplayName(setting.empty() ? nullptr : setting.c_str());
    // A server that went away (and perhaps came back under its name) shows as the end of the
    // connection, found without a round trip once the events queued before it are read; of
    // those only keymap changes matter.
    while (g_x.dpy != nullptr && !g_x.lost && XPending(g_x.dpy) > 0) {
        XEvent event;
        XNextEvent(g_x.dpy, &event);
        // Xlib caches the keymap. Without this refresh, looking up keycodes by keysym would go on
        // using the old one.
        if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    }
    if (g_x.dpy != nullptr && (g_x.lost || name != g_x.name)) {
        vcg_close_display(g_x.dpy);
        g_x.dpy = nullptr;
    }
    if (g_x.dpy != nullptr) return g_x.dpy;
    // Reset before opening, or the mark left by the previous connection would make the new one
    // look lost at the next call.
    g_x.lost = false;
    Display *dpy = vcg_open_display(setting, &g_x.lost);
    if (dpy == nullptr) return nullptr;
    int event_base, error_base, major, minor;
    // The poster's fields are still untouched here, so without XTest the next post simply tries
    // again from the start.
    if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
        vcg_close_display(dpy);
        return nullptr;
    }
    g_x.dpy = dpy;
    g_x.name = name;
    g_x.screen = DefaultScreen(dpy);
    // Checked once for each connection: a server with another keymap is served by keysym.
    g_x.evdev = XKeysymToKeycode(dpy, XK_a) == 38;
    return dpy;
}

// Rounds to the nearest pixel; in the default rounding mode halves go to the even neighbour, so
// 10.5 gives 10 and 11.5 gives 12. The limits come first because converting a huge value or NaN to
// int has no defined result.
int to_pixel(double v) {
    if (!(v > -1e6)) return -1000000; // NaN too
    if (v > 1e6) return 1000000;
    return static_cast<int>(lrint(v));
}

// Moves the pointer before pressing or releasing, since an X button event happens wherever the
// pointer is. Both requests use one connection, so the server sees them in this order.
void post_button(Display *dpy, const vcg_posted_event &e, unsigned button, bool press) {
    XTestFakeMotionEvent(dpy, g_x.screen, to_pixel(e.location.x), to_pixel(e.location.y),
                         CurrentTime);
    XTestFakeButtonEvent(dpy, button, press, CurrentTime);
}

void post_x(const vcg_posted_event &e) {
    // Held for the whole event, so another thread's motion cannot slip between this event's motion
    // and its button.
    std::lock_guard<std::mutex> lock(g_x.mutex);
    Display *dpy = connection();
    if (dpy == nullptr) return;
    switch (e.type) {
    case kCGEventKeyDown:
    case kCGEventKeyUp: {
        const vcg_key *k = find_key(e.keycode);
        if (k == nullptr) return;
        // On an evdev keymap the table's keycode is used as it is: macOS code 0 gives 38, the A
        // key. Otherwise the server's own keymap is searched for the keysym, and 0 means that no
        // key has it.
        KeyCode code = g_x.evdev ? k->evdev : XKeysymToKeycode(dpy, k->keysym);
        if (code == 0) return;
        XTestFakeKeyEvent(dpy, code, e.type == kCGEventKeyDown, CurrentTime);
        break;
    }
    case kCGEventLeftMouseDown:
    case kCGEventLeftMouseUp:
    case kCGEventRightMouseDown:
    case kCGEventRightMouseUp:
        if (e.button != kCGMouseButtonLeft && e.button != kCGMouseButtonRight) return;
        // The button field picks the X button, 1 for left and 3 for right, while the event type
        // only tells a press from a release. A kCGEventLeftMouseDown whose button field is 1
        // therefore presses the right button.
        post_button(dpy, e, e.button == kCGMouseButtonLeft ? 1 : 3,
                    e.type == kCGEventLeftMouseDown || e.type == kCGEventRightMouseDown);
        break;
    case kCGEventMouseMoved:
    case kCGEventLeftMouseDragged:
    case kCGEventRightMouseDragged:
        // A drag is a motion with the button held in the server.
        XTestFakeMotionEvent(dpy, g_x.screen, to_pixel(e.location.x), to_pixel(e.location.y),
                             CurrentTime);
        break;
    case kCGEventScrollWheel: {
        // Only the first axis is posted; the second and third deltas stay in the record without
        // reaching X.
        if (e.units != kCGScrollEventUnitLine || e.delta[0] == 0) return;
        unsigned button = e.delta[0] > 0 ? 4 : 5;
        // Widened to 64 bits first, because the magnitude of INT32_MIN does not fit in 32. The cap
        // bounds the number of requests one event can cause.
        int64_t clicks =
            std::min<int64_t>(llabs(static_cast<int64_t>(e.delta[0])), kVcgMaxScrollClicks);
        // X has no scroll amount for these buttons, so each line is a full press and release: a
        // delta of -3 is three clicks of button 5, if the cap allows it.
        for (int64_t i = 0; i < clicks; i++) {
            XTestFakeButtonEvent(dpy, button, True, CurrentTime);
            XTestFakeButtonEvent(dpy, button, False, CurrentTime);
        }
        break;
    }
    default:
        return;
    }
    // Sends the requests now, as Xlib would otherwise keep them in its buffer. The early returns
    // above skip this because they have queued nothing.
    XFlush(dpy);
}

// Where the pointer is: the recorded position while recording, else the server's answer. Without a
// connection it is 0, 0.
CGPoint pointer_now() {
    {
        std::lock_guard<std::mutex> lock(g_record_mutex);
        if (g_recording) return g_recorded_pointer;
    }
    std::lock_guard<std::mutex> lock(g_x.mutex);
    Display *dpy = connection();
    if (dpy == nullptr) return CGPoint{0, 0};
    Window root, child;
    int x = 0, y = 0, wx, wy;
    unsigned mask;
    // Costs a round trip to the server. It returns false when the pointer is on another screen,
    // where x and y would mean nothing.
    if (!XQueryPointer(dpy, RootWindow(dpy, g_x.screen), &root, &child, &x, &y, &wx, &wy, &mask))
        return CGPoint{0, 0};
    return CGPoint{static_cast<double>(x), static_cast<double>(y)};
}

vcg_event *new_event(CGEventType type, CGPoint location) {
    auto *event = vcf_new<vcg_event>(&kEventClass);
    event->e.type = type;
    event->e.location = location;
    return event;
}

// A range test that relies on the button, move and drag types being numbered 1 to 7 without a gap.
bool is_mouse(CGEventType type) {
    return type >= kCGEventLeftMouseDown && type <= kCGEventRightMouseDragged;
}

} // namespace

CGEventRef CGEventCreate(CGEventSourceRef) {
    return new_event(kCGEventNull, pointer_now());
}

CGEventRef CGEventCreateMouseEvent(CGEventSourceRef, CGEventType mouseType,
                                   CGPoint mouseCursorPosition, CGMouseButton mouseButton) {
    vcg_event *event = new_event(mouseType, mouseCursorPosition);
    event->e.button = mouseButton;
    return event;
}

CGEventRef CGEventCreateScrollWheelEvent(CGEventSourceRef, CGScrollEventUnit units,
                                         uint32_t wheelCount, int32_t wheel1, ...) {
    // The delta fields cover three axes, so a larger count must be refused before the loop writes
    // them.
    if (wheelCount < 1 || wheelCount > 3) return nullptr;
    vcg_event *event = new_event(kCGEventScrollWheel, pointer_now());
    event->e.units = units;
    event->e.wheel_count = wheelCount;
    event->e.delta[0] = wheel1;
    va_list more;
    va_start(more, wheel1);
    // Starts at 1 because wheel1 is a named parameter: a count of 3 reads two more arguments, and
    // a count of 1 reads none. The caller must pass exactly as many as the count says.
    for (uint32_t i = 1; i < wheelCount; i++)
        event->e.delta[i] = va_arg(more, int32_t);
    va_end(more);
    return event;
}

CFTypeID CGEventGetTypeID(void) {
    return VCF_TYPE_EVENT;
}

CGEventType CGEventGetType(CGEventRef event) {
    return ev(event) ? event->e.type : static_cast<CGEventType>(kCGEventNull);
}
void CGEventSetType(CGEventRef event, CGEventType type) {
    if (ev(event)) event->e.type = type;
}

int64_t CGEventGetIntegerValueField(CGEventRef event, CGEventField field) {
    if (!ev(event)) return 0;
    switch (field) {
    case kCGMouseEventButtonNumber:
        return event->e.button;
    case kCGKeyboardEventKeycode:
        return event->e.keycode;
    case kCGScrollWheelEventDeltaAxis1:
    case kCGScrollWheelEventDeltaAxis2:
    case kCGScrollWheelEventDeltaAxis3:
        // The three axis fields are numbered 11 to 13 in a row, so field 12 reads delta[1].
        return event->e.delta[field - kCGScrollWheelEventDeltaAxis1];
    default:
        return 0;
    }
}

void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, int64_t value) {
    if (!ev(event)) return;
    switch (field) {
    case kCGMouseEventButtonNumber:
        event->e.button = value;
        break;
    case kCGKeyboardEventKeycode:
        // Keeps the low 16 bits, so 65541 is stored as 5.
        event->e.keycode = static_cast<CGKeyCode>(value);
        break;
    case kCGScrollWheelEventDeltaAxis1:
    case kCGScrollWheelEventDeltaAxis2:
    case kCGScrollWheelEventDeltaAxis3:
        // Limited instead of cut off, so a huge value keeps its direction: 3000000000 becomes
        // 2147483647.
        event->e.delta[field - kCGScrollWheelEventDeltaAxis1] =
            static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
        break;
    default:
        break;
    }
}

CGEventFlags CGEventGetFlags(CGEventRef event) {
    return ev(event) ? event->e.flags : 0;
}
void CGEventSetFlags(CGEventRef event, CGEventFlags flags) {
    if (ev(event)) event->e.flags = flags;
}

CGPoint CGEventGetLocation(CGEventRef event) {
    return ev(event) ? event->e.location : CGPoint{0, 0};
}
void CGEventSetLocation(CGEventRef event, CGPoint location) {
    if (ev(event)) event->e.location = location;
}

// Posts a snapshot, so the caller's event does not take on the tap and can be changed, posted
// again or released afterwards.
void CGEventPost(CGEventTapLocation tap, CGEventRef event) {
    if (!ev(event)) return;
    vcg_posted_event e = event->e;
    e.tap = tap;
    {
        std::lock_guard<std::mutex> lock(g_record_mutex);
        if (g_recording) {
            g_recorded.push_back(e);
            // Button events move the recorded pointer as well, as they do on the server, where
            // post_button sends a motion first.
            if (is_mouse(e.type)) g_recorded_pointer = e.location;
            return;
        }
    }
    post_x(e);
}

// Switching recording on or off drops whatever was recorded before, so take the list first if it
// is still needed.
void vobrin_cg_event_record(bool on, CGPoint pointer) {
    std::lock_guard<std::mutex> lock(g_record_mutex);
    g_recording = on;
    g_recorded_pointer = pointer;
    g_recorded.clear();
}

std::vector<vcg_posted_event> vobrin_cg_event_take_recorded(void) {
    std::lock_guard<std::mutex> lock(g_record_mutex);
    std::vector<vcg_posted_event> taken;
    // Empties the list in the same step, so each event is handed out once. Recording itself goes
    // on as before.
    taken.swap(g_recorded);
    return taken;
}

// The view is over a constant with static lifetime, so it stays valid for as long as the program
// runs.
std::span<const vcg_key> vcg_key_table(void) {
    return kKeys;
}

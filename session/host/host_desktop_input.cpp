#include "session/host/host_desktop_input.h"

#include <algorithm>

#include "CoreGraphics/CGEvent.h"
#include "session/host/host_key_map.h"

namespace {

enum : uint32_t { kButtonLeft = 1, kButtonRight = 3 };

struct modifier {
    CGKeyCode left, right;
    CGEventFlags mask;
};
constexpr modifier kModifiers[] = {
    {56, 60, kCGEventFlagMaskShift},
    {55, 54, kCGEventFlagMaskCommand},
    {59, 62, kCGEventFlagMaskControl},
    {58, 61, kCGEventFlagMaskAlternate},
};

CGEventFlags held_flags(const input_state *st) {
    CGEventFlags flags = 0;
    for (const modifier &m : kModifiers)
        if (st->key_held[m.left] || st->key_held[m.right]) flags |= m.mask;
    return flags;
}

void post(CGEventRef event) {
    if (event == nullptr) return;
    CGEventPost(kCGHIDEventTap, event);
    CFRelease(event);
}

void post_key(input_state *st, CGKeyCode code, bool down) {
    st->key_held[code] = down;
    CGEventRef e = CGEventCreate(nullptr);
    CGEventSetType(e, down ? kCGEventKeyDown : kCGEventKeyUp);
    CGEventSetIntegerValueField(e, kCGKeyboardEventKeycode, code);
    // After the update: a Shift press carries Shift, its release does not.
    CGEventSetFlags(e, held_flags(st));
    post(e);
}

// Where a button goes: the guest's last position, or where the pointer is while it has sent
// none (a click before any motion must not jump to the corner).
CGPoint button_point(const input_state *st) {
    if (st->positioned)
        return CGPoint{static_cast<CGFloat>(st->last_x), static_cast<CGFloat>(st->last_y)};
    CGEventRef here = CGEventCreate(nullptr);
    CGPoint p = CGEventGetLocation(here);
    CFRelease(here);
    return p;
}

void post_button(input_state *st, uint32_t button, bool down) {
    CGEventType type;
    CGMouseButton which;
    if (button == kButtonLeft) {
        st->left_held = down;
        type = down ? kCGEventLeftMouseDown : kCGEventLeftMouseUp;
        which = kCGMouseButtonLeft;
    } else {
        st->right_held = down;
        type = down ? kCGEventRightMouseDown : kCGEventRightMouseUp;
        which = kCGMouseButtonRight;
    }
    post(CGEventCreateMouseEvent(nullptr, type, button_point(st), which));
}

void key(input_state *st, bool allowed, const control_header &h) {
    if (h.a >= HOST_KEY_MAP_SIZE || host_key_map[h.a] == HOST_KEY_NONE) return;
    auto code = static_cast<CGKeyCode>(host_key_map[h.a]);
    bool down = h.c != 0;
    // A release of a held key always goes through: a revoked permission never leaves it down.
    if (!allowed && (down || !st->key_held[code])) return;
    post_key(st, code, down);
}

void button(input_state *st, bool allowed, const control_header &h) {
    if ((h.a != kButtonLeft && h.a != kButtonRight) || h.b > 1) return;
    bool down = h.b == 1;
    bool held = h.a == kButtonLeft ? st->left_held : st->right_held;
    if (!allowed && (down || !held)) return;
    post_button(st, h.a, down);
}

void wheel(const control_header &h) {
    // Clamped first: 3 x B of a 32-bit B overflows, and each line is an event somewhere.
    int32_t lines = std::clamp<int32_t>(static_cast<int32_t>(h.b), -HOST_WHEEL_MAX_LINES,
                                        HOST_WHEEL_MAX_LINES);
    post(CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitLine, 1, 3 * lines));
}

void motion(input_state *st, bool relative, int32_t x, int32_t y) {
    if (relative) return;
    CGEventType type = st->left_held    ? kCGEventLeftMouseDragged
                       : st->right_held ? kCGEventRightMouseDragged
                                        : kCGEventMouseMoved;
    st->last_x = x;
    st->last_y = y;
    st->positioned = 1;
    post(CGEventCreateMouseEvent(nullptr, type,
                                 CGPoint{static_cast<CGFloat>(x), static_cast<CGFloat>(y)},
                                 kCGMouseButtonLeft));
}

} // namespace

void host_desktop_input(input_state *st, VobrinPermissions perms, const control_in *in) {
    const control_header &h = in->header;
    switch (h.type) {
    case CONTROL_KEY:
        key(st, perms.keyboard != 0, h);
        break;
    case CONTROL_MOUSE_BUTTON:
        button(st, perms.mouse != 0, h);
        break;
    case CONTROL_MOUSE_WHEEL:
        if (perms.mouse) wheel(h);
        break;
    case CONTROL_MOUSE_MOTION:
        if (perms.mouse)
            motion(st, h.a != 0, static_cast<int32_t>(h.b), static_cast<int32_t>(h.c));
        break;
    case CONTROL_MOUSE_MOTION_STREAM:
        // Both halves signed here: a point left of or above the main display.
        if (perms.mouse)
            motion(st, in->relative != 0, static_cast<int16_t>(in->x), static_cast<int16_t>(in->y));
        break;
    default:
        break; // gamepads have nowhere to go on a desktop
    }
}

void host_desktop_input_revoke(input_state *st, VobrinPermissions perms) {
    if (!perms.keyboard)
        for (uint32_t code = 0; code < sizeof st->key_held; code++)
            if (st->key_held[code]) post_key(st, static_cast<CGKeyCode>(code), false);
    if (!perms.mouse) {
        if (st->left_held) post_button(st, kButtonLeft, false);
        if (st->right_held) post_button(st, kButtonRight, false);
    }
}

void host_desktop_input_release_all(input_state *st) {
    host_desktop_input_revoke(st, VobrinPermissions{});
}

#pragma once
// Guest input posted to the host's own desktop (desktop mode): keys, mouse buttons, the wheel
// and absolute motion become system events, gated by the guest's permissions. Each guest's
// message thread keeps what that guest holds down, so that nothing it pressed stays down when it
// goes or loses a permission.
#include <stdint.h>

#include "include/vobrin.h"
#include "session/control.h"

enum : int32_t {
    // The most wheel lines a message asks for, before the three-fold step.
    HOST_WHEEL_MAX_LINES = 1000,
};

// One guest's input; zero-filled at its message thread's start, touched only by that thread.
struct input_state {
    uint8_t left_held;
    uint8_t right_held;
    uint8_t key_held[256]; // by macOS virtual key code
    int32_t last_x, last_y;
    uint8_t positioned; // the guest has sent a position: buttons go to last x, last y
};

// One input control message (types 0-6, 23, 24, 26), under the guest's permissions as they are
// now. Releases of what the guest holds pass without the permission.
void host_desktop_input(input_state *state, VobrinPermissions perms, const control_in *in);
// Posts the releases of the held keys (without the keyboard permission) and buttons (without the
// mouse permission).
void host_desktop_input_revoke(input_state *state, VobrinPermissions perms);
// Posts the releases of everything held: the guest is going.
void host_desktop_input_release_all(input_state *state);

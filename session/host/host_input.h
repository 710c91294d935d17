#pragma once
// Guest input for the application: the input control messages turned into VobrinMessage
// records, queued with the sender's record for VobrinHostPollInput, and what each guest holds
// down, so that a guest that goes never leaves a key or button pressed.
#include <stdint.h>

#include "include/vobrin.h"
#include "session/control.h"

struct host_session;

// One slot of the session's input queue.
struct host_input {
    VobrinGuest guest; // the sender, as it was when the message arrived
    VobrinMessage message;
};
static_assert(sizeof(host_input) == 200, "an input slot is 200 bytes");

enum : uint32_t { HOST_HELD_MAX = 64 };

// A key, mouse button or gamepad button a guest holds down.
struct host_held {
    uint32_t type; // VOBRIN_MSG_KEYBOARD, _MOUSE_BUTTON or _GAMEPAD_BUTTON
    uint32_t id;   // the gamepad
    uint32_t code; // the key code or button
};

// What one guest holds; presses beyond HOST_HELD_MAX are not remembered.
struct host_held_set {
    host_held items[HOST_HELD_MAX];
    uint32_t count;
};

// True for the control types that carry input.
bool host_input_type(uint8_t type);
// The record of an input message (every byte the message does not set is 0); false when it
// carries no input.
bool host_input_message(const control_in *in, uint32_t len, VobrinMessage *out);
// Remembers a press, forgets a release (an unplugged gamepad's buttons too).
void host_held_note(host_held_set *held, const VobrinMessage *message);
// Queues one record; a full queue drops it.
void host_queue_input(host_session *session, const VobrinGuest *guest,
                      const VobrinMessage *message);
// Queues a release (pressed 0) of everything held, and forgets it.
void host_release_held(host_session *session, host_held_set *held, const VobrinGuest *guest);

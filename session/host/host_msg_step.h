#pragma once
// Internal: the per-message step of a guest's message thread, which the thread calls for every
// message it reads and the fuzz targets call on sessions made without that thread.
#include <stdint.h>

#include "session/host/host_input.h"

struct host_session;
struct host_guest;
struct input_state;

// The thread's own state: its session, its guest and what that guest holds down.
struct host_msg_state {
    host_session *session;
    host_guest *guest;
    host_held_set held;
    input_state *desktop; // desktop mode: what the guest holds on the host's desktop
};

// The state of a new message thread for the guest (in desktop mode with its input state).
host_msg_state *host_msg_state_create(host_session *session, host_guest *guest);

// One message read from the guest on channel 0, of len bytes.
void host_msg_step(host_msg_state *state, const uint8_t *msg, uint32_t len);
// The thread's last work: takes the guest out of the list, releases what it held, reports it
// gone and says goodbye, then destroys its connection.
void host_msg_finish(host_msg_state *state);

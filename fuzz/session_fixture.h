#pragma once
// One instance for the whole fuzzing process, made by VobrinInit without port mapping, whose
// client and host sessions are built without the network and without their threads: the
// targets call the threads' per-message steps themselves, and drain between inputs what those
// steps hand to the application.
#include <stdint.h>

#include "include/vobrin.h"

struct client_session;
struct host_session;
struct host_msg_state;

VobrinInstance *fuzz_instance(void);
// The instance's client session, connected over a connection whose operations refuse to run.
client_session *fuzz_client_session(void);
// The instance's host session in game (desktop false) or desktop mode, made once per mode and
// made the instance's own by this call, with the recording input backend in desktop mode.
host_session *fuzz_host_session(bool desktop);

// A guest of the session as its message thread holds it, on a connection whose operations
// refuse to run: traits bit 0 owner, bits 1-3 gamepad, keyboard and mouse permissions. Ended
// (and freed) as its thread would end it.
host_msg_state *fuzz_host_guest(host_session *session, uint32_t id, uint8_t traits);
void fuzz_host_guest_end(host_msg_state *guest);

// Takes every client event and its buffer, checking each; the frames the video steps queued and
// the texts queued for the signalling service go too.
void fuzz_client_drain(void);
// Takes every host event and its buffer, every queued input, every recorded posted event and
// the texts queued for the signalling service.
void fuzz_host_drain(void);

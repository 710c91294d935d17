#pragma once
// Everything about a guest before it has a connection: the host's signalling and NAT callbacks,
// the approval and refusal of offers, the host event queue the application polls, and the two
// session callbacks through which the guests' message threads report.
#include <stdint.h>

#include "include/vobrin.h"
#include "peer/credentials.h"
#include "peer/nat.h"
#include "peer/signal.h"
#include "session/host/host_session.h"

// The rows VobrinHostStart gives the host signalling client and NAT object; each callback gets
// the instance as its user pointer.
extern const signal_callbacks host_signal_callbacks;
extern const nat_callbacks host_nat_callbacks;
extern const host_session_callbacks host_session_callbacks_row;

void host_on_signal_connected(void *instance);
void host_on_signal_error(int32_t code, void *instance);
void host_on_signal_offer(const signal_offer *offer, void *instance);
void host_on_signal_offer_cancel(const signal_cancel *cancel, void *instance);
void host_on_signal_candidate(const signal_candex *candex, void *instance);
void host_on_nat_candidate(int32_t ver_data, const char *peer_id, const char *attempt_id,
                           const char *address, int32_t port, uint8_t lan, uint8_t from_stun,
                           uint8_t sync, void *instance);
void host_on_nat_guest_state(VobrinGuest *guest, int32_t code, void *instance);

void host_on_guest_state(const VobrinGuest *guest, int32_t joined, int32_t status,
                         VobrinInstance *instance);
void host_on_guest_user_data(const VobrinGuest *guest, uint32_t id, char *payload,
                             VobrinInstance *instance);

// Internal: how approvals make their credentials (creds_create unless a test fails it).
extern int32_t (*host_creds_create)(ice_creds *creds, uint32_t protocol, dtls_material **material);

// Queues event type for guest (NULL: all zero) with the two last words; a full queue loses it.
void host_push_event(VobrinInstance *instance, uint32_t type, const VobrinGuest *guest,
                     int32_t word_a, uint32_t word_b);
// Empties the host event queue while no poll consumes it.
void host_drain_events(VobrinInstance *instance);
// Copies the live guests, then reads the announced configuration, and queues "conn_update" on
// the host signalling client. The caller holds the host lock or runs on a message thread.
void host_queue_conn_update(VobrinInstance *instance, host_session *session);

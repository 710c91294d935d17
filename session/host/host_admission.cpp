/*
 * Takes a guest from its offer to the start of its connection, and carries what happens on the way
 * to the application. An offer becomes a NAT attempt, which is approved at once or announced as an
 * event that VobrinHostAllowGuest later answers. Approval creates credentials, sends the answer
 * and begins the connection; refusal marks the attempt as failed. Callbacks from the signalling,
 * NAT and message threads meet in one event queue, which VobrinHostPollEvents consumes. Where
 * locks nest, the host lock comes before the NAT and status mutexes.
 */
#include "session/host/host_admission.h"

#include <stdio.h>
#include <string.h>

#include "base/memory.h"
#include "base/rwlock.h"
#include "peer/credentials.h"
#include "peer/signal_msg.h"
#include "session/instance.h"

namespace {

// A poll waits in steps this long, so that a start emptying the queue waits at most one.
constexpr int32_t kPollStepMs = 100;

VobrinInstance *as_instance(void *user) {
    return static_cast<VobrinInstance *>(user);
}

// Takes over text: signal_send keeps it when it returns true, and otherwise it is freed here.
// Callers must not touch it afterwards.
void send_text(signal_client *client, char *text) {
    if (text != nullptr && !signal_send(client, text)) ZVK_Free(text);
}

// What VobrinHostAllowGuest needs of an attempt, copied out under the NAT mutex.
struct attempt_copy {
    char attempt_id[56];
    char peer_id[32];
    int32_t mode;
    signal_versions versions;
};

bool find_guest_attempt(nat_context *nat, uint32_t guest_id, attempt_copy *out) {
    zvk_mutex_guard lock(nat->mutex);
    ZVK_HashMapCursor cursor{};
    const char *key = nullptr;
    // The map is keyed by attempt id while the application knows only the guest id, hence the
    // scan; the first match wins.
    while (ZVK_HashMapNextKey(nat->attempts, &cursor, &key)) {
        auto *a = static_cast<nat_attempt *>(ZVK_HashMapGet(nat->attempts, key));
        if (a == nullptr || a->guest.id != guest_id) continue;
        snprintf(out->attempt_id, sizeof out->attempt_id, "%s", a->attempt_id);
        snprintf(out->peer_id, sizeof out->peer_id, "%s", a->peer_id);
        out->mode = a->mode;
        out->versions = a->versions;
        return true;
    }
    return false;
}

// Ends an attempt with code, unless it has already been given its end (a refusal and the
// guest's own cancel may cross); the NAT thread reports it.
void fail_attempt(nat_context *nat, const char *attempt_id, int32_t code) {
    zvk_mutex_guard lock(nat->mutex);
    // Looked up again by id, because the caller's copy was made under an earlier hold of the mutex
    // and the attempt may have gone since.
    nat_attempt *a = nat_find_attempt(nat, attempt_id);
    if (a != nullptr && a->result == 0) a->result = code;
}

} // namespace

int32_t (*host_creds_create)(ice_creds *creds, uint32_t protocol,
                             dtls_material **material) = creds_create;

// The entries are positional, so their order must follow the fields of signal_callbacks, including
// the null slot.
const signal_callbacks host_signal_callbacks = {
    host_on_signal_connected,
    host_on_signal_error,
    host_on_signal_offer,
    host_on_signal_offer_cancel,
    nullptr,
    host_on_signal_candidate,
    signal_on_sdk,
};

const nat_callbacks host_nat_callbacks = {host_on_nat_candidate, host_on_nat_connection,
                                          host_on_nat_guest_state};

const host_session_callbacks host_session_callbacks_row = {host_on_guest_state,
                                                           host_on_guest_user_data};

void host_push_event(VobrinInstance *inst, uint32_t type, const VobrinGuest *guest, int32_t word_a,
                     uint32_t word_b) {
    // The slot is reserved first and filled from a finished local event, so the consumer sees the
    // event only after the commit. Every event type passes its two words through the guestState
    // member.
    void *slot = ZVK_QueueReserve(inst->host_events);
    if (slot == nullptr) return;
    VobrinHostEvent event{};
    event.type = type;
    if (guest != nullptr) event.guest = *guest;
    event.u.guestState.status = word_a;
    event.u.guestState.reserved = word_b;
    memcpy(slot, &event, sizeof event);
    ZVK_QueueCommit(inst->host_events, sizeof event);
}

void host_drain_events(VobrinInstance *inst) {
    // Holding the gate stops pollers from starting another step, and the consumer mutex then waits
    // out the one in progress. Both functions take the gate first, so they cannot deadlock on each
    // other.
    zvk_mutex_guard gate(inst->host_events_gate);
    zvk_mutex_guard consumer(inst->host_events_consumer);
    ZVK_QueueDrain(inst->host_events, nullptr);
}

// Waits up to timeout_ms for one event: 250 is spent as steps of 100, 100 and 50, zero looks once,
// and a negative value waits without end. Time is counted in steps, not read from a clock. False
// means a null argument or no event in time.
VOBRIN_EXPORT bool VobrinHostPollEvents(VobrinInstance *inst, int32_t timeout_ms,
                                        VobrinHostEvent *out) {
    if (inst == nullptr || out == nullptr) return false;
    int32_t left = timeout_ms;
    for (;;) {
        int32_t step = left < 0 || left > kPollStepMs ? kPollStepMs : left;
        {
            // Through the gate, so that a waiting drain gets the queue before the next step.
            ZVK_MutexLock(inst->host_events_gate);
            zvk_mutex_guard consumer(inst->host_events_consumer);
            ZVK_MutexUnlock(inst->host_events_gate);
            void *slot = nullptr;
            if (ZVK_QueuePeek(inst->host_events, step, &slot, nullptr)) {
                memcpy(out, slot, sizeof *out);
                // Released only after the copy, since the slot then belongs to the queue again.
                ZVK_QueueRelease(inst->host_events);
                return true;
            }
        }
        if (left >= 0) {
            left -= step;
            if (left <= 0) return false;
        }
    }
}

void host_queue_conn_update(VobrinInstance *inst, host_session *s) {
    // The guests first: the status mutex is taken last and holds nothing inside it.
    VobrinGuest *guests = nullptr;
    uint32_t count = host_session_copy_guests(s, &guests);
    char *text;
    {
        // The configuration is read by reference, so the text is built before the mutex is
        // released. Sending waits until after it.
        zvk_mutex_guard status(inst->status_mutex);
        const VobrinHostConfig &c = inst->host_status.config;
        text = signal_msg_conn_update(uint32_t(s->mode), c.name, c.desc, c.gameID, c.secret,
                                      c.publicGame != 0, c.maxGuests, guests, count);
    }
    ZVK_Free(guests);
    send_text(inst->host_signal, text);
}

void host_on_signal_connected(void *user) {
    VobrinInstance *inst = as_instance(user);
    // The read lock keeps the session in place while its guests are copied. With no host running
    // there is nothing to announce.
    ZVK_RWLockRead(inst->host_lock);
    if (inst->host != nullptr) host_queue_conn_update(inst, inst->host);
    ZVK_RWLockUnlock(inst->host_lock);
}

void host_on_signal_error(int32_t code, void *user) {
    // Only a refusal marks the session invalid. The flag is set before the event is queued, so an
    // application reacting to the event already finds it in the status.
    if (code != SIGNAL_ERR_REFUSED) return; // the client reconnects on its own
    VobrinInstance *inst = as_instance(user);
    {
        zvk_mutex_guard status(inst->status_mutex);
        inst->host_status.invalidSession = 1;
    }
    host_push_event(inst, VOBRIN_HOST_EVENT_INVALID_SESSION, nullptr, 0, 0);
}

void host_on_signal_offer(const signal_offer *offer, void *user) {
    VobrinInstance *inst = as_instance(user);
    ZVK_RWLockRead(inst->host_lock);
    if (inst->host != nullptr &&
        nat_add_attempt(inst->host_nat, offer->from, offer->attempt_id, offer->mode, &offer->creds,
                        &offer->guest, nullptr)) {
        {
            // nat_add_attempt does not take the versions, so they are stored in a second step.
            // This must precede the approval below, which copies them into the answer.
            zvk_mutex_guard lock(inst->host_nat->mutex);
            if (nat_attempt *a = nat_find_attempt(inst->host_nat, offer->attempt_id))
                a->versions = offer->versions;
        }
        // Game and view-only hosts admit without asking, as does an offer marked skip_approval. In
        // other modes the guest is announced with status 0 and its attempt waits for
        // VobrinHostAllowGuest.
        int32_t mode = inst->host->mode;
        if (offer->skip_approval || mode == VOBRIN_HOST_GAME || mode == VOBRIN_HOST_VIEW_ONLY)
            VobrinHostAllowGuest(inst, offer->guest.id, true); // the lock is recursive
        else
            host_push_event(inst, VOBRIN_HOST_EVENT_GUEST_STATE, &offer->guest, 0, 0);
    }
    ZVK_RWLockUnlock(inst->host_lock);
}

void host_on_signal_offer_cancel(const signal_cancel *cancel, void *user) {
    // Only the peer that offered may withdraw its offer. A guest that has connected withdraws
    // it too, possibly before this side's own check is answered: the NAT object lets a begun
    // attempt go on.
    nat_cancel_attempt(as_instance(user)->host_nat, cancel->from, cancel->attempt_id);
}

void host_on_signal_candidate(const signal_candex *c, void *user) {
    VobrinInstance *inst = as_instance(user);
    nat_add_peer_candidate(inst->host_nat, c->peer, c->attempt_id, c->ip, c->port, c->lan,
                           c->from_stun, c->sync);
}

void host_on_nat_candidate(int32_t ver_data, const char *peer_id, const char *attempt_id,
                           const char *address, int32_t port, uint8_t lan, uint8_t from_stun,
                           uint8_t sync, void *user) {
    send_text(as_instance(user)->host_signal,
              signal_msg_local_candex(ver_data, peer_id, attempt_id, address, port, lan, from_stun,
                                      sync));
}

// States reported by the NAT object enter the event queue here, including the ends set by
// fail_attempt; those of session guests come through host_on_guest_state.
void host_on_nat_guest_state(VobrinGuest *guest, int32_t code, void *user) {
    host_push_event(as_instance(user), VOBRIN_HOST_EVENT_GUEST_STATE, guest, code, 0);
}

// Returns -5 for a null instance, -3 when no host runs, or the error from creating credentials. An
// unknown guest_id gives 0 and sends nothing.
VOBRIN_EXPORT int32_t VobrinHostAllowGuest(VobrinInstance *inst, uint32_t guest_id, bool approve) {
    if (inst == nullptr) return -5;
    ZVK_RWLockRead(inst->host_lock);
    if (inst->host == nullptr) {
        ZVK_RWLockUnlock(inst->host_lock);
        return -3;
    }
    int32_t result = 0;
    attempt_copy a{};
    if (find_guest_attempt(inst->host_nat, guest_id, &a)) {
        signal_answer answer{};
        snprintf(answer.peer, sizeof answer.peer, "%s", a.peer_id);
        snprintf(answer.attempt_id, sizeof answer.attempt_id, "%s", a.attempt_id);
        answer.versions = a.versions;
        dtls_material *material = nullptr;
        if (approve) {
            result = host_creds_create(&answer.creds, uint32_t(a.mode), &material);
            // Without credentials the guest is refused rather than approved with none.
            if (result != 0) answer.creds = ice_creds{};
            answer.approved = result == 0;
        }
        // A refusal is answered too, with approved left false and empty credentials, so the peer
        // hears of it either way.
        send_text(inst->host_signal, signal_msg_answer(&answer, answer.versions.ver_data));
        // When nat_begin_p2p returns false it has not taken the material, which must then be
        // destroyed here.
        if (answer.approved) {
            // A second approval finds the attempt begun: it goes on as it was.
            if (!nat_begin_p2p(inst->host_nat, a.attempt_id, inst->host_port, &answer.creds,
                               material))
                dtls_material_destroy(material);
        } else {
            // The attempt ends with the reason that applies: the credential error for an approval
            // that failed, NAT_REFUSED for a plain refusal.
            fail_attempt(inst->host_nat, a.attempt_id, approve ? result : NAT_REFUSED);
        }
    }
    ZVK_RWLockUnlock(inst->host_lock);
    return result;
}

void host_on_guest_state(const VobrinGuest *guest, int32_t joined, int32_t status,
                         VobrinInstance *inst) {
    (void)joined; // the count is read when it is written, so no later guest's is overtaken
    host_push_event(inst, VOBRIN_HOST_EVENT_GUEST_STATE, guest, status, 0);
    host_session *s = inst->host; // set for as long as any message thread runs
    {
        // This block must end before host_queue_conn_update, which takes the status mutex itself
        // after copying the guests.
        zvk_mutex_guard st(inst->status_mutex);
        inst->host_status.numGuests = uint32_t(s->joined_count.load());
    }
    host_queue_conn_update(inst, s);
}

// Takes over payload: a full queue frees it, otherwise it is stored under key and the event
// carries only that key.
void host_on_guest_user_data(const VobrinGuest *guest, uint32_t id, char *payload,
                             VobrinInstance *inst) {
    uint32_t key = instance_take_key(inst);
    void *slot = ZVK_QueueReserve(inst->host_events);
    if (slot == nullptr) {
        ZVK_Free(payload);
        return;
    }
    // Stored before the commit, so that a poller receiving the key can already find the buffer.
    instance_store_buffer(inst, key, payload);
    VobrinHostEvent event{};
    event.type = VOBRIN_HOST_EVENT_USER_DATA;
    event.guest = *guest;
    event.u.userData.id = id;
    event.u.userData.key = key;
    memcpy(slot, &event, sizeof event);
    ZVK_QueueCommit(inst->host_events, sizeof event);
}

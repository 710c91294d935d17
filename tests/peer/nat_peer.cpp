/*
 * Runs one side of a peer-to-peer attempt through callbacks on two threads, one for signalling and
 * one for NAT work. Once signalling connects, a host announces itself and a client registers an
 * attempt and sends its offer. The host's answer lets both sides begin probing, and their
 * candidates then cross over the relay until the NAT object reports a connection or a failure.
 * That outcome is stored under mutex_ and wakes the waiting caller. Attempt records belong to the
 * NAT object and are read or changed here under its own mutex.
 */
#include "peer/nat_peer.h"

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <memory>

#include "base/crypto.h"
#include "base/memory.h"
#include "base/text.h"
#include "fixtures/netns.h"
#include "peer/credentials.h"
#include "peer/signal_msg.h"

namespace {

constexpr signal_versions kVersions = {1, 1, 1, 1, 1, 1, 1};

// Takes ownership of text: signal_send keeps it when it returns true, otherwise it is freed here.
// Null is skipped, so a message builder's result can be passed straight in.
void send_text(signal_client *client, char *text) {
    if (text != nullptr && !signal_send(client, text)) ZVK_Free(text);
}

} // namespace

NatPeer::~NatPeer() {
    stop();
}

bool NatPeer::start(const NatPeerOptions &options, std::string *error) {
    options_ = options;
    nat_ = nat_create(options.host ? NAT_ROLE_HOST : NAT_ROLE_CLIENT, options.dtls,
                      options.stun_address.c_str(), options.stun_port);
    // Must be written before nat_start, because the NAT thread may read it from then on.
    if (!options.probe_address.empty())
        snprintf(nat_->probe_address, sizeof nat_->probe_address, "%s",
                 options.probe_address.c_str());
    nat_callbacks callbacks = {on_candidate, on_connected, on_failure};
    {
        // The NAT thread keeps the namespace of the thread that starts it.
        std::unique_ptr<InNetns> inside;
        if (!options.netns.empty()) {
            inside = std::make_unique<InNetns>(options.netns);
            if (!inside->ok()) {
                *error = "cannot enter " + options.netns;
                // nat_ stays set on this path, so stop() or the destructor still releases it.
                return false;
            }
        }
        nat_start(nat_, &callbacks, this);
    }
    signal_ = signal_create(options.host ? "host" : "client", "127.0.0.1", options.relay_port, true,
                            nullptr);
    signal_callbacks sc{};
    sc.on_connect = on_connect;
    sc.on_offer = on_offer;
    sc.on_answer = on_answer;
    sc.on_candex = on_candex;
    // Started last: its callbacks use both nat_ and signal_, and they are what adds attempts to
    // the NAT object.
    signal_start(signal_, options.token.c_str(), &sc, this);
    return true;
}

void NatPeer::stop() {
    // Both threads first: each one's callbacks reach the other's object.
    if (nat_ != nullptr) nat_join(nat_);
    if (signal_ != nullptr) signal_join(signal_);
    nat_destroy(&nat_);
    signal_destroy(&signal_);
    // No lock is needed here, since the thread that writes conn_ has been joined. Clearing it
    // keeps the destructor's second stop() from destroying the connection twice.
    if (conn_ != nullptr) {
        conn_destroy(conn_);
        conn_ = nullptr;
    }
}

// done_ is not cleared once set, so an attempt that ended before this call returns true at once.
bool NatPeer::wait_done(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done_; });
}

bool NatPeer::wait_signalling(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return connected_signal_; });
}

int32_t NatPeer::failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

uint32_t NatPeer::guest_state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return guest_state_;
}

// Returns a copy, because the NAT thread can append while the caller iterates.
std::vector<NatPeerCandidate> NatPeer::announced() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return announced_;
}

void NatPeer::on_connect(void *user) {
    auto *self = static_cast<NatPeer *>(user);
    if (self->options_.host) {
        send_text(self->signal_,
                  signal_msg_conn_update(1, "nat-host", "", "", "", 0, 20, nullptr, 0));
    } else {
        bool first;
        {
            // The flag makes a repeated connect send no second offer, while a host announces
            // itself on each connect. The lock is dropped before send_offer(), so no signalling or
            // NAT call runs under mutex_.
            std::lock_guard<std::mutex> lock(self->mutex_);
            first = !self->offered_;
            self->offered_ = true;
        }
        if (first) self->send_offer();
    }
    std::lock_guard<std::mutex> lock(self->mutex_);
    // Set after the send, so wait_signalling() returns true only once the announcement or offer
    // has been attempted.
    self->connected_signal_ = true;
    self->changed_.notify_all();
}

void NatPeer::send_offer() {
    uint8_t random[12];
    ZVK_RandomBytes(random, sizeof random);
    // 12 bytes give 24 hex digits, plus the terminator.
    char id[25];
    ZVK_BytesToHex(random, sizeof random, id, sizeof id);
    attempt_id_ = id;
    signal_offer_req req{};
    snprintf(req.to, sizeof req.to, "%s", options_.host_peer_id.c_str());
    snprintf(req.attempt_id, sizeof req.attempt_id, "%s", id);
    req.versions = kVersions;
    req.mode = options_.mode;
    dtls_material *material = nullptr;
    if (creds_create(&req.creds, uint32_t(options_.mode), &material) != 0) return;
    // Registered before the offer leaves, so that a quick answer finds the attempt. On success the
    // NAT object owns the material, which is why on_answer() later passes null to begin().
    if (!nat_add_attempt(nat_, req.to, id, options_.mode, &req.creds, nullptr, material)) {
        dtls_material_destroy(material);
        return;
    }
    send_text(signal_, signal_msg_offer(&req, 1));
}

// creds_b is the answering side's credentials on both peers: the host passes those it just
// created, the client those from the answer. A non-null material is handed over on success and
// freed here on failure.
void NatPeer::begin(const char *attempt_id, const ice_creds *creds_b, dtls_material *material) {
    // The attempt's socket is made in the peer's namespace, whichever thread asks.
    std::unique_ptr<InNetns> inside;
    if (!options_.netns.empty()) inside = std::make_unique<InNetns>(options_.netns);
    if (!nat_begin_p2p(nat_, attempt_id, options_.base_port, creds_b, material))
        dtls_material_destroy(material);
}

void NatPeer::on_offer(const signal_offer *offer, void *user) {
    auto *self = static_cast<NatPeer *>(user);
    using Answer = NatPeerOptions::Answer;
    signal_answer answer{};
    snprintf(answer.peer, sizeof answer.peer, "%s", offer->from);
    snprintf(answer.attempt_id, sizeof answer.attempt_id, "%s", offer->attempt_id);
    answer.versions = kVersions;
    // Registered even when the offer will be refused or ignored, so the host also has an attempt
    // that can end and be reported.
    bool added = nat_add_attempt(self->nat_, offer->from, offer->attempt_id, offer->mode,
                                 &offer->creds, &offer->guest, nullptr);
    if (added) {
        ZVK_MutexLock(self->nat_->mutex);
        if (nat_attempt *a = nat_find_attempt(self->nat_, offer->attempt_id))
            a->versions = offer->versions;
        ZVK_MutexUnlock(self->nat_->mutex);
    }
    if (self->options_.answer == Answer::Ignore) return;
    // An offer that could not be registered is refused as well; answer.approved is still 0 from
    // the initialisation.
    if (!added || self->options_.answer == Answer::Refuse) {
        if (added) {
            ZVK_MutexLock(self->nat_->mutex);
            if (nat_attempt *a = nat_find_attempt(self->nat_, offer->attempt_id))
                a->result = NAT_REFUSED;
            ZVK_MutexUnlock(self->nat_->mutex);
        }
        send_text(self->signal_, signal_msg_answer(&answer, 1));
        return;
    }
    dtls_material *material = nullptr;
    if (creds_create(&answer.creds, uint32_t(offer->mode), &material) != 0) return;
    answer.approved = 1;
    // Sent before begin(), so the answer is queued ahead of the candidates that probing produces.
    send_text(self->signal_, signal_msg_answer(&answer, 1));
    if (self->options_.answer == Answer::ApproveSilently) {
        // begin() is not reached in this mode, so the material has no other owner.
        dtls_material_destroy(material);
        return;
    }
    self->begin(offer->attempt_id, &answer.creds, material);
}

void NatPeer::on_answer(const signal_answer *answer, void *user) {
    auto *self = static_cast<NatPeer *>(user);
    ZVK_MutexLock(self->nat_->mutex);
    nat_attempt *a = nat_find_attempt(self->nat_, answer->attempt_id);
    if (a != nullptr) {
        a->versions = answer->versions;
        if (!answer->approved) a->result = NAT_REFUSED;
    }
    ZVK_MutexUnlock(self->nat_->mutex);
    // The lock is released by now, so a serves only as a found flag and must not be dereferenced:
    // the NAT thread may have removed the attempt.
    if (a != nullptr && answer->approved) self->begin(answer->attempt_id, &answer->creds, nullptr);
}

void NatPeer::on_candex(const signal_candex *candex, void *user) {
    auto *self = static_cast<NatPeer *>(user);
    nat_add_candidate(self->nat_, candex->attempt_id, candex->ip, candex->port, candex->lan,
                      candex->from_stun, candex->sync);
}

void NatPeer::on_candidate(int32_t ver_data, const char *peer_id, const char *attempt_id,
                           const char *address, int32_t port, uint8_t lan, uint8_t from_stun,
                           uint8_t sync, void *user) {
    auto *self = static_cast<NatPeer *>(user);
    send_text(self->signal_, signal_msg_local_candex(ver_data, peer_id, attempt_id, address, port,
                                                     lan, from_stun, sync));
    std::lock_guard<std::mutex> lock(self->mutex_);
    // Sync notices are recorded too, and an entry is added whether or not the send succeeded.
    self->announced_.push_back({address, port, lan, from_stun, sync});
}

void NatPeer::on_connected(VobrinGuest *guest, stream_conn *conn, void *user) {
    auto *self = static_cast<NatPeer *>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    // Ownership passes to this object until stop(). conn() reads the pointer without a lock, so
    // call it after wait_done() has returned true.
    self->conn_ = conn;
    self->guest_state_ = guest->state;
    self->done_ = true;
    self->changed_.notify_all();
}

// conn_ stays null here, which is how a caller tells a failed attempt from a connected one.
void NatPeer::on_failure(VobrinGuest *guest, int32_t code, void *user) {
    auto *self = static_cast<NatPeer *>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->failure_ = code;
    self->guest_state_ = guest->state;
    self->done_ = true;
    self->changed_.notify_all();
}

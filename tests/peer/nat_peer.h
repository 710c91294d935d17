#pragma once
// One side of a meeting: a signalling client and a NAT object wired together the way the client
// and host sessions wire them (offer, answer, candidate exchange), for tests and the local demo.
// The signalling connection is made from the caller's network namespace (where the relay
// listens); the NAT object's sockets and thread live in the peer's own namespace, when one is
// given.
#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "peer/conn.h"
#include "peer/nat.h"
#include "peer/signal.h"

struct NatPeerOptions {
    bool host = false;
    std::string token;        // the relay user's token (the session id)
    std::string host_peer_id; // client: the host to offer to
    uint16_t relay_port = 0;  // on 127.0.0.1
    std::string stun_address;
    int32_t stun_port = 0;
    std::string probe_address; // the IPv6 probe endpoint; empty: the build's
    int32_t base_port = 0;
    int32_t mode = 1;             // VobrinProtocol
    std::string netns;            // the NAT side's namespace; empty: the caller's
    dtls_context *dtls = nullptr; // for SCTP over DTLS
    // Host: what it does with an offer.
    enum class Answer { Approve, Refuse, Ignore, ApproveSilently } answer = Answer::Approve;

    // A peer on loopback: the relay on 127.0.0.1, the STUN server on 127.0.0.1 and ::1 (the
    // IPv6 probe endpoint too).
    static NatPeerOptions loopback(bool host, const std::string &token, uint16_t relay_port,
                                   int32_t stun_port, int32_t base_port) {
        NatPeerOptions o;
        o.host = host;
        o.token = token;
        o.relay_port = relay_port;
        o.stun_address = "127.0.0.1";
        o.stun_port = stun_port;
        o.probe_address = "::1";
        o.base_port = base_port;
        return o;
    }
};

struct NatPeerCandidate {
    std::string address;
    int32_t port;
    uint8_t lan, from_stun, sync;
};

class NatPeer {
  public:
    NatPeer() = default;
    ~NatPeer();
    NatPeer(const NatPeer &) = delete;
    NatPeer &operator=(const NatPeer &) = delete;

    bool start(const NatPeerOptions &options, std::string *error);
    // Joins both threads and destroys the connection, if one was handed over.
    void stop();

    // Waits until the attempt ended (connected or failed); false on time-out.
    bool wait_done(int timeout_ms);
    // Waits until the signalling client is connected (and, for a host, has announced itself).
    bool wait_signalling(int timeout_ms);
    stream_conn *conn() const { return conn_; }
    int32_t failure() const;
    uint32_t guest_state() const;
    std::vector<NatPeerCandidate> announced() const;
    nat_context *nat() const { return nat_; }

  private:
    static void on_connect(void *user);
    static void on_offer(const signal_offer *offer, void *user);
    static void on_answer(const signal_answer *answer, void *user);
    static void on_candex(const signal_candex *candex, void *user);
    static void on_candidate(int32_t ver_data, const char *peer_id, const char *attempt_id,
                             const char *address, int32_t port, uint8_t lan, uint8_t from_stun,
                             uint8_t sync, void *user);
    static void on_connected(VobrinGuest *guest, stream_conn *conn, void *user);
    static void on_failure(VobrinGuest *guest, int32_t code, void *user);

    void send_offer();
    void begin(const char *attempt_id, const ice_creds *creds_b, dtls_material *material);

    NatPeerOptions options_;
    signal_client *signal_ = nullptr;
    nat_context *nat_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_signal_ = false;
    bool offered_ = false;
    bool done_ = false;
    int32_t failure_ = 0;
    uint32_t guest_state_ = 0;
    stream_conn *conn_ = nullptr;
    std::string attempt_id_;
    std::vector<NatPeerCandidate> announced_;
};

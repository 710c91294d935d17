#pragma once
// NAT traversal objects: one per role and instance. Each holds the role's connection attempts,
// one per offer and keyed by attempt id, and runs one thread that turns an approved attempt into
// a direct UDP path to the peer (see nat_check.h) and then into a connection.
#include <netinet/in.h>
#include <stdint.h>

#include <atomic>

#include "base/hashmap.h"
#include "base/thread.h"
#include "include/vobrin.h"
#include "peer/conn.h"
#include "peer/credentials.h"
#include "peer/signal_msg.h"
#include "peer/stun.h"

struct dtls_context;

// The build's choices (CMake cache variables) for the default STUN server and the IPv6 probe
// endpoint: loopback unless the build is configured with real services.
inline constexpr const char *NAT_DEFAULT_STUN_ADDRESS = VOBRIN_DEFAULT_STUN_ADDRESS;
inline constexpr const char *NAT_IPV6_PROBE_ADDRESS = VOBRIN_IPV6_PROBE_ADDRESS;

enum : int32_t {
    NAT_STATE_RUNNING = 1,
    NAT_STATE_STOPPED = 3,
};

enum : int32_t {
    NAT_ROLE_HOST = 0,
    NAT_ROLE_CLIENT = 1,
};

// Attempt result codes, as on_failure reports them.
enum : int32_t {
    NAT_NOT_BEGUN = 6,                 // not begun within 30 s of being added
    NAT_REFUSED = 8,                   // set by the role when the offer is refused
    NAT_CANCELLED = 9,                 // set by the role when the offer is cancelled
    NAT_ERR_NO_PORT = -6112,           // no UDP port could be bound
    NAT_ERR_NO_REFLEXIVE = -6024,      // 7.5 s without progress, no server ever answered
    NAT_ERR_NO_REMOTE = -6033,         // 7.5 s without progress, the peer sent no candidate
    NAT_ERR_UNAUTHENTICATED = -6025,   // 7.5 s without progress after a check failed integrity
    NAT_ERR_NO_PATH = -6023,           // 7.5 s without progress otherwise
    NAT_ERR_SCTP_UNAVAILABLE = -32002, // no connection can carry SCTP over DTLS in this build
};

enum : uint32_t {
    NAT_MAX_CANDIDATES = 32,
    NAT_DATAGRAM_SIZE = 3000,
    NAT_ADDRESS_SIZE = 65,
};

// Every callback receives the user pointer last; an empty slot is skipped.
struct nat_callbacks {
    // A local candidate (or, with sync set, a sync notice) to send to the peer as "candex".
    void (*on_candidate)(int32_t ver_data, const char *peer_id, const char *attempt_id,
                         const char *address, int32_t port, uint8_t lan, uint8_t from_stun,
                         uint8_t sync, void *user);
    // The attempt produced a connection; the callback takes ownership of it. The guest record
    // lives until the callback returns.
    void (*on_connected)(VobrinGuest *guest, stream_conn *conn, void *user);
    // The attempt ended with code; the guest record lives until the callback returns.
    void (*on_failure)(VobrinGuest *guest, int32_t code, void *user);
};

struct nat_candidate {
    uint64_t last_check; // ticks, 0 = never
    char address[NAT_ADDRESS_SIZE];
    int32_t port;
    uint8_t lan;
    uint8_t from_stun;
    // The local side of the path on which this candidate last reached us, replayed as the
    // source of the checks sent to it; none until an authentic datagram came from it.
    uint8_t path_known;
    path_info path;
};

struct nat_attempt {
    ZVK_HashMap *transaction_ids; // hex transaction id -> query tag
    char attempt_id[56];
    char peer_id[32];
    int32_t mode; // VobrinProtocol
    ice_creds creds_a;
    ice_creds creds_b;
    signal_versions versions;
    VobrinGuest guest;
    nat_candidate candidates[NAT_MAX_CANDIDATES];
    uint32_t candidate_count;
    dtls_material *material;
    path_info nominated_path;
    int32_t local_port;
    int32_t result;
    sockaddr_in6 nominated_peer;
    int32_t socket;
    path_info v4_path; // the STUN server's reply
    path_info v6_path; // the IPv6 probe endpoint's reply
    uint64_t last_progress;
    uint64_t created;
    uint64_t last_server_query;
    uint8_t gather_pending;
    uint8_t unauth_seen;
    uint8_t begun;
    // The peer withdrew its offer after the attempt had begun; see nat_cancel_attempt.
    uint8_t cancelled;
    uint8_t rflx_seen;
    uint8_t remote_seen;
    uint8_t v4_answered;
    uint8_t v6_answered;
    uint8_t sync_sent;
    uint8_t peer_sync;
    uint8_t nominated;
    uint8_t v4_path_known;
    uint8_t v6_path_known;
};

struct nat_context {
    ZVK_Thread *thread;
    ZVK_Mutex *mutex; // the attempt map and every attempt in it
    uint64_t last_send;
    std::atomic<int32_t> state;
    ZVK_HashMap *attempts;
    dtls_context *dtls;
    nat_callbacks callbacks;
    int32_t role;
    void *user;
    std::atomic<uint8_t> stop;
    char stun_address[256];
    uint16_t stun_port; // 0 when the configured port was out of range: no server queries

    // Internal: the IPv6 probe endpoint (the build setting unless a test points it elsewhere
    // before nat_start), and where the next pass starts filling the poll list.
    char probe_address[64];
    uint32_t poll_rotation;
};

// A stopped object. stun_address must be a numeric address (it is never resolved); a
// stun_port outside 1..65535 turns the server queries off.
nat_context *nat_create(int32_t role, dtls_context *dtls, const char *stun_address,
                        int32_t stun_port);
// (Re)starts the thread; attempts left from before are destroyed without callbacks. Must not
// be called while holding a lock that one of this object's callbacks takes.
void nat_start(nat_context *nat, const nat_callbacks *callbacks, void *user);
// Tells the thread to stop after its current pass, without waiting.
void nat_stop(nat_context *nat);
// Stops the thread if it runs and waits for it; the first half of nat_destroy.
void nat_join(nat_context *nat);
// Waits for a thread that was told to stop and is not yet joined; a running thread is left
// alone. Lets a role join outside its lock what the next nat_start would join under it.
// Serialised with nat_start like the other calls.
void nat_join_stopped(nat_context *nat);
// Joins, destroys every attempt and frees the object; accepts NULL and a NULL pointer.
void nat_destroy(nat_context **nat);

// False when an attempt with this id exists or mode is neither VUD nor SCTP over DTLS; the
// material then stays the caller's. Otherwise the attempt owns the material.
bool nat_add_attempt(nat_context *nat, const char *peer_id, const char *attempt_id, int32_t mode,
                     const ice_creds *creds_a, const VobrinGuest *guest, dtls_material *material);
// Begins an added attempt: stores credentials B, takes the material and opens the socket
// (whose failure becomes the attempt's result). False, with the material still the caller's,
// when the attempt is unknown or already begun.
bool nat_begin_p2p(nat_context *nat, const char *attempt_id, int32_t base_port,
                   const ice_creds *creds_b, dtls_material *material);
// A candidate the peer sent; dropped for an unknown attempt, a port outside 1..65535, a full
// list or a duplicate (same text and port).
void nat_add_candidate(nat_context *nat, const char *attempt_id, const char *address, int32_t port,
                       uint8_t lan, uint8_t from_stun, uint8_t sync);
// The same, from the peer peer_id: dropped too when the attempt is another peer's.
void nat_add_peer_candidate(nat_context *nat, const char *peer_id, const char *attempt_id,
                            const char *address, int32_t port, uint8_t lan, uint8_t from_stun,
                            uint8_t sync);
// The peer peer_id (NULL: any) withdraws its offer for the attempt. One still waiting for
// approval ends with NAT_CANCELLED on the next pass. A begun one goes on: the peer cancels as
// soon as it is connected, which may be before this side's own check has been answered, so a
// path still found is handed over, and only a failure at the progress limit reports
// NAT_CANCELLED in place of the path's code. An attempt already given its end keeps it.
void nat_cancel_attempt(nat_context *nat, const char *peer_id, const char *attempt_id);
// The attempt with this id, or NULL; the caller holds nat->mutex (to copy versions into it or
// to set its result code).
nat_attempt *nat_find_attempt(nat_context *nat, const char *attempt_id);
// Frees the material, closes the socket when there is one and frees the record; accepts NULL.
void nat_attempt_destroy(nat_attempt *attempt);

// One datagram of at most NAT_DATAGRAM_SIZE bytes; its length, -800000 when it was empty, or
// -800000 - errno. source and path may be NULL.
int32_t nat_recvmsg(int sock, uint8_t *buffer, sockaddr_in6 *source, path_info *path);
// True for a dotted IPv4 address and for its IPv4-mapped IPv6 form.
bool nat_is_ipv4(const char *address);

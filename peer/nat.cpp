/*
 * Keeps one role's connection attempts in a map guarded by the NAT mutex, and starts, stops and
 * joins the thread that works on them. An attempt enters through nat_add_attempt, gets its socket
 * in nat_begin_p2p and collects the peer's addresses through nat_add_peer_candidate. Its own
 * addresses come from nat_announce_local, which lists the private interfaces, and from
 * nat_query_servers, whose replies nat_read_reflexive turns into candidates. The calls that take
 * an attempt id lock the mutex themselves, except nat_find_attempt; it and the functions given an
 * attempt pointer take no lock. Failures and cancellations here are stored in the attempt and not
 * reported by callback.
 */
#include "peer/nat.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/memory.h"
#include "base/system.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/time.h"
#include "peer/nat_check.h"
#include "peer/sdk_log.h"

namespace {

constexpr uint32_t kMapBuckets = 100;
constexpr int kPortTries = 50; // base .. base + 49, then any port
constexpr int kSocketBuffer = 5242880;
constexpr int kDefaultTtl = 128;
// Shortest time between two rounds of server queries for one attempt.
constexpr float kQueryPeriodMs = 500.0f;

// Cuts src to fit and always terminates dst; a null src gives an empty string.
void copy_text(char *dst, size_t size, const char *src) {
    snprintf(dst, size, "%s", src != nullptr ? src : "");
}

bool is_private_v4(const uint8_t *a) {
    // The bytes are in network order. The mask accepts 172.16 to 172.31: 31 & 0xF0 is 16, while 32
    // & 0xF0 is 32 and fails.
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

void close_socket(int sock) {
    shutdown(sock, SHUT_RDWR);
    close(sock);
}

void destroy_attempt_value(void *value) {
    nat_attempt_destroy(static_cast<nat_attempt *>(value));
}

// Empties the map, destroying every attempt without a callback; NAT mutex held.
void clear_attempts(nat_context *nat) {
    // Destroying the map also closes the attempts' sockets and frees their certificate material. A
    // new empty map must follow at once, since later lookups use the pointer without a test.
    ZVK_HashMapDestroy(&nat->attempts, destroy_attempt_value);
    nat->attempts = ZVK_HashMapCreate(kMapBuckets);
}

bool valid_port(int32_t port) {
    // Takes the full 32-bit value so that a bad port is caught before it is narrowed to 16 bits.
    return port >= 1 && port <= 65535;
}

// One dual-stack socket bound to port on the any-address; -1 when a step fails.
int open_bound(uint16_t port) {
    int sock = socket(AF_INET6, SOCK_DGRAM, 0);
    if (sock < 0) return -1;
    // Switching V6ONLY off lets the one socket reach IPv4 peers as ::ffff:a.b.c.d. It has to be
    // done before the bind.
    int off = 0;
    int on = 1;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = ZVK_HostToBE16(port);
    int flags;
    // IPV6_RECVPKTINFO makes the kernel attach the local address to received datagrams, which
    // nat_recvmsg reads to fill in the path.
    if (setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
        setsockopt(sock, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0 ||
        (flags = fcntl(sock, F_GETFL, 0)) < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0 ||
        bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close_socket(sock);
        return -1;
    }
    return sock;
}

void open_socket(nat_attempt *attempt, int32_t base) {
    // A base from the configuration that is no port at all leaves the choice to the system; one
    // near the top stops at the last port instead of wrapping into low ones.
    bool usable = valid_port(base);
    // With base 65500 the passes 0 to 35 try 65500 to 65535, passes 36 to 49 are skipped, and pass
    // 50 asks for port 0, which means any free port. An unusable base goes straight to pass 50.
    for (int i = 0; i <= kPortTries; i++) {
        int32_t port = 0;
        if (i < kPortTries) {
            if (!usable || int64_t(base) + i > 65535) continue;
            port = base + i;
        }
        int sock = open_bound(static_cast<uint16_t>(port));
        if (sock < 0) {
            // Fifty taken ports therefore add about 50 ms to nat_begin_p2p, which holds the NAT
            // mutex meanwhile.
            zvk_sleep_ms(1);
            continue;
        }
        attempt->local_port = port;
        // The system chose the port, so it has to be read back: local_port is what
        // nat_announce_local sends to the peer.
        if (port == 0) {
            sockaddr_in6 bound{};
            socklen_t len = sizeof bound;
            if (getsockname(sock, reinterpret_cast<sockaddr *>(&bound), &len) == 0)
                attempt->local_port = ZVK_BEToHost16(bound.sin6_port);
        }
        // A refused buffer size is only logged, since the socket still works with the system's
        // default.
        int size = kSocketBuffer;
        if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
            sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "nat_create_socket", __LINE__, -800000 - errno);
        if (setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
            sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "nat_create_socket", __LINE__, -800000 - errno);
        attempt->socket = sock;
        return;
    }
    sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "nat_begin_p2p", __LINE__, NAT_ERR_NO_PORT);
    // The socket stays -1, so nat_attempt_destroy has nothing to close.
    attempt->result = NAT_ERR_NO_PORT;
}

} // namespace

nat_context *nat_create(int32_t role, dtls_context *dtls, const char *stun_address,
                        int32_t stun_port) {
    void *mem = ZVK_Alloc(1, sizeof(nat_context));
    // The atomics need construction, so the object is built in place on memory from ZVK_Alloc. The
    // empty parentheses also zero the plain members, and nat_destroy must undo this with an
    // explicit destructor call and ZVK_Free, not delete.
    auto *nat = new (mem) nat_context();
    nat->role = role;
    nat->dtls = dtls;
    copy_text(nat->stun_address, sizeof nat->stun_address, stun_address);
    // Checked before narrowing: 70000 would otherwise become port 4464 instead of switching the
    // queries off.
    nat->stun_port = valid_port(stun_port) ? static_cast<uint16_t>(stun_port) : 0;
    copy_text(nat->probe_address, sizeof nat->probe_address, NAT_IPV6_PROBE_ADDRESS);
    nat->mutex = ZVK_MutexCreate();
    nat->attempts = ZVK_HashMapCreate(kMapBuckets);
    nat->state.store(NAT_STATE_STOPPED);
    return nat;
}

void nat_start(nat_context *nat, const nat_callbacks *callbacks, void *user) {
    int32_t running = NAT_STATE_RUNNING;
    // A restart while running first becomes a stop, so that the old thread is told to leave before
    // a new one is made.
    if (nat->state.compare_exchange_strong(running, NAT_STATE_STOPPED)) nat->stop.store(1);
    int32_t stopped = NAT_STATE_STOPPED;
    // Of several calls that find the object stopped, just one wins this exchange; the others leave
    // without touching the thread.
    if (!nat->state.compare_exchange_strong(stopped, NAT_STATE_RUNNING)) return;
    // The old thread must be gone before its attempts are destroyed, its callbacks replaced and
    // stop cleared below; with stop back at 0 it could carry on beside the new one. On a first
    // start stop is 0 and there is nothing to join.
    if (nat->stop.load() && nat->thread != nullptr) ZVK_ThreadDestroy(&nat->thread);
    {
        zvk_mutex_guard lock(nat->mutex);
        clear_attempts(nat);
    }
    nat->callbacks = callbacks != nullptr ? *callbacks : nat_callbacks{};
    nat->user = user;
    // Has to precede the thread's creation, or the new thread could see the old request to stop.
    nat->stop.store(0);
    nat->thread = ZVK_ThreadCreate(nat_thread, nat);
}

void nat_stop(nat_context *nat) {
    int32_t running = NAT_STATE_RUNNING;
    // The exchange succeeds only from the running state, so a repeated stop changes nothing.
    if (nat->state.compare_exchange_strong(running, NAT_STATE_STOPPED)) nat->stop.store(1);
}

void nat_join(nat_context *nat) {
    nat_stop(nat);
    if (nat->thread != nullptr) ZVK_ThreadDestroy(&nat->thread);
}

void nat_join_stopped(nat_context *nat) {
    if (nat->state.load() == NAT_STATE_STOPPED && nat->thread != nullptr)
        ZVK_ThreadDestroy(&nat->thread);
}

void nat_destroy(nat_context **pnat) {
    if (pnat == nullptr || *pnat == nullptr) return;
    nat_context *nat = *pnat;
    // The thread uses the mutex and the map, so it is joined before either goes. The map is then
    // destroyed without a lock, which requires that no other call on this object is still in
    // progress.
    nat_join(nat);
    ZVK_MutexDestroy(&nat->mutex);
    ZVK_HashMapDestroy(&nat->attempts, destroy_attempt_value);
    nat->~nat_context();
    ZVK_Free(nat);
    *pnat = nullptr;
}

bool nat_add_attempt(nat_context *nat, const char *peer_id, const char *attempt_id, int32_t mode,
                     const ice_creds *creds_a, const VobrinGuest *guest, dtls_material *material) {
    // The mode may come straight from a peer's offer: only the two transports that carry a
    // connection may ever lead to one.
    if (mode != VOBRIN_PROTO_VUD && mode != VOBRIN_PROTO_SCTP) return false;
    if (attempt_id == nullptr) return false;
    zvk_mutex_guard lock(nat->mutex);
    // Ids are cut to 55 characters here and in nat_find_attempt alike, so a longer id is still
    // found, but two ids that agree in their first 55 characters count as the same attempt.
    char key[56];
    copy_text(key, sizeof key, attempt_id);
    if (ZVK_HashMapGet(nat->attempts, key) != nullptr) return false;
    auto *a = static_cast<nat_attempt *>(ZVK_Alloc(1, sizeof(nat_attempt)));
    a->transaction_ids = ZVK_HashMapCreate(kMapBuckets);
    a->created = ZVK_GetTime();
    a->mode = mode;
    if (creds_a != nullptr) a->creds_a = *creds_a;
    a->material = material;
    a->versions = signal_versions{0, 1, 1, 1, 1, 1, 1};
    copy_text(a->attempt_id, sizeof a->attempt_id, key);
    copy_text(a->peer_id, sizeof a->peer_id, peer_id);
    if (guest != nullptr) a->guest = *guest;
    // Zero is a valid descriptor, so -1 has to mark the missing socket for nat_attempt_destroy.
    a->socket = -1;
    // The key passed is the record's own copy of the id, which lives as long as the entry. From
    // here on the attempt owns the material.
    ZVK_HashMapSet(nat->attempts, a->attempt_id, a);
    return true;
}

bool nat_begin_p2p(nat_context *nat, const char *attempt_id, int32_t base_port,
                   const ice_creds *creds_b, dtls_material *material) {
    zvk_mutex_guard lock(nat->mutex);
    nat_attempt *a = nat_find_attempt(nat, attempt_id);
    if (a == nullptr || a->begun) return false;
    // Set once and never cleared here, so a second call is refused and cannot open another socket
    // over the first.
    a->begun = 1;
    a->gather_pending = 1;
    a->last_progress = ZVK_GetTime();
    if (creds_b != nullptr) a->creds_b = *creds_b;
    a->guest.state = VOBRIN_GUEST_CONNECTING;
    // With null the attempt keeps the material it was added with; otherwise the earlier material
    // is freed before it is replaced.
    if (material != nullptr) {
        dtls_material_destroy(a->material);
        a->material = material;
    }
    // A failure to get a port still returns true, because the attempt already owns the material;
    // the error is left in its result.
    open_socket(a, base_port);
    return true;
}

void nat_add_candidate(nat_context *nat, const char *attempt_id, const char *address, int32_t port,
                       uint8_t lan, uint8_t from_stun, uint8_t sync) {
    nat_add_peer_candidate(nat, nullptr, attempt_id, address, port, lan, from_stun, sync);
}

void nat_add_peer_candidate(nat_context *nat, const char *peer_id, const char *attempt_id,
                            const char *address, int32_t port, uint8_t lan, uint8_t from_stun,
                            uint8_t sync) {
    zvk_mutex_guard lock(nat->mutex);
    nat_attempt *a = nat_find_attempt(nat, attempt_id);
    if (a == nullptr) return;
    if (peer_id != nullptr && strcmp(a->peer_id, peer_id) != 0) return;
    // Any message from the peer counts as a sign of life, even if its address is then dropped.
    a->remote_seen = 1;
    // A sync notice brings no candidate, so its address and port are ignored.
    if (sync) {
        a->peer_sync = 1;
    } else if (address != nullptr && valid_port(port) && a->candidate_count < NAT_MAX_CANDIDATES) {
        char text[NAT_ADDRESS_SIZE];
        // Cut to the stored size before the comparison, so that an overlong address still matches
        // its stored copy.
        copy_text(text, sizeof text, address);
        nat_candidate *known = nullptr;
        for (uint32_t i = 0; i < a->candidate_count && known == nullptr; i++)
            if (a->candidates[i].port == port && strcmp(a->candidates[i].address, text) == 0)
                known = &a->candidates[i];
        if (known != nullptr) {
            // Learned first from the peer's own check, the address carries no flags; what the
            // peer says of it still counts, or a LAN candidate would wait for a sync that a
            // peer already connected never sends.
            known->lan |= lan ? 1 : 0;
            known->from_stun |= from_stun ? 1 : 0;
        } else {
            nat_candidate &c = a->candidates[a->candidate_count++];
            c = nat_candidate{};
            memcpy(c.address, text, sizeof text);
            c.port = port;
            c.lan = lan ? 1 : 0;
            c.from_stun = from_stun ? 1 : 0;
        }
    }
    // Before the attempt has begun there is no limit to push back; nat_begin_p2p sets the starting
    // time itself.
    if (a->begun) a->last_progress = ZVK_GetTime();
}

void nat_cancel_attempt(nat_context *nat, const char *peer_id, const char *attempt_id) {
    zvk_mutex_guard lock(nat->mutex);
    nat_attempt *a = nat_find_attempt(nat, attempt_id);
    // A nonzero result means the end is already decided, for example NAT_ERR_NO_PORT from
    // open_socket.
    if (a == nullptr || a->result != 0) return;
    if (peer_id != nullptr && strcmp(a->peer_id, peer_id) != 0) return;
    if (a->begun)
        a->cancelled = 1;
    else
        a->result = NAT_CANCELLED;
}

nat_attempt *nat_find_attempt(nat_context *nat, const char *attempt_id) {
    if (attempt_id == nullptr) return nullptr;
    char key[56];
    copy_text(key, sizeof key, attempt_id);
    return static_cast<nat_attempt *>(ZVK_HashMapGet(nat->attempts, key));
}

void nat_attempt_destroy(nat_attempt *attempt) {
    // Does not take the record out of the map; it serves as the map's own cleanup, so anyone else
    // calling it must remove the entry.
    if (attempt == nullptr) return;
    dtls_material_destroy(attempt->material);
    if (attempt->socket != -1) close_socket(attempt->socket);
    // The values are shared query tags and not allocations, hence no function to free them.
    if (attempt->transaction_ids != nullptr) ZVK_HashMapDestroy(&attempt->transaction_ids, nullptr);
    ZVK_Free(attempt);
}

int32_t nat_recvmsg(int sock, uint8_t *buffer, sockaddr_in6 *source, path_info *path) {
    sockaddr_in6 from{};
    // The buffer must hold NAT_DATAGRAM_SIZE bytes, whatever the caller expects to receive; the
    // rest of a longer datagram is lost.
    iovec iov{buffer, NAT_DATAGRAM_SIZE};
    // Aligned because the CMSG macros read cmsghdr structures directly out of these bytes.
    alignas(cmsghdr) uint8_t control[44];
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t got = recvmsg(sock, &m, MSG_DONTWAIT);
    if (got <= 0) {
        // errno is taken before the sleep, which could change it. On Linux an empty queue, EAGAIN
        // or 11, gives -800011. The 1 ms pause keeps a caller that polls in a loop from spinning.
        int32_t code = got == 0 ? -800000 : -800000 - errno;
        zvk_sleep_ms(1);
        return code;
    }
    if (source != nullptr) *source = from;
    if (path != nullptr) {
        *path = path_info{};
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                path->family = AF_INET6;
                memcpy(&path->ipv6, CMSG_DATA(c), sizeof path->ipv6);
                // With the interface index cleared, replaying this path as a source fixes just the
                // local address and leaves the interface to routing.
                path->ipv6.ipi6_ifindex = 0;
                break;
            }
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                path->family = AF_INET;
                memcpy(&path->ipv4, CMSG_DATA(c), sizeof path->ipv4);
                path->ipv4.ipi_ifindex = 0;
                break;
            }
        }
    }
    return static_cast<int32_t>(got);
}

bool nat_is_ipv4(const char *address) {
    if (address == nullptr) return false;
    // The prefix "::ffff:" adds 7 characters to an address of at most 64, which with the
    // terminator makes 72 of the 73 bytes.
    char text[NAT_ADDRESS_SIZE + 8];
    if (strchr(address, ':') == nullptr)
        snprintf(text, sizeof text, "::ffff:%s", address);
    else
        snprintf(text, sizeof text, "%s", address);
    in6_addr addr;
    if (inet_pton(AF_INET6, text, &addr) != 1) return false;
    static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return memcmp(addr.s6_addr, kPrefix, sizeof kPrefix) == 0;
}

void nat_announce_local(nat_attempt *attempt, nat_calls *calls) {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
            // An interface without an address has a null ifa_addr, so that test must come first.
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
            const auto *in = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
            const auto *bytes = reinterpret_cast<const uint8_t *>(&in->sin_addr);
            if (!is_private_v4(bytes)) continue;
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            // The port is that of the attempt's socket, which is bound to the any-address and so
            // receives on each of these interfaces.
            nat_calls_candidate(calls, attempt, text, attempt->local_port, 1, 0, 0);
        }
        freeifaddrs(list);
    }
    // Cleared even when the interfaces could not be listed, so the listing is not tried again.
    attempt->gather_pending = 0;
}

void nat_query_servers(nat_context *nat, nat_attempt *attempt) {
    uint64_t now = ZVK_GetTime();
    // Zero means no round has been sent, so the first goes out at once. After a round at 1000 ms,
    // a call at 1400 returns here and one at 1500 sends again.
    if (attempt->last_server_query != 0 &&
        ZVK_TimeDiff(attempt->last_server_query, now) < kQueryPeriodMs)
        return;
    attempt->last_server_query = now;
    if (nat->stun_port == 0) return;
    char txid[STUN_TXID_HEX_SIZE];
    // Each query repeats round after round until its own reply sets the answered flag; the two are
    // independent.
    if (!attempt->v6_answered && nat->probe_address[0] != '\0') {
        nat_pace(nat);
        // Emptied first so that an id still empty after the call means there is no request to
        // remember.
        txid[0] = '\0';
        stun_send_request(attempt->socket, nat->probe_address, nat->stun_port, nullptr, kDefaultTtl,
                          nullptr, nullptr, nullptr, txid);
        // The id is kept with a tag saying which query it belongs to, the tag nat_read_reflexive
        // needs to interpret the reply. Earlier ids stay in the map, so a late reply to a previous
        // round can still be matched.
        if (txid[0] != '\0')
            ZVK_HashMapSet(attempt->transaction_ids, txid,
                           const_cast<nat_query_tag *>(&nat_tag_probe));
    }
    if (!attempt->v4_answered && nat->stun_address[0] != '\0') {
        nat_pace(nat);
        txid[0] = '\0';
        stun_send_request(attempt->socket, nat->stun_address, nat->stun_port, nullptr, kDefaultTtl,
                          nullptr, nullptr, nullptr, txid);
        if (txid[0] != '\0')
            ZVK_HashMapSet(attempt->transaction_ids, txid,
                           const_cast<nat_query_tag *>(&nat_tag_server));
    }
}

void nat_read_reflexive(nat_attempt *attempt, const nat_query_tag *tag, const uint8_t *msg,
                        uint32_t len, const path_info *path, nat_calls *calls) {
    // tag and path are read without a test, so both must be given. A reply that cannot be parsed
    // changes nothing in the attempt, and the query is repeated in a later round.
    sockaddr_in6 mapped;
    if (stun_read_server_reply(msg, len, &mapped) != 0) {
        sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "nat_read_packet", __LINE__, STUN_ERR_BAD_REPLY);
        return;
    }
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &mapped.sin6_addr, text, sizeof text);
    int32_t port = ZVK_BEToHost16(mapped.sin6_port);
    attempt->rflx_seen = 1;
    // Which query the reply answers decides what it means, not its family: a STUN server
    // given by an IPv6 address is still the server.
    if (tag->kind == NAT_QUERY_SERVER) {
        attempt->v4_answered = 1;
        attempt->v4_path_known = 1;
        attempt->v4_path = *path;
        nat_calls_candidate(calls, attempt, text, port, 0, 1, 0);
        // If the server saw port 40001 while the socket is bound to 8000, the peer is told of
        // both: the second address works where the router forwards 8000 unchanged.
        if (port != attempt->local_port)
            nat_calls_candidate(calls, attempt, text, attempt->local_port, 0, 0, 0);
    } else {
        // The probe's answer is announced with the lan flag and without from_stun, the reverse of
        // the server's.
        attempt->v6_answered = 1;
        attempt->v6_path_known = 1;
        attempt->v6_path = *path;
        nat_calls_candidate(calls, attempt, text, port, 1, 0, 0);
    }
    // A usable reply counts as progress and restarts the time limit on the attempt.
    attempt->last_progress = ZVK_GetTime();
}

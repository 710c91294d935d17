/*
 * Drives connection attempts through NAT traversal on one thread, up to a finished connection or a
 * failure code. Each turn of nat_thread makes a pass with run_pass, then polls sockets of the
 * attempts still probing and feeds what arrives to nat_handle_datagram. The two halves talk
 * through fields of the attempt: a matching response sets nominated, the next pass hands the
 * socket to a transport, and a nonzero result is reported by a later pass. The map of attempts is
 * used under the NAT mutex, while callbacks are queued and made by calls_run once it is released.
 */
#include "peer/nat_check.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include "base/memory.h"
#include "base/system.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/time.h"
#include "peer/sctpx.h"
#include "peer/sdk_log.h"
#include "peer/vud.h"

// The transaction maps store the addresses of these static objects, so an entry owns nothing.
// Their extern declarations in the header give these constants external linkage, which a const
// object at namespace scope lacks by default.
const nat_query_tag nat_tag_server = {"STUN_RFLX", NAT_QUERY_SERVER};
const nat_query_tag nat_tag_probe = {"STUN_RFLX", NAT_QUERY_PROBE};
const nat_query_tag nat_tag_check = {"STUN_P2P", NAT_QUERY_CHECK};

namespace {

constexpr uint32_t kPollMax = 20;
// Counted from the attempt's creation, and applied only while it has not begun.
constexpr float kBeginLimitMs = 30000.0f;
// Counted from last_progress, so it limits the time without progress and not the whole attempt.
constexpr float kProgressLimitMs = 7500.0f;
constexpr float kCheckPeriodMs = 500.0f;
constexpr float kPaceMs = 35.0f;
constexpr int kSyncTtl = 4;
constexpr int kCheckTtl = 128;

struct poll_entry {
    int fd;
    // A copy of the id rather than a pointer to the attempt: the mutex is released before the
    // poll, and the attempt may be gone by the time its socket is ready.
    char attempt_id[56];
};

// Every probing attempt of a pass; at most kPollMax of them are polled, starting where the
// previous pass stopped, so that no attempt waits behind the same first twenty.
struct probing_list {
    poll_entry *items = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
    ~probing_list() { ZVK_Free(items); }
};

// Appends one socket, doubling the array when it is full: 20, 40, 80 entries and so on.
void probing_add(probing_list *list, int fd, const char *attempt_id) {
    if (list->count == list->capacity) {
        uint32_t capacity = list->capacity == 0 ? kPollMax : list->capacity * 2;
        auto *items = static_cast<poll_entry *>(ZVK_Alloc(capacity, sizeof(poll_entry)));
        // The first growth has no old array, and memcpy must not be given a null pointer even for
        // zero bytes.
        if (list->count != 0) memcpy(items, list->items, list->count * sizeof(poll_entry));
        ZVK_Free(list->items);
        list->items = items;
        list->capacity = capacity;
    }
    poll_entry &e = list->items[list->count++];
    e.fd = fd;
    snprintf(e.attempt_id, sizeof e.attempt_id, "%s", attempt_id);
}

// Returns a zeroed entry at the end of the list. The pointer holds only until the next push, since
// growing moves the array, so callers fill it in at once.
nat_call *calls_push(nat_calls *calls) {
    if (calls->count == calls->capacity) {
        uint32_t capacity = calls->capacity == 0 ? 8 : calls->capacity * 2;
        auto *items = static_cast<nat_call *>(ZVK_Alloc(capacity, sizeof(nat_call)));
        if (calls->count != 0) memcpy(items, calls->items, calls->count * sizeof(nat_call));
        ZVK_Free(calls->items);
        calls->items = items;
        calls->capacity = capacity;
    }
    nat_call *c = &calls->items[calls->count++];
    *c = nat_call{};
    return c;
}

// Makes the collected calls in order, without the NAT mutex, and frees what they leave.
void calls_run(nat_context *nat, nat_calls *calls) {
    const nat_callbacks &cb = nat->callbacks;
    for (uint32_t i = 0; i < calls->count; i++) {
        nat_call &c = calls->items[i];
        switch (c.kind) {
        case NAT_CALL_CANDIDATE:
            if (cb.on_candidate != nullptr)
                cb.on_candidate(c.ver_data, c.peer_id, c.attempt_id, c.address, c.port, c.lan,
                                c.from_stun, c.sync, nat->user);
            break;
        case NAT_CALL_CONNECTED:
            // The guest lies inside the attempt, so the attempt may be destroyed only after the
            // callback has returned. With no callback to take the connection, it is destroyed
            // here.
            if (cb.on_connected != nullptr)
                cb.on_connected(&c.attempt->guest, c.conn, nat->user);
            else
                conn_destroy(c.conn);
            // The socket now belongs to the transport, which holds the material's references.
            nat_attempt_destroy(c.attempt);
            break;
        case NAT_CALL_FAILURE:
            // The attempt left the map in run_pass and this entry holds it, so it is destroyed
            // here whether or not a callback is set.
            if (cb.on_failure != nullptr) cb.on_failure(&c.attempt->guest, c.code, nat->user);
            nat_attempt_destroy(c.attempt);
            break;
        }
    }
    // Leaves an empty list behind, so nat_thread can use the same one again for the next datagram.
    ZVK_Free(calls->items);
    *calls = nat_calls{};
}

// The client's own credentials are creds_a and the other role's are creds_b; remote_creds is the
// mirror image. Requests are signed with the remote password and responses with the local one, so
// mixing up the two breaks both directions.
const ice_creds &local_creds(const nat_context *nat, const nat_attempt *a) {
    return nat->role == NAT_ROLE_CLIENT ? a->creds_a : a->creds_b;
}

const ice_creds &remote_creds(const nat_context *nat, const nat_attempt *a) {
    return nat->role == NAT_ROLE_CLIENT ? a->creds_b : a->creds_a;
}

// True only for IPv4 addresses in mapped form that lie in 10/8, 172.16/12 or 192.168/16. For the
// second range the mask keeps the upper half of the byte: 20 & 0xF0 is 16 and matches, while 32 &
// 0xF0 is 32 and does not. A native IPv6 address fails the prefix test.
bool is_private_mapped(const in6_addr &addr) {
    static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (memcmp(addr.s6_addr, kPrefix, sizeof kPrefix) != 0) return false;
    const uint8_t *a = addr.s6_addr + 12;
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

// Checks to a candidate leave from the local address on which that candidate reached us;
// before it has, the system picks the source by its routes.
const path_info *candidate_path(const nat_candidate &c) {
    return c.path_known ? &c.path : nullptr;
}

// Goes over the candidates once and does up to two things for each: the single sync of the
// attempt, and a periodic check. Both go through nat_pace, so with many candidates this can sleep
// for a good while with the NAT mutex held.
void send_checks(nat_context *nat, nat_attempt *a, nat_calls *calls) {
    const ice_creds &local = local_creds(nat, a);
    const ice_creds &remote = remote_creds(nat, a);
    for (uint32_t i = 0; i < a->candidate_count; i++) {
        nat_candidate &c = a->candidates[i];
        if (c.from_stun && !a->sync_sent) {
            // Opens our NAT towards the peer's reflexive address without reaching the peer's
            // NAT, then tells the peer it may check us.
            a->sync_sent = 1;
            nat_pace(nat);
            // No transaction id is asked for or recorded, so a response to this request would be
            // dropped as one to nothing we asked.
            stun_send_request(a->socket, c.address, static_cast<uint16_t>(c.port),
                              candidate_path(c), kSyncTtl, &local, &remote, remote.ice_pwd,
                              nullptr);
            nat_calls_candidate(calls, a, c.address, c.port, 0, 0, 1);
        }
        // LAN candidates are checked at once; others wait until the peer's sync has come in. Once
        // a path is nominated no more checks go out.
        if ((c.lan || a->peer_sync) && !a->nominated) {
            uint64_t now = ZVK_GetTime();
            // Zero means never checked. A candidate checked 200 ms ago is passed over, one checked
            // 500 ms ago is due. The time is taken before nat_pace, so the wait there does not
            // stretch the period.
            if (c.last_check != 0 && ZVK_TimeDiff(c.last_check, now) < kCheckPeriodMs) continue;
            c.last_check = now;
            nat_pace(nat);
            char txid[STUN_TXID_HEX_SIZE];
            txid[0] = '\0';
            stun_send_request(a->socket, c.address, static_cast<uint16_t>(c.port),
                              candidate_path(c), kCheckTtl, &local, &remote, remote.ice_pwd, txid);
            // Recording the id is what lets nat_handle_datagram accept the response; without it
            // the answer could not nominate a path.
            if (txid[0] != '\0')
                ZVK_HashMapSet(a->transaction_ids, txid,
                               const_cast<nat_query_tag *>(&nat_tag_check));
        }
    }
}

// Builds the transport on the nominated path; on success the attempt leaves the map and its
// connection is queued for on_connected.
bool hand_over(nat_context *nat, nat_attempt *a, nat_calls *calls) {
    char name[SDK_LOG_NAME_SIZE];
    sdk_log_pad_name("net", name);
    char peer_text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a->nominated_peer.sin6_addr, peer_text, sizeof peer_text);
    char value[128];
    snprintf(value, sizeof value, "%s|%s|%d", a->mode == VOBRIN_PROTO_VUD ? "VUD" : "SCTP",
             peer_text, ZVK_BEToHost16(a->nominated_peer.sin6_port));
    sdk_log(SDK_LOG_INFO, "%s = %s", name, value);

    void *transport = nullptr;
    int32_t code;
    if (a->mode == VOBRIN_PROTO_VUD) {
        vud_transport *t = nullptr;
        vud_role role = nat->role == NAT_ROLE_CLIENT ? VUD_ROLE_CLIENT : VUD_ROLE_HOST;
        code = vud_create(a->socket, &a->nominated_peer, &a->nominated_path,
                          local_creds(nat, a).ice_pwd, a->creds_b.fingerprint, role, &t);
        transport = t;
    } else {
        // Attempts are only added for VUD and SCTP over DTLS. The transport takes its own
        // references to the material; until it is handed over, the material stays the
        // attempt's.
        sctpx_transport *t = nullptr;
        sctpx_role role = nat->role == NAT_ROLE_CLIENT ? SCTPX_ROLE_CLIENT : SCTPX_ROLE_HOST;
        code = sctpx_create(role, a->socket, &a->nominated_peer, &a->nominated_path,
                            local_creds(nat, a).ice_pwd, remote_creds(nat, a).fingerprint,
                            a->material, nat->dtls, &t);
        transport = t;
    }
    stream_conn *conn = nullptr;
    // Three outcomes meet below: the transport was not created, it was created but no connection
    // can carry it, or both exist. The first two end with a nonzero code.
    if (code == 0) {
        conn = conn_create(static_cast<uint32_t>(a->mode), transport);
        if (conn == nullptr) {
            // A transport this build cannot carry in a connection yet; it owns the socket and
            // closes it.
            if (a->mode == VOBRIN_PROTO_VUD)
                vud_destroy(static_cast<vud_transport *>(transport));
            else
                sctpx_destroy(transport);
            // The descriptor was closed with the transport, so the attempt must not keep its
            // number, which the system may give to another socket.
            a->socket = -1;
            code = NAT_ERR_SCTP_UNAVAILABLE;
        }
    }
    if (code != 0) {
        // The socket and material stay with the attempt and are freed once, with it.
        sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "nat_init_proto", __LINE__, code);
        // The attempt stays in the map; the next pass sees the nonzero result and queues the
        // failure.
        a->result = code;
        return false;
    }
    a->socket = -1;
    // The material goes before anyone can reach the connection, so that its last reference
    // always goes with the transport, after the transport's thread is joined. After
    // on_connected, a connection ended meanwhile on another thread would leave the last one
    // here, ordered after the transport's reads only by OpenSSL's uninstrumented counts.
    dtls_material_destroy(a->material);
    a->material = nullptr;
    // The values are the static tags, so there is nothing to free entry by entry.
    ZVK_HashMapDestroy(&a->transaction_ids, nullptr);
    nat_call *c = calls_push(calls);
    c->kind = NAT_CALL_CONNECTED;
    c->attempt = a;
    c->conn = conn;
    return true;
}

// One pass over every attempt, NAT mutex held. Attempts that end leave the map before the
// pass's calls are made.
void run_pass(nat_context *nat, nat_calls *calls, probing_list *probing) {
    // Attempts that end are noted here and removed after the walk, so the map is not changed under
    // its cursor.
    nat_attempt **leaving = nullptr;
    uint32_t leaving_count = 0;
    uint32_t leaving_capacity = 0;
    ZVK_HashMapCursor cursor{};
    const char *key;
    while (ZVK_HashMapNextKey(nat->attempts, &cursor, &key)) {
        auto *a = static_cast<nat_attempt *>(ZVK_HashMapGet(nat->attempts, key));
        if (a == nullptr) continue;
        uint64_t now = ZVK_GetTime();
        bool leaves = false;
        // A result set in an earlier pass, or between passes, is reported here. Setting and
        // reporting are separate steps, so the branches below only need to store a code.
        if (a->result != 0) {
            a->guest.state = VOBRIN_GUEST_FAILED;
            nat_call *c = calls_push(calls);
            c->kind = NAT_CALL_FAILURE;
            c->attempt = a;
            c->code = a->result;
            leaves = true;
        } else if (!a->begun) {
            if (ZVK_TimeDiff(a->created, now) > kBeginLimitMs) a->result = NAT_NOT_BEGUN;
        } else {
            if (a->gather_pending) nat_announce_local(a, calls);
            // This test comes before the one for nominated, so nomination has to renew
            // last_progress; otherwise a path found just before the limit could expire instead of
            // being handed over.
            if (ZVK_TimeDiff(a->last_progress, ZVK_GetTime()) > kProgressLimitMs) {
                // Picks the first reason that applies, roughly the earliest stage that was not
                // reached. With a reflexive address and a remote candidate seen, one datagram that
                // failed its integrity check gives NAT_ERR_UNAUTHENTICATED, and none gives
                // NAT_ERR_NO_PATH.
                a->result = a->cancelled      ? NAT_CANCELLED
                            : !a->rflx_seen   ? NAT_ERR_NO_REFLEXIVE
                            : !a->remote_seen ? NAT_ERR_NO_REMOTE
                            : a->unauth_seen  ? NAT_ERR_UNAUTHENTICATED
                                              : NAT_ERR_NO_PATH;
            } else if (a->nominated) {
                leaves = hand_over(nat, a, calls);
            } else {
                nat_query_servers(nat, a);
                probing_add(probing, a->socket, a->attempt_id);
                send_checks(nat, a, calls);
            }
        }
        if (leaves) {
            if (leaving_count == leaving_capacity) {
                uint32_t capacity = leaving_capacity == 0 ? 8 : leaving_capacity * 2;
                auto *grown =
                    static_cast<nat_attempt **>(ZVK_Alloc(capacity, sizeof(nat_attempt *)));
                if (leaving_count != 0)
                    memcpy(grown, leaving, leaving_count * sizeof(nat_attempt *));
                ZVK_Free(leaving);
                leaving = grown;
                leaving_capacity = capacity;
            }
            leaving[leaving_count++] = a;
        }
    }
    // Removal does not free the attempts: their queued calls still point to them, and calls_run
    // destroys them.
    for (uint32_t i = 0; i < leaving_count; i++)
        ZVK_HashMapRemove(nat->attempts, leaving[i]->attempt_id);
    ZVK_Free(leaving);
}

void read_one(nat_context *nat, nat_attempt *a, nat_calls *calls) {
    uint8_t msg[NAT_DATAGRAM_SIZE];
    // Zeroed so that a family of 0 in the path can mean that the arrival path is not known.
    sockaddr_in6 source{};
    path_info path{};
    int32_t len = nat_recvmsg(a->socket, msg, &source, &path);
    if (len <= 0) {
        // Receive errors come as -800000 minus errno. ENETRESET is passed over without a log line.
        if (len != -800000 - ENETRESET)
            sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "nat_read_packet", __LINE__, len);
        return;
    }
    nat_handle_datagram(nat, a, msg, uint32_t(len), &source, &path, calls);
}

} // namespace

// Sorts a datagram in a fixed order: STUN type, replies to server queries, integrity, then the
// effects. Nothing about the peer is learned, answered or nominated until the password check has
// passed.
void nat_handle_datagram(nat_context *nat, nat_attempt *a, const uint8_t *msg, uint32_t len,
                         const sockaddr_in6 *from, const path_info *from_path, nat_calls *calls) {
    const sockaddr_in6 &source = *from;
    const path_info &path = *from_path;
    // A datagram too short for a STUN header gets type 0 and is turned away by the next test,
    // before any header field is read.
    uint16_t type = len >= STUN_HEADER_SIZE ? zvk_load_be16(msg) : 0;
    if (type != STUN_BINDING_REQUEST && type != STUN_BINDING_SUCCESS) {
        sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "nat_read_packet", __LINE__, STUN_ERR_NOT_STUN);
        return;
    }
    char txid[STUN_TXID_HEX_SIZE];
    // The transaction id follows the 2-byte type, 2-byte length and 4-byte magic cookie, hence
    // offset 8.
    ZVK_BytesToHex(msg + 8, STUN_TXID_SIZE, txid, sizeof txid);
    auto *tag = static_cast<const nat_query_tag *>(ZVK_HashMapGet(a->transaction_ids, txid));
    if (tag != nullptr && tag->kind != NAT_QUERY_CHECK) {
        nat_read_reflexive(a, tag, msg, len, &path, calls);
        return;
    }
    bool request = type == STUN_BINDING_REQUEST;
    if (!request && tag == nullptr) return; // a response to nothing we asked
    // STUN signs a request and its response with the password of the side that answers: ours for a
    // request that came in, the peer's for a response to our check.
    const char *pwd = request ? local_creds(nat, a).ice_pwd : remote_creds(nat, a).ice_pwd;
    if (!stun_check_integrity(msg, len, pwd)) {
        // Only noted: the attempt goes on, and run_pass uses the flag to choose the failure code
        // if time runs out.
        a->unauth_seen = 1;
        return;
    }
    // Only a request can get here without a tag. With its id stored, a later success response
    // carrying the same id is matched rather than dropped.
    if (tag == nullptr)
        ZVK_HashMapSet(a->transaction_ids, txid, const_cast<nat_query_tag *>(&nat_tag_check));

    // The peer as this datagram shows it: a peer-reflexive candidate when it is new.
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &source.sin6_addr, text, sizeof text);
    int32_t port = ZVK_BEToHost16(source.sin6_port);
    nat_candidate *known = nullptr;
    // Addresses are compared as text, so a stored candidate matches only if it is spelled the way
    // inet_ntop writes it.
    for (uint32_t i = 0; i < a->candidate_count && known == nullptr; i++)
        if (a->candidates[i].port == port && strcmp(a->candidates[i].address, text) == 0)
            known = &a->candidates[i];
    // With a full table the datagram is still answered and can still nominate its path; it just
    // adds no candidate.
    if (known == nullptr && a->candidate_count < NAT_MAX_CANDIDATES && port != 0) {
        known = &a->candidates[a->candidate_count++];
        *known = nat_candidate{};
        snprintf(known->address, sizeof known->address, "%s", text);
        known->port = port;
        known->lan = is_private_mapped(source.sin6_addr) ? 1 : 0;
    }
    if (known != nullptr) {
        // Refreshed by each authenticated datagram, so later checks leave from the address the
        // peer last reached.
        known->path = path;
        known->path_known = path.family != 0;
    }

    if (request || a->mode == VOBRIN_PROTO_VUD)
        stun_send_response(a->socket, msg, len, &source, &path, local_creds(nat, a).ice_pwd);
    // A response to our own check shows that the path works both ways. The first one wins and
    // later ones leave the nominated path alone; the next pass does the hand-over.
    if (!request) {
        a->v4_answered = 1;
        a->v6_answered = 1;
        if (!a->nominated) {
            a->nominated_peer = source;
            a->nominated_path = path;
            a->nominated = 1;
            a->last_progress = ZVK_GetTime();
        }
    }
}

// Queues an announcement with copies of its strings, because the call is made after the mutex is
// released, when the attempt may have changed or gone.
void nat_calls_candidate(nat_calls *calls, const nat_attempt *attempt, const char *address,
                         int32_t port, uint8_t lan, uint8_t from_stun, uint8_t sync) {
    nat_call *c = calls_push(calls);
    c->kind = NAT_CALL_CANDIDATE;
    c->ver_data = attempt->versions.ver_data;
    snprintf(c->peer_id, sizeof c->peer_id, "%s", attempt->peer_id);
    snprintf(c->attempt_id, sizeof c->attempt_id, "%s", attempt->attempt_id);
    snprintf(c->address, sizeof c->address, "%s", address);
    c->port = port;
    c->lan = lan;
    c->from_stun = from_stun;
    c->sync = sync;
}

void nat_pace(nat_context *nat) {
    if (nat->last_send != 0) {
        float since = ZVK_TimeDiff(nat->last_send, ZVK_GetTime());
        // Adding 0.999 before the cut to whole milliseconds rounds the wait up: 20.5 ms after the
        // last send, 14.5 ms remain and it sleeps 15. A negative difference means no wait.
        if (since >= 0.0f && since < kPaceMs)
            zvk_sleep_ms(static_cast<uint32_t>(kPaceMs - since + 0.999f));
    }
    nat->last_send = ZVK_GetTime();
}

intptr_t nat_thread(void *opaque) {
    auto *nat = static_cast<nat_context *>(opaque);
    while (!nat->stop.load()) {
        nat_calls calls{};
        probing_list probing;
        {
            zvk_mutex_guard lock(nat->mutex);
            run_pass(nat, &calls, &probing);
        }
        calls_run(nat, &calls);
        if (probing.count == 0) {
            // Nothing to poll, so this sleep sets how soon a new attempt or the stop flag is
            // noticed.
            zvk_sleep_ms(100);
            continue;
        }
        uint32_t n = probing.count < kPollMax ? probing.count : kPollMax;
        // With 50 attempts the turns start at 0, 20 and 40; the third polls 40 to 49 and then 0 to
        // 9, and leaves 60, which becomes 10 next time. The modulo also copes with a list that
        // shrank since the last pass.
        uint32_t start = nat->poll_rotation % probing.count;
        nat->poll_rotation = start + n;
        pollfd fds[kPollMax];
        const poll_entry *entries[kPollMax];
        for (uint32_t i = 0; i < n; i++) {
            entries[i] = &probing.items[(start + i) % probing.count];
            fds[i] = pollfd{entries[i]->fd, POLLIN, 0};
        }
        int ready = poll(fds, n, 20);
        if (ready == 0) continue;
        if (ready < 0) {
            zvk_sleep_ms(1);
            continue;
        }
        for (uint32_t i = 0; i < n; i++) {
            // An error alone is read too: the receive call takes the pending error off the socket,
            // which poll would otherwise keep reporting.
            if ((fds[i].revents & (POLLIN | POLLERR)) == 0) continue;
            {
                zvk_mutex_guard lock(nat->mutex);
                nat_attempt *a = nat_find_attempt(nat, entries[i]->attempt_id);
                // The mutex was free during the poll, so the attempt may have ended and its
                // descriptor number been reused. Both the id and the socket have to match still.
                if (a != nullptr && a->socket == entries[i]->fd) read_one(nat, a, &calls);
            }
            calls_run(nat, &calls);
        }
    }
    return 0;
}

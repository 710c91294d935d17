#pragma once
// The NAT thread: passes over the attempts, connectivity checks, nomination of the first
// authenticated path, and hand-over of the connection built on it. Callbacks that arise while
// the NAT mutex is held are collected and made, in order, after it is released.
#include <stdint.h>

#include "base/hashmap.h"
#include "peer/nat.h"

enum nat_call_kind : uint8_t {
    NAT_CALL_CANDIDATE = 1,
    NAT_CALL_CONNECTED = 2,
    NAT_CALL_FAILURE = 3,
};

struct nat_call {
    nat_call_kind kind;
    nat_attempt *attempt; // connected or failed: already out of the map
    stream_conn *conn;
    int32_t code;
    // Copies of a candidate announcement's arguments.
    int32_t ver_data;
    char peer_id[32];
    char attempt_id[56];
    char address[NAT_ADDRESS_SIZE];
    int32_t port;
    uint8_t lan;
    uint8_t from_stun;
    uint8_t sync;
};

// The callbacks of one pass or one datagram, in the order they arose.
struct nat_calls {
    nat_call *items;
    uint32_t count;
    uint32_t capacity;
};

// What a transaction id of a sent binding request was: a query of the STUN server, of the IPv6
// probe endpoint (both "STUN_RFLX"), or a connectivity check ("STUN_P2P").
struct nat_query_tag {
    const char *text;
    uint8_t kind;
};
enum : uint8_t {
    NAT_QUERY_SERVER = 1,
    NAT_QUERY_PROBE = 2,
    NAT_QUERY_CHECK = 3,
};
extern const nat_query_tag nat_tag_server;
extern const nat_query_tag nat_tag_probe;
extern const nat_query_tag nat_tag_check;

void nat_calls_candidate(nat_calls *calls, const nat_attempt *attempt, const char *address,
                         int32_t port, uint8_t lan, uint8_t from_stun, uint8_t sync);

// Spaces every STUN send of the role at least 35 ms apart; called with the NAT mutex held.
void nat_pace(nat_context *nat);

// Pieces of a pass kept beside the attempt records (nat.cpp).
void nat_announce_local(nat_attempt *attempt, nat_calls *calls);
void nat_query_servers(nat_context *nat, nat_attempt *attempt);
void nat_read_reflexive(nat_attempt *attempt, const nat_query_tag *tag, const uint8_t *msg,
                        uint32_t len, const path_info *path, nat_calls *calls);

// One received datagram of an attempt (len > 0; a STUN server's reply, a peer's check or its
// response to ours) from source, arrived on path; NAT mutex held. The thread calls it for each
// datagram it reads.
void nat_handle_datagram(nat_context *nat, nat_attempt *a, const uint8_t *msg, uint32_t len,
                         const sockaddr_in6 *source, const path_info *path, nat_calls *calls);

intptr_t nat_thread(void *opaque);

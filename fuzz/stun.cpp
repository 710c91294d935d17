// STUN from servers and peers: the reply reader, the integrity check and the response writer on
// any datagram, then the datagrams one after another into an attempt of the NAT thread, as its
// read hands them over.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "base/hashmap.h"
#include "base/memory.h"
#include "base/text.h"
#include "fuzz/peer_fixture.h"
#include "peer/nat.h"
#include "peer/nat_check.h"
#include "peer/stun.h"

namespace {

fuzz_udp g_sink;      // where responses go: the source the datagrams seem to come from
fuzz_udp g_responder; // the socket stun_send_response sends on

void set_txid(nat_attempt *a, const uint8_t *txid, const nat_query_tag *tag) {
    char hex[STUN_TXID_HEX_SIZE];
    ZVK_BytesToHex(txid, STUN_TXID_SIZE, hex, sizeof hex);
    ZVK_HashMapSet(a->transaction_ids, hex, const_cast<nat_query_tag *>(tag));
}

// Every response this side sends is a success response that its own password signs.
void check_responses(const char *pwd) {
    fuzz_udp_drain(g_sink, [&](const uint8_t *msg, size_t len) {
        FUZZ_CHECK(len >= STUN_HEADER_SIZE && msg[0] == 0x01 && msg[1] == 0x01);
        FUZZ_CHECK(stun_check_integrity(msg, static_cast<uint32_t>(len), pwd));
    });
}

void check_calls(nat_calls *calls) {
    for (uint32_t i = 0; i < calls->count; i++) {
        const nat_call &c = calls->items[i];
        FUZZ_CHECK(c.kind == NAT_CALL_CANDIDATE); // a datagram alone never ends an attempt
        FUZZ_CHECK(memchr(c.address, 0, sizeof c.address) != nullptr);
        FUZZ_CHECK(c.port >= 0 && c.port <= 65535);
    }
    ZVK_Free(calls->items);
    *calls = nat_calls{};
}

path_info path_for(uint8_t choice) {
    path_info p{};
    switch ((choice >> 2) & 3) {
    case 1:
        p.family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &p.ipv4.ipi_spec_dst);
        inet_pton(AF_INET, "127.0.0.1", &p.ipv4.ipi_addr);
        break;
    case 2:
        p.family = AF_INET6;
        p.ipv6.ipi6_addr = in6addr_loopback;
        break;
    default:
        break;
    }
    return p;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_udp_open_all({&g_sink, &g_responder});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in{data, size};
    uint8_t flags = in.byte();
    int32_t role = flags & 1 ? NAT_ROLE_CLIENT : NAT_ROLE_HOST;
    int32_t mode = flags & 2 ? VOBRIN_PROTO_SCTP : VOBRIN_PROTO_VUD;
    ice_creds a_creds = fuzz_creds('A');
    ice_creds b_creds = fuzz_creds('B');
    const char *local_pwd = role == NAT_ROLE_CLIENT ? a_creds.ice_pwd : b_creds.ice_pwd;

    nat_context *nat = nat_create(role, nullptr, "127.0.0.1", 3478);
    FUZZ_CHECK(nat_add_attempt(nat, "peer", "attempt", mode, &a_creds, nullptr, nullptr));
    FUZZ_CHECK(nat_begin_p2p(nat, "attempt", 0, &b_creds, nullptr));
    nat_attempt *a = nat_find_attempt(nat, "attempt");
    FUZZ_CHECK(a != nullptr && a->socket >= 0);
    set_txid(a, kFuzzTxidServer, &nat_tag_server);
    set_txid(a, kFuzzTxidProbe, &nat_tag_probe);
    set_txid(a, kFuzzTxidCheck, &nat_tag_check);

    fuzz_datagram d;
    for (int i = 0; i < 32 && fuzz_next_datagram(&in, &d); i++) {
        // A copy of exactly the datagram's size, so that a read past it is caught.
        uint32_t len = static_cast<uint32_t>(d.bytes.size());
        auto *msg = static_cast<uint8_t *>(malloc(len ? len : 1));
        if (len) memcpy(msg, d.bytes.data(), len);
        const sockaddr_in6 &source = d.choice & 1 ? g_sink.v6 : g_sink.v4;
        path_info path = path_for(d.choice);

        sockaddr_in6 mapped;
        int32_t rc = stun_read_server_reply(msg, len, &mapped);
        FUZZ_CHECK(rc == 0 || rc == STUN_ERR_NOT_STUN || rc == STUN_ERR_BAD_REPLY);
        if (d.choice & 2) {
            (void)stun_check_integrity(msg, len, local_pwd);
            stun_send_response(g_responder.fd, msg, len, &source, nullptr, local_pwd);
            check_responses(local_pwd);
        }
        if (len > 0) {
            nat_calls calls{};
            nat_handle_datagram(nat, a, msg, len, &source, &path, &calls);
            check_calls(&calls);
            check_responses(local_pwd);
        }
        free(msg);
    }
    nat_destroy(&nat);
    return 0;
}

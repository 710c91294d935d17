// Datagrams on a VUD path: raw bytes (STUN look-alikes, any size, any counter) and plaintexts
// sealed by the peer, so that the inner header is reached; reflections of our own records and
// replays of the peer's.
#include <stdlib.h>
#include <string.h>

#include "fuzz/peer_fixture.h"
#include "peer/stun.h"
#include "peer/vud_packet.h"

namespace {

fuzz_udp g_wire; // receives what the peer seals
fuzz_udp g_sock; // sends the sealed records; the opening side answers STUN on it
fuzz_udp g_sink; // the peer's address: STUN answers land here

size_t seal(vud_crypto *crypto, const uint8_t *plain, size_t len, int context, uint8_t *out) {
    return fuzz_seal(crypto, g_sock, g_wire, plain, len, context, out);
}

int32_t open_one(vud_crypto *mine, const uint8_t *dgram, size_t len, const char *pwd) {
    // Exactly the datagram's size and the plaintext buffer's, so that reads and writes past
    // either are caught.
    auto *copy = static_cast<uint8_t *>(malloc(len ? len : 1));
    if (len) memcpy(copy, dgram, len);
    auto *plain = static_cast<uint8_t *>(malloc(VUD_MAX_RECORD));
    vud_packet packet{};
    int32_t rc = vud_open(mine, g_sock.fd, copy, static_cast<uint32_t>(len), plain, &packet, pwd,
                          &g_sink.v6, nullptr);
    if (rc == 0) {
        FUZZ_CHECK(packet.channel < 4);
        FUZZ_CHECK(packet.payload >= plain &&
                   packet.payload + packet.payload_len <= plain + VUD_MAX_RECORD);
        FUZZ_CHECK(packet.payload_len + VUD_RECORD_OVERHEAD <= len);
    } else {
        FUZZ_CHECK(rc == VUD_STUN || rc == VUD_ERR_SIZE || rc == VUD_ERR_DECRYPT ||
                   rc == VUD_ERR_CHANNEL);
    }
    fuzz_udp_drain(g_sink, [&](const uint8_t *msg, size_t n) {
        FUZZ_CHECK(stun_check_integrity(msg, static_cast<uint32_t>(n), pwd));
    });
    free(plain);
    free(copy);
    return rc;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_udp_open_all({&g_wire, &g_sock, &g_sink});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in{data, size};
    uint8_t flags = in.byte();
    vud_role role = fuzz_vud_role(flags);
    vud_role peer_role = fuzz_vud_peer(role);
    ice_creds local = fuzz_creds(role == VUD_ROLE_CLIENT ? 'A' : 'B');
    vud_crypto mine;
    vud_crypto peer;
    FUZZ_CHECK(vud_crypto_init(&mine, kFuzzFingerprint, role) == 0);
    FUZZ_CHECK(vud_crypto_init(&peer, kFuzzFingerprint, peer_role) == 0);

    uint8_t record[VUD_MAX_RECORD + 64];
    fuzz_datagram d;
    for (int i = 0; i < 64 && fuzz_next_datagram(&in, &d); i++) {
        int context = (d.choice >> 3) % 6;
        switch (d.choice & 3) {
        case 0: // raw bytes
            open_one(&mine, d.bytes.data(), d.bytes.size(), local.ice_pwd);
            break;
        case 1:   // sealed by the peer, perhaps replayed
        case 2: { // sealed by the peer after its counter jumped to the first 8 bytes
            fuzz_input body{d.bytes.data(), d.bytes.size()};
            if ((d.choice & 3) == 2) peer.send_counter = body.u64();
            std::span<const uint8_t> plain = body.rest();
            if (plain.size() > VUD_MAX_PLAINTEXT) break;
            size_t n = seal(&peer, plain.data(), plain.size(), context, record);
            if (n == 0) break;
            int32_t rc = open_one(&mine, record, n, local.ice_pwd);
            if (rc == 0 && (d.choice & 4)) {
                FUZZ_CHECK(open_one(&mine, record, n, local.ice_pwd) == VUD_ERR_DECRYPT);
            }
            break;
        }
        case 3: { // our own record coming back
            if (d.bytes.size() > VUD_MAX_PLAINTEXT) break;
            size_t n = seal(&mine, d.bytes.data(), d.bytes.size(), context, record);
            if (n != 0) FUZZ_CHECK(open_one(&mine, record, n, local.ice_pwd) == VUD_ERR_DECRYPT);
            break;
        }
        }
    }
    vud_crypto_free(&mine);
    vud_crypto_free(&peer);
    return 0;
}

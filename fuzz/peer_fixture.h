#pragma once
// What the peer-input targets and the seed program agree on: the credentials of both sides, the
// transaction ids of the queries an attempt has in flight, the host's fingerprint, and how an
// input is cut into datagrams.
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <initializer_list>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "peer/credentials.h"
#include "peer/vud_packet.h"

inline ice_creds fuzz_creds(char side) {
    ice_creds c{};
    snprintf(c.ice_ufrag, sizeof c.ice_ufrag, "ufrag%c", side);
    snprintf(c.ice_pwd, sizeof c.ice_pwd, "password-of-side-%c-0123456789", side);
    snprintf(c.fingerprint, sizeof c.fingerprint, "%s",
             "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    return c;
}

// Transaction ids of the STUN server query, the IPv6 probe query and a connectivity check that
// the stun target's attempt has in flight.
constexpr uint8_t kFuzzTxidServer[12] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
constexpr uint8_t kFuzzTxidProbe[12] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
constexpr uint8_t kFuzzTxidCheck[12] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};

// The host's fingerprint text that keys both sides' VUD records.
constexpr const char *kFuzzFingerprint =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A datagram in an input: a byte of choices for the target, a 16-bit length, the bytes.
struct fuzz_datagram {
    uint8_t choice;
    std::span<const uint8_t> bytes;
};

inline bool fuzz_next_datagram(fuzz_input *in, fuzz_datagram *out) {
    if (in->empty()) return false;
    out->choice = in->byte();
    uint16_t len = in->u16();
    out->bytes = in->take(len);
    return true;
}

inline void fuzz_put_datagram(std::vector<uint8_t> *out, uint8_t choice, const uint8_t *data,
                              size_t len) {
    out->push_back(choice);
    out->push_back(static_cast<uint8_t>(len >> 8));
    out->push_back(static_cast<uint8_t>(len));
    out->insert(out->end(), data, data + len);
}

// A loopback UDP socket of the target's (non-blocking, dual-stack) and its address.
struct fuzz_udp {
    int fd;
    sockaddr_in6 v4; // 127.0.0.1 as v4-mapped
    sockaddr_in6 v6; // ::1
};
bool fuzz_udp_open(fuzz_udp *u);
// Opens each socket, or ends the process: a target without them cannot run.
void fuzz_udp_open_all(std::initializer_list<fuzz_udp *> sockets);

// The VUD side a target opens as (bit 0 of a choice: client) and its peer's.
inline vud_role fuzz_vud_role(uint8_t choice) {
    return choice & 1 ? VUD_ROLE_CLIENT : VUD_ROLE_HOST;
}
inline vud_role fuzz_vud_peer(vud_role role) {
    return role == VUD_ROLE_CLIENT ? VUD_ROLE_HOST : VUD_ROLE_CLIENT;
}

// Seals plain with crypto (its role, the given context), sent from one socket to the other, and
// returns the record as it went on the wire (0 when nothing was sent).
size_t fuzz_seal(vud_crypto *crypto, const fuzz_udp &from, const fuzz_udp &to, const uint8_t *plain,
                 size_t len, int context, uint8_t *out);
// Reads every queued datagram, calling f on each; returns how many.
template <typename F> int fuzz_udp_drain(const fuzz_udp &u, F f) {
    uint8_t buffer[4096];
    int count = 0;
    for (;;) {
        ssize_t n = recv(u.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) return count;
        f(buffer, static_cast<size_t>(n));
        count++;
    }
}

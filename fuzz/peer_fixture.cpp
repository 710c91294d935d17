/*
 * Opens non-blocking UDP sockets that the kernel gives free ports, and uses them to capture
 * packets as vud_write_packet sends them. Each socket records its own loopback address in IPv6 and
 * IPv4-mapped form. fuzz_seal sends from one socket to another and reads the datagram back, so
 * both must be open first.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz/peer_fixture.h"
#include "peer/vud_packet.h"

bool fuzz_udp_open(fuzz_udp *u) {
    *u = fuzz_udp{};
    u->fd = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (u->fd < 0) return false;
    int off = 0;
    // Lets this one IPv6 socket take IPv4 traffic too, which the v4 address below relies on.
    setsockopt(u->fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    socklen_t len = sizeof any;
    // Port 0 asks for a free port; getsockname writes the chosen one into any, and both addresses
    // copy it.
    if (bind(u->fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 ||
        getsockname(u->fd, reinterpret_cast<sockaddr *>(&any), &len) != 0) {
        close(u->fd);
        u->fd = -1;
        return false;
    }
    u->v6 = any;
    u->v6.sin6_addr = in6addr_loopback;
    u->v4 = any;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &u->v4.sin6_addr);
    return true;
}

void fuzz_udp_open_all(std::initializer_list<fuzz_udp *> sockets) {
    for (fuzz_udp *u : sockets) {
        if (!fuzz_udp_open(u)) {
            fprintf(stderr, "fuzz: no loopback sockets\n");
            exit(1);
        }
    }
}

size_t fuzz_seal(vud_crypto *crypto, const fuzz_udp &from, const fuzz_udp &to, const uint8_t *plain,
                 size_t len, int context, uint8_t *out) {
    // Discards datagrams left from earlier, so that the one read below is this packet.
    fuzz_udp_drain(to, [](const uint8_t *, size_t) {});
    int32_t sent = vud_write_packet(crypto, from.fd, plain, static_cast<uint32_t>(len), &to.v6,
                                    nullptr, context);
    if (sent <= 0) return 0;
    size_t got = 0;
    fuzz_udp_drain(to, [&](const uint8_t *msg, size_t n) {
        memcpy(out, msg, n);
        got = n;
    });
    // out therefore needs room for len + VUD_RECORD_OVERHEAD bytes.
    FUZZ_CHECK(got == len + VUD_RECORD_OVERHEAD);
    return got;
}

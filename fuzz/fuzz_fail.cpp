#include <stdio.h>
#include <stdlib.h>

#include "fuzz/fuzz_input.h"

void fuzz_fail(const char *what, const char *file, int line) {
    fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    abort();
}

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz/peer_fixture.h"

bool fuzz_udp_open(fuzz_udp *u) {
    *u = fuzz_udp{};
    u->fd = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (u->fd < 0) return false;
    int off = 0;
    setsockopt(u->fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    socklen_t len = sizeof any;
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

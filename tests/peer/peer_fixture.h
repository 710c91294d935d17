#pragma once
// Helpers shared by the tests of real transports on loopback: sockets, a clock and waiting for a
// condition.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <chrono>
#include <thread>

#include "fixtures/udp_relay.h"

namespace peertest {

// A non-blocking dual-stack UDP socket on [::1] with a free port and large buffers.
inline int loopback_socket(sockaddr_in6 *addr) {
    int fd = udp_loopback_socket(addr, false);
    EXPECT_GE(fd, 0);
    return fd;
}

inline double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Polls cond every millisecond for at most timeout_ms.
template <class F> bool eventually(F cond, int timeout_ms = 5000) {
    double end = now_ms() + timeout_ms;
    while (now_ms() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

} // namespace peertest

#pragma once
// The VUD side of the transport benchmarks: two transports in this process, host on A and
// client on B, over loopback (optionally through the impairment relay) or sockets made elsewhere.
#include <stdint.h>

#include "bench/transport_bench.h"
#include "peer/vud.h"

namespace vudbench {

inline const char kFingerprint[] =
    "00112233445566778899aabbccddeeff0123456789abcdef0011223344556677";

// A whole window of four channels (6,000 datagrams) must fit each receive buffer, or the kernel
// drops what the transport would have delivered: hence the big buffers.
struct Pair {
    transportbench::Link link;
    vud_transport *a = nullptr, *b = nullptr;
    Pair(double loss, uint32_t delay_ms, bool direct)
        : link(loss, delay_ms, direct, true, kFingerprint) {
        connect();
    }
    explicit Pair(const transportbench::Sockets &s) : link(s) { connect(); }
    void connect() {
        vud_create(link.a_socket, link.to_b, nullptr, "a", kFingerprint, VUD_ROLE_HOST, &a);
        vud_create(link.b_socket, link.to_a, nullptr, "b", kFingerprint, VUD_ROLE_CLIENT, &b);
    }
    ~Pair() {
        vud_destroy(a);
        vud_destroy(b);
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;
    int32_t send(uint8_t ch, const uint8_t *data, uint32_t size) {
        return vud_write(a, ch, nullptr, 0, data, size, 0);
    }
    int32_t recv(uint8_t ch, uint8_t *dst, uint32_t size, uint32_t *len, int32_t timeout_ms) {
        return vud_read(b, ch, dst, size, len, timeout_ms);
    }
    void finish() {}

    // One of the sender's statistics so far, over its four channels (fast_retransmits,
    // timed_retransmits, packets_sent, ...).
    uint64_t sent_total(std::atomic<uint32_t> vud_channel::*field) const {
        uint64_t n = 0;
        for (const vud_channel &ch : a->channels)
            n += (ch.*field).load();
        return n;
    }
    // True once every send ring has been used through once (a fresh transport first pays for
    // touching its memory).
    bool cycled() const {
        for (const vud_channel &ch : a->channels)
            if (ch.next_seq.load() < 2 * VUD_RING_SLOTS) return false;
        return true;
    }
};

} // namespace vudbench

/*
 * Joins two SCTP transports into a connected pair and hands it to the shared measuring templates,
 * which call its send, recv and finish from several threads. Construction blocks until both
 * associations are up or the wait runs out, so up must be tested before measuring. When it is
 * false, the figures returned are all zero.
 */
#pragma once
// The SCTP-over-DTLS side of the transport benchmark: two transports in this process on
// loopback, optionally through the impairment relay, measured the same way as VUD.
#include <stdint.h>

#include <chrono>
#include <thread>

#include "bench/transport_bench.h"
#include "peer/credentials.h"
#include "peer/sctpx.h"

namespace sctpxbench {

using transportbench::Goodput;
using transportbench::Latency;

// a is the host (DTLS client), b the client (DTLS server, listener).
struct Pair {
    dtls_context *ctx = dtls_context_create();
    transportbench::Link link;
    ice_creds ca{}, cb{};
    dtls_material *ma = nullptr, *mb = nullptr;
    sctpx_transport *a = nullptr, *b = nullptr;
    bool up = false;

    Pair(double loss, uint32_t delay_ms, bool direct)
        : link(loss, delay_ms, direct, false, nullptr) {
        connect();
    }
    explicit Pair(const transportbench::Sockets &s) : link(s) { connect(); }
    void connect() {
        // Both credentials come first because each transport is created with the other side's
        // fingerprint.
        creds_create(&ca, 2, &ma);
        creds_create(&cb, 2, &mb);
        sctpx_create(SCTPX_ROLE_HOST, link.a_socket, link.to_b, nullptr, "a", cb.fingerprint, ma,
                     ctx, &a);
        sctpx_create(SCTPX_ROLE_CLIENT, link.b_socket, link.to_a, nullptr, "b", ca.fingerprint, mb,
                     ctx, &b);
        double end = transportbench::now_s() + 30;
        while (a && b && transportbench::now_s() < end &&
               !(a->assoc_up.load() && b->assoc_up.load()))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Tested again because the loop also ends on the 30 s deadline or a null transport.
        up = a && b && a->assoc_up.load() && b->assoc_up.load();
    }
    // This body runs before link's destructor, so the transports are gone before the relay is
    // deleted.
    ~Pair() {
        sctpx_destroy(a);
        sctpx_destroy(b);
        dtls_material_destroy(ma);
        dtls_material_destroy(mb);
        dtls_context_destroy(ctx);
    }
    int32_t send(uint8_t ch, const uint8_t *data, uint32_t size) {
        return sctpx_send(a, ch, nullptr, 0, data, size, 0);
    }
    int32_t recv(uint8_t ch, uint8_t *dst, uint32_t size, uint32_t *len, int32_t timeout_ms) {
        return sctpx_recv(b, ch, dst, size, len, timeout_ms);
    }
    // Nothing to unblock: the templates' readers wait at most 50 ms per recv, then check stop.
    void finish() {}
};

inline Goodput goodput(double loss, uint32_t delay_ms, bool direct, uint32_t size, double seconds,
                       bool smoke) {
    Pair pair(loss, delay_ms, direct);
    if (!pair.up) return {};
    // A send returning SCTPX_TIMEOUT counts as refused and is retried; another nonzero code ends
    // that writer. Bytes count only after the warm-up, writes and refusals from the start.
    return transportbench::four_channel_goodput(
        pair, SCTPX_TIMEOUT, size, seconds, [&] { transportbench::sleep_s(smoke ? 0.05 : 0.5); });
}

inline Latency latency(double loss, uint32_t delay_ms, bool direct, double seconds,
                       uint32_t frame_bytes, double control_every) {
    Pair pair(loss, delay_ms, direct);
    if (!pair.up) return {};
    // Lost messages do not count here. With 500 samples, p999 takes index 499, the largest.
    return transportbench::stamped_latency(pair, seconds, frame_bytes, control_every);
}

} // namespace sctpxbench

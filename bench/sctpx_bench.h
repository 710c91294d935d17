#pragma once
// The SCTP-over-DTLS side of the transport benchmark: two transports in this process on
// loopback, optionally through the impairment relay, measured the same way as VUD.
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "fixtures/udp_relay.h"
#include "peer/credentials.h"
#include "peer/sctpx.h"

namespace sctpxbench {

inline double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

inline uint64_t now_ns() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

inline double cpu_s() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

inline int udp_socket(sockaddr_in6 *addr) {
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int off = 0, big = 4 * 1024 * 1024;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    *addr = {};
    addr->sin6_family = AF_INET6;
    addr->sin6_addr = in6addr_loopback;
    bind(fd, reinterpret_cast<sockaddr *>(addr), sizeof *addr);
    socklen_t len = sizeof *addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(addr), &len);
    return fd;
}

// a is the host (DTLS client), b the client (DTLS server, listener).
struct Pair {
    dtls_context *ctx = dtls_context_create();
    UdpRelay *relay = nullptr;
    ice_creds ca{}, cb{};
    dtls_material *ma = nullptr, *mb = nullptr;
    sctpx_transport *a = nullptr, *b = nullptr;
    bool up = false;

    Pair(double loss, uint32_t delay_ms, bool direct) {
        creds_create(&ca, 2, &ma);
        creds_create(&cb, 2, &mb);
        sockaddr_in6 aa, ba;
        int as = udp_socket(&aa), bs = udp_socket(&ba);
        const sockaddr_in6 *to_b = &ba, *to_a = &aa;
        if (!direct) {
            relay = new UdpRelay(nullptr, 42);
            RelayImpairment imp;
            imp.loss = loss;
            imp.delay_ms = delay_ms;
            relay->set(RelayDir::AtoB, imp);
            relay->set(RelayDir::BtoA, imp);
            relay->start(aa, ba);
            to_b = &relay->a_side();
            to_a = &relay->b_side();
        }
        sctpx_create(SCTPX_ROLE_HOST, as, to_b, nullptr, "a", cb.fingerprint, ma, ctx, &a);
        sctpx_create(SCTPX_ROLE_CLIENT, bs, to_a, nullptr, "b", ca.fingerprint, mb, ctx, &b);
        double end = now_s() + 30;
        while (a && b && now_s() < end && !(a->assoc_up.load() && b->assoc_up.load()))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        up = a && b && a->assoc_up.load() && b->assoc_up.load();
    }
    ~Pair() {
        sctpx_destroy(a);
        sctpx_destroy(b);
        delete relay;
        dtls_material_destroy(ma);
        dtls_material_destroy(mb);
        dtls_context_destroy(ctx);
    }
};

struct Goodput {
    double total_mbs = 0, min_ch = 0, max_ch = 0, refused = 0, cpu_per_gb = 0;
};

// Four writers (one per channel, time-out 0, a refused write retried after 200 us) and four
// readers.
inline Goodput goodput(double loss, uint32_t delay_ms, bool direct, uint32_t size, double seconds,
                       bool smoke) {
    Pair pair(loss, delay_ms, direct);
    Goodput g;
    if (!pair.up) return g;
    std::atomic<bool> stop{false}, measuring{false};
    std::atomic<uint64_t> bytes[4] = {}, writes{0}, refusals{0};
    std::vector<std::thread> threads;
    for (uint8_t ch = 0; ch < 4; ch++) {
        threads.emplace_back([&, ch] {
            std::vector<uint8_t> m(size, static_cast<uint8_t>(ch));
            while (!stop) {
                int32_t r = sctpx_send(pair.a, ch, nullptr, 0, m.data(), size, 0);
                writes++;
                if (r == SCTPX_TIMEOUT) {
                    refusals++;
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                } else if (r != 0) {
                    return;
                }
            }
        });
        threads.emplace_back([&, ch] {
            std::vector<uint8_t> buf(size);
            while (!stop) {
                uint32_t len = 0;
                if (sctpx_recv(pair.b, ch, buf.data(), size, &len, 50) == 0 && measuring)
                    bytes[ch] += len;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(smoke ? 0.05 : 0.5));
    double c0 = cpu_s();
    measuring = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    measuring = false;
    double cpu = cpu_s() - c0;
    stop = true;
    for (auto &t : threads)
        t.join();
    g.min_ch = 1e18;
    uint64_t total = 0;
    for (auto &b : bytes) {
        double mbs = b / seconds / 1e6;
        g.min_ch = std::min(g.min_ch, mbs);
        g.max_ch = std::max(g.max_ch, mbs);
        total += b;
    }
    g.total_mbs = total / seconds / 1e6;
    g.refused = writes ? 100.0 * refusals / writes : 0;
    g.cpu_per_gb = total ? cpu / (total / 1e9) : 0;
    return g;
}

struct Latency {
    double p50 = 0, p99 = 0, p999 = 0;
    size_t samples = 0;
    double video_mbit = 0;
};

// 64-byte channel-0 messages stamped with their send time every control_every seconds, beside
// 60 fps frames of frame_bytes on channel 1.
inline Latency latency(double loss, uint32_t delay_ms, bool direct, double seconds,
                       uint32_t frame_bytes, double control_every) {
    Pair pair(loss, delay_ms, direct);
    Latency l;
    if (!pair.up) return l;
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<double> lat;
    std::atomic<uint64_t> video{0};
    std::thread video_writer([&] {
        std::vector<uint8_t> frame(frame_bytes, 1);
        double next = now_s();
        while (!stop) {
            sctpx_send(pair.a, 1, nullptr, 0, frame.data(), frame_bytes, 0); // refused: skipped
            next += 1.0 / 60;
            std::this_thread::sleep_for(
                std::chrono::duration<double>(std::max(0.0, next - now_s())));
        }
    });
    std::thread control_writer([&] {
        uint8_t m[64] = {};
        double next = now_s();
        while (!stop) {
            uint64_t t = now_ns();
            memcpy(m, &t, 8);
            sctpx_send(pair.a, 0, nullptr, 0, m, 64, 0);
            next += control_every;
            std::this_thread::sleep_for(
                std::chrono::duration<double>(std::max(0.0, next - now_s())));
        }
    });
    std::thread video_reader([&] {
        std::vector<uint8_t> buf(frame_bytes);
        uint32_t len;
        while (!stop)
            if (sctpx_recv(pair.b, 1, buf.data(), frame_bytes, &len, 50) == 0) video += len;
    });
    std::thread control_reader([&] {
        uint8_t buf[64];
        uint32_t len;
        while (!stop) {
            if (sctpx_recv(pair.b, 0, buf, 64, &len, 50) != 0) continue;
            uint64_t t;
            memcpy(&t, buf, 8);
            std::lock_guard<std::mutex> lock(mu);
            lat.push_back((now_ns() - t) / 1e6);
        }
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto *t : {&video_writer, &control_writer, &video_reader, &control_reader})
        t->join();
    l.samples = lat.size();
    l.video_mbit = static_cast<double>(video) * 8 / seconds / 1e6;
    if (lat.empty()) return l;
    std::sort(lat.begin(), lat.end());
    auto at = [&](double q) {
        return lat[std::min(lat.size() - 1, static_cast<size_t>(q * lat.size()))];
    };
    l.p50 = at(0.5);
    l.p99 = at(0.99);
    l.p999 = at(0.999);
    return l;
}

} // namespace sctpxbench

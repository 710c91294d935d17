#pragma once
// What the transport benchmark measures the same way for every transport over UDP: the clocks,
// the loopback link (two sockets, optionally joined through the impairment relay), goodput over
// four channels at once and the latency of stamped control messages beside video.
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "fixtures/udp_relay.h"

namespace transportbench {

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

inline void sleep_s(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, seconds)));
}

// Two UDP sockets made elsewhere (on the impaired link, say) and their addresses.
struct Sockets {
    int a = -1, b = -1;
    sockaddr_in6 a_addr{}, b_addr{};
};

// Endpoint A's and B's sockets and where each sends to reach the other: directly, or through a
// relay that adds loss and delay each way. fingerprint: the relay opens records with that key
// (NULL: it does not).
struct Link {
    UdpRelay *relay = nullptr;
    sockaddr_in6 a_addr{}, b_addr{};
    int a_socket = -1, b_socket = -1;
    const sockaddr_in6 *to_a = &a_addr, *to_b = &b_addr;

    explicit Link(const Sockets &s)
        : a_addr(s.a_addr), b_addr(s.b_addr), a_socket(s.a), b_socket(s.b) {}

    Link(double loss, uint32_t delay_ms, bool direct, bool big_buffers, const char *fingerprint) {
        a_socket = udp_loopback_socket(&a_addr, big_buffers);
        b_socket = udp_loopback_socket(&b_addr, big_buffers);
        if (direct) return;
        relay = new UdpRelay(fingerprint, 42);
        RelayImpairment imp;
        imp.loss = loss;
        imp.delay_ms = delay_ms;
        relay->set(RelayDir::AtoB, imp);
        relay->set(RelayDir::BtoA, imp);
        relay->start(a_addr, b_addr);
        to_b = &relay->a_side();
        to_a = &relay->b_side();
    }
    // The transports own the sockets; destroy them before the link.
    ~Link() { delete relay; }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
};

struct Goodput {
    double total_mbs = 0, min_ch = 0, max_ch = 0, refused = 0, cpu_per_gb = 0;
};

// Turns on measuring for seconds; the CPU seconds the process spent meanwhile.
inline double measure(std::atomic<bool> &measuring, double seconds) {
    double c0 = cpu_s();
    measuring = true;
    sleep_s(seconds);
    measuring = false;
    return cpu_s() - c0;
}

// The figures of bytes moved per channel in seconds, with cpu seconds spent and writes of which
// refusals were refused (none counted: 0 % refused).
inline Goodput goodput_figures(const std::atomic<uint64_t> (&bytes)[4], double seconds, double cpu,
                               uint64_t writes, uint64_t refusals) {
    Goodput g;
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

// One writer of size-byte messages on channel ch until stop (time-out 0; a write refused with
// refused_code is retried after 200 us), counting writes and refusals.
template <class Pair>
void bulk_writer(Pair &pair, uint8_t ch, uint32_t size, int32_t refused_code,
                 const std::atomic<bool> &stop, std::atomic<uint64_t> &writes,
                 std::atomic<uint64_t> &refusals) {
    std::vector<uint8_t> m(size, static_cast<uint8_t>(ch));
    while (!stop) {
        int32_t r = pair.send(ch, m.data(), size);
        writes++;
        if (r == refused_code) {
            refusals++;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        } else if (r != 0) {
            return;
        }
    }
}

// Four writers (one per channel) and four readers (50 ms waits). The pair's send(ch, data, size)
// writes on one transport, its recv(ch, dst, size, &len, timeout_ms) reads on the other, and its
// finish() unblocks both once stop is set; warm_up() runs once they all started, before
// measuring.
template <class Pair, class WarmUp>
Goodput four_channel_goodput(Pair &pair, int32_t refused_code, uint32_t size, double seconds,
                             WarmUp warm_up) {
    std::atomic<bool> stop{false}, measuring{false};
    std::atomic<uint64_t> bytes[4] = {}, writes{0}, refusals{0};
    std::vector<std::thread> threads;
    for (uint8_t ch = 0; ch < 4; ch++) {
        threads.emplace_back(
            [&, ch] { bulk_writer(pair, ch, size, refused_code, stop, writes, refusals); });
        threads.emplace_back([&, ch] {
            std::vector<uint8_t> buf(size);
            while (!stop) {
                uint32_t len = 0;
                if (pair.recv(ch, buf.data(), size, &len, 50) == 0 && measuring) bytes[ch] += len;
            }
        });
    }
    warm_up();
    double cpu = measure(measuring, seconds);
    stop = true;
    pair.finish();
    for (auto &t : threads)
        t.join();
    return goodput_figures(bytes, seconds, cpu, writes, refusals);
}

struct Latency {
    double p50 = 0, p99 = 0, p999 = 0;
    size_t samples = 0;
    double video_mbit = 0;
};

// Percentiles of the latencies in ms, and the video rate of video_bytes in seconds. With sent
// given, the messages that never arrived count as later than any that did (infinite).
inline Latency percentiles(std::vector<double> v, double video_bytes, double seconds,
                           size_t sent = 0) {
    Latency l;
    l.samples = v.size();
    l.video_mbit = video_bytes * 8 / seconds / 1e6;
    if (sent > v.size()) v.resize(sent, INFINITY);
    if (v.empty()) return l;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
    };
    l.p50 = at(0.5);
    l.p99 = at(0.99);
    l.p999 = at(0.999);
    return l;
}

// Reads stamped 64-byte channel-0 messages until stop, adding their one-way latency in ms.
template <class Pair>
void read_stamped(Pair &pair, const std::atomic<bool> &stop, std::mutex &mu,
                  std::vector<double> &lat) {
    uint8_t buf[64];
    uint32_t len;
    while (!stop) {
        if (pair.recv(0, buf, 64, &len, 50) != 0) continue;
        uint64_t t;
        memcpy(&t, buf, 8);
        std::lock_guard<std::mutex> lock(mu);
        lat.push_back((now_ns() - t) / 1e6);
    }
}

// 64-byte channel-0 messages stamped with their send time every control_every seconds, beside
// 60 fps frames of frame_bytes on channel 1; the pair as for four_channel_goodput. A refused
// frame or message is skipped.
template <class Pair>
Latency stamped_latency(Pair &pair, double seconds, uint32_t frame_bytes, double control_every) {
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<double> lat;
    std::atomic<uint64_t> video{0};
    std::thread video_writer([&] {
        std::vector<uint8_t> frame(frame_bytes, 1);
        double next = now_s();
        while (!stop) {
            pair.send(1, frame.data(), frame_bytes);
            next += 1.0 / 60;
            sleep_s(next - now_s());
        }
    });
    std::thread control_writer([&] {
        uint8_t m[64] = {};
        double next = now_s();
        while (!stop) {
            uint64_t t = now_ns();
            memcpy(m, &t, 8);
            pair.send(0, m, 64);
            next += control_every;
            sleep_s(next - now_s());
        }
    });
    std::thread video_reader([&] {
        std::vector<uint8_t> buf(frame_bytes);
        uint32_t len;
        while (!stop)
            if (pair.recv(1, buf.data(), frame_bytes, &len, 50) == 0) video += len;
    });
    std::thread control_reader([&] { read_stamped(pair, stop, mu, lat); });
    sleep_s(seconds);
    stop = true;
    pair.finish();
    for (auto *t : {&video_writer, &control_writer, &video_reader, &control_reader})
        t->join();
    return percentiles(lat, static_cast<double>(video), seconds);
}

// 64-byte channel-0 messages stamped with their send time every control_every seconds while
// channels 1 to 3 carry bulk_size messages as fast as they go; the pair as for
// four_channel_goodput. Messages not there grace seconds after the last was sent count as never
// arrived. The video rate reported is the bulk's.
template <class Pair>
Latency bulk_latency(Pair &pair, int32_t refused_code, double seconds, uint32_t bulk_size,
                     double control_every, double grace) {
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<double> lat;
    std::atomic<uint64_t> bulk{0}, writes{0}, refusals{0}, sent{0};
    std::vector<std::thread> threads;
    double end = now_s() + seconds;
    for (uint8_t ch = 1; ch < 4; ch++) {
        threads.emplace_back(
            [&, ch] { bulk_writer(pair, ch, bulk_size, refused_code, stop, writes, refusals); });
        threads.emplace_back([&, ch] {
            std::vector<uint8_t> buf(bulk_size);
            uint32_t len;
            while (!stop)
                if (pair.recv(ch, buf.data(), bulk_size, &len, 50) == 0) bulk += len;
        });
    }
    threads.emplace_back([&] {
        uint8_t m[64] = {};
        double next = now_s();
        while (!stop && next < end) {
            uint64_t t = now_ns();
            memcpy(m, &t, 8);
            if (pair.send(0, m, 64) == 0) sent++;
            next += control_every;
            sleep_s(next - now_s());
        }
    });
    threads.emplace_back([&] { read_stamped(pair, stop, mu, lat); });
    sleep_s(end + grace - now_s());
    stop = true;
    pair.finish();
    for (auto &t : threads)
        t.join();
    return percentiles(lat, static_cast<double>(bulk), seconds + grace, sent);
}

} // namespace transportbench

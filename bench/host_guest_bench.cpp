// Guests on the host over direct VUD pairs on loopback: game-mode input from one guest into
// VobrinHostPollInput beside bare channel-0 messages over the same pair, and VobrinHostStop with
// eight joined guests beside one. Printed as one table; figures are medians of rounds.
//
// Any --benchmark_* argument (scripts/bench's smoke mode) runs every row briefly.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench/host_pair.h"
#include "bench/timing.h"
#include "include/vobrin.h"
#include "machine.h"
#include "peer/conn.h"
#include "session/control.h"
#include "session/host/host_session.h"
#include "session/instance.h"

namespace {

using namespace hostbench;

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Messages per second: count key messages from the guest side, read by reader.
template <class R> double rate(stream_conn *guest, int count, R reader) {
    double t0 = now_s();
    std::thread r(reader);
    control_out key = control_key(4, 0, true);
    for (int i = 0; i < count; i++)
        send(guest, key);
    r.join();
    return count / (now_s() - t0);
}

// Seconds VobrinHostStop takes with n joined guests. aligned: every guest sends one message
// just before, so that every message thread's 100 ms read begins at the same moment.
double stop_time(int n, bool aligned) {
    VobrinInstance *host = make_host();
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<uint8_t> buffer(CONTROL_BUFFER_SIZE);
    for (int i = 0; i < n; i++) {
        pairs.push_back(std::make_unique<Pair>());
        join(*pairs.back(), host, uint32_t(i + 1), buffer);
    }
    if (aligned) {
        for (auto &p : pairs)
            send(p->guest, control_decode_latency(1000, 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    double t0 = now_s();
    VobrinHostStop(host);
    double t = now_s() - t0;
    pairs.clear();
    VobrinDestroy(host);
    return t;
}

} // namespace

int main(int argc, char **argv) {
    bool smoke = false;
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "--benchmark_", 12) == 0) smoke = true;
    const int rounds = smoke ? 1 : 5, count = smoke ? 200 : 20000;
    printf("%s\n", bench_machine().c_str());

    // Each round: bare channel-0 messages over a new pair, then the same pair handed to the host
    // and the same number of input messages polled.
    std::vector<double> bare, input;
    VobrinInstance *host = make_host();
    std::vector<uint8_t> buffer(CONTROL_BUFFER_SIZE);
    for (int r = 0; r < rounds; r++) {
        Pair p;
        bare.push_back(rate(p.guest, count, [&] {
            std::vector<uint8_t> b(CONTROL_BUFFER_SIZE);
            for (int got = 0; got < count;) {
                uint32_t len = 0;
                int32_t res = control_read(p.host, b.data(), &len);
                if (res == 0)
                    got++;
                else if (res != CONN_TIMEOUT)
                    fail("a bare read failed");
            }
        }));
        join(p, host, uint32_t(r + 1), buffer);
        input.push_back(rate(p.guest, count, [&] {
            VobrinMessage m;
            for (int got = 0; got < count;)
                if (VobrinHostPollInput(host, 1000, nullptr, &m))
                    got++;
                else
                    fail("input stopped arriving");
        }));
        VobrinHostKickGuest(host, uint32_t(r + 1));
        // Its release of the held key.
        VobrinMessage m;
        VobrinHostPollInput(host, 1000, nullptr, &m);
    }
    VobrinHostStop(host);
    VobrinDestroy(host);
    double b = median(bare), in = median(input);
    printf("Game-mode input from one guest on a direct VUD pair (messages/s; median of %d rounds "
           "of %d)\n",
           rounds, count);
    printf("%-34s | %10s | %s\n", "path", "msg/s", "ratio (target >= 0.80)");
    printf("%-34s | %10.0f |\n", "bare channel-0 reads", b);
    printf("%-34s | %10.0f | %.3f\n", "VobrinHostPollInput", in, b > 0 ? in / b : 0);

    const int stops = smoke ? 1 : 7;
    printf("\nVobrinHostStop with joined guests on VUD (ms; median of %d)\n", stops);
    printf("%-34s | %8s %8s | %s\n", "reads", "1 guest", "8 guests", "ratio (target <= 1.50)");
    for (bool aligned : {true, false}) {
        std::vector<double> one, eight;
        for (int i = 0; i < stops; i++) {
            one.push_back(stop_time(1, aligned) * 1000);
            eight.push_back(stop_time(8, aligned) * 1000);
        }
        double o = median(one), e = median(eight);
        printf("%-34s | %8.1f %8.1f | %.3f\n",
               aligned ? "reads begun together" : "reads at their own phase", o, e,
               o > 0 ? e / o : 0);
    }
    return 0;
}

// The host session against the bare peer layer, on loopback with the signalling relay and a real
// STUN server: the time from a guest's start (signalling connect, offer) to its connected
// attempt when the library's host approves at once, beside the same guest meeting a bare
// meeting peer of the peer layer; and the CPU an idle running host takes.
//
// Run with no arguments for the full figures. Any --benchmark_* argument (scripts/bench's smoke
// mode) runs each measurement once, briefly.
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/timing.h"
#include "bench/machine.h"
#include "fixtures/relay/relay.h"
#include "fixtures/stun_server.h"
#include "include/vobrin.h"
#include "peer/nat_peer.h"

namespace {

bool g_smoke = false;

constexpr const char *kRelayConfig =
    R"({"users": [{"token": "host-token", "user_id": 1, "name": "host", "host_peer_id": "h-1"},
                  {"token": "guest-token", "user_id": 2, "name": "guest"}]})";
constexpr int32_t kHostPort = 31000;

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Bench {
    StunServer stun;
    Relay relay;
    size_t announced = 0; // host announcements the relay has seen

    NatPeerOptions peer(bool host) const {
        NatPeerOptions o =
            NatPeerOptions::loopback(host, host ? "host-token" : "guest-token", relay.port,
                                     stun.port(), host ? kHostPort : 32000);
        o.host_peer_id = "h-1";
        return o;
    }

    bool wait_announced() {
        announced++;
        return !relay.wait_events({"\"event\":\"ready\""}, announced, 10000).empty();
    }

    // Seconds from the guest's start to its connected attempt; negative on failure.
    double guest_connects() {
        NatPeer guest;
        std::string error;
        double start = now_s();
        if (!guest.start(peer(false), &error)) return -1;
        bool done = guest.wait_done(15000);
        double end = now_s();
        bool connected = done && guest.conn() != nullptr;
        guest.stop();
        return connected ? end - start : -1;
    }

    double bare_meeting() {
        NatPeer host;
        std::string error;
        if (!host.start(peer(true), &error) || !wait_announced()) return -1;
        double t = guest_connects();
        host.stop();
        return t;
    }

    VobrinInstance *instance() {
        VobrinConfig config{0, 0, kHostPort};
        char json[512];
        snprintf(json, sizeof json,
                 R"({"ssHost": "127.0.0.1", "ssPort": %u, "ssInsecure": true,)"
                 R"( "stunAddress": "127.0.0.1", "stunPort": %u})",
                 relay.port, stun.port());
        VobrinInstance *inst = nullptr;
        return VobrinInit(0x50001, &config, json, &inst) == 0 ? inst : nullptr;
    }

    double library_host() {
        VobrinInstance *inst = instance();
        if (inst == nullptr) return -1;
        double t = -1;
        if (VobrinHostStart(inst, 2, nullptr, "host-token") == 0 && wait_announced())
            t = guest_connects();
        VobrinDestroy(inst);
        return t;
    }

    // Percent of one core the process takes while a host runs and nothing happens.
    double idle_host_cpu(double seconds) {
        VobrinInstance *inst = instance();
        if (inst == nullptr) return -1;
        double percent = -1;
        if (VobrinHostStart(inst, 2, nullptr, "host-token") == 0 && wait_announced()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(g_smoke ? 50 : 1000));
            double wall = now_s(), cpu = cpu_s();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            percent = 100.0 * (cpu_s() - cpu) / (now_s() - wall);
        }
        VobrinDestroy(inst);
        return percent;
    }
};

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "--benchmark", 11) == 0) g_smoke = true;
    Bench b;
    std::string error;
    if (!b.stun.start(&error)) {
        fprintf(stderr, "host_bench: STUN server: %s\n", error.c_str());
        return 1;
    }
    if (!b.relay.start(kRelayConfig)) {
        fprintf(stderr, "host_bench: the signalling relay did not start\n");
        return 1;
    }
    printf("machine: %s\n", bench_machine().c_str());
    printf("host session on loopback: relay and coturn STUN as child processes, guest a bare "
           "meeting peer (VUD)%s\n\n",
           g_smoke ? "; SMOKE RUN, figures meaningless" : "");

    // Alternating runs, so that drifts of a shared machine fall on both alike.
    int runs = g_smoke ? 1 : 9;
    std::vector<double> bare, library;
    int failed = 0;
    for (int i = 0; i < runs; i++) {
        for (bool lib : {false, true}) {
            double t = lib ? b.library_host() : b.bare_meeting();
            if (t < 0)
                failed++;
            else
                (lib ? library : bare).push_back(t);
        }
    }
    double mb = median(bare) * 1000, ml = median(library) * 1000;
    printf("Offer to connected, approval at once (ms, median of %d)\n", runs);
    printf("%-30s %10s\n", "two bare meeting peers", "library host");
    printf("%-30.1f %10.1f   ratio %.2f (target <= 1.2)%s\n", mb, ml, mb > 0 ? ml / mb : 0,
           failed ? "  SOME RUNS FAILED" : "");

    double seconds = g_smoke ? 0.2 : 5.0;
    double idle = b.idle_host_cpu(seconds);
    printf("\nIdle running host, announced, no guest: %.3f %% of a core over %.1f s "
           "(target < 1)\n",
           idle, seconds);
    return failed ? 1 : 0;
}

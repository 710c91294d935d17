// The client's connection on loopback, against the signalling relay and coturn of the tests and
// a host made from the peer layer: the time from VobrinClientConnect to state 0 beside the time
// two bare meeting peers take in the same run (medians, interleaved rounds), and a connected idle
// client's CPU and resident memory, measured on a child process of its own that uses only the
// exported calls.
//
// Run with no arguments for the full figures. Any --benchmark_* argument (scripts/bench's smoke
// mode) runs two rounds and short windows.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/child_process.h"
#include "fixtures/proc_self.h"
#include "fixtures/relay/relay.h"
#include "fixtures/stun_server.h"
#include "include/vobrin.h"
#include "peer/nat_peer.h"

namespace {

constexpr const char *kRelayConfig =
    R"({"users": [{"token": "bench-host", "user_id": 1, "name": "host", "host_peer_id": "h-bench"},
                  {"token": "bench-client", "user_id": 2, "name": "guest"},
                  {"token": "bench-bare", "user_id": 3, "name": "bare"}]})";
constexpr const char *kHostPeer = "h-bench";
bool g_smoke = false;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

VobrinInstance *make_instance(uint16_t signal_port, uint16_t stun_port) {
    VobrinConfig config = {0, 0, 0};
    std::string json = "{\"ssHost\": \"127.0.0.1\", \"ssPort\": " + std::to_string(signal_port) +
                       ", \"ssInsecure\": true, \"stunAddress\": \"127.0.0.1\", \"stunPort\": " +
                       std::to_string(stun_port) + "}";
    VobrinInstance *in = nullptr;
    if (VobrinInit(0x50001, &config, json.c_str(), &in) != VOBRIN_OK) return nullptr;
    return in;
}

// Connects and waits for state 0; false after 20 s.
bool connect_client(VobrinInstance *in) {
    VobrinClientConfig c = {};
    c.video[0].decoderIndex = c.video[1].decoderIndex = VOBRIN_DECODER_HARDWARE;
    c.protocol = VOBRIN_PROTO_VUD;
    if (VobrinClientConnect(in, &c, "bench-client", kHostPeer) != VOBRIN_OK) return false;
    Clock::time_point t = Clock::now();
    while (VobrinClientGetStatus(in, nullptr) != 0) {
        if (ms_since(t) > 20000) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The connected idle client of the memory and CPU figures: a process that uses only the
// library's exports. It prints "made", connects on "connect" and prints "connected",
// disconnects on "reconnect" and prints "disconnected", and on "quit" disconnects and ends.
int idle_client(uint16_t signal_port, uint16_t stun_port) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    VobrinInstance *in = make_instance(signal_port, stun_port);
    if (in == nullptr) return 1;
    printf("made\n");
    char line[64];
    int rc = 0;
    while (fgets(line, sizeof line, stdin) != nullptr) {
        if (strncmp(line, "reconnect", 9) == 0) {
            VobrinClientDisconnect(in);
            printf("disconnected\n");
        } else if (strncmp(line, "connect", 7) == 0) {
            if (!connect_client(in)) {
                printf("failed %d\n", VobrinClientGetStatus(in, nullptr));
                rc = 1;
                break;
            }
            printf("connected\n");
        } else if (strncmp(line, "quit", 4) == 0) {
            break;
        }
    }
    VobrinClientDisconnect(in);
    VobrinDestroy(in);
    return rc;
}

// Resident memory of a process in MB.
double rss_mb(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/statm", pid);
    FILE *f = fopen(path, "r");
    long pages = 0, rss = 0;
    if (f != nullptr) {
        if (fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
        fclose(f);
    }
    return double(rss) * double(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Waits until the child printed the line n times.
bool wait_lines(const ChildProcess &child, const std::string &line, long n) {
    Clock::time_point t = Clock::now();
    while (ms_since(t) < 30000) {
        std::vector<std::string> lines = child.lines();
        if (std::count(lines.begin(), lines.end(), line) >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct Host {
    NatPeer peer;
    bool start(const Relay &relay, const StunServer &stun, size_t announcements) {
        NatPeerOptions o =
            NatPeerOptions::loopback(true, "bench-host", relay.port, stun.port(), 31700);
        std::string error;
        if (!peer.start(o, &error)) return false;
        return !relay.wait_events({"\"event\":\"ready\""}, announcements).empty();
    }
};

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc == 4 && strcmp(argv[1], "--idle-client") == 0)
        return idle_client(uint16_t(atoi(argv[2])), uint16_t(atoi(argv[3])));
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "--benchmark", 11) == 0) g_smoke = true;

    Relay relay;
    StunServer stun;
    std::string error;
    if (!relay.start(kRelayConfig)) {
        fprintf(stderr, "client_bench: the signalling relay did not start\n");
        return 1;
    }
    if (!stun.start(&error)) {
        fprintf(stderr, "client_bench: %s\n", error.c_str());
        return 1;
    }
    VobrinInstance *in = make_instance(relay.port, stun.port());
    if (in == nullptr) return 1;

    // Each round: a fresh host for the bare peer and one for the client, in turn (the test
    // host keeps one connection), alternating which goes first.
    const int rounds = g_smoke ? 2 : 21;
    std::vector<double> bare, client;
    size_t announcements = 0;
    for (int round = 0; round < rounds; round++) {
        for (int turn = 0; turn < 2; turn++) {
            bool bare_turn = (round + turn) % 2 == 0;
            Host host;
            if (!host.start(relay, stun, ++announcements)) {
                fprintf(stderr, "client_bench: the host was not announced\n");
                return 1;
            }
            if (bare_turn) {
                NatPeerOptions o =
                    NatPeerOptions::loopback(false, "bench-bare", relay.port, stun.port(), 32700);
                o.host_peer_id = kHostPeer;
                NatPeer peer;
                Clock::time_point t = Clock::now();
                if (!peer.start(o, &error) || !peer.wait_done(20000) || peer.conn() == nullptr) {
                    fprintf(stderr, "client_bench: the bare peers did not meet\n");
                    return 1;
                }
                bare.push_back(ms_since(t));
            } else {
                Clock::time_point t = Clock::now();
                if (!connect_client(in)) {
                    fprintf(stderr, "client_bench: the client did not connect (%d)\n",
                            VobrinClientGetStatus(in, nullptr));
                    return 1;
                }
                client.push_back(ms_since(t));
                VobrinClientDisconnect(in);
            }
        }
    }
    VobrinDestroy(in);
    double bare_ms = median(bare), client_ms = median(client);
    printf("Connect on loopback (median of %d rounds%s)\n", rounds,
           g_smoke ? "; SMOKE RUN, figures meaningless" : "");
    printf("  two bare meeting peers      %8.1f ms\n", bare_ms);
    printf("  VobrinClientConnect to 0    %8.1f ms   ratio %.2f (target <= 1.2)\n", client_ms,
           bare_ms > 0 ? client_ms / bare_ms : 0);

    // The idle connected client, in a process of its own.
    Host host;
    if (!host.start(relay, stun, ++announcements)) return 1;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = 0;
    ChildProcess child;
    if (!child.start(
            {self, "--idle-client", std::to_string(relay.port), std::to_string(stun.port())}) ||
        child.wait_line("made", 20000).empty()) {
        fprintf(stderr, "client_bench: the idle client did not start\n");
        return 1;
    }
    double rss_before = rss_mb(child.pid());
    // Connected, disconnected, connected again: the second session is the one measured, so
    // that memory the first one left behind counts.
    child.write_stdin("connect\n");
    bool connected = wait_lines(child, "connected", 1);
    child.write_stdin("reconnect\n");
    connected = connected && wait_lines(child, "disconnected", 1);
    // The host keeps one connection: a fresh one for the second session.
    host.peer.stop();
    Host second;
    connected = connected && second.start(relay, stun, ++announcements);
    child.write_stdin("connect\n");
    if (!connected || !wait_lines(child, "connected", 2)) {
        fprintf(stderr, "client_bench: the idle client did not connect\n");
        return 1;
    }
    // Let the connection settle before the window.
    std::this_thread::sleep_for(std::chrono::milliseconds(g_smoke ? 100 : 1000));
    double window = g_smoke ? 0.5 : 10.0;
    double cpu0 = proc_cpu_seconds(child.pid());
    Clock::time_point t = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    double cpu = proc_cpu_seconds(child.pid()) - cpu0;
    double elapsed = ms_since(t) / 1000;
    double rss_after = rss_mb(child.pid());
    child.write_stdin("quit\n");
    child.wait_exit(20000);
    printf("Connected idle client (a process of its own, %.1f s window)\n", elapsed);
    printf("  CPU                         %8.2f %% of a core (target < 1 %%)\n",
           100 * cpu / elapsed);
    printf("  resident memory             %8.1f MB idle, %.1f MB connected: +%.1f MB (target <= "
           "10 MB)\n",
           rss_before, rss_after, rss_after - rss_before);
    return 0;
}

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

#include "bench/timing.h"
#include "base/memory.h"
#include "fixtures/udp_relay.h"
#include "include/vobrin.h"
#include "machine.h"
#include "peer/conn.h"
#include "peer/vud.h"
#include "session/control.h"
#include "session/host/host_guest.h"
#include "session/host/host_session.h"
#include "session/instance.h"

namespace {

const char kFingerprint[] = "00112233445566778899aabbccddeeff0123456789abcdef0011223344556677";

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void fail(const char *why) {
    fprintf(stderr, "host_guest_bench: %s\n", why);
    exit(1);
}

struct Pair {
    stream_conn *host = nullptr, *guest = nullptr;
    Pair() {
        sockaddr_in6 ha, ga;
        int hs = udp_loopback_socket(&ha, false), gs = udp_loopback_socket(&ga, false);
        vud_transport *th = nullptr, *tg = nullptr;
        if (vud_create(hs, &ga, nullptr, "h", kFingerprint, VUD_ROLE_HOST, &th) != 0 ||
            vud_create(gs, &ha, nullptr, "g", kFingerprint, VUD_ROLE_CLIENT, &tg) != 0)
            fail("no VUD pair");
        host = conn_create(VOBRIN_PROTO_VUD, th);
        guest = conn_create(VOBRIN_PROTO_VUD, tg);
    }
    ~Pair() {
        conn_destroy(host); // NULL once handed to the host
        conn_destroy(guest);
    }
};

// Sends while the window is full.
void send(stream_conn *c, const control_out &m) {
    for (;;) {
        int32_t r = control_write(c, &m);
        if (r == 0) return;
        if (r != CONN_TIMEOUT) fail("a write failed");
        std::this_thread::yield();
    }
}

bool wait_type(stream_conn *c, uint8_t type, std::vector<uint8_t> &buffer) {
    for (int i = 0; i < 100; i++) {
        uint32_t len = 0;
        if (control_read(c, buffer.data(), &len) == 0 && len >= 13 && buffer[12] == type)
            return true;
    }
    return false;
}

void join(Pair &p, VobrinInstance *host, uint32_t id, std::vector<uint8_t> &buffer) {
    VobrinGuest g{};
    g.id = id;
    g.state = VOBRIN_GUEST_CONNECTING;
    host_on_nat_connection(&g, p.host, host);
    p.host = nullptr;
    control_settings s{};
    s.flags = 1;
    char *json = control_settings_json(&s);
    send(p.guest, control_stream_settings(json));
    ZVK_Free(json);
    if (!wait_type(p.guest, CONTROL_HOST_MODE, buffer)) fail("no join");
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

VobrinInstance *make_host() {
    // Signalling and STUN point at loopback ports where nothing answers.
    const char *json = R"({"ssHost": "127.0.0.1", "ssPort": 9, "ssInsecure": true,)"
                       R"( "stunAddress": "127.0.0.1", "stunPort": 9})";
    VobrinConfig config{0, 0, 0};
    VobrinInstance *inst = nullptr;
    if (VobrinInit(0x50001, &config, json, &inst) != 0) fail("no instance");
    if (VobrinHostStart(inst, VOBRIN_HOST_GAME, nullptr, "bench") != 0) fail("no host");
    return inst;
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

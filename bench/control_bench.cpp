// Control messages: the round trip of a 13-byte message through the control writer and reader
// on a VUD pair, beside the same through the transport's own write and read; and a 64-guest
// list built and parsed. Printed as one table; the machine is shared, so figures are medians.
//
// Any --benchmark_* argument (scripts/bench's smoke mode) runs every row briefly.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/memory.h"
#include "fixtures/udp_relay.h"
#include "peer/conn.h"
#include "peer/vud.h"
#include "session/control.h"

namespace {

const char kFingerprint[] = "00112233445566778899aabbccddeeff0123456789abcdef0011223344556677";

double now_us() {
    using namespace std::chrono;
    return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * double(v.size() - 1))];
}

// One direct VUD pair on loopback wrapped in connections.
struct Pair {
    stream_conn *a = nullptr, *b = nullptr;
    Pair() {
        sockaddr_in6 aa, ba;
        int as = udp_loopback_socket(&aa, false), bs = udp_loopback_socket(&ba, false);
        vud_transport *ta = nullptr, *tb = nullptr;
        if (vud_create(as, &ba, nullptr, "apwd", kFingerprint, VUD_ROLE_HOST, &ta) != 0 ||
            vud_create(bs, &aa, nullptr, "bpwd", kFingerprint, VUD_ROLE_CLIENT, &tb) != 0) {
            fprintf(stderr, "control_bench: no VUD pair\n");
            exit(1);
        }
        a = conn_create(VOBRIN_PROTO_VUD, ta);
        b = conn_create(VOBRIN_PROTO_VUD, tb);
    }
    ~Pair() {
        conn_destroy(a);
        conn_destroy(b);
    }
};

// Sends msg and waits for it to come back, through either path; retries while the window is
// full. False when the peer did not answer within a second.
struct Path {
    bool control;
    stream_conn *conn;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(CONTROL_BUFFER_SIZE);

    int32_t write(const control_out &m) {
        if (control) return control_write(conn, &m);
        return vud_write(static_cast<vud_transport *>(conn->transport), CONTROL_CHANNEL, nullptr, 0,
                         m.head, m.head_len, 0);
    }
    int32_t read(uint32_t *len) {
        if (control) return control_read(conn, buffer.data(), len);
        return vud_read(static_cast<vud_transport *>(conn->transport), CONTROL_CHANNEL,
                        buffer.data(), CONTROL_BUFFER_SIZE, len, CONTROL_READ_TIMEOUT_MS);
    }
    bool send(const control_out &m) {
        for (int i = 0; i < 1000; i++) {
            int32_t r = write(m);
            if (r == 0) return true;
            if (r != CONN_TIMEOUT) return false;
            std::this_thread::yield();
        }
        return false;
    }
    bool receive() {
        uint32_t len = 0;
        for (int i = 0; i < 10; i++)
            if (read(&len) == 0) return true;
        return false;
    }
};

// Round trips in microseconds; the far side echoes every message through the same path.
std::vector<double> round_trips(Pair &pair, bool control, int count) {
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        Path far{control, pair.b};
        control_out back = control_pause(true, false);
        while (!stop.load())
            if (far.receive()) far.send(back);
    });
    Path near{control, pair.a};
    control_out m = control_key(4, 0, true);
    std::vector<double> us;
    us.reserve(size_t(count));
    for (int i = 0; i < count; i++) {
        double t0 = now_us();
        if (!near.send(m) || !near.receive()) break;
        us.push_back(now_us() - t0);
    }
    stop = true;
    echo.join();
    return us;
}

std::vector<double> guest_lists(int count) {
    std::vector<VobrinGuest> guests(64);
    for (uint32_t i = 0; i < guests.size(); i++) {
        VobrinGuest &g = guests[i];
        g.id = i + 1;
        g.userID = 100000 + i;
        snprintf(g.name, sizeof g.name, "player %u", i);
        snprintf(g.externalID, sizeof g.externalID, "external-%u", i * 31);
        g.perms = {1, 1, 1, 0};
        for (VobrinGuestMetrics &m : g.metrics)
            m = {i * 10, i, i, 0, 3.25f, 2.5f, 21.75f, 12.5f};
    }
    std::vector<double> us;
    for (int i = 0; i < count; i++) {
        double t0 = now_us();
        char *text = control_guest_list_json(guests.data(), uint32_t(guests.size()));
        VobrinGuest *read = nullptr;
        uint32_t n = 0;
        bool ok = control_guests_from_json(text, &read, &n);
        us.push_back(now_us() - t0);
        ZVK_Free(read);
        ZVK_Free(text);
        if (!ok || n != 64) {
            fprintf(stderr, "control_bench: the guest list did not read back\n");
            exit(1);
        }
    }
    return us;
}

} // namespace

int main(int argc, char **argv) {
    bool smoke = false;
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "--benchmark_", 12) == 0) smoke = true;
    const int rounds = smoke ? 1 : 7, per_round = smoke ? 50 : 3000;

    Pair pair;
    // Rounds alternate the two paths so that both see the same machine.
    std::vector<double> raw_p50, ctl_p50, raw_all, ctl_all;
    for (int r = 0; r < rounds; r++) {
        std::vector<double> raw = round_trips(pair, false, per_round);
        std::vector<double> ctl = round_trips(pair, true, per_round);
        raw_p50.push_back(percentile(raw, 0.5));
        ctl_p50.push_back(percentile(ctl, 0.5));
        raw_all.insert(raw_all.end(), raw.begin(), raw.end());
        ctl_all.insert(ctl_all.end(), ctl.begin(), ctl.end());
    }
    double raw = percentile(raw_p50, 0.5), ctl = percentile(ctl_p50, 0.5);
    printf("Round trip of a 13-byte channel-0 message on a direct VUD pair on loopback "
           "(us; median of %d rounds of %d)\n",
           rounds, per_round);
    printf("%-28s | %8s %8s | %s\n", "path", "p50", "p99", "p50 ratio (target <= 1.10)");
    printf("%-28s | %8.1f %8.1f |\n", "transport write/read", raw, percentile(raw_all, 0.99));
    printf("%-28s | %8.1f %8.1f | %.3f\n", "control writer/reader", ctl, percentile(ctl_all, 0.99),
           raw > 0 ? ctl / raw : 0);

    std::vector<double> lists = guest_lists(smoke ? 5 : 2000);
    printf("\n64-guest list built and parsed (us; target <= 1000): p50 %.1f, p99 %.1f\n",
           percentile(lists, 0.5), percentile(lists, 0.99));
    return 0;
}

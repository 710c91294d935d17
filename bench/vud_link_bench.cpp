// VUD, SCTP over DTLS and TCP+TLS 1.3 (cubic and BBR) side by side on a real impaired link:
// two network namespaces joined through taps, hubs and a wirefilter that delays and drops TCP
// and UDP alike. Before each row a UDP echo checks the round trip and the loss, and iperf3
// measures plain TCP. Every figure is the median of the repetitions.
//
// Needs root and vde-switch, vde-wirefilter and iperf3; otherwise, and in smoke mode (any
// --benchmark_* argument, as scripts/bench passes), it says so and measures nothing.
// Options: --reps=N (3), --seconds=S (4), --rows=0,2 (indices), --only=vud,sctp,cubic,bbr.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "bench/sctpx_bench.h"
#include "bench/tls_bench.h"
#include "bench/transport_bench.h"
#include "bench/vud_pair.h"
#include "fixtures/impaired_link.h"

namespace {

using namespace transportbench;

// The size of one bulk message, 256 KiB. The table headings print it, and both the goodput and the
// latency runs use it.
constexpr uint32_t kBulk = 262144;
constexpr double kControlEvery = 0.005;

struct Row {
    uint32_t rtt_ms;
    double loss_pct; // each way
};
// The index into this table is what --rows selects. The first row is the only one without loss,
// and the link capacity is taken only from such a row.
const Row kRows[] = {{10, 0}, {50, 1}, {50, 5}, {100, 1}};

// These values index kNames, kOptionNames and the per-kind arrays in main, so the two name tables
// must keep this order. kKinds is the count and has to stay last.
enum Kind { kVud, kSctp, kCubic, kBbr, kKinds };
const char *const kNames[kKinds] = {"VUD", "SCTP/DTLS", "TLS cubic", "TLS BBR"};
const char *const kOptionNames[kKinds] = {"vud", "sctp", "cubic", "bbr"};

// Side 0 of the link becomes a, the end that sends the bulk data, and side 1 becomes b.
Sockets link_sockets(const ImpairedLink &link) {
    Sockets s;
    s.a = link.udp_socket(0, &s.a_addr);
    s.b = link.udp_socket(1, &s.b_addr);
    return s;
}

// Four TCP+TLS connections from a to b, one per channel, with congestion control cc.
struct TlsPair {
    tlsbench::Conn conn[4];
    // Turns false at the first step that fails, and the remaining connections are then not opened.
    // Callers check it before they send anything.
    bool up = true;
    TlsPair(const ImpairedLink &link, const char *cc) {
        int l = link.tcp_socket(1);
        // The port is left at zero, so bind lets the kernel choose a free one. getsockname then
        // writes the chosen port back into this same address, which the clients below connect to.
        sockaddr_in to{};
        to.sin_family = AF_INET;
        inet_pton(AF_INET, ImpairedLink::address(1), &to.sin_addr);
        socklen_t len = sizeof to;
        up = bind(l, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 && listen(l, 8) == 0 &&
             getsockname(l, reinterpret_cast<sockaddr *>(&to), &len) == 0;
        for (auto &c : conn) {
            if (!up) break;
            int fd = link.tcp_socket(0);
            // Set before the connection opens, so that the algorithm already governs the first
            // data sent.
            setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cc, socklen_t(strlen(cc)));
            up = c.open(fd, to, l);
            // The accepted socket is a separate one and the listener was never given cc, so the
            // server end is set as well.
            if (up) setsockopt(c.sfd, IPPROTO_TCP, TCP_CONGESTION, cc, socklen_t(strlen(cc)));
        }
        // Accepted connections live on without their listener, so it can go as soon as the loop
        // ends.
        close(l);
    }
    // Returns 0 or -1, the same shape of result as the other transports give the shared measuring
    // templates. The channel picks the connection, so a stalled channel does not hold up the TLS
    // streams of the others.
    int32_t send(uint8_t ch, const uint8_t *data, uint32_t size) {
        return tlsbench::write_frame(conn[ch].client, ch, data, size) ? 0 : -1;
    }
    // The channel number in the frame is read but not used, since the connection already
    // identifies it. The last parameter, a timeout for the other transports, is ignored: the call
    // ends with a whole frame or with the connection.
    int32_t recv(uint8_t ch, uint8_t *dst, uint32_t size, uint32_t *len, int32_t) {
        uint8_t got;
        return tlsbench::read_frame(conn[ch].server, &got, dst, size, len) ? 0 : -1;
    }
    // Cutting the connections is what releases a thread still blocked in recv, which has no
    // timeout of its own.
    void finish() {
        for (auto &c : conn)
            c.cut();
    }
};

// The results of one repetition of one kind. fast, timed and first are packet counts that only the
// VUD branch fills; they stay 0 for the other kinds.
struct Figures {
    double mbs = 0, cpu_per_gb = 0, fast = 0, timed = 0, first = 0;
    Latency lat;
};

// Seconds of traffic before the goodput window opens, so that connection start-up is left out of
// the figures.
double warm_s = 2.0;

template <class Pair> Goodput run_goodput(Pair &pair, int32_t refused, double seconds) {
    return four_channel_goodput(pair, refused, kBulk, seconds, [&] { sleep_s(warm_s); });
}

// Measures goodput and then control latency, each on a new pair. The inner scopes destroy the
// first pair before the second opens, so neither leftover queues nor a grown congestion window
// carry over into the latency run.
Figures measure_kind(Kind k, const ImpairedLink &link, double seconds, double grace) {
    Figures f;
    if (k == kVud) {
        {
            vudbench::Pair pair(link_sockets(link));
            uint64_t fast0 = 0, timed0 = 0, first0 = 0;
            Goodput g = four_channel_goodput(pair, VUD_TIMEOUT, kBulk, seconds, [&] {
                sleep_s(warm_s);
                // The counters run from the start of the connection, so their values at the end of
                // the warm-up are kept and subtracted later.
                fast0 = pair.sent_total(&vud_channel::fast_retransmits);
                timed0 = pair.sent_total(&vud_channel::timed_retransmits);
                first0 = pair.sent_total(&vud_channel::packets_sent);
            });
            f.mbs = g.total_mbs;
            f.cpu_per_gb = g.cpu_per_gb;
            // Counted from the end of the warm-up to the end of the run (a little after the
            // measurement window).
            f.fast = double(pair.sent_total(&vud_channel::fast_retransmits) - fast0);
            f.timed = double(pair.sent_total(&vud_channel::timed_retransmits) - timed0);
            f.first = double(pair.sent_total(&vud_channel::packets_sent) - first0);
        }
        vudbench::Pair pair(link_sockets(link));
        f.lat = bulk_latency(pair, VUD_TIMEOUT, seconds, kBulk, kControlEvery, grace);
    } else if (k == kSctp) {
        {
            sctpxbench::Pair pair(link_sockets(link));
            // Without a connection there is nothing to measure, and the figures go back with their
            // defaults.
            if (!pair.up) return f;
            Goodput g = run_goodput(pair, SCTPX_TIMEOUT, seconds);
            f.mbs = g.total_mbs;
            f.cpu_per_gb = g.cpu_per_gb;
        }
        sctpxbench::Pair pair(link_sockets(link));
        if (pair.up)
            f.lat = bulk_latency(pair, SCTPX_TIMEOUT, seconds, kBulk, kControlEvery, grace);
    } else {
        const char *cc = k == kCubic ? "cubic" : "bbr";
        {
            TlsPair pair(link, cc);
            if (!pair.up) return f;
            // TlsPair::send never returns INT32_MIN, so no TLS write can be taken for a refused
            // one.
            Goodput g = run_goodput(pair, INT32_MIN, seconds);
            f.mbs = g.total_mbs;
            f.cpu_per_gb = g.cpu_per_gb;
        }
        TlsPair pair(link, cc);
        if (pair.up) f.lat = bulk_latency(pair, INT32_MIN, seconds, kBulk, kControlEvery, grace);
    }
    return f;
}

// The medians of every figure over the repetitions.
Figures medians(const std::vector<Figures> &runs) {
    // Each figure gets its own median, so p50 and p99 of one result may come from different
    // repetitions. Goodputs of 10, 30 and 12 MB/s give 12, whatever the latencies of that run
    // were.
    auto pick = [&](auto get) {
        std::vector<double> v;
        for (const Figures &f : runs)
            v.push_back(get(f));
        return median(v);
    };
    Figures m;
    m.mbs = pick([](const Figures &f) { return f.mbs; });
    m.cpu_per_gb = pick([](const Figures &f) { return f.cpu_per_gb; });
    m.fast = pick([](const Figures &f) { return f.fast; });
    m.timed = pick([](const Figures &f) { return f.timed; });
    m.first = pick([](const Figures &f) { return f.first; });
    m.lat.p50 = pick([](const Figures &f) { return f.lat.p50; });
    m.lat.p99 = pick([](const Figures &f) { return f.lat.p99; });
    m.lat.p999 = pick([](const Figures &f) { return f.lat.p999; });
    return m;
}

// A latency in ms, or how long it was at least when the message never came.
std::string ms(double v, double grace) {
    char buf[32];
    // An infinite value stands for a message that never arrived. With a grace of 2 seconds it
    // prints as ">2s".
    if (std::isinf(v))
        snprintf(buf, sizeof buf, ">%.0fs", grace);
    else
        snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// Finds the first argument of the form name=value. The '=' must follow the name directly, so
// "--repsx=5" does not match "--reps". The value may be empty, and it is left untouched when
// nothing matches.
bool option(int argc, char **argv, const char *name, std::string *value) {
    size_t n = strlen(name);
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') {
            *value = argv[i] + n + 1;
            return true;
        }
    return false;
}

} // namespace

int main(int argc, char **argv) {
    // Writing to a connection that has been cut must give an error, not end the process.
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("Impaired link (two namespaces, taps, vde_switch --hub, wirefilter)\n");
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "--benchmark", 11) == 0) {
            printf("impaired-link rows skipped: smoke run\n");
            return 0;
        }
    std::string why = ImpairedLink::unavailable();
    // A machine that cannot host the link counts as a skip and exits with 0, whereas a link that
    // fails to start further down exits with 1.
    if (!why.empty()) {
        printf("impaired-link rows skipped: %s\n", why.c_str());
        return 0;
    }
    int reps = 3;
    double seconds = 4;
    bool run_kind[kKinds] = {true, true, true, true};
    std::vector<size_t> rows;
    std::string v;
    // atoi gives 0 for text that is not a number, which the lower bound turns into one repetition.
    // The duration below is held to at least half a second in the same way.
    if (option(argc, argv, "--reps", &v)) reps = std::max(1, atoi(v.c_str()));
    if (option(argc, argv, "--seconds", &v)) seconds = std::max(0.5, atof(v.c_str()));
    // Names are looked up as substrings, so their order and separator do not matter. A kind that
    // is not named is switched off.
    if (option(argc, argv, "--only", &v))
        for (int k = 0; k < kKinds; k++)
            run_kind[k] = v.find(kOptionNames[k]) != std::string::npos;
    if (option(argc, argv, "--rows", &v)) {
        for (const char *p = v.c_str(); *p;) {
            // A negative index wraps to a huge size_t and is dropped by the range check, like one
            // past the end of the table.
            size_t r = size_t(atoi(p));
            if (r < sizeof kRows / sizeof kRows[0]) rows.push_back(r);
            // Moves to the next comma and then past it. For "0,2" the first pass takes row 0 and
            // skips two characters, and the second takes row 2 and stops at the terminator.
            p += strcspn(p, ",");
            if (*p) p++;
        }
    } else {
        for (size_t r = 0; r < sizeof kRows / sizeof kRows[0]; r++)
            rows.push_back(r);
    }

    ImpairedLink link;
    std::string error;
    if (!link.start(&error)) {
        printf("impaired-link rows skipped: %s\n", error.c_str());
        return 1;
    }
    printf("four channels of %u KiB messages a->b (TLS: four connections, one per channel); "
           "latency: 64-byte channel-0 messages every 5 ms beside bulk on channels 1-3, one-way, "
           "in ms; medians of %d runs of %.0f s\n\n",
           kBulk / 1024, reps, seconds);

    double capacity = 0;
    struct Result {
        Row row;
        ImpairedLink::Echo echo;
        double iperf_cubic, iperf_bbr;
        Figures fig[kKinds];
        bool ran[kKinds];
    };
    std::vector<Result> results;
    for (size_t r : rows) {
        const Row &row = kRows[r];
        // The round trip is split evenly between the two directions. 50 ms gives 25 ms each way
        // with 2 ms of jitter; 10 ms gives 5 ms, where the division yields 0 and the jitter is
        // raised to 1.
        uint32_t delay = row.rtt_ms / 2;
        uint32_t jitter = std::max(1u, delay / 10);
        if (!link.impair(delay, jitter, row.loss_pct, &error)) {
            printf("row %u ms %g %%: %s\n", row.rtt_ms, row.loss_pct, error.c_str());
            continue;
        }
        // Zeroed, so that ran is false for kinds that are not measured and the tables can tell
        // them apart.
        Result res{};
        res.row = row;
        res.echo = link.echo(2000, 500);
        // An echo survives only if both directions deliver it. With 1 % each way that is 0.99
        // squared, so 1.99 % are expected to be lost; with 5 % it is 9.75 %.
        double expect_loss = 100 * (1 - std::pow(1 - row.loss_pct / 100, 2));
        // The standard deviation of the loss measured over 2000 echoes, in percent. For an
        // expected 1.99 % it is about 0.31, so the check below accepts a deviation of about 1.45
        // points. Without loss it is 0 and only the fixed 0.2 remains.
        double sigma = 100 * std::sqrt(expect_loss / 100 * (1 - expect_loss / 100) / 2000);
        // The tolerance grows with the round trip: 3 ms at 10 ms, 7 ms at 50 ms.
        bool rtt_ok = std::fabs(res.echo.rtt_p50_ms - row.rtt_ms) <= 2 + 0.1 * row.rtt_ms;
        bool loss_ok = std::fabs(res.echo.loss_pct - expect_loss) <= 4 * sigma + 0.2;
        printf("link %u ms, %g %% each way: echo round trip p50 %.1f ms (p99 %.1f), round-trip "
               "loss %.2f %% (expected %.2f) %s\n",
               row.rtt_ms, row.loss_pct, res.echo.rtt_p50_ms, res.echo.rtt_p99_ms,
               res.echo.loss_pct, expect_loss, rtt_ok && loss_ok ? "ok" : "OFF: row skipped");
        // Figures from a link that does not behave as its row says would be filed under the wrong
        // conditions, so the row is left out of every table.
        if (!rtt_ok || !loss_ok) continue;
        res.iperf_cubic = link.iperf3_mbs("cubic", 3, &error);
        res.iperf_bbr = link.iperf3_mbs("bbr", 3, &error);
        if (res.iperf_cubic < 0) printf("  iperf3: %s\n", error.c_str());
        // Capacity is the best plain TCP rate seen without loss. It stays 0 if no such row ran,
        // and the capacity target is then not judged.
        if (row.loss_pct == 0) capacity = std::max({capacity, res.iperf_cubic, res.iperf_bbr});
        // How long a late control message is waited for. Four round trips exceed the 2-second
        // floor only above 500 ms, so each row in the table uses 2 seconds.
        double grace = std::max(2.0, 4 * row.rtt_ms / 1000.0);
        for (int k = 0; k < kKinds; k++) {
            if (!run_kind[k]) continue;
            std::vector<Figures> runs;
            for (int i = 0; i < reps; i++)
                runs.push_back(measure_kind(Kind(k), link, seconds, grace));
            res.fig[k] = medians(runs);
            res.ran[k] = true;
            const Figures &f = res.fig[k];
            printf("  %-9s %8.2f MB/s  %6.1f CPU s/GB  control p50 %s p99 %s p99.9 %s", kNames[k],
                   f.mbs, f.cpu_per_gb, ms(f.lat.p50, grace).c_str(), ms(f.lat.p99, grace).c_str(),
                   ms(f.lat.p999, grace).c_str());
            if (k == kVud)
                printf("  retransmissions fast %.0f timed %.0f of %.0f first sends", f.fast,
                       f.timed, f.first);
            printf("\n");
        }
        results.push_back(res);
    }

    printf("\nGoodput (MB/s), four channels of 256 KiB; plain TCP by iperf3 (cubic / BBR); link "
           "capacity %.1f MB/s (iperf3 at no loss)\n",
           capacity);
    printf("%-12s | %13s | %9s %9s %9s %9s | %11s %11s | %s\n", "RTT, loss", "iperf3 c/b", "VUD",
           "SCTP", "TLS cubic", "TLS BBR", "VUD fast", "VUD timed", "targets");
    for (const Result &res : results) {
        char name[32];
        snprintf(name, sizeof name, "%u ms, %g %%", res.row.rtt_ms, res.row.loss_pct);
        std::string targets;
        const Figures *f = res.fig;
        // A target is judged only when both transports it compares were run, since the figures of
        // a kind left out by --only are zero.
        if (res.ran[kVud] && res.ran[kBbr])
            targets += f[kVud].mbs >= f[kBbr].mbs ? "VUD>=BBR met" : "VUD>=BBR NOT met";
        if (res.ran[kVud] && res.row.loss_pct == 0 && capacity > 0)
            targets +=
                f[kVud].mbs >= 0.9 * capacity ? "; VUD>=0.9 cap met" : "; VUD>=0.9 cap NOT met";
        if (res.ran[kSctp] && res.ran[kBbr] && res.row.loss_pct > 0)
            targets +=
                f[kSctp].mbs >= 0.5 * f[kBbr].mbs ? "; SCTP>=BBR/2 met" : "; SCTP>=BBR/2 NOT met";
        printf("%-12s | %6.1f/%-6.1f | %9.2f %9.2f %9.2f %9.2f | %11.0f %11.0f | %s\n", name,
               res.iperf_cubic, res.iperf_bbr, f[kVud].mbs, f[kSctp].mbs, f[kCubic].mbs,
               f[kBbr].mbs, f[kVud].fast, f[kVud].timed, targets.c_str());
    }
    printf("\nControl latency under bulk, one-way ms (p50 / p99 / p99.9); target for VUD: p99 <= "
           "2 RTT + 20 ms\n");
    printf("%-12s | %22s | %22s | %22s | %22s | %s\n", "RTT, loss", "VUD", "SCTP/DTLS", "TLS cubic",
           "TLS BBR", "VUD target");
    for (const Result &res : results) {
        char name[32];
        snprintf(name, sizeof name, "%u ms, %g %%", res.row.rtt_ms, res.row.loss_pct);
        // Must be the same formula as in the measurement, because ms prints it as the lower bound
        // for messages that never came.
        double grace = std::max(2.0, 4 * res.row.rtt_ms / 1000.0);
        printf("%-12s", name);
        for (int k = 0; k < kKinds; k++) {
            const Latency &l = res.fig[k].lat;
            std::string cell =
                ms(l.p50, grace) + " / " + ms(l.p99, grace) + " / " + ms(l.p999, grace);
            printf(" | %22s", res.ran[k] ? cell.c_str() : "-");
        }
        // At 50 ms this allows 120 ms. A p99 of infinity compares greater than any target, so a
        // lost message at that rank counts as not met.
        double target = 2.0 * res.row.rtt_ms + 20;
        printf(" | %.0f ms %s\n", target,
               !res.ran[kVud]                    ? ""
               : res.fig[kVud].lat.p99 <= target ? "met"
                                                 : "NOT met");
    }
    printf("\nCPU seconds per GB (whole process, both ends)\n");
    printf("%-12s | %9s %9s %9s %9s\n", "RTT, loss", "VUD", "SCTP", "TLS cubic", "TLS BBR");
    for (const Result &res : results) {
        char name[32];
        snprintf(name, sizeof name, "%u ms, %g %%", res.row.rtt_ms, res.row.loss_pct);
        printf("%-12s | %9.1f %9.1f %9.1f %9.1f\n", name, res.fig[kVud].cpu_per_gb,
               res.fig[kSctp].cpu_per_gb, res.fig[kCubic].cpu_per_gb, res.fig[kBbr].cpu_per_gb);
    }
    return 0;
}

// VUD against TCP+TLS 1.3 on loopback, printed as one table: goodput per channel by message
// size, one-way latency of small control messages under video-shaped load, CPU per GB, memory
// per transport and idle cost. Loss and delay come from the impairment relay of the tests; for
// TCP, delay comes from a proxy and loss, when the process is root and nft works, from an
// nftables rule in a network namespace of its own. Loss and delay together are measured on a
// real impaired link by vud_link_bench.
//
// Run with no arguments for the full table. Any --benchmark_* argument (scripts/bench's smoke
// mode) runs every row briefly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "bench/machine.h"
#include <openssl/x509.h>

#include "bench/sctpx_bench.h"
#include "bench/tls_bench.h"
#include "bench/transport_bench.h"
#include "bench/vud_pair.h"
#include "fixtures/impaired_link.h"
#include "peer/vud.h"

namespace {

using VudPair = vudbench::Pair;
bool g_smoke = false;
// Packet loss for TCP by nftables (in our own network namespace); without it, no lossy TCP row.
bool g_nft = false;

using namespace transportbench;

double rss_mb() {
    FILE *f = fopen("/proc/self/statm", "r");
    long pages = 0, rss = 0;
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
        fclose(f);
    }
    return rss * sysconf(_SC_PAGESIZE) / 1048576.0;
}

// Runs nft with one line of commands, its output discarded; true when it succeeded.
bool nft(const char *commands) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    bool ok = false;
    for (const char *exe : {"nft", "/usr/sbin/nft"}) {
        char *argv[] = {const_cast<char *>(exe), const_cast<char *>(commands), nullptr};
        pid_t pid;
        if (posix_spawnp(&pid, exe, &fa, nullptr, argv, environ) != 0) continue;
        int status = 0;
        ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        break;
    }
    posix_spawn_file_actions_destroy(&fa);
    return ok;
}

// As root, moves the process (before any thread starts) into a fresh network namespace with lo
// up, so that loss rules touch nothing outside it; then checks that nft works there.
bool private_net_with_nft() {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq r{};
    snprintf(r.ifr_name, sizeof r.ifr_name, "lo");
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &r) == 0;
    r.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &r) == 0;
    if (fd >= 0) close(fd);
    if (!up) {
        fprintf(stderr, "vud_bench: cannot bring lo up in a new network namespace\n");
        exit(1);
    }
    return nft("add table inet vbench") && nft("delete table inet vbench");
}

// Drops, while it lives, each packet to or from port at random with probability loss, on
// arrival (as the network would, unseen by the sender's stack).
struct TcpLoss {
    bool on = false;
    TcpLoss(uint16_t port, double loss) {
        char c[512];
        auto n = static_cast<unsigned>(std::lround(loss * 1e6));
        snprintf(c, sizeof c,
                 "add table inet vbench; add chain inet vbench in { type filter hook input "
                 "priority 0 ; }; add rule inet vbench in tcp dport %u numgen random mod 1000000 "
                 "lt %u drop; add rule inet vbench in tcp sport %u numgen random mod 1000000 lt "
                 "%u drop",
                 port, n, port, n);
        on = nft(c);
        if (!on) {
            // A row measured without its loss would pass for one with it.
            fprintf(stderr, "vud_bench: nft could not add the loss rule\n");
            exit(1);
        }
    }
    ~TcpLoss() {
        if (on) nft("delete table inet vbench");
    }
    TcpLoss(const TcpLoss &) = delete;
    TcpLoss &operator=(const TcpLoss &) = delete;
};

struct Cond {
    double loss;
    uint32_t delay_ms; // added each way
    bool direct;       // no relay at all
    const char *name() const {
        static thread_local char buf[32];
        if (direct)
            snprintf(buf, sizeof buf, "direct");
        else
            snprintf(buf, sizeof buf, "%g%% %ums", loss * 100, delay_ms);
        return buf;
    }
};

Goodput vud_goodput(const Cond &c, uint32_t size, double seconds) {
    VudPair pair(c.loss, c.delay_ms, c.direct);
    // Steady state: every ring has cycled once, then a little more.
    auto warm_up = [&] {
        double warm_end = now_s() + (g_smoke ? 0.05 : 5.0);
        while (!g_smoke && !pair.cycled() && now_s() < warm_end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sleep_s(g_smoke ? 0.05 : 0.2);
    };
    return four_channel_goodput(pair, VUD_TIMEOUT, size, seconds, warm_up);
}

// ---- TCP + TLS 1.3, one connection carrying the four channels ----

// mss: the segment size the listener announces (0: the link's).
int tcp_listen(uint16_t *port, int mss = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (mss) setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

int tcp_connect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Delays each direction of a TCP stream by delay_ms, holding at most cap bytes in flight (what
// the receiver's window would allow over a real path).
struct DelayProxy {
    int listen_fd, a = -1, b = -1;
    uint16_t port;
    uint32_t delay_ms;
    size_t cap;
    std::atomic<bool> stop{false};
    std::thread threads[2];
    DelayProxy(uint16_t target, uint32_t delay, size_t cap_bytes)
        : delay_ms(delay), cap(cap_bytes) {
        listen_fd = tcp_listen(&port);
        std::thread([this, target] {
            a = accept(listen_fd, nullptr, nullptr);
            b = tcp_connect(target);
            int one = 1;
            setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            threads[0] = std::thread([this] { pump(a, b); });
            threads[1] = std::thread([this] { pump(b, a); });
        }).detach();
    }
    void pump(int from, int to) {
        struct Chunk {
            double at;
            std::vector<uint8_t> data;
            size_t off;
        };
        std::deque<Chunk> q;
        size_t held = 0;
        std::vector<uint8_t> buf(65536);
        while (!stop) {
            double now = now_s();
            while (!q.empty() && q.front().at <= now) {
                Chunk &c = q.front();
                ssize_t n = send(to, c.data.data() + c.off, c.data.size() - c.off,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n <= 0) break;
                c.off += n;
                held -= n;
                if (c.off == c.data.size()) q.pop_front();
            }
            int timeout = 1;
            pollfd p{from, static_cast<short>(held < cap ? POLLIN : 0), 0};
            poll(&p, 1, timeout);
            if (p.revents & POLLIN) {
                ssize_t n = recv(from, buf.data(), std::min(buf.size(), cap - held), MSG_DONTWAIT);
                if (n == 0) return;
                if (n > 0) {
                    q.push_back({now_s() + delay_ms / 1000.0, {buf.begin(), buf.begin() + n}, 0});
                    held += n;
                }
            }
        }
    }
    ~DelayProxy() {
        stop = true;
        for (auto &t : threads)
            if (t.joinable()) t.join();
        for (int fd : {listen_fd, a, b})
            if (fd >= 0) close(fd);
    }
};

// loss > 0 needs g_nft: packets between the server and whoever connects to it (the client, or
// the proxy) are then dropped at random, 1448-byte segments as on an Ethernet path.
struct TlsPair {
    tlsbench::Conn conn;
    DelayProxy *proxy = nullptr;
    TcpLoss *loss = nullptr;
    bool offload_off = false;
    TlsPair(uint32_t delay_ms, double loss_p) {
        uint16_t port;
        offload_off = loss_p > 0;
        if (offload_off) link_offloads("lo", false);
        int l = tcp_listen(&port, offload_off ? 1448 : 0);
        uint16_t to = port;
        if (delay_ms) {
            proxy = new DelayProxy(port, delay_ms, 6u << 20);
            to = proxy->port;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        conn.open(socket(AF_INET, SOCK_STREAM, 0), a, l);
        close(l);
        // After the handshake: a lost SYN would cost a second.
        if (loss_p > 0) loss = new TcpLoss(port, loss_p);
    }
    ~TlsPair() {
        delete loss;
        conn.cut();
        delete proxy;
        if (offload_off) link_offloads("lo", true);
    }
    TlsPair(const TlsPair &) = delete;
    TlsPair &operator=(const TlsPair &) = delete;
};

Goodput tls_goodput(uint32_t delay_ms, double loss, uint32_t size, double seconds) {
    TlsPair pair(delay_ms, loss);
    std::atomic<bool> stop{false}, measuring{false};
    std::atomic<uint64_t> bytes[4] = {};
    std::thread writer([&] {
        std::vector<uint8_t> m(5 + size);
        memcpy(m.data() + 1, &size, 4);
        for (uint8_t ch = 0; !stop; ch = (ch + 1) % 4) {
            m[0] = ch;
            if (SSL_write(pair.conn.client, m.data(), static_cast<int>(m.size())) <= 0) return;
        }
    });
    std::thread reader([&] {
        std::vector<uint8_t> buf(size);
        uint8_t ch;
        uint32_t len;
        while (tlsbench::read_frame(pair.conn.server, &ch, buf.data(), size, &len))
            if (measuring) bytes[ch & 3] += len;
    });
    sleep_s(g_smoke ? 0.05 : 0.3);
    double cpu = measure(measuring, seconds);
    stop = true;
    pair.conn.cut();
    writer.join();
    reader.join();
    return goodput_figures(bytes, seconds, cpu, 0, 0);
}

constexpr uint32_t kFrameBytes = 20000000 / 8 / 60; // 20 Mbit/s at 60 fps
constexpr double kControlEvery = 0.005;

// 64-byte channel-0 messages stamped with their send time, beside 60 fps frames on channel 1.
Latency vud_latency(const Cond &c, double seconds) {
    VudPair pair(c.loss, c.delay_ms, c.direct);
    return stamped_latency(pair, seconds, kFrameBytes, kControlEvery);
}

Latency tls_latency(uint32_t delay_ms, double loss, double seconds) {
    TlsPair pair(delay_ms, loss);
    std::atomic<bool> stop{false};
    std::vector<double> lat;
    std::atomic<uint64_t> video{0};
    // One writer multiplexes both sources, as one TLS connection must.
    std::thread writer([&] {
        std::vector<uint8_t> frame(5 + kFrameBytes, 1);
        frame[0] = 1;
        uint32_t fl = kFrameBytes;
        memcpy(frame.data() + 1, &fl, 4);
        uint8_t m[5 + 64] = {0};
        uint32_t ml = 64;
        memcpy(m + 1, &ml, 4);
        double next_frame = now_s(), next_control = now_s();
        while (!stop) {
            double now = now_s();
            if (now >= next_frame) {
                if (SSL_write(pair.conn.client, frame.data(), static_cast<int>(frame.size())) <= 0)
                    return;
                next_frame += 1.0 / 60;
            } else if (now >= next_control) {
                uint64_t t = now_ns();
                memcpy(m + 5, &t, 8);
                if (SSL_write(pair.conn.client, m, sizeof m) <= 0) return;
                next_control += kControlEvery;
            } else {
                std::this_thread::sleep_for(std::chrono::duration<double>(
                    std::max(0.0, std::min(next_frame, next_control) - now)));
            }
        }
    });
    std::thread reader([&] {
        std::vector<uint8_t> buf(kFrameBytes);
        uint8_t ch;
        uint32_t len;
        while (tlsbench::read_frame(pair.conn.server, &ch, buf.data(), kFrameBytes, &len)) {
            if (ch == 0) {
                uint64_t t;
                memcpy(&t, buf.data(), 8);
                lat.push_back((now_ns() - t) / 1e6);
            } else {
                video += len;
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    pair.conn.cut();
    writer.join();
    reader.join();
    return percentiles(lat, static_cast<double>(video), seconds);
}

// Window over round trip plus acknowledgement delay, four channels.
double ceiling_mbs(uint32_t delay_ms) {
    double window = 1500 * 1193.0;
    double rtt = 2 * delay_ms / 1000.0 + 0.010;
    return 4 * window / rtt / 1e6;
}

void print_machine() {
    printf("machine: %s; %s\n", bench_machine().c_str(), OpenSSL_version(OPENSSL_VERSION));
    printf("both endpoints in one process on loopback; loss and delay added each way by the relay"
           " (VUD) or a delaying TCP proxy holding <= 6 MiB in flight and %s (TCP+TLS); goodput"
           " measured once the rings have cycled (at most 5 s of warm-up)%s\n\n",
           g_nft ? "nftables dropping packets" : "no loss (not root)",
           g_smoke ? "; SMOKE RUN, figures meaningless" : "");
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN); // closing a TLS pair may write to a socket already shut down
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "--benchmark", 11) == 0) g_smoke = true;
    g_nft = private_net_with_nft();
    print_machine();
    const double run = g_smoke ? 0.1 : 1.5;
    // Loss and delay together are measured on the impaired link (vud_link_bench).
    const Cond conds[] = {
        {0, 0, true}, {0, 0, false}, {0, 10, false}, {0, 50, false}, {0.01, 0, false}};
    const uint32_t sizes[] = {1189, 16384, 262144, 1048576};

    printf("Goodput, four channels at once (MB/s; per channel min-max; %% of VUD writes "
           "refused with 2000)\n");
    printf("%-8s %-10s | %9s %15s %8s | %9s %15s %8s | %9s %15s | %9s\n", "size", "path", "VUD",
           "per ch", "refused", "SCTP", "per ch", "refused", "TCP+TLS", "per ch", "ceiling");
    for (uint32_t size : sizes) {
        for (const Cond &c : conds) {
            Goodput v = vud_goodput(c, size, run * (c.delay_ms >= 50 ? 2 : 1));
            Goodput s = sctpxbench::goodput(c.loss, c.delay_ms, c.direct, size,
                                            run * (c.delay_ms >= 50 ? 2 : 1), g_smoke);
            char tls[64], tls_ch[64];
            if (c.loss == 0 || g_nft) {
                Goodput t = tls_goodput(c.delay_ms, c.loss, size, run);
                snprintf(tls, sizeof tls, "%9.1f", t.total_mbs);
                snprintf(tls_ch, sizeof tls_ch, "%6.1f-%-8.1f", t.min_ch, t.max_ch);
            } else {
                snprintf(tls, sizeof tls, "%9s", "n/a");
                snprintf(tls_ch, sizeof tls_ch, "%15s", "(not root)");
            }
            printf("%-8u %-10s | %9.1f %6.1f-%-8.1f %7.1f%% | %9.1f %6.1f-%-8.1f %7.1f%% | %s %s | "
                   "%9.1f\n",
                   size, c.name(), v.total_mbs, v.min_ch, v.max_ch, v.refused, s.total_mbs,
                   s.min_ch, s.max_ch, s.refused, tls, tls_ch, ceiling_mbs(c.delay_ms));
            fflush(stdout);
        }
    }
    if (g_nft)
        printf("TCP+TLS under loss: nftables drops packets at random with that probability each "
               "way, 1448-byte segments, no offload.\n\n");
    else
        printf("TCP+TLS under loss: n/a, no packet-level impairment for TCP here (not root or no "
               "nft).\n\n");

    printf("One-way latency of 64-byte channel-0 messages every 5 ms beside 60 fps video at "
           "20 Mbit/s on channel 1 (ms)\n");
    printf("%-10s | %7s %7s %7s %8s %9s | %8s %7s %7s %9s | %7s %7s %7s %9s | %8s\n", "path",
           "VUD p50", "p99", "p99.9", "samples", "video Mb", "SCTP p50", "p99", "p99.9", "video Mb",
           "TLS p50", "p99", "p99.9", "video Mb", "3 x RTT");
    for (const Cond &c : conds) {
        Latency v = vud_latency(c, g_smoke ? 0.3 : 3.0);
        Latency s = sctpxbench::latency(c.loss, c.delay_ms, c.direct, g_smoke ? 0.3 : 3.0,
                                        kFrameBytes, kControlEvery);
        char tls[96];
        if (c.loss == 0 || g_nft) {
            Latency t = tls_latency(c.delay_ms, c.loss, g_smoke ? 0.3 : 3.0);
            snprintf(tls, sizeof tls, "%7.2f %7.2f %7.2f %9.1f", t.p50, t.p99, t.p999,
                     t.video_mbit);
        } else {
            snprintf(tls, sizeof tls, "%7s %7s %7s %9s", "n/a", "n/a", "n/a", "n/a");
        }
        printf("%-10s | %7.2f %7.2f %7.2f %8zu %9.1f | %8.2f %7.2f %7.2f %9.1f | %s | %8.1f\n",
               c.name(), v.p50, v.p99, v.p999, v.samples, v.video_mbit, s.p50, s.p99, s.p999,
               s.video_mbit, tls, 3 * 2.0 * c.delay_ms);
        fflush(stdout);
    }

    // CPU per GB without the relay: both endpoints and their threads.
    Goodput vcpu = vud_goodput({0, 0, true}, 262144, run);
    Goodput tcpu = tls_goodput(0, 0, 262144, run);
    Goodput scpu = sctpxbench::goodput(0, 0, true, 262144, run, g_smoke);
    printf("\nCPU seconds per GB moved (256 KiB messages, direct, both ends): VUD %.2f, "
           "SCTP %.2f, TCP+TLS %.2f\n",
           vcpu.cpu_per_gb, scpu.cpu_per_gb, tcpu.cpu_per_gb);

    // Memory of an idle connected transport, fresh and once its rings have cycled (target: at
    // most 8 MB, growing with what is in flight, not with the rings), and the cost of idling.
    double before = rss_mb();
    {
        VudPair pair(0, 0, true);
        std::vector<uint8_t> m(1048576), buf(1048576);
        vud_write(pair.a, 0, nullptr, 0, m.data(), 64, 1000);
        vud_read(pair.b, 0, buf.data(), buf.size(), nullptr, 5000);
        sleep_s(0.2);
        double fresh = (rss_mb() - before) / 2;
        for (int round = 0; round < 3; round++)
            for (uint8_t ch = 0; ch < 4; ch++) {
                while (vud_write(pair.a, ch, nullptr, 0, m.data(), m.size(), 1000) != 0) {
                }
                while (vud_write(pair.b, ch, nullptr, 0, m.data(), m.size(), 1000) != 0) {
                }
                vud_read(pair.b, ch, buf.data(), buf.size(), nullptr, 5000);
                vud_read(pair.a, ch, buf.data(), buf.size(), nullptr, 5000);
            }
        sleep_s(0.5); // everything acknowledged: idle again
        double cycled = (rss_mb() - before) / 2;
        double c0 = cpu_s(), t0 = now_s();
        std::this_thread::sleep_for(std::chrono::duration<double>(g_smoke ? 0.3 : 3.0));
        double idle = (cpu_s() - c0) / (now_s() - t0) / 2 * 100;
        printf("RSS per idle connected transport: %.1f MB fresh, %.1f MB once its rings cycled "
               "(target <= 8); idle transport: %.2f%% of a core\n",
               fresh, cycled, idle);
    }
    return 0;
}

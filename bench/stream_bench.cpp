// One stream from a game-mode host to a client, both through libvobrin.so, at 720p60 and 1080p60,
// on loopback and through the UDP impairment relay (1% loss and 20 ms each way, both
// directions): frames handed to the client per second, the latency from the host's submit call
// to the decoded frame's callback (p50 and p99, in ms and in frame intervals), the frames lost,
// the bitrate, and the client process's CPU per decoded frame (host and client in two
// processes) beside ffmpeg's own single-threaded decode of a clip of the same size and bitrate
// made at run time. Each figure is the median of several runs; the targets are printed
// beside them.
//
// Run with no arguments for the full figures. Any --benchmark_* argument (scripts/bench's smoke
// mode) runs each case once for a second.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/machine.h"
#include "bench/timing.h"
#include "fixtures/child_process.h"
#include "fixtures/stream/stream_harness.h"

namespace {

constexpr uint32_t kDelayMs = 20;
constexpr double kLoss = 0.01;

struct Case {
    const char *name;
    uint32_t width, height;
    bool impaired;
};
constexpr Case kCases[] = {{"720p60 loopback", 1280, 720, false},
                           {"720p60 impaired", 1280, 720, true},
                           {"1080p60 loopback", 1920, 1080, false},
                           {"1080p60 impaired", 1920, 1080, true}};

struct Figures {
    double fps = 0, p50 = 0, p99 = 0, mbps = 0, lost_pct = 0, cpu_ms = 0, encode_ms = 0,
           decode_ms = 0;
    bool ok = false;
};

Figures run_case(const Case &c, double seconds) {
    StreamOptions o;
    o.width = c.width;
    o.height = c.height;
    o.client_process = true;
    o.impaired = c.impaired;
    o.impairment.loss = kLoss;
    o.impairment.delay_ms = kDelayMs;
    // The bottleneck queue holds a second of 1080p video so that delay, not the queue, shapes it.
    o.impairment.queue_bytes = 4 * 1024 * 1024;
    Figures f;
    StreamHarness h;
    std::string error;
    if (!h.start(o, &error) || !h.connect(&error)) {
        fprintf(stderr, "stream_bench: %s: %s\n", c.name, error.c_str());
        return f;
    }
    StreamReport r = h.measure(seconds);
    h.stop();
    if (r.submitted == 0 || r.width == 0) {
        fprintf(stderr, "stream_bench: %s: no frames reached the client\n", c.name);
        return f;
    }
    f.fps = r.fps;
    f.p50 = r.latency_p50_ms;
    f.p99 = r.latency_p99_ms;
    f.mbps = r.mbps;
    f.lost_pct = 100.0 * r.lost / r.submitted;
    f.cpu_ms = r.client_cpu_ms_per_frame;
    f.encode_ms = r.encode_ms;
    f.decode_ms = r.decode_ms;
    f.ok = true;
    return f;
}

// ffmpeg's own single-threaded decode of a clip made now at the size and bitrate: CPU ms per
// frame, the median of decodes runs, or a negative value when ffmpeg failed.
double ffmpeg_decode_ms(uint32_t width, uint32_t height, double mbps, int frames, int decodes) {
    char dir[] = "/tmp/vobrin-stream-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return -1;
    std::string clip = std::string(dir) + "/clip.h264";
    char size[32], rate[32];
    snprintf(size, sizeof size, "%ux%u", width, height);
    snprintf(rate, sizeof rate, "%.0fk", mbps * 1000);
    double result = -1;
    {
        ChildProcess make;
        if (make.start({"ffmpeg",
                        "-hide_banner",
                        "-loglevel",
                        "error",
                        "-y",
                        "-f",
                        "lavfi",
                        "-i",
                        "testsrc2=size=" + std::string(size) + ":rate=60",
                        "-frames:v",
                        std::to_string(frames),
                        "-c:v",
                        "libx264",
                        "-preset",
                        "veryfast",
                        "-tune",
                        "zerolatency",
                        "-pix_fmt",
                        "yuv420p",
                        "-b:v",
                        rate,
                        "-maxrate",
                        rate,
                        "-bufsize",
                        rate,
                        clip}) &&
            make.wait_exit(300000) == 0) {
            std::vector<double> runs;
            for (int i = 0; i < decodes; i++) {
                ChildProcess decode;
                if (!decode.start({"ffmpeg", "-hide_banner", "-benchmark", "-threads", "1", "-i",
                                   clip, "-f", "null", "-"}) ||
                    decode.wait_exit(300000) != 0)
                    break;
                std::string line = decode.wait_line("bench: utime=", 0);
                double user = 0, sys = 0;
                if (sscanf(line.c_str() + line.find("bench:"), "bench: utime=%lfs stime=%lfs",
                           &user, &sys) == 2)
                    runs.push_back((user + sys) * 1000 / frames);
            }
            if (!runs.empty()) result = median(runs);
        }
    }
    unlink(clip.c_str());
    rmdir(dir);
    return result;
}

const char *verdict(bool met) {
    return met ? "met" : "MISSED";
}

} // namespace

int main(int argc, char **argv) {
    int child = stream_client_main(argc, argv);
    if (child >= 0) return child;
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool smoke = bench_smoke(argc, argv);
    const int runs = smoke ? 1 : 3;
    const double seconds = smoke ? 1 : 10;

    printf("Stream from a game-mode host to a client (two processes, libvobrin.so), %d run%s of "
           "%.0f s each, medians%s\n",
           runs, runs > 1 ? "s" : "", seconds, smoke ? "; SMOKE RUN, figures meaningless" : "");
    printf("  %s\n", bench_machine().c_str());
    printf("  impaired: through the UDP impairment relay, %.0f%% loss and %u ms each way\n",
           kLoss * 100, kDelayMs);
    printf("  T: the frame interval; encode and decode: the host's and the client's own times as "
           "the client's status gives them\n");
    printf("  %-18s %6s %15s %15s %7s %6s %7s %7s %11s %11s %6s\n", "case", "fps", "p50 ms (xT)",
           "p99 ms (xT)", "Mbit/s", "lost%", "encode", "decode", "client CPU", "ffmpeg CPU",
           "ratio");
    printf("  %-18s %6s %15s %15s %7s %6s %7s %7s %11s %11s %6s\n", "", "", "", "", "", "", "ms",
           "ms", "ms/frame", "ms/frame", "");

    const double interval = 1000.0 / 60;
    Figures results[std::size(kCases)];
    double ffmpeg_ms[2] = {-1, -1}; // 720p, 1080p
    int status = 0;
    for (size_t i = 0; i < std::size(kCases); i++) {
        const Case &c = kCases[i];
        std::vector<double> fps, p50, p99, mbps, lost, cpu, encode, decode;
        for (int run = 0; run < runs; run++) {
            Figures f = run_case(c, seconds);
            if (!f.ok) continue;
            fps.push_back(f.fps);
            p50.push_back(f.p50);
            p99.push_back(f.p99);
            mbps.push_back(f.mbps);
            lost.push_back(f.lost_pct);
            cpu.push_back(f.cpu_ms);
            encode.push_back(f.encode_ms);
            decode.push_back(f.decode_ms);
        }
        if (fps.empty()) {
            printf("  %-18s no figures: the stream did not run\n", c.name);
            status = 1;
            continue;
        }
        Figures &m = results[i];
        m = {median(fps), median(p50),    median(p99),    median(mbps), median(lost),
             median(cpu), median(encode), median(decode), true};
        double &ff = ffmpeg_ms[c.height > 720 ? 1 : 0];
        if (!c.impaired)
            ff = ffmpeg_decode_ms(c.width, c.height, m.mbps > 0 ? m.mbps : 10, smoke ? 30 : 600,
                                  smoke ? 1 : 5);
        char ratio[16] = "-";
        if (ff > 0 && m.cpu_ms > 0) snprintf(ratio, sizeof ratio, "%.2f", m.cpu_ms / ff);
        char p50s[32], p99s[32];
        snprintf(p50s, sizeof p50s, "%.1f (%.2f)", m.p50, m.p50 / interval);
        snprintf(p99s, sizeof p99s, "%.1f (%.2f)", m.p99, m.p99 / interval);
        printf("  %-18s %6.1f %15s %15s %7.1f %6.2f %7.1f %7.1f %11.2f %11.2f %6s\n", c.name, m.fps,
               p50s, p99s, m.mbps, m.lost_pct, m.encode_ms, m.decode_ms, m.cpu_ms, ff, ratio);
    }

    printf("Targets\n");
    const Figures &hd = results[2];
    if (hd.ok)
        printf("  1080p60 loopback: p50 %.1f <= %.1f ms (1 interval) %s; p99 %.1f <= %.1f ms (2) "
               "%s; %.1f >= %.1f fps %s\n",
               hd.p50, interval, verdict(hd.p50 <= interval), hd.p99, 2 * interval,
               verdict(hd.p99 <= 2 * interval), hd.fps, 0.95 * 60, verdict(hd.fps >= 57));
    const double rtt = 2.0 * kDelayMs;
    for (size_t i : {size_t(1), size_t(3)}) {
        const Figures &f = results[i];
        if (!f.ok) continue;
        double p50_target = kDelayMs + interval, p99_target = kDelayMs + interval + 2 * rtt;
        printf("  %s: p50 %.1f <= %.1f ms (20 ms + 1 interval) %s; p99 %.1f <= %.1f ms (+ 2 "
               "round trips) %s\n",
               kCases[i].name, f.p50, p50_target, verdict(f.p50 <= p50_target), f.p99, p99_target,
               verdict(f.p99 <= p99_target));
    }
    for (size_t i : {size_t(0), size_t(2)}) {
        const Figures &f = results[i];
        double ff = ffmpeg_ms[i == 0 ? 0 : 1];
        if (!f.ok || ff <= 0 || f.cpu_ms <= 0) continue;
        printf("  %s: client CPU %.2f ms/frame <= 2 x ffmpeg's %.2f %s\n", kCases[i].name, f.cpu_ms,
               ff, verdict(f.cpu_ms <= 2 * ff));
    }
    return status;
}

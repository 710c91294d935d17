// Desktop mode on a 1920x1080 Xvfb: the display-capture source's frames per second and CPU time
// per frame beside ffmpeg's own x11grab of the same display (CPU time counts the capturing
// process and the X server, which does the copy for both); then a desktop-mode host streaming
// that display to a client through the signalling relay: glass to glass (a counter drawn on the
// root window until the client decodes it) and input (a client's motion until the X server
// reports it to a window of its own), as multiples of the 60 Hz frame interval.
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/child_process.h"
#include "fixtures/client_sink.h"
#include "fixtures/relay/relay.h"
#include "fixtures/stun_server.h"
#include "fixtures/x_verifier.h"
#include "fixtures/xvfb.h"
#include "machine.h"
#include "session/media/display_capture.h"
#include "session/media/frame_source.h"
#include "timing.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr double kRate = 60;

double cpu_ms(int who) {
    rusage u;
    getrusage(who, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// User and system time of another process so far.
double process_cpu_ms(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE *f = fopen(path, "r");
    if (f == nullptr) return 0;
    char buf[1024] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char *p = strrchr(buf, ')'); // the name may hold blanks
    unsigned long utime = 0, stime = 0;
    if (p == nullptr ||
        sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return 0;
    return double(utime + stime) * 1e3 / double(sysconf(_SC_CLK_TCK));
}

struct run {
    double fps = 0;
    double cpu_per_frame_ms = 0; // the capturing process and the server
};

// The source as the video thread drives it: a wait, then the frame when a new one came.
run capture_run(pid_t server, double seconds) {
    frame_source *src = frame_source_create(FRAME_SOURCE_CAPTURE, 0);
    VobrinOutput out{};
    VobrinGetOutputs(&out, 1);
    run r;
    if (src->ops.open(&src->ctx, &out) != 0) {
        frame_source_destroy(&src);
        return r;
    }
    const source_frame *frame = nullptr;
    // A new frame is a new texture. The last one is kept until then, so that the new one
    // cannot be made at its address.
    id last = nullptr;
    auto until = [&](double end_ms, int *frames) {
        while (now_ms() < end_ms) {
            frame_info info{};
            src->ops.wait_frame(src->ctx, 0, nullptr, &info);
            if (!info.new_frame) continue;
            src->ops.get_frame(src->ctx, 0, &frame);
            if (frame->metal == last) continue;
            (*frames)++;
            objc_release(last);
            last = objc_retain(frame->metal);
        }
    };
    int warm = 0;
    until(now_ms() + 300, &warm);
    int frames = 0;
    double cpu0 = cpu_ms(RUSAGE_SELF), server0 = process_cpu_ms(server), t0 = now_ms();
    until(t0 + seconds * 1e3, &frames);
    double wall = now_ms() - t0;
    double cpu = cpu_ms(RUSAGE_SELF) - cpu0 + process_cpu_ms(server) - server0;
    objc_release(last);
    src->ops.close(&src->ctx);
    frame_source_destroy(&src);
    r.fps = frames * 1e3 / wall;
    r.cpu_per_frame_ms = frames > 0 ? cpu / frames : 0;
    return r;
}

// ffmpeg's x11grab into the null muxer for the given time; frames and CPU (its own and the
// server's) of the whole run.
bool x11grab(const std::string &display, pid_t server, double seconds, int *frames,
             double *cpu) {
    ChildProcess ff;
    char size[32], duration[32];
    snprintf(size, sizeof size, "%dx%d", kWidth, kHeight);
    snprintf(duration, sizeof duration, "%.3f", seconds);
    double children0 = cpu_ms(RUSAGE_CHILDREN), server0 = process_cpu_ms(server);
    if (!ff.start({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "x11grab",
                   "-framerate", "60", "-video_size", size, "-i", display, "-t", duration,
                   "-progress", "pipe:1", "-f", "null", "-"}))
        return false;
    if (ff.wait_exit(int(seconds * 1e3) + 20000) != 0) return false;
    *cpu = cpu_ms(RUSAGE_CHILDREN) - children0 + process_cpu_ms(server) - server0;
    *frames = 0;
    for (const std::string &line : ff.lines())
        if (line.rfind("frame=", 0) == 0) *frames = atoi(line.c_str() + 6);
    return *frames > 0;
}

// The start-up cost cancels out: the difference of a short and a long run.
run x11grab_run(const std::string &display, pid_t server, double seconds) {
    run r;
    int f1 = 0, f2 = 0;
    double c1 = 0, c2 = 0;
    if (!x11grab(display, server, 0.5, &f1, &c1) ||
        !x11grab(display, server, 0.5 + seconds, &f2, &c2) || f2 <= f1)
        return r;
    r.fps = (f2 - f1) / seconds;
    r.cpu_per_frame_ms = (c2 - c1) / (f2 - f1);
    return r;
}

constexpr const char *kRelayConfig =
    R"({"users": [{"token": "desk-host", "user_id": 1, "name": "host", "host_peer_id": "h-desk"},
                  {"token": "desk-client", "user_id": 2, "name": "guest"}],
        "skip_approval": true,
        "default_permissions": {"gamepad": true, "keyboard": true, "mouse": true}})";
constexpr int kBits = 8, kBlock = 64; // the counter: 8 blocks, white for a 1

double interval_ms() {
    return 1e3 / kRate;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

VobrinInstance *make_instance(const Relay &relay, const StunServer &stun, bool host) {
    VobrinConfig config = {0, 0, 0};
    std::string json = "{\"ssHost\": \"127.0.0.1\", \"ssPort\": " + std::to_string(relay.port) +
                       ", \"ssInsecure\": true, \"stunAddress\": \"127.0.0.1\", \"stunPort\": " +
                       std::to_string(stun.port()) + ", \"hostMacOS\": " +
                       (host ? "true" : "false") + "}";
    VobrinInstance *in = nullptr;
    return VobrinInit(0x50001, &config, json.c_str(), &in) == VOBRIN_OK ? in : nullptr;
}

// The counter the client's frames show, and when each value first arrived.
struct seen_counter {
    std::mutex mutex;
    std::condition_variable changed;
    int value = -1;
    double at = 0;
    uint32_t width = 0, height = 0;

    void on_frame(const VobrinFrame *f, const uint8_t *planes) {
        if (f->width < kBits * kBlock || f->height < kBlock) return;
        int v = 0;
        for (int i = 0; i < kBits; i++)
            if (planes[size_t(kBlock / 2) * f->fullWidth + size_t(i * kBlock + kBlock / 2)] > 128)
                v |= 1 << i;
        std::lock_guard<std::mutex> lock(mutex);
        width = f->width;
        height = f->height;
        if (v != value) {
            value = v;
            at = now_ms();
            changed.notify_all();
        }
    }
    // When v first showed; 0 when it did not within timeout_ms.
    double wait(int v, int timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex);
        bool ok = changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                   [&] { return value == v; });
        return ok ? at : 0;
    }
};

void draw_counter(XVerifier &v, int value) {
    for (int i = 0; i < kBits; i++)
        v.fill_root(i * kBlock, 0, kBlock, kBlock, (value >> i) & 1 ? 0xffffff : 0x000000);
}

struct latencies {
    std::vector<double> glass, input; // in frame intervals
    bool ok = false;
};

latencies stream_latencies(XVerifier &verifier, bool smoke) {
    latencies out;
    Relay relay;
    StunServer stun;
    std::string error;
    if (!relay.start(kRelayConfig) || !stun.start(&error)) {
        fprintf(stderr, "desktop_bench: no relay or STUN server %s\n", error.c_str());
        return out;
    }
    VobrinInstance *host = make_instance(relay, stun, true);
    VobrinInstance *client = make_instance(relay, stun, false);
    if (host == nullptr || client == nullptr ||
        VobrinHostStart(host, VOBRIN_HOST_DESKTOP, nullptr, "desk-host") != 0) {
        fprintf(stderr, "desktop_bench: no host\n");
        return out;
    }
    // The service knows the host before the client asks for it.
    relay.wait_events({"\"event\":\"recv\"", "\"peer\":\"h-desk\"", "\"action\":\"conn_update\""}, 1,
                      20000);
    VobrinClientConfig config{};
    config.video[0].decoderIndex = config.video[1].decoderIndex = VOBRIN_DECODER_HARDWARE;
    config.protocol = VOBRIN_PROTO_VUD;
    seen_counter seen;
    {
        ClientSink sink(client, 0,
                        [&](const VobrinFrame *f, const uint8_t *planes) { seen.on_frame(f, planes); });
        if (VobrinClientConnect(client, &config, "desk-client", "h-desk") == 0) {
            const int samples = smoke ? 5 : 120;
            draw_counter(verifier, 0);
            out.ok = seen.wait(0, 30000) != 0;
            // Drawn at times spread over the refresh interval, each once the last was seen.
            for (int k = 1; out.ok && k <= samples; k++) {
                std::this_thread::sleep_for(std::chrono::microseconds((k * 7919) % 16667));
                int value = k % (1 << kBits);
                draw_counter(verifier, value);
                double drawn = now_ms();
                double at = seen.wait(value, 5000);
                if (at == 0) {
                    out.ok = false;
                    break;
                }
                out.glass.push_back((at - drawn) / interval_ms());
            }
            // The client's motions at the frame's own size (no view set) reach the window.
            for (int k = 0; out.ok && k < samples; k++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                VobrinMessage m{};
                m.type = VOBRIN_MSG_MOUSE_MOTION;
                m.u.mouseMotion.x = 100 + k % 800;
                m.u.mouseMotion.y = 300 + k % 2;
                double sent = now_ms();
                if (VobrinClientSendMessage(client, &m) != 0) {
                    out.ok = false;
                    break;
                }
                bool found = false;
                verifier.events_until(
                    [&](const XEvent &e) {
                        return e.type == MotionNotify && e.xmotion.x_root == m.u.mouseMotion.x &&
                               e.xmotion.y_root == m.u.mouseMotion.y;
                    },
                    5000, &found);
                if (!found) {
                    out.ok = false;
                    break;
                }
                out.input.push_back((now_ms() - sent) / interval_ms());
            }
        }
        sink.stop();
    }
    VobrinDestroy(client);
    VobrinDestroy(host);
    return out;
}

} // namespace

int main(int argc, char **argv) {
    bool smoke = bench_smoke(argc, argv);
    Xvfb x;
    std::string error;
    if (!x.start(kWidth, kHeight, &error)) {
        fprintf(stderr, "desktop_bench: %s\n", error.c_str());
        return 1;
    }
    x.export_display();
    XVerifier verifier;
    if (!verifier.open(x.display(), &error)) {
        fprintf(stderr, "desktop_bench: %s\n", error.c_str());
        return 1;
    }
    verifier.fill_root(0, 0, kWidth, kHeight, 0x336699);
    verifier.fill_root(100, 100, 400, 300, 0xffcc00);

    const int runs = smoke ? 1 : 3;
    const double seconds = smoke ? 0.5 : 3;
    std::vector<double> ours_fps, ours_cpu, ff_fps, ff_cpu;
    for (int i = 0; i < runs; i++) {
        run a = capture_run(x.pid(), seconds);
        run b = x11grab_run(x.display(), x.pid(), seconds);
        ours_fps.push_back(a.fps);
        ours_cpu.push_back(a.cpu_per_frame_ms);
        ff_fps.push_back(b.fps);
        ff_cpu.push_back(b.cpu_per_frame_ms);
    }
    printf("Desktop capture of a %dx%d Xvfb on %s, medians of %d runs of %.1f s "
           "(targets: CPU per frame <= 1.5x x11grab's at >= 0.95 of %.0f frames/s)\n",
           kWidth, kHeight, bench_machine().c_str(), runs, seconds, kRate);
    printf("%-22s %10s %12s %18s\n", "", "frames/s", "of 60 Hz", "CPU ms per frame");
    double of = median(ours_fps), oc = median(ours_cpu), ff = median(ff_fps),
           fc = median(ff_cpu);
    printf("%-22s %10.1f %12.3f %18.3f\n", "display capture", of, of / kRate, oc);
    printf("%-22s %10.1f %12.3f %18.3f\n", "ffmpeg x11grab", ff, ff / kRate, fc);
    printf("%-22s %10s %12s %18.2f\n", "ratio (capture/x11grab)", "", "", fc > 0 ? oc / fc : 0);

    if (!verifier.take_input(10000)) {
        fprintf(stderr, "desktop_bench: the verifier's window did not map\n");
        return 1;
    }
    verifier.fill_root(0, 0, kWidth, kHeight, 0x336699);
    latencies l = stream_latencies(verifier, smoke);
    if (!l.ok) {
        fprintf(stderr, "desktop_bench: the desktop stream did not carry the counter or the input\n");
        return 1;
    }
    printf("\nDesktop host to client through the relay, in %.2f ms frame intervals "
           "(targets: glass to glass p50 <= 2, p99 <= 3; input p99 <= 0.5)\n",
           interval_ms());
    printf("%-22s %8s %8s %8s %8s\n", "", "samples", "p50", "p99", "max");
    printf("%-22s %8zu %8.2f %8.2f %8.2f\n", "glass to glass", l.glass.size(),
           percentile(l.glass, 0.5), percentile(l.glass, 0.99), percentile(l.glass, 1));
    printf("%-22s %8zu %8.2f %8.2f %8.2f\n", "input to X event", l.input.size(),
           percentile(l.input, 0.5), percentile(l.input, 0.99), percentile(l.input, 1));
    return 0;
}

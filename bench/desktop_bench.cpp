// Desktop mode on a 1920x1080 Xvfb: the display-capture source's frames per second and CPU time
// per frame beside ffmpeg's own x11grab of the same display. CPU time counts the capturing
// process and the X server, which does the copy for both.
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures/child_process.h"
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
    return 0;
}

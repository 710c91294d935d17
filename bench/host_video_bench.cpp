// The host's video path at 1080p60: CPU time per frame of a stream's video thread and its
// encoder's worker with 1, 8 and 20 raw guests and 20 MPEG-TS guests, beside the ffmpeg
// program's libx264 on the same BGRA frames at the same settings; frames per second; the
// application's submit latency while it encodes. Guests are test guests on direct VUD
// connections over loopback. The GL copies run on Mesa's own threads (a GPU's work on the
// real platform) and are not counted; the readback into the encoder is.
#include <dirent.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "bench/ffmpeg_x264.h"
#include "bench/machine.h"
#include "bench/timing.h"
#include "fixtures/test_guest.h"
#include "session/control.h"
#include "session/host/host_session.h"

namespace {

using testguest::GuestOptions;
using testguest::HostOptions;
using testguest::TestGuest;
using testguest::TestHost;

constexpr uint32_t kWidth = 1920, kHeight = 1080, kPictures = 8;
constexpr int kFps = 60, kBitrate = 10;

// The threads of the encoder stand-in's compression sessions.
std::set<int> encoder_workers() {
    std::set<int> out;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char path[300], name[32] = "";
            snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
            if (FILE *f = fopen(path, "r")) {
                if (fgets(name, sizeof name, f) == nullptr) name[0] = 0;
                fclose(f);
            }
            if (strncmp(name, "vt-compress", 11) == 0) out.insert(atoi(e->d_name));
        }
        closedir(d);
    }
    return out;
}

// A thread's CPU time in ms, by its id (any thread of this process); -1 once it is gone.
double thread_cpu_ms(int tid) {
    const clockid_t clock = clockid_t((~unsigned(tid)) << 3) | 6; // per-thread scheduler clock
    timespec ts;
    if (clock_gettime(clock, &ts) != 0) return -1;
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double pthread_cpu_ms(pthread_t thread) {
    clockid_t clock;
    timespec ts;
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

struct Measured {
    double fps = 0;
    double cpu_ms = 0;                   // per frame
    double thread_ms = 0, worker_ms = 0; // of which the video thread's and the worker's
    double submit_p50_ms = 0, submit_p99_ms = 0;
    bool ok = false;
};

Measured measure(int guests, int32_t container, double window_s) {
    Measured out;
    HostOptions ho;
    ho.width = kWidth;
    ho.height = kHeight;
    ho.textures = kPictures;
    ho.encoder_bitrate = kBitrate;
    ho.fps = kFps;
    TestHost host(ho);
    if (!host.ok()) return out;
    host_session *s = host.session();
    {
        // The encoder runs at the configured rate from the first frame, as ffmpeg does, instead
        // of climbing there from the adaptation's floor.
        zvk_mutex_guard lock(s->guest_mutex_1);
        s->settings.values[8] = kBitrate;
    }
    std::vector<std::unique_ptr<TestGuest>> list;
    for (int i = 0; i < guests; i++) {
        GuestOptions go;
        go.id = uint32_t(i + 1);
        go.direct = true;
        go.keep_video = false;
        list.push_back(std::make_unique<TestGuest>(host.instance(), go));
    }
    for (auto &g : list)
        if (!g->join(container)) return out;
    TestGuest &first = *list.front();
    if (!first.wait_video(0, 60, 30000)) return out;
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the joins' encoder restarts settle

    const pthread_t video = ZVK_ThreadGetID(s->streams[0].thread);
    std::map<int, double> start;
    for (int tid : encoder_workers())
        start[tid] = thread_cpu_ms(tid);
    const double video0 = pthread_cpu_ms(video);
    const size_t frames0 = first.count(1);
    const size_t submits0 = host.submit_latencies_us().size();
    const double t0 = now_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(int(window_s * 1000)));
    const double t1 = now_ms();
    const size_t frames1 = first.count(1);
    const double thread = pthread_cpu_ms(video) - video0;
    double worker = 0;
    for (int tid : encoder_workers()) {
        double now = thread_cpu_ms(tid);
        if (now < 0) continue;
        auto it = start.find(tid);
        worker += now - (it == start.end() ? 0 : it->second);
    }
    const double cpu = thread + worker;
    std::vector<double> lat = host.submit_latencies_us();
    lat.erase(lat.begin(), lat.begin() + long(std::min(submits0, lat.size())));
    const size_t frames = frames1 - frames0;
    if (frames == 0) return out;
    out.fps = double(frames) / ((t1 - t0) / 1000);
    out.cpu_ms = cpu / double(frames);
    out.thread_ms = thread / double(frames);
    out.worker_ms = worker / double(frames);
    out.submit_p50_ms = pct(lat, 0.5) / 1000;
    out.submit_p99_ms = pct(lat, 0.99) / 1000;
    out.ok = true;
    host.stop_submits();
    return out;
}

} // namespace

int main(int argc, char **argv) {
    const bool smoke = bench_smoke(argc, argv);
    const double window = smoke ? 0.5 : 6;
    printf("\nHost video path, %ux%u at %d fps, %d Mbit/s, moving pattern (%s)\n", kWidth, kHeight,
           kFps, kBitrate, bench_machine().c_str());
    printf("CPU per frame: the stream's video thread and its encoder's worker (median of %d runs); "
           "ffmpeg: the program's libx264 (preset %s, one thread) on the same BGRA frames\n",
           smoke ? 1 : 3, vobrin_vt_x264_preset());

    std::vector<std::vector<uint8_t>> pictures;
    {
        HostOptions ho;
        ho.width = kWidth;
        ho.height = kHeight;
        ho.textures = kPictures;
        ho.submit = false;
        TestHost maker(ho);
        for (uint32_t i = 0; i < kPictures; i++)
            pictures.push_back(maker.picture(i));
    }
    ffmpeg_x264_run ref = ffmpeg_x264([&](size_t n) { return pictures[n % kPictures].data(); },
                                      kWidth, kHeight, smoke ? 30 : 600, float(kBitrate), kFps);

    printf("%-16s | %8s | %12s | %15s | %9s | %14s | %6s | %s\n", "guests", "frames/s",
           "CPU ms/frame", "thread / worker", "x ffmpeg", "per guest more", "bound",
           "submit p50 / p99 ms");
    printf("%-16s | %8.1f | %12.2f | %15s | %9.2f | %14s | %6s |\n", "ffmpeg libx264", ref.fps,
           ref.cpu_ms, "", 1.0, "", "");
    struct Row {
        const char *name;
        int guests;
        int32_t container;
        double bound; // of ffmpeg's CPU: the whole (1 guest) or each further guest
    } rows[] = {{"1 raw", 1, VOBRIN_CONTAINER_RAW, 1.5},
                {"8 raw", 8, VOBRIN_CONTAINER_RAW, 0.05},
                {"20 raw", 20, VOBRIN_CONTAINER_RAW, 0.05},
                {"20 MPEG-TS", 20, VOBRIN_CONTAINER_MPEGTS, 0.1}};
    double one = 0;
    const int runs = smoke ? 1 : 3;
    for (const Row &r : rows) {
        // The run of median CPU per frame among a few.
        std::vector<Measured> all;
        for (int i = 0; i < runs; i++)
            if (Measured m = measure(r.guests, r.container, window); m.ok) all.push_back(m);
        std::sort(all.begin(), all.end(),
                  [](const Measured &a, const Measured &b) { return a.cpu_ms < b.cpu_ms; });
        Measured m = all.empty() ? Measured{} : all[all.size() / 2];
        if (!m.ok) {
            printf("%-16s | failed\n", r.name);
            continue;
        }
        const double ratio = ref.cpu_ms > 0 ? m.cpu_ms / ref.cpu_ms : 0;
        char more[32] = "";
        if (r.guests == 1)
            one = m.cpu_ms;
        else if (one > 0 && ref.cpu_ms > 0)
            snprintf(more, sizeof more, "%.3f", (m.cpu_ms - one) / (r.guests - 1) / ref.cpu_ms);
        char split[32];
        snprintf(split, sizeof split, "%.2f / %.2f", m.thread_ms, m.worker_ms);
        printf("%-16s | %8.1f | %12.2f | %15s | %9.2f | %14s | %6.2f | %.2f / %.2f\n", r.name,
               m.fps, m.cpu_ms, split, ratio, more, r.bound, m.submit_p50_ms, m.submit_p99_ms);
    }
    printf("bounds: 1 guest at most 1.5 x ffmpeg's CPU per frame; each further guest at most 0.05 "
           "(raw) or 0.1 (MPEG-TS) of it; at least %.0f frames/s; submit p99 at most %.2f ms\n",
           0.95 * kFps, 1000.0 / kFps / 4);
    return 0;
}

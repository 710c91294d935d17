/*
 * Measures the speed, latency, output rate and memory of vte_encode and prints them as tables; the
 * bounds are printed beside the figures, not enforced. encode_bench_rows makes the pictures first
 * and hands the same Frames to run_metal, run_ffmpeg and run_gl, so the compared paths get the
 * same pixels. run_metal opens and closes its own encoder on each call and returns a Run, from
 * which pct and rate_mbit derive latencies and bit rates. The memory part drives an encoder
 * itself, because its readings have to be taken while that encoder is still open.
 */
#include "bench/encode_bench.h"

#include "bench/ffmpeg_x264.h"
#include "bench/timing.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "Metal/mtl_texture.h"
#include "fixtures/gl_context.h"
#include "fixtures/metal_texture.h"
#include "fixtures/picture.h"
#include "session/media/vt_encoder.h"

namespace {

// Picks the nearest rank from a sorted copy, so the caller's order is kept. With 600 values, p =
// 0.99 gives 0.99 * 599 + 0.5 = 593.51, thus index 593. No values give 0.
double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = size_t(p * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

enum class Content { Pattern, Noise };

// A few pictures made up front, so that making them costs nothing in the loop.
struct Frames {
    Frames(uint32_t w, uint32_t h, Content c, int count = 8) : width(w), height(h) {
        for (int i = 0; i < count; ++i) {
            // The cast comes first so that the whole product is computed in size_t; a 1080p
            // picture takes 8,294,400 bytes.
            pictures.emplace_back(size_t(w) * h * 4);
            if (c == Content::Pattern)
                picture_pattern(pictures.back().data(), w, h, w * 4, uint32_t(i * 9));
            else
                picture_noise(pictures.back().data(), w, h, w * 4, uint32_t(i));
        }
    }
    // Wraps around, so a run can be longer than the set: with 8 pictures, n = 9 gives picture 1.
    // The set must not be empty, or the modulo divides by zero.
    const uint8_t *at(size_t n) const { return pictures[n % pictures.size()].data(); }
    uint32_t width, height;
    std::vector<std::vector<uint8_t>> pictures;
};

// Owns one device and one texture for a run. The frame refers to that same texture, so upload
// changes what the next vte_encode of the frame reads, without touching the frame itself.
struct Metal {
    Metal(uint32_t w, uint32_t h) : width(w), height(h) {
        device = MTLCreateSystemDefaultDevice();
        texture = metal_bgra_texture(device, w, h);
        frame.type = SOURCE_DEVICE_METAL;
        frame.metal = texture;
    }
    ~Metal() {
        objc_release(texture);
        objc_release(device);
    }
    void upload(const uint8_t *bgra) { metal_upload(texture, bgra, width, height); }
    uint32_t width, height;
    id device = nullptr, texture = nullptr;
    source_frame frame{};
};

// The results of one run_metal. A run whose encoder did not start leaves everything at 0 or empty,
// so readers have to cope with empty vectors.
struct Run {
    double fps = 0;
    std::vector<double> call_ms; // every call after the key frame's
    // The time of the call that gave the first access unit, kept apart so that it does not distort
    // the percentiles.
    double key_ms = 0;
    std::vector<size_t> sizes; // every access unit, in order
    // Averages per access unit produced, not per call.
    double convert_us = 0, encode_us = 0, package_us = 0;
    int failures = 0;
};

// Drives vte_encode as the host video thread does (one frame in flight), from a Metal texture
// refreshed before each call; the upload stands in for the frame source and is not timed.
// step_at/step_to: an update_bitrate before that frame.
Run run_metal(const Frames &frames, int count, float mbit, int fps, int step_at = -1,
              float step_to = 0) {
    Run r;
    // Declared before the encoder is made and released on return, so the device and texture
    // outlive the encoder, which vte_destroy closes earlier.
    Metal src(frames.width, frames.height);
    encoder_params p{};
    p.fps = fps;
    p.bitrate = mbit;
    p.current_bitrate = mbit;
    void *ctx = nullptr;
    source_device dev{SOURCE_DEVICE_METAL, src.device};
    if (vte_init(&ctx, &dev, frames.width, frames.height, 5, &p) != 0) return r;
    vte_update_bitrate(ctx, &p); // the host's first limit: the stream's rate
    double busy = 0, conv = 0, enc = 0, pack = 0;
    int produced = 0;
    // Makes count + 1 calls: the first output goes to key_ms, which leaves count latencies when
    // every call gives an output.
    for (int n = 0; n <= count; ++n) {
        // The default step_at of -1 never matches, as n starts at 0, so the rate then stays
        // constant.
        if (n == step_at) {
            p.current_bitrate = step_to;
            vte_update_bitrate(ctx, &p);
        }
        src.upload(frames.at(size_t(n)));
        const uint8_t *data;
        uint32_t size;
        double t0 = now_ms();
        int32_t rc = vte_encode(ctx, &src.frame, &data, &size);
        double dt = now_ms() - t0;
        // Calls without an output count here too, so their time lowers fps even though they add
        // nothing to call_ms.
        busy += dt;
        if (rc == 0) {
            r.sizes.push_back(size);
            ++produced;
            if (produced == 1)
                r.key_ms = dt;
            else
                r.call_ms.push_back(dt);
            double c, e, k;
            vobrin_vt_last_costs(&c, &e, &k);
            conv += c, enc += e, pack += k;
        } else if (rc != VTE_NO_OUTPUT_YET) {
            ++r.failures;
        }
    }
    vte_destroy(&ctx);
    // Time spent inside vte_encode only: 601 outputs in 3,005 ms of calls give 200 frames per
    // second.
    r.fps = produced / (busy / 1000.0);
    if (produced > 0)
        r.convert_us = conv / produced, r.encode_us = enc / produced,
        r.package_us = pack / produced;
    return r;
}

// The same through a GL texture in a CGL context on llvmpipe (blit and read-back included).
double run_gl(const Frames &frames, int count, float mbit) {
    // Declared first so that the context is still there when the encoder and the textures are torn
    // down below.
    GLContext gl;
    if (!gl.ok()) return 0;
    std::vector<GLuint> textures;
    for (size_t i = 0; i < frames.pictures.size(); ++i)
        textures.push_back(gl_make_texture(frames.width, frames.height, frames.at(i)));
    // Waits for the texture uploads to finish, so that their cost does not fall into the timed
    // loop.
    glFinish();
    encoder_params p{};
    p.fps = 60;
    p.bitrate = mbit;
    void *ctx = nullptr;
    source_device dev{SOURCE_DEVICE_OPENGL, gl.cgl()};
    if (vte_init(&ctx, &dev, frames.width, frames.height, 5, &p) != 0) return 0;
    source_frame f{};
    f.type = SOURCE_DEVICE_OPENGL;
    f.gl.target = GL_TEXTURE_2D;
    int produced = 0;
    // One clock spans the whole loop, the first frame included, where run_metal adds up single
    // calls.
    double t0 = now_ms();
    for (int n = 0; n <= count; ++n) {
        f.gl.name = textures[size_t(n) % textures.size()];
        const uint8_t *data;
        uint32_t size;
        produced += vte_encode(ctx, &f, &data, &size) == 0;
    }
    double ms = now_ms() - t0;
    vte_destroy(&ctx);
    glDeleteTextures(GLsizei(textures.size()), textures.data());
    return produced / (ms / 1000.0);
}

// ffmpeg's own libx264 with the same settings on the same BGRA frames.
double run_ffmpeg(const Frames &frames, int count, float mbit, int fps) {
    // A failed run yields 0, which the caller checks before dividing by it. The time includes
    // writing the frames to the pipe, while run_metal leaves its uploads out.
    return ffmpeg_x264([&](size_t n) { return frames.at(n); }, frames.width, frames.height, count,
                       mbit, fps)
        .fps;
}

// The mean rate of units [from, to), taken by position, so it matches stream time only if each
// call gave one unit. The divisor is the full window: at 30 fps, units 30 to 329 last 10 s, and
// 2,500,000 bytes make 2 Mbit/s.
double rate_mbit(const std::vector<size_t> &sizes, size_t from, size_t to, int fps) {
    size_t bytes = 0;
    for (size_t i = from; i < to && i < sizes.size(); ++i)
        bytes += sizes[i];
    return double(bytes) * 8 / (double(to - from) / fps) / 1e6;
}

long rss_kib() {
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long pages = 0, resident = 0;
    // The second field of statm is the resident size in pages; the first is read only to get past
    // it.
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    // With 4,096-byte pages each page counts as 4 KiB, so 25,000 pages are 100,000 KiB. A failed
    // read gives 0.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace

void encode_bench_rows(bool smoke) {
    const int count = smoke ? 20 : 600;
    printf(
        "\nEncoding: vte_encode (Metal source, one frame in flight) against the ffmpeg program's "
        "libx264 (preset %s, zero latency, one thread, same BGRA frames, null output), 10 Mbit/s, "
        "60 fps, moving pattern\n",
        vobrin_vt_x264_preset());
    printf("%-6s | %8s %8s %6s | %6s %6s %6s %7s %6s | %7s %7s %7s | %8s\n", "size", "ours f/s",
           "ffmpeg", "ratio", "p50 ms", "p99", "max", "key ms", "max/200", "conv ms", "x264 ms",
           "pack ms", "GL f/s");
    struct Size {
        const char *name;
        uint32_t w, h;
    } sizes[] = {{"720p", 1280, 720}, {"1080p", 1920, 1080}};
    for (const Size &s : sizes) {
        Frames frames(s.w, s.h, Content::Pattern);
        Run ours = run_metal(frames, count, 10, 60);
        double theirs = run_ffmpeg(frames, count, 10, 60);
        double gl = run_gl(frames, smoke ? 10 : 200, 10);
        double worst =
            ours.call_ms.empty() ? 0 : *std::max_element(ours.call_ms.begin(), ours.call_ms.end());
        // The max/200 column takes the slower of the worst later call and the key frame's call: 50
        // ms shows as 0.250. Stage costs are kept in microseconds and divided by 1,000 to print as
        // ms.
        printf("%-6s | %8.1f %8.1f %6.2f | %6.2f %6.2f %6.2f %7.2f %6.3f | %7.2f %7.2f %7.3f | "
               "%8.1f%s\n",
               s.name, ours.fps, theirs, theirs > 0 ? ours.fps / theirs : 0, pct(ours.call_ms, 0.5),
               pct(ours.call_ms, 0.99), worst, ours.key_ms, std::max(worst, ours.key_ms) / 200.0,
               ours.convert_us / 1000, ours.encode_us / 1000, ours.package_us / 1000, gl,
               ours.failures ? "  (late outputs)" : "");
    }

    printf(
        "\nRate control: 720p noise at 30 fps, the rate of the 10 s after the first; a 5 to 2 "
        "Mbit/s step, the 1-s window 2 s after it; the largest frame at 50 Mbit/s (1080p noise)\n");
    printf("%-14s | %8s %8s %7s\n", "target", "Mbit/s", "off", "bound");
    const int fps = smoke ? 10 : 30, seconds = smoke ? 1 : 10;
    Frames noise(1280, 720, Content::Noise, 16);
    for (float target : {2.0f, 5.0f, 10.0f}) {
        Run r = run_metal(noise, fps * (seconds + 1), target, fps);
        // Skips the first second. At 30 fps and 10 seconds the run makes 331 calls and the window
        // is units 30 to 329.
        double got = rate_mbit(r.sizes, size_t(fps), size_t(fps * (seconds + 1)), fps);
        printf("%6.0f Mbit/s  | %8.2f %7.1f%% %6s\n", double(target), got, (got / target - 1) * 100,
               "15%");
    }
    {
        // Normally the step comes at frame 90, three seconds in, and the window below covers units
        // 150 to 179, from 2 to 3 s after it. In smoke mode it comes at frame 3.
        int step = smoke ? fps / 3 : fps * 3;
        Run r = run_metal(noise, step + fps * 4, 5, fps, step, 2);
        double got = rate_mbit(r.sizes, size_t(step + 2 * fps), size_t(step + 3 * fps), fps);
        printf("%-14s | %8.2f %7.1f%% %6s\n", "5 -> 2, +2 s", got, (got / 2 - 1) * 100, "10%");
    }
    {
        Frames big(1920, 1080, Content::Noise, 4);
        Run r = run_metal(big, smoke ? 5 : 60, 50, 60);
        // The maximum covers the first unit as well. A size of 1,572,863 bytes would print as
        // 0.750.
        size_t largest = r.sizes.empty() ? 0 : *std::max_element(r.sizes.begin(), r.sizes.end());
        printf("%-14s | %8zu bytes, %.3f of 2,097,151 (bound 0.75)\n", "largest frame", largest,
               double(largest) / 2097151.0);
    }

    printf("\nMemory: resident set while encoding 10,000 frames (320x180 pattern)\n");
    {
        // Made before the encoder starts, so the pictures' memory is part of both readings and
        // does not show up as growth.
        Frames small(320, 180, Content::Pattern);
        Metal src(320, 180);
        encoder_params p{};
        p.fps = 60;
        p.bitrate = 2;
        void *ctx = nullptr;
        source_device dev{SOURCE_DEVICE_METAL, src.device};
        // Has to stay at 1,000 or more even in smoke mode, or the first reading is never taken and
        // the ratio prints as 0.
        const int total = smoke ? 1100 : 10000;
        long at1000 = 0, end = 0;
        if (vte_init(&ctx, &dev, 320, 180, 5, &p) == 0) {
            for (int n = 0; n < total; ++n) {
                src.upload(small.at(size_t(n)));
                const uint8_t *data;
                uint32_t size;
                vte_encode(ctx, &src.frame, &data, &size);
                // n counts from 0, so this is right after the 1,000th call, when start-up
                // allocations are already in the baseline.
                if (n == 999) at1000 = rss_kib();
            }
            // Read before vte_destroy, so that memory the encoder still holds is counted.
            end = rss_kib();
            vte_destroy(&ctx);
        }
        printf("after 1,000: %ld KiB; after %d: %ld KiB; ratio %.3f (bound 1.05)\n", at1000, total,
               end, at1000 ? double(end) / double(at1000) : 0);
    }
}

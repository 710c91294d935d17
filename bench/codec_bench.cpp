// Decoding with the platform decoder kinds and the FFmpeg kind beside ffmpeg's own decoder on the
// same streams, in the same run: frames/s of vt_decode_frame and ffmpeg_decode_frame into a
// frame-queue slot against the ffmpeg program (slice threads, low delay, null output), latency
// per frame, key frames (init and decode) apart, what the stand-in and the slot copy add to
// libavcodec's own decode, and the FFmpeg kind's rebuild at a key frame with its libraries
// already loaded and without.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "VideoToolbox/VideoToolbox.h"
#include "bench/timing.h"
#include "bench/encode_bench.h"
#include "bench/ffmpeg_rebuild.h"
#include "bench/machine.h"
#include "fixtures/codec/h26x_vectors.h"
#include "session/media/decoder.h"
#include "session/media/ffmpeg_decoder.h"
#include "session/media/vt_decoder.h"

namespace {

// Set once from the command line in main. It shortens every measurement in this file, so the
// program proves that it runs but its figures mean little.
bool g_smoke = false;

// Takes v by value, so sorting leaves the caller's order alone. The rank is rounded to the
// nearest: with 1797 values and p = 0.99, 0.99 * 1796 + 0.5 = 1778.54 picks index 1778. In a smoke
// run of 19 values the same p gives 18.32, index 18, so p99 equals the maximum there. An empty
// input gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct OurRun {
    // Counts every body, the key frame included, unlike frame_ms.
    double fps = 0;
    double init_ms = 0, key_ms = 0;
    std::vector<double> frame_ms; // every frame but the key frame
};

// The client's road: init at the key frame, then every body (a fresh copy, as received) into
// the slot.
OurRun run_ours(const h26x::Stream &stream, uint8_t *slot, uint32_t index) {
    OurRun r;
    // The stream is const and is decoded again by later runs, while the decoder gets writable
    // pointers. The copy is made before any clock starts, so it costs nothing in the figures.
    std::vector<std::vector<uint8_t>> bodies = stream.frames;
    const decoder_kind &kind = decoder_table[index];
    void *ctx = nullptr;
    nal_info first{0, 0, 0, 0, 0, -1};
    // Init needs the first NAL described, and the lookup sits before t0 so that init_ms holds the
    // init call alone.
    h26x_find_nal(bodies[0].data(), static_cast<int32_t>(bodies[0].size()), &first);
    double t0 = now_ms();
    if (kind.init(&ctx, bodies[0].data(), static_cast<int32_t>(bodies[0].size()), &first, 0) != 0) {
        fprintf(stderr, "codec_bench: init failed\n");
        exit(1);
    }
    r.init_ms = now_ms() - t0;
    // Only the codec found in the first body carries over. The same hint then goes to every decode
    // call, the key frame's included.
    nal_info hint{first.codec, 0, 0, 0, 0, -1};
    double start = now_ms();
    for (size_t i = 0; i < bodies.size(); i++) {
        uint32_t size = 0;
        double a = now_ms();
        // Every body is decoded into the same slot, so a picture lasts only until the next call.
        // Only this call lies between the two clock reads.
        int32_t result = kind.decode(ctx, bodies[i].data(), static_cast<int32_t>(bodies[i].size()),
                                     reinterpret_cast<VobrinFrame *>(slot), &size, &hint);
        double b = now_ms();
        // Any result but 0 ends the whole program, since a run with missing pictures would give a
        // frame rate that compares with nothing.
        if (result != 0) {
            fprintf(stderr, "codec_bench: decode %zu gave %d\n", i, result);
            exit(1);
        }
        if (i == 0)
            r.key_ms = b - a;
        else
            r.frame_ms.push_back(b - a);
    }
    // The whole loop is timed, with its clock reads and bookkeeping, and init and destroy are left
    // out. 600 bodies in 1500 ms give 600 / 1.5 = 400 frames/s.
    r.fps = static_cast<double>(bodies.size()) / ((now_ms() - start) / 1000);
    kind.destroy(&ctx);
    return r;
}

// libavcodec alone in this process, with the session's settings, on length-prefixed samples:
// the floor under the stand-in.
double run_libav(const h26x::Stream &stream) {
    bool hevc = stream.settings.codec == h26x::Codec::HEVC;
    const AVCodec *codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    // Threading and delay flags match the ffmpeg program's options in run_ffmpeg. They must change
    // together, or the two rates no longer measure the same way of decoding.
    ctx->thread_type = FF_THREAD_SLICE;
    // Zero lets libavcodec choose the number of threads from the machine's processors, as -threads
    // 0 does for the program.
    ctx->thread_count = 0;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    double start = now_ms();
    for (const auto &f : stream.frames) {
        // The packet only borrows the stream's bytes: with no buffer reference set, libavcodec
        // makes its own copy on sending, and av_packet_free does not free them. The cast is there
        // because the field is not const.
        pkt->data = const_cast<uint8_t *>(f.data());
        pkt->size = static_cast<int>(f.size());
        avcodec_send_packet(ctx, pkt);
        // Takes every picture that is ready before the next packet goes in. The loop ends at the
        // first nonzero result, which is normally just a request for more input.
        while (avcodec_receive_frame(ctx, frame) == 0)
            av_frame_unref(frame);
    }
    double fps = static_cast<double>(stream.frames.size()) / ((now_ms() - start) / 1000);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return fps;
}

// The ffmpeg program on the same stream: its own measure of the decode loop ("rtime").
double run_ffmpeg(const h26x::Stream &stream, const std::string &path) {
    bool hevc = stream.settings.codec == h26x::Codec::HEVC;
    // The options before -i apply to the decoder. ffmpeg writes its report to stderr and popen
    // reads only stdout, hence the 2>&1.
    std::string cmd = "ffmpeg -hide_banner -nostdin -benchmark -threads 0 -thread_type slice "
                      "-flags low_delay -f " +
                      std::string(hevc ? "hevc" : "h264") + " -i " + path + " -an -f null - 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return 0;
    char line[1024];
    double rtime = 0;
    while (fgets(line, sizeof line, p) != nullptr) {
        // The last match wins. For "rtime=1.500s" atof starts after the six characters of the
        // label and stops at the s, so 600 frames give 400 frames/s.
        const char *at = strstr(line, "rtime=");
        if (at != nullptr) rtime = atof(at + 6);
    }
    pclose(p);
    // Without a usable time the result is 0, which main takes as no figure and prints a ratio of 0
    // instead of dividing by it.
    return rtime > 0 ? static_cast<double>(stream.frames.size()) / rtime : 0;
}

// A base directory whose deps/ffmpeg/<version> links to Debian's libraries, for the FFmpeg kind.
std::string g_ffmpeg_base;

bool make_ffmpeg_base() {
    char tmpl[] = "/tmp/vobrin_codec_bench_ffmpeg_XXXXXX";
    // mkdtemp replaces the X's in tmpl itself, so the name is copied to g_ffmpeg_base only
    // afterwards.
    if (mkdtemp(tmpl) == nullptr) return false;
    g_ffmpeg_base = tmpl;
    std::string dir = g_ffmpeg_base;
    // mkdir makes one level at a time, so dir grows by one part per step. The name and version of
    // the first table entry serve for all the libraries, and remove_ffmpeg_base builds the same
    // path again.
    for (const char *part : {"deps", ffmpeg_libraries[0].name, ffmpeg_libraries[0].version}) {
        dir += std::string("/") + part;
        if (mkdir(dir.c_str(), 0755) != 0) return false;
    }
    for (const ffmpeg_library &lib : ffmpeg_libraries) {
        std::string target = std::string(VOBRIN_LIBAV_LIBDIR) + "/" + lib.file;
        if (symlink(target.c_str(), (dir + "/" + lib.file).c_str()) != 0) return false;
    }
    // Comes last, when all the links are in place, and must come before the first init of the
    // FFmpeg kind.
    return vobrin_ffmpeg_set_base_dir(g_ffmpeg_base.c_str());
}

void remove_ffmpeg_base() {
    // Without this an unset base would turn the paths below into ones that start at the root, such
    // as /deps.
    if (g_ffmpeg_base.empty()) return;
    std::string dir =
        g_ffmpeg_base + "/deps/" + ffmpeg_libraries[0].name + "/" + ffmpeg_libraries[0].version;
    // rmdir removes only empty directories, so the links go first and then the levels from the
    // deepest up.
    for (const ffmpeg_library &lib : ffmpeg_libraries)
        unlink((dir + "/" + lib.file).c_str());
    rmdir(dir.c_str());
    rmdir((g_ffmpeg_base + "/deps/" + ffmpeg_libraries[0].name).c_str());
    rmdir((g_ffmpeg_base + "/deps").c_str());
    rmdir(g_ffmpeg_base.c_str());
}

// The same in a process without libavcodec of its own: every init loads the libraries.
bool ffmpeg_rebuild_unloaded(int cycles, double *init_ms, double *destroy_ms) {
    // In a sanitizer build the libraries' own allocations at load, lost when they unload, are no
    // concern of a timing.
    std::string cmd = "ASAN_OPTIONS=\"${ASAN_OPTIONS}:detect_leaks=0\" " +
                      std::string(VOBRIN_FFMPEG_INIT_PROBE) + " '" + g_ffmpeg_base + "' " +
                      std::to_string(cycles);
    // The shell behind popen expands ASAN_OPTIONS, so options already set in the environment are
    // kept and the leak setting is added after them.
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    // The probe has to print two numbers, the init time and then the destroy time, both in
    // milliseconds.
    bool ok = fscanf(p, "%lf %lf", init_ms, destroy_ms) == 2;
    // pclose stands first so that the child is reaped even when its output did not parse. A
    // nonzero exit status also counts as failure.
    return pclose(p) == 0 && ok;
}

// The slot copy alone: vt_callback handing a picture of the stream's size to the slot.
double slot_copy_ms(int width, int height, uint8_t *slot) {
    CVPixelBufferRef pb = nullptr;
    CVPixelBufferCreate(nullptr, static_cast<size_t>(width), static_cast<size_t>(height),
                        kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &pb);
    // A decoder context without a session: only the two output fields are set, and the callback is
    // called directly, with no decoding in the time.
    vt_decoder ctx{};
    uint32_t size = 0;
    ctx.out_frame = reinterpret_cast<VobrinFrame *>(slot);
    ctx.out_size = &size;
    std::vector<double> t;
    // The same picture is copied each time and the median is returned, so a few disturbed copies
    // do not move the figure.
    for (int i = 0; i < (g_smoke ? 5 : 200); i++) {
        double a = now_ms();
        vt_callback(nullptr, &ctx, noErr, 0, pb, kCMTimeInvalid, kCMTimeInvalid);
        t.push_back(now_ms() - a);
    }
    CVPixelBufferRelease(pb);
    return median(t);
}

void print_machine() {
    printf("machine: %s; libavcodec %s\n", bench_machine().c_str(), av_version_info());
    printf("streams: libx264 superfast / libx265 ultrafast, zero latency, one slice, 10 Mbit/s, 60 "
           "fps, "
           "only the first frame a key frame; %s\n\n",
           g_smoke ? "SMOKE RUN, figures meaningless" : "median of 3 runs");
}

} // namespace

int main(int argc, char **argv) {
    // Line buffering shows each row as soon as it is measured, even when the output goes to a pipe
    // or a file. It has to be set before the first print.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "--benchmark", 11) == 0) g_smoke = true;
    print_machine();
    if (!make_ffmpeg_base()) {
        fprintf(stderr, "codec_bench: could not make the FFmpeg kind's directory\n");
        return 1;
    }
    std::unique_ptr<uint8_t[]> slot(new uint8_t[DECODER_FRAME_SLOT_SIZE]);
    // Writing the slot once also brings its pages into memory, so the first decoded frame does not
    // pay for the page faults.
    memset(slot.get(), 0, DECODER_FRAME_SLOT_SIZE);
    const int frames = g_smoke ? 20 : 600, runs = g_smoke ? 1 : 3;

    printf(
        "Decoding into a frame slot: vt_decode_frame (Software kind) against the ffmpeg program\n");
    printf("%-11s | %8s %8s %6s | %6s %6s %6s %8s | %7s %7s | %8s %8s %8s\n", "stream", "ours f/s",
           "ffmpeg", "ratio", "p50 ms", "p99", "max", "2xffmpeg", "init ms", "key ms", "libav",
           "stand-in", "slot cp");
    struct Config {
        const char *name;
        h26x::Codec codec;
        int w, h;
    };
    const Config configs[] = {{"h264 720p", h26x::Codec::H264, 1280, 720},
                              {"h264 1080p", h26x::Codec::H264, 1920, 1080},
                              {"hevc 720p", h26x::Codec::HEVC, 1280, 720},
                              {"hevc 1080p", h26x::Codec::HEVC, 1920, 1080}};
    // Both kinds are measured in the same loop, but their tables are printed one after the other,
    // so the FFmpeg kind's rows wait here as finished text.
    std::vector<std::string> ffmpeg_rows;
    std::vector<double> vt_inits;
    char path[] = "/tmp/vobrin_codec_bench_XXXXXX";
    // One file serves all the streams. mkstemp fills in the name, which run_ffmpeg then opens by
    // path.
    int fd = mkstemp(path);
    if (fd < 0) return 1;
    for (const Config &c : configs) {
        h26x::Settings s;
        s.codec = c.codec;
        s.width = c.w;
        s.height = c.h;
        s.frames = frames;
        s.bitrate_kbps = 10000;
        s.preset = c.codec == h26x::Codec::HEVC ? "ultrafast" : "superfast";
        const h26x::Stream &stream = h26x::encode(s);
        // The rates divide by the number of frames, and all configurations must decode equally
        // many to be comparable, so a short stream ends the program.
        if (stream.frames.size() != static_cast<size_t>(frames)) {
            fprintf(stderr, "codec_bench: could not encode %s\n", c.name);
            return 1;
        }
        // Both calls are needed. Truncating drops the tail of a longer previous stream, but leaves
        // the file offset where it was, and writing from there would put a gap of zeros in front
        // of the new stream.
        if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) return 1;
        for (const auto &f : stream.frames)
            if (write(fd, f.data(), f.size()) != static_cast<ssize_t>(f.size())) return 1;

        std::vector<double> ours, ffmpeg, libav, inits, keys, lat;
        std::vector<double> ff_ours, ff_inits, ff_keys, ff_lat;
        // Each round runs all four measurements one after another, so a slow spell of the machine
        // falls on all of them and not on one column alone.
        for (int r = 0; r < runs; r++) {
            OurRun o = run_ours(stream, slot.get(), VOBRIN_DECODER_SOFTWARE);
            ours.push_back(o.fps);
            inits.push_back(o.init_ms);
            keys.push_back(o.key_ms);
            // Latencies of all rounds go into one pool, 3 * 599 = 1797 values in a full run,
            // because a p99 needs many samples. The rates and the init and key times are medians
            // over the rounds.
            lat.insert(lat.end(), o.frame_ms.begin(), o.frame_ms.end());
            OurRun k = run_ours(stream, slot.get(), VOBRIN_DECODER_FFMPEG);
            ff_ours.push_back(k.fps);
            ff_inits.push_back(k.init_ms);
            ff_keys.push_back(k.key_ms);
            ff_lat.insert(ff_lat.end(), k.frame_ms.begin(), k.frame_ms.end());
            libav.push_back(run_libav(stream));
            ffmpeg.push_back(run_ffmpeg(stream, path));
        }
        double our_fps = median(ours), ff_fps = median(ffmpeg), lib_fps = median(libav);
        // The mean time per frame of the ffmpeg program; the table prints twice this value as the
        // limit for p99.
        double ff_mean_ms = ff_fps > 0 ? 1000 / ff_fps : 0;
        double copy = slot_copy_ms(c.w, c.h, slot.get());
        // What the session adds over libavcodec alone (picture, interleave) and the slot copy.
        double standin = 1000 / our_fps - 1000 / lib_fps - copy;
        printf("%-11s | %8.1f %8.1f %6.2f | %6.2f %6.2f %6.2f %8.2f | %7.2f %7.2f | %8.2f %8.2f "
               "%8.2f\n",
               c.name, our_fps, ff_fps, ff_fps > 0 ? our_fps / ff_fps : 0, percentile(lat, 0.5),
               percentile(lat, 0.99), percentile(lat, 1.0), 2 * ff_mean_ms, median(inits),
               median(keys), 1000 / lib_fps, standin, copy);
        vt_inits.push_back(median(inits));
        double ff_our_fps = median(ff_ours);
        char row[256];
        // The last column differs from the other table's: the slot copy is not subtracted here, so
        // it is part of what the kind adds.
        snprintf(row, sizeof row,
                 "%-11s | %8.1f %8.1f %6.2f | %6.2f %6.2f %6.2f %8.2f | %7.2f %7.2f | %8.2f",
                 c.name, ff_our_fps, ff_fps, ff_fps > 0 ? ff_our_fps / ff_fps : 0,
                 percentile(ff_lat, 0.5), percentile(ff_lat, 0.99), percentile(ff_lat, 1.0),
                 2 * ff_mean_ms, median(ff_inits), median(ff_keys),
                 1000 / ff_our_fps - 1000 / lib_fps);
        ffmpeg_rows.push_back(row);
    }
    close(fd);
    // The file can go only now, after the last run_ffmpeg has read it.
    unlink(path);
    printf(
        "ratio = our frames/s / ffmpeg's (target >= 0.85); p99 target <= 2 x ffmpeg's mean time "
        "per frame "
        "(column 2xffmpeg); libav = ms per frame of libavcodec alone in this process with the same "
        "settings; stand-in = ms per frame the decompression session adds (picture and "
        "interleave); "
        "slot cp = ms of the copy into the slot\n");
    encode_bench_rows(g_smoke);

    printf("\nDecoding into a frame slot: ffmpeg_decode_frame (FFMPEG kind, Debian's libraries "
           "loaded from its directory) against the ffmpeg program\n");
    printf("%-11s | %8s %8s %6s | %6s %6s %6s %8s | %7s %7s | %8s\n", "stream", "ours f/s",
           "ffmpeg", "ratio", "p50 ms", "p99", "max", "2xffmpeg", "init ms", "key ms", "over lib");
    for (const std::string &row : ffmpeg_rows)
        printf("%s\n", row.c_str());
    printf("ratio = our frames/s / ffmpeg's (target >= 0.85); over lib = ms per frame the kind "
           "adds over libavcodec alone in this process (packet copy inside libavcodec, slot "
           "copy)\n");

    const int cycles = g_smoke ? 3 : 40;
    double loaded_init = 0, loaded_destroy = 0, cold_init = 0, cold_destroy = 0;
    // This process links libavcodec already (the stand-in).
    if (!ffmpeg_rebuild_times(cycles, &loaded_init, &loaded_destroy)) return 1;
    // A failure here does not stop the program: the rebuild table is still printed with "failed"
    // in its row, and the exit status becomes 1 at the end.
    bool cold = ffmpeg_rebuild_unloaded(cycles, &cold_init, &cold_destroy);
    printf("\nRebuild at a key frame (h264; median of %d; ms)\n", cycles);
    printf("%-44s | %8s %10s\n", "kind", "init", "destroy");
    // Entry 0 belongs to the first configuration, so the label holds only while h264 720p stays
    // first in configs. Destroy is not timed for this kind, hence the dash.
    printf("%-44s | %8.2f %10s\n", "Software (vt_init, h264 720p row above)", vt_inits[0], "-");
    printf("%-44s | %8.2f %10.2f\n", "FFMPEG, libraries already loaded", loaded_init,
           loaded_destroy);
    if (cold)
        printf("%-44s | %8.2f %10.2f\n", "FFMPEG, loaded at every key frame", cold_init,
               cold_destroy);
    else
        printf("%-44s | %8s %10s\n", "FFMPEG, loaded at every key frame", "failed", "failed");
    printf("already loaded: this process links libavcodec (the stand-in), so init only counts "
           "references; loaded at every key frame: a process without libavcodec of its own, "
           "where init loads libavcodec and its dependencies and destroy unloads them\n");
    // The probe process is given this directory on its command line, so it is removed only after
    // that has finished.
    remove_ffmpeg_base();
    return cold ? 0 : 1;
}

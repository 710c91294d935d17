// The host's audio path on a game-mode host with guests on direct VUD pairs over loopback: the
// audio thread's CPU per second of audio (16-bit at 48 kHz; float at 44.1 kHz through the
// resampler; 20 and 5 ms frames; 1 and 20 guests) beside libopus alone encoding the same PCM, the
// submitting thread's CPU beside libsamplerate alone converting it, and the time from a
// submission to the arrival of the packet it completed. Figures are medians of rounds.
//
// Any --benchmark_* argument (scripts/bench's smoke mode) runs every row briefly.
#include <math.h>
#include <opus/opus.h>
#include <pthread.h>
#include <samplerate.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "bench/host_pair.h"
#include "bench/timing.h"
#include "include/vobrin.h"
#include "machine.h"
#include "session/host/host_audio.h"
#include "session/host/host_session.h"
#include "session/instance.h"
#include "session/media/audio_buffer.h"
#include "session/mem_link.h"

namespace {

using namespace hostbench;

double clock_ms(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}
double own_cpu_ms() {
    return clock_ms(CLOCK_THREAD_CPUTIME_ID);
}

// One second of 1 kHz left and 1.5 kHz right at 0.3 of full scale, whole periods at both rates,
// so that it loops without a seam.
struct Sine {
    uint32_t rate;
    std::vector<int16_t> s16;
    std::vector<float> f32;
    explicit Sine(uint32_t r) : rate(r), s16(2 * r), f32(2 * r) {
        for (uint32_t i = 0; i < r; i++) {
            double l = 0.3 * sin(2 * M_PI * 1000 * i / r), rr = 0.3 * sin(2 * M_PI * 1500 * i / r);
            f32[2 * i] = float(l);
            f32[2 * i + 1] = float(rr);
            s16[2 * i] = int16_t(lrint(l * 32767));
            s16[2 * i + 1] = int16_t(lrint(rr * 32767));
        }
    }
    // Frame i of the loop, in the given format.
    const void *at(uint32_t format, uint32_t i) const {
        i %= rate;
        return format == VOBRIN_PCM_S16 ? (const void *)&s16[2 * i] : (const void *)&f32[2 * i];
    }
};

// The thread's pace: submissions at four times real time, naps of 10 ms when nothing is held.
constexpr double kSpeed = 4, kNapMs = 10;

// Runs work(i) for units units of unit_ms of wall time each: every period_ms whatever has come
// due, or back to back when period_ms is 0. Own CPU ms, the naps' included.
template <class F> double on_schedule(double unit_ms, uint32_t units, double period_ms, F work) {
    const double c0 = own_cpu_ms(), t0 = now_ms();
    for (uint32_t done = 0; done < units;) {
        uint32_t due =
            period_ms == 0 ? units : std::min(units, uint32_t((now_ms() - t0) / unit_ms) + 1);
        for (; done < due; done++)
            work(done);
        if (done < units)
            std::this_thread::sleep_for(std::chrono::microseconds(int64_t(period_ms * 1e3)));
    }
    return own_cpu_ms() - c0;
}

// libopus alone, set up as the audio thread sets it up, back to back or on the thread's pace:
// CPU ms per second of audio.
double opus_alone(const Sine &pcm48, uint32_t format, uint32_t frame, double seconds, bool paced) {
    int error = 0;
    OpusEncoder *enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    if (enc == nullptr || opus_encoder_ctl(enc, OPUS_SET_BITRATE(128000)) != OPUS_OK)
        fail("no Opus encoder");
    std::vector<uint8_t> out(HOST_AUDIO_BUFFER_SIZE);
    const uint32_t packets = uint32_t(seconds * 48000 / frame);
    double cpu = on_schedule(frame / 48.0 / kSpeed, packets, paced ? kNapMs : 0, [&](uint32_t k) {
        const void *in = pcm48.at(format, k * frame);
        int32_t n = format == VOBRIN_PCM_S16
                        ? opus_encode(enc, static_cast<const opus_int16 *>(in), int(frame),
                                      out.data(), int32_t(out.size()))
                        : opus_encode_float(enc, static_cast<const float *>(in), int(frame),
                                            out.data(), int32_t(out.size()));
        if (n <= 0) fail("an encode failed");
    });
    opus_encoder_destroy(enc);
    return cpu / (packets * double(frame) / 48000);
}

// libsamplerate alone on the submitted blocks (rate / 100 frames), back to back or one block at
// a time on the submitter's pace: CPU ms per second of audio.
double resampler_alone(const Sine &pcm, double seconds, bool paced) {
    int error = 0;
    SRC_STATE *src = src_new(SRC_SINC_MEDIUM_QUALITY, 2, &error);
    if (src == nullptr) fail("no converter");
    std::vector<float> out(2 * AUDIO_RESAMPLE_FRAMES);
    const uint32_t block = pcm.rate / 100, blocks = uint32_t(seconds * 100);
    const double step = 10 / kSpeed;
    double cpu = on_schedule(step, blocks, paced ? step : 0, [&](uint32_t b) {
        SRC_DATA d{};
        d.data_in = static_cast<const float *>(pcm.at(VOBRIN_PCM_F32, b * block));
        d.input_frames = block;
        while (d.input_frames > 0) {
            d.data_out = out.data();
            d.output_frames = AUDIO_RESAMPLE_FRAMES;
            d.src_ratio = 48000.0 / pcm.rate;
            if (src_process(src, &d) != 0) fail("a conversion failed");
            d.data_in += 2 * d.input_frames_used;
            d.input_frames -= d.input_frames_used;
        }
    });
    src_delete(src);
    return cpu / seconds;
}

// The guest side of a link: reads channel 2, counting messages; arrival times when asked.
// A polling reader never waits in a read, so that the writer wakes nobody.
struct Reader {
    stream_conn *conn;
    bool timed, poll;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> count{0};
    std::mutex mutex;
    std::vector<double> arrivals;
    std::thread thread;

    Reader(stream_conn *c, bool t, bool p) : conn(c), timed(t), poll(p) {
        thread = std::thread([this] {
            std::vector<uint8_t> buf(1 << 16);
            while (!stop.load()) {
                uint32_t len = 0;
                if (conn->read(conn->transport, 2, buf.data(), uint32_t(buf.size()), &len,
                               poll ? 0 : 50) != 0) {
                    if (poll) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                if (timed) {
                    double t = now_ms();
                    std::lock_guard<std::mutex> lock(mutex);
                    arrivals.push_back(t);
                }
                count.fetch_add(1);
            }
        });
    }
    ~Reader() {
        stop = true;
        thread.join();
    }
};

// Submits blocks of rate / 100 frames (10 ms) at speed times real time, from where the last
// feed of this position left off; the submitting thread's CPU in the calls, and their start
// times when asked.
struct Feeder {
    VobrinInstance *host;
    const Sine &pcm;
    uint32_t format;
    uint32_t position = 0; // frames of the loop already submitted
    std::atomic<bool> stop{false};
    std::atomic<double> cpu_ms{0};
    std::atomic<uint64_t> frames{0};
    std::vector<double> starts;
    std::thread thread;

    Feeder(VobrinInstance *h, const Sine &p, uint32_t f) : host(h), pcm(p), format(f) {}
    ~Feeder() { halt(); }

    // Runs until halted, or for blocks blocks when that is not 0.
    void run(double speed, uint32_t blocks = 0, bool record = false) {
        halt();
        stop = false;
        thread = std::thread([=, this] {
            const uint32_t block = pcm.rate / 100;
            const double step = 10.0 / speed, t0 = now_ms();
            for (uint32_t b = 0; !stop.load() && (blocks == 0 || b < blocks); b++) {
                double due = t0 + b * step, t = now_ms();
                if (due > t)
                    std::this_thread::sleep_for(
                        std::chrono::microseconds(int64_t((due - t) * 1e3)));
                if (record) starts.push_back(now_ms());
                double c = own_cpu_ms();
                VobrinHostSubmitAudio(host, format, pcm.rate, pcm.at(format, position), block);
                cpu_ms = cpu_ms.load() + (own_cpu_ms() - c);
                frames.fetch_add(block);
                position = (position + block) % pcm.rate;
            }
        });
    }
    void halt() {
        stop = true;
        finish();
    }
    void finish() {
        if (thread.joinable()) thread.join();
    }
};

template <class F> void wait_for(F cond, const char *why) {
    for (double t0 = now_ms(); !cond(); std::this_thread::sleep_for(std::chrono::milliseconds(1)))
        if (now_ms() - t0 > 20000) fail(why);
}

// A game-mode host with its audio thread and guests joined with container, each read by its
// own thread (the first one timed): on VUD pairs, or on in-memory links that are polled.
struct Rig {
    VobrinInstance *host;
    host_session *session;
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<std::unique_ptr<MemLink>> links;
    std::vector<std::unique_ptr<Reader>> readers;
    clockid_t audio_clock;

    Rig(int guests, int32_t container, bool in_memory) {
        host = make_host();
        session = host->host;
        // The session's own audio thread when the host starts one; otherwise one of ours, which
        // the session's teardown joins as it would its own.
        if (session->audio_thread == nullptr)
            session->audio_thread = ZVK_ThreadCreate(host_audio_thread, session);
        if (pthread_getcpuclockid(ZVK_ThreadGetID(session->audio_thread), &audio_clock) != 0)
            fail("no clock for the audio thread");
        std::vector<uint8_t> buffer(CONTROL_BUFFER_SIZE);
        for (int i = 0; i < guests; i++) {
            stream_conn *guest;
            if (in_memory) {
                links.push_back(std::make_unique<MemLink>());
                guest = links.back()->guest_conn();
                join(links.back()->host_conn(), guest, host, uint32_t(i + 1), buffer, container);
            } else {
                pairs.push_back(std::make_unique<Pair>());
                guest = pairs.back()->guest;
                join(*pairs.back(), host, uint32_t(i + 1), buffer, container);
            }
            readers.push_back(std::make_unique<Reader>(guest, i == 0, in_memory));
        }
    }
    ~Rig() {
        VobrinHostStop(host);
        readers.clear();
        pairs.clear();
        links.clear();
        VobrinDestroy(host);
    }
    uint64_t packets() const { return readers[0]->count.load(); }
    double audio_cpu_ms() const { return clock_ms(audio_clock); }
};

struct Case {
    const char *name;
    uint32_t format, rate;
};
const Case kCases[] = {{"16-bit 48 kHz", VOBRIN_PCM_S16, 48000},
                       {"float 44.1 kHz", VOBRIN_PCM_F32, 44100}};

struct Load {
    double thread_ms_per_s; // the audio thread's CPU per second of audio
    double submit_ms_per_s; // the submitting thread's CPU in VobrinHostSubmitAudio
    uint64_t missed;        // packets the other guests did not get
};

// The audio thread's and the submitter's CPU while seconds of audio pass at four times real time
// (the thread drains whatever is buffered, so the pace changes only how often it naps).
Load load(const Case &c, const Sine &pcm, uint32_t frame, int guests, bool in_memory,
          double seconds) {
    Rig rig(guests, frame == 240 ? VOBRIN_CONTAINER_FMP4 : VOBRIN_CONTAINER_RAW, in_memory);
    Feeder feed(rig.host, pcm, c.format);
    feed.run(kSpeed);
    // Past the cycle's start and its first 50 ms of centre cancel.
    wait_for([&] { return rig.packets() > 0; }, "no audio arrived");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t p0 = rig.packets(), f0 = feed.frames.load();
    const double a0 = rig.audio_cpu_ms(), s0 = feed.cpu_ms.load();
    const uint64_t want = p0 + uint64_t(seconds * 48000 / frame);
    wait_for([&] { return rig.packets() >= want; }, "audio stopped arriving");
    const uint64_t p1 = rig.packets(), f1 = feed.frames.load();
    const double a1 = rig.audio_cpu_ms(), s1 = feed.cpu_ms.load();
    feed.halt();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Load out{};
    out.thread_ms_per_s = (a1 - a0) / (double(p1 - p0) * frame / 48000);
    out.submit_ms_per_s = (s1 - s0) / (double(f1 - f0) / c.rate);
    const uint64_t all = rig.packets();
    for (size_t i = 1; i < rig.readers.size(); i++) {
        uint64_t n = rig.readers[i]->count.load();
        out.missed += n < all ? all - n : 0;
    }
    return out;
}

// Milliseconds from the start of the submission that completed a packet to the packet's
// arrival at the one guest; 16-bit 48 kHz in blocks of 480 frames at real time.
std::vector<double> latencies(const Sine &pcm, uint32_t frame, uint32_t blocks) {
    Rig rig(1, frame == 240 ? VOBRIN_CONTAINER_FMP4 : VOBRIN_CONTAINER_RAW, false);
    Feeder feed(rig.host, pcm, VOBRIN_PCM_S16);
    feed.run(1);
    wait_for([&] { return rig.packets() > 0; }, "no audio arrived");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    feed.halt();
    // Once the thread has taken every whole block, what it holds back is less than one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint64_t held = 0;
    {
        auto *buffer = static_cast<audio_pcm_buffer *>(audio_source_ctx(rig.session->audio_source));
        if (buffer == nullptr) fail("no audio buffer");
        zvk_mutex_guard lock(buffer->mutex);
        held = buffer->used / 4;
    }
    const size_t base = size_t(rig.packets());
    feed.run(1, blocks, true);
    feed.finish();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<double> out;
    std::lock_guard<std::mutex> lock(rig.readers[0]->mutex);
    const std::vector<double> &arrivals = rig.readers[0]->arrivals;
    const uint64_t block = 480;
    for (uint64_t k = 0; base + k < arrivals.size(); k++) {
        uint64_t need = (k + 1) * frame - held; // frames of this feed the packet ends with
        uint64_t j = (need + block - 1) / block - 1;
        if (j >= feed.starts.size()) break;
        out.push_back(arrivals[base + k] - feed.starts[j]);
    }
    return out;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

} // namespace

int main(int argc, char **argv) {
    const bool smoke = bench_smoke(argc, argv);
    const int rounds = smoke ? 1 : 5;
    const double seconds = smoke ? 0.2 : 8;
    const uint32_t latency_blocks = smoke ? 20 : 300;
    printf("%s\n", bench_machine().c_str());
    const Sine pcm48(48000), pcm44(44100);
    const uint32_t frames[] = {960, 240};
    // Guests: one, twenty, and one on an in-memory link (the thread without the transport).
    const int guest_counts[] = {1, 20, 1};

    // Over rounds: [case][frame][guests] for the thread, [case] for the submitter, and the
    // references [paced][case][frame] and [paced].
    std::vector<double> thread_cpu[2][2][3], submit_cpu[2], opus[2][2][2], src[2];
    uint64_t missed = 0;
    for (int r = 0; r < rounds; r++) {
        for (int c = 0; c < 2; c++)
            for (int f = 0; f < 2; f++) {
                for (int p = 0; p < 2; p++)
                    opus[p][c][f].push_back(
                        opus_alone(pcm48, kCases[c].format, frames[f], seconds, p == 1));
                for (int g = 0; g < 3; g++) {
                    Load l = load(kCases[c], c == 0 ? pcm48 : pcm44, frames[f], guest_counts[g],
                                  g == 2, seconds);
                    thread_cpu[c][f][g].push_back(l.thread_ms_per_s);
                    if (f == 0 && g == 0) submit_cpu[c].push_back(l.submit_ms_per_s);
                    missed += l.missed;
                }
            }
        for (int p = 0; p < 2; p++)
            src[p].push_back(resampler_alone(pcm44, seconds, p == 1));
    }
    auto med = [](const std::vector<double> &v) { return median(v); };

    printf("Host audio: CPU ms per second of audio (median of %d rounds of %.1f s of audio "
           "submitted at %.0fx real time in 10 ms blocks; guests on VUD over loopback)\n",
           rounds, seconds, kSpeed);
    printf("  paced: on the thread's schedule (what is due every 10 ms) or the submitter's\n");
    printf("%-42s | %12s | %12s\n", "path", "20 ms frames", "5 ms frames");
    for (int c = 0; c < 2; c++) {
        char name[64];
        for (int p = 0; p < 2; p++) {
            snprintf(name, sizeof name, "libopus alone, %s, %s", c == 0 ? "16-bit" : "float",
                     p == 0 ? "back to back" : "paced");
            printf("%-42s | %12.2f | %12.2f\n", name, med(opus[p][c][0]), med(opus[p][c][1]));
        }
        for (int g = 0; g < 3; g++) {
            snprintf(name, sizeof name, "audio thread, %s, %s", kCases[c].name,
                     g == 0   ? "1 guest"
                     : g == 1 ? "20 guests"
                              : "1 in memory");
            printf("%-42s | %12.2f | %12.2f\n", name, med(thread_cpu[c][0][g]),
                   med(thread_cpu[c][1][g]));
        }
    }
    printf("%-42s | %12.2f |\n", "libsamplerate alone, back to back", med(src[0]));
    printf("%-42s | %12.2f |\n", "libsamplerate alone, paced", med(src[1]));
    printf("%-42s | %12.2f |\n", "submit, float 44.1 kHz (resampling)", med(submit_cpu[1]));
    printf("%-42s | %12.2f |\n", "submit, 16-bit 48 kHz", med(submit_cpu[0]));
    if (missed != 0)
        printf("(%llu packets missed by guests other than the first: full send windows)\n",
               (unsigned long long)missed);

    printf("\nAgainst the targets (references paced; back to back in brackets)\n");
    printf("%-46s | %15s | %15s | %s\n", "ratio", "20 ms", "5 ms", "target");
    for (int c = 0; c < 2; c++) {
        char name[64], cell[2][32];
        for (int g : {0, 2}) {
            snprintf(name, sizeof name, "thread, 1 guest%s / libopus, %s",
                     g == 2 ? " in memory" : "", c == 0 ? "16-bit" : "float");
            for (int f = 0; f < 2; f++)
                snprintf(cell[f], sizeof cell[f], "%.3f (%.3f)",
                         med(thread_cpu[c][f][g]) / med(opus[1][c][f]),
                         med(thread_cpu[c][f][g]) / med(opus[0][c][f]));
            printf("%-46s | %15s | %15s | %s\n", name, cell[0], cell[1],
                   c == 0 ? "<= 1.20 (20 ms)" : "");
        }
    }
    for (int c = 0; c < 2; c++) {
        char name[64], cell[2][32];
        snprintf(name, sizeof name, "each further guest / libopus, %s",
                 c == 0 ? "16-bit" : "float");
        for (int f = 0; f < 2; f++) {
            double per = (med(thread_cpu[c][f][1]) - med(thread_cpu[c][f][0])) / 19;
            snprintf(cell[f], sizeof cell[f], "%.3f (%.3f)", per / med(opus[1][c][f]),
                     per / med(opus[0][c][f]));
        }
        printf("%-46s | %15s | %15s | <= 0.05\n", name, cell[0], cell[1]);
    }
    char cell[32];
    snprintf(cell, sizeof cell, "%.3f (%.3f)", med(submit_cpu[1]) / med(src[1]),
             med(submit_cpu[1]) / med(src[0]));
    printf("%-46s | %15s | %15s | <= 1.20\n", "submit float 44.1 kHz / libsamplerate", cell, "");

    printf("\nSubmit to arrival at the guest, 16-bit 48 kHz in blocks of 480 frames every 10 ms "
           "at real time (ms; %u blocks)\n",
           latency_blocks);
    printf("%-12s | %8s | %8s | %8s | %s\n", "frames", "p50", "p99", "max",
           "p99 in frames (target <= 1.50)");
    for (uint32_t frame : frames) {
        std::vector<double> l = latencies(pcm48, frame, latency_blocks);
        double p99 = percentile(l, 0.99);
        printf("%-12s | %8.2f | %8.2f | %8.2f | %.2f\n", frame == 960 ? "20 ms" : "5 ms",
               percentile(l, 0.5), p99, percentile(l, 1.0), p99 / (frame / 48.0));
    }
    return 0;
}

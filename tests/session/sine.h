#pragma once
// The host audio tests' signal: a 1 kHz left and 1.5 kHz right sine (or 1 kHz on both) at 0.3 of
// full scale, submitted through VobrinHostSubmitAudio by a thread of its own, and what measures
// it in 48 kHz stereo that came back.
#include <math.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "include/vobrin.h"

namespace sinetest {

constexpr double kLevel = 0.3 * 32767;

// Goertzel power of hz over one channel of interleaved 48 kHz stereo, from frame first on.
inline double tone_power(const std::vector<int16_t> &pcm, int channel, double hz,
                         size_t first = 0) {
    double c = 2 * cos(2 * M_PI * hz / 48000), a = 0, b = 0;
    for (size_t i = first; 2 * i + 1 < pcm.size(); i++) {
        double x = pcm[2 * i + size_t(channel)] + c * a - b;
        b = a;
        a = x;
    }
    return a * a + b * b - c * a * b;
}

// The fit of a sine of hz to one channel of a 960-frame window: its amplitude and the
// signal-to-residue ratio in dB. 20 ms hold whole periods of 1 and 1.5 kHz.
struct Fit {
    double amplitude, snr_db;
};
inline Fit fit(const int16_t *pcm, int channel, double hz) {
    const int n = 960;
    double si = 0, co = 0;
    for (int i = 0; i < n; i++) {
        double x = pcm[2 * i + channel], w = 2 * M_PI * hz * i / 48000;
        si += x * sin(w);
        co += x * cos(w);
    }
    si *= 2.0 / n;
    co *= 2.0 / n;
    double sig = 0, res = 0;
    for (int i = 0; i < n; i++) {
        double w = 2 * M_PI * hz * i / 48000, y = si * sin(w) + co * cos(w);
        double r = pcm[2 * i + channel] - y;
        sig += y * y;
        res += r * r;
    }
    return {sqrt(si * si + co * co), 10 * log10(sig / (res + 1e-9))};
}

// Submits the sine in blocks of block frames, about twice as fast as it plays (the buffer never
// runs dry for long), until the object goes.
class SineFeeder {
  public:
    SineFeeder(VobrinInstance *host, uint32_t format, uint32_t rate, uint32_t block,
               bool mono = false) {
        thread_ = std::thread([=, this] {
            uint64_t n = 0;
            std::vector<int16_t> s16(2 * block);
            std::vector<float> f32(2 * block);
            while (!stop_.load()) {
                for (uint32_t i = 0; i < block; i++, n++) {
                    double l = 0.3 * sin(2 * M_PI * 1000 * double(n) / rate);
                    double r = mono ? l : 0.3 * sin(2 * M_PI * 1500 * double(n) / rate);
                    s16[2 * i] = int16_t(l * 32767);
                    s16[2 * i + 1] = int16_t(r * 32767);
                    f32[2 * i] = float(l);
                    f32[2 * i + 1] = float(r);
                }
                const void *pcm =
                    format == VOBRIN_PCM_S16 ? (const void *)s16.data() : (const void *)f32.data();
                VobrinHostSubmitAudio(host, format, rate, pcm, block);
                std::this_thread::sleep_for(std::chrono::microseconds(500000 * block / rate));
            }
        });
    }
    ~SineFeeder() { stop(); }
    SineFeeder(const SineFeeder &) = delete;
    SineFeeder &operator=(const SineFeeder &) = delete;
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace sinetest

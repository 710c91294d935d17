#pragma once
// The FFmpeg decoder kind's rebuild at an H.264 key frame, as the client video thread does it:
// init, then destroy; medians over the cycles in ms. False when an init failed.
#include <algorithm>
#include <chrono>
#include <vector>

#include "session/media/ffmpeg_decoder.h"

inline bool ffmpeg_rebuild_times(int cycles, double *init_ms, double *destroy_ms) {
    auto now = [] {
        using namespace std::chrono;
        return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
    };
    auto middle = [](std::vector<double> &v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    };
    const nal_info first{H26X_CODEC_H264, 7, 0, 0, 4, -1};
    const uint8_t body[] = {0, 0, 0, 1, 0x67};
    std::vector<double> inits, destroys;
    for (int i = 0; i < cycles; i++) {
        void *ctx = nullptr;
        double a = now();
        if (ffmpeg_init(&ctx, body, sizeof body, &first, 0) != 0) return false;
        double b = now();
        ffmpeg_destroy(&ctx);
        destroys.push_back(now() - b);
        inits.push_back(b - a);
    }
    *init_ms = middle(inits);
    *destroy_ms = middle(destroys);
    return true;
}

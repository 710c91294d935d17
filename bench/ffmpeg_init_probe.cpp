// The FFmpeg decoder kind's rebuild at a key frame in a process that has no libavcodec of its own
// (this program links none), so that every init loads the libraries and every destroy unloads
// them. codec_bench runs it: ffmpeg_init_probe <base dir> <cycles> prints the median init and
// destroy times in ms.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "session/media/ffmpeg_decoder.h"

namespace {

double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3 || !vobrin_ffmpeg_set_base_dir(argv[1])) return 2;
    int cycles = atoi(argv[2]);
    const nal_info first{H26X_CODEC_H264, 7, 0, 0, 4, -1};
    const uint8_t body[] = {0, 0, 0, 1, 0x67};
    std::vector<double> inits, destroys;
    for (int i = 0; i < cycles; i++) {
        void *ctx = nullptr;
        double a = now_ms();
        if (ffmpeg_init(&ctx, body, sizeof body, &first, 0) != 0) return 1;
        double b = now_ms();
        ffmpeg_destroy(&ctx);
        destroys.push_back(now_ms() - b);
        inits.push_back(b - a);
    }
    printf("%.3f %.3f\n", median(inits), median(destroys));
    return 0;
}

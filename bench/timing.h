#pragma once
// What the hand-written benchmark programs share: a clock in milliseconds, the median of a run,
// and scripts/bench's smoke mode (any --benchmark_* argument: a few iterations only).
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

inline double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

inline bool bench_smoke(int argc, char **argv) {
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "--benchmark_", 12) == 0) return true;
    return false;
}

/*
 * Supplies tick counts and the ratio that turns them into nanoseconds, from the monotonic clock
 * and 1/1 unless overrides are stored. Ratio queries are counted; clock readings are not.
 */
#include "mach/mach_time.h"

#include <time.h>

#include <atomic>

namespace {
std::atomic<vobrin_clock_fn> g_clock{nullptr};
std::atomic<uint64_t> g_timebase{0}; // numer << 32 | denom; 0 means 1/1
std::atomic<uint64_t> g_queries{0};
} // namespace

uint64_t mach_absolute_time(void) {
    if (vobrin_clock_fn clock = g_clock.load(std::memory_order_acquire)) return clock();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

kern_return_t mach_timebase_info(mach_timebase_info_t info) {
    g_queries.fetch_add(1, std::memory_order_relaxed);
    // Both halves come from one load, so a concurrent change cannot mix an old numerator with a
    // new denominator.
    uint64_t tb = g_timebase.load(std::memory_order_acquire);
    info->numer = tb ? static_cast<uint32_t>(tb >> 32) : 1;
    info->denom = tb ? static_cast<uint32_t>(tb) : 1;
    return KERN_SUCCESS;
}

void vobrin_mach_set_clock(vobrin_clock_fn clock) { g_clock.store(clock, std::memory_order_release); }

void vobrin_mach_set_timebase(uint32_t numer, uint32_t denom) {
    // 125/3 is stored as 125 in the high half and 3 in the low; a zero in either clears the
    // override.
    uint64_t tb = (numer && denom) ? (static_cast<uint64_t>(numer) << 32 | denom) : 0;
    g_timebase.store(tb, std::memory_order_release);
}

uint64_t vobrin_mach_timebase_queries(void) { return g_queries.load(std::memory_order_relaxed); }

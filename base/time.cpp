/*
 * Reads raw Mach ticks, scales a difference of two readings to milliseconds, and sleeps by handing
 * nanosleep a split interval.
 */
#include "base/time.h"

#include <errno.h>

#include "base/log.h"
#include "mach/mach_time.h"

namespace {

// Ticks-to-milliseconds factor, computed once per thread so that later differences make no
// system call and need no lock.
thread_local float t_factor = 0.0f;
thread_local bool t_have_factor = false;

float zvk_frequency() {
    if (!t_have_factor) {
        mach_timebase_info_data_t info;
        kern_return_t err = mach_timebase_info(&info);
        if (err != KERN_SUCCESS)
            ZVK_LogFatal("zvk_frequency", "'mach_timebase_info' failed with error %d", err);
        // numer / denom is nanoseconds per tick, so 125 / 3 gives about 0.0000417 ms; the cast to
        // double prevents integer division.
        t_factor = static_cast<float>(static_cast<double>(info.numer) / info.denom / 1000000.0);
        t_have_factor = true;
    }
    return t_factor;
}

} // namespace

uint64_t ZVK_GetTime(void) {
    return mach_absolute_time();
}

float ZVK_TimeDiff(uint64_t begin, uint64_t end) {
    float factor = zvk_frequency();
    // The unsigned subtraction wraps and the cast restores the sign: begin 10, end 7 gives -3.
    auto diff = static_cast<int64_t>(end - begin);
    return static_cast<float>(diff) * factor;
}

struct timespec zvk_sleep_interval(uint32_t ms) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    // The remainder keeps tv_nsec below the one billion nanosleep requires: 1500 ms becomes 1 s
    // and 500000000 ns.
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    return ts;
}

void zvk_sleep_ms(uint32_t ms) {
    struct timespec ts = zvk_sleep_interval(ms);
    if (nanosleep(&ts, nullptr) != 0)
        ZVK_Log("zvk_sleep_ms", "'nanosleep' failed with errno %d", errno);
}

void ZVK_TimeBegin(void) {}

void ZVK_TimeEnd(int32_t) {}

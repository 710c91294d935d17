/*
 * These tests check tick reading, tick-to-millisecond conversion and sleeping. Conversion uses a
 * factor cached per thread, so tests that depend on the time base convert on a fresh thread, and
 * an override must be in place before that thread's first conversion. A fake clock replaces the
 * tick source for exact values, while tests on the real clock use bounds only.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/time.h"
#include "fixtures/fake_clock.h"
#include "fixtures/log_capture.h"
#include "mach/mach_time.h"

namespace {

// The factor is cached per thread, so each case that depends on the time base runs on a thread
// of its own.
template <typename F> void on_new_thread(F f) {
    // Joins before returning, so the lambda may use the caller's locals and an override in the
    // caller's scope stays active throughout.
    std::thread(f).join();
}

// Ties the override to a scope, so the 0, 0 call also runs when a test leaves early on a failed
// ASSERT.
struct TimebaseOverride {
    TimebaseOverride(uint32_t numer, uint32_t denom) { vobrin_mach_set_timebase(numer, denom); }
    ~TimebaseOverride() { vobrin_mach_set_timebase(0, 0); }
};

TEST(Time, DiffIsAntisymmetricAndZeroForEqualTicks) {
    const uint64_t t = ZVK_GetTime();
    const struct {
        uint64_t begin, end;
    } cases[] = {{t, t}, {0, 0}, {t, t + 5000000}, {5000000, 2000000}, {0, UINT64_MAX}};
    for (const auto &c : cases) {
        float forward = ZVK_TimeDiff(c.begin, c.end);
        // For equal ticks this compares 0 with -0, which are equal as floats.
        EXPECT_EQ(forward, -ZVK_TimeDiff(c.end, c.begin)) << c.begin << " " << c.end;
    }
    EXPECT_EQ(ZVK_TimeDiff(t, t), 0.0f);
    // The ticks are unsigned, so a plain 2,000,000 - 5,000,000 would wrap to a huge number. The
    // expected result is 3,000,000 ticks of 1 ns, negated.
    EXPECT_EQ(ZVK_TimeDiff(5000000, 2000000), -3.0f); // end earlier than begin
}

TEST(Time, UnitTimebaseGivesNanosecondTicks) {
    on_new_thread([] {
        EXPECT_EQ(ZVK_TimeDiff(0, 1), 0.000001f); // the factor itself
        EXPECT_EQ(ZVK_TimeDiff(0, 1000000), 1.0f);
        EXPECT_EQ(ZVK_TimeDiff(1000000, 0), -1.0f);
    });
}

TEST(Time, OverriddenTimebaseScalesTheFactor) {
    TimebaseOverride tb(125, 3);
    on_new_thread([] {
        // 3,000,000 ticks times 125/3 ns make 125,000,000 ns, or 125 ms. 125/3 has no exact float,
        // hence the tolerant comparison.
        EXPECT_FLOAT_EQ(ZVK_TimeDiff(0, 3000000), 125.0f);
        EXPECT_FLOAT_EQ(ZVK_TimeDiff(3000000, 0), -125.0f);
    });
}

TEST(Time, TimebaseIsQueriedOncePerThread) {
    // The second thread must query again, which shows that the factor isn't shared between
    // threads.
    for (int thread = 0; thread < 2; thread++) {
        on_new_thread([] {
            // Only the difference counts, because earlier tests may already have raised the
            // counter.
            uint64_t before = vobrin_mach_timebase_queries();
            ZVK_TimeDiff(0, 1);
            EXPECT_EQ(vobrin_mach_timebase_queries(), before + 1);
            for (int i = 0; i < 100; i++)
                ZVK_TimeDiff(i, 2 * i);
            EXPECT_EQ(vobrin_mach_timebase_queries(), before + 1);
        });
    }
}

TEST(Time, GetTimeFollowsTheMonotonicClock) {
    struct timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    uint64_t t = ZVK_GetTime();
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_GE(t, before.tv_sec * 1000000000ull + before.tv_nsec);
    EXPECT_LE(t, after.tv_sec * 1000000000ull + after.tv_nsec);
    EXPECT_LE(t, ZVK_GetTime());
}

TEST(FakeClock, DrivesGetTimeAndRestoresTheRealClock) {
    uint64_t real_before = ZVK_GetTime();
    {
        FakeClock clock(5000);
        EXPECT_EQ(ZVK_GetTime(), 5000u);
        uint64_t t0 = ZVK_GetTime();
        clock.advance_ms(250);
        // 250 ms are 250,000,000 ticks of 1 ns. The next step adds 500,000 ticks, half a
        // millisecond, to reach 250.5.
        EXPECT_EQ(ZVK_TimeDiff(t0, ZVK_GetTime()), 250.0f);
        clock.advance_ticks(500000);
        EXPECT_EQ(ZVK_TimeDiff(t0, ZVK_GetTime()), 250.5f);
        // Sets an absolute time and drops what was advanced before: 10 ms becomes 10,000,000
        // ticks, whatever the clock held.
        clock.set_ms(10);
        EXPECT_EQ(clock.ticks(), 10u * FakeClock::kTicksPerMs);
        EXPECT_EQ(ZVK_GetTime(), 10000000u);
        clock.set_ticks(7);
        uint64_t seen = 0;
        std::thread([&] { seen = ZVK_GetTime(); }).join(); // every thread sees it
        EXPECT_EQ(seen, 7u);
    }
    // The fake clock has gone out of scope. If its last value, 7, were still in use, this would
    // fall below the real reading taken at the start.
    EXPECT_GE(ZVK_GetTime(), real_before);
}

// The largest input, 4,294,967,295 ms, splits into 4,294,967 s and 295 ms, which is 295,000,000
// ns. Multiplying the whole value in 32 bits would overflow.
TEST(Sleep, IntervalSplitsSecondsAndNanoseconds) {
    const struct {
        uint32_t ms;
        time_t sec;
        long nsec;
    } cases[] = {{0, 0, 0},    {1, 0, 1000000},      {999, 0, 999000000},
                 {1000, 1, 0}, {1500, 1, 500000000}, {UINT32_MAX, 4294967, 295000000}};
    for (const auto &c : cases) {
        struct timespec ts = zvk_sleep_interval(c.ms);
        EXPECT_EQ(ts.tv_sec, c.sec) << c.ms;
        EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ms;
    }
}

TEST(Sleep, SleepsAtLeastTheTimeAsked) {
    LogCapture log;
    zvk_sleep_ms(0);
    auto t0 = std::chrono::steady_clock::now();
    zvk_sleep_ms(30);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
    EXPECT_EQ(log.count(), 0u);
}

// Empty on purpose: the default action of SIGUSR1 ends the process, and an ignored signal would
// not interrupt the sleep.
void on_signal(int) {}

// An interrupted sleep ends early and is reported, not retried.
TEST(Sleep, InterruptedSleepLogsAndReturns) {
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    LogCapture log;
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        // Ten minutes, so a return within moments can only come from the signal.
        zvk_sleep_ms(600000);
        done = true;
    });
    // A signal that lands before the sleep begins is lost, so keep sending until it returns.
    while (!done) {
        // Aims at the sleeping thread itself, and the handle stays valid because that thread has
        // not been joined yet.
        pthread_kill(sleeper.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sleeper.join();
    // Restored only after the join, so a signal still on its way to the sleeper can't meet the
    // default action.
    sigaction(SIGUSR1, &old, nullptr);
    // Errno 4 is EINTR, the code nanosleep gives when a signal handler interrupts it.
    EXPECT_TRUE(log.contains("zvk_sleep_ms: 'nanosleep' failed with errno 4")) << log.count();
}

} // namespace

/*
 * These tests exercise the thread, mutex, condition variable and atomic wrappers with real
 * threads, not mocks. Results come back to the test thread through atomics or through variables
 * read after a join, since the join orders the writes before the reads. The condition tests share
 * one pattern: a waiter takes the mutex, announces itself and waits, and the test thread can take
 * that mutex only once the wait has released it. Timing checks set lower bounds or bracket a value
 * between two clock readings, so a slow machine doesn't fail them.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace {

intptr_t return_42(void *) { return 42; }

TEST(Thread, DestroyJoinsAndReturnsTheResult) {
    // A null argument and a pointer to a null handle both return 0 without joining anything, so a
    // result of 0 alone doesn't prove that a thread ran.
    EXPECT_EQ(ZVK_ThreadDestroy(nullptr), 0);
    ZVK_Thread *none = nullptr;
    EXPECT_EQ(ZVK_ThreadDestroy(&none), 0);

    ZVK_Thread *t = ZVK_ThreadCreate(return_42, nullptr);
    // Destroy joins first, so 42 is the thread function's own return value, and it then clears the
    // caller's handle.
    EXPECT_EQ(ZVK_ThreadDestroy(&t), 42);
    EXPECT_EQ(t, nullptr);
}

TEST(Thread, GetIDOfNullIsTheCaller) {
    EXPECT_TRUE(pthread_equal(ZVK_ThreadGetID(nullptr), pthread_self()));
    // The thread writes into this stack variable, which is sound only because ZVK_ThreadDestroy
    // joins before the function returns.
    std::atomic<pthread_t> seen{};
    ZVK_Thread *t = ZVK_ThreadCreate(
        [](void *arg) -> intptr_t {
            static_cast<std::atomic<pthread_t> *>(arg)->store(pthread_self());
            return 0;
        },
        &seen);
    // The ID must be read before the destroy. Afterwards t is null, and the call would return the
    // ID of the test thread.
    pthread_t id = ZVK_ThreadGetID(t);
    ZVK_ThreadDestroy(&t);
    EXPECT_TRUE(pthread_equal(id, seen.load()));
}

// Detached threads that end at once free their own record; run many so that the creator races
// the thread's exit (ASan and TSan see any touch of the freed record).
TEST(Thread, DetachedThreadsFreeTheirRecords) {
    // Static storage lets the lambda use the counter without a capture, and only a lambda without
    // captures converts to a plain function pointer.
    static std::atomic<int> done{0};
    // The static keeps its value when the test is repeated in one process, so each run resets it.
    done = 0;
    for (int i = 0; i < 200; i++)
        ZVK_ThreadDetach(
            [](void *) -> intptr_t {
                done++;
                return 0;
            },
            nullptr);
    // Detached threads can't be joined, so the count is polled. The limit is 2000 polls of 5 ms,
    // about 10 seconds, after which the check below fails instead of hanging.
    for (int i = 0; i < 2000 && done < 200; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(done.load(), 200);
}

TEST(Mutex, TryLockReportsHeldAndFree) {
    ZVK_Mutex *m = ZVK_MutexCreate();
    EXPECT_TRUE(ZVK_MutexTryLock(m));
    // Starts as true so that the false seen below must have been written by the second thread.
    bool other = true;
    // The attempt comes from another thread, so the result doesn't depend on how the mutex treats
    // a second lock by its owner.
    std::thread([&] { other = ZVK_MutexTryLock(m); }).join();
    EXPECT_FALSE(other);
    ZVK_MutexUnlock(m);
    std::thread([&] {
        other = ZVK_MutexTryLock(m);
        // The thread that took the mutex must release it, and it must be free before it is
        // destroyed.
        if (other) ZVK_MutexUnlock(m);
    }).join();
    EXPECT_TRUE(other);
    ZVK_MutexDestroy(&m);
    EXPECT_EQ(m, nullptr);
    ZVK_MutexDestroy(&m);
    ZVK_MutexDestroy(nullptr);
}

double since_ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

TEST(Cond, TimedWaitsExpireNotBeforeTheirDeadline) {
    ZVK_Mutex *m = ZVK_MutexCreate();
    ZVK_Cond *c = ZVK_CondCreate();
    ZVK_MutexLock(m);
    EXPECT_FALSE(ZVK_CondWait(c, m, 0));
    auto t0 = std::chrono::steady_clock::now();
    // 1500 ms is 1 s plus 500,000,000 ns, so the deadline carries into the next second whenever
    // the clock's nanosecond part is already 500,000,000 or more.
    EXPECT_FALSE(ZVK_CondWait(c, m, 1500));
    EXPECT_GE(since_ms(t0), 1500.0);
    ZVK_MutexUnlock(m);
    ZVK_CondDestroy(&c);
    ZVK_MutexDestroy(&m);
    EXPECT_EQ(c, nullptr);
}

// The deadline's nanoseconds carry into the seconds.
TEST(Cond, DeadlineCarriesNanoseconds) {
    // The values cover no wait, both sides of a whole second, and one day. One day is 86,400,000
    // ms, and the ll suffix below widens its product with 1,000,000, which would overflow 32 bits.
    for (int32_t t : {0, 1, 999, 1000, 1500, 86400000}) {
        struct timespec before, after;
        clock_gettime(CLOCK_MONOTONIC, &before);
        struct timespec d = zvk_get_time(t);
        clock_gettime(CLOCK_MONOTONIC, &after);
        // POSIX timed waits reject a nanosecond part outside 0 to 999,999,999, so a missed carry
        // would make the wait fail at once instead of lasting.
        ASSERT_GE(d.tv_nsec, 0);
        ASSERT_LT(d.tv_nsec, 1000000000);
        int64_t dn = d.tv_sec * 1000000000ll + d.tv_nsec;
        // The deadline's base time was read between the two clock samples, so it must lie between
        // each sample plus t.
        ASSERT_GE(dn, before.tv_sec * 1000000000ll + before.tv_nsec + t * 1000000ll);
        ASSERT_LE(dn, after.tv_sec * 1000000000ll + after.tv_nsec + t * 1000000ll);
    }
}

// Owns one mutex and condition with the flag they guard. Every thread using them must be joined
// before it goes out of scope, because the destructor frees both.
struct Waiter {
    ZVK_Mutex *m = ZVK_MutexCreate();
    ZVK_Cond *c = ZVK_CondCreate();
    bool ready = false;
    ~Waiter() {
        ZVK_CondDestroy(&c);
        ZVK_MutexDestroy(&m);
    }
};

TEST(Cond, WakeEndsUnlimitedAndTimedWaits) {
    for (int32_t timeout : {-1, 60000}) {
        Waiter w;
        std::atomic<bool> result{false};
        std::atomic<bool> waiting{false};
        std::thread t([&] {
            ZVK_MutexLock(w.m);
            // Set while the mutex is held. The test thread sees it and then blocks on the lock
            // until ZVK_CondWait lets the mutex go, so the wake can't arrive before the wait.
            waiting = true;
            while (!w.ready) result = ZVK_CondWait(w.c, w.m, timeout);
            ZVK_MutexUnlock(w.m);
        });
        while (!waiting) std::this_thread::yield();
        ZVK_MutexLock(w.m);
        w.ready = true;
        ZVK_CondWake(w.c);
        ZVK_MutexUnlock(w.m);
        t.join();
        EXPECT_TRUE(result.load()) << timeout;
    }
}

TEST(Cond, WakeAllReachesEveryWaiter) {
    Waiter w;
    std::atomic<int> woken{0}, waiting{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&] {
            ZVK_MutexLock(w.m);
            waiting++;
            // The flag is tested under the mutex, so a waiter that returns without it being set
            // waits again.
            while (!w.ready)
                if (ZVK_CondWait(w.c, w.m, 60000)) woken++;
            ZVK_MutexUnlock(w.m);
        });
    while (waiting < 4) std::this_thread::yield();
    ZVK_MutexLock(w.m);
    w.ready = true;
    // One call must release all four waiters. A thread left behind would sleep until its 60-second
    // timeout, and its false result would leave the count at 3.
    ZVK_CondWakeAll(w.c);
    ZVK_MutexUnlock(w.m);
    for (auto &t : ts) t.join();
    EXPECT_EQ(woken.load(), 4);
}

TEST(Atomic, OperationsTable) {
    int32_t c32 = 5;
    // Add returns the new value, not the old one: 5 - 5 gives 0, then 0 + 7 gives 7.
    EXPECT_EQ(ZVK_AtomicAdd32(&c32, -5), 0);
    EXPECT_EQ(ZVK_AtomicAdd32(&c32, 7), 7);
    c32 = 1;
    // The expected value comes before the new one. With c32 at 1, expecting 3 fails and leaves it
    // alone, while swapped arguments would succeed.
    EXPECT_FALSE(ZVK_AtomicCas32(&c32, 3, 1));
    EXPECT_EQ(ZVK_AtomicGet32(&c32), 1);
    EXPECT_TRUE(ZVK_AtomicCas32(&c32, 1, 3));
    EXPECT_EQ(ZVK_AtomicGet32(&c32), 3);
    ZVK_AtomicSet32(&c32, -9);
    EXPECT_EQ(c32, -9);

    // 1 << 40 doesn't fit in 32 bits, so an operation that cut the value short would show here.
    int64_t c64 = 1ll << 40;
    EXPECT_EQ(ZVK_AtomicAdd64(&c64, 1), (1ll << 40) + 1);
    EXPECT_TRUE(ZVK_AtomicCas64(&c64, (1ll << 40) + 1, 2));
    EXPECT_FALSE(ZVK_AtomicCas64(&c64, 7, 9));
    ZVK_AtomicSet64(&c64, -1);
    EXPECT_EQ(ZVK_AtomicGet64(&c64), -1);
}

TEST(Atomic, CountersAndFlagsAcrossThreads) {
    int32_t counter = 0, stop = 0;
    int64_t big = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; i++)
        ts.emplace_back([&] {
            for (int k = 0; k < 10000; k++) {
                ZVK_AtomicAdd32(&counter, 1);
                ZVK_AtomicAdd64(&big, 3);
            }
        });
    // Kept out of ts, because the loop below joins ts before stop is set and would wait for this
    // thread forever.
    std::thread poller([&] {
        while (ZVK_AtomicGet32(&stop) == 0) std::this_thread::yield();
    });
    for (auto &t : ts) t.join();
    ZVK_AtomicSet32(&stop, 1);
    poller.join();
    // 8 threads times 10,000 rounds give 80,000, and adding 3 each time gives 240,000. A lost
    // update would leave a lower total.
    EXPECT_EQ(ZVK_AtomicGet32(&counter), 80000);
    EXPECT_EQ(ZVK_AtomicGet64(&big), 240000);
}

} // namespace

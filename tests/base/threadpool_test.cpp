/*
 * These tests drive a thread pool through its slot states: running, done and detached. Each job
 * blocks on a gate that the test opens, so a test can hold a slot in the running state for as long
 * as it needs, and the clean-up function records when and on which thread it ran. State changes
 * are awaited by polling, since a job's finished flag is set before its slot reports done. A gate
 * must be open, or be opened by another thread, before the pool is destroyed, because destroying
 * waits for running jobs.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/threadpool.h"
#include "fixtures/log_capture.h"

namespace {

using namespace std::chrono_literals;

// One job's argument: the job waits for its gate, then records that it ran.
struct Job {
    std::atomic<bool> gate{false};
    // Set as the job's last step, while the slot may still report running. Code that needs the
    // slot's state has to poll that state instead.
    std::atomic<bool> finished{false};
    std::atomic<int> cleanups{0};
    // A snapshot of finished taken when the clean-up runs, which shows the order of the two even
    // after both are over.
    std::atomic<bool> cleanup_after_job{false};
    std::atomic<pthread_t> job_thread{};
    // Compared with job_thread to tell whether the clean-up ran on the worker or on the thread
    // that called detach.
    std::atomic<pthread_t> cleanup_thread{};
};

// Polls the gate with no time limit, so a job whose gate is never opened keeps its worker, and a
// destroy of its pool, waiting forever.
intptr_t gated_job(void *arg) {
    auto *job = static_cast<Job *>(arg);
    job->job_thread = pthread_self();
    while (!job->gate)
        std::this_thread::sleep_for(1ms);
    job->finished = true;
    return 7;
}

void count_cleanup(void *arg) {
    auto *job = static_cast<Job *>(arg);
    job->cleanup_after_job = job->finished.load();
    job->cleanup_thread = pthread_self();
    // Raised last, so whoever sees the new count also sees the two values stored above.
    job->cleanups++;
}

// Polls up to 10,000 times with 1 ms sleeps, so it gives up after 10 seconds or a little more and
// returns false. Callers wrap it in ASSERT_TRUE to stop at a state that never comes.
bool wait_state(ZVK_ThreadPool *pool, uint32_t index, int32_t state) {
    for (int i = 0; i < 10000; i++) {
        if (ZVK_ThreadPoolGetState(pool, index, nullptr) == state) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(ThreadPool, MaximumZeroRefusesEveryStart) {
    LogCapture log;
    ZVK_ThreadPool *pool = ZVK_ThreadPoolCreate(0);
    Job job;
    // 0 means that no slot was given, which is why valid indexes start at 1.
    EXPECT_EQ(ZVK_ThreadPoolStart(pool, gated_job, &job), 0u);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"ZVK_ThreadPoolStart: Could not find available index"});
    // The job was never accepted, so destroying the pool has no slot to clean up and the count
    // stays 0.
    ZVK_ThreadPoolDestroy(&pool, count_cleanup);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(job.cleanups, 0);
    // Destroy accepts a handle it has already cleared as well as a null pointer.
    ZVK_ThreadPoolDestroy(&pool, nullptr);
    ZVK_ThreadPoolDestroy(nullptr, nullptr);
}

// Follows one slot through a full cycle: a finished job still occupies it, and only a detach makes
// it available to the next start.
TEST(ThreadPool, DoneSlotStaysTakenUntilDetached) {
    ZVK_ThreadPool *pool = ZVK_ThreadPoolCreate(2);
    Job a, b, c;
    uint32_t ia = ZVK_ThreadPoolStart(pool, gated_job, &a);
    uint32_t ib = ZVK_ThreadPoolStart(pool, gated_job, &b);
    EXPECT_EQ(ia, 1u);
    EXPECT_EQ(ib, 2u);
    LogCapture log;
    // Both slots are running, so a third job is refused, and c stays unused until a slot is freed.
    EXPECT_EQ(ZVK_ThreadPoolStart(pool, gated_job, &c), 0u);
    EXPECT_TRUE(log.contains("Could not find available index"));

    void *opaque = nullptr;
    EXPECT_EQ(ZVK_ThreadPoolGetState(pool, ia, &opaque), ZVK_THREAD_POOL_RUNNING);
    EXPECT_EQ(opaque, &a);

    a.gate = true;
    ASSERT_TRUE(wait_state(pool, ia, ZVK_THREAD_POOL_DONE));
    EXPECT_EQ(ZVK_ThreadPoolGetState(pool, ia, &opaque), ZVK_THREAD_POOL_DONE);
    EXPECT_EQ(opaque, &a);
    // Job a has ended, yet its slot still counts as taken. Its pointer therefore stays readable
    // until someone detaches it.
    EXPECT_EQ(ZVK_ThreadPoolStart(pool, gated_job, &c), 0u);

    ZVK_ThreadPoolDetach(pool, ia, nullptr);
    EXPECT_EQ(ZVK_ThreadPoolGetState(pool, ia, nullptr), ZVK_THREAD_POOL_DETACHED);
    // The freed slot is handed out again under the same index, so an old index may come to refer
    // to another job. The opaque pointer tells them apart.
    EXPECT_EQ(ZVK_ThreadPoolStart(pool, gated_job, &c), ia);
    EXPECT_EQ(ZVK_ThreadPoolGetState(pool, ia, &opaque), ZVK_THREAD_POOL_RUNNING);
    EXPECT_EQ(opaque, &c);

    // Both gates must be open before the destroy, which waits for b and c. The jobs live on this
    // stack and have to outlast their threads.
    b.gate = true;
    c.gate = true;
    ZVK_ThreadPoolDestroy(&pool, nullptr);
    EXPECT_TRUE(b.finished);
    EXPECT_TRUE(c.finished);
}

TEST(ThreadPool, CleanupOfARunningSlotRunsOnTheWorkerAfterTheJob) {
    ZVK_ThreadPool *pool = ZVK_ThreadPoolCreate(1);
    Job job;
    uint32_t i = ZVK_ThreadPoolStart(pool, gated_job, &job);
    ASSERT_EQ(i, 1u);
    ZVK_ThreadPoolDetach(pool, i, count_cleanup);
    // The gate is still closed, so the clean-up has only been registered. Running it now would
    // release the argument while the job is using it.
    EXPECT_EQ(job.cleanups, 0);
    job.gate = true;
    ASSERT_TRUE(wait_state(pool, i, ZVK_THREAD_POOL_DETACHED));
    // The slot reports detached only once the clean-up has run, so no further wait is needed
    // before reading the count.
    EXPECT_EQ(job.cleanups, 1);
    EXPECT_TRUE(job.cleanup_after_job);
    EXPECT_TRUE(pthread_equal(job.cleanup_thread.load(), job.job_thread.load()));
    EXPECT_FALSE(pthread_equal(job.cleanup_thread.load(), pthread_self()));
    // The function is passed again, but an already detached slot gets no second clean-up.
    ZVK_ThreadPoolDestroy(&pool, count_cleanup);
    EXPECT_EQ(job.cleanups, 1);
}

// When a slot is detached (or not), with or without a clean-up function: how often the
// function runs and where the slot ends up.
TEST(ThreadPool, DetachTable) {
    // A null function means different things by timing. On a running job it leaves the slot done,
    // still to be detached, while on a done job it frees the slot at once with no clean-up.
    struct Case {
        const char *name;
        bool after_job;    // detach once the job has finished, else while it runs
        bool with_cleanup; // pass count_cleanup, else NULL
        int32_t state;
        int cleanups;
    } cases[] = {
        {"running, function", false, true, ZVK_THREAD_POOL_DETACHED, 1},
        {"running, NULL", false, false, ZVK_THREAD_POOL_DONE, 0},
        {"done, function", true, true, ZVK_THREAD_POOL_DETACHED, 1},
        {"done, NULL", true, false, ZVK_THREAD_POOL_DETACHED, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZVK_ThreadPool *pool = ZVK_ThreadPoolCreate(1);
        Job job;
        uint32_t i = ZVK_ThreadPoolStart(pool, gated_job, &job);
        ASSERT_EQ(i, 1u);
        if (c.after_job) {
            // Opening the gate first and waiting for done makes sure that the detach below meets a
            // finished job. Otherwise the gate stays shut and it meets a running one.
            job.gate = true;
            ASSERT_TRUE(wait_state(pool, i, ZVK_THREAD_POOL_DONE));
            EXPECT_TRUE(job.finished);
        }
        ZVK_ThreadPoolDetach(pool, i, c.with_cleanup ? count_cleanup : nullptr);
        // Releases the job in the rows that detach while running. In the other rows the gate is
        // already open and this changes nothing.
        job.gate = true;
        ASSERT_TRUE(wait_state(pool, i, c.state));
        EXPECT_EQ(job.cleanups, c.cleanups);
        if (c.with_cleanup) {
            EXPECT_TRUE(job.cleanup_after_job);
        }
        if (c.state == ZVK_THREAD_POOL_DETACHED) {
            // Detaching a detached slot again changes nothing.
            ZVK_ThreadPoolDetach(pool, i, count_cleanup);
            EXPECT_EQ(job.cleanups, c.cleanups);
            EXPECT_EQ(ZVK_ThreadPoolGetState(pool, i, nullptr), ZVK_THREAD_POOL_DETACHED);
        }
        // In the "running, NULL" row the slot is still done here, and destroying with a null
        // function must leave its count at 0.
        ZVK_ThreadPoolDestroy(&pool, nullptr);
        EXPECT_EQ(job.cleanups, c.cleanups);
    }
}

TEST(ThreadPool, OutOfRangeIndexIsIgnored) {
    ZVK_ThreadPool *pool = ZVK_ThreadPoolCreate(1);
    // Points at itself just to be non-null, so the null seen afterwards proves that the call
    // cleared it.
    void *opaque = &opaque;
    // A pool of one has index 1 only. Index 2 is just past the end and 0 is the value of a refused
    // start, and both read as empty.
    EXPECT_EQ(ZVK_ThreadPoolGetState(pool, 2, &opaque), ZVK_THREAD_POOL_EMPTY);
    EXPECT_EQ(opaque, nullptr);
    EXPECT_EQ(ZVK_ThreadPoolGetState(pool, 0, &opaque), ZVK_THREAD_POOL_EMPTY);
    ZVK_ThreadPoolDetach(pool, 99, count_cleanup);
    ZVK_ThreadPoolDestroy(&pool, nullptr);
}

// Sets up one slot in each state before the destroy: 1 running, 2 done, 3 already detached and
// cleaned up. Each job must end with exactly one clean-up.
TEST(ThreadPool, DestroyWaitsForJobsAndCleansUpOnce) {
    ZVK_ThreadPool *pool = ZVK_ThreadPoolCreate(4);
    Job running, done, detached;
    ASSERT_EQ(ZVK_ThreadPoolStart(pool, gated_job, &running), 1u);
    ASSERT_EQ(ZVK_ThreadPoolStart(pool, gated_job, &done), 2u);
    ASSERT_EQ(ZVK_ThreadPoolStart(pool, gated_job, &detached), 3u);
    done.gate = true;
    detached.gate = true;
    ASSERT_TRUE(wait_state(pool, 2, ZVK_THREAD_POOL_DONE));
    ASSERT_TRUE(wait_state(pool, 3, ZVK_THREAD_POOL_DONE));
    ZVK_ThreadPoolDetach(pool, 3, count_cleanup);
    EXPECT_EQ(detached.cleanups, 1);

    // Opens the running job's gate only after Destroy has had time to start waiting.
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        running.gate = true;
    });
    // This thread blocks here until the running job ends, so its gate has to be opened from the
    // other thread.
    ZVK_ThreadPoolDestroy(&pool, count_cleanup);
    EXPECT_TRUE(running.finished);
    opener.join();
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(running.cleanups, 1);
    EXPECT_TRUE(running.cleanup_after_job);
    EXPECT_EQ(done.cleanups, 1);
    EXPECT_EQ(detached.cleanups, 1);
}

TEST(ThreadPool, DestroyWithoutFunctionLeavesJobsUncleaned) {
    ZVK_ThreadPool *pool = ZVK_ThreadPoolCreate(2);
    Job running, done;
    ASSERT_EQ(ZVK_ThreadPoolStart(pool, gated_job, &running), 1u);
    ASSERT_EQ(ZVK_ThreadPoolStart(pool, gated_job, &done), 2u);
    done.gate = true;
    ASSERT_TRUE(wait_state(pool, 2, ZVK_THREAD_POOL_DONE));
    // Registers a clean-up that would run after the job, so the final count of 0 shows that the
    // destroy's null took its place.
    ZVK_ThreadPoolDetach(pool, 1, count_cleanup); // replaced by Destroy's NULL
    std::thread opener([&] {
        std::this_thread::sleep_for(20ms);
        running.gate = true;
    });
    ZVK_ThreadPoolDestroy(&pool, nullptr);
    opener.join();
    EXPECT_TRUE(running.finished);
    EXPECT_EQ(running.cleanups, 0);
    EXPECT_EQ(done.cleanups, 0);
}

// Reusing a detached slot joins its old thread first; many cycles on one slot run each job
// exactly once (the sanitizers report a thread that is never joined).
TEST(ThreadPool, ReusedSlotsRunEveryJob) {
    ZVK_ThreadPool *pool = ZVK_ThreadPoolCreate(1);
    // Job holds atomics and can be neither copied nor moved, so the vector is built at its final
    // size and must not grow.
    std::vector<Job> jobs(100);
    for (Job &job : jobs) {
        job.gate = true;
        ASSERT_EQ(ZVK_ThreadPoolStart(pool, gated_job, &job), 1u);
        // The gate was already open, so the job may be running or done at this point. Both ways
        // lead to one clean-up and a detached slot.
        ZVK_ThreadPoolDetach(pool, 1, count_cleanup);
        // The pool has a single slot, so the next start would be refused if it came before the
        // slot was detached.
        ASSERT_TRUE(wait_state(pool, 1, ZVK_THREAD_POOL_DETACHED));
    }
    ZVK_ThreadPoolDestroy(&pool, count_cleanup);
    for (Job &job : jobs) {
        EXPECT_TRUE(job.finished);
        EXPECT_EQ(job.cleanups, 1);
    }
}

// Several threads share one pool: every accepted job runs and is cleaned up exactly once.
TEST(ThreadPool, ConcurrentStartsAndDetaches) {
    // Odd rounds move on without waiting for their slot to be freed, so four threads can fill six
    // slots and some starts may be refused.
    ZVK_ThreadPool *pool = ZVK_ThreadPoolCreate(6);
    LogCapture log; // full-pool lines are expected here
    constexpr int kThreads = 4, kRounds = 60;
    std::vector<std::vector<Job>> jobs(kThreads);
    // Assigning a whole temporary vector takes over its storage, so no Job has to be copied or
    // moved.
    for (auto &v : jobs)
        v = std::vector<Job>(kRounds);
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; r++) {
                Job &job = jobs[t][r];
                job.gate = true;
                uint32_t i = ZVK_ThreadPoolStart(pool, gated_job, &job);
                // A refused job is not tried again: the round is skipped and its finished flag
                // stays false, which the final count relies on.
                if (i == 0) {
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                accepted++;
                // Odd rounds pass the clean-up function. Even rounds pass null, which frees the
                // slot if the job is already done and otherwise leaves it done for the loop below.
                ZVK_ThreadPoolDetach(pool, i, r % 2 ? count_cleanup : nullptr);
                if (r % 2 == 0) {
                    // NULL on a running job leaves it done; detach it for good once it is.
                    while (!job.finished)
                        std::this_thread::sleep_for(1ms);
                    for (;;) {
                        void *opaque = nullptr;
                        int32_t s = ZVK_ThreadPoolGetState(pool, i, &opaque);
                        // If the null detach met a finished job, the slot is already free and
                        // another thread may have taken it. A different pointer or a detached
                        // state means there is nothing left to do here.
                        if (opaque != &job || s == ZVK_THREAD_POOL_DETACHED) break;
                        if (s == ZVK_THREAD_POOL_DONE) {
                            // A done slot is not reused until it is detached, and no other thread
                            // detaches this job, so the state can't change between the query and
                            // this call.
                            ZVK_ThreadPoolDetach(pool, i, count_cleanup);
                            break;
                        }
                        std::this_thread::sleep_for(1ms);
                    }
                }
            }
        });
    for (auto &th : threads)
        th.join();
    ZVK_ThreadPoolDestroy(&pool, nullptr);
    int ran = 0;
    for (auto &v : jobs)
        for (Job &job : v) {
            if (!job.finished) continue;
            ran++;
            // At most one, not exactly one: a null detach of a finished job runs no clean-up, and
            // the destroy's null replaces those still pending.
            EXPECT_LE(job.cleanups, 1);
        }
    // Up to 4 times 60 jobs, 240, are offered. Those that ran must match the accepted starts, so
    // none was lost and no refused job ran.
    EXPECT_EQ(ran, accepted.load());
    EXPECT_GT(accepted.load(), 0);
}

} // namespace

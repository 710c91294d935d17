/*
 * Runs real threads against the reader-writer lock and the global lock and checks who may be
 * inside together, in which order they enter and when the fixed supply of locks runs out. The
 * worker threads report through atomics, a Trace or plain variables that the main thread reads
 * after join. Where a thread has to be blocked before the next step, a test waits for a flag or
 * counter and then often sleeps a little, as no flag can show that a call is already blocking.
 * Lock slots belong to the whole process, so the tests hand their locks back at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/rwlock.h"
#include "fixtures/log_capture.h"

namespace {

using namespace std::chrono_literals;

// Polls about once a millisecond for up to 10000 rounds, so a broken lock gives a failed assertion
// after some ten seconds and not an endless wait. The last call decides the result, which lets a
// condition that came true during the final sleep still count. As pred runs again after it has
// returned true, it must stay true and have no side effects.
template <typename Pred> bool wait_for(Pred pred) {
    for (int i = 0; i < 10000 && !pred(); i++)
        std::this_thread::sleep_for(1ms);
    return pred();
}

// Order of events across threads.
struct Trace {
    // Guards events; get() hands out a copy taken under it, so the caller can compare the list
    // without holding the mutex.
    std::mutex mutex;
    std::vector<std::string> events;
    void add(const std::string &e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

TEST(RWLock, DestroyAcceptsNullAndClearsTheHandle) {
    // Two kinds of null are accepted: no address of a handle at all, and a valid address that
    // holds a null handle.
    ZVK_RWLockDestroy(nullptr);
    ZVK_RWLock *none = nullptr;
    ZVK_RWLockDestroy(&none);
    ZVK_RWLock *lock = ZVK_RWLockCreate();
    ZVK_RWLockRead(lock);
    ZVK_RWLockUnlock(lock);
    ZVK_RWLockDestroy(&lock);
    EXPECT_EQ(lock, nullptr);
}

TEST(RWLock, DestroyedSlotIsReusedWhenAllAreTaken) {
    std::vector<ZVK_RWLock *> locks;
    // Filling the table needs all ZVK_RWLOCK_MAX slots free, so a lock left alive by an earlier
    // test in the same process would end this one here.
    for (uint32_t i = 0; i < ZVK_RWLOCK_MAX; i++)
        locks.push_back(ZVK_RWLockCreate());
    ZVK_RWLockDestroy(&locks[100]);
    locks[100] = ZVK_RWLockCreate(); // would end the process without the freed slot
    // The reused slot starts unheld: this Write takes the platform lock.
    ZVK_RWLockWrite(locks[100]);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        ZVK_RWLockRead(locks[100]);
        entered = true;
        ZVK_RWLockUnlock(locks[100]);
    });
    // A late start of the other thread also leaves entered false, so the sleep can only hide a
    // broken lock, never fail a working one.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(entered.load());
    ZVK_RWLockUnlock(locks[100]);
    other.join();
    EXPECT_TRUE(entered.load());
    // The reference reaches the vector's own element, because Destroy needs the address of the
    // stored handle in order to clear it.
    for (auto *&l : locks)
        ZVK_RWLockDestroy(&l);
}

TEST(RWLockDeathTest, The256thLiveLockEndsTheProcess) {
    // This style starts the test program anew for the child, so the child begins with an empty
    // slot table whatever other tests hold, and inherits none of their threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is matched against the child's stderr. Its two adjacent lines show that 255
    // creates went through and that the next one ended the process with code 1.
    EXPECT_EXIT(
        {
            LogToStderr();
            for (uint32_t i = 0; i < ZVK_RWLOCK_MAX; i++)
                ZVK_RWLockCreate();
            fprintf(stderr, "created 255\n");
            ZVK_RWLockCreate();
        },
        testing::ExitedWithCode(1),
        "created 255\n\\[rwlock_index: Could not find a free rwlock slot, maximum is 255\\]");
}

TEST(RWLock, TryCreateRefusesWhenEverySlotIsTakenAndTakesAFreedOne) {
    std::vector<ZVK_RWLock *> locks;
    for (uint32_t i = 0; i < ZVK_RWLOCK_MAX; i++)
        locks.push_back(zvk_rwlock_try_create());
    for (ZVK_RWLock *l : locks)
        ASSERT_NE(l, nullptr);
    EXPECT_EQ(zvk_rwlock_try_create(), nullptr); // and the process goes on
    // Freeing one slot of the full table makes room for exactly one more lock; the write and
    // unlock below show that it is usable.
    ZVK_RWLockDestroy(&locks[7]);
    locks[7] = zvk_rwlock_try_create();
    ASSERT_NE(locks[7], nullptr);
    ZVK_RWLockWrite(locks[7]);
    ZVK_RWLockUnlock(locks[7]);
    for (auto *&l : locks)
        ZVK_RWLockDestroy(&l);
}

// The calls a thread makes before it holds the lock for writing, and how many unlocks that takes.
struct Nesting {
    // One unlock is due for each letter, whatever its kind: "RWRW" takes four.
    const char *calls; // 'R' read, 'W' write
};

class RWLockNesting : public testing::TestWithParam<Nesting> {};

// Until the thread's last Unlock, a reader on another thread stays out: it sees every step.
TEST_P(RWLockNesting, HeldForWritingUntilTheLastUnlock) {
    const std::string calls = GetParam().calls;
    ZVK_RWLock *lock = ZVK_RWLockCreate();
    // All calls come from this one thread, so the string is a nesting: "RRRW" turns three held
    // reads into a write, "WR" reads under its own write.
    for (char c : calls)
        c == 'R' ? ZVK_RWLockRead(lock) : ZVK_RWLockWrite(lock);

    std::atomic<size_t> unlocks{0};
    std::atomic<bool> started{false};
    // A plain variable is enough, since the reader writes it before it ends and it is read only
    // after join.
    size_t seen = 0;
    std::thread reader([&] {
        started = true;
        ZVK_RWLockRead(lock);
        seen = unlocks.load();
        ZVK_RWLockUnlock(lock);
    });
    // The flag says that the reader is about to call Read, not that it already waits there; the
    // sleeps in the loop cover the rest.
    ASSERT_TRUE(wait_for([&] { return started.load(); }));
    for (size_t i = 0; i < calls.size(); i++) {
        std::this_thread::sleep_for(5ms); // give an early entry its chance
        // The count goes up before the unlock it stands for. In the other order the reader could
        // enter after the last unlock and still load the old count. With "WWR", a lock that opened
        // after two unlocks could show 2 instead of 3.
        unlocks = i + 1;
        ZVK_RWLockUnlock(lock);
    }
    reader.join();
    EXPECT_EQ(seen, calls.size());
    ZVK_RWLockDestroy(&lock);
}

INSTANTIATE_TEST_SUITE_P(Calls, RWLockNesting,
                         testing::Values(Nesting{"W"}, Nesting{"RRRW"}, Nesting{"WR"},
                                         Nesting{"WWR"}, Nesting{"RWRW"}));

TEST(RWLock, ReadersShareTheLock) {
    ZVK_RWLock *lock = ZVK_RWLockCreate();
    ZVK_RWLockRead(lock);
    std::atomic<bool> entered{false};
    // The main thread keeps its own read until after this join, so both threads hold the lock for
    // reading at the same time.
    std::thread([&] {
        ZVK_RWLockRead(lock); // would block if reads were exclusive
        ZVK_RWLockRead(lock);
        entered = true;
        ZVK_RWLockUnlock(lock);
        ZVK_RWLockUnlock(lock);
    }).join();
    EXPECT_TRUE(entered.load());
    ZVK_RWLockUnlock(lock);
    ZVK_RWLockDestroy(&lock);
}

// T1 reads; T2 waits to write; a nested read of T1 goes on, a new reader T3 comes in only after
// T2 has written.
TEST(RWLock, WaitingWriterGoesBeforeNewReaders) {
    ZVK_RWLock *lock = ZVK_RWLockCreate();
    Trace trace;
    ZVK_RWLockRead(lock);
    std::thread writer([&] {
        ZVK_RWLockWrite(lock);
        trace.add("write");
        ZVK_RWLockUnlock(lock);
    });
    // Without this wait the nested read could run before the writer has queued, and the test would
    // prove nothing about precedence.
    ASSERT_TRUE(wait_for([&] { return zvk_rwlock_waiting_writers(lock) == 1; }));

    ZVK_RWLockRead(lock); // nested: must not wait behind the writer
    trace.add("nested read");

    std::atomic<bool> reader_started{false};
    std::thread reader([&] {
        reader_started = true;
        ZVK_RWLockRead(lock);
        trace.add("new read");
        ZVK_RWLockUnlock(lock);
    });
    ASSERT_TRUE(wait_for([&] { return reader_started.load(); }));
    // Gives the new reader time to reach the lock. If it were let past the waiting writer, "new
    // read" would come before "release" in the trace.
    std::this_thread::sleep_for(20ms);
    // Recorded while both reads are still held, so "write" can't get in before it. The two unlocks
    // below match the first read and the nested one.
    trace.add("release");
    ZVK_RWLockUnlock(lock);
    ZVK_RWLockUnlock(lock);
    writer.join();
    reader.join();
    EXPECT_EQ(trace.get(),
              (std::vector<std::string>{"nested read", "release", "write", "new read"}));
    EXPECT_EQ(zvk_rwlock_waiting_writers(lock), 0);
    ZVK_RWLockDestroy(&lock);
}

// Two readers that both ask for writing each get it in turn; neither deadlocks on the other.
TEST(RWLock, TwoReadersUpgradeInTurn) {
    ZVK_RWLock *lock = ZVK_RWLockCreate();
    std::atomic<int> reading{0}, inside{0}, overlaps{0}, writes{0};
    auto upgrade = [&] {
        ZVK_RWLockRead(lock);
        reading++;
        // Each thread waits here until both hold a read, so that both ask for writing while the
        // other reads. Otherwise one could finish before the other began, and no contest would
        // arise.
        while (reading < 2)
            std::this_thread::yield();
        ZVK_RWLockWrite(lock);
        // inside++ yields the value before the increment, so anything but 0 means that the other
        // thread is in the write section too. It is lowered again before the unlock, or the next
        // writer would count a false overlap.
        if (inside++ != 0) overlaps++;
        std::this_thread::sleep_for(5ms);
        inside--;
        writes++;
        ZVK_RWLockUnlock(lock);
        ZVK_RWLockUnlock(lock);
    };
    std::thread a(upgrade), b(upgrade);
    a.join();
    b.join();
    EXPECT_EQ(writes.load(), 2);
    EXPECT_EQ(overlaps.load(), 0);
    ZVK_RWLockDestroy(&lock);
}

// Writers keep a pair equal under the lock, readers check it; plain fields, so ThreadSanitizer
// also sees any lapse in exclusion.
TEST(RWLock, WritersExcludeEveryone) {
    ZVK_RWLock *lock = ZVK_RWLockCreate();
    struct {
        uint64_t a = 0, b = 0;
    } pair;
    std::atomic<int> torn{0};
    constexpr int kRounds = 500;
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; w++)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                ZVK_RWLockWrite(lock);
                pair.a++;
                // Yielding between the two increments widens the moment in which the fields
                // differ, so a reader wrongly let in is more likely to see it.
                std::this_thread::yield();
                pair.b++;
                ZVK_RWLockUnlock(lock);
            }
        });
    for (int r = 0; r < 3; r++)
        threads.emplace_back([&, r] {
            for (int i = 0; i < kRounds; i++) {
                ZVK_RWLockRead(lock);
                if (pair.a != pair.b) torn++;
                if (r == 0 && i % 10 == 0) { // an upgrade now and then
                    ZVK_RWLockWrite(lock);
                    pair.a++;
                    pair.b++;
                    ZVK_RWLockUnlock(lock);
                }
                ZVK_RWLockUnlock(lock);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    // Three writers add 500 each, and reader 0 adds one on rounds 0, 10, up to 490, which is 50:
    // 1550 in all. A lost increment would show here.
    EXPECT_EQ(pair.a, 3u * kRounds + kRounds / 10);
    EXPECT_EQ(pair.a, pair.b);
    ZVK_RWLockDestroy(&lock);
}

TEST(GlobalLock, RacingThreadsMakeOneLockAndTakeItInTurn) {
    // A cell starts at 0 and receives its index when it is first locked. It is static because the
    // index stays with the cell after the unlock.
    static uint32_t cell = 0;
    static uint32_t later = 0;
    std::atomic<bool> go{false};
    std::atomic<int> inside{0}, overlaps{0};
    int counter = 0; // plain: only the global lock guards it
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            // Holds the threads back until all have been created, so that their first calls meet
            // on a cell that has no index yet.
            while (!go)
                std::this_thread::yield();
            for (int j = 0; j < 50; j++) {
                ZVK_GlobalLock(&cell);
                if (inside++ != 0) overlaps++;
                counter++;
                inside--;
                ZVK_GlobalUnlock(&cell);
            }
        });
    go = true;
    for (auto &t : threads)
        t.join();
    // Eight threads with 50 rounds each; a lower count would mean that two of them changed counter
    // at the same time.
    EXPECT_EQ(counter, 400);
    EXPECT_EQ(overlaps.load(), 0);
    // Only a lower bound, because other tests in this process may have used up indices before.
    EXPECT_GE(cell, 2u);
    // One index was used for all eight threads: the next cell gets the next one.
    ZVK_GlobalLock(&later);
    ZVK_GlobalUnlock(&later);
    EXPECT_EQ(later, cell + 1);
}

TEST(GlobalLock, HoldsAgainstOtherThreads) {
    static uint32_t cell = 0;
    ZVK_GlobalLock(&cell);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        ZVK_GlobalLock(&cell);
        entered = true;
        ZVK_GlobalUnlock(&cell);
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(entered.load());
    ZVK_GlobalUnlock(&cell);
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST(GlobalLockDeathTest, The254thCellEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LogToStderr();
            static uint32_t cells[254] = {};
            for (int i = 0; i < 253; i++) {
                // The unlock doesn't give the index back, unlike Destroy for a lock slot. Indices
                // rise by one from 2, so cells 0 to 252 get 2 to 254 and the next cell finds none
                // left.
                ZVK_GlobalLock(&cells[i]);
                ZVK_GlobalUnlock(&cells[i]);
            }
            fprintf(stderr, "last index %u\n", cells[252]);
            ZVK_GlobalLock(&cells[253]);
        },
        testing::ExitedWithCode(1),
        "last index 254\n\\[ZVK_GlobalLock: Global lock index of 255 exceeded\\]");
}

} // namespace

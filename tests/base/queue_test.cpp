#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/memory.h"
#include "base/queue.h"
#include "fixtures/log_capture.h"

namespace {

using namespace std::chrono_literals;

double since_ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// ---- Event ----

TEST(Event, SetsBeforeAWaitCountAsOne) {
    ZVK_Event *e = ZVK_EventCreate();
    EXPECT_FALSE(ZVK_EventWait(e, 0));
    ZVK_EventSet(e);
    ZVK_EventSet(e);
    EXPECT_TRUE(ZVK_EventWait(e, 0));
    EXPECT_FALSE(ZVK_EventWait(e, 0)); // the wait cleared it
    ZVK_EventSet(e);
    EXPECT_TRUE(ZVK_EventWait(e, -1)); // already set: no wait
    ZVK_EventDestroy(&e);
    EXPECT_EQ(e, nullptr);
    ZVK_EventDestroy(&e);
    ZVK_EventDestroy(nullptr);
}

TEST(Event, TimedWaitExpiresNotBeforeItsDeadline) {
    ZVK_Event *e = ZVK_EventCreate();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ZVK_EventWait(e, 150));
    EXPECT_GE(since_ms(t0), 150.0);
    ZVK_EventDestroy(&e);
}

TEST(Event, SetFromAnotherThreadEndsAWait) {
    for (int32_t timeout : {-1, 60000}) {
        ZVK_Event *e = ZVK_EventCreate();
        std::thread setter([&] {
            std::this_thread::sleep_for(20ms);
            ZVK_EventSet(e);
        });
        EXPECT_TRUE(ZVK_EventWait(e, timeout)) << timeout;
        setter.join();
        EXPECT_FALSE(ZVK_EventWait(e, 0));
        ZVK_EventDestroy(&e);
    }
}

// A waiter woken by a Set whose flag another thread took first keeps waiting: it returns true
// only with the flag, false only at its deadline. Exactly one of the two sees the Set.
TEST(Event, WaiterThatLosesTheFlagWaitsOutItsDeadline) {
    constexpr int32_t kTimeout = 100;
    for (int round = 0; round < 20; round++) {
        ZVK_Event *e = ZVK_EventCreate();
        std::atomic<bool> waiting{false};
        bool waiter_got = false;
        double waited = 0;
        std::thread waiter([&] {
            waiting = true;
            auto t0 = std::chrono::steady_clock::now();
            waiter_got = ZVK_EventWait(e, kTimeout);
            waited = since_ms(t0);
        });
        while (!waiting)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
        ZVK_EventSet(e);
        bool main_got = ZVK_EventWait(e, 0); // races the waiter for the flag
        waiter.join();
        EXPECT_NE(waiter_got, main_got) << round;
        if (!waiter_got) {
            EXPECT_GE(waited, kTimeout) << round;
        }
        ZVK_EventDestroy(&e);
    }
}

// ---- Queue ----

struct QueueGuard {
    ZVK_Queue *q;
    QueueGuard(uint32_t length, uint64_t slot_size) : q(ZVK_QueueCreate(length, slot_size)) {}
    ~QueueGuard() { ZVK_QueueDestroy(&q); }
};

bool push_copy(ZVK_Queue *q, const void *data, uint64_t size) {
    void *buf = ZVK_QueueReserve(q);
    if (buf == nullptr) return false;
    memcpy(buf, data, size);
    ZVK_QueueCommit(q, size);
    return true;
}

bool push_int(ZVK_Queue *q, int v) {
    return push_copy(q, &v, sizeof v);
}

int peek_int(ZVK_Queue *q, bool latest = false) {
    void *buf = nullptr;
    uint64_t size = 0;
    bool ok = latest ? ZVK_QueuePeekLatest(q, 0, &buf, &size) : ZVK_QueuePeek(q, 0, &buf, &size);
    if (!ok) return -1;
    EXPECT_EQ(size, sizeof(int));
    int v;
    memcpy(&v, buf, sizeof v);
    return v;
}

// The buffer is the size asked for, at least 8: it takes exactly that many bytes (ASan checks
// the fill) and refuses one more.
TEST(Queue, SlotSizeIsAtLeastEight) {
    const struct { uint64_t asked, actual; } cases[] = {{0, 8}, {1, 8}, {8, 8}, {9, 9}, {100, 100}};
    for (const auto &c : cases) {
        LogCapture log;
        QueueGuard g(2, c.asked);
        void *buf = ZVK_QueueReserve(g.q);
        ASSERT_NE(buf, nullptr);
        memset(buf, 0xab, c.actual);
        ZVK_QueueCommit(g.q, c.actual + 1);
        EXPECT_EQ(ZVK_QueueCount(g.q), 0u) << c.asked;
        EXPECT_EQ(log.count(), 1u) << c.asked;
        buf = ZVK_QueueReserve(g.q);
        ASSERT_NE(buf, nullptr);
        ZVK_QueueCommit(g.q, c.actual);
        EXPECT_EQ(ZVK_QueueCount(g.q), 1u) << c.asked;
    }
}

TEST(Queue, NewSlotsAreZeroFilled) {
    QueueGuard g(2, 64);
    auto *buf = static_cast<uint8_t *>(ZVK_QueueReserve(g.q));
    ASSERT_NE(buf, nullptr);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(buf[i], 0) << i;
    ZVK_QueueCommit(g.q, 0);
}

TEST(Queue, FullQueueRefusesAndUnlocks) {
    QueueGuard g(3, 4);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(push_int(g.q, i));
    EXPECT_EQ(ZVK_QueueCount(g.q), 3u);
    EXPECT_EQ(ZVK_QueueReserve(g.q), nullptr);
    // The refusal left the mutex free: this thread and another one can ask again.
    EXPECT_EQ(ZVK_QueueReserve(g.q), nullptr);
    int other = 1;
    EXPECT_FALSE(ZVK_QueuePushPointer(g.q, &other, 4));
    std::thread([&] { EXPECT_EQ(ZVK_QueueReserve(g.q), nullptr); }).join();
    EXPECT_EQ(ZVK_QueueCount(g.q), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(peek_int(g.q), i);
        ZVK_QueueRelease(g.q);
    }
    EXPECT_EQ(ZVK_QueueCount(g.q), 0u);
}

TEST(Queue, CommitOfZeroGivesTheSlotUp) {
    QueueGuard g(2, 16);
    void *first = ZVK_QueueReserve(g.q);
    ASSERT_NE(first, nullptr);
    ZVK_QueueCommit(g.q, 0);
    EXPECT_EQ(ZVK_QueueCount(g.q), 0u);
    void *buf = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ZVK_QueuePeek(g.q, 0, &buf, nullptr)); // the event was not set either
    EXPECT_LT(since_ms(t0), 10000.0);
    EXPECT_EQ(ZVK_QueueReserve(g.q), first); // same slot: the write index stayed
    ZVK_QueueCommit(g.q, 0);
}

// A commit larger than the slot would let the consumer read past the buffer: it is refused and
// logged, the slot stays empty and the queue goes on working.
TEST(Queue, OversizedCommitIsRefused) {
    LogCapture log;
    QueueGuard g(2, 16);
    void *first = ZVK_QueueReserve(g.q);
    ASSERT_NE(first, nullptr);
    ZVK_QueueCommit(g.q, 17);
    EXPECT_EQ(ZVK_QueueCount(g.q), 0u);
    EXPECT_TRUE(log.contains("ZVK_QueueCommit: Item of 17 bytes exceeds the slot size of 16"));
    void *buf = nullptr;
    EXPECT_FALSE(ZVK_QueuePeek(g.q, 0, &buf, nullptr));
    EXPECT_EQ(ZVK_QueueReserve(g.q), first);
    ZVK_QueueCommit(g.q, 16);
    uint64_t size = 0;
    ASSERT_TRUE(ZVK_QueuePeek(g.q, 0, &buf, &size));
    EXPECT_EQ(size, 16u);
    ZVK_QueueRelease(g.q);
}

TEST(Queue, PeekOnAnEmptyQueueTimesOut) {
    QueueGuard g(4, 8);
    void *buf = reinterpret_cast<void *>(1);
    EXPECT_FALSE(ZVK_QueuePeek(g.q, 0, &buf, nullptr));
    EXPECT_FALSE(ZVK_QueuePeekLatest(g.q, 0, &buf, nullptr));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ZVK_QueuePeek(g.q, 50, &buf, nullptr));
    EXPECT_GE(since_ms(t0), 50.0);
    EXPECT_EQ(buf, reinterpret_cast<void *>(1));
}

TEST(Queue, PeekLeavesTheItemUntilRelease) {
    QueueGuard g(4, 8);
    push_int(g.q, 7);
    EXPECT_EQ(peek_int(g.q), 7);
    EXPECT_EQ(peek_int(g.q), 7);
    void *buf;
    EXPECT_TRUE(ZVK_QueuePeek(g.q, 0, &buf, nullptr)); // size is optional
    EXPECT_EQ(ZVK_QueueCount(g.q), 1u);
    ZVK_QueueRelease(g.q);
    EXPECT_EQ(ZVK_QueueCount(g.q), 0u);
}

TEST(Queue, PeekLatestSkipsToTheNewest) {
    QueueGuard g(4, 8);
    for (int i = 1; i <= 3; i++)
        push_int(g.q, i);
    EXPECT_EQ(peek_int(g.q, true), 3);
    EXPECT_EQ(ZVK_QueueCount(g.q), 1u); // the first two are free again
    ZVK_QueueRelease(g.q);
    // Every slot can be filled again, across the wrap.
    for (int i = 4; i <= 7; i++)
        EXPECT_TRUE(push_int(g.q, i));
    EXPECT_EQ(ZVK_QueueCount(g.q), 4u);
    EXPECT_EQ(peek_int(g.q, true), 7);
    ZVK_QueueRelease(g.q);
    EXPECT_EQ(ZVK_QueueCount(g.q), 0u);
}

// With one slot the next slot is the current one: the item is the newest and is returned.
TEST(Queue, PeekLatestOnASingleSlot) {
    QueueGuard g(1, 8);
    EXPECT_TRUE(push_int(g.q, 5));
    EXPECT_FALSE(push_int(g.q, 6));
    EXPECT_EQ(ZVK_QueueCount(g.q), 1u);
    EXPECT_EQ(peek_int(g.q, true), 5);
    EXPECT_EQ(ZVK_QueueCount(g.q), 1u);
    ZVK_QueueRelease(g.q);
    EXPECT_EQ(ZVK_QueueCount(g.q), 0u);
    EXPECT_TRUE(push_int(g.q, 6));
    EXPECT_EQ(peek_int(g.q), 6);
    ZVK_QueueRelease(g.q);
}

// The count stays right as the indices wrap, including a full queue whose indices meet.
TEST(Queue, CountFollowsTheIndicesAcrossTheWrap) {
    QueueGuard g(3, 8);
    int next_in = 0, next_out = 0;
    // (items to add, items to take) per step
    const int steps[][2] = {{2, 1}, {2, 0}, {0, 2}, {2, 3}, {3, 0}, {0, 1}, {1, 3}};
    uint32_t expected = 0;
    for (const auto &s : steps) {
        for (int i = 0; i < s[0]; i++)
            ASSERT_TRUE(push_int(g.q, next_in++));
        expected += s[0];
        EXPECT_EQ(ZVK_QueueCount(g.q), expected);
        for (int i = 0; i < s[1]; i++) {
            ASSERT_EQ(peek_int(g.q), next_out++);
            ZVK_QueueRelease(g.q);
        }
        expected -= s[1];
        EXPECT_EQ(ZVK_QueueCount(g.q), expected);
    }
}

TEST(Queue, PointersPassWithTheirSizes) {
    QueueGuard g(2, 0);
    char a[] = "first", b[] = "second";
    EXPECT_TRUE(ZVK_QueuePushPointer(g.q, a, sizeof a));
    EXPECT_TRUE(ZVK_QueuePushPointer(g.q, b, sizeof b));
    EXPECT_FALSE(ZVK_QueuePushPointer(g.q, a, sizeof a)); // full: still the caller's
    void *p = nullptr;
    uint64_t size = 0;
    ASSERT_TRUE(ZVK_QueuePopPointer(g.q, 0, &p, &size));
    EXPECT_EQ(p, a);
    EXPECT_EQ(size, sizeof a);
    ASSERT_TRUE(ZVK_QueuePopPointer(g.q, 0, &p, nullptr));
    EXPECT_EQ(p, b);
    EXPECT_FALSE(ZVK_QueuePopPointer(g.q, 0, &p, &size));
    EXPECT_EQ(ZVK_QueueCount(g.q), 0u);
    // A size of 0 queues nothing.
    EXPECT_TRUE(ZVK_QueuePushPointer(g.q, a, 0));
    EXPECT_EQ(ZVK_QueueCount(g.q), 0u);
}

std::atomic<int> g_freed{0};
void free_item(void *p) {
    g_freed++;
    ZVK_Free(p);
}

// Drain hands every pointer item to the free function (ASan reports any that leak) and drops
// copied items without a call.
TEST(Queue, DrainFreesPointerItemsOnly) {
    QueueGuard g(6, 16);
    g_freed = 0;
    for (int i = 0; i < 5; i++) {
        if (i % 2 == 0) {
            ASSERT_TRUE(ZVK_QueuePushPointer(g.q, ZVK_Alloc(1, 32), 32));
        } else {
            ASSERT_TRUE(push_int(g.q, i));
        }
    }
    ZVK_QueueDrain(g.q, free_item);
    EXPECT_EQ(g_freed.load(), 3);
    EXPECT_EQ(ZVK_QueueCount(g.q), 0u);
    void *buf;
    EXPECT_FALSE(ZVK_QueuePeek(g.q, 0, &buf, nullptr));

    // Without a function every item is dropped; an empty queue drains at once.
    push_int(g.q, 1);
    ZVK_QueueDrain(g.q, nullptr);
    EXPECT_EQ(ZVK_QueueCount(g.q), 0u);
    ZVK_QueueDrain(g.q, free_item);
    EXPECT_EQ(g_freed.load(), 3);
    EXPECT_TRUE(push_int(g.q, 2)); // the queue still works
    EXPECT_EQ(peek_int(g.q), 2);
    ZVK_QueueRelease(g.q);
}

TEST(Queue, DestroyAcceptsNull) {
    ZVK_QueueDestroy(nullptr);
    ZVK_Queue *none = nullptr;
    ZVK_QueueDestroy(&none);
    ZVK_Queue *q = ZVK_QueueCreate(2, 8);
    push_int(q, 1);
    ZVK_QueueDestroy(&q);
    EXPECT_EQ(q, nullptr);
}

TEST(Queue, ConsumerWaitsForAProducer) {
    QueueGuard g(2, 8);
    std::thread producer([&] {
        std::this_thread::sleep_for(20ms);
        push_int(g.q, 42);
    });
    void *buf = nullptr;
    uint64_t size = 0;
    ASSERT_TRUE(ZVK_QueuePeek(g.q, -1, &buf, &size));
    int v;
    memcpy(&v, buf, sizeof v);
    EXPECT_EQ(v, 42);
    ZVK_QueueRelease(g.q);
    producer.join();
}

// Several producers, one consumer, a short ring: every item arrives once, whole, and in its
// producer's order, while another thread reads the count.
TEST(Queue, ManyProducersOneConsumer) {
    constexpr int kProducers = 4, kItems = 5000;
    constexpr uint32_t kLength = 16;
    struct Item {
        uint32_t producer, seq;
        uint8_t fill[48];
    };
    QueueGuard g(kLength, sizeof(Item));
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> max_count{0};
    std::vector<std::thread> threads;
    for (uint32_t p = 0; p < kProducers; p++)
        threads.emplace_back([&, p] {
            for (uint32_t s = 0; s < kItems; s++) {
                void *buf;
                while ((buf = ZVK_QueueReserve(g.q)) == nullptr)
                    std::this_thread::yield();
                Item item{p, s, {}};
                memset(item.fill, static_cast<int>(p * 31 + s), sizeof item.fill);
                memcpy(buf, &item, sizeof item);
                ZVK_QueueCommit(g.q, sizeof item);
            }
        });
    std::thread counter([&] {
        while (!stop) {
            uint32_t c = ZVK_QueueCount(g.q);
            if (c > max_count) max_count = c;
            std::this_thread::yield();
        }
    });
    uint32_t next[kProducers] = {};
    int torn = 0, disorder = 0;
    for (int n = 0; n < kProducers * kItems; n++) {
        void *buf;
        uint64_t size;
        ASSERT_TRUE(ZVK_QueuePeek(g.q, 60000, &buf, &size));
        ASSERT_EQ(size, sizeof(Item));
        Item item;
        memcpy(&item, buf, sizeof item);
        ZVK_QueueRelease(g.q);
        ASSERT_LT(item.producer, static_cast<uint32_t>(kProducers));
        if (item.seq != next[item.producer]) disorder++;
        next[item.producer] = item.seq + 1;
        for (uint8_t b : item.fill)
            if (b != static_cast<uint8_t>(item.producer * 31 + item.seq)) {
                torn++;
                break;
            }
    }
    for (auto &t : threads)
        t.join();
    stop = true;
    counter.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(disorder, 0);
    for (uint32_t p = 0; p < kProducers; p++)
        EXPECT_EQ(next[p], static_cast<uint32_t>(kItems));
    EXPECT_LE(max_count.load(), kLength);
    EXPECT_EQ(ZVK_QueueCount(g.q), 0u);
}

TEST(Queue, PointerItemsChangeHands) {
    constexpr int kItems = 2000;
    QueueGuard g(8, 0);
    std::thread producer([&] {
        for (int i = 0; i < kItems; i++) {
            auto *v = static_cast<int *>(ZVK_Alloc(1, sizeof(int)));
            *v = i;
            while (!ZVK_QueuePushPointer(g.q, v, sizeof(int)))
                std::this_thread::yield();
        }
    });
    for (int i = 0; i < kItems; i++) {
        void *p = nullptr;
        ASSERT_TRUE(ZVK_QueuePopPointer(g.q, 60000, &p, nullptr));
        EXPECT_EQ(*static_cast<int *>(p), i);
        ZVK_Free(p);
    }
    producer.join();
}

} // namespace

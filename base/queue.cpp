#include "base/queue.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>
#include <new>

#include "base/log.h"
#include "base/memory.h"
#include "base/thread.h"

struct ZVK_Event {
    bool flag;
    ZVK_Mutex *mutex;
    ZVK_Cond *cond;
};

namespace {

struct Slot {
    uint8_t *buffer;
    uint64_t size;
    uint8_t pointer_item;
    // 0 empty, 1 full. The producer writes the slot before it stores 1 and the consumer reads
    // the state before the slot: the store is a full barrier and the load an acquire load.
    int32_t state;
};

// Large slots (whole video frames) are mapped straight from the system: their pages stay
// untouched, and cost no memory, until a slot is first written. From the allocator, a block of
// that size may come from memory an earlier one used, which calloc clears and keeps resident.
// Under AddressSanitizer its own allocator maps such blocks and checks their bounds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapSlots = false;
#else
constexpr bool kMapSlots = true;
#endif
constexpr uint64_t kMappedSlotSize = 1 << 20;

bool mapped(uint64_t slot_size) {
    return kMapSlots && slot_size >= kMappedSlotSize;
}

uint8_t *slot_alloc(uint64_t slot_size) {
    if (!mapped(slot_size)) return static_cast<uint8_t *>(ZVK_Alloc(1, slot_size));
    void *p = mmap(nullptr, slot_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) ZVK_LogFatal("ZVK_QueueCreate", "'mmap' failed with errno %d", errno);
    return static_cast<uint8_t *>(p);
}

void slot_free(uint8_t *buffer, uint64_t slot_size) {
    if (mapped(slot_size))
        munmap(buffer, slot_size);
    else
        ZVK_Free(buffer);
}

int64_t monotonic_ns(const struct timespec &ts) {
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

struct ZVK_Queue {
    uint64_t slot_size;
    uint32_t length;
    ZVK_Event *event;
    ZVK_Mutex *mutex;
    Slot *slots;
    // Atomic so that Count may read both from any thread; the write index changes only under
    // the mutex, the read index only on the consumer's thread.
    std::atomic<uint32_t> write_index;
    std::atomic<uint32_t> read_index;
};

ZVK_Event *ZVK_EventCreate(void) {
    auto *event = static_cast<ZVK_Event *>(ZVK_Alloc(1, sizeof(ZVK_Event)));
    event->mutex = ZVK_MutexCreate();
    event->cond = ZVK_CondCreate();
    return event;
}

bool ZVK_EventWait(ZVK_Event *event, int32_t timeout_ms) {
    ZVK_MutexLock(event->mutex);
    if (timeout_ms < 0) {
        while (!event->flag)
            ZVK_CondWait(event->cond, event->mutex, -1);
    } else if (!event->flag && timeout_ms > 0) {
        // One deadline for the whole wait: a wake that finds the flag clear (another waiter
        // took it) waits only for what is left.
        int64_t deadline = monotonic_ns(zvk_get_time(timeout_ms));
        while (!event->flag) {
            int64_t left = deadline - monotonic_ns(zvk_get_time(0));
            if (left <= 0) break;
            ZVK_CondWait(event->cond, event->mutex,
                         static_cast<int32_t>((left + 999999) / 1000000));
        }
    }
    bool result = event->flag;
    event->flag = false;
    ZVK_MutexUnlock(event->mutex);
    return result;
}

void ZVK_EventSet(ZVK_Event *event) {
    ZVK_MutexLock(event->mutex);
    if (!event->flag) {
        event->flag = true;
        ZVK_CondWake(event->cond);
    }
    ZVK_MutexUnlock(event->mutex);
}

void ZVK_EventDestroy(ZVK_Event **event) {
    if (event == nullptr || *event == nullptr) return;
    ZVK_CondDestroy(&(*event)->cond);
    ZVK_MutexDestroy(&(*event)->mutex);
    ZVK_Free(*event);
    *event = nullptr;
}

ZVK_Queue *ZVK_QueueCreate(uint32_t length, uint64_t slot_size) {
    auto *queue = static_cast<ZVK_Queue *>(ZVK_Alloc(1, sizeof(ZVK_Queue)));
    new (queue) ZVK_Queue{};
    queue->slot_size = slot_size <= 8 ? 8 : slot_size;
    queue->length = length;
    queue->slots = static_cast<Slot *>(ZVK_Alloc(length, sizeof(Slot)));
    for (uint32_t i = 0; i < length; i++)
        queue->slots[i].buffer = slot_alloc(queue->slot_size);
    queue->event = ZVK_EventCreate();
    queue->mutex = ZVK_MutexCreate();
    return queue;
}

static bool slot_full(const Slot &slot) {
    return ZVK_AtomicGet32(&slot.state) == 1;
}

static uint32_t next_index(const ZVK_Queue *queue, uint32_t index) {
    return index + 1 == queue->length ? 0 : index + 1;
}

uint32_t ZVK_QueueCount(ZVK_Queue *queue) {
    uint32_t r = queue->read_index.load(std::memory_order_relaxed);
    int64_t n = static_cast<int64_t>(queue->write_index.load(std::memory_order_relaxed)) - r;
    if (n < 0) n += queue->length;
    if (n == 0 && slot_full(queue->slots[r])) return queue->length;
    return static_cast<uint32_t>(n);
}

void *ZVK_QueueReserve(ZVK_Queue *queue) {
    ZVK_MutexLock(queue->mutex);
    Slot &slot = queue->slots[queue->write_index.load(std::memory_order_relaxed)];
    if (!slot_full(slot)) return slot.buffer;
    ZVK_MutexUnlock(queue->mutex);
    return nullptr;
}

// Under the queue mutex: makes the write slot's item visible to the consumer.
static void commit_slot(ZVK_Queue *queue, uint64_t size, uint8_t pointer_item) {
    uint32_t w = queue->write_index.load(std::memory_order_relaxed);
    Slot &slot = queue->slots[w];
    slot.size = size;
    queue->write_index.store(next_index(queue, w), std::memory_order_relaxed);
    slot.pointer_item = pointer_item;
    ZVK_AtomicSet32(&slot.state, 1);
    ZVK_EventSet(queue->event);
}

void ZVK_QueueCommit(ZVK_Queue *queue, uint64_t size) {
    if (size > queue->slot_size) {
        // The consumer would read past the buffer: queue nothing and give the slot back.
        ZVK_Log("ZVK_QueueCommit", "Item of %llu bytes exceeds the slot size of %llu",
                static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(queue->slot_size));
    } else if (size != 0) {
        commit_slot(queue, size, 0);
    }
    ZVK_MutexUnlock(queue->mutex);
}

// Waits until the slot at the read index is full; each wait for the event is bounded by the
// time-out.
static bool wait_read_slot(ZVK_Queue *queue, int32_t timeout_ms) {
    while (!slot_full(queue->slots[queue->read_index.load(std::memory_order_relaxed)]))
        if (!ZVK_EventWait(queue->event, timeout_ms)) return false;
    return true;
}

static void hand_out(ZVK_Queue *queue, void **buffer, uint64_t *size) {
    Slot &slot = queue->slots[queue->read_index.load(std::memory_order_relaxed)];
    *buffer = slot.buffer;
    if (size != nullptr) *size = slot.size;
}

bool ZVK_QueuePeek(ZVK_Queue *queue, int32_t timeout_ms, void **buffer, uint64_t *size) {
    if (!wait_read_slot(queue, timeout_ms)) return false;
    hand_out(queue, buffer, size);
    return true;
}

bool ZVK_QueuePeekLatest(ZVK_Queue *queue, int32_t timeout_ms, void **buffer, uint64_t *size) {
    for (;;) {
        if (!wait_read_slot(queue, timeout_ms)) return false;
        uint32_t r = queue->read_index.load(std::memory_order_relaxed);
        uint32_t next = next_index(queue, r);
        // With one slot the next slot is this one: it is the newest.
        if (next == r || !slot_full(queue->slots[next])) break;
        ZVK_QueueRelease(queue);
    }
    hand_out(queue, buffer, size);
    return true;
}

void ZVK_QueueRelease(ZVK_Queue *queue) {
    uint32_t r = queue->read_index.load(std::memory_order_relaxed);
    queue->read_index.store(next_index(queue, r), std::memory_order_relaxed);
    ZVK_AtomicSet32(&queue->slots[r].state, 0);
}

bool ZVK_QueuePushPointer(ZVK_Queue *queue, void *pointer, uint64_t size) {
    ZVK_MutexLock(queue->mutex);
    Slot &slot = queue->slots[queue->write_index.load(std::memory_order_relaxed)];
    if (slot_full(slot)) {
        ZVK_MutexUnlock(queue->mutex);
        return false;
    }
    memcpy(slot.buffer, &pointer, sizeof(pointer));
    if (size != 0) commit_slot(queue, size, 1);
    ZVK_MutexUnlock(queue->mutex);
    return true;
}

bool ZVK_QueuePopPointer(ZVK_Queue *queue, int32_t timeout_ms, void **pointer, uint64_t *size) {
    if (!wait_read_slot(queue, timeout_ms)) return false;
    Slot &slot = queue->slots[queue->read_index.load(std::memory_order_relaxed)];
    if (size != nullptr) *size = slot.size;
    memcpy(pointer, slot.buffer, sizeof(*pointer));
    ZVK_QueueRelease(queue);
    return true;
}

void ZVK_QueueDrain(ZVK_Queue *queue, void (*free_fn)(void *)) {
    for (;;) {
        Slot &slot = queue->slots[queue->read_index.load(std::memory_order_relaxed)];
        if (slot_full(slot)) {
            if (free_fn != nullptr && slot.pointer_item) {
                void *pointer;
                memcpy(&pointer, slot.buffer, sizeof(pointer));
                free_fn(pointer);
            }
            ZVK_QueueRelease(queue);
        } else if (!ZVK_EventWait(queue->event, 0)) {
            return;
        }
    }
}

void ZVK_QueueDestroy(ZVK_Queue **queue) {
    if (queue == nullptr || *queue == nullptr) return;
    ZVK_Queue *q = *queue;
    for (uint32_t i = 0; i < q->length; i++)
        slot_free(q->slots[i].buffer, q->slot_size);
    ZVK_Free(q->slots);
    ZVK_MutexDestroy(&q->mutex);
    ZVK_EventDestroy(&q->event);
    q->~ZVK_Queue();
    ZVK_Free(q);
    *queue = nullptr;
}

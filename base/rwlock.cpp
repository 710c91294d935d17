/*
 * Adds two things to pthread rwlocks: locks that a thread may take again while holding them, and
 * global locks made on first use from a caller's integer cell. Each lock of the first kind claims
 * a slot number, which indexes a per-thread record of how often and in which mode the thread holds
 * it. Only the outermost Read or Write and the last Unlock normally reach the pthread lock; a
 * Write over a Read does so too.
 */
#include "base/rwlock.h"

#include <pthread.h>

#include <atomic>

#include "base/log.h"
#include "base/memory.h"
#include "base/thread.h"
#include "base/time.h"

struct ZVK_RWLock {
    pthread_rwlock_t lock;
    int32_t waiting_writers;
    uint8_t slot;
};

namespace {

struct ThreadRecord {
    uint16_t count;
    uint8_t read_held;
    uint8_t write_held;
};

int32_t g_slots[ZVK_RWLOCK_MAX];

// Only the owning thread touches its records, so they need no lock.
thread_local ThreadRecord t_records[256];

constexpr uint32_t kGlobalLockMax = 255;
pthread_rwlock_t g_global_locks[kGlobalLockMax];
// Counted up before use, so the first index is 2; 0 and 1 in a cell mean no lock yet and lock
// being made.
uint32_t g_global_counter = 1;

// A claimed slot, or -1 when all are taken.
int32_t rwlock_claim_slot() {
    // The compare-and-swap lets just one thread turn a given slot from 0 to 1.
    for (uint32_t i = 0; i < ZVK_RWLOCK_MAX; i++)
        if (ZVK_AtomicCas32(&g_slots[i], 0, 1)) return static_cast<int32_t>(i);
    return -1;
}

uint8_t rwlock_index() {
    int32_t slot = rwlock_claim_slot();
    if (slot < 0)
        ZVK_LogFatal("rwlock_index", "Could not find a free rwlock slot, maximum is %u",
                     ZVK_RWLOCK_MAX);
    return static_cast<uint8_t>(slot);
}

void zvk_rwlock_create(pthread_rwlock_t *lock) {
    pthread_rwlockattr_t attr;
    int err = pthread_rwlockattr_init(&attr);
    if (err != 0)
        ZVK_LogFatal("zvk_rwlock_create", "'pthread_rwlockattr_init' failed with error %d", err);
    err = pthread_rwlock_init(lock, &attr);
    if (err != 0)
        ZVK_LogFatal("zvk_rwlock_create", "'pthread_rwlock_init' failed with error %d", err);
    err = pthread_rwlockattr_destroy(&attr);
    if (err != 0)
        ZVK_LogFatal("zvk_rwlock_create", "'pthread_rwlockattr_destroy' failed with error %d", err);
}

void zvk_rwlock_reader(pthread_rwlock_t *lock) {
    int err = pthread_rwlock_rdlock(lock);
    if (err != 0)
        ZVK_LogFatal("zvk_rwlock_reader", "'pthread_rwlock_rdlock' failed with error %d", err);
}

void zvk_rwlock_writer(pthread_rwlock_t *lock) {
    int err = pthread_rwlock_wrlock(lock);
    if (err != 0)
        ZVK_LogFatal("zvk_rwlock_writer", "'pthread_rwlock_wrlock' failed with error %d", err);
}

// A failed release is reported and otherwise ignored.
void zvk_rwlock_unlock_reader(pthread_rwlock_t *lock) {
    int err = pthread_rwlock_unlock(lock);
    if (err != 0)
        ZVK_Log("zvk_rwlock_unlock_reader", "'pthread_rwlock_unlock' failed with error %d", err);
}

void zvk_rwlock_destroy(pthread_rwlock_t *lock) {
    int err = pthread_rwlock_destroy(lock);
    if (err != 0)
        ZVK_LogFatal("zvk_rwlock_destroy", "'pthread_rwlock_destroy' failed with error %d", err);
}

uint32_t cell_load(uint32_t *cell) {
    return std::atomic_ref<uint32_t>(*cell).load(std::memory_order_acquire);
}

} // namespace

ZVK_RWLock *ZVK_RWLockCreate(void) {
    auto *lock = static_cast<ZVK_RWLock *>(ZVK_Alloc(1, sizeof(ZVK_RWLock)));
    lock->slot = rwlock_index();
    zvk_rwlock_create(&lock->lock);
    return lock;
}

// Unlike ZVK_RWLockCreate, returns NULL when the slots are used up instead of ending the process.
ZVK_RWLock *zvk_rwlock_try_create(void) {
    int32_t slot = rwlock_claim_slot();
    if (slot < 0) return nullptr;
    auto *lock = static_cast<ZVK_RWLock *>(ZVK_Alloc(1, sizeof(ZVK_RWLock)));
    lock->slot = static_cast<uint8_t>(slot);
    zvk_rwlock_create(&lock->lock);
    return lock;
}

void ZVK_RWLockRead(ZVK_RWLock *lock) {
    ThreadRecord &r = t_records[lock->slot];
    if (r.count == 0) {
        // Waiting writers go first; a thread that already holds the lock never waits here, so it
        // cannot block behind a writer that waits for it.
        while (ZVK_AtomicGet32(&lock->waiting_writers) > 0)
            zvk_sleep_ms(0);
        zvk_rwlock_reader(&lock->lock);
        r.read_held = 1;
    }
    r.count++;
}

// Read, then Write, brings the count to 2 in write mode. The first Unlock leaves 1, still in write
// mode, and the second releases the lock.
void ZVK_RWLockWrite(ZVK_RWLock *lock) {
    ThreadRecord &r = t_records[lock->slot];
    if (r.read_held) {
        // The thread's own read lock would block its write lock for good, so it goes first.
        // Another writer may get in between: what was read before must be read again.
        zvk_rwlock_unlock_reader(&lock->lock);
        r.read_held = 0;
    } else if (r.count > 0) {
        r.count++;
        return;
    }
    // Holds back new readers until the write lock is obtained.
    ZVK_AtomicAdd32(&lock->waiting_writers, 1);
    zvk_rwlock_writer(&lock->lock);
    ZVK_AtomicAdd32(&lock->waiting_writers, -1);
    r.write_held = 1;
    r.count++;
}

void ZVK_RWLockUnlock(ZVK_RWLock *lock) {
    ThreadRecord &r = t_records[lock->slot];
    // Calls must match on the same thread; only the one that takes the count from 1 to 0 goes on.
    if (r.count-- != 1) return;
    if (r.read_held) {
        zvk_rwlock_unlock_reader(&lock->lock);
        r.read_held = 0;
    } else if (r.write_held) {
        zvk_rwlock_unlock_reader(&lock->lock);
        r.write_held = 0;
    }
}

// No thread may still hold the lock. Only this thread's record is cleared, and a count left in
// another would be taken for a hold on the next lock in this slot.
void ZVK_RWLockDestroy(ZVK_RWLock **lock) {
    if (lock == nullptr || *lock == nullptr) return;
    ZVK_RWLock *l = *lock;
    zvk_rwlock_destroy(&l->lock);
    t_records[l->slot] = ThreadRecord{};
    // Comes after the record is cleared, since another lock can claim the slot from here on.
    ZVK_AtomicSet32(&g_slots[l->slot], 0);
    ZVK_Free(l);
    *lock = nullptr;
}

// The cell must start at 0. No count is kept per thread, so a thread must not lock a cell it
// already holds.
void ZVK_GlobalLock(uint32_t *cell) {
    std::atomic_ref<uint32_t> ref(*cell);
    uint32_t v = ref.load(std::memory_order_acquire);
    while (v < 2) {
        uint32_t expected = 0;
        if (ref.compare_exchange_strong(expected, 1)) {
            uint32_t index =
                std::atomic_ref<uint32_t>(g_global_counter).fetch_add(1) + 1; // the new value
            if (index >= kGlobalLockMax)
                ZVK_LogFatal("ZVK_GlobalLock", "Global lock index of %u exceeded", kGlobalLockMax);
            zvk_rwlock_create(&g_global_locks[index]);
            // The release store pairs with the acquire loads: a thread that sees the index also
            // sees the initialized lock.
            ref.store(index, std::memory_order_release);
            v = index;
            break;
        }
        // Another thread is making the lock: wait until it has stored the index.
        zvk_sleep_ms(0);
        v = ref.load(std::memory_order_acquire);
    }
    zvk_rwlock_writer(&g_global_locks[v]);
}

void ZVK_GlobalUnlock(uint32_t *cell) {
    zvk_rwlock_unlock_reader(&g_global_locks[cell_load(cell)]);
}

int32_t zvk_rwlock_waiting_writers(ZVK_RWLock *lock) {
    return ZVK_AtomicGet32(&lock->waiting_writers);
}

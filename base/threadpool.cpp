/*
 * Runs jobs on one new thread each and tracks them in slots, each guarded by its own mutex. A slot
 * goes from empty to running, then to done or detached; a detached slot can be started again,
 * while a done one waits for ZVK_ThreadPoolDetach. Cleanup is run by whoever comes second: the
 * worker if the detach request came during the job, otherwise the caller that detaches.
 */
#include "base/threadpool.h"

#include "base/log.h"
#include "base/memory.h"

namespace {

struct zvk_thread_pool_slot {
    // Guarded by mutex. No code sets the first value, so the pool relies on zeroed memory meaning
    // ZVK_THREAD_POOL_EMPTY.
    int32_t state;
    ZVK_ThreadFunc func;
    // Non-null only once cleanup has been requested for a running job.
    ZVK_ThreadPoolDetachFunc detach;
    void *opaque;
    ZVK_Thread *thread;
    ZVK_Mutex *mutex;
};

intptr_t zvk_thread_pool_worker(void *arg) {
    auto *slot = static_cast<zvk_thread_pool_slot *>(arg);
    // func and opaque were stored before this thread was created and do not change while the
    // slot runs.
    slot->func(slot->opaque);

    // Checking detach and changing state under one lock means that a request is either seen here
    // or finds the slot done, so cleanup is neither lost nor run twice.
    ZVK_MutexLock(slot->mutex);
    if (slot->detach != nullptr) {
        slot->detach(slot->opaque);
        slot->state = ZVK_THREAD_POOL_DETACHED;
    } else {
        slot->state = ZVK_THREAD_POOL_DONE;
    }
    ZVK_MutexUnlock(slot->mutex);
    return 0;
}

} // namespace

struct ZVK_ThreadPool {
    uint32_t slot_count;
    zvk_thread_pool_slot *slots;
};

ZVK_ThreadPool *ZVK_ThreadPoolCreate(uint32_t maximum) {
    auto *pool = static_cast<ZVK_ThreadPool *>(ZVK_Alloc(1, sizeof(ZVK_ThreadPool)));
    // One extra entry covers the unused index 0: a maximum of 4 makes five entries, with jobs in 1
    // to 4.
    pool->slot_count = maximum + 1;
    pool->slots = static_cast<zvk_thread_pool_slot *>(
        ZVK_Alloc(pool->slot_count, sizeof(zvk_thread_pool_slot)));
    for (uint32_t i = 0; i < pool->slot_count; i++)
        pool->slots[i].mutex = ZVK_MutexCreate();
    return pool;
}

uint32_t ZVK_ThreadPoolStart(ZVK_ThreadPool *pool, ZVK_ThreadFunc func, void *opaque) {
    for (uint32_t i = 1; i < pool->slot_count; i++) {
        zvk_thread_pool_slot *slot = &pool->slots[i];
        ZVK_MutexLock(slot->mutex);
        if (slot->state == ZVK_THREAD_POOL_RUNNING || slot->state == ZVK_THREAD_POOL_DONE) {
            ZVK_MutexUnlock(slot->mutex);
            continue;
        }
        if (slot->state == ZVK_THREAD_POOL_DETACHED) {
            // The old thread must be joined before its handle is overwritten. Holding the mutex
            // here cannot deadlock, because the worker has already left its last locked section
            // when this state is visible.
            ZVK_ThreadDestroy(&slot->thread);
            slot->state = ZVK_THREAD_POOL_EMPTY;
        }
        slot->func = func;
        slot->opaque = opaque;
        slot->detach = nullptr;
        slot->state = ZVK_THREAD_POOL_RUNNING;
        // Created with the mutex held, so even a very short job cannot mark the slot finished
        // before the handle is stored.
        slot->thread = ZVK_ThreadCreate(zvk_thread_pool_worker, slot);
        ZVK_MutexUnlock(slot->mutex);
        return i;
    }
    ZVK_Log("ZVK_ThreadPoolStart", "Could not find available index");
    return 0;
}

// Empty and already detached slots are left alone, which also covers index 0. With a null func, a
// done slot is released without cleanup, while a running one will end as done.
void ZVK_ThreadPoolDetach(ZVK_ThreadPool *pool, uint32_t index, ZVK_ThreadPoolDetachFunc func) {
    if (index >= pool->slot_count) return;
    zvk_thread_pool_slot *slot = &pool->slots[index];
    ZVK_MutexLock(slot->mutex);
    if (slot->state == ZVK_THREAD_POOL_DONE) {
        if (func != nullptr) func(slot->opaque);
        slot->state = ZVK_THREAD_POOL_DETACHED;
    } else if (slot->state == ZVK_THREAD_POOL_RUNNING) {
        slot->detach = func;
    }
    ZVK_MutexUnlock(slot->mutex);
}

// The state is a snapshot and may change once the mutex is released. After a detach, opaque still
// reports the argument that was already passed to cleanup.
int32_t ZVK_ThreadPoolGetState(ZVK_ThreadPool *pool, uint32_t index, void **opaque) {
    if (index >= pool->slot_count) {
        if (opaque != nullptr) *opaque = nullptr;
        return ZVK_THREAD_POOL_EMPTY;
    }
    zvk_thread_pool_slot *slot = &pool->slots[index];
    ZVK_MutexLock(slot->mutex);
    int32_t state = slot->state;
    if (opaque != nullptr) *opaque = slot->opaque;
    ZVK_MutexUnlock(slot->mutex);
    return state;
}

// No other thread may use the pool from here on. For a running slot, func replaces the function
// set by an earlier detach, even when it is null.
void ZVK_ThreadPoolDestroy(ZVK_ThreadPool **pool, ZVK_ThreadPoolDetachFunc func) {
    if (pool == nullptr || *pool == nullptr) return;
    ZVK_ThreadPool *p = *pool;
    for (uint32_t i = 0; i < p->slot_count; i++) {
        zvk_thread_pool_slot *slot = &p->slots[i];
        ZVK_MutexLock(slot->mutex);
        if (slot->state == ZVK_THREAD_POOL_RUNNING) {
            slot->detach = func;
        } else if (slot->state == ZVK_THREAD_POOL_DONE) {
            if (func != nullptr) func(slot->opaque);
            slot->state = ZVK_THREAD_POOL_DETACHED;
        }
        // Copied while locked, since the worker may change it after the unlock. Every state but
        // empty has a thread left to join.
        int32_t state = slot->state;
        ZVK_MutexUnlock(slot->mutex);
        // Joined unlocked, so that a running worker can take the mutex and finish.
        if (state != ZVK_THREAD_POOL_EMPTY) ZVK_ThreadDestroy(&slot->thread);
        // Comes after the join, when the worker can no longer touch the mutex.
        ZVK_MutexDestroy(&slot->mutex);
    }
    ZVK_Free(p->slots);
    ZVK_Free(p);
    *pool = nullptr;
}

/*
 * Puts pthread threads, mutexes and condition variables behind heap records, and compiler atomics
 * behind plain functions. A new thread enters through one shared entry function, which runs the
 * job and then either frees the record or leaves the result for the joiner. Waits pair the
 * platform's condition variable with a counter of wakes, which is read before sleeping and
 * compared after each return. Unexpected pthread errors go to the fatal log rather than to the
 * caller.
 */
#include "base/thread.h"

#include <errno.h>
#include <time.h>

#include "base/log.h"
#include "base/memory.h"

// Exactly one side frees the record: the thread itself when detached, otherwise ZVK_ThreadDestroy
// after the join.
struct ZVK_Thread {
    pthread_t handle;
    // Set before the thread starts and not changed afterwards, so the thread can read it without a
    // lock.
    bool detach;
    ZVK_ThreadFunc func;
    void *opaque;
    // Written by the thread just before it ends and read only after the join, which orders the
    // two.
    intptr_t result;
};

struct ZVK_Mutex {
    pthread_mutex_t mutex;
};

struct ZVK_Cond {
    pthread_cond_t cond;
    // Counts wake calls, so that a waiter can tell a wake from a spurious return.
    int64_t wakes;
};

static void *zvk_thread_main(void *arg) {
    auto *record = static_cast<ZVK_Thread *>(arg);
    intptr_t result = record->func(record->opaque);
    if (record->detach) {
        // Nobody can join a detached thread, so its result is dropped and the record goes here.
        ZVK_Free(record);
    } else {
        record->result = result;
    }
    return nullptr;
}

static void thread_create(ZVK_Thread *record, bool detach) {
    // The handle goes to a local: a detached thread may free its record before create returns.
    pthread_t handle;
    int err = pthread_create(&handle, nullptr, zvk_thread_main, record);
    if (err != 0) ZVK_LogFatal("thread_create", "'pthread_create' failed with error %d", err);
    if (detach) {
        err = pthread_detach(handle);
        if (err != 0) ZVK_LogFatal("thread_create", "'pthread_detach' failed with error %d", err);
    } else {
        // Only a joinable record is sure to exist still at this point, as it lives until
        // ZVK_ThreadDestroy.
        record->handle = handle;
    }
}

ZVK_Thread *ZVK_ThreadCreate(ZVK_ThreadFunc func, void *opaque) {
    // detach is not assigned, so this relies on ZVK_Alloc returning zeroed memory.
    auto *record = static_cast<ZVK_Thread *>(ZVK_Alloc(1, sizeof(ZVK_Thread)));
    record->func = func;
    record->opaque = opaque;
    thread_create(record, false);
    return record;
}

void ZVK_ThreadDetach(ZVK_ThreadFunc func, void *opaque) {
    auto *record = static_cast<ZVK_Thread *>(ZVK_Alloc(1, sizeof(ZVK_Thread)));
    record->detach = true;
    record->func = func;
    record->opaque = opaque;
    thread_create(record, true);
}

// NULL asks for the calling thread.
pthread_t ZVK_ThreadGetID(ZVK_Thread *thread) {
    return thread ? thread->handle : pthread_self();
}

// Blocks until the job has returned, then hands over its result. The caller's pointer is cleared,
// so a second call returns 0 without joining again.
intptr_t ZVK_ThreadDestroy(ZVK_Thread **thread) {
    if (thread == nullptr || *thread == nullptr) return 0;
    ZVK_Thread *record = *thread;
    int err = pthread_join(record->handle, nullptr);
    if (err != 0) ZVK_LogFatal("ZVK_ThreadDestroy", "'pthread_join' failed with error %d", err);
    intptr_t result = record->result;
    ZVK_Free(record);
    *thread = nullptr;
    return result;
}

ZVK_Mutex *ZVK_MutexCreate(void) {
    auto *mutex = static_cast<ZVK_Mutex *>(ZVK_Alloc(1, sizeof(ZVK_Mutex)));
    int err = pthread_mutex_init(&mutex->mutex, nullptr);
    if (err != 0) ZVK_LogFatal("ZVK_MutexCreate", "'pthread_mutex_init' failed with error %d", err);
    return mutex;
}

void ZVK_MutexLock(ZVK_Mutex *mutex) {
    int err = pthread_mutex_lock(&mutex->mutex);
    if (err != 0) ZVK_LogFatal("ZVK_MutexLock", "'pthread_mutex_lock' failed with error %d", err);
}

bool ZVK_MutexTryLock(ZVK_Mutex *mutex) {
    int err = pthread_mutex_trylock(&mutex->mutex);
    // A mutex that is already held is the one expected failure; other errors are fatal.
    if (err == EBUSY) return false;
    if (err != 0)
        ZVK_LogFatal("ZVK_MutexTryLock", "'pthread_mutex_trylock' failed with error %d", err);
    return true;
}

void ZVK_MutexUnlock(ZVK_Mutex *mutex) {
    int err = pthread_mutex_unlock(&mutex->mutex);
    if (err != 0)
        ZVK_LogFatal("ZVK_MutexUnlock", "'pthread_mutex_unlock' failed with error %d", err);
}

// The mutex must be unlocked and no longer in use by any thread.
void ZVK_MutexDestroy(ZVK_Mutex **mutex) {
    if (mutex == nullptr || *mutex == nullptr) return;
    int err = pthread_mutex_destroy(&(*mutex)->mutex);
    if (err != 0)
        ZVK_LogFatal("ZVK_MutexDestroy", "'pthread_mutex_destroy' failed with error %d", err);
    ZVK_Free(*mutex);
    *mutex = nullptr;
}

ZVK_Cond *ZVK_CondCreate(void) {
    auto *cond = static_cast<ZVK_Cond *>(ZVK_Alloc(1, sizeof(ZVK_Cond)));
    pthread_condattr_t attr;
    int err = pthread_condattr_init(&attr);
    // Deadlines run on the monotonic clock, so a change of the time of day cannot move them.
    if (err == 0) err = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    // Each step runs only if the one before it succeeded, so err still holds the first failure
    // when it is tested below.
    if (err == 0) {
        err = pthread_cond_init(&cond->cond, &attr);
        pthread_condattr_destroy(&attr);
    }
    if (err != 0) ZVK_LogFatal("ZVK_CondCreate", "'pthread_cond_init' failed with error %d", err);
    return cond;
}

struct timespec zvk_get_time(int32_t timeout_ms) {
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        ZVK_LogFatal("zvk_get_time", "'clock_gettime' failed with errno %d", errno);
    // Whole seconds and the rest are added apart, then the nanoseconds carry over. With 1500 ms
    // from 10 s and 700000000 ns, n reaches 1200000000, which becomes 12 s and 200000000 ns. Timed
    // waits reject a nanosecond part of 1000000000 or more.
    int64_t s = now.tv_sec + timeout_ms / 1000;
    int64_t n = now.tv_nsec + static_cast<int64_t>(timeout_ms % 1000) * 1000000;
    s += n / 1000000000;
    n %= 1000000000;
    return {static_cast<time_t>(s), static_cast<long>(n)};
}

// The caller must hold the mutex, and holds it again on return, also after a timeout. True says
// only that some wake came since the call, so the caller still has to test its own condition.
bool ZVK_CondWait(ZVK_Cond *cond, ZVK_Mutex *mutex, int32_t timeout_ms) {
    // Read while the mutex is still held: a wake sent under the same mutex cannot fall between
    // this read and the sleep.
    int64_t wakes = ZVK_AtomicGet64(&cond->wakes);
    if (timeout_ms < 0) {
        do {
            int err = pthread_cond_wait(&cond->cond, &mutex->mutex);
            if (err != 0)
                ZVK_LogFatal("ZVK_CondWait", "'pthread_cond_wait' failed with error %d", err);
        } while (ZVK_AtomicGet64(&cond->wakes) == wakes);
        return true;
    }
    // The deadline is absolute and computed once, so spurious returns do not lengthen the wait.
    struct timespec deadline = zvk_get_time(timeout_ms);
    for (;;) {
        int err = pthread_cond_timedwait(&cond->cond, &mutex->mutex, &deadline);
        if (err == ETIMEDOUT) return false;
        if (err != 0)
            ZVK_LogFatal("ZVK_CondWait", "'pthread_cond_timedwait' failed with error %d", err);
        if (ZVK_AtomicGet64(&cond->wakes) != wakes) return true;
    }
}

void ZVK_CondWake(ZVK_Cond *cond) {
    // Counted before the signal; in the other order a woken thread could see the old count and go
    // back to sleep. Wakes are not saved up: with nobody waiting, a later wait simply starts from
    // the new count.
    ZVK_AtomicAdd64(&cond->wakes, 1);
    int err = pthread_cond_signal(&cond->cond);
    if (err != 0) ZVK_LogFatal("ZVK_CondWake", "'pthread_cond_signal' failed with error %d", err);
}

void ZVK_CondWakeAll(ZVK_Cond *cond) {
    ZVK_AtomicAdd64(&cond->wakes, 1);
    int err = pthread_cond_broadcast(&cond->cond);
    if (err != 0)
        ZVK_LogFatal("ZVK_CondWakeAll", "'pthread_cond_broadcast' failed with error %d", err);
}

// No thread may still be waiting on the condition.
void ZVK_CondDestroy(ZVK_Cond **cond) {
    if (cond == nullptr || *cond == nullptr) return;
    int err = pthread_cond_destroy(&(*cond)->cond);
    if (err != 0)
        ZVK_LogFatal("ZVK_CondDestroy", "'pthread_cond_destroy' failed with error %d", err);
    ZVK_Free(*cond);
    *cond = nullptr;
}

void ZVK_AtomicSet32(int32_t *cell, int32_t value) {
    // An exchange whose old value is dropped, giving the store the ordering of a
    // read-modify-write.
    __atomic_exchange_n(cell, value, __ATOMIC_SEQ_CST);
}
void ZVK_AtomicSet64(int64_t *cell, int64_t value) {
    __atomic_exchange_n(cell, value, __ATOMIC_SEQ_CST);
}
int32_t ZVK_AtomicGet32(const int32_t *cell) { return __atomic_load_n(cell, __ATOMIC_ACQUIRE); }
int64_t ZVK_AtomicGet64(const int64_t *cell) { return __atomic_load_n(cell, __ATOMIC_ACQUIRE); }
int32_t ZVK_AtomicAdd32(int32_t *cell, int32_t addend) {
    return __atomic_add_fetch(cell, addend, __ATOMIC_SEQ_CST);
}
int64_t ZVK_AtomicAdd64(int64_t *cell, int64_t addend) {
    return __atomic_add_fetch(cell, addend, __ATOMIC_SEQ_CST);
}
bool ZVK_AtomicCas32(int32_t *cell, int32_t expected, int32_t value) {
    // The builtin writes the value it found into expected on failure, but that is a local copy, so
    // the caller learns only the outcome. The false argument selects the strong form, which does
    // not fail spuriously.
    return __atomic_compare_exchange_n(cell, &expected, value, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}
bool ZVK_AtomicCas64(int64_t *cell, int64_t expected, int64_t value) {
    return __atomic_compare_exchange_n(cell, &expected, value, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

#pragma once
// Threads, mutexes, condition variables and atomic cells. Failed platform calls end the process.
#include <pthread.h>
#include <stdint.h>

typedef intptr_t (*ZVK_ThreadFunc)(void *opaque);

typedef struct ZVK_Thread ZVK_Thread;
typedef struct ZVK_Mutex ZVK_Mutex;
typedef struct ZVK_Cond ZVK_Cond;

ZVK_Thread *ZVK_ThreadCreate(ZVK_ThreadFunc func, void *opaque);
void ZVK_ThreadDetach(ZVK_ThreadFunc func, void *opaque);
pthread_t ZVK_ThreadGetID(ZVK_Thread *thread);
intptr_t ZVK_ThreadDestroy(ZVK_Thread **thread);

ZVK_Mutex *ZVK_MutexCreate(void);
void ZVK_MutexLock(ZVK_Mutex *mutex);
bool ZVK_MutexTryLock(ZVK_Mutex *mutex);
void ZVK_MutexUnlock(ZVK_Mutex *mutex);
void ZVK_MutexDestroy(ZVK_Mutex **mutex);

ZVK_Cond *ZVK_CondCreate(void);
// Waits until woken or until timeout_ms have passed on the monotonic clock (negative: no limit).
// True when woken. Spurious wake-ups do not end the wait.
bool ZVK_CondWait(ZVK_Cond *cond, ZVK_Mutex *mutex, int32_t timeout_ms);
void ZVK_CondWake(ZVK_Cond *cond);
void ZVK_CondWakeAll(ZVK_Cond *cond);
void ZVK_CondDestroy(ZVK_Cond **cond);

// Stores are full barriers, loads are acquire loads, read-modify-writes are sequentially
// consistent. Add returns the new value.
void ZVK_AtomicSet32(int32_t *cell, int32_t value);
void ZVK_AtomicSet64(int64_t *cell, int64_t value);
int32_t ZVK_AtomicGet32(const int32_t *cell);
int64_t ZVK_AtomicGet64(const int64_t *cell);
int32_t ZVK_AtomicAdd32(int32_t *cell, int32_t addend);
int64_t ZVK_AtomicAdd64(int64_t *cell, int64_t addend);
bool ZVK_AtomicCas32(int32_t *cell, int32_t expected, int32_t value);
bool ZVK_AtomicCas64(int64_t *cell, int64_t expected, int64_t value);

// Internal: the monotonic deadline of a timed wait, timeout_ms from now.
struct timespec zvk_get_time(int32_t timeout_ms);

#ifdef __cplusplus
#include <atomic>

// Holds a ZVK_Mutex for one scope.
struct zvk_mutex_guard {
    explicit zvk_mutex_guard(ZVK_Mutex *m) : mutex(m) { ZVK_MutexLock(mutex); }
    ~zvk_mutex_guard() { ZVK_MutexUnlock(mutex); }
    zvk_mutex_guard(const zvk_mutex_guard &) = delete;
    zvk_mutex_guard &operator=(const zvk_mutex_guard &) = delete;
    ZVK_Mutex *mutex;
};

// Two words that change together without a lock: writers take turns on an even sequence and
// make it odd while they store; readers retry until one even sequence brackets both loads. The
// acquire loads and release stores keep the sequence reads and writes in place around them.
template <typename A, typename B> struct zvk_atomic_pair {
    std::atomic<uint32_t> sequence{0};
    std::atomic<A> first;
    std::atomic<B> second;

    constexpr zvk_atomic_pair(A a, B b) : first(a), second(b) {}

    void load(A *a, B *b) const {
        for (;;) {
            uint32_t before = sequence.load(std::memory_order_acquire);
            if (before & 1) continue;
            *a = first.load(std::memory_order_acquire);
            *b = second.load(std::memory_order_acquire);
            if (sequence.load(std::memory_order_relaxed) == before) return;
        }
    }

    void store(A a, B b) {
        uint32_t seq = sequence.load(std::memory_order_relaxed);
        while ((seq & 1) ||
               !sequence.compare_exchange_weak(seq, seq + 1, std::memory_order_acq_rel))
            seq = sequence.load(std::memory_order_relaxed);
        first.store(a, std::memory_order_release);
        second.store(b, std::memory_order_release);
        sequence.store(seq + 2, std::memory_order_release);
    }
};
#endif

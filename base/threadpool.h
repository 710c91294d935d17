#pragma once
// A fixed table of worker slots, each running at most one job on its own thread. Index 0 is
// never a slot, so that 0 can report a full pool.
#include <stdint.h>

#include "base/thread.h"

typedef struct ZVK_ThreadPool ZVK_ThreadPool;

// Runs once a slot's job has finished, with the job's argument; the slot's mutex is held, so it
// must not call back into the pool for that slot.
typedef void (*ZVK_ThreadPoolDetachFunc)(void *opaque);

// Slot states.
enum {
    ZVK_THREAD_POOL_EMPTY = 0,
    ZVK_THREAD_POOL_RUNNING = 1,
    ZVK_THREAD_POOL_DETACHED = 2, // finished and cleaned up; thread not yet joined
    ZVK_THREAD_POOL_DONE = 3,     // finished, not detached: the slot stays taken
};

ZVK_ThreadPool *ZVK_ThreadPoolCreate(uint32_t maximum);
// The job's result is ignored. Returns the slot index (1 to maximum), or 0 when none is free.
uint32_t ZVK_ThreadPoolStart(ZVK_ThreadPool *pool, ZVK_ThreadFunc func, void *opaque);
void ZVK_ThreadPoolDetach(ZVK_ThreadPool *pool, uint32_t index, ZVK_ThreadPoolDetachFunc func);
int32_t ZVK_ThreadPoolGetState(ZVK_ThreadPool *pool, uint32_t index, void **opaque);
// Waits for every running job; with func, cleans up every slot that is running or done.
void ZVK_ThreadPoolDestroy(ZVK_ThreadPool **pool, ZVK_ThreadPoolDetachFunc func);

#pragma once
// Recursive read/write locks that let a reader ask for writing, with writers taking precedence
// over threads that begin to read; and global locks named by a caller-owned cell.
#include <stdint.h>

typedef struct ZVK_RWLock ZVK_RWLock;

// At most this many read/write locks exist at a time; one more ends the process.
constexpr uint32_t ZVK_RWLOCK_MAX = 255;

ZVK_RWLock *ZVK_RWLockCreate(void);
// Internal: as ZVK_RWLockCreate, but NULL when every slot is taken (nothing is made), for
// callers that refuse their own creation instead of ending the process.
ZVK_RWLock *zvk_rwlock_try_create(void);
// Holds the lock for reading, or only counts when this thread already holds it.
void ZVK_RWLockRead(ZVK_RWLock *lock);
// Holds the lock for writing. A thread that holds it for reading gives up its read hold first,
// so others may take the lock in between.
void ZVK_RWLockWrite(ZVK_RWLock *lock);
// Undoes one Read or Write of this thread.
void ZVK_RWLockUnlock(ZVK_RWLock *lock);
// Only when no thread holds the lock.
void ZVK_RWLockDestroy(ZVK_RWLock **lock);

// The cell starts at 0 and names its lock for the rest of the process. Exclusive, not
// recursive.
void ZVK_GlobalLock(uint32_t *cell);
void ZVK_GlobalUnlock(uint32_t *cell);

// Internal: how many threads wait to take the lock for writing.
int32_t zvk_rwlock_waiting_writers(ZVK_RWLock *lock);

#pragma once
// An auto-reset event, and a bounded ring of preallocated slots passing items from any number
// of producers to one consumer.
#include <stdint.h>

typedef struct ZVK_Event ZVK_Event;
typedef struct ZVK_Queue ZVK_Queue;

ZVK_Event *ZVK_EventCreate(void);
// Waits until the event is set or timeout_ms have passed (negative: no limit). Returns whether
// it was set, and clears it.
bool ZVK_EventWait(ZVK_Event *event, int32_t timeout_ms);
// Sets before a Wait count as one.
void ZVK_EventSet(ZVK_Event *event);
void ZVK_EventDestroy(ZVK_Event **event);

// length is at least 1. Slots hold at least 8 bytes, so that any slot can hold a pointer.
ZVK_Queue *ZVK_QueueCreate(uint32_t length, uint64_t slot_size);
uint32_t ZVK_QueueCount(ZVK_Queue *queue);

// Producer: Reserve returns the write slot's buffer with the queue's mutex held (NULL when the
// queue is full); fill at most the slot size, then Commit on the same thread. Commit of 0 gives
// the slot up; more than the slot size is refused and nothing is queued.
void *ZVK_QueueReserve(ZVK_Queue *queue);
void ZVK_QueueCommit(ZVK_Queue *queue, uint64_t size);

// Consumer (one thread at a time): Peek or PeekLatest, read the buffer, then Release. The
// time-out bounds each wait for the event. PeekLatest frees the older full slots unseen.
bool ZVK_QueuePeek(ZVK_Queue *queue, int32_t timeout_ms, void **buffer, uint64_t *size);
bool ZVK_QueuePeekLatest(ZVK_Queue *queue, int32_t timeout_ms, void **buffer, uint64_t *size);
void ZVK_QueueRelease(ZVK_Queue *queue);

// False when the queue is full; the pointer then stays the caller's. A popped pointer belongs
// to the caller.
bool ZVK_QueuePushPointer(ZVK_Queue *queue, void *pointer, uint64_t size);
bool ZVK_QueuePopPointer(ZVK_Queue *queue, int32_t timeout_ms, void **pointer, uint64_t *size);

// Drops everything queued, handing pointer items to free_fn when it is given.
void ZVK_QueueDrain(ZVK_Queue *queue, void (*free_fn)(void *));
// Pointer items still queued are not released: drain them first.
void ZVK_QueueDestroy(ZVK_Queue **queue);

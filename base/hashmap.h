#pragma once
// Text-keyed hash map and doubly linked list of opaque values. Neither locks: every user guards
// its container, iteration included, with its own lock.
#include <stdint.h>

typedef struct ZVK_HashMapEntry {
    char *key;   // owned copy; NULL marks a hole
    void *value; // not owned
} ZVK_HashMapEntry;

typedef struct ZVK_HashMapBucket {
    uint32_t count; // only grows; holes are reused by later sets in the same bucket
    ZVK_HashMapEntry *entries;
} ZVK_HashMapBucket;

typedef struct ZVK_HashMap {
    uint32_t bucket_count;
    ZVK_HashMapBucket *buckets;
} ZVK_HashMap;

// Owned by the caller; zero it before the first call.
typedef struct ZVK_HashMapCursor {
    uint32_t bucket;
    uint32_t entry;
} ZVK_HashMapCursor;

// A count of 0 gives 100 buckets.
ZVK_HashMap *ZVK_HashMapCreate(uint32_t bucket_count);
// Keys must not be NULL. A value stored as NULL reads back like an absent key.
void *ZVK_HashMapGet(ZVK_HashMap *map, const char *key);
void *ZVK_HashMapGetInt(ZVK_HashMap *map, uint64_t key);
// Returns the value replaced, or NULL when the key was new.
void *ZVK_HashMapSet(ZVK_HashMap *map, const char *key, void *value);
void *ZVK_HashMapSetInt(ZVK_HashMap *map, uint64_t key, void *value);
void *ZVK_HashMapRemove(ZVK_HashMap *map, const char *key);
void *ZVK_HashMapRemoveInt(ZVK_HashMap *map, uint64_t key);
// The key text is the map's own, valid until its entry is removed or the map destroyed.
bool ZVK_HashMapNextKey(ZVK_HashMap *map, ZVK_HashMapCursor *cursor, const char **key);
// Stops (false) at the first key that is not an integer key.
bool ZVK_HashMapNextIntKey(ZVK_HashMap *map, ZVK_HashMapCursor *cursor, uint64_t *key);
// free_value, when given, is called for every non-NULL value.
void ZVK_HashMapDestroy(ZVK_HashMap **map, void (*free_value)(void *value));

typedef struct ZVK_ListNode {
    void *value; // not owned
    struct ZVK_ListNode *prev;
    struct ZVK_ListNode *next;
} ZVK_ListNode;

typedef struct ZVK_List {
    ZVK_ListNode *first;
    ZVK_ListNode *last;
} ZVK_List;

ZVK_List *ZVK_ListCreate(void);
ZVK_ListNode *ZVK_ListFirst(ZVK_List *list);
void ZVK_ListAppend(ZVK_List *list, void *value);
// The node must belong to the list; it is freed and its value returned.
void *ZVK_ListRemove(ZVK_List *list, ZVK_ListNode *node);
// free_value, when given, is called for every node's value, NULL values included.
void ZVK_ListDestroy(ZVK_List **list, void (*free_value)(void *value));

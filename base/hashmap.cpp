/*
 * Implements a hash map from text to opaque pointers and a doubly linked list. A key's hash picks
 * a bucket, which is an array searched from the front; integer keys are turned into text and take
 * the same path. Removal leaves a hole instead of moving entries, and a later set in that bucket
 * may fill it. The code relies on ZVK_Alloc returning zeroed memory, since new buckets, lists and
 * nodes are not fully initialised here.
 */
#include "base/hashmap.h"

#include <stdio.h>
#include <string.h>

#include "base/memory.h"
#include "base/text.h"

namespace {

// The bucket count stays fixed for the life of a map, so a map with many more keys than buckets
// searches longer arrays.
constexpr uint32_t kDefaultBuckets = 100;

// Integer keys share the text key space as "#" and lower-case hex without leading zeros.
struct IntKey {
    // The longest key takes 18 bytes: the mark, 16 digits and the terminator.
    char text[32];
    explicit IntKey(uint64_t k) {
        snprintf(text, sizeof text, "#%llx", static_cast<unsigned long long>(k));
    }
};

// The modulo needs a bucket count above zero, which ZVK_HashMapCreate ensures.
ZVK_HashMapBucket *bucket_of(ZVK_HashMap *map, const char *key) {
    return &map->buckets[ZVK_DJB2(key) % map->bucket_count];
}

// The result points into the bucket's array and goes stale when a set grows that array.
ZVK_HashMapEntry *find(ZVK_HashMap *map, const char *key) {
    ZVK_HashMapBucket *b = bucket_of(map, key);
    for (uint32_t i = 0; i < b->count; i++) {
        ZVK_HashMapEntry *e = &b->entries[i];
        if (e->key != nullptr && strcmp(e->key, key) == 0) return e;
    }
    return nullptr;
}

// The -1 for other characters, the terminator included, is what ends the parse in
// ZVK_HashMapNextIntKey.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

ZVK_HashMap *ZVK_HashMapCreate(uint32_t bucket_count) {
    auto *map = static_cast<ZVK_HashMap *>(ZVK_Alloc(1, sizeof(ZVK_HashMap)));
    map->bucket_count = bucket_count ? bucket_count : kDefaultBuckets;
    map->buckets =
        static_cast<ZVK_HashMapBucket *>(ZVK_Alloc(map->bucket_count, sizeof(ZVK_HashMapBucket)));
    return map;
}

void *ZVK_HashMapGet(ZVK_HashMap *map, const char *key) {
    ZVK_HashMapEntry *e = find(map, key);
    return e ? e->value : nullptr;
}

void *ZVK_HashMapGetInt(ZVK_HashMap *map, uint64_t key) {
    // The temporary key text lives until the call returns, which is long enough for a lookup.
    return ZVK_HashMapGet(map, IntKey(key).text);
}

// Searches the whole bucket even after finding a hole, because the key may sit behind it; stopping
// early would store the key twice.
void *ZVK_HashMapSet(ZVK_HashMap *map, const char *key, void *value) {
    ZVK_HashMapBucket *b = bucket_of(map, key);
    ZVK_HashMapEntry *hole = nullptr;
    for (uint32_t i = 0; i < b->count; i++) {
        ZVK_HashMapEntry *e = &b->entries[i];
        if (e->key == nullptr) {
            hole = e; // the last hole wins
        } else if (strcmp(e->key, key) == 0) {
            void *old = e->value;
            e->value = value;
            return old;
        }
    }
    if (hole == nullptr) {
        b->entries = static_cast<ZVK_HashMapEntry *>(
            ZVK_Realloc(b->entries, b->count + 1ull, sizeof(ZVK_HashMapEntry)));
        hole = &b->entries[b->count++];
    }
    // The copy lets callers pass short-lived text, as ZVK_HashMapSetInt does.
    hole->key = ZVK_Strdup(key);
    hole->value = value;
    return nullptr;
}

void *ZVK_HashMapSetInt(ZVK_HashMap *map, uint64_t key, void *value) {
    return ZVK_HashMapSet(map, IntKey(key).text, value);
}

// Other entries keep their places, so a walk may remove the key it was just given without skipping
// the next one.
void *ZVK_HashMapRemove(ZVK_HashMap *map, const char *key) {
    ZVK_HashMapEntry *e = find(map, key);
    if (e == nullptr) return nullptr;
    void *value = e->value;
    ZVK_Free(e->key);
    e->key = nullptr;
    e->value = nullptr;
    return value;
}

void *ZVK_HashMapRemoveInt(ZVK_HashMap *map, uint64_t key) {
    return ZVK_HashMapRemove(map, IntKey(key).text);
}

// The cursor is moved past an entry before its key is returned: from bucket 3, entry 2, it is left
// at entry 3. A key set during a walk can land in a hole already passed and be missed.
bool ZVK_HashMapNextKey(ZVK_HashMap *map, ZVK_HashMapCursor *cursor, const char **key) {
    *key = nullptr;
    while (cursor->bucket < map->bucket_count) {
        ZVK_HashMapBucket *b = &map->buckets[cursor->bucket];
        while (cursor->entry < b->count) {
            ZVK_HashMapEntry *e = &b->entries[cursor->entry++];
            if (e->key != nullptr) {
                *key = e->key;
                return true;
            }
        }
        cursor->entry = 0;
        cursor->bucket++;
    }
    return false;
}

bool ZVK_HashMapNextIntKey(ZVK_HashMap *map, ZVK_HashMapCursor *cursor, uint64_t *key) {
    const char *text = nullptr;
    // The cursor has already passed a key rejected here, and the caller cannot tell that result
    // from the end of the map.
    if (!ZVK_HashMapNextKey(map, cursor, &text) || text[0] != '#') return false;
    // Each digit shifts the sum by four bits: "#1f" gives 1, then 16 + 15 = 31.
    uint64_t k = 0;
    for (const char *p = text + 1; hex_digit(*p) >= 0; p++)
        k = (k << 4) | static_cast<uint64_t>(hex_digit(*p));
    *key = k;
    return true;
}

// Clears the caller's pointer at the end, so a second call through it does nothing.
void ZVK_HashMapDestroy(ZVK_HashMap **map, void (*free_value)(void *value)) {
    if (map == nullptr || *map == nullptr) return;
    ZVK_HashMap *m = *map;
    for (uint32_t i = 0; i < m->bucket_count; i++) {
        ZVK_HashMapBucket *b = &m->buckets[i];
        for (uint32_t j = 0; j < b->count; j++) {
            ZVK_Free(b->entries[j].key);
            if (free_value != nullptr && b->entries[j].value != nullptr)
                free_value(b->entries[j].value);
        }
        ZVK_Free(b->entries);
    }
    ZVK_Free(m->buckets);
    ZVK_Free(m);
    *map = nullptr;
}

ZVK_List *ZVK_ListCreate(void) {
    return static_cast<ZVK_List *>(ZVK_Alloc(1, sizeof(ZVK_List)));
}

ZVK_ListNode *ZVK_ListFirst(ZVK_List *list) {
    return list->first;
}

void ZVK_ListAppend(ZVK_List *list, void *value) {
    auto *node = static_cast<ZVK_ListNode *>(ZVK_Alloc(1, sizeof(ZVK_ListNode)));
    node->value = value;
    if (list->last == nullptr) {
        list->first = node;
    } else {
        node->prev = list->last;
        list->last->next = node;
    }
    list->last = node;
}

// A missing neighbour means the node is an end of the list, so first or last moves instead; for a
// sole node both become NULL. A walk must read next before removing.
void *ZVK_ListRemove(ZVK_List *list, ZVK_ListNode *node) {
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        list->first = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    else
        list->last = node->prev;
    void *value = node->value;
    ZVK_Free(node);
    return value;
}

void ZVK_ListDestroy(ZVK_List **list, void (*free_value)(void *value)) {
    if (list == nullptr || *list == nullptr) return;
    ZVK_ListNode *node = (*list)->first;
    while (node != nullptr) {
        // Read before the node is freed, as the loop still needs it.
        ZVK_ListNode *next = node->next;
        if (free_value != nullptr) free_value(node->value);
        ZVK_Free(node);
        node = next;
    }
    ZVK_Free(*list);
    *list = nullptr;
}

/*
 * Checks a string-keyed hash map and a doubly linked list through their calls and, where layout
 * matters, through their bucket and node fields. Small integers cast to pointers serve as values,
 * so nothing is allocated for them. Map walks start from a zeroed cursor and go on until the
 * next-key call returns false. The destroy tests of both containers share one global counter,
 * which has to be zeroed right before the call being counted.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/hashmap.h"
#include "base/text.h"

namespace {

// The pointer is compared or cast back, never dereferenced. n = 0 gives null, which Get and Remove
// also return for an absent key.
void *tag(uintptr_t n) {
    return reinterpret_cast<void *>(n);
}

// Copies each key at once, so the result outlives later changes to the map. The call that ends the
// loop must set key back to null.
std::vector<std::string> keys_of(ZVK_HashMap *map) {
    std::vector<std::string> keys;
    ZVK_HashMapCursor cursor = {};
    const char *key = nullptr;
    while (ZVK_HashMapNextKey(map, &cursor, &key))
        keys.push_back(key);
    EXPECT_EQ(key, nullptr);
    return keys;
}

int g_freed = 0;
void count_free(void *) {
    g_freed++;
}

TEST(HashMap, CreateUsesDefaultBucketCountForZero) {
    ZVK_HashMap *map = ZVK_HashMapCreate(0);
    EXPECT_EQ(map->bucket_count, 100u);
    ZVK_HashMapDestroy(&map, nullptr);
    EXPECT_EQ(map, nullptr);
    map = ZVK_HashMapCreate(7);
    EXPECT_EQ(map->bucket_count, 7u);
    ZVK_HashMapDestroy(&map, nullptr);
}

// Recomputes the bucket as hash modulo count and looks there directly, so a map that placed keys
// otherwise would fail even if its own Set and Get agreed.
TEST(HashMap, KeysLandInTheirDjb2Bucket) {
    ZVK_HashMap *map = ZVK_HashMapCreate(13);
    const char *keys[] = {"", "a", "attempt-1", "\xe9t\xe9", "#1f"};
    for (const char *k : keys)
        ZVK_HashMapSet(map, k, tag(1));
    for (const char *k : keys) {
        ZVK_HashMapBucket &b = map->buckets[ZVK_DJB2(k) % 13];
        bool found = false;
        for (uint32_t i = 0; i < b.count; i++)
            found |= b.entries[i].key != nullptr && strcmp(b.entries[i].key, k) == 0;
        EXPECT_TRUE(found) << k;
    }
    ZVK_HashMapDestroy(&map, nullptr);
}

// With one bucket the entry sits at buckets[0].entries[0], so its key pointer can be compared
// before and after the replacing Set, which hands back the old value.
TEST(HashMap, SetReplacesInPlaceAndKeepsTheFirstKeyCopy) {
    ZVK_HashMap *map = ZVK_HashMapCreate(1);
    char key[] = "guest";
    EXPECT_EQ(ZVK_HashMapSet(map, key, tag(1)), nullptr);
    const char *stored = map->buckets[0].entries[0].key;
    EXPECT_NE(stored, key); // the map owns a copy
    key[0] = 'G';           // the caller's buffer may change afterwards
    EXPECT_EQ(ZVK_HashMapGet(map, "guest"), tag(1));
    EXPECT_EQ(ZVK_HashMapSet(map, "guest", tag(2)), tag(1));
    EXPECT_EQ(map->buckets[0].count, 1u);
    EXPECT_EQ(map->buckets[0].entries[0].key, stored);
    EXPECT_EQ(ZVK_HashMapGet(map, "guest"), tag(2));
    EXPECT_EQ(ZVK_HashMapGet(map, "Guest"), nullptr);
    ZVK_HashMapDestroy(&map, nullptr);
}

// In one bucket a, b and c fill slots 0, 1 and 2. Removing a and c empties slots 0 and 2, yet
// count stays 3 because it counts slots, not live keys. d then takes slot 2, e slot 0, and f slot
// 3.
TEST(HashMap, RemoveLeavesHolesThatLaterSetsReuseLastFirst) {
    ZVK_HashMap *map = ZVK_HashMapCreate(1);
    ZVK_HashMapBucket &b = map->buckets[0];
    ZVK_HashMapSet(map, "a", tag(1));
    ZVK_HashMapSet(map, "b", tag(2));
    ZVK_HashMapSet(map, "c", tag(3));
    EXPECT_EQ(ZVK_HashMapRemove(map, "zz"), nullptr);
    EXPECT_EQ(ZVK_HashMapRemove(map, "a"), tag(1));
    EXPECT_EQ(ZVK_HashMapRemove(map, "c"), tag(3));
    EXPECT_EQ(ZVK_HashMapRemove(map, "c"), nullptr);
    EXPECT_EQ(b.count, 3u);
    EXPECT_EQ(b.entries[0].key, nullptr);
    EXPECT_EQ(b.entries[0].value, nullptr);
    EXPECT_EQ(ZVK_HashMapGet(map, "a"), nullptr);

    ZVK_HashMapSet(map, "d", tag(4)); // the last hole
    EXPECT_STREQ(b.entries[2].key, "d");
    ZVK_HashMapSet(map, "e", tag(5));
    EXPECT_STREQ(b.entries[0].key, "e");
    EXPECT_EQ(b.count, 3u);
    ZVK_HashMapSet(map, "f", tag(6)); // no hole: grows by one
    EXPECT_EQ(b.count, 4u);
    EXPECT_STREQ(b.entries[3].key, "f");
    EXPECT_EQ(ZVK_HashMapGet(map, "b"), tag(2));
    EXPECT_EQ(ZVK_HashMapGet(map, "d"), tag(4));
    ZVK_HashMapDestroy(&map, nullptr);
}

// Integer keys are stored as # plus lowercase hex without padding: 31 is #1f and 0 is #0. A text
// key of that exact form therefore reaches the same entry.
TEST(HashMap, IntegerAndTextKeysShareOneKeySpace) {
    ZVK_HashMap *map = ZVK_HashMapCreate(0);
    ZVK_HashMapSetInt(map, 31, tag(1));
    EXPECT_EQ(ZVK_HashMapGet(map, "#1f"), tag(1));
    EXPECT_EQ(ZVK_HashMapSet(map, "#1f", tag(2)), tag(1));
    EXPECT_EQ(ZVK_HashMapGetInt(map, 31), tag(2));
    EXPECT_EQ(ZVK_HashMapGet(map, "#01f"), nullptr); // no leading zeros
    ZVK_HashMapSetInt(map, 0, tag(3));
    EXPECT_EQ(ZVK_HashMapGet(map, "#0"), tag(3));
    EXPECT_EQ(ZVK_HashMapRemoveInt(map, 0), tag(3));
    EXPECT_EQ(ZVK_HashMapRemoveInt(map, 0), nullptr);
    EXPECT_EQ(ZVK_HashMapRemove(map, "#1f"), tag(2));
    ZVK_HashMapDestroy(&map, nullptr);
}

TEST(HashMap, NextIntKeyReturnsTheFullUnsignedRange) {
    const uint64_t keys[] = {0, 1, 31, 0xFFFFFFFFu, 0x100000000ull, 1ull << 63, UINT64_MAX};
    for (uint32_t buckets : {1u, 3u, 100u}) {
        ZVK_HashMap *map = ZVK_HashMapCreate(buckets);
        // For UINT64_MAX the sum wraps to 0, so that key holds a null value and must still turn up
        // in the walk. The multiset check below also fails on a repeated key.
        for (uint64_t k : keys)
            ZVK_HashMapSetInt(map, k, tag(k + 1));
        std::multiset<uint64_t> seen;
        ZVK_HashMapCursor cursor = {};
        uint64_t k = 0;
        while (ZVK_HashMapNextIntKey(map, &cursor, &k)) {
            seen.insert(k);
            EXPECT_EQ(ZVK_HashMapGetInt(map, k), tag(k + 1));
        }
        EXPECT_EQ(seen, std::multiset<uint64_t>(std::begin(keys), std::end(keys)));
        ZVK_HashMapDestroy(&map, nullptr);
    }
}

// One bucket keeps insertion order: 1, text, 2. The second call meets text and returns false, but
// the cursor has moved on and the third call gives 2. In a mixed map false is thus no proof of the
// end.
TEST(HashMap, NextIntKeyStopsAtATextKeyAndMovesPastIt) {
    ZVK_HashMap *map = ZVK_HashMapCreate(1);
    ZVK_HashMapSetInt(map, 1, tag(1));
    ZVK_HashMapSet(map, "text", tag(2));
    ZVK_HashMapSetInt(map, 2, tag(3));
    ZVK_HashMapCursor cursor = {};
    uint64_t k = 99;
    ASSERT_TRUE(ZVK_HashMapNextIntKey(map, &cursor, &k));
    EXPECT_EQ(k, 1u);
    EXPECT_FALSE(ZVK_HashMapNextIntKey(map, &cursor, &k));
    EXPECT_EQ(k, 1u); // left as it was
    ASSERT_TRUE(ZVK_HashMapNextIntKey(map, &cursor, &k));
    EXPECT_EQ(k, 2u);
    EXPECT_FALSE(ZVK_HashMapNextIntKey(map, &cursor, &k));
    ZVK_HashMapDestroy(&map, nullptr);
}

TEST(HashMap, IterationVisitsEveryKeyOnceAndSkipsHoles) {
    ZVK_HashMap *empty = ZVK_HashMapCreate(0);
    ZVK_HashMapCursor cursor = {};
    const char *key = "sentinel";
    EXPECT_FALSE(ZVK_HashMapNextKey(empty, &cursor, &key));
    EXPECT_EQ(key, nullptr);
    ZVK_HashMapDestroy(&empty, nullptr);

    for (uint32_t buckets : {1u, 2u, 100u}) {
        ZVK_HashMap *map = ZVK_HashMapCreate(buckets);
        for (const char *k : {"one", "two", "three", "four", "five", "gone"})
            ZVK_HashMapSet(map, k, tag(1));
        // With one bucket this empties slot 5, the last one, so the walk must step over a hole at
        // the end.
        ZVK_HashMapRemove(map, "gone");
        std::vector<std::string> keys = keys_of(map);
        EXPECT_EQ(std::multiset<std::string>(keys.begin(), keys.end()),
                  (std::multiset<std::string>{"one", "two", "three", "four", "five"}));
        ZVK_HashMapDestroy(&map, nullptr);
    }
}

// Removal leaves a hole and moves no other entry, so the cursor stays good. With 50 keys in 3
// buckets at least one holds 17 or more, and a removal that closed the gap would make the walk
// skip keys.
TEST(HashMap, RemovingTheCurrentKeyDuringIterationMissesNothing) {
    ZVK_HashMap *map = ZVK_HashMapCreate(3);
    std::set<std::string> all;
    for (int i = 0; i < 50; i++) {
        std::string k = "k" + std::to_string(i);
        all.insert(k);
        ZVK_HashMapSet(map, k.c_str(), tag(i + 1));
    }
    std::set<std::string> seen;
    ZVK_HashMapCursor cursor = {};
    const char *key = nullptr;
    while (ZVK_HashMapNextKey(map, &cursor, &key)) {
        EXPECT_TRUE(seen.insert(key).second);
        std::string copy = key;
        EXPECT_NE(ZVK_HashMapRemove(map, copy.c_str()), nullptr);
    }
    EXPECT_EQ(seen, all);
    EXPECT_TRUE(keys_of(map).empty());
    ZVK_HashMapDestroy(&map, nullptr);
}

// Keys that come and go, checked against a reference map; bucket arrays only grow to the most
// keys a bucket has held at once.
TEST(HashMap, ChurnMatchesAReferenceMap) {
    ZVK_HashMap *map = ZVK_HashMapCreate(5);
    std::map<std::string, uintptr_t> ref;
    std::mt19937 rng(7);
    std::vector<uint32_t> peak(5);
    for (int step = 0; step < 5000; step++) {
        std::string k = "attempt-" + std::to_string(rng() % 40);
        if (rng() % 3 == 0) {
            void *got = ZVK_HashMapRemove(map, k.c_str());
            auto it = ref.find(k);
            EXPECT_EQ(got, it == ref.end() ? nullptr : tag(it->second));
            if (it != ref.end()) ref.erase(it);
        } else {
            uintptr_t v = static_cast<uintptr_t>(step) + 1;
            void *old = ZVK_HashMapSet(map, k.c_str(), tag(v));
            // Looked up before ref[k] = v overwrites the value that Set has to return.
            auto it = ref.find(k);
            EXPECT_EQ(old, it == ref.end() ? nullptr : tag(it->second));
            ref[k] = v;
        }
        // live is recounted from the reference at each step. A bucket that goes from 3 live keys
        // to 2 and back keeps count 3, since the new key fills the hole; a fourth live key makes
        // it 4.
        std::vector<uint32_t> live(5);
        for (auto &[rk, rv] : ref)
            live[ZVK_DJB2(rk.c_str()) % 5]++;
        for (int b = 0; b < 5; b++) {
            peak[b] = std::max(peak[b], live[b]);
            ASSERT_EQ(map->buckets[b].count, peak[b]) << "bucket " << b << " step " << step;
        }
    }
    for (auto &[rk, rv] : ref)
        EXPECT_EQ(ZVK_HashMapGet(map, rk.c_str()), tag(rv));
    EXPECT_EQ(keys_of(map).size(), ref.size());
    ZVK_HashMapDestroy(&map, nullptr);
}

// Null and a pointer to null are both accepted. b holds null and c is gone by then, so only a and
// the integer key 9 reach the function.
TEST(HashMap, DestroyFreesNonNullValuesOnlyAndAcceptsNull) {
    ZVK_HashMapDestroy(nullptr, count_free);
    ZVK_HashMap *none = nullptr;
    ZVK_HashMapDestroy(&none, count_free);

    ZVK_HashMap *map = ZVK_HashMapCreate(1);
    ZVK_HashMapSet(map, "a", tag(1));
    ZVK_HashMapSet(map, "b", nullptr);
    ZVK_HashMapSet(map, "c", tag(3));
    ZVK_HashMapSetInt(map, 9, tag(9));
    ZVK_HashMapRemove(map, "c"); // a hole
    g_freed = 0;
    ZVK_HashMapDestroy(&map, count_free);
    EXPECT_EQ(g_freed, 2);
    EXPECT_EQ(map, nullptr);
}

// Follows next while comparing each prev with the node just left, so a broken back link fails even
// when the values are right. prev ends as the final node, or null for an empty list, and must
// equal last.
std::vector<uintptr_t> values_of(ZVK_List *list) {
    std::vector<uintptr_t> out;
    ZVK_ListNode *prev = nullptr;
    for (ZVK_ListNode *n = ZVK_ListFirst(list); n != nullptr; n = n->next) {
        EXPECT_EQ(n->prev, prev);
        prev = n;
        out.push_back(reinterpret_cast<uintptr_t>(n->value));
    }
    EXPECT_EQ(list->last, prev);
    return out;
}

// Removes the only node, then the first, the last and a middle one: from 1 to 5 go 1, 5 and 3,
// which leaves 2 and 4. Appending 6 shows that last still names the real end.
TEST(List, AppendAndRemoveKeepBothDirectionsLinked) {
    ZVK_List *list = ZVK_ListCreate();
    EXPECT_EQ(ZVK_ListFirst(list), nullptr);
    EXPECT_EQ(list->last, nullptr);
    ZVK_ListAppend(list, tag(1));
    EXPECT_EQ(ZVK_ListRemove(list, ZVK_ListFirst(list)), tag(1));
    EXPECT_EQ(list->first, nullptr);
    EXPECT_EQ(list->last, nullptr);

    for (uintptr_t v = 1; v <= 5; v++)
        ZVK_ListAppend(list, tag(v));
    EXPECT_EQ(values_of(list), (std::vector<uintptr_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(ZVK_ListRemove(list, ZVK_ListFirst(list)), tag(1));
    EXPECT_EQ(ZVK_ListFirst(list)->prev, nullptr);
    EXPECT_EQ(ZVK_ListRemove(list, list->last), tag(5));
    EXPECT_EQ(list->last->next, nullptr);
    EXPECT_EQ(ZVK_ListRemove(list, ZVK_ListFirst(list)->next), tag(3));
    EXPECT_EQ(values_of(list), (std::vector<uintptr_t>{2, 4}));
    ZVK_ListAppend(list, tag(6));
    EXPECT_EQ(values_of(list), (std::vector<uintptr_t>{2, 4, 6}));
    ZVK_ListDestroy(&list, nullptr);
    EXPECT_EQ(list, nullptr);
}

TEST(List, RemovingWhileWalkingWithTheSavedNextPointer) {
    ZVK_List *list = ZVK_ListCreate();
    for (uintptr_t v = 1; v <= 6; v++)
        ZVK_ListAppend(list, tag(v));
    for (ZVK_ListNode *n = ZVK_ListFirst(list), *next; n != nullptr; n = next) {
        // Read before the removal, so the walk never uses a link of a removed node.
        next = n->next;
        if (reinterpret_cast<uintptr_t>(n->value) % 2 == 1) ZVK_ListRemove(list, n);
    }
    EXPECT_EQ(values_of(list), (std::vector<uintptr_t>{2, 4, 6}));
    ZVK_ListDestroy(&list, nullptr);
}

// Unlike the map, the list calls the function once for each node, null value or not, so the
// function must accept null.
TEST(List, DestroyCallsTheFunctionForEveryNodeNullValuesIncluded) {
    ZVK_ListDestroy(nullptr, count_free);
    ZVK_List *none = nullptr;
    ZVK_ListDestroy(&none, count_free);

    ZVK_List *list = ZVK_ListCreate();
    ZVK_ListAppend(list, tag(1));
    ZVK_ListAppend(list, nullptr);
    ZVK_ListAppend(list, tag(3));
    g_freed = 0;
    ZVK_ListDestroy(&list, count_free);
    EXPECT_EQ(g_freed, 3);
    EXPECT_EQ(list, nullptr);
}

} // namespace

/*
 * Checks the allocation wrappers, text helpers and stable sort by calling them directly. Results
 * are used without a null test because a refused allocation ends the process, which the last test
 * shows in child processes.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>

#include "base/memory.h"
#include "fixtures/log_capture.h"

namespace {

TEST(Memory, AllocIsZeroFilledAndDupCopies) {
    auto *p = static_cast<unsigned char *>(ZVK_Alloc(16, 4));
    for (int i = 0; i < 64; i++) ASSERT_EQ(p[i], 0);
    // The array holds 8 bytes with a NUL in the middle, so a copy that stopped there would fail
    // the comparison.
    const char src[] = "abc\0def";
    auto *d = static_cast<char *>(ZVK_MemDup(src, sizeof src));
    EXPECT_EQ(memcmp(d, src, sizeof src), 0);
    char *s = ZVK_Strdup("hello");
    EXPECT_STREQ(s, "hello");
    void *empty = ZVK_MemDup(src, 0);
    EXPECT_NE(empty, nullptr);
    ZVK_Free(empty);
    ZVK_Free(s);
    ZVK_Free(d);
    ZVK_Free(p);
    ZVK_Free(nullptr);
}

TEST(Memory, ReallocKeepsContentsAndZeroSizeIsNotFatal) {
    auto *p = static_cast<char *>(ZVK_Alloc(4, 1));
    memcpy(p, "abcd", 4);
    p = static_cast<char *>(ZVK_Realloc(p, 1000, 2));
    EXPECT_EQ(memcmp(p, "abcd", 4), 0);
    // 1000 items of 2 bytes make 2000, so this is the last byte.
    p[1999] = 'z';
    void *r = ZVK_Realloc(p, 0, 8); // the system's result, whatever it is
    ZVK_Free(r);
}

// The sum of both lengths and the terminator must stay below the buffer size: 4 + 4 + 1 = 9 passes
// for 10. A refused text is left out whole, not cut.
TEST(Memory, StrcatAppendsOnlyWhenTheResultLeavesRoom) {
    struct Case {
        const char *src;
        const char *expect;
    } cases[] = {
        {"fghij", "abcd"}, // 4 + 5 + 1 == 10: refused
        {"fghi", "abcdfghi"},
        {"", "abcd"},
    };
    for (const auto &c : cases) {
        char buf[10] = "abcd";
        ZVK_Strcat(buf, sizeof buf, c.src);
        EXPECT_STREQ(buf, c.expect) << c.src;
    }
}

TEST(Memory, WideAndMultiAllocConvertAndAcceptNull) {
    EXPECT_EQ(ZVK_WideToMultiAlloc(nullptr), nullptr);
    EXPECT_EQ(ZVK_MultiToWideAlloc(nullptr), nullptr);
    char *m = ZVK_WideToMultiAlloc(L"stream");
    EXPECT_STREQ(m, "stream");
    wchar_t *w = ZVK_MultiToWideAlloc("stream");
    EXPECT_EQ(wcscmp(w, L"stream"), 0);
    ZVK_Free(m);
    ZVK_Free(w);

    LogCapture log;
    char *e = ZVK_WideToMultiAlloc(L""); // conversion of nothing fails: an empty text
    EXPECT_STREQ(e, "");
    EXPECT_TRUE(log.contains("'wcstombs' failed"));
    ZVK_Free(e);
}

struct Rec {
    int key;
    int order;
};

// The keys used here are 0 to 4, so the subtraction cannot overflow.
int by_key(const void *a, const void *b) {
    return static_cast<const Rec *>(a)->key - static_cast<const Rec *>(b)->key;
}

TEST(Memory, StableSortKeepsTiesInInputOrder) {
    Rec recs[64];
    // The keys repeat as 0, 2, 4, 1, 3, giving many ties, and order records the input position.
    for (int i = 0; i < 64; i++) recs[i] = {(i * 7) % 5, i};
    ZVK_StableSort(recs, 64, sizeof(Rec), by_key);
    for (int i = 1; i < 64; i++) {
        ASSERT_LE(recs[i - 1].key, recs[i].key);
        if (recs[i - 1].key == recs[i].key) {
            ASSERT_LT(recs[i - 1].order, recs[i].order);
        }
    }
    Rec one = {3, 9};
    ZVK_StableSort(&one, 1, sizeof(Rec), by_key);
    ZVK_StableSort(nullptr, 0, sizeof(Rec), by_key);
    EXPECT_EQ(one.order, 9);
}

TEST(MemoryDeathTest, RefusedAllocationIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LogToStderr();
            ZVK_Alloc(UINT64_MAX / 2, 4); // calloc refuses the overflowing product
        },
        testing::ExitedWithCode(1), "\\[ZVK_Alloc: 'calloc' failed with errno 12\\]");
    // 2^62 * 2 fits in 64 bits, so here realloc itself refuses the size.
    EXPECT_EXIT(
        {
            LogToStderr();
            ZVK_Realloc(nullptr, 1ull << 62, 2);
        },
        testing::ExitedWithCode(1), "\\[ZVK_Realloc: 'realloc' failed with errno 12\\]");
}

} // namespace

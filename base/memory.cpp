/*
 * Wraps the C allocator so that callers need no check for exhausted memory, and builds string
 * copies, text conversion and a stable sort on top of it. Blocks come from calloc or realloc, so
 * ZVK_Free releases them all.
 */
#include "base/memory.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/system.h"

void *ZVK_Alloc(uint64_t count, uint64_t size) {
    void *mem = calloc(count, size);
    if (mem == nullptr) ZVK_LogFatal("ZVK_Alloc", "'calloc' failed with errno %d", errno);
    return mem;
}

void *ZVK_Realloc(void *mem, uint64_t count, uint64_t size) {
    uint64_t bytes = count * size;
    void *out = realloc(mem, bytes);
    // NULL is a legal result for zero bytes, so only a larger request counts as failed.
    if (bytes != 0 && out == nullptr)
        ZVK_LogFatal("ZVK_Realloc", "'realloc' failed with errno %d", errno);
    return out;
}

void *ZVK_MemDup(const void *src, uint64_t size) {
    // Size 0 still gets a block of one byte, so the result is a pointer that can be freed.
    void *mem = ZVK_Alloc(size ? size : 1, 1);
    if (size) memcpy(mem, src, size);
    return mem;
}

char *ZVK_Strdup(const char *str) { return static_cast<char *>(ZVK_MemDup(str, strlen(str) + 1)); }

void ZVK_Strcat(char *dst, uint64_t size, const char *src) {
    uint64_t d = strlen(dst);
    uint64_t s = strlen(src);
    // All or nothing: when the joined text does not fit, dst stays as it was.
    if (d + s + 1 < size) memcpy(dst + d, src, s + 1);
}

void ZVK_Free(void *mem) { free(mem); }

char *ZVK_WideToMultiAlloc(const wchar_t *wide) {
    if (wide == nullptr) return nullptr;
    uint64_t n = wcslen(wide);
    // UTF-8 needs at most 4 bytes for a character: "abc" gets 12 and 4 more for the end.
    uint64_t bytes = n * 4 + 4;
    char *out = static_cast<char *>(ZVK_Alloc(bytes, 1));
    ZVK_WideToMulti(wide, out, bytes);
    return out;
}

wchar_t *ZVK_MultiToWideAlloc(const char *utf8) {
    if (utf8 == nullptr) return nullptr;
    uint64_t n = strlen(utf8);
    // A character takes at least one byte, so the byte count is enough room.
    wchar_t *out = static_cast<wchar_t *>(ZVK_Alloc(n + 1, sizeof(wchar_t)));
    ZVK_MultiToWide(utf8, out, static_cast<uint32_t>(n + 1));
    return out;
}

namespace {

// qsort passes no context to its callback, so each record carries the comparison function.
struct SortRecord {
    int (*compare)(const void *a, const void *b);
    const unsigned char *element;
};

int compare_records(const void *a, const void *b) {
    auto *ra = static_cast<const SortRecord *>(a);
    auto *rb = static_cast<const SortRecord *>(b);
    int r = ra->compare(ra->element, rb->element);
    if (r != 0) return r;
    // Ties keep their input order.
    return (ra->element > rb->element) - (ra->element < rb->element);
}

} // namespace

void ZVK_StableSort(void *base, uint64_t count, uint64_t size,
                    int (*compare)(const void *a, const void *b)) {
    if (count < 2 || size == 0) return;
    auto *scratch = static_cast<unsigned char *>(ZVK_MemDup(base, count * size));
    auto *records = static_cast<SortRecord *>(ZVK_Alloc(count, sizeof(SortRecord)));
    // Records point into the copy, where address order is input order. It also keeps the elements
    // intact while base is overwritten below.
    for (uint64_t i = 0; i < count; i++) records[i] = {compare, scratch + i * size};
    qsort(records, count, sizeof(SortRecord), compare_records);
    auto *out = static_cast<unsigned char *>(base);
    for (uint64_t i = 0; i < count; i++) memcpy(out + i * size, records[i].element, size);
    ZVK_Free(records);
    ZVK_Free(scratch);
}

/*
 * Answers the version question with yes unless a test stored 0, as the default -1 is nonzero too,
 * and counts each time it is asked.
 */
#include "os/os_version.h"

#include <atomic>

namespace {
std::atomic<int> g_answer{-1};
std::atomic<uint64_t> g_queries{0};
} // namespace

bool os_is_10_13_or_later(void) {
    g_queries.fetch_add(1, std::memory_order_relaxed);
    return g_answer.load(std::memory_order_acquire) != 0;
}

void vobrin_os_set_10_13(int answer) { g_answer.store(answer < 0 ? -1 : answer != 0, std::memory_order_release); }

uint64_t vobrin_os_queries(void) { return g_queries.load(std::memory_order_relaxed); }

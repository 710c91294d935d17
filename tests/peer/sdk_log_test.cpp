/*
 * Exercises the SDK log from its callers' side: format strings and arguments go into sdk_log, the
 * installed hook turns them into text, and the recorded level and text are compared with literals.
 * The hook and its opaque pointer are set together through sdk_log_set_hook and stay in force
 * across calls, so the tests that log install or clear the hook first and leave it cleared at the
 * end. The last test logs from several threads while another thread keeps replacing the pair.
 */
#include "peer/sdk_log.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Formats like the application bridge: into 16,384 bytes on the stack.
struct Recorder {
    // Guards lines, so that the hook may be entered from several threads at once; the tests read
    // lines without it, after their logging calls have returned.
    std::mutex mutex;
    std::vector<std::pair<uint32_t, std::string>> lines;

    // Static, so it fits a plain function pointer; the instance comes back through opaque. The
    // lock is taken only after formatting, since the line buffer belongs to the calling thread
    // alone.
    static void hook(uint32_t level, const char *format, va_list args, void *opaque) {
        char line[16384];
        vsnprintf(line, sizeof line, format, args);
        auto *self = static_cast<Recorder *>(opaque);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.emplace_back(level, line);
    }
};

class SdkLog : public testing::Test {
  protected:
    void SetUp() override { sdk_log_set_hook(Recorder::hook, &recorder_); }
    // The hook must go before recorder_ does, or a later line would be written into a destroyed
    // object.
    void TearDown() override { sdk_log_set_hook(nullptr, nullptr); }
    Recorder recorder_;
};

TEST(SdkLogNoHook, FormatsNothing) {
    sdk_log_set_hook(nullptr, nullptr);
    // An argument that would crash any formatting: without a hook it must never be read.
    sdk_log(SDK_LOG_ERROR, "%s", reinterpret_cast<const char *>(1));
    sdk_log(SDK_LOG_INFO, "%s = %d", reinterpret_cast<const char *>(1), 3);
}

TEST_F(SdkLog, LinesReachTheHookInTheirForms) {
    char name[SDK_LOG_NAME_SIZE];
    sdk_log_pad_name("net", name);
    struct Case {
        uint32_t level;
        std::string want;
    };
    sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "nat_begin_p2p", 212, -6112);
    sdk_log(SDK_LOG_ERROR, "* %s/%s[%d] = %d", "sctpx_create", "SSL_new", 77, -600001);
    sdk_log(SDK_LOG_INFO, "%s = %s", name, "VUD|::ffff:127.0.0.1|5000");
    sdk_log(SDK_LOG_ERROR, "Client '%s#%u' went dormant", "alice", 7u);
    // The statistics line: eleven arguments of mixed kinds.
    sdk_log(SDK_LOG_INFO, "[%u] FPS:%.1f/%u, L:%.1f/%.1f, B:%.1f/%.1f, N:%u/%u/%u", 3u, 59.94, 60u,
            12.3, 30.5, 8.5, 10.0, 1u, 2u, 3u);
    sdk_log(SDK_LOG_INFO, "Maximum frame length exceeded: %lu", 2097152ul);
    const Case want[] = {
        {105, "* nat_begin_p2p[212] = -6112"},
        {105, "* sctpx_create/SSL_new[77] = -600001"},
        {100, "net" + std::string(10, ' ') + " = VUD|::ffff:127.0.0.1|5000"},
        {105, "Client 'alice#7' went dormant"},
        {100, "[3] FPS:59.9/60, L:12.3/30.5, B:8.5/10.0, N:1/2/3"},
        {100, "Maximum frame length exceeded: 2097152"},
    };
    ASSERT_EQ(recorder_.lines.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); i++) {
        EXPECT_EQ(recorder_.lines[i].first, want[i].level) << i;
        EXPECT_EQ(recorder_.lines[i].second, want[i].want) << i;
    }
}

TEST(SdkLogName, PadsToThirteen) {
    struct Case {
        const char *name;
        const char *want;
    } cases[] = {
        {"net", "net          "}, // ten blanks
        {"", "             "},
        {"exactly13char", "exactly13char"},
        {"longer_than_13", "longer_than_1"},
    };
    for (const auto &c : cases) {
        char out[SDK_LOG_NAME_SIZE];
        // Fills the buffer with x first, so a blank or terminator that is not written shows up in
        // the comparison.
        memset(out, 'x', sizeof out);
        sdk_log_pad_name(c.name, out);
        EXPECT_STREQ(out, c.want) << c.name;
    }
}

TEST_F(SdkLog, LongLineIsCutByTheBridgeBuffer) {
    std::string text(20000, 'a');
    // The z is character 20,000, beyond the 16,383 that fit beside the terminator, so the expected
    // text holds nothing but a.
    text.back() = 'z';
    sdk_log(SDK_LOG_INFO, "%s", text.c_str());
    ASSERT_EQ(recorder_.lines.size(), 1u);
    EXPECT_EQ(recorder_.lines[0].second, text.substr(0, 16383));
}

TEST_F(SdkLog, ClearedHookGetsNothing) {
    sdk_log(SDK_LOG_INFO, "%s", "first");
    sdk_log_set_hook(nullptr, nullptr);
    sdk_log(SDK_LOG_INFO, "%s", "second");
    Recorder other;
    sdk_log_set_hook(Recorder::hook, &other);
    sdk_log(SDK_LOG_INFO, "%s", "third");
    ASSERT_EQ(recorder_.lines.size(), 1u);
    EXPECT_EQ(recorder_.lines[0].second, "first");
    ASSERT_EQ(other.lines.size(), 1u);
    EXPECT_EQ(other.lines[0].second, "third");
}

// Two hooks that each know their own opaque pointer: a torn pair shows as a stranger's pointer.
struct Tagged {
    std::atomic<uint64_t> lines{0};
    std::atomic<uint64_t> torn{0};
};
Tagged g_a, g_b;

void hook_a(uint32_t, const char *, va_list, void *opaque) {
    (opaque == &g_a ? g_a.lines : g_a.torn).fetch_add(1);
}
void hook_b(uint32_t, const char *, va_list, void *opaque) {
    (opaque == &g_b ? g_b.lines : g_b.torn).fetch_add(1);
}

TEST(SdkLogConcurrency, PairIsNeverTornWhileReplaced) {
    constexpr int kThreads = 8;
    constexpr int kLines = 20000;
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        // Cycles through hook_a, hook_b and no hook, so that each replacement changes both the
        // function and the pointer.
        for (int i = 0; !done.load(); i++) {
            if (i % 3 == 0)
                sdk_log_set_hook(hook_a, &g_a);
            else if (i % 3 == 1)
                sdk_log_set_hook(hook_b, &g_b);
            else
                sdk_log_set_hook(nullptr, nullptr);
        }
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; t++)
        loggers.emplace_back([] {
            for (int i = 0; i < kLines; i++)
                sdk_log(SDK_LOG_INFO, "%d", i);
        });
    for (auto &t : loggers)
        t.join();
    // Set only after the loggers are joined, so the swapper keeps running until the last line is
    // logged.
    done.store(true);
    swapper.join();
    sdk_log_set_hook(nullptr, nullptr);
    EXPECT_EQ(g_a.torn.load(), 0u);
    EXPECT_EQ(g_b.torn.load(), 0u);
    // An upper bound only: lines logged while no hook is set are counted nowhere, so the sum may
    // fall below 8 * 20,000 = 160,000.
    EXPECT_LE(g_a.lines.load() + g_b.lines.load(), uint64_t(kThreads) * kLines);
}

} // namespace

/*
 * Checks how a log line is built, cut to length, passed to the installed sink and remembered, and
 * how a fatal line ends the process. Tests of the sink install their own callback and put the
 * default back with a null one before their locals go away. The remembered line belongs to the
 * calling thread, and a suppressed or nested line does not replace it. Fatal calls run in child
 * processes, judged by exit status and stderr.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/log.h"
#include "fixtures/log_capture.h"

namespace {

TEST(Log, LineIsTagColonMessage) {
    LogCapture log;
    ZVK_Log("ZVK_Alloc", "'calloc' failed with errno %d", 12);
    ASSERT_EQ(log.lines(), std::vector<std::string>{"ZVK_Alloc: 'calloc' failed with errno 12"});
    EXPECT_STREQ(ZVK_GetLastLog(), "ZVK_Alloc: 'calloc' failed with errno 12");
}

// The limit covers the tag and separator too: "tag: " takes 5 characters and leaves 250 of the
// 400.
TEST(Log, LongLinesAreCutTo255Characters) {
    LogCapture log;
    std::string arg(400, 'x');
    ZVK_Log("tag", "%s", arg.c_str());
    ASSERT_EQ(log.count(), 1u);
    EXPECT_EQ(log.lines()[0].size(), 255u);
    EXPECT_EQ(log.lines()[0], "tag: " + std::string(250, 'x'));
}

// A format cut at its limit must not leave half a conversion for vsnprintf to read.
TEST(Log, CutFormatNeverEndsInHalfAConversion) {
    struct Case {
        std::string fmt;
        size_t keep; // length after trimming
    } cases[] = {
        {"abc %d", 6}, {"abc %", 4}, {"abc %l", 4}, {"abc %-08.3l", 4},
        {"abc %%", 6}, {"abc %% %", 7}, {"%s %lld", 7}, {"", 0},
    };
    // Trimming works in place, so each row gets a writable copy. An unfinished conversion goes
    // with its flags, width and length letters, while "%%" is complete and stays: "abc %% %" loses
    // only its last character. The strlen check shows that the terminator moved too.
    for (const auto &c : cases) {
        std::string buf = c.fmt;
        size_t n = zvk_log_trim_format(buf.data(), buf.size());
        EXPECT_EQ(n, c.keep) << c.fmt;
        EXPECT_EQ(strlen(buf.c_str()), c.keep) << c.fmt;
    }

    // End to end: a long tag pushes "%lld" across the 255th character.
    LogCapture log;
    // The tag and ": " take 249 characters and "ab " brings that to 252, so only "%ll" fits before
    // 255 and is removed.
    std::string tag(247, 't');
    ZVK_Log(tag.c_str(), "ab %lld", 5LL);
    ASSERT_EQ(log.count(), 1u);
    EXPECT_EQ(log.lines()[0], tag + ": ab ");
}

// Without the drop, the call below would enter this sink again without end.
void reentrant_sink(const char *line, void *opaque) {
    auto *seen = static_cast<std::vector<std::string> *>(opaque);
    seen->emplace_back(line);
    ZVK_Log("inner", "from the sink"); // must be dropped
}

TEST(Log, LineMadeInsideTheSinkIsDropped) {
    std::vector<std::string> seen;
    ZVK_SetLogCallback(reentrant_sink, &seen);
    ZVK_Log("outer", "once");
    ZVK_SetLogCallback(nullptr, nullptr);
    EXPECT_EQ(seen, std::vector<std::string>{"outer: once"});
    EXPECT_STREQ(ZVK_GetLastLog(), "outer: once");
}

TEST(Log, DisabledSuppressesLinesAndKeepsTheLastOne) {
    LogCapture log;
    ZVK_Log("t", "before");
    ZVK_SetLogDisabled(1);
    ZVK_Log("t", "during");
    ZVK_SetLogDisabled(0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"t: before"});
    EXPECT_STREQ(ZVK_GetLastLog(), "t: before");
}

TEST(Log, NullCallbackRestoresDiscardAndStoresOpaque) {
    int marker = 0;
    ZVK_SetLogCallback(nullptr, &marker);
    ZVK_Log("t", "dropped"); // reaches zvk_log_discard; nothing to observe but no crash
    EXPECT_STREQ(ZVK_GetLastLog(), "t: dropped");
    ZVK_SetLogCallback(nullptr, nullptr);
}

TEST(Log, NewThreadHasEmptyLastLog) {
    ZVK_Log("t", "main thread line");
    std::string other = "unset";
    // The text is copied inside the thread, whose own last line may not outlive it.
    std::thread([&] { other = ZVK_GetLastLog(); }).join();
    EXPECT_EQ(other, "");
}

TEST(LogDeathTest, FatalLogsThenExitsWithStatus1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LogToStderr();
            ZVK_LogFatal("ZVK_Alloc", "'calloc' failed with errno %d", 12);
        },
        testing::ExitedWithCode(1), "\\[ZVK_Alloc: 'calloc' failed with errno 12\\]");
}

// Disabling logging silences the line but not the exit; "^$" demands an empty stderr.
TEST(LogDeathTest, FatalWhileDisabledExitsWithoutALine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LogToStderr();
            ZVK_SetLogDisabled(1);
            ZVK_LogFatal("tag", "never shown");
        },
        testing::ExitedWithCode(1), "^$");
}

// Exit handlers do not run on a fatal exit.
TEST(LogDeathTest, FatalSkipsExitHandlers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            atexit([] { fprintf(stderr, "atexit ran\n"); });
            ZVK_LogFatal("tag", "x");
        },
        testing::ExitedWithCode(1), "^$");
}

int pair_one, pair_two;
std::atomic<int> mismatches{0};

// Runs on whichever thread logs, so a mismatch is counted in an atomic and checked after both
// threads have ended.
void pair_sink_one(const char *, void *opaque) {
    if (opaque != &pair_one) mismatches++;
}
void pair_sink_two(const char *, void *opaque) {
    if (opaque != &pair_two) mismatches++;
}

// The sink and its opaque pointer are swapped as one: a line never sees a mixed pair.
TEST(LogConcurrency, SinkAndOpaqueChangeTogether) {
    mismatches = 0;
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        for (int i = 0; i < 20000; i++) {
            if (i & 1)
                ZVK_SetLogCallback(pair_sink_one, &pair_one);
            else
                ZVK_SetLogCallback(pair_sink_two, &pair_two);
        }
        stop = true;
    });
    std::thread logger([&] {
        // Installs a checking pair first, so lines logged before the setter's first swap are
        // checked as well.
        ZVK_SetLogCallback(pair_sink_one, &pair_one);
        while (!stop) ZVK_Log("t", "line");
    });
    setter.join();
    logger.join();
    ZVK_SetLogCallback(nullptr, nullptr);
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace

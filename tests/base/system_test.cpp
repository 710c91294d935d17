/*
 * Checks the thin layer over the platform: byte order, aligned memory, string conversion, shared
 * objects and the names of process and host. Results are compared with fixed values or with what
 * the system calls themselves report. Where a call logs, a LogCapture holds its lines and is
 * cleared between steps, so that a check doesn't see the lines of an earlier call.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/memory.h"
#include "base/system.h"
#include "fixtures/log_capture.h"

namespace {

TEST(System, ByteOrder) {
    uint32_t be = ZVK_HostToBE32(0x01020304);
    unsigned char bytes[4];
    // Copying the value out shows its order in memory, so the check holds on little-endian and
    // big-endian hosts alike.
    memcpy(bytes, &be, 4);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[3], 4);
    const unsigned char two[2] = {1, 2};
    uint16_t raw;
    memcpy(&raw, two, 2);
    EXPECT_EQ(ZVK_BEToHost16(raw), 0x0102);
    EXPECT_EQ(ZVK_Swap64(ZVK_Swap64(0x0123456789abcdefull)), 0x0123456789abcdefull);
    // The double swap above would also pass if the function did nothing; this fixed value shows
    // that the bytes really turn round.
    EXPECT_EQ(ZVK_Swap64(0x0102030405060708ull), 0x0807060504030201ull);
    EXPECT_EQ(ZVK_BEToHost64(ZVK_HostToBE64(42)), 42u);
    EXPECT_EQ(ZVK_Swap16(0xabcd), 0xcdab);
}

TEST(System, AlignedAllocationIsAlignedAndZero) {
    auto *p = static_cast<unsigned char *>(ZVK_AllocAligned(1000, 64));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    for (int i = 0; i < 1000; i++) ASSERT_EQ(p[i], 0);
    ZVK_FreeAligned(p);
    ZVK_FreeAligned(nullptr);
}

TEST(System, WideToMultiFailureTruncationAndFit) {
    LogCapture log;
    char buf[11];
    memset(buf, 'x', sizeof buf);
    EXPECT_FALSE(ZVK_WideToMulti(L"", buf, sizeof buf));
    EXPECT_TRUE(log.contains("ZVK_WideToMulti: 'wcstombs' failed with errno"));
    // No 'x' is left: a failed conversion zeroes all 11 bytes of the buffer.
    for (char c : buf) ASSERT_EQ(c, 0);

    log.clear();
    // The size includes the terminator, so 10 leaves nine digits. Truncation still returns true,
    // and the log line is the only sign of it.
    EXPECT_TRUE(ZVK_WideToMulti(L"0123456789", buf, 10));
    EXPECT_STREQ(buf, "012345678");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ZVK_WideToMulti: Conversion truncated"});

    log.clear();
    EXPECT_TRUE(ZVK_WideToMulti(L"0123456789", buf, 11));
    EXPECT_STREQ(buf, "0123456789");
    EXPECT_EQ(log.count(), 0u);
}

TEST(System, MultiToWideFailureAndTruncation) {
    LogCapture log;
    wchar_t buf[5];
    EXPECT_FALSE(ZVK_MultiToWide("", buf, 5));
    EXPECT_TRUE(log.contains("ZVK_MultiToWide: 'mbstowcs' failed with errno"));
    log.clear();
    // The size counts wide characters, not bytes: 5 holds four letters and the terminator.
    EXPECT_TRUE(ZVK_MultiToWide("abcdef", buf, 5));
    EXPECT_EQ(wcscmp(buf, L"abcd"), 0);
    EXPECT_TRUE(log.contains("Conversion truncated"));
}

TEST(System, SharedObjects) {
    LogCapture log;
    void *missing = ZVK_SOLoad("libvobrin-does-not-exist.so.9");
    EXPECT_EQ(missing, nullptr);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 tests for a prefix only, since the text after it comes from the
    // system's loader and can vary.
    EXPECT_EQ(lines[0].rfind("ZVK_SOLoad: ", 0), 0u); // the loader's own text
    EXPECT_EQ(lines[1], "ZVK_SOLoad: 'dlopen' failed to find 'libvobrin-does-not-exist.so.9'");

    void *crypto = ZVK_SOLoad("libcrypto.so.3");
    ASSERT_NE(crypto, nullptr);
    EXPECT_NE(ZVK_SOGetSymbol(crypto, "EVP_aes_128_gcm"), nullptr);
    log.clear();
    EXPECT_EQ(ZVK_SOGetSymbol(crypto, "no_such_symbol_here"), nullptr);
    EXPECT_TRUE(log.contains("ZVK_SOGetSymbol: 'dlsym' failed to find 'no_such_symbol_here'"));
    ZVK_SOUnload(&crypto);
    EXPECT_EQ(crypto, nullptr);
    // The handle is already null here, so unloading a second time is harmless.
    ZVK_SOUnload(&crypto);
    ZVK_SOUnload(nullptr);
}

TEST(System, ProcNameAndHostnameUsePerThreadBuffers) {
    char self[1280] = {};
    // readlink adds no terminator; the zeroed array and the byte held back supply it.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_STREQ(zvk_proc_name(), self);

    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const char *a = ZVK_Hostname();
    EXPECT_STREQ(a, host);
    EXPECT_EQ(ZVK_Hostname(), a);
    const char *other = nullptr;
    std::thread([&] { other = ZVK_Hostname(); }).join();
    // Only the addresses are compared. The other thread has ended, so its buffer must not be read
    // any more.
    EXPECT_NE(other, a);
}

} // namespace

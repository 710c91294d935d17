/*
 * Checks hex and Base64 conversion, checksums, file digests and random ranges against published
 * values, zlib or a calculation made in the test. Output buffers are often filled with 'x' or 0x55
 * first, so that bytes left alone can be told from bytes written. A LogCapture separates a quiet
 * success from a truncation, which the converters report by a log line and not by a return value.
 * The TextFile fixture supplies real files for the digest tests.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "CommonCrypto/CommonCrypto.h"
#include "base/crypto.h"
#include "base/text.h"
#include "fixtures/log_capture.h"

namespace {

const std::string kHexLine = "ZVK_BytesToHex: 'hex' not large enough, truncated";
const std::string kUnhexLine = "ZVK_HexToBytes: 'bytes' not large enough, truncated";
const std::string kB64Line = "ZVK_BytesToBase64: 'b64' not large enough, truncated";

// The braces choose the iterator constructor, since iterators can't become uint8_t elements.
// Characters above 0x7F keep their bits.
std::vector<uint8_t> Bytes(const std::string &s) {
    return {s.begin(), s.end()};
}

TEST(Text, BytesToHexFitsAndTruncates) {
    const uint8_t dead[] = {0xde, 0xad};
    struct Case {
        size_t size;
        const char *text;
        // Sizes include the terminator, so two bytes need 5. With 4 there is room for a third
        // digit, but only whole pairs are written, which leaves "de"; with 1 only the terminator
        // fits.
        bool logged;
    } cases[] = {{5, "dead", false}, {4, "de", true}, {3, "de", true}, {1, "", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        LogCapture log;
        char out[8];
        memset(out, 'x', sizeof out);
        ZVK_BytesToHex(dead, 2, out, c.size);
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(out[c.size], 'x'); // nothing written past the given size
        EXPECT_EQ(log.lines(),
                  c.logged ? std::vector<std::string>{kHexLine} : std::vector<std::string>{});
    }
}

TEST(Text, BytesToHexEmptyInputAndZeroSize) {
    LogCapture log;
    char out[4];
    memset(out, 'x', sizeof out);
    // Empty input still produces a terminator, so the caller gets a valid empty string.
    ZVK_BytesToHex(nullptr, 0, out, sizeof out);
    EXPECT_STREQ(out, "");
    memset(out, 'x', sizeof out);
    const uint8_t b = 0x12;
    // With size 0 there is no room even for a terminator; nothing is written and nothing is
    // logged.
    ZVK_BytesToHex(&b, 1, out, 0);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(log.count(), 0u);

    // Every byte value, lower case, high nibble first.
    uint8_t all[256];
    for (int i = 0; i < 256; i++)
        all[i] = static_cast<uint8_t>(i);
    // Two digits for each of the 256 values and one terminator.
    char hex[513];
    ZVK_BytesToHex(all, 256, hex, sizeof hex);
    for (int i = 0; i < 256; i++) {
        char want[3];
        snprintf(want, sizeof want, "%02x", i);
        ASSERT_EQ(std::string(hex + 2 * i, 2), want);
    }
    EXPECT_EQ(log.count(), 0u);
}

TEST(Text, HexToBytesCases) {
    struct Case {
        const char *hex;
        size_t size;
        // preset shows which bits a call leaves alone. In "0A1" the lone last digit becomes a high
        // nibble, giving 0x10, and in "zz" characters that aren't hex digits count as 0. In the
        // 0xFF case the skipped byte takes the high place, so the preset 0xF0 keeps its F and 'a'
        // fills the low nibble: 0xFA. Those literals are split because a hex escape would
        // otherwise swallow the digits that follow it.
        std::vector<uint8_t> preset, want;
        bool logged;
    } cases[] = {
        {"0A1", 2, {0x55, 0x55}, {0x0a, 0x10}, false},
        {"zz", 1, {0x55}, {0x00}, false},
        {"abcd", 1, {0x55}, {0xab}, true},
        {"DeAdBeEf", 4, {0, 0, 0, 0}, {0xde, 0xad, 0xbe, 0xef}, false},
        {"", 1, {0x55}, {0x55}, false},
        // Bytes at or above 0x80 write nothing but keep their place in the pairing.
        {"\xff"
         "a1",
         2,
         {0xf0, 0x55},
         {0xfa, 0x10},
         false},
        {"1\x80"
         "2\xc3",
         2,
         {0x55, 0x55},
         {0x10, 0x20},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hex);
        LogCapture log;
        std::vector<uint8_t> out = c.preset;
        ZVK_HexToBytes(c.hex, out.data(), c.size);
        EXPECT_EQ(out, c.want);
        EXPECT_EQ(log.lines(),
                  c.logged ? std::vector<std::string>{kUnhexLine} : std::vector<std::string>{});
    }
}

TEST(Text, HexToBytesNeverIndexesWithHighBytes) {
    // Every byte 0x80-0xFF: none may reach the table, none counts towards the output size.
    std::string text;
    // c is an int so that the loop can pass 0xFF and end.
    for (int c = 0x80; c <= 0xff; c++)
        text.push_back(static_cast<char>(c));
    LogCapture log;
    uint8_t out = 0x55;
    ZVK_HexToBytes(text.c_str(), &out, 0);
    EXPECT_EQ(out, 0x55);
    EXPECT_EQ(log.count(), 0u);
}

TEST(Text, HexRoundTrip) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<uint8_t> in(64), back(64);
    for (auto &b : in)
        b = static_cast<uint8_t>(rng());
    char hex[129];
    ZVK_BytesToHex(in.data(), in.size(), hex, sizeof hex);
    ZVK_HexToBytes(hex, back.data(), back.size());
    EXPECT_EQ(back, in);
}

TEST(Text, Base64Rfc4648Vectors) {
    // One input byte left over gives two '=', two give one, and full groups of three give none.
    // For "f", 0x66 splits into 011001 and 10 padded to 100000, that is 25 and 32, or "Zg",
    // followed by "==".
    const char *vectors[][2] = {{"", ""},
                                {"f", "Zg=="},
                                {"fo", "Zm8="},
                                {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="},
                                {"fooba", "Zm9vYmE="},
                                {"foobar", "Zm9vYmFy"},
                                {"abc", "YWJj"}};
    LogCapture log;
    for (auto &v : vectors) {
        auto in = Bytes(v[0]);
        char out[16];
        memset(out, 'x', sizeof out);
        ZVK_BytesToBase64(in.data(), in.size(), out, sizeof out);
        EXPECT_STREQ(out, v[1]) << v[0];
    }
    // Every alphabet character, and the whole buffer is zero-filled after the text.
    const uint8_t all[] = {0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8b, 0x30, 0xd3, 0x8f,
                           0x41, 0x14, 0x93, 0x51, 0x55, 0x97, 0x61, 0x96, 0x9b, 0x71, 0xd7, 0x9f,
                           0x82, 0x18, 0xa3, 0x92, 0x59, 0xa7, 0xa2, 0x9a, 0xab, 0xb2, 0xdb, 0xaf,
                           0xc3, 0x1c, 0xb3, 0xd3, 0x5d, 0xb7, 0xe3, 0x9e, 0xbb, 0xf3, 0xdf, 0xbf};
    // The 48 bytes hold the 6-bit values 0 to 63 in order: 00 10 83 splits into 0, 1, 2, 3, or
    // "ABCD". They make 64 characters, so 16 bytes of the buffer remain to be zeroed.
    char out[80];
    memset(out, 'x', sizeof out);
    ZVK_BytesToBase64(all, sizeof all, out, sizeof out);
    EXPECT_STREQ(out, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    for (size_t i = 64; i < sizeof out; i++)
        ASSERT_EQ(out[i], 0);
    EXPECT_EQ(log.count(), 0u);
}

TEST(Text, Base64SizesAndTruncation) {
    uint8_t in[24];
    for (int i = 0; i < 24; i++)
        in[i] = static_cast<uint8_t>(i * 37);
    LogCapture log;
    char out[40];
    // Four bytes fill one group and begin a second, giving 8 characters that end in "==".
    ZVK_BytesToBase64(in, 4, out, sizeof out);
    EXPECT_EQ(strlen(out), 8u);
    EXPECT_EQ(std::string(out + 6), "==");
    ZVK_BytesToBase64(in, 24, out, sizeof out);
    EXPECT_EQ(strlen(out), 32u);
    EXPECT_EQ(strchr(out, '='), nullptr);
    EXPECT_EQ(log.count(), 0u);

    // Exactly 4 x ceil(n / 3) bytes: the last group does not fit beside the NUL.
    char exact[33];
    memset(exact, 'x', sizeof exact);
    ZVK_BytesToBase64(in, 24, exact, 32);
    // Size 32 leaves 31 places before the terminator, and only whole groups of four are written:
    // seven groups, 28 characters.
    EXPECT_EQ(strlen(exact), 28u);
    EXPECT_EQ(std::string(exact, 28), std::string(out, 28));
    EXPECT_EQ(exact[32], 'x');
    EXPECT_EQ(log.lines(), std::vector<std::string>{kB64Line});

    log.clear();
    memset(exact, 'x', sizeof exact);
    // As with hex, size 0 writes nothing and logs nothing.
    ZVK_BytesToBase64(in, 24, exact, 0);
    EXPECT_EQ(exact[0], 'x');
    EXPECT_EQ(log.count(), 0u);
}

TEST(Text, Crc32CheckValueAndZlib) {
    // The well-known check value of CRC-32 for these nine digits.
    EXPECT_EQ(ZVK_CRC32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(ZVK_CRC32(nullptr, 0), 0u);
    std::mt19937 rng(11);
    std::vector<uint8_t> buf(4096);
    for (auto &b : buf)
        b = static_cast<uint8_t>(rng());
    // Very short, odd and large lengths, so that a mistake at the start or end of the data would
    // show against zlib.
    for (size_t n : {1u, 2u, 3u, 7u, 64u, 1000u, 4095u, 4096u}) {
        uLong want = crc32(0L, buf.data(), static_cast<uInt>(n));
        ASSERT_EQ(ZVK_CRC32(buf.data(), n), static_cast<uint32_t>(want)) << n;
    }
}

TEST(Text, Djb2) {
    EXPECT_EQ(ZVK_DJB2(""), 5381u);
    // One step of the hash: 5381 * 33 + 97.
    EXPECT_EQ(ZVK_DJB2("a"), 177670u);
    EXPECT_EQ(ZVK_DJB2("\xe9"), 177550u); // signed: 5381 * 33 + (0xE9 - 256)
    // Wraps modulo 2^32.
    uint32_t h = 5381;
    const char *s = "a long host name that overflows the hash many times over";
    // Unsigned arithmetic wraps by definition, so this loop is an exact model of the expected
    // overflow.
    for (const char *p = s; *p; p++)
        h = h * 33 + static_cast<uint32_t>(*p);
    EXPECT_EQ(ZVK_DJB2(s), h);
}

// Gives each test its own temporary directory. Files must be created through Make, which notes
// their paths: TearDown unlinks those and then calls rmdir, which works only on an empty
// directory.
class TextFile : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so the template has to lie in a writable array.
        snprintf(dir_, sizeof dir_, "/tmp/vobrin-text-XXXXXX");
        ASSERT_NE(mkdtemp(dir_), nullptr);
    }
    void TearDown() override {
        for (auto &p : made_)
            unlink(p.c_str());
        rmdir(dir_);
    }
    std::string Make(const char *name, const std::string &content) {
        std::string path = std::string(dir_) + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
        made_.push_back(path);
        return path;
    }
    char dir_[64];
    std::vector<std::string> made_;
};

TEST_F(TextFile, DigestFileOfContent) {
    std::string path = Make("abc", "abc");
    char hex[65];
    // Without a key this is the plain digest. The hex kind writes text, so SHA-256 needs 64 digits
    // and a terminator.
    EXPECT_TRUE(ZVK_DigestFile(ZVK_DIGEST_SHA256_HEX, path.c_str(), nullptr, 0, hex, sizeof hex));
    EXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    uint8_t mac[32];
    const char *key = "Jefe";
    std::string msg = Make("msg", "what do ya want for nothing?");
    // With a key the same call yields an HMAC, here a published test vector. The raw kind writes
    // 32 bytes without a terminator, and the key length leaves out the NUL of the literal.
    EXPECT_TRUE(ZVK_DigestFile(ZVK_DIGEST_SHA256, msg.c_str(), key, 4, mac, sizeof mac));
    char machex[65];
    ZVK_BytesToHex(mac, 32, machex, sizeof machex);
    EXPECT_STREQ(machex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

    // An unknown kind writes nothing but the file was still read.
    memset(mac, 0x55, sizeof mac);
    EXPECT_TRUE(ZVK_DigestFile(7, path.c_str(), nullptr, 0, mac, sizeof mac));
    for (uint8_t b : mac)
        ASSERT_EQ(b, 0x55);
}

TEST_F(TextFile, DigestFileMissingOrEmptyLeavesOutput) {
    std::string empty = Make("empty", "");
    std::string missing = std::string(dir_) + "/missing";
    // An empty file is treated like a missing one: the call returns false and leaves the output
    // alone, so callers can't tell the two apart.
    for (const std::string &path : {empty, missing}) {
        char out[41];
        memset(out, 'x', sizeof out);
        EXPECT_FALSE(
            ZVK_DigestFile(ZVK_DIGEST_SHA1_HEX, path.c_str(), nullptr, 0, out, sizeof out));
        for (char c : out)
            ASSERT_EQ(c, 'x');
    }
}

TEST(Text, RandomUIntRanges) {
    LogCapture log;
    // The upper bound is exclusive, so equal bounds leave nothing to choose from. Equal or
    // reversed bounds return the lower argument, minVal, and log a line.
    EXPECT_EQ(ZVK_RandomUInt(5, 5), 5u);
    EXPECT_EQ(ZVK_RandomUInt(9, 3), 9u);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"ZVK_RandomUInt: 'minVal' can not be >= maxVal",
                                        "ZVK_RandomUInt: 'minVal' can not be >= maxVal"}));
    log.clear();
    for (int i = 0; i < 1000; i++) {
        uint32_t v = ZVK_RandomUInt(1000000000u, 2000000000u);
        ASSERT_GE(v, 1000000000u);
        ASSERT_LT(v, 2000000000u);
        // A range one wide has a single possible result.
        ASSERT_EQ(ZVK_RandomUInt(7, 8), 7u);
    }
    // Both values of a two-wide range turn up (a chance of 2^-199 to miss one).
    bool seen[2] = {};
    for (int i = 0; i < 200; i++)
        seen[ZVK_RandomUInt(0, 2)] = true;
    EXPECT_TRUE(seen[0] && seen[1]);
    // Even the widest range keeps its upper bound out.
    EXPECT_LT(ZVK_RandomUInt(0, UINT32_MAX), UINT32_MAX);
    EXPECT_EQ(log.count(), 0u);
}

// Answers as the system call does on failure, with -1 and errno set.
ssize_t FailingGetrandom(void *, size_t, unsigned int) {
    errno = EIO;
    return -1;
}

// The replacement is installed inside the child's statement, so the random source of the parent
// process stays as it was for the other tests.
TEST(TextDeathTest, RandomUIntWithoutRandomSourceIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LogToStderr();
            vobrin_cc_set_getrandom(FailingGetrandom);
            ZVK_RandomUInt(0, 100);
        },
        testing::ExitedWithCode(1),
        "\\[ZVK_RandomBytes: 'CCRandomGenerateBytes' failed with error -4307");
}

} // namespace

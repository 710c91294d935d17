/*
 * Checks AES-GCM sealing and opening, digests and HMACs, and random bytes against published
 * answers, round trips and forced failures. Small helpers turn hex into bytes and back, make
 * repeatable test data, and hold one cipher context per scope. Most cases also capture the log,
 * since a silent success and the exact failure line are both part of what is checked. The crypto
 * library's loader and the getrandom hook are process-wide state: the loader is followed in a
 * child process, and a test that sets the hook in this process puts it back before it ends.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CommonCrypto/CommonCrypto.h"
#include "base/crypto.h"
#include "base/text.h"
#include "fixtures/log_capture.h"

namespace {

// Two digits make one byte, so the output size is half the text's length and an empty string gives
// an empty vector.
std::vector<uint8_t> FromHex(const std::string &hex) {
    std::vector<uint8_t> out(hex.size() / 2);
    ZVK_HexToBytes(hex.c_str(), out.data(), out.size());
    return out;
}

// The buffer has one character more than the digits because ZVK_BytesToHex also writes a
// terminator and truncates when it does not fit. A 16-byte tag takes 33 characters here, and the
// resize then drops the terminator to leave 32.
std::string ToHex(const uint8_t *bytes, size_t size) {
    std::string out(size * 2 + 1, '\0');
    ZVK_BytesToHex(bytes, size, out.data(), out.size());
    out.resize(size * 2);
    return out;
}
std::string ToHex(const std::vector<uint8_t> &v) {
    return ToHex(v.data(), v.size());
}

// A fixed seed gives the same bytes on every run, so a failure can be repeated. Only the low byte
// of each 32-bit draw is kept.
std::vector<uint8_t> RandomVector(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

// Creates a context or fails the test.
struct Gcm {
    // The context is created from the key's bytes alone, without a length, so callers pass 16 of
    // them. A failed creation leaves ctx null, and the destructor may still run on it.
    explicit Gcm(const std::vector<uint8_t> &key) : ctx(ZVK_AESGCMCreate(key.data())) {}
    ~Gcm() { ZVK_AESGCMDestroy(&ctx); }
    ZVK_AESGCM *ctx;
};

// The complete log line of a rejected tag. It names the final step, so a decryption that failed at
// some earlier call would not match it.
const char kFinalFailed[] = "ZVK_AESGCMDecrypt: 'EVP_DecryptFinal_ex' failed with error 0";

// NIST's published GCM test vectors for 128-bit keys and 96-bit IVs without additional data.
TEST(AesGcm, KnownAnswers) {
    // The three vectors cover no plaintext at all (only a tag comes out), a single 16-byte block,
    // and four blocks with a nonzero key and IV.
    struct Vector {
        const char *key, *iv, *plain, *cipher, *tag;
    } vectors[] = {
        {"00000000000000000000000000000000", "000000000000000000000000", "", "",
         "58e2fccefa7e3061367f1d57a4e7455a"},
        {"00000000000000000000000000000000", "000000000000000000000000",
         "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
         "ab6e47d42cec13bdf53a67b21257bddf"},
        {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
         "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
         "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
         "4d5c2af327cd64a62cf35abd2ba6fab4"},
    };
    for (const Vector &v : vectors) {
        // The first two vectors share key and IV, so the tag is what tells them apart in a failure
        // message.
        SCOPED_TRACE(v.tag);
        Gcm gcm(FromHex(v.key));
        ASSERT_NE(gcm.ctx, nullptr);
        auto iv = FromHex(v.iv), plain = FromHex(v.plain);
        auto size = static_cast<uint32_t>(plain.size());
        // For the first vector these are empty, and data() of an empty vector may be null: the
        // calls below must accept a size of 0 with such pointers.
        std::vector<uint8_t> cipher(size), back(size);
        uint8_t tag[16];
        ASSERT_TRUE(ZVK_AESGCMEncrypt(gcm.ctx, iv.data(), plain.data(), size, tag, cipher.data()));
        EXPECT_EQ(ToHex(cipher), v.cipher);
        EXPECT_EQ(ToHex(tag, 16), v.tag);
        // Opens with the computed cipher and tag, which the two lines above have just compared
        // with the published ones.
        ASSERT_TRUE(ZVK_AESGCMDecrypt(gcm.ctx, iv.data(), cipher.data(), size, tag, back.data()));
        EXPECT_EQ(back, plain);
    }
}

TEST(AesGcm, RoundTripsAndNonceIsPerCall) {
    auto key = RandomVector(16, 1);
    Gcm gcm(key);
    ASSERT_NE(gcm.ctx, nullptr);
    LogCapture log;
    // The sizes lie on and off the 16-byte block: 1200 is 75 whole blocks, while 23 leaves 7 bytes
    // over, 1193 leaves 9 and 2971 leaves 11.
    for (uint32_t size : {0u, 1u, 16u, 23u, 1193u, 1200u, 2971u}) {
        SCOPED_TRACE(size);
        auto plain = RandomVector(size, size);
        std::vector<uint8_t> c1(size), c2(size), back(size);
        uint8_t n1[12] = {0}, n2[12] = {0}, t1[16], t2[16];
        n1[11] = 1;
        n2[11] = 2;
        ASSERT_TRUE(ZVK_AESGCMEncrypt(gcm.ctx, n1, plain.data(), size, t1, c1.data()));
        ASSERT_TRUE(ZVK_AESGCMEncrypt(gcm.ctx, n2, plain.data(), size, t2, c2.data()));
        // This holds at size 0 too, because a GCM tag is masked with a block encrypted from the
        // nonce.
        EXPECT_NE(memcmp(t1, t2, 16), 0);
        // Two empty ciphertexts are equal, so they are compared from size 1 on. A single byte
        // could coincide under two nonces, but the fixed seeds make the outcome the same on every
        // run.
        if (size > 0) {
            EXPECT_NE(c1, c2);
        }
        // The same nonce again gives the same output: nothing carries over between calls.
        std::vector<uint8_t> c3(size);
        uint8_t t3[16];
        ASSERT_TRUE(ZVK_AESGCMEncrypt(gcm.ctx, n1, plain.data(), size, t3, c3.data()));
        EXPECT_EQ(c3, c1);
        EXPECT_EQ(memcmp(t3, t1, 16), 0);
        // The last encryption used n1, so opening with n2 works only if the nonce comes from this
        // call's argument.
        ASSERT_TRUE(ZVK_AESGCMDecrypt(gcm.ctx, n2, c2.data(), size, t2, back.data()));
        EXPECT_EQ(back, plain);
    }
    EXPECT_EQ(log.count(), 0u);
}

TEST(AesGcm, TamperingFailsAtTheTagCheck) {
    auto key = RandomVector(16, 2), plain = RandomVector(100, 3);
    // The nonce has no repeated pattern that matters; the kNonce round flips one bit of its first
    // byte.
    uint8_t nonce[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    Gcm gcm(key);
    ASSERT_NE(gcm.ctx, nullptr);
    std::vector<uint8_t> cipher(100);
    uint8_t tag[16];
    ASSERT_TRUE(ZVK_AESGCMEncrypt(gcm.ctx, nonce, plain.data(), 100, tag, cipher.data()));

    enum What { kTagBit, kCipherBit, kNonce, kKey };
    // Each round changes a single bit in one of the four inputs and leaves the other three intact,
    // so a rejection can be put down to that input.
    for (What what : {kTagBit, kCipherBit, kNonce, kKey}) {
        SCOPED_TRACE(what);
        // Work on copies, so that one round's change does not carry into the next.
        auto c = cipher;
        uint8_t t[16], n[12];
        memcpy(t, tag, 16);
        memcpy(n, nonce, 12);
        auto k = key;
        if (what == kTagBit) t[15] ^= 0x01;
        if (what == kCipherBit) c[50] ^= 0x80;
        if (what == kNonce) n[0] ^= 0x01;
        if (what == kKey) k[0] ^= 0x01;
        Gcm other(k);
        // A new capture per round lets the check below demand exactly one line. It starts after
        // the context was created, so it covers the decryption alone.
        LogCapture log;
        std::vector<uint8_t> out(100);
        EXPECT_FALSE(ZVK_AESGCMDecrypt(other.ctx, n, c.data(), 100, t, out.data()));
        EXPECT_EQ(log.lines(), std::vector<std::string>{kFinalFailed});
    }
    // A failed check leaves the context usable for the next datagram.
    std::vector<uint8_t> out(100);
    uint8_t bad[16];
    memcpy(bad, tag, 16);
    bad[0] ^= 0x40;
    LogCapture log;
    EXPECT_FALSE(ZVK_AESGCMDecrypt(gcm.ctx, nonce, cipher.data(), 100, bad, out.data()));
    // The same context that has just refused the bad tag must accept the right one, and the single
    // line counted below belongs to the refusal.
    EXPECT_TRUE(ZVK_AESGCMDecrypt(gcm.ctx, nonce, cipher.data(), 100, tag, out.data()));
    EXPECT_EQ(out, plain);
    EXPECT_EQ(log.count(), 1u);
}

TEST(AesGcm, DestroyAcceptsNullAndClears) {
    // Two different nulls: here there is no pointer to clear, while below there is one that holds
    // no context.
    ZVK_AESGCMDestroy(nullptr);
    ZVK_AESGCM *none = nullptr;
    ZVK_AESGCMDestroy(&none);
    uint8_t key[16] = {};
    ZVK_AESGCM *ctx = ZVK_AESGCMCreate(key);
    ASSERT_NE(ctx, nullptr);
    ZVK_AESGCMDestroy(&ctx);
    EXPECT_EQ(ctx, nullptr);
}

// One thread seals while another opens with the same context: the two sides share nothing.
TEST(AesGcm, EncryptAndDecryptSidesOnTwoThreads) {
    auto key = RandomVector(16, 4);
    Gcm gcm(key);
    ASSERT_NE(gcm.ctx, nullptr);
    constexpr int kCount = 300;
    constexpr uint32_t kSize = 1200;
    // Datagrams made in advance by a second context with the same key.
    Gcm maker(key);
    // Filled completely before the threads start and only read afterwards, so both threads can use
    // them without a lock.
    std::vector<std::vector<uint8_t>> plains, ciphers, tags;
    for (int i = 0; i < kCount; i++) {
        plains.push_back(RandomVector(kSize, 100 + i));
        ciphers.emplace_back(kSize);
        tags.emplace_back(16);
        uint8_t nonce[12] = {};
        // The index fills the first bytes and the rest stay zero, which gives each datagram its
        // own nonce. Both threads rebuild the same nonce from the index alone.
        memcpy(nonce, &i, sizeof i);
        ASSERT_TRUE(ZVK_AESGCMEncrypt(maker.ctx, nonce, plains[i].data(), kSize, tags[i].data(),
                                      ciphers[i].data()));
    }
    // Failures are counted rather than asserted, so a thread runs through all 300 datagrams and
    // the test judges the totals after the joins.
    std::atomic<int> sealFailures{0}, openFailures{0};
    std::thread sealer([&] {
        std::vector<uint8_t> out(kSize);
        uint8_t tag[16];
        for (int i = 0; i < kCount; i++) {
            uint8_t nonce[12] = {};
            memcpy(nonce, &i, sizeof i);
            // The output and tag are compared only if the call succeeded. Matching what the second
            // context made shows that the opener working alongside did not disturb the result.
            if (!ZVK_AESGCMEncrypt(gcm.ctx, nonce, plains[i].data(), kSize, tag, out.data()) ||
                out != ciphers[i] || memcmp(tag, tags[i].data(), 16) != 0)
                sealFailures++;
        }
    });
    std::thread opener([&] {
        std::vector<uint8_t> out(kSize);
        for (int i = 0; i < kCount; i++) {
            uint8_t nonce[12] = {};
            memcpy(nonce, &i, sizeof i);
            if (!ZVK_AESGCMDecrypt(gcm.ctx, nonce, ciphers[i].data(), kSize, tags[i].data(),
                                   out.data()) ||
                out != plains[i])
                openFailures++;
        }
    });
    // Both joins must come before the counters are judged and before gcm, which the threads use by
    // reference, goes out of scope.
    sealer.join();
    opener.join();
    EXPECT_EQ(sealFailures.load(), 0);
    EXPECT_EQ(openFailures.load(), 0);
}

// Creations on several threads at once load the library once and all succeed.
TEST(AesGcm, ConcurrentCreations) {
    // Eight threads with 20 creations each make 160, so a single failed creation shows in the
    // total.
    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            uint8_t key[16] = {};
            for (int i = 0; i < 20; i++) {
                ZVK_AESGCM *ctx = ZVK_AESGCMCreate(key);
                if (ctx != nullptr) made++;
                ZVK_AESGCMDestroy(&ctx);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(made.load(), 160);
}

// Counts lines, not occurrences: a line that holds the text twice counts once.
size_t CountContaining(const LogCapture &log, const std::string &text) {
    size_t n = 0;
    for (const auto &l : log.lines())
        if (l.find(text) != std::string::npos) n++;
    return n;
}

// The loader state is process-wide, so its life is followed in a fresh child process. Each
// failed step exits with its own status.
void LoaderLifecycle() {
    // The order of the steps matters. A successful load is kept for the life of the process, so
    // the names that must fail come before the one that works.
    uint8_t key[16] = {};
    LogCapture log;
    zvk_crypto_set_library("libvobrin-missing-crypto.so");
    if (ZVK_AESGCMCreate(key) != nullptr) _exit(10);
    if (ZVK_AESGCMCreate(key) != nullptr) _exit(11);
    // Each creation tried the load again.
    if (CountContaining(log, "ZVK_SOLoad: 'dlopen' failed to find 'libvobrin-missing-crypto.so'") !=
        2)
        _exit(12);

    // A library without the names is unloaded again and also retried.
    log.clear();
    // This library opens, but it does not export the cipher functions, so the failure moves from
    // the load to the symbol lookup.
    zvk_crypto_set_library("libc.so.6");
    if (ZVK_AESGCMCreate(key) != nullptr) _exit(13);
    if (ZVK_AESGCMCreate(key) != nullptr) _exit(14);
    if (CountContaining(log, "ZVK_SOGetSymbol: 'dlsym' failed to find 'EVP_aes_128_gcm'") != 2)
        _exit(15);

    // Null selects the default library again, and after four failed creations this one has to
    // succeed.
    zvk_crypto_set_library(nullptr);
    ZVK_AESGCM *ctx = ZVK_AESGCMCreate(key);
    if (ctx == nullptr) _exit(16);
    ZVK_AESGCMDestroy(&ctx);

    // Once loaded, no creation loads again: a bad name is never tried.
    log.clear();
    zvk_crypto_set_library("libvobrin-missing-crypto.so");
    ctx = ZVK_AESGCMCreate(key);
    if (ctx == nullptr) _exit(17);
    ZVK_AESGCMDestroy(&ctx);
    // The capture was cleared after the load, so a single line here would mean that the missing
    // name had been tried.
    if (log.count() != 0) _exit(18);
    _exit(0);
}

TEST(AesGcmDeathTest, FailedLoadIsRetriedAndSuccessIsKept) {
    // In this style the child runs the test binary anew instead of continuing from a fork, so it
    // starts with an untouched loader even if earlier tests in this process have loaded the
    // library.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Status 0 is reached only after the last step. Any other status names the step that failed:
    // 15, for example, means the symbol lookup was not tried twice.
    EXPECT_EXIT(LoaderLifecycle(), testing::ExitedWithCode(0), "");
}

// A null key asks for a plain digest, while a pointer to an empty string asks for an HMAC with a
// key of size 0. The buffer fits the larger digest, and SHA-1 uses 20 bytes of it.
std::string Digest(uint32_t kind, const std::string &in, const std::string *key = nullptr) {
    uint8_t out[32];
    size_t n = kind == ZVK_DIGEST_SHA1 ? 20 : 32;
    ZVK_Digest(kind, in.data(), in.size(), key ? key->data() : nullptr, key ? key->size() : 0, out,
               n);
    return ToHex(out, n);
}

TEST(Digest, ShaKnownAnswers) {
    const std::string abc = "abc";
    // These 56 bytes leave no room in a 64-byte block for the padding and the length, which need
    // at least 9, so the hash runs over two blocks.
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(Digest(ZVK_DIGEST_SHA1, ""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(Digest(ZVK_DIGEST_SHA1, abc), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Digest(ZVK_DIGEST_SHA1, two), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(Digest(ZVK_DIGEST_SHA256, ""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Digest(ZVK_DIGEST_SHA256, abc),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Digest(ZVK_DIGEST_SHA256, two),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million bytes are exactly 15625 blocks of 64, so the padding gets a block of its own.
    std::string million(1000000, 'a');
    EXPECT_EQ(Digest(ZVK_DIGEST_SHA256, million),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Digest, HmacKnownAnswers) {
    // A null digest means the case has no expected value for that hash and is skipped there, as
    // with the 80-byte and 131-byte keys.
    struct Case {
        std::string key, data;
        const char *sha1, *sha256;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3",
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        // Keys longer than the block are hashed first.
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112", nullptr},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         nullptr, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        // A key of size 0 is still a key: an HMAC, not a plain digest.
        {"", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d",
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        if (c.sha1) {
            EXPECT_EQ(Digest(ZVK_DIGEST_SHA1, c.data, &c.key), c.sha1);
        }
        if (c.sha256) {
            EXPECT_EQ(Digest(ZVK_DIGEST_SHA256, c.data, &c.key), c.sha256);
        }
    }
}

TEST(Digest, HexKindsAndUnknownKinds) {
    LogCapture log;
    // The longest hex digest takes 65 characters with its terminator. Filling the buffer with 'x'
    // before the calls makes it visible how far each one writes.
    char out[66];
    memset(out, 'x', sizeof out);
    ZVK_Digest(ZVK_DIGEST_SHA1_HEX, "", 0, nullptr, 0, out, 41);
    EXPECT_STREQ(out, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(log.count(), 0u);

    memset(out, 'x', sizeof out);
    // One character short of 41. Only whole bytes are written, so 19 of the 20 fit as 38 digits
    // plus the terminator, and the character past the given size stays 'x'.
    ZVK_Digest(ZVK_DIGEST_SHA1_HEX, "", 0, nullptr, 0, out, 40);
    EXPECT_STREQ(out, "da39a3ee5e6b4b0d3255bfef95601890afd807");
    EXPECT_EQ(out[40], 'x');
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"ZVK_BytesToHex: 'hex' not large enough, truncated"});

    // The key is ignored by the hex kinds.
    log.clear();
    const char key[] = "key";
    ZVK_Digest(ZVK_DIGEST_SHA256_HEX, "abc", 3, key, 3, out, 65);
    EXPECT_STREQ(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // An unknown kind leaves the whole buffer as it was and logs nothing, so a caller gets no sign
    // of it.
    for (uint32_t kind : {0u, 5u, 0xffffffffu}) {
        memset(out, 'x', sizeof out);
        ZVK_Digest(kind, "abc", 3, key, 3, out, sizeof out);
        for (char c : out)
            ASSERT_EQ(c, 'x') << kind;
    }
    EXPECT_EQ(log.count(), 0u);
}

TEST(Random, DrawsDifferAndFillEveryByte) {
    uint8_t a[32] = {}, b[32] = {};
    ZVK_RandomBytes(a, sizeof a);
    ZVK_RandomBytes(b, sizeof b);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    // A large draw is filled to its end (getrandom returns at most 32 MiB per call).
    std::vector<uint8_t> big(40u << 20, 0);
    // 40 MiB is more than one getrandom call returns, so this takes at least two.
    ZVK_RandomBytes(big.data(), big.size());
    size_t zeros = 0;
    // Random data has about 16 zeros in 4096 bytes, well below the limit of 100, while a tail that
    // was never filled would have 4096.
    for (size_t i = big.size() - 4096; i < big.size(); i++)
        zeros += big[i] == 0;
    EXPECT_LT(zeros, 100u);
    ZVK_RandomBytes(nullptr, 0);
}

// A getrandom that is interrupted once and then fills at most 5 bytes a call.
std::atomic<int> g_calls{0};
ssize_t ChoppyGetrandom(void *buf, size_t len, unsigned int) {
    int call = g_calls++;
    if (call == 0) {
        errno = EINTR;
        return -1;
    }
    size_t n = len < 5 ? len : 5;
    // The fill value tells which call wrote a byte: the second call has number 1 and writes 0x41.
    memset(buf, 0x40 + call, n);
    return static_cast<ssize_t>(n);
}

// No error and no progress: a loop that stopped only on errors would never end with this one.
ssize_t EmptyGetrandom(void *, size_t, unsigned int) {
    return 0;
}
// Unlike EINTR, this error does not go away by trying again, so it has to end the attempt.
ssize_t FailingGetrandom(void *, size_t, unsigned int) {
    errno = ENOSYS;
    return -1;
}

TEST(Random, StandInRetriesInterruptionsAndShortFills) {
    g_calls = 0;
    vobrin_cc_set_getrandom(ChoppyGetrandom);
    uint8_t buf[12] = {};
    EXPECT_EQ(CCRandomGenerateBytes(buf, sizeof buf), kCCSuccess);
    vobrin_cc_set_getrandom(nullptr);
    // One interrupted call, then 5, 5 and 2 bytes for the 12 asked for. The expected bytes below
    // show that each call continued where the one before had stopped.
    EXPECT_EQ(g_calls.load(), 4);
    const uint8_t want[12] = {0x41, 0x41, 0x41, 0x41, 0x41, 0x42,
                              0x42, 0x42, 0x42, 0x42, 0x43, 0x43};
    EXPECT_EQ(memcmp(buf, want, sizeof buf), 0);

    vobrin_cc_set_getrandom(FailingGetrandom);
    EXPECT_NE(CCRandomGenerateBytes(buf, sizeof buf), kCCSuccess);
    vobrin_cc_set_getrandom(EmptyGetrandom);
    EXPECT_NE(CCRandomGenerateBytes(buf, sizeof buf), kCCSuccess);
    // Null brings the real source back for the tests that follow, and the last check shows that it
    // works again.
    vobrin_cc_set_getrandom(nullptr);
    EXPECT_EQ(CCRandomGenerateBytes(buf, sizeof buf), kCCSuccess);
}

TEST(RandomDeathTest, UnobtainableRandomBytesAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (vobrin_getrandom_fn fn : {FailingGetrandom, EmptyGetrandom}) {
        // The child logs to stderr so that the pattern can be matched there. Had ZVK_RandomBytes
        // returned, the child would leave with status 0 and miss the expected 1, so a key is never
        // left unfilled without notice.
        EXPECT_EXIT(
            {
                LogToStderr();
                vobrin_cc_set_getrandom(fn);
                uint8_t key[16] = {};
                ZVK_RandomBytes(key, sizeof key);
                fprintf(stderr, "[returned]\n");
                _exit(0);
            },
            testing::ExitedWithCode(1),
            "\\[ZVK_RandomBytes: 'CCRandomGenerateBytes' failed with error -4307");
    }
}

} // namespace

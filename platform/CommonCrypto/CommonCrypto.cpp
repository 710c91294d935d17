/*
 * Provides CommonCrypto-style hash, HMAC and random-byte calls on top of OpenSSL and the system's
 * getrandom. The digest and HMAC functions keep no state between calls; the random source can be
 * replaced at run time through one atomic function pointer.
 */
#include "CommonCrypto/CommonCrypto.h"

#include <errno.h>
#include <sys/random.h>

#include <atomic>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace {

// Null selects the system getrandom.
std::atomic<vobrin_getrandom_fn> g_getrandom{nullptr};

} // namespace

unsigned char *CC_SHA1(const void *data, CC_LONG len, unsigned char *md) {
    return SHA1(static_cast<const unsigned char *>(data), len, md);
}

unsigned char *CC_SHA256(const void *data, CC_LONG len, unsigned char *md) {
    return SHA256(static_cast<const unsigned char *>(data), len, md);
}

void CCHmac(CCHmacAlgorithm algorithm, const void *key, size_t keyLength, const void *data,
            size_t dataLength, void *macOut) {
    const EVP_MD *md = nullptr;
    if (algorithm == kCCHmacAlgSHA1)
        md = EVP_sha1();
    else if (algorithm == kCCHmacAlgSHA256)
        md = EVP_sha256();
    // An unknown algorithm leaves macOut untouched, and the void return gives the caller no sign
    // of it.
    if (md == nullptr) return;
    // HMAC() treats a NULL key as "reuse the previous one"; an empty key must stay a key.
    static const unsigned char empty = 0;
    if (key == nullptr) key = &empty;
    // HMAC() takes the key length as an int, so a longer one would not survive the cast below.
    if (keyLength > INT32_MAX) return;
    HMAC(md, key, static_cast<int>(keyLength), static_cast<const unsigned char *>(data), dataLength,
         static_cast<unsigned char *>(macOut), nullptr);
}

CCRNGStatus CCRandomGenerateBytes(void *bytes, size_t count) {
    vobrin_getrandom_fn fn = g_getrandom.load(std::memory_order_acquire);
    if (fn == nullptr) fn = getrandom;
    auto *p = static_cast<unsigned char *>(bytes);
    while (count > 0) {
        // A call may deliver fewer bytes than asked, so the loop advances and asks for the rest; a
        // count of 0 succeeds without a call.
        ssize_t n = fn(p, count, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Bytes from earlier rounds may already be in the buffer, so its contents count only
            // on kCCSuccess.
            return kCCRNGFailure;
        }
        if (n == 0) return kCCRNGFailure; // never makes progress
        p += n;
        count -= static_cast<size_t>(n);
    }
    return kCCSuccess;
}

void vobrin_cc_set_getrandom(vobrin_getrandom_fn fn) {
    // Pairs with the acquire load in CCRandomGenerateBytes; a call already running keeps the
    // function it loaded, and passing null restores the system source.
    g_getrandom.store(fn, std::memory_order_release);
}

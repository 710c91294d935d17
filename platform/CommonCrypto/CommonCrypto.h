#pragma once
// CommonCrypto's one-shot digests, HMAC and random bytes, over libcrypto and getrandom.
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Lengths are size_t here: nothing on this platform needs the 32-bit cut.
typedef size_t CC_LONG;

#define CC_SHA1_DIGEST_LENGTH 20
#define CC_SHA256_DIGEST_LENGTH 32

// Each writes the digest of len bytes of data into md and returns md.
unsigned char *CC_SHA1(const void *data, CC_LONG len, unsigned char *md);
unsigned char *CC_SHA256(const void *data, CC_LONG len, unsigned char *md);

typedef uint32_t CCHmacAlgorithm;
enum {
    kCCHmacAlgSHA1 = 0,
    kCCHmacAlgSHA256 = 2,
};

// HMAC of data with the key (any length, 0 included) into macOut, which holds the algorithm's
// digest length. An unknown algorithm writes nothing.
void CCHmac(CCHmacAlgorithm algorithm, const void *key, size_t keyLength, const void *data,
            size_t dataLength, void *macOut);

typedef int32_t CCRNGStatus;
enum {
    kCCSuccess = 0,
    kCCRNGFailure = -4307,
};

// Fills count bytes with strong random bytes: kCCSuccess, or kCCRNGFailure when the kernel
// source fails.
CCRNGStatus CCRandomGenerateBytes(void *bytes, size_t count);

// Test seam, never exported: replaces getrandom (NULL restores it), so tests can inject
// failures, interruptions and short fills.
typedef ssize_t (*vobrin_getrandom_fn)(void *buf, size_t len, unsigned int flags);
void vobrin_cc_set_getrandom(vobrin_getrandom_fn fn);

#ifdef __cplusplus
}
#endif

#pragma once
// AES-128-GCM over the system libcrypto (loaded at run time), digests, HMACs and strong random
// bytes.
#include <stddef.h>
#include <stdint.h>

typedef struct ZVK_AESGCM ZVK_AESGCM;

// The first argument of ZVK_Digest.
enum ZVK_DigestKind : uint32_t {
    ZVK_DIGEST_SHA1 = 1,       // 20 bytes; HMAC-SHA1 when a key is given
    ZVK_DIGEST_SHA1_HEX = 2,   // 40 hex digits and a NUL; the key is ignored
    ZVK_DIGEST_SHA256 = 3,     // 32 bytes; HMAC-SHA256 when a key is given
    ZVK_DIGEST_SHA256_HEX = 4, // 64 hex digits and a NUL; the key is ignored
};

// key: 16 bytes. NULL when the system libcrypto cannot be loaded or a context fails.
ZVK_AESGCM *ZVK_AESGCMCreate(const uint8_t *key);
void ZVK_AESGCMDestroy(ZVK_AESGCM **ctx);
// nonce: 12 bytes, tag: 16 bytes. The encrypt and decrypt sides are independent, but each side
// is used by one thread at a time.
bool ZVK_AESGCMEncrypt(ZVK_AESGCM *ctx, const uint8_t *nonce, const uint8_t *plaintext,
                       uint32_t size, uint8_t *tag, uint8_t *ciphertext);
// True only when the tag matched; otherwise the plaintext must not be used.
bool ZVK_AESGCMDecrypt(ZVK_AESGCM *ctx, const uint8_t *nonce, const uint8_t *ciphertext,
                       uint32_t size, const uint8_t *tag, uint8_t *plaintext);

// A NULL key means none; a non-NULL key of size 0 is the empty key. The binary kinds write
// exactly 20 or 32 bytes; the hex kinds honour outSize.
void ZVK_Digest(uint32_t kind, const void *input, size_t size, const void *key, size_t keySize,
                void *out, size_t outSize);
// Fills the buffer; a random source that fails ends the process.
void ZVK_RandomBytes(void *buf, size_t size);

// Internal: the file name of the system libcrypto (NULL restores the default), for tests.
void zvk_crypto_set_library(const char *name);

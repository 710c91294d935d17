#include "base/crypto.h"

#include <string.h>

#include <atomic>

#include <openssl/evp.h>

#include "CommonCrypto/CommonCrypto.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/rwlock.h"
#include "base/system.h"
#include "base/text.h"

struct ZVK_AESGCM {
    EVP_CIPHER_CTX *encrypt;
    EVP_CIPHER_CTX *decrypt;
};

namespace {

constexpr const char *kLibcrypto = "libcrypto.so.3";
constexpr int kTagSize = 16;

// The libcrypto calls, looked up by name at the first successful creation. The types come from
// the headers; nothing here is linked against the library itself.
struct CryptoTable {
    decltype(&EVP_aes_128_gcm) aes_128_gcm;
    decltype(&EVP_CIPHER_CTX_new) ctx_new;
    decltype(&EVP_CIPHER_CTX_free) ctx_free;
    decltype(&EVP_CipherInit_ex) cipher_init_ex;
    decltype(&EVP_EncryptUpdate) encrypt_update;
    decltype(&EVP_DecryptUpdate) decrypt_update;
    decltype(&EVP_EncryptFinal_ex) encrypt_final_ex;
    decltype(&EVP_DecryptFinal_ex) decrypt_final_ex;
    decltype(&EVP_CIPHER_CTX_ctrl) ctx_ctrl;
    // Never called; they must be present for the library to count as the right one.
    void *sha1_md;
    void *sha256_md;
    void *sha1;
    void *sha256;
    void *hmac;
    void *rand_bytes;
};

// Symbol names in the order of the table's fields.
constexpr const char *kNames[] = {
    "EVP_aes_128_gcm",
    "EVP_CIPHER_CTX_new",
    "EVP_CIPHER_CTX_free",
    "EVP_CipherInit_ex",
    "EVP_EncryptUpdate",
    "EVP_DecryptUpdate",
    "EVP_EncryptFinal_ex",
    "EVP_DecryptFinal_ex",
    "EVP_CIPHER_CTX_ctrl",
    "EVP_sha1",
    "EVP_sha256",
    "SHA1",
    "SHA256",
    "HMAC",
    "RAND_bytes",
};
static_assert(sizeof(CryptoTable) == sizeof(kNames) / sizeof(kNames[0]) * sizeof(void *));

// Loader state: written only under the global lock, and the table only before the flag is
// set; after that it is read without locking.
uint32_t g_load_cell = 0;
std::atomic<uint8_t> g_loaded{0};
void *g_handle = nullptr;
CryptoTable g_crypto;
std::atomic<const char *> g_library{nullptr};

// Under the global lock: loads the library and every name, or leaves everything unloaded.
void zvk_crypto_load() {
    const char *name = g_library.load(std::memory_order_acquire);
    g_handle = ZVK_SOLoad(name != nullptr ? name : kLibcrypto);
    if (g_handle == nullptr) return;
    void *symbols[sizeof(kNames) / sizeof(kNames[0])];
    for (size_t i = 0; i < sizeof(kNames) / sizeof(kNames[0]); i++) {
        symbols[i] = ZVK_SOGetSymbol(g_handle, kNames[i]);
        if (symbols[i] == nullptr) {
            ZVK_SOUnload(&g_handle);
            return;
        }
    }
    memcpy(&g_crypto, symbols, sizeof g_crypto);
    g_loaded.store(1, std::memory_order_release);
}

} // namespace

void zvk_crypto_set_library(const char *name) {
    g_library.store(name, std::memory_order_release);
}

ZVK_AESGCM *ZVK_AESGCMCreate(const uint8_t *key) {
    ZVK_GlobalLock(&g_load_cell);
    if (g_loaded.load(std::memory_order_acquire) == 0) zvk_crypto_load();
    // Read under the lock: the answer must be the one this creation's load attempt produced.
    bool loaded = g_loaded.load(std::memory_order_acquire) != 0;
    ZVK_GlobalUnlock(&g_load_cell);
    if (!loaded) return nullptr;

    auto *ctx = static_cast<ZVK_AESGCM *>(ZVK_Alloc(1, sizeof(ZVK_AESGCM)));
    const EVP_CIPHER *cipher = g_crypto.aes_128_gcm();
    int ret = 0;
    ctx->encrypt = g_crypto.ctx_new();
    if (ctx->encrypt == nullptr) {
        ZVK_Log("ZVK_AESGCMCreate", "'EVP_CIPHER_CTX_new' failed");
        goto fail;
    }
    ctx->decrypt = g_crypto.ctx_new();
    if (ctx->decrypt == nullptr) {
        ZVK_Log("ZVK_AESGCMCreate", "'EVP_CIPHER_CTX_new' failed");
        goto fail;
    }
    ret = g_crypto.cipher_init_ex(ctx->encrypt, cipher, nullptr, key, nullptr, 1);
    if (ret != 1) {
        ZVK_Log("ZVK_AESGCMCreate", "'EVP_CipherInit_ex' failed with error %d", ret);
        goto fail;
    }
    ret = g_crypto.cipher_init_ex(ctx->decrypt, cipher, nullptr, key, nullptr, 0);
    if (ret != 1) {
        ZVK_Log("ZVK_AESGCMCreate", "'EVP_CipherInit_ex' failed with error %d", ret);
        goto fail;
    }
    return ctx;

fail:
    if (ctx->decrypt != nullptr) g_crypto.ctx_free(ctx->decrypt);
    if (ctx->encrypt != nullptr) g_crypto.ctx_free(ctx->encrypt);
    ZVK_Free(ctx);
    return nullptr;
}

void ZVK_AESGCMDestroy(ZVK_AESGCM **ctx) {
    if (ctx == nullptr || *ctx == nullptr) return;
    // A context exists only after a successful load, so the table is filled.
    g_crypto.ctx_free((*ctx)->encrypt);
    g_crypto.ctx_free((*ctx)->decrypt);
    ZVK_Free(*ctx);
    *ctx = nullptr;
}

bool ZVK_AESGCMEncrypt(ZVK_AESGCM *ctx, const uint8_t *nonce, const uint8_t *plaintext,
                       uint32_t size, uint8_t *tag, uint8_t *ciphertext) {
    EVP_CIPHER_CTX *c = ctx->encrypt;
    int ret = g_crypto.cipher_init_ex(c, nullptr, nullptr, nullptr, nonce, 1);
    if (ret != 1) {
        ZVK_Log("ZVK_AESGCMEncrypt", "'EVP_CipherInit' failed with error %d", ret);
        return false;
    }
    int len = 0;
    ret = g_crypto.encrypt_update(c, ciphertext, &len, plaintext, static_cast<int>(size));
    if (ret != 1) {
        ZVK_Log("ZVK_AESGCMEncrypt", "'EVP_EncryptUpdate' failed with error %d", ret);
        return false;
    }
    ret = g_crypto.encrypt_final_ex(c, ciphertext + len, &len);
    if (ret != 1) {
        ZVK_Log("ZVK_AESGCMEncrypt", "'EVP_EncryptFinal_ex' failed with error %d", ret);
        return false;
    }
    ret = g_crypto.ctx_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagSize, tag);
    if (ret != 1) {
        ZVK_Log("ZVK_AESGCMEncrypt", "'EVP_CIPHER_CTX_ctrl' failed with error %d", ret);
        return false;
    }
    return true;
}

bool ZVK_AESGCMDecrypt(ZVK_AESGCM *ctx, const uint8_t *nonce, const uint8_t *ciphertext,
                       uint32_t size, const uint8_t *tag, uint8_t *plaintext) {
    EVP_CIPHER_CTX *c = ctx->decrypt;
    int ret = g_crypto.cipher_init_ex(c, nullptr, nullptr, nullptr, nonce, 0);
    if (ret != 1) {
        ZVK_Log("ZVK_AESGCMDecrypt", "'EVP_CipherInit' failed with error %d", ret);
        return false;
    }
    int len = 0;
    ret = g_crypto.decrypt_update(c, plaintext, &len, ciphertext, static_cast<int>(size));
    if (ret != 1) {
        ZVK_Log("ZVK_AESGCMDecrypt", "'EVP_DecryptUpdate' failed with error %d", ret);
        return false;
    }
    // The control call takes a writable pointer but only reads the tag when setting it.
    ret = g_crypto.ctx_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<uint8_t *>(tag));
    if (ret != 1) {
        ZVK_Log("ZVK_AESGCMDecrypt", "'EVP_CIPHER_CTX_ctrl' failed with error %d", ret);
        return false;
    }
    ret = g_crypto.decrypt_final_ex(c, plaintext + len, &len);
    if (ret != 1) {
        ZVK_Log("ZVK_AESGCMDecrypt", "'EVP_DecryptFinal_ex' failed with error %d", ret);
        return false;
    }
    return true;
}

void ZVK_Digest(uint32_t kind, const void *input, size_t size, const void *key, size_t keySize,
                void *out, size_t outSize) {
    unsigned char md[CC_SHA256_DIGEST_LENGTH];
    switch (kind) {
    case ZVK_DIGEST_SHA1:
        if (key != nullptr)
            CCHmac(kCCHmacAlgSHA1, key, keySize, input, size, out);
        else
            CC_SHA1(input, size, static_cast<unsigned char *>(out));
        break;
    case ZVK_DIGEST_SHA1_HEX:
        CC_SHA1(input, size, md);
        ZVK_BytesToHex(md, CC_SHA1_DIGEST_LENGTH, static_cast<char *>(out), outSize);
        break;
    case ZVK_DIGEST_SHA256:
        if (key != nullptr)
            CCHmac(kCCHmacAlgSHA256, key, keySize, input, size, out);
        else
            CC_SHA256(input, size, static_cast<unsigned char *>(out));
        break;
    case ZVK_DIGEST_SHA256_HEX:
        CC_SHA256(input, size, md);
        ZVK_BytesToHex(md, CC_SHA256_DIGEST_LENGTH, static_cast<char *>(out), outSize);
        break;
    default:
        break;
    }
}

void ZVK_RandomBytes(void *buf, size_t size) {
    CCRNGStatus status = CCRandomGenerateBytes(buf, size);
    // Keys, credentials and transaction ids come from here: an unfilled buffer must never be
    // used, so a failing source ends the process like exhausted memory.
    if (status != kCCSuccess)
        ZVK_LogFatal("ZVK_RandomBytes", "'CCRandomGenerateBytes' failed with error %d\n", status);
}

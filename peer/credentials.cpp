/*
 * Makes the secrets that one connection attempt presents to its peer. creds_create draws a random
 * ICE user fragment and password, then fills the fingerprint field by protocol: 32 random bytes in
 * hex, or for DTLS the digest of a new self-signed certificate. On the DTLS path
 * creds_make_certificate builds into a record that is handed to the caller only after the digest
 * has been taken too. A failed step is logged through creds_fail, and the half-built record is
 * then released by dtls_material_destroy.
 */
#include "peer/credentials.h"

#include <string.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/crypto.h"
#include "base/memory.h"
#include "base/text.h"
#include "peer/sdk_log.h"

namespace {

constexpr uint32_t kProtocolDtls = 2;

// Logs the failed OpenSSL call and gives the status of a failed creation.
int32_t creds_fail(const char *callee, int line, int result) {
    sdk_log(SDK_LOG_ERROR, "* %s/%s[%d] = %d", "creds_create", callee, line, result);
    return CREDS_ERR_CERT;
}

// A self-signed certificate on a fresh ECDSA P-256 key, valid from a day before to 30 days
// after now. Peers compare only its fingerprint, so the key type is ours to choose; P-256 is
// accepted at every OpenSSL security level and is quick to make on the connecting thread.
int32_t creds_make_certificate(dtls_material *material) {
    material->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (material->key == nullptr) return creds_fail("EVP_PKEY_Q_keygen", __LINE__, 0);
    material->cert = X509_new();
    if (material->cert == nullptr) return creds_fail("X509_new", __LINE__, 0);
    X509 *cert = material->cert;
    int rc = X509_set_version(cert, X509_VERSION_3);
    if (rc != 1) return creds_fail("X509_set_version", __LINE__, rc);
    // The upper limit of 2,000,000,000 still fits a signed 32-bit value, so the serial number is
    // always positive.
    rc = ASN1_INTEGER_set(X509_get_serialNumber(cert), ZVK_RandomUInt(1000000000, 2000000000));
    if (rc != 1) return creds_fail("ASN1_INTEGER_set", __LINE__, rc);
    if (X509_gmtime_adj(X509_getm_notBefore(cert), -86400) == nullptr)
        return creds_fail("X509_gmtime_adj", __LINE__, 0);
    if (X509_gmtime_adj(X509_getm_notAfter(cert), 2592000) == nullptr)
        return creds_fail("X509_gmtime_adj", __LINE__, 0);

    uint8_t cn_bytes[16];
    ZVK_RandomBytes(cn_bytes, sizeof cn_bytes);
    ZVK_BytesToHex(cn_bytes, sizeof cn_bytes, material->common_name, sizeof material->common_name);
    // The certificate keeps ownership of this name: the entry is added in place, and there is
    // nothing to free here.
    X509_NAME *name = X509_get_subject_name(cert);
    rc = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char *>(material->common_name),
                                    -1, -1, 0);
    if (rc != 1) return creds_fail("X509_NAME_add_entry_by_txt", __LINE__, rc);
    // Issuer equal to subject is what marks the certificate as self-signed.
    rc = X509_set_issuer_name(cert, name);
    if (rc != 1) return creds_fail("X509_set_issuer_name", __LINE__, rc);
    rc = X509_set_pubkey(cert, material->key);
    if (rc != 1) return creds_fail("X509_set_pubkey", __LINE__, rc);
    // Signing has to come last because the signature covers the fields set above. X509_sign
    // returns the signature's length, so success is any positive value, not just 1.
    rc = X509_sign(cert, material->key, EVP_sha256());
    if (rc <= 0) return creds_fail("X509_sign", __LINE__, rc);
    return 0;
}

} // namespace

bool creds_cert_fingerprint(X509 *cert, char *out, size_t size) {
    if (size < CREDS_FINGERPRINT_LEN + 1) return false;
    // The prefix is written before the digest is known to work, so after a later failure out holds
    // a bare "sha-256"; creds_create clears it in that case.
    strcpy(out, "sha-256");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (cert == nullptr || X509_digest(cert, EVP_sha256(), md, &md_len) != 1 || md_len != 32)
        return false;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // Writing resumes over the prefix's terminator. Each byte takes three characters, so 7 + 32 *
    // 3 = 103 characters and the terminator fill 104 bytes; a first byte of 0x3A gives " 3A".
    char *p = out + 7;
    for (unsigned int i = 0; i < md_len; i++) {
        *p++ = i == 0 ? ' ' : ':';
        *p++ = kDigits[md[i] >> 4];
        *p++ = kDigits[md[i] & 0x0f];
    }
    *p = '\0';
    return true;
}

int32_t creds_create(ice_creds *creds, uint32_t protocol, dtls_material **material) {
    uint8_t ufrag[4];
    ZVK_RandomBytes(ufrag, sizeof ufrag);
    ZVK_BytesToBase64(ufrag, sizeof ufrag, creds->ice_ufrag, sizeof creds->ice_ufrag);
    // 24 bytes become 32 base64 characters without padding, above the 22 that ICE requires of a
    // password.
    uint8_t pwd[24];
    ZVK_RandomBytes(pwd, sizeof pwd);
    ZVK_BytesToBase64(pwd, sizeof pwd, creds->ice_pwd, sizeof creds->ice_pwd);

    if (protocol != kProtocolDtls) {
        uint8_t key[32];
        ZVK_RandomBytes(key, sizeof key);
        ZVK_BytesToHex(key, sizeof key, creds->fingerprint, sizeof creds->fingerprint);
        return 0;
    }

    creds->fingerprint[0] = '\0';
    // The failure path below frees whatever cert and key hold, so this relies on the record
    // starting with both null.
    auto *made = static_cast<dtls_material *>(ZVK_Alloc(1, sizeof(dtls_material)));
    int32_t rc = creds_make_certificate(made);
    if (rc == 0 &&
        !creds_cert_fingerprint(made->cert, creds->fingerprint, sizeof creds->fingerprint)) {
        creds->fingerprint[0] = '\0';
        rc = creds_fail("X509_digest", __LINE__, 0);
    }
    if (rc != 0) {
        dtls_material_destroy(made);
        return rc;
    }
    *material = made;
    return 0;
}

void dtls_material_destroy(dtls_material *material) {
    if (material == nullptr) return;
    X509_free(material->cert);
    EVP_PKEY_free(material->key);
    ZVK_Free(material);
}

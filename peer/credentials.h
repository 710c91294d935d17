#pragma once
// Fresh local credentials for each connection attempt: the ICE user fragment and password of the
// connectivity checks, and a fingerprint: the VUD key material, or for SCTP over DTLS the SHA-256
// digest of a fresh self-signed certificate.
#include <stddef.h>
#include <stdint.h>

#include <openssl/types.h>

// Exchanged as "creds" in offers and answers.
struct ice_creds {
    char ice_ufrag[256];
    char ice_pwd[256];
    char fingerprint[512];
};
static_assert(sizeof(ice_creds) == 1024);

// Made only for SCTP over DTLS; the connection attempt owns it until a DTLS transport takes the
// certificate and key.
struct dtls_material {
    char common_name[33];
    X509 *cert;
    EVP_PKEY *key;
};

enum : int32_t {
    CREDS_ERR_CERT = -6040, // the key pair, certificate or its fingerprint could not be made
};

// "sha-256 " and 32 upper-case hex pairs joined by ':'.
enum : uint32_t { CREDS_FINGERPRINT_LEN = 103 };

// Fills creds; for protocol 2 (SCTP over DTLS) also makes the certificate material and stores it
// through material, which is left untouched for any other protocol. 0, or CREDS_ERR_CERT with
// nothing stored.
int32_t creds_create(ice_creds *creds, uint32_t protocol, dtls_material **material);

// Frees the certificate and key; accepts NULL.
void dtls_material_destroy(dtls_material *material);

// Writes a certificate's SHA-256 fingerprint in the form above (size at least 104); false when
// the digest fails.
bool creds_cert_fingerprint(X509 *cert, char *out, size_t size);

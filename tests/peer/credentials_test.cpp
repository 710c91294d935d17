/*
 * Checks the credentials that creds_create makes for a connection attempt. Protocols 0, 1 and 3
 * give random texts and leave the material pointer alone, while protocol 2 also hands back a
 * certificate and key that the caller must release with dtls_material_destroy. The fixture makes
 * such a set for each of its tests, which compare the fingerprint with two separate computations,
 * inspect the certificate and load it into OpenSSL.
 */
#include "peer/credentials.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

// An empty string passes, so callers check the length separately.
bool all_of(const std::string &s, const char *alphabet) {
    return s.find_first_not_of(alphabet) == std::string::npos;
}

// "sha-256 " then 32 upper-case hex pairs joined by ':'.
bool is_dtls_fingerprint(const std::string &fp) {
    // 103 is the 8-character prefix, 64 hex digits and 31 colons.
    if (fp.size() != 103 || fp.compare(0, 8, "sha-256 ") != 0) return false;
    for (size_t i = 8; i < fp.size(); i++) {
        // Counted from the end of the prefix, each group is two digits and a colon: offsets 0 and
        // 1 are digits, 2 is a colon. The last offset, 94, is a digit, so no colon trails.
        bool colon = (i - 8) % 3 == 2;
        if (colon ? fp[i] != ':' : !all_of(std::string(1, fp[i]), "0123456789ABCDEF")) return false;
    }
    return true;
}

// Leaves out the padding sign '=', which is why the ufrag's ending is compared on its own.
constexpr const char *kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

TEST(Credentials, IceAndVudShapes) {
    // Every protocol but SCTP over DTLS gets VUD key material.
    for (uint32_t protocol : {0u, 1u, 3u}) {
        for (int i = 0; i < 200; i++) {
            ice_creds creds;
            // Filled with non-zero bytes so that a missing terminator shows up as a wrong length.
            memset(&creds, 'x', sizeof creds);
            // Never dereferenced, only compared: the call must not write to the pointer, not even
            // null.
            auto *sentinel = reinterpret_cast<dtls_material *>(0x1234);
            dtls_material *material = sentinel;
            ASSERT_EQ(creds_create(&creds, protocol, &material), 0);
            EXPECT_EQ(material, sentinel) << "protocol " << protocol;
            std::string ufrag = creds.ice_ufrag, pwd = creds.ice_pwd, fp = creds.fingerprint;
            ASSERT_EQ(ufrag.size(), 8u) << ufrag;
            // Four bytes in base64 are six digits and two padding signs. The 32-character password
            // has no padding, as 24 bytes fill it exactly.
            EXPECT_EQ(ufrag.substr(6), "==");
            EXPECT_TRUE(all_of(ufrag.substr(0, 6), kBase64)) << ufrag;
            ASSERT_EQ(pwd.size(), 32u) << pwd;
            EXPECT_TRUE(all_of(pwd, kBase64)) << pwd;
            ASSERT_EQ(fp.size(), 64u) << fp;
            EXPECT_TRUE(all_of(fp, "0123456789abcdef")) << fp;
        }
    }
}

TEST(Credentials, EveryCallIsFresh) {
    std::set<std::string> ufrags, pwds, fps;
    constexpr int kCalls = 2000;
    for (int i = 0; i < kCalls; i++) {
        ice_creds creds;
        // A null material pointer is accepted here, since this protocol returns no material.
        ASSERT_EQ(creds_create(&creds, 1, nullptr), 0);
        ufrags.insert(creds.ice_ufrag);
        pwds.insert(creds.ice_pwd);
        fps.insert(creds.fingerprint);
    }
    // 32 random bits: a repeat among 2,000 has odds of about 1 in 2,000.
    EXPECT_GE(ufrags.size(), size_t(kCalls - 2));
    // These texts are much longer than the ufrag, so not even one repeat is tolerated.
    EXPECT_EQ(pwds.size(), size_t(kCalls));
    EXPECT_EQ(fps.size(), size_t(kCalls));
}

// The certificate's fingerprint computed apart from the library: DER bytes, SHA-256.
std::string der_fingerprint(X509 *cert) {
    // Left null so that i2d_X509 allocates the buffer itself, which then has to go back through
    // OPENSSL_free.
    unsigned char *der = nullptr;
    int len = i2d_X509(cert, &der);
    EXPECT_GT(len, 0);
    unsigned char md[32];
    unsigned int md_len = 0;
    EXPECT_EQ(EVP_Digest(der, len, md, &md_len, EVP_sha256(), nullptr), 1);
    OPENSSL_free(der);
    std::string out = "sha-256 ";
    char pair[4];
    for (unsigned int i = 0; i < md_len; i++) {
        // The last byte gets no colon, so 32 bytes give 31 separators. The four-byte buffer just
        // holds two digits, a colon and the terminator.
        snprintf(pair, sizeof pair, i + 1 < md_len ? "%02X:" : "%02X", md[i]);
        out += pair;
    }
    return out;
}

// What the openssl command prints for the certificate: "sha256 Fingerprint=AB:CD:...".
std::string cli_fingerprint(X509 *cert) {
    // A writable array, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/vobrin-cert-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    FILE *f = fdopen(fd, "w");
    PEM_write_X509(f, cert);
    // Flushes the PEM text and closes fd with it; the command below would otherwise read an
    // incomplete file.
    fclose(f);
    std::string cmd = "openssl x509 -noout -fingerprint -sha256 -in " + std::string(path);
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    if (p != nullptr) pclose(p);
    unlink(path);
    size_t eq = out.find('=');
    // Without an '=' the raw output is returned, so a failed comparison shows what the command
    // printed.
    if (eq == std::string::npos) return out;
    std::string hex = out.substr(eq + 1);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r'))
        hex.pop_back();
    return "sha-256 " + hex;
}

class DtlsCredentials : public testing::Test {
  protected:
    // A fatal failure here skips the test body, so the tests can use cert and key without checking
    // them again.
    void SetUp() override {
        ASSERT_EQ(creds_create(&creds_, 2, &material_), 0);
        ASSERT_NE(material_, nullptr);
        ASSERT_NE(material_->cert, nullptr);
        ASSERT_NE(material_->key, nullptr);
    }
    // Runs even when SetUp failed; material_ may then be null, which dtls_material_destroy
    // accepts.
    void TearDown() override { dtls_material_destroy(material_); }
    ice_creds creds_{};
    dtls_material *material_ = nullptr;
};

TEST_F(DtlsCredentials, FingerprintIsTheCertificateDigest) {
    std::string fp = creds_.fingerprint;
    EXPECT_EQ(fp.size(), size_t(CREDS_FINGERPRINT_LEN));
    EXPECT_TRUE(is_dtls_fingerprint(fp)) << fp;
    EXPECT_EQ(fp, der_fingerprint(material_->cert));
    EXPECT_EQ(fp, cli_fingerprint(material_->cert));
    // One byte more than the text, for the terminator.
    char again[CREDS_FINGERPRINT_LEN + 1];
    ASSERT_TRUE(creds_cert_fingerprint(material_->cert, again, sizeof again));
    EXPECT_EQ(fp, again);
    // The ICE texts follow the same rules as for VUD.
    EXPECT_EQ(strlen(creds_.ice_ufrag), 8u);
    EXPECT_EQ(strlen(creds_.ice_pwd), 32u);
}

TEST_F(DtlsCredentials, CertificateFields) {
    X509 *cert = material_->cert;
    EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
    long serial = ASN1_INTEGER_get(X509_get0_serialNumber(cert));
    EXPECT_GE(serial, 1000000000);
    EXPECT_LT(serial, 2000000000);

    int days = 0, secs = 0;
    // OpenSSL splits the difference into whole days and leftover seconds, so the two are added up
    // before the comparison with exactly 31 days.
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
    EXPECT_EQ(days * 86400 + secs, 31 * 86400);
    time_t now = time(nullptr);
    // Not before lies a day back (give the clock a minute of slack).
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert), &now), -1);
    time_t day_ago = now - 86400 - 60;
    // X509_cmp_time gives 1 for later, -1 for earlier or equal and 0 for an error. Together the
    // two checks place the start between 86460 seconds ago and now, and a bad time fails both.
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert), &day_ago), 1);

    std::string cn = material_->common_name;
    EXPECT_EQ(cn.size(), 32u);
    EXPECT_TRUE(all_of(cn, "0123456789abcdef")) << cn;
    char subject_cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, subject_cn,
                              sizeof subject_cn);
    EXPECT_EQ(cn, subject_cn);
    // Subject and issuer are the same name, as in a self-signed certificate; the signature check
    // below proves the key.
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 1);

    // ECDSA P-256, signed with SHA-256 by its own key.
    EXPECT_TRUE(EVP_PKEY_is_a(material_->key, "EC"));
    char group[64] = {};
    size_t group_len = 0;
    EXPECT_EQ(EVP_PKEY_get_group_name(material_->key, group, sizeof group, &group_len), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_verify(cert, material_->key), 1);
}

TEST_F(DtlsCredentials, AcceptedByTheDtlsLibrary) {
    // At the default security level of this system's OpenSSL.
    SSL_CTX *ctx = SSL_CTX_new(DTLS_method());
    ASSERT_NE(ctx, nullptr);
    EXPECT_GE(SSL_CTX_get_security_level(ctx), 1);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx, material_->cert), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, material_->key), 1);
    EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
    // Level 2 asks for at least 112 bits of security, and P-256 offers about 128. It is set before
    // SSL_new because the new object takes its level from the context.
    SSL_CTX_set_security_level(ctx, 2);
    SSL *ssl = SSL_new(ctx);
    ASSERT_NE(ssl, nullptr);
    EXPECT_EQ(SSL_use_certificate(ssl, material_->cert), 1);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

TEST_F(DtlsCredentials, EachAttemptGetsANewCertificate) {
    ice_creds other{};
    dtls_material *second = nullptr;
    ASSERT_EQ(creds_create(&other, 2, &second), 0);
    EXPECT_STRNE(other.fingerprint, creds_.fingerprint);
    EXPECT_STRNE(second->common_name, material_->common_name);
    // EVP_PKEY_eq returns 1 only for equal keys; 0 and negative results both mean no match, hence
    // the comparison with 1.
    EXPECT_NE(EVP_PKEY_eq(second->key, material_->key), 1);
    dtls_material_destroy(second);
}

TEST(Credentials, FingerprintOfNothing) {
    char out[CREDS_FINGERPRINT_LEN + 1];
    EXPECT_FALSE(creds_cert_fingerprint(nullptr, out, sizeof out));
    // Even on failure the buffer holds a terminated string: the bare algorithm name, with no space
    // or digits after it.
    EXPECT_STREQ(out, "sha-256");
    X509 *cert = X509_new();
    // One byte short, with no room for the terminator.
    char small[CREDS_FINGERPRINT_LEN];
    EXPECT_FALSE(creds_cert_fingerprint(cert, small, sizeof small));
    X509_free(cert);
    dtls_material_destroy(nullptr);
}

} // namespace

/*
 * Checks the root certificates in signal_root_bundle twice, first as text and then as OpenSSL
 * reads them. A small parser cuts the bundle into entries, and the first test checks each entry's
 * layout and reads its certificate alone. The second test gives the same bytes to a TLS context
 * and compares the number of BEGIN lines with the number added and with the size of the context's
 * store, so a certificate lost on the way shows up as a difference.
 */
#include "peer/signal_roots.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string.h>

#include <string>
#include <vector>

#include "web/tls.h"

namespace {

struct Entry {
    std::string name;
    std::string rule;
    std::string pem;
};

// Splits the bundle into its entries: name, a line of '=', the PEM text, a blank line.
std::vector<Entry> Entries(const std::string &bundle, std::string *error) {
    std::vector<Entry> out;
    size_t at = 0;
    while (at < bundle.size()) {
        Entry e;
        size_t eol = bundle.find('\n', at);
        if (eol == std::string::npos) break;
        e.name = bundle.substr(at, eol - at);
        size_t rule_end = bundle.find('\n', eol + 1);
        if (rule_end == std::string::npos) break;
        e.rule = bundle.substr(eol + 1, rule_end - eol - 1);
        const std::string end_marker = "-----END CERTIFICATE-----\n";
        size_t end = bundle.find(end_marker, rule_end + 1);
        if (end == std::string::npos) {
            *error = "no end after " + e.name;
            return out;
        }
        // Keeps the BEGIN line and the newline after END. With rule_end 20 and end 100 the length
        // is 100 + 26 - 20 - 1 = 105, which covers positions 21 to 125.
        e.pem = bundle.substr(rule_end + 1, end + end_marker.size() - rule_end - 1);
        out.push_back(e);
        at = end + end_marker.size();
        // The last entry may end right after its END line; between entries the blank line is
        // required.
        if (at < bundle.size()) {
            if (bundle[at] != '\n') {
                *error = "no blank line after " + e.name;
                return out;
            }
            ++at;
        }
    }
    return out;
}

// Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and
// counts as 1.
size_t Utf8Length(const std::string &s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xc0) != 0x80) ++n;
    return n;
}

TEST(SignalRoots, EveryEntryHasItsNameRuleAndOneCertificate) {
    std::string bundle(signal_root_bundle, signal_root_bundle_length);
    // Equality shows that the length leaves out the terminating zero and that no zero byte cuts
    // the text short.
    EXPECT_EQ(strlen(signal_root_bundle), signal_root_bundle_length);
    std::string error;
    std::vector<Entry> entries = Entries(bundle, &error);
    EXPECT_EQ(error, "");
    ASSERT_GT(entries.size(), 100u);
    for (const Entry &e : entries) {
        EXPECT_FALSE(e.name.empty());
        EXPECT_EQ(e.name.find("-----"), std::string::npos) << e.name;
        EXPECT_EQ(e.rule, std::string(Utf8Length(e.name), '=')) << e.name;
        EXPECT_EQ(e.pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << e.name;

        // Each certificate reads by itself and is a CA certificate.
        BIO *bio = BIO_new_mem_buf(e.pem.data(), int(e.pem.size()));
        X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        ASSERT_NE(cert, nullptr) << e.name;
        // X509_check_ca gives 0 for a certificate that is not a CA; values above 1 mark older
        // kinds of root, which pass too.
        EXPECT_GE(X509_check_ca(cert), 1) << e.name;
        X509_free(cert);
    }
}

TEST(SignalRoots, TheWholeBundleLoadsIntoATlsContext) {
    std::string bundle(signal_root_bundle, signal_root_bundle_length);
    size_t begins = 0;
    // The marker stops before the object type, so a PEM block that is not a certificate would
    // raise the count and break the comparison below.
    for (size_t at = bundle.find("-----BEGIN "); at != std::string::npos;
         at = bundle.find("-----BEGIN ", at + 1))
        ++begins;

    tls_ctx *ctx = nullptr;
    ASSERT_EQ(tls_ctx_create(&ctx), 0);
    // As the signalling client passes it: with its length plus one.
    EXPECT_EQ(tls_add_ca_pem(ctx, signal_root_bundle, signal_root_bundle_length + 1),
              int32_t(begins));
    // The store holds one object for each distinct certificate, so a root listed twice would make
    // this count fall short.
    X509_STORE *store = SSL_CTX_get_cert_store(ctx->ctx);
    EXPECT_EQ(size_t(sk_X509_OBJECT_num(X509_STORE_get0_objects(store))), begins);
    tls_ctx_destroy(ctx);
}

} // namespace

#pragma once
// The TCP+TLS 1.3 side of the transport benchmarks: contexts (AES-128-GCM only), handshakes over
// connected sockets, and messages framed as channel (1 byte), length (4 bytes) and bytes.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tlsbench {

inline SSL_CTX *server_ctx() {
    static SSL_CTX *ctx = [] {
        SSL_CTX *c = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
        SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256");
        SSL_CTX_set_num_tickets(c, 0); // the client never reads: nothing should wait for it
        EVP_PKEY *key = EVP_EC_gen("P-256");
        X509 *cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("bench"), -1, -1, 0);
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        X509_sign(cert, key, EVP_sha256());
        SSL_CTX_use_certificate(c, cert);
        SSL_CTX_use_PrivateKey(c, key);
        return c;
    }();
    return ctx;
}

inline SSL_CTX *client_ctx() {
    static SSL_CTX *ctx = [] {
        SSL_CTX *c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
        SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256");
        return c;
    }();
    return ctx;
}

inline void no_delay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One TLS connection: the client side writes, the server side reads.
struct Conn {
    int cfd = -1, sfd = -1;
    SSL *client = nullptr, *server = nullptr;
    ~Conn() {
        SSL_free(server);
        SSL_free(client);
        if (cfd >= 0) close(cfd);
        if (sfd >= 0) close(sfd);
    }
    // Ends blocked reads and writes on both sides.
    void cut() {
        if (cfd >= 0) shutdown(cfd, SHUT_RDWR);
        if (sfd >= 0) shutdown(sfd, SHUT_RDWR);
    }
    // Connects fd to `to`, accepts the connection (or a proxy's) on listener, and makes both
    // handshakes; false when any step failed.
    bool open(int fd, const sockaddr_in &to, int listener) {
        cfd = fd;
        bool accepted = false;
        std::thread acc([&] {
            sfd = accept(listener, nullptr, nullptr);
            if (sfd < 0) return;
            no_delay(sfd);
            server = SSL_new(server_ctx());
            SSL_set_fd(server, sfd);
            accepted = SSL_accept(server) == 1;
        });
        bool ok = connect(cfd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0;
        no_delay(cfd);
        client = SSL_new(client_ctx());
        SSL_set_fd(client, cfd);
        ok = ok && SSL_connect(client) == 1;
        if (!ok) shutdown(listener, SHUT_RDWR); // the accept must not wait for ever
        acc.join();
        return ok && accepted;
    }
};

inline bool read_all(SSL *s, uint8_t *p, size_t n) {
    while (n) {
        int r = SSL_read(s, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
        if (r <= 0) return false;
        p += r;
        n -= r;
    }
    return true;
}

// Reads one frame into buf, which holds size bytes; false once the connection ends or the frame
// does not fit.
inline bool read_frame(SSL *s, uint8_t *channel, uint8_t *buf, uint32_t size, uint32_t *len) {
    uint8_t h[5];
    if (!read_all(s, h, 5)) return false;
    *channel = h[0];
    memcpy(len, h + 1, 4);
    return *len <= size && read_all(s, buf, *len);
}

// Writes one frame; small ones as one record.
inline bool write_frame(SSL *s, uint8_t channel, const uint8_t *data, uint32_t size) {
    uint8_t small[5 + 4096];
    small[0] = channel;
    memcpy(small + 1, &size, 4);
    if (size <= 4096) {
        memcpy(small + 5, data, size);
        return SSL_write(s, small, static_cast<int>(5 + size)) > 0;
    }
    return SSL_write(s, small, 5) > 0 && SSL_write(s, data, static_cast<int>(size)) > 0;
}

} // namespace tlsbench

#pragma once
// TLS over the non-blocking TCP records of web/tcp.h, on OpenSSL: a client context with a fixed
// cipher list and a store filled only from PEM text or a file, a verifying client handshake with
// SNI, a server handshake, whole-buffer reads and writes. Waits give the TCP_ERR_TIMEOUT and
// TCP_ERR_POLL codes of web/tcp.h. Every socket write (shutdown included) goes through our own
// BIO, which never raises SIGPIPE.
#include <openssl/types.h>
#include <stdint.h>

#include "web/tcp.h"

enum {
    TLS_ERR_CTX = -51000,       // SSL_CTX_new failed
    TLS_ERR_NEW = -51001,       // SSL_new failed
    TLS_ERR_FD = -51002,        // the socket could not be attached, or is a bad descriptor
    TLS_ERR_HANDSHAKE = -51003, // handshake, chain verification or host-name check failed
    TLS_ERR_WRITE = -51004,     // a write failed, or its wait for the socket expired
    TLS_ERR_READ = -51005,      // a read failed, an end of the stream without close_notify included
    TLS_ERR_CLOSED = -51006,    // the peer closed the TLS session (close_notify)
    TLS_ERR_CA = -51007,        // no root certificate could be added
    TLS_ERR_CIPHERS = -51008,   // the cipher list was refused
    TLS_ERR_CERT = -51009,      // the certificate PEM is unreadable or unusable
    TLS_ERR_KEY = -51010,       // the RSA key PEM is unreadable or does not match the certificate
};

struct tls_ctx {
    SSL_CTX *ctx;
};

struct tls {
    tcp *stream;        // not owned: the connection that made it releases it
    SSL *ssl;           // owned; SSL_has_pending(ssl) tells whether decrypted bytes wait
    int32_t timeout_ms; // from tls_connect / tls_accept; bounds each wait of tls_write
    bool failed;        // a fatal error happened: no close_notify is sent
};

int32_t tls_ctx_create(tls_ctx **out); // *out NULL on failure
void tls_ctx_destroy(tls_ctx *ctx);    // accepts NULL

// Adds every certificate found in the text, whatever separates them; pieces that are not
// certificates are skipped. Returns the number of certificates added (at least 1), or
// TLS_ERR_CA when none was. The text need not be zero-terminated.
int32_t tls_add_ca_pem(tls_ctx *ctx, const char *pem, uint64_t length);
int32_t tls_load_ca_file(tls_ctx *ctx, const char *path); // 0 or TLS_ERR_CA
// Server side: certificate and RSA key from PEM text of the given lengths.
int32_t tls_set_cert_and_key(tls_ctx *ctx, const char *cert_pem, int32_t cert_length,
                             const char *key_pem, int32_t key_length);

// Client handshake over stream: verifies the chain (depth 4), checks host when check_host is set
// (no partial wildcards; an IP literal is checked against IP names), and sends host as SNI.
// The time-out bounds each wait, not the handshake. *out NULL on failure; stream stays open.
int32_t tls_connect(tls **out, tls_ctx *ctx, tcp *stream, const char *host, bool check_host,
                    int32_t timeout_ms);
// Server handshake; clients are not verified.
int32_t tls_accept(tls **out, tls_ctx *ctx, tcp *stream, int32_t timeout_ms);

// Same shapes as tcp_write / tcp_read so either pair can serve as a connection's stream.
// tls_write waits for the socket when the library asks to retry, each wait bounded by the
// record's time-out. Returns 0, TLS_ERR_WRITE or TLS_ERR_CLOSED.
int32_t tls_write(tls *t, const void *data, uint64_t length);
// Reads exactly length bytes; bytes already decrypted are read without waiting.
// Returns 0, TLS_ERR_READ, TLS_ERR_CLOSED, TCP_ERR_TIMEOUT or TCP_ERR_POLL.
int32_t tls_read(tls *t, void *buffer, uint64_t length, int32_t timeout_ms);

// Sends close_notify (unless the session failed), frees the SSL object and the record; the tcp
// record is not touched. Accepts NULL.
void tls_destroy(tls *t);

// out := SHA-1 of the text's bytes, without its terminator.
void tls_sha1(uint8_t out[20], const char *text);

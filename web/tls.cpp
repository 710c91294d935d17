/*
 * Runs TLS sessions on OpenSSL over an existing tcp record. A context is created first and given
 * root certificates or a certificate with its key; tls_connect or tls_accept then builds a
 * session, puts the socket behind a custom BIO and drives the handshake. After that tls_write and
 * tls_read loop over the library's calls and poll the socket when it asks for a retry. A fatal
 * library error sets the failed flag, which free_session consults before it sends close_notify.
 * OpenSSL's error queue belongs to the thread, so it is emptied before each call whose result goes
 * to SSL_get_error.
 */
#include "web/tls.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <string_view>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

// SSL_CTX_set_cipher_list governs TLS 1.2 and below; the TLS 1.3 suites are configured separately
// and keep the library's defaults. Each entry uses an ephemeral key exchange (ECDHE or DHE).
constexpr const char *kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-SHA:"
    "ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-SHA:DHE-RSA-AES256-SHA:"
    "DHE-RSA-AES128-SHA256:DHE-RSA-AES256-SHA256";

// ---- Socket BIO: OpenSSL's own writes with write(2), which raises SIGPIPE on a reset peer. ----

struct sock_state {
    int fd;
    // Set once recv returns 0 and reported through BIO_CTRL_EOF, so the library can tell an end of
    // the stream from a retry.
    bool eof;
};

// EINTR counts as a retry too: an interrupted call moved no bytes and can be repeated as it was.
bool retryable(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int sock_write(BIO *b, const char *data, int length) {
    sock_state *s = static_cast<sock_state *>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    // Cleared so that a result of 0, which leaves errno alone, is not judged by a stale EAGAIN.
    errno = 0;
    ssize_t n = send(s->fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    // Without the retry flag the library would report a full send buffer as SSL_ERROR_SYSCALL
    // instead of SSL_ERROR_WANT_WRITE.
    if (n <= 0 && retryable(errno)) BIO_set_retry_write(b);
    return static_cast<int>(n);
}

int sock_read(BIO *b, char *out, int length) {
    if (!out) return 0;
    sock_state *s = static_cast<sock_state *>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    errno = 0;
    ssize_t n = recv(s->fd, out, static_cast<size_t>(length), 0);
    if (n == 0) s->eof = true;
    // Only a negative result can be a retry; 0 is the end of the stream, and waiting for more
    // would be pointless.
    if (n < 0 && retryable(errno)) BIO_set_retry_read(b);
    return static_cast<int>(n);
}

int sock_puts(BIO *b, const char *text) {
    return sock_write(b, text, static_cast<int>(strlen(text)));
}

// Answers the few control commands this BIO supports. A flush must return 1 because the handshake
// flushes its output and takes 0 or less as not done; nothing is buffered here, so there is no
// work behind it.
long sock_ctrl(BIO *b, int cmd, long, void *ptr) {
    sock_state *s = static_cast<sock_state *>(BIO_get_data(b));
    switch (cmd) {
    case BIO_C_GET_FD:
        // The state is null between sock_create and the end of attach_fd.
        if (!s) return -1;
        if (ptr) *static_cast<int *>(ptr) = s->fd;
        return s->fd;
    case BIO_CTRL_EOF:
        return s && s->eof ? 1 : 0;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
        return 1;
    case BIO_CTRL_GET_CLOSE:
        return BIO_NOCLOSE; // the tcp record owns the descriptor
    case BIO_CTRL_SET_CLOSE:
        return 1;
    default:
        return 0;
    }
}

int sock_create(BIO *b) {
    BIO_set_data(b, nullptr);
    // Stays 0 until attach_fd has stored the state; BIO_read and BIO_write refuse a BIO that is
    // not initialised, so the callbacks never see a null state from them.
    BIO_set_init(b, 0);
    return 1;
}

// Releases the state only. The descriptor stays open for the tcp record, and a null state from an
// unfinished attach_fd is fine for free.
int sock_destroy(BIO *b) {
    free(BIO_get_data(b));
    BIO_set_data(b, nullptr);
    return 1;
}

BIO_METHOD *make_sock_method() {
    // The descriptor bit marks a BIO that answers BIO_C_GET_FD, which is how SSL_get_fd finds the
    // socket.
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "nosignal socket");
    if (!m) return nullptr;
    BIO_meth_set_write(m, sock_write);
    BIO_meth_set_read(m, sock_read);
    BIO_meth_set_puts(m, sock_puts);
    BIO_meth_set_ctrl(m, sock_ctrl);
    BIO_meth_set_create(m, sock_create);
    BIO_meth_set_destroy(m, sock_destroy);
    return m;
}

BIO_METHOD *sock_method() {
    static BIO_METHOD *method = make_sock_method(); // once per process, kept for its life
    return method;
}

// In place of SSL_set_fd: the descriptor behind our BIO.
bool attach_fd(SSL *ssl, int fd) {
    BIO_METHOD *m = sock_method();
    if (!m) return false;
    BIO *b = BIO_new(m);
    if (!b) return false;
    sock_state *s = static_cast<sock_state *>(malloc(sizeof(sock_state)));
    if (!s) {
        BIO_free(b);
        return false;
    }
    s->fd = fd;
    s->eof = false;
    BIO_set_data(b, s);
    BIO_set_init(b, 1);
    // The same BIO serves both directions. SSL_set_bio then takes over a single reference, so
    // SSL_free releases it, and through sock_destroy its state, and no BIO_free may follow here.
    SSL_set_bio(ssl, b, b);
    return true;
}

// ---- Helpers ----

bool is_fatal(int error) {
    return error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL;
}

// Waits in the direction the library asks for.
int32_t wait_wanted(tls *t, int error, int32_t timeout_ms) {
    return tcp_poll(t->stream, error == SSL_ERROR_WANT_WRITE ? 1 : 0, timeout_ms);
}

// Ends a session in any stage, also one whose SSL object was never made. SSL_shutdown gives 0 when
// our close_notify is out but the peer's has not arrived; the second call looks for that reply,
// and on a non-blocking socket it does not wait for it.
void free_session(tls *t) {
    if (t->ssl) {
        // A session that failed fatally must not be shut down: OpenSSL forbids it.
        if (!t->failed && SSL_shutdown(t->ssl) == 0) SSL_shutdown(t->ssl);
        SSL_free(t->ssl);
        // Errors left by the shutdown would otherwise be blamed on the next session used by this
        // thread.
        ERR_clear_error();
    }
    free(t);
}

// Common first half of tls_connect and tls_accept. On success both *out and *made hold the new
// record; on failure both end up unusable to the caller as null or freed, and the stream is left
// open.
int32_t start_session(tls **out, tls_ctx *ctx, tcp *stream, int32_t timeout_ms, tls **made) {
    *made = nullptr;
    tls *t = static_cast<tls *>(calloc(1, sizeof(tls)));
    *out = t;
    if (!t) return TLS_ERR_NEW;
    t->stream = stream;
    t->timeout_ms = timeout_ms;
    // A null context takes the same path as a failed SSL_new and gives TLS_ERR_NEW.
    t->ssl = ctx && ctx->ctx ? SSL_new(ctx->ctx) : nullptr;
    if (!t->ssl) {
        free_session(t);
        *out = nullptr;
        return TLS_ERR_NEW;
    }
    if (!stream || !attach_fd(t->ssl, tcp_get_socket(stream, nullptr))) {
        free_session(t);
        *out = nullptr;
        return TLS_ERR_FD;
    }
    *made = t;
    return 0;
}

// Repeats the handshake call until it succeeds, fails or a wait fails. It owns t on failure: the
// session is freed and *out cleared, so callers must not touch t afterwards. A failed wait returns
// the tcp_poll code unchanged.
int32_t handshake(tls **out, tls *t, bool client, int32_t timeout_ms) {
    int32_t code = 0;
    for (;;) {
        ERR_clear_error();
        int r = client ? SSL_connect(t->ssl) : SSL_accept(t->ssl);
        // Read at once, before SSL_get_error or anything else can change errno.
        int saved_errno = errno;
        if (r == 1) return 0;
        int e = SSL_get_error(t->ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ||
            (e == SSL_ERROR_SYSCALL && saved_errno == tcp_would_block())) {
            // A system-call error with EAGAIN names no direction, so it is treated as a wait for
            // readability.
            code = wait_wanted(t, e == SSL_ERROR_SYSCALL ? SSL_ERROR_WANT_READ : e, timeout_ms);
            if (code != 0) break;
            continue;
        }
        if (is_fatal(e)) t->failed = true;
        // EBADF means the descriptor itself is unusable, which gets its own code; the other
        // failures, a rejected certificate included, share TLS_ERR_HANDSHAKE.
        code = e == SSL_ERROR_SYSCALL && saved_errno == tcp_bad() ? TLS_ERR_FD : TLS_ERR_HANDSHAKE;
        break;
    }
    free_session(t);
    *out = nullptr;
    return code;
}

} // namespace

int32_t tls_ctx_create(tls_ctx **out) {
    tls_ctx *c = static_cast<tls_ctx *>(calloc(1, sizeof(tls_ctx)));
    *out = c;
    if (!c) return TLS_ERR_CTX;
    c->ctx = SSL_CTX_new(TLS_method());
    int32_t code = 0;
    if (!c->ctx)
        code = TLS_ERR_CTX;
    else if (SSL_CTX_set_cipher_list(c->ctx, kCipherList) != 1)
        code = TLS_ERR_CIPHERS;
    if (code != 0) {
        // SSL_CTX_free accepts null, so both failures can share this cleanup.
        SSL_CTX_free(c->ctx);
        free(c);
        *out = nullptr;
        ERR_clear_error();
        return code;
    }
    SSL_CTX_set_options(c->ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
    return 0;
}

void tls_ctx_destroy(tls_ctx *ctx) {
    if (!ctx) return;
    SSL_CTX_free(ctx->ctx);
    free(ctx);
}

int32_t tls_add_ca_pem(tls_ctx *ctx, const char *pem, uint64_t length) {
    X509_STORE *store = ctx && ctx->ctx ? SSL_CTX_get_cert_store(ctx->ctx) : nullptr;
    // BIO_new_mem_buf takes an int length; this limit keeps the cast in the loop below from
    // overflowing.
    if (!store || !pem || length > INT_MAX) return TLS_ERR_CA;

    // Every PEM block is read on its own, so the separators between blocks do not matter and a
    // block that is no certificate (or is damaged) costs only itself.
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kEnd = "-----END ";
    std::string_view text(pem, static_cast<size_t>(length));
    int32_t added = 0;
    size_t pos = 0;
    while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
        size_t end = text.find(kEnd, pos + kBegin.size());
        // A last block without an end line is dropped, but the certificates already added still
        // count.
        if (end == std::string_view::npos) break;
        size_t line_end = text.find('\n', end);
        // The block runs through the newline after its end line, or to the end of the text when
        // there is none.
        line_end = line_end == std::string_view::npos ? text.size() : line_end + 1;
        // Another begin line before this end: the first block has no end of its own.
        size_t next_begin = text.find(kBegin, pos + kBegin.size());
        // With begin lines at 0 and 500 and the first end line at 900, the block at 0 is given up
        // and the scan resumes at 500.
        if (next_begin != std::string_view::npos && next_begin < end) {
            pos = next_begin;
            continue;
        }
        BIO *bio = BIO_new_mem_buf(text.data() + pos, static_cast<int>(line_end - pos));
        X509 *cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        // The store takes its own reference, so the certificate is freed below whether or not it
        // was added.
        if (cert && X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
        BIO_free(bio);
        pos = line_end;
    }
    ERR_clear_error(); // skipped blocks leave errors that would confuse later SSL_get_error calls
    return added > 0 ? added : TLS_ERR_CA;
}

int32_t tls_load_ca_file(tls_ctx *ctx, const char *path) {
    if (!ctx || !ctx->ctx || !path) return TLS_ERR_CA;
    int ok = SSL_CTX_load_verify_locations(ctx->ctx, path, nullptr);
    ERR_clear_error();
    return ok == 1 ? 0 : TLS_ERR_CA;
}

// Loads the certificate first because the key is checked against it. If the key then fails, the
// new certificate remains in the context, so a caller should not go on using it after an error.
int32_t tls_set_cert_and_key(tls_ctx *ctx, const char *cert_pem, int32_t cert_length,
                             const char *key_pem, int32_t key_length) {
    if (!ctx || !ctx->ctx) return TLS_ERR_CERT;
    int32_t code = 0;
    BIO *bio = cert_pem && cert_length >= 0 ? BIO_new_mem_buf(cert_pem, cert_length) : nullptr;
    X509 *cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    if (!cert || SSL_CTX_use_certificate(ctx->ctx, cert) != 1) code = TLS_ERR_CERT;
    X509_free(cert);
    BIO_free(bio);

    if (code == 0) {
        bio = key_pem && key_length >= 0 ? BIO_new_mem_buf(key_pem, key_length) : nullptr;
        EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
        // Key types other than RSA are refused even when they would match the certificate.
        if (!key || !EVP_PKEY_is_a(key, "RSA") || SSL_CTX_use_PrivateKey(ctx->ctx, key) != 1 ||
            SSL_CTX_check_private_key(ctx->ctx) != 1)
            code = TLS_ERR_KEY;
        EVP_PKEY_free(key);
        BIO_free(bio);
    }
    ERR_clear_error();
    return code;
}

int32_t tls_connect(tls **out, tls_ctx *ctx, tcp *stream, const char *host, bool check_host,
                    int32_t timeout_ms) {
    tls *t = nullptr;
    int32_t code = start_session(out, ctx, stream, timeout_ms, &t);
    if (code != 0) return code;

    // Must be set before the handshake, which is when the chain is verified; a chain that does not
    // verify then ends it with an error.
    SSL_set_verify(t->ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_set_verify_depth(t->ssl, 4);
    bool ok = true;
    if (check_host) {
        // SSL_set1_host checks an IP literal against the IP names of the certificate.
        SSL_set_hostflags(t->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // A missing or empty host fails here when a check was asked for, before any byte is sent.
        ok = host && *host && SSL_set1_host(t->ssl, host) == 1;
    }
    if (ok && host && *host) ok = SSL_set_tlsext_host_name(t->ssl, host) == 1;
    if (!ok) {
        // A host check that cannot be set up must not become no check at all.
        free_session(t);
        *out = nullptr;
        return TLS_ERR_HANDSHAKE;
    }
    return handshake(out, t, true, timeout_ms);
}

// The context needs its certificate and key from tls_set_cert_and_key before this call, as the
// server presents them during the handshake.
int32_t tls_accept(tls **out, tls_ctx *ctx, tcp *stream, int32_t timeout_ms) {
    tls *t = nullptr;
    int32_t code = start_session(out, ctx, stream, timeout_ms, &t);
    if (code != 0) return code;
    return handshake(out, t, false, timeout_ms);
}

int32_t tls_write(tls *t, const void *data, uint64_t length) {
    const char *p = static_cast<const char *>(data);
    uint64_t done = 0;
    while (done < length) {
        uint64_t left = length - done;
        // SSL_write takes an int. For 3221225472 bytes the first chunk is 2147483647 and the
        // second 1073741825.
        int chunk = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        ERR_clear_error();
        int n = SSL_write(t->ssl, p + done, chunk);
        if (n > 0) {
            done += static_cast<uint64_t>(n);
            continue;
        }
        int e = SSL_get_error(t->ssl, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            // Wait for the socket rather than spin; the retry passes the same bytes again.
            if (wait_wanted(t, e, t->timeout_ms) != 0) return TLS_ERR_WRITE;
            continue;
        }
        if (e == SSL_ERROR_ZERO_RETURN) return TLS_ERR_CLOSED;
        if (is_fatal(e)) t->failed = true;
        return TLS_ERR_WRITE;
    }
    return 0;
}

int32_t tls_read(tls *t, void *buffer, uint64_t length, int32_t timeout_ms) {
    char *p = static_cast<char *>(buffer);
    uint64_t done = 0;
    int wanted = 0; // the direction the library last asked for, 0 when it asked for none
    while (done < length) {
        // Pending bytes may be only part of a record: after a retry request always wait, or a
        // partial record would make this loop spin.
        if (wanted != 0 || SSL_has_pending(t->ssl) == 0) {
            // With wanted at 0 this waits for readability, the usual case before the first read.
            int32_t w = wait_wanted(t, wanted, timeout_ms);
            if (w != 0) return w;
        }
        uint64_t left = length - done;
        int chunk = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        ERR_clear_error();
        int n = SSL_read(t->ssl, p + done, chunk);
        if (n > 0) {
            done += static_cast<uint64_t>(n);
            // Progress was made, so bytes still held by the library may be read next without a
            // poll.
            wanted = 0;
            continue;
        }
        int e = SSL_get_error(t->ssl, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            wanted = e;
            continue;
        }
        if (e == SSL_ERROR_ZERO_RETURN) return TLS_ERR_CLOSED;
        if (is_fatal(e)) t->failed = true;
        return TLS_ERR_READ;
    }
    return 0;
}

void tls_destroy(tls *t) {
    if (!t) return;
    free_session(t);
}

// The size passed in is 20, the length of a SHA-1 digest. On failure the output is zeroed rather
// than left undefined.
void tls_sha1(uint8_t out[20], const char *text) {
    unsigned int size = 20;
    if (EVP_Digest(text, strlen(text), out, &size, EVP_sha1(), nullptr) != 1) memset(out, 0, 20);
}

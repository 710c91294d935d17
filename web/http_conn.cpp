/*
 * Carries HTTP messages over a connection whose transport can change while it is being set up.
 * Reads and writes go through the function pointers in net, which point at TCP once the socket
 * exists and are switched to TLS after a successful handshake. A head must be read before its
 * body, because the stored head decides between chunked and sized framing and is also what the
 * header and status queries search. Outgoing header lines collect in the net and stay there until
 * cleared.
 */
#include "web/http_conn.h"

#include <openssl/ssl.h>
#include <stdlib.h>
#include <string.h>

#include "base/memory.h"

namespace {

// The reader fills at most one byte less than this, so the zeroed last byte ends the text for the
// parser.
constexpr uint64_t kHeadBuffer = 2097152;
constexpr uint64_t kChunkLine = 64;

int32_t read_tcp(void *stream, void *buffer, uint64_t length, int32_t timeout_ms) {
    return tcp_read(static_cast<tcp *>(stream), buffer, length, timeout_ms);
}
int32_t write_tcp(void *stream, const void *data, uint64_t length) {
    return tcp_write(static_cast<tcp *>(stream), data, length);
}
int32_t read_tls(void *stream, void *buffer, uint64_t length, int32_t timeout_ms) {
    return tls_read(static_cast<tls *>(stream), buffer, length, timeout_ms);
}
int32_t write_tls(void *stream, const void *data, uint64_t length) {
    return tls_write(static_cast<tls *>(stream), data, length);
}

// The stream and its two functions must change together: each function casts the stream to its own
// record type.
void use_tcp(net *n) {
    n->stream = n->tcp_record;
    n->read = read_tcp;
    n->write = write_tcp;
}

void use_tls(net *n) {
    n->stream = n->tls_record;
    n->read = read_tls;
    n->write = write_tls;
}

bool is_tls_scheme(int32_t scheme) {
    return scheme == NET_SCHEME_HTTPS || scheme == NET_SCHEME_WSS;
}

// Reads exactly count bytes into *body from offset at, leaving room for spare bytes after them.
// The buffer grows as the bytes arrive: a length the server declares is not memory it may claim
// before it sends the bytes.
constexpr uint64_t kBodyPiece = 1048576;

// A count of 2.5 MiB arrives as pieces of 1, 1 and 0.5 MiB, with the buffer enlarged before each.
// On failure the partly filled buffer stays in *body, and net_read_body frees it.
int32_t read_growing(net *n, char **body, uint64_t at, uint64_t count, uint64_t spare,
                     int32_t timeout_ms) {
    uint64_t done = 0;
    do {
        uint64_t piece = count - done < kBodyPiece ? count - done : kBodyPiece;
        *body = static_cast<char *>(ZVK_Realloc(*body, at + done + piece + spare, 1));
        int32_t rc = net_stream_read(n, *body + at + done, piece, timeout_ms);
        if (rc != 0) return rc;
        done += piece;
    } while (done < count);
    return 0;
}

int32_t read_chunked(net *n, char **body, uint32_t *length, int32_t timeout_ms, uint64_t maximum) {
    uint64_t total = 0;
    for (;;) {
        char line[kChunkLine] = {};
        uint64_t used = 0;
        // One byte at a time, so that the chunk's data stays in the stream for read_growing.
        while (used < 2 || line[used - 2] != '\r' || line[used - 1] != '\n') {
            // The last byte of line is kept zero, since strtoull needs a terminated text.
            if (used == kChunkLine - 1) return NET_E_CHUNK_LINE;
            int32_t rc = net_stream_read(n, line + used, 1, timeout_ms);
            if (rc != 0) return rc;
            ++used;
        }
        // Conversion stops at the first character that is not a hex digit, so "1a;x" gives 26 and
        // a chunk extension is ignored.
        uint64_t size = strtoull(line, nullptr, 16);
        // Testing size first keeps maximum - size from wrapping, and subtracting avoids an
        // overflow in total + size. With a maximum of 100 and 60 bytes read, a chunk of 50 fails
        // because 60 > 50.
        if (size > maximum || total > maximum - size) return NET_E_TOO_LARGE;
        // The two extra bytes are the CR LF after the data. As total grows by size alone, the next
        // chunk overwrites them; after the final chunk of size 0 they leave room for the
        // terminator.
        int32_t rc = read_growing(n, body, total, size + 2, 0, timeout_ms);
        if (rc != 0) return rc;
        if (size == 0) {
            (*body)[total] = '\0';
            *length = static_cast<uint32_t>(total);
            return 0;
        }
        total += size;
    }
}

int32_t read_sized(net *n, char **body, uint32_t *length, int32_t timeout_ms, uint64_t maximum) {
    int32_t number = 0;
    int32_t rc = http_get_header(n->head, "Content-Length", &number, nullptr);
    if (rc != 0) return rc;
    uint32_t size = static_cast<uint32_t>(number);
    // A declared length of zero is reported as an error code, so callers that accept an empty body
    // must check for it.
    if (size == 0) return NET_E_EMPTY_BODY;
    if (size > maximum) return NET_E_TOO_LARGE;
    rc = read_growing(n, body, 0, size, 1, timeout_ms);
    if (rc != 0) return rc;
    (*body)[size] = '\0';
    *length = size;
    return 0;
}

} // namespace

int32_t net_stream_read(net *n, void *buffer, uint64_t length, int32_t timeout_ms) {
    if (n->read == nullptr) return TCP_ERR_RECV;
    return n->read(n->stream, buffer, length, timeout_ms);
}

int32_t net_stream_write(net *n, const void *data, uint64_t length) {
    if (n->write == nullptr) return TCP_ERR_SEND;
    return n->write(n->stream, data, length);
}

// On failure *out is NULL and nothing is left to release.
int32_t net_tls_ctx_create(net_tls_ctx **out) {
    net_tls_ctx *wrapper = static_cast<net_tls_ctx *>(ZVK_Alloc(1, sizeof(net_tls_ctx)));
    int32_t rc = tls_ctx_create(&wrapper->ctx);
    if (rc != 0) {
        ZVK_Free(wrapper);
        wrapper = nullptr;
    }
    *out = wrapper;
    return rc;
}

void net_tls_ctx_destroy(net_tls_ctx *ctx) {
    if (ctx == nullptr) return;
    tls_ctx_destroy(ctx->ctx);
    ZVK_Free(ctx);
}

int32_t net_tls_add_ca(net_tls_ctx *ctx, const char *pem, uint64_t length) {
    return tls_add_ca_pem(ctx->ctx, pem, length);
}

int32_t net_tls_load_ca_file(net_tls_ctx *ctx, const char *path) {
    return tls_load_ca_file(ctx->ctx, path);
}

int32_t net_tls_set_cert(net_tls_ctx *ctx, const char *cert_pem, int32_t cert_length,
                         const char *key_pem, int32_t key_length) {
    return tls_set_cert_and_key(ctx->ctx, cert_pem, cert_length, key_pem, key_length);
}

// The rest of the code depends on zeroed memory here: NULL pointers mark what does not exist yet,
// and net_destroy can then be called at any stage.
net *net_new() {
    return static_cast<net *>(ZVK_Alloc(1, sizeof(net)));
}

int32_t net_connect(net_tls_ctx *ctx, net *n, int32_t scheme, const char *host, uint16_t port,
                    bool check_host, const char *proxy_host, uint16_t proxy_port,
                    int32_t timeout_ms) {
    ZVK_Free(n->host);
    // The connection keeps its own copy, which later supplies the Host line of requests.
    n->host = ZVK_Strdup(host ? host : "");
    n->port = port;
    bool proxied = proxy_host != nullptr && proxy_host[0] != '\0' && proxy_port != 0;

    // Room for the longest dotted IPv4 address, 15 characters, and its terminator.
    char ip[16] = {};
    // Through a proxy, just the proxy's name is resolved here; the target's name travels in the
    // CONNECT request.
    int32_t rc = dns_query(proxied ? proxy_host : n->host, ip, sizeof ip);
    if (rc != 0) return rc;
    rc = tcp_connect(&n->tcp_record, ip, proxied ? proxy_port : port, timeout_ms);
    if (rc != 0) return rc;
    use_tcp(n);

    // The tunnel is opened over plain TCP for all schemes, before any TLS. The proxy's reply goes
    // through net_read_header, so n->head holds it until the next head is read.
    if (proxied) {
        char *request = http_connect(n->host, port, nullptr);
        rc = net_stream_write(n, request, strlen(request));
        ZVK_Free(request);
        if (rc != 0) return rc;
        rc = net_read_header(n, timeout_ms);
        if (rc != 0) return rc;
        int32_t status = 0;
        rc = http_get_status_code(n->head, &status);
        if (rc != 0) return rc;
        if (status != 200) return NET_E_PROXY_REFUSED;
    }

    if (is_tls_scheme(scheme)) {
        if (ctx == nullptr) return TLS_ERR_CTX;
        // The handshake is given the target's host even when the socket leads to a proxy, because
        // the tunnel ends at the target.
        rc = tls_connect(&n->tls_record, ctx->ctx, n->tcp_record, n->host, check_host, timeout_ms);
        if (rc != 0) return rc;
        use_tls(n);
    }
    return 0;
}

int32_t net_read_header(net *n, int32_t timeout_ms) {
    // Dropping the old head first means that a failed read leaves none, and lookups then report a
    // missing header instead of stale values.
    http_header_destroy(n->head);
    n->head = nullptr;
    char *buffer = static_cast<char *>(ZVK_Alloc(kHeadBuffer, 1));
    // Stays the result when the buffer fills up without the end of the head being found.
    int32_t rc = NET_E_HEAD_TOO_LONG;
    for (uint64_t used = 0; used < kHeadBuffer - 1;) {
        int32_t r = net_stream_read(n, buffer + used, 1, timeout_ms);
        if (r != 0) {
            rc = r;
            break;
        }
        ++used;
        // Compares the latest four bytes: "HTTP/1.1 200 OK" followed by two CR LF matches at used
        // = 19. The lower bound keeps the comparison inside the buffer.
        if (used >= 4 && memcmp(buffer + used - 4, "\r\n\r\n", 4) == 0) {
            // The parser copies what it keeps, so the buffer can be freed right after.
            n->head = http_parse_header(buffer);
            rc = 0;
            break;
        }
    }
    ZVK_Free(buffer);
    return rc;
}

int32_t net_read_body(net *n, char **body, uint32_t *length, int32_t timeout_ms, uint64_t maximum) {
    *body = nullptr;
    *length = 0;
    // The length is reported in 32 bits: nothing larger can be returned whole.
    if (maximum > UINT32_MAX) maximum = UINT32_MAX;
    const char *encoding = nullptr;
    int32_t rc;
    // Chunked framing wins over a Content-Length. Lower-casing happens inside the stored header,
    // so a later query sees the changed value too.
    if (http_get_header(n->head, "Transfer-Encoding", nullptr, &encoding) == 0 &&
        strstr(http_lower(const_cast<char *>(encoding)), "chunked") != nullptr)
        rc = read_chunked(n, body, length, timeout_ms, maximum);
    else
        rc = read_sized(n, body, length, timeout_ms, maximum);
    // Either reader may fail after allocating, so the partial body is released here for both.
    if (rc != 0) {
        ZVK_Free(*body);
        *body = nullptr;
        *length = 0;
    }
    return rc;
}

int32_t net_get_status_code(net *n, int32_t *out) {
    if (out == nullptr) return HTTP_E_NO_OUT;
    *out = 0;
    return http_get_status_code(n->head, out);
}

int32_t net_get_header(net *n, const char *name, int32_t *number, const char **text) {
    return http_get_header(n->head, name, number, text);
}

// The stored value is lower-cased in place before the search, so part must be given in lower case.
// A NULL part matches whenever the header is present.
bool net_header_contains(net *n, const char *name, const char *part) {
    const char *value = nullptr;
    if (http_get_header(n->head, name, nullptr, &value) != 0) return false;
    return strstr(http_lower(const_cast<char *>(value)), part ? part : "") != nullptr;
}

// The line is appended, not replaced: setting the same name twice sends it twice. A NULL value
// adds nothing.
void net_set_header_str(net *n, const char *name, const char *value) {
    n->header_lines = http_set_header(n->header_lines, name, 1, value);
}

void net_set_header_int(net *n, const char *name, int32_t value) {
    n->header_lines = http_set_header(n->header_lines, name, 0, &value);
}

void net_clear_header(net *n) {
    ZVK_Free(n->header_lines);
    n->header_lines = nullptr;
}

// The collected header lines are not consumed, so they go out again with the next head unless
// net_clear_header is called.
int32_t net_write_header(net *n, const char *first, const char *second, bool response) {
    char *head = response ? http_response(first, second, n->header_lines)
                          : http_request(first, n->host, second, n->header_lines);
    int32_t rc = net_stream_write(n, head, strlen(head));
    ZVK_Free(head);
    return rc;
}

int32_t net_write(net *n, const void *data, uint32_t length) {
    return net_stream_write(n, data, length);
}

int32_t net_poll(net *n, int32_t timeout_ms) {
    // Bytes that OpenSSL has already taken from the socket no longer make it readable, so polling
    // the socket alone could wait for data that is already here.
    if (n->tls_record != nullptr && SSL_has_pending(n->tls_record->ssl)) return 0;
    if (n->tcp_record == nullptr) return TCP_ERR_POLL;
    return tcp_poll(n->tcp_record, 0, timeout_ms);
}

int32_t net_listen(net *n, const char *ip, uint16_t port) {
    n->port = port;
    int32_t rc = tcp_listen(&n->tcp_record, ip, port);
    if (rc == 0) use_tcp(n);
    return rc;
}

// The new connection belongs to this function until *out is set. A failed handshake destroys it
// along with its socket, and the listener stays usable.
int32_t net_accept(net_tls_ctx *ctx, net *listener, net **out, int32_t scheme, int32_t timeout_ms) {
    *out = nullptr;
    net *c = net_new();
    int32_t rc = tcp_accept(listener->tcp_record, &c->tcp_record, timeout_ms);
    if (rc == 0) {
        use_tcp(c);
        if (is_tls_scheme(scheme)) {
            if (ctx == nullptr)
                rc = TLS_ERR_CTX;
            else
                rc = tls_accept(&c->tls_record, ctx->ctx, c->tcp_record, timeout_ms);
            if (rc == 0) use_tls(c);
        }
    }
    if (rc != 0) {
        net_destroy(c);
        return rc;
    }
    *out = c;
    return 0;
}

int32_t net_get_socket(net *n, int32_t *out) {
    if (n->tcp_record == nullptr) {
        if (out != nullptr) *out = -1;
        return -1;
    }
    return tcp_get_socket(n->tcp_record, out);
}

void net_destroy(net *n) {
    if (n == nullptr) return;
    // TLS goes before TCP because its record was set up over the TCP record.
    tls_destroy(n->tls_record);
    tcp_destroy(n->tcp_record);
    ZVK_Free(n->host);
    http_header_destroy(n->head);
    ZVK_Free(n->header_lines);
    ZVK_Free(n->frame_buffer);
    ZVK_Free(n);
}

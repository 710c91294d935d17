#pragma once
// The web stack's connection: a TCP socket, optionally TLS over it, reached directly or through
// an HTTP proxy with CONNECT; heads written and read as HTTP/1.1, bodies of either framing, and
// the state the WebSocket layer keeps per connection. One thread uses a connection at a time.
#include <stdint.h>

#include "web/http.h"
#include "web/tcp.h"
#include "web/tls.h"

constexpr int32_t NET_E_EMPTY_BODY = -53000;       // a Content-Length of 0
constexpr int32_t NET_E_CHUNK_LINE = -53001;       // a chunk-size line of 63 bytes without CR LF
constexpr int32_t NET_E_TOO_LARGE = -53002;        // a body or frame above the maximum
constexpr int32_t NET_E_HEAD_TOO_LONG = -53003;    // a head of 2 MiB - 1 bytes without its end
constexpr int32_t NET_E_BUFFER_TOO_SMALL = -53004; // a frame larger than the caller's buffer
constexpr int32_t NET_E_PROXY_REFUSED = -53005;    // a proxy reply other than 200

constexpr int32_t NET_SCHEME_HTTP = 1;
constexpr int32_t NET_SCHEME_HTTPS = 2;
constexpr int32_t NET_SCHEME_WS = 3;
constexpr int32_t NET_SCHEME_WSS = 4;

struct net_tls_ctx {
    tls_ctx *ctx;
};

using net_read_fn = int32_t (*)(void *stream, void *buffer, uint64_t length, int32_t timeout_ms);
using net_write_fn = int32_t (*)(void *stream, const void *data, uint64_t length);

struct net {
    char *header_lines; // written with every head this connection sends; NULL when none
    http_header *head;  // the last head read
    tcp *tcp_record;
    tls *tls_record; // NULL until TLS is on
    void *stream;    // tcp_record, or tls_record once TLS is on
    net_read_fn read;
    net_write_fn write;
    char *host;
    uint16_t port;
    uint8_t mask; // 1 on the client side of a WebSocket: every frame sent is masked
    uint8_t *frame_buffer;
    uint64_t frame_buffer_size;
};

int32_t net_tls_ctx_create(net_tls_ctx **out);
void net_tls_ctx_destroy(net_tls_ctx *ctx);
int32_t net_tls_add_ca(net_tls_ctx *ctx, const char *pem, uint64_t length);
int32_t net_tls_load_ca_file(net_tls_ctx *ctx, const char *path);
int32_t net_tls_set_cert(net_tls_ctx *ctx, const char *cert_pem, int32_t cert_length,
                         const char *key_pem, int32_t key_length);

net *net_new();
// A proxy is used when proxy_host is not empty and proxy_port is not 0. The time-out bounds
// each wait, not the call. A failed connect leaves what it made for net_destroy.
int32_t net_connect(net_tls_ctx *ctx, net *n, int32_t scheme, const char *host, uint16_t port,
                    bool check_host, const char *proxy_host, uint16_t proxy_port,
                    int32_t timeout_ms);
// Reads byte by byte so that nothing after the head is consumed.
int32_t net_read_header(net *n, int32_t timeout_ms);
// *body is zero-terminated; NULL on failure.
int32_t net_read_body(net *n, char **body, uint32_t *length, int32_t timeout_ms, uint64_t maximum);
int32_t net_get_status_code(net *n, int32_t *out);
int32_t net_get_header(net *n, const char *name, int32_t *number, const char **text);
bool net_header_contains(net *n, const char *name, const char *part);
void net_set_header_str(net *n, const char *name, const char *value);
void net_set_header_int(net *n, const char *name, int32_t value);
void net_clear_header(net *n);
// response: first is the code and second the reason; else first is the method and second the
// path.
int32_t net_write_header(net *n, const char *first, const char *second, bool response);
int32_t net_write(net *n, const void *data, uint32_t length);
// Exactly length bytes through the stream's read or write function; TCP_ERR_RECV /
// TCP_ERR_SEND while the connection has no stream yet.
int32_t net_stream_read(net *n, void *buffer, uint64_t length, int32_t timeout_ms);
int32_t net_stream_write(net *n, const void *data, uint64_t length);
int32_t net_poll(net *n, int32_t timeout_ms);
int32_t net_listen(net *n, const char *ip, uint16_t port);
int32_t net_accept(net_tls_ctx *ctx, net *listener, net **out, int32_t scheme, int32_t timeout_ms);
int32_t net_get_socket(net *n, int32_t *out);
void net_destroy(net *n);

#include "peer/signal.h"

#include <errno.h>
#include <math.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/memory.h"
#include "base/text.h"
#include "base/time.h"
#include "peer/sdk_log.h"
#include "peer/signal_roots.h"
#include "web/http_conn.h"
#include "web/url.h"
#include "web/websocket.h"

namespace {

constexpr uint32_t kQueueLength = 100;
constexpr uint64_t kBufferSize = 16384;
constexpr int32_t kConnectTimeoutMs = 10000;
constexpr float kPingIntervalMs = 60000;
constexpr float kPongTimeoutMs = 180000;
constexpr int32_t kPollMs = 20;
constexpr int32_t kReadTimeoutMs = 1000;
constexpr uint32_t kBackoffFirstMs = 5000;
constexpr uint32_t kBackoffCapMs = 300000;
constexpr uint32_t kBackoffLongMs = 3600000;
constexpr uint32_t kBackoffLongAfter = 51; // failures in a row before the long wait
// A connected phase at least this long proved the service healthy: the next connect may go at
// once. A shorter one (refused after the upgrade, say) backs off like a failed connect.
constexpr float kHealthyPhaseMs = 60000;
// How often a blocking wait re-checks the stop flag, and the longest a TLS write may wait for
// the socket, so that a stop is seen within about a second.
constexpr int32_t kStopCheckMs = 100;
constexpr int32_t kWriteWaitMs = 1000;
// Back-off waits are cut into short event waits and measured on the clock.
constexpr int32_t kBackoffStepMs = 50;

constexpr const char *kPathFormat = "/?session_id=%s&role=%s&version=%d&build=%s&sdk_version=%u";
constexpr int32_t kPathVersion = 1;
constexpr const char *kBuild = "150-60";
constexpr uint32_t kSdkVersion = 327681; // interface version 0x50001

bool stopping(signal_client *c) {
    return ZVK_AtomicGet32(&c->stop) != 0;
}

// The flag is stored before the event is set, so a thread woken by the event sees it. A
// connection still being set up is shut down: its waits end at once.
void tell_stop(signal_client *c) {
    ZVK_AtomicSet32(&c->stop, 1);
    ZVK_EventSet(c->event);
    ZVK_MutexLock(c->socket_mutex);
    if (c->socket_fd >= 0) shutdown(c->socket_fd, SHUT_RDWR);
    ZVK_MutexUnlock(c->socket_mutex);
}

void publish_socket(signal_client *c, int32_t fd) {
    ZVK_MutexLock(c->socket_mutex);
    c->socket_fd = fd;
    ZVK_MutexUnlock(c->socket_mutex);
}

void free_text(void *text) {
    ZVK_Free(text);
}

// RFC 3986 unreserved characters stay; everything else is %XX, so no session id can add
// parameters, headers or requests.
void percent_encode(const char *in, char *out, size_t size) {
    static const char kHex[] = "0123456789ABCDEF";
    size_t used = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(in); *p; ++p) {
        unsigned char ch = *p;
        bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                    (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_' || ch == '~';
        size_t need = keep ? 1 : 3;
        if (used + need >= size) break;
        if (keep) {
            out[used++] = char(ch);
        } else {
            out[used++] = '%';
            out[used++] = kHex[ch >> 4];
            out[used++] = kHex[ch & 15];
        }
    }
    out[used] = '\0';
}

// The connection's stream: the web stack's reads and writes, with reads that look at the stop
// flag between short waits.
struct signal_stream {
    signal_client *client;
    tcp *plain;
    tls *secure; // NULL until TLS is on
};

// The web stack's plain sends never wait, so a frame larger than the free send buffer would go
// out in part and leave the connection unusable. Here, as TLS writes do, each wait for room is
// bounded by the write time-out; a stop ends it.
int32_t plain_write(signal_stream *s, const void *data, uint64_t length) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint64_t done = 0;
    int32_t waited = 0;
    while (done < length) {
        ssize_t n = send(s->plain->fd, p + done, length - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += uint64_t(n);
            waited = 0;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return TCP_ERR_SEND;
        if (stopping(s->client) || waited >= kWriteWaitMs) return TCP_ERR_SEND;
        int32_t slice = std::min(kStopCheckMs, kWriteWaitMs - waited);
        int32_t rc = tcp_poll(s->plain, 1, slice);
        if (rc == TCP_ERR_TIMEOUT)
            waited += slice;
        else if (rc != 0)
            return TCP_ERR_SEND;
    }
    return 0;
}

int32_t stream_write(void *stream, const void *data, uint64_t length) {
    auto *s = static_cast<signal_stream *>(stream);
    return s->secure ? tls_write(s->secure, data, length) : plain_write(s, data, length);
}

// Reads exactly length bytes; timeout_ms bounds each wait for more bytes, as in the web stack.
// A stop ends the read with TCP_ERR_TIMEOUT.
int32_t stream_read(void *stream, void *buffer, uint64_t length, int32_t timeout_ms) {
    auto *s = static_cast<signal_stream *>(stream);
    uint8_t *p = static_cast<uint8_t *>(buffer);
    uint64_t done = 0;
    int32_t waited = 0;
    while (done < length) {
        if (stopping(s->client)) return TCP_ERR_TIMEOUT;
        int32_t slice = timeout_ms < 0 ? kStopCheckMs : std::min(kStopCheckMs, timeout_ms - waited);
        int32_t rc;
        if (s->secure) {
            int pending = SSL_pending(s->secure->ssl);
            uint64_t want = pending > 0 ? std::min<uint64_t>(uint64_t(pending), length - done) : 1;
            rc = tls_read(s->secure, p + done, want, pending > 0 ? 0 : slice);
            if (rc == 0) {
                done += want;
                waited = 0;
                continue;
            }
        } else {
            rc = tcp_poll(s->plain, 0, slice);
            if (rc == 0) {
                ssize_t n = recv(s->plain->fd, p + done, length - done, 0);
                if (n > 0) {
                    done += uint64_t(n);
                    waited = 0;
                } else if (n == 0) {
                    return TCP_ERR_CLOSED;
                } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    return TCP_ERR_RECV;
                }
                continue;
            }
        }
        if (rc != TCP_ERR_TIMEOUT) return rc;
        waited += slice;
        if (timeout_ms >= 0 && waited >= timeout_ms) return TCP_ERR_TIMEOUT;
    }
    return 0;
}

// TCP (directly or through the proxy's CONNECT), TLS unless insecure, then the upgrade. The
// socket is published while this runs so that a stop can end any of its waits.
int32_t open_connection(signal_client *c, net_tls_ctx *ctx, net *n, signal_stream *st,
                        const char *host, const net_url *proxy, const char *path,
                        int32_t *http_status) {
    n->host = ZVK_Strdup(host);
    n->port = c->port;
    char ip[16] = {};
    int32_t rc = dns_query(proxy ? proxy->host : host, ip, sizeof ip);
    if (rc != 0) return rc;

    // Records of web/tcp.h come from the system allocator.
    tcp *t = static_cast<tcp *>(malloc(sizeof(tcp)));
    if (t == nullptr) return TCP_ERR_SOCKET;
    t->fd = -1;
    n->tcp_record = t;
    sockaddr_in addr;
    rc = tcp_socket(t, ip, proxy ? proxy->port : c->port, &addr);
    if (rc != 0) return rc;
    publish_socket(c, t->fd);
    if (stopping(c)) return TCP_ERR_CONNECT;
    if (connect(t->fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return TCP_ERR_CONNECT;
        rc = tcp_poll(t, 1, kConnectTimeoutMs);
        if (rc != 0) return rc;
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(t->fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
            return TCP_ERR_CONNECT_WAIT;
    }
    if (stopping(c)) return TCP_ERR_CONNECT;

    *st = {c, t, nullptr};
    n->stream = st;
    n->read = stream_read;
    n->write = stream_write;

    if (proxy) {
        char *request = http_connect(host, c->port, nullptr);
        rc = net_write(n, request, uint32_t(strlen(request)));
        ZVK_Free(request);
        if (rc != 0) return rc;
        rc = net_read_header(n, kConnectTimeoutMs);
        if (rc != 0) return rc;
        int32_t status = 0;
        rc = net_get_status_code(n, &status);
        if (rc != 0) return rc;
        if (status != 200) return NET_E_PROXY_REFUSED;
    }

    if (!c->insecure) {
        if (ctx == nullptr) return TLS_ERR_CTX;
        rc = tls_connect(&n->tls_record, ctx->ctx, t, host, true, kConnectTimeoutMs);
        if (rc != 0) return rc;
        n->tls_record->timeout_ms = kWriteWaitMs;
        st->secure = n->tls_record;
    }
    if (stopping(c)) return TCP_ERR_CONNECT;
    return ws_connect(n, path, nullptr, kConnectTimeoutMs, http_status);
}

void report(signal_client *c, int32_t code) {
    if (c->callbacks.on_status == nullptr) return;
    sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "signal_thread", __LINE__, code);
    c->callbacks.on_status(code, c->user);
}

// Sends the queued texts in order. A text leaves the queue only once written, so one whose
// write fails is sent again after the reconnection.
int32_t send_queued(signal_client *c, net *n) {
    void *slot = nullptr;
    uint64_t size = 0;
    while (ZVK_QueuePeek(c->queue, 0, &slot, &size)) {
        char *text = nullptr;
        memcpy(&text, slot, sizeof text);
        if (ws_write(n, text, uint32_t(strlen(text)), WS_TEXT) != 0) return SIGNAL_ERR_SEND;
        ZVK_QueueRelease(c->queue);
        ZVK_Free(text);
    }
    return 0;
}

// Decrypted bytes may wait inside TLS while the socket has nothing more to read.
int32_t wait_readable(net *n, int32_t timeout_ms) {
    if (n->tls_record != nullptr && SSL_has_pending(n->tls_record->ssl)) return 0;
    return net_poll(n, timeout_ms);
}

int32_t connected_phase(signal_client *c, net *n, char *buffer) {
    uint64_t last_ping = ZVK_GetTime();
    uint64_t last_pong = last_ping;
    if (c->callbacks.on_connect) c->callbacks.on_connect(c->user);
    for (;;) {
        if (stopping(c) || ZVK_AtomicGet32(&c->session_flag) == 0) {
            send_queued(c, n);
            return 0;
        }
        if (send_queued(c, n) != 0) return SIGNAL_ERR_SEND;
        uint64_t now = ZVK_GetTime();
        if (ZVK_TimeDiff(last_ping, now) > kPingIntervalMs) {
            if (ws_write(n, "ping", 4, WS_PING) != 0) return SIGNAL_ERR_PING;
            last_ping = now;
        }
        int32_t code = 0;
        int32_t rc = wait_readable(n, kPollMs);
        if (rc != 0 && rc != TCP_ERR_TIMEOUT) {
            code = SIGNAL_ERR_POLL;
        } else if (rc == 0) {
            uint8_t opcode = 0;
            int32_t length = ws_read(n, buffer, uint32_t(kBufferSize - 1), &opcode, kReadTimeoutMs);
            if (length < 0) {
                // A read cut short by a stop: the next pass sends what is queued and ends.
                if (stopping(c)) continue;
                code = SIGNAL_ERR_READ;
            } else {
                buffer[length] = '\0'; // the buffer is reused: no stale bytes after the text
                if (opcode == WS_TEXT && length > 0) {
                    int32_t close_code = 0;
                    signal_event_dispatch(c, buffer, &close_code);
                    code = close_code;
                } else if (opcode == WS_CLOSE) {
                    bool away =
                        length >= 2 && ((uint8_t(buffer[0]) << 8) | uint8_t(buffer[1])) == 1001;
                    code = away ? SIGNAL_GOING_AWAY : SIGNAL_ERR_CLOSED;
                } else if (opcode == WS_PING) {
                    if (ws_write(n, buffer, uint32_t(length), WS_PONG) != 0) code = SIGNAL_ERR_PONG;
                } else if (opcode == WS_PONG) {
                    last_pong = ZVK_GetTime();
                }
            }
        }
        if (ZVK_TimeDiff(last_pong, ZVK_GetTime()) > kPongTimeoutMs) code = SIGNAL_ERR_PONG_TIMEOUT;
        if (code != 0) return code;
    }
}

// Waits a random time in [d, 2d) on the event, measured on the clock, then grows d. False when
// the wait ended by a stop.
bool back_off(signal_client *c, uint32_t *delay, uint32_t *failures) {
    uint32_t wait_ms = ZVK_RandomUInt(*delay, 2 * *delay);
    uint64_t begin = ZVK_GetTime();
    if (c->on_backoff) c->on_backoff(wait_ms, c->user);
    while (!stopping(c)) {
        // The float difference is not exact over long waits: under a millisecond left is done.
        float left = float(wait_ms) - ZVK_TimeDiff(begin, ZVK_GetTime());
        if (left < 1) break;
        ZVK_EventWait(c->event, left < kBackoffStepMs ? int32_t(ceilf(left)) : kBackoffStepMs);
    }
    *delay = *failures >= kBackoffLongAfter ? kBackoffLongMs : std::min(2 * *delay, kBackoffCapMs);
    ++*failures;
    return !stopping(c);
}

intptr_t signal_thread(void *arg) {
    auto *c = static_cast<signal_client *>(arg);
    char *buffer = static_cast<char *>(ZVK_Alloc(kBufferSize, 1));
    net_tls_ctx *ctx = nullptr;
    if (!c->insecure) {
        int32_t rc = net_tls_ctx_create(&ctx);
        if (rc == 0) rc = net_tls_add_ca(ctx, c->roots, c->roots_length + 1);
        // Without roots every connect fails alike: say why once.
        if (rc < 0) sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "signal_thread", __LINE__, rc);
    }

    uint32_t delay = kBackoffFirstMs;
    uint32_t failures = 0;
    while (!stopping(c)) {
        char host[256];
        char session[sizeof c->session_id * 3];
        char path[sizeof session + 128];
        ZVK_MutexLock(c->mutex);
        snprintf(host, sizeof host, "%s", c->host);
        percent_encode(c->session_id, session, sizeof session);
        snprintf(path, sizeof path, kPathFormat, session, c->role, kPathVersion, kBuild,
                 kSdkVersion);
        ZVK_AtomicSet32(&c->session_flag, 1);
        ZVK_MutexUnlock(c->mutex);

        net_url proxy = {};
        bool proxied = c->proxy_url[0] != '\0';
        // A configured proxy that does not parse never becomes a direct connection.
        if (proxied && net_parse_url(c->proxy_url, &proxy) != 0) {
            net_free_url(&proxy);
            report(c, SIGNAL_ERR_PROXY_URL);
            if (!back_off(c, &delay, &failures)) break;
            continue;
        }

        net *n = net_new();
        signal_stream stream = {};
        int32_t http_status = 0;
        int32_t rc = open_connection(c, ctx, n, &stream, host, proxied ? &proxy : nullptr, path,
                                     &http_status);
        publish_socket(c, -1);
        if (proxied) net_free_url(&proxy);
        if (rc != 0) {
            net_destroy(n);
            if (stopping(c)) break;
            report(c, http_status == 401 || http_status == 403 ? SIGNAL_ERR_REFUSED
                                                               : SIGNAL_ERR_CONNECT);
            if (!back_off(c, &delay, &failures)) break;
            continue;
        }

        uint64_t began = ZVK_GetTime();
        int32_t code = connected_phase(c, n, buffer);
        ws_close(n, 1000);
        net_destroy(n);
        bool healthy = ZVK_TimeDiff(began, ZVK_GetTime()) >= kHealthyPhaseMs;
        if (code != 0 && code != SIGNAL_GOING_AWAY) report(c, code);
        if (code == 0 || healthy) {
            delay = kBackoffFirstMs;
            failures = 0;
            continue;
        }
        // Ended by the service soon after the upgrade: no immediate reconnect loop.
        if (!back_off(c, &delay, &failures)) break;
    }

    net_tls_ctx_destroy(ctx);
    ZVK_Free(buffer);
    return 0;
}

} // namespace

signal_client *signal_create(const char *role, const char *host, uint16_t port, bool insecure,
                             const char *proxy_url) {
    auto *c = static_cast<signal_client *>(ZVK_Alloc(1, sizeof(signal_client)));
    snprintf(c->role, sizeof c->role, "%s", role ? role : "");
    snprintf(c->host, sizeof c->host, "%s", host ? host : "");
    snprintf(c->proxy_url, sizeof c->proxy_url, "%s", proxy_url ? proxy_url : "");
    c->port = port;
    c->insecure = insecure ? 1 : 0;
    c->mutex = ZVK_MutexCreate();
    c->socket_mutex = ZVK_MutexCreate();
    c->run_mutex = ZVK_MutexCreate();
    c->state_mutex = ZVK_MutexCreate();
    c->event = ZVK_EventCreate();
    c->queue = ZVK_QueueCreate(kQueueLength, sizeof(char *));
    c->state = SIGNAL_STATE_STOPPED;
    c->socket_fd = -1;
    c->roots = signal_root_bundle;
    c->roots_length = signal_root_bundle_length;
    return c;
}

void signal_start(signal_client *c, const char *session_id, const signal_callbacks *callbacks,
                  void *user) {
    zvk_mutex_guard run(c->run_mutex);
    signal_stop(c);
    // A thread left from before was told to stop when its state went to stopped.
    ZVK_ThreadDestroy(&c->thread);
    ZVK_QueueDrain(c->queue, free_text);
    ZVK_EventWait(c->event, 0);
    c->callbacks = callbacks ? *callbacks : signal_callbacks{};
    c->user = user;
    ZVK_MutexLock(c->mutex);
    snprintf(c->session_id, sizeof c->session_id, "%s", session_id ? session_id : "");
    ZVK_MutexUnlock(c->mutex);
    // Running is published only with the cleared flag and the new thread: a stop either comes
    // before all three or sees them all.
    zvk_mutex_guard state(c->state_mutex);
    ZVK_AtomicSet32(&c->stop, 0);
    c->thread = ZVK_ThreadCreate(signal_thread, c);
    ZVK_AtomicCas32(&c->state, SIGNAL_STATE_STOPPED, SIGNAL_STATE_RUNNING);
}

void signal_stop(signal_client *c) {
    zvk_mutex_guard state(c->state_mutex);
    if (ZVK_AtomicCas32(&c->state, SIGNAL_STATE_RUNNING, SIGNAL_STATE_STOPPED)) tell_stop(c);
}

void signal_join(signal_client *c) {
    if (c == nullptr) return;
    zvk_mutex_guard run(c->run_mutex);
    signal_stop(c);
    ZVK_ThreadDestroy(&c->thread);
}

void signal_join_stopped(signal_client *c) {
    // No start runs meanwhile: a stopped state is one whose thread was told to stop.
    zvk_mutex_guard run(c->run_mutex);
    if (ZVK_AtomicGet32(&c->state) == SIGNAL_STATE_STOPPED) ZVK_ThreadDestroy(&c->thread);
}

void signal_destroy(signal_client **client) {
    if (client == nullptr || *client == nullptr) return;
    signal_client *c = *client;
    signal_join(c);
    ZVK_QueueDrain(c->queue, free_text);
    ZVK_QueueDestroy(&c->queue);
    ZVK_EventDestroy(&c->event);
    ZVK_MutexDestroy(&c->mutex);
    ZVK_MutexDestroy(&c->socket_mutex);
    ZVK_MutexDestroy(&c->run_mutex);
    ZVK_MutexDestroy(&c->state_mutex);
    ZVK_Free(c);
    *client = nullptr;
}

bool signal_send(signal_client *c, char *text) {
    if (c == nullptr || text == nullptr) return false;
    return ZVK_QueuePushPointer(c->queue, text, strlen(text) + 1);
}

bool signal_set_session(signal_client *c, const char *session_id) {
    char id[sizeof c->session_id];
    snprintf(id, sizeof id, "%s", session_id ? session_id : "");
    ZVK_MutexLock(c->mutex);
    bool changed = strcmp(id, c->session_id) != 0;
    if (changed) {
        memcpy(c->session_id, id, sizeof id);
        ZVK_AtomicSet32(&c->session_flag, 0);
    }
    ZVK_MutexUnlock(c->mutex);
    return changed;
}

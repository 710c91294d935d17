/*
 * Wraps non-blocking IPv4 sockets so that callers see blocking calls with time-outs. Connecting,
 * accepting and reading wait in poll before they go on, and results are 0 or a TCP_ERR code. A tcp
 * record owns its descriptor; while a connection or listener is being set up, a failure closes the
 * socket, frees the record and leaves the caller's pointer NULL. Host names must go through
 * dns_query first, because tcp_connect and tcp_listen take dotted addresses.
 */
#include "web/tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A record without a socket holds -1, so clean-up can run at any stage of the set-up.
void close_fd(int32_t fd) {
    if (fd == -1) return;
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

void set_options(int32_t fd) {
    // Failures here are harmless for the connection: ignored.
    int size = 65536;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // SO_REUSEADDR has to be set before bind to take effect; tcp_listen binds after tcp_socket has
    // called this.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

bool set_nonblocking(int32_t fd) {
    // The existing flags are read first so that adding O_NONBLOCK does not clear them.
    int flags = fcntl(fd, F_GETFL, 0);
    return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

int32_t wait_fd(int32_t fd, short events, int32_t timeout_ms) {
    pollfd p = {fd, events, 0};
    int r = poll(&p, 1, timeout_ms);
    // poll also counts an error or hang-up as an event, so 0 means the descriptor needs attention,
    // not that data is there. The following recv or SO_ERROR query tells which. A negative
    // time-out waits without limit.
    if (r > 0) return 0;
    return r == 0 ? TCP_ERR_TIMEOUT : TCP_ERR_POLL;
}

tcp *new_record() {
    tcp *t = static_cast<tcp *>(malloc(sizeof(tcp)));
    // malloc leaves the field undefined, and fail would otherwise close a random descriptor.
    if (t) t->fd = -1;
    return t;
}

int32_t fail(tcp **out, tcp *t, int32_t code) {
    close_fd(t->fd);
    free(t);
    *out = nullptr;
    return code;
}

} // namespace

int32_t tcp_error() {
    // Holds the last failed call's code until another call changes it, so read it right after the
    // failure.
    return errno;
}
int32_t tcp_would_block() {
    return EAGAIN;
}
int32_t tcp_in_progress() {
    return EINPROGRESS;
}
int32_t tcp_bad() {
    return EBADF;
}

int32_t dns_query(const char *host, char *out, int32_t out_size) {
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *list = nullptr;
    if (!host || getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) {
        if (list) freeaddrinfo(list);
        return TCP_ERR_RESOLVE;
    }
    int32_t result = 0;
    // Just the first address of the list is used; the hints restrict it to IPv4, which makes this
    // cast valid.
    const sockaddr_in *addr = reinterpret_cast<const sockaddr_in *>(list->ai_addr);
    if (!out || out_size <= 0 ||
        !inet_ntop(AF_INET, &addr->sin_addr, out, static_cast<socklen_t>(out_size)))
        result = TCP_ERR_NTOP;
    freeaddrinfo(list);
    return result;
}

// A NULL ip gives the wildcard address, as a listener wants. On failure an opened socket stays in
// record, and the caller's fail closes it.
int32_t tcp_socket(tcp *record, const char *ip, uint16_t port, sockaddr_in *out) {
    // Checked first: an unreadable address must not silently become the wildcard (which a
    // connect reaches as this machine).
    in_addr addr = {};
    addr.s_addr = htonl(INADDR_ANY);
    if (ip && inet_pton(AF_INET, ip, &addr) != 1) return TCP_ERR_SOCKET;

    record->fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (record->fd == -1) return TCP_ERR_SOCKET;
    if (!set_nonblocking(record->fd)) return TCP_ERR_NONBLOCK;
    set_options(record->fd);

    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    out->sin_addr = addr;
    return 0;
}

int32_t tcp_connect(tcp **out, const char *ip, uint16_t port, int32_t timeout_ms) {
    tcp *t = new_record();
    *out = t;
    if (!t) return TCP_ERR_SOCKET;
    sockaddr_in addr;
    int32_t r = tcp_socket(t, ip, port, &addr);
    if (r != 0) return fail(out, t, r);

    // A non-blocking connect may finish at once; otherwise EINPROGRESS means the handshake goes on
    // in the background.
    if (connect(t->fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return 0;
    if (errno != EINPROGRESS) return fail(out, t, TCP_ERR_CONNECT);

    r = wait_fd(t->fd, POLLOUT, timeout_ms);
    if (r != 0) return fail(out, t, r);

    // The socket becomes writable when the attempt ends, whether it succeeded or not, so SO_ERROR
    // must be asked for the outcome.
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(t->fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
        return fail(out, t, TCP_ERR_CONNECT_WAIT);
    return 0;
}

int32_t tcp_listen(tcp **out, const char *ip, uint16_t port) {
    tcp *t = new_record();
    *out = t;
    if (!t) return TCP_ERR_SOCKET;
    sockaddr_in addr;
    int32_t r = tcp_socket(t, ip, port, &addr);
    if (r != 0) return fail(out, t, r);
    if (bind(t->fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return fail(out, t, TCP_ERR_BIND);
    if (listen(t->fd, 128) != 0) return fail(out, t, TCP_ERR_LISTEN);
    return 0;
}

int32_t tcp_accept(tcp *listener, tcp **out, int32_t timeout_ms) {
    *out = nullptr;
    int32_t r = wait_fd(listener->fd, POLLIN, timeout_ms);
    if (r != 0) return r;
    int32_t fd = accept(listener->fd, nullptr, nullptr);
    if (fd == -1) return TCP_ERR_ACCEPT;
    // On Linux an accepted socket does not inherit O_NONBLOCK from its listener, so it is set
    // again.
    if (!set_nonblocking(fd)) {
        close(fd);
        return TCP_ERR_NONBLOCK;
    }
    set_options(fd);
    tcp *t = new_record();
    if (!t) {
        // No record owns the descriptor yet, so it must be closed here by hand.
        close_fd(fd);
        return TCP_ERR_ACCEPT;
    }
    t->fd = fd;
    *out = t;
    return 0;
}

int32_t tcp_poll(tcp *t, int32_t mode, int32_t timeout_ms) {
    return wait_fd(t->fd, mode == 0 ? POLLIN : POLLOUT, timeout_ms);
}

int32_t tcp_write(tcp *t, const void *data, uint64_t length) {
    const char *p = static_cast<const char *>(data);
    uint64_t done = 0;
    while (done < length) {
        // MSG_NOSIGNAL: a closed or reset peer gives an error, not the broken-pipe signal.
        ssize_t n = send(t->fd, p + done, length - done, MSG_NOSIGNAL);
        if (n <= 0) return TCP_ERR_SEND;
        // send may take part of the data, so the next round continues behind the bytes already
        // accepted.
        done += static_cast<uint64_t>(n);
    }
    return 0;
}

int32_t tcp_read(tcp *t, void *buffer, uint64_t length, int32_t timeout_ms) {
    char *p = static_cast<char *>(buffer);
    uint64_t done = 0;
    while (done < length) {
        // The time-out starts anew for each wait: 10 bytes arriving as 4 and then 6 may take
        // almost twice timeout_ms.
        int32_t r = wait_fd(t->fd, POLLIN, timeout_ms);
        if (r != 0) return r;
        // Readiness from poll is no guarantee of data; EAGAIN leads back to waiting.
        ssize_t n = recv(t->fd, p + done, length - done, 0);
        if (n > 0) {
            done += static_cast<uint64_t>(n);
        } else if (n == 0) {
            // The peer closed before length bytes came. Bytes already stored in buffer are not
            // reported to the caller.
            return TCP_ERR_CLOSED;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return TCP_ERR_RECV;
        }
    }
    return 0;
}

int32_t tcp_get_socket(tcp *t, int32_t *out) {
    if (out) *out = t->fd;
    return t->fd;
}

// Closes the socket too, so a descriptor obtained from tcp_get_socket must not be used afterwards.
void tcp_destroy(tcp *t) {
    if (!t) return;
    close_fd(t->fd);
    free(t);
}

#pragma once
// IPv4 TCP sockets in non-blocking mode; every wait for the socket is bounded by a time-out in
// milliseconds (a negative time-out waits without bound, as poll does). Results are 0 or one of
// the codes below. Records are allocated with the system allocator.
#include <netinet/in.h>
#include <stdint.h>

enum {
    TCP_ERR_SOCKET = -50010,       // socket() failed, or the address text is not dotted IPv4
    TCP_ERR_NONBLOCK = -50011,     // non-blocking mode could not be set
    TCP_ERR_CONNECT = -50012,      // the connection failed at once
    TCP_ERR_CONNECT_WAIT = -50013, // the connection failed after the wait (SO_ERROR)
    TCP_ERR_SEND = -50014,         // a send failed (peer closed or reset, full send buffer)
    TCP_ERR_RECV = -50015,         // a receive failed
    TCP_ERR_CLOSED = -50016,       // the peer closed the connection
    TCP_ERR_RESOLVE = -50017,      // name resolution failed
    TCP_ERR_NTOP = -50018,         // the address could not be written as text
    TCP_ERR_TIMEOUT = -50019,      // a wait expired
    TCP_ERR_POLL = -50020,         // poll failed
    TCP_ERR_BIND = -50021,
    TCP_ERR_LISTEN = -50022,
    TCP_ERR_ACCEPT = -50023,
};

struct tcp {
    int32_t fd; // -1 when there is none
};

// The calling thread's errno, and this platform's EAGAIN, EINPROGRESS and EBADF.
int32_t tcp_error();
int32_t tcp_would_block();
int32_t tcp_in_progress();
int32_t tcp_bad();

// Resolves host to its first IPv4 address as dotted text (16 bytes suffice).
int32_t dns_query(const char *host, char *out, int32_t out_size);

// Makes the descriptor (non-blocking, 64 KiB buffers, keep-alive, no Nagle, reuse-address) into
// record->fd and fills *out with ip (or the wildcard address when ip is NULL) and port.
int32_t tcp_socket(tcp *record, const char *ip, uint16_t port, sockaddr_in *out);

// Creating operations leave *out NULL and nothing open on failure.
int32_t tcp_connect(tcp **out, const char *ip, uint16_t port, int32_t timeout_ms);
int32_t tcp_listen(tcp **out, const char *ip, uint16_t port);
int32_t tcp_accept(tcp *listener, tcp **out, int32_t timeout_ms);

// mode 0 waits for readability, 1 for writability; any event (errors and hang-ups too) is 0.
int32_t tcp_poll(tcp *t, int32_t mode, int32_t timeout_ms);

// Sends every byte without waiting: a full send buffer fails. Never raises SIGPIPE.
int32_t tcp_write(tcp *t, const void *data, uint64_t length);
// Receives exactly length bytes; the time-out bounds each wait, not the whole read.
int32_t tcp_read(tcp *t, void *buffer, uint64_t length, int32_t timeout_ms);

// Returns the descriptor and also stores it in *out when out is not NULL.
int32_t tcp_get_socket(tcp *t, int32_t *out);
// Shuts the socket down, closes it and releases the record; accepts NULL.
void tcp_destroy(tcp *t);

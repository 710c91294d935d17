#pragma once
// The STUN subset spoken on the peer sockets (RFC 5389 framing): bare binding requests to a STUN
// server, connectivity checks between peers signed with the ICE credentials, their success
// responses, and the shape rule for a STUN server's reply.
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>

#include "peer/credentials.h"

enum : uint16_t {
    STUN_BINDING_REQUEST = 0x0001,
    STUN_BINDING_SUCCESS = 0x0101,
};

enum : uint32_t {
    STUN_MAGIC_COOKIE = 0x2112A442,
    STUN_HEADER_SIZE = 20,
    STUN_TXID_SIZE = 12,
    STUN_TXID_HEX_SIZE = 25, // 24 lower-case hex digits and a NUL
};

enum : int32_t {
    STUN_ERR_NOT_STUN = -34001,  // shorter than a header, or neither a request nor a response
    STUN_ERR_BAD_REPLY = -34002, // a server reply that is not the bare mapped-address form
};

// The local side of a path, from the destination of a received datagram, replayed as the source
// of later sends on that path. The interface index is always 0.
struct path_info {
    uint16_t family; // AF_INET6, AF_INET, or 0 for none
    in6_pktinfo ipv6;
    in_pktinfo ipv4;
};

// One sendmsg of len bytes to dest (none when NULL), leaving from the path's local address when
// path information is given. Bytes sent, -800000 when nothing was sent, -800000 - errno.
int32_t path_sendmsg(int sock, const uint8_t *data, uint32_t len, const sockaddr_in6 *dest,
                     const path_info *path);

// One non-blocking recvmsg of at most size bytes into buffer, with room for 44 bytes of control
// data. Bytes received; PATH_WOULD_BLOCK at once when nothing is queued; otherwise sleeps 1 ms (a
// failing socket must not spin its reader) and returns -800000 when 0 bytes came, -800000 - errno
// on an error.
constexpr int32_t PATH_WOULD_BLOCK = -800000 - EAGAIN;
int32_t path_recvmsg(int sock, uint8_t *buffer, uint32_t size);

// Sends a binding request on sock to address (an IPv6 literal, or dotted IPv4 sent to its
// v4-mapped form; never a name) and port (host order), with the given IPv4 time-to-live, then
// sets the time-to-live back to 128. With local, remote and remote_pwd all given it is a
// connectivity check; otherwise the bare 20-byte header. Every request carries a fresh random
// transaction id, written to txid_hex (STUN_TXID_HEX_SIZE) when given.
void stun_send_request(int sock, const char *address, uint16_t port, const path_info *path, int ttl,
                       const ice_creds *local, const ice_creds *remote, const char *remote_pwd,
                       char *txid_hex);

// Appends MESSAGE-INTEGRITY (HMAC-SHA1 keyed with pwd) and FINGERPRINT to the len bytes of msg,
// which must have room for 32 more. Returns the new length.
uint16_t stun_add_integrity(uint8_t *msg, const char *pwd, uint16_t len);

// Answers a received request with a success response carrying the sender's XOR-MAPPED-ADDRESS,
// signed with pwd (the local password). Messages under 52 bytes get no answer.
void stun_send_response(int sock, const uint8_t *msg, uint32_t len, const sockaddr_in6 *sender,
                        const path_info *path, const char *pwd);

// True when msg carries a MESSAGE-INTEGRITY and FINGERPRINT pair that pwd reproduces.
bool stun_check_integrity(const uint8_t *msg, uint32_t len, const char *pwd);

// Applies the shape rule of a STUN server's reply: 0 with the mapped address (IPv4 in v4-mapped
// form) and port in mapped, or STUN_ERR_NOT_STUN / STUN_ERR_BAD_REPLY. The caller matches the
// transaction id against its queries in flight.
int32_t stun_read_server_reply(const uint8_t *msg, uint32_t len, sockaddr_in6 *mapped);

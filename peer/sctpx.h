#pragma once
// The second transport: the four channels as SCTP streams (usrsctp over a lower layer of our
// own) inside DTLS (OpenSSL over a pair of memory BIOs) on the UDP socket of the nominated path.
// Each peer proves itself by the SHA-256 fingerprint of its self-signed certificate, which the
// other side got through signalling; nothing reaches SCTP before that check has passed.
#include <netinet/in.h>
#include <stdint.h>

#include <atomic>

#include <openssl/types.h>

#include "base/queue.h"
#include "base/thread.h"
#include "peer/credentials.h"
#include "peer/stun.h"

struct socket; // the SCTP library's socket

enum : uint32_t {
    SCTPX_CHANNELS = 4,
    SCTPX_QUEUE_LENGTH = 1000, // messages per receive queue and per send queue
    SCTPX_PORT = 5000,
    SCTPX_PPID = 53,
    SCTPX_MTU = 1200,
    SCTPX_MAX_RECORD = 3000,
};

enum : int32_t {
    SCTPX_OK = 0,
    SCTPX_TIMEOUT = 2000,         // nothing arrived, or no room to send: nothing was sent
    SCTPX_IN_PROGRESS = 10,       // dtls_handshake: not finished yet
    SCTPX_ERR_BAD_ARG = -5,       // no length address, or no transport
    SCTPX_ERR_TOO_SMALL = -12011, // the next message was larger than the destination; it is gone
    SCTPX_ERR_CHANNEL = -12008,   // channel above 3
    SCTPX_END_SILENT = -12007,    // 60 s without a decrypted record (or an unfinished handshake)
    SCTPX_END_DESTROYED = -12017,
    SCTPX_END_LATE_SILENT = -12019, // the silence noticed only after 120 s or more
    SCTPX_ERR_SEND = -32001,        // the SCTP library refused the message for good
    SCTPX_ERR_SOCKET = -32002,      // the SCTP socket or one of its options could not be set up
    SCTPX_ERR_BIND = -32003,        // bind or listen failed
    SCTPX_ERR_BIO_WRITE = -33000,   // a received record could not be written into the read BIO
    SCTPX_ERR_DTLS_INIT = -33002,   // no DTLS object, or it refused our certificate or key
    SCTPX_ERR_BIO_READ = -33003,    // pending DTLS output could not be read whole
    SCTPX_ERR_FINGERPRINT = -33005, // no peer certificate, or not the signalled fingerprint
    SCTPX_ERR_LIBRARY = -32004,     // the SCTP library could not be set up
};

// Which end of DTLS and SCTP this side is.
enum sctpx_role : uint8_t {
    SCTPX_ROLE_HOST = 0,   // DTLS client; connects the association
    SCTPX_ROLE_CLIENT = 1, // DTLS server; listens for the association
};

// One per instance, shared by both roles.
struct dtls_context {
    ZVK_Mutex *mutex; // held around every SSL_new on ctx
    SSL_CTX *ctx;
};

// NULL when the SSL context cannot be made.
dtls_context *dtls_context_create(void);
// Accepts NULL; every transport made from it is destroyed first.
void dtls_context_destroy(dtls_context *ctx);

struct sctpx_channel {
    ZVK_Queue *recv_queue; // message buffers owned by the queue, from the SCTP library
    ZVK_Queue *send_queue; // messages written before the association was up
    std::atomic<uint8_t> flushed;
    // Writers and the transport thread take turns at the send queue and the SCTP socket.
    ZVK_Mutex *send_mutex;
    uint8_t *held; // a queued message the library had no room for yet; it goes first
    uint32_t held_len;
};

struct sctpx_transport {
    char peer_fingerprint[512];
    char local_pwd[256];
    sockaddr_in6 peer;
    path_info path;
    int32_t socket;
    SSL *ssl;
    BIO *rbio;
    BIO *wbio;
    std::atomic<uint8_t> handshake_done; // finished and the peer's fingerprint matched
    ZVK_Mutex *dtls_mutex;               // every call on ssl and its BIOs
    sctpx_channel channels[SCTPX_CHANNELS];
    std::atomic<int32_t> end_code; // 0 while open
    struct socket *sctp_socket;    // the listener on the client until it accepts
    std::atomic<uint8_t> assoc_up;
    uint8_t listener;
    uint8_t connect_issued;
    ZVK_Thread *thread;
    bool address_registered;
};

// Run by the NAT thread on the nominated path when the offer asks for protocol 2.
//   role      SCTPX_ROLE_CLIENT (DTLS server, SCTP listener) or SCTPX_ROLE_HOST (DTLS client,
//             connects);
//   sock      the attempt's non-blocking UDP socket; the transport owns it from success on;
//   peer      the peer's address on the path, where every datagram goes; path (may be NULL) the
//             path information used for STUN answers;
//   local_pwd the local ICE password, for answering the peer's connectivity checks;
//   peer_fingerprint  the peer's "fingerprint" from signalling ("sha-256 XX:XX:...");
//   material  this attempt's certificate and key: the transport takes its own references, so
//             the caller may free the material as soon as this returns;
//   ctx       the instance's DTLS context.
// 0 with *out set, or a failure code (SCTPX_ERR_DTLS_INIT, SCTPX_ERR_LIBRARY, SCTPX_ERR_SOCKET,
// SCTPX_ERR_BIND) with the socket and the material still the caller's.
int32_t sctpx_create(sctpx_role role, int32_t sock, const sockaddr_in6 *peer, const path_info *path,
                     const char *local_pwd, const char *peer_fingerprint,
                     const dtls_material *material, dtls_context *ctx, sctpx_transport **out);

// The transport operations (transport_table's protocol-2 row). Writes never wait: a message
// that finds no room (a full send buffer, or 1,000 messages already queued while the
// association is not yet up) is not sent and gives 2000; queued messages go out, in order, as
// soon as the association is up. A read takes one whole message (len required), waiting up to
// timeout_ms (0 or negative: not at all); one larger than size is dropped with -12011. Once the
// transport has ended both return its end code.
int32_t sctpx_recv(void *transport, uint8_t channel, uint8_t *dst, uint32_t size, uint32_t *len,
                   int32_t timeout_ms);
int32_t sctpx_send(void *transport, uint8_t channel, const uint8_t *header, uint32_t header_len,
                   const uint8_t *body, uint32_t body_len, int32_t timeout_ms);
// Accepts NULL. Owners join their readers and writers first.
void sctpx_destroy(void *transport);

// Receives, answers STUN, runs the DTLS handshake, feeds decrypted records to SCTP and opens the
// association.
intptr_t sctpx_thread(void *opaque);

// One step of the handshake under the DTLS mutex, fed with a received record or none (to send
// retransmissions): SCTPX_IN_PROGRESS, 0 when finished and the peer matched, or a failure code.
int32_t dtls_handshake(SSL *ssl, const uint8_t *record, uint32_t len, sctpx_transport *t);

// Internal, for tests: the live SCTP transports, whether the SCTP library is set up, and how
// often it was set up in this process.
uint32_t sctpx_live_users(void);
bool sctpx_library_running(void);
uint32_t sctpx_library_inits(void);

#pragma once
// VUD datagrams: the record that carries one AES-128-GCM sealed packet, its inner header, and
// how a received datagram is told apart from STUN and opened.
#include <netinet/in.h>
#include <stdint.h>

#include "base/crypto.h"
#include "base/thread.h"
#include "peer/stun.h"

enum : uint32_t {
    VUD_RECORD_HEADER = 13,
    VUD_TAG_SIZE = 16,
    VUD_RECORD_OVERHEAD = 29, // record header and tag
    VUD_MAX_RECORD = 3000,
    VUD_MAX_PLAINTEXT = 2971,
    VUD_INNER_HEADER = 7,
    VUD_FRAGMENT_SIZE = 1193,
    VUD_REPLAY_WINDOW = 1024, // counters; covers the reordering of the five sending threads
};

enum : uint8_t {
    VUD_DATA = 0x01,
    VUD_ACK = 0x02,
    VUD_ACK_GAP = 0x12,
    VUD_KEEPALIVE = 0x08,
    VUD_GAP_BIT = 0x10,
};

// Which side of the connection seals: each direction has its own nonce space, marked in the
// most significant byte of the record's counter.
enum vud_role : uint8_t {
    VUD_ROLE_CLIENT = 0x40,
    VUD_ROLE_HOST = 0x80,
};

enum : int32_t {
    VUD_ERR_FINGERPRINT = -28000,
    VUD_ERR_ENCRYPT = -28001,
    VUD_ERR_DECRYPT = -28002, // also a reflected or replayed datagram
    VUD_ERR_CONTEXT = -28003,
    VUD_ERR_SIZE = -28004,
    VUD_ERR_COUNTER = -28005,
    VUD_ERR_CHANNEL = -12008,
    VUD_STUN = 1, // vud_open: the datagram was STUN, not a VUD record
};

// Context roles: 0 the transport thread's sends, 1 its decryption, 2 + c the writer of channel c.
// Each record's nonce (the salt, then its counter) is built in the call that seals or opens it,
// and a context is used under its own lock: callers that break the one-thread-per-role rule get
// a slower send, never two records under one nonce or a cipher state torn between threads.
struct vud_crypto {
    ZVK_AESGCM *ctx[6];
    ZVK_Mutex *lock[6];
    uint8_t salt[4];
    uint64_t send_counter; // atomic; shared by the five sending contexts
    uint8_t role;          // vud_role of this side
    // Anti-replay window over the peer's counters, kept by the receiving thread alone.
    uint64_t replay_top; // highest counter opened so far (0: none)
    uint64_t replay_bits[VUD_REPLAY_WINDOW / 64];
};

// An opened packet; payload points into the caller's plaintext buffer.
struct vud_packet {
    uint8_t kind;
    uint8_t channel;
    uint32_t seq;
    const uint8_t *payload;
    uint32_t payload_len;
};

// Keys the record from the host's 64-character fingerprint text. 0, VUD_ERR_FINGERPRINT or
// VUD_ERR_CONTEXT (nothing left to free on failure).
int32_t vud_crypto_init(vud_crypto *crypto, const char *fingerprint, vud_role role);
void vud_crypto_free(vud_crypto *crypto);

// Seals and sends one packet; bytes sent, or a negative code.
int32_t vud_write_packet(vud_crypto *crypto, int sock, const uint8_t *plaintext, uint32_t len,
                         const sockaddr_in6 *peer, const path_info *path, int context);

// Opens one received datagram into plain (VUD_MAX_RECORD bytes). 0 with the packet filled when it
// is authentic (a sign of life), VUD_STUN for a STUN datagram (answered when it is a request
// signed with local_pwd), or a negative code when it is dropped.
int32_t vud_open(vud_crypto *crypto, int sock, const uint8_t *dgram, uint32_t len, uint8_t *plain,
                 vud_packet *packet, const char *local_pwd, const sockaddr_in6 *peer,
                 const path_info *path);

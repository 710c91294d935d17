#pragma once
// VUD: four ordered, reliable, encrypted message channels over one UDP socket. Each message is
// cut into numbered fragments kept in per-channel rings of 1,500 slots; one transport thread
// receives, acknowledges, retransmits, sends keep-alives and declares the peer dead after 60 s.
#include <netinet/in.h>
#include <stdint.h>

#include <atomic>

#include "base/thread.h"
#include "peer/stun.h"
#include "peer/vud_packet.h"

enum : uint32_t {
    VUD_CHANNELS = 4,
    VUD_RING_SLOTS = 1500,
    VUD_MAX_HEADER = 255,
    // The longest message, header included: one ring of fragments less the length field.
    VUD_MAX_MESSAGE = VUD_RING_SLOTS * VUD_FRAGMENT_SIZE - 4,
};

enum : int32_t {
    VUD_OK = 0,
    VUD_TIMEOUT = 2000,           // nothing arrived, or no room in the send window
    VUD_ERR_TOO_SMALL = -12011,   // the next message is larger than the destination; it stays
    VUD_END_SILENT = -12007,      // no authentic datagram for 60 s
    VUD_END_DESTROYED = -12017,   // vud_destroy ran
    VUD_END_LATE_SILENT = -12019, // the 60 s silence noticed only after 120 s or more
    VUD_END_PROTOCOL = -12008,    // the authentic peer framed a message impossibly
};

struct vud_slot {
    uint8_t data[VUD_MAX_RECORD]; // send: the whole plaintext; receive: the payload alone
    int32_t length;
    uint8_t parked;
    uint64_t first_send_time;
    uint64_t last_send_time;
    std::atomic<uint32_t> state; // 0 free, 1 full
    int32_t retries;
    uint8_t fast_retransmitted;
};

struct vud_channel {
    // Receive side.
    vud_slot *recv_ring;
    ZVK_Cond *recv_cond;
    ZVK_Mutex *recv_mutex;
    std::atomic<uint32_t> read_seq;
    std::atomic<uint32_t> recv_ready;
    uint32_t recv_slots;
    std::atomic<uint32_t>
        recv_cum;           // written under recv_mutex; read without it by a reader not waiting
    uint32_t reader_target; // under recv_mutex; 0 when no reader waits

    // Send side.
    vud_slot *send_ring;
    ZVK_Cond *send_cond;
    ZVK_Mutex *send_mutex;
    std::atomic<uint32_t> peer_ack;
    std::atomic<uint32_t> next_seq;
    uint32_t send_slots;
    std::atomic<uint32_t> window_end; // written under send_mutex
    uint32_t writer_target;           // under send_mutex; 0 when no writer waits
    std::atomic<uint32_t> troubled;

    // Statistics, read by the sessions without locks.
    std::atomic<uint32_t> bytes_sent;
    std::atomic<uint32_t> packets_sent;
    std::atomic<uint32_t> fast_retransmits;
    std::atomic<uint32_t> timed_retransmits;
    std::atomic<uint32_t> dropped;

    // Bitrate adaptation, owned by the host's video thread.
    float rate_cap;
    float rate_floor;
    float rate;
    uint32_t clear_frames;
    uint32_t congested_frames;
    uint32_t cuts;
    double peak;
    uint32_t step;
    uint8_t first_sample;
    uint32_t bytes_mark;
    uint32_t inflight_limit;
    uint64_t mark_time;
};

// The adaptation block of a new, zeroed channel: what is not 0 at the start.
void vud_adapt_init(vud_channel *ch);

struct vud_transport {
    char local_pwd[256];
    vud_crypto crypto;
    sockaddr_in6 peer;
    path_info path;
    int32_t socket;
    ZVK_Thread *thread;
    uint64_t last_control_time;
    vud_channel channels[VUD_CHANNELS];
    std::atomic<uint32_t> rtt_us;
    std::atomic<uint8_t> acks_current;
    std::atomic<int32_t> end_code;
    std::atomic<uint64_t> last_fail_log_time; // shared by every sender's failure log
    std::atomic<uint64_t> last_receive_time;
    uint32_t fragment_size;
};

// State of the transport thread alone.
struct vud_thread_state {
    uint32_t cum[VUD_CHANNELS];     // cumulative receive point
    uint32_t high[VUD_CHANNELS];    // highest received sequence + 1
    uint32_t applied[VUD_CHANNELS]; // the peer's cumulative point as last applied
    bool gap;                       // this cycle received an ACK with GAP
    uint8_t gap_channel;
    uint32_t gap_seq;
};

// Takes over sock on success (*out set, 0 returned); on failure (VUD_ERR_FINGERPRINT,
// VUD_ERR_CONTEXT) the socket stays with the caller.
int32_t vud_create(int32_t sock, const sockaddr_in6 *peer, const path_info *path,
                   const char *local_pwd, const char *host_fingerprint, vud_role role,
                   vud_transport **out);

// Time-outs are in milliseconds; 0 or a negative value never waits.

// One whole message of channel into dst. len (may be NULL) receives its total length, also
// when it is too large for dst.
int32_t vud_read(vud_transport *t, uint8_t channel, uint8_t *dst, uint32_t size, uint32_t *len,
                 int32_t timeout_ms);

// One message made of header (the low byte of header_len counts) and body. A NULL body with a
// non-zero body_len only asks whether such a message would fit the window: 0 or 2000, nothing
// sent.
int32_t vud_write(vud_transport *t, uint8_t channel, const uint8_t *header, uint32_t header_len,
                  const uint8_t *body, uint32_t body_len, int32_t timeout_ms);

// Owners join their readers and writers first: nothing blocked is woken.
void vud_destroy(vud_transport *t);

intptr_t vud_thread(void *opaque);

// vud_create without the transport thread: its owner drives the two steps below itself.
int32_t vud_create_unthreaded(int32_t sock, const sockaddr_in6 *peer, const path_info *path,
                              const char *local_pwd, const char *host_fingerprint, vud_role role,
                              vud_transport **out);
// The steps of one cycle of the transport thread. A received datagram (len > 0) is opened into
// plain (VUD_MAX_RECORD bytes) and its packet applied: 0, 2000 for STUN, or why it was dropped.
// The tick then sends a due keep-alive, retransmits, ends a silent transport and logs event.
int32_t vud_thread_receive(vud_transport *t, vud_thread_state *st, const uint8_t *dgram,
                           uint32_t len, uint8_t *plain);
void vud_thread_tick(vud_transport *t, vud_thread_state *st, int32_t event);

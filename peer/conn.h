#pragma once
// One established peer connection: its protocol, the transport that carries it and that
// transport's three operations. Everything above the peer layer moves its traffic through them.
#include <netinet/in.h>
#include <stdint.h>

#include "base/thread.h"
#include "include/vobrin.h"
#include "base/json.h"

enum : int32_t {
    CONN_OK = 0,
    CONN_TIMEOUT = 2000,
    CONN_ERR_UNSUPPORTED = -5, // the connection's protocol has no such operation
};

// read: transport, channel, destination, its size, the message length (may be NULL for VUD),
// time-out in ms (0: do not wait).
typedef int32_t (*transport_read_fn)(void *transport, uint8_t channel, uint8_t *dst, uint32_t size,
                                     uint32_t *len, int32_t timeout_ms);
// write: transport, channel, header (may be NULL; the low byte of its length counts), body.
typedef int32_t (*transport_write_fn)(void *transport, uint8_t channel, const uint8_t *header,
                                      uint32_t header_len, const uint8_t *body, uint32_t body_len,
                                      int32_t timeout_ms);
typedef void (*transport_destroy_fn)(void *transport);

// Operation by operation, each row indexed by protocol - 1.
struct transport_ops_table {
    transport_read_fn read[3];
    transport_write_fn write[3];
    transport_destroy_fn destroy[3];
};
extern const transport_ops_table transport_table;

// A fragmented-MP4 packaging state; the packager owns what follows the buffer.
struct mp4_state {
    uint8_t *buffer;
};

struct stream_stat {
    uint32_t bits;
    uint32_t frames;
    float bitrate;
    uint64_t time;
};

enum : uint32_t { CONN_TS_BUFFER_SIZE = 10485760 };

struct ts_state {
    uint64_t ts_last_frame_time;
    uint64_t ts_tables_time;
    uint64_t ts_pts;
    uint8_t *ts_buffer; // CONN_TS_BUFFER_SIZE bytes once made
    uint8_t ts_buffer_made;
    uint32_t ts_table_cc;
    uint32_t ts_video_cc;
};

struct stream_conn {
    uint32_t protocol; // VobrinProtocol
    void *transport;
    transport_read_fn read;
    transport_write_fn write;
    transport_destroy_fn destroy;

    // MPEG-TS packaging, host only: one transport stream per video stream, so that the two
    // video threads never share a buffer, a clock or a continuity counter.
    ts_state ts[2];

    mp4_state *mp4_video[2]; // one per video stream, as the MPEG-TS states
    mp4_state *mp4_audio;

    ZVK_Mutex *write_mutex;      // serialises every writer of channel 0
    stream_stat stream_stats[2]; // one per video stream
};

// Builds the connection around transport (owned by it from now on). A protocol outside 1 to 3
// gets operations that refuse to run.
stream_conn *conn_create(uint32_t protocol, void *transport);

// Runs after every reader and writer of the connection has been joined. For VUD it first waits
// (at most about 5 s) for what was sent and received to be acknowledged.
void conn_destroy(stream_conn *conn);

// The plain-UDP transport. Nothing in the system builds one; its operations refuse to run
// without a record.
struct udp_transport {
    int32_t socket;
    sockaddr_in6 peer;
    int32_t largest_datagram;
};

int32_t udp_read(void *transport, uint8_t channel, uint8_t *dst, uint32_t size, uint32_t *len,
                 int32_t timeout_ms);
int32_t udp_write(void *transport, uint8_t channel, const uint8_t *header, uint32_t header_len,
                  const uint8_t *body, uint32_t body_len, int32_t timeout_ms);
void udp_destroy(void *transport);

// Reads one guest's metrics object; true only when all seven numbers were read. Fields read
// before a missing key keep their new values.
bool metrics_from_json(const ZVK_JSONValue *obj, VobrinGuestMetrics *metrics);

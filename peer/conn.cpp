/*
 * Wraps one of three transports in a connection record whose read, write and destroy pointers are
 * chosen once, from the protocol number, when the record is made. Callers then go through those
 * pointers without knowing the transport. Teardown runs in the reverse direction: parser buffers
 * first, then a bounded wait for acknowledgements on VUD, then the transport, and last the mutex
 * and the record. The plain UDP transport here only sends. A separate helper fills guest metrics
 * from a JSON object.
 */
#include "peer/conn.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/memory.h"
#include "base/time.h"
#include "peer/sctpx.h"
#include "peer/vud.h"

namespace {

// The table's function types take a void pointer, so these adapters restore the real type; calling
// vud_read through a cast function pointer would be undefined behaviour.
int32_t vud_read_op(void *t, uint8_t channel, uint8_t *dst, uint32_t size, uint32_t *len,
                    int32_t timeout_ms) {
    return vud_read(static_cast<vud_transport *>(t), channel, dst, size, len, timeout_ms);
}

int32_t vud_write_op(void *t, uint8_t channel, const uint8_t *header, uint32_t header_len,
                     const uint8_t *body, uint32_t body_len, int32_t timeout_ms) {
    return vud_write(static_cast<vud_transport *>(t), channel, header, header_len, body, body_len,
                     timeout_ms);
}

void vud_destroy_op(void *t) {
    vud_destroy(static_cast<vud_transport *>(t));
}

// Operations of a protocol this build does not know.
int32_t unsupported_read(void *, uint8_t, uint8_t *, uint32_t, uint32_t *, int32_t) {
    return CONN_ERR_UNSUPPORTED;
}

int32_t unsupported_write(void *, uint8_t, const uint8_t *, uint32_t, const uint8_t *, uint32_t,
                          int32_t) {
    return CONN_ERR_UNSUPPORTED;
}

void unsupported_destroy(void *) {}

// One channel whose peer_ack differs from next_seq is enough to answer false; acks_current is
// consulted only after every channel matches.
bool vud_all_acknowledged(vud_transport *t) {
    for (const vud_channel &ch : t->channels)
        if (ch.peer_ack.load() != ch.next_seq.load()) return false;
    return t->acks_current.load() != 0;
}

// Waits for what the transport sent and received to be acknowledged, at most 5 s, and not at
// all once the peer has been silent for 5 s.
void vud_wait_acknowledged(vud_transport *t) {
    uint64_t begin = ZVK_GetTime();
    while (t->end_code.load() == 0) {
        uint64_t now = ZVK_GetTime();
        // The cast drops the fraction: 4999 ms of silence gives 4 and keeps waiting, 5000 ms gives
        // 5 and returns.
        auto silent_s = static_cast<int64_t>(ZVK_TimeDiff(t->last_receive_time.load(), now) / 1000);
        if (silent_s > 4) return;
        if (ZVK_TimeDiff(begin, now) >= 5000.0f) return;
        if (vud_all_acknowledged(t)) return;
        zvk_sleep_ms(50);
    }
}

} // namespace

// The column is protocol - 1, so protocol 3 gets the udp functions. All three rows must keep the
// same order, and a further protocol also needs the range check in conn_create widened.
const transport_ops_table transport_table = {
    {vud_read_op, sctpx_recv, udp_read},
    {vud_write_op, sctpx_send, udp_write},
    {vud_destroy_op, sctpx_destroy, udp_destroy},
};

stream_conn *conn_create(uint32_t protocol, void *transport) {
    // The lower bound matters because protocol is unsigned: 0 - 1 would wrap and index far outside
    // the table.
    bool known = protocol >= 1 && protocol <= 3;
    auto *conn = static_cast<stream_conn *>(ZVK_Alloc(1, sizeof(stream_conn)));
    conn->protocol = protocol;
    conn->transport = transport;
    conn->write_mutex = ZVK_MutexCreate();
    uint64_t now = ZVK_GetTime();
    for (stream_stat &s : conn->stream_stats)
        s.time = now;
    if (known) {
        conn->read = transport_table.read[protocol - 1];
        conn->write = transport_table.write[protocol - 1];
        conn->destroy = transport_table.destroy[protocol - 1];
    } else {
        // No operation may run on a record this build cannot know.
        conn->read = unsupported_read;
        conn->write = unsupported_write;
        conn->destroy = unsupported_destroy;
    }
    return conn;
}

// Accepts null. For a known protocol the transport is destroyed along with the record, so the
// caller must not use either afterwards.
void conn_destroy(stream_conn *conn) {
    if (conn == nullptr) return;
    for (mp4_state *mp4 : {conn->mp4_video[0], conn->mp4_video[1], conn->mp4_audio}) {
        if (mp4 == nullptr) continue;
        ZVK_Free(mp4->buffer);
        ZVK_Free(mp4);
    }
    // The ts states are embedded in the record, so only a buffer flagged as made is freed
    // separately.
    for (ts_state &ts : conn->ts)
        if (ts.ts_buffer_made) ZVK_Free(ts.ts_buffer);
    // Must come before destroy, which ends the transport the wait reads from. This can hold the
    // caller for about five seconds.
    if (conn->protocol == VOBRIN_PROTO_VUD && conn->transport != nullptr)
        vud_wait_acknowledged(static_cast<vud_transport *>(conn->transport));
    if (conn->destroy) conn->destroy(conn->transport);
    ZVK_MutexDestroy(&conn->write_mutex);
    ZVK_Free(conn);
}

int32_t udp_read(void *, uint8_t, uint8_t *, uint32_t, uint32_t *, int32_t) {
    // Nothing is ever received on this transport: answering 0 would claim a stored message.
    return CONN_ERR_UNSUPPORTED;
}

// Sends the body alone, cut into datagrams: with largest_datagram 1200, a body of 3000 bytes goes
// out as 1200, 1200 and 600. An empty body sends nothing and succeeds. After a failure, the
// earlier pieces have already been sent.
int32_t udp_write(void *transport, uint8_t, const uint8_t *, uint32_t, const uint8_t *body,
                  uint32_t body_len, int32_t) {
    auto *t = static_cast<udp_transport *>(transport);
    if (t == nullptr) return CONN_ERR_UNSUPPORTED;
    // A negative limit becomes 0 instead of a huge unsigned step, and the next check refuses 0
    // because the loop could not advance.
    uint32_t step = t->largest_datagram > 0 ? static_cast<uint32_t>(t->largest_datagram) : 0;
    if (body_len > 0 && (body == nullptr || step == 0)) return CONN_ERR_UNSUPPORTED;
    for (uint32_t done = 0; done < body_len;) {
        uint32_t n = std::min(step, body_len - done);
        iovec iov{const_cast<uint8_t *>(body + done), n};
        msghdr m{};
        m.msg_name = &t->peer;
        m.msg_namelen = sizeof t->peer;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        ssize_t sent = sendmsg(t->socket, &m, MSG_NOSIGNAL);
        if (sent == 0) return -800000;
        // Folds errno into the result, so errno 11 becomes -800011, while plain -800000 means that
        // zero bytes were sent.
        if (sent < 0) return -800000 - errno;
        done += static_cast<uint32_t>(sent);
    }
    return CONN_OK;
}

void udp_destroy(void *transport) {
    auto *t = static_cast<udp_transport *>(transport);
    if (t == nullptr) return;
    // A socket of -1 means there is none to close; the record is still freed.
    if (t->socket != -1) {
        shutdown(t->socket, SHUT_RDWR);
        close(t->socket);
    }
    ZVK_Free(t);
}

// Stops at the first value that cannot be read. Values go straight into metrics, so if slowRTs
// fails, packetsSent and fastRTs are already overwritten; use the result only on true.
bool metrics_from_json(const ZVK_JSONValue *obj, VobrinGuestMetrics *metrics) {
    if (obj == nullptr || metrics == nullptr) return false;
    const struct {
        const char *key;
        uint32_t *out;
    } counts[] = {
        {"packetsSent", &metrics->packetsSent},
        {"fastRTs", &metrics->fastRTs},
        {"slowRTs", &metrics->slowRTs},
    };
    for (const auto &c : counts)
        if (!ZVK_JSONGetUInt(ZVK_JSONObjectGet(obj, c.key), c.out)) return false;
    const struct {
        const char *key;
        float *out;
    } floats[] = {
        {"encodeLatency", &metrics->encodeLatency},
        {"decodeLatency", &metrics->decodeLatency},
        {"networkLatency", &metrics->networkLatency},
        {"bitrate", &metrics->bitrate},
    };
    for (const auto &f : floats)
        if (!ZVK_JSONGetFloat(ZVK_JSONObjectGet(obj, f.key), f.out)) return false;
    return true;
}

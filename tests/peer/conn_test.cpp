/*
 * Builds stream connections with conn_create, moves data through the operations they carry, and
 * times how long conn_destroy holds the caller. VUD pairs talk through a relay that can drop or
 * silence traffic, so a test can choose what the host still has unacknowledged when it is
 * destroyed. A result under 2500 ms means the 5 s wait was skipped, since that bound lies well
 * clear of both outcomes. Some waiting tests move a fake clock while measuring in real time. The
 * last tests call the plain UDP transport and the metrics parser directly.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <future>
#include <thread>

#include "base/json.h"
#include "base/memory.h"
#include "fixtures/fake_clock.h"
#include "peer/conn.h"
#include "peer/vud.h"
#include "vud_fixture.h"

using namespace vudtest;

namespace {

// Host and client transports through the relay, each inside a connection.
struct ConnPair {
    // The relay is a member, so it is destroyed only after the destructor body has run; both
    // connections still have it while conn_destroy works.
    UdpRelay relay{kFingerprint, 11};
    stream_conn *host = nullptr;
    stream_conn *client = nullptr;
    ConnPair() {
        sockaddr_in6 ha, ca;
        int hs = loopback_socket(&ha), cs = loopback_socket(&ca);
        // The relay needs both socket addresses before it starts. The host then sends to its a
        // side and the client to its b side, which makes AtoB the direction from host to client.
        relay.start(ha, ca);
        vud_transport *h = nullptr, *c = nullptr;
        EXPECT_EQ(vud_create(hs, &relay.a_side(), nullptr, "h", kFingerprint, VUD_ROLE_HOST, &h),
                  0);
        EXPECT_EQ(vud_create(cs, &relay.b_side(), nullptr, "c", kFingerprint, VUD_ROLE_CLIENT, &c),
                  0);
        // From here conn_destroy is the only cleanup; the pair never destroys h or c itself.
        host = conn_create(VOBRIN_PROTO_VUD, h);
        client = conn_create(VOBRIN_PROTO_VUD, c);
        // Both ends exist before either wait begins, so a start that needs an answer from the peer
        // can finish.
        wait_started(h);
        wait_started(c);
    }
    ~ConnPair() {
        // host is null here if destroy_host already ran, and conn_destroy accepts null.
        conn_destroy(host);
        conn_destroy(client);
    }
    // The cast holds only because both connections were created around a vud_transport.
    vud_transport *vud(stream_conn *c) { return static_cast<vud_transport *>(c->transport); }
    // conn_destroy of host, timed in real milliseconds.
    double destroy_host() {
        double t0 = now_ms();
        conn_destroy(host);
        // Cleared so that the destructor does not destroy the same connection twice.
        host = nullptr;
        return now_ms() - t0;
    }
};

TEST(Conn, BuildsFromTheTable) {
    ConnPair pair;
    ASSERT_NE(pair.host, nullptr);
    EXPECT_EQ(pair.host->protocol, uint32_t{VOBRIN_PROTO_VUD});
    // VUD uses row 0 of the table for its three operations; SCTP uses row 1 in the next test.
    EXPECT_EQ(pair.host->read, transport_table.read[0]);
    EXPECT_EQ(pair.host->write, transport_table.write[0]);
    EXPECT_EQ(pair.host->destroy, transport_table.destroy[0]);
    EXPECT_NE(pair.host->write_mutex, nullptr);
    EXPECT_NE(pair.host->stream_stats[0].time, 0u);
    EXPECT_EQ(pair.host->stream_stats[1].time, pair.host->stream_stats[0].time);

    // One message through the operations, as the sessions move them.
    const uint8_t header[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const uint8_t body[5] = {'h', 'e', 'l', 'l', 'o'};
    // The caller holds write_mutex around write. The later tests leave it out because only the
    // test thread writes to their connections.
    ZVK_MutexLock(pair.host->write_mutex);
    EXPECT_EQ(pair.host->write(pair.host->transport, 0, header, 10, body, 5, 0), 0);
    ZVK_MutexUnlock(pair.host->write_mutex);
    uint8_t buf[32];
    uint32_t len = 0;
    // Header and body go in as two pieces but arrive as one message: 10 + 5 = 15 bytes, header
    // first.
    ASSERT_EQ(pair.client->read(pair.client->transport, 0, buf, sizeof buf, &len, 5000), 0);
    ASSERT_EQ(len, 15u);
    EXPECT_EQ(memcmp(buf, header, 10), 0);
    EXPECT_EQ(memcmp(buf + 10, body, 5), 0);
}

TEST(Conn, ProtocolsWithoutAVudWait) {
    // An SCTP connection takes its row and is destroyed without any wait.
    stream_conn *sctp = conn_create(VOBRIN_PROTO_SCTP, nullptr);
    ASSERT_NE(sctp, nullptr);
    EXPECT_EQ(sctp->read, transport_table.read[1]);
    EXPECT_EQ(sctp->write, transport_table.write[1]);
    EXPECT_EQ(sctp->destroy, transport_table.destroy[1]);
    double t0 = now_ms();
    conn_destroy(sctp);
    EXPECT_LT(now_ms() - t0, 2500.0); // well below the 5 s wait

    // Plain UDP and unknown protocols carry no record; nothing runs on a missing one.
    for (uint32_t protocol : {uint32_t{VOBRIN_PROTO_UDP}, 0u, 9u}) {
        SCOPED_TRACE(protocol);
        stream_conn *conn = conn_create(protocol, nullptr);
        ASSERT_NE(conn, nullptr);
        uint8_t buf[8] = {};
        // 77 is a marker: an unsupported read has to leave the length untouched, not set it to
        // zero.
        uint32_t len = 77;
        EXPECT_EQ(conn->read(conn->transport, 0, buf, sizeof buf, &len, 0), CONN_ERR_UNSUPPORTED);
        EXPECT_EQ(len, 77u);
        EXPECT_EQ(conn->write(conn->transport, 0, nullptr, 0, buf, sizeof buf, 0),
                  CONN_ERR_UNSUPPORTED);
        t0 = now_ms();
        conn_destroy(conn);
        EXPECT_LT(now_ms() - t0, 2500.0); // well below the 5 s wait
    }
    conn_destroy(nullptr);
}

// Packaging states are freed when made, and only then (the sanitizer sees leaks and double frees).
TEST(Conn, FreesPackagingState) {
    // A UDP connection without a transport leaves only the packaging states for conn_destroy to
    // release.
    stream_conn *conn = conn_create(VOBRIN_PROTO_UDP, nullptr);
    for (ts_state &ts : conn->ts) {
        ts.ts_buffer = static_cast<uint8_t *>(ZVK_Alloc(CONN_TS_BUFFER_SIZE, 1));
        // The flag goes with the buffer, marking it as made.
        ts.ts_buffer_made = 1;
    }
    // A reference to the pointer, so the new state is stored in the connection's own array and
    // conn_destroy can find it.
    for (mp4_state *&mp4 : conn->mp4_video) {
        mp4 = static_cast<mp4_state *>(ZVK_Alloc(1, sizeof(mp4_state)));
        mp4->buffer = static_cast<uint8_t *>(ZVK_Alloc(100, 1));
    }
    // Unlike the video states, this one is given no buffer, so both shapes pass through the
    // cleanup.
    conn->mp4_audio = static_cast<mp4_state *>(ZVK_Alloc(1, sizeof(mp4_state)));
    conn_destroy(conn);
}

TEST(ConnDestroy, ReturnsAtOnceWhenEverythingIsAcknowledged) {
    ConnPair pair;
    std::vector<uint8_t> m(5000, 7);
    for (uint8_t c = 0; c < 4; c++) {
        ASSERT_EQ(pair.host->write(pair.host->transport, c, nullptr, 0, m.data(), m.size(), 0), 0);
        ASSERT_EQ(pair.client->write(pair.client->transport, c, nullptr, 0, m.data(), m.size(), 0),
                  0);
    }
    std::vector<uint8_t> buf(m.size());
    // Only the host reads. The client leaves its messages unread, so the check below relies on
    // acknowledgements that do not wait for a read.
    for (uint8_t c = 0; c < 4; c++)
        ASSERT_EQ(pair.host->read(pair.host->transport, c, buf.data(), buf.size(), nullptr, 5000),
                  0);
    vud_transport *t = pair.vud(pair.host);
    // The host has nothing outstanding once peer_ack has caught up with next_seq on each channel.
    // acks_current must also be nonzero before the destroy is timed, or it could still find work
    // to wait for.
    ASSERT_TRUE(eventually([&] {
        for (auto &ch : t->channels)
            if (ch.peer_ack.load() != ch.next_seq.load()) return false;
        return t->acks_current.load() != 0;
    }));
    EXPECT_LT(pair.destroy_host(), 2500.0); // well below the 5 s wait
}

// The peer keeps talking but never acknowledges the data: the wait gives up after 5 s.
TEST(ConnDestroy, GivesUpAfterFiveSecondsWhenThePeerDoesNotAcknowledge) {
    ConnPair pair;
    // Only channel 1 data from host to client is dropped. Other packets still pass, so the host
    // keeps hearing from its peer and the silence rule does not cut the wait short.
    ASSERT_TRUE(pair.relay.add_rule(RelayDir::AtoB, "drop DATA ch1"));
    std::vector<uint8_t> m(100, 1);
    ASSERT_EQ(pair.host->write(pair.host->transport, 1, nullptr, 0, m.data(), m.size(), 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double took = pair.destroy_host();
    // 100 ms of slack below the 5 s limit.
    EXPECT_GE(took, 4900.0);
    EXPECT_LT(took, 30000.0); // it ends; how soon after 5 s depends on the machine's load
}

// A peer silent for 5 s or more is not waited for.
TEST(ConnDestroy, ReturnsAtOnceWhenThePeerVanished) {
    // Declared before the pair and so destroyed after it; the transports never outlive the fake
    // clock.
    FakeClock clock;
    ConnPair pair;
    pair.relay.blackout(true);
    std::vector<uint8_t> m(100, 1);
    ASSERT_EQ(pair.host->write(pair.host->transport, 1, nullptr, 0, m.data(), m.size(), 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // 5100 ms is just past the 5 s silence limit. The short real sleeps on either side give the
    // transport time to run before and after the jump.
    clock.advance_ms(5100);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Runs on another thread because a wait measured on the fake clock would not end by itself;
    // this thread must stay free to advance it.
    auto done = std::async(std::launch::async, [&] { return pair.destroy_host(); });
    if (done.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        ADD_FAILURE() << "conn_destroy waited for a vanished peer";
        clock.advance_ms(10000); // let the 5 s limit release it
    }
    // If the wait did happen, the release came only after 3 s, so the measured time is over 2500
    // ms and this check fails as well.
    EXPECT_LT(done.get(), 2500.0);
}

// A closed transport is not waited for either.
TEST(ConnDestroy, ReturnsAtOnceWhenTheTransportHasEnded) {
    FakeClock clock;
    ConnPair pair;
    pair.relay.blackout(true);
    std::vector<uint8_t> m(100, 1);
    ASSERT_EQ(pair.host->write(pair.host->transport, 1, nullptr, 0, m.data(), m.size(), 0), 0);
    clock.advance_ms(61000);
    // The transport ends itself after the 61 s jump, but not at that instant. Polling for the end
    // code ensures that conn_destroy meets an ended transport and not merely a silent one.
    ASSERT_TRUE(eventually([&] { return pair.vud(pair.host)->end_code.load() == VUD_END_SILENT; }));
    EXPECT_LT(pair.destroy_host(), 2500.0);
}

// Receives on a loopback socket and reports the size of each datagram, which shows how a write was
// split up.
struct UdpSink {
    int fd;
    sockaddr_in6 addr;
    UdpSink() { fd = loopback_socket(&addr); }
    ~UdpSink() { close(fd); }
    std::vector<size_t> sizes() {
        std::vector<size_t> out;
        uint8_t buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // Stops after 200 ms without a datagram, so the count needs no advance knowledge; a
            // poll error ends the loop too.
            if (poll(&p, 1, 200) != 1) return out;
            out.push_back(static_cast<size_t>(recv(fd, buf, sizeof buf, 0)));
        }
    }
};

TEST(UdpTransport, WritesTheBodyInDatagrams) {
    UdpSink sink;
    auto *t = static_cast<udp_transport *>(ZVK_Alloc(1, sizeof(udp_transport)));
    sockaddr_in6 local;
    t->socket = loopback_socket(&local);
    t->peer = sink.addr;
    t->largest_datagram = 500;
    std::vector<uint8_t> body(1200, 3);
    const uint8_t header[4] = {1, 2, 3, 4};
    EXPECT_EQ(udp_write(t, 2, header, 4, body.data(), body.size(), 0), 0);
    // With a limit of 500, the 1200 body bytes leave as 500 + 500 + 200. The 4 header bytes appear
    // in none of the sizes, because only the body is sent.
    EXPECT_EQ(sink.sizes(), (std::vector<size_t>{500, 500, 200}));
    uint32_t len = 0;
    uint8_t buf[8];
    EXPECT_EQ(udp_read(t, 0, buf, sizeof buf, &len, 0), CONN_ERR_UNSUPPORTED);

    int fd = t->socket;
    // A descriptor of -1 makes the send fail with EBADF. The error is folded into the result as
    // -800000 minus errno, so an errno of 9 would give -800009.
    t->socket = -1;
    EXPECT_EQ(udp_write(t, 0, nullptr, 0, body.data(), 10, 0), -800000 - EBADF);
    // Put back so that udp_destroy closes the real socket; fd keeps the number for the check after
    // t is gone.
    t->socket = fd;
    udp_destroy(t);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    udp_destroy(nullptr);
}

TEST(Metrics, ReadsSevenNumbersInOrder) {
    ZVK_JSONValue *all = ZVK_JSONParse(
        R"({"packetsSent":10,"fastRTs":2,"slowRTs":3,"encodeLatency":1.5,"decodeLatency":2.5,)"
        R"("networkLatency":30.25,"bitrate":8})");
    VobrinGuestMetrics m{};
    // queuedFrames is not one of the seven JSON numbers, so the parser must keep the value already
    // there.
    m.queuedFrames = 42;
    ASSERT_TRUE(metrics_from_json(all, &m));
    EXPECT_EQ(m.packetsSent, 10u);
    EXPECT_EQ(m.fastRTs, 2u);
    EXPECT_EQ(m.slowRTs, 3u);
    EXPECT_FLOAT_EQ(m.encodeLatency, 1.5f);
    EXPECT_FLOAT_EQ(m.decodeLatency, 2.5f);
    EXPECT_FLOAT_EQ(m.networkLatency, 30.25f);
    EXPECT_FLOAT_EQ(m.bitrate, 8.0f);
    EXPECT_EQ(m.queuedFrames, 42u);
    ZVK_JSONDestroy(&all);

    // Expected fields after a failed parse. Reading stops at the first missing or mistyped number:
    // in the first case slowRTs is absent, so packets and fast become 10 and 2, while encode stays
    // 99 although the JSON holds 1.5.
    struct Case {
        const char *json;
        uint32_t packets, fast, slow;
        float encode;
    } cases[] = {
        {R"({"packetsSent":10,"fastRTs":2,"encodeLatency":1.5})", 10, 2, 99, 99},
        {R"({"packetsSent":10,"fastRTs":"2","slowRTs":3})", 10, 99, 99, 99},
        {R"({"packetsSent":1,"fastRTs":2,"slowRTs":3,"encodeLatency":null})", 1, 2, 3, 99},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        ZVK_JSONValue *doc = ZVK_JSONParse(c.json);
        // Filled with 99 so that a field the parser never reached can be told from one it wrote.
        VobrinGuestMetrics mm{99, 99, 99, 99, 99, 99, 99, 99};
        EXPECT_FALSE(metrics_from_json(doc, &mm));
        EXPECT_EQ(mm.packetsSent, c.packets);
        EXPECT_EQ(mm.fastRTs, c.fast);
        EXPECT_EQ(mm.slowRTs, c.slow);
        EXPECT_EQ(mm.encodeLatency, c.encode);
        EXPECT_EQ(mm.bitrate, 99.0f);
        EXPECT_EQ(mm.queuedFrames, 99u);
        ZVK_JSONDestroy(&doc);
    }
}

} // namespace

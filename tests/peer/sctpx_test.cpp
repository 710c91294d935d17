// SCTP over DTLS between two real transports on loopback, joined through the impairment relay.
#include "peer/sctpx.h"

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <usrsctp.h>

#include "fixtures/udp_relay.h"
#include "peer/conn.h"
#include "peer/credentials.h"
#include "peer/sdk_log.h"
#include "peer/stun.h"
#include "peer_fixture.h"
#include "sctpx_fixture.h"

namespace {

using namespace peertest;
using namespace sctpxtest;

// SDK log lines, for the library's own failure reports.
struct SdkLog {
    static std::mutex mu;
    static std::vector<std::string> lines;
    static void hook(uint32_t, const char *format, va_list args, void *) {
        char line[1024];
        vsnprintf(line, sizeof line, format, args);
        std::lock_guard<std::mutex> lock(mu);
        lines.push_back(line);
    }
    SdkLog() { sdk_log_set_hook(hook, nullptr); }
    ~SdkLog() { sdk_log_set_hook(nullptr, nullptr); }
    bool contains(const std::string &text) {
        std::lock_guard<std::mutex> lock(mu);
        for (const std::string &l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};
std::mutex SdkLog::mu;
std::vector<std::string> SdkLog::lines;

// Reads one message, waiting up to timeout_ms in 50 ms steps; the last status.
int32_t read_message(sctpx_transport *t, uint8_t channel, std::vector<uint8_t> *out,
                     int timeout_ms) {
    static thread_local std::vector<uint8_t> buf(1 << 21);
    double end = now_ms() + timeout_ms;
    int32_t r;
    do {
        uint32_t len = 0;
        r = sctpx_recv(t, channel, buf.data(), static_cast<uint32_t>(buf.size()), &len, 50);
        if (r == 0) {
            out->assign(buf.begin(), buf.begin() + len);
            return 0;
        }
    } while (r == SCTPX_TIMEOUT && now_ms() < end);
    return r;
}

// Writes, retrying while there is no room (2000); the last status.
int32_t write_message(sctpx_transport *t, uint8_t channel, const std::vector<uint8_t> &header,
                      const std::vector<uint8_t> &body, int timeout_ms = 60000) {
    double end = now_ms() + timeout_ms;
    int32_t r;
    do {
        r = sctpx_send(t, channel, header.empty() ? nullptr : header.data(),
                       static_cast<uint32_t>(header.size()), body.data(),
                       static_cast<uint32_t>(body.size()), 0);
        if (r != SCTPX_TIMEOUT) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (now_ms() < end);
    return r;
}

std::vector<uint8_t> text(const std::string &s) {
    return {s.begin(), s.end()};
}

// Message i of a stream: a 13-byte header naming the channel and index, then a body whose size
// and bytes follow from both.
std::vector<uint8_t> message_header(uint8_t channel, uint32_t i) {
    std::vector<uint8_t> h(13, 0xA5);
    h[0] = channel;
    memcpy(h.data() + 1, &i, 4);
    return h;
}
std::vector<uint8_t> message_body(uint8_t channel, uint32_t i) {
    std::vector<uint8_t> b(1 + (i * 2654435761u + channel * 977u) % 9000);
    for (size_t k = 0; k < b.size(); k++)
        b[k] = static_cast<uint8_t>(k * 31 + i * 7 + channel);
    return b;
}

TEST(SctpxTest, OrderedCompleteDeliveryOnAllChannelsUnderLossReorderingAndDuplication) {
    Pair pair(7);
    RelayImpairment imp;
    imp.loss = 0.05;
    imp.reorder = 0.05;
    imp.reorder_ms = 8;
    imp.duplicate = 0.05;
    pair.relay.set(RelayDir::AtoB, imp);
    pair.relay.set(RelayDir::BtoA, imp);
    pair.start();
    SCOPED_TRACE("relay seed " + std::to_string(pair.relay.seed()));

    // Writing starts before the association is up: those messages are queued and go first.
    constexpr uint32_t kMessages = 150;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (sctpx_transport *from : {pair.host, pair.client}) {
        sctpx_transport *to = from == pair.host ? pair.client : pair.host;
        for (uint8_t c = 0; c < SCTPX_CHANNELS; c++) {
            threads.emplace_back([&failures, from, c] {
                for (uint32_t i = 0; i < kMessages; i++) {
                    int32_t r = write_message(from, c, message_header(c, i), message_body(c, i));
                    if (r != 0) {
                        ADD_FAILURE() << "write ch" << int(c) << " #" << i << " = " << r;
                        failures++;
                        return;
                    }
                }
            });
            threads.emplace_back([&failures, to, c] {
                for (uint32_t i = 0; i < kMessages; i++) {
                    std::vector<uint8_t> got;
                    int32_t r = read_message(to, c, &got, 90000);
                    std::vector<uint8_t> want = message_header(c, i);
                    std::vector<uint8_t> body = message_body(c, i);
                    want.insert(want.end(), body.begin(), body.end());
                    if (r != 0 || got != want) {
                        uint32_t index = 0;
                        if (got.size() >= 5) memcpy(&index, got.data() + 1, 4);
                        ADD_FAILURE() << "read ch" << int(c) << " #" << i << " = " << r << ", got "
                                      << got.size() << " bytes, index " << index;
                        failures++;
                        return;
                    }
                }
            });
        }
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // Nothing beyond what was sent.
    std::vector<uint8_t> extra;
    for (uint8_t c = 0; c < SCTPX_CHANNELS; c++) {
        EXPECT_EQ(read_message(pair.host, c, &extra, 0), SCTPX_TIMEOUT);
        EXPECT_EQ(read_message(pair.client, c, &extra, 0), SCTPX_TIMEOUT);
    }
    EXPECT_GT(pair.relay.counters(RelayDir::AtoB).dropped, 0u);
    EXPECT_GT(pair.relay.counters(RelayDir::BtoA).duplicated, 0u);
}

// Either side may be the one told a fingerprint that the peer's certificate does not have.
struct MismatchCase {
    const char *name;
    bool host_misled;
};
void PrintTo(const MismatchCase &c, std::ostream *os) {
    *os << c.name;
}

class SctpxMismatchTest : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(SctpxMismatchTest, PeerWithOtherCertificateIsRefusedBeforeAnyMessage) {
    Pair pair(3);
    Side stranger;
    if (GetParam().host_misled)
        pair.host_expects = stranger.creds.fingerprint;
    else
        pair.client_expects = stranger.creds.fingerprint;
    pair.start();
    sctpx_transport *misled = GetParam().host_misled ? pair.host : pair.client;
    sctpx_transport *other = GetParam().host_misled ? pair.client : pair.host;

    // The honest side writes on every channel from the start.
    for (uint8_t c = 0; c < SCTPX_CHANNELS; c++)
        EXPECT_EQ(sctpx_send(other, c, nullptr, 0, text("hello").data(), 5, 0), 0);

    ASSERT_TRUE(eventually([&] { return misled->end_code.load() != 0; }, 30000));
    EXPECT_EQ(misled->end_code.load(), SCTPX_ERR_FINGERPRINT);
    EXPECT_EQ(misled->handshake_done.load(), 0);
    EXPECT_EQ(misled->assoc_up.load(), 0);
    // Give anything in flight time to arrive: nothing is delivered on either side.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::vector<uint8_t> got;
    for (uint8_t c = 0; c < SCTPX_CHANNELS; c++) {
        EXPECT_EQ(read_message(misled, c, &got, 0), SCTPX_ERR_FINGERPRINT);
        EXPECT_EQ(ZVK_QueueCount(misled->channels[c].recv_queue), 0u);
        EXPECT_EQ(read_message(other, c, &got, 0), SCTPX_TIMEOUT);
    }
    EXPECT_EQ(other->assoc_up.load(), 0);
    EXPECT_EQ(sctpx_send(misled, 0, nullptr, 0, text("x").data(), 1, 0), SCTPX_ERR_FINGERPRINT);
}

INSTANTIATE_TEST_SUITE_P(Sides, SctpxMismatchTest,
                         ::testing::Values(MismatchCase{"host_misled", true},
                                           MismatchCase{"client_misled", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The last flight of either side is lost once. Without cookie exchange each side sends two
// flights: the DTLS server its hello flight, then ChangeCipherSpec and Finished; the DTLS
// client its hello, then its key exchange ending in Finished. The second datagram each way is
// therefore that side's last flight.
struct LostFlightCase {
    const char *name;
    RelayDir dir;
};
void PrintTo(const LostFlightCase &c, std::ostream *os) {
    *os << c.name;
}

class SctpxLostFlightTest : public ::testing::TestWithParam<LostFlightCase> {};

TEST_P(SctpxLostFlightTest, HandshakeCompletesWhenLastFlightIsLost) {
    Pair pair(5);
    RelayDir dir = GetParam().dir;
    UdpRelay *relay = &pair.relay;
    std::atomic<int> seen{0};
    std::atomic<uint32_t> dropped_size{0};
    // The observer runs before the rules, so a rule added there drops that very datagram.
    pair.relay.set_observer([&seen, &dropped_size, dir, relay](const RelayPacket &p) {
        if (p.dir != dir || p.stun) return;
        if (++seen == 2) {
            dropped_size = p.size;
            relay->add_rule(dir, "drop ANY once");
        }
    });
    pair.start();
    ASSERT_TRUE(pair.wait_up(30000));
    EXPECT_EQ(pair.relay.counters(dir).rule_drops, 1u);
    if (dir == RelayDir::BtoA) {
        // ChangeCipherSpec and Finished alone: the server's last flight, not its hello.
        EXPECT_LT(dropped_size.load(), 200u);
    }
    std::vector<uint8_t> got;
    ASSERT_EQ(write_message(pair.host, 0, {}, text("ping")), 0);
    ASSERT_EQ(read_message(pair.client, 0, &got, 10000), 0);
    EXPECT_EQ(got, text("ping"));
    ASSERT_EQ(write_message(pair.client, 3, {}, text("pong")), 0);
    ASSERT_EQ(read_message(pair.host, 3, &got, 10000), 0);
    EXPECT_EQ(got, text("pong"));
}

INSTANTIATE_TEST_SUITE_P(Flights, SctpxLostFlightTest,
                         ::testing::Values(LostFlightCase{"server_final", RelayDir::BtoA},
                                           LostFlightCase{"client_final", RelayDir::AtoB}),
                         [](const auto &info) { return std::string(info.param.name); });

struct Tunable {
    const char *name;
    uint32_t (*get)();
    uint32_t want;
};

void expect_tunables() {
    const Tunable tunables[] = {
        {"mbuf_threshold_count", usrsctp_sysctl_get_sctp_mbuf_threshold_count, 100},
        {"add_more_threshold", usrsctp_sysctl_get_sctp_add_more_threshold, 32},
        {"asoc_free_resc_limit", usrsctp_sysctl_get_sctp_asoc_free_resc_limit, 50},
        {"system_free_resc_limit", usrsctp_sysctl_get_sctp_system_free_resc_limit, 500},
        {"sendspace", usrsctp_sysctl_get_sctp_sendspace, 10485760},
        {"recvspace", usrsctp_sysctl_get_sctp_recvspace, 10485760},
        {"sack_freq_default", usrsctp_sysctl_get_sctp_sack_freq_default, 1},
        {"delayed_sack_time_default", usrsctp_sysctl_get_sctp_delayed_sack_time_default, 30},
        {"enable_sack_immediately", usrsctp_sysctl_get_sctp_enable_sack_immediately, 1},
        {"max_burst_default", usrsctp_sysctl_get_sctp_max_burst_default, 0},
        {"use_cwnd_based_maxburst", usrsctp_sysctl_get_sctp_use_cwnd_based_maxburst, 0},
        {"max_chunks_on_queue", usrsctp_sysctl_get_sctp_max_chunks_on_queue, 2048},
        {"ecn_enable", usrsctp_sysctl_get_sctp_ecn_enable, 0},
    };
    for (const Tunable &t : tunables)
        EXPECT_EQ(t.get(), t.want) << t.name;
}

void exchange_one(Pair &pair) {
    ASSERT_TRUE(pair.wait_up());
    std::vector<uint8_t> got;
    ASSERT_EQ(write_message(pair.client, 2, {}, text("audio")), 0);
    ASSERT_EQ(read_message(pair.host, 2, &got, 10000), 0);
    EXPECT_EQ(got, text("audio"));
}

// Earlier transports of this process are all gone, so the library starts unset.
TEST(SctpxTest, LibraryIsSetUpOnceAndFinishedWithTheLastTransport) {
    ASSERT_FALSE(sctpx_library_running());
    const uint32_t inits = sctpx_library_inits();
    {
        Pair pair;
        pair.start();
        EXPECT_EQ(sctpx_library_inits(), inits + 1);
        EXPECT_EQ(sctpx_live_users(), 2u);
        expect_tunables();
        exchange_one(pair);
        pair.destroy_host();
        EXPECT_EQ(sctpx_live_users(), 1u);
        EXPECT_TRUE(sctpx_library_running());
        pair.destroy_client();
        EXPECT_EQ(sctpx_live_users(), 0u);
        EXPECT_FALSE(sctpx_library_running());
    }
    {
        // Set up again with the same tunables, and it carries traffic.
        Pair pair;
        pair.start();
        EXPECT_EQ(sctpx_library_inits(), inits + 2);
        expect_tunables();
        exchange_one(pair);
    }
    EXPECT_FALSE(sctpx_library_running());
}

TEST(SctpxTest, FailedFinishNeverLeadsToSettingUpAgain) {
    SdkLog log;
    ASSERT_FALSE(sctpx_library_running());
    const uint32_t inits = sctpx_library_inits();
    struct socket *foreign = nullptr;
    {
        Pair pair;
        pair.start();
        exchange_one(pair);
        // An endpoint that is not ours keeps the library from finishing.
        foreign = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
        ASSERT_NE(foreign, nullptr);
    }
    EXPECT_EQ(sctpx_live_users(), 0u);
    EXPECT_TRUE(sctpx_library_running());
    EXPECT_TRUE(log.contains("* sctpx_global_destroy/usrsctp_finish[70] = -1"));
    {
        // The next transports use the library as it runs.
        Pair pair;
        pair.start();
        EXPECT_EQ(sctpx_library_inits(), inits + 1);
        exchange_one(pair);
        usrsctp_close(foreign);
    }
    EXPECT_FALSE(sctpx_library_running());
    EXPECT_EQ(sctpx_library_inits(), inits + 1);
}

TEST(SctpxTest, FullSendBufferAnswersNoRoomAndLosesNothing) {
    Pair pair(11);
    pair.start();
    ASSERT_TRUE(pair.wait_up());
    // The client hears nothing, so nothing the host sends is acknowledged.
    pair.relay.blackout(RelayDir::AtoB, true);
    std::vector<uint8_t> body(1 << 20);
    uint32_t accepted = 0;
    int32_t r = 0;
    for (int i = 0; i < 40; i++) {
        std::vector<uint8_t> header = message_header(1, accepted);
        r = sctpx_send(pair.host, 1, header.data(), 13, body.data(),
                       static_cast<uint32_t>(body.size()), 0);
        if (r != 0) break;
        accepted++;
    }
    EXPECT_EQ(r, SCTPX_TIMEOUT);
    EXPECT_GT(accepted, 0u);
    RecordProperty("accepted_before_no_room", static_cast<int>(accepted));
    EXPECT_EQ(pair.host->end_code.load(), 0);
    pair.relay.blackout(RelayDir::AtoB, false);
    // One more once there is room again, then everything arrives in order.
    std::vector<uint8_t> header = message_header(1, accepted);
    ASSERT_EQ(sctpx_send(pair.host, 1, header.data(), 13, body.data(),
                         static_cast<uint32_t>(body.size()), 0) == 0 ||
                  write_message(pair.host, 1, header, body) == 0,
              true);
    for (uint32_t i = 0; i <= accepted; i++) {
        std::vector<uint8_t> got;
        ASSERT_EQ(read_message(pair.client, 1, &got, 60000), 0) << "message " << i;
        ASSERT_EQ(got.size(), 13 + body.size());
        uint32_t index;
        memcpy(&index, got.data() + 1, 4);
        EXPECT_EQ(index, i);
    }
}

TEST(SctpxTest, MessageShapesAndQueuedWriteOfAnIdleWriter) {
    Pair pair;
    pair.start();
    // Written before the association is up, and nothing after: it must still arrive.
    ASSERT_EQ(sctpx_send(pair.client, 0, nullptr, 0, text("join").data(), 4, 0), 0);
    std::vector<uint8_t> got;
    ASSERT_EQ(read_message(pair.host, 0, &got, 30000), 0);
    EXPECT_EQ(got, text("join"));

    // A header alone is a message; a missing body with a length sends nothing; header and body
    // arrive as one message (only the low byte of the header length counts).
    std::vector<uint8_t> header = message_header(1, 42);
    EXPECT_EQ(sctpx_send(pair.host, 1, header.data(), 13, nullptr, 0, 0), 0);
    EXPECT_EQ(sctpx_send(pair.host, 1, header.data(), 13, nullptr, 7, 0), 0);
    EXPECT_EQ(sctpx_send(pair.host, 1, header.data(), 0x100 + 13, text("frame").data(), 5, 0), 0);
    ASSERT_EQ(read_message(pair.client, 1, &got, 10000), 0);
    EXPECT_EQ(got, header);
    ASSERT_EQ(read_message(pair.client, 1, &got, 10000), 0);
    std::vector<uint8_t> want = header;
    want.insert(want.end(), {'f', 'r', 'a', 'm', 'e'});
    EXPECT_EQ(got, want);

    // A message too large for the destination is gone; the next read has the one after it.
    EXPECT_EQ(write_message(pair.host, 3, {}, text("too large")), 0);
    EXPECT_EQ(write_message(pair.host, 3, {}, text("fits")), 0);
    uint8_t small[5];
    uint32_t len = 0;
    ASSERT_TRUE(eventually([&] { return ZVK_QueueCount(pair.client->channels[3].recv_queue) == 2; },
                           10000));
    EXPECT_EQ(sctpx_recv(pair.client, 3, small, sizeof small, &len, 1000), SCTPX_ERR_TOO_SMALL);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(sctpx_recv(pair.client, 3, small, sizeof small, &len, 1000), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(small), len), "fits");

    // Bad arguments.
    EXPECT_EQ(sctpx_recv(pair.client, 0, small, sizeof small, nullptr, 0), SCTPX_ERR_BAD_ARG);
    EXPECT_EQ(sctpx_recv(pair.client, 4, small, sizeof small, &len, 0), SCTPX_ERR_CHANNEL);
    EXPECT_EQ(sctpx_send(pair.client, 4, nullptr, 0, small, 1, 0), SCTPX_ERR_CHANNEL);
    sctpx_destroy(nullptr);

    // Destroyed: the other side keeps its data; this side's code is the end code.
    pair.destroy_host();
    EXPECT_EQ(pair.client->end_code.load(), 0);
}

TEST(SctpxTest, ConnectivityChecksAreAnsweredBeforeAndAfterTheHandshake) {
    Pair pair;
    std::atomic<int> answers{0};
    pair.relay.set_observer([&answers](const RelayPacket &p) {
        if (p.dir == RelayDir::BtoA && p.stun) answers++;
    });
    // A blackout towards the client holds its handshake back.
    pair.relay.blackout(RelayDir::AtoB, true);
    pair.start();
    sockaddr_in6 me;
    int probe = loopback_socket(&me);
    sockaddr_in6 client_addr;
    socklen_t alen = sizeof client_addr;
    getsockname(pair.cs, reinterpret_cast<sockaddr *>(&client_addr), &alen);
    char port_text[8];
    snprintf(port_text, sizeof port_text, "%u", ntohs(client_addr.sin6_port));
    ice_creds local{}, remote{};
    snprintf(local.ice_ufrag, sizeof local.ice_ufrag, "host");
    snprintf(remote.ice_ufrag, sizeof remote.ice_ufrag, "clnt");
    snprintf(remote.ice_pwd, sizeof remote.ice_pwd, "clientpwd");
    auto check = [&](const char *pwd) {
        stun_send_request(probe, "::1", ntohs(client_addr.sin6_port), nullptr, 64, &local, &remote,
                          pwd, nullptr);
    };
    check("clientpwd");
    ASSERT_TRUE(eventually([&] { return answers.load() == 1; }, 5000));
    EXPECT_EQ(pair.client->handshake_done.load(), 0);
    check("wrongpwd"); // not answered
    pair.relay.blackout(RelayDir::AtoB, false);
    ASSERT_TRUE(pair.wait_up());
    check("clientpwd");
    ASSERT_TRUE(eventually([&] { return answers.load() == 2; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(answers.load(), 2);
    close(probe);
}

TEST(SctpxTest, CarriedByAConnectionAndDestroyedWithoutWaiting) {
    Pair pair;
    pair.start();
    stream_conn *host = conn_create(VOBRIN_PROTO_SCTP, pair.host);
    stream_conn *client = conn_create(VOBRIN_PROTO_SCTP, pair.client);
    ASSERT_NE(host, nullptr);
    ASSERT_NE(client, nullptr);
    pair.host = pair.client = nullptr; // the connections own them now
    ASSERT_EQ(host->write(host->transport, 0, nullptr, 0, text("hello").data(), 5, 0), 0);
    uint8_t buf[16];
    uint32_t len = 0;
    int32_t r = SCTPX_TIMEOUT;
    for (int i = 0; i < 300 && r == SCTPX_TIMEOUT; i++)
        r = client->read(client->transport, 0, buf, sizeof buf, &len, 100);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), "hello");
    // Unlike VUD, nothing waits for acknowledgements (that wait takes up to 5 s).
    double t0 = now_ms();
    conn_destroy(host);
    conn_destroy(client);
    EXPECT_LT(now_ms() - t0, 9000.0); // below two 5 s waits
    EXPECT_EQ(sctpx_live_users(), 0u);
}

TEST(SctpxTest, WritesBeforeTheAssociationAreBoundedThenDeliveredInOrder) {
    Pair pair;
    // Nothing reaches the client yet, so the association cannot come up.
    pair.relay.blackout(RelayDir::AtoB, true);
    pair.start();
    for (uint32_t i = 0; i < SCTPX_QUEUE_LENGTH; i++) {
        std::vector<uint8_t> header = message_header(2, i);
        ASSERT_EQ(sctpx_send(pair.host, 2, header.data(), 13, text("pcm").data(), 3, 0), 0) << i;
    }
    std::vector<uint8_t> header = message_header(2, SCTPX_QUEUE_LENGTH);
    EXPECT_EQ(sctpx_send(pair.host, 2, header.data(), 13, text("pcm").data(), 3, 0), SCTPX_TIMEOUT);
    EXPECT_EQ(pair.host->end_code.load(), 0);
    pair.relay.blackout(RelayDir::AtoB, false);
    ASSERT_TRUE(pair.wait_up());
    auto expect_message = [&](uint32_t i) {
        std::vector<uint8_t> got;
        ASSERT_EQ(read_message(pair.client, 2, &got, 30000), 0) << i;
        ASSERT_EQ(got.size(), 16u);
        uint32_t index;
        memcpy(&index, got.data() + 1, 4);
        ASSERT_EQ(index, i);
    };
    for (uint32_t i = 0; i < SCTPX_QUEUE_LENGTH; i++)
        expect_message(i);
    // The receive queue holds 1,000 too: this one is written once there is room for it.
    ASSERT_EQ(write_message(pair.host, 2, header, text("pcm")), 0);
    expect_message(SCTPX_QUEUE_LENGTH);
}

} // namespace

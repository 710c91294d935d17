#include <gtest/gtest.h>

#include <stdarg.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fake_clock.h"
#include "fixtures/impaired_link.h"
#include "peer/sdk_log.h"
#include "peer/vud.h"
#include "vud_fixture.h"

using namespace vudtest;

namespace {

// Message i of channel c: its index in the first four bytes, then a pattern of both.
std::vector<uint8_t> make_message(uint8_t c, uint32_t i, uint32_t size) {
    std::vector<uint8_t> m(size);
    for (uint32_t j = 0; j < size; j++)
        m[j] = static_cast<uint8_t>(i * 31 + j * 7 + c * 13 + (j >> 8));
    for (uint32_t j = 0; j < 4 && j < size; j++)
        m[j] = static_cast<uint8_t>(i >> (8 * j));
    return m;
}

// Sizes chosen to land on and beside the fragment edges.
const uint32_t kSizes[] = {4, 100, 1189, 1190, 1193, 2382, 2383, 4000, 20000, 70000};

int32_t write_retrying(vud_transport *t, uint8_t c, const uint8_t *hdr, uint32_t hlen,
                       const uint8_t *body, uint32_t blen, double deadline) {
    while (true) {
        int32_t r = vud_write(t, c, hdr, hlen, body, blen, 0);
        if (r != VUD_TIMEOUT || now_ms() > deadline) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct DeliveryCase {
    double loss;
    uint32_t messages;
};

// Sends messages on all four channels from host to client, and on channel 0 with a header the
// other way, and checks that each arrives once, intact and in order.
void run_delivery(vud_transport *host, vud_transport *client, uint32_t messages,
                  bool expect_resends) {
    double deadline = now_ms() + 90000;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (uint8_t c = 0; c < 4; c++) {
        // Host to client on every channel; channel 0 also the other way, with a header.
        threads.emplace_back([&, c] {
            for (uint32_t i = 0; i < messages; i++) {
                auto m = make_message(c, i, kSizes[(i + c) % std::size(kSizes)]);
                if (write_retrying(host, c, nullptr, 0, m.data(), m.size(), deadline) != 0)
                    failures++;
            }
        });
        threads.emplace_back([&, c] {
            std::vector<uint8_t> buf(100000);
            for (uint32_t i = 0; i < messages && now_ms() < deadline;) {
                uint32_t len = 0;
                int32_t r = vud_read(client, c, buf.data(), buf.size(), &len, 100);
                if (r == VUD_TIMEOUT) continue;
                auto want = make_message(c, i, kSizes[(i + c) % std::size(kSizes)]);
                if (r != 0 || len != want.size() || memcmp(buf.data(), want.data(), len) != 0) {
                    ADD_FAILURE() << "channel " << int(c) << " message " << i << " r " << r
                                  << " len " << len;
                    failures++;
                    return;
                }
                i++;
            }
        });
    }
    const uint8_t header[13] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3};
    threads.emplace_back([&] {
        for (uint32_t i = 0; i < messages; i++) {
            auto m = make_message(9, i, 50 + i * 97);
            if (write_retrying(client, 0, header, 13, m.data(), m.size(), deadline) != 0)
                failures++;
        }
    });
    threads.emplace_back([&] {
        std::vector<uint8_t> buf(100000);
        for (uint32_t i = 0; i < messages && now_ms() < deadline;) {
            uint32_t len = 0;
            int32_t r = vud_read(host, 0, buf.data(), buf.size(), &len, 100);
            if (r == VUD_TIMEOUT) continue;
            auto m = make_message(9, i, 50 + i * 97);
            if (r != 0 || len != 13 + m.size() || memcmp(buf.data(), header, 13) != 0 ||
                memcmp(buf.data() + 13, m.data(), m.size()) != 0) {
                ADD_FAILURE() << "reverse message " << i << " r " << r << " len " << len;
                failures++;
                return;
            }
            i++;
        }
    });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LT(now_ms(), deadline) << "delivery did not finish";
    // Nothing more than what was sent arrives.
    uint8_t buf[16];
    for (uint8_t c = 0; c < 4; c++)
        EXPECT_EQ(vud_read(client, c, buf, sizeof buf, nullptr, 0), VUD_TIMEOUT);
    if (expect_resends) {
        uint32_t resent = 0;
        for (auto &ch : host->channels)
            resent += ch.fast_retransmits.load() + ch.timed_retransmits.load();
        EXPECT_GT(resent, 0u);
    }
}

class VudDelivery : public ::testing::TestWithParam<DeliveryCase> {};

// Loss, jitter, reordering and duplication in both directions.
TEST_P(VudDelivery, OrderedCompleteOnAllChannels) {
    DeliveryCase dc = GetParam();
    Pair pair(1000 + static_cast<uint64_t>(dc.loss * 100));
    RelayImpairment imp;
    imp.loss = dc.loss;
    imp.jitter_ms = 1;
    imp.reorder = 0.05;
    imp.reorder_ms = 4;
    imp.duplicate = 0.03;
    pair.relay.set(RelayDir::AtoB, imp);
    pair.relay.set(RelayDir::BtoA, imp);
    SCOPED_TRACE("relay seed " + std::to_string(pair.relay.seed()));
    run_delivery(pair.host, pair.client, dc.messages, dc.loss > 0);
}

// Bursts of loss, flipped bits, cut datagrams, a narrow bottleneck with a short queue, and a
// blackout of a second.
TEST(VudDeliveryHarsh, CorruptTruncatedBurstyRateLimited) {
    Pair pair(77);
    RelayImpairment imp;
    imp.burst_enter = 0.01;
    imp.burst_leave = 0.3;
    imp.corrupt = 0.02;
    imp.truncate = 0.02;
    imp.delay_ms = 3;
    imp.jitter_ms = 2;
    imp.rate_bps = 80000000;
    imp.queue_bytes = 128 * 1024;
    pair.relay.set(RelayDir::AtoB, imp);
    pair.relay.set(RelayDir::BtoA, imp);
    std::thread blackout([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pair.relay.blackout(true);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        pair.relay.blackout(false);
    });
    SCOPED_TRACE("relay seed " + std::to_string(pair.relay.seed()));
    run_delivery(pair.host, pair.client, 30, true);
    blackout.join();
    auto c = pair.relay.counters(RelayDir::AtoB);
    EXPECT_GT(c.corrupted, 0u);
    EXPECT_GT(c.truncated, 0u);
    EXPECT_GT(c.dropped, 0u);
    EXPECT_EQ(pair.host->end_code.load(), 0);
    EXPECT_EQ(pair.client->end_code.load(), 0);
}

// The same across a real link that delays and drops every kind of frame: two namespaces joined
// through taps, hubs and a wirefilter (root only).
TEST(VudDeliveryImpairedLink, OrderedCompleteAcrossADelayingLossyLink) {
    std::string why = ImpairedLink::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ImpairedLink link;
    std::string error;
    ASSERT_TRUE(link.start(&error)) << error;
    ASSERT_TRUE(link.impair(10, 1, 5, &error)) << error;
    ImpairedLink::Echo echo = link.echo(200, 500);
    EXPECT_GE(echo.rtt_p50_ms, 19.0); // the delay is there (each way) ...
    EXPECT_GT(echo.loss_pct, 0.0);    // ... and so is the loss
    sockaddr_in6 ha, ca;
    int hs = link.udp_socket(0, &ha), cs = link.udp_socket(1, &ca);
    ASSERT_GE(hs, 0);
    ASSERT_GE(cs, 0);
    vud_transport *host = nullptr, *client = nullptr;
    ASSERT_EQ(vud_create(hs, &ca, nullptr, "hostpwd", kFingerprint, VUD_ROLE_HOST, &host), 0);
    ASSERT_EQ(vud_create(cs, &ha, nullptr, "clientpwd", kFingerprint, VUD_ROLE_CLIENT, &client), 0);
    run_delivery(host, client, 40, true);
    EXPECT_EQ(host->end_code.load(), 0);
    EXPECT_EQ(client->end_code.load(), 0);
    vud_destroy(host);
    vud_destroy(client);
}

TEST(UdpRelayRules, ReadsOnlyWellFormedRules) {
    UdpRelay relay(kFingerprint, 5);
    EXPECT_TRUE(relay.add_rule(RelayDir::AtoB, "drop DATA ch1 seq 7 once"));
    EXPECT_TRUE(relay.add_rule(RelayDir::BtoA, "dup ACK times 3"));
    EXPECT_TRUE(relay.add_rule(RelayDir::BtoA, "drop GAP ch0 always"));
    EXPECT_TRUE(relay.add_rule(RelayDir::BtoA, "drop STUN"));
    for (const char *bad : {"", "drop", "lose DATA", "drop FOO", "drop DATA seq", "drop DATA x"})
        EXPECT_FALSE(relay.add_rule(RelayDir::AtoB, bad)) << bad;
}

// A rule picks one fragment by channel and sequence; only that one is lost, once, and the
// timed retransmission brings it.
TEST(VudRetransmit, RuleDropsOneFragmentOnce) {
    Pair pair(3);
    ASSERT_TRUE(pair.relay.add_rule(RelayDir::AtoB, "drop DATA ch1 seq 7 once"));
    std::atomic<int> seen7{0};
    pair.relay.set_observer([&](const RelayPacket &p) {
        if (p.dir == RelayDir::AtoB && p.opened && p.kind == VUD_DATA && p.channel == 1 &&
            p.seq == 7)
            seen7++;
    });
    std::vector<uint8_t> m(1189 * 8 - 4); // fragments 0-7, 7 the last
    ASSERT_EQ(vud_write(pair.host, 1, nullptr, 0, m.data(), m.size(), 0), 0);
    std::vector<uint8_t> buf(m.size());
    ASSERT_EQ(vud_read(pair.client, 1, buf.data(), buf.size(), nullptr, 5000), 0);
    EXPECT_EQ(pair.relay.counters(RelayDir::AtoB).rule_drops, 1u);
    EXPECT_GE(seen7.load(), 2);
    EXPECT_GE(pair.host->channels[1].timed_retransmits.load(), 1u);
    pair.relay.set_observer(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Loss, VudDelivery,
                         ::testing::Values(DeliveryCase{0.0, 60}, DeliveryCase{0.01, 60},
                                           DeliveryCase{0.05, 40}, DeliveryCase{0.20, 20}),
                         [](const auto &info) {
                             return "loss" + std::to_string(int(info.param.loss * 100));
                         });

// Messages on and beside the fragment edges, with and without a header.
TEST(VudFragments, EdgesAndLargestMessage) {
    Pair pair;
    struct Case {
        uint32_t header, body, fragments;
    } cases[] = {
        {0, 1189, 1},  {0, 1190, 2},         {10, 1179, 1},
        {10, 1180, 2}, {0, 1193 * 2 - 4, 2}, {0, 1193 * 2 - 3, 3},
        {13, 0, 1},    {255, 3000, 3},       {0, 1789496, 1500},
    };
    std::vector<uint8_t> buf(1789496);
    for (const Case &c : cases) {
        SCOPED_TRACE("header " + std::to_string(c.header) + " body " + std::to_string(c.body));
        std::vector<uint8_t> header(c.header), body = make_message(1, c.body, c.body);
        for (uint32_t j = 0; j < c.header; j++)
            header[j] = static_cast<uint8_t>(200 + j);
        uint32_t before = pair.host->channels[1].next_seq;
        ASSERT_EQ(write_retrying(pair.host, 1, header.data(), c.header,
                                 c.body ? body.data() : nullptr, c.body, now_ms() + 10000),
                  0);
        EXPECT_EQ(pair.host->channels[1].next_seq.load() - before, c.fragments);
        uint32_t len = 0;
        ASSERT_EQ(vud_read(pair.client, 1, buf.data(), buf.size(), &len, 5000), 0);
        ASSERT_EQ(len, c.header + c.body);
        buf.resize(len);
        header.insert(header.end(), body.begin(), body.end());
        EXPECT_TRUE(buf == header);
        buf.resize(1789496);
    }
    // One byte more than the ring can ever hold never fits.
    std::vector<uint8_t> big(1789497);
    EXPECT_EQ(vud_write(pair.host, 1, nullptr, 0, big.data(), big.size(), 100), VUD_TIMEOUT);
    // Only the low byte of the header length counts.
    const uint8_t hdr[3] = {1, 2, 3};
    ASSERT_EQ(vud_write(pair.host, 2, hdr, 0x103, nullptr, 0, 0), 0);
    uint32_t len = 0;
    ASSERT_EQ(vud_read(pair.client, 2, buf.data(), buf.size(), &len, 5000), 0);
    EXPECT_EQ(len, 3u);
}

// A header with an empty body is a message; a length without a body only asks about the window.
TEST(VudWrite, HeaderOnlyIsSentAndProbeSendsNothing) {
    Pair pair;
    const uint8_t goodbye[13] = {10, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(vud_write(pair.client, 0, goodbye, 13, nullptr, 0, 0), 0);
    uint8_t empty[1];
    ASSERT_EQ(vud_write(pair.client, 0, goodbye, 13, empty, 0, 0), 0);
    uint8_t buf[64];
    for (int i = 0; i < 2; i++) {
        uint32_t len = 0;
        ASSERT_EQ(vud_read(pair.host, 0, buf, sizeof buf, &len, 5000), 0);
        EXPECT_EQ(len, 13u);
        EXPECT_EQ(memcmp(buf, goodbye, 13), 0);
    }
    uint32_t before = pair.client->channels[0].next_seq;
    EXPECT_EQ(vud_write(pair.client, 0, goodbye, 13, nullptr, 50000, 0), 0);
    EXPECT_EQ(vud_write(pair.client, 0, nullptr, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(pair.client->channels[0].next_seq.load(), before);
    EXPECT_EQ(vud_read(pair.host, 0, buf, sizeof buf, nullptr, 300), VUD_TIMEOUT);
}

// A read into a buffer one byte too small reports the length and keeps the message.
TEST(VudRead, TooSmallKeepsTheMessage) {
    Pair pair;
    auto m = make_message(2, 7, 3000);
    ASSERT_EQ(vud_write(pair.host, 2, nullptr, 0, m.data(), m.size(), 0), 0);
    std::vector<uint8_t> buf(3000);
    uint32_t len = 0;
    ASSERT_TRUE(eventually(
        [&] { return vud_read(pair.client, 2, buf.data(), 2999, &len, 0) == VUD_ERR_TOO_SMALL; }));
    EXPECT_EQ(len, 3000u);
    EXPECT_EQ(vud_read(pair.client, 2, buf.data(), 2999, nullptr, 0), VUD_ERR_TOO_SMALL);
    // The length comes with the first fragment; the later ones may still be on their way.
    ASSERT_EQ(vud_read(pair.client, 2, buf.data(), 3000, &len, 5000), 0);
    EXPECT_EQ(buf, m);
    EXPECT_EQ(vud_read(pair.client, 2, buf.data(), 3000, &len, 0), VUD_TIMEOUT);
    EXPECT_EQ(vud_read(pair.client, 4, buf.data(), 3000, &len, 0), VUD_ERR_CHANNEL);
}

// The send window is 1,500 fragments beyond the peer's cumulative point.
TEST(VudWindow, FullWindowRefusesUntilThePeerAcknowledges) {
    Pair pair;
    pair.relay.blackout(RelayDir::BtoA, true); // the host hears nothing back
    std::vector<uint8_t> frag(1189);
    for (int i = 0; i < 1500; i++)
        ASSERT_EQ(vud_write(pair.host, 3, nullptr, 0, frag.data(), frag.size(), 0), 0) << i;
    EXPECT_EQ(vud_write(pair.host, 3, nullptr, 0, frag.data(), frag.size(), 0), VUD_TIMEOUT);
    EXPECT_EQ(vud_write(pair.host, 3, nullptr, 0, nullptr, 1, 0), VUD_TIMEOUT); // the probe
    EXPECT_EQ(vud_write(pair.host, 3, nullptr, 0, frag.data(), frag.size(), 50), VUD_TIMEOUT);
    EXPECT_EQ(pair.host->channels[3].next_seq.load(), 1500u);
    // Another channel has its own window.
    EXPECT_EQ(vud_write(pair.host, 2, nullptr, 0, frag.data(), frag.size(), 0), 0);

    // The client reads a little; once its acknowledgements get through, a waiting writer is
    // woken.
    std::vector<uint8_t> buf(2000);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(vud_read(pair.client, 3, buf.data(), buf.size(), nullptr, 5000), 0);
    std::thread lift([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pair.relay.blackout(RelayDir::BtoA, false);
    });
    EXPECT_EQ(vud_write(pair.host, 3, nullptr, 0, frag.data(), frag.size(), 5000), 0);
    lift.join();
    // Fragments the kernel dropped on the way in are resent first, so this may take a while.
    EXPECT_TRUE(eventually([&] { return pair.host->channels[3].peer_ack.load() >= 1500u; }, 30000));
    EXPECT_EQ(vud_write(pair.host, 3, nullptr, 0, nullptr, 1, 0), 0);
    for (int i = 3; i < 1501; i++)
        ASSERT_EQ(vud_read(pair.client, 3, buf.data(), buf.size(), nullptr, 5000), 0) << i;
}

// A reader blocked on an empty channel returns as soon as the message is complete.
TEST(VudRead, TimeoutsAndWakeUp) {
    Pair pair;
    uint8_t buf[4000];
    double t0 = now_ms();
    EXPECT_EQ(vud_read(pair.client, 1, buf, sizeof buf, nullptr, 0), VUD_TIMEOUT);
    EXPECT_EQ(vud_read(pair.client, 1, buf, sizeof buf, nullptr, 100), VUD_TIMEOUT);
    EXPECT_GE(now_ms() - t0, 95.0);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto m = make_message(1, 1, 2500);
        vud_write(pair.host, 1, nullptr, 0, m.data(), m.size(), 0);
    });
    uint32_t len = 0;
    EXPECT_EQ(vud_read(pair.client, 1, buf, sizeof buf, &len, 10000), 0);
    EXPECT_EQ(len, 2500u);
    writer.join();
}

// Fast retransmission: an ACK with GAP resends every unacknowledged fragment below it, once.
TEST(VudRetransmit, GapResendsEachFragmentBelowOnce) {
    FakeClock clock;
    ManualPeer peer;
    uint8_t m[100] = {};
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(vud_write(peer.client, 1, nullptr, 0, m, sizeof m, 0), 0);
    std::set<uint32_t> first;
    for (int i = 0; i < 10; i++) {
        Got g = peer.receive(VUD_DATA, 2000);
        ASSERT_TRUE(g.ok);
        first.insert(g.seq);
    }
    EXPECT_EQ(first.size(), 10u);

    peer.send_ack(VUD_ACK_GAP, 1, 5, {0, 0, 0, 0});
    std::set<uint32_t> again;
    for (int i = 0; i < 5; i++) {
        Got g = peer.receive(VUD_DATA, 2000);
        ASSERT_TRUE(g.ok);
        again.insert(g.seq);
    }
    EXPECT_EQ(again, (std::set<uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(peer.receive(VUD_DATA, 150).ok);
    EXPECT_EQ(peer.client->channels[1].fast_retransmits.load(), 5u);

    // Fragment 5 was acknowledged and 0-4 already went again: only 6 is left below 7.
    peer.send_ack(VUD_ACK_GAP, 1, 7, {0, 0, 0, 0});
    Got g = peer.receive(VUD_DATA, 2000);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.seq, 6u);
    EXPECT_FALSE(peer.receive(VUD_DATA, 150).ok);
    EXPECT_EQ(peer.client->channels[1].fast_retransmits.load(), 6u);
    EXPECT_EQ(peer.client->channels[1].timed_retransmits.load(), 0u);
}

// Timed retransmission waits clamp(2 x (retries + 1) x rtt, 50, 1000) + 30 ms.
TEST(VudRetransmit, TimedRetransmissionSchedule) {
    FakeClock clock;
    ManualPeer peer;
    struct Case {
        uint32_t rtt_us;
        uint8_t channel;
        uint64_t waits[2];
    } cases[] = {{100000, 0, {230, 430}}, {10000, 1, {80, 80}}, {500000, 2, {1030, 1030}}};
    uint8_t m[10] = {};
    for (const Case &c : cases) {
        SCOPED_TRACE("rtt " + std::to_string(c.rtt_us));
        peer.client->rtt_us = c.rtt_us;
        ASSERT_EQ(vud_write(peer.client, c.channel, nullptr, 0, m, sizeof m, 0), 0);
        Got g = peer.receive(VUD_DATA, 2000);
        ASSERT_TRUE(g.ok);
        uint32_t before = peer.client->channels[c.channel].timed_retransmits;
        for (uint64_t wait : c.waits) {
            clock.advance_ms(wait - 1);
            EXPECT_FALSE(peer.receive(VUD_DATA, 120).ok) << "too early, " << wait;
            clock.advance_ms(2);
            g = peer.receive(VUD_DATA, 2000);
            ASSERT_TRUE(g.ok) << "not resent after " << wait;
            EXPECT_EQ(g.channel, c.channel);
            EXPECT_EQ(g.seq, 0u);
        }
        EXPECT_EQ(peer.client->channels[c.channel].timed_retransmits.load(), before + 2);
        // Acknowledge it so that it does not disturb the next case.
        std::vector<uint32_t> points(4, 0);
        for (int k = 0; k < 4; k++)
            points[k] = peer.client->channels[k].next_seq;
        peer.send_ack(VUD_KEEPALIVE, 0, 0, points);
        ASSERT_TRUE(
            eventually([&] { return peer.client->channels[c.channel].peer_ack.load() == 1u; }));
    }
}

// The receiver's acknowledgements: GAP at once when fragments are missing, a plain ACK only
// 10 ms after the last control packet, none for a repeat.
TEST(VudAck, GapPlainAndRepeat) {
    FakeClock clock;
    ManualPeer peer;
    peer.send_message(0, 0, "a"); // cumulative point 0 -> 1, no time has passed
    EXPECT_FALSE(peer.receive(VUD_ACK, 150).ok);
    ASSERT_TRUE(eventually([&] { return peer.client->channels[0].recv_ready.load() == 1u; }));
    EXPECT_TRUE(eventually([&] { return peer.client->acks_current.load() == 0; }));

    peer.send_message(0, 4, "e"); // 4 > 1 + 2
    Got g = peer.receive(0, 2000);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.kind, VUD_ACK_GAP);
    EXPECT_EQ(g.seq, 4u);
    EXPECT_EQ(g.point(0), 1u);
    EXPECT_TRUE(eventually([&] { return peer.client->acks_current.load() == 1; }));

    peer.send_message(0, 2, "c"); // 2 <= 1 + 2, and no time has passed since the GAP
    EXPECT_FALSE(peer.receive(0, 150).ok);
    clock.advance_ms(10);
    peer.send_message(0, 1, "b"); // fills 1; the point moves over 2 to 3
    g = peer.receive(0, 2000);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.kind, VUD_ACK);
    EXPECT_EQ(g.seq, 1u);
    EXPECT_EQ(g.point(0), 3u);

    clock.advance_ms(10);
    peer.send_message(0, 1, "b"); // a repeat: counted, not acknowledged
    EXPECT_FALSE(peer.receive(0, 150).ok);
    EXPECT_EQ(peer.client->channels[0].dropped.load(), 1u);

    char buf[8];
    for (const char *want : {"a", "b", "c"}) {
        uint32_t len = 0;
        ASSERT_EQ(vud_read(peer.client, 0, reinterpret_cast<uint8_t *>(buf), 8, &len, 1000), 0);
        EXPECT_EQ(std::string(buf, len), want);
    }
    EXPECT_EQ(vud_read(peer.client, 0, reinterpret_cast<uint8_t *>(buf), 8, nullptr, 0),
              VUD_TIMEOUT);
}

// Keep-alives every 30 ms of the transport's clock; silence ends it after 60 s, or with the
// late code when the thread noticed only after 120 s.
TEST(VudKeepAlive, EveryThirtyMsThenSilenceEnds) {
    FakeClock clock;
    {
        ManualPeer peer;
        for (int i = 0; i < 5; i++) {
            clock.advance_ms(30);
            Got g = peer.receive(VUD_KEEPALIVE, 2000);
            ASSERT_TRUE(g.ok) << i;
            EXPECT_EQ(g.channel, 0);
            EXPECT_EQ(g.seq, 0u);
            EXPECT_EQ(g.payload.size(), 16u);
            EXPECT_FALSE(peer.receive(VUD_KEEPALIVE, 80).ok) << "more than one per 30 ms";
        }
        clock.advance_ms(59000);
        // A sign of life starts the count again.
        peer.send_ack(VUD_KEEPALIVE, 0, 0, {0, 0, 0, 0});
        ASSERT_TRUE(
            eventually([&] { return peer.client->last_receive_time.load() == clock.ticks(); }));
        clock.advance_ms(59000);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        uint8_t buf[8];
        EXPECT_EQ(peer.client->end_code.load(), 0);
        EXPECT_EQ(vud_read(peer.client, 0, buf, 8, nullptr, 0), VUD_TIMEOUT);
        clock.advance_ms(1000);
        ASSERT_TRUE(eventually([&] { return peer.client->end_code.load() != 0; }));
        EXPECT_EQ(peer.client->end_code.load(), VUD_END_SILENT);
        EXPECT_EQ(vud_read(peer.client, 0, buf, 8, nullptr, 100), VUD_END_SILENT);
        EXPECT_EQ(vud_write(peer.client, 0, nullptr, 0, buf, 8, 0), VUD_END_SILENT);
    }
    {
        ManualPeer peer;
        clock.advance_ms(120000);
        ASSERT_TRUE(eventually([&] { return peer.client->end_code.load() != 0; }));
        EXPECT_EQ(peer.client->end_code.load(), VUD_END_LATE_SILENT);
    }
}

// Authentic datagrams with impossible fields are dropped or end the transport; they never
// release unacknowledged data, store a fragment in the wrong slot or spin a reader.
TEST(VudHostile, ImpossibleAcknowledgementsAreIgnored) {
    FakeClock clock;
    ManualPeer peer;
    uint8_t m[2000] = {};
    ASSERT_EQ(vud_write(peer.client, 1, nullptr, 0, m, sizeof m, 0), 0); // fragments 0 and 1
    vud_channel &ch = peer.client->channels[1];
    peer.send_ack(VUD_ACK, 1, 5, {0, 0, 0, 0});       // names a fragment never sent
    peer.send_ack(VUD_ACK, 1, 0, {0, 100, 0, 0});     // a point above what was sent
    peer.send_ack(VUD_KEEPALIVE, 0, 0, {0, 3, 0, 0}); // the same as a keep-alive
    peer.send(VUD_ACK, 1, 0, {0, 0, 0, 2});           // too short for its points
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ch.peer_ack.load(), 0u);
    EXPECT_EQ(ch.window_end.load(), 1500u);
    EXPECT_EQ(ch.send_ring[0].state.load(), 1u);
    EXPECT_EQ(peer.client->end_code.load(), 0);
    peer.send_ack(VUD_KEEPALIVE, 0, 0, {0, 2, 0, 0});
    ASSERT_TRUE(eventually([&] { return ch.peer_ack.load() == 2u; }));
    EXPECT_EQ(ch.window_end.load(), 1502u);
}

TEST(VudHostile, DataBeyondTheWindowIsNotStored) {
    FakeClock clock;
    ManualPeer peer;
    peer.send_message(2, 1500, "wrong"); // would land in slot 0
    peer.send_message(2, 3000, "wrong");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(peer.client->channels[2].dropped.load(), 2u);
    peer.send_message(2, 0, "right");
    char buf[16];
    uint32_t len = 0;
    ASSERT_EQ(vud_read(peer.client, 2, reinterpret_cast<uint8_t *>(buf), 16, &len, 2000), 0);
    EXPECT_EQ(std::string(buf, len), "right");
    EXPECT_EQ(vud_read(peer.client, 2, reinterpret_cast<uint8_t *>(buf), 16, &len, 50),
              VUD_TIMEOUT);
}

// First fragments that no writer makes end the transport instead of stalling the reader.
TEST(VudHostile, ImpossibleFramingEndsTheTransport) {
    auto be = [](uint32_t v) {
        std::vector<uint8_t> p(4);
        v = ZVK_HostToBE32(v);
        memcpy(p.data(), &v, 4);
        return p;
    };
    struct Case {
        const char *name;
        std::vector<std::vector<uint8_t>> fragments;
    } cases[] = {
        {"zero length", {be(0)}},
        {"short first fragment", {{0, 0}}},
        {"more fragments than the ring", {be(1789497)}},
        {"lengths do not add up", {[&] {
             auto p = be(10);
             p.insert(p.end(), {1, 2, 3});
             return p;
         }()}},
        {"short middle fragment",
         {[&] {
              auto p = be(1500);
              p.resize(600);
              return p;
          }(),
          std::vector<uint8_t>(1000)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        ManualPeer peer;
        for (uint32_t i = 0; i < c.fragments.size(); i++)
            peer.send(VUD_DATA, 3, i, c.fragments[i]);
        ASSERT_TRUE(eventually(
            [&] { return peer.client->channels[3].recv_ready.load() == c.fragments.size(); }));
        std::vector<uint8_t> buf(4000);
        EXPECT_EQ(vud_read(peer.client, 3, buf.data(), buf.size(), nullptr, 100), VUD_END_PROTOCOL);
        EXPECT_EQ(vud_read(peer.client, 3, buf.data(), buf.size(), nullptr, 100), VUD_END_PROTOCOL);
        EXPECT_EQ(vud_write(peer.client, 0, nullptr, 0, buf.data(), 10, 0), VUD_END_PROTOCOL);
    }
}

// Lines of the SDK log reach this hook; while armed it holds the transport thread inside it.
struct LogGate {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = true, entered = false;
    static void hook(uint32_t, const char *format, va_list, void *opaque) {
        auto *g = static_cast<LogGate *>(opaque);
        std::unique_lock<std::mutex> lock(g->mu);
        if (!g->armed || strstr(format, "%s[%d]") == nullptr) return;
        g->entered = true;
        g->cv.notify_all();
        g->cv.wait(lock, [g] { return !g->armed; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mu);
        armed = false;
        cv.notify_all();
    }
};

// While vud_destroy waits for the transport thread, reads and writes return -12017, including a
// reader that was already waiting.
TEST(VudDestroy, ReadsAndWritesDuringDestroy) {
    FakeClock clock;
    LogGate gate;
    sdk_log_set_hook(LogGate::hook, &gate);
    auto *peer = new ManualPeer;
    vud_transport *t = peer->client;
    clock.advance_ms(3000); // past the 2 s limit of failure lines
    // A datagram too short to be anything makes the thread log, and the gate holds it there.
    uint8_t junk[5] = {0x17, 0xFE, 0xFD, 0, 0};
    sendto(peer->fd, junk, sizeof junk, 0, reinterpret_cast<sockaddr *>(&peer->client_addr),
           sizeof peer->client_addr);
    {
        std::unique_lock<std::mutex> lock(gate.mu);
        ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate.entered; }));
    }
    std::atomic<int> seen{0};
    std::vector<std::thread> users;
    users.emplace_back([&] {
        uint8_t buf[64];
        int32_t r;
        while ((r = vud_read(t, 1, buf, sizeof buf, nullptr, 200)) == VUD_TIMEOUT) {
        }
        EXPECT_EQ(r, VUD_END_DESTROYED);
        seen++;
    });
    users.emplace_back([&] {
        uint8_t buf[64] = {};
        int32_t r;
        while ((r = vud_write(t, 2, nullptr, 0, buf, sizeof buf, 0)) == VUD_OK ||
               r == VUD_TIMEOUT) {
        }
        EXPECT_EQ(r, VUD_END_DESTROYED);
        seen++;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::thread destroyer([&] {
        vud_destroy(t);
        peer->client = nullptr;
    });
    for (auto &u : users)
        u.join();
    EXPECT_EQ(seen.load(), 2);
    gate.release();
    destroyer.join();
    sdk_log_set_hook(nullptr, nullptr);
    delete peer;
}

// A channel whose fragments keep needing retransmission parks new writes; once the path heals
// the parked fragments drain and everything arrives.
TEST(VudRetransmit, TroubledChannelParksAndDrains) {
    Pair pair(7);
    pair.relay.blackout(RelayDir::AtoB, true);
    std::vector<uint8_t> m(1189);
    for (int i = 0; i < 150; i++)
        ASSERT_EQ(vud_write(pair.host, 1, nullptr, 0, m.data(), m.size(), 0), 0);
    auto &ch = pair.host->channels[1];
    ASSERT_TRUE(eventually([&] { return ch.troubled.load() >= 100u; }, 10000));
    for (int i = 150; i < 300; i++)
        ASSERT_EQ(vud_write(pair.host, 1, nullptr, 0, m.data(), m.size(), 0), 0);
    pair.relay.blackout(RelayDir::AtoB, false);
    std::vector<uint8_t> buf(m.size());
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(vud_read(pair.client, 1, buf.data(), buf.size(), nullptr, 20000), 0) << i;
    ASSERT_TRUE(eventually([&] { return ch.peer_ack.load() == 300u; }, 10000));
    EXPECT_TRUE(eventually([&] { return ch.troubled.load() == 0u; }));
    EXPECT_EQ(ch.packets_sent.load(), 300u);
    EXPECT_GT(ch.timed_retransmits.load(), 0u);
}

} // namespace

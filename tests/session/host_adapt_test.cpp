// The bitrate adaptation pass over plain guest records: raise marks, cuts, restarts, the
// threshold, the undivided non-VUD guests, wrap-around and the application threshold.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "peer/vud.h"
#include "session/host/host_adapt.h"
#include "session/host/host_guest.h"

namespace {

constexpr uint64_t kMs = 1000000;
constexpr float kTol = 1e-4f;

struct Guests {
    std::vector<std::unique_ptr<vud_transport>> transports;
    std::vector<std::unique_ptr<stream_conn>> conns;
    std::vector<std::unique_ptr<host_guest>> guests;
    ZVK_List *list = ZVK_ListCreate();
    host_stream stream{};
    encoder_params params{};
    uint64_t now = 5000 * kMs;

    Guests() {
        params.bitrate = 10;
        params.floor = 2;
        params.current_bitrate = 2;
    }
    ~Guests() { ZVK_ListDestroy(&list, nullptr); }

    host_guest *add(uint32_t protocol) {
        auto conn = std::make_unique<stream_conn>();
        conn->protocol = protocol;
        if (protocol == VOBRIN_PROTO_VUD) {
            auto t = std::make_unique<vud_transport>();
            for (vud_channel &ch : t->channels)
                vud_adapt_init(&ch);
            conn->transport = t.get();
            transports.push_back(std::move(t));
        }
        auto g = std::make_unique<host_guest>();
        g->conn = conn.get();
        ZVK_ListAppend(list, g.get());
        conns.push_back(std::move(conn));
        guests.push_back(std::move(g));
        stream.enabled_count.store(static_cast<int32_t>(guests.size()));
        stream.guests_changed.store(1);
        return guests.back().get();
    }
    vud_channel &ch(size_t guest, int stream_index = 0) {
        auto *t = static_cast<vud_transport *>(guests[guest]->conn->transport);
        return t->channels[stream_index == 0 ? 1 : 3];
    }
    // One VUD guest past its restart: its stream-0 channel.
    vud_channel &started() {
        add(VOBRIN_PROTO_VUD);
        pass();
        return ch(guests.size() - 1);
    }
    host_adapt_result pass(uint8_t stream_index = 0) {
        now += 16 * kMs;
        for (auto &t : transports)
            for (vud_channel &c : t->channels)
                c.bytes_sent.fetch_add(20000);
        return host_adapt_pass(&stream, stream_index, list, &params, 100, now);
    }
};

// One guest without congestion, and two that share the cap; the first update comes at the
// second raise mark, since the first target equals the starting bitrate.
TEST(HostAdapt, ClimbsFromTheFloorByRaiseMarks) {
    for (int guests : {1, 2}) {
        SCOPED_TRACE(guests);
        Guests g;
        for (int i = 0; i < guests; i++)
            g.add(VOBRIN_PROTO_VUD);
        const float cap = 10.0f / guests;
        std::vector<std::pair<int, float>> marks = {
            {1, 2.0f},    {59, 2.0f},   {60, 2.3f},   {90, 2.9f},   {120, 3.8f},
            {150, 4.55f}, {180, 5.3f},  {210, 6.05f}, {240, 6.8f},  {270, 7.55f},
            {300, 8.3f},  {330, 9.05f}, {360, 9.8f},  {390, 10.0f}, {600, 10.0f}};
        size_t next = 0;
        int updates = 0, first_update = 0;
        for (int pass = 1; pass <= 600; pass++) {
            host_adapt_result r = g.pass();
            ASSERT_TRUE(r.has_target);
            ASSERT_GE(r.target, 2.0f - kTol);
            ASSERT_LE(r.target, cap + kTol);
            if (host_adapt_apply(&g.params, r) && updates++ == 0) first_update = pass;
            if (next < marks.size() && marks[next].first == pass) {
                EXPECT_NEAR(r.target, std::min(marks[next].second, cap), kTol) << pass;
                next++;
            }
        }
        EXPECT_EQ(first_update, 60);
        EXPECT_NEAR(g.ch(0).rate_cap, cap, kTol);
        EXPECT_GT(g.ch(0).rate, 10.0f); // only the guest's value is bounded
        EXPECT_EQ(g.stream.guests_changed.load(), 0);
    }
}

// A non-VUD guest counts with the configured bitrate, undivided, in either order.
TEST(HostAdapt, NonVudGuestCountsTheConfiguredBitrate) {
    for (bool sctp_first : {true, false}) {
        SCOPED_TRACE(sctp_first);
        Guests g;
        g.add(sctp_first ? VOBRIN_PROTO_SCTP : VOBRIN_PROTO_VUD);
        g.add(sctp_first ? VOBRIN_PROTO_VUD : VOBRIN_PROTO_SCTP);
        host_adapt_result r{};
        for (int pass = 1; pass <= 600; pass++) {
            r = g.pass();
            ASSERT_LE(r.target, 5.0f + kTol);
            if (pass == 1) EXPECT_NEAR(r.target, 2.0f, kTol);
        }
        EXPECT_NEAR(r.target, 5.0f, kTol);
        EXPECT_EQ(r.cuts, 0u);
    }
}

// 100 in flight is not congestion, 101 is, also across a sequence wrap.
TEST(HostAdapt, CongestionThreshold) {
    struct Case {
        uint32_t peer_ack, next_seq;
        bool congested;
    } cases[] = {{1000, 1100, false},
                 {1000, 1101, true},
                 {0xFFFFFFF0u, 0x54, false},
                 {0xFFFFFFF0u, 0x55, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.next_seq);
        Guests g;
        g.add(VOBRIN_PROTO_VUD);
        g.ch(0).peer_ack.store(c.peer_ack);
        g.ch(0).next_seq.store(c.next_seq);
        g.pass();
        EXPECT_EQ(g.ch(0).congested_frames, c.congested ? 1u : 0u);
        EXPECT_EQ(g.ch(0).clear_frames, c.congested ? 0u : 1u);
        EXPECT_EQ(g.ch(0).cuts, c.congested ? 1u : 0u);
    }
}

// A cut falls to 0.7 of the peak (even above the rate), once every 60 congested frames,
// keeps the step, and never takes the target below the floor; 30 clear frames re-arm it.
TEST(HostAdapt, CutsFollowThePeak) {
    Guests g;
    vud_channel &ch = g.started();
    ch.rate = 3.0f;
    ch.peak = 10.0;
    ch.step = 5;
    ch.first_sample = 0;
    ch.clear_frames = 12;
    ch.peer_ack.store(0);
    ch.next_seq.store(500);
    host_adapt_result r = g.pass();
    EXPECT_DOUBLE_EQ(ch.peak, 10.0 * 0.699999988079071);
    EXPECT_EQ(ch.rate, 7.0f);
    EXPECT_EQ(ch.cuts, 1u);
    EXPECT_EQ(ch.clear_frames, 0u);
    EXPECT_EQ(ch.step, 5u);
    EXPECT_NEAR(r.target, 7.0f, kTol);
    EXPECT_EQ(r.cuts, 1u);
    for (int pass = 2; pass <= 200; pass++) {
        r = g.pass();
        ASSERT_GE(r.target, 2.0f - kTol);
        if (pass == 60) EXPECT_NEAR(ch.rate, 7.0f, kTol);
        if (pass == 61) EXPECT_NEAR(ch.rate, 4.9f, kTol);
        if (pass == 121) EXPECT_NEAR(ch.rate, 3.43f, kTol);
        if (pass == 181) EXPECT_NEAR(ch.rate, 2.401f, kTol);
    }
    EXPECT_EQ(ch.cuts, 4u);
    EXPECT_NEAR(r.target, 2.401f, kTol);

    // Clear again: the 30th clear frame is a raise mark that resets the congested count, so the
    // next congested frame cuts at once.
    ch.next_seq.store(0);
    for (int pass = 0; pass < 30; pass++)
        g.pass();
    EXPECT_EQ(ch.congested_frames, 0u);
    EXPECT_EQ(ch.step, 7u);
    ch.next_seq.store(500);
    g.pass();
    EXPECT_EQ(ch.cuts, 5u);

    // A cut before any measurement leaves the rate at 0 and the target at the floor.
    Guests fresh;
    fresh.add(VOBRIN_PROTO_VUD);
    fresh.ch(0).next_seq.store(101);
    r = fresh.pass();
    EXPECT_EQ(fresh.ch(0).rate, 0.0f);
    EXPECT_NEAR(r.target, 2.0f, kTol);
}

// The send rate between marks, in binary megabits, also when bytes_sent wrapped.
TEST(HostAdapt, MeasuresTheSendRateBetweenMarks) {
    for (uint32_t mark : {1000u, 0xFFFF0000u}) {
        SCOPED_TRACE(mark);
        Guests g;
        vud_channel &ch = g.started();
        ch.first_sample = 0;
        ch.peak = 4.0;
        ch.clear_frames = 29;
        ch.mark_time = g.now + 16 * kMs - 1000 * kMs;
        ch.bytes_mark = mark;
        ch.bytes_sent.store(mark + 1310720u - 20000u); // the pass adds 20000
        g.pass();
        EXPECT_NEAR(ch.peak, 10.0, 1e-6);
        EXPECT_EQ(ch.bytes_mark, mark + 1310720u);
        EXPECT_EQ(ch.mark_time, g.now);
        // A lower measurement keeps the peak.
        ch.clear_frames = 29;
        ch.mark_time = g.now + 16 * kMs - 1000 * kMs;
        g.pass();
        EXPECT_NEAR(ch.peak, 10.0, 1e-6);
        // A mark at the very time of the last one measures nothing.
        ch.clear_frames = 29;
        ch.mark_time = g.now + 16 * kMs;
        g.pass();
        EXPECT_NEAR(ch.peak, 10.0, 1e-6);
    }
}

// A restart clips the rate to the old cap, divides the configured bitrate among the
// enabled guests, resets the step and keeps the history.
TEST(HostAdapt, RestartKeepsHistory) {
    Guests g;
    vud_channel &ch = g.started();
    ch.rate = 12.0f;
    ch.peak = 9.0;
    ch.cuts = 3;
    ch.clear_frames = 7;
    ch.step = 9;
    ch.first_sample = 0;
    g.add(VOBRIN_PROTO_VUD); // enabled 2, guests_changed
    host_adapt_result r = g.pass();
    EXPECT_EQ(ch.rate, 10.0f);
    EXPECT_EQ(ch.rate_cap, 5.0f);
    EXPECT_EQ(ch.step, 1u);
    EXPECT_EQ(ch.peak, 9.0);
    EXPECT_EQ(ch.cuts, 3u);
    EXPECT_EQ(ch.clear_frames, 8u);
    EXPECT_NEAR(r.target, 2.0f, kTol); // the new guest is at its floor
    EXPECT_EQ(r.cuts, 3u);

    // The configured bitrate changes: 6 over two guests.
    g.params.bitrate = 6;
    g.stream.guests_changed.store(1);
    g.pass();
    EXPECT_EQ(ch.rate_cap, 3.0f);
    EXPECT_EQ(g.ch(1).rate_cap, 3.0f);
    // No enabled guest counts as one.
    g.stream.enabled_count.store(0);
    g.stream.guests_changed.store(1);
    g.pass();
    EXPECT_EQ(ch.rate_cap, 6.0f);
    // Stream 1 keeps its own block on channel 3.
    EXPECT_EQ(g.ch(0, 1).rate_cap, 10.0f);
    g.stream.guests_changed.store(1);
    host_adapt_pass(&g.stream, 1, g.list, &g.params, 100, g.now);
    EXPECT_EQ(g.ch(0, 1).rate_cap, 6.0f);
}

// Nothing to serve gives no target, and guests_changed is cleared all the same.
TEST(HostAdapt, NoTargetWithoutLiveGuests) {
    Guests g;
    g.stream.guests_changed.store(1);
    host_adapt_result r = g.pass();
    EXPECT_FALSE(r.has_target);
    EXPECT_EQ(g.stream.guests_changed.load(), 0);
    EXPECT_FALSE(host_adapt_apply(&g.params, r));
    host_guest *a = g.add(VOBRIN_PROTO_VUD);
    host_guest *b = g.add(VOBRIN_PROTO_SCTP);
    a->end_code.store(5);
    b->end_code.store(-1);
    r = g.pass();
    EXPECT_FALSE(r.has_target);
    EXPECT_EQ(g.stream.guests_changed.load(), 0);
    EXPECT_EQ(g.ch(0).clear_frames, 0u);
}

// The application threshold, and a negative configured bitrate passing through.
TEST(HostAdapt, Application) {
    encoder_params p{};
    p.current_bitrate = 2.3f;
    EXPECT_FALSE(host_adapt_apply(&p, {true, 2.305f, 0}));
    EXPECT_FALSE(host_adapt_apply(&p, {true, 2.295f, 0}));
    EXPECT_EQ(p.current_bitrate, 2.3f);
    EXPECT_TRUE(host_adapt_apply(&p, {true, 2.32f, 0}));
    EXPECT_EQ(p.current_bitrate, 2.32f);

    Guests g;
    g.params.bitrate = -4;
    g.add(VOBRIN_PROTO_VUD);
    host_adapt_result r = g.pass();
    EXPECT_NEAR(r.target, -4.0f, kTol);
}

} // namespace

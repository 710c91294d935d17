// The host session under concurrent calls: starts and stops against polls, status reads,
// configuration changes and approvals; a stop that arrives while a start is still starting the
// signalling client and the NAT object; and a restart while an earlier guest waits or connects.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "fixtures/fake_clock.h"
#include "host_fixture.h"
#include "peer/nat.h"
#include "peer/signal.h"
#include "session/host/host_session.h"
#include "session/instance.h"

using namespace hosttest;

namespace {

std::string offer(const std::string &attempt, int32_t mode = VOBRIN_PROTO_VUD) {
    char text[2048];
    snprintf(text, sizeof text,
             R"({"cmd":"inject","peer":"h-1","message":{"version":1,"action":"offer_relay",)"
             R"("payload":{"from":"c-1","attempt_id":"%s","is_owner":false,)"
             R"("skip_approval":false,"permissions":{"gamepad":true,"keyboard":false,)"
             R"("mouse":false},"user":{"name":"g","id":5},"data":{"ver_data":1,"versions":)"
             R"({"p2p":1,"vud":1,"init":1,"video":1,"audio":1,"control":1},"creds":)"
             R"({"ice_ufrag":"uf","ice_pwd":"pw","fingerprint":"%064d"},"mode":%d}}}})",
             attempt.c_str(), 0, mode);
    return text;
}

bool signalling_stopped(VobrinInstance *inst) {
    return ZVK_AtomicGet32(&inst->host_signal->state) == SIGNAL_STATE_STOPPED &&
           inst->host_nat->state.load() == NAT_STATE_STOPPED;
}

class HostRace : public HostFixture {};

// What the start seam does: a stop from another thread, which has every chance to run while
// the start is between its unlock and its starts, and must still wait for them.
struct SeamStop {
    std::thread thread;
    std::atomic<bool> returned{false};
    bool returned_in_seam = false;
};
SeamStop *g_seam = nullptr;

void stop_in_seam(VobrinInstance *inst) {
    g_seam->thread = std::thread([inst] {
        VobrinHostStop(inst);
        g_seam->returned.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    g_seam->returned_in_seam = g_seam->returned.load();
}

TEST_F(HostRace, StopDuringTheStartsLeavesSignallingAndNatStopped) {
    VobrinInstance *inst = make();
    SeamStop seam;
    g_seam = &seam;
    host_start_seam = stop_in_seam;
    int32_t started = VobrinHostStart(inst, VOBRIN_HOST_GAME, nullptr, kHostToken);
    host_start_seam = nullptr;
    seam.thread.join();
    g_seam = nullptr;
    ASSERT_EQ(started, 0);
    EXPECT_FALSE(seam.returned_in_seam) << "the stop ran before the starts";
    EXPECT_TRUE(seam.returned.load());
    EXPECT_EQ(inst->host, nullptr);
    EXPECT_TRUE(signalling_stopped(inst));
    VobrinHostStatus s{};
    VobrinHostGetStatus(inst, &s);
    EXPECT_EQ(s.running, 0);
    EXPECT_EQ(s.invalidSession, 1);

    // The stopped threads are joined by the next start, which runs normally.
    ASSERT_EQ(VobrinHostStart(inst, VOBRIN_HOST_GAME, nullptr, kHostToken), 0);
    EXPECT_FALSE(wait_from_host("conn_update").empty());
    EXPECT_FALSE(signalling_stopped(inst));
}

TEST_F(HostRace, StartsAndStopsAgainstPollsStatusConfigurationAndApprovals) {
    VobrinInstance *inst = make();
    std::atomic<bool> done{false};
    std::atomic<uint32_t> polled{0};
    std::vector<std::thread> others;
    for (int p = 0; p < 2; p++)
        others.emplace_back([&] {
            VobrinHostEvent e;
            while (!done.load())
                if (VobrinHostPollEvents(inst, 3, &e)) polled.fetch_add(1);
        });
    others.emplace_back([&] {
        VobrinHostStatus s;
        while (!done.load()) {
            VobrinHostGetStatus(inst, &s);
            EXPECT_TRUE(s.running == 0 || s.running == 1);
        }
    });
    others.emplace_back([&] {
        VobrinHostConfig c = host_config_defaults();
        for (uint32_t i = 0; !done.load(); i++) {
            snprintf(c.name, sizeof c.name, "name %u", i % 4);
            const char *id = i % 3 == 0 ? (i % 2 ? kNewToken : kHostToken) : nullptr;
            int32_t r = VobrinHostSetConfig(inst, &c, id);
            EXPECT_TRUE(r == 0 || r == -3) << r;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    others.emplace_back([&] {
        for (uint32_t i = 0; !done.load(); i++) {
            int32_t r = VobrinHostAllowGuest(inst, i % 50, i % 2 == 0);
            EXPECT_TRUE(r == 0 || r == -3) << r;
        }
    });
    others.emplace_back([&] {
        for (uint32_t i = 0; !done.load(); i++) {
            relay_.command(offer("race-" + std::to_string(i)));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    others.emplace_back([&] {
        while (!done.load()) {
            VobrinHostStop(inst);
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
        }
    });
    for (int i = 0; i < 40; i++) {
        int32_t r = VobrinHostStart(inst, i % 2 ? VOBRIN_HOST_GAME : 5, nullptr,
                                    i % 2 ? kHostToken : kNewToken);
        EXPECT_TRUE(r == 0 || r == -4) << r;
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 5 * 3));
        if (i % 3 == 0) VobrinHostStop(inst);
    }
    done.store(true);
    for (std::thread &t : others)
        t.join();

    // Whatever happened, the host still starts, announces itself and stops cleanly.
    VobrinHostStop(inst);
    EXPECT_TRUE(signalling_stopped(inst));
    size_t updates = from_host("conn_update").size();
    ASSERT_EQ(VobrinHostStart(inst, VOBRIN_HOST_GAME, nullptr, kHostToken), 0);
    EXPECT_FALSE(wait_from_host("conn_update", updates + 1).empty());
    VobrinHostStop(inst);
}

TEST_F(HostRace, StartEmptiesTheQueueBesideAPollWithoutLimit) {
    VobrinInstance *inst = make();
    VobrinHostEvent got{};
    std::atomic<bool> returned{false};
    std::thread poller([&] { returned.store(VobrinHostPollEvents(inst, -1, &got)); });
    // The poll waits in steps, so the start gets the queue between two of them; the poll goes
    // on and takes the new run's first event.
    ASSERT_EQ(VobrinHostStart(inst, VOBRIN_HOST_GAME, nullptr, kRefusedToken), 0);
    poller.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(got.type, uint32_t(VOBRIN_HOST_EVENT_INVALID_SESSION));
}

TEST_F(HostRace, RestartWhileAGuestWaitsLeavesNothingOfTheEarlierRun) {
    VobrinInstance *inst = make();
    ASSERT_EQ(VobrinHostStart(inst, 5, nullptr, kHostToken), 0);
    ASSERT_FALSE(wait_from_host("conn_update").empty());
    ASSERT_TRUE(relay_.command(offer("old")));
    VobrinHostEvent waiting{};
    ASSERT_TRUE(VobrinHostPollEvents(inst, 10000, &waiting));
    VobrinHostStop(inst);

    ASSERT_EQ(VobrinHostStart(inst, 5, nullptr, kHostToken), 0);
    ASSERT_FALSE(wait_from_host("conn_update", 2).empty());
    // The earlier attempt is gone: approving its guest sends nothing.
    EXPECT_EQ(VobrinHostAllowGuest(inst, waiting.guest.id, true), 0);
    {
        zvk_mutex_guard lock(inst->host_nat->mutex);
        EXPECT_EQ(nat_find_attempt(inst->host_nat, "old"), nullptr);
    }
    ASSERT_TRUE(relay_.command(offer("new")));
    VobrinHostEvent e{};
    ASSERT_TRUE(VobrinHostPollEvents(inst, 10000, &e));
    EXPECT_EQ(e.guest.state, uint32_t(VOBRIN_GUEST_WAITING));
    EXPECT_NE(e.guest.id, waiting.guest.id) << "the first event is the new offer's";
    EXPECT_TRUE(from_host("answer").empty());
}

TEST_F(HostRace, RestartWhileAGuestConnectsLeavesNothingOfTheEarlierRun) {
    VobrinInstance *inst = make();
    // Game mode approves at once: the attempt begins and gathers.
    ASSERT_EQ(VobrinHostStart(inst, VOBRIN_HOST_GAME, nullptr, kHostToken), 0);
    ASSERT_FALSE(wait_from_host("conn_update").empty());
    ASSERT_TRUE(relay_.command(offer("old")));
    ASSERT_FALSE(wait_from_host("answer").empty());
    VobrinHostStop(inst);

    ASSERT_EQ(VobrinHostStart(inst, 5, nullptr, kHostToken), 0);
    ASSERT_FALSE(wait_from_host("conn_update", 2).empty());
    {
        // Past every limit of the earlier attempt, had it survived.
        FakeClock clock(ZVK_GetTime() + 31000 * FakeClock::kTicksPerMs);
        ASSERT_TRUE(relay_.command(offer("new")));
        VobrinHostEvent e{};
        ASSERT_TRUE(VobrinHostPollEvents(inst, 10000, &e));
        EXPECT_EQ(e.guest.state, uint32_t(VOBRIN_GUEST_WAITING)) << "not the old attempt's end";
        EXPECT_FALSE(VobrinHostPollEvents(inst, 300, &e)) << e.guest.state;
        VobrinHostStop(inst);
    }
}

} // namespace

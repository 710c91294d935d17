// The host session with the library's own client as its guest, both instances in one process,
// through the signalling relay and a real STUN server: approval by mode and by the service,
// refusal, cancellation, the 30 s limit, a second approval, the host's secret, and restarts
// while a guest waits or connects.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <iterator>
#include <string>
#include <vector>

#include "base/time.h"
#include "fixtures/fake_clock.h"
#include "host_fixture.h"
#include "peer/nat.h"
#include "session/host/host_session.h"
#include "session/instance.h"

using namespace hosttest;

namespace {

VobrinClientConfig client_config(int32_t protocol = VOBRIN_PROTO_VUD, const char *secret = "") {
    VobrinClientConfig c{};
    c.video[0].decoderIndex = VOBRIN_DECODER_HARDWARE;
    c.video[1].decoderIndex = VOBRIN_DECODER_HARDWARE;
    c.protocol = protocol;
    snprintf(c.secret, sizeof c.secret, "%s", secret);
    return c;
}

int32_t client_state(VobrinInstance *client) {
    return VobrinClientGetStatus(client, nullptr);
}

class HostWithGuest : public HostFixture {
  protected:
    // A running host, announced on the relay, and a second instance for the client. The
    // clients of earlier rounds may still be connected: each client has a session of its own.
    void start(int32_t mode, const VobrinHostConfig *config = nullptr) {
        ASSERT_LT(clients_, std::size(kGuestSessions)) << "more clients than guest sessions";
        session_ = kGuestSessions[clients_++];
        host_ = make(true);
        client_ = make();
        size_t updates = from_host("conn_update").size();
        ASSERT_EQ(VobrinHostStart(host_, mode, config, kHostToken), 0);
        ASSERT_FALSE(wait_from_host("conn_update", updates + 1).empty()) << "host not announced";
    }
    void connect(const VobrinClientConfig &c = client_config()) {
        ASSERT_EQ(VobrinClientConnect(client_, &c, session_, kHostPeer), 0);
    }
    // The guest's offer waiting for approval.
    VobrinHostEvent waiting() {
        VobrinHostEvent e = next_event(host_);
        EXPECT_EQ(e.type, uint32_t(VOBRIN_HOST_EVENT_GUEST_STATE));
        EXPECT_EQ(e.guest.state, uint32_t(VOBRIN_GUEST_WAITING));
        EXPECT_EQ(e.u.guestState.status, 0);
        EXPECT_STREQ(e.guest.name, "guest");
        EXPECT_EQ(e.guest.userID, 2u);
        return e;
    }
    // The next host event, a failed attempt with code.
    void expect_failed(uint32_t guest_id, int32_t code) {
        VobrinHostEvent e = next_event(host_);
        EXPECT_EQ(e.type, uint32_t(VOBRIN_HOST_EVENT_GUEST_STATE));
        EXPECT_EQ(e.guest.id, guest_id);
        EXPECT_EQ(e.guest.state, uint32_t(VOBRIN_GUEST_FAILED));
        EXPECT_EQ(e.u.guestState.status, code);
    }
    // The client's stream settings join it once connected: the guest's connected event may
    // come, nothing else.
    void expect_only_joined() {
        VobrinHostEvent e;
        int joined = 0;
        while (VobrinHostPollEvents(host_, 200, &e)) {
            EXPECT_EQ(e.type, uint32_t(VOBRIN_HOST_EVENT_GUEST_STATE));
            EXPECT_EQ(e.guest.state, uint32_t(VOBRIN_GUEST_CONNECTED))
                << "status " << e.u.guestState.status;
            joined++;
        }
        EXPECT_LE(joined, 1);
    }
    void expect_client(int32_t state, int timeout_ms = 15000) {
        EXPECT_TRUE(eventually([&] { return client_state(client_) == state; }, timeout_ms))
            << "client state " << client_state(client_);
    }
    VobrinInstance *host_ = nullptr;
    VobrinInstance *client_ = nullptr;
    const char *session_ = kGuestToken; // the client's
    size_t clients_ = 0;
};

// With the service's skip-approval (the parameter) every guest is approved at once.
class HostModes : public HostWithGuest, public ::testing::WithParamInterface<bool> {
  protected:
    bool skip_approval() const override { return GetParam(); }
};

TEST_P(HostModes, ModesAndTheServiceDecideWhoWaitsForApproval) {
    struct Case {
        int32_t mode;
        bool waits; // without the service's skip-approval
    } cases[] = {{VOBRIN_HOST_DESKTOP, true},
                 {VOBRIN_HOST_GAME, false},
                 {VOBRIN_HOST_VIEW_ONLY, false},
                 {5, true}};
    std::vector<VobrinInstance *> connected;
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        bool waits = c.waits && !GetParam();
        start(c.mode);
        size_t answers = from_host("answer").size();
        connect();
        if (waits) {
            VobrinHostEvent e = waiting();
            EXPECT_EQ(from_host("answer").size(), answers);
            EXPECT_EQ(VobrinHostAllowGuest(host_, e.guest.id, true), 0);
        }
        expect_client(0);
        Json answer(wait_from_host("answer", answers + 1));
        EXPECT_TRUE(answer.flag({"message", "payload", "approved"}));
        // Approved at once: no waiting event; the client's join is the only one that follows.
        expect_only_joined();
        destroy(host_);
        connected.push_back(client_);
    }
    destroy_together(connected);
}

INSTANTIATE_TEST_SUITE_P(SkipApproval, HostModes, ::testing::Bool());

TEST_F(HostWithGuest, RefusalEndsBothSides) {
    start(5);
    connect();
    VobrinHostEvent e = waiting();
    EXPECT_EQ(VobrinHostAllowGuest(host_, e.guest.id, false), 0);
    expect_client(8);
    expect_failed(e.guest.id, 8);
    Json answer(wait_from_host("answer"));
    EXPECT_FALSE(answer.flag({"message", "payload", "approved"}));
    EXPECT_EQ(answer.at({"message", "payload", "data", "creds"}), nullptr);
}

TEST_F(HostWithGuest, CancelWhileWaitingEndsTheAttempt) {
    start(5);
    connect();
    VobrinHostEvent e = waiting();
    VobrinClientDisconnect(client_);
    expect_failed(e.guest.id, 9);
    EXPECT_EQ(client_state(client_), -3);
}

TEST_F(HostWithGuest, NoAnswerWithinThirtySecondsEndsBothSides) {
    start(5);
    connect();
    VobrinHostEvent e = waiting();
    FakeClock clock(ZVK_GetTime() + 30100 * FakeClock::kTicksPerMs);
    expect_failed(e.guest.id, 6);
    expect_client(6);
}

TEST_F(HostWithGuest, SecondApprovalChangesNothing) {
    for (int32_t protocol : {int32_t(VOBRIN_PROTO_VUD), int32_t(VOBRIN_PROTO_SCTP)}) {
        SCOPED_TRACE(protocol);
        start(5);
        connect(client_config(protocol));
        VobrinHostEvent e = waiting();
        EXPECT_EQ(VobrinHostAllowGuest(host_, e.guest.id, true), 0);
        EXPECT_EQ(VobrinHostAllowGuest(host_, e.guest.id, true), 0);
        expect_client(0);
        expect_only_joined();
        // The next round starts alone: a client left behind keeps sending to its host's port,
        // which the next host takes again.
        destroy_together({host_, client_});
    }
}

TEST_F(HostWithGuest, TheHostsSecretKeepsOutAGuestWithoutIt) {
    VobrinHostConfig c = host_config_defaults();
    snprintf(c.secret, sizeof c.secret, "abcdefgh");
    start(5, &c);
    connect(client_config(VOBRIN_PROTO_VUD, "wrong-secret"));
    expect_client(112);
    VobrinClientDisconnect(client_);
    connect(client_config(VOBRIN_PROTO_VUD, "abcdefgh"));
    waiting();
}

TEST_F(HostWithGuest, RestartWhileTheGuestWaitsOrConnects) {
    // Waiting: the restarted host knows nothing of the offer; the guest runs into its limit.
    start(5);
    connect();
    VobrinHostEvent old = waiting();
    VobrinHostStop(host_);
    ASSERT_EQ(VobrinHostStart(host_, 5, nullptr, kHostToken), 0);
    ASSERT_FALSE(wait_from_host("conn_update", 2).empty());
    EXPECT_EQ(VobrinHostAllowGuest(host_, old.guest.id, true), 0);
    EXPECT_TRUE(from_host("answer").empty());
    {
        FakeClock clock(ZVK_GetTime() + 30100 * FakeClock::kTicksPerMs);
        expect_client(6);
        VobrinHostEvent e;
        EXPECT_FALSE(VobrinHostPollEvents(host_, 300, &e)) << "nothing of the earlier run";
    }
    VobrinClientDisconnect(client_);

    // Connecting: approved at once, stopped while the attempt runs; the next guest is the new
    // run's alone.
    destroy(client_);
    destroy(host_);
    start(VOBRIN_HOST_GAME);
    connect();
    ASSERT_FALSE(wait_from_host("answer").empty());
    VobrinHostStop(host_);
    ASSERT_EQ(VobrinHostStart(host_, 5, nullptr, kHostToken), 0);
    ASSERT_FALSE(wait_from_host("conn_update", 4).empty());
    VobrinClientDisconnect(client_);
    expect_client(-3);
    connect();
    VobrinHostEvent fresh = waiting();
    EXPECT_EQ(VobrinHostAllowGuest(host_, fresh.guest.id, true), 0);
    expect_client(0);
    expect_only_joined();
}

} // namespace

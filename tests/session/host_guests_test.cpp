// Guests on the host with the library's own clients, through the signalling relay and a real
// STUN server. The clients' session threads stay off, so that the test alone speaks for each
// client on its session's connection: the join, user data, input, pause and goodbye, and what
// the host sends back. Kicks and permissions by call and by the service's commands, leaves by
// disconnect, and stops with guests joined, connecting or not yet joined.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "base/rwlock.h"
#include "guest_speaker.h"
#include "host_fixture.h"
#include "peer/nat.h"
#include "session/client/client.h"
#include "session/host/host_session.h"
#include "session/instance.h"

using namespace hosttest;

namespace {

// A client instance connected to the host, and the speaker on its connection.
struct Client {
    VobrinInstance *inst = nullptr;
    std::unique_ptr<GuestSpeaker> speaker;
    uint32_t id = 0; // the host's guest id for it, once joined
};

constexpr int32_t kMode = 5;

class HostGuests : public HostFixture {
  protected:
    // The test speaks for the clients on channel 0: their own session threads stay off.
    void SetUp() override {
        client_session_threads = false;
        HostFixture::SetUp();
    }
    void TearDown() override {
        HostFixture::TearDown();
        client_session_threads = true;
    }

    // Mode 5 queues input like the game mode and leaves the approval to the application.
    void start(int32_t mode = kMode) {
        host_ = make(true);
        size_t updates = from_host("conn_update").size();
        ASSERT_EQ(VobrinHostStart(host_, mode, nullptr, kHostToken), 0);
        ASSERT_FALSE(wait_from_host("conn_update", updates + 1).empty());
    }
    // A client's offer, up to the host's event for it: the guest's id, 0 when none came.
    uint32_t offer(VobrinInstance *client, const char *token) {
        VobrinClientConfig config{};
        config.video[0].decoderIndex = config.video[1].decoderIndex = VOBRIN_DECODER_HARDWARE;
        config.protocol = VOBRIN_PROTO_VUD;
        EXPECT_EQ(VobrinClientConnect(client, &config, token, kHostPeer), 0);
        for (int i = 0; i < 50; i++) {
            VobrinHostEvent e = next_event(host_, 15000);
            if (e.type == 0) break;
            if (e.type == VOBRIN_HOST_EVENT_GUEST_STATE && e.guest.state == VOBRIN_GUEST_WAITING)
                return e.guest.id;
        }
        ADD_FAILURE() << "no offer";
        return 0;
    }
    // Connects a client with the token, approved by the application, and waits until its
    // session exists.
    Client connect(const char *token, VobrinInstance *inst = nullptr) {
        Client c;
        c.inst = inst != nullptr ? inst : make();
        EXPECT_EQ(VobrinHostAllowGuest(host_, offer(c.inst, token), true), 0);
        speak_for(c);
        return c;
    }
    // Waits until the approved client's session exists and puts a speaker on its connection.
    static void speak_for(Client &c) {
        EXPECT_TRUE(eventually([&] { return VobrinClientGetStatus(c.inst, nullptr) == 0; }, 20000))
            << "client state " << VobrinClientGetStatus(c.inst, nullptr);
        ZVK_RWLockRead(c.inst->client_lock);
        stream_conn *conn = c.inst->client != nullptr ? c.inst->client->conn : nullptr;
        ZVK_RWLockUnlock(c.inst->client_lock);
        EXPECT_NE(conn, nullptr);
        if (conn != nullptr) c.speaker = std::make_unique<GuestSpeaker>(conn);
    }
    // Joins: the host's mode, its guest list and the join event.
    void join(Client &c) {
        ASSERT_TRUE(c.speaker != nullptr);
        ASSERT_EQ(c.speaker->join(), 0);
        HostMessage mode;
        ASSERT_TRUE(c.speaker->wait(CONTROL_HOST_MODE, &mode));
        EXPECT_EQ(mode.header.a, uint32_t(kMode));
        HostMessage list;
        ASSERT_TRUE(c.speaker->wait(CONTROL_GUEST_LIST, &list));
        c.id = list.header.b;
        VobrinHostEvent e = event_of(c.id, VOBRIN_GUEST_CONNECTED);
        EXPECT_EQ(e.u.guestState.status, 0);
    }
    VobrinHostEvent event_of(uint32_t id, uint32_t state) {
        for (int i = 0; i < 50; i++) {
            VobrinHostEvent e = next_event(host_, 15000);
            if (e.type == 0) break;
            if (e.type == VOBRIN_HOST_EVENT_GUEST_STATE && e.guest.id == id &&
                e.guest.state == state)
                return e;
        }
        ADD_FAILURE() << "no state " << state << " event for guest " << id;
        return VobrinHostEvent{};
    }
    // The guests of the latest guest list the client received.
    static std::vector<VobrinGuest> latest_list(Client &c) {
        std::vector<HostMessage> lists = c.speaker->seen(CONTROL_GUEST_LIST);
        std::vector<VobrinGuest> out;
        if (lists.empty()) return out;
        VobrinGuest *g = nullptr;
        uint32_t n = 0;
        EXPECT_TRUE(control_guests_from_json(lists.back().text().c_str(), &g, &n));
        out.assign(g, g + n);
        ZVK_Free(g);
        return out;
    }
    // The guests of the latest conn_update the relay received, as its JSON text.
    std::string latest_update() {
        std::vector<std::string> updates = from_host("conn_update");
        return updates.empty() ? std::string() : updates.back();
    }

    VobrinInstance *host_ = nullptr;
};

TEST_F(HostGuests, JoinsAreListedAndAnnounced) {
    start();
    Client a = connect(kGuestToken);
    join(a);
    EXPECT_TRUE(eventually([&] {
        return latest_update().find("\"guest_id\":" + std::to_string(a.id)) != std::string::npos;
    })) << latest_update();
    Client b = connect("guest-token-2");
    join(b);
    // The first guest hears of the second.
    HostMessage list;
    ASSERT_TRUE(a.speaker->wait(CONTROL_GUEST_LIST, &list));
    EXPECT_EQ(list.header.b, a.id);
    std::vector<VobrinGuest> listed = latest_list(a);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, a.id);
    EXPECT_EQ(listed[1].id, b.id);
    EXPECT_STREQ(listed[1].name, "second");

    // A third waits for approval; mask 5 lists the joined first, then the waiting one.
    VobrinHostEvent waiting{};
    waiting.guest.id = offer(make(), kGuestToken);
    ASSERT_NE(waiting.guest.id, 0u);
    VobrinGuest *guests = nullptr;
    ASSERT_EQ(VobrinHostGetGuests(host_, 5, &guests), 3u);
    EXPECT_EQ(guests[0].id, a.id);
    EXPECT_EQ(guests[1].id, b.id);
    EXPECT_EQ(guests[2].id, waiting.guest.id);
    EXPECT_EQ(guests[2].state, uint32_t(VOBRIN_GUEST_WAITING));
    VobrinFree(guests);
    EXPECT_EQ(VobrinHostGetGuests(host_, 4, nullptr), 2u);
    EXPECT_EQ(VobrinHostGetGuests(host_, 1, nullptr), 1u);
    guests = reinterpret_cast<VobrinGuest *>(&waiting); // left as it was for a count of 0
    EXPECT_EQ(VobrinHostGetGuests(host_, 0, &guests), 0u);
    EXPECT_EQ(guests, reinterpret_cast<VobrinGuest *>(&waiting));
    // A waiting guest cannot be kicked; the application refuses it instead.
    EXPECT_EQ(VobrinHostKickGuest(host_, waiting.guest.id), VOBRIN_ERR_NO_GUEST);
    EXPECT_EQ(VobrinHostAllowGuest(host_, waiting.guest.id, false), 0);
}

TEST_F(HostGuests, UserDataBothWaysAndInputWithItsSender) {
    start();
    Client a = connect(kGuestToken);
    join(a);
    ASSERT_EQ(a.speaker->send(control_user_data(42, "from the guest")), 0);
    VobrinHostEvent e{};
    for (int i = 0; i < 20 && e.type != VOBRIN_HOST_EVENT_USER_DATA; i++)
        e = next_event(host_);
    ASSERT_EQ(e.type, uint32_t(VOBRIN_HOST_EVENT_USER_DATA));
    EXPECT_EQ(e.guest.id, a.id);
    EXPECT_EQ(e.u.userData.id, 42u);
    auto *text = static_cast<char *>(VobrinGetBuffer(host_, e.u.userData.key));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "from the guest");
    VobrinFree(text);
    EXPECT_EQ(VobrinGetBuffer(host_, e.u.userData.key), nullptr) << "a buffer is handed out once";

    ASSERT_EQ(VobrinHostSendUserData(host_, a.id, 7, "abc"), 0);
    HostMessage u;
    ASSERT_TRUE(a.speaker->wait(CONTROL_USER_DATA, &u));
    EXPECT_EQ(u.bytes.size(), 17u);
    EXPECT_EQ(u.header.a, 4u);
    EXPECT_EQ(u.header.b, 7u);
    EXPECT_EQ(u.text(), "abc");

    ASSERT_EQ(a.speaker->send(control_mouse_motion_stream(true, 1, uint16_t(-5), 9)), 0);
    VobrinMessage m;
    VobrinGuest from{};
    ASSERT_TRUE(VobrinHostPollInput(host_, 10000, &from, &m));
    EXPECT_EQ(m.type, uint32_t(VOBRIN_MSG_MOUSE_MOTION));
    EXPECT_EQ(m.u.mouseMotion.x, -5);
    EXPECT_EQ(m.u.mouseMotion.y, 9);
    EXPECT_EQ(m.u.mouseMotion.stream, 1);
    EXPECT_EQ(from.id, a.id);
    EXPECT_STREQ(from.name, "guest");
}

TEST_F(HostGuests, KickByCallAndByTheService) {
    start();
    Client a = connect(kGuestToken);
    join(a);
    Client b = connect("guest-token-2");
    join(b);
    ASSERT_EQ(VobrinHostKickGuest(host_, a.id), 0);
    EXPECT_EQ(a.speaker->read_to_end(), a.speaker->end_code());
    std::vector<HostMessage> bye = a.speaker->seen(CONTROL_GOODBYE);
    ASSERT_EQ(bye.size(), 1u);
    EXPECT_EQ(int32_t(bye[0].header.a), VOBRIN_GUEST_KICKED);
    EXPECT_EQ(event_of(a.id, VOBRIN_GUEST_DISCONNECTED).u.guestState.status, VOBRIN_GUEST_KICKED);
    EXPECT_EQ(VobrinHostKickGuest(host_, a.id), VOBRIN_ERR_NO_GUEST);

    // The relay's "kick" finds the guest id in the host's latest conn_update.
    ASSERT_TRUE(
        eventually([&] { return latest_update().find("\"players\":1") != std::string::npos; }));
    ASSERT_TRUE(relay_.command(R"({"cmd":"kick","host":"h-1","user_id":3})"));
    b.speaker->read_to_end();
    bye = b.speaker->seen(CONTROL_GOODBYE);
    ASSERT_EQ(bye.size(), 1u);
    EXPECT_EQ(int32_t(bye[0].header.a), VOBRIN_GUEST_KICKED);
    EXPECT_EQ(event_of(b.id, VOBRIN_GUEST_DISCONNECTED).u.guestState.status, VOBRIN_GUEST_KICKED);
    EXPECT_EQ(VobrinHostGetGuests(host_, 4, nullptr), 0u);
    VobrinHostStatus status{};
    VobrinHostGetStatus(host_, &status);
    EXPECT_EQ(status.numGuests, 0u);
}

TEST_F(HostGuests, PermissionsByCallAndByTheServiceOnEitherConnection) {
    start();
    Client a = connect(kGuestToken);
    join(a);
    VobrinPermissions p{0, 1, 0, 0};
    ASSERT_EQ(VobrinHostSetPermissions(host_, a.id, &p), 0);
    ASSERT_TRUE(eventually([&] {
        return latest_update().find(R"("gamepad":false,"keyboard":true,"mouse":false)") !=
               std::string::npos;
    })) << latest_update();
    // The next guest list carries them. The second guest is the host's own instance, whose
    // client connection hears the service too.
    ASSERT_EQ(a.speaker->send(control_enable_stream(1, true)), 0);
    Client b = connect("guest-token-2", host_);
    join(b);
    ASSERT_TRUE(a.speaker->wait(CONTROL_GUEST_LIST));
    std::vector<VobrinGuest> listed = latest_list(a);
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed[0].perms.gamepad, 0);
    EXPECT_EQ(listed[0].perms.keyboard, 1);
    EXPECT_EQ(listed[0].perms.mouse, 0);
    EXPECT_EQ(VobrinHostSetPermissions(host_, 999, &p), VOBRIN_ERR_NO_GUEST);

    // By the service, to the host's connection and then to the client's own.
    auto perms_of = [&](uint32_t id) {
        VobrinGuest *g = nullptr;
        uint32_t n = VobrinHostGetGuests(host_, 4, &g);
        VobrinPermissions out{9, 9, 9, 9};
        for (uint32_t i = 0; i < n; i++)
            if (g[i].id == id) out = g[i].perms;
        if (n > 0) VobrinFree(g);
        return out;
    };
    // The relay finds the guest's id in the host's latest announcement.
    ASSERT_TRUE(eventually([&] {
        return latest_update().find("\"guest_id\":" + std::to_string(b.id)) != std::string::npos;
    }));
    ASSERT_TRUE(relay_.command(
        R"({"cmd":"set_perms","host":"h-1","user_id":3,"perms":{"gamepad":true,"mouse":true}})"));
    EXPECT_TRUE(eventually([&] { return perms_of(b.id).mouse == 1 && perms_of(b.id).gamepad; }));
    EXPECT_EQ(perms_of(b.id).keyboard, 0);
    std::vector<std::string> ups =
        relay_.events({"\"event\":\"upgrade\"", "\"role\":\"client\"", "guest-token-2"});
    ASSERT_FALSE(ups.empty());
    Json up(ups.front());
    std::string client_peer = up.text({"peer"});
    ASSERT_TRUE(relay_.command(R"({"cmd":"set_perms","host":"h-1","user_id":2,"peer":")" +
                               client_peer + R"(","perms":{"keyboard":false,"mouse":true}})"));
    EXPECT_TRUE(eventually([&] { return perms_of(a.id).mouse == 1; }));
    EXPECT_EQ(perms_of(a.id).keyboard, 0);

    // Malformed commands do nothing.
    for (
        const char *payload :
        {R"({"function":"VobrinHostSetPermissions","guestID":%u})",
         R"({"function":"VobrinHostSetPermissions","guestID":%u,"perms":{"gamepad":true,"keyboard":true}})",
         R"({"function":"VobrinHostSetPermissions","guestID":"%u","perms":{"gamepad":true,"keyboard":true,"mouse":false}})",
         R"({"function":"VobrinHostKickGuestX","guestID":%u})",
         R"({"function":"vobrinhostkickguest","guestID":%u})", R"({"guestID":%u})",
         R"({"function":7,"guestID":%u})"}) {
        char cmd[512];
        snprintf(cmd, sizeof cmd, payload, a.id);
        ASSERT_TRUE(
            relay_.command(std::string(R"({"cmd":"sdk","peer":"h-1","payload":)") + cmd + "}"));
    }
    size_t sent = relay_.events({"\"event\":\"done\"", "\"cmd\":\"sdk\""}).size();
    EXPECT_TRUE(eventually([&] {
        return relay_.events({"\"event\":\"done\"", "\"cmd\":\"sdk\""}).size() >= sent;
    }));
    ASSERT_EQ(a.speaker->send(control_user_data(1, "still here")), 0);
    VobrinHostEvent e{};
    for (int i = 0; i < 20 && e.type != VOBRIN_HOST_EVENT_USER_DATA; i++)
        e = next_event(host_);
    ASSERT_EQ(e.type, uint32_t(VOBRIN_HOST_EVENT_USER_DATA))
        << "a malformed command ended the guest";
    VobrinFree(VobrinGetBuffer(host_, e.u.userData.key));
    VobrinPermissions now = perms_of(a.id);
    EXPECT_EQ(now.keyboard, 0);
    EXPECT_EQ(now.mouse, 1);
    EXPECT_EQ(now.gamepad, 0);
}

TEST_F(HostGuests, LeaveByDisconnectReleasesWhatTheGuestHeld) {
    start();
    Client a = connect(kGuestToken);
    join(a);
    ASSERT_EQ(a.speaker->send(control_key(225, 0, true)), 0);
    ASSERT_EQ(a.speaker->send(control_mouse_button(1, true)), 0);
    VobrinMessage m;
    ASSERT_TRUE(VobrinHostPollInput(host_, 10000, nullptr, &m));
    ASSERT_TRUE(VobrinHostPollInput(host_, 10000, nullptr, &m));
    a.speaker.reset();
    VobrinClientDisconnect(a.inst);
    EXPECT_EQ(event_of(a.id, VOBRIN_GUEST_DISCONNECTED).u.guestState.status,
              VOBRIN_ERR_GUEST_GOODBYE);
    // The releases came before the leave.
    VobrinGuest from{};
    ASSERT_TRUE(VobrinHostPollInput(host_, 0, &from, &m));
    EXPECT_EQ(from.id, a.id);
    VobrinMessage second;
    ASSERT_TRUE(VobrinHostPollInput(host_, 0, nullptr, &second));
    bool key = false, button = false;
    for (const VobrinMessage &r : {m, second}) {
        key = key ||
              (r.type == VOBRIN_MSG_KEYBOARD && r.u.keyboard.code == 225 && !r.u.keyboard.pressed);
        button = button || (r.type == VOBRIN_MSG_MOUSE_BUTTON && r.u.mouseButton.button == 1 &&
                            !r.u.mouseButton.pressed);
    }
    EXPECT_TRUE(key);
    EXPECT_TRUE(button);
    EXPECT_FALSE(VobrinHostPollInput(host_, 0, nullptr, &m));
    EXPECT_TRUE(eventually([&] { return VobrinHostGetGuests(host_, 4, nullptr) == 0; }));
    // No goodbye went back: the host logs none of its own codes for it.
}

// A connected client withdraws its offer, and that cancel can reach the host before the
// host's own check has been answered. Here it comes first for certain: the client's NAT object
// is held, so it can neither begin nor answer a check, until the host has taken the cancel.
TEST_F(HostGuests, CancelThatOvertakesTheConnectionLeavesTheGuestConnected) {
    start();
    Client c;
    c.inst = make();
    uint32_t id = offer(c.inst, kGuestToken);
    nat_context *host_nat = host_->host_nat;
    std::string attempt, peer;
    {
        zvk_mutex_guard lock(host_nat->mutex);
        ZVK_HashMapCursor cursor{};
        const char *key = nullptr;
        while (ZVK_HashMapNextKey(host_nat->attempts, &cursor, &key)) {
            auto *a = static_cast<nat_attempt *>(ZVK_HashMapGet(host_nat->attempts, key));
            if (a != nullptr && a->guest.id == id) {
                attempt = a->attempt_id;
                peer = a->peer_id;
            }
        }
    }
    ASSERT_FALSE(attempt.empty());
    // Taken: the attempt is marked, or ended (and then reported as failed).
    auto taken = [&] {
        zvk_mutex_guard lock(host_nat->mutex);
        nat_attempt *a = nat_find_attempt(host_nat, attempt.c_str());
        return a == nullptr || a->cancelled || a->result != 0;
    };
    ZVK_MutexLock(c.inst->client_nat->mutex);
    EXPECT_EQ(VobrinHostAllowGuest(host_, id, true), 0);
    bool injected = relay_.command(
        R"({"cmd":"inject","peer":"h-1","message":{"version":1,"action":"offer_cancel_relay",)"
        R"("payload":{"from":")" +
        peer + R"(","attempt_id":")" + attempt + R"("}}})");
    bool marked = injected && eventually(taken, kWaitMs);
    ZVK_MutexUnlock(c.inst->client_nat->mutex);
    ASSERT_TRUE(marked) << "the host never took the cancel";

    speak_for(c);
    ASSERT_TRUE(c.speaker != nullptr);
    ASSERT_EQ(c.speaker->join(), 0);
    HostMessage list;
    ASSERT_TRUE(c.speaker->wait(CONTROL_GUEST_LIST, &list));
    // Every event up to the join: none is a failure.
    for (;;) {
        VobrinHostEvent e = next_event(host_, 15000);
        ASSERT_EQ(e.type, uint32_t(VOBRIN_HOST_EVENT_GUEST_STATE)) << "no join event";
        ASSERT_NE(e.guest.state, uint32_t(VOBRIN_GUEST_FAILED))
            << "status " << e.u.guestState.status;
        if (e.guest.id == list.header.b && e.guest.state == VOBRIN_GUEST_CONNECTED) break;
    }
    EXPECT_EQ(VobrinHostGetGuests(host_, VOBRIN_GUEST_CONNECTED, nullptr), 1u);
}

TEST_F(HostGuests, StopWithThreeJoinedGuestsSaysGoodbyeToEach) {
    start();
    std::vector<Client> clients;
    for (const char *token : {kGuestToken, "guest-token-2", kGuestToken}) {
        clients.push_back(connect(token));
        join(clients.back());
    }
    VobrinHostStop(host_);
    // Each goodbye was sent before the stop returned; VUD delivered it.
    for (Client &c : clients) {
        HostMessage bye;
        ASSERT_TRUE(c.speaker->wait(CONTROL_GOODBYE, &bye));
        EXPECT_EQ(int32_t(bye.header.a), VOBRIN_HOST_STOPPING);
    }
    for (Client &c : clients) {
        c.speaker.reset();
    }
    VobrinHostStatus status{};
    VobrinHostGetStatus(host_, &status);
    EXPECT_EQ(status.numGuests, 0u);
}

TEST_F(HostGuests, StopWhileAGuestConnectsOrHasNotJoined) {
    start();
    // Not joined yet: ended with 4 by the stop.
    Client a = connect(kGuestToken);
    Client b = connect("guest-token-2");
    // Approved and connecting while the host stops.
    VobrinInstance *late = make();
    ASSERT_EQ(VobrinHostAllowGuest(host_, offer(late, kGuestToken), true), 0);
    VobrinHostStop(host_);
    HostMessage bye;
    ASSERT_TRUE(a.speaker->wait(CONTROL_GOODBYE, &bye));
    EXPECT_EQ(int32_t(bye.header.a), VOBRIN_HOST_STOPPING);
    ASSERT_TRUE(b.speaker->wait(CONTROL_GOODBYE, &bye));
    EXPECT_EQ(int32_t(bye.header.a), VOBRIN_HOST_STOPPING);
    a.speaker.reset();
    b.speaker.reset();
    EXPECT_EQ(VobrinHostGetGuests(host_, 5, nullptr), 0u);
    // A connection that arrives after the stop is destroyed; the host starts again cleanly.
    size_t updates = from_host("conn_update").size();
    ASSERT_EQ(VobrinHostStart(host_, kMode, nullptr, kHostToken), 0);
    ASSERT_FALSE(wait_from_host("conn_update", updates + 1).empty());
    Client c = connect("guest-token-2");
    join(c);
}

} // namespace

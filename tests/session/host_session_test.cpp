// The host session on its own: start, stop, status and configuration as the application sees
// them, what the signalling relay receives, and offers, cancellations and candidates crafted
// on the relay's side with its "inject" command.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/system.h"
#include "base/time.h"
#include "fixtures/fake_clock.h"
#include "host_fixture.h"
#include "peer/nat.h"
#include "peer/signal.h"
#include "session/host/host_admission.h"
#include "session/host/host_session.h"
#include "session/media/audio_buffer.h"
#include "session/instance.h"

using namespace hosttest;

namespace {

// An offer as the relay hands it to the host, for an attempt of the peer from.
std::string offer(const std::string &from, const std::string &attempt, int32_t mode,
                  uint32_t user_id = 7, bool skip = false) {
    // The 2048 bytes must hold the fixed text plus both names. A longer result would be cut by
    // snprintf and lose its closing braces, so it would no longer be valid JSON.
    char text[2048];
    // The arguments follow the placeholders in order: user_id is passed twice, once for id and
    // once for external_id (41 gives "x-41"), and the literal 0 fills the fingerprint with 64
    // digits. The names go in unescaped, so they must not contain quotes or backslashes.
    snprintf(text, sizeof text,
             R"({"cmd":"inject","peer":"h-1","message":{"version":1,"action":"offer_relay",)"
             R"("payload":{"from":"%s","attempt_id":"%s","is_owner":false,"skip_approval":%s,)"
             R"("permissions":{"gamepad":true,"keyboard":false,"mouse":true},)"
             R"("user":{"name":"crafted","id":%u,"external_id":"x-%u"},)"
             R"("data":{"ver_data":1,"versions":{"p2p":1,"vud":1,"init":1,"video":1,"audio":1,)"
             R"("control":1},"creds":{"ice_ufrag":"uf","ice_pwd":"pw","fingerprint":"%064d"},)"
             R"("mode":%d}}}})",
             from.c_str(), attempt.c_str(), skip ? "true" : "false", user_id, user_id, 0, mode);
    return text;
}

// The sender is just text in the payload, so a test can name a peer other than the one that made
// the offer and check that the host compares the two.
std::string cancel(const std::string &from, const std::string &attempt) {
    return R"({"cmd":"inject","peer":"h-1","message":{"version":1,"action":"offer_cancel_relay",)"
           R"("payload":{"from":")" +
           from + R"(","attempt_id":")" + attempt + R"("}}})";
}

// Only the port varies, so a test can tell from the stored port which of several candidates was
// accepted.
std::string candidate(const std::string &from, const std::string &attempt, int32_t port) {
    return R"({"cmd":"inject","peer":"h-1","message":{"version":1,"action":"candex_relay",)"
           R"("payload":{"from":")" +
           from + R"(","attempt_id":")" + attempt +
           R"(","data":{"ver_data":1,"ip":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"lan":true,"from_stun":false,"sync":false}}}})";
}

// Counts under the NAT mutex, since the attempt belongs to the NAT code and must not be used once
// the lock is gone. An unknown attempt gives 0xFFFFFFFF, which keeps it apart from a known attempt
// that has 0 candidates.
uint32_t candidates_of(VobrinInstance *inst, const char *attempt) {
    zvk_mutex_guard lock(inst->host_nat->mutex);
    nat_attempt *a = nat_find_attempt(inst->host_nat, attempt);
    return a == nullptr ? 0xFFFFFFFF : a->candidate_count;
}

// Starts from the defaults so that a test differs from them just in name and secret. Both texts
// are cut to their fields and always get a NUL.
VobrinHostConfig config_named(const char *name, const char *secret) {
    VobrinHostConfig c = host_config_defaults();
    snprintf(c.name, sizeof c.name, "%s", name);
    snprintf(c.secret, sizeof c.secret, "%s", secret);
    return c;
}

// The record is filled with 0xAB first, so a field that VobrinHostGetStatus leaves unwritten shows
// up as a wrong value instead of passing as a lucky 0.
VobrinHostStatus status_of(VobrinInstance *inst) {
    VobrinHostStatus s;
    memset(&s, 0xAB, sizeof s);
    VobrinHostGetStatus(inst, &s);
    return s;
}

class HostSession : public HostFixture {
  protected:
    // Starts a host and waits until the relay has its announcement.
    VobrinInstance *running_host(int32_t mode = VOBRIN_HOST_GAME,
                                 const VobrinHostConfig *config = nullptr,
                                 bool host_macos = false) {
        VobrinInstance *inst = make(host_macos);
        // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot be
        // used in a function that returns the instance. A failed start is therefore reported, but
        // the test runs on.
        EXPECT_EQ(VobrinHostStart(inst, mode, config, kHostToken), 0);
        EXPECT_FALSE(wait_from_host("conn_update").empty()) << "host not announced";
        return inst;
    }
};

// All the refusals run on one instance that never had a host, so anything a refused start left
// behind, such as a running flag or a stored name, would show in the status read after it.
TEST_F(HostSession, RefusedStartsChangeNothing) {
    VobrinInstance *inst = make();
    // Seven characters is the longest secret refused here; the announcement test below starts a
    // host with the eight characters "12345678".
    VobrinHostConfig seven = config_named("n", "1234567");
    VobrinHostConfig one = config_named("n", "x");
    struct Case {
        const char *what;
        int32_t mode;
        const VobrinHostConfig *config;
        const char *session;
    } cases[] = {
        {"desktop mode without hostMacOS", VOBRIN_HOST_DESKTOP, nullptr, kHostToken},
        {"no session id", VOBRIN_HOST_GAME, nullptr, nullptr},
        {"a secret of 7 characters", VOBRIN_HOST_GAME, &seven, kHostToken},
        {"a secret of 1 character", VOBRIN_HOST_GAME, &one, kHostToken},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(VobrinHostStart(inst, c.mode, c.config, c.session), -5) << c.what;
        VobrinHostStatus s = status_of(inst);
        EXPECT_EQ(s.running, 0) << c.what;
        EXPECT_EQ(s.invalidSession, 0) << c.what;
        EXPECT_EQ(s.config.name[0], 0) << c.what;
    }
    EXPECT_EQ(VobrinHostStart(nullptr, VOBRIN_HOST_GAME, nullptr, kHostToken), -5);
    // No connection was ever opened with the valid token, so the refusals came before any
    // signalling began.
    EXPECT_TRUE(upgrades(kHostToken) == 0);
}

TEST_F(HostSession, SecondStartIsRefusedAndKeepsTheQueuedEvents) {
    VobrinInstance *inst = make();
    // A refused token still lets the start itself return 0: the refusal arrives later, from the
    // signalling side, and so has to be waited for.
    ASSERT_EQ(VobrinHostStart(inst, VOBRIN_HOST_GAME, nullptr, kRefusedToken), 0);
    // The service refuses the session: event 4 waits in the queue.
    ASSERT_TRUE(eventually([&] { return status_of(inst).invalidSession == 1; }, kWaitMs));
    // -4 means a host already exists. The valid token passed here must not replace the refused
    // one, which is why invalidSession is still 1 further down.
    EXPECT_EQ(VobrinHostStart(inst, VOBRIN_HOST_GAME, nullptr, kHostToken), -4);
    // Desktop mode without hostMacOS is refused first, also while a host runs.
    EXPECT_EQ(VobrinHostStart(inst, VOBRIN_HOST_DESKTOP, nullptr, kHostToken), -5);
    // The event is polled with no wait after both failed starts. It must already be there, which
    // shows that a refused start does not clear the queue.
    VobrinHostEvent e = next_event(inst, 0);
    EXPECT_EQ(e.type, uint32_t(VOBRIN_HOST_EVENT_INVALID_SESSION));
    VobrinHostEvent zero{};
    zero.type = VOBRIN_HOST_EVENT_INVALID_SESSION;
    EXPECT_EQ(memcmp(&e, &zero, sizeof e), 0) << "every other byte is 0";
    VobrinHostStatus s = status_of(inst);
    EXPECT_EQ(s.running, 1);
    EXPECT_EQ(s.invalidSession, 1);
    VobrinHostStop(inst);
    s = status_of(inst);
    EXPECT_EQ(s.running, 0);
    EXPECT_EQ(s.invalidSession, 1);
}

TEST_F(HostSession, StatusAcrossStartStopAndConfiguration) {
    VobrinInstance *inst = make();
    VobrinHostStatus s = status_of(inst);
    EXPECT_EQ(s.running, 0);
    EXPECT_EQ(s.invalidSession, 0);
    EXPECT_EQ(s.numGuests, 0u);

    // Before any start: -3, and the status shows the configuration all the same.
    VobrinHostConfig early = config_named("early", "");
    // The return value alone does not tell whether the configuration was taken: -3 reports that
    // there is no host, yet the record has been stored on the instance and shows in the next
    // status.
    EXPECT_EQ(VobrinHostSetConfig(inst, &early, nullptr), -3);
    s = status_of(inst);
    EXPECT_STREQ(s.config.name, "early");
    EXPECT_EQ(s.running, 0);
    EXPECT_EQ(VobrinHostAllowGuest(inst, 1, true), -3);

    // A NULL configuration: the defaults, with the host name as name.
    ASSERT_EQ(VobrinHostStart(inst, VOBRIN_HOST_GAME, nullptr, kHostToken), 0);
    s = status_of(inst);
    EXPECT_EQ(s.running, 1);
    EXPECT_EQ(s.invalidSession, 0);
    // The expected record is built the same way, defaults plus host name, and compared byte by
    // byte. The bytes behind the NUL of each text count too, so a copy that left stale characters
    // there would fail.
    VobrinHostConfig want = host_config_defaults();
    snprintf(want.name, sizeof want.name, "%s", ZVK_Hostname());
    EXPECT_EQ(memcmp(&s.config, &want, sizeof want), 0);
    EXPECT_STREQ(s.config.video[0].output, "none");
    EXPECT_EQ(s.config.video[1].encoderBitrate, 10);
    EXPECT_EQ(s.config.maxGuests, 20);
    EXPECT_EQ(s.config.option2, 1);
    {
        // The session's own copies keep the record as given: no name.
        ZVK_RWLockRead(inst->host_lock);
        // The status shows the host name while the session holds an empty name, so the name is
        // filled in on the instance's copy and not in the record handed to the session.
        EXPECT_EQ(inst->host->config_latest.name[0], 0);
        EXPECT_EQ(inst->host->config.name[0], 0);
        EXPECT_EQ(inst->host->media_gate.load(), 2);
        EXPECT_EQ(inst->host->settings.values[1], 60);
        EXPECT_EQ(inst->host->settings.values[13], 128);
        ZVK_RWLockUnlock(inst->host_lock);
    }
    EXPECT_EQ(inst->host_mode, VOBRIN_HOST_GAME);

    VobrinHostStop(inst);
    s = status_of(inst);
    EXPECT_EQ(s.running, 0);
    // The session was accepted, yet stopping leaves invalidSession at 1, where it was 0 before the
    // first start. The next successful start sets it back to 0, so the flag has to be read
    // together with running.
    EXPECT_EQ(s.invalidSession, 1);
    EXPECT_EQ(s.numGuests, 0u);
    EXPECT_EQ(inst->host_mode, 0);
    EXPECT_EQ(VobrinHostSetConfig(inst, nullptr, nullptr), -3);
    VobrinHostStop(inst); // safe without a host

    // Mode 5 is accepted by a start although no named constant is used for it. Later tests rely on
    // it, because in this mode an ordinary offer waits for approval.
    ASSERT_EQ(VobrinHostStart(inst, 5, nullptr, kHostToken), 0);
    s = status_of(inst);
    EXPECT_EQ(s.running, 1);
    EXPECT_EQ(s.invalidSession, 0);

    // Calls with nothing to work on do nothing.
    VobrinHostGetStatus(inst, nullptr);
    VobrinHostGetStatus(nullptr, &s);
    VobrinHostEvent e{};
    // 77 is a marker: a poll that has no instance must return false and leave the caller's event
    // as it was.
    e.type = 77;
    EXPECT_FALSE(VobrinHostPollEvents(inst, 0, nullptr));
    EXPECT_FALSE(VobrinHostPollEvents(nullptr, 0, &e));
    EXPECT_EQ(e.type, 77u);
    // A missing instance gives -5, while an instance without a host gives -3, so the instance is
    // checked before the host.
    EXPECT_EQ(VobrinHostSetConfig(nullptr, nullptr, nullptr), -5);
    EXPECT_EQ(VobrinHostAllowGuest(nullptr, 1, true), -5);
    VobrinHostStop(nullptr);
}

TEST_F(HostSession, AnnouncementCarriesTheNormalisedConfiguration) {
    // The empty name asks for the host name to be filled in, and the secret has eight characters,
    // one more than the longest refused above.
    VobrinHostConfig c = config_named("", "12345678");
    snprintf(c.desc, sizeof c.desc, "a desc");
    snprintf(c.gameID, sizeof c.gameID, "game-1");
    c.maxGuests = 7;
    c.publicGame = 1;
    VobrinInstance *inst = running_host(VOBRIN_HOST_GAME, &c);
    Json update(wait_from_host("conn_update"));
    EXPECT_EQ(update.text({"message", "payload", "mode"}), "game");
    EXPECT_EQ(update.text({"message", "payload", "name"}), ZVK_Hostname());
    EXPECT_EQ(update.text({"message", "payload", "secret"}), "12345678");
    EXPECT_EQ(update.text({"message", "payload", "desc"}), "a desc");
    EXPECT_EQ(update.text({"message", "payload", "game_id"}), "game-1");
    EXPECT_EQ(update.number({"message", "payload", "max_players"}), 7);
    EXPECT_EQ(update.number({"message", "payload", "players"}), 0);
    EXPECT_TRUE(update.flag({"message", "payload", "public"}));
    EXPECT_EQ(ZVK_JSONGetLength(update.at({"message", "payload", "guests"})), 0);
    // The first host must be gone before the next start, which would otherwise return -4.
    VobrinHostStop(inst);

    // Texts are read within their fields: a name without its NUL is cut one short of it.
    VobrinHostConfig full = config_named("", "");
    // Both fields are filled to their last byte, leaving no NUL. With 256 bytes the name comes out
    // as 255 letters and a NUL at index 255, and the 512 bytes of desc as 511 letters.
    memset(full.name, 'n', sizeof full.name);
    memset(full.desc, 'd', sizeof full.desc);
    ASSERT_EQ(VobrinHostStart(inst, VOBRIN_HOST_GAME, &full, kHostToken), 0);
    // The relay's record spans both hosts, so the first announcement belongs to the stopped host
    // and the second to this one.
    Json second(wait_from_host("conn_update", 2));
    EXPECT_EQ(second.text({"message", "payload", "name"}), std::string(255, 'n'));
    EXPECT_EQ(status_of(inst).config.name[255], 0);
    EXPECT_EQ(strlen(status_of(inst).config.desc), 511u);
}

TEST_F(HostSession, DesktopHostIsAnnouncedAsDesktop) {
    // The last argument creates the instance with hostMacOS set, without which desktop mode is
    // refused with -5.
    VobrinInstance *inst = running_host(VOBRIN_HOST_DESKTOP, nullptr, true);
    Json update(wait_from_host("conn_update"));
    EXPECT_EQ(update.text({"message", "payload", "mode"}), "desktop");
    VobrinHostStop(inst);
}

TEST_F(HostSession, ChangedConfigurationIsAnnouncedAndANewSessionIdReconnects) {
    VobrinHostConfig c = config_named("first", "");
    VobrinInstance *inst = running_host(VOBRIN_HOST_GAME, &c);

    // The same configuration and session id: nothing is queued. Then a change: one more.
    EXPECT_EQ(VobrinHostSetConfig(inst, &c, kHostToken), 0);
    VobrinHostConfig changed = config_named("second", "abcdefghij");
    // A null session id keeps the current one, so this change is announced over the existing
    // connection and not through a reconnection.
    EXPECT_EQ(VobrinHostSetConfig(inst, &changed, nullptr), 0);
    Json update(wait_from_host("conn_update", 2));
    EXPECT_EQ(update.text({"message", "payload", "name"}), "second");
    EXPECT_EQ(update.text({"message", "payload", "secret"}), "abcdefghij");
    EXPECT_EQ(from_host("conn_update").size(), 2u);

    // A refused secret changes nothing.
    VobrinHostConfig weak = config_named("third", "abc");
    // SetConfig applies the same secret check as a start and fails with -5 before storing
    // anything, so the status still shows the earlier name.
    EXPECT_EQ(VobrinHostSetConfig(inst, &weak, nullptr), -5);
    EXPECT_STREQ(status_of(inst).config.name, "second");

    // A new session id and a new configuration: no announcement is queued for it; the
    // reconnection with the new id announces the host, already with the new configuration.
    VobrinHostConfig third = config_named("third", "");
    EXPECT_EQ(VobrinHostSetConfig(inst, &third, kNewToken), 0);
    // Waiting for the upgrade with the new token first makes sure that the third announcement is
    // awaited after the reconnection has taken place.
    ASSERT_TRUE(eventually([&] { return upgrades(kNewToken) == 1; }, kWaitMs));
    Json reconnected(wait_from_host("conn_update", 3));
    EXPECT_EQ(reconnected.text({"message", "payload", "name"}), "third");

    // A last change marks the end: had anything else been queued, it would come before this.
    VobrinHostConfig fourth = config_named("fourth", "");
    // The token is now the current one, so this call changes just the configuration. It must not
    // cause another reconnection, which is why the upgrade count is still 1 at the end.
    EXPECT_EQ(VobrinHostSetConfig(inst, &fourth, kNewToken), 0);
    Json last(wait_from_host("conn_update", 4));
    EXPECT_EQ(last.text({"message", "payload", "name"}), "fourth");
    EXPECT_EQ(from_host("conn_update").size(), 4u);
    EXPECT_EQ(upgrades(kNewToken), 1u);
    {
        // The session's copy takes every given record.
        ZVK_RWLockRead(inst->host_lock);
        EXPECT_STREQ(inst->host->config_latest.name, "fourth");
        ZVK_RWLockUnlock(inst->host_lock);
    }
}

TEST_F(HostSession, RefusedSessionRaisesItsEventAndKeepsRunning) {
    VobrinInstance *inst = make();
    ASSERT_EQ(VobrinHostStart(inst, VOBRIN_HOST_GAME, nullptr, kRefusedToken), 0);
    VobrinHostEvent e = next_event(inst);
    EXPECT_EQ(e.type, uint32_t(VOBRIN_HOST_EVENT_INVALID_SESSION));
    VobrinHostStatus s = status_of(inst);
    // A refused session does not stop the host: running stays 1 and the application has to call
    // VobrinHostStop itself.
    EXPECT_EQ(s.running, 1);
    EXPECT_EQ(s.invalidSession, 1);
    // Other signalling failures change nothing.
    host_on_signal_error(SIGNAL_ERR_CONNECT, inst);
    // The connect error passed straight to the callback must not queue an event, and the one event
    // from the refused token has already been taken, so the queue is empty.
    EXPECT_FALSE(VobrinHostPollEvents(inst, 0, &e));
    VobrinHostStop(inst);
}

// ---- offers crafted on the relay's side ----------------------------------------------------

class CraftedOffers : public HostSession {
  protected:
    // Mode 5 is the default because it leaves an offer waiting for VobrinHostAllowGuest unless the
    // offer sets skip_approval, which gives the tests a guest to approve or refuse.
    VobrinInstance *host(int32_t mode = 5) {
        inst_ = running_host(mode);
        return inst_;
    }
    // The ASSERT ends just this helper, not the calling test. A failed command is reported here,
    // and the test then goes on to its next step.
    void inject(const std::string &command) { ASSERT_TRUE(relay_.command(command)); }
    // The next event, which must be a guest-state event.
    VobrinHostEvent guest_event() {
        VobrinHostEvent e = next_event(inst_);
        EXPECT_EQ(e.type, uint32_t(VOBRIN_HOST_EVENT_GUEST_STATE));
        return e;
    }
    // Null until host() is called. guest_event() reads it, so host() has to come first, and the
    // approval test uses the null to start its host just once.
    VobrinInstance *inst_ = nullptr;
};

TEST_F(CraftedOffers, WaitingOfferRaisesItsEventOnceAndRefusalEndsIt) {
    host();
    inject(offer("c-1", "attempt-1", VOBRIN_PROTO_VUD, 41));
    VobrinHostEvent e = guest_event();
    EXPECT_EQ(e.guest.state, uint32_t(VOBRIN_GUEST_WAITING));
    EXPECT_EQ(e.u.guestState.status, 0);
    EXPECT_EQ(e.u.guestState.reserved, 0u);
    EXPECT_STREQ(e.guest.name, "crafted");
    EXPECT_STREQ(e.guest.externalID, "x-41");
    EXPECT_EQ(e.guest.userID, 41u);
    EXPECT_EQ(e.guest.perms.gamepad, 1);
    EXPECT_EQ(e.guest.perms.keyboard, 0);
    EXPECT_EQ(e.guest.perms.mouse, 1);
    // The id is kept because the host assigns it and VobrinHostAllowGuest finds the guest by it,
    // not by the peer name or the attempt id.
    uint32_t id = e.guest.id;
    EXPECT_NE(id, 0u);

    // The same attempt id again, and an unknown protocol: ignored. The next offer marks that
    // nothing came before it.
    inject(offer("c-1", "attempt-1", VOBRIN_PROTO_VUD, 41));
    inject(offer("c-2", "attempt-2", VOBRIN_PROTO_UDP, 42));
    inject(offer("c-2", "attempt-3", 7, 42));
    inject(offer("c-3", "attempt-4", VOBRIN_PROTO_VUD, 43));
    e = guest_event();
    // User 43 comes next, so the repeated attempt of user 41 and the two offers of user 42 raised
    // nothing before it.
    EXPECT_EQ(e.guest.userID, 43u);
    EXPECT_EQ(candidates_of(inst_, "attempt-2"), 0xFFFFFFFFu) << "no attempt for protocol 3";

    // An unknown guest id: 0, and nothing is sent.
    EXPECT_EQ(VobrinHostAllowGuest(inst_, 0xFFFFFF, false), 0);
    // Refusal: an answer with approved false and no credentials, then the failure event.
    EXPECT_EQ(VobrinHostAllowGuest(inst_, id, false), 0);
    Json answer(wait_from_host("answer"));
    EXPECT_EQ(answer.text({"message", "payload", "to"}), "c-1");
    EXPECT_EQ(answer.text({"message", "payload", "attempt_id"}), "attempt-1");
    EXPECT_FALSE(answer.flag({"message", "payload", "approved"}));
    EXPECT_EQ(answer.at({"message", "payload", "data", "creds"}), nullptr);
    EXPECT_EQ(answer.number({"message", "payload", "data", "ver_data"}), 1);
    e = guest_event();
    EXPECT_EQ(e.guest.id, id);
    EXPECT_EQ(e.guest.state, uint32_t(VOBRIN_GUEST_FAILED));
    // Status 8 marks a refusal by the host. A cancel by the guest ends with 9 and an unanswered
    // offer with 6, so the application can tell the three apart.
    EXPECT_EQ(e.u.guestState.status, 8);
    EXPECT_EQ(from_host("answer").size(), 1u);
}

TEST_F(CraftedOffers, CancelAndCandidatesCountOnlyFromTheAttemptsPeer) {
    host();
    inject(offer("c-1", "attempt-1", VOBRIN_PROTO_VUD));
    // Taking the waiting event first makes sure the attempt exists before candidates for it
    // arrive.
    VobrinHostEvent waiting = guest_event();

    // Candidates: from another peer or for an unknown attempt, dropped.
    inject(candidate("c-9", "attempt-1", 40001));
    inject(candidate("c-1", "no-such-attempt", 40002));
    inject(candidate("c-1", "attempt-1", 40003));
    ASSERT_TRUE(eventually([&] { return candidates_of(inst_, "attempt-1") == 1; }, kWaitMs));
    {
        zvk_mutex_guard lock(inst_->host_nat->mutex);
        // A count of 1 does not say which candidate was kept. The port does: 40001 here would mean
        // that the one from the wrong peer had been accepted.
        EXPECT_EQ(nat_find_attempt(inst_->host_nat, "attempt-1")->candidates[0].port, 40003);
    }

    // Cancels: from another peer or for an unknown attempt, nothing; from the peer, event 9.
    inject(cancel("c-9", "attempt-1"));
    inject(cancel("c-1", "no-such-attempt"));
    inject(cancel("c-1", "attempt-1"));
    VobrinHostEvent e = guest_event();
    EXPECT_EQ(e.guest.id, waiting.guest.id);
    EXPECT_EQ(e.guest.state, uint32_t(VOBRIN_GUEST_FAILED));
    EXPECT_EQ(e.u.guestState.status, 9);
    // The poll waits 300 ms, so an event that one of the other cancels raised late would still be
    // caught.
    EXPECT_FALSE(VobrinHostPollEvents(inst_, 300, &e)) << "one event for three cancels";
}

// Reads the outcome under the NAT mutex. A missing attempt gives -999999, which cannot be mistaken
// for the 0, 8 or 9 that these tests look for.
int32_t result_of(VobrinInstance *inst, const char *attempt) {
    zvk_mutex_guard lock(inst->host_nat->mutex);
    nat_attempt *a = nat_find_attempt(inst->host_nat, attempt);
    return a == nullptr ? -999999 : a->result;
}

// Both orders are tried on separate attempts of one peer: refusal then cancel must end with 8,
// cancel then refusal with 9. The cancel callback is called directly instead of through the relay,
// so the order is fixed by the test.
TEST_F(CraftedOffers, ARefusalAndTheGuestsCancelKeepWhicheverCameFirst) {
    host();
    inject(offer("c-1", "attempt-1", VOBRIN_PROTO_VUD));
    VobrinHostEvent first = guest_event();
    inject(offer("c-1", "attempt-2", VOBRIN_PROTO_VUD));
    VobrinHostEvent second = guest_event();
    // With the NAT thread held, both attempts stay as the calls leave them.
    nat_join(inst_->host_nat);
    signal_cancel c{};
    snprintf(c.from, sizeof c.from, "c-1");

    // A refused guest cancels its offer as it goes: it stays refused.
    EXPECT_EQ(VobrinHostAllowGuest(inst_, first.guest.id, false), 0);
    snprintf(c.attempt_id, sizeof c.attempt_id, "attempt-1");
    host_on_signal_offer_cancel(&c, inst_);
    EXPECT_EQ(result_of(inst_, "attempt-1"), 8);
    // A cancel that came first is not turned into a refusal.
    snprintf(c.attempt_id, sizeof c.attempt_id, "attempt-2");
    host_on_signal_offer_cancel(&c, inst_);
    // Returns 0 although the refusal has no effect, so a caller cannot learn from the result that
    // the guest had already cancelled.
    EXPECT_EQ(VobrinHostAllowGuest(inst_, second.guest.id, false), 0);
    EXPECT_EQ(result_of(inst_, "attempt-2"), 9);
}

TEST_F(CraftedOffers, UnansweredOfferFailsAfterThirtySeconds) {
    host();
    inject(offer("c-1", "attempt-1", VOBRIN_PROTO_VUD));
    VobrinHostEvent waiting = guest_event();
    // Moves the clock 30.1 s ahead, 100 ms past the limit, so the test need not wait for real. It
    // is done after the waiting event, so that the attempt's own start time is taken from the
    // unshifted clock.
    FakeClock clock(ZVK_GetTime() + 30100 * FakeClock::kTicksPerMs);
    VobrinHostEvent e = guest_event();
    EXPECT_EQ(e.guest.id, waiting.guest.id);
    EXPECT_EQ(e.guest.state, uint32_t(VOBRIN_GUEST_FAILED));
    EXPECT_EQ(e.u.guestState.status, 6);
}

TEST_F(CraftedOffers, ApprovalAnswersWithCredentialsAndASecondChangesNothing) {
    for (int32_t protocol : {int32_t(VOBRIN_PROTO_VUD), int32_t(VOBRIN_PROTO_SCTP)}) {
        SCOPED_TRACE(protocol);
        // The attempt id differs for each protocol because the host ignores an offer whose attempt
        // id it already knows.
        std::string attempt = "attempt-p" + std::to_string(protocol);
        if (inst_ == nullptr) host();
        // Answers add up over the loop, so each round counts from what is there: the first waits
        // for answers 1 and 2, the second, starting at 2, for answers 3 and 4.
        size_t answers = from_host("answer").size();
        inject(offer("c-1", attempt, protocol));
        VobrinHostEvent waiting = guest_event();
        EXPECT_EQ(VobrinHostAllowGuest(inst_, waiting.guest.id, true), 0);
        Json answer(wait_from_host("answer", answers + 1));
        EXPECT_TRUE(answer.flag({"message", "payload", "approved"}));
        EXPECT_NE(answer.text({"message", "payload", "data", "creds", "ice_ufrag"}), "");
        EXPECT_NE(answer.text({"message", "payload", "data", "creds", "ice_pwd"}), "");
        std::string fingerprint =
            answer.text({"message", "payload", "data", "creds", "fingerprint"});
        // rfind with position 0 matches just at the start of the text, so a result of 0 means that
        // the fingerprint begins with the hash name.
        if (protocol == VOBRIN_PROTO_SCTP) EXPECT_EQ(fingerprint.rfind("sha-256 ", 0), 0u);
        {
            // The lock lives in its own block so that it is released before the second
            // VobrinHostAllowGuest call, which has to reach the same attempt.
            zvk_mutex_guard lock(inst_->host_nat->mutex);
            nat_attempt *a = nat_find_attempt(inst_->host_nat, attempt.c_str());
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->begun, 1);
            EXPECT_EQ(a->guest.state, uint32_t(VOBRIN_GUEST_CONNECTING));
        }
        // The second approval sends a second answer; the attempt goes on, its new material
        // freed (the sanitizer sees to that).
        EXPECT_EQ(VobrinHostAllowGuest(inst_, waiting.guest.id, true), 0);
        ASSERT_FALSE(wait_from_host("answer", answers + 2).empty());
        zvk_mutex_guard lock(inst_->host_nat->mutex);
        nat_attempt *a = nat_find_attempt(inst_->host_nat, attempt.c_str());
        ASSERT_NE(a, nullptr);
        // A result of 0 means that the attempt has not ended, so the second approval neither
        // failed nor restarted it.
        EXPECT_EQ(a->result, 0);
    }
    // The host gathered and announced its own candidates for the attempt.
    EXPECT_FALSE(wait_from_host("candex").empty());
    Json candex(wait_from_host("candex"));
    EXPECT_EQ(candex.text({"message", "payload", "to"}), "c-1");
}

// Takes the place of creds_create and fails without writing its outputs, so the caller must not
// use them after an error.
int32_t no_credentials(ice_creds *, uint32_t, dtls_material **) {
    return CREDS_ERR_CERT;
}

TEST_F(CraftedOffers, CredentialsThatCannotBeMadeRefuseTheGuest) {
    host();
    inject(offer("c-1", "attempt-1", VOBRIN_PROTO_SCTP));
    VobrinHostEvent waiting = guest_event();
    // The replacement is global to the process, so it is put back right after the one call, and
    // the result is checked only afterwards. Left in place, it would make later approvals in other
    // tests fail.
    host_creds_create = no_credentials;
    int32_t r = VobrinHostAllowGuest(inst_, waiting.guest.id, true);
    host_creds_create = creds_create;
    EXPECT_EQ(r, CREDS_ERR_CERT);
    Json answer(wait_from_host("answer"));
    EXPECT_FALSE(answer.flag({"message", "payload", "approved"}));
    EXPECT_EQ(answer.at({"message", "payload", "data", "creds"}), nullptr);
    VobrinHostEvent e = guest_event();
    EXPECT_EQ(e.guest.id, waiting.guest.id);
    EXPECT_EQ(e.guest.state, uint32_t(VOBRIN_GUEST_FAILED));
    // The guest's status is the credential error itself and not 8, so the application can tell a
    // failure to approve from its own refusal.
    EXPECT_EQ(e.u.guestState.status, CREDS_ERR_CERT);
}

// Game and view-only modes approve every offer at once. Mode 5 and desktop mode do so just when
// the offer has skip_approval set, and otherwise raise a waiting event and send no answer.
TEST_F(CraftedOffers, ModesThatApproveAtOnceRaiseNoEvent) {
    struct Case {
        int32_t mode;
        bool skip;
        bool answered;
    } cases[] = {
        {VOBRIN_HOST_GAME, false, true},
        {VOBRIN_HOST_VIEW_ONLY, false, true},
        {5, false, false},
        {5, true, true},
        {VOBRIN_HOST_DESKTOP, false, false},
        {VOBRIN_HOST_DESKTOP, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.skip ? " skip" : ""));
        // Each case has its own instance, with hostMacOS set because the desktop cases need it.
        // The relay's counts carry on across cases, so announcements and answers are measured
        // against a baseline.
        VobrinInstance *inst = make(true);
        size_t updates = from_host("conn_update").size();
        ASSERT_EQ(VobrinHostStart(inst, c.mode, nullptr, kHostToken), 0);
        ASSERT_FALSE(wait_from_host("conn_update", updates + 1).empty());
        size_t answers = from_host("answer").size();
        std::string attempt = "a-" + std::to_string(c.mode) + (c.skip ? "s" : "");
        ASSERT_TRUE(relay_.command(offer("c-1", attempt, VOBRIN_PROTO_VUD, 9, c.skip)));
        if (c.answered) {
            Json answer(wait_from_host("answer", answers + 1));
            EXPECT_TRUE(answer.flag({"message", "payload", "approved"}));
            VobrinHostEvent e;
            // At this point the guest is approved but not connected, and the approval alone raises
            // no event; the 200 ms leave time for one to show up.
            EXPECT_FALSE(VobrinHostPollEvents(inst, 200, &e));
        } else {
            VobrinHostEvent e = next_event(inst);
            EXPECT_EQ(e.type, uint32_t(VOBRIN_HOST_EVENT_GUEST_STATE));
            EXPECT_EQ(e.guest.state, uint32_t(VOBRIN_GUEST_WAITING));
            EXPECT_EQ(from_host("answer").size(), answers);
        }
        destroy(inst);
    }
}

// ---- session callbacks and guest copies ----------------------------------------------------

// Guests put straight into the list, as their message threads will.
struct ListedGuests {
    // Borrows the session, which must outlive this object. Tests declare it after starting the
    // host, so it empties the list at the end of the test body, before the fixture cleans up.
    explicit ListedGuests(host_session *s) : session(s) {}
    ~ListedGuests() {
        host_guests_guard guests(session);
        while (ZVK_ListNode *node = ZVK_ListFirst(session->guests)) {
            // The guests were built with placement new in memory from ZVK_Alloc, so they are
            // destroyed by an explicit destructor call and then freed with ZVK_Free; delete would
            // not match the allocator.
            auto *g = static_cast<host_guest *>(ZVK_ListRemove(session->guests, node));
            g->~host_guest();
            ZVK_Free(g);
        }
        // Reset together with the list, under the same guard, so that the count does not speak of
        // guests that are gone.
        session->joined_count.store(0);
    }
    // An end_code other than 0 marks the guest as ending. The returned pointer is owned by the
    // list and stays valid until this object is destroyed.
    host_guest *add(uint32_t id, uint32_t user_id, int32_t end_code = 0) {
        auto *g = new (ZVK_Alloc(1, sizeof(host_guest))) host_guest();
        g->guest.id = id;
        g->guest.userID = user_id;
        g->guest.state = VOBRIN_GUEST_CONNECTED;
        g->guest.perms.keyboard = 1;
        g->end_code.store(end_code);
        // Taken after the fields are set, so that another thread walking the list under the guard
        // never meets a half-filled guest.
        host_guests_guard guests(session);
        ZVK_ListAppend(session->guests, g);
        // Ending guests are counted too. This is why a session with one live and one ending guest
        // reports 2 in the status but announces 1.
        session->joined_count.fetch_add(1);
        return g;
    }
    host_session *session;
};

TEST_F(HostSession, GuestStateAndUserDataReachTheApplication) {
    VobrinInstance *inst = running_host();
    host_session *s = inst->host;
    ListedGuests listed(s);
    listed.add(11, 101);
    listed.add(12, 102, 5); // ending: listed, but no longer announced or copied

    VobrinGuest *copy = nullptr;
    // Without an output pointer the result is the larger number: 2 for guests 11 and 12. With one
    // it is the number copied, 1, since guest 12 is ending. Use the second result when walking the
    // copy.
    EXPECT_EQ(host_session_copy_guests(s, nullptr), 2u);
    EXPECT_EQ(host_session_copy_guests(s, &copy), 1u);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy[0].id, 11u);
    // The copy is a separate allocation that belongs to the caller.
    ZVK_Free(copy);

    // A join: the event, the guest count read when it is written, the announcement.
    VobrinGuest joined{};
    joined.id = 11;
    joined.state = VOBRIN_GUEST_CONNECTED;
    // The 1 is deliberately different from the joined count of 2, so that the status check below
    // can tell which of the two was used.
    s->callbacks.on_guest_state(&joined, 1, 0, inst);
    VobrinHostEvent e = next_event(inst);
    EXPECT_EQ(e.type, uint32_t(VOBRIN_HOST_EVENT_GUEST_STATE));
    EXPECT_EQ(e.guest.id, 11u);
    EXPECT_EQ(e.guest.state, uint32_t(VOBRIN_GUEST_CONNECTED));
    EXPECT_EQ(status_of(inst).numGuests, 2u) << "the joined count, not the caller's snapshot";
    Json update(wait_from_host("conn_update", 2));
    EXPECT_EQ(update.number({"message", "payload", "players"}), 1);
    const ZVK_JSONValue *guests = update.at({"message", "payload", "guests"});
    ASSERT_EQ(ZVK_JSONGetLength(guests), 1);
    uint32_t value = 0;
    ZVK_JSONGetUInt(ZVK_JSONObjectGet(ZVK_JSONArrayGet(guests, 0), "guest_id"), &value);
    EXPECT_EQ(value, 11u);
    ZVK_JSONGetUInt(ZVK_JSONObjectGet(ZVK_JSONArrayGet(guests, 0), "user_id"), &value);
    EXPECT_EQ(value, 101u);

    // User data: event 2 with the id and a key that hands the payload out once.
    s->callbacks.on_guest_user_data(&joined, 77, ZVK_Strdup("hello"), inst);
    // The payload is passed as an allocated string that the callback takes over: it is either
    // handed to the application through its key or freed when the queue is full.
    e = next_event(inst);
    EXPECT_EQ(e.type, uint32_t(VOBRIN_HOST_EVENT_USER_DATA));
    EXPECT_EQ(e.guest.id, 11u);
    EXPECT_EQ(e.u.userData.id, 77u);
    char *text = static_cast<char *>(VobrinGetBuffer(inst, e.u.userData.key));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "hello");
    VobrinFree(text);
    // Fetching the buffer gave up the instance's hold on it, so the same key now finds nothing and
    // the text cannot be freed twice by way of the key.
    EXPECT_EQ(VobrinGetBuffer(inst, e.u.userData.key), nullptr);
    uint32_t first_key = e.u.userData.key;

    // With 100 events queued the payload is freed and its key used up.
    for (int i = 0; i < 100; i++)
        host_push_event(inst, VOBRIN_HOST_EVENT_GUEST_STATE, nullptr, i, 0);
    s->callbacks.on_guest_user_data(&joined, 78, ZVK_Strdup("lost"), inst);
    // The 100 earlier events come out in order with status 0 to 99, so a full queue drops the
    // newest event and not the oldest.
    for (int i = 0; i < 100; i++) {
        ASSERT_TRUE(VobrinHostPollEvents(inst, 0, &e));
        EXPECT_EQ(e.u.guestState.status, i);
    }
    EXPECT_FALSE(VobrinHostPollEvents(inst, 0, &e));
    s->callbacks.on_guest_user_data(&joined, 79, ZVK_Strdup("kept"), inst);
    e = next_event(inst);
    // Keys go up by one for each payload, delivered or not: with k for "hello", "lost" used k + 1
    // and "kept" gets k + 2. An application must therefore accept gaps.
    EXPECT_EQ(e.u.userData.key, first_key + 2);
    VobrinFree(VobrinGetBuffer(inst, e.u.userData.key));
}

TEST_F(HostSession, StreamZeroFailureEndsEveryGuest) {
    VobrinInstance *inst = running_host();
    host_session *s = inst->host;
    ListedGuests listed(s);
    host_guest *a = listed.add(1, 1);
    host_guest *b = listed.add(2, 2);
    a->streams[0].enabled = b->streams[0].enabled = 1;
    // Set by hand to match the two guests enabled above, since the failure lowers this count as it
    // disables them: 2 down to 0.
    s->streams[0].enabled_count.store(2);
    // Every listed guest has to end with the code of the failure, here -14003, and not with a
    // general one, and its stream must be switched off as well.
    host_stream_fail(s, 0, -14003);
    EXPECT_EQ(a->end_code.load(), -14003);
    EXPECT_EQ(b->end_code.load(), -14003);
    EXPECT_EQ(a->streams[0].enabled, 0);
    EXPECT_EQ(s->streams[0].enabled_count.load(), 0);
}

// ---- teardown --------------------------------------------------------------------------------

TEST_F(HostSession, StopAndDestroyLeaveNoThreadAndDesktopLogsTheGamepadLineOnce) {
    LogLines log;
    // Taken before the instance exists, so that the comparison after destroy also covers threads
    // that belong to the instance and not to a host.
    std::vector<int> before = threads();
    VobrinInstance *inst = make(true);
    // The four modes run one after another on one instance, which also checks that each stop
    // leaves it fit for the next start.
    for (int32_t mode : {int32_t(VOBRIN_HOST_DESKTOP), int32_t(VOBRIN_HOST_GAME),
                         int32_t(VOBRIN_HOST_VIEW_ONLY), 5}) {
        SCOPED_TRACE(mode);
        size_t lines = log.with("Virtual gamepad").size();
        size_t updates = from_host("conn_update").size();
        ASSERT_EQ(VobrinHostStart(inst, mode, nullptr, kHostToken), 0);
        ASSERT_FALSE(wait_from_host("conn_update", updates + 1).empty());
        bool gamepad = mode == VOBRIN_HOST_DESKTOP || mode == VOBRIN_HOST_VIEW_ONLY;
        std::vector<std::string> now = log.with("Virtual gamepad");
        // Counted against the lines logged before this start: desktop and view-only modes add
        // exactly one, the other two none.
        EXPECT_EQ(now.size(), lines + (gamepad ? 1 : 0));
        if (gamepad)
            EXPECT_EQ(now.back(), "100 Virtual gamepad failed to initialize, no gamepad support");
        {
            ZVK_RWLockRead(inst->host_lock);
            // The idle thread exists just in desktop mode, and the kind of the first stream's
            // source follows the mode as well, so a change to one mode's setup must not leak into
            // the others.
            EXPECT_EQ(inst->host->idle_thread != nullptr, mode == VOBRIN_HOST_DESKTOP);
            EXPECT_EQ(inst->host->streams[0].source->kind, mode == VOBRIN_HOST_DESKTOP ? 5u : 0u);
            ZVK_RWLockUnlock(inst->host_lock);
        }
        VobrinHostStop(inst);
        EXPECT_EQ(inst->host, nullptr);
    }
    destroy(inst);
    // The thread lists are compared whole, so one thread left over from any of the four runs makes
    // this fail.
    EXPECT_EQ(threads(), before);
}

TEST_F(HostSession, DestroyStopsARunningHost) {
    std::vector<int> before = threads();
    VobrinInstance *inst = running_host(VOBRIN_HOST_DESKTOP, nullptr, true);
    // No stop comes first: destroying the instance has to end the host's threads and its
    // signalling connection, which the relay then reports as closed for this peer.
    destroy(inst);
    EXPECT_EQ(threads(), before);
    ASSERT_FALSE(relay_.wait_events({"\"event\":\"closed\"", "\"peer\":\"h-1\""}).empty());
}

} // namespace

namespace {

TEST_F(HostSession, SubmittedAudioGoesToTheSessionsSource) {
    VobrinInstance *inst = make();
    // 480 stereo frames of 16 bits: 2 * 480 * 2 = 1920 bytes. The refused F32 case passes the same
    // array, which is too small for that format, so the rate must be refused before any sample is
    // read.
    int16_t pcm[2 * 480] = {};
    EXPECT_EQ(VobrinHostSubmitAudio(nullptr, VOBRIN_PCM_S16, 48000, pcm, 480), -5);
    EXPECT_EQ(VobrinHostSubmitAudio(inst, VOBRIN_PCM_S16, 48000, pcm, 480), -3);
    ASSERT_EQ(VobrinHostStart(inst, VOBRIN_HOST_GAME, nullptr, kHostToken), 0);
    // The source belongs to the session, so this pointer may be used only until VobrinHostStop.
    audio_source *source = inst->host->audio_source;

    struct Case {
        uint32_t format, rate;
        const void *pcm;
        uint32_t frames;
        int32_t result;
    };
    // Format and rate have to be valid and samples need a pointer, but with 0 frames a null
    // pointer is fine and the call returns 0 as having nothing to do.
    const Case refused[] = {
        {0, 48000, pcm, 480, -5},
        {3, 48000, pcm, 480, -5},
        {VOBRIN_PCM_S16, 0, pcm, 480, -5},
        {VOBRIN_PCM_S16, 100, pcm, 480, -5},
        {VOBRIN_PCM_F32, 20000000, pcm, 480, -5},
        {VOBRIN_PCM_S16, 48000, nullptr, 480, -5},
        {VOBRIN_PCM_S16, 48000, nullptr, 0, 0},
        {VOBRIN_PCM_S16, 44100, pcm, 0, 0},
    };
    for (const Case &c : refused)
        EXPECT_EQ(VobrinHostSubmitAudio(inst, c.format, c.rate, c.pcm, c.frames), c.result)
            << c.format << " " << c.rate << " " << c.frames;
    // None of them installed the submitted kind.
    EXPECT_EQ(source->kind, AUDIO_SOURCE_EMPTY);
    EXPECT_EQ(source->ctx, nullptr);

    // The first call with real samples switches the source to the submitted kind and creates its
    // buffer; the next one must add to that buffer instead of replacing it.
    EXPECT_EQ(VobrinHostSubmitAudio(inst, VOBRIN_PCM_S16, 48000, pcm, 480), 0);
    EXPECT_EQ(source->kind, AUDIO_SOURCE_SUBMITTED);
    EXPECT_EQ(source->ops.read, audio_source_table[AUDIO_SOURCE_SUBMITTED].read);
    EXPECT_EQ(VobrinHostSubmitAudio(inst, VOBRIN_PCM_S16, 48000, pcm, 480), 0);
    auto *buffer = static_cast<audio_pcm_buffer *>(audio_source_ctx(source));
    ASSERT_NE(buffer, nullptr);
    // Two submissions of 1920 bytes each, one after the other: 2 * 480 frames * 2 channels * 2
    // bytes = 3840.
    EXPECT_EQ(buffer->used, 3840u);
    // Stopping frees the buffer with the session (AddressSanitizer reports a leak otherwise).
    VobrinHostStop(inst);
    // After the stop the instance is back to having no host, so the call returns -3 as it did
    // before the start and does not touch the freed source.
    EXPECT_EQ(VobrinHostSubmitAudio(inst, VOBRIN_PCM_S16, 48000, pcm, 480), -3);
    destroy(inst);
}

} // namespace

/*
 * Runs the signalling client against a relay process, a silent socket and a hand-driven WebSocket
 * service, and checks what its callbacks report and what the other side receives. The callbacks
 * cast their user pointer to a Recorder and append to it under its lock, while the test thread
 * waits on that recorder or on the relay's event lines. Back-off and ping times follow a fake
 * clock that the tests move by hand, whereas waits on sockets and on recorders take real time.
 * Recorders must outlive the clients that report to them, so the fixture destroys the clients
 * first.
 */
#include "peer/signal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/memory.h"
#include "base/queue.h"
#include "fixtures/fake_clock.h"
#include "fixtures/relay/relay.h"
#include "fixtures/test_ca.h"
#include "peer/signal_msg.h"
#include "web/http_conn.h"
#include "web/web_fixture.h"
#include "web/websocket.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Tokens are the session ids; the relay gives host connections the user's host_peer_id.
const char kConfig[] = R"({
  "users": [
    {"token": "hosttok", "user_id": 7, "name": "Hoster", "external_id": "ext-h",
     "host_peer_id": "host-1"},
    {"token": "clienttok", "user_id": 3000000000, "name": "Guest", "external_id": "ext-g"},
    {"token": "tok &role=host\r\n#x", "user_id": 9, "name": "Odd", "host_peer_id": "odd-host"}
  ],
  "access_links": [
    {"id": "abcdefghijklmnopqrstuvwxy01", "state": "active",
     "grants": {"skip_approval": true, "gamepad": false, "keyboard": true, "mouse": true}},
    {"id": "abcdefghijklmnopqrstuvwxy02", "state": "expired"}
  ],
  "refusals": {"deny401": 401, "deny403": 403, "deny500": 500}
})";

// What the callbacks saw, for one signalling client.
struct Recorder {
    // Guards the recorded results, which the client's thread appends while the test reads. client
    // and on_connect_text are set before signal_start, so the tests write them without the lock.
    std::mutex mutex;
    std::condition_variable changed;
    signal_client *client = nullptr;
    std::string on_connect_text; // queued on every connect, as the host queues "conn_update"
    int connects = 0;
    std::vector<int32_t> statuses;
    std::vector<signal_offer> offers;
    std::vector<signal_answer> answers;
    std::vector<signal_candex> candex;
    std::vector<signal_cancel> cancels;
    std::vector<std::string> sdk;
    // One entry per back-off, in milliseconds and in order, so back-off number n is at index n -
    // 1.
    std::vector<uint32_t> backoffs;

    // The predicate runs with the mutex held, so it must read the fields directly: calling
    // Statuses() or Backoffs() in it would lock the same non-recursive mutex twice. The result is
    // the predicate's last value, so false means that timeout_ms of real time went by without it
    // coming true. Moving the fake clock does not shorten this wait.
    bool wait(const std::function<bool()> &done, int timeout_ms = 20000) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
    }
    // Changes the fields under the lock and notifies after releasing it, so a woken waiter can
    // take the mutex at once. One condition variable serves waits on different fields, hence
    // notify_all after every change and a predicate in every wait.
    template <class F> void update(F f) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            f();
        }
        changed.notify_all();
    }
    size_t status_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return statuses.size();
    }
    int Connects() {
        std::lock_guard<std::mutex> lock(mutex);
        return connects;
    }
    // Returns a copy, which the caller can go on examining while the client's thread appends.
    std::vector<int32_t> Statuses() {
        std::lock_guard<std::mutex> lock(mutex);
        return statuses;
    }
    std::vector<uint32_t> Backoffs() {
        std::lock_guard<std::mutex> lock(mutex);
        return backoffs;
    }
};

Recorder *R(void *user) {
    return static_cast<Recorder *>(user);
}

// Copies the text under the lock but sends it after the lock is released, so signal_send runs
// without the recorder's mutex. signal_send takes the string over when it returns true; when it
// refuses, the copy is still ours and is freed here. connects goes up before the text is queued,
// so a test that needs the text to have arrived waits for the relay's event, not for the counter.
void OnConnect(void *user) {
    Recorder *r = R(user);
    std::string text;
    r->update([&] {
        r->connects++;
        text = r->on_connect_text;
    });
    if (!text.empty()) {
        char *copy = ZVK_Strdup(text.c_str());
        if (!signal_send(r->client, copy)) ZVK_Free(copy);
    }
}
void OnStatus(int32_t code, void *user) {
    R(user)->update([&] { R(user)->statuses.push_back(code); });
}
// Stores the struct by value, as the other message callbacks do, so a test can read it long after
// the callback has returned.
void OnOffer(const signal_offer *o, void *user) {
    R(user)->update([&] { R(user)->offers.push_back(*o); });
}
void OnCancel(const signal_cancel *c, void *user) {
    R(user)->update([&] { R(user)->cancels.push_back(*c); });
}
void OnAnswer(const signal_answer *a, void *user) {
    R(user)->update([&] { R(user)->answers.push_back(*a); });
}
void OnCandex(const signal_candex *c, void *user) {
    R(user)->update([&] { R(user)->candex.push_back(*c); });
}
// Keeps the payload as serialized text, which lets tests compare whole messages as strings, key
// order included. The recorder makes its own std::string from it before the buffer is freed.
void OnSdk(const ZVK_JSONValue *payload, void *user) {
    char *text = ZVK_JSONSerialize(payload);
    R(user)->update([&] { R(user)->sdk.push_back(text); });
    ZVK_Free(text);
}
void OnBackoff(uint32_t wait_ms, void *user) {
    R(user)->update([&] { R(user)->backoffs.push_back(wait_ms); });
}

// The tables the two roles register.
const signal_callbacks kClientTable = {nullptr,  OnStatus, nullptr, nullptr,
                                       OnAnswer, OnCandex, OnSdk};
// A null entry is an event the role does not handle. The client table has no connect callback, so
// connects stays 0 in a client's recorder; tests of that role watch the relay's upgrade events,
// statuses or back-offs instead.
const signal_callbacks kHostTable = {OnConnect, OnStatus, OnOffer, OnCancel,
                                     nullptr,   OnCandex, OnSdk};

// Moves the allocated message into a std::string and frees the original. With the default
// arguments it announces a room without guests, which the relay's ready event shows as
// "players":0; several tests tell this text from later ones by that.
std::string ConnUpdate(const VobrinGuest *guests = nullptr, uint32_t count = 0) {
    char *text = signal_msg_conn_update(2, "room", "", "", "", 0, 4, guests, count);
    std::string s = text;
    ZVK_Free(text);
    return s;
}

// signal_send takes ownership on success, so it gets a heap copy and the caller keeps its string.
// A refused text fails the test, but the ASSERT leaves only this helper and the caller's next line
// still runs.
void Send(signal_client *c, const std::string &text) {
    char *copy = ZVK_Strdup(text.c_str());
    ASSERT_TRUE(signal_send(c, copy));
}

// Hands the buffer over without a copy; meant for freshly built messages that nobody else frees.
void Send(signal_client *c, char *text) {
    ASSERT_TRUE(signal_send(c, text));
}

// A listening socket that never accepts: connects complete, nothing is ever answered.
struct SilentListener {
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. If a
    // step fails, port stays 0 and the test using it stops on that. The kernel completes
    // connections up to the backlog by itself, so clients connect although accept is never called.
    SilentListener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 8) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~SilentListener() { close(fd); }
    int fd = -1;
    uint16_t port = 0;
};

class SignalTest : public testing::Test {
  protected:
    void TearDown() override {
        // Threads first: their callbacks use the recorders.
        for (signal_client *&c : clients_)
            signal_destroy(&c);
        relay_.stop();
    }

    // Creates a client, ties it to its recorder and registers it for TearDown, but does not start
    // it. signal_create takes the opposite flag, plain instead of TLS, hence !tls. The roots and
    // on_backoff are set here so that they are in place before the thread exists.
    signal_client *Make(const char *role, Recorder &rec, const std::string &host, uint16_t port,
                        bool tls, const std::string &proxy = "") {
        signal_client *c = signal_create(role, host.c_str(), port, !tls, proxy.c_str());
        if (tls) {
            if (roots_.empty()) roots_ = TestCa::get().pem("root");
            c->roots = roots_.c_str();
            c->roots_length = roots_.size();
        }
        c->on_backoff = OnBackoff;
        rec.client = c;
        clients_.push_back(c);
        return c;
    }

    // A host-role client on 127.0.0.1 that announces itself on every connect, started.
    signal_client *StartHost(Recorder &rec, uint16_t port, const char *session) {
        rec.on_connect_text = ConnUpdate();
        signal_client *h = Make("host", rec, "127.0.0.1", port, false);
        Start(h, session, rec);
        return h;
    }

    // The role given to signal_create picks the callback table. rec must be the recorder that Make
    // was given, because OnConnect sends through the client pointer stored in it.
    void Start(signal_client *c, const char *session, Recorder &rec) {
        const signal_callbacks &table = strcmp(c->role, "host") == 0 ? kHostTable : kClientTable;
        signal_start(c, session, &table, &rec);
    }

    // Lets a back-off wait of the thread run out: the clock moves by the wait, and the event
    // wakes the thread so that it looks at the clock at once.
    void EndBackoff(signal_client *c, Recorder &rec, size_t n) {
        // n counts from 1. Waiting for the report first makes sure that there is a wait to end and
        // that its length is known; EndBackoff(c, rec, 1) then moves the clock by backoffs[0].
        ASSERT_TRUE(rec.wait([&] { return rec.backoffs.size() >= n; })) << "back-off " << n;
        uint32_t wait_ms;
        {
            std::lock_guard<std::mutex> lock(rec.mutex);
            wait_ms = rec.backoffs[n - 1];
        }
        clock_.advance_ms(wait_ms);
        // Must follow the clock change: a thread woken earlier would still see the old time and go
        // on waiting.
        ZVK_EventSet(c->event);
    }

    // Joins the client's thread and returns how long that took.
    int64_t JoinMs(signal_client *c) {
        auto t = Clock::now();
        signal_join(c);
        return MsSince(t);
    }

    // The recorders live in a list because clients keep their addresses as user pointers, and
    // adding an element to a list does not move the others.
    Recorder &NewRecorder() { return recorders_.emplace_back(); }

    FakeClock clock_;
    Relay relay_;
    std::list<Recorder> recorders_; // outlive the clients, which TearDown destroys
    // TLS clients point into this string instead of copying it in Make, so it is filled once and
    // left unchanged while they exist.
    std::string roots_;
    // TearDown destroys each pointer in here. A test that destroys a client itself must take it
    // out first, because signal_destroy clears only the pointer passed to it and not the copy in
    // this vector.
    std::vector<signal_client *> clients_;
};

// --- two peers meet through the relay ---

struct Route {
    const char *name;
    bool tls;
    bool proxy;
};

class SignalMeeting : public SignalTest, public testing::WithParamInterface<Route> {};

TEST_P(SignalMeeting, EveryRelayedMessageReachesItsCallback) {
    const Route route = GetParam();
    if (route.tls) ASSERT_TRUE(TestCa::get().ok());
    ASSERT_TRUE(relay_.start(kConfig, route.tls));
    Tinyproxy proxy;
    std::string proxy_url;
    if (route.proxy) {
        ASSERT_TRUE(proxy.start());
        proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port);
    }
    // The test certificate names localhost; over TLS the host name is checked.
    std::string host = route.tls ? "localhost" : "127.0.0.1";

    Recorder &hrec = NewRecorder();
    Recorder &crec = NewRecorder();
    hrec.on_connect_text = ConnUpdate();
    signal_client *h = Make("host", hrec, host, relay_.port, route.tls, proxy_url);
    signal_client *c = Make("client", crec, host, relay_.port, route.tls, proxy_url);
    Start(h, "hosttok", hrec);
    // The ready event shows that the relay has handled the host's announcement. Without this wait
    // the client's offer could arrive before host-1 is known.
    ASSERT_NE(relay_.wait_events({"\"event\":\"ready\"", "\"peer\":\"host-1\""}), "");
    Start(c, "clienttok", crec);
    std::string up = relay_.wait_events({"\"event\":\"upgrade\"", "\"role\":\"client\""});
    ASSERT_NE(up, "");
    EXPECT_NE(up.find("\"session_id\":\"clienttok\""), std::string::npos) << up;
    EXPECT_NE(up.find("\"sdk_version\":\"327681\""), std::string::npos) << up;
    EXPECT_NE(up.find("\"build\":\"150-60\""), std::string::npos) << up;

    // Offer: the relay adds the guest's identity and permissions.
    signal_offer_req req = {};
    snprintf(req.to, sizeof req.to, "host-1");
    snprintf(req.attempt_id, sizeof req.attempt_id, "att-1");
    // The values differ from one another, so two swapped version fields would show up in the
    // checks on the receiving side. The answer below uses 21 to 26 for the same reason.
    req.versions = {1, 11, 12, 13, 14, 15, 16};
    snprintf(req.creds.ice_ufrag, sizeof req.creds.ice_ufrag, "cu");
    snprintf(req.creds.ice_pwd, sizeof req.creds.ice_pwd, "cp");
    snprintf(req.creds.fingerprint, sizeof req.creds.fingerprint, "cf");
    req.mode = 1;
    Send(c, signal_msg_offer(&req, 1));
    ASSERT_TRUE(hrec.wait([&] { return hrec.offers.size() == 1; }));
    signal_offer offer = hrec.offers[0];
    // The relay names the client by an id of its own, not by its session id. This from value is
    // the address for everything the host sends back.
    EXPECT_EQ(std::string(offer.from).rfind("c-", 0), 0u) << offer.from;
    EXPECT_STREQ(offer.attempt_id, "att-1");
    EXPECT_EQ(offer.guest.state, 1u);
    EXPECT_NE(offer.guest.id, 0u);
    // 3000000000 is above 2147483647; read as a signed 32-bit number anywhere on the way it would
    // become -1294967296.
    EXPECT_EQ(offer.guest.userID, 3000000000u);
    EXPECT_STREQ(offer.guest.name, "Guest");
    EXPECT_STREQ(offer.guest.externalID, "ext-g");
    // The offer carries no secret and no access link, and the relay then grants the gamepad alone.
    EXPECT_EQ(offer.guest.perms.gamepad, 1);
    EXPECT_EQ(offer.guest.perms.keyboard, 0);
    EXPECT_EQ(offer.guest.perms.mouse, 0);
    EXPECT_EQ(offer.guest.owner, 0);
    EXPECT_EQ(offer.skip_approval, 0);
    EXPECT_EQ(offer.versions.ver_data, 1);
    EXPECT_EQ(offer.versions.p2p, 11);
    EXPECT_EQ(offer.versions.control, 16);
    EXPECT_STREQ(offer.creds.ice_ufrag, "cu");
    EXPECT_STREQ(offer.creds.ice_pwd, "cp");
    EXPECT_STREQ(offer.creds.fingerprint, "cf");
    EXPECT_EQ(offer.mode, 1);

    // Answer back to the offer's sender.
    signal_answer answer = {};
    snprintf(answer.peer, sizeof answer.peer, "%s", offer.from);
    snprintf(answer.attempt_id, sizeof answer.attempt_id, "att-1");
    answer.approved = 1;
    answer.versions = {1, 21, 22, 23, 24, 25, 26};
    snprintf(answer.creds.ice_ufrag, sizeof answer.creds.ice_ufrag, "hu");
    snprintf(answer.creds.ice_pwd, sizeof answer.creds.ice_pwd, "hp");
    snprintf(answer.creds.fingerprint, sizeof answer.creds.fingerprint, "hf");
    Send(h, signal_msg_answer(&answer, 1));
    ASSERT_TRUE(crec.wait([&] { return crec.answers.size() == 1; }));
    // peer names the recipient in a message being sent and the sender in one received: the host
    // filled in offer.from, and the client reads host-1.
    EXPECT_STREQ(crec.answers[0].peer, "host-1");
    EXPECT_STREQ(crec.answers[0].attempt_id, "att-1");
    EXPECT_EQ(crec.answers[0].approved, 1);
    EXPECT_EQ(crec.answers[0].versions.ver_data, 1);
    EXPECT_EQ(crec.answers[0].versions.vud, 22);
    EXPECT_STREQ(crec.answers[0].creds.ice_pwd, "hp");
    EXPECT_STREQ(crec.answers[0].creds.fingerprint, "hf");

    // Candidates both ways.
    signal_candex cand = {};
    snprintf(cand.peer, sizeof cand.peer, "%s", offer.from);
    snprintf(cand.attempt_id, sizeof cand.attempt_id, "att-1");
    snprintf(cand.ip, sizeof cand.ip, "127.0.0.1");
    cand.port = 21001;
    cand.from_stun = 1;
    Send(h, signal_msg_candex(&cand, 1));
    // Reuses the struct, which works because the first message was already turned into text. The
    // second candidate flips from_stun and sets lan and sync, so the two directions check opposite
    // flag values.
    snprintf(cand.peer, sizeof cand.peer, "host-1");
    snprintf(cand.ip, sizeof cand.ip, "10.0.0.2");
    cand.port = 30001;
    cand.from_stun = 0;
    cand.lan = 1;
    cand.sync = 1;
    Send(c, signal_msg_candex(&cand, 1));
    ASSERT_TRUE(crec.wait([&] { return crec.candex.size() == 1; }));
    ASSERT_TRUE(hrec.wait([&] { return hrec.candex.size() == 1; }));
    EXPECT_STREQ(crec.candex[0].peer, "host-1");
    EXPECT_STREQ(crec.candex[0].ip, "127.0.0.1");
    EXPECT_EQ(crec.candex[0].port, 21001);
    EXPECT_EQ(crec.candex[0].from_stun, 1);
    EXPECT_EQ(crec.candex[0].sync, 0);
    EXPECT_STREQ(hrec.candex[0].peer, offer.from);
    EXPECT_STREQ(hrec.candex[0].attempt_id, "att-1");
    EXPECT_STREQ(hrec.candex[0].ip, "10.0.0.2");
    EXPECT_EQ(hrec.candex[0].port, 30001);
    EXPECT_EQ(hrec.candex[0].lan, 1);
    EXPECT_EQ(hrec.candex[0].sync, 1);

    // The host lists the guest; its user id above 2^31 reaches the service unsigned, and the
    // service's remote commands find the guest by it, on either connection.
    VobrinGuest guest = offer.guest;
    guest.perms = {1, 1, 0, 0};
    Send(h, ConnUpdate(&guest, 1));
    // The commands below look the guest up by user id, so the relay must have taken in the new
    // guest list before they are sent.
    ASSERT_NE(relay_.wait_events({"\"event\":\"ready\"", "\"user_id\":3000000000"}), "");
    relay_.command(R"({"cmd":"kick","host":"host-1","user_id":3000000000})");
    ASSERT_TRUE(hrec.wait([&] { return hrec.sdk.size() == 1; }));
    // The command named a user id, but the message carries the guest id from the host's list. It
    // goes to the host's connection, as no peer was given.
    EXPECT_EQ(hrec.sdk[0], "{\"function\":\"VobrinHostKickGuest\",\"guestID\":" +
                               std::to_string(guest.id) + "}");
    // The peer field sends this one to the client's connection, although the guest is still looked
    // up in the list of host-1. Only mouse is given; the two other permissions arrive as explicit
    // false values.
    relay_.command(std::string(R"({"cmd":"set_perms","host":"host-1","user_id":3000000000,)") +
                   R"("perms":{"mouse":true},"peer":")" + offer.from + "\"}");
    ASSERT_TRUE(crec.wait([&] { return crec.sdk.size() == 1; }));
    EXPECT_EQ(crec.sdk[0],
              "{\"function\":\"VobrinHostSetPermissions\",\"guestID\":" + std::to_string(guest.id) +
                  ",\"perms\":{\"gamepad\":false,\"keyboard\":false,\"mouse\":true}}");

    // The client cancels its offer.
    ZVK_JSONValue *payload = nullptr;
    // payload is a part of root, so destroying root is enough. The serialized text is a separate
    // allocation that Send hands to the queue, so root can go right after.
    ZVK_JSONValue *root = signal_msg_begin("offer_cancel", "host-1", false, 0, &payload, nullptr);
    ZVK_JSONObjectSet(payload, "attempt_id", ZVK_JSONCreateString("att-1"));
    Send(c, ZVK_JSONSerialize(root));
    ZVK_JSONDestroy(&root);
    ASSERT_TRUE(hrec.wait([&] { return hrec.cancels.size() == 1; }));
    EXPECT_STREQ(hrec.cancels[0].from, offer.from);
    EXPECT_STREQ(hrec.cancels[0].attempt_id, "att-1");

    // One connect and no status on either side show that the whole exchange ran without a failure
    // or a reconnect.
    EXPECT_EQ(hrec.Connects(), 1);
    EXPECT_TRUE(hrec.Statuses().empty());
    EXPECT_TRUE(crec.Statuses().empty());
    if (route.proxy) {
        bool tunnelled = false;
        // Looks through the proxy's own log, because a client that ignored the proxy and connected
        // directly would pass all the checks above. Plain ws has to go through a CONNECT tunnel as
        // well.
        for (const std::string &line : proxy.process.lines())
            tunnelled = tunnelled || line.find("CONNECT") != std::string::npos;
        EXPECT_TRUE(tunnelled) << "tinyproxy saw no CONNECT";
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, SignalMeeting,
                         testing::Values(Route{"ws", false, false}, Route{"wss", true, false},
                                         Route{"ws_proxy", false, true},
                                         Route{"wss_proxy", true, true}),
                         [](const testing::TestParamInfo<Route> &info) {
                             // googletest allows only letters, digits and underscores in these
                             // names, hence ws_proxy and not ws-proxy.
                             return std::string(info.param.name);
                         });

// The relay, not the client, decides who may offer and what the guest may do.
TEST_F(SignalTest, RelayChecksOffersAndAddsTheGuestsRights) {
    ASSERT_TRUE(relay_.start(kConfig));
    Recorder &hrec = NewRecorder();
    char *update = signal_msg_conn_update(2, "room", "", "", "letmein", 0, 4, nullptr, 0);
    hrec.on_connect_text = update;
    ZVK_Free(update);
    signal_client *h = Make("host", hrec, "127.0.0.1", relay_.port, false);
    Start(h, "hosttok", hrec);
    ASSERT_NE(relay_.wait_events({"\"event\":\"ready\""}), "");
    // "letmein" is the secret the host announced above, and the longer strings are access link ids
    // from kConfig. The link ending in 01 grants skip_approval, keyboard and mouse but no gamepad,
    // which gives 0, 1, 0, 1, 1 in its row. The one ending in 02 is expired (202), and the one
    // ending in 09 is not configured (200). The last row uses the host's own session, which makes
    // the guest an owner with every right.
    const struct {
        const char *token;
        const char *to;
        const char *secret;
        int32_t code; // 0: the host gets the offer
        uint8_t owner, skip, gamepad, keyboard, mouse;
    } rows[] = {
        {"clienttok", "host-1", "wrong", 112, 0, 0, 0, 0, 0},
        {"clienttok", "nobody", "letmein", 99, 0, 0, 0, 0, 0},
        {"clienttok", "host-1", "abcdefghijklmnopqrstuvwxy02", 202, 0, 0, 0, 0, 0},
        {"clienttok", "host-1", "abcdefghijklmnopqrstuvwxy09", 200, 0, 0, 0, 0, 0},
        {"clienttok", "host-1", "letmein", 0, 0, 0, 1, 0, 0},
        {"clienttok", "host-1", "abcdefghijklmnopqrstuvwxy01", 0, 0, 1, 0, 1, 1},
        {"hosttok", "host-1", "letmein", 0, 1, 1, 1, 1, 1}, // the host's own user
    };
    // The host's recorder collects offers over all rows, so the expected size grows by one with
    // each accepted row and stays put on refused ones.
    size_t offers = 0;
    int attempt = 0;
    for (const auto &row : rows) {
        Recorder &rec = NewRecorder();
        signal_client *c = Make("client", rec, "127.0.0.1", relay_.port, false);
        Start(c, row.token, rec);
        signal_offer_req req = {};
        snprintf(req.to, sizeof req.to, "%s", row.to);
        snprintf(req.attempt_id, sizeof req.attempt_id, "att-%d", ++attempt);
        snprintf(req.secret, sizeof req.secret, "%s", row.secret);
        req.mode = 1;
        Send(c, signal_msg_offer(&req, 1));
        if (row.code != 0) {
            ASSERT_TRUE(rec.wait([&] { return !rec.statuses.empty(); })) << row.secret;
            EXPECT_EQ(rec.Statuses()[0], row.code) << row.secret;
        } else {
            ++offers;
            ASSERT_TRUE(hrec.wait([&] { return hrec.offers.size() == offers; })) << row.secret;
            // Copied under the lock, since the host's thread still runs and owns the right to
            // append.
            signal_offer o;
            {
                std::lock_guard<std::mutex> lock(hrec.mutex);
                o = hrec.offers.back();
            }
            EXPECT_STREQ(o.attempt_id, req.attempt_id);
            EXPECT_EQ(o.guest.owner, row.owner) << row.secret;
            EXPECT_EQ(o.skip_approval, row.skip) << row.secret;
            EXPECT_EQ(o.guest.perms.gamepad, row.gamepad) << row.secret;
            EXPECT_EQ(o.guest.perms.keyboard, row.keyboard) << row.secret;
            EXPECT_EQ(o.guest.perms.mouse, row.mouse) << row.secret;
            EXPECT_TRUE(rec.Statuses().empty());
        }
        // Make appended this client last, so pop_back removes exactly this one before it is
        // destroyed; otherwise TearDown would destroy it a second time.
        clients_.pop_back();
        signal_destroy(&c);
    }
    EXPECT_TRUE(hrec.Statuses().empty());
}

TEST_F(SignalTest, CertificateForAnotherNameIsRefused) {
    ASSERT_TRUE(TestCa::get().ok());
    ASSERT_TRUE(relay_.start(kConfig, true, 0, "other"));
    Recorder &rec = NewRecorder();
    signal_client *c = Make("client", rec, "localhost", relay_.port, true);
    Start(c, "clienttok", rec);
    ASSERT_TRUE(rec.wait([&] { return !rec.statuses.empty(); }));
    EXPECT_EQ(rec.Statuses()[0], SIGNAL_ERR_CONNECT);
    // No upgrade event means that the connection ended during the TLS handshake, before a request
    // carrying the session id went out.
    EXPECT_TRUE(relay_.events({"\"event\":\"upgrade\""}).empty());
}

TEST_F(SignalTest, SessionIdIsPercentEncoded) {
    ASSERT_TRUE(relay_.start(kConfig));
    Recorder &rec = NewRecorder();
    signal_client *c = Make("client", rec, "127.0.0.1", relay_.port, false);
    // Sent as it is, "&role=host" would add a second role parameter, CR LF would end the request
    // line early and '#' would start a fragment. The expected query below has %26 and %3D, %0D%0A,
    // and %23 in their places.
    Start(c, "tok &role=host\r\n#x", rec);
    std::string up = relay_.wait_events({"\"event\":\"upgrade\""});
    ASSERT_NE(up, "");
    // One parameter each, the id intact, the role unchanged.
    EXPECT_NE(up.find(R"("session_id":"tok &role=host\r\n#x")"), std::string::npos) << up;
    EXPECT_NE(up.find(R"("role":"client")"), std::string::npos) << up;
    EXPECT_NE(up.find("session_id=tok%20%26role%3Dhost%0D%0A%23x&role=client&version=1"),
              std::string::npos)
        << up;
}

// --- refusals, close reasons and back-off ---

TEST_F(SignalTest, RefusedUpgradesAreReported) {
    ASSERT_TRUE(relay_.start(kConfig));
    // Nothing listens on this port, so the last row fails at the TCP connect, before any HTTP.
    uint16_t closed_port = WebFreePort();
    const struct {
        const char *session;
        uint16_t port;
        int32_t code;
    } rows[] = {
        {"deny401", relay_.port, SIGNAL_ERR_REFUSED},
        {"deny403", relay_.port, SIGNAL_ERR_REFUSED},
        {"unknown", relay_.port, SIGNAL_ERR_REFUSED}, // the relay answers 403
        {"deny500", relay_.port, SIGNAL_ERR_CONNECT},
        {"clienttok", closed_port, SIGNAL_ERR_CONNECT},
    };
    for (const auto &row : rows) {
        Recorder &rec = NewRecorder();
        signal_client *c = Make("client", rec, "127.0.0.1", row.port, false);
        Start(c, row.session, rec);
        ASSERT_TRUE(rec.wait([&] { return !rec.backoffs.empty(); })) << row.session;
        // The loop waits for the back-off and not for the status, so the attempt is over by now
        // and the comparison also catches a second report. 401 and 403 count as a refusal; a 500
        // or a failed connect gives the general connect error.
        EXPECT_EQ(rec.Statuses(), std::vector<int32_t>{row.code}) << row.session;
        // A stop during the back-off ends the thread at once (the clock does not move).
        EXPECT_LT(JoinMs(c), 5000) << row.session;
        clients_.pop_back();
        signal_destroy(&c);
    }
}

// A proxy that is configured but does not parse fails the connect; it never goes direct.
TEST_F(SignalTest, UnparsableProxyIsAFailureNotADirectConnection) {
    ASSERT_TRUE(relay_.start(kConfig));
    // The URLs have, in turn, port 0, a scheme other than http, a port above 65535 and an empty
    // host.
    for (const char *proxy :
         {"http://127.0.0.1:0", "ftp://127.0.0.1:3128", "127.0.0.1:99999", "http://:3128"}) {
        Recorder &rec = NewRecorder();
        signal_client *c = Make("client", rec, "127.0.0.1", relay_.port, false, proxy);
        Start(c, "clienttok", rec);
        ASSERT_TRUE(rec.wait([&] { return !rec.backoffs.empty(); })) << proxy;
        EXPECT_EQ(rec.Statuses(), std::vector<int32_t>{SIGNAL_ERR_PROXY_URL}) << proxy;
        EXPECT_LT(JoinMs(c), 5000) << proxy;
        clients_.pop_back();
        signal_destroy(&c);
    }
    // The relay is running and reachable, so a direct attempt would have left an upgrade event
    // here.
    EXPECT_TRUE(relay_.events({"\"event\":\"upgrade\""}).empty());
}

TEST_F(SignalTest, BackoffGrowsToItsCapAndTheLongWait) {
    uint16_t port = WebFreePort();
    Recorder &rec = NewRecorder();
    signal_client *c = Make("host", rec, "127.0.0.1", port, false);
    Start(c, "hosttok", rec);
    uint32_t d = 5000;
    for (size_t n = 1; n <= 54; ++n) {
        ASSERT_TRUE(rec.wait([&] { return rec.backoffs.size() >= n; })) << n;
        uint32_t w = rec.Backoffs()[n - 1];
        // The lower bound doubles from 5000: 10000, 20000, 40000, 80000, 160000, and from the
        // seventh failure on 300000, because 320000 is above the cap. From the 53rd failure on it
        // is one hour. The actual wait lies between the bound and twice the bound, so the test
        // checks a range and not a value.
        uint32_t expect = n >= 53 ? 3600000 : d;
        EXPECT_GE(w, expect) << "failure " << n;
        EXPECT_LT(w, 2 * expect) << "failure " << n;
        d = std::min<uint32_t>(2 * d, 300000);
        if (n == 1) {
            // The wait really holds while the clock stands still.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(rec.status_count(), 1u);
        }
        EndBackoff(c, rec, n);
    }
    ASSERT_TRUE(rec.wait([&] { return rec.backoffs.size() >= 55; }));
    std::vector<int32_t> statuses = rec.Statuses();
    // One report for each back-off: 55 failed attempts, none silent and none reported twice.
    EXPECT_EQ(statuses.size(), 55u);
    for (int32_t s : statuses)
        EXPECT_EQ(s, SIGNAL_ERR_CONNECT);

    // The service comes up: the next attempt connects. After a healthy phase the service's
    // going away is followed by an immediate attempt, and the back-off starts again at 5 s.
    ASSERT_TRUE(relay_.start(kConfig, false, port));
    EndBackoff(c, rec, 55);
    ASSERT_TRUE(rec.wait([&] { return rec.connects == 1; }));
    // These 61 s are what makes the connection count as healthy. In
    // CloseReasonsEndThePhaseAndBackOff the same kind of close comes without them, and the client
    // backs off at once instead of trying again first.
    clock_.advance_ms(61000);
    relay_.stop();
    ASSERT_TRUE(rec.wait([&] { return rec.backoffs.size() >= 56; }));
    EXPECT_EQ(rec.status_count(), 56u); // -6101 of the attempt after 1001, itself not reported
    // Index 55 is the 56th wait. It is back in the first range, 5000 to 9999, after two waits of
    // an hour or more.
    EXPECT_GE(rec.Backoffs()[55], 5000u);
    EXPECT_LT(rec.Backoffs()[55], 10000u);
}

TEST_F(SignalTest, CloseReasonsEndThePhaseAndBackOff) {
    ASSERT_TRUE(relay_.start(kConfig));
    Recorder &rec = NewRecorder();
    signal_client *c = Make("client", rec, "127.0.0.1", relay_.port, false);
    Start(c, "clienttok", rec);
    // Known reasons map to their own codes and are matched by exact case: the lower-case spelling
    // falls back to -6105, like a close without a known reason. Close code 1001 ends the
    // connection without a report but still with a back-off.
    const struct {
        const char *command;
        int32_t code; // 0: no report
    } rows[] = {
        {R"({"cmd":"close","peer":"P","reason":"HOST_NOT_FOUND"})", 99},
        {R"({"cmd":"close","peer":"P","reason":"USER_UNCONFIRMED"})", 100},
        {R"({"cmd":"close","peer":"P","reason":"NO_PERMISSION"})", 112},
        {R"({"cmd":"close","peer":"P","reason":"INVALID_MSG"})", -6106},
        {R"({"cmd":"close","peer":"P","reason":"ACCESSLINK_INVALID"})", 200},
        {R"({"cmd":"close","peer":"P","reason":"ACCESSLINK_INACTIVE"})", 201},
        {R"({"cmd":"close","peer":"P","reason":"ACCESSLINK_EXPIRED"})", 202},
        {R"({"cmd":"close","peer":"P","reason":"ACCESSLINK_NOT_STARTED"})", 203},
        {R"({"cmd":"close","peer":"P","reason":"ACCESSLINK_TEAM_INVALID"})", 204},
        {R"({"cmd":"close","peer":"P","reason":"accesslink_team_invalid"})", -6105},
        {R"({"cmd":"wsclose","peer":"P","code":1000})", -6105},
        {R"({"cmd":"wsclose","peer":"P","code":null})", -6105},
        {R"({"cmd":"wsclose","peer":"P","code":1001})", 0},
        {R"({"cmd":"oversize","peer":"P"})", SIGNAL_ERR_READ},
    };
    std::string up = relay_.wait_events({"\"event\":\"upgrade\""});
    size_t at = up.find("\"peer\":\"");
    ASSERT_NE(at, std::string::npos);
    // The marker "peer":" is 8 characters long, so the id starts at at + 8 and runs to the next
    // quote. It is read once and used for every row, so the test relies on the relay giving this
    // session the same id after each reconnect.
    std::string peer = up.substr(at + 8, up.find('"', at + 8) - at - 8);
    size_t n = 0;
    size_t reports = 0;
    for (const auto &row : rows) {
        ++n;
        std::string cmd = row.command;
        // Searches for P with its quotes, which cannot match inside the key "peer"; the 3
        // characters replaced are those quotes and the letter.
        cmd.replace(cmd.find("\"P\""), 3, "\"" + peer + "\"");
        // The nth upgrade belongs to the nth connection. Sending the command earlier could hit the
        // previous connection, which is already closed.
        ASSERT_NE(relay_.wait_events({"\"event\":\"upgrade\""}, n), "") << cmd;
        relay_.command(cmd);
        ASSERT_TRUE(rec.wait([&] { return rec.backoffs.size() >= n; })) << cmd;
        if (row.code != 0) ++reports;
        // On the 1001 row reports does not change, so this also proves that nothing was reported
        // there.
        ASSERT_EQ(rec.status_count(), reports) << cmd;
        if (row.code != 0) EXPECT_EQ(rec.Statuses().back(), row.code) << cmd;
        if (n == 1) {
            // No reconnect before the back-off has run out.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(relay_.events({"\"event\":\"upgrade\""}).size(), 1u);
        }
        EndBackoff(c, rec, n);
    }
    ASSERT_NE(relay_.wait_events({"\"event\":\"upgrade\""}, n + 1), "");
    // The waits grew as after failed connects.
    uint32_t d = 5000;
    std::vector<uint32_t> waits = rec.Backoffs();
    // The clock moves only during the back-offs, so none of these connections lasts long enough to
    // reset the wait. The bounds run 5000, 10000 and so on, and stay at 300000 from index 6.
    for (size_t i = 0; i < waits.size(); ++i, d = std::min<uint32_t>(2 * d, 300000)) {
        EXPECT_GE(waits[i], d) << i;
        EXPECT_LT(waits[i], 2 * d) << i;
    }
}

TEST_F(SignalTest, MalformedCloseKeepsTheConnection) {
    ASSERT_TRUE(relay_.start(kConfig));
    Recorder &rec = NewRecorder();
    signal_client *c = Make("client", rec, "127.0.0.1", relay_.port, false);
    Start(c, "clienttok", rec);
    std::string up = relay_.wait_events({"\"event\":\"upgrade\""});
    ASSERT_NE(up, "");
    // Takes 14 characters, the length of the ids the relay gives to clients.
    std::string peer = up.substr(up.find("\"peer\":\"") + 8, 14);
    relay_.command(R"({"cmd":"close","peer":")" + peer + R"(","reason":null})");
    relay_.command(R"({"cmd":"raw","peer":")" + peer + R"(","text":"not json"})");
    // Serves as a marker: messages are read in order, so once this one reaches the callback, the
    // close with a null reason and the text that is not JSON have both been dealt with.
    relay_.command(R"({"cmd":"sdk","peer":")" + peer + R"(","payload":{"n":1}})");
    ASSERT_TRUE(rec.wait([&] { return rec.sdk.size() == 1; }));
    EXPECT_TRUE(rec.Statuses().empty());
    EXPECT_EQ(relay_.events({"\"event\":\"closed\""}).size(), 0u);
    (void)c;
}

// --- liveness ---

TEST_F(SignalTest, PongTimeOutEndsTheConnection) {
    ASSERT_TRUE(relay_.start(kConfig));
    Recorder &rec = NewRecorder();
    signal_client *c = Make("client", rec, "127.0.0.1", relay_.port, false);
    Start(c, "clienttok", rec);
    std::string up = relay_.wait_events({"\"event\":\"upgrade\""});
    ASSERT_NE(up, "");
    std::string peer = up.substr(up.find("\"peer\":\"") + 8, 14);
    // A message sent after the relay answered a ping arrives after the pong: once it is seen,
    // the pong has been read.
    auto ping_and_sync = [&](size_t n) {
        // One millisecond past a minute, which makes the next ping due.
        clock_.advance_ms(60001);
        ASSERT_NE(relay_.wait_events({"\"event\":\"ping\"", "\"data\":\"ping\""}, n), "") << n;
        relay_.command(R"({"cmd":"sdk","peer":")" + peer + R"(","payload":{}})");
        // n + 1, because the message sent before the first round has already been counted: round 1
        // waits for the second one.
        ASSERT_TRUE(rec.wait([&] { return rec.sdk.size() >= n + 1; })) << n;
    };
    // Connected (the clock is read when the connection is made) before the clock moves.
    relay_.command(R"({"cmd":"sdk","peer":")" + peer + R"(","payload":{}})");
    ASSERT_TRUE(rec.wait([&] { return rec.sdk.size() == 1; }));
    for (size_t n = 1; n <= 3; ++n)
        ping_and_sync(n); // answered: 180 s pass without a time-out
    EXPECT_TRUE(rec.Statuses().empty());
    relay_.command(R"({"cmd":"nopong","peer":")" + peer + R"(","on":true})");
    // The switch must be in force before the clock moves again; otherwise the fourth ping could
    // still be answered and the time-out would come a round later.
    ASSERT_NE(relay_.wait_events({"\"event\":\"done\"", "\"cmd\":\"nopong\""}), "");
    // The last pong came in round 3, so after these two rounds it is 120002 ms old, which is still
    // within the limit. The final step makes it 180003 ms. The sdk messages keep arriving
    // meanwhile and do not hold off the time-out, so pongs are what counts.
    for (size_t n = 4; n <= 5; ++n)
        ping_and_sync(n);
    EXPECT_TRUE(rec.Statuses().empty());
    clock_.advance_ms(60001); // more than 180 s since the last pong
    ASSERT_TRUE(rec.wait([&] { return !rec.statuses.empty(); }));
    EXPECT_EQ(rec.Statuses()[0], SIGNAL_ERR_PONG_TIMEOUT);
}

// --- queue ---

TEST(SignalQueue, HoldsAHundredTextsAndRefusesMore) {
    // The client is not started, so no thread takes texts out and the hundredth and
    // hundred-and-first calls hit the limit exactly.
    signal_client *c = signal_create("client", "127.0.0.1", 1, true, nullptr);
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(signal_send(c, ZVK_Strdup("x"))) << i;
    char *extra = ZVK_Strdup("y");
    EXPECT_FALSE(signal_send(c, extra)); // still the caller's
    ZVK_Free(extra);
    signal_destroy(&c); // frees the queued texts
    EXPECT_EQ(c, nullptr);
    signal_destroy(&c);
    signal_destroy(nullptr);
}

TEST_F(SignalTest, QueuedWhileUnreachableIsSentAfterConnecting) {
    uint16_t port = WebFreePort();
    Recorder &rec = NewRecorder();
    signal_client *h = StartHost(rec, port, "hosttok");
    ASSERT_TRUE(rec.wait([&] { return rec.backoffs.size() >= 1; }));
    VobrinGuest g = {};
    g.id = 77;
    Send(h, ConnUpdate(&g, 1));
    ASSERT_TRUE(relay_.start(kConfig, false, port));
    EndBackoff(h, rec, 1);
    // Two ready events are due: one for the text queued during the back-off, then one for the
    // announcement OnConnect queues. The queue keeps its order, so guest 77 comes first and the
    // empty room second.
    ASSERT_NE(relay_.wait_events({"\"event\":\"ready\""}, 2), "");
    std::vector<std::string> ready = relay_.events({"\"event\":\"ready\""});
    EXPECT_NE(ready[0].find("\"guest_id\":77"), std::string::npos) << ready[0];
    EXPECT_NE(ready[1].find("\"players\":0"), std::string::npos) << ready[1];
    EXPECT_EQ(rec.Connects(), 1);
}

TEST_F(SignalTest, StopSendsWhatIsQueuedBeforeTheClose) {
    ASSERT_TRUE(relay_.start(kConfig));
    Recorder &rec = NewRecorder();
    // Uses Make and not StartHost, so nothing is announced on connect and the three texts below
    // account for all the ready events.
    signal_client *h = Make("host", rec, "127.0.0.1", relay_.port, false);
    Start(h, "hosttok", rec);
    // Connected on the client's side too: a stop while still connecting sends nothing.
    ASSERT_TRUE(rec.wait([&] { return rec.connects == 1; }));
    VobrinGuest g = {};
    for (uint32_t i = 1; i <= 3; ++i) {
        g.id = 100 + i;
        Send(h, ConnUpdate(&g, 1));
    }
    signal_stop(h);
    signal_join(h);
    ASSERT_NE(relay_.wait_events({"\"event\":\"closed\""}), "");
    // Reads the relay's whole output in order, since the point is that the close follows the
    // texts. Three ready entries and one closed line make 4, with the close at index 3.
    std::vector<std::string> lines = relay_.process.lines();
    std::vector<std::string> seen;
    for (const std::string &line : lines) {
        if (line.find("\"event\":\"ready\"") != std::string::npos) seen.push_back("ready");
        if (line.find("\"event\":\"closed\"") != std::string::npos) seen.push_back(line);
    }
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_NE(seen[3].find("\"code\":1000"), std::string::npos) << seen[3];
    EXPECT_NE(relay_.events({"\"event\":\"ready\""})[2].find("\"guest_id\":103"),
              std::string::npos);
}

TEST_F(SignalTest, StartingAgainDropsWhatWasQueuedBefore) {
    ASSERT_TRUE(relay_.start(kConfig));
    Recorder &rec = NewRecorder();
    // This session is refused with 403, so the first run never gets to send anything and leaves
    // exactly one status behind.
    signal_client *h = StartHost(rec, relay_.port, "deny403");
    ASSERT_TRUE(rec.wait([&] { return rec.backoffs.size() >= 1; }));
    VobrinGuest g = {};
    g.id = 66;
    Send(h, ConnUpdate(&g, 1));
    Start(h, "hosttok", rec); // joins the backing-off thread first
    ASSERT_NE(relay_.wait_events({"\"event\":\"ready\""}), "");
    ASSERT_TRUE(rec.wait([&] { return rec.connects == 1; }));
    // Stopping sends whatever is still queued, so after the join a leftover text would have shown
    // up as a second ready event. Guest 66 must be missing: a back-off keeps the queue, as the
    // test with guest 77 shows, but a new start empties it.
    signal_stop(h);
    signal_join(h);
    std::vector<std::string> ready = relay_.events({"\"event\":\"ready\""});
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_NE(ready[0].find("\"players\":0"), std::string::npos) << ready[0];
    EXPECT_EQ(rec.Statuses(), std::vector<int32_t>{SIGNAL_ERR_REFUSED});
}

TEST_F(SignalTest, SessionChangeReconnectsWithoutAReport) {
    ASSERT_TRUE(relay_.start(kConfig));
    Recorder &rec = NewRecorder();
    signal_client *h = StartHost(rec, relay_.port, "tok &role=host\r\n#x");
    ASSERT_NE(relay_.wait_events({"\"event\":\"upgrade\""}), "");
    signal_set_session(h, "hosttok");
    std::string up = relay_.wait_events({"\"event\":\"upgrade\""}, 2);
    ASSERT_NE(up, "");
    EXPECT_NE(up.find("\"session_id\":\"hosttok\""), std::string::npos) << up;
    // The count includes the first connection, so 2 means that the client has reconnected by
    // itself under the new id.
    ASSERT_TRUE(rec.wait([&] { return rec.connects == 2; }));
    std::string closed = relay_.wait_events({"\"event\":\"closed\""});
    EXPECT_NE(closed.find("\"code\":1000"), std::string::npos) << closed;
    EXPECT_TRUE(rec.Statuses().empty());
    // Changing the session is not treated as a failure: the old connection is closed normally with
    // 1000 and the next attempt follows without a wait.
    EXPECT_TRUE(rec.Backoffs().empty());
}

// A WebSocket service made of the web stack's pieces, on a free port of 127.0.0.1: it accepts
// and upgrades connections one at a time and reads text frames as the test lets it.
struct RawWsService {
    net *listener = net_new();
    uint16_t port = 0;

    // Listens on port 0 and reads the chosen port back from the socket. On failure port stays 0,
    // which the tests check before using the service.
    RawWsService() {
        if (net_listen(listener, "127.0.0.1", 0) != 0) return;
        int32_t fd = -1;
        net_get_socket(listener, &fd);
        sockaddr_in a = {};
        socklen_t len = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) port = ntohs(a.sin_port);
    }
    ~RawWsService() { net_destroy(listener); }

    // Does the server's half of the WebSocket handshake: it reads the request, derives
    // Sec-WebSocket-Accept from the client's key and answers 101. The connection left in *out
    // belongs to the caller, who ends it with net_destroy.
    void accept(net **out) {
        ASSERT_EQ(net_accept(nullptr, listener, out, NET_SCHEME_WS, 20000), 0);
        ASSERT_EQ(net_read_header(*out, 5000), 0);
        const char *key = nullptr;
        ASSERT_EQ(http_get_header((*out)->head, "Sec-WebSocket-Key", nullptr, &key), 0);
        char *accept = ws_create_accept_key(key);
        net_set_header_str(*out, "Upgrade", "websocket");
        net_set_header_str(*out, "Connection", "Upgrade");
        net_set_header_str(*out, "Sec-WebSocket-Accept", accept);
        ZVK_Free(accept);
        ASSERT_EQ(net_write_header(*out, "101", "Switching Protocols", true), 0);
    }

    // True while another connection waits to be accepted.
    bool pending() {
        int32_t fd = -1;
        net_get_socket(listener, &fd);
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

    // Text frames until a read fails, a close arrives or max are read.
    static void read_texts(net *n, std::vector<std::string> *texts, size_t max = SIZE_MAX,
                           uint32_t largest = 65536) {
        std::vector<char> buf(largest);
        // max limits the total in texts, including what earlier calls put there. Half a second of
        // silence makes the read fail and ends the loop, so this also returns when the peer has
        // nothing more to send. Frames that are neither text nor close, such as pings, are
        // skipped.
        while (texts->size() < max) {
            uint8_t op = 0;
            int32_t got = ws_read(n, buf.data(), uint32_t(buf.size()), &op, 500);
            if (got < 0 || op == WS_CLOSE) return;
            if (op == WS_TEXT) texts->push_back(std::string(buf.data(), size_t(got)));
        }
    }
};

// A service that accepts the upgrade and then reads nothing: the socket buffers fill and a
// write fails once its wait for room ends. The text that failed must come again, whole, on the
// next connection.
TEST_F(SignalTest, TextWhoseWriteFailedIsSentAfterReconnecting) {
    RawWsService service;
    ASSERT_NE(service.port, 0);
    Recorder &rec = NewRecorder();
    signal_client *c = Make("client", rec, "127.0.0.1", service.port, false);
    Start(c, "clienttok", rec);
    net *conn = nullptr;
    service.accept(&conn);
    // Each text is 4 + 12000 bytes, so the hundred make about 1.2 MB, meant to be more than the
    // socket buffers take. The number in front identifies a text that is lost, repeated or out of
    // place. One hundred is also as many as the queue holds.
    constexpr int kTexts = 100;
    auto text = [](int i) {
        char head[16];
        snprintf(head, sizeof head, "%03d:", i);
        return std::string(head) + std::string(12000, char('a' + i % 26));
    };
    for (int i = 0; i < kTexts; ++i)
        Send(c, text(i));
    // Nothing is read on the first connection until its write has failed. A later connection
    // read only after its own failure fails the same way: every one gets its turn.
    ASSERT_TRUE(rec.wait([&] { return !rec.backoffs.empty(); }));
    std::vector<std::string> got;
    size_t first = 0;
    // Round 1 reads what the buffers had taken before the write failed. Each later round ends the
    // back-off left by the one before, round 2 the first, and accepts the new connection. The
    // limit of 30 keeps a client that makes no progress from looping forever.
    for (size_t round = 1; round <= 30 && got.size() < size_t(kTexts); ++round) {
        if (round > 1) {
            EndBackoff(c, rec, round - 1);
            service.accept(&conn);
        }
        RawWsService::read_texts(conn, &got); // the complete frames; a part-written one comes again
        if (round == 1) first = got.size();
        if (got.size() < size_t(kTexts)) {
            net_destroy(conn);
            conn = nullptr;
        }
    }
    // Shows that the first connection did not carry everything, without which the test would prove
    // nothing about resending.
    ASSERT_LT(first, size_t(kTexts));
    // An equal count together with matching texts at each index rules out a lost text, a double
    // and a change of order.
    ASSERT_EQ(got.size(), size_t(kTexts)) << first << " on the first connection";
    for (int i = 0; i < kTexts; ++i)
        EXPECT_EQ(got[size_t(i)], text(i)) << i;
    for (int32_t s : rec.Statuses())
        EXPECT_EQ(s, SIGNAL_ERR_SEND);
    signal_stop(c);
    signal_join(c);
    net_destroy(conn);
}

// Reads at most 8 KiB at a time with a pause after each: a service behind a slow link.
int32_t SlowRead(void *stream, void *buffer, uint64_t length, int32_t timeout_ms) {
    uint8_t *p = static_cast<uint8_t *>(buffer);
    for (uint64_t done = 0; done < length;) {
        uint64_t piece = std::min<uint64_t>(8192, length - done);
        int32_t rc = tcp_read(static_cast<tcp *>(stream), p + done, piece, timeout_ms);
        if (rc != 0) return rc;
        done += piece;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
}

// On plain ws a frame far larger than the socket buffers waits for room as it drains: nothing
// is cut, nothing queued behind it is held up, and the connection stays.
TEST_F(SignalTest, LargeTextToASlowReaderGoesOutWholeOnOneConnection) {
    RawWsService service;
    ASSERT_NE(service.port, 0);
    Recorder &rec = NewRecorder();
    signal_client *c = Make("client", rec, "127.0.0.1", service.port, false);
    // The letter changes every 1000 bytes, so a dropped or misplaced block alters the text and not
    // just its length.
    std::string big(1000000, 'x');
    for (size_t i = 0; i < big.size(); i += 1000)
        big[i] = char('a' + i / 1000 % 26);
    auto text = [](int i) { return "small " + std::to_string(i); };
    Start(c, "clienttok", rec);
    Send(c, big);
    // With the big text these make 100, which the queue can hold even if the thread has taken none
    // of them yet.
    for (int i = 0; i < 99; ++i)
        Send(c, text(i));
    net *conn = nullptr;
    service.accept(&conn);
    // Replaced after the handshake, so the upgrade runs at full speed and only the frames are
    // slowed.
    conn->read = SlowRead;
    std::vector<std::string> got;
    // The buffer of 1048576 bytes has room for the big frame; the default of 65536 has not.
    RawWsService::read_texts(conn, &got, 100, 1 << 20);
    ASSERT_EQ(got.size(), 100u);
    // A plain comparison, because EXPECT_EQ would print both megabyte strings on a mismatch.
    EXPECT_TRUE(got[0] == big) << got[0].size() << " bytes";
    for (int i = 0; i < 99; ++i)
        EXPECT_EQ(got[size_t(i) + 1], text(i));
    EXPECT_TRUE(rec.Statuses().empty());
    EXPECT_TRUE(rec.Backoffs().empty());
    EXPECT_FALSE(service.pending()); // no second connection was tried
    signal_stop(c);
    signal_join(c);
    net_destroy(conn);
}

// Start, stop and the joins from several threads in any interleaving: afterwards the client
// either runs its thread or is stopped and joinable, so the last join always returns.
TEST_F(SignalTest, StartStopAndJoinFromManyThreadsNeverLoseAStop) {
    uint16_t port = WebFreePort(); // nothing listens: connects fail, the thread backs off
    Recorder &rec = NewRecorder();
    signal_client *c = Make("client", rec, "127.0.0.1", port, false);
    constexpr int kRounds = 500, kThreads = 4;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // The base-4 digits of pick choose the three operations. Round 1 with t = 2 gives
                // 23: first 23 % 4 = 3, then 5 % 4 = 1, then 1, so join_stopped, stop, stop. The
                // choice is the same in every run; only the interleaving differs.
                unsigned pick = unsigned(round * 13 + t * 5);
                for (int op = 0; op < 3; ++op, pick /= 4) {
                    switch (pick % 4) {
                    case 0:
                        signal_start(c, "clienttok", &kClientTable, &rec);
                        break;
                    case 1:
                        signal_stop(c);
                        break;
                    case 2:
                        signal_join(c);
                        break;
                    default:
                        signal_join_stopped(c);
                        break;
                    }
                }
            });
        for (auto &t : threads)
            t.join();
        // std::thread::join has no time limit, so the last signal_join runs in a thread of its own
        // and the promise lets the test give up after 20 seconds.
        std::promise<void> joined;
        std::thread last([&] {
            signal_join(c);
            joined.set_value();
        });
        if (joined.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the join of round " << round << " never returned";
            std::abort(); // the client cannot be freed while its thread runs
        }
        last.join();
        // Read without a lock, which works because the test's threads and the client's own have
        // all ended by now.
        ASSERT_EQ(c->state, SIGNAL_STATE_STOPPED) << round;
        ASSERT_EQ(c->thread, nullptr) << round;
    }
}

TEST_F(SignalTest, JoinStoppedWaitsForAStoppedThreadAndLeavesARunningOne) {
    ASSERT_TRUE(relay_.start(kConfig));
    Recorder &rec = NewRecorder();
    signal_client *h = StartHost(rec, relay_.port, "hosttok");
    ASSERT_NE(relay_.wait_events({"\"event\":\"ready\""}), "");
    // Running: left alone (a join would never return), and it still sends.
    signal_join_stopped(h);
    ASSERT_NE(h->thread, nullptr);
    VobrinGuest g = {};
    g.id = 77;
    Send(h, ConnUpdate(&g, 1));
    // The new guest list reaching the relay proves that the thread was still working after
    // signal_join_stopped, not merely that its pointer was left in place.
    EXPECT_NE(relay_.wait_events({"\"event\":\"ready\"", "\"guest_id\":77"}), "");
    // Told to stop: joined, its connection closed; a second call finds nothing.
    signal_stop(h);
    signal_join_stopped(h);
    EXPECT_EQ(h->thread, nullptr);
    EXPECT_NE(relay_.wait_events({"\"event\":\"closed\"", "host-1"}), "");
    signal_join_stopped(h);
    // The next start finds nothing to join and connects again.
    Start(h, "hosttok", rec);
    // connects keeps counting across starts, so the second run shows as 2.
    EXPECT_TRUE(rec.wait([&] { return rec.connects >= 2; }));
    EXPECT_TRUE(rec.Statuses().empty());
}

// --- a stop ends the thread promptly wherever it waits ---

TEST_F(SignalTest, StopDuringConnectEndsPromptly) {
    const struct {
        const char *name;
        bool tls;
        bool proxy;
    } rows[] = {
        {"tls handshake", true, false},
        {"upgrade reply", false, false},
        {"proxy reply", false, true},
    };
    for (const auto &row : rows) {
        SilentListener silent;
        ASSERT_NE(silent.port, 0);
        Recorder &rec = NewRecorder();
        std::string proxy = row.proxy ? "http://127.0.0.1:" + std::to_string(silent.port) : "";
        // In the proxy row the silent socket plays the proxy, and port 9 is just a target name:
        // the CONNECT is never answered, so nothing goes on to it.
        signal_client *c =
            Make("client", rec, "127.0.0.1", row.proxy ? 9 : silent.port, row.tls, proxy);
        Start(c, "clienttok", rec);
        // Real time for the thread to get into the wait named in the row; a stop that came earlier
        // would not test it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        signal_stop(c);
        EXPECT_LT(JoinMs(c), 6000) << row.name; // each of these waits is 10 s otherwise
        // A connect cut off by a stop is not a failure and is not reported as one.
        EXPECT_TRUE(rec.Statuses().empty()) << row.name;
        clients_.pop_back();
        signal_destroy(&c);
    }
}

TEST_F(SignalTest, StopDuringStalledReadEndsPromptlyAndStillSends) {
    ASSERT_TRUE(relay_.start(kConfig));
    Recorder &rec = NewRecorder();
    signal_client *h = StartHost(rec, relay_.port, "hosttok");
    ASSERT_NE(relay_.wait_events({"\"event\":\"ready\""}), "");
    // One byte of a 100-byte frame every half second: the read would take 50 s.
    relay_.command(R"({"cmd":"drip","peer":"host-1","interval":0.5})");
    ASSERT_NE(relay_.wait_events({"\"event\":\"dripping\""}), "");
    // Longer than one drip interval, so the client has had time to begin the frame and is stuck
    // inside its read when the stop comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    VobrinGuest g = {};
    g.id = 55;
    // Queued while the thread is held up in the read, so it can go out only once the stop has
    // broken that read off.
    Send(h, ConnUpdate(&g, 1));
    signal_stop(h);
    EXPECT_LT(JoinMs(h), 6000);
    EXPECT_TRUE(rec.Statuses().empty());
    // The first ready event is the announcement made on connecting; the second has to be the text
    // queued just before the stop.
    std::string last = relay_.wait_events({"\"event\":\"ready\""}, 2);
    EXPECT_NE(last.find("\"guest_id\":55"), std::string::npos) << last;
}

} // namespace

/*
 * Checks signalling messages in both directions. The build tests fill a record, pass it to a
 * signal_msg_* builder and compare the JSON text it returns. The dispatch tests send JSON text
 * through signal_event_dispatch, whose callbacks copy what they receive into a Seen, while log
 * lines reach the same Seen through log_hook and the global g_seen. Broken inputs are made from a
 * few valid relay texts with Edit, one member at a time, so a refusal can be traced to that
 * member. Answers the dispatcher sends by itself are read from the client's queue.
 */
#include "peer/signal_msg.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/memory.h"
#include "peer/sdk_log.h"
#include "peer/signal.h"

namespace {

// Takes ownership of text: copies it into a string and frees the original with ZVK_Free. A null
// pointer becomes an empty string, so a builder that returns nothing fails the comparison instead
// of crashing the test.
std::string take(char *text) {
    std::string s = text ? text : "";
    ZVK_Free(text);
    return s;
}

// The values all differ, so two swapped members would show in the printed text. The leading 9
// appears in no expected text: the ver_data that is printed comes from the builder's second
// argument.
signal_versions Versions() {
    return {9, 1, 2, 3, 4, 5, 6};
}

ice_creds Creds() {
    ice_creds c = {};
    snprintf(c.ice_ufrag, sizeof c.ice_ufrag, "u");
    snprintf(c.ice_pwd, sizeof c.ice_pwd, "p");
    snprintf(c.fingerprint, sizeof c.fingerprint, "f");
    return c;
}

const char kVersionsText[] =
    R"("versions":{"p2p":1,"vud":2,"init":3,"video":4,"audio":5,"control":6})";
const char kCredsText[] = R"("creds":{"ice_ufrag":"u","ice_pwd":"p","fingerprint":"f"})";

// Compares the whole text, so the order of members and the lack of blanks are part of what is
// checked. A secret that is no access link still leaves an empty access_link_id in the message.
TEST(SignalMsgBuild, OfferIsPrintedInMemberOrder) {
    signal_offer_req req = {};
    snprintf(req.to, sizeof req.to, "host-1");
    snprintf(req.attempt_id, sizeof req.attempt_id, "a1");
    snprintf(req.secret, sizeof req.secret, "s3cret");
    req.versions = Versions();
    req.creds = Creds();
    req.mode = 1;
    EXPECT_EQ(
        take(signal_msg_offer(&req, 1)),
        std::string(
            R"({"version":1,"action":"offer","payload":{"to":"host-1","data":{"ver_data":1,)") +
            kVersionsText + "," + kCredsText +
            R"(,"mode":1},"attempt_id":"a1","secret":"s3cret","access_link_id":""}})");
}

// A secret of exactly 27 letters and digits moves to access_link_id and leaves secret empty;
// anything else stays in secret. The rows try 27, then 26 and 28 characters, then 27 with a hyphen
// in the middle (13 + 1 + 13), then none.
TEST(SignalMsgBuild, OnlyTwentySevenAlphanumericsAreAnAccessLink) {
    const std::string link27 = "abcdefghijklmnopqrstuvwxy01";
    struct Row {
        std::string secret;
        bool link;
    } rows[] = {
        {link27, true},        {link27.substr(0, 26), false},
        {link27 + "Z", false}, {link27.substr(0, 13) + "-" + link27.substr(14), false},
        {"", false},
    };
    for (const Row &row : rows) {
        signal_offer_req req = {};
        // The field has to hold 28 characters and a terminator: cut to 27, the longest row would
        // turn into a valid link.
        snprintf(req.secret, sizeof req.secret, "%s", row.secret.c_str());
        std::string text = take(signal_msg_offer(&req, 1));
        std::string secret = row.link ? "" : row.secret;
        std::string link = row.link ? row.secret : "";
        EXPECT_NE(text.find("\"secret\":\"" + secret + "\",\"access_link_id\":\"" + link + "\""),
                  std::string::npos)
            << row.secret << " -> " << text;
    }
}

TEST(SignalMsgBuild, AnswerCarriesCredsOnlyWhenApproved) {
    signal_answer a = {};
    snprintf(a.peer, sizeof a.peer, "c-1");
    snprintf(a.attempt_id, sizeof a.attempt_id, "a1");
    a.versions = Versions();
    a.creds = Creds();
    a.approved = 1;
    EXPECT_EQ(take(signal_msg_answer(&a, 3)),
              std::string(
                  R"({"version":1,"action":"answer","payload":{"to":"c-1","data":{"ver_data":3,)") +
                  kVersionsText + "," + kCredsText + R"(},"attempt_id":"a1","approved":true}})");
    // The record still holds its creds here; the approved flag alone keeps them out of the text.
    a.approved = 0;
    EXPECT_EQ(take(signal_msg_answer(&a, 1)),
              std::string(
                  R"({"version":1,"action":"answer","payload":{"to":"c-1","data":{"ver_data":1,)") +
                  kVersionsText + R"(},"attempt_id":"a1","approved":false}})");
}

TEST(SignalMsgBuild, Candex) {
    signal_candex c = {};
    snprintf(c.peer, sizeof c.peer, "h");
    snprintf(c.attempt_id, sizeof c.attempt_id, "a1");
    snprintf(c.ip, sizeof c.ip, "127.0.0.1");
    c.port = 5000;
    // The integer flags are printed as JSON booleans; from_stun stays zero from the initializer
    // and comes out as false.
    c.lan = 1;
    c.sync = 1;
    EXPECT_EQ(
        take(signal_msg_candex(&c, 1)),
        R"({"version":1,"action":"candex","payload":{"to":"h","data":{"ver_data":1,"ip":"127.0.0.1","port":5000,"lan":true,"from_stun":false,"sync":true},"attempt_id":"a1"}})");
}

TEST(SignalMsgBuild, ConnUpdate) {
    // No guests, passed as a null array with count 0, must still print an empty guests array and
    // players 0. The first argument does not appear as a number in the text.
    EXPECT_EQ(
        take(signal_msg_conn_update(8675309, "n", "d", "g", "s", 1, 8, nullptr, 0)),
        R"({"version":1,"action":"conn_update","payload":{"mode":"game","name":"n","desc":"d","game_id":"g","secret":"s","max_players":8,"players":0,"public":true,"guests":[]}})");
    VobrinGuest guests[2] = {};
    guests[0].id = 4;
    guests[0].userID = 3000000000u; // above 2^31: written back unsigned
    guests[0].perms.gamepad = 1;
    guests[0].perms.mouse = 1;
    guests[1].id = 5;
    guests[1].userID = 12;
    guests[1].perms.keyboard = 1;
    // The players value matches the guest count passed in, and permissions left at zero are
    // written out as false rather than omitted.
    EXPECT_EQ(
        take(signal_msg_conn_update(1, "n", "", "", "", 0, 2, guests, 2)),
        R"({"version":1,"action":"conn_update","payload":{"mode":"desktop","name":"n","desc":"","game_id":"","secret":"","max_players":2,"players":2,"public":false,"guests":[{"guest_id":4,"user_id":3000000000,"gamepad":true,"keyboard":false,"mouse":true},{"guest_id":5,"user_id":12,"gamepad":false,"keyboard":true,"mouse":false}]}})");
}

// --- dispatcher ---

struct Seen {
    // Records are kept by value, so a test can read them after the dispatch call has returned.
    std::vector<signal_offer> offers;
    std::vector<signal_answer> answers;
    std::vector<signal_candex> candex;
    std::vector<signal_cancel> cancels;
    std::vector<std::string> sdk;
    std::vector<std::string> log;
    // Counts callbacks of every kind, so a single check for 0 shows that a refused message reached
    // none of them.
    int calls = 0;
};

// Where log_hook stores its lines. Null outside a SignalDispatch test, in which case lines are
// dropped; read and written under g_log_mutex.
Seen *g_seen = nullptr;
std::mutex g_log_mutex;

void on_offer(const signal_offer *o, void *user) {
    static_cast<Seen *>(user)->offers.push_back(*o);
    static_cast<Seen *>(user)->calls++;
}
void on_answer(const signal_answer *a, void *user) {
    static_cast<Seen *>(user)->answers.push_back(*a);
    static_cast<Seen *>(user)->calls++;
}
void on_candex(const signal_candex *c, void *user) {
    static_cast<Seen *>(user)->candex.push_back(*c);
    static_cast<Seen *>(user)->calls++;
}
void on_cancel(const signal_cancel *c, void *user) {
    static_cast<Seen *>(user)->cancels.push_back(*c);
    static_cast<Seen *>(user)->calls++;
}
// Serializes the payload while the callback runs, so no pointer into the parsed message is kept;
// take frees the serialized text.
void on_sdk(const ZVK_JSONValue *payload, void *user) {
    static_cast<Seen *>(user)->sdk.push_back(take(ZVK_JSONSerialize(payload)));
    static_cast<Seen *>(user)->calls++;
}

// Stores the level and the text as one string, which lets a test match both at once, as in a line
// starting with "105 * signal_event_dispatch[". It finds its target through g_seen, not through
// the opaque pointer, which is unused.
void log_hook(uint32_t level, const char *format, va_list args, void *) {
    char line[16384];
    vsnprintf(line, sizeof line, format, args);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_seen) g_seen->log.push_back(std::to_string(level) + " " + line);
}

// A complete offer, the base for the edited variants below. The user id 3000000000 lies above 2^31
// - 1, so a signed 32-bit conversion on the way would be noticed.
const char kOfferRelay[] =
    R"({"version":1,"action":"offer_relay","payload":{"from":"c-abc","data":{"ver_data":1,"versions":{"p2p":1,"vud":2,"init":3,"video":4,"audio":5,"control":6},"creds":{"ice_ufrag":"u","ice_pwd":"p","fingerprint":"f"},"mode":2},"attempt_id":"a1","is_owner":false,"skip_approval":true,"permissions":{"gamepad":true,"keyboard":false,"mouse":true},"user":{"name":"Guest","external_id":"ext","id":3000000000}}})";
const char kAnswerRelay[] =
    R"({"version":1,"action":"answer_relay","payload":{"from":"host-1","data":{"ver_data":1,"versions":{"p2p":1,"vud":2,"init":3,"video":4,"audio":5,"control":6},"creds":{"ice_ufrag":"u","ice_pwd":"p","fingerprint":"f"}},"attempt_id":"a1","approved":true}})";
const char kCandexRelay[] =
    R"({"version":1,"action":"candex_relay","payload":{"from":"host-1","data":{"ver_data":1,"ip":"10.1.2.3","port":4000,"lan":true,"from_stun":false,"sync":true},"attempt_id":"a1"}})";
const char kCancelRelay[] =
    R"({"version":1,"action":"offer_cancel_relay","payload":{"from":"c-abc","attempt_id":"a1"}})";

// The text with the member at path removed, or replaced by replacement (JSON) when given.
std::string Edit(const char *text, std::vector<std::string> path,
                 const char *replacement = nullptr) {
    // Walks to the object that holds the last name in path, then changes that one member. For
    // {"payload", "user", "id"} the loop steps into payload and user, and id is deleted or set.
    // The path needs at least one name, and the objects before the last must exist in the text.
    ZVK_JSONValue *doc = ZVK_JSONParse(text);
    ZVK_JSONValue *parent = doc;
    for (size_t i = 0; i + 1 < path.size(); ++i)
        parent = ZVK_JSONObjectGet(parent, path[i].c_str());
    // The replacement is parsed as JSON, so it carries its own type: 1 gives a number, false a
    // boolean, and a string needs its quotes inside the text.
    if (replacement)
        ZVK_JSONObjectSet(parent, path.back().c_str(), ZVK_JSONParse(replacement));
    else
        ZVK_JSONObjectDelete(parent, path.back().c_str());
    std::string out = take(ZVK_JSONSerialize(doc));
    ZVK_JSONDestroy(&doc);
    return out;
}

// Gives each test a fresh client whose callbacks and log lines all end up in seen_. Nothing is
// sent anywhere by the fixture itself: tests pass text in through Dispatch and look at seen_ and
// Queued afterwards.
class SignalDispatch : public testing::Test {
  protected:
    void SetUp() override {
        client_ = signal_create("host", "127.0.0.1", 1, true, nullptr);
        client_->callbacks = {nullptr, nullptr, on_offer, on_cancel, on_answer, on_candex, on_sdk};
        client_->user = &seen_;
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            // Set before the hook is installed, so that the first line logged already has a place
            // to go.
            g_seen = &seen_;
        }
        sdk_log_set_hook(log_hook, nullptr);
    }
    void TearDown() override {
        // Undoes SetUp in reverse: first the hook, then the pointer to seen_, then the client, so
        // nothing logged while the client is destroyed is recorded.
        sdk_log_set_hook(nullptr, nullptr);
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_seen = nullptr;
        }
        signal_destroy(&client_);
    }
    // Returns the dispatcher's result. Tests that do not care about the close code may leave out
    // close; a local variable then receives it.
    int32_t Dispatch(const std::string &text, int32_t *close = nullptr) {
        int32_t dummy = 0;
        return signal_event_dispatch(client_, text.c_str(), close ? close : &dummy);
    }
    // Empties the client's queue and returns its texts in the order they are popped. Each popped
    // pointer is owned by the caller, and take frees it, so a second call yields only messages
    // queued since.
    std::vector<std::string> Queued() {
        std::vector<std::string> out;
        void *p = nullptr;
        while (ZVK_QueuePopPointer(client_->queue, 0, &p, nullptr))
            out.push_back(take(static_cast<char *>(p)));
        return out;
    }
    signal_client *client_ = nullptr;
    Seen seen_;
};

TEST_F(SignalDispatch, OfferRelayFillsTheRecord) {
    ASSERT_EQ(Dispatch(kOfferRelay), 0);
    ASSERT_EQ(seen_.offers.size(), 1u);
    const signal_offer &o = seen_.offers[0];
    EXPECT_STREQ(o.from, "c-abc");
    EXPECT_STREQ(o.attempt_id, "a1");
    // The guest's state and id are not in the message: the dispatcher supplies them, and the id
    // must not be 0.
    EXPECT_EQ(o.guest.state, 1u);
    EXPECT_NE(o.guest.id, 0u);
    EXPECT_EQ(o.guest.userID, 3000000000u); // not saturated at 2^31 - 1
    EXPECT_STREQ(o.guest.name, "Guest");
    EXPECT_STREQ(o.guest.externalID, "ext");
    EXPECT_EQ(o.guest.perms.gamepad, 1);
    EXPECT_EQ(o.guest.perms.keyboard, 0);
    EXPECT_EQ(o.guest.perms.mouse, 1);
    EXPECT_EQ(o.guest.owner, 0);
    EXPECT_EQ(o.skip_approval, 1);
    EXPECT_EQ(o.versions.ver_data, 1);
    EXPECT_EQ(o.versions.p2p, 1);
    EXPECT_EQ(o.versions.control, 6);
    EXPECT_STREQ(o.creds.ice_ufrag, "u");
    EXPECT_STREQ(o.creds.ice_pwd, "p");
    EXPECT_STREQ(o.creds.fingerprint, "f");
    EXPECT_EQ(o.mode, 2);
    EXPECT_TRUE(seen_.log.empty());
}

TEST_F(SignalDispatch, OfferRelayWithoutARequiredMemberIsRefused) {
    const std::vector<std::vector<std::string>> missing = {
        {"version"},
        {"payload", "from"},
        {"payload", "data"},
        {"payload", "attempt_id"},
        {"payload", "is_owner"},
        {"payload", "skip_approval"},
        {"payload", "permissions"},
        {"payload", "permissions", "mouse"},
        {"payload", "user"},
        {"payload", "user", "name"},
        {"payload", "user", "id"},
        {"payload", "data", "ver_data"},
        {"payload", "data", "versions"},
        {"payload", "data", "versions", "control"},
        {"payload", "data", "creds"},
        {"payload", "data", "creds", "fingerprint"},
        {"payload", "data", "mode"},
    };
    for (const auto &path : missing) {
        // Cleared for each path, so that the size check below proves exactly one log line per
        // refusal.
        seen_.log.clear();
        EXPECT_EQ(Dispatch(Edit(kOfferRelay, path)), SIGNAL_ERR_MESSAGE) << path.back();
        ASSERT_EQ(seen_.log.size(), 1u);
        // Finding the prefix at position 0 is a starts-with test. The number in brackets is left
        // open, so the check does not depend on it.
        EXPECT_EQ(seen_.log[0].rfind("105 * signal_event_dispatch[", 0), 0u) << seen_.log[0];
        EXPECT_NE(seen_.log[0].find("] = -8000"), std::string::npos);
    }
    // Booleans must be JSON booleans, the version the number 1.
    EXPECT_EQ(Dispatch(Edit(kOfferRelay, {"payload", "is_owner"}, "1")), SIGNAL_ERR_MESSAGE);
    // The outer version differs from ver_data inside data: a wrong outer version makes the message
    // itself invalid, while a newer ver_data gives SIGNAL_ERR_VERSION.
    EXPECT_EQ(Dispatch(Edit(kOfferRelay, {"version"}, "2")), SIGNAL_ERR_MESSAGE);
    EXPECT_EQ(seen_.calls, 0);
}

// Ids in order: the first offer gets n, the one without permissions uses up n + 1, the next good
// one gets n + 2, the one with the newer ver_data uses up n + 3, the one without from takes none,
// and the last gets n + 4.
TEST_F(SignalDispatch, GuestIdsAreConsumedByEveryOfferThatGetsPastTheEnvelope) {
    ASSERT_EQ(Dispatch(kOfferRelay), 0);
    EXPECT_EQ(Dispatch(Edit(kOfferRelay, {"payload", "permissions"})), SIGNAL_ERR_MESSAGE);
    ASSERT_EQ(Dispatch(kOfferRelay), 0);
    EXPECT_EQ(Dispatch(Edit(kOfferRelay, {"payload", "data", "ver_data"}, "2")),
              SIGNAL_ERR_VERSION);
    // An envelope that fails takes no id.
    EXPECT_EQ(Dispatch(Edit(kOfferRelay, {"payload", "from"})), SIGNAL_ERR_MESSAGE);
    ASSERT_EQ(Dispatch(kOfferRelay), 0);
    ASSERT_EQ(seen_.offers.size(), 3u);
    // Only differences are compared, so the test does not depend on the counter's starting value.
    uint32_t n = seen_.offers[0].guest.id;
    EXPECT_EQ(seen_.offers[1].guest.id, n + 2);
    EXPECT_EQ(seen_.offers[2].guest.id, n + 4);
}

// An offer with ver_data 2 never reaches on_offer. The dispatcher queues an answer to its sender
// with the same attempt_id, approved false, its own ver_data 1, all other versions 0 and no creds.
TEST_F(SignalDispatch, NewerOfferIsRefusedAutomatically) {
    EXPECT_EQ(Dispatch(Edit(kOfferRelay, {"payload", "data", "ver_data"}, "2")),
              SIGNAL_ERR_VERSION);
    EXPECT_EQ(seen_.calls, 0);
    std::vector<std::string> queued = Queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(
        queued[0],
        R"({"version":1,"action":"answer","payload":{"to":"c-abc","data":{"ver_data":1,"versions":{"p2p":0,"vud":0,"init":0,"video":0,"audio":0,"control":0}},"attempt_id":"a1","approved":false}})");
    ASSERT_EQ(seen_.log.size(), 1u);
    EXPECT_NE(seen_.log[0].find("] = -36001"), std::string::npos);
}

TEST_F(SignalDispatch, OfferWithoutExternalIdOrCallbackIsAccepted) {
    ASSERT_EQ(Dispatch(Edit(kOfferRelay, {"payload", "user", "external_id"})), 0);
    ASSERT_EQ(seen_.offers.size(), 1u);
    EXPECT_STREQ(seen_.offers[0].guest.externalID, "");
    // Without a callback the offer is still accepted with 0; the record count staying at 1 shows
    // that nothing was delivered.
    client_->callbacks.on_offer = nullptr;
    EXPECT_EQ(Dispatch(kOfferRelay), 0);
    EXPECT_EQ(seen_.offers.size(), 1u);
}

// Overlong texts are shortened, not refused: 40 characters of from become 31 and 70 of attempt_id
// become 55, each leaving one byte for the terminator.
TEST_F(SignalDispatch, LongTextsAreCutToTheirFields) {
    std::string from40(40, 'f');
    std::string attempt70(70, 'a');
    std::string text = Edit(kOfferRelay, {"payload", "from"}, ("\"" + from40 + "\"").c_str());
    text = Edit(text.c_str(), {"payload", "attempt_id"}, ("\"" + attempt70 + "\"").c_str());
    ASSERT_EQ(Dispatch(text), 0);
    ASSERT_EQ(seen_.offers.size(), 1u);
    EXPECT_EQ(std::string(seen_.offers[0].from), from40.substr(0, 31));
    EXPECT_EQ(std::string(seen_.offers[0].attempt_id), attempt70.substr(0, 55));
}

TEST_F(SignalDispatch, AnswerRelay) {
    ASSERT_EQ(Dispatch(kAnswerRelay), 0);
    ASSERT_EQ(seen_.answers.size(), 1u);
    EXPECT_STREQ(seen_.answers[0].peer, "host-1");
    EXPECT_STREQ(seen_.answers[0].attempt_id, "a1");
    EXPECT_EQ(seen_.answers[0].approved, 1);
    EXPECT_EQ(seen_.answers[0].versions.ver_data, 1);
    EXPECT_EQ(seen_.answers[0].versions.audio, 5);
    EXPECT_STREQ(seen_.answers[0].creds.fingerprint, "f");
    // Refused: creds are not needed.
    std::string refused = Edit(kAnswerRelay, {"payload", "approved"}, "false");
    ASSERT_EQ(Dispatch(Edit(refused.c_str(), {"payload", "data", "creds"})), 0);
    ASSERT_EQ(seen_.answers.size(), 2u);
    EXPECT_EQ(seen_.answers[1].approved, 0);
    // Approved without creds, missing versions, or newer.
    EXPECT_EQ(Dispatch(Edit(kAnswerRelay, {"payload", "data", "creds"})), SIGNAL_ERR_MESSAGE);
    EXPECT_EQ(Dispatch(Edit(kAnswerRelay, {"payload", "data", "versions"})), SIGNAL_ERR_MESSAGE);
    EXPECT_EQ(Dispatch(Edit(kAnswerRelay, {"payload", "approved"})), SIGNAL_ERR_MESSAGE);
    EXPECT_EQ(Dispatch(Edit(kAnswerRelay, {"payload", "data", "ver_data"}, "2")),
              SIGNAL_ERR_VERSION);
    // The count is still 2 from the good messages above, so none of the four failures reached
    // on_answer.
    EXPECT_EQ(seen_.answers.size(), 2u);
    EXPECT_TRUE(Queued().empty()); // only offers are answered automatically
}

TEST_F(SignalDispatch, CandexRelay) {
    ASSERT_EQ(Dispatch(kCandexRelay), 0);
    ASSERT_EQ(seen_.candex.size(), 1u);
    const signal_candex &c = seen_.candex[0];
    EXPECT_STREQ(c.peer, "host-1");
    EXPECT_STREQ(c.attempt_id, "a1");
    EXPECT_STREQ(c.ip, "10.1.2.3");
    EXPECT_EQ(c.port, 4000);
    EXPECT_EQ(c.lan, 1);
    EXPECT_EQ(c.from_stun, 0);
    EXPECT_EQ(c.sync, 1);
    // Each member of data is required; the loop drops one at a time from the valid text.
    for (const char *member : {"ip", "port", "lan", "from_stun", "sync", "ver_data"})
        EXPECT_EQ(Dispatch(Edit(kCandexRelay, {"payload", "data", member})), SIGNAL_ERR_MESSAGE)
            << member;
    EXPECT_EQ(Dispatch(Edit(kCandexRelay, {"payload", "data", "ver_data"}, "7")),
              SIGNAL_ERR_VERSION);
    EXPECT_EQ(seen_.candex.size(), 1u);
}

TEST_F(SignalDispatch, OfferCancelRelayNeedsNoData) {
    ASSERT_EQ(Dispatch(kCancelRelay), 0);
    ASSERT_EQ(seen_.cancels.size(), 1u);
    EXPECT_STREQ(seen_.cancels[0].from, "c-abc");
    EXPECT_STREQ(seen_.cancels[0].attempt_id, "a1");
    EXPECT_EQ(Dispatch(Edit(kCancelRelay, {"payload", "attempt_id"})), SIGNAL_ERR_MESSAGE);
}

// Reasons are matched by exact case, so the lower-case spelling gets -6105 like the empty and the
// unknown reason. The code comes back through close, while the dispatcher itself returns 0,
// because a close message was read correctly.
TEST_F(SignalDispatch, CloseReasonsGiveTheirCodes) {
    const struct {
        const char *reason;
        int32_t code;
    } rows[] = {
        {"HOST_NOT_FOUND", 99},
        {"USER_UNCONFIRMED", 100},
        {"NO_PERMISSION", 112},
        {"INVALID_MSG", -6106},
        {"ACCESSLINK_INVALID", 200},
        {"ACCESSLINK_INACTIVE", 201},
        {"ACCESSLINK_EXPIRED", 202},
        {"ACCESSLINK_NOT_STARTED", 203},
        {"ACCESSLINK_TEAM_INVALID", 204},
        {"accesslink_team_invalid", -6105},
        {"", -6105},
        {"SOMETHING_ELSE", -6105},
    };
    for (const auto &row : rows) {
        int32_t close = 0;
        std::string text = std::string(R"({"version":1,"action":"close","payload":{"reason":")") +
                           row.reason + "\"}}";
        EXPECT_EQ(Dispatch(text, &close), 0);
        EXPECT_EQ(close, row.code) << row.reason;
    }
    // Starts at 1, so the later check for 0 proves that the dispatcher resets the value even when
    // it refuses the message.
    int32_t close = 1;
    EXPECT_EQ(Dispatch(R"({"version":1,"action":"close","payload":{}})", &close),
              SIGNAL_ERR_MESSAGE);
    EXPECT_EQ(close, 0);
    // A reason of the wrong type is refused just like a missing one, not treated as an unknown
    // reason with -6105.
    EXPECT_EQ(Dispatch(R"({"version":1,"action":"close","payload":{"reason":5}})", &close),
              SIGNAL_ERR_MESSAGE);
    EXPECT_EQ(close, 0);
}

TEST_F(SignalDispatch, SdkHandsOverItsPayload) {
    const char text[] =
        R"({"version":1,"action":"sdk","payload":{"function":"VobrinHostKickGuest","guestID":3}})";
    EXPECT_EQ(Dispatch(text), 0);
    ASSERT_EQ(seen_.sdk.size(), 1u);
    // The payload arrives as it was sent, with its members in the same order and without the
    // envelope around it.
    EXPECT_EQ(seen_.sdk[0], R"({"function":"VobrinHostKickGuest","guestID":3})");
    // Without a payload, or without a callback: ignored, and nothing is logged.
    EXPECT_EQ(Dispatch(R"({"version":1,"action":"sdk"})"), 0);
    client_->callbacks.on_sdk = nullptr;
    EXPECT_EQ(Dispatch(text), 0);
    EXPECT_EQ(seen_.sdk.size(), 1u);
    EXPECT_TRUE(seen_.log.empty());
}

TEST_F(SignalDispatch, UnreadableTextsAreRefused) {
    // In turn: no JSON, an array, no action, an action that is not a string, an action the
    // dispatcher does not accept, and a known action in the wrong case.
    for (const char *text : {"not json", "[]", R"({"version":1})", R"({"action":5})",
                             R"({"version":1,"action":"offer","payload":{}})",
                             R"({"version":1,"action":"Offer_relay","payload":{}})"})
        EXPECT_EQ(Dispatch(text), SIGNAL_ERR_MESSAGE) << text;
    // One log line for each of the six texts; seen_ is new for this test, so nothing has to be
    // cleared first.
    EXPECT_EQ(seen_.log.size(), 6u);
    EXPECT_EQ(seen_.calls, 0);
}

} // namespace

// The client side of an instance against a real signalling relay, a real STUN server and a host
// made from the peer layer: connect, the host's answers, the session on the nominated path,
// disconnect and destroy, the edge cases of the state machine, and races between the calls.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/memory.h"
#include "base/queue.h"
#include "base/time.h"
#include "fixtures/child_process.h"
#include "fixtures/fake_clock.h"
#include "fixtures/proc_self.h"
#include "fixtures/relay/relay.h"
#include "fixtures/stun_server.h"
#include "fixtures/udp_relay.h"
#include "include/vobrin.h"
#include "peer/nat_peer.h"
#include "peer/sctpx.h"
#include "peer/sdk_log.h"
#include "peer/vud.h"
#include "session/client/client.h"
#include "session/control.h"
#include "session/instance.h"

namespace {

constexpr const char *kHostToken = "host-token";
constexpr const char *kClientToken = "client-token";
constexpr const char *kHostPeer = "h-client-test";
constexpr const char *kFingerprint =
    "00112233445566778899aabbccddeeff0123456789abcdef0011223344556677";
constexpr const char *kRelayConfig =
    R"({"users": [{"token": "host-token", "user_id": 1, "name": "host",
                   "host_peer_id": "h-client-test"},
                  {"token": "client-token", "user_id": 2, "name": "guest"}]})";

double now_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Polls cond every few milliseconds for at most timeout_ms.
bool eventually(const std::function<bool()> &cond, int timeout_ms = 20000) {
    double end = now_ms() + timeout_ms;
    while (now_ms() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// Threads and descriptors of this process.
struct Footprint {
    int threads = thread_count();
    int fds = descriptor_count();
    bool operator==(const Footprint &o) const { return threads == o.threads && fds == o.fds; }
};

// A port on 127.0.0.1 where nothing listens.
uint16_t closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

VobrinInstance *make_instance(uint16_t signal_port, uint16_t stun_port) {
    VobrinConfig config = {0, 0, 0};
    std::string json = R"({"ssHost": "127.0.0.1", "ssPort": )" + std::to_string(signal_port) +
                       R"(, "ssInsecure": true, "stunAddress": "127.0.0.1", "stunPort": )" +
                       std::to_string(stun_port) + "}";
    VobrinInstance *in = nullptr;
    EXPECT_EQ(VobrinInit(0x50001, &config, json.c_str(), &in), VOBRIN_OK);
    return in;
}

VobrinClientConfig client_config(int32_t protocol) {
    VobrinClientConfig c = {};
    c.video[0].decoderIndex = VOBRIN_DECODER_HARDWARE;
    c.video[1].decoderIndex = VOBRIN_DECODER_HARDWARE;
    c.protocol = protocol;
    return c;
}

// One member of a relay event line, by its path of object keys.
std::string member(const std::string &line, const std::vector<const char *> &path) {
    ZVK_JSONValue *doc = ZVK_JSONParse(line.c_str());
    const ZVK_JSONValue *item = doc;
    for (const char *key : path)
        item = ZVK_JSONObjectGet(item, key);
    std::string out;
    if (item != nullptr) {
        char *text = ZVK_JSONSerialize(item);
        out = text;
        ZVK_Free(text);
        if (out.size() >= 2 && out.front() == '"') out = out.substr(1, out.size() - 2);
    }
    ZVK_JSONDestroy(&doc);
    return out;
}

// The fixtures, the test host and the client instance; helpers are public so that the rows of
// the edge-case table can use them.
class ClientTest : public ::testing::Test {
  public:
    void SetUp() override {
        ASSERT_TRUE(relay_.start(kRelayConfig)) << "relay did not start";
        std::string error;
        ASSERT_TRUE(stun_.start(&error)) << error;
        dtls_ = dtls_context_create();
        before_ = Footprint();
    }

    void TearDown() override {
        EXPECT_TRUE(relay_.events({"\"event\":\"error\""}).empty()) << relay_log();
        VobrinDestroy(in_);
        host_.stop();
        dtls_context_destroy(dtls_);
    }

    // The test host: announces itself, then answers offers as told.
    void start_host(NatPeerOptions::Answer answer) {
        NatPeerOptions o =
            NatPeerOptions::loopback(true, kHostToken, relay_.port, stun_.port(), 31500);
        o.dtls = dtls_;
        o.answer = answer;
        std::string error;
        ASSERT_TRUE(host_.start(o, &error)) << error;
        ASSERT_TRUE(host_.wait_signalling(20000));
        ASSERT_NE(relay_.wait_events({"\"event\":\"ready\""}), "") << "host not announced";
    }

    void make() { in_ = make_instance(relay_.port, stun_.port()); }

    int32_t connect(int32_t protocol = VOBRIN_PROTO_VUD, const char *peer = kHostPeer) {
        VobrinClientConfig c = client_config(protocol);
        return VobrinClientConnect(in_, &c, kClientToken, peer);
    }

    int32_t status() { return VobrinClientGetStatus(in_, nullptr); }

    bool wait_status(int32_t want, int timeout_ms = 20000) {
        return eventually([&] { return status() == want; }, timeout_ms);
    }

    // The relay's name for the client: from its upgrade.
    std::string client_peer() {
        std::string line = relay_.wait_events({"\"event\":\"upgrade\"", "\"role\":\"client\""});
        return member(line, {"peer"});
    }

    // Messages the client sent, with this action, as the relay received them.
    std::vector<std::string> sent(const std::string &action) const {
        return relay_.events(
            {"\"event\":\"recv\"", "\"peer\":\"c-", "\"action\":\"" + action + "\""});
    }
    std::string wait_sent(const std::string &action, size_t n = 1) {
        return relay_.wait_events(
            {"\"event\":\"recv\"", "\"peer\":\"c-", "\"action\":\"" + action + "\""}, n);
    }
    std::vector<std::string> disconnects() const {
        return relay_.events({"\"event\":\"client_disconnect\""});
    }
    std::string relay_log() const {
        std::string out;
        for (const std::string &l : relay_.process.lines())
            out += l + "\n";
        return out;
    }
    // Where the first relay line with every one of the texts stands in the relay's output.
    size_t position(const std::vector<std::string> &texts) const {
        std::vector<std::string> lines = relay_.process.lines();
        for (size_t i = 0; i < lines.size(); i++) {
            bool all = true;
            for (const std::string &t : texts)
                all = all && lines[i].find(t) != std::string::npos;
            if (all) return i;
        }
        return lines.size();
    }
    std::string offer_member(size_t n, const std::vector<const char *> &path) {
        std::vector<const char *> full = {"message", "payload"};
        full.insert(full.end(), path.begin(), path.end());
        return member(wait_sent("offer", n), full);
    }

    // An answer relayed to the client as the host would send it.
    void inject_answer(const std::string &attempt_id, int ver_data, bool approved,
                       const std::string &from = kHostPeer) {
        // One line: the relay reads one command a line.
        std::string creds = approved ? std::string(R"(, "creds": {"ice_ufrag": "hu", )") +
                                           R"("ice_pwd": "host-pwd-0123456789abcdef", )" +
                                           R"("fingerprint": ")" + kFingerprint + R"("})"
                                     : "";
        std::string message =
            R"({"version": 1, "action": "answer_relay", "payload": {"from": ")" + from +
            R"(", "attempt_id": ")" + attempt_id + R"(", "approved": )" +
            (approved ? "true" : "false") + R"(, "data": {"ver_data": )" +
            std::to_string(ver_data) +
            R"(, "versions": {"p2p": 1, "vud": 1, "init": 1, "video": 1, "audio": 1, "control": 1})" +
            creds + "}}}";
        ASSERT_TRUE(relay_.command(R"({"cmd": "inject", "peer": ")" + client_peer() +
                                   R"(", "message": )" + message + "}"));
    }

    // The host reads channel 0 of its connection until the client's goodbye or the end.
    int32_t read_goodbye(control_header *got, int timeout_ms = 20000) {
        std::vector<uint8_t> buffer(CONTROL_BUFFER_SIZE);
        double end = now_ms() + timeout_ms;
        while (now_ms() < end) {
            uint32_t len = 0;
            int32_t r = control_read(host_.conn(), buffer.data(), &len);
            if (r == CONN_TIMEOUT) continue;
            if (r != 0) return r;
            control_in in = {};
            if (len == CONTROL_HEADER_SIZE &&
                control_decode(CONTROL_TO_HOST, buffer.data(), len, &in) &&
                in.header.type == CONTROL_GOODBYE) {
                *got = in.header;
                return 0;
            }
        }
        return CONN_TIMEOUT;
    }

    signal_client *signalling() const { return in_->client_signal; }
    nat_context *nat() const { return in_->client_nat; }

    Relay relay_;
    StunServer stun_;
    NatPeer host_;
    dtls_context *dtls_ = nullptr;
    VobrinInstance *in_ = nullptr;
    Footprint before_;
};

// ---- a whole connection over each transport ---------------------------------------------------

struct Ending {
    const char *name;
    int32_t protocol;
    bool destroy; // VobrinDestroy of the connected client instead of VobrinClientDisconnect
};

void PrintTo(const Ending &e, std::ostream *os) {
    *os << e.name;
}

class ClientSession : public ClientTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(ClientSession, ConnectsOnTheNominatedPathAndEndsLeavingNothing) {
    const Ending &e = GetParam();
    start_host(NatPeerOptions::Answer::Approve);
    make();
    ASSERT_EQ(connect(e.protocol), VOBRIN_OK);
    // 20 until the connection is established, then 0 and nothing else.
    std::vector<int32_t> seen;
    ASSERT_TRUE(eventually([&] {
        int32_t s = status();
        if (seen.empty() || seen.back() != s) seen.push_back(s);
        return s == 0;
    })) << "state "
        << status();
    EXPECT_TRUE(seen.size() == 1 || (seen.size() == 2 && seen[0] == CLIENT_CONNECTING)) << seen[0];

    std::string offer = wait_sent("offer");
    ASSERT_NE(offer, "");
    std::string attempt = member(offer, {"message", "payload", "attempt_id"});
    EXPECT_EQ(attempt.size(), 53u);
    EXPECT_EQ(member(offer, {"message", "payload", "data", "mode"}), std::to_string(e.protocol));
    EXPECT_NE(wait_sent("candex"), "");
    std::string cancel = wait_sent("offer_cancel");
    ASSERT_NE(cancel, "");
    EXPECT_EQ(member(cancel, {"message", "payload", "attempt_id"}), attempt);
    EXPECT_EQ(member(cancel, {"message", "payload", "to"}), kHostPeer);
    ASSERT_TRUE(host_.wait_done(20000));
    ASSERT_NE(host_.conn(), nullptr) << host_.failure();
    EXPECT_EQ(host_.conn()->protocol, uint32_t(e.protocol));

    // The NAT object was told to stop; signalling stays up for the session.
    EXPECT_EQ(nat()->state.load(), NAT_STATE_STOPPED);
    EXPECT_EQ(ZVK_AtomicGet32(&signalling()->state), SIGNAL_STATE_RUNNING);
    EXPECT_EQ(ZVK_AtomicGet32(&signalling()->stop), 0);

    // The session's record is copied with the streams' decoder entries (the session's
    // threads fill them); NULL copies nothing.
    ZVK_RWLockWrite(in_->client_lock);
    in_->client->status.hostMode = VOBRIN_HOST_GAME;
    snprintf(in_->client->status.decoder[0].name, 16, "%s", "stale");
    snprintf(in_->client->streams[0].decoder.name, 16, "%s", "stream 0");
    in_->client->streams[1].decoder.width = 640;
    ZVK_RWLockUnlock(in_->client_lock);
    VobrinClientStatus st;
    memset(&st, 0xAB, sizeof st);
    EXPECT_EQ(VobrinClientGetStatus(in_, &st), 0);
    EXPECT_EQ(st.hostMode, uint32_t(VOBRIN_HOST_GAME));
    EXPECT_STREQ(st.decoder[0].name, "stream 0");
    EXPECT_EQ(st.decoder[1].width, 640u);
    EXPECT_EQ(st.self.id, 0u);
    EXPECT_EQ(VobrinClientGetStatus(in_, nullptr), 0);

    if (e.destroy) {
        VobrinDestroy(in_);
        in_ = nullptr;
    } else {
        VobrinClientDisconnect(in_);
        EXPECT_EQ(status(), INSTANCE_CLIENT_IDLE);
    }
    control_header goodbye = {};
    // Over SCTP the goodbye may be lost with the abortive close, and nothing else ends the
    // wait for it.
    int32_t read = read_goodbye(&goodbye, e.protocol == VOBRIN_PROTO_VUD ? 20000 : 3000);
    if (e.protocol == VOBRIN_PROTO_VUD || read == 0) {
        // SCTP's abortive close may drop it; what arrives is the 13-byte goodbye of zeros.
        ASSERT_EQ(read, 0);
        EXPECT_EQ(goodbye.a, 0u);
        EXPECT_EQ(goodbye.b, 0u);
        EXPECT_EQ(goodbye.c, 0u);
    }
    ASSERT_NE(relay_.wait_events({"\"event\":\"client_disconnect\""}), "");
    std::vector<std::string> ends = disconnects();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(member(ends[0], {"code"}), "0");
    EXPECT_EQ(member(ends[0], {"attempt_id"}), attempt);

    // Once the host is gone too, no thread or descriptor of the client is left, though the
    // instance may still be there.
    host_.stop();
    Footprint now;
    EXPECT_TRUE(eventually([&] {
        now = Footprint();
        return now == before_;
    })) << "threads "
        << before_.threads << " -> " << now.threads << ", descriptors " << before_.fds << " -> "
        << now.fds;
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientSession,
                         ::testing::Values(Ending{"VudDisconnect", VOBRIN_PROTO_VUD, false},
                                           Ending{"VudDestroy", VOBRIN_PROTO_VUD, true},
                                           Ending{"SctpDisconnect", VOBRIN_PROTO_SCTP, false},
                                           Ending{"SctpDestroy", VOBRIN_PROTO_SCTP, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClientTest, EndCodesAreReportedWhileConnectedAndAHostsGoodbyeIsNotAnswered) {
    start_host(NatPeerOptions::Answer::Approve);
    make();
    ASSERT_EQ(connect(), VOBRIN_OK);
    ASSERT_TRUE(wait_status(0));
    ASSERT_TRUE(host_.wait_done(20000));
    ASSERT_NE(host_.conn(), nullptr);
    client_session *s = in_->client;
    // As the control-message thread does on the host's goodbye with code 4: the state stays 0,
    // the status says 4, and the stream-0 video end code goes before it.
    s->msg_end_code.store(4);
    s->host_goodbye.store(1);
    EXPECT_EQ(status(), 4);
    s->streams[0].end_code.store(VOBRIN_ERR_DECODE);
    EXPECT_EQ(status(), VOBRIN_ERR_DECODE);
    s->streams[0].end_code.store(0);
    s->streams[1].end_code.store(-1);
    s->audio_end_code.store(-1);
    EXPECT_EQ(status(), 4);
    ZVK_RWLockRead(in_->client_lock);
    EXPECT_EQ(in_->client_state, CLIENT_CONNECTED);
    ZVK_RWLockUnlock(in_->client_lock);

    VobrinClientDisconnect(in_);
    std::string end = relay_.wait_events({"\"event\":\"client_disconnect\""});
    EXPECT_EQ(member(end, {"code"}), "4");
    // No goodbye goes back: what arrives on the host's channel 0 is only what the video threads
    // sent at their start.
    std::vector<uint8_t> buffer(CONTROL_BUFFER_SIZE);
    uint32_t len = 0;
    int timeouts = 0;
    while (timeouts < 5) {
        int32_t r = control_read(host_.conn(), buffer.data(), &len);
        if (r == CONN_TIMEOUT) {
            timeouts++;
            continue;
        }
        ASSERT_EQ(r, 0);
        ASSERT_GE(len, uint32_t{CONTROL_HEADER_SIZE});
        EXPECT_NE(buffer[12], CONTROL_GOODBYE);
    }
}

// ---- the state machine's edge cases -----------------------------------------------------------

struct EdgeCase {
    const char *name;
    NatPeerOptions::Answer answer;
    std::function<void(ClientTest &)> run;
};

void PrintTo(const EdgeCase &e, std::ostream *os) {
    *os << e.name;
}

class ClientEdge : public ClientTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(ClientEdge, Holds) {
    start_host(GetParam().answer);
    make();
    GetParam().run(*this);
}

using Answer = NatPeerOptions::Answer;

const EdgeCase kEdgeCases[] = {
    {"TwoConnects", Answer::Ignore,
     [](ClientTest &t) {
         ASSERT_EQ(t.connect(), VOBRIN_OK);
         ASSERT_NE(t.wait_sent("offer"), "");
         EXPECT_EQ(t.connect(), VOBRIN_ERR_BUSY);
         EXPECT_EQ(t.status(), CLIENT_CONNECTING);
     }},
    {"AnotherVersionOffersAgainThenAnApprovalBegins", Answer::Ignore,
     [](ClientTest &t) {
         ASSERT_EQ(t.connect(), VOBRIN_OK);
         std::string id = t.offer_member(1, {"attempt_id"});
         EXPECT_EQ(t.offer_member(1, {"data", "ver_data"}), "1");
         t.inject_answer(id, 0, false);
         EXPECT_EQ(t.offer_member(2, {"attempt_id"}), id);
         EXPECT_EQ(t.offer_member(2, {"data", "ver_data"}), "0");
         EXPECT_TRUE(t.sent("candex").empty());
         EXPECT_EQ(t.status(), CLIENT_CONNECTING);
         // Now in the same version: the attempt begins, with the host's versions, and the
         // client announces its candidates in that version.
         t.inject_answer(id, 0, true);
         std::string candex = t.wait_sent("candex");
         ASSERT_NE(candex, "") << t.relay_log();
         EXPECT_EQ(member(candex, {"message", "payload", "attempt_id"}), id);
         EXPECT_EQ(member(candex, {"message", "payload", "data", "ver_data"}), "0");
         EXPECT_EQ(t.status(), CLIENT_CONNECTING);
         EXPECT_EQ(t.sent("offer").size(), 2u);
     }},
    {"Refusal", Answer::Refuse,
     [](ClientTest &t) {
         ASSERT_EQ(t.connect(), VOBRIN_OK);
         ASSERT_TRUE(t.wait_status(NAT_REFUSED));
         std::string end = t.relay_.wait_events({"\"event\":\"client_disconnect\""});
         EXPECT_EQ(member(end, {"code"}), "8");
         EXPECT_NE(t.relay_.wait_events({"\"event\":\"closed\"", "\"peer\":\"c-"}), "");
         EXPECT_EQ(t.nat()->state.load(), NAT_STATE_STOPPED);
         EXPECT_EQ(ZVK_AtomicGet32(&t.signalling()->stop), 1);
         EXPECT_EQ(t.connect(), VOBRIN_ERR_BUSY);
         VobrinClientDisconnect(t.in_);
         EXPECT_EQ(t.status(), INSTANCE_CLIENT_IDLE);
     }},
    {"AnswersOfAnotherAttemptOrPeerAreIgnored", Answer::Ignore,
     [](ClientTest &t) {
         ASSERT_EQ(t.connect(), VOBRIN_OK);
         std::string id = t.offer_member(1, {"attempt_id"});
         std::string other = "00000000-00000000-00000000-00000000-00000000-00000001";
         t.inject_answer(other, 1, true);  // same version, approving
         t.inject_answer(other, 0, false); // another version: no new offer for it
         t.inject_answer(other, 0, true);
         t.inject_answer(id, 0, false, "h-somebody-else");
         // Then answers of this attempt, each asking for another version: the first new offer
         // is in 0, the second in 1, so nothing before them was taken.
         t.inject_answer(id, 0, false);
         t.inject_answer(id, 1, false);
         ASSERT_NE(t.wait_sent("offer", 3), "") << "offers: " << t.sent("offer").size();
         EXPECT_EQ(t.offer_member(2, {"data", "ver_data"}), "0");
         EXPECT_EQ(t.offer_member(3, {"data", "ver_data"}), "1");
         EXPECT_EQ(t.offer_member(3, {"attempt_id"}), id);
         EXPECT_EQ(t.sent("offer").size(), 3u);
         EXPECT_TRUE(t.sent("candex").empty());
         EXPECT_EQ(t.status(), CLIENT_CONNECTING);
     }},
    {"DisconnectWhileConnectingThenAgain", Answer::Ignore,
     [](ClientTest &t) {
         ASSERT_EQ(t.connect(), VOBRIN_OK);
         std::string id = t.offer_member(1, {"attempt_id"});
         VobrinClientDisconnect(t.in_);
         EXPECT_EQ(t.status(), INSTANCE_CLIENT_IDLE);
         std::string cancel = t.wait_sent("offer_cancel");
         std::string end = t.relay_.wait_events({"\"event\":\"client_disconnect\""});
         ASSERT_NE(cancel, "");
         ASSERT_NE(end, "");
         EXPECT_EQ(member(cancel, {"message", "payload", "attempt_id"}), id);
         EXPECT_EQ(member(end, {"code"}), "20");
         EXPECT_EQ(member(end, {"attempt_id"}), id);
         EXPECT_LT(t.position({"\"action\":\"offer_cancel\""}),
                   t.position({"\"event\":\"client_disconnect\""}));
         // The first disconnect told signalling to stop: a second one queues nothing.
         signal_join_stopped(t.signalling());
         VobrinClientDisconnect(t.in_);
         EXPECT_EQ(ZVK_QueueCount(t.signalling()->queue), 0u);
         EXPECT_EQ(t.status(), INSTANCE_CLIENT_IDLE);
         EXPECT_EQ(t.disconnects().size(), 1u);
     }},
    {"DisconnectBeforeAnyConnect", Answer::Ignore,
     [](ClientTest &t) {
         VobrinClientDisconnect(t.in_);
         EXPECT_EQ(t.status(), INSTANCE_CLIENT_IDLE);
         // Queued with -3, and dropped unsent when signalling starts: it would go before the
         // offer.
         EXPECT_EQ(ZVK_QueueCount(t.signalling()->queue), 1u);
         ASSERT_EQ(t.connect(), VOBRIN_OK);
         ASSERT_NE(t.wait_sent("offer"), "");
         EXPECT_TRUE(t.disconnects().empty());
         EXPECT_TRUE(t.sent("client_disconnect").empty());
     }},
    {"NoAnswerEndsAfterThirtySeconds", Answer::Ignore,
     [](ClientTest &t) {
         ASSERT_EQ(t.connect(), VOBRIN_OK);
         ASSERT_NE(t.wait_sent("offer"), "");
         {
             FakeClock clock(ZVK_GetTime() + 30100 * FakeClock::kTicksPerMs);
             ASSERT_TRUE(t.wait_status(NAT_NOT_BEGUN));
         }
         std::string end = t.relay_.wait_events({"\"event\":\"client_disconnect\""});
         EXPECT_EQ(member(end, {"code"}), "6");
         EXPECT_EQ(t.connect(), VOBRIN_ERR_BUSY);
         EXPECT_EQ(t.status(), NAT_NOT_BEGUN);
         VobrinClientDisconnect(t.in_);
         EXPECT_EQ(t.status(), INSTANCE_CLIENT_IDLE);
     }},
    {"HostNotConnected", Answer::Approve,
     [](ClientTest &t) {
         ASSERT_EQ(t.connect(VOBRIN_PROTO_VUD, "h-nobody"), VOBRIN_OK);
         ASSERT_TRUE(t.wait_status(99)); // the service's HOST_NOT_FOUND
         EXPECT_NE(t.relay_.wait_events({"\"event\":\"closed\"", "\"peer\":\"c-"}), "");
         EXPECT_EQ(t.connect(), VOBRIN_ERR_BUSY);
         VobrinClientDisconnect(t.in_);
         EXPECT_EQ(t.status(), INSTANCE_CLIENT_IDLE);
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, ClientEdge, ::testing::ValuesIn(kEdgeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- bad input from the application -----------------------------------------------------------

TEST_F(ClientTest, BadInputIsRefusedAndChangesNothing) {
    make();
    VobrinClientConfig c = client_config(VOBRIN_PROTO_VUD);
    EXPECT_EQ(VobrinClientConnect(nullptr, &c, kClientToken, kHostPeer), VOBRIN_ERR_UNSUPPORTED);
    EXPECT_EQ(VobrinClientConnect(in_, &c, nullptr, kHostPeer), VOBRIN_ERR_UNSUPPORTED);
    EXPECT_EQ(VobrinClientConnect(in_, &c, kClientToken, nullptr), VOBRIN_ERR_UNSUPPORTED);
    // No NAT attempt could carry these, and nothing would ever end the wait at 20.
    for (int32_t protocol : {0, int32_t{VOBRIN_PROTO_UDP}, 4, -1, 8675309}) {
        c.protocol = protocol;
        EXPECT_EQ(VobrinClientConnect(in_, &c, kClientToken, kHostPeer), VOBRIN_ERR_UNSUPPORTED)
            << protocol;
    }
    VobrinClientDisconnect(nullptr);
    VobrinClientStatus st = {};
    EXPECT_EQ(VobrinClientGetStatus(nullptr, &st), VOBRIN_ERR_UNSUPPORTED);
    EXPECT_EQ(status(), INSTANCE_CLIENT_IDLE);
    EXPECT_EQ(signalling()->thread, nullptr);
    EXPECT_EQ(nat()->thread, nullptr);
    EXPECT_TRUE(relay_.events({"\"event\":\"upgrade\""}).empty());
}

TEST_F(ClientTest, SecretAndPeerIdAreReadWithinTheirFieldsAndCut) {
    start_host(Answer::Ignore);
    make();
    VobrinClientConfig c = client_config(VOBRIN_PROTO_VUD);
    memset(c.secret, 'S', sizeof c.secret); // no NUL within the field
    std::string peer = std::string(kHostPeer) + std::string(40, 'x');
    ASSERT_EQ(VobrinClientConnect(in_, &c, kClientToken, peer.c_str()), VOBRIN_OK);
    EXPECT_EQ(offer_member(1, {"secret"}), std::string(31, 'S'));
    EXPECT_EQ(offer_member(1, {"to"}), peer.substr(0, 31));
    // No host has that id.
    EXPECT_TRUE(wait_status(99));
}

// ---- a connection that arrives too late ---------------------------------------------------------

TEST_F(ClientTest, ConnectionEstablishedAfterTheShutdownIsDestroyed) {
    make();
    sockaddr_in6 ha = {}, ca = {};
    int hs = udp_loopback_socket(&ha, false);
    int cs = udp_loopback_socket(&ca, false);
    ASSERT_GE(hs, 0);
    ASSERT_GE(cs, 0);
    vud_transport *host = nullptr, *client = nullptr;
    ASSERT_EQ(vud_create(hs, &ca, nullptr, "h", kFingerprint, VUD_ROLE_HOST, &host), 0);
    ASSERT_EQ(vud_create(cs, &ha, nullptr, "c", kFingerprint, VUD_ROLE_CLIENT, &client), 0);
    // The client was never connecting (or was shut down meanwhile): the connection goes at
    // once, with its transport, thread and socket (the sanitizer sees any leak).
    client_on_connected(nullptr, conn_create(VOBRIN_PROTO_VUD, client), in_);
    EXPECT_EQ(in_->client, nullptr);
    EXPECT_EQ(status(), INSTANCE_CLIENT_IDLE);
    vud_destroy(host);
    Footprint now;
    EXPECT_TRUE(eventually([&] {
        now = Footprint();
        return now.threads == before_.threads;
    })) << before_.threads
        << " -> " << now.threads;
}

// ---- an application on the shared library alone ------------------------------------------------

TEST_F(ClientTest, ApplicationConnectsThroughTheSharedLibraryAlone) {
    start_host(NatPeerOptions::Answer::Approve);
    ChildProcess app;
    ASSERT_TRUE(app.start({VOBRIN_APP_TEST, std::to_string(relay_.port),
                           std::to_string(stun_.port()), kClientToken, kHostPeer}));
    int status = app.wait_exit(60000);
    std::string out;
    for (const std::string &l : app.lines())
        out += l + "\n";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("connected\n"), std::string::npos) << out;
    EXPECT_NE(out.find("application test passed"), std::string::npos) << out;
    ASSERT_TRUE(host_.wait_done(20000));
    ASSERT_NE(host_.conn(), nullptr) << host_.failure();
    control_header goodbye = {};
    EXPECT_EQ(read_goodbye(&goodbye), 0);
    std::string end = relay_.wait_events({"\"event\":\"client_disconnect\""});
    EXPECT_EQ(member(end, {"code"}), "0");
}

// ---- races between the calls ----------------------------------------------------------------

TEST_F(ClientTest, ConnectsAndDisconnectsRaceWithoutDeadlock) {
    // Signalling fails at once, so its callbacks end attempts while the calls run.
    in_ = make_instance(closed_port(), stun_.port());
    std::atomic<bool> done{false};
    std::thread disconnecter([&] {
        while (!done.load())
            VobrinClientDisconnect(in_);
    });
    std::thread reader([&] {
        VobrinClientStatus st;
        while (!done.load())
            VobrinClientGetStatus(in_, &st);
    });
    int connected = 0;
    for (int round = 0; round < 200; round++) {
        int32_t r = connect();
        EXPECT_TRUE(r == VOBRIN_OK || r == VOBRIN_ERR_BUSY) << r;
        connected += r == VOBRIN_OK;
        VobrinClientDisconnect(in_);
    }
    done.store(true);
    disconnecter.join();
    reader.join();
    EXPECT_GT(connected, 0);
    // Once the stopped threads are joined, no late failure can take the idle state.
    signal_join_stopped(signalling());
    nat_join_stopped(nat());
    VobrinClientDisconnect(in_);
    EXPECT_EQ(status(), INSTANCE_CLIENT_IDLE);
}

TEST_F(ClientTest, DisconnectBetweenTheJoinAndTheLockIsJoinedOutsideTheLock) {
    // The signalling thread's last callback is held back: it has logged a failed connect and
    // will report it, which takes the client lock.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false, open = false;
    } gate;
    sdk_log_set_hook(
        [](uint32_t, const char *format, va_list args, void *opaque) {
            char line[256];
            vsnprintf(line, sizeof line, format, args);
            if (strstr(line, "signal_thread") == nullptr) return;
            auto *g = static_cast<Gate *>(opaque);
            std::unique_lock<std::mutex> lock(g->mutex);
            g->entered = true;
            g->changed.notify_all();
            g->changed.wait(lock, [&] { return g->open; });
        },
        &gate);
    in_ = make_instance(closed_port(), stun_.port());
    ASSERT_EQ(connect(), VOBRIN_OK);
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        ASSERT_TRUE(
            gate.changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate.entered; }));
    }
    // The next connect finds both threads running, then a disconnect stops them before it
    // takes the lock.
    client_connect_seam = [](VobrinInstance *in) {
        client_connect_seam = nullptr;
        VobrinClientDisconnect(in);
    };
    std::atomic<bool> returned{false};
    std::atomic<int32_t> result{0};
    std::thread second([&] {
        result.store(connect());
        returned.store(true);
    });
    // Joining under the lock would now wait for the report, which waits for the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
    }
    gate.changed.notify_all();
    bool ended = eventually([&] { return returned.load(); });
    if (!ended) {
        // Nothing can end the deadlock; do not hang the run.
        fprintf(stderr, "connect deadlocked joining under the client lock\n");
        abort();
    }
    second.join();
    sdk_log_set_hook(nullptr, nullptr);
    // The late report of the stopped attempt took the idle state, as it may.
    EXPECT_EQ(result.load(), VOBRIN_ERR_BUSY);
    EXPECT_EQ(status(), SIGNAL_ERR_CONNECT);
    VobrinClientDisconnect(in_);
    EXPECT_EQ(status(), INSTANCE_CLIENT_IDLE);
    ASSERT_EQ(connect(), VOBRIN_OK);
}

TEST_F(ClientTest, RacingConnectsGiveOneSuccess) {
    in_ = make_instance(closed_port(), stun_.port());
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; round++) {
        std::atomic<int> ready{0};
        std::atomic<int> ok{0}, busy{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; i++)
            threads.emplace_back([&] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                int32_t r = connect();
                (r == VOBRIN_OK ? ok : busy).fetch_add(1);
                EXPECT_TRUE(r == VOBRIN_OK || r == VOBRIN_ERR_BUSY) << r;
            });
        for (std::thread &th : threads)
            th.join();
        EXPECT_EQ(ok.load(), 1) << "round " << round;
        EXPECT_EQ(busy.load(), kThreads - 1) << "round " << round;
        // Back to idle for good: a failure the stopped threads still report would take it.
        VobrinClientDisconnect(in_);
        signal_join_stopped(signalling());
        nat_join_stopped(nat());
        VobrinClientDisconnect(in_);
    }
}

} // namespace

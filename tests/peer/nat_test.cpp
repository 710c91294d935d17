// Two peers meet through the signalling relay and a real STUN server, find a direct UDP path and
// talk over VUD: on loopback, on one LAN, and behind nftables NATs in network namespaces.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/time.h"
#include "fixtures/fake_clock.h"
#include "fixtures/netns.h"
#include "fixtures/relay/relay.h"
#include "fixtures/stun_server.h"
#include "peer/nat.h"
#include "peer/nat_check.h"
#include "peer/nat_peer.h"
#include "peer/peer_fixture.h"
#include "peer/sctpx.h"
#include "peer/sdk_log.h"

namespace {

constexpr const char *kHostToken = "host-token";
constexpr const char *kClientToken = "client-token";
constexpr const char *kHostPeer = "h-nat";
constexpr const char *kRelayConfig =
    R"({"users": [{"token": "host-token", "user_id": 1, "name": "host", "host_peer_id": "h-nat"},
                  {"token": "client-token", "user_id": 2, "name": "guest"}],
        "skip_approval": false})";

// Lines of the SDK log, formatted.
class SdkLines {
  public:
    SdkLines() { sdk_log_set_hook(hook, this); }
    ~SdkLines() { sdk_log_set_hook(nullptr, nullptr); }
    std::string all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        for (const std::string &l : lines_)
            out += l + "\n";
        return out;
    }
    std::vector<std::string> with(const std::string &text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const std::string &l : lines_)
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }

  private:
    static void hook(uint32_t, const char *format, va_list args, void *opaque) {
        auto *self = static_cast<SdkLines *>(opaque);
        char line[1024];
        vsnprintf(line, sizeof line, format, args);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back(line);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

double now_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::vector<uint8_t> message(uint32_t i) {
    std::vector<uint8_t> m(1 + (i * 977) % 5000 + 4);
    for (size_t j = 0; j < m.size(); j++)
        m[j] = static_cast<uint8_t>(i * 13 + j * 7);
    memcpy(m.data(), &i, 4);
    return m;
}

// count messages from one connection to the other on channel, checked in order and content.
void exchange(stream_conn *from, stream_conn *to, uint8_t channel, uint32_t count) {
    std::thread reader([&] {
        std::vector<uint8_t> buf(8192);
        double deadline = now_ms() + 20000;
        for (uint32_t i = 0; i < count;) {
            uint32_t len = 0;
            int32_t r =
                to->read(to->transport, channel, buf.data(), uint32_t(buf.size()), &len, 100);
            if (r == CONN_TIMEOUT) {
                ASSERT_LT(now_ms(), deadline) << "message " << i << " never came";
                continue;
            }
            ASSERT_EQ(r, 0);
            std::vector<uint8_t> want = message(i);
            ASSERT_EQ(len, want.size()) << "message " << i;
            ASSERT_EQ(memcmp(buf.data(), want.data(), len), 0) << "message " << i;
            i++;
        }
    });
    double deadline = now_ms() + 20000;
    for (uint32_t i = 0; i < count;) {
        std::vector<uint8_t> m = message(i);
        int32_t r =
            from->write(from->transport, channel, nullptr, 0, m.data(), uint32_t(m.size()), 0);
        if (r == CONN_TIMEOUT && now_ms() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        ASSERT_EQ(r, 0) << "message " << i;
        i++;
    }
    reader.join();
}

// The peer address of the "net" line that a side logged at nomination.
std::vector<std::string> nominated(const SdkLines &log) {
    std::vector<std::string> out;
    for (const std::string &l : log.with("net           = VUD|")) {
        std::string v = l.substr(l.find('|') + 1);
        out.push_back(v.substr(0, v.find('|')));
    }
    return out;
}

class NatMeet : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(relay_.start(kRelayConfig)) << "relay did not start"; }

    NatPeerOptions options(bool host) const {
        NatPeerOptions o;
        o.host = host;
        o.token = host ? kHostToken : kClientToken;
        o.host_peer_id = kHostPeer;
        o.relay_port = relay_.port;
        o.base_port = host ? 31000 : 32000;
        return o;
    }

    // Starts the host, waits for it to be announced, then starts the client.
    void meet(const NatPeerOptions &host, const NatPeerOptions &client) {
        std::string error;
        ASSERT_TRUE(host_.start(host, &error)) << error;
        ASSERT_FALSE(relay_.wait_events({"\"event\":\"ready\""}).empty()) << "host not announced";
        ASSERT_TRUE(client_.start(client, &error)) << error;
    }

    void expect_connected() {
        ASSERT_TRUE(client_.wait_done(15000)) << "client attempt did not end";
        ASSERT_TRUE(host_.wait_done(15000)) << "host attempt did not end";
        ASSERT_NE(client_.conn(), nullptr) << "client failed with " << client_.failure();
        ASSERT_NE(host_.conn(), nullptr) << "host failed with " << host_.failure();
        EXPECT_EQ(client_.conn()->protocol, uint32_t(VOBRIN_PROTO_VUD));
        exchange(client_.conn(), host_.conn(), 0, 300);
        exchange(host_.conn(), client_.conn(), 1, 300);
    }

    void expect_failure(NatPeer &peer, int32_t code, int timeout_ms) {
        ASSERT_TRUE(peer.wait_done(timeout_ms)) << "attempt did not end";
        EXPECT_EQ(peer.conn(), nullptr);
        EXPECT_EQ(peer.failure(), code);
        EXPECT_EQ(peer.guest_state(), uint32_t(VOBRIN_GUEST_FAILED));
    }

    void TearDown() override {
        client_.stop();
        host_.stop();
    }

    SdkLines log_;
    Relay relay_;
    NatPeer host_;
    NatPeer client_;
};

// ---- loopback: no namespaces, no root needed ------------------------------------------------

class LoopbackMeet : public NatMeet {
  protected:
    void SetUp() override {
        NatMeet::SetUp();
        std::string error;
        ASSERT_TRUE(stun_.start(&error)) << error;
    }
    NatPeerOptions options(bool host) const {
        NatPeerOptions o = NatMeet::options(host);
        o.stun_address = StunServer::kIPv4;
        o.stun_port = stun_.port();
        o.probe_address = StunServer::kIPv6;
        return o;
    }
    StunServer stun_;
};

TEST_F(LoopbackMeet, PeersMeetAndExchangeOrderedMessages) {
    meet(options(true), options(false));
    expect_connected();
    // On loopback a side's candidates come only from the servers' replies: the probe
    // endpoint's (::1, a LAN candidate) and the STUN server's (reflexive, then sync).
    std::vector<NatPeerCandidate> announced = client_.announced();
    EXPECT_FALSE(announced.empty());
    for (const NatPeerCandidate &c : announced)
        EXPECT_TRUE((c.address == "::1" && c.lan == 1) ||
                    (c.address == "::ffff:127.0.0.1" && c.lan == 0) || c.sync == 1)
            << c.address;
    EXPECT_EQ(nominated(log_).size(), 2u);
}

TEST_F(LoopbackMeet, RefusedOfferEndsBothAttemptsWithRefused) {
    NatPeerOptions host = options(true);
    host.answer = NatPeerOptions::Answer::Refuse;
    meet(host, options(false));
    expect_failure(client_, NAT_REFUSED, 10000);
    expect_failure(host_, NAT_REFUSED, 10000);
}

TEST_F(LoopbackMeet, SilentPeerEndsWithNoRemoteCandidate) {
    NatPeerOptions host = options(true);
    host.answer = NatPeerOptions::Answer::ApproveSilently;
    meet(host, options(false));
    // The STUN server answered, but the peer never sent a candidate.
    expect_failure(client_, NAT_ERR_NO_REMOTE, 15000);
}

TEST_F(LoopbackMeet, UnansweredOfferEndsAfterTheBeginLimit) {
    NatPeerOptions host = options(true);
    host.answer = NatPeerOptions::Answer::Ignore;
    meet(host, options(false));
    ASSERT_FALSE(relay_.wait_events({"\"event\":\"sent\"", "offer_relay"}).empty());
    EXPECT_FALSE(client_.wait_done(300));
    {
        // Jump past the 30 s limit instead of waiting for it.
        FakeClock clock(ZVK_GetTime() + 30100 * FakeClock::kTicksPerMs);
        expect_failure(client_, NAT_NOT_BEGUN, 5000);
    }
}

TEST_F(LoopbackMeet, NoServerAnswerAndASilentPeerEndWithNoReflexiveReply) {
    NatPeerOptions host = options(true);
    NatPeerOptions client = options(false);
    host.answer = NatPeerOptions::Answer::ApproveSilently;
    client.stun_port = 9; // nothing answers there
    client.probe_address = "::1";
    meet(host, client);
    expect_failure(client_, NAT_ERR_NO_REFLEXIVE, 15000);
}

// On SCTP over DTLS a check's response is not answered, so a side whose own checks come too
// late, after the other side has already failed and closed its socket, ends without a path.
// Each attempt ends either with the transport's code or, never having nominated, with -6023.
void expect_transport_failure(NatPeer &a, NatPeer &b, int32_t code, const SdkLines &log) {
    ASSERT_TRUE(a.wait_done(15000));
    ASSERT_TRUE(b.wait_done(15000));
    int built = 0;
    for (NatPeer *p : {&a, &b}) {
        EXPECT_EQ(p->conn(), nullptr);
        EXPECT_TRUE(p->failure() == code || p->failure() == NAT_ERR_NO_PATH) << p->failure();
        built += p->failure() == code;
    }
    EXPECT_GE(built, 1);
    EXPECT_EQ(log.with("nat_init_proto").size(), size_t(built));
    EXPECT_EQ(log.with("net           = SCTP|").size(), size_t(built));
}

TEST_F(LoopbackMeet, SctpAttemptThatCannotBuildItsTransportFailsAndFreesItsMaterialOnce) {
    // Without a DTLS context the transport cannot be made on the nominated path: the attempt
    // ends with that code, its socket and certificate material freed once.
    NatPeerOptions host = options(true);
    NatPeerOptions client = options(false);
    host.mode = client.mode = VOBRIN_PROTO_SCTP;
    meet(host, client);
    expect_transport_failure(client_, host_, SCTPX_ERR_BAD_ARG, log_);
}

TEST_F(LoopbackMeet, SctpAttemptIsHandedOverWhenConnectionsCanCarryIt) {
    dtls_context *dtls = dtls_context_create();
    ASSERT_NE(dtls, nullptr);
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{[this, dtls] {
        // The peers' transports go before the context they were made from.
        client_.stop();
        host_.stop();
        dtls_context_destroy(dtls);
    }};
    NatPeerOptions host = options(true);
    NatPeerOptions client = options(false);
    host.mode = client.mode = VOBRIN_PROTO_SCTP;
    host.dtls = client.dtls = dtls;
    meet(host, client);
    if (transport_table.read[VOBRIN_PROTO_SCTP - 1] == nullptr) {
        // This build's connections cannot carry SCTP yet: the transport made on the path is
        // destroyed with its socket, and the attempt says so.
        expect_transport_failure(client_, host_, NAT_ERR_SCTP_UNAVAILABLE, log_);
    } else {
        ASSERT_TRUE(client_.wait_done(15000));
        ASSERT_TRUE(host_.wait_done(15000));
        ASSERT_NE(client_.conn(), nullptr) << client_.failure() << "\n" << log_.all();
        ASSERT_NE(host_.conn(), nullptr) << host_.failure() << "\n" << log_.all();
        exchange(client_.conn(), host_.conn(), 0, 100);
    }
}

// ---- one NAT object on loopback, driven directly -----------------------------------------

struct Recorded {
    std::mutex mutex;
    std::vector<int32_t> failures;
    std::vector<NatPeerCandidate> candidates;
    int connections = 0;
    static void candidate(int32_t, const char *, const char *, const char *address, int32_t port,
                          uint8_t lan, uint8_t from_stun, uint8_t sync, void *user) {
        auto *r = static_cast<Recorded *>(user);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->candidates.push_back({address, port, lan, from_stun, sync});
    }
    static void connected(VobrinGuest *, stream_conn *conn, void *user) {
        auto *r = static_cast<Recorded *>(user);
        {
            std::lock_guard<std::mutex> lock(r->mutex);
            r->connections++;
        }
        conn_destroy(conn);
    }
    static void failure(VobrinGuest *, int32_t code, void *user) {
        auto *r = static_cast<Recorded *>(user);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->failures.push_back(code);
    }
};

class NatObject : public ::testing::Test {
  protected:
    void SetUp() override {
        // No server queries: the port is out of range.
        nat_ = nat_create(NAT_ROLE_HOST, nullptr, "127.0.0.1", 70000);
        nat_callbacks cb = {Recorded::candidate, Recorded::connected, Recorded::failure};
        nat_start(nat_, &cb, &recorded_);
    }
    void TearDown() override { nat_destroy(&nat_); }

    ice_creds creds(const char *tag) {
        ice_creds c{};
        snprintf(c.ice_ufrag, sizeof c.ice_ufrag, "u%s", tag);
        snprintf(c.ice_pwd, sizeof c.ice_pwd, "password-of-%s-0123456789", tag);
        return c;
    }

    // Adds and begins attempt id on any port; its local port.
    int32_t begin(const std::string &id, int32_t base = 0) {
        ice_creds a = creds("guest");
        ice_creds b = creds("host");
        EXPECT_TRUE(
            nat_add_attempt(nat_, "peer", id.c_str(), VOBRIN_PROTO_VUD, &a, nullptr, nullptr));
        EXPECT_TRUE(nat_begin_p2p(nat_, id.c_str(), base, &b, nullptr));
        ZVK_MutexLock(nat_->mutex);
        nat_attempt *at = nat_find_attempt(nat_, id.c_str());
        int32_t port = at != nullptr ? at->local_port : -1;
        ZVK_MutexUnlock(nat_->mutex);
        return port;
    }

    std::vector<int32_t> failures() {
        std::lock_guard<std::mutex> lock(recorded_.mutex);
        return recorded_.failures;
    }
    int connections() {
        std::lock_guard<std::mutex> lock(recorded_.mutex);
        return recorded_.connections;
    }
    // The attempt's result and cancel mark; -999999 when it is gone.
    std::pair<int32_t, uint8_t> end_of(const char *id) {
        zvk_mutex_guard lock(nat_->mutex);
        nat_attempt *a = nat_find_attempt(nat_, id);
        return a == nullptr ? std::make_pair(-999999, uint8_t(0))
                            : std::make_pair(a->result, a->cancelled);
    }

    nat_context *nat_ = nullptr;
    Recorded recorded_;
    SdkLines log_;
};

TEST(NatAddress, IsIPv4) {
    struct {
        const char *text;
        bool v4;
    } cases[] = {{"10.1.2.3", true}, {"::ffff:10.1.2.3", true}, {"198.51.100.7", true},
                 {"::1", false},     {"2001:db8::1", false},    {"garbage", false},
                 {"", false},        {"10.1.2", false},         {"::ffff:1.2.3.4.5", false}};
    for (const auto &c : cases)
        EXPECT_EQ(nat_is_ipv4(c.text), c.v4) << c.text;
}

TEST_F(NatObject, AttemptsOfOtherProtocolsAreRefusedWhenAdded) {
    ice_creds a = creds("guest");
    // Only VUD and SCTP over DTLS can carry a connection; a peer's offer names the mode.
    for (int32_t mode : {0, 3, 4, -1, 8675309})
        EXPECT_FALSE(nat_add_attempt(nat_, "peer", ("m" + std::to_string(mode)).c_str(), mode, &a,
                                     nullptr, nullptr))
            << mode;
    EXPECT_TRUE(nat_add_attempt(nat_, "peer", "vud", VOBRIN_PROTO_VUD, &a, nullptr, nullptr));
    EXPECT_TRUE(nat_add_attempt(nat_, "peer", "sctp", VOBRIN_PROTO_SCTP, &a, nullptr, nullptr));
    EXPECT_FALSE(nat_add_attempt(nat_, "peer", "vud", VOBRIN_PROTO_VUD, &a, nullptr, nullptr));
}

TEST_F(NatObject, CandidatesAreKeptOnceAndOnlyWithUsablePorts) {
    begin("c");
    nat_add_candidate(nat_, "c", "10.0.0.1", 4000, 1, 0, 0);
    nat_add_candidate(nat_, "c", "10.0.0.1", 4000, 1, 0, 0);        // same text and port
    nat_add_candidate(nat_, "c", "::ffff:10.0.0.1", 4000, 1, 0, 0); // other text: kept
    nat_add_candidate(nat_, "c", "10.0.0.1", 4001, 1, 0, 0);
    for (int32_t bad : {0, -1, 65536, 1 << 20})
        nat_add_candidate(nat_, "c", "10.0.0.2", bad, 1, 0, 0);
    nat_add_candidate(nat_, "c", "10.0.0.3", 4000, 0, 0, 1); // a sync notice only
    nat_add_candidate(nat_, "unknown", "10.0.0.4", 4000, 1, 0, 0);
    for (int i = 0; i < 40; i++)
        nat_add_candidate(nat_, "c", "192.168.1.1", 5000 + i, 1, 0, 0);
    ZVK_MutexLock(nat_->mutex);
    nat_attempt *a = nat_find_attempt(nat_, "c");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->candidate_count, NAT_MAX_CANDIDATES);
    EXPECT_STREQ(a->candidates[0].address, "10.0.0.1");
    EXPECT_STREQ(a->candidates[1].address, "::ffff:10.0.0.1");
    EXPECT_EQ(a->candidates[2].port, 4001);
    EXPECT_STREQ(a->candidates[3].address, "192.168.1.1");
    EXPECT_TRUE(a->peer_sync);
    EXPECT_TRUE(a->remote_seen);
    ZVK_MutexUnlock(nat_->mutex);
}

TEST_F(NatObject, BasePortsOutsideTheRangeAreNeitherWrappedNorBound) {
    // With the top two ports taken, a base of 65534 must not run on into 65536 (port 0) and
    // beyond: the system chooses, and the attempt's port is the one really bound.
    std::vector<int> held;
    for (uint16_t p : {uint16_t(65534), uint16_t(65535)}) {
        int s = socket(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(p);
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(s);
            continue;
        }
        held.push_back(s);
    }
    struct {
        const char *id;
        int32_t base;
    } cases[] = {{"high", 65534}, {"negative", -5}, {"zero", 0}, {"huge", 70000}};
    for (const auto &c : cases) {
        int32_t port = begin(c.id, c.base);
        EXPECT_GE(port, 1024) << c.id; // never a privileged port
        EXPECT_LE(port, 65535) << c.id;
        if (held.size() == 2) EXPECT_LT(port, 65534) << c.id;
        ZVK_MutexLock(nat_->mutex);
        nat_attempt *a = nat_find_attempt(nat_, c.id);
        sockaddr_in6 bound{};
        socklen_t len = sizeof bound;
        ASSERT_EQ(getsockname(a->socket, reinterpret_cast<sockaddr *>(&bound), &len), 0);
        EXPECT_EQ(ntohs(bound.sin6_port), port) << c.id;
        ZVK_MutexUnlock(nat_->mutex);
    }
    for (int s : held)
        close(s);
}

TEST_F(NatObject, TakenBasePortsFallBackToTheSystemsChoice) {
    int32_t first = begin("first", 0);
    // Hold base .. base + 49 (the first socket's port is the base).
    std::vector<int> held;
    for (int i = 1; i < 50; i++) {
        int s = socket(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(uint16_t(first + i));
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(s);
            GTEST_SKIP() << "port " << first + i << " is taken by something else";
        }
        held.push_back(s);
    }
    int32_t port = begin("second", first);
    EXPECT_TRUE(port < first || port >= first + 50) << port;
    for (int s : held)
        close(s);
}

// The test's own UDP socket on ::1 and its address; -1 when it cannot be bound.
int loopback_socket(sockaddr_in6 *local) {
    int sock = socket(AF_INET6, SOCK_DGRAM, 0);
    *local = sockaddr_in6{};
    local->sin6_family = AF_INET6;
    local->sin6_addr = in6addr_loopback;
    socklen_t len = sizeof *local;
    if (bind(sock, reinterpret_cast<sockaddr *>(local), len) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr *>(local), &len) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

// A check from the test's own socket to an attempt, signed with the attempt's local password.
void send_check(int sock, int32_t port, const ice_creds &mine, const ice_creds &theirs) {
    stun_send_request(sock, "::1", uint16_t(port), nullptr, 128, &mine, &theirs, theirs.ice_pwd,
                      nullptr);
}

TEST_F(NatObject, EveryProbingAttemptIsServedNotOnlyTheFirstTwenty) {
    const int kAttempts = 26;
    std::vector<int32_t> ports;
    for (int i = 0; i < kAttempts; i++)
        ports.push_back(begin("a" + std::to_string(i)));
    int sock = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_loopback;
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
    ice_creds mine = creds("guest");
    ice_creds theirs = creds("host");
    for (int32_t p : ports)
        send_check(sock, p, mine, theirs);
    // Every attempt answers its check with a response from its own port.
    std::vector<bool> answered(kAttempts, false);
    int count = 0;
    double deadline = now_ms() + 5000;
    while (count < kAttempts && now_ms() < deadline) {
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        uint8_t buf[1500];
        sockaddr_in6 from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 20 || buf[0] != 0x01 || buf[1] != 0x01) continue;
        for (int i = 0; i < kAttempts; i++)
            if (!answered[i] && ports[i] == ntohs(from.sin6_port)) {
                answered[i] = true;
                count++;
            }
    }
    close(sock);
    EXPECT_EQ(count, kAttempts);
}

TEST_F(NatObject, MalformedAndUnauthenticatedDatagramsAreDroppedAndRemembered) {
    int32_t port = begin("m");
    int sock = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 dest{};
    dest.sin6_family = AF_INET6;
    dest.sin6_addr = in6addr_loopback;
    dest.sin6_port = htons(uint16_t(port));
    uint8_t junk[10] = {1, 2, 3};
    sendto(sock, junk, sizeof junk, 0, reinterpret_cast<sockaddr *>(&dest), sizeof dest);
    // A check signed with the wrong password.
    ice_creds mine = creds("guest");
    ice_creds wrong = creds("host");
    snprintf(wrong.ice_pwd, sizeof wrong.ice_pwd, "not-the-password-at-all-000");
    stun_send_request(sock, "::1", uint16_t(port), nullptr, 128, &mine, &wrong, wrong.ice_pwd,
                      nullptr);
    double deadline = now_ms() + 3000;
    bool unauth = false;
    while (now_ms() < deadline && !(unauth && !log_.with("nat_read_packet").empty())) {
        ZVK_MutexLock(nat_->mutex);
        nat_attempt *a = nat_find_attempt(nat_, "m");
        unauth = a != nullptr && a->unauth_seen;
        ZVK_MutexUnlock(nat_->mutex);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(sock);
    EXPECT_TRUE(unauth);
    std::vector<std::string> lines = log_.with("nat_read_packet");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("] = -34001"), std::string::npos) << lines[0];
}

TEST_F(NatObject, ACandidateLearnedFromACheckTakesThePeersFlagsWhenItIsAnnounced) {
    int32_t port = begin("p");
    sockaddr_in6 local{};
    int sock = loopback_socket(&local);
    ASSERT_GE(sock, 0);
    send_check(sock, port, creds("guest"), creds("host"));
    // The check is answered: the source is now a candidate, learned without flags.
    pollfd p{sock, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1);
    close(sock);
    nat_add_candidate(nat_, "p", "::1", ntohs(local.sin6_port), 1, 0, 0);
    ZVK_MutexLock(nat_->mutex);
    nat_attempt *a = nat_find_attempt(nat_, "p");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->candidate_count, 1u);
    EXPECT_EQ(a->candidates[0].lan, 1);
    ZVK_MutexUnlock(nat_->mutex);
}

TEST_F(NatObject, ResultSetByTheRoleIsReportedOnceAndTheAttemptGoes) {
    begin("r");
    ZVK_MutexLock(nat_->mutex);
    nat_find_attempt(nat_, "r")->result = NAT_CANCELLED;
    ZVK_MutexUnlock(nat_->mutex);
    double deadline = now_ms() + 3000;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(recorded_.mutex);
            if (!recorded_.failures.empty() || now_ms() > deadline) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard<std::mutex> lock(recorded_.mutex);
    EXPECT_EQ(recorded_.failures, std::vector<int32_t>{NAT_CANCELLED});
    ZVK_MutexLock(nat_->mutex);
    EXPECT_EQ(nat_find_attempt(nat_, "r"), nullptr);
    ZVK_MutexUnlock(nat_->mutex);
}

// The peer cancels its offer as soon as it is connected, which can be before this side's own
// check has been answered. The clock stands still, so no limit runs out meanwhile.
TEST_F(NatObject, CancelEndsAWaitingAttemptAtOnceWhileABegunOneStillConnects) {
    FakeClock clock(ZVK_GetTime());
    ice_creds guest = creds("guest");
    ice_creds host = creds("host");
    snprintf(host.fingerprint, sizeof host.fingerprint, "%064d", 7); // keys the VUD transport
    ASSERT_TRUE(nat_add_attempt(nat_, "peer", "w", VOBRIN_PROTO_VUD, &guest, nullptr, nullptr));
    ASSERT_TRUE(nat_add_attempt(nat_, "peer", "c", VOBRIN_PROTO_VUD, &guest, nullptr, nullptr));
    ASSERT_TRUE(nat_begin_p2p(nat_, "c", 0, &host, nullptr));
    int32_t port;
    {
        zvk_mutex_guard lock(nat_->mutex);
        port = nat_find_attempt(nat_, "c")->local_port;
    }

    // Another peer's cancel and one for an unknown attempt do nothing.
    nat_cancel_attempt(nat_, "other", "w");
    nat_cancel_attempt(nat_, "other", "c");
    nat_cancel_attempt(nat_, "peer", "none");
    EXPECT_EQ(end_of("w"), std::make_pair(0, uint8_t(0)));
    EXPECT_EQ(end_of("c"), std::make_pair(0, uint8_t(0)));

    // The owner's: the waiting attempt ends with 9, the begun one is only marked.
    nat_cancel_attempt(nat_, "peer", "w");
    nat_cancel_attempt(nat_, "peer", "c");
    EXPECT_EQ(end_of("w").first, NAT_CANCELLED);
    EXPECT_EQ(end_of("c"), std::make_pair(0, uint8_t(1)));
    ASSERT_TRUE(peertest::eventually([&] { return !failures().empty(); }));
    EXPECT_EQ(failures(), std::vector<int32_t>{NAT_CANCELLED});

    // Passes after the cancel still check the peer, and the path its answer shows is handed over.
    sockaddr_in6 local{};
    int sock = loopback_socket(&local);
    ASSERT_GE(sock, 0);
    nat_add_candidate(nat_, "c", "::1", ntohs(local.sin6_port), 1, 0, 0);
    uint8_t check[1500];
    ssize_t n = 0;
    sockaddr_in6 from{};
    for (int i = 0; i < 100 && n <= 0; i++) {
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        socklen_t from_len = sizeof from;
        n = recvfrom(sock, check, sizeof check, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 20 || check[0] != 0x00 || check[1] != 0x01 || ntohs(from.sin6_port) != port)
            n = 0; // only the attempt's binding request counts
    }
    ASSERT_GT(n, 0) << "no check after the cancel";
    stun_send_response(sock, check, uint32_t(n), &from, nullptr, guest.ice_pwd);
    ASSERT_TRUE(peertest::eventually([&] { return connections() == 1; }));
    // The connection's destruction waits for its data to be acknowledged, by the clock.
    clock.advance_ms(6000);
    close(sock);
    EXPECT_EQ(failures(), std::vector<int32_t>{NAT_CANCELLED}) << "the begun attempt connected";
    EXPECT_EQ(end_of("c").first, -999999);
}

TEST_F(NatObject, CancelledAttemptWithoutAPathEndsCancelledAtTheProgressLimit) {
    FakeClock clock(ZVK_GetTime());
    begin("f");
    nat_cancel_attempt(nat_, "peer", "f");
    // Nothing ends it while the clock stands: only the limit does, and it reports the cancel
    // rather than the missing server reply.
    EXPECT_EQ(end_of("f"), std::make_pair(0, uint8_t(1)));
    clock.advance_ms(7600);
    ASSERT_TRUE(peertest::eventually([&] { return !failures().empty(); }));
    EXPECT_EQ(failures(), std::vector<int32_t>{NAT_CANCELLED});
    EXPECT_EQ(end_of("f").first, -999999);
}

TEST_F(NatObject, JoinStoppedWaitsForAStoppedThreadAndLeavesARunningOne) {
    // Running: nothing to join (a join would never return), the thread keeps serving.
    nat_join_stopped(nat_);
    ASSERT_NE(nat_->thread, nullptr);
    EXPECT_EQ(nat_->state.load(), NAT_STATE_RUNNING);

    // Told to stop while its last callback still runs: the join waits for that callback.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false, open = false, finished = false;
    } gate;
    nat_callbacks cb = {nullptr, nullptr, [](VobrinGuest *, int32_t, void *user) {
                            auto *g = static_cast<Gate *>(user);
                            std::unique_lock<std::mutex> lock(g->mutex);
                            g->entered = true;
                            g->changed.notify_all();
                            g->changed.wait(lock, [&] { return g->open; });
                            g->finished = true;
                        }};
    nat_start(nat_, &cb, &gate);
    begin("j");
    ZVK_MutexLock(nat_->mutex);
    nat_find_attempt(nat_, "j")->result = NAT_CANCELLED;
    ZVK_MutexUnlock(nat_->mutex);
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        ASSERT_TRUE(
            gate.changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate.entered; }));
    }
    nat_stop(nat_);
    bool finished_at_return = false;
    std::thread joiner([&] {
        nat_join_stopped(nat_);
        std::lock_guard<std::mutex> lock(gate.mutex);
        finished_at_return = gate.finished;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
    }
    gate.changed.notify_all();
    joiner.join();
    EXPECT_TRUE(finished_at_return);
    EXPECT_EQ(nat_->thread, nullptr);
    nat_join_stopped(nat_); // nothing left: no second join

    // The next start finds nothing to join and runs again.
    nat_callbacks again = {Recorded::candidate, Recorded::connected, Recorded::failure};
    nat_start(nat_, &again, &recorded_);
    EXPECT_NE(nat_->thread, nullptr);
}

// ---- network namespaces ---------------------------------------------------------------------

class NetnsMeet : public NatMeet {
  protected:
    void SetUp() override {
        std::string why = NetnsLab::unavailable();
        if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
        NatMeet::SetUp();
    }

    void start_stun(const NetTopology &t) {
        std::string error;
        ASSERT_TRUE(stun_.start_in(t.server, t.server_v4, t.server_v6, &error)) << error;
    }

    NatPeerOptions options(bool host, const NetTopology &t) const {
        NatPeerOptions o = NatMeet::options(host);
        o.stun_address = t.server_v4;
        o.stun_port = stun_.port();
        o.probe_address = t.server_v6;
        o.netns = host ? t.peer_a : t.peer_b;
        return o;
    }

    size_t syncs(const NatPeer &peer) const {
        size_t n = 0;
        for (const NatPeerCandidate &c : peer.announced())
            n += c.sync;
        return n;
    }

    NetnsLab lab_;
    NetTopology topo_;
    StunServer stun_;
};

TEST_F(NetnsMeet, LanPeersMeetOverIPv4WithoutWaitingForSync) {
    std::string error;
    ASSERT_TRUE(netns_lan(lab_, true, false, &topo_, &error)) << error;
    start_stun(topo_);
    meet(options(true, topo_), options(false, topo_));
    expect_connected();
    std::vector<std::string> paths = nominated(log_);
    ASSERT_EQ(paths.size(), 2u);
    for (const std::string &p : paths)
        EXPECT_TRUE(p == "::ffff:" + topo_.a_v4 || p == "::ffff:" + topo_.b_v4) << p;
    // Both private addresses were announced as LAN candidates on the base ports.
    bool lan = false;
    for (const NatPeerCandidate &c : host_.announced())
        lan = lan || (c.address == topo_.a_v4 && c.lan == 1 && c.port == 31000);
    EXPECT_TRUE(lan);
}

TEST_F(NetnsMeet, LanPeersMeetOverIPv6) {
    std::string error;
    ASSERT_TRUE(netns_lan(lab_, false, true, &topo_, &error)) << error;
    start_stun(topo_);
    meet(options(true, topo_), options(false, topo_));
    expect_connected();
    std::vector<std::string> paths = nominated(log_);
    ASSERT_EQ(paths.size(), 2u);
    for (const std::string &p : paths)
        EXPECT_TRUE(p == topo_.a_v6 || p == topo_.b_v6) << p;
}

class ConeNatMeet : public NetnsMeet, public ::testing::WithParamInterface<NatKind> {};

TEST_P(ConeNatMeet, PeersBehindNatsMeetOverTheirReflexiveAddresses) {
    std::string error;
    ASSERT_TRUE(netns_nat(lab_, GetParam(), false, &topo_, &error)) << error;
    start_stun(topo_);
    meet(options(true, topo_), options(false, topo_));
    expect_connected();
    std::vector<std::string> paths = nominated(log_);
    ASSERT_EQ(paths.size(), 2u);
    for (const std::string &p : paths)
        EXPECT_TRUE(p == "::ffff:" + topo_.a_public || p == "::ffff:" + topo_.b_public) << p;
    // Exactly one sync notice per side, after the peer's first reflexive candidate.
    EXPECT_EQ(syncs(host_), 1u);
    EXPECT_EQ(syncs(client_), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConeNatMeet,
                         ::testing::Values(NatKind::FullCone, NatKind::PortRestricted),
                         [](const ::testing::TestParamInfo<NatKind> &info) {
                             return info.param == NatKind::FullCone ? "FullCone" : "PortRestricted";
                         });

TEST_F(NetnsMeet, SymmetricNatsEndWithNoPath) {
    std::string error;
    ASSERT_TRUE(netns_nat(lab_, NatKind::Symmetric, false, &topo_, &error)) << error;
    start_stun(topo_);
    meet(options(true, topo_), options(false, topo_));
    // Reflexive replies and candidates arrived, no check got through.
    expect_failure(client_, NAT_ERR_NO_PATH, 20000);
    expect_failure(host_, NAT_ERR_NO_PATH, 20000);
    EXPECT_TRUE(nominated(log_).empty());
}

TEST_F(NetnsMeet, SymmetricNatsWithRoutedIPv6MeetOverIPv6) {
    std::string error;
    ASSERT_TRUE(netns_nat(lab_, NatKind::Symmetric, true, &topo_, &error)) << error;
    start_stun(topo_);
    meet(options(true, topo_), options(false, topo_));
    expect_connected();
    std::vector<std::string> paths = nominated(log_);
    ASSERT_EQ(paths.size(), 2u);
    for (const std::string &p : paths)
        EXPECT_TRUE(p == topo_.a_v6 || p == topo_.b_v6) << p;
}

TEST_F(NetnsMeet, ChecksLeaveFromTheirOwnPathNotFromTheServerReplys) {
    // Each peer reaches its STUN server over its own loopback, so the server's replies arrive
    // on 127.0.0.1; the peers themselves meet on the LAN. A check to a LAN candidate must not
    // be sent from 127.0.0.1.
    std::string error;
    ASSERT_TRUE(netns_lan(lab_, true, false, &topo_, &error)) << error;
    StunServer stun_a, stun_b;
    ASSERT_TRUE(stun_a.start_in(topo_.peer_a, "127.0.0.1", "::1", &error)) << error;
    ASSERT_TRUE(stun_b.start_in(topo_.peer_b, "127.0.0.1", "::1", &error)) << error;
    NatPeerOptions host = options(true, topo_);
    NatPeerOptions client = options(false, topo_);
    host.stun_address = client.stun_address = "127.0.0.1";
    host.stun_port = stun_a.port();
    client.stun_port = stun_b.port();
    host.probe_address = client.probe_address = "2001:db8:99::1"; // no route
    meet(host, client);
    expect_connected();
    for (const std::string &p : nominated(log_))
        EXPECT_TRUE(p == "::ffff:" + topo_.a_v4 || p == "::ffff:" + topo_.b_v4) << p;
    EXPECT_TRUE(log_.with("stun_send").empty()) << log_.with("stun_send")[0];
}

TEST_F(NetnsMeet, StunServerGivenAsIPv6IsTreatedAsTheServer) {
    // No IPv4 on the LAN: the server is reached by its IPv6 address, and the probe endpoint is
    // pointed nowhere. Its replies must still count as the STUN server's (a from_stun candidate
    // and a sync), not as the probe's.
    std::string error;
    ASSERT_TRUE(netns_lan(lab_, false, true, &topo_, &error)) << error;
    start_stun(topo_);
    NatPeerOptions host = options(true, topo_);
    NatPeerOptions client = options(false, topo_);
    for (NatPeerOptions *o : {&host, &client}) {
        o->stun_address = topo_.server_v6;
        o->probe_address = "2001:db8:99::1"; // unreachable: no route
    }
    meet(host, client);
    expect_connected();
    bool from_stun = false;
    for (const NatPeerCandidate &c : client_.announced())
        from_stun = from_stun || (c.address == topo_.b_v6 && c.from_stun == 1 && c.lan == 0);
    EXPECT_TRUE(from_stun);
    EXPECT_EQ(syncs(client_), 1u);
}

} // namespace

#pragma once
// What the host tests share: a signalling relay and a STUN server on loopback, instances made by
// VobrinInit that name both, the relay's view of what the host sent, the host's events, the log
// through VobrinSetLogCallback and the process's threads.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/memory.h"
#include "fixtures/relay/relay.h"
#include "fixtures/sdk_lines.h"
#include "fixtures/stun_server.h"
#include "peer/peer_fixture.h"
#include "include/vobrin.h"

namespace hosttest {

constexpr const char *kHostToken = "host-token";
constexpr const char *kHostPeer = "h-1";
constexpr const char *kGuestToken = "guest-token";
// Sessions of that same guest, one for each client instance that lives beside another: the
// service keeps one connection per session, so two clients on one session would take it from
// each other whenever one of them reconnects.
constexpr const char *kGuestSessions[] = {kGuestToken, "guest-token-b", "guest-token-c",
                                          "guest-token-d"};
constexpr const char *kRefusedToken = "refused-token";
constexpr const char *kNewToken = "host-token-2";

// Host and guests with their tokens; skip_approval for every guest when asked.
inline std::string relay_config(bool skip_approval) {
    return std::string(R"({"users": [)") +
           R"({"token": "host-token", "user_id": 1, "name": "host", "host_peer_id": "h-1"},)" +
           R"({"token": "host-token-2", "user_id": 1, "name": "host", "host_peer_id": "h-1"},)" +
           R"({"token": "guest-token", "user_id": 2, "name": "guest"},)" +
           R"({"token": "guest-token-b", "user_id": 2, "name": "guest"},)" +
           R"({"token": "guest-token-c", "user_id": 2, "name": "guest"},)" +
           R"({"token": "guest-token-d", "user_id": 2, "name": "guest"},)" +
           R"({"token": "guest-token-2", "user_id": 3, "name": "second"}],)" +
           R"("refusals": {"refused-token": 401}, "skip_approval": )" +
           (skip_approval ? "true" : "false") + "}";
}

// How long a test waits for what should come at once.
constexpr int kWaitMs = 10000;
using peertest::eventually;

// The process's threads, by their ids.
inline std::vector<int> threads() {
    std::vector<int> out;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return out;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(atoi(e->d_name));
    closedir(d);
    return out;
}

// A parsed relay event line; owns the document.
struct Json {
    explicit Json(const std::string &text) : doc(ZVK_JSONParse(text.c_str())) {}
    ~Json() { ZVK_JSONDestroy(&doc); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    const ZVK_JSONValue *at(std::initializer_list<const char *> path) const {
        const ZVK_JSONValue *v = doc;
        for (const char *key : path)
            v = ZVK_JSONObjectGet(v, key);
        return v;
    }
    std::string text(std::initializer_list<const char *> path) const {
        char buffer[1024] = {};
        return ZVK_JSONGetString(at(path), buffer, sizeof buffer) ? buffer : "<none>";
    }
    int32_t number(std::initializer_list<const char *> path) const {
        int32_t n = -999999;
        ZVK_JSONGetInt(at(path), &n);
        return n;
    }
    bool flag(std::initializer_list<const char *> path) const {
        uint8_t b = 0;
        ZVK_JSONGetBool(at(path), &b);
        return b != 0;
    }
    ZVK_JSONValue *doc;
};

class HostFixture : public ::testing::Test {
  protected:
    // A relay with skip_approval as asked; the STUN server is shared by the whole program.
    void start_relay(bool skip_approval = false) {
        ASSERT_TRUE(relay_.start(relay_config(skip_approval))) << "relay did not start";
    }
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(stun().ok || stun().start(&error)) << error;
        start_relay(skip_approval());
    }
    virtual bool skip_approval() const { return false; }

    void TearDown() override { destroy_together(std::vector<VobrinInstance *>(instances_)); }

    // An instance naming both fixtures, plain ws, no port mapping; destroyed by TearDown.
    VobrinInstance *make(bool host_macos = false, int32_t host_port = 0) {
        VobrinConfig config{0, 0, host_port};
        char json[512];
        snprintf(json, sizeof json,
                 R"({"ssHost": "127.0.0.1", "ssPort": %u, "ssInsecure": true,)"
                 R"( "stunAddress": "127.0.0.1", "stunPort": %u, "hostMacOS": %s})",
                 relay_.port, stun().server.port(), host_macos ? "true" : "false");
        VobrinInstance *inst = nullptr;
        EXPECT_EQ(VobrinInit(0x50001, &config, json, &inst), 0);
        std::lock_guard<std::mutex> lock(instances_mutex_);
        if (inst != nullptr) instances_.push_back(inst);
        return inst;
    }
    // Destroys them all at once: a client whose host side dropped the connection waits for its
    // goodbye to be acknowledged until its transport gives up.
    void destroy_together(const std::vector<VobrinInstance *> &list) {
        std::vector<std::thread> threads;
        for (VobrinInstance *inst : list)
            threads.emplace_back([this, inst] { destroy(inst); });
        for (std::thread &t : threads)
            t.join();
    }
    void destroy(VobrinInstance *inst) {
        {
            std::lock_guard<std::mutex> lock(instances_mutex_);
            for (auto it = instances_.begin(); it != instances_.end(); ++it)
                if (*it == inst) {
                    instances_.erase(it);
                    break;
                }
        }
        VobrinDestroy(inst);
    }

    // What the relay received from the host with this action, in order.
    std::vector<std::string> from_host(const char *action) const {
        std::string a = std::string("\"action\":\"") + action + "\"";
        return relay_.events({"\"event\":\"recv\"", "\"peer\":\"h-1\"", a});
    }
    // Waits for the n-th such message; empty when it does not come.
    std::string wait_from_host(const char *action, size_t n = 1, int timeout_ms = 10000) const {
        std::string a = std::string("\"action\":\"") + action + "\"";
        return relay_.wait_events({"\"event\":\"recv\"", "\"peer\":\"h-1\"", a}, n, timeout_ms);
    }
    size_t upgrades(const char *token) const {
        return relay_.events({"\"event\":\"upgrade\"", "\"role\":\"host\"", token}).size();
    }

    // The next host event within timeout_ms, or type 0.
    static VobrinHostEvent next_event(VobrinInstance *inst, int32_t timeout_ms = 10000) {
        VobrinHostEvent e{};
        if (!VobrinHostPollEvents(inst, timeout_ms, &e)) e.type = 0;
        return e;
    }

    struct SharedStun {
        StunServer server;
        bool ok = false;
        bool start(std::string *error) { return ok = server.start(error); }
    };
    static SharedStun &stun() {
        static SharedStun s;
        return s;
    }

    Relay relay_;
    std::mutex instances_mutex_;
    std::vector<VobrinInstance *> instances_;
};

} // namespace hosttest

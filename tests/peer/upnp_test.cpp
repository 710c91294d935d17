// Port mapping against a real gateway (miniupnpd) in namespaces of the test's own. Every test
// that starts a mapping thread does so inside the gateway's LAN namespace, so its SSDP and SOAP
// traffic cannot go anywhere else.
#include "peer/upnp.h"


#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/netns.h"
#include "fixtures/proc_self.h"
#include "fixtures/upnp_gateway.h"

namespace {

constexpr int32_t kClientPort = 30001;
constexpr int32_t kHostPort = 21000;
constexpr const char *kAddRequest = "AddPortMapping: ext port ";
// A mapping cycle is a discovery of a few seconds plus a few requests.
constexpr int kCycleMs = 60000;

using Clock = std::chrono::steady_clock;

std::string add_request(int port) {
    return kAddRequest + std::to_string(port) + " to ";
}

// One instance's port references; released at the latest when it goes, also after a failed
// assertion.
class PortRefs {
  public:
    PortRefs(int32_t client_port, int32_t host_port) : client_(client_port), host_(host_port) {
        upnp_ref_ports(client_, host_);
    }
    ~PortRefs() { release(); }
    PortRefs(const PortRefs &) = delete;
    PortRefs &operator=(const PortRefs &) = delete;

    // Milliseconds the release took.
    int64_t release() {
        if (!held_) return 0;
        held_ = false;
        Clock::time_point begin = Clock::now();
        upnp_unref_ports(client_, host_);
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
    }

  private:
    int32_t client_, host_;
    bool held_ = true;
};

class RenewPeriod {
  public:
    explicit RenewPeriod(int32_t ms) { upnp_set_renew_ms(ms); }
    ~RenewPeriod() { upnp_set_renew_ms(UPNP_RENEW_MS); }
};

class UpnpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = UpnpGateway::unavailable();
        if (!why.empty()) GTEST_SKIP() << "no test gateway: " << why;
    }

    // Starts the gateway and moves this thread into its LAN; mapping threads started from here
    // on are born there.
    void enter(const UpnpGateway::Options &options) {
        std::string error;
        ASSERT_TRUE(gateway_.start(options, &error)) << error;
        lan_ = std::make_unique<InNetns>(gateway_.lan_namespace());
        ASSERT_TRUE(lan_->ok());
    }

    std::vector<UpnpGateway::Mapping> mappings() {
        std::vector<UpnpGateway::Mapping> list;
        std::string output;
        EXPECT_TRUE(gateway_.list(&list, &output)) << output;
        return list;
    }

    std::set<int> mapped_ports() {
        std::set<int> ports;
        for (const UpnpGateway::Mapping &m : mappings())
            ports.insert(m.external_port);
        return ports;
    }

    UpnpGateway gateway_;
    std::unique_ptr<InNetns> lan_;
};

TEST_F(UpnpTest, MapsEachPortForUdpAndTheReleaseEndsTheWait) {
    ASSERT_NO_FATAL_FAILURE(enter({}));
    PortRefs refs(kClientPort, kHostPort);
    ASSERT_TRUE(gateway_.wait_log(kAddRequest, 5, kCycleMs)) << gateway_.log_tail();

    std::vector<UpnpGateway::Mapping> list = mappings();
    std::set<int> ports;
    for (const UpnpGateway::Mapping &m : list) {
        SCOPED_TRACE(m.external_port);
        EXPECT_EQ(m.protocol, "UDP");
        EXPECT_EQ(m.internal_port, m.external_port);
        EXPECT_EQ(m.internal_address, UpnpGateway::kLanAddress);
        EXPECT_EQ(m.description, "Vobrin");
        EXPECT_GT(m.lease, 2600);
        EXPECT_LE(m.lease, 2700);
        ports.insert(m.external_port);
    }
    EXPECT_EQ(list.size(), 5u);
    EXPECT_EQ(ports,
              (std::set<int>{kClientPort, kHostPort, kHostPort + 1, kHostPort + 2, kHostPort + 3}));
    for (int port : ports) {
        std::string request = add_request(port) + UpnpGateway::kLanAddress + ":" +
                              std::to_string(port) + " protocol UDP for: Vobrin leaseduration=2700";
        EXPECT_EQ(gateway_.count_log(request), 1) << request;
    }

    // Both threads now wait five minutes for their next cycle.
    EXPECT_LT(refs.release(), 30000);
    EXPECT_EQ(upnp_ref_count(UPNP_CLIENT, kClientPort), 0);
    EXPECT_EQ(upnp_ref_count(UPNP_HOST, kHostPort), 0);
    EXPECT_EQ(upnp_instance_count(), 0);
}

TEST_F(UpnpTest, RenewsTheMappingsEveryCycle) {
    RenewPeriod period(500);
    ASSERT_NO_FATAL_FAILURE(enter({}));
    PortRefs refs(kClientPort, kHostPort);
    ASSERT_TRUE(gateway_.wait_log(add_request(kClientPort), 3, 3 * kCycleMs))
        << gateway_.log_tail();
    ASSERT_TRUE(gateway_.wait_log(add_request(kHostPort + 3), 3, 3 * kCycleMs))
        << gateway_.log_tail();

    // Renewed, not added again.
    std::vector<UpnpGateway::Mapping> list = mappings();
    EXPECT_EQ(list.size(), 5u);
    for (const UpnpGateway::Mapping &m : list) {
        EXPECT_EQ(m.description, "Vobrin");
        EXPECT_LE(m.lease, 2700);
    }
}

TEST_F(UpnpTest, InstancesOnOnePortShareOneRecordAndThread) {
    ASSERT_NO_FATAL_FAILURE(enter({}));
    int base = thread_count();
    PortRefs first(kClientPort, kHostPort);
    PortRefs second(kClientPort, kHostPort);
    EXPECT_EQ(upnp_ref_count(UPNP_CLIENT, kClientPort), 2);
    EXPECT_EQ(upnp_ref_count(UPNP_HOST, kHostPort), 2);
    EXPECT_EQ(upnp_instance_count(), 2);
    EXPECT_TRUE(wait_threads(base + 2));

    // One thread per record: the first cycle requests each port once.
    ASSERT_TRUE(gateway_.wait_log(kAddRequest, 5, kCycleMs)) << gateway_.log_tail();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(gateway_.count_log(kAddRequest), 5) << gateway_.log_tail();

    // Another client port gets a record of its own; the host range is shared in its table.
    PortRefs third(kClientPort + 1, kHostPort);
    EXPECT_EQ(upnp_ref_count(UPNP_CLIENT, kClientPort), 2);
    EXPECT_EQ(upnp_ref_count(UPNP_CLIENT, kClientPort + 1), 1);
    EXPECT_EQ(upnp_ref_count(UPNP_HOST, kHostPort), 3);
    EXPECT_TRUE(wait_threads(base + 3));
    ASSERT_TRUE(gateway_.wait_log(add_request(kClientPort + 1), 1, kCycleMs));

    third.release();
    EXPECT_EQ(upnp_ref_count(UPNP_CLIENT, kClientPort + 1), 0);
    EXPECT_EQ(upnp_ref_count(UPNP_HOST, kHostPort), 2);
    EXPECT_TRUE(wait_threads(base + 2));

    first.release();
    EXPECT_EQ(upnp_ref_count(UPNP_CLIENT, kClientPort), 1);
    EXPECT_EQ(upnp_ref_count(UPNP_HOST, kHostPort), 1);
    EXPECT_EQ(upnp_instance_count(), 1);
    EXPECT_EQ(thread_count(), base + 2);

    EXPECT_LT(second.release(), 30000);
    EXPECT_EQ(upnp_ref_count(UPNP_CLIENT, kClientPort), 0);
    EXPECT_EQ(upnp_ref_count(UPNP_HOST, kHostPort), 0);
    EXPECT_EQ(upnp_instance_count(), 0);
    EXPECT_TRUE(wait_threads(base));
}

TEST_F(UpnpTest, WithoutGatewayTheReleaseEndsWithTheDiscovery) {
    UpnpGateway::Options options;
    options.daemon = false;
    ASSERT_NO_FATAL_FAILURE(enter(options));
    PortRefs refs(kClientPort, kHostPort);
    // The discovery is under way once its first M-SEARCH reaches the router.
    Clock::time_point end = Clock::now() + std::chrono::seconds(30);
    while (gateway_.ssdp_datagrams() < 1 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(gateway_.ssdp_datagrams(), 1);
    // It ends when the discovery returns, not after the five-minute wait.
    EXPECT_LT(refs.release(), kCycleMs);
    EXPECT_EQ(upnp_instance_count(), 0);
}

TEST_F(UpnpTest, RefusedPortEndsTheCycle) {
    UpnpGateway::Options options;
    options.deny_port = kHostPort + 1;
    ASSERT_NO_FATAL_FAILURE(enter(options));
    PortRefs refs(kClientPort, kHostPort);
    ASSERT_TRUE(gateway_.wait_log(add_request(kHostPort + 1), 1, kCycleMs)) << gateway_.log_tail();
    ASSERT_TRUE(gateway_.wait_log(add_request(kClientPort), 1, kCycleMs)) << gateway_.log_tail();
    // Time for the requests that must not come.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(gateway_.count_log(add_request(kHostPort)), 1);
    EXPECT_EQ(gateway_.count_log(add_request(kHostPort + 2)), 0);
    EXPECT_EQ(gateway_.count_log(add_request(kHostPort + 3)), 0);
    EXPECT_EQ(mapped_ports(), (std::set<int>{kClientPort, kHostPort}));
}

TEST_F(UpnpTest, UnconnectedGatewayGetsNoMappingRequest) {
    UpnpGateway::Options options;
    options.connected = false;
    ASSERT_NO_FATAL_FAILURE(enter(options));
    constexpr const char *kStatus = "#GetStatusInfo";
    int before = gateway_.count_log(kStatus);
    PortRefs refs(kClientPort, kHostPort);
    // Both threads ask whether the gateway is connected.
    ASSERT_TRUE(gateway_.wait_log(kStatus, before + 2, kCycleMs)) << gateway_.log_tail();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    refs.release();
    EXPECT_EQ(gateway_.count_log("#AddPortMapping"), 0) << gateway_.log_tail();
}

} // namespace

#pragma once
// Two real SCTP-over-DTLS transports on loopback, joined through the impairment relay, each
// side with fresh credentials and certificate.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/udp_relay.h"
#include "peer/credentials.h"
#include "peer/sctpx.h"
#include "peer_fixture.h"

namespace sctpxtest {

using namespace peertest;

// Fresh credentials and certificate for one side.
struct Side {
    ice_creds creds{};
    dtls_material *material = nullptr;
    Side() { EXPECT_EQ(creds_create(&creds, 2, &material), 0); }
    ~Side() { dtls_material_destroy(material); }
};

// Host (DTLS client) on the relay's A side, client (DTLS server, listener) on its B side.
struct Pair {
    dtls_context *ctx = dtls_context_create();
    UdpRelay relay;
    Side host_side, client_side;
    int hs = -1, cs = -1;
    sctpx_transport *host = nullptr;
    sctpx_transport *client = nullptr;
    // What each side is told about the other through signalling.
    std::string host_expects, client_expects;

    explicit Pair(uint64_t seed = 1) : relay(nullptr, seed) {
        host_expects = client_side.creds.fingerprint;
        client_expects = host_side.creds.fingerprint;
    }
    void start() {
        sockaddr_in6 ha, ca;
        hs = loopback_socket(&ha);
        cs = loopback_socket(&ca);
        relay.start(ha, ca);
        ASSERT_EQ(sctpx_create(SCTPX_ROLE_HOST, hs, &relay.a_side(), nullptr, "hostpwd",
                               host_expects.c_str(), host_side.material, ctx, &host),
                  0);
        ASSERT_EQ(sctpx_create(SCTPX_ROLE_CLIENT, cs, &relay.b_side(), nullptr, "clientpwd",
                               client_expects.c_str(), client_side.material, ctx, &client),
                  0);
    }
    bool wait_up(int timeout_ms = 30000) {
        return eventually([&] { return host->assoc_up.load() && client->assoc_up.load(); },
                          timeout_ms);
    }
    void destroy_host() {
        sctpx_destroy(host);
        host = nullptr;
    }
    void destroy_client() {
        sctpx_destroy(client);
        client = nullptr;
    }
    ~Pair() {
        sctpx_destroy(host);
        sctpx_destroy(client);
        dtls_context_destroy(ctx);
    }
};

} // namespace sctpxtest

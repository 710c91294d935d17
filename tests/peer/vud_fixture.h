#pragma once
// Helpers for tests of real VUD transports on loopback: sockets, a transport pair joined through
// the impairment relay, and a hand-driven peer that speaks the datagrams itself.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/system.h"
#include "fixtures/udp_relay.h"
#include "peer_fixture.h"
#include "peer/vud.h"
#include "peer/vud_packet.h"

namespace vudtest {

using namespace peertest;

inline const char kFingerprint[] =
    "00112233445566778899aabbccddeeff0123456789abcdef0011223344556677";

// The transport thread has taken its start time (tests that move a fake clock need that first).
inline void wait_started(vud_transport *t) {
    EXPECT_TRUE(eventually([t] { return t->last_receive_time.load() != 0; }));
}

// Host (A side of the relay) and client (B side).
struct Pair {
    UdpRelay relay;
    vud_transport *host = nullptr;
    vud_transport *client = nullptr;
    explicit Pair(uint64_t seed = 1) : relay(kFingerprint, seed) {
        sockaddr_in6 ha, ca;
        int hs = loopback_socket(&ha), cs = loopback_socket(&ca);
        relay.start(ha, ca);
        EXPECT_EQ(
            vud_create(hs, &relay.a_side(), nullptr, "hostpwd", kFingerprint, VUD_ROLE_HOST, &host),
            0);
        EXPECT_EQ(vud_create(cs, &relay.b_side(), nullptr, "clientpwd", kFingerprint,
                             VUD_ROLE_CLIENT, &client),
                  0);
        wait_started(host);
        wait_started(client);
    }
    ~Pair() {
        vud_destroy(host);
        vud_destroy(client);
    }
};

// A received and opened datagram.
struct Got {
    bool ok = false;
    uint8_t kind = 0, channel = 0;
    uint32_t seq = 0;
    std::vector<uint8_t> payload;
    uint32_t point(int k) const {
        uint32_t v;
        memcpy(&v, payload.data() + 4 * k, 4);
        return ZVK_BEToHost32(v);
    }
};

// Plays the host side by hand against one real client transport.
struct ManualPeer {
    int fd = -1;
    sockaddr_in6 addr{};
    sockaddr_in6 client_addr{};
    vud_crypto crypto{};
    vud_transport *client = nullptr;

    ManualPeer() {
        fd = loopback_socket(&addr);
        EXPECT_EQ(vud_crypto_init(&crypto, kFingerprint, VUD_ROLE_HOST), 0);
        int cs = loopback_socket(&client_addr);
        EXPECT_EQ(
            vud_create(cs, &addr, nullptr, "clientpwd", kFingerprint, VUD_ROLE_CLIENT, &client), 0);
        wait_started(client);
    }
    ~ManualPeer() {
        vud_destroy(client);
        vud_crypto_free(&crypto);
        close(fd);
    }

    void send(uint8_t kind, uint8_t channel, uint32_t seq, const std::vector<uint8_t> &payload) {
        std::vector<uint8_t> p = {1, kind, channel};
        uint32_t be = ZVK_HostToBE32(seq);
        p.insert(p.end(), reinterpret_cast<uint8_t *>(&be), reinterpret_cast<uint8_t *>(&be) + 4);
        p.insert(p.end(), payload.begin(), payload.end());
        ASSERT_GT(vud_write_packet(&crypto, fd, p.data(), static_cast<uint32_t>(p.size()),
                                   &client_addr, nullptr, 0),
                  0);
    }
    void send_ack(uint8_t kind, uint8_t channel, uint32_t seq, std::vector<uint32_t> points) {
        std::vector<uint8_t> payload;
        for (uint32_t v : points) {
            uint32_t be = ZVK_HostToBE32(v);
            payload.insert(payload.end(), reinterpret_cast<uint8_t *>(&be),
                           reinterpret_cast<uint8_t *>(&be) + 4);
        }
        send(kind, channel, seq, payload);
    }
    // A whole message in one first fragment: total length, then the bytes.
    void send_message(uint8_t channel, uint32_t seq, const std::string &text) {
        std::vector<uint8_t> payload(4);
        uint32_t be = ZVK_HostToBE32(static_cast<uint32_t>(text.size()));
        memcpy(payload.data(), &be, 4);
        payload.insert(payload.end(), text.begin(), text.end());
        send(VUD_DATA, channel, seq, payload);
    }

    // The next opened datagram whose kind passes want (0: any), within timeout_ms.
    Got receive(uint8_t want, int timeout_ms) {
        double end = now_ms() + timeout_ms;
        while (true) {
            int left = static_cast<int>(end - now_ms());
            if (left < 0) return {};
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, left) != 1) return {};
            uint8_t buf[3000], plain[3000];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) continue;
            vud_packet pk{};
            if (vud_open(&crypto, fd, buf, static_cast<uint32_t>(n), plain, &pk, "hostpwd",
                         &client_addr, nullptr) != 0)
                continue;
            if (want != 0 && pk.kind != want) continue;
            Got g;
            g.ok = true;
            g.kind = pk.kind;
            g.channel = pk.channel;
            g.seq = pk.seq;
            g.payload.assign(pk.payload, pk.payload + pk.payload_len);
            return g;
        }
    }
};

} // namespace vudtest

#pragma once
// What the host benchmarks share: a game-mode host whose signalling goes nowhere, and guests on
// direct VUD pairs over loopback, handed to it and joined by their own settings message.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <thread>
#include <vector>

#include "base/memory.h"
#include "fixtures/udp_relay.h"
#include "include/vobrin.h"
#include "peer/conn.h"
#include "peer/vud.h"
#include "session/control.h"
#include "session/host/host_guest.h"

namespace hostbench {

[[noreturn]] inline void fail(const char *why) {
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, why);
    exit(1);
}

struct Pair {
    stream_conn *host = nullptr, *guest = nullptr;
    Pair() {
        static const char fingerprint[] =
            "00112233445566778899aabbccddeeff0123456789abcdef0011223344556677";
        sockaddr_in6 ha, ga;
        int hs = udp_loopback_socket(&ha, false), gs = udp_loopback_socket(&ga, false);
        vud_transport *th = nullptr, *tg = nullptr;
        if (vud_create(hs, &ga, nullptr, "h", fingerprint, VUD_ROLE_HOST, &th) != 0 ||
            vud_create(gs, &ha, nullptr, "g", fingerprint, VUD_ROLE_CLIENT, &tg) != 0)
            fail("no VUD pair");
        host = conn_create(VOBRIN_PROTO_VUD, th);
        guest = conn_create(VOBRIN_PROTO_VUD, tg);
    }
    ~Pair() {
        conn_destroy(host); // NULL once handed to the host
        conn_destroy(guest);
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;
};

// Sends while the window is full.
inline void send(stream_conn *c, const control_out &m) {
    for (;;) {
        int32_t r = control_write(c, &m);
        if (r == 0) return;
        if (r != CONN_TIMEOUT) fail("a write failed");
        std::this_thread::yield();
    }
}

inline bool wait_type(stream_conn *c, uint8_t type, std::vector<uint8_t> &buffer) {
    for (int i = 0; i < 100; i++) {
        uint32_t len = 0;
        if (control_read(c, buffer.data(), &len) == 0 && len >= 13 && buffer[12] == type)
            return true;
    }
    return false;
}

// Hands host_side to host and joins from guest_side with the given media container.
inline void join(stream_conn *host_side, stream_conn *guest_side, VobrinInstance *host, uint32_t id,
                 std::vector<uint8_t> &buffer, int32_t container = 0) {
    VobrinGuest g{};
    g.id = id;
    g.state = VOBRIN_GUEST_CONNECTING;
    host_on_nat_connection(&g, host_side, host);
    control_settings s{};
    s.flags = 1;
    s.media_container = container;
    char *json = control_settings_json(&s);
    send(guest_side, control_stream_settings(json));
    ZVK_Free(json);
    if (!wait_type(guest_side, CONTROL_HOST_MODE, buffer)) fail("no join");
}

inline void join(Pair &p, VobrinInstance *host, uint32_t id, std::vector<uint8_t> &buffer,
                 int32_t container = 0) {
    join(p.host, p.guest, host, id, buffer, container);
    p.host = nullptr;
}

inline VobrinInstance *make_host() {
    // Signalling and STUN point at loopback ports where nothing answers.
    const char *json = R"({"ssHost": "127.0.0.1", "ssPort": 9, "ssInsecure": true,)"
                       R"( "stunAddress": "127.0.0.1", "stunPort": 9})";
    VobrinConfig config{0, 0, 0};
    VobrinInstance *inst = nullptr;
    if (VobrinInit(0x50001, &config, json, &inst) != 0) fail("no instance");
    if (VobrinHostStart(inst, VOBRIN_HOST_GAME, nullptr, "bench") != 0) fail("no host");
    return inst;
}

} // namespace hostbench

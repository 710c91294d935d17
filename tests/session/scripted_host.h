#pragma once
// A client session over one end of a VUD pair made directly on loopback, with the test as the
// host on the other end: it writes video, audio and control messages and reads what the client
// sends. The session is the one the established connection gets, started by the same callback;
// the application calls go through the public interface.
#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/rwlock.h"
#include "base/system.h"
#include "include/vobrin.h"
#include "peer/peer_fixture.h"
#include "peer/vud.h"
#include "session/client/client.h"
#include "session/control.h"
#include "session/instance.h"

namespace scripted {

inline const char kFingerprint[] =
    "00112233445566778899aabbccddeeff0123456789abcdef0011223344556677";

inline VobrinClientConfig default_config(int32_t decoder = VOBRIN_DECODER_HARDWARE) {
    VobrinClientConfig c = {};
    c.video[0].decoderIndex = decoder;
    c.video[1].decoderIndex = decoder;
    c.protocol = VOBRIN_PROTO_VUD;
    return c;
}

// A control message as the host read it.
struct Msg {
    control_header h{};
    std::vector<uint8_t> bytes;
    std::string text() const {
        if (bytes.size() <= CONTROL_HEADER_SIZE) return {};
        std::string t(reinterpret_cast<const char *>(bytes.data()) + CONTROL_HEADER_SIZE,
                      bytes.size() - CONTROL_HEADER_SIZE);
        if (!t.empty() && t.back() == '\0') t.pop_back();
        return t;
    }
};

class Host {
  public:
    VobrinInstance *in = nullptr;
    vud_transport *host = nullptr;

    // Starts the session with config. The client's signalling points at a closed port: it is
    // never started, as an established session does not need it.
    explicit Host(const VobrinClientConfig &config) {
        VobrinConfig vc = {0, 0, 0};
        EXPECT_EQ(VobrinInit(0x50001, &vc, R"({"ssHost": "127.0.0.1", "ssPort": 9})", &in),
                  VOBRIN_OK);
        sockaddr_in6 ha, ca;
        int hs = peertest::loopback_socket(&ha), cs = peertest::loopback_socket(&ca);
        vud_transport *client = nullptr;
        EXPECT_EQ(vud_create(hs, &ca, nullptr, "hostpwd", kFingerprint, VUD_ROLE_HOST, &host), 0);
        EXPECT_EQ(vud_create(cs, &ha, nullptr, "clientpwd", kFingerprint, VUD_ROLE_CLIENT, &client),
                  0);
        ZVK_RWLockWrite(in->client_lock);
        in->client_state = CLIENT_CONNECTING;
        in->client_config = config;
        ZVK_RWLockUnlock(in->client_lock);
        client_on_connected(nullptr, conn_create(VOBRIN_PROTO_VUD, client), in);
    }

    ~Host() {
        VobrinDestroy(in);
        vud_destroy(host);
    }
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    client_session *session() const { return in->client; }

    // Writes one message on channel (the header part is empty).
    int32_t write(uint8_t channel, const std::vector<uint8_t> &bytes) {
        return vud_write(host, channel, nullptr, 0, bytes.data(), uint32_t(bytes.size()), 2000);
    }
    int32_t control(const control_out &m) {
        std::vector<uint8_t> bytes(m.head, m.head + m.head_len);
        if (m.body != nullptr) bytes.insert(bytes.end(), m.body, m.body + m.body_len);
        return write(CONTROL_CHANNEL, bytes);
    }
    // A control message of the host's own making: header words and type, then payload.
    int32_t raw_control(uint8_t type, uint32_t a, uint32_t b, uint32_t c,
                        const std::vector<uint8_t> &payload = {}) {
        control_out m = control_words(type, a, b, c);
        std::vector<uint8_t> bytes(m.head, m.head + CONTROL_HEADER_SIZE);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return write(CONTROL_CHANNEL, bytes);
    }
    // A video message: the 10-byte header with the generation, then the access unit.
    int32_t video(uint8_t stream, uint32_t generation, const std::vector<uint8_t> &unit) {
        std::vector<uint8_t> bytes(10, 0);
        memcpy(bytes.data(), &generation, 4);
        bytes.insert(bytes.end(), unit.begin(), unit.end());
        return write(stream == 0 ? 1 : 3, bytes);
    }
    // An audio message: the 15-byte header the client does not read, then the packet.
    int32_t audio(const std::vector<uint8_t> &packet) {
        std::vector<uint8_t> bytes(15, 0);
        bytes.insert(bytes.end(), packet.begin(), packet.end());
        return write(2, bytes);
    }

    // The next control message the client sent, within timeout_ms.
    bool read(Msg *out, int timeout_ms = 5000) {
        std::vector<uint8_t> buf(CONTROL_BUFFER_SIZE);
        uint32_t len = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int32_t r =
                vud_read(host, CONTROL_CHANNEL, buf.data(), uint32_t(buf.size()), &len, 100);
            if (r == 0) break;
            if (r != VUD_TIMEOUT || std::chrono::steady_clock::now() > end) return false;
        }
        out->bytes.assign(buf.begin(), buf.begin() + len);
        if (len >= CONTROL_HEADER_SIZE) {
            out->h.a = ZVK_BEToHost32(load32(buf.data()));
            out->h.b = ZVK_BEToHost32(load32(buf.data() + 4));
            out->h.c = ZVK_BEToHost32(load32(buf.data() + 8));
            out->h.type = buf[12];
        }
        return true;
    }
    // Reads until a message of type arrives (others are kept in skipped when given).
    bool read_type(uint8_t type, Msg *out, int timeout_ms = 5000,
                   std::vector<Msg> *skipped = nullptr) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            Msg m;
            if (!read(&m, 200)) continue;
            if (m.h.type == type) {
                *out = m;
                return true;
            }
            if (skipped != nullptr) skipped->push_back(m);
        }
        return false;
    }
    // Everything the client sends within ms.
    std::vector<Msg> drain(int ms) {
        std::vector<Msg> got;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            Msg m;
            if (read(&m, 50)) got.push_back(m);
        }
        return got;
    }

    // The next client event, within timeout_ms.
    bool event(VobrinClientEvent *ev, int timeout_ms = 5000) {
        return VobrinClientPollEvents(in, timeout_ms, ev);
    }

  private:
    static uint32_t load32(const uint8_t *p) {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
};

} // namespace scripted

// Sealed DATA, ACK, ACK-with-GAP and KEEPALIVE packets of any channel, sequence and length into
// the transport thread's per-datagram step, on a transport without its thread; the clock moved
// between packets, every channel read after each, and writes between them so that
// acknowledgements have fragments to hit.
#include <stdlib.h>
#include <string.h>

#include "base/time.h"
#include "fixtures/fake_clock.h"
#include "fuzz/peer_fixture.h"
#include "peer/vud.h"

namespace {

FakeClock *g_clock;
fuzz_udp g_peer;   // the transport's peer: what the transport sends lands here
fuzz_udp g_sealer; // sends the peer's sealed records to g_wire
fuzz_udp g_wire;
uint8_t *g_read_buffer;
uint8_t *g_body;
constexpr uint32_t kReadLarge = 2 * 1024 * 1024;
constexpr uint32_t kBodyMax = 1500 * VUD_FRAGMENT_SIZE;
constexpr uint64_t kSteps[] = {0, 1, 5, 11, 31, 200, 1100, 61000, 125000};

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Everything the transport sends is a record the peer can open.
void check_sent(vud_crypto *peer_in) {
    fuzz_udp_drain(g_peer, [&](const uint8_t *m, size_t n) {
        uint8_t plain[VUD_MAX_RECORD];
        vud_packet p{};
        int32_t rc =
            vud_open(peer_in, -1, m, static_cast<uint32_t>(n), plain, &p, "", nullptr, nullptr);
        FUZZ_CHECK(rc == 0);
        FUZZ_CHECK(p.kind == VUD_DATA || p.kind == VUD_ACK || p.kind == VUD_ACK_GAP ||
                   p.kind == VUD_KEEPALIVE);
    });
}

void read_all(vud_transport *t, uint32_t size) {
    for (uint8_t c = 0; c < VUD_CHANNELS; c++) {
        for (int i = 0; i < 64; i++) {
            uint32_t len = 0;
            int32_t rc = vud_read(t, c, g_read_buffer, size, &len, 0);
            if (rc != VUD_OK) {
                FUZZ_CHECK(rc == VUD_TIMEOUT || rc == VUD_ERR_TOO_SMALL || rc < -12000);
                break;
            }
            FUZZ_CHECK(len <= size);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_clock = new FakeClock();
    fuzz_udp_open_all({&g_peer, &g_sealer, &g_wire});
    g_read_buffer = static_cast<uint8_t *>(malloc(kReadLarge));
    g_body = static_cast<uint8_t *>(calloc(kBodyMax, 1));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in{data, size};
    uint8_t flags = in.byte();
    vud_role role = fuzz_vud_role(flags);
    vud_role peer_role = fuzz_vud_peer(role);
    uint32_t read_size = flags & 2 ? 100 : kReadLarge;

    fuzz_udp own;
    FUZZ_CHECK(fuzz_udp_open(&own));
    vud_transport *t = nullptr;
    FUZZ_CHECK(vud_create_unthreaded(own.fd, &g_peer.v6, nullptr, "", kFuzzFingerprint, role, &t) ==
               0);
    vud_crypto peer_out, peer_in;
    FUZZ_CHECK(vud_crypto_init(&peer_out, kFuzzFingerprint, peer_role) == 0);
    FUZZ_CHECK(vud_crypto_init(&peer_in, kFuzzFingerprint, peer_role) == 0);
    // What the thread does before its first cycle.
    vud_thread_state st{};
    t->last_control_time = ZVK_GetTime();
    t->last_receive_time.store(ZVK_GetTime());

    uint8_t plain[VUD_MAX_PLAINTEXT];
    uint8_t record[VUD_MAX_RECORD];
    auto *opened = static_cast<uint8_t *>(malloc(VUD_MAX_RECORD));
    for (int op = 0; op < 256 && !in.empty() && t->end_code.load() == 0; op++) {
        uint8_t choice = in.byte();
        uint8_t channel = in.byte();
        if ((choice & 3) == 3) {
            // A write of the transport's own, so that acknowledgements find fragments.
            uint32_t len = in.u16();
            if (choice & 4) len *= 16;
            if (len > kBodyMax) len = kBodyMax;
            int32_t rc = vud_write(t, channel & 3, nullptr, 0, g_body, len, 0);
            FUZZ_CHECK(rc == VUD_OK || rc == VUD_TIMEOUT);
        } else {
            uint8_t kind = (choice & 3) == 0   ? VUD_DATA
                           : (choice & 3) == 1 ? (choice & 4 ? VUD_ACK_GAP : VUD_ACK)
                                               : VUD_KEEPALIVE;
            uint8_t c = channel & 7; // channels 4 to 7 are no channel at all
            // The sequence: near the receive point, near the send point, or any.
            uint32_t seq;
            switch ((choice >> 3) & 3) {
            case 0:
                seq = st.cum[c & 3] + static_cast<int8_t>(in.byte());
                break;
            case 1:
                seq = t->channels[c & 3].next_seq.load() - 1 - in.byte();
                break;
            default:
                seq = in.u32();
                break;
            }
            plain[0] = 1;
            plain[1] = kind;
            plain[2] = c;
            put_be32(plain + 3, seq);
            uint32_t len = VUD_INNER_HEADER;
            if (kind == VUD_DATA) {
                std::span<const uint8_t> payload = in.take(in.u16() % (VUD_FRAGMENT_SIZE + 8));
                memcpy(plain + len, payload.data(), payload.size());
                len += static_cast<uint32_t>(payload.size());
            } else {
                // Points: each channel's send point less a little, or any.
                for (uint32_t k = 0; k < VUD_CHANNELS; k++) {
                    uint8_t b = in.byte();
                    uint32_t point = b == 0xFF ? in.u32() : t->channels[k].next_seq.load() - b;
                    put_be32(plain + len, point);
                    len += 4;
                }
                if (choice & 0x80) len -= in.byte() % 17; // short points
            }
            size_t n = fuzz_seal(&peer_out, g_sealer, g_wire, plain, len, 0, record);
            if (n != 0) {
                int32_t event =
                    vud_thread_receive(t, &st, record, static_cast<uint32_t>(n), opened);
                vud_thread_tick(t, &st, event);
            }
        }
        g_clock->advance_ms(kSteps[(choice >> 5) % (sizeof kSteps / sizeof kSteps[0])]);
        if ((choice & 0x60) == 0x60) vud_thread_tick(t, &st, 2000); // an idle cycle
        read_all(t, read_size);
        check_sent(&peer_in);
    }
    int32_t end = t->end_code.load();
    FUZZ_CHECK(end == 0 || end == VUD_END_PROTOCOL || end == VUD_END_SILENT ||
               end == VUD_END_LATE_SILENT);
    free(opened);
    vud_crypto_free(&peer_out);
    vud_crypto_free(&peer_in);
    vud_destroy(t);
    check_sent(&peer_in);
    return 0;
}

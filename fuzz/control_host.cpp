// Messages from guests on channel 0 into the host's per-message step, both guests of a session
// made without its threads, in game mode or in desktop mode with the recording input backend.
// Each input ends both guests as their threads would; events, input and buffers are drained.
#include <stdlib.h>
#include <string.h>

#include "fuzz/fuzz_input.h"
#include "fuzz/session_fixture.h"
#include "session/control.h"
#include "session/host/host_guest.h"
#include "session/host/host_msg_step.h"
#include "session/host/host_session.h"

namespace {

constexpr int kGuests = 2;

} // namespace

// Input: a flags byte (bit 0 desktop mode, bits 1-2 the guest limit), a traits byte per guest
// (bit 0 owner, bits 1-3 gamepad, keyboard and mouse permissions), then steps: an op byte (bit 0
// the guest, bit 1 drain first) and a message (a 16-bit length, 0xFFFF for the rest of the
// input, and its bytes).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in{data, size};
    uint8_t flags = in.byte();
    host_session *s = fuzz_host_session(flags & 1);
    s->config_latest.maxGuests = (flags >> 1) & 3;
    host_msg_state *guests[kGuests];
    for (int i = 0; i < kGuests; i++)
        guests[i] = fuzz_host_guest(s, uint32_t(i + 1), in.byte());
    for (int steps = 0; !in.empty() && steps < 64; steps++) {
        uint8_t op = in.byte();
        if (op & 2) fuzz_host_drain();
        uint16_t n = in.u16();
        std::span<const uint8_t> bytes = n == 0xFFFF ? in.rest() : in.take(n);
        if (bytes.size() > CONTROL_BUFFER_SIZE) break;
        host_msg_state *t = guests[op & 1];
        // An ended guest's thread reads no more.
        if (t->guest->end_code.load() != 0) continue;
        // Exactly the message's size, so that a read past it is caught.
        auto *msg = static_cast<uint8_t *>(malloc(bytes.empty() ? 1 : bytes.size()));
        if (!bytes.empty()) memcpy(msg, bytes.data(), bytes.size());
        host_msg_step(t, msg, uint32_t(bytes.size()));
        free(msg);
    }
    for (host_msg_state *t : guests)
        fuzz_host_guest_end(t);
    FUZZ_CHECK(s->joined_count.load() == 0 && ZVK_ListFirst(s->guests) == nullptr);
    fuzz_host_drain();
    return 0;
}

// Messages from the host on channel 0, one after another, into the client's control-message
// step on a session made without its threads; the events and buffers they make are drained and
// checked after each input.
#include <stdlib.h>
#include <string.h>

#include "fuzz/fuzz_input.h"
#include "fuzz/session_fixture.h"
#include "session/client/client.h"
#include "session/client/client_steps.h"
#include "session/control.h"

namespace {

uint8_t *image_buffer() {
    static auto *buffer = static_cast<uint8_t *>(malloc(CLIENT_CURSOR_IMAGE_MAX));
    return buffer;
}

float as_float(uint32_t bits) {
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

} // namespace

// Input: a flags byte (bit 0 pngCursor), then steps: an op byte, and either a view (stream,
// width, height and scale bits for VobrinClientSetDimensions, op bit 7) or a message (a 16-bit
// length, 0xFFFF for the rest of the input, and its bytes).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in{data, size};
    VobrinInstance *inst = fuzz_instance();
    client_session *s = fuzz_client_session();
    s->config.pngCursor = in.byte() & 1;
    for (int steps = 0; !in.empty() && steps < 64; steps++) {
        uint8_t op = in.byte();
        if (op & 0x80) {
            uint8_t stream = in.byte();
            int32_t w = int32_t(in.u32()), h = int32_t(in.u32());
            (void)VobrinClientSetDimensions(inst, stream, w, h, as_float(in.u32()));
            continue;
        }
        uint16_t n = in.u16();
        std::span<const uint8_t> bytes = n == 0xFFFF ? in.rest() : in.take(n);
        if (bytes.size() > CONTROL_BUFFER_SIZE) return 0;
        // Exactly the message's size, so that a read past it is caught.
        auto *msg = static_cast<uint8_t *>(malloc(bytes.empty() ? 1 : bytes.size()));
        if (!bytes.empty()) memcpy(msg, bytes.data(), bytes.size());
        control_in decoded{};
        if (control_decode(CONTROL_TO_CLIENT, msg, uint32_t(bytes.size()), &decoded))
            client_on_message(s, decoded, image_buffer());
        free(msg);
    }
    fuzz_client_drain();
    // A goodbye with a code would end the thread's loop: the next input starts afresh.
    s->msg_end_code.store(0);
    s->host_goodbye.store(0);
    return 0;
}

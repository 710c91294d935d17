// WebSocket frames from the signalling service, into buffers large and small, until the
// connection would end.
#include <stdlib.h>

#include "fuzz/mem_stream.h"
#include "web/websocket.h"

namespace {

constexpr uint32_t kLarge[] = {16384, 65536, 1048576};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in{data, size};
    uint8_t choice = in.byte();
    // Small buffers of any size up to 127 bytes, or the sizes the signalling client uses.
    uint32_t buffer_size = choice & 0x80 ? kLarge[choice % 3] : choice;
    mem_stream s;
    mem_stream_init(&s, &in);
    net *n = mem_stream_net(&s);
    // Exactly the size asked for, so that a write past it is caught.
    auto *buffer = static_cast<uint8_t *>(malloc(buffer_size ? buffer_size : 1));
    for (int i = 0; i < 256; i++) {
        uint8_t opcode = 0xFF;
        int32_t rc = ws_read(n, buffer_size ? buffer : nullptr, buffer_size, &opcode, 0);
        if (rc >= 0) {
            FUZZ_CHECK(static_cast<uint32_t>(rc) <= buffer_size && opcode <= 0x0F);
        } else if (rc != TCP_ERR_TIMEOUT) {
            break; // the caller ends the connection
        }
    }
    free(buffer);
    net_destroy(n);
    return 0;
}

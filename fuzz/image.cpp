// Images a peer sends (cursor images), as any bytes: the decoder alone, then the client's cursor
// step with the bytes as the image of a host's cursor message, with pngCursor 0 and 1. The
// message gives the size a PNG's header declares, so that decoding is reached.
#include <stdlib.h>
#include <string.h>

#include "base/image.h"
#include "base/memory.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/session_fixture.h"
#include "session/client/client.h"
#include "session/client/client_steps.h"
#include "session/control.h"

namespace {

uint16_t png_dimension(const uint8_t *data, size_t size, size_t at) {
    if (size < at + 4) return 1;
    uint32_t v = uint32_t(data[at]) << 24 | data[at + 1] << 16 | data[at + 2] << 8 | data[at + 3];
    return v > 0xFFFF ? 0xFFFF : uint16_t(v);
}

void cursor_step(const uint8_t *data, size_t size) {
    if (size + CONTROL_CURSOR_HEAD_SIZE > CONTROL_BUFFER_SIZE) return;
    control_cursor cursor{};
    cursor.image_size = uint32_t(size);
    cursor.width = png_dimension(data, size, 16);
    cursor.height = png_dimension(data, size, 20);
    cursor.x = 10;
    cursor.y = 20;
    cursor.flags = CONTROL_CURSOR_NEW_IMAGE;
    control_out m = control_cursor_message(0, &cursor, data);
    // The message as the reader hands it over, exactly its size.
    uint64_t len = m.head_len + m.body_len;
    auto *msg = static_cast<uint8_t *>(malloc(len));
    memcpy(msg, m.head, m.head_len);
    if (m.body_len != 0) memcpy(msg + m.head_len, m.body, m.body_len);
    control_in in{};
    if (control_decode(CONTROL_TO_CLIENT, msg, uint32_t(len), &in)) {
        static auto *image = static_cast<uint8_t *>(malloc(CLIENT_CURSOR_IMAGE_MAX));
        client_session *s = fuzz_client_session();
        for (uint8_t png = 0; png < 2; png++) {
            s->config.pngCursor = png;
            client_on_cursor(s, in, image);
        }
    }
    free(msg);
    fuzz_client_drain();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > INT32_MAX) return 0;
    int32_t width = 0;
    int32_t height = 0;
    uint8_t *pixels = ZVK_DecompressImage(data, static_cast<int32_t>(size), &width, &height);
    if (pixels != nullptr) {
        FUZZ_CHECK(width > 0 && height > 0);
        // Every pixel is there: the last one is readable.
        volatile uint8_t last = pixels[uint64_t(width) * uint64_t(height) * 4 - 1];
        (void)last;
        ZVK_Free(pixels);
    }
    cursor_step(data, size);
    return 0;
}

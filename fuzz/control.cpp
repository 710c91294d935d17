// Control messages of either direction as a peer may frame them, through the decoder and the
// readers of their texts.
#include <string.h>

#include "base/memory.h"
#include "fuzz/fuzz_input.h"
#include "session/control.h"

// The first byte only picks the direction and the rest is the message, so a 14-byte input decodes
// as 13 bytes. The decoder reads the input in place, without a copy.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > CONTROL_BUFFER_SIZE) return 0;
    control_dir dir = data[0] & 1 ? CONTROL_TO_CLIENT : CONTROL_TO_HOST;
    const uint8_t *msg = data + 1;
    uint32_t len = static_cast<uint32_t>(size - 1);
    control_in in;
    if (!control_decode(dir, msg, len, &in)) return 0;
    FUZZ_CHECK(in.row != nullptr && in.row->type == msg[12]);
    const uint8_t *end = msg + len;
    switch (in.row->kind) {
    case CONTROL_KIND_TEXT:
        // The length is tested before the terminator because text_len - 1 would wrap on an empty
        // text.
        FUZZ_CHECK(in.text_len >= 1 &&
                   reinterpret_cast<const uint8_t *>(in.text) + in.text_len <= end);
        FUZZ_CHECK(in.text[in.text_len - 1] == '\0');
        if (in.header.type == CONTROL_GUEST_LIST) {
            VobrinGuest *guests = nullptr;
            uint32_t count = 0;
            if (control_guests_from_json(in.text, &guests, &count)) {
                FUZZ_CHECK((count == 0) == (guests == nullptr));
                for (uint32_t i = 0; i < count; i++) {
                    // memchr stops at the array's size, so a name without a terminator fails the
                    // check instead of being read past its end.
                    FUZZ_CHECK(memchr(guests[i].name, 0, sizeof guests[i].name) != nullptr);
                    FUZZ_CHECK(memchr(guests[i].externalID, 0, sizeof guests[i].externalID) !=
                               nullptr);
                }
            }
            // Runs after a failed parse too, so guests starts out null.
            ZVK_Free(guests);
        }
        break;
    case CONTROL_KIND_SETTINGS: {
        // Unlike the text kind, no terminator is checked here, and the parser gets the length.
        FUZZ_CHECK(reinterpret_cast<const uint8_t *>(in.text) + in.text_len <= end);
        control_settings settings;
        (void)control_settings_from_json(in.text, in.text_len, &settings);
        break;
    }
    case CONTROL_KIND_CURSOR:
        if (in.image != nullptr) {
            // The declared size is held against the bytes after the fixed head, then against the
            // message's end from where the image really starts.
            FUZZ_CHECK(in.cursor.image_size <= len - CONTROL_CURSOR_HEAD_SIZE);
            FUZZ_CHECK(in.image + in.cursor.image_size <= end);
        }
        break;
    default:
        break;
    }
    return 0;
}

// Images a peer sends (cursor images), as any bytes.
#include "base/image.h"
#include "base/memory.h"
#include "fuzz/fuzz_input.h"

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
    return 0;
}

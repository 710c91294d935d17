#include "base/image.h"

#include <limits.h>
#include <math.h>
#include <string.h>

#include <algorithm>

#include "base/log.h"
#include "base/memory.h"

// stb is compiled here, privately, so that its memory comes from the base allocator (exhausted
// memory ends the process as everywhere else) and only these four formats are ever parsed.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STBI_MALLOC(size) ZVK_Alloc(1, (size))
#define STBI_REALLOC(mem, size) ZVK_Realloc((mem), 1, (size))
#define STBI_FREE(mem) ZVK_Free(mem)

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#define STBIW_MALLOC(size) ZVK_Alloc(1, (size))
#define STBIW_REALLOC(mem, size) ZVK_Realloc((mem), 1, (size))
#define STBIW_FREE(mem) ZVK_Free(mem)

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

namespace {

struct zvk_image_output {
    uint8_t *data;
    uint64_t size;
    uint64_t capacity;
};

void zvk_image_write_func(void *context, void *piece, int length) {
    auto *out = static_cast<zvk_image_output *>(context);
    if (length <= 0) return;
    uint64_t need = out->size + static_cast<uint64_t>(length);
    if (need > out->capacity) {
        // The BMP and JPEG writers hand over many small pieces.
        uint64_t capacity = out->capacity ? out->capacity : 4096;
        while (capacity < need)
            capacity *= 2;
        out->data = static_cast<uint8_t *>(ZVK_Realloc(out->data, capacity, 1));
        out->capacity = capacity;
    }
    memcpy(out->data + out->size, piece, static_cast<size_t>(length));
    out->size = need;
}

// stb computes sizes and strides in int.
bool zvk_image_fits_stb(uint32_t width, uint32_t height) {
    return static_cast<uint64_t>(width) * height * 4 <= INT_MAX;
}

// This stb release trusts the code counts of a JPEG Huffman table: a table that declares more
// than 256 codes overflows the decoder's table record. Walk the file's marker segments as stb
// does and refuse such a table before stb sees it.
bool zvk_jpeg_tables_fit(const uint8_t *p, size_t n) {
    // stb takes fill bytes before a marker, the start-of-image marker too.
    size_t i = 1;
    while (i < n && p[i] == 0xff)
        i++;
    if (n < 2 || p[0] != 0xff || i == n || p[i] != 0xd8) return true;
    auto at = [&](size_t i) -> uint32_t { return i < n ? p[i] : 0; }; // stb reads 0 past the end
    i++;
    while (i + 1 < n) {
        if (p[i] != 0xff) { // entropy-coded data
            i++;
            continue;
        }
        uint32_t m = p[i + 1];
        if (m == 0xff) { // fill byte
            i++;
            continue;
        }
        if (m == 0xd9) return true;
        if (m == 0x00 || m == 0x01 || m == 0xd8 || (m >= 0xd0 && m <= 0xd7)) {
            i += 2;
            continue;
        }
        int64_t len = at(i + 2) << 8 | at(i + 3);
        if (m == 0xc4) {
            int64_t left = len - 2;
            size_t j = i + 4;
            while (left > 0) {
                int64_t codes = 0;
                for (size_t k = 1; k <= 16; k++)
                    codes += at(j + k);
                if (codes > 256) return false;
                j += 17 + static_cast<size_t>(codes);
                left -= 17 + codes;
            }
        }
        i += len >= 2 ? static_cast<size_t>(2 + len) : 2;
    }
    return true;
}

// Walks a PNG's chunks as stb walks them, up to IEND. This stb release sizes its image-data
// buffer from the length a chunk declares before it reads the chunk, doubling up to it, so a few
// bytes declaring a chunk of 2 GB have it allocate 2 GB: a chunk that runs past the end of the
// file, which stb refuses once it gets there, is refused here first. It also copies an
// image-data chunk of no bytes that comes before any data into a buffer it has not made yet;
// such chunks carry nothing, and a PNG that has any is decoded from a copy without them (*copy,
// NULL when there is no need).
bool zvk_png_chunks_fit(const uint8_t *p, size_t n, uint8_t **copy, size_t *copy_n) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    *copy = nullptr;
    if (n < 8 || memcmp(p, kSignature, 8) != 0) return true;
    auto length = [&](size_t at) {
        return uint64_t{p[at]} << 24 | uint64_t{p[at + 1]} << 16 | p[at + 2] << 8 | p[at + 3];
    };
    auto is = [&](size_t at, const char *type) { return memcmp(p + at + 4, type, 4) == 0; };
    bool empty_data = false;
    for (size_t at = 8; at + 8 <= n && !is(at, "IEND"); at += 12 + length(at)) {
        if (length(at) > n - at - 8) return false;
        empty_data = empty_data || (length(at) == 0 && is(at, "IDAT"));
    }
    if (!empty_data) return true;
    auto *out = static_cast<uint8_t *>(ZVK_Alloc(n, 1));
    memcpy(out, p, 8);
    size_t at = 8, kept = 8;
    while (at + 8 <= n && !is(at, "IEND")) {
        // The last chunk's check value may be cut short.
        size_t whole = std::min<size_t>(12 + length(at), n - at);
        if (length(at) != 0 || !is(at, "IDAT")) {
            memcpy(out + kept, p + at, whole);
            kept += whole;
        }
        at += whole;
    }
    memcpy(out + kept, p + at, n - at);
    *copy = out;
    *copy_n = kept + (n - at);
    return true;
}

// The size an image declares is the sender's to choose: a few bytes of GIF header ask stb for
// nine bytes of memory per declared pixel before a single pixel is read, and a few kilobytes of
// JPEG have it decode every declared pixel from nothing. 2048 x 2048 is far beyond any image this
// system exchanges (cursors), and keeps both within a fraction of a second and a gigabyte.
constexpr uint64_t kMaxDecodedPixels = uint64_t{1} << 22;

bool zvk_image_size_fits(const void *data, int32_t size) {
    int w = 0, h = 0, channels = 0;
    // An image whose head stb cannot read fails in the decode itself, with stb's reason.
    if (!stbi_info_from_memory(static_cast<const stbi_uc *>(data), size, &w, &h, &channels))
        return true;
    return static_cast<uint64_t>(w) * static_cast<uint64_t>(h) <= kMaxDecodedPixels;
}

} // namespace

uint8_t *ZVK_DecompressImage(const void *data, int32_t size, int32_t *width, int32_t *height) {
    int w = 0, h = 0, channels = 0;
    stbi_uc *pixels = nullptr;
    uint8_t *cleaned = nullptr;
    size_t cleaned_size = 0;
    if (data != nullptr && size > 0 &&
        !zvk_jpeg_tables_fit(static_cast<const uint8_t *>(data), static_cast<size_t>(size))) {
        ZVK_Log("ZVK_DecompressImage", "%s", "bad DHT header");
    } else if (data != nullptr && size > 0 && !zvk_image_size_fits(data, size)) {
        ZVK_Log("ZVK_DecompressImage", "%s", "too large");
    } else if (data != nullptr && size > 0 &&
               !zvk_png_chunks_fit(static_cast<const uint8_t *>(data), static_cast<size_t>(size),
                                   &cleaned, &cleaned_size)) {
        ZVK_Log("ZVK_DecompressImage", "%s", "PNG chunk past the end");
    } else if (data != nullptr && size > 0) {
        stbi__g_failure_reason = nullptr;
        const void *file = cleaned != nullptr ? cleaned : data;
        int file_size = cleaned != nullptr ? static_cast<int>(cleaned_size) : size;
        // stbi_load_from_memory hands 16-bit PNGs back as 8-bit, keeping each sample's high
        // byte.
        pixels = stbi_load_from_memory(static_cast<const stbi_uc *>(file), file_size, &w, &h,
                                       &channels, 4);
        ZVK_Free(cleaned);
        if (pixels == nullptr && stbi_failure_reason() != nullptr)
            ZVK_Log("ZVK_DecompressImage", "%s", stbi_failure_reason());
        // This stb release decodes a BMP of no rows or columns into an empty buffer: no image.
        if (pixels != nullptr && (w <= 0 || h <= 0)) {
            ZVK_Log("ZVK_DecompressImage", "%s", "no pixels");
            stbi_image_free(pixels);
            pixels = nullptr;
        }
    }
    if (pixels == nullptr) {
        ZVK_Log("ZVK_DecompressImage", "'stbi_load_from_memory' failed");
        return nullptr;
    }
    *width = w;
    *height = h;
    return pixels;
}

uint8_t *ZVK_CropImage(const uint8_t *image, uint32_t target_width, uint32_t target_height,
                       uint32_t *width, uint32_t *height) {
    uint32_t w = *width, h = *height;
    if (image == nullptr || w == 0 || h == 0) return nullptr;

    float s = 1.0f;
    long sw = w, sh = h;
    if (w < target_width) {
        s = static_cast<float>(target_width) / static_cast<float>(w);
        sw = target_width;
        sh = lrintf(static_cast<float>(h) * s);
    }
    if (sh < static_cast<long>(target_height)) {
        float t = static_cast<float>(target_height) / static_cast<float>(sh);
        sw = lrintf(static_cast<float>(sw) * t);
        sh = target_height;
        s *= t;
    }
    long cols = 0, rows = 0;
    if (target_width != 0 && sw > static_cast<long>(target_width))
        cols = lrintf(static_cast<float>(sw - target_width) / s);
    if (target_height != 0 && sh > static_cast<long>(target_height))
        rows = lrintf(static_cast<float>(sh - target_height) / s);
    // Rounding must never cut more than there is.
    if (cols > static_cast<long>(w)) cols = w;
    if (rows > static_cast<long>(h)) rows = h;
    if (cols <= 0 && rows <= 0) return nullptr;
    if (cols < 0) cols = 0;
    if (rows < 0) rows = 0;

    uint32_t nw = w - static_cast<uint32_t>(cols);
    uint32_t nh = h - static_cast<uint32_t>(rows);
    uint32_t x0 = static_cast<uint32_t>(cols) / 2;
    uint32_t y0 = static_cast<uint32_t>(rows) / 2;
    auto *out = static_cast<uint8_t *>(ZVK_Alloc(static_cast<uint64_t>(nw) * nh * 4 + 1, 1));
    for (uint32_t y = 0; y < nh; y++)
        memcpy(out + static_cast<uint64_t>(y) * nw * 4,
               image + (static_cast<uint64_t>(y0 + y) * w + x0) * 4, static_cast<size_t>(nw) * 4);
    *width = nw;
    *height = nh;
    return out;
}

uint8_t *ZVK_CompressImage(uint32_t method, const uint8_t *image, uint32_t width, uint32_t height,
                           uint64_t *size) {
    zvk_image_output out = {};
    int ok = 0;
    if (image != nullptr && zvk_image_fits_stb(width, height)) {
        int w = static_cast<int>(width), h = static_cast<int>(height);
        switch (method) {
        case ZVK_IMAGE_PNG:
            ok = stbi_write_png_to_func(zvk_image_write_func, &out, w, h, 4, image, w * 4);
            break;
        case ZVK_IMAGE_JPEG:
            ok = stbi_write_jpg_to_func(zvk_image_write_func, &out, w, h, 4, image, 90);
            break;
        case ZVK_IMAGE_BMP: {
            // Given 4 components stb writes a 32-bit file with alpha; the file here is 24-bit
            // with alpha dropped.
            uint64_t pixels = static_cast<uint64_t>(width) * height;
            auto *rgb = static_cast<uint8_t *>(ZVK_Alloc(pixels * 3 + 1, 1));
            for (uint64_t i = 0; i < pixels; i++)
                memcpy(rgb + i * 3, image + i * 4, 3);
            ok = stbi_write_bmp_to_func(zvk_image_write_func, &out, w, h, 3, rgb);
            ZVK_Free(rgb);
            break;
        }
        default:
            break;
        }
    }
    if (!ok) {
        ZVK_Log("ZVK_CompressImage", "'stbi_write_xxx_to_func' failed");
        ZVK_Free(out.data);
        *size = 0;
        return nullptr;
    }
    *size = out.size;
    return out.data;
}

uint8_t *ZVK_Compress(const void *data, int32_t size, uint64_t *out_size) {
    int length = 0;
    unsigned char *stream = nullptr;
    if (size == 0) {
        // stb's compressor leaves out the deflate block for empty input, which no inflater
        // accepts; this is the stream it means: one empty fixed-Huffman block, Adler-32 of 1.
        static const uint8_t kEmpty[] = {0x78, 0x5e, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
        *out_size = sizeof kEmpty;
        return static_cast<uint8_t *>(ZVK_MemDup(kEmpty, sizeof kEmpty));
    }
    if (size > 0 && data != nullptr) {
        // stb reads the input only; its signature just lacks the const.
        auto *in = static_cast<unsigned char *>(const_cast<void *>(data));
        stream = stbi_zlib_compress(in, size, &length, 0);
    }
    if (stream == nullptr) {
        ZVK_Log("ZVK_Compress", "'stbi_zlib_compress' failed");
        *out_size = 0;
        return nullptr;
    }
    *out_size = static_cast<uint64_t>(length);
    return stream;
}

uint8_t *ZVK_Decompress(const void *data, int32_t size, uint64_t *out_size) {
    int length = 0;
    char *plain = nullptr;
    if (data != nullptr && size > 0) {
        stbi__g_failure_reason = nullptr;
        // Starts at 16,384 bytes and grows; the zlib header is checked.
        plain = stbi_zlib_decode_malloc(static_cast<const char *>(data), size, &length);
        if (plain == nullptr && stbi_failure_reason() != nullptr)
            ZVK_Log("ZVK_Decompress", "%s", stbi_failure_reason());
    }
    if (plain == nullptr) {
        ZVK_Log("ZVK_Decompress", "'stbi_zlib_decode_malloc' failed");
        *out_size = 0;
        return nullptr;
    }
    *out_size = static_cast<uint64_t>(length);
    return reinterpret_cast<uint8_t *>(plain);
}

/*
 * Turns bytes into text and back, and computes checksums, digests and bounded random numbers. The
 * encoders write whole units only and stop with a log entry when the next unit and a terminator
 * would not fit, so truncated output is still a valid string. File digests and random numbers rest
 * on the file and crypto helpers; the rest needs no shared mutable state.
 */
#include "base/text.h"

#include <string.h>

#include "base/crypto.h"
#include "base/file.h"
#include "base/log.h"
#include "base/memory.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each ASCII character as a hex digit; every other character counts as 0.
constexpr struct HexTable {
    uint8_t v[128] = {};
    constexpr HexTable() {
        for (int c = '0'; c <= '9'; c++)
            v[c] = static_cast<uint8_t>(c - '0');
        for (int c = 'a'; c <= 'f'; c++)
            v[c] = static_cast<uint8_t>(c - 'a' + 10);
        for (int c = 'A'; c <= 'F'; c++)
            v[c] = static_cast<uint8_t>(c - 'A' + 10);
    }
} kHexValues;

} // namespace

void ZVK_BytesToHex(const uint8_t *bytes, size_t size, char *hex, size_t hexSize) {
    if (hexSize == 0) return;
    size_t pos = 0;
    for (size_t i = 0; i < size; i++) {
        // Two digits and the terminator must fit. A hexSize of 5 takes two bytes: at pos 4 the sum
        // 6 reaches the limit and the loop stops.
        if (pos + 2 >= hexSize) {
            ZVK_Log("ZVK_BytesToHex", "'hex' not large enough, truncated");
            break;
        }
        hex[pos] = kHexDigits[bytes[i] >> 4];
        hex[pos + 1] = kHexDigits[bytes[i] & 0x0f];
        pos += 2;
    }
    hex[pos] = '\0';
}

// A digit's position decides its place, so separators are not skipped but use up a position. An
// odd length leaves the last low half zero: "abc" gives AB C0. Bytes beyond the input keep their
// old content.
void ZVK_HexToBytes(const char *hex, uint8_t *bytes, size_t size) {
    size_t len = strlen(hex);
    for (size_t k = 0; k < len; k++) {
        // Read as unsigned: a byte at or above 0x80 must never index the table.
        unsigned char c = static_cast<unsigned char>(hex[k]);
        if (c >= 0x80) continue;
        size_t index = k / 2;
        if (index >= size) {
            ZVK_Log("ZVK_HexToBytes", "'bytes' not large enough, truncated");
            return;
        }
        uint8_t value = kHexValues.v[c];
        // The high digit assigns and so clears the old byte; the low digit is then merged in.
        if (k % 2 == 0)
            bytes[index] = static_cast<uint8_t>(value << 4);
        else
            bytes[index] |= value;
    }
}

void ZVK_BytesToBase64(const uint8_t *bytes, size_t size, char *b64, size_t b64Size) {
    if (b64Size == 0) return;
    // The zero fill supplies the terminator for every way out of the loop.
    memset(b64, 0, b64Size);
    size_t pos = 0;
    for (size_t i = 0; i < size; i += 3) {
        // A full encoding needs four characters per started group of three bytes, plus one: 4
        // bytes need a b64Size of 9.
        if (pos + 4 >= b64Size) {
            ZVK_Log("ZVK_BytesToBase64", "'b64' not large enough, truncated");
            return;
        }
        size_t left = size - i;
        uint32_t b1 = bytes[i];
        uint32_t b2 = left > 1 ? bytes[i + 1] : 0;
        uint32_t b3 = left > 2 ? bytes[i + 2] : 0;
        // The single byte 0x4D gives the indexes 19 and 16, then two pads: "TQ==".
        b64[pos] = kBase64[b1 >> 2];
        b64[pos + 1] = kBase64[((b1 & 0x03) << 4) | (b2 >> 4)];
        b64[pos + 2] = left > 1 ? kBase64[((b2 & 0x0f) << 2) | (b3 >> 6)] : '=';
        b64[pos + 3] = left > 2 ? kBase64[b3 & 0x3f] : '=';
        pos += 4;
    }
}

uint32_t ZVK_CRC32(const void *data, size_t size) {
    // Built per call: no shared table, nothing to initialise.
    uint32_t table[256];
    // Each entry is the effect of shifting one byte value through the reflected polynomial, so the
    // main loop can take a byte per step instead of a bit.
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; i++)
        crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    // Empty input gives 0, as the start value cancels out here.
    return crc ^ 0xFFFFFFFFu;
}

// Wraps modulo 2^32. "a" gives 5381 * 33 + 97 = 177670, and an empty string gives 5381.
uint32_t ZVK_DJB2(const char *str) {
    uint32_t h = 5381;
    // Characters count as signed bytes, so 0x80-0xFF add their value minus 256.
    for (const char *p = str; *p != '\0'; p++)
        h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    return h;
}

bool ZVK_DigestFile(uint32_t type, const char *path, const void *key, size_t keySize, void *out,
                    size_t outSize) {
    uint64_t size = 0;
    void *data = ZVK_ReadFile(path, &size);
    // On a failed read, out is left untouched.
    if (data == nullptr) return false;
    ZVK_Digest(type, data, size, key, keySize, out, outSize);
    ZVK_Free(data);
    return true;
}

uint32_t ZVK_RandomUInt(uint32_t minVal, uint32_t maxVal) {
    // Also keeps the modulus below from being zero.
    if (minVal >= maxVal) {
        ZVK_Log("ZVK_RandomUInt", "'minVal' can not be >= maxVal");
        return minVal;
    }
    uint32_t r = 0;
    ZVK_RandomBytes(&r, sizeof r);
    // maxVal itself is excluded: with bounds 10 and 13, r = 7 gives 10 + 7 % 3 = 11.
    return minVal + r % (maxVal - minVal);
}

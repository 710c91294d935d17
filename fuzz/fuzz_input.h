#pragma once
// A fuzz input read as a sequence of choices: small numbers taken from the front, byte runs after
// them. An input that runs out yields zeros and empty runs, so every prefix is a valid input.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <span>

struct fuzz_input {
    const uint8_t *data;
    size_t size;

    bool empty() const { return size == 0; }
    uint8_t byte() {
        if (size == 0) return 0;
        uint8_t b = *data++;
        size--;
        return b;
    }
    uint16_t u16() { return static_cast<uint16_t>(byte() << 8 | byte()); }
    uint32_t u32() { return uint32_t{u16()} << 16 | u16(); }
    uint64_t u64() { return uint64_t{u32()} << 32 | u32(); }
    std::span<const uint8_t> take(size_t n) {
        if (n > size) n = size;
        std::span<const uint8_t> out(data, n);
        data += n;
        size -= n;
        return out;
    }
    std::span<const uint8_t> rest() { return take(size); }
};

// Fuzz targets end the process on a broken promise of the code under test, so that the fuzzer
// keeps the input.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) fuzz_fail(#cond, __FILE__, __LINE__);                                         \
    } while (0)
[[noreturn]] void fuzz_fail(const char *what, const char *file, int line);

/*
 * Converts integers between host and big-endian order, swapping on little-endian builds and
 * passing values through on others. The load and store helpers combine that conversion with a byte
 * copy, so callers can work on packed data at any offset without knowing the host's order.
 */
#pragma once
// Byte order, aligned allocation, text conversion, shared objects, executable path, host name.
#include <stdint.h>
#include <wchar.h>

// The memory is released with ZVK_FreeAligned.
void *ZVK_AllocAligned(uint64_t size, uint64_t alignment);
void ZVK_FreeAligned(void *mem);

inline uint16_t ZVK_Swap16(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t ZVK_Swap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t ZVK_Swap64(uint64_t v) { return __builtin_bswap64(v); }

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// On this branch 0x1234 becomes 0x3412, which lies in memory as the bytes 12 34.
inline uint16_t ZVK_HostToBE16(uint16_t v) { return ZVK_Swap16(v); }
inline uint32_t ZVK_HostToBE32(uint32_t v) { return ZVK_Swap32(v); }
inline uint64_t ZVK_HostToBE64(uint64_t v) { return ZVK_Swap64(v); }
#else
inline uint16_t ZVK_HostToBE16(uint16_t v) { return v; }
inline uint32_t ZVK_HostToBE32(uint32_t v) { return v; }
inline uint64_t ZVK_HostToBE64(uint64_t v) { return v; }
#endif
// Swapping twice restores the value, so one function serves both directions.
inline uint16_t ZVK_BEToHost16(uint16_t v) { return ZVK_HostToBE16(v); }
inline uint32_t ZVK_BEToHost32(uint32_t v) { return ZVK_HostToBE32(v); }
inline uint64_t ZVK_BEToHost64(uint64_t v) { return ZVK_HostToBE64(v); }

// Big-endian fields read from and written to unaligned wire bytes.
inline uint16_t zvk_load_be16(const void *p) {
    uint16_t v;
    // Copied rather than read through a cast pointer, because p may be misaligned for the type.
    // The bytes 12 34 give 0x1234 on either kind of host.
    __builtin_memcpy(&v, p, 2);
    return ZVK_BEToHost16(v);
}
inline uint32_t zvk_load_be32(const void *p) {
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return ZVK_BEToHost32(v);
}
inline uint64_t zvk_load_be64(const void *p) {
    uint64_t v;
    __builtin_memcpy(&v, p, 8);
    return ZVK_BEToHost64(v);
}
inline void zvk_store_be16(void *p, uint16_t v) {
    v = ZVK_HostToBE16(v);
    __builtin_memcpy(p, &v, 2);
}
inline void zvk_store_be32(void *p, uint32_t v) {
    v = ZVK_HostToBE32(v);
    __builtin_memcpy(p, &v, 4);
}
inline void zvk_store_be64(void *p, uint64_t v) {
    v = ZVK_HostToBE64(v);
    __builtin_memcpy(p, &v, 8);
}

// max is the size of out with the terminator included, in bytes here and in wide characters for
// ZVK_MultiToWide.
bool ZVK_WideToMulti(const wchar_t *wide, char *out, uint64_t max);
bool ZVK_MultiToWide(const char *multi, wchar_t *out, uint32_t max);

void *ZVK_SOLoad(const char *path);
void *ZVK_SOGetSymbol(void *handle, const char *name);
void ZVK_SOUnload(void **handle);

// Both names point to per-thread storage that the caller must not free.
const char *zvk_proc_name(void);
const char *ZVK_Hostname(void);

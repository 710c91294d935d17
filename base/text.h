#pragma once
// Hex, base64, CRC-32, djb2, whole-file digests and random integers in a range.
#include <stddef.h>
#include <stdint.h>

void ZVK_BytesToHex(const uint8_t *bytes, size_t size, char *hex, size_t hexSize);
void ZVK_HexToBytes(const char *hex, uint8_t *bytes, size_t size);
void ZVK_BytesToBase64(const uint8_t *bytes, size_t size, char *b64, size_t b64Size);
uint32_t ZVK_CRC32(const void *data, size_t size);
uint32_t ZVK_DJB2(const char *str);
bool ZVK_DigestFile(uint32_t type, const char *path, const void *key, size_t keySize, void *out,
                    size_t outSize);
uint32_t ZVK_RandomUInt(uint32_t minVal, uint32_t maxVal);

#pragma once
// Whole images and whole zlib streams in memory. Images are 8-bit RGBA, rows top to bottom
// without padding. Every returned buffer is the caller's, released with ZVK_Free.
#include <stdint.h>

// Methods of ZVK_CompressImage.
enum {
    ZVK_IMAGE_PNG = 1,
    ZVK_IMAGE_JPEG = 2,
    ZVK_IMAGE_BMP = 3,
};

// Decodes a PNG, JPEG, BMP or GIF image to RGBA; NULL on failure.
uint8_t *ZVK_DecompressImage(const void *data, int32_t size, int32_t *width, int32_t *height);
// Cuts the borders so that the image, scaled up to cover the target, fits it exactly (a target
// dimension of 0 is not cut). NULL, with width and height unchanged, when nothing is cut.
uint8_t *ZVK_CropImage(const uint8_t *image, uint32_t target_width, uint32_t target_height,
                       uint32_t *width, uint32_t *height);
// The whole encoded file; NULL on failure.
uint8_t *ZVK_CompressImage(uint32_t method, const uint8_t *image, uint32_t width, uint32_t height,
                           uint64_t *size);
// A zlib stream (RFC 1950) of the data; NULL with size 0 on failure.
uint8_t *ZVK_Compress(const void *data, int32_t size, uint64_t *out_size);
// The inflated bytes of a zlib stream; NULL with size 0 on failure.
uint8_t *ZVK_Decompress(const void *data, int32_t size, uint64_t *out_size);

#pragma once
// For the platform's own code: textures over memory that another object owns (pixel buffers), and
// the bytes of a texture, as the GPU would see them.
#include "Metal/Metal.h"

// A texture (+1) of format, width and height over bytes with bytes_per_row; owner is retained for
// the life of the texture (objc_retain/objc_release are not used for it: release(owner) is
// called at the end). NULL for an unknown format.
id mtl_texture_over(id device, MTLPixelFormat format, NSUInteger width, NSUInteger height,
                    void *bytes, NSUInteger bytes_per_row, void (*release)(void *), void *owner);
// Bytes per pixel of a format, 0 for one the stand-in does not know.
NSUInteger mtl_bytes_per_pixel(MTLPixelFormat format);
// The memory of a texture (NULL for private storage) and its row pitch.
unsigned char *mtl_texture_bytes(id texture, NSUInteger *bytes_per_row);
// Registers the device's methods over IOSurfaces (mtl_iosurface.cpp).
void mtl_add_iosurface_methods(Class device);

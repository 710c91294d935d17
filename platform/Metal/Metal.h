#pragma once
// Metal, stood in for on the CPU: devices, command queues and buffers, blit encoders whose copies
// run when their command buffer is committed, and textures that hold real memory. Objects are
// driven through objc_send with the platform's selectors; Metal's usage rules are checked and a
// broken one aborts with its name.
#include "objc/runtime.h"

typedef NSUInteger MTLPixelFormat;
enum : NSUInteger {
    MTLPixelFormatInvalid = 0,
    MTLPixelFormatR8Unorm = 10,
    MTLPixelFormatRG8Unorm = 30,
    MTLPixelFormatRGBA8Unorm = 70,
    MTLPixelFormatBGRA8Unorm = 80,
};

typedef NSUInteger MTLStorageMode;
enum : NSUInteger {
    MTLStorageModeShared = 0,
    MTLStorageModeManaged = 1,
    MTLStorageModePrivate = 2,
};

typedef NSUInteger MTLCommandBufferStatus;
enum : NSUInteger {
    MTLCommandBufferStatusNotEnqueued = 0,
    MTLCommandBufferStatusEnqueued = 1,
    MTLCommandBufferStatusCommitted = 2,
    MTLCommandBufferStatusScheduled = 3,
    MTLCommandBufferStatusCompleted = 4,
    MTLCommandBufferStatusError = 5,
};

typedef struct MTLOrigin {
    NSUInteger x, y, z;
} MTLOrigin;
typedef struct MTLSize {
    NSUInteger width, height, depth;
} MTLSize;
typedef struct MTLRegion {
    MTLOrigin origin;
    MTLSize size;
} MTLRegion;
static_assert(sizeof(MTLOrigin) == 24 && sizeof(MTLSize) == 24 && sizeof(MTLRegion) == 48);

static inline MTLOrigin MTLOriginMake(NSUInteger x, NSUInteger y, NSUInteger z) {
    return MTLOrigin{x, y, z};
}
static inline MTLSize MTLSizeMake(NSUInteger w, NSUInteger h, NSUInteger d) {
    return MTLSize{w, h, d};
}
static inline MTLRegion MTLRegionMake2D(NSUInteger x, NSUInteger y, NSUInteger w, NSUInteger h) {
    return MTLRegion{{x, y, 0}, {w, h, 1}};
}

extern "C" {
// The system's device (+1).
id MTLCreateSystemDefaultDevice(void);
}

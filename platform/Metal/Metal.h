#pragma once
// Metal, stood in for on the CPU: devices, command queues and buffers, blit encoders whose copies
// run when their command buffer is committed, textures and buffers that hold real memory, shader
// libraries, pipelines and render encoders whose passes are recorded (and, for the video
// shader's interface, executed) at commit. Objects are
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

// What render passes take by value.
typedef struct MTLViewport {
    double originX, originY, width, height, znear, zfar;
} MTLViewport;
typedef struct MTLScissorRect {
    NSUInteger x, y, width, height;
} MTLScissorRect;
typedef struct MTLClearColor {
    double red, green, blue, alpha;
} MTLClearColor;
static_assert(sizeof(MTLViewport) == 48 && sizeof(MTLScissorRect) == 32 &&
              sizeof(MTLClearColor) == 32);

static inline MTLClearColor MTLClearColorMake(double r, double g, double b, double a) {
    return MTLClearColor{r, g, b, a};
}

enum : NSUInteger {
    MTLCPUCacheModeDefaultCache = 0,
    MTLCPUCacheModeWriteCombined = 1,
};
// Buffer options: the CPU cache mode, and the storage mode shifted by 4.
enum : NSUInteger {
    MTLResourceCPUCacheModeWriteCombined = 1,
    MTLResourceStorageModeShared = 0,
    MTLResourceStorageModePrivate = MTLStorageModePrivate << 4,
};
enum : NSUInteger {
    MTLLoadActionDontCare = 0,
    MTLLoadActionLoad = 1,
    MTLLoadActionClear = 2,
};
enum : NSUInteger {
    MTLStoreActionDontCare = 0,
    MTLStoreActionStore = 1,
};
enum : NSUInteger {
    MTLVertexFormatUChar4 = 3,
    MTLVertexFormatUChar4Normalized = 9,
    MTLVertexFormatFloat2 = 29,
};
enum : NSUInteger {
    MTLVertexStepFunctionConstant = 0,
    MTLVertexStepFunctionPerVertex = 1,
};
enum : NSUInteger {
    MTLSamplerMinMagFilterNearest = 0,
    MTLSamplerMinMagFilterLinear = 1,
};
enum : NSUInteger {
    MTLSamplerAddressModeClampToEdge = 0,
};
enum : NSUInteger {
    MTLBlendOperationAdd = 0,
};
enum : NSUInteger {
    MTLBlendFactorSourceAlpha = 4,
    MTLBlendFactorOneMinusSourceAlpha = 5,
};
enum : NSUInteger {
    MTLPrimitiveTypeTriangle = 3,
};
enum : NSUInteger {
    MTLIndexTypeUInt16 = 0,
    MTLIndexTypeUInt32 = 1,
};

extern "C" {
// The system's device (+1).
id MTLCreateSystemDefaultDevice(void);
}

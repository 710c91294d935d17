#pragma once
// The selectors the library sends to Metal objects, registered once for the process.
#include "objc/runtime.h"

struct mtl_selectors {
    // devices
    SEL newCommandQueue = sel_registerName("newCommandQueue");
    SEL newTextureWithDescriptor = sel_registerName("newTextureWithDescriptor:");
    // texture descriptors (the class answers new)
    SEL new_ = sel_registerName("new");
    SEL setPixelFormat = sel_registerName("setPixelFormat:");
    SEL setWidth = sel_registerName("setWidth:");
    SEL setHeight = sel_registerName("setHeight:");
    SEL setStorageMode = sel_registerName("setStorageMode:");
    SEL setUsage = sel_registerName("setUsage:");
    // textures
    SEL width = sel_registerName("width");
    SEL height = sel_registerName("height");
    SEL pixelFormat = sel_registerName("pixelFormat");
    SEL replaceRegion = sel_registerName("replaceRegion:mipmapLevel:withBytes:bytesPerRow:");
    SEL getBytes = sel_registerName("getBytes:bytesPerRow:fromRegion:mipmapLevel:");
    // command queues, buffers and blit encoders
    SEL commandBuffer = sel_registerName("commandBuffer");
    SEL blitCommandEncoder = sel_registerName("blitCommandEncoder");
    SEL copyFromTexture = sel_registerName(
        "copyFromTexture:sourceSlice:sourceLevel:sourceOrigin:sourceSize:toTexture:"
        "destinationSlice:destinationLevel:destinationOrigin:");
    SEL endEncoding = sel_registerName("endEncoding");
    SEL commit = sel_registerName("commit");
    SEL waitUntilCompleted = sel_registerName("waitUntilCompleted");
    SEL status = sel_registerName("status");
};

inline const mtl_selectors &mtl_sel() {
    static const mtl_selectors s;
    return s;
}

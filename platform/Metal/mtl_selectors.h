/*
 * Turns Objective-C method names into selector handles, so that C++ code can message Metal objects
 * through the runtime without Objective-C syntax. Default member initialisers register the names
 * when the one shared table is built, on the first call of its accessor; later calls only hand
 * back a reference. Callers pick a handle from the table and pass it to a message send. The table
 * holds no objects and sends nothing itself.
 */
#pragma once
// The selectors the library sends to Metal objects, registered once for the process.
#include "objc/runtime.h"

// The string, not the member name, decides which method is called, and a misspelt one still
// registers: the mistake shows only when a message is sent. Each colon stands for one argument, so
// the function type used for the send must match that count and the argument types.
struct mtl_selectors {
    // devices
    SEL newCommandQueue = sel_registerName("newCommandQueue");
    // By Cocoa's naming rule, a method whose name starts with new returns an object the caller
    // owns and must release. Results of commandBuffer or renderPassDescriptor are not owned unless
    // retained.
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
    SEL device = sel_registerName("device"); // of a queue or texture
    SEL blitCommandEncoder = sel_registerName("blitCommandEncoder");
    // The adjacent literals join into one name with nine colons, six in the first piece and three
    // in the second, so a send takes nine arguments. A space or a lost colon at the join would
    // name a different method.
    SEL copyFromTexture = sel_registerName(
        "copyFromTexture:sourceSlice:sourceLevel:sourceOrigin:sourceSize:toTexture:"
        "destinationSlice:destinationLevel:destinationOrigin:");
    // An encoder must be ended before another is opened on the same command buffer and before that
    // buffer is committed.
    SEL endEncoding = sel_registerName("endEncoding");
    SEL commit = sel_registerName("commit");
    // Blocks the calling thread, and is valid only after commit. Read status afterwards, since a
    // finished wait does not mean the work succeeded.
    SEL waitUntilCompleted = sel_registerName("waitUntilCompleted");
    SEL status = sel_registerName("status");
    // strings and errors
    SEL stringWithUTF8String = sel_registerName("stringWithUTF8String:");
    SEL UTF8String = sel_registerName("UTF8String");
    SEL localizedDescription = sel_registerName("localizedDescription");
    // what render passes are made of: libraries, buffers, pipelines, samplers
    SEL newLibraryWithSource = sel_registerName("newLibraryWithSource:options:error:");
    SEL newFunctionWithName = sel_registerName("newFunctionWithName:");
    SEL newBufferWithBytes = sel_registerName("newBufferWithBytes:length:options:");
    SEL newBufferWithLength = sel_registerName("newBufferWithLength:options:");
    SEL newRenderPipelineState = sel_registerName("newRenderPipelineStateWithDescriptor:error:");
    SEL newSamplerState = sel_registerName("newSamplerStateWithDescriptor:");
    SEL contents = sel_registerName("contents");
    SEL length = sel_registerName("length");
    SEL setCpuCacheMode = sel_registerName("setCpuCacheMode:");
    // The method behind array[i] syntax; it reaches single entries of attributes, layouts and
    // colorAttachments.
    SEL objectAtIndexedSubscript = sel_registerName("objectAtIndexedSubscript:");
    SEL attributes = sel_registerName("attributes");
    SEL layouts = sel_registerName("layouts");
    SEL setFormat = sel_registerName("setFormat:");
    SEL setOffset = sel_registerName("setOffset:");
    SEL setBufferIndex = sel_registerName("setBufferIndex:");
    SEL setStride = sel_registerName("setStride:");
    SEL setStepRate = sel_registerName("setStepRate:");
    SEL setStepFunction = sel_registerName("setStepFunction:");
    SEL setVertexFunction = sel_registerName("setVertexFunction:");
    SEL setFragmentFunction = sel_registerName("setFragmentFunction:");
    SEL setVertexDescriptor = sel_registerName("setVertexDescriptor:");
    SEL setSampleCount = sel_registerName("setSampleCount:");
    SEL colorAttachments = sel_registerName("colorAttachments");
    SEL setBlendingEnabled = sel_registerName("setBlendingEnabled:");
    SEL setRgbBlendOperation = sel_registerName("setRgbBlendOperation:");
    SEL setAlphaBlendOperation = sel_registerName("setAlphaBlendOperation:");
    SEL setSourceRGBBlendFactor = sel_registerName("setSourceRGBBlendFactor:");
    SEL setSourceAlphaBlendFactor = sel_registerName("setSourceAlphaBlendFactor:");
    SEL setDestinationRGBBlendFactor = sel_registerName("setDestinationRGBBlendFactor:");
    SEL setDestinationAlphaBlendFactor = sel_registerName("setDestinationAlphaBlendFactor:");
    SEL setMinFilter = sel_registerName("setMinFilter:");
    SEL setMagFilter = sel_registerName("setMagFilter:");
    SEL setSAddressMode = sel_registerName("setSAddressMode:");
    SEL setTAddressMode = sel_registerName("setTAddressMode:");
    // render passes and their encoders
    SEL renderPassDescriptor = sel_registerName("renderPassDescriptor");
    SEL setTexture = sel_registerName("setTexture:");
    SEL setLoadAction = sel_registerName("setLoadAction:");
    SEL setStoreAction = sel_registerName("setStoreAction:");
    SEL setClearColor = sel_registerName("setClearColor:");
    SEL renderCommandEncoder = sel_registerName("renderCommandEncoderWithDescriptor:");
    SEL setRenderPipelineState = sel_registerName("setRenderPipelineState:");
    SEL setViewport = sel_registerName("setViewport:");
    SEL setScissorRect = sel_registerName("setScissorRect:");
    SEL setVertexBuffer = sel_registerName("setVertexBuffer:offset:atIndex:");
    // Moves the offset of a buffer already bound at that index, so setVertexBuffer has to come
    // first.
    SEL setVertexBufferOffset = sel_registerName("setVertexBufferOffset:atIndex:");
    SEL setVertexBytes = sel_registerName("setVertexBytes:length:atIndex:");
    SEL setFragmentBytes = sel_registerName("setFragmentBytes:length:atIndex:");
    SEL setFragmentTexture = sel_registerName("setFragmentTexture:atIndex:");
    SEL setFragmentSamplerState = sel_registerName("setFragmentSamplerState:atIndex:");
    SEL drawIndexedPrimitives = sel_registerName(
        "drawIndexedPrimitives:indexCount:indexType:indexBuffer:indexBufferOffset:");
};

inline const mtl_selectors &mtl_sel() {
    // Initialised once even when threads race to the first call, and shared by all source files
    // because the function is inline. Being const, it can then be read without a lock.
    static const mtl_selectors s;
    return s;
}

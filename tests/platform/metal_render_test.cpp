// The Metal stand-in's render objects: libraries from source, the rules a render pass must keep
// (each broken one aborts with its name), and the CPU writes it catches while a pass may read.
#include <gtest/gtest.h>

#include <string.h>

#include "Foundation/Foundation.h"
#include "Metal/mtl_render.h"
#include "Metal/mtl_selectors.h"
#include "Metal/mtl_texture.h"
#include "fixtures/metal_texture.h"

namespace {

// The shader declares one float2 attribute at index 0 and one texture at index 0, and the fixture
// has to agree with that: SetUp describes attribute 0 in its vertex descriptor and ready() binds a
// texture at fragment index 0. Changing an index here means changing those places too.
const char kSource[] = R"(#include <metal_stdlib>
using namespace metal;
struct VertexIn {
    float2 position [[attribute(0)]];
};
vertex float4 vs(VertexIn in [[stage_in]]) {
    return float4(in.position, 0.0, 1.0);
}
fragment half4 fs(texture2d<half> tex [[texture(0)]]) {
    return half4(1.0);
}
)";

// stringWithUTF8String returns an autoreleased object, so a pool must be in place before this is
// called, and callers don't release the result.
id string(const char *text) {
    return objc_send<id>(objc_getClass("NSString"), mtl_sel().stringWithUTF8String, text);
}

// Compiles with nil options and returns a reference the caller must release. A null result means
// failure; a non-null error alone does not, because a library that compiled with a warning sets it
// too.
id library(id device, const char *source, id *error) {
    return objc_send<id>(device, mtl_sel().newLibraryWithSource, string(source), id(nullptr),
                         error);
}

class MetalRender : public testing::Test {
  protected:
    // The pool has to be pushed before the first string(), which autoreleases. Objects from new
    // and newX messages are owned: those used to build the pipeline are released once it exists,
    // the rest in TearDown.
    void SetUp() override {
        const mtl_selectors &s = mtl_sel();
        pool = objc_autoreleasePoolPush();
        device = MTLCreateSystemDefaultDevice();
        queue = objc_send<id>(device, s.newCommandQueue);
        target = metal_bgra_texture(device, 16, 8);
        texture = metal_bgra_texture(device, 4, 4);
        id error = nullptr;
        id lib = library(device, kSource, &error);
        ASSERT_NE(lib, nullptr);
        id vd = objc_send<id>(objc_getClass("MTLVertexDescriptor"), s.new_);
        // Attribute 0 is a float2 at offset 0 of buffer 0 and the stride is 8, so vertex i
        // occupies bytes 8i to 8i + 7. The vertex fetch checks in the death tests depend on these
        // numbers.
        id a = objc_send<id>(objc_send<id>(vd, s.attributes), s.objectAtIndexedSubscript,
                             NSUInteger(0));
        objc_send(a, s.setFormat, NSUInteger(MTLVertexFormatFloat2));
        objc_send(a, s.setOffset, NSUInteger(0));
        objc_send(a, s.setBufferIndex, NSUInteger(0));
        id l =
            objc_send<id>(objc_send<id>(vd, s.layouts), s.objectAtIndexedSubscript, NSUInteger(0));
        objc_send(l, s.setStride, NSUInteger(8));
        id pd = objc_send<id>(objc_getClass("MTLRenderPipelineDescriptor"), s.new_);
        id vs = objc_send<id>(lib, s.newFunctionWithName, string("vs"));
        id fs = objc_send<id>(lib, s.newFunctionWithName, string("fs"));
        // A name the source doesn't declare gives null instead of aborting, so there is nothing to
        // release for it.
        EXPECT_EQ(objc_send<id>(lib, s.newFunctionWithName, string("main")), nullptr);
        objc_send(pd, s.setVertexFunction, vs);
        objc_send(pd, s.setFragmentFunction, fs);
        objc_send(pd, s.setVertexDescriptor, vd);
        id colour = objc_send<id>(objc_send<id>(pd, s.colorAttachments), s.objectAtIndexedSubscript,
                                  NSUInteger(0));
        objc_send(colour, s.setPixelFormat, NSUInteger(MTLPixelFormatBGRA8Unorm));
        pipeline = objc_send<id>(device, s.newRenderPipelineState, pd, &error);
        ASSERT_NE(pipeline, nullptr);
        // The attribute, layout and colour attachment objects were reached by subscript and are
        // not owned here, so they are left out of this list.
        for (id o : {lib, vd, pd, vs, fs})
            objc_release(o);
        // Four corners of two floats make 32 bytes, and six 16-bit indices make 12. The triangles
        // 0 1 2 and 2 3 0 share the diagonal between corners 0 and 2.
        const float quad[8] = {-1, 1, -1, -1, 1, -1, 1, 1};
        const uint16_t indices[6] = {0, 1, 2, 2, 3, 0};
        vertices = objc_send<id>(device, s.newBufferWithBytes, static_cast<const void *>(quad),
                                 NSUInteger(sizeof quad), NSUInteger(0));
        index_buffer =
            objc_send<id>(device, s.newBufferWithBytes, static_cast<const void *>(indices),
                          NSUInteger(sizeof indices), NSUInteger(0));
    }
    // Order matters: the owned references go, then the pop lets go of the autoreleased command
    // buffers, encoders and strings, and after that the live counts can be zero. Counting before
    // the pop would report objects the pool still holds.
    void TearDown() override {
        for (id o : {pipeline, vertices, index_buffer, target, texture, queue, device})
            objc_release(o);
        objc_autoreleasePoolPop(pool);
        for (const char *name :
             {"MTLBuffer", "MTLLibrary", "MTLFunction", "MTLTexture", "MTLRenderPipelineState",
              "MTLRenderCommandEncoder", "MTLCommandBuffer", "MTLRenderPassDescriptor", "NSString"})
            EXPECT_EQ(objc_live_objects(objc_getClass(name)), 0) << name;
        // Discards what this test's commits recorded. The commit test expects exactly one pass and
        // would otherwise count leftovers from a test run earlier in the same process.
        mtl_take_passes();
    }
    // A command buffer and an encoder into target (both autoreleased).
    id encoder(id *command_buffer = nullptr, id into = nullptr) {
        const mtl_selectors &s = mtl_sel();
        id pass = objc_send<id>(objc_getClass("MTLRenderPassDescriptor"), s.renderPassDescriptor);
        id a = objc_send<id>(objc_send<id>(pass, s.colorAttachments), s.objectAtIndexedSubscript,
                             NSUInteger(0));
        objc_send(a, s.setTexture, into ? into : target);
        // No clear colour is set, so the pass clears to the default, opaque black, which the
        // commit test reads back.
        objc_send(a, s.setLoadAction, NSUInteger(MTLLoadActionClear));
        id cb = objc_send<id>(queue, s.commandBuffer);
        if (command_buffer) *command_buffer = cb;
        return objc_send<id>(cb, s.renderCommandEncoder, pass);
    }
    // An encoder with everything bound that a draw of the quad needs.
    id ready(id *command_buffer = nullptr) {
        const mtl_selectors &s = mtl_sel();
        id e = encoder(command_buffer);
        // Setting the pipeline is where its colour format is compared with the target's. A death
        // test that needs a binding missing starts from encoder() and adds the others itself.
        objc_send(e, s.setRenderPipelineState, pipeline);
        objc_send(e, s.setVertexBuffer, vertices, NSUInteger(0), NSUInteger(0));
        objc_send(e, s.setFragmentTexture, texture, NSUInteger(0));
        return e;
    }
    // count is in indices but offset is in bytes: draw(e, 6, 0) reads 12 bytes, the whole of
    // index_buffer, while an offset of 6 starts at the fourth index.
    void draw(id e, NSUInteger count, NSUInteger offset, id indices = nullptr) {
        objc_send(e, mtl_sel().drawIndexedPrimitives, NSUInteger(MTLPrimitiveTypeTriangle), count,
                  NSUInteger(MTLIndexTypeUInt16), indices ? indices : index_buffer, offset);
    }
    void *pool = nullptr;
    id device = nullptr, queue = nullptr, target = nullptr, texture = nullptr;
    id pipeline = nullptr, vertices = nullptr, index_buffer = nullptr;
};

TEST_F(MetalRender, LibrariesDeclareVsAndFs) {
    id error = nullptr;
    // This source has fs but no vs, and the error text has to name the missing function.
    EXPECT_EQ(library(device, "fragment half4 fs() { return half4(1); }", &error), nullptr);
    ASSERT_NE(error, nullptr);
    id text = objc_send<id>(error, mtl_sel().localizedDescription);
    EXPECT_NE(strstr(objc_send<const char *>(text, mtl_sel().UTF8String), "vs"), nullptr);
    // Arms a warning for the next compile, which then returns a library and sets error as well.
    // The text comes back unchanged, percent sign included.
    mtl_warn_next_library("warning: 1%");
    id lib = library(device, kSource, &error);
    EXPECT_NE(lib, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(ns_string_text(objc_send<id>(error, mtl_sel().localizedDescription)),
                 "warning: 1%");
    objc_release(lib);
}

TEST_F(MetalRender, APassClearsItsTargetAtCommitAndIsRecorded) {
    id cb = nullptr;
    id e = ready(&cb);
    // Starts at 2, 1 and extends 14 by 7, so it ends at 16, 8, exactly the far corner of the
    // target.
    const MTLScissorRect scissor = {2, 1, 14, 7};
    objc_send(e, mtl_sel().setScissorRect, scissor);
    draw(e, 6, 0);
    objc_send(e, mtl_sel().endEncoding);
    objc_send(cb, mtl_sel().commit);
    std::vector<mtl_pass_info> passes = mtl_take_passes();
    ASSERT_EQ(passes.size(), 1u);
    ASSERT_EQ(passes[0].draws.size(), 1u);
    EXPECT_EQ(passes[0].draws[0].scissor.width, 14u);
    // The draw is recorded with its state but not executed, so the target keeps the clear colour
    // and doesn't get the white that fs returns.
    EXPECT_FALSE(passes[0].draws[0].executed);
    NSUInteger bpr = 0;
    // Read before the wait, so the clear must have happened in commit. Byte 3 is the alpha of the
    // first pixel in BGRA order.
    const unsigned char *px = mtl_texture_bytes(target, &bpr);
    EXPECT_EQ(px[3], 255); // cleared to opaque black
    objc_send(cb, mtl_sel().waitUntilCompleted);
}

using MetalRenderDeathTest = MetalRender;

TEST_F(MetalRenderDeathTest, TextureWritesOutsideTheRules) {
    const mtl_selectors &s = mtl_sel();
    const uint8_t bytes[64 * 4] = {};
    const void *b = bytes;
    // EXPECT_DEATH runs its statement in a child process, so the abort leaves this process's
    // objects as they were and the texture serves again. Here x 2 plus width 4 reaches 6 in a
    // texture 4 wide; in the next check 12 bytes per row are fewer than the 4 * 4 = 16 a row
    // needs.
    EXPECT_DEATH(objc_send(texture, s.replaceRegion, MTLRegionMake2D(2, 0, 4, 4), NSUInteger(0), b,
                           NSUInteger(16)),
                 "region outside the texture");
    EXPECT_DEATH(objc_send(texture, s.replaceRegion, MTLRegionMake2D(0, 0, 4, 4), NSUInteger(0), b,
                           NSUInteger(12)),
                 "bytes per row below");
    id d = objc_send<id>(objc_getClass("MTLTextureDescriptor"), s.new_);
    // The size stays at its default. The write below is a single pixel with a full row of 4 bytes,
    // which leaves private storage as the broken rule.
    objc_send(d, s.setStorageMode, NSUInteger(MTLStorageModePrivate));
    id priv = objc_send<id>(device, s.newTextureWithDescriptor, d);
    EXPECT_DEATH(objc_send(priv, s.replaceRegion, MTLRegionMake2D(0, 0, 1, 1), NSUInteger(0), b,
                           NSUInteger(4)),
                 "private storage");
    objc_release(priv);
    objc_release(d);
}

TEST_F(MetalRenderDeathTest, EncodingOutsideTheRules) {
    const mtl_selectors &s = mtl_sel();
    id rgba = nullptr;
    {
        id d = objc_send<id>(objc_getClass("MTLTextureDescriptor"), s.new_);
        objc_send(d, s.setPixelFormat, NSUInteger(MTLPixelFormatRGBA8Unorm));
        objc_send(d, s.setWidth, NSUInteger(4));
        objc_send(d, s.setHeight, NSUInteger(4));
        rgba = objc_send<id>(device, s.newTextureWithDescriptor, d);
        objc_release(d);
    }
    // What fails is the RGBA format against a pipeline built for BGRA, and it fails when the
    // pipeline is set, before any draw.
    EXPECT_DEATH(objc_send(encoder(nullptr, rgba), s.setRenderPipelineState, pipeline),
                 "render target format other than the pipeline's");
    objc_release(rgba);
    // 10 + 7 = 17, one past the target's width of 16.
    const MTLScissorRect outside = {10, 0, 7, 8};
    EXPECT_DEATH(objc_send(encoder(), s.setScissorRect, outside),
                 "scissor rectangle outside the render target");
    EXPECT_DEATH(draw(encoder(), 6, 0), "draw before a render pipeline state is set");
    // The index buffer has 12 bytes. Eight indices need 16; four from offset 6 end at 6 + 8 = 14;
    // three from offset 1 would end at 7 and fit, so that call fails for its odd offset.
    EXPECT_DEATH(draw(ready(), 8, 0), "index range past the index buffer");
    EXPECT_DEATH(draw(ready(), 4, 6), "index range past the index buffer");
    EXPECT_DEATH(draw(ready(), 3, 1), "index buffer offset not a multiple of the index size");
    // The indices are read: index 4 names a fifth vertex, past the four in the buffer.
    const uint16_t far[3] = {0, 1, 4};
    // Vertex 4 would occupy bytes 32 to 39 of a 32-byte buffer, while the three indices themselves
    // fit. In the case after this one, an offset of 8 moves vertex 3 from bytes 24 to 31 up to 32
    // to 39, with the same result.
    id far_indices = objc_send<id>(device, s.newBufferWithBytes, static_cast<const void *>(far),
                                   NSUInteger(sizeof far), NSUInteger(0));
    EXPECT_DEATH(draw(ready(), 3, 0, far_indices), "vertex fetch past the vertex buffer");
    objc_release(far_indices);
    // A vertex buffer offset moves every fetch.
    EXPECT_DEATH(
        {
            id e = ready();
            objc_send(e, s.setVertexBufferOffset, NSUInteger(8), NSUInteger(0));
            draw(e, 6, 0);
        },
        "vertex fetch past the vertex buffer");
    // Pipeline and vertices are bound and the draw is in range, which leaves texture 0, read by
    // fs, as the thing missing.
    EXPECT_DEATH(
        {
            id e = encoder();
            objc_send(e, s.setRenderPipelineState, pipeline);
            objc_send(e, s.setVertexBuffer, vertices, NSUInteger(0), NSUInteger(0));
            draw(e, 6, 0);
        },
        "no texture bound at a fragment index the shader reads");
    EXPECT_DEATH(
        {
            id e = ready();
            objc_send(e, s.endEncoding);
            draw(e, 6, 0);
        },
        "encoding after endEncoding");
}

TEST_F(MetalRenderDeathTest, CommandBufferAndPoolRules) {
    const mtl_selectors &s = mtl_sel();
    EXPECT_DEATH(
        {
            id cb = nullptr;
            objc_send(ready(&cb), s.endEncoding);
            objc_send(cb, s.commit);
            objc_send(cb, s.commit);
        },
        "command buffer committed twice");
    // commandBuffer returns an autoreleased object and so needs a pool. The pop happens in the
    // child process; in this one the pool is still there for TearDown.
    EXPECT_DEATH(
        {
            objc_autoreleasePoolPop(pool);
            objc_send<id>(queue, s.commandBuffer);
        },
        "autorelease with no pool in place");
}

// What a committed pass reads is not the CPU's to change until the buffer is waited for: a
// replaceRegion aborts at once, a write through contents when the change is found (at the wait,
// or when the buffer goes).
TEST_F(MetalRenderDeathTest, CPUWritesWhileAPassMayRead) {
    const mtl_selectors &s = mtl_sel();
    const uint8_t bytes[64] = {};
    const void *b = bytes;
    // Returns a buffer that is committed but not waited for, whose pass reads vertices,
    // index_buffer and texture. The buffer is autoreleased, so it stays alive in the pool even
    // where a caller ignores the result.
    auto committed = [&] {
        id cb = nullptr;
        id e = ready(&cb);
        draw(e, 6, 0);
        objc_send(e, s.endEncoding);
        objc_send(cb, s.commit);
        return cb;
    };
    EXPECT_DEATH(
        {
            committed();
            objc_send(texture, s.replaceRegion, MTLRegionMake2D(0, 0, 4, 4), NSUInteger(0), b,
                      NSUInteger(16));
        },
        "CPU write to a resource of a command buffer not yet waited for");
    // A plain memory store can't be stopped as it happens, so the wait is what aborts. The value
    // has to differ from the -1 that SetUp stored there, or there would be no change to find.
    EXPECT_DEATH(
        {
            id cb = committed();
            static_cast<float *>(objc_send<void *>(vertices, s.contents))[0] = 0.5f;
            objc_send(cb, s.waitUntilCompleted);
        },
        "CPU write to a resource of a command buffer not yet waited for");
    // After the wait both are the CPU's again.
    id cb = committed();
    // From here on the statements run in the test's own process, so a write that was still
    // forbidden would abort the whole test program.
    objc_send(cb, s.waitUntilCompleted);
    objc_send(texture, s.replaceRegion, MTLRegionMake2D(0, 0, 4, 4), NSUInteger(0), b,
              NSUInteger(16));
    static_cast<float *>(objc_send<void *>(vertices, s.contents))[0] = -1.0f;
}

} // namespace

#pragma once
// A Metal device and command queue of the stand-in for renderer tests, an autorelease pool for
// the test's own sends, and the check that nothing the test made is left alive.
#include <gtest/gtest.h>

#include <vector>

#include "Metal/mtl_render.h"
#include "Metal/mtl_selectors.h"
#include "Metal/mtl_texture.h"
#include "fixtures/log_capture.h"
#include "fixtures/metal_texture.h"

inline const char *const kMetalClasses[] = {"MTLDevice",
                                            "MTLCommandQueue",
                                            "MTLCommandBuffer",
                                            "MTLTexture",
                                            "MTLTextureDescriptor",
                                            "MTLBuffer",
                                            "MTLLibrary",
                                            "MTLFunction",
                                            "MTLVertexDescriptor",
                                            "MTLVertexAttributeDescriptor",
                                            "MTLVertexBufferLayoutDescriptor",
                                            "MTLRenderPipelineDescriptor",
                                            "MTLRenderPipelineColorAttachmentDescriptor",
                                            "MTLRenderPipelineState",
                                            "MTLSamplerDescriptor",
                                            "MTLSamplerState",
                                            "MTLRenderPassDescriptor",
                                            "MTLRenderPassColorAttachmentDescriptor",
                                            "MTLRenderCommandEncoder",
                                            "NSString",
                                            "NSError"};

inline int64_t metal_live(const char *name) {
    return objc_live_objects(objc_getClass(name));
}

class MetalFixture : public testing::Test {
  protected:
    void SetUp() override {
        mtl_take_passes();
        device = MTLCreateSystemDefaultDevice();
        queue = objc_send<id>(device, mtl_sel().newCommandQueue);
        pool = objc_autoreleasePoolPush();
    }
    void TearDown() override {
        objc_autoreleasePoolPop(pool);
        objc_release(queue);
        objc_release(device);
        mtl_take_passes();
        for (const char *name : kMetalClasses)
            EXPECT_EQ(metal_live(name), 0) << name;
    }
    id device = nullptr, queue = nullptr;
    void *pool = nullptr;
};

// The texture's pixels as top-down RGBA rows (BGRA targets are swizzled).
inline std::vector<uint8_t> metal_read_rgba(id texture) {
    const mtl_selectors &s = mtl_sel();
    const NSUInteger w = objc_send<NSUInteger>(texture, s.width);
    const NSUInteger h = objc_send<NSUInteger>(texture, s.height);
    const bool bgra = objc_send<NSUInteger>(texture, s.pixelFormat) == MTLPixelFormatBGRA8Unorm;
    NSUInteger bpr = 0;
    const unsigned char *bytes = mtl_texture_bytes(texture, &bpr);
    std::vector<uint8_t> out;
    for (NSUInteger y = 0; y < h; y++)
        for (NSUInteger x = 0; x < w; x++) {
            const unsigned char *p = bytes + y * bpr + x * 4;
            if (bgra)
                out.insert(out.end(), {p[2], p[1], p[0], p[3]});
            else
                out.insert(out.end(), {p[0], p[1], p[2], p[3]});
        }
    return out;
}

// A BGRA target filled with one colour (given as RGBA).
inline id metal_target(id device, uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b,
                       uint8_t a) {
    id t = metal_bgra_texture(device, w, h);
    std::vector<uint8_t> bgra;
    for (size_t i = 0; i < size_t(w) * h; i++)
        bgra.insert(bgra.end(), {b, g, r, a});
    metal_upload(t, bgra.data(), w, h);
    return t;
}

// A library and then a pipeline that cannot be made: each creation returns NULL, logs the
// error's description once under tag, '%' and all (it is an argument, not the format), and
// leaves no object behind.
inline void expect_failed_creations(void *(*create)(void *), id device, const char *tag,
                                    LogCapture &log) {
    std::vector<int64_t> before;
    for (const char *name : kMetalClasses)
        before.push_back(metal_live(name));
    for (bool pipeline : {false, true}) {
        log.clear();
        if (pipeline)
            mtl_fail_next_pipeline("pipeline: 100% %s %n broken");
        else
            mtl_fail_next_library("program_source:3:1: error: 100% %s %n broken");
        EXPECT_EQ(create(device), nullptr);
        EXPECT_EQ(log.count(), 1u);
        EXPECT_TRUE(log.contains(tag));
        EXPECT_TRUE(log.contains("100% %s %n broken")) << pipeline;
        for (size_t i = 0; i < before.size(); i++)
            EXPECT_EQ(metal_live(kMetalClasses[i]), before[i]) << kMetalClasses[i];
    }
}

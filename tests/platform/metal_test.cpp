// The Metal stand-in: counted objects, copies that run at commit, and the usage rules.
#include <gtest/gtest.h>

#include <string.h>

#include "Metal/mtl_selectors.h"
#include "Metal/mtl_texture.h"

namespace {

const mtl_selectors &sel() {
    return mtl_sel();
}

// The descriptor is released as soon as the texture exists, and the texture is returned owned. The
// sizes are NSUInteger because a message checks its argument types, and a plain int would abort.
id make_texture(id device, NSUInteger w, NSUInteger h,
                MTLPixelFormat format = MTLPixelFormatBGRA8Unorm,
                MTLStorageMode storage = MTLStorageModeShared) {
    id d = objc_send<id>(objc_getClass("MTLTextureDescriptor"), sel().new_);
    objc_send(d, sel().setPixelFormat, format);
    objc_send(d, sel().setWidth, w);
    objc_send(d, sel().setHeight, h);
    objc_send(d, sel().setStorageMode, storage);
    id t = objc_send<id>(device, sel().newTextureWithDescriptor, d);
    objc_release(d);
    return t;
}

// Slice and level are 0 on both sides. The casts give the zeros the type the method's signature
// has.
void copy(id encoder, id src, MTLOrigin so, MTLSize size, id dst, MTLOrigin dor) {
    objc_send(encoder, sel().copyFromTexture, src, NSUInteger(0), NSUInteger(0), so, size, dst,
              NSUInteger(0), NSUInteger(0), dor);
}

class Metal : public testing::Test {
  protected:
    void SetUp() override {
        device = MTLCreateSystemDefaultDevice();
        queue = objc_send<id>(device, sel().newCommandQueue);
        pool = objc_autoreleasePoolPush();
    }
    // The pop comes first, so the pool's command buffers and encoders are let go before the queue
    // and device they came from. The counts come last, when the test should hold no reference any
    // more.
    void TearDown() override {
        objc_autoreleasePoolPop(pool);
        objc_release(queue);
        objc_release(device);
        for (const char *name : {"MTLDevice", "MTLCommandQueue", "MTLCommandBuffer",
                                 "MTLBlitCommandEncoder", "MTLTexture", "MTLTextureDescriptor"})
            EXPECT_EQ(objc_live_objects(objc_getClass(name)), 0) << name;
    }
    id device = nullptr, queue = nullptr;
    void *pool = nullptr;
};

TEST_F(Metal, BlitCopiesRunAtCommitWithinTheirRegions) {
    id src = make_texture(device, 8, 4), dst = make_texture(device, 6, 6);
    EXPECT_EQ(objc_send<NSUInteger>(src, sel().width), 8u);
    EXPECT_EQ(objc_send<NSUInteger>(dst, sel().height), 6u);
    // 8 * 4 pixels of 4 bytes are 128 bytes, so no value repeats and a pixel copied from the wrong
    // place can't pass for the right one.
    std::vector<uint8_t> pixels(8 * 4 * 4);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t(i);
    objc_send(src, sel().replaceRegion, MTLRegionMake2D(0, 0, 8, 4), NSUInteger(0),
              static_cast<const void *>(pixels.data()), NSUInteger(32));

    id buffer = objc_send<id>(queue, sel().commandBuffer);
    id blit = objc_send<id>(buffer, sel().blitCommandEncoder);
    // Takes 3 by 2 pixels from 2, 1 and puts them at 1, 4, which fills columns 1 to 3 of the last
    // two rows of the 6 by 6 destination.
    copy(blit, src, MTLOriginMake(2, 1, 0), MTLSizeMake(3, 2, 1), dst, MTLOriginMake(1, 4, 0));
    objc_send(blit, sel().endEncoding);
    // With the 0xee fill, zeros found after the first read must have come from the texture and not
    // from this vector.
    std::vector<uint8_t> out(6 * 6 * 4, 0xee);
    auto read = [&] {
        objc_send(dst, sel().getBytes, static_cast<void *>(out.data()), NSUInteger(24),
                  MTLRegionMake2D(0, 0, 6, 6), NSUInteger(0));
    };
    read();
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0)); // nothing copied before the commit
    objc_release(src);                                   // the command buffer keeps what it copies
    objc_send(buffer, sel().commit);
    // No wait comes before this: the copy has run by the time commit returns.
    EXPECT_EQ(objc_send<NSUInteger>(buffer, sel().status), MTLCommandBufferStatusCompleted);
    read();
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) {
            bool in = x >= 1 && x < 4 && y >= 4 && y < 6;
            for (int c = 0; c < 4; ++c) {
                // Maps a destination pixel back to its source: x goes up by 1 and y down by 3.
                // Pixel 1, 4 comes from 2, 1, whose bytes start at (1 * 8 + 2) * 4 = 40.
                uint8_t want = in ? pixels[((y - 3) * 8 + (x + 1)) * 4 + c] : 0;
                ASSERT_EQ(out[(y * 6 + x) * 4 + c], want) << x << "," << y;
            }
        }
    objc_release(dst);
}

TEST_F(Metal, TextureOverBorrowedMemoryLetsItsOwnerGo) {
    // A static keeps its value when the test is repeated in one process, hence the reset on the
    // next line.
    static int released;
    released = 0;
    // A row has 16 * 4 = 64 bytes of pixels but the rows are 96 bytes apart, so two of them take
    // 192, the size of this vector.
    std::vector<uint8_t> memory(16 * 2 * 4 + 64, 7);
    id t = mtl_texture_over(
        device, MTLPixelFormatBGRA8Unorm, 16, 2, memory.data(), 96,
        [](void *owner) { ++*static_cast<int *>(owner); }, &released);
    ASSERT_NE(t, nullptr);
    NSUInteger bpr = 0;
    EXPECT_EQ(mtl_texture_bytes(t, &bpr), memory.data());
    EXPECT_EQ(bpr, 96u);
    // Bad arguments give null here instead of an abort: an unknown format, then 60 bytes per row
    // where 64 are needed.
    EXPECT_EQ(mtl_texture_over(device, 12345, 16, 2, memory.data(), 96, nullptr, nullptr), nullptr);
    EXPECT_EQ(mtl_texture_over(device, MTLPixelFormatBGRA8Unorm, 16, 2, memory.data(), 60, nullptr,
                               nullptr),
              nullptr);
    // Drops the last reference, which calls the release function once with the owner pointer, here
    // the address of the counter.
    objc_release(t);
    EXPECT_EQ(released, 1);
}

using MetalDeath = Metal;

TEST_F(MetalDeath, UsageRulesAbortWithTheirNames) {
    // The threadsafe style starts the test binary anew for a death check and runs the test again
    // up to that statement, so the setup before a check has to work when repeated.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    id tex = make_texture(device, 4, 4);
    id priv = make_texture(device, 4, 4, MTLPixelFormatBGRA8Unorm, MTLStorageModePrivate);
    id rgba = make_texture(device, 4, 4, MTLPixelFormatRGBA8Unorm);
    uint8_t bytes[4 * 4 * 4] = {};
    const void *cbytes = bytes;
    // Buffer and encoder are both autoreleased, so the pool keeps them alive and the checks
    // release neither.
    auto encoder = [&] {
        return objc_send<id>(objc_send<id>(queue, sel().commandBuffer), sel().blitCommandEncoder);
    };
    // sel_registerName accepts a name the texture doesn't implement; the abort comes when the
    // message is sent, and its text contains the name.
    EXPECT_DEATH(objc_send(tex, sel_registerName("frobnicate")),
                 "unrecognized selector.*frobnicate");
    id desc = objc_send<id>(objc_getClass("MTLTextureDescriptor"), sel().new_);
    // The literal 4 is an int where setWidth takes an NSUInteger, and the types have to match
    // exactly.
    EXPECT_DEATH(objc_send(desc, sel().setWidth, 4), "another signature.*setWidth");
    objc_release(desc);
    // Without a template argument the call is typed as returning nothing, while width returns an
    // NSUInteger, so the return type is checked as well as the arguments.
    EXPECT_DEATH(objc_send(tex, sel().width), "another signature");
    EXPECT_DEATH(objc_send(tex, sel().replaceRegion, MTLRegionMake2D(1, 0, 4, 4), NSUInteger(0),
                           cbytes, NSUInteger(16)),
                 "region outside the texture");
    EXPECT_DEATH(objc_send(tex, sel().replaceRegion, MTLRegionMake2D(0, 0, 4, 4), NSUInteger(0),
                           cbytes, NSUInteger(15)),
                 "bytes per row below");
    EXPECT_DEATH(objc_send(priv, sel().replaceRegion, MTLRegionMake2D(0, 0, 4, 4), NSUInteger(0),
                           cbytes, NSUInteger(16)),
                 "private storage");
    EXPECT_DEATH(make_texture(device, 0, 4), "texture size");
    EXPECT_DEATH(
        {
            id e = encoder();
            objc_send(e, sel().endEncoding);
            copy(e, tex, MTLOriginMake(0, 0, 0), MTLSizeMake(1, 1, 1), tex, MTLOriginMake(0, 0, 0));
        },
        "encoding after endEncoding");
    // 2 + 3 = 5 is past the source's width of 4, and in the next check 3 + 2 = 5 is past the
    // destination's. The private destination is no obstacle to a blit, unlike to replaceRegion.
    EXPECT_DEATH(copy(encoder(), tex, MTLOriginMake(2, 2, 0), MTLSizeMake(3, 1, 1), priv,
                      MTLOriginMake(0, 0, 0)),
                 "outside the source");
    EXPECT_DEATH(copy(encoder(), tex, MTLOriginMake(0, 0, 0), MTLSizeMake(2, 2, 1), priv,
                      MTLOriginMake(3, 0, 0)),
                 "outside the destination");
    // Both formats have 4 bytes a pixel, yet the copy is refused: a blit moves bytes and doesn't
    // reorder channels.
    EXPECT_DEATH(copy(encoder(), tex, MTLOriginMake(0, 0, 0), MTLSizeMake(1, 1, 1), rgba,
                      MTLOriginMake(0, 0, 0)),
                 "different pixel formats");
    // An empty command buffer can be committed, so it is the second commit that aborts.
    EXPECT_DEATH(
        {
            id b = objc_send<id>(queue, sel().commandBuffer);
            objc_send(b, sel().commit);
            objc_send(b, sel().commit);
        },
        "committed twice");
    // The encoder is left open. It has to be ended before the buffer is committed and, as the next
    // check shows, before the buffer gives out another.
    EXPECT_DEATH(
        {
            id b = objc_send<id>(queue, sel().commandBuffer);
            objc_send<id>(b, sel().blitCommandEncoder);
            objc_send(b, sel().commit);
        },
        "encoder still encoding");
    EXPECT_DEATH(
        {
            id b = objc_send<id>(queue, sel().commandBuffer);
            objc_send<id>(b, sel().blitCommandEncoder);
            objc_send<id>(b, sel().blitCommandEncoder);
        },
        "while another is still encoding");
    EXPECT_DEATH(
        {
            objc_autoreleasePoolPop(pool);
            objc_send<id>(queue, sel().commandBuffer);
        },
        "autorelease with no pool");
    objc_release(tex);
    objc_release(priv);
    objc_release(rgba);
}

// Runs without the fixture and its pool. Device and queue are owned and need none; the command
// buffers go into the two pools pushed here.
TEST(Objc, MessagesToNilAnswerZeroAndPoolsReleaseInnermostFirst) {
    EXPECT_EQ(objc_send<NSUInteger>(nil, sel().width), 0u);
    // An unknown selector sent to nil is ignored, although the same kind of message to a real
    // object aborts.
    objc_send(nil, sel_registerName("anything"));
    EXPECT_EQ(objc_getClass("NoSuchClass"), nullptr);
    EXPECT_STREQ(sel_getName(sel_registerName("width")), "width");
    // Registering a name again gives the same selector, so selectors can be compared directly.
    EXPECT_EQ(sel_registerName("width"), sel().width);

    id device = MTLCreateSystemDefaultDevice();
    id queue = objc_send<id>(device, sel().newCommandQueue);
    Class buffers = objc_getClass("MTLCommandBuffer");
    void *outer = objc_autoreleasePoolPush();
    objc_send<id>(queue, sel().commandBuffer);
    void *inner = objc_autoreleasePoolPush();
    // The retain adds a second reference: the inner pool drops one, the objc_release below the
    // other. The live count goes 3, 2, 1, 0 as the unretained inner buffer goes at the first pop,
    // the outer pool's at the second and this one last.
    id kept = objc_retain(objc_send<id>(queue, sel().commandBuffer));
    objc_send<id>(queue, sel().commandBuffer);
    EXPECT_EQ(objc_live_objects(buffers), 3);
    objc_autoreleasePoolPop(inner);
    EXPECT_EQ(objc_live_objects(buffers), 2); // one was retained beyond the pool
    objc_autoreleasePoolPop(outer);
    EXPECT_EQ(objc_live_objects(buffers), 1);
    objc_release(kept);
    EXPECT_EQ(objc_live_objects(buffers), 0);
    objc_release(queue);
    objc_release(device);
}

} // namespace

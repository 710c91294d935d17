// The compression session stand-in, its pool and the OpenGL and Metal texture caches.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Metal/mtl_texture.h"
#include "VideoToolbox/VideoToolbox.h"
#include "fixtures/gl_context.h"

namespace {

// Sleeps a millisecond between tries, so ms is a lower bound on the time before it gives up. done
// is called once more after the loop, which lets a change during the last sleep count, so it must
// bear being repeated after it was true.
template <typename F> bool wait_for(F done, int ms = 20000) {
    for (int i = 0; i < ms && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

// CFNumberCreate reads its value through a pointer, so the table below holds the addresses of the
// parameters themselves. The caller owns the pool that is returned.
CVPixelBufferPoolRef make_pool(int32_t w, int32_t h) {
    CFMutableDictionaryRef attrs = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    int32_t format = kCVPixelFormatType_32BGRA;
    for (auto kv : {std::pair<CFStringRef, int32_t *>{kCVPixelBufferWidthKey, &w},
                    {kCVPixelBufferHeightKey, &h},
                    {kCVPixelBufferPixelFormatTypeKey, &format}}) {
        CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, kv.second);
        // The dictionary was made with the CFType callbacks and retains the number, so the release
        // that follows drops just this function's reference.
        CFDictionarySetValue(attrs, kv.first, n);
        CFRelease(n);
    }
    CVPixelBufferPoolRef pool = nullptr;
    // EXPECT and not ASSERT, because a failed ASSERT returns without a value, which doesn't
    // compile in a function that has a result.
    EXPECT_EQ(CVPixelBufferPoolCreate(nullptr, nullptr, attrs, &pool), kCVReturnSuccess);
    CFRelease(attrs);
    return pool;
}

TEST(CVPixelBufferPool, ZeroFilledAlignedBuffersComeBackForReuse) {
    CVPixelBufferPoolRef pool = make_pool(33, 7);
    CVPixelBufferRef a = nullptr, b = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, pool, &a), kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(a), uint32_t(kCVPixelFormatType_32BGRA));
    EXPECT_EQ(CVPixelBufferGetWidth(a), 33u);
    EXPECT_EQ(CVPixelBufferGetHeight(a), 7u);
    // 33 pixels of 4 bytes are 132 bytes, rounded up to the next multiple of 64, which is 192.
    EXPECT_EQ(CVPixelBufferGetBytesPerRow(a), 192u);
    auto *bytes = static_cast<uint8_t *>(CVPixelBufferGetBaseAddress(a));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % 64, 0u);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 192 * 7), std::vector<uint8_t>(192 * 7, 0));
    // Marks the memory to show what reuse does to it. The zero fill is for new memory: after the
    // release and the next create the 9 is still there, so whoever gets a recycled buffer can't
    // count on zeros.
    bytes[0] = 9;
    CVPixelBufferRelease(a);
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, pool, &b), kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetBaseAddress(b), bytes); // the same memory again, as it was left
    EXPECT_EQ(bytes[0], 9);
    CVPixelBufferPoolRelease(pool); // the pool lives on while a buffer is out
    bytes[1] = 1;
    CVPixelBufferRelease(b);
}

TEST(CVTextureCaches, MetalTextureOverTheBuffersMemory) {
    CVPixelBufferPoolRef pool = make_pool(64, 32);
    CVPixelBufferRef pb = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, pool, &pb), kCVReturnSuccess);
    id device = MTLCreateSystemDefaultDevice();
    CVMetalTextureCacheRef cache = nullptr;
    ASSERT_EQ(CVMetalTextureCacheCreate(nullptr, nullptr, device, nullptr, &cache),
              kCVReturnSuccess);
    // The buffer is 64 by 32. A texture may be smaller, as 40 by 20 is, but one pixel more in
    // either direction fails, and plane 1 fails because BGRA has a single plane.
    struct Case {
        MTLPixelFormat format;
        size_t w, h, plane;
        CVReturn result;
    } cases[] = {{MTLPixelFormatBGRA8Unorm, 64, 32, 0, kCVReturnSuccess},
                 {MTLPixelFormatBGRA8Unorm, 40, 20, 0, kCVReturnSuccess},
                 {MTLPixelFormatRGBA8Unorm, 64, 32, 0, kCVReturnInvalidPixelFormat},
                 {MTLPixelFormatBGRA8Unorm, 65, 32, 0, kCVReturnInvalidSize},
                 {MTLPixelFormatBGRA8Unorm, 64, 33, 0, kCVReturnInvalidSize},
                 {MTLPixelFormatBGRA8Unorm, 64, 32, 1, kCVReturnInvalidSize}};
    for (const Case &c : cases) {
        CVMetalTextureRef t = nullptr;
        EXPECT_EQ(CVMetalTextureCacheCreateTextureFromImage(nullptr, cache, pb, nullptr, c.format,
                                                            c.w, c.h, c.plane, &t),
                  c.result);
        // A failed call leaves t null, so there is nothing to release for it and the loop can move
        // on.
        EXPECT_EQ(t != nullptr, c.result == kCVReturnSuccess);
        if (t == nullptr) continue;
        // Borrowed from t and not retained, so it is used only until t is released at the end of
        // the loop.
        id texture = CVMetalTextureGetTexture(t);
        NSUInteger bpr = 0;
        // The texture lies over the buffer's own memory with the same row stride; no pixels are
        // copied.
        EXPECT_EQ(mtl_texture_bytes(texture, &bpr), CVPixelBufferGetBaseAddress(pb));
        EXPECT_EQ(bpr, CVPixelBufferGetBytesPerRow(pb));
        EXPECT_EQ(objc_send<NSUInteger>(texture, sel_registerName("width")), c.w);
        CFRelease(t);
    }
    CFRelease(cache);
    CVPixelBufferRelease(pb);
    CVPixelBufferPoolRelease(pool);
    objc_release(device);
    // By now the texture wrappers, the cache and the buffer are released, so a live texture here
    // would mean a leaked reference.
    EXPECT_EQ(objc_live_objects(objc_getClass("MTLTexture")), 0);
}

// What is drawn into a buffer's GL texture reaches its memory at the read-back, row 0 first; a
// texture released anywhere is deleted at the next flush in the cache's context.
TEST(CVTextureCaches, GLTextureReadBackAndDeferredDeletion) {
    // Comes before the cache and the drawing because creating textures, clearing and reading back
    // all need its context to be current.
    GLContext gl;
    ASSERT_TRUE(gl.ok());
    CVPixelBufferPoolRef pool = make_pool(16, 8);
    CVPixelBufferRef pb = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, pool, &pb), kCVReturnSuccess);
    CVOpenGLTextureCacheRef cache = nullptr;
    ASSERT_EQ(
        CVOpenGLTextureCacheCreate(nullptr, nullptr, gl.cgl(), gl.pixel_format(), nullptr, &cache),
        kCVReturnSuccess);
    CVOpenGLTextureRef tex = nullptr;
    ASSERT_EQ(CVOpenGLTextureCacheCreateTextureFromImage(nullptr, cache, pb, nullptr, &tex),
              kCVReturnSuccess);
    EXPECT_EQ(CVOpenGLTextureGetTarget(tex), GLenum(GL_TEXTURE_2D));
    // Row 0 blue, the rest red, drawn with scissored clears.
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    // With the cache's texture as the colour attachment, the clears below write into it. The pixel
    // buffer's memory doesn't show them until the read-back.
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                           CVOpenGLTextureGetName(tex), 0);
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_SCISSOR_TEST);
    // glClear respects the scissor box, so the second clear changes a strip 16 wide and 1 high at
    // y 0 and leaves the other seven rows red.
    glScissor(0, 0, 16, 1);
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    ASSERT_EQ(vcv_gl_read_back(pb), kCVReturnSuccess);
    auto *bytes = static_cast<const uint8_t *>(CVPixelBufferGetBaseAddress(pb));
    size_t bpr = CVPixelBufferGetBytesPerRow(pb);
    EXPECT_EQ(bytes[0], 255); // BGRA: blue in row 0
    EXPECT_EQ(bytes[2], 0);
    // Row 7 is the last of eight. Rows are found through the buffer's stride, since it can be
    // larger than the pixels of a row.
    EXPECT_EQ(bytes[bpr * 7 + 2], 255); // red below
    EXPECT_EQ(bytes[bpr * 7 + 0], 0);

    // Without the cache's context current nothing is made or read.
    ASSERT_EQ(CGLSetCurrentContext(nullptr), kCGLNoError);
    CVOpenGLTextureRef none = nullptr;
    EXPECT_NE(CVOpenGLTextureCacheCreateTextureFromImage(nullptr, cache, pb, nullptr, &none),
              kCVReturnSuccess);
    EXPECT_NE(vcv_gl_read_back(pb), kCVReturnSuccess);
    // Deleting a GL texture needs a current context and the new thread has none, so the deletion
    // is left to the cache. The join makes sure the release has happened before the count is read.
    std::thread([&] { CFRelease(tex); }).join(); // released where no context is current
    ASSERT_EQ(CGLSetCurrentContext(gl.cgl()), kCGLNoError);
    // Still 1 although the reference is gone; the flush, with the context current again, brings it
    // to 0.
    EXPECT_EQ(vobrin_cv_gl_texture_count(cache), 1u);
    CVOpenGLTextureCacheFlush(cache, 0);
    EXPECT_EQ(vobrin_cv_gl_texture_count(cache), 0u);
    EXPECT_EQ(vcv_gl_read_back(pb), kCVReturnSuccess); // no texture behind it any more
    CFRelease(cache);
    CVPixelBufferRelease(pb);
    CVPixelBufferPoolRelease(pool);
}

TEST(VTCompressionSession, CreateAndPropertyErrors) {
    // Captures nothing, so it converts to the plain function pointer the session takes. No frame
    // is encoded in this test.
    auto cb = [](void *, void *, OSStatus, VTEncodeInfoFlags, CMSampleBufferRef) {};
    VTCompressionSessionRef s = nullptr;
    // The first call is refused for its codec and the second for its width of 0, and both leave s
    // null.
    EXPECT_EQ(VTCompressionSessionCreate(nullptr, 64, 48, kCMVideoCodecType_HEVC, nullptr, nullptr,
                                         nullptr, cb, nullptr, &s),
              kVTCouldNotFindVideoEncoderErr);
    EXPECT_EQ(VTCompressionSessionCreate(nullptr, 0, 48, kCMVideoCodecType_H264, nullptr, nullptr,
                                         nullptr, cb, nullptr, &s),
              kVTParameterErr);
    EXPECT_EQ(s, nullptr);
    ASSERT_EQ(VTCompressionSessionCreate(nullptr, 64, 48, kCMVideoCodecType_H264, nullptr, nullptr,
                                         nullptr, cb, nullptr, &s),
              noErr);
    int32_t v = 5;
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &v);
    // One number is tried on four keys: RealTime wants a boolean, the pixel buffer key is no
    // property of a session, DataRateLimits doesn't take a plain number, and AverageBitRate
    // accepts it.
    EXPECT_EQ(VTSessionSetProperty(s, kVTCompressionPropertyKey_RealTime, n), kVTParameterErr);
    EXPECT_EQ(VTSessionSetProperty(s, kCVPixelBufferWidthKey, n), kVTPropertyNotSupportedErr);
    EXPECT_EQ(VTSessionSetProperty(s, kVTCompressionPropertyKey_DataRateLimits, n),
              kVTParameterErr);
    EXPECT_EQ(VTSessionSetProperty(s, kVTCompressionPropertyKey_AverageBitRate, n), noErr);
    CFRelease(n);
    // Invalidate ends the session but the object lives until the CFRelease. The value set next is
    // of the right type for its key, so the error comes from the session's state.
    VTCompressionSessionInvalidate(s);
    EXPECT_EQ(VTSessionSetProperty(s, kVTCompressionPropertyKey_RealTime, kCFBooleanTrue),
              kVTInvalidSessionErr);
    CFRelease(s);
}

// Filled by the session's worker and read by the test's thread. The mutex guards calls and flags,
// which each grow by one entry per callback; block and entered are atomic because they are used
// without it.
struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<std::thread::id, bool>> calls; // thread, had a sample
    std::vector<VTEncodeInfoFlags> flags;
    std::atomic<bool> block{false}, entered{false};
    static void callback(void *self_, void *, OSStatus status, VTEncodeInfoFlags flags,
                         CMSampleBufferRef sample) {
        auto *self = static_cast<Recorder *>(self_);
        // Set before the loop, so the test can see that a callback has started while it is still
        // held. The lock is taken after the loop: held during it, it would make count() wait until
        // block is cleared.
        self->entered = true;
        while (self->block)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> lock(self->mutex);
        self->calls.emplace_back(std::this_thread::get_id(), status == noErr && sample != nullptr);
        self->flags.push_back(flags);
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
};

TEST(VTCompressionSession, CallsBackOnItsWorkerQueuesFourAndDropsTheRestAtInvalidate) {
    Recorder rec;
    VTCompressionSessionRef s = nullptr;
    ASSERT_EQ(VTCompressionSessionCreate(nullptr, 64, 48, kCMVideoCodecType_H264, nullptr, nullptr,
                                         nullptr, Recorder::callback, &rec, &s),
              noErr);
    CVPixelBufferRef pb = nullptr;
    // The pool belongs to the session and is not released here, while the buffer is owned. The
    // same buffer is submitted for every frame.
    ASSERT_EQ(
        CVPixelBufferPoolCreatePixelBuffer(nullptr, VTCompressionSessionGetPixelBufferPool(s), &pb),
        kCVReturnSuccess);
    // Must be set before the first frame goes in, or its callback could finish early and the
    // worker would go on emptying the queue.
    rec.block = true;
    ASSERT_EQ(VTCompressionSessionEncodeFrame(s, pb, CMTimeMake(0, 60), kCMTimeInvalid, nullptr,
                                              nullptr, nullptr),
              noErr);
    EXPECT_EQ(rec.count(), 0u); // never inside EncodeFrame
    // Waits until the worker has taken frame 0 off the queue and is held in its callback. If frame
    // 0 were still queued it would use one of the four places, and frame 4 would be refused.
    ASSERT_TRUE(wait_for([&] { return rec.entered.load(); }));
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(VTCompressionSessionEncodeFrame(s, pb, CMTimeMake(i, 60), kCMTimeInvalid, nullptr,
                                                  nullptr, nullptr),
                  noErr);
    EXPECT_EQ(VTCompressionSessionEncodeFrame(s, pb, CMTimeMake(5, 60), kCMTimeInvalid, nullptr,
                                              nullptr, nullptr),
              kVTAllocationFailedErr); // a full queue, and no callback for it
    // Invalidate waits for the worker, which is held by block, so calling it on this thread would
    // never return.
    std::thread invalidate([&] { VTCompressionSessionInvalidate(s); });
    // The pool turning null is the sign that invalidation has begun. Clearing block sooner could
    // let the worker encode queued frames normally, and the checks for dropped frames would fail.
    ASSERT_TRUE(wait_for([&] { return VTCompressionSessionGetPixelBufferPool(s) == nullptr; }));
    rec.block = false;
    invalidate.join();
    // Frame 0 with its sample and frames 1 to 4 as dropped make five; the refused frame 5 adds
    // none.
    ASSERT_EQ(rec.count(), 5u);
    EXPECT_TRUE(rec.calls[0].second);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_NE(rec.calls[i].first, std::this_thread::get_id());
        EXPECT_EQ(rec.calls[i].first, rec.calls[0].first); // all on the one worker
        if (i > 0) {
            EXPECT_FALSE(rec.calls[i].second);
            EXPECT_TRUE(rec.flags[i] & kVTEncodeInfo_FrameDropped);
        }
    }
    // The queue has been emptied, so this refusal is due to the invalid session and not to a lack
    // of room.
    EXPECT_EQ(VTCompressionSessionEncodeFrame(s, pb, CMTimeMake(6, 60), kCMTimeInvalid, nullptr,
                                              nullptr, nullptr),
              kVTInvalidSessionErr);
    CVPixelBufferRelease(pb);
    CFRelease(s);
    EXPECT_EQ(rec.count(), 5u); // nothing after Invalidate returned
    // Counted after the CFRelease, which drops the last reference; Invalidate alone leaves the
    // object in place.
    EXPECT_EQ(vobrin_vt_live_compression_sessions(), 0);
}

} // namespace

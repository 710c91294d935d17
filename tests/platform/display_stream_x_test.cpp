// Display streams of an X server (Xvfb): the real picture, and the displays no stream is made of.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "CoreGraphics/CGDisplayStream.h"
#include "IOSurface/iosurface_internal.h"
#include "fixtures/x_verifier.h"
#include "fixtures/xvfb.h"

namespace {

constexpr int32_t kBGRA = 0x42475241;
constexpr int kWaitMs = 10000;

// Each test gets a fresh 1280x720 server. verifier_ paints on it and the streams read it, with
// handlers running on queue_. TearDown expects every surface and stream of the test to be gone.
class XvfbStream : public testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(verifier_.open_on_new_display(&x_, 1280, 720, &error)) << error;
        queue_ = dispatch_queue_create(nullptr, DISPATCH_QUEUE_SERIAL);
        baseline_surfaces_ = vobrin_iosurface_live();
    }
    void TearDown() override {
        objc_release(queue_);
        EXPECT_EQ(vobrin_iosurface_live(), baseline_surfaces_);
        EXPECT_EQ(vobrin_cg_live_display_streams(), 0);
    }
    // Declared before verifier_ and so destroyed after it: the verifier goes while the server
    // object still exists.
    Xvfb x_;
    XVerifier verifier_;
    dispatch_queue_t queue_ = nullptr;
    int64_t baseline_surfaces_ = 0;
};

// Four boxes of 640x360 tile the whole screen, and the handler samples one pixel well inside each.
// Seeing all four colours in place checks byte order, row length and position at once.
TEST_F(XvfbStream, CapturesTheScreenAsBGRX) {
    const struct {
        int x, y;
        uint32_t rgb;
    } boxes[] = {{0, 0, 0xff0000}, {640, 0, 0x00ff00}, {0, 360, 0x0000ff}, {640, 360, 0x123456}};
    for (const auto &b : boxes)
        verifier_.fill_root(b.x, b.y, 640, 360, b.rgb);

    // The handler captures these locals by reference, so the stream has to be stopped before they
    // go out of scope.
    std::mutex mutex;
    std::condition_variable changed;
    bool matched = false;
    size_t width = 0, height = 0, row = 0;
    int complete = 0;
    CGDirectDisplayID display = CGMainDisplayID();
    ASSERT_EQ(display, 1u);
    CGRect bounds = CGDisplayBounds(display);
    CGDisplayStreamRef s = CGDisplayStreamCreateWithDispatchQueue(
        display, static_cast<size_t>(bounds.size.width), static_cast<size_t>(bounds.size.height),
        kBGRA, nullptr, queue_,
        [&](CGDisplayStreamFrameStatus status, uint64_t, IOSurfaceRef surface,
            CGDisplayStreamUpdateRef) {
            if (status != kCGDisplayStreamFrameStatusFrameComplete) return;
            auto *base = static_cast<const uint8_t *>(IOSurfaceGetBaseAddressOfPlane(surface, 0));
            size_t bpr = IOSurfaceGetBytesPerRowOfPlane(surface, 0);
            bool all = true;
            for (const auto &b : boxes) {
                // The sample is 100 pixels in from the box's corner: for the box at 640, 360 it is
                // row 460, byte 740 * 4 = 2960.
                const uint8_t *p = base + static_cast<size_t>(b.y + 100) * bpr +
                                   static_cast<size_t>(b.x + 100) * 4;
                // Blue comes first in memory, so 0x123456 has to read 0x56, 0x34, 0x12. The fourth
                // byte is left unchecked, as X carries no alpha in it.
                all = all && p[0] == (b.rgb & 0xff) && p[1] == ((b.rgb >> 8) & 0xff) &&
                      p[2] == (b.rgb >> 16);
            }
            std::lock_guard<std::mutex> lock(mutex);
            complete++;
            width = IOSurfaceGetWidthOfPlane(surface, 0);
            height = IOSurfaceGetHeightOfPlane(surface, 0);
            row = bpr;
            // Stays true once one frame has shown all four colours. The wait also asks for three
            // complete frames, so a stream that delivers once and goes quiet fails.
            matched = matched || all;
            changed.notify_all();
        });
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(CGDisplayStreamStart(s), kCGErrorSuccess);
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                     [&] { return matched && complete >= 3; }));
    }
    // Called without the mutex: the handler takes it, so a stop that waits for a running call
    // would never return.
    EXPECT_EQ(CGDisplayStreamStop(s), kCGErrorSuccess);
    int after_stop;
    {
        std::lock_guard<std::mutex> lock(mutex);
        after_stop = complete;
        EXPECT_EQ(width, 1280u);
        EXPECT_EQ(height, 720u);
        // A lower bound only, as the rows may be padded.
        EXPECT_GE(row, 1280u * 4);
    }
    CFRelease(s);
    // Counted again after the stream is released, to show that neither the stop nor the release
    // let another frame through.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(complete, after_stop);
}

// The first four calls each change one argument of the call that succeeds after them. The later
// ones ask for the right format and for 320x240, with a server that lacks shared memory and then
// with none.
TEST_F(XvfbStream, CreationRefusals) {
    // The handler can be empty because none of these streams is started.
    auto create = [&](CGDirectDisplayID id, size_t w, size_t h, int32_t format) {
        return CGDisplayStreamCreateWithDispatchQueue(
            id, w, h, format, nullptr, queue_,
            [](CGDisplayStreamFrameStatus, uint64_t, IOSurfaceRef, CGDisplayStreamUpdateRef) {});
    };
    EXPECT_EQ(create(2, 1280, 720, kBGRA), nullptr);      // no second screen
    EXPECT_EQ(create(0xFFFF, 1280, 720, kBGRA), nullptr); // no such display
    EXPECT_EQ(create(1, 640, 360, kBGRA), nullptr);       // not the screen's size
    EXPECT_EQ(create(1, 1280, 720, 0x52474241), nullptr); // 'RGBA'
    CGDisplayStreamRef s = create(1, 1280, 720, kBGRA);
    EXPECT_NE(s, nullptr);
    if (s) CFRelease(s);

    // No MIT-SHM on the server.
    Xvfb no_shm;
    std::string error;
    ASSERT_TRUE(no_shm.start(320, 240, &error, 1, {"-extension", "MIT-SHM"})) << error;
    no_shm.export_display();
    // The size is the one this server was started with, so the missing extension is what is left
    // to refuse on.
    EXPECT_EQ(create(1, 320, 240, kBGRA), nullptr);
    // No server at all.
    setenv("DISPLAY", ":64999", 1);
    EXPECT_EQ(create(1, 320, 240, kBGRA), nullptr);
}

// The stream is made while its server is alive, and the server is stopped before the start. The
// failure has to come back as an error code, and reaching the lines after it is part of the check.
TEST_F(XvfbStream, AServerThatWentAwayFailsTheStartAndTheProcessGoesOn) {
    Xvfb gone;
    std::string error;
    ASSERT_TRUE(gone.start(320, 240, &error)) << error;
    gone.export_display();
    CGDisplayStreamRef s = CGDisplayStreamCreateWithDispatchQueue(
        1, 320, 240, kBGRA, nullptr, queue_,
        [](CGDisplayStreamFrameStatus, uint64_t, IOSurfaceRef, CGDisplayStreamUpdateRef) {});
    ASSERT_NE(s, nullptr);
    gone.stop();
    EXPECT_EQ(CGDisplayStreamStart(s), kCGErrorCannotComplete);
    // Stopping a stream whose start failed still succeeds, so a caller can clean up the same way
    // in both cases.
    EXPECT_EQ(CGDisplayStreamStop(s), kCGErrorSuccess);
    CFRelease(s);
}

} // namespace

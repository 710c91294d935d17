// The display-capture frame source over a synthetic display whose refreshes the test pushes:
// which frame a wait takes, what it releases, the statuses that change nothing, and a close
// racing a burst of frames. Driven through the source's operations, as the video thread does.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "CoreGraphics/CGDisplayStream.h"
#include "IOSurface/iosurface_internal.h"
#include "Metal/mtl_texture.h"
#include "session/media/display_capture.h"
#include "session/media/frame_source.h"

namespace {

constexpr int kWaitMs = 10000;
constexpr size_t kWidth = 64, kHeight = 48;

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

VobrinOutput main_output() {
    VobrinOutput out{};
    snprintf(out.adapterID, sizeof out.adapterID, "%X", CGMainDisplayID());
    return out;
}

class DisplayCapture : public testing::Test {
  protected:
    void SetUp() override {
        surfaces_ = vobrin_iosurface_live();
        vobrin_cg_set_synthetic_display(true, kWidth, kHeight);
        source_ = frame_source_create(FRAME_SOURCE_CAPTURE, 0);
    }
    void TearDown() override {
        if (source_->ctx != nullptr) source_->ops.close(&source_->ctx);
        EXPECT_EQ(source_->ctx, nullptr);
        frame_source_destroy(&source_);
        vobrin_cg_set_synthetic_display(false, 0, 0);
        EXPECT_EQ(vobrin_iosurface_live(), surfaces_);
        EXPECT_EQ(vobrin_cg_live_display_streams(), 0);
    }
    void open() {
        VobrinOutput out = main_output();
        ASSERT_EQ(source_->ops.open(&source_->ctx, &out), 0);
        ASSERT_NE(source_->ctx, nullptr);
    }
    display_capture *dc() { return static_cast<display_capture *>(source_->ctx); }
    IOSurfaceRef pending() {
        zvk_mutex_guard lock(dc()->mutex);
        return dc()->pending;
    }
    // One complete frame filled with fill, once the handler has made it the pending one; the
    // surface it came in.
    IOSurfaceRef push(uint8_t fill) {
        auto end = clock_type::now() + std::chrono::milliseconds(kWaitMs);
        // A refresh finds no free surface until the handler has let go of the one it replaced.
        while (vobrin_cg_synthetic_refresh(kCGDisplayStreamFrameStatusFrameComplete, fill) != 1) {
            if (clock_type::now() > end) return nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        while (clock_type::now() < end) {
            {
                zvk_mutex_guard lock(dc()->mutex);
                IOSurfaceRef p = dc()->pending;
                if (p != nullptr && *static_cast<uint8_t *>(IOSurfaceGetBaseAddress(p)) == fill)
                    return p;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return nullptr;
    }
    // Runs after every handler call queued so far.
    void drain() { dispatch_sync(dc()->queue, [] {}); }
    frame_info wait(uint32_t timeout_ms = 0) {
        frame_info info;
        memset(&info, 0xAB, sizeof info);
        EXPECT_EQ(source_->ops.wait_frame(source_->ctx, timeout_ms, nullptr, &info), 0);
        return info;
    }
    id texture() {
        const source_frame *frame = nullptr;
        EXPECT_EQ(source_->ops.get_frame(source_->ctx, 0, &frame), 0);
        EXPECT_EQ(frame->type, uint32_t(SOURCE_DEVICE_METAL));
        return frame->metal;
    }
    uint8_t texture_byte() {
        NSUInteger row = 0;
        unsigned char *bytes = mtl_texture_bytes(texture(), &row);
        return bytes != nullptr ? bytes[(kHeight / 2) * row + kWidth * 2] : 0;
    }

    int64_t surfaces_ = 0;
    frame_source *source_ = nullptr;
};

TEST_F(DisplayCapture, OpensOnTheMainDisplayAndReportsItsSizeFromTheFirstFrame) {
    open();
    const source_device *device = source_->ops.get_device(source_->ctx);
    EXPECT_EQ(device->type, uint32_t(SOURCE_DEVICE_METAL));
    EXPECT_NE(device->device, nullptr);
    uint16_t w = 1, h = 1;
    int32_t format = 0;
    source_->ops.get_size(source_->ctx, &w, &h, &format);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(format, 5);
    // Before any frame a wait offers none.
    frame_info info = wait();
    EXPECT_EQ(info.new_frame, 0);
    EXPECT_NE(info.time, 0xABABABABABABABABu);
    EXPECT_EQ(info.cursor_update, 0);

    ASSERT_NE(push(0x40), nullptr);
    EXPECT_EQ(wait().new_frame, 1);
    source_->ops.get_size(source_->ctx, &w, &h, &format);
    EXPECT_EQ(w, kWidth);
    EXPECT_EQ(h, kHeight);
    EXPECT_EQ(texture_byte(), 0x40);
    EXPECT_EQ(objc_send<NSUInteger>(texture(), sel_registerName("width")), kWidth);
    EXPECT_EQ(objc_send<NSUInteger>(texture(), sel_registerName("pixelFormat")),
              NSUInteger{MTLPixelFormatBGRA8Unorm});

    int32_t x = 7, y = 7;
    uint8_t hidden = 7;
    source_->ops.get_cursor(&x, &y, &hidden, source_);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(hidden, 0);

    // Opening again closes the stream it had first.
    VobrinOutput out = main_output();
    ASSERT_EQ(source_->ops.open(&source_->ctx, &out), 0);
    EXPECT_EQ(vobrin_cg_live_display_streams(), 1);
}

TEST_F(DisplayCapture, AWaitTakesTheNewestFrameAndReleasesTheOthers) {
    open();
    IOSurfaceRef first = push(1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(IOSurfaceGetUseCount(first), 1);
    IOSurfaceRef second = push(2);
    ASSERT_NE(second, nullptr);
    // The first frame was replaced before anyone took it: let go of at once.
    EXPECT_EQ(IOSurfaceGetUseCount(first), 0);
    IOSurfaceRef third = push(3);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(IOSurfaceGetUseCount(second), 0);
    EXPECT_TRUE(vio_surface_is_free(second));

    frame_info info = wait();
    EXPECT_EQ(info.new_frame, 1);
    EXPECT_EQ(texture_byte(), 3);
    EXPECT_EQ(pending(), nullptr);
    {
        zvk_mutex_guard lock(dc()->mutex);
        EXPECT_EQ(dc()->current, third);
    }
    // The encoder's frame: used once, and held by the source and the texture over it.
    EXPECT_EQ(IOSurfaceGetUseCount(third), 1);
    EXPECT_FALSE(vio_surface_is_free(third));

    // A newer frame replaces the one taken; the taken one is let go of by the next wait.
    IOSurfaceRef fourth = push(4);
    ASSERT_NE(fourth, nullptr);
    EXPECT_EQ(IOSurfaceGetUseCount(third), 1);
    EXPECT_EQ(wait().new_frame, 1);
    EXPECT_EQ(texture_byte(), 4);
    EXPECT_EQ(IOSurfaceGetUseCount(third), 0);
}

TEST_F(DisplayCapture, WithoutNewFramesEachWaitTakesTenMsAndOffersTheSameTexture) {
    open();
    ASSERT_NE(push(9), nullptr);
    ASSERT_EQ(wait().new_frame, 1);
    id taken = texture();
    // Whatever time-out the caller passes.
    for (uint32_t timeout : {0u, 1u, 60000u}) {
        SCOPED_TRACE(timeout);
        auto start = clock_type::now();
        frame_info info = wait(timeout);
        double took = ms_since(start);
        EXPECT_GE(took, 9.0);
        EXPECT_LT(took, kWaitMs);
        EXPECT_EQ(info.new_frame, 1);
        EXPECT_EQ(texture(), taken);
        EXPECT_EQ(texture_byte(), 9);
    }
}

TEST_F(DisplayCapture, IdleBlankAndStoppedStatusesChangeNothing) {
    open();
    auto statuses = [&] {
        for (CGDisplayStreamFrameStatus status :
             {kCGDisplayStreamFrameStatusFrameIdle, kCGDisplayStreamFrameStatusFrameBlank,
              kCGDisplayStreamFrameStatusStopped})
            EXPECT_EQ(vobrin_cg_synthetic_refresh(status, 0), 1);
        drain();
    };
    statuses();
    EXPECT_EQ(pending(), nullptr);
    EXPECT_EQ(wait().new_frame, 0);

    ASSERT_NE(push(5), nullptr);
    ASSERT_EQ(wait().new_frame, 1);
    id taken = texture();
    statuses();
    EXPECT_EQ(pending(), nullptr);
    EXPECT_EQ(wait().new_frame, 1);
    EXPECT_EQ(texture(), taken);
    EXPECT_EQ(texture_byte(), 5);
    // A stray stopped status is not the stop that close waits for: frames still come.
    ASSERT_NE(push(6), nullptr);
    EXPECT_EQ(wait().new_frame, 1);
    EXPECT_EQ(texture_byte(), 6);
}

// Frames at about 1 kHz while the video thread's side waits and takes them, then closes: every
// surface, stream and texture goes back to where it was, cycle after cycle.
TEST_F(DisplayCapture, CloseDuringABurstLeavesEveryCountAtItsBaseline) {
    std::atomic<bool> run{true};
    std::atomic<int> delivered{0};
    std::thread burst([&] {
        uint8_t fill = 0;
        while (run.load()) {
            delivered += vobrin_cg_synthetic_refresh(kCGDisplayStreamFrameStatusFrameComplete,
                                                     ++fill);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    objc_release(MTLCreateSystemDefaultDevice()); // the classes exist from here on
    Class texture_class = objc_getClass("MTLTexture");
    ASSERT_NE(texture_class, nullptr);
    int64_t textures = objc_live_objects(texture_class);
    for (int cycle = 0; cycle < 20; cycle++) {
        SCOPED_TRACE(cycle);
        open();
        int taken = 0;
        auto end = clock_type::now() + std::chrono::milliseconds(kWaitMs);
        // Close at a different point of the burst each time.
        while (taken < 2 + cycle % 5 && clock_type::now() < end)
            taken += wait().new_frame;
        EXPECT_GE(taken, 2);
        source_->ops.close(&source_->ctx);
        ASSERT_EQ(source_->ctx, nullptr);
        EXPECT_EQ(vobrin_cg_live_display_streams(), 0);
        EXPECT_EQ(vobrin_iosurface_live(), surfaces_);
        EXPECT_EQ(objc_live_objects(texture_class), textures);
    }
    run = false;
    burst.join();
    EXPECT_GT(delivered.load(), 0);
}

} // namespace

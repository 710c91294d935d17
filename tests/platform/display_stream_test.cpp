// Display streams, surfaces and their queue: a synthetic display for the rules of delivery and
// release, and Xvfb for the real picture.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "CoreGraphics/CGDisplayStream.h"
#include "IOSurface/iosurface_internal.h"
#include "Metal/mtl_texture.h"

namespace {

// The value spells BGRA in ASCII from the high byte down: 0x42 B, 0x47 G, 0x52 R, 0x41 A.
constexpr int32_t kBGRA = 0x42475241;
constexpr int kWaitMs = 10000;

// What a handler saw, with waits bounded by kWaitMs.
struct seen_calls {
    // Guards every field below: the handler writes them on the queue while the test reads them
    // from its own thread.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CGDisplayStreamFrameStatus> statuses;
    std::vector<IOSurfaceRef> surfaces; // retained, with their use count raised
    // Byte 0 of each surface as it was at delivery. Nothing clears this list, so once surfaces has
    // been emptied its indexes run ahead: after two frames and a clear, surfaces[0] belongs to
    // first_bytes[2].
    std::vector<uint8_t> first_bytes;
    bool off_queue = false;

    // Counts every status since the fixture was built, not only complete frames. Calls that came
    // before the wait count too, since the predicate is tested first; false means the time ran
    // out.
    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                [&] { return statuses.size() >= n; });
    }
    // Gives back both holds that keeper took. The list is emptied, so a second call does nothing;
    // statuses and first_bytes stay.
    void release_all() {
        std::lock_guard<std::mutex> lock(mutex);
        for (IOSurfaceRef s : surfaces) {
            IOSurfaceDecrementUseCount(s);
            CFRelease(s);
        }
        surfaces.clear();
    }
};

// The handler keeps each surface it is given, which is how the tests use up a stream's pool. It
// captures bare pointers, so seen has to outlive the last call of the stream. Calls without a
// surface record only their status.
CGDisplayStreamFrameAvailableHandler keeper(seen_calls *seen, dispatch_queue_t queue) {
    return [seen, queue](CGDisplayStreamFrameStatus status, uint64_t, IOSurfaceRef surface,
                         CGDisplayStreamUpdateRef) {
        std::lock_guard<std::mutex> lock(seen->mutex);
        if (!vdq_on_queue(queue)) seen->off_queue = true;
        seen->statuses.push_back(status);
        if (surface != nullptr) {
            // The two holds are separate: the retain keeps the object alive, the use count marks
            // its picture as being read. Without them the stream could refill the surface once the
            // handler returns.
            CFRetain(surface);
            IOSurfaceIncrementUseCount(surface);
            seen->surfaces.push_back(surface);
            // Copied now, so the record keeps the value delivered even if the surface is filled
            // again later.
            seen->first_bytes.push_back(
                *static_cast<uint8_t *>(IOSurfaceGetBaseAddressOfPlane(surface, 0)));
        }
        seen->changed.notify_all();
    };
}

// The caller owns the returned dictionary and releases it.
CFDictionaryRef depth_properties(int32_t depth) {
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &depth);
    const void *keys[] = {kCGDisplayStreamQueueDepth};
    const void *values[] = {n};
    CFDictionaryRef d = CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                           &kCFTypeDictionaryValueCallBacks);
    // The dictionary holds its own reference through the value callbacks, so the local one can go.
    CFRelease(n);
    return d;
}

// A test makes a stream, starts it and calls vobrin_cg_synthetic_refresh to play the part of the
// display; keeper then records what arrives on queue_ in seen_. A refresh returns 1 here when the
// stream takes it and 0 when it is dropped. TearDown checks that no surface or stream outlives the
// test, so each test has to release the streams it makes.
class SyntheticStream : public testing::Test {
  protected:
    void SetUp() override {
        // Taken before the test makes any surface, so the check in TearDown is relative to what
        // was already alive in the process.
        baseline_surfaces_ = vobrin_iosurface_live();
        vobrin_cg_set_synthetic_display(true, 64, 48);
        queue_ = dispatch_queue_create(
            nullptr, dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL,
                                                             QOS_CLASS_USER_INTERACTIVE, 0));
    }
    void TearDown() override {
        // The kept surfaces go first, or they would still be counted as live in the check below.
        seen_.release_all();
        objc_release(queue_);
        vobrin_cg_set_synthetic_display(false, 0, 0);
        EXPECT_EQ(vobrin_iosurface_live(), baseline_surfaces_);
        EXPECT_EQ(vobrin_cg_live_display_streams(), 0);
    }
    // Asks for display 1 at exactly the synthetic size, the combination that is accepted. The
    // caller owns the stream.
    CGDisplayStreamRef make(int32_t depth) {
        CFDictionaryRef props = depth_properties(depth);
        CGDisplayStreamRef s = CGDisplayStreamCreateWithDispatchQueue(
            1, 64, 48, kBGRA, props, queue_, keeper(&seen_, queue_));
        CFRelease(props);
        return s;
    }
    int64_t baseline_surfaces_ = 0;
    dispatch_queue_t queue_ = nullptr;
    seen_calls seen_;
};

TEST_F(SyntheticStream, FramesReachTheHandlerOnTheQueueAndStopComesLast) {
    CGDisplayStreamRef s = make(2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(vobrin_cg_synthetic_refresh(kCGDisplayStreamFrameStatusFrameComplete, 7), 0)
        << "a stream not started delivers nothing";
    ASSERT_EQ(CGDisplayStreamStart(s), kCGErrorSuccess);
    // The 7 is the byte the frame is filled with; it comes back below as first_bytes[0].
    EXPECT_EQ(vobrin_cg_synthetic_refresh(kCGDisplayStreamFrameStatusFrameComplete, 7), 1);
    EXPECT_EQ(vobrin_cg_synthetic_refresh(kCGDisplayStreamFrameStatusFrameIdle, 0), 1);
    EXPECT_EQ(vobrin_cg_synthetic_refresh(kCGDisplayStreamFrameStatusFrameBlank, 0), 1);
    // Waiting here puts all three calls before the stop, so the list below has one possible order.
    ASSERT_TRUE(seen_.wait_for(3));
    EXPECT_EQ(CGDisplayStreamStop(s), kCGErrorSuccess);
    {
        std::lock_guard<std::mutex> lock(seen_.mutex);
        // Stop returned: every call has run, the stopped status last.
        EXPECT_EQ(seen_.statuses,
                  (std::vector<CGDisplayStreamFrameStatus>{kCGDisplayStreamFrameStatusFrameComplete,
                                                           kCGDisplayStreamFrameStatusFrameIdle,
                                                           kCGDisplayStreamFrameStatusFrameBlank,
                                                           kCGDisplayStreamFrameStatusStopped}));
        EXPECT_FALSE(seen_.off_queue);
        // Four calls but one surface: only the complete frame carried one.
        ASSERT_EQ(seen_.surfaces.size(), 1u);
        IOSurfaceRef f = seen_.surfaces[0];
        EXPECT_EQ(IOSurfaceGetWidthOfPlane(f, 0), 64u);
        EXPECT_EQ(IOSurfaceGetHeightOfPlane(f, 0), 48u);
        // 64 pixels of 4 bytes make 256, so the rows have no padding.
        EXPECT_EQ(IOSurfaceGetBytesPerRowOfPlane(f, 0), 256u);
        EXPECT_EQ(IOSurfaceGetPixelFormat(f), static_cast<OSType>(kBGRA));
        EXPECT_EQ(seen_.first_bytes[0], 7);
        // The 1 is keeper's own increment: the delivery itself leaves no count behind.
        EXPECT_EQ(IOSurfaceGetUseCount(f), 1);
        EXPECT_TRUE(IOSurfaceIsInUse(f));
    }
    EXPECT_EQ(vobrin_cg_synthetic_refresh(kCGDisplayStreamFrameStatusFrameComplete, 9), 0);
    CFRelease(s);
}

// With a pool of two and both surfaces kept, the test gives up the holds on a one by one and tries
// a refresh after each. Only when a has neither a use count nor an outside retain may it be filled
// again, while b keeps its picture to the end.
TEST_F(SyntheticStream, HeldSurfacesAreNeverRefilled) {
    CGDisplayStreamRef s = make(2);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(CGDisplayStreamStart(s), kCGErrorSuccess);
    ASSERT_EQ(vobrin_cg_synthetic_refresh(kCGDisplayStreamFrameStatusFrameComplete, 1), 1);
    ASSERT_EQ(vobrin_cg_synthetic_refresh(kCGDisplayStreamFrameStatusFrameComplete, 2), 1);
    ASSERT_TRUE(seen_.wait_for(2));
    // Both surfaces are held: the refresh is dropped and neither picture changes.
    EXPECT_EQ(vobrin_cg_synthetic_refresh(kCGDisplayStreamFrameStatusFrameComplete, 3), 0);
    IOSurfaceRef a, b;
    {
        std::lock_guard<std::mutex> lock(seen_.mutex);
        a = seen_.surfaces[0];
        b = seen_.surfaces[1];
        // From here the test owns the holds on a and b. Emptying the list keeps release_all from
        // giving them back a second time.
        seen_.surfaces.clear();
    }
    EXPECT_NE(a, b);
    // Use count 0 but still retained: still not refilled.
    IOSurfaceDecrementUseCount(a);
    EXPECT_EQ(vobrin_cg_synthetic_refresh(kCGDisplayStreamFrameStatusFrameComplete, 3), 0);
    // Retained no more but in use: not refilled either.
    CFRetain(b);
    CFRelease(b);
    EXPECT_EQ(vobrin_cg_synthetic_refresh(kCGDisplayStreamFrameStatusFrameComplete, 3), 0);
    // This was the last outside hold on a. As b is still held, a is the only surface the next
    // frame can go into.
    CFRelease(a);
    ASSERT_EQ(vobrin_cg_synthetic_refresh(kCGDisplayStreamFrameStatusFrameComplete, 4), 1);
    ASSERT_TRUE(seen_.wait_for(3));
    {
        std::lock_guard<std::mutex> lock(seen_.mutex);
        // The third frame is at index 0 because the list was emptied, yet its byte is at index 2.
        EXPECT_EQ(seen_.surfaces[0], a);
        EXPECT_EQ(seen_.first_bytes[2], 4);
    }
    // b still shows the 2 of the second frame, though 3 was offered three times and 4 was
    // delivered.
    EXPECT_EQ(*static_cast<uint8_t *>(IOSurfaceGetBaseAddress(b)), 2);
    IOSurfaceDecrementUseCount(b);
    CFRelease(b);
    CGDisplayStreamStop(s);
    CFRelease(s);
}

// Nothing is given back inside a round, so exactly depth refreshes succeed: with 3, three return 1
// and the fourth returns 0. There is no wait between them, so a surface has to count as taken
// while its handler call is still queued.
TEST_F(SyntheticStream, QueueDepthSetsThePool) {
    for (int32_t depth : {1, 3, 8}) {
        CGDisplayStreamRef s = make(depth);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(CGDisplayStreamStart(s), kCGErrorSuccess);
        for (int32_t i = 0; i < depth; i++)
            EXPECT_EQ(vobrin_cg_synthetic_refresh(kCGDisplayStreamFrameStatusFrameComplete, 1), 1);
        EXPECT_EQ(vobrin_cg_synthetic_refresh(kCGDisplayStreamFrameStatusFrameComplete, 1), 0)
            << "depth " << depth;
        // The stop has to come before release_all: once it returns every handler call has run, so
        // all kept surfaces are in seen_ and none is added later.
        CGDisplayStreamStop(s);
        CFRelease(s);
        seen_.release_all();
    }
}

// Each row differs from the accepted 1, 64x48, kBGRA in one field, so that field is the reason for
// the refusal. TearDown also shows that a refused creation leaves no stream or surface behind.
TEST_F(SyntheticStream, CreationRefusals) {
    const struct {
        CGDirectDisplayID id;
        size_t width, height;
        int32_t format;
    } cases[] = {
        {0, 64, 48, kBGRA},      // no display
        {2, 64, 48, kBGRA},      // a display that is not there
        {1, 32, 48, kBGRA},      // another size
        {1, 64, 0, kBGRA},       // no size
        {1, 64, 48, 0x52474241}, // 'RGBA'
        {1, 64, 48, 0x34323076}, // '420v'
    };
    for (const auto &c : cases)
        EXPECT_EQ(CGDisplayStreamCreateWithDispatchQueue(c.id, c.width, c.height, c.format, nullptr,
                                                         queue_, keeper(&seen_, queue_)),
                  nullptr)
            << c.id << " " << c.width << "x" << c.height;
    // A null queue and then a null handler, with every other argument valid.
    EXPECT_EQ(CGDisplayStreamCreateWithDispatchQueue(1, 64, 48, kBGRA, nullptr, nullptr,
                                                     keeper(&seen_, queue_)),
              nullptr);
    EXPECT_EQ(CGDisplayStreamCreateWithDispatchQueue(1, 64, 48, kBGRA, nullptr, queue_, nullptr),
              nullptr);
}

// A consumer as the capture source is one: the newest frame pending, the one it reads current,
// both retained with their use count raised, under its own mutex.
struct newest_frame {
    std::mutex mutex;
    // Together these can hold both surfaces of a pool of two. Refreshes are then dropped until
    // take() lets go of current.
    IOSurfaceRef pending = nullptr, current = nullptr;
    // Atomic because the test thread polls it without the mutex.
    std::atomic<int> frames{0};
    static void drop(IOSurfaceRef s) {
        if (s == nullptr) return;
        IOSurfaceDecrementUseCount(s);
        CFRelease(s);
    }
    // Other statuses, the final stopped one among them, may come without a surface, so they return
    // before it is touched.
    void on_frame(CGDisplayStreamFrameStatus status, IOSurfaceRef surface) {
        if (status != kCGDisplayStreamFrameStatusFrameComplete) return;
        std::lock_guard<std::mutex> lock(mutex);
        // A frame the reader never took is given back here, which returns its surface to the pool.
        // The new surface is a different one, since a held surface is not refilled.
        drop(pending);
        CFRetain(surface);
        IOSurfaceIncrementUseCount(surface);
        pending = surface;
        frames++;
    }
    // The holds move from pending to current with no change of counts. With nothing pending,
    // current stays, so the reader keeps its last picture.
    void take() {
        std::lock_guard<std::mutex> lock(mutex);
        if (pending == nullptr) return;
        drop(current);
        current = pending;
        pending = nullptr;
    }
    // Takes no lock, so it may run only after the stream has stopped and the reader has been
    // joined.
    void release() {
        drop(pending);
        drop(current);
        pending = current = nullptr;
    }
};

TEST_F(SyntheticStream, StopDuringABurstLeavesEveryCountAtItsBaseline) {
    for (int round = 0; round < 10; round++) {
        // Lives for one round and is captured by reference, so no handler call may come after the
        // stop.
        newest_frame consumer;
        CFDictionaryRef props = depth_properties(2);
        CGDisplayStreamRef s = CGDisplayStreamCreateWithDispatchQueue(
            1, 64, 48, kBGRA, props, queue_,
            [&consumer](CGDisplayStreamFrameStatus status, uint64_t, IOSurfaceRef surface,
                        CGDisplayStreamUpdateRef) { consumer.on_frame(status, surface); });
        CFRelease(props);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(CGDisplayStreamStart(s), kCGErrorSuccess);
        std::atomic<bool> stop{false};
        // About 1 kHz of frames while a reader takes them.
        std::thread producer([&] {
            while (!stop) {
                // The result is ignored, because a refresh is rightly dropped while both surfaces
                // are held.
                vobrin_cg_synthetic_refresh(kCGDisplayStreamFrameStatusFrameComplete, 5);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::thread reader([&] {
            while (!stop) {
                consumer.take();
                std::this_thread::sleep_for(std::chrono::microseconds(700));
            }
        });
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        // The target grows from 20 frames in the first round to 29 in the last, so the stop falls
        // at a different point each time.
        while (consumer.frames < 20 + round && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(consumer.frames, 20 + round);
        // Stop while frames arrive: afterwards nothing touches the consumer.
        EXPECT_EQ(CGDisplayStreamStop(s), kCGErrorSuccess);
        // The producer is still refreshing at this point. The count is compared again after both
        // threads are joined, so a late delivery would show.
        int after_stop = consumer.frames;
        stop = true;
        producer.join();
        reader.join();
        consumer.release();
        EXPECT_EQ(consumer.frames, after_stop);
        CFRelease(s);
        // Checked in every round, so a leaked surface is caught in the round that lost it.
        EXPECT_EQ(vobrin_iosurface_live(), baseline_surfaces_);
    }
}

// Four threads each queue 250 numbered items. Order is checked per thread only, since how the
// threads interleave is open.
TEST(DispatchQueue, RunsWorkInOrderOneAtATimeAndDrainsOnRelease) {
    dispatch_queue_t q = dispatch_queue_create("order", DISPATCH_QUEUE_SERIAL);
    std::mutex mutex;
    std::vector<int> order[4];
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 250; i++)
                dispatch_async(q, [&, t, i] {
                    // fetch_add returns the value before the add, so anything but 0 means another
                    // item was still running.
                    if (running.fetch_add(1) != 0) overlapped = true;
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        order[t].push_back(i);
                    }
                    running.fetch_sub(1);
                });
        });
    for (std::thread &t : threads)
        t.join();
    int ran_before_sync = -1;
    // All producers are joined, so the 1000 items are already queued and this one runs behind
    // them. A result of -1 would mean it never ran.
    dispatch_sync(q, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ran_before_sync = 0;
        for (auto &o : order)
            ran_before_sync += static_cast<int>(o.size());
    });
    EXPECT_EQ(ran_before_sync, 1000);
    // Work still queued at the last release runs before the queue goes.
    std::atomic<int> late{0};
    for (int i = 0; i < 100; i++)
        dispatch_async_f(q, &late,
                         [](void *c) { static_cast<std::atomic<int> *>(c)->fetch_add(1); });
    // late is read right after this with no wait, so the release itself has to run all 100 items
    // before it returns.
    objc_release(q);
    EXPECT_EQ(late, 100);
    EXPECT_FALSE(overlapped);
    for (auto &o : order) {
        ASSERT_EQ(o.size(), 250u);
        for (int i = 0; i < 250; i++)
            EXPECT_EQ(o[static_cast<size_t>(i)], i);
    }
}

// The work drops the only reference to the queue it runs on. A release that waited for the queue
// to drain would wait for itself here, and the wait below would time out.
TEST(DispatchQueue, LastReleaseFromItsOwnWork) {
    dispatch_queue_t q = dispatch_queue_create(nullptr, nullptr);
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    dispatch_async(q, [&, q] {
        objc_release(q);
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        // Notifying with the mutex held keeps the test from returning and destroying changed
        // during the call.
        changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return done; }));
}

TEST(SurfaceTexture, WrapsPlaneZeroWithoutACopyAndKeepsTheSurface) {
    int64_t live = vobrin_iosurface_live();
    // Rows are 64 * 4 = 256 bytes, though only 60 pixels, 240 bytes, are visible. The texture can
    // therefore get the right row length only from the surface.
    std::vector<uint8_t> memory(64 * 4 * 48 + 64, 0);
    bool freed = false;
    IOSurfaceRef surface = vio_surface_create(
        kBGRA, 60, 48, 64 * 4, memory.data(),
        [](void *, void *flag) { *static_cast<bool *>(flag) = true; }, &freed);
    id device = MTLCreateSystemDefaultDevice();
    Class descriptor_class = objc_getClass("MTLTextureDescriptor");
    id descriptor = objc_send<id>(descriptor_class, sel_registerName("new"));
    objc_send(descriptor, sel_registerName("setPixelFormat:"),
              NSUInteger{MTLPixelFormatBGRA8Unorm});
    objc_send(descriptor, sel_registerName("setWidth:"), NSUInteger{60});
    objc_send(descriptor, sel_registerName("setHeight:"), NSUInteger{48});
    id texture =
        objc_send<id>(device, sel_registerName("newTextureWithDescriptor:iosurface:plane:"),
                      descriptor, surface, NSUInteger{0});
    objc_release(descriptor);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(objc_send<NSUInteger>(texture, sel_registerName("width")), 60u);
    EXPECT_EQ(objc_send<NSUInteger>(texture, sel_registerName("height")), 48u);
    NSUInteger row = 0;
    EXPECT_EQ(mtl_texture_bytes(texture, &row), memory.data());
    // 256 is the surface's row; 60 * 4 = 240 would be one worked out from the width.
    EXPECT_EQ(row, 256u);
    // A picture written into the surface is what the texture reads.
    memory[5 * 256 + 7 * 4 + 2] = 0xAB;
    uint8_t pixel[4] = {};
    objc_send(texture, sel_registerName("getBytes:bytesPerRow:fromRegion:mipmapLevel:"),
              static_cast<void *>(pixel), NSUInteger{4}, MTLRegionMake2D(7, 5, 1, 1),
              NSUInteger{0});
    // The byte written was 5 * 256 + 7 * 4 + 2 = 1310, which is byte 2 of the pixel at x 7, y 5.
    EXPECT_EQ(pixel[2], 0xAB);
    // The texture holds the surface until it goes.
    CFRelease(surface);
    EXPECT_FALSE(freed);
    EXPECT_EQ(vobrin_iosurface_live(), live + 1);
    objc_release(texture);
    // With the last hold gone, the surface's callback has run before objc_release returns.
    EXPECT_TRUE(freed);
    EXPECT_EQ(vobrin_iosurface_live(), live);
    objc_release(device);
}

} // namespace

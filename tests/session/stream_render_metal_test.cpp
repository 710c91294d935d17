// The stream of colour bars and corner markers drawn by VobrinClientMetalRenderFrame into a BGRA
// texture of the Metal stand-in, checked as the OpenGL call's drawing is: markers in their
// corners, at least 30 dB PSNR against the submitted picture, written to the build's
// tests/render-out. Metal is a system framework that the application and the library share;
// libvobrin.so keeps its copy of the stand-in to itself, so this program links the session
// library directly, behind the same public calls and the same harness.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "base/gfx/metal_fixture.h"
#include "fixtures/picture.h"
#include "fixtures/stream/stream_harness.h"

namespace {

// Generous: a stream under a loaded sanitizer build can stall for a while.
constexpr int kWaitMs = 120000;
constexpr uint32_t kFirstCounter = 10;

TEST(StreamRenderMetal, BarsAndMarkersDrawnWithTheMetalCall) {
    std::vector<int64_t> live;
    for (const char *name : kMetalClasses)
        live.push_back(metal_live(name));
    StreamOptions o;
    o.fps = 30;
    o.bars = true;
    o.tone_hz = 0;
    StreamHarness h;
    std::string error;
    ASSERT_TRUE(h.start(o, &error)) << error;
    ASSERT_TRUE(h.connect(&error)) << error;
    h.stream_client()->sink().stop(); // the render call takes the frames from now on

    id device = MTLCreateSystemDefaultDevice();
    id queue = objc_send<id>(device, mtl_sel().newCommandQueue);
    id texture = metal_target(device, o.width, o.height, 0, 0, 0, 255);
    void *target = texture;
    StreamPicture picture(o.width, o.height, true);
    std::vector<uint8_t> drawn;
    uint32_t counter = 0;
    bool counted = false;
    int32_t result = 0;
    const int64_t end = stream_now_ns() + int64_t(kWaitMs) * 1000000;
    do {
        result = VobrinClientMetalRenderFrame(h.client(), 0, queue, &target, nullptr, nullptr, 200);
        if (result != VOBRIN_OK) break;
        drawn = metal_read_rgba(texture);
        counted = picture.read_counter_rgba(drawn, &counter);
    } while (!(counted && counter >= kFirstCounter) && stream_now_ns() < end);
    ASSERT_EQ(result, VOBRIN_OK);
    const std::string path =
        render_out_write("stream-1280x720", "metal", drawn.data(), o.width, o.height);
    ASSERT_TRUE(counted && counter >= kFirstCounter)
        << "no frame past " << kFirstCounter << " was drawn (last read "
        << (counted ? std::to_string(counter) : "none") << ", " << h.app().next()
        << " submitted, client state " << VobrinClientGetStatus(h.client(), nullptr)
        << "); drawn: " << path;

    std::vector<std::vector<uint8_t>> submitted;
    ASSERT_TRUE(stream_gl_pictures(o.width, o.height, {counter}, &submitted, true));
    StreamDrawCheck c = stream_check_drawn(picture, drawn, submitted[0]);
    if (!c.markers || c.psnr < 30)
        render_out_write("stream-1280x720", "metal-submitted", submitted[0].data(), o.width,
                         o.height);
    EXPECT_TRUE(c.markers) << c.message << "\n  drawn: " << path;
    EXPECT_GE(c.psnr, 30.0) << "frame " << counter << "\n  drawn: " << path;
    printf("frame %u drawn at %.1f dB PSNR: %s\n", counter, c.psnr, path.c_str());

    // The renderer's objects go with the client's session; nothing is left alive.
    h.stop();
    objc_release(texture);
    objc_release(queue);
    objc_release(device);
    mtl_take_passes();
    for (size_t i = 0; i < live.size(); i++)
        EXPECT_EQ(metal_live(kMetalClasses[i]), live[i]) << kMetalClasses[i];
}

} // namespace

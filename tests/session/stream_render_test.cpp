// The stream end to end, drawn by the client's render call: a game-mode host whose application
// submits still colour bars with a marker in each corner (and its frame counter) through
// libvobrin.so, and a client that draws stream 0 with VobrinClientGLRenderFrame in a context of
// its own, into a framebuffer of the frame's size. The markers stay in their corners and the
// picture keeps at least 30 dB PSNR against the one submitted; what was drawn is written to the
// build's tests/render-out.
#include <gtest/gtest.h>

#include <stdio.h>

#include <ostream>
#include <string>
#include <vector>

#include "fixtures/picture.h"
#include "fixtures/stream/stream_harness.h"

namespace {

// Generous: a stream under a loaded sanitizer build can stall for a while.
constexpr int kWaitMs = 120000;
// Past the first frames, so that the counter is known to have come through the encoder.
constexpr uint32_t kFirstCounter = 10;

struct Size {
    uint32_t width, height;
};
void PrintTo(const Size &s, std::ostream *os) {
    *os << s.width << " x " << s.height;
}

class StreamRender : public ::testing::TestWithParam<Size> {
  protected:
    void TearDown() override { h_.stop(); }
    StreamHarness h_;
};

TEST_P(StreamRender, BarsAndMarkersDrawnWithTheGLCall) {
    const Size size = GetParam();
    StreamOptions o;
    o.width = size.width;
    o.height = size.height;
    o.fps = 30;
    o.bars = true;
    o.tone_hz = 0;
    std::string error;
    ASSERT_TRUE(h_.start(o, &error)) << error;
    ASSERT_TRUE(h_.connect(&error)) << error;
    // The render call takes the frames from now on: the harness's polling would take them too.
    h_.stream_client()->sink().stop();

    StreamDrawn d = stream_gl_draw(h_.client(), o.width, o.height, kFirstCounter, kWaitMs, true);
    ASSERT_EQ(d.result, VOBRIN_OK);
    const std::string name = "stream-" + std::to_string(o.width) + "x" + std::to_string(o.height);
    const std::string drawn =
        d.rgba.empty() ? "" : render_out_write(name, "gl", d.rgba.data(), o.width, o.height);
    ASSERT_TRUE(d.counted && d.counter >= kFirstCounter)
        << "no frame past " << kFirstCounter << " was drawn (last read "
        << (d.counted ? std::to_string(d.counter) : "none") << ", " << h_.app().next()
        << " submitted, client state " << VobrinClientGetStatus(h_.client(), nullptr)
        << "); drawn: " << drawn;

    std::vector<std::vector<uint8_t>> submitted;
    ASSERT_TRUE(stream_gl_pictures(o.width, o.height, {d.counter}, &submitted, true));
    StreamPicture picture(o.width, o.height, true);
    StreamDrawCheck c = stream_check_drawn(picture, d.rgba, submitted[0]);
    if (!c.markers || c.psnr < 30)
        render_out_write(name, "gl-submitted", submitted[0].data(), o.width, o.height);
    EXPECT_TRUE(c.markers) << c.message << "\n  drawn: " << drawn;
    EXPECT_GE(c.psnr, 30.0) << "frame " << d.counter << "\n  drawn: " << drawn;
    RecordProperty("psnr", std::to_string(c.psnr));
    printf("frame %u drawn at %.1f dB PSNR: %s\n", d.counter, c.psnr, drawn.c_str());
    EXPECT_EQ(h_.app().frame_result(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, StreamRender, ::testing::Values(Size{1280, 720}, Size{1366, 768}),
                         [](const ::testing::TestParamInfo<Size> &i) {
                             return std::to_string(i.param.width) + "x" +
                                    std::to_string(i.param.height);
                         });

} // namespace

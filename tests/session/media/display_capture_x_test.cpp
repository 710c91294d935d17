// The display-capture frame source on a real X server (Xvfb): the screen's size from the first
// frame, the drawn picture's bytes in the encoder's texture, and the outputs no stream is made of,
// each with its one line on standard output.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>

#include "CoreGraphics/CGDisplayStream.h"
#include "IOSurface/iosurface_internal.h"
#include "Metal/mtl_texture.h"
#include "fixtures/x_verifier.h"
#include "fixtures/xvfb.h"
#include "session/media/display_capture.h"
#include "session/media/frame_source.h"

namespace {

constexpr int kWaitMs = 10000;

class XvfbCapture : public testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(verifier_.open_on_new_display(&x_, 1280, 720, &error)) << error;
        surfaces_ = vobrin_iosurface_live();
        source_ = frame_source_create(FRAME_SOURCE_CAPTURE, 0);
    }
    void TearDown() override {
        if (source_->ctx != nullptr) source_->ops.close(&source_->ctx);
        frame_source_destroy(&source_);
        EXPECT_EQ(vobrin_iosurface_live(), surfaces_);
        EXPECT_EQ(vobrin_cg_live_display_streams(), 0);
    }
    // Open on the output, with what it wrote on standard output.
    int32_t open(const VobrinOutput &out, std::string *said) {
        testing::internal::CaptureStdout();
        int32_t r = source_->ops.open(&source_->ctx, &out);
        *said = testing::internal::GetCapturedStdout();
        return r;
    }
    Xvfb x_;
    XVerifier verifier_;
    int64_t surfaces_ = 0;
    frame_source *source_ = nullptr;
};

TEST_F(XvfbCapture, TheScreensSizeAndPictureFromTheFirstFrame) {
    const struct {
        int x, y;
        uint32_t rgb;
    } boxes[] = {{0, 0, 0xff0000}, {640, 0, 0x00ff00}, {0, 360, 0x0000ff}, {640, 360, 0x123456}};
    for (const auto &b : boxes)
        verifier_.fill_root(b.x, b.y, 640, 360, b.rgb);
    // The output the application is given names the display the source opens.
    VobrinOutput out{};
    ASSERT_EQ(VobrinGetOutputs(&out, 1), 1);
    std::string said;
    ASSERT_EQ(open(out, &said), 0);
    EXPECT_EQ(said, "");
    uint16_t w = 1, h = 1;
    int32_t format = 0;
    source_->ops.get_size(source_->ctx, &w, &h, &format);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(format, 5);

    bool matched = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!matched && std::chrono::steady_clock::now() < end) {
        frame_info info{};
        ASSERT_EQ(source_->ops.wait_frame(source_->ctx, 100, nullptr, &info), 0);
        if (!info.new_frame) continue;
        const source_frame *frame = nullptr;
        ASSERT_EQ(source_->ops.get_frame(source_->ctx, 0, &frame), 0);
        NSUInteger row = 0;
        const unsigned char *bytes = mtl_texture_bytes(frame->metal, &row);
        ASSERT_NE(bytes, nullptr);
        matched = true;
        for (const auto &b : boxes) {
            const unsigned char *p = bytes + size_t(b.y + 180) * row + size_t(b.x + 320) * 4;
            matched = matched && p[0] == (b.rgb & 0xff) && p[1] == ((b.rgb >> 8) & 0xff) &&
                      p[2] == (b.rgb >> 16);
        }
    }
    EXPECT_TRUE(matched);
    source_->ops.get_size(source_->ctx, &w, &h, &format);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    EXPECT_EQ(source_->ops.get_device(source_->ctx)->type, uint32_t(SOURCE_DEVICE_METAL));
}

TEST_F(XvfbCapture, OutputsWithoutAStreamGiveTheOneLine) {
    for (const char *adapter : {"FFFF", "zz", "", "2"}) {
        SCOPED_TRACE(adapter);
        VobrinOutput out{};
        snprintf(out.adapterID, sizeof out.adapterID, "%s", adapter);
        std::string said;
        EXPECT_EQ(open(out, &said), -14003);
        EXPECT_EQ(said, "CGDisplayStreamCreateWithDispatchQueue=NULL\n");
        EXPECT_EQ(source_->ctx, nullptr);
    }
    // An adapter text that fills its field, with no end in it.
    VobrinOutput full{};
    memset(full.adapterID, '1', sizeof full.adapterID);
    std::string said;
    EXPECT_EQ(open(full, &said), -14003);
    EXPECT_EQ(said, "CGDisplayStreamCreateWithDispatchQueue=NULL\n");
    // No X server at all.
    setenv("DISPLAY", ":64999", 1);
    VobrinOutput out{};
    snprintf(out.adapterID, sizeof out.adapterID, "1");
    EXPECT_EQ(open(out, &said), -14003);
    EXPECT_EQ(said, "CGDisplayStreamCreateWithDispatchQueue=NULL\n");
    EXPECT_EQ(source_->ctx, nullptr);
}

} // namespace

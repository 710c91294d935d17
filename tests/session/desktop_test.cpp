// A desktop-mode host end to end, through the signalling relay and the STUN server: it captures
// an Xvfb display and streams it to a client of the library, whose decoded frames show the
// screen; the client's pointer and keys reach the X server through the host; and a first
// submitted frame replaces the capture while it streams.
#include <gtest/gtest.h>
// After GoogleTest: Xlib defines None.
#include <X11/Xlib.h>

#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CoreGraphics/CGDisplayStream.h"
#include "OpenGL/gl.h"
#include "fixtures/client_sink.h"
#include "fixtures/gl_context.h"
#include "fixtures/x_verifier.h"
#include "fixtures/xvfb.h"
#include "host_fixture.h"

using namespace hosttest;

namespace {

constexpr int kWidth = 1280, kHeight = 720;

struct Box {
    int x, y;
    uint32_t rgb;
};
constexpr Box kBoxes[] = {
    {0, 0, 0xff0000}, {640, 0, 0x00ff00}, {0, 360, 0x0000ff}, {640, 360, 0x808080}};

// The colour as the encoder turns it into NV12 (BT.709, limited range).
void yuv_of(uint32_t rgb, int *y, int *u, int *v) {
    int r = int(rgb >> 16), g = int((rgb >> 8) & 0xff), b = int(rgb & 0xff);
    *y = (11966 * r + 40254 * g + 4064 * b + (16 << 16) + (1 << 15)) >> 16;
    *u = (-6596 * r - 22188 * g + 28784 * b + (128 << 16) + (1 << 15)) >> 16;
    *v = (28784 * r - 26145 * g - 2639 * b + (128 << 16) + (1 << 15)) >> 16;
}

// Y, U and V at each box's centre of the latest decoded NV12 frame.
struct Sampled {
    std::mutex mutex;
    uint32_t format = 0, width = 0, height = 0;
    int yuv[4][3] = {};
};

class Desktop : public HostFixture {
  protected:
    bool skip_approval() const override { return true; }
    void SetUp() override {
        HostFixture::SetUp();
        std::string error;
        ASSERT_TRUE(x_.start(kWidth, kHeight, &error)) << error;
        x_.export_display();
        ASSERT_TRUE(verifier_.open(x_.display(), &error)) << error;
        ASSERT_TRUE(verifier_.take_input(kWaitMs));
        for (const Box &b : kBoxes)
            verifier_.fill_root(b.x, b.y, 640, 360, b.rgb);
        host_ = make(true);
        size_t updates = from_host("conn_update").size();
        ASSERT_EQ(VobrinHostStart(host_, VOBRIN_HOST_DESKTOP, nullptr, kHostToken), 0);
        // The service knows the host before the client asks for it.
        ASSERT_FALSE(wait_from_host("conn_update", updates + 1).empty());
        client_ = make();
        VobrinClientConfig config{};
        config.video[0].decoderIndex = config.video[1].decoderIndex = VOBRIN_DECODER_HARDWARE;
        config.protocol = VOBRIN_PROTO_VUD;
        ASSERT_EQ(VobrinClientConnect(client_, &config, kGuestToken, kHostPeer), 0);
        sink_ = std::make_unique<ClientSink>(
            client_, 0, [this](const VobrinFrame *f, const uint8_t *planes) { sample(f, planes); });
    }
    void TearDown() override {
        sink_.reset();
        HostFixture::TearDown();
    }
    void sample(const VobrinFrame *f, const uint8_t *planes) {
        std::lock_guard<std::mutex> lock(sampled_.mutex);
        sampled_.format = f->format;
        sampled_.width = f->width;
        sampled_.height = f->height;
        if (f->format != VOBRIN_FORMAT_NV12 || f->width != kWidth || f->height != kHeight) return;
        size_t luma = size_t(f->fullWidth) * f->fullHeight;
        size_t uv_stride = (f->size - luma) / ((f->height + 1) / 2);
        for (int i = 0; i < 4; i++) {
            size_t x = size_t(kBoxes[i].x + 320), y = size_t(kBoxes[i].y + 180);
            sampled_.yuv[i][0] = planes[y * f->fullWidth + x];
            const uint8_t *uv = planes + luma + (y / 2) * uv_stride + (x & ~size_t(1));
            sampled_.yuv[i][1] = uv[0];
            sampled_.yuv[i][2] = uv[1];
        }
    }
    // The boxes' colours within the codec's rounding.
    bool shows_boxes() {
        std::lock_guard<std::mutex> lock(sampled_.mutex);
        for (int i = 0; i < 4; i++) {
            int want[3];
            yuv_of(kBoxes[i].rgb, &want[0], &want[1], &want[2]);
            for (int c = 0; c < 3; c++)
                if (abs(sampled_.yuv[i][c] - want[c]) > 8) return false;
        }
        return true;
    }
    uint32_t frame_width() {
        std::lock_guard<std::mutex> lock(sampled_.mutex);
        return sampled_.width;
    }
    void send(const VobrinMessage &m) { EXPECT_EQ(VobrinClientSendMessage(client_, &m), 0); }
    void send_key(uint32_t usage, bool pressed) {
        VobrinMessage m{};
        m.type = VOBRIN_MSG_KEYBOARD;
        m.u.keyboard.code = usage;
        m.u.keyboard.pressed = pressed;
        send(m);
    }
    void send_motion(int32_t x, int32_t y) {
        VobrinMessage m{};
        m.type = VOBRIN_MSG_MOUSE_MOTION;
        m.u.mouseMotion.x = x;
        m.u.mouseMotion.y = y;
        send(m);
    }

    Xvfb x_;
    XVerifier verifier_;
    VobrinInstance *host_ = nullptr;
    VobrinInstance *client_ = nullptr;
    Sampled sampled_;
    std::unique_ptr<ClientSink> sink_;
};

TEST_F(Desktop, TheClientSeesTheScreenAndDrivesItsPointerAndKeys) {
    // Frames of the screen's size that show the picture drawn on it.
    ASSERT_TRUE(eventually([&] { return shows_boxes(); }, 30000))
        << "format " << sampled_.format << " size " << sampled_.width << "x" << sampled_.height;

    // The service lets a guest that is not the owner use neither: the application does.
    VobrinGuest *guests = nullptr;
    ASSERT_EQ(VobrinHostGetGuests(host_, VOBRIN_GUEST_CONNECTED, &guests), 1u);
    uint32_t id = guests[0].id;
    VobrinFree(guests);
    VobrinPermissions all = {1, 1, 1, 0};
    ASSERT_EQ(VobrinHostSetPermissions(host_, id, &all), 0);

    // A view of half the screen's size: each of the client's points is twice as far on the
    // screen.
    ASSERT_EQ(VobrinClientSetDimensions(client_, 0, kWidth / 2, kHeight / 2, 1.0f), 0);
    for (const auto &p : {std::pair{100, 50}, std::pair{480, 270}}) {
        send_motion(p.first, p.second);
        int x = -1, y = -1;
        EXPECT_TRUE(verifier_.wait_pointer(
            [&](int px, int py, unsigned) { return px == 2 * p.first && py == 2 * p.second; },
            kWaitMs, &x, &y))
            << x << "," << y;
    }

    // Shift and 'a' reach the verifier's window, the 'a' with Shift held.
    send_key(225, true);
    send_key(4, true);
    send_key(4, false);
    send_key(225, false);
    bool found = false;
    std::vector<XEvent> got = verifier_.events_until(
        [](const XEvent &e) { return e.type == KeyRelease && e.xkey.keycode == 50; }, kWaitMs,
        &found);
    ASSERT_TRUE(found);
    bool shifted_a = false;
    for (const XEvent &e : got)
        shifted_a = shifted_a ||
                    (e.type == KeyPress && e.xkey.keycode == 38 && (e.xkey.state & ShiftMask));
    EXPECT_TRUE(shifted_a);
}

TEST_F(Desktop, AFirstSubmittedFrameReplacesTheCaptureWhileItStreams) {
    ASSERT_TRUE(eventually([&] { return shows_boxes(); }, 30000));
    EXPECT_GE(vobrin_cg_live_display_streams(), 1);
    GLAppThread app;
    ASSERT_TRUE(app.ok());
    GLuint texture = 0;
    app.run([&] {
        std::vector<uint8_t> rgba(320 * 180 * 4, 0x80);
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 320, 180, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     rgba.data());
    });
    std::atomic<bool> run{true};
    std::thread submits([&] {
        while (run.load()) {
            app.run([&] { VobrinHostGLSubmitFrame(host_, 0, texture); });
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    });
    // The client's frames now have the submitted size, and the capture's stream is gone.
    EXPECT_TRUE(eventually([&] { return frame_width() == 320; }, 30000)) << frame_width();
    EXPECT_TRUE(eventually([&] { return vobrin_cg_live_display_streams() == 0; }, kWaitMs));
    uint64_t frames = 0;
    sink_->wait([&](const ClientSink &s) { return (frames = s.frame_count()) > 0; });
    EXPECT_TRUE(sink_->wait([&](const ClientSink &s) { return s.frame_count() >= frames + 10; }));
    run = false;
    submits.join();
    VobrinHostStop(host_);
    app.run([&] { glDeleteTextures(1, &texture); });
}

} // namespace

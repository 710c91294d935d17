// The client's render calls against a scripted host on a VUD pair: frames of each colour format
// made by a scripted decoder row on the video thread, drawn by VobrinClientGLRenderFrame into a
// framebuffer on Mesa and by VobrinClientMetalRenderFrame into a texture of the Metal stand-in,
// and checked pixel by pixel; redraws, refusals, renderer resets, and the calls' refusals.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Metal/mtl_render.h"
#include "Metal/mtl_selectors.h"
#include "Metal/mtl_texture.h"
#include "base/gfx/gfx_gl.h"
#include "base/gfx/render.h"
#include "base/gfx/metal_fixture.h"
#include "base/gfx/render_cases.h"
#include "base/memory.h"
#include "base/queue.h"
#include "fixtures/gl_context.h"
#include "fixtures/metal_texture.h"
#include "fixtures/picture.h"
#include "fixtures/sdk_lines.h"
#include "session/media/decoder.h"
#include "session/scripted_host.h"

namespace {

using scripted::Host;

const std::vector<uint8_t> kKeyUnit = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88};

// What the scripted decoder hands out, one picture per decode: a header exactly as given and
// the plane bytes after it.
struct Picture {
    VobrinFrame header;
    std::vector<uint8_t> planes;
};
std::mutex g_mutex;
std::deque<Picture> g_pictures;

int32_t picture_init(void **ctx, const uint8_t *, int32_t, const nal_info *, uint8_t) {
    *ctx = ZVK_Alloc(1, 8);
    return 0;
}

int32_t picture_decode(void *, uint8_t *, int32_t, VobrinFrame *frame, uint32_t *size,
                       const nal_info *) {
    std::lock_guard<std::mutex> lock(g_mutex);
    *size = 0;
    if (g_pictures.empty()) return VOBRIN_DECODE_MORE_DATA;
    if (frame == nullptr) return VOBRIN_DECODE_NO_SLOT;
    Picture &p = g_pictures.front();
    *frame = p.header;
    memcpy(frame + 1, p.planes.data(), p.planes.size());
    *size = uint32_t(sizeof(VobrinFrame) + p.planes.size());
    g_pictures.pop_front();
    return 0;
}

void picture_destroy(void **ctx) {
    if (ctx == nullptr) return;
    ZVK_Free(*ctx);
    *ctx = nullptr;
}

void picture_query(decoder_caps *h264, decoder_caps *hevc) {
    *h264 = {1, 0, 0};
    *hevc = {1, 0, 0};
}

const decoder_kind kPictureKinds[DECODER_KINDS] = {
    {picture_init, picture_decode, picture_destroy, picture_query, 0},
    {picture_init, picture_decode, picture_destroy, picture_query, 0},
    {picture_init, picture_decode, picture_destroy, picture_query, 1},
};

// A picture of one colour in the stored layout of format (row length R, N stored rows): loud
// padding columns and a marker in the rows past the height, which must never show.
Picture make_picture(uint32_t format, uint32_t w, uint32_t h, uint32_t R, uint32_t N,
                     const RenderColour &c) {
    Picture p;
    p.header = {format, 0, w, h, R, N};
    auto plane = [&](uint32_t pw, uint32_t ph, uint32_t vw, uint32_t vh, uint32_t stride,
                     uint8_t value, uint8_t loud) {
        for (uint32_t y = 0; y < ph; y++)
            for (uint32_t x = 0; x < stride; x++)
                p.planes.push_back(x < vw && y < vh && x < pw ? value : loud);
    };
    auto interleaved = [&](uint32_t rows, uint32_t vh) {
        for (uint32_t y = 0; y < rows; y++)
            for (uint32_t x = 0; x < R / 2; x++) {
                bool visible = x < w / 2 && y < vh;
                p.planes.push_back(visible ? c.u : 0);
                p.planes.push_back(visible ? c.v : 255);
            }
    };
    plane(R, N, w, h, R, c.y, 255);
    switch (format) {
    case VOBRIN_FORMAT_NV12:
        interleaved(N / 2, h / 2);
        break;
    case VOBRIN_FORMAT_NV16:
        interleaved(N, h);
        break;
    case VOBRIN_FORMAT_I420:
        plane(R / 2, N / 2, w / 2, h / 2, R / 2, c.u, 0);
        plane(R / 2, N / 2, w / 2, h / 2, R / 2, c.v, 255);
        break;
    default: // I444, and the layouts the renderer does not draw
        plane(R, N, w, h, R, c.u, 0);
        plane(R, N, w, h, R, c.v, 255);
        break;
    }
    p.header.size = uint32_t(p.planes.size());
    return p;
}

// The target as it should look: the colour in the letterboxed rectangle (even leftovers only,
// so that both vertical origins agree), opaque black around it.
std::vector<uint8_t> expected_target(uint32_t tw, uint32_t th, uint32_t w, uint32_t h,
                                     const uint8_t rgb[3]) {
    ZVK_RenderRect r = render_letterbox(w, h, tw, th, float(w) / float(h), 0);
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < th; y++)
        for (uint32_t x = 0; x < tw; x++) {
            bool in = x >= r.left && x < r.left + r.width && y >= r.top && y < r.top + r.height;
            out.insert(out.end(), {in ? rgb[0] : uint8_t(0), in ? rgb[1] : uint8_t(0),
                                   in ? rgb[2] : uint8_t(0), 255});
        }
    return out;
}

const uint8_t kBlack[3] = {0, 0, 0};

// An opaque target of one colour, as the application left it.
std::vector<uint8_t> filled(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < size_t(w) * h; i++)
        out.insert(out.end(), {r, g, b, 255});
    return out;
}

bool refuse(void *opaque) {
    ++*static_cast<int *>(opaque);
    return false;
}

bool accept(void *opaque) {
    ++*static_cast<int *>(opaque);
    return true;
}

void note_frame(const VobrinFrame *frame, const void *, void *opaque) {
    *static_cast<VobrinFrame *>(opaque) = *frame;
}

class ClientRenderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        client_decoder_kinds = kPictureKinds;
        mtl_take_passes();
    }
    void TearDown() override {
        host_.reset();
        client_decoder_kinds = decoder_table;
        std::lock_guard<std::mutex> lock(g_mutex);
        g_pictures.clear();
    }

    Host &start() {
        host_ = std::make_unique<Host>(scripted::default_config());
        return *host_;
    }

    // Hands the picture to the decoder and sends the frame that makes it; with committed, waits
    // until the video thread has committed it.
    void send(const Picture &p, uint8_t stream = 0, bool committed = true) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_pictures.push_back(p);
        }
        ASSERT_EQ(host_->video(stream, 0, kKeyUnit), 0);
        if (!committed) return;
        ZVK_Queue *frames = host_->session()->streams[stream].frames;
        for (int i = 0; i < 500 && ZVK_QueueCount(frames) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GT(ZVK_QueueCount(frames), 0u);
    }

    int32_t gl_render(int32_t timeout = 0, VobrinPreRenderCallback cb = nullptr,
                      void *opaque = nullptr) {
        return VobrinClientGLRenderFrame(host_->in, 0, cb, opaque, timeout);
    }

    std::unique_ptr<Host> host_;
};

void expect_picture(const std::string &name, const std::string &backend,
                    const std::vector<uint8_t> &actual, const std::vector<uint8_t> &expected,
                    uint32_t w, uint32_t h) {
    PictureMatch m = picture_compare(name, backend, actual, expected, w, h, 2);
    EXPECT_TRUE(m.ok) << m.message;
}

struct FormatRow {
    const char *name;
    uint32_t format;
    const RenderColour *colour;
    uint32_t mapped; // what the renderer is told
};
const FormatRow kFormats[] = {
    {"nv12", VOBRIN_FORMAT_NV12, &kRed, ZVK_COLOR_NV12},
    {"i420", VOBRIN_FORMAT_I420, &kOrange, ZVK_COLOR_I420},
    {"nv16", VOBRIN_FORMAT_NV16, &kAzure, ZVK_COLOR_NV16},
    {"i444", VOBRIN_FORMAT_I444, &kWhite, ZVK_COLOR_I444},
};

// --- OpenGL ---

// With a context current on the test's thread.
class ClientGLRenderTest : public ClientRenderTest {
  protected:
    void SetUp() override {
        ClientRenderTest::SetUp();
        context_ = std::make_unique<GLContext>();
        ASSERT_TRUE(context_->ok());
    }
    void TearDown() override {
        ClientRenderTest::TearDown();
        context_.reset();
    }
    std::unique_ptr<GLContext> context_;
};

// Every colour format in its colour, from a frame whose stored rows are wider and taller than
// the picture, drawn into the bound framebuffer at the frame's size, then letterboxed into a view
// of another shape.
TEST_F(ClientGLRenderTest, DrawsEveryFormatFromTheFrame) {
    for (const FormatRow &row : kFormats) {
        SCOPED_TRACE(row.name);
        Host &h = start();
        GLTarget target(64, 32);
        target.fill(9, 9, 9, 9);
        send(make_picture(row.format, 64, 32, 80, 40, *row.colour));
        EXPECT_EQ(gl_render(), VOBRIN_OK);
        expect_picture(std::string("client-") + row.name, "gl", target.read(),
                       expected_target(64, 32, 64, 32, row.colour->rgb), 64, 32);
        // A view of another shape: the same picture, letterboxed anew.
        GLTarget tall(64, 96);
        tall.bind();
        ASSERT_EQ(VobrinClientSetDimensions(h.in, 0, 64, 96, 1.0f), VOBRIN_OK);
        EXPECT_EQ(gl_render(), VOBRIN_OK);
        expect_picture(std::string("client-") + row.name + "-tall", "gl", tall.read(),
                       expected_target(64, 96, 64, 32, row.colour->rgb), 64, 96);
        host_.reset();
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
}

// Formats the renderer does not draw leave the last picture; time-out 0 without a frame redraws
// it; a refused frame is consumed undrawn and the next call redraws the picture before it.
TEST_F(ClientGLRenderTest, RedrawsTheLastPicture) {
    Host &h = start();
    GLTarget target(64, 32);
    target.bind();
    const auto red = expected_target(64, 32, 64, 32, kRed.rgb);
    // Before any picture nothing is drawn: the application's pixels stay.
    target.fill(9, 9, 9, 255);
    EXPECT_EQ(gl_render(), VOBRIN_OK);
    expect_picture("client-none-yet", "gl", target.read(), filled(64, 32, 9, 9, 9), 64, 32);
    send(make_picture(VOBRIN_FORMAT_NV12, 64, 32, 64, 32, kRed));
    EXPECT_EQ(gl_render(), VOBRIN_OK);
    expect_picture("client-redraw-first", "gl", target.read(), red, 64, 32);
    for (uint32_t format : {4u, 5u, 6u, 0u, 99u}) {
        SCOPED_TRACE(format);
        send(make_picture(format, 64, 32, 64, 32, kWhite));
        target.fill(0, 0, 255, 255);
        EXPECT_EQ(gl_render(), VOBRIN_OK);
        expect_picture("client-redraw-format", "gl", target.read(), red, 64, 32);
        EXPECT_EQ(ZVK_QueueCount(h.session()->streams[0].frames), 0u) << "the frame is consumed";
    }
    target.fill(0, 0, 255, 255);
    EXPECT_EQ(gl_render(0), VOBRIN_OK);
    expect_picture("client-redraw-no-frame", "gl", target.read(), red, 64, 32);

    // Refused: -6, the frame is gone, and the picture before it is drawn again.
    send(make_picture(VOBRIN_FORMAT_NV12, 64, 32, 64, 32, kWhite));
    int calls = 0;
    target.fill(0, 0, 255, 255);
    EXPECT_EQ(gl_render(0, refuse, &calls), VOBRIN_ERR_RENDER_SKIPPED);
    EXPECT_EQ(calls, 1);
    expect_picture("client-refused", "gl", target.read(), filled(64, 32, 0, 0, 255), 64, 32);
    EXPECT_EQ(gl_render(0, accept, &calls), VOBRIN_OK);
    EXPECT_EQ(calls, 2);
    expect_picture("client-after-refusal", "gl", target.read(), red, 64, 32);

    // A new view size on a redraw.
    GLTarget wide(128, 32);
    wide.bind();
    ASSERT_EQ(VobrinClientSetDimensions(h.in, 0, 128, 32, 1.0f), VOBRIN_OK);
    EXPECT_EQ(gl_render(0), VOBRIN_OK);
    expect_picture("client-redraw-wide", "gl", wide.read(),
                   expected_target(128, 32, 64, 32, kRed.rgb), 128, 32);
}

// VobrinClientGLDestroy and disabling the stream start the stream without a last picture.
TEST_F(ClientGLRenderTest, DestroyAndDisableDropTheLastPicture) {
    for (bool disable : {false, true}) {
        SCOPED_TRACE(disable ? "disable" : "destroy");
        Host &h = start();
        GLTarget target(64, 32);
        target.bind();
        send(make_picture(VOBRIN_FORMAT_I420, 64, 32, 64, 32, kOrange));
        EXPECT_EQ(gl_render(), VOBRIN_OK);
        expect_picture("client-before-reset", "gl", target.read(),
                       expected_target(64, 32, 64, 32, kOrange.rgb), 64, 32);
        if (disable)
            EXPECT_EQ(VobrinClientEnableStream(h.in, 0, 0), VOBRIN_OK);
        else
            VobrinClientGLDestroy(h.in, 0);
        EXPECT_EQ(h.session()->streams[0].renderer->video, nullptr);
        EXPECT_NE(h.session()->streams[0].renderer, nullptr);
        target.fill(9, 9, 9, 255);
        EXPECT_EQ(gl_render(), VOBRIN_OK);
        expect_picture("client-after-reset", "gl", target.read(), filled(64, 32, 9, 9, 9), 64, 32);
        // Enabling again keeps the renderer; stream 1 and others are untouched.
        EXPECT_EQ(VobrinClientEnableStream(h.in, 0, 1), VOBRIN_OK);
        VobrinClientGLDestroy(h.in, 2);
        host_.reset();
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// The frame's own header gives the size: the stream record may already hold the next frame's.
// A header that does not describe its slot is released undrawn and the last picture redrawn.
TEST_F(ClientGLRenderTest, TakesTheSizeFromTheFrameAndRefusesHeadersThatDoNotFit) {
    Host &h = start();
    GLTarget target(64, 64);
    target.bind();
    ASSERT_EQ(VobrinClientSetDimensions(h.in, 0, 64, 64, 1.0f), VOBRIN_OK);
    client_stream &st = h.session()->streams[0];
    send(make_picture(VOBRIN_FORMAT_NV12, 64, 32, 64, 32, kRed));
    // As the video thread stores it before committing a 1920 x 1080 frame.
    st.frame_width.store(1920);
    st.frame_height.store(1440);
    EXPECT_EQ(gl_render(), VOBRIN_OK);
    const auto red = expected_target(64, 64, 64, 32, kRed.rgb);
    expect_picture("client-frame-header-size", "gl", target.read(), red, 64, 64);

    struct Bad {
        const char *name;
        uint32_t width, height, full_width, full_height;
        int32_t size_change;
    } bad[] = {
        {"width above the row length", 72, 32, 64, 32, 0},
        {"height above the rows", 64, 40, 64, 32, 0},
        {"planes above the size", 64, 32, 64, 32, -1},
        {"no width", 0, 32, 64, 32, 0},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        Picture p = make_picture(VOBRIN_FORMAT_NV12, 64, 32, 64, 32, kWhite);
        p.header.width = b.width;
        p.header.height = b.height;
        p.header.fullWidth = b.full_width;
        p.header.fullHeight = b.full_height;
        if (b.size_change < 0) p.planes.resize(p.planes.size() - 1);
        p.header.size = uint32_t(p.planes.size());
        send(p);
        // The stream's size must not matter either.
        st.frame_width.store(64);
        st.frame_height.store(32);
        target.fill(0, 0, 255, 255);
        EXPECT_EQ(gl_render(), VOBRIN_OK);
        expect_picture("client-unfit-header", "gl", target.read(), red, 64, 64);
        VobrinFrame polled{};
        EXPECT_EQ(VobrinClientPollFrame(h.in, 0, note_frame, 0, &polled), VOBRIN_TIMEOUT)
            << "the frame is gone";
    }

    // A view that is not positive reaches the renderer as 0: nothing but the clear.
    st.view_width.store(-64);
    EXPECT_EQ(gl_render(), VOBRIN_OK);
    expect_picture("client-negative-view", "gl", target.read(),
                   expected_target(64, 64, 64, 32, kBlack), 64, 64);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    // A frame size of 0 x 0 on a redraw gives no rectangle at all.
    st.view_width.store(64);
    st.frame_width.store(0);
    st.frame_height.store(0);
    target.fill(0, 0, 255, 255);
    EXPECT_EQ(gl_render(), VOBRIN_OK);
    expect_picture("client-empty-aspect", "gl", target.read(),
                   expected_target(64, 64, 64, 32, kBlack), 64, 64);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// Without a current context: -7000 before a frame is taken. A renderer that cannot be made:
// -5 and a level-105 line, and the next call makes it.
TEST_F(ClientGLRenderTest, FailuresAreReported) {
    Host &h = start();
    send(make_picture(VOBRIN_FORMAT_NV12, 64, 32, 64, 32, kRed));
    int32_t without = 0;
    std::thread([&] { without = gl_render(0); }).join();
    EXPECT_EQ(without, VOBRIN_ERR_NO_GL_CONTEXT);
    EXPECT_EQ(ZVK_QueueCount(h.session()->streams[0].frames), 1u);
    VobrinFrame polled{};
    EXPECT_EQ(VobrinClientPollFrame(h.in, 0, note_frame, 0, &polled), VOBRIN_OK);
    EXPECT_EQ(polled.width, 64u) << "the frame was left for a later call";

    GLTarget target(64, 32);
    target.bind();
    LogLines log;
    gfx_gl_set_shader_text(nullptr, "void main() { gl_FragColor = undeclared; }\n");
    send(make_picture(VOBRIN_FORMAT_NV12, 64, 32, 64, 32, kRed));
    // An error the application left pending does not fail the creation by itself.
    glEnable(0xFFFF);
    EXPECT_EQ(gl_render(), VOBRIN_ERR_UNSUPPORTED);
    gfx_gl_set_shader_text(nullptr, nullptr);
    std::vector<std::string> lines = log.with("client_render_frame");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("105 * client_render_frame/ZVK_RendererDrawQuad[", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("] = -5"), std::string::npos) << lines[0];
    glEnable(0xFFFF);
    send(make_picture(VOBRIN_FORMAT_NV12, 64, 32, 64, 32, kRed));
    EXPECT_EQ(gl_render(), VOBRIN_OK);
    expect_picture("client-after-failed-creation", "gl", target.read(),
                   expected_target(64, 32, 64, 32, kRed.rgb), 64, 32);
    EXPECT_EQ(log.with("client_render_frame").size(), 1u);
}

// The calls' refusals, with and without a session.
TEST_F(ClientGLRenderTest, CallsRefuseWithoutSessionOrStream) {
    id device = MTLCreateSystemDefaultDevice();
    id queue = objc_send<id>(device, mtl_sel().newCommandQueue);
    id texture = metal_bgra_texture(device, 8, 8);
    void *tex = texture;
    EXPECT_EQ(VobrinClientD3D9RenderFrame(nullptr, 0, nullptr, nullptr, nullptr, 0),
              VOBRIN_ERR_UNSUPPORTED);
    EXPECT_EQ(VobrinClientD3D11RenderFrame(nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0),
              VOBRIN_ERR_UNSUPPORTED);
    EXPECT_EQ(VobrinClientGLRenderFrame(nullptr, 0, nullptr, nullptr, 0), VOBRIN_ERR_NOT_RUNNING);
    VobrinClientGLDestroy(nullptr, 0);
    {
        Host &h = start();
        EXPECT_EQ(VobrinClientD3D9RenderFrame(h.in, 0, nullptr, nullptr, nullptr, 0),
                  VOBRIN_ERR_UNSUPPORTED);
        EXPECT_EQ(VobrinClientD3D11RenderFrame(h.in, 0, nullptr, nullptr, nullptr, nullptr, 0),
                  VOBRIN_ERR_UNSUPPORTED);
        EXPECT_EQ(VobrinClientGLRenderFrame(h.in, 2, nullptr, nullptr, 0), VOBRIN_ERR_UNSUPPORTED);
        EXPECT_EQ(VobrinClientMetalRenderFrame(h.in, 2, queue, &tex, nullptr, nullptr, 0),
                  VOBRIN_ERR_UNSUPPORTED);
        VobrinClientDisconnect(h.in);
        EXPECT_EQ(VobrinClientGLRenderFrame(h.in, 0, nullptr, nullptr, 0), VOBRIN_ERR_NOT_RUNNING);
        EXPECT_EQ(VobrinClientMetalRenderFrame(h.in, 0, queue, &tex, nullptr, nullptr, 0),
                  VOBRIN_ERR_NOT_RUNNING);
        EXPECT_EQ(VobrinClientD3D11RenderFrame(h.in, 0, nullptr, nullptr, nullptr, nullptr, 0),
                  VOBRIN_ERR_UNSUPPORTED);
        VobrinClientGLDestroy(h.in, 0); // no effect without a session
        host_.reset();
    }
    objc_release(texture);
    objc_release(queue);
    objc_release(device);
}

// A disconnect on a thread whose current context is another one leaves that context's objects
// alone: the renderer's names belong to the context it was made in.
TEST_F(ClientGLRenderTest, ShutdownOnAnotherContextDeletesNothingThere) {
    GLContext mine;
    ASSERT_TRUE(mine.ok());
    std::vector<GLuint> names(8);
    glGenTextures(GLsizei(names.size()), names.data());
    for (GLuint n : names) {
        glBindTexture(GL_TEXTURE_2D, n);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
    Host &h = start();
    send(make_picture(VOBRIN_FORMAT_I420, 64, 32, 64, 32, kOrange));
    GLAppThread app;
    ASSERT_TRUE(app.ok());
    app.run([&] {
        GLTarget target(64, 32);
        target.bind();
        EXPECT_EQ(gl_render(), VOBRIN_OK);
        expect_picture("client-app-thread", "gl", target.read(),
                       expected_target(64, 32, 64, 32, kOrange.rgb), 64, 32);
    });
    VobrinClientDisconnect(h.in);
    for (GLuint n : names)
        EXPECT_TRUE(glIsTexture(n)) << n;
    glDeleteTextures(GLsizei(names.size()), names.data());
}

// --- Metal ---

class ClientMetalRenderTest : public ClientRenderTest {
  protected:
    void SetUp() override {
        ClientRenderTest::SetUp();
        device = MTLCreateSystemDefaultDevice();
        queue = objc_send<id>(device, mtl_sel().newCommandQueue);
    }
    void TearDown() override {
        ClientRenderTest::TearDown();
        objc_release(queue);
        objc_release(device);
        mtl_take_passes();
        for (const char *name : {"MTLTexture", "MTLBuffer", "MTLLibrary", "MTLFunction",
                                 "MTLRenderPipelineState", "MTLSamplerState", "MTLCommandBuffer",
                                 "MTLRenderCommandEncoder", "MTLCommandQueue", "MTLDevice"})
            EXPECT_EQ(objc_live_objects(objc_getClass(name)), 0) << name;
    }
    int32_t metal_render(id target, int32_t timeout = 0, VobrinPreRenderCallback cb = nullptr,
                         void *opaque = nullptr) {
        void *t = target;
        return VobrinClientMetalRenderFrame(host_->in, 0, queue, &t, cb, opaque, timeout);
    }
    // The format the last committed pass told the fragment stage.
    static uint32_t drawn_format() {
        std::vector<mtl_pass_info> passes = mtl_take_passes();
        if (passes.empty() || passes.back().draws.empty()) return ~0u;
        const std::vector<uint8_t> &bytes = passes.back().draws.back().fragment_bytes[0];
        if (bytes.size() != 24) return ~0u;
        uint32_t format;
        memcpy(&format, bytes.data() + 20, 4);
        return format;
    }
    id device = nullptr, queue = nullptr;
};

// Every format through the Metal call: the pixels, and the format the pass was given; formats
// the renderer does not draw leave the picture and the format as they were.
TEST_F(ClientMetalRenderTest, DrawsEveryFormatAndMapsIt) {
    Host &h = start();
    id target = metal_bgra_texture(device, 64, 32);
    for (const FormatRow &row : kFormats) {
        SCOPED_TRACE(row.name);
        send(make_picture(row.format, 64, 32, 80, 40, *row.colour));
        EXPECT_EQ(metal_render(target), VOBRIN_OK);
        EXPECT_EQ(drawn_format(), row.mapped);
        expect_picture(std::string("client-") + row.name, "metal", metal_read_rgba(target),
                       expected_target(64, 32, 64, 32, row.colour->rgb), 64, 32);
    }
    for (uint32_t format : {4u, 5u, 6u}) {
        SCOPED_TRACE(format);
        send(make_picture(format, 64, 32, 64, 32, kRed));
        EXPECT_EQ(metal_render(target), VOBRIN_OK);
        EXPECT_EQ(drawn_format(), uint32_t(ZVK_COLOR_I444)) << "the last picture again";
        expect_picture("client-metal-redraw", "metal", metal_read_rgba(target),
                       expected_target(64, 32, 64, 32, kWhite.rgb), 64, 32);
    }
    // Refused, then redrawn; a wider view honoured on the redraw.
    send(make_picture(VOBRIN_FORMAT_NV12, 64, 32, 64, 32, kRed));
    int calls = 0;
    EXPECT_EQ(metal_render(target, 0, refuse, &calls), VOBRIN_ERR_RENDER_SKIPPED);
    EXPECT_TRUE(mtl_take_passes().empty());
    id wide = metal_bgra_texture(device, 128, 32);
    ASSERT_EQ(VobrinClientSetDimensions(h.in, 0, 128, 32, 1.0f), VOBRIN_OK);
    EXPECT_EQ(metal_render(wide, 0, accept, &calls), VOBRIN_OK);
    expect_picture("client-metal-after-refusal", "metal", metal_read_rgba(wide),
                   expected_target(128, 32, 64, 32, kWhite.rgb), 128, 32);
    // Every object is made on the queue's device.
    EXPECT_EQ(h.session()->streams[0].renderer->device, static_cast<void *>(device));
    host_.reset();
    objc_release(wide);
    objc_release(target);
}

// Destinations the call cannot draw into are refused before a frame is taken; a renderer that
// cannot be made gives -5 and a level-105 line; disabling the stream drops the last picture.
TEST_F(ClientMetalRenderTest, RefusalsAndFailures) {
    Host &h = start();
    id target = metal_bgra_texture(device, 64, 32);
    id rgba = metal_texture(device, MTLPixelFormatRGBA8Unorm, 64, 32);
    send(make_picture(VOBRIN_FORMAT_NV12, 64, 32, 64, 32, kRed));
    void *none = nullptr, *bad = rgba, *good = target;
    EXPECT_EQ(VobrinClientMetalRenderFrame(h.in, 0, queue, nullptr, nullptr, nullptr, 0),
              VOBRIN_ERR_UNSUPPORTED);
    EXPECT_EQ(VobrinClientMetalRenderFrame(h.in, 0, queue, &none, nullptr, nullptr, 0),
              VOBRIN_ERR_UNSUPPORTED);
    EXPECT_EQ(VobrinClientMetalRenderFrame(h.in, 0, queue, &bad, nullptr, nullptr, 0),
              VOBRIN_ERR_UNSUPPORTED);
    EXPECT_EQ(VobrinClientMetalRenderFrame(h.in, 0, nullptr, &good, nullptr, nullptr, 0),
              VOBRIN_ERR_UNSUPPORTED);
    EXPECT_EQ(ZVK_QueueCount(h.session()->streams[0].frames), 1u) << "no frame was taken";
    EXPECT_TRUE(mtl_take_passes().empty());

    {
        LogLines log;
        mtl_fail_next_library("no library");
        EXPECT_EQ(metal_render(target), VOBRIN_ERR_UNSUPPORTED);
        std::vector<std::string> lines = log.with("client_render_frame");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("105 * client_render_frame/ZVK_RendererDrawQuad[", 0), 0u);
    }
    send(make_picture(VOBRIN_FORMAT_NV12, 64, 32, 64, 32, kRed));
    EXPECT_EQ(metal_render(target), VOBRIN_OK);
    expect_picture("client-metal-after-failure", "metal", metal_read_rgba(target),
                   expected_target(64, 32, 64, 32, kRed.rgb), 64, 32);

    EXPECT_EQ(VobrinClientEnableStream(h.in, 0, 0), VOBRIN_OK);
    mtl_take_passes();
    EXPECT_EQ(metal_render(target), VOBRIN_OK);
    EXPECT_TRUE(mtl_take_passes().empty()) << "nothing to draw after the reset";
    host_.reset();
    objc_release(rgba);
    objc_release(target);
}

} // namespace

namespace {

// Render calls on an application thread while the video thread commits frames of changing
// sizes, another thread polls the same stream, and the stream is disabled and enabled again;
// then a render call waiting without limit gives way to a disconnect.
TEST_F(ClientRenderTest, RenderCallsWhileDecodingPollingAndResetting) {
    Host &h = start();
    GLAppThread app;
    ASSERT_TRUE(app.ok());
    std::atomic<bool> stop{false};
    std::atomic<int> drawn{0}, polled{0};
    app.start([&] {
        GLTarget target(128, 64);
        target.bind();
        while (!stop)
            if (gl_render(20) == VOBRIN_OK) drawn++;
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    });
    std::thread poller([&] {
        VobrinFrame f{};
        while (!stop)
            if (VobrinClientPollFrame(h.in, 0, note_frame, 20, &f) == VOBRIN_OK) {
                EXPECT_TRUE(f.width == 64 || f.width == 128) << f.width;
                polled++;
            }
    });
    std::thread resetter([&] {
        while (!stop) {
            VobrinClientEnableStream(h.in, 0, 0);
            VobrinClientEnableStream(h.in, 0, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (int i = 0; i < 60; i++) {
        uint32_t w = i % 2 ? 128 : 64, hgt = w / 2;
        send(make_picture(i % 3 ? VOBRIN_FORMAT_I420 : VOBRIN_FORMAT_NV12, w, hgt, w, hgt, kRed), 0,
             false);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    poller.join();
    resetter.join();
    app.finish();
    EXPECT_GT(drawn.load() + polled.load(), 0);

    std::atomic<int32_t> waited{1};
    app.start([&] { waited = gl_render(-1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    VobrinClientDisconnect(h.in);
    app.finish();
    EXPECT_EQ(waited.load(), VOBRIN_OK);
    EXPECT_EQ(VobrinClientGLRenderFrame(h.in, 0, nullptr, nullptr, -1), VOBRIN_ERR_NOT_RUNNING);
}

} // namespace

// The OpenGL texture-copy frame source on Mesa: "application" threads with their own contexts
// submit textures with known pictures; the copies are read back through a context that shares
// them, as the encoder reads them, and once taken through the encoder and the client's decoder.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "OpenGL/cgl_egl.h"
#include "base/time.h"
#include "fixtures/gl_context.h"
#include "fixtures/picture.h"
#include "session/media/decoder_fixture.h"
#include "session/media/encoder_fixture.h"
#include "session/media/gl_source.h"
#include "session/media/sdk_log_lines.h"

namespace {

std::vector<uint8_t> rows_picture(uint32_t w, uint32_t h) {
    std::vector<uint8_t> p(size_t(w) * h * 4);
    picture_rows(p.data(), w, h, w * 4);
    return p;
}

std::vector<uint8_t> quadrants_picture(uint32_t w, uint32_t h) {
    std::vector<uint8_t> p(size_t(w) * h * 4);
    picture_quadrants(p.data(), w, h, w * 4);
    return p;
}

// One source as the host drives it: submits on an application thread, waits and reads on this
// one.
struct Source {
    void *ctx = nullptr;
    std::atomic<uint32_t> dropped{0};

    ~Source() { gl_source_destroy(&ctx); }
    gl_source *gl() const { return static_cast<gl_source *>(ctx); }

    int32_t submit(GLAppThread &app, GLuint texture, uint8_t flip = 0) {
        int32_t result = 1;
        app.run([&] { result = gl_source_submit(&ctx, 0, 0, &texture, flip, &dropped); });
        return result;
    }
    frame_info wait(uint32_t timeout_ms = 0) {
        frame_info info{};
        EXPECT_EQ(gl_source_wait_frame(ctx, timeout_ms, nullptr, &info), 0);
        return info;
    }
    CGLContextObj private_context() const {
        return static_cast<CGLContextObj>(gl_source_get_device(ctx)->device);
    }
    // The copy as the encoder sees it: texture row 0 first.
    std::vector<uint8_t> copy() const {
        return gl_read_shared(private_context(), gl()->copy_texture, gl()->width, gl()->height);
    }
};

// Both kinds report format 5.
void expect_size(void *ctx, uint16_t width, uint16_t height) {
    uint16_t w = 0, h = 0;
    int32_t format = 0;
    gl_source_get_size(ctx, &w, &h, &format);
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);
    EXPECT_EQ(format, 5);
}

// A texture on the application's thread, as that application renders the picture.
GLuint app_texture(GLAppThread &app, uint32_t w, uint32_t h, const std::vector<uint8_t> &pic) {
    GLuint texture = 0;
    app.run([&] {
        texture = gl_make_app_texture(w, h, pic.data());
        glFinish();
    });
    return texture;
}

// An application thread whose first 16 x 16 texture was submitted to a new source.
struct Submitted {
    GLAppThread app;
    GLuint texture = 0;
    Source s;
    Submitted() {
        if (!app.ok()) return;
        texture = app_texture(app, 16, 16, rows_picture(16, 16));
        result = s.submit(app, texture);
    }
    ~Submitted() {
        gl_source_destroy(&s.ctx);
        app.run([&] { glDeleteTextures(1, &texture); });
    }
    int32_t result = 1;
};

TEST(GLSource, NoContextGivesMinus7000AndKeepsNothingThenASubmitMakesTheSource) {
    Source s;
    GLAppThread bare(nullptr, GLAppKind::none);
    GLuint name = 1;
    EXPECT_EQ(s.submit(bare, name), GL_SOURCE_ERR_NO_CONTEXT);
    EXPECT_EQ(s.ctx, nullptr);
    EXPECT_EQ(s.dropped, 0u);

    GLAppThread app;
    ASSERT_TRUE(app.ok());
    GLuint texture = app_texture(app, 64, 32, rows_picture(64, 32));
    ASSERT_EQ(s.submit(app, texture), 0);
    ASSERT_NE(s.ctx, nullptr);
    const source_device *device = gl_source_get_device(s.ctx);
    EXPECT_EQ(device->type, SOURCE_DEVICE_OPENGL);
    EXPECT_NE(device->device, nullptr);
    EXPECT_NE(device->device, app.cgl());
    EXPECT_EQ(s.gl()->device->app_context, app.cgl());
    EXPECT_EQ(s.wait().new_frame, 1);
    const source_frame *frame = nullptr;
    EXPECT_EQ(gl_source_get_frame(s.ctx, 0, &frame), 0);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->type, SOURCE_DEVICE_OPENGL);
    EXPECT_EQ(frame->gl.target, uint32_t(GL_TEXTURE_2D));
    EXPECT_EQ(frame->gl.name, s.gl()->copy_texture);
    EXPECT_NE(frame->gl.name, 0u);
    expect_size(s.ctx, 64, 32);
    EXPECT_EQ(gl_source_take_reset(s.ctx), 0);
    gl_source_destroy(&s.ctx);
    app.run([&] { glDeleteTextures(1, &texture); });
}

// Whatever "frameFlip" says and however the application made its context, the copy is the
// picture turned upside down: its texture row 0 is the picture's top row, the application's
// texture's last.
TEST(GLSource, CopyIsThePictureUpsideDownForEveryContextAndFlip) {
    const uint32_t w = 40, h = 300;
    const std::vector<uint8_t> picture = rows_picture(w, h);
    for (GLAppKind kind : {GLAppKind::cgl, GLAppKind::egl, GLAppKind::egl_no_config})
        for (uint8_t flip : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "kind " << int(kind) << " flip " << int(flip));
            GLAppThread app(nullptr, kind);
            ASSERT_TRUE(app.ok());
            GLuint texture = app_texture(app, w, h, picture);
            Source s;
            ASSERT_EQ(s.submit(app, texture, flip), 0);
            EXPECT_EQ(s.wait().new_frame, 1);
            std::vector<uint8_t> app_rows;
            app.run([&] { app_rows = gl_read_texture(texture, w, h); });
            EXPECT_EQ(s.copy(), picture);
            EXPECT_EQ(s.copy(), gl_rows_reversed(app_rows, w, h));
            gl_source_destroy(&s.ctx);
            app.run([&] { glDeleteTextures(1, &texture); });
        }
}

// A submit leaves the application's bindings, and its scissor, as they were, and the scissor
// does not clip the copy.
TEST(GLSource, ApplicationBindingsAndScissorSurviveASubmit) {
    GLAppThread app;
    ASSERT_TRUE(app.ok());
    const uint32_t w = 64, h = 48;
    const std::vector<uint8_t> picture = quadrants_picture(w, h);
    GLuint texture = app_texture(app, w, h, picture);
    GLuint other = 0, fbo[2] = {0, 0};
    GLint before[3] = {}, after[3] = {}, box[4] = {};
    GLboolean scissor = GL_FALSE;
    app.run([&] {
        std::vector<uint8_t> fill(w * h * 4, 7);
        other = gl_make_texture(w, h, fill.data());
        glGenFramebuffers(2, fbo);
        glBindTexture(GL_TEXTURE_2D, other);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo[0]);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo[1]);
        glEnable(GL_SCISSOR_TEST);
        glScissor(1, 2, 3, 4);
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &before[0]);
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &before[1]);
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &before[2]);
    });
    Source s;
    ASSERT_EQ(s.submit(app, texture), 0);
    app.run([&] {
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &after[0]);
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &after[1]);
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &after[2]);
        scissor = glIsEnabled(GL_SCISSOR_TEST);
        glGetIntegerv(GL_SCISSOR_BOX, box);
    });
    EXPECT_EQ(std::vector<GLint>(before, before + 3), std::vector<GLint>(after, after + 3));
    EXPECT_EQ(after[0], GLint(other));
    EXPECT_EQ(after[1], GLint(fbo[0]));
    EXPECT_EQ(after[2], GLint(fbo[1]));
    EXPECT_EQ(scissor, GL_TRUE);
    EXPECT_EQ(std::vector<GLint>(box, box + 4), (std::vector<GLint>{1, 2, 3, 4}));
    EXPECT_EQ(s.copy(), picture);
    gl_source_destroy(&s.ctx);
    app.run([&] {
        glDeleteFramebuffers(2, fbo);
        glDeleteTextures(1, &other);
        glDeleteTextures(1, &texture);
    });
}

// Frames submitted while the last copy is still being read are counted and not copied.
TEST(GLSource, SubmitsWithoutAWaitAreDroppedAndKeepTheFirstCopy) {
    GLAppThread app;
    ASSERT_TRUE(app.ok());
    const uint32_t w = 32, h = 32;
    const std::vector<uint8_t> first = rows_picture(w, h), second = quadrants_picture(w, h);
    GLuint a = app_texture(app, w, h, first), b = app_texture(app, w, h, second);
    Source s;
    ASSERT_EQ(s.submit(app, a), 0);
    ASSERT_EQ(s.submit(app, b), 0);
    EXPECT_EQ(s.dropped, 1u);
    EXPECT_EQ(s.copy(), first);
    EXPECT_EQ(s.wait().new_frame, 1); // takes the first
    // The encoder reads it until the next wait: still not copied over.
    ASSERT_EQ(s.submit(app, b), 0);
    EXPECT_EQ(s.dropped, 2u);
    EXPECT_EQ(s.copy(), first);
    EXPECT_EQ(s.wait().new_frame, 0); // nothing new was copied
    ASSERT_EQ(s.submit(app, b), 0);
    EXPECT_EQ(s.dropped, 2u);
    EXPECT_EQ(s.wait().new_frame, 1);
    EXPECT_EQ(s.copy(), second);
    gl_source_destroy(&s.ctx);
    app.run([&] { glDeleteTextures(1, &a), glDeleteTextures(1, &b); });
}

TEST(GLSource, ANewSizeMakesTheCopyAgainAndReportsOneReset) {
    GLAppThread app;
    ASSERT_TRUE(app.ok());
    const std::vector<uint8_t> small = rows_picture(1280, 720), large = rows_picture(1920, 1080);
    GLuint a = app_texture(app, 1280, 720, small), b = app_texture(app, 1920, 1080, large);
    Source s;
    ASSERT_EQ(s.submit(app, a), 0);
    EXPECT_EQ(gl_source_take_reset(s.ctx), 0); // the first size is no change
    EXPECT_EQ(s.wait().new_frame, 1);
    s.wait(); // the encoder is done with it
    ASSERT_EQ(s.submit(app, b), 0);
    EXPECT_EQ(gl_source_take_reset(s.ctx), GL_SOURCE_RESET);
    EXPECT_EQ(gl_source_take_reset(s.ctx), 0);
    expect_size(s.ctx, 1920, 1080);
    const source_frame *frame = nullptr;
    gl_source_get_frame(s.ctx, 0, &frame);
    EXPECT_EQ(frame->gl.name, s.gl()->copy_texture);
    EXPECT_EQ(s.wait().new_frame, 1);
    EXPECT_EQ(s.copy(), large);
    // The same size again: no reset.
    s.wait();
    ASSERT_EQ(s.submit(app, b), 0);
    EXPECT_EQ(gl_source_take_reset(s.ctx), 0);
    gl_source_destroy(&s.ctx);
    app.run([&] { glDeleteTextures(1, &a), glDeleteTextures(1, &b); });
}

// A name that is no 2D texture of some size is refused before anything is copied or made.
TEST(GLSource, NamesThatAreNoSizedTwoDTextureAreRefused) {
    GLAppThread app;
    ASSERT_TRUE(app.ok());
    GLuint empty = 0, cube = 0;
    app.run([&] {
        GLint previous = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
        glGenTextures(1, &empty);
        glBindTexture(GL_TEXTURE_2D, empty); // a 2D texture without an image
        glBindTexture(GL_TEXTURE_2D, GLuint(previous));
        glGenTextures(1, &cube);
        glBindTexture(GL_TEXTURE_CUBE_MAP, cube);
        for (GLenum face = GL_TEXTURE_CUBE_MAP_POSITIVE_X; face <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z;
             ++face)
            glTexImage2D(face, 0, GL_RGBA8, 16, 16, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glBindTexture(GL_TEXTURE_CUBE_MAP, 0);
    });
    const GLuint unused = 4242;
    Source s;
    for (GLuint name : {GLuint(0), unused, empty, cube}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(s.submit(app, name), GL_SOURCE_ERR_TEXTURE);
        ASSERT_NE(s.ctx, nullptr);
        EXPECT_EQ(s.gl()->copy_texture, 0u);
        EXPECT_EQ(s.gl()->frame_ready, 0);
        EXPECT_EQ(s.dropped, 0u);
    }
    GLboolean made = GL_TRUE;
    app.run([&] { made = glIsTexture(unused); });
    EXPECT_EQ(made, GL_FALSE); // the refusal made no texture of the name
    EXPECT_EQ(s.wait().new_frame, 0);
    gl_source_destroy(&s.ctx);
    app.run([&] { glDeleteTextures(1, &empty), glDeleteTextures(1, &cube); });
}

TEST(GLSource, WaitTimesOutWithTheTimeSetOrIsWokenBySubmit) {
    Submitted sub;
    ASSERT_EQ(sub.result, 0);
    GLAppThread &app = sub.app;
    Source &s = sub.s;
    EXPECT_EQ(s.wait().new_frame, 1);

    uint64_t before = ZVK_GetTime();
    frame_info info = s.wait(30);
    uint64_t after = ZVK_GetTime();
    EXPECT_EQ(info.new_frame, 0);
    EXPECT_GE(info.time, before);
    EXPECT_LE(info.time, after);

    // A long wait on another thread ends with the submit, well before its time-out.
    constexpr uint32_t kLong = 60000;
    frame_info woken{};
    std::atomic<bool> done{false};
    // The waiter is inside its wait once it has marked itself waiting under the source's mutex
    // (the previous wait took no frame, so the mark is cleared first).
    {
        zvk_mutex_guard lock(s.gl()->mutex);
        s.gl()->consumer_waiting = 0;
    }
    std::thread waiter([&] {
        EXPECT_EQ(gl_source_wait_frame(s.ctx, kLong, nullptr, &woken), 0);
        done = true;
    });
    for (;;) {
        zvk_mutex_guard lock(s.gl()->mutex);
        if (s.gl()->consumer_waiting) break;
    }
    uint64_t start = ZVK_GetTime();
    ASSERT_EQ(s.submit(app, sub.texture), 0);
    waiter.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(woken.new_frame, 1);
    EXPECT_LT(ZVK_TimeDiff(start, woken.time), float(kLong));
}

TEST(GLSource, ContextChangedOnlyWhereTheCurrentContextIsNotTheApplications) {
    EXPECT_FALSE(gl_source_context_changed(nullptr, 0));
    Submitted sub;
    ASSERT_EQ(sub.result, 0);
    GLAppThread &app = sub.app;
    Source &s = sub.s;
    struct Case {
        const char *what;
        GLAppKind kind;
        bool sharing;
        bool changed;
    } cases[] = {
        {"unrelated", GLAppKind::cgl, false, true},
        {"sharing", GLAppKind::cgl, true, true},
        {"unrelated EGL", GLAppKind::egl, false, true},
        {"none", GLAppKind::none, false, true},
    };
    bool same = true;
    app.run([&] { same = !gl_source_context_changed(s.ctx, 0); });
    EXPECT_TRUE(same) << "the application's own";
    for (const Case &c : cases) {
        GLAppThread other(c.sharing ? app.cgl() : nullptr, c.kind);
        ASSERT_TRUE(other.ok()) << c.what;
        bool changed = false;
        other.run([&] { changed = gl_source_context_changed(s.ctx, 0); });
        EXPECT_EQ(changed, c.changed) << c.what;
    }
}

// Destroy frees the private context and the copy; the calling thread's binding (context and
// surfaces) is what it was, none included.
TEST(GLSource, DestroyFromThreadsWithAndWithoutAContext) {
    EGLDisplay dpy = cgl_egl_display();
    for (GLAppKind caller : {GLAppKind::egl, GLAppKind::cgl, GLAppKind::none}) {
        SCOPED_TRACE(int(caller));
        Submitted sub;
        ASSERT_EQ(sub.result, 0);
        GLAppThread &app = sub.app;
        Source &s = sub.s;
        EGLContext own = cgl_egl_context(s.private_context());
        GLuint copy = s.gl()->copy_texture;
        GLAppThread other(nullptr, caller);
        ASSERT_TRUE(other.ok());
        EGLContext context = EGL_NO_CONTEXT;
        EGLSurface draw = EGL_NO_SURFACE, read = EGL_NO_SURFACE;
        other.run([&] {
            gl_source_destroy(&s.ctx);
            context = eglGetCurrentContext();
            draw = eglGetCurrentSurface(EGL_DRAW);
            read = eglGetCurrentSurface(EGL_READ);
        });
        EXPECT_EQ(s.ctx, nullptr);
        EXPECT_EQ(context, other.egl());
        EXPECT_EQ(draw, other.surface());
        EXPECT_EQ(read, other.surface());
        EGLint id = 0;
        EXPECT_FALSE(eglQueryContext(dpy, own, EGL_CONFIG_ID, &id)); // the private context
        GLboolean kept = GL_TRUE;
        app.run([&] { kept = glIsTexture(copy); });
        EXPECT_EQ(kept, GL_FALSE); // the copy
    }
}

// While another thread has the private context current (EGL allows one), destroy cannot make
// it current: it says so and still frees the source.
TEST(GLSource, DestroyReportsAPrivateContextHeldElsewhere) {
    Submitted sub;
    ASSERT_EQ(sub.result, 0);
    Source &s = sub.s;
    EGLContext own = cgl_egl_context(s.private_context());
    GLAppThread holder(nullptr, GLAppKind::none);
    bool held = false;
    holder.run([&] { held = CGLSetCurrentContext(s.private_context()) == kCGLNoError; });
    ASSERT_TRUE(held);
    SdkLogLines log;
    gl_source_destroy(&s.ctx);
    EXPECT_EQ(s.ctx, nullptr);
    std::vector<std::string> errors = log.take_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(
        is_failure_line(errors[0], "* gl_source_destroy/CGLSetCurrentContext", kCGLBadContext))
        << errors[0];
    // The holder lets it go, and EGL then destroys it.
    holder.run(
        [&] { eglMakeCurrent(cgl_egl_display(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT); });
    EGLint id = 0;
    EXPECT_FALSE(eglQueryContext(cgl_egl_display(), own, EGL_CONFIG_ID, &id));
}

#ifdef VOBRIN_GL_CONTEXT_CHECKS
// glvnd drops a GL call made without a context where macOS crashes: test builds stop there.
TEST(GLSourceDeathTest, GLCallWithoutAContextStopsTestBuilds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            GLAppThread app;
            GLuint texture = app_texture(app, 16, 16, rows_picture(16, 16));
            Source s;
            s.submit(app, texture);
            s.wait(); // takes it
            s.wait(); // done with it: the next submit copies
            std::atomic<uint32_t> dropped{0};
            gl_source_submit(&s.ctx, 0, 0, &texture, 0, &dropped); // this thread has none
        },
        "gl_source_submit: OpenGL called without a current context");
}
#endif

// Once through the encoder's OpenGL input and the client's own decoder: the application's top
// row stays on top and each quadrant keeps its colour.
TEST(GLSource, ThroughTheEncoderAndDecoderTheTopStaysOnTop) {
    const uint32_t w = 320, h = 240;
    GLAppThread app;
    ASSERT_TRUE(app.ok());
    GLuint texture = app_texture(app, w, h, quadrants_picture(w, h));
    Source s;
    void *encoder = nullptr;
    std::vector<std::vector<uint8_t>> units;
    for (int n = 0; n < 4; ++n) {
        if (n > 0) EXPECT_EQ(s.wait().new_frame, 0); // done with the last: ready for the next
        ASSERT_EQ(s.submit(app, texture), 0);
        ASSERT_EQ(s.wait().new_frame, 1) << n;
        const source_frame *frame = nullptr;
        ASSERT_EQ(gl_source_get_frame(s.ctx, 0, &frame), 0);
        if (encoder == nullptr) {
            uint16_t sw = 0, sh = 0;
            int32_t format = 0;
            gl_source_get_size(s.ctx, &sw, &sh, &format);
            encoder_params p{};
            p.fps = 60;
            p.bitrate = 8;
            p.current_bitrate = 2;
            ASSERT_EQ(vte_init(&encoder, gl_source_get_device(s.ctx), sw, sh, format, &p), 0);
            EXPECT_EQ(enctest::first_call(encoder, frame), VTE_NO_OUTPUT_YET);
            continue;
        }
        units.push_back(enctest::encode(encoder, frame));
        ASSERT_FALSE(units.back().empty()) << n;
    }
    vte_destroy(&encoder);
    dectest::Decoder dec;
    dectest::Slot slot;
    ASSERT_EQ(dec.init(units[0]), 0);
    for (const std::vector<uint8_t> &unit : units) {
        uint32_t used = 0;
        ASSERT_EQ(dec.decode(unit, slot.frame(), &used), 0);
    }
    const VobrinFrame &f = slot.header();
    ASSERT_EQ(f.format, uint32_t(VOBRIN_FORMAT_NV12));
    ASSERT_EQ(f.width, w);
    ASSERT_EQ(f.height, h);
    const uint8_t *y_plane = slot.bytes.get() + sizeof(VobrinFrame);
    const uint8_t *uv_plane = y_plane + size_t(f.fullWidth) * f.fullHeight;
    for (int q = 0; q < 4; ++q) {
        SCOPED_TRACE(q);
        const uint8_t *bgr = picture_quadrant_bgr[q];
        // BT.709 with limited range, as the encoder's stream says.
        double r = bgr[2] / 255.0, g = bgr[1] / 255.0, b = bgr[0] / 255.0;
        double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
        double y = 16 + 219 * luma, u = 128 + 224 * (b - luma) / 1.8556,
               v = 128 + 224 * (r - luma) / 1.5748;
        uint32_t cx = (q % 2) * (w / 2) + w / 4, cy = (q / 2) * (h / 2) + h / 4;
        EXPECT_NEAR(y_plane[cy * f.fullWidth + cx], y, 6);
        const uint8_t *uv = uv_plane + (cy / 2) * f.fullWidth + (cx / 2) * 2;
        EXPECT_NEAR(uv[0], u, 6);
        EXPECT_NEAR(uv[1], v, 6);
    }
    gl_source_destroy(&s.ctx);
    app.run([&] { glDeleteTextures(1, &texture); });
}

} // namespace

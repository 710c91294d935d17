// The host's frame and cursor submit calls on running hosts (no signalling service: its
// connection attempts fail in the background), with application threads on Mesa; their codes,
// the source replacements they make, and their meeting with a video thread and a stop.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "OpenGL/cgl_egl.h"
#include "fixtures/gl_context.h"
#include "fixtures/picture.h"
#include "include/vobrin.h"
#include "session/host/host_session.h"
#include "session/instance.h"
#include "session/media/gl_source.h"

namespace {

VobrinInstance *make_instance(bool host_macos = false) {
    VobrinConfig config{};
    config.upnp = 0; // nothing leaves the machine
    VobrinInstance *inst = nullptr;
    const char *json =
        host_macos ? R"({"ssInsecure":true,"hostMacOS":true})" : R"({"ssInsecure":true})";
    EXPECT_EQ(VobrinInit(VobrinVersion(), &config, json, &inst), 0);
    return inst;
}

struct Host {
    explicit Host(int32_t mode = VOBRIN_HOST_GAME, bool host_macos = false)
        : inst(make_instance(host_macos)) {
        EXPECT_EQ(VobrinHostStart(inst, mode, nullptr, "session"), 0);
    }
    ~Host() { VobrinDestroy(inst); }
    frame_source *source(int stream) const { return inst->host->streams[stream].source; }
    VobrinInstance *inst;
};

GLuint rows_texture(GLAppThread &app, uint32_t w, uint32_t h) {
    std::vector<uint8_t> picture(size_t(w) * h * 4);
    picture_rows(picture.data(), w, h, w * 4);
    GLuint texture = 0;
    app.run([&] {
        texture = gl_make_app_texture(w, h, picture.data());
        glFinish();
    });
    return texture;
}

int32_t submit_on(GLAppThread &app, VobrinInstance *inst, uint32_t stream, GLuint texture) {
    int32_t result = 1;
    app.run([&] { result = VobrinHostGLSubmitFrame(inst, stream, texture); });
    return result;
}

TEST(HostSubmit, CodesWithoutAHostForABadStreamAndWithoutAContext) {
    VobrinInstance *inst = make_instance();
    GLAppThread app;
    ASSERT_TRUE(app.ok());
    GLuint texture = rows_texture(app, 16, 16);
    VobrinCursor cursor{};
    EXPECT_EQ(VobrinHostGLSubmitFrame(nullptr, 0, texture), -5);
    EXPECT_EQ(submit_on(app, inst, 0, texture), -3);
    EXPECT_EQ(VobrinHostSubmitCursor(inst, 0, &cursor, nullptr), -3);
    EXPECT_EQ(VobrinHostSubmitCursor(nullptr, 0, &cursor, nullptr), -5);
    for (VobrinInstance *i : {inst, static_cast<VobrinInstance *>(nullptr)}) {
        EXPECT_EQ(VobrinHostD3D9SubmitFrame(i, 0, nullptr, nullptr), -5);
        EXPECT_EQ(VobrinHostD3D11SubmitFrame(i, 0, nullptr, nullptr, nullptr), -5);
    }

    ASSERT_EQ(VobrinHostStart(inst, VOBRIN_HOST_GAME, nullptr, "session"), 0);
    EXPECT_EQ(VobrinHostD3D9SubmitFrame(inst, 0, nullptr, nullptr), -5);
    EXPECT_EQ(VobrinHostD3D11SubmitFrame(inst, 1, nullptr, nullptr, nullptr), -5);
    EXPECT_EQ(submit_on(app, inst, 2, texture), -5);
    EXPECT_EQ(VobrinHostSubmitCursor(inst, 2, &cursor, nullptr), -5);
    EXPECT_EQ(VobrinHostSubmitCursor(inst, 0, nullptr, nullptr), -5);
    frame_source *src = inst->host->streams[0].source;
    EXPECT_EQ(src->kind, uint32_t(FRAME_SOURCE_NONE));

    // Without a current context: the stream gets the OpenGL kind, but no frame and no context.
    GLAppThread bare(nullptr, GLAppKind::none);
    EXPECT_EQ(submit_on(bare, inst, 0, texture), -7000);
    EXPECT_EQ(src->kind, uint32_t(FRAME_SOURCE_GL));
    EXPECT_EQ(src->ctx, nullptr);
    EXPECT_EQ(src->replaced, 0); // nothing was released
    EXPECT_EQ(src->replacing, 0);
    EXPECT_EQ(submit_on(app, inst, 0, texture), 0);
    ASSERT_NE(src->ctx, nullptr);
    EXPECT_EQ(src->replaced, 0);
    EXPECT_EQ(static_cast<gl_source *>(src->ctx)->frame_ready, 1);
    // A name that is not a texture, and the other stream untouched.
    EXPECT_EQ(submit_on(app, inst, 0, 0), 0); // a copy waits: dropped before any look
    EXPECT_EQ(src->dropped, 1u);
    EXPECT_EQ(inst->host->streams[1].source->kind, uint32_t(FRAME_SOURCE_NONE));
    VobrinHostStop(inst);
    EXPECT_EQ(submit_on(app, inst, 0, texture), -3);
    VobrinDestroy(inst);
    app.run([&] { glDeleteTextures(1, &texture); });
}

// A texture that cannot be copied is refused, so that no 0 x 0 copy reaches the encoder.
TEST(HostSubmit, ANameThatIsNoTextureIsRefused) {
    Host host;
    GLAppThread app;
    ASSERT_TRUE(app.ok());
    EXPECT_EQ(submit_on(app, host.inst, 1, 4321), -5);
    auto *gl = static_cast<gl_source *>(host.source(1)->ctx);
    ASSERT_NE(gl, nullptr);
    EXPECT_EQ(gl->width, 0u);
    EXPECT_EQ(gl->frame_ready, 0);
}

// Submits from the same context keep the source; one from another context replaces it: the old
// private context and copy go, and the video thread is told to reopen the stream.
TEST(HostSubmit, ASecondContextReplacesTheSource) {
    Host host;
    frame_source *src = host.source(0);
    GLAppThread first;
    ASSERT_TRUE(first.ok());
    GLuint a = rows_texture(first, 32, 16);
    ASSERT_EQ(submit_on(first, host.inst, 0, a), 0);
    void *ctx = src->ctx;
    ASSERT_NE(ctx, nullptr);
    EGLContext own = cgl_egl_context(static_cast<CGLContextObj>(gl_source_get_device(ctx)->device));
    GLuint copy = static_cast<gl_source *>(ctx)->copy_texture;
    ASSERT_EQ(submit_on(first, host.inst, 0, a), 0);
    EXPECT_EQ(src->ctx, ctx);
    EXPECT_EQ(src->replaced, 0);

    GLAppThread second;
    ASSERT_TRUE(second.ok());
    GLuint b = rows_texture(second, 64, 8);
    ASSERT_EQ(submit_on(second, host.inst, 0, b), 0);
    EXPECT_EQ(src->replaced, 1);
    EXPECT_EQ(src->replacing, 0);
    ASSERT_NE(src->ctx, nullptr);
    auto *gl = static_cast<gl_source *>(src->ctx);
    EXPECT_EQ(gl->device->app_context, second.cgl());
    EXPECT_EQ(gl->width, 64u);
    // The old context waits for the video thread, which may still encode from it; with no
    // guest it has no encoder and lets it go while it waits.
    auto parked = [&] {
        zvk_mutex_guard config(src->config_mutex);
        return src->parked;
    };
    EXPECT_TRUE(parked() == ctx || parked() == nullptr);
    for (int i = 0; i < 500 && parked() != nullptr; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(parked(), nullptr);
    // The old private context is gone (EGL may hand its handle to the new one).
    EGLContext new_own =
        cgl_egl_context(static_cast<CGLContextObj>(gl_source_get_device(src->ctx)->device));
    EGLint id = 0;
    EXPECT_TRUE(own == new_own || !eglQueryContext(cgl_egl_display(), own, EGL_CONFIG_ID, &id));
    GLboolean kept = GL_TRUE;
    first.run([&] { kept = glIsTexture(copy); });
    EXPECT_EQ(kept, GL_FALSE);
    first.run([&] { glDeleteTextures(1, &a); });
    second.run([&] { glDeleteTextures(1, &b); });
}

// In desktop mode a submit turns its stream from display capture into submitted frames; the
// other stream keeps its capture.
TEST(HostSubmit, DesktopStreamBecomesSubmittedFrames) {
    Host host(VOBRIN_HOST_DESKTOP, true);
    ASSERT_NE(host.inst->host, nullptr);
    EXPECT_EQ(host.source(0)->kind, uint32_t(FRAME_SOURCE_CAPTURE));
    GLAppThread app;
    ASSERT_TRUE(app.ok());
    GLuint texture = rows_texture(app, 16, 16);
    ASSERT_EQ(submit_on(app, host.inst, 0, texture), 0);
    EXPECT_EQ(host.source(0)->kind, uint32_t(FRAME_SOURCE_GL));
    EXPECT_EQ(host.source(0)->replaced, 1);
    EXPECT_EQ(host.source(0)->ops.submit, gl_source_submit);
    EXPECT_EQ(host.source(1)->kind, uint32_t(FRAME_SOURCE_CAPTURE));
    app.run([&] { glDeleteTextures(1, &texture); });
}

TEST(HostSubmit, CursorRecordsAndImages) {
    Host host;
    frame_source *src = host.source(1);
    GuardedBuffer largest(FRAME_SOURCE_CURSOR_IMAGE_SIZE - 1);
    memset(largest.data(), 0x5C, largest.size());
    std::vector<uint8_t> small(64, 0x11);
    auto record = [](uint32_t size, int32_t x, uint16_t w, uint16_t h, uint8_t update) {
        VobrinCursor c{};
        c.size = size;
        c.positionX = x;
        c.positionY = x + 1;
        c.width = w;
        c.height = h;
        c.hotX = 1;
        c.hotY = 2;
        c.imageUpdate = update;
        c.stream = 1;
        return c;
    };
    struct Case {
        const char *what;
        VobrinCursor cursor;
        const void *image;
        int32_t result;
        bool stored;
        uint8_t first_byte; // of the image buffer afterwards
    } cases[] = {
        {"position only", record(0, 10, 0, 0, 0), nullptr, 0, true, 0},
        {"4 x 4 image", record(64, 20, 4, 4, 1), small.data(), 0, true, 0x11},
        {"size of the buffer", record(FRAME_SOURCE_CURSOR_IMAGE_SIZE, 30, 4, 4, 1), small.data(), 0,
         false, 0x11},
        {"no image", record(64, 40, 4, 4, 1), nullptr, -5, false, 0x11},
        {"image larger than its size", record(63, 50, 4, 4, 1), small.data(), -5, false, 0x11},
        {"largest image", record(uint32_t(largest.size()), 60, 362, 362, 1), largest.data(), 0,
         true, 0x5C},
        {"image not updated", record(64, 70, 4, 4, 0), small.data(), 0, true, 0x5C},
    };
    VobrinCursor expected{};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(VobrinHostSubmitCursor(host.inst, 1, &c.cursor, c.image), c.result);
        if (c.stored) expected = c.cursor;
        EXPECT_EQ(memcmp(&src->cursor, &expected, sizeof expected), 0);
        EXPECT_EQ(src->cursor_image[0], c.first_byte);
    }
    EXPECT_EQ(src->cursor_image[largest.size() - 1], 0x5C);
    EXPECT_EQ(src->cursor_image[largest.size()], 0); // one short of the buffer
    VobrinCursor none{};
    EXPECT_EQ(memcmp(&host.source(0)->cursor, &none, sizeof none), 0);
}

// Submits from two contexts and cursors meet a thread that drives the source as the video
// thread does, then a stop; afterwards every call finds no host.
TEST(HostSubmitThreads, SubmitsReplacementsAndAVideoThreadThenAStop) {
    Host host;
    frame_source *src = host.source(0);
    GLAppThread first, second;
    ASSERT_TRUE(first.ok() && second.ok());
    GLuint a = rows_texture(first, 64, 32), b = rows_texture(second, 32, 64);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> frames{0};
    std::thread video([&] {
        while (!stop) {
            if (!src->replacing) {
                zvk_mutex_guard lock(src->frame_mutex);
                src->replaced.store(0);
                if (src->ctx != nullptr && src->ops.take_reset(src->ctx) == 0) {
                    frame_info info{};
                    src->ops.wait_frame(src->ctx, 5, nullptr, &info);
                    frames += info.new_frame;
                }
            }
            zvk_mutex_guard lock(src->config_mutex);
            if (src->ctx != nullptr) {
                uint16_t w, h;
                int32_t format;
                src->ops.get_size(src->ctx, &w, &h, &format);
                const source_frame *frame;
                src->ops.get_frame(src->ctx, 0, &frame);
                (void)src->dropped.load();
            }
        }
    });
    std::thread cursors([&] {
        std::vector<uint8_t> image(64, 1);
        VobrinCursor c{};
        c.size = 64;
        c.width = c.height = 4;
        c.imageUpdate = 1;
        while (!stop)
            VobrinHostSubmitCursor(host.inst, 0, &c, image.data());
    });
    for (int round = 0; round < 6; ++round) {
        GLAppThread &app = round % 2 ? second : first;
        GLuint texture = round % 2 ? b : a;
        app.run([&] {
            for (int i = 0; i < 20; ++i)
                EXPECT_EQ(VobrinHostGLSubmitFrame(host.inst, 0, texture), 0);
        });
    }
    for (int i = 0; i < 10000 && frames == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(frames.load(), 0u);
    // A stop while the application still submits.
    first.start([&] {
        for (int i = 0; i < 200; ++i) {
            int32_t r = VobrinHostGLSubmitFrame(host.inst, 0, a);
            EXPECT_TRUE(r == 0 || r == -3) << r;
            if (r == -3) break;
        }
    });
    stop = true;
    video.join();
    cursors.join();
    VobrinHostStop(host.inst);
    first.finish();
    EXPECT_EQ(submit_on(first, host.inst, 0, a), -3);
    first.run([&] { glDeleteTextures(1, &a); });
    second.run([&] { glDeleteTextures(1, &b); });
}

} // namespace

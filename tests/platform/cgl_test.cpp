// CGL on EGL: contexts, pixel formats, sharing, and what "current" means across threads.
#include <gtest/gtest.h>

#include <string.h>

#include <thread>

#include "OpenGL/cgl_egl.h"

#include <EGL/eglext.h>
#include "fixtures/gl_context.h"

namespace {

// Makes CGL calls as an application would and compares the results with what EGL and GL report. A
// GLContext makes its context current for its scope, and the context that was current before comes
// back at the end; several tests check this after the closing brace. Contexts made directly
// through EGL enter CGL when the current context is asked for. The first test expects a thread
// without a current context at its start, so what the others leave behind matters.
TEST(CGL, ContextIsDesktopGLOnMesaAndCurrentUntilReleased) {
    ASSERT_EQ(CGLGetCurrentContext(), nullptr);
    {
        GLContext gl;
        ASSERT_TRUE(gl.ok());
        EXPECT_EQ(CGLGetCurrentContext(), gl.cgl());
        EXPECT_EQ(CGLGetPixelFormat(gl.cgl()), gl.pixel_format());
        const char *version = reinterpret_cast<const char *>(glGetString(GL_VERSION));
        ASSERT_NE(version, nullptr);
        EXPECT_NE(strstr(version, "Compatibility"), nullptr) << version;
        const char *renderer = reinterpret_cast<const char *>(glGetString(GL_RENDERER));
        ASSERT_NE(renderer, nullptr);
        EXPECT_NE(strstr(renderer, "llvmpipe"), nullptr) << renderer;
        EXPECT_EQ(CGLSetCurrentContext(nullptr), kCGLNoError);
        EXPECT_EQ(CGLGetCurrentContext(), nullptr);
        EXPECT_EQ(glGetString(GL_VERSION), nullptr); // no context: glvnd answers nothing
        EXPECT_EQ(CGLSetCurrentContext(gl.cgl()), kCGLNoError);
    }
    EXPECT_EQ(CGLGetCurrentContext(), nullptr);
}

TEST(CGL, PixelFormatAttributes) {
    // An unknown attribute is an error, but a valid list that nothing satisfies is not: the call
    // succeeds with a null format and a count of 0. Each list ends with 0.
    struct Case {
        std::vector<int> attrs;
        CGLError result;
        bool format;
    } cases[] = {
        {{0}, kCGLNoError, true},
        {{kCGLPFAColorSize, 24, kCGLPFAAlphaSize, 8, kCGLPFADoubleBuffer, 0}, kCGLNoError, true},
        {{kCGLPFADepthSize, 24, kCGLPFAAccelerated, 0}, kCGLNoError, true},
        {{kCGLPFAColorSize, 64, kCGLPFAAlphaSize, 64, 0}, kCGLNoError, false}, // nothing matches
        {{12345, 0}, kCGLBadAttribute, false},
    };
    for (const Case &c : cases) {
        // Neither start value is a possible result, so the checks show that the call writes both
        // outputs in the failing rows as well.
        CGLPixelFormatObj pix = reinterpret_cast<CGLPixelFormatObj>(1);
        GLint n = -1;
        EXPECT_EQ(CGLChoosePixelFormat(c.attrs.data(), &pix, &n), c.result);
        EXPECT_EQ(pix != nullptr, c.format);
        EXPECT_EQ(n, c.format ? 1 : 0);
        CGLReleasePixelFormat(pix);
    }
    // Not null at first, so that the check below proves that the refused call cleared it.
    CGLContextObj ctx = reinterpret_cast<CGLContextObj>(1);
    EXPECT_EQ(CGLCreateContext(nullptr, nullptr, &ctx), kCGLBadPixelFormat);
    EXPECT_EQ(ctx, nullptr);
}

TEST(CGL, SharedContextSeesTheOthersTexture) {
    GLContext app;
    ASSERT_TRUE(app.ok());
    const uint8_t pixels[4 * 2 * 2] = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255};
    GLuint texture = gl_make_texture(2, 2, pixels);
    // The upload has to be complete before another context reads the texture; GL does not promise
    // that by itself across contexts.
    glFinish();
    {
        GLContext shared(app.cgl());
        ASSERT_TRUE(shared.ok());
        EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + sizeof pixels),
                  gl_read_texture(texture, 2, 2));
    }
    // Also needed by the delete below, which acts on the current context.
    EXPECT_EQ(CGLGetCurrentContext(), app.cgl());
    glDeleteTextures(1, &texture);
}

TEST(CGL, ContextCurrentOnAnotherThreadIsRefused) {
    GLContext gl;
    ASSERT_TRUE(gl.ok());
    CGLError other = kCGLNoError;
    // The join comes before the result is read, so the two threads do not race on it.
    std::thread([&] { other = CGLSetCurrentContext(gl.cgl()); }).join();
    EXPECT_EQ(other, kCGLBadContext);
    // Once this thread lets it go the other may take it.
    ASSERT_EQ(CGLSetCurrentContext(nullptr), kCGLNoError);
    std::thread([&] {
        other = CGLSetCurrentContext(gl.cgl());
        // Released before the thread ends, or this thread could not take the context back below.
        CGLSetCurrentContext(nullptr);
    }).join();
    EXPECT_EQ(other, kCGLNoError);
    EXPECT_EQ(CGLSetCurrentContext(gl.cgl()), kCGLNoError);
}

// An application's own EGL context, with a pbuffer: known on first sight with its config, and
// restored with its surfaces after another context was current.
TEST(CGL, ForeignEGLContextKnownAndRestoredWithItsSurfaces) {
    EGLDisplay dpy = cgl_egl_display();
    ASSERT_NE(dpy, EGL_NO_DISPLAY);
    const EGLint attrs[] = {EGL_RENDERABLE_TYPE,
                            EGL_OPENGL_BIT,
                            EGL_SURFACE_TYPE,
                            EGL_PBUFFER_BIT,
                            EGL_RED_SIZE,
                            8,
                            EGL_ALPHA_SIZE,
                            8,
                            EGL_NONE};
    EGLConfig config;
    EGLint n = 0;
    // eglChooseConfig also succeeds when nothing matches, so the count is checked too.
    ASSERT_TRUE(eglChooseConfig(dpy, attrs, &config, 1, &n) && n == 1);
    const EGLint pb_attrs[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
    EGLSurface pbuffer = eglCreatePbufferSurface(dpy, config, pb_attrs);
    ASSERT_NE(pbuffer, EGL_NO_SURFACE);
    // EGL creates OpenGL ES contexts unless desktop GL is bound first.
    eglBindAPI(EGL_OPENGL_API);
    EGLContext egl = eglCreateContext(dpy, config, EGL_NO_CONTEXT, nullptr);
    ASSERT_NE(egl, EGL_NO_CONTEXT);
    ASSERT_TRUE(eglMakeCurrent(dpy, pbuffer, pbuffer, egl));

    CGLContextObj app = CGLGetCurrentContext();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(cgl_egl_context(app), egl);
    EXPECT_EQ(cgl_egl_config(CGLGetPixelFormat(app)), config);
    EXPECT_EQ(CGLGetCurrentContext(), app); // the same record the second time
    {
        GLContext own(app);
        ASSERT_TRUE(own.ok());
        // The helper's context is current without a surface, so the pbuffer checked after the
        // scope must have been put back.
        EXPECT_EQ(eglGetCurrentSurface(EGL_DRAW), EGL_NO_SURFACE);
    }
    EXPECT_EQ(eglGetCurrentContext(), egl);
    EXPECT_EQ(eglGetCurrentSurface(EGL_DRAW), pbuffer);
    EXPECT_EQ(eglGetCurrentSurface(EGL_READ), pbuffer);
    // Destroying the context while it is current also leaves the thread without one.
    EXPECT_EQ(CGLDestroyContext(app), kCGLNoError);
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    eglDestroySurface(dpy, pbuffer);
}

// An application's EGL context made without a config: known on first sight, with a format
// without a config, from which a context sharing its objects is made without one too.
TEST(CGL, ForeignContextWithoutConfigSharesThroughAContextWithoutOne) {
    GLAppThread app(nullptr, GLAppKind::egl_no_config);
    ASSERT_TRUE(app.ok());
    CGLContextObj own = nullptr;
    GLuint texture = 0;
    const uint8_t pixels[4 * 2 * 2] = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255};
    // The application's context is current only where app.run runs its function, so GL calls on
    // its objects go through it.
    app.run([&] {
        CGLContextObj ctx = CGLGetCurrentContext();
        ASSERT_EQ(ctx, app.cgl());
        CGLPixelFormatObj pix = CGLGetPixelFormat(ctx);
        ASSERT_NE(pix, nullptr);
        EXPECT_EQ(cgl_egl_config(pix), EGL_NO_CONFIG_KHR);
        ASSERT_EQ(CGLCreateContext(pix, ctx, &own), kCGLNoError);
        EXPECT_EQ(cgl_egl_config(CGLGetPixelFormat(own)), EGL_NO_CONFIG_KHR);
        texture = gl_make_texture(2, 2, pixels);
        glFinish();
    });
    // An assertion inside the lambda leaves only the lambda, so the result is checked again before
    // it is used.
    ASSERT_NE(own, nullptr);
    // Equal pixels prove the sharing: the texture was made in the application's context and is
    // read through the other one.
    EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + sizeof pixels),
              gl_read_shared(own, texture, 2, 2));
    EXPECT_EQ(CGLDestroyContext(own), kCGLNoError);
    app.run([&] { glDeleteTextures(1, &texture); });
}

} // namespace

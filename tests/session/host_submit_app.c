/* A game-mode application hands the host its frames and cursor: this program includes only the
 * public header beside its own OpenGL (EGL on Mesa, surfaceless) and links only libvobrin.so
 * and that OpenGL. No signalling service runs: the host's connection attempts fail in the
 * background. */
#include <stdio.h>
#include <string.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>

#include "include/vobrin.h"
#include "tests/session/app_check.h"

/* The application's own context, current on this thread; 0 when there is none. */
static EGLContext make_context(EGLDisplay *out) {
    /* EGL_SURFACE_TYPE is named because EGL otherwise asks for window configs, which a surfaceless
       display does not offer. */
    static const EGLint attrs[] = {EGL_RENDERABLE_TYPE,
                                   EGL_OPENGL_BIT,
                                   EGL_SURFACE_TYPE,
                                   EGL_PBUFFER_BIT,
                                   EGL_RED_SIZE,
                                   8,
                                   EGL_GREEN_SIZE,
                                   8,
                                   EGL_BLUE_SIZE,
                                   8,
                                   EGL_ALPHA_SIZE,
                                   8,
                                   EGL_NONE};
    EGLDisplay dpy =
        eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, NULL);
    EGLConfig config;
    EGLint n = 0;
    EGLContext ctx;
    *out = dpy;
    if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, NULL, NULL)) return EGL_NO_CONTEXT;
    /* eglChooseConfig also succeeds when nothing matches, so the count must be 1 before config can
       be read. */
    if (!eglChooseConfig(dpy, attrs, &config, 1, &n) || n != 1) return EGL_NO_CONTEXT;
    /* The API binding belongs to the thread and starts as OpenGL ES; it has to change before
       eglCreateContext, which makes a context for whichever API is bound. */
    eglBindAPI(EGL_OPENGL_API);
    ctx = eglCreateContext(dpy, config, EGL_NO_CONTEXT, NULL);
    if (ctx == EGL_NO_CONTEXT) return EGL_NO_CONTEXT;
    /* No surface is bound: the program only uploads textures and never draws to a framebuffer. */
    if (!eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx)) {
        eglDestroyContext(dpy, ctx);
        return EGL_NO_CONTEXT;
    }
    return ctx;
}

int main(void) {
    VobrinConfig config;
    VobrinInstance *instance = NULL;
    VobrinCursor cursor;
    static unsigned char image[16 * 16 * 4], pixels[64 * 32 * 4];
    EGLDisplay dpy;
    EGLContext ctx;
    GLuint texture = 0;

    memset(&config, 0, sizeof config);
    config.upnp = 0;
    CHECK(VobrinInit(0x50001, &config, "{\"ssInsecure\":true}", &instance) == VOBRIN_OK);
    if (instance == NULL) return 1;
    memset(&cursor, 0, sizeof cursor);
    /* The size must cover width x height x 4 bytes, here 16 x 16 x 4 = 1024; a smaller one makes
       the host refuse the image. */
    cursor.size = sizeof image;
    cursor.width = cursor.height = 16;
    cursor.imageUpdate = 1;

    /* Without a host. */
    CHECK(VobrinHostGLSubmitFrame(instance, 0, 1) == VOBRIN_ERR_NOT_RUNNING);
    CHECK(VobrinHostSubmitCursor(instance, 0, &cursor, image) == VOBRIN_ERR_NOT_RUNNING);
    /* The Direct3D calls give the same code with and without a running host, so they are repeated
       after the start. */
    CHECK(VobrinHostD3D9SubmitFrame(instance, 0, NULL, NULL) == VOBRIN_ERR_UNSUPPORTED);
    CHECK(VobrinHostD3D11SubmitFrame(instance, 0, NULL, NULL, NULL) == VOBRIN_ERR_UNSUPPORTED);

    CHECK(VobrinHostStart(instance, VOBRIN_HOST_GAME, NULL, "session") == VOBRIN_OK);
    /* No context yet on this thread. */
    CHECK(VobrinHostGLSubmitFrame(instance, 0, 1) == VOBRIN_ERR_NO_GL_CONTEXT);
    /* Made only now, since the submit above has to find this thread without a context. */
    ctx = make_context(&dpy);
    CHECK(ctx != EGL_NO_CONTEXT);
    if (ctx != EGL_NO_CONTEXT) {
        memset(pixels, 0x80, sizeof pixels);
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 64, 32, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
        /* The submit takes the texture by name, so it need not stay bound. */
        glBindTexture(GL_TEXTURE_2D, 0);
        CHECK(VobrinHostGLSubmitFrame(instance, 0, texture) == VOBRIN_OK);
        CHECK(VobrinHostGLSubmitFrame(instance, 1, texture) == VOBRIN_OK);
        /* Streams are numbered 0 and 1, so 2 is the first index out of range. */
        CHECK(VobrinHostGLSubmitFrame(instance, 2, texture) == VOBRIN_ERR_UNSUPPORTED);
        /* The host copies through a private context of its own; a submit must still leave the
           application's context current on this thread. */
        CHECK(eglGetCurrentContext() == ctx);
    }
    CHECK(VobrinHostSubmitCursor(instance, 0, &cursor, image) == VOBRIN_OK);
    /* imageUpdate is 1, so an image is required; with 0, a position alone would be accepted
       without one. */
    CHECK(VobrinHostSubmitCursor(instance, 0, &cursor, NULL) == VOBRIN_ERR_UNSUPPORTED);
    CHECK(VobrinHostSubmitCursor(instance, 3, &cursor, image) == VOBRIN_ERR_UNSUPPORTED);
    CHECK(VobrinHostD3D9SubmitFrame(instance, 0, NULL, NULL) == VOBRIN_ERR_UNSUPPORTED);
    CHECK(VobrinHostD3D11SubmitFrame(instance, 0, NULL, NULL, NULL) == VOBRIN_ERR_UNSUPPORTED);
    /* The host's sources go with the stop, the application's context stays current. */
    VobrinHostStop(instance);
    /* The context is still current and the texture still exists, so the stopped host alone decides
       this code. */
    CHECK(VobrinHostGLSubmitFrame(instance, 0, texture) == VOBRIN_ERR_NOT_RUNNING);
    if (ctx != EGL_NO_CONTEXT) {
        CHECK(eglGetCurrentContext() == ctx);
        /* Deleting the texture needs the context current, so it comes before the release;
           releasing first also lets eglDestroyContext free the context at once instead of
           deferring it. */
        glDeleteTextures(1, &texture);
        eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(dpy, ctx);
    }
    VobrinDestroy(instance);
    eglReleaseThread();

    if (failures == 0) printf("host submit application test passed\n");
    return failures == 0 ? 0 : 1;
}

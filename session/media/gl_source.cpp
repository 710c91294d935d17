#include "session/media/gl_source.h"

#include <stdio.h>
#include <stdlib.h>

#include <new>

#include "OpenGL/cgl_egl.h"
#include "OpenGL/gl.h"
#include "base/memory.h"
#include "base/time.h"
#include "peer/sdk_log.h"

// A GL call without a current context crashes on macOS but is silently dropped here (glvnd), so
// test builds stop at the first one instead of passing over it.
#ifdef VOBRIN_GL_CONTEXT_CHECKS
#define GL_SOURCE_NEEDS_CONTEXT()                                                                  \
    do {                                                                                           \
        if (eglGetCurrentContext() == EGL_NO_CONTEXT) {                                            \
            fprintf(stderr, "%s: OpenGL called without a current context\n", __func__);            \
            abort();                                                                               \
        }                                                                                          \
    } while (0)
#else
#define GL_SOURCE_NEEDS_CONTEXT() ((void)0)
#endif

namespace {

// A source for the thread's current context, with a private context that shares its objects;
// NULL when the thread has no context or none can be made like it.
gl_source *gl_source_create() {
    CGLContextObj app = CGLGetCurrentContext();
    if (app == nullptr) return nullptr;
    CGLPixelFormatObj pix = CGLGetPixelFormat(app);
    if (pix == nullptr) return nullptr;
    CGLContextObj own = nullptr;
    if (CGLCreateContext(pix, app, &own) != kCGLNoError) return nullptr;

    auto *src = new (ZVK_Alloc(1, sizeof(gl_source))) gl_source();
    src->mutex = ZVK_MutexCreate();
    src->cond = ZVK_CondCreate();
    src->consumer_waiting = 1;
    src->device = new (ZVK_Alloc(1, sizeof(gl_source_device))) gl_source_device();
    src->device->app_context = app;
    src->device->device = {SOURCE_DEVICE_OPENGL, own};
    src->device->frame.type = SOURCE_DEVICE_OPENGL;
    src->device->frame.gl.target = GL_TEXTURE_2D;
    src->device->frame.gl.name = 0;
    return src;
}

// The texture's level-0 size when name is a 2D texture (it is left bound to GL_TEXTURE_2D);
// false otherwise. Asks glIsTexture first: binding a name never used would make a texture of it.
bool texture_size(GLuint name, GLint *width, GLint *height) {
    if (name == 0 || !glIsTexture(name)) return false;
    glBindTexture(GL_TEXTURE_2D, name);
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    if (GLuint(bound) != name) return false; // a texture of another target
    *width = *height = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, height);
    return *width > 0 && *height > 0;
}

// Copies the application's texture upside down into the copy texture, made again at a new
// size. Under the source's mutex, in the application's context; the caller restores the
// bindings.
int32_t copy_frame(gl_source *src, GLuint texture) {
    GLint w = 0, h = 0;
    if (!texture_size(texture, &w, &h)) return GL_SOURCE_ERR_TEXTURE;
    if (src->copy_texture != 0 && (GLint(src->width) != w || GLint(src->height) != h)) {
        src->reset_pending.store(1);
        glDeleteTextures(1, &src->copy_texture);
        src->copy_texture = 0;
    }
    if (src->copy_texture == 0) {
        glGenTextures(1, &src->copy_texture);
        glBindTexture(GL_TEXTURE_2D, src->copy_texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        src->width = uint32_t(w);
        src->height = uint32_t(h);
        src->device->frame.gl.name = src->copy_texture;
    }
    GLuint fbo[2] = {0, 0};
    glGenFramebuffers(2, fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo[0]);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, src->copy_texture,
                           0);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo[1]);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo[1]);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo[0]);
    // The scissor test is the one piece of the application's state that clips a blit.
    GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST);
    if (scissor) glDisable(GL_SCISSOR_TEST);
    glBlitFramebuffer(0, 0, w, h, 0, h, w, 0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    if (scissor) glEnable(GL_SCISSOR_TEST);
    // Another context sees the copy only once it is complete, not merely flushed.
    glFinish();
    glDeleteFramebuffers(2, fbo);
    src->frame_ready = 1;
    ZVK_CondWake(src->cond);
    return 0;
}

} // namespace

int32_t gl_source_submit(void **pctx, uint32_t, uint32_t, const uint32_t *texture, uint8_t,
                         std::atomic<uint32_t> *dropped) {
    if (*pctx == nullptr) {
        *pctx = gl_source_create();
        if (*pctx == nullptr) return GL_SOURCE_ERR_NO_CONTEXT;
    }
    auto *src = static_cast<gl_source *>(*pctx);
    zvk_mutex_guard lock(src->mutex);
    if (!src->consumer_waiting || src->frame_ready) {
        // The encoder still reads the last copy, or a copy waits to be taken: this frame is
        // skipped without a GL call, and the waiting copy stays the next one encoded.
        dropped->fetch_add(1);
        return 0;
    }
    GL_SOURCE_NEEDS_CONTEXT();
    GLint saved_texture = 0, saved_draw = 0, saved_read = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &saved_texture);
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &saved_draw);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &saved_read);
    int32_t result = copy_frame(src, *texture);
    glBindTexture(GL_TEXTURE_2D, GLuint(saved_texture));
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(saved_draw));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(saved_read));
    return result;
}

int32_t gl_source_wait_frame(void *ctx, uint32_t timeout_ms, uint8_t *, frame_info *info) {
    auto *src = static_cast<gl_source *>(ctx);
    zvk_mutex_guard lock(src->mutex);
    src->consumer_waiting = 1;
    if (!src->frame_ready)
        ZVK_CondWait(src->cond, src->mutex,
                     timeout_ms > INT32_MAX ? INT32_MAX : int32_t(timeout_ms));
    info->time = ZVK_GetTime();
    if (src->frame_ready) {
        src->consumer_waiting = 0;
        info->new_frame = 1;
    }
    src->frame_ready = 0;
    return 0;
}

const source_device *gl_source_get_device(void *ctx) {
    return &static_cast<gl_source *>(ctx)->device->device;
}

int32_t gl_source_get_frame(void *ctx, uint32_t, const source_frame **out) {
    *out = &static_cast<gl_source *>(ctx)->device->frame;
    return 0;
}

void gl_source_get_size(void *ctx, uint16_t *width, uint16_t *height, int32_t *format) {
    auto *src = static_cast<gl_source *>(ctx);
    *width = uint16_t(src->width);
    *height = uint16_t(src->height);
    *format = 5;
}

int32_t gl_source_take_reset(void *ctx) {
    return static_cast<gl_source *>(ctx)->reset_pending.exchange(0) ? GL_SOURCE_RESET : 0;
}

bool gl_source_context_changed(void *ctx, uint32_t) {
    if (ctx == nullptr) return false;
    const gl_source_device *device = static_cast<gl_source *>(ctx)->device;
    return device == nullptr || CGLGetCurrentContext() != device->app_context;
}

void gl_source_destroy(void **pctx) {
    if (pctx == nullptr || *pctx == nullptr) return;
    auto *src = static_cast<gl_source *>(*pctx);
    if (src->device != nullptr) {
        CGLContextObj remembered = CGLGetCurrentContext();
        auto own = static_cast<CGLContextObj>(src->device->device.device);
        // Refused while another thread has the private context current (EGL allows one): the
        // copy texture then stays until the shared objects go.
        CGLError status = CGLSetCurrentContext(own);
        if (status == kCGLNoError) {
            GL_SOURCE_NEEDS_CONTEXT();
            if (src->copy_texture != 0) glDeleteTextures(1, &src->copy_texture);
        } else {
            sdk_log(SDK_LOG_ERROR, "* %s/%s[%d] = %d", "gl_source_destroy", "CGLSetCurrentContext",
                    __LINE__, status);
        }
        CGLSetCurrentContext(nullptr);
        CGLDestroyContext(own);
        src->device->~gl_source_device();
        ZVK_Free(src->device);
        if (remembered != nullptr) {
            status = CGLSetCurrentContext(remembered);
            if (status != kCGLNoError)
                sdk_log(SDK_LOG_ERROR, "* %s/%s[%d] = %d", "gl_source_destroy",
                        "CGLSetCurrentContext", __LINE__, status);
        }
    }
    ZVK_MutexDestroy(&src->mutex);
    ZVK_CondDestroy(&src->cond);
    src->~gl_source();
    ZVK_Free(src);
    *pctx = nullptr;
}

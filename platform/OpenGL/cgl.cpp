#include "OpenGL/cgl_egl.h"

#include <EGL/eglext.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

struct _CGLPixelFormatObject {
    std::atomic<int> refs;
    EGLDisplay dpy;
    EGLConfig config; // EGL_NO_CONFIG_KHR for contexts without one
};

struct _CGLContextObject {
    EGLDisplay dpy;
    EGLContext egl;
    CGLPixelFormatObj pix; // retained; NULL for a context made without a config
    EGLSurface draw;       // the surfaces it was last seen current with
    EGLSurface read;
    // Made by CGLCreateContext: its handle stays its own until CGLDestroyContext, so a look-up
    // needs no check against reuse (which would cost a config query on every call).
    bool owned = false;
};

namespace {

std::mutex g_mutex;
// Every context the stand-in knows, by its EGL context. Contexts made straight with EGL join on
// first sight and stay known (their records are small).
std::unordered_map<EGLContext, CGLContextObj> &registry() {
    static auto *map = new std::unordered_map<EGLContext, CGLContextObj>();
    return *map;
}

CGLPixelFormatObj new_pixel_format(EGLDisplay dpy, EGLConfig config) {
    auto *pix = new _CGLPixelFormatObject;
    pix->refs.store(1, std::memory_order_relaxed);
    pix->dpy = dpy;
    pix->config = config;
    return pix;
}

// The config of a context made elsewhere, found through its id: EGL_NO_CONFIG_KHR for one made
// without a config (its id is 0). False when EGL cannot tell.
bool config_of(EGLDisplay dpy, EGLContext egl, EGLConfig *config) {
    EGLint id = -1;
    *config = EGL_NO_CONFIG_KHR;
    if (!eglQueryContext(dpy, egl, EGL_CONFIG_ID, &id) || id < 0) return false;
    if (id == 0) return true;
    const EGLint attrs[] = {EGL_CONFIG_ID, id, EGL_NONE};
    EGLint n = 0;
    return eglChooseConfig(dpy, attrs, config, 1, &n) && n == 1;
}

// The record of the thread's current context, made on first sight, with the current surfaces
// noted. Takes g_mutex.
CGLContextObj current_record() {
    eglBindAPI(EGL_OPENGL_API);
    EGLContext egl = eglGetCurrentContext();
    if (egl == EGL_NO_CONTEXT) return nullptr;
    EGLDisplay dpy = eglGetCurrentDisplay();
    std::lock_guard<std::mutex> lock(g_mutex);
    CGLContextObj &ctx = registry()[egl];
    if (ctx != nullptr && ctx->owned && ctx->dpy == dpy) {
        ctx->draw = eglGetCurrentSurface(EGL_DRAW);
        ctx->read = eglGetCurrentSurface(EGL_READ);
        return ctx;
    }
    EGLConfig config = EGL_NO_CONFIG_KHR;
    bool known = config_of(dpy, egl, &config);
    if (ctx != nullptr && (ctx->dpy != dpy || (ctx->pix != nullptr) != known ||
                           (ctx->pix != nullptr && ctx->pix->config != config))) {
        // A handle that EGL reused for a context made elsewhere: the old record is stale.
        if (ctx->pix) CGLReleasePixelFormat(ctx->pix);
        delete ctx;
        ctx = nullptr;
    }
    if (ctx == nullptr) {
        // A context without a config gets a format without one, so that contexts made like it
        // are made without one too.
        ctx = new _CGLContextObject{dpy, egl, known ? new_pixel_format(dpy, config) : nullptr,
                                    EGL_NO_SURFACE, EGL_NO_SURFACE};
    }
    ctx->draw = eglGetCurrentSurface(EGL_DRAW);
    ctx->read = eglGetCurrentSurface(EGL_READ);
    return ctx;
}

} // namespace

EGLDisplay cgl_egl_display(void) {
    static EGLDisplay dpy = [] {
        EGLDisplay d = eglGetPlatformDisplay(
            EGL_PLATFORM_SURFACELESS_MESA, reinterpret_cast<void *>(EGL_DEFAULT_DISPLAY), nullptr);
        if (d == EGL_NO_DISPLAY || !eglInitialize(d, nullptr, nullptr)) return EGL_NO_DISPLAY;
        return d;
    }();
    return dpy;
}

EGLContext cgl_egl_context(CGLContextObj ctx) {
    return ctx ? ctx->egl : EGL_NO_CONTEXT;
}

EGLConfig cgl_egl_config(CGLPixelFormatObj pix) {
    return pix ? pix->config : nullptr;
}

CGLError CGLChoosePixelFormat(const CGLPixelFormatAttribute *attribs, CGLPixelFormatObj *pix,
                              GLint *npix) {
    if (pix == nullptr || npix == nullptr) return kCGLBadAttribute;
    *pix = nullptr;
    *npix = 0;
    EGLint color = 24, alpha = 0, depth = 0;
    for (const CGLPixelFormatAttribute *a = attribs; a && *a != 0; ++a) {
        switch (*a) {
        case kCGLPFAColorSize:
        case kCGLPFAAlphaSize:
        case kCGLPFADepthSize:
            if (a[1] < 0) return kCGLBadAttribute;
            (*a == kCGLPFAColorSize ? color : *a == kCGLPFAAlphaSize ? alpha : depth) = a[1];
            ++a;
            break;
        case kCGLPFADoubleBuffer:
        case kCGLPFAAccelerated:
            break;
        default:
            return kCGLBadAttribute;
        }
    }
    EGLDisplay dpy = cgl_egl_display();
    if (dpy == EGL_NO_DISPLAY) return kCGLBadDisplay;
    // A colour size counts the alpha bits when it is 32.
    EGLint channel = color >= 24 ? 8 : color > 0 ? (color + 2) / 3 : 0;
    const EGLint attrs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
                            EGL_RED_SIZE,        channel,        EGL_GREEN_SIZE,   channel,
                            EGL_BLUE_SIZE,       channel,        EGL_ALPHA_SIZE,   alpha,
                            EGL_DEPTH_SIZE,      depth,          EGL_NONE};
    EGLConfig config = nullptr;
    EGLint n = 0;
    if (!eglChooseConfig(dpy, attrs, &config, 1, &n)) return kCGLBadAttribute;
    if (n < 1) return kCGLNoError; // nothing matches: no format, no error
    *pix = new_pixel_format(dpy, config);
    *npix = 1;
    return kCGLNoError;
}

CGLPixelFormatObj CGLRetainPixelFormat(CGLPixelFormatObj pix) {
    if (pix) pix->refs.fetch_add(1, std::memory_order_relaxed);
    return pix;
}

void CGLReleasePixelFormat(CGLPixelFormatObj pix) {
    if (pix && pix->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete pix;
}

CGLError CGLCreateContext(CGLPixelFormatObj pix, CGLContextObj share, CGLContextObj *ctx) {
    if (ctx == nullptr) return kCGLBadAttribute;
    *ctx = nullptr;
    if (pix == nullptr) return kCGLBadPixelFormat;
    if (share != nullptr && share->dpy != pix->dpy) return kCGLBadMatch;
    eglBindAPI(EGL_OPENGL_API);
    // No attributes: a compatibility profile, which runs the system's GL 2 and GLSL 1.10 code.
    EGLContext egl =
        eglCreateContext(pix->dpy, pix->config, share ? share->egl : EGL_NO_CONTEXT, nullptr);
    if (egl == EGL_NO_CONTEXT)
        return eglGetError() == EGL_BAD_MATCH ? kCGLBadMatch : kCGLBadContext;
    auto *obj = new _CGLContextObject{pix->dpy, egl, CGLRetainPixelFormat(pix), EGL_NO_SURFACE,
                                      EGL_NO_SURFACE};
    obj->owned = true;
    std::lock_guard<std::mutex> lock(g_mutex);
    CGLContextObj &slot = registry()[egl];
    if (slot != nullptr) { // a stale record of a destroyed context under a reused handle
        if (slot->pix) CGLReleasePixelFormat(slot->pix);
        delete slot;
    }
    slot = obj;
    *ctx = obj;
    return kCGLNoError;
}

CGLError CGLDestroyContext(CGLContextObj ctx) {
    if (ctx == nullptr) return kCGLBadContext;
    eglBindAPI(EGL_OPENGL_API);
    if (eglGetCurrentContext() == ctx->egl)
        eglMakeCurrent(ctx->dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    // A context still current on another thread goes when that thread lets it go.
    eglDestroyContext(ctx->dpy, ctx->egl);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = registry().find(ctx->egl);
        if (it != registry().end() && it->second == ctx) registry().erase(it);
    }
    if (ctx->pix) CGLReleasePixelFormat(ctx->pix);
    delete ctx;
    return kCGLNoError;
}

CGLPixelFormatObj CGLGetPixelFormat(CGLContextObj ctx) {
    return ctx ? ctx->pix : nullptr;
}

CGLContextObj CGLGetCurrentContext(void) {
    return current_record();
}

CGLError CGLSetCurrentContext(CGLContextObj ctx) {
    // Note the surfaces of the context being left, so that a later restore finds them.
    CGLContextObj previous = current_record();
    if (ctx == previous) return kCGLNoError;
    EGLBoolean ok;
    if (ctx == nullptr) {
        ok = eglMakeCurrent(previous->dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    } else {
        EGLSurface draw, read;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            draw = ctx->draw;
            read = ctx->read;
        }
        ok = eglMakeCurrent(ctx->dpy, draw, read, ctx->egl);
    }
    if (ok) return kCGLNoError;
    switch (eglGetError()) {
    case EGL_BAD_ACCESS: // current on another thread
    case EGL_BAD_CONTEXT:
        return kCGLBadContext;
    case EGL_BAD_MATCH:
        return kCGLBadMatch;
    case EGL_BAD_DISPLAY:
    case EGL_NOT_INITIALIZED:
        return kCGLBadDisplay;
    default:
        return kCGLBadState;
    }
}

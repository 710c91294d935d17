#pragma once
// CGL contexts and pixel formats, stood in for by EGL on one surfaceless Mesa display. A context
// is an EGL context with desktop OpenGL (a compatibility profile); contexts made straight with
// EGL on any display are known on first sight.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _CGLContextObject *CGLContextObj;
typedef struct _CGLPixelFormatObject *CGLPixelFormatObj;
typedef int32_t GLint;

typedef enum CGLError {
    kCGLNoError = 0,
    kCGLBadAttribute = 10000,
    kCGLBadPixelFormat = 10002,
    kCGLBadContext = 10004,
    kCGLBadDisplay = 10006,
    kCGLBadState = 10007,
    kCGLBadMatch = 10009,
} CGLError;

// Pixel-format attributes, a 0-terminated list; the size attributes take a value.
typedef int32_t CGLPixelFormatAttribute;
enum {
    kCGLPFADoubleBuffer = 5,
    kCGLPFAColorSize = 8,
    kCGLPFAAlphaSize = 11,
    kCGLPFADepthSize = 12,
    kCGLPFAAccelerated = 73,
};

CGLError CGLChoosePixelFormat(const CGLPixelFormatAttribute *attribs, CGLPixelFormatObj *pix,
                              GLint *npix);
CGLPixelFormatObj CGLRetainPixelFormat(CGLPixelFormatObj pix);
void CGLReleasePixelFormat(CGLPixelFormatObj pix);

CGLError CGLCreateContext(CGLPixelFormatObj pix, CGLContextObj share, CGLContextObj *ctx);
CGLError CGLDestroyContext(CGLContextObj ctx);
// The pixel format the context was made with (not retained). A context made straight with EGL
// without a config has a format without one, from which CGLCreateContext makes contexts without
// one; NULL only when EGL cannot tell.
CGLPixelFormatObj CGLGetPixelFormat(CGLContextObj ctx);

// The thread's current context, NULL when none.
CGLContextObj CGLGetCurrentContext(void);
// Makes ctx current on this thread (NULL: none). A context current on another thread is refused
// with kCGLBadContext. A context is made current with the surfaces it was last seen current with.
CGLError CGLSetCurrentContext(CGLContextObj ctx);

#ifdef __cplusplus
}
#endif

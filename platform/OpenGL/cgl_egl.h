#pragma once
// What lies under a CGL context of the stand-in, for the platform's own code (texture caches) and
// for tests that meet EGL directly.
#include <EGL/egl.h>

#include "OpenGL/OpenGL.h"

// The process-wide surfaceless Mesa display, initialised on first use; EGL_NO_DISPLAY when the
// platform has none.
EGLDisplay cgl_egl_display(void);
EGLContext cgl_egl_context(CGLContextObj ctx);
EGLConfig cgl_egl_config(CGLPixelFormatObj pix);

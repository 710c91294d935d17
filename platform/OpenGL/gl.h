#pragma once
// Desktop OpenGL on Mesa through libOpenGL (glvnd), with the framebuffer-object entry points
// declared as functions.
#ifndef GL_GLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES 1
#endif
#include <GL/gl.h>
#include <GL/glext.h>

/*
 * Declares by hand the OpenGL types, constants and functions the renderers call, with C linkage so
 * that the names resolve directly against the library's exported symbols. The calls share the
 * state of the context current on the calling thread: a bind picks the object that later calls
 * read or change. Shaders are compiled, attached and linked before locations are looked up and the
 * program is used. The binding and blend constants also serve as glGetIntegerv queries, which lets
 * a caller save state and put it back.
 */
#pragma once
// The OpenGL the renderers may use: version 2.1 with framebuffer objects (ARB_framebuffer_object)
// and one- and two-channel textures (ARB_texture_rg), nothing else, so that a call a macOS
// legacy context lacks does not compile. Desktop OpenGL through libOpenGL (glvnd).
#include <stddef.h>
#include <stdint.h>

#if defined(__gl_h_) || defined(GL_VERSION_1_1)
#error "the renderers declare their own OpenGL subset: include no other OpenGL header here"
#endif

extern "C" {

typedef unsigned int GLenum;
typedef unsigned int GLuint;
typedef int GLint;
typedef int GLsizei;
typedef unsigned int GLbitfield;
typedef unsigned char GLboolean;
typedef float GLfloat;
typedef char GLchar;
typedef unsigned char GLubyte;
// Pointer-sized, so on a 64-bit platform a buffer size or offset is not held to the 2 GB that
// GLsizei allows.
typedef ptrdiff_t GLsizeiptr;
typedef ptrdiff_t GLintptr;

// The fixed underlying type makes each constant convert to GLenum unchanged; the values also fit
// the GLint parameters that take them, such as internalformat and param.
enum : GLenum {
    GL_NO_ERROR = 0,
    GL_FALSE = 0,
    GL_TRUE = 1,
    GL_TRIANGLES = 0x0004,
    GL_SRC_ALPHA = 0x0302,
    GL_ONE_MINUS_SRC_ALPHA = 0x0303,
    GL_CULL_FACE = 0x0B44,
    GL_DEPTH_TEST = 0x0B71,
    GL_VIEWPORT = 0x0BA2,
    GL_BLEND = 0x0BE2,
    GL_SCISSOR_BOX = 0x0C10,
    GL_SCISSOR_TEST = 0x0C11,
    // Counted in pixels, not bytes: for RGBA bytes with a stride of 1024 the value is 256. Zero
    // means rows are as long as the upload is wide.
    GL_UNPACK_ROW_LENGTH = 0x0CF2,
    GL_UNPACK_SKIP_ROWS = 0x0CF3,
    GL_UNPACK_SKIP_PIXELS = 0x0CF4,
    // Starts at 4, which pads each source row to a multiple of 4 bytes: a GL_RED byte image 5
    // pixels wide is read with a stride of 8 unless this is set to 1.
    GL_UNPACK_ALIGNMENT = 0x0CF5,
    GL_TEXTURE_2D = 0x0DE1,
    GL_UNSIGNED_BYTE = 0x1401,
    GL_UNSIGNED_SHORT = 0x1403,
    GL_FLOAT = 0x1406,
    GL_RED = 0x1903,
    GL_RGBA = 0x1908,
    GL_NEAREST = 0x2600,
    GL_LINEAR = 0x2601,
    GL_TEXTURE_MAG_FILTER = 0x2800,
    // The initial filter expects mipmaps, so a texture with level 0 alone is incomplete until this
    // is set to GL_NEAREST or GL_LINEAR.
    GL_TEXTURE_MIN_FILTER = 0x2801,
    GL_TEXTURE_WRAP_S = 0x2802,
    GL_TEXTURE_WRAP_T = 0x2803,
    GL_COLOR_BUFFER_BIT = 0x4000,
    GL_FUNC_ADD = 0x8006,
    GL_BLEND_EQUATION_RGB = 0x8009,
    GL_RGBA8 = 0x8058,
    GL_TEXTURE_BINDING_2D = 0x8069,
    GL_BLEND_DST_RGB = 0x80C8,
    GL_BLEND_SRC_RGB = 0x80C9,
    GL_BLEND_DST_ALPHA = 0x80CA,
    GL_BLEND_SRC_ALPHA = 0x80CB,
    GL_CLAMP_TO_EDGE = 0x812F,
    GL_RG = 0x8227,
    GL_R8 = 0x8229,
    GL_RG8 = 0x822B,
    // Units are numbered upwards from here: unit 2 is GL_TEXTURE0 + 2, or 0x84C2, while the
    // sampler uniform takes the plain 2.
    GL_TEXTURE0 = 0x84C0,
    GL_ACTIVE_TEXTURE = 0x84E0,
    GL_BLEND_EQUATION_ALPHA = 0x883D,
    GL_ARRAY_BUFFER = 0x8892,
    GL_ELEMENT_ARRAY_BUFFER = 0x8893,
    GL_ARRAY_BUFFER_BINDING = 0x8894,
    GL_STREAM_DRAW = 0x88E0,
    GL_STATIC_DRAW = 0x88E4,
    // While a buffer is bound here, the pixels argument of the texture uploads is a byte offset
    // into it, not an address.
    GL_PIXEL_UNPACK_BUFFER = 0x88EC,
    GL_PIXEL_UNPACK_BUFFER_BINDING = 0x88EF,
    GL_FRAGMENT_SHADER = 0x8B30,
    GL_VERTEX_SHADER = 0x8B31,
    GL_COMPILE_STATUS = 0x8B81,
    GL_LINK_STATUS = 0x8B82,
    GL_INFO_LOG_LENGTH = 0x8B84,
    GL_CURRENT_PROGRAM = 0x8B8D,
    GL_DRAW_FRAMEBUFFER = 0x8CA9,
    GL_FRAMEBUFFER = 0x8D40,
};

// 1.0 to 1.5
void glActiveTexture(GLenum texture);
void glBindBuffer(GLenum target, GLuint buffer);
void glBindTexture(GLenum target, GLuint texture);
void glBlendEquation(GLenum mode);
void glBlendFunc(GLenum sfactor, GLenum dfactor);
void glBufferData(GLenum target, GLsizeiptr size, const void *data, GLenum usage);
void glClear(GLbitfield mask);
void glClearColor(GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha);
void glDeleteBuffers(GLsizei n, const GLuint *buffers);
void glDeleteTextures(GLsizei n, const GLuint *textures);
void glDisable(GLenum cap);
// count is the number of indices, so two triangles take 6. With an element buffer bound, indices
// is a byte offset into it.
void glDrawElements(GLenum mode, GLsizei count, GLenum type, const void *indices);
void glEnable(GLenum cap);
void glFinish(void);
void glGenBuffers(GLsizei n, GLuint *buffers);
void glGenTextures(GLsizei n, GLuint *textures);
// Returns one recorded error and clears it; call until GL_NO_ERROR to empty them all.
GLenum glGetError(void);
// data needs room for the whole answer: GL_VIEWPORT and GL_SCISSOR_BOX write four values.
void glGetIntegerv(GLenum pname, GLint *data);
GLboolean glIsEnabled(GLenum cap);
void glPixelStorei(GLenum pname, GLint param);
void glScissor(GLint x, GLint y, GLsizei width, GLsizei height);
void glTexImage2D(GLenum target, GLint level, GLint internalformat, GLsizei width, GLsizei height,
                  GLint border, GLenum format, GLenum type, const void *pixels);
void glTexParameteri(GLenum target, GLenum pname, GLint param);
void glTexSubImage2D(GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width,
                     GLsizei height, GLenum format, GLenum type, const void *pixels);
void glViewport(GLint x, GLint y, GLsizei width, GLsizei height);

// 2.0
void glAttachShader(GLuint program, GLuint shader);
void glBlendEquationSeparate(GLenum modeRGB, GLenum modeAlpha);
void glBlendFuncSeparate(GLenum sfactorRGB, GLenum dfactorRGB, GLenum sfactorAlpha,
                         GLenum dfactorAlpha);
void glCompileShader(GLuint shader);
GLuint glCreateProgram(void);
GLuint glCreateShader(GLenum type);
void glDeleteProgram(GLuint program);
void glDeleteShader(GLuint shader);
void glDetachShader(GLuint program, GLuint shader);
void glEnableVertexAttribArray(GLuint index);
GLint glGetAttribLocation(GLuint program, const GLchar *name);
void glGetProgramiv(GLuint program, GLenum pname, GLint *params);
void glGetShaderInfoLog(GLuint shader, GLsizei bufSize, GLsizei *length, GLchar *infoLog);
void glGetShaderiv(GLuint shader, GLenum pname, GLint *params);
GLint glGetUniformLocation(GLuint program, const GLchar *name);
void glLinkProgram(GLuint program);
void glShaderSource(GLuint shader, GLsizei count, const GLchar *const *string, const GLint *length);
// The glUniform calls act on the program in use, and a location of -1 is silently ignored.
void glUniform1i(GLint location, GLint v0);
void glUniform3f(GLint location, GLfloat v0, GLfloat v1, GLfloat v2);
void glUniform3i(GLint location, GLint v0, GLint v1, GLint v2);
void glUniform4f(GLint location, GLfloat v0, GLfloat v1, GLfloat v2, GLfloat v3);
void glUniformMatrix4fv(GLint location, GLsizei count, GLboolean transpose, const GLfloat *value);
void glUseProgram(GLuint program);
// Records the buffer bound to GL_ARRAY_BUFFER at the time of the call, so bind it first; pointer
// is then a byte offset.
void glVertexAttribPointer(GLuint index, GLint size, GLenum type, GLboolean normalized,
                           GLsizei stride, const void *pointer);

// ARB_framebuffer_object
void glBindFramebuffer(GLenum target, GLuint framebuffer);

} // extern "C"

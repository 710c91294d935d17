#pragma once
// Pools of BGRA pixel buffers of one size, and the texture caches that show a pool's buffers to
// OpenGL (a GL_TEXTURE_2D per buffer, read back into the buffer when it is encoded) and to Metal
// (a texture over the buffer's own memory).
#include "CoreVideo/CoreVideo.h"
#include "Metal/Metal.h"
#include "OpenGL/OpenGL.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vcv_pixel_buffer_pool *CVPixelBufferPoolRef;

// Compatibility keys (CFBoolean values): accepted; every buffer here serves both APIs.
extern const CFStringRef kCVPixelBufferOpenGLCompatibilityKey;
extern const CFStringRef kCVPixelBufferOpenGLTextureCacheCompatibilityKey;
extern const CFStringRef kCVPixelBufferMetalCompatibilityKey;

CFTypeID CVPixelBufferPoolGetTypeID(void);
// Buffers of the width, height and pixel format of the buffer attributes (32-bit numbers); only
// 'BGRA' is pooled. Rows are aligned to 64 bytes; a new buffer is zero-filled, a reused one keeps
// what it held.
CVReturn CVPixelBufferPoolCreate(CFAllocatorRef allocator, CFDictionaryRef poolAttributes,
                                 CFDictionaryRef pixelBufferAttributes,
                                 CVPixelBufferPoolRef *poolOut);
// A buffer (+1) that goes back to the pool when its last reference goes.
CVReturn CVPixelBufferPoolCreatePixelBuffer(CFAllocatorRef allocator, CVPixelBufferPoolRef pool,
                                            CVPixelBufferRef *pixelBufferOut);
void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pool); // NULL does nothing

// ---- OpenGL texture cache ----
typedef struct vcv_gl_texture_cache *CVOpenGLTextureCacheRef;
typedef struct vcv_gl_texture *CVOpenGLTextureRef;
typedef uint32_t GLenum;
typedef uint32_t GLuint;

CFTypeID CVOpenGLTextureCacheGetTypeID(void);
CFTypeID CVOpenGLTextureGetTypeID(void);
// A cache for textures of cglContext (which must be current where textures are made and
// flushed).
CVReturn CVOpenGLTextureCacheCreate(CFAllocatorRef allocator, CFDictionaryRef cacheAttributes,
                                    CGLContextObj cglContext, CGLPixelFormatObj cglPixelFormat,
                                    CFDictionaryRef textureAttributes,
                                    CVOpenGLTextureCacheRef *cacheOut);
// A GL_TEXTURE_2D (RGBA8, the buffer's size) standing for a 'BGRA' buffer; what is drawn into it
// reaches the buffer's memory when a compression session takes the buffer. Needs the cache's
// context current.
CVReturn CVOpenGLTextureCacheCreateTextureFromImage(CFAllocatorRef allocator,
                                                    CVOpenGLTextureCacheRef textureCache,
                                                    CVImageBufferRef sourceImage,
                                                    CFDictionaryRef attributes,
                                                    CVOpenGLTextureRef *textureOut);
GLenum CVOpenGLTextureGetTarget(CVOpenGLTextureRef image);
GLuint CVOpenGLTextureGetName(CVOpenGLTextureRef image);
// Deletes the GL textures released since the last flush. Textures may be released on any
// thread; they are deleted here, or at the cache's end, while the cache's context is current.
void CVOpenGLTextureCacheFlush(CVOpenGLTextureCacheRef textureCache, CVOptionFlags options);

// ---- Metal texture cache ----
typedef struct vcv_metal_texture_cache *CVMetalTextureCacheRef;
typedef struct vcv_metal_texture *CVMetalTextureRef;

CFTypeID CVMetalTextureCacheGetTypeID(void);
CFTypeID CVMetalTextureGetTypeID(void);
CVReturn CVMetalTextureCacheCreate(CFAllocatorRef allocator, CFDictionaryRef cacheAttributes,
                                   id metalDevice, CFDictionaryRef textureAttributes,
                                   CVMetalTextureCacheRef *cacheOut);
// A texture over the buffer's memory: pixelFormat must suit the buffer (80 for 'BGRA'), width and
// height at most the buffer's, planeIndex 0 for a packed buffer.
CVReturn CVMetalTextureCacheCreateTextureFromImage(
    CFAllocatorRef allocator, CVMetalTextureCacheRef textureCache, CVImageBufferRef image,
    CFDictionaryRef textureAttributes, MTLPixelFormat pixelFormat, size_t width, size_t height,
    size_t planeIndex, CVMetalTextureRef *textureOut);
// The Metal texture (not retained; it lives as long as the CVMetalTexture).
id CVMetalTextureGetTexture(CVMetalTextureRef image);
void CVMetalTextureCacheFlush(CVMetalTextureCacheRef textureCache, CVOptionFlags options);

// For the compression session: when buffer stands behind a GL texture of a cache, reads the
// texture into the buffer's memory (the cache's context must be current). kCVReturnSuccess also
// when the buffer has no texture.
CVReturn vcv_gl_read_back(CVPixelBufferRef buffer);

// Test seam, never exported: GL textures a cache holds now (live and awaiting a flush).
size_t vobrin_cv_gl_texture_count(CVOpenGLTextureCacheRef textureCache);

#ifdef __cplusplus
}
#endif

/*
 * Pairs BGRA pixel buffers with OpenGL textures to draw into, and copies what was drawn back into
 * the buffer's memory on request. Creating a texture records it in a global map from buffer to
 * texture, which vcv_gl_read_back uses to find the pixels' source. A texture retains its cache and
 * its buffer. Its GL name can be deleted only while the cache's context is current, so finalizing
 * a texture just queues the name, and a later create, flush or cache finalize deletes it. The map
 * and each cache have their own mutex, and the two are not held together.
 */
#include "CoreVideo/CVPixelBufferPool.h"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "CoreFoundation/cf_object.h"
#include "OpenGL/cgl_egl.h"
#include "OpenGL/gl.h"

struct vcv_gl_texture_cache : vcf_object {
    CGLContextObj context = nullptr;
    std::mutex mutex;
    size_t live = 0;              // textures handed out and not yet released
    // A name moves here from live when its texture is finalized; mutex guards both.
    std::vector<GLuint> released; // names to delete while the context is current
};

struct vcv_gl_texture : vcf_object {
    vcv_gl_texture_cache *cache = nullptr; // retained
    CVPixelBufferRef buffer = nullptr;     // retained
    GLuint name = 0;
};

namespace {

// Which texture stands behind a buffer, for the read-back when the buffer is encoded.
std::mutex g_backing_mutex;
// The map is never destroyed, so textures finalized during process exit can still use it. Its
// entries own nothing: a texture removes its own entry before it releases the buffer that is the
// key. Hold g_backing_mutex while using it.
std::unordered_map<CVPixelBufferRef, vcv_gl_texture *> &backing() {
    static auto *map = new std::unordered_map<CVPixelBufferRef, vcv_gl_texture *>();
    return *map;
}

// The second test matters when cgl_egl_context yields EGL_NO_CONTEXT and no context is current:
// the two would compare equal with nothing to draw on.
bool context_current(const vcv_gl_texture_cache *cache) {
    return eglGetCurrentContext() == cgl_egl_context(cache->context) &&
           eglGetCurrentContext() != EGL_NO_CONTEXT;
}

// Deletes the released names when the cache's context is current; otherwise they wait.
void delete_released(vcv_gl_texture_cache *cache) {
    if (!context_current(cache)) return;
    std::vector<GLuint> names;
    {
        // The names are swapped out under the lock and deleted after it, so no GL call runs with
        // the mutex held.
        std::lock_guard<std::mutex> lock(cache->mutex);
        names.swap(cache->released);
    }
    if (!names.empty()) glDeleteTextures(GLsizei(names.size()), names.data());
}

void cache_finalize(vcf_object *obj) {
    auto *cache = static_cast<vcv_gl_texture_cache *>(obj);
    // Names left here when the context is not current die with the context.
    delete_released(cache);
    delete cache;
}

// Makes no GL call of its own for the name, so the last release may come while another context, or
// none, is current.
void texture_finalize(vcf_object *obj) {
    auto *t = static_cast<vcv_gl_texture *>(obj);
    {
        std::lock_guard<std::mutex> lock(g_backing_mutex);
        auto it = backing().find(t->buffer);
        // A newer texture for the same buffer may have replaced this entry, and that one must
        // stay.
        if (it != backing().end() && it->second == t) backing().erase(it);
    }
    {
        std::lock_guard<std::mutex> lock(t->cache->mutex);
        t->cache->released.push_back(t->name);
        t->cache->live--;
    }
    CVPixelBufferRelease(t->buffer);
    // Comes after the lock above is gone, because this may be the last reference and would destroy
    // the cache with its mutex.
    CFRelease(t->cache);
    delete t;
}

const vcf_class kCacheClass = {VCF_TYPE_GL_TEXTURE_CACHE, "CVOpenGLTextureCache", cache_finalize,
                               nullptr, nullptr};
const vcf_class kTextureClass = {VCF_TYPE_GL_TEXTURE, "CVOpenGLTexture", texture_finalize, nullptr,
                                 nullptr};

} // namespace

CFTypeID CVOpenGLTextureCacheGetTypeID(void) {
    return VCF_TYPE_GL_TEXTURE_CACHE;
}
CFTypeID CVOpenGLTextureGetTypeID(void) {
    return VCF_TYPE_GL_TEXTURE;
}

CVReturn CVOpenGLTextureCacheCreate(CFAllocatorRef, CFDictionaryRef, CGLContextObj context,
                                    CGLPixelFormatObj pixelFormat, CFDictionaryRef,
                                    CVOpenGLTextureCacheRef *cacheOut) {
    if (cacheOut == nullptr) return kCVReturnInvalidArgument;
    *cacheOut = nullptr;
    if (context == nullptr || pixelFormat == nullptr) return kCVReturnInvalidArgument;
    auto *cache = vcf_new<vcv_gl_texture_cache>(&kCacheClass);
    // Stored without a retain and used again up to the cache's finalizer, so the context has to
    // outlive the cache.
    cache->context = context;
    *cacheOut = cache;
    return kCVReturnSuccess;
}

CVReturn CVOpenGLTextureCacheCreateTextureFromImage(CFAllocatorRef, CVOpenGLTextureCacheRef cache,
                                                    CVImageBufferRef image, CFDictionaryRef,
                                                    CVOpenGLTextureRef *textureOut) {
    if (textureOut == nullptr) return kCVReturnInvalidArgument;
    *textureOut = nullptr;
    if (!vcf_is(cache, &kCacheClass) || image == nullptr) return kCVReturnInvalidArgument;
    if (CVPixelBufferGetPixelFormatType(image) != kCVPixelFormatType_32BGRA)
        return kCVReturnInvalidPixelFormat;
    // glvnd ignores GL calls without a context; the platform would fail them.
    if (!context_current(cache)) return kCVReturnInvalidArgument;
    // The context is known to be current here, a chance to delete names queued by earlier
    // textures.
    delete_released(cache);
    // The caller's binding is saved and put back below, so creating a texture does not disturb its
    // drawing state.
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    // The default minifying filter needs mipmaps; with only level 0 defined, the texture would be
    // incomplete and could not be sampled.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // The null pointer reserves storage only: the buffer's present pixels are not uploaded, and
    // the texture's contents are undefined until drawn.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(CVPixelBufferGetWidth(image)),
                 GLsizei(CVPixelBufferGetHeight(image)), 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, GLuint(previous));
    if (glGetError() != GL_NO_ERROR) {
        glDeleteTextures(1, &name);
        return kCVReturnAllocationFailed;
    }
    auto *t = vcf_new<vcv_gl_texture>(&kTextureClass);
    // Keeps the cache alive until texture_finalize has queued the name in it.
    CFRetain(cache);
    t->cache = cache;
    t->buffer = CVPixelBufferRetain(image);
    t->name = name;
    {
        std::lock_guard<std::mutex> lock(cache->mutex);
        cache->live++;
    }
    {
        std::lock_guard<std::mutex> lock(g_backing_mutex);
        // A second texture for the same buffer takes over the entry, so read-back uses the newest
        // one.
        backing()[image] = t;
    }
    *textureOut = t;
    return kCVReturnSuccess;
}

GLenum CVOpenGLTextureGetTarget(CVOpenGLTextureRef image) {
    return vcf_is(image, &kTextureClass) ? GL_TEXTURE_2D : 0;
}

GLuint CVOpenGLTextureGetName(CVOpenGLTextureRef image) {
    return vcf_is(image, &kTextureClass) ? image->name : 0;
}

void CVOpenGLTextureCacheFlush(CVOpenGLTextureCacheRef cache, CVOptionFlags) {
    if (vcf_is(cache, &kCacheClass)) delete_released(cache);
}

// Copies the texture behind a buffer into the buffer's memory through a temporary framebuffer. The
// cache's context must be current on the calling thread.
CVReturn vcv_gl_read_back(CVPixelBufferRef buffer) {
    GLuint name = 0;
    vcv_gl_texture_cache *cache = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_backing_mutex);
        auto it = backing().find(buffer);
        // A buffer without a texture already has its pixels in memory, so this counts as success.
        if (it == backing().end()) return kCVReturnSuccess;
        name = it->second->name;
        cache = it->second->cache;
    }
    if (!context_current(cache)) return kCVReturnInvalidArgument;
    GLint read_fbo = 0, pack_row = 0, pack_align = 0;
    // Read framebuffer, row length and alignment are saved here and restored whether or not the
    // read succeeds.
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fbo);
    glGetIntegerv(GL_PACK_ROW_LENGTH, &pack_row);
    glGetIntegerv(GL_PACK_ALIGNMENT, &pack_align);
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, name, 0);
    // The row length is in pixels of 4 bytes and may exceed the width: a stride of 7744 bytes
    // gives 1936 for a 1920-pixel row. Without it, rows would be written 7680 bytes apart and the
    // image would slant.
    glPixelStorei(GL_PACK_ROW_LENGTH, GLint(CVPixelBufferGetBytesPerRow(buffer) / 4));
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // Texture row 0 goes to memory row 0, as a shared surface keeps it.
    glReadPixels(0, 0, GLsizei(CVPixelBufferGetWidth(buffer)),
                 GLsizei(CVPixelBufferGetHeight(buffer)), GL_BGRA, GL_UNSIGNED_BYTE,
                 CVPixelBufferGetBaseAddress(buffer));
    // Read before the state is restored, so an error from those calls is not taken for a failed
    // read.
    GLenum error = glGetError();
    glPixelStorei(GL_PACK_ROW_LENGTH, pack_row);
    glPixelStorei(GL_PACK_ALIGNMENT, pack_align);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(read_fbo));
    glDeleteFramebuffers(1, &fbo);
    return error == GL_NO_ERROR ? kCVReturnSuccess : kCVReturnError;
}

// Counts textures in use plus names still waiting for deletion: 2 live and 1 queued give 3, and a
// flush with the context current brings that to 2.
size_t vobrin_cv_gl_texture_count(CVOpenGLTextureCacheRef cache) {
    if (!vcf_is(cache, &kCacheClass)) return 0;
    std::lock_guard<std::mutex> lock(cache->mutex);
    return cache->live + cache->released.size();
}

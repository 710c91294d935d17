/*
 * Presents a packed BGRA pixel buffer as a Metal texture by handing the buffer's base address and
 * row stride to mtl_texture_over. The cache object holds just the retained device and keeps no
 * textures, so each request makes a new one. Each texture carries its own retain on the pixel
 * buffer, given back through release_buffer.
 */
#include "CoreVideo/CVPixelBufferPool.h"

#include "CoreFoundation/cf_object.h"
#include "Metal/mtl_texture.h"

struct vcv_metal_texture_cache : vcf_object {
    id device = nullptr; // retained
};

struct vcv_metal_texture : vcf_object {
    id texture = nullptr; // +1
};

namespace {

void cache_finalize(vcf_object *obj) {
    auto *cache = static_cast<vcv_metal_texture_cache *>(obj);
    objc_release(cache->device);
    delete cache;
}

void texture_finalize(vcf_object *obj) {
    auto *t = static_cast<vcv_metal_texture *>(obj);
    objc_release(t->texture); // lets the pixel buffer go
    delete t;
}

const vcf_class kCacheClass = {VCF_TYPE_METAL_TEXTURE_CACHE, "CVMetalTextureCache", cache_finalize,
                               nullptr, nullptr};
const vcf_class kTextureClass = {VCF_TYPE_METAL_TEXTURE, "CVMetalTexture", texture_finalize,
                                 nullptr, nullptr};

// The release callback given to mtl_texture_over; it undoes the CVPixelBufferRetain made for that
// texture.
void release_buffer(void *pb) {
    CVPixelBufferRelease(static_cast<CVPixelBufferRef>(pb));
}

} // namespace

CFTypeID CVMetalTextureCacheGetTypeID(void) {
    return VCF_TYPE_METAL_TEXTURE_CACHE;
}
CFTypeID CVMetalTextureGetTypeID(void) {
    return VCF_TYPE_METAL_TEXTURE;
}

CVReturn CVMetalTextureCacheCreate(CFAllocatorRef, CFDictionaryRef, id device, CFDictionaryRef,
                                   CVMetalTextureCacheRef *cacheOut) {
    if (cacheOut == nullptr) return kCVReturnInvalidArgument;
    *cacheOut = nullptr;
    if (device == nullptr) return kCVReturnInvalidArgument;
    auto *cache = vcf_new<vcv_metal_texture_cache>(&kCacheClass);
    // Paired with the release in cache_finalize.
    cache->device = objc_retain(device);
    *cacheOut = cache;
    return kCVReturnSuccess;
}

CVReturn CVMetalTextureCacheCreateTextureFromImage(CFAllocatorRef, CVMetalTextureCacheRef cache,
                                                   CVImageBufferRef image, CFDictionaryRef,
                                                   MTLPixelFormat format, size_t width,
                                                   size_t height, size_t plane,
                                                   CVMetalTextureRef *textureOut) {
    if (textureOut == nullptr) return kCVReturnInvalidArgument;
    *textureOut = nullptr;
    if (!vcf_is(cache, &kCacheClass) || image == nullptr) return kCVReturnInvalidArgument;
    // Packed BGRA buffers only, shown as 8-bit BGRA.
    if (CVPixelBufferGetPixelFormatType(image) != kCVPixelFormatType_32BGRA ||
        format != MTLPixelFormatBGRA8Unorm)
        return kCVReturnInvalidPixelFormat;
    // The texture may be smaller than the buffer but not larger: a 1920x1080 buffer allows
    // 1280x720 and refuses 1921x1080. Packed BGRA has a single plane, hence plane 0.
    if (plane != 0 || width == 0 || height == 0 || width > CVPixelBufferGetWidth(image) ||
        height > CVPixelBufferGetHeight(image))
        return kCVReturnInvalidSize;
    // Taken before the texture exists, so the memory beneath it stays alive for as long as the
    // texture uses it.
    CVPixelBufferRetain(image);
    id t =
        mtl_texture_over(cache->device, format, width, height, CVPixelBufferGetBaseAddress(image),
                         CVPixelBufferGetBytesPerRow(image), release_buffer, image);
    if (t == nullptr) {
        // Without a texture nothing will run release_buffer, so the retain is undone here.
        CVPixelBufferRelease(image);
        return kCVReturnError;
    }
    auto *out = vcf_new<vcv_metal_texture>(&kTextureClass);
    // The reference from mtl_texture_over moves into the wrapper, and texture_finalize gives it
    // up.
    out->texture = t;
    *textureOut = out;
    return kCVReturnSuccess;
}

// Returned without a retain; the wrapper keeps the reference.
id CVMetalTextureGetTexture(CVMetalTextureRef image) {
    return vcf_is(image, &kTextureClass) ? image->texture : nullptr;
}

// The cache stores no textures, so there is nothing to drop.
void CVMetalTextureCacheFlush(CVMetalTextureCacheRef, CVOptionFlags) {}

/*
 * Recycles the memory of 32BGRA pixel buffers that share one size. Creating a buffer takes the
 * most recently returned block, or allocates one when the list is empty, and wraps it through
 * CVPixelBufferCreateWithBytes with give_back as the release callback. When that buffer is
 * finalized, give_back puts the block back on the list. Each live buffer holds a reference to its
 * pool, so the pool outlives its buffers.
 */
#include "CoreVideo/CVPixelBufferPool.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "CoreFoundation/cf_object.h"

VCF_KEY(kCVPixelBufferOpenGLCompatibilityKey);
VCF_KEY(kCVPixelBufferOpenGLTextureCacheCompatibilityKey);
VCF_KEY(kCVPixelBufferMetalCompatibilityKey);

struct vcv_pixel_buffer_pool : vcf_object {
    size_t width = 0, height = 0, bytes_per_row = 0;
    std::mutex mutex;
    // Guarded by mutex. Every block is bytes_per_row * height bytes, so any one of them fits the
    // next request.
    std::vector<uint8_t *> free_blocks; // memory of buffers that came back
};

namespace {

// Needs no lock: with the last reference gone, no buffer is left that could call give_back.
void pool_finalize(vcf_object *obj) {
    auto *pool = static_cast<vcv_pixel_buffer_pool *>(obj);
    for (uint8_t *block : pool->free_blocks)
        free(block);
    delete pool;
}

const vcf_class kPoolClass = {VCF_TYPE_PIXEL_BUFFER_POOL, "CVPixelBufferPool", pool_finalize,
                              nullptr, nullptr};

// A buffer's memory goes back to its pool; the buffer held a reference to the pool.
void give_back(void *refcon, const void *base) {
    auto *pool = static_cast<vcv_pixel_buffer_pool *>(refcon);
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->free_blocks.push_back(static_cast<uint8_t *>(const_cast<void *>(base)));
    }
    // Must come after the lock's scope: this may be the last reference, and pool_finalize would
    // then destroy a mutex still held.
    CFRelease(pool);
}

// A missing dictionary or key gives false here, which makes all three pool attributes mandatory.
bool int_attribute(CFDictionaryRef attrs, CFStringRef key, int64_t *out) {
    const void *v = attrs ? CFDictionaryGetValue(attrs, key) : nullptr;
    if (v == nullptr || CFGetTypeID(v) != CFNumberGetTypeID()) return false;
    return CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, out);
}

} // namespace

CFTypeID CVPixelBufferPoolGetTypeID(void) {
    return VCF_TYPE_PIXEL_BUFFER_POOL;
}

CVReturn CVPixelBufferPoolCreate(CFAllocatorRef, CFDictionaryRef, CFDictionaryRef attrs,
                                 CVPixelBufferPoolRef *poolOut) {
    if (poolOut == nullptr) return kCVReturnInvalidArgument;
    *poolOut = nullptr;
    int64_t width = 0, height = 0, format = 0;
    if (!int_attribute(attrs, kCVPixelBufferWidthKey, &width) ||
        !int_attribute(attrs, kCVPixelBufferHeightKey, &height) ||
        !int_attribute(attrs, kCVPixelBufferPixelFormatTypeKey, &format))
        return kCVReturnInvalidPixelBufferAttributes;
    if (format != kCVPixelFormatType_32BGRA) return kCVReturnInvalidPixelFormat;
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return kCVReturnInvalidSize;
    auto *pool = vcf_new<vcv_pixel_buffer_pool>(&kPoolClass);
    pool->width = size_t(width);
    pool->height = size_t(height);
    // Four bytes a pixel, rounded up to 64: width 100 gives 400, then 448.
    pool->bytes_per_row = (size_t(width) * 4 + 63) / 64 * 64;
    *poolOut = pool;
    return kCVReturnSuccess;
}

CVReturn CVPixelBufferPoolCreatePixelBuffer(CFAllocatorRef, CVPixelBufferPoolRef pool,
                                            CVPixelBufferRef *out) {
    if (out == nullptr) return kCVReturnInvalidArgument;
    *out = nullptr;
    if (!vcf_is(pool, &kPoolClass)) return kCVReturnInvalidArgument;
    uint8_t *block = nullptr;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        if (!pool->free_blocks.empty()) {
            block = pool->free_blocks.back();
            pool->free_blocks.pop_back();
        }
    }
    if (block == nullptr) {
        // aligned_alloc wants a size that is a multiple of 64, which the rounded row size ensures.
        block = static_cast<uint8_t *>(aligned_alloc(64, pool->bytes_per_row * pool->height));
        if (block == nullptr) return kCVReturnAllocationFailed;
        memset(block, 0, pool->bytes_per_row * pool->height);
    }
    // The new buffer's reference to the pool; give_back drops it.
    CFRetain(pool);
    CVReturn r =
        CVPixelBufferCreateWithBytes(nullptr, pool->width, pool->height, kCVPixelFormatType_32BGRA,
                                     block, pool->bytes_per_row, give_back, pool, nullptr, out);
    // A failed creation never runs the callback, so the block and the reference are handed back
    // here.
    if (r != kCVReturnSuccess) give_back(pool, block);
    return r;
}

void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pool) {
    if (pool != nullptr) CFRelease(pool);
}

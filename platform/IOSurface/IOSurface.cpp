/*
 * Wraps a block of pixel memory in a reference-counted object and answers questions about its
 * layout. A producer creates the surface with a callback for its memory, readers raise and lower
 * the use count around their reading, and the producer asks vio_surface_is_free before it writes
 * again. Two counts are kept apart: references decide when the memory goes, uses decide when it
 * may be overwritten. The public calls pass through surf, which ends the process on an object of
 * another class.
 */
#include "IOSurface/iosurface_internal.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include "CoreFoundation/cf_object.h"

struct vio_surface : vcf_object {
    OSType format = 0;
    size_t width = 0, height = 0, bytes_per_row = 0;
    void *base = nullptr;
    void (*free_memory)(void *, void *) = nullptr;
    void *context = nullptr;
    std::atomic<int32_t> use_count{0};
};

namespace {

std::atomic<int64_t> g_live{0};

// The callback comes before vcf_delete, because base and context are read from the object being
// destroyed. A surface made without a callback leaves its memory alone.
void surface_finalize(vcf_object *obj) {
    auto *s = static_cast<vio_surface *>(obj);
    if (s->free_memory != nullptr) s->free_memory(s->base, s->context);
    g_live.fetch_sub(1, std::memory_order_relaxed);
    vcf_delete<vio_surface>(s);
}

const vcf_class kSurfaceClass = {VCF_TYPE_IOSURFACE, "IOSurface", surface_finalize, nullptr,
                                 nullptr};

// The class test has to come before any field is read, since a CoreFoundation reference of another
// kind would have a different layout. call only names the function in the message.
vio_surface *surf(IOSurfaceRef surface, const char *call) {
    if (!vcf_is(surface, &kSurfaceClass)) {
        fprintf(stderr, "IOSurface: %s on something that is not a surface\n", call);
        abort();
    }
    return surface;
}

} // namespace

IOSurfaceRef vio_surface_create(OSType format, size_t width, size_t height, size_t bytes_per_row,
                                void *base, void (*free_memory)(void *, void *), void *context) {
    auto *s = vcf_new<vio_surface>(&kSurfaceClass);
    s->format = format;
    s->width = width;
    s->height = height;
    s->bytes_per_row = bytes_per_row;
    s->base = base;
    s->free_memory = free_memory;
    s->context = context;
    // Relaxed order is enough: the counter is a plain tally, and no other memory is published
    // through it.
    g_live.fetch_add(1, std::memory_order_relaxed);
    return s;
}

// One reference is the producer's own, so with refs at 2 the surface is still held elsewhere even
// if its use count is 0.
bool vio_surface_is_free(IOSurfaceRef surface) {
    vio_surface *s = surf(surface, "vio_surface_is_free");
    // Acquire: a reader's last writes happen before its release, which we see here.
    return s->use_count.load(std::memory_order_acquire) == 0 &&
           s->refs.load(std::memory_order_acquire) == 1;
}

int64_t vobrin_iosurface_live(void) {
    return g_live.load(std::memory_order_relaxed);
}

CFTypeID IOSurfaceGetTypeID(void) {
    return VCF_TYPE_IOSURFACE;
}
OSType IOSurfaceGetPixelFormat(IOSurfaceRef surface) {
    return surf(surface, "IOSurfaceGetPixelFormat")->format;
}
size_t IOSurfaceGetPlaneCount(IOSurfaceRef surface) {
    // Called for its class check alone; the result is not needed.
    surf(surface, "IOSurfaceGetPlaneCount");
    return 0;
}
size_t IOSurfaceGetWidth(IOSurfaceRef surface) {
    return surf(surface, "IOSurfaceGetWidth")->width;
}
size_t IOSurfaceGetHeight(IOSurfaceRef surface) {
    return surf(surface, "IOSurfaceGetHeight")->height;
}
size_t IOSurfaceGetBytesPerRow(IOSurfaceRef surface) {
    return surf(surface, "IOSurfaceGetBytesPerRow")->bytes_per_row;
}
void *IOSurfaceGetBaseAddress(IOSurfaceRef surface) {
    return surf(surface, "IOSurfaceGetBaseAddress")->base;
}
size_t IOSurfaceGetWidthOfPlane(IOSurfaceRef surface, size_t plane) {
    vio_surface *s = surf(surface, "IOSurfaceGetWidthOfPlane");
    return plane == 0 ? s->width : 0;
}
size_t IOSurfaceGetHeightOfPlane(IOSurfaceRef surface, size_t plane) {
    vio_surface *s = surf(surface, "IOSurfaceGetHeightOfPlane");
    return plane == 0 ? s->height : 0;
}
size_t IOSurfaceGetBytesPerRowOfPlane(IOSurfaceRef surface, size_t plane) {
    vio_surface *s = surf(surface, "IOSurfaceGetBytesPerRowOfPlane");
    return plane == 0 ? s->bytes_per_row : 0;
}
void *IOSurfaceGetBaseAddressOfPlane(IOSurfaceRef surface, size_t plane) {
    vio_surface *s = surf(surface, "IOSurfaceGetBaseAddressOfPlane");
    return plane == 0 ? s->base : nullptr;
}

void IOSurfaceIncrementUseCount(IOSurfaceRef surface) {
    surf(surface, "IOSurfaceIncrementUseCount")->use_count.fetch_add(1, std::memory_order_relaxed);
}
// fetch_sub returns the count before the subtraction: from 1 it gives 1 and leaves 0, from 0 it
// gives 0 and aborts. The release order pairs with the acquire loads, so whoever sees the lowered
// count also sees what the reader did before.
void IOSurfaceDecrementUseCount(IOSurfaceRef surface) {
    vio_surface *s = surf(surface, "IOSurfaceDecrementUseCount");
    if (s->use_count.fetch_sub(1, std::memory_order_release) <= 0) {
        fprintf(stderr, "IOSurface: use count lowered below 0\n");
        abort();
    }
}
int32_t IOSurfaceGetUseCount(IOSurfaceRef surface) {
    return surf(surface, "IOSurfaceGetUseCount")->use_count.load(std::memory_order_acquire);
}
Boolean IOSurfaceIsInUse(IOSurfaceRef surface) {
    return IOSurfaceGetUseCount(surface) > 0;
}

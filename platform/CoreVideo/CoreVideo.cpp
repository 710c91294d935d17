/*
 * Implements pixel buffers as reference-counted objects that record a format, a size and up to two
 * planes of memory. CVPixelBufferCreate allocates its own zeroed block and lays the planes out in
 * it from the kShapes table; the two WithBytes creators wrap the caller's memory and keep a
 * callback for the end. Once created, a buffer changes only in its lock count. The getters go
 * through from(), which turns an object of another class into null, and so into a zero or null
 * result. The last release runs pixel_buffer_finalize, which calls the callback or frees the
 * block.
 */
#include "CoreVideo/CoreVideo.h"

#include <stdlib.h>
#include <string.h>

#include "CoreFoundation/cf_object.h"

namespace {

struct plane {
    // Points into the buffer's own block or the caller's memory; never freed through this pointer.
    uint8_t *base = nullptr;
    size_t width = 0, height = 0, bytes_per_row = 0;
};

// Geometry of a format: its planes, each with its subsampling and bytes per (sub)pixel.
struct plane_shape {
    size_t x_shift, y_shift, bytes; // width >> x_shift (rounded up) pixels of `bytes` each
};
struct format_shape {
    OSType format;
    size_t planes; // 0: packed, one plane of memory
    plane_shape shape[2];
};

// For a 5x5 picture, '420v' has a 5x5 plane of 1-byte samples and a 3x3 plane of 2-byte CbCr
// pairs. Packed '2vuy' has x_shift 1 because its 4-byte unit covers two pixels, so a row of 5
// pixels takes 3 units, 12 bytes.
constexpr format_shape kShapes[] = {
    {kCVPixelFormatType_32BGRA, 0, {{0, 0, 4}, {}}},
    {kCVPixelFormatType_422YpCbCr8, 0, {{1, 0, 4}, {}}},
    {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 2, {{0, 0, 1}, {1, 1, 2}}},
    {kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 2, {{0, 0, 1}, {1, 1, 2}}},
    {kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange, 2, {{0, 0, 1}, {0, 0, 2}}},
    {kCVPixelFormatType_444YpCbCr8BiPlanarFullRange, 2, {{0, 0, 1}, {0, 0, 2}}},
    {kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, 2, {{0, 0, 2}, {1, 1, 4}}},
    {kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange, 2, {{0, 0, 2}, {1, 0, 4}}},
    {kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange, 2, {{0, 0, 2}, {0, 0, 4}}},
};

const format_shape *shape_of(OSType format) {
    for (const auto &s : kShapes)
        if (s.format == format) return &s;
    return nullptr;
}

// Rounds up so that an odd edge keeps its sample: n = 5, shift = 1 gives (5 + 1) >> 1 = 3. A shift
// of 0 returns n unchanged.
size_t sub(size_t n, size_t shift) {
    return (n + ((size_t{1} << shift) - 1)) >> shift;
}
// Works for any a but 0, not just powers of two, since it divides instead of masking.
size_t align_up(size_t n, size_t a) {
    return (n + a - 1) / a * a;
}

} // namespace

struct vcv_pixel_buffer : vcf_object {
    OSType format = 0;
    size_t width = 0, height = 0;
    size_t plane_count = 0; // 0: packed (planes[0] describes it)
    plane planes[2];
    // Set by CVPixelBufferCreate only; buffers over the caller's memory leave these at 0.
    size_t ext_left = 0, ext_right = 0, ext_top = 0, ext_bottom = 0;
    // Stays null when the buffer wraps the caller's memory, just as data stays null when it owns
    // its block.
    uint8_t *memory = nullptr; // owned
    void *data = nullptr;      // the caller's
    size_t data_size = 0;
    CVPixelBufferReleaseBytesCallback release_bytes = nullptr;
    CVPixelBufferReleasePlanarBytesCallback release_planar = nullptr;
    void *release_refcon = nullptr;
    // A count of holders, not an exclusive lock. Atomic, so threads may lock and unlock the same
    // buffer at once.
    std::atomic<int> locks{0};
};

namespace {

// A creator sets at most one of the two callbacks, and an owning buffer has neither. They run
// before the delete because their arguments are read from the buffer; free() then does nothing for
// a wrapped buffer, whose memory is null.
void pixel_buffer_finalize(vcf_object *obj) {
    auto *pb = static_cast<vcv_pixel_buffer *>(obj);
    if (pb->release_bytes != nullptr) pb->release_bytes(pb->release_refcon, pb->data);
    if (pb->release_planar != nullptr) {
        const void *addresses[2] = {pb->planes[0].base, pb->planes[1].base};
        pb->release_planar(pb->release_refcon, pb->data, pb->data_size, pb->plane_count, addresses);
    }
    free(pb->memory);
    delete pb;
}

const vcf_class kPixelBufferClass = {VCF_TYPE_PIXEL_BUFFER, "CVPixelBuffer", pixel_buffer_finalize,
                                     nullptr, nullptr};

// A non-negative integer attribute; false when it is present but not a fitting number.
bool size_attribute(CFDictionaryRef attrs, CFStringRef key, size_t *out) {
    // An absent attribute counts as success and leaves *out alone, so the caller's default stands.
    if (attrs == nullptr) return true;
    const void *value = CFDictionaryGetValue(attrs, key);
    if (value == nullptr) return true;
    if (CFGetTypeID(value) != CFNumberGetTypeID()) return false;
    int64_t v;
    // The cap of 1048576 keeps the stride and total size computed from these values far from
    // 64-bit overflow.
    if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &v) || v < 0 ||
        v > (int64_t{1} << 20))
        return false;
    *out = static_cast<size_t>(v);
    return true;
}

vcv_pixel_buffer *from(CVPixelBufferRef pb) {
    return vcf_is(pb, &kPixelBufferClass) ? pb : nullptr;
}

} // namespace

// CVPixelBufferCreate takes format and size as arguments; these first three keys are read by
// CVPixelBufferPoolCreate.
VCF_KEY(kCVPixelBufferPixelFormatTypeKey);
VCF_KEY(kCVPixelBufferWidthKey);
VCF_KEY(kCVPixelBufferHeightKey);
VCF_KEY(kCVPixelBufferBytesPerRowAlignmentKey);
VCF_KEY(kCVPixelBufferExtendedPixelsLeftKey);
VCF_KEY(kCVPixelBufferExtendedPixelsTopKey);
VCF_KEY(kCVPixelBufferExtendedPixelsRightKey);
VCF_KEY(kCVPixelBufferExtendedPixelsBottomKey);

CFTypeID CVPixelBufferGetTypeID(void) {
    return VCF_TYPE_PIXEL_BUFFER;
}

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer) {
    if (buffer != nullptr) CFRetain(buffer);
    return buffer;
}

void CVPixelBufferRelease(CVPixelBufferRef buffer) {
    if (buffer != nullptr) CFRelease(buffer);
}

// All checks on the arguments come before the object is made, so those failures have nothing to
// undo. The planes are first measured as offsets, then one block is allocated for all of them, and
// last the offsets become pointers.
CVReturn CVPixelBufferCreate(CFAllocatorRef, size_t width, size_t height, OSType format,
                             CFDictionaryRef attrs, CVPixelBufferRef *out) {
    if (out == nullptr) return kCVReturnInvalidArgument;
    *out = nullptr;
    const format_shape *shape = shape_of(format);
    if (shape == nullptr) return kCVReturnInvalidPixelFormat;
    if (width == 0 || height == 0 || width > 16384 || height > 16384) return kCVReturnInvalidSize;
    size_t alignment = 64, left = 0, right = 0, top = 0, bottom = 0;
    if (!size_attribute(attrs, kCVPixelBufferBytesPerRowAlignmentKey, &alignment) ||
        !size_attribute(attrs, kCVPixelBufferExtendedPixelsLeftKey, &left) ||
        !size_attribute(attrs, kCVPixelBufferExtendedPixelsRightKey, &right) ||
        !size_attribute(attrs, kCVPixelBufferExtendedPixelsTopKey, &top) ||
        !size_attribute(attrs, kCVPixelBufferExtendedPixelsBottomKey, &bottom))
        return kCVReturnInvalidPixelBufferAttributes;
    // align_up divides by the alignment, so 0 is taken as 1, meaning rows without padding.
    if (alignment == 0) alignment = 1;
    // Extended pixels are offered for packed formats only.
    if (shape->planes > 0 && (left | right | top | bottom) != 0)
        return kCVReturnInvalidPixelBufferAttributes;

    auto *pb = vcf_new<vcv_pixel_buffer>(&kPixelBufferClass);
    pb->format = format;
    pb->width = width;
    pb->height = height;
    pb->plane_count = shape->planes;
    pb->ext_left = left;
    pb->ext_right = right;
    pb->ext_top = top;
    pb->ext_bottom = bottom;
    size_t count = shape->planes > 0 ? shape->planes : 1;
    size_t offsets[2] = {0, 0}, total = 0;
    // A 100x50 '420v' buffer: plane 0 has rows of 128 bytes, 6400 in all. Plane 1 is 50x25 pairs,
    // 100 bytes a row padded to 128, 3200 in all. The offsets are 0 and 6400, and the total is
    // 9600.
    for (size_t i = 0; i < count; i++) {
        const plane_shape &s = shape->shape[i];
        plane &p = pb->planes[i];
        // Extended pixels widen the row: 100 BGRA pixels with 8 more on each side make 116 * 4 =
        // 464 bytes, aligned to 512.
        p.width = sub(left + width + right, s.x_shift);
        p.height = sub(top + height + bottom, s.y_shift);
        p.bytes_per_row = align_up(p.width * s.bytes, alignment);
        offsets[i] = total;
        // Rounding here starts the next plane on a 64-byte boundary and gives aligned_alloc a size
        // that is a multiple of 64.
        total = align_up(total + p.bytes_per_row * p.height, 64);
    }
    pb->memory = static_cast<uint8_t *>(aligned_alloc(64, total));
    if (pb->memory == nullptr) {
        // A plain delete is enough: there is no callback to run and no block to free yet.
        delete pb;
        return kCVReturnAllocationFailed;
    }
    memset(pb->memory, 0, total);
    pb->data_size = total;
    for (size_t i = 0; i < count; i++)
        pb->planes[i].base = pb->memory + offsets[i];
    // Only width and height are reset; the stride and base still describe the extended area. With
    // 8 extra columns on the left, 2 extra rows on top and a stride of 512, the BGRA picture
    // starts 2 * 512 + 8 * 4 = 1056 bytes after the base. For '2vuy' this also turns the width
    // from pixel pairs back into pixels.
    if (shape->planes == 0) {
        // The picture's own width and height; the plane record holds the whole extended area.
        pb->planes[0].width = width;
        pb->planes[0].height = height;
    }
    *out = pb;
    return kCVReturnSuccess;
}

// Nothing is copied: the caller's memory must last until the release callback runs. On an error
// return the callback is not called and the memory remains the caller's, which
// CVPixelBufferPoolCreatePixelBuffer relies on.
CVReturn CVPixelBufferCreateWithBytes(CFAllocatorRef, size_t width, size_t height, OSType format,
                                      void *base, size_t bytesPerRow,
                                      CVPixelBufferReleaseBytesCallback releaseCallback,
                                      void *releaseRefCon, CFDictionaryRef, CVPixelBufferRef *out) {
    if (out == nullptr) return kCVReturnInvalidArgument;
    *out = nullptr;
    const format_shape *shape = shape_of(format);
    if (shape == nullptr || shape->planes != 0) return kCVReturnInvalidPixelFormat;
    if (base == nullptr || width == 0 || height == 0) return kCVReturnInvalidArgument;
    // Only a lower bound, with no alignment asked for: 5 pixels need 20 bytes in BGRA and 12 in
    // '2vuy'.
    if (bytesPerRow < sub(width, shape->shape[0].x_shift) * shape->shape[0].bytes)
        return kCVReturnInvalidSize;
    auto *pb = vcf_new<vcv_pixel_buffer>(&kPixelBufferClass);
    pb->format = format;
    pb->width = width;
    pb->height = height;
    pb->planes[0] = plane{static_cast<uint8_t *>(base), width, height, bytesPerRow};
    pb->data = base;
    pb->data_size = bytesPerRow * height;
    pb->release_bytes = releaseCallback;
    pb->release_refcon = releaseRefCon;
    *out = pb;
    return kCVReturnSuccess;
}

// Plane sizes and strides are stored as given, not derived from width and height. The four arrays
// are read during the call only, while the memory the planes point to must last until the callback
// runs.
CVReturn CVPixelBufferCreateWithPlanarBytes(
    CFAllocatorRef, size_t width, size_t height, OSType format, void *dataPtr, size_t dataSize,
    size_t numberOfPlanes, void *planeBaseAddress[], size_t planeWidth[], size_t planeHeight[],
    size_t planeBytesPerRow[], CVPixelBufferReleasePlanarBytesCallback releaseCallback,
    void *releaseRefCon, CFDictionaryRef, CVPixelBufferRef *out) {
    if (out == nullptr) return kCVReturnInvalidArgument;
    *out = nullptr;
    const format_shape *shape = shape_of(format);
    if (shape == nullptr || shape->planes == 0) return kCVReturnInvalidPixelFormat;
    // Matching the table's plane count also keeps the loop below within the two entries of planes.
    if (numberOfPlanes != shape->planes || planeBaseAddress == nullptr || planeWidth == nullptr ||
        planeHeight == nullptr || planeBytesPerRow == nullptr || width == 0 || height == 0)
        return kCVReturnInvalidArgument;
    auto *pb = vcf_new<vcv_pixel_buffer>(&kPixelBufferClass);
    pb->format = format;
    pb->width = width;
    pb->height = height;
    pb->plane_count = numberOfPlanes;
    for (size_t i = 0; i < numberOfPlanes; i++)
        pb->planes[i] = plane{static_cast<uint8_t *>(planeBaseAddress[i]), planeWidth[i],
                              planeHeight[i], planeBytesPerRow[i]};
    // dataPtr is kept just to be handed to the callback; the address getters use the plane bases.
    pb->data = dataPtr;
    pb->data_size = dataSize;
    pb->release_planar = releaseCallback;
    pb->release_refcon = releaseRefCon;
    *out = pb;
    return kCVReturnSuccess;
}

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags) {
    vcv_pixel_buffer *pb = from(buffer);
    if (pb == nullptr) return kCVReturnInvalidArgument;
    // Flags are ignored, so read-only and writing holders count alike. Relaxed order is enough for
    // the count itself but does not order access to the pixels between threads.
    pb->locks.fetch_add(1, std::memory_order_relaxed);
    return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags) {
    vcv_pixel_buffer *pb = from(buffer);
    if (pb == nullptr) return kCVReturnInvalidArgument;
    int locks = pb->locks.load(std::memory_order_relaxed);
    // A plain decrement could take the count below zero. When the exchange fails it reloads locks,
    // and the test runs again: if two threads unlock a count of 1, one brings it to 0 and the
    // other then sees 0 and gets the error.
    do {
        if (locks <= 0) return kCVReturnInvalidArgument; // not locked
    } while (!pb->locks.compare_exchange_weak(locks, locks - 1, std::memory_order_relaxed));
    return kCVReturnSuccess;
}

int vobrin_cv_lock_count(CVPixelBufferRef buffer) {
    vcv_pixel_buffer *pb = from(buffer);
    return pb != nullptr ? pb->locks.load(std::memory_order_relaxed) : 0;
}

OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer) {
    vcv_pixel_buffer *pb = from(buffer);
    return pb != nullptr ? pb->format : 0;
}

// The picture's width without extended pixels, although the bytes per row include them; step
// through rows by the stride, not by this.
size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer) {
    vcv_pixel_buffer *pb = from(buffer);
    return pb != nullptr ? pb->width : 0;
}

size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer) {
    vcv_pixel_buffer *pb = from(buffer);
    return pb != nullptr ? pb->height : 0;
}

void *CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer) {
    vcv_pixel_buffer *pb = from(buffer);
    return pb != nullptr ? pb->planes[0].base : nullptr;
}

size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer) {
    vcv_pixel_buffer *pb = from(buffer);
    return pb != nullptr ? pb->planes[0].bytes_per_row : 0;
}

// Depends on the creator: the padded total of an owned block, stride times height for wrapped
// packed memory, or the caller's own dataSize for planar memory.
size_t CVPixelBufferGetDataSize(CVPixelBufferRef buffer) {
    vcv_pixel_buffer *pb = from(buffer);
    return pb != nullptr ? pb->data_size : 0;
}

Boolean CVPixelBufferIsPlanar(CVPixelBufferRef buffer) {
    vcv_pixel_buffer *pb = from(buffer);
    return pb != nullptr && pb->plane_count > 0;
}

size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef buffer) {
    vcv_pixel_buffer *pb = from(buffer);
    return pb != nullptr ? pb->plane_count : 0;
}

// The plane getters give 0 or null for a packed buffer even at index 0, because its plane_count is
// 0; its planes[0] is reached through the getters without an index.
size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef buffer, size_t index) {
    vcv_pixel_buffer *pb = from(buffer);
    return pb != nullptr && index < pb->plane_count ? pb->planes[index].width : 0;
}

size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef buffer, size_t index) {
    vcv_pixel_buffer *pb = from(buffer);
    return pb != nullptr && index < pb->plane_count ? pb->planes[index].height : 0;
}

size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef buffer, size_t index) {
    vcv_pixel_buffer *pb = from(buffer);
    return pb != nullptr && index < pb->plane_count ? pb->planes[index].bytes_per_row : 0;
}

void *CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef buffer, size_t index) {
    vcv_pixel_buffer *pb = from(buffer);
    return pb != nullptr && index < pb->plane_count ? pb->planes[index].base : nullptr;
}

// Each out pointer may be null on its own. The others are always written, with 0 when the object
// is not a pixel buffer, so the caller need not preset them.
void CVPixelBufferGetExtendedPixels(CVPixelBufferRef buffer, size_t *left, size_t *right,
                                    size_t *top, size_t *bottom) {
    vcv_pixel_buffer *pb = from(buffer);
    if (left != nullptr) *left = pb != nullptr ? pb->ext_left : 0;
    if (right != nullptr) *right = pb != nullptr ? pb->ext_right : 0;
    if (top != nullptr) *top = pb != nullptr ? pb->ext_top : 0;
    if (bottom != nullptr) *bottom = pb != nullptr ? pb->ext_bottom : 0;
}

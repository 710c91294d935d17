#pragma once
// Pixel buffers in CPU memory, packed or planar, with base-address locks and the geometry getters
// of the platform, and the creators tests use to make any geometry (row stride, extended pixels).
#include <stddef.h>
#include <stdint.h>

#include "CoreFoundation/CoreFoundation.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t CVReturn;
enum {
    kCVReturnSuccess = 0,
    kCVReturnError = -6660,
    kCVReturnInvalidArgument = -6661,
    kCVReturnAllocationFailed = -6662,
    kCVReturnInvalidPixelFormat = -6680,
    kCVReturnInvalidSize = -6681,
    kCVReturnInvalidPixelBufferAttributes = -6682,
};

typedef struct vcv_pixel_buffer *CVBufferRef;
typedef CVBufferRef CVImageBufferRef;
typedef CVImageBufferRef CVPixelBufferRef;
typedef uint64_t CVOptionFlags;
typedef CVOptionFlags CVPixelBufferLockFlags;
enum { kCVPixelBufferLock_ReadOnly = 1 };

// Pixel formats (four-character codes).
enum {
    kCVPixelFormatType_32BGRA = 0x42475241,                        // 'BGRA'
    kCVPixelFormatType_422YpCbCr8 = 0x32767579,                    // '2vuy': Cb Y0 Cr Y1
    kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = 0x34323076,  // '420v': Y, then CbCr
    kCVPixelFormatType_420YpCbCr8BiPlanarFullRange = 0x34323066,   // '420f'
    kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange = 0x34343476,  // '444v'
    kCVPixelFormatType_444YpCbCr8BiPlanarFullRange = 0x34343466,   // '444f'
    kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange = 0x78343230, // 'x420': 16-bit samples
    kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange = 0x78343232, // 'x422'
    kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange = 0x78343434, // 'x444'
};

// Attribute keys the creators take (values are CFNumbers).
extern const CFStringRef kCVPixelBufferPixelFormatTypeKey;
extern const CFStringRef kCVPixelBufferWidthKey;
extern const CFStringRef kCVPixelBufferHeightKey;
extern const CFStringRef kCVPixelBufferBytesPerRowAlignmentKey;
extern const CFStringRef kCVPixelBufferExtendedPixelsLeftKey;
extern const CFStringRef kCVPixelBufferExtendedPixelsTopKey;
extern const CFStringRef kCVPixelBufferExtendedPixelsRightKey;
extern const CFStringRef kCVPixelBufferExtendedPixelsBottomKey;

CFTypeID CVPixelBufferGetTypeID(void);
CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer);
void CVPixelBufferRelease(CVPixelBufferRef buffer); // NULL does nothing, as on the platform

// A zero-filled buffer of one of the formats above. Rows are aligned to 64 bytes, or to the
// alignment attribute; extended pixels surround the picture when the attributes ask for them
// (the base address is then the top-left extended pixel).
CVReturn CVPixelBufferCreate(CFAllocatorRef allocator, size_t width, size_t height,
                             OSType pixelFormatType, CFDictionaryRef pixelBufferAttributes,
                             CVPixelBufferRef *pixelBufferOut);
typedef void (*CVPixelBufferReleaseBytesCallback)(void *releaseRefCon, const void *baseAddress);
typedef void (*CVPixelBufferReleasePlanarBytesCallback)(void *releaseRefCon, const void *dataPtr,
                                                        size_t dataSize, size_t numberOfPlanes,
                                                        const void *planeAddresses[]);
// A packed buffer over the caller's memory, with any row stride; the callback runs at the end.
CVReturn CVPixelBufferCreateWithBytes(CFAllocatorRef allocator, size_t width, size_t height,
                                      OSType pixelFormatType, void *baseAddress, size_t bytesPerRow,
                                      CVPixelBufferReleaseBytesCallback releaseCallback,
                                      void *releaseRefCon, CFDictionaryRef pixelBufferAttributes,
                                      CVPixelBufferRef *pixelBufferOut);
// A planar buffer over the caller's planes, with any plane geometry.
CVReturn CVPixelBufferCreateWithPlanarBytes(
    CFAllocatorRef allocator, size_t width, size_t height, OSType pixelFormatType, void *dataPtr,
    size_t dataSize, size_t numberOfPlanes, void *planeBaseAddress[], size_t planeWidth[],
    size_t planeHeight[], size_t planeBytesPerRow[],
    CVPixelBufferReleasePlanarBytesCallback releaseCallback, void *releaseRefCon,
    CFDictionaryRef pixelBufferAttributes, CVPixelBufferRef *pixelBufferOut);

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags lockFlags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer,
                                        CVPixelBufferLockFlags unlockFlags);

OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer);
size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer);
size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer);
// Packed: the first byte. Planar: the first byte of plane 0.
void *CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer);
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer);
size_t CVPixelBufferGetDataSize(CVPixelBufferRef buffer);
Boolean CVPixelBufferIsPlanar(CVPixelBufferRef buffer);
size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef buffer); // 0 for packed buffers
size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef buffer, size_t planeIndex);
size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef buffer, size_t planeIndex);
size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef buffer, size_t planeIndex);
void *CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef buffer, size_t planeIndex);
void CVPixelBufferGetExtendedPixels(CVPixelBufferRef buffer, size_t *extraColumnsOnLeft,
                                    size_t *extraColumnsOnRight, size_t *extraRowsOnTop,
                                    size_t *extraRowsOnBottom);

// Test seam, never exported: how many locks a buffer holds now.
int vobrin_cv_lock_count(CVPixelBufferRef buffer);

#ifdef __cplusplus
}
#endif

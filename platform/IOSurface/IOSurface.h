#pragma once
// Surfaces of pixel memory shared between the window server, the capture client and the GPU.
// A surface is a CoreFoundation object (CFRetain, CFRelease); its use count says that someone
// still reads it, so that its producer does not write a new picture into it meanwhile.
#include <stddef.h>
#include <stdint.h>

#include "CoreFoundation/CoreFoundation.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vio_surface *IOSurfaceRef;

CFTypeID IOSurfaceGetTypeID(void);
OSType IOSurfaceGetPixelFormat(IOSurfaceRef surface);
size_t IOSurfaceGetPlaneCount(IOSurfaceRef surface); // 0 for a surface of one plane, as here
size_t IOSurfaceGetWidth(IOSurfaceRef surface);
size_t IOSurfaceGetHeight(IOSurfaceRef surface);
size_t IOSurfaceGetBytesPerRow(IOSurfaceRef surface);
void *IOSurfaceGetBaseAddress(IOSurfaceRef surface);
// Plane 0 is the surface's one plane; other planes have no size and no memory.
size_t IOSurfaceGetWidthOfPlane(IOSurfaceRef surface, size_t plane);
size_t IOSurfaceGetHeightOfPlane(IOSurfaceRef surface, size_t plane);
size_t IOSurfaceGetBytesPerRowOfPlane(IOSurfaceRef surface, size_t plane);
void *IOSurfaceGetBaseAddressOfPlane(IOSurfaceRef surface, size_t plane);

void IOSurfaceIncrementUseCount(IOSurfaceRef surface);
// Lowering a use count that is already 0 is a programming error: the process ends.
void IOSurfaceDecrementUseCount(IOSurfaceRef surface);
int32_t IOSurfaceGetUseCount(IOSurfaceRef surface);
Boolean IOSurfaceIsInUse(IOSurfaceRef surface);

#ifdef __cplusplus
}
#endif

#pragma once
// For the platform's own producers (display streams): surfaces over memory they own.
#include "IOSurface/IOSurface.h"

// A surface (+1) of one plane over base; free_memory(base, context) runs when the last reference
// goes, so the memory may outlive its producer.
IOSurfaceRef vio_surface_create(OSType format, size_t width, size_t height, size_t bytes_per_row,
                                void *base, void (*free_memory)(void *base, void *context),
                                void *context);
// True when nobody but its one holder references the surface and nobody uses it: the producer
// may write into it.
bool vio_surface_is_free(IOSurfaceRef surface);
// Surfaces alive now in the process, for leak checks.
int64_t vobrin_iosurface_live(void);

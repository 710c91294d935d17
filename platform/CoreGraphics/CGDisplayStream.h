#pragma once
// Display streams: the main display's picture, delivered as IOSurface frames to a handler that
// runs on a dispatch queue. Here a capture thread with an X connection of its own copies the
// screen through MIT-SHM at the display's refresh (60 Hz) into a pool of queue-depth surfaces;
// a surface that someone still retains or uses is never written, so when none is free that
// refresh is dropped. Xvfb at depth 24 gives the bytes B, G, R, X: the 'BGRA' layout. C++ only.
#include <stddef.h>
#include <stdint.h>

#include <functional>

#include "CoreFoundation/CoreFoundation.h"
#include "CoreGraphics/CGDisplay.h"
#include "IOSurface/IOSurface.h"
#include "dispatch/dispatch.h"

typedef const struct vcg_display_stream *CGDisplayStreamRef;
typedef const struct vcg_display_stream_update *CGDisplayStreamUpdateRef; // always NULL here

typedef int32_t CGError;
enum : CGError {
    kCGErrorSuccess = 0,
    kCGErrorFailure = 1000,
    kCGErrorIllegalArgument = 1001,
    kCGErrorInvalidConnection = 1002,
    kCGErrorCannotComplete = 1004,
};

typedef int32_t CGDisplayStreamFrameStatus;
enum : CGDisplayStreamFrameStatus {
    kCGDisplayStreamFrameStatusFrameComplete = 0,
    kCGDisplayStreamFrameStatusFrameIdle = 1,
    kCGDisplayStreamFrameStatusFrameBlank = 2,
    kCGDisplayStreamFrameStatusStopped = 3,
};

// Properties: the number of surfaces (a number, 1 to 8; 3 when absent) and the shortest time
// between frames in seconds (a number; the refresh interval when smaller).
extern const CFStringRef kCGDisplayStreamQueueDepth;
extern const CFStringRef kCGDisplayStreamMinimumFrameTime;

// What a block is here. The surface is valid during the call; retain it to keep it.
typedef std::function<void(CGDisplayStreamFrameStatus status, uint64_t displayTime,
                           IOSurfaceRef frameSurface, CGDisplayStreamUpdateRef updateRef)>
    CGDisplayStreamFrameAvailableHandler;

// A stream (+1, CFRelease) of the display at the display's own size, or NULL: an unknown display,
// no X server, no MIT-SHM, a size other than the display's or a format other than 'BGRA'.
CGDisplayStreamRef
CGDisplayStreamCreateWithDispatchQueue(CGDirectDisplayID display, size_t outputWidth,
                                       size_t outputHeight, int32_t pixelFormat,
                                       CFDictionaryRef properties, dispatch_queue_t queue,
                                       CGDisplayStreamFrameAvailableHandler handler);
CFTypeID CGDisplayStreamGetTypeID(void);
CGError CGDisplayStreamStart(CGDisplayStreamRef stream);
// Stops the stream: the handler's last call has the stopped status, and when this returns no
// handler call is running or queued (from a handler call itself it cannot wait for that).
CGError CGDisplayStreamStop(CGDisplayStreamRef stream);

// Test seams, never exported. While a synthetic display is set, streams are made over it
// instead of X: its id is 1, it has the given size, and its refreshes are pushed by the test.
// It is then the main display (CGMainDisplayID, CGDisplayBounds) too.
void vobrin_cg_set_synthetic_display(bool on, size_t width, size_t height);
// One refresh of every running synthetic stream. A complete frame fills a free surface with the
// byte fill; the number of streams that delivered it (a refresh without a free surface is
// dropped). Other statuses are delivered without a surface.
int vobrin_cg_synthetic_refresh(CGDisplayStreamFrameStatus status, uint8_t fill);
// Display streams alive now, for leak checks.
int64_t vobrin_cg_live_display_streams(void);

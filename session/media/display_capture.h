#pragma once
// The display-capture frame source of a desktop-mode host: a display stream of the main display
// delivers surfaces on a serial queue, the newest complete one waits as pending, and each frame
// wait hands it to the encoder as a Metal texture over the surface (no copy).
#include <stdint.h>

#include "CoreGraphics/CGDisplayStream.h"
#include "IOSurface/IOSurface.h"
#include "base/thread.h"
#include "include/vobrin.h"
#include "objc/runtime.h"
#include "session/media/frame_source.h"
#include "session/media/vt_encoder.h"

enum : int32_t {
    DISPLAY_CAPTURE_ERR_OPEN = -14003, // the stream could not be made or started
    DISPLAY_CAPTURE_FORMAT = 5,        // what get_size reports
    DISPLAY_CAPTURE_WAIT_MS = 10,      // a frame wait, whatever time-out the caller gives
};

struct display_capture {
    ZVK_Mutex *mutex; // pending, current, texture, width, height and stopped
    ZVK_Cond *cond;
    CGDisplayStreamRef stream;
    dispatch_queue_t queue;
    IOSurfaceRef current; // retained, use count raised: what the encoder reads
    IOSurfaceRef pending; // retained, use count raised: the newest frame not yet taken
    id device;
    id texture; // over current
    source_frame frame;   // {Metal, texture}
    source_device record; // {Metal, device}
    uint32_t width, height; // of current's plane 0; 0 before the first frame
    uint8_t started;        // the stream runs: close waits for its stopped report
    uint8_t stopping;       // close has stopped the stream
    uint8_t stopped;        // and the stream has reported it
};

// Opens a stream of the display whose id is output's adapterID (hexadecimal). 0, or -14003 after
// one line on standard output; any context ctx held is closed first.
int32_t display_capture_create(void **ctx, const VobrinOutput *output);
// Stops the stream and waits for its stopped report, then releases the surfaces and the texture;
// accepts NULL and a NULL pointer.
void display_capture_destroy(void **ctx);
int32_t display_capture_wait_frame(void *ctx, uint32_t timeout_ms, uint8_t *cursor_image,
                                   frame_info *info);
const source_device *display_capture_get_device(void *ctx);
int32_t display_capture_get_frame(void *ctx, uint32_t encoder_flag, const source_frame **out);
void display_capture_get_size(void *ctx, uint16_t *width, uint16_t *height, int32_t *format);
// No cursor: (0, 0), not hidden.
void display_capture_get_cursor(int32_t *x, int32_t *y, uint8_t *hidden, frame_source *source);

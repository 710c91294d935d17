/*
 * Captures a display through CGDisplayStream and lends its pictures to an encoder as Metal
 * textures. Create starts the stream, whose handler runs on_frame on a serial queue; on_frame
 * parks the newest surface in pending, and wait_frame moves it to current and wraps it in the
 * texture that get_frame exposes. One mutex guards what the queue and the caller share, and one
 * condition variable signals both a new frame and the stopped report. A frame has to be waited for
 * before it is fetched, and destroy comes after the last of these calls.
 */
#include "session/media/display_capture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "CoreFoundation/CoreFoundation.h"
#include "Metal/Metal.h"
#include "base/memory.h"
#include "base/time.h"
#include "dispatch/dispatch.h"

namespace {

// Has to agree with the MTLPixelFormatBGRA8Unorm that texture_over gives its descriptor.
constexpr int32_t kPixelFormatBGRA = 0x42475241; // 'BGRA'
constexpr int32_t kQueueDepth = 2;
constexpr int32_t kMinimumFrameTime = 0;

// Undoes the retain and the use count taken in on_frame. The count goes down first because the
// release may free the surface; the null left behind makes a second call harmless.
void drop_surface(IOSurfaceRef *surface) {
    if (*surface == nullptr) return;
    IOSurfaceDecrementUseCount(*surface);
    CFRelease(*surface);
    *surface = nullptr;
}

// On the capture queue.
void on_frame(display_capture *dc, CGDisplayStreamFrameStatus status, IOSurfaceRef surface) {
    if (status == kCGDisplayStreamFrameStatusStopped) {
        // Close waits for this: nothing runs on the queue for this stream afterwards. A stopped
        // status that close did not ask for changes nothing.
        zvk_mutex_guard lock(dc->mutex);
        if (dc->stopping) dc->stopped = 1;
        ZVK_CondWakeAll(dc->cond);
        return;
    }
    // Other statuses carry no new picture, so pending stays as it is.
    if (status != kCGDisplayStreamFrameStatusFrameComplete || surface == nullptr) return;
    zvk_mutex_guard lock(dc->mutex);
    // The newest frame wins: if A and then B arrive between two waits, A is released here and the
    // encoder gets B.
    drop_surface(&dc->pending);
    // The surface is lent for the length of the handler call. The retain keeps the object alive,
    // and the use count keeps the stream from drawing into it again.
    CFRetain(surface);
    IOSurfaceIncrementUseCount(surface);
    dc->pending = surface;
    ZVK_CondWake(dc->cond);
}

CFDictionaryRef stream_properties() {
    CFMutableDictionaryRef props = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFNumberRef depth = CFNumberCreate(nullptr, kCFNumberSInt32Type, &kQueueDepth);
    CFNumberRef frame_time = CFNumberCreate(nullptr, kCFNumberSInt32Type, &kMinimumFrameTime);
    CFDictionarySetValue(props, kCGDisplayStreamQueueDepth, depth);
    CFDictionarySetValue(props, kCGDisplayStreamMinimumFrameTime, frame_time);
    // The dictionary's callbacks retained both numbers, so these references can go; the dictionary
    // itself is the caller's to release.
    CFRelease(depth);
    CFRelease(frame_time);
    return props;
}

// The adapterID text as a display id: 0 when it is not a hexadecimal number.
CGDirectDisplayID display_id_of(const VobrinOutput *output) {
    // One byte longer than the field, so that an adapterID filling it completely still ends in a
    // terminator. The text "1F" gives display 31.
    char text[sizeof output->adapterID + 1];
    memcpy(text, output->adapterID, sizeof output->adapterID);
    text[sizeof output->adapterID] = '\0';
    return static_cast<CGDirectDisplayID>(strtoul(text, nullptr, 16));
}

// A texture over plane 0 of surface; under the context's mutex.
id texture_over(id device, IOSurfaceRef surface, uint32_t width, uint32_t height) {
    id descriptor = objc_send<id>(reinterpret_cast<id>(objc_getClass("MTLTextureDescriptor")),
                                  sel_registerName("new"));
    objc_send(descriptor, sel_registerName("setPixelFormat:"),
              NSUInteger{MTLPixelFormatBGRA8Unorm});
    objc_send(descriptor, sel_registerName("setWidth:"), NSUInteger{width});
    objc_send(descriptor, sel_registerName("setHeight:"), NSUInteger{height});
    // The caller owns the returned texture and must release it; the descriptor is needed no longer
    // than this call.
    id texture =
        objc_send<id>(device, sel_registerName("newTextureWithDescriptor:iosurface:plane:"),
                      descriptor, surface, NSUInteger{0});
    objc_release(descriptor);
    return texture;
}

void say(const char *line) {
    fputs(line, stdout);
    fflush(stdout);
}

} // namespace

int32_t display_capture_create(void **ctx, const VobrinOutput *output) {
    display_capture_destroy(ctx);
    // The empty parentheses zero the fields, and destroy relies on that when a later step fails.
    auto *dc = new (ZVK_Alloc(1, sizeof(display_capture))) display_capture();
    *ctx = dc;
    dc->frame.type = SOURCE_DEVICE_METAL;
    dc->record.type = SOURCE_DEVICE_METAL;
    dc->device = MTLCreateSystemDefaultDevice();
    dc->record.device = dc->device;
    // The handler uses the mutex and the condition variable, so both exist before the stream does.
    dc->mutex = ZVK_MutexCreate();
    dc->cond = ZVK_CondCreate();
    dc->queue = dispatch_queue_create(
        nullptr, dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL,
                                                         QOS_CLASS_USER_INTERACTIVE, 0));
    CFDictionaryRef props = stream_properties();
    CGDirectDisplayID display = display_id_of(output);
    CGRect bounds = CGDisplayBounds(display);
    // The handler keeps a bare dc pointer, so dc must outlive the last handler call.
    dc->stream = CGDisplayStreamCreateWithDispatchQueue(
        display, static_cast<size_t>(bounds.size.width), static_cast<size_t>(bounds.size.height),
        kPixelFormatBGRA, props, dc->queue,
        [dc](CGDisplayStreamFrameStatus status, uint64_t, IOSurfaceRef surface,
             CGDisplayStreamUpdateRef) { on_frame(dc, status, surface); });
    CFRelease(props);
    if (dc->stream == nullptr) {
        say("CGDisplayStreamCreateWithDispatchQueue=NULL\n");
        display_capture_destroy(ctx);
        return DISPLAY_CAPTURE_ERR_OPEN;
    }
    CGError err = CGDisplayStreamStart(dc->stream);
    if (err != kCGErrorSuccess) {
        // Large enough: 21 characters of text, at most 11 for the number, a newline and the
        // terminator make 34.
        char line[64];
        snprintf(line, sizeof line, "CGDisplayStreamStart=%d\n", err);
        say(line);
        display_capture_destroy(ctx);
        return DISPLAY_CAPTURE_ERR_OPEN;
    }
    // Set after a successful start, so that destroy does not wait for a stopped report from a
    // stream that never ran.
    dc->started = 1;
    return 0;
}

// Must not run on the capture queue: the wait below would block the very handler call that ends
// it.
void display_capture_destroy(void **ctx) {
    if (ctx == nullptr || *ctx == nullptr) return;
    auto *dc = static_cast<display_capture *>(*ctx);
    // The stream goes first: a handler call still running would release or store a surface
    // behind our back.
    if (dc->stream != nullptr) {
        if (dc->started) {
            // Set before the stop call, because the report may arrive at once and on_frame ignores
            // it while stopping is 0; the loop below would then wait on. The lock is let go again
            // since on_frame needs it.
            ZVK_MutexLock(dc->mutex);
            dc->stopping = 1;
            ZVK_MutexUnlock(dc->mutex);
        }
        if (dc->started && CGDisplayStreamStop(dc->stream) == kCGErrorSuccess) {
            zvk_mutex_guard lock(dc->mutex);
            // Frames wake the same condition variable, so the flag is checked after each wake-up.
            while (!dc->stopped)
                ZVK_CondWait(dc->cond, dc->mutex, -1);
        }
        CFRelease(dc->stream);
        dc->stream = nullptr;
    }
    drop_surface(&dc->current);
    drop_surface(&dc->pending);
    objc_release(dc->texture);
    ZVK_CondDestroy(&dc->cond);
    ZVK_MutexDestroy(&dc->mutex);
    objc_release(dc->queue);
    objc_release(dc->device);
    dc->~display_capture();
    ZVK_Free(dc);
    *ctx = nullptr;
}

int32_t display_capture_wait_frame(void *ctx, uint32_t, uint8_t *, frame_info *info) {
    auto *dc = static_cast<display_capture *>(ctx);
    memset(info, 0, sizeof *info);
    zvk_mutex_guard lock(dc->mutex);
    // One wait without a loop: an early wake-up merely offers the last frame again.
    if (dc->pending == nullptr) ZVK_CondWait(dc->cond, dc->mutex, DISPLAY_CAPTURE_WAIT_MS);
    info->time = ZVK_GetTime();
    if (dc->pending != nullptr) {
        // References to the previous surface and texture end here, so a frame fetched after an
        // earlier wait must not be used past this point without a reference of its own. The
        // pending surface's retain and use count pass to current unchanged.
        drop_surface(&dc->current);
        dc->current = dc->pending;
        dc->pending = nullptr;
        objc_release(dc->texture);
        dc->width = static_cast<uint32_t>(IOSurfaceGetWidthOfPlane(dc->current, 0));
        dc->height = static_cast<uint32_t>(IOSurfaceGetHeightOfPlane(dc->current, 0));
        dc->texture = texture_over(dc->device, dc->current, dc->width, dc->height);
        dc->frame.metal = dc->texture;
    }
    // The last frame is offered again when no new one came.
    info->new_frame = dc->current != nullptr;
    // A time-out is no error: before the first frame the result is 0 with new_frame 0.
    return 0;
}

const source_device *display_capture_get_device(void *ctx) {
    return &static_cast<display_capture *>(ctx)->record;
}

int32_t display_capture_get_frame(void *ctx, uint32_t, const source_frame **out) {
    auto *dc = static_cast<display_capture *>(ctx);
    // The lock covers handing out the pointer, not reading through it; the next wait may change
    // the frame it points to.
    zvk_mutex_guard lock(dc->mutex);
    *out = &dc->frame;
    return 0;
}

void display_capture_get_size(void *ctx, uint16_t *width, uint16_t *height, int32_t *format) {
    auto *dc = static_cast<display_capture *>(ctx);
    zvk_mutex_guard lock(dc->mutex);
    *width = static_cast<uint16_t>(dc->width);
    *height = static_cast<uint16_t>(dc->height);
    *format = DISPLAY_CAPTURE_FORMAT;
}

void display_capture_get_cursor(int32_t *x, int32_t *y, uint8_t *hidden, frame_source *) {
    *x = 0;
    *y = 0;
    *hidden = 0;
}

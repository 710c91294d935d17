/*
 * Captures the screen into a pool of shared surfaces and hands each finished picture to a handler
 * on the caller's dispatch queue. Creation opens an X connection of its own, or snapshots the
 * synthetic display setting, and builds the pool. Starting a stream runs a capture thread over X,
 * while a synthetic stream is only registered and gets its frames from
 * vobrin_cg_synthetic_refresh. Both sources go through deliver_frame, which needs the stream's
 * mutex. Stopping ends the source before it sends the stopped status, and finalizing stops first,
 * so the X connection is closed only once no thread uses it.
 */
#include "CoreGraphics/CGDisplayStream.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "CoreFoundation/cf_object.h"
#include "CoreGraphics/cg_x11.h"
#include "IOSurface/iosurface_internal.h"
#include "mach/mach_time.h"

namespace {

constexpr int32_t kFormatBGRA = 0x42475241; // 'BGRA'
constexpr int kDefaultQueueDepth = 3;
constexpr int kMaxQueueDepth = 8;
constexpr double kRefreshInterval = 1.0 / 60;

enum class state { created, running, stopped };

} // namespace

// The capture thread and the synthetic registry hold plain pointers to this object and no
// reference, so it must be stopped before it is deleted; stream_finalize does that.
struct vcg_display_stream : vcf_object {
    bool synthetic = false;
    size_t width = 0, height = 0;
    double frame_time = kRefreshInterval;
    dispatch_queue_t queue = nullptr; // retained
    // Shared with each queued block, so a queued call still has its handler if the stream is
    // released before the block runs.
    std::shared_ptr<const CGDisplayStreamFrameAvailableHandler> handler;

    std::mutex mutex; // state, the pool's refills and the capture thread's wake-up
    std::condition_variable wake;
    state st = state::created;
    std::vector<IOSurfaceRef> pool; // one reference each

    // X: the capture thread's connection and one shared-memory image per pool surface.
    Display *dpy = nullptr;
    // Its address is given to vcg_open_display, so the object must stay in place until release_x
    // has closed the connection.
    std::atomic<bool> lost{false};
    Window root = 0;
    // images[i], segments[i] and pool[i] describe the same memory: the index that deliver_frame
    // finds for a free surface also picks the image to capture into.
    std::vector<XImage *> images;
    std::vector<XShmSegmentInfo> segments;
    // Joinable only from a start to the following stop. Destroying a std::thread that is still
    // joinable ends the process.
    std::thread capture;
};

VCF_KEY(kCGDisplayStreamQueueDepth);
VCF_KEY(kCGDisplayStreamMinimumFrameTime);

namespace {

// Raised just after construction and lowered in the finalizer, so a stream whose X setup fails is
// counted out again too.
std::atomic<int64_t> g_live{0};

// Guards the synthetic setting and the set of running streams. A refresh takes this mutex first
// and a stream's mutex inside it, so code that holds a stream's mutex must not take this one.
std::mutex g_synthetic_mutex;
bool g_synthetic = false;
size_t g_synthetic_width = 0, g_synthetic_height = 0;
std::set<vcg_display_stream *> g_synthetic_running;

// Undoes open_x, including one that failed halfway. Needs the capture thread to be gone, and does
// nothing for a stream without a connection, such as a synthetic one.
void release_x(vcg_display_stream *s) {
    if (s->dpy == nullptr) return;
    for (XShmSegmentInfo &seg : s->segments)
        if (seg.shmaddr != nullptr) XShmDetach(s->dpy, &seg);
    // Makes the server process the detach requests before the connection is closed; pointless once
    // the connection is lost.
    if (!s->lost) XSync(s->dpy, False);
    // XDestroyImage would free the pixel data as well, so the pointer is cleared first. The
    // mapping ends later, in free_shm.
    for (XImage *image : s->images) {
        image->data = nullptr; // the surface owns the memory
        XDestroyImage(image);
    }
    s->images.clear();
    vcg_close_display(s->dpy);
    s->dpy = nullptr;
}

void stream_finalize(vcf_object *obj) {
    auto *s = static_cast<vcg_display_stream *>(obj);
    // Ends the capture thread or leaves the synthetic set before anything is torn down. A stream
    // that is not running passes straight through.
    CGDisplayStreamStop(s);
    release_x(s);
    for (IOSurfaceRef surface : s->pool)
        CFRelease(surface); // a surface still held elsewhere keeps its memory
    objc_release(s->queue);
    g_live.fetch_sub(1, std::memory_order_relaxed);
    vcf_delete<vcg_display_stream>(s);
}

const vcf_class kStreamClass = {VCF_TYPE_DISPLAY_STREAM, "CGDisplayStream", stream_finalize,
                                nullptr, nullptr};

// Checks the class of a public reference and drops its const, since starting and stopping change
// the object. Callers must handle the null result.
vcg_display_stream *as_stream(CGDisplayStreamRef stream) {
    return vcf_is(stream, &kStreamClass) ? const_cast<vcg_display_stream *>(stream) : nullptr;
}

// Both results start at their defaults, so a missing key, a value that is not a number or a failed
// conversion leaves the default in place.
void read_properties(CFDictionaryRef properties, int *depth, double *frame_time) {
    *depth = kDefaultQueueDepth;
    *frame_time = kRefreshInterval;
    if (properties == nullptr) return;
    auto n = static_cast<CFNumberRef>(CFDictionaryGetValue(properties, kCGDisplayStreamQueueDepth));
    int32_t d;
    // A depth of 20 becomes 8, and 0 or a negative one becomes 1, so the pool is never empty.
    if (n != nullptr && CFGetTypeID(n) == CFNumberGetTypeID() &&
        CFNumberGetValue(n, kCFNumberSInt32Type, &d))
        *depth = std::clamp<int32_t>(d, 1, kMaxQueueDepth);
    n = static_cast<CFNumberRef>(
        CFDictionaryGetValue(properties, kCGDisplayStreamMinimumFrameTime));
    double t;
    // A time of 0.001 is below 1/60 and leaves the default, as does NaN, for which the comparison
    // is false. The upper limit of an hour keeps even infinity convertible to a clock duration.
    if (n != nullptr && CFGetTypeID(n) == CFNumberGetTypeID() &&
        CFNumberGetValue(n, kCFNumberFloat64Type, &t) && t > kRefreshInterval)
        *frame_time = std::min(t, 3600.0);
}

void free_heap(void *base, void *) {
    free(base);
}
void free_shm(void *base, void *) {
    shmdt(base);
}

// The X side of a new stream: the screen must be 'BGRA' as it lies in memory, of the asked size,
// with MIT-SHM. False leaves what was made for release_x.
bool open_x(vcg_display_stream *s, CGDirectDisplayID display, int depth) {
    s->dpy = vcg_open_display(vcg_display_name(), &s->lost);
    if (s->dpy == nullptr) return false;
    Display *dpy = s->dpy;
    // The caller has refused id 0, so the subtraction cannot wrap: id 1 is screen 0.
    if (display - 1 >= static_cast<CGDirectDisplayID>(ScreenCount(dpy))) return false;
    int screen = static_cast<int>(display - 1);
    if (static_cast<size_t>(DisplayWidth(dpy, screen)) != s->width ||
        static_cast<size_t>(DisplayHeight(dpy, screen)) != s->height)
        return false;
    if (!XShmQueryExtension(dpy)) return false;
    Visual *visual = DefaultVisual(dpy, screen);
    // With these masks and the LSBFirst check below, a pixel 0x00RRGGBB lies in memory as BB GG RR
    // 00. Pure red, 0x00ff0000, is the bytes 00 00 ff 00.
    if (DefaultDepth(dpy, screen) != 24 || visual->red_mask != 0xff0000 ||
        visual->green_mask != 0xff00 || visual->blue_mask != 0xff)
        return false;
    s->root = RootWindow(dpy, screen);
    // Sized once before the loop because each XImage keeps a pointer to its segment; growing the
    // vector later would leave those pointers dangling. Segments the loop never reaches have a
    // null address, which release_x skips.
    s->segments.resize(static_cast<size_t>(depth));
    for (XShmSegmentInfo &seg : s->segments) {
        seg.shmid = -1;
        seg.shmaddr = nullptr;
        seg.readOnly = False;
        XImage *image =
            XShmCreateImage(dpy, visual, 24, ZPixmap, nullptr, &seg,
                            static_cast<unsigned>(s->width), static_cast<unsigned>(s->height));
        if (image == nullptr) return false;
        // Stored before the checks that follow, so that release_x destroys it if they fail.
        s->images.push_back(image);
        if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst) return false;
        // Uses the row length Xlib chose, which may include padding. For 1920 x 1080 with rows of
        // 7680 bytes this is 8294400 bytes.
        size_t size = static_cast<size_t>(image->bytes_per_line) * s->height;
        seg.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (seg.shmid < 0) return false;
        void *addr = shmat(seg.shmid, nullptr, 0);
        if (addr == reinterpret_cast<void *>(-1)) {
            shmctl(seg.shmid, IPC_RMID, nullptr);
            return false;
        }
        seg.shmaddr = image->data = static_cast<char *>(addr);
        // The surface owns the mapping from here on, whatever else fails.
        s->pool.push_back(vio_surface_create(static_cast<OSType>(kFormatBGRA), s->width, s->height,
                                             static_cast<size_t>(image->bytes_per_line), addr,
                                             free_shm, nullptr));
        Bool attached = XShmAttach(dpy, &seg);
        // XShmAttach only queues a request. The round trip makes the server carry it out before
        // the segment is marked for removal, and brings back any error for the check below.
        XSync(dpy, False);
        // Removed now, the segment goes when the server and the surface have let go of it.
        shmctl(seg.shmid, IPC_RMID, nullptr);
        if (!attached || vcg_take_error(dpy) || s->lost) {
            seg.shmaddr = nullptr; // never attached: nothing to detach
            return false;
        }
    }
    return true;
}

// Hands the next frame to the handler when a pool surface is free; fill writes the picture and
// may refuse. Called with the stream's mutex held.
template <typename Fill> bool deliver_frame(vcg_display_stream *s, Fill fill) {
    if (s->st != state::running) return false;
    for (size_t i = 0; i < s->pool.size(); i++) {
        IOSurfaceRef surface = s->pool[i];
        if (!vio_surface_is_free(surface)) continue;
        // A refusal ends this refresh instead of trying the next surface, as the cause is the
        // source and not the surface.
        if (!fill(i, surface)) return false;
        // The extra reference also keeps the surface from counting as free, so the next refresh
        // cannot overwrite a picture the handler has not seen yet.
        CFRetain(surface); // until the handler call has run
        uint64_t now = mach_absolute_time();
        auto handler = s->handler;
        dispatch_async(s->queue, [handler, surface, now] {
            (*handler)(kCGDisplayStreamFrameStatusFrameComplete, now, surface, nullptr);
            CFRelease(surface);
        });
        return true;
    }
    return false; // every surface is still held: this refresh is dropped
}

// Does not look at the state, because the stop path calls it after the state has become stopped.
void queue_status(vcg_display_stream *s, CGDisplayStreamFrameStatus status) {
    uint64_t now = mach_absolute_time();
    auto handler = s->handler;
    dispatch_async(s->queue, [handler, status, now] { (*handler)(status, now, nullptr, nullptr); });
}

void deliver_status(vcg_display_stream *s, CGDisplayStreamFrameStatus status) {
    if (s->st == state::running) queue_status(s, status);
}

// Body of the capture thread. It holds the mutex except while waiting, so a stop changes the state
// either before a capture or after it, never in the middle.
void capture_loop(vcg_display_stream *s) {
    using clock = std::chrono::steady_clock;
    const auto interval =
        std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(s->frame_time));
    // The first deadline is already due, so the first frame comes without waiting an interval.
    auto next = clock::now();
    std::unique_lock<std::mutex> lock(s->mutex);
    while (s->st == state::running) {
        // The predicate is true only when the stream was stopped; a timeout returns false and
        // means a frame is due.
        if (s->wake.wait_until(lock, next, [s] { return s->st != state::running; })) break;
        next += interval;
        // With 16.7 ms between frames and a first capture that takes 40 ms, the second turn starts
        // at 40 and finds its next deadline at 33.3, already past, so it moves to 56.7.
        if (next < clock::now()) next = clock::now() + interval; // late: skip, do not catch up
        // Without a server the thread just keeps time until it is stopped; no frames and no status
        // are sent.
        if (s->lost) continue;
        deliver_frame(s, [s](size_t i, IOSurfaceRef) {
            return XShmGetImage(s->dpy, s->root, s->images[i], 0, 0, AllPlanes) &&
                   !vcg_take_error(s->dpy) && !s->lost;
        });
    }
}

} // namespace

CFTypeID CGDisplayStreamGetTypeID(void) {
    return VCF_TYPE_DISPLAY_STREAM;
}

CGDisplayStreamRef
CGDisplayStreamCreateWithDispatchQueue(CGDirectDisplayID display, size_t outputWidth,
                                       size_t outputHeight, int32_t pixelFormat,
                                       CFDictionaryRef properties, dispatch_queue_t queue,
                                       CGDisplayStreamFrameAvailableHandler handler) {
    if (display == 0 || pixelFormat != kFormatBGRA || queue == nullptr || !handler ||
        outputWidth == 0 || outputHeight == 0)
        return nullptr;
    bool synthetic;
    {
        // The setting is copied into the stream, so switching the synthetic display later does not
        // change what an existing stream draws from.
        std::lock_guard<std::mutex> lock(g_synthetic_mutex);
        synthetic = g_synthetic;
        if (synthetic && (display != 1 || outputWidth != g_synthetic_width ||
                          outputHeight != g_synthetic_height))
            return nullptr;
    }
    int depth;
    double frame_time;
    read_properties(properties, &depth, &frame_time);
    auto *s = vcf_new<vcg_display_stream>(&kStreamClass);
    g_live.fetch_add(1, std::memory_order_relaxed);
    s->synthetic = synthetic;
    s->width = outputWidth;
    s->height = outputHeight;
    s->frame_time = frame_time;
    s->queue = objc_retain(queue);
    s->handler = std::make_shared<const CGDisplayStreamFrameAvailableHandler>(std::move(handler));
    if (synthetic) {
        // Rows here have no padding: a width of 640 gives 2560 bytes per row. calloc makes the
        // surfaces start black.
        for (int i = 0; i < depth; i++)
            s->pool.push_back(vio_surface_create(
                static_cast<OSType>(kFormatBGRA), outputWidth, outputHeight, outputWidth * 4,
                calloc(outputHeight, outputWidth * 4), free_heap, nullptr));
    } else if (!open_x(s, display, depth)) {
        // The finalizer cleans up whatever open_x managed to build. The handler is not called, as
        // the stream never ran.
        CFRelease(s);
        return nullptr;
    }
    return s;
}

CGError CGDisplayStreamStart(CGDisplayStreamRef stream) {
    vcg_display_stream *s = as_stream(stream);
    if (s == nullptr) return kCGErrorIllegalArgument;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        // Starting twice is harmless, and a second thread is never made for a running stream.
        if (s->st == state::running) return kCGErrorSuccess;
        // A round trip tells whether the server is still there.
        if (!s->synthetic && (s->lost || (XSync(s->dpy, False), s->lost)))
            return kCGErrorCannotComplete;
        s->st = state::running;
        // The new thread blocks on the mutex until this scope ends. A stream that was stopped can
        // start again, since its earlier thread has been joined.
        if (!s->synthetic) s->capture = std::thread(capture_loop, s);
    }
    if (s->synthetic) {
        // Taken after the stream's mutex is released, to respect the order that a refresh uses.
        std::lock_guard<std::mutex> lock(g_synthetic_mutex);
        g_synthetic_running.insert(s);
    }
    return kCGErrorSuccess;
}

CGError CGDisplayStreamStop(CGDisplayStreamRef stream) {
    vcg_display_stream *s = as_stream(stream);
    if (s == nullptr) return kCGErrorIllegalArgument;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        // A stream that never started, or has already stopped, gets no stopped status.
        if (s->st != state::running) return kCGErrorSuccess;
        s->st = state::stopped;
    }
    if (s->synthetic) {
        // A refresh holds this mutex for its whole pass, so once the erase is done none can still
        // be using the stream.
        std::lock_guard<std::mutex> lock(g_synthetic_mutex);
        g_synthetic_running.erase(s);
    }
    s->wake.notify_all();
    // Joined without the stream's mutex, which the thread needs to wake up and see the new state.
    if (s->capture.joinable()) s->capture.join();
    // Nothing queues frames any more; the stopped status runs after every queued call.
    if (vdq_on_queue(s->queue)) {
        // On its own queue a synchronous call would wait for itself, so the status is only queued
        // and arrives after this function has returned.
        queue_status(s, kCGDisplayStreamFrameStatusStopped);
    } else {
        auto handler = s->handler;
        dispatch_sync(s->queue, [handler] {
            (*handler)(kCGDisplayStreamFrameStatusStopped, mach_absolute_time(), nullptr, nullptr);
        });
    }
    return kCGErrorSuccess;
}

void vobrin_cg_set_synthetic_display(bool on, size_t width, size_t height) {
    std::lock_guard<std::mutex> lock(g_synthetic_mutex);
    g_synthetic = on;
    g_synthetic_width = on ? width : 0;
    g_synthetic_height = on ? height : 0;
}

bool vcg_synthetic_display(size_t *width, size_t *height) {
    std::lock_guard<std::mutex> lock(g_synthetic_mutex);
    *width = g_synthetic_width;
    *height = g_synthetic_height;
    return g_synthetic;
}

int vobrin_cg_synthetic_refresh(CGDisplayStreamFrameStatus status, uint8_t fill) {
    std::lock_guard<std::mutex> lock(g_synthetic_mutex);
    int delivered = 0;
    for (vcg_display_stream *s : g_synthetic_running) {
        std::lock_guard<std::mutex> stream_lock(s->mutex);
        // Statuses without a picture need no free surface, so they count for each running stream,
        // while a frame counts only if it was delivered.
        if (status != kCGDisplayStreamFrameStatusFrameComplete) {
            deliver_status(s, status);
            delivered++;
        } else if (deliver_frame(s, [fill](size_t, IOSurfaceRef surface) {
                       memset(IOSurfaceGetBaseAddress(surface), fill,
                              IOSurfaceGetBytesPerRow(surface) * IOSurfaceGetHeight(surface));
                       return true;
                   })) {
            delivered++;
        }
    }
    return delivered;
}

int64_t vobrin_cg_live_display_streams(void) {
    return g_live.load(std::memory_order_relaxed);
}

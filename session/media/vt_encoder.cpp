/*
 * Encodes a source's Metal or OpenGL textures to H.264 through the platform's compression session.
 * Each encode call copies the texture into a pixel buffer from the session's pool, submits it and
 * waits a limited time for the output callback. The callback turns the result into a start-code
 * stream in one of two buffers, and a non-zero size marks a buffer as full. The mutex guards
 * sizes, buffers and index, and the condition wakes the waiting encode call. The index names the
 * buffer to be handed out next and flips after each delivery, so outputs leave in the order they
 * arrived.
 */
#include "session/media/vt_encoder.h"

#include <math.h>
#include <string.h>
#include <time.h>

#include "Metal/Metal.h"
#include "Metal/mtl_selectors.h"
#include "OpenGL/OpenGL.h"
#include "OpenGL/gl.h"
#include "base/memory.h"
#include "peer/sdk_log.h"
#include "session/media/h26x.h"

// Filled by position, so the order here must follow the fields of encoder_ops.
const encoder_ops encoder_table = {vte_destroy,    vte_init,   vte_update_bitrate,
                                   vte_frame_done, vte_encode, encoder_available};

namespace {

void log_call(const char *function, const char *callee, int line, int32_t status) {
    sdk_log(SDK_LOG_ERROR, "* %s/%s[%d] = %d", function, callee, line, status);
}

// Makes the source's GL context current for one scope and then restores the thread's previous
// binding: an EGL context is current on one thread only, so the source's own thread must be
// able to take it back between our calls.
struct gl_scope {
    // A null context makes the scope do nothing and leaves status at kCGLNoError, so Metal callers
    // can use it unconditionally. If the switch fails, active stays false and the destructor
    // leaves the thread's binding alone.
    explicit gl_scope(CGLContextObj ctx) {
        if (ctx == nullptr) return;
        previous = CGLGetCurrentContext();
        status = CGLSetCurrentContext(ctx);
        active = status == kCGLNoError;
    }
    ~gl_scope() {
        if (active) CGLSetCurrentContext(previous);
    }
    gl_scope(const gl_scope &) = delete;
    gl_scope &operator=(const gl_scope &) = delete;
    CGLContextObj previous = nullptr;
    CGLError status = kCGLNoError;
    bool active = false;
};

// Undoes a vte_frame at any stage of its making: texture is set only by copy_gl, and
// CVPixelBufferRelease accepts null. The texture goes before the pixel buffer it is a view of.
void free_frame(vte_frame *frame) {
    if (frame == nullptr) return;
    if (frame->texture) CFRelease(frame->texture);
    CVPixelBufferRelease(frame->pixel_buffer);
    ZVK_Free(frame);
}

// The caller owns the returned number and must release it.
CFNumberRef int_number(int32_t value) {
    return CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
}

// Sets one property, releasing the value made for it.
OSStatus set_property(VTCompressionSessionRef session, CFStringRef key, CFTypeRef value) {
    OSStatus status = VTSessionSetProperty(session, key, value);
    // The three constants are not owned here, unlike the numbers from int_number. Another constant
    // added to the table in vte_init must be excluded both here and in that function's release
    // branch.
    if (value != kCFBooleanTrue && value != kCFBooleanFalse &&
        value != kVTProfileLevel_H264_High_5_1)
        CFRelease(value);
    return status;
}

// The monotonic clock does not jump when the system time is changed, so the wait in vte_encode
// keeps its length. 2 s and 500,000,000 ns give 2500.0.
double monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Copies the source texture into the pixel buffer on the GPU. 0, or -15002 after a log line.
int32_t copy_metal(vt_encoder *ctx, id source, vte_frame *frame) {
    const mtl_selectors &m = mtl_sel();
    NSUInteger w = objc_send<NSUInteger>(source, m.width);
    NSUInteger h = objc_send<NSUInteger>(source, m.height);
    CVMetalTextureRef target = nullptr;
    // The pixel format must agree with the 32BGRA buffers that vte_init asks the pool for.
    CVReturn rc = CVMetalTextureCacheCreateTextureFromImage(
        nullptr, ctx->metal_cache, frame->pixel_buffer, nullptr, MTLPixelFormatBGRA8Unorm, w, h, 0,
        &target);
    if (rc != kCVReturnSuccess) {
        log_call("vte_encode", "CVMetalTextureCacheCreateTextureFromImage", __LINE__, rc);
        return VTE_ERR_ENCODE;
    }
    // The command buffer and encoder are autoreleased: drained here, not on the video thread.
    void *pool = objc_autoreleasePoolPush();
    id buffer = objc_send<id>(ctx->command_queue, m.commandBuffer);
    id blit = objc_send<id>(buffer, m.blitCommandEncoder);
    objc_send(blit, m.copyFromTexture, source, NSUInteger(0), NSUInteger(0), MTLOriginMake(0, 0, 0),
              MTLSizeMake(w, h, 1), CVMetalTextureGetTexture(target), NSUInteger(0), NSUInteger(0),
              MTLOriginMake(0, 0, 0));
    objc_send(blit, m.endEncoding);
    objc_send(buffer, m.commit);
    objc_autoreleasePoolPop(pool);
    CFRelease(target);
    return 0;
}

// Blits the source texture into the pixel buffer's texture in the source's context.
int32_t copy_gl(vt_encoder *ctx, const source_frame *source, vte_frame *frame) {
    // A texture larger than the session would be cut silently: refused.
    GLint previous = 0, w = 0, h = 0;
    if (source->gl.target == GL_TEXTURE_2D) {
        // The size can be queried only on a bound texture, so the source's own binding is saved
        // first and put back afterwards.
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
        glBindTexture(GL_TEXTURE_2D, source->gl.name);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
        glBindTexture(GL_TEXTURE_2D, GLuint(previous));
    }
    if (uint32_t(w) > ctx->width || uint32_t(h) > ctx->height) {
        sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "vte_encode", __LINE__, VTE_ERR_ENCODE);
        return VTE_ERR_ENCODE;
    }
    // The texture is a view of the pixel buffer, so drawing into it fills the buffer. It is kept
    // in the frame and released with it, once the encoder has returned the frame.
    CVReturn rc = CVOpenGLTextureCacheCreateTextureFromImage(
        nullptr, ctx->gl_cache, frame->pixel_buffer, nullptr, &frame->texture);
    if (rc != kCVReturnSuccess) {
        log_call("vte_encode", "CVOpenGLTextureCacheCreateTextureFromImage", __LINE__, rc);
        return VTE_ERR_ENCODE;
    }
    GLuint fbo[2] = {0, 0};
    glGenFramebuffers(2, fbo);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo[0]);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, source->gl.target,
                           source->gl.name, 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo[1]);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                           CVOpenGLTextureGetTarget(frame->texture),
                           CVOpenGLTextureGetName(frame->texture), 0);
    // Both rectangles have the session's size, so pixels are copied one to one without scaling.
    glBlitFramebuffer(0, 0, GLint(ctx->width), GLint(ctx->height), 0, 0, GLint(ctx->width),
                      GLint(ctx->height), GL_COLOR_BUFFER_BIT, GL_NEAREST);
    // Pushes the queued commands to the GPU before the caller hands the pixel buffer to the
    // encoder.
    glFlush();
    glDeleteFramebuffers(2, fbo);
    return 0;
}

} // namespace

// Creates the buffers, the texture cache for the device's kind and the session, then sets the
// session's properties. The first failing step is recorded in failed, status and line, and the
// later steps are skipped, so one exit does the logging and cleaning up.
int32_t vte_init(void **ctxp, const source_device *device, uint32_t width, uint32_t height, int32_t,
                 const encoder_params *params) {
    // Needs zeroed memory: sizes, index and counter are never set here, and vte_destroy decides by
    // the null handles what there is to release.
    auto *ctx = static_cast<vt_encoder *>(ZVK_Alloc(1, sizeof(vt_encoder)));
    *ctxp = ctx;
    ctx->width = width;
    ctx->height = height;
    ctx->mutex = ZVK_MutexCreate();
    ctx->cond = ZVK_CondCreate();
    ctx->device_type = device ? device->type : 0;

    CFMutableDictionaryRef selection = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // With sw_encode, hardware is allowed but not demanded, so the session can fall back to
    // software. Otherwise creation fails when there is no hardware encoder.
    if (params->sw_encode) {
        CFDictionarySetValue(selection,
                             kVTVideoEncoderSpecification_EnableHardwareAcceleratedVideoEncoder,
                             kCFBooleanTrue);
        CFDictionarySetValue(selection,
                             kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder,
                             kCFBooleanFalse);
    } else {
        CFDictionarySetValue(selection,
                             kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder,
                             kCFBooleanTrue);
    }
    // These attributes shape the session's pixel buffer pool, from which vte_encode takes its
    // buffers. The dictionary retains what is put in it, so each number can be released at once.
    CFMutableDictionaryRef attrs = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFNumberRef n = int_number(int32_t(width));
    CFDictionarySetValue(attrs, kCVPixelBufferWidthKey, n);
    CFRelease(n);
    n = int_number(int32_t(height));
    CFDictionarySetValue(attrs, kCVPixelBufferHeightKey, n);
    CFRelease(n);
    n = int_number(int32_t(kCVPixelFormatType_32BGRA));
    CFDictionarySetValue(attrs, kCVPixelBufferPixelFormatTypeKey, n);
    CFRelease(n);

    ctx->buffers[0] = static_cast<uint8_t *>(ZVK_Alloc(1, VTE_BUFFER_SIZE));
    ctx->buffers[1] = static_cast<uint8_t *>(ZVK_Alloc(1, VTE_BUFFER_SIZE));

    const char *failed = nullptr;
    int32_t status = 0;
    int line = 0;
    if (ctx->device_type == SOURCE_DEVICE_METAL) {
        // The new queue is owned by the context and released in vte_destroy.
        ctx->command_queue =
            objc_send<id>(static_cast<id>(device->device), mtl_sel().newCommandQueue);
        CFDictionarySetValue(attrs, kCVPixelBufferMetalCompatibilityKey, kCFBooleanTrue);
        status = CVMetalTextureCacheCreate(nullptr, nullptr, static_cast<id>(device->device),
                                           nullptr, &ctx->metal_cache);
        if (status != 0) failed = "CVMetalTextureCacheCreate", line = __LINE__;
    } else if (ctx->device_type == SOURCE_DEVICE_OPENGL) {
        CFDictionarySetValue(attrs, kCVPixelBufferOpenGLCompatibilityKey, kCFBooleanTrue);
        CFDictionarySetValue(attrs, kCVPixelBufferOpenGLTextureCacheCompatibilityKey,
                             kCFBooleanTrue);
        auto *cgl = static_cast<CGLContextObj>(device->device);
        CGLPixelFormatObj pix = CGLGetPixelFormat(cgl);
        if (pix == nullptr) {
            failed = "CGLGetPixelFormat", status = 0, line = __LINE__;
        } else {
            // Current only around this init's own GL work (see gl_scope).
            gl_scope current(cgl);
            if (current.status != kCGLNoError) {
                failed = "CGLSetCurrentContext", status = current.status, line = __LINE__;
            } else {
                // Set only after the context could be made current. From then on a non-null
                // gl_context makes vte_encode and vte_destroy switch to it.
                ctx->gl_context = cgl;
                status =
                    CVOpenGLTextureCacheCreate(nullptr, nullptr, cgl, pix, nullptr, &ctx->gl_cache);
                if (status != 0) failed = "CVOpenGLTextureCacheCreate", line = __LINE__;
            }
        }
    }
    if (failed == nullptr) {
        status = VTCompressionSessionCreate(nullptr, int32_t(width), int32_t(height),
                                            kCMVideoCodecType_H264, selection, attrs, nullptr,
                                            vte_output, ctx, &ctx->session);
        // The text as the system has always logged it.
        if (status != noErr) failed = "VTCompressionsSessionCreate", line = __LINE__;
    }
    if (failed == nullptr) {
        int32_t fps = params->fps;
        // All the numbers are created before the first property is set, so the loop must go
        // through the whole table even after a failure. Disabling frame reordering makes the
        // outputs come in the order of submission, which the two buffers depend on. The bit rate
        // is given in megabits: 20 becomes 20,000,000 bits per second, and the value must stay
        // below 2148 to fit the 32-bit number.
        const struct {
            CFStringRef key;
            CFTypeRef value;
        } properties[] = {
            {kVTCompressionPropertyKey_MaxFrameDelayCount, int_number(0)},
            {kVTCompressionPropertyKey_RealTime, kCFBooleanTrue},
            {kVTCompressionPropertyKey_AllowFrameReordering, kCFBooleanFalse},
            {kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration, int_number(0)},
            {kVTCompressionPropertyKey_AverageBitRate,
             int_number(int32_t(double(params->bitrate) * 1000.0 * 1000.0))},
            {kVTCompressionPropertyKey_MaxKeyFrameInterval, int_number(0)},
            {kVTCompressionPropertyKey_ExpectedFrameRate, int_number(fps)},
            {kVTCompressionPropertyKey_ProfileLevel, kVTProfileLevel_H264_High_5_1},
        };
        for (const auto &p : properties) {
            if (failed == nullptr) {
                status = set_property(ctx->session, p.key, p.value);
                if (status != noErr) failed = "VTSessionSetProperty", line = __LINE__;
            } else if (p.value != kCFBooleanTrue && p.value != kCFBooleanFalse &&
                       p.value != kVTProfileLevel_H264_High_5_1) {
                // set_property would have released this value; after a failure it is no longer
                // called, so it is done here.
                CFRelease(p.value);
            }
        }
    }
    CFRelease(selection);
    CFRelease(attrs);
    if (failed != nullptr) {
        log_call("vte_init", failed, line, status);
        // Releases whatever was made so far and sets *ctxp to null, so the caller has nothing to
        // destroy after an error.
        vte_destroy(ctxp);
        return VTE_ERR_INIT;
    }
    return 0;
}

// Sets a hard limit as a pair of bytes and seconds: a current_bitrate of 20 allows 2,500,000 bytes
// in each 1.0 s. The average bit rate set by vte_init stays as it was.
void vte_update_bitrate(void *opaque, const encoder_params *params) {
    auto *ctx = static_cast<vt_encoder *>(opaque);
    double bytes = double(params->current_bitrate) * 1000.0 * 1000.0 * 0.125, seconds = 1.0;
    CFNumberRef values[2] = {CFNumberCreate(nullptr, kCFNumberFloat64Type, &bytes),
                             CFNumberCreate(nullptr, kCFNumberFloat64Type, &seconds)};
    CFArrayRef limits =
        CFArrayCreate(nullptr, reinterpret_cast<const void **>(values), 2, &kCFTypeArrayCallBacks);
    CFRelease(values[0]);
    CFRelease(values[1]);
    OSStatus status =
        VTSessionSetProperty(ctx->session, kVTCompressionPropertyKey_DataRateLimits, limits);
    CFRelease(limits);
    if (status != noErr) log_call("vte_update_bitrate", "VTSessionSetProperty", __LINE__, status);
}

// Nothing is left to do, because vte_encode marks the buffer as empty before handing it out.
void vte_frame_done(void *) {}

// Returns one encoded frame, which may belong to an earlier call. *data points into the context's
// own buffer, so the caller must not free it.
int32_t vte_encode(void *opaque, const source_frame *source, const uint8_t **data, uint32_t *size) {
    auto *ctx = static_cast<vt_encoder *>(opaque);
    // Held for the whole call; ZVK_CondWait gives it up while waiting, which is what lets
    // vte_output store its result. The GL scope is declared after the lock, so the previous
    // context is back before the mutex is released.
    zvk_mutex_guard lock(ctx->mutex);
    // GL work below (the copy, the read-back inside the submit, the cache flush) happens in the
    // source's context, current only for this call.
    gl_scope current(ctx->gl_context);
    bool submitted = false;
    double submit_time = 0;
    // If a late output is already waiting, this call delivers it and does not submit its own
    // source frame. This lets the encoder catch up instead of piling up outputs.
    if (ctx->sizes[ctx->index] == 0) {
        if ((ctx->device_type == SOURCE_DEVICE_OPENGL || ctx->device_type == SOURCE_DEVICE_METAL) &&
            (source == nullptr || source->type != ctx->device_type)) {
            // A frame of the other kind of device cannot be copied.
            sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "vte_encode", __LINE__, VTE_ERR_ENCODE);
            return VTE_ERR_ENCODE;
        }
        if (ctx->gl_context != nullptr && current.status != kCGLNoError) {
            log_call("vte_encode", "CGLSetCurrentContext", __LINE__, current.status);
            return VTE_ERR_ENCODE;
        }
        // The pool belongs to the session and is not released here.
        CVPixelBufferPoolRef pool = VTCompressionSessionGetPixelBufferPool(ctx->session);
        if (pool == nullptr) {
            log_call("vte_encode", "VTCompressionSessionGetPixelBufferPool", __LINE__, 0);
            return VTE_ERR_ENCODE;
        }
        auto *frame = static_cast<vte_frame *>(ZVK_Alloc(1, sizeof(vte_frame)));
        CVReturn rc = CVPixelBufferPoolCreatePixelBuffer(nullptr, pool, &frame->pixel_buffer);
        if (rc != kCVReturnSuccess) {
            log_call("vte_encode", "CVPixelBufferPoolCreatePixelBuffer", __LINE__, rc);
            free_frame(frame);
            return VTE_ERR_ENCODE;
        }
        int32_t copied = 0;
        if (ctx->device_type == SOURCE_DEVICE_METAL)
            copied = copy_metal(ctx, source->metal, frame);
        else if (ctx->device_type == SOURCE_DEVICE_OPENGL)
            copied = copy_gl(ctx, source, frame);
        if (copied != 0) {
            free_frame(frame);
            return copied;
        }
        // The frame travels as the per-frame reference: once the submit succeeds, vte_output owns
        // and frees it, and it must not be touched here again. The time stamp counts in sixtieths
        // of a second whatever the frame rate, so counter 90 means 1.5 s.
        OSStatus status = VTCompressionSessionEncodeFrame(ctx->session, frame->pixel_buffer,
                                                          CMTimeMake(ctx->counter, 60),
                                                          kCMTimeInvalid, nullptr, frame, nullptr);
        if (status != noErr) {
            log_call("vte_encode", "VTCompressionSessionEncodeFrame", __LINE__, status);
            free_frame(frame);
            return VTE_ERR_ENCODE;
        }
        submitted = true;
        submit_time = monotonic_ms();
    }
    // The first call that gets this far returns without waiting, and its output is picked up by a
    // later call. The errors above return before the increment, so a failed first submit leaves
    // the next call in the same position.
    if (ctx->counter++ == 0) return VTE_NO_OUTPUT_YET;
    if (submitted) {
        // Until the output is there or 200 ms have passed since the submit: a wake-up that
        // brings nothing does not end the wait.
        while (ctx->sizes[ctx->index] == 0) {
            // Recomputed after each wake-up, so the total wait stays bounded. If 150.3 ms have
            // passed, 49.7 are left and rounded up to 50; without the rounding, a remainder under
            // 1 ms would become a wait of 0.
            double left = double(VTE_WAIT_MS) - (monotonic_ms() - submit_time);
            if (left <= 0) break;
            ZVK_CondWait(ctx->cond, ctx->mutex, int32_t(ceil(left)));
        }
    }
    // After a timeout the index is not moved, so the late output still lands in this buffer and
    // the next call returns it.
    if (ctx->sizes[ctx->index] <= 0) return VTE_ERR_ENCODE;
    *data = ctx->buffers[ctx->index];
    *size = uint32_t(ctx->sizes[ctx->index]);
    // With index 0 and sizes {900, 0}, the caller gets buffer 0 and 900 bytes, leaving sizes {0,
    // 0} and index 1, where the next output is stored.
    ctx->sizes[ctx->index] = 0;
    ctx->index ^= 1;
    // CoreVideo recycles the textures that are no longer in use only when the cache is flushed
    // from time to time.
    if (ctx->gl_cache) CVOpenGLTextureCacheFlush(ctx->gl_cache, 0);
    return 0;
}

// Called by the session for each submitted frame. A failed, oversized or dropped output sets no
// size and wakes nobody, so a waiting vte_encode runs into its timeout. The frame is freed on
// every path.
void vte_output(void *opaque, void *frame_ref, OSStatus status, VTEncodeInfoFlags,
                CMSampleBufferRef sample) {
    auto *ctx = static_cast<vt_encoder *>(opaque);
    auto *frame = static_cast<vte_frame *>(frame_ref);
    if (status != noErr) log_call("vte_output", "vte_output", __LINE__, status);
    if (status == noErr && sample != nullptr) {
        zvk_mutex_guard lock(ctx->mutex);
        // A frame submitted while the previous output was late can finish before the encode
        // call wakes: its output then goes into the other buffer instead of over the waiting
        // one, which keeps the outputs in order (a key frame is never lost that way).
        int32_t slot = ctx->index;
        // With index 0 and sizes {500, 0}, the new output goes to buffer 1, and vte_encode reads
        // it after buffer 0. If both are full, the check further down drops the new one.
        if (ctx->sizes[slot] != 0) slot ^= 1;
        uint8_t *out = ctx->buffers[slot];
        bool key = false;
        CFArrayRef attachments = CMSampleBufferGetSampleAttachmentsArray(sample, false);
        if (attachments != nullptr && CFArrayGetCount(attachments) > 0) {
            auto dict = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(attachments, 0));
            const void *not_sync = CFDictionaryGetValue(dict, kCMSampleAttachmentKey_NotSync);
            // The attachment marks frames that are not key frames, so its absence means a key
            // frame. With no attachments at all, key stays false.
            key = not_sync == nullptr || !CFBooleanGetValue(static_cast<CFBooleanRef>(not_sync));
        }
        CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(sample);
        size_t count = 0, sets_bytes = 0;
        // The encoder keeps the parameter sets in the format description and not in the data, so
        // they are put in front of each key frame for a decoder to start there. This first pass
        // only measures: sets of 20 and 4 bytes need 32 with their start codes.
        if (key && CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, 0, nullptr, nullptr,
                                                                      &count, nullptr) == noErr) {
            for (size_t i = 0; i < count; i++) {
                size_t n = 0;
                if (CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, i, nullptr, &n,
                                                                       nullptr, nullptr) == noErr)
                    sets_bytes += 4 + n;
            }
        }
        CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sample);
        size_t data_bytes = block ? CMBlockBufferGetDataLength(block) : 0;
        size_t total = sets_bytes + data_bytes;
        // The total is known before anything is written, so an output still waiting in this
        // buffer is never half overwritten by one that is then dropped.
        if (ctx->sizes[slot] != 0) {
            sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", "vte_output", __LINE__, VTE_ERR_ENCODE);
        } else if (total > VTE_MAX_FRAME) {
            sdk_log(SDK_LOG_INFO, "Maximum frame length exceeded: %lu", (unsigned long)total);
        } else {
            size_t pos = 0;
            // This pass must skip the same sets as the measuring pass, so that pos ends at
            // sets_bytes and the data fills the buffer exactly up to total.
            for (size_t i = 0; key && i < count; i++) {
                const uint8_t *set = nullptr;
                size_t n = 0;
                if (CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, i, &set, &n, nullptr,
                                                                       nullptr) != noErr)
                    continue;
                static const uint8_t start[4] = {0, 0, 0, 1};
                memcpy(out + pos, start, 4);
                memcpy(out + pos + 4, set, n);
                pos += 4 + n;
            }
            if (data_bytes > 0) CMBlockBufferCopyDataBytes(block, 0, data_bytes, out + pos);
            // Each unit's 4-byte length becomes a start code.
            while (pos + 4 < total) {
                size_t length = (size_t(out[pos]) << 24) | (size_t(out[pos + 1]) << 16) |
                                (size_t(out[pos + 2]) << 8) | out[pos + 3];
                out[pos] = 0, out[pos + 1] = 0, out[pos + 2] = 0, out[pos + 3] = 1;
                pos += 4 + length;
            }
            // Set last and under the mutex: the non-zero size is what tells vte_encode that the
            // buffer is complete.
            ctx->sizes[slot] = int32_t(total);
            ZVK_CondWake(ctx->cond);
        }
    }
    free_frame(frame);
}

// Accepts a null pointer or an already destroyed context. The session must go first, because its
// callback uses the mutex, the condition and the buffers released further down.
void vte_destroy(void **ctxp) {
    if (ctxp == nullptr || *ctxp == nullptr) return;
    auto *ctx = static_cast<vt_encoder *>(*ctxp);
    {
        // The textures of the frames still in flight are deleted in the source's context.
        gl_scope current(ctx->gl_context);
        if (ctx->session) {
            VTCompressionSessionInvalidate(ctx->session);
            CFRelease(ctx->session);
        }
        if (ctx->gl_cache) CFRelease(ctx->gl_cache);
        if (ctx->metal_cache) CFRelease(ctx->metal_cache);
    }
    ZVK_CondDestroy(&ctx->cond);
    ZVK_MutexDestroy(&ctx->mutex);
    ZVK_Free(ctx->buffers[0]);
    ZVK_Free(ctx->buffers[1]);
    objc_release(ctx->command_queue);
    ZVK_Free(ctx);
    *ctxp = nullptr;
}

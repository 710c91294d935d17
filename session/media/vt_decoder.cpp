/*
 * Decodes H.264 and H.265 frames into NV12 or NV16 pictures through the platform's decompression
 * session. Init turns the parameter sets found in the stream's extra data into a format
 * description and opens a session on it. Each decode call rewrites one slice in place into
 * length-prefixed form, points the context at the caller's frame slot and submits it. The session
 * then runs the output callback, which copies the picture into that slot and leaves its outcome in
 * the context for the decode call to return. That hand-over through the context relies on decoding
 * being synchronous, with one decode at a time per context.
 */
#include "session/media/vt_decoder.h"

#include <string.h>

#include <mutex>

#include "base/zvk.h"
#include "os/os_version.h"
#include "peer/sdk_log.h"

namespace {

void log_routine(const char *function, const char *routine, int line, int32_t status) {
    sdk_log(SDK_LOG_ERROR, "* %s/%s[%d] = %d", function, routine, line, status);
}

void log_code(const char *function, int line, int32_t code) {
    sdk_log(SDK_LOG_ERROR, "* %s[%d] = %d", function, line, code);
}

void log_value(const char *name, const char *value) {
    char padded[SDK_LOG_NAME_SIZE];
    sdk_log_pad_name(name, padded);
    sdk_log(SDK_LOG_INFO, "%s = %s", padded, value);
}

// libavcodec's lines belong in the base library's log, not on the application's stderr.
void av_line(const char *line) {
    ZVK_Log("libavcodec", "%s", line);
}

// Each vt_init calls this, but the sink is installed once per process; call_once also holds back a
// second decoder starting on another thread until the first installation is done.
void route_av_log() {
    static std::once_flag once;
    std::call_once(once, [] { vobrin_av_set_log_sink(av_line); });
}

// Serves both a failed vt_init and vt_destroy, so any of the references may still be null. The
// tests are needed because CFRelease does not accept null, and they rely on the context's memory
// starting out zeroed.
void release_context(vt_decoder *ctx) {
    if (ctx->format != nullptr) CFRelease(ctx->format);
    if (ctx->session != nullptr) CFRelease(ctx->session);
    if (ctx->decoder_spec != nullptr) CFRelease(ctx->decoder_spec);
    if (ctx->image_attrs != nullptr) CFRelease(ctx->image_attrs);
    ZVK_Free(ctx);
}

// Builds the context step by step and leaves it in *out only when it returns 0. Of first, only the
// codec is read; the parameter sets come from body.
int32_t vt_init(void **out, const uint8_t *body, int32_t length, bool hardware,
                const nal_info *first) {
    route_av_log();
    auto *ctx = static_cast<vt_decoder *>(ZVK_Alloc(1, sizeof(vt_decoder)));
    *out = ctx;
    // Every failure after the allocation leaves through here, so the caller gets one error code
    // and a null context. The specific cause exists only in the log line written just before.
    auto fail = [&] {
        release_context(ctx);
        *out = nullptr;
        return VOBRIN_ERR_DECODER_INIT;
    };

    nal_info vps, sps, pps;
    int32_t found = h26x_extradata(body, length, &vps, &sps, &pps);
    if (found != 0) {
        log_code("vt_init", __LINE__, found);
        return fail();
    }
    // n.size counts the start code, while the format description calls want bare parameter sets. A
    // unit at offset 0 with start_len 4 and size 27 gives body + 4 and 23 bytes.
    auto payload = [body](const nal_info &n) { return body + n.offset + n.start_len; };
    auto payload_size = [](const nal_info &n) { return static_cast<size_t>(n.size - n.start_len); };

    bool hevc = first->codec == H26X_CODEC_HEVC;
    OSStatus status;
    if (hevc) {
        if (os_is_10_13_or_later()) {
            const uint8_t *sets[3] = {payload(vps), payload(sps), payload(pps)};
            size_t sizes[3] = {payload_size(vps), payload_size(sps), payload_size(pps)};
            // The 4 declares the size of the length field in front of each unit. It must match the
            // 4-byte field that vt_decode_frame writes, here and in the H.264 call below.
            status = CMVideoFormatDescriptionCreateFromHEVCParameterSets(
                kCFAllocatorDefault, 3, sets, sizes, 4, nullptr, &ctx->format);
        } else {
            status = -1; // the call does not exist before 10.13
        }
        if (status != noErr) {
            log_routine("vt_init", "CMVideoFormatDescriptionCreateFromHEVCParameterSets", __LINE__,
                        status);
            return fail();
        }
    } else {
        const uint8_t *sets[2] = {payload(sps), payload(pps)};
        size_t sizes[2] = {payload_size(sps), payload_size(pps)};
        status = CMVideoFormatDescriptionCreateFromH264ParameterSets(kCFAllocatorDefault, 2, sets,
                                                                     sizes, 4, &ctx->format);
        if (status != noErr) {
            log_routine("vt_init", "CMVideoFormatDescriptionCreateFromH264ParameterSets", __LINE__,
                        status);
            return fail();
        }
    }

    // Both dictionaries hold platform constants only, so they retain nothing.
    ctx->decoder_spec = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, nullptr, nullptr);
    // With this key, session creation fails instead of falling back to software. Without it the
    // dictionary stays empty and makes no demand on the platform.
    if (hardware)
        CFDictionarySetValue(ctx->decoder_spec,
                             kVTVideoDecoderSpecification_RequireHardwareAcceleratedVideoDecoder,
                             kCFBooleanTrue);
    ctx->image_attrs = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, nullptr, nullptr);

    // The session-wide reference is null because vt_callback finds its decoder through the
    // per-frame reference given to VTDecompressionSessionDecodeFrame.
    VTDecompressionOutputCallbackRecord callback = {vt_callback, nullptr};
    status = VTDecompressionSessionCreate(kCFAllocatorDefault, ctx->format, ctx->decoder_spec,
                                          ctx->image_attrs, &callback, &ctx->session);
    if (status != noErr) {
        log_routine("vt_init", "VTDecompressionSessionCreate", __LINE__, status);
        return fail();
    }
    log_value("decoder", hardware ? "vt" : "vt-software");
    log_value("codec", hevc ? "h265" : "h264");
    return 0;
}

// Copies a '420v'/'420f' picture: both planes whole, rows with their padding.
int32_t copy_nv12(vt_decoder *ctx, CVPixelBufferRef picture) {
    // The products are widened to 64 bits, so a large picture cannot wrap round and slip under the
    // slot limit. With a stride of 1920 and 1080 rows, Y takes 2,073,600 bytes and the 540 rows of
    // CbCr take 1,036,800.
    uint64_t y_bytes = uint64_t{CVPixelBufferGetBytesPerRowOfPlane(picture, 0)} *
                       CVPixelBufferGetHeightOfPlane(picture, 0);
    uint64_t uv_bytes = uint64_t{CVPixelBufferGetBytesPerRowOfPlane(picture, 1)} *
                        CVPixelBufferGetHeightOfPlane(picture, 1);
    // The needed size, header included, is reported before the limit is checked, so the caller
    // learns it even when the picture is refused. Nothing has been written to the frame by then.
    uint64_t total = sizeof(VobrinFrame) + y_bytes + uv_bytes;
    *ctx->out_size = total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
    if (total > DECODER_FRAME_SLOT_SIZE) return VOBRIN_ERR_FRAME_TOO_LARGE;
    VobrinFrame *frame = ctx->out_frame;
    frame->format = VOBRIN_FORMAT_NV12;
    frame->size = static_cast<uint32_t>(y_bytes + uv_bytes);
    frame->width = static_cast<uint32_t>(CVPixelBufferGetWidthOfPlane(picture, 0));
    frame->height = static_cast<uint32_t>(CVPixelBufferGetHeightOfPlane(picture, 0));
    // fullWidth is the Y stride, not the visible width: a reader steps rows by it and finds the
    // CbCr plane at fullWidth * fullHeight bytes after the header.
    frame->fullWidth = static_cast<uint32_t>(CVPixelBufferGetBytesPerRowOfPlane(picture, 0));
    frame->fullHeight = frame->height;
    auto *planes = reinterpret_cast<uint8_t *>(frame + 1);
    memcpy(planes, CVPixelBufferGetBaseAddressOfPlane(picture, 0), y_bytes);
    memcpy(planes + y_bytes, CVPixelBufferGetBaseAddressOfPlane(picture, 1), uv_bytes);
    return 0;
}

// Repacks a '2vuy' picture (Cb Y0 Cr Y1) as NV16: a Y plane, then a Cb Cr plane, each of the full
// width and height with the extended pixels. Rows are read with the picture's own stride, so a
// padded row does not shear the picture.
int32_t copy_2vuy(vt_decoder *ctx, CVPixelBufferRef picture) {
    // Extended pixels are the border the decoder adds around the visible picture. A 1920x1080
    // picture with 8 extra rows at the bottom gives full_height 1088, n = 2,088,960 and 4,177,920
    // bytes of pixels.
    size_t left, right, top, bottom;
    CVPixelBufferGetExtendedPixels(picture, &left, &right, &top, &bottom);
    uint64_t full_width = left + CVPixelBufferGetWidth(picture) + right;
    uint64_t full_height = top + CVPixelBufferGetHeight(picture) + bottom;
    uint64_t n = full_width * full_height;
    uint64_t total = sizeof(VobrinFrame) + 2 * n;
    *ctx->out_size = total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
    if (total > DECODER_FRAME_SLOT_SIZE) return VOBRIN_ERR_FRAME_TOO_LARGE;
    size_t row_bytes = CVPixelBufferGetBytesPerRow(picture);
    const auto *base = static_cast<const uint8_t *>(CVPixelBufferGetBaseAddress(picture));
    // Each pixel takes two bytes in this format, so a shorter row would make the loop below read
    // past its end. *out_size is already set when this error is returned.
    if (base == nullptr || row_bytes < 2 * full_width) return VOBRIN_ERR_PIXEL_FORMAT;
    VobrinFrame *frame = ctx->out_frame;
    frame->format = VOBRIN_FORMAT_NV16;
    frame->size = static_cast<uint32_t>(2 * n);
    frame->width = static_cast<uint32_t>(CVPixelBufferGetWidth(picture));
    frame->height = static_cast<uint32_t>(CVPixelBufferGetHeight(picture));
    frame->fullWidth = static_cast<uint32_t>(full_width);
    frame->fullHeight = static_cast<uint32_t>(full_height);
    uint8_t *y = reinterpret_cast<uint8_t *>(frame + 1);
    uint8_t *uv = y + n;
    // The source pointer is recomputed for each row to skip padding, while y and uv simply run on,
    // because the output has none. The bytes Cb Y0 Cr Y1 become Y0 Y1 in one plane and Cb Cr in
    // the other.
    for (uint64_t r = 0; r < full_height; r++) {
        const uint8_t *src = base + r * row_bytes;
        for (uint64_t i = 0; i < full_width; i++) {
            *uv++ = src[2 * i];    // Cb or Cr
            *y++ = src[2 * i + 1]; // Y0 or Y1
        }
    }
    return 0;
}

// Picks the copy by pixel format, since the session was given no format to produce. The plane
// addresses read by the copies are valid only while the buffer is locked, so each case sets result
// instead of returning, and the unlock is always reached.
int32_t copy_picture(vt_decoder *ctx, CVPixelBufferRef picture) {
    if (picture == nullptr) {
        log_code("vt_callback", __LINE__, VOBRIN_ERR_PIXEL_FORMAT);
        return VOBRIN_ERR_PIXEL_FORMAT;
    }
    CVPixelBufferLockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
    OSType format = CVPixelBufferGetPixelFormatType(picture);
    int32_t result;
    switch (format) {
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
    case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
        result = copy_nv12(ctx, picture);
        break;
    case kCVPixelFormatType_422YpCbCr8:
        result = copy_2vuy(ctx, picture);
        break;
    default:
        // The format is a four-character code with its first letter in the top byte: 0x32767579
        // prints as '2vuy'.
        sdk_log(SDK_LOG_ERROR, "Unsupported pixel format: '%c%c%c%c'",
                static_cast<char>(format >> 24), static_cast<char>(format >> 16),
                static_cast<char>(format >> 8), static_cast<char>(format));
        result = VOBRIN_ERR_PIXEL_FORMAT;
        break;
    }
    CVPixelBufferUnlockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
    return result;
}

} // namespace

// The last argument is accepted and ignored, here and in vt_init_hardware; the two differ only in
// the hardware requirement passed to vt_init.
int32_t vt_init_software(void **ctx, const uint8_t *body, int32_t length, const nal_info *first,
                         uint8_t) {
    return vt_init(ctx, body, length, false, first);
}

int32_t vt_init_hardware(void **ctx, const uint8_t *body, int32_t length, const nal_info *first,
                         uint8_t) {
    return vt_init(ctx, body, length, true, first);
}

// Runs inside vt_decode_frame's submit call and reports through ctx->result, as it has no return
// value of its own.
void vt_callback(void *, void *frame_refcon, OSStatus status, VTDecodeInfoFlags,
                 CVImageBufferRef picture, CMTime, CMTime) {
    auto *ctx = static_cast<vt_decoder *>(frame_refcon);
    if (status != noErr) {
        ctx->result = VOBRIN_ERR_DECODE;
        log_code("vt_callback", __LINE__, VOBRIN_ERR_DECODE);
        return;
    }
    // The caller passed no frame to fill. The picture has still been decoded by the session, so
    // later frames that refer to it can be decoded; only the copy is skipped.
    if (ctx->out_frame == nullptr) {
        ctx->result = VOBRIN_DECODE_NO_SLOT;
        return;
    }
    ctx->result = copy_picture(ctx, picture);
}

// Changes body: the slice's start code, and for a 3-byte one also the byte before it, is
// overwritten. The buffer must therefore be writable, and it no longer holds the original stream
// afterwards.
int32_t vt_decode_frame(void *context, uint8_t *body, int32_t length, VobrinFrame *frame,
                        uint32_t *size, const nal_info *hint) {
    auto *ctx = static_cast<vt_decoder *>(context);
    // Works on a copy because the search both reads its criteria from this record and writes its
    // result there; the caller's hint stays as it was.
    nal_info slice = *hint;
    slice.nal_type = 0;
    slice.nal_class = H26X_CLASS_SLICE;
    slice.size = 0;
    int32_t found = h26x_find_nal(body, length, &slice);
    if (found != 0) {
        log_code("vt_decode_frame", __LINE__, found);
        return found;
    }
    // Only this first slice reaches the platform, its start code replaced by a 4-byte length.
    uint64_t offset = slice.offset;
    auto unit_size = static_cast<uint32_t>(slice.size);
    // A 3-byte start code is one byte too short for the length field, so the unit grows backwards
    // by one. With offset 10 and size 103, it becomes offset 9 and unit_size 104, and the field
    // holds 100, the payload alone. At offset 0 there is no byte to borrow.
    if (slice.start_len == 3) {
        if (offset == 0) {
            log_code("vt_decode_frame", __LINE__, VOBRIN_ERR_NO_USABLE_NAL);
            return VOBRIN_ERR_NO_USABLE_NAL;
        }
        offset -= 1; // the previous unit's last byte joins the field
        unit_size += 1;
    }
    uint32_t field = ZVK_HostToBE32(unit_size - 4);
    memcpy(body + offset, &field, 4);

    CMBlockBufferRef block = nullptr;
    // kCFAllocatorNull keeps the block from ever freeing the memory, which is used in place and
    // not copied. The body must stay untouched until the decode is over.
    OSStatus status = CMBlockBufferCreateWithMemoryBlock(
        nullptr, body + offset, unit_size, kCFAllocatorNull, nullptr, 0, unit_size, 0, &block);
    if (status != noErr) {
        log_routine("vt_decode_frame", "CMBlockBufferCreateWithMemoryBlock", __LINE__, status);
        return VOBRIN_ERR_DECODE;
    }
    CMSampleBufferRef sample = nullptr;
    size_t sample_size = unit_size;
    status = CMSampleBufferCreate(nullptr, block, true, nullptr, nullptr, ctx->format, 1, 0,
                                  nullptr, 1, &sample_size, &sample);
    if (status != noErr) {
        log_routine("vt_decode_frame", "CMSampleBufferCreate", __LINE__, status);
        CFRelease(block);
        return VOBRIN_ERR_DECODE;
    }
    CFArrayRef attachments = CMSampleBufferGetSampleAttachmentsArray(sample, true);
    if (attachments != nullptr && CFArrayGetCount(attachments) > 0) {
        auto *first = static_cast<CFMutableDictionaryRef>(
            const_cast<void *>(CFArrayGetValueAtIndex(attachments, 0)));
        CFDictionarySetValue(first, kCMSampleAttachmentKey_DisplayImmediately, kCFBooleanTrue);
    }

    // The callback reads these three, so they must be set before the submit. The result starts as
    // an error, so a submit that never reaches the callback is not reported as a decoded frame.
    ctx->out_frame = frame;
    ctx->out_size = size;
    ctx->result = VOBRIN_ERR_DECODE;
    // Flags of 0 ask for synchronous decoding: the callback has finished when this returns. That
    // is why the slot pointers can be cleared and the sample released straight after.
    status = VTDecompressionSessionDecodeFrame(ctx->session, sample, 0, ctx, nullptr);
    ctx->out_frame = nullptr;
    ctx->out_size = nullptr;
    CFRelease(sample);
    CFRelease(block);
    if (status != noErr) {
        log_routine("vt_decode_frame", "VTDecompressionSessionDecodeFrame", __LINE__, status);
        return VOBRIN_ERR_DECODE;
    }
    return ctx->result;
}

void vt_destroy(void **ctx) {
    if (ctx == nullptr || *ctx == nullptr) return;
    release_context(static_cast<vt_decoder *>(*ctx));
    *ctx = nullptr;
}

// HEVC depends on 10.13 because vt_init cannot build its format description on earlier systems.
void vt_query_software(decoder_caps *h264, decoder_caps *hevc) {
    memset(h264, 0, sizeof *h264);
    memset(hevc, 0, sizeof *hevc);
    h264->supported = 1;
    hevc->supported = os_is_10_13_or_later() ? 1 : 0;
}

// Before 10.13 the H.264 answer is an assumption; on a machine without such a decoder,
// vt_init_hardware then fails at session creation.
void vt_query_hardware(decoder_caps *h264, decoder_caps *hevc) {
    memset(h264, 0, sizeof *h264);
    memset(hevc, 0, sizeof *hevc);
    if (os_is_10_13_or_later()) {
        h264->supported = VTIsHardwareDecodeSupported(kCMVideoCodecType_H264) ? 1 : 0;
        hevc->supported = VTIsHardwareDecodeSupported(kCMVideoCodecType_HEVC) ? 1 : 0;
    } else {
        // The question cannot be asked before 10.13.
        h264->supported = 1;
        hevc->supported = 0;
    }
}

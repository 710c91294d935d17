/*
 * Decodes H.264 and HEVC samples with libavcodec behind the platform's decompression session
 * calls. Creating a session turns the format description's parameter sets into an avcC or hvcC
 * record and opens a decoder with it. Each decode call then runs on the caller's thread: it sends
 * the sample's bytes to the decoder, copies the resulting planes into a pixel buffer, and calls
 * the output callback before returning. A picture that nobody retained is kept on the session and
 * written over for the next frame. Invalidating frees the decoder early, while the object lives on
 * until its last release. The file-wide atomics and the mutex-guarded sample copy serve the test
 * functions at the end.
 */
#include "VideoToolbox/VideoToolbox.h"

#include <string.h>

#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include "CoreFoundation/cf_object.h"
#include "CoreMedia/cm_object.h"
#include "VideoToolbox/av_log.h"

namespace {

// Level 6.2's largest picture: a peer's parameter sets cannot make us allocate more.
constexpr int64_t kMaxLumaSamples = 35651584;

// Goes up in Create and down in the finalizer, so an invalidated session counts until it is
// released.
std::atomic<int64_t> g_live{0};
// Zero means no failure is pending. DecodeFrame swaps zero in as it reads, so one setting affects
// one call.
std::atomic<OSStatus> g_fail_status{0};
std::atomic<int> g_fail_in_callback{0};
std::atomic<int> g_record{0};
// Guards g_last_sample, which a decoding thread may replace while a test copies it out.
std::mutex g_sample_mutex;
std::vector<uint8_t> g_last_sample;

} // namespace

// No lock guards these fields, so the caller must not run two calls on one session at the same
// time.
struct vvt_decompression_session : vcf_object {
    // Retained in Create and kept through invalidation; the finalizer gives it back.
    CMFormatDescriptionRef format = nullptr;
    VTDecompressionOutputCallbackRecord output{};
    // The codec, packet and frame are null once the session is invalidated, so invalid has to be
    // checked before they are used.
    AVCodecContext *codec = nullptr;
    AVPacket *packet = nullptr;
    AVFrame *frame = nullptr;
    CVPixelBufferRef spare = nullptr; // the last picture, reused when nobody kept it
    bool invalid = false;
};

namespace {

// Runs from Invalidate and again from the finalizer. The libavcodec free functions null the
// pointers they are given and spare is nulled by hand, so a second run finds nothing to free. It
// also cleans up after an open_codec that stopped halfway.
void close_codec(vvt_decompression_session *s) {
    avcodec_free_context(&s->codec);
    av_packet_free(&s->packet);
    av_frame_free(&s->frame);
    if (s->spare != nullptr) CVPixelBufferRelease(s->spare);
    s->spare = nullptr;
}

void session_finalize(vcf_object *obj) {
    auto *s = static_cast<vvt_decompression_session *>(obj);
    close_codec(s);
    if (s->format != nullptr) CFRelease(s->format);
    g_live.fetch_sub(1, std::memory_order_relaxed);
    delete s;
}

const vcf_class kSessionClass = {VCF_TYPE_DECOMPRESSION_SESSION, "VTDecompressionSession",
                                 session_finalize, nullptr, nullptr};

void put8(std::vector<uint8_t> &out, unsigned v) {
    out.push_back(static_cast<uint8_t>(v));
}
// High byte first, as both configuration records need: 0x1234 is written as 0x12, 0x34.
void put16(std::vector<uint8_t> &out, size_t v) {
    put8(out, static_cast<unsigned>(v >> 8) & 0xFF);
    put8(out, static_cast<unsigned>(v) & 0xFF);
}

// avcC: the form of H.264 parameter sets that goes with length-prefixed samples.
bool make_avcc(const vcm_format_description *desc, std::vector<uint8_t> &out) {
    const auto &sets = desc->parameter_sets;
    std::vector<const std::vector<uint8_t> *> sps, pps;
    // The low five bits of an H.264 unit's first byte are its type: 0x67 gives 7, a sequence set,
    // and 0x68 gives 8, a picture set. Whatever is not 7 is listed with the picture sets.
    for (const auto &set : sets)
        ((set[0] & 0x1F) == 7 ? sps : pps).push_back(&set);
    // The record holds the sequence set count in five bits and the picture set count in eight.
    if (sps.size() > 31 || pps.size() > 255) return false;
    const auto &first = *sps[0];
    put8(out, 1);
    put8(out, first.size() > 1 ? first[1] : 0); // profile
    put8(out, first.size() > 2 ? first[2] : 0); // compatibility
    put8(out, first.size() > 3 ? first[3] : 0); // level
    // The low two bits hold the length size minus one and the upper six are reserved ones: 4-byte
    // lengths give 0xFC | 3 = 0xFF. The decoder splits samples by this value, so it must match
    // their prefixes.
    put8(out, 0xFC | static_cast<unsigned>(desc->nal_length_size - 1));
    // Three reserved one bits above the five-bit count: a single set gives 0xE1.
    put8(out, 0xE0 | static_cast<unsigned>(sps.size()));
    for (const auto *set : sps) {
        // Each set is preceded by a 16-bit length, so a longer one cannot be described.
        if (set->size() > 0xFFFF) return false;
        put16(out, set->size());
        out.insert(out.end(), set->begin(), set->end());
    }
    put8(out, static_cast<unsigned>(pps.size()));
    for (const auto *set : pps) {
        if (set->size() > 0xFFFF) return false;
        put16(out, set->size());
        out.insert(out.end(), set->begin(), set->end());
    }
    return true;
}

// hvcC: the same for HEVC. The decoder reads only the length size and the arrays, so the
// profile fields stay zero.
bool make_hvcc(const vcm_format_description *desc, std::vector<uint8_t> &out) {
    put8(out, 1);
    for (int i = 0; i < 12; i++)
        put8(out, 0);   // profile, compatibility, constraints, level
    put16(out, 0xF000); // min_spatial_segmentation_idc
    put8(out, 0xFC);    // parallelismType
    put8(out, 0xFD);    // chroma format 1
    put8(out, 0xF8);    // luma bit depth - 8
    put8(out, 0xF8);    // chroma bit depth - 8
    put16(out, 0);      // average frame rate
    // The length size minus one sits in the low two bits; the frame rate and temporal layer bits
    // above it stay zero.
    put8(out, static_cast<unsigned>(desc->nal_length_size - 1));
    const auto &sets = desc->parameter_sets;
    put8(out, static_cast<unsigned>(sets.size()));
    // Every set gets an array of its own with a count of one, so sets of the same type need no
    // grouping and keep their order.
    for (const auto &set : sets) {
        if (set.size() > 0xFFFF) return false;
        // The top bit marks the array as complete and the low six bits are the unit type, taken
        // from bits 1 to 6 of the HEVC header: a first byte of 0x40 gives type 32 and writes 0xA0.
        put8(out, 0x80 | ((set[0] >> 1) & 0x3F));
        put16(out, 1);
        put16(out, set.size());
        out.insert(out.end(), set.begin(), set.end());
    }
    return true;
}

// On failure, whatever was already allocated stays on the session; Create then releases the
// session, and the finalizer frees it.
OSStatus open_codec(vvt_decompression_session *s, const vcm_format_description *desc) {
    std::vector<uint8_t> extradata;
    const AVCodec *decoder;
    if (desc->codec == kCMVideoCodecType_H264) {
        if (!make_avcc(desc, extradata)) return kVTParameterErr;
        decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
    } else {
        if (!make_hvcc(desc, extradata)) return kVTParameterErr;
        decoder = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    }
    if (decoder == nullptr) return kVTCouldNotFindVideoDecoderErr;
    s->codec = avcodec_alloc_context3(decoder);
    s->packet = av_packet_alloc();
    s->frame = av_frame_alloc();
    if (s->codec == nullptr || s->packet == nullptr || s->frame == nullptr)
        return kVTAllocationFailedErr;
    // The context takes ownership and frees this with libavutil, so it has to come from
    // av_mallocz. The zeroed padding is there because libavcodec's readers may run past the end of
    // the data.
    s->codec->extradata =
        static_cast<uint8_t *>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (s->codec->extradata == nullptr) return kVTAllocationFailedErr;
    memcpy(s->codec->extradata, extradata.data(), extradata.size());
    s->codec->extradata_size = static_cast<int>(extradata.size());
    // Frame threads would hold pictures back; slices run in parallel inside the call.
    s->codec->thread_type = FF_THREAD_SLICE;
    // Zero lets libavcodec choose the number of threads.
    s->codec->thread_count = 0;
    s->codec->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Makes libavcodec itself refuse oversized pictures; make_picture checks the same bound before
    // it allocates a pixel buffer. 8192 x 4352 is exactly the limit.
    s->codec->max_pixels = kMaxLumaSamples;
    if (avcodec_open2(s->codec, decoder, nullptr) < 0) return kVTVideoDecoderBadDataErr;
    return noErr;
}

// The picture format the session hands out for a decoded frame; 0 for none.
OSType picture_format(const AVFrame *f) {
    // The J formats below are full range by definition, so they set this whatever color_range
    // says.
    bool full = f->color_range == AVCOL_RANGE_JPEG;
    switch (f->format) {
    case AV_PIX_FMT_YUVJ420P:
        full = true;
        [[fallthrough]];
    case AV_PIX_FMT_YUV420P:
        return full ? kCVPixelFormatType_420YpCbCr8BiPlanarFullRange
                    : kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUV422P:
        return kCVPixelFormatType_422YpCbCr8;
    case AV_PIX_FMT_YUVJ444P:
        full = true;
        [[fallthrough]];
    case AV_PIX_FMT_YUV444P:
        return full ? kCVPixelFormatType_444YpCbCr8BiPlanarFullRange
                    : kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange;
    case AV_PIX_FMT_YUV420P10LE:
        return kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange;
    case AV_PIX_FMT_YUV422P10LE:
        return kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange;
    case AV_PIX_FMT_YUV444P10LE:
        return kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange;
    default:
        return 0;
    }
}

// Y copied, Cb and Cr interleaved into the second plane (8-bit samples, or 10-bit ones moved to
// the top of 16 bits as the 'x4..' formats hold them).
template <class T> void write_biplanar(const AVFrame *f, CVPixelBufferRef pb, int shift) {
    size_t w = CVPixelBufferGetWidthOfPlane(pb, 0), h = CVPixelBufferGetHeightOfPlane(pb, 0);
    auto *y = static_cast<uint8_t *>(CVPixelBufferGetBaseAddressOfPlane(pb, 0));
    size_t y_row = CVPixelBufferGetBytesPerRowOfPlane(pb, 0);
    for (size_t r = 0; r < h; r++) {
        // The row index is made signed before multiplying because linesize is a signed int and may
        // be negative for a picture stored bottom up.
        const T *src =
            reinterpret_cast<const T *>(f->data[0] + static_cast<ptrdiff_t>(r) * f->linesize[0]);
        T *dst = reinterpret_cast<T *>(y + r * y_row);
        // Unshifted rows are already in the output layout, so they are copied whole. Otherwise
        // each sample moves up: 10-bit 1023 shifted by 6 becomes 65472.
        if (shift == 0) {
            memcpy(dst, src, w * sizeof(T));
        } else {
            for (size_t x = 0; x < w; x++)
                dst[x] = static_cast<T>(src[x] << shift);
        }
    }
    // The chroma size comes from the pixel buffer's second plane, so the same loop serves 4:2:0,
    // 4:2:2 and 4:4:4.
    size_t cw = CVPixelBufferGetWidthOfPlane(pb, 1), ch = CVPixelBufferGetHeightOfPlane(pb, 1);
    auto *uv = static_cast<uint8_t *>(CVPixelBufferGetBaseAddressOfPlane(pb, 1));
    size_t uv_row = CVPixelBufferGetBytesPerRowOfPlane(pb, 1);
    for (size_t r = 0; r < ch; r++) {
        const T *u =
            reinterpret_cast<const T *>(f->data[1] + static_cast<ptrdiff_t>(r) * f->linesize[1]);
        const T *v =
            reinterpret_cast<const T *>(f->data[2] + static_cast<ptrdiff_t>(r) * f->linesize[2]);
        T *dst = reinterpret_cast<T *>(uv + r * uv_row);
        for (size_t x = 0; x < cw; x++) {
            dst[2 * x] = static_cast<T>(u[x] << shift);
            dst[2 * x + 1] = static_cast<T>(v[x] << shift);
        }
    }
}

// Packed 4:2:2: Cb Y0 Cr Y1 for each pair of pixels.
void write_2vuy(const AVFrame *f, CVPixelBufferRef pb) {
    size_t w = CVPixelBufferGetWidth(pb), h = CVPixelBufferGetHeight(pb);
    auto *base = static_cast<uint8_t *>(CVPixelBufferGetBaseAddress(pb));
    size_t row = CVPixelBufferGetBytesPerRow(pb);
    for (size_t r = 0; r < h; r++) {
        const uint8_t *y = f->data[0] + static_cast<ptrdiff_t>(r) * f->linesize[0];
        const uint8_t *u = f->data[1] + static_cast<ptrdiff_t>(r) * f->linesize[1];
        const uint8_t *v = f->data[2] + static_cast<ptrdiff_t>(r) * f->linesize[2];
        uint8_t *dst = base + r * row;
        // Covers whole pairs only. At width 5 it writes pixels 0 to 3, and the branch below writes
        // pixel 4.
        for (size_t x = 0; x < w / 2; x++) {
            dst[4 * x] = u[x];
            dst[4 * x + 1] = y[2 * x];
            dst[4 * x + 2] = v[x];
            dst[4 * x + 3] = y[2 * x + 1];
        }
        if (w & 1) { // the last pixel's pair has no second luma sample
            // At width 5, x is 2: bytes 8 to 11 get the third chroma pair, with y[4] in both luma
            // places.
            size_t x = w / 2;
            dst[4 * x] = u[x];
            dst[4 * x + 1] = y[2 * x];
            dst[4 * x + 2] = v[x];
            dst[4 * x + 3] = y[2 * x];
        }
    }
}

// A picture for the decoded frame, reusing the last one when the callback kept no reference.
CVPixelBufferRef make_picture(vvt_decompression_session *s, const AVFrame *f) {
    // Returns a buffer whose single reference belongs to the caller, or null for an unsupported
    // format, a size out of bounds or a failed allocation. Width is widened to 64 bits before
    // multiplying so that the product cannot overflow.
    OSType format = picture_format(f);
    if (format == 0 || f->width <= 0 || f->height <= 0 ||
        static_cast<int64_t>(f->width) * f->height > kMaxLumaSamples)
        return nullptr;
    auto w = static_cast<size_t>(f->width), h = static_cast<size_t>(f->height);
    CVPixelBufferRef pb = s->spare;
    // The reference moves from the session to pb, so releasing an unsuitable buffer below leaves
    // no dangling pointer behind.
    s->spare = nullptr;
    // A count above one means someone else still holds the picture, and writing into it would
    // change what they see. A change of format or size in the stream also forces a new buffer.
    if (pb != nullptr &&
        (CFGetRetainCount(pb) != 1 || CVPixelBufferGetPixelFormatType(pb) != format ||
         CVPixelBufferGetWidth(pb) != w || CVPixelBufferGetHeight(pb) != h)) {
        CVPixelBufferRelease(pb);
        pb = nullptr;
    }
    if (pb == nullptr &&
        CVPixelBufferCreate(nullptr, w, h, format, nullptr, &pb) != kCVReturnSuccess)
        return nullptr;
    switch (format) {
    case kCVPixelFormatType_422YpCbCr8:
        write_2vuy(f, pb);
        break;
    case kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange:
    case kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange:
    case kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange:
        // Ten-bit samples sit in the low bits of libavcodec's 16-bit words; 6 places move them to
        // the top.
        write_biplanar<uint16_t>(f, pb, 6);
        break;
    default:
        write_biplanar<uint8_t>(f, pb, 0);
        break;
    }
    return pb;
}

void call_back(vvt_decompression_session *s, void *frame_refcon, OSStatus status,
               CVPixelBufferRef pb) {
    // A missing picture is flagged as dropped whatever the status, so error callbacks carry the
    // flag too. The callback borrows pb and must retain it to keep it.
    VTDecodeInfoFlags flags = pb == nullptr ? kVTDecodeInfo_FrameDropped : 0;
    s->output.decompressionOutputCallback(s->output.decompressionOutputRefCon, frame_refcon, status,
                                          flags, pb, kCMTimeInvalid, kCMTimeInvalid);
}

// Decodes one access unit; the picture, or NULL when none came out.
CVPixelBufferRef decode(vvt_decompression_session *s, const uint8_t *data, size_t size) {
    // The packet's size field is an int, and an empty packet would tell libavcodec to start
    // draining instead of decoding.
    if (size == 0 || size > INT32_MAX) return nullptr;
    // The packet is not reference-counted, so libavcodec copies it into padded memory of its
    // own: the caller's bytes are neither read past their end nor kept.
    s->packet->data = const_cast<uint8_t *>(data);
    s->packet->size = static_cast<int>(size);
    int sent = avcodec_send_packet(s->codec, s->packet);
    // Clears the borrowed pointer whether or not the send worked, so the packet does not refer to
    // the caller's memory after this call.
    s->packet->data = nullptr;
    s->packet->size = 0;
    if (sent < 0) return nullptr;
    CVPixelBufferRef pb = nullptr;
    // Reads until the decoder has nothing more to give, so that it can accept the next packet. The
    // first picture is kept and further ones are discarded, as each sample gets one callback.
    while (avcodec_receive_frame(s->codec, s->frame) == 0) {
        if (pb == nullptr) pb = make_picture(s, s->frame);
        av_frame_unref(s->frame);
    }
    return pb;
}

} // namespace

// Create acts on the Require key; this one is not consulted when a session is made.
VCF_KEY(kVTVideoDecoderSpecification_EnableHardwareAcceleratedVideoDecoder);
VCF_KEY(kVTVideoDecoderSpecification_RequireHardwareAcceleratedVideoDecoder);

CFTypeID VTDecompressionSessionGetTypeID(void) {
    return VCF_TYPE_DECOMPRESSION_SESSION;
}

OSStatus VTDecompressionSessionCreate(CFAllocatorRef, CMVideoFormatDescriptionRef format,
                                      CFDictionaryRef selection, CFDictionaryRef,
                                      const VTDecompressionOutputCallbackRecord *output,
                                      VTDecompressionSessionRef *out) {
    // Once out is known to be valid it is cleared before the other checks, so a failed call leaves
    // null there.
    if (out == nullptr) return kVTParameterErr;
    *out = nullptr;
    if (format == nullptr || CFGetTypeID(format) != CMFormatDescriptionGetTypeID() ||
        output == nullptr || output->decompressionOutputCallback == nullptr)
        return kVTParameterErr;
    const auto *desc = static_cast<const vcm_format_description *>(format);
    if (desc->codec != kCMVideoCodecType_H264 && desc->codec != kCMVideoCodecType_HEVC)
        return kVTCouldNotFindVideoDecoderErr;
    if (selection != nullptr) {
        // Software decoding is used either way. The key makes creation fail when its value is a
        // true CFBoolean and the hardware answer for this codec is no; a value of another type is
        // ignored.
        const void *require = CFDictionaryGetValue(
            selection, kVTVideoDecoderSpecification_RequireHardwareAcceleratedVideoDecoder);
        if (require != nullptr && CFGetTypeID(require) == CFBooleanGetTypeID() &&
            CFBooleanGetValue(static_cast<CFBooleanRef>(require)) &&
            !vobrin_vt_hardware_decode_answer(desc->codec))
            return kVTCouldNotFindVideoDecoderErr;
    }
    vobrin_av_log_install();
    auto *s = vcf_new<vvt_decompression_session>(&kSessionClass);
    // Counted before open_codec can fail, because the release on that path runs the finalizer,
    // which subtracts one.
    g_live.fetch_add(1, std::memory_order_relaxed);
    s->format = static_cast<CMFormatDescriptionRef>(CFRetain(format));
    s->output = *output;
    OSStatus status = open_codec(s, desc);
    if (status != noErr) {
        CFRelease(s);
        return status;
    }
    *out = s;
    return noErr;
}

OSStatus VTDecompressionSessionDecodeFrame(VTDecompressionSessionRef s, CMSampleBufferRef sample,
                                           VTDecodeFrameFlags, void *frame_refcon,
                                           VTDecodeInfoFlags *info_out) {
    // Errors found before decoding come back as the return value with no callback. Once decoding
    // is tried, the result goes to the callback and the return value is noErr, even for bad data.
    if (info_out != nullptr) *info_out = 0;
    if (!vcf_is(s, &kSessionClass) || sample == nullptr ||
        CFGetTypeID(sample) != CMSampleBufferGetTypeID())
        return kVTParameterErr;
    if (s->invalid) return kVTInvalidSessionErr;

    // Taken before the sample's data is looked at, so the pending failure is used up even if this
    // call then ends with a parameter error.
    OSStatus fail = g_fail_status.exchange(0, std::memory_order_acq_rel);
    if (fail != 0 && g_fail_in_callback.load(std::memory_order_acquire) == 0) return fail;

    CMBlockBufferRef block = CMSampleBufferGetDataBuffer(sample);
    char *data = nullptr;
    size_t length = 0;
    if (block == nullptr || CMBlockBufferGetDataPointer(block, 0, nullptr, &length, &data) != noErr)
        return kVTParameterErr;
    size_t size = CMSampleBufferGetTotalSampleSize(sample);
    // Falls back to the whole block when the sample sizes are absent or claim more than the block
    // holds: a total of 900 in a 1000-byte block decodes 900 bytes, a total of 1200 decodes 1000.
    if (size == 0 || size > length) size = length;
    // Comes before the injected callback failure, so that sample is recorded as well; one refused
    // by the direct return above is not.
    if (g_record.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(g_sample_mutex);
        g_last_sample.assign(data, data + size);
    }

    if (fail != 0) {
        call_back(s, frame_refcon, fail, nullptr);
        return noErr;
    }
    CVPixelBufferRef pb = decode(s, reinterpret_cast<const uint8_t *>(data), size);
    call_back(s, frame_refcon,
              pb != nullptr ? OSStatus{noErr} : OSStatus{kVTVideoDecoderBadDataErr}, pb);
    if (pb != nullptr) {
        // Checked after the callback has had its chance to retain the picture. At one, the
        // reference is ours alone and moves to spare; otherwise ours is dropped and the other
        // holder keeps the picture alive.
        if (CFGetRetainCount(pb) == 1)
            s->spare = pb;
        else
            CVPixelBufferRelease(pb);
    }
    return noErr;
}

OSStatus VTDecompressionSessionWaitForAsynchronousFrames(VTDecompressionSessionRef s) {
    // DecodeFrame calls back before it returns, so there is nothing to wait for; an invalidated
    // session also gets noErr.
    return vcf_is(s, &kSessionClass) ? OSStatus{noErr} : OSStatus{kVTParameterErr};
}

void VTDecompressionSessionInvalidate(VTDecompressionSessionRef s) {
    // A repeated call does nothing. The flag makes later DecodeFrame calls return
    // kVTInvalidSessionErr before they touch the freed codec.
    if (!vcf_is(s, &kSessionClass) || s->invalid) return;
    s->invalid = true;
    close_codec(s);
}

void vobrin_vt_fail_next_decode(OSStatus status, int in_callback) {
    // The mode is stored before the status, so a decoding thread that picks up the new status also
    // sees the mode that goes with it. A status of 0 cancels a pending failure.
    g_fail_in_callback.store(in_callback, std::memory_order_release);
    g_fail_status.store(status, std::memory_order_release);
}

void vobrin_vt_record_samples(int on) {
    g_record.store(on, std::memory_order_release);
}

size_t vobrin_vt_last_sample(uint8_t *out, size_t capacity) {
    std::lock_guard<std::mutex> lock(g_sample_mutex);
    // Copies at most capacity bytes but returns the full size: with 1000 bytes recorded and room
    // for 64, it copies 64 and returns 1000. A null out just asks for the size.
    if (out != nullptr)
        memcpy(out, g_last_sample.data(),
               g_last_sample.size() < capacity ? g_last_sample.size() : capacity);
    return g_last_sample.size();
}

int64_t vobrin_vt_live_sessions(void) {
    return g_live.load(std::memory_order_relaxed);
}

/*
 * Compresses BGRA pixel buffers to H.264 through libavcodec's libx264, with one worker thread per
 * session. Callers check and queue frames; the worker takes them in order, converts each to NV12,
 * encodes it, repacks the units behind lengths and hands a sample buffer to the session's
 * callback. Properties are kept under the session mutex and copied by the worker before each
 * frame. Invalidation stops the worker, calls waiting frames back as dropped and joins the thread;
 * the last release then frees the session. Separate global state, under its own mutexes or
 * atomics, alters single outputs and records what the newest session was given.
 */
#include "VideoToolbox/VTCompressionSession.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "CoreFoundation/cf_object.h"
#include "VideoToolbox/VideoToolbox.h"
#include "VideoToolbox/av_log.h"

VCF_KEY(kVTVideoEncoderSpecification_EnableHardwareAcceleratedVideoEncoder);
VCF_KEY(kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder);
VCF_KEY(kVTCompressionPropertyKey_MaxFrameDelayCount);
VCF_KEY(kVTCompressionPropertyKey_RealTime);
VCF_KEY(kVTCompressionPropertyKey_AllowFrameReordering);
VCF_KEY(kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration);
VCF_KEY(kVTCompressionPropertyKey_AverageBitRate);
VCF_KEY(kVTCompressionPropertyKey_MaxKeyFrameInterval);
VCF_KEY(kVTCompressionPropertyKey_ExpectedFrameRate);
VCF_KEY(kVTCompressionPropertyKey_ProfileLevel);
VCF_KEY(kVTCompressionPropertyKey_DataRateLimits);
// The one profile level that VTSessionSetProperty accepts; open_encoder sets level 51 and the high
// profile to match.
VCF_KEY(kVTProfileLevel_H264_High_5_1);

namespace {

// At most this many frames wait for the worker; more would only add latency.
constexpr size_t kQueueLimit = 4;
// The largest VBV buffer: no access unit can then come near the 2 MiB output buffers.
constexpr int64_t kMaxBufferBits = 12'000'000;
// Chosen by the encode benchmark: on one core only ultrafast leaves headroom over 60 frames/s at
// 1080p (superfast stays below); the 8x8 transform is kept on, so the stream stays High profile.
constexpr const char *kDefaultPreset = "ultrafast";

// -1 for no answer given, else 0 or 1. Only 0 has an effect: it refuses sessions that require
// hardware encoding.
std::atomic<int> g_hardware{-1};
// Raised when a session is created and lowered in session_delete, so a session waiting for its
// worker to finish still counts.
std::atomic<int64_t> g_live{0};

// Seams on the next output, each taken once.
std::mutex g_seam_mutex;
int g_delay_ms = 0;
bool g_drop = false;
OSStatus g_fail = 0;
// Negative means no request, because 0 is a size that can be asked for.
int64_t g_synthetic = -1;
std::string g_preset;

// The trace of the last session made.
std::mutex g_trace_mutex;
// Compared by address only and never dereferenced, so it needs no reference to the session.
const void *g_traced = nullptr;
// Kept for the life of the process (the values stay retained until the next session).
std::vector<std::pair<std::string, CFTypeRef>> &g_properties =
    *new std::vector<std::pair<std::string, CFTypeRef>>();
std::vector<CMTime> &g_submitted = *new std::vector<CMTime>();

// Microseconds spent on the last encoded frame of whichever session stored last. The three are
// stored separately, so a reader may see values of two different frames.
std::atomic<double> g_cost_convert{0}, g_cost_encode{0}, g_cost_package{0};

double now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// Holds one reference to the buffer from VTCompressionSessionEncodeFrame on. It is given back
// after the frame's callback, in encode_one or, for frames left at invalidation, at the end of
// run_worker.
struct pending_frame {
    CVPixelBufferRef buffer; // retained
    CMTime pts;
    void *refcon;
};

// What the properties ask of the encoder; copied to the worker before each frame.
struct rate_settings {
    int64_t average = 0;    // bits/s, 0: the encoder's default
    // Set together with limit_seconds; apply_rates uses the pair only when both are above 0.
    int64_t limit_bits = 0; // of the tightest data-rate limit, 0: none
    double limit_seconds = 0;
    // Read when the encoder is opened, both for the time base and to turn keyint_seconds into
    // frames.
    double fps = 60;
    int64_t keyint = 0;        // frames, 0: no limit
    double keyint_seconds = 0; // 0: no limit
};

} // namespace

// The size, callback, refcon, pool and preset are filled in before the worker starts and stay as
// they are, so they are read without the lock. The mutex guards the queue, the three flags and the
// settings. The encoder fields belong to the worker, and session_delete touches them only once the
// worker is done.
struct vvt_compression_session : vcf_object {
    int32_t width = 0, height = 0;
    VTCompressionOutputCallback callback = nullptr;
    void *refcon = nullptr;
    CVPixelBufferPoolRef pool = nullptr;
    std::string preset;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<pending_frame> queue;
    // Ends the worker's loop, while invalidated makes the public calls refuse; both are set in the
    // same locked step.
    bool stopping = false;
    bool invalidated = false;
    bool delete_on_exit = false; // the last reference went on the worker itself
    rate_settings settings;
    std::thread worker;

    // The worker's own.
    AVCodecContext *enc = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *packet = nullptr;
    // Made once when the encoder opens and then shared by all samples of the session.
    CMFormatDescriptionRef format = nullptr;
    // A failed open is not tried again: later frames are called back with
    // kVTVideoEncoderMalfunctionErr.
    bool open_failed = false;
    std::vector<uint8_t> units; // the sample's bytes, each unit behind a 4-byte length
};

namespace {

// Also clears up after an open that stopped halfway. The libavcodec calls accept null members and
// reset the pointers, and encode_one relies on enc being null afterwards. CFRelease does not take
// null, hence the test.
void close_encoder(vvt_compression_session *s) {
    avcodec_free_context(&s->enc);
    av_frame_free(&s->frame);
    av_packet_free(&s->packet);
    if (s->format) CFRelease(s->format);
    s->format = nullptr;
}

// The thread must be joined or detached before this, since destroying a joinable std::thread ends
// the process.
void session_delete(vvt_compression_session *s) {
    close_encoder(s);
    CVPixelBufferPoolRelease(s->pool);
    g_live.fetch_sub(1, std::memory_order_relaxed);
    delete s;
}

void run_worker(vvt_compression_session *s);

// The last release can come from any thread. Elsewhere the worker is joined and the session
// deleted at once; on the worker itself a join would wait for itself, so deletion is left to
// run_worker through delete_on_exit.
void session_finalize(vcf_object *obj) {
    auto *s = static_cast<vvt_compression_session *>(obj);
    if (std::this_thread::get_id() == s->worker.get_id()) {
        // Released from its own callback: the worker ends the session when it returns.
        std::lock_guard<std::mutex> lock(s->mutex);
        s->stopping = s->invalidated = s->delete_on_exit = true;
        // The thread object is destroyed by the worker's own session_delete, so it must no longer
        // be joinable by then.
        s->worker.detach();
        return;
    }
    VTCompressionSessionInvalidate(s);
    session_delete(s);
}

const vcf_class kSessionClass = {VCF_TYPE_COMPRESSION_SESSION, "VTCompressionSession",
                                 session_finalize, nullptr, nullptr};

// Gives null for an object that is not a compression session; the public functions test for that
// before touching any field.
vvt_compression_session *from(CFTypeRef cf) {
    return vcf_is(cf, &kSessionClass) ? static_cast<vvt_compression_session *>(vcf_obj_mut(cf))
                                      : nullptr;
}

// Integer and floating-point numbers alike arrive as a double. A null or an object of another type
// gives false, which the callers turn into a parameter error.
bool number_value(CFTypeRef value, double *out) {
    if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID()) return false;
    return CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberFloat64Type, out);
}

// Leaves out untouched on failure. A CFNumber is not taken for a boolean.
bool bool_value(CFTypeRef value, bool *out) {
    if (value == nullptr || CFGetTypeID(value) != CFBooleanGetTypeID()) return false;
    *out = CFBooleanGetValue(static_cast<CFBooleanRef>(value));
    return true;
}

// ---- BGRA to NV12, BT.709 limited range, chroma as the average of each 2 x 2 block ----
// Coefficients scaled by 2^16; each chroma row sums to 0 so that grey stays at 128 exactly.
constexpr int32_t kYR = 11966, kYG = 40254, kYB = 4064;
constexpr int32_t kUR = -6596, kUG = -22188, kUB = 28784;
constexpr int32_t kVR = 28784, kVG = -26145, kVB = -2639;
static_assert(kUR + kUG + kUB == 0 && kVR + kVG + kVB == 0);

// p points at B, G, R, A. The three weights sum to 56284, so white gives 56284 * 255 / 65536 = 219
// plus 16, that is 235, and black gives 16; 1 << 15 rounds to nearest.
inline uint8_t luma(const uint8_t *p) {
    return uint8_t((kYR * p[2] + kYG * p[1] + kYB * p[0] + (16 << 16) + (1 << 15)) >> 16);
}

// src: w x h BGRA; dst: the frame at the even size, the last column and row repeated.
void bgra_to_nv12(const uint8_t *src, size_t src_stride, int w, int h, AVFrame *dst) {
    // The even size set by open_encoder, at most one more than w and h, so the loops may step by
    // two without running past the planes.
    const int W = dst->width, H = dst->height;
    for (int y = 0; y < H; y += 2) {
        // Clamping to h - 1 repeats the last row: with h = 5 the block at y = 4 reads row 4 twice
        // and never row 5, which the source does not have.
        const uint8_t *r0 = src + size_t(std::min(y, h - 1)) * src_stride;
        const uint8_t *r1 = src + size_t(std::min(y + 1, h - 1)) * src_stride;
        uint8_t *y0 = dst->data[0] + size_t(y) * dst->linesize[0];
        uint8_t *y1 = y0 + dst->linesize[0];
        uint8_t *uv = dst->data[1] + size_t(y / 2) * dst->linesize[1];
        for (int x = 0; x < W; x += 2) {
            // Byte offsets of the two columns, clamped in the same way: with w = 5 and x = 4 both
            // are 16.
            const int c0 = std::min(x, w - 1) * 4, c1 = std::min(x + 1, w - 1) * 4;
            const uint8_t *a = r0 + c0, *b = r0 + c1, *c = r1 + c0, *d = r1 + c1;
            y0[x] = luma(a), y0[x + 1] = luma(b), y1[x] = luma(c), y1[x + 1] = luma(d);
            const int32_t B = a[0] + b[0] + c[0] + d[0], G = a[1] + b[1] + c[1] + d[1],
                          R = a[2] + b[2] + c[2] + d[2];
            // B, G and R are sums of four pixels, so the shift is 16 for the weights and 2 for the
            // average. Pure blue has B = 1020, and 28784 * 1020 / 2^18 is just under 112, which
            // rounds to U = 240.
            uv[x] = uint8_t((kUR * R + kUG * G + kUB * B + (128 << 18) + (1 << 17)) >> 18);
            uv[x + 1] = uint8_t((kVR * R + kVG * G + kVB * B + (128 << 18) + (1 << 17)) >> 18);
        }
    }
}

// ---- the encoder ----

void apply_rates(AVCodecContext *enc, const rate_settings &r) {
    // Without an average set, 10 Mbit/s is used.
    int64_t average = r.average > 0 ? r.average : 10'000'000;
    // With no data-rate limit the peak equals the average and the buffer holds one second of it.
    int64_t max_rate = average, buffer = average;
    if (r.limit_bits > 0 && r.limit_seconds > 0) {
        // Half a window of buffer: a burst (or the fill left from a higher limit) can then add
        // at most half the limit to any window, and a new limit holds within a window or two.
        max_rate = int64_t(double(r.limit_bits) / r.limit_seconds);
        buffer = r.limit_bits / 2;
    }
    enc->rc_max_rate = std::max<int64_t>(max_rate, 1000);
    enc->rc_buffer_size = int(std::clamp<int64_t>(buffer, 1000, kMaxBufferBits));
    // The average may not exceed the peak. A limit of 500,000 bytes in 1 s arrives as 4,000,000
    // bits: peak 4,000,000 bits/s, buffer 2,000,000 bits, and the default average of 10,000,000 is
    // cut to 4,000,000.
    enc->bit_rate = std::min(average, enc->rc_max_rate);
}

// Runs on the worker at the first frame, so properties set before then shape the encoder. On false
// it may leave some objects allocated; encode_one then calls close_encoder.
bool open_encoder(vvt_compression_session *s, const rate_settings &r) {
    vobrin_av_log_install();
    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) return false;
    s->enc = avcodec_alloc_context3(codec);
    s->frame = av_frame_alloc();
    s->packet = av_packet_alloc();
    if (!s->enc || !s->frame || !s->packet) return false;
    AVCodecContext *enc = s->enc;
    // 4:2:0 needs even sizes: the odd last column or row is repeated.
    enc->width = (s->width + 1) & ~1;
    // 1079 becomes 1080, while 1080 stays, as 1081 & ~1 is 1080.
    enc->height = (s->height + 1) & ~1;
    enc->pix_fmt = AV_PIX_FMT_NV12;
    // libx264 gets a whole frame rate: 29.97 becomes 30, and a rate below 1 or above 240 is
    // brought to that bound.
    int fps = int(std::lround(std::clamp(r.fps, 1.0, 240.0)));
    enc->time_base = AVRational{1, fps};
    enc->framerate = AVRational{fps, 1};
    apply_rates(enc, r);
    // One thread: one slice per picture and no frame delay.
    enc->thread_count = 1;
    // Without B-frames output order is input order, so the packet received in encode_one belongs
    // to the frame just sent.
    enc->max_b_frames = 0;
    enc->level = 51;
    // Puts the parameter sets into extradata, where the scan below looks for them, instead of in
    // front of key frames.
    enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    enc->color_primaries = AVCOL_PRI_BT709;
    enc->color_trc = AVCOL_TRC_BT709;
    enc->colorspace = AVCOL_SPC_BT709;
    enc->color_range = AVCOL_RANGE_MPEG;
    int64_t keyint = r.keyint;
    // The shorter of the two key-frame limits wins. At 60 frames/s, 2 s is 120 frames; with a
    // frame limit of 90 the result is 90, and with none it is 120.
    if (r.keyint_seconds > 0) {
        int64_t by_time = std::max<int64_t>(1, std::llround(r.keyint_seconds * fps));
        keyint = keyint > 0 ? std::min(keyint, by_time) : by_time;
    }
    // Scene-cut key frames and lookahead are off, so key frames follow keyint alone and no frame
    // is held back to look at later ones.
    std::string params =
        "keyint=" + (keyint > 0 ? std::to_string(keyint) : std::string("infinite")) +
        ":scenecut=0:rc-lookahead=0:sync-lookahead=0:sliced-threads=0:threads=1"
        ":bframes=0:8x8dct=1:aud=0:repeat-headers=0";
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "preset", s->preset.c_str(), 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    av_dict_set(&opts, "profile", "high", 0);
    av_dict_set(&opts, "x264-params", params.c_str(), 0);
    int rc = avcodec_open2(enc, codec, &opts);
    // avcodec_open2 leaves options it did not use in the dictionary, so it is freed before the
    // result is tested.
    av_dict_free(&opts);
    if (rc < 0) return false;
    s->frame->format = AV_PIX_FMT_NV12;
    s->frame->width = enc->width;
    s->frame->height = enc->height;
    // The buffer's size is worked out from the format, width and height, so these must be set
    // first.
    if (av_frame_get_buffer(s->frame, 64) < 0) return false;

    // The SPS and PPS travel in the format description only.
    const uint8_t *sets[2] = {nullptr, nullptr};
    size_t sizes[2] = {0, 0};
    const uint8_t *p = enc->extradata, *end = enc->extradata + enc->extradata_size;
    // Walks the start codes 00 00 01 in extradata; a start code counts only if at least one byte
    // follows it.
    while (p + 3 < end) {
        if (p[0] == 0 && p[1] == 0 && p[2] == 1) {
            const uint8_t *unit = p + 3, *q = unit;
            while (q + 2 < end && !(q[0] == 0 && q[1] == 0 && q[2] == 1))
                ++q;
            if (q + 2 >= end) q = end;
            const uint8_t *stop = q;
            // A four-byte start code leaves its first zero at the end of the unit before it. A
            // unit itself never ends in a zero byte, so trimming loses nothing.
            while (stop > unit && stop[-1] == 0)
                --stop;
            // The low five bits of the first byte are the unit type: 0x67 gives 7, a sequence
            // parameter set, and 0x68 gives 8, a picture parameter set.
            int type = unit < end ? (unit[0] & 0x1f) : 0;
            // The first set of each kind is taken. The pointers go straight into extradata, which
            // stays in place until the format description is made below.
            if (type == 7 && !sets[0]) sets[0] = unit, sizes[0] = size_t(stop - unit);
            if (type == 8 && !sets[1]) sets[1] = unit, sizes[1] = size_t(stop - unit);
            p = q;
        } else {
            ++p;
        }
    }
    if (!sets[0] || !sets[1]) return false;
    // The 4 is the size of the length in front of each unit and must agree with what package
    // writes.
    return CMVideoFormatDescriptionCreateFromH264ParameterSets(nullptr, 2, sets, sizes, 4,
                                                               &s->format) == noErr;
}

// The packet's units without SEI, AUD and parameter sets, each behind a 4-byte length.
void package(vvt_compression_session *s, const uint8_t *data, size_t size) {
    // The vector keeps its capacity, so later frames can reuse the memory.
    s->units.clear();
    const uint8_t *p = data, *end = data + size;
    while (p + 3 <= end) {
        if (!(p[0] == 0 && p[1] == 0 && p[2] == 1)) {
            ++p;
            continue;
        }
        const uint8_t *unit = p + 3, *q = unit;
        while (q + 3 <= end && !(q[0] == 0 && q[1] == 0 && q[2] == 1))
            ++q;
        if (q + 3 > end) q = end;
        const uint8_t *stop = q;
        while (stop > unit && stop[-1] == 0)
            --stop; // the next start code's leading zero
        // Moves on before the tests below, so that a unit left out does not stop the scan from
        // advancing.
        p = q;
        if (stop == unit) continue;
        int type = unit[0] & 0x1f;
        if (type == 6 || type == 9 || type == 7 || type == 8) continue;
        uint32_t n = uint32_t(stop - unit);
        // Big-endian, as H.264 in sample buffers requires: a unit of 300 bytes gets 0, 0, 1, 44.
        const uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        s->units.insert(s->units.end(), len, len + 4);
        s->units.insert(s->units.end(), unit, stop);
    }
}

// Returns a sample the caller must release, or null on failure. The bytes are copied because
// s->units is overwritten by the next frame.
CMSampleBufferRef make_sample(vvt_compression_session *s, const uint8_t *bytes, size_t size,
                              CMTime pts, bool key) {
    CMBlockBufferRef block = nullptr;
    // With no memory passed in, the flag makes the block allocate its size at once, so the pointer
    // fetched below can be written to.
    if (CMBlockBufferCreateWithMemoryBlock(nullptr, nullptr, size, kCFAllocatorDefault, nullptr, 0,
                                           size, kCMBlockBufferAssureMemoryNowFlag,
                                           &block) != noErr)
        return nullptr;
    char *dst = nullptr;
    if (size > 0 && CMBlockBufferGetDataPointer(block, 0, nullptr, nullptr, &dst) == noErr)
        memcpy(dst, bytes, size);
    // Duration and decode time are left invalid; with no reordering the presentation time is
    // enough.
    CMSampleTimingInfo timing = {kCMTimeInvalid, pts, kCMTimeInvalid};
    CMSampleBufferRef sample = nullptr;
    OSStatus rc = CMSampleBufferCreate(nullptr, block, true, nullptr, nullptr, s->format, 1, 1,
                                       &timing, 1, &size, &sample);
    // The sample holds its own reference to the block, so this one is dropped whether or not the
    // sample was made.
    CFRelease(block);
    if (rc != noErr) return nullptr;
    CFArrayRef attachments = CMSampleBufferGetSampleAttachmentsArray(sample, true);
    // A sample without this attachment counts as a sync sample, so only the others are marked.
    if (!key && attachments && CFArrayGetCount(attachments) > 0) {
        auto *dict = static_cast<CFMutableDictionaryRef>(
            const_cast<void *>(CFArrayGetValueAtIndex(attachments, 0)));
        CFDictionarySetValue(dict, kCMSampleAttachmentKey_NotSync, kCFBooleanTrue);
    }
    return sample;
}

// Runs on the worker with the session mutex free. Whatever happens on the way, it ends in one
// callback and one release of the frame's buffer.
void encode_one(vvt_compression_session *s, const pending_frame &f, const rate_settings &r) {
    int delay = 0;
    bool drop = false;
    OSStatus fail = 0;
    int64_t synthetic = -1;
    {
        // Swapping with the neutral values takes and resets the requests in one locked step, so
        // each alters a single output, that of the session whose worker comes first.
        std::lock_guard<std::mutex> lock(g_seam_mutex);
        std::swap(delay, g_delay_ms);
        std::swap(drop, g_drop);
        std::swap(fail, g_fail);
        std::swap(synthetic, g_synthetic);
    }
    OSStatus status = noErr;
    CMSampleBufferRef sample = nullptr;
    if (s->enc == nullptr && !s->open_failed && !open_encoder(s, r)) {
        s->open_failed = true;
        close_encoder(s);
    }
    if (s->enc == nullptr) {
        status = kVTVideoEncoderMalfunctionErr;
    } else {
        // Only the rates follow later property changes; the frame rate and the key-frame interval
        // stay as they were when the encoder was opened.
        apply_rates(s->enc, r); // read again by the encoder before this frame
        double t0 = now_us();
        CVPixelBufferLockBaseAddress(f.buffer, kCVPixelBufferLock_ReadOnly);
        // The encoder may still hold a reference to the picture; in that case the frame gets a
        // fresh buffer, so the old pixels are not written over.
        if (av_frame_make_writable(s->frame) >= 0)
            bgra_to_nv12(static_cast<const uint8_t *>(CVPixelBufferGetBaseAddress(f.buffer)),
                         CVPixelBufferGetBytesPerRow(f.buffer),
                         int(CVPixelBufferGetWidth(f.buffer)),
                         int(CVPixelBufferGetHeight(f.buffer)), s->frame);
        CVPixelBufferUnlockBaseAddress(f.buffer, kCVPixelBufferLock_ReadOnly);
        s->frame->pts = f.pts.value;
        double t1 = now_us();
        // One frame in must give one packet out, which the zero-latency settings provide. Any
        // other answer, even a request for more input, counts as a malfunction.
        bool got = avcodec_send_frame(s->enc, s->frame) >= 0 &&
                   avcodec_receive_packet(s->enc, s->packet) >= 0;
        double t2 = now_us();
        if (!got) {
            status = kVTVideoEncoderMalfunctionErr;
        } else {
            bool key = (s->packet->flags & AV_PKT_FLAG_KEY) != 0;
            package(s, s->packet->data, size_t(s->packet->size));
            // Comes after package, which has copied what it needs out of the packet.
            av_packet_unref(s->packet);
            if (synthetic >= 0) {
                // One unit of the asked size behind its length: a P slice of filler bytes.
                size_t n = size_t(synthetic);
                s->units.assign(n, 0x5a);
                // For a size of 100 the length reads 0, 0, 0, 96 and the unit starts with 0x41,
                // whose low bits give type 1. Below 4 bytes there is no room for a length, so only
                // filler is left.
                if (n >= 4) {
                    uint32_t l = uint32_t(n - 4);
                    s->units[0] = uint8_t(l >> 24), s->units[1] = uint8_t(l >> 16);
                    s->units[2] = uint8_t(l >> 8), s->units[3] = uint8_t(l);
                    if (n > 4) s->units[4] = 0x41;
                }
                // The replaced content is not a key frame, even if the packet was one.
                key = false;
            }
            sample = make_sample(s, s->units.data(), s->units.size(), f.pts, key);
            if (sample == nullptr) status = kVTAllocationFailedErr;
        }
        g_cost_convert.store(t1 - t0, std::memory_order_relaxed);
        g_cost_encode.store(t2 - t1, std::memory_order_relaxed);
        g_cost_package.store(now_us() - t2, std::memory_order_relaxed);
    }
    // Sleeps after the encoding and outside the measured times. The queue can fill up meanwhile,
    // as this thread is the one that empties it.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    VTEncodeInfoFlags flags = kVTEncodeInfo_Asynchronous;
    // A requested failure replaces even an error from the encoder.
    if (fail != 0) status = fail;
    // The callback gets a sample only for a frame that was neither dropped nor failed.
    if (drop || status != noErr) {
        if (sample) CFRelease(sample);
        sample = nullptr;
    }
    if (drop && status == noErr) flags |= kVTEncodeInfo_FrameDropped;
    // No lock is held here, so the callback may set properties or submit frames. It may even
    // release the session: s then lives on until run_worker returns.
    s->callback(s->refcon, f.refcon, status, flags, sample);
    // The worker's reference ends here; a callback that wants the sample for longer must retain
    // it.
    if (sample) CFRelease(sample);
    CVPixelBufferRelease(f.buffer);
}

void run_worker(vvt_compression_session *s) {
    // Named, so that what the encoding costs can be told apart from its caller's work.
    pthread_setname_np(pthread_self(), "vt-compress");
    std::unique_lock<std::mutex> lock(s->mutex);
    for (;;) {
        // The condition is tested under the lock, so a frame or a stop that came before the wait
        // is not missed.
        s->changed.wait(lock, [s] { return s->stopping || !s->queue.empty(); });
        // Tested before the queue, so frames still waiting at invalidation are not encoded.
        if (s->stopping) break;
        pending_frame f = s->queue.front();
        s->queue.pop_front();
        // A copy, so that a property set during the encoding takes effect from the next frame.
        rate_settings r = s->settings;
        lock.unlock();
        encode_one(s, f, r);
        lock.lock();
    }
    // Invalidated: each frame still waiting is called back as dropped.
    std::deque<pending_frame> left;
    // Moves the waiting frames out, so that their callbacks can run without the lock.
    left.swap(s->queue);
    bool remove = s->delete_on_exit;
    lock.unlock();
    for (const pending_frame &f : left) {
        s->callback(s->refcon, f.refcon, noErr, kVTEncodeInfo_FrameDropped, nullptr);
        CVPixelBufferRelease(f.buffer);
    }
    // True only after session_finalize ran on this thread and detached it. Nothing may use s after
    // this.
    if (remove) session_delete(s);
}

// Retains the value until the next session is created. VTSessionSetProperty calls it with the
// session mutex held, so g_trace_mutex is the inner lock of the two.
void trace_property(vvt_compression_session *s, CFStringRef key, CFTypeRef value) {
    std::lock_guard<std::mutex> lock(g_trace_mutex);
    if (g_traced != s) return;
    g_properties.emplace_back(CFStringGetCStringPtr(key, kCFStringEncodingUTF8), CFRetain(value));
}

} // namespace

CFTypeID VTCompressionSessionGetTypeID(void) {
    return VCF_TYPE_COMPRESSION_SESSION;
}

OSStatus VTCompressionSessionCreate(CFAllocatorRef, int32_t width, int32_t height,
                                    CMVideoCodecType codecType, CFDictionaryRef selection,
                                    CFDictionaryRef attrs, CFAllocatorRef,
                                    VTCompressionOutputCallback callback, void *refcon,
                                    VTCompressionSessionRef *out) {
    if (out == nullptr) return kVTParameterErr;
    *out = nullptr;
    // Comes after *out is cleared, so a refused call leaves the caller with null.
    if (codecType != kCMVideoCodecType_H264) return kVTCouldNotFindVideoEncoderErr;
    if (width < 1 || height < 1 || width > 8192 || height > 8192 || callback == nullptr)
        return kVTParameterErr;
    bool require = false;
    if (selection != nullptr) {
        const void *v = CFDictionaryGetValue(
            selection, kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder);
        // A missing key leaves require false, but a value that is not a boolean is an error.
        if (v != nullptr && !bool_value(v, &require)) return kVTParameterErr;
    }
    if (require && g_hardware.load(std::memory_order_acquire) == 0)
        return kVTCouldNotFindVideoEncoderErr;

    // The pool's buffers have the session's size; the attributes may only agree with it.
    CFMutableDictionaryRef pool_attrs = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    int32_t format = kCVPixelFormatType_32BGRA;
    // Only the pixel format is read from the attributes; the width and height come from the
    // arguments.
    if (attrs != nullptr) {
        const void *f = CFDictionaryGetValue(attrs, kCVPixelBufferPixelFormatTypeKey);
        if (f != nullptr &&
            !CFNumberGetValue(static_cast<CFNumberRef>(f), kCFNumberSInt32Type, &format)) {
            CFRelease(pool_attrs);
            return kVTParameterErr;
        }
    }
    CFNumberRef w = CFNumberCreate(nullptr, kCFNumberSInt32Type, &width);
    CFNumberRef h = CFNumberCreate(nullptr, kCFNumberSInt32Type, &height);
    CFNumberRef fmt = CFNumberCreate(nullptr, kCFNumberSInt32Type, &format);
    CFDictionarySetValue(pool_attrs, kCVPixelBufferWidthKey, w);
    CFDictionarySetValue(pool_attrs, kCVPixelBufferHeightKey, h);
    CFDictionarySetValue(pool_attrs, kCVPixelBufferPixelFormatTypeKey, fmt);
    // The dictionary retains its values through the CFType callbacks, so the local references can
    // go.
    CFRelease(w);
    CFRelease(h);
    CFRelease(fmt);
    CVPixelBufferPoolRef pool = nullptr;
    CVReturn prc = CVPixelBufferPoolCreate(nullptr, nullptr, pool_attrs, &pool);
    CFRelease(pool_attrs);
    if (prc != kCVReturnSuccess) return kVTParameterErr;

    auto *s = vcf_new<vvt_compression_session>(&kSessionClass);
    s->width = width;
    s->height = height;
    s->callback = callback;
    s->refcon = refcon;
    s->pool = pool;
    {
        std::lock_guard<std::mutex> lock(g_seam_mutex);
        // Copied here, so a preset set later affects only sessions created after it.
        s->preset = g_preset.empty() ? kDefaultPreset : g_preset;
    }
    g_live.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(g_trace_mutex);
        // Ends the life of the values handed out by vobrin_vt_property_value.
        for (auto &p : g_properties)
            CFRelease(p.second);
        g_properties.clear();
        g_submitted.clear();
        g_traced = s;
    }
    // Started last, because run_worker reads the session's fields as soon as it runs.
    s->worker = std::thread(run_worker, s);
    *out = s;
    return noErr;
}

// The lock is held throughout, so the worker copies the settings either before or after a change.
// A refused value changes no setting and is not traced.
OSStatus VTSessionSetProperty(VTSessionRef session, CFStringRef key, CFTypeRef value) {
    vvt_compression_session *s = from(session);
    if (s == nullptr || key == nullptr) return kVTParameterErr;
    double n = 0;
    bool b = false;
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->invalidated) return kVTInvalidSessionErr;
    rate_settings &r = s->settings;
    if (CFEqual(key, kVTCompressionPropertyKey_RealTime) ||
        CFEqual(key, kVTCompressionPropertyKey_AllowFrameReordering)) {
        // This encoder is always real time and never reorders.
        if (!bool_value(value, &b)) return kVTParameterErr;
    } else if (CFEqual(key, kVTCompressionPropertyKey_MaxFrameDelayCount)) {
        // Checked to be a number but not used: the queue limit is fixed.
        if (!number_value(value, &n)) return kVTParameterErr;
    } else if (CFEqual(key, kVTCompressionPropertyKey_MaxKeyFrameInterval)) {
        // 0 is allowed and means no limit.
        if (!number_value(value, &n) || n < 0) return kVTParameterErr;
        r.keyint = int64_t(n);
    } else if (CFEqual(key, kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration)) {
        if (!number_value(value, &n) || n < 0) return kVTParameterErr;
        r.keyint_seconds = n;
    } else if (CFEqual(key, kVTCompressionPropertyKey_AverageBitRate)) {
        if (!number_value(value, &n) || n < 0 || n > 1e10) return kVTParameterErr;
        r.average = int64_t(n);
    } else if (CFEqual(key, kVTCompressionPropertyKey_ExpectedFrameRate)) {
        if (!number_value(value, &n) || n < 0 || n > 1000) return kVTParameterErr;
        // 0 is accepted and keeps the rate that was set before.
        if (n > 0) r.fps = n;
    } else if (CFEqual(key, kVTCompressionPropertyKey_ProfileLevel)) {
        if (value == nullptr || !CFEqual(value, kVTProfileLevel_H264_High_5_1))
            return kVTParameterErr;
    } else if (CFEqual(key, kVTCompressionPropertyKey_DataRateLimits)) {
        if (value == nullptr || CFGetTypeID(value) != CFArrayGetTypeID()) return kVTParameterErr;
        auto array = static_cast<CFArrayRef>(value);
        CFIndex count = CFArrayGetCount(array);
        // The array holds pairs of bytes and seconds, so an odd count or an empty array is
        // refused.
        if (count < 2 || count % 2 != 0) return kVTParameterErr;
        int64_t best_bits = 0;
        double best_seconds = 0, best_rate = 0;
        for (CFIndex i = 0; i < count; i += 2) {
            double bytes, seconds;
            if (!number_value(CFArrayGetValueAtIndex(array, i), &bytes) ||
                !number_value(CFArrayGetValueAtIndex(array, i + 1), &seconds) || bytes <= 0 ||
                seconds <= 0 || bytes > 1e10)
                return kVTParameterErr;
            double rate = bytes * 8 / seconds;
            // Keeps the pair with the lowest rate. 1,000,000 bytes in 1 s is 8 Mbit/s and
            // 1,500,000 bytes in 2 s is 6 Mbit/s, so the second is kept, as 12,000,000 bits over 2
            // s. A best_rate of 0 means none yet, as accepted values are positive.
            if (best_rate == 0 || rate < best_rate)
                best_rate = rate, best_bits = int64_t(bytes * 8), best_seconds = seconds;
        }
        // Stored only after the whole array was found valid, so a bad later pair leaves the old
        // limit in force.
        r.limit_bits = best_bits;
        r.limit_seconds = best_seconds;
    } else {
        return kVTPropertyNotSupportedErr;
    }
    // Reached for each accepted property, including those that have no effect on the encoder.
    trace_property(s, key, value);
    return noErr;
}

CVPixelBufferPoolRef VTCompressionSessionGetPixelBufferPool(VTCompressionSessionRef session) {
    vvt_compression_session *s = from(session);
    if (s == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(s->mutex);
    // The pool is borrowed from the session, which releases it only in session_delete.
    return s->invalidated ? nullptr : s->pool;
}

// Returns once the frame is queued; the result arrives through the session's callback on the
// worker. An error returned here means the frame was not queued and gets no callback.
OSStatus VTCompressionSessionEncodeFrame(VTCompressionSessionRef session, CVImageBufferRef image,
                                         CMTime pts, CMTime, CFDictionaryRef, void *refcon,
                                         VTEncodeInfoFlags *infoFlagsOut) {
    if (infoFlagsOut) *infoFlagsOut = 0;
    vvt_compression_session *s = from(session);
    if (s == nullptr || image == nullptr) return kVTParameterErr;
    if (CVPixelBufferGetPixelFormatType(image) != kCVPixelFormatType_32BGRA ||
        CVPixelBufferGetWidth(image) != size_t(s->width) ||
        CVPixelBufferGetHeight(image) != size_t(s->height))
        return kVTParameterErr;
    {
        // An early test that spares the read-back when the frame would be refused anyway.
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->invalidated) return kVTInvalidSessionErr;
        if (s->queue.size() >= kQueueLimit) return kVTAllocationFailedErr;
    }
    // What was drawn into the buffer's texture reaches its memory here, in the caller's context.
    if (vcv_gl_read_back(image) != kCVReturnSuccess) return kVTParameterErr;
    {
        // The lock was free during the read-back, so the session may have been invalidated or the
        // queue filled since. The frame being encoded has already left the queue and does not
        // count towards the limit.
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->invalidated) return kVTInvalidSessionErr;
        if (s->queue.size() >= kQueueLimit) return kVTAllocationFailedErr;
        s->queue.push_back(pending_frame{CVPixelBufferRetain(image), pts, refcon});
    }
    s->changed.notify_one();
    {
        // Taken after the session mutex is released, so the worker may already be encoding the
        // frame when its time is recorded.
        std::lock_guard<std::mutex> lock(g_trace_mutex);
        if (g_traced == s) g_submitted.push_back(pts);
    }
    if (infoFlagsOut) *infoFlagsOut = kVTEncodeInfo_Asynchronous;
    return noErr;
}

void VTCompressionSessionInvalidate(VTCompressionSessionRef session) {
    vvt_compression_session *s = from(session);
    if (s == nullptr) return;
    // From inside its own callback the worker cannot be joined: refused.
    if (std::this_thread::get_id() == s->worker.get_id()) return;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        // A repeated call returns here without waiting for the worker.
        if (s->invalidated) return;
        // Set under the lock, so the worker cannot miss the change between testing its condition
        // and going to sleep.
        s->invalidated = s->stopping = true;
    }
    s->changed.notify_one();
    // The worker calls the remaining frames back before it ends, so after this join the session
    // makes no more callbacks.
    if (s->worker.joinable()) s->worker.join();
}

void vobrin_vt_set_hardware_encode(int answer) {
    // Any negative answer becomes -1 and any other non-zero answer becomes 1.
    g_hardware.store(answer < 0 ? -1 : answer != 0, std::memory_order_release);
}

void vobrin_vt_delay_next_output(int delay_ms) {
    std::lock_guard<std::mutex> lock(g_seam_mutex);
    g_delay_ms = delay_ms;
}
void vobrin_vt_drop_next_output(void) {
    std::lock_guard<std::mutex> lock(g_seam_mutex);
    g_drop = true;
}
void vobrin_vt_fail_next_output(OSStatus status) {
    std::lock_guard<std::mutex> lock(g_seam_mutex);
    g_fail = status;
}
// A negative size withdraws the request.
void vobrin_vt_synthetic_next_output(int64_t synthetic_bytes) {
    std::lock_guard<std::mutex> lock(g_seam_mutex);
    g_synthetic = synthetic_bytes;
}
void vobrin_vt_set_x264_preset(const char *preset) {
    std::lock_guard<std::mutex> lock(g_seam_mutex);
    g_preset = preset ? preset : "";
}
// Gives the built-in default, not a name set through vobrin_vt_set_x264_preset.
const char *vobrin_vt_x264_preset(void) {
    return kDefaultPreset;
}

size_t vobrin_vt_property_count(void) {
    std::lock_guard<std::mutex> lock(g_trace_mutex);
    return g_properties.size();
}
// The pointer leads into g_properties, so it holds only until another property is traced or a
// session is created.
const char *vobrin_vt_property_key(size_t index) {
    std::lock_guard<std::mutex> lock(g_trace_mutex);
    return index < g_properties.size() ? g_properties[index].first.c_str() : nullptr;
}
// Not retained for the caller: the value lasts until the next session is created.
CFTypeRef vobrin_vt_property_value(size_t index) {
    std::lock_guard<std::mutex> lock(g_trace_mutex);
    return index < g_properties.size() ? g_properties[index].second : nullptr;
}
size_t vobrin_vt_submitted_count(void) {
    std::lock_guard<std::mutex> lock(g_trace_mutex);
    return g_submitted.size();
}
// An index past the end gives kCMTimeInvalid.
CMTime vobrin_vt_submitted_time(size_t index) {
    std::lock_guard<std::mutex> lock(g_trace_mutex);
    return index < g_submitted.size() ? g_submitted[index] : kCMTimeInvalid;
}
int64_t vobrin_vt_live_compression_sessions(void) {
    return g_live.load(std::memory_order_relaxed);
}
// Each pointer may be null when that cost is not wanted.
void vobrin_vt_last_costs(double *convert_us, double *encode_us, double *package_us) {
    if (convert_us) *convert_us = g_cost_convert.load(std::memory_order_relaxed);
    if (encode_us) *encode_us = g_cost_encode.load(std::memory_order_relaxed);
    if (package_us) *package_us = g_cost_package.load(std::memory_order_relaxed);
}

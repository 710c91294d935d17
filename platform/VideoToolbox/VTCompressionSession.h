#pragma once
// H.264 compression sessions with the platform's names, encoding with libavcodec's libx264 on a
// worker thread of the session. EncodeFrame queues the frame (at most 4 wait) and returns; the
// worker calls the output callback once for every queued frame, with a sample, or with the
// dropped flag and no sample, or with an error status. Invalidate calls back each frame still
// queued as dropped; nothing is called back after it returns.
#include <stdint.h>

#include "CoreFoundation/CoreFoundation.h"
#include "CoreMedia/CoreMedia.h"
#include "CoreVideo/CVPixelBufferPool.h"
#include "CoreVideo/CoreVideo.h"
#include "VideoToolbox/VideoToolbox.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vvt_compression_session *VTCompressionSessionRef;

typedef uint32_t VTEncodeInfoFlags;
enum {
    kVTEncodeInfo_Asynchronous = 1u << 0,
    kVTEncodeInfo_FrameDropped = 1u << 1,
};

// Encoder selection keys (CFBoolean values).
extern const CFStringRef kVTVideoEncoderSpecification_EnableHardwareAcceleratedVideoEncoder;
extern const CFStringRef kVTVideoEncoderSpecification_RequireHardwareAcceleratedVideoEncoder;

// Compression properties. Numbers are taken in any numeric type; DataRateLimits is an array of
// pairs (bytes, seconds), the tightest of which holds.
extern const CFStringRef kVTCompressionPropertyKey_MaxFrameDelayCount;
extern const CFStringRef kVTCompressionPropertyKey_RealTime;
extern const CFStringRef kVTCompressionPropertyKey_AllowFrameReordering;
extern const CFStringRef kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration;
extern const CFStringRef kVTCompressionPropertyKey_AverageBitRate;
extern const CFStringRef kVTCompressionPropertyKey_MaxKeyFrameInterval;
extern const CFStringRef kVTCompressionPropertyKey_ExpectedFrameRate;
extern const CFStringRef kVTCompressionPropertyKey_ProfileLevel;
extern const CFStringRef kVTCompressionPropertyKey_DataRateLimits;
extern const CFStringRef kVTProfileLevel_H264_High_5_1;

typedef void (*VTCompressionOutputCallback)(void *outputCallbackRefCon, void *sourceFrameRefCon,
                                            OSStatus status, VTEncodeInfoFlags infoFlags,
                                            CMSampleBufferRef sampleBuffer);

CFTypeID VTCompressionSessionGetTypeID(void);
// Codec 'avc1' only (others -12908); width and height 1 to 8192 (-12902). Requiring a hardware
// encoder where the system has none gives -12908. The source attributes give the pool's buffers
// ('BGRA'). The encoder opens at the first frame with the properties set until then; an odd size
// is encoded at the next even one, the last column or row repeated.
OSStatus VTCompressionSessionCreate(
    CFAllocatorRef allocator, int32_t width, int32_t height, CMVideoCodecType codecType,
    CFDictionaryRef encoderSpecification, CFDictionaryRef sourceImageBufferAttributes,
    CFAllocatorRef compressedDataAllocator, VTCompressionOutputCallback outputCallback,
    void *outputCallbackRefCon, VTCompressionSessionRef *compressionSessionOut);
// Unknown keys -12900, values of the wrong type or out of range -12902. Rate changes reach the
// encoder before its next frame.
OSStatus VTSessionSetProperty(VTSessionRef session, CFStringRef propertyKey,
                              CFTypeRef propertyValue);
// The session's pool (not retained); NULL once invalidated.
CVPixelBufferPoolRef VTCompressionSessionGetPixelBufferPool(VTCompressionSessionRef session);
// Retains the buffer and queues it (a buffer behind an OpenGL texture is read back first, on this
// thread, with the texture's context current). A full queue gives -12904 and no callback. Never
// calls back before it returns.
OSStatus VTCompressionSessionEncodeFrame(VTCompressionSessionRef session,
                                         CVImageBufferRef imageBuffer, CMTime presentationTimeStamp,
                                         CMTime duration, CFDictionaryRef frameProperties,
                                         void *sourceFrameRefcon, VTEncodeInfoFlags *infoFlagsOut);
void VTCompressionSessionInvalidate(VTCompressionSessionRef session);

// Test seams, never exported.
// Whether the system has a hardware H.264 encoder (1 yes, the default; 0 no; -1 the default).
void vobrin_vt_set_hardware_encode(int answer);
// The next output of any session: delayed by delay_ms, or dropped (no sample), or given an error
// status, or replaced by a sample of synthetic_bytes (one non-key unit behind a 4-byte length;
// -1: none). Each setting applies once.
void vobrin_vt_delay_next_output(int delay_ms);
void vobrin_vt_drop_next_output(void);
void vobrin_vt_fail_next_output(OSStatus status);
void vobrin_vt_synthetic_next_output(int64_t synthetic_bytes);
// The properties set on the last session made, in order: key text and value (not retained; they
// live until the next session is made). Frames submitted to it: presentation time value and scale.
size_t vobrin_vt_property_count(void);
const char *vobrin_vt_property_key(size_t index);
CFTypeRef vobrin_vt_property_value(size_t index);
size_t vobrin_vt_submitted_count(void);
CMTime vobrin_vt_submitted_time(size_t index);
// The x264 preset of the sessions made from now on (NULL: the built-in one, chosen by the
// encode benchmark).
void vobrin_vt_set_x264_preset(const char *preset);
const char *vobrin_vt_x264_preset(void);
// Compression sessions alive now.
int64_t vobrin_vt_live_compression_sessions(void);
// Time spent in each stage of the last frame encoded by any session, in microseconds.
void vobrin_vt_last_costs(double *convert_us, double *encode_us, double *package_us);

#ifdef __cplusplus
}
#endif

#pragma once
// Decompression sessions with the platform's names, decoding H.264 and HEVC with libavcodec. A
// session decodes synchronously: its output callback runs once per frame, on the caller's thread,
// before VTDecompressionSessionDecodeFrame returns, with a picture or with an error status and
// none.
#include <stdint.h>

#include "CoreFoundation/CoreFoundation.h"
#include "CoreMedia/CoreMedia.h"
#include "CoreVideo/CoreVideo.h"
#include "VideoToolbox/VTHardware.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    kVTPropertyNotSupportedErr = -12900,
    kVTPropertyReadOnlyErr = -12901,
    kVTParameterErr = -12902,
    kVTInvalidSessionErr = -12903,
    kVTAllocationFailedErr = -12904,
    kVTPixelTransferNotSupportedErr = -12905,
    kVTCouldNotFindVideoDecoderErr = -12906,
    kVTCouldNotCreateInstanceErr = -12907,
    kVTCouldNotFindVideoEncoderErr = -12908,
    kVTVideoDecoderBadDataErr = -12909,
    kVTVideoDecoderUnsupportedDataFormatErr = -12910,
    kVTVideoDecoderMalfunctionErr = -12911,
    kVTVideoEncoderMalfunctionErr = -12912,
};

typedef CFTypeRef VTSessionRef; // any session, as on the platform
typedef struct vvt_decompression_session *VTDecompressionSessionRef;

typedef uint32_t VTDecodeFrameFlags;
typedef uint32_t VTDecodeInfoFlags;
enum {
    kVTDecodeFrame_EnableAsynchronousDecompression = 1u << 0,
    kVTDecodeInfo_Asynchronous = 1u << 0,
    kVTDecodeInfo_FrameDropped = 1u << 1,
};

// Decoder selection keys (CFBoolean values).
extern const CFStringRef kVTVideoDecoderSpecification_EnableHardwareAcceleratedVideoDecoder;
extern const CFStringRef kVTVideoDecoderSpecification_RequireHardwareAcceleratedVideoDecoder;

typedef void (*VTDecompressionOutputCallback)(void *decompressionOutputRefCon,
                                              void *sourceFrameRefCon, OSStatus status,
                                              VTDecodeInfoFlags infoFlags,
                                              CVImageBufferRef imageBuffer,
                                              CMTime presentationTimeStamp,
                                              CMTime presentationDuration);
typedef struct VTDecompressionOutputCallbackRecord {
    VTDecompressionOutputCallback decompressionOutputCallback;
    void *decompressionOutputRefCon;
} VTDecompressionOutputCallbackRecord;

CFTypeID VTDecompressionSessionGetTypeID(void);
// Opens the codec of the description ('avc1' or 'hvc1'; others -12906) with the description's
// parameter sets. Requiring hardware where the system has none for the codec gives -12906. The
// picture format is chosen by the session: '420v' ('420f' for full range) with both planes at one
// 64-byte-aligned row stride, '2vuy' for 4:2:2, '444v'/'444f' for 4:4:4 and the 'x4..' formats for
// 10 bits. Pictures above 35,651,584 luma samples do not decode.
OSStatus VTDecompressionSessionCreate(CFAllocatorRef allocator,
                                      CMVideoFormatDescriptionRef videoFormatDescription,
                                      CFDictionaryRef videoDecoderSpecification,
                                      CFDictionaryRef destinationImageBufferAttributes,
                                      const VTDecompressionOutputCallbackRecord *outputCallback,
                                      VTDecompressionSessionRef *decompressionSessionOut);
// Decodes one sample (its units with length fields of the description's size). A refused call
// returns the error and calls nothing back; otherwise the callback has run when it returns, with
// -12909 and no picture when the data did not decode into one.
OSStatus VTDecompressionSessionDecodeFrame(VTDecompressionSessionRef session,
                                           CMSampleBufferRef sampleBuffer,
                                           VTDecodeFrameFlags decodeFlags, void *sourceFrameRefCon,
                                           VTDecodeInfoFlags *infoFlagsOut);
OSStatus VTDecompressionSessionWaitForAsynchronousFrames(VTDecompressionSessionRef session);
void VTDecompressionSessionInvalidate(VTDecompressionSessionRef session);

// Where libavcodec's own log lines go (the platform has none): a sink the library installs.
// Without one they are dropped; they never reach stderr.
typedef void (*vobrin_av_log_sink)(const char *line);
void vobrin_av_set_log_sink(vobrin_av_log_sink sink);

// Test seams, never exported.
// The next decode of any session fails with status: returned by DecodeFrame without a callback
// (in_callback 0), or handed to the callback without a picture (1). 0 clears it.
void vobrin_vt_fail_next_decode(OSStatus status, int in_callback);
// While recording is on, each decode keeps a copy of its sample's bytes; the last one is read
// back with vobrin_vt_last_sample (copies at most capacity bytes, returns the whole length).
void vobrin_vt_record_samples(int on);
size_t vobrin_vt_last_sample(uint8_t *out, size_t capacity);
// Sessions alive now (for leak checks across many sessions).
int64_t vobrin_vt_live_sessions(void);

#ifdef __cplusplus
}
#endif

// Compression sessions share the error codes and the session type above.
#include "VideoToolbox/VTCompressionSession.h"

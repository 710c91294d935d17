#pragma once
// The "Software" and "Hardware" decoder kinds: the platform's decompression session, fed one
// slice per frame with a 4-byte length in place of its start code, decoding synchronously into a
// frame-queue slot.
#include <stdint.h>

#include "VideoToolbox/VideoToolbox.h"
#include "session/media/decoder.h"

struct vt_decoder {
    VTDecompressionSessionRef session;
    CMVideoFormatDescriptionRef format;
    CFMutableDictionaryRef decoder_spec; // the hardware requirement, or nothing
    CFMutableDictionaryRef image_attrs;  // empty: the platform chooses the picture format
    int32_t result;                      // of the last decode, written by the output callback
    VobrinFrame *out_frame;              // during one decode only
    uint32_t *out_size;
};

int32_t vt_init_software(void **ctx, const uint8_t *body, int32_t length, const nal_info *first,
                         uint8_t option);
int32_t vt_init_hardware(void **ctx, const uint8_t *body, int32_t length, const nal_info *first,
                         uint8_t option);
int32_t vt_decode_frame(void *ctx, uint8_t *body, int32_t length, VobrinFrame *frame,
                        uint32_t *size, const nal_info *hint);
void vt_destroy(void **ctx);
void vt_query_software(decoder_caps *h264, decoder_caps *hevc);
void vt_query_hardware(decoder_caps *h264, decoder_caps *hevc);

// The session's output callback; its per-frame reference is the vt_decoder.
void vt_callback(void *output_refcon, void *frame_refcon, OSStatus status, VTDecodeInfoFlags flags,
                 CVImageBufferRef picture, CMTime pts, CMTime duration);

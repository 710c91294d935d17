#pragma once
// Whether the system decodes a codec in hardware. The decoders here (libavcodec behind the
// decompression session) take H.264 and HEVC, so both are reported, unless a test says otherwise.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef VOBRIN_CMVIDEOCODECTYPE_DEFINED
#define VOBRIN_CMVIDEOCODECTYPE_DEFINED
typedef uint32_t CMVideoCodecType;
#endif
enum {
    kCMVideoCodecType_H264 = 0x61766331, // 'avc1'
    kCMVideoCodecType_HEVC = 0x68766331, // 'hvc1'
};

bool VTIsHardwareDecodeSupported(CMVideoCodecType codecType);

// Test seams, never exported: force the answer for one codec (1 yes, 0 no, -1 restores the
// default) and count the questions asked.
void vobrin_vt_set_hardware_decode(CMVideoCodecType codecType, int answer);
uint64_t vobrin_vt_hardware_queries(void);

#ifdef __cplusplus
}
#endif

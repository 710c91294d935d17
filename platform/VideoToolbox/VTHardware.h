#pragma once
// Whether the system decodes a codec in hardware. The decoders here (libavcodec behind the
// decompression session) take H.264 and HEVC, so both are reported, unless a test says otherwise.
#include <stdbool.h>
#include <stdint.h>

#include "CoreMedia/CoreMedia.h"

#ifdef __cplusplus
extern "C" {
#endif

bool VTIsHardwareDecodeSupported(CMVideoCodecType codecType);

// Test seams, never exported: force the answer for one codec (1 yes, 0 no, -1 restores the
// default) and count the questions asked.
void vobrin_vt_set_hardware_decode(CMVideoCodecType codecType, int answer);
uint64_t vobrin_vt_hardware_queries(void);
// The same answer for the stand-in's own sessions, without counting a question.
bool vobrin_vt_hardware_decode_answer(CMVideoCodecType codecType);

#ifdef __cplusplus
}
#endif

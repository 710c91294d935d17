/*
 * Answers whether H.264 and HEVC count as decoded in hardware, from one atomic per codec that a
 * test can overwrite. The public query counts itself, then reads the same answer as the uncounted
 * variant.
 */
#include "VideoToolbox/VTHardware.h"

#include <atomic>

namespace {
std::atomic<int> g_h264{-1};
std::atomic<int> g_hevc{-1};
std::atomic<uint64_t> g_queries{0};

std::atomic<int> *answer_for(CMVideoCodecType codecType) {
    if (codecType == kCMVideoCodecType_H264) return &g_h264;
    if (codecType == kCMVideoCodecType_HEVC) return &g_hevc;
    return nullptr;
}
} // namespace

bool VTIsHardwareDecodeSupported(CMVideoCodecType codecType) {
    g_queries.fetch_add(1, std::memory_order_relaxed);
    return vobrin_vt_hardware_decode_answer(codecType);
}

bool vobrin_vt_hardware_decode_answer(CMVideoCodecType codecType) {
    std::atomic<int> *answer = answer_for(codecType);
    // The default -1 is nonzero and so reads as yes; a codec without a slot is a no.
    return answer != nullptr && answer->load(std::memory_order_acquire) != 0;
}

void vobrin_vt_set_hardware_decode(CMVideoCodecType codecType, int answer) {
    if (std::atomic<int> *slot = answer_for(codecType))
        slot->store(answer < 0 ? -1 : answer != 0, std::memory_order_release);
}

uint64_t vobrin_vt_hardware_queries(void) {
    return g_queries.load(std::memory_order_relaxed);
}

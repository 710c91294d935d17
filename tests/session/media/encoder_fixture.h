#pragma once
// Driving the H.264 encoder as the host video thread does, with room for a slow machine: a late
// output is waited for and taken by the next call.
#include <chrono>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "session/media/vt_encoder.h"

namespace enctest {

// One encode as the host video thread makes it, but a late output (-15002) is waited for and
// taken by the next call, so that a slow machine fails nothing. Empty on any other failure.
inline std::vector<uint8_t> encode(void *opaque, const source_frame *frame,
                                   int32_t *result = nullptr) {
    auto *ctx = static_cast<vt_encoder *>(opaque);
    const uint8_t *data = nullptr;
    uint32_t size = 0;
    int32_t r = vte_encode(ctx, frame, &data, &size);
    for (int tries = 0; r == VTE_ERR_ENCODE && tries < 200; ++tries) {
        bool waiting;
        {
            zvk_mutex_guard lock(ctx->mutex);
            waiting = ctx->sizes[ctx->index] > 0;
        }
        if (!waiting) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            zvk_mutex_guard lock(ctx->mutex);
            if (ctx->sizes[ctx->index] == 0) continue;
        }
        r = vte_encode(ctx, frame, &data, &size);
    }
    if (result) *result = r;
    if (r != 0) return {};
    return std::vector<uint8_t>(data, data + size);
}

// Waits (generously) until an output waits in the encoder's current buffer.
inline bool wait_output(void *opaque) {
    auto *ctx = static_cast<vt_encoder *>(opaque);
    for (int i = 0; i < 20000; ++i) {
        {
            zvk_mutex_guard lock(ctx->mutex);
            if (ctx->sizes[ctx->index] > 0) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// After the first call (10) its frame may still be on its way; the next call would then submit
// a second one, whose output could replace the first. Tests wait for it instead.
inline int32_t first_call(void *ctx, const source_frame *frame) {
    const uint8_t *data;
    uint32_t size;
    int32_t r = vte_encode(ctx, frame, &data, &size);
    wait_output(ctx);
    return r;
}

} // namespace enctest

// What a game-mode application hands the host: its rendered frames as OpenGL textures and the
// cursor it draws, for the streams' frame sources. Direct3D does not exist on this platform.
#include <string.h>

#include "base/thread.h"
#include "include/vobrin.h"
#include "session/host/host_session.h"
#include "session/instance.h"

namespace {

constexpr int32_t kBadArgument = -5;
constexpr int32_t kNoHost = -3;
constexpr uint32_t kLargestCursorImage = FRAME_SOURCE_CURSOR_IMAGE_SIZE - 1;

// Turns the source into the OpenGL kind, handing the old kind's context to the video thread;
// under config_mutex and frame_mutex.
void become_gl_source(frame_source *src) {
    if (src->kind != FRAME_SOURCE_NONE) {
        // The encoder may read the old context's frame, texture and private context outside
        // the source's locks: the video thread releases it once its encoder is gone. When one
        // is parked already, the video thread has not seen that replacement yet, so it never
        // touched the context made since (it tests replaced before every use): that one goes now.
        if (src->parked == nullptr) {
            src->parked = src->ctx;
            src->parked_ops = src->ops;
            src->ctx = nullptr;
        } else {
            frame_source_release(src->ops, &src->ctx);
        }
        // The video thread reopens the stream and restarts its encoder on the new source.
        src->replaced.store(1);
    }
    src->kind = FRAME_SOURCE_GL;
    src->ops = frame_source_table[FRAME_SOURCE_GL];
}

} // namespace

VOBRIN_EXPORT int32_t VobrinHostGLSubmitFrame(VobrinInstance *inst, uint32_t stream,
                                              uint32_t texture) {
    if (inst == nullptr) return kBadArgument;
    host_lock_read hold(inst); // a stop waits for a submit in progress
    if (inst->host == nullptr) return kNoHost;
    if (stream > 1) return kBadArgument;
    frame_source *src = inst->host->streams[stream].source;
    zvk_mutex_guard config(src->config_mutex);
    const bool change = src->kind != FRAME_SOURCE_GL || (src->ops.context_changed != nullptr &&
                                                         src->ops.context_changed(src->ctx, 0));
    // The video thread reads ctx under frame_mutex alone, so a submit that may make the context
    // (none yet, after a submit without a current context) holds it as a replacement does.
    const bool replacing = change || src->ctx == nullptr;
    if (replacing) {
        src->replacing.store(1); // the video thread starts no frame wait meanwhile
        ZVK_MutexLock(src->frame_mutex);
        if (change) become_gl_source(src);
    }
    int32_t result = src->ops.submit != nullptr
                         ? src->ops.submit(&src->ctx, 0, 0, &texture, src->flip, &src->dropped)
                         : kBadArgument;
    if (replacing) {
        ZVK_MutexUnlock(src->frame_mutex);
        src->replacing.store(0);
    }
    return result;
}

VOBRIN_EXPORT int32_t VobrinHostSubmitCursor(VobrinInstance *inst, uint32_t stream,
                                             const VobrinCursor *cursor, const void *image) {
    if (inst == nullptr) return kBadArgument;
    host_lock_read hold(inst); // a stop waits for a submit in progress
    if (inst->host == nullptr) return kNoHost;
    if (stream > 1 || cursor == nullptr) return kBadArgument;
    if (cursor->size > kLargestCursorImage) return 0; // stores nothing
    // The video thread encodes width x height x 4 bytes of the image buffer: an update must
    // bring at least that many.
    if (cursor->imageUpdate == 1 &&
        (image == nullptr || uint64_t(cursor->width) * cursor->height * 4 > cursor->size))
        return kBadArgument;
    frame_source *src = inst->host->streams[stream].source;
    zvk_mutex_guard config(src->config_mutex);
    zvk_mutex_guard frame(src->frame_mutex);
    src->cursor = *cursor;
    if (cursor->imageUpdate == 1) memcpy(src->cursor_image, image, cursor->size);
    return 0;
}

VOBRIN_EXPORT int32_t VobrinHostD3D9SubmitFrame(VobrinInstance *, uint32_t, void *, void *) {
    return kBadArgument;
}

VOBRIN_EXPORT int32_t VobrinHostD3D11SubmitFrame(VobrinInstance *, uint32_t, void *, void *,
                                                 void *) {
    return kBadArgument;
}

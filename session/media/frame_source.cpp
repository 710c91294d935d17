/*
 * Makes and frees the object that ties a stream's picture source to the operations of its kind.
 * Create copies a table row into the source, so later calls go through that copy; release and
 * destroy use it, or the parked row, to dispose of contexts.
 */
#include "session/media/frame_source.h"

#include <new>

#include "base/memory.h"
#include "base/time.h"
#include "session/media/gl_source.h"

// Row 5 (display capture) gets its operations with that kind.
const frame_source_ops frame_source_table[FRAME_SOURCE_KINDS] = {
    {},
    {
        .open = nullptr,
        .close = nullptr,
        .destroy = gl_source_destroy,
        .wait_frame = gl_source_wait_frame,
        .get_device = gl_source_get_device,
        .get_frame = gl_source_get_frame,
        .get_size = gl_source_get_size,
        .submit = gl_source_submit,
        .get_cursor = nullptr,
        .take_reset = gl_source_take_reset,
        .context_changed = gl_source_context_changed,
        .set_option = nullptr,
    },
    {},
    {},
    {},
    {},
};

frame_source *frame_source_create(uint32_t kind, uint8_t flip) {
    auto *source = new (ZVK_Alloc(1, sizeof(frame_source))) frame_source();
    source->flip = flip;
    source->kind = kind;
    // A kind outside the table keeps the zeroed row, so it acts as a source without operations.
    if (kind < FRAME_SOURCE_KINDS) source->ops = frame_source_table[kind];
    source->unpaced = 1;
    source->last_accept_time = source->last_frame_time = ZVK_GetTime();
    source->config_mutex = ZVK_MutexCreate();
    source->frame_mutex = ZVK_MutexCreate();
    return source;
}

void frame_source_release(const frame_source_ops &ops, void **ctx) {
    if (*ctx == nullptr) return;
    // Destroy takes precedence, and close is called just for a kind that lacks it.
    if (ops.destroy != nullptr)
        ops.destroy(ctx);
    else if (ops.close != nullptr)
        ops.close(ctx);
    *ctx = nullptr;
}

void frame_source_release_parked(frame_source *source) {
    frame_source_release(source->parked_ops, &source->parked);
}

void frame_source_destroy(frame_source **psource) {
    if (psource == nullptr || *psource == nullptr) return;
    frame_source *source = *psource;
    frame_source_release_parked(source);
    // Called even when ctx is still null, so a kind's destroy must accept a pointer to null.
    if (source->ops.destroy != nullptr) source->ops.destroy(&source->ctx);
    ZVK_MutexDestroy(&source->config_mutex);
    ZVK_MutexDestroy(&source->frame_mutex);
    source->~frame_source();
    ZVK_Free(source);
    *psource = nullptr;
}

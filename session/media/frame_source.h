#pragma once
// The picture source of one host video stream: a kind and its row of operations, copied from
// frame_source_table when the source is made, so that the video thread drives every kind alike.
#include <stdint.h>

#include <atomic>

#include "base/thread.h"
#include "include/vobrin.h"

struct source_device;
struct source_frame;
struct frame_source;

enum : uint32_t {
    FRAME_SOURCE_NONE = 0,
    FRAME_SOURCE_GL = 1,      // OpenGL texture copy
    FRAME_SOURCE_CAPTURE = 5, // display capture
    FRAME_SOURCE_KINDS = 6,
    FRAME_SOURCE_CURSOR_IMAGE_SIZE = 524288,
};

// What a frame wait found; the video thread clears it before each wait.
struct frame_info {
    uint64_t time;     // monotonic ticks at which the wait ended
    uint8_t new_frame; // a frame is ready for get_frame
    // A cursor update that the video thread made in this pass (only it uses these).
    uint8_t cursor_update;
    uint16_t cursor_width, cursor_height, cursor_hot_x, cursor_hot_y, cursor_flags;
    uint32_t cursor_size;
    uint64_t cursor_time;
};

// One row of frame_source_table. An empty slot means the kind lacks the operation; an absent
// open counts as success.
struct frame_source_ops {
    int32_t (*open)(void **ctx, const VobrinOutput *output);
    void (*close)(void **ctx);
    void (*destroy)(void **ctx);
    int32_t (*wait_frame)(void *ctx, uint32_t timeout_ms, uint8_t *cursor_image, frame_info *info);
    const source_device *(*get_device)(void *ctx);
    int32_t (*get_frame)(void *ctx, uint32_t encoder_flag, const source_frame **out);
    void (*get_size)(void *ctx, uint16_t *width, uint16_t *height, int32_t *format);
    int32_t (*submit)(void **ctx, uint32_t zero_a, uint32_t zero_b, const uint32_t *texture,
                      uint8_t flip, std::atomic<uint32_t> *dropped);
    void (*get_cursor)(int32_t *x, int32_t *y, uint8_t *hidden, frame_source *source);
    int32_t (*take_reset)(void *ctx);
    bool (*context_changed)(void *ctx, uint32_t zero);
    void (*set_option)(void *ctx, uint8_t option);
};

struct frame_source {
    uint8_t flip; // the instance's "frameFlip", passed to submit
    std::atomic<uint8_t> replaced;
    std::atomic<uint8_t> replacing;
    void *ctx; // the kind's context, NULL until opened or first submitted to
    uint32_t kind;
    // The context of the kind a replacement took over from, with that kind's operations: the
    // encoder may still read it outside the source's locks, so the video thread releases it
    // once its encoder is gone (teardown, when the thread no longer runs).
    void *parked;
    frame_source_ops parked_ops;
    ZVK_Mutex *config_mutex; // before frame_mutex
    ZVK_Mutex *frame_mutex;
    frame_source_ops ops;
    // Pacing state of the video thread.
    uint8_t late;
    uint8_t unpaced;
    // Counted by a submit under config_mutex and by the video thread under frame_mutex.
    std::atomic<uint32_t> dropped;
    uint64_t last_accept_time;
    uint64_t last_frame_time;
    VobrinCursor cursor; // the last one submitted
    uint8_t cursor_image[FRAME_SOURCE_CURSOR_IMAGE_SIZE];
};

// By kind: 0 none, 1 OpenGL texture copy, 2 to 4 without operations, 5 display capture.
extern const frame_source_ops frame_source_table[FRAME_SOURCE_KINDS];

// A source of the kind (its operations copied from the table) that opens nothing: the video
// thread opens it. Both pacing times are now.
frame_source *frame_source_create(uint32_t kind, uint8_t flip);
// Calls the kind's destroy on its context when it has one (and releases a parked one), then
// frees the source; accepts NULL and a NULL pointer.
void frame_source_destroy(frame_source **source);
// Destroys (or, for a kind without destroy, closes) the parked context, if any; under
// config_mutex, with no GL context current on the calling thread.
void frame_source_release_parked(frame_source *source);
// Releases ctx by the kind's operations ops: destroy, or close for a kind without destroy.
void frame_source_release(const frame_source_ops &ops, void **ctx);

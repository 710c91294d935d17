#pragma once
// The host's media loop for one video stream: while a guest has the stream enabled and the
// stream has a frame source, it opens the source, paces its frames, encodes each accepted frame
// once and delivers it to every eligible guest, with the adaptation, statistics and cursor.
#include <stdint.h>

#include "session/media/vt_encoder.h"

struct host_session;

// The thread's argument, made with ZVK_Alloc; the thread frees it.
struct host_video_arg {
    uint8_t stream;
    host_session *session;
};

enum : int32_t {
    HOST_VIDEO_TOO_LARGE = -13009, // a source frame above 3840 x 2160
    HOST_VIDEO_OPEN_FAILED = -14003,
    HOST_VIDEO_OUTPUT_FAILED = -14005, // what an open reports for an output it cannot use
    HOST_VIDEO_AGAIN = 10,
};

enum : uint32_t {
    HOST_VIDEO_MAX_WIDTH = 3840,
    HOST_VIDEO_MAX_HEIGHT = 2160,
    // An encode that fails is skipped (and the next frame is a key frame) until no encode has
    // succeeded for this long; then the stream fails with the encoder's code.
    HOST_VIDEO_ENCODE_GRACE_MS = 1000,
};

// Returns 0 once the session stops.
intptr_t host_video_thread(void *arg);

// Internal test seam: the encoder kind the video threads build (NULL: encoder_table).
extern const encoder_ops *host_video_encoder_seam;

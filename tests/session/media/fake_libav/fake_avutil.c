/* libavutil's two frame calls, over the 5.1 layout. */
#include <stdlib.h>

#include <libavutil/frame.h>

#include "fake_libav.h"

#define EXPORT __attribute__((visibility("default")))

static int frames;

EXPORT AVFrame *av_frame_alloc(void) {
    frames++;
    return calloc(1, sizeof(AVFrame));
}

EXPORT void av_frame_free(AVFrame **frame) {
    /* A null or already freed frame returns before the count moves, so freeing the same pointer
       twice lowers it by one, not two. */
    if (frame == NULL || *frame == NULL) return;
    frames--;
    free(*frame);
    *frame = NULL;
}

EXPORT int fake_libav_frames(void) {
    return frames;
}

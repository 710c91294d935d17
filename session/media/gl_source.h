#pragma once
// The OpenGL texture-copy frame source: each submitted texture that the video thread is ready
// for is copied upside down, in the application's context, into a texture of the source's own
// that a private context sharing the application's objects hands to the encoder.
#include <stdint.h>

#include <atomic>

#include "OpenGL/OpenGL.h"
#include "base/thread.h"
#include "include/vobrin.h"
#include "session/media/frame_source.h"
#include "session/media/vt_encoder.h"

enum : int32_t {
    GL_SOURCE_ERR_NO_CONTEXT = VOBRIN_ERR_NO_GL_CONTEXT, // the thread has no current context
    GL_SOURCE_ERR_TEXTURE = VOBRIN_ERR_UNSUPPORTED,      // not a 2D texture of non-zero size
    GL_SOURCE_RESET = -14003,                            // take_reset: the frame size changed
};

// What the source keeps of the contexts and hands to the encoder.
struct gl_source_device {
    CGLContextObj app_context; // current when the source was made
    source_device device;      // {OpenGL, the private context}
    source_frame frame;        // {OpenGL, GL_TEXTURE_2D, the copy texture}
};

struct gl_source {
    ZVK_Mutex *mutex;
    ZVK_Cond *cond;
    uint8_t frame_ready;      // a copied frame waits to be taken
    uint8_t consumer_waiting; // the consumer is done with the copy it took (1 at creation)
    std::atomic<uint8_t> reset_pending;
    gl_source_device *device;
    uint32_t width, height; // of the copy texture, 0 before the first copy
    uint32_t copy_texture;
};

// On the application's thread with its context current; 0, -7000 or -5 (see above).
int32_t gl_source_submit(void **ctx, uint32_t zero_a, uint32_t zero_b, const uint32_t *texture,
                         uint8_t flip, std::atomic<uint32_t> *dropped);
int32_t gl_source_wait_frame(void *ctx, uint32_t timeout_ms, uint8_t *cursor_image,
                             frame_info *info);
const source_device *gl_source_get_device(void *ctx);
int32_t gl_source_get_frame(void *ctx, uint32_t encoder_flag, const source_frame **out);
void gl_source_get_size(void *ctx, uint16_t *width, uint16_t *height, int32_t *format);
int32_t gl_source_take_reset(void *ctx);
bool gl_source_context_changed(void *ctx, uint32_t zero);
// From any thread, with or without a context; the thread's binding is the same afterwards.
void gl_source_destroy(void **ctx);

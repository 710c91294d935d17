#pragma once
// The host's H.264 encoder: a compression session fed from the frame source's GPU texture,
// copied on the GPU into a BGRA pixel buffer of the session's pool, with one frame in flight and
// each access unit handed out in Annex-B form with the SPS and PPS in front of every key frame.
#include <stddef.h>
#include <stdint.h>

#include "CoreVideo/CVPixelBufferPool.h"
#include "VideoToolbox/VideoToolbox.h"
#include "base/thread.h"
#include "objc/runtime.h"

// What the frame source hands the encoder at init: its device (type 1 OpenGL with the CGL
// context the textures live in, type 2 Metal with the device).
enum : uint32_t { SOURCE_DEVICE_OPENGL = 1, SOURCE_DEVICE_METAL = 2 };

struct source_device {
    uint32_t type;
    void *device; // CGLContextObj (type 1) or the Metal device (type 2)
};
static_assert(sizeof(source_device) == 16);

// One frame of the source: a GL texture (target and name) or a Metal texture.
struct source_frame {
    uint32_t type;
    union {
        struct {
            uint32_t target;
            uint32_t name;
        } gl;
        id metal;
    };
};
static_assert(sizeof(source_frame) == 16 && offsetof(source_frame, gl) == 8);

// What the host video thread hands the encoder's init and update_bitrate; this encoder reads
// fps, bitrate and sw_encode at init and current_bitrate at update_bitrate.
struct encoder_params {
    int32_t fps;
    int32_t tuning6, tuning7;
    float bitrate; // Mbit/s
    float floor;
    int32_t tuning3;
    float tuning5;
    int32_t tuning4, tuning9, tuning10;
    uint8_t flag0, flag1;
    uint8_t sw_encode;
    float current_bitrate; // Mbit/s
};

enum : int32_t {
    VTE_NO_OUTPUT_YET = 10,
    VTE_ERR_INIT = -15000,
    VTE_ERR_ENCODE = -15002,
};
enum : uint32_t {
    VTE_BUFFER_SIZE = 2097152, // each output buffer
    VTE_MAX_FRAME = VTE_BUFFER_SIZE - 1,
    VTE_WAIT_MS = 200, // the longest wait for a frame's output
};

// The six operations of an encoder kind, in table order.
struct encoder_ops {
    void (*destroy)(void **ctx);
    int32_t (*init)(void **ctx, const source_device *device, uint32_t width, uint32_t height,
                    int32_t format, const encoder_params *params);
    void (*update_bitrate)(void *ctx, const encoder_params *params);
    void (*frame_done)(void *ctx);
    int32_t (*encode)(void *ctx, const source_frame *frame, const uint8_t **data, uint32_t *size);
    bool (*query)(void);
};
extern const encoder_ops encoder_table;

// The object the host video thread builds around one encoder.
struct video_encoder {
    void *ctx;
    uint32_t no_query; // !query(): 0 here
    encoder_ops ops;
};

struct vt_encoder {
    VTCompressionSessionRef session;
    CVOpenGLTextureCacheRef gl_cache;
    CVMetalTextureCacheRef metal_cache;
    id command_queue;
    ZVK_Mutex *mutex;
    ZVK_Cond *cond;
    uint32_t width, height;
    int32_t index;   // the buffer the next encode takes its output from
    int64_t counter; // encode calls that reached the submit step; the next frame's time in 1/60 s
    uint8_t *buffers[2];
    int32_t sizes[2];
    // The source's device, so that its GL context is made current around the GL work only.
    uint32_t device_type;
    CGLContextObj gl_context;
};

// One submitted frame, the output callback's reference.
struct vte_frame {
    CVPixelBufferRef pixel_buffer;
    CVOpenGLTextureRef texture;
};

int32_t vte_init(void **ctx, const source_device *device, uint32_t width, uint32_t height,
                 int32_t format, const encoder_params *params);
void vte_update_bitrate(void *ctx, const encoder_params *params);
void vte_frame_done(void *ctx);
// 0 with one access unit (valid until the next call returns), 10 at the first call, -15002.
int32_t vte_encode(void *ctx, const source_frame *frame, const uint8_t **data, uint32_t *size);
void vte_destroy(void **ctx);
void vte_output(void *ctx, void *frame, OSStatus status, VTEncodeInfoFlags flags,
                CMSampleBufferRef sample);

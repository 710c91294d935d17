// The client's render calls: each stream's newest decoded frame (or its last picture again) drawn
// through the stream's renderer into the application's OpenGL framebuffer or Metal texture.
#include <stdint.h>

#include "Metal/Metal.h"
#include "Metal/mtl_selectors.h"
#include "base/gfx/gfx_gl.h"
#include "base/gfx/render.h"
#include "base/queue.h"
#include "base/thread.h"
#include "peer/sdk_log.h"
#include "session/client/client_call.h"

namespace {

ZVK_ColorFormat render_format(uint32_t format) {
    switch (format) {
    case VOBRIN_FORMAT_NV12:
        return ZVK_COLOR_NV12;
    case VOBRIN_FORMAT_I420:
        return ZVK_COLOR_I420;
    case VOBRIN_FORMAT_NV16:
        return ZVK_COLOR_NV16;
    case VOBRIN_FORMAT_I444:
        return ZVK_COLOR_I444;
    default:
        return ZVK_COLOR_NONE;
    }
}

// Bytes of the planes the renderer reads for a picture of row length R and N stored rows.
uint64_t plane_bytes(ZVK_ColorFormat format, uint64_t R, uint64_t N) {
    switch (format) {
    case ZVK_COLOR_NV12:
        return R * N + R * (N / 2);
    case ZVK_COLOR_I420:
        return R * N + 2 * (R / 2) * (N / 2);
    case ZVK_COLOR_NV16:
        return 2 * R * N;
    case ZVK_COLOR_I444:
        return 3 * R * N;
    default:
        return 0;
    }
}

// Whether the frame's header describes what its slot holds: the visible picture within the
// stored rows, and the planes within its bytes (committed: the slot's bytes, header included).
bool frame_fits(const VobrinFrame *f, ZVK_ColorFormat format, uint64_t committed) {
    if (committed < sizeof(VobrinFrame) || f->size > committed - sizeof(VobrinFrame)) return false;
    if (f->width == 0 || f->height == 0 || f->width > f->fullWidth || f->height > f->fullHeight)
        return false;
    return plane_bytes(format, f->fullWidth, f->fullHeight) <= f->size;
}

uint32_t view_size(int32_t v) {
    return v > 0 ? uint32_t(v) : 0;
}

} // namespace

int32_t client_render_frame(client_session *s, uint8_t stream, ZVK_GFX api, void *queue,
                            void **texture, VobrinPreRenderCallback callback, void *opaque,
                            int32_t timeout_ms) {
    client_stream &st = s->streams[stream];
    zvk_mutex_guard render(st.render_mutex);
    // The render mutex comes first; the poll mutex is the queue's consumer lock from the take to
    // the release, as for VobrinClientPollFrame.
    zvk_mutex_guard consumer(st.poll_mutex);
    void *slot = nullptr;
    uint64_t committed = 0;
    bool taken = client_poll_wait(s->instance, timeout_ms, [&](int32_t ms) {
        return ZVK_QueuePeekLatest(st.frames, ms, &slot, &committed);
    });
    int32_t result = VOBRIN_OK;
    if (callback != nullptr && !callback(opaque)) {
        result = VOBRIN_ERR_RENDER_SKIPPED;
    } else {
        ZVK_RenderDesc d = {};
        d.filter = ZVK_FILTER_LINEAR;
        d.effect = ZVK_EFFECT_NONE;
        d.view_width = view_size(st.view_width.load(std::memory_order_relaxed));
        d.view_height = view_size(st.view_height.load(std::memory_order_relaxed));
        d.scale = 0;
        const void *planes = nullptr;
        const auto *frame = static_cast<const VobrinFrame *>(slot);
        ZVK_ColorFormat format = taken ? render_format(frame->format) : ZVK_COLOR_NONE;
        if (format != ZVK_COLOR_NONE && frame_fits(frame, format, committed)) {
            // The frame's own header: the video thread sets the stream's size for the next frame
            // before it commits it.
            d.format = format;
            d.row_length = frame->fullWidth;
            d.rows = frame->fullHeight;
            d.width = frame->width;
            d.height = frame->height;
            planes = frame + 1;
        } else {
            d.width = view_size(st.frame_width.load(std::memory_order_relaxed));
            d.height = view_size(st.frame_height.load(std::memory_order_relaxed));
        }
        d.aspect = float(d.width) / float(d.height);
        void *device = nullptr, *destination = nullptr;
        if (api == ZVK_GFX_METAL) {
            // Every object is made on the device of the queue, which draws into the texture.
            device = objc_send<id>(static_cast<id>(queue), mtl_sel().device);
            destination = *texture;
        }
        if (!ZVK_RendererDrawQuad(st.renderer, api, device, queue, planes, &d, destination) &&
            st.renderer->video == nullptr) {
            // Its cause went to the base log; the application sees the failure here.
            result = VOBRIN_ERR_UNSUPPORTED;
            sdk_log(SDK_LOG_ERROR, "* %s/%s[%d] = %d", "client_render_frame",
                    "ZVK_RendererDrawQuad", __LINE__, result);
        }
    }
    if (taken) ZVK_QueueRelease(st.frames);
    return result;
}

void client_reset_renderer(client_stream *st) {
    zvk_mutex_guard render(st->render_mutex);
    ZVK_RendererDestroy(&st->renderer);
    st->renderer = ZVK_RendererCreate();
}

extern "C" {

VOBRIN_EXPORT int32_t VobrinClientGLRenderFrame(VobrinInstance *instance, uint8_t stream,
                                                VobrinPreRenderCallback preRender, void *opaque,
                                                int32_t timeout) {
    client_call call(instance);
    if (call.s == nullptr) return VOBRIN_ERR_NOT_RUNNING;
    if (stream > 1) return VOBRIN_ERR_UNSUPPORTED;
    // Without a context nothing could be drawn, and the frame stays for a later call.
    if (gfx_gl_current_context() == nullptr) return VOBRIN_ERR_NO_GL_CONTEXT;
    return client_render_frame(call.s, stream, ZVK_GFX_OPENGL, nullptr, nullptr, preRender, opaque,
                               timeout);
}

VOBRIN_EXPORT int32_t VobrinClientMetalRenderFrame(VobrinInstance *instance, uint8_t stream,
                                                   void *commandQueue, void **texture,
                                                   VobrinPreRenderCallback preRender, void *opaque,
                                                   int32_t timeout) {
    client_call call(instance);
    if (call.s == nullptr) return VOBRIN_ERR_NOT_RUNNING;
    if (stream > 1 || commandQueue == nullptr || texture == nullptr || *texture == nullptr)
        return VOBRIN_ERR_UNSUPPORTED;
    // The video pass draws into 8-bit BGRA only.
    if (objc_send<NSUInteger>(static_cast<id>(*texture), mtl_sel().pixelFormat) !=
        MTLPixelFormatBGRA8Unorm)
        return VOBRIN_ERR_UNSUPPORTED;
    return client_render_frame(call.s, stream, ZVK_GFX_METAL, commandQueue, texture, preRender,
                               opaque, timeout);
}

VOBRIN_EXPORT void VobrinClientGLDestroy(VobrinInstance *instance, uint8_t stream) {
    client_call call(instance);
    if (call.s == nullptr || stream > 1) return;
    client_reset_renderer(&call.s->streams[stream]);
}

VOBRIN_EXPORT int32_t VobrinClientD3D9RenderFrame(VobrinInstance *, uint8_t, void *,
                                                  VobrinPreRenderCallback, void *, int32_t) {
    return VOBRIN_ERR_UNSUPPORTED;
}

VOBRIN_EXPORT int32_t VobrinClientD3D11RenderFrame(VobrinInstance *, uint8_t, void *, void *,
                                                   VobrinPreRenderCallback, void *, int32_t) {
    return VOBRIN_ERR_UNSUPPORTED;
}

} // extern "C"

/*
 * Draws a frame's UI lists into a Metal texture as alpha-blended, textured, vertex-coloured
 * triangles. Creation compiles the shaders and builds the one pipeline; each render then checks
 * the lists, waits for the previous command buffer, copies the geometry into two buffers and
 * encodes a single pass. The buffers grow on demand and are reused from frame to frame, so that
 * wait has to come before they are replaced or written. Textures are made separately and found by
 * id in the caller's map while drawing.
 */
#include "base/gfx/gfx_metal_ui.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "base/gfx/gfx_gl_ui.h"
#include "base/gfx/gfx_metal.h"
#include "base/memory.h"

namespace {

// The Metal shading language twin of the OpenGL UI shaders.
const char kShaderSource[] = R"(#include <metal_stdlib>
using namespace metal;

struct VertexIn {
    float2 pos [[attribute(0)]];
    float2 uv [[attribute(1)]];
    uchar4 col [[attribute(2)]];
};
struct VertexOut {
    float4 position [[position]];
    float2 frag_uv;
    float4 frag_col;
};
vertex VertexOut vs(VertexIn in [[stage_in]], constant float4x4 &proj [[buffer(1)]]) {
    VertexOut out;
    out.frag_uv = in.uv;
    out.frag_col = float4(in.col) / 255.0;
    out.position = proj * float4(in.pos.xy, 0.0, 1.0);
    return out;
}

fragment half4 fs(VertexOut in [[stage_in]], texture2d<half, access::sample> tex [[texture(0)]]) {
    constexpr sampler smp(coord::normalized, min_filter::linear, mag_filter::linear,
                          mip_filter::linear);
    return half4(in.frag_col) * tex.sample(smp, in.frag_uv);
}
)";

// Spare elements added whenever a buffer grows, so that a UI gaining a few vertices does not
// reallocate each frame: a need of 1000 vertices gives room for 6120.
const uint32_t kVertexHeadroom = 5120, kIndexHeadroom = 10240;

// Grows a buffer of capacity elements of size bytes to hold need plus headroom; false when that
// capacity does not fit in 32 bits.
bool ensure(id device, id *buffer, uint32_t *capacity, uint32_t need, uint32_t headroom,
            uint64_t size) {
    if (need <= *capacity) return true;
    const uint64_t grown = uint64_t(need) + headroom;
    if (grown > UINT32_MAX) return false;
    // The old contents are not carried over, as each frame copies its geometry afresh. If the
    // allocation fails, the capacity of 0 makes the next non-empty frame try again.
    gfx_mtl_release(buffer);
    *buffer = objc_send<id>(device, mtl_sel().newBufferWithLength, NSUInteger(grown * size),
                            NSUInteger(MTLResourceCPUCacheModeWriteCombined));
    *capacity = *buffer ? static_cast<uint32_t>(grown) : 0;
    return *buffer != nullptr;
}

// The lists fit in the totals the draw data gives (the buffers are sized from those).
bool lists_fit(const ZVK_DrawData *data) {
    // Summed in 64 bits, since 32-bit counts could wrap to a small total and pass: two lists of
    // 3,000,000,000 vertices would come out as 1,705,032,704.
    uint64_t vertices = 0, indices = 0;
    for (uint32_t l = 0; l < data->list_count; l++) {
        const ZVK_CmdList &list = data->lists[l];
        if ((list.vertex_count && list.vertices == nullptr) ||
            (list.index_count && list.indices == nullptr) ||
            (list.command_count && list.commands == nullptr))
            return false;
        vertices += list.vertex_count;
        indices += list.index_count;
    }
    // Totals larger than the sums only waste room; smaller ones would let the copies in
    // gfx_metal_ui_render run past the buffers.
    return vertices <= data->total_vertices && indices <= data->total_indices;
}

} // namespace

void *gfx_metal_ui_create(void *device_ptr) {
    id device = static_cast<id>(device_ptr);
    if (device == nullptr) return nullptr;
    gfx_mtl_pool pool;
    const mtl_selectors &s = mtl_sel();
    const gfx_mtl_classes &c = gfx_mtl_cls();
    auto *ui = static_cast<gfx_metal_ui *>(ZVK_Alloc(1, sizeof(gfx_metal_ui)));
    void *out = ui;
    id vertex_descriptor = objc_send<id>(c.vertex_descriptor, s.new_);
    id pipeline_descriptor = objc_send<id>(c.pipeline_descriptor, s.new_);
    id library = gfx_mtl_new_library(device, kShaderSource, "gfx_metal_ui_create");
    if (library != nullptr) {
        // The offsets and the stride mirror ZVK_DrawVert: x, y at 0, u, v at 8, the four colour
        // bytes at 16, 20 bytes in all. UChar4 arrives in the shader as 0 to 255, which is why it
        // divides by 255.
        gfx_mtl_set_attribute(vertex_descriptor, 0, MTLVertexFormatFloat2, 0);
        gfx_mtl_set_attribute(vertex_descriptor, 1, MTLVertexFormatFloat2, 8);
        gfx_mtl_set_attribute(vertex_descriptor, 2, MTLVertexFormatUChar4, 16);
        gfx_mtl_set_layout(vertex_descriptor, 20);
        id vs = gfx_mtl_new_function(library, "vs"), fs = gfx_mtl_new_function(library, "fs");
        objc_send(pipeline_descriptor, s.setVertexFunction, vs);
        objc_send(pipeline_descriptor, s.setFragmentFunction, fs);
        objc_release(vs);
        objc_release(fs);
        objc_send(pipeline_descriptor, s.setVertexDescriptor, vertex_descriptor);
        objc_send(pipeline_descriptor, s.setSampleCount, NSUInteger(1));
        id attachments = objc_send<id>(pipeline_descriptor, s.colorAttachments);
        id colour = objc_send<id>(attachments, s.objectAtIndexedSubscript, NSUInteger(0));
        objc_send(colour, s.setPixelFormat, NSUInteger(MTLPixelFormatBGRA8Unorm));
        // Straight-alpha blending: a source value of 200 with alpha 0.25 over 100 gives 50 + 75 =
        // 125.
        objc_send(colour, s.setBlendingEnabled, YES);
        objc_send(colour, s.setRgbBlendOperation, NSUInteger(MTLBlendOperationAdd));
        objc_send(colour, s.setAlphaBlendOperation, NSUInteger(MTLBlendOperationAdd));
        objc_send(colour, s.setSourceRGBBlendFactor, NSUInteger(MTLBlendFactorSourceAlpha));
        objc_send(colour, s.setSourceAlphaBlendFactor, NSUInteger(MTLBlendFactorSourceAlpha));
        objc_send(colour, s.setDestinationRGBBlendFactor,
                  NSUInteger(MTLBlendFactorOneMinusSourceAlpha));
        objc_send(colour, s.setDestinationAlphaBlendFactor,
                  NSUInteger(MTLBlendFactorOneMinusSourceAlpha));
        ui->pipeline = gfx_mtl_new_pipeline(device, pipeline_descriptor, "gfx_metal_ui_create");
        objc_release(library);
    }
    objc_release(vertex_descriptor);
    objc_release(pipeline_descriptor);
    // Reached with no pipeline when either the library or the pipeline failed; the first case
    // relies on ZVK_Alloc returning zeroed memory, as the field was never assigned.
    if (ui->pipeline == nullptr) {
        gfx_metal_ui_destroy(&out);
        return nullptr;
    }
    ui->empty = gfx_mtl_new_empty_texture(device);
    return ui;
}

void gfx_metal_ui_destroy(void **renderer) {
    if (renderer == nullptr || *renderer == nullptr) return;
    auto *ui = static_cast<gfx_metal_ui *>(*renderer);
    // No wait for the GPU is needed: a command buffer from commandBuffer retains the resources it
    // uses until it completes.
    for (id *o :
         {&ui->last_commit, &ui->pipeline, &ui->empty, &ui->vertex_buffer, &ui->index_buffer})
        gfx_mtl_release(o);
    ZVK_Free(ui);
    *renderer = nullptr;
}

bool gfx_metal_ui_render(void *renderer, void *device_ptr, void *context, const ZVK_DrawData *data,
                         ZVK_HashMap *textures, const void *destination) {
    auto *ui = static_cast<gfx_metal_ui *>(renderer);
    id device = static_cast<id>(device_ptr), queue = static_cast<id>(context);
    id target = static_cast<id>(const_cast<void *>(destination));
    if (ui == nullptr || data == nullptr || device == nullptr || queue == nullptr ||
        target == nullptr)
        return false;
    const long W = lrintf(data->display_width), H = lrintf(data->display_height);
    const bool drawing = W > 0 && H > 0 && data->list_count != 0 && data->lists != nullptr;
    // An empty frame is still worth a pass when a clear is asked for, because the load action
    // alone clears the target.
    if (!drawing && !data->clear) return false;
    if (drawing && !lists_fit(data)) return false;
    const mtl_selectors &s = mtl_sel();
    gfx_mtl_pool pool;
    // The previous pass may still read the buffers.
    gfx_mtl_wait(&ui->last_commit);
    if (drawing && (!ensure(device, &ui->vertex_buffer, &ui->vertex_capacity, data->total_vertices,
                            kVertexHeadroom, sizeof(ZVK_DrawVert)) ||
                    !ensure(device, &ui->index_buffer, &ui->index_capacity, data->total_indices,
                            kIndexHeadroom, sizeof(uint16_t))))
        return false;
    const float w = data->display_width, h = data->display_height;
    // Column by column, maps display pixels to clip space with y turned over: on an 800 x 600
    // display the point (400, 150) becomes (0, 0.5).
    const float proj[16] = {2.0f / w, 0, 0, 0, 0, -2.0f / h, 0, 0, 0, 0, 1, 0, -1, 1, 0, 1};

    id command_buffer = objc_send<id>(queue, s.commandBuffer);
    // Without a clear the target's present contents are loaded, so the UI lands on top of what was
    // drawn there before.
    id pass = gfx_mtl_pass(target, data->clear ? MTLLoadActionClear : MTLLoadActionLoad);
    id encoder = objc_send<id>(command_buffer, s.renderCommandEncoder, pass);
    const MTLViewport viewport = {0, 0, w, h, 0, 1};
    objc_send(encoder, s.setViewport, viewport);
    // Slot 1 is proj in the shader; slot 0 belongs to the vertices. The bytes are copied into the
    // command stream, so a local array will do.
    objc_send(encoder, s.setVertexBytes, static_cast<const void *>(proj), NSUInteger(sizeof proj),
              NSUInteger(1));
    objc_send(encoder, s.setRenderPipelineState, ui->pipeline);
    objc_send(encoder, s.setVertexBuffer, ui->vertex_buffer, NSUInteger(0), NSUInteger(0));
    if (drawing) {
        // Scissor rectangles stay within the destination, whose size may differ from the
        // display's.
        const long TW = long(objc_send<NSUInteger>(target, s.width));
        const long TH = long(objc_send<NSUInteger>(target, s.height));
        // The CPU fills the buffers while encoding; the GPU reads them only after the commit
        // below, when all lists are in place.
        auto *vertices = static_cast<uint8_t *>(objc_send<void *>(ui->vertex_buffer, s.contents));
        auto *indices = static_cast<uint8_t *>(objc_send<void *>(ui->index_buffer, s.contents));
        const float fw = static_cast<float>(W), fh = static_cast<float>(H);
        uint64_t vertex_base = 0, index_base = 0;
        for (uint32_t l = 0; l < data->list_count; l++) {
            const ZVK_CmdList *list = &data->lists[l];
            if (list->vertex_count)
                memcpy(vertices + vertex_base, list->vertices,
                       size_t(list->vertex_count) * sizeof(ZVK_DrawVert));
            if (list->index_count)
                memcpy(indices + index_base, list->indices, size_t(list->index_count) * 2);
            for (uint32_t c = 0; c < list->command_count; c++) {
                const ZVK_Cmd *cmd = &list->commands[c];
                if (cmd->element_count == 0 ||
                    !gfx_ui_command_drawable(list, cmd, fw, fh, cmd->vertex_offset))
                    continue;
                // Origin and size are rounded separately: a clip from 10.4 to 20.6 starts at 10
                // and is 10 wide, ending at 20 and not 21.
                const long x0 = lrintf(cmd->clip_left), y0 = lrintf(cmd->clip_top);
                const long x1 = x0 + lrintf(cmd->clip_right - cmd->clip_left);
                const long y1 = y0 + lrintf(cmd->clip_bottom - cmd->clip_top);
                // Metal refuses a scissor rectangle reaching outside the render target. With a
                // target 40 wide, a clip from -5 to 50 becomes 0 to 40.
                const long left = std::clamp(x0, 0l, TW), top = std::clamp(y0, 0l, TH);
                const long right = std::clamp(x1, 0l, TW), bottom = std::clamp(y1, 0l, TH);
                if (right <= left || bottom <= top) continue;
                const MTLScissorRect scissor = {NSUInteger(left), NSUInteger(top),
                                                NSUInteger(right - left), NSUInteger(bottom - top)};
                objc_send(encoder, s.setScissorRect, scissor);
                // Id 0 and an id whose lookup gives nothing both draw with the black texture,
                // which leaves black at the vertex's alpha.
                id texture = cmd->texture_id
                                 ? static_cast<id>(ZVK_HashMapGetInt(textures, cmd->texture_id))
                                 : nullptr;
                objc_send(encoder, s.setFragmentTexture, texture ? texture : ui->empty,
                          NSUInteger(0));
                // Indices are 16 bits wide and count from the list's own vertices, so the list's
                // base and the command's offset move the buffer instead: base 4000 and offset 100
                // give byte 6000.
                objc_send(encoder, s.setVertexBufferOffset,
                          NSUInteger(vertex_base + uint64_t(cmd->vertex_offset) * 20),
                          NSUInteger(0));
                objc_send(encoder, s.drawIndexedPrimitives, NSUInteger(MTLPrimitiveTypeTriangle),
                          NSUInteger(cmd->element_count), NSUInteger(MTLIndexTypeUInt16),
                          ui->index_buffer,
                          NSUInteger(index_base + uint64_t(cmd->index_offset) * 2));
            }
            vertex_base += uint64_t(list->vertex_count) * sizeof(ZVK_DrawVert);
            index_base += uint64_t(list->index_count) * 2;
        }
    }
    objc_send(encoder, s.endEncoding);
    gfx_mtl_commit(command_buffer, &ui->last_commit);
    // True means the work was committed, not finished; the next render waits for it.
    return true;
}

void *gfx_metal_ui_create_texture(void *device, const uint8_t *rgba, uint32_t width,
                                  uint32_t height) {
    if (device == nullptr || rgba == nullptr) return nullptr;
    id texture =
        gfx_mtl_new_texture(static_cast<id>(device), MTLPixelFormatRGBA8Unorm, width, height);
    if (texture == nullptr) return nullptr;
    // Rows are taken as tightly packed, 4 bytes a pixel: a width of 256 gives 1024 bytes a row.
    // The pixels are copied during the call, so the caller keeps rgba.
    objc_send(texture, mtl_sel().replaceRegion, MTLRegionMake2D(0, 0, width, height), NSUInteger(0),
              static_cast<const void *>(rgba), NSUInteger(uint64_t(width) * 4));
    return texture;
}

void gfx_metal_ui_destroy_texture(void **texture) {
    if (texture == nullptr || *texture == nullptr) return;
    objc_release(static_cast<id>(*texture));
    *texture = nullptr;
}

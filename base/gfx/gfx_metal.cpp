#include "base/gfx/gfx_metal.h"

#include <math.h>
#include <string.h>

#include "base/log.h"
#include "base/memory.h"

namespace {

// The Metal shading language twin of the OpenGL video shaders; the texture coordinates are not
// scaled, since the textures hold only the visible picture.
const char kShaderSource[] = R"(#include <metal_stdlib>
using namespace metal;

struct VertexIn {
    float2 position [[attribute(0)]];
    float2 texcoord [[attribute(1)]];
};
struct VertexOut {
    float4 position [[position]];
    float2 texcoord;
};
vertex VertexOut vs(VertexIn in [[stage_in]]) {
    VertexOut out;
    out.texcoord = in.texcoord;
    out.position = float4(in.position, 0.0, 1.0);
    return out;
}

// width, height, viewport height; filter, effect, format.
struct Constants {
    float width;
    float height;
    float vp_height;
    uint filter;
    uint effect;
    uint format;
};
fragment float4 fs(VertexOut in [[stage_in]], texture2d<float> tex0 [[texture(0)]],
                   texture2d<float> tex1 [[texture(1)]], texture2d<float> tex2 [[texture(2)]],
                   constant Constants &cb [[buffer(0)]], sampler smp [[sampler(0)]]) {
    float2 uv = in.texcoord;
    if (cb.filter == 3 || cb.filter == 4) {
        float2 res = float2(cb.width, cb.height);
        float2 p = uv * res;
        float2 c = floor(p) + 0.5;
        float2 d = p - c;
        if (cb.filter == 3)
            d = 16.0 * d * d * d * d * d;
        else
            d = 4.0 * d * d * d;
        uv = (c + d) / res;
    }
    float4 color = tex0.sample(smp, uv);
    if (cb.format == 2 || cb.format == 3 || cb.format == 4 || cb.format == 5) {
        float y = color.r;
        float4 uvs = tex1.sample(smp, uv);
        float u = uvs.r;
        float v = uvs.g;
        if (cb.format == 3 || cb.format == 4)
            v = tex2.sample(smp, uv).r;
        y = (y - 0.0625) * 1.164;
        u = u - 0.5;
        v = v - 0.5;
        color = float4(y + 1.793 * v, y - 0.213 * u - 0.533 * v, y + 2.112 * u, 1.0);
    }
    if (cb.effect == 1 || cb.effect == 2) {
        float n = float(cb.effect);
        float row = floor(in.texcoord.y * cb.vp_height);
        if (fmod(row, 2.0 * n) < n)
            color = color * 0.7;
    }
    return color;
}
)";

// The OpenGL renderer's quad: v = 0 is the top edge.
const float kQuad[16] = {-1, 1, 0, 0, -1, -1, 0, 1, 1, -1, 1, 1, 1, 1, 1, 0};
// Corners run top left, bottom left, bottom right, top right, so the two triangles share the
// diagonal from bottom right to top left.
const uint16_t kQuadIndices[6] = {0, 1, 2, 2, 3, 0};

// Where one plane lies in the source image and how large its texture is. The width counts visible
// texels while bytes_per_row includes the row padding, so an upload steps over the padding without
// copying it.
struct PlaneShape {
    MTLPixelFormat pixel_format; // invalid: the format has no such plane
    uint32_t width, height;      // of the visible picture
    uint64_t offset;             // from the image
    uint32_t bytes_per_row;
};

// The planes of a picture of visible size W x H stored in rows of R pixels, N rows.
void plane_shapes(ZVK_ColorFormat format, uint32_t R, uint32_t N, uint32_t W, uint32_t H,
                  PlaneShape out[3]) {
    // The size of plane 0 in bytes for the planar formats, which is where chroma starts. It is
    // computed in 64 bits so that large dimensions cannot wrap.
    const uint64_t luma = uint64_t(R) * N;
    out[0] = {format == ZVK_COLOR_RGBA ? MTLPixelFormatRGBA8Unorm : MTLPixelFormatR8Unorm, W, H, 0,
              format == ZVK_COLOR_RGBA ? 4 * R : R};
    // Marked invalid first, so a format of one plane needs no case below.
    out[1] = out[2] = {MTLPixelFormatInvalid, 0, 0, 0, 0};
    switch (format) {
    case ZVK_COLOR_NV12:
        // Chroma is halved both ways, but a row still takes R bytes because each texel holds two.
        // Halving rounds down, so a picture one pixel wide gets a chroma width of 0, which the
        // render refuses.
        out[1] = {MTLPixelFormatRG8Unorm, W / 2, H / 2, luma, R};
        break;
    case ZVK_COLOR_NV16:
        // Chroma is halved across only; it keeps every row.
        out[1] = {MTLPixelFormatRG8Unorm, W / 2, H, luma, R};
        break;
    case ZVK_COLOR_I420:
        out[1] = {MTLPixelFormatR8Unorm, W / 2, H / 2, luma, R / 2};
        // The third plane follows the second. With R = 64 and N = 48, luma takes 3072 bytes, the
        // second plane starts at 3072 and takes 32 * 24 = 768, and the third starts at 3840.
        out[2] = {MTLPixelFormatR8Unorm, W / 2, H / 2, luma + uint64_t(R / 2) * (N / 2), R / 2};
        break;
    case ZVK_COLOR_I444:
        out[1] = {MTLPixelFormatR8Unorm, W, H, luma, R};
        // Both chroma planes are as large as luma, so the third starts after two full planes.
        out[2] = {MTLPixelFormatR8Unorm, W, H, 2 * luma, R};
        break;
    default:
        break;
    }
}

} // namespace

// ---- shared by both Metal renderers ----

const gfx_mtl_classes &gfx_mtl_cls() {
    // The lookups run once, on the first call; later calls return the same table.
    static const gfx_mtl_classes c = {objc_getClass("NSString"),
                                      objc_getClass("MTLVertexDescriptor"),
                                      objc_getClass("MTLRenderPipelineDescriptor"),
                                      objc_getClass("MTLSamplerDescriptor"),
                                      objc_getClass("MTLTextureDescriptor"),
                                      objc_getClass("MTLRenderPassDescriptor")};
    return c;
}

static void log_error(const char *tag, id error) {
    const mtl_selectors &s = mtl_sel();
    id description = objc_send<id>(error, s.localizedDescription);
    const char *text = objc_send<const char *>(description, s.UTF8String);
    // The compiler's text may hold '%': it is an argument, never the format.
    ZVK_Log(tag, "%s", text ? text : "(no description)");
}

// The caller owns the returned library and must release it. The string is autoreleased, so an
// autorelease pool should be in place around the call.
id gfx_mtl_new_library(id device, const char *source, const char *tag) {
    const mtl_selectors &s = mtl_sel();
    id text = objc_send<id>(gfx_mtl_cls().string, s.stringWithUTF8String, source);
    id error = nullptr;
    id library = objc_send<id>(device, s.newLibraryWithSource, text, id(nullptr), &error);
    // Failure is judged by the missing library and not by the error object, which Metal may also
    // fill in for mere warnings.
    if (library == nullptr) log_error(tag, error);
    return library;
}

id gfx_mtl_new_pipeline(id device, id descriptor, const char *tag) {
    id error = nullptr;
    id pipeline = objc_send<id>(device, mtl_sel().newRenderPipelineState, descriptor, &error);
    if (pipeline == nullptr) log_error(tag, error);
    return pipeline;
}

id gfx_mtl_new_function(id library, const char *name) {
    const mtl_selectors &s = mtl_sel();
    id text = objc_send<id>(gfx_mtl_cls().string, s.stringWithUTF8String, name);
    return objc_send<id>(library, s.newFunctionWithName, text);
}

id gfx_mtl_new_texture(id device, MTLPixelFormat format, uint32_t width, uint32_t height) {
    // Metal does not accept a texture with a zero dimension, so the caller gets null instead.
    if (width == 0 || height == 0) return nullptr;
    const mtl_selectors &s = mtl_sel();
    id d = objc_send<id>(gfx_mtl_cls().texture_descriptor, s.new_);
    objc_send(d, s.setPixelFormat, NSUInteger(format));
    // Write-combined memory suits data that the CPU writes in sequence; reading it back on the CPU
    // would be slow.
    objc_send(d, s.setCpuCacheMode, NSUInteger(MTLCPUCacheModeWriteCombined));
    objc_send(d, s.setWidth, NSUInteger(width));
    objc_send(d, s.setHeight, NSUInteger(height));
    id texture = objc_send<id>(device, s.newTextureWithDescriptor, d);
    // The descriptor came from new and is owned here. The texture does not need it once made.
    objc_release(d);
    return texture;
}

// Makes the opaque black texture that render binds in the slots of planes that have none.
id gfx_mtl_new_empty_texture(id device) {
    id texture = gfx_mtl_new_texture(device, MTLPixelFormatRGBA8Unorm, 64, 64);
    if (texture == nullptr) return nullptr;
    // Built once and shared by later calls. The pixels start as zeros and the loop sets bytes 3,
    // 7, 11 and so on, the alphas, to 255.
    static const auto black = [] {
        struct pixels {
            uint8_t rgba[64 * 64 * 4];
        } p{};
        for (size_t i = 3; i < sizeof p.rgba; i += 4)
            p.rgba[i] = 255;
        return p;
    }();
    objc_send(texture, mtl_sel().replaceRegion, MTLRegionMake2D(0, 0, 64, 64), NSUInteger(0),
              static_cast<const void *>(black.rgba), NSUInteger(64 * 4));
    return texture;
}

// Describes one vertex attribute. Buffer index 0 has to agree with the layout set in
// gfx_mtl_set_layout and with the slot where the vertex buffer is bound at draw time.
void gfx_mtl_set_attribute(id vertex_descriptor, NSUInteger i, NSUInteger format,
                           NSUInteger offset) {
    const mtl_selectors &s = mtl_sel();
    id attributes = objc_send<id>(vertex_descriptor, s.attributes);
    id a = objc_send<id>(attributes, s.objectAtIndexedSubscript, i);
    objc_send(a, s.setFormat, format);
    objc_send(a, s.setOffset, offset);
    objc_send(a, s.setBufferIndex, NSUInteger(0));
}

// Sets layout 0 to advance by stride bytes for each vertex.
void gfx_mtl_set_layout(id vertex_descriptor, NSUInteger stride) {
    const mtl_selectors &s = mtl_sel();
    id layouts = objc_send<id>(vertex_descriptor, s.layouts);
    id l = objc_send<id>(layouts, s.objectAtIndexedSubscript, NSUInteger(0));
    objc_send(l, s.setStride, stride);
    objc_send(l, s.setStepRate, NSUInteger(1));
    objc_send(l, s.setStepFunction, NSUInteger(MTLVertexStepFunctionPerVertex));
}

// Returns an autoreleased descriptor: the caller must not release it and needs a pool around the
// call. The black clear colour takes effect only when load_action is a clear.
id gfx_mtl_pass(id target, NSUInteger load_action) {
    const mtl_selectors &s = mtl_sel();
    id pass = objc_send<id>(gfx_mtl_cls().pass_descriptor, s.renderPassDescriptor);
    id attachments = objc_send<id>(pass, s.colorAttachments);
    id a = objc_send<id>(attachments, s.objectAtIndexedSubscript, NSUInteger(0));
    objc_send(a, s.setTexture, target);
    objc_send(a, s.setClearColor, MTLClearColorMake(0, 0, 0, 1));
    objc_send(a, s.setLoadAction, load_action);
    // Without a store action the drawn pixels need not survive the end of the pass.
    objc_send(a, s.setStoreAction, NSUInteger(MTLStoreActionStore));
    return pass;
}

// Blocks the CPU until the GPU has finished the buffer, then drops it, so a second call returns at
// once.
void gfx_mtl_wait(id *last) {
    if (*last == nullptr) return;
    objc_send(*last, mtl_sel().waitUntilCompleted);
    gfx_mtl_release(last);
}

// Submits the buffer and makes it the one that gfx_mtl_wait will wait on. The earlier one is let
// go without waiting. The retain is needed because the buffer is autoreleased and would otherwise
// not be held past the caller's pool.
void gfx_mtl_commit(id command_buffer, id *last) {
    objc_send(command_buffer, mtl_sel().commit);
    gfx_mtl_release(last);
    *last = objc_retain(command_buffer);
}

void gfx_mtl_release(id *object) {
    objc_release(*object);
    *object = nullptr;
}

// ---- the video renderer ----

void gfx_metal_refresh_plane(gfx_metal_plane *p, id device, MTLPixelFormat pixel_format,
                             uint32_t width, uint32_t height) {
    // A texture is reused while its size and format stay the same, so a steady stream allocates
    // nothing per frame. A null texture is tried again on each call.
    if (p->texture != nullptr && p->width == width && p->height == height &&
        p->pixel_format == pixel_format)
        return;
    gfx_mtl_release(&p->texture);
    p->texture = gfx_mtl_new_texture(device, pixel_format, width, height);
    p->width = width;
    p->height = height;
    p->pixel_format = pixel_format;
}

void *gfx_metal_create(void *device_ptr) {
    id device = static_cast<id>(device_ptr);
    if (device == nullptr) return nullptr;
    // Collects the autoreleased strings, errors and attachment objects made below and drops them
    // on return.
    gfx_mtl_pool pool;
    const mtl_selectors &s = mtl_sel();
    const gfx_mtl_classes &c = gfx_mtl_cls();
    auto *m = static_cast<gfx_metal *>(ZVK_Alloc(1, sizeof(gfx_metal)));
    void *out = m;
    id vertex_descriptor = objc_send<id>(c.vertex_descriptor, s.new_);
    id pipeline_descriptor = objc_send<id>(c.pipeline_descriptor, s.new_);
    id sampler_descriptor = objc_send<id>(c.sampler_descriptor, s.new_);
    bool ok = false;
    m->library = gfx_mtl_new_library(device, kShaderSource, "gfx_metal_create");
    if (m->library != nullptr) {
        m->vs = gfx_mtl_new_function(m->library, "vs");
        m->fs = gfx_mtl_new_function(m->library, "fs");
        // The bytes are copied into the new buffer, so the constant array is not referenced
        // afterwards.
        m->vertex_buffer = objc_send<id>(device, s.newBufferWithBytes,
                                         static_cast<const void *>(kQuad), NSUInteger(sizeof kQuad),
                                         NSUInteger(MTLResourceCPUCacheModeWriteCombined));
        m->index_buffer = objc_send<id>(
            device, s.newBufferWithBytes, static_cast<const void *>(kQuadIndices),
            NSUInteger(sizeof kQuadIndices), NSUInteger(MTLResourceCPUCacheModeWriteCombined));
        // A vertex is 16 bytes: position at 0 and texture coordinate at 8, matching attributes 0
        // and 1 of the shader's VertexIn.
        gfx_mtl_set_attribute(vertex_descriptor, 0, MTLVertexFormatFloat2, 0);
        gfx_mtl_set_attribute(vertex_descriptor, 1, MTLVertexFormatFloat2, 8);
        gfx_mtl_set_layout(vertex_descriptor, 16);
        objc_send(pipeline_descriptor, s.setSampleCount, NSUInteger(1));
        objc_send(pipeline_descriptor, s.setVertexFunction, m->vs);
        objc_send(pipeline_descriptor, s.setFragmentFunction, m->fs);
        objc_send(pipeline_descriptor, s.setVertexDescriptor, vertex_descriptor);
        id attachments = objc_send<id>(pipeline_descriptor, s.colorAttachments);
        id colour = objc_send<id>(attachments, s.objectAtIndexedSubscript, NSUInteger(0));
        // The pipeline works only with render targets of this pixel format, so every destination
        // passed to render must have it.
        objc_send(colour, s.setPixelFormat, NSUInteger(MTLPixelFormatBGRA8Unorm));
        // The picture replaces what is in the target instead of mixing with it.
        objc_send(colour, s.setBlendingEnabled, NO);
        m->pipeline = gfx_mtl_new_pipeline(device, pipeline_descriptor, "gfx_metal_create");
        ok = m->pipeline != nullptr;
    }
    if (ok) {
        objc_send(sampler_descriptor, s.setMinFilter, NSUInteger(MTLSamplerMinMagFilterLinear));
        objc_send(sampler_descriptor, s.setMagFilter, NSUInteger(MTLSamplerMinMagFilterLinear));
        // Clamping keeps linear sampling at the picture's border from blending in texels of the
        // opposite edge.
        objc_send(sampler_descriptor, s.setSAddressMode,
                  NSUInteger(MTLSamplerAddressModeClampToEdge));
        objc_send(sampler_descriptor, s.setTAddressMode,
                  NSUInteger(MTLSamplerAddressModeClampToEdge));
        m->linear = objc_send<id>(device, s.newSamplerState, sampler_descriptor);
        // The descriptor can be changed and used again, because a sampler state is fixed when it
        // is made and the linear one keeps its settings.
        objc_send(sampler_descriptor, s.setMinFilter, NSUInteger(MTLSamplerMinMagFilterNearest));
        objc_send(sampler_descriptor, s.setMagFilter, NSUInteger(MTLSamplerMinMagFilterNearest));
        m->nearest = objc_send<id>(device, s.newSamplerState, sampler_descriptor);
        m->empty = gfx_mtl_new_empty_texture(device);
    }
    // The descriptors are released on success and failure alike; the pipeline and samplers do not
    // depend on them.
    objc_release(vertex_descriptor);
    objc_release(pipeline_descriptor);
    objc_release(sampler_descriptor);
    // Destroy copes with a half-built renderer, since it passes each member through the same
    // release whether or not it was set.
    if (!ok) {
        gfx_metal_destroy(&out);
        return nullptr;
    }
    return m;
}

void gfx_metal_destroy(void **renderer) {
    if (renderer == nullptr || *renderer == nullptr) return;
    auto *m = static_cast<gfx_metal *>(*renderer);
    // Released without waiting: a command buffer made by commandBuffer holds its own references to
    // the resources it uses until it completes.
    gfx_mtl_release(&m->last_commit);
    for (gfx_metal_plane &p : m->planes)
        gfx_mtl_release(&p.texture);
    for (id *o : {&m->library, &m->fs, &m->vs, &m->vertex_buffer, &m->index_buffer, &m->pipeline,
                  &m->nearest, &m->linear, &m->empty})
        gfx_mtl_release(o);
    ZVK_Free(m);
    *renderer = nullptr;
}

// Uploads a new picture when there is one, then draws the quad. With format ZVK_COLOR_NONE it
// draws the last planes again, and with a format above ZVK_COLOR_NV16 it copies nothing from the
// image. True can also mean that there was nothing to draw yet.
bool gfx_metal_render(void *renderer, void *device_ptr, void *context, const void *image,
                      const ZVK_RenderDesc *d, const void *destination) {
    auto *m = static_cast<gfx_metal *>(renderer);
    id device = static_cast<id>(device_ptr), queue = static_cast<id>(context);
    id target = static_cast<id>(const_cast<void *>(destination));
    if (m == nullptr || d == nullptr || device == nullptr || queue == nullptr || target == nullptr)
        return false;
    const mtl_selectors &s = mtl_sel();
    gfx_mtl_pool pool;
    if (d->format != ZVK_COLOR_NONE) {
        // Nothing to draw yet, as on OpenGL: the quad would sample only the empty texture.
        if (d->format > ZVK_COLOR_NV16 && m->format == ZVK_COLOR_NONE) return true;
        // A row shorter than the visible width, or fewer rows than the visible height, would make
        // the upload read into other data.
        if (d->width == 0 || d->height == 0 || d->row_length < d->width || d->rows < d->height ||
            (d->format <= ZVK_COLOR_NV16 && image == nullptr))
            return false;
        PlaneShape shapes[3];
        plane_shapes(d->format, d->row_length, d->rows, d->width, d->height, shapes);
        // This is the last refusal, and it comes before the format or the textures change, so a
        // refused picture leaves the previous one ready to be drawn again.
        for (const PlaneShape &p : shapes)
            if (p.pixel_format != MTLPixelFormatInvalid && (p.width == 0 || p.height == 0))
                return false; // a chroma plane of no pixels: too small to draw
        m->format = d->format;
        if (d->format <= ZVK_COLOR_NV16) {
            // The previous pass may still read the planes.
            gfx_mtl_wait(&m->last_commit);
            for (int i = 0; i < 3; i++) {
                const PlaneShape &p = shapes[i];
                // A texture left in this slot by an earlier format stays; the shader picks the
                // planes it samples by the format.
                if (p.pixel_format == MTLPixelFormatInvalid) continue;
                gfx_metal_refresh_plane(&m->planes[i], device, p.pixel_format, p.width, p.height);
                objc_send(m->planes[i].texture, s.replaceRegion,
                          MTLRegionMake2D(0, 0, p.width, p.height), NSUInteger(0),
                          static_cast<const void *>(static_cast<const uint8_t *>(image) + p.offset),
                          NSUInteger(p.bytes_per_row));
            }
        }
    } else if (m->format == ZVK_COLOR_NONE) {
        // No picture has arrived yet, so the target is left untouched, not even cleared.
        return true;
    }

    // The clear covers the whole target, which makes the area outside the letterboxed viewport
    // black.
    id pass = gfx_mtl_pass(target, MTLLoadActionClear);
    id command_buffer = objc_send<id>(queue, s.commandBuffer);
    id encoder = objc_send<id>(command_buffer, s.renderCommandEncoder, pass);
    objc_send(encoder, s.setRenderPipelineState, m->pipeline);
    // The size is read from the descriptor on every call, so a redraw without a new picture must
    // still supply it.
    const ZVK_RenderRect rect =
        render_letterbox(d->width, d->height, d->view_width, d->view_height, d->aspect, d->scale);
    // Metal counts y from the top edge.
    const MTLViewport viewport = {rect.left, rect.top, rect.width, rect.height, 0, 0};
    objc_send(encoder, s.setViewport, viewport);
    objc_send(encoder, s.setVertexBuffer, m->vertex_buffer, NSUInteger(0), NSUInteger(0));
    // Shader filters 3 and 4 bend the coordinate and rely on linear sampling. At 0.25 texel from a
    // centre, filter 3 samples at 16 * 0.25^5 = 0.015625 and filter 4 at 4 * 0.25^3 = 0.0625; at
    // 0.5 both give 0.5, so neighbouring texels meet without a jump.
    objc_send(encoder, s.setFragmentSamplerState,
              d->filter == ZVK_FILTER_NEAREST ? m->nearest : m->linear, NSUInteger(0));
    for (NSUInteger i = 0; i < 3; i++)
        objc_send(encoder, s.setFragmentTexture,
                  m->planes[i].texture ? m->planes[i].texture : m->empty, i);
    // The order must match the shader's Constants: three floats, then three uints. The format is
    // the remembered one, since a redraw carries none. The viewport height drives the scanlines:
    // effect 1 darkens every other row, effect 2 the first two of every four.
    m->constants = {static_cast<float>(d->width),
                    static_cast<float>(d->height),
                    rect.height,
                    d->filter,
                    d->effect,
                    m->format};
    // The bytes are copied into the command buffer, so the next call may overwrite the constants
    // while the GPU still works on this one.
    objc_send(encoder, s.setFragmentBytes, static_cast<const void *>(&m->constants),
              NSUInteger(sizeof m->constants), NSUInteger(0));
    objc_send(encoder, s.drawIndexedPrimitives, NSUInteger(MTLPrimitiveTypeTriangle), NSUInteger(6),
              NSUInteger(MTLIndexTypeUInt16), m->index_buffer, NSUInteger(0));
    // Encoding has to end before the command buffer may be committed.
    objc_send(encoder, s.endEncoding);
    gfx_mtl_commit(command_buffer, &m->last_commit);
    return true;
}

// In Metal the pipeline, viewport and bindings belong to an encoder and end with it, so there is
// no shared state to save and the handle is null.
void *gfx_metal_get_state(void *device, void *context) {
    (void)device;
    (void)context;
    return nullptr;
}

void gfx_metal_set_state(void *device, void *context, void *state) {
    (void)device;
    (void)context;
    (void)state;
}

// Nothing was allocated by gfx_metal_get_state, so there is nothing to free.
void gfx_metal_free_state(void **state) {
    (void)state;
}

#pragma once
// The Metal video renderer (row 4 of gfx_video_table): the Metal twin of the OpenGL one. The
// planes go into textures of the visible size, one render pass per frame draws the letterboxed
// quad into the destination texture (8-bit BGRA) and commits without waiting. Device and command
// queue are the application's; every object is driven by messages.
#include <stdint.h>

#include "Metal/Metal.h"
#include "Metal/mtl_selectors.h"
#include "base/gfx/render.h"

typedef struct gfx_metal_plane {
    MTLPixelFormat pixel_format;
    id texture; // nil: none
    uint32_t width;
    uint32_t height;
} gfx_metal_plane;

// The fragment constants, as the shader declares them: six scalars, no vector padding.
typedef struct gfx_metal_constants {
    float width, height, vp_height;
    uint32_t filter, effect, format;
} gfx_metal_constants;
static_assert(sizeof(gfx_metal_constants) == 24, "24 constant bytes");

typedef struct gfx_metal {
    ZVK_ColorFormat format; // of the last picture; 0 before the first
    gfx_metal_constants constants;
    gfx_metal_plane planes[3];
    id library, fs, vs;
    id vertex_buffer, index_buffer;
    id pipeline;
    id nearest, linear;
    id empty; // 64 x 64 RGBA8, opaque black, bound where a plane has no texture
    // The last committed command buffer: waited for before a plane is written again.
    id last_commit;
} gfx_metal;

void *gfx_metal_create(void *device);
void gfx_metal_destroy(void **renderer);
bool gfx_metal_render(void *renderer, void *device, void *context, const void *image,
                      const ZVK_RenderDesc *desc, const void *destination);
void *gfx_metal_get_state(void *device, void *context);
void gfx_metal_set_state(void *device, void *context, void *state);
void gfx_metal_free_state(void **state);
void gfx_metal_refresh_plane(gfx_metal_plane *plane, id device, MTLPixelFormat pixel_format,
                             uint32_t width, uint32_t height);

// What both Metal renderers share.
struct gfx_mtl_classes {
    Class string, vertex_descriptor, pipeline_descriptor, sampler_descriptor, texture_descriptor,
        pass_descriptor;
};
const gfx_mtl_classes &gfx_mtl_cls();

// A library compiled from source: nil after logging the error's description under tag. An
// error that comes with a library is a warning and does not fail.
id gfx_mtl_new_library(id device, const char *source, const char *tag);
// Makes the pipeline of a descriptor; nil after logging the error's description under tag.
id gfx_mtl_new_pipeline(id device, id descriptor, const char *tag);
id gfx_mtl_new_function(id library, const char *name);
// A texture of format and size for CPU uploads (write-combined); nil for an empty size.
id gfx_mtl_new_texture(id device, MTLPixelFormat format, uint32_t width, uint32_t height);
// The 64 x 64 RGBA8 texture bound where nothing else is: opaque black, as OpenGL samples no
// texture, so it is CPU-writable and filled once.
id gfx_mtl_new_empty_texture(id device);
// Sets attribute i of a vertex descriptor.
void gfx_mtl_set_attribute(id vertex_descriptor, NSUInteger i, NSUInteger format,
                           NSUInteger offset);
// Layout 0: stride, step rate 1, per vertex.
void gfx_mtl_set_layout(id vertex_descriptor, NSUInteger stride);
// A render pass into target with one colour attachment (autoreleased).
id gfx_mtl_pass(id target, NSUInteger load_action);
// Waits for the command buffer kept in *last and lets it go.
void gfx_mtl_wait(id *last);
// Commits the encoder's command buffer and keeps it in *last.
void gfx_mtl_commit(id command_buffer, id *last);
// Releases *object and clears it.
void gfx_mtl_release(id *object);

// An autorelease pool for the scope of the object: each render and creation runs in its own, so
// that autoreleased buffers, encoders and descriptors never pile up on the caller's thread.
class gfx_mtl_pool {
  public:
    gfx_mtl_pool() : pool_(objc_autoreleasePoolPush()) {}
    ~gfx_mtl_pool() { objc_autoreleasePoolPop(pool_); }
    gfx_mtl_pool(const gfx_mtl_pool &) = delete;
    gfx_mtl_pool &operator=(const gfx_mtl_pool &) = delete;

  private:
    void *pool_;
};

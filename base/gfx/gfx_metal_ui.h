#pragma once
// The Metal UI renderer (row 4 of gfx_ui_table): the Metal twin of the OpenGL UI renderer, with
// all lists of a frame in one vertex and one index buffer and one render pass per frame. A
// texture handle is a Metal texture object.
#include <stdint.h>

#include "Metal/Metal.h"
#include "base/gfx/render.h"

typedef struct gfx_metal_ui {
    id pipeline;
    id empty; // 64 x 64 RGBA8, opaque black, for commands without a texture
    id vertex_buffer;
    id index_buffer;
    uint32_t vertex_capacity; // in vertices; 0 while there is no buffer
    uint32_t index_capacity;  // in indices
    // The last committed command buffer: waited for before the buffers are written again.
    id last_commit;
} gfx_metal_ui;

void *gfx_metal_ui_create(void *device);
void gfx_metal_ui_destroy(void **renderer);
bool gfx_metal_ui_render(void *renderer, void *device, void *context, const ZVK_DrawData *data,
                         ZVK_HashMap *textures, const void *destination);
void *gfx_metal_ui_create_texture(void *device, const uint8_t *rgba, uint32_t width,
                                  uint32_t height);
void gfx_metal_ui_destroy_texture(void **texture);

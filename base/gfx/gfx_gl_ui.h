#pragma once
// The OpenGL UI renderer (row 1 of gfx_ui_table): indexed, textured, vertex-coloured triangles
// clipped by rectangles and alpha-blended over the target. A texture handle is the OpenGL
// texture name as a pointer-sized value.
#include <stdint.h>

#include "base/gfx/render.h"

typedef struct gfx_gl_ui {
    uint32_t program, vertex_shader, fragment_shader;
    int32_t tex_loc, proj_loc;
    int32_t pos_loc, uv_loc, col_loc;
    uint32_t vertex_buffer, index_buffer;
    void *context; // the CGL context current at creation, which owns every name above
} gfx_gl_ui;

void *gfx_gl_ui_create(void *device);
void gfx_gl_ui_destroy(void **renderer);
bool gfx_gl_ui_render(void *renderer, void *device, void *context, const ZVK_DrawData *data,
                      ZVK_HashMap *textures, const void *destination);
void *gfx_gl_ui_create_texture(void *device, const uint8_t *rgba, uint32_t width, uint32_t height);
void gfx_gl_ui_destroy_texture(void **texture);

// Whether a command of a list may be drawn: a clip rectangle that is on the display and not
// empty, and indices that stay within the list and, counted from vertex_offset (the renderers
// that honour the command's vertex offset), name its vertices.
bool gfx_ui_command_drawable(const ZVK_CmdList *list, const ZVK_Cmd *cmd, float width,
                             float height, uint32_t vertex_offset = 0);

// Test seam: shader texts used by the next creations in place of the renderer's own (NULL: the
// renderer's own).
void gfx_gl_ui_set_shader_text(const char *vertex, const char *fragment);

#pragma once
// The OpenGL video renderer (row 1 of gfx_video_table): the picture's planes in textures, one
// letterboxed quad, YUV to RGB, filters and scanlines in a GLSL 1.10 fragment shader. Every call
// needs an OpenGL context current on the calling thread; without one it does nothing.
#include <stdint.h>

#include "base/gfx/render.h"

typedef struct gfx_gl_plane {
    uint32_t pixel_format; // GL_RED, GL_RG or GL_RGBA
    uint32_t texture;      // 0: none
    uint32_t width;
    uint32_t height;
} gfx_gl_plane;

typedef struct gfx_gl {
    ZVK_ColorFormat format; // of the last picture; 0 before the first
    gfx_gl_plane planes[3];
    uint32_t vertex_shader, fragment_shader, program;
    uint32_t vertex_buffer, index_buffer;
    int32_t tex_loc[3];
    int32_t position_loc, texcoord_loc;
    int32_t fcb_loc, icb_loc;
    float width_scale; // width / row length of the last picture
    // Where linear sampling stops short of the padding: per plane, the horizontal coordinate of
    // its last visible texel's centre; and the texture grid (row length) of the gaussian filters.
    int32_t pcb_loc;
    float plane_clamp[3];
    float grid_width;
    void *context; // the CGL context current at creation, which owns every name above
} gfx_gl;

typedef struct gfx_gl_state {
    int32_t array_buffer;
    int32_t active_texture;
    int32_t program;
    int32_t texture_2d;
    int32_t viewport[4];
    int32_t scissor_box[4];
    int32_t blend_src_rgb, blend_dst_rgb, blend_src_alpha, blend_dst_alpha;
    int32_t blend_equation_rgb, blend_equation_alpha;
    uint8_t blend, cull_face, depth_test, scissor_test;
} gfx_gl_state;

void *gfx_gl_create(void *device);
void gfx_gl_destroy(void **renderer);
bool gfx_gl_render(void *renderer, void *device, void *context, const void *image,
                   const ZVK_RenderDesc *desc, const void *destination);
void *gfx_gl_get_state(void *device, void *context);
void gfx_gl_set_state(void *device, void *context, void *state);
void gfx_gl_free_state(void **state);
void gfx_gl_finish(void);

// What both OpenGL renderers share.
// The thread's current OpenGL context, NULL when none (GL must not be called then).
void *gfx_gl_current_context(void);
// Drops the errors that are pending, so that a check after creation sees only its own.
void gfx_gl_drain_errors(void);
// Compiles one shader ("#version 110\n" and the text); 0 after logging its info log under tag.
uint32_t gfx_gl_compile(uint32_t type, const char *text, const char *tag);
// Links a program of the two shaders; false (after logging under tag) when it does not link.
bool gfx_gl_link(uint32_t program, uint32_t vertex_shader, uint32_t fragment_shader,
                 const char *tag);
// Compiles both shaders and links them (each failure logged as above); on false the names made
// so far are set, for the caller's destroy.
bool gfx_gl_make_program(const char *vertex, const char *fragment, const char *shader_tag,
                         const char *link_tag, uint32_t *vertex_shader, uint32_t *fragment_shader,
                         uint32_t *program);
// Detaches and deletes the shaders and deletes the program (names of 0 are skipped).
void gfx_gl_delete_program(uint32_t program, uint32_t vertex_shader, uint32_t fragment_shader);

// For the scope of the object, uploads read tightly packed rows from client memory: unpack
// alignment 1, row length and skips 0, no unpack buffer; the application's values come back
// after it.
class gfx_gl_unpack_scope {
  public:
    gfx_gl_unpack_scope();
    ~gfx_gl_unpack_scope();
    gfx_gl_unpack_scope(const gfx_gl_unpack_scope &) = delete;
    gfx_gl_unpack_scope &operator=(const gfx_gl_unpack_scope &) = delete;

  private:
    int32_t alignment_, row_length_, skip_rows_, skip_pixels_, buffer_;
};

// Test seam: shader texts used by the next creations in place of the renderer's own (NULL: the
// renderer's own).
void gfx_gl_set_shader_text(const char *vertex, const char *fragment);

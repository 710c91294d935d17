/*
 * Draws lists of textured, coloured triangles with OpenGL. Creation builds the program, looks up
 * its variables and makes two buffers. A render sets the fixed state once, streams each list into
 * those buffers and issues one draw per command that gfx_ui_command_drawable accepts. Textures are
 * made separately and reach the draw through the hash map given to render. Render leaves its state
 * changes in force, so a caller that needs its own GL state must save it before and restore it
 * after.
 */
#include "base/gfx/gfx_gl_ui.h"

#include <math.h>
#include <stdint.h>

#include "base/gfx/gfx_gl.h"
#include "base/gfx/zvk_gl.h"
#include "base/log.h"
#include "base/memory.h"

namespace {

// There is no version line here because gfx_gl_compile puts "#version 110" in front. Desktop GLSL
// does not define GL_ES, so the precision line drops out there.
const char kVertexShader[] = R"(#ifdef GL_ES
precision mediump float;
#endif
uniform mat4 proj;
attribute vec2 pos;
attribute vec2 uv;
attribute vec4 col;
varying vec2 frag_uv;
varying vec4 frag_col;
void main() {
    frag_uv = uv;
    frag_col = col;
    gl_Position = proj * vec4(pos.xy, 0.0, 1.0);
}
)";

// Vertex colours arrive scaled to 0..1, so white (255) leaves the texel as it is and an alpha of
// 128 about halves its opacity.
const char kFragmentShader[] = R"(#ifdef GL_ES
precision mediump float;
#endif
uniform sampler2D tex;
varying vec2 frag_uv;
varying vec4 frag_col;
void main() {
    gl_FragColor = frag_col * texture2D(tex, frag_uv);
}
)";

// Only the pointers are kept, so a text must stay valid until the last creation that uses it. Each
// shader falls back to the built-in text on its own.
const char *g_vertex_text = nullptr;
const char *g_fragment_text = nullptr;

} // namespace

void gfx_gl_ui_set_shader_text(const char *vertex, const char *fragment) {
    g_vertex_text = vertex;
    g_fragment_text = fragment;
}

void *gfx_gl_ui_create(void *device) {
    (void)device;
    void *context = gfx_gl_current_context();
    if (context == nullptr) return nullptr;
    gfx_gl_drain_errors();
    // The block has to start zeroed: a failed build goes straight to destroy, which tests buffer
    // names that were not made yet.
    auto *ui = static_cast<gfx_gl_ui *>(ZVK_Alloc(1, sizeof(gfx_gl_ui)));
    // Set before anything can fail, because destroy deletes GL names only when this matches the
    // current context.
    ui->context = context;
    void *out = ui;
    if (!gfx_gl_make_program(g_vertex_text ? g_vertex_text : kVertexShader,
                             g_fragment_text ? g_fragment_text : kFragmentShader,
                             "gfx_gl_ui_log_shader_errors", "gfx_gl_ui_create", &ui->vertex_shader,
                             &ui->fragment_shader, &ui->program)) {
        gfx_gl_ui_destroy(&out);
        return nullptr;
    }
    ui->proj_loc = glGetUniformLocation(ui->program, "proj");
    ui->pos_loc = glGetAttribLocation(ui->program, "pos");
    ui->uv_loc = glGetAttribLocation(ui->program, "uv");
    ui->col_loc = glGetAttribLocation(ui->program, "col");
    ui->tex_loc = glGetUniformLocation(ui->program, "tex");
    glGenBuffers(1, &ui->vertex_buffer);
    glGenBuffers(1, &ui->index_buffer);
    // GL holds an error until it is read, so this one check covers the lookups and both buffers.
    // It depends on the drain above having removed older errors.
    GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        ZVK_Log("gfx_gl_ui_create", "'glGetError' returned %d", static_cast<int>(error));
        gfx_gl_ui_destroy(&out);
        return nullptr;
    }
    return ui;
}

void gfx_gl_ui_destroy(void **renderer) {
    if (renderer == nullptr || *renderer == nullptr) return;
    auto *ui = static_cast<gfx_gl_ui *>(*renderer);
    // As the video renderer: names are deleted only in the context that made them.
    if (ui->context != nullptr && gfx_gl_current_context() == ui->context) {
        if (ui->vertex_buffer) glDeleteBuffers(1, &ui->vertex_buffer);
        if (ui->index_buffer) glDeleteBuffers(1, &ui->index_buffer);
        gfx_gl_delete_program(ui->program, ui->vertex_shader, ui->fragment_shader);
    }
    ZVK_Free(ui);
    *renderer = nullptr;
}

bool gfx_ui_command_drawable(const ZVK_CmdList *list, const ZVK_Cmd *cmd, float width,
                             float height, uint32_t vertex_offset) {
    // The test is negated as a whole so that a NaN edge, which fails every comparison, refuses the
    // command.
    if (!(cmd->clip_left < width && cmd->clip_top < height && cmd->clip_right >= 0 &&
          cmd->clip_bottom >= 0))
        return false;
    // An empty or inverted rectangle draws nothing; handed to the scissor it would be refused
    // and leave the previous command's box in force.
    if (!(cmd->clip_right > cmd->clip_left && cmd->clip_bottom > cmd->clip_top)) return false;
    // Summed in 64 bits: an offset of 4294967295 plus 3 elements would wrap to 2 in 32 bits and
    // pass.
    if (uint64_t(cmd->index_offset) + cmd->element_count > list->index_count) return false;
    if (cmd->element_count != 0 && list->indices == nullptr) return false;
    // Each index is checked because the GPU would otherwise fetch vertices beyond the uploaded
    // buffer. One bad index refuses the whole command.
    for (uint32_t i = 0; i < cmd->element_count; i++)
        if (uint64_t(list->indices[cmd->index_offset + i]) + vertex_offset >= list->vertex_count)
            return false;
    return true;
}

bool gfx_gl_ui_render(void *renderer, void *device, void *context, const ZVK_DrawData *data,
                      ZVK_HashMap *textures, const void *destination) {
    (void)device;
    (void)context;
    auto *ui = static_cast<gfx_gl_ui *>(renderer);
    if (ui == nullptr || data == nullptr || gfx_gl_current_context() == nullptr) return false;
    const GLuint framebuffer = destination ? *static_cast<const uint32_t *>(destination) : 0;
    const long W = lrintf(data->display_width), H = lrintf(data->display_height);
    // A frame with nothing to draw still goes on when a clear is asked for.
    if ((W <= 0 || H <= 0 || data->list_count == 0 || data->lists == nullptr) && !data->clear)
        return false;
    const float w = data->display_width, h = data->display_height;
    // Column-major, mapping pixels with y down to clip space with y up: x' = 2x/w - 1, y' = 1 -
    // 2y/h. On an 800 x 600 display the point (400, 150) becomes (0, 0.5).
    const float proj[16] = {2.0f / w, 0, 0, 0, 0, -2.0f / h, 0, 0, 0, 0, -1, 0, -1, 1, 0, 1};
    // With name 0 nothing is bound, so drawing goes to the draw framebuffer already in force.
    if (framebuffer != 0) glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffer);
    glViewport(0, 0, static_cast<GLsizei>(W), static_cast<GLsizei>(H));
    if (data->clear) {
        // glClear obeys the scissor box, so a box left enabled would limit the clear to part of
        // the target.
        glDisable(GL_SCISSOR_TEST);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    if (W <= 0 || H <= 0 || data->lists == nullptr) return true;
    glUseProgram(ui->program);
    glUniform1i(ui->tex_loc, 0);
    glUniformMatrix4fv(ui->proj_loc, 1, GL_FALSE, proj);
    glEnable(GL_BLEND);
    glBlendEquation(GL_FUNC_ADD);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    glEnable(GL_SCISSOR_TEST);
    // Bound before the attribute pointers, which record the array buffer in force at that moment.
    // glBufferData later replaces the contents but keeps the name, so the pointers serve every
    // list.
    glBindBuffer(GL_ARRAY_BUFFER, ui->vertex_buffer);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ui->index_buffer);
    glActiveTexture(GL_TEXTURE0);
    glEnableVertexAttribArray(static_cast<GLuint>(ui->pos_loc));
    glEnableVertexAttribArray(static_cast<GLuint>(ui->uv_loc));
    glEnableVertexAttribArray(static_cast<GLuint>(ui->col_loc));
    // A vertex is 20 bytes: two floats of position at 0, two of texture coordinate at 8, four
    // colour bytes at 16.
    glVertexAttribPointer(static_cast<GLuint>(ui->pos_loc), 2, GL_FLOAT, GL_FALSE, 20,
                          reinterpret_cast<const void *>(0));
    glVertexAttribPointer(static_cast<GLuint>(ui->uv_loc), 2, GL_FLOAT, GL_FALSE, 20,
                          reinterpret_cast<const void *>(8));
    glVertexAttribPointer(static_cast<GLuint>(ui->col_loc), 4, GL_UNSIGNED_BYTE, GL_TRUE, 20,
                          reinterpret_cast<const void *>(16));
    const float fw = static_cast<float>(W), fh = static_cast<float>(H);
    for (uint32_t l = 0; l < data->list_count; l++) {
        const ZVK_CmdList *list = &data->lists[l];
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(list->vertex_count) * 20, list->vertices,
                     GL_STREAM_DRAW);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(list->index_count) * 2, list->indices,
                     GL_STREAM_DRAW);
        for (uint32_t c = 0; c < list->command_count; c++) {
            const ZVK_Cmd *cmd = &list->commands[c];
            // The vertex offset stays at its default of 0, since glDrawElements adds none to the
            // indices.
            if (!gfx_ui_command_drawable(list, cmd, fw, fh)) continue;
            // Scissor boxes count y from the bottom edge. With a height of 600, a clip from top
            // 100 to bottom 250 gives y = 350 and height 150.
            glScissor(static_cast<GLint>(lrintf(cmd->clip_left)),
                      static_cast<GLint>(lrintf(fh - cmd->clip_bottom)),
                      static_cast<GLsizei>(lrintf(cmd->clip_right - cmd->clip_left)),
                      static_cast<GLsizei>(lrintf(cmd->clip_bottom - cmd->clip_top)));
            void *texture =
                cmd->texture_id ? ZVK_HashMapGetInt(textures, cmd->texture_id) : nullptr;
            glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<uintptr_t>(texture)));
            // The last argument is a byte offset into the bound index buffer: index 6 starts at
            // byte 12.
            glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(cmd->element_count),
                           GL_UNSIGNED_SHORT,
                           reinterpret_cast<const void *>(uintptr_t(cmd->index_offset) * 2));
        }
    }
    return true;
}

void *gfx_gl_ui_create_texture(void *device, const uint8_t *rgba, uint32_t width, uint32_t height) {
    (void)device;
    if (gfx_gl_current_context() == nullptr) return nullptr;
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // Only level 0 is uploaded; the default minifying filter expects mipmaps and would leave the
    // texture incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gfx_gl_unpack_scope unpack;
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width),
                 static_cast<GLsizei>(height), 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    return reinterpret_cast<void *>(uintptr_t(texture));
}

void gfx_gl_ui_destroy_texture(void **texture) {
    if (texture == nullptr || *texture == nullptr) return;
    if (gfx_gl_current_context() != nullptr) {
        GLuint name = static_cast<GLuint>(reinterpret_cast<uintptr_t>(*texture));
        glDeleteTextures(1, &name);
    }
    *texture = nullptr;
}

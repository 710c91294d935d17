/*
 * Draws a picture, either RGBA or YUV in separate planes, as one textured quad fitted into the
 * viewport of the current OpenGL context. Creation builds the shader program and the quad's
 * buffers; rendering uploads each plane to its own texture, works out sampling limits from the
 * plane sizes, then sets the state and draws. The textures and the last format stay in the
 * renderer, so a call without a new format can redraw them. Drawing changes the application's GL
 * state, and a caller that needs it back takes a snapshot before and restores it afterwards.
 */
#include "base/gfx/gfx_gl.h"

#include <limits.h>
#include <math.h>
#include <stdio.h>

#include "OpenGL/OpenGL.h"
#include "base/gfx/zvk_gl.h"
#include "base/log.h"
#include "base/memory.h"

namespace {

// gfx_gl_compile puts this in front of each shader text. GLSL wants the version directive first,
// so the texts themselves must not carry one.
const char kHeader[] = "#version 110\n";

// Passes the quad through unchanged. Position is fed two floats per vertex, and GL fills in z = 0
// and w = 1.
const char kVertexShader[] = R"(#ifdef GL_ES
precision mediump float;
#endif
attribute vec4 position;
attribute vec2 texcoord;
varying vec2 vs_texcoord;
void main() {
    vs_texcoord = texcoord;
    gl_Position = position;
}
)";

// fcb: width scale, width, height, viewport height; icb: filter, effect, format;
// pcb: per plane the horizontal coordinate of the last visible texel's centre, texture grid width.
// The formats share their samples rather than repeat them in each branch: a software rasteriser
// runs every side of a branch for every pixel.
const char kFragmentShader[] = R"(#ifdef GL_ES
precision mediump float;
#endif
uniform sampler2D tex0;
uniform sampler2D tex1;
uniform sampler2D tex2;
uniform vec4 fcb;
uniform ivec3 icb;
uniform vec4 pcb;
varying vec2 vs_texcoord;
void main() {
    vec2 uv = vec2(vs_texcoord.x * fcb.x, vs_texcoord.y);
    if (icb.x == 3 || icb.x == 4) {
        vec2 res = vec2(pcb.w, fcb.z);
        vec2 p = uv * res;
        vec2 c = floor(p) + 0.5;
        vec2 d = p - c;
        if (icb.x == 3)
            d = 16.0 * d * d * d * d * d;
        else
            d = 4.0 * d * d * d;
        uv = (c + d) / res;
    }
    vec2 uv0 = vec2(min(uv.x, pcb.x), uv.y);
    vec2 uv1 = vec2(min(uv.x, pcb.y), uv.y);
    vec2 uv2 = vec2(min(uv.x, pcb.z), uv.y);
    vec4 color = texture2D(tex0, uv0);
    if (icb.z == 2 || icb.z == 3 || icb.z == 4 || icb.z == 5) {
        float y = color.r;
        vec4 uvs = texture2D(tex1, uv1);
        float u = uvs.r;
        float v = uvs.g;
        if (icb.z == 3 || icb.z == 4)
            v = texture2D(tex2, uv2).r;
        y = (y - 0.0625) * 1.164;
        u = u - 0.5;
        v = v - 0.5;
        color = vec4(y + 1.793 * v, y - 0.213 * u - 0.533 * v, y + 2.112 * u, 1.0);
    }
    if (icb.y == 1 || icb.y == 2) {
        float n = float(icb.y);
        float row = floor(vs_texcoord.y * fcb.w);
        if (mod(row, 2.0 * n) < n)
            color = color * 0.7;
    }
    gl_FragColor = color;
}
)";

// Two triangles over the viewport; v = 0 is the top edge, so the first row is drawn at the top.
const float kQuad[16] = {-1, 1, 0, 0, -1, -1, 0, 1, 1, -1, 1, 1, 1, 1, 1, 0};
// The corners run top left, bottom left, bottom right, top right; the two triangles share the
// diagonal between corners 2 and 0.
const uint16_t kQuadIndices[6] = {0, 1, 2, 2, 3, 0};

// Replacement shader texts, null for the built-in ones. Only the pointers are kept, so the strings
// must stay valid for as long as renderers may be created.
const char *g_vertex_text = nullptr;
const char *g_fragment_text = nullptr;

// Rounds to the nearest integer, so 10.6 gives 11, and limits the result to what GLint holds,
// since long can be wider.
GLint clamp_int(float v) {
    long l = lrintf(v);
    return l > INT_MAX ? INT_MAX : l < INT_MIN ? INT_MIN : static_cast<GLint>(l);
}

// Size and position of one plane. Width and height count texels, not bytes: a GL_RG texel is two
// bytes, so a half-width chroma plane still fills a whole row of R bytes.
struct PlaneShape {
    GLenum pixel_format; // 0: the format has no such plane
    uint32_t width, height;
    uint64_t offset; // from the image
};

// The planes of a picture (row length R, stored rows N, visible height H).
void plane_shapes(ZVK_ColorFormat format, uint32_t R, uint32_t N, uint32_t H, PlaneShape out[3]) {
    // Offsets follow the stored rows N, while texture heights follow the visible height H. For
    // I420 with R = 1920, N = 1088 and H = 1080, luma takes 2088960 bytes; the first chroma plane
    // is 960 by 540 at that offset, and the second starts 960 * 544 bytes later, at 2611200.
    // Widening to 64 bits before multiplying keeps large pictures from wrapping.
    const uint64_t luma = uint64_t(R) * N;
    out[0] = {format == ZVK_COLOR_RGBA ? GL_RGBA : GL_RED, R, H, 0};
    out[1] = out[2] = {0, 0, 0, 0};
    switch (format) {
    case ZVK_COLOR_NV12:
        out[1] = {GL_RG, R / 2, H / 2, luma};
        break;
    case ZVK_COLOR_NV16:
        out[1] = {GL_RG, R / 2, H, luma};
        break;
    case ZVK_COLOR_I420:
        out[1] = {GL_RED, R / 2, H / 2, luma};
        out[2] = {GL_RED, R / 2, H / 2, luma + uint64_t(R / 2) * (N / 2)};
        break;
    case ZVK_COLOR_I444:
        out[1] = {GL_RED, R, H, luma};
        out[2] = {GL_RED, R, H, 2 * luma};
        break;
    default:
        break;
    }
}

// Picks the sized storage that matches the upload format. One-channel planes arrive in the
// shader's red component and interleaved chroma in red and green, which is where the fragment
// shader reads them.
GLint internal_format(GLenum pixel_format) {
    return pixel_format == GL_RGBA ? GL_RGBA8 : pixel_format == GL_RG ? GL_RG8 : GL_R8;
}

// Copies the image into the plane textures. Planes the format lacks are skipped and keep whatever
// texture they had.
void upload(gfx_gl *gl, const uint8_t *image, const ZVK_RenderDesc *d) {
    PlaneShape shapes[3];
    plane_shapes(d->format, d->row_length, d->rows, d->height, shapes);
    // Lives until the function returns, so every transfer below reads tightly packed rows from
    // client memory and the application's settings come back afterwards.
    gfx_gl_unpack_scope unpack;
    for (int i = 0; i < 3; i++) {
        const PlaneShape &s = shapes[i];
        if (s.pixel_format == 0) continue;
        gfx_gl_plane &p = gl->planes[i];
        // Storage is allocated anew only when the plane's size or pixel format changes; frames of
        // the same shape reuse the texture and only replace its contents.
        if (p.texture == 0 || p.width != s.width || p.height != s.height ||
            p.pixel_format != s.pixel_format) {
            if (p.texture) glDeleteTextures(1, &p.texture);
            glGenTextures(1, &p.texture);
            glBindTexture(GL_TEXTURE_2D, p.texture);
            glTexImage2D(GL_TEXTURE_2D, 0, internal_format(s.pixel_format),
                         static_cast<GLsizei>(s.width), static_cast<GLsizei>(s.height), 0,
                         s.pixel_format, GL_UNSIGNED_BYTE, nullptr);
            p.pixel_format = s.pixel_format;
            p.width = s.width;
            p.height = s.height;
        } else {
            glBindTexture(GL_TEXTURE_2D, p.texture);
        }
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(s.width),
                        static_cast<GLsizei>(s.height), s.pixel_format, GL_UNSIGNED_BYTE,
                        image + s.offset);
    }
}

// Linear sampling near the right edge of the picture would blend in the first padding column;
// each plane's coordinate stops at the centre of its last visible texel.
void set_clamps(gfx_gl *gl, uint32_t width, uint32_t row_length) {
    for (int i = 0; i < 3; i++) {
        const double texels = gl->planes[i].width;
        // A plane that never had a texture gets 1.0, which leaves coordinates up to the right edge
        // unrestricted.
        if (texels == 0) {
            gl->plane_clamp[i] = 1.0f;
            continue;
        }
        // ceil keeps a chroma texel that is only partly covered. With width 5, row length 8 and a
        // chroma plane 4 texels wide, 2.5 rounds up to 3 visible texels, and the limit is (3 -
        // 0.5) / 4 = 0.625.
        const double visible = ceil(double(width) * texels / double(row_length));
        gl->plane_clamp[i] = static_cast<float>((visible - 0.5) / texels);
    }
    // The shader's coordinate is already scaled by width / row_length, so multiplying it by the
    // full row length gives picture pixels, padding excluded.
    gl->grid_width = static_cast<float>(row_length);
}

} // namespace

// Null when the calling thread has no current context. The entry points test this before issuing
// GL calls, and gfx_gl_destroy compares it with the context stored at creation.
void *gfx_gl_current_context(void) {
    return CGLGetCurrentContext();
}

// Saves the application's unpack settings, then selects tight packing. With GL's default alignment
// of 4, a plane 3 bytes wide would be read as if each row took 4.
gfx_gl_unpack_scope::gfx_gl_unpack_scope() {
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment_);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &row_length_);
    glGetIntegerv(GL_UNPACK_SKIP_ROWS, &skip_rows_);
    glGetIntegerv(GL_UNPACK_SKIP_PIXELS, &skip_pixels_);
    glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &buffer_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    // While an unpack buffer is bound, GL takes the pixel pointer as an offset into that buffer,
    // so it must be unbound for uploads from client memory.
    if (buffer_) glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
}

gfx_gl_unpack_scope::~gfx_gl_unpack_scope() {
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment_);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, row_length_);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, skip_rows_);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, skip_pixels_);
    if (buffer_) glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(buffer_));
}

// GL errors stay recorded until they are read. Clearing them first keeps an application's earlier
// error from being blamed on the renderer's creation.
void gfx_gl_drain_errors(void) {
    // Bounded: a lost context may keep reporting.
    for (int i = 0; i < 64 && glGetError() != GL_NO_ERROR; i++) {
    }
}

// Returns a shader the caller owns, or 0 after logging the compiler's message under tag and
// deleting the failed shader.
uint32_t gfx_gl_compile(uint32_t type, const char *text, const char *tag) {
    GLuint shader = glCreateShader(type);
    const GLchar *strings[2] = {kHeader, text};
    glShaderSource(shader, 2, strings, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok) return shader;
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    // The reported length includes the terminating zero, so the buffer needs no additional byte.
    if (length > 0) {
        auto *log = static_cast<char *>(ZVK_Alloc(static_cast<uint64_t>(length), 1));
        glGetShaderInfoLog(shader, length, nullptr, log);
        ZVK_Log(tag, "%s", log);
        ZVK_Free(log);
    }
    glDeleteShader(shader);
    return 0;
}

// Expects two compiled shaders. On failure the program and its attachments are left in place for
// the caller to release.
bool gfx_gl_link(uint32_t program, uint32_t vertex_shader, uint32_t fragment_shader,
                 const char *tag) {
    glAttachShader(program, vertex_shader);
    glAttachShader(program, fragment_shader);
    glLinkProgram(program);
    GLint ok = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok) ZVK_Log(tag, "Program failed to link");
    return ok;
}

// A zero name means that object was never made, so this can clean up after whichever stage failed.
// Shaders are detached first because GL keeps a deleted shader alive while it is attached to a
// program.
void gfx_gl_delete_program(uint32_t program, uint32_t vertex_shader, uint32_t fragment_shader) {
    if (program && vertex_shader) glDetachShader(program, vertex_shader);
    if (program && fragment_shader) glDetachShader(program, fragment_shader);
    if (vertex_shader) glDeleteShader(vertex_shader);
    if (fragment_shader) glDeleteShader(fragment_shader);
    if (program) glDeleteProgram(program);
}

// Writes each output as soon as its object exists and frees nothing on failure. The caller should
// start with all three at zero and pass them to gfx_gl_delete_program, as gfx_gl_create does
// through gfx_gl_destroy.
bool gfx_gl_make_program(const char *vertex, const char *fragment, const char *shader_tag,
                         const char *link_tag, uint32_t *vertex_shader, uint32_t *fragment_shader,
                         uint32_t *program) {
    *vertex_shader = gfx_gl_compile(GL_VERTEX_SHADER, vertex, shader_tag);
    if (*vertex_shader == 0) return false;
    *fragment_shader = gfx_gl_compile(GL_FRAGMENT_SHADER, fragment, shader_tag);
    if (*fragment_shader == 0) return false;
    *program = glCreateProgram();
    return gfx_gl_link(*program, *vertex_shader, *fragment_shader, link_tag);
}

void gfx_gl_set_shader_text(const char *vertex, const char *fragment) {
    g_vertex_text = vertex;
    g_fragment_text = fragment;
}

// Needs a current context and returns null without one. The result belongs to that context and is
// released with gfx_gl_destroy.
void *gfx_gl_create(void *device) {
    (void)device;
    void *context = gfx_gl_current_context();
    if (context == nullptr) return nullptr;
    gfx_gl_drain_errors();
    auto *gl = static_cast<gfx_gl *>(ZVK_Alloc(1, sizeof(gfx_gl)));
    // Recorded before anything can fail: gfx_gl_destroy deletes GL objects only when this matches
    // the current context, and the error paths below rely on that.
    gl->context = context;
    void *out = gl;
    if (!gfx_gl_make_program(g_vertex_text ? g_vertex_text : kVertexShader,
                             g_fragment_text ? g_fragment_text : kFragmentShader,
                             "gfx_gl_log_shader_errors", "gfx_gl_create", &gl->vertex_shader,
                             &gl->fragment_shader, &gl->program)) {
        gfx_gl_destroy(&out);
        return nullptr;
    }
    // Locations are looked up by name, so replacement shaders must use these same names. An unused
    // uniform yields -1, which the glUniform calls silently ignore.
    gl->position_loc = glGetAttribLocation(gl->program, "position");
    gl->texcoord_loc = glGetAttribLocation(gl->program, "texcoord");
    gl->fcb_loc = glGetUniformLocation(gl->program, "fcb");
    gl->icb_loc = glGetUniformLocation(gl->program, "icb");
    gl->pcb_loc = glGetUniformLocation(gl->program, "pcb");
    for (unsigned i = 0; i < 3; i++) {
        char name[8];
        snprintf(name, sizeof name, "tex%u", i);
        gl->tex_loc[i] = glGetUniformLocation(gl->program, name);
    }
    glGenBuffers(1, &gl->vertex_buffer);
    glBindBuffer(GL_ARRAY_BUFFER, gl->vertex_buffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof kQuad, kQuad, GL_STATIC_DRAW);
    glGenBuffers(1, &gl->index_buffer);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, gl->index_buffer);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof kQuadIndices, kQuadIndices, GL_STATIC_DRAW);
    // One check covers all the calls since the drain above, as GL holds an error until it is asked
    // for.
    GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        ZVK_Log("gfx_gl_create", "'glGetError' returned %d", static_cast<int>(error));
        gfx_gl_destroy(&out);
        return nullptr;
    }
    return gl;
}

void gfx_gl_destroy(void **renderer) {
    if (renderer == nullptr || *renderer == nullptr) return;
    auto *gl = static_cast<gfx_gl *>(*renderer);
    // The names belong to the context the renderer was made in: with another context current
    // (or none) they would name someone else's objects, so they are left to their context.
    if (gl->context != nullptr && gfx_gl_current_context() == gl->context) {
        for (gfx_gl_plane &p : gl->planes)
            if (p.texture) glDeleteTextures(1, &p.texture);
        if (gl->vertex_buffer) glDeleteBuffers(1, &gl->vertex_buffer);
        if (gl->index_buffer) glDeleteBuffers(1, &gl->index_buffer);
        gfx_gl_delete_program(gl->program, gl->vertex_shader, gl->fragment_shader);
    }
    // The renderer's own memory is freed whichever context is current.
    ZVK_Free(gl);
    *renderer = nullptr;
}

// Returns false for unusable arguments or a missing context, and true when it drew or had nothing
// to draw yet. A description with format ZVK_COLOR_NONE redraws the stored textures, still taking
// size, view, filter and effect from d.
bool gfx_gl_render(void *renderer, void *device, void *context, const void *image,
                   const ZVK_RenderDesc *d, const void *destination) {
    (void)device;
    (void)context;
    auto *gl = static_cast<gfx_gl *>(renderer);
    if (gl == nullptr || d == nullptr || gfx_gl_current_context() == nullptr) return false;
    // destination points to a framebuffer name. Null or a name of 0 leaves the framebuffer that is
    // already bound in use.
    const GLuint framebuffer = destination ? *static_cast<const uint32_t *>(destination) : 0;
    if (d->format != ZVK_COLOR_NONE) {
        // Nothing to draw yet: without textures of its own the quad would sample whatever the
        // application left bound.
        if (d->format > ZVK_COLOR_NV16 && gl->format == ZVK_COLOR_NONE) return true;
        // Checked before the renderer is changed, so a rejected picture leaves the previous one
        // ready for redrawing. Both visible sizes must fit within the stored ones.
        if (d->width == 0 || d->height == 0 || d->row_length < d->width || d->rows < d->height ||
            (d->format <= ZVK_COLOR_NV16 && image == nullptr))
            return false;
        // Stops the quad's right edge at the end of the visible picture: 1920 visible of 2048
        // stored pixels gives 0.9375.
        gl->width_scale = static_cast<float>(d->width) / static_cast<float>(d->row_length);
        gl->format = d->format;
        if (d->format <= ZVK_COLOR_NV16) upload(gl, static_cast<const uint8_t *>(image), d);
        // Must follow the upload, because it reads the plane widths stored there.
        set_clamps(gl, d->width, d->row_length);
    } else if (gl->format == ZVK_COLOR_NONE) {
        return true;
    }

    // Fits the picture into the view; the rectangle's height is also handed to the shader below to
    // count output rows.
    const ZVK_RenderRect rect =
        render_letterbox(d->width, d->height, d->view_width, d->view_height, d->aspect, d->scale);
    glViewport(clamp_int(rect.left), clamp_int(rect.top), clamp_int(rect.width),
               clamp_int(rect.height));
    if (framebuffer != 0) glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    // The application may have left any of these on. A scissor box would cut both the clear and
    // the quad, and blending or depth testing could alter or drop the picture.
    glDisable(GL_BLEND);
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_SCISSOR_TEST);
    glUseProgram(gl->program);
    glBindBuffer(GL_ARRAY_BUFFER, gl->vertex_buffer);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, gl->index_buffer);
    glEnableVertexAttribArray(static_cast<GLuint>(gl->position_loc));
    glEnableVertexAttribArray(static_cast<GLuint>(gl->texcoord_loc));
    // A vertex is four floats, 16 bytes: position at offset 0, texture coordinate at offset 8. The
    // pointers are offsets into the vertex buffer bound above, so that binding has to come first.
    glVertexAttribPointer(static_cast<GLuint>(gl->position_loc), 2, GL_FLOAT, GL_FALSE, 16,
                          reinterpret_cast<const void *>(0));
    glVertexAttribPointer(static_cast<GLuint>(gl->texcoord_loc), 2, GL_FLOAT, GL_FALSE, 16,
                          reinterpret_cast<const void *>(8));
    // The clear ignores the viewport and so also blackens the bars around the picture.
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // The shader's filters 3 and 4 need linear sampling: they pull the coordinate towards the
    // pixel's centre and let GL blend what remains. At 0.25 from the centre, filter 4 gives 4 *
    // 0.25^3 = 0.0625 and filter 3 gives 16 * 0.25^5, about 0.016; at 0.5 both give 0.5, so
    // neighbouring pixels meet without a jump.
    const GLint filter = d->filter == ZVK_FILTER_NEAREST ? GL_NEAREST : GL_LINEAR;
    for (GLint i = 0; i < 3; i++) {
        if (gl->planes[i].texture == 0) continue;
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(i));
        glBindTexture(GL_TEXTURE_2D, gl->planes[i].texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
        // Clamping stops linear sampling at the borders from blending in the opposite edge.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glUniform1i(gl->tex_loc[i], i);
    }
    // The order of the components is fixed by how the fragment shader indexes fcb, so both must
    // change together.
    glUniform4f(gl->fcb_loc, gl->width_scale, static_cast<float>(d->width),
                static_cast<float>(d->height), rect.height);
    // The shader compares these with plain numbers, so the enum values and its tests must agree.
    // Effect n darkens n output rows and leaves the next n: with 1 the even rows are dimmed, with
    // 2 rows 0 and 1, then 4 and 5.
    glUniform3i(gl->icb_loc, static_cast<GLint>(d->filter), static_cast<GLint>(d->effect),
                static_cast<GLint>(gl->format));
    glUniform4f(gl->pcb_loc, gl->plane_clamp[0], gl->plane_clamp[1], gl->plane_clamp[2],
                gl->grid_width);
    // With an index buffer bound, the null pointer means offset 0 in that buffer.
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, nullptr);
    return true;
}

// Takes a heap snapshot to hand to gfx_gl_set_state and release with gfx_gl_free_state. Null
// without a current context, which both of those accept.
void *gfx_gl_get_state(void *device, void *context) {
    (void)device;
    (void)context;
    if (gfx_gl_current_context() == nullptr) return nullptr;
    auto *s = static_cast<gfx_gl_state *>(ZVK_Alloc(1, sizeof(gfx_gl_state)));
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &s->array_buffer);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &s->active_texture);
    glGetIntegerv(GL_CURRENT_PROGRAM, &s->program);
    // Reports the binding of the active texture unit only, which is why that unit is saved as
    // well.
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &s->texture_2d);
    glGetIntegerv(GL_VIEWPORT, s->viewport);
    glGetIntegerv(GL_SCISSOR_BOX, s->scissor_box);
    glGetIntegerv(GL_BLEND_SRC_RGB, &s->blend_src_rgb);
    glGetIntegerv(GL_BLEND_DST_RGB, &s->blend_dst_rgb);
    glGetIntegerv(GL_BLEND_SRC_ALPHA, &s->blend_src_alpha);
    glGetIntegerv(GL_BLEND_DST_ALPHA, &s->blend_dst_alpha);
    glGetIntegerv(GL_BLEND_EQUATION_RGB, &s->blend_equation_rgb);
    glGetIntegerv(GL_BLEND_EQUATION_ALPHA, &s->blend_equation_alpha);
    s->blend = glIsEnabled(GL_BLEND);
    s->cull_face = glIsEnabled(GL_CULL_FACE);
    s->depth_test = glIsEnabled(GL_DEPTH_TEST);
    s->scissor_test = glIsEnabled(GL_SCISSOR_TEST);
    return s;
}

static void set_enabled(GLenum cap, uint8_t on) {
    if (on)
        glEnable(cap);
    else
        glDisable(cap);
}

// Only reads the snapshot, so the caller still owns it and could apply it again. It should run in
// the context the snapshot came from, since object names mean nothing elsewhere.
void gfx_gl_set_state(void *device, void *context, void *state) {
    (void)device;
    (void)context;
    auto *s = static_cast<const gfx_gl_state *>(state);
    if (s == nullptr || gfx_gl_current_context() == nullptr) return;
    glUseProgram(static_cast<GLuint>(s->program));
    // The unit has to be selected before the bind, or the saved texture would land on whichever
    // unit rendering left active.
    glActiveTexture(static_cast<GLenum>(s->active_texture));
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(s->texture_2d));
    glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(s->array_buffer));
    glBlendEquationSeparate(static_cast<GLenum>(s->blend_equation_rgb),
                            static_cast<GLenum>(s->blend_equation_alpha));
    glBlendFuncSeparate(
        static_cast<GLenum>(s->blend_src_rgb), static_cast<GLenum>(s->blend_dst_rgb),
        static_cast<GLenum>(s->blend_src_alpha), static_cast<GLenum>(s->blend_dst_alpha));
    set_enabled(GL_BLEND, s->blend);
    set_enabled(GL_CULL_FACE, s->cull_face);
    set_enabled(GL_DEPTH_TEST, s->depth_test);
    set_enabled(GL_SCISSOR_TEST, s->scissor_test);
    glViewport(s->viewport[0], s->viewport[1], s->viewport[2], s->viewport[3]);
    glScissor(s->scissor_box[0], s->scissor_box[1], s->scissor_box[2], s->scissor_box[3]);
}

// Frees plain memory and needs no context. Clearing the pointer makes a repeated call do nothing.
void gfx_gl_free_state(void **state) {
    if (state == nullptr || *state == nullptr) return;
    ZVK_Free(*state);
    *state = nullptr;
}

// Blocks until GL has completed all earlier commands; does nothing without a current context.
void gfx_gl_finish(void) {
    if (gfx_gl_current_context() != nullptr) glFinish();
}

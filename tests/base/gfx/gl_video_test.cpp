// The OpenGL video renderer on Mesa: the table of drawing cases (destination by name and bound),
// framebuffer 0 of a pbuffer, and what the renderer does with textures, state and failures.
#include <gtest/gtest.h>

#include <string.h>

#include "OpenGL/cgl_egl.h"

#include "base/gfx/gfx_gl.h"
#include "base/gfx/render.h"
#include "fixtures/gl_context.h"
#include "fixtures/log_capture.h"
#include "fixtures/picture.h"
#include "tests/base/gfx/render_cases.h"

namespace {

// Draws small YUV pictures through the OpenGL renderer and compares the pixels read back, the GL
// state, the texture sizes and the log with what is expected. The case table runs through the
// ZVK_Renderer front end, once with the destination given by name and once with it bound. The
// fixture tests use either that front end or gfx_gl directly, the latter when they must look at
// its planes, format or program. Each path needs a current GL context before a target, texture or
// renderer is made, so contexts are built first and outlive the objects made in them.
std::string test_name() {
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// The size goes in twice, so the picture starts without padding. Tests that want another layout
// change row_length, rows, format or filter on the returned description.
ZVK_RenderDesc nv12_desc(uint32_t w, uint32_t h, uint32_t vw, uint32_t vh) {
    return render_desc(ZVK_COLOR_NV12, w, h, w, h, vw, vh, 1);
}

// A flat NV12 picture of one colour.
std::vector<uint8_t> nv12_flat(uint32_t R, uint32_t N, const RenderColour &c) {
    // R is the row length and N the row count. R x N luma bytes come first, then R x (N / 2) / 2
    // pairs of U and V. For 16 x 16 that is 256 bytes and 64 pairs, 384 bytes in all.
    std::vector<uint8_t> image(size_t(R) * N, c.y);
    for (size_t i = 0; i < size_t(R) * (N / 2) / 2; i++) {
        image.push_back(c.u);
        image.push_back(c.v);
    }
    return image;
}

// Compares red, green and blue only; alpha is ignored. The width must be that of the image read
// back, in pixels: (191, 54) at width 192 starts at byte (54 x 192 + 191) x 4 = 42236. The default
// tolerance of 2 leaves room for rounding in the colour conversion.
void expect_pixel(const std::vector<uint8_t> &rgba, uint32_t width, uint32_t x, uint32_t y,
                  const uint8_t (&rgb)[3], int tolerance = 2) {
    const uint8_t *p = &rgba[(size_t(y) * width + x) * 4];
    for (int c = 0; c < 3; c++)
        EXPECT_NEAR(p[c], rgb[c], tolerance) << "channel " << c << " at (" << x << ", " << y << ")";
}

struct TableParam {
    size_t index;
    bool bound; // the target bound and no destination given
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. Without it
// the parameter would be printed as raw bytes.
void PrintTo(const TableParam &p, std::ostream *os) {
    *os << render_cases()[p.index].name << (p.bound ? " bound" : " by name");
}

class GLRenderTable : public testing::TestWithParam<TableParam> {};

TEST_P(GLRenderTable, DrawsAsExpected) {
    const RenderCase &c = render_cases()[GetParam().index];
    // Declared before the target, so the context is there when the target is made and, by reverse
    // destruction, still there when the target goes.
    GLContext gl;
    ASSERT_TRUE(gl.ok());
    GLTarget target(c.target_width, c.target_height);
    // The green background makes any pixel the draw should have covered, or should have left
    // alone, show up in the comparison.
    target.fill(0, 200, 0, 255);
    ZVK_Renderer *r = ZVK_RendererCreate();
    const uint32_t fbo = target.framebuffer();
    for (const RenderDraw &step : c.draws) {
        // Bound again before each step, so a later draw does not depend on which framebuffer the
        // earlier one left bound.
        if (GetParam().bound) target.bind();
        // An empty image is passed as an explicit null, because data() of an empty vector need not
        // be null. The same renderer serves all steps of a case, so what one draw leaves in it
        // carries over to the next.
        EXPECT_TRUE(ZVK_RendererDrawQuad(r, ZVK_GFX_OPENGL, nullptr, nullptr,
                                         step.image.empty() ? nullptr : step.image.data(),
                                         &step.desc, GetParam().bound ? nullptr : &fbo));
    }
    std::vector<uint8_t> drawn = target.read();
    ZVK_RendererDestroy(&r);
    PictureMatch m = picture_compare(test_name(), "gl", drawn, render_expected(c, true),
                                     c.target_width, c.target_height, c.tolerance);
    EXPECT_TRUE(m.ok) << m.message;
}

std::vector<TableParam> table_params() {
    std::vector<TableParam> out;
    for (size_t i = 0; i < render_cases().size(); i++) {
        out.push_back({i, false});
        out.push_back({i, true});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, GLRenderTable, testing::ValuesIn(table_params()),
                         [](const testing::TestParamInfo<TableParam> &info) {
                             // GoogleTest wants unique names made of letters, digits and
                             // underscores. The suffix keeps the two runs of a case apart; the
                             // case names themselves must keep to the same characters.
                             return render_cases()[info.param.index].name +
                                    (info.param.bound ? "_bound" : "_by_name");
                         });

// With no destination the renderer draws into framebuffer 0 of the current surface.
TEST(GLVideo, NoDestinationDrawsIntoTheDefaultFramebuffer) {
    EGLDisplay dpy = cgl_egl_display();
    ASSERT_NE(dpy, EGL_NO_DISPLAY);
    CGLPixelFormatObj pix = gl_test_pixel_format();
    ASSERT_NE(pix, nullptr);
    EGLConfig config = cgl_egl_config(pix);
    const EGLint attrs[] = {EGL_WIDTH, 64, EGL_HEIGHT, 32, EGL_NONE};
    EGLSurface pbuffer = eglCreatePbufferSurface(dpy, config, attrs);
    ASSERT_NE(pbuffer, EGL_NO_SURFACE);
    // Must come before eglCreateContext: EGL starts with OpenGL ES as the current API, and the
    // context is created for whichever API is bound.
    ASSERT_TRUE(eglBindAPI(EGL_OPENGL_API));
    EGLContext egl = eglCreateContext(dpy, config, EGL_NO_CONTEXT, nullptr);
    ASSERT_NE(egl, EGL_NO_CONTEXT);
    ASSERT_TRUE(eglMakeCurrent(dpy, pbuffer, pbuffer, egl));
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    const RenderCase *c = nullptr;
    // The case is picked by name, so renaming it in the table stops this test at the assertion
    // below. Its target must stay 64 x 32, the size of the pbuffer and of the comparison.
    for (const RenderCase &k : render_cases())
        if (k.name == "i420_quadrants") c = &k;
    ASSERT_NE(c, nullptr);
    ZVK_Renderer *r = ZVK_RendererCreate();
    EXPECT_TRUE(ZVK_RendererDrawQuad(r, ZVK_GFX_OPENGL, nullptr, nullptr, c->draws[0].image.data(),
                                     &c->draws[0].desc, nullptr));
    glFinish();
    std::vector<uint8_t> drawn = gl_read_bound(64, 32);
    ZVK_RendererDestroy(&r);
    PictureMatch m =
        picture_compare(test_name(), "gl", drawn, render_expected(*c, true), 64, 32, c->tolerance);
    EXPECT_TRUE(m.ok) << m.message;
    // The context is released first, since EGL puts off destroying a context or surface for as
    // long as it is current.
    eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(dpy, egl);
    eglDestroySurface(dpy, pbuffer);
    CGLReleasePixelFormat(pix);
}

class GLVideoTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(gl.ok()); }
    // Returns the bare OpenGL renderer so tests can read its fields. The caller owns it and ends
    // it with gfx_gl_destroy, which takes the address of a void pointer; that is why the tests
    // copy r into p before the call.
    gfx_gl *make() {
        void *r = gfx_gl_create(nullptr);
        return static_cast<gfx_gl *>(r);
    }
    GLContext gl;
    LogCapture log;
};

TEST_F(GLVideoTest, FirstCallWithoutPictureDrawsNothing) {
    GLTarget target(16, 16);
    target.fill(0, 200, 0, 255);
    gfx_gl *r = make();
    ASSERT_NE(r, nullptr);
    // Odd values as a marker: a draw that got as far as setting its viewport for the 16 x 16
    // target would replace the width of 3.
    glViewport(1, 2, 3, 4);
    ZVK_RenderDesc d = nv12_desc(16, 16, 16, 16);
    d.format = ZVK_COLOR_NONE;
    const uint32_t fbo = target.framebuffer();
    EXPECT_TRUE(gfx_gl_render(r, nullptr, nullptr, nullptr, &d, &fbo));
    GLint viewport[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 3); // untouched
    // A format above 5 before any picture draws nothing either: it would show whatever texture
    // the application left bound.
    std::vector<uint8_t> white(16 * 16 * 4, 255);
    GLuint app_texture = gl_make_texture(16, 16, white.data());
    glBindTexture(GL_TEXTURE_2D, app_texture);
    d.format = 6;
    // A real image pointer, so that it is the format and not a missing picture that keeps this
    // call from drawing.
    uint8_t dummy[16 * 16 * 4] = {};
    EXPECT_TRUE(gfx_gl_render(r, nullptr, nullptr, dummy, &d, &fbo));
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 3);
    EXPECT_EQ(r->format, 0u);
    std::vector<uint8_t> px = target.read();
    // Green must still be 200 everywhere. The white application texture would give 255, and the
    // zeroed image 0.
    for (size_t i = 0; i < px.size(); i += 4)
        ASSERT_EQ(px[i + 1], 200) << i;
    void *p = r;
    gfx_gl_destroy(&p);
    EXPECT_EQ(p, nullptr);
    glDeleteTextures(1, &app_texture);
}

TEST_F(GLVideoTest, TexturesSpanTheRowAndAreReusedUntilTheSizeChanges) {
    gfx_gl *r = make();
    ASSERT_NE(r, nullptr);
    GLTarget target(192, 108);
    const uint32_t fbo = target.framebuffer();
    ZVK_RenderDesc d = nv12_desc(1920, 1080, 192, 108);
    d.row_length = 2048;
    d.scale = 0;
    std::vector<uint8_t> image = nv12_flat(2048, 1080, kWhite);
    EXPECT_TRUE(gfx_gl_render(r, nullptr, nullptr, image.data(), &d, &fbo));
    // The share of the texture that holds picture: 1920 / 2048 = 0.9375. The textures are as wide
    // as the row, and the UV plane is half the size both ways, 1024 x 540 pairs.
    EXPECT_FLOAT_EQ(r->width_scale, 0.9375f);
    EXPECT_EQ(r->planes[0].width, 2048u);
    EXPECT_EQ(r->planes[0].height, 1080u);
    EXPECT_EQ(r->planes[1].width, 1024u);
    EXPECT_EQ(r->planes[1].height, 540u);
    const uint32_t y_name = r->planes[0].texture, uv_name = r->planes[1].texture;
    EXPECT_TRUE(gfx_gl_render(r, nullptr, nullptr, image.data(), &d, &fbo));
    EXPECT_EQ(r->planes[0].texture, y_name);
    EXPECT_EQ(r->planes[1].texture, uv_name);
    // Filter 1 samples nearest, every other filter linearly, on every plane.
    for (ZVK_Filter f : {1u, 2u, 3u, 4u, 9u}) {
        d.filter = f;
        EXPECT_TRUE(gfx_gl_render(r, nullptr, nullptr, image.data(), &d, &fbo));
        for (int i = 0; i < 2; i++) {
            GLint min = 0, mag = 0;
            // glGetTexParameteriv answers for the bound texture, so each plane is bound here in
            // turn. The next draw therefore starts with a plane of the test's choosing bound.
            glBindTexture(GL_TEXTURE_2D, r->planes[i].texture);
            glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min);
            glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &mag);
            EXPECT_EQ(min, f == 1 ? GL_NEAREST : GL_LINEAR) << f;
            EXPECT_EQ(mag, f == 1 ? GL_NEAREST : GL_LINEAR) << f;
        }
    }
    std::vector<uint8_t> px = target.read();
    expect_pixel(px, 192, 191, 54, kWhite.rgb); // the padding does not show
    // A change of height makes new textures.
    d.height = d.rows = 1000;
    EXPECT_TRUE(gfx_gl_render(r, nullptr, nullptr, image.data(), &d, &fbo));
    EXPECT_EQ(r->planes[0].height, 1000u);
    EXPECT_EQ(r->planes[1].height, 500u);
    // Asks the driver as well, since the height kept in the plane could change without the texture
    // being made anew.
    GLint live = 0;
    glBindTexture(GL_TEXTURE_2D, r->planes[0].texture);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &live);
    EXPECT_EQ(live, 1000);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    void *p = r;
    gfx_gl_destroy(&p);
}

// U at row length x rows, V a quarter of that later: 921,600 and 1,152,000 at 1280 x 720.
TEST_F(GLVideoTest, I420PlanesAtTheirOffsets) {
    const uint32_t R = 1280, N = 720;
    // Each chroma plane has 640 x 360 = 230,400 bytes, so V ends at 1,382,400, exactly the size of
    // the image. A wrong offset would mix planes and change the colour at some of the nine sampled
    // points.
    std::vector<uint8_t> image(size_t(R) * N * 3 / 2, 0);
    memset(image.data(), kRed.y, size_t(R) * N);
    memset(image.data() + 921600, kRed.u, 230400);
    memset(image.data() + 1152000, kRed.v, 230400);
    GLTarget target(R, N);
    const uint32_t fbo = target.framebuffer();
    ZVK_RenderDesc d = nv12_desc(R, N, R, N);
    d.format = ZVK_COLOR_I420;
    ZVK_Renderer *r = ZVK_RendererCreate();
    EXPECT_TRUE(ZVK_RendererDrawQuad(r, ZVK_GFX_OPENGL, nullptr, nullptr, image.data(), &d, &fbo));
    std::vector<uint8_t> px = target.read();
    for (uint32_t y : {0u, 359u, 719u})
        for (uint32_t x : {0u, 640u, 1279u})
            expect_pixel(px, R, x, y, kRed.rgb);
    ZVK_RendererDestroy(&r);
}

// The application's unpack state neither shears the picture nor makes the upload read past the
// planes (they end right before an inaccessible page), and comes back after the draw.
TEST_F(GLVideoTest, UploadsIgnoreAndKeepTheApplicationsUnpackState) {
    const uint32_t R = 68, N = 32, W = 64, H = 32; // half row length 34: not a multiple of 4
    const RenderCase *c = nullptr;
    for (const RenderCase &k : render_cases())
        if (k.name == "i420_half_stride_34") c = &k;
    ASSERT_NE(c, nullptr);
    GuardedBuffer planes(c->draws[0].image.size());
    memcpy(planes.data(), c->draws[0].image.data(), planes.size());
    ASSERT_EQ(planes.size(), size_t(R) * N * 3 / 2);
    GLTarget target(W, H);
    const uint32_t fbo = target.framebuffer();
    // While a buffer is bound here, GL takes the pixel pointer of an upload as an offset into it.
    // With only 16 bytes in the buffer, an upload that left it bound could not deliver the
    // picture.
    GLuint pbo = 0;
    glGenBuffers(1, &pbo);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, pbo);
    glBufferData(GL_PIXEL_UNPACK_BUFFER, 16, nullptr, GL_STREAM_DRAW);
    // Each value would spoil an upload by itself. Alignment 8 pads rows of 68 bytes to 72 and of
    // 34 to 40, row length 17 shears the picture, and the skips start it 3 rows down and 5 pixels
    // in.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 17);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 3);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 5);
    ZVK_Renderer *r = ZVK_RendererCreate();
    EXPECT_TRUE(ZVK_RendererDrawQuad(r, ZVK_GFX_OPENGL, nullptr, nullptr, planes.data(),
                                     &c->draws[0].desc, &fbo));
    std::vector<uint8_t> drawn = target.read();
    GLint v = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &v);
    EXPECT_EQ(v, 8);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &v);
    EXPECT_EQ(v, 17);
    glGetIntegerv(GL_UNPACK_SKIP_ROWS, &v);
    EXPECT_EQ(v, 3);
    glGetIntegerv(GL_UNPACK_SKIP_PIXELS, &v);
    EXPECT_EQ(v, 5);
    glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &v);
    EXPECT_EQ(GLuint(v), pbo);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    ZVK_RendererDestroy(&r);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glDeleteBuffers(1, &pbo);
    PictureMatch m =
        picture_compare(test_name(), "gl", drawn, render_expected(*c, true), W, H, c->tolerance);
    EXPECT_TRUE(m.ok) << m.message;
}

// After a picture, a format above 5 draws the textures through the RGBA branch: the Y plane's
// red channel.
TEST_F(GLVideoTest, FormatAboveFiveAfterAPictureDrawsTheTexturesAsTheyAre) {
    GLTarget target(16, 16);
    const uint32_t fbo = target.framebuffer();
    ZVK_Renderer *r = ZVK_RendererCreate();
    ZVK_RenderDesc d = nv12_desc(16, 16, 16, 16);
    std::vector<uint8_t> image = nv12_flat(16, 16, kOrange);
    ASSERT_TRUE(ZVK_RendererDrawQuad(r, ZVK_GFX_OPENGL, nullptr, nullptr, image.data(), &d, &fbo));
    d.format = 7;
    ASSERT_TRUE(ZVK_RendererDrawQuad(r, ZVK_GFX_OPENGL, nullptr, nullptr, image.data(), &d, &fbo));
    std::vector<uint8_t> px = target.read();
    // The luma value arrives unconverted. A texture with only a red channel reads as 0 in green
    // and blue, hence the two zeros below.
    EXPECT_NEAR(px[0], kOrange.y, 1);
    EXPECT_EQ(px[1], 0);
    EXPECT_EQ(px[2], 0);
    ZVK_RendererDestroy(&r);
}

TEST_F(GLVideoTest, SnapshotPutsTheApplicationsStateBack) {
    GLTarget target(16, 16);
    const uint32_t fbo = target.framebuffer();
    glActiveTexture(GL_TEXTURE3);
    GLuint names[8];
    // The driver chooses the names, so eight are generated and the test goes on only if 7 is among
    // them. The binding can then be compared with a plain 7 and belongs to the test.
    glGenTextures(8, names);
    GLuint seven = 0;
    for (GLuint n : names)
        if (n == 7) seven = n;
    ASSERT_EQ(seven, 7u) << "texture 7 is not among the first names";
    glBindTexture(GL_TEXTURE_2D, 7);
    glEnable(GL_BLEND);
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ZERO);
    glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_SUBTRACT);
    glEnable(GL_SCISSOR_TEST);
    glScissor(1, 2, 3, 4);
    glViewport(5, 6, 7, 8);
    glEnable(GL_CULL_FACE);
    ZVK_GFXState *state = ZVK_GFXSaveState(ZVK_GFX_OPENGL, nullptr, nullptr);
    ASSERT_NE(state, nullptr);
    ZVK_Renderer *r = ZVK_RendererCreate();
    ZVK_RenderDesc d = nv12_desc(16, 16, 16, 16);
    std::vector<uint8_t> image = nv12_flat(16, 16, kWhite);
    ASSERT_TRUE(ZVK_RendererDrawQuad(r, ZVK_GFX_OPENGL, nullptr, nullptr, image.data(), &d, &fbo));
    ZVK_GFXRestoreState(ZVK_GFX_METAL, nullptr, nullptr, state); // another api: nothing
    GLint v = 0;
    // Proves two things: the draw did move the active unit, and the call with the other api
    // restored nothing. Without it the checks after the real restore could pass on state that had
    // never changed.
    glGetIntegerv(GL_ACTIVE_TEXTURE, &v);
    EXPECT_NE(v, GL_TEXTURE3);
    ZVK_GFXRestoreState(ZVK_GFX_OPENGL, nullptr, nullptr, state);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &v);
    EXPECT_EQ(v, GL_TEXTURE3);
    // This query reads the active unit, so it means something only once unit 3 is known to be
    // active again.
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &v);
    EXPECT_EQ(v, 7);
    GLint box[4];
    glGetIntegerv(GL_SCISSOR_BOX, box);
    EXPECT_EQ(box[2], 3);
    glGetIntegerv(GL_VIEWPORT, box);
    EXPECT_EQ(box[0], 5);
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
    EXPECT_TRUE(glIsEnabled(GL_SCISSOR_TEST));
    EXPECT_TRUE(glIsEnabled(GL_CULL_FACE));
    EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
    glGetIntegerv(GL_BLEND_EQUATION_ALPHA, &v);
    EXPECT_EQ(v, GL_FUNC_SUBTRACT);
    glGetIntegerv(GL_BLEND_DST_RGB, &v);
    EXPECT_EQ(v, GL_ONE_MINUS_SRC_ALPHA);
    glGetIntegerv(GL_CURRENT_PROGRAM, &v);
    EXPECT_EQ(v, 0);
    // Restoring does not use up the state, so it is freed separately. The calls after it cover a
    // pointer already set to null and a null address.
    ZVK_GFXFreeState(&state);
    EXPECT_EQ(state, nullptr);
    ZVK_GFXFreeState(&state);
    ZVK_GFXFreeState(nullptr);
    ZVK_RendererDestroy(&r);
    glDeleteTextures(8, names);
}

TEST_F(GLVideoTest, CreationFailuresAreLoggedAndLeaveNothing) {
    // A shader that does not compile: its info log, under the shader tag.
    gfx_gl_set_shader_text(nullptr, "void main() { gl_FragColor = undeclared; }\n");
    EXPECT_EQ(gfx_gl_create(nullptr), nullptr);
    EXPECT_TRUE(log.contains("gfx_gl_log_shader_errors")) << log.count();
    EXPECT_TRUE(log.contains("undeclared"));
    // Shaders that compile but do not link (the fragment shader has no main).
    log.clear();
    gfx_gl_set_shader_text(nullptr, "uniform vec4 fcb;\n");
    EXPECT_EQ(gfx_gl_create(nullptr), nullptr);
    EXPECT_TRUE(log.contains("Program failed to link"));
    EXPECT_TRUE(log.contains("gfx_gl_create"));
    // Through the front end: false, and the next draw tries again.
    ZVK_Renderer *r = ZVK_RendererCreate();
    GLTarget target(16, 16);
    const uint32_t fbo = target.framebuffer();
    ZVK_RenderDesc d = nv12_desc(16, 16, 16, 16);
    std::vector<uint8_t> image = nv12_flat(16, 16, kWhite);
    EXPECT_FALSE(ZVK_RendererDrawQuad(r, ZVK_GFX_OPENGL, nullptr, nullptr, image.data(), &d, &fbo));
    // A failed setup must leave the front end as if no api had been chosen; otherwise the next
    // draw would not start over.
    EXPECT_EQ(r->api, 0u);
    EXPECT_EQ(r->video, nullptr);
    EXPECT_EQ(r->ui, nullptr);
    // The replaced text stays in force for every later creation, as the failed draw above shows,
    // so it must be put back before the retry. The checks before this point are EXPECTs, which let
    // the test reach this line even when one fails.
    gfx_gl_set_shader_text(nullptr, nullptr);
    // An error the application left pending is not the renderer's.
    glEnable(0xFFFF);
    log.clear();
    EXPECT_TRUE(ZVK_RendererDrawQuad(r, ZVK_GFX_OPENGL, nullptr, nullptr, image.data(), &d, &fbo));
    EXPECT_EQ(log.count(), 0u);
    ZVK_RendererDestroy(&r);
}

// Names belong to the context that made them: no context, or another one, and they are left.
TEST_F(GLVideoTest, DestroyDeletesOnlyInTheCreatingContext) {
    GLTarget target(16, 16);
    const uint32_t fbo = target.framebuffer();
    ZVK_RenderDesc d = nv12_desc(16, 16, 16, 16);
    std::vector<uint8_t> image = nv12_flat(16, 16, kWhite);
    for (int other : {0, 1}) {
        gfx_gl *r = make();
        ASSERT_NE(r, nullptr);
        ASSERT_TRUE(gfx_gl_render(r, nullptr, nullptr, image.data(), &d, &fbo));
        // Noted before the destroy, since r may not be read afterwards.
        const GLuint texture = r->planes[0].texture, program = r->program;
        void *p = r;
        if (other) {
            GLContext second; // current until the end of the block
            ASSERT_TRUE(second.ok());
            // Names of its own that the renderer's names would meet.
            GLuint its[6];
            glGenTextures(6, its);
            for (GLuint n : its)
                glBindTexture(GL_TEXTURE_2D, n);
            gfx_gl_destroy(&p);
            for (GLuint n : its)
                EXPECT_TRUE(glIsTexture(n)) << n;
            glDeleteTextures(6, its);
        } else {
            ASSERT_EQ(CGLSetCurrentContext(nullptr), kCGLNoError);
            EXPECT_FALSE(gfx_gl_render(r, nullptr, nullptr, image.data(), &d, &fbo));
            EXPECT_EQ(gfx_gl_create(nullptr), nullptr);
            EXPECT_EQ(gfx_gl_get_state(nullptr, nullptr), nullptr);
            gfx_gl_destroy(&p);
            // The first context must be current again before the checks below, which ask about
            // names that exist there. In the other branch this happens when the second context
            // goes out of scope.
            ASSERT_EQ(CGLSetCurrentContext(gl.cgl()), kCGLNoError);
        }
        EXPECT_EQ(p, nullptr);
        EXPECT_TRUE(glIsTexture(texture));
        EXPECT_TRUE(glIsProgram(program));
        // The renderer left these names alone, so the test deletes them itself.
        glDeleteTextures(1, &texture);
        glDeleteProgram(program);
    }
    // The counterpart: with the creating context current, the same destroy call must really delete
    // the texture. This rules out a destroy that passes the loop above by never deleting.
    gfx_gl *r = make();
    ASSERT_TRUE(gfx_gl_render(r, nullptr, nullptr, image.data(), &d, &fbo));
    const GLuint texture = r->planes[0].texture;
    void *p = r;
    gfx_gl_destroy(&p);
    EXPECT_FALSE(glIsTexture(texture));
}

} // namespace

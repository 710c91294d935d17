// The render switch: the letterbox, the tables, and when API objects are made and released.
#include <gtest/gtest.h>

#include <math.h>

#include "base/gfx/gfx_gl.h"
#include "base/gfx/gfx_gl_ui.h"
#include "base/gfx/render.h"
#include "fixtures/gl_context.h"
#include "fixtures/log_capture.h"

namespace {

// Each row lists the picture, the view, the aspect and the scale, then the rectangle wanted. In
// the first, 1280 / (16 / 9) = 720 rows, and half of the remaining 304 gives a top of 152.
TEST(RenderLetterbox, Rectangles) {
    const struct {
        uint32_t w, h, vw, vh;
        float aspect, scale;
        float left, top, width, height;
    } cases[] = {
        {1920, 1080, 1280, 1024, 16.0f / 9, 0, 0, 152, 1280, 720},  // fitted, bars above and below
        {1920, 1080, 2560, 1080, 16.0f / 9, 0, 320, 0, 1920, 1080}, // bars left and right
        {1280, 720, 1920, 1080, 16.0f / 9, 1, 320, 180, 1280, 720}, // scale 1, centred
        {1280, 720, 1920, 1080, 16.0f / 9, 2, 0, 0, 1920, 1080},    // too large: fitted
        {640, 480, 1920, 1080, 4.0f / 3, 1.5f, 480, 180, 960, 720}, // 960 / 1.3333334 -> 720
        {64, 36, 64, 65, 16.0f / 9, 0, 0, 15, 64, 36},              // 14.5 rounds away from 0
        {64, 36, 64, 36, 16.0f / 9, 1, 0, 0, 64, 36},               // exactly the view: fits
        {65, 36, 64, 36, 16.0f / 9, 1, 0, 0, 64, 36},               // one wider: fitted
        {64, 32, 64, 64, 1.0f, 1, 0, 0, 64, 64},                    // the aspect sets the height
        {100, 100, 50, 20, 1.0f, 0, 15, 0, 20, 20},                 // bound by the height
        {64, 36, 0, 64, 16.0f / 9, 0, 0, 32, 0, 0},                 // no view width
    };
    for (const auto &c : cases) {
        ZVK_RenderRect r = render_letterbox(c.w, c.h, c.vw, c.vh, c.aspect, c.scale);
        // Compared exactly although the fields are floats: the rectangle has to fall on whole
        // pixels, or the picture would be resampled.
        EXPECT_EQ(r.left, c.left) << c.w << "x" << c.h << " in " << c.vw << "x" << c.vh;
        EXPECT_EQ(r.top, c.top) << c.w << "x" << c.h << " in " << c.vw << "x" << c.vh;
        EXPECT_EQ(r.width, c.width) << c.w << "x" << c.h << " in " << c.vw << "x" << c.vh;
        EXPECT_EQ(r.height, c.height) << c.w << "x" << c.h << " in " << c.vw << "x" << c.vh;
    }
    // An aspect that is not finite and positive gives nothing to draw.
    for (float a : {0.0f, -1.0f, NAN, INFINITY}) {
        ZVK_RenderRect r = render_letterbox(64, 36, 64, 64, a, 1);
        EXPECT_EQ(r.width, 0) << a;
        EXPECT_EQ(r.height, 0) << a;
    }
    // A scale that is not a number may lead to any size as long as it is finite, so no particular
    // rectangle is demanded.
    ZVK_RenderRect r = render_letterbox(64, 36, 64, 64, 16.0f / 9, NAN);
    EXPECT_TRUE(isfinite(r.width) && isfinite(r.height));
}

TEST(RenderSwitch, AvailableApisAreTheRowsThatExist) {
    // 99 is a filler: the third entry must still hold it afterwards, which shows that no more than
    // the two reported entries were written.
    ZVK_GFX apis[3] = {99, 99, 99};
    EXPECT_EQ(ZVK_GetAvailableGFX(apis), 2u);
    EXPECT_EQ(apis[0], ZVK_GFX_OPENGL);
    EXPECT_EQ(apis[1], ZVK_GFX_METAL);
    EXPECT_EQ(apis[2], 99u);
    // The video and UI tables must agree on which rows are filled, because the switch makes both
    // renderers for an API together.
    for (ZVK_GFX api = 0; api < ZVK_GFX_COUNT; api++) {
        const bool row = api == ZVK_GFX_OPENGL || api == ZVK_GFX_METAL;
        EXPECT_EQ(gfx_video_table[api].create != nullptr, row) << api;
        EXPECT_EQ(gfx_ui_table[api].render != nullptr, row) << api;
    }
    EXPECT_EQ(ZVK_GFXSaveState(2, nullptr, nullptr), nullptr);
    // Metal has no state to save; a record saved for OpenGL is not restored through Metal.
    ZVK_GFXState *metal = ZVK_GFXSaveState(ZVK_GFX_METAL, nullptr, nullptr);
    // A record without a snapshot differs from the null returned for an unsupported API: it still
    // names its API and has to be freed.
    ASSERT_NE(metal, nullptr);
    EXPECT_EQ(metal->api, ZVK_GFX_METAL);
    EXPECT_EQ(metal->snapshot, nullptr);
    ZVK_GFXFreeState(&metal);
    EXPECT_EQ(metal, nullptr);
}

// Gives each test its own OpenGL context and log capture. The fatal assertion in SetUp() keeps the
// test body from running without a context.
class RenderSwitchGL : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(gl.ok()); }
    GLContext gl;
    LogCapture log;
};

TEST_F(RenderSwitchGL, UnsupportedAndEmptyApisAreRefused) {
    ZVK_Renderer *r = ZVK_RendererCreate();
    ZVK_RenderDesc d = {};
    for (ZVK_GFX api : {2u, 3u, 5u, 1000u}) {
        // Cleared for each API so that the count of 2 below covers just the two draws.
        // SetUITexture is called after the log checks, so whatever it logs is not counted.
        log.clear();
        EXPECT_FALSE(ZVK_RendererDrawQuad(r, api, nullptr, nullptr, nullptr, &d, nullptr));
        EXPECT_FALSE(ZVK_RendererDrawQuad(r, api, nullptr, nullptr, nullptr, &d, nullptr));
        EXPECT_EQ(log.count(), 2u) << api; // once per call
        EXPECT_TRUE(log.contains("ZVK_GFX " + std::to_string(api) + " is unsupported")) << api;
        EXPECT_TRUE(log.contains("render_create_api"));
        // A refused API must not be recorded, or the renderer would claim an API for which it has
        // no objects.
        EXPECT_EQ(r->api, 0u);
        EXPECT_EQ(ZVK_RendererSetUITexture(r, api, nullptr, nullptr, 1, nullptr, 0, 0), nullptr);
    }
    ZVK_RendererDestroy(&r);
    EXPECT_EQ(r, nullptr);
    // Destroying through a pointer that is already null must be harmless.
    ZVK_RendererDestroy(&r);
}

TEST_F(RenderSwitchGL, ObjectsAreMadeOnceAndReleasedByApiNone) {
    ZVK_Renderer *r = ZVK_RendererCreate();
    ZVK_RenderDesc d = {};
    // A zeroed description has format 0 and no earlier picture to repeat, yet the call succeeds
    // and makes both renderers.
    EXPECT_TRUE(ZVK_RendererDrawQuad(r, ZVK_GFX_OPENGL, nullptr, nullptr, nullptr, &d, nullptr));
    void *video = r->video, *ui = r->ui;
    ASSERT_NE(video, nullptr);
    ASSERT_NE(ui, nullptr);
    // The program name is read now because the object holding it is gone by the time glIsProgram()
    // needs it.
    const GLuint program = static_cast<gfx_gl *>(video)->program;
    const uint8_t pixel[4] = {1, 2, 3, 4};
    void *texture = ZVK_RendererSetUITexture(r, ZVK_GFX_OPENGL, nullptr, nullptr, 9, pixel, 1, 1);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(ZVK_RendererGetUITexture(r, 9), texture);
    EXPECT_TRUE(ZVK_RendererDrawQuad(r, ZVK_GFX_OPENGL, nullptr, nullptr, nullptr, &d, nullptr));
    EXPECT_EQ(r->video, video);
    EXPECT_EQ(r->ui, ui);
    // A new device remakes everything and forgets the textures.
    int device = 0;
    // The address of an int is enough for a device, as it differs from the null passed before. The
    // API stays the same, so the change of device alone must cause the rebuild.
    EXPECT_TRUE(ZVK_RendererDrawQuad(r, ZVK_GFX_OPENGL, &device, nullptr, nullptr, &d, nullptr));
    EXPECT_EQ(r->device, &device);
    EXPECT_EQ(ZVK_RendererGetUITexture(r, 9), nullptr);
    // The handle is the GL texture name cast to a pointer, so casting it back lets GL say whether
    // the texture still exists.
    EXPECT_FALSE(glIsTexture(GLuint(uintptr_t(texture))));
    // Api 0: released, silently.
    log.clear();
    // The result is false because nothing is drawn, but unlike an unsupported API this is a normal
    // request, so the log must stay empty.
    EXPECT_FALSE(ZVK_RendererDrawQuad(r, ZVK_GFX_NONE, nullptr, nullptr, nullptr, &d, nullptr));
    EXPECT_EQ(log.count(), 0u);
    EXPECT_EQ(r->api, 0u);
    EXPECT_EQ(r->video, nullptr);
    EXPECT_EQ(r->ui, nullptr);
    EXPECT_FALSE(glIsProgram(program));
    ZVK_RendererDestroy(&r);
}

TEST_F(RenderSwitchGL, UITexturesByIdAndTheirRemoval) {
    ZVK_Renderer *r = ZVK_RendererCreate();
    // 2 x 2 pixels of 4 bytes each.
    const uint8_t pixels[16] = {};
    void *a = ZVK_RendererSetUITexture(r, ZVK_GFX_OPENGL, nullptr, nullptr, 1, pixels, 2, 2);
    void *b = ZVK_RendererSetUITexture(r, ZVK_GFX_OPENGL, nullptr, nullptr, 2, pixels, 2, 2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Replacing destroys the old texture.
    void *a2 = ZVK_RendererSetUITexture(r, ZVK_GFX_OPENGL, nullptr, nullptr, 1, pixels, 2, 2);
    EXPECT_EQ(ZVK_RendererGetUITexture(r, 1), a2);
    // GL may hand out a deleted name again. If a2 equals a, that name belongs to the new texture
    // and says nothing about the old one.
    if (a2 != a) EXPECT_FALSE(glIsTexture(GLuint(uintptr_t(a))));
    // Null pixels remove the texture stored under the id and return null; id 2 must survive this.
    EXPECT_EQ(ZVK_RendererSetUITexture(r, ZVK_GFX_OPENGL, nullptr, nullptr, 1, nullptr, 0, 0),
              nullptr);
    EXPECT_EQ(ZVK_RendererGetUITexture(r, 1), nullptr);
    EXPECT_FALSE(glIsTexture(GLuint(uintptr_t(a2))));
    EXPECT_EQ(ZVK_RendererGetUITexture(r, 2), b);
    ZVK_RendererDestroy(&r);
    // Destroying the renderer also deletes textures that were not removed one by one. The
    // fixture's context is still current, so GL can be asked.
    EXPECT_FALSE(glIsTexture(GLuint(uintptr_t(b))));
}

// The two renderers exist together: a UI renderer that cannot be made leaves no video renderer,
// and the next call tries again.
TEST_F(RenderSwitchGL, AFailedUIRendererLeavesNoVideoRenderer) {
    ZVK_Renderer *r = ZVK_RendererCreate();
    ZVK_RenderDesc d = {};
    // The undeclared name makes the vertex shader fail to compile, the first of two ways in which
    // creating the UI renderer can fail.
    gfx_gl_ui_set_shader_text("void main() { gl_Position = nothing; }\n", nullptr);
    EXPECT_FALSE(ZVK_RendererDrawQuad(r, ZVK_GFX_OPENGL, nullptr, nullptr, nullptr, &d, nullptr));
    EXPECT_TRUE(log.contains("gfx_gl_ui_log_shader_errors"));
    EXPECT_EQ(r->video, nullptr);
    EXPECT_EQ(r->api, 0u);
    log.clear();
    // This fragment text declares a sampler but has no main(), so the failure comes at the link
    // step and is logged differently.
    gfx_gl_ui_set_shader_text(nullptr, "uniform sampler2D tex;\n");
    EXPECT_FALSE(ZVK_RendererDrawUI(r, ZVK_GFX_OPENGL, nullptr, nullptr, nullptr, nullptr));
    ZVK_DrawData empty = {};
    EXPECT_FALSE(ZVK_RendererDrawUI(r, ZVK_GFX_OPENGL, nullptr, nullptr, &empty, nullptr));
    EXPECT_TRUE(log.contains("Program failed to link"));
    EXPECT_TRUE(log.contains("gfx_gl_ui_create"));
    // Null for both texts brings the working shaders back and must come before the next draw. That
    // draw uses the same r, which shows that the failed attempts left nothing in the way.
    gfx_gl_ui_set_shader_text(nullptr, nullptr);
    EXPECT_TRUE(ZVK_RendererDrawQuad(r, ZVK_GFX_OPENGL, nullptr, nullptr, nullptr, &d, nullptr));
    EXPECT_NE(r->video, nullptr);
    EXPECT_NE(r->ui, nullptr);
    ZVK_RendererDestroy(&r);
}

// Without a current context nothing is made and nothing is called.
TEST(RenderSwitch, NoContextMakesNothing) {
    // This test does without the fixture, which would make a context. It also depends on earlier
    // tests leaving none current on this thread, so it stops here if one is.
    ASSERT_EQ(CGLGetCurrentContext(), nullptr);
    ZVK_Renderer *r = ZVK_RendererCreate();
    ZVK_RenderDesc d = {};
    EXPECT_FALSE(ZVK_RendererDrawQuad(r, ZVK_GFX_OPENGL, nullptr, nullptr, nullptr, &d, nullptr));
    EXPECT_EQ(r->api, 0u);
    ZVK_GFXState *state = ZVK_GFXSaveState(ZVK_GFX_OPENGL, nullptr, nullptr);
    // Saving still returns a record that names no snapshot, so callers can pass it to
    // ZVK_GFXFreeState() as usual.
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->snapshot, nullptr);
    ZVK_GFXFreeState(&state);
    ZVK_RendererDestroy(&r);
}

} // namespace

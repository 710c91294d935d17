// The OpenGL UI renderer on Mesa: clipping, blending, textures by id, lists and their checks.
#include <gtest/gtest.h>

#include "base/gfx/gfx_gl_ui.h"
#include "base/gfx/render.h"
#include "fixtures/gl_context.h"
#include "fixtures/picture.h"

namespace {

std::string test_name() {
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// A rectangle as two triangles (vertices 4, indices 6) appended to a list's arrays.
void quad(std::vector<ZVK_DrawVert> &v, std::vector<uint16_t> &i, float l, float t, float r,
          float b, const uint8_t (&rgba)[4]) {
    const uint16_t base = uint16_t(v.size());
    for (int k = 0; k < 4; k++) {
        ZVK_DrawVert p = {k == 1 || k == 2 ? r : l,
                          k >= 2 ? b : t,
                          k == 1 || k == 2 ? 1.0f : 0.0f,
                          k >= 2 ? 1.0f : 0.0f,
                          rgba[0],
                          rgba[1],
                          rgba[2],
                          rgba[3]};
        v.push_back(p);
    }
    for (uint16_t k : {0, 1, 2, 2, 3, 0})
        i.push_back(uint16_t(base + k));
}

ZVK_Cmd cmd(float l, float t, float r, float b, uint32_t texture, uint32_t count, uint32_t offset) {
    return {l, t, r, b, texture, count, offset, 0};
}

class GLUI : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(gl.ok());
        renderer = ZVK_RendererCreate();
        const uint8_t white[4] = {255, 255, 255, 255};
        ASSERT_NE(
            ZVK_RendererSetUITexture(renderer, ZVK_GFX_OPENGL, nullptr, nullptr, 5, white, 1, 1),
            nullptr);
    }
    void TearDown() override { ZVK_RendererDestroy(&renderer); }
    bool draw(const GLTarget &target, std::vector<ZVK_CmdList> lists, bool clear = false) {
        ZVK_DrawData d = {float(target.width()),
                          float(target.height()),
                          lists.data(),
                          uint32_t(lists.size()),
                          0,
                          0,
                          uint8_t(clear)};
        for (const ZVK_CmdList &l : lists)
            d.total_indices += l.index_count, d.total_vertices += l.vertex_count;
        const uint32_t fbo = target.framebuffer();
        return ZVK_RendererDrawUI(renderer, ZVK_GFX_OPENGL, nullptr, nullptr, &d, &fbo);
    }
    static const uint8_t *at(const std::vector<uint8_t> &px, uint32_t w, uint32_t x, uint32_t y) {
        return &px[(size_t(y) * w + x) * 4];
    }
    GLContext gl;
    ZVK_Renderer *renderer = nullptr;
};

TEST_F(GLUI, NothingToDrawOrOnlyAClear) {
    GLTarget target(8, 8);
    target.fill(0, 0, 255, 255);
    const uint32_t fbo = target.framebuffer();
    ZVK_DrawData d = {};
    EXPECT_FALSE(ZVK_RendererDrawUI(renderer, ZVK_GFX_OPENGL, nullptr, nullptr, &d, &fbo));
    EXPECT_EQ(target.read()[2], 255);
    d.clear = 1;
    EXPECT_TRUE(ZVK_RendererDrawUI(renderer, ZVK_GFX_OPENGL, nullptr, nullptr, &d, &fbo));
    std::vector<uint8_t> px = target.read();
    for (size_t i = 0; i < px.size(); i += 4)
        ASSERT_EQ(px[i + 2], 0) << i;
}

// Alpha 128 red over blue, a texture by id, an absent id (texture 0: black at the vertex alpha),
// and two lists whose index offsets count from their own first index.
TEST_F(GLUI, BlendsTexturesAndLists) {
    GLTarget target(64, 32);
    target.fill(0, 0, 255, 255);
    const uint8_t red_half[4] = {255, 0, 0, 128}, green[4] = {0, 255, 0, 255};
    std::vector<ZVK_DrawVert> v1, v2;
    std::vector<uint16_t> i1, i2;
    quad(v1, i1, 0, 0, 16, 16, red_half);
    quad(v1, i1, 16, 0, 32, 16, green);
    quad(v2, i2, 32, 0, 48, 16, green);
    quad(v2, i2, 48, 0, 64, 16, red_half);
    const ZVK_Cmd c1[] = {cmd(0, 0, 64, 32, 5, 6, 0), cmd(0, 0, 64, 32, 77, 6, 6)};
    const ZVK_Cmd c2[] = {cmd(0, 0, 64, 32, 5, 6, 0), cmd(0, 0, 64, 32, 0, 6, 6)};
    ZVK_CmdList lists[] = {{c1, v1.data(), i1.data(), 2, uint32_t(v1.size()), uint32_t(i1.size())},
                           {c2, v2.data(), i2.data(), 2, uint32_t(v2.size()), uint32_t(i2.size())}};
    EXPECT_TRUE(draw(target, {lists[0], lists[1]}));
    std::vector<uint8_t> px = target.read();
    render_out_write(test_name(), "gl", px.data(), 64, 32);
    const uint8_t *p = at(px, 64, 8, 8); // red at alpha 128 over blue
    EXPECT_NEAR(p[0], 128, 1);
    EXPECT_NEAR(p[1], 0, 1);
    EXPECT_NEAR(p[2], 127, 1);
    p = at(px, 64, 24, 8); // id 77 is not held: black, opaque
    EXPECT_EQ(p[0] + p[1] + p[2], 0);
    p = at(px, 64, 40, 8); // second list, texture 5: green
    EXPECT_EQ(p[1], 255);
    EXPECT_EQ(p[2], 0);
    p = at(px, 64, 56, 8); // id 0: black at alpha 128 over blue
    EXPECT_NEAR(p[0], 0, 1);
    EXPECT_NEAR(p[2], 127, 1);
    p = at(px, 64, 8, 24); // below: untouched blue
    EXPECT_EQ(p[2], 255);
}

// The clip rectangle becomes the scissor box with its y from the bottom; outside it the target
// keeps what it held. Commands off the display, with an empty or inverted rectangle, or with
// indices beyond their list are skipped.
TEST_F(GLUI, ClipsAndSkips) {
    GLTarget target(1280, 720);
    target.fill(0, 0, 255, 255);
    const uint8_t green[4] = {0, 255, 0, 255};
    std::vector<ZVK_DrawVert> v;
    std::vector<uint16_t> i;
    quad(v, i, 0, 0, 1280, 720, green);
    ZVK_CmdList list = {nullptr, v.data(), i.data(), 1, uint32_t(v.size()), uint32_t(i.size())};
    ZVK_Cmd box = cmd(10, 20, 110, 70, 5, 6, 0);
    list.commands = &box;
    EXPECT_TRUE(draw(target, {list}));
    GLint scissor[4];
    glGetIntegerv(GL_SCISSOR_BOX, scissor);
    EXPECT_EQ(scissor[0], 10);
    EXPECT_EQ(scissor[1], 650);
    EXPECT_EQ(scissor[2], 100);
    EXPECT_EQ(scissor[3], 50);
    std::vector<uint8_t> px = target.read();
    render_out_write(test_name(), "gl", px.data(), 1280, 720);
    EXPECT_EQ(at(px, 1280, 10, 20)[1], 255);
    EXPECT_EQ(at(px, 1280, 109, 69)[1], 255);
    EXPECT_EQ(at(px, 1280, 9, 20)[1], 0);
    EXPECT_EQ(at(px, 1280, 110, 20)[1], 0);
    EXPECT_EQ(at(px, 1280, 10, 19)[1], 0);
    EXPECT_EQ(at(px, 1280, 10, 70)[1], 0);

    std::vector<uint16_t> wild = i;
    wild[2] = 4; // a vertex the list does not have
    const ZVK_Cmd skipped[] = {
        cmd(-50, 0, -1, 720, 5, 6, 0),    // wholly left
        cmd(0, -50, 1280, -1, 5, 6, 0),   // wholly above
        cmd(1280, 0, 1400, 720, 5, 6, 0), // starts at the right edge
        cmd(0, 720, 1280, 800, 5, 6, 0),  // starts at the bottom edge
        cmd(600, 0, 500, 720, 5, 6, 0),   // inverted
        cmd(0, 300, 1280, 300, 5, 6, 0),  // empty
        cmd(0, 0, 1280, 720, 5, 6, 3),    // indices beyond the list
        cmd(0, 0, 1280, 720, 5, 12, 0),   // likewise
    };
    target.fill(0, 0, 255, 255);
    list.commands = skipped;
    list.command_count = sizeof skipped / sizeof skipped[0];
    EXPECT_TRUE(draw(target, {list}));
    const ZVK_Cmd full = cmd(0, 0, 1280, 720, 5, 6, 0);
    ZVK_CmdList bad = {&full, v.data(), wild.data(), 1, uint32_t(v.size()), uint32_t(wild.size())};
    EXPECT_TRUE(draw(target, {bad}));
    px = target.read();
    for (size_t k = 0; k < px.size(); k += 4)
        ASSERT_EQ(px[k + 1], 0) << k / 4;
    EXPECT_FALSE(gfx_ui_command_drawable(&bad, &full, 1280, 720));
    EXPECT_TRUE(gfx_ui_command_drawable(&list, &full, 1280, 720));
}

} // namespace

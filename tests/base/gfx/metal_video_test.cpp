// The Metal video renderer on the stand-in: the table of drawing cases, the same cases against
// the OpenGL renderer, and what the renderer encodes: textures, bytes per row, samplers,
// constants, viewports and its failures.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include "base/gfx/gfx_gl.h"
#include "base/gfx/gfx_metal.h"
#include "base/gfx/render.h"
#include "fixtures/gl_context.h"
#include "fixtures/log_capture.h"
#include "fixtures/picture.h"
#include "tests/base/gfx/metal_fixture.h"
#include "tests/base/gfx/render_cases.h"

namespace {

// Joins suite and test name, which for a parameterised test include the instantiation prefix and
// the case's name. It must be called while a test runs, because current_test_info is null
// otherwise.
std::string test_name() {
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// Draws a case's steps through the front end into a fresh target and reads it back.
std::vector<uint8_t> draw_metal(const RenderCase &c, id device, id queue) {
    // The green fill shows up in the comparison wherever a pass fails to cover or clear the
    // target.
    id target = metal_target(device, c.target_width, c.target_height, 0, 200, 0, 255);
    // One renderer and one target serve all the steps, so a step without an image can redraw the
    // textures an earlier step uploaded.
    ZVK_Renderer *r = ZVK_RendererCreate();
    for (const RenderDraw &step : c.draws)
        EXPECT_TRUE(ZVK_RendererDrawQuad(r, ZVK_GFX_METAL, device, queue,
                                         step.image.empty() ? nullptr : step.image.data(),
                                         &step.desc, target));
    ZVK_RendererDestroy(&r);
    // The target belongs to this function and not to the renderer, so it can still be read after
    // the renderer is gone.
    std::vector<uint8_t> drawn = metal_read_rgba(target);
    objc_release(target);
    return drawn;
}

// The parameter is an index into render_cases(). WithParamInterface is used because MetalFixture
// already derives from testing::Test, which TestWithParam would bring in a second time.
class MetalRenderTable : public MetalFixture, public testing::WithParamInterface<size_t> {};

TEST_P(MetalRenderTable, DrawsAsExpected) {
    const RenderCase &c = render_cases()[GetParam()];
    std::vector<uint8_t> drawn = draw_metal(c, device, queue);
    // The case brings its own tolerance; the expected picture is computed from the case's
    // description, not read from another renderer.
    PictureMatch m = picture_compare(test_name(), "metal", drawn, render_expected(c, false),
                                     c.target_width, c.target_height, c.tolerance);
    EXPECT_TRUE(m.ok) << m.message;
}

// Names the instantiated tests. googletest takes only letters, digits and underscores here and
// needs each name to be unique, so the names in render_cases() must keep to that.
std::string case_name(const testing::TestParamInfo<size_t> &info) {
    return render_cases()[info.param].name;
}

// Range leaves out its end, so the indices run from 0 to size - 1.
INSTANTIATE_TEST_SUITE_P(Cases, MetalRenderTable, testing::Range(size_t(0), render_cases().size()),
                         case_name);

// Each case on both renderers, compared pixel by pixel. OpenGL places the viewport from the
// bottom edge, so an odd leftover puts its picture one row higher: its rows are moved to where
// Metal draws them before the comparison.
class MetalAgainstGL : public MetalFixture, public testing::WithParamInterface<size_t> {};

TEST_P(MetalAgainstGL, SamePicture) {
    const RenderCase &c = render_cases()[GetParam()];
    std::vector<uint8_t> metal = draw_metal(c, device, queue);
    std::vector<uint8_t> gl_drawn;
    {
        // The context lives in this inner scope: the renderer is destroyed at the end of it while
        // the context still exists, and the context goes before the comparison.
        GLContext gl;
        ASSERT_TRUE(gl.ok());
        GLTarget target(c.target_width, c.target_height);
        // The same green that draw_metal starts from, so that both renderers begin with equal
        // targets.
        target.fill(0, 200, 0, 255);
        ZVK_Renderer *r = ZVK_RendererCreate();
        // OpenGL takes its target as the address of a framebuffer name, where Metal is handed the
        // texture itself.
        const uint32_t fbo = target.framebuffer();
        for (const RenderDraw &step : c.draws)
            EXPECT_TRUE(ZVK_RendererDrawQuad(r, ZVK_GFX_OPENGL, nullptr, nullptr,
                                             step.image.empty() ? nullptr : step.image.data(),
                                             &step.desc, &fbo));
        gl_drawn = target.read();
        ZVK_RendererDestroy(&r);
    }
    // Written before any row is moved, so the stored picture is what OpenGL drew.
    render_out_write(test_name(), "gl", gl_drawn.data(), c.target_width, c.target_height);
    // The steps share one target, so the last step decides where the final picture lies.
    const ZVK_RenderDesc &last = c.draws.back().desc;
    const ZVK_RenderRect rect = render_letterbox(last.width, last.height, last.view_width,
                                                 last.view_height, last.aspect, last.scale);
    const long h = lrintf(rect.height), top = lrintf(rect.top);
    // The first row of OpenGL's picture counted from the top, given that its viewport starts top
    // rows above the bottom edge. With 65 rows, h = 30 and top = 18 it is 65 - 18 - 30 = 17, one
    // row above Metal's 18; with 64 rows, h = 32 and top = 16 both are 16.
    const long gl_top = long(c.target_height) - top - h;
    const size_t row = size_t(c.target_width) * 4;
    // Rows above and below the picture stay opaque black, the colour Metal clears to. What OpenGL
    // left in those rows is therefore not compared.
    std::vector<uint8_t> moved(gl_drawn.size(), 0);
    for (size_t i = 3; i < moved.size(); i += 4)
        moved[i] = 255;
    // Whole rows are copied, so the bars to the left and right of the picture come from OpenGL and
    // are compared.
    for (long y = 0; y < h; y++)
        memcpy(&moved[size_t(top + y) * row], &gl_drawn[size_t(gl_top + y) * row], row);
    // A fixed tolerance of 2 is used here instead of the case's own.
    PictureMatch m =
        picture_compare(test_name(), "metal", metal, moved, c.target_width, c.target_height, 2);
    EXPECT_TRUE(m.ok) << m.message;
}

INSTANTIATE_TEST_SUITE_P(Cases, MetalAgainstGL, testing::Range(size_t(0), render_cases().size()),
                         case_name);

// ---- what the renderer encodes ----

class MetalVideo : public MetalFixture {
  protected:
    // The 64 x 64 target serves the tests below; those that need a larger view make their own and
    // pass it to draw as into.
    void SetUp() override {
        MetalFixture::SetUp();
        target = metal_bgra_texture(device, 64, 64);
    }
    void TearDown() override {
        objc_release(target);
        MetalFixture::TearDown();
    }
    // The caller owns the result and has to give it to destroy before the test ends, or the base's
    // TearDown finds its objects alive.
    gfx_metal *make() { return static_cast<gfx_metal *>(gfx_metal_create(device)); }
    // An empty image is passed as null, and a null into means the fixture's target. A test for a
    // null target therefore has to call gfx_metal_render directly.
    bool draw(gfx_metal *r, const std::vector<uint8_t> &image, const ZVK_RenderDesc &d,
              id into = nullptr) {
        return gfx_metal_render(r, device, queue, image.empty() ? nullptr : image.data(), &d,
                                into ? into : target);
    }
    // Clears a local copy of the pointer, so the caller's r is dangling afterwards and must not be
    // used.
    void destroy(gfx_metal *r) {
        void *p = r;
        gfx_metal_destroy(&p);
        EXPECT_EQ(p, nullptr);
    }
    id target = nullptr;
    LogCapture log;
};

// i * 7 alone repeats every 256 bytes, which would make rows of 2048 bytes identical and hide a
// picture read from the wrong row. The i / 251 term shifts them: byte 0 is 0, while byte 2048 is
// 14336 + 8, which is 8 modulo 256.
std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(i * 7 + i / 251);
    return v;
}

TEST_F(MetalVideo, FormatZeroBeforeAnyPictureEncodesNothing) {
    gfx_metal *r = make();
    ASSERT_NE(r, nullptr);
    ZVK_RenderDesc d = render_desc(ZVK_COLOR_NONE, 0, 0, 64, 32, 64, 64, 0);
    // True means that the call was in order, not that something was drawn.
    EXPECT_TRUE(draw(r, {}, d));
    // A format above 5 before any picture draws nothing either, as on OpenGL.
    d.format = 6;
    EXPECT_TRUE(draw(r, {}, d));
    EXPECT_TRUE(mtl_take_passes().empty());
    // Returning this early leaves no command buffer behind and no commit to wait for.
    EXPECT_EQ(metal_live("MTLCommandBuffer"), 0);
    EXPECT_EQ(r->last_commit, nullptr);
    destroy(r);
}

TEST_F(MetalVideo, FormatZeroAfterI420DrawsTheSameTexturesInTheNewView) {
    gfx_metal *r = make();
    ASSERT_NE(r, nullptr);
    ZVK_RenderDesc d = render_desc(ZVK_COLOR_I420, 64, 32, 64, 32, 64, 32, 1);
    // 64 x 32 luma bytes and two chroma planes of 32 x 16 make 3072 bytes.
    ASSERT_TRUE(draw(r, counting(64 * 32 * 3 / 2), d));
    d.format = ZVK_COLOR_NONE;
    // The picture stays 64 x 32 while the view grows to 64 x 64, so the 32 spare rows are split in
    // two and the viewport starts at row 16.
    d.view_height = 64;
    d.scale = 0;
    ASSERT_TRUE(draw(r, {}, d));
    std::vector<mtl_pass_info> passes = mtl_take_passes();
    ASSERT_EQ(passes.size(), 2u);
    const mtl_draw_info &again = passes[1].draws.at(0);
    EXPECT_EQ(again.viewport.originX, 0);
    EXPECT_EQ(again.viewport.originY, 16);
    EXPECT_EQ(again.viewport.width, 64);
    EXPECT_EQ(again.viewport.height, 32);
    EXPECT_EQ(again.viewport.znear, 0);
    EXPECT_EQ(again.viewport.zfar, 0);
    // The renderer keeps its planes between calls, so the redraw without an image binds the
    // textures of the first call.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(again.fragment_textures[i], r->planes[i].texture) << i;
    // Room for the first 12 of the 24 constant bytes: width, height and the height of the
    // viewport. The last is the 32 rows the picture covers, not the 64 of the whole view.
    float constants[3];
    memcpy(constants, again.fragment_bytes[0].data(), sizeof constants);
    EXPECT_EQ(constants[2], 32.0f); // the new view's height
    EXPECT_TRUE(again.executed);
    EXPECT_EQ(passes[1].target, target);
    // A redraw clears as well, so the bars around the picture are opaque black whatever the target
    // held before.
    EXPECT_EQ(passes[1].load_action, MTLLoadActionClear);
    EXPECT_EQ(passes[1].store_action, MTLStoreActionStore);
    EXPECT_EQ(passes[1].clear_color.alpha, 1.0);
    EXPECT_EQ(passes[1].clear_color.red + passes[1].clear_color.green + passes[1].clear_color.blue,
              0.0);
    destroy(r);
}

// The stored bytes of a plane's texture, row by row, against the image.
void expect_plane(const gfx_metal_plane &p, MTLPixelFormat format, uint32_t w, uint32_t h,
                  const uint8_t *from, size_t bytes_per_row) {
    // A fatal failure returns from this helper alone; the calling test goes on to its next plane.
    ASSERT_NE(p.texture, nullptr);
    const mtl_selectors &s = mtl_sel();
    EXPECT_EQ(objc_send<NSUInteger>(p.texture, s.pixelFormat), format);
    EXPECT_EQ(objc_send<NSUInteger>(p.texture, s.width), w);
    EXPECT_EQ(objc_send<NSUInteger>(p.texture, s.height), h);
    // The renderer's own record of the plane has to agree with the texture, since a later call
    // relies on it to decide whether the texture can be kept.
    EXPECT_EQ(p.pixel_format, format);
    EXPECT_EQ(p.width, w);
    EXPECT_EQ(p.height, h);
    NSUInteger bpr = 0;
    const unsigned char *bytes = mtl_texture_bytes(p.texture, &bpr);
    ASSERT_NE(bytes, nullptr);
    // Just the visible pixels are compared. The texture and the image each have their own bytes
    // per row, and the padding after w pixels is left out.
    const size_t row = size_t(w) * mtl_bytes_per_pixel(format);
    for (uint32_t y = 0; y < h; y++)
        if (memcmp(bytes + y * bpr, from + y * bytes_per_row, row) != 0) {
            // One failure for the first wrong row is enough; going on could report a thousand of
            // them for one wrong offset.
            ADD_FAILURE() << "row " << y << " of a " << w << " x " << h << " plane";
            return;
        }
}

TEST_F(MetalVideo, NV12AtRowLength2048IsReadBackByteForByte) {
    gfx_metal *r = make();
    ASSERT_NE(r, nullptr);
    // The stored rows are 2048 bytes and 1088 in number, while 1920 x 1080 of them is visible, so
    // both kinds of padding are present.
    const uint32_t R = 2048, N = 1088;
    std::vector<uint8_t> image = counting(size_t(R) * N * 3 / 2);
    id big = metal_bgra_texture(device, 1920, 1080);
    ZVK_RenderDesc d = render_desc(ZVK_COLOR_NV12, R, N, 1920, 1080, 1920, 1080, 1);
    ASSERT_TRUE(draw(r, image, d, big));
    expect_plane(r->planes[0], MTLPixelFormatR8Unorm, 1920, 1080, image.data(), R);
    // Chroma starts after the 1088 stored rows, at byte 2228224, not after the 1080 visible ones.
    // Its 960 two-byte pixels take 1920 bytes of a 2048-byte row.
    expect_plane(r->planes[1], MTLPixelFormatRG8Unorm, 960, 540, image.data() + size_t(R) * N, R);
    EXPECT_EQ(r->planes[2].texture, nullptr);
    destroy(r);
    // Has to go before TearDown, which counts textures.
    objc_release(big);
}

// Every format: plane formats, visible sizes, where each plane starts and its bytes per row.
TEST_F(MetalVideo, PlanesOfEveryFormat) {
    // Stored and visible sizes differ in both directions, so an offset computed from W or H in
    // place of R or N reads other bytes and fails.
    const uint32_t R = 80, N = 40, W = 64, H = 32;
    const uint8_t *base = nullptr;
    // 38400 bytes, more than any format here reads: RGBA takes 12800 and I444 9600.
    std::vector<uint8_t> image = counting(size_t(R) * N * 4 * 3);
    base = image.data();
    const size_t luma = size_t(R) * N;
    gfx_metal *r = make();
    ASSERT_NE(r, nullptr);
    // The assertion inside the lambda leaves the lambda, not the test, so after a failed draw the
    // plane checks still run.
    auto render = [&](ZVK_ColorFormat f) {
        ASSERT_TRUE(draw(r, image, render_desc(f, R, N, W, H, 64, 64, 1)));
    };
    // One renderer goes through the formats in turn, so each plane also has to be remade when its
    // size or pixel format changes.
    render(ZVK_COLOR_RGBA);
    expect_plane(r->planes[0], MTLPixelFormatRGBA8Unorm, W, H, base, 4 * R);
    render(ZVK_COLOR_NV12);
    expect_plane(r->planes[0], MTLPixelFormatR8Unorm, W, H, base, R);
    expect_plane(r->planes[1], MTLPixelFormatRG8Unorm, W / 2, H / 2, base + luma, R);
    // NV16 halves chroma across but not down, so plane 1 keeps all 32 rows. Its plane 0 is laid
    // out as for NV12 and is not checked again.
    render(ZVK_COLOR_NV16);
    expect_plane(r->planes[1], MTLPixelFormatRG8Unorm, W / 2, H, base + luma, R);
    render(ZVK_COLOR_I420);
    // With luma at 3200 bytes and chroma rows of 40, the first chroma plane starts at 3200 and the
    // second at 3200 + 40 * 20 = 4000.
    expect_plane(r->planes[1], MTLPixelFormatR8Unorm, W / 2, H / 2, base + luma, R / 2);
    expect_plane(r->planes[2], MTLPixelFormatR8Unorm, W / 2, H / 2, base + luma + (R / 2) * (N / 2),
                 R / 2);
    render(ZVK_COLOR_I444);
    expect_plane(r->planes[0], MTLPixelFormatR8Unorm, W, H, base, R);
    expect_plane(r->planes[1], MTLPixelFormatR8Unorm, W, H, base + luma, R);
    // Full-size planes follow each other at 0, 3200 and 6400.
    expect_plane(r->planes[2], MTLPixelFormatR8Unorm, W, H, base + 2 * luma, R);
    destroy(r);
}

TEST_F(MetalVideo, TexturesAreRemadeOnlyWhenSizeOrFormatChanges) {
    gfx_metal *r = make();
    ASSERT_NE(r, nullptr);
    std::vector<uint8_t> image = counting(64 * 64 * 3);
    ASSERT_TRUE(draw(r, image, render_desc(ZVK_COLOR_NV12, 64, 32, 64, 32, 64, 64, 1)));
    const id y = r->planes[0].texture, uv = r->planes[1].texture;
    // Counts the target and the renderer's other textures too; what matters is that the number is
    // the same at the end.
    const int64_t textures = metal_live("MTLTexture");
    ASSERT_TRUE(draw(r, image, render_desc(ZVK_COLOR_NV12, 64, 32, 64, 32, 64, 64, 1)));
    EXPECT_EQ(r->planes[0].texture, y);
    EXPECT_EQ(r->planes[1].texture, uv);
    ASSERT_TRUE(draw(r, image, render_desc(ZVK_COLOR_NV12, 64, 40, 64, 40, 64, 64, 1)));
    // The heights show that the planes were remade. Different pointers would be no reliable sign,
    // because a new texture may get the address of a released one.
    EXPECT_EQ(r->planes[0].height, 40u);
    EXPECT_EQ(r->planes[1].height, 20u);
    EXPECT_EQ(metal_live("MTLTexture"), textures); // the old ones went
    destroy(r);
}

TEST_F(MetalVideo, RGBABindsTheEmptyTextureForPlanesOneAndTwo) {
    gfx_metal *r = make();
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(
        draw(r, counting(64 * 32 * 4), render_desc(ZVK_COLOR_RGBA, 64, 32, 64, 32, 64, 64, 1)));
    std::vector<mtl_pass_info> passes = mtl_take_passes();
    ASSERT_EQ(passes.size(), 1u);
    const mtl_draw_info &d = passes[0].draws.at(0);
    EXPECT_EQ(d.fragment_textures[0], r->planes[0].texture);
    // RGBA fills a single plane, yet the draw binds three textures, so slots 1 and 2 get the
    // renderer's empty one.
    EXPECT_EQ(d.fragment_textures[1], r->empty);
    EXPECT_EQ(d.fragment_textures[2], r->empty);
    // The empty texture is defined: 64 x 64 opaque black.
    std::vector<uint8_t> empty = metal_read_rgba(r->empty);
    // The loop below reads four bytes at a time, so the size is settled first.
    ASSERT_EQ(empty.size(), 64u * 64 * 4);
    for (size_t i = 0; i < empty.size(); i += 4)
        ASSERT_TRUE(empty[i] == 0 && empty[i + 1] == 0 && empty[i + 2] == 0 && empty[i + 3] == 255)
            << i / 4;
    destroy(r);
}

TEST_F(MetalVideo, FilterOneSamplesNearestAndTheOthersLinear) {
    gfx_metal *r = make();
    ASSERT_NE(r, nullptr);
    std::vector<uint8_t> image = counting(64 * 32 * 3 / 2);
    for (ZVK_Filter f : {1u, 2u, 3u, 4u}) {
        ASSERT_TRUE(draw(r, image, render_desc(ZVK_COLOR_NV12, 64, 32, 64, 32, 64, 64, 1, f)));
        std::vector<mtl_pass_info> passes = mtl_take_passes();
        ASSERT_EQ(passes.size(), 1u);
        const mtl_draw_info &d = passes[0].draws.at(0);
        // The sampler is checked twice: as the renderer's own object, and by the filter it was
        // made with, in case the two samplers were made the wrong way round.
        EXPECT_EQ(d.fragment_samplers[0], f == 1 ? r->nearest : r->linear) << f;
        EXPECT_EQ(d.sampler_filters[0],
                  f == 1 ? MTLSamplerMinMagFilterNearest : MTLSamplerMinMagFilterLinear)
            << f;
    }
    destroy(r);
}

TEST_F(MetalVideo, TheTwentyFourConstantBytes) {
    gfx_metal *r = make();
    ASSERT_NE(r, nullptr);
    // The view has to be larger than the picture in both directions, or the viewport origin below
    // would be 0.
    id big = metal_bgra_texture(device, 1920, 1080);
    ZVK_RenderDesc d = render_desc(ZVK_COLOR_I420, 1280, 720, 1280, 720, 1920, 1080, 1, 3);
    d.effect = ZVK_EFFECT_SCANLINES;
    ASSERT_TRUE(draw(r, counting(1280 * 720 * 3 / 2), d, big));
    std::vector<mtl_pass_info> passes = mtl_take_passes();
    ASSERT_EQ(passes.size(), 1u);
    const mtl_draw_info &draw_info = passes[0].draws.at(0);
    // The copy below reads 24 bytes, so a shorter block must stop the test here.
    ASSERT_EQ(draw_info.fragment_bytes[0].size(), 24u);
    gfx_metal_constants k;
    memcpy(&k, draw_info.fragment_bytes[0].data(), 24);
    EXPECT_EQ(k.width, 1280.0f);
    EXPECT_EQ(k.height, 720.0f);
    // At scale 1 the picture keeps its 720 rows in the 1080-row view, and the constant holds the
    // former.
    EXPECT_EQ(k.vp_height, 720.0f);
    EXPECT_EQ(k.filter, 3u);
    EXPECT_EQ(k.effect, 1u);
    EXPECT_EQ(k.format, 3u);
    // The renderer keeps a copy of what it sent, and the two must not drift apart.
    EXPECT_EQ(memcmp(&k, &r->constants, 24), 0);
    // The picture is centred: (1920 - 1280) / 2 = 320 and (1080 - 720) / 2 = 180.
    EXPECT_EQ(draw_info.viewport.originX, 320);
    EXPECT_EQ(draw_info.viewport.originY, 180);
    // The quad: six 16-bit indices from offset 0, the vertex buffer at 0.
    EXPECT_EQ(draw_info.index_count, 6u);
    EXPECT_EQ(draw_info.index_type, MTLIndexTypeUInt16);
    EXPECT_EQ(draw_info.index_buffer, r->index_buffer);
    EXPECT_EQ(draw_info.index_offset, 0u);
    EXPECT_EQ(draw_info.vertex_buffers[0], r->vertex_buffer);
    EXPECT_EQ(draw_info.vertex_offsets[0], 0u);
    destroy(r);
    objc_release(big);
}

// A format above 5 after a picture draws the existing textures, with that format in the
// constants (the shader's RGBA branch).
TEST_F(MetalVideo, FormatAboveFiveRedrawsTheExistingTextures) {
    gfx_metal *r = make();
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(
        draw(r, counting(64 * 32 * 3), render_desc(ZVK_COLOR_I444, 64, 32, 64, 32, 64, 64, 1)));
    const id y = r->planes[0].texture;
    // No image is passed: a format without planes of its own needs none, and the call succeeds.
    ASSERT_TRUE(draw(r, {}, render_desc(7, 64, 32, 64, 32, 64, 64, 1)));
    std::vector<mtl_pass_info> passes = mtl_take_passes();
    // The passes were not taken after the first draw, so both are in the list and the redraw is
    // the second.
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_EQ(passes[1].draws.at(0).fragment_textures[0], y);
    gfx_metal_constants k;
    memcpy(&k, passes[1].draws.at(0).fragment_bytes[0].data(), 24);
    EXPECT_EQ(k.format, 7u);
    destroy(r);
}

// Each new picture waits for the pass that read the last one: without that, the stand-in aborts
// on the write. The second picture is the one drawn.
TEST_F(MetalVideo, ANewPictureWaitsForThePreviousPass) {
    gfx_metal *r = make();
    ASSERT_NE(r, nullptr);
    std::vector<uint8_t> white(64 * 64 * 4, 255), black(64 * 64 * 4, 0);
    // Alpha is set to 255 because the target is compared with this vector byte for byte.
    for (size_t i = 3; i < black.size(); i += 4)
        black[i] = 255;
    ZVK_RenderDesc d = render_desc(ZVK_COLOR_RGBA, 64, 64, 64, 64, 64, 64, 1);
    ASSERT_TRUE(draw(r, white, d));
    // The renderer holds on to its last command buffer so that the next upload has something to
    // wait for.
    EXPECT_NE(r->last_commit, nullptr);
    ASSERT_TRUE(draw(r, black, d));
    // The 64 x 64 picture covers the 64 x 64 target exactly, so the pixels come back unblended and
    // without bars.
    EXPECT_EQ(metal_read_rgba(target), black);
    destroy(r);
}

TEST_F(MetalVideo, BadArgumentsDrawNothing) {
    gfx_metal *r = make();
    ASSERT_NE(r, nullptr);
    std::vector<uint8_t> image = counting(64 * 32 * 3);
    // The valid description that each call below departs from in one respect, so that a refusal
    // has a single cause.
    const ZVK_RenderDesc good = render_desc(ZVK_COLOR_I420, 64, 32, 64, 32, 64, 64, 1);
    // Called directly because draw would replace a null target with the fixture's.
    EXPECT_FALSE(gfx_metal_render(r, device, queue, image.data(), &good, nullptr));
    EXPECT_FALSE(gfx_metal_render(r, device, nullptr, image.data(), &good, target));
    // An I420 call needs its image; null is accepted for format zero and for formats above 5,
    // which upload nothing.
    EXPECT_FALSE(gfx_metal_render(r, device, queue, nullptr, &good, target));
    ZVK_RenderDesc d = good;
    d.row_length = 32; // below the width
    EXPECT_FALSE(draw(r, image, d));
    // Halving a 1 x 1 picture gives chroma planes of 1 / 2 = 0 pixels, and a texture cannot have a
    // size of zero.
    d = render_desc(ZVK_COLOR_I420, 1, 1, 1, 1, 64, 64, 1); // chroma planes of no pixels
    EXPECT_FALSE(draw(r, image, d));
    EXPECT_TRUE(mtl_take_passes().empty());
    destroy(r);
}

TEST_F(MetalVideo, FailedCreationsLogTheDescriptionAndLeaveNothing) {
    expect_failed_creations(gfx_metal_create, device, "gfx_metal_create", log);
    // A library that comes with a warning is made.
    log.clear();
    // The warning arrives as an error object beside a usable library. Success must be judged by
    // the library, or a mere warning would stop the renderer from being made.
    mtl_warn_next_library("program_source:9:5: warning: unused variable 'x' 50%");
    gfx_metal *r = make();
    EXPECT_NE(r, nullptr);
    EXPECT_EQ(log.count(), 0u);
    destroy(r);
    EXPECT_EQ(gfx_metal_create(nullptr), nullptr);
    // Destroy accepts both a pointer that is null already and no pointer at all.
    void *none = nullptr;
    gfx_metal_destroy(&none);
    gfx_metal_destroy(nullptr);
    EXPECT_EQ(gfx_metal_get_state(device, queue), nullptr);
}

// The front end: Metal's rows exist, and a change from OpenGL to Metal lets the OpenGL objects
// and the UI textures go before the Metal ones are made.
TEST_F(MetalVideo, TheSwitchMovesFromOpenGLToMetal) {
    ZVK_GFX apis[2] = {};
    EXPECT_EQ(ZVK_GetAvailableGFX(apis), 2u);
    EXPECT_EQ(apis[0], ZVK_GFX_OPENGL);
    EXPECT_EQ(apis[1], ZVK_GFX_METAL);
    // The context stays current for the whole test, because glIsProgram and glIsTexture below
    // still need it after the switch to Metal.
    GLContext gl;
    ASSERT_TRUE(gl.ok());
    ZVK_Renderer *r = ZVK_RendererCreate();
    // A zeroed description has format zero, so the calls make the renderer's objects without
    // needing an image or drawing a picture.
    ZVK_RenderDesc d = {};
    ASSERT_TRUE(ZVK_RendererDrawQuad(r, ZVK_GFX_OPENGL, nullptr, nullptr, nullptr, &d, nullptr));
    ASSERT_TRUE(ZVK_RendererDrawQuad(r, ZVK_GFX_OPENGL, nullptr, nullptr, nullptr, &d, nullptr));
    // The program's name is copied now, because the object it is read from goes with the switch.
    const uint32_t program = static_cast<gfx_gl *>(r->video)->program;
    const uint8_t pixel[4] = {1, 2, 3, 4};
    // An OpenGL texture is handed out as its name stored in the pointer value, which the check
    // after the switch converts back.
    void *gl_texture =
        ZVK_RendererSetUITexture(r, ZVK_GFX_OPENGL, nullptr, nullptr, 5, pixel, 1, 1);
    ASSERT_NE(gl_texture, nullptr);
    // The change of API happens inside this draw; no separate call asks for it.
    ASSERT_TRUE(ZVK_RendererDrawQuad(r, ZVK_GFX_METAL, device, queue, nullptr, &d, target));
    EXPECT_FALSE(glIsProgram(program));
    EXPECT_FALSE(glIsTexture(GLuint(uintptr_t(gl_texture))));
    // The entry for id 5 has to go with its texture, or the Metal renderer would be given an
    // OpenGL name as an object.
    EXPECT_EQ(ZVK_RendererGetUITexture(r, 5), nullptr);
    EXPECT_EQ(r->api, ZVK_GFX_METAL);
    EXPECT_EQ(r->device, device);
    // The same id can be used again under Metal, where the pointer is a real texture. The renderer
    // keeps ownership, so the test does not release it.
    id texture =
        static_cast<id>(ZVK_RendererSetUITexture(r, ZVK_GFX_METAL, device, queue, 5, pixel, 1, 1));
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(metal_read_rgba(texture), std::vector<uint8_t>(pixel, pixel + 4));
    // Without a device nothing is made, and the objects that were go.
    EXPECT_FALSE(ZVK_RendererDrawQuad(r, ZVK_GFX_METAL, nullptr, queue, nullptr, &d, target));
    // The api field returns to 0, so the front end no longer claims to hold a Metal renderer.
    EXPECT_EQ(r->api, 0u);
    EXPECT_EQ(metal_live("MTLRenderPipelineState"), 0);
    ZVK_RendererDestroy(&r);
}

} // namespace

// The Metal UI renderer on the stand-in: buffer growth, the pass it encodes, scissors, textures,
// vertex offsets and the draw data it refuses.
#include <gtest/gtest.h>

#include <string.h>

#include "base/gfx/gfx_metal_ui.h"
#include "base/gfx/render.h"
#include "base/hashmap.h"
#include "fixtures/log_capture.h"
#include "tests/base/gfx/metal_fixture.h"

namespace {

// Lists of n vertices and 3n indices, one command each drawing all of them.
struct UIData {
    // data points into lists, and each list points into commands, vertices and indices. A UIData
    // may be moved, since a moved vector keeps its elements where they are, but not copied: the
    // copy's data would still name the original's storage.
    std::vector<ZVK_DrawVert> vertices;
    std::vector<uint16_t> indices;
    std::vector<ZVK_Cmd> commands;
    std::vector<ZVK_CmdList> lists;
    ZVK_DrawData data{};
};

// Builds one list per entry of vertex_counts. w and h serve both as the display size and as the
// clip rectangle of each command, so nothing is clipped unless a test changes it.
UIData ui_data(float w, float h, std::vector<uint32_t> vertex_counts, uint32_t texture_id = 0) {
    UIData u;
    size_t total_v = 0, total_i = 0;
    for (uint32_t n : vertex_counts) {
        total_v += n;
        total_i += 3 * size_t(n);
    }
    // These arrays get their final size before the loop takes addresses inside them; growing them
    // later would leave the lists' pointers dangling. lists may grow by push_back because its own
    // address is read after the loop.
    u.vertices.resize(total_v);
    u.indices.resize(total_i);
    u.commands.resize(vertex_counts.size());
    size_t v = 0, i = 0;
    for (size_t l = 0; l < vertex_counts.size(); l++) {
        const uint32_t n = vertex_counts[l];
        // Triangle t uses vertices t, t + 1 and t + 2 modulo n, so each index stays below n. For n
        // = 3 the nine indices are 0 1 2, 1 2 0, 2 0 1.
        for (uint32_t k = 0; k < 3 * n; k++)
            u.indices[i + k] = uint16_t((k / 3 + k % 3) % n);
        for (uint32_t k = 0; k < n; k++)
            u.vertices[v + k] = {float(k % 7), float(k % 5), 0, 0, 255, 255, 255, 255};
        u.commands[l] = {0, 0, w, h, texture_id, 3 * n, 0, 0};
        u.lists.push_back({&u.commands[l], &u.vertices[v], &u.indices[i], 1, n, 3 * n});
        // For counts 4 and 6 the second list begins at vertex 4 and index 12 of the shared arrays.
        v += n;
        i += 3 * size_t(n);
    }
    // The totals are the exact sums over the lists, indices before vertices.
    u.data = {w, h, u.lists.data(), uint32_t(u.lists.size()), uint32_t(total_i), uint32_t(total_v),
              0};
    return u;
}

class MetalUI : public MetalFixture {
  protected:
    // The base goes first because it makes the device that the target and the renderer need.
    void SetUp() override {
        MetalFixture::SetUp();
        // Any colour but black, so that a loaded target can be told from a cleared one.
        target = metal_target(device, 100, 60, 10, 20, 30, 255);
        ui = static_cast<gfx_metal_ui *>(gfx_metal_ui_create(device));
        // A failure here ends SetUp with map still null; googletest then skips the test body but
        // still calls TearDown.
        ASSERT_NE(ui, nullptr);
        map = ZVK_HashMapCreate(0);
    }
    // What this fixture made goes before the base's TearDown, which expects no live Metal object.
    // The destroy call clears the pointer whose address it gets, hence the void pointer copied
    // from ui.
    void TearDown() override {
        void *p = ui;
        gfx_metal_ui_destroy(&p);
        EXPECT_EQ(p, nullptr);
        ZVK_HashMapDestroy(&map, nullptr);
        objc_release(target);
        MetalFixture::TearDown();
    }
    bool draw(const ZVK_DrawData &d) {
        return gfx_metal_ui_render(ui, device, queue, &d, map, target);
    }
    NSUInteger length(id buffer) { return objc_send<NSUInteger>(buffer, mtl_sel().length); }
    id target = nullptr;
    gfx_metal_ui *ui = nullptr;
    ZVK_HashMap *map = nullptr;
    LogCapture log;
};

// A buffer that is too small is replaced by one for the needed count plus 5120 vertices or 10240
// indices: 1000 + 5120 = 6120 and 3000 + 10240 = 13240. At 20 bytes a vertex and 2 an index that
// makes 122400 and 26480 bytes.
TEST_F(MetalUI, BuffersGrowWithHeadroomAndNeverShrink) {
    UIData a = ui_data(100, 60, {1000});
    ASSERT_TRUE(draw(a.data));
    EXPECT_EQ(ui->vertex_capacity, 6120u);
    EXPECT_EQ(ui->index_capacity, 13240u);
    EXPECT_EQ(length(ui->vertex_buffer), 122400u);
    EXPECT_EQ(length(ui->index_buffer), 26480u);
    const id vertices = ui->vertex_buffer;
    // 6000 vertices still fit in 6120, so the vertex buffer stays the same object while the index
    // buffer is replaced.
    UIData b = ui_data(100, 60, {6000 / 3, 6000 / 3, 6000 / 3});
    ASSERT_TRUE(draw(b.data));
    EXPECT_EQ(ui->vertex_buffer, vertices);
    EXPECT_EQ(ui->vertex_capacity, 6120u);
    EXPECT_EQ(ui->index_capacity, 18000u + 10240u); // 18,000 indices outgrew 13,240
    // One vertex more than the capacity: 6121 + 5120 = 11241. The 18363 indices fit in the 28240
    // there is room for.
    UIData c = ui_data(100, 60, {6121});
    ASSERT_TRUE(draw(c.data));
    EXPECT_EQ(ui->vertex_capacity, 11241u);
    EXPECT_EQ(length(ui->vertex_buffer), 11241u * 20);
    EXPECT_EQ(metal_live("MTLBuffer"), 2); // the replaced buffers went
    UIData small = ui_data(100, 60, {3});
    ASSERT_TRUE(draw(small.data));
    EXPECT_EQ(ui->vertex_capacity, 11241u);
}

TEST_F(MetalUI, ThePassItEncodes) {
    UIData u = ui_data(100, 60, {4, 6});
    u.commands[1].vertex_offset = 2;
    u.commands[1].element_count = 6;
    u.commands[1].index_offset = 3;
    // Indices of at most 3 keep the second command valid: 3 + 2 = 5 is the last of its list's 6
    // vertices. As built, the list's ninth index is 4, which with the offset of 2 would name
    // vertex 6 and get the command skipped.
    for (uint16_t &i : u.indices)
        i = uint16_t(i % 4);
    ASSERT_TRUE(draw(u.data));
    std::vector<mtl_pass_info> passes = mtl_take_passes();
    ASSERT_EQ(passes.size(), 1u);
    const mtl_pass_info &p = passes[0];
    EXPECT_EQ(p.load_action, MTLLoadActionLoad);
    EXPECT_EQ(p.store_action, MTLStoreActionStore);
    ASSERT_EQ(p.draws.size(), 2u);
    // The projection at vertex index 1.
    const float proj[16] = {2.0f / 100, 0, 0, 0, 0, -2.0f / 60, 0, 0, 0, 0, 1, 0, -1, 1, 0, 1};
    // The matrix is stored by columns and maps x 0..100 to -1..1 and y 0..60 to 1..-1: the corner
    // (100, 60) becomes (2 - 1, -2 + 1) = (1, -1).
    ASSERT_EQ(p.draws[0].vertex_bytes[1].size(), 64u);
    EXPECT_EQ(memcmp(p.draws[0].vertex_bytes[1].data(), proj, 64), 0);
    EXPECT_EQ(p.draws[0].viewport.width, 100);
    EXPECT_EQ(p.draws[0].viewport.height, 60);
    EXPECT_EQ(p.draws[0].viewport.zfar, 1);
    // Running bases: the second list starts after the first's 4 vertices and 12 indices.
    EXPECT_EQ(p.draws[0].vertex_offsets[0], 0u);
    EXPECT_EQ(p.draws[0].index_offset, 0u);
    // A command's vertex offset goes into the buffer offset, not into the indices: vertex 4 + 2 =
    // 6 starts at byte 120, and index 12 + 3 = 15 at byte 30.
    EXPECT_EQ(p.draws[1].vertex_offsets[0], 4u * 20 + 2 * 20);
    EXPECT_EQ(p.draws[1].index_offset, 12u * 2 + 3 * 2);
    EXPECT_EQ(p.draws[1].index_count, 6u);
    EXPECT_EQ(p.draws[1].vertex_buffers[0], ui->vertex_buffer);
    EXPECT_EQ(p.draws[1].index_buffer, ui->index_buffer);
    EXPECT_FALSE(p.draws[0].executed); // UI passes are recorded only
    // The buffers hold the lists, one after the other.
    auto *v =
        static_cast<const uint8_t *>(objc_send<void *>(ui->vertex_buffer, mtl_sel().contents));
    EXPECT_EQ(memcmp(v, u.vertices.data(), 10 * 20), 0);
    auto *i = static_cast<const uint8_t *>(objc_send<void *>(ui->index_buffer, mtl_sel().contents));
    EXPECT_EQ(memcmp(i, u.indices.data(), 30 * 2), 0);
    // The target was loaded, not cleared.
    std::vector<uint8_t> px = metal_read_rgba(target);
    EXPECT_EQ(px[0], 10);
    EXPECT_EQ(px[2], 30);
}

TEST_F(MetalUI, ClearWithoutListsClearsTheTarget) {
    // With neither lists nor the clear flag the call returns false. The flag alone is enough for a
    // pass, even with a display size of 0 x 0.
    ZVK_DrawData d = {};
    EXPECT_FALSE(draw(d));
    EXPECT_TRUE(mtl_take_passes().empty());
    d.clear = 1;
    EXPECT_TRUE(draw(d));
    std::vector<mtl_pass_info> passes = mtl_take_passes();
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0].load_action, MTLLoadActionClear);
    EXPECT_EQ(passes[0].clear_color.alpha, 1.0);
    EXPECT_TRUE(passes[0].draws.empty());
    std::vector<uint8_t> px = metal_read_rgba(target);
    // Unsigned bytes cannot cancel out, so a sum of 0 means red, green and blue are each 0; the
    // fill was 10, 20, 30.
    EXPECT_EQ(px[0] + px[1] + px[2], 0);
    EXPECT_EQ(px[3], 255);
}

TEST_F(MetalUI, TexturesByIdAndTheEmptyOne) {
    const uint8_t pixels[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    void *texture = gfx_metal_ui_create_texture(device, pixels, 2, 2);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(metal_read_rgba(static_cast<id>(texture)), std::vector<uint8_t>(pixels, pixels + 16));
    ZVK_HashMapSetInt(map, 7, texture);
    // 7 is in the map, 0 is the default of ui_data and 8 was not put there. An unknown id does not
    // drop the command: it draws with the empty texture.
    for (uint32_t id_ : {7u, 0u, 8u}) {
        UIData u = ui_data(100, 60, {3}, id_);
        ASSERT_TRUE(draw(u.data));
        std::vector<mtl_pass_info> passes = mtl_take_passes();
        ASSERT_EQ(passes.size(), 1u);
        EXPECT_EQ(passes[0].draws.at(0).fragment_textures[0], id_ == 7 ? texture : ui->empty)
            << id_;
    }
    // The entry goes before its texture, so that the map does not keep a dangling pointer.
    ZVK_HashMapRemoveInt(map, 7);
    gfx_metal_ui_destroy_texture(&texture);
    EXPECT_EQ(texture, nullptr);
    // A second destroy through the pointer, now null, is accepted.
    gfx_metal_ui_destroy_texture(&texture);
    EXPECT_EQ(gfx_metal_ui_create_texture(device, pixels, 0, 2), nullptr);
}

// Scissors: within the destination (100 x 60, smaller than the 1280 x 720 display), empty or
// inverted ones skipped, commands off the display skipped.
TEST_F(MetalUI, ScissorsAreClampedToTheDestination) {
    UIData u = ui_data(1280, 720, {3, 3, 3, 3, 3});
    // Clips are taken as target pixels, not scaled from 1280 x 720 to 100 x 60. The first becomes
    // 10..100 by 20..60, a scissor of 90 x 40, and the second 0..50 by 0..30.
    const float clips[5][4] = {{10, 20, 110, 70},    // past the right and bottom: clamped
                               {-10, -5, 50, 30},    // left of and above: clamped at 0
                               {200, 100, 300, 200}, // wholly outside the destination: skipped
                               {40, 40, 30, 50},     // inverted: skipped
                               {-20, 10, -1, 20}};   // left of the display: skipped
    for (int k = 0; k < 5; k++) {
        u.commands[k].clip_left = clips[k][0];
        u.commands[k].clip_top = clips[k][1];
        u.commands[k].clip_right = clips[k][2];
        u.commands[k].clip_bottom = clips[k][3];
    }
    ASSERT_TRUE(draw(u.data));
    std::vector<mtl_pass_info> passes = mtl_take_passes();
    ASSERT_EQ(passes.size(), 1u);
    ASSERT_EQ(passes[0].draws.size(), 2u);
    const MTLScissorRect a = passes[0].draws[0].scissor, b = passes[0].draws[1].scissor;
    EXPECT_TRUE(passes[0].draws[0].scissored);
    EXPECT_EQ(a.x, 10u);
    EXPECT_EQ(a.y, 20u);
    EXPECT_EQ(a.width, 90u);
    EXPECT_EQ(a.height, 40u);
    EXPECT_EQ(b.x, 0u);
    EXPECT_EQ(b.y, 0u);
    EXPECT_EQ(b.width, 50u);
    EXPECT_EQ(b.height, 30u);
}

TEST_F(MetalUI, DrawDataBeyondItsTotalsOrListsIsRefusedOrSkipped) {
    UIData u = ui_data(100, 60, {3, 3});
    // Each total is made one too small while the other is right, so each of the two checks has to
    // refuse by itself.
    u.data.total_vertices = 5; // the lists hold 6
    EXPECT_FALSE(draw(u.data));
    u.data.total_vertices = 6;
    u.data.total_indices = 17;
    EXPECT_FALSE(draw(u.data));
    EXPECT_TRUE(mtl_take_passes().empty());
    // The refusal comes before the first buffer is made.
    EXPECT_EQ(ui->vertex_buffer, nullptr);
    u.data.total_indices = 18;
    // Indices past the list, a range past the list, an index that with the vertex offset names
    // no vertex: each command skipped, the others drawn.
    u.indices[7] = 3; // list 0 has 3 vertices
    ASSERT_TRUE(draw(u.data));
    std::vector<mtl_pass_info> passes = mtl_take_passes();
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0].draws.size(), 1u);
    // In range again, though not the value ui_data gave it, which was (2 + 1) % 3 = 0.
    u.indices[7] = 1;
    u.commands[0].element_count = 12; // list 0 has 9 indices
    u.commands[1].vertex_offset = 1;  // its index 2 would name vertex 3
    ASSERT_TRUE(draw(u.data));
    passes = mtl_take_passes();
    ASSERT_EQ(passes.size(), 1u);
    // Skipping both commands is no failure: the call returns true and the pass is encoded without
    // draws.
    EXPECT_EQ(passes[0].draws.size(), 0u);
    u.commands[0].element_count = 9;
    u.commands[1].vertex_offset = 0;
    ASSERT_TRUE(draw(u.data));
    EXPECT_EQ(mtl_take_passes().at(0).draws.size(), 2u);
}

TEST_F(MetalUI, FailedCreationsLogAndLeaveNothing) {
    // The fixture's own renderer is alive meanwhile, so the helper compares live counts with those
    // at its start, not with zero.
    expect_failed_creations(gfx_metal_ui_create, device, "gfx_metal_ui_create", log);
}

} // namespace

#pragma once
// One table of video drawing cases with their expected pictures, for every renderer: a renderer's
// test draws each case's steps into a target of the case's size and compares the result with
// render_expected() for its own vertical origin.
#include <stdint.h>

#include <string>
#include <vector>

#include "base/gfx/render.h"

struct RenderDraw {
    ZVK_RenderDesc desc;
    std::vector<uint8_t> image; // the planes; empty for a redraw
};

struct RenderCase {
    std::string name;
    uint32_t target_width, target_height;
    std::vector<RenderDraw> draws;
    // The picture as it should look, width x height RGBA of the draw that uploaded it; alpha 0
    // marks a pixel whose value is not checked.
    std::vector<uint8_t> picture;
    std::vector<uint8_t> dimmed; // the picture under a scanline
    uint32_t picture_width, picture_height;
    int tolerance;
    bool soft_edges; // region borders are blended (linear sampling, scaling): not checked
    bool oracle;     // expected from the CPU reference of the fragment steps (RGBA pictures)
};

const std::vector<RenderCase> &render_cases();

// The expected target, top-down RGBA: black outside the letterboxed rectangle of the last draw.
// origin_bottom: the renderer places its viewport from the bottom edge (OpenGL), so an odd
// leftover puts the extra row above the picture rather than below it.
std::vector<uint8_t> render_expected(const RenderCase &c, bool origin_bottom);

// A description at scale, with the aspect of width / height.
ZVK_RenderDesc render_desc(ZVK_ColorFormat format, uint32_t row_length, uint32_t rows,
                           uint32_t width, uint32_t height, uint32_t view_width,
                           uint32_t view_height, float scale, ZVK_Filter filter = 1);

// The hand-worked colours of the limited-range BT.709 conversion.
struct RenderColour {
    uint8_t y, u, v;
    uint8_t rgb[3];
    uint8_t dimmed[3]; // at 70 % (scanlines), from the unclamped conversion
};
extern const RenderColour kWhite, kRed, kOrange, kAzure;

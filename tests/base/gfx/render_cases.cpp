/*
 * Builds a fixed list of drawing cases and works out on the CPU what the target should hold after
 * them. A quadrant picture is a function from pixel to colour: make_planes() turns it into padded
 * planes for upload and expected_picture() into tight RGBA, so input and expectation share one
 * source. render_cases() hands out the list, and render_expected() places the stored picture in
 * the rectangle of the last draw. Cases with the oracle flag hold the padded texture instead, and
 * the filter arithmetic is repeated on it for each target pixel.
 */
#include "tests/base/gfx/render_cases.h"

#include <math.h>

#include <algorithm>
#include <functional>

// Worked from R = y' + 1.793 v', G = y' - 0.213 u' - 0.533 v', B = y' + 2.112 u' with
// y' = (Y/255 - 0.0625) x 1.164, u' = U/255 - 0.5, v' = V/255 - 0.5.
// Scanlines darken before the framebuffer clamps, so a component above 1 stays above 70 %.
const RenderColour kWhite = {235, 128, 128, {255, 255, 255}, {179, 178, 179}};
// Red shows why the dimmed values cannot be taken from the clamped ones: y' = 0.2148 and v' =
// 0.4412 give R = 1.0059, which clamps to 255, but 1.0059 x 0.7 x 255 = 179.55 rounds to 180,
// where 255 x 0.7 is 178.5.
const RenderColour kRed = {63, 102, 240, {255, 0, 1}, {180, 0, 1}};
// Orange and azure have the same Y and each other's chroma, so a renderer that mixes up U and V
// trades the colours of the two bottom quadrants.
const RenderColour kOrange = {128, 64, 192, {246, 110, 0}, {172, 77, 0}};
const RenderColour kAzure = {128, 192, 64, {17, 151, 255}, {12, 105, 187}}; // U and V swapped

namespace {

// Loud values where nothing may be read: padding columns and the rows below the picture.
const uint8_t kPadY = 255, kPadU = 0, kPadV = 255;
// The marker differs from the padding in all three components, so a wrong colour tells whether
// sampling ran off the right side or off the bottom.
const uint8_t kMarkY = 16, kMarkU = 255, kMarkV = 0;

using Picture = std::function<const RenderColour &(uint32_t x, uint32_t y)>;

// Quadrants: white, red at the top; orange, azure below.
Picture quadrants(uint32_t w, uint32_t h) {
    // The sizes are captured by value because the function outlives this call. The explicit
    // reference return matters: a plain lambda would return a copy, leaving std::function with a
    // dangling reference, and rgba_alpha() needs the address of the original constant.
    return [w, h](uint32_t x, uint32_t y) -> const RenderColour & {
        bool right = x >= w / 2, bottom = y >= h / 2;
        return bottom ? (right ? kAzure : kOrange) : (right ? kRed : kWhite);
    };
}

// RGBA pictures carry the colour's RGB with an alpha of their own, which passes through.
uint8_t rgba_alpha(const RenderColour &c) {
    // Compares addresses, not values, so a copy of kRed would get 255. One quadrant with alpha 128
    // shows whether alpha is really carried through.
    return &c == &kRed ? 128 : 255;
}

// R and N are the stored row length and row count, W and H the visible part. Planes are appended
// without gaps in upload order, Y first: NV12 at 80 x 40 gives 3200 bytes of Y and 20 rows of 80
// chroma bytes, 4800 in all.
std::vector<uint8_t> make_planes(ZVK_ColorFormat format, uint32_t R, uint32_t N, uint32_t W,
                                 uint32_t H, const Picture &pic) {
    std::vector<uint8_t> out;
    // The row test comes first, so the corner that is both below and right of the picture holds
    // the marker, not the padding.
    auto luma = [&](uint8_t (*pick)(const RenderColour &), uint8_t pad, uint8_t mark) {
        for (uint32_t y = 0; y < N; y++)
            for (uint32_t x = 0; x < R; x++)
                out.push_back(y >= H ? mark : x >= W ? pad : pick(pic(x, y)));
    };
    auto y_of = [](const RenderColour &c) { return c.y; };
    auto u_of = [](const RenderColour &c) { return c.u; };
    auto v_of = [](const RenderColour &c) { return c.v; };
    if (format == ZVK_COLOR_RGBA) {
        for (uint32_t y = 0; y < N; y++)
            for (uint32_t x = 0; x < R; x++) {
                if (y >= H || x >= W) {
                    const uint8_t loud[4] = {255, 0, 255, 255};
                    out.insert(out.end(), loud, loud + 4);
                    continue;
                }
                const RenderColour &c = pic(x, y);
                out.insert(out.end(), {c.rgb[0], c.rgb[1], c.rgb[2], rgba_alpha(c)});
            }
        return out;
    }
    luma(y_of, kPadY, kMarkY);
    // Planar chroma: one plane of cr x cn for U, then V.
    auto planar = [&](uint32_t cr, uint32_t cn, uint32_t sx, uint32_t sy,
                      uint8_t (*pick)(const RenderColour &), uint8_t pad, uint8_t mark) {
        // Chroma sizes round up so that an odd last column keeps a sample: W = 65 with sx = 2
        // gives 33. A sample takes the colour of its block's first pixel with no averaging, which
        // is exact here because the quadrants of the subsampled cases meet at even columns and
        // rows.
        const uint32_t cw = (W + sx - 1) / sx, ch = (H + sy - 1) / sy;
        for (uint32_t y = 0; y < cn; y++)
            for (uint32_t x = 0; x < cr; x++)
                out.push_back(y >= ch ? mark
                              : x >= cw
                                  ? pad
                                  : pick(pic(std::min(x * sx, W - 1), std::min(y * sy, H - 1))));
    };
    auto interleaved = [&](uint32_t cn, uint32_t sy) {
        const uint32_t cw = (W + 1) / 2, ch = (H + sy - 1) / sy;
        for (uint32_t y = 0; y < cn; y++)
            for (uint32_t x = 0; x < R / 2; x++) {
                // The colour is fetched before the padding test, so the coordinates must be
                // clamped: with R = 80 and W = 64, pair 39 would ask for column 78 and gets 63.
                // That colour is then dropped for the padding values.
                const RenderColour &c = pic(std::min(x * 2, W - 1), std::min(y * sy, H - 1));
                bool pad = x >= cw;
                out.push_back(y >= ch ? kMarkU : pad ? kPadU : c.u);
                out.push_back(y >= ch ? kMarkV : pad ? kPadV : c.v);
            }
    };
    switch (format) {
    case ZVK_COLOR_NV12:
        interleaved(N / 2, 2);
        break;
    case ZVK_COLOR_NV16:
        interleaved(N, 1);
        break;
    case ZVK_COLOR_I420:
        // Chroma rows are exactly R / 2 bytes with no rounding up, so R = 68 gives rows of 34
        // bytes. An upload that assumes rows aligned to 4 bytes would skew the picture.
        planar(R / 2, N / 2, 2, 2, u_of, kPadU, kMarkU);
        planar(R / 2, N / 2, 2, 2, v_of, kPadV, kMarkV);
        break;
    case ZVK_COLOR_I444:
        planar(R, N, 1, 1, u_of, kPadU, kMarkU);
        planar(R, N, 1, 1, v_of, kPadV, kMarkV);
        break;
    default:
        break;
    }
    return out;
}

std::vector<uint8_t> expected_picture(ZVK_ColorFormat format, uint32_t W, uint32_t H,
                                      const Picture &pic, bool dimmed) {
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++) {
            const RenderColour &c = pic(x, y);
            const uint8_t *rgb = dimmed ? c.dimmed : c.rgb;
            uint8_t alpha = format == ZVK_COLOR_RGBA ? rgba_alpha(c) : uint8_t(255);
            // Alpha is dimmed along with the colour: 128 becomes 90, and 255 x 0.7 = 178.5 becomes
            // 178, as lrintf rounds halves to even by default.
            if (dimmed) alpha = uint8_t(lrintf(alpha * 0.7f));
            out.insert(out.end(), {rgb[0], rgb[1], rgb[2], alpha});
        }
    return out;
}

} // namespace

ZVK_RenderDesc render_desc(ZVK_ColorFormat format, uint32_t R, uint32_t N, uint32_t W, uint32_t H,
                           uint32_t VW, uint32_t VH, float scale, ZVK_Filter filter) {
    // Fields not set below, such as effect, start at zero; callers change them on the returned
    // copy.
    ZVK_RenderDesc d = {};
    d.format = format;
    d.filter = filter;
    d.row_length = R;
    d.rows = N;
    d.width = W;
    d.height = H;
    d.view_width = VW;
    d.view_height = VH;
    // Converted before dividing: 64 x 36 must give 1.78, where integer division would give 1.
    d.aspect = float(W) / float(H);
    d.scale = scale;
    return d;
}

namespace {

// TW and TH are the target's size, which may be larger than the view in d. The description must be
// final on entry, since the planes, the pictures and soft_edges are all derived from it here.
RenderCase quadrant_case(std::string name, ZVK_RenderDesc d, uint32_t TW, uint32_t TH) {
    Picture pic = quadrants(d.width, d.height);
    RenderCase c;
    c.name = std::move(name);
    c.target_width = TW;
    c.target_height = TH;
    c.draws.push_back({d, make_planes(d.format, d.row_length, d.rows, d.width, d.height, pic)});
    c.picture = expected_picture(d.format, d.width, d.height, pic, false);
    c.dimmed = expected_picture(d.format, d.width, d.height, pic, true);
    c.picture_width = d.width;
    c.picture_height = d.height;
    c.tolerance = 2;
    // Other filters may blend colours where quadrants meet, so render_expected() leaves those
    // pixels unchecked instead of predicting the blend.
    c.soft_edges = d.filter != ZVK_FILTER_NEAREST;
    c.oracle = false;
    return c;
}

// A checkerboard of 4-pixel squares for the filter comparisons, in rows of R with loud padding.
RenderCase checker_case(std::string name, ZVK_Filter filter) {
    const uint32_t W = 32, H = 16, R = 40;
    RenderCase c;
    c.name = std::move(name);
    c.target_width = 64;
    c.target_height = 32;
    ZVK_RenderDesc d = render_desc(ZVK_COLOR_RGBA, R, H, W, H, 64, 32, 2, filter);
    std::vector<uint8_t> image;
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < R; x++) {
            // Squares inside the picture are grey, 20 or 230, starting with 20 at the top left.
            // The 8 padding columns are pure green, so a sample that reaches into them pulls green
            // away from red and blue.
            uint8_t v = x >= W ? 0 : ((x / 4 + y / 4) % 2 ? 230 : 20);
            image.insert(image.end(), {v, uint8_t(x >= W ? 255 : v), v, 255});
        }
    c.picture = image; // the oracle reads the stored texture
    c.picture_width = R;
    c.picture_height = H;
    // The move has to come after the copy into c.picture, which would otherwise be empty.
    c.draws.push_back({d, std::move(image)});
    c.tolerance = 10;
    c.soft_edges = false;
    // With this set, render_expected() does not read dimmed, which stays empty for these cases.
    c.oracle = true;
    return c;
}

std::vector<RenderCase> build() {
    std::vector<RenderCase> cases;
    const struct {
        const char *name;
        ZVK_ColorFormat format;
    } formats[] = {{"rgba", ZVK_COLOR_RGBA},
                   {"nv12", ZVK_COLOR_NV12},
                   {"i420", ZVK_COLOR_I420},
                   {"i444", ZVK_COLOR_I444},
                   {"nv16", ZVK_COLOR_NV16}};
    for (const auto &f : formats) {
        cases.push_back(quadrant_case(std::string(f.name) + "_quadrants",
                                      render_desc(f.format, 64, 32, 64, 32, 64, 32, 1), 64, 32));
        // Row length above width (loud padding) and rows above height (a marker).
        cases.push_back(quadrant_case(std::string(f.name) + "_padded",
                                      render_desc(f.format, 80, 40, 64, 32, 64, 32, 1), 64, 32));
        // Linear sampling at the picture's right edge must not reach into the padding.
        cases.push_back(quadrant_case(std::string(f.name) + "_padded_linear",
                                      render_desc(f.format, 80, 40, 64, 32, 64, 32, 1, 2), 64, 32));
    }
    // Half a row length that is not a multiple of 4.
    cases.push_back(quadrant_case("i420_half_stride_34",
                                  render_desc(ZVK_COLOR_I420, 68, 32, 64, 32, 64, 32, 1), 64, 32));
    // Letterbox (bars above and below) and pillarbox (left and right), with odd leftovers.
    cases.push_back(
        quadrant_case("letterbox", render_desc(ZVK_COLOR_NV12, 64, 36, 64, 36, 64, 64, 0), 64, 64));
    // 65 - 36 leaves 29 rows, which cannot be split evenly, so the two vertical origins expect the
    // picture one row apart.
    cases.push_back(quadrant_case("letterbox_odd",
                                  render_desc(ZVK_COLOR_NV12, 64, 36, 64, 36, 64, 65, 0), 64, 65));
    cases.push_back(
        quadrant_case("pillarbox", render_desc(ZVK_COLOR_I420, 64, 32, 64, 32, 80, 32, 0), 80, 32));
    cases.push_back(quadrant_case("pillarbox_odd",
                                  render_desc(ZVK_COLOR_I420, 64, 32, 64, 32, 81, 32, 0), 81, 32));
    // Scales: 1 in a larger view (centred), 1.5, 2, and 2 when it does not fit (fitted).
    cases.push_back(quadrant_case("scale_1_centred",
                                  render_desc(ZVK_COLOR_I444, 32, 16, 32, 16, 64, 32, 1), 64, 32));
    // 32 x 16 becomes 48 x 24, centred with 8 columns on the left and right and 4 rows above and
    // below.
    cases.push_back(quadrant_case(
        "scale_1_5", render_desc(ZVK_COLOR_NV12, 32, 16, 32, 16, 64, 32, 1.5f), 64, 32));
    cases.push_back(
        quadrant_case("scale_2", render_desc(ZVK_COLOR_NV12, 32, 16, 32, 16, 64, 32, 2), 64, 32));
    // At scale 2 the picture would need 128 x 64, so it falls back to the fitted 64 x 32.
    cases.push_back(quadrant_case("scale_2_fitted",
                                  render_desc(ZVK_COLOR_NV12, 64, 32, 64, 32, 64, 32, 2), 64, 32));
    cases.push_back(quadrant_case(
        "scale_2_linear", render_desc(ZVK_COLOR_I420, 32, 16, 32, 16, 64, 32, 2, 2), 64, 32));
    // An aspect other than width / height: the height follows the aspect.
    {
        // With aspect 1 the 64 columns call for 64 rows, so each of the 32 picture rows is
        // expected twice.
        ZVK_RenderDesc d = render_desc(ZVK_COLOR_NV12, 64, 32, 64, 32, 64, 64, 1);
        d.aspect = 1.0f;
        cases.push_back(quadrant_case("aspect_square", d, 64, 64));
    }
    // Scanlines: rows 0, 2, 4 ... and rows 0-1, 4-5 ... of the viewport at 70 %.
    for (ZVK_Effect e : {ZVK_EFFECT_SCANLINES, ZVK_EFFECT_SCANLINES_WIDE}) {
        ZVK_RenderDesc d = render_desc(ZVK_COLOR_NV12, 64, 32, 64, 32, 64, 32, 1);
        d.effect = e;
        cases.push_back(quadrant_case(e == 1 ? "effect_1" : "effect_2", d, 64, 32));
    }
    // Gaussian filters against the CPU reference; linear beside them.
    cases.push_back(checker_case("filter_2_checker", ZVK_FILTER_LINEAR));
    cases.push_back(checker_case("filter_3_checker", ZVK_FILTER_GAUSSIAN_SHARP));
    cases.push_back(checker_case("filter_4_checker", ZVK_FILTER_GAUSSIAN_SOFT));
    // Format 0 draws the last picture again, letterboxed for the new view size.
    {
        RenderCase c = quadrant_case(
            "redraw_new_view", render_desc(ZVK_COLOR_NV12, 64, 32, 64, 32, 64, 32, 1), 64, 64);
        // A copy, not a reference, because the push_back below may move the vector's storage.
        // Width, height and aspect are kept, since render_expected() computes the rectangle from
        // the last draw: 64 x 32 in 64 x 64 starts at row 16.
        ZVK_RenderDesc again = c.draws[0].desc;
        again.format = ZVK_COLOR_NONE;
        again.row_length = again.rows = 0;
        again.view_height = 64;
        again.scale = 0;
        c.draws.push_back({again, {}});
        cases.push_back(std::move(c));
    }
    return cases;
}

// Bilinear, clamped to the edge, as UNORM texture sampling does.
void sample_rgba(const RenderCase &c, float u, float v, float out[4]) {
    // Texel centres lie at half coordinates, hence the 0.5. Rounding must go down, not towards
    // zero: x = -0.25 gives texel -1 with weight 0.75 on texel 0, and clamping the index turns
    // both into the edge texel.
    const float x = u * float(c.picture_width) - 0.5f, y = v * float(c.picture_height) - 0.5f;
    const float fx = floorf(x), fy = floorf(y), ax = x - fx, ay = y - fy;
    auto at = [&](int tx, int ty, int ch) {
        tx = std::clamp(tx, 0, int(c.picture_width) - 1);
        ty = std::clamp(ty, 0, int(c.picture_height) - 1);
        return float(c.picture[(size_t(ty) * c.picture_width + size_t(tx)) * 4 + ch]);
    };
    for (int ch = 0; ch < 4; ch++) {
        const int x0 = int(fx), y0 = int(fy);
        float top = at(x0, y0, ch) * (1 - ax) + at(x0 + 1, y0, ch) * ax;
        float bottom = at(x0, y0 + 1, ch) * (1 - ax) + at(x0 + 1, y0 + 1, ch) * ax;
        out[ch] = top * (1 - ay) + bottom * ay;
    }
}

// The fragment steps for an RGBA picture, at texture coordinate (s, t) of the quad.
void oracle(const RenderCase &c, const ZVK_RenderDesc &d, float s, float t, uint8_t out[4]) {
    const float R = float(d.row_length), W = float(d.width), H = float(d.height);
    // s runs over the visible picture but u over the stored row, so for 32 of 40 columns s = 1
    // maps to u = 0.8.
    float u = s * (W / R), v = t;
    if (d.filter == 3 || d.filter == 4) {
        float p[2] = {u * R, v * H}, res[2] = {R, H}, uv[2];
        for (int i = 0; i < 2; i++) {
            float cc = floorf(p[i]) + 0.5f, dd = p[i] - cc;
            // Pulls the sample towards its texel centre so that bilinear blending is confined to a
            // narrow band. Both curves map an offset of 0.5 to 0.5 and so stay continuous between
            // texels; an offset of 0.25 shrinks to 0.0156 with filter 3 and to 0.0625 with filter
            // 4.
            dd = d.filter == 3 ? 16 * dd * dd * dd * dd * dd : 4 * dd * dd * dd;
            uv[i] = (cc + dd) / res[i];
        }
        u = uv[0], v = uv[1];
    }
    // Stops at the centre of the last visible column, after the filter has moved u. Without it,
    // linear sampling at s = 63.5 / 64 lands at 31.75 texels and takes a quarter of its value from
    // padding column 32.
    u = std::min(u, (W - 0.5f) / R);
    float px[4];
    sample_rgba(c, u, v, px);
    for (int ch = 0; ch < 4; ch++)
        out[ch] = uint8_t(std::clamp(lrintf(px[ch]), 0l, 255l));
}

} // namespace

const std::vector<RenderCase> &render_cases() {
    // Built on the first call and kept until the program ends, so references into the table stay
    // valid.
    static const std::vector<RenderCase> cases = build();
    return cases;
}

std::vector<uint8_t> render_expected(const RenderCase &c, bool origin_bottom) {
    const uint32_t TW = c.target_width, TH = c.target_height;
    std::vector<uint8_t> out(size_t(TW) * TH * 4, 0);
    for (size_t i = 0; i < size_t(TW) * TH; i++)
        out[i * 4 + 3] = 255;
    // The last draw decides the placement and the effect, the first one the picture, as a redraw
    // brings no image of its own.
    const ZVK_RenderDesc &last = c.draws.back().desc;
    const ZVK_RenderDesc &pic = c.draws.front().desc;
    const ZVK_RenderRect r = render_letterbox(last.width, last.height, last.view_width,
                                              last.view_height, last.aspect, last.scale);
    // With the 64 x 36 picture in a 64 x 65 view, r.top is 15. Counted from the bottom, the first
    // picture row is 65 - 15 - 36 = 14 from the top.
    const long left = lrintf(r.left), w = lrintf(r.width), h = lrintf(r.height);
    // OpenGL's viewport counts y from the bottom of the target.
    const long top = origin_bottom ? long(TH) - lrintf(r.top) - h : lrintf(r.top);
    const uint32_t PW = c.picture_width, PH = c.picture_height;
    const bool effect = last.effect == 1 || last.effect == 2;
    // n is the height of a dark band: effect 1 darkens 1 row in 2, effect 2 darkens 2 in 4. With
    // no effect it may be 0, and the && below must then skip y % (2 * n), a division by zero.
    const long n = long(last.effect);
    auto picture_at = [&](long x, long y, bool dim = false) -> const uint8_t * {
        x = std::clamp(x, 0l, long(PW) - 1);
        y = std::clamp(y, 0l, long(PH) - 1);
        return &(dim ? c.dimmed : c.picture)[(size_t(y) * PW + size_t(x)) * 4];
    };
    for (long y = 0; y < h; y++)
        for (long x = 0; x < w; x++) {
            // Nothing is clipped here, so the rectangle has to lie inside the target. An empty one
            // skips the loops and with them the divisions by w and h.
            uint8_t *o = &out[((size_t(top + y)) * TW + size_t(left + x)) * 4];
            const float s = (float(x) + 0.5f) / float(w), t = (float(y) + 0.5f) / float(h);
            uint8_t px[4];
            if (c.oracle) {
                oracle(c, pic, s, t, px);
            } else {
                const float fx = s * float(pic.width), fy = t * float(pic.height);
                const long sx = long(floorf(fx)), sy = long(floorf(fy));
                // Taken from the undimmed picture even on a dark row, because the neighbours
                // compared below are undimmed too. Comparing the dimmed colour would mark whole
                // dark rows as unchecked.
                const uint8_t *p = picture_at(sx, sy);
                // Scanlines on rows 0, 2, ... (effect 1) or 0-1, 4-5, ... (effect 2) of the view.
                const uint8_t *shown = picture_at(sx, sy, effect && y % (2 * n) < n);
                std::copy(shown, shown + 4, px);
                // The neighbourhood is measured in picture pixels: at scale 2 with a border at
                // column 16, columns 15 and 16 are marked, which is target columns 30 to 33. Alpha
                // 0 is free as a mark because the pictures use 255, 128 and their dimmed values.
                if (c.soft_edges) {
                    // Near a region border the blend is not checked.
                    for (long dy = -1; dy <= 1; dy++)
                        for (long dx = -1; dx <= 1; dx++)
                            if (!std::equal(p, p + 4, picture_at(sx + dx, sy + dy))) px[3] = 0;
                }
            }
            std::copy(px, px + 4, o);
        }
    return out;
}

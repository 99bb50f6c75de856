// Seeded random pages drawn by this library through the reference host and by Cairo with anti-aliasing off, both on
// white paper painted first, and both on a transparent page laid over white paper at the end. Away from a one-pixel
// band around edges, where the two may place a boundary pixel differently, every channel agrees to within kTolerance of
// 255: both composite in 8 bits, and only their rounding of blends and ramps differs.
#include "page_support.h"

#include <cairo.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>

namespace {

// Side in pixels of the square page on both sides of the comparison. The pixel loops index Cairo's
// buffer and the rendered raster with the same bounds, so the page options and the Cairo surfaces
// must take their size from here.
constexpr uint32_t kSize = 160;
constexpr int kTolerance = 3;

// Components from 0 to 1, not multiplied by alpha, which is the form cairo_set_source_rgba and its
// colour stops expect.
struct Colour {
    float r, g, b, a;
};

// One drawing step, given to both drawers.
struct Step {
    // The kind decides which of the fields below are read; random_scene fills them all whatever
    // the kind.
    enum Kind { polygon, curve, stroke, linear, radial, image, group } kind;
    // Never fewer than three from random_scene. The first also serves as clip centre, radial
    // centre and image anchor, and the first two are the ends of a linear ramp, so both drawers
    // index them without a check.
    std::vector<GGO_Point> points;
    bool even_odd = false;
    // A ramp runs from colour to second. A group fills its content with second and takes only its
    // opacity from colour's alpha.
    Colour colour{}, second{};
    float width = 0;
    bool round = false;
    bool clipped = false;  // inside an ellipse clip centred at points[0]
    uint16_t blend = VYM_BLEND_NORMAL;
    bool smooth = false;
};

struct Scene {
    std::vector<Step> steps;
};

// A braced list is evaluated left to right, so the components are drawn in a fixed order. An
// opaque colour uses three draws and a translucent one four, with alpha between 0.3 and 0.9.
Colour random_colour(std::mt19937& random, bool translucent) {
    std::uniform_real_distribution<float> unit(0, 1);
    return {unit(random), unit(random), unit(random), translucent ? 0.3f + 0.6f * unit(random) : 1.0f};
}

// The seed and the list of kinds settle the whole scene, since all choices come from one generator
// in sequence. Adding, removing or moving a draw changes everything after it, and so the pages
// that are compared. The list must not be empty, as its size is a divisor.
Scene random_scene(uint32_t seed, const std::vector<Step::Kind>& kinds) {
    std::mt19937 random(seed);
    // Points keep 5 pixels from the page's edge, but strokes, curve bulges, images and clip
    // ellipses may still reach past it.
    std::uniform_real_distribution<double> coordinate(5, kSize - 5);
    Scene scene;
    for (int i = 0; i < 8; ++i) {
        Step step;
        step.kind = kinds[random() % kinds.size()];
        const int corners = 3 + int(random() % 5);
        for (int k = 0; k < corners; ++k) step.points.push_back({coordinate(random), coordinate(random)});
        step.even_odd = random() % 2;
        step.colour = random_colour(random, random() % 2);
        // The second colour is opaque, so a ramp may run from translucent to solid and a group's
        // content is solid before the group's opacity applies.
        step.second = random_colour(random, false);
        step.width = 3 + float(random() % 10);
        step.round = random() % 2;
        step.clipped = random() % 3 == 0;
        // Dodge and burn divide by the source, so a rounding step of 8-bit compositing beneath them grows by up to
        // 1 / source: they are held to Cairo over a plain backdrop instead (BlendGrid below).
        const uint16_t blends[] = {VYM_BLEND_MULTIPLY,   VYM_BLEND_SCREEN,     VYM_BLEND_DARKEN,
                                   VYM_BLEND_LIGHTEN,    VYM_BLEND_DIFFERENCE, VYM_BLEND_OVERLAY,
                                   VYM_BLEND_HARD_LIGHT, VYM_BLEND_SOFT_LIGHT, VYM_BLEND_EXCLUSION};
        step.blend = blends[random() % std::size(blends)];
        step.smooth = random() % 2;
        scene.steps.push_back(step);
    }
    return scene;
}

// Red carries the checker, green rises with x and blue with y, so a flipped or transposed picture
// gives other colours. Pixel (1, 0) is dark: 40, 30, 0. The largest step, 7 * 30 = 210, still fits
// 8 bits.
host::Image checker_image() {
    host::Image image;
    image.width = image.height = 8;
    image.channels = 3;
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
            const bool dark = (x + y) % 2;
            image.pixels.insert(image.pixels.end(), {uint8_t(dark ? 40 : 230), uint8_t(x * 30), uint8_t(y * 30)});
        }
    return image;
}

// The same outline as the trace lambda in draw_with_cairo; the two must change together. It is
// closed, which matters to strokes: the last corner meets the first in a join.
host::Path polygon_path(const Step& step) {
    host::Path path;
    path.move_to(step.points[0].x, step.points[0].y);
    for (size_t k = 1; k < step.points.size(); ++k) path.line_to(step.points[k].x, step.points[k].y);
    return path.close();
}

// A closed curve through the step's points: each point is the end of a cubic whose controls lie a third of the way
// along the chords to its neighbours, bent outwards.
struct Cubic {
    GGO_Point c1, c2, end;
};

// The offset (-dy/4, dx/4) is the chord turned by a right angle at a quarter of its length. From
// (0, 0) to (12, 0) the controls are (4, 3) and (8, 3). Both drawers take their cubics from here,
// so they get identical numbers.
std::vector<Cubic> curve_of(const Step& step) {
    std::vector<Cubic> cubics;
    const size_t n = step.points.size();
    for (size_t k = 0; k < n; ++k) {
        // The index wraps, so the last cubic ends on the first point and closing the path adds no
        // further length.
        const GGO_Point a = step.points[k], b = step.points[(k + 1) % n];
        const double dx = b.x - a.x, dy = b.y - a.y;
        cubics.push_back({{a.x + dx / 3 - dy / 4, a.y + dy / 3 + dx / 4},
                          {a.x + 2 * dx / 3 - dy / 4, a.y + 2 * dy / 3 + dx / 4},
                          b});
    }
    return cubics;
}

host::Path curve_path(const Step& step) {
    host::Path path;
    path.move_to(step.points[0].x, step.points[0].y);
    for (const Cubic& c : curve_of(step)) path.cubic_to(c.c1.x, c.c1.y, c.c2.x, c.c2.y, c.end.x, c.end.y);
    return path.close();
}

host::Paint paint_of(const Colour& c) {
    return host::rgb(c.r, c.g, c.b, c.a);
}

// Draws the steps in order. Once a call fails, the short-circuit on ok skips the drawing calls
// that follow, and the caller reports page.error().
bool draw_with_library(const Scene& scene, host::Page& page) {
    bool ok = true;
    for (const Step& step : scene.steps) {
        // The radii 40 and 30 must match the cairo_scale that turns a unit circle into the same
        // ellipse in draw_with_cairo.
        host::Path clip = host::Path().ellipse(step.points[0].x, step.points[0].y, 40, 30);
        if (step.clipped) ok = ok && page.push_clip(clip);
        host::Path path = polygon_path(step);
        switch (step.kind) {
            case Step::polygon: ok = ok && page.fill(path, paint_of(step.colour), step.even_odd); break;
            case Step::curve: {
                host::Path curve = curve_path(step);
                ok = ok && page.fill(curve, paint_of(step.colour), step.even_odd);
                break;
            }
            case Step::stroke: {
                // Cap and join share one flag word. The pairs, round with round and butt with
                // bevel, are those set on the Cairo side; neither uses mitres, so no mitre limit
                // has to agree.
                host::Stroke stroke{
                    step.width, uint16_t(step.round ? GPA_CAP_ROUND | GPA_JOIN_ROUND : GPA_CAP_BUTT | GPA_JOIN_BEVEL)};
                ok = ok && page.stroke(path, stroke, paint_of(step.colour));
                break;
            }
            case Step::linear:
                // The polygon's other corners can lie beyond either end of the axis, so the
                // colours past the ends are compared too; Cairo's ramp pads them with the end
                // colours.
                ok = ok && page.linear_gradient(path, step.points[0], step.points[1],
                                                {{0, paint_of(step.colour)}, {1, paint_of(step.second)}});
                break;
            case Step::radial:
                ok = ok && page.radial_gradient(path, step.points[0], 60,
                                                {{0, paint_of(step.colour)}, {1, paint_of(step.second)}});
                break;
            case Step::image: {
                const GGO_Point at = step.points[0];
                // Eight samples scaled by 6 make 48 pixels, and stepping back 24 centres them near
                // the point. The floor puts sample boundaries on whole pixels: a point at x = 50.7
                // gives an image from 26 to 74. The polygon is not used.
                ok = ok && page.image(checker_image(), {6, 0, 0, 6, std::floor(at.x) - 24, std::floor(at.y) - 24},
                                      step.smooth);
                break;
            }
            case Step::group:
                // The fill is opaque inside the group; opacity and blend mode apply once, when the
                // finished group meets the page.
                ok = ok && page.begin_group(step.colour.a, step.blend) &&
                     page.fill(path, host::rgb(step.second.r, step.second.g, step.second.b), step.even_odd) &&
                     page.end_group();
                break;
        }
        if (step.clipped) page.pop_clip();
    }
    return ok;
}

// A mode without a case here falls to plain OVER, so a mode added to a test's list needs its own
// case or it is compared with normal painting. Dodge and burn are reached only from BlendGrid.
cairo_operator_t cairo_blend(uint16_t blend) {
    switch (blend) {
        case VYM_BLEND_MULTIPLY: return CAIRO_OPERATOR_MULTIPLY;
        case VYM_BLEND_SCREEN: return CAIRO_OPERATOR_SCREEN;
        case VYM_BLEND_DARKEN: return CAIRO_OPERATOR_DARKEN;
        case VYM_BLEND_LIGHTEN: return CAIRO_OPERATOR_LIGHTEN;
        case VYM_BLEND_DIFFERENCE: return CAIRO_OPERATOR_DIFFERENCE;
        case VYM_BLEND_OVERLAY: return CAIRO_OPERATOR_OVERLAY;
        case VYM_BLEND_COLOUR_DODGE: return CAIRO_OPERATOR_COLOR_DODGE;
        case VYM_BLEND_COLOUR_BURN: return CAIRO_OPERATOR_COLOR_BURN;
        case VYM_BLEND_HARD_LIGHT: return CAIRO_OPERATOR_HARD_LIGHT;
        case VYM_BLEND_SOFT_LIGHT: return CAIRO_OPERATOR_SOFT_LIGHT;
        case VYM_BLEND_EXCLUSION: return CAIRO_OPERATOR_EXCLUSION;
        default: return CAIRO_OPERATOR_OVER;
    }
}

// Returns the page as packed RGB after laying it over white. When paper was painted first the
// surface is already opaque, and that last step changes nothing.
pages::Rgb draw_with_cairo(const Scene& scene, bool paper_first) {
    // Without paper painted first, the page starts transparent and is laid over white paper at the end, as the
    // library's list says: a blend over bare paper then meets no backdrop and paints its own colour.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
    cairo_t* cr = cairo_create(surface);
    // With no partial coverage a pixel is either painted or not, so differences in shape stay at
    // boundaries, where near_edge drops them. Set before the first cairo_save, it holds for all
    // steps.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    if (paper_first) {
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
    }
    // Starts no new path, relying on the fill, stroke or clip before it having consumed the last
    // one. Calls that preserve the path would let outlines pile up.
    auto trace = [&](const Step& step) {
        cairo_move_to(cr, step.points[0].x, step.points[0].y);
        for (size_t k = 1; k < step.points.size(); ++k) cairo_line_to(cr, step.points[k].x, step.points[k].y);
        cairo_close_path(cr);
    };
    // Takes over the caller's pattern: cairo_set_source holds a reference of its own, so the
    // pattern can be released here once the fill is done.
    auto ramp = [&](cairo_pattern_t* pattern, const Step& step) {
        cairo_pattern_add_color_stop_rgba(pattern, 0, step.colour.r, step.colour.g, step.colour.b, step.colour.a);
        cairo_pattern_add_color_stop_rgba(pattern, 1, step.second.r, step.second.g, step.second.b, step.second.a);
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
        cairo_set_source(cr, pattern);
        trace(step);
        cairo_fill(cr);
        cairo_pattern_destroy(pattern);
    };
    for (const Step& step : scene.steps) {
        // Keeps a step's clip, matrix, fill rule, line settings and operator from leaking into the
        // next one.
        cairo_save(cr);
        if (step.clipped) {
            // The inner pair confines the scaling to the arc. Cairo's path is not part of the
            // saved state, so the ellipse survives the restore and becomes the clip, while later
            // coordinates are in page pixels again.
            cairo_save(cr);
            cairo_translate(cr, step.points[0].x, step.points[0].y);
            cairo_scale(cr, 40, 30);
            cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
            cairo_restore(cr);
            cairo_clip(cr);
        }
        cairo_set_fill_rule(cr, step.even_odd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
        const Colour& c = step.colour;
        switch (step.kind) {
            case Step::polygon:
                cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
                trace(step);
                cairo_fill(cr);
                break;
            case Step::curve:
                cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
                cairo_move_to(cr, step.points[0].x, step.points[0].y);
                for (const Cubic& k : curve_of(step))
                    cairo_curve_to(cr, k.c1.x, k.c1.y, k.c2.x, k.c2.y, k.end.x, k.end.y);
                cairo_close_path(cr);
                cairo_fill(cr);
                break;
            case Step::stroke:
                cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
                cairo_set_line_width(cr, step.width);
                cairo_set_line_cap(cr, step.round ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
                cairo_set_line_join(cr, step.round ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_BEVEL);
                trace(step);
                cairo_stroke(cr);
                break;
            case Step::linear:
                ramp(
                    cairo_pattern_create_linear(step.points[0].x, step.points[0].y, step.points[1].x, step.points[1].y),
                    step);
                break;
            case Step::radial:
                ramp(cairo_pattern_create_radial(step.points[0].x, step.points[0].y, 0, step.points[0].x,
                                                 step.points[0].y, 60),
                     step);
                break;
            case Step::image: {
                const host::Image image = checker_image();
                cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 8, 8);
                auto* data = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(picture));
                // Cairo gives the stride in bytes; dividing by 4 turns it into 32-bit pixels.
                // Sample i = 10 then goes to row 1, column 2. Rows may be padded, so the stride
                // and not the width must be used.
                const int stride = cairo_image_surface_get_stride(picture) / 4;
                for (int i = 0; i < 64; ++i) {
                    const uint8_t* p = &image.pixels[i * 3];
                    data[(i / 8) * stride + i % 8] = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
                }
                // Cairo has to be told that its pixels were written directly, or it may draw from
                // stale cached contents.
                cairo_surface_mark_dirty(picture);
                // Translation comes before scaling so that the offset counts page pixels; the
                // other way round it would be multiplied by 6.
                cairo_translate(cr, std::floor(step.points[0].x) - 24, std::floor(step.points[0].y) - 24);
                cairo_scale(cr, 6, 6);
                cairo_set_source_surface(cr, picture, 0, 0);
                // The filter belongs to the source pattern, and cairo_set_source_surface makes a
                // new one, so it can only be set after that call.
                cairo_pattern_set_filter(cairo_get_source(cr),
                                         step.smooth ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_NEAREST);
                cairo_rectangle(cr, 0, 0, 8, 8);
                cairo_fill(cr);
                cairo_surface_destroy(picture);
                break;
            }
            case Step::group:
                // The content is drawn on a transparent temporary surface. The operator is set
                // after the pop, so it governs how the finished group meets the page and not how
                // the fill lands inside the group.
                cairo_push_group(cr);
                cairo_set_source_rgb(cr, step.second.r, step.second.g, step.second.b);
                trace(step);
                cairo_fill(cr);
                cairo_pop_group_to_source(cr);
                cairo_set_operator(cr, cairo_blend(step.blend));
                cairo_paint_with_alpha(cr, c.a);
                break;
        }
        cairo_restore(cr);
    }
    cairo_destroy(cr);
    // Lays the finished page over opaque white. The first context is gone by now, but the surface
    // lives on through the reference held here until the end.
    cairo_surface_t* paper = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kSize, kSize);
    cr = cairo_create(paper);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_paint(cr);
    // Pending drawing must reach memory before the pixels are read directly.
    cairo_surface_flush(paper);
    pages::Rgb out{kSize, kSize, std::vector<uint8_t>(kSize * kSize * 3)};
    const auto* data = cairo_image_surface_get_data(paper);
    const int stride = cairo_image_surface_get_stride(paper);
    for (uint32_t y = 0; y < kSize; ++y)
        for (uint32_t x = 0; x < kSize; ++x) {
            // Cairo stores a pixel as one 32-bit number in native byte order, so red, green and
            // blue come from shifts, not from byte positions.
            uint32_t v;
            std::memcpy(&v, data + y * stride + x * 4, 4);
            uint8_t* p = &out.pixels[(y * kSize + x) * 3];
            p[0] = uint8_t(v >> 16), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v);
        }
    cairo_destroy(cr);
    cairo_surface_destroy(paper);
    cairo_surface_destroy(surface);
    return out;
}

// A pixel is an edge pixel when some neighbour within one pixel differs from it. Both images count: where a boundary
// passes within a rounding error of a pixel centre either side may paint it, and the other then shows an edge there.
bool near_edge(const pages::Rgb& image, uint32_t x, uint32_t y) {
    // Any difference counts, even one level in one channel, so a pixel is compared only when its
    // whole neighbourhood is uniform. An unsmoothed image sample of 6 by 6 pixels between
    // differing neighbours keeps its inner 4 by 4.
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const int nx = int(x) + dx, ny = int(y) + dy;
            // Neighbours off the page are skipped, so the page's border is not itself an edge.
            if (nx < 0 || ny < 0 || nx >= int(image.width) || ny >= int(image.height)) continue;
            if (std::memcmp(image.at(nx, ny), image.at(x, y), 3) != 0) return true;
        }
    return false;
}

// The name becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores and wants no duplicates, and of the names of saved images.
struct Case {
    const char* name;
    std::vector<Step::Kind> kinds;
    int tolerance;
};

// GoogleTest finds this through the argument's namespace, so it must stay beside Case; without it
// a failing parameter prints as raw bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class Oracle : public ::testing::TestWithParam<Case> {};

TEST_P(Oracle, AgreesWithCairoAwayFromEdges) {
    const Case& c = GetParam();
    for (bool paper : {true, false})
        for (uint32_t seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(paper ? "on paper" : "on a transparent page");
            // The number of kinds enters the seed, so cases with equally long lists share it. With
            // one kind each, polygons, curves, strokes and images all start from 7920 at seed 1
            // and draw the same steps, apart from the kind. Lengthening a list gives its case new
            // scenes.
            const Scene scene = random_scene(seed * 7919 + uint32_t(c.kinds.size()), c.kinds);
            host::PageOptions options;
            options.guarded_buffers = true;
            options.width = options.height = kSize;
            // 37 does not divide 160: four bands make 148 rows and leave 12, so shapes are cut at
            // uneven places and the last band is short.
            options.render.band_height = 37;
            options.paper = paper;
            host::Page page(options);
            ASSERT_TRUE(draw_with_library(scene, page) && page.finish()) << page.error();
            const pages::Rgb actual = pages::to_rgb(page.raster());
            const pages::Rgb expected = draw_with_cairo(scene, paper);
            int worst = 0;
            uint32_t wx = 0, wy = 0;
            for (uint32_t y = 0; y < kSize; ++y)
                for (uint32_t x = 0; x < kSize; ++x) {
                    // Skipped when either image shows an edge, as a boundary pixel may be painted
                    // in only one of them.
                    if (near_edge(expected, x, y) || near_edge(actual, x, y)) continue;
                    for (int k = 0; k < 3; ++k) {
                        const int d = std::abs(int(actual.at(x, y)[k]) - int(expected.at(x, y)[k]));
                        if (d > worst) worst = d, wx = x, wy = y;
                    }
                }
            // The paper mark and the seed in the name keep the runs of one case from overwriting
            // each other's images. The check below does not stop the test, so the remaining seeds
            // still run.
            if (worst > c.tolerance)
                pages::leave_images(std::string("oracle-") + c.name + (paper ? "-paper-" : "-") + std::to_string(seed),
                                    expected, actual);
            EXPECT_LE(worst, c.tolerance) << c.name << " seed " << seed << " at (" << wx << ", " << wy << ")";
        }
}

// Ramps and images get two more levels than flat colours, as does the mixed case that contains
// them. Groups are mixed with polygons so that blends also meet coloured backdrops.
INSTANTIATE_TEST_SUITE_P(
    Pages, Oracle,
    ::testing::Values(Case{"polygons", {Step::polygon}, kTolerance}, Case{"curves", {Step::curve}, kTolerance},
                      Case{"strokes", {Step::stroke}, kTolerance},
                      Case{"gradients", {Step::linear, Step::radial}, kTolerance + 2},
                      Case{"images", {Step::image}, kTolerance + 2},
                      Case{"groups", {Step::group, Step::polygon}, kTolerance},
                      Case{"mixed",
                           {Step::polygon, Step::curve, Step::stroke, Step::linear, Step::image, Step::group},
                           kTolerance + 2}),
    [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

// Every separable blend mode over a grid of grey backdrops and sources, each source square in a group of its own:
// one compositing step, so the two agree within the rounding of 8 bits.
TEST(BlendGrid, EveryModeAgreesWithCairoOverAPlainBackdrop) {
    constexpr int kCells = 16, kCell = 6;
    const uint16_t modes[] = {VYM_BLEND_MULTIPLY,   VYM_BLEND_SCREEN,     VYM_BLEND_DARKEN,       VYM_BLEND_LIGHTEN,
                              VYM_BLEND_DIFFERENCE, VYM_BLEND_OVERLAY,    VYM_BLEND_COLOUR_DODGE, VYM_BLEND_COLOUR_BURN,
                              VYM_BLEND_HARD_LIGHT, VYM_BLEND_SOFT_LIGHT, VYM_BLEND_EXCLUSION};
    // Multiples of 17 reach 255 at i = 15, so the sixteen values are exact 8-bit levels including
    // both ends, and the inputs add no rounding of their own.
    const auto value = [](int i) { return float(i * 17) / 255; };
    for (uint16_t mode : modes) {
        host::PageOptions options;
        options.guarded_buffers = true;
        options.width = options.height = kCells * kCell;
        host::Page page(options);
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kCells * kCell, kCells * kCell);
        cairo_t* cr = cairo_create(surface);
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
        for (int i = 0; i < kCells; ++i)
            for (int j = 0; j < kCells; ++j) {
                // The backdrop varies by column and the source by row. Green takes 1 - v, so one
                // cell tests two source values: with i = 3 and j = 5, multiply gives 51 * 85 / 255
                // = 17 in red and 51 * 170 / 255 = 34 in green.
                const float b = value(i), v = value(j);
                host::Path cell = host::Path().rectangle(i * kCell, j * kCell, kCell, kCell);
                ASSERT_TRUE(page.fill(cell, host::rgb(b, b, b)) && page.begin_group(1, mode) &&
                            page.fill(cell, host::rgb(v, 1 - v, v)) && page.end_group())
                    << page.error();
                cairo_rectangle(cr, i * kCell, j * kCell, kCell, kCell);
                cairo_set_source_rgb(cr, b, b, b);
                cairo_fill(cr);
                cairo_push_group(cr);
                cairo_rectangle(cr, i * kCell, j * kCell, kCell, kCell);
                cairo_set_source_rgb(cr, v, 1 - v, v);
                cairo_fill(cr);
                cairo_pop_group_to_source(cr);
                cairo_set_operator(cr, cairo_blend(mode));
                // Paints the whole surface, but the group is transparent outside its cell, so
                // finished cells keep their colours.
                cairo_paint(cr);
                // There is no save and restore around a cell here, so without this reset the next
                // backdrop would be blended instead of painted.
                cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
            }
        ASSERT_TRUE(page.finish()) << page.error();
        cairo_surface_flush(surface);
        const pages::Rgb actual = pages::to_rgb(page.raster());
        const auto* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        int worst = 0;
        for (int i = 0; i < kCells; ++i)
            for (int j = 0; j < kCells; ++j) {
                // One pixel near the middle stands for its cell: cell 2 spans 12 to 17 and is read
                // at 15. That is clear of the boundaries, so no edge test is needed.
                const int x = i * kCell + kCell / 2, y = j * kCell + kCell / 2;
                uint32_t v;
                std::memcpy(&v, data + y * stride + x * 4, 4);
                const uint8_t expected[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
                for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(actual.at(x, y)[k] - expected[k]));
            }
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        // Checked once per mode without stopping the test, so one failing mode does not hide the
        // others.
        EXPECT_LE(worst, kTolerance) << "blend mode " << mode;
    }
}

}  // namespace

// The pages every road draws: the demo's sample pages, scaled to the roads' page, and pages from a seeded generator
// that mixes every kind of object a host paints.
#include "roads.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace roads {
namespace {

// Draws a uniform integer in [0, n) and a double in [low, high).
struct Dice {
    std::mt19937 random;
    bool bare_clips = false;  // clip chains without their covering rectangles
    uint32_t below(uint32_t n) { return uint32_t(random() % n); }
    double between(double low, double high) { return low + (high - low) * double(random() % 10000) / 10000.0; }
    host::Paint colour(float opacity = 1) {
        return host::rgb(float(below(256)) / 255, float(below(256)) / 255, float(below(256)) / 255, opacity);
    }
    host::Path polygon(int corners) {
        host::Path path;
        const double cx = between(20, kWidth - 20), cy = between(20, kHeight - 20), reach = between(10, 60);
        for (int p = 0; p < corners; ++p) {
            const double x = cx + between(-reach, reach), y = cy + between(-reach, reach);
            p == 0 ? path.move_to(x, y) : path.line_to(x, y);
        }
        return path.close();
    }
};

// The kinds of object the generator draws, each from the dice.
using Drawer = bool (*)(host::Page& page, host::Font& font, Dice& dice);

bool fill(host::Page& page, host::Font&, Dice& dice) {
    host::Path path = dice.polygon(3 + int(dice.below(6)));
    return page.fill(path, dice.colour(dice.below(3) ? 1 : 0.6f), dice.below(2) == 0);
}

bool stroke(host::Page& page, host::Font&, Dice& dice) {
    host::Path path;
    path.move_to(dice.between(0, kWidth), dice.between(0, kHeight));
    for (int i = 0; i < 3; ++i)
        path.cubic_to(dice.between(0, kWidth), dice.between(0, kHeight), dice.between(0, kWidth),
                      dice.between(0, kHeight), dice.between(0, kWidth), dice.between(0, kHeight));
    const uint16_t caps[] = {GPA_CAP_BUTT, GPA_CAP_ROUND, GPA_CAP_SQUARE};
    const uint16_t joins[] = {GPA_JOIN_MITRE, GPA_JOIN_ROUND, GPA_JOIN_BEVEL};
    host::Stroke style{float(dice.between(0, 9)), uint16_t(caps[dice.below(3)] | joins[dice.below(3)])};
    if (dice.below(2)) style.dashes = {float(dice.between(2, 14)), float(dice.between(1, 8))}, style.dash_phase = 3;
    return page.stroke(path, style, dice.colour());
}

// A raster operation over ground painted first, as a host's idioms paint.
bool idiom(host::Page& page, host::Font&, Dice& dice) {
    const double x = dice.between(0, kWidth - 70), y = dice.between(0, kHeight - 70);
    host::Path ground = host::Path().rectangle(x, y, 70, 70);
    host::Path path = host::Path().rectangle(x + dice.between(0, 30), y + dice.between(0, 30), dice.between(10, 40),
                                             dice.between(10, 40));
    return page.fill(ground, dice.colour()) && page.fill_rop2(path, dice.colour(), uint16_t(1 + dice.below(16)));
}

// A chain of rectangles that each cover the page, ended by a concave pentagon: only the pentagon clips, however
// long the chain, and a chain of 31 or more is collapsed into one path. With bare clips the pentagon is the chain.
bool clip_chain(host::Page& page, host::Font&, Dice& dice) {
    const int length = 1 + int(dice.below(40));
    std::vector<host::Path> clips;
    for (int i = 0; !dice.bare_clips && i + 1 < length; ++i)
        clips.push_back(host::Path().rectangle(-1 - i, -2 - i, kWidth + 3 + 2 * i, kHeight + 4 + 2 * i));
    const double cx = dice.between(60, kWidth - 60), cy = dice.between(60, kHeight - 60);
    host::Path pentagon;
    pentagon.move_to(cx - 50, cy - 40).line_to(cx + 45, cy - 45).line_to(cx + 5, cy - 3).line_to(cx + 50, cy + 42);
    clips.push_back(pentagon.line_to(cx - 40, cy + 50).close());
    int pushed = 0;
    bool ok = true;
    for (host::Path& clip : clips) {
        if (!(ok = page.push_clip(clip))) break;
        ++pushed;
    }
    host::Path under = host::Path().ellipse(cx + dice.between(-10, 10), cy, 55, 48);
    ok = ok && page.fill(under, dice.colour());
    for (int i = 0; i < pushed; ++i) page.pop_clip();
    return ok;
}

bool text(host::Page& page, host::Font& font, Dice& dice) {
    const char* lines[] = {"One page by every road", "Layers, bands and tickets", "0123456789 abc"};
    return page.text(font, lines[dice.below(3)], dice.between(0, kWidth / 2), dice.between(15, kHeight),
                     float(dice.between(6, 30)), dice.colour(), dice.below(4) == 0);
}

// Scales that are not whole numbers, and turns, nearest and smooth.
bool image(host::Page& page, host::Font&, Dice& dice) {
    const double scales[] = {0.75, 1.5, 2.5, 1.3, 3.25};
    const double s = scales[dice.below(5)], turn = dice.below(2) ? 0 : dice.between(-0.6, 0.6);
    const host::Image picture = host::test_picture(24 + dice.below(20), 16 + dice.below(16), dice.below(3) == 0);
    const double c = std::cos(turn) * s, n = std::sin(turn) * s;
    const GGO_Xform matrix{c, n, -n, c, dice.between(0, kWidth - 60), dice.between(0, kHeight - 60)};
    return page.image(picture, matrix, dice.below(2) == 0, dice.below(2) == 0);
}

bool gradient(host::Page& page, host::Font&, Dice& dice) {
    const double x = dice.between(0, kWidth - 60), y = dice.between(0, kHeight - 60);
    const double w = dice.between(20, 120), h = dice.between(20, 120);
    host::Path area = host::Path().rectangle(x, y, w, h);
    if (dice.below(2))
        return page.radial_gradient(area, {x + w / 2, y + h / 2}, std::max(w, h) / 2,
                                    {{0, dice.colour()}, {1, dice.colour()}});
    return page.linear_gradient(area, {x, y}, {x + w, y + h * dice.below(2)},
                                {{0, dice.colour()}, {0.4, dice.colour()}, {1, dice.colour()}});
}

// Groups side by side whose opacities repeat, with nothing painted between them.
bool translucent_groups(host::Page& page, host::Font&, Dice& dice) {
    const float opacities[] = {0.5f, 0.5f, 0.25f, 0.5f};
    const double y = dice.between(0, kHeight - 30);
    const host::Paint paint = dice.colour();
    bool ok = true;
    for (int i = 0; ok && i < 4; ++i) {
        host::Path square = host::Path().rectangle(10 + i * 55, y, 25, 25);
        ok = page.begin_group(opacities[i]) && page.fill(square, paint) && page.end_group();
    }
    return ok;
}

bool soft_mask(host::Page& page, host::Font&, Dice& dice) {
    const double x = dice.between(0, kWidth - 80), y = dice.between(0, kHeight - 80);
    host::Path area = host::Path().rectangle(x, y, 80, 70);
    const GGO_Box cell{x, y, x + 13.5, y + 11.25};
    const bool tiled = dice.below(3) == 0;
    return page.begin_mask(area, dice.colour(), tiled ? &cell : nullptr) &&
           page.radial_gradient(area, {x + 40, y + 35}, 45, {{0, host::grey(1)}, {1, host::grey(0)}}) &&
           page.end_mask();
}

// A pattern whose cell is a fraction of a pixel and lies away from the origin.
bool tile(host::Page& page, host::Font&, Dice& dice) {
    const double steps[] = {17.5, 17.72, 9.25, 12.6};
    const double step_x = steps[dice.below(4)], step_y = steps[dice.below(4)];
    const double x = dice.between(40, kWidth - 90), y = dice.between(40, kHeight - 90);
    host::Path dot = host::Path().ellipse(x + step_x / 2, y + step_y / 2, step_x / 3, step_y / 3);
    return page.begin_tile({x, y, x + 80, y + 80}, step_x, step_y) && page.fill(dot, dice.colour()) && page.end_tile();
}

bool blend(host::Page& page, host::Font&, Dice& dice) {
    const double x = dice.between(0, kWidth - 70), y = dice.between(0, kHeight - 70);
    host::Path back = host::Path().rectangle(x, y, 70, 70);
    host::Path disc = host::Path().ellipse(x + 40, y + 40, 28, 28);
    return page.linear_gradient(back, {x, y}, {x + 70, y}, {{0, dice.colour()}, {1, dice.colour()}}) &&
           page.begin_group(dice.below(2) ? 1 : 0.7f, uint16_t(1 + dice.below(11))) && page.fill(disc, dice.colour()) &&
           page.end_group();
}

constexpr Drawer kDrawers[] = {fill,      stroke, idiom, clip_chain, text, image, gradient, translucent_groups,
                               soft_mask, tile,   blend};

// Every kind twice, in an order the seed decides, over a white-to-tint backdrop.
bool seeded(host::Page& page, host::Font& font, uint32_t seed, bool bare_clips) {
    Dice dice{std::mt19937(seed), bare_clips};
    std::vector<Drawer> order;
    for (int round = 0; round < 2; ++round) order.insert(order.end(), std::begin(kDrawers), std::end(kDrawers));
    std::shuffle(order.begin(), order.end(), dice.random);
    bool ok = true;
    for (Drawer drawer : order) ok = ok && drawer(page, font, dice);
    return ok;
}

// A hundred translucent rectangles stacked almost on one another: spans of up to a hundred levels to composite, so
// the renderer's span records grow as it goes.
bool overlaps(host::Page& page, host::Font&) {
    bool ok = true;
    for (int i = 0; ok && i < 100; ++i) {
        host::Path box = host::Path().rectangle(i * kWidth / 400.0, i * kHeight / 400.0, kWidth * 0.7, kHeight * 0.7);
        ok = page.fill(box, host::rgb(float(i % 7) / 6, float(i % 5) / 4, float(i % 3) / 2, 0.5f));
    }
    return ok;
}

// Opaque tiles side by side, some apart and some touching or overlapping, with opaque shapes and text over a few: a
// group-structured page with nothing to sweep, where each tile may write its own background. Flat rectangles,
// ramps, enlarged upright pictures sampled nearest and polygons, at random places and sizes on whole or half pixels.
bool opaque_tiles(host::Page& page, host::Font& font, uint32_t seed) {
    Dice dice{std::mt19937(seed)};
    // Two ramps edge to edge across the top, first on the page, so that nothing lies beneath them.
    const double split = std::floor(dice.between(60, kWidth - 60)), depth = std::floor(dice.between(100, 160));
    bool ok = page.linear_gradient(host::Path().rectangle(0, 0, split, depth), {0, 0}, {split, depth},
                                   {{0, dice.colour()}, {1, dice.colour()}}) &&
              page.linear_gradient(host::Path().rectangle(split, 0, kWidth - split, depth), {split, 0}, {kWidth, 0},
                                   {{0, dice.colour()}, {1, dice.colour()}});
    for (int i = 0; ok && i < 20; ++i) {
        const double step = dice.below(2) ? 1 : 0.5;
        const double x = std::floor(dice.between(-10, kWidth - 20) / step) * step;
        const double y = std::floor(dice.between(-10, kHeight - 20) / step) * step;
        const double w = std::floor(dice.between(40, 200) / step) * step,
                     h = std::floor(dice.between(40, 200) / step) * step;
        host::Path area = host::Path().rectangle(x, y, w, h);
        switch (dice.below(5)) {
            case 0: ok = page.fill(area, dice.colour()); break;
            case 1:
                ok = page.linear_gradient(area, {x, y}, {x + w, y}, {{0, dice.colour()}, {1, dice.colour()}});
                break;
            case 2: {
                const host::Image picture = host::test_picture(8 + dice.below(12), 8 + dice.below(12), false);
                const double sx = w / picture.width, sy = h / picture.height;
                ok = page.image(picture, {std::max(sx, 1.25), 0, 0, std::max(sy, 1.25), x, y}, false);
                break;
            }
            case 3: {
                host::Path shape = dice.polygon(3 + int(dice.below(5)));
                ok = page.fill(shape, dice.colour());
                break;
            }
            default:
                ok =
                    page.text(font, "Tiles", x, y + 12, float(dice.between(6, 14)), dice.colour(1), dice.below(2) == 0);
                break;
        }
    }
    return ok;
}

// Opaque polygons of many corners across most of the page, painted over one another under either fill rule: lines
// of many crossings whose spans continue across several of them, which a group-structured list draws batch by batch
// in painter's order. Every third polygon lies inside a clip, so that batches with and without clips meet.
bool crossings(host::Page& page, host::Font&, uint32_t seed) {
    Dice dice{std::mt19937(seed)};
    bool ok = true;
    for (int i = 0; ok && i < 30; ++i) {
        host::Path shape;
        const int corners = 9 + int(dice.below(7));
        for (int p = 0; p < corners; ++p) {
            const double x = dice.between(-10, kWidth + 10), y = dice.between(-10, kHeight + 10);
            p == 0 ? shape.move_to(x, y) : shape.line_to(x, y);
        }
        shape.close();
        const bool clipped = i % 3 == 2;
        if (clipped) {
            const double x = dice.between(0, kWidth / 2), y = dice.between(0, kHeight / 2);
            host::Path clip = host::Path().ellipse(x + kWidth / 4.0, y + kHeight / 4.0, kWidth / 4.0, kHeight / 3.0);
            ok = page.push_clip(clip);
        }
        ok = ok && page.fill(shape, dice.colour(), dice.below(2) == 0);
        if (clipped) page.pop_clip();
    }
    return ok;
}

// Large opaque convex polygons painted over one another, a few under clips or translucent, with flat rectangles and
// text among them: bands whose lowest batches would each write long spans over the ones below, which a
// group-structured list sweeps instead, up to the first group that a batch may not leave to the sweep.
bool overdraw(host::Page& page, host::Font& font, uint32_t seed) {
    Dice dice{std::mt19937(seed)};
    bool ok = true;
    for (int i = 0; ok && i < 40; ++i) {
        const double cx = dice.between(0, kWidth), cy = dice.between(0, kHeight), reach = dice.between(50, 150);
        const int corners = 3 + int(dice.below(7));
        std::vector<double> angles;
        for (int p = 0; p < corners; ++p) angles.push_back(dice.between(0, 2 * M_PI));
        std::sort(angles.begin(), angles.end());
        host::Path shape;
        for (int p = 0; p < corners; ++p) {
            const double r = reach * dice.between(0.6, 1), x = cx + r * std::cos(angles[p]),
                         y = cy + r * std::sin(angles[p]);
            p == 0 ? shape.move_to(x, y) : shape.line_to(x, y);
        }
        shape.close();
        const bool clipped = i % 9 == 4;
        if (clipped) ok = page.push_clip(host::Path().ellipse(cx, cy, reach, reach / 2));
        ok = ok && page.fill(shape, dice.colour(i == 12 ? 0.6f : 1), dice.below(2) == 0);
        if (clipped) page.pop_clip();
        if (ok && i % 13 == 12) {
            host::Path bar = host::Path().rectangle(std::floor(dice.between(0, kWidth - 40)),
                                                    std::floor(dice.between(0, kHeight - 20)), 40, 20);
            ok = page.fill(bar, dice.colour()) && page.text(font, "Over", cx, cy, 12, dice.colour());
        }
    }
    return ok;
}

// An outline through 1,800 points spread over the page, under polygons of thirty points each: a line crosses a third
// of the outline's edges, so that it is a long chain of its own, whose insertions start from the fingers that its
// walk takes. The polygons hold twice as many edges again, so that the page outgrows what the outline takes while it
// is drawn, the working memory of its held edges included, and a list budget can hold the outline without them.
bool points(host::Page& page, host::Font&) {
    Dice dice{std::mt19937(7)};
    host::Path outline;
    for (int p = 0; p < 1800; ++p) {
        const double x = dice.between(0, kWidth), y = dice.between(0, kHeight);
        p == 0 ? outline.move_to(x, y) : outline.line_to(x, y);
    }
    bool ok = page.fill(outline.close(), dice.colour());
    for (int i = 0; ok && i < 120; ++i) {
        host::Path shape = dice.polygon(30);
        ok = page.fill(shape, dice.colour(), true);
    }
    return ok;
}

// One outline through 40,000 points: its lone group has more edges than a sorted chain serves, so that a batch takes
// a bucket a column as the plain list does, and a band of few lines still takes them for the edges it holds.
bool many_points(host::Page& page, host::Font&) {
    Dice dice{std::mt19937(11)};
    host::Path outline;
    for (int p = 0; p < 40000; ++p) {
        const double x = dice.between(-20, kWidth + 20), y = dice.between(0, kHeight);
        p == 0 ? outline.move_to(x, y) : outline.line_to(x, y);
    }
    return page.fill(outline.close(), dice.colour());
}

}  // namespace

const std::vector<Scene>& scenes() {
    static const std::vector<Scene> all = [] {
        std::vector<Scene> list;
        const double scale = std::min(double(kWidth) / 850, double(kHeight) / 1100);
        for (const host::SamplePage& sample : host::sample_pages())
            list.push_back(
                {sample.name,
                 [sample, scale](host::Page& page, host::Font& face) { return sample.draw(page, face, scale); },
                 {}});
        list.push_back({"overlaps", overlaps, {}});
        list.push_back({"points", points, {}});
        list.push_back({"many_points", many_points, {}, true});
        for (uint32_t seed : {1u, 2u})
            list.push_back({"crossings" + std::to_string(seed),
                            [seed](host::Page& page, host::Font& face) { return crossings(page, face, seed); },
                            {}});
        for (uint32_t seed : {1u, 2u, 3u, 4u})
            list.push_back({"overdraw" + std::to_string(seed),
                            [seed](host::Page& page, host::Font& face) { return overdraw(page, face, seed); },
                            {}});
        for (uint32_t seed : {1u, 2u, 3u})
            list.push_back({"tiles" + std::to_string(seed),
                            [seed](host::Page& page, host::Font& face) { return opaque_tiles(page, face, seed); },
                            {}});
        for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u})
            list.push_back({"seeded" + std::to_string(seed),
                            [seed](host::Page& page, host::Font& face) { return seeded(page, face, seed, false); },
                            [seed](host::Page& page, host::Font& face) { return seeded(page, face, seed, true); }});
        return list;
    }();
    return all;
}

}  // namespace roads

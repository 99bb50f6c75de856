// The benchmark's seeded pages. Every random choice comes from one generator per page, so a seed names a page.
#include "scene.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <random>

namespace bench {

// `library_` is stored before the face is opened, so the destructor frees it even if the font
// fails. In either failure `face_` stays null and `ok()` is false.
Typesetter::Typesetter(const std::string& font_path) {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&library) != 0) return;
    library_ = library;
    if (FT_New_Face(library, font_path.c_str(), 0, &face) == 0) face_ = face;
}

Typesetter::~Typesetter() {
    // The face goes first: FT_Done_FreeType destroys the faces of its library, and a later
    // FT_Done_Face would touch freed memory.
    if (face_) FT_Done_Face(static_cast<FT_Face>(face_));
    if (library_) FT_Done_FreeType(static_cast<FT_Library>(library_));
}

// The host sets the size in 1/64 at 72 dpi and advances by the unhinted advance, so this does the same.
std::vector<PlacedGlyph> Typesetter::set(const std::string& line, double x, double y, double size) {
    auto face = static_cast<FT_Face>(face_);
    std::vector<PlacedGlyph> glyphs;
    // At 72 dpi a point is a pixel, so `size` needs no conversion but the 64ths: 83.333 pixels
    // become 5333/64. If the size is refused, the line comes back empty.
    if (FT_Set_Char_Size(face, 0, FT_F26Dot6(std::lround(size * 64)), 72, 72) != 0) return glyphs;
    // Each byte is looked up as a character of its own, which suits the letters and spaces used
    // here. It is unsigned so that bytes above 127 do not turn negative.
    for (unsigned char c : line) {
        const FT_UInt index = FT_Get_Char_Index(face, c);
        if (FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) continue;
        glyphs.push_back({index, x, y});
        // The advance is in 64ths of a pixel. It is added after the glyph is stored, so a glyph
        // keeps the pen position before its own advance.
        x += face->glyph->advance.x / 64.0;
    }
    return glyphs;
}

double Typesetter::width(const std::string& line, double size) {
    // The added space is placed where the line's last advance ends, so its x is the width of the
    // line.
    const std::vector<PlacedGlyph> glyphs = set(line + " ", 0, 0, size);
    return glyphs.empty() ? 0 : glyphs.back().x;
}

namespace {

// Whole steps of 1/255.
float level(std::mt19937& random) {
    // Dividing by 255 and not 256 lets 255 reach exactly 1.
    return float(random() % 256) / 255.0f;
}

Colour opaque(std::mt19937& random) {
    // Braces evaluate from left to right, so red, green and blue take their numbers from the
    // generator in a fixed order; as arguments of a function call they would not have to.
    return {level(random), level(random), level(random), 1};
}

double uniform(std::mt19937& random, double low, double high) {
    // The generator's sequence is fixed by the standard but this distribution's method is not, so
    // a seed names the same page only under the same standard library.
    return std::uniform_real_distribution<double>(low, high)(random);
}

// Sets the rows by which drawers skip an item: corners from 100 to 180 with a margin of 1 give 99
// to 181. Needs at least one point, and must be called again whenever the points move.
void span_rows(Item& item, double margin) {
    item.top = item.bottom = item.points[0].y;
    for (const GGO_Point& p : item.points) item.top = std::min(item.top, p.y), item.bottom = std::max(item.bottom, p.y);
    item.top -= margin;
    item.bottom += margin;
}

// A polygon of 3 to `most` corners around a centre on the page, `low` to `high` pixels across: corners at sorted
// random angles and radii between 60% and all of the half-width, so that outlines are star-shaped and varied.
Item random_polygon(std::mt19937& random, double low, double high, int most) {
    Item item{Item::polygon};
    const double cx = uniform(random, 0, kPageWidth), cy = uniform(random, 0, kPageHeight);
    const double radius = uniform(random, low, high) / 2;
    // With `most` at 8 this is 3 plus 0 to 5. `most` must be at least 3, or the remainder is taken
    // by zero.
    const int corners = 3 + int(random() % uint32_t(most - 2));
    std::vector<double> angles;
    for (int k = 0; k < corners; ++k) angles.push_back(uniform(random, 0, 2 * M_PI));
    // Sorted angles make the outline go round the centre once; unsorted, its edges would cross.
    std::sort(angles.begin(), angles.end());
    for (double angle : angles) {
        const double r = radius * uniform(random, 0.6, 1.0);
        item.points.push_back({cx + r * std::cos(angle), cy + r * std::sin(angle)});
    }
    item.colour = opaque(random);
    span_rows(item, 1);
    return item;
}

// Eight segments of a random walk, each 30 to 150 pixels long.
Item random_polyline(std::mt19937& random) {
    Item item{Item::polyline};
    GGO_Point at{uniform(random, 0, kPageWidth), uniform(random, 0, kPageHeight)};
    item.points.push_back(at);
    for (int k = 0; k < 8; ++k) {
        const double angle = uniform(random, 0, 2 * M_PI), length = uniform(random, 30, 150);
        at = {at.x + length * std::cos(angle), at.y + length * std::sin(angle)};
        item.points.push_back(at);
    }
    item.colour = opaque(random);
    item.width = float(2 + random() % 5);
    // A stroke reaches half its width from the line, and butt caps and bevel joins add nothing
    // beyond that, so this margin is ample: width 6 reaches 3 pixels and gets 7.
    span_rows(item, item.width + 1);
    return item;
}

std::string random_word(std::mt19937& random) {
    std::string word;
    const int letters = 2 + int(random() % 8);
    for (int k = 0; k < letters; ++k) word += char('a' + random() % 26);
    return word;
}

}  // namespace

// The typesetter must be `ok()`, and its font must give widths that grow with the text, since the
// inner loop ends only when a line is too wide.
Scene text_page(Typesetter& type, uint32_t seed, int scale) {
    std::mt19937 random(seed);
    Scene scene{scale == 1 ? "text" : "text x" + std::to_string(scale)};
    scene.reach = 2;
    const double size = 10.0 / 72 * 600, margin = 300, leading = 1.2 * size / scale;
    const size_t wanted = 5000 * size_t(scale);
    for (int line = 0; scene.glyph_count < wanted; ++line) {
        std::string text;
        while (true) {
            const std::string word = random_word(random);
            const std::string longer = text.empty() ? word : text + " " + word;
            // The word that overflows the 4360 pixels is dropped, not carried over; the next line
            // starts with a new one.
            if (type.width(longer, size) > kPageWidth - 2 * margin) break;
            text = longer;
        }
        Item item{Item::text};
        item.utf8 = text;
        item.size = size;
        item.origin = {margin, margin + size + line * leading};
        item.glyphs = type.set(text, item.origin.x, item.origin.y, size);
        // Each channel stays below 128, so the text is dark on the white page.
        item.colour = {float(random() % 128) / 255.0f, float(random() % 128) / 255.0f, float(random() % 128) / 255.0f,
                       1};
        item.points = {item.origin};
        // Set by hand, because the only point is the origin on the baseline: one em above it and
        // 0.3 below. The first line, at 383.3, gets rows 300 to 408.3.
        item.top = item.origin.y - size;
        item.bottom = item.origin.y + 0.3 * size;
        // Spaces do not count towards the wanted number, though they do have entries in `glyphs`.
        scene.glyph_count += size_t(std::count_if(text.begin(), text.end(), [](char c) { return c != ' '; }));
        scene.items.push_back(std::move(item));
    }
    return scene;
}

Scene map_page(uint32_t seed, int scale) {
    std::mt19937 random(seed);
    Scene scene{scale == 1 ? "map" : "map x" + std::to_string(scale)};
    for (int i = 0; i < 5000 * scale; ++i) scene.items.push_back(random_polygon(random, 40, 240, 8));
    // Added after all the polygons, so the lines lie on top of them.
    for (int i = 0; i < 5000 * scale; ++i) scene.items.push_back(random_polyline(random));
    return scene;
}

Scene overdraw_page(uint32_t seed) {
    std::mt19937 random(seed);
    Scene scene{"overdraw"};
    for (int i = 0; i < 400; ++i) scene.items.push_back(random_polygon(random, 800, 2800, 9));
    return scene;
}

// The picture is stretched over the whole page.
Scene picture_page(const host::Image& picture, bool smooth) {
    Scene scene{smooth ? "bilinear" : "nearest"};
    // Only the address is kept, so the image must outlive the scene.
    scene.picture = &picture;
    scene.tolerance = 5;
    Item item{Item::picture};
    item.smooth = smooth;
    // Two points here, not four: the far corner is `points[1]`, where the MuPDF drawer looks for
    // the scale.
    item.points = {{0, 0}, {double(kPageWidth), double(kPageHeight)}};
    item.top = 0;
    item.bottom = kPageHeight;
    scene.items.push_back(item);
    return scene;
}

// Twelve tiles, three across and four down, linear and radial in turn like a chequerboard; ramps of two or three
// stops, padded at their ends.
Scene gradients_page(uint32_t seed) {
    std::mt19937 random(seed);
    Scene scene{"gradients"};
    scene.tolerance = 5;
    // A third of the width is not whole, so the edges are put on whole pixels and the last column
    // is 1654 wide instead of 1653.
    const double xs[] = {0, 1653, 3306, kPageWidth}, ys[] = {0, 1754, 3508, 5262, kPageHeight};
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 3; ++column) {
            const double x0 = xs[column], x1 = xs[column + 1], y0 = ys[row], y1 = ys[row + 1];
            Item item{(row + column) % 2 ? Item::radial : Item::linear};
            item.points = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
            const int stops = 2 + int(random() % 2);
            for (int k = 0; k < stops; ++k) item.stops.push_back(opaque(random));
            if (item.kind == Item::linear) {
                // The ends lie within 300 pixels of opposite sides, so the ramp runs from left to
                // right and its length cannot be zero.
                item.from = {uniform(random, x0, x0 + 300), uniform(random, y0, y1)};
                item.to = {uniform(random, x1 - 300, x1), uniform(random, y0, y1)};
            } else {
                item.from = {uniform(random, x0 + 400, x1 - 400), uniform(random, y0 + 400, y1 - 400)};
                // The farthest corner of a tile is at least 1205 pixels from any centre, so every
                // radial tile shows some of the padding beyond its last stop.
                item.radius = uniform(random, 700, 1200);
            }
            span_rows(item, 0);
            scene.items.push_back(item);
        }
    return scene;
}

Scene blends_page(uint32_t seed) {
    std::mt19937 random(seed);
    Scene scene{"blends"};
    // Up to a score of translucent layers meet at a pixel, and each side rounds each of them to 8 bits in its own way.
    scene.tolerance = 8;
    const uint16_t modes[] = {VYM_BLEND_MULTIPLY, VYM_BLEND_SCREEN, VYM_BLEND_DARKEN, VYM_BLEND_LIGHTEN,
                              VYM_BLEND_DIFFERENCE};
    for (int i = 0; i < 100; ++i) {
        Item item = random_polygon(random, 1600, 3200, 8);
        // Opacities from 77/255 to 204/255, about 0.3 to 0.8.
        item.colour.a = float(77 + random() % 128) / 255.0f;
        // The modes take turns, so a hundred polygons give twenty of each.
        item.blend = modes[i % 5];
        scene.items.push_back(item);
    }
    return scene;
}

namespace {

// The corners go round the rectangle, which makes 0 and 2 opposite; the MuPDF drawer relies on
// that for the boxes of ramps and groups.
Item rectangle_item(Item::Kind kind, double x0, double y0, double x1, double y1) {
    Item item{kind};
    item.points = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    span_rows(item, 1);
    return item;
}

// A linear or radial ramp of two or three stops over the rectangle.
Item random_ramp(std::mt19937& random, double x0, double y0, double x1, double y1) {
    Item item = rectangle_item(random() % 2 ? Item::linear : Item::radial, x0, y0, x1, y1);
    const int stops = 2 + int(random() % 2);
    for (int k = 0; k < stops; ++k) item.stops.push_back(opaque(random));
    const double w = x1 - x0, h = y1 - y0;
    if (item.kind == Item::linear) {
        item.from = {uniform(random, x0, x0 + w / 4), uniform(random, y0, y1)};
        item.to = {uniform(random, x1 - w / 4, x1), uniform(random, y0, y1)};
    } else {
        item.from = {uniform(random, x0 + w / 4, x1 - w / 4), uniform(random, y0 + h / 4, y1 - h / 4)};
        // Between a third and two thirds of the shorter side: 60 to 120 pixels in a cell of 240 by
        // 180.
        item.radius = uniform(random, std::min(w, h) / 3, std::min(w, h) / 1.5);
    }
    return item;
}

// A polygon centred within the rectangle.
Item polygon_within(std::mt19937& random, double x0, double y0, double x1, double y1, double low, double high) {
    Item item = random_polygon(random, low, high, 8);
    // The rectangle must be at least `high` on each side, or the range turns round. In a cell 240
    // wide with `high` at 120, cx lies 60 to 180 from the left.
    const double cx = uniform(random, x0 + high / 2, x1 - high / 2), cy = uniform(random, y0 + high / 2, y1 - high / 2);
    double mx = 0, my = 0;
    for (const GGO_Point& p : item.points) mx += p.x, my += p.y;
    mx /= double(item.points.size()), my /= double(item.points.size());
    // Moves the mean of the corners to the new centre. The shape is kept; only its first, random
    // place on the page is lost.
    for (GGO_Point& p : item.points) p = {p.x - mx + cx, p.y - my + cy};
    // The rows from `random_polygon` belong to the old place, and bands would skip the polygon by
    // them.
    span_rows(item, 1);
    return item;
}

// A mask of the tile's rectangle, less a margin, painted in one colour.
Item mask_over(std::mt19937& random, double x0, double y0, double x1, double y1) {
    Item item = rectangle_item(Item::masked, x0, y0, x1, y1);
    item.colour = opaque(random);
    return item;
}

}  // namespace

// Five rows of three tiles: masks over ramps, over several objects at once, of a tiled cell, translucent groups, and
// masks over one object each.
Scene masks_page(uint32_t seed) {
    std::mt19937 random(seed);
    Scene scene{"masks"};
    scene.tolerance = 5;
    for (int i = 0; i < 300; ++i) scene.items.push_back(random_polygon(random, 100, 600, 8));
    // Three times 1653 and five times 1403 make 4959 by 7015, just within the page. The first
    // tile, less its margins, spans 60 to 1593 across and 60 to 1343 down.
    const double w = 1653, h = 1403, margin = 60;
    for (int row = 0; row < 5; ++row)
        for (int column = 0; column < 3; ++column) {
            const double x0 = std::round(column * w + margin), y0 = std::round(row * h + margin);
            const double x1 = std::round((column + 1) * w - margin), y1 = std::round((row + 1) * h - margin);
            Item item = mask_over(random, x0, y0, x1, y1);
            switch (row) {
                case 0: item.content.push_back(random_ramp(random, x0, y0, x1, y1)); break;
                case 1:
                    for (int k = 0; k < 30; ++k)
                        item.content.push_back(polygon_within(random, x0, y0, x1, y1, 150, 500));
                    break;
                case 2: {
                    item.tiled = true;
                    // The mask is about 6.4 cells wide and 7.1 high, so the last repeats are cut
                    // off at its edges.
                    item.cell = {x0, y0, x0 + 240, y0 + 180};
                    item.content.push_back(random_ramp(random, x0, y0, x0 + 240, y0 + 180));
                    for (int k = 0; k < 3; ++k)
                        item.content.push_back(polygon_within(random, x0, y0, x0 + 240, y0 + 180, 40, 120));
                    break;
                }
                case 3:
                    // Turns the mask into a group: its rectangle becomes the group's box and the
                    // alpha set next the group's opacity.
                    item.kind = Item::faded;
                    item.colour.a = float(77 + random() % 128) / 255.0f;
                    for (int k = 0; k < 12; ++k)
                        item.content.push_back(polygon_within(random, x0, y0, x1, y1, 200, 700));
                    break;
                default: item.content.push_back(polygon_within(random, x0, y0, x1, y1, 600, 1200)); break;
            }
            scene.items.push_back(std::move(item));
        }
    return scene;
}

// One outline through `count` points spread evenly over the page, filled under the non-zero rule: each line crosses
// about a third of its edges, and the edges cross each other everywhere.
Scene points_page(uint32_t seed, size_t count) {
    std::mt19937 random(seed);
    Scene scene{count == kPointsOnPage ? "points" : "points " + std::to_string(count / 1000) + "k"};
    scene.most_runs = 1;
    Item item{Item::polygon};
    item.points.reserve(count);
    for (size_t i = 0; i < count; ++i)
        item.points.push_back({uniform(random, 0, kPageWidth), uniform(random, 0, kPageHeight)});
    // Drawn after the points, so under one seed a smaller page's points are the first ones of a
    // larger page.
    item.colour = opaque(random);
    span_rows(item, 1);
    scene.items.push_back(std::move(item));
    return scene;
}

Scene smoke_page(Typesetter& type, uint32_t seed) {
    std::mt19937 random(seed);
    Scene scene{"smoke"};
    for (int i = 0; i < 200; ++i) scene.items.push_back(random_polygon(random, 40, 240, 8));
    for (int i = 0; i < 200; ++i) scene.items.push_back(random_polyline(random));
    // Takes the three tiles of the top row and puts them in front of everything else, since they
    // are opaque and would hide what was drawn before them. Each goes to the very front, so their
    // order is reversed, which does not matter as they do not overlap.
    for (Item& item : gradients_page(seed).items)
        if (item.points[0].y == 0) scene.items.insert(scene.items.begin(), item);
    for (Item& item : text_page(type, seed).items)
        if (scene.items.size() < 420) scene.items.push_back(item);
    // The first polygon of that page is a multiply one.
    scene.items.push_back(blends_page(seed).items[0]);
    scene.tolerance = 5;
    scene.reach = 2;
    return scene;
}

}  // namespace bench

// The benchmark's pages: seeded scenes of plain items that both drawers (this library through the reference host,
// and Cairo) can paint the same way. Coordinates are device pixels of an A4 page at 600 dpi; colours are whole
// steps of 1/255, so that both sides start from the same 8-bit values.
#pragma once

#include "host/host.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

constexpr uint32_t kPageWidth = 4960, kPageHeight = 7016;
constexpr uint32_t kBandHeight = 128;

struct Colour {
    float r, g, b, a;
};

// One glyph of a laid-out line: its index in the font and its pen position in device pixels.
struct PlacedGlyph {
    uint32_t index;
    double x, y;
};

struct Item {
    // `masked`: the colour painted over a rectangle through the luminance of `content`, which is black where nothing
    // is drawn; `faded`: `content` drawn as a group of the colour's opacity.
    enum Kind { polygon, polyline, text, picture, linear, radial, masked, faded } kind;
    std::vector<GGO_Point> points;  // corners, the polyline, a gradient's or a mask's rectangle, a group's box
    Colour colour{};
    std::vector<Colour> stops;  // gradients: evenly spaced from 0 to 1
    float width = 0;            // polylines
    uint16_t blend = VYM_BLEND_NORMAL;
    std::string utf8;  // text: one line at `origin`, `size` pixels to the em
    GGO_Point origin{};
    double size = 0;
    std::vector<PlacedGlyph> glyphs;  // the same line as placed glyphs, for Cairo
    GGO_Point from{}, to{};           // linear: the ramp's ends; radial: centre in `from`
    double radius = 0;
    bool smooth = false;         // pictures
    double top = 0, bottom = 0;  // rows the item can touch, for skipping it in bands it misses
    std::vector<Item> content;   // masks and groups
    bool tiled = false;          // masks: `content` is drawn in `cell`, which repeats over the rectangle
    GGO_Box cell{};              // on whole pixels
};

// How our side strokes a polyline: butt caps and bevel joins, as Cairo is asked to.
inline host::Stroke stroke_of(const Item& item) {
    return host::Stroke{item.width, GPA_CAP_BUTT | GPA_JOIN_BEVEL};
}

struct Scene {
    std::string name;
    std::vector<Item> items;
    const host::Image* picture = nullptr;  // the one picture that picture items draw, over the whole page
    int tolerance = 3;                     // per channel, out of 255
    int reach = 1;                         // pixels a boundary may lie apart in the two pictures
    size_t glyph_count = 0;
    // At most this many timed runs a side, and no halftoning; 0 for as many as asked. A run of the points page takes
    // minutes.
    int most_runs = 0;
};

// Lays lines out as the host's font does: unhinted FreeType advances at the size, pen moving right on the baseline.
class Typesetter {
public:
    explicit Typesetter(const std::string& font_path);
    ~Typesetter();
    Typesetter(const Typesetter&) = delete;
    Typesetter& operator=(const Typesetter&) = delete;
    bool ok() const { return face_ != nullptr; }
    std::vector<PlacedGlyph> set(const std::string& line, double x, double y, double size);
    double width(const std::string& line, double size);
    void* face() const { return face_; }  // the FT_Face, for Cairo

private:
    void* library_ = nullptr;
    void* face_ = nullptr;
};

// The seven pages of the table, and the growth pages with `scale` times the objects (text and map only).
Scene text_page(Typesetter& type, uint32_t seed, int scale = 1);
Scene map_page(uint32_t seed, int scale = 1);
Scene overdraw_page(uint32_t seed);
Scene picture_page(const host::Image& picture, bool smooth);
Scene gradients_page(uint32_t seed);
Scene blends_page(uint32_t seed);
// Soft-masked and faded objects over a field of opaque polygons: luminosity masks over ramps, over several objects
// at once and over one, masks of a tiled cell, and translucent groups of overlapping polygons.
Scene masks_page(uint32_t seed);
// One filled outline through `count` random points; the table's page has a million, the growth pages fewer.
constexpr size_t kPointsOnPage = 1000000;
Scene points_page(uint32_t seed, size_t count = kPointsOnPage);

// A small page of each kind of item, for a quick run.
Scene smoke_page(Typesetter& type, uint32_t seed);

}  // namespace bench

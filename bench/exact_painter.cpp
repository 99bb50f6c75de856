// The exact painter. Each item's outline becomes edges between points on the 1/16-pixel grid, and each pixel row is
// sampled along its centre line: an edge holds the row when the centre line lies within [top, bottom) of it, and it
// counts for a pixel when it crosses that line at or left of the pixel's centre. Every decision is made in whole
// numbers, so nothing here rounds in a way of its own.
#include "exact_painter.h"

#include <revorav/memory.h>
#include <revorav/path.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace bench {
namespace {

// A point on the builder's grid: 1/16 pixel, rounded half up.
struct Fixed {
    int64_t x, y;
};

Fixed on_grid(double x, double y) {
    return {int64_t(std::floor(x * 16 + 0.5)), int64_t(std::floor(y * 16 + 0.5))};
}

// Rounded towards minus infinity and plus infinity; `d` is positive.
int64_t floor_div(int64_t n, int64_t d) {
    return n >= 0 ? n / d : -((-n + d - 1) / d);
}

int64_t ceil_div(int64_t n, int64_t d) {
    return -floor_div(-n, d);
}

// An edge as it runs down the page; `up` is +1 where the outline ran it upwards.
struct Edge {
    Fixed top, bottom;
    int up;
};

// The outlines of one item, filled together under the non-zero rule.
struct Shape {
    std::vector<Edge> edges;
    int64_t top = INT64_MAX, bottom = INT64_MIN;  // 1/16 pixel
    bool undecided = false;                       // a piece came that this painter cannot sample (a centre line)

    void add_ring(const std::vector<Fixed>& ring) {
        for (size_t i = 0; i < ring.size(); ++i) {
            Fixed a = ring[i], b = ring[(i + 1) % ring.size()];
            if (a.y == b.y) continue;  // a level edge crosses no centre line
            const int up = b.y < a.y ? 1 : -1;
            if (b.y < a.y) std::swap(a, b);
            edges.push_back({a, b, up});
            top = std::min(top, a.y);
            bottom = std::max(bottom, b.y);
        }
    }

    // Each subpath is a closed ring, as a fill closes it; one that continues runs on into the next subpath.
    void add_path(const GPA_Path* path) {
        std::vector<Fixed> ring;
        for (uint16_t s = 0; s < path->subpath_count; ++s) {
            const GPA_Subpath& subpath = path->subpaths[s];
            if (subpath.kind != GPA_LINES) {
                undecided = true;
                return;
            }
            ring.push_back(on_grid(subpath.start.x, subpath.start.y));
            for (uint16_t i = 0; i < subpath.count; ++i)
                ring.push_back(on_grid(subpath.start.x + subpath.points[i].x, subpath.start.y + subpath.points[i].y));
            if (subpath.closing == GPA_CONTINUES && s + 1 < path->subpath_count) continue;
            add_ring(ring);
            ring.clear();
        }
    }
};

// Where one edge crosses a row's centre line: it counts for the pixels from `x` rightwards.
struct Crossing {
    int64_t x;
    int up;
};

class Painter {
public:
    Painter(ExactPicture* exact, const std::vector<bool>* rows)
        : exact_(*exact), rows_(rows), width_(exact->picture.width), height_(exact->picture.height) {}

    // The pixels whose centres `shape` holds take their colour from `paint(x, y, rgb)`, which says whether that
    // colour is known.
    template <class Paint>
    void fill(const Shape& shape, const Paint& paint) {
        if (shape.edges.empty()) return;
        // Rows whose centre line, at 16 y + 8, lies within [top, bottom).
        const int64_t first = std::max<int64_t>(0, ceil_div(shape.top - 8, 16));
        const int64_t last = std::min<int64_t>(int64_t(height_) - 1, floor_div(shape.bottom - 9, 16));
        for (int64_t y = first; y <= last; ++y)
            if (!rows_ || (*rows_)[size_t(y)]) fill_row(shape, uint32_t(y), paint);
    }

    // Every pixel that the box may reach becomes unknown: an item this painter cannot decide lies over it.
    void cover(double x0, double y0, double x1, double y1) {
        cover(x0, y0, x1, y1, [](uint32_t, uint32_t, uint8_t* state) { *state = ExactPicture::unknown; });
    }

    // Every pixel that the box may reach goes to `paint(x, y, state)`.
    template <class Paint>
    void cover(double x0, double y0, double x1, double y1, const Paint& paint) {
        constexpr double kMargin = 2;
        const int64_t left = std::max<int64_t>(0, int64_t(std::floor(x0 - kMargin)));
        const int64_t right = std::min<int64_t>(int64_t(width_) - 1, int64_t(std::ceil(x1 + kMargin)));
        const int64_t top = std::max<int64_t>(0, int64_t(std::floor(y0 - kMargin)));
        const int64_t bottom = std::min<int64_t>(int64_t(height_) - 1, int64_t(std::ceil(y1 + kMargin)));
        for (int64_t y = top; y <= bottom; ++y)
            for (int64_t x = left; x <= right; ++x) {
                const size_t at = size_t(y) * width_ + size_t(x);
                paint(uint32_t(x), uint32_t(y), &exact_.states[at]);
            }
    }

private:
    template <class Paint>
    void fill_row(const Shape& shape, uint32_t y, const Paint& paint) {
        const int64_t cy = 16 * int64_t{y} + 8;
        crossings_.clear();
        for (const Edge& e : shape.edges) {
            if (cy < e.top.y || cy >= e.bottom.y) continue;
            // The edge counts for the pixel x whose centre 16 x + 8 lies at or right of the edge's crossing, that is
            // where (cy - top.y) dx <= (16 x + 8 - top.x) dy; dy is positive.
            const int64_t dx = e.bottom.x - e.top.x, dy = e.bottom.y - e.top.y;
            crossings_.push_back({ceil_div((e.top.x - 8) * dy + (cy - e.top.y) * dx, 16 * dy), e.up});
        }
        std::sort(crossings_.begin(), crossings_.end(), [](const Crossing& a, const Crossing& b) { return a.x < b.x; });
        int winding = 0;
        for (size_t i = 0; i + 1 < crossings_.size(); ++i) {
            winding += crossings_[i].up;
            if (winding == 0) continue;
            const int64_t from = std::max<int64_t>(0, crossings_[i].x);
            const int64_t to = std::min<int64_t>(width_, crossings_[i + 1].x);
            for (int64_t x = from; x < to; ++x) {
                const size_t at = size_t(y) * width_ + size_t(x);
                const bool known = paint(uint32_t(x), y, &exact_.picture.pixels[at * 3]);
                std::copy_n(&exact_.picture.pixels[at * 3], 3, &exact_.theirs.pixels[at * 3]);
                exact_.states[at] = known ? ExactPicture::known : ExactPicture::unknown;
            }
        }
    }

    ExactPicture& exact_;
    const std::vector<bool>* rows_;  // the rows asked about, or null for all
    uint32_t width_, height_;
    std::vector<Crossing> crossings_;
};

// A heap arena and an allocator on it for the stroker, ended together.
struct StrokerMemory {
    GAM_Inst* arena = GAM_new_heap(65536, 0);
    GMM_Inst* allocator = nullptr;
    StrokerMemory() {
        const GMM_Config config{arena, "bench exact painter", true};
        if (arena) allocator = GMM_new_on_gam(&config);
    }
    ~StrokerMemory() {
        if (allocator) GMM_delete(allocator);
        if (arena) arena->Delete(arena);
    }
};

bool take_piece(void* context, const GPA_Path* piece, uint32_t, bool thin) {
    auto& shape = *static_cast<Shape*>(context);
    if (thin)
        shape.undecided = true;
    else
        shape.add_path(piece);
    return true;
}

host::Path outline(const std::vector<GGO_Point>& points, bool closed) {
    host::Path path;
    path.move_to(points[0].x, points[0].y);
    for (size_t k = 1; k < points.size(); ++k) path.line_to(points[k].x, points[k].y);
    if (closed) path.close();
    return path;
}

// The builder's settings for the reference host: curves flattened to within 0.8 pixels, strokes of a pixel or less
// drawn as centre lines, no stroke promoted to touched pixels.
constexpr GPA_StrokeQuality kQuality{0.8f, 0, 0};

// The stroke as the library's drawer asks for it.
bool stroke_shape(const Item& item, GMM_Inst* allocator, Shape* shape, std::string* error) {
    const host::Stroke pen = stroke_of(item);
    GPA_StrokeParams stroke{};
    stroke.flags = pen.flags;
    stroke.width = pen.width;
    stroke.mitre_limit = pen.mitre_limit;
    host::Path path = outline(item.points, false);
    const GPA_Result result =
        GPA_path_stroke_thin_or_wide(allocator, path.get(), &stroke, nullptr, 0, take_piece, shape, &kQuality);
    if (result == GPA_OK) return true;
    *error = "the stroker failed (" + std::to_string(int(result)) + ")";
    return false;
}

bool decidable(const Item& item) {
    return (item.kind == Item::polygon || item.kind == Item::polyline) && item.blend == VYM_BLEND_NORMAL &&
           item.colour.a == 1;
}

bool in_backdrop(const Item& item) {
    return item.kind == Item::linear || item.kind == Item::radial || item.kind == Item::picture;
}

// A ramp's or picture's rectangle: its corners, or for a picture the page's corners it is stretched to.
std::vector<GGO_Point> rectangle_of(const Item& item) {
    if (item.kind != Item::picture) return item.points;
    const GGO_Point a = item.points[0], b = item.points[1];
    return {a, {b.x, a.y}, b, {a.x, b.y}};
}

// The box of every pixel that an item the painter cannot decide may reach.
GGO_Box reach_of(const Item& item) {
    double x0 = item.points[0].x, x1 = x0;
    for (const GGO_Point& p : item.points) x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
    if (item.kind == Item::text) {
        // A glyph may reach an em beyond its pen position either way.
        x0 -= item.size;
        x1 = (item.glyphs.empty() ? x1 : item.glyphs.back().x) + item.size;
    } else if (item.kind == Item::polyline) {
        x0 -= item.width;
        x1 += item.width;
    }
    return {x0, item.top, x1, item.bottom};
}

void cover_item(const Item& item, Painter& painter) {
    const GGO_Box box = reach_of(item);
    painter.cover(box.x0, box.y0, box.x1, box.y1);
}

// Text over what lies beneath it, from the two pictures of the page's text alone: where both leave the paper, no
// glyph reaches the pixel; where both show the same ink, that is its colour. Where they differ, each side should
// show its own glyph or what lies beneath, and the glyphs alone are held to the rule for moved boundaries. The
// glyph pictures hold all the text at once, which is right while no polygon or polyline lies between two text
// items that overlap.
void cover_text(const Item& item, const Backdrop& backdrop, ExactPicture& exact, Painter& painter) {
    static constexpr uint8_t kPaper[3] = {255, 255, 255};
    const Picture &ours = *backdrop.ours_glyphs, &theirs = *backdrop.theirs_glyphs;
    const int tolerance = backdrop.tolerance;
    const GGO_Box box = reach_of(item);
    painter.cover(box.x0, box.y0, box.x1, box.y1, [&](uint32_t x, uint32_t y, uint8_t* state) {
        const uint8_t *a = ours.at(x, y), *b = theirs.at(x, y);
        uint8_t* beneath = &exact.picture.pixels[(size_t(y) * ours.width + x) * 3];
        uint8_t* beneath_theirs = &exact.theirs.pixels[(size_t(y) * ours.width + x) * 3];
        const bool ink_a = !close(a, kPaper, 0), ink_b = !close(b, kPaper, 0);
        if (close(a, b, tolerance)) {
            if (ink_a) std::copy_n(a, 3, beneath), std::copy_n(a, 3, beneath_theirs), *state = ExactPicture::known;
            return;
        }
        const bool moved = near_match(theirs, x, y, a, tolerance, backdrop.reach) &&
                           near_match(ours, x, y, b, tolerance, backdrop.reach);
        if (*state == ExactPicture::unknown || !moved) {
            *state = ExactPicture::unknown;
            return;
        }
        if (ink_a) std::copy_n(a, 3, beneath);
        if (ink_b) std::copy_n(b, 3, beneath_theirs);
        *state = ExactPicture::moved_glyph;
    });
}

uint8_t level_of(float v) {
    return uint8_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255));
}

}  // namespace

bool close(const uint8_t* a, const uint8_t* b, int tolerance) {
    for (int c = 0; c < 3; ++c)
        if (std::abs(int(a[c]) - int(b[c])) > tolerance) return false;
    return true;
}

bool near_match(const Picture& picture, uint32_t x, uint32_t y, const uint8_t* pixel, int tolerance, int reach) {
    for (int dy = -reach; dy <= reach; ++dy)
        for (int dx = -reach; dx <= reach; ++dx) {
            const int nx = int(x) + dx, ny = int(y) + dy;
            if (nx < 0 || ny < 0 || nx >= int(picture.width) || ny >= int(picture.height)) continue;
            if (close(picture.at(uint32_t(nx), uint32_t(ny)), pixel, tolerance)) return true;
        }
    return false;
}

Scene backdrop_of(const Scene& scene) {
    Scene backdrop{scene.name + " backdrop"};
    backdrop.picture = scene.picture;
    for (const Item& item : scene.items)
        if (in_backdrop(item)) backdrop.items.push_back(item);
    return backdrop;
}

Scene glyphs_of(const Scene& scene) {
    Scene glyphs{scene.name + " glyphs"};
    for (const Item& item : scene.items)
        if (item.kind == Item::text) glyphs.items.push_back(item);
    return glyphs;
}

bool paint_exactly(const Scene& scene, const Backdrop& backdrop, ExactPicture* exact, std::string* error,
                   const std::vector<bool>* rows) {
    exact->picture = Picture{kPageWidth, kPageHeight, std::vector<uint8_t>(size_t(kPageWidth) * kPageHeight * 3, 255)};
    exact->theirs = exact->picture;
    exact->states.assign(size_t(kPageWidth) * kPageHeight, ExactPicture::known);
    Painter painter(exact, rows);
    StrokerMemory memory;
    if (!memory.allocator) {
        *error = "no memory for the stroker";
        return false;
    }
    for (const Item& item : scene.items) {
        if (in_backdrop(item) && backdrop.ours && backdrop.theirs) {
            Shape shape;
            host::Path path = outline(rectangle_of(item), true);
            shape.add_path(path.get());
            painter.fill(shape, [&](uint32_t x, uint32_t y, uint8_t* pixel) {
                const uint8_t* ours = backdrop.ours->at(x, y);
                std::copy_n(ours, 3, pixel);
                return close(ours, backdrop.theirs->at(x, y), backdrop.tolerance);
            });
            continue;
        }
        if (item.kind == Item::text && backdrop.ours_glyphs && backdrop.theirs_glyphs) {
            cover_text(item, backdrop, *exact, painter);
            continue;
        }
        if (item.kind != Item::polygon && item.kind != Item::polyline) {
            cover_item(item, painter);
            continue;
        }
        Shape shape;
        if (item.kind == Item::polygon) {
            host::Path path = outline(item.points, true);
            shape.add_path(path.get());
            // A translucent or blended polygon holds its pixels as surely as any, but their colour is not known.
            if (!decidable(item)) {
                painter.fill(shape, [](uint32_t, uint32_t, uint8_t*) { return false; });
                continue;
            }
        } else if (!stroke_shape(item, memory.allocator, &shape, error)) {
            return false;
        }
        if (shape.undecided || !decidable(item)) {
            cover_item(item, painter);
            continue;
        }
        const uint8_t colour[3] = {level_of(item.colour.r), level_of(item.colour.g), level_of(item.colour.b)};
        painter.fill(shape, [&](uint32_t, uint32_t, uint8_t* pixel) {
            std::copy_n(colour, 3, pixel);
            return true;
        });
    }
    return true;
}

}  // namespace bench

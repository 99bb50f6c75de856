/*
 * Strokes paths and checks the emitted outlines against independent answers: the distance to a
 * densely sampled centre line, Cairo's rendering, and widths, counts and distances worked out by
 * hand. TestPath holds the same figures as a library path, as polylines and as Cairo calls. Pieces
 * is the callback's context: it joins the emitted subpaths into polygons, notes faults in their
 * records and answers winding queries in device space. Stroke holds the pen settings and lends its
 * dash array to the library's parameters for the length of a call. Other tests cover early
 * stopping, refused input, failed allocations, very long outlines and staircases.
 */
#include <cairo.h>
#include <gtest/gtest.h>
#include <revorav/path.h>
#include <revorav/shape.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "support/test_allocator.h"

namespace {

using Point = GGO_Point;

struct Segment {
    bool curve;
    Point control1, control2, end;  // control points only for a cubic
};

Segment line(Point end) {
    return {false, {}, {}, end};
}

Segment curve(Point control1, Point control2, Point end) {
    return {true, control1, control2, end};
}

// One outline, in absolute points.
struct Figure {
    Point start;
    std::vector<Segment> segments;
    GPA_Closing closing;
};

// The figures as a path (one subpath for each run of lines or curves, continuing into the next), as a dense
// polyline and as a Cairo path.
class TestPath {
public:
    explicit TestPath(std::vector<Figure> figures) : figures_(std::move(figures)) {
        for (const Figure& figure : figures_) {
            Point at = figure.start;
            // The i == 0 test runs the body once for a figure without segments, so a lone point
            // still becomes a subpath, of kind lines and count 0. The break below then leaves
            // before any segment is read.
            for (size_t i = 0; i < figure.segments.size() || i == 0; ++i) {
                const bool kind = i < figure.segments.size() && figure.segments[i].curve;
                if (i == 0 || kind != figure.segments[i - 1].curve) {
                    // The run just ended is marked as continuing, and the new one takes the
                    // figure's closing, so only the last run of a figure keeps it. The first
                    // figure of test_path becomes three lines that continue into one cubic, which
                    // starts at (70, 60) and is open.
                    if (i > 0) subpaths_.back().closing = GPA_CONTINUES;
                    subpaths_.push_back({.start = at, .kind = uint8_t(kind ? GPA_CUBICS : GPA_LINES)});
                    subpaths_.back().closing = figure.closing;
                    // Both vectors grow with each subpath, whatever its kind, so that one index
                    // serves subpaths_, offsets_ and cubics_ alike. The entry of the other kind
                    // stays empty.
                    offsets_.emplace_back();
                    cubics_.emplace_back();
                }
                if (i == figure.segments.size()) break;
                const Segment& s = figure.segments[i];
                // Points are stored relative to the start of their subpath, not to the point
                // before. In a run from (10, 10), a line to (20, 35) is stored as (10, 25)
                // wherever the previous line ended.
                const Point from = subpaths_.back().start;
                auto offset = [&](Point p) { return Point{p.x - from.x, p.y - from.y}; };
                if (s.curve) {
                    cubics_.back().push_back({offset(s.control1), offset(s.control2), offset(s.end)});
                } else {
                    offsets_.back().push_back(offset(s.end));
                }
                ++subpaths_.back().count;
                at = s.end;
            }
        }
        // The data pointers are taken only after the last push_back, since a growing vector
        // reallocates its buffer and would leave an earlier pointer dangling.
        for (size_t i = 0; i < subpaths_.size(); ++i) {
            if (subpaths_[i].kind == GPA_CUBICS) subpaths_[i].cubics = cubics_[i].data();
            if (subpaths_[i].kind == GPA_LINES) subpaths_[i].points = offsets_[i].data();
        }
        path_ = {.subpath_count = uint16_t(subpaths_.size()), .box = {0, 0, -1, -1}, .subpaths = subpaths_.data()};
    }

    const GPA_Path* get() const { return &path_; }

    std::vector<std::vector<Point>> dense() const {
        std::vector<std::vector<Point>> lines;
        for (const Figure& figure : figures_) {
            std::vector<Point> points{figure.start};
            for (const Segment& s : figure.segments) {
                const Point p0 = points.back();
                // A cubic adds 399 inner points before its end, at t = 1/400 to 399/400. For a
                // line the condition fails at once and only the end is added.
                for (int i = 1; s.curve && i < 400; ++i) {
                    const double t = i / 400.0, u = 1 - t;
                    points.push_back({u * u * u * p0.x + 3 * u * u * t * s.control1.x + 3 * u * t * t * s.control2.x +
                                          t * t * t * s.end.x,
                                      u * u * u * p0.y + 3 * u * u * t * s.control1.y + 3 * u * t * t * s.control2.y +
                                          t * t * t * s.end.y});
                }
                points.push_back(s.end);
            }
            // Repeating the start turns the closing edge into an ordinary segment for the distance
            // checks.
            if (figure.closing == GPA_CLOSED) points.push_back(figure.start);
            lines.push_back(points);
        }
        return lines;
    }

    // Cairo transforms coordinates as they are added to the path, so the caller must set the
    // matrix before it calls this.
    void trace(cairo_t* cr) const {
        cairo_new_path(cr);
        for (const Figure& figure : figures_) {
            cairo_move_to(cr, figure.start.x, figure.start.y);
            for (const Segment& s : figure.segments) {
                if (s.curve) {
                    cairo_curve_to(cr, s.control1.x, s.control1.y, s.control2.x, s.control2.y, s.end.x, s.end.y);
                } else {
                    cairo_line_to(cr, s.end.x, s.end.y);
                }
            }
            if (figure.closing == GPA_CLOSED) cairo_close_path(cr);
        }
    }

private:
    std::vector<Figure> figures_;
    std::vector<GPA_Subpath> subpaths_;
    std::vector<std::vector<Point>> offsets_;
    std::vector<std::vector<GPA_Cubic>> cubics_;
    GPA_Path path_{};
};

// What the stroker handed out: each outline as a polygon of device points, continuing subpaths joined.
struct Piece {
    std::vector<Point> points;
    uint8_t closing;
};

struct Pieces {
    std::vector<Piece> outlines;
    std::vector<std::string> faults;  // about the pieces' records
    int calls = 0;
    bool thin = false;
    // No test asks for family 99, so a value left over from a stroke without a callback cannot
    // pass for a real one.
    uint32_t family = 99;
    GGO_Box hull{1, 1, -1, -1};
    // A negative value never stops the stroke. With 1, the first call already returns false.
    int stop_after = -1;

    static bool take(void* context, const GPA_Path* piece, uint32_t family, bool thin) {
        auto& self = *static_cast<Pieces*>(context);
        ++self.calls;
        self.thin = thin;
        self.family = family;
        if (!(piece->flags & GPA_HINT_ONLY_STRAIGHTS)) self.faults.push_back("not flagged straight");
        if (piece->has_placement) self.faults.push_back("overrides the placement");
        GGO_Box box{INFINITY, INFINITY, -INFINITY, -INFINITY};
        // This starts afresh with each call, so an outline may continue across the subpaths of one
        // piece but not from one piece into the next.
        bool continuing = false;
        for (uint32_t i = 0; i < piece->subpath_count; ++i) {
            const GPA_Subpath& s = piece->subpaths[i];
            if (s.kind != GPA_LINES) self.faults.push_back("a curve");
            if (!continuing) self.outlines.push_back({{}, 0});
            Piece& outline = self.outlines.back();
            outline.points.push_back(s.start);
            for (uint32_t k = 0; k < s.count; ++k)
                outline.points.push_back({s.start.x + s.points[k].x, s.start.y + s.points[k].y});
            // Each continuing subpath overwrites the closing, so the outline ends up with that of
            // its last subpath.
            outline.closing = s.closing;
            continuing = s.closing == GPA_CONTINUES;
            // The range covers the start and points of this subpath alone, as earlier ones are
            // already in the box. If the outline had 5 points and this subpath adds its start and
            // 3 more, the size is 9 and k begins at 9 - 3 - 1 = 5.
            for (size_t k = outline.points.size() - s.count - 1; k < outline.points.size(); ++k) {
                const Point p = outline.points[k];
                box = {std::min(box.x0, p.x), std::min(box.y0, p.y), std::max(box.x1, p.x), std::max(box.y1, p.y)};
            }
        }
        // The comparison is exact: a box that is merely large enough counts as a fault too.
        if (box.x0 != piece->box.x0 || box.y0 != piece->box.y0 || box.x1 != piece->box.x1 || box.y1 != piece->box.y1) {
            self.faults.push_back("box is not the hull of the points");
        }
        // The first box replaces the initial hull instead of being merged with it, because the
        // corners at 1 and -1 would otherwise pull the result towards the origin.
        self.hull = self.calls == 1 ? box
                                    : GGO_Box{std::min(self.hull.x0, box.x0), std::min(self.hull.y0, box.y0),
                                              std::max(self.hull.x1, box.x1), std::max(self.hull.y1, box.y1)};
        return self.stop_after < 0 || self.calls < self.stop_after;
    }

    // The non-zero winding number of all outlines together, as the level that they share sees it. An outline whose
    // left side runs up counts +1.
    int winding(Point p) const {
        int total = 0;
        for (const Piece& outline : outlines) {
            const std::vector<Point>& v = outline.points;
            for (size_t i = 0; i < v.size(); ++i) {
                // The last point is joined back to the first whatever the outline's closing says,
                // as filling does. A point repeated where subpaths meet gives an edge of no
                // height, which cannot count.
                const Point a = v[i], b = v[(i + 1) % v.size()];
                const double side = (b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y);
                // Each edge includes its lower end and excludes its upper one, so a vertex level
                // with p counts once: of edges from y 0 to 5 and 5 to 9, only the second counts at
                // y = 5. For the square (0,0), (4,0), (4,4), (0,4) and p = (2,2), the right edge
                // gives side = 8 and adds 1, and the left edge adds nothing.
                if (a.y <= p.y && p.y < b.y && side > 0) ++total;
                if (b.y <= p.y && p.y < a.y && side < 0) --total;
            }
        }
        return total;
    }
};

// Tests fill this by position, as flags, width, mitre limit, dashes and phase, so the order of the
// fields matters.
struct Stroke {
    uint16_t flags = GPA_CAP_ROUND | GPA_JOIN_ROUND;
    float width = 10;
    float mitre_limit = 10;
    std::vector<float> dashes;
    float phase = 0;

    // The result points into dashes, so the Stroke must outlive it and its dashes must not be
    // changed meanwhile.
    GPA_StrokeParams params() const {
        return {flags, static_cast<uint16_t>(dashes.size()), width, mitre_limit, phase, dashes.data()};
    }
};

constexpr GGO_Xform kIdentityXform{1, 0, 0, 1, 0, 0};

Point apply(const GGO_Xform& m, Point p) {
    return {m.a * p.x + m.c * p.y + m.e, m.b * p.x + m.d * p.y + m.f};
}

// The transform must have a determinant other than zero, as every term is divided by it.
GGO_Xform inverted(const GGO_Xform& m) {
    const double det = m.a * m.d - m.b * m.c;
    return {m.d / det, -m.b / det, -m.c / det, m.a / det, (m.c * m.f - m.d * m.e) / det, (m.b * m.e - m.a * m.f) / det};
}

// This is the smaller singular value of the linear part, the factor by which the transform
// stretches the direction it stretches least. For a scale of 2 by 0.3, sum is 4.09 and det 0.6,
// the inner root is 3.91, and sqrt(0.18 / 2) gives 0.3.
double least_stretch(const GGO_Xform& m) {
    const double sum = m.a * m.a + m.b * m.b + m.c * m.c + m.d * m.d, det = std::abs(m.a * m.d - m.b * m.c);
    return std::sqrt((sum - std::sqrt(sum * sum - 4 * det * det)) / 2);
}

GPA_Result stroke_path(GMM_Inst* allocator, const GPA_Path* path, const Stroke& stroke, const GGO_Xform& transform,
                       Pieces& pieces, GPA_StrokeQuality quality = {0.25f, 1.0f, 0.0f}) {
    const GPA_StrokeParams params = stroke.params();
    return GPA_path_stroke_thin_or_wide(allocator, path, &params, &transform, 0, Pieces::take, &pieces, &quality);
}

// The device box of the stroke, and a grid of sample points over it.
template <class Visit>
void for_each_sample(const GPA_Path* path, const Stroke& stroke, const GGO_Xform& m, double step, Visit visit) {
    const GPA_StrokeParams params = stroke.params();
    const GGO_Box box = GSH_stroked_path_bbox(path, &params);
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    // All four corners are mapped, since under a skew, rotation or mirroring any of them may
    // become the extreme one on the device.
    for (Point corner : {Point{box.x0, box.y0}, Point{box.x1, box.y0}, Point{box.x0, box.y1}, Point{box.x1, box.y1}}) {
        const Point p = apply(m, corner);
        x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    }
    // An irrational offset keeps samples off the outlines' corners.
    for (double y = y0 - 3 + 0.0731; y < y1 + 3; y += step) {
        // The grid reaches three units beyond the box on each side, so that stray paint outside it
        // is sampled as well.
        for (double x = x0 - 3 + 0.0457; x < x1 + 3; x += step) visit(Point{x, y});
    }
}

double distance_to_segment(Point p, Point a, Point b) {
    const double dx = b.x - a.x, dy = b.y - a.y, l2 = dx * dx + dy * dy;
    // Clamping t keeps the nearest point between a and b. A segment of no length has l2 = 0, and t
    // = 0 then gives the plain distance to a without dividing by zero.
    const double t = l2 > 0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / l2, 0.0, 1.0) : 0;
    return std::hypot(p.x - a.x - t * dx, p.y - a.y - t * dy);
}

// Sharp and gentle turns, a turn back on itself, a curve that continues a polyline, and a closed triangle.
TestPath test_path() {
    // In the third figure the second line runs exactly back along the first: it returns 25 of the
    // 40 units in x, hence 6.25 of the 10 in y, from 90 to 83.75.
    return TestPath({
        {{10, 10}, {line({60, 20}), line({20, 35}), line({70, 60}), curve({120, 20}, {20, 120}, {110, 110})}, GPA_OPEN},
        {{130, 10}, {line({170, 30}), line({140, 60})}, GPA_CLOSED},
        {{150, 80}, {line({190, 90}), line({165, 83.75}), line({180, 120})}, GPA_OPEN},
    });
}

TEST(Stroke, RoundPenPaintsExactlyThePointsWithinHalfTheWidth) {
    const GGO_Xform transforms[] = {
        {1.6, 0.4, 0.9, 1.3, 20, 10},    // skewed
        {-1.2, 0.3, 0.5, 1.4, 260, 30},  // skewed and mirrored
    };
    const TestPath path = test_path();
    const std::vector<std::vector<Point>> centre = path.dense();
    for (const GGO_Xform& m : transforms) {
        SCOPED_TRACE(m.a);
        Stroke stroke;
        stroke.width = 14;
        test::TestAllocator allocator;
        Pieces pieces;
        ASSERT_EQ(stroke_path(&allocator, path.get(), stroke, m, pieces), GPA_OK);
        EXPECT_FALSE(pieces.thin);
        EXPECT_TRUE(pieces.faults.empty()) << pieces.faults.front();

        // Distances are measured in user space, where the round pen is a circle of radius 7. On
        // the device the skew makes it an ellipse, so each sample is mapped back first.
        const GGO_Xform back = inverted(m);
        // Flatness is a device distance, and the least stretch turns it into the longest user
        // distance it can stand for. The first transform stretches by at least about 0.80, so the
        // margin is about 0.31 and samples between 6.69 and 7.31 from the centre line are not
        // judged.
        const double margin = 0.25 / least_stretch(m) + 1e-6;
        int wrong = 0, negative = 0;
        for_each_sample(path.get(), stroke, m, 0.6, [&](Point p) {
            const Point q = apply(back, p);
            double d = INFINITY;
            for (const auto& points : centre) {
                for (size_t i = 0; i + 1 < points.size(); ++i) {
                    d = std::min(d, distance_to_segment(q, points[i], points[i + 1]));
                }
            }
            const int w = pieces.winding(p);
            // Outlines must add up to a winding of zero or more under the mirroring transform too.
            // Opposite directions could cancel out where strokes overlap and leave holes.
            negative += w < 0;
            if ((d < 7 - margin && w == 0) || (d > 7 + margin && w != 0)) {
                // Failures are counted in full, but only the first five are printed.
                if (++wrong <= 5)
                    ADD_FAILURE() << "at " << p.x << ", " << p.y << ": distance " << d << ", winding " << w;
            }
        });
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(negative, 0) << "outlines run both ways round";
    }
}

// The hull of the stroked box on the device.
GGO_Box device_box(const GPA_Path* path, const Stroke& stroke, const GGO_Xform& m) {
    const GPA_StrokeParams params = stroke.params();
    const GGO_Box box = GSH_stroked_path_bbox(path, &params);
    GGO_Box hull{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (Point corner : {Point{box.x0, box.y0}, Point{box.x1, box.y0}, Point{box.x0, box.y1}, Point{box.x1, box.y1}}) {
        const Point p = apply(m, corner);
        hull = {std::min(hull.x0, p.x), std::min(hull.y0, p.y), std::max(hull.x1, p.x), std::max(hull.y1, p.y)};
    }
    return hull;
}

// The user-space box, once skewed, covers more of the device than the stroke does, so the pieces
// are required to lie within it and not to fill it.
void expect_inside_stroked_box(const Pieces& pieces, const GPA_Path* path, const Stroke& stroke, const GGO_Xform& m) {
    const GGO_Box box = device_box(path, stroke, m);
    constexpr double kRounding = 1e-9;
    EXPECT_TRUE(pieces.hull.x0 >= box.x0 - kRounding && pieces.hull.y0 >= box.y0 - kRounding &&
                pieces.hull.x1 <= box.x1 + kRounding && pieces.hull.y1 <= box.y1 + kRounding)
        << "pieces reach " << pieces.hull.x0 << ", " << pieces.hull.y0 << " to " << pieces.hull.x1 << ", "
        << pieces.hull.y1 << "; the stroked box " << box.x0 << ", " << box.y0 << " to " << box.x1 << ", " << box.y1;
}

struct CairoCase {
    const char* name;
    uint16_t flags;
    float width;
    float mitre_limit;
    std::vector<float> dashes;
    float phase;
    GGO_Xform transform;
};

// Cairo's own answer is its aliased rendering at four samples a device pixel, which tests each sample's centre.
// (Its cairo_in_stroke loses stretches of round-joined dashes that its rendering paints.)
class CairoStroke {
public:
    static constexpr int kScale = 4;

    CairoStroke(const TestPath& path, const CairoCase& row, const GGO_Box& device) {
        // The origin is a whole device pixel with at least three to spare before the box. For a
        // box from x = 10.5 to 20.2 it is 7, and the width becomes ceil(20.2 - 7 + 3) * 4 = 68
        // samples.
        origin_ = {std::floor(device.x0) - 3, std::floor(device.y0) - 3};
        width_ = int(std::ceil(device.x1 - origin_.x + 3)) * kScale;
        height_ = int(std::ceil(device.y1 - origin_.y + 3)) * kScale;
        surface_ = cairo_image_surface_create(CAIRO_FORMAT_A8, width_, height_);
        cairo_t* cr = cairo_create(surface_);
        const GGO_Xform& m = row.transform;
        cairo_matrix_t user, image, both;
        cairo_matrix_init(&user, m.a, m.b, m.c, m.d, m.e, m.f);
        cairo_matrix_init(&image, kScale, 0, 0, kScale, -kScale * origin_.x, -kScale * origin_.y);
        // Cairo applies the first factor first: user space to device, then device to image
        // samples.
        cairo_matrix_multiply(&both, &user, &image);
        // The matrix has to be in place for trace, which transforms the points, and still be there
        // at cairo_stroke, where it shapes the pen. That gives a skewed transform a skewed pen.
        cairo_set_matrix(cr, &both);
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
        // Tolerance is measured in image samples, so 0.05 amounts to 0.0125 of a device pixel, far
        // finer than the 0.25 flatness used for our own outlines.
        cairo_set_tolerance(cr, 0.05);
        path.trace(cr);
        cairo_set_line_width(cr, row.width);
        // The flag bits index this table and the one for joins directly, so the entries must stay
        // in the order of the GPA values. The clipped mitre has no entry, so it cannot be used in
        // a CairoCase.
        const cairo_line_cap_t caps[] = {CAIRO_LINE_CAP_BUTT, CAIRO_LINE_CAP_ROUND, CAIRO_LINE_CAP_SQUARE};
        cairo_set_line_cap(cr, caps[row.flags & GPA_CAP_MASK]);
        const cairo_line_join_t joins[] = {CAIRO_LINE_JOIN_MITER, CAIRO_LINE_JOIN_ROUND, CAIRO_LINE_JOIN_BEVEL};
        cairo_set_line_join(cr, joins[(row.flags & GPA_JOIN_MASK) >> 8]);
        cairo_set_miter_limit(cr, row.mitre_limit);
        const std::vector<double> dashes(row.dashes.begin(), row.dashes.end());
        cairo_set_dash(cr, dashes.data(), int(dashes.size()), row.phase);
        cairo_stroke(cr);
        cairo_destroy(cr);
        // Drawing must be flushed before the pixels are read straight from memory, as inside()
        // does.
        cairo_surface_flush(surface_);
    }
    ~CairoStroke() { cairo_surface_destroy(surface_); }

    int width() const { return width_; }
    int height() const { return height_; }
    // The sample's own centre is returned: sample 0 lies 0.125 of a device pixel from the origin,
    // sample 1 at 0.375.
    Point centre(int i, int j) const { return {origin_.x + (i + 0.5) / kScale, origin_.y + (j + 0.5) / kScale}; }
    bool inside(int i, int j) const {
        // Probes around a sample at the edge may fall off the image, where nothing is painted.
        if (i < 0 || j < 0 || i >= width_ || j >= height_) return false;
        // The format has one byte a sample, so i is a byte offset. Rows are stride bytes apart,
        // which may be more than the width.
        return cairo_image_surface_get_data(surface_)[j * cairo_image_surface_get_stride(surface_) + i] != 0;
    }

private:
    cairo_surface_t* surface_;
    Point origin_;
    int width_, height_;
};

// Samples where Cairo differs from us count only where both give the same answers all round them, farther out
// (half a device pixel) than both flattenings can stray: where true circles touch, inscribed ones leave hairlines.
TEST(Stroke, AgreesWithCairoOnCapsJoinsAndDashes) {
    constexpr GGO_Xform kSkew{1.3, 0.35, -0.6, 1.1, 60, 20};
    constexpr GGO_Xform kMirror{-1.4, 0, 0.2, 1.2, 300, 10};
    constexpr GGO_Xform kScale{1.5, 0, 0, 1.5, 10, 10};
    const CairoCase cases[] = {
        {"butt caps, mitres", GPA_CAP_BUTT | GPA_JOIN_MITRE, 9, 10, {}, 0, kScale},
        {"square caps, bevels", GPA_CAP_SQUARE | GPA_JOIN_BEVEL, 11, 10, {}, 0, kSkew},
        {"round caps and joins, mirrored", GPA_CAP_ROUND | GPA_JOIN_ROUND, 8, 10, {}, 0, kMirror},
        {"mitres beyond the limit", GPA_CAP_BUTT | GPA_JOIN_MITRE, 10, 1.5, {}, 0, kIdentityXform},
        {"dashes with a phase", GPA_CAP_SQUARE | GPA_JOIN_MITRE, 7, 4, {12, 5}, 3, kSkew},
        {"an odd dash count", GPA_CAP_ROUND | GPA_JOIN_ROUND, 6, 10, {9, 4, 2}, 0, kScale},
        {"dots", GPA_CAP_ROUND | GPA_JOIN_MITRE, 6, 10, {0, 7}, 1, kSkew},
        {"squares", GPA_CAP_SQUARE | GPA_JOIN_MITRE, 6, 10, {0, 9}, 0, kScale},
        {"dashes through a closed start, mirrored", GPA_CAP_BUTT | GPA_JOIN_MITRE, 8, 10, {20, 6}, 5, kMirror},
    };
    // push_back moves each TestPath in, and its path keeps pointing at the buffers that move along
    // with it. An initialiser list would copy the paths, and the copies would go on pointing into
    // the temporaries.
    const std::vector<TestPath> paths = [] {
        std::vector<TestPath> all;
        all.push_back(test_path());
        // A square whose last dash runs on through the start, and lone points.
        all.push_back(TestPath({
            {{20, 20}, {line({60, 20}), line({60, 60}), line({20, 60})}, GPA_CLOSED},
            {{90, 30}, {line({90, 30})}, GPA_OPEN},
            {{110, 30}, {}, GPA_CLOSED},
            {{130, 30}, {}, GPA_OPEN},
        }));
        return all;
    }();

    for (const CairoCase& row : cases) {
        for (const TestPath& path : paths) {
            SCOPED_TRACE(row.name);
            Stroke stroke{row.flags, row.width, row.mitre_limit, row.dashes, row.phase};
            test::TestAllocator allocator;
            Pieces pieces;
            ASSERT_EQ(stroke_path(&allocator, path.get(), stroke, row.transform, pieces), GPA_OK);
            EXPECT_TRUE(pieces.faults.empty()) << pieces.faults.front();
            expect_inside_stroked_box(pieces, path.get(), stroke, row.transform);

            const CairoStroke theirs(path, row, device_box(path.get(), stroke, row.transform));
            // Two samples are half a device pixel.
            constexpr int kAround = CairoStroke::kScale / 2;
            int wrong = 0;
            // Testing every third sample each way looks at one in nine, 0.75 of a device pixel
            // apart.
            for (int j = 0; j < theirs.height(); j += 3) {
                for (int i = 0; i < theirs.width(); i += 3) {
                    const bool inside = theirs.inside(i, j);
                    if ((pieces.winding(theirs.centre(i, j)) != 0) == inside) continue;
                    // A difference counts only if all nine probes, at offsets -2, 0 and 2 both
                    // ways, show Cairo giving this same answer and us the opposite one. A
                    // disagreement along a mere edge or hairline fails that at some probe and is
                    // let go.
                    bool clear = true;
                    for (int dj = -kAround; dj <= kAround; dj += kAround) {
                        for (int di = -kAround; di <= kAround; di += kAround) {
                            clear = clear && theirs.inside(i + di, j + dj) == inside &&
                                    (pieces.winding(theirs.centre(i + di, j + dj)) != 0) != inside;
                        }
                    }
                    if (clear && ++wrong <= 5) {
                        ADD_FAILURE() << "at " << theirs.centre(i, j).x << ", " << theirs.centre(i, j).y
                                      << " Cairo says " << inside << ", path " << &path - paths.data();
                    }
                }
            }
            EXPECT_EQ(wrong, 0);
        }
    }
}

// A 14-degree corner at (40, 0): its mitre is 8.2 widths long.
TEST(Stroke, ClippedMitreIsCutAtTheLimit) {
    const TestPath path({{{0, 0}, {line({40, 0}), line({0, 10})}, GPA_OPEN}});
    const Point corner{40, 0};
    const Point out{0.9925, -0.1222};  // along the bisector, away from the corner
    struct Row {
        uint16_t join;
        float limit;
        std::vector<std::pair<double, bool>> painted;  // distance out from the corner, and whether it is covered
    };
    // Half the width is 5. A limit of 3 cuts the clipped mitre at 3 * 5 = 15 from the corner,
    // hence painted at 14.5 and bare at 15.5. The full tip lies 5 / 0.1222, about 40.9, out,
    // between 40 and 42, and a limit of 10 leaves it whole. The bevel's edge is only 0.6 out, so 6
    // is already bare.
    const Row rows[] = {
        {GPA_JOIN_CLIPPED_MITRE, 3, {{6, true}, {14.5, true}, {15.5, false}}},
        {GPA_JOIN_MITRE, 3, {{6, false}, {14.5, false}}},  // beyond the limit: a bevel
        {GPA_JOIN_CLIPPED_MITRE, 10, {{40, true}, {42, false}}},
        {GPA_JOIN_MITRE, 10, {{40, true}, {42, false}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.join << " limit " << row.limit);
        const Stroke stroke{uint16_t(GPA_CAP_BUTT | row.join), 10, row.limit};
        test::TestAllocator allocator;
        Pieces pieces;
        ASSERT_EQ(stroke_path(&allocator, path.get(), stroke, kIdentityXform, pieces), GPA_OK);
        expect_inside_stroked_box(pieces, path.get(), stroke, kIdentityXform);
        for (auto [distance, painted] : row.painted) {
            EXPECT_EQ(pieces.winding({corner.x + out.x * distance, corner.y + out.y * distance}) != 0, painted)
                << distance;
        }
    }
}

double distance_to(const std::vector<std::vector<Point>>& lines, Point p) {
    double d = INFINITY;
    for (const auto& points : lines) {
        for (size_t i = 0; i + 1 < points.size(); ++i)
            d = std::min(d, distance_to_segment(p, points[i], points[i + 1]));
    }
    return d;
}

TEST(Stroke, ThinStrokeIsItsCentreLine) {
    const TestPath path = test_path();
    const GGO_Xform m{1.5, 0, 0, 1.5, 10, 10};
    // The centre lines are moved to device space first, so the distances below compare directly
    // with the flatness of 0.25.
    std::vector<std::vector<Point>> centre = path.dense();
    for (auto& points : centre) {
        for (Point& p : points) p = apply(m, p);
    }
    for (const std::vector<float>& dashes : {std::vector<float>{}, std::vector<float>{5, 3}}) {
        SCOPED_TRACE(dashes.size());
        // On the device this pen is 0.6 * 1.5 = 0.9 wide, within the thin width of 1.
        const Stroke stroke{GPA_CAP_ROUND | GPA_JOIN_ROUND, 0.6f, 10, dashes};
        test::TestAllocator allocator;
        Pieces pieces;
        const GPA_StrokeParams params = stroke.params();
        const GPA_StrokeQuality quality{0.25f, 0, 0};  // a thin width of 1
        ASSERT_EQ(GPA_path_stroke_thin_or_wide(&allocator, path.get(), &params, &m, 7, Pieces::take, &pieces, &quality),
                  GPA_OK);
        EXPECT_TRUE(pieces.thin);
        EXPECT_EQ(pieces.family, 7u);
        EXPECT_TRUE(pieces.faults.empty()) << pieces.faults.front();
        for (const Piece& outline : pieces.outlines) {
            for (Point p : outline.points) ASSERT_LE(distance_to(centre, p), 0.25 + 1e-9);
        }
        if (dashes.empty()) {
            // There is one outline a figure, although the first figure goes in as two subpaths:
            // its lines and its curve must come out joined.
            ASSERT_EQ(pieces.outlines.size(), 3u);
            EXPECT_EQ(pieces.outlines[0].closing, GPA_OPEN);
            EXPECT_EQ(pieces.outlines[1].closing, GPA_CLOSED);
            EXPECT_EQ(pieces.outlines[2].closing, GPA_OPEN);
        } else {
            // The straight edges alone are about 394 units long. At 8 units for each dash and gap,
            // that makes some 49 dashes before the curve is counted.
            EXPECT_GT(pieces.outlines.size(), 40u);
            // Dashes cut from the closed triangle are open as well.
            for (const Piece& outline : pieces.outlines) EXPECT_EQ(outline.closing, GPA_OPEN);
        }
    }
}

// Thin or wide by the widest the pen is on the device; the touched-pixel family by the narrowest.
TEST(Stroke, DeviceWidthChoosesThinWideAndFamily) {
    const TestPath path({{{0, 0}, {line({50, 20})}, GPA_OPEN}});
    struct Row {
        float width;
        GGO_Xform transform;
        GPA_StrokeQuality quality;
        bool thin;
        uint32_t family;
    };
    // The widest pen is the width times the largest stretch: 0.5 * 2 = 1 is still thin, 0.5 * 2.1
    // = 1.05 is wide. The narrowest decides the family: 4 * 0.5 = 2 is below the touched width of
    // 3 and gives 1, while an unscaled 4 keeps the family 5 that was passed in.
    const Row rows[] = {
        {0, {3, 0, 0, 3, 0, 0}, {0.8f, 1, 0}, true, 5},         // the thinnest line
        {0.5, {2, 0, 0, 2, 0, 0}, {0.8f, -1, 0}, true, 5},      // a thin width that is not positive means 1
        {0.5, {2, 0, 0, 0.3, 0, 0}, {0.8f, 1, 0}, true, 5},     // flattened, but no wider than 1 anywhere
        {0.5, {2.1, 0, 0, 0.3, 0, 0}, {0.8f, 1, 0}, false, 5},  // wider than 1 along x
        {2, {1, 0, 0, 1, 0, 0}, {0.8f, 1, 3}, false, 1},        // narrower than the touched width
        {4, {1, 0, 0, 1, 0, 0}, {0.8f, 1, 3}, false, 5},
        {4, {1, 0, 0, 0.5, 0, 0}, {0.8f, 1, 3}, false, 1},  // narrow in one direction
        {1.5, {1, 0, 0, 1, 0, 0}, {0.8f, 2, 0}, true, 5},   // within a thin width of 2
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.width << " " << row.transform.d);
        const Stroke stroke{GPA_CAP_BUTT | GPA_JOIN_MITRE, row.width};
        test::TestAllocator allocator;
        Pieces pieces;
        const GPA_StrokeParams params = stroke.params();
        ASSERT_EQ(GPA_path_stroke_thin_or_wide(&allocator, path.get(), &params, &row.transform, 5, Pieces::take,
                                               &pieces, &row.quality),
                  GPA_OK);
        EXPECT_EQ(pieces.thin, row.thin);
        EXPECT_EQ(pieces.family, row.family);
    }
}

// 1,000 round dots, about 16,000 points: more than one piece.
TestPath dotted_line() {
    return TestPath({{{0, 0}, {line({7000, 0})}, GPA_OPEN}});
}

TEST(Stroke, FalseFromTheCallbackStopsTheStroke) {
    const TestPath path = dotted_line();
    const Stroke stroke{GPA_CAP_ROUND | GPA_JOIN_ROUND, 6, 10, {0, 7}};
    {
        test::TestAllocator allocator;
        Pieces pieces;
        ASSERT_EQ(stroke_path(&allocator, path.get(), stroke, kIdentityXform, pieces), GPA_OK);
        ASSERT_GT(pieces.calls, 1);
        // Dots fall at 0, 7, 14 and so on up to 7000 inclusive: 7000 / 7 + 1 = 1001. The count
        // also shows that no dot is split between two pieces, as it would then appear as two
        // outlines.
        EXPECT_EQ(pieces.outlines.size(), 1001u);
    }
    test::TestAllocator allocator;
    Pieces pieces;
    pieces.stop_after = 1;
    EXPECT_EQ(stroke_path(&allocator, path.get(), stroke, kIdentityXform, pieces), GPA_STOPPED);
    EXPECT_EQ(pieces.calls, 1);
    // A stroke that is stopped early must still give back its memory.
    EXPECT_EQ(allocator.live_allocations(), 0u);
}

std::vector<double> outline_coordinates(const GPA_Path* path, const Stroke& stroke) {
    test::TestAllocator allocator;
    Pieces pieces;
    // A fatal assertion returns without a value, which a function returning a vector cannot do, so
    // EXPECT is used here.
    EXPECT_EQ(stroke_path(&allocator, path, stroke, kIdentityXform, pieces), GPA_OK);
    std::vector<double> coordinates;
    for (const Piece& outline : pieces.outlines) {
        for (Point p : outline.points) coordinates.insert(coordinates.end(), {p.x, p.y});
    }
    return coordinates;
}

TEST(Stroke, DashArraysOfZerosOrNegativesAreSolid) {
    const TestPath path = test_path();
    auto outlines = [&](std::vector<float> dashes) {
        return outline_coordinates(path.get(), {GPA_CAP_SQUARE | GPA_JOIN_MITRE, 5, 10, std::move(dashes), 3});
    };
    const std::vector<double> solid = outlines({});
    // The coordinates are compared exactly, with no tolerance, and the phase of 3 must make no
    // difference once the dashes are dropped.
    EXPECT_EQ(outlines({0, 0}), solid);
    EXPECT_EQ(outlines({5, -1}), solid);
    // This shows that the comparison can tell a dashed stroke from a solid one.
    EXPECT_NE(outlines({5, 1}), solid);
}

bool count_piece(void* context, const GPA_Path*, uint32_t, bool) {
    ++*static_cast<int*>(context);
    return true;
}

TEST(Stroke, RefusesBadInput) {
    struct Input {
        std::vector<GPA_Subpath> subpaths;
        Stroke stroke{GPA_CAP_ROUND | GPA_JOIN_MITRE, 4, 10};
        GGO_Xform transform = kIdentityXform;
        GPA_StrokeQuality quality{0.8f, 1, 0};
    };
    // Static arrays can be named in the lambdas below without being captured, and they outlive
    // each Input that points at them.
    static GGO_Point kLines[] = {{10, 0}, {10, 10}};
    static GGO_Point kNotANumber[] = {{10, 0}, {NAN, 10}};
    static GGO_Point kLong[] = {{1e5, 0}};
    static GPA_Conic kFlatConic[] = {{{5, 5}, {10, 0}, 0}};
    static GPA_Cubic kHugeCubic[] = {{{1e12, 0}, {-1e12, 0}, {1, 0}}};
    const GPA_Subpath lines{.start = {0, 0}, .kind = GPA_LINES, .closing = GPA_OPEN, .count = 2, .points = kLines};
    struct Row {
        const char* name;
        std::function<void(Input&)> change;
        GPA_Result result;
    };
    const Row rows[] = {
        {"a good stroke", [](Input&) {}, GPA_OK},
        {"a point that is not a number", [](Input& in) { in.subpaths[0].points = kNotANumber; }, GPA_INVALID},
        {"an infinite start", [](Input& in) { in.subpaths[0].start.x = INFINITY; }, GPA_INVALID},
        {"an unknown kind", [](Input& in) { in.subpaths[0].kind = 7; }, GPA_INVALID},
        {"an unknown closing", [](Input& in) { in.subpaths[0].closing = 5; }, GPA_INVALID},
        {"segments without points", [](Input& in) { in.subpaths[0].points = nullptr; }, GPA_INVALID},
        {"a conic of weight 0",
         [](Input& in) {
             in.subpaths[0] = {.kind = GPA_CONICS, .closing = GPA_OPEN, .count = 1, .conics = kFlatConic};
         },
         GPA_INVALID},
        {"a width that is not a number", [](Input& in) { in.stroke.width = NAN; }, GPA_INVALID},
        {"a negative width", [](Input& in) { in.stroke.width = -1; }, GPA_INVALID},
        {"an unknown cap", [](Input& in) { in.stroke.flags = 3; }, GPA_INVALID},
        {"an unknown join", [](Input& in) { in.stroke.flags = 0x400; }, GPA_INVALID},
        {"a mitre limit that is not a number", [](Input& in) { in.stroke.mitre_limit = NAN; }, GPA_INVALID},
        {"round joins ignore the mitre limit",
         [](Input& in) { in.stroke.flags = GPA_JOIN_ROUND, in.stroke.mitre_limit = NAN; }, GPA_OK},
        {"a dash that is not a number",
         [](Input& in) {
             in.stroke.dashes = {3, NAN};
         },
         GPA_INVALID},
        {"a phase that is not a number",
         [](Input& in) {
             in.stroke.dashes = {3, 1}, in.stroke.phase = NAN;
         },
         GPA_INVALID},
        {"a transform that is not finite", [](Input& in) { in.transform.c = INFINITY; }, GPA_INVALID},
        {"a flatness that is not a number", [](Input& in) { in.quality.flatness = NAN; }, GPA_INVALID},
        {"too many dashes", [](Input& in) { in.stroke.dashes.assign(2000, 1.0f); }, GPA_TOO_COMPLEX},
        {"too many dash ends",
         [](Input& in) {
             // A line of 100,000 units with a dash and gap of 0.002 together would need 50 million
             // dashes.
             in.subpaths[0].points = kLong;
             in.subpaths[0].count = 1;
             in.stroke.dashes = {1e-3f, 1e-3f};
         },
         GPA_TOO_COMPLEX},
        {"round caps too large to bound", [](Input& in) { in.stroke.width = 1e9; }, GPA_TOO_COMPLEX},
        {"a curve too large to bound",
         [](Input& in) {
             in.subpaths[0] = {.kind = GPA_CUBICS, .closing = GPA_OPEN, .count = 1, .cubics = kHugeCubic};
         },
         GPA_TOO_COMPLEX},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a fresh copy of the good stroke, so that its change is the one
        // thing that differs.
        Input input{{lines}};
        row.change(input);
        GPA_Path path{.subpath_count = uint16_t(input.subpaths.size()), .subpaths = input.subpaths.data()};
        const GPA_StrokeParams params = input.stroke.params();
        test::TestAllocator allocator;
        int calls = 0;
        EXPECT_EQ(GPA_path_stroke_thin_or_wide(&allocator, &path, &params, &input.transform, 0, count_piece, &calls,
                                               &input.quality),
                  row.result);
        // The number of calls is checked for invalid input only. For a stroke that is too complex,
        // the test leaves open whether pieces were handed out before it gave up.
        if (row.result == GPA_INVALID) {
            EXPECT_EQ(calls, 0) << "bad input is refused before any piece";
        }
        EXPECT_EQ(allocator.live_allocations(), 0u);
    }
}

TEST(Stroke, FailsCleanlyWhenMemoryRunsOut) {
    const TestPath paths[] = {test_path(), dotted_line()};
    const Stroke strokes[] = {{GPA_CAP_ROUND | GPA_JOIN_MITRE, 6, 10, {9, 4, 2}, 1},
                              {GPA_CAP_ROUND | GPA_JOIN_ROUND, 6, 10, {0, 7}}};
    for (int k = 0; k < 2; ++k) {
        Pieces whole;
        {
            test::TestAllocator allocator;
            ASSERT_EQ(stroke_path(&allocator, paths[k].get(), strokes[k], kIdentityXform, whole), GPA_OK);
        }
        // Each round makes a later allocation fail. The loop has no bound of its own: it ends with
        // the first run that completes without reaching the failing request, and that run must
        // match the undisturbed one.
        for (size_t n = 0;; ++n) {
            SCOPED_TRACE(n);
            test::TestAllocator allocator;
            allocator.fail_request(n);
            Pieces pieces;
            const GPA_Result result = stroke_path(&allocator, paths[k].get(), strokes[k], kIdentityXform, pieces);
            EXPECT_EQ(allocator.live_allocations(), 0u);
            if (!allocator.has_failed()) {
                EXPECT_EQ(result, GPA_OK);
                EXPECT_EQ(pieces.outlines.size(), whole.outlines.size());
                // At least four runs must have failed before this one, so the loop cannot pass
                // without having tried any failures.
                EXPECT_GT(n, 3u);
                break;
            }
            ASSERT_EQ(result, GPA_NO_MEMORY);
        }
    }
}

// 40,000 segments outline into more points than a subpath holds; the piece continues them.
TEST(Stroke, LongOutlineContinuesAcrossSubpaths) {
    std::vector<Segment> zigzag;
    // The line is 20,000 units long and its points alternate between y = 0.3 and y = 0. With 2
    // units of pen on either side, paint stays between -2 and 2.3, so the probes at 2.5 and -2.5
    // below must find nothing.
    for (int i = 1; i <= 40000; ++i) zigzag.push_back(line({i * 0.5, (i % 2) * 0.3}));
    const TestPath path({{{0, 0}, zigzag, GPA_OPEN}});
    const Stroke stroke{GPA_CAP_BUTT | GPA_JOIN_ROUND, 4};
    test::TestAllocator allocator;
    Pieces pieces;
    ASSERT_EQ(stroke_path(&allocator, path.get(), stroke, kIdentityXform, pieces), GPA_OK);
    ASSERT_EQ(pieces.outlines.size(), 1u);
    EXPECT_GT(pieces.outlines[0].points.size(), size_t{GPA_MAX_SEGMENTS});
    // The probes are spread from the first units to the last, so a break where one subpath
    // continues into the next and spoils the winding along the line can show up.
    for (double x : {0.1, 5000.3, 12345.6, 19999.9}) {
        EXPECT_GT(pieces.winding({x, 0.15}), 0) << x;
        EXPECT_EQ(pieces.winding({x, 2.5}), 0) << x;
        EXPECT_EQ(pieces.winding({x, -2.5}), 0) << x;
    }
}

TEST(Stroke, StaircaseStrokesAsItsLines) {
    // Each step is a move along y and then one along x: {3, 4} goes from (10, 10) to (10, 13) and
    // on to (14, 13), and {2, -1} to (14, 15) and back to (13, 15).
    GPA_Step steps[] = {{3, 4}, {2, -1}, {0, 5}, {4, 0}};
    GPA_Subpath stairs{.start = {10, 10}, .kind = GPA_STAIRCASE, .closing = GPA_CLOSED, .count = 4, .steps = steps};
    stairs.downwards = true;
    const GPA_Path staircase{.subpath_count = 1, .subpaths = &stairs};
    // The zeros in the last two steps become lines of no length, kept here so that both paths have
    // the same eight segments.
    const TestPath lines({{{10, 10},
                           {line({10, 13}), line({14, 13}), line({14, 15}), line({13, 15}), line({13, 15}),
                            line({18, 15}), line({18, 19}), line({18, 19})},
                           GPA_CLOSED}});
    // Dashes run on round the corners, so a segment taken in another order or with another length
    // would shift the coordinates after it.
    const Stroke stroke{GPA_CAP_SQUARE | GPA_JOIN_MITRE, 1.5f, 10, {3, 1}};
    EXPECT_EQ(outline_coordinates(&staircase, stroke), outline_coordinates(lines.get(), stroke));
}

}  // namespace

// Questions about a path's geometry, and transforming one in place. None of them trusts the hints.
#include <revorav/path.h>

#include <cmath>

#include "revorav/path/outline.h"
#include "revorav/support/geometry.h"
#include "revorav/support/path_checks.h"

namespace {

using namespace revorav;
using path::for_each_outline;
using path::OutlineVisitor;

constexpr double cross(GGO_Point u, GGO_Point v) {
    return u.x * v.y - u.y * v.x;
}

constexpr double dot(GGO_Point u, GGO_Point v) {
    return u.x * v.x + u.y * v.y;
}

constexpr int sign(double value) {
    return (value > 0) - (value < 0);
}

// Hands the edges of each outline on, leaving out repeated vertices, so that no edge has zero length.
template <class EdgeFn>
struct EdgeWalker : OutlineVisitor {
    explicit EdgeWalker(EdgeFn fn) : edge(fn) {}

    void begin(GGO_Point point) { first = last = point; }
    void vertex(GGO_Point point) {
        if (point == last) return;
        edge(last, point);
        last = point;
    }
    void end() {
        if (last != first) edge(last, first);
    }

    EdgeFn edge;
    GGO_Point first{}, last{};
};

template <class EdgeFn>
bool for_each_edge(const GPA_Path& path, EdgeFn fn) {
    EdgeWalker<EdgeFn> walker(fn);
    return for_each_outline(path, walker);
}

// The corners of one outline with repeats dropped, the last one too when it closes the outline.
struct Corners : OutlineVisitor {
    static constexpr int kRoom = 5;

    void begin(GGO_Point point) {
        ++outlines;
        count = 0;
        vertex(point);
    }
    void vertex(GGO_Point point) {
        if (count > 0 && point == corners[count - 1]) return;
        if (count == kRoom) {
            too_many = true;
            return;
        }
        corners[count++] = point;
    }
    void end() {
        if (count > 1 && corners[count - 1] == corners[0]) --count;
    }

    GGO_Point corners[kRoom]{};
    int count = 0;
    int outlines = 0;
    bool too_many = false;
};

// Checks that an outline turns one way, once round, as it goes. The edges' x and y parts each change sign at most
// twice in a polygon that turns round once.
class ConvexityCheck {
public:
    void edge(GGO_Point from, GGO_Point to) {
        const GGO_Point direction = to - from;
        if (edges_++ == 0) {
            first_ = direction;
        } else {
            turn(previous_, direction);
        }
        previous_ = direction;
        count_sign_change(x_signs_, sign(direction.x));
        count_sign_change(y_signs_, sign(direction.y));
    }

    // The turning direction, +1 or -1, or 0 when the outline is not convex.
    int finish() {
        if (edges_ < 3) return 0;
        turn(previous_, first_);
        count_sign_change(x_signs_, x_signs_.first);
        count_sign_change(y_signs_, y_signs_.first);
        if (!convex_ || x_signs_.changes > 2 || y_signs_.changes > 2) return 0;
        return orientation_;
    }

private:
    struct SignChanges {
        int first = 0, last = 0, changes = 0;
    };

    void turn(GGO_Point before, GGO_Point after) {
        const int turning = sign(cross(before, after));
        if (turning == 0) {
            // Straight on is fine; doubling back is not.
            if (dot(before, after) < 0) convex_ = false;
        } else if (orientation_ == 0) {
            orientation_ = turning;
        } else if (turning != orientation_) {
            convex_ = false;
        }
    }

    static void count_sign_change(SignChanges& signs, int next) {
        if (next == 0) return;
        if (signs.first == 0) signs.first = next;
        if (signs.last != 0 && signs.last != next) ++signs.changes;
        signs.last = next;
    }

    GGO_Point first_{}, previous_{};
    int edges_ = 0;
    int orientation_ = 0;
    bool convex_ = true;
    SignChanges x_signs_, y_signs_;
};

// A box centred on `centre` with the proportions of `bounds`, scaled by `scale`.
GGO_Box scaled_box(GGO_Point centre, const GGO_Box& bounds, double scale) {
    const double half_width = scale * (bounds.x1 - bounds.x0) / 2;
    const double half_height = scale * (bounds.y1 - bounds.y0) / 2;
    return {centre.x - half_width, centre.y - half_height, centre.x + half_width, centre.y + half_height};
}

bool box_inside_edges(const GPA_Path& path, int orientation, const GGO_Box& box) {
    bool inside = true;
    for_each_edge(path, [&](GGO_Point from, GGO_Point to) {
        for (GGO_Point corner : {GGO_Point{box.x0, box.y0}, GGO_Point{box.x1, box.y0}, GGO_Point{box.x1, box.y1},
                                 GGO_Point{box.x0, box.y1}}) {
            if (orientation * cross(to - from, corner - from) < 0) inside = false;
        }
    });
    return inside;
}

// The largest box about the vertices' mean with the proportions of the bounding box that every edge's inner
// half-plane holds. Such a box lies in the polygon whatever its shape, so a last check of the corners, against
// rounding, makes the answer safe.
bool inner_box(const GPA_Path& path, int orientation, GGO_Box* inner) {
    GGO_Point sum{0, 0};
    double vertices = 0;
    GGO_Box bounds = kEmptyBox;
    for_each_edge(path, [&](GGO_Point from, GGO_Point) {
        sum = sum + from;
        vertices += 1;
        bounds = united(bounds, from);
    });
    const GGO_Point centre = sum * (1 / vertices);
    const double half_width = (bounds.x1 - bounds.x0) / 2;
    const double half_height = (bounds.y1 - bounds.y0) / 2;
    double scale = 1;
    for_each_edge(path, [&](GGO_Point from, GGO_Point to) {
        const GGO_Point direction = to - from;
        // How far the centre lies inside this edge, and how fast the box's worst corner approaches it.
        const double room = orientation * cross(direction, centre - from);
        const double approach = std::fabs(direction.x) * half_height + std::fabs(direction.y) * half_width;
        if (approach > 0) scale = std::min(scale, room / approach);
    });
    if (!(scale > 0)) return false;
    for (int attempt = 0; attempt < 4; ++attempt, scale *= 1 - 1e-9) {
        const GGO_Box box = scaled_box(centre, bounds, scale);
        if (box_inside_edges(path, orientation, box)) {
            *inner = box;
            return true;
        }
    }
    return false;
}

// Winding number by crossings of the horizontal line through the point; a point on an edge stops the count.
struct Winding {
    GGO_Point point;
    int winding = 0;
    bool on_boundary = false;

    void edge(GGO_Point from, GGO_Point to) {
        const double side = cross(to - from, point - from);
        if (side == 0 && std::min(from.x, to.x) <= point.x && point.x <= std::max(from.x, to.x) &&
            std::min(from.y, to.y) <= point.y && point.y <= std::max(from.y, to.y)) {
            on_boundary = true;
        }
        if (from.y <= point.y) {
            if (to.y > point.y && side > 0) ++winding;
        } else if (to.y <= point.y && side < 0) {
            --winding;
        }
    }
};

void include_subpath(GGO_Box& box, const GPA_Subpath& subpath) {
    box = united(box, subpath.start);
    const auto include = [&](GGO_Point offset) { box = united(box, subpath.start + offset); };
    for (uint32_t i = 0; i < subpath.count; ++i) {
        switch (subpath.kind) {
            case GPA_LINES: include(subpath.points[i]); break;
            case GPA_CUBICS:
                include(subpath.cubics[i].control1);
                include(subpath.cubics[i].control2);
                include(subpath.cubics[i].end);
                break;
            case GPA_QUADRATICS:
                include(subpath.quadratics[i].control);
                include(subpath.quadratics[i].end);
                break;
            case GPA_CONICS:
                include(subpath.conics[i].control);
                include(subpath.conics[i].end);
                break;
            default: break;
        }
    }
    if (subpath.kind == GPA_STAIRCASE) path::for_each_stair_corner(subpath, include);
}

void transform_subpath(GPA_Subpath& subpath, const GGO_Xform& m) {
    // Stairs can only run along the axes, so they stay as they are; so do kinds that are not known.
    if (path::segment_size(subpath.kind) == 0 || subpath.kind == GPA_STAIRCASE) return;
    const auto map = [&](GGO_Point& offset) { offset = map_vector(m, offset); };
    for (uint32_t i = 0; i < subpath.count; ++i) {
        switch (subpath.kind) {
            case GPA_LINES: map(subpath.points[i]); break;
            case GPA_CUBICS:
                map(subpath.cubics[i].control1);
                map(subpath.cubics[i].control2);
                map(subpath.cubics[i].end);
                break;
            case GPA_QUADRATICS:
                map(subpath.quadratics[i].control);
                map(subpath.quadratics[i].end);
                break;
            case GPA_CONICS:
                map(subpath.conics[i].control);
                map(subpath.conics[i].end);
                break;
            default: break;
        }
    }
    subpath.start = map_point(m, subpath.start);
}

}  // namespace

GGO_Box GPA_path_compute_box(const GPA_Path* path) {
    GGO_Box box = kEmptyBox;
    if (!has_records(path)) return box;
    for (uint32_t i = 0; i < path->subpath_count; ++i) include_subpath(box, path->subpaths[i]);
    return box;
}

bool GPA_path_is_rectangle(const GPA_Path* path) {
    Corners corners;
    if (!has_records(path) || !for_each_outline(*path, corners) || corners.outlines != 1 || corners.too_many ||
        corners.count != 4) {
        return false;
    }
    const GGO_Point* p = corners.corners;
    // Repeats are gone, so alternating sides along the axes have lengths that are not zero.
    const bool across_first = p[0].y == p[1].y && p[1].x == p[2].x && p[2].y == p[3].y && p[3].x == p[0].x;
    const bool down_first = p[0].x == p[1].x && p[1].y == p[2].y && p[2].x == p[3].x && p[3].y == p[0].y;
    return across_first || down_first;
}

bool GPA_path_is_convex_polygon(const GPA_Path* path, GGO_Box* inner) {
    ConvexityCheck check;
    int outlines = 0;
    struct Counter : OutlineVisitor {
        int* outlines;
        void begin(GGO_Point) { ++*outlines; }
    } counter{{}, &outlines};
    if (!has_records(path) || !inner || !for_each_outline(*path, counter) || outlines != 1) return false;
    for_each_edge(*path, [&](GGO_Point from, GGO_Point to) { check.edge(from, to); });
    const int orientation = check.finish();
    return orientation != 0 && inner_box(*path, orientation, inner);
}

bool GPA_does_path_paint_point(const GPA_Path* path, GGO_Point point) {
    Winding winding{point};
    if (!has_records(path) || !for_each_edge(*path, [&](GGO_Point from, GGO_Point to) { winding.edge(from, to); }))
        return false;
    return winding.on_boundary || winding.winding != 0;
}

void GPA_path_transform_in_place(GPA_Path* path, const GGO_Xform* transform) {
    if (!has_records(path) || !transform) return;
    bool only_lines = true;
    for (uint32_t i = 0; i < path->subpath_count; ++i) {
        transform_subpath(path->subpaths[i], *transform);
        only_lines = only_lines && path->subpaths[i].kind == GPA_LINES;
    }
    path->box = GPA_path_compute_box(path);
    // Convexity and simplicity survive any affine map; the others depend on it.
    const uint32_t flags = GGO_xform_get_flags(transform);
    uint16_t hints = path->flags & (GPA_HINT_CONVEX | GPA_HINT_SIMPLE);
    if (flags != GGO_XFORM_GENERAL) hints |= path->flags & GPA_HINT_RECTANGLE;
    if (flags == GGO_XFORM_IDENTITY) hints |= path->flags & GPA_HINT_PIXEL_ALIGNED;
    if (only_lines) hints |= GPA_HINT_ONLY_STRAIGHTS | GPA_HINT_TIGHT_BOX;
    path->flags = hints;
}

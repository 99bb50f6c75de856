// Flattening: a path of curves becomes a path of lines on the device, none farther from the curve than the
// flatness. Curves are transformed by their control points first, which is exact for affine maps, so the flatness
// is measured where the lines will be drawn.
#include <revorav/path.h>

#include <cmath>

#include "revorav/path/outline.h"
#include "revorav/support/geometry.h"
#include "revorav/support/path_builder.h"

namespace {

using namespace revorav;

// More lines than this for one curve means coordinates far beyond any page.
constexpr double kMostLinesPerCurve = 1 << 16;
constexpr int kDeepestConicSplit = 16;

double length(GGO_Point v) {
    return std::hypot(v.x, v.y);
}

// For a Bezier curve of degree n cut into k equal steps of its parameter, the lines stay within
// n (n - 1) / 8 * max |P[i] - 2 P[i+1] + P[i+2]| / k^2 of the curve. Returns k, or 0 when it passes the bound.
uint32_t steps_for(double degree_factor, double second_difference, double tolerance) {
    const double steps = std::ceil(std::sqrt(degree_factor * second_difference / tolerance));
    if (!(steps <= kMostLinesPerCurve)) return 0;
    return std::max<uint32_t>(1, static_cast<uint32_t>(steps));
}

class Flattener {
public:
    Flattener(PathBuilder& out, const GGO_Xform* transform, double tolerance)
        : out_(out), transform_(transform), tolerance_(tolerance) {}

    GPA_Result subpath(const GPA_Subpath& subpath) {
        if (subpath.closing > GPA_OPEN || path::segment_size(subpath.kind) == 0) return GPA_INVALID;
        const GGO_Point start = transform_ ? map_point(*transform_, subpath.start) : subpath.start;
        if (!is_finite(start)) return GPA_INVALID;
        start_ = current_ = start;
        out_.move_to(start);
        GPA_Result result = segments(subpath);
        if (result == GPA_OK) out_.end_outline(static_cast<GPA_Closing>(subpath.closing));
        return result != GPA_OK ? result : out_.result();
    }

private:
    GPA_Result segments(const GPA_Subpath& s) {
        GPA_Result result = GPA_OK;
        if (s.kind == GPA_STAIRCASE) {
            path::for_each_stair_corner(s, [&](GGO_Point offset) {
                if (result == GPA_OK) result = line(device(offset));
            });
            return result;
        }
        for (uint32_t i = 0; i < s.count && result == GPA_OK; ++i) {
            switch (s.kind) {
                case GPA_LINES: result = line(device(s.points[i])); break;
                case GPA_CUBICS: {
                    const GPA_Cubic& c = s.cubics[i];
                    result = cubic(device(c.control1), device(c.control2), device(c.end));
                    break;
                }
                case GPA_QUADRATICS: {
                    const GPA_Quadratic& q = s.quadratics[i];
                    result = quadratic(device(q.control), device(q.end));
                    break;
                }
                case GPA_CONICS: {
                    const GPA_Conic& c = s.conics[i];
                    if (!(c.weight >= 0) || !std::isfinite(c.weight)) return GPA_INVALID;
                    result = conic(current_, device(c.control), device(c.end), c.weight, 0);
                    break;
                }
            }
        }
        return result;
    }

    // Offsets take the linear part of the transform only.
    GGO_Point device(GGO_Point offset) const {
        return start_ + (transform_ ? map_vector(*transform_, offset) : offset);
    }

    GPA_Result line(GGO_Point to) {
        if (!is_finite(to)) return GPA_INVALID;
        out_.line_to(to);
        current_ = to;
        return out_.result();
    }

    GPA_Result cubic(GGO_Point p1, GGO_Point p2, GGO_Point p3) {
        const GGO_Point p0 = current_;
        if (!is_finite(p1) || !is_finite(p2) || !is_finite(p3)) return GPA_INVALID;
        const double bend = std::max(length(p0 - p1 * 2 + p2), length(p1 - p2 * 2 + p3));
        const uint32_t steps = steps_for(6.0 / 8, bend, tolerance_);
        if (steps == 0) return GPA_TOO_COMPLEX;
        for (uint32_t i = 1; i < steps; ++i) {
            const double t = double(i) / steps, u = 1 - t;
            const GPA_Result result =
                line(p0 * (u * u * u) + p1 * (3 * u * u * t) + p2 * (3 * u * t * t) + p3 * (t * t * t));
            if (result != GPA_OK) return result;
        }
        return line(p3);
    }

    GPA_Result quadratic(GGO_Point p1, GGO_Point p2) {
        const GGO_Point p0 = current_;
        if (!is_finite(p1) || !is_finite(p2)) return GPA_INVALID;
        const uint32_t steps = steps_for(2.0 / 8, length(p0 - p1 * 2 + p2), tolerance_);
        if (steps == 0) return GPA_TOO_COMPLEX;
        for (uint32_t i = 1; i < steps; ++i) {
            const double t = double(i) / steps, u = 1 - t;
            const GPA_Result result = line(p0 * (u * u) + p1 * (2 * u * t) + p2 * (t * t));
            if (result != GPA_OK) return result;
        }
        return line(p2);
    }

    // The arc lies in the triangle of its control points. When the control point lies over the chord, the whole
    // triangle does, and the farthest point from the chord is the shoulder, where the tangent runs parallel to
    // it. Otherwise the control point is the farthest that any point of the triangle can be.
    static double conic_deviation(GGO_Point p0, GGO_Point p1, GGO_Point p2, GGO_Point shoulder) {
        const GGO_Point chord = p2 - p0;
        const double chord_squared = chord.x * chord.x + chord.y * chord.y;
        const GGO_Point lever = p1 - p0;
        const double along = lever.x * chord.x + lever.y * chord.y;
        if (chord_squared > 0 && along >= 0 && along <= chord_squared) {
            const GGO_Point rise = shoulder - p0;
            return std::fabs(chord.x * rise.y - chord.y * rise.x) / std::sqrt(chord_squared);
        }
        if (chord_squared == 0 || along < 0) return length(lever);
        return length(p1 - p2);
    }

    // Halves the arc until each piece is flat; a weight of 0 is the chord itself.
    GPA_Result conic(GGO_Point p0, GGO_Point p1, GGO_Point p2, double weight, int depth) {
        if (!is_finite(p1) || !is_finite(p2)) return GPA_INVALID;
        // The weights are taken as fractions of their sum, so that a great weight cannot overflow.
        const double end_share = 1 / (1 + weight), control_share = weight / (1 + weight);
        const GGO_Point shoulder = (p0 + p2) * (end_share / 2) + p1 * control_share;
        if (weight == 0 || conic_deviation(p0, p1, p2, shoulder) <= tolerance_) return line(p2);
        if (depth == kDeepestConicSplit) return GPA_TOO_COMPLEX;
        // The halves, in the standard form with end weights 1.
        const double half_weight = std::sqrt((1 + weight) / 2);
        const GPA_Result first = conic(p0, p0 * end_share + p1 * control_share, shoulder, half_weight, depth + 1);
        if (first != GPA_OK) return first;
        return conic(shoulder, p1 * control_share + p2 * end_share, p2, half_weight, depth + 1);
    }

    PathBuilder& out_;
    const GGO_Xform* transform_;
    double tolerance_;
    GGO_Point start_{}, current_{};
};

}  // namespace

GPA_Result GPA_path_flatten(const GGO_Xform* transform, const GPA_Path* path, GPA_Path** flat, GMM_Inst* allocator,
                            float flatness) {
    *flat = nullptr;
    if (!(flatness > 0) || !std::isfinite(flatness)) return GPA_INVALID;
    if (transform && !is_finite(*transform)) return GPA_INVALID;
    PathBuilder out(allocator);
    Flattener flattener(out, transform, flatness);
    for (uint32_t i = 0; i < path->subpath_count; ++i) {
        const GPA_Result result = flattener.subpath(path->subpaths[i]);
        if (result != GPA_OK) return result;
    }
    GPA_Path* lines = out.finish();
    if (!lines) return out.result();
    lines->placement = path->placement;
    lines->has_placement = path->has_placement;
    *flat = lines;
    return GPA_OK;
}

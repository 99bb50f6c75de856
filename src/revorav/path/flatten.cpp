// Flattening: a path of curves becomes a path of lines on the device, none farther from the curve than the
// flatness. Curves are transformed by their control points first, which is exact for affine maps, so the flatness
// is measured where the lines will be drawn.
#include <revorav/path.h>

#include <cmath>

#include "revorav/path/curves.h"
#include "revorav/path/outline.h"
#include "revorav/support/geometry.h"
#include "revorav/support/path_builder.h"
#include "revorav/support/path_checks.h"

namespace {

using namespace revorav;

// Turns each source subpath into one outline in the builder. A subpath's segments are mapped to
// device points, cut into lines by the shared curve routines, and every resulting point comes back
// through line(), which moves the current point on. The subpaths must be passed in order, since
// each one opens a new outline in the same builder.
class Flattener {
public:
    Flattener(PathBuilder& out, const GGO_Xform* transform, double tolerance)
        : out_(out), transform_(transform), tolerance_(tolerance) {}

    GPA_Result subpath(const GPA_Subpath& subpath) {
        // Rejecting unknown kinds here is what lets the switch in segments() do without a default
        // case.
        if (subpath.closing > GPA_OPEN || path::segment_size(subpath.kind) == 0) return GPA_INVALID;
        const GGO_Point start = transform_ ? map_point(*transform_, subpath.start) : subpath.start;
        if (!is_finite(start)) return GPA_INVALID;
        start_ = current_ = start;
        out_.move_to(start);
        GPA_Result result = segments(subpath);
        // Comes after the segments because a long outline may have spilled into several builder
        // subpaths, and the closing belongs on the last of them.
        if (result == GPA_OK) out_.end_outline(static_cast<GPA_Closing>(subpath.closing));
        // The builder keeps its first failure, so a failed move_to still surfaces here when the
        // subpath has no segments.
        return result != GPA_OK ? result : out_.result();
    }

private:
    GPA_Result segments(const GPA_Subpath& s) {
        GPA_Result result = GPA_OK;
        if (s.kind == GPA_STAIRCASE) {
            path::for_each_stair_corner(s, [&](GGO_Point offset) {
                // The corner walk cannot be stopped early, so after a failure the remaining
                // corners are passed over and the first error is kept.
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
                    // Written as a negation so that NaN fails too; an infinite weight would make
                    // the control point's share infinity over infinity.
                    if (!(c.weight >= 0) || !std::isfinite(c.weight)) return GPA_INVALID;
                    result = conic(device(c.control), device(c.end), c.weight);
                    break;
                }
            }
        }
        return result;
    }

    // Offsets take the linear part of the transform only.
    GGO_Point device(GGO_Point offset) const {
        // With a scale of 2 and a shift of 10, a start at x = 1 maps to 12 and an offset of 3 to
        // 6, giving 18, just as mapping x = 4 directly would.
        return start_ + (transform_ ? map_vector(*transform_, offset) : offset);
    }

    GPA_Result line(GGO_Point to) {
        if (!is_finite(to)) return GPA_INVALID;
        out_.line_to(to);
        current_ = to;
        return out_.result();
    }

    auto line_to() {
        return [this](GGO_Point to, bool) { return line(to); };
    }

    GPA_Result cubic(GGO_Point p1, GGO_Point p2, GGO_Point p3) {
        if (!is_finite(p1) || !is_finite(p2) || !is_finite(p3)) return GPA_INVALID;
        // The current point is passed by value, so line() can move it while the curve is still
        // being cut. With a bend of 12 and a tolerance of 0.25 the cubic takes sqrt(0.75 * 12 /
        // 0.25) = 6 lines.
        return curves::cubic(current_, p1, p2, p3, tolerance_, line_to());
    }

    GPA_Result quadratic(GGO_Point p1, GGO_Point p2) {
        if (!is_finite(p1) || !is_finite(p2)) return GPA_INVALID;
        return curves::quadratic(current_, p1, p2, tolerance_, line_to());
    }

    GPA_Result conic(GGO_Point p1, GGO_Point p2, double weight) {
        if (!is_finite(p1) || !is_finite(p2)) return GPA_INVALID;
        return curves::conic(current_, p1, p2, weight, tolerance_, line_to());
    }

    PathBuilder& out_;
    const GGO_Xform* transform_;
    double tolerance_;
    GGO_Point start_{}, current_{};
};

}  // namespace

GPA_Result GPA_path_flatten(const GGO_Xform* transform, const GPA_Path* path, GPA_Path** flat, GMM_Inst* allocator,
                            float flatness) {
    if (!flat) return GPA_INVALID;
    *flat = nullptr;
    if (!has_records(path) || !allocator) return GPA_INVALID;
    // A flatness of zero would divide by zero in the step count; the negated test also catches
    // NaN.
    if (!(flatness > 0) || !std::isfinite(flatness)) return GPA_INVALID;
    if (transform && !is_finite(*transform)) return GPA_INVALID;
    PathBuilder out(allocator);
    // Lines keep their count; a curve's lines are not known before it is flattened.
    size_t line_points = 0;
    for (uint32_t i = 0; i < path->subpath_count; ++i) {
        if (path->subpaths[i].kind == GPA_LINES) line_points += path->subpaths[i].count;
    }
    out.reserve(path->subpath_count, line_points);
    if (out.result() != GPA_OK) return out.result();
    Flattener flattener(out, transform, flatness);
    for (uint32_t i = 0; i < path->subpath_count; ++i) {
        const GPA_Result result = flattener.subpath(path->subpaths[i]);
        if (result != GPA_OK) return result;
    }
    GPA_Path* lines = out.finish();
    if (!lines) return out.result();
    // The builder's view carries no placement, so it is copied from the source.
    lines->placement = path->placement;
    lines->has_placement = path->has_placement;
    *flat = lines;
    return GPA_OK;
}

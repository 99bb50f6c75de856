// The box of a stroke in path space: the hull of the path's points, grown by the farthest the pen reaches from the
// centre line. Curves lie within the hull of their control points, so the hull serves them too.
#include <revorav/shape.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "revorav/support/path_checks.h"

namespace {

using namespace revorav;

// The farthest the outline gets from the centre line, in half widths. A mitre within the limit reaches `limit`
// along the bisector; one cut off there adds up to a half width beside it. A square cap's corners are sqrt(2) out.
double reach(const GPA_StrokeParams& stroke) {
    double farthest = 1;
    if ((stroke.flags & GPA_CAP_MASK) == GPA_CAP_SQUARE) farthest = std::numbers::sqrt2;
    const double limit = std::isfinite(stroke.mitre_limit) ? stroke.mitre_limit : 0;
    switch (stroke.flags & GPA_JOIN_MASK) {
        case GPA_JOIN_MITRE: farthest = std::max(farthest, limit); break;
        case GPA_JOIN_CLIPPED_MITRE:
            if (limit > 0) farthest = std::max(farthest, std::hypot(limit, 1.0));
            break;
        default: break;
    }
    return farthest;
}

}  // namespace

GGO_Box GSH_stroked_path_bbox(const GPA_Path* path, const GPA_StrokeParams* stroke) {
    if (!has_records(path) || !stroke || !std::isfinite(stroke->width)) return kEmptyBox;
    GGO_Box hull = kEmptyBox;
    for (uint32_t i = 0; i < path->subpath_count; ++i)
        for_each_point(path->subpaths[i], [&](GGO_Point p) { hull = united(hull, p); });
    if (is_empty(hull)) return hull;
    const double grow = std::abs(stroke->width) / 2 * reach(*stroke);
    return {hull.x0 - grow, hull.y0 - grow, hull.x1 + grow, hull.y1 + grow};
}

// What every reader of a host's path needs before it walks one: whether each subpath's array is there when its
// count says so, a visit of every point, and the check that the records are whole and every number is finite.
#pragma once

#include <revorav/path.h>

#include <cmath>
#include <cstdint>

#include "revorav/support/geometry.h"

namespace revorav {

// Whether the subpath's array is there when it needs one.
inline bool has_points(const GPA_Subpath& subpath) {
    if (subpath.count == 0) return true;
    switch (subpath.kind) {
        case GPA_LINES: return subpath.points;
        case GPA_CUBICS: return subpath.cubics;
        case GPA_QUADRATICS: return subpath.quadratics;
        case GPA_STAIRCASE: return subpath.steps;
        case GPA_CONICS: return subpath.conics;
        default: return false;
    }
}

// Calls `visit` with every point of a subpath in path space, control points and stair corners included.
template <class Visit>
void for_each_point(const GPA_Subpath& subpath, Visit&& visit) {
    const GGO_Point start = subpath.start;
    visit(start);
    switch (subpath.kind) {
        case GPA_LINES:
            for (uint32_t i = 0; i < subpath.count; ++i) visit(start + subpath.points[i]);
            break;
        case GPA_CUBICS:
            for (uint32_t i = 0; i < subpath.count; ++i) {
                const GPA_Cubic& cubic = subpath.cubics[i];
                for (GGO_Point p : {cubic.control1, cubic.control2, cubic.end}) visit(start + p);
            }
            break;
        case GPA_QUADRATICS:
            for (uint32_t i = 0; i < subpath.count; ++i) {
                for (GGO_Point p : {subpath.quadratics[i].control, subpath.quadratics[i].end}) visit(start + p);
            }
            break;
        case GPA_CONICS:
            for (uint32_t i = 0; i < subpath.count; ++i) {
                for (GGO_Point p : {subpath.conics[i].control, subpath.conics[i].end}) visit(start + p);
            }
            break;
        case GPA_STAIRCASE: {
            GGO_Point at = start;
            const double down = subpath.downwards ? 1 : -1;
            for (uint32_t i = 0; i < subpath.count; ++i) {
                at.y += down * subpath.steps[i].dy;
                visit(at);
                at.x += subpath.steps[i].dx;
                visit(at);
            }
            break;
        }
        default: break;
    }
}

// Whether every array that the path's counts promise is there: what a walk of its records needs. A subpath of an
// unknown kind is read by nobody, so it promises nothing.
inline bool has_records(const GPA_Path* path) {
    if (!path) return false;
    if (path->subpath_count > 0 && !path->subpaths) return false;
    for (uint32_t i = 0; i < path->subpath_count; ++i) {
        const GPA_Subpath& subpath = path->subpaths[i];
        if (subpath.kind <= GPA_CONICS && !has_points(subpath)) return false;
    }
    return true;
}

// GPA_OK, or GPA_INVALID when a count has no array behind it, a kind or closing is unknown, or a point (taken
// from its subpath's start, so that an offset that overflows counts) or a conic's weight is not a finite number.
inline GPA_Result check_path(const GPA_Path& path) {
    if (path.subpath_count > 0 && !path.subpaths) return GPA_INVALID;
    for (uint32_t i = 0; i < path.subpath_count; ++i) {
        const GPA_Subpath& subpath = path.subpaths[i];
        if (subpath.kind > GPA_CONICS || subpath.closing > GPA_OPEN || !has_points(subpath)) return GPA_INVALID;
        bool finite = true;
        for_each_point(subpath, [&](GGO_Point p) { finite = finite && is_finite(p); });
        if (subpath.kind == GPA_CONICS) {
            for (uint32_t k = 0; k < subpath.count; ++k) {
                const double weight = subpath.conics[k].weight;
                finite = finite && std::isfinite(weight) && weight > 0;
            }
        }
        if (!finite) return GPA_INVALID;
    }
    return GPA_OK;
}

}  // namespace revorav

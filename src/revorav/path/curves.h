// Curves cut into lines that stay within a tolerance of them: the one subdivision that the flattener (on the device)
// and the stroker (in path space) share. Each routine hands the points after the curve's start to `point`, the end
// last, and stops at the first result that is not GPA_OK.
#pragma once

#include <revorav/path.h>

#include <algorithm>
#include <cmath>

#include "revorav/support/geometry.h"

namespace revorav::curves {

// More lines than this for one curve means coordinates far beyond any page.
inline constexpr double kMostLinesPerCurve = 1 << 16;
inline constexpr int kDeepestConicSplit = 16;

// For a Bezier curve of degree n cut into k equal steps of its parameter, the lines stay within
// n (n - 1) / 8 * max |P[i] - 2 P[i+1] + P[i+2]| / k^2 of the curve. Returns k, or 0 when it passes the bound.
inline uint32_t steps_for(double degree_factor, double second_difference, double tolerance) {
    const double steps = std::ceil(std::sqrt(degree_factor * second_difference / tolerance));
    if (!(steps <= kMostLinesPerCurve)) return 0;
    return std::max<uint32_t>(1, static_cast<uint32_t>(steps));
}

// `point(p, interior)`: `interior` is false only for the curve's end.
template <class Point>
GPA_Result cubic(GGO_Point p0, GGO_Point p1, GGO_Point p2, GGO_Point p3, double tolerance, Point&& point) {
    const double bend = std::max(std::hypot((p0 - p1 * 2 + p2).x, (p0 - p1 * 2 + p2).y),
                                 std::hypot((p1 - p2 * 2 + p3).x, (p1 - p2 * 2 + p3).y));
    const uint32_t steps = steps_for(6.0 / 8, bend, tolerance);
    if (steps == 0) return GPA_TOO_COMPLEX;
    for (uint32_t i = 1; i < steps; ++i) {
        const double t = double(i) / steps, u = 1 - t;
        const GPA_Result result =
            point(p0 * (u * u * u) + p1 * (3 * u * u * t) + p2 * (3 * u * t * t) + p3 * (t * t * t), true);
        if (result != GPA_OK) return result;
    }
    return point(p3, false);
}

template <class Point>
GPA_Result quadratic(GGO_Point p0, GGO_Point p1, GGO_Point p2, double tolerance, Point&& point) {
    const GGO_Point bend = p0 - p1 * 2 + p2;
    const uint32_t steps = steps_for(2.0 / 8, std::hypot(bend.x, bend.y), tolerance);
    if (steps == 0) return GPA_TOO_COMPLEX;
    for (uint32_t i = 1; i < steps; ++i) {
        const double t = double(i) / steps, u = 1 - t;
        const GPA_Result result = point(p0 * (u * u) + p1 * (2 * u * t) + p2 * (t * t), true);
        if (result != GPA_OK) return result;
    }
    return point(p2, false);
}

namespace detail {

// The arc lies in the triangle of its control points. When the control point lies over the chord, the whole
// triangle does, and the farthest point from the chord is the shoulder, where the tangent runs parallel to it.
// Otherwise the control point is the farthest that any point of the triangle can be.
inline double conic_deviation(GGO_Point p0, GGO_Point p1, GGO_Point p2, GGO_Point shoulder) {
    const GGO_Point chord = p2 - p0;
    const double chord_squared = chord.x * chord.x + chord.y * chord.y;
    const GGO_Point lever = p1 - p0;
    const double along = lever.x * chord.x + lever.y * chord.y;
    if (chord_squared > 0 && along >= 0 && along <= chord_squared) {
        const GGO_Point rise = shoulder - p0;
        return std::fabs(chord.x * rise.y - chord.y * rise.x) / std::sqrt(chord_squared);
    }
    if (chord_squared == 0 || along < 0) return std::hypot(lever.x, lever.y);
    return std::hypot((p1 - p2).x, (p1 - p2).y);
}

template <class Point>
GPA_Result conic(GGO_Point p0, GGO_Point p1, GGO_Point p2, double weight, double tolerance, bool interior_end,
                 int depth, Point& point) {
    // The weights are taken as fractions of their sum, so that a great weight cannot overflow.
    const double end_share = 1 / (1 + weight), control_share = weight / (1 + weight);
    const GGO_Point shoulder = (p0 + p2) * (end_share / 2) + p1 * control_share;
    if (weight == 0 || conic_deviation(p0, p1, p2, shoulder) <= tolerance) return point(p2, interior_end);
    if (depth == kDeepestConicSplit) return GPA_TOO_COMPLEX;
    // The halves, in the standard form with end weights 1.
    const double half_weight = std::sqrt((1 + weight) / 2);
    const GPA_Result first =
        conic(p0, p0 * end_share + p1 * control_share, shoulder, half_weight, tolerance, true, depth + 1, point);
    if (first != GPA_OK) return first;
    return conic(shoulder, p1 * control_share + p2 * end_share, p2, half_weight, tolerance, interior_end, depth + 1,
                 point);
}

}  // namespace detail

// Halves the arc until each piece is flat; a weight of 0 is the chord itself. The weight must not be negative.
template <class Point>
GPA_Result conic(GGO_Point p0, GGO_Point p1, GGO_Point p2, double weight, double tolerance, Point&& point) {
    return detail::conic(p0, p1, p2, weight, tolerance, false, 0, point);
}

}  // namespace revorav::curves

// Inline arithmetic on points, boxes and transforms.
#pragma once

#include <revorav/geometry.h>

#include <algorithm>
#include <cmath>
#include <optional>

constexpr GGO_Point operator+(GGO_Point p, GGO_Point q) {
    return {p.x + q.x, p.y + q.y};
}
constexpr GGO_Point operator-(GGO_Point p, GGO_Point q) {
    return {p.x - q.x, p.y - q.y};
}
constexpr GGO_Point operator*(GGO_Point p, double scale) {
    return {p.x * scale, p.y * scale};
}
constexpr bool operator==(GGO_Point p, GGO_Point q) {
    return p.x == q.x && p.y == q.y;
}

namespace revorav {

inline constexpr GGO_Xform kIdentity{1, 0, 0, 1, 0, 0};
// Inverted on both axes, so is_empty() holds and united() ignores it, which makes it the seed for
// growing a box. All zeros would be the single point at the origin.
inline constexpr GGO_Box kEmptyBox{1, 1, -1, -1};

constexpr GGO_Xform translation(double x, double y) {
    return {1, 0, 0, 1, x, y};
}

constexpr GGO_Xform scaling(double x, double y) {
    return {x, 0, 0, y, 0, 0};
}

// Leaves out e and f, as fits a difference of two points, which moving both does not change.
constexpr GGO_Point map_vector(const GGO_Xform& m, GGO_Point p) {
    return {m.a * p.x + m.c * p.y, m.b * p.x + m.d * p.y};
}

constexpr GGO_Point map_point(const GGO_Xform& m, GGO_Point p) {
    return map_vector(m, p) + GGO_Point{m.e, m.f};
}

inline GGO_Box map_box(const GGO_Xform& m, const GGO_Box& box) {
    return GGO_xform_apply_to_box(&m, &box);
}

// `first` followed by `second`.
constexpr GGO_Xform concat(const GGO_Xform& first, const GGO_Xform& second) {
    // The two axes map as vectors and the origin as a point, so the second translation counts
    // once. Scaling by 2, then moving x by 5, takes x = 1 to 7; the other order gives 12.
    const GGO_Point x = map_vector(second, {first.a, first.b});
    const GGO_Point y = map_vector(second, {first.c, first.d});
    const GGO_Point origin = map_point(second, {first.e, first.f});
    return {x.x, x.y, y.x, y.y, origin.x, origin.y};
}

constexpr double determinant(const GGO_Xform& m) {
    return m.a * m.d - m.b * m.c;
}

// None when the determinant is 0, not finite, or smaller in magnitude than `least`.
inline std::optional<GGO_Xform> inverse(const GGO_Xform& m, double least = 0) {
    const double det = determinant(m);
    // NaN passes the comparison with 0, so the finite test has to catch it.
    if (det == 0 || !std::isfinite(det) || std::abs(det) < least) return std::nullopt;
    // {2, 0, 0, 4, 6, 8} has determinant 8 and gives {0.5, 0, 0, 0.25, -3, -2}: (1, 1) maps to (8,
    // 12) and back.
    return GGO_Xform{
        m.d / det, -m.b / det, -m.c / det, m.a / det, (m.c * m.f - m.d * m.e) / det, (m.b * m.e - m.a * m.f) / det};
}

inline bool is_finite(GGO_Point p) {
    return std::isfinite(p.x) && std::isfinite(p.y);
}

inline bool is_finite(const GGO_Xform& m) {
    return is_finite(GGO_Point{m.a, m.b}) && is_finite(GGO_Point{m.c, m.d}) && is_finite(GGO_Point{m.e, m.f});
}

// These serve GGO_Box and GGO_IntBox alike. Boxes include their far sides.
template <class Box>
constexpr bool is_empty(const Box& box) {
    // Strictly less, so a box with x0 == x1 still holds its one column.
    return box.x1 < box.x0 || box.y1 < box.y0;
}

template <class Box>
constexpr Box intersection(const Box& p, const Box& q) {
    // Boxes apart give an inverted result: x ranges 0 to 4 and 6 to 9 give 6 to 4, which
    // is_empty() recognises.
    return {std::max(p.x0, q.x0), std::max(p.y0, q.y0), std::min(p.x1, q.x1), std::min(p.y1, q.y1)};
}

template <class Box>
constexpr Box united(const Box& p, const Box& q) {
    // Without these tests the corners of an empty box would count: kEmptyBox with {5, 5, 9, 9}
    // would give {1, 1, 9, 9}.
    if (is_empty(p)) return q;
    if (is_empty(q)) return p;
    return {std::min(p.x0, q.x0), std::min(p.y0, q.y0), std::max(p.x1, q.x1), std::max(p.y1, q.y1)};
}

template <class Box>
constexpr bool meets(const Box& p, const Box& q) {
    // Boxes that share just an edge or a corner meet.
    return !is_empty(intersection(p, q));
}

template <class Box>
constexpr bool contains(const Box& outer, const Box& inner) {
    // An empty `inner` gets no special treatment: {0, 0, 2, 2} contains kEmptyBox, but {5, 5, 9,
    // 9} does not.
    return outer.x0 <= inner.x0 && outer.y0 <= inner.y0 && outer.x1 >= inner.x1 && outer.y1 >= inner.y1;
}

constexpr GGO_Box united(const GGO_Box& box, GGO_Point p) {
    return united(box, GGO_Box{p.x, p.y, p.x, p.y});
}

constexpr GGO_Box to_box(const GGO_IntBox& box) {
    return {double(box.x0), double(box.y0), double(box.x1), double(box.y1)};
}

}  // namespace revorav

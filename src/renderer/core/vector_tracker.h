// The x tracker that every vector-based edge kind shares: an exact quotient-and-remainder stepper over one segment
// of (dy, dx), which costs two divisions a segment and an addition a line.
//
// The five vector kinds differ only in where a row is sampled (its top or its bottom) and in how the exact crossing
// X (in 1/16 pixel) is rounded to a column. The tracker holds V = X / 16 + K + (H + bias / dy) / 16 exactly, and the
// column is floor(V):
//   gdi_0    ceil(X / 16)                          row top     K 1  H 0  bias -1         C 15
//   gdi_90   floor(X / 16), less 1 when whole, dx<0 row top     K 0  H 0  bias -1 if dx<0  C 0
//   gdi_180  floor(X / 16)                         row bottom  K 0  H 0  bias 0          C 0
//   gdi_270  ceil(X / 16), more 1 when whole, dx<0  row bottom  K 1  H 0  bias -1 if dx>=0 C 15
//   wendral  floor(X / 16 + 1/2)                   row top     K 0  H 8  bias 0          C 8
// where C rounds a vertical segment's x without the division.
#pragma once

#include <climits>
#include <cstdint>

#include "renderer/core/edge_tracking.h"

namespace velk {

enum class SegmentRead { step, end, invalid };

// Reads the next (dy, dx) of the edge's data. At the end, or on damaged data (recorded and counted), `ended` is set.
SegmentRead read_pair(SO_Inst& instance, SOET_VectorEdge& edge, int32_t& dy, int32_t& dx);

struct VectorRuleValues {
    bool row_bottom;
    int32_t k;
    int32_t h;
    int32_t c;
    int32_t bias_dx_negative;
    int32_t bias_dx_positive;  // dx >= 0
};

template <SOET_Kind K>
struct VectorRule;
template <>
struct VectorRule<SOET_Kind::gdi_0> {
    static constexpr VectorRuleValues v{false, 1, 0, 15, -1, -1};
};
template <>
struct VectorRule<SOET_Kind::gdi_90> {
    static constexpr VectorRuleValues v{false, 0, 0, 0, -1, 0};
};
template <>
struct VectorRule<SOET_Kind::gdi_180> {
    static constexpr VectorRuleValues v{true, 0, 0, 0, 0, 0};
};
template <>
struct VectorRule<SOET_Kind::gdi_270> {
    static constexpr VectorRuleValues v{true, 1, 0, 15, 0, -1};
};
template <>
struct VectorRule<SOET_Kind::wendral> {
    static constexpr VectorRuleValues v{false, 0, 8, 8, 0, 0};
};

// The column of a vector edge that is loaded but not yet tracked.
constexpr int32_t vector_start_pixel(SOET_Kind kind, int32_t x) {
    switch (kind) {
        case SOET_Kind::gdi_0:
        case SOET_Kind::gdi_270: return (x + 15) >> 4;
        case SOET_Kind::wendral: return (x + 8) >> 4;
        default: return x >> 4;
    }
}

// The error is never negative, so the column is the whole part itself.
inline void tracker_pixel(SOET_VectorEdge& edge) {
    edge.base.x = edge.dda_int;
}

// Moves a whole step of `dy` from the error to the whole part until the error is 0 to dy - 1: a division by dy that
// rounds down, where C++ rounds toward 0.
template <class Whole>
void floor_carry(Whole& whole, int64_t& error, int32_t dy) {
    if (error >= dy || error <= -dy) {
        whole += static_cast<Whole>(error / dy);
        error %= dy;
    }
    if (error < 0) {
        error += dy;
        --whole;
    }
}

// Sets the tracker up for the segment (dy > 0, dx) that starts at anchor_x, `t` sixteenths below the reference line
// (the top of the row it is set up for). A t of many rows sets it up straight for a row far below the start.
template <class Rule>
void tracker_setup(SOET_VectorEdge& edge, int32_t dy, int32_t dx, int64_t t) {
    constexpr VectorRuleValues r = Rule::v;
    const int32_t x0 = edge.anchor_x;
    edge.seg_dy = dy;
    edge.carry_at = dx == 0 ? INT32_MAX : dy;
    if (dx == 0) {
        edge.dda_quot = edge.dda_rem = 0;
        edge.dda_frac = 0;
        const int32_t v = x0 + r.c;
        edge.dda_int = v >> 4;
        edge.dda_err = v & 15;
    } else {
        int32_t quot = dx / dy;
        int64_t rem = dx % dy;
        floor_carry(quot, rem, dy);
        edge.dda_quot = quot;
        edge.dda_rem = static_cast<int32_t>(rem);
        const int64_t bias = dx < 0 ? r.bias_dx_negative : r.bias_dx_positive;
        const int64_t n = int64_t{(x0 & 15) + r.h} * dy - (t - (r.row_bottom ? 16 : 0)) * dx + bias;
        edge.dda_frac = static_cast<uint8_t>(n & 15);
        int64_t err = n >> 4;
        int64_t whole = (x0 >> 4) + r.k;
        floor_carry(whole, err, dy);
        edge.dda_int = static_cast<int32_t>(whole);
        edge.dda_err = static_cast<int32_t>(err);
    }
    tracker_pixel(edge);
}

// One line further on the same segment. The quotient and the remainder are those of a division of dx by dy that
// rounds down, so the remainder, like the error, is 0 to dy - 1, whatever the sign of dx: their sum carries a column
// up at dy, once at most, and never down. A vertical segment never carries: its error holds the sub-pixel x, 0 to 15,
// which may be dy or more, and its carry_at is out of reach.
inline void tracker_step(SOET_VectorEdge& edge) {
    --edge.rows_left;
    const int32_t err = edge.dda_err + edge.dda_rem;
    const int32_t carry = int32_t{err >= edge.carry_at};
    edge.dda_err = err - carry * edge.seg_dy;
    edge.dda_int += edge.dda_quot + carry;
    tracker_pixel(edge);
}

// n lines further on the same segment (back for n < 0), with one multiplication.
inline void tracker_jump(SOET_VectorEdge& edge, int32_t n) {
    edge.dda_int += edge.dda_quot * n;
    if (edge.dda_rem != 0) {
        int64_t err = int64_t{n} * edge.dda_rem + edge.dda_err;
        floor_carry(edge.dda_int, err, edge.seg_dy);
        edge.dda_err = static_cast<int32_t>(err);
    }
    tracker_pixel(edge);
}

// Moves to the segment that serves the line whose reference line the edge's position lies `c` sixteenths below
// (c <= 0 at a row top), consuming segments that end before the sample. Sets `ended` when the data runs out.
template <class Rule>
void tracker_transition(SO_Inst& instance, SOET_VectorEdge& edge, int64_t c) {
    constexpr int64_t kLastUnserved = Rule::v.row_bottom ? 15 : 0;
    int64_t t = c;
    int32_t dy = 0;
    int32_t dx = 0;
    int32_t pending_dx = 0;  // the pair consumed last moves the anchor before the next is read
    while (c <= kLastUnserved) {
        t = c;
        edge.anchor_x += pending_dx;
        if (read_pair(instance, edge, dy, dx) != SegmentRead::step) return;
        c += dy;
        pending_dx = dx;
    }
    const int64_t rows = Rule::v.row_bottom ? c >> 4 : (c + 15) >> 4;
    tracker_setup<Rule>(edge, dy, dx, t);
    edge.anchor_x += dx;
    edge.rows_left = static_cast<int32_t>(rows);
    edge.y_offset = static_cast<int8_t>(c - 16 * rows);
    --edge.rows_left;
}

}  // namespace velk

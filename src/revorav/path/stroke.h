// The stroker's stages. stroke.cpp reads the parameters and turns each outline of the path into a centre line of
// path-space corners; dash.cpp cuts a centre line into dashes; stroke_outline.cpp widens centre lines (or keeps
// them, for a thin stroke) and hands them out, mapped to the device, in pieces. Everything they hold comes from the
// caller's allocator.
#pragma once

#include <revorav/path.h>

#include <cmath>
#include <cstdint>

#include "revorav/support/geometry.h"
#include "revorav/support/path_builder.h"
#include "revorav/support/path_checks.h"
#include "revorav/support/vector.h"

namespace revorav::stroker {

constexpr double dot(GGO_Point p, GGO_Point q) {
    return p.x * q.x + p.y * q.y;
}

constexpr double cross(GGO_Point p, GGO_Point q) {
    return p.x * q.y - p.y * q.x;
}

inline double length(GGO_Point p) {
    return std::hypot(p.x, p.y);
}

enum class Cap : uint8_t { butt, round, square };
enum class Join : uint8_t { mitre, round, bevel, clipped_mitre };

// A corner of a centre line, in path space. `direction` is the unit direction of the segment that leaves the corner;
// at the end of an open line, or at a lone corner, it is the one that arrives (or, for a lone point, any).
struct Vertex {
    GGO_Point point;
    GGO_Point direction;
    bool smooth;  // inside a curve, where the stroke is joined round whatever its join
};

struct Polyline {
    const Vertex* vertices;
    size_t count;
    bool closed;  // a segment runs from the last corner back to the first
};

// The shape of the pen and of its ends, in path space.
struct Style {
    double half_width;
    Cap cap;
    Join join;
    double mitre_limit;  // the longest mitre, as a multiple of the width
    // +1 or -1: the side of a centre line that is walked first, chosen so that every outline on the device runs
    // the same way round.
    double side;
    // The largest angle between corners of a round join or cap, radians, so that the device stays within flatness.
    double arc_step;
};

// The most work that one stroke may do, counted in corners, dash ends and device points.
class Budget {
public:
    explicit Budget(uint64_t units) : left_(units) {}
    [[nodiscard]] bool spend(uint64_t units = 1) {
        if (units > left_) return false;
        left_ -= units;
        return true;
    }

private:
    uint64_t left_;
};

struct Delivery {
    GPA_StrokePieceFn consume;
    void* context;
    uint32_t family;
    bool thin;
};

// Maps path-space outlines to the device and hands them out in pieces of whole outlines.
class PieceWriter {
public:
    PieceWriter(GMM_Inst* allocator, const GGO_Xform& transform, const Delivery& delivery, Budget& budget)
        : builder_(allocator), transform_(transform), delivery_(delivery), budget_(budget) {}

    bool thin() const { return delivery_.thin; }
    // Room for about as many more device points.
    void reserve(size_t points) { builder_.reserve(1, points); }

    void move_to(GGO_Point point);
    void line_to(GGO_Point point);
    // A line of no length, which a thin stroke draws as a dot.
    void dot(GGO_Point point);
    // A closed outline drops a last point that returns to its first. May hand out a piece.
    [[nodiscard]] GPA_Result end_outline(GPA_Closing closing);
    // Hands out what is left.
    [[nodiscard]] GPA_Result finish();

private:
    void count_point();
    // The last point waits, so that a closed outline can drop it when it returns to the first.
    void flush_pending();
    [[nodiscard]] GPA_Result deliver();

    PathBuilder builder_;
    GGO_Xform transform_;
    Delivery delivery_;
    Budget& budget_;
    GGO_Point first_{}, last_{}, pending_{};
    bool has_pending_ = false;
    size_t points_ = 0;  // in the piece so far
    GPA_Result result_ = GPA_OK;
};

// Draws one centre line, or a dot for a line of one corner (nothing under butt caps).
[[nodiscard]] GPA_Result draw_polyline(const Polyline& line, const Style& style, PieceWriter& writer);

struct DashPattern {
    const float* lengths;
    uint32_t count;  // an odd count is walked twice, so that dashes and gaps take turns
    double phase;    // where the pattern starts, within [0, total)
};

// Cuts each centre line into dashes and draws them. The pattern restarts with each line. On a closed line, a dash
// that runs through the start point is drawn as one, with the join there.
class Dasher {
public:
    Dasher(GMM_Inst* allocator, const DashPattern& pattern) : pattern_(pattern), dash_(allocator), first_(allocator) {}

    [[nodiscard]] GPA_Result draw(const Polyline& line, const Style& style, PieceWriter& writer, Budget& budget);

private:
    DashPattern pattern_;
    Vector<Vertex> dash_;
    Vector<Vertex> first_;
};

}  // namespace revorav::stroker

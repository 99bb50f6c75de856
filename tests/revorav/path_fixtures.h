// Paths for tests, built from vectors, and plain models of what their outlines are.
#pragma once

#include <revorav/path.h>

#include <cmath>
#include <memory>
#include <vector>

namespace test {

// Each segment array lives in its own shared heap vector, so the raw pointers in the subpaths stay
// good while more are added or the TestPath is moved. A copied TestPath shares those arrays with
// its source, so transforming one in place changes the points of both.
class TestPath {
public:
    // The element type selects which pointer is set, while kind is stored as given; the caller has
    // to make the two agree. The count is kept in 16 bits, so at most 65535 segments fit.
    template <class Segment>
    TestPath& add(GGO_Point start, uint8_t kind, std::vector<Segment> segments, uint8_t closing = GPA_CLOSED,
                  bool downwards = false) {
        auto held = std::make_shared<std::vector<Segment>>(std::move(segments));
        held_.push_back(held);
        GPA_Subpath subpath{};
        subpath.start = start;
        subpath.kind = kind;
        subpath.closing = closing;
        subpath.count = static_cast<uint16_t>(held->size());
        subpath.downwards = downwards;
        if constexpr (std::is_same_v<Segment, GGO_Point>) subpath.points = held->data();
        if constexpr (std::is_same_v<Segment, GPA_Cubic>) subpath.cubics = held->data();
        if constexpr (std::is_same_v<Segment, GPA_Quadratic>) subpath.quadratics = held->data();
        if constexpr (std::is_same_v<Segment, GPA_Conic>) subpath.conics = held->data();
        if constexpr (std::is_same_v<Segment, GPA_Step>) subpath.steps = held->data();
        subpaths_.push_back(subpath);
        return *this;
    }

    TestPath& lines(GGO_Point start, std::vector<GGO_Point> offsets, uint8_t closing = GPA_CLOSED) {
        return add(start, GPA_LINES, std::move(offsets), closing);
    }

    // A polygon from absolute corners.
    TestPath& polygon(const std::vector<GGO_Point>& corners, uint8_t closing = GPA_CLOSED) {
        // Offsets are measured from the first corner, not from the previous one: (1,1), (5,1),
        // (5,3) give (4,0) and (4,2). At least one corner is needed.
        std::vector<GGO_Point> offsets;
        for (size_t i = 1; i < corners.size(); ++i) {
            offsets.push_back({corners[i].x - corners[0].x, corners[i].y - corners[0].y});
        }
        return lines(corners[0], offsets, closing);
    }

    // Rebuilds the path on each call, which drops any flags, placement or box set on it before.
    // Call it again after adding a subpath, since the subpath array may have moved.
    GPA_Path& path(uint16_t flags = 0) {
        path_ = {};
        path_.subpath_count = static_cast<uint16_t>(subpaths_.size());
        path_.flags = flags;
        path_.subpaths = subpaths_.data();
        path_.box = GPA_path_compute_box(&path_);
        return path_;
    }

    std::vector<GPA_Subpath>& subpaths() { return subpaths_; }

private:
    std::vector<std::shared_ptr<void>> held_;
    std::vector<GPA_Subpath> subpaths_;
    GPA_Path path_{};
};

// Absolute vertices of a subpath of lines or stairs, its start first.
inline std::vector<GGO_Point> vertices_of(const GPA_Subpath& subpath) {
    std::vector<GGO_Point> vertices{subpath.start};
    double x = 0, y = 0;
    for (uint32_t i = 0; i < subpath.count; ++i) {
        // Stairs add up from step to step, vertical part first, and give two vertices each. From
        // (40,40) downwards, the step dy 3, dx -2 gives (40,43) and (38,43).
        if (subpath.kind == GPA_STAIRCASE) {
            y += (subpath.downwards ? 1 : -1) * subpath.steps[i].dy;
            vertices.push_back({subpath.start.x + x, subpath.start.y + y});
            x += subpath.steps[i].dx;
            vertices.push_back({subpath.start.x + x, subpath.start.y + y});
        } else {
            vertices.push_back({subpath.start.x + subpath.points[i].x, subpath.start.y + subpath.points[i].y});
        }
    }
    return vertices;
}

// The outlines of a path as closed polygons; continuing subpaths join the next one.
inline std::vector<std::vector<GGO_Point>> outlines_of(const GPA_Path& path) {
    std::vector<std::vector<GGO_Point>> outlines;
    bool open = false;
    for (uint32_t i = 0; i < path.subpath_count; ++i) {
        // A new polygon starts only if the previous subpath did not continue. The start of a
        // continuing piece is kept, so a shared joint appears twice.
        if (!open) outlines.emplace_back();
        for (GGO_Point vertex : vertices_of(path.subpaths[i])) outlines.back().push_back(vertex);
        open = path.subpaths[i].closing == GPA_CONTINUES;
    }
    return outlines;
}

inline double distance_to_segment(GGO_Point p, GGO_Point a, GGO_Point b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double squared = dx * dx + dy * dy;
    // A segment of no length would divide by zero; t = 0 then measures the distance to a.
    double t = squared > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / squared : 0;
    t = std::fmax(0, std::fmin(1, t));
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

}  // namespace test

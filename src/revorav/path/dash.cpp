// Dashing. Lengths are measured along the centre line in path space, curves by their flattened corners. A dash or
// gap that ends exactly at a corner ends there, so the dash gets a cap rather than the join; a dash of no length is
// a dot that faces along its segment.
#include <algorithm>
#include <cmath>
#include <utility>

#include "revorav/path/stroke.h"

namespace revorav::stroker {

namespace {

struct State {
    uint32_t index;    // into the pattern walked twice when its count is odd
    double remaining;  // of the current dash or gap
    bool on() const { return index % 2 == 0; }
};

uint32_t walked_count(const DashPattern& pattern) {
    return pattern.count % 2 ? 2 * pattern.count : pattern.count;
}

double length_at(const DashPattern& pattern, uint32_t index) {
    return pattern.lengths[index % pattern.count];
}

}  // namespace

GPA_Result Dasher::draw(const Polyline& line, const Style& style, PieceWriter& writer, Budget& budget) {
    const uint32_t walked = walked_count(pattern_);
    // The phase lies within one walk of the pattern; rounding may leave it a hair beyond the last length.
    State state{0, length_at(pattern_, 0)};
    double phase = pattern_.phase;
    for (uint32_t i = 0; i < walked && phase > 0 && phase >= state.remaining; ++i) {
        phase -= state.remaining;
        state.index = (state.index + 1) % walked;
        state.remaining = length_at(pattern_, state.index);
    }
    state.remaining -= std::min(phase, state.remaining);

    if (line.count == 1) return state.on() ? draw_polyline(line, style, writer) : GPA_OK;

    dash_.clear();
    first_.clear();
    // On a closed line, the dash that starts at the start point waits for the one that ends there.
    bool first_open = line.closed && state.on();
    bool first_kept = false;
    auto add = [&](Vertex vertex) {
        if (!dash_.empty() && dash_.back().point == vertex.point) return true;
        return dash_.push_back(vertex);
    };
    auto end_dash = [&]() -> GPA_Result {
        if (first_open) {
            first_open = false;
            first_kept = true;
            std::swap(dash_, first_);
            dash_.clear();
            return GPA_OK;
        }
        return draw_polyline({dash_.data(), dash_.size(), false}, style, writer);
    };

    if (state.on() && !add(line.vertices[0])) return GPA_NO_MEMORY;
    const size_t segments = line.closed ? line.count : line.count - 1;
    for (size_t k = 0; k < segments; ++k) {
        const Vertex& from = line.vertices[k];
        const Vertex& to = line.vertices[(k + 1) % line.count];
        const GGO_Point d = from.direction;
        const GGO_Point step = to.point - from.point;
        const double length = std::hypot(step.x, step.y);
        if (state.on() && !dash_.empty()) dash_.back().direction = d;
        double at = 0;
        while (state.remaining <= length - at) {
            at += state.remaining;
            const GGO_Point point = at >= length ? to.point : from.point + d * at;
            if (state.on()) {
                if (!add({point, d, false})) return GPA_NO_MEMORY;
                if (GPA_Result result = end_dash(); result != GPA_OK) return result;
            } else {
                dash_.clear();
                if (!add({point, d, false})) return GPA_NO_MEMORY;
            }
            state.index = (state.index + 1) % walked;
            state.remaining = length_at(pattern_, state.index);
            if (!budget.spend()) return GPA_TOO_COMPLEX;
        }
        state.remaining -= length - at;
        if (state.on() && !add({to.point, d, to.smooth})) return GPA_NO_MEMORY;
    }

    if (!state.on()) return first_kept ? draw_polyline({first_.data(), first_.size(), false}, style, writer) : GPA_OK;
    if (first_open) return draw_polyline(line, style, writer);  // one dash covers the whole line
    if (first_kept) {
        // The last dash reached the start point: it goes on through the join there into the first.
        dash_.back().direction = first_[0].direction;
        for (size_t i = 1; i < first_.size(); ++i) {
            if (!add(first_[i])) return GPA_NO_MEMORY;
        }
        return draw_polyline({dash_.data(), dash_.size(), false}, style, writer);
    }
    // A dash that begins at the very end of an open line is still a dot.
    return draw_polyline({dash_.data(), dash_.size(), false}, style, writer);
}

}  // namespace revorav::stroker

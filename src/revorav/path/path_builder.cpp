#include "revorav/support/path_builder.h"

#include <cstring>
#include <new>

#include "revorav/support/geometry.h"
#include "revorav/support/numeric.h"

namespace revorav {

void PathBuilder::move_to(GGO_Point point) {
    if (result_ != GPA_OK) return;
    if (!is_finite(point)) {
        result_ = GPA_INVALID;
    } else if (subpaths_.size() >= GPA_MAX_SUBPATHS) {
        result_ = GPA_TOO_COMPLEX;
    } else if (!subpaths_.push_back({.start = point, .kind = GPA_LINES, .closing = GPA_CLOSED, .count = 0})) {
        result_ = GPA_NO_MEMORY;
    }
}

void PathBuilder::line_to(GGO_Point point) {
    if (result_ != GPA_OK) return;
    if (subpaths_.empty() || subpaths_.back().count == GPA_MAX_SEGMENTS) {
        // A full subpath continues into the next one, whose start is this point: the continuing line reaches it.
        if (!subpaths_.empty()) subpaths_.back().closing = GPA_CONTINUES;
        move_to(point);
        return;
    }
    if (!is_finite(point)) {
        result_ = GPA_INVALID;
        return;
    }
    GPA_Subpath& subpath = subpaths_.back();
    if (!points_.push_back(point - subpath.start)) {
        result_ = GPA_NO_MEMORY;
        return;
    }
    ++subpath.count;
}

void PathBuilder::end_outline(GPA_Closing closing) {
    if (result_ == GPA_OK && !subpaths_.empty()) subpaths_.back().closing = closing;
}

GPA_Path PathBuilder::view() {
    GGO_Box box = kEmptyBox;
    GGO_Point* points = points_.data();
    for (GPA_Subpath& subpath : subpaths_) {
        subpath.points = points;
        box = united(box, subpath.start);
        for (uint32_t i = 0; i < subpath.count; ++i) box = united(box, subpath.start + points[i]);
        points += subpath.count;
    }
    return {.subpath_count = static_cast<uint16_t>(subpaths_.size()),
            .flags = GPA_HINT_ONLY_STRAIGHTS | GPA_HINT_TIGHT_BOX,
            .box = box,
            .placement = 0,
            .has_placement = false,
            .subpaths = subpaths_.data()};
}

GPA_Path* PathBuilder::finish() {
    if (result_ != GPA_OK) return nullptr;
    const size_t head = round_up(sizeof(GPA_Path), GMM_ALIGNMENT);
    const size_t table = round_up(subpaths_.size() * sizeof(GPA_Subpath), GMM_ALIGNMENT);
    auto* memory =
        static_cast<unsigned char*>(GMM_alloc(allocator_, head + table + points_.size() * sizeof(GGO_Point)));
    if (!memory) {
        result_ = GPA_NO_MEMORY;
        return nullptr;
    }
    GPA_Path* path = new (memory) GPA_Path(view());
    auto* subpaths = reinterpret_cast<GPA_Subpath*>(memory + head);
    auto* points = reinterpret_cast<GGO_Point*>(memory + head + table);
    if (!subpaths_.empty()) std::memcpy(subpaths, subpaths_.data(), subpaths_.size() * sizeof(GPA_Subpath));
    if (!points_.empty()) std::memcpy(points, points_.data(), points_.size() * sizeof(GGO_Point));
    path->subpaths = subpaths;
    for (size_t i = 0; i < subpaths_.size(); ++i) {
        subpaths[i].points = points;
        points += subpaths[i].count;
    }
    return path;
}

void PathBuilder::clear() {
    subpaths_.clear();
    points_.clear();
    result_ = GPA_OK;
}

}  // namespace revorav

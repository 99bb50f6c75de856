// Collecting lines into subpaths. While building, a subpath's points pointer is not set: its points follow those
// of the subpaths before it in one array, which may move as it grows, so view() sets the pointers.
#include "revorav/support/path_builder.h"

#include "revorav/support/geometry.h"

namespace revorav {

void PathBuilder::move_to(GGO_Point point) {
    if (result_ != GPA_OK) return;
    if (subpaths_.size() == GPA_MAX_SUBPATHS) {
        result_ = GPA_TOO_COMPLEX;
        return;
    }
    const GPA_Subpath subpath{.start = point, .kind = GPA_LINES, .closing = GPA_CLOSED, .count = 0, .points = nullptr};
    if (!subpaths_.push_back(subpath)) result_ = GPA_NO_MEMORY;
}

void PathBuilder::add_line(GGO_Point point) {
    if (subpaths_.empty()) return move_to(point);
    // The outline goes on in a subpath that starts where this one stops and ends as the outline does.
    GPA_Subpath& full = subpaths_.back();
    const uint8_t closing = full.closing;
    const GGO_Point from = full.start + points_.back();
    move_to(from);
    if (result_ != GPA_OK) return;
    subpaths_[subpaths_.size() - 2].closing = GPA_CONTINUES;
    subpaths_.back().closing = closing;
    push_point(subpaths_.back(), point);
}

void PathBuilder::end_outline(GPA_Closing closing) {
    if (result_ != GPA_OK || subpaths_.empty()) return;
    subpaths_.back().closing = static_cast<uint8_t>(closing);
}

void PathBuilder::reserve(size_t subpaths, size_t points) {
    if (result_ != GPA_OK) return;
    if (!subpaths_.reserve(subpaths_.size() + subpaths) || !points_.reserve(points_.size() + points)) {
        result_ = GPA_NO_MEMORY;
    }
}

GPA_Path PathBuilder::view() {
    GGO_Box box = kEmptyBox;
    size_t first = 0;
    for (GPA_Subpath& subpath : subpaths_) {
        subpath.points = points_.data() + first;
        box = united(box, subpath.start);
        for (uint32_t i = 0; i < subpath.count; ++i) box = united(box, subpath.start + subpath.points[i]);
        first += subpath.count;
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
    const GPA_Path path = view();
    void* memory = GMM_alloc(allocator_, GPA_path_calc_bytes_used(&path));
    if (!memory) {
        result_ = GPA_NO_MEMORY;
        return nullptr;
    }
    return GPA_path_deep_copy_prealloc(memory, &path);
}

void PathBuilder::clear() {
    subpaths_.clear();
    points_.clear();
    result_ = GPA_OK;
}

}  // namespace revorav

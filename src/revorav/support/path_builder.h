// Collects outlines of straight lines into a GPA_Path.
#pragma once

#include <revorav/path.h>

#include "revorav/support/geometry.h"
#include "revorav/support/vector.h"

namespace revorav {

// Points are absolute. An outline of more than GPA_MAX_SEGMENTS lines is split into continuing subpaths. The first
// failure sticks: later calls do nothing and result() names it.
class PathBuilder {
public:
    explicit PathBuilder(GMM_Inst* allocator) : allocator_(allocator), subpaths_(allocator), points_(allocator) {}

    void move_to(GGO_Point point);
    // A line into the current subpath, which has room for it nearly always; see add_line.
    void line_to(GGO_Point point) {
        if (result_ != GPA_OK) return;
        if (subpaths_.empty() || subpaths_.back().count == GPA_MAX_SEGMENTS) return add_line(point);
        push_point(subpaths_.back(), point);
    }
    // Sets how the outline begun by the last move_to ends; without it, the outline is closed.
    void end_outline(GPA_Closing closing);
    // Makes room for as many more subpaths and points at once, for a caller that knows about how many will come;
    // more still grow the arrays as they fill. A shortage fails the path as one while adding would.
    void reserve(size_t subpaths, size_t points);

    GPA_Result result() const { return result_; }
    bool empty() const { return subpaths_.empty(); }
    size_t subpath_count() const { return subpaths_.size(); }

    // The path so far, with a tight box. It points into the builder and lasts until the next change.
    GPA_Path view();
    // A copy in one allocation, or null after a failure.
    [[nodiscard]] GPA_Path* finish();
    // Starts another path and keeps the memory.
    void clear();

private:
    // line_to without a subpath, or with a full one.
    void add_line(GGO_Point point);
    void push_point(GPA_Subpath& subpath, GGO_Point point) {
        if (!points_.push_back(point - subpath.start)) {
            result_ = GPA_NO_MEMORY;
            return;
        }
        ++subpath.count;
    }

    GMM_Inst* allocator_;
    Vector<GPA_Subpath> subpaths_;
    Vector<GGO_Point> points_;
    GPA_Result result_ = GPA_OK;
};

}  // namespace revorav

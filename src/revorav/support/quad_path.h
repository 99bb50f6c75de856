// A closed quadrilateral as a path that needs no allocation.
#pragma once

#include <revorav/path.h>

#include "revorav/support/geometry.h"

namespace revorav {

// It points into itself, so it stays where it was made.
class QuadPath {
public:
    QuadPath(GGO_Point a, GGO_Point b, GGO_Point c, GGO_Point d) : points_{b - a, c - a, d - a} {
        subpath_ = {.start = a, .kind = GPA_LINES, .closing = GPA_CLOSED, .count = 3, .points = points_};
        path_ = {.subpath_count = 1, .flags = GPA_HINT_ONLY_STRAIGHTS, .box = kEmptyBox, .subpaths = &subpath_};
        for (GGO_Point corner : {a, b, c, d}) path_.box = united(path_.box, corner);
    }

    // Clockwise on the page, from the top left corner.
    explicit QuadPath(const GGO_Box& box)
        : QuadPath({box.x0, box.y0}, {box.x1, box.y0}, {box.x1, box.y1}, {box.x0, box.y1}) {
        path_.flags |= GPA_HINT_RECTANGLE;
    }

    QuadPath(const QuadPath&) = delete;
    QuadPath& operator=(const QuadPath&) = delete;

    GPA_Path& path() { return path_; }
    const GPA_Path& path() const { return path_; }

private:
    GGO_Point points_[3];
    GPA_Subpath subpath_;
    GPA_Path path_;
};

}  // namespace revorav

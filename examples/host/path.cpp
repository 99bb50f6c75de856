// Paths as the builder reads them: subpaths of one kind each, their points offsets from the subpath's start.
#include "host/host.h"

#include <algorithm>
#include <cmath>

namespace host {
namespace {

// A subpath counts its segments in 16 bits.
constexpr size_t kMostSegments = 65535;

// Room a new subpath takes for its points at once: most outlines a page draws have fewer, and would otherwise grow
// their array five or six times.
constexpr size_t kFirstPoints = 32;

bool full(size_t points, uint8_t kind) {
    return (kind == GPA_CUBICS ? points / 3 : points) >= kMostSegments;
}

}  // namespace

Path::Piece& Path::piece_of(uint8_t kind) {
    if (!open_) move_to(current_.x, current_.y);
    Piece& last = pieces_.back();
    if ((last.kind == kind && !full(last.points.size(), kind)) || last.points.empty()) {
        last.kind = kind;
        return last;
    }
    // A change of kind, or a subpath of as many segments as it can count, continues the outline in a new subpath
    // that starts where the last one stopped.
    last.closing = GPA_CONTINUES;
    pieces_.push_back({current_, kind});
    return pieces_.back();
}

Path& Path::move_to(double x, double y) {
    if (open_ && pieces_.back().points.empty()) pieces_.pop_back();
    pieces_.push_back({{x, y}, GPA_LINES});
    pieces_.back().points.reserve(kFirstPoints);
    current_ = start_ = {x, y};
    open_ = true;
    return *this;
}

Path& Path::line_to(double x, double y) {
    Piece& piece = piece_of(GPA_LINES);
    piece.points.push_back({x - piece.start.x, y - piece.start.y});
    current_ = {x, y};
    return *this;
}

Path& Path::cubic_to(double x1, double y1, double x2, double y2, double x, double y) {
    Piece& piece = piece_of(GPA_CUBICS);
    const GGO_Point s = piece.start;
    piece.points.insert(piece.points.end(), {{x1 - s.x, y1 - s.y}, {x2 - s.x, y2 - s.y}, {x - s.x, y - s.y}});
    current_ = {x, y};
    return *this;
}

Path& Path::close() {
    if (!open_) return *this;
    // Every subpath of one outline closes back to the outline's first point.
    if (pieces_.back().kind != GPA_LINES || pieces_.back().start.x != start_.x || pieces_.back().start.y != start_.y)
        line_to(start_.x, start_.y);
    pieces_.back().closing = GPA_CLOSED;
    open_ = false;
    current_ = start_;
    return *this;
}

Path& Path::rectangle(double x, double y, double w, double h) {
    return move_to(x, y).line_to(x + w, y).line_to(x + w, y + h).line_to(x, y + h).close();
}

// Four cubic quarters; the control distance 0.5523 is the usual one that keeps the radius within 0.03 %.
Path& Path::ellipse(double cx, double cy, double rx, double ry) {
    const double k = 0.5522847498;
    move_to(cx + rx, cy);
    cubic_to(cx + rx, cy + k * ry, cx + k * rx, cy + ry, cx, cy + ry);
    cubic_to(cx - k * rx, cy + ry, cx - rx, cy + k * ry, cx - rx, cy);
    cubic_to(cx - rx, cy - k * ry, cx - k * rx, cy - ry, cx, cy - ry);
    cubic_to(cx + k * rx, cy - ry, cx + rx, cy - k * ry, cx + rx, cy);
    return close();
}

const GPA_Path* Path::get() {
    subpaths_.clear();
    GGO_Box box{1, 1, 0, 0};
    auto grow = [&](double x, double y) {
        if (box.x1 < box.x0) {
            box = {x, y, x, y};
            return;
        }
        box = {std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x), std::max(box.y1, y)};
    };
    for (Piece& piece : pieces_) {
        if (piece.points.empty()) continue;
        GPA_Subpath subpath{};
        subpath.start = piece.start;
        subpath.kind = piece.kind;
        subpath.closing = piece.closing;
        subpath.count = uint16_t(piece.kind == GPA_CUBICS ? piece.points.size() / 3 : piece.points.size());
        subpath.points = piece.points.data();
        subpaths_.push_back(subpath);
        grow(piece.start.x, piece.start.y);
        for (const GGO_Point& p : piece.points) grow(piece.start.x + p.x, piece.start.y + p.y);
    }
    path_ = {};
    path_.subpath_count = uint16_t(subpaths_.size());
    path_.box = box;
    path_.subpaths = subpaths_.data();
    return &path_;
}

}  // namespace host

/*
 * Turns the subpaths of a path into polylines of rounded points and passes these to a sink through
 * one batch buffer. Line subpaths are cut and clamped at the window unless the caller says the
 * path lies inside it, while staircases go straight to rounding. A polyline may span several
 * subpaths, so its start, its last position and its first emitted point are kept between calls.
 * The caller draws the subpaths in order and finishes with cleanup, which ends a polyline still
 * open.
 */
#include "builder/kwet/window_clip.h"

#include <algorithm>
#include <cmath>

namespace velk::edges {

// The transform is copied, but the instance must outlive this object. Its clip_points array is the
// batch buffer, so two clips at work on one instance would overwrite each other's points.
WindowClip::WindowClip(KWET_Instance* instance, const GGO_Xform* transform, bool all_inside, BatchSink sink,
                       void* context)
    : instance_(instance),
      transform_(transform ? *transform : GGO_Xform{1, 0, 0, 1, 0, 0}),
      has_transform_(transform != nullptr),
      all_inside_(all_inside),
      thin_lines_(instance->thin_lines != 0),
      batch_(instance->clip_points, true, sink, context) {
    batch_.keep_bounds(&min_, &max_);
}

WindowClip::Pixel WindowClip::map_start(GGO_Point p) const {
    if (!has_transform_) return {p.x, p.y};
    const GGO_Xform& t = transform_;
    return {t.a * p.x + t.c * p.y + t.e, t.b * p.x + t.d * p.y + t.f};
}

// Offsets take the linear part only and add to the transformed start.
WindowClip::Pixel WindowClip::map_offset(Pixel start, GGO_Point offset) const {
    if (!has_transform_) return {start.x + offset.x, start.y + offset.y};
    const GGO_Xform& t = transform_;
    return {start.x + t.a * offset.x + t.c * offset.y, start.y + t.b * offset.x + t.d * offset.y};
}

void WindowClip::emit(Point p) {
    // Closing repeats this rounded point exactly, so the polygon ends where it began.
    if (!emitted_) first_emitted_ = p;
    emitted_ = true;
    any_emitted_ = true;
    batch_.add(p);
}

// fmin and fmax give the bound for NaN, so no value reaches the conversion unbounded.
void WindowClip::emit_clamped(double x, double y) {
    const KWET_Instance& w = *instance_;
    emit(round_point(std::fmax(w.window_x0, std::fmin(x, w.window_x1)),
                     std::fmax(w.window_y0, std::fmin(y, w.window_y1))));
}

void WindowClip::open(Pixel start) {
    // The started flag outlives a subpath, so a later one extends the same polyline until a close
    // or cleanup.
    if (started_) {
        // A continued polyline: the start joins the previous subpath's last point.
        visit(start);
        return;
    }
    started_ = true;
    emitted_ = false;
    polyline_start_ = start;
    previous_ = start;
    if (all_inside_) {
        emit(round_point(start.x, start.y));
    } else {
        emit_clamped(start.x, start.y);
    }
}

// The segment from the previous point to `p`, cut at the window's lines; each piece ends clamped to the window.
inline void WindowClip::pass_inside(Pixel p) {
    emit(round_point(p.x, p.y));
    previous_ = p;
}

void WindowClip::visit(Pixel p) {
    if (all_inside_) return pass_inside(p);
    const KWET_Instance& w = *instance_;
    // The previous point is kept unclamped, so that the next segment is cut along its true line
    // and not along the border.
    const Pixel a = previous_;
    const double dx = p.x - a.x;
    const double dy = p.y - a.y;
    double cuts[4];
    int32_t count = 0;
    const auto cut = [&](double line, double from, double delta) {
        if (delta == 0) return;
        const double t = (line - from) / delta;
        // With a window from 0 to 100, a segment from x = 50 to x = 150 gives t = 0.5 for the
        // right line and -0.5 for the left, which is dropped. Ends lying on a line need no cut.
        if (t > 0 && t < 1) cuts[count++] = t;
    };
    cut(w.window_x0, a.x, dx);
    cut(w.window_x1, a.x, dx);
    cut(w.window_y0, a.y, dy);
    cut(w.window_y1, a.y, dy);
    // At most four cuts: a plain insertion sort.
    for (int32_t i = 1; i < count; ++i) {
        for (int32_t j = i; j > 0 && cuts[j - 1] > cuts[j]; --j) std::swap(cuts[j - 1], cuts[j]);
    }
    for (int32_t i = 0; i < count; ++i) emit_clamped(a.x + cuts[i] * dx, a.y + cuts[i] * dy);
    emit_clamped(p.x, p.y);
    previous_ = p;
}

void WindowClip::widen_extent() {
    if (!any_emitted_) return;
    // One pixel of margin in sixteenths, then a shift that rounds down: 40, or 2.5 pixels, gives
    // column 1 on the left and 3 on the right.
    const int32_t left = (min_.x - 16) >> 4;
    const int32_t right = (max_.x + 16) >> 4;
    instance_->extent.widen_columns(left, right);
    instance_->owner->object_extent.widen_columns(left, right);
}

void WindowClip::close(bool close_now) {
    if (close_now) visit(polyline_start_);
    if (!thin_lines_ || close_now) batch_.add(first_emitted_);
    // The bounds grow only when a batch is sent, so this must come before the extent is widened.
    batch_.finish();
    started_ = false;
    emitted_ = false;
    widen_extent();
}

bool WindowClip::draw_lines(const GPA_Subpath& subpath, bool closing, bool close_now) {
    const Pixel start = map_start(subpath.start);
    open(start);
    if (all_inside_) {
        // Each offset counts from the subpath's start, not from the point before it.
        for (uint32_t i = 0; i < subpath.count; ++i) pass_inside(map_offset(start, subpath.points[i]));
    } else {
        for (uint32_t i = 0; i < subpath.count; ++i) visit(map_offset(start, subpath.points[i]));
    }
    if (close_now || (closing && thin_lines_)) close(close_now);
    return !batch_.failed();
}

bool WindowClip::draw_staircase(const GPA_Subpath& subpath, bool closing, bool close_now) {
    Pixel pen = map_start(subpath.start);
    if (!started_) {
        started_ = true;
        emitted_ = false;
        polyline_start_ = pen;
    }
    emit(round_point(pen.x, pen.y));
    const GGO_Xform& t = transform_;
    for (uint32_t i = 0; i < subpath.count; ++i) {
        const double dy = subpath.downwards ? subpath.steps[i].dy : -static_cast<double>(subpath.steps[i].dy);
        const double dx = subpath.steps[i].dx;
        // Each step moves from the pen, first vertically, then horizontally: from (10, 20), a
        // downward step of dx 3 and dy 2 emits (10, 22) and (13, 22).
        pen = has_transform_ ? Pixel{pen.x + t.c * dy, pen.y + t.d * dy} : Pixel{pen.x, pen.y + dy};
        emit(round_point(pen.x, pen.y));
        pen = has_transform_ ? Pixel{pen.x + t.a * dx, pen.y + t.b * dx} : Pixel{pen.x + dx, pen.y};
        emit(round_point(pen.x, pen.y));
    }
    // Lets a following line subpath continue from the staircase's end.
    previous_ = pen;
    if (close_now || (closing && thin_lines_)) {
        if (close_now) emit(round_point(polyline_start_.x, polyline_start_.y));
        if (!thin_lines_ || close_now) batch_.add(first_emitted_);
        batch_.finish();
        started_ = false;
        emitted_ = false;
        widen_extent();
    }
    return !batch_.failed();
}

bool WindowClip::cleanup() {
    if (started_) {
        if (!thin_lines_) batch_.add(first_emitted_);
        batch_.finish();
        started_ = false;
    }
    widen_extent();
    // Failures are never reset, so one refused batch makes this and each later draw return false.
    return !batch_.failed();
}

}  // namespace velk::edges

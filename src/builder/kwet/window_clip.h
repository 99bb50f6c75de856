// The window clip: transforms the points of a path, confines them to the instance's coordinate window, rounds them
// to 1/16 pixel and hands them on in batches. Inside the window the emitted polygon covers exactly what the path
// covers: each segment is cut where it crosses one of the window's four lines and every piece is clamped to the
// window, so pieces outside collapse on to its border.
#pragma once

#include "builder/kwet/edges.h"

#include <algorithm>
#include <cstdint>

namespace velk::edges {

// Receives one batch of points; `first` and `last` say whether it opens or ends its polyline.
using BatchSink = bool (*)(void* context, const Point* points, uint32_t count, bool first, bool last);

// A small buffer of points that goes to its sink whenever it is full.
template <uint32_t Capacity>
class PointBatch {
public:
    PointBatch(Point* buffer, bool drop_repeats, BatchSink sink, void* context)
        : points_(buffer), drop_repeats_(drop_repeats), sink_(sink), context_(context) {}

    static constexpr uint32_t kCapacity = Capacity;

    void add(Point p) {
        if (drop_repeats_ && count_ > 0 && points_[count_ - 1] == p) return;
        if (count_ == Capacity) {
            send(false);
            first_ = false;
        }
        points_[count_++] = p;
    }

    // Sends what is held as the polyline's last batch and starts afresh.
    void finish() {
        send(true);
        first_ = true;
    }

    // Every point sent from now on widens these bounds. A batch's points are folded in as it goes, in one loop.
    void keep_bounds(Point* low, Point* high) {
        low_ = low;
        high_ = high;
    }

    uint32_t count() const { return count_; }
    bool failed() const { return failures_ > 0; }

private:
    void send(bool last) {
        if (low_) {
            Point low = *low_, high = *high_;
            for (uint32_t i = 0; i < count_; ++i) {
                low = {std::min(low.x, points_[i].x), std::min(low.y, points_[i].y)};
                high = {std::max(high.x, points_[i].x), std::max(high.y, points_[i].y)};
            }
            *low_ = low;
            *high_ = high;
        }
        if (!sink_(context_, points_, count_, first_, last)) ++failures_;
        count_ = 0;
    }

    Point* low_ = nullptr;
    Point* high_ = nullptr;
    Point* points_;
    uint32_t count_ = 0;
    bool first_ = true;
    bool drop_repeats_;
    int32_t failures_ = 0;
    BatchSink sink_;
    void* context_;
};

inline constexpr uint32_t kClipBatch = 120;
inline constexpr uint32_t kTracerBatch = 50;

// Staircase and scanline points bypass the window; these bounds keep their differences within 32 bits.
inline constexpr double kUnwindowedLimit = 8'388'607.0;

// v held to the bounds, NaN going to the upper one: fmax(-limit, fmin(v, limit)) in two comparisons, without the
// calls that fmin and fmax cost.
inline double held_to_limit(double v) {
    if (v > -kUnwindowedLimit) return v < kUnwindowedLimit ? v : kUnwindowedLimit;
    return v <= -kUnwindowedLimit ? -kUnwindowedLimit : kUnwindowedLimit;
}

// floor(16 v + 0.5) of a v held to the bounds, whose sixteenths lie well within 32 bits and need no saturation.
inline int32_t sixteenths_of_held(double held) {
    const double v = held * 16 + 0.5;
    const auto whole = static_cast<int32_t>(v);
    return whole > v ? whole - 1 : whole;
}

// The point of `x`, `y` pixels: floor(16 v + 0.5), saturated.
inline Point round_point(double x, double y) {
    return {sixteenths_of_held(held_to_limit(x)), sixteenths_of_held(held_to_limit(y))};
}

class WindowClip {
public:
    // `transform` null: the points are in device pixels already. `all_inside`: the path box lies strictly inside
    // the window, and no point needs a test.
    WindowClip(KWET_Instance* instance, const GGO_Xform* transform, bool all_inside, BatchSink sink, void* context);
    // The batch keeps the bounds of what it sends in this object's own members.
    WindowClip(const WindowClip&) = delete;
    WindowClip& operator=(const WindowClip&) = delete;

    // One subpath. `closing`: the polyline closes at the end of this subpath (a thin line only ends there);
    // `close_now`: the closing segment back to the polyline's first point is drawn.
    [[nodiscard]] bool draw_lines(const GPA_Subpath& subpath, bool closing, bool close_now);
    [[nodiscard]] bool draw_staircase(const GPA_Subpath& subpath, bool closing, bool close_now);
    // Closes a polyline left open and sends the last batch.
    [[nodiscard]] bool cleanup();

private:
    struct Pixel {
        double x, y;
    };

    Pixel map_start(GGO_Point p) const;
    Pixel map_offset(Pixel start, GGO_Point offset) const;
    void open(Pixel start);
    void visit(Pixel p);
    // A point of a path that lies wholly inside the window: nothing to cut.
    void pass_inside(Pixel p);
    void emit(Point p);
    void emit_clamped(double x, double y);
    void close(bool close_now);
    void widen_extent();

    KWET_Instance* instance_;
    GGO_Xform transform_;
    bool has_transform_;
    bool all_inside_;
    bool thin_lines_;
    PointBatch<kClipBatch> batch_;
    bool started_ = false;
    bool emitted_ = false;
    bool any_emitted_ = false;
    Pixel previous_{};
    Pixel polyline_start_{};
    Point first_emitted_{};
    Point min_{INT32_MAX, INT32_MAX};
    Point max_{INT32_MIN, INT32_MIN};
};

}  // namespace velk::edges

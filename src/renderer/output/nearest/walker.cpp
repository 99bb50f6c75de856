#include "renderer/output/nearest/walker.h"

#include <algorithm>

#include <cmath>

#include "renderer/output/image_fetch/image_fetch.h"

namespace {

constexpr int32_t kAlwaysChecked = 10;  // runs this short are not split

// A quotient of the split as a pixel count: NaN counts as every pixel, so that nothing goes unchecked.
int32_t saturated_quotient(double q) {
    if (!(q == q)) return INT32_MAX;
    if (q >= 2147483647.0) return INT32_MAX;
    if (q <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(q);
}

struct AxisSplit {
    int32_t head, tail;
};

AxisSplit split_axis(int32_t n, int32_t size, double s, double d) {
    if (d == 0 || !(d == d)) return {INT32_MAX, 0};
    double end = n * d + s;
    int32_t head;
    if (d > 0) {
        head = saturated_quotient((d - s) / d);
        end -= size - 1;
    } else {
        head = saturated_quotient(((size - 1) - s + d) / d);
    }
    return {head, saturated_quotient(end / d)};
}

void settle(int32_t* count, int32_t* head_out, int32_t* tail_out, int32_t head, int32_t tail) {
    const int32_t n = *count;
    if (head < 0) head = 0;
    if (head >= n) {
        *head_out = n;
        *tail_out = 0;
        *count = 0;
        return;
    }
    if (tail < 0) tail = 0;
    if (tail >= n - head) tail = n - head;
    *head_out = head;
    *tail_out = tail;
    *count = n - head - tail;
}

// Every position X + i * DX, i below m, has its whole part inside 0 to size - 1.
bool stays_inside(int64_t X, int64_t DX, int32_t m, uint32_t size) {
    constexpr int64_t kLimit = int64_t{1} << 51;
    if (DX >= kLimit || DX <= -kLimit || X >= (int64_t{1} << 62) || X <= -(int64_t{1} << 62)) return false;
    // Bounded first in doubles, so that the exact sum below cannot overflow.
    const double rough = static_cast<double>(X) + static_cast<double>(m - 1) * static_cast<double>(DX);
    if (rough >= 4611686018427387904.0 || rough <= -4611686018427387904.0) return false;
    const int64_t last = X + static_cast<int64_t>(m - 1) * DX;
    const auto inside = [size](int64_t p) { return p >= 0 && (p >> 32) < static_cast<int64_t>(size); };
    return inside(X) && inside(last);
}

}  // namespace

void calc_loop_with_no_checks_thresholds(int32_t* count, int32_t* head, int32_t* tail, int32_t width, int32_t height,
                                         double sx, double dx, double sy, double dy) {
    if (*count <= kAlwaysChecked) {
        settle(count, head, tail, *count, 0);
        return;
    }
    const AxisSplit x = split_axis(*count, width, sx, dx);
    const AxisSplit y = split_axis(*count, height, sy, dy);
    settle(count, head, tail, x.head > y.head ? x.head : y.head, x.tail > y.tail ? x.tail : y.tail);
}

void calc_loop_with_no_checks_thresholds_0_90(int32_t* count, int32_t* head, int32_t* tail, int32_t size, double start,
                                              double step) {
    if (*count <= kAlwaysChecked) {
        settle(count, head, tail, *count, 0);
        return;
    }
    const AxisSplit a = split_axis(*count, size, start, step);
    settle(count, head, tail, a.head, a.tail);
}

namespace velk::output {

Walker::Walker(VELK_ImageFill& fill, int32_t line, int32_t x, int32_t count, bool fixed_point, bool repeat)
    : fill_(fill),
      left_(count > 0 ? count : 0),
      piece_end_(0),
      u_(row_u_of(fill, line), fill.u_per_x, fill.x0, x),
      v_(row_v_of(fill, line), fill.v_per_x, fill.x0, x),
      row_bits_((static_cast<uint64_t>(fill.row_stride_bits) >> 3) * 8),
      width_(fill.width ? fill.width : 1),
      height_(fill.height ? fill.height : 1) {
    const double dx = fill.u_per_x, dy = fill.v_per_x;
    if (fill.tile_width != 0) {
        // A tiled fill without a vertical period repeats at the image's height, leaving no gap.
        period_x_ = fill.tile_width;
        period_y_ = fill.tile_height ? fill.tile_height : height_;
        if ((dx != 0 && dy != 0) || fill.mirror_x || fill.mirror_y) {
            mode_ = Mode::general;
        } else if (dy == 0) {
            mode_ = Mode::fixed_row;
            fixed_r_ = sout_tile_clip_floor(period_y_, v_.floor());
            cursor_.start(period_x_, u_.floor());
            rows_ = fixed_point && static_cast<uint32_t>(fixed_r_) < fill.height;
        } else {
            mode_ = Mode::fixed_column;
            fixed_c_ = sout_tile_clip_floor(period_x_, u_.floor());
            cursor_.start(period_y_, v_.floor());
        }
        return;
    }
    mode_ = Mode::untiled;
    if (dy == 0 && width_ == 1 && repeat) {
        mode_ = Mode::repeat;
        fixed_r_ = clamp_to_image(v_.floor(), height_);
        return;
    }
    fixed_c_ = clamp_to_image(u_.floor(), width_);
    fixed_r_ = clamp_to_image(v_.floor(), height_);
    if (!fixed_point) {
        head_ = left_;
        return;
    }
    if (dy == 0) {
        split(true, false);
    } else if (dx == 0) {
        split(false, true);
    } else {
        split(true, true);
    }
}

void Walker::split(bool move_x, bool move_y) {
    move_x_ = move_x;
    move_y_ = move_y;
    int32_t n = left_;
    const auto w = static_cast<int32_t>(width_ > INT32_MAX ? INT32_MAX : width_);
    const auto h = static_cast<int32_t>(height_ > INT32_MAX ? INT32_MAX : height_);
    const double su = u_.approximate(), sv = v_.approximate();
    if (move_x && move_y) {
        calc_loop_with_no_checks_thresholds(&n, &head_, &tail_, w, h, su, fill_.u_per_x, sv, fill_.v_per_x);
    } else if (move_x) {
        calc_loop_with_no_checks_thresholds_0_90(&n, &head_, &tail_, w, su, fill_.u_per_x);
    } else {
        calc_loop_with_no_checks_thresholds_0_90(&n, &head_, &tail_, h, sv, fill_.v_per_x);
    }
    middle_ = n;
}

// The middle starts from the position the head reached. When that position, or the last one the middle would
// reach, lies outside the image, the middle is walked checked instead; its pixels are the same either way.
void Walker::enter_middle() {
    in_middle_ = true;
    middle_length_ = middle_;
    bool ok = true;
    if (move_x_) ok = u_.fixed(&X_, &DX_) && stays_inside(X_, DX_, middle_, width_);
    if (ok && move_y_) ok = v_.fixed(&Y_, &DY_) && stays_inside(Y_, DY_, middle_, height_);
    if (!ok) {
        tail_ += middle_;
        middle_ = 0;
        in_middle_ = false;
    }
}

void Walker::TileCursor::start(int64_t tile_period, int32_t first_floor) {
    period = tile_period;
    floor = first_floor;
    place = sout_tile_clip_floor(period, first_floor);
}

int32_t Walker::TileCursor::move_to(int32_t next_floor) {
    const int64_t change = static_cast<int64_t>(next_floor) - floor;
    floor = next_floor;
    if (change >= 0 && change < period) {
        place += change;
        if (place >= period) place -= period;
    } else if (change < 0 && change > -period) {
        place += change;
        if (place < 0) place += period;
    } else {
        place = sout_tile_clip_floor(period, next_floor);
    }
    return static_cast<int32_t>(place);
}

// The pixels from here that stay in one copy of the tile and inside the image, as a row segment of the copy's own
// columns: floor(X + k DX) less the copy's first column, exactly the places the cursor would give them. False, with
// nothing moved, where this pixel lies in a gap or the position has no fixed point.
bool Walker::tile_stretch(Segment& segment) {
    int64_t X = 0, DX = 0;
    const int32_t floor = u_.floor();
    if (!u_.fixed(&X, &DX) || (X >> 32) != floor) return false;
    const int32_t place = cursor_.move_to(floor);
    const int64_t columns = std::min<int64_t>(period_x_, fill_.width);
    if (place >= columns) return false;
    const int64_t local = X - (static_cast<int64_t>(floor) - place) * (int64_t{1} << 32);  // in [place, place + 1)
    int64_t n = piece_left();
    if (DX > 0) {
        n = std::min<int64_t>(n, ((columns << 32) - 1 - local) / DX + 1);
    } else if (DX < 0) {
        n = std::min<int64_t>(n, local / -DX + 1);
    }
    const auto count = static_cast<int32_t>(n);
    segment = {Segment::Kind::row, nullptr, count, fixed_r_, local, DX};
    u_.advance(count);
    left_ -= count;
    return true;
}

uint64_t Walker::site(int32_t c, int32_t r) const {
    return static_cast<uint64_t>(r) * row_bits_ + static_cast<uint64_t>(c) * fill_.bits_per_pixel;
}

uint64_t Walker::tiled_pixel() {
    int32_t c = fixed_c_, r = fixed_r_;
    switch (mode_) {
        case Mode::general: {
            int32_t tile = 0;
            r = sout_tile_clip_floor_and_multiple(period_y_, &tile, v_.floor());
            if (fill_.mirror_y && (tile & 1)) r = static_cast<int32_t>(period_y_ - 1 - r);
            c = sout_tile_clip_floor_and_multiple(period_x_, &tile, u_.floor());
            if (fill_.mirror_x && (tile & 1)) c = static_cast<int32_t>(period_x_ - 1 - c);
            u_.advance(1);
            v_.advance(1);
            break;
        }
        case Mode::fixed_row:
            c = cursor_.move_to(u_.floor());
            u_.advance(1);
            break;
        default:
            r = cursor_.move_to(v_.floor());
            v_.advance(1);
            break;
    }
    if (static_cast<uint32_t>(c) >= fill_.width || static_cast<uint32_t>(r) >= fill_.height) return kGapPixel;
    return site(c, r);
}

uint64_t Walker::checked_pixel() {
    const int32_t c = move_x_ || !move_y_ ? clamp_to_image(u_.floor(), width_) : fixed_c_;
    const int32_t r = move_y_ || !move_x_ ? clamp_to_image(v_.floor(), height_) : fixed_r_;
    u_.advance(1);
    v_.advance(1);
    return site(c, r);
}

uint64_t Walker::middle_pixel() {
    const int32_t c = move_x_ ? static_cast<int32_t>(X_ >> 32) : fixed_c_;
    const int32_t r = move_y_ ? static_cast<int32_t>(Y_ >> 32) : fixed_r_;
    X_ += DX_;
    Y_ += DY_;
    return site(c, r);
}

bool Walker::next_segment(Segment& segment) {
    if (mode_ == Mode::repeat) {
        offsets_[0] = site(0, fixed_r_);
        segment = {Segment::Kind::repeat, offsets_, piece_left(), 0, 0, 0};
        left_ = piece_end_;
        return true;
    }
    int32_t n = 0;
    if (mode_ != Mode::untiled) {
        if (rows_ && tile_stretch(segment)) return true;
        while (n < kChunk && left_ > piece_end_) {
            offsets_[n++] = tiled_pixel();
            --left_;
            // A pixel in a gap goes out listed; the next stretch may start after it.
            if (rows_) break;
        }
    } else {
        while (n < kChunk && left_ > piece_end_) {
            if (head_ > 0) {
                offsets_[n++] = checked_pixel();
                --head_;
            } else if (middle_ > 0) {
                if (!in_middle_) {
                    enter_middle();
                    continue;
                }
                if (!move_y_) {
                    // The middle of a row run goes out whole, on its own, or as much of it as the piece takes.
                    if (n > 0) break;
                    const int32_t count = std::min(middle_, piece_left());
                    segment = {Segment::Kind::row, nullptr, count, fixed_r_, X_, DX_};
                    X_ += static_cast<int64_t>(count) * DX_;
                    u_.advance(count);
                    v_.advance(count);
                    left_ -= count;
                    middle_ -= count;
                    return true;
                }
                offsets_[n++] = middle_pixel();
                // The tail goes on from where the middle's steps arrived, which are the axes' own exactly.
                if (--middle_ == 0) {
                    u_.advance(middle_length_);
                    v_.advance(middle_length_);
                }
            } else {
                offsets_[n++] = checked_pixel();
                --tail_;
            }
            --left_;
        }
    }
    segment = {Segment::Kind::listed, offsets_, n, 0, 0, 0};
    return true;
}

}  // namespace velk::output

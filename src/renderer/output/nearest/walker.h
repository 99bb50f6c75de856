// The walk of a nearest-sample run through its source image: from the fill's origin and steps it yields the source
// pixel of every device pixel, tiled (with mirroring and gaps) or clamped to the image's edge, in segments that the
// writers convert and store.
//
// The walker only reads the fill. Every pixel's position is a function of its device column and line alone
// (NearestAxis), so a run cut into pieces by what is drawn over it samples as the whole run does. An untiled run is
// split once per call into a checked head, an unchecked middle and a checked tail, all on the same 32.32 positions;
// the middle is proved to stay inside the image before it is taken, so no position it yields lies outside.
#pragma once

#include <algorithm>
#include <cstdint>

#include "display_list/fills.h"
#include "renderer/output/image_fetch/image_fetch.h"

namespace velk::output {

// A source pixel as the bit offset of its first component from the start of the data, or a gap.
inline constexpr uint64_t kGapPixel = UINT64_MAX;

struct Segment {
    enum class Kind { listed, repeat, row };
    Kind kind;
    const uint64_t* offsets;  // listed: one per pixel; repeat: one, standing for every pixel of the run
    int32_t count;
    // row: pixel k is column (X + k * DX) >> 32 of row `row`, every column inside the image.
    int32_t row;
    int64_t X, DX;
};

class Walker {
public:
    // `fixed_point` allows the unchecked middle and `repeat` the one-pixel-wide replication; a writer that reads
    // every pixel from a listed segment turns both off, and takes the same source pixels.
    Walker(VELK_ImageFill& fill, int32_t line, int32_t x, int32_t count, bool fixed_point = true, bool repeat = true);

    // The next segment; false when the run, or the piece that take() began, is done. Every piece ends in a call that
    // finds it done, which is answered here.
    bool next(Segment& segment) { return left_ > piece_end_ && next_segment(segment); }
    // Limits the segments to come to the next `count` pixels of the run, a piece of it written by itself: a run
    // walked piece by piece yields the same source pixels as the whole run, since the axes and the split carry on.
    void take(int32_t count) { piece_end_ = left_ - std::clamp(count, 0, left_); }
    // Whether a fixed row of a tiled fill goes out in row segments, one for each copy of the tile.
    bool copies_of_tile() const { return rows_; }

    static constexpr int kChunk = 256;

private:
    enum class Mode { general, fixed_row, fixed_column, untiled, repeat };

    bool next_segment(Segment& segment);
    void split(bool move_x, bool move_y);
    void enter_middle();
    uint64_t site(int32_t c, int32_t r) const;
    uint64_t tiled_pixel();
    bool tile_stretch(Segment& segment);
    uint64_t checked_pixel();
    uint64_t middle_pixel();
    int32_t piece_left() const { return left_ - piece_end_; }

    // The place within the tile of the moving axis of a fixed row or column, moved on by the change of its floor:
    // floor mod period without a division for the pixels of a run, whose floors move by less than a period.
    struct TileCursor {
        int64_t period = 1, floor = 0, place = 0;
        void start(int64_t tile_period, int32_t first_floor);
        int32_t move_to(int32_t next_floor);
    };

    const VELK_ImageFill& fill_;
    Mode mode_;
    int32_t left_;       // pixels not yet yielded
    int32_t piece_end_;  // of them, those the current piece leaves: it yields left_ - piece_end_ more
    NearestAxis u_, v_;  // at the next pixel
    uint64_t row_bits_;
    uint32_t width_, height_;
    int64_t period_x_ = 0, period_y_ = 0;
    int32_t fixed_c_ = 0, fixed_r_ = 0;
    TileCursor cursor_;
    bool rows_ = false;  // a fixed row of a tiled fill goes out in stretches of row segments
    // Untiled: the phases still to come, and the fixed-point state of the middle.
    int32_t head_ = 0, middle_ = 0, tail_ = 0, middle_length_ = 0;
    bool move_x_ = false, move_y_ = false, in_middle_ = false;
    int64_t X_ = 0, Y_ = 0, DX_ = 0, DY_ = 0;
    uint64_t offsets_[kChunk];
};

}  // namespace velk::output

// The split of a run of `*count` pixels into a checked head, an unchecked middle (left in `*count`) and a checked
// tail, over both axes or over one. Quotients saturate, and a zero step leaves every pixel checked.
void calc_loop_with_no_checks_thresholds(int32_t* count, int32_t* head, int32_t* tail, int32_t width, int32_t height,
                                         double sx, double dx, double sy, double dy);
void calc_loop_with_no_checks_thresholds_0_90(int32_t* count, int32_t* head, int32_t* tail, int32_t size, double start,
                                              double step);

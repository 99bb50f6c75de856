// Blends along x kept between the runs of a smooth image. An image enlarged down the page maps two or three
// successive lines onto the same pair of source rows, and the next pair shares a row with the last. A run over a row
// that steps through the same positions as an earlier run forms the same blends along that row, so it takes them as
// the earlier run left them and blends only the rows it has not met yet. The positions themselves are the same on
// every line of an image that is not rotated, so a run keeps the taps they give too (clamped_row.h), and forms the
// rows it meets from them without adding the step pixel by pixel again. And the line that meets a pair of rows first
// blends down the lines after it over the same pair as well, at the fractions their row starts will give them, while
// it reads the rows' blends; those lines then take their samples as it left them.
//
// The render slot keeps two arrays of blends, one of taps and three of lines ahead, each as wide as the band, as one
// kept record (kept_record.h), made at the first run that can keep its rows and emptied whenever image data may have
// changed under them. Each array holds the blends of rows, or the taps, of some runs at those runs' places along the
// line and lists them; a row or a run's taps are found by everything they depend on. The module calls nothing but the
// allocator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "renderer/output/bilinear/clamped_row.h"
#include "renderer/render_records.h"

namespace velk::output::bilinear {

// What the blends along x of a run's rows depend on besides the rows themselves: how the image lays out a row, and
// the positions, which are the first one with the step added in turn for each pixel. The fill stands for the bytes:
// decompression may give a buffer to one fill after another, and the key then tells their rows apart.
struct KeptRun {
    const void* fill;
    size_t pixel_bytes;
    int64_t width;
    uint32_t colours;  // doubles a pixel: 3 or 4
    int32_t x, count;  // x along the device line
    double u, du;      // compared bit for bit
};

// Where the run `run` over the rows `top` and `bottom` finds the blends of each and its taps, or forms and keeps them.
// False when it can keep nothing: no memory for the arrays, or a run outside the band.
[[nodiscard]] bool plan_kept_rows(SO_RenderSlot* slot, const KeptRun& run, const uint8_t* top, const uint8_t* bottom,
                                  KeptRows* kept);

// The samples of the run's line over the rows `top` and `bottom` at the fraction `fy`, where an earlier run blended
// them down ahead of their turn; null otherwise.
[[nodiscard]] const uint8_t* find_line_ahead(SO_RenderSlot* slot, const KeptRun& run, const uint8_t* top,
                                             const uint8_t* bottom, double fy);

// Places for the samples of up to `lines` lines after the run's own over the same rows, at the fractions `fy`, in
// `ahead`, to be blended down with the run; lines that find no place are left out. After plan_kept_rows.
void plan_lines_ahead(SO_RenderSlot* slot, const KeptRun& run, const uint8_t* top, const uint8_t* bottom,
                      const double* fy, int lines, LinesAhead* ahead);

// Forgets every kept row but keeps the arrays: image data may have changed.
void forget_kept_rows(SO_RenderSlot* slot);

// Bytes the arrays take for a band of `width` pixels, for the renderer's memory estimate.
uint64_t kept_rows_bytes(uint32_t width);

}  // namespace velk::output::bilinear

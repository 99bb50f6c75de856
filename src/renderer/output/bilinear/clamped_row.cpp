// The clamped-row run. Each pixel takes its four corners, converted to doubles, and blends them on four lanes at once.
//
// An enlarged image changes column every second or third pixel, too irregularly for a branch on "the column moved"
// to be foreseen, so no pixel asks: the run goes in stretches, the columns that a stretch can reach are converted to
// doubles once, both rows and the differences across them, and every pixel inside them loads its corners from there. A
// pixel outside the converted columns (at the image's edge, off it, or at a position that is not a number) converts its
// own corners from the image's bytes by the edge rule. A reduced image steps over more than a column a pixel and has
// nothing to share, so its pixels all convert their own.
//
// A run whose rows an earlier run at the same positions has blended along x (kept_rows.h) blends only down from what
// was kept, and forms and keeps the rows it has not met first, with the same operations on the same doubles: from the
// taps that its positions give, found once for every line that has them, in stretches that hold their columns. Where
// its pixels hold only their colours, packed together, the blend down goes sample by sample over both rows' blends,
// which lie in the same order.
//
// The 512-bit form, in eight_pixels.cpp, turns the blend around: a vector holds one channel of eight neighbouring
// pixels.
//
// The helpers are all inlined into each form: a wide form that called one compiled for the portable set would run
// legacy vector instructions over the wide registers' upper halves, which slows them and whatever runs after.
#include "renderer/output/bilinear/clamped_row.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "renderer/output/bilinear/axis.h"
#include "renderer/output/bilinear/corner_lanes.h"
#include "renderer/output/bilinear/eight_pixels.h"
#include "renderer/output/bilinear/kept_blends.h"
#include "renderer/output/bilinear/run_stores.h"
#include "renderer/output/bilinear/stretches.h"

namespace velk::output::bilinear {
namespace {

using namespace clamped;

// A row reduced by more than this many columns a pixel is sampled pixel by pixel from its bytes: converting the
// columns that its pixels step over would cost more than the pixels.
constexpr double kLongestConvertedStep = 2.0;

// The columns of pixel i that a stretch must convert: its left column, and the one after it where that weighs
// anything.
struct TapColumns {
    int32_t low, high;
};

// The taps of `count` pixels from u, stepped by du, over a row `width` columns wide, and their stretches: the clamped
// tap of each position that adding du in turn gives, as walk_stretches samples it. A pixel of a stretch with columns
// is left with the place of its left column's first sample among the stretch's converted samples.
template <size_t Colours>
void find_taps(int64_t width, double u, double du, int32_t count, const KeptTaps& taps) {
    for (int32_t i = 0; i < count; ++i, u += du) {
        const Tap tap = clamp_tap(width, u);
        // Both neighbours the same edge pixel: that pixel's samples plus 0, whatever the fraction.
        taps.fractions[i] = tap.i1 != tap.i0 ? tap.fraction : 0.0;
        taps.offsets[i] = static_cast<int32_t>(tap.i0);
    }
    if (!(std::fabs(du) <= kLongestConvertedStep)) {
        // One stretch without columns: each pixel reads its own, and its offset stays its column.
        taps.stretches[0] = TapStretch{count, 0, -1};
        return;
    }
    auto columns_of = [&](int32_t i) {
        return TapColumns{taps.offsets[i], taps.offsets[i] + (taps.fractions[i] != 0.0 ? 1 : 0)};
    };
    for (int32_t first = 0; first < count;) {
        TapColumns reach = columns_of(first);
        int32_t end = first + 1;
        for (; end < count; ++end) {
            const TapColumns next = columns_of(end);
            const TapColumns wider{std::min(reach.low, next.low), std::max(reach.high, next.high)};
            if (wider.high - wider.low >= kStretchColumns) break;
            reach = wider;
        }
        taps.stretches[first] = TapStretch{end, reach.low, reach.high};
        for (int32_t i = first; i < end; ++i) taps.offsets[i] = (taps.offsets[i] - reach.low) * int32_t{Colours};
        first = end;
    }
}
// The pixels of a run blended down from the rows' kept blends along x, a part of the run at a time, as Sampled takes
// them from the image's rows.
template <size_t Colours, class Form>
struct FromKept {
    const double* top;
    const double* bottom;
    double fy;
    const LinesAhead& ahead;  // blended down with the run where its pixels hold only their colours

    template <class Store>
    void pixels(int32_t count, Store store) {
        Form::template from_kept<Colours>(top, bottom, fy, count, store);
        top += static_cast<size_t>(count) * Colours;
        bottom += static_cast<size_t>(count) * Colours;
    }

    // All `count` pixels at once, where they hold only their colours, packed together at `out`.
    void packed(int32_t count, uint8_t* out) {
        Form::kept_samples(top, bottom, fy, ahead, static_cast<size_t>(count) * Colours, out);
    }
};
// The rows that are not kept yet are blended along x and kept first, the top row before the bottom one.
template <size_t Colours, size_t N, class Form>
void sample_kept_row(const ClampedRow& row, double u, double du, int32_t count, uint8_t opacity,
                     const Run<uint8_t>& run, const KeptRows& kept) {
    if (count <= 0) return;
    if (!kept.taps.found) find_taps<Colours>(row.width, u, du, count, kept.taps);
    if (!kept.top.formed) Form::template form<Colours>(row, row.top, kept.taps, count, kept.top.blends);
    if (!kept.bottom.formed) Form::template form<Colours>(row, row.bottom, kept.taps, count, kept.bottom.blends);
    FromKept<Colours, Form> source{kept.top.blends, kept.bottom.blends, row.fy, kept.ahead};
    write_run<Colours, N>(source, count, opacity, run);
}

// The forms of the loops for one instruction set: two lanes to a vector in the portable one, four in the 256-bit one.
template <size_t Width>
struct LaneForm {
    template <size_t Colours, class Store>
    static double pixels(const ClampedRow& row, double u, double du, int32_t count, Store store) {
        return sample_pixels<Colours, Width>(row, u, du, count, store);
    }
    template <size_t Colours>
    static void form(const ClampedRow& row, const uint8_t* bytes, const KeptTaps& taps, int32_t count, double* blends) {
        form_row_blends<Colours, Width>(row, bytes, taps, count, blends);
    }
    template <size_t Colours, class Store>
    static void from_kept(const double* top, const double* bottom, double fy, int32_t count, Store store) {
        blend_kept_rows<Colours, Width>(top, bottom, fy, count, store);
    }
    static void kept_samples(const double* top, const double* bottom, double fy, const LinesAhead& ahead,
                             size_t samples, uint8_t* out) {
        blend_kept_samples<Width>(top, bottom, fy, ahead, samples, out);
    }
};
using PortableForm = LaneForm<2>;

#if defined(__x86_64__) || defined(__i386__)
struct Avx2Form {
    template <size_t Colours, class Store>
    [[gnu::target("avx2")]] static double pixels(const ClampedRow& row, double u, double du, int32_t count,
                                                 Store store) {
        return sample_pixels<Colours, 4>(row, u, du, count, store);
    }
    template <size_t Colours>
    [[gnu::target("avx2")]] static void form(const ClampedRow& row, const uint8_t* bytes, const KeptTaps& taps,
                                             int32_t count, double* blends) {
        form_row_blends<Colours, 4>(row, bytes, taps, count, blends);
    }
    template <size_t Colours, class Store>
    [[gnu::target("avx2")]] static void from_kept(const double* top, const double* bottom, double fy, int32_t count,
                                                  Store store) {
        blend_kept_rows<Colours, 4>(top, bottom, fy, count, store);
    }
    [[gnu::target("avx2")]] static void kept_samples(const double* top, const double* bottom, double fy,
                                                     const LinesAhead& ahead, size_t samples, uint8_t* out) {
        blend_kept_samples<4>(top, bottom, fy, ahead, samples, out);
    }
};
#endif

}  // namespace

template <size_t Colours, size_t N>
void sample_clamped_row_with(Isa isa, const ClampedRow& row, double u, double du, int32_t count, uint8_t opacity,
                             const Run<uint8_t>& run, const KeptRows* kept) {
#if defined(__x86_64__) || defined(__i386__)
    if (kept && isa >= Isa::avx2) return sample_kept_row<Colours, N, Avx2Form>(row, u, du, count, opacity, run, *kept);
    if (isa >= Isa::avx512) return sample_clamped_row_eights<Colours, N>(row, u, du, count, opacity, run);
    if (isa >= Isa::avx2) return sample_row<Colours, N, Avx2Form>(row, u, du, count, opacity, run);
#endif
    (void)isa;
    if (kept) return sample_kept_row<Colours, N, PortableForm>(row, u, du, count, opacity, run, *kept);
    sample_row<Colours, N, PortableForm>(row, u, du, count, opacity, run);
}

template void sample_clamped_row_with<3, 3>(Isa, const ClampedRow&, double, double, int32_t, uint8_t,
                                            const Run<uint8_t>&, const KeptRows*);
template void sample_clamped_row_with<3, 4>(Isa, const ClampedRow&, double, double, int32_t, uint8_t,
                                            const Run<uint8_t>&, const KeptRows*);
template void sample_clamped_row_with<4, 4>(Isa, const ClampedRow&, double, double, int32_t, uint8_t,
                                            const Run<uint8_t>&, const KeptRows*);
template void sample_clamped_row_with<4, 5>(Isa, const ClampedRow&, double, double, int32_t, uint8_t,
                                            const Run<uint8_t>&, const KeptRows*);

}  // namespace velk::output::bilinear

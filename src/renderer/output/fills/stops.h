// What the radial and linear blend writers share: the stops brought to the writer's depth, the extension of t past
// the end of the blend, the search of the segment that holds t, and the channel values at a distance into it.
#pragma once

#include <cmath>
#include <cstdint>

#include "display_list/fills.h"

namespace velk::output {

// Rescales the stops, in place, to `depth` bits (8 or 16): values by bit replication or by dropping low bits, slopes
// by the 16.16 factor that the first stop's depth gives. Nothing happens when the first stop is at that depth
// already; false when its depth is outside 1 to 16.
bool convert_stops(VELK_BlendStop* first, uint32_t stride, uint32_t depth);

enum class Extend : uint32_t { none = 0, clamp = 1, reflect = 2, repeat = 3, continued = 4 };

// Pixels of a block that share a stop (null for none), up to pixel `end`.
struct StopRun {
    const VELK_BlendStop* stop;
    int end;
};

// A block of pixels that the walker places together: each pixel's parameter in; the runs of pixels that share a
// stop and each pixel's distance into its stop's segment out; and, for one run, the slots that the named layouts
// read, slot after slot so that a slot's loop runs over the pixels.
struct StopBlock {
    static constexpr int kPixels = 256;
    static constexpr int kColourSlots = 4;         // the named layouts read no more colour channels than these
    static constexpr int kOpacity = kColourSlots;  // the row of the opacity slot

    double t[kPixels];
    double u[kPixels];
    StopRun runs[kPixels];
    int run_count;
    uint32_t slots[kColourSlots + 1][kPixels];

    // Pixel k, the one after the pixels added before it, has `stop`.
    void add(const VELK_BlendStop* stop, int k) {
        if (run_count > 0 && runs[run_count - 1].stop == stop) {
            runs[run_count - 1].end = k + 1;
        } else {
            runs[run_count++] = StopRun{stop, k + 1};
        }
    }
};

// The channels of the samples that a layout reading a stop's slots as they stand stores, in the order it stores them.
struct SampleTerms {
    static constexpr int kMost = StopBlock::kColourSlots + 1;

    double base[kMost];
    double slope[kMost];
    double full;
};

// Walks the stops of one run, pixel after pixel, and gives each pixel's channel values.
class StopWalker {
public:
    StopWalker(VELK_BlendStop* first, uint32_t stride, uint32_t rounding, uint32_t extend, uint32_t full);

    // The segment of a parameter within the blend or beyond its end (t > 1); false when no segment applies.
    bool locate_end(double t);
    // The same for a linear blend, whose parameter may also lie below 0.
    bool locate_both(double t);

    // The values of slots 0 to colours() (the opacity last), each truncated and held to 0..full.
    void values(uint32_t* slots) const;
    int colours() const { return colours_; }
    bool grey() const { return channels_ <= 2; }

    // The pixels 0 to n - 1 of a block placed one after another, as locate_end (or with `both` locate_both) places
    // them, the stop search of each starting where the previous pixel's ended.
    void place_block(StopBlock* block, int n, bool both);
    // Loads the stop of pixels from..to - 1 of a block, which share it, and evaluates the colour slots that the named
    // layouts read (and with `opacity` the opacity slot) for each of them, as values() does; colours() and grey()
    // then describe that stop.
    void block_values(StopBlock* block, const VELK_BlendStop* stop, int from, int to, bool opacity);
    // Loads a stop's bases, as block_values does; colours() and grey() then describe that stop.
    void load(const VELK_BlendStop* stop) { load_bases(stop); }
    // The terms of the loaded stop's colour slots 0 to colours - 1, then with `opacity` of its opacity slot.
    void sample_terms(int colours, bool opacity, SampleTerms* terms) const;

private:
    VELK_BlendStop* back(VELK_BlendStop* stop) const;
    void search(double t);
    void place(VELK_BlendStop* stop, double u);
    void load_bases(const VELK_BlendStop* stop);
    bool extend_end(double* t);
    bool place_end(double t);
    bool place_both(double t);

    VELK_BlendStop* first_;
    VELK_BlendStop* last_;
    uint32_t stride_;
    uint32_t rounding_;
    Extend extend_;
    uint32_t full_;
    VELK_BlendStop* current_ = nullptr;  // of the previous pixel
    const VELK_BlendStop* loaded_ = nullptr;
    double u_ = 0;
    int colours_ = 0;
    int channels_ = 0;
    float bases_[32] = {};
};

// The truncated value held to 0..full; NaN gives 0.
inline uint32_t held(double value, uint32_t full) {
    if (!(value > 0)) return 0;
    if (value >= full) return full;
    return static_cast<uint32_t>(value);
}

// held() as selects, which a loop over many values runs a vector at a time; `full` is held() 's, as a double.
inline uint32_t held_lane(double value, double full) {
    const double positive = value > 0 ? value : 0.0;  // NaN too gives 0
    const double kept = positive < full ? positive : full;
    return static_cast<uint32_t>(static_cast<int32_t>(kept));
}

}  // namespace velk::output

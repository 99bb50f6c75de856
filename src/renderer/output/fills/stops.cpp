#include "renderer/output/fills/stops.h"

#include <cstring>
#include <limits>

#include "renderer/output/instruction_sets.h"
#include "revorav/support/numeric.h"

namespace velk::output {
namespace {

constexpr uint32_t kRoundingMask = ~velk::kRoundingEightBit;
constexpr uint32_t kRoundHalfUp = 0;
constexpr uint32_t kRoundFallingUp = 2;

VELK_BlendStop* step(VELK_BlendStop* stop, int64_t strides, uint32_t stride) {
    return reinterpret_cast<VELK_BlendStop*>(reinterpret_cast<uint8_t*>(stop) + strides * int64_t{stride});
}

// One slot over pixels from..to - 1: the base plus the distance times the slope, held as values() holds it.
struct HoldSlot {
    [[gnu::always_inline]] static void run(double base, double slope, double full, const double* u, int from, int to,
                                           uint32_t* row) {
        for (int k = from; k < to; ++k) row[k] = held_lane(base + u[k] * slope, full);
    }
};

using Lanes = double __attribute__((vector_size(32)));
constexpr int kLanes = sizeof(Lanes) / sizeof(double);

// What keeps a pixel in the segment of the pixel before it: its t, clamped to bottom..top when the extend mode
// clamps, lies above `lower` and at most `highest`.
struct Bounds {
    double lower, highest, top, bottom;

    // Above `above` and at least the lowest t that stays, which is above `below_lowest`, the double just below it:
    // one test serves both ends. A NaN `above` stays, so that nothing passes.
    void set_lower(double above, double below_lowest) { lower = !(above <= below_lowest) ? above : below_lowest; }
    double folded(double t) const {
        const double clipped = t > top ? top : t;
        return clipped < bottom ? bottom : clipped;
    }
    bool stays(double folded_t) const { return folded_t > lower && folded_t <= highest; }
};

// How many of the pixels t[0..n) stay, counting from the first, in whole chunks of pixels but for the last; u of
// those that stay is their distance from `position`. A vector of lanes at a time, the lanes' tests together over a
// chunk: a NaN fails every test, and an infinity never stays.
struct Staying {
    static constexpr int kChunk = 4 * kLanes;

    [[gnu::always_inline]] static int run(const double* t, double* u, int n, const Bounds* within, double position) {
        const Bounds& bounds = *within;
        const Lanes top = Lanes{} + bounds.top, bottom = Lanes{} + bounds.bottom, at = Lanes{} + position;
        const Lanes lower = Lanes{} + bounds.lower, highest = Lanes{} + bounds.highest;
        using Mask = int64_t __attribute__((vector_size(32)));
        int k = 0;
        for (; k + kChunk <= n; k += kChunk) {
            Mask all = ~Mask{};
            for (int v = 0; v < kChunk; v += kLanes) {
                Lanes lanes;
                std::memcpy(&lanes, t + k + v, sizeof lanes);
                const Lanes clipped = lanes > top ? top : lanes;
                const Lanes f = clipped < bottom ? bottom : clipped;
                all &= (f > lower) & (f <= highest);
                const Lanes distance = f - at;
                std::memcpy(u + k + v, &distance, sizeof distance);
            }
            const Mask pairs = all & __builtin_shufflevector(all, all, 2, 3, 0, 1);
            if ((pairs & __builtin_shufflevector(pairs, pairs, 1, 0, 3, 2))[0] == 0) return k;
        }
        for (; k < n; ++k) {
            const double f = bounds.folded(t[k]);
            if (!bounds.stays(f)) return k;
            u[k] = f - position;
        }
        return n;
    }
};

}  // namespace

bool convert_stops(VELK_BlendStop* first, uint32_t, uint32_t depth) {
    if (!first) return false;
    const uint32_t first_bits = first->colour.bits;
    if (first_bits == depth) return true;
    if (first_bits < 1 || first_bits > 16) return false;
    const uint32_t numerator = depth == 8 ? 0x00FF0000u : 0xFFFF0000u;
    const double factor = static_cast<double>(numerator / ((1u << first_bits) - 1)) / 65536.0;
    for (VELK_BlendStop* stop = first; stop; stop = stop->next) {
        GBC_Color& colour = stop->colour;
        if (colour.bits != depth && colour.bits >= 1 && colour.bits <= 16) {
            if (colour.has_opacity)
                colour.opacity = static_cast<uint16_t>(revorav::rescale_sample(colour.opacity, colour.bits, depth));
            const uint32_t colours = GBC_color_channels(&colour);
            for (uint32_t c = 0; c < colours && c < GBC_MAX_CHANNELS; ++c) {
                colour.values[c] = static_cast<uint16_t>(revorav::rescale_sample(colour.values[c], colour.bits, depth));
            }
            colour.bits = static_cast<uint8_t>(depth);
        }
        double* slopes = velk::stop_slopes(stop);
        for (uint32_t s = 0; s < colour.channels && s <= GBC_MAX_CHANNELS; ++s) slopes[s] *= factor;
    }
    return true;
}

StopWalker::StopWalker(VELK_BlendStop* first, uint32_t stride, uint32_t rounding, uint32_t extend, uint32_t full)
    : first_(first),
      last_(first),
      stride_(stride),
      rounding_(rounding & kRoundingMask),
      extend_(static_cast<Extend>(extend)),
      full_(full) {
    while (last_->next) last_ = last_->next;
}

VELK_BlendStop* StopWalker::back(VELK_BlendStop* stop) const {
    return step(stop, -1, stride_);
}

void StopWalker::search(double t) {
    VELK_BlendStop* stop = current_ ? current_ : first_;
    while (stop->next && t > stop->next->position) stop = stop->next;
    while (stop->position >= t && stop != first_) stop = back(stop);
    place(stop, t - stop->position);
}

void StopWalker::place(VELK_BlendStop* stop, double u) {
    current_ = stop;
    u_ = u;
}

void StopWalker::load_bases(const VELK_BlendStop* stop) {
    if (stop == loaded_) return;
    loaded_ = stop;
    const GBC_Color& colour = stop->colour;
    const double* slopes = velk::stop_slopes(stop);
    colours_ = static_cast<int>(GBC_color_channels(&colour));
    if (colours_ > 31) colours_ = 31;
    channels_ = colour.channels;
    auto rounded = [&](uint32_t value, double slope) {
        float base = static_cast<float>(value);
        if (rounding_ == kRoundHalfUp) base += 0.5f;
        if (rounding_ == kRoundFallingUp && slope < 0) base += 1.0f;
        return base;
    };
    for (int j = 0; j < colours_; ++j) {
        bases_[j] = rounded(j < GBC_MAX_CHANNELS ? colour.values[j] : 0, slopes[j]);
    }
    const uint32_t stop_full = colour.bits >= 1 && colour.bits <= 16 ? (1u << colour.bits) - 1 : full_;
    bases_[colours_] = colour.has_opacity ? rounded(colour.opacity, slopes[colours_]) : static_cast<float>(stop_full);
}

// t > 1: what the extend mode makes of it. False when no segment applies; a continued end segment is loaded here.
bool StopWalker::extend_end(double* t) {
    switch (extend_) {
        case Extend::none: return false;
        case Extend::clamp: *t = 1; return true;
        case Extend::reflect: {
            const double whole = std::floor(*t);
            const double part = *t - whole;
            *t = std::fmod(whole, 2.0) != 0 ? 1 - part : part;
            return true;
        }
        case Extend::repeat: *t -= std::floor(*t); return true;
        case Extend::continued: place(last_, *t - last_->position); return true;
    }
    return true;  // another mode leaves t as it is
}

// The pixel's stop and distance, without its bases; false (and no stop) when no segment applies.
bool StopWalker::place_end(double t) {
    if (t > 1) {
        if (!extend_end(&t)) {
            current_ = nullptr;
            return false;
        }
        if (extend_ == Extend::continued) return true;
    }
    search(t);
    return true;
}

bool StopWalker::place_both(double t) {
    if (t < 0) {
        switch (extend_) {
            case Extend::none: current_ = nullptr; return false;
            case Extend::clamp: t = 0; break;
            case Extend::reflect: {
                const double u = -t;
                const double whole = std::floor(u);
                const double part = u - whole;
                t = std::fmod(whole, 2.0) != 0 ? 1 - part : part;
                break;
            }
            case Extend::repeat: t -= std::floor(t); break;
            case Extend::continued: place(first_, t - first_->position); return true;
        }
    }
    return place_end(t);
}

bool StopWalker::locate_end(double t) {
    if (!place_end(t)) return false;
    load_bases(current_);
    return true;
}

bool StopWalker::locate_both(double t) {
    if (!place_both(t)) return false;
    load_bases(current_);
    return true;
}

// Along a run t moves steadily, so most pixels stay in the segment of the pixel before them: those are placed by a
// test of t against the segment's ends (and the blend's, beyond which t is extended), a vector of pixels at a time,
// the others by the search. The test fails for any pixel it is not sure of, NaN among them, and leaves it to the
// search. Clamping is the extension that a pixel beyond the end can take in the test, since it only moves t onto
// the end.
void StopWalker::place_block(StopBlock* block, int n, bool both) {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    const double* t = block->t;
    const bool clamp = extend_ == Extend::clamp;
    Bounds bounds{0, 0, clamp ? 1.0 : kInfinity, clamp && both ? 0.0 : -kInfinity};
    // A linear blend's t must be at least 0, and so above the negative double nearest 0.
    const double below_lowest = both ? -std::numeric_limits<double>::denorm_min() : -kInfinity;
    block->run_count = 0;
    int k = 0;
    while (k < n) {
        if (current_) {
            const double position = current_->position;
            bounds.set_lower(current_ == first_ ? -kInfinity : position, below_lowest);
            const double next = current_->next ? current_->next->position : 1.0;
            bounds.highest = next < 1.0 ? next : 1.0;
            // The vectors only once the pixel shows that the segment goes on, not for each pixel beyond the end
            // that an extension folds back.
            if (bounds.stays(bounds.folded(t[k]))) {
                int end = k + run_widest<Staying>(t + k, block->u + k, n - k, &bounds, position);
                // The chunk that left the segment, up to its pixel that leaves.
                while (end < n && bounds.stays(bounds.folded(t[end]))) {
                    block->u[end] = bounds.folded(t[end]) - position;
                    ++end;
                }
                block->add(current_, end - 1);
                k = end;
                if (k == n) return;
            }
        }
        const bool placed = both ? place_both(t[k]) : place_end(t[k]);
        block->add(placed ? current_ : nullptr, k);
        block->u[k] = u_;
        ++k;
    }
}

void StopWalker::block_values(StopBlock* block, const VELK_BlendStop* stop, int from, int to, bool opacity) {
    load_bases(stop);
    const double* slopes = velk::stop_slopes(stop);
    const double full = full_;
    auto evaluate = [&](int slot, uint32_t* row) {
        run_widest<HoldSlot>(static_cast<double>(bases_[slot]), slopes[slot], full, block->u, from, to, row);
    };
    const int colours = colours_ < StopBlock::kColourSlots ? colours_ : StopBlock::kColourSlots;
    for (int j = 0; j < colours; ++j) evaluate(j, block->slots[j]);
    if (opacity) evaluate(colours_, block->slots[StopBlock::kOpacity]);
}

void StopWalker::sample_terms(int colours, bool opacity, SampleTerms* terms) const {
    const double* slopes = velk::stop_slopes(loaded_);
    for (int j = 0; j < colours; ++j) {
        terms->base[j] = bases_[j];
        terms->slope[j] = slopes[j];
    }
    if (opacity) {
        terms->base[colours] = bases_[colours_];
        terms->slope[colours] = slopes[colours_];
    }
    terms->full = full_;
}

void StopWalker::values(uint32_t* slots) const {
    const double* slopes = velk::stop_slopes(current_);
    for (int j = 0; j <= colours_; ++j) slots[j] = held(static_cast<double>(bases_[j]) + u_ * slopes[j], full_);
}

}  // namespace velk::output

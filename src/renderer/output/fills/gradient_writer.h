// The one writer loop of the gradients: an evaluator gives each pixel's channel values (or none), and the loop lays
// them out in the output's layout through the store. Ramps, radial and linear blends differ only in the evaluator.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "renderer/output/fills/fill_layouts.h"
#include "renderer/output/fills/segment_samples.h"
#include "renderer/output/fills/stops.h"
#include "renderer/output/instruction_sets.h"
#include "renderer/output/store/replicate.h"
#include "renderer/output/store/store.h"

namespace velk::output {

inline constexpr int kMostGradientSamples = 32;

// The radial and linear blend writers one pixel at a time, beside the tables' writers that take blocks of pixels:
// the reference that the blocks are held to.
extern const std::array<SOUT_OutputFn, SO_FORMAT_CODE_COUNT> radial_blend_by_pixel;
extern const std::array<SOUT_OutputFn, SO_FORMAT_CODE_COUNT> linear_blend_by_pixel;

// One pixel's channels: the colour channels in slots 0 to colours - 1, the opacity in slot `colours`.
struct ChannelValues {
    uint32_t slots[kMostGradientSamples + 1];
    int colours;
    bool grey;  // one colour channel: grey or K by the layout's model
};

// How a gradient's colour is read in a named layout: in the destination's model, except that l and d read a colour of
// three or more channels in the level's.
constexpr Reading gradient_reading(bool grey, Named layout, uint32_t level_model) {
    const bool subtractive =
        layout == Named::l || layout == Named::d ? level_model == GBC_MODEL_SUBTRACTIVE : is_subtractive(layout);
    if (grey) return is_subtractive(layout) ? Reading::k : Reading::grey;
    return subtractive ? Reading::cmyk : Reading::rgb;
}

constexpr Colour gradient_colour(const ChannelValues& values, Named layout, uint32_t level_model) {
    Colour colour{};
    colour.reading = gradient_reading(values.grey, layout, level_model);
    for (int i = 0; i < 4; ++i) colour.v[i] = i < values.colours ? values.slots[i] : 0;
    colour.a = values.slots[values.colours];
    return colour;
}

// The colour samples of a named layout: its samples but the opacity.
constexpr int colour_samples(Named layout) {
    return samples_of(layout) - (has_opacity(layout) ? 1 : 0);
}

// Whether the layout's samples are a colour's values as they stand: its colour channels in the layout's own
// model and count (or none at all), then the opacity. A colour with fewer channels reads the missing ones as 0.
constexpr bool reads_as_stored(Named layout, Reading reading, int colours) {
    if (colours < colour_samples(layout)) return false;
    switch (layout) {
        case Named::alpha: return true;
        case Named::l:
        case Named::la: return reading == Reading::grey;
        case Named::d: return reading == Reading::k;
        case Named::rgb:
        case Named::rgba: return reading == Reading::rgb;
        case Named::cmyk:
        case Named::cmyka: return reading == Reading::cmyk;
    }
    return false;
}

// The samples of one pixel into a run. `components` counts the n-channel layouts' samples.
template <class T, FillLayout L>
void put_gradient_pixel(const Run<T>& run, int i, const ChannelValues* values, int components, uint32_t level_model) {
    if constexpr (L == FillLayout::nch || L == FillLayout::nch_op) {
        T samples[kMostGradientSamples + 1] = {};
        if (values) {
            const int available = values->colours + 1;
            for (int j = 0; j < components; ++j) samples[j] = static_cast<T>(j < available ? values->slots[j] : 0);
        }
        run.put_samples(i, samples);
    } else {
        constexpr Named kNamed = named_of(L);
        if (!values) {
            run.put(i, std::array<T, samples_of(kNamed)>{});
            return;
        }
        run.put(i, convert<T, kNamed>(gradient_colour(*values, kNamed, level_model)));
    }
}

template <FillLayout L>
constexpr Layout gradient_layout(int components) {
    if constexpr (L == FillLayout::nch) return Layout{components, false};
    if constexpr (L == FillLayout::nch_op) return Layout{components - 1, true};
    constexpr Named kNamed = named_of(L);
    return Layout{samples_of(kNamed) - (has_opacity(kNamed) ? 1 : 0), has_opacity(kNamed)};
}

// Writes `count` pixels; `next(values)` evaluates the next pixel and returns false for a pixel without colour.
// `constant` says every pixel is the first.
// The n-channel layouts take `fixed_components` samples, or with 0 as many as the buffers hold.
template <class T, FillLayout L, class Next>
bool write_gradient(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out,
                    bool packed, bool zero_padding, bool constant, Next&& next, int fixed_components = 0) {
    int components = samples_of(named_of(L));
    if constexpr (L == FillLayout::nch || L == FillLayout::nch_op) {
        components = fixed_components > 0 ? fixed_components : buffer_components(*out);
        if (components <= 0 || components > kMostGradientSamples) return true;
    }
    const Screen screen{&level->level->attribute, &level->fill->planes_clear, true, true, false};
    Store<T> store(*slot, *out, gradient_layout<L>(components), x, count, packed ? &screen : nullptr, zero_padding);
    if (!store.ok()) return false;
    const uint32_t model = level->format.model;
    ChannelValues values{};
    const int32_t pixels = constant ? (store.count() > 0 ? 1 : 0) : store.count();
    for (int32_t i = 0; i < pixels; ++i) {
        const bool coloured = next(&values);
        put_gradient_pixel<T, L>(store.run(), i, coloured ? &values : nullptr, components, model);
    }
    if (constant) {
        store.commit_constant();
    } else {
        store.commit();
    }
    return true;
}

// How many pixels of a run, from its first on or (with `Back`) back from its last, lie at that pixel's distance into
// their segment, the bit patterns of the distances deciding what is the same. Sixteen are compared at once, four
// vectors of four, since a padded stretch runs for hundreds of pixels.
template <bool Back>
struct SameDistance {
    using Bits = uint64_t __attribute__((vector_size(32)));
    static constexpr int kBlock = 16, kLanes = 4;

    [[gnu::always_inline]] static int run(const double* u, int count) {
        auto bits = [&](int k) { return std::bit_cast<uint64_t>(u[Back ? count - 1 - k : k]); };
        const uint64_t wanted = bits(0);
        const Bits all = Bits{} + wanted;
        int k = 1;
        for (; k + kBlock <= count; k += kBlock) {
            // The block's first distance, counted along the run's direction, and the ones after it in memory order.
            const double* block = Back ? u + (count - k - kBlock) : u + k;
            Bits differs{};
            for (int v = 0; v < kBlock / kLanes; ++v) {
                Bits lanes;
                std::memcpy(&lanes, block + v * kLanes, sizeof lanes);
                differs |= lanes ^ all;
            }
            if ((differs[0] | differs[1] | differs[2] | differs[3]) != 0) break;
        }
        while (k < count && bits(k) == wanted) ++k;
        return k;
    }
};

// Shorter stretches of one distance are evaluated pixel by pixel: the test and the repetition would cost more.
inline constexpr int kShortestRepeatedStretch = 16;

// `count` pixels of one segment, dense, from their distances `u`. A blend padded beyond its ends gives every pixel
// there the end's distance, so a run that reaches into the padding starts or ends with a stretch of one distance,
// whose samples are those of its first pixel: that pixel is evaluated and repeated over the stretch, the bit pattern
// of the distance deciding what is the same, and the kernel takes the rest.
template <class T, int N>
void write_segment_samples(const SampleTerms* terms, const double* u, int count, T* out) {
    constexpr size_t kPixelBytes = sizeof(T) * N;
    auto repeated = [&](const double* from, int pixels, T* to) {
        run_widest<SegmentSamples<T, N>>(terms, from, 1, to);
        auto* bytes = reinterpret_cast<unsigned char*>(to);
        const size_t total = kPixelBytes * static_cast<size_t>(pixels);
        if constexpr (kPixelBytes <= 8) {
            repeat_whole<kPixelBytes>(bytes, replication::unit_value<kPixelBytes>(bytes), total);
        } else {
            replicate(bytes, kPixelBytes, total);
        }
    };
    if (count >= kShortestRepeatedStretch) {
        const int leading = run_widest<SameDistance<false>>(u, count);
        if (leading >= kShortestRepeatedStretch) {
            repeated(u, leading, out);
            u += leading, out += static_cast<ptrdiff_t>(leading) * N, count -= leading;
        }
    }
    if (count >= kShortestRepeatedStretch) {
        const int trailing = run_widest<SameDistance<true>>(u, count);
        if (trailing >= kShortestRepeatedStretch) {
            count -= trailing;
            repeated(u + count, trailing, out + static_cast<ptrdiff_t>(count) * N);
        }
    }
    if (count > 0) run_widest<SegmentSamples<T, N>>(terms, u, count, out);
}

// The blocks' way to the same pixels as write_gradient, for the named layouts of the radial and linear blends: the
// parameters of a block of pixels come at once from `parameters(t, n)`, the walker places the block, and each run
// of pixels that share a stop is evaluated slot by slot before its pixels are laid out.
template <class T, FillLayout L, class Parameters>
bool write_gradient_blocks(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out,
                           bool packed, bool zero_padding, StopWalker& walker, bool both, Parameters&& parameters) {
    static_assert(L != FillLayout::nch && L != FillLayout::nch_op, "the n-channel layouts take write_gradient");
    constexpr Named kNamed = named_of(L);
    const Screen screen{&level->level->attribute, &level->fill->planes_clear, true, true, false};
    Store<T> store(*slot, *out, gradient_layout<L>(samples_of(kNamed)), x, count, packed ? &screen : nullptr,
                   zero_padding);
    if (!store.ok()) return false;
    const uint32_t model = level->format.model;
    const Run<T>& run = store.run();
    // Pixels that lie side by side, each the layout's samples in order, take their samples from the vector kernel.
    const bool dense = run.step == samples_of(kNamed);
    SampleTerms terms;
    StopBlock block;
    for (int32_t first = 0; first < store.count(); first += StopBlock::kPixels) {
        const int n = store.count() - first < StopBlock::kPixels ? store.count() - first : StopBlock::kPixels;
        parameters(block.t, n);
        walker.place_block(&block, n, both);
        for (int r = 0, from = 0; r < block.run_count; from = block.runs[r++].end) {
            const VELK_BlendStop* stop = block.runs[r].stop;
            const int to = block.runs[r].end;
            if (!stop) {
                for (int k = from; k < to; ++k) run.put(first + k, std::array<T, samples_of(kNamed)>{});
                continue;
            }
            walker.load(stop);
            Colour colour{gradient_reading(walker.grey(), kNamed, model), {}, kFull<T>};
            const int colours = walker.colours();
            constexpr int kColours = colour_samples(kNamed);
            if constexpr (segment_samples_fit<T, samples_of(kNamed)>) {
                if (dense && reads_as_stored(kNamed, colour.reading, colours)) {
                    walker.sample_terms(kColours, has_opacity(kNamed), &terms);
                    write_segment_samples<T, samples_of(kNamed)>(&terms, block.u + from, to - from,
                                                                 run.pixel(first + from));
                    continue;
                }
            }
            walker.block_values(&block, stop, from, to, has_opacity(kNamed));
            if (reads_as_stored(kNamed, colour.reading, colours)) {
                // The layout's samples are the slots themselves, the opacity last.
                for (int k = from; k < to; ++k) {
                    std::array<T, samples_of(kNamed)> samples;
                    for (int i = 0; i < kColours; ++i) samples[i] = static_cast<T>(block.slots[i][k]);
                    if constexpr (has_opacity(kNamed))
                        samples[kColours] = static_cast<T>(block.slots[StopBlock::kOpacity][k]);
                    run.put(first + k, samples);
                }
                continue;
            }
            for (int k = from; k < to; ++k) {
                for (int i = 0; i < StopBlock::kColourSlots; ++i) colour.v[i] = i < colours ? block.slots[i][k] : 0;
                if constexpr (has_opacity(kNamed)) colour.a = block.slots[StopBlock::kOpacity][k];
                run.put(first + k, convert<T, kNamed>(colour));
            }
        }
    }
    store.commit();
    return true;
}

}  // namespace velk::output

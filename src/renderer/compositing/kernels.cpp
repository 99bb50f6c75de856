// The kernel tables, filled by the compiler from one kernel template, and the dispatchers that pick from them.
#include "renderer/compositing/kernels.h"

#include <bit>
#include <cstring>
#include <utility>

#include "renderer/compositing/blend_functions.h"
#include "renderer/compositing/channel_math.h"
#include "renderer/compositing/raster_ops.h"
#include "renderer/compositing/weighted_mix.h"
#include "renderer/compositing/wide_copies.h"
#include "revorav/support/numeric.h"

namespace velk::compositing {
namespace {

template <class Math, class Function>
struct BlendOp {
    static constexpr bool kOverlap = true;
    uint32_t operator()(uint32_t b, uint32_t s) const { return Function::template blend<Math>(b, s); }
};

// A raster operation on one channel's stored bits; each sample of a unit combines only with the same sample. The
// code is the kernel's own, so that its truth table folds into the loop.
template <class Math, uint32_t Code>
struct RasterOp {
    static constexpr bool kOverlap = true;
    static constexpr Rop2<uint32_t> kRop{Code};
    uint32_t operator()(uint32_t b, uint32_t s) const { return kRop(s, b) & Math::kMax; }
};

struct NoOverlapOp {
    static constexpr bool kOverlap = false;
    uint32_t operator()(uint32_t, uint32_t) const { return 0; }
};

// The slot's settings as the kernel's compile-time arguments.
struct Slot {
    uint32_t op;
    bool keep_source, keep_backdrop, constant_source, constant_backdrop;
    uint32_t units;
    bool sixteen;
};
constexpr Slot decode(uint32_t index) {
    return {index & 15u,          !((index >> 4) & 1u),    !((index >> 5) & 1u),    !((index >> 6) & 1u),
            !((index >> 7) & 1u), ((index >> 8) & 1u) + 1, ((index >> 9) & 1u) != 0};
}

constexpr int kept_regions(const Slot& slot) {
    return (slot.keep_source ? kKeepSource : 0) | (slot.keep_backdrop ? kKeepBackdrop : 0);
}

template <class Math, int Channels, int Kept, class Op>
void run_kernel(const Slot& slot, int32_t count, const void* source, const void* backdrop, void* result, Op op,
                bool complement_two_units) {
    using Sample = typename Math::Sample;
    const uint32_t samples = 4 * slot.units;
    const MixShape<Sample> shape{samples, slot.units == 1 ? 3u : 4u, slot.keep_source, slot.keep_backdrop,
                                 static_cast<Sample>(complement_two_units && slot.units == 2 ? Math::kMax : 0)};
    kernel_mix<Math, Channels, Op, Kept>(
        count, Run<Sample>{static_cast<const Sample*>(source), slot.constant_source ? 0 : samples},
        Run<Sample>{static_cast<const Sample*>(backdrop), slot.constant_backdrop ? 0 : samples},
        static_cast<Sample*>(result), shape, op);
}

template <uint32_t Index>
void blend_kernel(int32_t count, const void* source, const void* backdrop, void* result) {
    constexpr Slot kSlot = decode(Index);
    using Math = std::conditional_t<kSlot.sixteen, Math16Rounding, Math8>;
    using Function = typename SeparableFunction<kSlot.op, SoftLightRounded>::type;
    run_kernel<Math, kSlot.units == 1 ? 3 : 4, kept_regions(kSlot)>(kSlot, count, source, backdrop, result,
                                                                    BlendOp<Math, Function>{}, true);
}

template <uint32_t Index>
void raster_kernel(int32_t count, const void* source, const void* backdrop, void* result) {
    constexpr Slot kSlot = decode(Index);
    using Math = std::conditional_t<kSlot.sixteen, Math16Rounding, Math8>;
    run_kernel<Math, kSlot.units == 1 ? 3 : 4, kept_regions(kSlot)>(kSlot, count, source, backdrop, result,
                                                                    RasterOp<Math, kSlot.op + 1>{}, false);
}

template <uint32_t Index>
void no_overlap_kernel(int32_t count, const void* source, const void* backdrop, void* result) {
    constexpr Slot kSlot = decode(Index << 4);
    using Math = std::conditional_t<kSlot.sixteen, Math16Rounding, Math8>;
    run_kernel<Math, kSlot.units == 1 ? 3 : 4, kept_regions(kSlot)>(kSlot, count, source, backdrop, result,
                                                                    NoOverlapOp{}, false);
}

template <uint32_t Index>
constexpr SOCO_KernelFn blend_entry() {
    constexpr uint32_t kMode = Index & 15u;
    if constexpr (kMode >= 1 && kMode <= kSeparableModeCount) {
        return &blend_kernel<Index>;
    } else {
        return nullptr;
    }
}

template <uint32_t... Index>
constexpr std::array<SOCO_KernelFn, sizeof...(Index)> blend_table(std::integer_sequence<uint32_t, Index...>) {
    return {blend_entry<Index>()...};
}
template <uint32_t... Index>
constexpr std::array<SOCO_KernelFn, sizeof...(Index)> raster_table(std::integer_sequence<uint32_t, Index...>) {
    return {&raster_kernel<Index>...};
}
template <uint32_t... Index>
constexpr std::array<SOCO_KernelFn, sizeof...(Index)> no_overlap_table(std::integer_sequence<uint32_t, Index...>) {
    return {&no_overlap_kernel<Index>...};
}

// Pixels beyond one unit of four colour channels go through the mix whole, at the node's own stride.
template <class Math, class Op>
void mix_wide(int32_t count, const SO_CompositeBufs* source, const SO_CompositeBufs* previous, SO_CompositeBufs* result,
              bool keep_source, bool keep_backdrop, Op op) {
    using Sample = typename Math::Sample;
    const uint32_t samples = source->bytes_per_pixel / sizeof(Sample);
    const MixShape<Sample> shape{samples, source->colour_channels, keep_source, keep_backdrop,
                                 static_cast<Sample>(Math::kMax)};
    kernel_mix<Math, 0>(
        count, Run<Sample>{reinterpret_cast<const Sample*>(source->pixels()), source->constant_run ? 0 : samples},
        Run<Sample>{reinterpret_cast<const Sample*>(previous->pixels()), previous->constant_run ? 0 : samples},
        reinterpret_cast<Sample*>(result->pixels()), shape, op);
}

template <class Math>
void blend_wide(uint32_t mode, int32_t count, const SO_CompositeBufs* source, const SO_CompositeBufs* previous,
                SO_CompositeBufs* result, bool keep_source, bool keep_backdrop) {
    auto run = [&](auto function) {
        using Function = decltype(function);
        mix_wide<Math>(count, source, previous, result, keep_source, keep_backdrop, BlendOp<Math, Function>{});
    };
    switch (mode) {
        case kLighten: return run(Lighten{});
        case kDarken: return run(Darken{});
        case kMultiply: return run(Multiply{});
        case kScreen: return run(Screen{});
        case kDifference: return run(Difference{});
        case kOverlay: return run(Overlay{});
        case kColorDodge: return run(ColorDodge{});
        case kColorBurn: return run(ColorBurn{});
        case kSoftLight: return run(SoftLightRounded{});
        case kHardLight: return run(HardLight{});
        case kExclusion: return run(Exclusion{});
        default: return;
    }
}

// The commonest composites of all: a translucent copy over an opaque backdrop, kept where the copy is absent. With
// every backdrop opacity full the mix is S as + B (1 - as) at full opacity, and no division is left; a flat copy
// weighs its colour once for the span.
// One pixel of the copy over an opaque backdrop; `weighted` keeps the source colour weighed by `flat_alpha`, which
// a flat source weighs once for the span.
template <class Math>
void copy_pixel_over_opaque(const typename Math::Sample* s, const typename Math::Sample* b, typename Math::Sample* r,
                            uint32_t samples, uint32_t* weighted, uint32_t& flat_alpha, bool source_moves) {
    using Sample = typename Math::Sample;
    const uint32_t as = s[samples - 1];
    if (as == 0) {
        std::memcpy(r, b, samples * sizeof(Sample));
        return;
    }
    if (source_moves || as != flat_alpha) {
        for (int k = 0; k < 3; ++k) weighted[k] = Math::mul(s[k], as);
        flat_alpha = as;
    }
    const uint32_t rest = Math::kMax - as;
    for (int k = 0; k < 3; ++k) r[k] = static_cast<Sample>(weighted[k] + Math::mul(b[k], rest));
    r[samples - 1] = static_cast<Sample>(Math::kMax);
}

template <class Math>
void copy_over_opaque(int32_t count, const SO_CompositeBufs* source, const SO_CompositeBufs* previous,
                      SO_CompositeBufs* result) {
    using Sample = typename Math::Sample;
    const uint32_t samples = source->bytes_per_pixel / sizeof(Sample);
    const uint32_t s_step = source->constant_run ? 0 : samples, b_step = previous->constant_run ? 0 : samples;
    const auto* s = reinterpret_cast<const Sample*>(source->pixels());
    const auto* b = reinterpret_cast<const Sample*>(previous->pixels());
    auto* r = reinterpret_cast<Sample*>(result->pixels());
    int32_t i = 0;
    if constexpr (!Math::kSixteen) {
        i = copy_over_opaque_eights(count, s, s_step, b, b_step, r);
        s += static_cast<size_t>(i) * s_step, b += static_cast<size_t>(i) * b_step, r += static_cast<size_t>(i) * 4;
    }
    uint32_t weighted[3] = {};
    uint32_t flat_alpha = ~0u;
    // A pixel whose source and backdrop repeat the pixel's before has its result, as in the kernels.
    using Pixel = PixelBits<4 * sizeof(Sample)>;
    Pixel last_s, last_b, last_r;
    for (const int32_t first = i; i < count; ++i, s += s_step, b += b_step, r += samples) {
        const Pixel now_s = Pixel::of(s), now_b = Pixel::of(b);
        if (i > first && now_s == last_s && now_b == last_b) {
            last_r.store(r);
            continue;
        }
        last_s = now_s;
        last_b = now_b;
        copy_pixel_over_opaque<Math>(s, b, r, samples, weighted, flat_alpha, s_step != 0);
        last_r = Pixel::of(r);
    }
}

// A copy that keeps the source-only region, over one opaque backdrop pixel: the overlap is the source's opacity, and
// each colour is the source's weighed by it and divided back, as the general mix has it; the backdrop's colour never
// shows. A tiled mask's cell is copied so over the page. The samples between a two-unit pixel's colour and its
// opacity are left as they were, as in the kernels.
template <class Math, int Channels>
void copy_kept_over_flat_opaque(int32_t count, Run<typename Math::Sample> source, typename Math::Sample* r) {
    using Sample = typename Math::Sample;
    constexpr uint32_t kSamples = Channels == 3 ? 4 : 8;
    constexpr uint32_t kAlpha = kSamples - 1;
    using Pixel = PixelBits<kSamples * sizeof(Sample)>;
    const Sample* s = source.first;
    Pixel last_s, last_r;
    for (int32_t i = 0; i < count; ++i, s += source.step, r += kSamples) {
        const Pixel now_s = Pixel::of(s);
        if (i > 0 && now_s == last_s) {
            last_r.store(r);
            continue;
        }
        last_s = now_s;
        const uint32_t d = Math::mul(s[kAlpha], Math::kMax);
        if (d == 0) {
            std::memset(r, 0, sizeof(Sample) * kSamples);
        } else if (d == Math::kMax) {
            for (int k = 0; k < Channels; ++k) r[k] = s[k];
        } else {
            for (int k = 0; k < Channels; ++k) r[k] = static_cast<Sample>(Math::div(d, Math::mul(s[k], d)));
        }
        r[kAlpha] = static_cast<Sample>(d);
        last_r = Pixel::of(r);
    }
}

template <class Math>
void copy_kept_over_flat_opaque(int32_t count, const SO_CompositeBufs* source, SO_CompositeBufs* result,
                                uint32_t units) {
    using Sample = typename Math::Sample;
    const Run<Sample> s{reinterpret_cast<const Sample*>(source->pixels()), source->constant_run ? 0 : 4 * units};
    auto* r = reinterpret_cast<Sample*>(result->pixels());
    if (units == 1) return copy_kept_over_flat_opaque<Math, 3>(count, s, r);
    copy_kept_over_flat_opaque<Math, 4>(count, s, r);
}

// With neither region kept, a copy takes its colour from the source and a no-op from the backdrop, at the opacity
// as ab, and a pixel with either opacity 0 is cleared. Where the input that gives the colour is one pixel, each
// result depends on the other input's opacity alone: a mask's content applied to its flat object, and a flat object
// through a mask's cell. As in the kernels, the samples between a two-unit pixel's colour and its opacity are left as
// they were.
template <class Math, int Channels>
void take_flat_colour(int32_t count, const typename Math::Sample* flat, Run<typename Math::Sample> moving,
                      typename Math::Sample* r) {
    using Sample = typename Math::Sample;
    constexpr uint32_t kSamples = Channels == 3 ? 4 : 8;
    constexpr uint32_t kAlpha = kSamples - 1;
    using Pixel = PixelBits<kSamples * sizeof(Sample)>;
    const uint32_t flat_alpha = flat[kAlpha];
    // The result of the opacity met last, which runs of the moving input repeat.
    uint32_t last_alpha = ~0u;
    Pixel last_r;
    const Sample* m = moving.first;
    for (int32_t i = 0; i < count; ++i, m += moving.step, r += kSamples) {
        const uint32_t alpha = m[kAlpha];
        if (alpha == last_alpha) {
            last_r.store(r);
            continue;
        }
        last_alpha = alpha;
        if (alpha == 0 || flat_alpha == 0) {
            std::memset(r, 0, sizeof(Sample) * kSamples);
        } else {
            for (int k = 0; k < Channels; ++k) r[k] = flat[k];
            r[kAlpha] = static_cast<Sample>(Math::mul(alpha, flat_alpha));
        }
        last_r = Pixel::of(r);
    }
}

template <class Math>
void take_flat_colour(int32_t count, const SO_CompositeBufs* flat, const SO_CompositeBufs* moving,
                      SO_CompositeBufs* result, uint32_t units) {
    using Sample = typename Math::Sample;
    const auto* f = reinterpret_cast<const Sample*>(flat->pixels());
    const Run<Sample> m{reinterpret_cast<const Sample*>(moving->pixels()), moving->constant_run ? 0 : 4 * units};
    auto* r = reinterpret_cast<Sample*>(result->pixels());
    if (units == 2) return take_flat_colour<Math, 4>(count, f, m, r);
    int32_t done = 0;
    if constexpr (!Math::kSixteen) {
        if (m.step != 0 && f[3] != 0) done = take_flat_colour_eights(count, f, m.first, r);
    }
    take_flat_colour<Math, 3>(count - done, f, Run<Sample>{m.first + static_cast<size_t>(done) * m.step, m.step},
                              r + static_cast<size_t>(done) * 4);
}

// The opacity of a node's first pixel.
uint32_t first_opacity(const SO_CompositeBufs* node, uint32_t depth) {
    const uint8_t* last = node->pixels() + node->bytes_per_pixel - depth / 8;
    return depth == 8 ? *last : revorav::load<uint16_t>(last);
}

// One-unit pixels, each its source's with full opacity: an opaque ramp or image copied into a group. Each pixel is
// one word, its last sample set by OR-ing in full opacity, in a loop that the compiler widens.
template <class Sample>
void copy_units_opaque(int32_t count, const Sample* in, Sample* out) {
    using Word = std::conditional_t<sizeof(Sample) == 1, uint32_t, uint64_t>;
    constexpr Word kFull = static_cast<Sample>(~Sample{0});
    // The last sample's bits within the word as memory holds it.
    constexpr Word kOpacity = std::endian::native == std::endian::little ? kFull << (24 * sizeof(Sample)) : kFull;
    for (int32_t i = 0; i < count; ++i, in += 4, out += 4) {
        Word pixel;
        std::memcpy(&pixel, in, sizeof pixel);
        pixel |= kOpacity;
        std::memcpy(out, &pixel, sizeof pixel);
    }
}

// Units of a pixel as the kernels count them: one when the pixel is one unit of four samples, else two.
uint32_t units_of(const SO_CompositeBufs* node, uint32_t depth) {
    return node->bytes_per_pixel / (depth / 2) == 1 ? 1 : 2;
}

// The span is one pixel when every input is; the result is then marked constant.
int32_t settle_constant(int32_t count, const SO_CompositeBufs* source, const SO_CompositeBufs* reference_backdrop,
                        const SO_CompositeBufs* previous, SO_CompositeBufs* result) {
    const bool constant = source->constant_run && reference_backdrop->constant_run && previous->constant_run;
    result->constant_run = constant;
    return constant ? 1 : count;
}

}  // namespace
}  // namespace velk::compositing

using namespace velk::compositing;

constinit const std::array<SOCO_KernelFn, 1024> soco_pdfs_single_list =
    blend_table(std::make_integer_sequence<uint32_t, 1024>{});
constinit const std::array<SOCO_KernelFn, 1024> soco_rop2_single_list =
    raster_table(std::make_integer_sequence<uint32_t, 1024>{});
constinit const std::array<SOCO_KernelFn, 64> soco_rop2_single_no_sropd_list =
    no_overlap_table(std::make_integer_sequence<uint32_t, 64>{});

void soco_composite_PDF_separable_full_op(uint32_t depth, uint32_t mode, uint32_t region_flags, int32_t count,
                                          const SO_CompositeBufs* source, const SO_CompositeBufs* reference_backdrop,
                                          const SO_CompositeBufs* previous, SO_CompositeBufs* result) {
    // No source-only region exists under an opaque backdrop, nor a backdrop-only one under an opaque source.
    const bool keep_source = (region_flags & SOCO_REGION_SOURCE_ONLY) && !reference_backdrop->opaque;
    const bool keep_backdrop = (region_flags & SOCO_REGION_BACKDROP_ONLY) && !source->opaque;
    count = settle_constant(count, source, reference_backdrop, previous, result);
    result->opaque = (keep_source && source->opaque) || (keep_backdrop && reference_backdrop->opaque);
    if (mode < 1 || mode > kSeparableModeCount) return;

    const bool sixteen = depth != 8;
    if (source->colour_channels > 4) {
        if (sixteen) {
            blend_wide<Math16Rounding>(mode, count, source, previous, result, keep_source, keep_backdrop);
        } else {
            blend_wide<Math8>(mode, count, source, previous, result, keep_source, keep_backdrop);
        }
        return;
    }
    const uint32_t slot = kernel_slot(mode, keep_source, keep_backdrop, source->constant_run, previous->constant_run,
                                      units_of(source, depth), sixteen);
    soco_pdfs_single_list[slot](count, source->pixels(), previous->pixels(), result->pixels());
}

void soco_composite_GDI_single_full_op(uint32_t depth, uint32_t op, uint32_t region_flags, int32_t count,
                                       const SO_CompositeBufs* source, const SO_CompositeBufs* reference_backdrop,
                                       const SO_CompositeBufs* previous, SO_CompositeBufs* result) {
    const bool keep_source = (region_flags & SOCO_REGION_SOURCE_ONLY) && !reference_backdrop->opaque;
    const bool keep_backdrop = (region_flags & SOCO_REGION_BACKDROP_ONLY) && !source->opaque;
    count = settle_constant(count, source, reference_backdrop, previous, result);
    result->opaque = op != 0 && ((keep_source && source->opaque) || (keep_backdrop && reference_backdrop->opaque));
    if (op > kRopWhite) return;

    const uint32_t units = units_of(source, depth);
    if (op == kRopCopyPen && keep_backdrop && !keep_source && units == 1 && previous->opaque &&
        reference_backdrop->opaque) {
        if (depth == 8) return copy_over_opaque<Math8>(count, source, previous, result);
        return copy_over_opaque<Math16Rounding>(count, source, previous, result);
    }
    if (op == kRopCopyPen && keep_source && !keep_backdrop && previous->constant_run &&
        first_opacity(previous, depth) == (depth == 8 ? 0xFFu : 0xFFFFu)) {
        // Over full opacity the result's opacity is the source's own (as * max / max is as, exactly); where nothing
        // reads the colour, the source's pixels stand for the result.
        if (result->colour_unread && (!source->constant_run || count == 1)) {
            std::memcpy(result->pixels(), source->pixels(), static_cast<size_t>(count) * source->bytes_per_pixel);
            return;
        }
        if (depth == 8) return copy_kept_over_flat_opaque<Math8>(count, source, result, units);
        return copy_kept_over_flat_opaque<Math16Rounding>(count, source, result, units);
    }
    const SO_CompositeBufs* colour = op == kRopCopyPen ? source : op == kRopNop ? previous : nullptr;
    if (colour != nullptr && colour->constant_run && !keep_source && !keep_backdrop) {
        const SO_CompositeBufs* other = colour == source ? previous : source;
        if (depth == 8) return take_flat_colour<Math8>(count, colour, other, result, units);
        return take_flat_colour<Math16Rounding>(count, colour, other, result, units);
    }
    const uint32_t slot = kernel_slot(op == 0 ? 0 : op - 1, keep_source, keep_backdrop, source->constant_run,
                                      previous->constant_run, units, depth != 8);
    const SOCO_KernelFn kernel = op == 0 ? soco_rop2_single_no_sropd_list[slot >> 4] : soco_rop2_single_list[slot];
    kernel(count, source->pixels(), previous->pixels(), result->pixels());
}

void soco_composite_GDI_single_full_op_force_opaque(uint32_t depth, uint32_t code, int32_t count,
                                                    const SO_CompositeBufs* source,
                                                    const SO_CompositeBufs* reference_backdrop,
                                                    SO_CompositeBufs* result) {
    const bool constant = source->constant_run && reference_backdrop->constant_run;
    result->constant_run = constant;
    result->opaque = true;
    if (constant) count = 1;
    const SO_CompositeBufs* from = code == kRopCopyPen ? source : code == kRopNop ? reference_backdrop : nullptr;
    if (from == nullptr) return;

    const uint32_t unit = depth == 8 ? 4 : 8;
    const uint32_t step = from->constant_run ? 0 : result->bytes_per_pixel;
    const uint32_t size = result->bytes_per_pixel;
    if (step == unit && size == unit) {
        if (depth == 8) return copy_units_opaque(count, from->pixels(), result->pixels());
        return copy_units_opaque(count, reinterpret_cast<const uint16_t*>(from->pixels()),
                                 reinterpret_cast<uint16_t*>(result->pixels()));
    }
    const uint8_t* in = from->pixels();
    uint8_t* out = result->pixels();
    for (int32_t i = 0; i < count; ++i, in += step, out += size) {
        std::memcpy(out, in, unit);
        if (depth == 8) {
            out[size - 1] = 0xFF;
        } else {
            revorav::store(out + size - 2, uint16_t{0xFFFF});
        }
    }
}

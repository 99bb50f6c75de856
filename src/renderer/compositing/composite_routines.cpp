// The engine's composite routines, every slot an instance of one template over depth, class, kind, model and
// width.
#include "renderer/compositing/composite_routines.h"

#include <cstring>
#include <utility>

#include "display_list/levels.h"
#include "renderer/compositing/arithmetic_ops.h"
#include "renderer/compositing/blend_functions.h"
#include "renderer/compositing/channel_math.h"
#include "renderer/compositing/dither_cells.h"
#include "renderer/compositing/kernels.h"
#include "renderer/compositing/nonseparable.h"
#include "renderer/compositing/raster_ops.h"
#include "renderer/compositing/result_opacity.h"
#include "revorav/support/numeric.h"

namespace velk::compositing {

// The compositor's copy codes.
constexpr uint32_t kCopyBackdropNoOverlap = uint32_t{SOCO_OP_NO_SROPD} | kRopNop;
constexpr uint32_t kCopyBackdropOpaque = uint32_t{SOCO_OP_FORCE_OPAQUE} | kRopNop;
constexpr uint32_t kCopySourceOpaque = uint32_t{SOCO_OP_FORCE_OPAQUE} | kRopCopyPen;

bool operation_defined(RoutineClass routine_class, uint32_t op) {
    switch (routine_class) {
        case RoutineClass::raster:
            return (op >= 1 && op <= kRopWhite) || op == kCopyBackdropNoOverlap || op == kCopyBackdropOpaque ||
                   op == kCopySourceOpaque;
        case RoutineClass::separable: return op >= 1 && op <= kSeparableModeCount;
        case RoutineClass::nonseparable: return op <= kLuminosity;
        case RoutineClass::arithmetic: return op < kArithmeticOpCount;
    }
    return false;
}

namespace {

// The span's inputs and output as samples, each input stepping 0 when it is a constant run.
template <class Math>
struct Io {
    using Sample = typename Math::Sample;
    const Sample* s;
    const Sample* b;
    const Sample* p;
    Sample* r;
    uint32_t s_step, b_step, p_step, r_step;
    uint32_t samples, channels, alpha;
    int32_t pixels;
};

template <class Math>
Io<Math> make_io(const SO_CompositeBufs* source, const SO_CompositeBufs* reference, const SO_CompositeBufs* previous,
                 SO_CompositeBufs* result, int32_t pixels, bool result_constant) {
    using Sample = typename Math::Sample;
    const uint32_t samples = source->bytes_per_pixel / sizeof(Sample);
    auto step = [&](const SO_CompositeBufs* node) { return node->constant_run ? 0 : samples; };
    return {reinterpret_cast<const Sample*>(source->pixels()),
            reinterpret_cast<const Sample*>(reference->pixels()),
            reinterpret_cast<const Sample*>(previous->pixels()),
            reinterpret_cast<Sample*>(result->pixels()),
            step(source),
            step(reference),
            step(previous),
            result_constant ? 0 : samples,
            samples,
            source->colour_channels,
            samples - 1,
            pixels};
}

// The level's region flags: a ternary raster level keeps its own, any other level those its mask admits.
uint32_t narrowed_flags(const SO_ActiveLevel* level, uint32_t op, uint32_t flags, bool raster) {
    const VELK_ObjectLevel* object = level->level;
    if (raster && object->head.kind == velk::LevelKind::rop3) {
        if (object->source_transparent) return SOCO_REGION_SPECIAL;
        return op == kRopNop ? (SOCO_REGION_OPERATOR | SOCO_REGION_BACKDROP_ONLY) : 7u;
    }
    return flags & object->region_mask;
}

struct Kept {
    bool source, backdrop;
};
Kept kept_regions(uint32_t flags, const SO_CompositeBufs* source, const SO_CompositeBufs* reference) {
    return {(flags & SOCO_REGION_SOURCE_ONLY) && !reference->opaque,
            (flags & SOCO_REGION_BACKDROP_ONLY) && !source->opaque};
}

// ---- Operator passes: R into the result's colour channels, pixel by pixel.

template <class Math>
void raster_pass(const Io<Math>& io, uint32_t op, uint32_t colour_words) {
    const bool copy = (op & (SOCO_OP_NO_SROPD | SOCO_OP_FORCE_OPAQUE)) != 0;
    const uint32_t code = op & 0xFF;
    const Rop2<uint32_t> rop(copy ? code : op);
    const uint8_t* s = reinterpret_cast<const uint8_t*>(io.s);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(io.b);
    uint8_t* r = reinterpret_cast<uint8_t*>(io.r);
    const uint32_t unit = sizeof(typename Math::Sample);
    for (int32_t i = 0; i < io.pixels; ++i, s += io.s_step * unit, b += io.b_step * unit, r += io.r_step * unit) {
        for (uint32_t w = 0; w < colour_words; ++w) {
            const uint32_t pen = revorav::load<uint32_t>(s + 4 * w);
            const uint32_t dest = revorav::load<uint32_t>(b + 4 * w);
            revorav::store(r + 4 * w, rop(pen, dest));
        }
    }
}

template <class Math, class PerChannel>
void channel_pass(const Io<Math>& io, bool subtractive, PerChannel per_channel) {
    using Sample = typename Math::Sample;
    const uint32_t flip = subtractive ? Math::kMax : 0;
    const Sample* s = io.s;
    const Sample* b = io.b;
    Sample* r = io.r;
    for (int32_t i = 0; i < io.pixels; ++i, s += io.s_step, b += io.b_step, r += io.r_step) {
        std::memset(r, 0, io.samples * sizeof(Sample));
        for (uint32_t k = 0; k < io.channels; ++k) {
            r[k] = static_cast<Sample>(per_channel(b[k] ^ flip, s[k] ^ flip) ^ flip);
        }
    }
}

template <class Math>
void separable_pass(const Io<Math>& io, uint32_t mode, bool subtractive) {
    auto run = [&](auto function) {
        using Function = decltype(function);
        channel_pass(io, subtractive, [](uint32_t b, uint32_t s) { return Function::template blend<Math>(b, s); });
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
        case kSoftLight: return run(SoftLightTruncated{});
        case kHardLight: return run(HardLight{});
        case kExclusion: return run(Exclusion{});
        default: return;
    }
}

template <class Math, uint32_t Op>
void arithmetic_pass_for(const Io<Math>& io) {
    channel_pass(io, false, [](uint32_t b, uint32_t s) { return arithmetic_value<Math>(Op, s, b); });
}

template <class Math, uint32_t... Op>
void arithmetic_pass(const Io<Math>& io, uint32_t op, std::integer_sequence<uint32_t, Op...>) {
    ((op == Op ? arithmetic_pass_for<Math, Op>(io) : void()), ...);
}

template <class Math>
void nonseparable_pass(const Io<Math>& io, uint32_t mode, bool subtractive) {
    using Sample = typename Math::Sample;
    const Sample* s = io.s;
    const Sample* b = io.b;
    Sample* r = io.r;
    for (int32_t i = 0; i < io.pixels; ++i, s += io.s_step, b += io.b_step, r += io.r_step) {
        if (io.samples > 4) std::memset(r + 4, 0, (io.samples - 4) * sizeof(Sample));
        nonseparable_blend<Sample>(mode, subtractive, io.channels, s, b, r);
    }
}

template <class Math>
void operator_pass(RoutineClass routine_class, bool wide, const Io<Math>& io, uint32_t op, bool subtractive) {
    switch (routine_class) {
        case RoutineClass::raster: {
            const uint32_t per_word = 4 / sizeof(typename Math::Sample);
            const uint32_t words = wide ? (io.channels + per_word - 1) / per_word : 4 / per_word;
            return raster_pass(io, op, words);
        }
        case RoutineClass::separable: return separable_pass(io, op, subtractive);
        case RoutineClass::nonseparable: return nonseparable_pass(io, op, subtractive);
        case RoutineClass::arithmetic:
            return arithmetic_pass(io, op, std::make_integer_sequence<uint32_t, kArithmeticOpCount>{});
    }
}

// ---- Finishing passes, in place on R.

// The engine's full mix: colour (S g + R e + P h) / a with e = as ab, g = as (1 - ab) and h = ap (1 - as), the
// last two only where kept, every product truncated at 16 bits. No pixel is copied or cleared first.
template <class Math>
void engine_full_mix(const Io<Math>& io, Kept kept) {
    using Sample = typename Math::Sample;
    constexpr uint32_t kMax = Math::kMax;
    const Sample* s = io.s;
    const Sample* b = io.b;
    const Sample* p = io.p;
    Sample* r = io.r;
    for (int32_t i = 0; i < io.pixels; ++i, s += io.s_step, b += io.b_step, p += io.p_step, r += io.r_step) {
        const uint32_t as = s[io.alpha], ab = b[io.alpha], ap = p[io.alpha];
        const uint32_t e = Math::mul(as, ab);
        const uint32_t g = kept.source ? Math::mul(as, kMax - ab) : 0;
        const uint32_t h = kept.backdrop ? Math::mul(ap, kMax - as) : 0;
        const uint32_t a = e + g + h;
        for (uint32_t k = 0; k < io.channels; ++k) {
            const uint32_t v = Math::mul(s[k], g) + Math::mul(r[k], e) + Math::mul(p[k], h);
            r[k] = static_cast<Sample>(Math::div(a, v));
        }
        r[io.alpha] = static_cast<Sample>(a);
    }
}

// The limited mix: exact where at most two inputs contribute, and otherwise either the operator's side made
// opaque or the previous result unchanged, by the threshold cell against the source opacity. Subtractive blends
// mix complemented colour (`flip` is then max); a pixel that keeps the previous result keeps it as stored.
template <class Math>
void dithered_mix(const Io<Math>& io, int32_t line, int32_t x, uint32_t flip) {
    using Sample = typename Math::Sample;
    constexpr uint32_t kMax = Math::kMax;
    const Sample* s = io.s;
    const Sample* b = io.b;
    const Sample* p = io.p;
    Sample* r = io.r;
    for (int32_t i = 0; i < io.pixels; ++i, s += io.s_step, b += io.b_step, p += io.p_step, r += io.r_step) {
        const uint32_t as = s[io.alpha], ab = b[io.alpha], ap = p[io.alpha];
        const uint32_t w1 = Math::mul(as, ab), w2 = Math::mul(as, kMax - ab), w3 = Math::mul(ap, kMax - as);
        const uint32_t column = static_cast<uint32_t>(x + i);
        bool passed;
        if constexpr (Math::kSixteen) {
            passed = 16u * SO_limited_op_dither_cell_12x64[(line & 63) * 64 + (column & 63)] < as;
        } else {
            passed = SO_limited_op_dither_cell_8x32[(line & 31) * 32 + (column & 31)] < as;
        }
        // The operator's side, divided by the source opacity itself.
        auto source_side = [&](uint32_t sv, uint32_t rv) {
            if (w1 == 0) return sv;
            if (w2 == 0) return rv;
            return Math::div(as, Math::mul(sv, w2) + Math::mul(rv, w1));
        };
        uint32_t opacity;
        if (ab == kMax || ab == 0) {
            const uint32_t w = ab == kMax ? w1 : w2;
            opacity = as + w3;
            for (uint32_t k = 0; k < io.channels; ++k) {
                const uint32_t mine = (ab == kMax ? r[k] : s[k]) ^ flip;
                const uint32_t mixed =
                    w3 == 0 ? mine : Math::div(w3 + w, Math::mul(p[k] ^ flip, w3) + Math::mul(mine, w));
                r[k] = static_cast<Sample>(mixed ^ flip);
            }
        } else if (w3 == 0 || passed) {
            opacity = w3 == 0 ? as : kMax;
            for (uint32_t k = 0; k < io.channels; ++k) {
                r[k] = static_cast<Sample>(source_side(s[k] ^ flip, r[k] ^ flip) ^ flip);
            }
        } else {
            opacity = ap;
            for (uint32_t k = 0; k < io.channels; ++k) r[k] = p[k];
        }
        r[io.alpha] = static_cast<Sample>(opacity);
    }
}

template <class Math>
void force_full_opacity(const Io<Math>& io) {
    for (int32_t i = 0; i < io.pixels; ++i)
        io.r[i * io.r_step + io.alpha] = static_cast<typename Math::Sample>(Math::kMax);
}

// Only the outside regions: colour (S ws + P wd) / (ws + wd), where the previous result's opacity gives both
// weights. No pixel is copied or cleared first.
template <class Math>
void no_overlap_mix(const Io<Math>& io, Kept kept) {
    using Sample = typename Math::Sample;
    constexpr uint32_t kMax = Math::kMax;
    const Sample* s = io.s;
    const Sample* p = io.p;
    Sample* r = io.r;
    for (int32_t i = 0; i < io.pixels; ++i, s += io.s_step, p += io.p_step, r += io.r_step) {
        const uint32_t as = s[io.alpha], ab = p[io.alpha];
        const uint32_t ws = kept.source ? Math::mul(as, kMax - ab) : 0;
        const uint32_t wd = kept.backdrop ? Math::mul(ab, kMax - as) : 0;
        const uint32_t sum = ws + wd;
        std::memset(r, 0, io.samples * sizeof(Sample));
        for (uint32_t k = 0; k < io.channels; ++k) {
            uint32_t v = Math::mul(s[k], ws) + Math::mul(p[k], wd);
            if (sum != kMax) v = Math::div(sum, v);
            r[k] = static_cast<Sample>(v);
        }
        r[io.alpha] = static_cast<Sample>(sum);
    }
}

// The normal rule of the raster operations over the previous result, pixel by pixel.
template <class Math>
void raster_full_mix(const Io<Math>& io, Kept kept) {
    const int32_t words = static_cast<int32_t>(io.samples * sizeof(typename Math::Sample) / 4);
    for (int32_t i = 0; i < io.pixels; ++i) {
        const auto* s = io.s + i * io.s_step;
        const auto* p = io.p + i * io.p_step;
        auto* r = io.r + i * io.r_step;
        if constexpr (Math::kSixteen) {
            process_opacity_normal_16_with_sropd(words, static_cast<int32_t>(io.channels), kept.source, kept.backdrop,
                                                 s, p, r);
        } else {
            process_opacity_normal_8_with_sropd(words, static_cast<int32_t>(io.channels), kept.source, kept.backdrop, s,
                                                p, r);
        }
    }
}

template <class Math, bool Subtractive>
void special_opacity(const Io<Math>& io, uint32_t mode) {
    const int32_t words = static_cast<int32_t>(io.samples * sizeof(typename Math::Sample) / 4);
    const int32_t channels = static_cast<int32_t>(io.channels);
    for (int32_t i = 0; i < io.pixels; ++i) {
        const auto* s = io.s + i * io.s_step;
        const auto* b = io.b + i * io.b_step;
        auto* r = io.r + i * io.r_step;
        if constexpr (Math::kSixteen && Subtractive) {
            process_opacity_special_subtractive_16(words, channels, mode, s, b, r);
        } else if constexpr (Math::kSixteen) {
            process_opacity_special_additive_16(words, channels, mode, s, b, r);
        } else if constexpr (Subtractive) {
            process_opacity_special_subtractive_8(words, channels, mode, s, b, r);
        } else {
            process_opacity_special_additive_8(words, channels, mode, s, b, r);
        }
    }
}

// ---- The routines.

template <class Math, RoutineClass Class, bool Subtractive, bool Wide>
struct Routines {
    static constexpr bool kSixteen = Math::kSixteen;

    static bool all_constant(const SO_CompositeBufs* s, const SO_CompositeBufs* b, const SO_CompositeBufs* p) {
        return s->constant_run && b->constant_run && p->constant_run;
    }

    static void opaque(SO_RenderSlot*, uint32_t op, uint32_t, const SO_ActiveLevel*, int32_t, int32_t count,
                       const SO_CompositeBufs* source, const SO_CompositeBufs* reference,
                       const SO_CompositeBufs* previous, SO_CompositeBufs* result) {
        const bool constant = source->constant_run && reference->constant_run;
        result->constant_run = constant;
        result->opaque = !(Class == RoutineClass::raster && op == kCopyBackdropNoOverlap);
        if (!operation_defined(Class, op)) return;
        operator_pass(Class, Wide, make_io<Math>(source, reference, previous, result, constant ? 1 : count, constant),
                      op, Subtractive);
    }

    static void special(SO_RenderSlot*, uint32_t op, uint32_t flags, const SO_ActiveLevel* level, int32_t,
                        int32_t count, const SO_CompositeBufs* source, const SO_CompositeBufs* reference,
                        const SO_CompositeBufs* previous, SO_CompositeBufs* result) {
        const bool constant = source->constant_run && reference->constant_run;
        const bool forced = Class == RoutineClass::raster && (op & SOCO_OP_FORCE_OPAQUE) != 0;
        result->constant_run = constant;
        result->opaque = forced;
        if (!operation_defined(Class, op)) return;
        const auto io = make_io<Math>(source, reference, previous, result, constant ? 1 : count, constant);
        operator_pass(Class, Wide, io, op, Subtractive);
        if (forced) return force_full_opacity(io);
        special_opacity<Math, Subtractive>(io, narrowed_flags(level, op, flags, Class == RoutineClass::raster));
    }

    // The full forms that are the engine's own: non-separable, arithmetic and wide raster operations.
    static void full(SO_RenderSlot*, uint32_t op, uint32_t flags, const SO_ActiveLevel* level, int32_t, int32_t count,
                     const SO_CompositeBufs* source, const SO_CompositeBufs* reference,
                     const SO_CompositeBufs* previous, SO_CompositeBufs* result) {
        const bool raster = Class == RoutineClass::raster;
        const Kept kept = kept_regions(narrowed_flags(level, op, flags, raster), source, reference);
        const bool constant = all_constant(source, reference, previous);
        result->constant_run = constant;
        if (raster) {
            result->opaque = (kept.source && source->opaque) || (kept.backdrop && reference->opaque);
        } else {
            // Opaque only where a kept region, or the overlap under an opaque backdrop, covers every pixel.
            result->opaque = (source->opaque && (kept.source || reference->opaque)) ||
                             (kept.backdrop && reference->opaque && previous->opaque);
        }
        if (!operation_defined(Class, op)) return;
        const auto io = make_io<Math>(source, reference, previous, result, constant ? 1 : count, constant);
        operator_pass(Class, Wide, io, op, Subtractive);
        if (!raster) return engine_full_mix(io, kept);
        if (op & SOCO_OP_FORCE_OPAQUE) {
            result->opaque = true;
            return force_full_opacity(io);
        }
        if (op & SOCO_OP_NO_SROPD) {
            result->opaque = false;
            return no_overlap_mix(io, kept);
        }
        raster_full_mix(io, kept);
    }

    static constexpr SOCO_CompositeFn full_counterpart() {
        if constexpr (Class == RoutineClass::separable) {
            return &separable_full_entry;
        } else if constexpr (Class == RoutineClass::raster && !Wide) {
            return &raster_full_entry;
        } else {
            return &full;
        }
    }

    static void limited(SO_RenderSlot* slot, uint32_t op, uint32_t flags, const SO_ActiveLevel* level, int32_t x,
                        int32_t count, const SO_CompositeBufs* source, const SO_CompositeBufs* reference,
                        const SO_CompositeBufs* previous, SO_CompositeBufs* result) {
        const bool raster = Class == RoutineClass::raster;
        const Kept kept = kept_regions(narrowed_flags(level, op, flags, raster), source, reference);
        if (!kept.source || !kept.backdrop) {
            return full_counterpart()(slot, op, flags, level, x, count, source, reference, previous, result);
        }
        if (raster) return raster_limited(op, count, source, reference, previous, result);

        result->constant_run = false;
        result->opaque = false;
        if (!operation_defined(Class, op)) return;
        const auto io = make_io<Math>(source, reference, previous, result, count, false);
        operator_pass(Class, Wide, io, op, Subtractive);
        const uint32_t flip = Subtractive && Class == RoutineClass::separable ? Math::kMax : 0;
        dithered_mix(io, slot->instance->current_line, x, flip);
    }

    // Raster operations under limited opacity are opaque, except the copies 11 and 13 and the outside-only mix.
    static void raster_limited(uint32_t op, int32_t count, const SO_CompositeBufs* source,
                               const SO_CompositeBufs* reference, const SO_CompositeBufs* previous,
                               SO_CompositeBufs* result) {
        const bool constant = all_constant(source, reference, previous);
        result->constant_run = constant;
        result->opaque = true;
        if (!operation_defined(Class, op)) return;
        const auto io = make_io<Math>(source, reference, previous, result, constant ? 1 : count, constant);
        operator_pass(Class, Wide, io, op, Subtractive);
        const Kept both{true, true};
        if (op & SOCO_OP_FORCE_OPAQUE) return force_full_opacity(io);
        if (op & SOCO_OP_NO_SROPD) {
            result->opaque = false;
            return no_overlap_mix(io, both);
        }
        if (op == kRopNop || op == kRopCopyPen) {
            result->opaque = false;
            return raster_full_mix(io, both);
        }
        force_full_opacity(io);
    }

    static void separable_full_entry(SO_RenderSlot*, uint32_t op, uint32_t flags, const SO_ActiveLevel* level, int32_t,
                                     int32_t count, const SO_CompositeBufs* source, const SO_CompositeBufs* reference,
                                     const SO_CompositeBufs* previous, SO_CompositeBufs* result) {
        soco_composite_PDF_separable_full_op(kSixteen ? 16 : 8, op, flags & level->level->region_mask, count, source,
                                             reference, previous, result);
    }

    static void raster_full_entry(SO_RenderSlot*, uint32_t op, uint32_t flags, const SO_ActiveLevel* level, int32_t,
                                  int32_t count, const SO_CompositeBufs* source, const SO_CompositeBufs* reference,
                                  const SO_CompositeBufs* previous, SO_CompositeBufs* result) {
        const uint32_t narrowed = narrowed_flags(level, op, flags, true);
        const uint32_t depth = kSixteen ? 16 : 8;
        if (op & SOCO_OP_FORCE_OPAQUE) {
            return soco_composite_GDI_single_full_op_force_opaque(depth, op & 0xFF, count, source, reference, result);
        }
        soco_composite_GDI_single_full_op(depth, (op & SOCO_OP_NO_SROPD) ? 0 : op, narrowed, count, source, reference,
                                          previous, result);
    }
};

template <uint32_t Slot>
constexpr SOCO_CompositeFn routine_entry() {
    constexpr bool kSixteen = (Slot & 64) != 0;
    constexpr bool kSubtractive = (Slot & 32) != 0;
    constexpr auto kClass = static_cast<RoutineClass>((Slot >> 3) & 3);
    constexpr bool kWide = (Slot & 4) != 0;
    constexpr auto kKind = static_cast<RoutineKind>(Slot & 3);
    using Math = std::conditional_t<kSixteen, Math16Truncating, Math8>;
    // Separable and arithmetic routines serve any channel count, so both widths share one routine.
    constexpr bool kOwnWide = kWide && kClass == RoutineClass::raster;
    using R = Routines<Math, kClass, kSubtractive, kOwnWide>;

    if constexpr (kClass == RoutineClass::nonseparable && kWide) return nullptr;
    if constexpr ((kClass == RoutineClass::separable || kClass == RoutineClass::nonseparable) &&
                  kKind == RoutineKind::special) {
        return nullptr;
    }
    if constexpr (kKind == RoutineKind::opaque) return &R::opaque;
    if constexpr (kKind == RoutineKind::special) return &R::special;
    if constexpr (kKind == RoutineKind::limited) return &R::limited;
    if constexpr (kKind == RoutineKind::full) return R::full_counterpart();
    return nullptr;
}

template <uint32_t... Slot>
constexpr std::array<SOCO_CompositeFn, sizeof...(Slot)> routine_table(std::integer_sequence<uint32_t, Slot...>) {
    return {routine_entry<Slot>()...};
}

}  // namespace
}  // namespace velk::compositing

constinit const std::array<SOCO_CompositeFn, 128> SOCO_composite_routines =
    velk::compositing::routine_table(std::make_integer_sequence<uint32_t, 128>{});

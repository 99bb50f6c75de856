// The engine's composite routines, every slot an instance of one template over depth, class, kind, model and
// width.
#include "renderer/compositing/composite_routines.h"

#include <cstring>
#include <utility>

#include "display_list/levels.h"
#include "renderer/compositing/composite_mixes.h"
#include "renderer/compositing/kernels.h"
#include "renderer/compositing/operator_passes.h"

namespace velk::compositing {

// The compositor's copy codes.
constexpr uint32_t kCopyBackdropNoOverlap = uint32_t{SOCO_OP_NO_SROPD} | kRopNop;
// Each of these codes is a flag joined to a raster operation, and they are matched whole: a flag
// joined to another operation is undefined.
constexpr uint32_t kCopyBackdropOpaque = uint32_t{SOCO_OP_FORCE_OPAQUE} | kRopNop;
constexpr uint32_t kCopySourceOpaque = uint32_t{SOCO_OP_FORCE_OPAQUE} | kRopCopyPen;

// Raster codes start at 1 and so do the separable ones, while the non-separable and arithmetic
// classes accept 0. The routines that call this set the result's flags first, so an undefined code
// leaves valid flags and skips every sample write.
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

// True for a plain copy of the source kept only in the overlap, and only for a narrow raster
// routine of the full or limited kind. The test compares addresses with the table, so it follows
// whatever routine_entry places in those slots. The code is compared whole, so a flagged copy does
// not qualify.
bool reads_opacity_below_only(SOCO_CompositeFn routine, uint32_t op, uint8_t region_mask) {
    if (op != kRopCopyPen || region_mask != velk::kRegionOverlap) return false;
    // The limited kind is the full kind unless both outside regions are kept, which the overlap alone never has.
    for (const bool sixteen : {false, true}) {
        for (const bool subtractive : {false, true}) {
            for (const RoutineKind kind : {RoutineKind::full, RoutineKind::limited}) {
                if (routine ==
                    SOCO_composite_routines[routine_slot(sixteen, subtractive, RoutineClass::raster, false, kind)]) {
                    return true;
                }
            }
        }
    }
    return false;
}

namespace {

// The level's region flags: a ternary raster level keeps its own, any other level those its mask admits.
uint32_t narrowed_flags(const SO_ActiveLevel* level, uint32_t op, uint32_t flags, bool raster) {
    const VELK_ObjectLevel* object = level->level;
    // A ternary raster level ignores the caller's flags altogether; its answer comes from the
    // operation and source_transparent alone.
    if (raster && object->head.kind == velk::LevelKind::rop3) {
        if (object->source_transparent) return SOCO_REGION_SPECIAL;
        // A copy of the backdrop leaves out the source-only region, so the source adds nothing
        // where there is no backdrop.
        return op == kRopNop ? (SOCO_REGION_OPERATOR | SOCO_REGION_BACKDROP_ONLY) : 7u;
    }
    return flags & object->region_mask;
}

// An outside region is dropped when the opposite input is opaque, since its weight would be zero:
// with as = 200 and ab = 255 the source-only weight is 200 * 0 / 255 = 0. Dropping it here also
// lets the limited routines take the full path.
Kept kept_regions(uint32_t flags, const SO_CompositeBufs* source, const SO_CompositeBufs* reference) {
    return {(flags & SOCO_REGION_SOURCE_ONLY) && !reference->opaque,
            (flags & SOCO_REGION_BACKDROP_ONLY) && !source->opaque};
}

// ---- The routines.

template <class Math, RoutineClass Class, bool Subtractive, bool Wide>
struct Routines {
    static constexpr bool kSixteen = Math::kSixteen;

    // The full and limited mixes read the previous result as well, so one pixel can stand for the
    // span only if all three inputs are constant. The opaque and special routines leave it out of
    // their test.
    static bool all_constant(const SO_CompositeBufs* s, const SO_CompositeBufs* b, const SO_CompositeBufs* p) {
        return s->constant_run && b->constant_run && p->constant_run;
    }

    static void opaque(SO_RenderSlot*, uint32_t op, uint32_t, const SO_ActiveLevel*, int32_t, int32_t count,
                       const SO_CompositeBufs* source, const SO_CompositeBufs* reference,
                       const SO_CompositeBufs* previous, SO_CompositeBufs* result) {
        const bool constant = source->constant_run && reference->constant_run;
        // The flag tells readers of the result that a single pixel holds the whole span; it must
        // agree with the pixel count given to make_io below.
        result->constant_run = constant;
        // The outside-only copy is the one operation here whose result is not declared opaque.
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
        // Undefined codes leave after the flags are set but before any sample is written.
        if (!operation_defined(Class, op)) return;
        const auto io = make_io<Math>(source, reference, previous, result, constant ? 1 : count, constant);
        operator_pass(Class, Wide, io, op, Subtractive);
        // Forced opacity replaces the special rules, so the level and its region flags are not
        // consulted on this path.
        if (forced) return force_full_opacity(io);
        special_opacity<Math, Subtractive>(io, narrowed_flags(level, op, flags, Class == RoutineClass::raster));
    }

    // The full forms that are the engine's own: non-separable, arithmetic and wide raster operations.
    static void full(SO_RenderSlot*, uint32_t op, uint32_t flags, const SO_ActiveLevel* level, int32_t, int32_t count,
                     const SO_CompositeBufs* source, const SO_CompositeBufs* reference,
                     const SO_CompositeBufs* previous, SO_CompositeBufs* result) {
        const bool raster = Class == RoutineClass::raster;
        // The regions are settled before the operator runs because the opaque flag below depends
        // on them as well as the mix.
        const Kept kept = kept_regions(narrowed_flags(level, op, flags, raster), source, reference);
        const bool constant = all_constant(source, reference, previous);
        result->constant_run = constant;
        // An opaque source with its outside region kept covers each pixel: for ab = 100 the
        // overlap gives 100 and the source-only part 155, together 255. The backdrop case mirrors
        // this.
        if (raster) {
            result->opaque = (kept.source && source->opaque) || (kept.backdrop && reference->opaque);
        } else {
            // Opaque only where a kept region, or the overlap under an opaque backdrop, covers every pixel.
            result->opaque = (source->opaque && (kept.source || reference->opaque)) ||
                             (kept.backdrop && reference->opaque && previous->opaque);
        }
        if (!operation_defined(Class, op)) return;
        const auto io = make_io<Math>(source, reference, previous, result, constant ? 1 : count, constant);
        // The operator must run first: the mixes below work in place on the colour it leaves in
        // the result node.
        operator_pass(Class, Wide, io, op, Subtractive);
        if (!raster) return engine_full_mix(io, kept);
        // This replaces the opaque flag worked out above, since every pixel's opacity is about to
        // be written as full.
        if (op & SOCO_OP_FORCE_OPAQUE) {
            result->opaque = true;
            return force_full_opacity(io);
        }
        if (op & SOCO_OP_NO_SROPD) {
            // Without the overlap even two opaque inputs leave nothing: as = ab = 255 gives both
            // outside weights 0. The flag computed above therefore cannot stand.
            result->opaque = false;
            return no_overlap_mix(io, kept);
        }
        raster_full_mix(io, kept);
    }

    // Both the table's full slots and the fallback in limited take their routine from here, so the
    // two cannot drift apart. Only wide raster, non-separable and arithmetic operations reach full
    // itself.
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
        // Dithering is needed only when both outside regions contribute. Otherwise the full
        // routine takes the unchanged arguments and sets the result's flags itself.
        if (!kept.source || !kept.backdrop) {
            return full_counterpart()(slot, op, flags, level, x, count, source, reference, previous, result);
        }
        if (raster) return raster_limited(op, count, source, reference, previous, result);

        // Even constant inputs give a varying result, because the threshold cell changes with the
        // column. The whole count is therefore computed and the run is never marked constant.
        result->constant_run = false;
        result->opaque = false;
        if (!operation_defined(Class, op)) return;
        const auto io = make_io<Math>(source, reference, previous, result, count, false);
        operator_pass(Class, Wide, io, op, Subtractive);
        // Only the separable class mixes complemented colour; a subtractive non-separable or
        // arithmetic result is mixed as stored.
        const uint32_t flip = Subtractive && Class == RoutineClass::separable ? Math::kMax : 0;
        // The line and x fix the phase of the threshold cells, so adjoining spans continue one
        // pattern. At 8 bits a span starting at x = 40 begins in cell column 40 & 31 = 8.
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
        // The caller gets here only with both outside regions kept, so they need not be worked out
        // again.
        const Kept both{true, true};
        if (op & SOCO_OP_FORCE_OPAQUE) return force_full_opacity(io);
        if (op & SOCO_OP_NO_SROPD) {
            result->opaque = false;
            return no_overlap_mix(io, both);
        }
        // The two plain copies keep the opacity that the normal rule computes; every other
        // unflagged operation falls through to full opacity.
        if (op == kRopNop || op == kRopCopyPen) {
            result->opaque = false;
            return raster_full_mix(io, both);
        }
        force_full_opacity(io);
    }

    static void separable_full_entry(SO_RenderSlot*, uint32_t op, uint32_t flags, const SO_ActiveLevel* level, int32_t,
                                     int32_t count, const SO_CompositeBufs* source, const SO_CompositeBufs* reference,
                                     const SO_CompositeBufs* previous, SO_CompositeBufs* result) {
        // The mask is applied directly, as narrowed_flags would do for a class that is not raster.
        soco_composite_PDF_separable_full_op(kSixteen ? 16 : 8, op, flags & level->level->region_mask, count, source,
                                             reference, previous, result);
    }

    static void raster_full_entry(SO_RenderSlot*, uint32_t op, uint32_t flags, const SO_ActiveLevel* level, int32_t,
                                  int32_t count, const SO_CompositeBufs* source, const SO_CompositeBufs* reference,
                                  const SO_CompositeBufs* previous, SO_CompositeBufs* result) {
        const uint32_t narrowed = narrowed_flags(level, op, flags, true);
        const uint32_t depth = kSixteen ? 16 : 8;
        if (op & SOCO_OP_FORCE_OPAQUE) {
            // The low byte strips the flag and leaves the bare operation. Neither the regions nor
            // the previous result are passed, as the opacity does not depend on them.
            return soco_composite_GDI_single_full_op_force_opaque(depth, op & 0xFF, count, source, reference, result);
        }
        // An outside-only code is handed over as operation 0, which operation_defined does not
        // accept as a raster code; other codes pass unchanged.
        soco_composite_GDI_single_full_op(depth, (op & SOCO_OP_NO_SROPD) ? 0 : op, narrowed, count, source, reference,
                                          previous, result);
    }
};

// Unpacks a slot number: bit 6 is depth, bit 5 model, bits 3 and 4 class, bit 2 width and bits 0
// and 1 kind. Slot 77 = 64 + 8 + 4 + 1 is thus 16-bit, not subtractive, class 1, wide, kind 1. The
// layout must agree with routine_slot, which indexes the same table.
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

    // Combinations without a routine hold null, so a caller must not call through a slot before
    // ruling them out.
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
    // The expansion keeps the sequence's order, so each routine lands at the index its bits were
    // decoded from.
    return {routine_entry<Slot>()...};
}

}  // namespace
}  // namespace velk::compositing

// The 128 slots are 2 depths * 2 models * 4 classes * 2 widths * 4 kinds. Constant initialisation
// makes the table usable from other static initialisers, whatever order they run in.
constinit const std::array<SOCO_CompositeFn, 128> SOCO_composite_routines =
    velk::compositing::routine_table(std::make_integer_sequence<uint32_t, 128>{});

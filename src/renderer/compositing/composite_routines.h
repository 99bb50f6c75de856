// The composite routines of the compositing engine and the table that the span loop picks them from.
//
// A routine composites one level over what lies below, for one span, in two passes: the operator pass writes the
// level's operator result R into the result node, and the kind's pass finishes it in place: nothing for the
// opaque kind (formats without opacity), a special result-opacity rule, the full weighted mix, or the limited
// form (dithered, or opaque for raster operations). The separable full form and the raster-operation full form for
// up to four colour channels are the kernels' (kernels.h). 16-bit engine arithmetic truncates.
#pragma once

#include <array>
#include <cstdint>

#include "renderer/render_records.h"
#include "renderer/routines.h"

namespace velk::compositing {

// Routine classes, as the table's rows count them: 8 times the class is added to the slot.
enum class RoutineClass : uint32_t { raster = 0, separable = 1, nonseparable = 2, arithmetic = 3 };
// Routine kinds, the slot's low two bits.
enum class RoutineKind : uint32_t { opaque = 0, limited = 1, full = 2, special = 3 };

// Slot = 64 sixteen + 32 subtractive + 8 class + 4 (five colour channels or more) + kind.
constexpr uint32_t routine_slot(bool sixteen, bool subtractive, RoutineClass routine_class, bool wide,
                                RoutineKind kind) {
    return 64 * uint32_t{sixteen} + 32 * uint32_t{subtractive} + 8 * static_cast<uint32_t>(routine_class) +
           4 * uint32_t{wide} + static_cast<uint32_t>(kind);
}

// Whether `op` names an operation of the class (the raster class's copy codes included); the compositor refuses a
// level whose operation is not, before any routine runs.
bool operation_defined(RoutineClass routine_class, uint32_t op);

// Whether a level of this routine, operation and region mask reads nothing of what lies below it but the opacity:
// a copy that keeps neither outside region, through the raster operations' full mix, takes each colour from its
// source and only the overlap from below.
bool reads_opacity_below_only(SOCO_CompositeFn routine, uint32_t op, uint8_t region_mask);

}  // namespace velk::compositing

// 128 slots, 100 filled with 72 routines; the others are empty and must not be called.
extern const std::array<SOCO_CompositeFn, 128> SOCO_composite_routines;

// The pieces of an object whose operand fills are divided.
#pragma once

#include "builder/kwvl/kwvl.h"
#include "display_list/errors.h"

namespace kwvl {

inline constexpr velk::Error kNoPieceClips{velk::ErrorClass::no_memory, 14303020,
                                           "KWVL: Cannot allocate the clips of a divided object."};

}  // namespace kwvl

// As kwvl_add_levels_and_edges, for an object with at least one divided operand. Pieces come in the same order on
// every call, so that a repeat after a layered render skips exactly those already placed; a division that misses its
// enclosing clip is neither added nor counted.
[[nodiscard]] bool kwvl_add_divided_pieces(KWVL_InstPriv* list, KWVL_OperandFill* first, KWVL_OperandFill* second,
                                           KWVL_OperandFill* third, const GSH_ShapeHolder* shape, uint32_t placement,
                                           KWVL_ClipInEffect* clips, const VYM_Operator* op, const GGO_Box& box,
                                           const GGO_Xform& transform, const GGO_Xform& second_transform,
                                           uint8_t paint_path, uint8_t attribute, uint8_t glyphs,
                                           uint8_t single_rectangle_clip, uint32_t pieces_placed,
                                           uint32_t* pieces_handled);

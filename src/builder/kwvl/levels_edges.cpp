// The last step of painting an object: its levels, then its edges, once for each piece. A piece that a fallback has
// already rendered as a layer is counted and skipped, so the repeated paint adds only the rest, in the same order.
#include "builder/kwlg/levels.h"
#include "builder/kwvl/divided_pieces.h"
#include "builder/kwvl/kwvl.h"
#include "revorav/support/owner.h"

namespace {

constexpr uint32_t kNoHardwareConversion = 15;

VELK_FillHandle* handle_of(KWVL_OperandFill* fill) {
    return fill ? &fill->handle : nullptr;
}

bool single_or_empty(const KWVL_OperandFill* fill) {
    return !fill || fill->single;
}

}  // namespace

bool kwvl_add_levels_and_edges(KWVL_InstPriv* list, KWVL_OperandFill* first, KWVL_OperandFill* second,
                               KWVL_OperandFill* third, const GSH_ShapeHolder* shape, uint32_t placement,
                               KWVL_ClipInEffect* clips, const VYM_Operator* op, const GGO_Box& box,
                               const GGO_Xform& transform, const GGO_Xform& second_transform, uint8_t paint_path,
                               uint8_t attribute, uint8_t glyphs, uint8_t single_rectangle_clip, uint32_t pieces_placed,
                               uint32_t* pieces_handled) {
    *pieces_handled = 0;
    // The first operand's blend may be interpolated in its own colour format: every level of the object converts
    // its pixels into the render space.
    KWVL_LevelConverter converter{};
    if (first && first->convert) {
        converter = {kNoHardwareConversion,
                     first->convert,
                     first->convert_context,
                     &first->converter_in_use,
                     first->convert_format,
                     nullptr,
                     0};
        list->object_converter = &converter;
    }
    revorav::ScopeGuard forget([&] { list->object_converter = nullptr; });
    if (!single_or_empty(first) || !single_or_empty(second) || !single_or_empty(third))
        return kwvl_add_divided_pieces(list, first, second, third, shape, placement, clips, op, box, transform,
                                       second_transform, paint_path, attribute, glyphs, single_rectangle_clip,
                                       pieces_placed, pieces_handled);
    if (*pieces_handled < pieces_placed) {
        ++*pieces_handled;
        return true;
    }
    const KWVL_ModuleHooks& m = list->context->instance->modules;
    // On a group-structured list each piece is one object of its own group.
    const uint32_t operands = third ? 3 : second ? 2 : 1;
    kwvl_hr_check_object_opacity(list, first, second, third, operands, false);
    if (!kwvl_hr_object_start(list)) return false;
    void* chain = nullptr;
    if (m.add_levels &&
        !m.add_levels(list->levels, handle_of(first), handle_of(second), handle_of(third), clips, op, &box, &transform,
                      paint_path, list->placement, attribute, glyphs, single_rectangle_clip, &chain))
        return false;
    // The edges take the object's own transform: the shape's matrix, then the context's.
    if (m.add_edges &&
        !m.add_edges(list->edges, list->fills, shape, placement, &second_transform, &list->object_transform, chain))
        return false;
    kwvl_hr_object_finish(list);
    ++*pieces_handled;
    return true;
}

#include "builder/kwvl/group_context.h"

#include "builder/kwvl/colour_tickets.h"
#include "builder/kwvl/module_wiring.h"
#include "builder/kwvl/record_checks.h"

#include <optional>

using velk::Error;
using velk::ErrorClass;
using velk::fail;

namespace kwvl::group {

namespace {

constexpr Error kMaskTicketNoMemory{ErrorClass::no_memory, 2291,
                                    "KWVL: Cannot allocate memory for group colour ticket.", GER_LEVEL_ERROR,
                                    velk::kSourceGroups};
constexpr Error kMaskTicketFailed{ErrorClass::component, 2301, "KWVL: Cannot create group colour ticket.",
                                  GER_LEVEL_ERROR, velk::kSourceGroups};
constexpr Error kMaskSpaceInvalid{ErrorClass::component, 1772, "KWVL: CSD for mask group could not be validated.",
                                  GER_LEVEL_ERROR, velk::kSourceGroups};
constexpr Error kNoMaskMode{ErrorClass::invalid, 2097, "KWVL: Operator must include a mask mode.", GER_LEVEL_ERROR,
                            velk::kSourceGroups};

// The colour ticket a mask's content is drawn in: a clone of the current one with an 8-bit mask output space.
GCM_Ticket* mask_ticket(KWVL_ImplDrawingContext* context) {
    KWVL_InstPriv* p = context->open_list;
    const VELK_ColourTicketInterface* t = p->tickets;
    GER_Inst* colour_errors = context->instance->colour_errors;
    GCM_Ticket* clone = nullptr;
    if (!t->clone || !t->clone(p->ticket, colour_errors, GCM_CLONE_FOR_LIST, &clone) || !clone)
        return fail(p->errors, colour_errors && colour_errors->error_class == GER_CLASS_NO_MEMORY ? kMaskTicketNoMemory
                                                                                                  : kMaskTicketFailed);
    const GCM_ColourFormat space{GCM_FAMILY_DEVICE, 1, 0, {0, 0}, GNC_GREY};
    GCM_SpaceRequest request{};
    request.format = &space;
    bool valid = false;
    const bool checked = t->validate && t->validate(t->context, &request, colour_errors, &valid);
    const bool changed =
        checked && valid && t->change_output_space && t->change_output_space(clone, &space, 8, false, false);
    if (changed) return clone;
    const bool no_memory = kwvl::ticket_error_class(t, clone) == GER_CLASS_NO_MEMORY;
    (void)kwvl::ticket_release(t, clone);
    if (checked && !valid) return fail(p->errors, kMaskSpaceInvalid);
    return fail(p->errors, no_memory ? kMaskTicketNoMemory : kMaskTicketFailed);
}

// The tile box of a tiled mask covers the page: its content is then an ordinary mask's.
bool tile_covers_page(const KWVL_ImplDrawingContext* context, const GGO_Xform* transform, const GGO_Box* box,
                      double tile_width, double tile_height) {
    const GGO_Xform m = transform ? compose(*transform, context->transform) : context->transform;
    const GGO_Box tile_box = box ? *box : GGO_Box{0, 0, tile_width, tile_height};
    return kwvl_tiled_grp_bb_covers_page(tile_box, m, context->width, context->height);
}

// Closes the tile context that the innermost group opened, when `table` names one.
void close_tile(KWVL_ImplDrawingContext* context, VYM_DrawingContextTable* table) {
    KWVL_GroupContext* group = context->innermost_group;
    if (group && group->tile.tiling != 0) kwvl_group_start_context_for_tile_cleanup(&group->tile, context, table);
}

// A mask start that fails once its object is in the list closes its groups there through a mask that nothing sets,
// which hides the object wherever it lies, as a mask whose content draws nothing does, in whatever mode the host
// asked for. The list, and a layer rendered from it, then holds none of the mask: its content is not drawn yet, and
// the start's repeat paints the object again. What the groups held back for their finish pays for the levels; false,
// with the groups left open in the level module, when even that does not suffice.
bool close_hiding_object(KWVL_ImplDrawingContext* context, KWVL_GroupContext* wrapper) {
    KWVL_InstPriv* p = context->open_list;
    KWLG_Instance* levels = p ? kwvl_level_instance(p->levels) : nullptr;
    if (!levels) return false;
    KWVL_GroupContext* content = context->innermost_group != wrapper ? context->innermost_group : nullptr;
    VYM_Operator hiding = wrapper->op;
    hiding.mask_mode = VYM_MASK_KEEP_WHERE_SET;
    for (KWVL_GroupContext* group : {content, wrapper}) {
        if (!group) continue;
        release_reservation(context, group);
        count_closed(p, group);
    }
    const uint8_t asking = context->use_last_memory_result;
    context->use_last_memory_result = 1;
    bool closed = false;
    if (content) {
        const KWVL_LevelConverter converter = finish_converter(content);
        closed = KWLG_group_mask_finish_add_levels(levels, &hiding, wrapper->depth, wrapper->box, wrapper->placement,
                                                   &wrapper->white, uses_converter(p, content) ? &converter : nullptr,
                                                   wrapper->levels);
    } else {
        // Without its mask's group the wrapper is faded by a group operand of transparent white.
        VELK_FillSource nothing{};
        nothing.single = 1;
        nothing.valid = 1;
        nothing.handle = wrapper->white;
        VELK_FillHandle* parent_white = wrapper->parent ? &wrapper->parent->white : &p->backdrop;
        closed = KWLG_group_finish_add_levels(levels, &hiding, 0, 0, 0, wrapper->depth, &nothing, nullptr, nullptr,
                                              wrapper->box, wrapper->placement, parent_white, nullptr, wrapper->levels);
    }
    context->use_last_memory_result = asking;
    if (!closed) return false;
    p->list->saved_statistics = p->list->statistics;
    bool recorded = kwvl_hr_group_finish(p, nullptr);
    if (content) recorded = kwvl_hr_group_finish(p, nullptr) && recorded;
    if (!recorded) velk::report(p->errors, kHrFinishFailed);
    return true;
}

bool mask_start_once(KWVL_ImplDrawingContext* context, VYM_DrawingContextTable* table, const VYM_FontInterface* font,
                     uint32_t intent, uint32_t value, const VYM_Operator* op, const GSH_ShapeHolder* shape,
                     double tile_width, double tile_height, uint32_t placement, KWVL_ClipInEffect* clips,
                     VYM_Operand* operand, uint32_t group_flags, const GGO_Xform* transform, uint32_t group_class,
                     uint32_t tiling, const GGO_Box* box) {
    if (!kwvl_drawing_state_is_valid(context)) return false;
    VYM_Operator copy{};
    if (op) {
        copy = *op;
    } else {
        copy.type = VYM_OPERATOR_COMPOSITE;
        copy.mask_mode = VYM_MASK_KEEP_WHERE_SET;
    }
    GCM_Ticket* clone = mask_ticket(context);
    if (!clone) return false;
    const VELK_ColourTicketInterface* tickets = context->open_list->tickets;
    const KWVL_GroupContext* outside = context->innermost_group;
    const uint32_t state = context->state;
    KWVL_GroupContext* painted_wrapper = nullptr;  // set once the object may have reached the list
    auto undo = [&] {
        close_tile(context, table);
        const bool hidden = painted_wrapper && close_hiding_object(context, painted_wrapper);
        while (context->innermost_group != outside) {
            if (!hidden) abandon_levels(context, context->innermost_group);
            (void)destroy(context, false);
        }
        (void)kwvl::ticket_release(tickets, clone);
        // A hidden object is nothing drawn: a layer rendered for it alone would free nothing that its repeat needs.
        if (state == KWVL_STATE_READY && context->state == KWVL_STATE_DRAWN) {
            kwvl_change_drawing_state(context, KWVL_STATE_READY);
            kwvl_recompute_has_drawn(context->document);
        }
        return false;
    };
    const Tiling tiled{tiling, tile_width, tile_height, table};
    if (tiling != 0 && group_class == VYM_GROUP_PLAIN &&
        !tile_covers_page(context, transform, box, tile_width, tile_height)) {
        // The mask is rendered into a tile, and the object painted through it at the finish.
        KWVL_InstPriv* p = context->open_list;
        p->tiled_mask = 1;
        const bool started = without_layers(context->document, [&] {
            return start_once(context, font, group_flags, VYM_GROUP_PLAIN, clone, 0, 0, transform, &copy, nullptr,
                              nullptr, nullptr, nullptr, box, KWVL_MASK_TILED, tiled);
        });
        p->tiled_mask = 0;
        (void)kwvl::ticket_release(tickets, clone);
        if (!started) return false;
        KWVL_GroupContext* group = context->innermost_group;
        group->masked = {static_cast<uint8_t>(intent & VYM_INTENT_CLASS_MASK),
                         value,
                         copy,
                         shape,
                         placement,
                         clips,
                         operand,
                         nullptr,
                         false};
        return true;
    }
    // A mask over an image holds only where the image is.
    std::optional<kwvl::ImageClip> image_clip;
    KWVL_ClipInEffect* wrapper_clips = clips;
    if (operand && operand->operand && operand->operand->go_OpType == GOP_OPERAND_IMAGE) {
        GGO_Xform matrix{};
        if (!kwvl_image_matrix(context->errors, *operand->operand, &matrix)) return undo();
        wrapper_clips = &image_clip.emplace(*operand->operand, matrix, clips, false).clip;
    }
    if (!start_once(context, font, group_flags, VYM_GROUP_PLAIN, nullptr, 0, 0, nullptr, &copy, nullptr, wrapper_clips,
                    nullptr, nullptr, nullptr, KWVL_MASK_WRAPPER))
        return undo();
    if (copy.mask_mode == VYM_MASK_NONE) return (void)fail(context->errors, kNoMaskMode), undo();
    // The wrapper keeps the operator that applies the mask; the object itself is painted plainly into it.
    VYM_Operator object_op = copy;
    object_op.mask_mode = VYM_MASK_NONE;
    KWVL_GroupContext* wrapper = context->innermost_group;
    wrapper->masked = {static_cast<uint8_t>(intent & VYM_INTENT_CLASS_MASK),
                       value,
                       object_op,
                       shape,
                       placement,
                       clips,
                       operand,
                       context->group_clips,
                       false};
    const auto& m = wrapper->masked;
    // The object goes into no layer without its mask: a paint that runs out here fails the start, which closes the
    // wrapper hiding what the paint placed, and whose own fallback then renders the layer.
    painted_wrapper = wrapper;
    KWVL_DocumentContext* document = context->document;
    const uint8_t fallback_allowed = document->fallback_allowed;
    document->fallback_allowed = 0;
    const bool painted =
        KWVL_object_paint(table, m.intent, m.value, &m.op, m.shape, m.placement, m.clips, m.operand, nullptr, nullptr);
    document->fallback_allowed = fallback_allowed;
    if (!painted) return undo();
    wrapper->masked.painted = true;
    VYM_Operator content_op{};
    content_op.type = VYM_OPERATOR_COMPOSITE;
    content_op.destination_flags = VYM_DESTINATION_NEEDED;
    // The mask's group opens on the memory check's last answer, and the check after it asks for both groups: a
    // refusal then finds them both open in the level module, to be closed together.
    const uint8_t asking = context->use_last_memory_result;
    context->use_last_memory_result = 1;
    const bool content = without_layers(context->document, [&] {
        return start_once(context, font, group_flags, group_class, clone, 0, 0, transform, &content_op, nullptr,
                          nullptr, nullptr, nullptr, box, KWVL_MASK_CONTENT, tiled);
    });
    context->use_last_memory_result = asking;
    if (!content || !kwvl_check_memory(context->open_list)) return undo();
    (void)kwvl::ticket_release(tickets, clone);
    return true;
}

}  // namespace

bool repaint_mask_object(KWVL_ImplDrawingContext* context, KWVL_GroupContext* wrapper) {
    KWVL_ClipInEffect* const inside = context->group_clips;
    context->group_clips = wrapper->masked.group_clips;
    // The host's table may name a tile context by now.
    VYM_DrawingContextTable own{};
    kwvl_fill_drawing_table(&own, context);
    const auto& m = wrapper->masked;
    const bool painted =
        KWVL_object_paint(&own, m.intent, m.value, &m.op, m.shape, m.placement, m.clips, m.operand, nullptr, nullptr);
    context->group_clips = inside;
    return painted;
}

}  // namespace kwvl::group

using namespace kwvl::group;

bool KWVL_object_paint_with_mask_group_start(VYM_DrawingContextTable* table, const VYM_FontInterface* font,
                                             uint32_t intent, uint32_t value, const VYM_Operator* op,
                                             const GSH_ShapeHolder* shape, double tile_width, double tile_height,
                                             uint32_t placement, KWVL_ClipInEffect* clips, VYM_Operand* operand,
                                             uint32_t group_flags, const GGO_Xform* transform, uint32_t group_class,
                                             uint32_t tiling, const GGO_Box* box) {
    auto* context = static_cast<KWVL_ImplDrawingContext*>(table->mask_group_start.context);
    if (!context) return false;
    if ((shape && !kwvl_check_shape(context->errors, *shape)) || !kwvl_check_clips(context->errors, clips))
        return false;
    return kwvl_with_fallback(context, [&] {
        return mask_start_once(context, table, font, intent, value, op, shape, tile_width, tile_height, placement,
                               clips, operand, group_flags, transform, group_class, tiling, box);
    });
}

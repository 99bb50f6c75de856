// Transparency groups: what is painted between a group's start and finish is composited as one, with the group's
// operator, colour ticket, clips and box. A group that cannot change the result as a group is flattened: its content
// goes straight into its parent, though its transform and clips still apply to it.
#include "builder/kwvl/group_context.h"

#include "builder/kwvl/colour_tickets.h"
#include "builder/kwvl/module_wiring.h"
#include "builder/kwvl/record_checks.h"
#include "revorav/support/geometry.h"
#include "revorav/support/quad_path.h"

#include <cmath>

using velk::Error;
using velk::ErrorClass;
using velk::fail;

namespace kwvl::group {

namespace {

// Refuses a start before anything is allocated or changed, so the groups already open stay as they
// were.
constexpr Error kTooDeep{ErrorClass::unsupported, 190, "KWVL: Groups are nested too deeply.", GER_LEVEL_ERROR,
                         velk::kSourceGroups};
// Serves the ordinary finish with no open group, and the tile finish whose parent context has no
// tiled group innermost.
constexpr Error kNothingToFinish{ErrorClass::invalid, 849, "KWVL: Group finish called with no group to finish.",
                                 GER_LEVEL_ERROR, velk::kSourceGroups};

constexpr Error kReleaseTicket{ErrorClass::component, 3961, "KWVL: Cannot release colour ticket.", GER_LEVEL_ERROR,
                               velk::kSourceGroups};
// Same text as the error before it, with its own code, so that a ticket lost while discarding can
// be told from one lost at an ordinary finish.
constexpr Error kReleaseTicketAtDiscard{ErrorClass::component, 4202, "KWVL: Cannot release colour ticket.",
                                        GER_LEVEL_ERROR, velk::kSourceGroups};
constexpr Error kHrFinishFailedInLayer{ErrorClass::component, 14706340, "KWVL: HR group finish failed."};

// Needs an open list, which it reads without a test. The pointers are borrowed: no ticket
// reference is taken here, so the outer scope has to keep its tickets alive while the group is
// open.
Scope scope_of(const KWVL_ImplDrawingContext* context) {
    const KWVL_InstPriv* p = context->open_list;
    return {context->transform, p->ticket,         p->host_ticket,      p->font,
            p->placement,       p->placement_flag, context->group_clips};
}

// The transform and the clips belong to the context and are put back even with no list open; the
// rest lives in the list and is skipped then. Running it twice with one scope does no harm, and a
// tiled mask's finish does so.
void restore(KWVL_ImplDrawingContext* context, const Scope& scope) {
    KWVL_InstPriv* p = context->open_list;
    context->transform = scope.transform;
    context->group_clips = scope.clips;
    if (!p) return;
    p->ticket = scope.ticket;
    p->host_ticket = scope.host_ticket;
    p->font = scope.font;
    p->placement = scope.placement;
    p->placement_flag = scope.placement_flag;
}

// Compares pointers without following them, so destroy can still ask after it has released the
// ticket.
bool has_own_ticket(const KWVL_GroupContext* group) {
    return group->ticket && group->ticket != group->saved.ticket;
}

// Zero outside all groups, so an outermost group gets depth 1.
uint32_t depth_of(const KWVL_ImplDrawingContext* context) {
    return context->innermost_group ? context->innermost_group->depth : 0u;
}

// Closes the innermost group in the list first and unlinks it last. A refusal by the levels or by
// the memory check returns with the group still innermost and its scope in place, so the finish
// can be repeated; finish_added in the group keeps such a repeat from closing the levels twice.
bool finish_once(KWVL_ImplDrawingContext* context) {
    if (!kwvl_drawing_state_is_valid(context)) return false;
    KWVL_GroupContext* group = context->innermost_group;
    if (!group) return fail(context->errors, kNothingToFinish);
    if (!finish_levels(context, group, kHrFinishFailed)) return false;
    if (!kwvl_check_memory(context->open_list)) return false;
    const bool mask_content = group->mask_kind == KWVL_MASK_CONTENT;
    bool destroyed = destroy(context, false);
    // A mask's content closes its wrapper with it.
    if (mask_content) destroyed = destroy(context, false) && destroyed;
    KWVM2_mark_full_ready(context->open_list->memory);
    // A finish made while a layer is being rendered must leave the layering state alone; whoever
    // set it still relies on it.
    if (context->state != KWVL_STATE_LAYERING) kwvl_change_drawing_state(context, KWVL_STATE_DRAWN);
    return destroyed;
}

// A determinant below 1e-26 in size would blow up or divide by zero in inverse, so such a
// transform is handed back unchanged.
GGO_Xform inverse_or_self(const GGO_Xform& t) {
    return std::fabs(determinant(t)) < kSingular ? t : inverse(t);
}

// The tile context that `table` names is finished and its tile painted in the tiled group of the parent, which the
// table names from then on; then the group finishes as any other.
bool finish_tile(VYM_DrawingContextTable* table, KWVL_ImplDrawingContext* tile_context) {
    // Has to run before the context is read from the table: until the tile is rendered, the table
    // still names the tile's own context and not the parent's.
    if (!kwvl_tile_render(table, tile_context)) return false;
    auto* context = static_cast<KWVL_ImplDrawingContext*>(table->group_finish.context);
    KWVL_GroupContext* group = context ? context->innermost_group : nullptr;
    // With no context there is no error record to write to, so that case fails silently; a context
    // without a tiled group innermost reports the error.
    if (!group || group->tile.tiling == 0) return context && fail(context->errors, kNothingToFinish);
    KWVL_Tile& tile = group->tile;
    const bool tiled_mask = group->mask_kind == KWVL_MASK_TILED;
    // One step below 1 is enough, in either direction. The merge works on the tile's pixels in
    // place, so it has to come before the operand is made from them.
    if (tile.x_step < 1 || tile.y_step < 1)
        kwvl_tile_merge_overlap(tile.pixels, tile.attributes, tile.stride, tile.pixel_width, tile.pixel_height,
                                group->format, tile.x_step, tile.y_step);
    // Painted through a copy of the pairs: nothing inside may reach the host's table, which a tile can take over.
    VYM_DrawingContextTable own = *table;
    // Both records are filled by kwvl_tile_operand and used by the paint below, so they live in
    // this function until the paint has returned.
    KWVL_TileOperand operand{};
    VU_ImageContext source{};
    bool painted = false;
    if (tiled_mask) {
        // The object is painted outside the mask's group, with the rendered tile as its mask.
        restore(context, group->saved);
        // The context's transform is now the one outside the group, so the group's own transform
        // is composed in after the tile's. The other branch paints with the group's transform
        // still in effect and passes the tile's matrix alone.
        kwvl_tile_operand(context, &tile, group->format, true, compose(tile.tile_to_group, group->transform), &source,
                          &operand);
        const auto& m = group->masked;
        // Replays the paint request recorded in the group, with the host's own shape, clips and
        // operand records; they have to be alive still at this point.
        painted = KWVL_object_paint(&own, m.intent, m.value, &m.op, m.shape, m.placement, m.clips, m.operand,
                                    &operand.record, nullptr);
    } else {
        kwvl_tile_operand(context, &tile, group->format, false, tile.tile_to_group, &source, &operand);
        revorav::QuadPath area(group->box);
        GSH_Shape shape{};
        shape.kind = GSH_PATH;
        shape.winding = GSH_NON_ZERO;
        // The box is in device space, but the paint applies the context's transform. The inverse
        // cancels it: under a scale of 2, a box edge at 100 becomes 50 in the context's space and
        // lands on 100 again.
        shape.matrix = inverse_or_self(context->transform);
        const GSH_ShapeHolder holder{&shape, {&area.path()}, nullptr};
        painted = KWVL_object_paint(&own, operand.intent, 0, nullptr, &holder, context->open_list->placement, nullptr,
                                    &operand.record, nullptr, nullptr);
    }
    // Leaves before the tile is freed and before the group is closed, so both are still there for
    // whoever handles the failure.
    if (!painted) return kwvl_tile_paint_failed(context->errors), false;
    // The pixels are in the list by now. destroy passes the same tile to kwvl_tile_free again, so
    // that call has to accept a tile already freed.
    kwvl_tile_free(&tile, context->instance);
    // The fallback wraps the finish alone, not the paint above, so a repeated finish does not
    // paint the tile a second time.
    return kwvl_with_fallback(context, [&] { return finish_once(context); });
}

// Opens the groups from `group` outwards in, outermost first, in the context's new list.
bool reopen(KWVL_ImplDrawingContext* context, KWVL_GroupContext* group) {
    if (!group) return true;
    // The parent comes first because this group takes its backdrop from the parent's when it has
    // no ticket of its own, and because its levels nest inside the parent's. The recursion is no
    // deeper than the limit checked in start_once.
    if (!reopen(context, group->parent)) return false;
    KWVL_InstPriv* p = context->open_list;
    if (group->ticket && group->ticket != group->saved.ticket) {
        const KWVL_ModuleHooks& m = context->instance->modules;
        // The old handle named a fill of the list that ended, so the backdrop is made again from
        // the colour kept in the group.
        if (m.add_flat_fill && !m.add_flat_fill(p->fills, &group->white_colour, &group->white)) return false;
        // A knockout group takes its transfer after the conversion, whatever its option says.
        const bool transfer_first = group->op.option == VYM_OPTION_TRANSFER_FIRST && group->op.knockout == 0;
        if (!kwvl_group_converter_setup(&group->conversion, p, group->saved.ticket, group->ticket, &group->op.transfer,
                                        transfer_first))
            return false;
    } else {
        group->white = group->parent ? group->parent->white : p->backdrop;
    }
    // A group that holds nothing yet is in the new list where a start there would be, and is flattened as that start
    // would flatten it: its levels and finish reservation would cost the list more than the layer before it freed.
    if (!group->flattened && !group->holds_content && group->flattens_over_nothing &&
        nothing_underneath(context, group))
        group->flattened = true;
    if (!start_levels(context, group)) return false;
    // From here the scope inside the group is put back from the values its start recorded, since
    // the new list knows nothing of them. The fields in saved are left alone: they still describe
    // what the finish must restore.
    context->transform = group->drawing_transform;
    if (group->ticket && group->ticket != group->saved.ticket) p->ticket = p->host_ticket = group->ticket;
    p->font = group->font;
    p->placement = group->placement;
    p->placement_flag = group->placement_flag;
    // A mask wrapper whose object was already painted needs that object in this list too; other
    // groups are done here.
    return group->mask_kind != KWVL_MASK_WRAPPER || !group->masked.painted || repaint_mask_object(context, group);
}

}  // namespace

// Works on the innermost group and succeeds when there is none. A ticket that cannot be released
// makes the result false but stops nothing: the scope is restored, the group unlinked and its
// memory freed all the same.
bool destroy(KWVL_ImplDrawingContext* context, bool discard) {
    KWVL_GroupContext* group = context->innermost_group;
    if (!group) return true;
    bool ok = true;
    KWVL_InstPriv* p = context->open_list;
    // The group's ticket is the context's to give back, with or without a list: a layer whose list could not be
    // completed, or whose next list could not start, leaves the context's groups open with no list under them.
    if (group->ticket && !kwvl::ticket_release(context->instance->tickets, group->ticket))
        ok = fail(context->errors, discard ? kReleaseTicketAtDiscard : kReleaseTicket);
    release_reservation(context, group);
    kwvl_group_converter_cleanup(&group->conversion, p);
    if (!discard && p && has_own_ticket(group)) kwvl_clear_saved_operands(context);
    restore(context, group->saved);
    // Unlinked before its block is freed, so the context does not point at freed memory. The block
    // goes last because the pointers to the stops and clip copies are read from it.
    context->innermost_group = group->parent;
    kwvl_tile_free(&group->tile, context->instance);
    kwvl_system_free(context->instance, group->operand_stops, KWVL_MEMORY_CONTEXT);
    kwvl_system_free(context->instance, group->clip_copies, KWVL_MEMORY_CONTEXT);
    kwvl_system_free(context->instance, group, KWVL_MEMORY_CONTEXT);
    return ok;
}

// Builds the group unlinked and makes it the context's innermost only once its levels are in the
// list. Until then a failure goes through undo, which leaves the context and the list's scope as
// they were at entry.
bool start_once(KWVL_ImplDrawingContext* context, const VYM_FontInterface* font, uint32_t flags, uint32_t group_class,
                GCM_Ticket* ticket, uint8_t retransform, uint32_t retransform_placement, const GGO_Xform* transform,
                const VYM_Operator* op, VYM_Operand* operand, KWVL_ClipInEffect* clips,
                const GBC_Color* separation_mask, const GBC_Color* separation, const GGO_Box* bounding,
                uint32_t mask_kind, const Tiling& tiling) {
    if (!kwvl_drawing_state_is_valid(context)) return false;
    KWVL_InstPriv* p = context->open_list;
    kwvl_hr_set_pending_object(p);
    if (depth_of(context) + 1 >= kGroupStackDepth) return fail(p->errors, kTooDeep);
    auto* group = static_cast<KWVL_GroupContext*>(
        kwvl_system_alloc(context->instance, sizeof(KWVL_GroupContext), KWVL_MEMORY_CONTEXT));
    if (!group) return fail(p->errors, kNoGroup);
    *group = KWVL_GroupContext{};
    group->parent = context->innermost_group;
    // Taken before the first change to the transform, ticket, font or placement, as undo and
    // destroy both restore from it.
    group->saved = scope_of(context);
    group->group_class = group_class;
    group->mask_kind = mask_kind;
    group->depth = static_cast<uint16_t>(depth_of(context) + 1);
    // destroy cannot serve here, because it works on the innermost group and this one is not
    // linked yet. It returns false so that a failing step can end with it in one statement.
    auto undo = [&] {
        if (group->ticket) (void)kwvl::ticket_release(p->tickets, group->ticket);
        kwvl_group_converter_cleanup(&group->conversion, p);
        restore(context, group->saved);
        kwvl_system_free(context->instance, group->operand_stops, KWVL_MEMORY_CONTEXT);
        kwvl_system_free(context->instance, group->clip_copies, KWVL_MEMORY_CONTEXT);
        kwvl_system_free(context->instance, group, KWVL_MEMORY_CONTEXT);
        return false;
    };
    group->transform = transform ? *transform : GGO_Xform{1, 0, 0, 1, 0, 0};
    // The group's own transform acts first, then the context's: with a group scale of 2 inside a
    // shift of 10, x = 3 goes to 6 and then to 16.
    if (transform) context->transform = compose(*transform, context->transform);
    group->drawing_transform = context->transform;
    if (retransform) {
        // A placement forced on the context overrides the caller's and counts as 1.
        p->placement = context->forced_placement ? 1u : retransform_placement;
        if (transform) p->placement_flag = 0;
    }
    group->placement = p->placement;
    group->placement_flag = p->placement_flag;
    // Reads the context's transform, so it must follow the composition above, which makes it
    // include the group's own.
    if (tiling.table)
        kwvl_group_process_tiling_info(&group->tile, context->instance->log, context->width, context->height,
                                       tiling.flags, bounding, tiling.width, tiling.height, context->transform);
    if (!take_ticket(context, group, ticket, op)) return undo();
    if (op) {
        group->op = *op;
    } else {
        group->op.type = VYM_OPERATOR_COMPOSITE;
    }
    if (operand && operand->operand && !copy_operand(context, group, *operand)) return undo();
    // Comes after the ticket, operator and operand are stored, since the decision is given the
    // group and looks at it as filled in so far.
    group->flattened = can_be_flattened(context, group, operand, flags, bounding);
    // A null font keeps the one in effect; the group records the result either way, so that a
    // reopened group gets the same font.
    if (font) p->font = font;
    group->font = p->font;
    // The separation mask colour applies to both separation classes, the separation colour below
    // to the second alone.
    if ((group_class == VYM_GROUP_SEPARATION_MASK || group_class == VYM_GROUP_SEPARATION) && separation_mask) {
        GBC_color_copy(&group->separation_mask, separation_mask);
        group->has_separation_mask = true;
    }
    if (group_class == VYM_GROUP_SEPARATION && separation) {
        GBC_color_copy(&group->separation, separation);
        group->has_separation = true;
    }
    if (!make_clips_and_box(context, group, clips, bounding)) return undo();
    if (!white_backdrop(context, group)) return undo();
    // A mask's groups stay groups even off the page: the content's finish closes its wrapper's group with its own,
    // and a flattened content would draw the mask's content onto the page as if it were the object.
    const GGO_Box& b = group->box;
    // Strict comparisons keep a box that just touches the page: on a width of 600, x0 = 600 is
    // still on it and x0 = 601 is off.
    const bool off_page = b.x1 < 0 || b.x0 > context->width || b.y1 < 0 || b.y0 > context->height;
    if (off_page && group->mask_kind == KWVL_MASK_NONE) group->flattened = true;
    if (!start_levels(context, group)) return undo();
    if (group->tile.tiling != 0) {
        // The tile counts as a mask's either when the list is marked so or when the parent is a
        // mask wrapper.
        const bool mask = p->tiled_mask || (group->parent && group->parent->mask_kind == KWVL_MASK_WRAPPER);
        if (!kwvl_group_start_context_for_tile(&group->tile, context, tiling.table, p->ticket, group->format, mask,
                                               !p->tiled_mask))
            return abandon_levels(context, group), undo();
        // The table names the new tile context by now. This link lets what is painted in the tile
        // mark this group as holding content.
        static_cast<KWVL_ImplDrawingContext*>(tiling.table->object_paint.context)->tiled_group = group;
    }
    KWVM2_mark_full_ready(p->memory);
    // Called before the new group is linked, so the mark goes to the group around it: a nested
    // group counts as its parent's content while it is itself still empty.
    kwvl_note_group_content(context);
    context->innermost_group = group;
    if (context->state != KWVL_STATE_LAYERING) kwvl_change_drawing_state(context, KWVL_STATE_DRAWN);
    return true;
}

}  // namespace kwvl::group

using namespace kwvl::group;

bool KWVL_group_start(VYM_DrawingContextTable* table, const VYM_FontInterface* font, uint32_t flags,
                      uint32_t group_class, uint32_t, GCM_Ticket* ticket, double tile_width, double tile_height,
                      uint8_t retransform, uint32_t retransform_placement, const GGO_Xform* transform,
                      const VYM_Operator* op, VYM_Operand* operand, KWVL_ClipInEffect* clips, uint32_t tiling,
                      const GBC_Color* separation_mask, const GBC_Color* separation, const GGO_Box* box) {
    auto* context = static_cast<KWVL_ImplDrawingContext*>(table->group_start.context);
    if (!context) return false;
    // Checked outside the fallback, because rendering a layer and trying again would not mend bad
    // clips.
    if (!kwvl_check_clips(context->errors, clips)) return false;
    // The nesting matters: layers are barred during one attempt, and the fallback around it is
    // free to render one between attempts.
    return kwvl_with_fallback(context, [&] {
        return without_layers(context->document, [&] {
            return start_once(context, font, flags, group_class, ticket, retransform, retransform_placement, transform,
                              op, operand, clips, separation_mask, separation, box, KWVL_MASK_NONE,
                              Tiling{tiling, tile_width, tile_height, table});
        });
    });
}

bool KWVL_group_finish(VYM_DrawingContextTable* table) {
    auto* context = static_cast<KWVL_ImplDrawingContext*>(table->group_finish.context);
    if (!context) return false;
    // In a tile context with no group of its own, the finish ends the tile itself. A group opened
    // inside the tile is innermost there and finishes in the ordinary way below.
    if (context->tile_context && !context->innermost_group)
        return kwvl_drawing_state_is_valid(context) && finish_tile(table, context);
    return kwvl_with_fallback(context, [&] { return finish_once(context); });
}

// Marks just the nearest group; the groups around it were marked when that one started. Painting
// directly in a tile counts for the tiled group of the parent context.
void kwvl_note_group_content(KWVL_ImplDrawingContext* context) {
    KWVL_GroupContext* group = context->innermost_group ? context->innermost_group : context->tiled_group;
    if (group) group->holds_content = true;
}

// The pointer leads into the group and is good until the group ends. A plain operator gives null,
// the same as no group.
const VYM_Operator* kwvl_group_operator_for_copies(const KWVL_ImplDrawingContext* context) {
    const KWVL_GroupContext* group = context->innermost_group;
    return group && !plain(group->op) ? &group->op : nullptr;
}

void kwvl_group_destroy_light(KWVL_ImplDrawingContext* context) {
    (void)destroy(context, true);
}

// Closes the groups in the ending list from the innermost out but leaves them linked, with their
// tickets and scopes, for the reopening. A failure stops at that group, with the ones inside it
// already closed.
bool kwvl_dl_layer_close_groups(KWVL_ImplDrawingContext* context) {
    for (KWVL_GroupContext* group = context->innermost_group; group; group = group->parent) {
        if (!finish_levels(context, group, kHrFinishFailedInLayer)) return false;
        // The conversion points at a record in the list that is ending, so it must not be carried
        // into the next one.
        kwvl_group_converter_cleanup(&group->conversion, context->open_list);
        // The next list opens the groups again with scopes restored from outermost in.
        context->transform = group->saved.transform;
    }
    return true;
}

// Needs the next list to be open already; the innermost group leads to the others through its
// parents.
bool kwvl_dl_layer_reopen_groups(KWVL_ImplDrawingContext* context) {
    return reopen(context, context->innermost_group);
}

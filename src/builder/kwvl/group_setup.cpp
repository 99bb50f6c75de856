/*
 * Prepares a transparency group before its content is drawn: its colour ticket, its own copy of
 * the operand, its clips and bounding box, its white backdrop, and whether it can do without a
 * group at all. The steps share the KWVL_GroupContext and the open drawing context and leave their
 * results there. copy_operand has to run before make_clips_and_box, which looks at the stored
 * operand to decide on an image clip. white_backdrop and can_be_flattened read the group's ticket,
 * so they see the one chosen by take_ticket only after it has run.
 */
#include "builder/kwvl/group_context.h"

#include "builder/kwvl/colour_tickets.h"
#include "builder/kwvl/module_wiring.h"
#include "revorav/support/geometry.h"
#include "revorav/support/quad_path.h"

#include <algorithm>
#include <cmath>
#include <memory>

using velk::Error;
using velk::ErrorClass;
using velk::fail;

namespace kwvl::group {

namespace {

constexpr Error kNoGroupRenderSpace{ErrorClass::component, 6188, "KWVL: Cannot get group render space info.",
                                    GER_LEVEL_ERROR, velk::kSourceGroups};
constexpr Error kNoClipCopies{ErrorClass::no_memory, 8453, "KWVL: Cannot create clip shape list for new group.",
                              GER_LEVEL_ERROR, velk::kSourceGroups};
constexpr Error kNotInvertible{ErrorClass::invalid, 8484, "KWVL: Group transform is not invertible.", GER_LEVEL_ERROR,
                               velk::kSourceGroups};

constexpr Error kNoTicketId{ErrorClass::component, 5292, "KWVL: Error handling group CT.", GER_LEVEL_ERROR,
                            velk::kSourceGroups};

// Reach of the starting box for an untiled group when the hardware flag is off: it runs from minus
// to plus this value on both axes until clips narrow it.
constexpr double kLarge = 1048576.0;

// A transfer counts only with its context set; a null operator asks for nothing.
bool asks_for_transfer(const VYM_Operator* op) {
    return op && op->type == VYM_OPERATOR_COMPOSITE && op->code == 3 && op->transfer.context;
}

// Transparent white in 8 bits of the format: colour at full scale for an additive model, none for a subtractive one.
GBC_Color transparent_white(const SO_PixelFormat& format) {
    GBC_Color colour{};
    const uint32_t channels = std::min(format.channels, uint32_t{GBC_MAX_CHANNELS});
    // The opacity is counted in channels too, so a three-channel format yields 4 here and a
    // one-channel format 2.
    colour.channels = static_cast<uint16_t>(channels + 1);
    colour.bits = 8;
    colour.has_opacity = true;
    colour.opacity = 0;
    const uint16_t white = format.model == GBC_MODEL_SUBTRACTIVE ? 0 : 255;
    // At least four values are written even for narrower formats: one channel still fills
    // values[0] to values[3].
    for (uint32_t i = 0; i < std::max(channels, 4u) && i < GBC_MAX_CHANNELS; ++i) colour.values[i] = white;
    return colour;
}

// Only clips that paint inside their shapes bound the group.
GGO_Box clipped_box(const KWVL_ClipInEffect* clips, const GGO_Xform& m, GGO_Box box) {
    // The parts of one clip add up, while successive clips narrow. With parts spanning x 0 to 10
    // and 20 to 30 the clip spans 0 to 30, and a box of 5 to 100 comes out as 5 to 30.
    for (const KWVL_ClipInEffect* clip = clips; clip; clip = clip->next) {
        if (!clip->inside) continue;
        // An inverted box stands for no part seen yet; the first mapped part replaces it instead
        // of being united with it.
        GGO_Box all{1, 1, -1, -1};
        bool known = true;
        for (const KWVL_ClipInEffect* part = clip; part && known; part = part->next_shape) {
            const GSH_ShapeHolder& s = part->shape;
            // One part whose bounds cannot be read here makes the whole clip unknown. The clip is
            // then left out, so the box may come out too large but does not lose area that part
            // would show.
            if (!s.shape || !(s.shape->kind == GSH_PATH || s.shape->kind == GSH_STROKED_PATH) || !s.path) {
                known = false;
                break;
            }
            // A stroke reaches beyond its path, so a stroked path is measured with its stroke and
            // not by the path's own box.
            const GGO_Box own =
                s.shape->kind == GSH_PATH ? s.path->box : GSH_stroked_path_bbox(s.path, &s.shape->stroke);
            const GGO_Xform t = compose(s.shape->matrix, m);
            const GGO_Box mapped = GGO_xform_apply_to_box(&t, &own);
            all = all.x0 > all.x1 ? mapped
                                  : GGO_Box{std::min(all.x0, mapped.x0), std::min(all.y0, mapped.y0),
                                            std::max(all.x1, mapped.x1), std::max(all.y1, mapped.y1)};
        }
        if (!known) continue;
        box = revorav::intersection(box, all);
    }
    return box;
}

}  // namespace

// Settles the ticket a group draws under. A ticket counts as a change only when its identifier
// differs from the parent's. An operator with a transfer needs a conversion even without a change,
// and then the parent's ticket stands on both sides of it.
bool take_ticket(KWVL_ImplDrawingContext* context, KWVL_GroupContext* group, GCM_Ticket* ticket,
                 const VYM_Operator* op) {
    KWVL_InstPriv* p = context->open_list;
    const VELK_ColourTicketInterface* t = p->tickets;
    GCM_Ticket* parent = p->ticket;
    bool changed = false;
    if (ticket) {
        uint32_t mine = 0, theirs = 0;
        if (!t->identifier || !t->identifier(ticket, &mine) || !t->identifier(parent, &theirs))
            return kwvl_gcm_ger_to_face_ger(ticket, t, p->errors) || fail(p->errors, kNoTicketId);
        changed = mine != theirs;
    }
    if (!changed && !asks_for_transfer(op)) return true;
    GCM_Ticket* group_ticket = changed ? ticket : parent;
    // The group holds its own reference from here on; if the converter cannot be set up, the
    // reference is given back and group->ticket is cleared.
    if (!kwvl::ticket_keep(t, group_ticket)) return kwvl_gcm_ger_to_face_ger(group_ticket, t, p->errors), false;
    group->ticket = group_ticket;
    // The open list switches tickets before the converter is set up, which is why the parent's
    // ticket was read into a local first.
    if (changed) p->ticket = p->host_ticket = group_ticket;
    // A tiled mask is drawn in its tile and comes back as an operand: nothing of it is converted as a group.
    if (p->tiled_mask) return true;
    const bool transfer_first = op && op->option == VYM_OPTION_TRANSFER_FIRST && op->knockout == 0;
    if (!kwvl_group_converter_setup(&group->conversion, p, parent, group_ticket, op ? &op->transfer : nullptr,
                                    transfer_first)) {
        (void)kwvl::ticket_release(t, group_ticket);
        group->ticket = nullptr;
        return false;
    }
    // Saved operands are dropped only on a change of ticket; a transfer alone leaves them in
    // place.
    if (changed) kwvl_clear_saved_operands(context);
    return true;
}

bool copy_operand(KWVL_ImplDrawingContext* context, KWVL_GroupContext* group, const VYM_Operand& operand) {
    group->operand = operand;
    group->operand_source = *operand.operand;
    group->operand.operand = &group->operand_source;
    group->has_operand = true;
    for (uint32_t i = 0; i < 3; ++i) {
        // A null colour is already null in the copy, carried over by the struct assignment above.
        if (!operand.colours[i]) continue;
        GBC_color_copy(&group->operand_colours[i], operand.colours[i]);
        group->operand.colours[i] = &group->operand_colours[i];
    }
    const uint32_t kind = group->operand_source.go_OpType;
    const bool stopped = kind == GOP_OPERAND_MULTISTOP_BLEND || kind == GOP_OPERAND_RADIAL_BLEND;
    if (!stopped || !operand.stops) return true;
    const uint32_t count = group->operand_source.stop_count;
    // With a null stop the copy keeps the caller's own stops pointer and nothing is allocated.
    for (uint32_t i = 0; i < count; ++i)
        if (!operand.stops[i]) return true;  // left for the fill to refuse
    // One block holds the pointer table and then the stops. Rounding up to 8 matters where
    // pointers take 4 bytes: three of them fill 12 bytes, and the stops start at 16.
    const size_t pointer_bytes = (size_t(count) * sizeof(GOP_Stop*) + 7) & ~size_t{7};
    auto* block = static_cast<uint8_t*>(
        kwvl_system_alloc(context->instance, pointer_bytes + size_t(count) * sizeof(GOP_Stop), KWVL_MEMORY_CONTEXT));
    if (!block) return fail(context->errors, kNoGroup);
    auto* pointers = reinterpret_cast<const GOP_Stop**>(block);
    auto* stops = reinterpret_cast<GOP_Stop*>(block + pointer_bytes);
    for (uint32_t i = 0; i < count; ++i) {
        stops[i] = *operand.stops[i];
        pointers[i] = &stops[i];
    }
    group->operand_stops = block;
    group->operand.stops = pointers;
    return true;
}

// Works out the area the group covers and, where clips are needed, builds one block with private
// copies of them. With no caller's clips, no cutting box and no image operand it returns early and
// context->group_clips stays as it was. Once allocated, the block stays in group->clip_copies even
// if a later step fails.
bool make_clips_and_box(KWVL_ImplDrawingContext* context, KWVL_GroupContext* group, KWVL_ClipInEffect* clips,
                        const GGO_Box* bounding) {
    KWVL_InstPriv* p = context->open_list;
    const double width = context->width, height = context->height;
    const bool tiled = group->tile.tiling != 0;
    group->box = p->hardware || tiled ? GGO_Box{0, 0, width, height} : GGO_Box{-kLarge, -kLarge, kLarge, kLarge};
    GGO_Box page_box{};
    bool box_clip = false;
    // A tiled group's box is its tile's, which repeats over the whole page.
    if (bounding && !tiled) {
        page_box = GGO_xform_apply_to_box(&group->drawing_transform, bounding);
        // A box that covers the whole page cuts nothing. On a 600 by 800 page, 0,0 to 600,800
        // needs no clip, while 10,0 to 600,800 does.
        box_clip = page_box.x0 > 0 || page_box.y0 > 0 || page_box.x1 < width || page_box.y1 < height;
    }
    // A group over an image operand holds only where the image is.
    const bool image_clip = group->has_operand && group->operand_source.go_OpType == GOP_OPERAND_IMAGE;
    if (!clips && !box_clip && !image_clip) return true;
    // The caller's clips up to the one marked last, then those of the enclosing groups: all are copied, since
    // inside the group every clip is read under the group's transform.
    const KWVL_ClipInEffect* sources[2] = {clips, context->group_clips};
    // VYM_CLIP_LAST ends the caller's list only; the enclosing groups' list is followed to its
    // null end.
    auto next_of = [](const KWVL_ClipInEffect* clip, int source) {
        return source == 0 && (clip->flags & VYM_CLIP_LAST) ? nullptr : clip->next;
    };
    // This pass must visit the same parts as the copying pass below, or the copies would not fit
    // the block sized from it.
    size_t records = 0, bytes = 0;
    for (int source = 0; source < 2; ++source)
        for (const KWVL_ClipInEffect* clip = sources[source]; clip; clip = next_of(clip, source))
            for (const KWVL_ClipInEffect* part = clip; part; part = part->next_shape) {
                ++records;
                bytes += GSH_shape_calc_bytes_used(&part->shape);
            }
    // The copies, then the box clip and the image clip.
    const size_t block_bytes = (records + 1) * sizeof(KWVL_ClipInEffect) + bytes + sizeof(GSH_Shape) +
                               sizeof(revorav::QuadPath) + sizeof(kwvl::ImageClip) + 2 * alignof(kwvl::ImageClip) + 64;
    // The size allows one record beyond the copies for the box clip, so three copied parts make
    // four records, and it leaves slack for aligning the image clip.
    auto* block = static_cast<uint8_t*>(kwvl_system_alloc(context->instance, block_bytes, KWVL_MEMORY_CONTEXT));
    if (!block) return fail(p->errors, kNoClipCopies);
    group->clip_copies = block;
    if (std::fabs(determinant(group->transform)) < kSingular) return fail(p->errors, kNotInvertible);
    // Clips are in the parent's user space; inside the group the group transform applies first.
    const GGO_Xform into_group = inverse(group->transform);
    auto* records_at = reinterpret_cast<KWVL_ClipInEffect*>(block);
    uint8_t* shapes_at = block + (records + 1) * sizeof(KWVL_ClipInEffect);
    size_t used = 0;
    KWVL_ClipInEffect* head = nullptr;
    KWVL_ClipInEffect** link = &head;
    for (int source = 0; source < 2; ++source) {
        for (const KWVL_ClipInEffect* clip = sources[source]; clip; clip = next_of(clip, source)) {
            // The first part of a clip joins the chain of clips; the others hang off it through
            // next_shape. For clip A with parts A1 and A2, followed by B, head leads to A1, whose
            // next_shape is A2 and whose next is B.
            KWVL_ClipInEffect** shape_link = nullptr;
            for (const KWVL_ClipInEffect* part = clip; part; part = part->next_shape) {
                KWVL_ClipInEffect* copy = &records_at[used++];
                *copy = *part;
                // Both source lists become one chain here, so a VYM_CLIP_LAST mark must not
                // survive in the middle of it.
                copy->flags = 0;
                copy->next = nullptr;
                copy->next_shape = nullptr;
                // The copy's matrix is changed below, so it gets an id of its own rather than
                // sharing the original's.
                copy->id = GOS_global_counter(context->instance->os);
                GSH_Shape* shape = GSH_shape_deep_copy_prealloc(shapes_at, &part->shape, &copy->shape);
                shapes_at += GSH_shape_calc_bytes_used(&part->shape);
                if (shape) shape->matrix = compose(shape->matrix, into_group);
                if (!shape_link) {
                    *link = copy;
                    link = &copy->next;
                } else {
                    *shape_link = copy;
                }
                shape_link = &copy->next_shape;
            }
        }
    }
    if (box_clip) {
        // The box is in group space; the clip's matrix takes it back out of the group transform's reach once the
        // group's drawing transform applies.
        auto* rectangle = new (shapes_at) revorav::QuadPath(*bounding);
        auto* shape = reinterpret_cast<GSH_Shape*>(shapes_at + sizeof(revorav::QuadPath));
        *shape = GSH_Shape{};
        shape->kind = GSH_PATH;
        shape->matrix = {1, 0, 0, 1, 0, 0};
        shape->winding = GSH_NON_ZERO;
        // Takes the extra record counted above and goes last in the chain, behind the copied
        // clips.
        KWVL_ClipInEffect* copy = &records_at[used++];
        *copy = KWVL_ClipInEffect{0,       1,       {shape, {&rectangle->path()}, nullptr},
                                  nullptr, nullptr, GOS_global_counter(context->instance->os)};
        *link = copy;
        link = &copy->next;
    }
    *link = nullptr;
    if (image_clip) {
        GGO_Xform matrix{};
        if (!kwvl_image_matrix(p->errors, group->operand_source, &matrix)) return false;
        // Steps over the room reserved for the box clip whether or not one was made.
        shapes_at += sizeof(GSH_Shape) + sizeof(revorav::QuadPath);
        void* at = shapes_at;
        size_t room = block_bytes - size_t(shapes_at - block);
        at = std::align(alignof(kwvl::ImageClip), sizeof(kwvl::ImageClip), at, room);
        const bool touched = kwvl::image_bytes(group->operand) <= kwvl::kSmallImageBytes && p->placement != 0;
        // The image clip becomes the new head and is handed the former one.
        head = &(new (at) kwvl::ImageClip(group->operand_source, matrix, head, touched))->clip;
    }
    // The finished chain, enclosing groups' clips included, narrows the box and then becomes the
    // context's group clips.
    group->box = clipped_box(head, group->drawing_transform, group->box);
    context->group_clips = head;
    return true;
}

// A group whose ticket differs from the saved one works in that ticket's format and gets a white
// made for it. Any other group shares the white and format of its parent, or of the list when it
// has no parent, so the parent's backdrop must be set first.
bool white_backdrop(KWVL_ImplDrawingContext* context, KWVL_GroupContext* group) {
    KWVL_InstPriv* p = context->open_list;
    if (group->ticket && group->ticket != group->saved.ticket) {
        if (!kwvl::ticket_render_space(p->tickets, group->ticket, &group->format))
            return fail(p->errors, kNoGroupRenderSpace);
        group->white_colour = transparent_white(group->format);
        const KWVL_ModuleHooks& m = context->instance->modules;
        // Without the hook no fill is added and the step still succeeds.
        return !m.add_flat_fill || m.add_flat_fill(p->fills, &group->white_colour, &group->white);
    }
    if (group->parent) {
        group->white = group->parent->white;
        group->format = group->parent->format;
    } else {
        group->white = p->backdrop;
        group->format = p->list->render_format;
    }
    return true;
}

// Decides whether the group's contents can be drawn without a group. After the conditions that
// rule it out, a context or group flag settles it at once, with all bits of the flag required.
// flattens_over_nothing ends up true only when the answer hangs on what lies beneath, and the area
// is kept in the group so that nothing_underneath can test it again.
bool can_be_flattened(const KWVL_ImplDrawingContext* context, KWVL_GroupContext* group, const VYM_Operand* operand,
                      uint32_t flags, const GGO_Box* bounding) {
    group->flattens_over_nothing = false;
    // A flattened mask would show its object unmasked: neither of its two groups is ever flattened.
    if (group->mask_kind != KWVL_MASK_NONE) return false;
    if (group->group_class != VYM_GROUP_PLAIN || !plain(group->op) || operand || group->ticket) return false;
    if ((context->flags & VYM_FACE_FLATTEN_GROUPS) == VYM_FACE_FLATTEN_GROUPS) return true;
    if ((flags & VYM_GROUP_FLATTEN) == VYM_GROUP_FLATTEN) return true;
    group->flattens_over_nothing = true;
    // A tile's box says nothing about the area its repeats cover, so the whole page is tested for
    // a tiled group.
    group->underneath = bounding && group->tile.tiling == 0
                            ? GGO_xform_apply_to_box(&context->transform, bounding)
                            : GGO_Box{0, 0, double(context->width), double(context->height)};
    return nothing_underneath(context, group);
}

bool nothing_underneath(const KWVL_ImplDrawingContext* context, const KWVL_GroupContext* group) {
    // Without a level instance there is no region to hit, and the area counts as empty.
    const KWLG_Instance* levels = kwvl_level_instance(context->open_list->levels);
    return !levels || !KWLG_bbox_intersects_region(levels->list_region, group->underneath);
}

}  // namespace kwvl::group

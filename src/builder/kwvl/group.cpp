// Transparency groups: what is painted between a group's start and finish is composited as one, with the group's
// operator, colour ticket, clips and box. A group that cannot change the result as a group is flattened: its content
// goes straight into its parent, though its transform and clips still apply to it.
#include "builder/kwlg/levels.h"
#include "builder/kwvl/colour_tickets.h"
#include "builder/kwvl/group_converter.h"
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/module_wiring.h"
#include "builder/kwvl/operand_image.h"
#include "builder/kwvl/record_checks.h"
#include "builder/kwvl/tiles.h"
#include "display_list/errors.h"
#include "revorav/support/geometry.h"
#include "revorav/support/quad_path.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

using velk::Error;
using velk::ErrorClass;
using velk::fail;

namespace {

constexpr Error kNoGroup{ErrorClass::no_memory, 182, "KWVL: Cannot create group context.", GER_LEVEL_ERROR,
                         velk::kSourceGroups};
constexpr Error kTooDeep{ErrorClass::unsupported, 190, "KWVL: Groups are nested too deeply.", GER_LEVEL_ERROR,
                         velk::kSourceGroups};
constexpr Error kNothingToFinish{ErrorClass::invalid, 849, "KWVL: Group finish called with no group to finish.",
                                 GER_LEVEL_ERROR, velk::kSourceGroups};
constexpr Error kNoGroupRenderSpace{ErrorClass::component, 6188, "KWVL: Cannot get group render space info.",
                                    GER_LEVEL_ERROR, velk::kSourceGroups};
constexpr Error kNoClipCopies{ErrorClass::no_memory, 8453, "KWVL: Cannot create clip shape list for new group.",
                              GER_LEVEL_ERROR, velk::kSourceGroups};
constexpr Error kNotInvertible{ErrorClass::invalid, 8484, "KWVL: Group transform is not invertible.", GER_LEVEL_ERROR,
                               velk::kSourceGroups};
constexpr Error kReleaseTicket{ErrorClass::component, 3961, "KWVL: Cannot release colour ticket.", GER_LEVEL_ERROR,
                               velk::kSourceGroups};
constexpr Error kReleaseTicketAtDiscard{ErrorClass::component, 4202, "KWVL: Cannot release colour ticket.",
                                        GER_LEVEL_ERROR, velk::kSourceGroups};
constexpr Error kHrStartFailed{ErrorClass::component, 2791, "KWVL: HR group start failed.", GER_LEVEL_ERROR,
                               velk::kSourceGroups};
constexpr Error kHrFinishFailed{ErrorClass::component, 3927, "KWVL: HR group finish failed.", GER_LEVEL_ERROR,
                                velk::kSourceGroups};
constexpr Error kHrFinishFailedInLayer{ErrorClass::component, 14706340, "KWVL: HR group finish failed."};
constexpr Error kNoTicketId{ErrorClass::component, 5292, "KWVL: Error handling group CT.", GER_LEVEL_ERROR,
                            velk::kSourceGroups};

constexpr Error kNoFinishWorking{ErrorClass::no_memory, 3477, "KWVL: Cannot reserve memory for group finish.",
                                 GER_LEVEL_ERROR, velk::kSourceGroups};
constexpr Error kNoFinishHeap{ErrorClass::no_memory, 3509, "KWVL: Cannot reserve memory for group finish.",
                              GER_LEVEL_ERROR, velk::kSourceGroups};
constexpr Error kNoFinishFillTable{ErrorClass::no_memory, 3542,
                                   "KWVL: Cannot reserve KWVM2_MT_LEVEL_FILL_TABLE memory for group finish.",
                                   GER_LEVEL_ERROR, velk::kSourceGroups};
constexpr Error kNoFinishStateTable{ErrorClass::no_memory, 3567,
                                    "KWVL: Cannot reserve KWVM2_MT_LEVEL_STATE_TABLE memory for group finish.",
                                    GER_LEVEL_ERROR, velk::kSourceGroups};
constexpr Error kNoFinishPermanent{ErrorClass::no_memory, 3596,
                                   "KWVL: Cannot reserve KWVM2_MT_PERMANENT_DL_HEAP memory for group finish.",
                                   GER_LEVEL_ERROR, velk::kSourceGroups};
constexpr Error kNoFinishLevelList{ErrorClass::no_memory, 3655,
                                   "KWVL: Cannot reserve KWVM2_MT_LEVEL_LIST_TABLE memory for group finish.",
                                   GER_LEVEL_ERROR, velk::kSourceGroups};
constexpr Error kNoFinishInstructions{ErrorClass::no_memory, 3628,
                                      "KWVL: Cannot reserve KWVM2_MT_INSTRUCTIONS memory for group finish.",
                                      GER_LEVEL_ERROR, velk::kSourceGroups};

// Bytes of segment data one finish may write: the edge module's first segment buffer.
constexpr uint64_t kFinishSegmentBytes = 2048;
constexpr uint64_t kFinishInstructionBytes = 24;
// Level-list bytes of one finish: the group's run moved into its channel (aligned to 16), the pop level's entry and
// the channel's end byte. Held in the list's pages, so what counts is that one fresh page stays in reach.
constexpr uint64_t kFinishLevelListBytes = 32;

constexpr double kSingular = 1e-26;
constexpr double kLarge = 1048576.0;

// What a group replaces while it is open, and its end puts back.
struct Scope {
    GGO_Xform transform;
    GCM_Ticket* ticket;
    GCM_Ticket* host_ticket;
    const VYM_FontInterface* font;
    uint32_t placement;
    uint8_t placement_flag;
    KWVL_ClipInEffect* clips;
};

}  // namespace

struct KWVL_GroupContext {
    KWVL_GroupContext* parent;
    Scope saved;                  // the scope outside the group
    GGO_Xform drawing_transform;  // the context's transform inside
    GGO_Xform transform;          // the group's own, applied before the context's
    GCM_Ticket* ticket;           // the group's own ticket, kept; null when it paints in its parent's
    KWVL_GroupConversion conversion;
    VYM_Operator op;
    uint32_t group_class;
    uint16_t depth;
    GBC_Color separation_mask, separation;
    bool has_separation_mask, has_separation;
    const VYM_FontInterface* font;
    VELK_FillHandle white;  // the group's backdrop
    GBC_Color white_colour;
    SO_PixelFormat format;
    GGO_Box box;  // device
    KWLG_LevelState* levels;
    // Its finish levels are in the open list: a repeat of the finish there, after a refusal that followed them,
    // must not close the group, or the next open one, a second time. A layer's next list reopens it.
    bool finish_added;
    void* clip_copies;
    bool flattened;
    uint32_t placement;
    uint8_t placement_flag;
    uint32_t mask_kind;  // KWVL_MaskKind
    // The group operand, copied at the start, and the fill made of it that the finish applies through the
    // operator's mask mode (a flat colour's opacity fades the whole group).
    VYM_Operand operand;
    GOP_Operand operand_source;
    GBC_Color operand_colours[3];  // a blend's colours, and a block of its stops, copied with it
    void* operand_stops;
    bool has_operand;
    KWVL_OperandFill operand_fill;
    GBC_Color operand_colour;
    // What the finish levels will need, held back from the list's memory from the start on, so that a group can
    // always be closed after a paint inside it ran out of memory.
    uint64_t reserved_heap;
    uint64_t reserved_slots;
    uint64_t reserved_permanent;
    uint64_t reserved_instructions;
    uint64_t reserved_level_list;
    void* reserved_working;
    bool reserved;
    bool counted;  // its levels and edges are in the list's load (kwvl_count_open_group)
    KWVL_Tile tile;
    // A tiled mask paints its object at the finish, with the rendered tile as the mask; a mask wrapper paints it
    // again in each list that a layered render opens while the mask is drawn. What the paint was asked, with the
    // host's records, which live until the group's finish.
    struct {
        uint8_t intent;
        uint32_t value;
        VYM_Operator op;  // the tiled mask's keeps its mask mode; the wrapper's object is painted without one
        const GSH_ShapeHolder* shape;
        uint32_t placement;
        KWVL_ClipInEffect* clips;
        VYM_Operand* operand;
        KWVL_ClipInEffect* group_clips;  // the wrapper's: those of the groups around the object
        bool painted;
    } masked;
};

namespace {

enum KWVL_MaskKind : uint32_t {
    KWVL_MASK_NONE = 0,
    KWVL_MASK_WRAPPER = 1,
    KWVL_MASK_CONTENT = 2,
    KWVL_MASK_TILED = 3,
};

constexpr Error kMaskTicketNoMemory{ErrorClass::no_memory, 2291,
                                    "KWVL: Cannot allocate memory for group colour ticket.", GER_LEVEL_ERROR,
                                    velk::kSourceGroups};
constexpr Error kMaskTicketFailed{ErrorClass::component, 2301, "KWVL: Cannot create group colour ticket.",
                                  GER_LEVEL_ERROR, velk::kSourceGroups};
constexpr Error kMaskSpaceInvalid{ErrorClass::component, 1772, "KWVL: CSD for mask group could not be validated.",
                                  GER_LEVEL_ERROR, velk::kSourceGroups};
constexpr Error kNoMaskMode{ErrorClass::invalid, 2097, "KWVL: Operator must include a mask mode.", GER_LEVEL_ERROR,
                            velk::kSourceGroups};

GGO_Xform compose(const GGO_Xform& first, const GGO_Xform& then) {
    return {then.a * first.a + then.c * first.b,          then.b * first.a + then.d * first.b,
            then.a * first.c + then.c * first.d,          then.b * first.c + then.d * first.d,
            then.a * first.e + then.c * first.f + then.e, then.b * first.e + then.d * first.f + then.f};
}

double determinant(const GGO_Xform& t) {
    return t.a * t.d - t.b * t.c;
}

GGO_Xform inverse(const GGO_Xform& t) {
    const double det = determinant(t);
    const double a = t.d / det, b = -t.b / det, c = -t.c / det, d = t.a / det;
    return {a, b, c, d, -(a * t.e + c * t.f), -(b * t.e + d * t.f)};
}

Scope scope_of(const KWVL_ImplDrawingContext* context) {
    const KWVL_InstPriv* p = context->open_list;
    return {context->transform, p->ticket,         p->host_ticket,      p->font,
            p->placement,       p->placement_flag, context->group_clips};
}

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

bool plain(const VYM_Operator& op) {
    return op.type == VYM_OPERATOR_COMPOSITE && op.code == 0 && op.option == 0 && op.knockout == 0 &&
           op.mask_mode == VYM_MASK_NONE;
}

bool asks_for_transfer(const VYM_Operator* op) {
    return op && op->type == VYM_OPERATOR_COMPOSITE && op->code == 3 && op->transfer.context;
}

// Transparent white in 8 bits of the format: colour at full scale for an additive model, none for a subtractive one.
GBC_Color transparent_white(const SO_PixelFormat& format) {
    GBC_Color colour{};
    const uint32_t channels = std::min(format.channels, uint32_t{GBC_MAX_CHANNELS});
    colour.channels = static_cast<uint16_t>(channels + 1);
    colour.bits = 8;
    colour.has_opacity = true;
    colour.opacity = 0;
    const uint16_t white = format.model == GBC_MODEL_SUBTRACTIVE ? 0 : 255;
    for (uint32_t i = 0; i < std::max(channels, 4u) && i < GBC_MAX_CHANNELS; ++i) colour.values[i] = white;
    return colour;
}

// The group's own ticket, unless it paints in the same colour set-up as its parent.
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
    if (!kwvl::ticket_keep(t, group_ticket)) return kwvl_gcm_ger_to_face_ger(group_ticket, t, p->errors), false;
    group->ticket = group_ticket;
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
    if (changed) kwvl_clear_saved_operands(context);
    return true;
}

// The group operand as it was at the start, with the colours and stops it points to: a layered render makes its
// fill again in the next list, long after the host's records may have gone.
bool copy_operand(KWVL_ImplDrawingContext* context, KWVL_GroupContext* group, const VYM_Operand& operand) {
    group->operand = operand;
    group->operand_source = *operand.operand;
    group->operand.operand = &group->operand_source;
    group->has_operand = true;
    for (uint32_t i = 0; i < 3; ++i) {
        if (!operand.colours[i]) continue;
        GBC_color_copy(&group->operand_colours[i], operand.colours[i]);
        group->operand.colours[i] = &group->operand_colours[i];
    }
    const uint32_t kind = group->operand_source.go_OpType;
    const bool stopped = kind == GOP_OPERAND_MULTISTOP_BLEND || kind == GOP_OPERAND_RADIAL_BLEND;
    if (!stopped || !operand.stops) return true;
    const uint32_t count = group->operand_source.stop_count;
    for (uint32_t i = 0; i < count; ++i)
        if (!operand.stops[i]) return true;  // left for the fill to refuse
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

// Only clips that paint inside their shapes bound the group.
GGO_Box clipped_box(const KWVL_ClipInEffect* clips, const GGO_Xform& m, GGO_Box box) {
    for (const KWVL_ClipInEffect* clip = clips; clip; clip = clip->next) {
        if (!clip->inside) continue;
        GGO_Box all{1, 1, -1, -1};
        bool known = true;
        for (const KWVL_ClipInEffect* part = clip; part && known; part = part->next_shape) {
            const GSH_ShapeHolder& s = part->shape;
            if (!s.shape || !(s.shape->kind == GSH_PATH || s.shape->kind == GSH_STROKED_PATH) || !s.path) {
                known = false;
                break;
            }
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

// Copies of the caller's clips (with all their shapes, in group space) and the box clip, in front of the
// context's group clips. The copies are the group's: the host's records may go once the start returns.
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
        box_clip = page_box.x0 > 0 || page_box.y0 > 0 || page_box.x1 < width || page_box.y1 < height;
    }
    // A group over an image operand holds only where the image is.
    const bool image_clip = group->has_operand && group->operand_source.go_OpType == GOP_OPERAND_IMAGE;
    if (!clips && !box_clip && !image_clip) return true;
    // The caller's clips up to the one marked last, then those of the enclosing groups: all are copied, since
    // inside the group every clip is read under the group's transform.
    const KWVL_ClipInEffect* sources[2] = {clips, context->group_clips};
    auto next_of = [](const KWVL_ClipInEffect* clip, int source) {
        return source == 0 && (clip->flags & VYM_CLIP_LAST) ? nullptr : clip->next;
    };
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
            KWVL_ClipInEffect** shape_link = nullptr;
            for (const KWVL_ClipInEffect* part = clip; part; part = part->next_shape) {
                KWVL_ClipInEffect* copy = &records_at[used++];
                *copy = *part;
                copy->flags = 0;
                copy->next = nullptr;
                copy->next_shape = nullptr;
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
        shapes_at += sizeof(GSH_Shape) + sizeof(revorav::QuadPath);
        void* at = shapes_at;
        size_t room = block_bytes - size_t(shapes_at - block);
        at = std::align(alignof(kwvl::ImageClip), sizeof(kwvl::ImageClip), at, room);
        const bool touched = kwvl::image_bytes(group->operand) <= kwvl::kSmallImageBytes && p->placement != 0;
        head = &(new (at) kwvl::ImageClip(group->operand_source, matrix, head, touched))->clip;
    }
    group->box = clipped_box(head, group->drawing_transform, group->box);
    context->group_clips = head;
    return true;
}

bool white_backdrop(KWVL_ImplDrawingContext* context, KWVL_GroupContext* group) {
    KWVL_InstPriv* p = context->open_list;
    if (group->ticket && group->ticket != group->saved.ticket) {
        if (!kwvl::ticket_render_space(p->tickets, group->ticket, &group->format))
            return fail(p->errors, kNoGroupRenderSpace);
        group->white_colour = transparent_white(group->format);
        const KWVL_ModuleHooks& m = context->instance->modules;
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

bool can_be_flattened(const KWVL_ImplDrawingContext* context, const KWVL_GroupContext* group,
                      const VYM_Operand* operand, uint32_t flags, const GGO_Box* bounding) {
    // A flattened mask would show its object unmasked: neither of its two groups is ever flattened.
    if (group->mask_kind != KWVL_MASK_NONE) return false;
    if (group->group_class != VYM_GROUP_PLAIN || !plain(group->op) || operand || group->ticket) return false;
    if ((context->flags & VYM_FACE_FLATTEN_GROUPS) == VYM_FACE_FLATTEN_GROUPS) return true;
    if ((flags & VYM_GROUP_FLATTEN) == VYM_GROUP_FLATTEN) return true;
    const KWLG_Instance* levels = kwvl_level_instance(context->open_list->levels);
    if (!levels) return true;
    const GGO_Box box = bounding && group->tile.tiling == 0
                            ? GGO_xform_apply_to_box(&context->transform, bounding)
                            : GGO_Box{0, 0, double(context->width), double(context->height)};
    return !KWLG_bbox_intersects_region(levels->list_region, box);
}

KWVL_LevelConverter start_converter(const KWVL_GroupContext* group) {
    return {15, nullptr, nullptr, nullptr, group->conversion.source_format, nullptr, 0};
}

KWVL_LevelConverter finish_converter(KWVL_GroupContext* group) {
    return {15, group->conversion.callback, group->conversion.context, &group->conversion.in_use, nullptr, nullptr, 0};
}

bool uses_converter(const KWVL_InstPriv* p, const KWVL_GroupContext* group) {
    return !p->hardware && group->conversion.valid;
}

bool protect(KWVM2_Instance* memory, uint32_t type, uint64_t amount, bool on) {
    KWVM2_ExtendedOp op{};
    op.operation = on ? KWVM2_EXT_PROTECT : KWVM2_EXT_UNPROTECT;
    op.amount = amount;
    return KWVM2_extended_function(memory, type, &op);
}

// Gives back exactly what was held back, whatever step of the reservation got that far.
void release_reservation(KWVL_ImplDrawingContext* context, KWVL_GroupContext* group) {
    KWVL_InstPriv* p = context->open_list;
    if (!group->reserved || !p) return;
    group->reserved = false;
    KWVM2_free_working(p->memory, group->reserved_working, KWVL_MEMORY_LIST);
    group->reserved_working = nullptr;
    if (group->reserved_slots) {
        (void)protect(p->memory, KWVM2_MT_LEVEL_FILL_TABLE, group->reserved_slots, false);
        (void)protect(p->memory, KWVM2_MT_LEVEL_STATE_TABLE, group->reserved_slots, false);
    }
    if (group->reserved_permanent)
        (void)protect(p->memory, KWVM2_MT_PERMANENT_DL_HEAP, group->reserved_permanent, false);
    if (group->reserved_instructions)
        (void)protect(p->memory, KWVM2_MT_INSTRUCTIONS, group->reserved_instructions, false);
    if (group->reserved_level_list)
        (void)protect(p->memory, KWVM2_MT_LEVEL_LIST_TABLE, group->reserved_level_list, false);
    if (group->reserved_heap) (void)protect(p->memory, KWVM2_MT_DL_HEAP, group->reserved_heap, false);
    group->reserved_slots = group->reserved_permanent = group->reserved_instructions = group->reserved_level_list =
        group->reserved_heap = 0;
}

bool reserve_finish(KWVL_ImplDrawingContext* context, KWVL_GroupContext* group) {
    KWVL_InstPriv* p = context->open_list;
    const uint64_t n = 1;  // divisions of the group operand: the operand is always single here
    group->reserved = true;
    auto failed = [&](const Error& error) {
        release_reservation(context, group);
        return fail(p->errors, error);
    };
    if (!p->hardware) {
        const uint64_t heap = (n + 1) * 280 + (3 * n + 1) * 264 + 4096;
        if (!protect(p->memory, KWVM2_MT_DL_HEAP, heap, true)) return failed(kNoFinishHeap);
        group->reserved_heap = heap;
        return true;
    }
    group->reserved_working = KWVM2_alloc_working(p->memory, (n + 1) * 1088, KWVL_MEMORY_LIST);
    if (!group->reserved_working) return failed(kNoFinishWorking);
    const uint64_t slots = 3 * n + 1;
    if (!protect(p->memory, KWVM2_MT_LEVEL_FILL_TABLE, slots, true)) return failed(kNoFinishFillTable);
    if (!protect(p->memory, KWVM2_MT_LEVEL_STATE_TABLE, slots, true)) {
        (void)protect(p->memory, KWVM2_MT_LEVEL_FILL_TABLE, slots, false);
        return failed(kNoFinishStateTable);
    }
    group->reserved_slots = slots;
    if (!protect(p->memory, KWVM2_MT_PERMANENT_DL_HEAP, kFinishSegmentBytes, true)) return failed(kNoFinishPermanent);
    group->reserved_permanent = kFinishSegmentBytes;
    if (!protect(p->memory, KWVM2_MT_INSTRUCTIONS, kFinishInstructionBytes, true)) return failed(kNoFinishInstructions);
    group->reserved_instructions = kFinishInstructionBytes;
    if (!protect(p->memory, KWVM2_MT_LEVEL_LIST_TABLE, kFinishLevelListBytes, true)) return failed(kNoFinishLevelList);
    group->reserved_level_list = kFinishLevelListBytes;
    return true;
}

// The fill of the group operand, made in the group's list, for an operator whose mask mode asks for it.
bool operand_fill(KWVL_ImplDrawingContext* context, KWVL_GroupContext* group) {
    group->operand_fill = KWVL_OperandFill{};
    group->operand_fill.single = 1;
    if (group->op.mask_mode == VYM_MASK_NONE || !group->has_operand) return true;
    const uint32_t kind = group->operand_source.go_OpType;
    const uint32_t intent = kind == GOP_OPERAND_IMAGE || kind == GOP_OPERAND_IMAGE_TILE ? 8u : 4u;
    const GGO_Box page{0, 0, double(context->width), double(context->height)};
    const GGO_Box& b = group->box;
    const GGO_Box box = revorav::intersection(b, page);
    return kwvl_operand_add_fill(context, 1, &group->operand, &group->op, intent, box, context->transform,
                                 &group->operand_fill, &group->operand_colour, 0);
}

KWVL_OperandFill* operand_of(KWVL_GroupContext* group) {
    return group->op.mask_mode != VYM_MASK_NONE && group->operand_fill.valid ? &group->operand_fill : nullptr;
}

// The group operand's fill, and the image its slot holds, when the group that made them will not be.
void release_operand_fill(KWVL_ImplDrawingContext* context, KWVL_GroupContext* group) {
    KWVL_InstPriv* p = context->open_list;
    if (!group->operand_fill.valid || !p) return;
    const KWVL_ModuleHooks& m = context->instance->modules;
    const uint32_t kind = group->operand_source.go_OpType;
    if ((kind == GOP_OPERAND_IMAGE || kind == GOP_OPERAND_IMAGE_TILE) && p->pending_images[1] && m.delete_image &&
        p->images) {
        m.delete_image(p->images, static_cast<KWIM_ImageStruct*>(p->pending_images[1]));
        p->pending_images[1] = nullptr;
    }
    kwvl_free_fill_data(context, &group->operand_fill);
}

// The group's own levels and edges in the list's load, from the opening of its levels to their close.
void count_open(KWVL_InstPriv* p, KWVL_GroupContext* group) {
    if (group->counted || !p) return;
    kwvl_count_open_group(p->edges, !p->hardware, 1);
    group->counted = true;
}

void count_closed(KWVL_InstPriv* p, KWVL_GroupContext* group) {
    if (!group->counted || !p) return;
    kwvl_count_open_group(p->edges, !p->hardware, -1);
    group->counted = false;
}

// Takes back what a start added to the levels: the level module's group stack, the group of a group-structured
// list, the finish reservation, the group's load and the operand fill.
void abandon_levels(KWVL_ImplDrawingContext* context, KWVL_GroupContext* group) {
    KWVL_InstPriv* p = context->open_list;
    KWLG_Instance* levels = p ? kwvl_level_instance(p->levels) : nullptr;
    if (group->flattened || !levels || p->tiled_mask || group->mask_kind == KWVL_MASK_TILED) return;
    --levels->group_depth;
    if (group->levels) group->levels->busy = 0;
    kwvl_hr_group_abandon(p);
    release_reservation(context, group);
    count_closed(p, group);
    release_operand_fill(context, group);
}

bool start_levels(KWVL_ImplDrawingContext* context, KWVL_GroupContext* group) {
    group->finish_added = false;
    if (group->flattened) return true;
    KWVL_InstPriv* p = context->open_list;
    KWLG_Instance* levels = kwvl_level_instance(p->levels);
    // The group of a tiled mask holds nothing: its content is drawn into the tile.
    if (!levels || p->tiled_mask || group->mask_kind == KWVL_MASK_TILED) return true;
    if (!operand_fill(context, group)) return false;
    auto failed = [&] {
        release_reservation(context, group);
        count_closed(p, group);
        release_operand_fill(context, group);
        return false;
    };
    if (!reserve_finish(context, group)) return failed();
    // Everything painted inside shares one group of a group-structured list, opened here and closed by the finish.
    if (!kwvl_hr_group_start(p)) return velk::report(p->errors, kHrStartFailed), failed();
    count_open(p, group);
    const KWVL_LevelConverter converter = start_converter(group);
    // A mask's content continues the levels its wrapper opened.
    group->levels = group->parent && group->parent->mask_kind == KWVL_MASK_WRAPPER ? group->parent->levels : nullptr;
    if (!KWLG_group_start_add_levels(levels, 0, group->depth, group->box, p->placement, &group->white,
                                     uses_converter(p, group) ? &converter : nullptr, operand_of(group),
                                     &group->levels))
        return kwvl_hr_group_abandon(p), failed();
    if (kwvl_check_memory(p)) return true;
    // The start fails after all: the level module's stack must not keep a group that will never finish, nor the
    // list the memory held back for its finish.
    --levels->group_depth;
    if (group->levels) group->levels->busy = 0;
    kwvl_hr_group_abandon(p);
    return failed();
}

// The finish levels of one group, added once in each list. A refusal leaves the group open in the level module.
bool add_finish_levels(KWVL_ImplDrawingContext* context, KWVL_GroupContext* group, KWLG_Instance* levels) {
    KWVL_InstPriv* p = context->open_list;
    KWVL_LevelConverter converter = finish_converter(group);
    release_reservation(context, group);
    if (group->mask_kind == KWVL_MASK_CONTENT) {
        KWVL_GroupContext* wrapper = group->parent;
        return KWLG_group_mask_finish_add_levels(levels, &wrapper->op, wrapper->depth, wrapper->box, wrapper->placement,
                                                 &wrapper->white, uses_converter(p, group) ? &converter : nullptr,
                                                 wrapper->levels);
    }
    VELK_FillHandle* parent_white = group->parent ? &group->parent->white : &p->backdrop;
    return KWLG_group_finish_add_levels(levels, &group->op, group->group_class == VYM_GROUP_FLATTEN_OVER_WHITE ? 1 : 0,
                                        0, 0, group->depth, operand_of(group),
                                        group->has_separation_mask ? &group->separation_mask : nullptr,
                                        group->has_separation ? &group->separation : nullptr, group->box, p->placement,
                                        parent_white, uses_converter(p, group) ? &converter : nullptr, group->levels);
}

// `hr_failure` is what a group-structured list reports when the group's record cannot be closed.
bool finish_levels(KWVL_ImplDrawingContext* context, KWVL_GroupContext* group, const Error& hr_failure) {
    if (group->flattened || group->mask_kind == KWVL_MASK_WRAPPER || group->mask_kind == KWVL_MASK_TILED) return true;
    KWVL_InstPriv* p = context->open_list;
    KWLG_Instance* levels = kwvl_level_instance(p->levels);
    if (!levels || group->finish_added) return true;
    // The finish's box is committed on the memory check's last answer, as in a layer: what the reservation held
    // back closes the group, whose levels then count as checked. The check that follows the finish asks again; a
    // refusal there leaves the closed group in the list that the fallback renders.
    // The group's own load goes before its finish levels come (a mask's content takes its wrapper's with it), and
    // stays while a refusal keeps the group open.
    KWVL_GroupContext* wrapper = group->mask_kind == KWVL_MASK_CONTENT ? group->parent : nullptr;
    const bool counted[2] = {group->counted, wrapper && wrapper->counted};
    count_closed(p, group);
    if (wrapper) count_closed(p, wrapper);
    const uint8_t asking = context->use_last_memory_result;
    context->use_last_memory_result = 1;
    const bool added = add_finish_levels(context, group, levels);
    context->use_last_memory_result = asking;
    if (!added) {
        if (counted[0]) count_open(p, group);
        if (counted[1]) count_open(p, wrapper);
        return false;
    }
    p->list->saved_statistics = p->list->statistics;
    group->finish_added = true;
    // The content's finish closes its wrapper's group too.
    bool closed = kwvl_hr_group_finish(p, nullptr);
    if (wrapper) closed = closed && kwvl_hr_group_finish(p, nullptr);
    return closed || fail(p->errors, hr_failure);
}

bool has_own_ticket(const KWVL_GroupContext* group) {
    return group->ticket && group->ticket != group->saved.ticket;
}

// Unlinks the innermost group, lets go of its ticket and puts back the scope outside it. A discard drops the list
// with everything painted into it; any other end leaves the fills made in the group's own ticket unfit for what
// follows, which paints in its parent's.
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
    context->innermost_group = group->parent;
    kwvl_tile_free(&group->tile, context->instance);
    kwvl_system_free(context->instance, group->operand_stops, KWVL_MEMORY_CONTEXT);
    kwvl_system_free(context->instance, group->clip_copies, KWVL_MEMORY_CONTEXT);
    kwvl_system_free(context->instance, group, KWVL_MEMORY_CONTEXT);
    return ok;
}

uint32_t depth_of(const KWVL_ImplDrawingContext* context) {
    return context->innermost_group ? context->innermost_group->depth : 0u;
}

// A tiled group's tiling, with the table whose memory its tile context takes over.
struct Tiling {
    uint32_t flags = 0;
    double width = 0, height = 0;
    VYM_DrawingContextTable* table = nullptr;
};

bool start_once(KWVL_ImplDrawingContext* context, const VYM_FontInterface* font, uint32_t flags, uint32_t group_class,
                GCM_Ticket* ticket, uint8_t retransform, uint32_t retransform_placement, const GGO_Xform* transform,
                const VYM_Operator* op, VYM_Operand* operand, KWVL_ClipInEffect* clips,
                const GBC_Color* separation_mask, const GBC_Color* separation, const GGO_Box* bounding,
                uint32_t mask_kind = KWVL_MASK_NONE, const Tiling& tiling = {}) {
    if (!kwvl_drawing_state_is_valid(context)) return false;
    KWVL_InstPriv* p = context->open_list;
    kwvl_hr_set_pending_object(p);
    if (depth_of(context) + 1 >= kGroupStackDepth) return fail(p->errors, kTooDeep);
    auto* group = static_cast<KWVL_GroupContext*>(
        kwvl_system_alloc(context->instance, sizeof(KWVL_GroupContext), KWVL_MEMORY_CONTEXT));
    if (!group) return fail(p->errors, kNoGroup);
    *group = KWVL_GroupContext{};
    group->parent = context->innermost_group;
    group->saved = scope_of(context);
    group->group_class = group_class;
    group->mask_kind = mask_kind;
    group->depth = static_cast<uint16_t>(depth_of(context) + 1);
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
    if (transform) context->transform = compose(*transform, context->transform);
    group->drawing_transform = context->transform;
    if (retransform) {
        p->placement = context->forced_placement ? 1u : retransform_placement;
        if (transform) p->placement_flag = 0;
    }
    group->placement = p->placement;
    group->placement_flag = p->placement_flag;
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
    group->flattened = can_be_flattened(context, group, operand, flags, bounding);
    if (font) p->font = font;
    group->font = p->font;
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
    const bool off_page = b.x1 < 0 || b.x0 > context->width || b.y1 < 0 || b.y0 > context->height;
    if (off_page && group->mask_kind == KWVL_MASK_NONE) group->flattened = true;
    if (!start_levels(context, group)) return undo();
    if (group->tile.tiling != 0) {
        const bool mask = p->tiled_mask || (group->parent && group->parent->mask_kind == KWVL_MASK_WRAPPER);
        if (!kwvl_group_start_context_for_tile(&group->tile, context, tiling.table, p->ticket, group->format, mask,
                                               !p->tiled_mask))
            return abandon_levels(context, group), undo();
    }
    KWVM2_mark_full_ready(p->memory);
    context->innermost_group = group;
    if (context->state != KWVL_STATE_LAYERING) kwvl_change_drawing_state(context, KWVL_STATE_DRAWN);
    return true;
}

// A group's start renders no layer while it is half made: the layer would close the open groups without it, and a
// tile's memory context, started inside it, would render the list that the start goes on writing into. The start
// fails instead, with nothing left of it, and the fallback around it renders the layer before it is tried again.
template <class Start>
bool without_layers(KWVL_DocumentContext* document, Start start) {
    document->fallback_allowed = 0;
    const bool started = start();
    document->fallback_allowed = 1;
    return started;
}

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
    if (context->state != KWVL_STATE_LAYERING) kwvl_change_drawing_state(context, KWVL_STATE_DRAWN);
    return destroyed;
}

GGO_Xform inverse_or_self(const GGO_Xform& t) {
    return std::fabs(determinant(t)) < kSingular ? t : inverse(t);
}

// The tile context that `table` names is finished and its tile painted in the tiled group of the parent, which the
// table names from then on; then the group finishes as any other.
bool finish_tile(VYM_DrawingContextTable* table, KWVL_ImplDrawingContext* tile_context) {
    if (!kwvl_tile_render(table, tile_context)) return false;
    auto* context = static_cast<KWVL_ImplDrawingContext*>(table->group_finish.context);
    KWVL_GroupContext* group = context ? context->innermost_group : nullptr;
    if (!group || group->tile.tiling == 0) return context && fail(context->errors, kNothingToFinish);
    KWVL_Tile& tile = group->tile;
    const bool tiled_mask = group->mask_kind == KWVL_MASK_TILED;
    if (tile.x_step < 1 || tile.y_step < 1)
        kwvl_tile_merge_overlap(tile.pixels, tile.attributes, tile.stride, tile.pixel_width, tile.pixel_height,
                                group->format, tile.x_step, tile.y_step);
    // Painted through a copy of the pairs: nothing inside may reach the host's table, which a tile can take over.
    VYM_DrawingContextTable own = *table;
    KWVL_TileOperand operand{};
    VU_ImageContext source{};
    bool painted = false;
    if (tiled_mask) {
        // The object is painted outside the mask's group, with the rendered tile as its mask.
        restore(context, group->saved);
        kwvl_tile_operand(context, &tile, group->format, true, compose(tile.tile_to_group, group->transform), &source,
                          &operand);
        const auto& m = group->masked;
        painted = KWVL_object_paint(&own, m.intent, m.value, &m.op, m.shape, m.placement, m.clips, m.operand,
                                    &operand.record, nullptr);
    } else {
        kwvl_tile_operand(context, &tile, group->format, false, tile.tile_to_group, &source, &operand);
        revorav::QuadPath area(group->box);
        GSH_Shape shape{};
        shape.kind = GSH_PATH;
        shape.winding = GSH_NON_ZERO;
        shape.matrix = inverse_or_self(context->transform);
        const GSH_ShapeHolder holder{&shape, {&area.path()}, nullptr};
        painted = KWVL_object_paint(&own, operand.intent, 0, nullptr, &holder, context->open_list->placement, nullptr,
                                    &operand.record, nullptr, nullptr);
    }
    if (!painted) return kwvl_tile_paint_failed(context->errors), false;
    kwvl_tile_free(&tile, context->instance);
    return kwvl_with_fallback(context, [&] { return finish_once(context); });
}

// The object of a mask wrapper, painted into the wrapper of a new list as it was into the first: the mask drawn
// after it then has something to act on there too.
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

// Opens the groups from `group` outwards in, outermost first, in the context's new list.
bool reopen(KWVL_ImplDrawingContext* context, KWVL_GroupContext* group) {
    if (!group) return true;
    if (!reopen(context, group->parent)) return false;
    KWVL_InstPriv* p = context->open_list;
    if (group->ticket && group->ticket != group->saved.ticket) {
        const KWVL_ModuleHooks& m = context->instance->modules;
        if (m.add_flat_fill && !m.add_flat_fill(p->fills, &group->white_colour, &group->white)) return false;
        const bool transfer_first = group->op.option == VYM_OPTION_TRANSFER_FIRST && group->op.knockout == 0;
        if (!kwvl_group_converter_setup(&group->conversion, p, group->saved.ticket, group->ticket, &group->op.transfer,
                                        transfer_first))
            return false;
    } else {
        group->white = group->parent ? group->parent->white : p->backdrop;
    }
    if (!start_levels(context, group)) return false;
    context->transform = group->drawing_transform;
    if (group->ticket && group->ticket != group->saved.ticket) p->ticket = p->host_ticket = group->ticket;
    p->font = group->font;
    p->placement = group->placement;
    p->placement_flag = group->placement_flag;
    return group->mask_kind != KWVL_MASK_WRAPPER || !group->masked.painted || repaint_mask_object(context, group);
}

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

bool KWVL_group_start(VYM_DrawingContextTable* table, const VYM_FontInterface* font, uint32_t flags,
                      uint32_t group_class, uint32_t, GCM_Ticket* ticket, double tile_width, double tile_height,
                      uint8_t retransform, uint32_t retransform_placement, const GGO_Xform* transform,
                      const VYM_Operator* op, VYM_Operand* operand, KWVL_ClipInEffect* clips, uint32_t tiling,
                      const GBC_Color* separation_mask, const GBC_Color* separation, const GGO_Box* box) {
    auto* context = static_cast<KWVL_ImplDrawingContext*>(table->group_start.context);
    if (!context) return false;
    if (!kwvl_check_clips(context->errors, clips)) return false;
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
    if (context->tile_context && !context->innermost_group)
        return kwvl_drawing_state_is_valid(context) && finish_tile(table, context);
    return kwvl_with_fallback(context, [&] { return finish_once(context); });
}

const VYM_Operator* kwvl_group_operator_for_copies(const KWVL_ImplDrawingContext* context) {
    const KWVL_GroupContext* group = context->innermost_group;
    return group && !plain(group->op) ? &group->op : nullptr;
}

void kwvl_group_destroy_light(KWVL_ImplDrawingContext* context) {
    (void)destroy(context, true);
}

bool kwvl_dl_layer_close_groups(KWVL_ImplDrawingContext* context) {
    for (KWVL_GroupContext* group = context->innermost_group; group; group = group->parent) {
        if (!finish_levels(context, group, kHrFinishFailedInLayer)) return false;
        kwvl_group_converter_cleanup(&group->conversion, context->open_list);
        // The next list opens the groups again with scopes restored from outermost in.
        context->transform = group->saved.transform;
    }
    return true;
}

bool kwvl_dl_layer_reopen_groups(KWVL_ImplDrawingContext* context) {
    return reopen(context, context->innermost_group);
}

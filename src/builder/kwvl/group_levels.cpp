#include "builder/kwvl/group_context.h"

#include "builder/kwvl/module_wiring.h"

using velk::Error;
using velk::ErrorClass;
using velk::fail;

namespace kwvl::group {

namespace {

constexpr Error kHrStartFailed{ErrorClass::component, 2791, "KWVL: HR group start failed.", GER_LEVEL_ERROR,
                               velk::kSourceGroups};

constexpr Error no_finish_memory(uint32_t code, const char* message) {
    return {ErrorClass::no_memory, code, message, GER_LEVEL_ERROR, velk::kSourceGroups};
}

constexpr Error kNoFinishWorking = no_finish_memory(3477, "KWVL: Cannot reserve memory for group finish.");

// Bytes of segment data one finish may write: the edge module's first segment buffer.
constexpr uint64_t kFinishSegmentBytes = 2048;
constexpr uint64_t kFinishInstructionBytes = 24;
// Level-list bytes of one finish: the group's run moved into its channel (aligned to 16), the pop level's entry and
// the channel's end byte. Held in the list's pages, so what counts is that one fresh page stays in reach.
constexpr uint64_t kFinishLevelListBytes = 32;

// One memory type a finish holds back, how much of it, and the error when the list cannot spare it.
struct FinishHold {
    uint32_t type;
    uint64_t amount;
    Error refused;
};

// The slots of the fill and state tables one finish takes: the group operand's three and one, the operand being
// always single here.
constexpr uint64_t kFinishSlots = 3 * 1 + 1;

// A software list holds back list heap for the finish's records.
constexpr FinishHold kSoftwareFinishHold{KWVM2_MT_DL_HEAP, 2 * 280 + 4 * 264 + 4096,
                                         no_finish_memory(3509, "KWVL: Cannot reserve memory for group finish.")};

// A hardware list holds back table slots, segment data, instructions and level-list bytes, in this order.
constexpr FinishHold kHardwareFinishHolds[kFinishHolds] = {
    {KWVM2_MT_LEVEL_FILL_TABLE, kFinishSlots,
     no_finish_memory(3542, "KWVL: Cannot reserve KWVM2_MT_LEVEL_FILL_TABLE memory for group finish.")},
    {KWVM2_MT_LEVEL_STATE_TABLE, kFinishSlots,
     no_finish_memory(3567, "KWVL: Cannot reserve KWVM2_MT_LEVEL_STATE_TABLE memory for group finish.")},
    {KWVM2_MT_PERMANENT_DL_HEAP, kFinishSegmentBytes,
     no_finish_memory(3596, "KWVL: Cannot reserve KWVM2_MT_PERMANENT_DL_HEAP memory for group finish.")},
    {KWVM2_MT_INSTRUCTIONS, kFinishInstructionBytes,
     no_finish_memory(3628, "KWVL: Cannot reserve KWVM2_MT_INSTRUCTIONS memory for group finish.")},
    {KWVM2_MT_LEVEL_LIST_TABLE, kFinishLevelListBytes,
     no_finish_memory(3655, "KWVL: Cannot reserve KWVM2_MT_LEVEL_LIST_TABLE memory for group finish.")},
};

KWVL_LevelConverter start_converter(const KWVL_GroupContext* group) {
    return {15, nullptr, nullptr, nullptr, group->conversion.source_format, nullptr, 0};
}

bool protect(KWVM2_Instance* memory, uint32_t type, uint64_t amount, bool on) {
    KWVM2_ExtendedOp op{};
    op.operation = on ? KWVM2_EXT_PROTECT : KWVM2_EXT_UNPROTECT;
    op.amount = amount;
    return KWVM2_extended_function(memory, type, &op);
}

// Holds one amount back for the group, or gives back all it holds and records why it could not.
bool hold(KWVL_InstPriv* p, KWVL_ImplDrawingContext* context, KWVL_GroupContext* group, const FinishHold& h) {
    if (!protect(p->memory, h.type, h.amount, true)) {
        release_reservation(context, group);
        return fail(p->errors, h.refused);
    }
    group->holds[group->hold_count++] = {h.type, h.amount};
    return true;
}

bool reserve_finish(KWVL_ImplDrawingContext* context, KWVL_GroupContext* group) {
    KWVL_InstPriv* p = context->open_list;
    group->reserved = true;
    group->hold_count = 0;
    if (!p->hardware) return hold(p, context, group, kSoftwareFinishHold);
    group->reserved_working = KWVM2_alloc_working(p->memory, 2 * 1088, KWVL_MEMORY_LIST);
    if (!group->reserved_working) {
        release_reservation(context, group);
        return fail(p->errors, kNoFinishWorking);
    }
    for (const FinishHold& h : kHardwareFinishHolds) {
        if (!hold(p, context, group, h)) return false;
    }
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

}  // namespace

KWVL_LevelConverter finish_converter(KWVL_GroupContext* group) {
    return {15, group->conversion.callback, group->conversion.context, &group->conversion.in_use, nullptr, nullptr, 0};
}

bool uses_converter(const KWVL_InstPriv* p, const KWVL_GroupContext* group) {
    return !p->hardware && group->conversion.valid;
}

void release_reservation(KWVL_ImplDrawingContext* context, KWVL_GroupContext* group) {
    KWVL_InstPriv* p = context->open_list;
    if (!group->reserved || !p) return;
    group->reserved = false;
    KWVM2_free_working(p->memory, group->reserved_working, KWVL_MEMORY_LIST);
    group->reserved_working = nullptr;
    for (uint32_t i = 0; i < group->hold_count; ++i) {
        (void)protect(p->memory, group->holds[i].type, group->holds[i].amount, false);
    }
    group->hold_count = 0;
}

void count_closed(KWVL_InstPriv* p, KWVL_GroupContext* group) {
    if (!group->counted || !p) return;
    kwvl_count_open_group(p->edges, !p->hardware, -1);
    group->counted = false;
}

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

}  // namespace kwvl::group

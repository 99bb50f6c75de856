// Group and soft-mask levels: a push level opens a group buffer, a pop level composites the group onto what lies
// below with the group's operator. The group stack keeps each open group's box and whether it reads its backdrop;
// a group that turns out to need no finish loses it.

#include "builder/kwet/edge_records.h"
#include "builder/kwet/edges.h"
#include "builder/kwlg/level_internals.h"
#include "builder/kwlg/operators.h"
#include "display_list/errors.h"

#include <revorav/operand.h>

#include <algorithm>

namespace velk::levels {
namespace {

constexpr Error kTooDeep{ErrorClass::unsupported, 13902400, "KWLG: Groups are nested too deeply."};
// The causes a finish reports for an operator it cannot carry.
struct FinishErrors {
    Error rop, arithmetic, hardware_arithmetic;
};
constexpr FinishErrors kFinishErrors{
    {ErrorClass::unsupported, 13902599, "KWLG: Unsupported ROP."},
    {ErrorClass::unsupported, 13902750, "KWLG: Unsupported Arithmetic ROP."},
    {ErrorClass::unsupported, 13902691, "KWLG: Unsupported arithmetic ROP in hardware."}};
constexpr FinishErrors kMaskFinishErrors{
    {ErrorClass::unsupported, 13903524, "KWLG: Unsupported ROP."},
    {ErrorClass::unsupported, 13903675, "KWLG: Unsupported Arithmetic ROP."},
    {ErrorClass::unsupported, 13903616, "KWLG: Unsupported arithmetic ROP in hardware."}};
// It outranks the shortage that met the finish, so that no layer starts: the layer would close the group by
// appending its finish levels again, after the ones already listed.
constexpr Error kRefusalNotUndone{ErrorClass::system, 13903700,
                                  "KWLG: A refused group finish left levels in the group's level list.",
                                  GER_LEVEL_FATAL};

constexpr GGO_Box kEmptyBox{1, 1, -1, -1};

// Level flags of group levels: the group flags sit in bits 10 to 15, the depth as group tag in bits 24 to 31.
constexpr uint32_t kStartFlags = 0x810;  // needs backdrop, group start
constexpr uint32_t kKnockoutStart = 0x2000;
constexpr uint32_t kFinishFlags = 0x1010;  // needs backdrop, group end
constexpr uint32_t kKnockoutFinish = 0x4000;
constexpr uint32_t kElidableFinish = 0x8000;  // a finish without a mask operand
constexpr uint8_t kPushBelow = 9;             // push, attributes from below
constexpr uint8_t kKeepBelow = 8;             // no action, attributes from below

bool is_empty(const GGO_Box& b) {
    return b.x1 < b.x0 || b.y1 < b.y0;
}

GGO_Box united(const GGO_Box& a, const GGO_Box& b) {
    if (is_empty(a)) return b;
    if (is_empty(b)) return a;
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

uint32_t tag(int32_t depth) {
    return static_cast<uint32_t>(depth) << kGroupTagShift;
}

struct Finish {
    uint8_t family, code, region;

    // A plain copy of the group onto its parent, which reads nothing beneath it.
    bool plain_copy() const { return family == 0 && code == kLcoCopy; }
};

// The operator of a finish: as for an object, but a ROP3 must not depend on its pattern and compositing has no
// microcode form.
// The raster hardware has no knockout compositing of its own: a finish inside a knockout group runs the
// microcode's knockout program.
Finish in_parent(const KWLG_Instance* instance, const Finish& finish, uint8_t parent_knockout) {
    if (instance->owner->hardware() && parent_knockout) return {6, 3, 7};
    return finish;
}

bool map_finish(KWLG_Instance* instance, const VYM_Operator& op, Finish& finish, const FinishErrors& errors) {
    const Error& rop_error = errors.rop;
    switch (op.type) {
        case VYM_OPERATOR_ROP2:
            if (!valid_rop2(op.code)) return fail(instance->owner->errors, rop_error);
            finish = {0, rop2_to_lco(op.code), 7};
            return true;
        case VYM_OPERATOR_ROP3: {
            const uint8_t code = static_cast<uint8_t>(op.code);
            if ((code >> 4) != (code & 15) || op.option != 0) return fail(instance->owner->errors, rop_error);
            finish = {0, kBitReverse[code & 15], 7};
            return true;
        }
        case VYM_OPERATOR_COMPOSITE: {
            constexpr Finish kComposites[9] = {{0, 3, 7}, {0, 5, 7}, {0, 3, 1}, {0, 5, 1}, {0, 0, 2},
                                               {0, 0, 4}, {0, 3, 5}, {0, 5, 3}, {0, 0, 6}};
            finish = op.code <= 8 ? kComposites[op.code] : Finish{0, 3, 7};
            return true;
        }
        default: {
            const FamilyCode mapped = map_operator(instance, op);
            if (!mapped.supported) return refuse_unmapped(instance, op, errors.arithmetic, errors.hardware_arithmetic);
            finish = {mapped.family, mapped.code, 7};
            return true;
        }
    }
}

// A group's entry carries no object image: left invalid, it ends the level cache's walk back, so an object never
// shares the levels of one painted in another group at the same depth, whose push and pop its edges would not carry.
KWLG_LevelState* fresh_entry(KWLG_Instance* instance, const VYM_Operator* op) {
    KWLG_LevelState* entry = take_ring_entry(instance);
    *entry = KWLG_LevelState{};
    entry->image.head.number = -1;
    entry->image.head.kind = LevelKind::object;
    entry->image.needs_backdrop = 1;
    entry->image.winding = 1;
    if (op) {
        entry->image.operator_type = static_cast<OperatorType>(op->type);
        entry->image.op = static_cast<uint8_t>(op->code);
    }
    entry->nesting = instance->nesting;
    return entry;
}

// A group's start and finish are all or nothing: until its levels and its edges are in, a refusal puts back what
// the levels changed, and the group stack is left as it was. A finish refused for memory thus leaves its group open,
// for the fallback to close in a layer and finish again in the next list. Levels a refused call wrote stay in the
// tables, but no edge names them: a fresh entry is left to itself, and the entry that a group hands on is put back
// as it was, its software levels unhooked and its hardware run cut back. Only entries already appended to a
// hardware level list cannot take them back; such a refusal ends in a recorded error rather than a repeat that
// would list the levels twice.
class GroupUndo {
public:
    GroupUndo(KWLG_Instance* instance, KWLG_LevelState* state)
        : instance_(instance),
          state_(state),
          nesting_(instance->nesting),
          deepest_(instance->object_deepest),
          levels_(instance->list->statistics.levels) {
        if (!state) return;
        busy_ = state->busy;
        number_ = state->image.head.number;
        first_ = state->ref.first;
        tail_ = first_ && number_ != -1 ? first_->tail : nullptr;
        if (state->ref.hardware) descriptor_ = *state->ref.hardware;
    }
    GroupUndo(const GroupUndo&) = delete;
    GroupUndo& operator=(const GroupUndo&) = delete;
    ~GroupUndo() {
        if (!committed_) restore();
    }
    void commit() { committed_ = true; }

private:
    void restore() {
        instance_->nesting = nesting_;
        instance_->object_deepest = deepest_;
        if (!state_) return;
        state_->busy = busy_;
        state_->image.head.number = number_;
        if (instance_->owner->hardware()) {
            if (!state_->ref.hardware) return;
            const bool listed = number_ != -1 && descriptor_.placed == 0;
            if (listed && instance_->list->statistics.levels != levels_)
                (void)fail(instance_->owner->errors, kRefusalNotUndone);
            *state_->ref.hardware = descriptor_;
            return;
        }
        state_->ref.first = first_;
        if (tail_) {
            tail_->next = nullptr;
            first_->tail = tail_;
        }
    }

    KWLG_Instance* instance_;
    KWLG_LevelState* state_;
    int32_t nesting_, deepest_;
    uint32_t levels_;
    uint8_t busy_ = 0;
    int32_t number_ = -1;
    VELK_Level* first_ = nullptr;
    VELK_Level* tail_ = nullptr;
    edges::hw::LevelListDescriptor descriptor_{};
    bool committed_ = false;
};

ObjectContext group_object(const GGO_Box& box, const KWVL_LevelConverter* converter, KWLG_LevelState* state) {
    return {nullptr, box, 1, 0, 0, converter, state};
}

// How a popped group widens its parent: by what it drew, or by the box its finish was given.
enum class Widen { drawn, given };

// The box of the top group as its pop will see it: what it drew, or `box` when it drew nothing.
GGO_Box top_box(const KWLG_Instance* instance, const GGO_Box& box) {
    const GGO_Box& drawn = instance->group_boxes[instance->group_depth - 1];
    return is_empty(drawn) ? box : drawn;
}

// Pops the top group, widening its parent; the popped box, or `box` when the group drew nothing.
GGO_Box pop_group(KWLG_Instance* instance, const GGO_Box& box, bool parent_reads_backdrop, Widen widen = Widen::drawn) {
    const GGO_Box popped = top_box(instance, box);
    const int32_t top = --instance->group_depth;
    if (top > 0) {
        instance->group_boxes[top - 1] = united(instance->group_boxes[top - 1], widen == Widen::given ? box : popped);
        if (parent_reads_backdrop) instance->group_needs_backdrop[top - 1] = 1;
    }
    return popped;
}

// A group operand that the list holds in divisions, each with its own fill over its own outline.
bool is_divided(const VELK_FillSource* operand) {
    return operand && operand->valid && !operand->single;
}

bool is_image(const VELK_FillSource& operand) {
    return operand.operand_kind == GOP_OPERAND_IMAGE || operand.operand_kind == GOP_OPERAND_IMAGE_TILE;
}

// The outline of a division and the transform that takes it to the device: an image's outline is in device
// space, a blend's shape carries its own matrix.
struct DivisionOutline {
    const GPA_Path* path;
    const GGO_Xform* transform;
    GGO_Box box;
};

DivisionOutline outline_of(const VELK_FillSource& operand, const VELK_FillDivision& division) {
    if (is_image(operand)) return {division.outline, nullptr, division.outline->box};
    const GGO_Xform* m = &division.shape->shape->matrix;
    return {division.shape->path, m, GGO_xform_apply_to_box(m, &division.shape->path->box)};
}

// A division's image fill gets its decompression buffers before an edge can reach it.
bool attach_buffers(KWLG_Instance* instance, const VELK_FillSource& operand, VELK_FillDivision& division) {
    const ListOwner& owner = *instance->owner;
    if (!is_image(operand) || !owner.attach_decompression) return true;
    return owner.attach_decompression(owner.attach_decompression_context, &division.handle);
}

bool draw_division(KWLG_Instance* instance, const VELK_FillSource& operand, const VELK_FillDivision& division,
                   uint32_t placement, KWLG_LevelState* entry) {
    const DivisionOutline outline = outline_of(operand, division);
    return KWET_draw_path_extern(instance->owner->edges, outline.path, placement, outline.transform, &entry->ref, 0);
}

VELK_FillHandle direct_handle(GBC_Color* colour) {
    VELK_FillHandle h{};
    h.kind = FillKind::direct8;
    h.opaque = 1;
    h.constant = 1;
    h.colour = colour;
    return h;
}

// The compositor's flatten over white: white is 0 in a subtractive render model.
LevelRequest flatten_level(const KWLG_Instance* instance) {
    return {static_cast<uint8_t>(subtractive(instance) ? 1 : 0), 5, kKeepBelow, 0x16};
}

// The level that lays the group operand over the group result as its mask: luminosity (mode 1) or opacity.
LevelRequest mask_level(const VYM_Operator& op, uint32_t flags, VELK_FillHandle* mask) {
    return {5, static_cast<uint8_t>(op.mask_mode == 1 ? 1 : 4), kKeepBelow, flags, mask};
}

// Separation colours: the mask colour, then the colour laid over a full and a zero colour.
bool add_separation_levels(KWLG_Instance* instance, const GBC_Color* separation_mask, const GBC_Color* separation,
                           uint32_t flags, const ObjectContext& object) {
    if (!separation_mask) return true;
    GBC_Color mask_colour = *separation_mask;
    VELK_FillHandle mask_handle = direct_handle(&mask_colour);
    if (!add_single_level(instance, {1, 5, kKeepBelow, flags, &mask_handle}, object)) return false;
    if (!separation) return true;
    const uint16_t channels = static_cast<uint16_t>(instance->list->render_format.channels);
    GBC_Color full{channels, 8, false, 255, {255, 255, 255, 255}};
    GBC_Color zero{channels, 8, false, 0, {}};
    GBC_Color colour = *separation;
    VELK_FillHandle full_handle = direct_handle(&full);
    VELK_FillHandle colour_handle = direct_handle(&colour);
    VELK_FillHandle zero_handle = direct_handle(&zero);
    return add_single_level(instance, {3, 11, kKeepBelow, flags, &full_handle}, object) &&
           add_single_level(instance, {3, 1, kKeepBelow, flags, &colour_handle, nullptr, true}, object) &&
           add_single_level(instance, {5, 7, kKeepBelow, flags, &zero_handle}, object);
}

// A masked finish over a divided operand: every division gets a whole finish of its own, active over its outline.
bool finish_divided(KWLG_Instance* instance, const VYM_Operator& op, const Finish& finish, uint8_t flatten,
                    uint8_t knockout, int32_t depth, VELK_FillSource& operand, const GBC_Color* separation_mask,
                    const GBC_Color* separation, const GGO_Box& box, uint32_t placement, VELK_FillHandle* fill,
                    const KWVL_LevelConverter* converter) {
    const uint32_t f = tag(depth) | kFinishFlags | (knockout ? kKnockoutFinish : 0);
    const uint32_t finish_flags = finish.family | f | ((op.knockout & 1) ? kKnockoutFlag : 0);
    // Each division's pop level lowers the nesting, but the divisions close one group.
    const int32_t nesting = std::max(instance->nesting - 1, 0);
    for (VELK_FillDivision& division : operand.divisions) {
        KWLG_LevelState* entry = fresh_entry(instance, &op);
        const DivisionOutline outline = outline_of(operand, division);
        const ObjectContext object = group_object(outline.box, converter, entry);
        const bool ok =
            (!flatten || add_single_level(instance, flatten_level(instance), object)) &&
            add_single_level(instance, mask_level(op, f, &division.handle), object) &&
            add_separation_levels(instance, separation_mask, separation, f, object) &&
            add_single_level(instance, {finish.code, finish.region, kPop, finish_flags, fill, nullptr, true}, object) &&
            draw_division(instance, operand, division, placement, entry);
        instance->nesting = nesting;
        if (!ok) return false;
    }
    ++instance->list->statistics.group_finishes;
    pop_group(instance, box, true, Widen::given);
    return true;
}

}  // namespace
}  // namespace velk::levels

using namespace velk;
using namespace velk::levels;

bool KWLG_group_start_add_levels(KWLG_Instance* instance, uint8_t knockout, int32_t depth, const GGO_Box& box,
                                 uint32_t placement, VELK_FillHandle* fill, const KWVL_LevelConverter* converter,
                                 VELK_FillSource* operand, KWLG_LevelState** state) {
    // The hardware's group channels run from 32 to 63, so no more groups can be open at once.
    if (instance->group_depth >= static_cast<int32_t>(kGroupStackDepth)) return fail(instance->owner->errors, kTooDeep);
    GroupUndo undo(instance, *state);
    KWLG_LevelState* entry = *state ? *state : fresh_entry(instance, nullptr);
    instance->object_deepest = std::max(instance->object_deepest, instance->nesting);
    const uint32_t flags = tag(depth) | kStartFlags | (knockout ? kKnockoutStart : 0);
    if (!add_single_level(instance, {3, 3, kPushBelow, flags, fill, nullptr, true},
                          group_object(box, converter, entry))) {
        return false;
    }
    if (is_divided(operand)) {
        // The push is active wherever a division of the operand lies; each division's finish takes its own entry.
        for (VELK_FillDivision& division : operand->divisions) {
            if (!attach_buffers(instance, *operand, division) ||
                !draw_division(instance, *operand, division, placement, entry)) {
                return false;
            }
        }
        *state = nullptr;
    } else {
        entry->busy = 1;
        *state = entry;
    }
    undo.commit();
    const int32_t top = instance->group_depth++;
    instance->group_needs_backdrop[top] = 0;
    instance->group_boxes[top] = kEmptyBox;
    instance->knockout = knockout;
    VELK_DisplayListStatistics& s = instance->list->statistics;
    s.nesting_depth = std::max<uint32_t>(s.nesting_depth, static_cast<uint32_t>(instance->object_deepest));
    ++s.group_starts;
    return true;
}

bool KWLG_group_finish_add_levels(KWLG_Instance* instance, const VYM_Operator* op, uint8_t flatten, uint8_t knockout,
                                  uint8_t parent_knockout, int32_t depth, VELK_FillSource* operand,
                                  const GBC_Color* separation_mask, const GBC_Color* separation, const GGO_Box& box,
                                  uint32_t placement, VELK_FillHandle* fill, const KWVL_LevelConverter* converter,
                                  KWLG_LevelState* state) {
    if (instance->group_depth <= 0) return false;
    GroupUndo undo(instance, state);
    if (state) state->busy = 0;
    Finish finish;
    if (!map_finish(instance, *op, finish, kFinishErrors)) return false;
    const int32_t top = instance->group_depth - 1;
    const bool masked = op->mask_mode != 0 && operand && operand->valid;
    if (masked && !operand->single) {
        // Divisions finished before a refusal keep their edges: only the bookkeeping goes back.
        if (!finish_divided(instance, *op, in_parent(instance, finish, parent_knockout), flatten, knockout, depth,
                            *operand, separation_mask, separation, box, placement, fill, converter))
            return false;
        undo.commit();
        return true;
    }
    const bool separations = separation_mask || separation;
    if (state && !flatten && !separations && op->mask_mode == 0 && finish.plain_copy() && !converter) {
        const bool reads_backdrop = instance->group_needs_backdrop[top];
        if (!reads_backdrop || (knockout == parent_knockout &&
                                !KWLG_bbox_intersects_region(instance->list_region, instance->group_boxes[top]))) {
            undo.commit();
            pop_group(instance, box, false);
            if (instance->nesting > 0) --instance->nesting;
            return true;
        }
    }
    finish = in_parent(instance, finish, parent_knockout);
    const uint32_t f = tag(depth) | kFinishFlags | (knockout ? kKnockoutFinish : 0);
    KWLG_LevelState* entry = state ? state : fresh_entry(instance, op);
    const ObjectContext object = group_object(box, converter, entry);
    const uint32_t finish_flags =
        finish.family | f | (masked ? 0 : kElidableFinish) | ((op->knockout & 1) ? kKnockoutFlag : 0);
    // A finish that paints where the backdrop alone lies covers the group's own box.
    const GGO_Box drawn = (finish.region & kRegionBackdropOnly) ? top_box(instance, box) : box;
    const bool ok =
        (!flatten || add_single_level(instance, flatten_level(instance), object)) &&
        (!masked || add_single_level(instance, mask_level(*op, f, &operand->handle), object)) &&
        add_separation_levels(instance, separation_mask, separation, f, object) &&
        add_single_level(instance, {finish.code, finish.region, kPop, finish_flags, fill, nullptr, true}, object) &&
        edges::draw_box_extern(instance->owner->edges, drawn, placement, &entry->ref);
    if (!ok) return false;
    undo.commit();
    ++instance->list->statistics.group_finishes;
    const bool popped_read_backdrop = instance->group_needs_backdrop[top];
    const bool reads = !finish.plain_copy() || masked || flatten || separations || popped_read_backdrop;
    pop_group(instance, box, reads);
    return true;
}

bool KWLG_group_mask_finish_add_levels(KWLG_Instance* instance, const VYM_Operator* op, int32_t depth,
                                       const GGO_Box& box, uint32_t placement, VELK_FillHandle* fill,
                                       const KWVL_LevelConverter* converter, KWLG_LevelState* state) {
    if (instance->group_depth < 2) return false;
    GroupUndo undo(instance, state);
    if (state) state->busy = 0;
    Finish finish;
    if (!map_finish(instance, *op, finish, kMaskFinishErrors)) return false;
    KWLG_LevelState* entry = state ? state : fresh_entry(instance, op);
    const ObjectContext object = group_object(box, converter, entry);
    const ObjectContext unconverted = group_object(box, nullptr, entry);
    const auto mask_region = static_cast<uint8_t>(op->mask_mode == 1 ? 1 : 4);
    const bool ok =
        add_single_level(instance, {5, mask_region, kPop, tag(depth + 1) | kFinishFlags, fill, nullptr, true},
                         object) &&
        add_single_level(instance, {finish.code, finish.region, kPop, tag(depth) | kFinishFlags | finish.family, fill},
                         unconverted) &&
        edges::draw_box_extern(instance->owner->edges, box, placement, &entry->ref);
    if (!ok) return false;
    undo.commit();
    pop_group(instance, box, true, Widen::given);
    pop_group(instance, box, true, Widen::given);
    instance->list->statistics.group_finishes += 2;
    return true;
}

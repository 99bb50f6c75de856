// The single-level adder of software lists: every level of every sequence becomes a VELK_ObjectLevel, a copy of the
// object's level image with its own copy of the fill handle, chained behind the object's first level.

#include "builder/kwet/edges.h"
#include "builder/kwlg/hardware_levels.h"
#include "builder/kwlg/level_internals.h"
#include "builder/kwlg/operators.h"
#include "display_list/display_list.h"
#include "display_list/errors.h"
#include "revorav/support/geometry.h"
#include "revorav/support/numeric.h"

#include <algorithm>
#include <cstring>

namespace velk::levels {
namespace {

constexpr Error kNoMicrocode{ErrorClass::no_memory, 13601290, "KWLG: Cannot allocate microcode block."};
constexpr Error kNoLevel{ErrorClass::no_memory, 13601342, "KWLG: Cannot allocate software object level."};
constexpr Error kNoFillHandle{ErrorClass::no_memory, 13601405, "KWLG: Cannot allocate software fill handle."};
constexpr Error kNoColour{ErrorClass::no_memory, 13601443, "KWLG: Cannot allocate direct fill colour."};
constexpr Error kNoClippedLevel{ErrorClass::no_memory, 13603025,
                                "KWLG: Cannot allocate software clipped object level."};

// The microcode programs of the compositor. Program 4's first word names the table that programs 5 to 20 form, by
// its offset in the block with bit 0 set.
constexpr SOCO_GpcMicrocode kMicrocode = [] {
    SOCO_GpcMicrocode m{};
    const uint32_t p0[] = {0x00C44450, 0x42908E38, 0x00206FE0, 0x00000010};
    const uint32_t p1[] = {0x00A44450, 0x6FE04010, 0x00100020};
    const uint32_t p2[] = {0x88C85908, 0x9B28C950, 0x5D4842A0, 0xD9688CF8,
                           0x46684230, 0xD8E88D78, 0x46684230, 0x00000020};
    const uint32_t p3[] = {0x00644448, 0x00100008};
    // The first word, 0xA1, is the offset 0xA0 with bit 0 set: 160 bytes, which is five programs
    // of 32 bytes, so it lands on program 5. A change in program size or order has to be carried
    // into this word by hand.
    const uint32_t p4[] = {0x000000A1, 0x62107808, 0x8CF86A08, 0xC230D968, 0x5EE04D78, 0x0030CE78};
    const auto put = [&](uint32_t program, const uint32_t* words, uint32_t count) {
        // Words past count keep the zero that value-initialising m gave them, so a short program
        // is zero-filled to its end.
        for (uint32_t i = 0; i < count; ++i) m.programs[program][i] = words[i];
    };
    put(0, p0, 4);
    put(1, p1, 3);
    put(2, p2, 8);
    put(3, p3, 2);
    put(4, p4, 6);
    // Only the first word of the table is set; programs 6 to 20 stay zero.
    m.programs[5][0] = 0x0000FFFF;
    return m;
}();

}  // namespace
}  // namespace velk::levels

const SOCO_GpcMicrocode& KWLG_gpc() {
    return velk::levels::kMicrocode;
}

namespace velk::levels {
namespace {

// The block is copied into list memory on first use and the pointer is kept in the instance, so
// all levels that need it share one copy. A failed allocation leaves the pointer null, and a later
// call tries again.
const SOCO_GpcMicrocode* microcode(KWLG_Instance* instance) {
    if (!instance->microcode) {
        auto* block = static_cast<SOCO_GpcMicrocode*>(instance->owner->memory.list(kListHeap, sizeof kMicrocode));
        // The result of fail serves as a null pointer here and as false in the functions that
        // return bool.
        if (!block) return fail(instance->owner->errors, kNoMicrocode);
        *block = kMicrocode;
        instance->microcode = block;
    }
    return instance->microcode;
}

// The level's own copy of a fill handle, and of a direct colour, which the renderer rescales in place. Fill objects
// are shared; a compressed image records the scratch it needs and the first line it is drawn to.
bool copy_fill(KWLG_Instance* instance, VELK_FillHandle* fill, VELK_FillHandle*& copy, const GGO_Box& box) {
    // A null fill is a success with a null copy, so callers must test the return value and not the
    // pointer to detect a failure.
    copy = nullptr;
    if (!fill) return true;
    const ListMemory& memory = instance->owner->memory;
    copy = static_cast<VELK_FillHandle*>(memory.list(kListHeap, sizeof(VELK_FillHandle)));
    if (!copy) return fail(instance->owner->errors, kNoFillHandle);
    *copy = *fill;
    // The structure copy above still points at the caller's colour, so a direct fill gets a colour
    // of its own here. Without it, rescaling one level's colour in place would change the colour
    // of every other level made from the same handle.
    if (velk::is_direct(fill->kind) && fill->colour) {
        auto* colour = static_cast<GBC_Color*>(memory.list(kListHeap, sizeof(GBC_Color)));
        if (!colour) return fail(instance->owner->errors, kNoColour);
        *colour = *fill->colour;
        copy->colour = colour;
    }
    if (fill->kind == FillKind::object && fill->object && fill->object->type == FillType::image) {
        auto* image = reinterpret_cast<VELK_ImageFill*>(fill->object);
        // The image object is shared by all copies of the handle, so a nonzero line marks it as
        // already recorded and later levels skip this block.
        if (image->compressed_length != 0 && image->line == 0) {
            VELK_DisplayListStatistics& s = instance->list->statistics;
            // The statistic keeps the largest single length, not a sum, and is clamped to 32 bits:
            // a length of 5,000,000,000 is recorded as 4,294,967,295.
            s.i_CompressedTempSize =
                std::max<uint32_t>(s.i_CompressedTempSize,
                                   static_cast<uint32_t>(std::min<uint64_t>(image->compressed_length, UINT32_MAX)));
            image->line = revorav::saturate<uint32_t>(box.y1);
        }
    }
    return true;
}

// Reads the fill, group action, region mask, operator and kind of the level, so it gives a
// meaningful answer only once all of them are set. A level without a fill is never direct.
bool direct_output(const VELK_ObjectLevel& level) {
    const bool opaque = level.fill && level.fill->opaque;
    return opaque && level.group_action == GroupAction::none && (level.region_mask == 3 || level.region_mask == 7) &&
           level.operator_type == OperatorType::raster && level.op == kRop2Copy && level.head.kind == LevelKind::object;
}

// The clips of the object that apply, each once, with their slots.
template <class Visit>
bool for_each_clip(KWLG_Instance* instance, const ObjectContext& object, Visit visit) {
    // One bit per slot. If three records resolve to slots 2, 2 and 5, the second is skipped
    // because bit 2 is already set, and the visitor sees positions 0 and 2, since position counts
    // skipped records too.
    uint32_t handled = 0;
    int32_t position = 0;
    for (KWVL_ClipInEffect* clip = object.clips; clip; clip = clip->next, ++position) {
        const int32_t slot = find_clip_slot(instance, clip);
        const uint32_t bit = 1u << slot;
        if (!(object.state->clip_mask & bit) || (handled & bit)) continue;
        handled |= bit;
        // A visitor that returns false ends the walk at once, and the callers treat that as
        // failure of the whole level.
        if (!visit(clip, instance->clips[slot], position)) return false;
    }
    return true;
}

// Opens the clip levels the object needs and limits its box to theirs; the count of inside clips, or -1.
int32_t apply_clips_before(KWLG_Instance* instance, const ObjectContext& object) {
    VELK_DisplayListStatistics& s = instance->list->statistics;
    int32_t position = 0;
    for (KWVL_ClipInEffect* clip = object.clips; clip; clip = clip->next) {
        s.clip_chain = std::max<uint32_t>(s.clip_chain, static_cast<uint32_t>(position++));
    }
    int32_t inside = 0;
    GGO_Box& clipped = object.state->clipped_box;
    const bool ok =
        for_each_clip(instance, object, [&](KWVL_ClipInEffect* clip, KWLG_ClipHashEntry& slot, int32_t) -> bool {
            if (clip->inside) ++inside;
            s.clips = std::max<uint32_t>(s.clips, static_cast<uint32_t>(inside));
            // The slot outlives the object, so a clip level opened for an earlier object is reused
            // as long as level_open stays set.
            if (!slot.level_open) {
                if (!add_clip_level(instance, slot)) return false;
                // Starts at 1 to account for the first level, which hang_under_clips stores
                // directly in the clip level without counting it; only further levels add to it.
                slot.levels_clipped = 1;
                slot.level_open = 1;
                slot.last_count = 1;
            }
            clipped = revorav::intersection(clipped, slot.clip_box);
            return true;
        });
    return ok ? inside : -1;
}

// A group-structured list lists each clip once in the group of every object that uses it.
bool enter_group_clip(KWLG_Instance* instance, KWLG_ClipHashEntry& slot, bool reused) {
    const ListOwner& owner = *instance->owner;
    if (!owner.group_clip_entry || !slot.group_clip) return true;
    const uint32_t serial = owner.group_object(owner.group_target_context);
    // The serial tells whether this group object has already listed the clip. A clip whose edges
    // have just been drawn is entered regardless of the serial.
    if (reused && slot.group_object == serial) return true;
    slot.group_object = serial;
    // The box is reset only on first entry. On reuse the callback gets the address of the box as
    // it was left.
    if (!reused) slot.group_box = slot.int_box;
    return owner.group_clip_entry(owner.group_target_context, slot.group_clip, &slot.group_box, reused,
                                  static_cast<uint32_t>(slot.id));
}

}  // namespace

// Runs once per slot, on the first level that needs the clip. It asks for the group clip first,
// because enter_group_clip does nothing without one; a null from the callback is a failure.
bool draw_clip_edges(KWLG_Instance* instance, KWLG_ClipHashEntry& slot, const ObjectContext& object) {
    const ListOwner& owner = *instance->owner;
    if (owner.group_clip && !(slot.group_clip = owner.group_clip(owner.group_target_context, slot.clip->inside)))
        return false;
    slot.edges_drawn = 1;
    // Follows next_shape, the shapes that make up this one clip, and not next, which links the
    // clips in effect on an object.
    for (KWVL_ClipInEffect* record = slot.clip; record; record = record->next_shape) {
        // Each shape has its own matrix, so the combined transform is built anew per shape, while
        // the slot's transform is passed along unchanged.
        const GGO_Xform transform = compose(record->shape.shape->matrix, slot.transform);
        const int32_t mode = slot.device_rectangle ? (record->inside ? 1 : 2) : 0;
        if (!KWET_add_edges_from_shape(instance->owner->edges, nullptr, &record->shape, object.placement,
                                       &slot.transform, &transform, &slot.ref, mode)) {
            // Both failure exits after edges have been started clear the owner's object extent.
            instance->owner->object_extent = {};
            return false;
        }
    }
    if (enter_group_clip(instance, slot, false)) return true;
    instance->owner->object_extent = {};
    return false;
}

namespace {

// Hangs the level under each clip's level, and draws a clip's edges the first time a level needs them.
bool hang_under_clips(KWLG_Instance* instance, VELK_ObjectLevel* level, const ObjectContext& object) {
    return for_each_clip(instance, object, [&](KWVL_ClipInEffect*, KWLG_ClipHashEntry& slot, int32_t) -> bool {
        // Remembers the number of the last level hung here, so the same level is not linked twice
        // under one clip.
        if (slot.last_level != level->head.number) {
            slot.last_level = level->head.number;
            VELK_ClipLevel* clip_level = as_clip_level(slot.ref.first);
            // The first level is stored in the clip level itself; each later one needs a small
            // wrapper level chained behind it. Three levels under one clip give one direct
            // pointer, two wrappers and a levels_clipped of 3.
            if (!clip_level->clipped) {
                clip_level->clipped = level;
            } else {
                auto* clipped = static_cast<VELK_ClippedObjectLevel*>(
                    instance->owner->memory.list(kListHeap, sizeof(VELK_ClippedObjectLevel)));
                if (!clipped) return fail(instance->owner->errors, kNoClippedLevel);
                *clipped = {};
                // Wrappers draw from the same counter as object levels, so the numbers of an
                // object's own levels need not be consecutive.
                clipped->head.number = static_cast<int32_t>(instance->list->statistics.levels++);
                clipped->head.kind = LevelKind::clipped;
                clipped->level = level;
                // The tail is kept in the head of the chain, so appending needs no walk; both
                // assignments are needed, in this order.
                clip_level->head.tail->next = &clipped->head;
                clip_level->head.tail = &clipped->head;
                ++slot.levels_clipped;
            }
        }
        // draw_clip_edges enters the clip in the group itself, so only the reuse path calls
        // enter_group_clip here.
        if (!slot.edges_drawn) {
            if (!draw_clip_edges(instance, slot, object)) return false;
        } else if (!enter_group_clip(instance, slot, true)) {
            return false;
        }
        widen_clip_run(slot, object);
        return true;
    });
}

}  // namespace

GGO_Box page_box(const KWLG_Instance* instance, const GGO_Box& box) {
    const VELK_DisplayList* list = instance->list;
    return revorav::intersection(box,
                                 GGO_Box{0, 0, static_cast<double>(list->width), static_cast<double>(list->height)});
}

void widen_clip_run(KWLG_ClipHashEntry& slot, const ObjectContext& object) {
    const GGO_Box& box = object.box;
    // A run box with its maximum below its minimum stands for empty and is replaced outright;
    // otherwise the two are joined, so 10 to 20 with 15 to 40 becomes 10 to 40.
    slot.run_box = slot.run_box.x1 < slot.run_box.x0 || slot.run_box.y1 < slot.run_box.y0
                       ? box
                       : GGO_Box{std::min(slot.run_box.x0, box.x0), std::min(slot.run_box.y0, box.y0),
                                 std::max(slot.run_box.x1, box.x1), std::max(slot.run_box.y1, box.y1)};
    // The state's box grows to hold the whole run, including the boxes of earlier objects under
    // the clip, not just this object.
    GGO_Box& state_box = object.state->box;
    state_box = {std::min(state_box.x0, slot.run_box.x0), std::min(state_box.y0, slot.run_box.y0),
                 std::max(state_box.x1, slot.run_box.x1), std::max(state_box.y1, slot.run_box.y1)};
}

// Adds to the caller's flags what the fill implies. A null fill adds nothing, and the second fill
// is not looked at.
uint32_t request_flags(const LevelRequest& request) {
    uint32_t flags = request.flags;
    if (request.fill) {
        if (request.fill->constant) flags |= kConstantFill;
        if (!request.fill->opaque) flags |= kNeedsBackdrop;
    }
    return flags;
}

bool add_single_level(KWLG_Instance* instance, const LevelRequest& request, const ObjectContext& object) {
    // Hardware output branches off before any software state, nesting or statistic is touched.
    if (instance->owner->hardware()) return hw::add_level(instance, request, object);
    VELK_DisplayList* list = instance->list;
    KWLG_LevelState* state = object.state;
    state->clipped_box = page_box(instance, object.box);
    const int32_t inside_clips = apply_clips_before(instance, object);
    if (inside_clips < 0) return false;

    uint32_t flags = request_flags(request);
    // The low two bits of action are the group action and the next two the attribute source: 9,
    // binary 1001, gives group 1 and source 2.
    const uint8_t group = request.action & 3;
    if (group == kPush) {
        ++instance->nesting;
        instance->object_deepest = std::max(instance->object_deepest, instance->nesting);
    } else if (group == kPop && instance->nesting > 0) {
        --instance->nesting;
    }

    auto* level = static_cast<VELK_ObjectLevel*>(instance->owner->memory.list(kListHeap, sizeof(VELK_ObjectLevel)));
    if (!level) return fail(instance->owner->errors, kNoLevel);
    *level = state->image;
    // Clears what the image copy brought along. A rop3 level never sets direct_output afterwards,
    // so it is counted as indirect below.
    level->state = {};
    level->winding = object.winding;
    level->attribute = object.attribute;
    level->group_action = static_cast<GroupAction>(group);
    level->needs_backdrop = (flags & kNeedsBackdrop) ? 1 : 0;
    if (flags & kRop3Level) {
        level->head.kind = LevelKind::rop3;
        level->attribute_source = AttributeSource::ticket;
        level->group_flags = 0;
        level->group_tag = 0;
        level->rop3 = request.code;
        level->source_transparent = (flags & kSourceTransparent) ? 1 : 0;
        level->pattern_transparent = (flags & kPatternTransparent) ? 1 : 0;
        level->mask_mode = 0;
        level->operator_type = OperatorType::raster;
        level->op = 0;
        level->region_mask = 0;
        if (!copy_fill(instance, request.fill, level->fill, object.box) ||
            !copy_fill(instance, request.second, level->pattern, object.box)) {
            return false;
        }
    } else {
        level->head.kind = LevelKind::object;
        level->attribute_source = static_cast<AttributeSource>((request.action >> 2) & 3);
        level->mask_mode = 0;
        level->group_flags = static_cast<uint8_t>((flags >> kGroupFlagsShift) & 0x3F);
        // The narrowing to eight signed bits comes first so that the tag is sign-extended: 0xFF
        // becomes -1, not 255.
        level->group_tag = static_cast<int16_t>(static_cast<int8_t>(flags >> kGroupTagShift));
        // Only ever set here; without the flag the value copied from the object's image stands.
        if (flags & kKnockoutFlag) level->knockout = 1;
        const uint8_t family = flags & kFamilyMask;
        const SoftwareOperator op = op_from_lco(false, family, request.code);
        level->op = op.op;
        level->operator_type = static_cast<OperatorType>(op.type);
        level->region_mask = request.region_mask;
        level->rop3 = 0;
        level->source_transparent = 0;
        level->pattern_transparent = 0;
        level->microcode = nullptr;
        // The microcode is read by the levels of family 6; a level without it would be composited wrongly.
        if (family == 6 && !(level->microcode = microcode(instance))) return false;
        if (!copy_fill(instance, request.fill, level->fill, object.box)) return false;
        // Has to follow the assignments above, including the fill copy, since direct_output reads
        // them.
        level->state.direct_output = direct_output(*level) ? 1 : 0;
    }
    level->rop3_pair = 0;
    level->mask_fill = nullptr;

    if (!level->state.direct_output) {
        ++list->statistics.indirect_levels;
        const double page = static_cast<double>(list->width) * list->height;
        const GGO_Box& c = state->clipped_box;
        const double covered = (c.x1 - c.x0) * (c.y1 - c.y0);
        // Adds the share of the page that the clipped box covers: 500 by 400 on a page of 1000 by
        // 800 adds 0.25. The test on page also keeps a zero-sized page from dividing by zero.
        if (page > 0 && covered > 0) list->statistics.coverage += static_cast<float>(covered / page);
    }
    if (request.fill) ++instance->object_filled_levels;
    level->head.next = nullptr;
    level->head.tail = nullptr;
    level->head.number = static_cast<int32_t>(list->statistics.levels++);
    level->state.clip_counter = static_cast<int8_t>(inside_clips);
    // A number of -1 in the image means the object has no level yet. The first level becomes the
    // head of the chain with itself as tail, and its number is stored in the image so that later
    // levels take the other branch.
    if (state->image.head.number == -1) {
        state->image.head.number = level->head.number;
        level->head.tail = &level->head;
        state->ref.first = &level->head;
    } else {
        VELK_Level* first = state->ref.first;
        // Only the first level's tail is kept up to date; the tails of later levels stay null.
        first->tail->next = &level->head;
        first->tail = &level->head;
    }
    if (request.convert && object.converter) {
        const KWVL_LevelConverter& c = *object.converter;
        if (c.convert) {
            level->convert = c.convert;
            level->convert_context = c.context;
            level->source_format = c.source_format;
            if (c.used) *c.used = 1;
        }
        // The format and the direct flag are taken even when the converter has no convert
        // function.
        level->group_format = c.destination_format;
        level->conversion_direct = c.conversion_direct;
    }
    ++instance->object_levels;
    // Comes last because it needs the level's final number. If it fails, the level is already
    // chained and counted.
    return hang_under_clips(instance, level, object);
}

}  // namespace velk::levels

// The clip table: the 32 clips in use, each with its boxes in page space and the clip level that the objects under
// it hang on. Clips are known by id; an anonymous clip gets a slot and an id of its own.

#include "builder/kwet/edges.h"
#include "builder/kwlg/hardware_levels.h"
#include "builder/kwlg/level_internals.h"
#include "display_list/errors.h"

#include <revorav/utility.h>

#include <algorithm>

namespace velk::levels {
namespace {

// Places a list of clips in a fixed table and works out the boxes that bound each, keeping the
// slots of clips that are already there. add_clips marks slots in two passes through the probe
// field (0 free, 1 reserved, 2 taken), and set_up fills a slot whose id is new, with no level yet.
// find_clip_slot leads from a clip back to its slot, by id or, for an anonymous clip, by pointer,
// so add_clips must have placed that clip first. add_clip_level builds the software level from the
// slot's clip and stroked fields.
constexpr Error kFullOnReserve{ErrorClass::unsupported, 13700234, "KWLG: Clip level hash is full."};
constexpr Error kFullForId{ErrorClass::unsupported, 13700289, "KWLG: Clip level hash is full."};
constexpr Error kFullForAnonymous{ErrorClass::unsupported, 13700346, "KWLG: Clip level hash is full."};
constexpr Error kNoClipLevel{ErrorClass::no_memory, 13700787, "KWLG: Cannot allocate software clip level."};

// Inverted on both axes, so is_empty holds and united treats it as nothing. A box of zero width or
// height is not empty.
constexpr GGO_Box kEmptyBox{1, 1, -1, -1};
constexpr double kEverywhere = 1'048'576.0;

bool is_empty(const GGO_Box& b) {
    return b.x1 < b.x0 || b.y1 < b.y0;
}

GGO_Box united(const GGO_Box& a, const GGO_Box& b) {
    // Without these tests the corners of kEmptyBox would leak in: joined with {10, 10, 20, 20} it
    // would give {1, 1, 20, 20}.
    if (is_empty(a)) return b;
    if (is_empty(b)) return a;
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// Probes upwards from `start` for a slot that `accepts`, wrapping once.
template <class Accepts>
int32_t probe(int32_t start, Accepts accepts) {
    for (uint32_t step = 0; step < kClipSlots; ++step) {
        // With 32 slots, start 30 and step 3 give slot 1. `start` must not be negative.
        const int32_t slot = static_cast<int32_t>((start + step) % kClipSlots);
        if (accepts(slot)) return slot;
    }
    return -1;
}

// The box of one shape in its own space, or false for a kind that cannot clip.
bool local_box(const GSH_ShapeHolder& holder, GGO_Box& box, bool& rectangle, bool& stroked) {
    // Sets `rectangle` and `stroked` only to true, so the caller clears both for each shape.
    const GSH_Shape& shape = *holder.shape;
    switch (shape.kind) {
        case GSH_TEXT:
        // Text is not measured: its box reaches 1,048,576 units each way, so it hardly bounds
        // anything.
        case GSH_STROKED_TEXT: box = {-kEverywhere, -kEverywhere, kEverywhere, kEverywhere}; return true;
        case GSH_PATH:
            box = holder.path->box;
            rectangle = GPA_path_is_rectangle(holder.path);
            // set_up may take a rectangle's box as the inner box, where a loose box would free
            // objects that the clip still cuts.
            if (rectangle && !(holder.path->flags & GPA_HINT_TIGHT_BOX)) box = GPA_path_compute_box(holder.path);
            return true;
        case GSH_STROKED_PATH:
            box = GSH_stroked_path_bbox(holder.path, &shape.stroke);
            stroked = true;
            return true;
        case GSH_DEVICE_RECTANGLE:
            box = {0, 0, static_cast<double>(shape.rectangle.width), static_cast<double>(shape.rectangle.height)};
            rectangle = true;
            return true;
        case GSH_RECTANGLES:
            box = kEmptyBox;
            for (uint32_t i = 0; i < shape.rectangles.count; ++i) {
                const GGO_IntBox& r = shape.rectangles.boxes[i];
                // Inverted rectangles are skipped; if none is left, the box stays empty.
                if (r.x0 <= r.x1 && r.y0 <= r.y1) {
                    box = united(box, {static_cast<double>(r.x0), static_cast<double>(r.y0), static_cast<double>(r.x1),
                                       static_cast<double>(r.y1)});
                }
            }
            return true;
        case GSH_SCANLINES: {
            const GGO_IntBox& r = shape.scanlines.box;
            box = {static_cast<double>(r.x0), static_cast<double>(r.y0), static_cast<double>(r.x1),
                   static_cast<double>(r.y1)};
            return true;
        }
        default: return false;
    }
}

bool set_up(KWLG_Instance* instance, KWLG_ClipHashEntry& slot, KWVL_ClipInEffect* clip, uint32_t placement,
            const GGO_Xform& transform) {
    slot.clip = clip;
    slot.stroked = 0;
    slot.transform = transform;
    slot.device_rectangle = 0;
    slot.clip_box = kEmptyBox;
    slot.inner_valid = 0;
    GGO_Xform combined{1, 0, 0, 1, 0, 0};
    bool last_rectangle = false;
    for (KWVL_ClipInEffect* record = clip; record; record = record->next_shape) {
        // The shape's own matrix applies first, then the transform of the whole clip.
        combined = compose(record->shape.shape->matrix, transform);
        bool rectangle = false;
        bool stroked = false;
        GGO_Box box;
        if (!local_box(record->shape, box, rectangle, stroked)) return false;
        if (stroked) slot.stroked = 1;
        // Only a clip of one shape counts as a device rectangle; in a chain the other shapes add
        // to the area.
        if (record->shape.shape->kind == GSH_DEVICE_RECTANGLE && !clip->next_shape) slot.device_rectangle = 1;
        last_rectangle = rectangle;
        // The shapes of a chain add up, so the clip box bounds their union.
        slot.clip_box = united(slot.clip_box, GGO_xform_apply_to_box(&combined, &box));
    }
    slot.run_box = slot.clip_box;
    slot.int_box = KWET_get_int_box(placement, slot.clip_box.x0, slot.clip_box.y0, slot.clip_box.x1, slot.clip_box.y1);
    // A single upright inside clip that is a rectangle or a convex polygon lets objects wholly inside it go free.
    if (clip->inside && !clip->next_shape && GGO_xform_get_flags(&combined) != GGO_XFORM_GENERAL) {
        const GSH_Shape& shape = *clip->shape.shape;
        GGO_Box inner;
        if (shape.kind == GSH_DEVICE_RECTANGLE || (shape.kind == GSH_PATH && last_rectangle)) {
            // The shape fills its box exactly here, so the outer box serves as the inner one too.
            slot.inner_box = slot.clip_box;
            slot.inner_valid = 1;
        } else if (shape.kind == GSH_PATH && GPA_path_is_convex_polygon(clip->shape.path, &inner)) {
            slot.inner_box = GGO_xform_apply_to_box(&combined, &inner);
            slot.inner_valid = 1;
        }
    }
    // The slot's index comes from its address, so `slot` must be an element of instance->clips.
    if (instance->owner->hardware() && !hw::reset_clip_slot(instance, static_cast<int32_t>(&slot - instance->clips)))
        return false;
    // -1 means that no level exists yet; add_clip_level puts the level's number here.
    slot.last_level = -1;
    slot.level_open = 0;
    slot.edges_drawn = 0;
    slot.group_clip = nullptr;
    // Moves on with each slot set up, so that the next anonymous id differs from earlier ones in
    // the same slot.
    ++instance->clip_serial;
    return true;
}

}  // namespace

GGO_Xform compose(const GGO_Xform& first, const GGO_Xform& then) {
    // Order matters: doubling and then moving by 10 takes x = 3 to 16, while moving first gives
    // 26.
    return {then.a * first.a + then.c * first.b,          then.b * first.a + then.d * first.b,
            then.a * first.c + then.c * first.d,          then.b * first.c + then.d * first.d,
            then.a * first.e + then.c * first.f + then.e, then.b * first.e + then.d * first.f + then.f};
}

int32_t home_slot(int32_t id) {
    const auto v = static_cast<uint32_t>(id);
    // The bytes are taken lowest first by shifts, so an id has the same home slot whatever the
    // byte order of the machine.
    const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 24)};
    return static_cast<int32_t>(GUT_crc32_prog(0xFFFFFFFF, bytes, sizeof bytes) % kClipSlots);
}

int32_t find_clip_slot(const KWLG_Instance* instance, const KWVL_ClipInEffect* clip) {
    if (clip->id != 0) {
        // Tests ids alone and goes on past slots that do not match, so a replaced slot on the way
        // does not end the search.
        const int32_t slot = probe(home_slot(static_cast<int32_t>(clip->id)),
                                   [&](int32_t s) { return instance->clips[s].id == static_cast<int32_t>(clip->id); });
        return slot < 0 ? 0 : slot;
    }
    for (uint32_t step = 0; step < kClipSlots; ++step) {
        // Walks back from the newest anonymous slot, so the latest entry wins if an older one
        // holds the same pointer. Adding kClipSlots keeps the sum from going below zero.
        const int32_t slot = static_cast<int32_t>((instance->anonymous_cursor + kClipSlots - step) % kClipSlots);
        if (instance->clips[slot].clip == clip) return slot;
    }
    return 0;
}

bool add_clips(KWLG_Instance* instance, KWVL_ClipInEffect* clips, uint32_t placement, const GGO_Xform& transform) {
    KWLG_ClipHashEntry* table = instance->clips;
    // Only the marks are cleared. Ids, boxes and levels stay, so that a clip seen before can be
    // recognised below.
    for (uint32_t i = 0; i < kClipSlots; ++i) table[i].probe = 0;
    for (KWVL_ClipInEffect* clip = clips; clip; clip = clip->next) {
        // Anonymous clips have no home slot and take what the reservations leave, so they cannot
        // push out a clip with an id.
        if (clip->id == 0) continue;
        const int32_t slot =
            probe(home_slot(static_cast<int32_t>(clip->id)), [&](int32_t s) { return table[s].probe == 0; });
        if (slot < 0) return fail(instance->owner->errors, kFullOnReserve);
        table[slot].probe = 1;
    }
    for (KWVL_ClipInEffect* clip = clips; clip; clip = clip->next) {
        int32_t slot;
        if (clip->id != 0) {
            const auto id = static_cast<int32_t>(clip->id);
            // Visits the clips in the order of the first pass, so each gets the slot reserved for
            // it: the slots it passed over then belong to earlier clips and are now marked 2.
            slot = probe(home_slot(id), [&](int32_t s) { return table[s].probe != 2; });
            if (slot < 0) return fail(instance->owner->errors, kFullForId);
            table[slot].probe = 2;
            if (table[slot].id == id) {
                // The slot keeps its boxes and level; only the pointer is renewed, because
                // add_clip_level reads the clip through it.
                table[slot].clip = clip;
                continue;
            }
            table[slot].id = id;
        } else {
            slot = probe(instance->anonymous_cursor, [&](int32_t s) { return table[s].probe == 0; });
            if (slot < 0) return fail(instance->owner->errors, kFullForAnonymous);
            instance->anonymous_cursor = slot;
            // Serial and slot together make the id: serial 5 in slot 3 gives 5 * 32 + 3 = 163.
            table[slot].id = static_cast<int32_t>(instance->clip_serial * kClipSlots + static_cast<uint32_t>(slot));
            table[slot].probe = 2;
        }
        if (!set_up(instance, table[slot], clip, placement, transform)) return false;
    }
    return true;
}

bool add_clip_level(KWLG_Instance* instance, KWLG_ClipHashEntry& slot) {
    auto* level = static_cast<VELK_ClipLevel*>(instance->owner->memory.list(kListHeap, sizeof(VELK_ClipLevel)));
    if (!level) return fail(instance->owner->errors, kNoClipLevel);
    *level = {};
    level->head.number = static_cast<int32_t>(instance->list->statistics.levels++);
    // A list of one level is its own tail.
    level->head.tail = &level->head;
    level->head.kind = LevelKind::clip;
    level->sense = slot.clip->inside ? ClipSense::inside : ClipSense::outside;
    const GSH_Shape& shape = *slot.clip->shape.shape;
    // The winding is 0 only for an unstroked path whose own winding is 0; the first shape of a
    // chain decides the kind.
    level->winding = slot.stroked || shape.kind != GSH_PATH ? 1 : static_cast<uint8_t>(shape.winding != 0);
    slot.ref.first = &level->head;
    slot.last_level = level->head.number;
    return true;
}

}  // namespace velk::levels

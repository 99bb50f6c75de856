// An object whose operand fills are divided (the fragments of a large image, the intervals of a blend the list cannot
// hold whole) is added once per piece, each piece clipped to its divisions. Where every divided operand is an image
// and their divisions coincide, the divisions themselves are drawn, clipped by the object's shape (the aligned
// walk); otherwise the object's shape is drawn once per combination of divisions, clipped by them (the combination
// walk). Division outlines are in device space, so the object's clips go to the level module as device-space copies
// and every piece is added under the identity; the host's records are only read.
#include "builder/kwvl/divided_pieces.h"
#include "builder/kwvl/clip_collapse.h"
#include "revorav/support/geometry.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kSlots = 3;

bool is_image(const KWVL_OperandFill& fill) {
    return fill.operand_kind == GOP_OPERAND_IMAGE || fill.operand_kind == GOP_OPERAND_IMAGE_TILE;
}

// The device-space outline a division covers.
const GPA_Path* outline_of(const KWVL_OperandFill& fill, const VELK_FillDivision& division) {
    if (is_image(fill)) return division.outline;
    return division.shape ? division.shape->path : nullptr;
}

bool same_points(const GPA_Subpath& a, const GPA_Subpath& b) {
    if (a.kind != b.kind || a.count != b.count || a.start.x != b.start.x || a.start.y != b.start.y) return false;
    return a.count == 0 || std::memcmp(a.points, b.points, sizeof(GGO_Point) * a.count) == 0;
}

bool same_outline(const GPA_Path* a, const GPA_Path* b) {
    if (!a || !b || a->subpath_count != b->subpath_count) return false;
    for (uint32_t i = 0; i < a->subpath_count; ++i)
        if (!same_points(a->subpaths[i], b->subpaths[i])) return false;
    return true;
}

// Divided images whose fragments coincide one for one are walked together.
bool aligned(KWVL_OperandFill* const* divided, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (!is_image(*divided[i])) return false;
    for (uint32_t i = 1; i < count; ++i) {
        auto a = divided[0]->divisions.begin();
        auto b = divided[i]->divisions.begin();
        for (; a != divided[0]->divisions.end() && b != divided[i]->divisions.end(); ++a, ++b)
            if (!same_outline(outline_of(*divided[0], *a), outline_of(*divided[i], *b))) return false;
        if (a != divided[0]->divisions.end() || b != divided[i]->divisions.end()) return false;
    }
    return true;
}

// A clip's device box, the union of its shapes; false when one of them has no known extent or the clip paints
// outside its shape, so that it bounds nothing.
bool inside_clip_box(const KWVL_ClipInEffect& clip, GGO_Box* box) {
    if (!clip.inside) return false;
    GGO_Box all = revorav::kEmptyBox;
    for (const KWVL_ClipInEffect* part = &clip; part; part = part->next_shape) {
        const GSH_Shape* shape = part->shape.shape;
        if (!shape) return false;
        GGO_Box own;
        if (shape->kind == GSH_PATH && part->shape.path)
            own = part->shape.path->box;
        else if (shape->kind == GSH_DEVICE_RECTANGLE)
            own = {0, 0, double(shape->rectangle.width), double(shape->rectangle.height)};
        else
            return false;
        const GGO_Box mapped = revorav::map_box(shape->matrix, own);
        all = revorav::is_empty(all) ? mapped
                                     : GGO_Box{std::min(all.x0, mapped.x0), std::min(all.y0, mapped.y0),
                                               std::max(all.x1, mapped.x1), std::max(all.y1, mapped.y1)};
    }
    *box = all;
    return true;
}

// Boxes that touch still meet.
bool disjoint(const GGO_Box& a, const GGO_Box& b) {
    return a.x1 < b.x0 || b.x1 < a.x0 || a.y1 < b.y0 || b.y1 < a.y0;
}

// A kind-1 path shape in device space, for a division drawn or used as a clip. It points into itself.
struct OutlineShape {
    GSH_Shape shape{};
    GSH_ShapeHolder holder{};
    void set(const GPA_Path* path, uint16_t winding) {
        shape.kind = GSH_PATH;
        shape.winding = winding;
        shape.matrix = revorav::kIdentity;
        holder.shape = &shape;
        holder.path = path;
    }
};

struct Walk {
    KWVL_InstPriv* list;
    const KWVL_ModuleHooks& modules;
    KWVL_OperandFill* slots[kSlots];
    const VYM_Operator* op;
    const GGO_Box& box;
    uint8_t paint_path;
    uint8_t attribute;
    uint8_t glyphs;
    uint32_t placement;
    uint32_t placed;
    uint32_t* handled;

    // One piece: its fill handles (one per slot, null for an empty slot), what is drawn and under which transforms.
    bool piece(VELK_FillHandle* const* handles, const GSH_ShapeHolder* shape, const GGO_Xform& edge_transform,
               const GGO_Xform& second_transform, KWVL_ClipInEffect* clips, uint8_t single_rectangle) {
        if (!kwvl_hr_object_start(list)) return false;
        if (*handled < placed) {
            ++*handled;
            kwvl_hr_object_finish(list);
            return true;
        }
        for (uint32_t i = 0; i < kSlots; ++i)
            if (handles[i] && !handles[i]->decompression_patched && modules.patch_decompression &&
                !modules.patch_decompression(list->images, handles[i]))
                return false;
        void* chain = nullptr;
        if (modules.add_levels &&
            !modules.add_levels(list->levels, handles[0], handles[1], handles[2], clips, op, &box, &revorav::kIdentity,
                                paint_path, list->placement, attribute, glyphs, single_rectangle, &chain))
            return false;
        if (modules.add_edges &&
            !modules.add_edges(list->edges, list->fills, shape, placement, &second_transform, &edge_transform, chain))
            return false;
        kwvl_hr_object_finish(list);
        ++*handled;
        return true;
    }
};

// The combination walk over the divided slots from `depth` on. `handles` holds the handles chosen so far, `clips`
// the chain the innermost division joins.
bool combine(Walk& walk, KWVL_OperandFill* const* divided, uint32_t count, uint32_t depth, VELK_FillHandle** handles,
             KWVL_ClipInEffect* clips, const GSH_ShapeHolder* shape, const GGO_Xform& edge_transform,
             const GGO_Xform& second_transform, uint8_t single_rectangle) {
    if (depth >= count || depth >= kSlots)
        return walk.piece(handles, shape, edge_transform, second_transform, clips, single_rectangle);
    KWVL_OperandFill& fill = *divided[depth];
    const uint32_t slot = static_cast<uint32_t>(std::find(walk.slots, walk.slots + kSlots, &fill) - walk.slots);
    if (slot >= kSlots) return false;
    GGO_Box bound{};
    const bool bounded = clips && inside_clip_box(*clips, &bound);
    OutlineShape outline;
    KWVL_ClipInEffect division_clip{};
    division_clip.inside = 1;
    division_clip.next = clips;
    for (VELK_FillDivision& division : fill.divisions) {
        const GPA_Path* path = outline_of(fill, division);
        if (!path) continue;
        if (bounded && disjoint(bound, path->box)) continue;
        outline.set(path, GSH_NON_ZERO);
        division_clip.shape = outline.holder;
        handles[slot] = &division.handle;
        if (!combine(walk, divided, count, depth + 1, handles, &division_clip, shape, edge_transform, second_transform,
                     single_rectangle))
            return false;
    }
    return true;
}

}  // namespace

bool kwvl_add_divided_pieces(KWVL_InstPriv* list, KWVL_OperandFill* first, KWVL_OperandFill* second,
                             KWVL_OperandFill* third, const GSH_ShapeHolder* shape, uint32_t placement,
                             KWVL_ClipInEffect* clips, const VYM_Operator* op, const GGO_Box& box,
                             const GGO_Xform& transform, const GGO_Xform& second_transform, uint8_t paint_path,
                             uint8_t attribute, uint8_t glyphs, uint8_t single_rectangle_clip, uint32_t pieces_placed,
                             uint32_t* pieces_handled) {
    *pieces_handled = 0;
    Walk walk{list,
              list->context->instance->modules,
              {first, second, third},
              op,
              box,
              paint_path,
              attribute,
              glyphs,
              placement,
              pieces_placed,
              pieces_handled};
    KWVL_OperandFill* divided[kSlots] = {};
    uint32_t count = 0;
    VELK_FillHandle* handles[kSlots] = {};
    for (uint32_t i = 0; i < kSlots; ++i) {
        KWVL_OperandFill* fill = walk.slots[i];
        if (!fill) continue;
        if (fill->single)
            handles[i] = &fill->handle;
        else
            divided[count++] = fill;
    }
    // The object's clips, in device space. Under a transform without area they stay as they are; nothing of such an
    // object reaches the page anyway.
    kwvl::DeviceClips device(list->memory);
    KWVL_ClipInEffect* device_clips = clips;
    if (clips && std::abs(revorav::determinant(transform)) >= 1e-26) {
        if (!device.copy(clips, UINT32_MAX, transform, list->context->instance->os)) {
            velk::report(list->errors, kwvl::kNoPieceClips);
            return false;
        }
        device_clips = device.clips();
    }
    if (!aligned(divided, count))
        return combine(walk, divided, count, 0, handles, device_clips, shape, list->object_transform, second_transform,
                       clips ? 0 : single_rectangle_clip);

    // The aligned walk: the object's shape clips each division, under one id for the whole call so that its clip
    // level is made once.
    GSH_Shape shape_copy = *shape->shape;
    shape_copy.matrix = list->object_transform;
    KWVL_ClipInEffect shape_clip{};
    shape_clip.inside = 1;
    shape_clip.shape = *shape;
    shape_clip.shape.shape = &shape_copy;
    shape_clip.next = device_clips;
    shape_clip.id = GOS_global_counter(list->context->instance->os);
    VELK_FillDivision* at[kSlots] = {};
    for (uint32_t i = 0; i < count; ++i) at[i] = &*divided[i]->divisions.begin();
    OutlineShape outline;
    for (uint32_t n = 0; n < divided[0]->divisions.size(); ++n) {
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t slot =
                static_cast<uint32_t>(std::find(walk.slots, walk.slots + kSlots, divided[i]) - walk.slots);
            if (slot < kSlots) handles[slot] = &at[i]->handle;
        }
        const GPA_Path* path = outline_of(*divided[0], *at[0]);
        if (path) {
            outline.set(path, paint_path ? GSH_NON_ZERO : GSH_EVEN_ODD);
            if (!walk.piece(handles, &outline.holder, revorav::kIdentity, revorav::kIdentity, &shape_clip,
                            single_rectangle_clip))
                return false;
        }
        for (uint32_t i = 0; i < count; ++i) at[i] = at[i]->link.next;
    }
    return true;
}

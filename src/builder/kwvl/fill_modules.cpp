// The fill module of one list, with the owner and memory record through which it sees the list.
#include "builder/kwfa/fill_module.h"
#include "builder/kwvl/digireg.h"
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/module_wiring.h"
#include "builder/utilities/fill_memory.h"

#include <cstring>
#include <new>

namespace {

// Creates and releases the fill module of a list and forwards fill requests to it. The module
// shares one block of the list's working memory with its owner and memory records, whose addresses
// it is created with, so the three live and end together. Callers hold the block as an opaque
// pointer, which has to be non-null except in kwvl_fill_instance.
struct FillBundle {
    KWFA_Owner owner;
    velk::FillMemory memory;
    KWFA_Instance instance;
    // Kept so that kwvl_fills_delete can free the block without being given the list.
    KWVM2_Instance* list_memory;
};

}  // namespace

void* kwvl_fills_new(KWVL_InstPriv* list) {
    auto* b = static_cast<FillBundle*>(KWVM2_alloc_working(list->memory, sizeof(FillBundle), KWVL_MEMORY_LIST));
    if (!b) return nullptr;
    // Constructs the records in raw memory, so owner fields not assigned below, such as
    // set_digireg when digireg_on is off, keep their initial values.
    new (b) FillBundle{};
    b->list_memory = list->memory;
    b->owner.hardware = list->hardware ? 1 : 0;
    b->owner.errors = list->errors;
    b->owner.list = list->list;
    // Copied once, so the levels should be made before the fills. For a null pointer
    // kwvl_levels_direct_encodable answers false.
    b->owner.levels = list->levels;
    b->owner.direct_encodable = [](void* levels, const GBC_Color* colour, velk::FillKind* kind) {
        // The levels wrapper reports the kind as a plain integer, which is turned back into a
        // FillKind only after success.
        uint32_t chosen = 0;
        if (!kwvl_levels_direct_encodable(levels, colour, &chosen)) return false;
        *kind = static_cast<velk::FillKind>(chosen);
        return true;
    };
    if (list->digireg_on) {
        b->owner.digireg_table = list->digireg_table;
        b->owner.set_digireg = [](const KWVL_DigiregTable* table, VELK_FillHandle* handle, const GBC_Color* colour,
                                  uint32_t code) {
            (void)KWVL_set_fillhandle_digireg_param(table, handle, colour, code);
        };
    }
    b->memory = velk::fill_memory_of(list->memory);
    // Both records have to be filled by now. On failure the block is freed and KWFA_delete is not
    // called.
    if (!KWFA_new(&b->owner, &b->memory, &b->instance)) {
        KWVM2_free_working(list->memory, b, KWVL_MEMORY_LIST);
        return nullptr;
    }
    return b;
}

KWFA_Instance* kwvl_fill_instance(void* fills) {
    return fills ? &static_cast<FillBundle*>(fills)->instance : nullptr;
}

// The instance lies inside the block, so it is deleted before the memory goes; its result is
// ignored and the block is freed regardless.
void kwvl_fills_delete(void* fills) {
    auto* b = static_cast<FillBundle*>(fills);
    (void)KWFA_delete(&b->instance);
    KWVM2_free_working(b->list_memory, b, KWVL_MEMORY_LIST);
}

bool kwvl_fills_add_flat(void* fills, const GBC_Color* colour, VELK_FillHandle* handle) {
    return KWFA_add_flat_fill(&static_cast<FillBundle*>(fills)->instance, colour, handle, false);
}

bool kwvl_fills_add_linear_ramp(void* fills, const GGO_Point* point0, const GBC_Color* colour0, const GGO_Point* point1,
                                const GBC_Color* colour1, const GGO_Point* point2, const GBC_Color* colour2,
                                const GGO_Box* box, const GGO_Xform* object_transform, const GGO_Xform* blend_transform,
                                uint32_t extend, uint32_t rounding, bool to_image, VELK_FillSource* fill) {
    // The constant true and to_image are both bools on either side of fill, so swapping them would
    // still compile.
    return KWFA_add_linear_ramp_fill(&static_cast<FillBundle*>(fills)->instance, point0, colour0, point1, colour1,
                                     point2, colour2, box, object_transform, blend_transform, extend, rounding, true,
                                     fill, to_image);
}

bool kwvl_fills_add_multistop(void* fills, const GGO_Xform* object_transform, const GGO_Xform* blend_transform,
                              const GGO_Box* box, const GGO_Point* point0, const GGO_Point* point1, uint32_t rounding,
                              uint32_t extend, const GOP_Stop* const* stops, uint32_t count, bool to_image,
                              VELK_FillSource* fill) {
    // Rounding comes before extend here, the reverse of the linear ramp. Both are uint32_t, so the
    // compiler would not catch a mix-up.
    return KWFA_add_multistop_blend_fill(&static_cast<FillBundle*>(fills)->instance, object_transform, blend_transform,
                                         box, point0, point1, rounding, extend, stops, count, true, fill, to_image);
}

bool kwvl_fills_add_radial(void* fills, const GGO_Xform* object_transform, const GGO_Xform* blend_transform,
                           uint32_t rounding, uint32_t extend, const GOP_Stop* const* stops, const GGO_Point* start,
                           const GGO_Point* end, double radius, uint32_t count, VELK_FillSource* fill,
                           bool* needs_image) {
    // The points are split into coordinates, so start and end must not be null. Instead of a
    // to_image flag, this call passes the needs_image pointer on.
    return KWFA_add_radial_blend_fill(&static_cast<FillBundle*>(fills)->instance, object_transform, blend_transform,
                                      rounding, extend, stops, start->x, start->y, end->x, end->y, radius, count, fill,
                                      needs_image);
}

bool kwvl_fills_free_converted(void* fills, VELK_FillSource* fill) {
    return KWFA_free_convert_to_image_fill(&static_cast<FillBundle*>(fills)->instance, fill);
}

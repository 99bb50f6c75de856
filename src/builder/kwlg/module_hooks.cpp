// The level module as the drawing interface's module table calls it. It shares the owner record of the list's edge
// module, which is made first.

#include "builder/kwet/edges.h"
#include "builder/kwlg/levels.h"
#include "builder/kwvl/kwvl.h"
#include "builder/memory/instance.h"

#include <new>

using namespace velk;

namespace {

// The block behind the void* handle of each hook below. It keeps the memory instance it came from,
// so that deletion can return the block without the list.
struct LevelModule {
    KWLG_Instance levels;
    KWVM2_Instance* memory;
};

}  // namespace

// Returns null when the list has no edge module yet, when memory runs out or when the level
// instance cannot be set up.
void* KWLG_module_new(KWVL_InstPriv* list) {
    auto* edges = static_cast<KWET_Module*>(list->edges);
    if (!edges) return nullptr;
    void* block = KWVM2_alloc_working(list->memory, sizeof(LevelModule), KWVL_MEMORY_LIST);
    if (!block) return nullptr;
    // Value-initialisation leaves the owner null until KWLG_new sets it, which the delete on the
    // failure path tests for.
    auto* module = new (block) LevelModule{};
    module->memory = list->memory;
    edges->owner.opaque_source = list->opaque_backdrop;
    // Ternary raster operations are always simplified against constant operands.
    if (!KWLG_new(&edges->owner, 1, &module->levels)) {
        KWLG_module_delete(module);
        return nullptr;
    }
    edges->owner.levels = &module->levels;
    return module;
}

// Accepts null and a half-built module. The edge module must still exist here, because the owner
// record written to below lies inside it.
void KWLG_module_delete(void* levels) {
    auto* module = static_cast<LevelModule*>(levels);
    if (!module) return;
    KWVM2_Instance* memory = module->memory;
    if (module->levels.owner) module->levels.owner->levels = nullptr;
    KWLG_delete(&module->levels);
    KWVM2_free_working(memory, module, KWVL_MEMORY_LIST);
}

// Ends the level-list channels that a hardware list left open.
bool KWLG_module_complete(void* levels) {
    return KWLG_dl_complete(&static_cast<LevelModule*>(levels)->levels);
}

// Passes paint_path on as the winding and glyphs as box_only, with a null converter. The box is
// dereferenced, so it must not be null; `*chain` is written only on success.
bool KWLG_module_add_levels(void* levels, VELK_FillHandle* first, VELK_FillHandle* second, VELK_FillHandle* third,
                            KWVL_ClipInEffect* clips, const VYM_Operator* op, const GGO_Box* box,
                            const GGO_Xform* transform, uint8_t paint_path, uint32_t placement, uint8_t attribute,
                            uint8_t glyphs, uint8_t single_rectangle_clip, void** chain) {
    auto* module = static_cast<LevelModule*>(levels);
    KWLG_LevelState* state = nullptr;
    if (!KWLG_add_levels(&module->levels, first, second, third, clips, op, *box, transform, paint_path, placement,
                         attribute, glyphs, single_rectangle_clip, nullptr, &state)) {
        return false;
    }
    *chain = state;
    return true;
}

// Leaves `*kind` untouched when the answer is false, so the initial flat8 never reaches the
// caller.
bool KWLG_module_direct_fill_encodable(void* levels, const GBC_Color* colour, uint32_t* kind) {
    FillKind fill = FillKind::flat8;
    if (!KWLG_is_direct_fill_encodable(&static_cast<LevelModule*>(levels)->levels, colour, &fill)) return false;
    *kind = static_cast<uint32_t>(fill);
    return true;
}

// Makes the level first, since the edges of the page box need its handle. A width of 600 and a
// height of 800 give the box 0, 0, 600, 800.
bool KWLG_module_add_fallback_level(void* levels, void* edges, uint32_t width, uint32_t height) {
    KWLG_LevelState* state = nullptr;
    const GGO_Box page{0, 0, static_cast<double>(width), static_cast<double>(height)};
    if (!KWLG_add_fallback_level(&static_cast<LevelModule*>(levels)->levels, page, &state)) return false;
    return edges::draw_box_extern(&static_cast<KWET_Module*>(edges)->edges, page, 0, &state->ref);
}

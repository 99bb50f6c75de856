// The edge module as the drawing interface's module table calls it: one block of working memory holds the edge
// instance and the owner record that the level module of the same list shares.

#include "builder/kwet/edges.h"
#include "builder/kwlg/levels.h"
#include "builder/kwvl/kwvl.h"
#include "builder/memory/instance.h"

#include <cstring>
#include <new>

namespace velk::edges {
namespace {

// List memory from the list's memory manager, zeroed as the modules expect it.
ListMemory list_memory(KWVM2_Instance* memory) {
    // The initialisers follow the member order of ListMemory. None of the lambdas captures
    // anything, which lets them convert to plain function pointers, so the manager travels as the
    // context and each lambda casts it back.
    return {memory,
            [](void* context, uint32_t type, uint32_t alignment, uint64_t size) -> void* {
                void* block =
                    KWVM2_alloc_ex(static_cast<KWVM2_Instance*>(context), type, alignment, size, nullptr, nullptr);
                // ListMemory promises zeroed list memory, so the block is cleared here; a failed
                // allocation passes through as null.
                if (block) std::memset(block, 0, size);
                return block;
            },
            [](void* context, uint64_t size, uint32_t kind) {
                return KWVM2_alloc_working(static_cast<KWVM2_Instance*>(context), size, kind);
            },
            [](void* context, void* block, uint32_t kind) {
                KWVM2_free_working(static_cast<KWVM2_Instance*>(context), block, kind);
            },
            [](void* context, uint32_t kind) {
                return KWVM2_get_working_gmm(static_cast<KWVM2_Instance*>(context), kind);
            }};
}

}  // namespace
}  // namespace velk::edges

using namespace velk;

void* KWET_module_new(KWVL_InstPriv* list, const VELK_SystemConfig* configuration, GMM_Inst* glyph_allocator) {
    void* block = KWVM2_alloc_working(list->memory, sizeof(KWET_Module), KWVL_MEMORY_LIST);
    if (!block) return nullptr;
    // Owner hooks not set below, such as group_target and hardware_edges, keep their null
    // defaults.
    auto* module = new (block) KWET_Module{};
    ListOwner& owner = module->owner;
    owner.list = list->list;
    owner.errors = list->errors;
    owner.memory = edges::list_memory(list->memory);
    owner.form = list->hardware ? ListForm::hardware : ListForm::software;
    owner.can_render = [](void* context) { return kwvl_check_memory(static_cast<KWVL_InstPriv*>(context)); };
    owner.can_render_context = list;
    // The owner and the edge instance sit in one block and refer to each other by address, so the
    // block must stay where it is until it is deleted.
    owner.edges = &module->edges;
    // The owner is filled in first because KWET_new receives it and because the failure path reads
    // the memory manager from owner.memory.
    if (!KWET_new(&owner, &module->edges, configuration, glyph_allocator)) {
        KWET_module_delete(module);
        return nullptr;
    }
    module->edges.fonts = list->font;
    return module;
}

void KWET_module_delete(void* edges) {
    auto* module = static_cast<KWET_Module*>(edges);
    if (!module) return;
    // Fetched before the block is released, since the owner holding this pointer lies inside it.
    KWVM2_Instance* memory = static_cast<KWVM2_Instance*>(module->owner.memory.context);
    KWET_delete(&module->edges);
    // The kind matches the one KWET_module_new allocated with.
    KWVM2_free_working(memory, module, KWVL_MEMORY_LIST);
}

bool KWET_module_add_edges(void* edges, void* context, const GSH_ShapeHolder* shape, uint32_t placement,
                           const GGO_Xform* text_transform, const GGO_Xform* transform, void* chain) {
    auto* module = static_cast<KWET_Module*>(edges);
    // The chain arrives untyped and must point to a KWLG_LevelState, whose level reference the new
    // edges take.
    return KWET_add_edges_from_shape(&module->edges, context, shape, placement, text_transform, transform,
                                     &static_cast<KWLG_LevelState*>(chain)->ref, 0);
}

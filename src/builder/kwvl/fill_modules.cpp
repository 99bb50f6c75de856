// The fill module of one list, with the owner and memory record through which it sees the list.
#include "builder/kwfa/fill_module.h"
#include "builder/kwvl/digireg.h"
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/module_wiring.h"

#include <cstring>
#include <new>

namespace {

struct FillBundle {
    KWFA_Owner owner;
    velk::ListMemory memory;
    KWFA_Instance instance;
    KWVM2_Instance* list_memory;
};

KWVM2_Instance* manager(void* context) {
    return static_cast<KWVM2_Instance*>(context);
}

velk::ListMemory memory_of(KWVM2_Instance* memory) {
    velk::ListMemory m{};
    m.context = memory;
    m.alloc = [](void* context, velk::MemoryType type, uint32_t alignment, uint64_t size) {
        return KWVM2_alloc_ex(manager(context), static_cast<uint32_t>(type), alignment, size, nullptr, nullptr);
    };
    m.free = [](void* context, velk::MemoryType type, void* address, uint64_t size) {
        KWVM2_free(manager(context), static_cast<uint32_t>(type), address, size);
    };
    m.alloc_slots_aligned = [](void* context, velk::MemoryType type, uint32_t alignment, uint64_t count,
                               uint32_t* first) {
        return KWVM2_alloc_slots_aligned(manager(context), static_cast<uint32_t>(type), alignment, count, first);
    };
    m.set_slot_table = [](void* context, velk::MemoryType type, uint32_t slot_size, uint64_t maximum) {
        KWVM2_ExtendedOp size{};
        size.operation = KWVM2_EXT_SET_SLOT_SIZE;
        size.amount = slot_size;
        KWVM2_ExtendedOp most{};
        most.operation = KWVM2_EXT_SET_MAXIMUM;
        most.amount = maximum;
        const uint32_t t = static_cast<uint32_t>(type);
        return KWVM2_extended_function(manager(context), t, &size) &&
               KWVM2_extended_function(manager(context), t, &most);
    };
    m.alloc_working = [](void* context, uint64_t size, uint32_t kind) {
        return KWVM2_alloc_working(manager(context), size, kind);
    };
    m.free_working = [](void* context, void* pointer, uint32_t kind) {
        KWVM2_free_working(manager(context), pointer, kind);
    };
    return m;
}

}  // namespace

void* kwvl_fills_new(KWVL_InstPriv* list) {
    auto* b = static_cast<FillBundle*>(KWVM2_alloc_working(list->memory, sizeof(FillBundle), KWVL_MEMORY_LIST));
    if (!b) return nullptr;
    new (b) FillBundle{};
    b->list_memory = list->memory;
    b->owner.hardware = list->hardware ? 1 : 0;
    b->owner.errors = list->errors;
    b->owner.list = list->list;
    b->owner.levels = list->levels;
    b->owner.direct_encodable = [](void* levels, const GBC_Color* colour, velk::FillKind* kind) {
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
    b->memory = memory_of(list->memory);
    if (!KWFA_new(&b->owner, &b->memory, &b->instance)) {
        KWVM2_free_working(list->memory, b, KWVL_MEMORY_LIST);
        return nullptr;
    }
    return b;
}

void kwvl_fills_delete(void* fills) {
    auto* b = static_cast<FillBundle*>(fills);
    (void)KWFA_delete(&b->instance);
    KWVM2_free_working(b->list_memory, b, KWVL_MEMORY_LIST);
}

bool kwvl_fills_add_flat(void* fills, const GBC_Color* colour, VELK_FillHandle* handle) {
    return KWFA_add_flat_fill(&static_cast<FillBundle*>(fills)->instance, colour, handle, false);
}

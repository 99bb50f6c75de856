// Handled allocations, which the next instance of a family may take over, and the level-list patches that wait for
// the level list's final addresses.
#include "builder/memory/instance.h"

#include <new>

namespace {

// A shadow block needs a block record and a list node; both are set aside for every block a handle refers to.
constexpr uint64_t kShadowRecord = sizeof(kwvm2_Block);
constexpr uint64_t kShadowNode = sizeof(kwvm2_BlockList::OrderNode);

GMM_Inst* face_allocator(const kwvm2_HandleManager& manager) {
    return manager.instance->face->allocator;
}

// The child counts the blocks it may have to shadow; without a child there is nothing to count.
bool count_shadow(KWVM2_Instance* instance, int32_t change) {
    KWVM2_Instance* child = instance->child;
    if (!child) return true;
    child->handles.wanted_shadows += change;
    if (kwvm2_update_shadow_protection(child->handles)) return true;
    child->handles.wanted_shadows -= change;
    return false;
}

}  // namespace

void kwvm2_handles_init(kwvm2_HandleManager& manager, KWVM2_Instance* instance) {
    manager = {};
    manager.instance = instance;
}

bool kwvm2_update_shadow_protection(kwvm2_HandleManager& manager) {
    kwvm2_Housekeeping& housekeeping = manager.instance->housekeeping;
    const int32_t change = manager.wanted_shadows - manager.made_shadows;
    if (change > 0) {
        if (!kwvm2_housekeeping_protect(housekeeping, kShadowRecord, change)) return false;
        if (!kwvm2_housekeeping_protect(housekeeping, kShadowNode, change)) {
            kwvm2_housekeeping_unprotect(housekeeping, kShadowRecord, change);
            return false;
        }
    } else if (change < 0) {
        kwvm2_housekeeping_unprotect(housekeeping, kShadowRecord, -change);
        kwvm2_housekeeping_unprotect(housekeeping, kShadowNode, -change);
    }
    manager.made_shadows += change;
    return true;
}

KWVM2_Handle* kwvm2_handle_new(kwvm2_HandleManager& manager, uint32_t memory_type, uint64_t size, kwvm2_Block* block,
                               uint8_t* host) {
    if (!block || !block->host) return nullptr;
    auto* handle = static_cast<KWVM2_Handle*>(GMM_alloc(face_allocator(manager), sizeof(KWVM2_Handle)));
    if (!handle) return nullptr;
    if (block->references == 0 && !count_shadow(manager.instance, +1)) {
        GMM_free(face_allocator(manager), handle);
        return nullptr;
    }
    new (handle) KWVM2_Handle{};
    handle->owner = manager.instance;
    handle->memory_type = memory_type;
    handle->size = size;
    handle->address = VELK_JVA_NONE;
    handle->block = block;
    handle->offset = static_cast<uint64_t>(host - block->host);
    manager.handles.push_front(handle);
    ++block->references;
    return handle;
}

bool kwvm2_handle_link(kwvm2_HandleManager& manager, KWVM2_Handle* handle, jva* address) {
    *address = VELK_JVA_NONE;
    KWVM2_Instance* instance = manager.instance;
    if (handle->owner != instance) {
        KWVM2_Instance* other = handle->owner;
        kwvm2_Block* original = handle->block;
        kwvm2_Allocator* allocator = instance->allocators[handle->memory_type];
        if (!original->linked || !allocator) return false;
        if (!manager.adopting) {
            // From now on the records set aside for shadows are used, not kept.
            manager.wanted_shadows = 0;
            (void)kwvm2_update_shadow_protection(manager);
            manager.adopting = true;
        }
        kwvm2_Block* shadow = allocator->blocks->create_shadow_block(*original);
        if (!shadow) return false;
        other->handles.handles.remove(handle);
        manager.handles.push_front(handle);
        handle->owner = instance;
        if (shadow->references == 0) ++manager.adopted_blocks;
        ++shadow->references;
        // The block is the adopter's alone now: its first owner neither exports nor frees it.
        original->given_away = true;
        handle->block = shadow;
        handle->adopted = true;
    }
    if (!kwvm2_page_table_link(instance->page_table, *handle->block)) return false;
    jva linked = VELK_JVA_NONE;
    if (!kwvm2_block_jva(*handle->block, handle->offset, &linked)) return false;
    handle->address = linked;
    *address = linked;
    return true;
}

void kwvm2_handle_release(kwvm2_HandleManager& manager, KWVM2_Handle* handle) {
    KWVM2_Instance* owner = handle->owner;
    owner->handles.handles.remove(handle);
    kwvm2_Block* block = handle->block;
    if (block->references > 0) --block->references;
    if (block->references == 0 && owner->child && !owner->child->handles.adopting) (void)count_shadow(owner, -1);
    GMM_free(face_allocator(manager), handle);
}

void kwvm2_handle_free(kwvm2_HandleManager& manager, KWVM2_Handle* handle) {
    if (handle->adopted) {
        kwvm2_handle_release(manager, handle);
        return;
    }
    if (handle->owner != manager.instance) return;
    uint8_t* host = handle->block->host + handle->offset;
    const uint32_t memory_type = handle->memory_type;
    const uint64_t size = handle->size;
    kwvm2_handle_release(manager, handle);
    if (kwvm2_Allocator* allocator = manager.instance->allocators[memory_type]) allocator->free(host, size);
}

bool kwvm2_handle_truncate(KWVM2_Instance* instance, KWVM2_Handle* handle, uint64_t new_size) {
    if (handle->owner != instance || handle->adopted || !handle->block->host) return false;
    kwvm2_Allocator* allocator = instance->allocators[handle->memory_type];
    if (!allocator || !allocator->truncate(handle->block->host + handle->offset, handle->size, new_size)) return false;
    handle->size = new_size;
    return true;
}

void kwvm2_handles_release_all(kwvm2_HandleManager& manager) {
    if (!manager.instance) return;
    while (KWVM2_Handle* handle = manager.handles.front()) kwvm2_handle_release(manager, handle);
}

// ---------------------------------------------------------------------------------------------------------------
// Level-list patches

void kwvm2_level_list_init(kwvm2_LevelListManager& manager, KWVM2_Instance* instance, GMM_Inst* allocator) {
    manager = {};
    manager.instance = instance;
    manager.allocator = allocator;
}

bool kwvm2_level_list_new_patch(kwvm2_LevelListManager& manager, uint32_t reference, uint32_t* target) {
    auto* patch = static_cast<kwvm2_LevelListPatch*>(GMM_alloc(manager.allocator, sizeof(kwvm2_LevelListPatch)));
    if (!patch) return false;
    new (patch) kwvm2_LevelListPatch{{}, reference & 0xFF, reference >> 8, target};
    manager.patches.push_back(patch);
    return true;
}

void kwvm2_level_list_patch_channel(kwvm2_LevelListManager& manager, uint32_t channel, uint32_t base,
                                    KWVM2_PatchFn callback) {
    for (kwvm2_LevelListPatch& patch : manager.patches) {
        if (patch.channel != channel) continue;
        callback(base + patch.offset, patch.target);
        manager.patches.remove(&patch);
        GMM_free(manager.allocator, &patch);
    }
}

void kwvm2_level_list_delete(kwvm2_LevelListManager& manager) {
    if (!manager.allocator) return;
    while (kwvm2_LevelListPatch* patch = manager.patches.pop_front()) GMM_free(manager.allocator, patch);
}

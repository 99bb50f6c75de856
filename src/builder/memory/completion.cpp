// The display list's block list, and completion: the memory types bound into the list, the hardware's finishing
// steps, and every page handed over to the list.
#include "builder/memory/instance.h"

#include <algorithm>

namespace {

constexpr uint32_t kBatch = 64;

}  // namespace

bool kwvm2_node_protection(KWVM2_Instance* instance, int32_t pages) {
    instance->wanted_nodes += pages;
    kwvm2_Allocator* transient = instance->allocators[KWVM2_MT_TRANSIENT_BLOCKS];
    if (!transient || !instance->make_display_list) return true;
    while (instance->protected_nodes < instance->wanted_nodes) {
        KWVM2_AllocRequest request;
        request.flags = KWVM2_REQ_BLOCK;
        auto* slot = static_cast<uint64_t*>(transient->alloc_ex(1, request));
        if (!slot) {
            // Nothing is spent that a later attempt cannot pick up: a pending link is retried first.
            instance->wanted_nodes -= pages;
            kwvm2_set_error(instance, KWVM2_NO_MEMORY);
            return false;
        }
        kwvm2_Block* block = request.block;
        auto* last = reinterpret_cast<uint64_t*>(block->host + block->bytes()) - 1;
        if (instance->pending_link) {
            *instance->pending_link = reinterpret_cast<uintptr_t>(block->host);
            *last = 0;
            instance->pending_link = nullptr;
        } else if (slot == last) {
            *slot = 0;
            instance->pending_link = slot;
            continue;
        } else if (slot == reinterpret_cast<uint64_t*>(block->host) && !instance->first_chunk) {
            instance->first_chunk = slot;
            instance->chunk_size = block->bytes();
            *last = 0;
        }
        ++instance->protected_nodes;
    }
    return true;
}

bool kwvm2_export_page(KWVM2_Instance* instance, uint64_t address) {
    VELK_DisplayList* list = instance->display_list;
    if (!list || !instance->first_chunk) return false;
    const uint64_t per_chunk = kwvm2_addresses_per_chunk(instance->chunk_size);
    uint64_t* chunk = instance->first_chunk;
    uint64_t index = list->block_list_count;
    while (index >= per_chunk) {
        chunk = reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(chunk[per_chunk]));
        if (!chunk) return false;
        index -= per_chunk;
    }
    if (list->block_list_count >= static_cast<uint32_t>(std::max(instance->protected_nodes, 0))) return false;
    chunk[index] = address;
    ++list->block_list_count;
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Completion

namespace {

jva bind_table(KWVM2_Instance* instance, uint32_t memory_type) {
    kwvm2_Allocator* allocator = instance->allocators[memory_type];
    if (!allocator) return VELK_JVA_NONE;
    const jva address = kwvm2_page_table_next_address(instance->page_table);
    uint64_t size = 0;
    return allocator->blocks->bind(0, &size) ? address : VELK_JVA_NONE;
}

jva bind_level_list(KWVM2_Instance* instance, KWVM2_PatchFn patch) {
    kwvm2_Allocator* allocator = instance->allocators[KWVM2_MT_LEVEL_LIST_TABLE];
    if (!allocator) return VELK_JVA_NONE;
    const jva address = kwvm2_page_table_next_address(instance->page_table);
    uint64_t offset = 0;
    for (uint32_t channel = 0; channel < kwvm2_BlockManager::kChannels; ++channel) {
        if (patch) kwvm2_level_list_patch_channel(instance->level_list, channel, static_cast<uint32_t>(offset), patch);
        uint64_t size = 0;
        if (!allocator->blocks->bind(channel, &size)) return VELK_JVA_NONE;
        offset += size;
    }
    return address;
}

bool finish_hardware(KWVM2_Instance* instance, const KWVM2_CompletionSteps* steps, KWVM2_PatchFn patch) {
    VELK_DisplayList* list = instance->display_list;
    bool done = true;
    if (instance->allocators[KWVM2_MT_HW_FREE_LIST]) done = kwvm2_free_list_complete(instance) && done;
    const jva level_states = bind_table(instance, KWVM2_MT_LEVEL_STATE_TABLE);
    const jva level_fills = bind_table(instance, KWVM2_MT_LEVEL_FILL_TABLE);
    const jva fills = bind_table(instance, KWVM2_MT_FILL_TABLE);
    const jva level_list = bind_level_list(instance, patch);
    for (jva address : {level_states, level_fills, fills, level_list}) done = done && address != VELK_JVA_NONE;
    const jva instructions = kwvm2_page_table_next_address(instance->page_table);
    if (steps && steps->generate)
        done = steps->generate(steps->command_list, list, instructions, level_states, level_fills, level_list, fills) &&
               done;
    if (steps && steps->generate_recovery && list->layer_number != 0)
        done = steps->generate_recovery(steps->command_list, list, instructions) && done;
    if (kwvm2_Allocator* allocator = instance->allocators[KWVM2_MT_INSTRUCTIONS]) {
        done = allocator->complete() && done;
        uint64_t size = 0;
        done = allocator->blocks->bind(0, &size) && done;
    }
    GAM_Inst* arena = instance->main_arena ? instance->main_arena : instance->second_arena;
    const uint64_t round = arena ? arena->GetBlockSize(arena) : list->page_table.page_size;
    const uint64_t table_bytes = uint64_t{list->page_table.entry_count} * sizeof(uint64_t);
    list->address_space_end = static_cast<jva>(kwvm2_page_table_next_address(instance->page_table) +
                                               (table_bytes + round - 1) / round * round);
    list->incomplete = 0;
    for (uint32_t type : kwvm2_MemoryTypesToExport)
        if (instance->allocators[type]) done = instance->allocators[type]->blocks->mark_full(false) && done;
    return done;
}

bool export_to_list(KWVM2_Instance* instance) {
    VELK_DisplayList* list = instance->display_list;
    list->block_list_first_chunk = instance->first_chunk;
    list->block_list_chunk_size = instance->chunk_size;
    bool done = true;
    for (uint32_t type : kwvm2_MemoryTypesToExport)
        if (instance->allocators[type]) done = instance->allocators[type]->blocks->export_blocks() && done;
    // The list owns its chunks now.
    VELK_BlockMemoryOps* provider = instance->block_provider;
    const uint64_t per_chunk = kwvm2_addresses_per_chunk(instance->chunk_size);
    uint64_t left = list->block_list_count;
    for (uint64_t* chunk = instance->first_chunk; chunk && left > 0 && provider;) {
        const auto count = static_cast<uint32_t>(std::min(left, per_chunk));
        if (!provider->mark_transient(provider, chunk, count)) break;
        left -= count;
        chunk = reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(chunk[per_chunk]));
    }
    instance->first_chunk = nullptr;
    instance->pending_link = nullptr;
    return done;
}

void hand_page_table_over(KWVM2_Instance* instance) {
    VELK_DisplayList* list = instance->display_list;
    VELK_BlockMemoryOps* provider = instance->block_provider;
    const uint64_t size = provider->block_size(provider);
    uint64_t host[kBatch];
    uint64_t physical[kBatch];
    for (uint32_t done = 0; done < list->page_table.block_count;) {
        const uint32_t n = std::min(kBatch, list->page_table.block_count - done);
        for (uint32_t i = 0; i < n; ++i) {
            host[i] = reinterpret_cast<uintptr_t>(list->page_table.entries) + uint64_t{done + i} * size;
            physical[i] = list->page_table_physical + uint64_t{done + i} * size;
        }
        if (!provider->mark_full(provider, VELK_BLOCK_CLASS_PAGE_TABLE, host, physical, n)) return;
        done += n;
    }
}

}  // namespace

bool KWVM2_complete(KWVM2_Instance* instance, const KWVM2_CompletionSteps* steps, KWVM2_PatchFn patch) {
    if (!kwvm2_is_open(instance)) return false;
    kwvm2_set_error(instance, KWVM2_OK);
    kwvm2_handles_release_all(instance->handles);
    bool done = true;
    if (steps && steps->level_complete) done = steps->level_complete(steps->level_context);
    for (uint32_t type : kwvm2_MemoryTypesToComplete)
        if (instance->allocators[type]) done = instance->allocators[type]->complete() && done;
    // A step that fails does not stop the others, so that every block ends up where deletion finds it.
    if (instance->display_list) {
        if (instance->hardware) done = finish_hardware(instance, steps, patch) && done;
        done = export_to_list(instance) && done;
        if (instance->hardware) hand_page_table_over(instance);
    }
    instance->state = KWVM2_COMPLETED;
    return done;
}

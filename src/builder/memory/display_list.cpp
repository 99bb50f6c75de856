// The display-list record: made empty when a list instance opens, handed every block at completion, and then the
// host's until it deletes it, when the list gives its blocks back to the provider they came from.
#include <vym_velk/display_list.h>
#include "builder/memory/provider_calls.h"
#include "builder/memory/types.h"

#include <revorav/memory.h>

#include <algorithm>
#include <cstring>

namespace {

// Takes `count` blocks that form one run, or nothing: a short or scattered answer goes straight back.
bool take_run(VELK_BlockMemoryOps* provider, kwvm2_AddressArrays& addresses, uint32_t count, uint32_t block_class,
              bool physical_too) {
    if (!addresses.host()) return false;
    const uint64_t size = provider->block_size(provider);
    bool consecutive = false;
    const uint32_t got = std::min(provider->alloc(provider, addresses.host(), addresses.physical(), count, count, count,
                                                  block_class, &consecutive),
                                  count);
    if (got == count && consecutive && addresses.host()[0] != 0 &&
        kwvm2_run_is_consecutive(addresses.host(), count, size) &&
        (!physical_too || kwvm2_run_is_consecutive(addresses.physical(), count, size)))
        return true;
    if (got > 0) (void)provider->free(provider, block_class, addresses.host(), addresses.physical(), got);
    return false;
}

void run_callbacks(VELK_DisplayList* list) {
    for (VELK_DisplayListExtension* extension = list->extensions; extension;) {
        VELK_DisplayListExtension* next = extension->next;
        if (extension->callback)
            (void)extension->callback(extension->context, nullptr, nullptr, 0, 0, 0, 0, nullptr, nullptr);
        extension = next;
    }
}

void give_back_memory(VELK_DisplayList* list) {
    VELK_BlockMemoryOps* provider = list->block_provider;
    GAM_Inst* arena = list->list_arena;
    // Every give-back is of the data class, whatever the block was taken for.
    const uint32_t give_back = VELK_BLOCK_CLASS_DATA;
    const uint64_t per_chunk = list->block_list_chunk_size / sizeof(uint64_t) - 1;
    uint64_t left = list->block_list_count;
    for (uint64_t* chunk = list->block_list_first_chunk; chunk && list->block_list_chunk_size >= 16;) {
        const auto count = static_cast<uint32_t>(std::min(left, per_chunk));
        if (count > 0) {
            (void)provider->free(provider, give_back, list->host_addresses ? chunk : nullptr,
                                 list->host_addresses ? nullptr : chunk, count);
        }
        left -= count;
        auto* next = reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(chunk[per_chunk]));
        arena->FreeBlock(arena, chunk, static_cast<uint32_t>(list->block_list_chunk_size / arena->GetBlockSize(arena)));
        chunk = next;
    }
    list->block_list_first_chunk = nullptr;
    list->block_list_count = 0;
    if (list->page_table.entry_count != 0) {
        const uint64_t size = provider->block_size(provider);
        uint64_t host = reinterpret_cast<uintptr_t>(list->page_table.entries);
        uint64_t physical = list->page_table_physical;
        const bool same = host == physical;
        for (uint32_t i = 0; i < list->page_table.block_count; ++i, host += size, physical += size)
            (void)provider->free(provider, give_back, same ? nullptr : &host, &physical, 1);
    }
    GMM_Inst* allocator = list->allocator;
    GMM_free_all(allocator);
    GMM_delete(allocator);
}

// A provider the list can take blocks from and give them back to.
bool lends_blocks(const VELK_BlockMemoryOps* provider) {
    return provider && provider->block_size && provider->alloc && provider->free;
}

}  // namespace

VELK_DisplayList* VELK_dl_new(VELK_BlockMemoryOps* provider, GAM_Inst* list_arena, GMM_Inst* allocator,
                              uint32_t entries, uint32_t page_size, uint8_t page_table) {
    if (!lends_blocks(provider) || !allocator) return nullptr;
    const uint64_t block_size = provider->block_size(provider);
    if (block_size == 0) return nullptr;
    constexpr uint64_t kHeader = sizeof(VELK_DisplayListHeader);
    const uint64_t size = (kHeader + sizeof(VELK_DisplayList) + block_size - 1) / block_size * block_size;
    auto* memory = static_cast<uint8_t*>(GMM_alloc(allocator, size));
    if (!memory) return nullptr;
    auto* header = reinterpret_cast<VELK_DisplayListHeader*>(memory);
    auto* list = reinterpret_cast<VELK_DisplayList*>(memory + kHeader);
    std::memset(memory, 0, kHeader + sizeof(VELK_DisplayList));
    const uint64_t spare = size - kHeader - sizeof(VELK_DisplayList);
    *header = {0, size, list, spare > 7 ? spare : 0, spare > 7 ? memory + kHeader + sizeof(VELK_DisplayList) : nullptr};
    list->header = header;
    list->header_check = header;
    list->block_provider = provider;
    list->allocator = allocator;
    list->block_array_allocator = allocator;
    list->list_arena = list_arena;
    if (!page_table) return list;

    // The hardware maps a page per entry, so the page size must be one the table can express.
    VPT_tlb probe;
    (void)VPT_tlb_init(&probe, nullptr, 0, page_size, 0);
    if (probe.page_size != page_size || page_size != block_size || entries == 0) {
        GMM_free(allocator, memory);
        return nullptr;
    }
    const uint64_t table_bytes = uint64_t{entries} * sizeof(uint64_t);
    const auto blocks = static_cast<uint32_t>((table_bytes + block_size - 1) / block_size);
    kwvm2_AddressArrays addresses(allocator, blocks);
    if (!take_run(provider, addresses, blocks, VELK_BLOCK_CLASS_PAGE_TABLE, true)) {
        GMM_free(allocator, memory);
        return nullptr;
    }
    list->page_table_physical = addresses.physical()[0];
    (void)VPT_tlb_init(&list->page_table, reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(addresses.host()[0])),
                       entries, page_size, blocks);
    return list;
}

void VELK_display_list_delete(VELK_DisplayList* list) {
    VELK_dl_delete_extended(list, VELK_DELETE_ALL);
}

void VELK_dl_delete_extended(VELK_DisplayList* list, uint32_t flags) {
    if (!list) return;
    if (flags & VELK_DELETE_ALL) flags = VELK_DELETE_CALLBACKS | VELK_DELETE_MEMORY;
    if (flags & VELK_DELETE_CALLBACKS) run_callbacks(list);
    if (flags & VELK_DELETE_MEMORY) give_back_memory(list);
}

void* VELK_display_list_block_alloc_add(VELK_DisplayList* list, uint64_t bytes) {
    if (!list || bytes == 0 || !lends_blocks(list->block_provider)) return nullptr;
    VELK_BlockMemoryOps* provider = list->block_provider;
    const uint64_t block_size = provider->block_size(provider);
    if (block_size == 0) return nullptr;
    // Rounded up without forming bytes + block_size - 1, which wraps for the largest requests.
    const uint64_t count = bytes / block_size + (bytes % block_size != 0);
    if (count > UINT32_MAX) return nullptr;
    const auto n = static_cast<uint32_t>(count);
    kwvm2_AddressArrays addresses(list->allocator, n);
    if (!take_run(provider, addresses, n, VELK_BLOCK_CLASS_ADDED, false)) return nullptr;
    const uint32_t before = list->block_array_count;
    for (uint32_t i = 0; i < n; ++i) {
        auto* grown = static_cast<uint64_t*>(
            GMM_realloc(list->block_array_allocator, list->block_array, (uint64_t{before} + i + 1) * sizeof(uint64_t)));
        if (!grown) {
            list->block_array_count = before;
            for (uint32_t j = 0; j < n; ++j) {
                const uint64_t host = addresses.host()[0] + j * block_size;
                (void)provider->free(provider, VELK_BLOCK_CLASS_DATA, &host, nullptr, 1);
            }
            return nullptr;
        }
        list->block_array = grown;
        list->block_array[before + i] = addresses.host()[0] + i * block_size;
        list->block_array_count = before + i + 1;
    }
    return reinterpret_cast<void*>(static_cast<uintptr_t>(addresses.host()[0]));
}

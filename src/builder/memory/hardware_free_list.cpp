// The raster hardware's own working lists (ET, LA, CG) need free memory while it renders. Their sizes follow from
// the list's statistics; the memory is obtained ahead as blocks of the hardware free-list type, and placed in the
// list's address space at completion.
#include "builder/memory/instance.h"

#include <algorithm>

namespace {

constexpr uint64_t kBlockOverhead = 16;  // bytes each free-list block loses to its own link
constexpr uint64_t kPagesPerObtain = 8;

struct Sizes {
    uint64_t et;
    uint64_t la;
    uint64_t cg;
};

// Blocks of n pages for x bytes.
uint64_t blocks_for(uint64_t bytes, uint64_t block_size, uint64_t n) {
    const uint64_t room = block_size * n - kBlockOverhead;
    return (bytes + room - 1) / room;
}

// The same sizing by exact bytes, or by bytes that took a detour through single precision.
template <class Bytes>
Sizes size_free_lists(const VELK_DisplayList& list, uint64_t block_size, uint64_t n, uint32_t factor, Bytes bytes) {
    const VELK_DisplayListStatistics& s = list.statistics;
    const uint64_t weighted =
        uint64_t{29} * (uint64_t{s.vector_edges} + s.parent_edges + 2 * uint64_t{s.rectangle_edges}) +
        9 * (2 * uint64_t{s.parent_edges} + s.bitmap_crossings) + 20 * uint64_t{s.bitmap_edges};
    const uint64_t et_bytes = std::min<uint64_t>(weighted, static_cast<uint32_t>(29u * s.active_edge_entries));
    Sizes sizes;
    sizes.et = 2 * blocks_for(bytes(et_bytes), block_size, n) + 4;
    const uint64_t a = std::min<uint64_t>((uint64_t{s.active_edge_entries} + 1) * 64, uint64_t{list.width} * 64);
    const uint64_t part1 = 32 * n + (49 * a) / 8 + 2040;
    const uint64_t part2 = 32 * n + (19 * uint64_t{s.band_activations} + 7) / 8 + 2040;
    sizes.la = (blocks_for(bytes(part1), block_size, n) + blocks_for(bytes(part2), block_size, n)) * n * factor;
    sizes.cg = blocks_for(bytes(16 * uint64_t{s.filled_levels}), block_size, n) * 4 * n;
    return sizes;
}

}  // namespace

bool KWVM2_GetMemoryReq(KWVM2_Instance* instance, uint64_t* total, uint64_t* needed) {
    if (total) *total = 0;
    if (needed) *needed = 0;
    VELK_DisplayList* list = instance ? instance->display_list : nullptr;
    kwvm2_BlockSource* provider = instance ? instance->sources[KWVM2_SOURCE_PROVIDER] : nullptr;
    if (!list || !provider || !instance->memory_size || instance->state != KWVM2_OPEN) return false;
    const uint64_t block_size = provider->base_block_size;
    const uint64_t pages = *instance->memory_size / block_size;
    const uint64_t n = instance->free_list_unit ? instance->free_list_unit : 1;
    const uint32_t factor = list->statistics.command_list_factor;

    const Sizes exact = size_free_lists(*list, block_size, n, factor, [](uint64_t x) { return x; });
    const Sizes rounded = size_free_lists(*list, block_size, n, factor, [](uint64_t x) {
        return static_cast<uint64_t>(static_cast<double>(static_cast<float>(x) * 1.0f));
    });
    // Only later checks see the lowered factor.
    if (exact.la > (pages * 20 / 4) / 25 && factor == 2) list->statistics.command_list_factor = 1;

    const uint64_t cap = (pages * 40 / 4) / 25;
    const uint64_t total_blocks = std::min(exact.et + exact.la + exact.cg, cap);
    const uint64_t needed_blocks = std::min(rounded.et + rounded.la + rounded.cg, cap);
    if (total) *total = block_size * total_blocks;
    if (needed) *needed = block_size * needed_blocks;

    while (instance->free_list_pages < needed_blocks) {
        auto* record =
            static_cast<kwvm2_FreeListRecord*>(GMM_alloc(instance->instance_allocator, sizeof(kwvm2_FreeListRecord)));
        if (!record) return false;
        KWVM2_ExtendedOp op;
        op.operation = KWVM2_EXT_BLOCK;
        op.amount = kPagesPerObtain * block_size;
        if (!KWVM2_extended_function(instance, KWVM2_MT_HW_FREE_LIST, &op) || !op.block) {
            GMM_free(instance->instance_allocator, record);
            return false;
        }
        *record = {instance->free_list_records, op.block};
        instance->free_list_records = record;
        instance->free_list_pages += kPagesPerObtain;
    }
    instance->free_list_unit = n;
    list->et_free_list_bytes = static_cast<uint32_t>(block_size * exact.et);
    list->la_free_list_bytes = static_cast<uint32_t>(block_size * exact.la);
    list->cg_free_list_bytes = static_cast<uint32_t>(block_size * exact.cg);
    list->spare_free_list_bytes[0] = 0;
    list->spare_free_list_bytes[1] = 0;
    list->free_list_total = static_cast<uint32_t>(block_size * total_blocks);
    return true;
}

bool KWVM2_setup_hw_freelist(KWVM2_Instance* instance) {
    VELK_DisplayList* list = instance ? instance->display_list : nullptr;
    if (!list) return false;
    list->free_list_start = 0;
    list->free_list_blocks = 0;
    list->free_list_block_size = 0;
    instance->free_list_pages = 0;
    instance->free_list_records = nullptr;
    instance->free_list_unit = 1;
    uint64_t total = 0;
    uint64_t needed = 0;
    return KWVM2_GetMemoryReq(instance, &total, &needed);
}

bool kwvm2_free_list_complete(KWVM2_Instance* instance) {
    VELK_DisplayList* list = instance->display_list;
    list->free_list_start = kwvm2_page_table_next_address(instance->page_table);
    bool linked = true;
    while (kwvm2_FreeListRecord* record = instance->free_list_records) {
        instance->free_list_records = record->next;
        linked = linked && kwvm2_page_table_link(instance->page_table, *record->block);
        GMM_free(instance->instance_allocator, record);
    }
    const uint64_t n = instance->free_list_unit ? instance->free_list_unit : 1;
    const uint64_t block_size = instance->sources[KWVM2_SOURCE_PROVIDER]->base_block_size;
    list->free_list_blocks = static_cast<uint32_t>(instance->free_list_pages / n);
    list->free_list_block_size = static_cast<uint32_t>(n * block_size);
    return linked;
}

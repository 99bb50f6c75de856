// The block provider and the page table as the display list carries them, until the list's own header arrives.
#pragma once

#include <revorav/memory.h>
#include <vym_velk/version.h>

typedef uint32_t jva;
#define VELK_JVA_NONE ((jva)0xFFFFFFFFu)

enum VELK_BlockClass {
    VELK_BLOCK_CLASS_PAGE_TABLE = 0,
    VELK_BLOCK_CLASS_SPARE = 1,
    VELK_BLOCK_CLASS_DATA = 2,
    VELK_BLOCK_CLASS_ADDED = 3,
};

typedef struct VELK_BlockMemoryOps VELK_BlockMemoryOps;
struct VELK_BlockMemoryOps {
    void* context;
    uint32_t (*alloc)(VELK_BlockMemoryOps* ops, uint64_t* host, uint64_t* physical, uint32_t count, uint32_t least,
                      uint32_t most, uint32_t block_class, bool* consecutive);
    bool (*free)(VELK_BlockMemoryOps* ops, uint32_t block_class, const uint64_t* host, const uint64_t* physical,
                 uint32_t count);
    bool (*mark_full)(VELK_BlockMemoryOps* ops, uint32_t block_class, const uint64_t* host, const uint64_t* physical,
                      uint32_t count);
    bool (*mark_transient)(VELK_BlockMemoryOps* ops, const uint64_t* addresses, uint32_t count);
    uint64_t (*block_size)(VELK_BlockMemoryOps* ops);
    bool (*inc_ref)(VELK_BlockMemoryOps* ops, uint32_t references, const uint64_t* host, const uint64_t* physical,
                    uint32_t count);
    bool (*register_min)(VELK_BlockMemoryOps* ops, GMM_MinimiseFn hook, void* context);
};

typedef struct VPT_tlb {
    uint32_t entry_count;
    uint32_t block_count;
    uint32_t page_size;
    uint32_t page_shift;
    uint64_t mask;
    uint8_t enabled;
    uint64_t* entries;
} VPT_tlb;

VELK_API bool VPT_tlb_add_block(VPT_tlb* tlb, jva address, uint64_t physical, uint32_t length, uint32_t flags);

typedef struct VELK_DisplayListExtension VELK_DisplayListExtension;
struct VELK_DisplayListExtension {
    bool (*callback)(void* context, void*, void*, uint32_t, uint8_t, uint8_t, uint8_t, const void*, const void*);
    void* context;
    VELK_DisplayListExtension* next;
};

typedef struct VELK_DisplayListHeader {
    uint64_t zero;
    uint64_t size;
    struct VELK_DisplayList* record;
    uint64_t spare_bytes;
    void* spare;
} VELK_DisplayListHeader;

typedef struct VELK_DisplayListStatistics {
    uint32_t edges;
    uint32_t levels;
    uint32_t band_activations;
    uint32_t command_list_factor;
    uint32_t filled_levels;
    uint32_t vector_edges;
    uint32_t parent_edges;
    uint32_t rectangle_edges;
    uint32_t bitmap_edges;
    uint32_t bitmap_crossings;
    uint32_t active_edge_entries;
} VELK_DisplayListStatistics;

typedef struct VELK_DisplayList {
    uint32_t magic;
    GMM_Inst* allocator;
    VELK_DisplayListHeader* header;
    VELK_DisplayListHeader* header_check;
    VELK_BlockMemoryOps* block_provider;
    GAM_Inst* list_arena;
    GMM_Inst* block_array_allocator;
    GAM_Inst* render_arena;
    uint32_t incomplete;
    jva free_list_start;
    uint32_t free_list_blocks;
    uint32_t free_list_block_size;
    uint32_t et_free_list_bytes;
    uint32_t la_free_list_bytes;
    uint32_t cg_free_list_bytes;
    uint32_t spare_free_list_bytes[2];
    uint32_t free_list_total;
    jva address_space_end;
    uint32_t block_array_count;
    uint64_t* block_array;
    uint32_t block_list_count;
    uint64_t block_list_chunk_size;
    uint64_t* block_list_first_chunk;
    uint64_t page_table_physical;
    VPT_tlb page_table;
    uint32_t width, height;
    uint32_t host_addresses;
    VELK_DisplayListExtension* extensions;
    VELK_DisplayListStatistics statistics;
    uint32_t layer_number;
} VELK_DisplayList;

VELK_API VELK_DisplayList* VELK_dl_new(VELK_BlockMemoryOps* provider, GAM_Inst* list_arena, GMM_Inst* allocator,
                                       uint32_t entries, uint32_t page_size, uint8_t page_table);
VELK_API void VELK_display_list_delete(VELK_DisplayList* list);
enum VELK_DeleteFlags {
    VELK_DELETE_ALL = 1 << 0,
    VELK_DELETE_MEMORY = 1 << 1,
    VELK_DELETE_CALLBACKS = 1 << 2,
};
VELK_API void VELK_dl_delete_extended(VELK_DisplayList* list, uint32_t flags);
VELK_API void* VELK_display_list_block_alloc_add(VELK_DisplayList* list, uint64_t bytes);

// The display-list memory manager. The builder takes every byte it uses from an instance: working memory for its own
// records, and display-list memory in ten memory types that become the list itself, addressable by jva through the
// list's page table. A list instance makes the VELK_DisplayList when it opens and hands it every block at completion;
// the list then belongs to the host. An instance calls only the sibling library's arenas and allocators, the block
// provider, and at completion the level and command-list modules through the callbacks it is given.
#pragma once

#include "builder/memory/bump_allocator.h"
#include "builder/memory/types.h"

#include <revorav/memory.h>
#include <revorav/system.h>

#include <cstdint>

struct VELK_DisplayList;
struct KWVM2_GamLayer;

// What KWVM2_new reads once.
struct KWVM2_ReusableMemory {
    void* area;
    uint64_t size;
};

struct KWVM2_Config {
    GAM_Inst* main_arena;    // the instance's own records; required without a second arena
    GAM_Inst* second_arena;  // the list's arena: preferred for records, and the source of the transient blocks
    VELK_BlockMemoryOps* block_provider;  // required for display-list memory
    bool mark_ready;                      // hand full blocks to the provider while the list is built (hardware lists)
    bool hardware;
    bool make_display_list;
    const GOS_Services* os;
    void* log;
    void* spare;
    const uint64_t* memory_size;  // bytes the list may occupy
    uint32_t kind;                // 5 system, 4 document, 2 display list
    const KWVM2_ReusableMemory* reusable;
    const char* name;
};

enum KWVM2_State : uint32_t { KWVM2_CREATED = 0, KWVM2_OPEN = 1, KWVM2_COMPLETED = 2 };

// An allocation that another instance of the family may take over.
struct KWVM2_Handle {
    KWVM2_Instance* owner;
    uint32_t memory_type;
    uint64_t size;
    jva address;
    kwvm2_Block* block;
    uint64_t offset;
    revorav::ListLink<KWVM2_Handle> link;
    bool adopted;
};

struct kwvm2_HandleManager {
    KWVM2_Instance* instance;
    revorav::List<KWVM2_Handle> handles;
    int32_t wanted_shadows;
    int32_t made_shadows;
    uint32_t adopted_blocks;
    bool adopting;
};

struct kwvm2_LevelListPatch {
    revorav::ListLink<kwvm2_LevelListPatch> link;
    uint32_t channel;
    uint32_t offset;
    uint32_t* target;
};

struct kwvm2_LevelListManager {
    KWVM2_Instance* instance;
    GMM_Inst* allocator;
    revorav::List<kwvm2_LevelListPatch> patches;
};

// The face allocator and how many members of the family still use it.
struct kwvm2_SharedAllocator {
    GMM_Inst* allocator;
    uint32_t users;
};

struct kwvm2_FreeListRecord {
    kwvm2_FreeListRecord* next;
    kwvm2_Block* block;
};

struct KWVM2_Instance {
    GAM_Inst* main_arena;
    GAM_Inst* second_arena;
    VELK_BlockMemoryOps* block_provider;
    bool mark_ready;
    bool hardware;
    bool make_display_list;
    const GOS_Services* os;
    void* log;
    void* spare;
    const uint64_t* memory_size;
    uint32_t kind;
    KWVM2_Instance* parent;
    KWVM2_Instance* child;
    KWVM2_State state;
    char name[31];
    kwvm2_Allocator* allocators[KWVM2_MEMORY_TYPES];
    int32_t last_error;
    uint32_t last_amount;
    VELK_DisplayList* display_list;
    kwvm2_PageTable page_table;
    kwvm2_BlockSource* sources[KWVM2_SOURCES];
    kwvm2_HandleManager handles;
    kwvm2_LevelListManager level_list;
    GMM_Inst* instance_allocator;
    GMM_Inst* working_allocator;
    GMM_Inst* ultralight;
    kwvm2_SharedAllocator* face;
    GMM_Inst* list_allocator;  // "VDL Housekeeping", which the display list takes over
    GAM_Inst* reusable_arena;
    KWVM2_GamLayer* layered_arena;
    // Room in the display list's block list: one 8-byte node per page the list owns, reserved ahead so that
    // exporting cannot run out.
    int32_t wanted_nodes;
    int32_t protected_nodes;
    uint64_t* first_chunk;
    uint64_t chunk_size;
    uint64_t* pending_link;  // the last word of a chunk whose successor could not be had yet
    // Hardware free lists.
    uint64_t free_list_pages;
    uint64_t free_list_unit;
    kwvm2_FreeListRecord* free_list_records;
    kwvm2_Housekeeping housekeeping;
};

// Called at completion with the byte offset of a patched level-list entry and the word that wants it.
typedef void (*KWVM2_PatchFn)(uint32_t address, uint32_t* target);

// What completion calls beyond memory: the level module's close and the command-list generation (hardware). Each
// returns success. Any may be null.
struct KWVM2_CompletionSteps {
    void* level_context;
    bool (*level_complete)(void* level_context);
    void* command_list;
    bool (*generate)(void* command_list, VELK_DisplayList* list, jva instructions, jva level_states, jva level_fills,
                     jva level_list, jva fills);
    bool (*generate_recovery)(void* command_list, VELK_DisplayList* list, jva instructions);
};

[[nodiscard]] KWVM2_Instance* KWVM2_new(const KWVM2_Config* config);
struct KWVM2_ChildRecord {
    KWVM2_Instance* parent;
    void* spare;
};
[[nodiscard]] KWVM2_Instance* KWVM2_child_new(const KWVM2_ChildRecord* record);
void KWVM2_delete(KWVM2_Instance* instance);

// Kind 3 takes the face allocator (records that live as long as the drawing context), kinds with bit 8 the bump
// allocator (records never freed singly), every other the working allocator.
void* KWVM2_alloc_working(KWVM2_Instance* instance, uint64_t size, uint32_t kind);
void KWVM2_free_working(KWVM2_Instance* instance, void* pointer, uint32_t kind);
GMM_Inst* KWVM2_get_working_gmm(KWVM2_Instance* instance, uint32_t kind);

// For a slot table `size` counts slots. With `address` the block is linked and the jva written (VELK_JVA_NONE in a
// software list); with `handle` the allocation may be taken over by another instance of the family.
void* KWVM2_alloc_ex(KWVM2_Instance* instance, uint32_t memory_type, uint32_t alignment, uint64_t size, jva* address,
                     KWVM2_Handle** handle);
void* KWVM2_alloc_slots(KWVM2_Instance* instance, uint32_t memory_type, uint64_t count, uint32_t* slot_index);
// `alignment` is in bytes; the padding counts as used.
void* KWVM2_alloc_slots_aligned(KWVM2_Instance* instance, uint32_t memory_type, uint32_t alignment, uint64_t count,
                                uint32_t* slot_index);
void KWVM2_free(KWVM2_Instance* instance, uint32_t memory_type, void* address, uint64_t size);
bool KWVM2_truncate(KWVM2_Instance* instance, uint32_t memory_type, void* address, uint64_t old_size,
                    uint64_t new_size);
bool KWVM2_reserve(KWVM2_Instance* instance, uint32_t memory_type, int32_t amount);
bool KWVM2_extended_function(KWVM2_Instance* instance, uint32_t memory_type, KWVM2_ExtendedOp* op);
uint64_t KWVM2_get_used(KWVM2_Instance* instance, uint32_t memory_type);
uint64_t KWVM2_get_available(KWVM2_Instance* instance, uint32_t memory_type);
bool KWVM2_link(KWVM2_Instance* instance, KWVM2_Handle* handle, jva* address);
void KWVM2_free_handled(KWVM2_Instance* instance, KWVM2_Handle* handle);
bool KWVM2_truncate_handled(KWVM2_Instance* instance, KWVM2_Handle* handle, uint64_t new_size);
bool KWVM2_level_list_add(KWVM2_Instance* instance, uint32_t alignment, uint64_t length, const void* data,
                          uint8_t channel, uint32_t* reference);
bool KWVM2_level_list_patch(KWVM2_Instance* instance, uint32_t reference, uint32_t* target);
// Finishes every memory type and hands all blocks to the display list. False when a table could not be bound or the
// job not generated: the list is then not fit to be handed on.
[[nodiscard]] bool KWVM2_complete(KWVM2_Instance* instance, const KWVM2_CompletionSteps* steps, KWVM2_PatchFn patch);
void KWVM2_mark_full_ready_by_memtype(KWVM2_Instance* instance, uint32_t mask);
void KWVM2_mark_full_ready(KWVM2_Instance* instance);
VELK_DisplayList* KWVM2_get_display_list(KWVM2_Instance* instance);

// Hardware lists: sizes the renderer's free lists from the list's statistics and obtains that memory ahead.
[[nodiscard]] bool KWVM2_setup_hw_freelist(KWVM2_Instance* instance);
[[nodiscard]] bool KWVM2_GetMemoryReq(KWVM2_Instance* instance, uint64_t* total, uint64_t* needed);

// ---------------------------------------------------------------------------------------------------------------
// Between the parts of the memory manager.

inline void kwvm2_set_error(KWVM2_Instance* instance, int32_t error, uint32_t amount = 0) {
    instance->last_error = error;
    instance->last_amount = amount;
}
void* kwvm2_hk_alloc(KWVM2_Instance* instance, uint64_t size);
void kwvm2_hk_free(KWVM2_Instance* instance, void* record, uint64_t size);

inline bool kwvm2_is_open(const KWVM2_Instance* instance) {
    return instance && instance->state == KWVM2_OPEN;
}

// The allocator of a memory type; none, recorded as unsupported, for a closed instance or a type it does not have.
inline kwvm2_Allocator* kwvm2_allocator_of(KWVM2_Instance* instance, uint32_t memory_type) {
    if (!kwvm2_is_open(instance) || memory_type >= KWVM2_MEMORY_TYPES || !instance->allocators[memory_type]) {
        if (instance) kwvm2_set_error(instance, KWVM2_UNSUPPORTED);
        return nullptr;
    }
    return instance->allocators[memory_type];
}

// The page addresses that one chunk of the block list holds: all its words but one.
inline uint64_t kwvm2_addresses_per_chunk(uint64_t chunk_size) {
    return chunk_size / sizeof(uint64_t) - 1;
}
// Keeps room in the display list's block list for `pages` more (or fewer) pages.
[[nodiscard]] bool kwvm2_node_protection(KWVM2_Instance* instance, int32_t pages);
[[nodiscard]] bool kwvm2_free_list_complete(KWVM2_Instance* instance);
// Appends one page's address to the display list's block list, in the room that node protection kept.
[[nodiscard]] bool kwvm2_export_page(KWVM2_Instance* instance, uint64_t address);

void kwvm2_handles_init(kwvm2_HandleManager& manager, KWVM2_Instance* instance);
KWVM2_Handle* kwvm2_handle_new(kwvm2_HandleManager& manager, uint32_t memory_type, uint64_t size, kwvm2_Block* block,
                               uint8_t* host);
bool kwvm2_handle_link(kwvm2_HandleManager& manager, KWVM2_Handle* handle, jva* address);
void kwvm2_handle_free(kwvm2_HandleManager& manager, KWVM2_Handle* handle);
bool kwvm2_handle_truncate(KWVM2_Instance* instance, KWVM2_Handle* handle, uint64_t new_size);
void kwvm2_handle_release(kwvm2_HandleManager& manager, KWVM2_Handle* handle);
void kwvm2_handles_release_all(kwvm2_HandleManager& manager);
[[nodiscard]] bool kwvm2_update_shadow_protection(kwvm2_HandleManager& manager);

void kwvm2_level_list_init(kwvm2_LevelListManager& manager, KWVM2_Instance* instance, GMM_Inst* allocator);
bool kwvm2_level_list_new_patch(kwvm2_LevelListManager& manager, uint32_t reference, uint32_t* target);
void kwvm2_level_list_patch_channel(kwvm2_LevelListManager& manager, uint32_t channel, uint32_t base,
                                    KWVM2_PatchFn callback);
void kwvm2_level_list_delete(kwvm2_LevelListManager& manager);

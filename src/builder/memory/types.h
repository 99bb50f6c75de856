// The inside of the display-list memory manager: the ten memory types and the parts that serve each of them. An
// allocator joins a block manager (which blocks a type holds, and in which state), a chunk manager (how a block is cut
// into allocations) and a block source (where blocks come from). Only instance.cpp and its tests reach in here.
#pragma once

#include <vym_velk/display_list.h>
#include "revorav/support/list.h"

#include <revorav/memory.h>
#include <revorav/system.h>
#include <revorav/utility.h>

#include <cstddef>
#include <cstdint>

struct KWVM2_Instance;
struct kwvm2_Allocator;
struct kwvm2_BlockManager;
struct kwvm2_ChunkManager;
struct kwvm2_BlockList;
struct kwvm2_BlockSource;
struct kwvm2_Chunk;

enum KWVM2_MemoryType : uint32_t {
    KWVM2_MT_LEVEL_LIST_TABLE = 0,
    KWVM2_MT_LEVEL_STATE_TABLE = 1,
    KWVM2_MT_LEVEL_FILL_TABLE = 2,
    KWVM2_MT_FILL_TABLE = 3,
    KWVM2_MT_INSTRUCTIONS = 4,
    KWVM2_MT_HW_FREE_LIST = 5,
    KWVM2_MT_IMAGES = 6,
    KWVM2_MT_PERMANENT_DL_HEAP = 7,
    KWVM2_MT_DL_HEAP = 8,
    KWVM2_MT_TRANSIENT_BLOCKS = 9,
    KWVM2_MEMORY_TYPES = 10,
};

// The instance's last error.
enum KWVM2_Error : int32_t {
    KWVM2_OK = 0,
    KWVM2_NO_MEMORY = 1,
    KWVM2_SLOTS_DO_NOT_FIT = 2,  // the amount says how many whole slots still fit the current block
    KWVM2_UNSUPPORTED = 5,
    KWVM2_CANNOT_LINK = 6,
};

enum KWVM2_RequestFlags : uint32_t {
    KWVM2_REQ_ALIGNMENT = 0x1,
    KWVM2_REQ_BLOCK = 0x2,
    KWVM2_REQ_SLOT_INDEX = 0x4,
    KWVM2_REQ_JVA = 0x8,
    KWVM2_REQ_CHANNEL = 0x10,
    KWVM2_REQ_PROTECTED = 0x20,
};

struct kwvm2_Block;

struct KWVM2_AllocRequest {
    uint32_t flags = 0;
    uint64_t alignment = 0;
    uint64_t channel = 0;
    kwvm2_Block* block = nullptr;
    uint32_t slot_index = 0;
    jva address = VELK_JVA_NONE;
};

enum KWVM2_ExtendedOperation : uint32_t {
    KWVM2_EXT_LINKED_BLOCK = 0,
    KWVM2_EXT_BLOCK = 1,
    KWVM2_EXT_SET_SLOT_SIZE = 2,
    KWVM2_EXT_SET_MAXIMUM = 3,
    KWVM2_EXT_PROTECT = 4,
    KWVM2_EXT_GET_SLOT_SIZE = 5,
    KWVM2_EXT_UNPROTECT = 6,
};

struct KWVM2_ExtendedOp {
    uint32_t operation = 0;
    uint64_t amount = 0;
    uint64_t alignment = 0;        // protect and unprotect
    kwvm2_Block* block = nullptr;  // out: operations 0 and 1
    jva address = VELK_JVA_NONE;   // out: operation 0
};

// ---------------------------------------------------------------------------------------------------------------
// Memory types

enum class TypeKind : uint8_t { heap = 0, image = 1, slot_table = 2 };
enum class BlockManagerKind : uint8_t { base, slot, level_list, instruction, image };
enum class ChunkManagerKind : uint8_t { best_fit, best_fit_with_free, slot, level_list };
enum class AllocatorKind : uint8_t { slot, image, heap };

// Indices of the instance's block sources.
enum SourceIndex : uint32_t {
    KWVM2_SOURCE_MAIN_ARENA = 0,
    KWVM2_SOURCE_SECOND_ARENA = 1,
    KWVM2_SOURCE_PROVIDER = 2,
    KWVM2_SOURCE_REUSE = 3,
    KWVM2_SOURCE_NULL = 4,
    KWVM2_SOURCES = 5,
};

struct kwvm2_MemoryTypeDescriptor {
    uint32_t id;
    const char* name;
    TypeKind kind;
    bool always;  // made for software lists too
    SourceIndex source;
    uint32_t flags;
    uint64_t slot_size;      // bytes; 0 until set by the extended operation
    uint64_t maximum_slots;  // 0 for types that are not slot tables
    uint32_t overhead;       // reserve overhead per page
    uint32_t fill_percent;   // a block filled beyond this is full rather than conditionally full
    uint32_t class_in_use;
    uint32_t class_free;
    uint32_t default_alignment;
    BlockManagerKind block_manager;
    ChunkManagerKind chunk_manager;
    AllocatorKind allocator;
};

// Only this pair of flags is ever tested: the type hands full blocks to the provider while the list is built.
constexpr uint32_t KWVM2_FLAGS_MARK_READY_EARLY = 0x801;

// Heaps hold records of pointers and doubles, so they align to 8 whatever the caller asks for.
constexpr uint32_t kHeapAlignment = 8;

constexpr kwvm2_MemoryTypeDescriptor kwvm2_static_data[KWVM2_MEMORY_TYPES] = {
    {0, "LEVEL_LIST_TABLE", TypeKind::slot_table, false, KWVM2_SOURCE_PROVIDER, 0x704, 1, 0xFFFFFFFF, 0, 100, 2, 2, 0,
     BlockManagerKind::level_list, ChunkManagerKind::level_list, AllocatorKind::slot},
    {1, "LEVEL_STATE_TABLE", TypeKind::slot_table, false, KWVM2_SOURCE_PROVIDER, 0xF01, 0, 0xFFFFFFFF, 20, 100, 3, 3, 0,
     BlockManagerKind::slot, ChunkManagerKind::slot, AllocatorKind::slot},
    {2, "LEVEL_FILL_TABLE", TypeKind::slot_table, false, KWVM2_SOURCE_PROVIDER, 0xF01, 0, 0xFFFFFFFF, 20, 100, 2, 2, 0,
     BlockManagerKind::slot, ChunkManagerKind::slot, AllocatorKind::slot},
    {3, "FILL_TABLE", TypeKind::slot_table, false, KWVM2_SOURCE_PROVIDER, 0xF05, 0, 0xFFFFFFFF, 20, 100, 2, 2, 0,
     BlockManagerKind::slot, ChunkManagerKind::slot, AllocatorKind::slot},
    {4, "INSTRUCTIONS", TypeKind::slot_table, false, KWVM2_SOURCE_PROVIDER, 0x7C0, 0, 0xFFFFFFFF, 50, 0, 3, 1, 0,
     BlockManagerKind::instruction, ChunkManagerKind::slot, AllocatorKind::slot},
    {5, "HW_FREE_LIST", TypeKind::heap, false, KWVM2_SOURCE_PROVIDER, 0x700, 0, 0, 20, 100, 1, 1, 4,
     BlockManagerKind::image, ChunkManagerKind::best_fit_with_free, AllocatorKind::image},
    {6, "IMAGES", TypeKind::image, true, KWVM2_SOURCE_PROVIDER, 0x801, 0, 0, 0, 95, 2, 1, 4, BlockManagerKind::image,
     ChunkManagerKind::best_fit_with_free, AllocatorKind::image},
    {7, "PERMANENT_DL_HEAP", TypeKind::heap, true, KWVM2_SOURCE_PROVIDER, 0xA04, 0, 0, 0, 95, 2, 2, kHeapAlignment,
     BlockManagerKind::base, ChunkManagerKind::best_fit, AllocatorKind::heap},
    {8, "DL_HEAP", TypeKind::heap, true, KWVM2_SOURCE_PROVIDER, 0xA05, 0, 0, 0, 95, 2, 2, kHeapAlignment,
     BlockManagerKind::base, ChunkManagerKind::best_fit, AllocatorKind::heap},
    {9, "TRANSIENT_BLOCKS", TypeKind::slot_table, true, KWVM2_SOURCE_SECOND_ARENA, 0, 8, 0xFFFFFFFF, 0, 0, 0, 0, 8,
     BlockManagerKind::slot, ChunkManagerKind::slot, AllocatorKind::slot},
};

constexpr uint32_t kwvm2_MemoryTypesToComplete[] = {8, 7, 6, 0, 1, 2, 3};
constexpr uint32_t kwvm2_MemoryTypesToExport[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};

// ---------------------------------------------------------------------------------------------------------------
// Blocks

enum class BlockState : uint32_t {
    none = 0,
    free = 1,
    in_use = 2,
    full = 4,
    handed_on = 8,            // on the full-ready list; the provider has it, and the host address is forgotten
    conditionally_full = 16,  // full but its last page still open
    full_again = 32,          // full after reopening
    reopened = 64,            // its first pages handed on, its last page in use again
};

// A piece of a best-fit block: free, allocated (types 5, 6) or protected. Its skip-list key is the size (free and
// protected, the size asked for) or the address (allocated); the upper skip links lie behind the record.
struct kwvm2_Chunk {
    enum Kind : uint8_t { free_ = 0, allocated = 1, protected_ = 2 };  // free_, as ::free is in scope

    uint64_t key;
    kwvm2_Chunk* next;
    uint8_t height;
    Kind kind;
    bool own_record;  // the record lives inside the chunk's memory
    revorav::ListLink<kwvm2_Chunk> in_block;
    uint8_t* start;
    uint64_t size;  // bytes covered
    kwvm2_Block* block;
    uint8_t* address;  // handed out
    uint64_t asked;
};

using ChunkList = revorav::List<kwvm2_Chunk, &kwvm2_Chunk::in_block>;

struct kwvm2_Block {
    kwvm2_BlockSource* source;
    kwvm2_BlockManager* manager;
    kwvm2_BlockList* list;
    void* node;
    uint8_t* host;  // null once handed on
    uint32_t pages;
    uint64_t physical;
    uint32_t block_class;
    bool shadow;
    bool linked;
    bool given_away;  // another instance of the family adopted it and gives it back
    bool exported;    // the display list owns it now
    uint32_t lock_count;
    jva address;
    uint32_t references;
    uint64_t used;
    BlockState state;
    ChunkList chunks;

    uint64_t bytes() const;
};

// Every piece cut from a block comes this way, so it is made inside each caller.
inline bool kwvm2_block_add_used(kwvm2_Block& block, uint64_t bytes) {
    if (block.state != BlockState::in_use && block.state != BlockState::reopened) return false;
    block.used += bytes;
    return true;
}
bool kwvm2_block_subtract_used(kwvm2_Block& block, uint64_t bytes);
bool kwvm2_block_set_full(kwvm2_Block& block, uint32_t channel);
bool kwvm2_block_set_full_conditionally(kwvm2_Block& block, uint32_t channel, bool plain);
bool kwvm2_block_mark_full(kwvm2_Block& block);
bool kwvm2_block_truncate(kwvm2_Block& block, uint64_t bytes);
void kwvm2_block_delete(kwvm2_Block& block);

// ---------------------------------------------------------------------------------------------------------------
// Block sources

struct kwvm2_BlockSource {
    enum class Kind : uint8_t { main_arena, second_arena, provider, reuse, null };

    Kind kind;
    KWVM2_Instance* instance;
    uint64_t base_block_size;
    uint32_t pages_held;
    GAM_Inst* arena;
    VELK_BlockMemoryOps* provider;
    uint32_t channel;
    uint8_t* area;  // reuse source
    uint32_t capacity;
    bool area_in_use;

    kwvm2_Block* new_block(uint32_t pages, uint32_t block_class);
    void delete_block(kwvm2_Block* block);
    void release_block(kwvm2_Block* block);
    bool truncate_block(kwvm2_Block& block, uint32_t new_pages);
    bool alloc(uint32_t pages, uint32_t block_class, kwvm2_Block& block);
    void free(kwvm2_Block& block);
    bool mark_full(kwvm2_Block& block, uint32_t block_class);
    bool inc_ref(kwvm2_Block& block);
};

kwvm2_BlockSource* kwvm2_source_new(KWVM2_Instance* instance, kwvm2_BlockSource::Kind kind, GAM_Inst* arena,
                                    VELK_BlockMemoryOps* provider, uint8_t* area = nullptr, uint64_t area_size = 0);
void kwvm2_source_delete(KWVM2_Instance* instance, kwvm2_BlockSource* source);

// ---------------------------------------------------------------------------------------------------------------
// Block lists

// The list kind flags of the open record; no code reads them beyond storing.
enum : uint32_t {
    KWVM2_LIST_FREE = 1,
    KWVM2_LIST_CHANNEL = 4,
    KWVM2_LIST_FULL_READY = 8,
    KWVM2_LIST_FULL = 0x34,
    KWVM2_LIST_IN_USE = 0x42
};

struct kwvm2_BlockList {
    // Free and shared lists are searched by pages; in-use and full lists keep the order of adding.
    enum class Kind : uint8_t { free = 1, ordered = 2, shared = 3 };

    uint32_t flags;
    kwvm2_BlockManager* manager;
    KWVM2_Instance* instance;
    kwvm2_BlockSource* source;
    uint32_t block_class;
    Kind kind;
    bool transient;  // memory type 9: its blocks are the block list's own chunks, on no list
    uint32_t serial;
    uint32_t pages;
    uint32_t blocks;
    GUT_SkipList by_pages;  // free, shared
    struct OrderNode {
        revorav::ListLink<OrderNode> link;
        kwvm2_Block* block;
    };
    revorav::List<OrderNode> order;  // ordered

    kwvm2_Block* alloc(uint32_t pages);
    bool free(kwvm2_Block* block);
    void free_all();
    kwvm2_Block* search(uint32_t pages) const;
    bool add(kwvm2_Block* block, BlockState state);
    bool remove(kwvm2_Block* block);
    kwvm2_Block* first() const;

    // Calls visit(block) in order until it returns false; the visitor may take the block off this list.
    template <class Visit>
    bool visit(Visit&& visit) {
        if (kind == Kind::ordered) {
            for (OrderNode& node : order)
                if (!visit(node.block)) return false;
            return true;
        }
        for (kwvm2_Block* block = first_by_pages(); block;) {
            kwvm2_Block* next = next_by_pages(block);
            if (!visit(block)) return false;
            block = next;
        }
        return true;
    }

private:
    kwvm2_Block* first_by_pages() const;
    kwvm2_Block* next_by_pages(kwvm2_Block* block) const;
};

kwvm2_BlockList* kwvm2_list_new(KWVM2_Instance* instance, kwvm2_BlockList::Kind kind, uint32_t flags,
                                kwvm2_BlockManager* manager, kwvm2_BlockSource* source, uint32_t block_class);
// Gives back every block still on the list, then the list.
void kwvm2_list_delete(KWVM2_Instance* instance, kwvm2_BlockList* list);

// ---------------------------------------------------------------------------------------------------------------
// Block managers

struct kwvm2_BlockManager {
    static constexpr uint32_t kChannels = 64;

    BlockManagerKind kind;
    kwvm2_Allocator* allocator;
    KWVM2_Instance* instance;
    const kwvm2_MemoryTypeDescriptor* type;
    kwvm2_BlockSource* source;
    kwvm2_ChunkManager* chunks;
    bool mark_ready;
    uint64_t base_size;
    kwvm2_BlockList* free_list;
    kwvm2_BlockList* in_use;
    kwvm2_BlockList* full;
    kwvm2_BlockList* full_ready;  // the full list itself without the mark-ready flag
    int64_t reserved;
    uint64_t slot_size;                         // slot tables
    kwvm2_BlockList* channel_lists[kChannels];  // level list; channel 0 is the full list
    kwvm2_Block* held;                          // instructions: kept until the first allocation
    kwvm2_BlockList* second_shared;             // images

    bool open();
    void close();
    kwvm2_Block* alloc(uint64_t amount);
    bool reserve(int64_t change);
    kwvm2_Block* reserve_ex(uint64_t bytes);
    bool bind(uint32_t channel, uint64_t* size);
    bool complete();
    bool mark_full(bool ready);
    bool extended_function(KWVM2_ExtendedOp& op);
    kwvm2_Block* create_shadow_block(const kwvm2_Block& original);
    bool export_blocks();
    bool mark_full_prepare();
    bool block_free_allowed(const kwvm2_Block& block) const;
    bool block_free(kwvm2_Block* block);
    bool block_inuse(kwvm2_Block* block, BlockState state);
    bool block_transferred(kwvm2_Block* block, BlockState state);
    void block_truncated(kwvm2_Block* block, uint32_t pages);
    bool block_full(kwvm2_Block* block, uint32_t channel, bool plain);
    uint32_t total_full_base_blocks(uint32_t channel) const;
    void minimise();
    bool get_bound_address(const uint8_t* host, jva* address) const;
    uint32_t pages_for_allocation(uint64_t amount) const;
    uint32_t pages_for_reservation(uint64_t bytes) const;
    kwvm2_BlockList* full_list(uint32_t channel) const;
    // Every block in every state goes back to its source: for an instance that never handed its blocks on.
    void give_back_everything();

private:
    bool create_lists();
    void delete_lists();
    bool release_unused_in_use();
    bool export_list(kwvm2_BlockList* list);
};

kwvm2_BlockManager* kwvm2_block_manager_new(KWVM2_Instance* instance, const kwvm2_MemoryTypeDescriptor& type);
void kwvm2_block_manager_delete(KWVM2_Instance* instance, kwvm2_BlockManager* manager);

// ---------------------------------------------------------------------------------------------------------------
// Chunk managers

// Every piece of a best-fit heap starts and ends on this, so a record placed at a chunk's start is aligned.
inline constexpr uint64_t kHeapGranule = 8;

struct kwvm2_ChunkManager {
    static constexpr uint32_t kChannels = 64;
    struct Channel {
        uint64_t used;  // bytes used in the current block
        kwvm2_Block* block;
    };

    ChunkManagerKind kind;
    KWVM2_Instance* instance;
    kwvm2_BlockManager* blocks;
    const kwvm2_MemoryTypeDescriptor* type;
    // Best fit.
    GUT_SkipList free_chunks;  // by size
    uint64_t free_total;
    // The first fit last found, and the smallest size it was found for since the free list last changed: every free
    // chunk before it in size order is smaller than that size. Cutting from its front keeps that so, since what is
    // left is at least as large as the piece cut.
    kwvm2_Chunk* fit_hint;
    uint64_t fit_hint_floor;
    GUT_SkipList protected_chunks;  // by size asked for
    GUT_SkipList allocated_chunks;  // by address: types 5 and 6
    bool inline_records;
    uint32_t serial;
    // Buckets.
    uint64_t slot_size;
    uint64_t maximum_slots;
    int64_t reserved_slots;
    int64_t reserved_bytes;
    Channel channels[kChannels];

    void* alloc_ex(uint64_t size, KWVM2_AllocRequest& request);
    // A plain request (no alignment beyond the granule, no block, address or protection) of `size` bytes when the
    // first fit last found serves it on the hot road of alloc_ex, with the same result; else null, and nothing changed.
    void* alloc_from_hint(uint64_t size);
    void free(void* address);
    void release_all();
    bool release_free_block(kwvm2_Block& block, uint32_t kind_mask);
    bool truncate(void* address, uint64_t old_size, uint64_t new_size);
    uint64_t get_available();
    uint64_t get_used() const;
    bool close();
    bool extended_function(KWVM2_ExtendedOp& op);
    bool reserve(int64_t bytes);
    void unreserve(int64_t bytes);
    void minimise() {}
    bool is_best_fit_kind() const {
        return kind == ChunkManagerKind::best_fit || kind == ChunkManagerKind::best_fit_with_free;
    }

    // Best fit.
    bool free_list_add(uint8_t* start, uint64_t size, kwvm2_Block* block, kwvm2_Chunk* previous, kwvm2_Chunk* next);
    void free_list_remove(kwvm2_Chunk* chunk);

private:
    void* best_fit_alloc(uint64_t size, KWVM2_AllocRequest& request);
    kwvm2_Chunk* find_free(uint64_t size, uint64_t alignment);
    kwvm2_Chunk* first_fit(uint64_t size);
    uint8_t* cut_front(kwvm2_Chunk& chunk, uint64_t rounded);
    kwvm2_Chunk* new_record(uint8_t* place, uint64_t room);
    void drop_record(kwvm2_Chunk* chunk);
    bool record_allocation(kwvm2_Block* block, uint8_t* start, uint64_t covered, uint8_t* result, uint64_t asked,
                           bool protect, kwvm2_Chunk* before, uint64_t room_after);
    void forget(kwvm2_Chunk* chunk);
    bool protect(uint64_t amount, uint64_t alignment);
    bool unprotect(uint64_t amount, uint64_t alignment);
    void release_chunk_records();
    // Buckets.
    void* channel_alloc(uint32_t channel, uint64_t count, KWVM2_AllocRequest& request);
    bool limit_ok(uint32_t channel, uint64_t slots) const;
    void channel_close(uint32_t channel, bool set_full);
};

kwvm2_ChunkManager* kwvm2_chunk_manager_new(KWVM2_Instance* instance, kwvm2_BlockManager* blocks,
                                            const kwvm2_MemoryTypeDescriptor& type);
void kwvm2_chunk_manager_delete(KWVM2_Instance* instance, kwvm2_ChunkManager* manager);

// ---------------------------------------------------------------------------------------------------------------
// Allocators

struct kwvm2_Allocator {
    KWVM2_Instance* instance;
    uint32_t memory_type;
    AllocatorKind kind;
    kwvm2_BlockManager* blocks;
    kwvm2_ChunkManager* chunks;

    void* alloc_ex(uint64_t size, KWVM2_AllocRequest& request);
    void free(void* address, uint64_t size);
    void free_all();
    bool truncate(void* address, uint64_t old_size, uint64_t new_size);
    bool reserve(int64_t amount);
    bool extended_function(KWVM2_ExtendedOp& op);
    uint64_t get_available();
    uint64_t get_used();
    bool mark_full(bool ready);
    bool complete();
    void minimise();
};

// A type this instance does not make gives success with a null allocator.
bool kwvm2_Allocator_generic_factory(KWVM2_Instance* instance, const kwvm2_MemoryTypeDescriptor& type,
                                     kwvm2_Allocator** allocator);
void kwvm2_Allocator_delete_allocator(KWVM2_Instance* instance, kwvm2_Allocator* allocator);

// ---------------------------------------------------------------------------------------------------------------
// Page table

struct kwvm2_PageTable {
    KWVM2_Instance* instance;
    VPT_tlb* tlb;
    uint32_t next_page;
    bool enabled;
};

bool VPT_tlb_init(VPT_tlb* tlb, uint64_t* entries, uint32_t entry_count, uint32_t page_size, uint32_t block_count);
void kwvm2_page_table_open(kwvm2_PageTable& table, KWVM2_Instance* instance, VPT_tlb* tlb, bool enabled);
jva kwvm2_page_table_next_address(const kwvm2_PageTable& table);
bool kwvm2_page_table_link(kwvm2_PageTable& table, kwvm2_Block& block);
// The jva of a byte of a linked block: VELK_JVA_NONE in a software list.
bool kwvm2_block_jva(const kwvm2_Block& block, uint64_t offset, jva* address);
bool kwvm2_block_host(const kwvm2_Block& block, uint64_t offset, uint8_t** host);

// Making and unmaking instances, and the working memory they lend.
#include "builder/memory/instance.h"

#include "builder/memory/layered_arena.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Builds an instance in steps and takes it apart in one routine that serves both deletion and
// failed set-up. KWVM2_new and KWVM2_child_new allocate the record from an allocator of its own,
// copy the configuration and run common_setup, which makes the block sources, the optional display
// list, the page table, the working allocators and then the allocators for the memory types. If a
// set-up step fails, destroy undoes what exists, so unmade parts must stay null. A child shares
// its parent's face allocator through a user count. The working-memory calls pick an allocator
// from a kind number.
constexpr const char* kFaceAllocatorName = "KWVM Face Housekeeping";
constexpr const char* kInstanceAllocatorName = "KWVM instance Housekeeping";
constexpr const char* kWorkingAllocatorName = "KWVM instance shared working";
constexpr const char* kListAllocatorName = "VDL Housekeeping";
constexpr uint64_t kHousekeepingLargest = 1024;
constexpr uint32_t kWorkingAlignment = 8;
constexpr uint32_t kFirstHeapBlockBytes = 4;

// Instances of this kind get their face and instance allocators with one_thread set; for other
// kinds it is false.
constexpr uint32_t kListKind = 2;

// A list instance serves one thread. The builder's and a document's instances hold records of drawing contexts that
// hosts may start on several threads, so their allocators keep their lock.
GMM_Inst* new_allocator(GAM_Inst* arena, const char* name, bool one_thread = true) {
    const GMM_Config config{arena, name, one_thread};
    return GMM_new_on_gam(&config);
}

// ---------------------------------------------------------------------------------------------------------------
// Making and unmaking

bool make_sources(KWVM2_Instance* instance, const KWVM2_ReusableMemory* reusable) {
    using Kind = kwvm2_BlockSource::Kind;
    // On false the sources made so far stay in this array, where teardown finds and deletes them.
    // Slots whose arena or provider is absent stay null.
    kwvm2_BlockSource** sources = instance->sources;
    sources[KWVM2_SOURCE_NULL] = kwvm2_source_new(instance, Kind::null, nullptr, nullptr);
    if (!sources[KWVM2_SOURCE_NULL]) return false;
    if (instance->main_arena) {
        sources[KWVM2_SOURCE_MAIN_ARENA] = kwvm2_source_new(instance, Kind::main_arena, instance->main_arena, nullptr);
        if (!sources[KWVM2_SOURCE_MAIN_ARENA]) return false;
    }
    if (instance->second_arena) {
        sources[KWVM2_SOURCE_SECOND_ARENA] =
            kwvm2_source_new(instance, Kind::second_arena, instance->second_arena, nullptr);
        if (!sources[KWVM2_SOURCE_SECOND_ARENA]) return false;
    }
    // The area is of use if it holds at least one block of the main arena: with 4096-byte blocks,
    // 6000 bytes qualify and 3000 are passed over without an error.
    if (reusable && reusable->area && instance->main_arena &&
        reusable->size >= instance->main_arena->GetBlockSize(instance->main_arena)) {
        sources[KWVM2_SOURCE_REUSE] = kwvm2_source_new(instance, Kind::reuse, instance->main_arena, nullptr,
                                                       static_cast<uint8_t*>(reusable->area), reusable->size);
        if (!sources[KWVM2_SOURCE_REUSE]) return false;
    }
    if (instance->block_provider) {
        sources[KWVM2_SOURCE_PROVIDER] = kwvm2_source_new(instance, Kind::provider, nullptr, instance->block_provider);
        if (!sources[KWVM2_SOURCE_PROVIDER]) return false;
        // The hardware maps one page per provider block, so the block size must be a page size.
        const uint64_t size = sources[KWVM2_SOURCE_PROVIDER]->base_block_size;
        // The last test lets powers of two through: 65536 & 65535 is 0, while 12288 & 12287 is
        // 8192, so 12288 is refused. Without hardware, none of these limits apply.
        if (instance->hardware && (size < 4096 || size > (uint64_t{1} << 31) || (size & (size - 1)))) return false;
    }
    return true;
}

bool make_display_list(KWVM2_Instance* instance) {
    kwvm2_BlockSource* provider = instance->sources[KWVM2_SOURCE_PROVIDER];
    if (!instance->memory_size || !provider || !instance->second_arena) return false;
    const uint64_t block_size = provider->base_block_size;
    // One entry for each whole provider block: 1 GiB of memory in 64 KiB blocks gives 16384. Both
    // numbers are then checked against 32 bits, because they are narrowed for VELK_dl_new.
    const uint64_t entries = *instance->memory_size / block_size;
    if (block_size > UINT32_MAX || entries > UINT32_MAX) return false;
    instance->list_allocator = new_allocator(instance->second_arena, kListAllocatorName);
    if (!instance->list_allocator) return false;
    instance->display_list =
        VELK_dl_new(instance->block_provider, instance->second_arena, instance->list_allocator,
                    static_cast<uint32_t>(entries), static_cast<uint32_t>(block_size), instance->hardware);
    // The allocator is deleted and its pointer cleared here, so that teardown, which deletes a
    // list allocator left without a list, does not do it twice.
    if (!instance->display_list) {
        GMM_delete(instance->list_allocator);
        instance->list_allocator = nullptr;
        return false;
    }
    instance->display_list->host_addresses = !instance->hardware;
    return true;
}

bool common_setup(KWVM2_Instance* instance, const KWVM2_ReusableMemory* reusable) {
    // The state becomes KWVM2_OPEN on the last step alone. The order matters: the display list
    // needs the provider's source, and the page table needs the display list. On false the caller
    // runs destroy.
    instance->state = KWVM2_CREATED;
    instance->child = nullptr;
    instance->last_error = KWVM2_OK;
    if (!make_sources(instance, reusable)) return false;
    kwvm2_handles_init(instance->handles, instance);
    if (instance->make_display_list) {
        if (!make_display_list(instance)) return false;
        kwvm2_page_table_open(instance->page_table, instance, &instance->display_list->page_table, instance->hardware);
    } else {
        kwvm2_page_table_open(instance->page_table, instance, nullptr, false);
    }
    // The default, replaced below by an allocator on the layered arena when there is one. teardown
    // compares the two pointers to tell which case it has.
    instance->working_allocator = instance->instance_allocator;
    if (instance->block_provider && instance->second_arena && !instance->hardware) {
        instance->layered_arena = kwvm2_gam_layer_new(instance, instance->second_arena);
        if (!instance->layered_arena) return false;
        instance->working_allocator =
            new_allocator(kwvm2_gam_layer_arena(instance->layered_arena), kWorkingAllocatorName);
        if (!instance->working_allocator) return false;
    }
    // The ultralight allocator draws from the layered arena if that was made, else from the second
    // arena, else from the main one. This choice sets the order in which teardown deletes them.
    GAM_Inst* bump_arena = instance->layered_arena  ? kwvm2_gam_layer_arena(instance->layered_arena)
                           : instance->second_arena ? instance->second_arena
                                                    : instance->main_arena;
    instance->ultralight = kwvm2_gmm_new_ultralight({bump_arena, 1, 0, kWorkingAlignment});
    if (!instance->ultralight) return false;
    kwvm2_level_list_init(instance->level_list, instance, instance->instance_allocator);
    GAM_Inst* records = instance->second_arena ? instance->second_arena : instance->main_arena;
    if (!kwvm2_housekeeping_init(instance->housekeeping, records, instance->instance_allocator, kHousekeepingLargest))
        return false;
    for (const kwvm2_MemoryTypeDescriptor& type : kwvm2_static_data) {
        if (!kwvm2_Allocator_generic_factory(instance, type, &instance->allocators[type.id])) return false;
    }
    instance->state = KWVM2_OPEN;
    return true;
}

// The first heap block owns the list's first addresses: the job's initial goto is jva 0.
bool reserve_first_heap_block(KWVM2_Instance* instance) {
    KWVM2_ExtendedOp op;
    op.operation = KWVM2_EXT_LINKED_BLOCK;
    op.amount = kFirstHeapBlockBytes;
    if (!KWVM2_extended_function(instance, KWVM2_MT_DL_HEAP, &op) || !op.block) return false;
    // Raised by hand, as record_allocation does for a protected chunk, but with no chunk record
    // behind it that forget could use to lower it.
    ++op.block->lock_count;
    return true;
}

void give_back_chunks(KWVM2_Instance* instance) {
    GAM_Inst* arena = instance->second_arena;
    // The word after a chunk's last address links to the next chunk, so it is read before the
    // chunk is freed. FreeBlock takes a count of arena blocks: a chunk size of 65536 with blocks
    // of 4096 gives 16. Without a second arena the loop does not run and the two pointers are just
    // cleared.
    for (uint64_t* chunk = instance->first_chunk; chunk && arena;) {
        auto* next =
            reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(chunk[kwvm2_addresses_per_chunk(instance->chunk_size)]));
        arena->FreeBlock(arena, chunk, static_cast<uint32_t>(instance->chunk_size / arena->GetBlockSize(arena)));
        chunk = next;
    }
    instance->first_chunk = nullptr;
    instance->pending_link = nullptr;
}

// Undoes whatever part of the set-up was made; the record itself stays.
void teardown(KWVM2_Instance* instance) {
    kwvm2_handles_release_all(instance->handles);
    kwvm2_level_list_delete(instance->level_list);
    if (instance->make_display_list && instance->state != KWVM2_COMPLETED && instance->display_list) {
        // The extension records live in list memory, so their callbacks run before it goes.
        VELK_dl_delete_extended(instance->display_list, VELK_DELETE_CALLBACKS);
        // A set-up that stopped early leaves null entries in this array.
        for (kwvm2_Allocator* allocator : instance->allocators)
            if (allocator) allocator->free_all();
        give_back_chunks(instance);
        VELK_dl_delete_extended(instance->display_list, VELK_DELETE_MEMORY);
        instance->display_list = nullptr;
        instance->list_allocator = nullptr;
    } else if (instance->list_allocator && !instance->display_list) {
        GMM_delete(instance->list_allocator);
    }
    instance->state = KWVM2_COMPLETED;
    for (int type = KWVM2_MEMORY_TYPES - 1; type >= 0; --type) {
        kwvm2_Allocator_delete_allocator(instance, instance->allocators[type]);
        instance->allocators[type] = nullptr;
    }
    // Sources go after the allocators, whose blocks came from them.
    for (SourceIndex index : {KWVM2_SOURCE_NULL, KWVM2_SOURCE_MAIN_ARENA, KWVM2_SOURCE_SECOND_ARENA, KWVM2_SOURCE_REUSE,
                              KWVM2_SOURCE_PROVIDER}) {
        kwvm2_source_delete(instance, instance->sources[index]);
        instance->sources[index] = nullptr;
    }
    // Deleted before the layered arena, which may be the one it draws from.
    if (instance->ultralight) GMM_delete(instance->ultralight);
    instance->ultralight = nullptr;
    if (instance->layered_arena) {
        // Without a layered arena the working allocator is the instance allocator, which still
        // holds the instance record; destroy deletes that one at the very end.
        if (instance->working_allocator && instance->working_allocator != instance->instance_allocator)
            GMM_delete(instance->working_allocator);
        kwvm2_gam_layer_delete(instance->layered_arena);
        instance->layered_arena = nullptr;
    }
    instance->working_allocator = nullptr;
    kwvm2_housekeeping_close(instance->housekeeping);
}

// Takes one user off the shared allocator and deletes it with the last one. The face record was
// itself allocated there, so it must not be touched afterwards.
void release_face(kwvm2_SharedAllocator* face) {
    if (face && --face->users == 0) GMM_delete(face->allocator);
}

// Works on finished and on partly built instances. The face and the allocator are copied out
// first, because the record that names them is freed before they are. The links to parent and
// child are cut so that neither keeps a pointer to it.
void destroy(KWVM2_Instance* instance) {
    teardown(instance);
    if (instance->parent) instance->parent->child = nullptr;
    if (instance->child) instance->child->parent = nullptr;
    kwvm2_SharedAllocator* face = instance->face;
    GMM_Inst* allocator = instance->instance_allocator;
    GMM_free(allocator, instance);
    GMM_delete(allocator);
    release_face(face);
}

}  // namespace

void* kwvm2_hk_alloc(KWVM2_Instance* instance, uint64_t size) {
    return kwvm2_housekeeping_alloc(instance->housekeeping, size);
}

void kwvm2_hk_free(KWVM2_Instance* instance, void* record, uint64_t size) {
    kwvm2_housekeeping_free(instance->housekeeping, record, size);
}

KWVM2_Instance* KWVM2_new(const KWVM2_Config* config) {
    if (!config) return nullptr;
    GAM_Inst* arena = config->second_arena ? config->second_arena : config->main_arena;
    if (!arena) return nullptr;
    const bool one_thread = config->kind == kListKind;
    GMM_Inst* face_allocator = new_allocator(arena, kFaceAllocatorName, one_thread);
    if (!face_allocator) return nullptr;
    // Each step runs only if the one before it gave something, so one test of `instance` covers
    // all three. The face record needs no free of its own, since its allocator is deleted.
    auto* face = static_cast<kwvm2_SharedAllocator*>(GMM_alloc(face_allocator, sizeof(kwvm2_SharedAllocator)));
    GMM_Inst* instance_allocator = face ? new_allocator(arena, kInstanceAllocatorName, one_thread) : nullptr;
    auto* instance = instance_allocator
                         ? static_cast<KWVM2_Instance*>(GMM_alloc(instance_allocator, sizeof(KWVM2_Instance)))
                         : nullptr;
    if (!instance) {
        if (instance_allocator) GMM_delete(instance_allocator);
        GMM_delete(face_allocator);
        return nullptr;
    }
    *face = {face_allocator, 1};
    new (instance) KWVM2_Instance{};
    instance->face = face;
    instance->instance_allocator = instance_allocator;
    instance->main_arena = config->main_arena;
    instance->second_arena = config->second_arena;
    instance->block_provider = config->block_provider;
    instance->mark_ready = config->mark_ready;
    instance->hardware = config->hardware;
    instance->make_display_list = config->make_display_list;
    instance->os = config->os;
    instance->log = config->log;
    instance->spare = config->spare;
    instance->memory_size = config->memory_size;
    instance->kind = config->kind;
    // At most all but the last byte is copied. That byte stays zero from the fresh record, so a
    // long name is cut short but still ends.
    if (config->name) std::strncpy(instance->name, config->name, sizeof(instance->name) - 1);
    if (!common_setup(instance, config->reusable) ||
        (instance->make_display_list && !reserve_first_heap_block(instance))) {
        destroy(instance);
        return nullptr;
    }
    return instance;
}

KWVM2_Instance* KWVM2_child_new(const KWVM2_ChildRecord* record) {
    KWVM2_Instance* parent = record ? record->parent : nullptr;
    if (!parent) return nullptr;
    GAM_Inst* arena = parent->second_arena ? parent->second_arena : parent->main_arena;
    // Asked of the parent before anything is allocated, so a refusal leaves nothing to undo.
    if (!kwvm2_node_protection(parent, 0)) return nullptr;
    GMM_Inst* instance_allocator = new_allocator(arena, kInstanceAllocatorName, parent->kind == kListKind);
    auto* instance = instance_allocator
                         ? static_cast<KWVM2_Instance*>(GMM_alloc(instance_allocator, sizeof(KWVM2_Instance)))
                         : nullptr;
    if (!instance) {
        if (instance_allocator) GMM_delete(instance_allocator);
        return nullptr;
    }
    new (instance) KWVM2_Instance{};
    instance->instance_allocator = instance_allocator;
    instance->face = parent->face;
    // Counted before common_setup, because a failure there leads to destroy, which takes one user
    // off again.
    ++instance->face->users;
    instance->main_arena = parent->main_arena;
    instance->second_arena = parent->second_arena;
    instance->block_provider = parent->block_provider;
    instance->mark_ready = parent->mark_ready;
    instance->hardware = parent->hardware;
    instance->make_display_list = parent->make_display_list;
    instance->os = parent->os;
    instance->log = parent->log;
    instance->memory_size = parent->memory_size;
    instance->kind = parent->kind;
    std::memcpy(instance->name, parent->name, sizeof(instance->name));
    // Taken from the child's own record, unlike the fields around it, which come from the parent.
    instance->spare = record->spare;
    instance->parent = parent;
    bool made = common_setup(instance, nullptr);
    if (made && parent->handles.adopted_blocks > 0) {
        instance->handles.wanted_shadows += static_cast<int32_t>(parent->handles.adopted_blocks);
        made = kwvm2_update_shadow_protection(instance->handles);
    }
    if (made && instance->make_display_list) made = reserve_first_heap_block(instance);
    if (!made) {
        // The parent does not point to this child yet. With the link left in place, destroy would
        // clear parent->child, which may name another instance.
        instance->parent = nullptr;
        destroy(instance);
        return nullptr;
    }
    // Set once everything has succeeded, so the parent never points to a half-built child.
    parent->child = instance;
    return instance;
}

void KWVM2_delete(KWVM2_Instance* instance) {
    if (instance) destroy(instance);
}

// ---------------------------------------------------------------------------------------------------------------
// Working memory

GMM_Inst* KWVM2_get_working_gmm(KWVM2_Instance* instance, uint32_t kind) {
    // The low three bits are tested first, so they win over bit 8: kinds 3 and 11 both give the
    // face allocator, 8 gives the ultralight one and 0 the working one.
    if ((kind & 7) == 3) return instance->face->allocator;
    if (kind & 8) return instance->ultralight;
    return instance->working_allocator;
}

void* KWVM2_alloc_working(KWVM2_Instance* instance, uint64_t size, uint32_t kind) {
    // Clears an older error. A failed allocation shows as the null that GMM_alloc returns, as no
    // error is set after it here.
    kwvm2_set_error(instance, KWVM2_OK);
    return GMM_alloc(KWVM2_get_working_gmm(instance, kind), size);
}

// The kind must lead to the same allocator as it did in KWVM2_alloc_working, since the pointer is
// handed to whichever one it selects.
void KWVM2_free_working(KWVM2_Instance* instance, void* pointer, uint32_t kind) {
    kwvm2_set_error(instance, KWVM2_OK);
    GMM_free(KWVM2_get_working_gmm(instance, kind), pointer);
}

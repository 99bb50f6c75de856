#include "builder/memory/instance.h"

#include "builder/memory/layered_arena.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr const char* kFaceAllocatorName = "KWVM Face Housekeeping";
constexpr const char* kInstanceAllocatorName = "KWVM instance Housekeeping";
constexpr const char* kWorkingAllocatorName = "KWVM instance shared working";
constexpr const char* kListAllocatorName = "VDL Housekeeping";
constexpr uint64_t kHousekeepingLargest = 1024;
constexpr uint32_t kWorkingAlignment = 8;
constexpr uint32_t kFirstHeapBlockBytes = 4;
constexpr uint32_t kBatch = 64;

constexpr uint32_t kListKind = 2;
constexpr uint32_t kLargestLevelListIndex = 0xFFFFFF;

// A list instance serves one thread. The builder's and a document's instances hold records of drawing contexts that
// hosts may start on several threads, so their allocators keep their lock.
GMM_Inst* new_allocator(GAM_Inst* arena, const char* name, bool one_thread = true) {
    const GMM_Config config{arena, name, one_thread};
    return GMM_new_on_gam(&config);
}

bool is_open(const KWVM2_Instance* instance) {
    return instance && instance->state == KWVM2_OPEN;
}

kwvm2_Allocator* allocator_of(KWVM2_Instance* instance, uint32_t memory_type) {
    if (!is_open(instance) || memory_type >= KWVM2_MEMORY_TYPES || !instance->allocators[memory_type]) {
        if (instance) kwvm2_set_error(instance, KWVM2_UNSUPPORTED);
        return nullptr;
    }
    return instance->allocators[memory_type];
}

uint64_t addresses_per_chunk(uint64_t chunk_size) {
    return chunk_size / sizeof(uint64_t) - 1;
}

// ---------------------------------------------------------------------------------------------------------------
// Making and unmaking

bool make_sources(KWVM2_Instance* instance, const KWVM2_ReusableMemory* reusable) {
    using Kind = kwvm2_BlockSource::Kind;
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
        if (instance->hardware && (size < 4096 || size > (uint64_t{1} << 31) || (size & (size - 1)))) return false;
    }
    return true;
}

bool make_display_list(KWVM2_Instance* instance) {
    kwvm2_BlockSource* provider = instance->sources[KWVM2_SOURCE_PROVIDER];
    if (!instance->memory_size || !provider || !instance->second_arena) return false;
    const uint64_t block_size = provider->base_block_size;
    const uint64_t entries = *instance->memory_size / block_size;
    if (block_size > UINT32_MAX || entries > UINT32_MAX) return false;
    instance->list_allocator = new_allocator(instance->second_arena, kListAllocatorName);
    if (!instance->list_allocator) return false;
    instance->display_list =
        VELK_dl_new(instance->block_provider, instance->second_arena, instance->list_allocator,
                    static_cast<uint32_t>(entries), static_cast<uint32_t>(block_size), instance->hardware);
    if (!instance->display_list) {
        GMM_delete(instance->list_allocator);
        instance->list_allocator = nullptr;
        return false;
    }
    instance->display_list->host_addresses = !instance->hardware;
    return true;
}

bool common_setup(KWVM2_Instance* instance, const KWVM2_ReusableMemory* reusable) {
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
    instance->working_allocator = instance->instance_allocator;
    if (instance->block_provider && instance->second_arena && !instance->hardware) {
        instance->layered_arena = kwvm2_gam_layer_new(instance, instance->second_arena);
        if (!instance->layered_arena) return false;
        instance->working_allocator =
            new_allocator(kwvm2_gam_layer_arena(instance->layered_arena), kWorkingAllocatorName);
        if (!instance->working_allocator) return false;
    }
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
    ++op.block->lock_count;
    return true;
}

void give_back_chunks(KWVM2_Instance* instance) {
    GAM_Inst* arena = instance->second_arena;
    for (uint64_t* chunk = instance->first_chunk; chunk && arena;) {
        auto* next =
            reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(chunk[addresses_per_chunk(instance->chunk_size)]));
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
    for (SourceIndex index : {KWVM2_SOURCE_NULL, KWVM2_SOURCE_MAIN_ARENA, KWVM2_SOURCE_SECOND_ARENA, KWVM2_SOURCE_REUSE,
                              KWVM2_SOURCE_PROVIDER}) {
        kwvm2_source_delete(instance, instance->sources[index]);
        instance->sources[index] = nullptr;
    }
    if (instance->ultralight) GMM_delete(instance->ultralight);
    instance->ultralight = nullptr;
    if (instance->layered_arena) {
        if (instance->working_allocator && instance->working_allocator != instance->instance_allocator)
            GMM_delete(instance->working_allocator);
        kwvm2_gam_layer_delete(instance->layered_arena);
        instance->layered_arena = nullptr;
    }
    instance->working_allocator = nullptr;
    kwvm2_housekeeping_close(instance->housekeeping);
}

void release_face(kwvm2_SharedAllocator* face) {
    if (face && --face->users == 0) GMM_delete(face->allocator);
}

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

void kwvm2_set_error(KWVM2_Instance* instance, int32_t error, uint32_t amount) {
    instance->last_error = error;
    instance->last_amount = amount;
}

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
    instance->spare = record->spare;
    instance->parent = parent;
    bool made = common_setup(instance, nullptr);
    if (made && parent->handles.adopted_blocks > 0) {
        instance->handles.wanted_shadows += static_cast<int32_t>(parent->handles.adopted_blocks);
        made = kwvm2_update_shadow_protection(instance->handles);
    }
    if (made && instance->make_display_list) made = reserve_first_heap_block(instance);
    if (!made) {
        instance->parent = nullptr;
        destroy(instance);
        return nullptr;
    }
    parent->child = instance;
    return instance;
}

void KWVM2_delete(KWVM2_Instance* instance) {
    if (instance) destroy(instance);
}

// ---------------------------------------------------------------------------------------------------------------
// Working memory

GMM_Inst* KWVM2_get_working_gmm(KWVM2_Instance* instance, uint32_t kind) {
    if ((kind & 7) == 3) return instance->face->allocator;
    if (kind & 8) return instance->ultralight;
    return instance->working_allocator;
}

void* KWVM2_alloc_working(KWVM2_Instance* instance, uint64_t size, uint32_t kind) {
    kwvm2_set_error(instance, KWVM2_OK);
    return GMM_alloc(KWVM2_get_working_gmm(instance, kind), size);
}

void KWVM2_free_working(KWVM2_Instance* instance, void* pointer, uint32_t kind) {
    kwvm2_set_error(instance, KWVM2_OK);
    GMM_free(KWVM2_get_working_gmm(instance, kind), pointer);
}

// ---------------------------------------------------------------------------------------------------------------
// Display-list memory

namespace {

// The hardware's slot tables take no alignment here; the transient blocks align like memory.
bool aligns(const kwvm2_MemoryTypeDescriptor& type, uint32_t memory_type) {
    return type.kind != TypeKind::slot_table || memory_type == KWVM2_MT_TRANSIENT_BLOCKS;
}

// Most of a list's records are small plain pieces cut one after another from the front of one free chunk: those
// take this road, and the rest the general one, whose setting up would cost more than the piece.
void* alloc_plain_piece(KWVM2_Instance* instance, uint32_t memory_type, uint32_t alignment, uint64_t size) {
    if (!is_open(instance) || memory_type >= KWVM2_MEMORY_TYPES) return nullptr;
    const kwvm2_Allocator* allocator = instance->allocators[memory_type];
    if (!allocator || !allocator->chunks) return nullptr;
    const kwvm2_MemoryTypeDescriptor& type = kwvm2_static_data[memory_type];
    if (alignment == 0) alignment = type.default_alignment;
    if (aligns(type, memory_type) && alignment > kHeapGranule) return nullptr;
    void* result = allocator->chunks->alloc_from_hint(size);
    if (result) kwvm2_set_error(instance, KWVM2_OK);
    return result;
}

[[gnu::noinline]] void* alloc_general(KWVM2_Instance* instance, uint32_t memory_type, uint32_t alignment, uint64_t size,
                                      jva* address, KWVM2_Handle** handle) {
    if (address) *address = VELK_JVA_NONE;
    if (handle) *handle = nullptr;
    kwvm2_Allocator* allocator = allocator_of(instance, memory_type);
    if (!allocator) return nullptr;
    const kwvm2_MemoryTypeDescriptor& type = kwvm2_static_data[memory_type];
    if (alignment == 0) alignment = type.default_alignment;
    KWVM2_AllocRequest request;
    if (alignment > 1 && aligns(type, memory_type)) {
        request.flags |= KWVM2_REQ_ALIGNMENT;
        request.alignment = alignment;
    }
    if (address) request.flags |= KWVM2_REQ_JVA;
    if (handle) request.flags |= KWVM2_REQ_BLOCK;
    kwvm2_set_error(instance, KWVM2_OK);
    auto* result = static_cast<uint8_t*>(allocator->alloc_ex(size, request));
    if (!result) {
        if (instance->last_error == KWVM2_OK) kwvm2_set_error(instance, KWVM2_NO_MEMORY);
        return nullptr;
    }
    if (handle) {
        *handle = kwvm2_handle_new(instance->handles, memory_type, size, request.block, result);
        if (!*handle) {
            allocator->free(result, size);
            kwvm2_set_error(instance, KWVM2_NO_MEMORY);
            return nullptr;
        }
        (*handle)->address = request.address;
    }
    if (address) *address = request.address;
    kwvm2_set_error(instance, KWVM2_OK);
    return result;
}

}  // namespace

void* KWVM2_alloc_ex(KWVM2_Instance* instance, uint32_t memory_type, uint32_t alignment, uint64_t size, jva* address,
                     KWVM2_Handle** handle) {
    if (!address && !handle) {
        if (void* result = alloc_plain_piece(instance, memory_type, alignment, size)) return result;
    }
    return alloc_general(instance, memory_type, alignment, size, address, handle);
}

namespace {

void* alloc_slots(KWVM2_Instance* instance, uint32_t memory_type, uint32_t alignment, uint64_t count,
                  uint32_t* slot_index) {
    kwvm2_Allocator* allocator = allocator_of(instance, memory_type);
    if (!allocator) return nullptr;
    if (kwvm2_static_data[memory_type].kind != TypeKind::slot_table) {
        kwvm2_set_error(instance, KWVM2_UNSUPPORTED);
        return nullptr;
    }
    KWVM2_AllocRequest request;
    request.flags = KWVM2_REQ_SLOT_INDEX;
    if (alignment > 1) {
        request.flags |= KWVM2_REQ_ALIGNMENT;
        request.alignment = alignment;
    }
    kwvm2_set_error(instance, KWVM2_OK);
    void* result = allocator->alloc_ex(count, request);
    if (!result) {
        if (alignment > 1 || instance->last_error == KWVM2_OK) kwvm2_set_error(instance, KWVM2_NO_MEMORY);
        return nullptr;
    }
    if (slot_index) *slot_index = request.slot_index;
    return result;
}

}  // namespace

void* KWVM2_alloc_slots(KWVM2_Instance* instance, uint32_t memory_type, uint64_t count, uint32_t* slot_index) {
    return alloc_slots(instance, memory_type, 0, count, slot_index);
}

void* KWVM2_alloc_slots_aligned(KWVM2_Instance* instance, uint32_t memory_type, uint32_t alignment, uint64_t count,
                                uint32_t* slot_index) {
    return alloc_slots(instance, memory_type, std::max(alignment, 2u), count, slot_index);
}

void KWVM2_free(KWVM2_Instance* instance, uint32_t memory_type, void* address, uint64_t size) {
    if (kwvm2_Allocator* allocator = allocator_of(instance, memory_type)) {
        kwvm2_set_error(instance, KWVM2_OK);
        allocator->free(address, size);
    }
}

bool KWVM2_truncate(KWVM2_Instance* instance, uint32_t memory_type, void* address, uint64_t old_size,
                    uint64_t new_size) {
    kwvm2_Allocator* allocator = allocator_of(instance, memory_type);
    return allocator && allocator->truncate(address, old_size, new_size);
}

bool KWVM2_reserve(KWVM2_Instance* instance, uint32_t memory_type, int32_t amount) {
    kwvm2_Allocator* allocator = allocator_of(instance, memory_type);
    if (!allocator) return false;
    if (!allocator->reserve(amount)) {
        kwvm2_set_error(instance, KWVM2_NO_MEMORY);
        return false;
    }
    kwvm2_set_error(instance, KWVM2_OK);
    return true;
}

bool KWVM2_extended_function(KWVM2_Instance* instance, uint32_t memory_type, KWVM2_ExtendedOp* op) {
    kwvm2_Allocator* allocator = allocator_of(instance, memory_type);
    return allocator && allocator->extended_function(*op);
}

uint64_t KWVM2_get_used(KWVM2_Instance* instance, uint32_t memory_type) {
    kwvm2_Allocator* allocator = allocator_of(instance, memory_type);
    return allocator ? allocator->get_used() : 0;
}

uint64_t KWVM2_get_available(KWVM2_Instance* instance, uint32_t memory_type) {
    kwvm2_Allocator* allocator = allocator_of(instance, memory_type);
    return allocator ? allocator->get_available() : 0;
}

bool KWVM2_link(KWVM2_Instance* instance, KWVM2_Handle* handle, jva* address) {
    *address = VELK_JVA_NONE;
    if (!is_open(instance) || !handle) return false;
    const bool linked = kwvm2_handle_link(instance->handles, handle, address);
    kwvm2_set_error(instance, linked ? KWVM2_OK : KWVM2_CANNOT_LINK);
    return linked;
}

void KWVM2_free_handled(KWVM2_Instance* instance, KWVM2_Handle* handle) {
    kwvm2_set_error(instance, KWVM2_OK);
    if (handle) kwvm2_handle_free(instance->handles, handle);
}

bool KWVM2_truncate_handled(KWVM2_Instance* instance, KWVM2_Handle* handle, uint64_t new_size) {
    return is_open(instance) && handle && kwvm2_handle_truncate(instance, handle, new_size);
}

bool KWVM2_level_list_add(KWVM2_Instance* instance, uint32_t alignment, uint64_t length, const void* data,
                          uint8_t channel, uint32_t* reference) {
    if (!is_open(instance) || !instance->allocators[KWVM2_MT_LEVEL_LIST_TABLE] ||
        channel >= kwvm2_ChunkManager::kChannels) {
        if (instance) kwvm2_set_error(instance, KWVM2_UNSUPPORTED);
        return false;
    }
    kwvm2_Allocator* allocator = instance->allocators[KWVM2_MT_LEVEL_LIST_TABLE];
    KWVM2_AllocRequest request;
    request.flags = KWVM2_REQ_CHANNEL | KWVM2_REQ_SLOT_INDEX;
    request.channel = channel;
    if (alignment > 1) {
        request.flags |= KWVM2_REQ_ALIGNMENT;
        request.alignment = alignment;
    }
    kwvm2_set_error(instance, KWVM2_OK);
    const auto* bytes = static_cast<const uint8_t*>(data);
    auto* result = static_cast<uint8_t*>(allocator->alloc_ex(length, request));
    uint32_t first_index = request.slot_index;
    if (!result && instance->last_error == KWVM2_SLOTS_DO_NOT_FIT && instance->last_amount > 0) {
        // The entry runs on from the channel's current block into a fresh one.
        const uint64_t fits = instance->last_amount;
        auto* head = static_cast<uint8_t*>(allocator->alloc_ex(fits, request));
        first_index = request.slot_index;
        auto* tail = head ? static_cast<uint8_t*>(allocator->alloc_ex(length - fits, request)) : nullptr;
        if (!tail) {
            kwvm2_set_error(instance, KWVM2_NO_MEMORY);
            return false;
        }
        std::memcpy(head, bytes, fits);
        std::memcpy(tail, bytes + fits, length - fits);
    } else if (!result) {
        kwvm2_set_error(instance, instance->last_error != KWVM2_OK ? KWVM2_NO_MEMORY : KWVM2_UNSUPPORTED);
        return false;
    } else {
        std::memcpy(result, bytes, length);
    }
    // A reference holds the slot index in 24 bits; a larger one would name another entry.
    if (first_index > kLargestLevelListIndex) {
        kwvm2_set_error(instance, KWVM2_NO_MEMORY);
        return false;
    }
    if (reference) *reference = channel | first_index << 8;
    kwvm2_set_error(instance, KWVM2_OK);
    return true;
}

bool KWVM2_level_list_patch(KWVM2_Instance* instance, uint32_t reference, uint32_t* target) {
    return kwvm2_level_list_new_patch(instance->level_list, reference, target);
}

void KWVM2_mark_full_ready_by_memtype(KWVM2_Instance* instance, uint32_t mask) {
    if (!is_open(instance) || !instance->mark_ready) return;
    for (uint32_t type = 0; type < KWVM2_MEMORY_TYPES; ++type) {
        if (!(mask & (1u << type)) || !instance->allocators[type]) continue;
        if ((kwvm2_static_data[type].flags & KWVM2_FLAGS_MARK_READY_EARLY) != KWVM2_FLAGS_MARK_READY_EARLY) continue;
        (void)instance->allocators[type]->mark_full(true);
    }
}

void KWVM2_mark_full_ready(KWVM2_Instance* instance) {
    KWVM2_mark_full_ready_by_memtype(instance, 0x1FF);
}

VELK_DisplayList* KWVM2_get_display_list(KWVM2_Instance* instance) {
    return instance ? instance->display_list : nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// The display list's block list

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
    const uint64_t per_chunk = addresses_per_chunk(instance->chunk_size);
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
    const uint64_t per_chunk = addresses_per_chunk(instance->chunk_size);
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
    if (!is_open(instance)) return false;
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

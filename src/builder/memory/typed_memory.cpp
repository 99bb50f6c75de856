// Display-list memory by memory type: pieces, slots, truncation and reservation, handles, the level list, and the
// marks that say a type's blocks are full.
#include "builder/memory/instance.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kLargestLevelListIndex = 0xFFFFFF;

// The hardware's slot tables take no alignment here; the transient blocks align like memory.
bool aligns(const kwvm2_MemoryTypeDescriptor& type, uint32_t memory_type) {
    return type.kind != TypeKind::slot_table || memory_type == KWVM2_MT_TRANSIENT_BLOCKS;
}

// Most of a list's records are small plain pieces cut one after another from the front of one free chunk: those
// take this road, and the rest the general one, whose setting up would cost more than the piece.
void* alloc_plain_piece(KWVM2_Instance* instance, uint32_t memory_type, uint32_t alignment, uint64_t size) {
    if (!kwvm2_is_open(instance) || memory_type >= KWVM2_MEMORY_TYPES) return nullptr;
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
    kwvm2_Allocator* allocator = kwvm2_allocator_of(instance, memory_type);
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
    kwvm2_Allocator* allocator = kwvm2_allocator_of(instance, memory_type);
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
    if (kwvm2_Allocator* allocator = kwvm2_allocator_of(instance, memory_type)) {
        kwvm2_set_error(instance, KWVM2_OK);
        allocator->free(address, size);
    }
}

bool KWVM2_truncate(KWVM2_Instance* instance, uint32_t memory_type, void* address, uint64_t old_size,
                    uint64_t new_size) {
    kwvm2_Allocator* allocator = kwvm2_allocator_of(instance, memory_type);
    return allocator && allocator->truncate(address, old_size, new_size);
}

bool KWVM2_reserve(KWVM2_Instance* instance, uint32_t memory_type, int32_t amount) {
    kwvm2_Allocator* allocator = kwvm2_allocator_of(instance, memory_type);
    if (!allocator) return false;
    if (!allocator->reserve(amount)) {
        kwvm2_set_error(instance, KWVM2_NO_MEMORY);
        return false;
    }
    kwvm2_set_error(instance, KWVM2_OK);
    return true;
}

bool KWVM2_extended_function(KWVM2_Instance* instance, uint32_t memory_type, KWVM2_ExtendedOp* op) {
    kwvm2_Allocator* allocator = kwvm2_allocator_of(instance, memory_type);
    return allocator && allocator->extended_function(*op);
}

uint64_t KWVM2_get_used(KWVM2_Instance* instance, uint32_t memory_type) {
    kwvm2_Allocator* allocator = kwvm2_allocator_of(instance, memory_type);
    return allocator ? allocator->get_used() : 0;
}

uint64_t KWVM2_get_available(KWVM2_Instance* instance, uint32_t memory_type) {
    kwvm2_Allocator* allocator = kwvm2_allocator_of(instance, memory_type);
    return allocator ? allocator->get_available() : 0;
}

bool KWVM2_link(KWVM2_Instance* instance, KWVM2_Handle* handle, jva* address) {
    *address = VELK_JVA_NONE;
    if (!kwvm2_is_open(instance) || !handle) return false;
    const bool linked = kwvm2_handle_link(instance->handles, handle, address);
    kwvm2_set_error(instance, linked ? KWVM2_OK : KWVM2_CANNOT_LINK);
    return linked;
}

void KWVM2_free_handled(KWVM2_Instance* instance, KWVM2_Handle* handle) {
    kwvm2_set_error(instance, KWVM2_OK);
    if (handle) kwvm2_handle_free(instance->handles, handle);
}

bool KWVM2_truncate_handled(KWVM2_Instance* instance, KWVM2_Handle* handle, uint64_t new_size) {
    return kwvm2_is_open(instance) && handle && kwvm2_handle_truncate(instance, handle, new_size);
}

bool KWVM2_level_list_add(KWVM2_Instance* instance, uint32_t alignment, uint64_t length, const void* data,
                          uint8_t channel, uint32_t* reference) {
    if (!kwvm2_is_open(instance) || !instance->allocators[KWVM2_MT_LEVEL_LIST_TABLE] ||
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
    if (!kwvm2_is_open(instance) || !instance->mark_ready) return;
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

// The fill and image modules' memory calls on a list's memory manager.
#include "builder/memory/instance.h"
#include "builder/utilities/fill_memory.h"

namespace velk {

namespace {

KWVM2_Instance* manager(void* context) {
    return static_cast<KWVM2_Instance*>(context);
}

bool extended(KWVM2_Instance* instance, MemoryType type, uint32_t operation, uint64_t amount) {
    KWVM2_ExtendedOp op{};
    op.operation = operation;
    op.amount = amount;
    return KWVM2_extended_function(instance, static_cast<uint32_t>(type), &op);
}

}  // namespace

FillMemory fill_memory_of(KWVM2_Instance* instance) {
    return FillMemory{
        .context = instance,
        .alloc =
            [](void* context, MemoryType type, uint32_t alignment, uint64_t size) {
                return KWVM2_alloc_ex(manager(context), static_cast<uint32_t>(type), alignment, size, nullptr, nullptr);
            },
        .free = [](void* context, MemoryType type, void* address,
                   uint64_t size) { KWVM2_free(manager(context), static_cast<uint32_t>(type), address, size); },
        .alloc_slots_aligned =
            [](void* context, MemoryType type, uint32_t alignment, uint64_t count, uint32_t* first_slot) {
                return KWVM2_alloc_slots_aligned(manager(context), static_cast<uint32_t>(type), alignment, count,
                                                 first_slot);
            },
        .set_slot_table =
            [](void* context, MemoryType type, uint32_t slot_size, uint64_t maximum_slots) {
                return extended(manager(context), type, KWVM2_EXT_SET_SLOT_SIZE, slot_size) &&
                       extended(manager(context), type, KWVM2_EXT_SET_MAXIMUM, maximum_slots);
            },
        .alloc_working = [](void* context, uint64_t size,
                            uint32_t kind) { return KWVM2_alloc_working(manager(context), size, kind); },
        .free_working = [](void* context, void* pointer,
                           uint32_t kind) { KWVM2_free_working(manager(context), pointer, kind); },
        .alloc_handled =
            [](void* context, MemoryType type, uint32_t alignment, uint64_t size, KWVM2_Handle** handle) {
                return KWVM2_alloc_ex(manager(context), static_cast<uint32_t>(type), alignment, size, nullptr, handle);
            },
        .free_handled = [](void* context, KWVM2_Handle* handle) { KWVM2_free_handled(manager(context), handle); },
        .link =
            [](void* context, KWVM2_Handle* handle, uint32_t* address) {
                jva linked = VELK_JVA_NONE;
                if (!KWVM2_link(manager(context), handle, &linked)) return false;
                if (address) *address = linked;
                return true;
            },
        .alloc_addressed = [](void* context, MemoryType type, uint32_t alignment, uint64_t size,
                              uint32_t* address) -> void* {
            jva at = VELK_JVA_NONE;
            void* block = KWVM2_alloc_ex(manager(context), static_cast<uint32_t>(type), alignment, size, &at, nullptr);
            if (block) *address = at;
            return block;
        },
        .linked_block =
            [](void* context, MemoryType type, uint64_t size, uint32_t* address) {
                KWVM2_ExtendedOp op;
                op.operation = KWVM2_EXT_LINKED_BLOCK;
                op.amount = size;
                if (!KWVM2_extended_function(manager(context), static_cast<uint32_t>(type), &op)) return false;
                *address = op.address;
                return true;
            },
        .truncate_handled =
            [](void* context, KWVM2_Handle* handle, uint64_t new_size) {
                return KWVM2_truncate_handled(manager(context), handle, new_size);
            },
    };
}

}  // namespace velk

// The display-list memory that the fill and image modules draw on, as a narrow set of calls. A list's memory
// manager supplies them; tests supply a plain allocator. The calls keep the memory manager's own meanings: memory types
// and working-memory kinds are its numbers, and slot counts are in the slot size set for the type.
#pragma once

#include <cstdint>

struct KWVM2_Handle;

namespace velk {

// The memory manager's memory types that these modules allocate from.
enum class MemoryType : uint32_t {
    fill_table = 3,  // hardware fill-table slots of 4 bytes
    images = 6,
    dl_heap = 8,  // display-list records the renderer reads
};

// Working-memory kinds. Kind 1 and kind 2 are served by one allocator, so a record may be made with one and freed
// with the other; kind 3 lives as long as the drawing context.
inline constexpr uint32_t kWorkingTemporary = 1;
inline constexpr uint32_t kWorkingFill = 2;
inline constexpr uint32_t kWorkingFace = 3;
inline constexpr uint32_t kWorkingSystem = 5;  // the builder's own, from start to shutdown

struct FillMemory {
    void* context;
    // Display-list memory of `type`, `alignment` bytes aligned (0: the type's default); null when none is left.
    void* (*alloc)(void* context, MemoryType type, uint32_t alignment, uint64_t size);
    void (*free)(void* context, MemoryType type, void* address, uint64_t size);
    // `count` slots, the first aligned to `alignment` bytes; its index goes to `first_slot`.
    void* (*alloc_slots_aligned)(void* context, MemoryType type, uint32_t alignment, uint64_t count,
                                 uint32_t* first_slot);
    // Sets a slot table's slot size in bytes and its largest slot count; false when it cannot.
    bool (*set_slot_table)(void* context, MemoryType type, uint32_t slot_size, uint64_t maximum_slots);
    void* (*alloc_working)(void* context, uint64_t size, uint32_t kind);
    void (*free_working)(void* context, void* pointer, uint32_t kind);
    // Display-list memory that a later list of the same family may take over, named by `*handle`: image data kept
    // across a fallback layer. Freed through the handle, by the list that holds it.
    void* (*alloc_handled)(void* context, MemoryType type, uint32_t alignment, uint64_t size, KWVM2_Handle** handle);
    void (*free_handled)(void* context, KWVM2_Handle* handle);
    // Makes the list hold a handled block in its page table, taking it over from the list that made it, and gives
    // its list address when `address` is not null; false when it cannot.
    bool (*link)(void* context, KWVM2_Handle* handle, uint32_t* address);
    // Hardware lists: display-list memory of `type` with its list address, and a block of image memory that the
    // page table maps, of which only the address is wanted. Null and false when none is left.
    void* (*alloc_addressed)(void* context, MemoryType type, uint32_t alignment, uint64_t size, uint32_t* address);
    bool (*linked_block)(void* context, MemoryType type, uint64_t size, uint32_t* address);
    // Shrinks a handled block in place to `new_size` bytes, returning its tail to the list's free memory; false when
    // the block cannot shrink (it is not this list's own, or `new_size` is 0 or larger than the block).
    bool (*truncate_handled)(void* context, KWVM2_Handle* handle, uint64_t new_size);
};

inline void* list_alloc(const FillMemory& memory, MemoryType type, uint64_t size, uint32_t alignment = 0) {
    return memory.alloc(memory.context, type, alignment, size);
}
inline void* working_alloc(const FillMemory& memory, uint64_t size, uint32_t kind) {
    return memory.alloc_working(memory.context, size, kind);
}
inline void* list_alloc_handled(const FillMemory& memory, MemoryType type, uint64_t size, uint32_t alignment,
                                KWVM2_Handle** handle) {
    return memory.alloc_handled(memory.context, type, alignment, size, handle);
}
inline void list_free_handled(const FillMemory& memory, KWVM2_Handle* handle) {
    if (handle) memory.free_handled(memory.context, handle);
}
[[nodiscard]] inline bool list_truncate_handled(const FillMemory& memory, KWVM2_Handle* handle, uint64_t new_size) {
    return handle && memory.truncate_handled(memory.context, handle, new_size);
}
inline void working_free(const FillMemory& memory, void* pointer, uint32_t kind) {
    if (pointer) memory.free_working(memory.context, pointer, kind);
}

}  // namespace velk

struct KWVM2_Instance;

namespace velk {

// The calls on a list's memory manager.
FillMemory fill_memory_of(KWVM2_Instance* instance);

}  // namespace velk

// The allocator calls, which reach each kind of allocator through its operations. A kind may leave out what it
// cannot do: one that never frees single pieces has no free.
#include <revorav/memory.h>

#include <cstring>

void* GMM_alloc(GMM_Inst* allocator, size_t size) {
    return allocator->operations->alloc(allocator, size);
}

void* GMM_calloc(GMM_Inst* allocator, size_t size) {
    void* memory = allocator->operations->alloc(allocator, size);
    return memory ? std::memset(memory, 0, size) : nullptr;
}

void* GMM_realloc(GMM_Inst* allocator, void* memory, size_t size) {
    const GMM_Operations* operations = allocator->operations;
    if (!operations->realloc) return memory ? nullptr : operations->alloc(allocator, size);
    return operations->realloc(allocator, memory, size);
}

void GMM_free(GMM_Inst* allocator, void* memory) {
    if (memory && allocator->operations->free) allocator->operations->free(allocator, memory);
}

void GMM_free_all(GMM_Inst* allocator) {
    if (allocator->operations->free_all) allocator->operations->free_all(allocator);
}

void GMM_delete(GMM_Inst* allocator) {
    if (allocator) allocator->operations->destroy(allocator);
}

bool GMM_register_minimise(GMM_Inst* allocator, GMM_MinimiseFn hook, void* context) {
    const GMM_Operations* operations = allocator->operations;
    return operations->register_minimise && operations->register_minimise(allocator, hook, context);
}

bool GMM_current(GMM_Inst* allocator, uint64_t* handed_out, uint64_t* held_spare) {
    *handed_out = *held_spare = 0;
    const GMM_Operations* operations = allocator->operations;
    if (!operations->current) return false;
    operations->current(allocator, handed_out, held_spare);
    return true;
}

bool GMM_peak(GMM_Inst* allocator, uint64_t* bytes) {
    const GMM_Operations* operations = allocator->operations;
    *bytes = operations->peak ? operations->peak(allocator) : 0;
    return operations->peak != nullptr;
}

bool GMM_resettable_peak(GMM_Inst* allocator, uint64_t* bytes) {
    const GMM_Operations* operations = allocator->operations;
    *bytes = operations->resettable_peak ? operations->resettable_peak(allocator) : 0;
    return operations->resettable_peak != nullptr;
}

void GMM_reset_peak(GMM_Inst* allocator) {
    if (allocator->operations->reset_peak) allocator->operations->reset_peak(allocator);
}

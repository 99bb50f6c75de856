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

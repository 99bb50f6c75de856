// The GMM calls, which pass each request to the allocator's own operations.
#include <revorav/memory.h>

#include <cstring>

// The allocator, its operations and the operation being called must all exist; this holds for each
// call below.
void* GMM_alloc(GMM_Inst* allocator, size_t size) {
    return allocator->operations->alloc(allocator, size);
}

void* GMM_calloc(GMM_Inst* allocator, size_t size) {
    void* memory = GMM_alloc(allocator, size);
    return memory ? std::memset(memory, 0, size) : nullptr;
}

// A null `memory` is passed on as it is, so its meaning is up to the operation.
void* GMM_realloc(GMM_Inst* allocator, void* memory, size_t size) {
    return allocator->operations->realloc(allocator, memory, size);
}

void GMM_free(GMM_Inst* allocator, void* memory) {
    // Null is dropped here, so the free operation is not called for it.
    if (memory) allocator->operations->free(allocator, memory);
}

void GMM_free_all(GMM_Inst* allocator) {
    allocator->operations->free_all(allocator);
}

void GMM_delete(GMM_Inst* allocator) {
    allocator->operations->destroy(allocator);
}

bool GMM_register_minimise(GMM_Inst* allocator, GMM_MinimiseFn hook, void* context) {
    return allocator->operations->register_minimise(allocator, hook, context);
}

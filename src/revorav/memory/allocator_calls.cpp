// The allocator calls, which go to the operations of the allocator's kind.
#include <revorav/memory.h>

void* GMM_alloc(GMM_Inst* allocator, size_t size) {
    return allocator->operations->alloc(allocator, size);
}

void GMM_free(GMM_Inst* allocator, void* memory) {
    if (memory) allocator->operations->free(allocator, memory);
}

// The allocator calls, which reach each kind of allocator through its operations. A kind may leave out what it
// cannot do: one that never frees single pieces has no free. A null allocator, or one without operations, is no
// allocator: every call on it fails or does nothing.
#include <revorav/memory.h>

#include <cstring>

namespace {

// Folds both missing cases into one null, so that callers need a single test before looking at an
// operation.
const GMM_Operations* operations_of(GMM_Inst* allocator) {
    return allocator ? allocator->operations : nullptr;
}

}  // namespace

void* GMM_alloc(GMM_Inst* allocator, size_t size) {
    const GMM_Operations* operations = operations_of(allocator);
    return operations && operations->alloc ? operations->alloc(allocator, size) : nullptr;
}

// Clears the memory here instead of asking the allocator for zeroed memory, so it works with any
// kind that has alloc. The null test matters because memset must not be given a null pointer.
void* GMM_calloc(GMM_Inst* allocator, size_t size) {
    void* memory = GMM_alloc(allocator, size);
    return memory ? std::memset(memory, 0, size) : nullptr;
}

void* GMM_realloc(GMM_Inst* allocator, void* memory, size_t size) {
    const GMM_Operations* operations = operations_of(allocator);
    if (!operations) return nullptr;
    // Without a realloc operation, only a null `memory` can be served, as a plain allocation. An
    // existing block cannot be moved from here because its old size is unknown; null is returned
    // and the block stays valid and the caller's.
    if (!operations->realloc) return memory ? nullptr : GMM_alloc(allocator, size);
    return operations->realloc(allocator, memory, size);
}

void GMM_free(GMM_Inst* allocator, void* memory) {
    const GMM_Operations* operations = operations_of(allocator);
    // A null `memory` never reaches the operation, so implementations need not handle it on this
    // path.
    if (memory && operations && operations->free) operations->free(allocator, memory);
}

void GMM_free_all(GMM_Inst* allocator) {
    const GMM_Operations* operations = operations_of(allocator);
    if (operations && operations->free_all) operations->free_all(allocator);
}

void GMM_delete(GMM_Inst* allocator) {
    const GMM_Operations* operations = operations_of(allocator);
    if (operations && operations->destroy) operations->destroy(allocator);
}

// False covers both a kind that takes no hooks and a hook that the operation turned down.
bool GMM_register_minimise(GMM_Inst* allocator, GMM_MinimiseFn hook, void* context) {
    const GMM_Operations* operations = operations_of(allocator);
    return operations && operations->register_minimise && operations->register_minimise(allocator, hook, context);
}

bool GMM_current(GMM_Inst* allocator, uint64_t* handed_out, uint64_t* held_spare) {
    // The operation gets these locals, so it always has somewhere to write even when the caller
    // passes null for a figure it does not want. They start at 0, which is what the caller sees
    // when nothing is kept.
    uint64_t out = 0, spare = 0;
    const GMM_Operations* operations = operations_of(allocator);
    const bool kept = operations && operations->current;
    if (kept) operations->current(allocator, &out, &spare);
    if (handed_out) *handed_out = out;
    if (held_spare) *held_spare = spare;
    return kept;
}

bool GMM_peak(GMM_Inst* allocator, uint64_t* bytes) {
    const GMM_Operations* operations = operations_of(allocator);
    const bool kept = operations && operations->peak;
    // The return value tells a peak of 0 from no peak being kept. With a null `bytes` the
    // operation is not called, and the call only asks whether a peak exists.
    if (bytes) *bytes = kept ? operations->peak(allocator) : 0;
    return kept;
}

bool GMM_resettable_peak(GMM_Inst* allocator, uint64_t* bytes) {
    const GMM_Operations* operations = operations_of(allocator);
    const bool kept = operations && operations->resettable_peak;
    if (bytes) *bytes = kept ? operations->resettable_peak(allocator) : 0;
    return kept;
}

void GMM_reset_peak(GMM_Inst* allocator) {
    const GMM_Operations* operations = operations_of(allocator);
    if (operations && operations->reset_peak) operations->reset_peak(allocator);
}

// The thin arena operations, written once in terms of the four that each arena implements. Arrays of block
// addresses always describe one run: Alloc takes one, and Free gives back each consecutive stretch it finds.
#include <revorav/memory.h>

namespace {

char* block_at(GAM_Inst* arena, void* first, uint32_t index) {
    return static_cast<char*>(first) + index * arena->GetBlockSize(arena);
}

// All or nothing: it returns either `count` or 0. On 0, neither `blocks` nor `consecutive` has
// been written, so the caller must go by the count.
uint32_t alloc_extended(GAM_Inst* arena, void** blocks, uint32_t count, uint32_t channel, uint32_t flags,
                        bool* consecutive) {
    void* first = nullptr;
    if (count == 0 || !arena->AllocBlock(arena, &first, count, channel, flags)) return 0;
    for (uint32_t i = 0; i < count; ++i) blocks[i] = block_at(arena, first, i);
    if (consecutive) *consecutive = true;
    return count;
}

uint32_t alloc(GAM_Inst* arena, void** blocks, uint32_t count, uint32_t channel) {
    return alloc_extended(arena, blocks, count, channel, 0, nullptr);
}

// Walks the addresses and closes a stretch wherever the next one is not exactly one block further
// on. With 64-byte blocks at offsets 0, 64 and 256, it frees two blocks from 0, then one from 256.
// The order of the array matters: the same blocks listed backwards are freed one by one. A count
// of 0 frees nothing.
bool free_blocks(GAM_Inst* arena, void* const* blocks, uint32_t count) {
    const size_t block_size = arena->GetBlockSize(arena);
    uint32_t start = 0;
    // Runs one step past the end so that the last stretch is closed too; the test of i < count
    // keeps that step from reading beyond the array.
    for (uint32_t i = 1; i <= count; ++i) {
        const bool follows = i < count && static_cast<char*>(blocks[i]) - static_cast<char*>(blocks[i - 1]) ==
                                              static_cast<ptrdiff_t>(block_size);
        if (follows) continue;
        // A stretch that begins with a null address is skipped, so an array may have empty
        // entries.
        if (blocks[start]) arena->FreeBlock(arena, blocks[start], i - start);
        start = i;
    }
    return true;
}

// A plain arena has no channels, reference counts, hooks or history of its own.
bool refuse_channel(GAM_Inst*, uint32_t) {
    return false;
}
bool refuse(GAM_Inst*) {
    return false;
}
// Succeeds without doing anything, whereas refuse_blocks reports failure for a request that the
// arena cannot honour.
bool accept_blocks(GAM_Inst*, void* const*, uint32_t) {
    return true;
}
bool refuse_blocks(GAM_Inst*, void* const*, uint32_t) {
    return false;
}
bool refuse_hook(GAM_Inst*, GMM_MinimiseFn, void*) {
    return false;
}
size_t nothing(GAM_Inst*) {
    return 0;
}
size_t nothing_in_channel(GAM_Inst*, uint32_t) {
    return 0;
}
bool healthy(GAM_Inst*) {
    return true;
}
// With no record of what was handed out, it cannot disprove a pointer, so true means only that
// nothing is known against it.
bool unknown_pointer(GAM_Inst*, const void*) {
    return true;
}
bool unknown_pointer_in_channel(GAM_Inst*, const void*, uint32_t) {
    return true;
}

}  // namespace

// Returns a table to be completed, not a working arena. AllocBlock, FreeBlock and GetBlockSize are
// still null here and must be set before Alloc, AllocExtended or Free is called, since those go
// through them. An arena with channels or reference counts of its own replaces the matching
// entries after this call.
GAM_Inst GAM_default_operations(void) {
    GAM_Inst arena{};
    arena.Alloc = alloc;
    arena.AllocExtended = alloc_extended;
    arena.Free = free_blocks;
    arena.FreeChannel = refuse_channel;
    arena.FreeAll = refuse;
    arena.MarkTransient = accept_blocks;
    arena.IncRef = refuse_blocks;
    arena.RegisterMinimise = refuse_hook;
    arena.DeregisterMinimise = refuse_hook;
    arena.DebugPeakMemUsage = nothing;
    arena.DebugStatus = healthy;
    arena.DebugIsPointerValid = unknown_pointer;
    arena.DebugIsPointerInChannel = unknown_pointer_in_channel;
    arena.DebugIsBlockPointerValid = unknown_pointer;
    arena.DebugIsBlockPointerInChannel = unknown_pointer_in_channel;
    arena.DebugIntegrityCheck = healthy;
    arena.DebugCurrentAllocCount = nothing;
    arena.DebugCurrentChannelAllocCount = nothing_in_channel;
    arena.DebugGetBaseBlocks = nothing;
    return arena;
}

// The arena for hosts without memory of their own. It is the one place in these libraries that takes memory from the
// process heap: each run is one aligned allocation, recorded in a table sorted by address so that a run can come
// back in pieces and is released when its last block is back.
#include <revorav/memory.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <mutex>
#include <new>

namespace {

// Enough for any vector unit; a run is a whole number of blocks, which are powers of two beyond this.
constexpr size_t kRunAlignment = 64;
constexpr size_t kLeastBlockSize = 4096;

struct HeapRun {
    uintptr_t start;
    uint32_t blocks;
    uint32_t out;  // blocks not yet given back
};

struct HeapArena : GAM_Inst {
    size_t block_size;
    size_t limit;  // bytes, never 0
    std::mutex mutex;
    HeapRun* runs = nullptr;  // sorted by start
    size_t run_count = 0;
    size_t run_capacity = 0;
    size_t blocks_out = 0;
    size_t peak_blocks = 0;
};

HeapArena& self(GAM_Inst* arena) {
    return *static_cast<HeapArena*>(arena);
}

HeapRun* run_after(HeapArena& heap, uintptr_t address) {
    return std::upper_bound(heap.runs, heap.runs + heap.run_count, address,
                            [](uintptr_t value, const HeapRun& run) { return value < run.start; });
}

bool make_room_for_run(HeapArena& heap) {
    if (heap.run_count < heap.run_capacity) return true;
    const size_t capacity = std::max<size_t>(16, 2 * heap.run_capacity);
    void* grown = std::realloc(heap.runs, capacity * sizeof(HeapRun));
    if (!grown) return false;
    heap.runs = static_cast<HeapRun*>(grown);
    heap.run_capacity = capacity;
    return true;
}

bool alloc_block(GAM_Inst* arena, void** first, uint32_t count, uint32_t, uint32_t) {
    HeapArena& heap = self(arena);
    if (count == 0 || count > heap.limit / heap.block_size) return false;
    const std::lock_guard lock(heap.mutex);
    if (heap.blocks_out + count > heap.limit / heap.block_size || !make_room_for_run(heap)) return false;
    // A block starts on its own size when that is a power of two, so that a page table can map each block as a page.
    const size_t alignment =
        std::has_single_bit(heap.block_size) ? std::max(kRunAlignment, heap.block_size) : kRunAlignment;
    void* memory = std::aligned_alloc(alignment, count * heap.block_size);
    if (!memory) return false;
    const auto start = reinterpret_cast<uintptr_t>(memory);
    HeapRun* position = run_after(heap, start);
    std::copy_backward(position, heap.runs + heap.run_count, heap.runs + heap.run_count + 1);
    *position = {start, count, count};
    ++heap.run_count;
    heap.blocks_out += count;
    heap.peak_blocks = std::max(heap.peak_blocks, heap.blocks_out);
    *first = memory;
    return true;
}

void free_block(GAM_Inst* arena, void* first, uint32_t count) {
    HeapArena& heap = self(arena);
    const auto start = reinterpret_cast<uintptr_t>(first);
    const std::lock_guard lock(heap.mutex);
    HeapRun* after = run_after(heap, start);
    if (after == heap.runs || count == 0) return;
    HeapRun& run = after[-1];
    const uintptr_t end = run.start + run.blocks * heap.block_size;
    // Anything that is not a piece of a run still out is not ours to release.
    if (start >= end || count > (end - start) / heap.block_size || count > run.out) return;
    run.out -= count;
    heap.blocks_out -= count;
    if (run.out > 0) return;
    std::free(reinterpret_cast<void*>(run.start));
    std::copy(after, heap.runs + heap.run_count, after - 1);
    --heap.run_count;
}

void delete_arena(GAM_Inst* arena) {
    HeapArena& heap = self(arena);
    for (size_t i = 0; i < heap.run_count; ++i) std::free(reinterpret_cast<void*>(heap.runs[i].start));
    std::free(heap.runs);
    heap.~HeapArena();
    std::free(&heap);
}

size_t get_block_size(GAM_Inst* arena) {
    return self(arena).block_size;
}

size_t blocks_out(GAM_Inst* arena) {
    HeapArena& heap = self(arena);
    const std::lock_guard lock(heap.mutex);
    return heap.blocks_out;
}

size_t peak_bytes(GAM_Inst* arena) {
    HeapArena& heap = self(arena);
    const std::lock_guard lock(heap.mutex);
    return heap.peak_blocks * heap.block_size;
}

}  // namespace

GAM_Inst* GAM_new_heap(size_t block_size, size_t limit) {
    if (block_size < kLeastBlockSize || !std::has_single_bit(block_size)) return nullptr;
    void* memory = std::malloc(sizeof(HeapArena));
    if (!memory) return nullptr;
    auto* heap = new (memory) HeapArena{GAM_default_operations(), block_size, limit ? limit : SIZE_MAX};
    heap->Delete = delete_arena;
    heap->GetBlockSize = get_block_size;
    heap->AllocBlock = alloc_block;
    heap->FreeBlock = free_block;
    heap->DebugCurrentAllocCount = blocks_out;
    heap->DebugPeakMemUsage = peak_bytes;
    return heap;
}

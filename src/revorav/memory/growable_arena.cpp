// The growable arena owns no memory: it lends out blocks that others have given it. Its territory is a table of
// extents sorted by address, each a stretch of consecutive blocks that is either free or out, kept in its allocator
// and never in the blocks, so that the blocks stay exactly as their owner left them. Neighbouring extents in the same
// state are always merged, so within one stretch of contiguous territory free and out extents alternate.
#include <revorav/memory.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace {

struct Extent {
    uintptr_t start;
    uint64_t blocks : 63;
    uint64_t out : 1;
};

struct GrowableArena : GAM_Inst {
    GMM_Inst* allocator;
    size_t block_size;
    std::mutex mutex;
    Extent* extents = nullptr;  // sorted by start, never overlapping
    size_t extent_count = 0;
    size_t capacity = 0;
    size_t regions = 0;  // stretches of contiguous territory
    size_t blocks_out = 0;
    size_t peak_blocks = 0;
    GAM_GrowFn grow = nullptr;  // asked for more when nothing fits
    void* grow_context = nullptr;
    char name[32] = {};
};

using Lock = std::unique_lock<std::mutex>;

GrowableArena& self(GAM_Inst* arena) {
    return *static_cast<GrowableArena*>(arena);
}

uintptr_t end_of(const GrowableArena& gr, const Extent& extent) {
    return extent.start + extent.blocks * gr.block_size;
}

// Giving back the blocks that are out one at a time, every other one, makes the most extents: within a region at most
// two for each block out and one more. Holding that many in advance means a give-back never needs memory.
size_t extents_needed(size_t blocks_out, size_t regions) {
    return 2 * blocks_out + regions + 1;
}

// The first extent that starts beyond `address`.
size_t index_after(const GrowableArena& gr, uintptr_t address) {
    const Extent* begin = gr.extents;
    const Extent* found = std::upper_bound(begin, begin + gr.extent_count, address,
                                           [](uintptr_t value, const Extent& e) { return value < e.start; });
    return found - begin;
}

void insert_at(GrowableArena& gr, size_t index, const Extent& extent) {
    assert(gr.extent_count < gr.capacity);
    std::copy_backward(gr.extents + index, gr.extents + gr.extent_count, gr.extents + gr.extent_count + 1);
    gr.extents[index] = extent;
    ++gr.extent_count;
}

void erase_at(GrowableArena& gr, size_t index) {
    std::copy(gr.extents + index + 1, gr.extents + gr.extent_count, gr.extents + index);
    --gr.extent_count;
}

bool joins(const GrowableArena& gr, const Extent& left, const Extent& right) {
    return left.out == right.out && end_of(gr, left) == right.start;
}

void merge_with_neighbours(GrowableArena& gr, size_t index) {
    if (index + 1 < gr.extent_count && joins(gr, gr.extents[index], gr.extents[index + 1])) {
        gr.extents[index].blocks += gr.extents[index + 1].blocks;
        erase_at(gr, index + 1);
    }
    if (index > 0 && joins(gr, gr.extents[index - 1], gr.extents[index])) {
        gr.extents[index - 1].blocks += gr.extents[index].blocks;
        erase_at(gr, index);
    }
}

// Makes room for `needed` extents. The allocator is called without the lock, since it may be on this arena's
// blocks; the caller looks at the table afresh afterwards.
bool grow_table(GrowableArena& gr, Lock& lock, size_t needed) {
    const size_t capacity = std::max({needed, 2 * gr.capacity, size_t{16}});
    lock.unlock();
    void* table = capacity <= SIZE_MAX / sizeof(Extent) ? GMM_alloc(gr.allocator, capacity * sizeof(Extent)) : nullptr;
    lock.lock();
    if (!table) return false;
    void* unused = table;
    if (gr.capacity < capacity) {
        std::copy(gr.extents, gr.extents + gr.extent_count, static_cast<Extent*>(table));
        unused = std::exchange(gr.extents, static_cast<Extent*>(table));
        gr.capacity = capacity;
    }
    lock.unlock();
    GMM_free(gr.allocator, unused);
    lock.lock();
    return true;
}

Extent* first_fit(GrowableArena& gr, uint32_t count) {
    Extent* end = gr.extents + gr.extent_count;
    Extent* found = std::find_if(gr.extents, end, [count](const Extent& e) { return !e.out && e.blocks >= count; });
    return found == end ? nullptr : found;
}

bool alloc_block(GAM_Inst* arena, void** first, uint32_t count, uint32_t, uint32_t) {
    GrowableArena& gr = self(arena);
    if (count == 0) return false;
    Lock lock(gr.mutex);
    for (;;) {
        Extent* found = first_fit(gr, count);
        if (!found) {
            // The lender gives its blocks back through FreeBlock, which takes the lock.
            const GAM_GrowFn grow = gr.grow;
            if (!grow) return false;
            lock.unlock();
            const bool grown = grow(gr.grow_context, uint64_t{count} * gr.block_size);
            lock.lock();
            if (!grown) return false;
            continue;
        }
        const size_t needed = extents_needed(gr.blocks_out + count, gr.regions);
        if (gr.capacity < needed) {
            if (!grow_table(gr, lock, needed)) return false;
            continue;
        }
        const size_t index = found - gr.extents;
        const uintptr_t start = found->start;
        if (found->blocks == count) {
            found->out = true;
        } else {
            found->start += count * gr.block_size;
            found->blocks -= count;
            insert_at(gr, index, {start, count, true});
        }
        merge_with_neighbours(gr, index);
        gr.blocks_out += count;
        gr.peak_blocks = std::max(gr.peak_blocks, gr.blocks_out);
        *first = reinterpret_cast<void*>(start);
        return true;
    }
}

// Splits the out extent at `index` around the returned piece, which becomes free.
void take_back(GrowableArena& gr, size_t index, uintptr_t start, uint32_t count) {
    const Extent whole = gr.extents[index];
    const uint64_t before = (start - whole.start) / gr.block_size;
    const uint64_t after = whole.blocks - before - count;
    size_t freed = index;
    if (before > 0) {
        gr.extents[index].blocks = before;
        insert_at(gr, ++freed, {});
    }
    gr.extents[freed] = {start, count, false};
    if (after > 0) insert_at(gr, freed + 1, {start + count * gr.block_size, after, true});
    merge_with_neighbours(gr, freed);
    gr.blocks_out -= count;
}

// Blocks outside the territory are new memory. If the table cannot grow, they stay with their owner.
void take_in(GrowableArena& gr, Lock& lock, uintptr_t start, uint32_t count) {
    const uintptr_t end = start + count * gr.block_size;
    for (;;) {
        const size_t index = index_after(gr, start);
        if (index > 0 && start < end_of(gr, gr.extents[index - 1])) return;
        if (index < gr.extent_count && end > gr.extents[index].start) return;
        const bool touches_left = index > 0 && end_of(gr, gr.extents[index - 1]) == start;
        const bool touches_right = index < gr.extent_count && gr.extents[index].start == end;
        const size_t regions = gr.regions + 1 - touches_left - touches_right;
        const size_t needed = std::max(gr.extent_count + 1, extents_needed(gr.blocks_out, regions));
        if (gr.capacity < needed) {
            if (!grow_table(gr, lock, needed)) return;
            continue;
        }
        insert_at(gr, index, {start, count, false});
        gr.regions = regions;
        merge_with_neighbours(gr, index);
        return;
    }
}

void free_block(GAM_Inst* arena, void* first, uint32_t count) {
    GrowableArena& gr = self(arena);
    const auto start = reinterpret_cast<uintptr_t>(first);
    if (count == 0 || start == 0 || (UINTPTR_MAX - start) / gr.block_size < count) return;
    Lock lock(gr.mutex);
    const size_t index = index_after(gr, start);
    if (index > 0 && start < end_of(gr, gr.extents[index - 1])) {
        // Only a piece of what is out can come back; anything else is refused whole.
        const Extent& holder = gr.extents[index - 1];
        const bool whole_blocks = (start - holder.start) % gr.block_size == 0;
        if (holder.out && whole_blocks && (end_of(gr, holder) - start) / gr.block_size >= count) {
            take_back(gr, index - 1, start, count);
        }
        return;
    }
    take_in(gr, lock, start, count);
}

void delete_arena(GAM_Inst* arena) {
    GrowableArena& gr = self(arena);
    GMM_Inst* allocator = gr.allocator;
    GMM_free(allocator, gr.extents);
    gr.~GrowableArena();
    GMM_free(allocator, &gr);
}

size_t get_block_size(GAM_Inst* arena) {
    return self(arena).block_size;
}

size_t blocks_out(GAM_Inst* arena) {
    GrowableArena& gr = self(arena);
    const Lock lock(gr.mutex);
    return gr.blocks_out;
}

size_t peak_bytes(GAM_Inst* arena) {
    GrowableArena& gr = self(arena);
    const Lock lock(gr.mutex);
    return gr.peak_blocks * gr.block_size;
}

bool integrity_check(GAM_Inst* arena) {
    GrowableArena& gr = self(arena);
    const Lock lock(gr.mutex);
    uint64_t out = 0;
    size_t regions = 0;
    for (size_t i = 0; i < gr.extent_count; ++i) {
        const Extent& extent = gr.extents[i];
        if (extent.blocks == 0) return false;
        if (extent.out) out += extent.blocks;
        if (i == 0 || end_of(gr, gr.extents[i - 1]) != extent.start) {
            ++regions;
            if (i > 0 && end_of(gr, gr.extents[i - 1]) > extent.start) return false;
        } else if (gr.extents[i - 1].out == extent.out) {
            return false;
        }
    }
    return out == gr.blocks_out && regions == gr.regions &&
           (gr.extent_count == 0 || gr.capacity >= extents_needed(gr.blocks_out, gr.regions));
}

}  // namespace

void GAM_gr_register_grow(GAM_Inst* arena, GAM_GrowFn grow, void* context) {
    if (!arena) return;
    GrowableArena& gr = self(arena);
    Lock lock(gr.mutex);
    gr.grow = grow;
    gr.grow_context = context;
}

GAM_Inst* GAM_new_gr(GMM_Inst* allocator, size_t block_size, const char* name) {
    if (!allocator || block_size == 0) return nullptr;
    void* memory = GMM_alloc(allocator, sizeof(GrowableArena));
    if (!memory) return nullptr;
    auto* gr = new (memory) GrowableArena{GAM_default_operations(), allocator, block_size};
    if (name) std::strncpy(gr->name, name, sizeof gr->name - 1);
    gr->Delete = delete_arena;
    gr->GetBlockSize = get_block_size;
    gr->AllocBlock = alloc_block;
    gr->FreeBlock = free_block;
    gr->DebugCurrentAllocCount = blocks_out;
    gr->DebugPeakMemUsage = peak_bytes;
    gr->DebugIntegrityCheck = integrity_check;
    return gr;
}

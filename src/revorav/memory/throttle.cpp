// The throttle caps what one user may hold of a shared arena. Its refusal is an ordinary "out of memory" for the
// allocator above it, which then asks its own minimise hook to make room, so a cache on a throttle trims itself
// instead of starving its neighbours.
#include <revorav/memory.h>

#include <algorithm>
#include <atomic>
#include <new>

namespace {

struct Throttle : GAM_Inst {
    GAM_Inst* parent;
    GMM_Inst* allocator;
    size_t limit;  // bytes, at least one block
    std::atomic<size_t> bytes_out{0};
};

Throttle& self(GAM_Inst* arena) {
    return *static_cast<Throttle*>(arena);
}

size_t get_block_size(GAM_Inst* arena) {
    GAM_Inst* parent = self(arena).parent;
    return parent->GetBlockSize(parent);
}

// Claims the bytes before asking the parent, so that two callers cannot both pass the limit.
bool claim(Throttle& throttle, size_t bytes) {
    size_t out = throttle.bytes_out.load(std::memory_order_relaxed);
    do {
        if (bytes > throttle.limit - std::min(out, throttle.limit)) return false;
    } while (!throttle.bytes_out.compare_exchange_weak(out, out + bytes, std::memory_order_relaxed));
    return true;
}

void release(Throttle& throttle, size_t bytes) {
    size_t out = throttle.bytes_out.load(std::memory_order_relaxed);
    while (!throttle.bytes_out.compare_exchange_weak(out, out - std::min(out, bytes), std::memory_order_relaxed)) {
    }
}

bool alloc_block(GAM_Inst* arena, void** first, uint32_t count, uint32_t channel, uint32_t flags) {
    Throttle& throttle = self(arena);
    const size_t block_size = get_block_size(arena);
    if (count == 0 || count > SIZE_MAX / block_size || !claim(throttle, count * block_size)) return false;
    if (throttle.parent->AllocBlock(throttle.parent, first, count, channel, flags)) return true;
    release(throttle, count * block_size);
    return false;
}

void free_block(GAM_Inst* arena, void* first, uint32_t count) {
    Throttle& throttle = self(arena);
    if (count == 0) return;
    release(throttle, count * get_block_size(arena));
    throttle.parent->FreeBlock(throttle.parent, first, count);
}

// Blocks still out belong to the parent, which gets them from whoever holds them.
void delete_throttle(GAM_Inst* arena) {
    Throttle& throttle = self(arena);
    GMM_Inst* allocator = throttle.allocator;
    throttle.~Throttle();
    GMM_free(allocator, &throttle);
}

size_t blocks_out(GAM_Inst* arena) {
    return self(arena).bytes_out.load(std::memory_order_relaxed) / get_block_size(arena);
}

}  // namespace

GAM_Inst* GAM_new_throttle(GAM_Inst* parent, GMM_Inst* allocator, size_t limit) {
    if (!parent || !allocator) return nullptr;
    const size_t block_size = parent->GetBlockSize(parent);
    if (block_size == 0) return nullptr;
    void* memory = GMM_alloc(allocator, sizeof(Throttle));
    if (!memory) return nullptr;
    auto* throttle = new (memory) Throttle{GAM_default_operations(), parent, allocator, std::max(limit, block_size)};
    throttle->Delete = delete_throttle;
    throttle->GetBlockSize = get_block_size;
    throttle->AllocBlock = alloc_block;
    throttle->FreeBlock = free_block;
    throttle->DebugCurrentAllocCount = blocks_out;
    return throttle;
}

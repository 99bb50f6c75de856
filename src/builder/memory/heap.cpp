// Best-fit chunk managers for the heaps and images: free space as chunk records in a skip list by size, merged with
// their neighbours, and a request takes the smallest free chunk that fits or a new block. Large free chunks carry their
// own record, so splitting and merging on the hot path allocate nothing.
#include "builder/memory/instance.h"
#include "revorav/support/numeric.h"
#include "revorav/support/skip_list.h"

#include <algorithm>
#include <new>

namespace {

// Hands out byte ranges from blocks and keeps two views of them: each block's chunks in address
// order, and skip lists of free space by size, allocations by address and protected ranges by
// asked size. A request goes through find_free, then takes either the quick cut in cut_front or
// the long road, which removes the chunk, records the allocation if needed and lists the rest.
// Giving back ends in free_list_add. Both views, free_total and the block's used count must change
// together. Kinds other than the best-fit ones go to the channel functions.
constexpr uint64_t kLargestRecord = revorav::skip_list_node_size<kwvm2_Chunk>(GUT_SKIP_LIST_LEVELS);
// Bytes after an allocation worth holding its record inline.
constexpr uint64_t kInlineRecordRoom = 103;

bool is_best_fit(const kwvm2_ChunkManager& m) {
    return m.kind == ChunkManagerKind::best_fit || m.kind == ChunkManagerKind::best_fit_with_free;
}

// A plain request of `rounded` bytes is cut from the front of `chunk` when the chunk keeps its own record and the
// rest stays at least as large as the piece: the rest then keeps its place in size order, since every chunk before it
// in that order is smaller than the request.
bool cuts_from_front(const kwvm2_Chunk& chunk, uint64_t rounded) {
    // The subtractions need chunk.size >= rounded, which the callers see to first. The record lies
    // in the last kLargestRecord bytes, so the rest must still cover it. As for order, 4096 bytes
    // can lose 1024, since 3072 remain, but not 2560, since the 1536 left might belong before
    // another chunk.
    return chunk.own_record && chunk.size - rounded >= kLargestRecord && chunk.size - rounded >= rounded;
}

}  // namespace

// Builds a record at `place` if `room` holds the node, otherwise in memory from the instance
// allocator. The callback clears `place` in the second case, so own_record comes out false and
// drop_record knows to free it. Null means that the allocator failed.
kwvm2_Chunk* kwvm2_ChunkManager::new_record(uint8_t* place, uint64_t room) {
    auto allocate = [&](size_t bytes) -> void* {
        if (place && room >= bytes) return place;
        place = nullptr;
        return GMM_alloc(instance->instance_allocator, bytes);
    };
    auto* chunk = revorav::GUT_create_int_skip_list_node<kwvm2_Chunk>(allocate, 0, serial);
    if (chunk) chunk->own_record = place != nullptr;
    return chunk;
}

void kwvm2_ChunkManager::drop_record(kwvm2_Chunk* chunk) {
    // A record inside its own chunk never came from the allocator, so it must not be freed there.
    if (!chunk->own_record) GMM_free(instance->instance_allocator, chunk);
}

// Lists a range as free, merged with free neighbours that touch it. Adding 0x400 bytes at 0x1000
// between a free 0x400 at 0xc00 and a free 0xc00 at 0x1400 gives one chunk of 0x1400 at 0xc00. The
// used count is the caller's to adjust, also when this returns false.
bool kwvm2_ChunkManager::free_list_add(uint8_t* start, uint64_t size, kwvm2_Block* block, kwvm2_Chunk* previous,
                                       kwvm2_Chunk* next) {
    ChunkList& chunks = block->chunks;
    if (next && next->kind == kwvm2_Chunk::free_ && next->start == start + size) {
        size += next->size;
        free_list_remove(next);
    }
    if (previous && previous->kind == kwvm2_Chunk::free_ && previous->start + previous->size == start) {
        // Read before the removal, which may free the record; the merged chunk is linked behind
        // this one.
        kwvm2_Chunk* before = ChunkList::previous(previous);
        start = previous->start;
        size += previous->size;
        free_list_remove(previous);
        previous = before;
    }
    // A large chunk keeps its record in its last bytes, so that cutting allocations from its front leaves the record
    // where it is.
    kwvm2_Chunk* chunk = new_record(size >= kLargestRecord ? start + size - kLargestRecord : nullptr, kLargestRecord);
    if (!chunk) {
        kwvm2_set_error(instance, KWVM2_NO_MEMORY);
        return false;
    }
    chunk->key = size;
    chunk->kind = kwvm2_Chunk::free_;
    chunk->start = start;
    chunk->size = size;
    chunk->block = block;
    // Null when the caller names no neighbour or when the merge took the block's first chunk, so
    // the place is looked up by address.
    if (!previous) {
        // In address order.
        kwvm2_Chunk* after = chunks.front();
        while (after && after->start < start) after = ChunkList::next(after);
        chunks.insert_before(after, chunk);
    } else {
        chunks.insert_before(ChunkList::next(previous), chunk);
    }
    revorav::GUT_insert_int_skip_list_node(free_chunks, chunk);
    free_total += size;
    // The new chunk may fit better than the hint. If a 4096-byte hint was found for 256, a new
    // 512-byte chunk must win the next request for 256.
    fit_hint = nullptr;
    return true;
}

// Unlinks the chunk from both lists, then drops its record. The pointer is dead afterwards, so
// callers first copy what they need from it.
void kwvm2_ChunkManager::free_list_remove(kwvm2_Chunk* chunk) {
    chunk->block->chunks.remove(chunk);
    revorav::skip_list_remove(free_chunks, chunk);
    free_total -= chunk->size;
    drop_record(chunk);
    fit_hint = nullptr;
}

// The first free chunk in size order that is not smaller than `size`. Runs of small requests cut from one large
// chunk, which the hint then gives without a search.
kwvm2_Chunk* kwvm2_ChunkManager::first_fit(uint64_t size) {
    // Chunks before the hint in size order are all smaller than fit_hint_floor, so a size from the
    // floor up to the hint's own size has the hint as its first fit. Below the floor, one of those
    // smaller chunks may do, and a search is needed.
    if (fit_hint && size >= fit_hint_floor && fit_hint->size >= size) return fit_hint;
    auto* chunk = revorav::skip_list_lower_bound<kwvm2_Chunk>(free_chunks, size);
    if (chunk) {
        // Reaching the same chunk for a smaller size widens the hint's range: a floor of 512
        // becomes 128 after a search for 128. Another chunk starts with its own floor.
        fit_hint_floor = chunk == fit_hint ? std::min(fit_hint_floor, size) : size;
        fit_hint = chunk;
    }
    return chunk;
}

kwvm2_Chunk* kwvm2_ChunkManager::find_free(uint64_t size, uint64_t alignment) {
    if (free_total < size) return nullptr;
    auto* chunk = first_fit(size);
    if (alignment < 2) return chunk;
    for (; chunk; chunk = chunk->next) {
        // The distance to the next aligned address, for a power-of-two alignment: a start of
        // 0x1010 at alignment 0x100 needs 0xf0 bytes. A chunk that falls short is followed by ones
        // at least as large, so the walk goes on.
        const uint64_t padding = (0 - reinterpret_cast<uintptr_t>(chunk->start)) & (alignment - 1);
        if (chunk->size >= size + padding) return chunk;
    }
    return nullptr;
}

// Links a record into the block's address order and the matching skip list. A plain allocation of
// a best_fit manager gets none and still returns true, which is why free and truncate can't serve
// that kind. On false nothing has been linked or counted.
bool kwvm2_ChunkManager::record_allocation(kwvm2_Block* block, uint8_t* start, uint64_t covered, uint8_t* result,
                                           uint64_t asked, bool protect, kwvm2_Chunk* before, uint64_t room_after) {
    const bool keeps_records = kind == ChunkManagerKind::best_fit_with_free;
    if (!protect && !keeps_records) return true;
    // The record may sit right behind the allocation. This is a first test of the room; new_record
    // compares it with the node's real size and falls back to the allocator.
    const bool inline_record = !protect && inline_records && room_after > kInlineRecordRoom + kHeapGranule;
    kwvm2_Chunk* chunk = new_record(inline_record ? start + covered : nullptr, room_after);
    if (!chunk) return false;
    chunk->kind = protect ? kwvm2_Chunk::protected_ : kwvm2_Chunk::allocated;
    // unprotect looks a chunk up by the amount asked, as protect returns no address; free and
    // truncate look one up by the address handed out.
    chunk->key = protect ? asked : reinterpret_cast<uintptr_t>(result);
    chunk->start = start;
    chunk->size = covered;
    chunk->block = block;
    chunk->address = result;
    chunk->asked = asked;
    block->chunks.insert_before(before ? ChunkList::next(before) : block->chunks.front(), chunk);
    revorav::GUT_insert_int_skip_list_node(protect ? protected_chunks : allocated_chunks, chunk);
    if (protect) ++block->lock_count;
    return true;
}

void kwvm2_ChunkManager::forget(kwvm2_Chunk* chunk) {
    chunk->block->chunks.remove(chunk);
    if (chunk->kind == kwvm2_Chunk::protected_) {
        revorav::skip_list_remove(protected_chunks, chunk);
        --chunk->block->lock_count;
    } else {
        revorav::skip_list_remove(allocated_chunks, chunk);
    }
    drop_record(chunk);
}

void* kwvm2_ChunkManager::best_fit_alloc(uint64_t size, KWVM2_AllocRequest& request) {
    uint64_t alignment = (request.flags & KWVM2_REQ_ALIGNMENT) && request.alignment >= 2 ? request.alignment : 1;
    if (alignment == 1) request.flags &= ~KWVM2_REQ_ALIGNMENT;
    alignment = std::max(alignment, kHeapGranule);
    if (size == 0 || size > UINT32_MAX * uint64_t{64}) {
        kwvm2_set_error(instance, KWVM2_NO_MEMORY);
        return nullptr;
    }
    const uint64_t rounded = revorav::round_up(size, kHeapGranule);

    kwvm2_Block* block = nullptr;
    uint8_t* start = nullptr;
    uint64_t chunk_size = 0;
    kwvm2_Chunk* previous = nullptr;
    kwvm2_Chunk* next = nullptr;
    if (kwvm2_Chunk* chunk = find_free(rounded, alignment)) {
        // This road makes no record and leaves the chunk in its lists. kwvm2_block_add_used must
        // be the last test, since it raises the block's count and a test failing after it would
        // leave the count too high.
        if (alignment == kHeapGranule && !(request.flags & KWVM2_REQ_PROTECTED) && kind == ChunkManagerKind::best_fit &&
            cuts_from_front(*chunk, rounded) && kwvm2_block_add_used(*chunk->block, rounded)) {
            // The hot road.
            if (request.flags & KWVM2_REQ_BLOCK) request.block = chunk->block;
            return cut_front(*chunk, rounded);
        }
        // Copied now because free_list_remove may free the record. The neighbours are needed to
        // link the rest, or the whole chunk on failure, at the same place.
        block = chunk->block;
        start = chunk->start;
        chunk_size = chunk->size;
        previous = ChunkList::previous(chunk);
        next = ChunkList::next(chunk);
        free_list_remove(chunk);
    } else {
        // Leaves room for the worst padding: with rounded 0x1000 and alignment 0x100 it asks for
        // 0x10ff bytes, so the result fits wherever the block begins.
        block = blocks->alloc(rounded + alignment - 1);
        if (!block) {
            kwvm2_set_error(instance, KWVM2_NO_MEMORY);
            return nullptr;
        }
        start = block->host;
        chunk_size = block->bytes();
    }

    uint8_t* result = revorav::align_up(start, alignment);
    // Padding counts as used with the allocation. A start of 0x1010, alignment 0x100 and rounded
    // 0x200 give a result of 0x1100 and a covered size of 0x2f0.
    const uint64_t covered = static_cast<uint64_t>(result - start) + rounded;
    // Relists the chunk, or frees the block if nothing in it is in use. It tests block->used, so
    // bytes already counted must be taken off before the call.
    auto give_back = [&] {
        if (block->used == 0 && blocks->block_free_allowed(*block)) {
            blocks->block_free(block);
        } else {
            (void)free_list_add(start, chunk_size, block, previous, next);
        }
        kwvm2_set_error(instance, KWVM2_NO_MEMORY);
        return nullptr;
    };
    if (covered > chunk_size || !kwvm2_block_add_used(*block, covered)) return give_back();
    if (request.flags & KWVM2_REQ_BLOCK) request.block = block;

    const bool protect = request.flags & KWVM2_REQ_PROTECTED;
    if (!record_allocation(block, start, covered, result, size, protect, previous, chunk_size - covered)) {
        block->used -= covered;
        return give_back();
    }
    // The rest is to be linked behind this chunk. record_allocation put a new record directly
    // after `previous`, or at the front, so it is picked up from there.
    kwvm2_Chunk* record = previous;
    if (protect || kind == ChunkManagerKind::best_fit_with_free)
        record = previous ? ChunkList::next(previous) : block->chunks.front();

    if (block->used == block->bytes()) {
        (void)kwvm2_block_set_full(*block, 0);
        return result;
    }
    if (covered == chunk_size) return result;
    uint8_t* rest = start + covered;
    uint64_t rest_size = chunk_size - covered;
    if (record && record->kind == kwvm2_Chunk::allocated && record->own_record) {
        // The allocation's record took the first bytes after it.
        rest += kLargestRecord;
        rest_size -= kLargestRecord;
        block->used += kLargestRecord;
    }
    if (rest_size > 0 && !free_list_add(rest, rest_size, block, record, next)) {
        // A record other than `previous` was made by this call and has to go. The bytes taken off
        // next are the covered ones plus those of an inline record.
        if (record && record != previous) forget(record);
        (void)kwvm2_block_subtract_used(*block, chunk_size - rest_size);
        if (block->used == 0 && blocks->block_free_allowed(*block)) blocks->block_free(block);
        kwvm2_set_error(instance, KWVM2_NO_MEMORY);
        return nullptr;
    }
    return result;
}

// The hot road of best_fit_alloc where find_free gives the hint: first_fit's own test, and find_free's for padding,
// which a chunk start on the granule needs none of.
void* kwvm2_ChunkManager::alloc_from_hint(uint64_t size) {
    // These tests set no error: null here says that the quick road does not apply, not that memory
    // is out.
    if (kind != ChunkManagerKind::best_fit || size == 0 || size > UINT32_MAX * uint64_t{64}) return nullptr;
    const uint64_t rounded = revorav::round_up(size, kHeapGranule);
    kwvm2_Chunk* const chunk = fit_hint;
    if (free_total < rounded || !chunk || rounded < fit_hint_floor || chunk->size < rounded) return nullptr;
    if (reinterpret_cast<uintptr_t>(chunk->start) % kHeapGranule != 0 || !cuts_from_front(*chunk, rounded))
        return nullptr;
    if (!kwvm2_block_add_used(*chunk->block, rounded)) return nullptr;
    return cut_front(*chunk, rounded);
}

// Cuts `rounded` bytes, already counted as used in the chunk's block, from the front of a free chunk that
// cuts_from_front allows; the rest keeps its record and its place in size order.
uint8_t* kwvm2_ChunkManager::cut_front(kwvm2_Chunk& chunk, uint64_t rounded) {
    uint8_t* result = chunk.start;
    chunk.start += rounded;
    chunk.size -= rounded;
    // The key changes without relinking, because the rest still sorts where the chunk did. Cutting
    // 0x400 from 0x8000 bytes at 0x10000 leaves 0x7c00 at 0x10400; the end stays at 0x18000, and
    // the record before it does not move.
    chunk.key = chunk.size;
    free_total -= rounded;
    return result;
}

void kwvm2_ChunkManager::free(void* address) {
    // A best_fit manager has no record to tell a plain allocation's size, so it reports the call
    // as unsupported. Other kinds return quietly, as does an unknown address below.
    if (kind != ChunkManagerKind::best_fit_with_free) {
        if (kind == ChunkManagerKind::best_fit) kwvm2_set_error(instance, KWVM2_UNSUPPORTED);
        return;
    }
    auto* chunk =
        revorav::GUT_find_int_skip_list_node<kwvm2_Chunk>(allocated_chunks, reinterpret_cast<uintptr_t>(address));
    if (!chunk) return;
    kwvm2_Block* block = chunk->block;
    uint8_t* start = chunk->start;
    uint64_t size = chunk->size;
    // The inline record was counted as used with its allocation, so both become free together.
    if (chunk->own_record) size += kLargestRecord;
    kwvm2_Chunk* previous = ChunkList::previous(chunk);
    kwvm2_Chunk* next = ChunkList::next(chunk);
    forget(chunk);
    if (!kwvm2_block_subtract_used(*block, size)) {
        (void)release_free_block(*block, 1u << kwvm2_Chunk::free_);
        return;
    }
    // The block's records must leave the lists before the block goes, as they point into it and
    // may lie in it. Mask 7 has the bits of kind values 0 to 2.
    if (block->used == 0 && blocks->block_free_allowed(*block)) {
        (void)release_free_block(*block, 7);
        blocks->block_free(block);
        return;
    }
    // A range that could not be listed counts as used again, since no request can find it.
    if (!free_list_add(start, size, block, previous, next)) block->used += size;
}

bool kwvm2_ChunkManager::truncate(void* address, uint64_t, uint64_t new_size) {
    if (kind != ChunkManagerKind::best_fit_with_free) {
        if (kind == ChunkManagerKind::best_fit) kwvm2_set_error(instance, KWVM2_UNSUPPORTED);
        return false;
    }
    auto* chunk =
        revorav::GUT_find_int_skip_list_node<kwvm2_Chunk>(allocated_chunks, reinterpret_cast<uintptr_t>(address));
    // An inline record lies directly behind the allocation, so the tail could not join the free
    // space after it.
    if (!chunk || new_size == 0 || chunk->own_record) return false;
    const uint64_t padding = static_cast<uint64_t>(chunk->address - chunk->start);
    // The padding in front stays. With 0xf0 of padding and a new size that rounds to 0x100, a
    // chunk of 0x2f0 keeps 0x1f0 and frees 0x100.
    const uint64_t covered = padding + revorav::round_up(new_size, kHeapGranule);
    if (covered > chunk->size) return false;
    kwvm2_Block* block = chunk->block;
    const uint64_t freed = chunk->size - covered;
    // Done before the chunk changes, so a refusal leaves it whole.
    if (!kwvm2_block_subtract_used(*block, freed)) return false;
    chunk->asked = new_size;
    chunk->size = covered;
    if (freed == 0) return true;

    if (block->used == covered && chunk->start == block->host) {
        // Only this allocation is left: give the whole pages after it back. The block's free chunks lie in those
        // pages, so their records go first.
        (void)release_free_block(*block, 1u << kwvm2_Chunk::free_);
        (void)kwvm2_block_truncate(*block, covered);
        const uint64_t end = block->bytes();
        if (covered == end) return true;
        if (!free_list_add(chunk->start + covered, end - covered, block, chunk, nullptr)) block->used += end - covered;
        return true;
    }
    if (!free_list_add(chunk->start + covered, freed, block, chunk, ChunkList::next(chunk))) block->used += freed;
    return true;
}

// Drops the block's records whose kind has its bit in `kind_mask`. The block and its used count
// stay as they are, for the callers to deal with.
bool kwvm2_ChunkManager::release_free_block(kwvm2_Block& block, uint32_t kind_mask) {
    if (!is_best_fit(*this)) {
        kwvm2_set_error(instance, KWVM2_UNSUPPORTED);
        return false;
    }
    for (kwvm2_Chunk& chunk : block.chunks) {
        if (!(kind_mask & (1u << chunk.kind))) continue;
        if (chunk.kind == kwvm2_Chunk::free_) {
            free_list_remove(&chunk);
        } else {
            forget(&chunk);
        }
    }
    return true;
}

// Each step unlinks the first chunk of a list, so the loops end. Inline records lie in block
// memory, so the blocks must still exist here; their used counts are not lowered.
void kwvm2_ChunkManager::release_chunk_records() {
    auto drain = [&](GUT_SkipList& list) {
        while (auto* chunk = revorav::skip_list_first<kwvm2_Chunk>(list)) {
            if (chunk->kind == kwvm2_Chunk::free_) {
                free_list_remove(chunk);
            } else {
                forget(chunk);
            }
        }
        list = {};
    };
    drain(allocated_chunks);
    drain(free_chunks);
    drain(protected_chunks);
    free_total = 0;
    fit_hint = nullptr;
}

// Sets space aside as an allocation whose address is dropped. unprotect must name the same amount,
// as asked and not as rounded, to find it.
bool kwvm2_ChunkManager::protect(uint64_t amount, uint64_t alignment) {
    KWVM2_AllocRequest request;
    request.flags = KWVM2_REQ_PROTECTED;
    if (alignment > 1) {
        request.flags |= KWVM2_REQ_ALIGNMENT;
        request.alignment = alignment;
    }
    return best_fit_alloc(amount, request) != nullptr;
}

bool kwvm2_ChunkManager::unprotect(uint64_t amount, uint64_t alignment) {
    auto* chunk = revorav::GUT_find_int_skip_list_node<kwvm2_Chunk>(protected_chunks, amount);
    // Several protected chunks may share an amount. With alignment 0x1000, one at 0x1100 is passed
    // over and one at 0x2000 is taken; the walk ends when the key changes.
    while (chunk && alignment > 1 && (reinterpret_cast<uintptr_t>(chunk->address) & (alignment - 1)))
        chunk = chunk->next && chunk->next->key == amount ? chunk->next : nullptr;
    if (!chunk) {
        kwvm2_set_error(instance, KWVM2_UNSUPPORTED);
        return false;
    }
    kwvm2_Block* block = chunk->block;
    uint8_t* start = chunk->start;
    const uint64_t size = chunk->size;
    kwvm2_Chunk* previous = ChunkList::previous(chunk);
    kwvm2_Chunk* next = ChunkList::next(chunk);
    forget(chunk);
    (void)kwvm2_block_subtract_used(*block, size);
    // Unlike free, this keeps a block that is now empty and lists its space for later requests.
    if (!free_list_add(start, size, block, previous, next)) {
        block->used += size;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// What every chunk manager answers; the buckets are in slot_table.cpp.

void* kwvm2_ChunkManager::alloc_ex(uint64_t size, KWVM2_AllocRequest& request) {
    switch (kind) {
        case ChunkManagerKind::best_fit:
        case ChunkManagerKind::best_fit_with_free: return best_fit_alloc(size, request);
        case ChunkManagerKind::slot: return channel_alloc(0, size, request);
        case ChunkManagerKind::level_list:
            if (!(request.flags & KWVM2_REQ_CHANNEL) || request.channel >= kChannels) return nullptr;
            return channel_alloc(static_cast<uint32_t>(request.channel), size, request);
    }
    return nullptr;
}

void kwvm2_ChunkManager::release_all() {
    if (is_best_fit(*this)) {
        release_chunk_records();
        return;
    }
    for (Channel& channel : channels) channel = {};
}

bool kwvm2_ChunkManager::close() {
    if (is_best_fit(*this)) {
        release_chunk_records();
        return true;
    }
    const uint32_t count = kind == ChunkManagerKind::level_list ? kChannels : 1;
    for (uint32_t channel = 0; channel < count; ++channel)
        channel_close(channel, type->id != KWVM2_MT_TRANSIENT_BLOCKS);
    return true;
}

bool kwvm2_ChunkManager::extended_function(KWVM2_ExtendedOp& op) {
    if (is_best_fit(*this)) {
        if (op.operation == KWVM2_EXT_PROTECT) return protect(op.amount, op.alignment);
        if (op.operation == KWVM2_EXT_UNPROTECT) return unprotect(op.amount, op.alignment);
        return false;
    }
    switch (op.operation) {
        case KWVM2_EXT_SET_SLOT_SIZE: slot_size = op.amount; return true;
        case KWVM2_EXT_SET_MAXIMUM: maximum_slots = op.amount; return true;
        case KWVM2_EXT_GET_SLOT_SIZE: op.amount = slot_size; return true;
        case KWVM2_EXT_PROTECT:
        case KWVM2_EXT_UNPROTECT: {
            if (kind != ChunkManagerKind::slot && kind != ChunkManagerKind::level_list) break;
            // The amount counts slots here: 3 slots of 256 bytes make a change of 768, or -768 for
            // unprotect.
            const auto magnitude = static_cast<int64_t>(static_cast<uint32_t>(op.amount * slot_size));
            const int64_t change = op.operation == KWVM2_EXT_PROTECT ? magnitude : -magnitude;
            if (reserved_bytes + change < 1 && reserved_bytes == 0) return true;
            if (!blocks->reserve(change)) return false;
            reserved_bytes += change;
            return true;
        }
        default: break;
    }
    kwvm2_set_error(instance, KWVM2_UNSUPPORTED);
    return false;
}

kwvm2_ChunkManager* kwvm2_chunk_manager_new(KWVM2_Instance* instance, kwvm2_BlockManager* blocks,
                                            const kwvm2_MemoryTypeDescriptor& type) {
    auto* manager =
        static_cast<kwvm2_ChunkManager*>(GMM_alloc(instance->instance_allocator, sizeof(kwvm2_ChunkManager)));
    if (!manager) return nullptr;
    new (manager) kwvm2_ChunkManager{};
    manager->kind = type.chunk_manager;
    manager->instance = instance;
    manager->blocks = blocks;
    manager->type = &type;
    // Copied, so that extended_function changes them for this manager alone. `type` stays a
    // pointer, so the descriptor must outlive the manager.
    manager->slot_size = type.slot_size;
    manager->maximum_slots = type.maximum_slots;
    return manager;
}

void kwvm2_chunk_manager_delete(KWVM2_Instance* instance, kwvm2_ChunkManager* manager) {
    if (!manager) return;
    (void)manager->close();
    GMM_free(instance->instance_allocator, manager);
}

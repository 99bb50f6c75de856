// The allocator of each memory type and its block manager. Blocks move free -> in use -> full (or conditionally full)
// -> handed on as they fill; completion closes every block in use and gives back the free ones.
#include "builder/memory/instance.h"

#include <algorithm>
#include <initializer_list>
#include <new>

namespace {

using ListKind = kwvm2_BlockList::Kind;

// The fill of a block's last page, in percent.
uint32_t last_page_fill(const kwvm2_Block& block, uint64_t base) {
    // The result lies between 0 and 99, so the narrow cast loses nothing. With a base of 65536 and
    // 98304 bytes used, 32768 bytes lie on the last page, which gives 50.
    return static_cast<uint8_t>((block.used % base) * 100 / base);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Block managers

kwvm2_BlockList* kwvm2_BlockManager::full_list(uint32_t channel) const {
    // Only a level list manager looks at `channel`, and a channel out of range gives null there.
    // The other kinds have one full list and ignore the argument.
    if (kind == BlockManagerKind::level_list) return channel < kChannels ? channel_lists[channel] : nullptr;
    return full;
}

// Builds the lists this kind needs, all or none: if one cannot be made, delete_lists takes down
// those already made and is handed null for the rest. It reads `source`, `type` and `mark_ready`,
// so these must be set before open is called.
bool kwvm2_BlockManager::create_lists() {
    const bool shared_free = kind == BlockManagerKind::image || kind == BlockManagerKind::instruction;
    free_list = kwvm2_list_new(instance, shared_free ? ListKind::shared : ListKind::free, KWVM2_LIST_FREE, this, source,
                               type->class_free);
    in_use = kwvm2_list_new(instance, ListKind::ordered, KWVM2_LIST_IN_USE, this, source, type->class_in_use);
    full = kwvm2_list_new(instance, ListKind::ordered, KWVM2_LIST_FULL, this, source, type->class_in_use);
    // Without `mark_ready`, the ready list and the full list are the same object. Code that
    // deletes, counts or exports both compares the two pointers first, or it would handle that
    // list twice.
    full_ready = full;
    bool made = free_list && in_use && full;
    if (made && mark_ready) {
        full_ready =
            kwvm2_list_new(instance, ListKind::ordered, KWVM2_LIST_FULL_READY, this, source, type->class_in_use);
        made = full_ready != nullptr;
    }
    if (made && kind == BlockManagerKind::image) {
        second_shared = kwvm2_list_new(instance, ListKind::shared, KWVM2_LIST_FREE, this,
                                       instance->sources[KWVM2_SOURCE_NULL], type->class_free);
        made = second_shared != nullptr;
    }
    if (made && kind == BlockManagerKind::level_list) {
        // Channel 0 shares the ordinary full list, which is why the loops over channel lists in
        // this manager that delete, free or export start at 1.
        channel_lists[0] = full;
        for (uint32_t channel = 1; made && channel < kChannels; ++channel) {
            channel_lists[channel] =
                kwvm2_list_new(instance, ListKind::ordered, KWVM2_LIST_CHANNEL, this, source, type->class_in_use);
            made = channel_lists[channel] != nullptr;
        }
    }
    if (!made) delete_lists();
    return made;
}

void kwvm2_BlockManager::delete_lists() {
    if (kind == BlockManagerKind::level_list) {
        for (uint32_t channel = 1; channel < kChannels; ++channel) kwvm2_list_delete(instance, channel_lists[channel]);
    }
    kwvm2_list_delete(instance, second_shared);
    // The comparison needs `full` as it was, so this comes before `full` is deleted; an aliased
    // ready list goes with `full` on the next line.
    if (full_ready != full) kwvm2_list_delete(instance, full_ready);
    kwvm2_list_delete(instance, full);
    kwvm2_list_delete(instance, in_use);
    kwvm2_list_delete(instance, free_list);
    free_list = in_use = full = full_ready = second_shared = nullptr;
    for (kwvm2_BlockList*& list : channel_lists) list = nullptr;
}

// Makes the manager ready for use. On failure no list and no held block is left, so the caller
// need only free the record itself. `base_size` is the divisor in all page counts and must be set
// before any of them is made.
bool kwvm2_BlockManager::open() {
    reserved = 0;
    base_size = source->base_block_size;
    slot_size = type->slot_size;
    if (!create_lists()) return false;
    if (kind == BlockManagerKind::instruction) {
        // Two spare pages held back until the first instruction block is wanted.
        held = in_use->source->new_block(2, VELK_BLOCK_CLASS_DATA);
        if (!held) {
            delete_lists();
            return false;
        }
    }
    return true;
}

// The held block is on none of the lists, so deleting them would not give it back; it goes to its
// own source first.
void kwvm2_BlockManager::close() {
    if (held) {
        held->source->delete_block(held);
        held = nullptr;
    }
    delete_lists();
}

// Empties the lists but keeps them, unlike close, so the manager can serve further requests. The
// held pages are not taken again afterwards; alloc copes with their absence.
void kwvm2_BlockManager::give_back_everything() {
    if (held) {
        held->source->delete_block(held);
        held = nullptr;
    }
    for (kwvm2_BlockList* list : {free_list, in_use, full, full_ready, second_shared})
        if (list) list->free_all();
    if (kind == BlockManagerKind::level_list)
        for (uint32_t channel = 1; channel < kChannels; ++channel) channel_lists[channel]->free_all();
}

// Rounds up to whole pages without adding to `bytes` first, which could overflow. With 4096-byte
// pages, 0 bytes need 0 pages, 4096 need 1 and 4097 need 2.
uint32_t kwvm2_BlockManager::pages_for_reservation(uint64_t bytes) const {
    return static_cast<uint32_t>(bytes / base_size + (bytes % base_size != 0));
}

// The unit of `amount` depends on the kind: bytes for base and image managers, slots for the
// others. With 4096-byte pages and 64-byte slots, 65 slots give 1 + 1 = 2 pages; 64 slots, which
// would just fit one page, also give 2.
uint32_t kwvm2_BlockManager::pages_for_allocation(uint64_t amount) const {
    if (kind == BlockManagerKind::base || kind == BlockManagerKind::image) return pages_for_reservation(amount);
    // A count of slots. Testing the count rather than the bytes only ever adds a page.
    return static_cast<uint32_t>(amount * slot_size / base_size + (amount % base_size != 0));
}

// Gives a block on the in-use list with room for `amount`, in the unit pages_for_allocation takes,
// or null. A request for nothing gives null as well, so null does not by itself mean that memory
// ran out.
kwvm2_Block* kwvm2_BlockManager::alloc(uint64_t amount) {
    const uint32_t pages = pages_for_allocation(amount);
    if (pages == 0) return nullptr;
    if (kind == BlockManagerKind::image) return in_use->alloc(pages);
    if (kind == BlockManagerKind::instruction) {
        // The held pages go back to their source before anything else is asked for, so that the
        // request below can draw on them. This happens once; later calls find `held` null.
        if (held) {
            held->source->delete_block(held);
            held = nullptr;
        }
        (void)allocator->mark_full(true);
        // A reservation sits on the free list in the spare class; trade it for a fresh block of the in-use class.
        if (kwvm2_Block* reserved_block = free_list->search(pages)) {
            // The page count is read before the free, after which the record must not be touched.
            // If 5 pages were reserved and 2 are wanted, all 5 are freed, 3 are reserved again,
            // and the in-use list then allocates 2.
            const uint32_t had = reserved_block->pages;
            (void)free_list->free(reserved_block);
            if (had > pages) (void)free_list->alloc(had - pages);
        }
        return in_use->alloc(pages);
    }
    // Reserved pages are used up before new ones are asked for. If the in-use list cannot take the
    // block, it goes back to the free list and a new block is tried instead.
    if (kwvm2_Block* block = free_list->search(pages)) {
        if (in_use->add(block, BlockState::in_use)) return block;
        (void)free_list->add(block, BlockState::free);
    }
    return in_use->alloc(pages);
}

// Puts a new block on the free list whatever is already there, and leaves `reserved` alone. The
// next call to reserve still sees its pages, since it compares against the page count of the whole
// free list.
kwvm2_Block* kwvm2_BlockManager::reserve_ex(uint64_t bytes) {
    kwvm2_Block* block = free_list->alloc(pages_for_reservation(bytes));
    if (block && kind == BlockManagerKind::image && instance->reusable_arena && !instance->hardware) {
        // Reserved image memory serves working memory until the image wants it.
        instance->reusable_arena->FreeBlock(instance->reusable_arena, block->host, block->pages);
    }
    return block;
}

// Keeps a running total of reserved bytes and fits the free list to it. `change` is negative when
// a reservation is given back, and a total below zero counts as none. Only the shortfall is
// allocated: with 4096-byte pages, a total of 10000 and 2 pages on the list, one more page is
// asked for.
bool kwvm2_BlockManager::reserve(int64_t change) {
    const int64_t before = reserved;
    reserved += change;
    const uint32_t have = free_list->pages;
    uint32_t wanted = pages_for_reservation(reserved > 0 ? static_cast<uint64_t>(reserved) : 0);
    if (wanted > have) {
        if (kwvm2_Block* block = free_list->alloc(wanted - have)) {
            // New pages bring their own overhead, which is added to the total, so the total can
            // grow by more than `change`.
            reserved += int64_t{block->pages} * type->overhead;
            return true;
        }
        // A second try with one overhead less, which may save a page. With 4096-byte pages, an
        // overhead of 16 and one page on the list, a total of 4100 wants 2 pages, but 4084 fits
        // the one already there.
        if (type->overhead > 0) {
            const int64_t less = reserved - type->overhead;
            wanted = pages_for_reservation(less > 0 ? static_cast<uint64_t>(less) : 0);
            if (wanted <= have) return true;
            if (free_list->alloc(wanted - have)) return true;
        }
        // A refused reservation changes nothing, so that giving it back later cannot need a block.
        reserved = before;
        return false;
    }
    if (wanted < have) {
        const uint32_t surplus = have - wanted;
        if (kwvm2_Block* block = free_list->search(surplus)) {
            (void)free_list->free(block);
        } else if (surplus > 1) {
            // No single block was found for the surplus, so it is shed a page a round: the block
            // found is freed whole and a block one page smaller takes its place, 4 pages becoming
            // 3.
            for (uint32_t i = 0; i < surplus; ++i) {
                kwvm2_Block* smallest = free_list->search(1);
                if (!smallest) break;
                const uint32_t had = smallest->pages;
                (void)free_list->free(smallest);
                if (had > 1) (void)free_list->alloc(had - 1);
            }
        }
    }
    // Giving back does not fail: surplus pages that could not be shed stay on the free list and
    // count towards the next reservation.
    return true;
}

// Frees in-use blocks that hold nothing, are not linked into the page table and are not locked.
// Blocks leave the list during the visit, so the visit must allow for the current block going
// away.
bool kwvm2_BlockManager::release_unused_in_use() {
    return in_use->visit([&](kwvm2_Block* block) {
        if (block->used == 0 && !block->linked && block->lock_count == 0 && block_free_allowed(*block)) {
            if (chunks->is_best_fit_kind()) (void)chunks->release_free_block(*block, 7);
            (void)block_free(block);
        }
        return true;
    });
}

// Closes the manager's blocks at the end of the work. A level list manager closes nothing here and
// only reports whether its in-use list is already empty.
bool kwvm2_BlockManager::complete() {
    if (kind == BlockManagerKind::level_list) return in_use->pages == 0;
    if (in_use->pages > 0) {
        (void)release_unused_in_use();
        // Unused blocks are released first, since a linked block can no longer be freed. Each
        // block left is linked and then closed as plainly full, and the first failure stops the
        // visit. The locks on the full list are cleared afterwards, so that mark_full no longer
        // passes those blocks over.
        const bool closed = in_use->visit([&](kwvm2_Block* block) {
            return kwvm2_page_table_link(instance->page_table, *block) && block_full(block, 0, true);
        });
        if (!closed) return false;
        (void)full->visit([](kwvm2_Block* block) {
            block->lock_count = 0;
            return true;
        });
    }
    // Image blocks stay on the free list, because export_blocks moves them on with the rest.
    if (type->id != KWVM2_MT_IMAGES) {
        (void)free_list->visit([&](kwvm2_Block* block) { return free_list->free(block); });
    }
    return true;
}

// Does nothing unless there is a separate ready list to hand blocks to. Locked blocks are passed
// over and do not count as failures, so they can be marked by a later call.
bool kwvm2_BlockManager::mark_full(bool ready) {
    if (!mark_ready || full_ready == full) return true;
    if (kind == BlockManagerKind::level_list) {
        for (uint32_t channel = 0; channel < kChannels; ++channel) {
            const bool marked = channel_lists[channel]->visit(
                [](kwvm2_Block* block) { return block->lock_count != 0 || kwvm2_block_mark_full(*block); });
            if (!marked) return false;
        }
        return true;
    }
    return full->visit([&](kwvm2_Block* block) {
        if (block->lock_count != 0) return true;
        if (ready && chunks->is_best_fit_kind()) (void)chunks->release_free_block(*block, 7);
        return kwvm2_block_mark_full(*block);
    });
}

bool kwvm2_BlockManager::mark_full_prepare() {
    if (kind != BlockManagerKind::base && kind != BlockManagerKind::image) return true;
    return in_use->visit([&](kwvm2_Block* block) {
        if (block->lock_count != 0) return true;
        // Read again for each block, because closing blocks shortens the list during the visit.
        const uint32_t blocks_in_use = in_use->blocks;
        const uint32_t fill = last_page_fill(*block, base_size);
        // Decides which blocks stay open for more. With a `fill_percent` of 75 and a last page 60
        // percent full, 10 blocks in use leave a one-page block open and let a longer one close
        // conditionally; with 20 in use the limit of 51 applies and the block is closed as plainly
        // full. Above 24 every unlocked block is closed.
        if (blocks_in_use <= 24 && fill <= type->fill_percent && (blocks_in_use < 17 || fill < 51)) {
            if (block->pages == 1 || block->state == BlockState::reopened) return true;
            return block_full(block, 0, false);
        }
        return block_full(block, 0, true);
    });
}

// Moves a block to the full list, or for a level list to that of its channel. Closing a block that
// is already full succeeds and changes nothing, so callers may repeat it. `plain` rules out the
// conditionally full state.
bool kwvm2_BlockManager::block_full(kwvm2_Block* block, uint32_t channel, bool plain) {
    if (kind == BlockManagerKind::level_list) {
        if (block->state == BlockState::full) return true;
        if (block->state != BlockState::in_use || channel >= kChannels) return false;
        return channel_lists[channel]->add(block, BlockState::full);
    }
    BlockState next;
    switch (block->state) {
        case BlockState::in_use:
            next = BlockState::full;
            // Only a block of at most 8 pages whose last page is no fuller than `fill_percent`
            // becomes conditionally full. At a limit of 75, 4 pages ending at 60 percent qualify;
            // 9 pages, or an end at 80 percent, do not.
            if (!plain && block->pages <= 8 && !(type->fill_percent < last_page_fill(*block, base_size)))
                next = BlockState::conditionally_full;
            break;
        case BlockState::reopened: next = BlockState::full_again; break;
        case BlockState::full: return true;
        default: return false;
    }
    return full->add(block, next);
}

bool kwvm2_BlockManager::block_inuse(kwvm2_Block* block, BlockState state) {
    return in_use->add(block, state);
}

// Hands a full block on to the ready list; a conditionally full one is refused, as is any block
// when there is no separate list. The host address is dropped only once the move has succeeded, so
// a refused block keeps it.
bool kwvm2_BlockManager::block_transferred(kwvm2_Block* block, BlockState state) {
    if (full_ready == full || (state != BlockState::full && state != BlockState::full_again)) return false;
    if (!full_ready->add(block, BlockState::handed_on)) return false;
    block->host = nullptr;
    return true;
}

// Corrects only the page count of the list the block is on; `pages` is the number taken off, and
// the block's own count is left to the caller.
void kwvm2_BlockManager::block_truncated(kwvm2_Block* block, uint32_t pages) {
    if (block->list) block->list->pages -= pages;
}

bool kwvm2_BlockManager::block_free_allowed(const kwvm2_Block& block) const {
    return (block.state == BlockState::free || block.state == BlockState::in_use) && block.used == 0 && !block.linked;
}

// The chunk manager must let go of the block before the list frees it, since it is handed the
// block itself. Blocks that are full, handed on, linked or partly used are refused.
bool kwvm2_BlockManager::block_free(kwvm2_Block* block) {
    if (!block_free_allowed(*block)) return false;
    if (!(instance->hardware && block->block_class == VELK_BLOCK_CLASS_SPARE) && chunks->is_best_fit_kind())
        (void)chunks->release_free_block(*block, 7);
    return block->list->free(block);
}

// Counts pages, not blocks. With 5 pages full and 3 ready the answer is 8; when both names mean
// one list, its 5 pages are counted once.
uint32_t kwvm2_BlockManager::total_full_base_blocks(uint32_t channel) const {
    if (kind == BlockManagerKind::level_list) return channel < kChannels ? channel_lists[channel]->pages : 0;
    return full->pages + (full_ready != full ? full_ready->pages : 0);
}

void kwvm2_BlockManager::minimise() {
    if (in_use->pages > 0) (void)release_unused_in_use();
}

// Exports each block a page at a time, by physical address on hardware and by host address
// otherwise. Blocks already exported or still referenced are skipped, so the call can be repeated.
// A block is marked only after its last page, so a failure part way makes the next call start that
// block again.
bool kwvm2_BlockManager::export_list(kwvm2_BlockList* list) {
    return list->visit([&](kwvm2_Block* block) {
        if (block->references != 0 || block->exported) return true;
        for (uint32_t page = 0; page < block->pages; ++page) {
            const uint64_t offset = uint64_t{page} * base_size;
            const uint64_t address =
                instance->hardware ? block->physical + offset : reinterpret_cast<uintptr_t>(block->host) + offset;
            if (!kwvm2_export_page(instance, address)) return false;
        }
        block->exported = true;
        return true;
    });
}

bool kwvm2_BlockManager::export_blocks() {
    if (kind == BlockManagerKind::image) {
        // Images keep their spare blocks: they go to the list with the rest.
        const bool moved =
            free_list->visit([&](kwvm2_Block* block) { return full_ready->add(block, BlockState::handed_on); });
        if (!moved) return false;
    }
    if (kind == BlockManagerKind::level_list) {
        for (uint32_t channel = 1; channel < kChannels; ++channel)
            if (!export_list(channel_lists[channel])) return false;
    }
    // Channel 0 of a level list is covered here, being the full list itself.
    return export_list(full_ready) && (full_ready == full || export_list(full));
}

// Gives this manager a record of its own for memory that another record describes. If a block with
// the same host address, physical address and page count is already in use, full or ready, that
// one is returned and nothing is made.
kwvm2_Block* kwvm2_BlockManager::create_shadow_block(const kwvm2_Block& original) {
    kwvm2_Block* found = nullptr;
    auto same = [&](kwvm2_Block* block) {
        if (block->host == original.host && block->physical == original.physical && block->pages == original.pages)
            found = block;
        return !found;
    };
    for (kwvm2_BlockList* list : {in_use, full, full_ready})
        if (!found) (void)list->visit(same);
    if (found) return found;

    // The records were set aside when the handle was made, so that adoption finds them.
    kwvm2_housekeeping_unprotect(instance->housekeeping, sizeof(kwvm2_Block), 1);
    kwvm2_housekeeping_unprotect(instance->housekeeping, sizeof(kwvm2_BlockList::OrderNode), 1);
    --instance->handles.made_shadows;
    auto* shadow = static_cast<kwvm2_Block*>(kwvm2_hk_alloc(instance, sizeof(kwvm2_Block)));
    if (!shadow) return nullptr;
    *shadow = {};
    shadow->source = source;
    shadow->manager = this;
    shadow->host = original.host;
    shadow->pages = original.pages;
    shadow->physical = original.physical;
    shadow->block_class = original.block_class;
    shadow->shadow = true;
    shadow->address = VELK_JVA_NONE;
    shadow->used = original.used;
    // The protection is charged for the shadow's pages before it joins a list, and is taken back
    // if the list refuses it.
    if (!kwvm2_node_protection(instance, int32_t(shadow->pages))) {
        kwvm2_hk_free(instance, shadow, sizeof(kwvm2_Block));
        return nullptr;
    }
    if (!full_ready->add(shadow, instance->hardware ? BlockState::handed_on : BlockState::full)) {
        (void)kwvm2_node_protection(instance, -int32_t(shadow->pages));
        kwvm2_hk_free(instance, shadow, sizeof(kwvm2_Block));
        return nullptr;
    }
    // Moves the pages from the original's source to this one, last, so that a failed shadow leaves
    // both counts alone. The minimum keeps the unsigned count from wrapping: 5 pages taken from a
    // count of 3 leave 0.
    source->pages_held += shadow->pages;
    original.source->pages_held -= std::min(original.source->pages_held, shadow->pages);
    return shadow;
}

bool kwvm2_BlockManager::extended_function(KWVM2_ExtendedOp& op) {
    if (kind == BlockManagerKind::slot || kind == BlockManagerKind::level_list ||
        kind == BlockManagerKind::instruction) {
        if (op.operation != KWVM2_EXT_SET_SLOT_SIZE) return false;
        // pages_for_allocation sizes blocks by `slot_size`, so the size may not change while
        // blocks made for the old one are on these lists.
        if (in_use->pages > 0 || full->pages > 0 || full_ready->pages > 0) return false;
        slot_size = op.amount;
        return true;
    }
    if (op.operation != KWVM2_EXT_BLOCK && op.operation != KWVM2_EXT_LINKED_BLOCK) return false;
    kwvm2_Block* block = reserve_ex(op.amount);
    if (!block) return false;
    op.block = block;
    if (op.operation == KWVM2_EXT_BLOCK) return true;
    // A linked block must also yield an address for its first byte. If either step fails the block
    // is freed and `op.block` cleared, so that the caller does not keep a pointer to it.
    if (!kwvm2_page_table_link(instance->page_table, *block) || !kwvm2_block_jva(*block, 0, &op.address)) {
        (void)free_list->free(block);
        op.block = nullptr;
        return false;
    }
    return true;
}

// Makes the bare record only. The allocator, source, chunk manager and `mark_ready` are filled in
// by the factory before open. The descriptor is kept by pointer and must outlive the manager.
kwvm2_BlockManager* kwvm2_block_manager_new(KWVM2_Instance* instance, const kwvm2_MemoryTypeDescriptor& type) {
    auto* manager =
        static_cast<kwvm2_BlockManager*>(GMM_alloc(instance->instance_allocator, sizeof(kwvm2_BlockManager)));
    if (!manager) return nullptr;
    new (manager) kwvm2_BlockManager{};
    manager->kind = type.block_manager;
    manager->instance = instance;
    manager->type = &type;
    return manager;
}

void kwvm2_block_manager_delete(KWVM2_Instance* instance, kwvm2_BlockManager* manager) {
    if (!manager) return;
    manager->close();
    GMM_free(instance->instance_allocator, manager);
}

// ---------------------------------------------------------------------------------------------------------------
// Allocators

void* kwvm2_Allocator::alloc_ex(uint64_t size, KWVM2_AllocRequest& request) {
    // Works on a copy, so that a failed call leaves the caller's request as it was. Asking for an
    // address implies asking for the block, because the address is found from the result's offset
    // in its block.
    KWVM2_AllocRequest copy = request;
    if (copy.flags & KWVM2_REQ_JVA) copy.flags |= KWVM2_REQ_BLOCK;
    auto* result = static_cast<uint8_t*>(chunks->alloc_ex(size, copy));
    if (!result) return nullptr;
    if (copy.flags & KWVM2_REQ_JVA) {
        jva address = VELK_JVA_NONE;
        if (!kwvm2_page_table_link(instance->page_table, *copy.block) ||
            !kwvm2_block_jva(*copy.block, static_cast<uint64_t>(result - copy.block->host), &address)) {
            chunks->free(result);
            return nullptr;
        }
        request.address = address;
    }
    request.block = copy.block;
    request.slot_index = copy.slot_index;
    return result;
}

// Slots are not freed one at a time; for a slot allocator the call does nothing. The size is
// ignored for every kind.
void kwvm2_Allocator::free(void* address, uint64_t) {
    if (kind != AllocatorKind::slot) chunks->free(address);
}

void kwvm2_Allocator::free_all() {
    chunks->release_all();
    blocks->give_back_everything();
}

bool kwvm2_Allocator::truncate(void* address, uint64_t old_size, uint64_t new_size) {
    return kind == AllocatorKind::image && chunks->truncate(address, old_size, new_size);
}

// Both managers must agree to the change. If the block manager refuses, it has already restored
// its own total, and the chunk manager's share is undone here.
bool kwvm2_Allocator::reserve(int64_t amount) {
    if (kind == AllocatorKind::heap) return false;
    if (!chunks->reserve(amount)) return false;
    if (blocks->reserve(amount)) return true;
    chunks->unreserve(amount);
    return false;
}

bool kwvm2_Allocator::extended_function(KWVM2_ExtendedOp& op) {
    switch (op.operation) {
        case KWVM2_EXT_LINKED_BLOCK:
        case KWVM2_EXT_BLOCK: return kind != AllocatorKind::slot && blocks->extended_function(op);
        case KWVM2_EXT_SET_SLOT_SIZE: {
            if (kind != AllocatorKind::slot) return false;
            // The chunk and block managers each keep a slot size and the two must match, so the
            // chunk manager's old value is put back when the block manager refuses the new one.
            const uint64_t before = chunks->slot_size;
            if (!chunks->extended_function(op)) return false;
            if (blocks->extended_function(op)) return true;
            chunks->slot_size = before;
            return false;
        }
        case KWVM2_EXT_SET_MAXIMUM:
        case KWVM2_EXT_GET_SLOT_SIZE: return kind == AllocatorKind::slot && chunks->extended_function(op);
        case KWVM2_EXT_PROTECT:
        case KWVM2_EXT_UNPROTECT: return chunks->extended_function(op);
        default: return false;
    }
}

// Only slot allocators keep this figure. Zero from another kind does not mean that it is out of
// memory.
uint64_t kwvm2_Allocator::get_available() {
    return kind == AllocatorKind::slot ? chunks->get_available() : 0;
}

uint64_t kwvm2_Allocator::get_used() {
    return kind == AllocatorKind::slot ? chunks->get_used() : 0;
}

// The order matters: the first step closes in-use blocks onto the full list, where the second step
// finds them.
bool kwvm2_Allocator::mark_full(bool ready) {
    return blocks->mark_full_prepare() && blocks->mark_full(ready);
}

bool kwvm2_Allocator::complete() {
    return chunks->close() && blocks->complete();
}

void kwvm2_Allocator::minimise() {
    chunks->minimise();
    blocks->minimise();
}

// Success does not mean that an allocator was made: a type that is not wanted without hardware, or
// whose source is absent, returns true with `*made` null. Callers must test both.
bool kwvm2_Allocator_generic_factory(KWVM2_Instance* instance, const kwvm2_MemoryTypeDescriptor& type,
                                     kwvm2_Allocator** made) {
    *made = nullptr;
    if (!instance->hardware && !type.always) return true;
    kwvm2_BlockSource* source = instance->sources[type.source];
    if (!source) return true;

    kwvm2_BlockManager* blocks = kwvm2_block_manager_new(instance, type);
    kwvm2_ChunkManager* chunks = blocks ? kwvm2_chunk_manager_new(instance, blocks, type) : nullptr;
    auto* allocator =
        chunks ? static_cast<kwvm2_Allocator*>(GMM_alloc(instance->instance_allocator, sizeof(kwvm2_Allocator)))
               : nullptr;
    if (!allocator) {
        if (chunks) GMM_free(instance->instance_allocator, chunks);
        if (blocks) GMM_free(instance->instance_allocator, blocks);
        return false;
    }
    *allocator = {instance, type.id, type.allocator, blocks, chunks};
    // These links have to be in place before open, which takes blocks from `source` and decides by
    // `mark_ready` whether to make a separate ready list.
    blocks->allocator = allocator;
    blocks->source = source;
    blocks->chunks = chunks;
    blocks->mark_ready = instance->mark_ready;
    // A failed open has already removed its lists, so the records are simply freed.
    if (!blocks->open()) {
        GMM_free(instance->instance_allocator, allocator);
        GMM_free(instance->instance_allocator, chunks);
        GMM_free(instance->instance_allocator, blocks);
        return false;
    }
    *made = allocator;
    return true;
}

// The chunk manager goes first, while the blocks it works on still exist; deleting the block
// manager takes the lists away.
void kwvm2_Allocator_delete_allocator(KWVM2_Instance* instance, kwvm2_Allocator* allocator) {
    if (!allocator) return;
    kwvm2_chunk_manager_delete(instance, allocator->chunks);
    kwvm2_block_manager_delete(instance, allocator->blocks);
    GMM_free(instance->instance_allocator, allocator);
}

// The hardware's tables: slot tables cut their blocks into whole slots strictly in order, from the current block of a
// channel (one channel, or 64 for the level list). At completion each table binds its blocks into one consecutive
// range of the page table, in the order they filled, so a slot index is a byte offset from the table's start.
#include "builder/memory/instance.h"
#include "revorav/support/numeric.h"

uint64_t kwvm2_ChunkManager::get_used() const {
    if (kind != ChunkManagerKind::slot || slot_size == 0) return 0;
    return channels[0].used / slot_size;
}

uint64_t kwvm2_ChunkManager::get_available() {
    if (kind != ChunkManagerKind::slot || slot_size == 0) return 0;
    Channel& channel = channels[0];
    if (!channel.block) {
        channel.block = blocks->alloc(1);
        if (!channel.block) return 0;
        channel.used = 0;
    }
    const uint64_t base = blocks->base_size;
    if (base * blocks->total_full_base_blocks(0) / slot_size >= maximum_slots) return 0;
    return (channel.block->bytes() - channel.used) / slot_size;
}

bool kwvm2_ChunkManager::reserve(int64_t bytes) {
    if (is_best_fit_kind()) return true;
    if (slot_size == 0 || maximum_slots == 0) return false;
    const int64_t slots = bytes / static_cast<int64_t>(slot_size);
    if (reserved_slots + slots >= static_cast<int64_t>(maximum_slots)) return false;
    reserved_slots += slots;
    return true;
}

void kwvm2_ChunkManager::unreserve(int64_t bytes) {
    if (!is_best_fit_kind() && slot_size > 0) reserved_slots -= bytes / static_cast<int64_t>(slot_size);
}

bool kwvm2_ChunkManager::limit_ok(uint32_t channel, uint64_t slots) const {
    const Channel& c = channels[channel];
    const uint64_t current_pages = c.block ? c.block->pages : 0;
    // The extra factor of the current block's pages only ever refuses early.
    const uint64_t counted = current_pages * blocks->base_size * blocks->total_full_base_blocks(0) + c.used;
    return slots + counted / slot_size < maximum_slots;
}

void kwvm2_ChunkManager::channel_close(uint32_t channel, bool set_full) {
    Channel& c = channels[channel];
    if (c.block && set_full) (void)kwvm2_block_set_full(*c.block, channel);
    c = {};
}

void* kwvm2_ChunkManager::channel_alloc(uint32_t channel, uint64_t count, KWVM2_AllocRequest& request) {
    if (slot_size == 0 || maximum_slots == 0 || count == 0) return nullptr;
    Channel& c = channels[channel];
    const uint64_t bytes = count * slot_size;
    const bool aligned = (request.flags & KWVM2_REQ_ALIGNMENT) && request.alignment > 1;
    uint8_t* result = nullptr;
    if (c.block) {
        if (!limit_ok(channel, count)) {
            kwvm2_set_error(instance, KWVM2_NO_MEMORY);
            return nullptr;
        }
        const uint64_t position = aligned ? revorav::round_up(c.used, request.alignment) : c.used;
        if (position + bytes <= c.block->bytes()) {
            // Alignment padding counts as used.
            (void)kwvm2_block_add_used(*c.block, position + bytes - c.used);
            c.used = position + bytes;
            result = c.block->host + position;
        } else if (!aligned) {
            kwvm2_set_error(instance, KWVM2_SLOTS_DO_NOT_FIT,
                            static_cast<uint32_t>((c.block->bytes() - c.used) / slot_size));
            return nullptr;
        } else {
            const uint32_t full_channel = request.flags & KWVM2_REQ_CHANNEL ? channel : 0;
            (void)kwvm2_block_set_full(*c.block, full_channel);
            c = {};
        }
    }
    if (!result) {
        kwvm2_Block* block = blocks->alloc(count);
        if (!block) {
            kwvm2_set_error(instance, KWVM2_NO_MEMORY);
            return nullptr;
        }
        c.block = block;
        c.used = 0;
        if (!limit_ok(channel, count)) {
            c = {};
            blocks->block_free(block);
            kwvm2_set_error(instance, KWVM2_NO_MEMORY);
            return nullptr;
        }
        c.used = bytes;
        (void)kwvm2_block_add_used(*block, bytes);
        result = block->host;
    }
    kwvm2_Block* block = c.block;
    if (request.flags & KWVM2_REQ_SLOT_INDEX) {
        const uint64_t before = blocks->base_size * blocks->total_full_base_blocks(channel);
        const uint64_t index = (before + static_cast<uint64_t>(result - block->host)) / slot_size;
        if (index > maximum_slots || index > UINT32_MAX) {
            kwvm2_set_error(instance, KWVM2_NO_MEMORY);
            return nullptr;
        }
        request.slot_index = static_cast<uint32_t>(index);
    }
    if (request.flags & KWVM2_REQ_BLOCK) request.block = block;
    if (c.used == block->bytes()) {
        if (type->id != KWVM2_MT_TRANSIENT_BLOCKS) (void)kwvm2_block_set_full(*block, channel);
        c = {};
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Binding

bool kwvm2_BlockManager::bind(uint32_t channel, uint64_t* size) {
    *size = 0;
    if (kind != BlockManagerKind::slot && kind != BlockManagerKind::level_list && kind != BlockManagerKind::instruction)
        return false;
    if (in_use->pages > 0) return false;
    uint64_t pages = 0;
    auto link = [&](kwvm2_Block* block) {
        if (!kwvm2_page_table_link(instance->page_table, *block)) return false;
        pages += block->pages;
        return true;
    };
    bool bound = true;
    if (kind == BlockManagerKind::level_list) {
        if (kwvm2_BlockList* list = full_list(channel)) bound = list->visit(link);
    } else {
        if (full_ready != full) bound = full_ready->visit(link);
        bound = bound && full->visit(link);
    }
    *size = pages * base_size;
    return bound;
}

bool kwvm2_BlockManager::get_bound_address(const uint8_t* host, jva* address) const {
    if (kind == BlockManagerKind::base || kind == BlockManagerKind::image) return false;
    kwvm2_Block* found = nullptr;
    auto contains = [&](kwvm2_Block* block) {
        if (block->host && host >= block->host && host < block->host + block->used) found = block;
        return !found;
    };
    (void)in_use->visit(contains);
    if (!found) (void)full->visit(contains);
    return found && kwvm2_block_jva(*found, static_cast<uint64_t>(host - found->host), address);
}

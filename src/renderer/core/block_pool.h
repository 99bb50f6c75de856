// Records of one size cut from the instance's arena blocks, a block at a time, with a free list. Blocks go back to
// the arena only when the render ends; nothing here is allocated per line.
#pragma once

#include "renderer/render_records.h"

namespace velk {

// Where the records of a block begin: after the link that chains the pool's blocks, at the block's usable bytes.
inline constexpr size_t kPoolBlockHeader = GMM_BLOCK_OVERHEAD;

template <class Record>
size_t records_per_block(const SO_Inst& instance) {
    return instance.usable_block_bytes / sizeof(Record);
}

// A record from the free list, or from a new block of the arena; null when the arena has none.
template <class Record>
Record* pool_take(SO_Inst& instance, SO_BlockPool<Record>& pool) {
    if (Record* record = pool.records.take()) return record;
    const size_t count = records_per_block<Record>(instance);
    void* block = nullptr;
    if (count == 0 || !instance.arena->AllocBlock(instance.arena, &block, 1, 0, 0) || !block) return nullptr;
    *static_cast<void**>(block) = pool.blocks;
    pool.blocks = block;
    pool.records.feed(static_cast<char*>(block) + kPoolBlockHeader, count);
    return pool.records.take();
}

template <class Record>
void pool_give(SO_BlockPool<Record>& pool, Record* record) {
    pool.records.give(record);
}

// Makes every record of every block free again, keeping the blocks.
template <class Record>
void pool_reset(SO_Inst& instance, SO_BlockPool<Record>& pool) {
    pool.records = {};
    for (void* block = pool.blocks; block; block = *static_cast<void**>(block)) {
        pool.records.feed(static_cast<char*>(block) + kPoolBlockHeader, records_per_block<Record>(instance));
    }
}

template <class Record>
void pool_release(SO_Inst& instance, SO_BlockPool<Record>& pool) {
    while (void* block = pool.blocks) {
        pool.blocks = *static_cast<void**>(block);
        instance.arena->FreeBlock(instance.arena, block, 1);
    }
    pool.records = {};
}

}  // namespace velk

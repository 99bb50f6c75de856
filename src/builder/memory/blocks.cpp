// Blocks, the lists that hold them by state, and the sources they come from.
#include "builder/memory/instance.h"
#include "builder/memory/provider_calls.h"
#include "revorav/support/skip_list.h"

#include <algorithm>
#include <new>

namespace {

// A block on a free or shared list. A free block carries its node in its own first bytes.
struct PageNode {
    uint64_t key;  // pages
    PageNode* next;
    uint8_t height;
    kwvm2_Block* block;
};

constexpr uint64_t kSharedNodeBytes = 64;
static_assert(revorav::skip_list_node_size<PageNode>(GUT_SKIP_LIST_LEVELS) <= kSharedNodeBytes);

constexpr uint32_t kBatch = 64;  // provider calls pass at most this many pages, from arrays on the stack

using OrderNode = kwvm2_BlockList::OrderNode;

}  // namespace

uint64_t kwvm2_Block::bytes() const {
    return uint64_t{pages} * source->base_block_size;
}

// ---------------------------------------------------------------------------------------------------------------
// Block operations

bool kwvm2_block_subtract_used(kwvm2_Block& block, uint64_t bytes) {
    switch (block.state) {
        case BlockState::none:
        case BlockState::free:
        case BlockState::handed_on: return false;
        case BlockState::full:
            if (!block.manager->block_inuse(&block, BlockState::in_use)) return false;
            break;
        default: break;
    }
    block.used -= std::min(bytes, block.used);
    return true;
}

bool kwvm2_block_set_full(kwvm2_Block& block, uint32_t channel) {
    return kwvm2_block_set_full_conditionally(block, channel, true);
}

bool kwvm2_block_set_full_conditionally(kwvm2_Block& block, uint32_t channel, bool plain) {
    if (block.state != BlockState::in_use && block.state != BlockState::reopened) return false;
    return block.manager->block_full(&block, channel, plain);
}

bool kwvm2_block_mark_full(kwvm2_Block& block) {
    const BlockState state = block.state;
    if (state != BlockState::full && state != BlockState::conditionally_full && state != BlockState::full_again)
        return false;
    if (!block.source->mark_full(block, block.block_class)) return false;
    if (state == BlockState::conditionally_full) return block.manager->block_inuse(&block, BlockState::reopened);
    return block.manager->block_transferred(&block, state);
}

bool kwvm2_block_truncate(kwvm2_Block& block, uint64_t bytes) {
    const uint64_t base = block.source->base_block_size;
    const auto pages = static_cast<uint32_t>(bytes / base + (bytes % base != 0));
    if (pages == block.pages) return true;
    if (pages > block.pages) return false;
    const uint32_t dropped = block.pages - pages;
    if (block.list && !block.list->transient && !kwvm2_node_protection(block.source->instance, -int32_t(dropped)))
        return false;
    if (!block.source->truncate_block(block, pages)) return false;
    if (block.list) block.manager->block_truncated(&block, dropped);
    return true;
}

void kwvm2_block_delete(kwvm2_Block& block) {
    if (block.list && block.manager->block_free_allowed(block)) block.manager->block_free(&block);
}

// ---------------------------------------------------------------------------------------------------------------
// Block sources

kwvm2_BlockSource* kwvm2_source_new(KWVM2_Instance* instance, kwvm2_BlockSource::Kind kind, GAM_Inst* arena,
                                    VELK_BlockMemoryOps* provider, uint8_t* area, uint64_t area_size) {
    auto* source = static_cast<kwvm2_BlockSource*>(GMM_alloc(instance->instance_allocator, sizeof(kwvm2_BlockSource)));
    if (!source) return nullptr;
    *source = {};
    source->kind = kind;
    source->instance = instance;
    source->arena = arena;
    source->provider = provider;
    switch (kind) {
        case kwvm2_BlockSource::Kind::main_arena:
        case kwvm2_BlockSource::Kind::second_arena: source->base_block_size = arena->GetBlockSize(arena); break;
        case kwvm2_BlockSource::Kind::provider: source->base_block_size = provider->block_size(provider); break;
        case kwvm2_BlockSource::Kind::reuse:
            source->base_block_size = arena->GetBlockSize(arena);
            source->area = area;
            source->capacity = source->base_block_size ? static_cast<uint32_t>(area_size / source->base_block_size) : 0;
            break;
        case kwvm2_BlockSource::Kind::null: source->base_block_size = 4096; break;
    }
    if (source->base_block_size == 0) {
        GMM_free(instance->instance_allocator, source);
        return nullptr;
    }
    return source;
}

void kwvm2_source_delete(KWVM2_Instance* instance, kwvm2_BlockSource* source) {
    if (source) GMM_free(instance->instance_allocator, source);
}

kwvm2_Block* kwvm2_BlockSource::new_block(uint32_t pages, uint32_t block_class) {
    auto* block = static_cast<kwvm2_Block*>(kwvm2_hk_alloc(instance, sizeof(kwvm2_Block)));
    if (!block) return nullptr;
    *block = {};
    block->source = this;
    block->address = VELK_JVA_NONE;
    if (!alloc(pages, block_class, *block)) {
        kwvm2_hk_free(instance, block, sizeof(kwvm2_Block));
        return nullptr;
    }
    return block;
}

void kwvm2_BlockSource::delete_block(kwvm2_Block* block) {
    free(*block);
    release_block(block);
}

void kwvm2_BlockSource::release_block(kwvm2_Block* block) {
    kwvm2_hk_free(instance, block, sizeof(kwvm2_Block));
}

bool kwvm2_BlockSource::truncate_block(kwvm2_Block& block, uint32_t new_pages) {
    kwvm2_Block tail = block;
    const uint64_t kept = uint64_t{new_pages} * base_block_size;
    tail.host = block.host ? block.host + kept : nullptr;
    tail.physical = block.physical ? block.physical + kept : 0;
    tail.pages = block.pages - new_pages;
    free(tail);
    block.pages = new_pages;
    return true;
}

namespace {

// Calls `send(host, physical, count)` for each batch of the block's pages from `first`.
template <class Send>
bool in_batches(const kwvm2_Block& block, uint32_t first, uint32_t count, uint64_t size, Send&& send) {
    uint64_t host[kBatch];
    uint64_t physical[kBatch];
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min(kBatch, count - done);
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t offset = uint64_t{first + done + i} * size;
            host[i] = block.host ? reinterpret_cast<uintptr_t>(block.host) + offset : 0;
            physical[i] = block.physical + offset;
        }
        if (!send(block.host ? host : nullptr, physical, n)) return false;
        done += n;
    }
    return true;
}

}  // namespace

bool kwvm2_BlockSource::alloc(uint32_t pages, uint32_t block_class, kwvm2_Block& block) {
    block.pages = pages;
    block.block_class = block_class;
    switch (kind) {
        case Kind::main_arena:
        case Kind::second_arena: {
            if (pages == 0) return true;
            void* first = nullptr;
            if (!arena->AllocBlock(arena, &first, pages, 0, 0)) return false;
            block.host = static_cast<uint8_t*>(first);
            pages_held += pages;
            return true;
        }
        case Kind::provider: {
            if (pages == 0) return false;
            kwvm2_AddressArrays arrays(instance->instance_allocator, pages);
            if (!arrays.host()) return false;
            bool consecutive = false;
            const uint32_t got = std::min(provider->alloc(provider, arrays.host(), arrays.physical(), pages, pages,
                                                          pages, block_class, &consecutive),
                                          pages);
            // Class 1 is read by the hardware alone, so only its physical run must be whole.
            const bool whole =
                got == pages &&
                (!instance->hardware || kwvm2_run_is_consecutive(arrays.physical(), pages, base_block_size)) &&
                (block_class == VELK_BLOCK_CLASS_SPARE ||
                 (consecutive && kwvm2_run_is_consecutive(arrays.host(), pages, base_block_size) &&
                  arrays.host()[0] != 0));
            if (!whole) {
                if (got > 0) provider->free(provider, block_class, arrays.host(), arrays.physical(), got);
                return false;
            }
            block.host = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(arrays.host()[0]));
            block.physical = arrays.physical()[0];
            pages_held += pages;
            return true;
        }
        case Kind::reuse:
            if (area_in_use || pages > capacity || capacity == 0) return false;
            area_in_use = true;
            block.host = area;
            block.pages = capacity;
            return true;
        case Kind::null: return false;
    }
    return false;
}

void kwvm2_BlockSource::free(kwvm2_Block& block) {
    switch (kind) {
        case Kind::main_arena:
        case Kind::second_arena:
            if (block.pages > 0 && block.host) arena->FreeBlock(arena, block.host, block.pages);
            break;
        case Kind::provider: {
            // Class-1 blocks go back by physical address alone; so do blocks whose host address was handed on.
            kwvm2_Block copy = block;
            if (copy.block_class == VELK_BLOCK_CLASS_SPARE) copy.host = nullptr;
            (void)in_batches(copy, 0, copy.pages, base_block_size,
                             [&](const uint64_t* host, const uint64_t* physical, uint32_t n) {
                                 (void)provider->free(provider, block.block_class, host, physical, n);
                                 return true;
                             });
            break;
        }
        case Kind::reuse: area_in_use = false; break;
        case Kind::null: break;
    }
    pages_held -= std::min(pages_held, block.pages);
    block.host = nullptr;
    block.physical = 0;
    block.pages = 0;
}

bool kwvm2_BlockSource::mark_full(kwvm2_Block& block, uint32_t block_class) {
    if (kind != Kind::provider) return true;
    uint32_t first = 0;
    uint32_t count = block.pages;
    if (block.state == BlockState::conditionally_full) {
        count = block.pages - 1;
    } else if (block.state == BlockState::full_again) {
        first = block.pages - 1;
        count = 1;
    }
    return in_batches(block, first, count, base_block_size,
                      [&](const uint64_t* host, const uint64_t* physical, uint32_t n) {
                          return provider->mark_full(provider, block_class, host, physical, n);
                      });
}

bool kwvm2_BlockSource::inc_ref(kwvm2_Block& block) {
    if (kind != Kind::provider) return true;
    return in_batches(block, 0, block.pages, base_block_size,
                      [&](const uint64_t* host, const uint64_t* physical, uint32_t n) {
                          return provider->inc_ref(provider, 1, host, physical, n);
                      });
}

// ---------------------------------------------------------------------------------------------------------------
// Block lists

kwvm2_BlockList* kwvm2_list_new(KWVM2_Instance* instance, kwvm2_BlockList::Kind kind, uint32_t flags,
                                kwvm2_BlockManager* manager, kwvm2_BlockSource* source, uint32_t block_class) {
    auto* list = static_cast<kwvm2_BlockList*>(GMM_alloc(instance->instance_allocator, sizeof(kwvm2_BlockList)));
    if (!list) return nullptr;
    new (list) kwvm2_BlockList{};
    list->flags = flags;
    list->manager = manager;
    list->instance = instance;
    list->source = source;
    list->block_class = block_class;
    list->kind = kind;
    list->transient = manager && manager->type->id == KWVM2_MT_TRANSIENT_BLOCKS;
    return list;
}

void kwvm2_list_delete(KWVM2_Instance* instance, kwvm2_BlockList* list) {
    if (!list) return;
    list->free_all();
    GMM_free(instance->instance_allocator, list);
}

kwvm2_Block* kwvm2_BlockList::alloc(uint32_t count) {
    kwvm2_Block* block = source->new_block(count, block_class);
    if (!block) return nullptr;
    block->manager = manager;
    if (kind == Kind::ordered && transient) {
        block->state = BlockState::in_use;
        return block;
    }
    if (!kwvm2_node_protection(instance, int32_t(block->pages))) {
        source->delete_block(block);
        return nullptr;
    }
    if (!add(block, kind == Kind::ordered ? BlockState::in_use : BlockState::free)) {
        (void)kwvm2_node_protection(instance, -int32_t(block->pages));
        source->delete_block(block);
        return nullptr;
    }
    return block;
}

bool kwvm2_BlockList::free(kwvm2_Block* block) {
    if (!remove(block)) return false;
    const uint32_t count = block->pages;
    source->delete_block(block);
    if (!transient) (void)kwvm2_node_protection(instance, -int32_t(count));
    return true;
}

void kwvm2_BlockList::free_all() {
    // What the display list owns, or another instance adopted, goes as a record only.
    while (kwvm2_Block* block = first()) {
        (void)remove(block);
        if (block->exported || block->given_away) {
            block->source->release_block(block);
        } else {
            block->source->delete_block(block);
        }
    }
    pages = 0;
    blocks = 0;
}

kwvm2_Block* kwvm2_BlockList::first_by_pages() const {
    auto* node = revorav::skip_list_first<PageNode>(by_pages);
    return node ? node->block : nullptr;
}

kwvm2_Block* kwvm2_BlockList::next_by_pages(kwvm2_Block* block) const {
    auto* next = static_cast<PageNode*>(block->node)->next;
    return next ? next->block : nullptr;
}

kwvm2_Block* kwvm2_BlockList::first() const {
    if (kind == Kind::ordered) return order.empty() ? nullptr : order.front()->block;
    return first_by_pages();
}

kwvm2_Block* kwvm2_BlockList::search(uint32_t count) const {
    if (kind == Kind::ordered) return first();
    auto* node = revorav::skip_list_lower_bound<PageNode>(by_pages, count);
    return node ? node->block : nullptr;
}

bool kwvm2_BlockList::add(kwvm2_Block* block, BlockState state) {
    if (block->list == this) {
        block->state = state;
        return true;
    }
    if (kind == Kind::ordered) {
        kwvm2_BlockList* from = block->list;
        OrderNode* node = nullptr;
        if (from && from->kind == Kind::ordered) {
            // Moving between lists of one kind keeps the node.
            node = static_cast<OrderNode*>(block->node);
            from->order.remove(node);
            from->pages -= block->pages;
            --from->blocks;
        } else {
            node = static_cast<OrderNode*>(kwvm2_hk_alloc(instance, sizeof(OrderNode)));
            if (!node) return false;
            if (from) (void)from->remove(block);
            new (node) OrderNode{{}, block};
        }
        order.push_back(node);
        block->node = node;
    } else {
        if (block->list) (void)block->list->remove(block);
        auto allocate = [&](size_t bytes) -> void* {
            if (kind == Kind::free) return bytes <= block->bytes() && block->host ? block->host : nullptr;
            return bytes <= kSharedNodeBytes ? kwvm2_hk_alloc(instance, kSharedNodeBytes) : nullptr;
        };
        auto* node = revorav::GUT_create_int_skip_list_node<PageNode>(allocate, block->pages, serial);
        if (!node) return false;
        node->block = block;
        revorav::GUT_insert_int_skip_list_node(by_pages, node);
        block->node = node;
    }
    block->list = this;
    block->manager = manager;
    block->state = state;
    pages += block->pages;
    ++blocks;
    return true;
}

bool kwvm2_BlockList::remove(kwvm2_Block* block) {
    if (block->list != this) return false;
    if (kind == Kind::ordered) {
        auto* node = static_cast<OrderNode*>(block->node);
        order.remove(node);
        kwvm2_hk_free(instance, node, sizeof(OrderNode));
    } else {
        auto* node = static_cast<PageNode*>(block->node);
        revorav::skip_list_remove(by_pages, node);
        if (kind == Kind::shared) kwvm2_hk_free(instance, node, kSharedNodeBytes);
    }
    pages -= block->pages;
    --blocks;
    block->list = nullptr;
    block->node = nullptr;
    return true;
}

// The hardware's view of a list: jva addresses that a page table maps to physical pages. Blocks get consecutive jva
// ranges in the order they are first linked.
#include "builder/memory/instance.h"

#include <cstring>

bool VPT_tlb_init(VPT_tlb* tlb, uint64_t* entries, uint32_t entry_count, uint32_t page_size, uint32_t block_count) {
    *tlb = {};
    // Keeps the highest set bit, so 0x10000 gives a shift of 16, and 0x18000 does too, with the
    // page size cut to 0x10000.
    for (uint32_t bit = 12; bit < 32; ++bit)
        if (page_size & (1u << bit)) tlb->page_shift = bit;
    tlb->entry_count = entry_count;
    tlb->page_size = 1u << tlb->page_shift;
    tlb->enabled = 1;
    tlb->mask = tlb->page_size - 1;
    // Zero marks an unmapped page, which VPT_tlb_add_block relies on.
    if (entries) std::memset(entries, 0, uint64_t{entry_count} * sizeof(uint64_t));
    tlb->entries = entries;
    tlb->block_count = block_count;
    return true;
}

bool VPT_tlb_add_block(VPT_tlb* tlb, jva address, uint64_t physical, uint32_t length, uint32_t flags) {
    if (!tlb || !tlb->entries) return false;
    // In 64 bits, so that a range that runs past 4 GiB cannot wrap round to a small end.
    const uint64_t end = (uint64_t{address} + length) >> tlb->page_shift;
    // Tested before the loop, so a range beyond the table writes nothing.
    if (end > tlb->entry_count) return false;
    // With 64 KiB pages, address 0x20000 and length 0x20000 fill entries 2 and 3.
    for (uint64_t page = address >> tlb->page_shift; page < end; ++page) {
        // An existing mapping is never overwritten.
        if (tlb->entries[page] != 0) return false;
        tlb->entries[page] = physical | flags;
        physical += tlb->page_size;
    }
    return true;
}

void kwvm2_page_table_open(kwvm2_PageTable& table, KWVM2_Instance* instance, VPT_tlb* tlb, bool enabled) {
    table = {instance, tlb, 0, enabled};
}

// Only a preview: nothing is reserved until a block is linked.
jva kwvm2_page_table_next_address(const kwvm2_PageTable& table) {
    if (!table.enabled || !table.tlb) return VELK_JVA_NONE;
    return table.tlb->page_size * table.next_page;
}

// Linking again is harmless and keeps the first address. In a disabled table the block still
// counts as linked, but with VELK_JVA_NONE.
bool kwvm2_page_table_link(kwvm2_PageTable& table, kwvm2_Block& block) {
    if (block.linked) return true;
    jva address = VELK_JVA_NONE;
    if (table.enabled) {
        if (!table.tlb) return false;
        const uint64_t start = uint64_t{table.tlb->page_size} * table.next_page;
        const uint64_t length = block.bytes();
        // Both values are narrowed to 32 bits below; page 65536 of 64 KiB would start at 4 GiB and
        // is refused.
        if (start > UINT32_MAX || length > UINT32_MAX) return false;
        address = static_cast<jva>(start);
        if (!VPT_tlb_add_block(table.tlb, address, block.physical, static_cast<uint32_t>(length), 0)) return false;
        // Advanced only after the mapping succeeded. The pages must be of the table's size for the
        // next block to start where this one ends.
        table.next_page += block.pages;
    }
    block.address = address;
    block.linked = true;
    return true;
}

// Fails before linking and leaves the output untouched. VELK_JVA_NONE passes through without the
// offset, which would turn it into an ordinary-looking address.
bool kwvm2_block_jva(const kwvm2_Block& block, uint64_t offset, jva* address) {
    if (!block.linked) return false;
    *address = block.address == VELK_JVA_NONE ? VELK_JVA_NONE : static_cast<jva>(block.address + offset);
    return true;
}

// Needs no link, only a host mapping; without one the output is left as it was.
bool kwvm2_block_host(const kwvm2_Block& block, uint64_t offset, uint8_t** host) {
    if (!block.host) return false;
    *host = block.host + offset;
    return true;
}

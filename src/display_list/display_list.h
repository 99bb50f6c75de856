// The display list as builder, renderer and spooler share it: the public record with the rules that hold for it
// inside the library, the page-table arithmetic of hardware addresses, and the split of a page into start lists.
//
// Everything a finished list points to lives in the list's own blocks, and a spooled list is reloaded to the same
// addresses, so list records hold plain pointers but never point into the VELK_DisplayList record itself or into
// the builder's working memory. Records are trivially copyable; the spooler writes and reads their bytes.
#pragma once

#include <vym_velk/display_list.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

static_assert(std::is_trivially_copyable_v<VELK_DisplayList>);
static_assert(std::is_trivially_copyable_v<VELK_DisplayListStatistics>);
static_assert(std::is_trivially_copyable_v<DigiShiftPoint>);
static_assert(sizeof(GUT_SkipList) == 5 * sizeof(void*), "a start list is the utility layer's skip-list head");

namespace velk {

constexpr bool has_address(jva address) {
    return address != VELK_JVA_NONE;
}

// The address `offset` bytes into a block at `block`; a block without an address gives none.
constexpr jva offset_address(jva block, uint32_t offset) {
    return has_address(block) ? block + offset : VELK_JVA_NONE;
}

constexpr uint32_t page_index(const VPT_tlb& tlb, jva address) {
    return address >> tlb.page_shift;
}

// The physical address that `address` maps to, or 0 when its page lies beyond the table or is unmapped. Flags added
// with a page sit in its entry's low bits, below the page size.
constexpr uint64_t physical_address(const VPT_tlb& tlb, jva address) {
    if (!has_address(address) || !tlb.entries) return 0;
    const uint32_t page = page_index(tlb, address);
    if (page >= tlb.entry_count) return 0;
    const uint64_t entry = tlb.entries[page];
    if (entry == 0) return 0;
    return (entry & ~tlb.mask) + (address & tlb.mask);
}

// The start list that holds edges starting on `row` of a page `height` rows high: one list per eighth of the page,
// rows above the page in the first and rows below it in the last.
constexpr uint32_t start_list_of(int32_t row, uint32_t height) {
    if (height == 0 || row <= 0) return 0;
    return static_cast<uint32_t>(std::min<int64_t>(VELK_START_LISTS - 1, int64_t{row} * VELK_START_LISTS / height));
}

// Render modes 6 to 11 composite in a subtractive space.
constexpr bool render_mode_subtractive(uint32_t render_mode) {
    return render_mode >= 6 && render_mode <= 11;
}

inline constexpr uint32_t kGroupOverlapSweepLimit = 6'542'880;  // pixels; past it a band's groups are swept whole
inline constexpr uint32_t kHardwareNestingDepth = 16;           // a hardware list's nesting statistic starts here
inline constexpr char kDefaultListName[] = "velk-out";

}  // namespace velk

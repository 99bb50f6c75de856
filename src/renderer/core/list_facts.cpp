/*
 * Gathers the figures about a display list that the memory sizing works from. Most are copied from
 * the list's statistics; the size of its largest group is counted edge by edge, and only when it
 * can matter. That count is capped, so it tells whether a group exceeds the limit for one chain,
 * not how large it is.
 */
#include <algorithm>

#include "display_list/display_list.h"
#include "display_list/edges.h"
#include "display_list/groups.h"
#include "renderer/core/memory_sizing.h"

namespace velk {

SO_SizingFacts so_sizing_facts(const VELK_DisplayList& list) {
    const VELK_DisplayListStatistics& statistics = list.statistics;
    SO_SizingFacts facts;
    facts.page_width = list.width;
    facts.render_format = list.render_format;
    facts.output_format = list.output_format;
    facts.nesting_depth = statistics.nesting_depth;
    facts.max_active_levels = statistics.active_levels;
    facts.compressed_temp_size = statistics.i_CompressedTempSize;
    facts.edge_counts[0] = statistics.vector_edges;
    facts.edge_counts[1] = statistics.parent_edges;
    facts.edge_counts[2] = statistics.rectangle_edges;
    facts.edge_counts[3] = statistics.bitmap_edges;
    facts.edge_counts[4] = statistics.bitmap_crossings;
    facts.group_structured = list.group_structured != 0;
    facts.band_slots = list.band_count;
    // Only a list of enough edges in all can hold a group of enough for a bucket a column.
    if (facts.group_structured && soet_bucket_count(facts) > 1) facts.largest_group_edges = largest_group_edges(list);
    return facts;
}

// Stops as soon as the count reaches the given number, so a huge group costs no more than that:
// with enough at 5, a group of 1000 edges returns 5 and one of 3 returns 3.
uint32_t group_edge_count(const VELK_HrGroup& g, uint32_t enough) {
    uint32_t edges = 0;
    for (const VELK_ScanlineEdgeList* lists = first_scanline(g.lists); lists; lists = lists->next) {
        for (const VELK_EdgeEntry* e = first_edge(*lists); e; e = e->next) {
            if (++edges >= enough) return edges;
        }
    }
    return edges;
}

// A list without band slots gives 0. Each slot's chain is followed to its end.
uint32_t largest_group_edges(const VELK_DisplayList& list) {
    uint32_t largest = 0;
    for (uint32_t slot = 0; list.band_lowest && slot < list.band_count; ++slot) {
        for (const VELK_HrGroup* g = list.band_lowest[slot]; g; g = g->next) {
            largest = std::max(largest, group_edge_count(*g, kMostEdgesInOneChain + 1));
        }
    }
    return largest;
}

void so_lend_arena_if_none(VELK_DisplayList& list, GAM_Inst* arena) {
    // An arena the list already has is left in place; a lent one stays in the list after the call.
    if (!list.render_arena) list.render_arena = arena;
}

}  // namespace velk

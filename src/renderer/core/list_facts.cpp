#include "display_list/display_list.h"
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
    return facts;
}

void so_lend_arena_if_none(VELK_DisplayList& list, GAM_Inst* arena) {
    if (!list.render_arena) list.render_arena = arena;
}

}  // namespace velk

// The renderer's memory estimates. A host lends the renderer fixed-size blocks; these formulas say how many a display
// list needs at least (the lower estimate) and at most (the upper one). They count in the record sizes that
// render_records.h names, so a record that grows must grow its constant too.
#pragma once

#include <vym_velk/renderer.h>

#include <cstdint>

struct VELK_HrGroup;

namespace velk {

// What the estimates read of a display list.
struct SO_SizingFacts {
    uint32_t page_width = 0;
    SO_PixelFormat render_format{};
    SO_PixelFormat output_format{};
    uint32_t nesting_depth = 0;
    uint32_t max_active_levels = 0;
    uint32_t compressed_temp_size = 0;  // bytes of the largest compressed image stream
    // Tracked edges by kind: vector, vector parent, rectangle, bitmap, bitmap crossing.
    uint32_t edge_counts[5] = {};
    bool group_structured = false;
    uint32_t band_slots = 0;           // of a group-structured list
    uint32_t largest_group_edges = 0;  // of a group-structured list of enough edges, up to one more than a chain serves
};

SO_SizingFacts so_sizing_facts(const VELK_DisplayList& list);
// The edges of a group, counted up to `enough` at most.
uint32_t group_edge_count(const VELK_HrGroup& group, uint32_t enough);
// The edges of the list's largest group, counted up to one more than a sorted chain serves.
uint32_t largest_group_edges(const VELK_DisplayList& list);

// A sorted chain serves an active edge list of so many edges; a list with more takes a bucket a column.
inline constexpr uint32_t kMostEdgesInOneChain = 16383;
// Gives the list the arena when it has none of its own.
void so_lend_arena_if_none(VELK_DisplayList& list, GAM_Inst* arena);

// Adds one list's needs to the record's estimates and borrows blocks up to the lower one. False when the host
// refuses.
bool so_calc_memory_requirements(SO_MemReq& requirement, const SO_SizingFacts& facts);

// The minimum and maximum of an estimate, in bytes.
struct SO_ByteRange {
    uint64_t minimum;
    uint64_t maximum;
};

// Everything but the active levels: compositing nodes, one output line, the instance and the edge pools.
uint64_t so_calc_memory_other_modules(const SO_SizingFacts& facts, const SO_PixelFormat& render_format,
                                      const SO_PixelFormat& output_format, uint64_t block_size, uint64_t usable);

// The active-level records: enough for the levels one point shows at least, and for every pair of them at most.
SO_ByteRange so_calc_active_level_memory_requirements(const SO_SizingFacts& facts, uint64_t block_size,
                                                      uint64_t usable);

// The edge pools and the per-column indexes: the minimum includes the indexes, the maximum is the pools alone.
SO_ByteRange SOET_calc_memory_requirements(const SO_SizingFacts& facts, uint64_t block_size, uint64_t usable);

// How many buckets an active edge list of so many edges gets on a page so wide: one a column, with a margin on the
// left, once there are enough edges for a sorted chain to be slow; else one. A plain list counts all its edges, a
// batch of a group-structured list the edges of its groups.
uint32_t soet_bucket_count(uint32_t page_width, uint64_t edges);
// The same for the main state of a list with these facts.
uint32_t soet_bucket_count(const SO_SizingFacts& facts);
// The same for the largest batch of a group-structured list; 1 for a plain list. A batch of several groups sums
// their size weights to no more than the merge limit, so only a lone group can need more.
uint32_t soet_batch_bucket_count(const SO_SizingFacts& facts);

// The allocator's hook for more memory: borrows blocks from the host up to the upper estimate.
bool so_mem_gmm_minimise_grow_gam(void* requirement, GMM_Inst* allocator, uint32_t* bytes);

}  // namespace velk

/*
 * Works out in bytes how much memory a display list needs, borrows blocks from a host to cover it
 * and gives them back at the end. SO_calc_memory_init builds the record, its arena and its
 * allocator. SO_calc_memory_requirements then turns a list's facts into a lower and an upper
 * estimate and borrows up to the lower one. SO_calc_memory_commit installs the hooks that let the
 * allocator and the arena borrow more while the upper estimate is not reached.
 * SO_calc_memory_cleanup undoes it all. Without a host the record only passes on the parent
 * allocator, and the estimating and borrowing steps do nothing.
 */
#include "renderer/core/memory_sizing.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "renderer/compositing/result_cache.h"
#include "renderer/core/group_renderer.h"
#include "renderer/output/bilinear/kept_rows.h"
#include "renderer/output/nearest/kept_row.h"
#include "renderer/output/nearest/kept_tile_row.h"
#include "renderer/render_records.h"
#include "revorav/support/numeric.h"
#include "revorav/support/owner.h"

using revorav::divide_up;

namespace velk {

namespace {

constexpr uint32_t kMostColumns = 32768;

// Tied to the smallest block size by the assertion below: if this record grows, SO_MIN_BLOCK_SIZE
// must grow with it, or the division in pool_blocks could come to zero records a block.
inline constexpr uint32_t kLargestEdgeRecord = kVectorParentEdgeBytes;
static_assert(uint32_t{SO_MIN_BLOCK_SIZE} - uint32_t{GMM_BLOCK_OVERHEAD} == kLargestEdgeRecord,
              "the smallest block holds one of the largest pooled records");

// Pools hold whole records, at least one a block.
uint64_t pool_blocks(uint32_t records, uint64_t usable, uint32_t record_bytes) {
    // The inner division rounds down because a record never straddles two blocks. With 1000 usable
    // bytes and 64-byte records a block holds 15, so 31 records take 3 blocks. `usable` must be at
    // least `record_bytes`, else this divides by zero.
    return divide_up<uint64_t>(records, usable / record_bytes);
}

// The record's ring of runs, between its head and tail sentinels.
void link_run(SO_MemReq& requirement, SO_MemRun& run) {
    // Appends before the tail sentinel. On an empty ring `last` is the head sentinel, so the first
    // run needs no case of its own.
    SO_MemRunLink* last = requirement.tail.previous;
    run.link.previous = last;
    run.link.next = &requirement.tail;
    last->next = &run.link;
    requirement.tail.previous = &run.link;
}

// Needs no test for the ends, since the sentinels give a linked run a neighbour on both sides. The
// run's own pointers are left stale.
void unlink_run(SO_MemRun& run) {
    run.link.previous->next = run.link.next;
    run.link.next->previous = run.link.previous;
}

// Records a run that the host lent and feeds it to the arena. False when the run cannot be recorded; it then goes
// straight back to the host.
bool keep_run(SO_MemReq& requirement, void* first, uint32_t count, bool counted = true) {
    // The run's record comes from the parent allocator and not from the lent blocks, because
    // return_runs still reads it after the arena is gone.
    auto* run = static_cast<SO_MemRun*>(GMM_calloc(requirement.parent_allocator, sizeof(SO_MemRun)));
    if (!run) {
        requirement.release(requirement.host_context, first, count);
        return false;
    }
    run->first_block = first;
    run->block_count = count;
    link_run(requirement, *run);
    requirement.blocks_lent += count;
    requirement.arena->FreeBlock(requirement.arena, first, count);
    // `blocks_lent` counts all runs, but `obtained` only those that go towards the estimates. An
    // uncounted run is still linked, so it is returned like the others.
    if (counted) requirement.obtained += uint64_t{count} * requirement.block_size;
    return true;
}

// All or nothing: the host lends one run of `count` blocks or the call fails. A null run counts as
// a refusal even when the host reports success.
bool borrow(SO_MemReq& requirement, uint32_t count, bool counted = true) {
    void* first = nullptr;
    if (!requirement.request(requirement.host_context, &first, count, 0, 0) || !first) return false;
    return keep_run(requirement, first, count, counted);
}

// Takes the first run anew on each turn and unlinks it before freeing it, so no freed record is
// followed. The cast from link to run relies on `link` being the first member of SO_MemRun.
void return_runs(SO_MemReq& requirement) {
    while (requirement.head.next != &requirement.tail) {
        auto* run = reinterpret_cast<SO_MemRun*>(requirement.head.next);
        unlink_run(*run);
        requirement.release(requirement.host_context, run->first_block, run->block_count);
        requirement.blocks_lent -= run->block_count;
        GMM_free(requirement.parent_allocator, run);
    }
}

}  // namespace

// On a page 1000 columns wide, 16383 edges still give 1 bucket, while 16384 give 1000 + 2048 + 1 =
// 3049. A page wider than kMostColumns gets 1 however many edges it has.
uint32_t soet_bucket_count(uint32_t page_width, uint64_t edges) {
    constexpr uint32_t kLeftMargin = 2048;
    if (page_width <= kMostColumns && edges > kMostEdgesInOneChain) return page_width + kLeftMargin + 1;
    return 1;
}

// Sums in 64 bits, as five 32-bit counts can exceed 32 bits together.
uint32_t soet_bucket_count(const SO_SizingFacts& facts) {
    uint64_t edges = 0;
    for (uint32_t count : facts.edge_counts) edges += count;
    return soet_bucket_count(facts.page_width, edges);
}

// The assertion keeps the shortcut valid: merged groups stay below the chain's limit, so looking
// at the largest single group is enough. Raising kMergeLimit past that limit would leave column
// indexes out of the estimate.
uint32_t soet_batch_bucket_count(const SO_SizingFacts& facts) {
    static_assert(kMergeLimit < kMostEdgesInOneChain);
    return facts.group_structured ? soet_bucket_count(facts.page_width, facts.largest_group_edges) : 1;
}

// so_calc_memory_other_modules takes only the `minimum` from here, so the column indexes end up in
// both the lower and the upper estimate.
SO_ByteRange SOET_calc_memory_requirements(const SO_SizingFacts& facts, uint64_t block_size, uint64_t usable) {
    const uint32_t* counts = facts.edge_counts;
    // The counts are matched to record sizes by position, not in index order: 0 vector, 3 bitmap,
    // 1 vector parent, 2 rectangle, 4 bitmap crossing. Each kind is rounded up to blocks
    // separately, since pools do not share a block.
    const uint64_t blocks =
        pool_blocks(counts[0], usable, kVectorEdgeBytes) + pool_blocks(counts[3], usable, kBitmapEdgeBytes) +
        pool_blocks(counts[1], usable, kVectorParentEdgeBytes) + pool_blocks(counts[2], usable, kRectanglePairBytes) +
        pool_blocks(counts[4], usable, kBitmapCrossingBytes);
    const uint64_t pools = block_size * blocks + 32;
    // A group-structured list with a group of so many edges also keeps a column index for its batches.
    const uint64_t buckets = uint64_t{soet_bucket_count(facts)} - 1 + soet_batch_bucket_count(facts) - 1;
    // One bucket of each state costs nothing extra, hence the two subtractions. A plain list of
    // 20000 edges on 1000 columns adds 3049 - 1 + 1 - 1 = 3048 pointers.
    return {pools + sizeof(void*) * buckets, pools};
}

uint64_t so_calc_memory_other_modules(const SO_SizingFacts& facts, const SO_PixelFormat& render_format,
                                      const SO_PixelFormat& output_format, uint64_t block_size, uint64_t usable) {
    // Reckons at least 16 bits a channel and 8 channels, so an 8-bit format of 4 channels with
    // opacity still counts 16 * 8 / 8 = 16 bytes a pixel.
    const uint64_t pixel_bytes = uint64_t{std::max<uint32_t>(16, render_format.bits)} *
                                 std::max<uint32_t>(8, render_format.channels + render_format.opacity) / 8;
    const uint64_t node_width = std::min<uint32_t>(facts.page_width, kMaxSpan);
    // Rounded up for a single node before multiplying, so a node that needs a little over one
    // block counts as two. A nesting depth of 3 gives 2 * 3 + 6 = 12 such nodes.
    const uint64_t node_blocks = divide_up<uint64_t>((pixel_bytes + 2) * node_width + kNodeHeaderBytes, usable);
    const uint64_t nodes = (2 * uint64_t{facts.nesting_depth} + 6) * block_size * node_blocks +
                           block_size * divide_up<uint64_t>(compositing::result_cache_bytes(), usable);
    // The line's size is reckoned in 32 bits, as the lists that carry it were sized.
    const uint32_t line = facts.page_width * output_format.bits * (output_format.channels + output_format.opacity) / 8;
    // A group-structured list adds the group renderer's per-slot arrays.
    const uint64_t groups = facts.group_structured ? soic_hr_slot_bytes(facts.band_slots) : 0;
    return nodes + line + kInstanceBytes + SOET_calc_memory_requirements(facts, block_size, usable).minimum + groups;
}

SO_ByteRange so_calc_active_level_memory_requirements(const SO_SizingFacts& facts, uint64_t block_size,
                                                      uint64_t usable) {
    // At 40 active levels k is 20, which gives 2 * 20 = 40 records for the minimum and 20 * 20 / 2
    // = 200 for the maximum. The floor of 1 keeps the minimum above zero for a list with no
    // levels.
    const uint64_t k = std::max<uint64_t>(1, facts.max_active_levels / 2);
    const uint64_t per_block = usable / kActiveLevelBytes;
    return {block_size * divide_up<uint64_t>(2 * k, per_block), block_size * divide_up<uint64_t>(k * k / 2, per_block)};
}

// Each call overwrites both estimates with those of its own list. What carries over between lists
// is `obtained`, `largest_scratch` and `scratch_reserve`. Without a host there is nothing to
// borrow, and that counts as success.
bool so_calc_memory_requirements(SO_MemReq& requirement, const SO_SizingFacts& facts) {
    const uint64_t b = requirement.block_size;
    const uint64_t u = b > GMM_BLOCK_OVERHEAD ? b - GMM_BLOCK_OVERHEAD : 0;
    if (!requirement.host_context || u == 0) return true;
    const uint64_t other = so_calc_memory_other_modules(facts, facts.render_format, facts.output_format, b, u);
    uint64_t g = divide_up<uint64_t>(kInstanceBytes, u) + requirement.scratch_reserve;
    // Only a stream larger than any before adds to the reserve, and it adds its whole size. With
    // 1000 usable bytes, streams of 2500, 1800 and 4000 bytes leave the reserve at 3, 3 and 7
    // blocks.
    if (facts.compressed_temp_size > requirement.largest_scratch) {
        requirement.largest_scratch = facts.compressed_temp_size;
        const uint64_t scratch = divide_up<uint64_t>(facts.compressed_temp_size, u);
        requirement.scratch_reserve += static_cast<uint32_t>(scratch);
        g += scratch;
    }
    const SO_ByteRange levels = so_calc_active_level_memory_requirements(facts, b, u);
    requirement.lower_estimate = other + levels.minimum + (g + 1) * b;
    // Smooth images keep rows blended along x, enlarged nearest-sample images their last row and tiled ones a
    // converted row of their tile, when the memory can be had: only the upper estimate counts them.
    const uint64_t kept_rows = b * (divide_up<uint64_t>(output::bilinear::kept_rows_bytes(facts.page_width), u) +
                                    divide_up<uint64_t>(output::kept_nearest_row_bytes(facts.page_width), u) +
                                    divide_up<uint64_t>(output::kept_tile_row_bytes(), u));
    requirement.upper_estimate = other + levels.maximum + (g + 1) * b + kept_rows;
    // Blocks from earlier lists count, so a list that needs no more than those borrows nothing.
    // The shortage is rounded up to whole blocks, so one successful borrow ends the loop. On a
    // refusal the runs already held stay with the record until cleanup.
    while (requirement.obtained < requirement.lower_estimate) {
        const uint64_t n = divide_up<uint64_t>(requirement.lower_estimate - requirement.obtained, b);
        if (n > UINT32_MAX || !borrow(requirement, static_cast<uint32_t>(n))) return false;
    }
    return true;
}

namespace {

// Refuses until the estimates exist, as both sums start at zero. True means that some blocks came,
// perhaps fewer than `bytes` asks for: with 10 blocks obtained, an upper estimate of 12.5 and a
// request for 5, it borrows 2.
bool grow(SO_MemReq& requirement, uint64_t bytes) {
    const uint64_t b = requirement.block_size;
    if (b == 0 || requirement.obtained >= requirement.upper_estimate) return false;
    uint64_t n = divide_up<uint64_t>(bytes, b);
    // At least one block, even beyond the upper estimate: the allocation that asked must be able to succeed.
    while (n > 1 && requirement.obtained + n * b > requirement.upper_estimate) --n;
    return n <= UINT32_MAX && borrow(requirement, static_cast<uint32_t>(n));
}

// The arena's side of the hook: pools take whole blocks from the arena, not through the allocator.
bool so_mem_gam_grow(void* context, uint64_t bytes) {
    return grow(*static_cast<SO_MemReq*>(context), bytes);
}

}  // namespace

// Reads the wanted size through `bytes` and leaves it unchanged. `context` must be the record that
// SO_calc_memory_commit registered.
bool so_mem_gmm_minimise_grow_gam(void* context, GMM_Inst*, uint32_t* bytes) {
    return grow(*static_cast<SO_MemReq*>(context), *bytes);
}

}  // namespace velk

using namespace velk;

// Returns null on bad arguments or any failed step. With no host, `block_size` and `arena` stay
// zero, which the other functions test for, and the allocator is the parent's own, so cleanup must
// not delete it.
SO_MemReq* SO_calc_memory_init(GAM_Inst*, GMM_Inst* parent_allocator, void* host_context, SO_BlockRequestFn request,
                               SO_BlockReleaseFn release, uint64_t block_size) {
    if (!parent_allocator) return nullptr;
    // No pooled record would fit a smaller block, and the estimates would divide by zero.
    if (host_context && (block_size < SO_MIN_BLOCK_SIZE || !request || !release)) return nullptr;
    const uint32_t record_blocks = host_context ? GMM_record_blocks(block_size) : 0;
    if (host_context && record_blocks == 0) return nullptr;
    // The zeroed memory matters: cleanup tells by null members how far the set-up got.
    auto* requirement = static_cast<SO_MemReq*>(GMM_calloc(parent_allocator, sizeof(SO_MemReq)));
    if (!requirement) return nullptr;
    requirement->host_context = host_context;
    requirement->request = request;
    requirement->release = release;
    requirement->parent_allocator = parent_allocator;
    // The ring must be closed before the guard below exists, since cleanup walks it. The sentinels
    // lie inside the record, so the record must not be copied or moved.
    requirement->head.next = &requirement->tail;
    requirement->tail.previous = &requirement->head;
    if (!host_context) {
        requirement->allocator = parent_allocator;
        return requirement;
    }
    requirement->block_size = block_size;
    revorav::ScopeGuard undo([&] { SO_calc_memory_cleanup(requirement); });
    char name[256];
    GIO_snprintf(name, sizeof name, "SO memreq GAM-GR(0x%p)", static_cast<void*>(requirement));
    // The arena has no blocks until the first run is fed to it, so that run must arrive before the
    // allocator is created on top.
    requirement->arena = GAM_new_gr(parent_allocator, block_size, name);
    // The first run is the allocator's own, so it is not counted as obtained. A small block takes several.
    if (!requirement->arena || !borrow(*requirement, record_blocks, /*counted=*/false)) return nullptr;
    const GMM_Config config{requirement->arena, "SO memreq allocator on GAM_GR", false};
    requirement->allocator = GMM_new_on_gam(&config);
    if (!requirement->allocator) return nullptr;
    undo.dismiss();
    return requirement;
}

// Call it once for each list, before SO_calc_memory_commit, so that the hooks find an upper
// estimate to grow towards.
bool SO_calc_memory_requirements(SO_MemReq* requirement, VELK_DisplayList* list) {
    if (!requirement || !list) return false;
    if (requirement->arena) so_lend_arena_if_none(*list, requirement->arena);
    return so_calc_memory_requirements(*requirement, so_sizing_facts(*list));
}

// Takes whatever the host will lend, regardless of the estimates, trying large runs first. A host
// with 120 adjoining blocks gives 50, 50, 15 and 5. Getting nothing is still true; only a run that
// cannot be recorded gives false. It ends only because the host at some point refuses.
bool SO_calc_request_all_memory(SO_MemReq* requirement) {
    if (!requirement || !requirement->host_context) return false;
    constexpr uint32_t kRunSizes[] = {50, 30, 15, 7, 5, 3, 2, 1};
    for (uint32_t size : kRunSizes) {
        while (true) {
            void* first = nullptr;
            // Asks the host directly instead of through borrow, whose false would not tell a
            // refusal, which moves on to the next size, from a failed record, which stops the
            // whole call.
            if (!requirement->request(requirement->host_context, &first, size, 0, 0) || !first) break;
            if (!keep_run(*requirement, first, size)) return false;
        }
    }
    return true;
}

// Two hooks are needed because pools draw on the arena without passing through the allocator. Both
// end in grow and share one limit.
void SO_calc_memory_commit(SO_MemReq* requirement) {
    if (!requirement || !requirement->host_context || requirement->block_size == 0) return;
    (void)GMM_register_minimise(requirement->allocator, so_mem_gmm_minimise_grow_gam, requirement);
    GAM_gr_register_grow(requirement->arena, so_mem_gam_grow, requirement);
}

// Also serves as the undo step of SO_calc_memory_init, so it accepts a record whose arena or
// allocator was never made. The record itself is freed last, because the ring's sentinels and the
// host's release function are in it.
void SO_calc_memory_cleanup(SO_MemReq* requirement) {
    if (!requirement) return;
    // The allocator lives in the arena's blocks, so it goes first and the blocks last.
    if (requirement->host_context && requirement->allocator) GMM_delete(requirement->allocator);
    if (requirement->arena) requirement->arena->Delete(requirement->arena);
    if (requirement->host_context) return_runs(*requirement);
    GMM_free(requirement->parent_allocator, requirement);
}

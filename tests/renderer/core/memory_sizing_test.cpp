#include "renderer/core/memory_sizing.h"

#include <gtest/gtest.h>
#include <revorav/memory.h>

#include <cstdlib>
#include <map>
#include <vector>

#include "renderer/compositing/result_cache.h"
#include "renderer/render_records.h"
#include "support/test_allocator.h"
#include "test_page.h"

namespace {

using velk::SO_SizingFacts;

// A host that lends runs out of a fixed number of free blocks and wants every one back.
class BlockHost {
public:
    BlockHost(uint64_t block_size, size_t free_blocks) : block_size_(block_size), free_(free_blocks) {}
    ~BlockHost() {
        EXPECT_TRUE(runs_.empty()) << "runs were never given back";
        for (auto& [first, count] : runs_) std::free(first);
    }

    static bool request(void* context, void** first, uint32_t count, uint32_t, uint32_t) {
        auto& host = *static_cast<BlockHost*>(context);
        host.asked.push_back(count);
        if (count > host.free_) return false;
        host.free_ -= count;
        *first = std::aligned_alloc(16, host.block_size_ * count);
        host.runs_[*first] = count;
        return true;
    }
    static void release(void* context, void* first, uint32_t count) {
        auto& host = *static_cast<BlockHost*>(context);
        auto run = host.runs_.find(first);
        ASSERT_NE(run, host.runs_.end());
        ASSERT_EQ(run->second, count);
        host.free_ += count;
        std::free(first);
        host.runs_.erase(run);
    }

    size_t blocks_out() const {
        size_t total = 0;
        for (auto& [first, count] : runs_) total += count;
        return total;
    }

    std::vector<uint32_t> asked;

private:
    uint64_t block_size_;
    size_t free_;
    std::map<void*, uint32_t> runs_;
};

constexpr uint64_t kBlock = 16384;

SO_PixelFormat rgb8(bool opacity) {
    SO_PixelFormat f{};
    f.bits = 8;
    f.channels = 3;
    f.opacity = opacity;
    return f;
}

SO_SizingFacts page_facts() {
    SO_SizingFacts facts;
    facts.page_width = 4961;
    facts.render_format = rgb8(true);
    facts.output_format = rgb8(false);
    facts.nesting_depth = 3;
    facts.max_active_levels = 40;
    facts.edge_counts[0] = 1000;
    facts.edge_counts[2] = 10;
    return facts;
}

TEST(MemoryEstimates, FollowTheirFormulas) {
    const uint64_t b = kBlock, u = b - 24;
    SO_SizingFacts facts = page_facts();
    // The render buffer's pixel counts as at least 16 bits of 8 samples: 16 bytes, and 2 more for tag and digireg.
    const uint64_t node_blocks = ((16 + 2) * 2048 + 112 + u - 1) / u;
    const uint64_t pools = b * (((1000 + u / 176 - 1) / (u / 176)) + ((10 + u / 248 - 1) / (u / 248))) + 32;
    // The table of kept composited results takes whole blocks of its own.
    const uint64_t results = b * ((velk::compositing::result_cache_bytes() + u - 1) / u);
    const uint64_t expected = (2 * 3 + 6) * b * node_blocks + results + 4961 * 8 * 3 / 8 + 3920 + pools;
    EXPECT_EQ(velk::so_calc_memory_other_modules(facts, facts.render_format, facts.output_format, b, u), expected);

    const uint64_t per_block = u / 96;
    const velk::SO_ByteRange levels = velk::so_calc_active_level_memory_requirements(facts, b, u);
    EXPECT_EQ(levels.minimum, b * ((40 + per_block - 1) / per_block));
    EXPECT_EQ(levels.maximum, b * ((200 + per_block - 1) / per_block));

    facts.max_active_levels = 0;  // still room for one pair
    EXPECT_EQ(velk::so_calc_active_level_memory_requirements(facts, b, u).minimum, b);
}

TEST(MemoryEstimates, ManyEdgesOnANarrowPageGetAColumnIndex) {
    SO_SizingFacts facts = page_facts();
    EXPECT_EQ(velk::soet_bucket_count(facts), 1u);
    facts.edge_counts[4] = 16383 - 1010 + 1;
    EXPECT_EQ(velk::soet_bucket_count(facts), 4961u + 2049);
    const velk::SO_ByteRange edges = velk::SOET_calc_memory_requirements(facts, kBlock, kBlock - 24);
    EXPECT_EQ(edges.minimum - edges.maximum, 8u * (4961 + 2048));
    // A group-structured list keeps a second column index only for a batch, that is a group, of so many edges.
    facts.group_structured = true;
    for (const auto& [group_edges, indexes] : {std::pair{16383u, 1u}, std::pair{16384u, 2u}}) {
        facts.largest_group_edges = group_edges;
        const velk::SO_ByteRange grouped = velk::SOET_calc_memory_requirements(facts, kBlock, kBlock - 24);
        EXPECT_EQ(grouped.maximum, edges.maximum);
        EXPECT_EQ(grouped.minimum - grouped.maximum, indexes * 8u * (4961 + 2048)) << group_edges;
    }
    facts.page_width = 32769;
    EXPECT_EQ(velk::soet_bucket_count(facts), 1u);
}

struct Record {
    test::TestAllocator parent;
    BlockHost host;
    SO_MemReq* requirement;

    explicit Record(size_t free_blocks, uint64_t block = kBlock)
        : host(block, free_blocks),
          requirement(SO_calc_memory_init(nullptr, &parent, &host, BlockHost::request, BlockHost::release, block)) {}
    ~Record() { SO_calc_memory_cleanup(requirement); }
};

TEST(MemoryRequirement, BorrowsUpToTheLowerEstimateAndGivesEverythingBack) {
    Record record(1000);
    ASSERT_NE(record.requirement, nullptr);
    EXPECT_EQ(record.host.blocks_out(), 1u);
    ASSERT_TRUE(velk::so_calc_memory_requirements(*record.requirement, page_facts()));
    const SO_MemReq& r = *record.requirement;
    EXPECT_GE(r.obtained, r.lower_estimate);
    EXPECT_LT(r.obtained - r.lower_estimate, kBlock);
    EXPECT_LT(r.lower_estimate, r.upper_estimate);
    EXPECT_EQ(r.blocks_lent, record.host.blocks_out());
    // The blocks serve the allocator.
    void* piece = GMM_alloc(r.allocator, 3 * kBlock);
    EXPECT_NE(piece, nullptr);
    GMM_free(r.allocator, piece);
}

TEST(MemoryRequirement, RefusalsAndSmallBlocksGiveNull) {
    Record refused(0);
    EXPECT_EQ(refused.requirement, nullptr);
    // A block that no edge record fits would make the estimates divide by zero.
    Record tiny(10, velk::kVectorParentEdgeBytes + 23);
    EXPECT_EQ(tiny.requirement, nullptr);
    EXPECT_TRUE(tiny.host.asked.empty());
}

TEST(MemoryRequirement, WithoutAHostItWrapsTheParentAllocator) {
    test::TestAllocator parent;
    SO_MemReq* r = SO_calc_memory_init(nullptr, &parent, nullptr, nullptr, nullptr, kBlock);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->allocator, &parent);
    EXPECT_EQ(r->block_size, 0u);
    EXPECT_TRUE(velk::so_calc_memory_requirements(*r, page_facts()));
    SO_calc_memory_cleanup(r);
}

TEST(MemoryRequirement, RequestAllTakesRunsFromFiftyDown) {
    Record record(121);  // the first block and 120 more
    ASSERT_NE(record.requirement, nullptr);
    record.host.asked.clear();
    EXPECT_TRUE(SO_calc_request_all_memory(record.requirement));
    // 50, 50, then 30 and 15 refused as needed, 15, 7 refused, 5, ... and a refused single block ends it.
    const std::vector<uint32_t> expected{50, 50, 50, 30, 15, 15, 7, 5, 5, 3, 2, 1};
    EXPECT_EQ(record.host.asked, expected);
    EXPECT_EQ(record.host.blocks_out(), 121u);
    EXPECT_EQ(record.requirement->obtained, 120 * kBlock);
}

TEST(MemoryRequirement, ScratchReserveOnlyGrows) {
    Record record(1000);
    ASSERT_NE(record.requirement, nullptr);
    SO_SizingFacts facts = page_facts();
    EXPECT_TRUE(velk::so_calc_memory_requirements(*record.requirement, facts));
    EXPECT_EQ(record.requirement->scratch_reserve, 0u);
    facts.compressed_temp_size = 3 * kBlock;
    EXPECT_TRUE(velk::so_calc_memory_requirements(*record.requirement, facts));
    EXPECT_EQ(record.requirement->scratch_reserve, 4u);  // 3 blocks of usable bytes are a little short
    facts.compressed_temp_size = kBlock;
    EXPECT_TRUE(velk::so_calc_memory_requirements(*record.requirement, facts));
    EXPECT_EQ(record.requirement->scratch_reserve, 4u);
    EXPECT_EQ(record.requirement->largest_scratch, 3 * kBlock);
}

TEST(MemoryRequirement, GrowthStopsAtTheUpperEstimateButTakesOneBlockBeyond) {
    Record record(1000);
    ASSERT_NE(record.requirement, nullptr);
    SO_MemReq& r = *record.requirement;
    ASSERT_TRUE(velk::so_calc_memory_requirements(r, page_facts()));
    uint32_t wanted = static_cast<uint32_t>(r.upper_estimate);  // far more than is left
    const uint64_t before = r.obtained;
    ASSERT_TRUE(velk::so_mem_gmm_minimise_grow_gam(&r, r.allocator, &wanted));
    EXPECT_GT(r.obtained, before);
    EXPECT_LE(r.obtained, std::max(r.upper_estimate, before + kBlock));
    while (r.obtained < r.upper_estimate) ASSERT_TRUE(velk::so_mem_gmm_minimise_grow_gam(&r, r.allocator, &wanted));
    EXPECT_FALSE(velk::so_mem_gmm_minimise_grow_gam(&r, r.allocator, &wanted));

    // Committed, an allocation beyond what was lent makes the allocator ask the host.
    SO_calc_memory_commit(&r);
}

// The host's whole road: size the list, lend the blocks, render on the record's arena and allocator, give it back.
TEST(MemoryRequirement, ARenderRunsOnTheBlocksTheRecordBorrowed) {
    test::TestPage page(200, 120);
    page.rectangle(&page.level(10).head, 5, 5, 150, 100);
    page.polygon(&page.level(20, true, false).head, {{0, 0}, {199 * 16, 60 * 16}, {30 * 16, 119 * 16}});
    VELK_DisplayList& list = page.finish();
    list.render_format = list.output_format = rgb8(false);
    list.render_format.channels = list.output_format.channels = 1;
    list.statistics.active_levels = 2;
    list.statistics.vector_edges = 3;
    list.statistics.rectangle_edges = 1;
    Record record(400);
    ASSERT_NE(record.requirement, nullptr);
    ASSERT_TRUE(SO_calc_memory_requirements(record.requirement, &list));
    EXPECT_EQ(list.render_arena, record.requirement->arena);
    SO_calc_memory_commit(record.requirement);
    GER_Inst errors;
    GER_init(&errors, nullptr, nullptr);
    SO_RenderTicket ticket{};
    ticket.output_format = ticket.render_format = list.output_format;
    ticket.band = {0, 0, 200, 120};
    std::vector<uint8_t> pixels(200 * 120);
    SO_OutBufDesc colour{pixels.data(), uint32_t(pixels.size()), 200, 1, 0};
    SO_OutBufs out{};
    out.buffer_count = 1;
    out.buffers = &colour;
    SO_Inst* instance = SO_new(record.requirement->arena, record.requirement->allocator, &errors, nullptr, nullptr);
    ASSERT_NE(instance, nullptr);
    ASSERT_TRUE(SO_accept_dl(instance, &list, nullptr) && SO_init_render(instance, &ticket, nullptr)) << errors.text;
    EXPECT_EQ(SO_render(instance, 120, &out, nullptr), 120) << errors.text;
    SO_delete(instance);
    for (int32_t y = 0; y < 120; ++y) {
        for (int32_t x = 0; x < 200; ++x) ASSERT_EQ(pixels[y * 200 + x], page.expected(x, y)) << x << "," << y;
    }
    // The render fitted within what was lent: the lower estimate, or growth up to the upper one and a block beyond.
    // With few active levels the upper estimate's k * k / 2 records round to none, below the lower estimate.
    const SO_MemReq& r = *record.requirement;
    EXPECT_LE(r.obtained, std::max(r.lower_estimate, r.upper_estimate) + kBlock);
}

}  // namespace

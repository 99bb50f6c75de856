// Arenas and the allocator on them: how blocks are lent, limited and given back, and what a request costs.
#include <gtest/gtest.h>
#include <revorav/memory.h>

#include <cstring>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "support/test_allocator.h"
#include "support/test_arena.h"

namespace {

constexpr size_t kBlock = 4096;

char* block(void* first, size_t index, size_t block_size = kBlock) {
    return static_cast<char*>(first) + index * block_size;
}

GMM_Inst* new_allocator(GAM_Inst* arena, bool one_thread = false) {
    const GMM_Config config{arena, "test", one_thread};
    return GMM_new_on_gam(&config);
}

TEST(DefaultOperations, AllocTakesOneRunAndFreeGivesBackEachStretch) {
    test::TestArena arena(kBlock);
    void* blocks[4] = {};
    bool consecutive = false;
    ASSERT_EQ(arena.AllocExtended(&arena, blocks, 4, 0, 0, &consecutive), 4u);
    EXPECT_TRUE(consecutive);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(blocks[i], block(blocks[0], i));
    EXPECT_EQ(arena.Alloc(&arena, blocks, 0, 0), 0u);

    // Out of order: three stretches, each a piece of the run.
    void* const scrambled[4] = {blocks[2], blocks[3], blocks[0], blocks[1]};
    EXPECT_TRUE(arena.Free(&arena, scrambled, 4));
    EXPECT_EQ(arena.blocks_out(), 0u);

    // The index counts from this call, so 0 names the next request although the arena has served
    // one already. A refusal yields no blocks at all, not a shorter list.
    arena.fail_request(0);
    EXPECT_EQ(arena.Alloc(&arena, blocks, 2, 0), 0u);
}

TEST(HeapArena, TakesOnlyPowersOfTwoFromAPage) {
    // 6144 and 12288 are larger than a page and still refused: 12288 is three pages, a whole
    // multiple but no power of two.
    for (const size_t size : {0, 1000, 4095, 6144, 12288}) EXPECT_EQ(GAM_new_heap(size, 0), nullptr) << size;
    for (const size_t size : {4096, 65536}) {
        GAM_Inst* heap = GAM_new_heap(size, 0);
        ASSERT_NE(heap, nullptr);
        EXPECT_EQ(heap->GetBlockSize(heap), size);
        heap->Delete(heap);
    }
}

TEST(HeapArena, KeepsToItsLimitAndTakesRunsBackInPieces) {
    GAM_Inst* heap = GAM_new_heap(kBlock, 3 * kBlock);
    ASSERT_NE(heap, nullptr);
    void* run = nullptr;
    void* single = nullptr;
    ASSERT_TRUE(heap->AllocBlock(heap, &run, 3, 0, 0));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(run) % 16, 0u);
    std::memset(run, 1, 3 * kBlock);
    EXPECT_FALSE(heap->AllocBlock(heap, &single, 1, 0, 0));

    // Giving back the middle of the run makes room for exactly one block, while the blocks on
    // either side stay lent.
    heap->FreeBlock(heap, block(run, 1), 1);
    EXPECT_EQ(heap->DebugCurrentAllocCount(heap), 2u);
    ASSERT_TRUE(heap->AllocBlock(heap, &single, 1, 0, 0));
    std::memset(single, 2, kBlock);
    EXPECT_FALSE(heap->AllocBlock(heap, &single, 1, 0, 0));
    heap->FreeBlock(heap, block(run, 2), 1);
    std::memset(run, 3, kBlock);  // the first block is still out
    heap->FreeBlock(heap, run, 1);
    heap->FreeBlock(heap, run, 1);  // twice: not ours any more
    // Three out, less the middle one, plus the single, less two more leaves one. The second return
    // of the first block must not lower it to zero.
    EXPECT_EQ(heap->DebugCurrentAllocCount(heap), 1u);
    EXPECT_EQ(heap->DebugPeakMemUsage(heap), 3 * kBlock);
    heap->Delete(heap);  // with a block still out
}

// A growable arena made from one run of a test arena, handed over in pieces.
class GrowableArena : public ::testing::Test {
protected:
    void SetUp() override {
        gr_ = GAM_new_gr(&records_, kBlock, "test GR");
        ASSERT_NE(gr_, nullptr);
        ASSERT_TRUE(source_.AllocBlock(&source_, &memory_, kSourceBlocks, 0, 0));
    }
    void TearDown() override {
        // Some tests delete the arena themselves and set gr_ to null to say so.
        if (gr_) gr_->Delete(gr_);
        source_.FreeBlock(&source_, memory_, kSourceBlocks);
    }

    // Giving and returning are the same call. Blocks the arena has lent come back; blocks it has
    // never seen enlarge its territory.
    void give(size_t first, uint32_t count) { gr_->FreeBlock(gr_, at(first), count); }
    char* at(size_t index) const { return block(memory_, index); }
    char* take(uint32_t count) {
        void* first = nullptr;
        return gr_->AllocBlock(gr_, &first, count, 0, 0) ? static_cast<char*>(first) : nullptr;
    }

    static constexpr uint32_t kSourceBlocks = 16;
    test::TestAllocator records_;
    test::TestArena source_{kBlock};
    GAM_Inst* gr_ = nullptr;
    void* memory_ = nullptr;
};

TEST_F(GrowableArena, StartsEmptyAndGrowsOnlyByWhatItIsGiven) {
    EXPECT_EQ(take(1), nullptr);
    give(4, 4);
    give(0, 2);
    give(2, 2);  // joins the two pieces around it
    EXPECT_TRUE(gr_->DebugIntegrityCheck(gr_));
    // Eight blocks in a row exist only if 4 to 7, 0 to 1 and 2 to 3 have become one region.
    EXPECT_EQ(take(8), at(0));
    EXPECT_EQ(take(1), nullptr);
    EXPECT_EQ(source_.requests(), 1u) << "it drew on another arena";

    // Back in pieces, in any order, and whole again.
    give(3, 1);
    // The pieces that come back are cut differently from the one run of eight that was lent; the
    // arena must not depend on getting a run back whole.
    give(0, 3);
    give(6, 2);
    give(4, 2);
    EXPECT_EQ(gr_->DebugCurrentAllocCount(gr_), 0u);
    EXPECT_TRUE(gr_->DebugIntegrityCheck(gr_));
    EXPECT_EQ(take(8), at(0));
}

TEST_F(GrowableArena, LendsOnlyRunsThatAreWholeInItsTerritory) {
    give(0, 3);
    give(4, 3);
    // Six blocks are free, but block 3 was never given, so there are not four in a row.
    EXPECT_EQ(take(4), nullptr);
    EXPECT_EQ(take(3), at(0));
    EXPECT_EQ(take(2), at(4));
    EXPECT_EQ(take(1), at(6));
    EXPECT_EQ(take(1), nullptr);
    EXPECT_EQ(gr_->DebugCurrentAllocCount(gr_), 6u);
    EXPECT_EQ(gr_->DebugPeakMemUsage(gr_), 6 * kBlock);
}

TEST_F(GrowableArena, RefusesGiftsThatOverlapWhatItHas) {
    give(0, 4);
    char* out = take(2);
    give(1, 2);                         // half out, half free
    give(2, 1);                         // already free
    give(3, 2);                         // overlaps the territory's end
    gr_->FreeBlock(gr_, at(0) + 8, 1);  // not on a block boundary
    // A refused gift must change nothing, not even for the part of it that would have been
    // acceptable.
    EXPECT_TRUE(gr_->DebugIntegrityCheck(gr_));
    EXPECT_EQ(gr_->DebugCurrentAllocCount(gr_), 2u);
    // Blocks 2 and 3 are free. Had the gift of 3 and 4 been taken in part, 2 to 4 would now serve
    // this request.
    EXPECT_EQ(take(3), nullptr);
    EXPECT_EQ(take(2), at(2));
    gr_->FreeBlock(gr_, out, 2);
    EXPECT_EQ(gr_->DebugCurrentAllocCount(gr_), 2u);
}

TEST_F(GrowableArena, NeitherTouchesNorReturnsBlocksWhenDeleted) {
    // The arena has an allocator of its own for its records, so a byte changed here would mean it
    // had written into its territory.
    std::memset(memory_, 0x5A, kSourceBlocks * kBlock);
    give(0, kSourceBlocks);
    ASSERT_NE(take(5), nullptr);
    gr_->Delete(gr_);
    gr_ = nullptr;
    EXPECT_EQ(source_.blocks_out(), kSourceBlocks);
    for (size_t i = 0; i < kSourceBlocks * kBlock; ++i) ASSERT_EQ(static_cast<unsigned char*>(memory_)[i], 0x5A);
}

// Each record it cannot make costs a lend or a gift, never a block it already holds.
TEST_F(GrowableArena, FailsCleanlyWhenItsRecordsCannotGrow) {
    gr_->Delete(gr_);
    for (size_t n = 0;; ++n) {
        gr_ = GAM_new_gr(&records_, kBlock, "test GR");
        ASSERT_NE(gr_, nullptr);
        // Set once the arena exists, so its own creation is not what fails; n then picks one of
        // the records needed for the gifts and lends below.
        records_.fail_request(n);
        size_t taken = 0;
        std::vector<char*> out;
        for (size_t i = 0; i < kSourceBlocks; i += 2) give(i, 1);  // eight separate regions
        for (size_t i = 0; i < kSourceBlocks; ++i) {
            // A gift or lend whose record failed is simply missing from `out`. What was lent must
            // still be returnable, so the count has to reach zero in each round.
            if (char* first = take(1)) out.push_back(first);
        }
        taken = out.size();
        for (char* first : out) gr_->FreeBlock(gr_, first, 1);
        EXPECT_TRUE(gr_->DebugIntegrityCheck(gr_));
        EXPECT_EQ(gr_->DebugCurrentAllocCount(gr_), 0u);
        gr_->Delete(gr_);
        gr_ = nullptr;
        // The first round without a failure has outrun the last request for a record, and there
        // each of the eight given blocks must have been lent.
        if (!records_.has_failed()) {
            EXPECT_EQ(taken, kSourceBlocks / 2);
            break;
        }
    }
}

TEST(Throttle, PassesRequestsWhileUnderItsLimit) {
    test::TestArena parent(kBlock);
    test::TestAllocator records;
    struct Case {
        size_t limit;
        std::vector<uint32_t> runs;  // taken in turn, until one is refused
        size_t taken;
    };
    // Two runs of two blocks need 16,384 bytes against 12,288, so the second is refused. In the
    // third row the 100 bytes left over are too few for a block. Even a limit of zero lets a
    // single block through, while a run of two under a limit of 100 is refused.
    const Case cases[] = {
        {3 * kBlock, {1, 1, 1, 1}, 3},
        {3 * kBlock, {2, 2}, 1},
        {3 * kBlock + 100, {3, 1}, 1},
        {0, {1, 1}, 1},  // always one block
        {100, {2}, 0},
    };
    for (const Case& c : cases) {
        GAM_Inst* throttle = GAM_new_throttle(&parent, &records, c.limit);
        ASSERT_NE(throttle, nullptr);
        std::vector<std::pair<void*, uint32_t>> out;
        for (const uint32_t count : c.runs) {
            void* first = nullptr;
            if (!throttle->AllocBlock(throttle, &first, count, 0, 0)) break;
            out.emplace_back(first, count);
        }
        EXPECT_EQ(out.size(), c.taken) << c.limit;
        if (!out.empty()) {
            // What comes back makes room again.
            throttle->FreeBlock(throttle, out.back().first, out.back().second);
            // The new address replaces the old in `out`, so the loop below returns what was really
            // lent.
            EXPECT_TRUE(throttle->AllocBlock(throttle, &out.back().first, out.back().second, 0, 0));
        }
        for (const auto& [first, count] : out) throttle->FreeBlock(throttle, first, count);
        EXPECT_EQ(parent.blocks_out(), 0u);
        throttle->Delete(throttle);
    }
}

// A cache on a throttle: the throttle's refusals make it drop its oldest entries, and it never holds more.
TEST(Throttle, RefusalMakesACacheTrimItself) {
    test::TestArena parent(kBlock);
    test::TestAllocator records;
    GAM_Inst* throttle = GAM_new_throttle(&parent, &records, 16 * kBlock);
    ASSERT_NE(throttle, nullptr);
    GMM_Inst* allocator = new_allocator(throttle);
    ASSERT_NE(allocator, nullptr);
    struct Cache {
        GMM_Inst* allocator;
        std::deque<void*> entries;
        size_t trims = 0;
    } cache{allocator, {}};
    ASSERT_TRUE(GMM_register_minimise(
        allocator,
        [](void* context, GMM_Inst* from, uint32_t*) {
            auto& c = *static_cast<Cache*>(context);
            // True makes the allocator try again, so an empty cache has to answer false or the
            // request would never end.
            if (c.entries.empty()) return false;
            // Three entries may not empty a block or leave a gap that is large enough. The
            // allocator then asks again, and more go.
            for (size_t i = 0; i < 3 && !c.entries.empty(); ++i) {
                GMM_free(from, c.entries.front());
                c.entries.pop_front();
            }
            ++c.trims;
            return true;
        },
        &cache));
    for (int i = 0; i < 2000; ++i) {
        // Sizes run from 1000 to 2800 bytes. Each fits easily under the sixteen blocks once enough
        // old entries are gone, so no request may fail.
        void* entry = GMM_alloc(allocator, 1000 + i % 7 * 300);
        ASSERT_NE(entry, nullptr) << i;
        cache.entries.push_back(entry);
    }
    EXPECT_GT(cache.trims, 0u);
    EXPECT_LE(parent.peak_blocks(), 16u);
    GMM_delete(allocator);
    throttle->Delete(throttle);
}

// Each row: a request, and the blocks it takes beyond the allocator's first.
TEST(BlockAllocator, ARequestOfTheBlockSizeLess24FitsOneBlock) {
    test::TestArena arena(kBlock);
    GMM_Inst* allocator = new_allocator(&arena);
    ASSERT_NE(allocator, nullptr);
    ASSERT_EQ(arena.blocks_out(), 1u);
    // Each run carries 24 bytes besides the request: 12,264 bytes fill three blocks exactly and
    // 12,265 take four, while 100 whole blocks need a 101st.
    const std::pair<size_t, size_t> cases[] = {
        {kBlock - GMM_BLOCK_OVERHEAD, 1},         {kBlock - GMM_BLOCK_OVERHEAD + 1, 2},
        {2 * kBlock - GMM_BLOCK_OVERHEAD, 2},     {3 * kBlock - GMM_BLOCK_OVERHEAD, 3},
        {3 * kBlock - GMM_BLOCK_OVERHEAD + 1, 4}, {100 * kBlock, 101},
    };
    for (const auto& [size, blocks] : cases) {
        const size_t requests = arena.requests();
        void* memory = GMM_alloc(allocator, size);
        ASSERT_NE(memory, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % GMM_ALIGNMENT, 0u);
        std::memset(memory, 0x77, size);
        EXPECT_EQ(arena.requests(), requests + 1) << size << ": one run";
        EXPECT_EQ(arena.blocks_out(), 1 + blocks) << size;
        GMM_free(allocator, memory);
        EXPECT_EQ(arena.blocks_out(), 1u) << size << ": the empty run goes back";
    }
    GMM_delete(allocator);
    EXPECT_EQ(arena.blocks_out(), 0u);
}

TEST(BlockAllocator, NeedsAnArenaWithRoomForItsRecord) {
    test::TestArena arena(kBlock);
    // The allocator keeps its record in the first run it takes, so without that there is no
    // allocator to return.
    arena.fail_request(0);
    EXPECT_EQ(new_allocator(&arena), nullptr);
    // Blocks smaller than the record: its run takes as many as it needs, and serves allocations like any other.
    test::TestArena tiny(256);
    GMM_Inst* allocator = new_allocator(&tiny);
    ASSERT_NE(allocator, nullptr);
    EXPECT_EQ(tiny.blocks_out(), GMM_record_blocks(256));
    EXPECT_GT(GMM_record_blocks(256), 1u);
    void* piece = GMM_alloc(allocator, 100);
    EXPECT_NE(piece, nullptr);
    GMM_free(allocator, piece);
    GMM_delete(allocator);
    EXPECT_EQ(tiny.blocks_out(), 0u);
    // Chunks are whole words: a block of another size has no allocator.
    test::TestArena odd(1020);
    // 1020 divides by 4 but not by 8. No block may be left out after the refusal.
    EXPECT_EQ(new_allocator(&odd), nullptr);
    EXPECT_EQ(odd.blocks_out(), 0u);
}

TEST(BlockAllocator, ReallocKeepsContentsAndOnFailureKeepsTheOldMemory) {
    test::TestArena arena(kBlock);
    GMM_Inst* allocator = new_allocator(&arena, true);
    ASSERT_NE(allocator, nullptr);
    auto* bytes = static_cast<unsigned char*>(GMM_alloc(allocator, 40));
    ASSERT_NE(bytes, nullptr);
    for (int i = 0; i < 40; ++i) bytes[i] = static_cast<unsigned char>(i);
    // Grows in place while the space behind it is free, then moves to a run of its own.
    for (const size_t size : {100, 1000, 3000, 20000, 60, 10}) {
        bytes = static_cast<unsigned char*>(GMM_realloc(allocator, bytes, size));
        ASSERT_NE(bytes, nullptr);
        for (size_t i = 0; i < std::min<size_t>(size, 40); ++i) ASSERT_EQ(bytes[i], i) << size;
        // The fill below would take size - 40, which wraps round to a huge length at 10.
        if (size < 40) break;
        std::memset(bytes + 40, 0xEE, size - 40);
    }
    // Every request fails from here, and 50,000 bytes cannot be served without one: the old memory
    // must then stay valid and unchanged.
    arena.fail_request(0, true);
    EXPECT_EQ(GMM_realloc(allocator, bytes, 50000), nullptr);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(bytes[i], i);
    arena.stop_failing();

    // Fresh memory from calloc is zero even where old contents lay.
    std::memset(bytes, 0xFF, 10);
    GMM_free(allocator, bytes);
    auto* zeroed = static_cast<unsigned char*>(GMM_calloc(allocator, 2000));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(zeroed[i], 0);
    GMM_free(allocator, nullptr);
    GMM_delete(allocator);
}

TEST(BlockAllocator, FreeAllKeepsOnlyTheFirstBlock) {
    test::TestArena arena(kBlock);
    GMM_Inst* allocator = new_allocator(&arena);
    ASSERT_NE(allocator, nullptr);
    for (int round = 0; round < 3; ++round) {
        // The sizes average 988 bytes, so 500 of them make about 494,000 bytes, or 120 blocks,
        // well above the 50 expected. None is freed singly.
        for (int i = 0; i < 500; ++i) ASSERT_NE(GMM_alloc(allocator, 8 + i % 50 * 40), nullptr);
        ASSERT_NE(GMM_alloc(allocator, 5 * kBlock), nullptr);
        EXPECT_GT(arena.blocks_out(), 50u);
        GMM_free_all(allocator);
        EXPECT_EQ(arena.blocks_out(), 1u);
    }
    // The first block is as roomy as it was at the start.
    void* memory = GMM_alloc(allocator, kBlock / 2);
    // Half a block fits beside the allocator's record only if GMM_free_all has made its space
    // whole again.
    EXPECT_EQ(arena.blocks_out(), 1u);
    GMM_free(allocator, memory);
    GMM_delete(allocator);
    EXPECT_EQ(arena.blocks_out(), 0u);
}

// A hook that lends the arena what it is asked for, as a host that grows an allocator on demand does.
struct Lender {
    test::TestArena* source;
    GAM_Inst* gr;
    std::vector<uint32_t> asked;
    std::vector<std::pair<void*, uint32_t>> lent;
    size_t budget;  // blocks

    static bool lend(void* context, GMM_Inst*, uint32_t* bytes) {
        auto& lender = *static_cast<Lender*>(context);
        // Noted before the budget is looked at, so refused requests appear in the list as well.
        lender.asked.push_back(*bytes);
        const uint32_t count = static_cast<uint32_t>((*bytes + kBlock - 1) / kBlock);
        void* first = nullptr;
        if (count > lender.budget || !lender.source->AllocBlock(lender.source, &first, count, 0, 0)) return false;
        lender.budget -= count;
        lender.lent.emplace_back(first, count);
        // The arena takes unknown memory as a gift, which puts the run where the allocator looks
        // when it retries. The source still counts it as lent.
        lender.gr->FreeBlock(lender.gr, first, count);
        return true;
    }
    // To be called after the arena is deleted, since until then it may still lend these blocks.
    void give_all_back() {
        for (const auto& [first, count] : lent) source->FreeBlock(source, first, count);
    }
};

TEST(BlockAllocator, AsksItsHookForTheWholeRunAndRetries) {
    test::TestArena source(kBlock);
    test::TestAllocator records;
    GAM_Inst* gr = GAM_new_gr(&records, kBlock, "lent");
    ASSERT_NE(gr, nullptr);
    Lender lender{&source, gr, {}, {}, 6};
    uint32_t first_block = kBlock;
    // The allocator needs a block before a hook can be registered with it, so the first one is
    // lent by hand. That leaves five of the budget's six.
    ASSERT_TRUE(Lender::lend(&lender, nullptr, &first_block));
    GMM_Inst* allocator = new_allocator(gr);
    ASSERT_NE(allocator, nullptr);
    EXPECT_EQ(GMM_alloc(allocator, kBlock), nullptr) << "no hook yet";
    ASSERT_TRUE(GMM_register_minimise(allocator, Lender::lend, &lender));
    // Drops the entry left by the loan made by hand, so the list holds the allocator's own
    // requests only.
    lender.asked.clear();

    EXPECT_NE(GMM_alloc(allocator, 10000), nullptr);  // 10,000 + 24 bytes take three blocks
    EXPECT_NE(GMM_alloc(allocator, 3000), nullptr);
    // After three blocks and one, a single block of the budget is left; 5,024 bytes need two.
    EXPECT_EQ(GMM_alloc(allocator, 5000), nullptr) << "beyond the budget";
    EXPECT_EQ(lender.asked, (std::vector<uint32_t>{3 * kBlock, kBlock, 2 * kBlock}));

    GMM_delete(allocator);
    EXPECT_EQ(gr->DebugCurrentAllocCount(gr), 0u);
    gr->Delete(gr);
    lender.give_all_back();
}

// Two gifts of one block each, apart, for a request of two: "true" after too little is asked again.
TEST(BlockAllocator, AHookThatGivesTooLittleIsAskedAgain) {
    test::TestArena source(kBlock);
    test::TestAllocator records;
    GAM_Inst* gr = GAM_new_gr(&records, kBlock, "lent");
    ASSERT_NE(gr, nullptr);
    struct Trickle {
        Lender lender;
        char* apart;  // blocks 0 and 2 are given alone
        int calls = 0;
    } trickle{{&source, gr, {}, {}, 10}, nullptr};
    uint32_t first_block = kBlock;
    ASSERT_TRUE(Lender::lend(&trickle.lender, nullptr, &first_block));
    GMM_Inst* allocator = new_allocator(gr);
    ASSERT_NE(allocator, nullptr);
    void* apart = nullptr;
    ASSERT_TRUE(source.AllocBlock(&source, &apart, 3, 0, 0));
    trickle.apart = static_cast<char*>(apart);
    ASSERT_TRUE(GMM_register_minimise(
        allocator,
        [](void* context, GMM_Inst* from, uint32_t* bytes) {
            auto& t = *static_cast<Trickle*>(context);
            // Call 1 gives block 0 and call 2 gives block 2. Block 1 stays out, so the two gifts
            // do not make a run of two, and only the third call lends one.
            if (++t.calls > 2) return Lender::lend(&t.lender, from, bytes);
            t.lender.gr->FreeBlock(t.lender.gr, block(t.apart, 2 * (t.calls - 1)), 1);
            return true;
        },
        &trickle));
    EXPECT_NE(GMM_alloc(allocator, 2 * kBlock - GMM_BLOCK_OVERHEAD), nullptr);
    EXPECT_EQ(trickle.calls, 3);
    GMM_delete(allocator);
    gr->Delete(gr);
    trickle.lender.give_all_back();
    // This run was taken outside the lender, so give_all_back does not know it.
    source.FreeBlock(&source, apart, 3);
}

TEST(BlockAllocator, IsSharedBetweenThreads) {
    GAM_Inst* heap = GAM_new_heap(kBlock, 0);
    ASSERT_NE(heap, nullptr);
    GMM_Inst* allocator = new_allocator(heap);
    ASSERT_NE(allocator, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([allocator, t] {
            std::mt19937 random(t);
            std::vector<std::pair<unsigned char*, size_t>> live;
            for (int i = 0; i < 20000; ++i) {
                if (live.size() < 64 && random() % 2) {
                    // Two thirds ask for under 200 bytes; the rest range up to three blocks, so
                    // whole runs come and go between the threads as well.
                    const size_t size = random() % 3 ? random() % 200 : random() % (3 * kBlock);
                    auto* memory = static_cast<unsigned char*>(GMM_alloc(allocator, size));
                    ASSERT_NE(memory, nullptr);
                    // Each thread writes its own number, so memory handed to two threads at once
                    // shows up as a foreign byte when it is checked before the free.
                    std::memset(memory, t, size);
                    live.emplace_back(memory, size);
                } else if (!live.empty()) {
                    const size_t pick = random() % live.size();
                    const auto [memory, size] = live[pick];
                    for (size_t k = 0; k < size; ++k) ASSERT_EQ(memory[k], t);
                    GMM_free(allocator, memory);
                    live[pick] = live.back();
                    live.pop_back();
                }
            }
            for (const auto& [memory, size] : live) GMM_free(allocator, memory);
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Everything has been freed, so only the allocator's first block may be out.
    EXPECT_EQ(heap->DebugCurrentAllocCount(heap), 1u);
    GMM_delete(allocator);
    EXPECT_EQ(heap->DebugCurrentAllocCount(heap), 0u);
    heap->Delete(heap);
}

}  // namespace

namespace {

// A host that passes no allocator gets nothing, and nothing breaks.
TEST(NoAllocator, EveryCallFailsOrDoesNothing) {
    // An instance without operations has to be treated like a null one: each call must test for
    // both before it goes any further.
    GMM_Inst without_operations{nullptr};
    for (GMM_Inst* allocator : {static_cast<GMM_Inst*>(nullptr), &without_operations}) {
        EXPECT_EQ(GMM_alloc(allocator, 16), nullptr);
        EXPECT_EQ(GMM_calloc(allocator, 16), nullptr);
        EXPECT_EQ(GMM_realloc(allocator, nullptr, 16), nullptr);
        // The address is not one an allocator gave out, so the call must leave it alone.
        GMM_free(allocator, &without_operations);
        GMM_free_all(allocator);
        GMM_delete(allocator);
        GMM_reset_peak(allocator);
        EXPECT_FALSE(GMM_register_minimise(allocator, nullptr, nullptr));
        // Starting at 7 shows that the failing calls write the zeros themselves.
        uint64_t out = 7, spare = 7, peak = 7;
        EXPECT_FALSE(GMM_current(allocator, &out, &spare));
        EXPECT_EQ(out + spare, 0u);
        EXPECT_FALSE(GMM_peak(allocator, &peak));
        EXPECT_EQ(peak, 0u);
        EXPECT_FALSE(GMM_resettable_peak(allocator, nullptr));
    }
}

}  // namespace

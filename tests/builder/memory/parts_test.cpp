// The memory manager's parts, each held to its own rules.
#include "builder/memory/bump_allocator.h"
#include "builder/memory/layered_arena.h"
#include "builder/memory/list_fixture.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using test::ListFixture;
using test::RecordingProvider;

// ---------------------------------------------------------------------------------------------------------------
// Page table

TEST(PageTable, PageSizeIsTheHighestBitFrom12Up) {
    struct Case {
        uint32_t asked, shift, size;
    };
    // The shift is that of the highest set bit, so odd sizes round down: 0x3000 has bits 12 and 13
    // set and becomes 8192. 100 has no bit from 12 up and falls back to shift 0, a page of one
    // byte with mask 0.
    for (const Case& c :
         {Case{4096, 12, 4096}, Case{0x3000, 13, 8192}, Case{100, 0, 1}, Case{0x80001000, 31, 0x80000000}}) {
        VPT_tlb tlb;
        ASSERT_TRUE(VPT_tlb_init(&tlb, nullptr, 0, c.asked, 0));
        EXPECT_EQ(tlb.page_shift, c.shift) << c.asked;
        EXPECT_EQ(tlb.page_size, c.size) << c.asked;
        EXPECT_EQ(tlb.mask, uint64_t{c.size} - 1);
    }
}

TEST(PageTable, AddingBlocksMapsWholePagesWithinTheTable) {
    // The array starts uninitialised, yet entries[7] and entries[0] must read 0 further down
    // before anything maps them, so VPT_tlb_init has to clear the table it is given.
    uint64_t entries[8];
    VPT_tlb tlb;
    ASSERT_TRUE(VPT_tlb_init(&tlb, entries, 8, 4096, 1));
    // Ends exactly at the last entry; a partial last page stays unmapped.
    EXPECT_TRUE(VPT_tlb_add_block(&tlb, 6 * 4096, 0xA000, 4096 + 100, 3));
    // An entry is the page's physical address with the flags in its low bits: 0xA000 with flags 3
    // gives 0xA003. The address 6 x 4096 selects entry 6.
    EXPECT_EQ(entries[6], 0xA003u);
    EXPECT_EQ(entries[7], 0u);
    EXPECT_TRUE(VPT_tlb_add_block(&tlb, 7 * 4096, 0xB000, 4096, 0));
    // One page past the table: nothing is written.
    EXPECT_FALSE(VPT_tlb_add_block(&tlb, 0, 0xC000, 9 * 4096, 0));
    // Pages 0 to 8 would need nine entries and the table has eight. Entry 0 was free, so its zero
    // shows that the range is checked before the first write.
    EXPECT_EQ(entries[0], 0u);
    // A range that meets a mapped page keeps what it wrote before it.
    EXPECT_TRUE(VPT_tlb_add_block(&tlb, 2 * 4096, 0xD000, 4096, 0));
    // Pages 0 and 1 are free and take 0xE000 and 0xF000; page 2 already holds 0xD000, so the call
    // fails there. A caller must not read a failure as an untouched table.
    EXPECT_FALSE(VPT_tlb_add_block(&tlb, 0, 0xE000, 3 * 4096, 0));
    EXPECT_EQ(entries[0], 0xE000u);
    EXPECT_EQ(entries[1], 0xF000u);
    // A range that runs past 4 GiB does not wrap round to a small end.
    EXPECT_FALSE(VPT_tlb_add_block(&tlb, 0xFFFFF000u, 0x1000, 0x2000, 0));
}

// A software list has no page table, so an allocation succeeds but reports VELK_JVA_NONE where a
// hardware list would report an address.
TEST(PageTable, SoftwareBlocksLinkWithoutAnAddress) {
    ListFixture f(false);
    KWVM2_Instance* instance = f.make();
    ASSERT_NE(instance, nullptr);
    jva address = 0;
    ASSERT_NE(KWVM2_alloc_ex(instance, KWVM2_MT_IMAGES, 0, 100, &address, nullptr), nullptr);
    EXPECT_EQ(address, VELK_JVA_NONE);
    EXPECT_EQ(KWVM2_get_display_list(instance)->page_table.entry_count, 0u);
    KWVM2_delete(instance);
    EXPECT_EQ(f.provider.pages_out(), 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// The display-list record

struct RecordFixture {
    // The allocator is made in the body because GMM_new_on_gam reads `config`, and members are
    // initialised in the order of their declaration. `config` stores the address of `arena`, so
    // `arena` has to stay declared before it.
    RecordFixture() : arena(4096) { allocator = GMM_new_on_gam(&config); }
    // Leaves `allocator` alone. Tests whose VELK_dl_new fails call GMM_delete themselves, and a
    // second delete here would hit the same allocator; tests that got a list delete just the list.
    ~RecordFixture() {}

    test::TestArena arena;
    RecordingProvider provider;
    GMM_Config config{&arena, "VDL Housekeeping", true};
    GMM_Inst* allocator = nullptr;
};

TEST(DisplayListRecord, PageTableBlocksComeAsOneRunOrNotAtAll) {
    {
        RecordFixture f;
        VELK_DisplayList* list = VELK_dl_new(&f.provider, &f.arena, f.allocator, 1000, 4096, 1);
        ASSERT_NE(list, nullptr);
        // 1,000 entries x 8 bytes are 8,000 bytes, which round up to two pages of 4,096.
        EXPECT_EQ(f.provider.pages_out(), 2u) << "1,000 entries of 8 bytes";
        EXPECT_EQ(list->page_table.block_count, 2u);
        // The table is given to the hardware by one physical address, which holds for the whole
        // table only if its blocks follow each other in memory. The provider's fixed offset
        // between host and physical addresses makes the value easy to predict.
        EXPECT_EQ(list->page_table_physical,
                  reinterpret_cast<uintptr_t>(list->page_table.entries) + RecordingProvider::kPhysicalOffset);
        EXPECT_EQ(list->header->record, list);
        VELK_display_list_delete(list);
        EXPECT_EQ(f.provider.pages_out(), 0u);
        for (uint32_t block_class : f.provider.give_back_classes()) EXPECT_EQ(block_class, VELK_BLOCK_CLASS_DATA);
    }
    // Both answers fail to give two adjoining pages. Beyond the null result, the count of pages
    // out must return to 0, so pages taken before the refusal have to be given back.
    for (auto answer : {RecordingProvider::Answer::short_run, RecordingProvider::Answer::scattered}) {
        RecordFixture f;
        f.provider.answer(answer);
        EXPECT_EQ(VELK_dl_new(&f.provider, &f.arena, f.allocator, 1000, 4096, 1), nullptr);
        EXPECT_EQ(f.provider.pages_out(), 0u);
        GMM_delete(f.allocator);
    }
    {
        // Without a page table nothing but the record is made.
        RecordFixture f;
        VELK_DisplayList* list = VELK_dl_new(&f.provider, &f.arena, f.allocator, 1000, 4096, 0);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->page_table.entry_count, 0u);
        EXPECT_EQ(list->page_table_physical, 0u);
        EXPECT_EQ(f.provider.requests(), 0u);
        VELK_display_list_delete(list);
    }
    {
        // The hardware needs a page size that the table can express.
        RecordingProvider odd(6144);
        // 6144 is 4096 + 2048, not a power of two, and a page table would round it down to 4096.
        // The refusal has to come before the provider is asked, hence the check for no requests.
        RecordFixture f;
        EXPECT_EQ(VELK_dl_new(&odd, &f.arena, f.allocator, 100, 6144, 1), nullptr);
        EXPECT_EQ(odd.requests(), 0u);
        GMM_delete(f.allocator);
    }
}

TEST(DisplayListRecord, AddedBlocksAreRecordedButNotGivenBack) {
    RecordFixture f;
    VELK_DisplayList* list = VELK_dl_new(&f.provider, &f.arena, f.allocator, 0, 4096, 0);
    ASSERT_NE(list, nullptr);
    // Zero bytes yield null without a request to the provider, so callers cannot tell an empty
    // request from a refused one by the pointer.
    EXPECT_EQ(VELK_display_list_block_alloc_add(list, 0), nullptr);
    EXPECT_EQ(f.provider.requests(), 0u);
    void* one = VELK_display_list_block_alloc_add(list, 1);
    ASSERT_NE(one, nullptr);
    void* three = VELK_display_list_block_alloc_add(list, 3 * 4096);
    ASSERT_NE(three, nullptr);
    // The array has one entry per page, not per call: one byte takes a whole page and 3 x 4096
    // bytes take three, so entries 1 to 3 are one run starting at `three`.
    ASSERT_EQ(list->block_array_count, 4u);
    EXPECT_EQ(list->block_array[0], reinterpret_cast<uintptr_t>(one));
    EXPECT_EQ(list->block_array[3], reinterpret_cast<uintptr_t>(three) + 2 * 4096);
    EXPECT_EQ(f.provider.class_of(list->block_array[1]), VELK_BLOCK_CLASS_ADDED);
    // A scattered answer cannot serve a two-page request, since the caller gets a single pointer
    // for the whole run. The list must then keep its count at 4 and the provider must get the
    // pages back.
    f.provider.answer(RecordingProvider::Answer::scattered);
    EXPECT_EQ(VELK_display_list_block_alloc_add(list, 2 * 4096), nullptr);
    EXPECT_EQ(list->block_array_count, 4u);
    // Copied before the list is deleted, because the array belongs to the list while the pages it
    // names outlive it. The copy is what lets the test give the four pages back at the end.
    std::vector<uint64_t> added(list->block_array, list->block_array + list->block_array_count);
    VELK_display_list_delete(list);
    EXPECT_EQ(f.provider.pages_out(), 4u);
    (void)f.provider.free(&f.provider, VELK_BLOCK_CLASS_DATA, added.data(), nullptr, 4);
}

TEST(DisplayListRecord, AddingMoreBlocksThanCanBeCountedOrOfNoSizeAsksForNothing) {
    RecordFixture f;
    VELK_DisplayList* list = VELK_dl_new(&f.provider, &f.arena, f.allocator, 0, 4096, 0);
    ASSERT_NE(list, nullptr);
    // Taken after the list is made, so that just the calls below count. Of the sizes tried next,
    // the first two overflow 64 bits when 4095 is added for rounding; the third needs 2^32 blocks,
    // one more than a 32-bit count can hold.
    const size_t before = f.provider.requests();
    // Rounded up naively, the largest sizes wrap round to a handful of blocks.
    for (uint64_t bytes : {UINT64_MAX, UINT64_MAX - 4094, uint64_t{UINT32_MAX} * 4096 + 1})
        EXPECT_EQ(VELK_display_list_block_alloc_add(list, bytes), nullptr) << bytes;
    // A provider that reports blocks of size 0 would make the block count a division by zero. The
    // replacement stays in place for the rest of the test; no pages are out by then, so deleting
    // the list has none to return.
    f.provider.VELK_BlockMemoryOps::block_size = [](VELK_BlockMemoryOps*) -> uint64_t { return 0; };
    EXPECT_EQ(VELK_display_list_block_alloc_add(list, 100), nullptr);
    EXPECT_EQ(f.provider.requests(), before);
    EXPECT_EQ(list->block_array_count, 0u);
    VELK_display_list_delete(list);
}

// Flag 1 runs the callbacks and frees the memory, flag 2 frees the memory without callbacks, and
// flag 4 runs the callbacks and keeps the memory. Combined flags add up, but the callback still
// runs once: 1 | 2 counts one call, not two.
TEST(DisplayListRecord, DeletionFlagsChooseCallbacksAndMemory) {
    struct Case {
        uint32_t flags;
        int callbacks;
        bool memory;
    };
    for (const Case& c :
         {Case{1, 1, true}, Case{1 | 2, 1, true}, Case{4, 1, false}, Case{2, 0, true}, Case{2 | 4, 1, true}}) {
        RecordFixture f;
        VELK_DisplayList* list = VELK_dl_new(&f.provider, &f.arena, f.allocator, 16, 4096, 1);
        ASSERT_NE(list, nullptr);
        int calls = 0;
        VELK_DisplayListExtension extension{};
        extension.context = &calls;
        // A lambda without captures converts to the plain function pointer the extension needs, so
        // the counter has to travel through `context`.
        extension.callback = [](void* context, void*, void*, uint32_t, uint8_t, uint8_t, uint8_t, const SO_PixelFormat*,
                                const SO_PixelFormat*) {
            ++*static_cast<int*>(context);
            return true;
        };
        // The extension lives on this stack frame and is linked in by hand, so the list must be
        // deleted, or at least its callbacks run, before the frame ends.
        list->extensions = &extension;
        VELK_dl_delete_extended(list, c.flags);
        EXPECT_EQ(calls, c.callbacks) << c.flags;
        EXPECT_EQ(f.provider.pages_out() == 0, c.memory) << c.flags;
        // Flag 4 left the list alive with its page still out. Flag 2 now frees it without calling
        // the extension a second time.
        if (!c.memory) VELK_dl_delete_extended(list, 2);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Housekeeping and the bump allocator

TEST(Housekeeping, SizeClassesRecycleAndProtectionSetsRecordsAside) {
    test::TestArena arena(4096);
    test::TestAllocator large;
    kwvm2_Housekeeping hk;
    ASSERT_TRUE(kwvm2_housekeeping_init(hk, &arena, &large));
    // 1016 bytes is the largest size served from the size classes; 1024 goes to the separate large
    // allocator. The live count of `large` tells which way each request went, and a free has to
    // pass the same size to find the same way back.
    void* biggest_class = kwvm2_housekeeping_alloc(hk, 1016);
    EXPECT_EQ(large.live_allocations(), 0u);
    void* too_big = kwvm2_housekeeping_alloc(hk, 1024);
    EXPECT_EQ(large.live_allocations(), 1u);
    kwvm2_housekeeping_free(hk, too_big, 1024);
    kwvm2_housekeeping_free(hk, biggest_class, 1016);
    // 1010 bytes round up to the 1016-byte class, so the record just freed there is handed out
    // again.
    EXPECT_EQ(kwvm2_housekeeping_alloc(hk, 1010), biggest_class) << "a freed record serves its class again";

    uint64_t size = 120;
    kwvm2_HousekeepingChannel* channel = kwvm2_housekeeping_channel(hk, &size);
    // No 120-byte record has been freed yet, so protecting three has to make them. They land in
    // the protected count and leave the free count at 0.
    ASSERT_TRUE(kwvm2_housekeeping_protect(hk, 120, 3));
    EXPECT_EQ(channel->free, 0u);
    EXPECT_EQ(channel->protected_, 3u);
    void* fresh = kwvm2_housekeeping_alloc(hk, 120);
    EXPECT_EQ(channel->protected_, 3u) << "an ordinary request leaves protected records alone";
    // Unprotecting turns the three records into ordinary free ones. The next three requests use
    // them up, which brings the free count back to 0, and none can be `fresh`, which is still in
    // use.
    kwvm2_housekeeping_unprotect(hk, 120, 3);
    std::vector<void*> reused;
    for (int i = 0; i < 3; ++i) reused.push_back(kwvm2_housekeeping_alloc(hk, 120));
    EXPECT_EQ(channel->free, 0u);
    for (void* record : reused) EXPECT_NE(record, fresh);
    kwvm2_housekeeping_close(hk);
}

TEST(Housekeeping, SplitsLargerRecordsOnceTheBumpAllocatorRunsDry) {
    test::TestArena arena(4096);
    test::TestAllocator large;
    kwvm2_Housekeeping hk;
    ASSERT_TRUE(kwvm2_housekeeping_init(hk, &arena, &large));
    // This record must exist before the arena begins to refuse. Freed, it waits in the 64-byte
    // class as the one larger record that can be split later.
    void* big = kwvm2_housekeeping_alloc(hk, 64);
    kwvm2_housekeeping_free(hk, big, 64);
    arena.fail_request(0, true);
    // Once the bump allocator's run is spent, 64 bytes make a 24-byte record and a 40-byte remainder.
    uint8_t* record = nullptr;
    // The bound of 1,000 is ample: that many 24-byte records need 24,000 bytes, while the arena's
    // blocks are 4,096. The loop stops at the request that turns splitting on, and `record` then
    // holds what that request returned.
    for (int i = 0; i < 1000 && !hk.splitting; ++i) record = static_cast<uint8_t*>(kwvm2_housekeeping_alloc(hk, 24));
    ASSERT_TRUE(hk.splitting);
    // The split serves the request from the front of the larger record, so the address is that of
    // `big` itself.
    EXPECT_EQ(record, big);
    // `big` is now 24 bytes in use and a 40-byte remainder, so no 64-byte record is left, and the
    // arena still refuses a new run. The request must fail cleanly with null.
    EXPECT_EQ(kwvm2_housekeeping_alloc(hk, 64), nullptr);
    arena.stop_failing();
    kwvm2_housekeeping_close(hk);
}

TEST(BumpAllocator, HandsOutByMovingAPointerAndStartsNewRunsWhenFull) {
    test::TestArena arena(4096);
    GMM_Inst* bump = kwvm2_gmm_new_ultralight({&arena, 1, 0, 4});
    ASSERT_NE(bump, nullptr);
    auto* five = static_cast<uint8_t*>(GMM_alloc(bump, 5));
    auto* three = static_cast<uint8_t*>(GMM_alloc(bump, 3));
    // The allocator works with an alignment of 4, so 5 bytes take 8 and the next allocation starts
    // 8 bytes on.
    EXPECT_EQ(three - five, 8);
    const size_t blocks = arena.blocks_out();
    auto* large = static_cast<uint8_t*>(GMM_alloc(bump, 4000));
    ASSERT_NE(large, nullptr);
    // The first block also holds the allocator's own record and the 12 bytes handed out so far,
    // which leaves too little for 4,000 bytes. One more arena block is taken, and allocation goes
    // on from there.
    EXPECT_EQ(arena.blocks_out(), blocks + 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(large) % 4, 0u);
    auto* after = static_cast<uint8_t*>(GMM_alloc(bump, 4));
    EXPECT_EQ(after, large + 4000) << "the rest of the old run is never used again";
    GMM_delete(bump);
    // Single allocations are not freed here; deleting the allocator returns both runs to the arena
    // at once.
    EXPECT_EQ(arena.blocks_out(), 0u);
}

TEST(BumpAllocator, ReportsWhatItHandedOutAndWhatItHoldsBeside) {
    test::TestArena arena(4096);
    GMM_Inst* bump = kwvm2_gmm_new_ultralight({&arena, 1, 0, 4});
    ASSERT_NE(bump, nullptr);
    uint64_t start = 0, spare = 0;
    ASSERT_TRUE(GMM_current(bump, &start, &spare));
    EXPECT_GT(start, 0u) << "the allocator's own record counts";
    // What is handed out and what is spare must add up to the whole 4,096-byte block, before any
    // allocation as well as after.
    EXPECT_EQ(start + spare, 4096u);
    ASSERT_NE(GMM_alloc(bump, 5), nullptr);
    ASSERT_NE(GMM_alloc(bump, 3), nullptr);
    uint64_t out = 0;
    ASSERT_TRUE(GMM_current(bump, &out, &spare));
    // 5 bytes count as 8 and 3 bytes as 4, which makes the 12.
    EXPECT_EQ(out, start + 12) << "sizes count as rounded to the alignment";
    EXPECT_EQ(out + spare, 4096u);
    // A new run: the rest of the old one stays held, and the new one counts whole.
    ASSERT_NE(GMM_alloc(bump, 4000), nullptr);
    ASSERT_TRUE(GMM_current(bump, &out, &spare));
    EXPECT_EQ(out, start + 12 + 4000);
    // Two blocks of 4,096 are held now. The unused end of the first stays in `spare` although no
    // later request can get it, so a large spare figure does not mean that the next allocation
    // will fit.
    EXPECT_EQ(out + spare, 8192u);
    uint64_t peak = 0, resettable = 0;
    ASSERT_TRUE(GMM_peak(bump, &peak));
    // Resetting sets the resettable peak to the amount now in use. A bump allocator's use does not
    // fall before it is deleted, so that amount equals the plain peak read just before.
    GMM_reset_peak(bump);
    ASSERT_TRUE(GMM_resettable_peak(bump, &resettable));
    EXPECT_EQ(peak, out);
    EXPECT_EQ(resettable, out) << "nothing is freed, so there is nothing to reset to";
    GMM_delete(bump);
}

// ---------------------------------------------------------------------------------------------------------------
// The layered arena

TEST(LayeredArena, HandsOutRunsInTheLargerBlockSizeAndTakesThemBackWhole) {
    ListFixture f(false);
    KWVM2_Instance* instance = f.make();
    ASSERT_NE(instance, nullptr);
    GAM_Inst* layer = kwvm2_gam_layer_arena(instance->layered_arena);
    // The fixture's arena has blocks of 16,384 bytes and its provider pages of 4,096; the layer
    // takes the larger of the two as its own block size.
    EXPECT_EQ(layer->GetBlockSize(layer), 16384u);
    const size_t before = f.arena.blocks_out();
    void* run = nullptr;
    ASSERT_TRUE(layer->AllocBlock(layer, &run, 3, 0, 0));
    EXPECT_EQ(f.arena.blocks_out(), before + 3);
    layer->FreeBlock(layer, run, 1);
    EXPECT_EQ(f.arena.blocks_out(), before + 3) << "a run goes back only whole";
    // The run of three is given back in two parts, first one block and then the other two from the
    // second block on. The parent gets nothing until the last part is in, and then all three
    // blocks together.
    layer->FreeBlock(layer, static_cast<uint8_t*>(run) + 16384, 2);
    EXPECT_EQ(f.arena.blocks_out(), before);

    // Reserved image memory feeds the reusable arena, which then serves first.
    KWVM2_ExtendedOp op;
    op.operation = KWVM2_EXT_BLOCK;
    // Four pages of 4,096 bytes make exactly one layer block of 16,384. A smaller reservation
    // could not hold a whole block of the layer.
    op.amount = 4 * 4096;
    ASSERT_TRUE(KWVM2_extended_function(instance, KWVM2_MT_IMAGES, &op));
    void* lent = nullptr;
    ASSERT_TRUE(layer->AllocBlock(layer, &lent, 1, 0, 0));
    // The block comes from the reserved image memory, not from the parent, which is why the
    // parent's count stays at `before`. It is given back before the instance that owns that memory
    // is deleted.
    EXPECT_EQ(lent, op.block->host);
    EXPECT_EQ(f.arena.blocks_out(), before);
    layer->FreeBlock(layer, lent, 1);
    KWVM2_delete(instance);
}

TEST(LayeredArena, PassesTheArenaBusinessToItsParentButHandsOutItsOwnBlocks) {
    // The sizes are the other way round here: arena blocks of 4,096 and provider pages of 16,384.
    // Each layer block therefore has to be put together from four adjoining parent blocks.
    ListFixture f(false, uint64_t{64} << 20, 4096, 16384);
    KWVM2_Instance* instance = f.make();
    ASSERT_NE(instance, nullptr);
    GAM_Inst* layer = kwvm2_gam_layer_arena(instance->layered_arena);
    ASSERT_EQ(layer->GetBlockSize(layer), 16384u);
    f.arena.DebugCurrentAllocCount = [](GAM_Inst*) { return size_t{77}; };
    // Adding 1 to the channel makes the result depend on the argument: 6 for channel 5 shows that
    // the layer hands the channel on and does not just call the function. The two stubs below test
    // their pointer argument in the same way.
    f.arena.DebugCurrentChannelAllocCount = [](GAM_Inst*, uint32_t channel) { return size_t{channel} + 1; };
    f.arena.RegisterMinimise = [](GAM_Inst*, GMM_MinimiseFn, void* context) { return context != nullptr; };
    f.arena.DebugIsBlockPointerValid = [](GAM_Inst*, const void* block) { return block == nullptr; };
    int context = 0;
    EXPECT_EQ(layer->DebugCurrentAllocCount(layer), 77u);
    EXPECT_EQ(layer->DebugCurrentChannelAllocCount(layer, 5), 6u);
    EXPECT_TRUE(layer->RegisterMinimise(layer, nullptr, &context));
    EXPECT_FALSE(layer->RegisterMinimise(layer, nullptr, nullptr));
    EXPECT_TRUE(layer->DebugIsBlockPointerValid(layer, nullptr));
    EXPECT_FALSE(layer->DebugIsBlockPointerValid(layer, &context));

    // A block of the layer is four of the parent's, by whichever call it is taken and given back.
    const size_t before = f.arena.blocks_out();
    void* block = nullptr;
    // Alloc returns the number of blocks obtained, counted in layer blocks, so the answer is 1
    // while the parent's count goes up by 4.
    ASSERT_EQ(layer->Alloc(layer, &block, 1, 0), 1u);
    EXPECT_EQ(f.arena.blocks_out(), before + 4);
    ASSERT_TRUE(layer->Free(layer, &block, 1));
    EXPECT_EQ(f.arena.blocks_out(), before);
    KWVM2_delete(instance);
}

TEST(LayeredArena, BlockSizesThatDoNotDivideRefuseTheList) {
    // 6144 is not a multiple of the provider's 4096, so no whole number of blocks of one size
    // makes a block of the other. Making the list fails, and pages taken on the way must have gone
    // back.
    ListFixture f(false, uint64_t{64} << 20, 6144);
    EXPECT_EQ(f.make(), nullptr);
    EXPECT_EQ(f.provider.pages_out(), 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// Block managers and lists

kwvm2_BlockManager& manager(KWVM2_Instance* instance, uint32_t type) {
    // Looks up the block manager behind one memory type. The type must have an allocator in this
    // instance, as neither pointer is checked, and the reference is good until the instance is
    // deleted.
    return *instance->allocators[type]->blocks;
}

TEST(BlockManager, ReservationKeepsWholePagesAndARefusalChangesNothing) {
    ListFixture f(true);
    KWVM2_Instance* instance = f.make();
    ASSERT_NE(instance, nullptr);
    kwvm2_BlockManager& heap = manager(instance, KWVM2_MT_PERMANENT_DL_HEAP);
    // 10,000 bytes need three pages of 4,096. The same amount with a minus sign takes the
    // reservation back, and the free list then drops the pages it no longer needs.
    ASSERT_TRUE(heap.reserve(10000));
    EXPECT_EQ(heap.free_list->pages, 3u);
    ASSERT_TRUE(heap.reserve(-10000));
    EXPECT_EQ(heap.free_list->pages, 0u);

    kwvm2_BlockManager& states = manager(instance, KWVM2_MT_LEVEL_STATE_TABLE);
    // Makes the provider refuse the next request. Both the byte count and the slot count must stay
    // 0 afterwards, or a later release would give back a reservation that was never granted.
    f.provider.fail_request(0);
    EXPECT_FALSE(KWVM2_reserve(instance, KWVM2_MT_LEVEL_STATE_TABLE, 100));
    EXPECT_EQ(states.reserved, 0) << "a refused reservation is not counted";
    EXPECT_EQ(instance->allocators[KWVM2_MT_LEVEL_STATE_TABLE]->chunks->reserved_slots, 0);
    KWVM2_delete(instance);
}

TEST(BlockManager, FillOfTheLastPageDecidesFullOrConditionallyFull) {
    struct Case {
        uint32_t blocks_in_use;
        uint32_t percent;
        BlockState state;
    };
    // Fill and number of blocks both count. One block at 40% stays conditionally full and at 96%
    // is full, while with 25 blocks in use even 10% is enough for full.
    for (const Case& c :
         {Case{1, 40, BlockState::conditionally_full}, Case{1, 96, BlockState::full}, Case{25, 10, BlockState::full}}) {
        ListFixture f(true);
        KWVM2_Instance* instance = f.make();
        ASSERT_NE(instance, nullptr);
        kwvm2_BlockManager& heap = manager(instance, KWVM2_MT_PERMANENT_DL_HEAP);
        std::vector<kwvm2_Block*> blocks;
        for (uint32_t i = 0; i < c.blocks_in_use; ++i) {
            kwvm2_Block* block = heap.alloc(4096 + 100);
            ASSERT_NE(block, nullptr);
            // The first page is full and the second filled to the given percentage, rounded up so
            // that it does not fall just below: 40% of 4,096 is 1638.4 and becomes 1639.
            block->used = 4096 + (4096 * c.percent + 99) / 100;
            blocks.push_back(block);
        }
        // Closes the block now being filled. The state is read from the first block, which has to
        // be reached too when 25 are in use.
        ASSERT_TRUE(heap.mark_full_prepare());
        EXPECT_EQ(blocks[0]->state, c.state) << c.blocks_in_use << " blocks at " << c.percent << "%";
        for (kwvm2_Block* block : blocks) block->used = 0;
        KWVM2_delete(instance);
        EXPECT_EQ(f.provider.pages_out(), 0u);
    }
}

TEST(BlockManager, MarkingFullTellsTheProviderPageByPage) {
    ListFixture f(true);
    KWVM2_Instance* instance = f.make();
    ASSERT_NE(instance, nullptr);
    kwvm2_BlockManager& heap = manager(instance, KWVM2_MT_PERMANENT_DL_HEAP);
    kwvm2_Block* block = heap.alloc(5 * 4096);
    ASSERT_NE(block, nullptr);
    // Four pages are full and the fifth holds 100 bytes, so the block is conditionally full: its
    // last page may still take more.
    block->used = 4 * 4096 + 100;
    ASSERT_TRUE(heap.block_full(block, 0, false));
    ASSERT_EQ(block->state, BlockState::conditionally_full);
    const size_t before = f.provider.marked_full();
    ASSERT_TRUE(kwvm2_block_mark_full(*block));
    // Just the four full pages are reported. The fifth stays open for more data, which is why the
    // state becomes `reopened` and not `handed_on`.
    EXPECT_EQ(f.provider.marked_full() - before, 4u);
    EXPECT_EQ(block->state, BlockState::reopened);
    // Closing the block a second time finishes it. Marking it again must report the fifth page
    // alone, since a repeat of the first four would raise the count to 9.
    ASSERT_TRUE(heap.block_full(block, 0, true));
    EXPECT_EQ(block->state, BlockState::full_again);
    ASSERT_TRUE(kwvm2_block_mark_full(*block));
    EXPECT_EQ(f.provider.marked_full() - before, 5u) << "then only the last page";
    EXPECT_EQ(block->state, BlockState::handed_on);
    KWVM2_delete(instance);
    EXPECT_EQ(f.provider.pages_out(), 0u) << "handed-on blocks of an open list go back too";
}

TEST(BlockList, FreeListFindsTheSmallestBlockThatFits) {
    ListFixture f(false);
    KWVM2_Instance* instance = f.make();
    ASSERT_NE(instance, nullptr);
    kwvm2_BlockList& free_list = *manager(instance, KWVM2_MT_PERMANENT_DL_HEAP).free_list;
    // The sizes are added out of order so that neither the first nor the last block is the right
    // answer by luck. Asked for two pages, the search has to pass over 1 and prefer 3 to 8.
    for (uint32_t pages : {8u, 1u, 3u}) ASSERT_NE(free_list.alloc(pages), nullptr);
    ASSERT_NE(free_list.search(2), nullptr);
    // Searching again finds the same block, because search does not take it off the list.
    EXPECT_EQ(free_list.search(2)->pages, 3u);
    EXPECT_EQ(free_list.search(9), nullptr);
    KWVM2_delete(instance);
    EXPECT_EQ(f.provider.pages_out(), 0u);
}

TEST(BlockSource, ProviderRunsMustBeWhole) {
    struct Case {
        RecordingProvider::Answer answer;
        uint32_t type;  // 5 takes class 1, 7 class 2
        bool taken;
    };
    // Whether a run that is whole but unclaimed will do depends on the block class: type 5 accepts
    // it and type 7 refuses it. A scattered run is refused for both, as a block has one start
    // address.
    for (const Case& c :
         {Case{RecordingProvider::Answer::short_run, 7, false}, Case{RecordingProvider::Answer::scattered, 7, false},
          Case{RecordingProvider::Answer::unclaimed, 7, false}, Case{RecordingProvider::Answer::unclaimed, 5, true},
          Case{RecordingProvider::Answer::scattered, 5, false}}) {
        ListFixture f(true);
        KWVM2_Instance* instance = f.make();
        ASSERT_NE(instance, nullptr);
        const size_t before = f.provider.pages_out();
        // Set after the instance is made, since making it takes pages from the same provider. The
        // answer goes back to `whole` before the instance is deleted.
        f.provider.answer(c.answer);
        KWVM2_ExtendedOp op;
        op.operation = KWVM2_EXT_BLOCK;
        op.amount = 3 * 4096;
        EXPECT_EQ(KWVM2_extended_function(instance, c.type, &op), c.taken) << int(c.answer) << " " << c.type;
        // A refusal has to leave the count where it was, so pages that came with a bad answer must
        // be returned.
        EXPECT_EQ(f.provider.pages_out(), before + (c.taken ? 3 : 0));
        f.provider.answer(RecordingProvider::Answer::whole);
        KWVM2_delete(instance);
        EXPECT_EQ(f.provider.pages_out(), 0u);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Chunks and slots

TEST(Heap, TruncatingTheOnlyImageOfABlockGivesBackItsPages) {
    ListFixture f(false);
    KWVM2_Instance* instance = f.make();
    ASSERT_NE(instance, nullptr);
    // 3 x 4096 - 100 is 12,188 bytes, which takes a block of three pages and leaves just 100 bytes
    // over.
    auto* image = static_cast<uint8_t*>(KWVM2_alloc_ex(instance, KWVM2_MT_IMAGES, 0, 3 * 4096 - 100, nullptr, nullptr));
    ASSERT_NE(image, nullptr);
    const size_t before = f.provider.pages_out();
    // The 100 bytes that remain fit in the first page, so the other two can go. The old size is
    // passed in by the caller and has to match what was allocated.
    ASSERT_TRUE(KWVM2_truncate(instance, KWVM2_MT_IMAGES, image, 3 * 4096 - 100, 100));
    EXPECT_EQ(f.provider.pages_out(), before - 2);
    // The rest of the first page is free again, and nothing points into the pages that went.
    auto* next = static_cast<uint8_t*>(KWVM2_alloc_ex(instance, KWVM2_MT_IMAGES, 0, 2000, nullptr, nullptr));
    // The 2,000 bytes must lie behind the image but in the same page. An address from `image +
    // 4096` on would mean that the free chunk still reached into the pages given back.
    EXPECT_GT(next, image);
    EXPECT_LT(next, image + 4096);
    // This one is freed first, so that freeing the image empties the block and returns its last
    // page.
    KWVM2_free(instance, KWVM2_MT_IMAGES, next, 2000);
    KWVM2_free(instance, KWVM2_MT_IMAGES, image, 100);
    EXPECT_EQ(f.provider.pages_out(), before - 3) << "freeing the last allocation of a block gives the block back";
    KWVM2_delete(instance);
    EXPECT_EQ(f.provider.pages_out(), 0u);
}

TEST(Heap, ProtectingSetsAChunkAsideUntilUnprotected) {
    ListFixture f(false);
    KWVM2_Instance* instance = f.make();
    ASSERT_NE(instance, nullptr);
    KWVM2_ExtendedOp op;
    op.operation = KWVM2_EXT_UNPROTECT;
    op.amount = 100;
    // Unprotecting with nothing set aside is refused with KWVM2_UNSUPPORTED. Each unprotect needs
    // a protect before it: after the single protect below, the first unprotect succeeds and the
    // second fails.
    EXPECT_FALSE(KWVM2_extended_function(instance, KWVM2_MT_DL_HEAP, &op));
    EXPECT_EQ(instance->last_error, KWVM2_UNSUPPORTED);
    op.operation = KWVM2_EXT_PROTECT;
    op.alignment = 32;
    ASSERT_TRUE(KWVM2_extended_function(instance, KWVM2_MT_DL_HEAP, &op));
    op.operation = KWVM2_EXT_UNPROTECT;
    EXPECT_TRUE(KWVM2_extended_function(instance, KWVM2_MT_DL_HEAP, &op));
    EXPECT_FALSE(KWVM2_extended_function(instance, KWVM2_MT_DL_HEAP, &op));
    KWVM2_delete(instance);
}

TEST(SlotTable, AnUnalignedRequestThatDoesNotFitSaysHowManySlotsDo) {
    ListFixture f(true);
    KWVM2_Instance* instance = f.make();
    ASSERT_NE(instance, nullptr);
    KWVM2_ExtendedOp op;
    op.operation = KWVM2_EXT_SET_SLOT_SIZE;
    op.amount = 16;
    ASSERT_TRUE(KWVM2_extended_function(instance, KWVM2_MT_FILL_TABLE, &op));
    uint32_t index = 0;
    ASSERT_NE(KWVM2_alloc_slots(instance, KWVM2_MT_FILL_TABLE, 250, &index), nullptr);
    // A page holds 4,096 / 16 = 256 slots, so 250 in use leave 6.
    EXPECT_EQ(KWVM2_get_available(instance, KWVM2_MT_FILL_TABLE), 6u);
    EXPECT_EQ(KWVM2_get_used(instance, KWVM2_MT_FILL_TABLE), 250u);
    // Ten slots do not fit in the six left. The request is refused without starting a new block,
    // and `last_amount` tells the caller how many it could ask for in this one.
    EXPECT_EQ(KWVM2_alloc_slots(instance, KWVM2_MT_FILL_TABLE, 10, &index), nullptr);
    EXPECT_EQ(instance->last_error, KWVM2_SLOTS_DO_NOT_FIT);
    EXPECT_EQ(instance->last_amount, 6u);
    ASSERT_NE(KWVM2_alloc_slots_aligned(instance, KWVM2_MT_FILL_TABLE, 16, 10, &index), nullptr);
    // 256 is both the first multiple of 16 after 250 and the first slot of the second page. The
    // six slots left in the first page are passed over.
    EXPECT_EQ(index, 256u) << "the aligned request closes the block and starts the next";
    // A table with blocks keeps its slot size.
    EXPECT_FALSE(KWVM2_extended_function(instance, KWVM2_MT_FILL_TABLE, &op));
    // Reserving slots ahead keeps whole pages on the free list, and giving them back returns them.
    kwvm2_BlockManager& fills = manager(instance, KWVM2_MT_FILL_TABLE);
    op.operation = KWVM2_EXT_PROTECT;
    op.amount = 300;
    ASSERT_TRUE(KWVM2_extended_function(instance, KWVM2_MT_FILL_TABLE, &op));
    // 300 slots x 16 bytes are 4,800 bytes, so two pages are kept.
    EXPECT_EQ(fills.free_list->pages, 2u);
    op.operation = KWVM2_EXT_UNPROTECT;
    ASSERT_TRUE(KWVM2_extended_function(instance, KWVM2_MT_FILL_TABLE, &op));
    EXPECT_EQ(fills.free_list->pages, 0u);
    KWVM2_delete(instance);
}

TEST(LevelList, AnEntryRunsOnIntoAFreshBlockAndPatchesGetTheirOffsets) {
    ListFixture f(true);
    KWVM2_Instance* instance = f.make();
    ASSERT_NE(instance, nullptr);
    // 4,036 bytes leave 60 free in the first page. The 100-byte entry that follows puts 60 bytes
    // there and the other 40 in a new block.
    std::vector<uint8_t> filler(4036, 0x11);
    uint32_t reference = 0;
    ASSERT_TRUE(KWVM2_level_list_add(instance, 0, filler.size(), filler.data(), 0, &reference));
    std::vector<uint8_t> entry(100);
    for (size_t i = 0; i < entry.size(); ++i) entry[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(KWVM2_level_list_add(instance, 0, entry.size(), entry.data(), 0, &reference));
    // A reference has the channel in its low 8 bits and the byte index above them. The index is
    // that of the entry's first byte, even though the entry runs across two blocks.
    EXPECT_EQ(reference, 4036u << 8);
    std::vector<uint8_t> small(8, 0x22);
    uint32_t on_five[2];
    ASSERT_TRUE(KWVM2_level_list_add(instance, 0, 8, small.data(), 5, &on_five[0]));
    std::vector<uint8_t> pad(92, 0x33);
    ASSERT_TRUE(KWVM2_level_list_add(instance, 0, pad.size(), pad.data(), 5, &on_five[1]));
    EXPECT_EQ(on_five[1], 5u | 8u << 8);
    uint32_t targets[2] = {};
    // The shift binds before the OR, so this names byte 8 of channel 5. The next patch names byte
    // 100, which is the end of the 8 + 92 bytes recorded there.
    ASSERT_TRUE(KWVM2_level_list_patch(instance, 5 | 8 << 8, &targets[0]));
    ASSERT_TRUE(KWVM2_level_list_patch(instance, 5 | 100 << 8, &targets[1]));
    VELK_DisplayList* list = KWVM2_get_display_list(instance);
    // Final addresses are known once the channels are laid out one after the other, so patches are
    // stored until completion and then written through this callback. `targets` has to stay alive
    // until then.
    ASSERT_TRUE(KWVM2_complete(instance, nullptr, [](uint32_t address, uint32_t* target) { *target = address; }));
    // Channel 0 binds two blocks, 8,192 bytes, before channel 5.
    EXPECT_EQ(targets[0], 8192u + 8);
    EXPECT_EQ(targets[1], 8192u + 100);
    // After completion the list outlives the instance, so it is deleted separately through the
    // pointer fetched earlier. Tests that do not complete the list delete just the instance.
    KWVM2_delete(instance);
    VELK_display_list_delete(list);
    EXPECT_EQ(f.provider.pages_out(), 0u);
}

TEST(LevelList, AnEntryBeyondWhatAReferenceCanNameIsRefused) {
    ListFixture f(true);
    KWVM2_Instance* instance = f.make();
    ASSERT_NE(instance, nullptr);
    // One entry fills the channel up to the last index a reference can hold.
    std::vector<uint8_t> filler(0xFFFFFF, 0x11);
    uint32_t reference = 0;
    ASSERT_TRUE(KWVM2_level_list_add(instance, 0, filler.size(), filler.data(), 3, &reference));
    const uint8_t last = 0x22;
    ASSERT_TRUE(KWVM2_level_list_add(instance, 0, 1, &last, 3, &reference));
    EXPECT_EQ(reference, 3u | 0xFFFFFFu << 8);
    // The next index would be 0x1000000, and shifting it left by 8 loses its top bit in 32 bits.
    // The reference would then name byte 0 of the channel, so the entry has to be refused.
    EXPECT_FALSE(KWVM2_level_list_add(instance, 0, 1, &last, 3, &reference));
    EXPECT_EQ(instance->last_error, KWVM2_NO_MEMORY);
    EXPECT_EQ(reference, 3u | 0xFFFFFFu << 8) << "the reference is left alone";
    KWVM2_delete(instance);
    EXPECT_EQ(f.provider.pages_out(), 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// Hardware free lists

TEST(HardwareFreeList, SizesFromTheStatisticsAndObtainsOnlyWhatIsMissing) {
    ListFixture f(true, 1000 * 4096);
    KWVM2_Instance* instance = f.make();
    ASSERT_NE(instance, nullptr);
    VELK_DisplayList* list = KWVM2_get_display_list(instance);
    // The sizes are worked out from the list's width and statistics, so these must be set before
    // the setup call.
    list->width = 100;
    list->statistics.command_list_factor = 2;
    ASSERT_TRUE(KWVM2_setup_hw_freelist(instance));
    EXPECT_EQ(list->et_free_list_bytes, 4u * 4096);
    EXPECT_EQ(list->la_free_list_bytes, 4u * 4096);
    EXPECT_EQ(list->cg_free_list_bytes, 0u);
    EXPECT_EQ(list->free_list_total, 8u * 4096);
    EXPECT_EQ(instance->free_list_pages, 8u);
    // Setup already holds all eight pages. The size query that follows also obtains what is
    // missing, which here is nothing, so the provider's count must not move, while `needed` still
    // reports the full eight pages.
    const size_t pages = f.provider.pages_out();
    uint64_t total = 0;
    uint64_t needed = 0;
    ASSERT_TRUE(KWVM2_GetMemoryReq(instance, &total, &needed));
    EXPECT_EQ(f.provider.pages_out(), pages);
    EXPECT_EQ(needed, 8u * 4096);
    KWVM2_delete(instance);
    EXPECT_EQ(f.provider.pages_out(), 0u);
}

TEST(HardwareFreeList, TheTotalIsCappedAtFortyPercentOfTheList) {
    ListFixture f(true, 100 * 4096);
    KWVM2_Instance* instance = f.make();
    ASSERT_NE(instance, nullptr);
    VELK_DisplayList* list = KWVM2_get_display_list(instance);
    list->width = 5000;
    list->statistics.command_list_factor = 2;
    list->statistics.active_edge_entries = 1000;
    list->statistics.vector_edges = 1000;
    list->statistics.filled_levels = 10000;
    uint64_t total = 0;
    uint64_t needed = 0;
    // The first query is made to fail because the provider refuses. The same query then succeeds,
    // which shows that a failure leaves the instance fit for another try.
    f.provider.fail_request(0);
    EXPECT_FALSE(KWVM2_GetMemoryReq(instance, &total, &needed));
    f.provider.stop_failing();
    ASSERT_TRUE(KWVM2_GetMemoryReq(instance, &total, &needed));
    // The list's memory is 100 pages, so the cap of 40% is 40 pages.
    EXPECT_EQ(total, 40u * 4096);
    EXPECT_EQ(needed, 40u * 4096);
    EXPECT_EQ(list->statistics.command_list_factor, 1u) << "the large LA list lowers the factor for later checks";
    EXPECT_GT(list->la_free_list_bytes, 20u * 4096) << "the three sizes themselves are not capped";
    KWVM2_delete(instance);
    EXPECT_EQ(f.provider.pages_out(), 0u);
}

}  // namespace

namespace {

// Parts that no caller of the builder reaches yet, held to their rules all the same.
TEST(BlockSource, ArenaReuseAndNullSourcesServeAsTheirTablesSay) {
    ListFixture f(false);
    test::TestArena main(4096);
    // The extra 100 bytes do not make a page, so the reuse source counts five pages and leaves the
    // tail unused. The area must outlive the instance, which borrows it.
    std::vector<uint8_t> area(5 * 4096 + 100);
    const KWVM2_ReusableMemory reusable{area.data(), area.size()};
    // Both settings have to be in the config before `make`, which builds the sources from it.
    f.config.main_arena = &main;
    f.config.reusable = &reusable;
    KWVM2_Instance* instance = f.make();
    ASSERT_NE(instance, nullptr);

    kwvm2_BlockSource* reuse = instance->sources[KWVM2_SOURCE_REUSE];
    ASSERT_NE(reuse, nullptr);
    EXPECT_EQ(reuse->capacity, 5u);
    kwvm2_Block* whole = reuse->new_block(2, 0);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->host, area.data());
    EXPECT_EQ(whole->pages, 5u) << "the whole area, whatever was asked";
    EXPECT_EQ(reuse->new_block(1, 0), nullptr) << "one user at a time";
    reuse->delete_block(whole);
    kwvm2_Block* again = reuse->new_block(5, 0);
    ASSERT_NE(again, nullptr);
    reuse->delete_block(again);
    // The area is free again here, so it is the size alone, six pages against a capacity of five,
    // that causes the refusal.
    EXPECT_EQ(reuse->new_block(6, 0), nullptr);

    kwvm2_BlockSource* arena_source = instance->sources[KWVM2_SOURCE_MAIN_ARENA];
    const size_t before = main.blocks_out();
    kwvm2_Block* block = arena_source->new_block(3, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(main.blocks_out(), before + 3);
    // Arena memory has no address for the hardware, so the physical address stays 0.
    EXPECT_EQ(block->physical, 0u);
    arena_source->delete_block(block);
    EXPECT_EQ(main.blocks_out(), before);

    kwvm2_BlockSource* nothing = instance->sources[KWVM2_SOURCE_NULL];
    // The null source still reports a block size, so callers can do page arithmetic with it,
    // although it hands out no block.
    EXPECT_EQ(nothing->base_block_size, 4096u);
    EXPECT_EQ(nothing->new_block(1, 0), nullptr);

    kwvm2_BlockSource* provider = instance->sources[KWVM2_SOURCE_PROVIDER];
    // 70 pages are more than one batch of 64, so taking references needs a second batch of 6. A
    // total of 64 would mean that the rest was forgotten.
    kwvm2_Block* lent = provider->new_block(70, VELK_BLOCK_CLASS_DATA);
    ASSERT_NE(lent, nullptr);
    EXPECT_TRUE(provider->inc_ref(*lent));
    EXPECT_EQ(f.provider.references(), 70u) << "in batches of 64";
    provider->delete_block(lent);
    KWVM2_delete(instance);
    EXPECT_EQ(f.provider.pages_out(), 0u);
    EXPECT_EQ(main.blocks_out(), 0u);
}

// Every request takes the first free chunk in size order that fits it, found by a plain walk of the sorted chain, the
// same whichever way the manager finds it, while allocations, frees, truncations and protected chunks keep changing
// the free list.
TEST(Heap, EveryRequestTakesTheSmallestFreeChunkThatFits) {
    for (const uint32_t type : {uint32_t{KWVM2_MT_IMAGES}, uint32_t{KWVM2_MT_DL_HEAP}}) {
        for (uint32_t seed = 1; seed <= 4; ++seed) {
            // Fixed seeds make each run repeat the same steps, so the seed and step printed on a
            // failure are enough to reproduce it.
            std::mt19937 random(seed);
            ListFixture f(false);
            KWVM2_Instance* instance = f.make();
            ASSERT_NE(instance, nullptr);
            const kwvm2_ChunkManager& chunks = *instance->allocators[type]->chunks;
            // Just one kind of chunk manager can free single allocations. For the other, choices 0
            // to 2 fall through to the allocation below.
            const bool frees = chunks.kind == ChunkManagerKind::best_fit_with_free;
            struct Live {
                uint8_t* address;
                uint64_t size;
            };
            std::vector<Live> live;
            std::vector<uint64_t> protected_sizes;
            for (int step = 0; step < 3000; ++step) {
                const uint32_t choice = random() % 10;
                if (frees && choice < 3 && !live.empty()) {
                    const size_t pick = random() % live.size();
                    // Copied first, because the entry is then overwritten by the last one to
                    // remove it without shifting the rest.
                    const Live gone = live[pick];
                    live[pick] = live.back();
                    live.pop_back();
                    if (choice == 0 && gone.size > 16) {
                        // Between 1 and size - 1 bytes are kept. If the truncation is refused,
                        // control falls through and the whole allocation is freed at its old size.
                        const uint64_t kept = 1 + random() % (gone.size - 1);
                        if (KWVM2_truncate(instance, type, gone.address, gone.size, kept)) {
                            live.push_back({gone.address, kept});
                            continue;
                        }
                    }
                    KWVM2_free(instance, type, gone.address, gone.size);
                    continue;
                }
                if (choice == 3) {
                    KWVM2_ExtendedOp op;
                    op.alignment = 8;
                    if (!protected_sizes.empty() && random() % 2 == 0) {
                        // An unprotect has to name an amount that was protected before, so the
                        // sizes are kept and taken back last in, first out.
                        op.operation = KWVM2_EXT_UNPROTECT;
                        op.amount = protected_sizes.back();
                        protected_sizes.pop_back();
                        ASSERT_TRUE(KWVM2_extended_function(instance, type, &op));
                    } else {
                        op.operation = KWVM2_EXT_PROTECT;
                        op.amount = 8 + random() % 3000;
                        ASSERT_TRUE(KWVM2_extended_function(instance, type, &op));
                        protected_sizes.push_back(op.amount);
                    }
                    continue;
                }
                // A quarter of the sizes go up to 6,000 bytes, more than a 4,096-byte page, and
                // the rest stay within 200 so that free chunks of many sizes build up.
                const uint64_t size = random() % 4 == 0 ? 1 + random() % 6000 : 1 + random() % 200;
                const uint32_t alignment = random() % 8 == 0 ? 64 : 8;
                const uint64_t rounded = (size + 7) & ~uint64_t{7};
                // When the free total is below the rounded size no chunk can fit, and the walk is
                // skipped. Otherwise it starts at the head of the sorted chain, so the first chunk
                // that fits is also the smallest.
                const kwvm2_Chunk* expected = chunks.free_total < rounded
                                                  ? nullptr
                                                  : static_cast<const kwvm2_Chunk*>(chunks.free_chunks.links[0]);
                while (expected && expected->size < rounded) expected = expected->next;
                // Alignment can use up the front of a chunk. A start ending in 0x28 needs 24 bytes
                // to reach a multiple of 64, and chunk sizes have to cover this padding as well as
                // the request.
                while (expected &&
                       (0 - reinterpret_cast<uintptr_t>(expected->start)) % alignment + rounded > expected->size) {
                    expected = expected->next;
                }
                // Read before the allocation, which may change or remove the chunk that `expected`
                // points to.
                const uint8_t* start = expected ? expected->start : nullptr;
                auto* address =
                    static_cast<uint8_t*>(KWVM2_alloc_ex(instance, type, alignment, size, nullptr, nullptr));
                ASSERT_NE(address, nullptr);
                // With no fitting chunk the memory comes from a new block, whose address cannot be
                // foretold, so a non-null result is all that is checked.
                if (start) {
                    ASSERT_EQ(address, start + (0 - reinterpret_cast<uintptr_t>(start)) % alignment)
                        << "seed " << seed << ", step " << step;
                }
                live.push_back({address, size});
            }
            // Many allocations are still live here; deleting the instance has to return their
            // pages all the same.
            KWVM2_delete(instance);
            EXPECT_EQ(f.provider.pages_out(), 0u);
        }
    }
}

TEST(Heap, MinimiseGivesBackEmptyBlocksAndInlineRecordsFollowTheirAllocation) {
    ListFixture f(false);
    KWVM2_Instance* instance = f.make();
    ASSERT_NE(instance, nullptr);
    kwvm2_Allocator& permanent = *instance->allocators[KWVM2_MT_PERMANENT_DL_HEAP];
    const size_t before = f.provider.pages_out();
    // The block is taken straight from the block manager and nothing is placed in it, so minimise
    // finds it empty and may give its two pages back.
    ASSERT_NE(permanent.blocks->alloc(2 * 4096), nullptr);
    EXPECT_EQ(f.provider.pages_out(), before + 2);
    permanent.minimise();
    EXPECT_EQ(f.provider.pages_out(), before);

    // Heaps neither free nor truncate single allocations.
    void* record = KWVM2_alloc_ex(instance, KWVM2_MT_PERMANENT_DL_HEAP, 0, 64, nullptr, nullptr);
    ASSERT_NE(record, nullptr);
    KWVM2_free(instance, KWVM2_MT_PERMANENT_DL_HEAP, record, 64);
    EXPECT_EQ(instance->last_error, KWVM2_UNSUPPORTED);
    EXPECT_FALSE(KWVM2_truncate(instance, KWVM2_MT_PERMANENT_DL_HEAP, record, 64, 8));

    kwvm2_Allocator& images = *instance->allocators[KWVM2_MT_IMAGES];
    // Switched on by hand before this test's first image allocation, so that both images get their
    // records in the same way.
    images.chunks->inline_records = true;
    const size_t pages = f.provider.pages_out();
    auto* image = static_cast<uint8_t*>(KWVM2_alloc_ex(instance, KWVM2_MT_IMAGES, 0, 1000, nullptr, nullptr));
    ASSERT_NE(image, nullptr);
    auto* next = static_cast<uint8_t*>(KWVM2_alloc_ex(instance, KWVM2_MT_IMAGES, 0, 1000, nullptr, nullptr));
    ASSERT_NE(next, nullptr);
    EXPECT_GE(next - image, 1000 + 112) << "the first allocation's record lies between them";
    // Both allocations are filled to their full size before they are freed. A record that
    // overlapped either of them would be overwritten, and the frees below depend on those records.
    std::memset(image, 0xAB, 1000);
    std::memset(next, 0xCD, 1000);
    KWVM2_free(instance, KWVM2_MT_IMAGES, image, 1000);
    KWVM2_free(instance, KWVM2_MT_IMAGES, next, 1000);
    EXPECT_EQ(f.provider.pages_out(), pages);
    KWVM2_delete(instance);
    EXPECT_EQ(f.provider.pages_out(), 0u);
}

}  // namespace

namespace {

TEST(SlotTable, InstructionsTradeTheirReservationForFreshBlocks) {
    ListFixture f(true);
    KWVM2_Instance* instance = f.make();
    ASSERT_NE(instance, nullptr);
    kwvm2_BlockManager& instructions = manager(instance, KWVM2_MT_INSTRUCTIONS);
    // The two held pages are a stand-by that lasts until the first allocation, which gives them
    // back.
    EXPECT_NE(instructions.held, nullptr) << "two spare pages until the first instruction";
    EXPECT_FALSE(KWVM2_reserve(instance, KWVM2_MT_INSTRUCTIONS, 10000)) << "no slot size yet";
    KWVM2_ExtendedOp op;
    op.operation = KWVM2_EXT_SET_SLOT_SIZE;
    op.amount = 4;
    ASSERT_TRUE(KWVM2_extended_function(instance, KWVM2_MT_INSTRUCTIONS, &op));
    ASSERT_TRUE(KWVM2_reserve(instance, KWVM2_MT_INSTRUCTIONS, 10000));
    // 10,000 bytes round up to three pages. The amount counts bytes, not slots: 10,000 slots of 4
    // bytes would need ten pages.
    const uint32_t reserved = instructions.free_list->pages;
    EXPECT_EQ(reserved, 3u);
    // The three reserved pages are already in this count. Moving one from the free list into use
    // does not change it, so the drop of two comes from the held pages alone.
    const size_t out = f.provider.pages_out();
    uint32_t index = 0;
    ASSERT_NE(KWVM2_alloc_slots(instance, KWVM2_MT_INSTRUCTIONS, 16, &index), nullptr);
    EXPECT_EQ(instructions.held, nullptr);
    EXPECT_EQ(instructions.free_list->pages, reserved - 1);
    // The held pages went back, and one reserved page became a fresh in-use one.
    EXPECT_EQ(f.provider.pages_out(), out - 2);
    KWVM2_delete(instance);
    EXPECT_EQ(f.provider.pages_out(), 0u);
}

}  // namespace

// The host's road for a list that waits on the disk: save it, let its memory go while keeping the addresses, load it
// back and end it through the spooler's copy.
#include <gtest/gtest.h>

#include "list_fixture.h"
#include "spool_fixture.h"

namespace {

// Takes blocks back but keeps them mapped and unused, as a host does while a list waits on the disk.
struct KeepingProvider : VELK_BlockMemoryOps {
    KeepingProvider() : VELK_BlockMemoryOps{} {
        context = this;
        alloc = [](VELK_BlockMemoryOps*, uint64_t*, uint64_t*, uint32_t, uint32_t, uint32_t, uint32_t, bool*) {
            return 0u;
        };
        free = [](VELK_BlockMemoryOps*, uint32_t, const uint64_t*, const uint64_t*, uint32_t) { return true; };
        block_size = [](VELK_BlockMemoryOps*) -> uint64_t { return test::BlockRegion::kBlockSize; };
    }
};

int callbacks = 0;

bool count_callback(void*, void*, void*, uint32_t, uint8_t, uint8_t, uint8_t, const SO_PixelFormat*,
                    const SO_PixelFormat*) {
    ++callbacks;
    return true;
}

TEST(SameAddressReload, TheCopyEndsTheListOnce) {
    test::SpoolerOnDisk on{512, 4096, 400, 6};
    test::BlockRegion region{16};
    test::SampleList sample{region};
    sample.list.extensions->callback = count_callback;
    KeepingProvider provider;
    test::TestAllocator list_allocator;
    VELK_DisplayList* list = VELK_dl_new(&provider, nullptr, &list_allocator, 0, 0, 0);
    ASSERT_NE(list, nullptr);
    const VELK_DisplayList made = *list;
    *list = sample.list;
    list->header = made.header;
    list->header_check = made.header_check;
    list->allocator = made.allocator;
    list->block_array_allocator = made.block_array_allocator;
    list->block_provider = made.block_provider;
    region.snapshot();

    ASSERT_TRUE(SOFA_save_display_list(on.spooler, list, nullptr, SOFA_FORMAT_BY_BANDS));
    VELK_dl_delete_extended(list, VELK_DELETE_MEMORY);
    EXPECT_EQ(callbacks, 0);
    region.scribble(0xA5);
    ASSERT_TRUE(SOFA_load_display_list(on.spooler, 0, 0, 400));
    region.expect_loaded(3, 0xA5);
    EXPECT_EQ(SOFA_get_current_display_list(on.spooler)->extensions, sample.list.extensions);
    ASSERT_TRUE(SOFA_release_display_list(on.spooler));
    ASSERT_TRUE(SOFA_release_display_list(on.spooler));
    EXPECT_EQ(callbacks, 1);
}

}  // namespace

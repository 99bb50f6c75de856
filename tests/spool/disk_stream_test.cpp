// The buffered stream, buckets and slots of the display-list area, on a real file.
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

#include "spool/disk_stream.h"
#include "spool_fixture.h"

namespace {

using namespace velk::spool;
using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t size, uint32_t seed) {
    Bytes bytes(size);
    std::mt19937 random(seed);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    return bytes;
}

TEST(DiskStream, SmallWritesWaitForTheBucketToCloseAndBucketsStartOnWholeBuffers) {
    test::SpoolerOnDisk on(512, 4096);
    SOFA_Instance& s = *on.spooler;
    ASSERT_TRUE(sofa_prepare_dl(s));
    const Bytes ten = pattern(10, 1);
    ASSERT_TRUE(sofa_write(s, ten.data(), ten.size()));
    EXPECT_EQ(on.disk.writes(), 0u);
    ASSERT_TRUE(sofa_finalize_bucket(s));
    EXPECT_EQ(on.disk.contents(), ten);
    EXPECT_EQ(bucket_size(s, 0, 0), 10);
    EXPECT_EQ(bucket_position(s, 0, 1), 4096);
    // An empty bucket takes no room.
    ASSERT_TRUE(sofa_finalize_bucket(s));
    EXPECT_EQ(bucket_size(s, 0, 1), 0);
    EXPECT_EQ(bucket_position(s, 0, 2), 4096);
    ASSERT_TRUE(sofa_finalize_layer(s));
    EXPECT_EQ(s.slots_used, 1u);
    EXPECT_EQ(bucket_position(s, 1, 0), 4096);
}

// Pieces of every size written across buckets come back whole, read in other pieces, for unequal block sizes.
TEST(DiskStream, BucketsReadBackAsWrittenForUnequalBlocks) {
    const std::pair<uint32_t, uint32_t> blocks[] = {{512, 4096}, {4096, 512}, {1000, 3000}, {1, 1}};
    for (auto [read_block, write_block] : blocks) {
        SCOPED_TRACE(testing::Message() << read_block << " " << write_block);
        test::SpoolerOnDisk on(read_block, write_block);
        SOFA_Instance& s = *on.spooler;
        std::mt19937 random(read_block);
        std::vector<Bytes> buckets;
        ASSERT_TRUE(sofa_prepare_dl(s));
        for (uint32_t b = 0; b < 3; ++b) {
            buckets.push_back(pattern(random() % 20000 + 1, b));
            for (size_t at = 0; at < buckets[b].size();) {
                const size_t piece = std::min<size_t>(random() % 5000 + 1, buckets[b].size() - at);
                ASSERT_TRUE(sofa_write(s, buckets[b].data() + at, piece));
                at += piece;
            }
            ASSERT_TRUE(b < 2 ? sofa_finalize_bucket(s) : sofa_finalize_layer(s));
        }
        for (uint32_t b = 0; b < 3; ++b) {
            ASSERT_TRUE(sofa_select_dl(s, 0, b));
            Bytes back(buckets[b].size());
            for (size_t at = 0; at < back.size();) {
                const size_t piece = std::min<size_t>(random() % 3000 + 1, back.size() - at);
                ASSERT_TRUE(sofa_read(s, back.data() + at, piece));
                at += piece;
            }
            EXPECT_EQ(back, buckets[b]);
            uint8_t past;
            EXPECT_FALSE(sofa_read(s, &past, 1));
        }
    }
}

TEST(DiskStream, RefusedReadsAndWritesAreLoggedFailures) {
    test::SpoolerOnDisk on(512, 512);
    SOFA_Instance& s = *on.spooler;
    ASSERT_TRUE(sofa_prepare_dl(s));
    const Bytes data = pattern(3000, 2);
    ASSERT_TRUE(sofa_write(s, data.data(), data.size()));
    ASSERT_TRUE(sofa_finalize_layer(s));
    ASSERT_TRUE(sofa_select_dl(s, 0, 0));
    Bytes back(data.size() + 1);

    EXPECT_FALSE(sofa_read(s, back.data(), 0));
    EXPECT_TRUE(on.log.has("SOFA read called with size == 0"));
    const size_t reads = on.disk.reads();
    EXPECT_FALSE(sofa_read(s, back.data(), data.size() + 1));
    EXPECT_TRUE(on.log.has("SOFA read beyond end of area"));
    EXPECT_EQ(on.disk.reads(), reads);

    // A read that brings fewer bytes than asked is never a success.
    on.disk.read_short_at(2000);
    EXPECT_FALSE(sofa_read(s, back.data(), data.size()));
    EXPECT_TRUE(on.log.has("SOFA large read for Job/Data moved 2000 of 2560 bytes"));

    on.disk.fail_seeks(true);
    ASSERT_TRUE(sofa_select_dl(s, 0, 0));
    EXPECT_FALSE(sofa_read(s, back.data(), 10));
    EXPECT_TRUE(on.log.has("SODA seek function returned error 22"));
    on.disk.fail_seeks(false);

    EXPECT_FALSE(sofa_write(s, data.data(), 0));
    EXPECT_TRUE(on.log.has("SOFA write called with size == 0"));
}

TEST(DiskStream, AFullDiskAndTheAreaLimitFailTheWrite) {
    test::SpoolerOnDisk on(512, 512);
    SOFA_Instance& s = *on.spooler;
    on.disk.set_capacity(1024);
    ASSERT_TRUE(sofa_prepare_dl(s));
    const Bytes data = pattern(2000, 3);
    EXPECT_FALSE(sofa_write(s, data.data(), data.size()));
    EXPECT_TRUE(on.log.has("SOFA large write for Job/Data received error 28 from SODA"));

    on.disk.set_capacity(UINT64_MAX);
    s.area_limit = 100;
    ASSERT_TRUE(sofa_prepare_dl(s));
    ASSERT_TRUE(sofa_write(s, data.data(), 100));
    EXPECT_FALSE(sofa_write(s, data.data(), 1));
    EXPECT_TRUE(on.log.has("SOFA refused to write beyond file-size limit"));
}

// Bytes held back by a save that failed must not open the next slot.
TEST(DiskStream, StartingASlotDiscardsWhatAFailedSaveLeftInTheBuffer) {
    test::SpoolerOnDisk on(512, 4096);
    SOFA_Instance& s = *on.spooler;
    const Bytes stale = pattern(10, 4), fresh = pattern(20, 5);
    ASSERT_TRUE(sofa_prepare_dl(s));
    ASSERT_TRUE(sofa_write(s, stale.data(), stale.size()));
    ASSERT_TRUE(sofa_prepare_dl(s));
    EXPECT_EQ(s.current_slot, 0u);
    ASSERT_TRUE(sofa_write(s, fresh.data(), fresh.size()));
    ASSERT_TRUE(sofa_finalize_layer(s));
    ASSERT_TRUE(sofa_select_dl(s, 0, 0));
    Bytes back(fresh.size());
    ASSERT_TRUE(sofa_read(s, back.data(), back.size()));
    EXPECT_EQ(back, fresh);
}

TEST(DiskStream, BucketIndices) {
    struct Case {
        uint32_t height, count;
        int64_t y0, y1;
        uint32_t first, last;
    };
    const Case cases[] = {
        {1000, 8, 0, 124, 0, 0}, {1000, 8, 125, 999, 1, 7}, {1000, 8, -5, 5000, 0, 7},
        {5, 8, 3, 4, 0, 0},      {0, 8, 3, 4, 0, 0},        {1000, 0, 3, 4, 0, 0},
    };
    for (const Case& c : cases) {
        const BucketRange range = sofa_calculate_bucket_indices(c.height, c.count, c.y0, c.y1);
        EXPECT_EQ(range.first, c.first) << c.height << " " << c.y0;
        EXPECT_EQ(range.last, c.last) << c.height << " " << c.y1;
    }
}

TEST(Spooler, RefusesConfigurationsThatWouldDivideByZero) {
    test::SpoolerOnDisk on;
    SOFA_Config config = on.config();
    config.bucket_count = 0;
    EXPECT_EQ(SOFA_new(&config), nullptr);
    EXPECT_TRUE(on.log.has("SOFA needs at least one bucket"));

    test::TemporaryDisk zero_block(0, 4096);
    config = on.config();
    config.soda_context = &zero_block;
    EXPECT_EQ(SOFA_new(&config), nullptr);
    EXPECT_TRUE(on.log.has("SODA block sizes must not be 0"));
}

// Every allocation of SOFA_new may fail; each failure leaves nothing behind.
TEST(Spooler, CreationUndoesItselfWhenAnAllocationFails) {
    test::SpoolerOnDisk on;
    const SOFA_Config config = on.config();
    const size_t before = on.allocator.live_allocations();
    for (size_t n = 0;; ++n) {
        on.allocator.fail_request(n);
        SOFA_Instance* made = SOFA_new(&config);
        on.allocator.stop_failing();
        if (made) {
            SOFA_delete(made);
            EXPECT_GT(n, 4u);
            break;
        }
        EXPECT_EQ(on.allocator.live_allocations(), before);
    }
}

TEST(Spooler, DiskInfoReportsWhatIsLeftBelowTheImageLayers) {
    test::SpoolerOnDisk on(512, 4096);
    SOFA_Instance& s = *on.spooler;
    uint64_t free = 0, maximum = 0;
    ASSERT_TRUE(SOFA_get_disk_info(on.spooler, &free, &maximum));
    EXPECT_EQ(maximum, 0x6400000u);
    EXPECT_EQ(free, 0x6400000u);
    const Bytes data = pattern(5000, 6);
    ASSERT_TRUE(sofa_prepare_dl(s));
    ASSERT_TRUE(sofa_write(s, data.data(), data.size()));
    ASSERT_TRUE(sofa_finalize_layer(s));
    ASSERT_TRUE(SOFA_get_disk_info(on.spooler, &free, &maximum));
    EXPECT_EQ(free, 0x6400000u - 8192);
    s.slots_used = SOFA_SLOT_COUNT;
    ASSERT_TRUE(SOFA_get_disk_info(on.spooler, &free, &maximum));
    EXPECT_EQ(free, 0u);
    EXPECT_FALSE(sofa_prepare_dl(s));
}

}  // namespace

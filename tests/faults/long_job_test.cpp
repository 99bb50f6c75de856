// A long job through one builder, and the largest face there is.
#include "faults/quiet_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// After the first few pages, which fill the caches and the builder's free lists, a page takes no more memory than
// they did, and gives back what it took.
TEST(LongJob, AThousandPagesThroughOneBuilderKeepMemoryFlat) {
    constexpr uint32_t kPages = 1000, kSettled = 10;
    faults::Builder builder(256, 256);
    ASSERT_TRUE(builder.started()) << builder.errors.text;
    faults::Sheet sheet(builder, 96, 64);
    std::vector<size_t> after, peaks;
    for (uint32_t page = 0; page < kPages; ++page) {
        builder.arena.reset_peak();
        builder.list_arena.reset_peak();
        ASSERT_TRUE(sheet.page(page)) << "page " << page << ": " << sheet.error() << ": " << sheet.errors.text;
        after.push_back(builder.arena.blocks_out() + builder.list_arena.blocks_out());
        peaks.push_back(builder.arena.peak_blocks() + builder.list_arena.peak_blocks());
        ASSERT_EQ(builder.list_arena.blocks_out(), 0u) << "page " << page << " kept list blocks";
        ASSERT_EQ(sheet.layers(), 0) << "page " << page << " ran out of memory";
    }
    ASSERT_TRUE(sheet.finish());
    const size_t settled_after = *std::max_element(after.begin(), after.begin() + kSettled);
    const size_t settled_peak = *std::max_element(peaks.begin(), peaks.begin() + kSettled);
    for (uint32_t page = kSettled; page < kPages; ++page) {
        ASSERT_LE(after[page], settled_after) << "memory grew by page " << page;
        ASSERT_LE(peaks[page], settled_peak) << "page " << page << " took more than the first pages";
    }
    EXPECT_EQ(builder.tickets_out(), 0);
}

// A face of the largest size builds, and a band at its far corner shows the corner mark.
TEST(LongJob, TheLargestFaceBuildsAndRendersAtItsFarCorner) {
    constexpr uint32_t kSide = 1048576, kWindow = 64;
    faults::Builder builder(256, 256);
    ASSERT_TRUE(builder.started()) << builder.errors.text;
    const GGO_IntBox corner{int32_t(kSide - kWindow), int32_t(kSide - kWindow), int32_t(kSide), int32_t(kSide)};
    faults::Sheet sheet(builder, kSide, kSide, corner);
    ASSERT_TRUE(sheet.page(1)) << sheet.error() << ": " << sheet.errors.text;
    ASSERT_TRUE(sheet.finish());
    const std::vector<uint8_t>& pixels = sheet.pixels();
    ASSERT_EQ(pixels.size(), size_t(kWindow) * kWindow * 3);
    const uint32_t mark0 = kWindow - faults::Sheet::kMarkInset, mark1 = mark0 + faults::Sheet::kMarkSize;
    int wrong = 0;
    for (uint32_t y = 0; y < kWindow; ++y)
        for (uint32_t x = 0; x < kWindow; ++x) {
            const bool inside = x >= mark0 && x < mark1 && y >= mark0 && y < mark1;
            const uint8_t* p = &pixels[(y * kWindow + x) * 3];
            for (int c = 0; c < 3; ++c) wrong += p[c] != (inside ? faults::Sheet::kMark[c] : 255);
        }
    EXPECT_EQ(wrong, 0);
}

}  // namespace

/*
 * Covers two sides of fragment compression: handing out decompression buffers that fragments share
 * when their line ranges lie far enough apart, and compressing a fragment only when that makes it
 * smaller. The buffer tests work on a set of entries that grows by taking a new array while
 * earlier fills keep pointing into the old one. The compression tests run PackBits and JPEG on
 * flat, random and ramped pixels, and check the analysis that decides beforehand whether to try.
 */
#include "builder/kwim/compression.h"
#include "builder/utilities/test_fill_memory.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

class DecompressionBuffers : public ::testing::Test {
protected:
    void SetUp() override {
        GER_init(&errors_, nullptr, nullptr);
        kwim_decomp_buffers_init(&buffers_);
    }
    // Asks the fixture's own buffer set for lines first to last. A failure is reported here and
    // leaves the returned place zeroed.
    KWIM_DecompressionPlace take(uint64_t size, int32_t first, int32_t last, bool divided) {
        KWIM_DecompressionPlace place{};
        EXPECT_TRUE(
            kwim_cmpress_get_decomp_buff(*memory_.memory(), &buffers_, size, first, last, divided, &errors_, &place));
        return place;
    }
    test::TestFillMemory memory_;
    KWIM_DecompressionBuffers buffers_{};
    GER_Inst errors_{};
};

TEST_F(DecompressionBuffers, FragmentsFarEnoughApartShareABuffer) {
    KWIM_DecompressionBuffers fresh{};
    kwim_decomp_buffers_init(&fresh);
    KWIM_DecompressionPlace a{}, b{}, c{};
    ASSERT_TRUE(kwim_cmpress_get_decomp_buff(*memory_.memory(), &fresh, 500, 0, 100, false, &errors_, &a));
    ASSERT_TRUE(kwim_cmpress_get_decomp_buff(*memory_.memory(), &fresh, 500, 163, 200, false, &errors_, &b));
    EXPECT_NE(b.buffer, a.buffer) << "63 lines below the last user";
    ASSERT_TRUE(kwim_cmpress_get_decomp_buff(*memory_.memory(), &fresh, 500, 164, 300, false, &errors_, &c));
    EXPECT_EQ(c.buffer, a.buffer) << "64 lines below the last user";
    EXPECT_EQ(c.start_line, 164);
    KWIM_DecompressionPlace big{};
    ASSERT_TRUE(kwim_cmpress_get_decomp_buff(*memory_.memory(), &fresh, 5000, 1000, 1100, false, &errors_, &big));
    EXPECT_NE(big.buffer, a.buffer) << "too small to share";
}

TEST_F(DecompressionBuffers, DividedImagesShareEntriesThatUndividedOnesFill) {
    const KWIM_DecompressionPlace divided = take(800, 0, 50, true);
    ASSERT_NE(divided.entry, nullptr);
    EXPECT_EQ(divided.entry->data, nullptr) << "made when the fill is first used";
    // Same size and 150 lines below the divided image, so it takes over that image's entry and
    // gives it memory.
    const KWIM_DecompressionPlace undivided = take(800, 200, 260, false);
    ASSERT_NE(undivided.buffer, nullptr) << "an undivided image needs its buffer at once";
    // The first place points at the shared entry itself, so it sees the buffer that was made
    // later.
    EXPECT_EQ(divided.entry->data, undivided.buffer);
}

TEST_F(DecompressionBuffers, AGrownArrayLeavesTheOldEntriesInPlace) {
    EXPECT_EQ(buffers_.entries, nullptr) << "a list without compressed fragments takes no array";
    // Every request covers the same million lines, so nothing can be shared and each one adds an
    // entry.
    const KWIM_DecompressionPlace first = take(10, 0, 1'000'000, true);
    EXPECT_EQ(buffers_.capacity, kDecompressionEntries);
    // Starts at 1 because the entry above already took one slot; afterwards the array is exactly
    // full.
    for (uint32_t i = 1; i < kDecompressionEntries; ++i) take(10, 0, 1'000'000, true);
    VELK_DecompressionBuffer* const old_array = buffers_.entries;
    const KWIM_DecompressionPlace next = take(10, 0, 1'000'000, true);
    EXPECT_NE(buffers_.entries, old_array);
    EXPECT_EQ(buffers_.capacity, 2 * kDecompressionEntries);
    // The new entry is the first of the new array, so the old entries were not copied in ahead of
    // it.
    EXPECT_EQ(next.entry, buffers_.entries);
    EXPECT_EQ(first.entry->size, 10u) << "fills keep pointing into the old array";
    KWIM_DecompressionPlace failed{};
    while (buffers_.count < buffers_.capacity) take(10, 0, 1'000'000, true);
    // The array is full again, so the next call has to ask for a new one, and that request is made
    // to fail.
    memory_.fail_request(0);
    EXPECT_FALSE(kwim_cmpress_get_decomp_buff(*memory_.memory(), &buffers_, 10, 0, 1, true, &errors_, &failed));
    EXPECT_EQ(errors_.error_class, GER_CLASS_NO_MEMORY);
}

TEST(FragmentCompression, KeepsOnlyWhatIsSmaller) {
    test::TestAllocator working;
    GER_Inst errors{};
    GER_init(&errors, nullptr, nullptr);
    // 64 x 16 pixels of 3 bytes are 3072 bytes, and the output buffer is just as large.
    std::vector<uint8_t> flat(64 * 16 * 3, 200), out(flat.size());
    KWIM_CompressJob job{flat.data(), flat.size(), 64, 16, 64, 16, 3, 64 * 3, KWIM_COMP_PACKBITS, false};
    uint64_t length = 0;
    ASSERT_TRUE(kwim_cmpress_image_fragment(GCD_default_services(), &working, nullptr, nullptr, job, out.data(),
                                            &length, &errors));
    EXPECT_GT(length, 0u);
    // The limit is 3072 / 10 = 307 bytes. PackBits writes up to 128 equal bytes as two, so a flat
    // image stays far below it.
    EXPECT_LT(length, flat.size() / 10);

    // The fixed seed gives the same noise on every run; it has hardly any runs to pack.
    std::mt19937 random(7);
    std::vector<uint8_t> noise(flat.size());
    for (uint8_t& byte : noise) byte = static_cast<uint8_t>(random());
    job.pixels = noise.data();
    EXPECT_FALSE(kwim_cmpress_image_fragment(GCD_default_services(), &working, nullptr, nullptr, job, out.data(),
                                             &length, &errors));
    // False alone is not an error here: the caller tells "not smaller" from a real failure by the
    // error level.
    EXPECT_EQ(errors.level, GER_LEVEL_NONE) << "the fragment stays uncompressed and nothing is pending";

    // JPEG needs a quantisation table and a colour matrix, which the PackBits calls above pass as
    // null.
    GCD_QTable table{};
    ASSERT_EQ(GCD_generate_qtable(60, &table), GCD_OK);
    GCD_YuvMatrix yuv{};
    GCD_get_YUV_to_RGB_matrix(&yuv);
    std::vector<uint8_t> ramp(64 * 16 * 3);
    // A grey ramp along each row: pixel 0 is 0, pixel 1 is 4 and pixel 63 is 252, equal in all
    // three channels.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>((i / 3) % 64 * 4);
    job = {ramp.data(), ramp.size(), 64, 16, 64, 16, 3, 64 * 3, KWIM_COMP_JPEG, true};
    ASSERT_TRUE(
        kwim_cmpress_image_fragment(GCD_default_services(), &working, &table, &yuv, job, out.data(), &length, &errors));
    EXPECT_LT(length, ramp.size());
    // The job that has just succeeded, so the null codec services alone decide the result.
    EXPECT_FALSE(kwim_cmpress_image_fragment(nullptr, &working, &table, &yuv, job, out.data(), &length, &errors))
        << "no codecs";
}

}  // namespace

// Compression is tried only where it may pay: PackBits on rows that a sample shows to pack smaller.
TEST(FragmentCompression, AnalysisDecidesWhetherToTry) {
    constexpr uint32_t kWidth = 64, kHeight = 32;
    std::vector<uint8_t> flat(kWidth * kHeight * 3, 200), noise(flat.size());
    std::mt19937 random(7);
    for (uint8_t& byte : noise) byte = static_cast<uint8_t>(random());
    // The first matrix scales by 2. The second has the determinant 1 * 4 - 2 * 2 = 0.
    const GGO_Xform page{2, 0, 0, 2, 10, 10}, singular{1, 2, 2, 4, 0, 0};
    struct Case {
        const char* name;
        uint32_t mode;
        const std::vector<uint8_t>* pixels;
        const GGO_Xform* matrix;
        bool tried;
    };
    // The cases differ from one another in mode, pixels or matrix. Flat pixels pass with the page
    // matrix and fail with the singular one, so the matrix alone can rule out an attempt.
    const Case cases[] = {
        {"never", KWIM_COMP_NEVER, &flat, &page, false},
        {"jpeg without looking", KWIM_COMP_JPEG, &noise, &page, true},
        {"packbits on runs", KWIM_COMP_PACKBITS, &flat, &page, true},
        {"packbits on noise", KWIM_COMP_PACKBITS, &noise, &page, false},
        {"a matrix without scales", KWIM_COMP_PACKBITS, &flat, &singular, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kwim_cmpress_analyse_frag(c.mode, c.pixels->data(), kWidth, kHeight, 3, 8, kWidth * 3, *c.matrix),
                  c.tried)
            << c.name;
    }
}

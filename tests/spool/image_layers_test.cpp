// Image layers on one plain file beside saved display lists: strips written to one layer while the other is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "list_fixture.h"
#include "spool/image_layers.h"
#include "spool/spooler.h"
#include "spool_fixture.h"

namespace {

using velk::spool::strip;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kWidth = 48;
constexpr uint32_t kPageHeight = 100;
constexpr uint32_t kStripHeight = 32;  // four strips, the last of 4 rows

uint32_t rows_of(uint32_t index) {
    return std::min(kStripHeight, kPageHeight - index * kStripHeight);
}

// A strip of smooth RGBA pixels, different for each seed, and the buffers to code it.
struct TestStrip {
    TestStrip(uint32_t index, uint32_t seed, bool opacity = true, size_t capacity = 1 << 16)
        : rows(rows_of(index)),
          data(capacity),
          opacity_plane(size_t{kWidth} * rows),
          pixels(size_t{kWidth} * rows * 4) {
        for (uint32_t y = 0; y < rows; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
                uint8_t* p = &pixels[(size_t{y} * kWidth + x) * 4];
                p[0] = static_cast<uint8_t>(x * 4 + seed * 20);
                p[1] = static_cast<uint8_t>(y * 5 + index * 40);
                p[2] = static_cast<uint8_t>(128 + seed * 10);
                p[3] = static_cast<uint8_t>((x * 7 + y * 3 + seed) % 256);  // opacity must come back exactly
            }
        }
        original = pixels;
        descriptor = {data.data(),
                      opacity_plane.data(),
                      pixels.data(),
                      data.size(),
                      0,
                      0,
                      kWidth,
                      rows,
                      3,
                      static_cast<uint8_t>(opacity ? 1 : 0)};
        if (!opacity) {
            // Three bytes a pixel without a plane.
            for (size_t i = 0; i < size_t{kWidth} * rows; ++i) std::copy_n(&original[i * 4], 3, &pixels[i * 3]);
            pixels.resize(size_t{kWidth} * rows * 3);
            original = pixels;
            descriptor.pixels = pixels.data();
        }
    }

    // A strip for reading into, with buffers of the same sizes.
    static TestStrip empty(uint32_t index, bool opacity = true) {
        TestStrip s(index, 0, opacity);
        std::fill(s.pixels.begin(), s.pixels.end(), 0);
        return s;
    }

    uint32_t rows;
    Bytes data, opacity_plane, pixels, original;
    SOFA_ImageStrip descriptor;
};

// Opacity exact, colour within what JPEG at a high quality keeps of smooth pixels.
void expect_near(const Bytes& read, const Bytes& written, size_t stride) {
    ASSERT_EQ(read.size(), written.size());
    int worst = 0;
    for (size_t i = 0; i < read.size(); ++i) {
        if (stride == 4 && i % 4 == 3) {
            ASSERT_EQ(read[i], written[i]) << "opacity of pixel " << i / 4;
        } else {
            worst = std::max(worst, std::abs(read[i] - written[i]));
        }
    }
    EXPECT_LE(worst, 12);
}

struct ImageLayers : testing::Test {
    test::SpoolerOnDisk on{512, 4096, kPageHeight, 4, kStripHeight, kWidth};
    test::BlockRegion region{2};
    test::SmallList small{region};

    void SetUp() override { region.snapshot(); }

    int32_t write(TestStrip& s) { return SOFA_image_write(on.spooler, &s.descriptor); }

    void expect_strip(uint32_t index, uint32_t seed) {
        TestStrip read = TestStrip::empty(index);
        ASSERT_EQ(SOFA_image_read(on.spooler, index, &read.descriptor), SOFA_IMAGE_OK) << index;
        expect_near(read.pixels, TestStrip(index, seed).original, 4);
    }

    void expect_list_intact(uint32_t slot) {
        region.scribble(0xA5);
        ASSERT_TRUE(SOFA_load_display_list(on.spooler, slot, 0, 100));
        region.expect_loaded(0, 0xA5);
    }
};

TEST(OpacityPlane, SplitAndMergeRestoreThePixels) {
    std::mt19937 random(3);
    Bytes pixels(5 * 3 * 4), plane(5 * 3);
    for (uint8_t& byte : pixels) byte = static_cast<uint8_t>(random());
    const Bytes original = pixels;
    SOFA_ImageStrip s{nullptr, plane.data(), pixels.data(), 0, 0, 0, 5, 3, 3, 1};
    velk::spool::sofa_split_alpha_channel(s);
    EXPECT_EQ(s.byte_count, 45u);
    for (size_t i = 0; i < 15; ++i) {
        EXPECT_EQ(plane[i], original[i * 4 + 3]);
        EXPECT_TRUE(std::equal(&pixels[i * 3], &pixels[i * 3 + 3], &original[i * 4]));
    }
    velk::spool::sofa_merge_alpha_channel(s);
    EXPECT_EQ(pixels, original);
    EXPECT_EQ(s.byte_count, 60u);
}

TEST_F(ImageLayers, LayersAlternateAboveTheListsAndLeaveThemIntact) {
    ASSERT_TRUE(SOFA_save_display_list(on.spooler, &small.list, nullptr, SOFA_FORMAT_BY_BANDS));
    ASSERT_TRUE(SOFA_start_image_layer(on.spooler, 90));
    for (uint32_t k = 0; k < 4; ++k) {
        TestStrip s(k, 1);
        ASSERT_EQ(write(s), SOFA_IMAGE_OK) << k;
        const velk::spool::StripRecord& at = strip(*on.spooler, k, 1);
        if (k < 3) {
            EXPECT_EQ(strip(*on.spooler, k + 1, 1).position, at.position + at.size);
        }
        EXPECT_EQ(at.size, static_cast<int64_t>(at.jpeg_length + at.opacity_length + 16));
    }
    EXPECT_EQ(strip(*on.spooler, 0, 1).position, 0x6400000 + 0x3200001);
    expect_list_intact(0);

    // The layer just written is read back while the next is written; lists start again below both.
    ASSERT_TRUE(SOFA_finish_image_layer(on.spooler, true));
    ASSERT_TRUE(SOFA_save_display_list(on.spooler, &small.list, nullptr, SOFA_FORMAT_BY_BANDS));
    ASSERT_TRUE(SOFA_start_image_layer(on.spooler, 90));
    for (uint32_t k = 0; k < 4; ++k) {
        expect_strip(k, 1);
        TestStrip s(k, 2);
        ASSERT_EQ(write(s), SOFA_IMAGE_OK) << k;
    }
    expect_list_intact(0);
    // Out of order, and back again.
    expect_strip(2, 1);
    expect_strip(0, 1);
    expect_strip(1, 1);

    ASSERT_TRUE(SOFA_finish_image_layer(on.spooler, true));
    for (uint32_t k : {3u, 0u, 1u, 2u}) expect_strip(k, 2);
    EXPECT_FALSE(SOFA_load_display_list(on.spooler, 0, 0, 100)) << "the area restarted";
}

// A refused strip is offered again as the host gave it, and lands where the layer expects it.
TEST_F(ImageLayers, RefusedStripsCanBeRetried) {
    ASSERT_TRUE(SOFA_start_image_layer(on.spooler, 90));
    TestStrip first(0, 3);
    ASSERT_EQ(write(first), SOFA_IMAGE_OK);
    first.pixels = first.original;
    const int64_t accounted = strip(*on.spooler, 0, 1).size;

    // The layer restarts, now with exactly the capacity-plus-one rule in play.
    ASSERT_TRUE(SOFA_start_image_layer(on.spooler, 90));
    strip(*on.spooler, 0, 1).size = accounted - 2;
    TestStrip again(0, 3);
    EXPECT_EQ(write(again), SOFA_IMAGE_LAYER_FULL);
    EXPECT_TRUE(on.log.has("SOFA image write beyond end of area"));
    EXPECT_EQ(again.pixels, again.original);
    strip(*on.spooler, 0, 1).size = accounted - 1;
    EXPECT_EQ(write(again), SOFA_IMAGE_OK);
    EXPECT_EQ(strip(*on.spooler, 1, 1).size, -1) << "the layer is full";

    ASSERT_TRUE(SOFA_start_image_layer(on.spooler, 90));
    ASSERT_EQ(write(first), SOFA_IMAGE_OK);

    // Growing data buffers are refused first for the colour and then for the opacity half, whose colour is
    // already on the disk; the strip that finally fits must still land at its own position.
    int refusals = 0;
    for (size_t capacity = 64;; capacity += 64) {
        TestStrip cramped(1, 4, true, capacity);
        const int32_t result = write(cramped);
        if (result == SOFA_IMAGE_OK) break;
        ASSERT_EQ(result, SOFA_IMAGE_DOES_NOT_FIT);
        EXPECT_EQ(cramped.pixels, cramped.original);
        ++refusals;
    }
    EXPECT_GT(refusals, 20);
    EXPECT_TRUE(on.log.has("SOFA: Insufficient memory to compress at current compression ratio."));
    for (uint32_t k = 2; k < 4; ++k) {
        TestStrip s(k, 4);
        EXPECT_EQ(write(s), SOFA_IMAGE_OK);
    }
    TestStrip past(3, 4);
    EXPECT_EQ(write(past), SOFA_IMAGE_FAILED);
    EXPECT_TRUE(on.log.has("SOFA image layer has no strip 4"));

    ASSERT_TRUE(SOFA_finish_image_layer(on.spooler, true));
    expect_strip(0, 3);
    for (uint32_t k = 1; k < 4; ++k) expect_strip(k, 4);
}

TEST_F(ImageLayers, ADamagedLengthWordFailsTheReadAndNotTheNext) {
    ASSERT_TRUE(SOFA_start_image_layer(on.spooler, 90));
    for (uint32_t k = 0; k < 4; ++k) {
        TestStrip s(k, 5);
        ASSERT_EQ(write(s), SOFA_IMAGE_OK);
    }
    ASSERT_TRUE(SOFA_finish_image_layer(on.spooler, true));
    const int64_t second = strip(*on.spooler, 1, 1).position;
    on.disk.overwrite(second, {0xFF, 0xFF});
    TestStrip read = TestStrip::empty(1);
    EXPECT_EQ(SOFA_image_read(on.spooler, 1, &read.descriptor), SOFA_IMAGE_FAILED);
    EXPECT_TRUE(on.log.has("SOFA image strip 1 has a damaged length word"));
    expect_strip(2, 5);
    EXPECT_EQ(SOFA_image_read(on.spooler, 4, &read.descriptor), SOFA_IMAGE_FAILED);
    TestStrip no_plane = TestStrip::empty(0, false);
    EXPECT_EQ(SOFA_image_read(on.spooler, 0, &no_plane.descriptor), SOFA_IMAGE_FAILED);
    expect_strip(0, 5);
}

TEST_F(ImageLayers, StripsWithoutOpacityHoldOneLengthWord) {
    ASSERT_TRUE(SOFA_start_image_layer(on.spooler, 90));
    TestStrip s(0, 6, false);
    ASSERT_EQ(write(s), SOFA_IMAGE_OK);
    const velk::spool::StripRecord& at = strip(*on.spooler, 0, 1);
    EXPECT_EQ(at.size, static_cast<int64_t>(at.jpeg_length + 8));
    EXPECT_EQ(strip(*on.spooler, 1, 1).position, at.position + at.size);
    ASSERT_TRUE(SOFA_finish_image_layer(on.spooler, true));
    TestStrip read = TestStrip::empty(0, false);
    ASSERT_EQ(SOFA_image_read(on.spooler, 0, &read.descriptor), SOFA_IMAGE_OK);
    expect_near(read.pixels, s.original, 3);
    EXPECT_TRUE(SOFA_finish_image_layer(on.spooler, false));
}

}  // namespace

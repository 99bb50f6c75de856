// N-channel writers and the equivalences that tie the reader's routes together.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "nearest_fixture.h"
#include "oracle.h"

namespace nearest_test {
namespace {

// A 3 x 1 image of `channels` 8-bit components (and an opacity), each pixel's component i holding 10 * c + i + 1.
Image nchannel_image(uint32_t channels, bool opacity) {
    Image image(3, 1, 8, channels, opacity, GBC_MODEL_ADDITIVE);
    for (uint32_t c = 0; c < 3; ++c)
        for (uint32_t i = 0; i < channels + (opacity ? 1 : 0); ++i) image.set(c, 0, i, 10 * c + i + 1);
    image.fill.opacity = 0x80FF;  // 128 at 8 bits
    return image;
}

std::vector<uint8_t> run_nchannel(Image& image, uint16_t code, int channels, bool pad) {
    const int group = pad ? (channels + 3) & ~3 : channels;
    Buffers buffers({channels}, static_cast<size_t>(3) * group, 0x77);
    buffers.out.pad_to_four = pad;
    Scene scene(image.fill, format(8, 5, false, 0), format(8, 5, false, 0));
    const SOUT_OutputFn writer = writer_for(code, image.fill);
    EXPECT_NE(writer, nullptr);
    if (!writer) return {};
    EXPECT_TRUE(writer(scene.slot(), &scene.level, 0, 3, &buffers.out));
    EXPECT_TRUE(buffers.guards_intact(static_cast<size_t>(3) * group, 0x77));
    buffers.memory[0].resize(static_cast<size_t>(3) * group);
    return buffers.memory[0];
}

// The destination's format decides the opacity: the image's own scaled by the image opacity, or the image opacity
// alone; colours the image lacks are 0, and padding is zeroed.
TEST(NearestNchannel, ColoursInOrderOpacityFromTheDestination) {
    using B = std::vector<uint8_t>;
    Image five = nchannel_image(5, false);
    EXPECT_EQ(run_nchannel(five, 10, 5, false), (B{1, 2, 3, 4, 5, 11, 12, 13, 14, 15, 21, 22, 23, 24, 25}));
    // Into five colours and an opacity: the image opacity stands in.
    EXPECT_EQ(run_nchannel(five, 11, 6, false),
              (B{1, 2, 3, 4, 5, 128, 11, 12, 13, 14, 15, 128, 21, 22, 23, 24, 25, 128}));
    // Two colours with an opacity into five colours with opacity, padded to eight: missing colours and padding 0.
    Image two = nchannel_image(2, true);
    EXPECT_EQ(run_nchannel(two, 11, 6, true),
              (B{1, 2, 0, 0, 0, 0, 0, 2, 11, 12, 0, 0, 0, 0, 0, 7, 21, 22, 0, 0, 0, 0, 0, 12}));
    // The same image into a layout without opacity ignores its opacity component.
    EXPECT_EQ(run_nchannel(two, 10, 5, false), (B{1, 2, 0, 0, 0, 11, 12, 0, 0, 0, 21, 22, 0, 0, 0}));
}

// Dealt over a colour buffer and an opacity buffer, the image's opacity component is copied as it stands.
TEST(NearestNchannel, SeveralBuffersCopyTheOpacityUnscaled) {
    Image two = nchannel_image(2, true);
    Buffers buffers({2, 1}, 6);
    Scene scene(two.fill, format(8, 2, true, 0), format(8, 2, true, 0));
    ASSERT_TRUE(writer_for(5, two.fill)(scene.slot(), &scene.level, 0, 3, &buffers.out));
    EXPECT_EQ(std::vector<uint8_t>(buffers.memory[0].begin(), buffers.memory[0].begin() + 6),
              (std::vector<uint8_t>{1, 2, 11, 12, 21, 22}));
    EXPECT_EQ(std::vector<uint8_t>(buffers.memory[1].begin(), buffers.memory[1].begin() + 3),
              (std::vector<uint8_t>{3, 13, 23}));
    EXPECT_TRUE(buffers.guards_intact(6));
}

// A 16-bit source into 8 bits gives the high bytes of the same image drawn at 16 bits.
TEST(NearestEquivalences, SixteenBitSourceNarrowsToItsHighBytes) {
    std::mt19937 random(3);
    Image image(4, 3, 16, 3, true, GBC_MODEL_ADDITIVE);
    for (auto& b : image.data) b = static_cast<uint8_t>(random());
    image.fill.u_per_x = 0.625;
    image.fill.v_per_x = 0.25;
    image.fill.u_offset = -1.0;
    for (uint16_t layout : {uint16_t{2}, uint16_t{6}, uint16_t{7}, uint16_t{24}}) {
        const int samples = layout == 2 ? 1 : layout == 6 ? 3 : 4;
        Buffers narrow({samples}, 40 * samples), wide({samples}, 80 * samples);
        Scene a(image.fill, format(8, 1, false, 0), format(8, 1, false, 0));
        ASSERT_TRUE(writer_for(layout, image.fill)(a.slot(), &a.level, 0, 40, &narrow.out));
        Scene b(image.fill, format(8, 1, false, 0), format(8, 1, false, 0));
        ASSERT_TRUE(writer_for(static_cast<uint16_t>(128 + layout), image.fill)(b.slot(), &b.level, 0, 40, &wide.out));
        // RGB passes through; grey is computed at each depth, so compare only the layouts that copy.
        if (layout == 2) continue;
        for (int i = 0; i < 40 * samples; ++i) EXPECT_EQ(narrow.memory[0][i], wide.memory[0][2 * i + 1]) << layout;
    }
}

// An image one pixel wide replicates the pixel; two equal columns walk the pixel; both give the same run.
TEST(NearestEquivalences, OnePixelWideEqualsTwoEqualColumns) {
    for (uint16_t code : {uint16_t{3}, uint16_t{25}, uint16_t{135}}) {
        for (bool pad : {false, true}) {
            Image one(1, 2, 8, 1, true, GBC_MODEL_SUBTRACTIVE), two(2, 2, 8, 1, true, GBC_MODEL_SUBTRACTIVE);
            for (uint32_t r = 0; r < 2; ++r) {
                one.set(0, r, 0, 40 + r);
                one.set(0, r, 1, 90 + r);
                for (uint32_t c = 0; c < 2; ++c) two.set(c, r, 0, 40 + r), two.set(c, r, 1, 90 + r);
            }
            for (Image* image : {&one, &two}) {
                image->fill.u_per_x = 0.01;
                image->fill.v_per_x = 0;
                image->fill.v_offset = 1.5;
            }
            const size_t bytes = 64 * 8 * 2;
            Buffers a({code == 3 ? 2 : 5}, bytes), b({code == 3 ? 2 : 5}, bytes);
            a.out.pad_to_four = b.out.pad_to_four = pad;
            Scene sa(one.fill, format(8, 1, false, 0), format(8, 1, false, 0));
            Scene sb(two.fill, format(8, 1, false, 0), format(8, 1, false, 0));
            ASSERT_TRUE(writer_for(code, one.fill)(sa.slot(), &sa.level, 0, 64, &a.out));
            ASSERT_TRUE(writer_for(code, two.fill)(sb.slot(), &sb.level, 0, 64, &b.out));
            EXPECT_EQ(a.memory[0], b.memory[0]) << code << (pad ? " padded" : "");
        }
    }
}

// An indexed image draws as the image its palette expands to.
TEST(NearestEquivalences, IndexedEqualsItsExpandedImage) {
    std::mt19937 random(5);
    for (uint32_t index_bits : {1u, 2u, 4u, 8u}) {
        Image indexed(6, 2, 8, 3, true, GBC_MODEL_SUBTRACTIVE);
        indexed.index(index_bits, 8, 1u << index_bits);
        Image expanded(6, 2, 8, 3, true, GBC_MODEL_SUBTRACTIVE);
        for (auto& b : indexed.palette) b = static_cast<uint8_t>(random());
        for (uint32_t r = 0; r < 2; ++r)
            for (uint32_t c = 0; c < 6; ++c) {
                const uint32_t index = random() & ((1u << index_bits) - 1);
                indexed.set(c, r, 0, index);
                for (uint32_t i = 0; i < 4; ++i) expanded.set(c, r, i, indexed.palette[index * 4 + i]);
            }
        for (uint16_t code : {uint16_t{7}, uint16_t{25}, uint16_t{152}, uint16_t{131}}) {
            Buffers a({5}, 30 * 10), b({5}, 30 * 10);
            Scene sa(indexed.fill, format(8, 1, false, 0), format(8, 1, false, 0));
            Scene sb(expanded.fill, format(8, 1, false, 0), format(8, 1, false, 0));
            ASSERT_TRUE(writer_for(code, indexed.fill)(sa.slot(), &sa.level, 0, 30, &a.out));
            ASSERT_TRUE(writer_for(code, expanded.fill)(sb.slot(), &sb.level, 0, 30, &b.out));
            EXPECT_EQ(a.memory[0], b.memory[0]) << code << " index bits " << index_bits;
        }
    }
}

}  // namespace
}  // namespace nearest_test

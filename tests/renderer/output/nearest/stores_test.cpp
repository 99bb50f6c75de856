// How the writers' pixels land: padded nodes, several host buffers, packed output, and the tables that place the
// writers; and the worked values of the colour rules.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "nearest_fixture.h"
#include "oracle.h"
#include "renderer/output/halftone/packer.h"
#include "renderer/output/image_fetch/image_fetch.h"

namespace nearest_test {
namespace {

Image rgba_image(std::mt19937& random, uint32_t width) {
    Image image(width, 2, 8, 3, true, GBC_MODEL_ADDITIVE);
    for (auto& b : image.data) b = static_cast<uint8_t>(random());
    image.fill.u_per_x = 0.75;
    image.fill.u_offset = -1.5;
    image.fill.tile_width = width + 2;  // gaps too
    image.fill.tile_height = 2;
    return image;
}

// Samples of pixel i of a plain run at `step` samples a pixel.
std::vector<uint8_t> plain_run(Image& image, uint16_t code, int samples, int32_t x, int32_t count) {
    Buffers buffers({samples}, static_cast<size_t>(count) * samples);
    Scene scene(image.fill, format(8, 1, false, 0), format(8, 1, false, 0));
    EXPECT_TRUE(writer_for(code, image.fill)(scene.slot(), &scene.level, x, count, &buffers.out));
    buffers.memory[0].resize(static_cast<size_t>(count) * samples);
    return buffers.memory[0];
}

// In a node every pixel is a group of four samples (eight for CMYK with opacity), the opacity last and the samples
// between left alone; the colour and opacity are those of the plain run. A small tiled image gives listed pixels
// and gaps, a wide untiled one enlarged rows stepped in the middle.
TEST(NearestStores, PaddedNodesHoldThePlainSamples) {
    std::mt19937 random(7);
    struct Row {
        uint16_t code;
        int samples, group;
    };
    for (const bool tiled : {true, false})
        for (const Row& row : {Row{1, 1, 4}, Row{2, 1, 4}, Row{3, 2, 4}, Row{6, 3, 4}, Row{7, 4, 4}, Row{18, 1, 4},
                               Row{24, 4, 4}, Row{25, 5, 8}}) {
            Image image = rgba_image(random, tiled ? 3 : 40);
            if (!tiled) {
                image.fill.tile_width = image.fill.tile_height = 0;
                image.fill.u_per_x = 0.375;
                image.fill.u_offset = 0.5;
            }
            const int32_t count = 37;
            const std::vector<uint8_t> plain = plain_run(image, row.code, row.samples, 5, count);
            Buffers node({row.samples}, static_cast<size_t>(count) * row.group, 0x5A);
            node.out.pad_to_four = 1;
            Scene scene(image.fill, format(8, 1, false, 0), format(8, 1, false, 0));
            ASSERT_TRUE(writer_for(row.code, image.fill)(scene.slot(), &scene.level, 5, count, &node.out));
            EXPECT_TRUE(node.guards_intact(static_cast<size_t>(count) * row.group, 0x5A)) << row.code;
            const bool opacity = row.code & 1;
            const int colours = row.samples - (opacity ? 1 : 0);
            for (int32_t i = 0; i < count; ++i) {
                const uint8_t* p = node.memory[0].data() + static_cast<size_t>(i) * row.group;
                for (int s = 0; s < colours; ++s) EXPECT_EQ(p[s], plain[i * row.samples + s]) << row.code << " " << i;
                for (int s = colours; s < row.group - (opacity ? 1 : 0); ++s)
                    EXPECT_EQ(p[s], 0x5A) << "pad " << row.code;
                if (opacity) {
                    EXPECT_EQ(p[row.group - 1], plain[i * row.samples + colours]) << row.code << " " << i;
                }
            }
        }
}

// Colour over three one-channel buffers and the opacity in a fourth holds what one interleaved buffer holds.
TEST(NearestStores, SeveralBuffersAreDealtFromTheInterleavedRun) {
    std::mt19937 random(11);
    Image image = rgba_image(random, 4);
    const int32_t count = 29;
    const std::vector<uint8_t> plain = plain_run(image, 7, 4, -2, count);
    for (const std::vector<int>& split : {std::vector<int>{1, 1, 1, 1}, std::vector<int>{3, 1}}) {
        Buffers buffers(split, static_cast<size_t>(count) * 3);
        Scene scene(image.fill, format(8, 3, true, 0), format(8, 3, true, 0));
        ASSERT_TRUE(writer_for(7, image.fill)(scene.slot(), &scene.level, -2, count, &buffers.out));
        int first = 0;
        for (size_t b = 0; b < split.size(); ++b) {
            for (int32_t i = 0; i < count; ++i)
                for (int s = 0; s < split[b]; ++s)
                    EXPECT_EQ(buffers.memory[b][i * split[b] + s], plain[i * 4 + first + s]) << b << " " << i;
            EXPECT_TRUE(Buffers::kGuard > 0 && buffers.memory[b][static_cast<size_t>(count) * split[b]] == 0xA5);
            first += split[b];
        }
    }
}

// Packed output equals the contone run at the render depth handed to the packer, at an odd x, for both stages.
TEST(NearestStores, PackedEqualsContoneThenPacked) {
    std::mt19937 random(13);
    for (uint32_t render_bits : {8u, 16u}) {
        for (uint32_t bits : {1u, 2u, 4u}) {
            for (uint16_t layout : {uint16_t{2}, uint16_t{18}, uint16_t{24}}) {
                const int channels = layout == 24 ? 4 : 1;
                const int depth_class = bits == 1 ? 1 : bits == 2 ? 2 : 3;
                const uint16_t code = static_cast<uint16_t>(depth_class * 32 + layout);
                Image image = rgba_image(random, 5);
                const int32_t x = 13, count = 45;
                const size_t bytes = static_cast<size_t>(x + count) * channels * bits / 8 + 2;
                Buffers packed({channels}, bytes, 0x3C);
                const SO_PixelFormat output = format(bits, channels, false, layout == 2 ? 0 : 1);
                const SO_PixelFormat render = format(render_bits, channels, false, layout == 2 ? 0 : 1);
                Scene scene(image.fill, output, render);
                ASSERT_TRUE(writer_for(code, image.fill)(scene.slot(), &scene.level, x, count, &packed.out));
                // The contone stage alone, then the packer.
                const uint16_t contone_code = static_cast<uint16_t>((render_bits == 16 ? 128 : 0) + layout);
                const int sample_bytes = render_bits == 16 ? 2 : 1;
                Buffers contone({channels}, static_cast<size_t>(count) * channels * sample_bytes);
                Scene again(image.fill, output, render);
                ASSERT_TRUE(writer_for(contone_code, image.fill)(again.slot(), &again.level, x, count, &contone.out));
                Buffers expected({channels}, bytes, 0x3C);
                if (render_bits == 16)
                    velk::output::pack<uint16_t>(again.instance.get(),
                                                 reinterpret_cast<const uint16_t*>(contone.memory[0].data()), count,
                                                 expected.out, nullptr, nullptr, x, channels, false, true, true, true);
                else
                    velk::output::pack<uint8_t>(again.instance.get(), contone.memory[0].data(), count, expected.out,
                                                nullptr, nullptr, x, channels, false, true, true, true);
                EXPECT_EQ(packed.memory[0], expected.memory[0]) << code << " from " << render_bits;
            }
        }
    }
}

// An image that asks not to be screened, on a planar CMYK page: each plane takes its channel's top bit of the run's
// pixels, and every other bit of every plane keeps its value.
TEST(NearestStores, UnscreenedImageOnAPlanarPageStaysInItsPlanes) {
    std::mt19937 random(17);
    Image image = rgba_image(random, 5);
    image.fill.no_dither = 1;
    constexpr int32_t kStride = 8, x = 5, count = 19;
    Buffers page({4}, 4 * kStride, 0x3C);
    Scene scene(image.fill, format(1, 4, false, 1), format(8, 4, false, 1));
    scene.ticket.plane_stride = kStride;
    ASSERT_TRUE(writer_for(56, image.fill)(scene.slot(), &scene.level, x, count, &page.out));
    Buffers contone({4}, static_cast<size_t>(count) * 4);
    Scene again(image.fill, format(8, 4, false, 1), format(8, 4, false, 1));
    ASSERT_TRUE(writer_for(24, image.fill)(again.slot(), &again.level, x, count, &contone.out));
    EXPECT_TRUE(page.guards_intact(4 * kStride, 0x3C));
    for (int plane = 0; plane < 4; ++plane) {
        for (int bit = 0; bit < kStride * 8; ++bit) {
            const uint8_t byte = page.memory[0][plane * kStride + bit / 8];
            const int got = (byte >> (7 - bit % 8)) & 1;
            const int pixel = bit - x;
            const int want =
                pixel >= 0 && pixel < count ? contone.memory[0][pixel * 4 + plane] >> 7 : (0x3C >> (7 - bit % 8)) & 1;
            ASSERT_EQ(got, want) << "plane " << plane << " bit " << bit;
        }
    }
}

// Every format code gives a writer for exactly the source slots its layout serves, and none past them.
TEST(NearestTables, WritersStandWhereTheLayoutsServe) {
    for (uint16_t code = 0; code < SO_FORMAT_CODE_COUNT; ++code) {
        const int depth_class = code / 32;
        const uint16_t layout = code % 32;
        const bool contone = depth_class == 0 || depth_class == 4;
        const bool named = layout == 1 || layout == 2 || layout == 3 || layout == 6 || layout == 7 || layout == 18 ||
                           layout == 24 || layout == 25;
        const bool empty = layout == 0 || layout == 16 || layout == 17;
        const bool packed_named = layout == 2 || layout == 18 || layout == 24;
        const SOUT_OutputFn* table = SOUT_output_from_bitmap[code];
        bool want_table = contone ? !empty : packed_named;
        ASSERT_EQ(table != nullptr, want_table) << code;
        if (!table) continue;
        for (int slot = 0; slot < kNearestSlots; ++slot) {
            const bool want = (contone && !named) ? (slot >= 15 && slot < 18) : slot < 15;
            EXPECT_EQ(table[slot] != nullptr, want) << code << " slot " << slot;
        }
    }
}

// One pixel of an 8-bit image through the 8-bit writers.
std::vector<uint32_t> one_pixel(uint32_t channels, uint32_t model, std::vector<uint32_t> components, uint16_t code,
                                int samples, bool replicate = false, uint16_t opacity = 0xFFFF, bool alpha = false) {
    Image image(1, 1, 8, channels, alpha, model);
    for (size_t i = 0; i < components.size(); ++i) image.set(0, 0, static_cast<uint32_t>(i), components[i]);
    image.fill.replicate = replicate;
    image.fill.opacity = opacity;
    const std::vector<uint8_t> got = plain_run(image, code, samples, 0, 1);
    return std::vector<uint32_t>(got.begin(), got.end());
}

TEST(NearestColours, WorkedValues) {
    using V = std::vector<uint32_t>;
    // CMYK 100, 0, 255, 100.
    EXPECT_EQ(one_pixel(4, 1, {100, 0, 255, 100}, 2, 1), V{122});
    EXPECT_EQ(one_pixel(4, 1, {100, 0, 255, 100}, 6, 3), (V{55, 155, 0}));
    EXPECT_EQ(one_pixel(4, 1, {100, 0, 255, 100}, 18, 1), V{140});
    EXPECT_EQ(one_pixel(4, 1, {154, 0, 0, 100}, 6, 3), (V{1, 155, 155}));
    // RGB 100, 150, 200.
    EXPECT_EQ(one_pixel(3, 0, {100, 150, 200}, 2, 1), V{143});
    EXPECT_EQ(one_pixel(3, 0, {100, 150, 200}, 18, 1), V{112});
    EXPECT_EQ(one_pixel(3, 0, {100, 150, 200}, 24, 4), (V{155, 105, 55, 0}));
    EXPECT_EQ(one_pixel(3, 0, {255, 0, 0}, 2, 1), V{54});
    // Gray and k 200, with and without replication.
    EXPECT_EQ(one_pixel(1, 0, {200}, 18, 1), V{55});
    EXPECT_EQ(one_pixel(1, 0, {200}, 24, 4), (V{0, 0, 0, 55}));
    EXPECT_EQ(one_pixel(1, 0, {200}, 24, 4, true), (V{55, 55, 55, 55}));
    EXPECT_EQ(one_pixel(1, 1, {200}, 2, 1), V{55});
    EXPECT_EQ(one_pixel(1, 1, {200}, 24, 4, true), (V{200, 200, 200, 200}));
    EXPECT_EQ(one_pixel(1, 1, {200}, 25, 5, true), (V{200, 200, 200, 200, 200}));
    EXPECT_EQ(one_pixel(1, 0, {200}, 7, 4, true), (V{200, 200, 200, 200}));
    // Opacity only: black in additive layouts, no ink in subtractive ones.
    EXPECT_EQ(one_pixel(0, 0, {255}, 1, 1, false, 0x80FF), V{128});
    EXPECT_EQ(one_pixel(0, 0, {255}, 7, 4, false, 0x80FF), (V{0, 0, 0, 128}));
    EXPECT_EQ(one_pixel(0, 1, {255}, 25, 5), (V{0, 0, 0, 0, 255}));
    EXPECT_EQ(one_pixel(0, 0, {200}, 2, 1), V{0});
    // An opacity component of 0 gives 0 whatever the image opacity; none gives the image opacity, truncated.
    EXPECT_EQ(one_pixel(3, 0, {1, 2, 3, 0}, 7, 4, false, 0xFFFF, true), (V{1, 2, 3, 0}));
    EXPECT_EQ(one_pixel(3, 0, {1, 2, 3}, 7, 4, false, 32767), (V{1, 2, 3, 127}));
    // A fourth additive component is read past.
    EXPECT_EQ(one_pixel(4, 0, {100, 150, 200, 9}, 6, 3), (V{100, 150, 200}));
}

TEST(NearestColours, DepthChangesTruncateAndWiden) {
    Image image(1, 1, 16, 1, false, GBC_MODEL_ADDITIVE);
    image.set(0, 0, 0, 0x80FF);
    EXPECT_EQ(plain_run(image, 2, 1, 0, 1), std::vector<uint8_t>{128});
    Image indexed(1, 1, 8, 1, true, GBC_MODEL_ADDITIVE);
    indexed.index(8, 16, 256);
    indexed.set(0, 0, 0, 7);
    indexed.set_entry(7, 0, 0x1234);
    indexed.set_entry(7, 1, 0xFF00);
    EXPECT_EQ(plain_run(indexed, 3, 2, 0, 1), (std::vector<uint8_t>{0x12, 0xFF}));
    Image floats(1, 1, 32, 1, false, GBC_MODEL_ADDITIVE);
    for (auto [f, want] : {std::pair{1.0f, 255}, {0.5f, 127}, {1.5f, 126}, {-0.25f, 193}}) {
        floats.set_float(0, 0, 0, f);
        EXPECT_EQ(plain_run(floats, 2, 1, 0, 1), std::vector<uint8_t>{static_cast<uint8_t>(want)}) << f;
    }
}

// The component reader walks packed components within their bytes and words and floats by their size.
TEST(NearestColours, ComponentReaderSteps) {
    const uint8_t bytes[] = {0xB4, 0x00, 0x80, 0x00, 0x00, 0x80, 0x3F};
    const uint8_t* at = bytes;
    uint32_t bit = 0;
    EXPECT_EQ(pix_extract_and_expand8(at, bit, 2), 170u);  // 10
    EXPECT_EQ(pix_extract_and_expand8(at, bit, 2), 255u);  // 11
    EXPECT_EQ(pix_extract_and_expand16(at, bit, 4), 4u * 4369);
    EXPECT_EQ(at, bytes + 1);
    EXPECT_EQ(pix_extract_and_expand16(at, bit, 16), 0x8000u);
    EXPECT_EQ(pix_extract_and_expand8(at, bit, 32), 255u);  // 1.0f
    EXPECT_EQ(at, bytes + 7);
    EXPECT_EQ(pix_extract_and_expand8(at, bit, 12), 0u) << "an unknown width reads 0";
    EXPECT_EQ(at, bytes + 7);
}

}  // namespace
}  // namespace nearest_test

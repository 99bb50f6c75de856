/*
 * Runs the flat and white output writers through their tables and compares the bytes they leave
 * with worked values or with a second route to the same result. A FlatLevel carries one colour to
 * a flat writer, which first brings that colour to its own depth in place and then repeats the
 * pixel over the run. White writers take no level and draw on the instance and its ticket. Buffers
 * start with a known fill, so a byte written outside the run shows up. Table entries are found by
 * depth and layout: 8-bit ones start at 0, 1-bit at 32, 2-bit at 64, 4-bit at 96 and 16-bit at
 * 128.
 */
#include <gtest/gtest.h>

#include <random>

#include "display_list/fills.h"
#include "display_list/levels.h"
#include "output_fixture.h"
#include "renderer/format_code.h"
#include "renderer/output/halftone/packer.h"

namespace {

using namespace output_test;

constexpr uint32_t kAdd = GBC_MODEL_ADDITIVE;
constexpr uint32_t kSub = GBC_MODEL_SUBTRACTIVE;

// A level with a direct colour.
struct FlatLevel {
    GBC_Color colour{};
    VELK_FillHandle fill{};
    VELK_ObjectLevel object{};
    SO_ActiveLevel level{};

    // A negative opacity means that the colour has none. Otherwise opacity counts as one more
    // channel: six values with opacity 200 make 7 channels. The level, object and fill point at
    // members of this same object, so it must not be copied or moved once built.
    FlatLevel(std::vector<uint16_t> values, int bits, int opacity, uint32_t model) {
        colour.bits = static_cast<uint8_t>(bits);
        colour.channels = static_cast<uint16_t>(values.size() + (opacity >= 0 ? 1 : 0));
        colour.has_opacity = opacity >= 0;
        colour.opacity = static_cast<uint16_t>(opacity >= 0 ? opacity : 0);
        for (size_t i = 0; i < values.size(); ++i) colour.values[i] = values[i];
        fill.kind = velk::FillKind::direct8;
        fill.colour = &colour;
        fill.planes_clear = 15;
        object.fill = &fill;
        level.level = &object;
        level.fill = &fill;
        level.format = format(8, 3, false, model);
    }
};

// The format code is the index into the table, so the format given here must agree with the one
// the instance was built with.
SOUT_OutputFn flat_writer(uint32_t bits, uint32_t channels, bool opacity, uint32_t model) {
    return SOUT_output_from_flat[SOUT_FormatCode(format(bits, channels, opacity, model))];
}

// Worked colours of the flat writers, each into one 8-bit layout.
TEST(FlatWriters, WorkedColours) {
    struct Case {
        std::vector<uint16_t> colour;
        uint32_t model;
        uint32_t channels;
        bool opacity;
        uint32_t output_model;
        std::vector<uint8_t> pixel;
    };
    // Into cmyk, additive samples are inverted and the part common to all three goes to black:
    // 128, 128, 128 becomes 127 three times, then 0, 0, 0 and black 127. Grey is a weighted sum,
    // so full red gives 54 and full green 182. With no colour channels only opacity is written,
    // and a colour without opacity counts as opaque, 255.
    const std::vector<Case> cases = {
        {{255, 0, 0}, kAdd, 4, false, kSub, {0, 255, 255, 0}},
        {{128, 128, 128}, kAdd, 4, false, kSub, {0, 0, 0, 127}},
        {{200}, kAdd, 4, false, kSub, {0, 0, 0, 55}},
        {{255, 255, 255}, kAdd, 1, false, kAdd, {255}},
        {{255, 0, 0}, kAdd, 1, false, kAdd, {54}},
        {{0, 255, 0}, kAdd, 1, false, kAdd, {182}},
        {{0, 0, 0, 255}, kSub, 1, false, kAdd, {0}},
        {{0, 0, 0, 0}, kSub, 1, false, kAdd, {255}},
        {{0, 0, 0, 255}, kSub, 1, false, kSub, {255}},
        {{200}, kAdd, 3, false, kAdd, {200, 200, 200}},
        {{200}, kSub, 3, false, kAdd, {55, 55, 55}},
        {{10, 20, 30}, kAdd, 0, true, kAdd, {255}},
    };
    for (const Case& c : cases) {
        Instance instance(format(8, c.channels, c.opacity, c.output_model),
                          format(8, c.channels, c.opacity, c.output_model));
        FlatLevel flat(c.colour, 8, -1, c.model);
        flat.level.format.model = c.model;
        Buffers buffers({static_cast<int>(c.pixel.size())}, 64);
        ASSERT_TRUE(
            flat_writer(8, c.channels, c.opacity, c.output_model)(instance.slot(), &flat.level, 0, 3, &buffers.out));
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(std::vector<uint8_t>(buffers[0].begin() + i * c.pixel.size(),
                                           buffers[0].begin() + (i + 1) * c.pixel.size()),
                      c.pixel);
        }
        // Three pixels were asked for, so the first byte after them must still hold the buffer's
        // starting fill.
        EXPECT_EQ(buffers[0][3 * c.pixel.size()], 0xA5) << "past the run";
    }
}

TEST(FlatWriters, SixteenBitDensityAndDepthChange) {
    Instance instance(format(16, 1, false, kSub), format(16, 1, false, kSub));
    FlatLevel flat({65535, 0, 0}, 16, -1, kAdd);
    Buffers buffers({1}, 16);
    ASSERT_TRUE(flat_writer(16, 1, false, kSub)(instance.slot(), &flat.level, 0, 2, &buffers.out));
    // Full red has a luminance of about 0.213, here 13989 of 65535, and a subtractive grey holds
    // the rest: 65535 - 13989 = 51546.
    EXPECT_EQ(words<uint16_t>(buffers[0], 2), (std::vector<uint16_t>{51546, 51546}));
    // An 8-bit writer converts the colour once and leaves it at 8 bits.
    Buffers bytes({3}, 16);
    // The same level is used again on purpose. The conversion changes flat.colour itself, so a
    // 16-bit writer called after this one would start from the 8-bit values.
    ASSERT_TRUE(flat_writer(8, 3, false, kAdd)(instance.slot(), &flat.level, 0, 1, &bytes.out));
    EXPECT_EQ(flat.colour.bits, 8);
    EXPECT_EQ(bytes[0][0], 255);
    // Only kinds 16 to 18 and flat fill objects carry a flat colour.
    for (const uint32_t kind : {19u, 23u, 25u}) {
        FlatLevel other({1}, 16, -1, kAdd);
        // Only the kind differs from a level that would be written, so the refusal can come from
        // nothing else. The buffer and the colour's depth must both be as they were.
        other.fill.kind = static_cast<velk::FillKind>(kind);
        Buffers untouched({3}, 4);
        EXPECT_FALSE(flat_writer(8, 3, false, kAdd)(instance.slot(), &other.level, 0, 1, &untouched.out)) << kind;
        EXPECT_EQ(untouched[0], std::vector<uint8_t>(4, 0xA5));
        EXPECT_EQ(other.colour.bits, 16) << "a refused fill is not converted";
    }
}

TEST(FlatWriters, PaddedNodesAndSplitBuffers) {
    Instance instance(format(8, 4, true, kSub), format(8, 4, true, kSub));
    FlatLevel flat({1, 2, 3, 4, 5, 6}, 8, 200, kSub);
    // cmyka into a padded node: colour, three zeros, opacity.
    Buffers node({5}, 32, 0x77);
    node.out.pad_to_four = true;
    ASSERT_TRUE(flat_writer(8, 4, true, kSub)(instance.slot(), &flat.level, 0, 2, &node.out));
    EXPECT_EQ(std::vector<uint8_t>(node[0].begin(), node[0].begin() + 16),
              (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 200, 1, 2, 3, 4, 0, 0, 0, 200}));
    // cmyka in 4 + 1 buffers, and in one buffer when the second has no data.
    Buffers split({4, 1}, 16);
    ASSERT_TRUE(flat_writer(8, 4, true, kSub)(instance.slot(), &flat.level, 0, 3, &split.out));
    EXPECT_EQ(std::vector<uint8_t>(split[0].begin(), split[0].begin() + 12),
              (std::vector<uint8_t>{1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}));
    EXPECT_EQ(std::vector<uint8_t>(split[1].begin(), split[1].begin() + 4),
              (std::vector<uint8_t>{200, 200, 200, 0xA5}));
    // The descriptor stays in the list with only its data gone. The writer must then go back to
    // five samples a pixel in the first buffer, 4 + 1, and not drop the opacity.
    split.descriptors[1].data = nullptr;
    ASSERT_TRUE(flat_writer(8, 4, true, kSub)(instance.slot(), &flat.level, 0, 2, &split.out));
    EXPECT_EQ(std::vector<uint8_t>(split[0].begin(), split[0].begin() + 10),
              (std::vector<uint8_t>{1, 2, 3, 4, 200, 1, 2, 3, 4, 200}));
    // n-channel with opacity over 3, 3 and 1 buffers at 16 bits.
    Instance wide(format(16, 6, true, kSub), format(16, 6, true, kSub));
    // The six colours are dealt out in order over the buffers, 1 to 3 and then 4 to 6, while the
    // opacity 9 goes to the last one. Two pixels therefore take six words in each colour buffer
    // and two in the third.
    FlatLevel six({1, 2, 3, 4, 5, 6}, 16, 9, kSub);
    Buffers three({3, 3, 1}, 32);
    ASSERT_TRUE(SOUT_output_from_flat[128 + 16 + 12 + 1](wide.slot(), &six.level, 0, 2, &three.out));
    EXPECT_EQ(words<uint16_t>(three[0], 6), (std::vector<uint16_t>{1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(words<uint16_t>(three[1], 6), (std::vector<uint16_t>{4, 5, 6, 4, 5, 6}));
    EXPECT_EQ(words<uint16_t>(three[2], 2), (std::vector<uint16_t>{9, 9}));
    // la with the pad flag reads the colour as additive and zeroes the padding.
    Instance grey(format(8, 1, true, kAdd), format(8, 1, true, kAdd));
    // Four zeros are white as subtractive samples, so a converting writer would give 255 here. The
    // expected first byte is 0.
    FlatLevel cmyk({0, 0, 0, 0}, 8, 128, kSub);
    Buffers la({2}, 16, 0x77);
    la.out.pad_to_four = true;
    ASSERT_TRUE(flat_writer(8, 1, true, kAdd)(grey.slot(), &cmyk.level, 0, 1, &la.out));
    EXPECT_EQ(std::vector<uint8_t>(la[0].begin(), la[0].begin() + 5), (std::vector<uint8_t>{0, 0, 0, 128, 0x77}));
}

// A colour already at the writer's depth is filled straight into a one-buffer band; the same colour one depth away
// is converted and written through the store. Both must leave copies of the run's first pixel, over every run of 1 to
// 64 pixels and a few long ones, in every named layout, at any byte alignment, and nothing past the run.
TEST(FlatWriters, StraightFillEqualsTheStoreRoute) {
    struct Layout {
        uint32_t channels;
        bool opacity;
        uint32_t model;
    };
    const std::vector<Layout> layouts = {{0, true, kAdd}, {1, false, kAdd}, {1, true, kAdd},  {3, false, kAdd},
                                         {3, true, kAdd}, {1, false, kSub}, {4, false, kSub}, {4, true, kSub}};
    std::vector<int32_t> counts;
    for (int32_t count = 1; count <= 64; ++count) counts.push_back(count);
    for (const int32_t count : {65, 97, 250, 683, 2048}) counts.push_back(count);
    std::mt19937 random(1602);
    for (const uint32_t bits : {8u, 16u}) {
        for (const Layout& layout : layouts) {
            const SO_PixelFormat output = format(bits, layout.channels, layout.opacity, layout.model);
            // Bytes of one pixel with its opacity: three colours and opacity at 16 bits make 4 * 2
            // = 8.
            const size_t pixel_bytes = (layout.channels + (layout.opacity ? 1 : 0)) * (bits / 8);
            for (size_t trial = 0; trial < counts.size(); ++trial) {
                const int32_t count = counts[trial];
                const uint32_t model = random() % 2 ? kAdd : kSub;
                std::vector<uint16_t> values(random() % 2 ? 1 : 4);
                // Now and then every sample alike, as white and black are.
                const bool uniform = trial % 5 == 0;
                for (auto& v : values) v = static_cast<uint16_t>(uniform ? 0 : random() % 256);
                const int opacity = random() % 2 ? -1 : static_cast<int>(random() % 256);
                FlatLevel at_depth(values, 8, opacity, model);
                FlatLevel other(values, 8, opacity, model);
                at_depth.level.format.model = other.level.format.model = model;
                // Exactly one of the two colours is moved away from the writer's depth. For 8-bit
                // output that is other, raised to 16 bits so that the writer must bring it back.
                // For 16-bit output at_depth is raised to match, and other stays at 8 bits for the
                // writer to raise.
                GBC_color_scale_bit_depth(bits == 8 ? &other.colour : &at_depth.colour, 16);
                // Now and then the run starts a few samples into the buffer, off any alignment of its stores.
                const size_t skip = trial % 3 == 0 ? (1 + random() % 7) * (bits / 8) : 0;
                const int32_t x = static_cast<int32_t>(random() % 4960);
                Instance instance(output, output);
                const int components = static_cast<int>(layout.channels + layout.opacity);
                // The 16 spare bytes leave room for a store that runs past the end to be seen in
                // the buffer.
                const size_t bytes = skip + pixel_bytes * static_cast<size_t>(count) + 16;
                Buffers straight({components}, bytes);
                Buffers stored({components}, bytes);
                straight.descriptors[0].data += skip;
                stored.descriptors[0].data += skip;
                const SOUT_OutputFn writer = SOUT_output_from_flat[SOUT_FormatCode(output)];
                ASSERT_TRUE(writer(instance.slot(), &at_depth.level, x, count, &straight.out));
                ASSERT_TRUE(writer(instance.slot(), &other.level, x, count, &stored.out));
                // The expected bytes come from the writer's own first pixel: with 3 bytes a pixel,
                // byte 7 must equal byte 7 % 3 = 1. This proves only that the pixel repeats. That
                // its value is right rests on the comparison with the other route below.
                std::vector<uint8_t> copies = straight[0];
                for (size_t i = pixel_bytes; i < pixel_bytes * static_cast<size_t>(count); ++i) {
                    copies[skip + i] = copies[skip + i % pixel_bytes];
                }
                const std::string where = std::to_string(bits) + " bits, " + std::to_string(layout.channels) +
                                          " channels, " + std::to_string(count) + " pixels";
                EXPECT_EQ(straight[0], copies) << where;
                ASSERT_EQ(stored[0], straight[0]) << where;
                // The copies above take their bytes outside the run from the same buffer, so they
                // would hide a stray store. These two checks look for the starting fill directly.
                for (size_t i = 0; i < skip; ++i) EXPECT_EQ(straight[0][i], 0xA5) << "before the run, " << where;
                EXPECT_EQ(straight[0][skip + pixel_bytes * static_cast<size_t>(count)], 0xA5)
                    << "past the run, " << where;
                // Shows that the second colour went through the conversion, so the two buffers
                // were indeed compared across different routes.
                EXPECT_EQ(other.colour.bits, bits);
            }
        }
    }
}

TEST(WhiteWriters, OpaqueAndTransparentPages) {
    Instance rgba(format(8, 3, true, kAdd), format(8, 3, true, kAdd));
    Buffers out({4}, 16);
    // White in additive samples is 255, and opacity is separate from it: a page that starts out
    // transparent is white with opacity 0. The next instance leaves white_opacity alone and gets
    // full opacity, 65535.
    rgba.instance->white_opacity = 0;
    ASSERT_TRUE(SOUT_output_from_white[SOUT_LAYOUT_RGBA](rgba.slot(), nullptr, 0, 2, &out.out));
    EXPECT_EQ(std::vector<uint8_t>(out[0].begin(), out[0].begin() + 9),
              (std::vector<uint8_t>{255, 255, 255, 0, 255, 255, 255, 0, 0xA5}));
    Instance cmyka(format(16, 4, true, kSub), format(16, 4, true, kSub));
    Buffers wide({5}, 32);
    ASSERT_TRUE(SOUT_output_from_white[128 + SOUT_LAYOUT_CMYKA](cmyka.slot(), nullptr, 0, 1, &wide.out));
    EXPECT_EQ(words<uint16_t>(wide[0], 5), (std::vector<uint16_t>{0, 0, 0, 0, 65535}));
    // nch_sub_op16 over 2, 2 and 1 buffers.
    Instance five(format(16, 4 + 0, true, kSub), format(16, 4, true, kSub));
    five.ticket.output_format.channels = 4;
    Buffers spread({2, 2, 1}, 32);
    ASSERT_TRUE(SOUT_output_from_white[128 + SOUT_LAYOUT_CMYKA](five.slot(), nullptr, 0, 3, &spread.out));
    // Two colours a buffer over three pixels make six words. White is 0 in subtractive samples,
    // and only the opacity buffer holds 65535.
    EXPECT_EQ(words<uint16_t>(spread[0], 6), (std::vector<uint16_t>(6, 0)));
    EXPECT_EQ(words<uint16_t>(spread[2], 3), (std::vector<uint16_t>(3, 65535)));
    // cmyka8 over a colour and an opacity buffer, or interleaved when the second has no data.
    Instance cmyka8(format(8, 4, true, kSub), format(8, 4, true, kSub));
    cmyka8.instance->white_opacity = 0;
    // Both start alike and differ only in the second buffer's data. Split, two pixels take 8 bytes
    // and 2 bytes; joined, they take 10 bytes in the first buffer. The byte after each must still
    // be 0xA5.
    Buffers split({4, 1}, 12), joined({4, 1}, 12);
    joined.descriptors[1].data = nullptr;
    ASSERT_TRUE(SOUT_output_from_white[SOUT_LAYOUT_CMYKA](cmyka8.slot(), nullptr, 0, 2, &split.out));
    ASSERT_TRUE(SOUT_output_from_white[SOUT_LAYOUT_CMYKA](cmyka8.slot(), nullptr, 0, 2, &joined.out));
    EXPECT_EQ(std::vector<uint8_t>(split[0].begin(), split[0].begin() + 9),
              (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0xA5}));
    EXPECT_EQ(std::vector<uint8_t>(split[1].begin(), split[1].begin() + 3), (std::vector<uint8_t>{0, 0, 0xA5}));
    EXPECT_EQ(std::vector<uint8_t>(joined[0].begin(), joined[0].begin() + 11),
              (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA5}));
    // Ten channels in one buffer, the last the opacity; 16-bit opacity alone.
    Instance ten(format(8, 9, true, kAdd), format(8, 9, true, kAdd));
    ten.instance->white_opacity = 0;
    Buffers wide_pixel({10}, 24);
    ASSERT_TRUE(SOUT_output_from_white[2 * 7 + 1](ten.slot(), nullptr, 0, 2, &wide_pixel.out));
    // One pixel is nine full samples and an opacity of 0, then doubled for the run of two.
    std::vector<uint8_t> two_pixels(9, 255);
    two_pixels.push_back(0);
    two_pixels.insert(two_pixels.end(), two_pixels.begin(), two_pixels.end());
    EXPECT_EQ(std::vector<uint8_t>(wide_pixel[0].begin(), wide_pixel[0].begin() + 20), two_pixels);
    Instance alpha(format(16, 0, true, kAdd), format(16, 0, true, kAdd));
    Buffers words16({1}, 8);
    ASSERT_TRUE(SOUT_output_from_white[128 + SOUT_LAYOUT_ALPHA](alpha.slot(), nullptr, 0, 3, &words16.out));
    // The fourth word is two untouched bytes of the starting fill, so exactly three pixels were
    // written.
    EXPECT_EQ(words<uint16_t>(words16[0], 4), (std::vector<uint16_t>{65535, 65535, 65535, 0xA5A5}));
    // A count of 0 writes nothing.
    Buffers untouched({4}, 8);
    ASSERT_TRUE(SOUT_output_from_white[SOUT_LAYOUT_RGBA](rgba.slot(), nullptr, 0, 0, &untouched.out));
    EXPECT_EQ(untouched[0], std::vector<uint8_t>(8, 0xA5));
}

TEST(WhiteWriters, LongRunsAndPackedBits) {
    Instance rgb(format(8, 3, false, kAdd), format(8, 3, false, kAdd));
    // One byte more than 5000 pixels need, over a zero fill: the count of 255s must be exactly
    // 15000 and the last byte must stay 0.
    Buffers out({3}, 3 * 5000 + 1, 0);
    ASSERT_TRUE(SOUT_output_from_white[SOUT_LAYOUT_RGB](rgb.slot(), nullptr, 0, 5000, &out.out));
    EXPECT_EQ(std::count(out[0].begin(), out[0].end(), 255), 15000);
    EXPECT_EQ(out[0].back(), 0);
    // 1-bit RGB, chunky, x = 3: the first set bit is 0x10's neighbour 0x40... of bit offset 1.
    Instance packed(format(1, 3, false, kAdd), format(8, 3, false, kAdd));
    Buffers bits({3}, 4, 0);
    // Pixel 3 starts at bit 3 * 3 = 9, which is bit 1 of its byte, and two pixels take six bits:
    // 01111110. The buffer begins at the byte that holds x, so the result is in byte 0.
    ASSERT_TRUE(SOUT_output_from_white[32 + SOUT_LAYOUT_RGB](packed.slot(), nullptr, 3, 2, &bits.out));
    EXPECT_EQ(bits[0][0], 0x7E);  // bits 1 to 6
    // 2-bit RGB planar, x = 5: mask 0x30 of each plane.
    Instance planar(format(2, 3, false, kAdd), format(8, 3, false, kAdd));
    planar.ticket.plane_stride = 4;
    Buffers planes({3}, 12, 0);
    // Four 2-bit samples share a byte, so x = 5 is the second pair from the top, 0x30. The planes
    // lie plane_stride = 4 bytes apart in the one buffer, at 0, 4 and 8.
    ASSERT_TRUE(SOUT_output_from_white[64 + SOUT_LAYOUT_RGB](planar.slot(), nullptr, 5, 1, &planes.out));
    EXPECT_EQ(planes[0][0], 0x30);
    EXPECT_EQ(planes[0][4], 0x30);
    EXPECT_EQ(planes[0][8], 0x30);
    // 4-bit cmyka, chunky, x = 1: the low nibble is cleared, the high one kept.
    Instance cmyka(format(4, 4, true, kSub), format(8, 4, true, kSub));
    Buffers nibbles({5}, 4, 0xFF);
    // Five nibbles a pixel put pixel 1 at nibble 5, the low half of its byte. Cyan comes first and
    // is 0 for white, so 0xFF becomes 0xF0.
    ASSERT_TRUE(SOUT_output_from_white[96 + SOUT_LAYOUT_CMYKA](cmyka.slot(), nullptr, 1, 1, &nibbles.out));
    EXPECT_EQ(nibbles[0][0], 0xF0);
    // An entry without a white writer can be a function or null, so code that takes one from the
    // table must allow for both.
    EXPECT_EQ(SOUT_output_from_white[32 + SOUT_LAYOUT_CMYK], &SOUT_output_nothing);
    EXPECT_EQ(SOUT_output_from_white[SOUT_LAYOUT_D + 1], nullptr);
}

// The packed flat writer equals the 8-bit writer and the packer.
TEST(FlatWriters, PackedEqualsContoneThenPacker) {
    Instance instance(format(1, 4, false, kSub), format(8, 4, false, kSub));
    FlatLevel flat({30, 100, 160, 250}, 8, -1, kSub);
    flat.level.format.model = kSub;
    instance.ticket.plane_stride = 64;
    // Both buffers start with 0x3C, so bits outside the 37 columns are compared too. Four planes
    // of plane_stride 64 fill the 256 bytes.
    Buffers direct({4}, 256, 0x3C), expected({4}, 256, 0x3C);
    ASSERT_TRUE(SOUT_output_from_flat[32 + SOUT_LAYOUT_CMYK](instance.slot(), &flat.level, 7, 300 / 8, &direct.out));
    const uint8_t pixel[4] = {30, 100, 160, 250};
    // The packer is given the planes-clear mask that FlatLevel sets, 15, so that both routes work
    // from the same mask.
    const uint8_t tag = 0, digireg = 15;
    sout_pack_8_to_1bpp_and_insert(instance.get(), pixel, 300 / 8, &expected.out, &tag, &digireg, 7, 4, true, true,
                                   true, false);
    EXPECT_EQ(direct[0], expected[0]);
}

// A flat colour written straight into the output equals the stack writer on a constant node of that colour.
TEST(FlatWriters, EqualStackWriterOnConstantNode) {
    for (uint32_t output_model : {kAdd, kSub}) {
        for (uint32_t channels : {1u, 3u, 4u}) {
            // Skips pairings of colour count and model that are not compared here: three channels
            // run only as additive and four only as subtractive, while one channel runs as both.
            if ((channels == 4) != (output_model == kSub) && channels != 1) continue;
            const SO_PixelFormat output = format(8, channels, false, output_model);
            Instance instance(output, format(8, 3, false, kAdd));
            FlatLevel flat({40, 150, 220}, 8, -1, kAdd);
            flat.level.format.model = kAdd;
            Node node(3, false, 8, 1, kAdd);
            node.set<uint8_t>(0, {40, 150, 220});
            // The node holds a single pixel. This flag lets it stand for all nine of the run,
            // which is what the flat writer does with its colour.
            node.node.constant_run = true;
            Buffers direct({static_cast<int>(channels)}, 64), stacked({static_cast<int>(channels)}, 64);
            ASSERT_TRUE(
                SOUT_output_from_flat[SOUT_FormatCode(output)](instance.slot(), &flat.level, 0, 9, &direct.out));
            const SOUT_StackOutputFn writer =
                SOUT_output_from_stack[SOUT_stack_index(output, instance.ticket.render_format, false)];
            ASSERT_TRUE(writer(instance.slot(), &node.node, 0, 9, &stacked.out));
            EXPECT_EQ(direct[0], stacked[0]) << channels;
        }
    }
}

}  // namespace

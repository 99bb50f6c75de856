/*
 * Checks the interpolation code against results worked out by hand, from the inside outwards. The
 * coordinate helpers come first, turning a position into a pair of pixels and a weight, then the
 * blending of four corners, the unpacking of stored samples, whole writers on small images, and
 * last the tables the writers are looked up in. The helper tests call their functions directly
 * with literal inputs, while the writer tests build an image, pick a destination by name and read
 * the samples back. Comparisons are exact, so a change in rounding or truncation shows up here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "image_fixture.h"
#include "renderer/output/bilinear/axis.h"
#include "renderer/output/bilinear/blend.h"
#include "renderer/output/bilinear/packed_samples.h"
#include "renderer/output/image_fetch/image_fetch.h"

namespace {

using namespace bilinear_test;
using namespace velk::output::bilinear;

// Each block below is a table of inputs and expected results for one helper. Outputs are preset to
// values no row expects, so a helper that leaves one unwritten fails.
TEST(TileAndCoordinateHelpers, GiveTheWorkedPositionsAndPairs) {
    struct Clip {
        double x;
        int64_t position, tile;
    };
    // The position is the floor of x wrapped into 0 to 3, so -0.5 gives 3. The tile number is not
    // the floored quotient: -0.5 gives 1 where flooring gives -1, and -5.0 gives 0 where flooring
    // gives -2. In these rows it does agree with the floored quotient in being odd or even, which
    // is what decides whether a tile is mirrored.
    for (const Clip& c : {Clip{-0.5, 3, 1}, Clip{5.9, 1, 1}, Clip{-4.0, 0, -1}, Clip{-5.0, 3, 0}}) {
        int32_t tile = 99;
        EXPECT_EQ(sout_tile_clip_and_multiple(4, &tile, c.x), c.position) << c.x;
        EXPECT_EQ(tile, c.tile) << c.x;
        EXPECT_EQ(sout_tile_clip(4, c.x), c.position) << c.x;
    }

    struct Pairing {
        int64_t k, n, p;
        bool mirror;
        double f;
        int64_t floor_index, i0, i1;
        double fraction;
    };
    // Pixel centres lie at .5 here. In the first row 0 + 0.25 is a quarter left of the first
    // centre, so the floor is -1 and the fraction 0.75; index -1 wraps to 7, or folds to 0 when
    // mirrored. In the rows with 5 and 9 the neighbour would fall into the gap between tiles, so
    // the edge pixel is repeated instead.
    const Pairing pairs[] = {
        {0, 8, 8, false, 0.25, -1, 7, 0, 0.75}, {0, 8, 8, true, 0.25, -1, 0, 0, 0.75},
        {7, 8, 8, false, 0.75, 7, 7, 0, 0.25},  {7, 8, 8, true, 0.75, 7, 7, 7, 0.25},
        {4, 5, 9, false, 0.75, 4, 4, 4, 0.25},  {0, 5, 9, false, 0.25, -1, 0, 0, 0.75},
        {3, 8, 8, false, 0.5, 3, 3, 4, 0.0},
    };
    for (const Pairing& c : pairs) {
        int64_t floor_index = 0, i0 = 0, i1 = 0;
        // The helper reads the offset inside the pixel from this variable and writes the blend
        // fraction back to it, so each row needs its own copy.
        double f = c.f;
        sout_calc_floor_coordinate_for_tile_flip(c.k, c.n, c.p, c.mirror, &floor_index, &f, &i0, &i1);
        EXPECT_EQ(floor_index, c.floor_index) << c.k << " " << c.mirror;
        EXPECT_EQ(i0, c.i0) << c.k << " " << c.mirror;
        EXPECT_EQ(i1, c.i1) << c.k << " " << c.mirror;
        EXPECT_EQ(f, c.fraction) << c.k << " " << c.mirror;
    }

    struct Clamp {
        int64_t n;
        double x;
        int64_t index, step;
    };
    // The step to the second pixel goes in as 24 and comes out as 0 where there is no neighbour to
    // blend with: left of the first pixel, at or beyond the last, or in an image one pixel wide.
    // At 3.9 of 5 the step stays, at 4.0 it is cleared.
    for (const Clamp& c : {Clamp{5, -0.2, 0, 0}, Clamp{5, 0.3, 0, 24}, Clamp{5, 3.9, 3, 24}, Clamp{5, 4.0, 4, 0},
                           Clamp{5, 17, 4, 0}, Clamp{1, 0.5, 0, 0}, Clamp{1, -3, 0, 0}}) {
        int64_t index = -1, step = 24;
        sout_calc_floor_coordinate_for_image(c.n, &index, &step, c.x);
        EXPECT_EQ(index, c.index) << c.x;
        EXPECT_EQ(step, c.step) << c.x;
    }

    struct Fast {
        int64_t size, period;
        bool mirror;
        double v;
        int64_t first, second;
    };
    // Where the period equals the size, 9.3 pairs column 9 with column 0, and mirroring pairs 9
    // with itself up to the tie at 9.5, which goes to 0. With 8 columns in a period of 10, 7.2
    // stays on the edge column alone, 8.4 gives index 8, which is outside the image, and 9.6
    // already belongs to column 0 of the next tile.
    const Fast fast[] = {
        {10, 10, false, 3.25, 3, 4}, {10, 10, false, 9.3, 9, 0}, {10, 10, false, -0.5, 9, 0},
        {10, 10, false, 19.9, 9, 0}, {10, 10, true, 9.3, 9, 9},  {10, 10, true, 9.5, 0, 0},
        {10, 10, true, -0.5, 0, 0},  {8, 10, false, 6.5, 6, 7},  {8, 10, false, 7.2, 7, 7},
        {8, 10, false, 8.4, 8, 8},   {8, 10, false, 9.6, 0, 0},
    };
    for (const Fast& c : fast) {
        int64_t pair[2] = {-1, -1};
        // The return value is the floor of the unwrapped position: for -0.5 it is -1 although the
        // pair is 9 and 0.
        EXPECT_EQ(sout_bmpint_coordinates(pair, c.size, c.period, c.mirror, c.v), std::floor(c.v)) << c.v;
        EXPECT_EQ(pair[0], c.first) << c.size << " " << c.mirror << " " << c.v;
        EXPECT_EQ(pair[1], c.second) << c.size << " " << c.mirror << " " << c.v;
    }
}

// Period 4, width 4, mirrored: from x = 3 by quarters the fast rule takes columns 3, 3, 0 (the tie into the
// mirrored tile), 3, 3 alone, then column 2 weighted a quarter against column 3.
TEST(TileAndCoordinateHelpers, FastMirroredSeamTakesTheWorkedColumns) {
    const TileAxis axis{4, 4, true};
    struct Want {
        int64_t i0, i1;
        double weight_of_second;
    };
    // The last entry is for x = 4.25. In the mirrored tile positions 4 and 5 show columns 3 and 2,
    // and the pair is given in ascending order, so the 0.75 belongs to column 3.
    const Want want[] = {{3, 3, 0}, {3, 3, 0}, {0, 0, 0}, {3, 3, 0}, {3, 3, 0}, {2, 3, 0.75}};
    double x = 3.0;
    for (const Want& w : want) {
        const Tap tap = fast_tile_tap(axis, x);
        ASSERT_FALSE(tap.gap);
        EXPECT_EQ(tap.i0, w.i0) << x;
        EXPECT_EQ(tap.i1, w.i1) << x;
        if (tap.i0 != tap.i1) {
            EXPECT_EQ(tap.fraction, w.weight_of_second) << x;
        }
        // Quarters are exact in binary, so the repeated addition lands precisely on the tie at
        // 3.5.
        x += 0.25;
    }
}

// The fast tile rule on one axis: periods equal to, larger and smaller than the image, with and without mirroring.
// A pair of one column is written with the second index equal to the first.
TEST(TileAndCoordinateHelpers, FastTileRuleGivesTheWorkedPairsAndGaps) {
    struct Row {
        int64_t extent, period;
        bool mirror;
        double x;
        bool gap;
        int64_t i0, i1;
        double fraction;  // checked only where the pair has two columns
    };
    // With 3 columns in a period of 5, column 2 alone reaches up to but not including 2.5, then
    // the gap runs until column 0 of the next tile is nearer, as at 4.6. An image larger than its
    // period is cut at the period: 6 columns with period 4 pair column 3 with column 0. Mirrored
    // pairs stay ascending, so 5.0 gives 2 and 3 with fraction 0, which is column 2 alone.
    const Row rows[] = {
        {4, 4, false, 3.25, false, 3, 0, 0.25},  {4, 4, false, 4.25, false, 0, 1, 0.25},
        {4, 4, false, -0.25, false, 3, 0, 0.75}, {3, 5, false, 1.5, false, 1, 2, 0.5},
        {3, 5, false, 2.4, false, 2, 2, 0},      {3, 5, false, 2.5, true, 0, 0, 0},
        {3, 5, false, 4.4, true, 0, 0, 0},       {3, 5, false, 4.6, false, 0, 0, 0},
        {3, 5, false, 5.25, false, 0, 1, 0.25},  {6, 4, false, 3.5, false, 3, 0, 0.5},
        {4, 4, true, 3.3, false, 3, 3, 0},       {4, 4, true, 3.6, false, 3, 3, 0},
        {4, 4, true, 5.0, false, 2, 3, 0},       {4, 4, true, 7.3, false, 0, 0, 0},
        {4, 4, true, -0.3, false, 0, 0, 0},      {4, 4, true, 3.5, false, 0, 0, 0},
        {3, 5, true, 5.2, true, 0, 0, 0},        {3, 5, true, 8.0, false, 1, 2, 0},
    };
    for (const Row& r : rows) {
        // The axis takes the period before the extent, the reverse of the order in the rows. Both
        // are plain integers, so the compiler would not catch a swap.
        const Tap tap = fast_tile_tap(TileAxis{r.period, r.extent, r.mirror}, r.x);
        EXPECT_EQ(tap.gap, r.gap) << r.x;
        // A gap has no columns to compare. Testing both flags also keeps a wrong gap result from
        // adding failures about meaningless indices.
        if (r.gap || tap.gap) continue;
        EXPECT_EQ(tap.i0, r.i0) << r.extent << "/" << r.period << " " << r.mirror << " " << r.x;
        EXPECT_EQ(tap.i1, r.i1) << r.extent << "/" << r.period << " " << r.mirror << " " << r.x;
        if (r.i0 != r.i1) {
            EXPECT_EQ(tap.fraction, r.fraction) << r.x;
        }
    }
}

TEST(CornerBlends, GiveTheWorkedValues) {
    using C5 = Corners<5>;
    struct Row {
        bool weighted;
        uint32_t max;
        std::array<uint32_t, 4> colour, opacity;
        double fx, fy;
        uint32_t want_colour, want_opacity;
    };
    // Corners run left to right, then top to bottom. The second row gives 12.5 above and 32.5
    // below, and three quarters of the way down 27.5, cut to 27. Colour is truncated while opacity
    // is rounded: 127.5 becomes 127 as a colour but 128 as an opacity. In weighted rows a corner
    // with no opacity adds no colour, so 200 beside three transparent tens stays 200. If all four
    // opacities are 0 the colour is 0 too.
    const Row rows[] = {
        {false, 255, {0, 255, 0, 255}, {9, 9, 9, 9}, 0.5, 0.3, 127, 9},
        {false, 255, {10, 20, 30, 40}, {9, 9, 9, 9}, 0.25, 0.75, 27, 9},
        {false, 255, {10, 20, 30, 40}, {9, 9, 9, 9}, 0.5, 0.7, 29, 9},
        {true, 255, {200, 10, 10, 10}, {255, 0, 0, 0}, 0.5, 0.5, 200, 64},
        {true, 255, {100, 200, 0, 0}, {255, 255, 0, 0}, 0.25, 0.5, 125, 128},
        {true, 65535, {40000, 20000, 0, 0}, {65535, 65535, 0, 0}, 0.25, 0.5, 35000, 32768},
        {true, 255, {7, 50, 60, 70}, {0, 0, 0, 200}, 0.0, 0.0, 7, 0},  // K below epsilon: geometric weights
        {true, 255, {10, 11, 10, 11}, {128, 128, 128, 128}, 0.5, 0.0, 10, 128},
        {true, 255, {10, 11, 10, 11}, {0, 0, 0, 0}, 0.5, 0.5, 0, 0},
        {true, 255, {30, 90, 30, 90}, {255, 0, 255, 0}, 0.5, 0.0, 30, 128},
    };
    for (const Row& r : rows) {
        C5 corners{};
        // The four colour components get the same value and component 4 holds the opacity, so
        // checking the first and last colour covers both ends of the blend loop.
        for (int i = 0; i < 4; ++i) corners[i] = {r.colour[i], r.colour[i], r.colour[i], r.colour[i], r.opacity[i]};
        std::array<uint32_t, 5> out{};
        if (r.weighted) {
            blend_weighted<4>(corners, r.fx, r.fy, r.max, out);
        } else {
            blend_plain<4>(corners, r.fx, r.fy, r.max, out);
            // The plain blend is asked for four components here, so the opacity is set from corner
            // 0 and the checks below can serve both kinds of row.
            out[4] = corners[0][4];
        }
        EXPECT_EQ(out[0], r.want_colour) << r.colour[0] << " " << r.fx << " " << r.fy;
        EXPECT_EQ(out[3], r.want_colour);
        EXPECT_EQ(out[4], r.want_opacity) << r.colour[0] << " " << r.fx << " " << r.fy;
    }
}

TEST(PackedSampleExtraction, WidensEveryWidthAndMovesTheCursor) {
    const uint8_t a0 = 0xA0;
    const uint8_t* cursor = &a0;
    uint64_t position = 0;
    // Bits are taken from the top of the byte down, and a set bit widens to 255. 0xA0 is 10100000,
    // so the first and third reads are full.
    const uint8_t ones[] = {255, 0, 255, 0, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(pix_extract_and_expand8(&cursor, &position, 1), ones[i]);
        // The cursor stays on a byte until its last bit has been read; the position counts the
        // bits used so far.
        EXPECT_EQ(cursor, &a0 + (i == 7 ? 1 : 0));
    }
    const uint8_t e4[] = {0xE4, 0x40};
    cursor = e4;
    position = 0;
    // 0xE4 holds the pairs 3, 2, 1, 0. Widening two bits to 16 multiplies by 21845, so 2 becomes
    // 43690; widening to 8 multiplies by 85.
    for (uint16_t want : {65535, 43690, 21845, 0}) EXPECT_EQ(pix_extract_and_expand16(&cursor, &position, 2), want);
    EXPECT_EQ(cursor, e4 + 1);
    EXPECT_EQ(pix_extract_and_expand8(&cursor, &position, 2), 85);  // the next byte's top two bits
    const uint8_t a5 = 0xA5;
    cursor = &a5;
    position = 0;
    // Four bits widen by a factor of 17: the high half, 10, gives 170 and the low half, 5, gives
    // 85.
    EXPECT_EQ(pix_extract_and_expand8(&cursor, &position, 4), 170);
    EXPECT_EQ(pix_extract_and_expand8(&cursor, &position, 4), 85);
    const uint8_t word[] = {0x34, 0x12};
    cursor = word;
    // A bit position other than zero shows that whole-byte samples neither use it nor change it.
    // The 16-bit sample is stored low byte first, and reading it as 8 bits keeps the high byte,
    // 0x12.
    position = 5;
    EXPECT_EQ(pix_extract_and_expand16(&cursor, &position, 16), 0x1234);
    EXPECT_EQ(cursor, word + 2);
    EXPECT_EQ(position, 5u);
    cursor = word;
    EXPECT_EQ(pix_extract_and_expand8(&cursor, &position, 16), 0x12);
    struct Float {
        float f;
        uint8_t eight;
        uint16_t sixteen;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Floats are scaled by the largest sample value and truncated: 0.5 * 255 = 127.5 gives 127.
    // Values above 1 are not clamped but keep their low bits, so 1.5 gives 382 - 256 = 126 in 8
    // bits and 98302 - 65536 = 32766 in 16. NaN and 1e30 give 0.
    for (const Float& c : {Float{1.0f, 255, 65535}, Float{0.5f, 127, 32767}, Float{0.999f, 254, 65469},
                           Float{0.0f, 0, 0}, Float{1.5f, 126, 32766}, Float{nan, 0, 0}, Float{1e30f, 0, 0}}) {
        uint8_t bytes[4];
        std::memcpy(bytes, &c.f, 4);
        cursor = bytes;
        EXPECT_EQ(pix_extract_and_expand8(&cursor, &position, 32), c.eight) << c.f;
        EXPECT_EQ(cursor, bytes + 4);
        cursor = bytes;
        EXPECT_EQ(pix_extract_and_expand16(&cursor, &position, 32), c.sixteen) << c.f;
    }
    // An unsupported width returns 0 and moves neither cursor nor position, so a caller that loops
    // until the cursor advances would not finish.
    for (uint32_t width : {0u, 3u, 12u, 24u}) {
        cursor = word;
        position = 0;
        EXPECT_EQ(pix_extract_and_expand8(&cursor, &position, width), 0);
        EXPECT_EQ(cursor, word);
        EXPECT_EQ(position, 0u);
    }
}

// A uniform image gives its converted colour at every fraction.
TEST(BilinearWriters, UniformImagesGiveTheWorkedColours) {
    struct Row {
        const char* destination;
        uint32_t colours;
        bool subtractive, replicate, alpha;
        uint32_t bits;
        std::vector<uint16_t> pixel;  // components as stored
        uint16_t opacity;
        std::vector<uint32_t> want;
    };
    // CMYK goes to RGB by adding black to each ink, limiting the sum and complementing it: 200 +
    // 100 gives 0, and 0 + 100 gives 155. The grey weights add up to full scale, with 54 for red,
    // 182 for green and 19 for blue in 8 bits. The replicate flag puts the one component into
    // every sample, opacity included, and complements it when source and destination differ in
    // being subtractive. Image opacity is multiplied by the fill's and rounded: 128 * 128 / 255
    // gives 64, and 1 * 128 / 255 gives 1.
    const Row rows[] = {
        {"rgb8", 1, false, false, false, 8, {128}, 0xFFFF, {128, 128, 128}},
        {"rgb8", 1, false, false, false, 16, {0x80FF}, 0xFFFF, {128, 128, 128}},
        {"rgb8", 4, true, false, false, 8, {200, 0, 0, 100}, 0xFFFF, {0, 155, 155}},
        {"rgb8", 4, true, false, false, 8, {100, 0, 0, 50}, 0xFFFF, {105, 205, 205}},
        {"rgb8", 4, true, false, false, 16, {0x12AB, 0, 0, 0x0A01}, 0xFFFF, {227, 245, 245}},
        {"rgb8", 0, false, false, true, 8, {77}, 0xFFFF, {0, 0, 0}},
        {"cmyk8", 1, false, false, false, 8, {64}, 0xFFFF, {0, 0, 0, 191}},
        {"cmyk8", 1, false, true, false, 8, {55}, 0xFFFF, {200, 200, 200, 200}},
        {"cmyk8", 1, true, true, false, 8, {77}, 0xFFFF, {77, 77, 77, 77}},
        {"cmyk8", 3, false, false, false, 8, {255, 128, 0}, 0xFFFF, {0, 127, 255, 0}},
        {"cmyk8", 4, false, false, false, 8, {255, 128, 0, 9}, 0xFFFF, {0, 127, 255, 0}},
        {"cmyk8", 3, true, false, false, 8, {10, 20, 30}, 0xFFFF, {10, 20, 30, 0}},
        {"cmyk16", 1, false, false, false, 8, {64}, 0xFFFF, {0, 0, 0, 49087}},
        {"cmyk16", 1, false, false, false, 16, {1}, 0xFFFF, {0, 0, 0, 0xFFFE}},
        {"cmyk8", 4, true, false, false, 16, {0x12FF, 0, 0, 0}, 0xFFFF, {0x12, 0, 0, 0}},
        {"la8", 3, false, false, false, 8, {128, 64, 32}, 0xFFFF, {75, 255}},
        {"la8", 4, true, false, false, 8, {200, 0, 0, 100}, 0xFFFF, {122, 255}},
        {"la8", 1, false, false, true, 8, {9, 128}, 0x80FF, {9, 64}},
        {"la8", 1, false, false, false, 8, {9}, 0x8000, {9, 128}},
        {"cmyka8", 1, false, true, true, 8, {55, 3}, 0x1234, {200, 200, 200, 200, 200}},
        {"cmyka8", 3, false, false, false, 16, {0xFFFF, 0x8000, 0x00FF}, 0xFFFF, {0, 127, 255, 0, 255}},
        {"cmyka8", 0, false, false, true, 16, {0x1234}, 0xFFFF, {0, 0, 0, 0, 18}},
        {"cmyka8", 1, false, false, false, 8, {0}, 0x7FFF, {0, 0, 0, 255, 127}},
        {"rgba8", 0, false, false, true, 8, {255}, 0x7FFF, {0, 0, 0, 127}},
        {"rgba8", 1, false, true, true, 8, {200, 3}, 0xFFFF, {200, 200, 200, 200}},
        {"rgba8", 1, true, true, false, 8, {55}, 0xFFFF, {200, 200, 200, 200}},
        {"rgba8", 3, false, false, false, 8, {1, 2, 3}, 0x80FF, {1, 2, 3, 0x80}},
        {"rgba16", 3, false, false, false, 16, {1, 2, 3}, 0x80FF, {1, 2, 3, 0x80FF}},
        {"rgb16", 3, false, false, true, 8, {0xAB, 1, 2, 0}, 0xFFFF, {0xABAB, 257, 514}},
        {"la8", 3, false, false, false, 8, {255, 0, 0}, 0xFFFF, {54, 255}},
        {"la8", 3, false, false, false, 8, {0, 0, 255}, 0xFFFF, {19, 255}},
        {"la8", 4, true, false, false, 8, {255, 0, 0, 0}, 0xFFFF, {201, 255}},
        {"la8", 4, true, false, false, 8, {0, 255, 0, 0}, 0xFFFF, {73, 255}},
        {"la8", 4, true, false, false, 8, {0, 0, 255, 0}, 0xFFFF, {236, 255}},
        {"la8", 1, false, false, true, 8, {9, 1}, 0x80FF, {9, 1}},
        {"la8", 0, false, false, true, 16, {0xFF00}, 0xFFFF, {0, 255}},
        {"la8", 0, false, false, true, 16, {0x00FF}, 0xFFFF, {0, 0}},
        {"la8", 0, false, false, true, 16, {0xFFFF}, 0x7FFF, {0, 127}},
        {"la16", 3, false, false, false, 8, {128, 64, 32}, 0xFFFF, {19363, 65535}},
        {"la16", 3, false, false, false, 16, {0xFFFF, 0xFFFF, 0xFFFF}, 0xFFFF, {65535, 65535}},
        {"la16", 4, true, false, false, 8, {200, 0, 0, 100}, 0xFFFF, {31332, 65535}},
        {"la16", 4, true, false, false, 16, {0xFFFF, 0, 0, 0}, 0xFFFF, {51546, 65535}},
        {"la16", 4, true, false, false, 16, {0, 0xFFFF, 0, 0}, 0xFFFF, {18739, 65535}},
        {"la16", 4, true, false, false, 16, {0, 0, 0xFFFF, 0}, 0xFFFF, {60785, 65535}},
        {"la16", 1, true, false, false, 8, {64}, 0xFFFF, {49087, 65535}},
        {"la16", 1, false, false, false, 8, {128}, 0xFFFF, {32896, 65535}},
        {"la16", 1, false, false, true, 8, {7, 128}, 0x8000, {1799, 16448}},
        {"la16", 1, false, false, true, 16, {7, 0xFFFF}, 0x8000, {7, 32768}},
        {"la16", 1, false, false, true, 16, {7, 1}, 0x8000, {7, 1}},
        {"la16", 1, false, false, true, 16, {7, 1}, 0x7FFF, {0, 0}},  // four zero opacities: no colour
        {"cmyka16", 3, false, false, false, 8, {0, 128, 255}, 0x8000, {65535, 32639, 0, 0, 32768}},
        {"cmyka16", 1, false, true, true, 8, {64, 9}, 0x1234, {49087, 49087, 49087, 49087, 49087}},
        {"cmyka8", 3, false, false, false, 8, {255, 0, 128}, 0xFFFF, {0, 255, 127, 0, 255}},
        {"cmyka8", 3, false, false, true, 8, {0, 0, 0, 255}, 0x7FFF, {255, 255, 255, 0, 127}},
        {"rgb8", 0, false, false, true, 16, {0x1234}, 0xFFFF, {0, 0, 0}},
        {"rgb16", 0, false, false, true, 16, {0x1234}, 0xFFFF, {0, 0, 0}},
        {"rgb16", 4, true, false, false, 16, {40000, 0, 0, 30000}, 0xFFFF, {0, 35535, 35535}},
        {"rgb16", 4, true, false, false, 16, {1000, 0, 0, 2000}, 0xFFFF, {62535, 63535, 63535}},
        {"rgb16", 4, true, false, false, 8, {0x7F, 0, 0, 0x7F}, 0xFFFF, {257, 32896, 32896}},
    };
    std::mt19937 random(1);
    for (const Row& r : rows) {
        ImageDescription s;
        s.colours = r.colours;
        s.subtractive = r.subtractive;
        s.replicate = r.replicate;
        s.alpha = r.alpha;
        s.bits = r.bits;
        s.opacity = r.opacity;
        s.width = 3;
        s.height = 2;
        s.du = 0.3;
        s.dv = 0.2;
        Image image(s, random);
        const size_t bytes = r.bits / 8;
        // Writes the pixel for as long as a whole one still fits. For 8-bit images one byte is
        // copied from each 16-bit component, which is its low byte on a little-endian machine.
        for (size_t at = 0; at + r.pixel.size() * bytes <= image.data.size(); at += r.pixel.size() * bytes) {
            for (size_t j = 0; j < r.pixel.size(); ++j) std::memcpy(&image.data[at + j * bytes], &r.pixel[j], bytes);
        }
        const Destination* d = nullptr;
        for (const Destination& candidate : destinations()) {
            if (std::string(candidate.name) == r.destination) d = &candidate;
        }
        // A destination name in the table that matches nothing stops the test here instead of
        // dereferencing null below.
        ASSERT_NE(d, nullptr);
        output_test::Instance instance(output_test::format(8, 3, false, 0), output_test::format(8, 3, false, 0));
        output_test::Buffers buffers({d->samples()}, 5u * d->samples() * d->bytes());
        ASSERT_TRUE(writer_for(*d, image)(instance.slot(), &image.level, 0, 5, &buffers.out));
        // The position changes from pixel to pixel, so the five equal results also show that the
        // blend fractions do not disturb a uniform colour.
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(samples_at(buffers[0], *d, i, d->samples()), r.want) << r.destination << " pixel " << i;
        }
    }
}

// An opacity-only image of two pixels, transparent then opaque, sampled halfway between them. Without the alpha
// and replicate flags the plain blend takes corner 0's opacity; either flag interpolates it. The colour is none.
TEST(BilinearWriters, OpacityOnlyImagesInterpolateOpacityOnlyUnderAFlag) {
    struct Row {
        const char* destination;
        uint32_t bits;
        bool alpha, replicate;
        uint32_t want_opacity;
    };
    const Row rows[] = {
        {"la8", 8, false, false, 0},      {"la8", 8, true, false, 128},        {"la8", 8, false, true, 128},
        {"la8", 16, false, false, 0},     {"la8", 16, true, false, 128},       {"la8", 1, false, false, 0},
        {"la8", 1, false, true, 128},     {"rgba8", 8, false, false, 0},       {"rgba8", 1, true, false, 128},
        {"cmyka8", 8, false, false, 0},   {"cmyka8", 16, false, true, 128},    {"la16", 16, false, false, 0},
        {"la16", 8, true, false, 32768},  {"rgba16", 1, false, false, 0},      {"rgba16", 1, false, true, 32768},
        {"cmyka16", 16, false, false, 0}, {"cmyka16", 16, true, false, 32768},
    };
    std::mt19937 random(3);
    for (const Row& r : rows) {
        ImageDescription s;
        s.colours = 0;
        s.alpha = true;  // sized as one component a pixel; the flag itself is set below
        s.bits = r.bits;
        s.replicate = r.replicate;
        s.width = 2;
        s.height = 1;
        // With all steps zero every output pixel samples the same point, halfway between the two
        // columns. Half of full opacity is 127.5 or 32767.5, which rounds to the 128 and 32768 in
        // the table.
        s.du = s.dv = s.rdu = s.rdv = 0;
        s.tu = 0.5;
        s.tv = 0;
        Image image(s, random);
        image.fill.has_opacity = r.alpha;
        std::fill(image.data.begin(), image.data.end(), uint8_t{0});
        // Pixels are packed from the top bit, so 0x40 leaves the first clear and sets the second.
        // The wider depths set the byte or bytes of the second pixel in the same way.
        if (r.bits == 1) image.data[0] = 0x40;
        if (r.bits == 8) image.data[1] = 0xFF;
        if (r.bits == 16) image.data[2] = image.data[3] = 0xFF;
        const Destination* d = nullptr;
        for (const Destination& candidate : destinations()) {
            if (std::string(candidate.name) == r.destination) d = &candidate;
        }
        ASSERT_NE(d, nullptr);
        output_test::Instance instance(output_test::format(8, 3, false, 0), output_test::format(8, 3, false, 0));
        output_test::Buffers buffers({d->samples()}, 3u * d->samples() * d->bytes());
        ASSERT_TRUE(writer_for(*d, image)(instance.slot(), &image.level, 0, 3, &buffers.out));
        // The opacity is the last sample of a pixel and the samples before it stay 0. That holds
        // under the replicate flag as well, since there is no colour component to copy.
        std::vector<uint32_t> want(d->samples(), 0);
        want.back() = r.want_opacity;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(samples_at(buffers[0], *d, i, d->samples()), want)
                << r.destination << " from " << r.bits << "-bit" << (r.alpha ? " alpha" : "")
                << (r.replicate ? " replicate" : "") << " pixel " << i;
        }
    }
}

}  // namespace

namespace {

// Ten destinations have an interpolated table; each fills every source slot but the n-channel one, and RGB sources
// of 8 and 16 bits into RGB and RGBA take a writer of their own.
TEST(BilinearTables, FillEverySourceSlotOfTheTenDestinations) {
    int tables = 0;
    for (uint16_t code = 0; code < SO_FORMAT_CODE_COUNT; ++code) {
        // A null entry means the format has no interpolated output. The check below works in both
        // directions: a table without a listed destination fails just as a destination without a
        // table does.
        const SOUT_OutputFn* table = SOUT_output_from_interpolated_bitmap[code];
        bool named = false;
        for (const auto& d : bilinear_test::destinations()) named = named || d.code == code;
        ASSERT_EQ(table != nullptr, named) << code;
        if (!table) continue;
        ++tables;
        for (int slot = 0; slot < 15; ++slot) EXPECT_NE(table[slot], nullptr) << code << " " << slot;
        EXPECT_EQ(table[15], nullptr) << code;
        // The layout is the format code modulo 32. Slots 1 and 2 share a writer in every table,
        // and that writer differs from the one in slot 4 for the RGB and RGBA layouts alone.
        const bool rgb = code % 32 == SOUT_LAYOUT_RGB || code % 32 == SOUT_LAYOUT_RGBA;
        EXPECT_EQ(table[1] != table[4], rgb) << code;
        EXPECT_EQ(table[1], table[2]) << code;
    }
    // The count also catches two listed destinations that share one code, which the loop above
    // would accept.
    EXPECT_EQ(tables, 10);
}

}  // namespace

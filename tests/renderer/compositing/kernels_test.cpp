// The blend and raster-operation kernels through their dispatchers: worked pixels, the PDF compositing formula on
// random pixels, the ternary truth table, and the flags that the dispatchers set.
#include "renderer/compositing/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "blend_model.h"
#include "renderer/compositing/blend_functions.h"
#include "renderer/compositing/raster_ops.h"
#include "test_nodes.h"

namespace {

using namespace velk::compositing;
using velk::compositing::testing::model_blend;
using velk::compositing::testing::TestNode;

// No sample can hold this value, as samples here are at most 65535, so it cannot clash with a
// wanted number.
constexpr uint32_t kAsWas = 0xFFFFFFFF;  // the result sample keeps what the node held

// The slot packs the settings from the low bits up: four bits of operation, then 16 and 32 for a
// dropped source or backdrop region, 64 and 128 for a moving source or backdrop, 256 for two units
// and 512 for 16-bit samples. So 870 is 6 + 32 + 64 + 256 + 512: xorpen keeping the source region
// only, with a moving source over a constant backdrop.
TEST(KernelTables, SlotsFollowTheKernelsSettings) {
    EXPECT_EQ(kernel_slot(kLighten, true, true, true, true, 1, false), 1u);
    EXPECT_EQ(kernel_slot(kDarken, false, false, false, false, 1, false), 242u);
    EXPECT_EQ(kernel_slot(kDarken, true, true, true, true, 2, false), 258u);
    EXPECT_EQ(kernel_slot(kDarken, false, false, false, false, 2, true), 1010u);
    EXPECT_EQ(kernel_slot(kExclusion, false, false, false, false, 2, true), 1019u);
    // Raster codes start at 1 while the raster table starts at 0, so callers subtract one. Blend
    // modes index their table as they are.
    EXPECT_EQ(kernel_slot(kRopXorPen - 1, true, false, false, true, 2, true), 870u);
    const auto filled = std::count_if(soco_pdfs_single_list.begin(), soco_pdfs_single_list.end(),
                                      [](SOCO_KernelFn k) { return k != nullptr; });
    // Eleven modes times the 64 combinations of the six one-bit settings.
    EXPECT_EQ(filled, 704);
    for (uint32_t i = 0; i < 1024; ++i) {
        const uint32_t mode = i & 15;
        // Mode bits 0 and 12 to 15 have no blend kernel, so code that walks the blend table must
        // test for null. The raster table uses all sixteen values and has no gaps.
        EXPECT_EQ(soco_pdfs_single_list[i] != nullptr, mode >= 1 && mode <= 11) << i;
        EXPECT_NE(soco_rop2_single_list[i], nullptr) << i;
    }
}

// Picks the dispatcher in composite(). The value no_overlap also goes through the raster
// dispatcher, with operation 0, which leaves out the region where source and backdrop overlap.
enum class Family { blend, raster, no_overlap };

// One pixel of input with its exact result. The three lists of a row have the same length: four
// samples for one unit, eight for two. In the latter, samples 4 to 6 are spare and sample 7 is the
// opacity.
struct Worked {
    const char* what;
    Family family;
    uint32_t depth;
    uint32_t channels;  // colour channels: 3 gives one unit, 4 two
    uint32_t op;
    bool keep_source, keep_backdrop;
    std::vector<uint32_t> source, backdrop, want;  // whole pixels, opacity last
};

// Runs one dispatcher with the backdrop in both of its backdrop places, the ordinary case outside
// a knockout group. Flag bit 1 stands for the overlap, 2 for the source-only region and 4 for the
// backdrop-only region.
void composite(Family family, uint32_t depth, uint32_t op, uint32_t flags, int32_t count, TestNode& s, TestNode& b,
               TestNode& r) {
    if (family == Family::blend) {
        soco_composite_PDF_separable_full_op(depth, op, flags, count, &s.node, &b.node, &b.node, &r.node);
    } else {
        // Operation 0 takes the place of whatever op the caller gave, so a no_overlap row's op has
        // no effect.
        soco_composite_GDI_single_full_op(depth, family == Family::raster ? op : 0, flags, count, &s.node, &b.node,
                                          &b.node, &r.node);
    }
}

// Pixels worked by hand from the integer steps, which tolerances alone cannot pin.
TEST(Kernels, WorkedPixels) {
    using F = Family;
    // The first row traced: the overlap is 128 * 200 / 255 = 100, so the source-only region weighs
    // 28, the backdrop-only region 100, and the result opacity is 228. Red is (100 * min(200, 100)
    // + 28 * 200 + 100 * 100) / 228 = 112. In the 16-bit half-over-half row the overlap is 16384
    // and the opacity 32768 + 32768 - 16384 = 49152; its third colour comes to about 27306.75 in
    // exact arithmetic, and the row pins the 27306 that the integer steps give.
    const Worked rows[] = {
        {"darken divides by the result opacity",
         F::blend,
         8,
         3,
         kDarken,
         true,
         true,
         {200, 100, 50, 128},
         {100, 150, 50, 200},
         {112, 122, 50, 228}},
        {"lighten with no region kept is unweighted at opacity d",
         F::blend,
         8,
         3,
         kLighten,
         false,
         false,
         {200, 100, 50, 255},
         {100, 150, 50, 128},
         {200, 150, 50, 128}},
        {"multiply over an opaque backdrop",
         F::blend,
         8,
         3,
         kMultiply,
         true,
         true,
         {200, 50, 0, 128},
         {100, 255, 30, 255},
         {89, 152, 15, 255}},
        {"screen over an opaque backdrop",
         F::blend,
         8,
         3,
         kScreen,
         true,
         true,
         {200, 50, 0, 128},
         {100, 255, 30, 255},
         {161, 255, 30, 255}},
        {"two-unit multiply is the screen of the stored values",
         F::blend,
         8,
         4,
         kMultiply,
         true,
         true,
         {200, 50, 0, 10, 1, 2, 3, 255},
         {100, 255, 30, 20, 4, 5, 6, 255},
         {222, 255, 30, 29, kAsWas, kAsWas, kAsWas, 255}},
        {"two-unit screen is the multiply of the stored values",
         F::blend,
         8,
         4,
         kScreen,
         false,
         false,
         {200, 50, 0, 10, 1, 2, 3, 255},
         {100, 255, 30, 20, 4, 5, 6, 255},
         {78, 50, 0, 1, kAsWas, kAsWas, kAsWas, 255}},
        {"difference",
         F::blend,
         8,
         3,
         kDifference,
         true,
         true,
         {200, 50, 128, 255},
         {30, 150, 64, 128},
         {185, 75, 96, 255}},
        {"exclusion",
         F::blend,
         8,
         3,
         kExclusion,
         true,
         false,
         {200, 50, 128, 255},
         {30, 150, 64, 128},
         {191, 96, 128, 255}},
        {"hard light",
         F::blend,
         8,
         3,
         kHardLight,
         true,
         true,
         {200, 50, 0, 128},
         {100, 255, 30, 255},
         {144, 177, 15, 255}},
        {"overlay", F::blend, 8, 3, kOverlay, true, true, {200, 50, 0, 128}, {100, 255, 30, 255}, {129, 255, 15, 255}},
        {"colour dodge",
         F::blend,
         8,
         3,
         kColorDodge,
         true,
         true,
         {170, 0, 200, 255},
         {51, 0, 100, 128},
         {162, 0, 228, 255}},
        {"colour burn",
         F::blend,
         8,
         3,
         kColorBurn,
         true,
         true,
         {85, 51, 170, 128},
         {221, 214, 101, 255},
         {187, 132, 62, 255}},
        {"soft light",
         F::blend,
         8,
         3,
         kSoftLight,
         true,
         true,
         {200, 50, 128, 255},
         {30, 150, 64, 128},
         {130, 81, 96, 255}},
        {"soft light with no region kept",
         F::blend,
         8,
         3,
         kSoftLight,
         false,
         false,
         {200, 50, 128, 200},
         {30, 150, 64, 100},
         {60, 112, 64, 78}},
        {"two-unit soft light",
         F::blend,
         8,
         4,
         kSoftLight,
         false,
         false,
         {55, 205, 127, 0, 9, 9, 9, 255},
         {225, 105, 191, 255, 7, 7, 7, 255},
         {195, 143, 191, 255, kAsWas, kAsWas, kAsWas, 255}},
        {"a transparent source copies the kept backdrop whole",
         F::blend,
         8,
         4,
         kMultiply,
         false,
         true,
         {1, 2, 3, 4, 5, 6, 7, 0},
         {10, 20, 30, 40, 50, 60, 70, 80},
         {10, 20, 30, 40, 50, 60, 70, 80}},
        {"half over half keeps opacity 49152",
         F::blend,
         16,
         3,
         kMultiply,
         true,
         true,
         {65535, 0, 32768, 32768},
         {65535, 0, 32768, 32768},
         {65535, 0, 27306, 49152}},
        {"xorpen unweighted",
         F::raster,
         8,
         3,
         kRopXorPen,
         false,
         false,
         {16, 32, 48, 128},
         {240, 15, 51, 64},
         {224, 47, 3, 32}},
        {"xorpen with both regions",
         F::raster,
         8,
         3,
         kRopXorPen,
         true,
         true,
         {255, 0, 100, 255},
         {0, 0, 100, 128},
         {255, 0, 50, 255}},
        {"notmergepen",
         F::raster,
         8,
         3,
         kRopNotMergePen,
         false,
         false,
         {10, 20, 30, 200},
         {40, 50, 60, 100},
         {213, 201, 193, 78}},
        {"maskpennot keeping the source",
         F::raster,
         8,
         3,
         kRopMaskPenNot,
         true,
         false,
         {255, 0, 0, 128},
         {0, 255, 255, 128},
         {255, 0, 0, 128}},
        {"black keeping the source",
         F::raster,
         8,
         3,
         kRopBlack,
         true,
         false,
         {200, 100, 50, 200},
         {9, 9, 9, 100},
         {122, 61, 31, 200}},
        {"two-unit notcopypen keeping the backdrop",
         F::raster,
         8,
         4,
         kRopNotCopyPen,
         false,
         true,
         {0, 64, 128, 192, 1, 1, 1, 64},
         {16, 32, 48, 64, 2, 2, 2, 255},
         {76, 72, 68, 64, kAsWas, kAsWas, kAsWas, 255}},
        {"xorpen 16 divides by the reciprocal tables",
         F::raster,
         16,
         3,
         kRopXorPen,
         true,
         true,
         {65535, 65535, 65535, 0x8000},
         {65535, 65535, 65535, 0x8000},
         {0xAAAA, 0xAAAA, 0xAAAA, 0xC000}},
        {"maskpen 16",
         F::raster,
         16,
         3,
         kRopMaskPen,
         true,
         true,
         {65535, 65535, 65535, 0x8000},
         {0, 0, 0, 0x8000},
         {0x5555, 0x5555, 0x5555, 0xC000}},
        {"xorpen 16 quotient near full",
         F::raster,
         16,
         3,
         kRopXorPen,
         true,
         false,
         {0, 0, 0, 0xFE97},
         {0xFFFE, 0xFFFE, 0xFFFE, 0xFFFF},
         {0xFFFE, 0xFFFE, 0xFFFE, 0xFE97}},
        {"xorpen 16 unweighted",
         F::raster,
         16,
         3,
         kRopXorPen,
         false,
         false,
         {0x1010, 0x2020, 0x3030, 0x8000},
         {0xF0F0, 0x0F0F, 0x3333, 0x4000},
         {0xE0E0, 0x2F2F, 0x0303, 0x2000}},
        {"source-out", F::no_overlap, 8, 3, 0, true, false, {200, 100, 50, 200}, {9, 9, 9, 100}, {201, 100, 50, 122}},
        {"xor", F::no_overlap, 8, 3, 0, true, true, {200, 100, 50, 200}, {10, 20, 30, 100}, {172, 89, 48, 144}},
        {"clear",
         F::no_overlap,
         8,
         4,
         0,
         false,
         false,
         {1, 2, 3, 4, 5, 6, 7, 200},
         {1, 2, 3, 4, 5, 6, 7, 100},
         {0, 0, 0, 0, kAsWas, kAsWas, kAsWas, 0}},
        {"source-out 16 at full",
         F::no_overlap,
         16,
         3,
         0,
         true,
         false,
         {65535, 0, 0, 0x8000},
         {7, 7, 7, 0x8000},
         {65535, 0, 0, 0x4000}},
        {"xor of two opaque pixels is transparent",
         F::no_overlap,
         16,
         3,
         0,
         true,
         true,
         {1, 2, 3, 65535},
         {4, 5, 6, 65535},
         {65535, 65535, 65535, 0}},
    };
    // Fresh nodes for each row keep the result's fill intact, which the kAsWas checks below depend
    // on.
    for (const Worked& row : rows) {
        TestNode s(row.depth, row.channels, 1), b(row.depth, row.channels, 1), r(row.depth, row.channels, 1);
        for (uint32_t k = 0; k < row.source.size(); ++k) s.set(0, k, row.source[k]), b.set(0, k, row.backdrop[k]);
        // The overlap bit is set in every row. The no_overlap rows lose that region through
        // operation 0, not through the flags.
        const uint32_t flags = 1 | (row.keep_source ? 2 : 0) | (row.keep_backdrop ? 4 : 0);
        composite(row.family, row.depth, row.op, flags, 1, s, b, r);
        // The byte 0xA5 is what a new TestNode is filled with, so a sample that still reads 0xA5,
        // or 0xA5A5 at 16 bits, was not written.
        const uint32_t untouched = row.depth == 8 ? 0xA5 : 0xA5A5;
        for (uint32_t k = 0; k < row.want.size(); ++k) {
            EXPECT_EQ(r.get(0, k), row.want[k] == kAsWas ? untouched : row.want[k]) << row.what << ", sample " << k;
        }
    }
}

// How far a mode's own integer arithmetic may stray from the real-valued blend, in units of one
// stored step. Lighten, darken and difference give whole steps from whole steps, so they get
// nothing. Exclusion doubles a product in b + s - 2bs, which turns a rounding error of half a step
// into a whole one.
double blend_allowance(uint32_t mode) {
    switch (mode) {
        case kLighten:
        case kDarken:
        case kDifference: return 0;
        case kExclusion: return 1;
        case kSoftLight: return 1.5;
        default: return 0.5;
    }
}

// A colour layout to test. In a subtractive one the stored value is the complement of the light
// value, so the formula is applied to 1 - v / max. Multiply then shows up as a screen of the
// stored values: 200 and 100 give 255 - 55 * 155 / 255 = 222.
struct Format {
    const char* name;
    uint32_t channels;
    bool subtractive;
};

// Every mode, region choice, depth and format on random pixels, against the PDF compositing formula: the opacity
// within half a unit, colour times opacity within three units and the blend's allowance, and straight colour over
// an opaque backdrop, where the result is opaque too, within one unit and the allowance.
TEST(Kernels, FullMixesMeetThePdfCompositingFormula) {
    const Format formats[] = {{"grey", 1, false}, {"RGB", 3, false}, {"CMYK", 4, true}};
    // The fixed seed makes a failing pixel index reproducible with the same standard library. The
    // standard fixes the engine's sequence but not how uniform_int_distribution maps it, so
    // another library may produce other pixels.
    std::mt19937 random(20261228);
    constexpr int32_t kPixels = 512;
    for (uint32_t depth : {8u, 16u}) {
        const double max = depth == 8 ? 255.0 : 65535.0;
        std::uniform_int_distribution<uint32_t> value(0, static_cast<uint32_t>(max));
        for (const Format& format : formats) {
            TestNode s(depth, format.channels, kPixels), b(depth, format.channels, kPixels);
            for (int32_t i = 0; i < kPixels; ++i) {
                // Sets the colour channels only. With CMYK the spare samples of the second unit
                // keep the node's fill, so they must not influence the result.
                for (uint32_t k = 0; k < format.channels; ++k) s.set(i, k, value(random)), b.set(i, k, value(random));
                // Opacities at the ends of the range as well as between them.
                const uint32_t ends[] = {0, 1, static_cast<uint32_t>(max), value(random)};
                // Every fifth source and every seventh backdrop opacity comes from the list. The
                // two steps meet at pixel 0, where both opacities are 0, and at pixel 70, where 70
                // / 5 = 14 and 70 / 7 = 10 both pick the entry for full opacity.
                s.set(i, s.samples() - 1, i % 5 == 0 ? ends[(i / 5) % 4] : value(random));
                b.set(i, b.samples() - 1, i % 7 == 0 ? ends[(i / 7) % 4] : value(random));
            }
            for (uint32_t mode = 1; mode <= kSeparableModeCount; ++mode) {
                // Counts through the four choices of kept regions: bit 0 keeps the part of the
                // source outside the backdrop, bit 1 the part of the backdrop outside the source.
                for (uint32_t regions = 0; regions < 4; ++regions) {
                    const bool keep_s = regions & 1, keep_b = regions & 2;
                    TestNode r(depth, format.channels, kPixels);
                    composite(Family::blend, depth, mode, 1 | (keep_s ? 2 : 0) | (keep_b ? 4 : 0), kPixels, s, b, r);
                    const double allow = blend_allowance(mode);
                    for (int32_t i = 0; i < kPixels; ++i) {
                        const double as = s.opacity(i) / max, ab = b.opacity(i) / max;
                        // The share of the pixel covered by both inputs; as - d and ab - d are
                        // then the shares covered by one alone. With both regions kept the sum is
                        // as + ab - as * ab, for example 0.75 from two halves.
                        const double d = as * ab;
                        const double ar = d + (keep_s ? as - d : 0) + (keep_b ? ab - d : 0);
                        const std::string where = std::string(format.name) + " depth " + std::to_string(depth) +
                                                  " mode " + std::to_string(mode) + " regions " +
                                                  std::to_string(regions) + " pixel " + std::to_string(i);
                        // Half a unit means that the stored opacity is the exact one rounded to
                        // nearest. The tiny addition absorbs floating-point error in the expected
                        // value when it falls on a half.
                        ASSERT_LE(std::fabs(r.opacity(i) - ar * max), 0.5 + 1e-9) << where;
                        for (uint32_t k = 0; k < format.channels; ++k) {
                            auto read = [&](uint32_t v) { return format.subtractive ? 1 - v / max : v / max; };
                            const double cs = read(s.get(i, k)), cb = read(b.get(i, k));
                            // Premultiplied result: the blended colour weighted by the overlap,
                            // plus each input's own colour weighted by its share outside the
                            // other, if that region is kept.
                            const double want = d * model_blend(mode, cb, cs) + (keep_s ? (as - d) * cs : 0) +
                                                (keep_b ? (ab - d) * cb : 0);
                            // Colour is compared after multiplying by opacity, because the kernel
                            // divides by it and so magnifies rounding at low opacity: half a unit
                            // divided by an opacity of 2 out of 255 is already about 64 units. At
                            // opacity 0 the colour drops out of the comparison.
                            const double got = read(r.get(i, k)) * (r.opacity(i) / max);
                            ASSERT_LE(std::fabs(got - want) * max, 3 + allow + 1e-9) << where << " channel " << k;
                            // At full result opacity the division magnifies nothing, so the
                            // straight colour can be held to a tighter bound. It also keeps ar
                            // close to 1, so want / ar is well defined.
                            if (b.opacity(i) == max && r.opacity(i) == max) {
                                ASSERT_LE(std::fabs(read(r.get(i, k)) - want / ar) * max, 1 + allow + 1e-9)
                                    << where << " channel " << k << " over an opaque backdrop";
                            }
                        }
                    }
                }
            }
        }
    }
}

// Every ternary code with pattern 0xF0, source 0xCC and destination 0xAA gives the code itself: once on stored
// values, and once through the kernels with opaque inputs, where both halves run as binary operations.
TEST(RasterOps, TernaryTruthTableAtBothDepths) {
    for (uint32_t code = 0; code < 256; ++code) {
        // A ternary operation is split into two binary ones on source and destination: the low
        // half holds where the pattern bit is 0, the high half where it is 1. Bit n of 0xF0, 0xCC
        // and 0xAA spells n in binary, so bit n of the result is entry n of the truth table. Code
        // 0x5A, pattern xor destination, has the destination as its low half (0xAA) and its
        // inverse as the high half (0x55); merged under 0xF0 they give 0x5A.
        const Rop3Halves halves = split_rop3(code);
        const uint8_t plain = merge_under_pattern<uint8_t>(0xF0, Rop2<uint8_t>(halves.low)(0xCC, 0xAA),
                                                           Rop2<uint8_t>(halves.high)(0xCC, 0xAA));
        EXPECT_EQ(plain, code);
        for (uint32_t depth : {8u, 16u}) {
            const uint32_t max = depth == 8 ? 0xFF : 0xFFFF;
            // Multiplying by 0x0101 repeats the byte in both halves of a 16-bit sample, 0xCC
            // becoming 0xCCCC, so bitwise operations act on the two bytes alike and the expected
            // value is the code repeated too.
            const uint32_t unit = max / 0xFF;  // 1 or 0x0101
            TestNode s(depth, 3, 1), b(depth, 3, 1), lo(depth, 3, 1), hi(depth, 3, 1);
            s.pixel(0, {0xCC * unit, 0xCC * unit, 0xCC * unit}, max);
            b.pixel(0, {0xAA * unit, 0xAA * unit, 0xAA * unit}, max);
            // With both inputs opaque the overlap is the whole pixel and the regions outside it
            // are empty, so the weighting drops away and the bare binary operation is left.
            s.node.opaque = b.node.opaque = true;
            composite(Family::raster, depth, halves.low, 7, 1, s, b, lo);
            composite(Family::raster, depth, halves.high, 7, 1, s, b, hi);
            for (uint32_t k = 0; k < 3; ++k) {
                // The pattern is applied after compositing, on the stored colours of the two
                // results. This works because both have full opacity and so carry unweighted
                // values.
                const uint32_t merged = merge_under_pattern<uint32_t>(0xF0 * unit, lo.get(0, k), hi.get(0, k));
                EXPECT_EQ(merged, code * unit) << "code " << code << " depth " << depth;
            }
            EXPECT_EQ(lo.opacity(0), max);
        }
    }
}

TEST(KernelDispatch, ConstantInputsGiveOnePixelOnlyWhenAllThreeAreConstant) {
    // The inputs have room for a single pixel while the result has four. A kernel that stepped
    // along an input flagged constant would leave its storage.
    TestNode s(8, 3, 1), b(8, 3, 1), r(8, 3, 4);
    s.pixel(0, {200, 100, 50}, 128);
    b.pixel(0, {100, 150, 50}, 200);
    s.node.constant_run = b.node.constant_run = true;
    soco_composite_PDF_separable_full_op(8, kDarken, 7, 4, &s.node, &b.node, &b.node, &r.node);
    // Although the count is 4, one pixel is written and the result is flagged constant to say that
    // it stands for the span. Pixel 1 still holds the fill. The colours are those of the first
    // worked darken row.
    EXPECT_TRUE(r.node.constant_run);
    EXPECT_EQ(r.colour(0), (std::vector<uint32_t>{112, 122, 50}));
    EXPECT_EQ(r.get(1, 0), 0xA5u);

    // A knockout group's varying reference backdrop: count pixels, all alike, not constant.
    TestNode reference(8, 3, 4);
    // The second node argument is the reference and the third the backdrop that supplies the
    // pixels here: the reference holds only the fill, yet the colours equal those of the call
    // before. Because the reference is not constant, the result is written out in full, and the
    // constant flag that the earlier call left on r has to be cleared.
    soco_composite_PDF_separable_full_op(8, kDarken, 7, 4, &s.node, &reference.node, &b.node, &r.node);
    EXPECT_FALSE(r.node.constant_run);
    for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(r.colour(i), (std::vector<uint32_t>{112, 122, 50})) << i;
}

// With the source opaque and its own region kept, the opacity is d + (as - d) = as, which is full
// over any backdrop; the same holds for an opaque backdrop whose region is kept. The flag is set
// in just those cases, so a clear flag does not mean that the pixels are translucent.
TEST(KernelDispatch, OpaqueFlagsFollowTheKeptRegionsOnly) {
    struct Row {
        bool source_opaque, backdrop_opaque;
        uint32_t flags;
        bool want;
    };
    const Row rows[] = {
        {true, false, 7, true},   // the kept source-only region over a translucent backdrop
        {true, true, 7, false},   // both opaque: neither outside region exists, and the flag stays clear
        {false, true, 7, true},   // the kept backdrop-only region under a translucent source
        {false, true, 3, false},  // the same region dropped
        {false, false, 7, false},
    };
    for (const Row& row : rows) {
        TestNode s(8, 3, 2), b(8, 3, 2), r(8, 3, 2);
        // All pixels have full opacity in every row, and only the node flags differ. This shows
        // that the result flag is derived from the input flags and the kept regions, not from
        // pixel values.
        for (int32_t i = 0; i < 2; ++i) s.pixel(i, {1, 2, 3}, 255), b.pixel(i, {4, 5, 6}, 255);
        s.node.opaque = row.source_opaque;
        b.node.opaque = row.backdrop_opaque;
        soco_composite_PDF_separable_full_op(8, kMultiply, row.flags, 2, &s.node, &b.node, &b.node, &r.node);
        EXPECT_EQ(r.node.opaque, row.want) << row.source_opaque << row.backdrop_opaque << row.flags;
        soco_composite_GDI_single_full_op(8, kRopCopyPen, row.flags, 2, &s.node, &b.node, &b.node, &r.node);
        EXPECT_EQ(r.node.opaque, row.want) << row.source_opaque << row.backdrop_opaque << row.flags;
        // Full opacity in the last pixel whatever the flag says, which also shows that the raster
        // kernel ran to the end of the span.
        EXPECT_EQ(r.opacity(1), 255u);
    }
    TestNode s(8, 3, 1), b(8, 3, 1), r(8, 3, 1);
    s.node.opaque = true;
    // The same flags with an opaque source set the result's flag in the first row above. Here the
    // overlap is cut out, so an opaque source no longer guarantees an opaque result.
    soco_composite_GDI_single_full_op(8, 0, 7, 1, &s.node, &b.node, &b.node, &r.node);
    EXPECT_FALSE(r.node.opaque) << "the mix without overlap is never flagged opaque";
}

TEST(KernelDispatch, CountZeroWritesFlagsButNoPixel) {
    TestNode s(16, 3, 1), b(16, 3, 1), r(16, 3, 1);
    s.pixel(0, {1, 2, 3}, 100);
    b.pixel(0, {1, 2, 3}, 100);
    // Set beforehand so that the check below can tell a cleared flag from one that was not
    // written.
    r.node.constant_run = true;
    soco_composite_PDF_separable_full_op(16, kScreen, 7, 0, &s.node, &b.node, &b.node, &r.node);
    soco_composite_GDI_single_full_op(16, kRopMergePen, 7, 0, &s.node, &b.node, &b.node, &r.node);
    EXPECT_FALSE(r.node.constant_run);
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(r.get(0, k), 0xA5A5u);
}

// Five colour channels take the pixel's own stride, every colour channel blended on complemented values.
TEST(KernelDispatch, FiveColourChannelsAreBlendedWhole) {
    for (uint32_t depth : {8u, 16u}) {
        const uint32_t max = depth == 8 ? 255 : 65535;
        TestNode s(depth, 5, 3), b(depth, 5, 3), r(depth, 5, 3);
        for (int32_t i = 0; i < 3; ++i) {
            // One channel each for the ends of the range, a middle value and small ones, so that a
            // channel skipped, swapped or blended on uncomplemented values gives another number.
            // Three pixels are used so that a wrong stride shows as well.
            s.pixel(i, {0, max, max / 2, 7, max / 3}, max);
            b.pixel(i, {max, max, 0, 9, max}, max);
        }
        soco_composite_PDF_separable_full_op(depth, kDarken, 7, 3, &s.node, &b.node, &b.node, &r.node);
        for (int32_t i = 0; i < 3; ++i) {
            // Darken of complements keeps the greater stored value, channel by channel.
            EXPECT_EQ(r.colour(i), (std::vector<uint32_t>{max, max, max / 2, 9, max})) << depth << " pixel " << i;
            EXPECT_EQ(r.opacity(i), max);
        }
    }
}

// A forced copy takes the colour from one input, the source for copypen and the backdrop for nop,
// and ignores that input's opacity: 40 becomes 255 below.
TEST(KernelDispatch, ForcedCopiesAreOpaqueFirstUnits) {
    TestNode s(8, 3, 1), b(8, 3, 3), r(8, 3, 3);
    s.pixel(0, {10, 20, 30}, 40);
    // The factor 1u makes the sum unsigned; a plain int32_t inside the braces would be a narrowing
    // conversion, which does not compile.
    for (int32_t i = 0; i < 3; ++i) b.pixel(i, {50 + 1u * i, 60, 70}, 80);
    s.node.constant_run = true;
    soco_composite_GDI_single_full_op_force_opaque(8, kRopCopyPen, 3, &s.node, &b.node, &r.node);
    EXPECT_TRUE(r.node.opaque);
    // The copied source is constant, but the backdrop is not. The result counts as constant only
    // when both are, so all three pixels are written.
    EXPECT_FALSE(r.node.constant_run);
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.colour(i), (std::vector<uint32_t>{10, 20, 30}));
        EXPECT_EQ(r.opacity(i), 255u);
    }
    TestNode s16(16, 4, 2), b16(16, 4, 2), r16(16, 4, 2);
    for (int32_t i = 0; i < 2; ++i) b16.pixel(i, {1, 2, 3, 4 + 1u * i}, 5);
    soco_composite_GDI_single_full_op_force_opaque(16, kRopNop, 2, &s16.node, &b16.node, &r16.node);
    EXPECT_EQ(r16.colour(1), (std::vector<uint32_t>{1, 2, 3, 5}));
    EXPECT_EQ(r16.opacity(1), 65535u);
    EXPECT_EQ(r16.get(1, 4), 0xA5A5u) << "the spare samples of the second unit are not written";
}

}  // namespace

namespace {

// The translucent copy over an opaque backdrop has a loop of its own; it must give the general kernel's pixels, where
// pixels repeat the pixel's before and where they do not.
TEST(KernelDispatch, CopyOverOpaqueEqualsTheGeneralKernel) {
    std::mt19937 random(5);
    for (uint32_t depth : {8u, 16u}) {
        const uint32_t max = depth == 8 ? 255 : 65535;
        std::uniform_int_distribution<uint32_t> value(0, max);
        // The first five are opacities for a constant source. The value 1234 is only a marker for
        // the varying case and is not stored as an opacity, which matters at 8 bits, where it
        // would not fit.
        for (uint32_t as : {0u, 1u, max / 2, max - 1, max, 1234u}) {
            const bool flat = as != 1234;  // the last source varies from pixel to pixel, 0 and max included
            TestNode s(depth, 3, 64), b(depth, 3, 64), fast(depth, 3, 64), general(depth, 3, 64);
            std::vector<uint32_t> source{0, 0, 0, 0}, backdrop{0, 0, 0, max};
            for (int32_t i = 0; i < 64; ++i) {
                // From the sixteenth pixel on, runs of repeats, each new pixel changing one sample.
                if (i < 16 || random() % 3 == 0) {
                    for (uint32_t k = 0; k < 3; ++k) source[k] = value(random), backdrop[k] = value(random);
                    source[3] = flat ? as : (i % 5 == 0 ? 0 : i % 5 == 1 ? max : value(random));
                } else if (random() % 2 == 0) {
                    // A flat source keeps its opacity, hence three samples instead of four. As a
                    // flat source is read from pixel 0 alone, a change made here leaves the inputs
                    // equal to those of the pixel before, which gives the repeats.
                    source[random() % (flat ? 3 : 4)] = value(random);
                } else {
                    backdrop[random() % 3] = value(random);
                }
                s.pixel(i, {source[0], source[1], source[2]}, source[3]);
                b.pixel(i, {backdrop[0], backdrop[1], backdrop[2]}, max);
            }
            s.node.constant_run = flat;
            b.node.opaque = true;
            soco_composite_GDI_single_full_op(depth, kRopCopyPen, 7, 64, &s.node, &b.node, &b.node, &fast.node);
            // Calls the table's kernel directly, past the dispatcher, as the reference. The flags
            // given above keep both regions, but an opaque backdrop leaves no source-only region,
            // so the matching slot has that region dropped.
            soco_rop2_single_list[kernel_slot(kRopCopyPen - 1, false, true, flat, false, 1, depth == 16)](
                64, s.node.pixels(), b.node.pixels(), general.node.pixels());
            for (int32_t i = 0; i < 64; ++i) {
                ASSERT_EQ(fast.colour(i), general.colour(i)) << depth << " as " << as << " pixel " << i;
                ASSERT_EQ(fast.opacity(i), general.opacity(i));
            }
        }
    }
}

}  // namespace

namespace {

// The same copy eight pixels at a time where the processor has the vectors, the rest of the span one by one: spans
// of every length about a group of eight, from moving and constant sources over moving and constant backdrops, give
// the general kernel's bytes.
TEST(KernelDispatch, CopyOverOpaqueInGroupsOfEightEqualsTheGeneralKernel) {
    std::mt19937 random(59);
    for (uint32_t depth : {8u, 16u}) {
        const uint32_t max = depth == 8 ? 255 : 65535;
        std::uniform_int_distribution<uint32_t> value(0, max);
        // Lengths below one group of eight (1 and 7), whole groups (8, 16 and 64), and groups with
        // a rest of 1, 7 and 3 pixels (9, 23 and 67).
        for (int32_t count : {1, 7, 8, 9, 16, 23, 64, 67}) {
            for (uint32_t constants = 0; constants < 4; ++constants) {
                const bool flat_source = constants & 1, flat_backdrop = constants & 2;
                TestNode s(depth, 3, count), b(depth, 3, count), fast(depth, 3, count), general(depth, 3, count);
                for (int32_t i = 0; i < count; ++i) {
                    const uint32_t pick = random() % 4;
                    s.pixel(i, {value(random), value(random), value(random)},
                            pick == 0   ? 0
                            : pick == 1 ? max
                                        : value(random));
                    b.pixel(i, {value(random), value(random), value(random)}, max);
                }
                s.node.constant_run = flat_source;
                b.node.constant_run = flat_backdrop;
                b.node.opaque = true;
                soco_composite_GDI_single_full_op(depth, kRopCopyPen, 7, count, &s.node, &b.node, &b.node, &fast.node);
                // With both inputs constant the dispatcher writes one pixel, so the reference must
                // also stop after one, or the two storages would differ in the pixels left at
                // their fill.
                const int32_t pixels = flat_source && flat_backdrop ? 1 : count;
                soco_rop2_single_list[kernel_slot(kRopCopyPen - 1, false, true, flat_source, flat_backdrop, 1,
                                                  depth == 16)](pixels, s.node.pixels(), b.node.pixels(),
                                                                general.node.pixels());
                // Compares whole storages, so a write outside the expected pixels fails the test
                // as well as a wrong value.
                ASSERT_TRUE(fast.storage == general.storage)
                    << depth << " bits, " << count << " pixels, constants " << constants;
            }
        }
    }
}

}  // namespace

namespace {

// A kernel takes a pixel whose inputs repeat the pixel's before from it. Every kernel of both tables, run over a span
// of repeated and changed pixels, must give the bytes it gives run one pixel at a time, where nothing repeats; and
// in place over its backdrop as well.
TEST(KernelTables, ASpanMatchesItsPixelsRunOneByOne) {
    std::mt19937 random(28);
    constexpr int32_t kCount = 48;
    struct Entry {
        const char* table;
        uint32_t slot;
        SOCO_KernelFn kernel;
    };
    std::vector<Entry> entries;
    for (uint32_t slot = 0; slot < 1024; ++slot) {
        entries.push_back({"raster", slot, soco_rop2_single_list[slot]});
        if (soco_pdfs_single_list[slot] != nullptr) entries.push_back({"blend", slot, soco_pdfs_single_list[slot]});
        // These kernels have no operation to select, so their table is indexed by the slot without
        // its four low bits. The full slot is kept in the entry, so the loop below decodes the
        // remaining bits in one way for all three tables.
        if (slot % 16 == 0) entries.push_back({"no overlap", slot, soco_rop2_single_no_sropd_list[slot >> 4]});
    }
    for (const Entry& entry : entries) {
        const uint32_t slot = entry.slot;
        const SOCO_KernelFn kernel = entry.kernel;
        // Reads the settings back from the slot, so these two lines must change together with
        // kernel_slot. Slot 870 has bit 6 set and bit 7 clear, a moving source over a constant
        // backdrop, and bits 8 and 9 set, which makes 4 * 2 * 2 = 16 bytes a pixel.
        const bool constant_source = ((slot >> 6) & 1) == 0, constant_backdrop = ((slot >> 7) & 1) == 0;
        const size_t bytes = 4 * (((slot >> 8) & 1) + 1) * (((slot >> 9) & 1) ? 2 : 1);
        // Each pixel repeats the one before or changes one byte of it; opacities of 0 and full come up often.
        const auto span = [&](bool constant) {
            std::vector<uint8_t> pixels, pixel(bytes);
            for (uint8_t& byte : pixel) byte = uint8_t(random());
            for (int32_t i = 0; i < (constant ? 1 : kCount); ++i) {
                // Two pixels in three repeat the one before. A change touches a single byte, at 16
                // bits half a sample, so a repeat test that overlooks part of a pixel takes over a
                // stale result.
                if (random() % 3 == 0) {
                    const size_t at = random() % bytes;
                    pixel[at] = random() % 4 == 0 ? uint8_t(random() % 2 ? 0xFF : 0) : uint8_t(random());
                }
                pixels.insert(pixels.end(), pixel.begin(), pixel.end());
            }
            return pixels;
        };
        const std::vector<uint8_t> source = span(constant_source), backdrop = span(constant_backdrop);
        // Both buffers start zeroed, so spare samples that a kernel does not write compare equal.
        std::vector<uint8_t> whole(kCount * bytes), one_by_one(kCount * bytes);
        kernel(kCount, source.data(), backdrop.data(), whole.data());
        for (int32_t i = 0; i < kCount; ++i)
            kernel(1, &source[constant_source ? 0 : i * bytes], &backdrop[constant_backdrop ? 0 : i * bytes],
                   &one_by_one[i * bytes]);
        ASSERT_TRUE(whole == one_by_one) << entry.table << " slot " << slot;
        // In place needs a backdrop as long as the span; a constant one has a single pixel.
        if (constant_backdrop) continue;
        // In place the samples a kernel leaves alone keep the backdrop's, pixel by pixel as well.
        std::vector<uint8_t> in_place = backdrop, in_place_one_by_one = backdrop;
        // The result overwrites the backdrop as the kernel advances, so the previous pixel in this
        // buffer is already a result. A kernel that looked there for the previous backdrop, and
        // not at a copy of its own, would miss repeats or find false ones.
        kernel(kCount, source.data(), in_place.data(), in_place.data());
        for (int32_t i = 0; i < kCount; ++i)
            kernel(1, &source[constant_source ? 0 : i * bytes], &in_place_one_by_one[i * bytes],
                   &in_place_one_by_one[i * bytes]);
        ASSERT_TRUE(in_place == in_place_one_by_one) << entry.table << " slot " << slot << ", in place";
    }
}

}  // namespace

namespace {

// A copy that keeps the source-only region over one opaque backdrop pixel has a loop of its own: it must give the
// general kernel's bytes at both depths and layouts, from constant and moving sources, with opacities of 0, full and
// between and runs of repeated pixels, whatever colour the backdrop has.
TEST(KernelDispatch, KeptCopyOverAFlatOpaqueBackdropEqualsTheGeneralKernel) {
    std::mt19937 random(43);
    constexpr int32_t kCount = 48;
    // Four independent choices, one bit each, so the number printed on failure names the case.
    for (uint32_t bits = 0; bits < 16; ++bits) {
        const bool sixteen = bits & 1, two_units = bits & 2, constant_source = bits & 4, opaque_source = bits & 8;
        const uint32_t depth = sixteen ? 16 : 8, channels = two_units ? 4 : 3, max = sixteen ? 65535 : 255;
        std::uniform_int_distribution<uint32_t> value(0, max);
        TestNode s(depth, channels, kCount), b(depth, channels, 1), fast(depth, channels, kCount),
            general(depth, channels, kCount);
        std::vector<uint32_t> colour(channels);
        uint32_t as = max;
        for (int32_t i = 0; i < kCount; ++i) {
            if (i == 0 || random() % 3 == 0) {
                for (uint32_t& v : colour) v = value(random);
                const uint32_t pick = random() % 4;
                as = opaque_source || pick == 1 ? max : pick == 0 ? 0 : value(random);
            }
            s.pixel(i, colour, as);
        }
        for (uint32_t& v : colour) v = value(random);
        // This test sets no opaque flag on the backdrop; full opacity appears only in its one
        // pixel.
        b.pixel(0, colour, max);
        s.node.constant_run = constant_source;
        s.node.opaque = opaque_source;
        b.node.constant_run = true;
        // With the backdrop opaque, the overlap equals the source's opacity and the source-only
        // region is empty. The result opacity is therefore as, and colour times as divided by as
        // returns the source colour, which is why the backdrop's colour cannot matter.
        soco_composite_GDI_single_full_op(depth, kRopCopyPen, SOCO_REGION_OPERATOR | SOCO_REGION_SOURCE_ONLY, kCount,
                                          &s.node, &b.node, &b.node, &fast.node);
        const uint32_t slot =
            kernel_slot(kRopCopyPen - 1, true, false, constant_source, true, two_units ? 2 : 1, sixteen);
        // The backdrop is constant in every case here, so a constant source makes all inputs
        // constant and the result a single pixel.
        soco_rop2_single_list[slot](constant_source ? 1 : kCount, s.node.pixels(), b.node.pixels(),
                                    general.node.pixels());
        ASSERT_TRUE(fast.storage == general.storage) << "case bits " << bits;
    }
}

}  // namespace

namespace {

// A copy or a no-op with neither region kept, whose colour comes from a constant input, has a loop of its own: it
// must give the general kernel's bytes at both depths and layouts, with the other input constant or moving, and
// opacities of 0, full and between on either side.
TEST(KernelDispatch, FlatColourTakenThroughTheOtherOpacityEqualsTheGeneralKernel) {
    std::mt19937 random(47);
    // Six groups of eight and a rest of three.
    constexpr int32_t kCount = 51;  // groups of eight and a rest
    const uint32_t ops[] = {kRopNop, kRopCopyPen};
    // Bits 0 to 2 choose depth, layout and whether the other input is constant too; bit 3 chooses
    // the operation. Bit 4 asks for a random flat opacity, and without it bit 5 chooses between
    // full and 0.
    for (uint32_t bits = 0; bits < 64; ++bits) {
        const bool sixteen = bits & 1, two_units = bits & 2, other_constant = bits & 4;
        const uint32_t op = ops[(bits >> 3) & 1];
        const uint32_t depth = sixteen ? 16 : 8, channels = two_units ? 4 : 3, max = sixteen ? 65535 : 255;
        std::uniform_int_distribution<uint32_t> value(0, max);
        const auto opacity = [&] {
            const uint32_t pick = random() % 4;
            return pick == 1 ? max : pick == 0 ? 0 : value(random);
        };
        TestNode s(depth, channels, kCount), b(depth, channels, kCount), fast(depth, channels, kCount),
            general(depth, channels, kCount);
        std::vector<uint32_t> colour(channels);
        // The flat input's opacity: 0, full or between, by the case.
        const uint32_t flat_alpha = bits & 16 ? value(random) : bits & 32 ? max : 0;
        for (int32_t i = 0; i < kCount; ++i) {
            for (uint32_t& v : colour) v = value(random);
            // The flat opacity goes into pixel 0, the one read from a constant input: the source
            // for copypen, whose colour is the source's, and the backdrop for nop.
            s.pixel(i, colour, i == 0 && op == kRopCopyPen ? flat_alpha : opacity());
            for (uint32_t& v : colour) v = value(random);
            b.pixel(i, colour, i == 0 && op == kRopNop ? flat_alpha : opacity());
        }
        // The input that supplies the colour is constant in every case; the other follows its bit.
        const bool constant_source = op == kRopCopyPen || other_constant;
        const bool constant_backdrop = op == kRopNop || other_constant;
        s.node.constant_run = constant_source;
        b.node.constant_run = constant_backdrop;
        // With the overlap alone kept, the result opacity is the product of the two opacities, for
        // example 200 * 100 / 255 = 78, while the colour stays that of the flat input.
        soco_composite_GDI_single_full_op(depth, op, SOCO_REGION_OPERATOR, kCount, &s.node, &b.node, &b.node,
                                          &fast.node);
        const uint32_t slot =
            kernel_slot(op - 1, false, false, constant_source, constant_backdrop, two_units ? 2 : 1, sixteen);
        soco_rop2_single_list[slot](constant_source && constant_backdrop ? 1 : kCount, s.node.pixels(), b.node.pixels(),
                                    general.node.pixels());
        ASSERT_TRUE(fast.storage == general.storage) << "case bits " << bits;
    }
}

}  // namespace

namespace {

// A forced copy of one-unit pixels has a loop of its own: at both depths and layouts, from a constant or a moving
// input and by either code, each result pixel is its input's first unit with full opacity, and the samples past the
// first unit stay as they were.
TEST(KernelDispatch, ForcedCopiesOfSpansAreTheirInputsFirstUnits) {
    std::mt19937 random(53);
    constexpr int32_t kCount = 37;
    for (uint32_t bits = 0; bits < 16; ++bits) {
        const bool sixteen = bits & 1, two_units = bits & 2, constant = bits & 4, copy = bits & 8;
        const uint32_t depth = sixteen ? 16 : 8, channels = two_units ? 4 : 3, max = sixteen ? 65535 : 255;
        std::uniform_int_distribution<uint32_t> value(0, max);
        TestNode s(depth, channels, kCount), b(depth, channels, kCount), r(depth, channels, kCount);
        for (int32_t i = 0; i < kCount; ++i)
            for (uint32_t k = 0; k < s.samples(); ++k) s.set(i, k, value(random)), b.set(i, k, value(random));
        // The input whose colour the operation takes. The other input is flagged constant
        // throughout, so this one alone decides whether the result is constant.
        TestNode& from = copy ? s : b;
        from.node.constant_run = constant;
        (copy ? b : s).node.constant_run = true;
        soco_composite_GDI_single_full_op_force_opaque(depth, copy ? kRopCopyPen : kRopNop, kCount, &s.node, &b.node,
                                                       &r.node);
        // Both inputs constant means one result pixel; the pixels after it must keep their fill.
        const int32_t written = constant ? 1 : kCount;
        const uint32_t untouched = sixteen ? 0xA5A5u : 0xA5u;
        for (int32_t i = 0; i < kCount; ++i)
            for (uint32_t k = 0; k < r.samples(); ++k) {
                // The order of the tests matters. In a one-unit pixel sample 3 is the opacity and
                // also passes k < 4, so the last-sample test has to come first. In a two-unit
                // pixel samples 0 to 3 are copied, 4 to 6 keep the fill and 7 is full.
                const uint32_t want = i >= written           ? untouched
                                      : k + 1 == r.samples() ? max
                                      : k < 4                ? from.get(constant ? 0 : i, k)
                                                             : untouched;
                ASSERT_EQ(r.get(i, k), want) << "case bits " << bits << ", pixel " << i << ", sample " << k;
            }
    }
}

}  // namespace

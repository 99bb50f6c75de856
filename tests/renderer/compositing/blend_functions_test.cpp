// The integer blend functions against the PDF formulas in double precision, and the values that pin each flavour.
#include "renderer/compositing/blend_functions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "blend_model.h"
#include "renderer/compositing/arithmetic_ops.h"
#include "renderer/compositing/channel_math.h"

namespace {

using namespace velk::compositing;
using velk::compositing::testing::model_blend;

// Allowed error in last-place units: rounding arithmetic, then the engine's truncating 16-bit arithmetic.
struct Allowance {
    double rounding;
    double truncating;
};
// Lighten, darken and difference just pick or subtract their inputs, so integers give them exactly
// and they get no allowance. Exclusion and soft light combine several inexact steps and get more
// than the single rounding or truncation of the default.
Allowance allowance(uint32_t mode) {
    switch (mode) {
        case kLighten:
        case kDarken:
        case kDifference: return {0, 0};
        case kExclusion: return {1, 2};
        case kSoftLight: return {1.5, 2};
        default: return {0.5, 1};
    }
}

// All 65536 squared pairs would take too long, so a step of 331 gives 198 values and the list
// below adds the critical ones.
std::vector<uint32_t> sixteen_bit_samples() {
    std::vector<uint32_t> values;
    for (uint32_t v = 0; v <= 65535; v += 331) values.push_back(v);
    // The ends, and the neighbours of a quarter and a half, where soft light, overlay and hard
    // light change formula. The step skips 65535, since 331 * 198 is 65538. It does hit 32769, as
    // 331 * 99, so that value merely occurs twice.
    for (uint32_t v : {1u, 2u, 16383u, 16384u, 16385u, 32766u, 32767u, 32768u, 32769u, 65533u, 65534u, 65535u})
        values.push_back(v);
    return values;
}

// Compares each separable mode with the double-precision model on every pair of the given values.
// It keeps the worst error of a mode and reports it once with its pair, so a wrong formula gives
// one message per mode instead of thousands.
template <class Math, class SoftLight>
void expect_near_pdf(double tolerance_of(uint32_t), const std::vector<uint32_t>& values, const char* flavour) {
    for (uint32_t mode = 1; mode <= kSeparableModeCount; ++mode) {
        double worst = 0;
        uint32_t worst_b = 0, worst_s = 0;
        for (uint32_t b : values) {
            for (uint32_t s : values) {
                const uint32_t got = separable_blend<Math, SoftLight>(mode, b, s);
                // A result above the maximum would spill out of its sample, so it ends the run at
                // once, however small the error.
                ASSERT_LE(got, Math::kMax) << flavour << " mode " << mode << " b " << b << " s " << s;
                const double want = Math::kMax * model_blend(mode, double(b) / Math::kMax, double(s) / Math::kMax);
                // The subtraction happens in double because one operand is double; two unsigned
                // operands would wrap when the result falls short.
                const double error = std::fabs(got - want);
                if (error > worst) worst = error, worst_b = b, worst_s = s;
            }
        }
        // The 1e-9 absorbs noise of the model itself. The exact modes need it, since dividing by
        // the maximum and multiplying back need not return precisely the same integer.
        EXPECT_LE(worst, tolerance_of(mode) + 1e-9)
            << flavour << " mode " << mode << " worst at b " << worst_b << " s " << worst_s;
    }
}

std::vector<uint32_t> all_bytes() {
    std::vector<uint32_t> values(256);
    for (uint32_t v = 0; v < 256; ++v) values[v] = v;
    return values;
}

// This and the next function give the two columns of the allowance the plain function shape that
// expect_near_pdf takes.
double rounding_tolerance(uint32_t mode) {
    return allowance(mode).rounding;
}
double truncating_tolerance(uint32_t mode) {
    return allowance(mode).truncating;
}

// Both families share Math8 and differ in soft light alone, so both are held to the rounding
// column, over all 65536 pairs.
TEST(BlendFunctions, EightBitFunctionsOfBothFamiliesMeetThePdfFormulasOnEveryPair) {
    expect_near_pdf<Math8, SoftLightRounded>(rounding_tolerance, all_bytes(), "kernels");
    expect_near_pdf<Math8, SoftLightTruncated>(rounding_tolerance, all_bytes(), "engine");
}

// Here the arithmetic differs too: the engine truncates at 16 bits, so it is measured against the
// wider column.
TEST(BlendFunctions, SixteenBitFunctionsMeetThePdfFormulasOnASampledGrid) {
    expect_near_pdf<Math16Rounding, SoftLightRounded>(rounding_tolerance, sixteen_bit_samples(), "kernels");
    expect_near_pdf<Math16Truncating, SoftLightTruncated>(truncating_tolerance, sixteen_bit_samples(), "engine");
}

// The values that the two soft lights, and the Parts' worked examples, fix where tolerances cannot tell.
TEST(BlendFunctions, WorkedValuesPinEachFlavour) {
    struct Row {
        const char* what;
        // A type-erased call lets one table hold many different template instantiations.
        std::function<uint32_t()> got;
        uint32_t want;
    };
    // Each row is (backdrop, source). For 64 under 129 the exact soft light is 64.75: the kernels
    // give 65 and the engine 64, and both pass the tolerance of 1.5, so just a fixed value can
    // tell them apart. Hard light of 255 and 127 is 2 * 127 = 254, while source 128 takes the
    // other formula and gives 1 over black.
    const Row rows[] = {
        {"kernel soft light, light over backdrop 64, by the root",
         [] { return SoftLightRounded::blend<Math8>(64, 129); }, 65},
        {"engine soft light, light over backdrop 64, by the polynomial",
         [] { return SoftLightTruncated::blend<Math8>(64, 129); }, 64},
        {"engine soft light truncates the dark quotient", [] { return SoftLightTruncated::blend<Math8>(200, 20); },
         164},
        {"engine soft light polynomial", [] { return SoftLightTruncated::blend<Math8>(8, 200); }, 20},
        {"engine soft light root above 64", [] { return SoftLightTruncated::blend<Math8>(65, 255); }, 129},
        {"engine soft light 16, polynomial at 16384",
         [] { return SoftLightTruncated::blend<Math16Truncating>(16384, 65535); }, 32768},
        {"engine soft light 16, root at 16385",
         [] { return SoftLightTruncated::blend<Math16Truncating>(16385, 65535); }, 32768},
        {"kernel soft light (150, 50)", [] { return SoftLightRounded::blend<Math8>(150, 50); }, 112},
        {"kernel soft light (63, 255)", [] { return SoftLightRounded::blend<Math8>(63, 255); }, 126},
        {"kernel soft light (64, 255)", [] { return SoftLightRounded::blend<Math8>(64, 255); }, 128},
        {"kernel soft light (1, 255)", [] { return SoftLightRounded::blend<Math8>(1, 255); }, 3},
        {"kernel soft light (10, 200)", [] { return SoftLightRounded::blend<Math8>(10, 200); }, 24},
        {"kernel soft light (200, 255)", [] { return SoftLightRounded::blend<Math8>(200, 255); }, 226},
        {"kernel soft light 16 (16384, 65535)", [] { return SoftLightRounded::blend<Math16Rounding>(16384, 65535); },
         32768},
        {"kernel soft light 16 (16383, 32768)", [] { return SoftLightRounded::blend<Math16Rounding>(16383, 32768); },
         16383},
        {"hard light threshold", [] { return HardLight::blend<Math8>(255, 127); }, 254},
        {"hard light above half", [] { return HardLight::blend<Math8>(0, 128); }, 1},
        {"overlay", [] { return Overlay::blend<Math8>(200, 0); }, 145},
        {"engine overlay at 127", [] { return Overlay::blend<Math8>(127, 200); }, 199},
        {"colour dodge of black stays black under white", [] { return ColorDodge::blend<Math8>(0, 255); }, 0},
        {"colour dodge from the table", [] { return ColorDodge::blend<Math8>(127, 127); }, 253},
        {"engine colour dodge 16", [] { return ColorDodge::blend<Math16Truncating>(1, 65533); }, 32767},
        {"engine colour burn 16", [] { return ColorBurn::blend<Math16Truncating>(65534, 2); }, 32767},
        {"colour burn of white stays white under black", [] { return ColorBurn::blend<Math8>(255, 0); }, 255},
        {"colour burn from the table", [] { return ColorBurn::blend<Math8>(221, 85); }, 153},
        {"colour burn under white leaves the backdrop, 16",
         [] { return ColorBurn::blend<Math16Rounding>(40000, 65535); }, 40000},
        {"colour dodge under black leaves the backdrop, 16", [] { return ColorDodge::blend<Math16Rounding>(65534, 0); },
         65534},
        {"exclusion 100, 100", [] { return Exclusion::blend<Math8>(100, 100); }, 122},
        {"kernel screen 16", [] { return Screen::blend<Math16Rounding>(32768, 32768); }, 49152},
        {"engine screen 16", [] { return Screen::blend<Math16Truncating>(32768, 32768); }, 49152},
        {"engine multiply 16 truncates", [] { return Multiply::blend<Math16Truncating>(32768, 32768); }, 16384},
    };
    for (const Row& row : rows) EXPECT_EQ(row.got(), row.want) << row.what;
}

// The root is the floor of sqrt(b * 65536), which puts it on the 16-bit scale: b = 16384 gives
// 32768. The loop starts there because soft light takes the root from a quarter upwards.
TEST(BlendFunctions, KernelSquareRootIsExactOverTheRootBranch) {
    for (uint32_t b = 16384; b <= 65535; ++b) {
        const uint32_t root = sqrt16_high_seed(b);
        ASSERT_LE(uint64_t{root} * root, uint64_t{b} << 16) << b;
        // For b = 65535 the root is 65535, and the square of root + 1 is 2^32, which no longer
        // fits 32 bits; hence the 64-bit operands.
        ASSERT_GT(uint64_t{root + 1} * (root + 1), uint64_t{b} << 16) << b;
    }
}

TEST(ArithmeticOps, SixteenBitEdgeValues) {
    struct Row {
        uint32_t op, s, b, want;
    };
    // Zero over zero is 0, but any other source over zero, or a quotient above one, saturates. The
    // root rows pin one particular approximation: a plain floor would miss 32767 for 16383, and
    // rounding to nearest would turn 4087 for 255 into 4088.
    const Row rows[] = {
        {kArithQuotient, 0, 0, 0},
        {kArithQuotient, 1, 0, 65535},
        {kArithQuotient, 40000, 20000, 65535},
        {kArithQuotient, 20000, 40000, 32767},
        {kArithSquareRoot, 0, 1, 256},
        {kArithSquareRoot, 0, 2, 362},
        {kArithSquareRoot, 0, 255, 4087},
        {kArithSquareRoot, 0, 256, 4096},
        {kArithSquareRoot, 0, 16383, 32767},
        {kArithSquareRoot, 0, 16384, 32768},
        {kArithSquareRoot, 0, 65535, 65535},
        {kArithProduct, 32768, 32768, 16384},
        {kArithCompare, 7, 7, 65535},
        {kArithClippedDifference, 1, 2, 0},
        {kArithSum, 40000, 40000, 65535},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(arithmetic_value<Math16Truncating>(row.op, row.s, row.b), row.want)
            << "op " << row.op << " s " << row.s << " b " << row.b;
    }
}

// At 8 bits results go to the nearest integer: the root of 2 is sqrt(2 * 255) = 22.58, hence 23.
// The squared backdrop ignores the source, so the 3 plays no part and 128 * 128 / 255 gives 64.
TEST(ArithmeticOps, EightBitTablesAndRounding) {
    EXPECT_EQ(arithmetic_value<Math8>(kArithSquareRoot, 0, 2), 23u);
    EXPECT_EQ(arithmetic_value<Math8>(kArithSquareRoot, 0, 255), 255u);
    EXPECT_EQ(arithmetic_value<Math8>(kArithQuotient, 0, 0), 0u);
    EXPECT_EQ(arithmetic_value<Math8>(kArithQuotient, 9, 0), 255u);
    EXPECT_EQ(arithmetic_value<Math8>(kArithQuotient, 51, 85), 153u);
    EXPECT_EQ(arithmetic_value<Math8>(kArithProduct, 128, 128), 64u);
    EXPECT_EQ(arithmetic_value<Math8>(kArithBackdropSquared, 3, 128), 64u);
}

}  // namespace

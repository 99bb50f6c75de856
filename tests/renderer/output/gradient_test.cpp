#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "display_list/fills.h"
#include "display_list/levels.h"
#include "output_fixture.h"
#include "renderer/format_code.h"
#include "renderer/output/fills/gradient_writer.h"
#include "renderer/output/fills/segment_samples.h"
#include "renderer/output/halftone/packer.h"
#include "renderer/output/instruction_sets.h"
#include "support/cut_runs.h"

namespace {

using namespace output_test;

constexpr uint32_t kAdd = GBC_MODEL_ADDITIVE;
constexpr uint32_t kSub = GBC_MODEL_SUBTRACTIVE;

// A blend fill with its stop records after it, a stride apart, each followed by its slopes.
template <class Fill>
struct Blend {
    std::vector<uint64_t> memory;
    Fill* fill;
    VELK_FillHandle handle{};
    VELK_ObjectLevel object{};
    SO_ActiveLevel level{};

    struct Stop {
        std::vector<uint16_t> values;
        int opacity;  // -1 for none
        double position;
        std::vector<double> slopes;  // colour channels, then opacity
    };

    Blend(const std::vector<Stop>& stops, int bits, uint32_t rounding, uint32_t extend) {
        const uint32_t channels = static_cast<uint32_t>(stops[0].values.size() + (stops[0].opacity >= 0));
        const uint32_t stride = velk::stop_stride(channels);
        memory.assign((sizeof(Fill) + stride * stops.size()) / 8 + 1, 0);
        fill = reinterpret_cast<Fill*>(memory.data());
        fill->head.type = velk::type_of<Fill>();
        fill->stop_stride = stride;
        fill->rounding = rounding;
        fill->extend = extend;
        fill->first_stop = velk::stops_after(fill);
        for (size_t s = 0; s < stops.size(); ++s) {
            auto* stop = reinterpret_cast<VELK_BlendStop*>(reinterpret_cast<uint8_t*>(fill->first_stop) + s * stride);
            stop->next = s + 1 < stops.size()
                             ? reinterpret_cast<VELK_BlendStop*>(reinterpret_cast<uint8_t*>(stop) + stride)
                             : nullptr;
            stop->position = stops[s].position;
            stop->colour.bits = static_cast<uint8_t>(bits);
            stop->colour.channels = static_cast<uint16_t>(channels);
            stop->colour.has_opacity = stops[s].opacity >= 0;
            stop->colour.opacity = static_cast<uint16_t>(stops[s].opacity >= 0 ? stops[s].opacity : 0);
            for (size_t c = 0; c < stops[s].values.size(); ++c) stop->colour.values[c] = stops[s].values[c];
            for (size_t c = 0; c < stops[s].slopes.size(); ++c) velk::stop_slopes(stop)[c] = stops[s].slopes[c];
        }
        handle.kind = velk::FillKind::object;
        handle.object = &fill->head;
        handle.planes_clear = 15;
        object.fill = &handle;
        level.level = &object;
        level.fill = &handle;
        level.format = format(8, 3, false, kAdd);
    }
};

// The single segment's channels at t by the extend and rounding rules, computed afresh for each pixel.
std::vector<int> linear_oracle(double t, uint32_t extend, uint32_t rounding, const std::vector<double>& values,
                               const std::vector<double>& slopes, bool* none) {
    *none = false;
    auto fold = [](double v) {
        const double whole = std::floor(v);
        return std::fmod(whole, 2.0) != 0 ? 1 - (v - whole) : v - whole;
    };
    if (t < 0 || t > 1) {
        switch (extend) {
            case 0: *none = true; return {0, 0, 0};
            case 1: t = t < 0 ? 0 : 1; break;
            case 2: t = fold(t < 0 ? -t : t); break;
            case 3: t -= std::floor(t); break;
            default: break;  // the one segment runs on
        }
    }
    std::vector<int> result;
    for (size_t c = 0; c < values.size(); ++c) {
        double base = values[c];
        if (rounding == 0) base += 0.5;
        if (rounding == 2 && slopes[c] < 0) base += 1;
        const double v = std::trunc(base + t * slopes[c]);
        result.push_back(v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v));
    }
    return result;
}

TEST(LinearBlends, ClosedFormForEveryExtendAndRounding) {
    const std::vector<double> values = {0, 200, 100}, slopes = {256, -128, 64};
    for (uint32_t extend = 0; extend <= 4; ++extend) {
        for (uint32_t rounding = 0; rounding <= 2; ++rounding) {
            Blend<VELK_LinearBlendFill> blend({{{0, 200, 100}, -1, 0, {256, -128, 64, 0}}}, 8, rounding, extend);
            blend.fill->matrix.a = 1.0 / 32;  // dt/dx
            blend.fill->matrix.e = -0.5;      // t at x = 0
            Instance instance(format(8, 3, false, kAdd), format(8, 3, false, kAdd));
            Buffers out({3}, 3 * 96);
            ASSERT_TRUE(SOUT_output_from_linear_blend[SOUT_LAYOUT_RGB](instance.slot(), &blend.level, 0, 96, &out.out));
            for (int x = 0; x < 96; ++x) {
                bool none = false;
                const std::vector<int> expected =
                    linear_oracle(-0.5 + x / 32.0, extend, rounding, values, slopes, &none);
                const std::vector<int> actual = {out[0][3 * x], out[0][3 * x + 1], out[0][3 * x + 2]};
                ASSERT_EQ(actual, expected) << "extend " << extend << " rounding " << rounding << " x " << x;
            }
        }
    }
}

TEST(LinearBlends, DepthConversionStaysInTheFill) {
    Blend<VELK_LinearBlendFill> blend({{{0}, -1, 0, {255, 0}}}, 8, 0, 1);
    blend.fill->matrix.a = 1.0 / 4;
    Instance instance(format(16, 1, false, kAdd), format(16, 1, false, kAdd));
    Buffers first({1}, 16), second({1}, 16);
    ASSERT_TRUE(SOUT_output_from_linear_blend[128 + SOUT_LAYOUT_L](instance.slot(), &blend.level, 0, 5, &first.out));
    const VELK_BlendStop* stop = blend.fill->first_stop;
    EXPECT_EQ(stop->colour.bits, 16);
    EXPECT_EQ(velk::stop_slopes(stop)[0], 65535);
    EXPECT_EQ(words<uint16_t>(first[0], 5)[4], 65535);  // t = 1
    ASSERT_TRUE(SOUT_output_from_linear_blend[128 + SOUT_LAYOUT_L](instance.slot(), &blend.level, 0, 5, &second.out));
    EXPECT_EQ(first[0], second[0]);
    EXPECT_EQ(velk::stop_slopes(stop)[0], 65535);
}

TEST(LinearBlends, OneChannelStopsAndConstantRuns) {
    Blend<VELK_LinearBlendFill> blend({{{200}, 128, 0, {0, 0}}}, 8, 1, 1);
    Instance instance(format(8, 3, true, kAdd), format(8, 3, true, kAdd));
    Buffers rgba({4}, 16);
    ASSERT_TRUE(SOUT_output_from_linear_blend[SOUT_LAYOUT_RGBA](instance.slot(), &blend.level, 0, 2, &rgba.out));
    EXPECT_EQ(std::vector<uint8_t>(rgba[0].begin(), rgba[0].begin() + 8),
              (std::vector<uint8_t>{200, 200, 200, 128, 200, 200, 200, 128}));
    Instance cmyka(format(8, 4, true, kSub), format(8, 4, true, kSub));
    Buffers split({4, 1}, 512);
    ASSERT_TRUE(SOUT_output_from_linear_blend[SOUT_LAYOUT_CMYKA](cmyka.slot(), &blend.level, 0, 100, &split.out));
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(split[0][4 * i + 3], 200);
        EXPECT_EQ(split[1][i], 128);
    }
    EXPECT_EQ(split[1][100], 0xA5);
    // The opacity of an opacity-only output is the stop's opacity, full for a colour stop without one.
    Blend<VELK_LinearBlendFill> rgb({{{1, 2, 3}, -1, 0, {0, 0, 0, 0}}}, 8, 1, 1);
    Instance alpha(format(8, 0, true, kAdd), format(8, 0, true, kAdd));
    Buffers a({1}, 4);
    ASSERT_TRUE(SOUT_output_from_linear_blend[SOUT_LAYOUT_ALPHA](alpha.slot(), &rgb.level, 0, 1, &a.out));
    EXPECT_EQ(a[0][0], 255);
}

// The blend layouts, each over a pixel without segment (extend 0 before the start) and one at the first stop: padded
// grey and n-channel pixels are zero between colour and opacity, padded CMYK leaves its three spare samples alone.
TEST(LinearBlends, LayoutsWithAndWithoutSegment) {
    struct Case {
        const char* name;
        uint16_t code;
        std::vector<uint16_t> values;
        int opacity;
        std::vector<int> buffers;
        bool padded;
        std::vector<std::vector<uint8_t>> expected;  // per buffer, pixels 0 and 1
    };
    const uint8_t U = 0xA5;
    const std::vector<Case> cases = {
        {"la", 3, {80}, 90, {2}, false, {{0, 0, 80, 90}}},
        {"la padded", 3, {80}, 90, {2}, true, {{0, 0, 0, 0, 80, 0, 0, 90}}},
        {"cmyka padded", 25, {1, 2, 3, 4}, 5, {5}, true, {{0, 0, 0, 0, U, U, U, 0, 1, 2, 3, 4, U, U, U, 5}}},
        {"cmyka split", 25, {1, 2, 3, 4}, 5, {4, 1}, false, {{0, 0, 0, 0, 1, 2, 3, 4}, {0, 5}}},
        {"nchannel padded", 10, {1, 2, 3, 4, 5}, -1, {5}, true, {{0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0}}},
        {"nchannel_op padded", 5, {7, 8}, 9, {3}, true, {{0, 0, 0, 0, 7, 8, 0, 9}}},
        {"nchannel_op", 5, {7, 8}, 9, {3}, false, {{0, 0, 0, 7, 8, 9}}},
        {"nchannel over 2 + 1", 22, {1, 2, 3}, -1, {2, 1}, false, {{0, 0, 1, 2}, {0, 3}}},
    };
    for (const Case& c : cases) {
        std::vector<double> slopes(c.values.size() + 1, 0.0);
        Blend<VELK_LinearBlendFill> blend({{c.values, c.opacity, 0, slopes}}, 8, 1, 0);
        blend.fill->matrix.a = 1;
        blend.fill->matrix.e = -1;
        Instance instance(format(8, 4, true, kSub), format(8, 4, true, kSub));
        Buffers out(c.buffers, 16);
        out.out.pad_to_four = c.padded;
        ASSERT_TRUE(SOUT_output_from_linear_blend[c.code](instance.slot(), &blend.level, 0, 2, &out.out)) << c.name;
        for (size_t b = 0; b < c.expected.size(); ++b) {
            const auto& want = c.expected[b];
            EXPECT_EQ(std::vector<uint8_t>(out[b].begin(), out[b].begin() + static_cast<ptrdiff_t>(want.size())), want)
                << c.name << " buffer " << b;
        }
    }
}

TEST(RadialBlends, ConcentricCirclesAndDegenerateInput) {
    // Centres together, end radius 64: t is the distance over 64.
    Blend<VELK_RadialBlendFill> blend({{{0}, -1, 0, {256, 0}}}, 8, 1, 2);
    blend.fill->matrix = {1, 0, 0, 1, 0, 0};
    blend.fill->discriminant = -64.0 * 64.0;
    blend.fill->inverse = 1 / (2 * blend.fill->discriminant);
    Instance instance(format(8, 1, false, kAdd), format(8, 1, false, kAdd));
    Buffers out({1}, 256);
    ASSERT_TRUE(SOUT_output_from_radial_blend[SOUT_LAYOUT_L](instance.slot(), &blend.level, 0, 129, &out.out));
    EXPECT_EQ(out[0][0], 0);
    EXPECT_EQ(out[0][32], 128);  // t = 0.5
    EXPECT_EQ(out[0][64], 255);  // t = 1, clamped
    EXPECT_EQ(out[0][96], 128);  // reflected to 0.5
    EXPECT_EQ(out[0][128], 0);   // reflected to 0
    // A zero radius and huge coordinates give defined pixels in every extend mode.
    for (uint32_t extend = 0; extend <= 5; ++extend) {
        Blend<VELK_RadialBlendFill> bad({{{9}, -1, 0, {1e300, 0}}}, 8, 0, extend);
        bad.fill->matrix = {1e300, 0, 0, 1, -1e300, 0};
        bad.fill->distance = 0;
        Buffers any({1}, 16);
        ASSERT_TRUE(SOUT_output_from_radial_blend[SOUT_LAYOUT_L](instance.slot(), &bad.level, -3, 8, &any.out));
    }
}

// The focal point on the end circle: t = C / (2 h px) in front of it, and just past the end (1.01 in single
// precision) behind it, which each extend mode folds its own way.
TEST(RadialBlends, FocusOnTheEndCircle) {
    struct Case {
        uint32_t extend;
        int behind;  // the pixel at px = -1
    };
    // One segment from 0 rising by 200; truncated.
    for (const Case c : {Case{0, 0}, Case{1, 200}, Case{2, 198}, Case{3, 1}, Case{4, 201}}) {
        Blend<VELK_RadialBlendFill> blend({{{0}, -1, 0, {200, 0}}}, 8, 1, c.extend);
        blend.fill->matrix = {1, 0, 0, 1, 0, 0};
        blend.fill->distance = 1;
        blend.fill->discriminant = 0;
        blend.fill->inverse = 0;
        blend.fill->linear = -2;
        Instance instance(format(8, 1, false, kAdd), format(8, 1, false, kAdd));
        Buffers out({1}, 8);
        ASSERT_TRUE(SOUT_output_from_radial_blend[SOUT_LAYOUT_L](instance.slot(), &blend.level, -1, 3, &out.out));
        EXPECT_EQ(out[0][0], c.behind) << "extend " << c.extend;
        EXPECT_EQ(out[0][1], 0) << "the focal point takes t = 0";
        EXPECT_EQ(out[0][2], 100) << "t = 0.5";
    }
}

// A focal point outside the end circle: a point on the cone takes the smaller root; behind the focal point both
// roots are negative and the pixel takes the end of the blend, which no extend mode folds.
TEST(RadialBlends, FocusOutsideTheEndCircle) {
    // Centres 2 apart, end radius sqrt 2: A = 2. Blend space is device space over 4, a quarter up.
    Blend<VELK_RadialBlendFill> blend({{{0}, -1, 0, {200, 0}}}, 8, 1, 0);
    blend.fill->matrix = {0.25, 0, 0, 1, 0, 0.25};
    blend.fill->distance = 2;
    blend.fill->discriminant = 2;
    blend.fill->inverse = 0.25;
    blend.fill->linear = -2 * 0.25 * 2;
    Instance instance(format(8, 1, false, kAdd), format(8, 1, false, kAdd));
    Buffers out({1}, 8);
    ASSERT_TRUE(SOUT_output_from_radial_blend[SOUT_LAYOUT_L](instance.slot(), &blend.level, -3, 7, &out.out));
    EXPECT_EQ(out[0][0], 200) << "roots -1.25 and -0.25 give t = 1";
    EXPECT_EQ(out[0][6], 50) << "roots 0.25 and 1.25 give t = 0.25";
}

// Stops that share a position: t on the position belongs to the segment that ends there, t past it to the last of
// them; a run that walks back from the later segment finds the same ones.
TEST(LinearBlends, CoincidentStopsInEitherDirection) {
    const std::vector<Blend<VELK_LinearBlendFill>::Stop> stops = {
        {{0}, -1, 0, {60, 0}}, {{200}, -1, 0.5, {0, 0}}, {{50}, -1, 0.5, {0, 0}}};
    Instance instance(format(8, 1, false, kAdd), format(8, 1, false, kAdd));
    for (const double step : {1.0 / 1024, -1.0 / 1024}) {
        Blend<VELK_LinearBlendFill> blend(stops, 8, 1, 1);
        blend.fill->matrix.a = step;
        blend.fill->matrix.e = step > 0 ? 0.5 : 0.5 + 1.0 / 1024;
        Buffers out({1}, 4);
        ASSERT_TRUE(SOUT_output_from_linear_blend[SOUT_LAYOUT_L](instance.slot(), &blend.level, 0, 2, &out.out));
        const int at_half = step > 0 ? 0 : 1;
        EXPECT_EQ(out[0][at_half], 30) << step;  // the first segment at 0.5
        EXPECT_EQ(out[0][1 - at_half], 50) << step;
    }
}

// Rounding that lifts a falling channel at the start of its segment stays within range, and 16-bit stops drawn at
// 8 bits lose their low byte while their slopes take 255/65536.
TEST(LinearBlends, RoundingAndNarrowingStops) {
    Instance instance(format(8, 1, false, kAdd), format(8, 1, false, kAdd));
    Blend<VELK_LinearBlendFill> falling({{{255}, -1, 0, {-10, 0}}, {{100}, -1, 0.5, {-10, 0}}}, 8, 2, 1);
    falling.fill->matrix.a = 0.5;
    Buffers out({1}, 4);
    ASSERT_TRUE(SOUT_output_from_linear_blend[SOUT_LAYOUT_L](instance.slot(), &falling.level, 0, 3, &out.out));
    EXPECT_EQ(out[0][0], 255);  // 255 + 1, held
    EXPECT_EQ(out[0][1], 251);  // t = 0.5 ends the first segment: 256 - 5
    EXPECT_EQ(out[0][2], 96);   // t = 1: 101 - 5
    Blend<VELK_LinearBlendFill> deep({{{0x1234}, 0xABCD, 0, {65536, 0}}}, 16, 1, 1);
    Buffers bytes({1}, 4);
    ASSERT_TRUE(SOUT_output_from_linear_blend[SOUT_LAYOUT_L](instance.slot(), &deep.level, 0, 1, &bytes.out));
    const VELK_BlendStop* stop = deep.fill->first_stop;
    EXPECT_EQ(stop->colour.bits, 8);
    EXPECT_EQ(stop->colour.values[0], 0x12);
    EXPECT_EQ(stop->colour.opacity, 0xAB);
    EXPECT_EQ(velk::stop_slopes(stop)[0], 255);
}

struct Ramp {
    VELK_RampFill fill{};
    VELK_FillHandle handle{};
    VELK_ObjectLevel object{};
    SO_ActiveLevel level{};

    Ramp(std::vector<uint16_t> values, int bits) {
        fill.head.type = velk::FillType::ramp;
        fill.base.bits = static_cast<uint8_t>(bits);
        fill.base.channels = static_cast<uint16_t>(values.size());
        for (size_t c = 0; c < values.size(); ++c) fill.base.values[c] = values[c];
        handle.kind = velk::FillKind::object;
        handle.object = &fill.head;
        object.fill = &handle;
        level.level = &object;
        level.fill = &handle;
        level.format = format(8, 3, false, kAdd);
    }
};

TEST(Ramps, FloorClampAndDepths) {
    Instance instance(format(8, 3, false, kAdd), format(8, 3, false, kAdd));
    Ramp ramp({10, 100, 255}, 8);
    ramp.fill.x_gradient[0] = 1.0f;
    ramp.fill.x_gradient[2] = 0.25f;
    Buffers out({3}, 3 * 40);
    ASSERT_TRUE(SOUT_output_from_ramp[SOUT_LAYOUT_RGB](instance.slot(), &ramp.level, -20, 23, &out.out));
    EXPECT_EQ(out[0][0], 0);             // x = -20: floor(-10), held at 0
    EXPECT_EQ(out[0][3 * 20], 10);       // x = 0
    EXPECT_EQ(out[0][3 * 22], 12);       // x = 2
    EXPECT_EQ(out[0][3 * 20 + 1], 100);  // a channel that does not vary
    EXPECT_EQ(out[0][3 * 22 + 2], 255);  // 255.5 floors to 255
    EXPECT_EQ(out[0][3 * 0 + 2], 250);   // 255 - 5

    // A 16-bit colour read by an 8-bit writer is scaled, not changed.
    Ramp deep({65535, 32768, 256}, 16);
    Buffers bytes({3}, 8);
    ASSERT_TRUE(SOUT_output_from_ramp[SOUT_LAYOUT_RGB](instance.slot(), &deep.level, 0, 1, &bytes.out));
    EXPECT_EQ(std::vector<uint8_t>(bytes[0].begin(), bytes[0].begin() + 3), (std::vector<uint8_t>{255, 128, 1}));
    EXPECT_EQ(deep.fill.base.bits, 16);

    // A 4-bit colour is raised once, gradients too, and later runs give the same pixels.
    Ramp shallow({10, 0, 0}, 4);
    shallow.fill.x_gradient[0] = 0.5f;
    Buffers a({3}, 30), b({3}, 30);
    ASSERT_TRUE(SOUT_output_from_ramp[SOUT_LAYOUT_RGB](instance.slot(), &shallow.level, 0, 8, &a.out));
    EXPECT_EQ(shallow.fill.base.bits, 8);
    EXPECT_EQ(shallow.fill.x_gradient[0], 8.0f);
    ASSERT_TRUE(SOUT_output_from_ramp[SOUT_LAYOUT_RGB](instance.slot(), &shallow.level, 0, 8, &b.out));
    EXPECT_EQ(a[0], b[0]);

    // A grey ramp through CMYK: K alone carries the grey.
    Ramp grey({200}, 8);
    Instance cmyk(format(8, 4, false, kSub), format(8, 4, false, kSub));
    Buffers four({4}, 8);
    ASSERT_TRUE(SOUT_output_from_ramp[SOUT_LAYOUT_CMYK](cmyk.slot(), &grey.level, 0, 2, &four.out));
    EXPECT_EQ(std::vector<uint8_t>(four[0].begin(), four[0].begin() + 8),
              (std::vector<uint8_t>{0, 0, 0, 200, 0, 0, 0, 200}));
}

// Every ramp layout: which value and gradient slot feeds each sample, and which samples a padded pixel leaves.
TEST(Ramps, EveryLayoutTakesItsSlots) {
    struct Case {
        const char* name;
        uint16_t code;
        std::vector<uint16_t> values;
        int opacity;  // -1: none
        uint32_t model;
        int varying_slot;  // x gradient 1 in this slot, or -1
        int buffers;       // 1, or 2 with a null second buffer
        bool padded;
        std::vector<uint8_t> first_two;  // the bytes of pixels 0 and 1
    };
    const uint8_t U = 0xA5;  // untouched
    const std::vector<Case> cases = {
        {"2ch", 4, {10, 20}, -1, kAdd, 1, 1, false, {10, 20, 10, 21}},
        {"2ch_a", 5, {10, 20}, 99, kAdd, 2, 1, false, {10, 20, 99, 10, 20, 100}},
        {"2ch_a padded", 5, {10, 20}, 99, kAdd, 2, 1, true, {10, 20, U, 99, 10, 20, U, 100}},
        {"1ch_a padded", 19, {30}, 77, kSub, 1, 1, true, {30, U, U, 77, 30, U, U, 78}},
        {"5ch", 10, {1, 2, 3, 4, 5}, -1, kSub, 4, 1, false, {1, 2, 3, 4, 5, 1, 2, 3, 4, 6}},
        {"rgba from grey", 7, {40}, 60, kAdd, 1, 1, false, {40, 40, 40, 60, 40, 40, 40, 61}},
        {"cmyka from grey", 25, {40}, 60, kSub, 0, 2, false, {0, 0, 0, 40, 60, 0, 0, 0, 41, 60}},
        {"cmyka padded", 25, {1, 2, 3, 4}, 9, kSub, 4, 1, true, {1, 2, 3, 4, U, U, U, 9, 1, 2, 3, 4, U, U, U, 10}},
        {"la of RGB, no opacity", 3, {255, 0, 0}, -1, kAdd, -1, 1, false, {54, 255, 54, 255}},
        {"l of CMYK", 2, {0, 0, 0, 200}, -1, kSub, 3, 1, false, {55, 54}},
        {"d of CMYK", 18, {0, 0, 0, 200}, -1, kSub, 3, 1, false, {200, 201}},
        {"d of RGB", 18, {255, 255, 255}, -1, kAdd, -1, 1, false, {0, 0}},
        {"alpha of RGB, no opacity", 1, {1, 2, 3}, -1, kAdd, -1, 1, false, {255, 255}},
    };
    for (const Case& c : cases) {
        Ramp ramp(c.values, 8);
        if (c.opacity >= 0) {
            ramp.fill.base.has_opacity = 1;
            ramp.fill.base.opacity = static_cast<uint16_t>(c.opacity);
            ramp.fill.base.channels = static_cast<uint16_t>(ramp.fill.base.channels + 1);
        }
        if (c.varying_slot >= 0) ramp.fill.x_gradient[c.varying_slot] = 1.0f;
        ramp.level.format.model = c.model;
        Instance instance(format(8, 4, true, c.model), format(8, 4, true, c.model));
        Buffers out(c.buffers == 2 ? std::vector<int>{4, 1} : std::vector<int>{5}, 32);
        if (c.buffers == 2) out.descriptors[1].data = nullptr;
        out.out.pad_to_four = c.padded;
        ASSERT_TRUE(SOUT_output_from_ramp[c.code](instance.slot(), &ramp.level, 0, 2, &out.out)) << c.name;
        EXPECT_EQ(std::vector<uint8_t>(out[0].begin(), out[0].begin() + static_cast<ptrdiff_t>(c.first_two.size())),
                  c.first_two)
            << c.name;
    }
    // At 16 bits, a padded CMYK pixel with opacity leaves a second buffer alone.
    Ramp cmyka({1, 2, 3, 4}, 8);
    cmyka.fill.base.has_opacity = 1;
    cmyka.fill.base.opacity = 9;
    cmyka.fill.base.channels = 5;
    Instance wide(format(16, 4, true, kSub), format(16, 4, true, kSub));
    Buffers node({4, 1}, 32);
    node.out.pad_to_four = true;
    ASSERT_TRUE(SOUT_output_from_ramp[128 + SOUT_LAYOUT_CMYKA](wide.slot(), &cmyka.level, 0, 1, &node.out));
    EXPECT_EQ(words<uint16_t>(node[0], 8), (std::vector<uint16_t>{257, 514, 771, 1028, 0xA5A5, 0xA5A5, 0xA5A5, 2313}));
    EXPECT_EQ(node[1], std::vector<uint8_t>(32, 0xA5));
}

// A packed ramp is the contone ramp screened: the same bytes as the 8-bit writer followed by the packer.
TEST(Ramps, PackedEqualsContoneThenPacker) {
    Ramp ramp({30, 100, 160, 250}, 8);
    ramp.fill.x_gradient[0] = 3.5f;
    ramp.fill.x_gradient[3] = -1.25f;
    ramp.level.format.model = kSub;
    for (const uint16_t code : {uint16_t{32 + 8}, uint16_t{32 + SOUT_LAYOUT_CMYK}}) {
        Instance instance(format(1, 4, false, kSub), format(8, 4, false, kSub));
        instance.ticket.plane_stride = 64;
        Buffers packed({4}, 256, 0x3C), expected({4}, 256, 0x3C), contone({4}, 4 * 40);
        ASSERT_TRUE(SOUT_output_from_ramp[code](instance.slot(), &ramp.level, 5, 37, &packed.out));
        ASSERT_TRUE(SOUT_output_from_ramp[SOUT_LAYOUT_CMYK](instance.slot(), &ramp.level, 5, 37, &contone.out));
        const uint8_t tag = 0, digireg = 15;
        sout_pack_8_to_1bpp_and_insert(instance.get(), contone[0].data(), 37, &expected.out, &tag, &digireg, 5, 4,
                                       false, true, true, false);
        EXPECT_EQ(packed[0], expected[0]) << code;
    }
}

TEST(FillTables, FilledEntries) {
    auto filled = [](const auto& table) {
        int n = 0;
        for (auto writer : table) n += writer != nullptr;
        return n;
    };
    EXPECT_EQ(filled(SOUT_output_from_white), 140);
    EXPECT_EQ(std::count(SOUT_output_from_white.begin(), SOUT_output_from_white.end(), &SOUT_output_nothing), 21);
    EXPECT_EQ(filled(SOUT_output_from_flat), 64);
    EXPECT_EQ(filled(SOUT_output_from_radial_blend), 64);
    EXPECT_EQ(filled(SOUT_output_from_linear_blend), 64);
    EXPECT_EQ(filled(SOUT_output_from_ramp), 47);
    EXPECT_EQ(filled(SOUT_output_from_delayed_context), 50);
}

TEST(Ramps, TableHoles) {
    EXPECT_EQ(SOUT_output_from_ramp[11], nullptr);  // five channels with opacity
    EXPECT_EQ(SOUT_output_from_ramp[17], nullptr);
    EXPECT_NE(SOUT_output_from_ramp[40], nullptr);  // packed CMYK at the additive code
    EXPECT_EQ(SOUT_output_from_radial_blend[40], nullptr);
    EXPECT_EQ(SOUT_output_from_flat[34], nullptr);  // no packed grey flat writer: it is composited
}

// The host paints the fill; the writers place its pixels.
struct Delayed {
    VELK_DelayedContextFill fill{};
    VELK_FillHandle handle{};
    VELK_ObjectLevel object{};
    SO_ActiveLevel level{};
    static inline int components = 0;
    static inline bool succeed = true;

    Delayed() {
        fill.head.type = velk::FillType::delayed_context;
        fill.render = [](void*, GOP_DelayedParameters*, uint32_t, int32_t x, int32_t, uint32_t count, uint32_t,
                         uint8_t* buffer, size_t, size_t*, uint8_t*, int64_t, size_t*) {
            for (uint32_t i = 0; i < count * components; ++i) buffer[i] = static_cast<uint8_t>(x * 10 + i);
            return succeed;
        };
        handle.kind = velk::FillKind::object;
        handle.object = &fill.head;
        object.fill = &handle;
        level.level = &object;
        level.fill = &handle;
    }
};

// An unpadded single buffer is painted in place, from the run's position relative to the fill's origin, with the
// room left in the buffer; even an empty run is asked for.
TEST(DelayedFills, OneUnpaddedBufferIsPaintedInPlace) {
    struct Call {
        int32_t x, line;
        uint32_t count;
        uint8_t* destination;
        size_t available;
    };
    static std::vector<Call> calls;
    calls.clear();
    Delayed delayed;
    delayed.fill.x0 = 10;
    delayed.fill.y0 = 20;
    delayed.fill.render = [](void*, GOP_DelayedParameters*, uint32_t, int32_t x, int32_t line, uint32_t count, uint32_t,
                             uint8_t* buffer, size_t available, size_t*, uint8_t*, int64_t, size_t*) {
        calls.push_back({x, line, count, buffer, available});
        return true;
    };
    Instance instance(format(8, 3, true, kAdd), format(8, 3, true, kAdd));
    instance.instance->current_line = 5;
    Buffers out({4}, 64);
    out.descriptors[0].offset = 24;
    ASSERT_TRUE(SOUT_output_from_delayed_context[SOUT_LAYOUT_RGBA](instance.slot(), &delayed.level, 3, 4, &out.out));
    ASSERT_TRUE(SOUT_output_from_delayed_context[SOUT_LAYOUT_RGBA](instance.slot(), &delayed.level, 3, 0, &out.out));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].x, -7);
    EXPECT_EQ(calls[0].line, -15);
    EXPECT_EQ(calls[0].count, 4u);
    EXPECT_EQ(calls[0].destination, out[0].data());
    EXPECT_EQ(calls[0].available, 40u);
    EXPECT_EQ(calls[1].count, 0u);
    EXPECT_EQ(out[0], std::vector<uint8_t>(64, 0xA5)) << "nothing is copied after the host";
}

TEST(DelayedFills, PaddedNodesSplitBuffersAndFailure) {
    Instance instance(format(8, 4, true, kSub), format(8, 4, true, kSub));
    Delayed delayed;
    // cmyka into a padded node without a temp line: spread from the back.
    Delayed::components = 5;
    instance.instance->slot.temp_line = nullptr;
    instance.instance->slot.temp_size = 0;
    Buffers node({5}, 32, 0x77);
    node.out.pad_to_four = true;
    ASSERT_TRUE(SOUT_output_from_delayed_context[SOUT_LAYOUT_CMYKA](instance.slot(), &delayed.level, 0, 2, &node.out));
    EXPECT_EQ(std::vector<uint8_t>(node[0].begin(), node[0].begin() + 16),
              (std::vector<uint8_t>{0, 1, 2, 3, 0, 0, 0, 4, 5, 6, 7, 8, 0, 0, 0, 9}));
    // Five channels over 2, 2 and 1 buffers, through the temp line.
    Instance spread(format(8, 5, false, kSub), format(8, 5, false, kSub));
    Buffers three({2, 2, 1}, 16);
    ASSERT_TRUE(
        SOUT_output_from_delayed_context[SOUT_LAYOUT_CMYKA + 2](spread.slot(), &delayed.level, 0, 2, &three.out));
    EXPECT_EQ(std::vector<uint8_t>(three[0].begin(), three[0].begin() + 4), (std::vector<uint8_t>{0, 1, 5, 6}));
    EXPECT_EQ(std::vector<uint8_t>(three[2].begin(), three[2].begin() + 2), (std::vector<uint8_t>{4, 9}));
    // RGBA over 3 + 1 buffers: the colour to the first, the opacity alone to the second.
    Delayed::components = 4;
    Instance rgba(format(8, 3, true, kAdd), format(8, 3, true, kAdd));
    Buffers two({3, 1}, 16);
    ASSERT_TRUE(SOUT_output_from_delayed_context[SOUT_LAYOUT_RGBA](rgba.slot(), &delayed.level, 0, 2, &two.out));
    EXPECT_EQ(std::vector<uint8_t>(two[0].begin(), two[0].begin() + 7), (std::vector<uint8_t>{0, 1, 2, 4, 5, 6, 0xA5}));
    EXPECT_EQ(std::vector<uint8_t>(two[1].begin(), two[1].begin() + 3), (std::vector<uint8_t>{3, 7, 0xA5}));
    Delayed::components = 5;
    Delayed::succeed = false;
    EXPECT_FALSE(
        SOUT_output_from_delayed_context[SOUT_LAYOUT_CMYKA + 2](spread.slot(), &delayed.level, 0, 2, &three.out));
    Delayed::succeed = true;
    EXPECT_EQ(SOUT_output_from_delayed_context[SOUT_LAYOUT_RGB], nullptr);
}

// A radial blend's device-to-blend mapping: circles some tens to hundreds of pixels across, a little skewed, about a
// centre near the origin. `uniform(low, high)` draws the numbers.
template <class Uniform>
GGO_Xform random_radial_matrix(Uniform&& uniform) {
    const double scale = 1 / uniform(20, 400);
    return {scale * uniform(0.5, 1),
            scale * uniform(-0.3, 0.3),
            scale * uniform(-0.3, 0.3),
            scale * uniform(0.5, 1),
            uniform(-1, 1),
            uniform(-1, 1)};
}

// The table's blend writers take blocks of pixels; they must give the very samples of the writers that take one pixel
// at a time, over random stops (unordered positions among them), mappings, extend and rounding modes, layouts and
// runs that cross blocks and start on either side of the previous run's segments.
TEST(BlendBlocks, EqualThePixelByPixelWriters) {
    struct Target {
        uint16_t code;
        SO_PixelFormat format;
        std::vector<int> buffers;
        bool padded;
    };
    const std::vector<Target> targets = {
        {SOUT_LAYOUT_RGB, format(8, 3, false, kAdd), {3}, false},
        {SOUT_LAYOUT_RGBA, format(8, 3, true, kAdd), {3, 1}, false},
        {SOUT_LAYOUT_L, format(8, 1, false, kAdd), {1}, false},
        {SOUT_LAYOUT_LA, format(8, 1, true, kAdd), {2}, true},
        {SOUT_LAYOUT_ALPHA, format(8, 0, true, kAdd), {1}, false},
        {SOUT_LAYOUT_D, format(8, 1, false, kSub), {1}, false},
        {SOUT_LAYOUT_CMYK, format(8, 4, false, kSub), {4}, false},
        {128 + SOUT_LAYOUT_RGB, format(16, 3, false, kAdd), {3}, false},
        {128 + SOUT_LAYOUT_CMYKA, format(16, 4, true, kSub), {5}, true},
        {32 + SOUT_LAYOUT_CMYK, format(1, 4, false, kSub), {4}, false},
        {SOUT_LAYOUT_CMYKA, format(8, 4, true, kSub), {5}, false},
        {128 + SOUT_LAYOUT_RGBA, format(16, 3, true, kAdd), {4}, false},
        {128 + SOUT_LAYOUT_LA, format(16, 1, true, kAdd), {2}, false},
    };
    std::mt19937 random(20261229);
    auto uniform = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); };
    auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    for (int trial = 0; trial < 600; ++trial) {
        const Target& target = targets[below(static_cast<uint32_t>(targets.size()))];
        const bool radial = trial % 2 == 0;
        const int bits = below(3) == 0 ? 16 : 8;
        // No colour at all: an opacity that the layouts with colour read as colour 0.
        const size_t colours = std::vector<size_t>{0, 1, 3, 4}[below(4)];
        const bool opacity = colours == 0 || below(2) == 0;
        std::vector<Blend<VELK_LinearBlendFill>::Stop> stops(1 + below(4));
        for (size_t s = 0; s < stops.size(); ++s) {
            auto& stop = stops[s];
            for (size_t c = 0; c < colours; ++c) stop.values.push_back(static_cast<uint16_t>(below(1u << bits)));
            stop.opacity = opacity ? static_cast<int>(below(1u << bits)) : -1;
            // Positions on a grid of eighths, which the linear blends' parameters meet exactly.
            stop.position = s == 0 ? 0 : below(2) == 0 ? below(9) / 8.0 : uniform(0, 1);
            const double reach = below(8) == 0 ? 1e12 : (1 << bits) * 1.5;
            for (size_t c = 0; c <= colours; ++c) stop.slopes.push_back(uniform(-reach, reach));
        }
        if (below(3) != 0)
            std::sort(stops.begin(), stops.end(), [](auto& a, auto& b) { return a.position < b.position; });
        const uint32_t rounding = below(4), extend = below(6);
        std::vector<std::vector<uint8_t>> results;
        for (const auto* table :
             {radial ? &SOUT_output_from_radial_blend : &SOUT_output_from_linear_blend,
              radial ? &velk::output::radial_blend_by_pixel : &velk::output::linear_blend_by_pixel}) {
            std::mt19937 same(static_cast<uint32_t>(trial));  // the same fill and runs for both writers
            auto same_uniform = [&](double low, double high) {
                return std::uniform_real_distribution<double>(low, high)(same);
            };
            Blend<VELK_LinearBlendFill> linear(stops, bits, rounding, extend);
            std::vector<Blend<VELK_RadialBlendFill>::Stop> circle_stops;
            for (const auto& stop : stops)
                circle_stops.push_back({stop.values, stop.opacity, stop.position, stop.slopes});
            Blend<VELK_RadialBlendFill> circle(circle_stops, bits, rounding, extend);
            if (radial) {
                VELK_RadialBlendFill& fill = *circle.fill;
                fill.matrix = random_radial_matrix(same_uniform);
                fill.distance = same() % 4 == 0 ? 0 : same_uniform(0, 1.5);
                const double radius = same() % 4 == 0 ? fill.distance : same_uniform(0.2, 1.5);
                fill.discriminant = fill.distance * fill.distance - radius * radius;
                fill.inverse = fill.discriminant != 0 ? 1 / (2 * fill.discriminant) : 0;
                fill.linear = -2 * fill.matrix.a * fill.distance;
            } else {
                const bool grid = same() % 2 == 0;
                linear.fill->matrix.a = same() % 8 == 0 ? 0
                                        : grid          ? (static_cast<int>(same() % 129) - 64) / 1024.0
                                                        : same_uniform(-1, 1) / same_uniform(10, 500);
                linear.fill->matrix.c = grid ? 0 : same_uniform(-0.01, 0.01);
                linear.fill->matrix.e =
                    grid ? (static_cast<int>(same() % 3072) - 1536) / 1024.0 : same_uniform(-1.5, 1.5);
            }
            SO_ActiveLevel& level = radial ? circle.level : linear.level;
            level.format = target.format;
            Instance instance(target.format,
                              format(target.format.bits < 8 ? 8 : target.format.bits, target.format.channels,
                                     target.format.opacity, target.format.model));
            instance.ticket.plane_stride = 512;
            std::vector<uint8_t> bytes;
            for (int run = 0; run < 4; ++run) {
                instance.get()->current_line = static_cast<int32_t>(same() % 400) - 50;
                const int32_t x = static_cast<int32_t>(same() % 300) - 50, count = static_cast<int32_t>(same() % 700);
                Buffers out(target.buffers, 12000);
                out.out.pad_to_four = target.padded;
                EXPECT_TRUE((*table)[target.code](instance.slot(), &level, x, count, &out.out));
                for (auto& buffer : out.memory) bytes.insert(bytes.end(), buffer.begin(), buffer.end());
            }
            results.push_back(bytes);
        }
        ASSERT_EQ(results[0], results[1])
            << "trial " << trial << (radial ? " radial" : " linear") << " code " << target.code;
    }
}

// A gradient run cut into pieces, as an object over it or the edge of a layer cuts it, gives every pixel what the whole
// run gives it: linear and radial blends by blocks and pixel by pixel, and ramps. The linear blends run 1 / n of the
// way a pixel from a whole column, with whole slopes and truncation, so that their values meet whole numbers exactly
// every few pixels, where a parameter summed along the run and one taken at the pixel fall either side.
TEST(GradientRuns, ARunCutIntoPiecesGivesEachPixelWhatTheWholeRunGives) {
    std::mt19937 random(1812);
    auto uniform = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); };
    enum class Kind { linear, linear_by_pixel, radial, radial_by_pixel, ramp };
    for (int trial = 0; trial < 300; ++trial) {
        const auto kind = static_cast<Kind>(trial % 5);
        const std::vector<Blend<VELK_LinearBlendFill>::Stop> stops = {{{0, 200, 100}, -1, 0, {255, -170, 51, 0}}};
        Blend<VELK_LinearBlendFill> linear(stops, 8, 1, 1);
        std::vector<Blend<VELK_RadialBlendFill>::Stop> circle_stops;
        for (const auto& stop : stops) circle_stops.push_back({stop.values, stop.opacity, stop.position, stop.slopes});
        Blend<VELK_RadialBlendFill> circle(circle_stops, 8, random() % 3, random() % 5);
        Ramp ramp({10, 100, 200}, 8);
        const int steps = 3 + static_cast<int>(random() % 200);
        const int first = static_cast<int>(random() % 300) - 50;
        linear.fill->matrix = {1.0 / steps, 0, 0, 0, -first * (1.0 / steps), 0};
        VELK_RadialBlendFill& r = *circle.fill;
        r.matrix = random_radial_matrix(uniform);
        r.distance = uniform(0, 0.5);
        r.discriminant = r.distance * r.distance - 1;
        r.inverse = 1 / (2 * r.discriminant);
        r.linear = -2 * r.matrix.a * r.distance;
        for (int c = 0; c < 3; ++c) {
            ramp.fill.x_gradient[c] = static_cast<float>(uniform(-3, 3));
            ramp.fill.y_gradient[c] = static_cast<float>(uniform(-3, 3));
        }
        ramp.fill.origin_x = uniform(-50, 50);
        ramp.fill.origin_y = uniform(-50, 50);
        const std::array<SOUT_OutputFn, SO_FORMAT_CODE_COUNT>* tables[] = {
            &SOUT_output_from_linear_blend, &velk::output::linear_blend_by_pixel, &SOUT_output_from_radial_blend,
            &velk::output::radial_blend_by_pixel, &SOUT_output_from_ramp};
        const int k = static_cast<int>(kind);
        SO_ActiveLevel& level = k < 2 ? linear.level : k < 4 ? circle.level : ramp.level;
        const SOUT_OutputFn writer = (*tables[k])[SOUT_LAYOUT_RGB];
        Instance instance(format(8, 3, false, kAdd), format(8, 3, false, kAdd));
        instance.get()->current_line = static_cast<int32_t>(random() % 400) - 50;
        const int32_t x = static_cast<int32_t>(random() % 300) - 50, count = 1 + static_cast<int32_t>(random() % 700);
        auto run = [&](int32_t at, int32_t n) {
            Buffers out({3}, static_cast<size_t>(3 * n));
            EXPECT_TRUE(writer(instance.slot(), &level, at, n, &out.out));
            return std::vector<uint8_t>(out[0].begin(), out[0].begin() + 3 * n);
        };
        const std::vector<uint8_t> whole = run(x, count);
        const std::vector<uint8_t> pieces = test::run_in_pieces<uint8_t>(random, x, count, run);
        ASSERT_EQ(pieces, whole) << "trial " << trial << ", kind " << k << ", x " << x << ", count " << count;
    }
}

// The vector kernel that stores a segment's samples gives the samples of held(), pixel by pixel, in every
// instruction set: distances and terms that reach past both ends, NaN and infinities among them, and runs of every
// length up to a few vectors, into exact-size rows that show a store past the end under the address sanitiser.
template <class T, int N>
void expect_segment_samples_held(std::mt19937& random) {
    using velk::output::Isa;
    auto uniform = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); };
    constexpr double kFull = sizeof(T) == 1 ? 255 : 65535;
    const double odd[] = {std::nan(""), INFINITY, -INFINITY, -0.0, kFull, kFull + 1, -1, 1e300};
    for (int trial = 0; trial < 200; ++trial) {
        velk::output::SampleTerms terms{};
        terms.full = kFull;
        for (int i = 0; i < N; ++i) {
            terms.base[i] = trial % 17 == 0 ? odd[random() % 8] : uniform(-kFull / 2, kFull * 1.5);
            terms.slope[i] = trial % 13 == 0 ? odd[random() % 8] : uniform(-kFull * 2, kFull * 2);
        }
        const int count = static_cast<int>(random() % 40);
        std::vector<double> u(static_cast<size_t>(count));
        for (auto& d : u) d = random() % 50 == 0 ? odd[random() % 8] : uniform(-0.5, 1.5);
        std::vector<T> plain(static_cast<size_t>(count) * N);
        for (int k = 0; k < count; ++k)
            for (int i = 0; i < N; ++i)
                plain[static_cast<size_t>(k * N + i)] = static_cast<T>(
                    velk::output::held(terms.base[i] + u[static_cast<size_t>(k)] * terms.slope[i], kFull));
        for (const Isa isa : {Isa::portable, Isa::avx2}) {
            if (isa > velk::output::widest_isa()) continue;
            std::vector<T> fast(static_cast<size_t>(count) * N);
            velk::output::run_with<velk::output::SegmentSamples<T, N>>(isa, &terms, u.data(), count, fast.data());
            ASSERT_EQ(fast, plain) << N << " samples of " << 8 * sizeof(T) << " bits, trial " << trial << ", "
                                   << (isa == Isa::portable ? "portable" : "avx2");
        }
    }
}

TEST(BlendBlocks, SegmentSamplesEqualHeldValues) {
    std::mt19937 random(1229);
    expect_segment_samples_held<uint8_t, 1>(random);
    expect_segment_samples_held<uint8_t, 2>(random);
    expect_segment_samples_held<uint8_t, 3>(random);
    expect_segment_samples_held<uint8_t, 4>(random);
    expect_segment_samples_held<uint8_t, 5>(random);
    expect_segment_samples_held<uint16_t, 1>(random);
    expect_segment_samples_held<uint16_t, 2>(random);
    expect_segment_samples_held<uint16_t, 3>(random);
    expect_segment_samples_held<uint16_t, 4>(random);
}

}  // namespace

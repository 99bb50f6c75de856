#include <gtest/gtest.h>

#include "display_list/fills.h"
#include "display_list/levels.h"
#include "output_fixture.h"
#include "renderer/format_code.h"

namespace {

using namespace output_test;

constexpr uint32_t kAdd = GBC_MODEL_ADDITIVE;
constexpr uint32_t kSub = GBC_MODEL_SUBTRACTIVE;

TEST(Selection, RenderSetUp) {
    struct Case {
        SO_PixelFormat output, render;
        bool fold, transparent, ok;
        uint32_t white_opacity;
    };
    const std::vector<Case> cases = {
        {format(8, 3, false, kAdd), format(8, 3, false, kAdd), false, false, true, 255},
        {format(16, 3, true, kAdd), format(16, 3, true, kAdd), false, false, true, 65535},
        {format(8, 4, true, kSub), format(8, 4, true, kSub), false, true, true, 0},
        {format(8, 3, true, kAdd), format(8, 3, false, kAdd), false, false, false, 0},  // opacity from nowhere
        {format(8, 3, false, kAdd), format(8, 3, false, kAdd), true, false, false, 0},  // fold without opacity
        {format(8, 3, true, kAdd), format(8, 3, true, kAdd), true, false, false, 0},    // no fold writer with opacity
        {format(1, 4, false, kSub), format(8, 4, true, kSub), true, false, true, 255},
    };
    for (const Case& c : cases) {
        Instance instance(c.output, c.render);
        instance.list.fold = c.fold;
        instance.list.transparent_backdrop = c.transparent;
        EXPECT_EQ(SOUT_init(instance.get()), c.ok);
        if (c.ok) {
            EXPECT_EQ(instance.instance->white_opacity, c.white_opacity);
            EXPECT_EQ(instance.instance->background_writer, SOUT_output_from_white[SOUT_FormatCode(c.output)]);
        }
    }
}

TEST(Selection, PackedOutputNeedsMatricesOfTheRenderDepth) {
    Instance instance(format(1, 4, false, kSub), format(16, 4, false, kSub));
    SO_DitherMatrix matrix{};
    matrix.value_bytes = 1;
    SO_DitherMatrix* sets[] = {&matrix};
    instance.ticket.dither_sets = sets;
    instance.ticket.dither_set_count = 1;
    EXPECT_FALSE(SOUT_init(instance.get()));
    matrix.value_bytes = 2;
    EXPECT_TRUE(SOUT_init(instance.get()));
    // Five samples cannot be screened: a matrix has four planes.
    Instance five(format(1, 4, true, kSub), format(16, 4, true, kSub));
    five.ticket.dither_sets = sets;
    five.ticket.dither_set_count = 1;
    EXPECT_FALSE(SOUT_init(five.get()));
}

TEST(Selection, LevelWritersByFillKind) {
    Instance instance(format(8, 3, false, kAdd), format(8, 3, false, kAdd));
    ASSERT_TRUE(SOUT_init(instance.get()));
    GBC_Color colour{};
    colour.channels = 3;
    colour.bits = 8;
    VELK_FillHandle fill{};
    fill.kind = velk::FillKind::direct8;
    fill.colour = &colour;
    VELK_ObjectLevel object{};
    object.state.direct_output = 1;
    SO_ActiveLevel level{};
    level.level = &object;
    level.fill = &fill;
    level.stack_format_code = SOUT_LAYOUT_CMYKA;
    level.format = format(8, 4, true, kSub);
    ASSERT_TRUE(SOUT_choose_output_functions(instance.get(), &level));
    EXPECT_EQ(level.output, SOUT_output_from_flat[SOUT_LAYOUT_RGB]);
    EXPECT_EQ(level.stack, SOUT_output_from_flat[SOUT_LAYOUT_CMYKA]);
    EXPECT_EQ(object.state.direct_output, 1);

    // A ramp composited in a subtractive format is never written straight into additive output.
    VELK_RampFill ramp{};
    ramp.head.type = velk::FillType::ramp;
    fill.kind = velk::FillKind::object;
    fill.object = &ramp.head;
    ASSERT_TRUE(SOUT_choose_output_functions(instance.get(), &level));
    EXPECT_EQ(level.output, SOUT_output_from_ramp[SOUT_LAYOUT_RGB]);
    EXPECT_EQ(object.state.direct_output, 0);

    // A compressed image whose buffers were never attached fails, recorded.
    VELK_ImageFill image{};
    image.head.type = velk::FillType::image;
    image.compression = velk::ImageCompression::jpeg;
    image.channels = 5;
    image.sampling = velk::Sampling::bilinear;
    fill.object = &image.head;
    GER_Inst errors{};
    GER_init(&errors, nullptr, nullptr);
    instance.instance->errors = &errors;
    EXPECT_FALSE(SOUT_choose_output_functions(instance.get(), &level));
    EXPECT_EQ(image.sampling, velk::Sampling::nearest);  // n-channel images are never interpolated
    EXPECT_EQ(errors.code, 700u);
    EXPECT_STREQ(errors.text, "Fill has unpatched decomp buffers.");

    fill.kind = static_cast<velk::FillKind>(25);
    EXPECT_FALSE(SOUT_choose_output_functions(instance.get(), &level));
}

}  // namespace

/*
 * Checks which fill KWFA_add_linear_ramp_fill builds from two or three coloured points: a linear
 * ramp, a flat colour, a blend with stops, or several ramps that divide the box. The tests call
 * start, add a fill through source_, then read the object behind source_.handle as the kind they
 * expect. Ramps are judged by evaluating their gradients at the given points, not by comparing raw
 * gradient numbers. Since source_ is both input and result, tests that add several fills clear it
 * or set its converter again in between.
 */
#include "builder/kwfa/fill_fixture.h"
#include "revorav/support/geometry.h"

#include <cmath>

namespace {

using test::colour_of;

class RampFill : public test::FillFixture {
protected:
    // The two-colour form passes null for the third point and colour. The last argument, false
    // here, is true in the test that makes the fill for an image.
    bool ramp(GGO_Point p0, const GBC_Color& c0, GGO_Point p1, const GBC_Color& c1, const GGO_Xform* transform,
              uint32_t extend = GOP_EXTEND_EXTRAPOLATE, uint32_t rounding = 0, bool in_blend_space = true) {
        return KWFA_add_linear_ramp_fill(&fills_, &p0, &c0, &p1, &c1, nullptr, nullptr, &box_, nullptr, transform,
                                         extend, rounding, in_blend_space, &source_, false);
    }
    // Passes no transform, so the points are already device points.
    bool ramp3(GGO_Point p0, const GBC_Color& c0, GGO_Point p1, const GBC_Color& c1, GGO_Point p2,
               const GBC_Color& c2) {
        return KWFA_add_linear_ramp_fill(&fills_, &p0, &c0, &p1, &c1, &p2, &c2, &box_, nullptr, nullptr,
                                         GOP_EXTEND_EXTRAPOLATE, 2, true, &source_, false);
    }
    // Tests take a null result to mean that a different kind of fill was chosen.
    const VELK_RampFill* made() const { return velk::fill_object<VELK_RampFill>(source_.handle); }

    GGO_Box box_{0, 0, 200, 200};
    VELK_FillSource source_{};
};

// Evaluates the plane a ramp describes: the base at the origin plus the two gradients times the
// distance from it. The channel just past the colour channels is opacity, so index 2 of a
// two-channel ramp reads base.opacity.
double value_at(const VELK_RampFill& ramp, uint32_t channel, GGO_Point p) {
    const double base = channel < GBC_color_channels(&ramp.base) ? ramp.base.values[channel] : ramp.base.opacity;
    return base + ramp.x_gradient[channel] * (p.x - ramp.origin_x) + ramp.y_gradient[channel] * (p.y - ramp.origin_y);
}

TEST_F(RampFill, RampPassesThroughItsColoursUnderEveryTransform) {
    struct Case {
        const char* name;
        GGO_Xform transform;
    };
    // The turn and uniform scale keep right angles, while the stretch and the skew do not. A ramp
    // built straight from the mapped points would pass the first two cases and fail the others.
    const Case cases[] = {
        {"identity", {1, 0, 0, 1, 0, 0}},
        {"uniform scale and turn", {0, 2, -2, 0, 50, 10}},
        {"stretch", {3, 0, 0, 1, 5, 5}},
        {"skew", {1, 0, 0.5, 1, 0, 0}},
    };
    const GBC_Color white = colour_of(8, {255, 255, 255}), red = colour_of(8, {255, 0, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(false);
        source_ = {};
        const GGO_Point p0{10, 20}, p1{60, 40};
        ASSERT_TRUE(ramp(p0, white, p1, red, &c.transform));
        const VELK_RampFill* fill = made();
        ASSERT_NE(fill, nullptr);
        EXPECT_EQ(fill->base.bits, 16) << "8-bit colours widen to 16";
        // Gradients are in device space, so the points must go through the transform before the
        // ramp is evaluated there.
        const GGO_Point d0 = revorav::map_point(c.transform, p0), d1 = revorav::map_point(c.transform, p1);
        for (uint32_t i = 0; i < 3; ++i) {
            // Widening multiplies by 257, which takes 255 to exactly 65535.
            EXPECT_NEAR(value_at(*fill, i, d0), white.values[i] * 257.0, 0.05);
            EXPECT_NEAR(value_at(*fill, i, d1), red.values[i] * 257.0, 0.05);
        }
        // Along the blend-space perpendicular through the first point the colour stays the first colour.
        const GGO_Point axis = p1 - p0;
        // The offset is turned by 90 degrees before mapping: the axis (50, 20) gives (-20, 50), so
        // the point is (-10, 70) in blend space. Turning it after mapping would test the wrong
        // line under a stretch or skew. Channel 1 is used because it falls from full to zero
        // between white and red, so drift along the axis would show.
        const GGO_Point across = revorav::map_point(c.transform, p0 + GGO_Point{-axis.y, axis.x});
        EXPECT_NEAR(value_at(*fill, 1, across), 65535.0, 0.5);
        EXPECT_EQ(source_.single, 1);
        EXPECT_EQ(source_.handle.opaque, 1);
        EXPECT_EQ(fills_.ramp_count, 1u);
    }
}

TEST_F(RampFill, DegenerateBlendsBecomeFlatColours) {
    start(false);
    const GBC_Color black = colour_of(8, {0}), white = colour_of(8, {254});
    // The points are about 0.7 of a pixel apart, too close for a gradient. The flat colour is the
    // mean of the two: (0 + 254) / 2 = 127.
    ASSERT_TRUE(ramp({5, 5}, black, {5.5, 5.5}, white, nullptr));
    const VELK_FlatFill* flat = velk::fill_object<VELK_FlatFill>(source_.handle);
    ASSERT_NE(flat, nullptr) << "points within one device pixel";
    EXPECT_EQ(flat->colour.values[0], 127);

    source_ = {};
    // Here the points are far apart and the colours alone make the blend flat.
    ASSERT_TRUE(ramp({0, 0}, white, {100, 0}, white, nullptr, GOP_EXTEND_REPEAT));
    flat = velk::fill_object<VELK_FlatFill>(source_.handle);
    ASSERT_NE(flat, nullptr) << "equal colours, whatever the extend mode";
    EXPECT_EQ(flat->colour.values[0], 254);
    // Covers both calls, as start ran once: neither may leave a ramp behind.
    EXPECT_EQ(fills_.ramp_count, 0u);
}

TEST_F(RampFill, OtherExtendModesBecomeTwoStopBlendsEvenUnderAStretch) {
    const GGO_Xform stretch{3, 0, 0, 1, 0, 0};
    for (uint32_t extend : {GOP_EXTEND_NONE, GOP_EXTEND_PAD, GOP_EXTEND_REFLECT, GOP_EXTEND_REPEAT}) {
        SCOPED_TRACE(extend);
        start(false);
        source_ = {};
        // The second point, (10, 0), lands on device x 30 under the stretch.
        ASSERT_TRUE(ramp({0, 0}, colour_of(8, {0}), {10, 0}, colour_of(8, {255}), &stretch, extend));
        const VELK_LinearBlendFill* blend = velk::fill_object<VELK_LinearBlendFill>(source_.handle);
        ASSERT_NE(blend, nullptr);
        EXPECT_EQ(blend->extend, extend);
        ASSERT_NE(blend->first_stop, nullptr);
        // A stop record stands for the interval that begins at it, so the second colour gets no
        // record of its own.
        EXPECT_EQ(blend->first_stop->next, nullptr) << "one interval between two stops";
        // Device x 30 is blend x 10: the second point.
        EXPECT_DOUBLE_EQ(blend->matrix.a * 30 + blend->matrix.e, 1.0);
    }
}

TEST_F(RampFill, EightBitRenderingCutsAndBiasesTheBase) {
    struct Case {
        uint32_t rounding;
        GGO_Point p0, p1;
        uint16_t bias;
    };
    // The base is the first colour with its low byte cleared, 0x12FF to 0x1200, plus a bias that
    // depends on the rounding mode. Mode 0 adds 127 and gives 0x127F. In mode 2 the direction
    // matters: swapping the points makes the colour fall with x, and the bias goes from 0 to 255.
    const Case cases[] = {
        {0, {0, 0}, {100, 0}, 127},
        {1, {0, 0}, {100, 0}, 0},
        {2, {0, 0}, {100, 0}, 0},
        {2, {100, 0}, {0, 0}, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rounding);
        start(false, 8);
        source_ = {};
        ASSERT_TRUE(ramp(c.p0, colour_of(16, {0x12FF}), c.p1, colour_of(16, {0xFFFF}), nullptr, GOP_EXTEND_EXTRAPOLATE,
                         c.rounding));
        EXPECT_EQ(made()->base.values[0], 0x1200 + c.bias);
    }
    start(false, 16);
    source_ = {};
    ASSERT_TRUE(ramp({0, 0}, colour_of(16, {0x12FF}), {10, 0}, colour_of(16, {0}), nullptr));
    EXPECT_EQ(made()->base.values[0], 0x12FF) << "no bias at 16 bits";
}

TEST_F(RampFill, ThreeColourRampMeetsEachColourAtItsPoint) {
    start(false);
    // Three points fix one plane per channel. Channel 0 climbs 30000 over 100 pixels in x and
    // 60000 over 100 in y, so its gradients are 300 and 600.
    const GGO_Point p[3] = {{0, 0}, {100, 0}, {0, 100}};
    const GBC_Color c[3] = {colour_of(16, {0, 1000}, 65535), colour_of(16, {30000, 2000}, 32768),
                            colour_of(16, {60000, 3000}, 0)};
    ASSERT_TRUE(ramp3(p[0], c[0], p[1], c[1], p[2], c[2]));
    const VELK_RampFill* fill = made();
    ASSERT_NE(fill, nullptr);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(value_at(*fill, 0, p[k]), c[k].values[0], 0.05);
        EXPECT_NEAR(value_at(*fill, 1, p[k]), c[k].values[1], 0.05);
        EXPECT_NEAR(value_at(*fill, 2, p[k]), c[k].opacity, 0.05) << "opacity after the colour channels";
    }
    // Two of the opacities are below full, so the fill must not be marked opaque, and its colours
    // differ, so it is not constant either.
    EXPECT_EQ(source_.handle.opaque, 0);
    EXPECT_EQ(source_.handle.constant, 0);
}

TEST_F(RampFill, AThinTriangleIsDividedAlongItsLongestSide) {
    start(false);
    const GBC_Color a = colour_of(16, {0}), b = colour_of(16, {40000}), c = colour_of(16, {60000});
    box_ = {0, 0, 100, 20};
    // The three points lie on one line, so no plane can be solved through them. The middle point
    // is passed last, which means the division has to find the longest side itself.
    ASSERT_TRUE(ramp3({0, 10}, a, {100, 10}, c, {50, 10}, b));
    EXPECT_EQ(source_.single, 0);
    ASSERT_EQ(source_.divisions.size(), 2u) << "two intervals along the side from x 0 to x 100";
    double covered = 0;
    for (const VELK_FillDivision& division : source_.divisions) {
        // The pieces must add up to the whole box, 2000 square pixels. A strip left out at the
        // ends or between the intervals would lower the sum.
        const GGO_Box& part = division.shape->path->box;
        covered += (part.x1 - part.x0) * (part.y1 - part.y0);
        EXPECT_NE(velk::fill_object<VELK_RampFill>(division.handle), nullptr);
    }
    EXPECT_DOUBLE_EQ(covered, 100 * 20);
    // The pieces hold working memory until this call, after which nothing may be left.
    ASSERT_TRUE(KWFA_free_fill_division_handle_list(&fills_, &source_.divisions));
    EXPECT_EQ(memory_.working_live(), 0u);
}

// Made for an image, a thin triangle becomes a three-stop blend between the two points farthest apart, whatever
// order the caller gave its points in; the middle colour leans towards the mean of the ends.
TEST_F(RampFill, AThinTriangleForAnImageRunsBetweenItsFarthestPoints) {
    const GBC_Color a = colour_of(16, {0}), b = colour_of(16, {40000}), c = colour_of(16, {60000});
    struct Case {
        const char* name;
        GGO_Point p[3];
        int first, middle, last;  // which given point takes each place
    };
    // The colours stay with the argument places while the points move. In the first row the ends
    // are 40000 and 60000 with mean 50000, and the middle colour 0 leans to (0 + 50000) / 2 =
    // 25000 at position 0.5.
    const Case cases[] = {
        {"side 1-2 longest", {{50, 10}, {0, 10}, {100, 10}}, 1, 0, 2},
        {"side 0-2 longest", {{0, 10}, {30, 10}, {100, 10}}, 0, 1, 2},
        {"side 0-1 longest", {{0, 10}, {100, 10}, {70, 10}}, 0, 2, 1},
    };
    const GBC_Color* colours[3] = {&a, &b, &c};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        start(false);
        source_ = {};
        ASSERT_TRUE(KWFA_add_linear_ramp_fill(&fills_, &k.p[0], &a, &k.p[1], &b, &k.p[2], &c, &box_, nullptr, nullptr,
                                              GOP_EXTEND_EXTRAPOLATE, 2, true, &source_, true));
        const auto* blend = velk::fill_object<VELK_LinearBlendFill>(source_.handle);
        ASSERT_NE(blend, nullptr);
        const GGO_Point first = k.p[k.first], middle = k.p[k.middle], last = k.p[k.last];
        // The blend's matrix takes device points to the 0 to 1 range along the chosen side.
        const GGO_Point t0 = revorav::map_point(blend->matrix, first), t1 = revorav::map_point(blend->matrix, last);
        EXPECT_NEAR(t0.x, 0, 1e-12);
        EXPECT_NEAR(t1.x, 1, 1e-12);
        const VELK_BlendStop* stop = blend->first_stop;
        ASSERT_NE(stop, nullptr);
        EXPECT_EQ(stop->colour.values[0], colours[k.first]->values[0]);
        ASSERT_NE(stop->next, nullptr);
        const VELK_BlendStop* inner = stop->next;
        // Three colours need two records, one for each interval; the last colour is reached
        // through the slope of the inner one.
        EXPECT_EQ(inner->next, nullptr);
        // The expected value is rounded to float as well, since 0.3 as a float is not equal to 0.3
        // as a double.
        EXPECT_DOUBLE_EQ(inner->position, static_cast<float>(std::abs(middle.x - first.x) / 100));
        GBC_Color ends{}, lean{};
        const GBC_Color* end_list[2] = {colours[k.first], colours[k.last]};
        GBC_color_average(&ends, end_list, 2);
        const GBC_Color* lean_list[2] = {colours[k.middle], &ends};
        GBC_color_average(&lean, lean_list, 2);
        EXPECT_EQ(inner->colour.values[0], lean.values[0]);
        // The slope is the colour change per unit of position over what is left of the range. For
        // the first row that is (60000 - 25000) / 0.5 = 70000.
        const double towards_end = (double(colours[k.last]->values[0]) - lean.values[0]) / (1 - inner->position);
        EXPECT_DOUBLE_EQ(velk::stop_slopes(inner)[0], static_cast<float>(towards_end));
        EXPECT_TRUE(KWFA_free_convert_to_image_fill(&fills_, &source_));
        EXPECT_EQ(memory_.working_live(), 0u);
    }
}

TEST_F(RampFill, RefusesWhatItCannotHold) {
    start(false);
    const GBC_Color wide = colour_of(16, {1, 2, 3, 4, 5}, 0);
    // Five colour channels plus opacity make six, because opacity takes a gradient slot of its
    // own.
    EXPECT_FALSE(ramp({0, 0}, wide, {10, 0}, colour_of(16, {9, 9, 9, 9, 9}, 9), nullptr));
    EXPECT_EQ(errors_.error_class, GER_CLASS_UNSUPPORTED) << "six channels overrun the gradients";

    start(false);
    // The determinant is 1 * 1 - 1 * 1 = 0, so device points cannot be mapped back into the blend.
    const GGO_Xform flat{1, 1, 1, 1, 0, 0};
    EXPECT_FALSE(ramp({0, 0}, colour_of(8, {0}), {10, 0}, colour_of(8, {255}), &flat));
    EXPECT_EQ(errors_.code, 12601287u);
    EXPECT_EQ(errors_.error_class, GER_CLASS_INVALID);

    start(false);
    memory_.fail_request(0);
    EXPECT_FALSE(ramp({0, 0}, colour_of(8, {0}), {10, 0}, colour_of(8, {255}), nullptr));
    memory_.stop_failing();
    EXPECT_EQ(errors_.code, 12602084u);
    // source_ is not cleared between the three refusals, so at the end the handle must still be
    // empty.
    EXPECT_EQ(source_.handle.object, nullptr);
}

TEST_F(RampFill, AFlatResultGoesThroughTheInterpolationConverter) {
    start(false, 8);
    list_.render_format = {8, false, false, 3, GBC_MODEL_ADDITIVE};
    // Static because source_ belongs to the fixture and keeps this pointer after the test body's
    // locals are gone.
    static const SO_PixelFormat grey{16, false, false, 1, GBC_MODEL_ADDITIVE};
    // Stands in for an interpolation converter: a flat fill should ask for exactly one pixel, from
    // the 16-bit grey of convert_format to the three channels of the list's render format. Keeping
    // the high byte turns 0x4000 into 0x40.
    source_.convert = [](void*, void* in, void* out, uint32_t count, uint8_t, uint8_t, uint8_t,
                         const SO_PixelFormat* from, const SO_PixelFormat* to) {
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(from->bits, 16u);
        EXPECT_EQ(to->channels, 3u);
        const uint8_t level = static_cast<uint8_t>(*static_cast<uint16_t*>(in) >> 8);
        for (int i = 0; i < 3; ++i) static_cast<uint8_t*>(out)[i] = level;
        return true;
    };
    source_.convert_format = &grey;
    ASSERT_TRUE(ramp({0, 0}, colour_of(16, {0x4000}), {0, 0}, colour_of(16, {0x4000}), nullptr));
    const VELK_FlatFill* flat = velk::fill_object<VELK_FlatFill>(source_.handle);
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(flat->colour.channels, 3);
    EXPECT_EQ(flat->colour.values[2], 0x40);
    EXPECT_EQ(source_.convert, nullptr) << "the converted colour needs no converter";

    // The successful call cleared the converter, so it has to be set again. This one refuses, and
    // the refusal must fail the whole call, even though a flat colour was at hand.
    source_.convert = [](void*, void*, void*, uint32_t, uint8_t, uint8_t, uint8_t, const SO_PixelFormat*,
                         const SO_PixelFormat*) { return false; };
    source_.convert_format = &grey;
    EXPECT_FALSE(ramp({0, 0}, colour_of(16, {1}), {0, 0}, colour_of(16, {1}), nullptr));
    EXPECT_EQ(errors_.code, 12601350u);
}

}  // namespace

/*
 * Checks the transform calls against arithmetic done here in doubles: the flags that classify a
 * transform, the mapping of boxes, the split into scales and skew, and the inverse packed into
 * 21-bit terms. Small helpers build, apply and chain transforms, and two more decode and negate
 * the packed terms so that they can be compared with plain numbers. The random tests use fixed
 * seeds, so a failure comes back on the next run.
 */
#include <gtest/gtest.h>
#include <revorav/geometry.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

namespace {

// The x column (a, b) is the scaled direction of the angle, and the y column is that direction
// turned a further 90 degrees. The cosine of 90 degrees does not round to exactly 0 here, so tests
// that need an exact quarter turn write out its coefficients instead.
GGO_Xform rotation(double degrees, double scale = 1) {
    const double r = degrees * std::numbers::pi / 180;
    return {scale * std::cos(r), scale * std::sin(r), -scale * std::sin(r), scale * std::cos(r), 0, 0};
}

// The hull test compares these results with ==, so regrouping the sums can change the last bit and
// make it fail.
GGO_Point map(const GGO_Xform& m, GGO_Point p) {
    return {m.a * p.x + m.c * p.y + m.e, m.b * p.x + m.d * p.y + m.f};
}

// Applies `first`, then `second`: mapping a point by the result equals mapping it by each in turn,
// apart from rounding. If `first` moves x by 3 and `second` doubles, e becomes 2 * 3 + 0 = 6.
GGO_Xform then(const GGO_Xform& first, const GGO_Xform& second) {
    return {second.a * first.a + second.c * first.b,
            second.b * first.a + second.d * first.b,
            second.a * first.c + second.c * first.d,
            second.b * first.c + second.d * first.d,
            second.a * first.e + second.c * first.f + second.e,
            second.b * first.e + second.d * first.f + second.f};
}

TEST(TransformFlags, ClassifyByWhatHappensToAnUprightRectangle) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        GGO_Xform m;
        uint32_t flags;
    };
    // The whole mask is compared, so a general transform must carry no other flag, even when it
    // also scales. Unequal sizes such as 2 and 3 add the stretch flag, equal ones do not. The two
    // plain quarter turns differ in the sign of the determinant: {0, 1, -1, 0} has 1, and {0, 1,
    // 1, 0} has -1 and so flips.
    const Case cases[] = {
        {{1, 0, 0, 1, 0, 0}, GGO_XFORM_IDENTITY},
        {{1, 0, 0, 1, 3, 0}, GGO_XFORM_TRANSLATES},
        {{2, 0, 0, 2, 0, 0}, GGO_XFORM_SCALES},
        {{2, 0, 0, 3, 0, -1}, GGO_XFORM_SCALES | GGO_XFORM_STRETCHES | GGO_XFORM_TRANSLATES},
        {{-1, 0, 0, 1, 0, 0}, GGO_XFORM_FLIPS},
        {{1, 0, 0, -2, 0, 0}, GGO_XFORM_FLIPS | GGO_XFORM_SCALES | GGO_XFORM_STRETCHES},
        {{0, 1, -1, 0, 0, 0}, GGO_XFORM_QUARTER_TURN},
        {{0, 1, 1, 0, 0, 0}, GGO_XFORM_QUARTER_TURN | GGO_XFORM_FLIPS},
        {{0, 2, -2, 0, 5, 5}, GGO_XFORM_QUARTER_TURN | GGO_XFORM_SCALES | GGO_XFORM_TRANSLATES},
        {rotation(30), GGO_XFORM_GENERAL},
        {rotation(45, 2), GGO_XFORM_GENERAL},
        {{1, 0, 0.5, 1, 0, 0}, GGO_XFORM_GENERAL},
        {{1, 0.25, 0, 1, 0, 0}, GGO_XFORM_GENERAL},
        {{1, 0, 0, 1, nan, 0}, GGO_XFORM_GENERAL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GGO_xform_get_flags(&c.m), c.flags) << c.m.a << " " << c.m.b << " " << c.m.c << " " << c.m.d;
    }
}

TEST(TransformBox, IsTheExactHullOfTheMappedCorners) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> coefficient(-3, 3);
    const GGO_Box box{-1.25, 2.5, 7.75, 11};
    for (int i = 0; i < 200; ++i) {
        GGO_Xform m{coefficient(random), coefficient(random), coefficient(random),
                    coefficient(random), coefficient(random), coefficient(random)};
        // Each third transform is a plain scale and move, where two corners share each side of the
        // hull; the others turn or shear the box as well.
        if (i % 3 == 0) m.b = m.c = 0;
        const GGO_Box hull = GGO_xform_apply_to_box(&m, &box);
        // Each side passes through a mapped corner, and every corner is inside.
        bool touches[4] = {};
        for (GGO_Point corner : {GGO_Point{box.x0, box.y0}, GGO_Point{box.x1, box.y0}, GGO_Point{box.x0, box.y1},
                                 GGO_Point{box.x1, box.y1}}) {
            const GGO_Point p = map(m, corner);
            EXPECT_TRUE(hull.x0 <= p.x && p.x <= hull.x1 && hull.y0 <= p.y && p.y <= hull.y1);
            // Exact equality is meant: a hull widened by even one rounding step would still
            // contain the corners but touch none of them on that side.
            touches[0] |= p.x == hull.x0;
            touches[1] |= p.y == hull.y0;
            touches[2] |= p.x == hull.x1;
            touches[3] |= p.y == hull.y1;
        }
        EXPECT_TRUE(touches[0] && touches[1] && touches[2] && touches[3]);
    }
}

TEST(TransformBox, EmptyStaysEmpty) {
    const GGO_Xform flip{-1, 0, 0, -1, 0, 0};
    // Taking the least and greatest of the mapped corners would turn this box, with x from 1 to
    // -1, into a real one from -1 to 1.
    const GGO_Box empty{1, 1, -1, -1};
    const GGO_Box mapped = GGO_xform_apply_to_box(&flip, &empty);
    EXPECT_TRUE(mapped.x1 < mapped.x0 || mapped.y1 < mapped.y0);
    // Equal sides make a single point, which is not empty and must be mapped like any other box.
    const GGO_Box point{2, 3, 2, 3};
    const GGO_Box dot = GGO_xform_apply_to_box(&flip, &point);
    EXPECT_EQ(dot.x0, -2);
    EXPECT_EQ(dot.x1, -2);
}

TEST(TransformDecompose, TableOfKnownParts) {
    struct Case {
        GGO_Xform m;
        double sx, sy, skew;
    };
    // scale_x is the length of (a, b), and scale_y is the determinant divided by it, so only
    // scale_y carries a mirror's sign. For {3, 4, 0, 1} the length is 5 and the determinant 3,
    // which gives 0.6; the y column reaches 0.8 along the x direction, and 0.8 / 0.6 is the skew
    // of 4/3. A half turn such as {-2, 0, 0, -2} keeps both scales positive.
    const Case cases[] = {
        {{2, 0, 0, 3, 9, 9}, 2, 3, 0},     {{1, 0, 0, -1, 0, 0}, 1, -1, 0}, {{-2, 0, 0, -2, 0, 0}, 2, 2, 0},
        {{1, 0, 0.5, 1, 0, 0}, 1, 1, 0.5}, {{0, 4, -4, 0, 0, 0}, 4, 4, 0},  {{3, 4, 0, 1, 0, 0}, 5, 0.6, 4.0 / 3},
    };
    for (const Case& c : cases) {
        GGO_Decomposition parts;
        ASSERT_TRUE(GGO_xform_decompose(&c.m, &parts));
        EXPECT_DOUBLE_EQ(parts.scale_x, c.sx);
        EXPECT_DOUBLE_EQ(parts.scale_y, c.sy);
        EXPECT_DOUBLE_EQ(parts.skew, c.skew);
    }
}

TEST(TransformDecompose, ConformalTransformsCompareEqual) {
    for (double degrees = 0; degrees < 360; degrees += 7.3) {
        for (double scale : {1.0, 0.1, 3.7, 600.0 / 72}) {
            // Built in steps, as callers build them, so that rounding noise is present.
            GGO_Xform m = then(then(rotation(degrees, scale), rotation(11)), rotation(-11));
            GGO_Decomposition parts;
            ASSERT_TRUE(GGO_xform_decompose(&m, &parts));
            // Equality, not nearness: the noise of the chained rotations must be gone from the
            // parts, so that callers can test for equal scales and zero skew directly.
            EXPECT_EQ(parts.scale_x, std::fabs(parts.scale_y)) << degrees << " " << scale;
            EXPECT_EQ(parts.skew, 0) << degrees << " " << scale;
            EXPECT_GT(parts.scale_y, 0);
            // Negating the y column mirrors the transform, so the determinant changes sign and
            // scale_y with it, while scale_x stays positive.
            m.c = -m.c;
            m.d = -m.d;
            ASSERT_TRUE(GGO_xform_decompose(&m, &parts));
            EXPECT_EQ(-parts.scale_x, parts.scale_y);
        }
    }
}

TEST(TransformDecompose, RebuildsAnyInvertibleTransform) {
    std::mt19937 random(11);
    std::uniform_real_distribution<double> coefficient(-5, 5);
    for (int i = 0; i < 500; ++i) {
        const GGO_Xform m{coefficient(random), coefficient(random), coefficient(random), coefficient(random), 0, 0};
        GGO_Decomposition parts;
        ASSERT_TRUE(GGO_xform_decompose(&m, &parts));
        // Rotation by the x column's angle after (sx, 0; sy * skew, sy).
        const double angle = std::atan2(m.b, m.a);
        // u is the unit vector along the x column and v is u turned by 90 degrees; the y column is
        // rebuilt from them as scale_y * (skew * u + v).
        const GGO_Point u{std::cos(angle), std::sin(angle)}, v{-u.y, u.x};
        const double tolerance = 1e-9 * (1 + std::fabs(parts.skew * parts.scale_y));
        EXPECT_NEAR(parts.scale_x * u.x, m.a, tolerance);
        EXPECT_NEAR(parts.scale_x * u.y, m.b, tolerance);
        EXPECT_NEAR(parts.scale_y * (parts.skew * u.x + v.x), m.c, tolerance);
        EXPECT_NEAR(parts.scale_y * (parts.skew * u.y + v.y), m.d, tolerance);
    }
}

TEST(TransformDecompose, FailsOnlyWithoutAnInverse) {
    const double inf = std::numeric_limits<double>::infinity();
    GGO_Decomposition parts;
    // The last transform has nonzero scales, but its determinant of 1e-400 lies below the least
    // double and becomes 0.
    for (const GGO_Xform& m : {GGO_Xform{1, 2, 2, 4, 0, 0}, GGO_Xform{0, 0, 0, 0, 0, 0}, GGO_Xform{inf, 0, 0, 1, 0, 0},
                               GGO_Xform{1e-200, 0, 0, 1e-200, 0, 0}}) {
        EXPECT_FALSE(GGO_xform_decompose(&m, &parts));
    }
    // Small scales are not failures: callers' limits are theirs.
    const GGO_Xform tiny{1e-6, 0, 0, 1e-6, 0, 0};
    EXPECT_TRUE(GGO_xform_decompose(&tiny, &parts));
}

// The 21-bit number as the raster hardware reads it.
double fixed_value(uint32_t code) {
    // Bits 4 to 20 hold a signed 17-bit mantissa and the low four bits an exponent field. Fields 2
    // to 15 stand for -14 to -1, while 0 and 1 stand for themselves.
    int32_t mantissa = static_cast<int32_t>(code >> 4 & 0x1FFFF);
    if (mantissa & 0x10000) mantissa -= 0x20000;
    const int field = static_cast<int>(code & 0xF);
    const int exponent = field >= 2 ? field - 16 : field;
    return std::ldexp(mantissa, exponent - 16);
}

// Negation as the image code performs it on these numbers.
uint32_t fixed_negate(uint32_t x) {
    // Shifting by 5 instead of 4 drops the mantissa's lowest bit, and adding 1 to the exponent
    // makes up for the halving. 0x80000, which is 0.5, has s = 16384 and becomes 0x1C0001, which
    // is -16384 / 32768 = -0.5.
    int32_t s = static_cast<int32_t>(x >> 5 & 0xFFFF);
    if (s & 0x8000) s -= 0x10000;
    return (static_cast<uint32_t>(-s) << 4 | ((x + 1) & 0xF)) & 0x1FFFFF;
}

TEST(FixedInverse, CodesOfSimpleInverses) {
    const GGO_Xform identity{1, 0, 0, 1, 0, 0};
    const GGO_FixedInverse inverse = GGO_xform_fx_invert_reduce(&identity);
    EXPECT_TRUE(inverse.usable);
    EXPECT_FALSE(inverse.out_of_range);
    // Mantissa 0x8000 at exponent 1 is 32768 / 32768 = 1. Zero is expected as code 2, an empty
    // mantissa at the least exponent.
    EXPECT_EQ(inverse.terms[0], 0x80001u);
    EXPECT_EQ(inverse.terms[1], 2u);
    EXPECT_EQ(inverse.terms[2], 2u);
    EXPECT_EQ(inverse.terms[3], 0x80001u);

    const GGO_Xform turn{0, 2, -4, 0, 7, 7};  // inverse: d/det 0, -b/det -0.25, -c/det 0.5, a/det 0
    uint32_t terms[4];
    EXPECT_TRUE(GGO_xform_fx_invert(&turn, terms));
    EXPECT_EQ(fixed_value(terms[0]), 0);
    EXPECT_EQ(fixed_value(terms[1]), -0.25);
    EXPECT_EQ(fixed_value(terms[2]), 0.5);
    EXPECT_EQ(terms[3], 2u);
}

TEST(FixedInverse, ValuesRoundTripWithinTheMantissa) {
    std::mt19937 random(5);
    std::uniform_real_distribution<double> coefficient(-40, 40);
    for (int i = 0; i < 2000; ++i) {
        const GGO_Xform m{coefficient(random), coefficient(random), coefficient(random), coefficient(random), 0, 0};
        const double det = m.a * m.d - m.b * m.c;
        const double expected[4] = {m.d / det, -m.b / det, -m.c / det, m.a / det};
        const GGO_FixedInverse inverse = GGO_xform_fx_invert_reduce(&m);
        ASSERT_TRUE(inverse.usable);
        bool reaches_two = false;
        for (int t = 0; t < 4; ++t) {
            const double value = fixed_value(inverse.terms[t]);
            if (std::fabs(expected[t]) >= 2) {
                reaches_two = true;
                // The largest mantissa, 65535 at exponent 1, is about 1.99997, so a term held at
                // the end of the range is still within 1e-4 of 2.
                EXPECT_NEAR(value, std::copysign(2, expected[t]), 1e-4);
                continue;
            }
            // Half a unit of the last place, or of the least exponent's place below it.
            const double unit = std::ldexp(1, std::max(std::ilogb(expected[t]) + 1, -14) - 16);
            EXPECT_LE(std::fabs(value - expected[t]), unit / 2) << expected[t];
            // The image code's negation must read these codes the same way.
            if ((inverse.terms[t] & 0xF) != 1) {
                // Codes with exponent field 1 are left out, because adding 1 gives field 2, which
                // reads as -14. For the rest, rounding costs up to half a unit and the dropped bit
                // up to one more.
                EXPECT_NEAR(fixed_value(fixed_negate(inverse.terms[t])), -expected[t], 1.5 * unit);
            }
        }
        EXPECT_EQ(inverse.out_of_range, reaches_two);
    }
}

TEST(FixedInverse, SingularIsNotUsable) {
    const GGO_Xform flat{1, 2, 2, 4, 0, 0};
    const GGO_FixedInverse inverse = GGO_xform_fx_invert_reduce(&flat);
    EXPECT_FALSE(inverse.usable);
    uint32_t terms[4];
    EXPECT_FALSE(GGO_xform_fx_invert(&flat, terms));
    // Range and usability are separate answers: the plain call refuses this inverse, while the
    // reducing call still returns usable terms.
    const GGO_Xform large{0.25, 0, 0, 0.25, 0, 0};
    EXPECT_FALSE(GGO_xform_fx_invert(&large, terms));  // 4 does not fit
    EXPECT_TRUE(GGO_xform_fx_invert_reduce(&large).usable);
}

}  // namespace

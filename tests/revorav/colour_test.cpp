/*
 * Checks the colour tables, the depth scaling and tests on GBC_Color, and the device conversions
 * that work on it. make_colour builds both inputs and expected values, and results are often
 * compared as whole records with memcmp, so unused slots must come out as zero too. Integer
 * samples run from 0 to 2^bits - 1, and widening to 16 bits repeats the pattern: an 8-bit v
 * becomes v * 257. That factor is behind many of the 16-bit numbers below.
 */
#include <gtest/gtest.h>
#include <revorav/colour.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <random>

namespace {

// The channel count is the number of values plus one for an opacity, so {1, 2, 3} with an opacity
// gives 4. The record starts zeroed and a missing opacity is stored as 0, which keeps records
// built from the same arguments equal under memcmp.
GBC_Color make_colour(uint32_t bits, std::initializer_list<uint16_t> values, std::optional<uint16_t> opacity = {}) {
    GBC_Color colour{};
    colour.bits = static_cast<uint8_t>(bits);
    colour.has_opacity = opacity.has_value();
    colour.opacity = opacity.value_or(0);
    colour.channels = static_cast<uint16_t>(values.size() + colour.has_opacity);
    std::copy(values.begin(), values.end(), colour.values);
    return colour;
}

TEST(ColourTables, AlphaDivisionRoundsToNearest) {
    // Row 0 has no quotient to round: 0 over 0 is taken as 0, and anything else over 0 as full.
    for (uint32_t v = 0; v < 256; ++v) EXPECT_EQ(gbc_alpha_div_8[v], v == 0 ? 0 : 255) << v;
    for (uint32_t a = 1; a < 256; ++a) {
        for (uint32_t v = 0; v < 256; ++v) {
            // Adding 0.5 before the floor sends halves up: for a 2 and v 1 the quotient is 127.5
            // and the entry 128. Once v exceeds a the quotient passes 255, and the entry stays at
            // 255.
            const long exact = std::lround(std::floor(v * 255.0 / a + 0.5));
            ASSERT_EQ(gbc_alpha_div_8[a * 256 + v], std::min(255l, exact)) << "a " << a << " v " << v;
        }
    }
}

// The kernels' 16-bit division, in their unsigned 32-bit arithmetic.
uint32_t div16(uint32_t a, uint32_t v) {
    // This also takes a == 0, since no unsigned v is below it, so entry 0 of the inverse tables is
    // not read here.
    if (v >= a) return 65535;
    // The sum is v * 65535 / a in units of 1/65536: inverse carries the whole part of that factor,
    // frac its remainder, and 32768 is the half that rounds. For a 65535 the factor is exactly
    // 65536, which is why v must come back unchanged below.
    const uint32_t inverse = gbc_inverse[a], frac = gbc_inverse_frac[a];
    return (v * inverse + ((v * frac) >> 16) + 32768) >> 16;
}

TEST(ColourTables, SixteenBitQuotientIsWithinOneOfNearest) {
    std::mt19937 random(5);
    for (uint32_t a = 1; a < 65536; ++a) {
        // The quotient must not wrap: the same sum in 64 bits gives the same result.
        const uint64_t wide = uint64_t{a - 1} * gbc_inverse[a] + ((uint64_t{a - 1} * gbc_inverse_frac[a]) >> 16);
        // a - 1 is the largest v that gets as far as the multiplication, and the sum grows with v,
        // so keeping this one below 2^32 covers the smaller ones too.
        ASSERT_LT(wide + 32768, uint64_t{1} << 32) << a;
        for (uint32_t v : {0u, 1u, a / 2, a - 1, static_cast<uint32_t>(random() % a)}) {
            const double nearest = std::floor(v * 65535.0 / a + 0.5);
            ASSERT_LE(std::fabs(div16(a, v) - nearest), 1.0) << "a " << a << " v " << v;
        }
    }
    for (uint32_t v = 0; v < 65535; ++v) ASSERT_EQ(div16(65535, v), v);
    EXPECT_EQ(gbc_inverse[0], 0u);
    EXPECT_EQ(gbc_inverse_frac[0], 0u);
}

TEST(ColourTables, DepthIndexAndValueAreInverse) {
    for (int index = 0; index < GNC_DEPTH_COUNT; ++index) {
        EXPECT_EQ(gnc_depth_index_from_value[gnc_depth_value_from_index[index]], index);
    }
    EXPECT_EQ(gnc_depth_value_from_index[GNC_DEPTH_16], 16);
    // A depth without an index maps to one past the last index, so comparing with the count tells
    // it from a real one.
    EXPECT_EQ(gnc_depth_index_from_value[3], GNC_DEPTH_COUNT);
}

TEST(Colour, ScalesByReplicationAndShift) {
    struct Case {
        uint32_t from;
        uint16_t value;
        uint32_t to;
        uint16_t expected;
    };
    // Widening repeats the bits from the top until the new depth is full: 3-bit 101 becomes 101
    // 101 10. Narrowing keeps the high bits, so 0xABCD becomes 0xAB and 0x7FFF becomes a single 0
    // bit.
    const Case cases[] = {
        {1, 1, 8, 0xFF},       {3, 0b101, 8, 0b10110110}, {4, 0x9, 16, 0x9999}, {5, 0x1F, 16, 0xFFFF},
        {8, 0xAB, 16, 0xABAB}, {16, 0xABCD, 8, 0xAB},     {8, 0x80, 1, 1},      {16, 0x7FFF, 1, 0},
    };
    for (const Case& c : cases) {
        GBC_Color colour = make_colour(c.from, {c.value, 0}, c.value);
        GBC_color_scale_bit_depth(&colour, c.to);
        EXPECT_EQ(colour.bits, c.to);
        EXPECT_EQ(colour.values[0], c.expected) << c.from << " -> " << c.to;
        EXPECT_EQ(colour.opacity, c.expected) << "opacity";
        EXPECT_EQ(colour.values[1], 0);
    }
}

TEST(Colour, WideningAndNarrowingBackIsTheIdentity) {
    for (uint32_t bits = 1; bits <= 16; ++bits) {
        // The step is 1 up to value 64 and then grows with the value, so small depths are covered
        // in full and 16 bits in a few hundred samples.
        for (uint32_t value = 0; value < (1u << bits); value += 1 + (value >> 6)) {
            GBC_Color colour = make_colour(bits, {static_cast<uint16_t>(value)}, static_cast<uint16_t>(value));
            GBC_color_scale_bit_depth(&colour, 16);
            GBC_color_scale_bit_depth(&colour, bits);
            ASSERT_EQ(colour.values[0], value) << bits;
            ASSERT_EQ(colour.opacity, value) << bits;
        }
    }
}

TEST(Colour, FloatsAreScaledOnIntake) {
    const float values[] = {0.0f, 0.5f, 1.0f, 2.0f, NAN};
    const float opacity = 0.25f;
    GBC_Color colour = GBC_color_from_floats(values, 5, &opacity);
    EXPECT_EQ(colour.channels, 6);
    EXPECT_EQ(GBC_color_bytes_occupied(&colour), 4u + 4u * 6u);
    GBC_Color copy;
    GBC_color_copy(&copy, &colour);
    EXPECT_EQ(std::memcmp(&copy, &colour, sizeof copy), 0);

    GBC_color_scale_bit_depth(&colour, 16);
    // 0.5 * 65535 is 32767.5 and rounds up to 32768, and 0.25 gives 16383.75, hence 16384. 2.0 is
    // clamped to full and NaN becomes 0.
    const GBC_Color expected = make_colour(16, {0, 32768, 65535, 65535, 0}, 16384);
    EXPECT_EQ(std::memcmp(&colour, &expected, sizeof colour), 0);
}

TEST(Colour, CopyZeroesTheSlotsNotInUse) {
    GBC_Color source = make_colour(8, {1, 2, 3});
    source.values[5] = 99;  // stale
    EXPECT_EQ(GBC_color_bytes_occupied(&source), 12u);
    GBC_Color destination;
    // Filled with a non-zero pattern, so that a byte the copy fails to write shows up in the
    // memcmp.
    std::memset(&destination, 0xEE, sizeof destination);
    GBC_color_copy(&destination, &source);
    const GBC_Color expected = make_colour(8, {1, 2, 3});
    EXPECT_EQ(std::memcmp(&destination, &expected, sizeof expected), 0);
}

TEST(Colour, ChannelTestsIgnoreOpacityUnlessTheyNameIt) {
    struct Case {
        GBC_Color colour;
        bool opaque, zero, one, one_and_opaque;
    };
    // A colour without opacity counts as opaque, and "one" means full scale at the colour's own
    // depth: 15 at 4 bits, 65535 at 16. Opacity 254 leaves the colour channels all one but fails
    // the test that includes alpha.
    const Case cases[] = {
        {make_colour(8, {0, 0, 0}), true, true, false, false},
        {make_colour(8, {0, 0, 0}, 10), false, true, false, false},
        {make_colour(8, {255, 255, 255}), true, false, true, true},
        {make_colour(8, {255, 255, 255}, 254), false, false, true, false},
        {make_colour(16, {65535, 65535, 65535, 65535}, 65535), true, false, true, true},
        {make_colour(4, {15, 0}, 15), true, false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GBC_color_is_opaque(&c.colour), c.opaque);
        EXPECT_EQ(GBC_color_chans_all_zero(&c.colour), c.zero);
        EXPECT_EQ(GBC_color_chans_all_one(&c.colour), c.one);
        EXPECT_EQ(GBC_color_chans_all_one_incl_alpha(&c.colour), c.one_and_opaque);
    }
}

TEST(Colour, AverageIsTheRoundedMeanAndMayOverwriteAnInput) {
    GBC_Color a = make_colour(16, {0, 100, 65535}, 1);
    const GBC_Color b = make_colour(16, {1, 200, 65534}, 2);
    const GBC_Color* colours[] = {&a, &b};
    GBC_color_average(&a, colours, 2);
    // Halves round up: 0 and 1 give 1, and opacities 1 and 2 give 2. 65535 + 65534 does not fit 16
    // bits, so the sum needs a wider type, and as the result lands in a, both inputs must be read
    // before it is written.
    const GBC_Color expected = make_colour(16, {1, 150, 65535}, 2);
    EXPECT_EQ(std::memcmp(&a, &expected, sizeof a), 0);
}

TEST(Colour, MaxDifferenceIsAFractionOfFullScale) {
    const GBC_Color eight = make_colour(8, {255, 0, 51});
    // 51 / 255 and 51 * 257 / 65535 are both 0.2, so the two depths describe the same colour.
    const GBC_Color sixteen = make_colour(16, {65535, 0, 51 * 257});
    EXPECT_EQ(GBC_color_max_difference_flt(&eight, &sixteen), 0.0f);
    // A missing opacity compares as full, so against opacity 0 the difference is the whole scale.
    const GBC_Color faint = make_colour(8, {255, 0, 51}, 0);
    EXPECT_FLOAT_EQ(GBC_color_max_difference_flt(&eight, &faint), 1.0f);
    const GBC_Color other = make_colour(8, {255, 51, 51});
    EXPECT_FLOAT_EQ(GBC_color_max_difference_flt(&eight, &other), 0.2f);
}

TEST(Colour, ValidityIsDepthAndChannelCount) {
    const GBC_Color full = make_colour(16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
    EXPECT_TRUE(GBC_color_is_valid(&full));
    GBC_Color too_many = make_colour(8, {1});
    too_many.channels = GBC_MAX_CHANNELS + 1;
    EXPECT_FALSE(GBC_color_is_valid(&too_many));
    // The opacity brings the channel count to 1, but a colour needs at least one channel besides
    // it.
    const GBC_Color no_colour = make_colour(8, {}, 255);
    EXPECT_FALSE(GBC_color_is_valid(&no_colour));
    const GBC_Color deep = make_colour(12, {1});
    EXPECT_TRUE(GBC_color_is_valid(&deep));
    const GBC_Color odd = make_colour(20, {1});
    EXPECT_FALSE(GBC_color_is_valid(&odd));
}

TEST(DeviceColour, GreyBecomesRgbAtTheAskedDepth) {
    const GBC_Color grey = make_colour(8, {0x12}, 0x80);
    GBC_Color rgb;
    ASSERT_TRUE(GNC_convert_color(&grey, &rgb, GNC_GREY, GNC_RGB, true, 16));
    const GBC_Color expected = make_colour(16, {0x1212, 0x1212, 0x1212}, 0x8080);
    EXPECT_EQ(std::memcmp(&rgb, &expected, sizeof rgb), 0);

    const GBC_Color opaque_grey = make_colour(8, {7});
    ASSERT_TRUE(GNC_convert_color(&opaque_grey, &rgb, GNC_GREY, GNC_RGB, true, 8));
    // With the flag set, an opaque source still gets an explicit opacity at full scale, which
    // makes four channels.
    const GBC_Color opaque_rgb = make_colour(8, {7, 7, 7}, 255);
    EXPECT_EQ(std::memcmp(&rgb, &opaque_rgb, sizeof rgb), 0);

    EXPECT_FALSE(GNC_convert_color(&grey, &rgb, GNC_GREY, GNC_CMYK, false, 8));
    EXPECT_FALSE(GNC_convert_color(&grey, &rgb, GNC_RGB, GNC_GREY, false, 8));
}

TEST(DeviceColour, GreyIsJudgedAtSixteenBits) {
    struct Case {
        GBC_Color colour;
        uint32_t space;
        uint16_t tolerance;
        bool grey;
    };
    // The tolerance is inclusive and in 16-bit units: 10 to 14 at 8 bits is a spread of 4 * 257 =
    // 1028, accepted at 1028 and refused at 1027. Opacity and the K of CMYK take no part, and
    // GNC_OTHER is not grey even at the widest tolerance.
    const Case cases[] = {
        {make_colour(8, {10, 12, 14}), GNC_RGB, 4 * 257, true},
        {make_colour(8, {10, 12, 14}), GNC_RGB, 4 * 257 - 1, false},
        {make_colour(16, {500, 500, 501}, 3), GNC_RGB, 1, true},
        {make_colour(8, {0, 0, 0, 255}), GNC_CMYK, 0, true},
        {make_colour(8, {0, 1, 0, 0}), GNC_CMYK, 256, false},
        {make_colour(8, {0, 1, 0, 0}), GNC_CMYK, 257, true},
        {make_colour(8, {9, 9, 9, 9, 9}), GNC_OTHER, 65535, false},
    };
    for (const Case& c : cases) EXPECT_EQ(GNC_is_color_gray(&c.colour, c.space, c.tolerance), c.grey);
}

TEST(DeviceColour, BlackIsExact) {
    struct Case {
        GBC_Color colour;
        uint32_t space;
        bool black;
    };
    // Black is zero in the additive spaces, but full K with no other ink in CMYK, and full scale
    // at the given depth in GNC_K, so 15 at 4 bits. Opacity 0 does not change the answer.
    const Case cases[] = {
        {make_colour(8, {0, 0, 0, 255}), GNC_CMYK, true},
        {make_colour(16, {0, 0, 0, 65535}, 0), GNC_CMYK, true},
        {make_colour(8, {0, 0, 0, 254}), GNC_CMYK, false},
        {make_colour(8, {0, 0, 1, 255}), GNC_CMYK, false},
        {make_colour(8, {0, 0, 0}), GNC_RGB, true},
        {make_colour(8, {0, 1, 0}), GNC_RGB, false},
        {make_colour(8, {0}), GNC_GREY, true},
        {make_colour(4, {15}), GNC_K, true},
        {make_colour(4, {14}), GNC_K, false},
    };
    for (const Case& c : cases) EXPECT_EQ(GNC_is_color_black(&c.colour, c.space), c.black);
}

}  // namespace

/*
 * Checks the tests that decide whether a buffer holds only grey pixels, for RGB and CMYK samples
 * from one bit up to float. With an opacity channel the same walk also reports whether opacity is
 * constant.
 */
#include "builder/kwim/grey_tests.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using velk::grey::buffer_is_grey;

// Lays the samples out as raw bytes in the machine's own order, the form the tested functions
// read.
template <class Sample>
std::vector<uint8_t> bytes_of(std::vector<Sample> samples) {
    std::vector<uint8_t> out(samples.size() * sizeof(Sample));
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

TEST(GreyTests, EightBitPixelsAgainstTheTolerance) {
    bool grey = false;
    const auto rgb = bytes_of<uint8_t>({10, 12, 14});
    // The channels differ by at most 14 - 10 = 4. A difference equal to the tolerance still counts
    // as grey.
    buffer_is_grey<uint8_t, GBC_MODEL_ADDITIVE, false>(rgb.data(), rgb.size(), 4, &grey, nullptr);
    EXPECT_TRUE(grey);
    buffer_is_grey<uint8_t, GBC_MODEL_ADDITIVE, false>(rgb.data(), rgb.size(), 3, &grey, nullptr);
    EXPECT_FALSE(grey);
    const auto black = bytes_of<uint8_t>({0, 0, 0, 255});
    buffer_is_grey<uint8_t, GBC_MODEL_SUBTRACTIVE, false>(black.data(), black.size(), 0, &grey, nullptr);
    EXPECT_TRUE(grey) << "K is not tested";
    const auto cyan = bytes_of<uint8_t>({0, 0, 0, 255, 1, 0, 0, 0});
    buffer_is_grey<uint8_t, GBC_MODEL_SUBTRACTIVE, false>(cyan.data(), cyan.size(), 0, &grey, nullptr);
    EXPECT_FALSE(grey) << "the second pixel has cyan";
}

TEST(GreyTests, OpacityIsWalkedToTheEnd) {
    bool grey = true, constant = false;
    const auto rgba = bytes_of<uint16_t>({100, 900, 5, 7000, 3, 3, 3, 7000, 9, 9, 9, 7000});
    // The first pixel already settles that the image is not grey, but constant opacity is known
    // only after the last one.
    buffer_is_grey<uint16_t, GBC_MODEL_ADDITIVE, true>(rgba.data(), rgba.size(), 10, &grey, &constant);
    EXPECT_FALSE(grey);
    EXPECT_TRUE(constant);
    const auto varying = bytes_of<uint16_t>({3, 3, 3, 7000, 3, 3, 3, 7001});
    buffer_is_grey<uint16_t, GBC_MODEL_ADDITIVE, true>(varying.data(), varying.size(), 10, &grey, &constant);
    // Opacity gets no tolerance: 7000 and 7001 differ, though the tolerance for colour is 10.
    EXPECT_TRUE(grey);
    EXPECT_FALSE(constant);
    // Two pixels of C, M, Y, K and opacity. The first spreads by 0.05, which a tolerance cut down
    // to 0 would reject.
    const auto floats = bytes_of<float>({0.1f, 0.1f, 0.15f, 0.5f, 0.2f, 0.0f, 0.0f, 0.0f, 0.5f, 0.2f});
    buffer_is_grey<float, GBC_MODEL_SUBTRACTIVE, true>(floats.data(), floats.size(), 0.15f, &grey, &constant);
    EXPECT_TRUE(grey) << "the float tolerance is not truncated";
    EXPECT_TRUE(constant);
}

TEST(GreyTests, SubByteRowsArePaddedOnlyForRgb) {
    bool grey = false;
    // Two-bit RGB, two pixels a row (12 bits, padded to 2 bytes); the padding holds a non-grey pattern.
    const uint8_t rgb[] = {0b01010110, 0b10100011, 0b11111111, 0b11110000};
    // Row one holds 01 01 01 and 10 10 10, then 0011 as padding; row two is all ones before its
    // padding.
    velk::grey::rgb_sub_byte_is_grey(rgb, sizeof rgb, 0, 2, 2, &grey);
    EXPECT_TRUE(grey);
    // Run together, the third pixel would be 00 from the padding, 11 from it too, and 11 from the
    // next row.
    velk::grey::rgb_sub_byte_is_grey(rgb, sizeof rgb, 0, 1, 2, &grey);
    EXPECT_FALSE(grey) << "read without padding the pixels run across the rows";
    // One-bit CMYK: two pixels a byte, as one stream.
    const uint8_t cmyk[] = {0b00010001, 0b00011000};
    // The size of 1 limits the test to the first byte, two pixels with only K set. The second byte
    // ends in 1000, a cyan pixel.
    velk::grey::cmyk_sub_byte_is_grey(cmyk, 1, 0, 1, &grey);
    EXPECT_TRUE(grey);
    velk::grey::cmyk_sub_byte_is_grey(cmyk, 2, 0, 1, &grey);
    EXPECT_FALSE(grey);
}

}  // namespace

/*
 * Checks on random input that the fast sample deal and the plain one leave identical buffers. The
 * template draws a pixel layout, runs both functions over one source and compares the results; the
 * test runs it for 8-bit and 16-bit samples with fixed seeds, so a failing trial repeats.
 */
#include "renderer/output/store/deal.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// Every buffer split of pixels of 1 to 9 samples, at 8 and 16 bits, from any alignment: the fast deal writes the
// plain one's samples and nothing past them.
template <class T>
void deal_matches_plain(uint32_t seed) {
    std::mt19937 random(seed);
    for (int trial = 0; trial < 2000; ++trial) {
        const int components = 1 + static_cast<int>(random() % 9);
        // The first channel stays below the component count, so the modulus on the next line is at
        // least 1.
        const int first = static_cast<int>(random() % components);
        const int channels = 1 + static_cast<int>(random() % (components - first));
        const int32_t pixels = static_cast<int32_t>(trial % 5 == 0 ? random() % 3000 : random() % 70);
        const size_t offset = random() % 4;
        std::vector<T> source(offset + size_t(pixels) * size_t(components));
        for (auto& v : source) v = static_cast<T>(random());
        // Eight noise samples follow the last pixel and are copied to both buffers, so a write
        // past the end shows as a difference.
        std::vector<T> want(size_t(pixels) * size_t(channels) + 8);
        for (auto& v : want) v = static_cast<T>(random());
        std::vector<T> got = want;
        velk::output::deal_samples_plain(want.data(), source.data() + offset, pixels, components, first, channels);
        velk::output::deal_samples(got.data(), source.data() + offset, pixels, components, first, channels);
        ASSERT_EQ(got, want) << "components " << components << " first " << first << " channels " << channels
                             << " pixels " << pixels;
    }
}

TEST(Deal, FastMatchesPixelByPixel) {
    deal_matches_plain<uint8_t>(1601);
    deal_matches_plain<uint16_t>(1602);
}

}  // namespace

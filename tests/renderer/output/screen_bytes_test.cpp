#include "renderer/output/halftone/screen_bytes.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using velk::output::Isa;
using velk::output::ScreenSpan;

// The chunked form writes the plain form's bytes, and nothing past them, and reads no sample past the stretch, in every
// instruction set this processor runs: over sample steps 1 to 4, rows narrower and wider than a chunk, every kind of
// phase, stretches shorter and longer than a chunk and samples at any alignment. Thresholds and samples cluster near
// each other so that equal pairs, which leave their bit clear, are common.
TEST(ScreenBytes, ChunkedMatchesPixelByPixel) {
    std::mt19937 random(16011);
    const uint32_t widths[] = {1, 3, 8, 16, 24, 63, 255, 256, 257, 300, 1024};
    for (int trial = 0; trial < 3000; ++trial) {
        const int32_t step = 1 + static_cast<int32_t>(random() % 4);
        const uint32_t width = widths[random() % std::size(widths)];
        const uint32_t phase = static_cast<uint32_t>(random() % width);
        const int32_t bytes =
            trial % 4 == 0 ? static_cast<int32_t>(random() % 400) : static_cast<int32_t>(random() % 40);
        const size_t offset = random() % 8;
        const uint32_t centre = static_cast<uint32_t>(random() % 256);
        auto near_centre = [&] { return static_cast<uint8_t>(centre + random() % 9 - 4); };
        // The samples end at the last pixel's own sample, so that a read past the stretch is caught.
        const size_t used = bytes > 0 ? (size_t(bytes) * 8 - 1) * size_t(step) + 1 : 0;
        std::vector<uint8_t> row(width), samples(offset + used);
        for (auto& t : row) t = trial % 2 ? static_cast<uint8_t>(random()) : near_centre();
        for (auto& v : samples) v = trial % 2 ? static_cast<uint8_t>(random()) : near_centre();
        std::vector<uint8_t> want(size_t(bytes) + 16);
        for (auto& b : want) b = static_cast<uint8_t>(random());
        const std::vector<uint8_t> before = want;
        velk::output::screen_bytes_plain(
            {samples.data() + offset, step, row.data(), width, phase, want.data() + 8, bytes});
        for (Isa isa : {Isa::portable, Isa::avx2, Isa::avx512}) {
            if (isa > velk::output::widest_isa()) continue;
            std::vector<uint8_t> got = before;
            velk::output::screen_bytes({samples.data() + offset, step, row.data(), width, phase, got.data() + 8, bytes},
                                       isa);
            ASSERT_EQ(got, want) << "step " << step << " width " << width << " phase " << phase << " bytes " << bytes
                                 << " isa " << int(isa);
        }
    }
}

// The bits on a worked row from its second cell on: most significant first, set only above the threshold, and by a
// full sample also against a threshold at the full value.
TEST(ScreenBytes, WorkedByte) {
    const uint8_t row[] = {10, 20, 255};
    const uint8_t samples[] = {21, 254, 11, 19, 255, 10, 20, 255};  // against 20, 255, 10, 20, 255, 10, 20, 255
    for (Isa isa : {Isa::portable, velk::output::widest_isa()}) {
        uint8_t out = 0;
        velk::output::screen_bytes({samples, 1, row, 3, 1, &out, 1}, isa);
        EXPECT_EQ(out, 0b1010'1001) << int(isa);
    }
}

}  // namespace

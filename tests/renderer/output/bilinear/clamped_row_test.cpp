#include "renderer/output/bilinear/clamped_row.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "renderer/output/bilinear/axis.h"
#include "renderer/output/bilinear/blend.h"

namespace {

using namespace velk::output;
using namespace velk::output::bilinear;

// The general sampler's steps one pixel at a time: the clamped tap, the four corners and the plain blend.
template <size_t Colours, size_t N>
std::vector<uint8_t> plain_row(const ClampedRow& row, double u, double du, int32_t count, uint8_t opacity) {
    std::vector<uint8_t> out;
    for (int32_t i = 0; i < count; ++i, u += du) {
        const Tap tx = clamp_tap(row.width, u);
        Corners<N> c{};
        const uint8_t* at[4] = {row.top + tx.i0 * row.pixel_bytes, row.top + tx.i1 * row.pixel_bytes,
                                row.bottom + tx.i0 * row.pixel_bytes, row.bottom + tx.i1 * row.pixel_bytes};
        for (int k = 0; k < 4; ++k)
            for (size_t j = 0; j < Colours; ++j) c[k][j] = at[k][j];
        std::array<uint32_t, N> blended{};
        blend_plain<Colours>(c, tx.fraction, row.fy, 255, blended);
        for (size_t j = 0; j < Colours; ++j) out.push_back(static_cast<uint8_t>(blended[j]));
        if (N > Colours) out.push_back(opacity);
    }
    return out;
}

template <size_t Colours, size_t N>
void expect_rows_agree(std::mt19937& random, int trials) {
    std::uniform_real_distribution<double> any(-1.0, 1.0);
    for (int trial = 0; trial < trials; ++trial) {
        const int64_t width = 1 + random() % 40;
        const size_t pixel_bytes = Colours + random() % 2;
        std::vector<uint8_t> rows(2 * static_cast<size_t>(width) * pixel_bytes);
        for (auto& b : rows) b = static_cast<uint8_t>(random());
        // Extreme samples make the blend land on 0 and 255 exactly.
        if (trial % 3 == 0)
            for (auto& b : rows) b = b & 1 ? 255 : 0;
        const double fy = trial % 7 == 0 ? 0.0 : std::uniform_real_distribution<double>(0.0, 1.0)(random);
        const ClampedRow row{rows.data(), rows.data() + width * pixel_bytes, pixel_bytes, width, fy};
        const double u = any(random) * static_cast<double>(width + 8);
        const double du = trial % 5 == 0 ? 0.0 : any(random) * (trial % 2 ? 0.5 : 3.0);
        const int32_t count = 1 + static_cast<int32_t>(random() % 300);
        const auto opacity = static_cast<uint8_t>(random());
        std::vector<uint8_t> got(static_cast<size_t>(count) * N, 0xA5);
        const Run<uint8_t> run{reinterpret_cast<std::byte*>(got.data()),
                               static_cast<int>(N),
                               static_cast<int>(N) - 1,
                               static_cast<int>(Colours),
                               N > Colours,
                               false};
        sample_clamped_row<Colours, N>(row, u, du, count, opacity, run);
        ASSERT_EQ(got, (plain_row<Colours, N>(row, u, du, count, opacity)))
            << "trial " << trial << " width " << width << " u " << u << " du " << du;
    }
}

TEST(ClampedRow, EqualsThePlainSamplerOverRandomRowsAndSteps) {
    std::mt19937 random(1229);
    expect_rows_agree<3, 3>(random, 400);
    expect_rows_agree<3, 4>(random, 400);
    expect_rows_agree<4, 4>(random, 400);
    expect_rows_agree<4, 5>(random, 400);
}

}  // namespace

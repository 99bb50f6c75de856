#include "renderer/output/bilinear/clamped_row.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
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
void expect_rows_agree(Isa isa, std::mt19937& random, int trials) {
    std::uniform_real_distribution<double> any(-1.0, 1.0);
    for (int trial = 0; trial < trials; ++trial) {
        // Wide rows take several stretches of converted columns.
        const int64_t width = trial % 4 == 0 ? 1 + random() % 1500 : 1 + random() % 40;
        const size_t pixel_bytes = Colours + random() % 2;
        std::vector<uint8_t> rows(2 * static_cast<size_t>(width) * pixel_bytes);
        for (auto& b : rows) b = static_cast<uint8_t>(random());
        // Extreme samples make the blend land on 0 and 255 exactly.
        if (trial % 3 == 0)
            for (auto& b : rows) b = b & 1 ? 255 : 0;
        const double fy = trial % 7 == 0 ? 0.0 : std::uniform_real_distribution<double>(0.0, 1.0)(random);
        const ClampedRow row{rows.data(), rows.data() + width * pixel_bytes, pixel_bytes, width, fy};
        const double u = any(random) * static_cast<double>(width + 8);
        const double du = trial % 5 == 0 ? 0.0 : any(random) * (trial % 2 ? 0.5 : trial % 3 ? 1.0 : 3.0);
        const int32_t count = 1 + static_cast<int32_t>(random() % (trial % 4 == 0 ? 1200 : 300));
        const auto opacity = static_cast<uint8_t>(random());
        std::vector<uint8_t> got(static_cast<size_t>(count) * N, 0xA5);
        const Run<uint8_t> run{reinterpret_cast<std::byte*>(got.data()),
                               static_cast<int>(N),
                               static_cast<int>(N) - 1,
                               static_cast<int>(Colours),
                               N > Colours,
                               false};
        sample_clamped_row_with<Colours, N>(isa, row, u, du, count, opacity, run);
        ASSERT_EQ(got, (plain_row<Colours, N>(row, u, du, count, opacity)))
            << "trial " << trial << " width " << width << " u " << u << " du " << du;
    }
}

// Every instruction set that this processor runs, the portable one first.
std::vector<Isa> runnable_isas() {
    std::vector<Isa> isas{Isa::portable};
    if (widest_isa() == Isa::avx2) isas.push_back(Isa::avx2);
    return isas;
}

TEST(ClampedRow, EqualsThePlainSamplerOverRandomRowsAndSteps) {
    for (const Isa isa : runnable_isas()) {
        SCOPED_TRACE(isa == Isa::avx2 ? "avx2" : "portable");
        std::mt19937 random(1229);
        expect_rows_agree<3, 3>(isa, random, 400);
        expect_rows_agree<3, 4>(isa, random, 400);
        expect_rows_agree<4, 4>(isa, random, 400);
        expect_rows_agree<4, 5>(isa, random, 400);
    }
}

// Positions that are not numbers, or far outside 32 bits, stay inside the image and agree with the plain sampler.
TEST(ClampedRow, EqualsThePlainSamplerAtPositionsThatAreNotNumbersOrHuge) {
    std::mt19937 random(77);
    std::vector<uint8_t> rows(2 * 9 * 3);
    for (auto& b : rows) b = static_cast<uint8_t>(random());
    const ClampedRow row{rows.data(), rows.data() + 27, 3, 9, 0.25};
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const struct {
        double u, du;
    } cases[] = {{nan, 0.5}, {2.0, nan}, {-inf, 0.5}, {inf, -0.5}, {3e10, -0.75}, {-3e10, 0.75}, {1.5, 1e300}};
    for (const Isa isa : runnable_isas())
        for (const auto& c : cases) {
            std::vector<uint8_t> got(40 * 3, 0xA5);
            const velk::output::Run<uint8_t> run{reinterpret_cast<std::byte*>(got.data()), 3, 2, 3, false, false};
            sample_clamped_row_with<3, 3>(isa, row, c.u, c.du, 40, 0, run);
            ASSERT_EQ(got, (plain_row<3, 3>(row, c.u, c.du, 40, 0))) << "u " << c.u << " du " << c.du;
        }
}

}  // namespace

#include "renderer/output/bilinear/clamped_row.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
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
    if (widest_isa() >= Isa::avx2) isas.push_back(Isa::avx2);
    if (widest_isa() >= Isa::avx512) isas.push_back(Isa::avx512);
    return isas;
}

TEST(ClampedRow, EqualsThePlainSamplerOverRandomRowsAndSteps) {
    for (const Isa isa : runnable_isas()) {
        SCOPED_TRACE(isa == Isa::avx512 ? "avx512" : isa == Isa::avx2 ? "avx2" : "portable");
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

// Four colours and an opacity in pixels of eight bytes, the opacity last: the bytes between stay as they were.
TEST(ClampedRow, LeavesTheBytesBetweenTheColoursAndTheOpacityOfWidePixels) {
    std::mt19937 random(3301);
    for (const Isa isa : runnable_isas())
        for (int trial = 0; trial < 60; ++trial) {
            const int64_t width = 2 + random() % 300;
            std::vector<uint8_t> rows(2 * static_cast<size_t>(width) * 4);
            for (auto& b : rows) b = static_cast<uint8_t>(random());
            const ClampedRow row{rows.data(), rows.data() + width * 4, 4, width, (random() % 97) / 97.0};
            const double u = static_cast<double>(random() % 4000) / 1000.0 - 1.0;
            const double du = static_cast<double>(1 + random() % 1000) / 1000.0;
            const int32_t count = 1 + static_cast<int32_t>(random() % 700);
            const auto opacity = static_cast<uint8_t>(random());
            std::vector<uint8_t> got(static_cast<size_t>(count) * 8, 0xA5);
            const velk::output::Run<uint8_t> run{reinterpret_cast<std::byte*>(got.data()), 8, 7, 4, true, false};
            sample_clamped_row_with<4, 5>(isa, row, u, du, count, opacity, run);
            const std::vector<uint8_t> plain = plain_row<4, 5>(row, u, du, count, opacity);
            std::vector<uint8_t> expected(got.size(), 0xA5);
            for (int32_t i = 0; i < count; ++i) {
                for (int j = 0; j < 4; ++j) expected[8 * i + j] = plain[5 * i + j];
                expected[8 * i + 7] = plain[5 * i + 4];
            }
            ASSERT_EQ(got, expected) << "trial " << trial << " u " << u << " du " << du;
        }
}

// A steady step gives every sum that adding the step in turn gives, to the bit; ties and binade ends included.
TEST(ClampedRow, SteadyStepsGiveTheSumsOfAddingInTurn) {
    std::mt19937_64 random(8191);
    int steady = 0;
    for (int trial = 0; trial < 200000; ++trial) {
        const int binade = static_cast<int>(random() % 31);
        const double grid = std::ldexp(1.0, binade - 52);
        double u = std::ldexp(1.0, binade) * (1.0 + std::uniform_real_distribution<double>(0.0, 1.0)(random));
        if (trial % 4 == 0) u = std::ldexp(1.0, binade + 1) - grid * static_cast<double>(random() % 64);
        double du;
        switch (trial % 5) {
            case 0: du = grid * (static_cast<double>(random() % 8) + 0.5); break;  // a tie at every addition
            case 1: du = grid * static_cast<double>(random() % 1000); break;
            case 2: du = std::ldexp(1.0, -static_cast<int>(random() % 12)); break;
            default: du = std::uniform_real_distribution<double>(0.0, 1.0)(random); break;
        }
        const int count = 1 + static_cast<int>(random() % 16);
        double step;
        if (!steady_step(u, du, count, &step)) continue;
        ++steady;
        double sum = u;
        for (int k = 1; k <= count; ++k) {
            sum += du;
            ASSERT_EQ(sum, u + static_cast<double>(k) * step) << "u " << u << " du " << du << " k " << k;
        }
    }
    EXPECT_GT(steady, 50000);
    double step;
    EXPECT_FALSE(steady_step(1024.0 + std::ldexp(1.0, -42), std::ldexp(1.0, -43), 8, &step));  // a tie
    EXPECT_FALSE(steady_step(2047.5, 0.25, 8, &step));                                         // reaches 2048
    EXPECT_FALSE(steady_step(5.0, -0.25, 8, &step));                                           // falls
    EXPECT_FALSE(steady_step(0.5, 0.25, 8, &step));                                            // below 1
}

// Enlarging runs take eight positions at a time, formed without adding the step eight times where that gives the same
// doubles. Steps half a grid unit off the grid round by the last bit of each position, and runs that cross the end of
// a binade change grids: both must still give the positions that adding the step in turn gives.
TEST(ClampedRow, EqualsThePlainSamplerWhereAddingTheStepRoundsToEvenOrCrossesABinade) {
    std::mt19937 random(4099);
    const int64_t width = 1 << 12;
    std::vector<uint8_t> rows(2 * static_cast<size_t>(width) * 3);
    for (auto& b : rows) b = static_cast<uint8_t>(random());
    const ClampedRow row{rows.data(), rows.data() + width * 3, 3, width, 0.375};
    const double grid_at_1024 = std::ldexp(1.0, 10 - 52);
    const struct {
        double u, du;
    } cases[] = {
        {1024.0, grid_at_1024 / 2},  // every addition a tie
        {1024.0 + grid_at_1024, grid_at_1024 * 2.5},
        {1023.0 + 0.75, grid_at_1024 * 1.5},  // ties below 1024, then on a grid twice as coarse
        {1020.0, 0.5},                        // exact steps across 1024
        {2047.1, 0.4032258064516129},         // across 2048 with a step off the grid
        {1.0 - 1e-9, 0.125},                  // from below 1
        {3.25, 1.0},                          // the longest step the eights take
        {100.0, 0x1.0000000000001p-1},
    };
    for (const Isa isa : runnable_isas())
        for (const auto& c : cases)
            for (const int32_t count : {1, 7, 8, 9, 120, 121, 700}) {
                std::vector<uint8_t> got(static_cast<size_t>(count) * 3, 0xA5);
                const velk::output::Run<uint8_t> run{reinterpret_cast<std::byte*>(got.data()), 3, 2, 3, false, false};
                sample_clamped_row_with<3, 3>(isa, row, c.u, c.du, count, 0, run);
                ASSERT_EQ(got, (plain_row<3, 3>(row, c.u, c.du, count, 0)))
                    << "u " << c.u << " du " << c.du << " count " << count;
            }
}

}  // namespace

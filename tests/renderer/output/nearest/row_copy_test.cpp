#include "renderer/output/nearest/row_copy.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "renderer/output/image_fetch/image_fetch.h"
#include "renderer/output/store/store.h"

namespace {

using namespace velk::output;

// The plain row walk: each column's components read as they stand, converted RGB to RGB and put.
std::vector<uint8_t> plain_row(const std::vector<uint8_t>& image, int components, int64_t X, int64_t DX,
                               int32_t count) {
    VELK_ImageFill fill{};
    fill.data = const_cast<uint8_t*>(image.data());
    fill.channels = components == 4 ? 4 : 3;
    fill.bits_per_component = 8;
    fill.bits_per_pixel = 8u * static_cast<uint32_t>(components);
    const ImageSource source(fill);
    const DirectBytes direct(source);
    const ImageRules rules = ImageRules::of<uint8_t>(fill);
    std::vector<uint8_t> out(static_cast<size_t>(count) * 3);
    const Run<uint8_t> run{reinterpret_cast<std::byte*>(out.data()), 3, 2, 3, false, false};
    uint32_t read[kMostImageComponents] = {};
    for (int32_t k = 0; k < count; ++k, X += DX) {
        direct.read<uint8_t, 3>(static_cast<uint64_t>(X >> 32) * fill.bits_per_pixel, read);
        run.put(k, image_convert<uint8_t, Named::rgb, Space::rgb>(rules, read));
    }
    return out;
}

// Every instruction set that this processor runs, the portable one first.
std::vector<Isa> runnable_isas() {
    std::vector<Isa> isas;
    for (const Isa isa : {Isa::portable, Isa::avx2, Isa::avx512})
        if (isa <= widest_isa()) isas.push_back(isa);
    return isas;
}

// Where the run can be planned, its planned copy writes `want` and nothing after it.
void expect_planned_equal(const std::vector<uint8_t>& image, int components, int64_t X, int64_t DX, int32_t count,
                          std::vector<uint8_t> want) {
    std::vector<PlannedGroup> plan(static_cast<size_t>(planned_groups(count)) + 1);
    if (!plan_rgb_row(static_cast<size_t>(components), X, DX, count, plan.data())) return;
    want.resize(static_cast<size_t>(count) * 3);
    want.insert(want.end(), 3, 0xA5);
    std::vector<uint8_t> got(want.size(), 0xA5);
    copy_planned_rgb_row(RgbRow{image.data(), image.size(), static_cast<size_t>(components)}, X, DX, count, plan.data(),
                         got.data());
    EXPECT_EQ(got, want) << "planned, count " << count << " DX " << DX;
}

// Exact-size rows, so that a read past the last pixel shows under the address sanitiser; wide rows with long runs take
// the grouped copies.
TEST(RgbRowCopy, EqualsThePlainWalkForRandomStepsAndWidths) {
    for (const Isa isa : runnable_isas()) {
        std::mt19937 random(97);
        for (int trial = 0; trial < 2000; ++trial) {
            const bool wide = trial % 2 == 0;
            const int components = 3 + static_cast<int>(random() % 2);
            const int64_t width = 1 + static_cast<int64_t>(random() % (wide ? 400 : 50));
            std::vector<uint8_t> image(static_cast<size_t>(width) * components);
            for (auto& b : image) b = static_cast<uint8_t>(random());
            const int32_t count = 1 + static_cast<int32_t>(random() % (wide ? 900 : 200));
            // Columns from 0 to width - 1 either way, with steps that shrink and enlarge.
            const int64_t span = (width << 32) - 1;
            const bool down = random() % 2;
            const int64_t DX =
                count > 1 ? static_cast<int64_t>(random() % static_cast<uint64_t>(span / (count - 1) + 1)) : 0;
            const int64_t X =
                down ? span : static_cast<int64_t>(random() % static_cast<uint64_t>(span - DX * (count - 1) + 1));
            const int64_t step = down ? -DX : DX;
            std::vector<uint8_t> got(static_cast<size_t>(count) * 3 + 3, 0xA5);
            copy_rgb_row_with(isa, RgbRow{image.data(), image.size(), static_cast<size_t>(components)}, X, step, count,
                              got.data());
            std::vector<uint8_t> want = plain_row(image, components, X, step, count);
            want.insert(want.end(), 3, 0xA5);
            ASSERT_EQ(got, want) << "isa " << static_cast<int>(isa) << " trial " << trial << " width " << width
                                 << " count " << count;
            expect_planned_equal(image, components, X, step, count, want);
        }
    }
}

// The grouped copies take steps up to a bound that keeps each group's columns inside the source bytes that one load
// holds: steps at the bounds and just past them, from a position a hair before the next column, must agree too.
TEST(RgbRowCopy, EqualsThePlainWalkAtTheLongestGroupedSteps) {
    constexpr int64_t kColumn = int64_t{1} << 32;
    for (const Isa isa : runnable_isas())
        for (const int components : {3, 4})
            for (const int64_t DX :
                 {kColumn * 3 / 5, kColumn * 3 / 5 + 1, kColumn * 4 / 5, kColumn * 4 / 5 + 1, kColumn, kColumn + 1})
                for (const int64_t fraction : {int64_t{0}, kColumn / 2, kColumn - 1}) {
                    const int32_t count = 77;
                    const int64_t width = (fraction + DX * count) / kColumn + 2;
                    std::vector<uint8_t> image(static_cast<size_t>(width) * components);
                    std::mt19937 random(static_cast<uint32_t>(DX ^ fraction));
                    for (auto& b : image) b = static_cast<uint8_t>(random());
                    std::vector<uint8_t> got(static_cast<size_t>(count) * 3);
                    copy_rgb_row_with(isa, RgbRow{image.data(), image.size(), static_cast<size_t>(components)},
                                      fraction, DX, count, got.data());
                    const std::vector<uint8_t> want = plain_row(image, components, fraction, DX, count);
                    ASSERT_EQ(got, want) << "isa " << static_cast<int>(isa) << " components " << components << " DX "
                                         << DX;
                    expect_planned_equal(image, components, fraction, DX, count, want);
                }
}

}  // namespace

// The walk over a line's crossings finds a level's band of the visible set by a multiplication with the level count's
// reciprocal; it must give the band that the division by the count gives, for every count and priority.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "renderer/core/span_levels.h"

namespace {

void expect_same_bands(uint32_t count, const std::vector<uint32_t>& numbers) {
    const velk::VisibleBandScale scale(count);
    for (const uint32_t number : numbers) {
        ASSERT_EQ(scale.band(number), velk::visible_band(number, count)) << "priority " << number << " of " << count;
    }
}

// Priorities on both sides of every band's first one, the ends of the range, and beyond the count.
std::vector<uint32_t> edge_priorities(uint32_t count) {
    std::vector<uint32_t> numbers = {0, 1, count - 1, count, count + 1, UINT32_MAX, UINT32_MAX - 1, 1u << 31};
    for (uint64_t band = 1; band < velk::kVisibleBands; ++band) {
        const uint64_t first = (band * count + velk::kVisibleBands - 1) / velk::kVisibleBands;
        for (const int64_t step : {-2, -1, 0, 1, 2}) numbers.push_back(static_cast<uint32_t>(first + step));
    }
    return numbers;
}

TEST(VisibleBands, TheScaledBandIsTheDividedBandForEveryCount) {
    std::mt19937 random(16);
    std::vector<uint32_t> counts = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 400, 10001, UINT32_MAX, UINT32_MAX - 7, 1u << 31};
    for (int i = 0; i < 2000; ++i) counts.push_back(i % 2 ? random() % 5000 : static_cast<uint32_t>(random()));
    for (const uint32_t count : counts) {
        std::vector<uint32_t> numbers = edge_priorities(count);
        for (int i = 0; i < 64; ++i) numbers.push_back(count ? static_cast<uint32_t>(random()) % count : random());
        expect_same_bands(count, numbers);
    }
}

TEST(VisibleBands, EveryPriorityOfSmallListsLandsInTheDividedBand) {
    for (uint32_t count = 0; count <= 300; ++count) {
        std::vector<uint32_t> numbers;
        for (uint32_t number = 0; number <= count + 2; ++number) numbers.push_back(number);
        expect_same_bands(count, numbers);
    }
}

}  // namespace

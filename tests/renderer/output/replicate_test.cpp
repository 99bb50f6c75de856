#include "renderer/output/store/replicate.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using velk::output::replicate;
using velk::output::replicate_by_doubling;

// Byte i of the result is byte i % unit of the unit, past `total` nothing changes: by fill and by copying alike.
TEST(Replicate, FillAndDoublingCopyRepeatTheUnitExactly) {
    std::mt19937 random(4242);
    for (int trial = 0; trial < 2000; ++trial) {
        const size_t unit = 1 + random() % 12;
        const size_t total = random() % 200;
        std::vector<unsigned char> unit_bytes(unit);
        const bool uniform = trial % 2 == 0;
        const auto first = static_cast<unsigned char>(random());
        for (auto& b : unit_bytes) b = uniform ? first : static_cast<unsigned char>(random() % 3);
        std::vector<unsigned char> want(total + 8, 0x5A);
        for (size_t i = 0; i < unit && i < want.size(); ++i) want[i] = unit_bytes[i];
        std::vector<unsigned char> filled = want, copied = want;
        for (size_t i = unit; i < total; ++i) want[i] = unit_bytes[i % unit];
        replicate(filled.data(), unit, total);
        replicate_by_doubling(copied.data(), unit, total);
        ASSERT_EQ(filled, want) << "unit " << unit << " total " << total;
        ASSERT_EQ(copied, want) << "unit " << unit << " total " << total;
    }
}

}  // namespace

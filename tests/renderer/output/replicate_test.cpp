#include "renderer/output/store/replicate.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using velk::output::replicate;
using velk::output::replicate_by_doubling;

// Byte i of the result is byte i % unit of the unit, past `total` nothing changes: by fill, by words and by copying
// alike. Totals reach past the stretch written from words, and the run starts at any byte alignment.
TEST(Replicate, FillAndDoublingCopyRepeatTheUnitExactly) {
    std::mt19937 random(4242);
    for (int trial = 0; trial < 6000; ++trial) {
        const size_t unit = 1 + random() % 12;
        const size_t total = trial % 3 == 0 ? random() % 1200 : random() % 200;
        const size_t offset = random() % 8;
        std::vector<unsigned char> unit_bytes(unit);
        const bool uniform = trial % 2 == 0;
        const auto first = static_cast<unsigned char>(random());
        for (auto& b : unit_bytes) b = uniform ? first : static_cast<unsigned char>(random() % 3);
        std::vector<unsigned char> want(offset + total + 8, 0x5A);
        for (size_t i = 0; i < unit && offset + i < want.size(); ++i) want[offset + i] = unit_bytes[i];
        std::vector<unsigned char> filled = want, copied = want;
        for (size_t i = unit; i < total; ++i) want[offset + i] = unit_bytes[i % unit];
        replicate(filled.data() + offset, unit, total);
        replicate_by_doubling(copied.data() + offset, unit, total);
        ASSERT_EQ(filled, want) << "unit " << unit << " total " << total;
        ASSERT_EQ(copied, want) << "unit " << unit << " total " << total;
    }
}

}  // namespace

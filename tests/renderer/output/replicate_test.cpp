#include "renderer/output/store/replicate.h"

#include "renderer/output/instruction_sets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using velk::output::Isa;
using velk::output::repeat_whole;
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

// A run of whole units, as a span of one colour is, ends on the unit's last byte at any length: every count from 1
// to past the stretch written from both ends, a few long ones, units of 2 to 8 bytes and any alignment.
template <size_t Unit>
void hold_whole_runs_to_doubling(std::mt19937& random) {
    std::vector<size_t> counts;
    for (size_t count = 1; count <= 40; ++count) counts.push_back(count);
    for (const size_t count : {97u, 160u, 683u, 2048u}) counts.push_back(count);
    for (const size_t count : counts) {
        const size_t total = Unit * count;
        const size_t offset = random() % 8;
        std::vector<unsigned char> unit_bytes(Unit);
        for (auto& b : unit_bytes) b = static_cast<unsigned char>(random());
        uint64_t value = 0;
        for (size_t i = 0; i < Unit; ++i) value |= uint64_t{unit_bytes[i]} << (8 * i);
        std::vector<unsigned char> want(offset + total + 24, 0x5A);
        std::vector<unsigned char> filled = want;
        for (size_t i = 0; i < Unit; ++i) want[offset + i] = unit_bytes[i];
        replicate_by_doubling(want.data() + offset, Unit, total);
        repeat_whole<Unit>(filled.data() + offset, value, total);
        ASSERT_EQ(filled, want) << "unit " << Unit << " count " << count << " offset " << offset;
    }
}

TEST(Replicate, WholeRunsFromBothEndsEqualDoublingCopy) {
    std::mt19937 random(1603);
    hold_whole_runs_to_doubling<2>(random);
    hold_whole_runs_to_doubling<3>(random);
    hold_whole_runs_to_doubling<4>(random);
    hold_whole_runs_to_doubling<5>(random);
    hold_whole_runs_to_doubling<6>(random);
    hold_whole_runs_to_doubling<7>(random);
    hold_whole_runs_to_doubling<8>(random);
}

}  // namespace

// A fill of one byte, as a band's background is, writes exactly the bytes memset writes: lengths about the point where
// vector stores take over and about whole vectors, long ones, and every alignment of the start; the long fill by
// 16-byte vectors and, where the processor runs them, 32-byte ones.
TEST(Replicate, ByteFillsEqualMemset) {
    std::mt19937 random(2718);
    std::vector<size_t> totals;
    for (size_t total = 2040; total <= 2200; ++total) totals.push_back(total);
    for (const size_t total : {0u, 1u, 63u, 64u, 2047u, 4096u + 31u, 6144u, 14880u, 65536u + 17u}) {
        totals.push_back(total);
    }
    for (const size_t total : totals) {
        const size_t offset = random() % 64;
        const auto value = static_cast<unsigned char>(random());
        std::vector<unsigned char> want(offset + total + 64, 0x5A);
        std::vector<unsigned char> filled = want;
        std::memset(want.data() + offset, value, total);
        velk::output::fill_bytes(filled.data() + offset, value, total);
        ASSERT_EQ(filled, want) << "total " << total << " offset " << offset;
        if (total < 64) continue;
        for (const Isa isa : {Isa::portable, Isa::avx2}) {
            if (isa > velk::output::widest_isa()) continue;
            std::vector<unsigned char> by_isa(want.size(), 0x5A);
            velk::output::replication::fill_long_with(isa, by_isa.data() + offset, value, total);
            ASSERT_EQ(by_isa, want) << "total " << total << " offset " << offset << " by "
                                    << (isa == Isa::portable ? "16-byte" : "32-byte") << " vectors";
        }
    }
}

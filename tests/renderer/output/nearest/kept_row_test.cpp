// The kept rows of enlarged nearest-sample runs held byte for byte to the row copy that lays every run out afresh.
#include "renderer/output/nearest/kept_row.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "display_list/display_list.h"
#include "support/test_allocator.h"

namespace {

using namespace velk::output;

// A render slot whose instance lends the kept line from a test allocator, over a band from x0, `width` pixels wide.
struct KeepingSlot {
    test::TestAllocator allocator;
    VELK_DisplayList list{};
    std::unique_ptr<SO_Inst> instance = std::make_unique<SO_Inst>();

    KeepingSlot(int32_t x0, int32_t width) {
        list.width = static_cast<uint32_t>(x0 + width);
        instance->allocator = &allocator;
        instance->display_list = &list;
        instance->band = {x0, 0, x0 + width, 1 << 20};
        instance->slot.instance = instance.get();
    }
    ~KeepingSlot() { get()->kept_nearest.free(&allocator); }

    SO_RenderSlot* get() { return &instance->slot; }
};

// Runs of lines over a few rows of two pictures, at a few places and steps, in pieces that meet, overlap and jump,
// with the picture's bytes changed (and the rows forgotten) now and then: every run writes what the plain copy writes
// and nothing past its last pixel. Without memory for the line, every run is laid out afresh.
TEST(KeptNearestRow, EveryRunWritesWhatThePlainCopyWrites) {
    for (const bool refused : {false, true}) {
        KeepingSlot slot(16, 600);
        if (refused) slot.allocator.fail_request(0);
        std::mt19937 random(20261230);
        constexpr int kWidth = 300, kRows = 4;
        std::vector<uint8_t> pictures[2];
        for (auto& picture : pictures) {
            picture.resize(kWidth * kRows * 3);
            for (auto& b : picture) b = static_cast<uint8_t>(random());
        }
        const int fills[2] = {};
        const int64_t steps[] = {(int64_t{2} << 32) / 5, (int64_t{1} << 32) / 3, int64_t{1} << 31, int64_t{1} << 32};
        const int32_t places[] = {16, 80, 100, 400};
        int kept = 0;
        for (int trial = 0; trial < 4000; ++trial) {
            const int p = static_cast<int>(random() % 2);
            if (random() % 200 == 0) {
                pictures[p][random() % pictures[p].size()] ^= 0xFF;
                forget_kept_nearest_row(slot.get());
            }
            const int32_t x = places[random() % 4] + static_cast<int32_t>(random() % 3);
            const int64_t DX = steps[random() % 4];
            const int32_t count = 40 + static_cast<int32_t>(random() % 160);
            const int64_t X = static_cast<int64_t>(random() % 64) << 28;
            const uint8_t* row = pictures[p].data() + (random() % kRows) * kWidth * 3;
            const RgbRow source{row, pictures[p].size() - static_cast<size_t>(row - pictures[p].data()), 3};
            std::vector<uint8_t> expected(count * 3 + 8, 0x5A), actual(expected);
            copy_rgb_row(source, X, DX, count, expected.data());
            copy_rgb_row_kept(slot.get(), &fills[p], x, source, X, DX, count, actual.data());
            ASSERT_EQ(actual, expected) << "trial " << trial << " x " << x << " count " << count;
            kept += slot.get()->kept_nearest.record != nullptr;
        }
        EXPECT_EQ(kept > 0, !refused);
    }
}

}  // namespace

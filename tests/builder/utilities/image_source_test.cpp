/*
 * Reads a 3 by 4 picture held in memory through an image context and checks what setup, read and
 * prepare do to that context. The fixture makes the context with its own allocator and frees it
 * through the same one. Successive reads continue from the context's current row, so their order
 * within a test matters. The last test does without the fixture because its setup has to fail.
 */
#include "builder/utilities/image_source.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

class ImageSource : public ::testing::Test {
protected:
    void SetUp() override {
        pixels_.resize(kRowBytes * kHeight);
        // The 36 pixel bytes run from 0 to 35 and the opacity bytes from 200 to 211, so a byte
        // from the wrong row or plane shows.
        std::iota(pixels_.begin(), pixels_.end(), uint8_t{0});
        opacity_.assign(kWidth * kHeight, 0);
        for (size_t i = 0; i < opacity_.size(); ++i) opacity_[i] = static_cast<uint8_t>(200 + i);
        ASSERT_TRUE(vu_gop_context_setup(&context_, nullptr, pixels_.data(), opacity_.data(), kWidth, kHeight,
                                         kRowBytes, &allocator_, nullptr, nullptr, nullptr));
    }
    void TearDown() override { GMM_free(&allocator_, context_); }

    size_t read(std::vector<uint8_t>& out, size_t stride, std::vector<uint8_t>* opacity = nullptr,
                size_t* opacity_bytes = nullptr) {
        // Starts at a value no test expects, so a call that leaves a count unwritten is noticed.
        size_t delivered = 99, opacity_delivered = 99;
        EXPECT_TRUE(vu_gop_image_read(nullptr, context_, 0, out.data(), out.size(), stride, &delivered,
                                      opacity ? opacity->data() : nullptr, 0, kWidth, &opacity_delivered));
        if (opacity_bytes) *opacity_bytes = opacity_delivered;
        return delivered;
    }

    static constexpr uint32_t kWidth = 3, kHeight = 4, kRowBytes = 9;
    test::TestAllocator allocator_;
    std::vector<uint8_t> pixels_, opacity_;
    VU_ImageContext* context_ = nullptr;
};

TEST_F(ImageSource, ReadsWholeRowsAtTheDestinationStride) {
    EXPECT_EQ(context_->made_here, 1);
    // At a stride of 12, two rows take 24 bytes and the one left over cannot hold a third. The
    // count includes the padding.
    std::vector<uint8_t> out(25, 0xEE), opacity(kWidth * kHeight, 0);
    size_t opacity_bytes = 0;
    EXPECT_EQ(read(out, 12, &opacity, &opacity_bytes), 24u) << "two whole rows fit 25 bytes";
    EXPECT_EQ(opacity_bytes, 6u);
    for (size_t row = 0; row < 2; ++row) {
        for (size_t i = 0; i < kRowBytes; ++i) EXPECT_EQ(out[row * 12 + i], pixels_[row * kRowBytes + i]);
        EXPECT_EQ(out[row * 12 + kRowBytes], 0xEE) << "the padding is left alone";
    }
    EXPECT_EQ(opacity[3], opacity_[3]);
    std::vector<uint8_t> rest(100);
    // The buffer has room for 11 rows of 9 bytes, but only rows 2 and 3 remain, giving 18.
    EXPECT_EQ(read(rest, kRowBytes), 2u * kRowBytes) << "cut at the height";
    EXPECT_EQ(rest[0], pixels_[2 * kRowBytes]);
    EXPECT_EQ(read(rest, kRowBytes), 0u) << "after the last row";
    EXPECT_EQ(read(rest, 0), 0u);
}

TEST_F(ImageSource, PrepareWithoutChangeKeepsTheRecord) {
    GOP_Operand header{};
    header.depth_index = 3;
    GOP_ImageRecord record{};
    record.operand = &header;
    record.image_context = context_;
    GOP_ImageRecord* pointer = &record;
    // Moved off zero so that the rewind done by prepare can be seen.
    context_->next_row = 3;
    EXPECT_TRUE(vu_gop_image_prepare(&pointer, 0, 0, true, false, 3, 2.0f, 0.5f, 1.0f, 1.0f, false, 0));
    EXPECT_EQ(pointer, &record);
    EXPECT_EQ(context_->next_row, 0u);

    // A context that already exists is set up in place, without an allocator, and made_here turns
    // 0. The local copy of the pointer leaves context_ for TearDown to free.
    VU_ImageContext* reused = context_;
    ASSERT_TRUE(
        vu_gop_context_setup(&reused, nullptr, pixels_.data(), nullptr, 1, 1, 1, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(reused, context_);
    EXPECT_EQ(reused->made_here, 0);
}

TEST(ImageSourceSetup, ReportsWhenItCannotAllocate) {
    test::TestAllocator allocator;
    allocator.fail_request(0);
    GER_Inst errors{};
    GER_init(&errors, nullptr, nullptr);
    // Starting from null makes setup allocate a context, which is the request that fails here.
    VU_ImageContext* context = nullptr;
    EXPECT_FALSE(
        vu_gop_context_setup(&context, &errors, nullptr, nullptr, 1, 1, 1, &allocator, nullptr, nullptr, nullptr));
    EXPECT_EQ(errors.code, 110u);
    EXPECT_STREQ(errors.text,
                 "KESTOP: Cannot create image context.: builder/common/velk-utilities/vu-gop-tools 2.7 L:110");
}

}  // namespace

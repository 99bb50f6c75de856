// The on-demand image source renders a fill's rows with the fill's own writer.
#include <gtest/gtest.h>
#include <revorav/operand.h>
#include <vym_velk/renderer.h>

#include <vector>

#include "display_list/fills.h"
#include "support/test_allocator.h"

namespace {

struct Source {
    GBC_Color colour{};
    VELK_FillSource source{};

    explicit Source(velk::FillKind kind) {
        colour.channels = 3;
        colour.bits = 8;
        colour.values[0] = 10;
        colour.values[1] = 20;
        colour.values[2] = 30;
        source.single = source.valid = 1;
        source.handle.kind = kind;
        source.handle.colour = &colour;
    }
};

SO_PixelFormat rgb8() {
    SO_PixelFormat f{};
    f.bits = 8;
    f.channels = 3;
    return f;
}

size_t read(GOP_ImageRecord& record, std::vector<uint8_t>& buffer, size_t bytes, size_t stride, bool* ok) {
    size_t delivered = 99, attributes = 99;
    *ok = record.imp_ImageReadFn(&record, record.image_context, 0, buffer.data(), bytes, stride, &delivered, nullptr, 0,
                                 0, &attributes);
    return delivered;
}

TEST(FillImage, ReadsRenderTheFillRowByRow) {
    test::TestAllocator allocator;
    Source flat(velk::FillKind::direct8);
    const GGO_Box box{0.5, 0.5, 3.2, 2.0};  // 3 columns from 0, 2 rows from 0
    const SO_PixelFormat format = rgb8();
    GOP_ImageRecord record{};
    ASSERT_TRUE(SO_create_image(&flat.source, &box, nullptr, nullptr, &allocator, &format, &record));
    // Rows are read through the callbacks only, four bytes a pixel of the width.
    EXPECT_EQ(record.imp_DirectImage.pixels, nullptr);
    EXPECT_EQ(record.imp_DirectImage.stride, 12u);
    std::vector<uint8_t> buffer(4 * 12, 0xEE);
    bool ok = false;
    // Less than a row renders nothing but is delivered.
    EXPECT_EQ(read(record, buffer, 5, 12, &ok), 5u);
    EXPECT_TRUE(ok);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(read(record, buffer, 24, 12, &ok), 24u);
    EXPECT_TRUE(ok);
    // Three pixels of three samples a row; the rest of each row is not written.
    for (size_t row = 0; row < 2; ++row) {
        for (size_t i = 0; i < 9; ++i) EXPECT_EQ(buffer[row * 12 + i], (i % 3 + 1) * 10) << row << " " << i;
        EXPECT_EQ(buffer[row * 12 + 9], 0xEE);
    }
    EXPECT_TRUE(record.imp_ImageFinishFn(&record, record.image_context));
}

TEST(FillImage, TheWriterGetsTheFormatItsCodeStandsFor) {
    struct Case {
        uint32_t bits;
        uint32_t model;
        size_t stride;
        std::vector<uint32_t> samples;  // the first pixel
    };
    // Another model is coded, and so written, as additive; 16 bits write the colour rescaled.
    const Case cases[] = {
        {8, GBC_MODEL_OTHER, 12, {10, 20, 30}},
        {16, GBC_MODEL_ADDITIVE, 24, {10 * 257, 20 * 257, 30 * 257}},
    };
    for (const Case& c : cases) {
        test::TestAllocator allocator;
        Source flat(velk::FillKind::direct8);
        const GGO_Box box{0, 0, 2, 1};
        SO_PixelFormat format = rgb8();
        format.bits = c.bits;
        format.model = c.model;
        GOP_ImageRecord record{};
        ASSERT_TRUE(SO_create_image(&flat.source, &box, nullptr, nullptr, &allocator, &format, &record));
        std::vector<uint8_t> buffer(c.stride, 0xEE);
        bool ok = false;
        EXPECT_EQ(read(record, buffer, c.stride, c.stride, &ok), c.stride);
        EXPECT_TRUE(ok);
        for (size_t i = 0; i < c.samples.size(); ++i) {
            const uint32_t sample =
                c.bits == 16 ? uint32_t{buffer[2 * i]} | uint32_t{buffer[2 * i + 1]} << 8 : buffer[i];
            EXPECT_EQ(sample, c.samples[i]) << c.bits << " bits, sample " << i;
        }
        EXPECT_TRUE(record.imp_ImageFinishFn(&record, record.image_context));
    }
}

TEST(FillImage, PackedFormatsAreScreenedIntoTheRows) {
    test::TestAllocator allocator;
    Source light(velk::FillKind::direct8);
    light.colour.channels = 1;
    light.colour.values[0] = 250;
    const GGO_Box box{0, 0, 12, 1};
    SO_PixelFormat format{};
    format.bits = 1;
    format.channels = 1;
    format.model = GBC_MODEL_SUBTRACTIVE;
    GOP_ImageRecord record{};
    ASSERT_TRUE(SO_create_image(&light.source, &box, nullptr, nullptr, &allocator, &format, &record));
    std::vector<uint8_t> buffer(48, 0);
    bool ok = false;
    EXPECT_EQ(read(record, buffer, 48, 48, &ok), 48u);
    EXPECT_TRUE(ok);
    // Without dither matrices a sample keeps its top bit: twelve light pixels are twelve set bits.
    EXPECT_EQ(buffer[0], 0xFF);
    EXPECT_EQ(buffer[1] & 0xF0, 0xF0);
    EXPECT_TRUE(record.imp_ImageFinishFn(&record, record.image_context));
}

// Everything a read needs is had when the image is made, where a refusal is the builder's to answer: a read that ran
// short could only say that the source failed.
TEST(FillImage, ReadsTakeNothingFromTheAllocator) {
    struct Case {
        const char* name;
        SO_PixelFormat format;
        size_t stride;
        size_t creation_requests;  // the state, and a scratch line for a packed format
    };
    SO_PixelFormat packed{};
    packed.bits = 1;
    packed.channels = 1;
    packed.model = GBC_MODEL_SUBTRACTIVE;
    const Case cases[] = {{"8 bits", rgb8(), 12, 1}, {"1 bit", packed, 4, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Source flat(velk::FillKind::direct8);
        flat.colour.channels = c.format.channels;
        flat.colour.values[0] = 250;
        const GGO_Box box{0, 0, 3, 4};
        for (size_t refused = 0; refused < c.creation_requests; ++refused) {
            test::TestAllocator allocator;
            allocator.fail_request(refused);
            GOP_ImageRecord record{};
            EXPECT_FALSE(SO_create_image(&flat.source, &box, nullptr, nullptr, &allocator, &c.format, &record));
        }
        test::TestAllocator allocator;
        GOP_ImageRecord record{};
        ASSERT_TRUE(SO_create_image(&flat.source, &box, nullptr, nullptr, &allocator, &c.format, &record));
        allocator.fail_request(0);
        std::vector<uint8_t> buffer(4 * c.stride, 0);
        bool ok = false;
        for (int rows = 0; rows < 4; rows += 2) {
            EXPECT_EQ(read(record, buffer, 2 * c.stride, c.stride, &ok), 2 * c.stride);
            EXPECT_TRUE(ok);
        }
        EXPECT_FALSE(allocator.has_failed()) << "a read asked for memory";
        EXPECT_NE(buffer[0], 0);
        EXPECT_TRUE(record.imp_ImageFinishFn(&record, record.image_context));
    }
}

TEST(FillImage, AFillWithoutAWriterDeliversNothing) {
    test::TestAllocator allocator;
    Source hardware(velk::FillKind::flat8);  // a hardware fill: no software writer
    const GGO_Box box{0, 0, 4, 4};
    const SO_PixelFormat format = rgb8();
    GOP_ImageRecord record{};
    ASSERT_TRUE(SO_create_image(&hardware.source, &box, nullptr, nullptr, &allocator, &format, &record));
    std::vector<uint8_t> buffer(48);
    bool ok = true;
    EXPECT_EQ(read(record, buffer, 48, 12, &ok), 0u);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(record.imp_ImageFinishFn(&record, record.image_context));
    // No state, no image.
    allocator.fail_request(0);
    EXPECT_FALSE(SO_create_image(&hardware.source, &box, nullptr, nullptr, &allocator, &format, &record));
}

}  // namespace

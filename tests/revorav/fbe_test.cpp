/*
 * Tests the expansion of run-coded glyph rows into a bitmap. Each row is a 16-bit count followed
 * by that many 16-bit columns at which the ink switches on or off, starting from off. encode
 * produces such data from a reference bitmap, and expand hands it to the function under test in a
 * buffer of exact size. Malformed data must be reported without touching the output.
 */
#include <gtest/gtest.h>
#include <revorav/font.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first: 0x1234 goes out as 0x34, 0x12.
void put16(Bytes& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// The toggle columns of one row of a reference bitmap; a run that reaches the last pixel is closed at `width`.
Bytes encode(const std::vector<std::vector<bool>>& ink, uint32_t width) {
    Bytes out;
    for (const auto& row : ink) {
        std::vector<uint32_t> toggles;
        bool on = false;
        // Runs one step past the row, where `here` is false, so ink on the last pixel still gets
        // its closing toggle. Ink on columns 2 to 4 gives toggles 2 and 5.
        for (uint32_t x = 0; x <= width; ++x) {
            const bool here = x < width && row[x];
            if (here != on) toggles.push_back(x);
            on = here;
        }
        put16(out, static_cast<uint32_t>(toggles.size()));
        for (uint32_t column : toggles) put16(out, column);
    }
    return out;
}

// Exactly `data.size()` bytes on the heap, so that the sanitizer catches any read beyond them.
bool expand(const Bytes& data, uint32_t width, uint32_t height, uint32_t row_bytes, Bytes& rows, bool& invalid) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[data.size() + (data.empty() ? 1 : 0)]);
    std::copy(data.begin(), data.end(), exact.get());
    invalid = false;
    return GFU_fbe_expand_to_bitmap(exact.get(), data.size(), width, height, row_bytes, rows.data(), &invalid);
}

TEST(FbeExpansion, MatchesReferenceBitmaps) {
    std::mt19937 random(7);
    for (uint32_t width : {1u, 7u, 8u, 9u, 16u, 17u, 63u, 200u}) {
        for (uint32_t density : {2u, 10u, 50u}) {
            const uint32_t height = 1 + random() % 9;
            // Up to two spare bytes per row, to show that rows are placed by row_bytes and not by
            // width.
            const uint32_t row_bytes = (width + 7) / 8 + random() % 3;
            std::vector<std::vector<bool>> ink(height, std::vector<bool>(width));
            for (auto& row : ink) {
                bool on = random() % 2;
                for (uint32_t x = 0; x < width; ++x) {
                    if (random() % 100 < density) on = !on;
                    row[x] = on;
                }
            }
            // Filled with a mixed pattern, since the expansion has to clear blank pixels and the
            // padding as well as set ink.
            Bytes rows(size_t{height} * row_bytes, 0xA5);
            bool invalid = true;
            ASSERT_TRUE(expand(encode(ink, width), width, height, row_bytes, rows, invalid));
            EXPECT_FALSE(invalid);
            for (uint32_t y = 0; y < height; ++y) {
                for (uint32_t x = 0; x < row_bytes * 8; ++x) {
                    // Column 0 is the top bit of the first byte, so x % 8 counts down from bit 7.
                    const bool bit = rows[y * row_bytes + x / 8] >> (7 - x % 8) & 1;
                    ASSERT_EQ(bit, x < width && ink[y][x]) << "width " << width << " row " << y << " column " << x;
                }
            }
        }
    }
}

// Written out by hand: ink high bit first, and an odd count leaves the ink on to the end of the row.
TEST(FbeExpansion, OddCountInksToTheEndOfTheRow) {
    Bytes data;
    // Row one has three toggles: ink from 2 to 4, then from 9 to the end at width 10, which gives
    // 0x38 0x40. Row two has none. Row three switches on at 0 and stays on for ten columns: 0xFF
    // 0xC0.
    for (uint32_t value : {3u, 2u, 5u, 9u, 0u, 1u, 0u}) put16(data, value);
    Bytes rows(6, 0xFF);
    bool invalid = true;
    ASSERT_TRUE(expand(data, 10, 3, 2, rows, invalid));
    EXPECT_EQ(rows, (Bytes{0x38, 0x40, 0x00, 0x00, 0xFF, 0xC0}));
}

TEST(FbeExpansion, RefusesMalformedDataAndLeavesTheRowsAlone) {
    auto stream = [](std::initializer_list<uint32_t> values) {
        Bytes out;
        for (uint32_t value : values) put16(out, value);
        return out;
    };
    const Bytes good = stream({2, 1, 4, 1, 7});  // two rows of width 8
    struct Case {
        const char* what;
        Bytes data;
        uint32_t row_bytes;
    };
    // Several of these go wrong only in the second row, so the whole stream has to be checked
    // before the first row is written. Columns must rise strictly, and one equal to the width is
    // allowed, as encode closes runs there.
    const std::vector<Case> cases = {
        {"a byte too many",
         [&] {
             Bytes b = good;
             b.push_back(0);
             return b;
         }(),
         1},
        {"a row too many", stream({2, 1, 4, 1, 7, 0}), 1},
        {"columns not rising", stream({2, 4, 1, 1, 7}), 1},
        {"a repeated column", stream({2, 3, 3, 1, 7}), 1},
        {"a column past the width", stream({2, 1, 4, 1, 9}), 1},
        {"a count beyond the data", stream({2, 1, 4, 40, 7}), 1},
        {"rows too short for the width", good, 0},
    };
    for (const Case& c : cases) {
        Bytes rows(2, 0x5A);
        bool invalid = false;
        EXPECT_FALSE(expand(c.data, 8, 2, c.row_bytes, rows, invalid)) << c.what;
        EXPECT_TRUE(invalid) << c.what;
        EXPECT_EQ(rows, Bytes(2, 0x5A)) << c.what;
    }
    // Cuts at each length short of the full ten bytes, so the data ends between values as well as
    // in the middle of one.
    for (size_t length = 0; length < good.size(); ++length) {
        Bytes rows(2, 0x5A);
        bool invalid = false;
        EXPECT_FALSE(expand(Bytes(good.begin(), good.begin() + length), 8, 2, 1, rows, invalid)) << length;
        EXPECT_TRUE(invalid) << length;
    }
}

}  // namespace

/*
 * Draws small images in memory and checks which VELK_DIGIREG code KWIM_digireg_subdivide_bmpattr
 * gives them, and what colour it reports. Picture turns rows of characters into RGB bytes with a
 * view onto them, while the bilevel, indexed and CMYK cases lay out their bytes by hand. The views
 * go to the classifier, mostly through classify(), with the fixture's table, error record and
 * memory. VELK_DIGIREG_IMAGE stands both for pictures of too many colours and for images the
 * classifier declines to examine.
 */
#include "builder/kwim/registration_classes.h"
#include "builder/utilities/test_fill_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An 8-bit RGB image drawn from rows of characters: '.' white, 'k' black, 'r' red, 'g' green.
struct Picture {
    // The view points into this vector, so a copied Picture would still look at the pixels of the
    // one it was copied from, and a view must not outlive its Picture.
    std::vector<uint8_t> pixels;
    KWIM_PixelView view{};

    explicit Picture(std::vector<std::string> rows, bool tiled = false) {
        for (const std::string& row : rows) {
            for (char c : row) {
                const uint8_t rgb[4][3] = {{255, 255, 255}, {0, 0, 0}, {255, 0, 0}, {0, 255, 0}};
                const int i = c == '.' ? 0 : c == 'k' ? 1 : c == 'r' ? 2 : 3;
                pixels.insert(pixels.end(), rgb[i], rgb[i] + 3);
            }
        }
        // Taken once all pixels are in, because growing the vector can move its storage. The width
        // comes from the first row, so there must be at least one row and all must be equally
        // long.
        view.pixels = pixels.data();
        view.width = static_cast<uint32_t>(rows[0].size());
        view.height = static_cast<uint32_t>(rows.size());
        view.row_bytes = 3 * view.width;
        view.bits = 8;
        view.channels = 3;
        view.model = GBC_MODEL_ADDITIVE;
        view.tiled = tiled;
    }
};

class RegistrationClasses : public ::testing::Test {
protected:
    KWIM_DigiregResult classify(const KWIM_PixelView& view) {
        return KWIM_digireg_subdivide_bmpattr(&table_, view, 1, 0, memory_.memory(), &errors_);
    }
    KWVL_DigiregTable table_{};
    GER_Inst errors_{};
    test::TestFillMemory memory_;
    // With 60, the line case passes with 4 black pixels of 12, while 5 of 6 is turned down as too
    // much foreground.
    void SetUp() override { table_.coverage_threshold = 60; }
};

TEST_F(RegistrationClasses, ByContent) {
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        bool tiled;
        uint32_t code;
    };
    const Case cases[] = {
        {"all red", {"rrr", "rrr"}, false, VELK_DIGIREG_FILL},
        {"a line", {"....", "kkkk", "...."}, false, VELK_DIGIREG_EDGE_BITMAP},
        {"a column through every row", {".k..", ".k..", ".k.."}, false, VELK_DIGIREG_EDGE_BITMAP},
        {"sparse dots", {"k...", "....", "..k.", "...."}, false, VELK_DIGIREG_DOT_BITMAP},
        {"three colours", {"rgk", "..."}, false, VELK_DIGIREG_IMAGE},
        {"neither white", {"rrg", "ggr"}, false, VELK_DIGIREG_IMAGE},
        {"too much foreground", {"kkk", "kk."}, false, VELK_DIGIREG_IMAGE},
        {"tiled, touching diagonally", {"k...", ".k..", "....", "...."}, true, VELK_DIGIREG_EDGE_BITMAP},
        {"tiled, apart", {"k...", "....", "..k.", "...."}, true, VELK_DIGIREG_DOT_BITMAP},
        {"tiled, dots in every column", {"k.k.", "....", ".k.k", "...."}, true, VELK_DIGIREG_EDGE_BITMAP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture picture(c.rows, c.tiled);
        const KWIM_DigiregResult result = classify(picture.view);
        EXPECT_EQ(result.code, c.code);
    }
    // After ten classifications, three of them tiled, no working memory may still be held.
    EXPECT_EQ(memory_.working_live(), 0u);
    // The temporary Picture lives until the end of the full expression, so its pixels are still
    // there while classify() reads them.
    const KWIM_DigiregResult red = classify(Picture({"rr"}).view);
    EXPECT_EQ(red.colour.channels, 3);
    EXPECT_EQ(red.colour.bits, 8);
    EXPECT_EQ(red.colour.values[0], 255);
    EXPECT_EQ(red.colour.values[1], 0);
    const KWIM_DigiregResult line = classify(Picture({".k..", ".k.."}).view);
    EXPECT_EQ(line.colour.values[0], 0) << "the foreground colour";
}

TEST_F(RegistrationClasses, OnlyOneFragmentImagesOfModestSize) {
    Picture picture({"k."});
    EXPECT_EQ(KWIM_digireg_subdivide_bmpattr(nullptr, picture.view, 1, 0, memory_.memory(), &errors_).code, 0u);
    EXPECT_EQ(KWIM_digireg_subdivide_bmpattr(&table_, picture.view, 2, 0, memory_.memory(), &errors_).code,
              uint32_t{VELK_DIGIREG_IMAGE});
    // 8001 x 8000 is 64,008,000 pixels, just over the limit. The buffer still holds two pixels, so
    // the size has to be refused before any pixel is read.
    picture.view.width = 8001;
    picture.view.height = 8000;
    EXPECT_EQ(classify(picture.view).code, uint32_t{VELK_DIGIREG_IMAGE}) << "more than 64,000,000 pixels";
}

TEST_F(RegistrationClasses, BilevelAndIndexedImages) {
    // One-bit additive: 1 is white. A 10-pixel row of two bytes; the padding bits must not count.
    const uint8_t bits[] = {0xFF, 0xC0 | 0x3F, 0x7F, 0xFF};
    KWIM_PixelView bilevel{bits, 10, 2, 2, 1, 1, 0, 0, GBC_MODEL_ADDITIVE, nullptr, 0, 0, false};
    const KWIM_DigiregResult one_dot = classify(bilevel);
    EXPECT_EQ(one_dot.code, uint32_t{VELK_DIGIREG_DOT_BITMAP});
    EXPECT_EQ(one_dot.colour.values[0], 0);

    const uint8_t palette[] = {10, 20, 30, 0xFF, 0xFF, 0xFF};
    const uint8_t indices[] = {0, 0, 0, 0};
    // An index is one byte although the view states 3 channels, which describe the palette
    // entries; a row of 2 pixels is therefore 2 bytes.
    KWIM_PixelView indexed{indices, 2, 2, 2, 8, 3, 0, 1, GBC_MODEL_ADDITIVE, palette, 8, 0, false};
    const KWIM_DigiregResult uniform = classify(indexed);
    EXPECT_EQ(uniform.code, uint32_t{VELK_DIGIREG_FILL});
    EXPECT_EQ(uniform.colour.values[2], 30);
    indexed.palette_component_bits = 16;
    EXPECT_EQ(classify(indexed).code, uint32_t{VELK_DIGIREG_IMAGE}) << "16-bit palette entries are not read";
}

// CMYK images, whose white is no ink: their pixels, and a palette in the CMYK colour space.
TEST_F(RegistrationClasses, CmykPixelsAndPalettes) {
    // A line of cyan across paper, then a flat magenta, both with an opacity channel that does not count.
    const uint8_t line[] = {0,   0, 0, 0, 9, 0,   0, 0, 0, 9,  // row 0: paper
                            200, 0, 0, 0, 9, 200, 0, 0, 0, 9, 0, 0, 0, 0, 9, 0, 0, 0, 0, 9};
    KWIM_PixelView cmyk{line, 2, 3, 10, 8, 4, 1, 0, GBC_MODEL_SUBTRACTIVE, nullptr, 0, 0, false};
    const KWIM_DigiregResult edge = classify(cmyk);
    EXPECT_EQ(edge.code, uint32_t{VELK_DIGIREG_EDGE_BITMAP}) << "a row of ink in every column";
    EXPECT_EQ(edge.colour.channels, 4);
    EXPECT_EQ(edge.colour.values[0], 200);
    const uint8_t magenta[] = {0, 90, 0, 0, 9, 0, 90, 0, 0, 9};
    KWIM_PixelView flat{magenta, 2, 1, 10, 8, 4, 1, 0, GBC_MODEL_SUBTRACTIVE, nullptr, 0, 0, false};
    const KWIM_DigiregResult one = classify(flat);
    EXPECT_EQ(one.code, uint32_t{VELK_DIGIREG_FILL});
    EXPECT_EQ(one.colour.values[1], 90);
    cmyk.model = GBC_MODEL_ADDITIVE;
    EXPECT_EQ(classify(cmyk).code, uint32_t{VELK_DIGIREG_IMAGE}) << "four additive channels are not CMYK";

    // Palette entries of four bytes in colour space 3; any other space leaves it unclassified.
    const uint8_t palette[] = {0, 0, 0, 0, 0, 0, 0, 255};
    const uint8_t indices[] = {0, 1, 0, 0, 0, 0};
    // Index 1 occurs once among six pixels and picks the entry (0, 0, 0, 255); the other five are
    // paper.
    KWIM_PixelView indexed{indices, 3, 2, 3, 8, 4, 0, 1, GBC_MODEL_SUBTRACTIVE, palette, 8, 3, false};
    const KWIM_DigiregResult dot = classify(indexed);
    EXPECT_EQ(dot.code, uint32_t{VELK_DIGIREG_DOT_BITMAP});
    EXPECT_EQ(dot.colour.channels, 4);
    EXPECT_EQ(dot.colour.values[3], 255) << "the black entry is the foreground";
    indexed.colour_space = 5;
    EXPECT_EQ(classify(indexed).code, uint32_t{VELK_DIGIREG_IMAGE});
}

TEST_F(RegistrationClasses, MarkersThatCannotBeAllocatedLeaveItUnclassified) {
    const Picture picture({"k...", "....", "..k.", "...."}, true);
    // ByContent gets a dot bitmap for this same tiled picture. With the first request failing, the
    // result falls back to the image code and the cause is left in the error record.
    memory_.fail_request(0);
    GER_init(&errors_, nullptr, nullptr);
    EXPECT_EQ(classify(picture.view).code, uint32_t{VELK_DIGIREG_IMAGE});
    EXPECT_EQ(errors_.error_class, GER_CLASS_NO_MEMORY);
}

}  // namespace

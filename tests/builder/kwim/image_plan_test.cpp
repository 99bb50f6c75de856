/*
 * Checks the planning of how an image will be stored: sizes, validity, pixel format, compression,
 * fragments, outlines and hardware transforms. The cases build a small parameter set with rgb(),
 * change a few fields, call one planning function and compare its result. Many of these functions
 * also write to the parameters they are given, so the tests look at the return value and then at
 * the fields left behind. The table-driven tests therefore rebuild the parameters, and the error
 * record where one is used, for each row. Where fragments are involved the order is fixed: a
 * fragment size gives a grid, the grid gives a place per row, and the place gives the outline on
 * the page.
 */
#include "builder/kwim/image_plan.h"
#include "builder/kwim/rgb_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

namespace {

// Common starting point of the tests. Compression is set to AUTO here so that the compression
// tests start from a known request; a case that wants another mode overwrites it afterwards.
KWIM_ImageParams rgb(uint32_t width, uint32_t height) {
    KWIM_ImageParams p = test::rgb_image(width, height);
    p.compression = KWIM_COMP_AUTO;
    return p;
}

TEST(ImagePlan, SizesOfPixelsPalettesAndBlocks) {
    // JPEG widths round up to blocks of 8, so 13 becomes 16, and 0 still gives one block of 8
    // rather than an empty width. PackBits has no blocks and leaves 13 alone.
    EXPECT_EQ(kwim_util_round_to_mcu(13, KWIM_COMP_JPEG), 16u);
    EXPECT_EQ(kwim_util_round_to_mcu(0, KWIM_COMP_JPEG), 8u);
    EXPECT_EQ(kwim_util_round_to_mcu(13, KWIM_COMP_PACKBITS), 13u);
    KWIM_ImageParams p = rgb(13, 5);
    // Passing 0 for width and height means the image's own size: 13 pixels of 3 one-byte channels
    // over 5 rows is 195 bytes.
    EXPECT_EQ(kwim_util_uncomp_size(p, 0, 0), 13u * 3 * 5);
    EXPECT_EQ(kwim_util_bytes_per_line(p, 13, KWIM_COMP_JPEG, true), 16u * 2 * 3);
    p.indexed = 1;
    // Depth indices are the base-2 logarithm of the bit count: 2 is 4 bits, 3 is 8, 4 is 16 and 5
    // is 32. ifmt_IndexColorDepth uses the same scale for the palette's colours.
    p.depth_index = 2;  // 4-bit indices
    p.ifmt_IndexColorDepth = 4;
    EXPECT_EQ(kwim_util_bits_pp(p), 4u);
    // A 4-bit index reaches 16 entries, and a colour depth index of 4 gives 2 bytes to each of the
    // 3 channels, so 96 bytes.
    EXPECT_EQ(kwim_util_palette_size(p), 16u * 3 * 2);
    // Rows end on whole bytes: 3 indices of 4 bits are 12 bits, padded to 2 bytes, and two such
    // rows take 4. Packing the rows together would give 3.
    EXPECT_EQ(kwim_util_uncomp_size(p, 3, 2), 2u * 2);
    EXPECT_EQ(kwim_util_fill_table_size(false, 4), 320u);
    EXPECT_EQ(kwim_util_fill_table_size(true, 6), 32u);
}

// Each row of the table breaks or bends one property of a 10 by 10 image. The rows that differ
// between hardware and software, such as colour space 7, keep the two sets of rules apart.
TEST(ImagePlan, HostValuesAreCheckedBeforeTheyIndexOrSize) {
    GOP_Operand header{};
    header.go_OpType = GOP_OPERAND_IMAGE;
    GOP_ImageRecord operand{};
    operand.operand = &header;
    // The operand carries a reader that reports success without delivering a byte, which is enough
    // here because validation is about the parameters and not the pixels.
    operand.imp_ImageReadFn = [](GOP_ImageRecord*, void*, uint64_t, uint8_t*, size_t, size_t, size_t*, uint8_t*, size_t,
                                 size_t, size_t*) { return true; };
    // Compression modes of earlier images, looked up by role. Entry 0 records nothing to repeat
    // and entry 1 records JPEG, so same_as_previous is refused until the case also sets role to 1.
    const uint32_t previous[2] = {0, KWIM_COMP_JPEG};
    struct Case {
        const char* name;
        void (*change)(KWIM_ImageParams&);
        bool hardware;
        int error_class;  // -1 valid
        // The beginning of the expected text, not necessarily all of it.
        const char* message;
    };
    // Several rows sit on a limit. An origin of 0x800000 is 8388608, or 2^23, and is refused. A
    // width of 2^27 pixels at 16 bits and one channel makes a row of 2^31 bits, one more than a
    // signed 32-bit count can hold. Indices of 16 bits pass while 32-bit ones do not.
    const Case cases[] = {
        {"plain", [](KWIM_ImageParams&) {}, false, -1, ""},
        {"no height", [](KWIM_ImageParams& p) { p.ip_Height = 0; }, false, 7,
         "KWIM: Invalid image parameters: ip_Height = 0"},
        {"origin beyond the page", [](KWIM_ImageParams& p) { p.matrix.e = 0x800000; }, false, 7,
         "KWIM: Image position overflow: x_base = 8388608, y_base = 0."},
        {"nan origin", [](KWIM_ImageParams& p) { p.matrix.f = NAN; }, false, 7, "KWIM: Image position overflow"},
        {"same as nothing", [](KWIM_ImageParams& p) { p.same_as_previous = 1; }, false, 7,
         "KWIM: Unexpected use of GOP_QUAL_SAME_AS_PREVIOUS."},
        {"same as jpeg", [](KWIM_ImageParams& p) { p.same_as_previous = 1, p.role = 1; }, false, -1, ""},
        {"period without tile", [](KWIM_ImageParams& p) { p.ip_TileWidth = 4; }, false, 7,
         "KWIM: Invalid image parameters: go_OpType != GOP_OPERAND_IMAGE_TILE"},
        {"attenuation nan", [](KWIM_ImageParams& p) { p.ifmt_Attenuation = NAN; }, false, 7,
         "KWIM: Image attenuation is invalid"},
        {"depth beyond the table", [](KWIM_ImageParams& p) { p.depth_index = 6; }, false, 2,
         "KWIM: Render mode and or image format not currently supported."},
        {"32-bit indices", [](KWIM_ImageParams& p) { p.indexed = 1, p.depth_index = 5; }, false, 2, "KWIM: Render"},
        {"16-bit indices", [](KWIM_ImageParams& p) { p.indexed = 1, p.depth_index = 4; }, false, -1, ""},
        {"pixels of no bits", [](KWIM_ImageParams& p) { p.channels = 0; }, false, 2, "KWIM: Render"},
        {"row of 2^31 bits", [](KWIM_ImageParams& p) { p.ip_Width = 1u << 27, p.depth_index = 4, p.channels = 1; },
         false, 2, "KWIM: Render"},
        {"colour space 7 in hardware", [](KWIM_ImageParams& p) { p.colour_space = 7; }, true, 2, "KWIM: Render"},
        {"colour space 7 in software", [](KWIM_ImageParams& p) { p.colour_space = 7; }, false, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh error record per row keeps the class and text of one refusal from satisfying the
        // checks of the next.
        GER_Inst errors{};
        GER_init(&errors, nullptr, nullptr);
        KWIM_ImageParams p = rgb(10, 10);
        c.change(p);
        // Must follow change(), which decides whether the image is indexed. The header's address
        // serves merely as a non-null colour table.
        operand.IndexColorTable = p.indexed ? &header : nullptr;
        EXPECT_EQ(kwim_util_is_valid(p, &operand, previous, 2, c.hardware, &errors), c.error_class < 0);
        if (c.error_class >= 0) {
            EXPECT_EQ(errors.error_class, c.error_class);
            // rfind with position 0 can match only at the start of the string, so this is a prefix
            // test; the full text is printed when it fails.
            EXPECT_EQ(std::string(errors.text).rfind(c.message, 0), 0u) << errors.text;
        }
    }

    // The hardware's tile periods have 14 bits.
    header.go_OpType = GOP_OPERAND_IMAGE_TILE;
    // Columns are the period given, the one expected in hardware and the one expected in software.
    // 0x4000 is one past the 14-bit maximum and must be clamped to 0x3FFF; masking it to 14 bits
    // would give 0. A period of 7 is smaller than the 10-pixel image and is still accepted
    // unchanged.
    const uint32_t periods[][3] = {{0x4000, 0x3FFF, 0x4000}, {0x3FFF, 0x3FFF, 0x3FFF}, {7, 7, 7}};
    for (const auto& [given, in_hardware, in_software] : periods) {
        for (const bool hardware : {true, false}) {
            GER_Inst errors{};
            GER_init(&errors, nullptr, nullptr);
            KWIM_ImageParams p = rgb(10, 10);
            p.ip_TileWidth = p.ip_TileHeight = given;
            // Validation writes the clamped period back into p, so the two comparisons below are
            // meaningful only after this call has succeeded.
            ASSERT_TRUE(kwim_util_is_valid(p, &operand, previous, 2, hardware, &errors)) << errors.text;
            EXPECT_EQ(p.ip_TileWidth, hardware ? in_hardware : in_software) << given;
            EXPECT_EQ(p.ip_TileHeight, hardware ? in_hardware : in_software) << given;
        }
    }
}

// List kind 0 is the software list and 1 the hardware list; 2 is refused. Whether the hardware
// knows the format matters for kind 1 alone, which is why the software rows pass with
// hardware_format false.
TEST(ImagePlan, WhatTheListCanHold) {
    struct Case {
        const char* name;
        void (*change)(KWIM_ImageParams&);
        uint32_t list_kind;
        bool hardware_format;
        int error_class;  // -1 supported
        const char* message;
    };
    const Case cases[] = {
        {"software", [](KWIM_ImageParams&) {}, 0, false, -1, ""},
        {"hardware format known", [](KWIM_ImageParams&) {}, 1, true, -1, ""},
        {"hardware format unknown", [](KWIM_ImageParams&) {}, 1, false, 2,
         "KWIM: Render mode and or image format not currently supported."},
        {"list kind 2", [](KWIM_ImageParams&) {}, 2, true, 7,
         "KWIM: Display list type not supported: vli_DisplayListType = 2"},
        {"palette depth 6", [](KWIM_ImageParams& p) { p.indexed = 1, p.ifmt_IndexColorDepth = 6; }, 0, false, 7,
         "KWIM: Indexed image palette color depth not supported: ifmt_IndexColorDepth = 6"},
        {"palette depth 5", [](KWIM_ImageParams& p) { p.indexed = 1, p.ifmt_IndexColorDepth = 5; }, 0, false, -1, ""},
        {"background", [](KWIM_ImageParams& p) { p.background = 1; }, 0, false, 7,
         "KWIM: Background images are not available without VELK_STRIPPED_IMAGE_FALLBACK"},
        {"image kind 2", [](KWIM_ImageParams& p) { p.image_kind = 2; }, 0, false, 2, "KWIM: Render mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GER_Inst errors{};
        GER_init(&errors, nullptr, nullptr);
        KWIM_ImageParams p = rgb(10, 10);
        c.change(p);
        // The palette depth limit lies between 5, which is accepted, and 6, which is refused with
        // the offending value in the message.
        EXPECT_EQ(kwim_util_is_supported(p, c.list_kind, c.hardware_format, &errors), c.error_class < 0);
        if (c.error_class >= 0) {
            EXPECT_EQ(errors.error_class, c.error_class);
            EXPECT_EQ(std::string(errors.text).rfind(c.message, 0), 0u) << errors.text;
        }
    }
    // The hardware takes an image's opacity or its attribute plane, not both.
    GER_Inst errors{};
    GER_init(&errors, nullptr, nullptr);
    KWIM_ImageParams p = rgb(10, 10);
    // An opacity of 0.5 together with an attribute plane is the conflict that the hardware cannot
    // hold.
    p.attribute_plane = 1, p.ifmt_Attenuation = 0.5;
    // The software call comes first because the hardware call clears attribute_plane in the same
    // p; in the other order there would be no plane left for the software check to preserve.
    ASSERT_TRUE(kwim_util_is_supported(p, 0, false, &errors));
    EXPECT_EQ(p.attribute_plane, 1);
    ASSERT_TRUE(kwim_util_is_supported(p, 1, true, &errors));
    EXPECT_EQ(p.attribute_plane, 0);
}

// The function under test rewrites the parameters to the format that will be stored and returns
// whether the depth had to change. Each row therefore pairs an expected return value with a check
// of the rewritten fields.
TEST(ImagePlan, TheStoredPixelFormat) {
    const GBC_PixelFormat grey_space{8, false, true, 1, GBC_MODEL_ADDITIVE};
    struct Case {
        const char* name;
        void (*change)(KWIM_ImageParams&);
        uint16_t flags;
        uint32_t colour_flag;
        bool hardware;
        uint32_t render_mode;
        bool converted;  // through the ticket's grey render space
        // Expected return value: true in the two rows whose checks find a different depth_index,
        // 32 bits cut to 16 and 4 bits raised to 8. Raising the palette's colour depth from 1 to 3
        // does not count.
        bool forced;
        void (*check)(const KWIM_ImageParams&);
    };
    // A single 1-bit channel is either replicated or drawn through the built-in palette, never
    // both: render mode 5 in hardware takes the palette, while mode 6 and software replicate.
    // Opacity of 0.99999 is snapped to 1.0 for hardware but kept exactly in software. Depth index
    // 5 survives in software when the image is in its own device space.
    const Case cases[] = {
        {"exact in software", [](KWIM_ImageParams&) {}, GOP_IMAGE_EXACT, GOP_COLOR_IN_RENDER_SPACE, false, 0, false,
         false, [](const KWIM_ImageParams& p) { EXPECT_EQ(p.no_dither, 1); }},
        {"exact in hardware", [](KWIM_ImageParams&) {}, GOP_IMAGE_EXACT, GOP_COLOR_IN_RENDER_SPACE, true, 0, false,
         false, [](const KWIM_ImageParams& p) { EXPECT_EQ(p.no_dither, 0); }},
        {"one channel replicated", [](KWIM_ImageParams& p) { p.single_channel = 1, p.channels = 1, p.depth_index = 0; },
         0, GOP_COLOR_IN_RENDER_SPACE, false, 0, false, false,
         [](const KWIM_ImageParams& p) {
             EXPECT_EQ(p.replicate, 1);
             EXPECT_EQ(p.built_in_palette, 0);
         }},
        {"one 1-bit channel on additive hardware",
         [](KWIM_ImageParams& p) { p.single_channel = 1, p.channels = 1, p.depth_index = 0; }, 0,
         GOP_COLOR_IN_RENDER_SPACE, true, 5, false, false,
         [](const KWIM_ImageParams& p) {
             EXPECT_EQ(p.replicate, 0);
             EXPECT_EQ(p.built_in_palette, 1);
         }},
        {"one 1-bit channel on subtractive hardware",
         [](KWIM_ImageParams& p) { p.single_channel = 1, p.channels = 1, p.depth_index = 0; }, 0,
         GOP_COLOR_IN_RENDER_SPACE, true, 6, false, false,
         [](const KWIM_ImageParams& p) {
             EXPECT_EQ(p.replicate, 1);
             EXPECT_EQ(p.built_in_palette, 0);
         }},
        {"hardware opacity next to 1", [](KWIM_ImageParams& p) { p.ifmt_Attenuation = 0.99999; }, 0,
         GOP_COLOR_IN_RENDER_SPACE, true, 0, false, false,
         [](const KWIM_ImageParams& p) { EXPECT_EQ(p.ifmt_Attenuation, 1.0); }},
        {"software opacity next to 1", [](KWIM_ImageParams& p) { p.ifmt_Attenuation = 0.99999; }, 0,
         GOP_COLOR_IN_RENDER_SPACE, false, 0, false, false,
         [](const KWIM_ImageParams& p) { EXPECT_EQ(p.ifmt_Attenuation, 0.99999); }},
        {"palette depth clamped", [](KWIM_ImageParams& p) { p.indexed = 1, p.ifmt_IndexColorDepth = 1; }, 0,
         GOP_COLOR_IN_RENDER_SPACE, false, 0, false, false,
         [](const KWIM_ImageParams& p) { EXPECT_EQ(p.ifmt_IndexColorDepth, 3u); }},
        {"32 bits in hardware", [](KWIM_ImageParams& p) { p.depth_index = 5; }, 0, GOP_COLOR_IN_RENDER_SPACE, true, 0,
         false, true, [](const KWIM_ImageParams& p) { EXPECT_EQ(p.depth_index, 4u); }},
        {"32 bits of the image's own space", [](KWIM_ImageParams& p) { p.depth_index = 5, p.device_space = 1; }, 0,
         GOP_COLOR_IN_RENDER_SPACE, false, 0, false, false,
         [](const KWIM_ImageParams& p) { EXPECT_EQ(p.depth_index, 5u); }},
        {"converted 4-bit", [](KWIM_ImageParams& p) { p.depth_index = 2; }, 0, GOP_COLOR_BY_SPACE_ID, false, 0, true,
         true,
         [](const KWIM_ImageParams& p) {
             // Conversion to the grey space changes several fields together: 4 bits become 8,
             // three channels become one, and the colour space and premultiplied flag follow. The
             // next row, with its colour already in the render space, keeps its 4 bits and three
             // channels although it is handed the same grey space.
             EXPECT_EQ(p.depth_index, 3u);
             EXPECT_EQ(p.channels, 1);
             EXPECT_EQ(p.colour_space, uint32_t{KWIM_CS_GREY});
             EXPECT_EQ(p.premultiplied, 1);
         }},
        {"4-bit in the render space", [](KWIM_ImageParams& p) { p.depth_index = 2; }, 0, GOP_COLOR_IN_RENDER_SPACE,
         false, 0, true, false,
         [](const KWIM_ImageParams& p) {
             EXPECT_EQ(p.depth_index, 2u);
             EXPECT_EQ(p.channels, 3) << "already in the render space";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KWIM_ImageParams p = rgb(10, 10);
        c.change(p);
        // The call comes before check() because it edits p in place. A null render space means
        // there is nothing to convert to.
        EXPECT_EQ(kwim_add_adjust_color_format(p, c.flags, c.colour_flag, c.hardware, c.render_mode,
                                               c.converted ? &grey_space : nullptr),
                  c.forced);
        c.check(p);
    }
}

TEST(ImagePlan, CompressionModesHaveTheirNames) {
    // The names are held as std::string so that the comparison is by content and not by pointer. A
    // value that matches no mode, such as 7, must yield the fallback name, the same one
    // KWIM_COMP_NONE_YET gets.
    const std::pair<uint32_t, std::string> names[] = {{KWIM_COMP_NONE_YET, "UNKNOWN!"},
                                                      {KWIM_COMP_NEVER, "KWIM_COMP_NEVER"},
                                                      {KWIM_COMP_PACKBITS, "KWIM_COMP_PACKBITS"},
                                                      {KWIM_COMP_JPEG, "KWIM_COMP_JPEG"},
                                                      {KWIM_COMP_VL, "KWIM_COMP_VL"},
                                                      {KWIM_COMP_SYNC_VL, "KWIM_COMP_SYNC_VL"},
                                                      {KWIM_COMP_AUTO, "KWIM_COMP_AUTO"},
                                                      {7, "UNKNOWN!"}};
    for (const auto& [mode, name] : names) EXPECT_EQ(kwim_util_compress_mode_string(mode), name) << mode;
}

// The choice depends on the request, the byte size, the number of components and the mode of an
// earlier image, so the rows vary these around the thresholds.
TEST(ImagePlan, CompressionChoice) {
    struct Case {
        const char* name;
        uint32_t request;
        uint32_t width, height;
        uint8_t channels, opacity, indexed;
        uint32_t depth_index;
        bool same_as_jpeg, hardware, one_fragment;
        uint32_t mode;
    };
    // Sizes traced: 341 x 3 is 1023 bytes, one short of the 1024 at which requested JPEG is
    // granted. Under AUTO, 0xFFFF pixels of 4 channels are 262140 bytes and get PackBits, while
    // 65535 bytes stay uncompressed. Two components stay uncompressed under AUTO even at 8,000,000
    // bytes. Following a JPEG image overrides both the request and the size, so 12 bytes become
    // JPEG, but not for an indexed image.
    const Case cases[] = {
        {"jpeg 1023 bytes", KWIM_COMP_JPEG, 341, 1, 3, 0, 0, 3, false, false, false, KWIM_COMP_NEVER},
        {"jpeg 1024 bytes", KWIM_COMP_JPEG, 1024, 1, 1, 0, 0, 3, false, false, false, KWIM_COMP_JPEG},
        {"auto 0x40000 rgb", KWIM_COMP_AUTO, 0x40000 / 3, 3, 3, 0, 0, 3, false, false, false, KWIM_COMP_JPEG},
        {"auto rgba below jpeg", KWIM_COMP_AUTO, 0xFFFF, 1, 3, 1, 0, 3, false, false, false, KWIM_COMP_PACKBITS},
        {"auto rgba 0xFFFF", KWIM_COMP_AUTO, 0xFFFF, 1, 0, 1, 0, 3, false, false, false, KWIM_COMP_NEVER},
        {"auto 1-bit 0x20000", KWIM_COMP_AUTO, 0x20000 * 8, 1, 1, 1, 0, 0, false, false, false, KWIM_COMP_NEVER},
        {"packbits 52 one fragment", KWIM_COMP_PACKBITS, 52, 1, 1, 0, 0, 3, false, true, true, KWIM_COMP_NEVER},
        {"packbits 300 several", KWIM_COMP_PACKBITS, 300, 1, 1, 0, 0, 3, false, true, false, KWIM_COMP_PACKBITS},
        {"small after jpeg", KWIM_COMP_NEVER, 2, 2, 3, 0, 0, 3, true, false, false, KWIM_COMP_JPEG},
        {"indexed after jpeg", KWIM_COMP_AUTO, 2000, 2000, 3, 0, 1, 3, true, false, false, KWIM_COMP_NEVER},
        {"two components", KWIM_COMP_AUTO, 2000, 2000, 1, 1, 0, 3, false, false, false, KWIM_COMP_NEVER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KWIM_ImageParams p = rgb(c.width, c.height);
        p.compression = c.request;
        p.channels = c.channels;
        p.opacity_channel = c.opacity;
        p.indexed = c.indexed;
        p.depth_index = c.depth_index;
        p.same_as_previous = c.same_as_jpeg;
        p.one_fragment = c.one_fragment;
        // The previous mode is passed as JPEG only for rows that set same_as_previous; the other
        // rows pass 0, no earlier mode.
        const KWIM_ModeChoice choice =
            kwim_cmpress_determine_mode(p, c.same_as_jpeg ? uint32_t{KWIM_COMP_JPEG} : 0u, false, 0, c.hardware);
        EXPECT_EQ(choice.colour_mode, c.mode);
        EXPECT_EQ(choice.mcu_mode, c.mode);
    }
    // 200 x 200 pixels with 3 channels of 2 bytes are 240,000 bytes. Choosing PackBits also lowers
    // depth_index from 4 to 3 in the caller's parameters, and depth_forced reports it, so sizes
    // computed before this call no longer hold.
    KWIM_ImageParams deep = rgb(200, 200);
    deep.depth_index = 4;
    const KWIM_ModeChoice forced = kwim_cmpress_determine_mode(deep, 0, false, 0, false);
    EXPECT_EQ(forced.colour_mode, KWIM_COMP_PACKBITS) << "240,000 bytes of 16-bit RGB: below JPEG's size";
    EXPECT_TRUE(forced.depth_forced);
    EXPECT_EQ(deep.depth_index, 3u);

    KWIM_ImageParams attributes = rgb(16, 16);
    attributes.attribute_plane = 1;
    EXPECT_EQ(kwim_cmpress_attrib_determine_mode(attributes, false), KWIM_COMP_NEVER) << "exactly 256 bytes";
    // One more column gives 17 x 16 = 272 bytes, past the 256 that still go uncompressed.
    attributes.ip_Width = 17;
    EXPECT_EQ(kwim_cmpress_attrib_determine_mode(attributes, false), KWIM_COMP_PACKBITS);
}

TEST(ImagePlan, FragmentsAreFullWidthStrips) {
    KWIM_ImageParams p = rgb(100, 100);
    // The size is chosen first and the grid is derived from it. 100 x 100 x 3 is 30,000 bytes,
    // which fits in one fragment.
    KWIM_FragmentSize size = kwim_frgment_get_dimensions(p, KWIM_COMP_NEVER);
    KWIM_Grid grid = kwim_add_grid(p, size);
    EXPECT_EQ(grid.columns * grid.rows, 1u) << "the budget exceeds the image";
    EXPECT_EQ(size.width, 100u);

    // A JPEG image 14 wide with an overlap is one column, which takes the whole width.
    KWIM_ImageParams narrow = rgb(14, 200000);
    // 14 is not a multiple of 8, so block rounding and overlap could both tempt the planner into a
    // second column. The height must remain a multiple of 8 so that strips are cut between JPEG
    // blocks.
    narrow.overlap = 1;
    size = kwim_frgment_get_dimensions(narrow, KWIM_COMP_JPEG);
    grid = kwim_add_grid(narrow, size);
    EXPECT_EQ(size.width, 14u);
    EXPECT_EQ(grid.columns, 1u);
    EXPECT_GT(grid.rows, 1u);
    EXPECT_EQ(size.height % 8, 0u);

    KWIM_ImageParams big = rgb(4000, 3000);
    size = kwim_frgment_get_dimensions(big, KWIM_COMP_NEVER);
    EXPECT_EQ(size.width, 4000u);
    // A row is 12,000 bytes, so at most 87 rows fit in the 1,048,576-byte budget. The product is
    // formed in 64 bits so that an oversized result cannot wrap and pass.
    EXPECT_LE(uint64_t{size.width} * size.height * 3, uint64_t{0x100000});
}

// Neighbouring strips share 2 x overlap stored rows, yet their outlines on the page must meet
// exactly, with neither gap nor double painting. The loop carries the bottom of one outline into
// the next row to prove it.
TEST(ImagePlan, StripsTileTheImageForEveryOverlap) {
    for (uint8_t overlap : {0, 1, 2}) {
        SCOPED_TRACE(overlap);
        KWIM_ImageParams p = rgb(16, 46);
        p.overlap = overlap;
        // Scales by 2 and 3 and moves to (10, 20), so the 16 by 46 image covers x from 10 to 42
        // and y from 20 to 158.
        p.matrix = {2, 0, 0, 3, 10, 20};
        const KWIM_Grid grid = kwim_add_grid(p, {16, 10});
        ASSERT_GE(grid.rows, 4u);
        double bottom = 20;
        for (uint32_t row = 0; row < grid.rows; ++row) {
            const KWIM_FragmentPlace place = kwim_frgment_place(p, grid, 0, row, KWIM_COMP_NEVER);
            // A strip 10 rows high advances by 10, 8 or 6 rows for an overlap of 0, 1 or 2, the
            // rest being shared with its neighbour.
            EXPECT_EQ(place.y_offset, static_cast<int32_t>(row * (10 - 2 * overlap)));
            // The last strip ends at the image's own height of 46 whatever that makes its size;
            // the others are exactly 10 rows high.
            EXPECT_EQ(place.y_offset + place.height, row + 1 == grid.rows ? 46u : place.y_offset + 10u);
            GGO_Point corners[4];
            kwim_frgment_calc_path(p, place, true, row + 1 == grid.rows, {}, corners);
            EXPECT_DOUBLE_EQ(corners[0].y, bottom) << "each outline starts where the last ended";
            bottom = corners[2].y;
            EXPECT_DOUBLE_EQ(corners[0].x, 10);
            EXPECT_DOUBLE_EQ(corners[2].x, 42);
        }
        EXPECT_DOUBLE_EQ(bottom, 20 + 3 * 46) << "the last outline ends at the image's bottom";
    }
    // With overlap 1 the strips begin at rows 0, 8 and 16. No fourth strip is made at 24; the
    // third runs on to the bottom instead.
    KWIM_ImageParams example = rgb(8, 30);
    example.overlap = 1;
    const KWIM_Grid grid = kwim_add_grid(example, {8, 10});
    ASSERT_EQ(grid.rows, 3u);
    EXPECT_EQ(kwim_frgment_place(example, grid, 0, 2, KWIM_COMP_NEVER).y_offset, 16);
}

}  // namespace

namespace {

// A reduced image's matrix is rounded to 16.16, so its stored pixels fall short of the far corner the host gave;
// the outlines along the far sides reach it, and the others keep to the stored pixels.
TEST(ImagePlan, FarOutlinesReachTheCornerOfTheImageAsPlaced) {
    // An upright, a quarter-turned and a 45-degree placement, all shrinking the image to about a
    // tenth, so that the stretch is tried along axes other than the page's own.
    const GGO_Xform placements[] = {
        {0.1, 0, 0, 0.1, 5, 5}, {0, 0.1, -0.1, 0, 300, 5}, {0.07, 0.07, -0.07, 0.07, 90, 9}};
    for (const GGO_Xform& m0 : placements) {
        KWIM_ImageParams p = rgb(1001, 703);
        p.matrix = m0;
        // Reduces the image by 4, rewriting both the size and the matrix in p. The original matrix
        // and the size 1001 by 703 have to be kept apart, because the intended far corner can no
        // longer be had from p.
        ASSERT_TRUE(kwim_util_decimate(p, 4));
        ASSERT_LT(p.ip_Width, 1001u);
        // For the first placement this is (0.1 x 1001 + 5, 0.1 x 703 + 5) = (105.1, 75.3).
        const GGO_Point far{m0.a * 1001 + m0.c * 703 + m0.e, m0.b * 1001 + m0.d * 703 + m0.f};
        const GGO_Point stored{p.matrix.a * p.ip_Width + p.matrix.c * p.ip_Height + p.matrix.e,
                               p.matrix.b * p.ip_Width + p.matrix.d * p.ip_Height + p.matrix.f};
        // Guards against an empty test: if the reduction lost nothing, the corner checks below
        // would pass without any stretch. The 1e-4 is far above their 1e-9 tolerance.
        ASSERT_GT(std::hypot(far.x - stored.x, far.y - stored.y), 1e-4) << "the reduction loses part of the image";

        const KWIM_FarCornerStretch stretch = kwim_frgment_far_corner_stretch(p, m0, 1001, 703);
        const KWIM_Grid grid = kwim_add_grid(p, {p.ip_Width, 40});
        ASSERT_GE(grid.rows, 3u);
        for (uint32_t row = 0; row < grid.rows; ++row) {
            const KWIM_FragmentPlace place = kwim_frgment_place(p, grid, 0, row, KWIM_COMP_NEVER);
            const bool last = row + 1 == grid.rows;
            GGO_Point corners[4], plain[4];
            // There is one column, so the right side is a far side for every strip, while the
            // bottom is one for the last strip alone.
            kwim_frgment_calc_path(p, place, true, last, stretch, corners);
            // The same strip with neither side marked as far gives the unstretched outline to
            // compare with.
            kwim_frgment_calc_path(p, place, false, false, stretch, plain);
            EXPECT_EQ(corners[0].x, plain[0].x);
            EXPECT_EQ(corners[0].y, plain[0].y) << "the near corner stays on the stored pixels";
            if (last) {
                EXPECT_NEAR(corners[2].x, far.x, 1e-9);
                EXPECT_NEAR(corners[2].y, far.y, 1e-9);
            } else {
                // Corner 3 is the bottom corner on the near side. Corner 2 is not compared here
                // because the right-hand stretch moves it in every strip.
                EXPECT_EQ(corners[3].x, plain[3].x);
                EXPECT_EQ(corners[3].y, plain[3].y) << "a strip above the last keeps its bottom";
            }
        }
    }
    // The 0.5 scale shows that the stretch comes from a reduction of the stored pixels, not from
    // the image being drawn smaller.
    KWIM_ImageParams whole = rgb(64, 64);
    whole.matrix = {0.5, 0, 0, 0.5, 3, 4};
    const KWIM_FarCornerStretch none = kwim_frgment_far_corner_stretch(whole, whole.matrix, 64, 64);
    EXPECT_EQ(none.right.x, 0);
    EXPECT_EQ(none.down.y, 0) << "an image stored at its own size needs no stretch";
}

TEST(ImagePlanTypes, FillTypesByTilingAndOpacity) {
    struct Case {
        const char* name;
        uint32_t tile_width, tile_height;
        double attenuation;
        bool hardware;
        int32_t x_base;
        uint32_t type;
        double attenuation_after;
    };
    // A tile size of 0 means no tiling. A 12-wide tile around a 10-wide image leaves a gap of 2,
    // which gives type 2 whatever the opacity; equal sizes give 1, or 4 when translucent. An
    // x_base of 0x20000 changes the type in hardware only.
    const Case cases[] = {
        {"plain", 0, 0, 1, false, 0, 0, 1},
        {"translucent", 0, 0, 0.5, false, 0, 3, 0.5},
        {"tiled by its size", 10, 10, 1, false, 0, 1, 1},
        {"tiled translucent", 10, 10, 0.5, false, 0, 4, 0.5},
        {"gap tiles keep opacity in software", 12, 10, 0.5, false, 0, 2, 0.5},
        {"gap tiles in hardware", 12, 10, 0.5, true, 0, 2, 1},
        {"beyond the hardware's reach", 0, 0, 1, true, 0x20000, 6, 1},
        {"far in software", 0, 0, 1, false, 0x20000, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KWIM_ImageParams p = rgb(10, 10);
        p.ip_TileWidth = c.tile_width;
        p.ip_TileHeight = c.tile_height;
        p.ifmt_Attenuation = c.attenuation;
        // The call may also reset the opacity to 1, as for gap tiles in hardware, so it is read
        // back afterwards.
        EXPECT_EQ(kwim_util_fill_type(p, c.hardware, c.x_base, 0), c.type);
        EXPECT_EQ(p.ifmt_Attenuation, c.attenuation_after);
    }
}

TEST(ImagePlanTypes, HelpersOfMatricesAndOutlines) {
    EXPECT_FALSE(kwim_util_is_rotated({2, 0, 0, 3, 0, 0}));
    // A mirrored axis counts as rotated even though the image stays upright on its axes.
    EXPECT_TRUE(kwim_util_is_rotated({-2, 0, 0, 3, 0, 0}));
    EXPECT_TRUE(kwim_util_is_rotated({0, 1, -1, 0, 0, 0}));
    // Enlarging one axis is enough to count, while a factor of exactly 1 does not.
    EXPECT_TRUE(kwim_util_is_scaled_up({1.5, 0, 0, 1, 0, 0}));
    EXPECT_FALSE(kwim_util_is_scaled_up({1, 0, 0, 0.5, 0, 0}));
    uint32_t code = 99;
    EXPECT_TRUE(kwim_util_cstype_to_gnc_format(GBC_MODEL_SUBTRACTIVE, 4, &code));
    EXPECT_EQ(code, uint32_t{KWIM_CS_CMYK});
    EXPECT_FALSE(kwim_util_cstype_to_gnc_format(GBC_MODEL_ADDITIVE, 4, &code));

    KWIM_ImageParams p = rgb(10, 20);
    p.matrix = {2, 0, 0, 2, 5.5, 100.25};
    int32_t first = 0, last = 0;
    kwim_util_vertical_bounds(p, {0, 0, 10, 20}, &first, &last);
    EXPECT_EQ(first, 100);
    EXPECT_EQ(last, 140);

    // Copied before the calls below, so that the two outlines are equal to the last bit. The given
    // size comes back, and its width is noted in p.
    KWIM_ImageParams previous = p;
    EXPECT_EQ(KWIM_util_preconf_frags(p, &previous, {10, 4}).height, 4u) << "the same outline";
    EXPECT_EQ(p.preconfigured_width, 10u);
    // A shift of a billionth is enough to refuse the reuse: the outlines are compared exactly,
    // with no tolerance, and a zero size means no match. A null previous image gives the same
    // answer.
    previous.matrix.e += 1e-9;
    EXPECT_EQ(KWIM_util_preconf_frags(p, &previous, {10, 4}).height, 0u);
    EXPECT_EQ(KWIM_util_preconf_frags(p, nullptr, {10, 4}).width, 0u);
}

}  // namespace

namespace {

// The hardware steps through an image by the inverse of its matrix, in a fixed point that cannot reach 2: an image
// shrunk further is read reduced until its steps fit, and a matrix the hardware's own fixed point cannot hold is
// refused.
TEST(ImagePlan, HardwareMatricesAreCheckedAndImagesReducedUntilTheirStepsFit) {
    struct Case {
        const char* name;
        uint32_t width, height;
        GGO_Xform matrix;
        bool smooth, one_fragment;
        // 0 when the matrix is accepted, 1 when the hardware's fixed point cannot hold it.
        uint32_t code;
        bool flat, rescaled;
        uint32_t reduced_width;  // 0: not checked
    };
    // At scale 0.25 a step is 4 pixels. Halving 400 to 200 would leave a step of exactly 2, still
    // out of reach, so 193 is used: 193 pixels over 100 page units is 1.93. Scale 0.6 steps by
    // 1.67 and needs no reduction. Smooth images must not step beyond 1, so 0.75 reduces 400 to
    // 300. An x offset of 9e6 exceeds the 2^23 limit of 24.8.
    const Case cases[] = {
        {"unscaled", 400, 300, {1, 0, 0, 1, 5, 5}, false, false, 0, false, false, 400},
        {"coefficient out of range", 10, 10, {40000, 0, 0, 1, 0, 0}, false, false, 1, false, false, 0},
        {"offset out of range", 10, 10, {1, 0, 0, 1, 9e6, 0}, false, false, 1, false, false, 0},
        {"offset lost to 24.8 alone serves", 10, 10, {1, 0, 0, 1, 0.001, 0}, false, false, 0, false, false, 10},
        {"within twice", 400, 300, {0.6, 0, 0, 0.6, 0, 0}, false, false, 0, false, false, 400},
        {"four times smaller", 400, 300, {0.25, 0, 0, 0.25, 0, 0}, false, false, 0, false, true, 193},
        {"smooth steps at most one pixel", 400, 300, {0.75, 0, 0, 0.75, 0, 0}, true, false, 0, false, true, 300},
        {"maps to nothing", 10, 10, {0, 0, 0, 0, 0, 0}, false, false, 0, true, false, 0},
        {"too large for one fragment", 4000, 4000, {1, 0, 0, 1, 0, 0}, false, true, 0, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KWIM_ImageParams p = rgb(c.width, c.height);
        p.matrix = c.matrix;
        p.operand_matrix = c.matrix;
        p.one_fragment = c.one_fragment;
        const KWIM_HardwareTransform t = kwim_add_adjust_transform_hw(p, c.smooth);
        EXPECT_EQ(t.code, c.code);
        EXPECT_EQ(t.flat_colour, c.flat);
        EXPECT_EQ(t.rescaled, c.rescaled);
        if (c.reduced_width) {
            EXPECT_EQ(p.ip_Width, c.reduced_width);
        }
        // A refused matrix is not usable, and one that maps to nothing has no inverse, so the step
        // checks below do not apply to these rows.
        if (t.code != 0 || t.flat_colour) continue;
        uint32_t terms[4];
        EXPECT_TRUE(GGO_xform_fx_invert(&p.matrix, terms)) << "the hardware can step through what it is given";
        if (c.one_fragment) {
            // The 4000 by 4000 image is 48,000,000 bytes at first, while one fragment may hold
            // 0x900000, or 9,437,184, so it is reduced even though its scale is 1.
            EXPECT_LE(kwim_util_uncomp_size(p, 0, 0), 0x900000u);
        }
        // The reduced image still covers the page area of the whole one.
        EXPECT_NEAR(p.matrix.a * p.ip_Width, c.matrix.a * c.width, c.matrix.a * 2);
    }
}

}  // namespace

// Whole pages whose spans need compositing: span processing builds each span's stack, the compositor composites it
// and the output writers turn the result into the host's format. The pixels are held to a model that composites
// each pixel on its own, in the arithmetic that the compositing rules fix for 8 bits.
#include <gtest/gtest.h>
#include <vym_velk/halftone.h>
#include <vym_velk/renderer.h>

#include <revorav/codec.h>

#include <array>
#include <deque>
#include <vector>

#include "support/packbits.h"
#include "support/pixel_formats.h"
#include "support/test_allocator.h"
#include "support/test_arena.h"
#include "test_page.h"

namespace {

using test::TestPage;
using Rgb = std::array<uint32_t, 3>;

using test::format;

// a * b / 255, rounded exactly.
uint32_t mul(uint32_t a, uint32_t b) {
    const uint32_t t = a * b + 128;
    return (t + (t >> 8)) >> 8;
}

struct Box {
    int32_t x, y, width, height;
    bool holds(int32_t px, int32_t py) const { return px >= x && px < x + width && py >= y && py < y + height; }
};

constexpr int32_t kWidth = 32, kHeight = 8;

// The page: an opaque rectangle, a translucent copy over it and over white, a multiply blend over both, and a
// ternary raster operation with a flat pattern over all three.
constexpr Box kOpaque{2, 0, 18, 6}, kTranslucent{10, 1, 18, 7}, kMultiply{0, 3, 16, 5}, kTernary{14, 0, 18, 5};
constexpr Rgb kOpaqueColour{40, 90, 200}, kRed{255, 0, 0}, kMultiplyColour{200, 255, 100};
constexpr Rgb kTernarySource{0x3C, 0xA5, 0x0F}, kPattern{0xF0, 0x55, 0x99};
constexpr uint32_t kRedOpacity = 128;
constexpr uint32_t kRop3 = 0xB8;

// Each bit of the result is the code's bit at (pattern, source, destination).
uint32_t rop3(uint32_t p, uint32_t s, uint32_t d) {
    uint32_t result = 0;
    for (int bit = 0; bit < 8; ++bit) {
        const uint32_t index = ((p >> bit) & 1) << 2 | ((s >> bit) & 1) << 1 | ((d >> bit) & 1);
        result |= ((kRop3 >> index) & 1) << bit;
    }
    return result;
}

// The colour of one pixel, every level composited over opaque white in priority order; the result stays opaque.
Rgb model(int32_t x, int32_t y) {
    Rgb c{255, 255, 255};
    if (kOpaque.holds(x, y)) c = kOpaqueColour;
    if (kTranslucent.holds(x, y)) {
        for (int i = 0; i < 3; ++i) c[i] = mul(kRed[i], kRedOpacity) + mul(c[i], 255 - kRedOpacity);
    }
    if (kMultiply.holds(x, y)) {
        for (int i = 0; i < 3; ++i) c[i] = mul(c[i], kMultiplyColour[i]);
    }
    if (kTernary.holds(x, y)) {
        for (int i = 0; i < 3; ++i) c[i] = rop3(kPattern[i], kTernarySource[i], c[i]);
    }
    return c;
}

// The page's display list, with RGB colours in place of the grey ones that the page builder gives its levels.
class CompositedPage {
public:
    CompositedPage() {
        VELK_ObjectLevel& opaque = colour_level(kOpaqueColour, 255, true);
        page_.rectangle(&opaque.head, kOpaque.x, kOpaque.y, kOpaque.width, kOpaque.height);
        VELK_ObjectLevel& translucent = colour_level(kRed, kRedOpacity, false);
        page_.rectangle(&translucent.head, kTranslucent.x, kTranslucent.y, kTranslucent.width, kTranslucent.height);
        VELK_ObjectLevel& multiply = colour_level(kMultiplyColour, 255, false);
        multiply.operator_type = velk::OperatorType::separable_blend;
        multiply.op = 3;  // multiply
        page_.rectangle(&multiply.head, kMultiply.x, kMultiply.y, kMultiply.width, kMultiply.height);
        VELK_ObjectLevel& ternary = colour_level(kTernarySource, 255, false);
        ternary.head.kind = velk::LevelKind::rop3;
        ternary.rop3 = kRop3;
        pattern_.kind = velk::FillKind::direct8;
        pattern_.colour = &colour(kPattern, 255);
        pattern_.constant = pattern_.opaque = 1;
        ternary.pattern = &pattern_;
        page_.rectangle(&ternary.head, kTernary.x, kTernary.y, kTernary.width, kTernary.height);
        page_.finish();
    }

    VELK_DisplayList& list() { return page_.list(); }

private:
    GBC_Color& colour(const Rgb& rgb, uint32_t opacity) {
        GBC_Color& c = colours_.emplace_back();
        c = GBC_Color{};
        c.bits = 8;
        c.has_opacity = opacity != 255;
        c.channels = c.has_opacity ? 4 : 3;
        c.opacity = static_cast<uint16_t>(opacity);
        for (int i = 0; i < 3; ++i) c.values[i] = static_cast<uint16_t>(rgb[i]);
        return c;
    }

    // A level that needs what lies below it is never written directly.
    VELK_ObjectLevel& colour_level(const Rgb& rgb, uint32_t opacity, bool direct) {
        VELK_ObjectLevel& level = page_.level(0, true, direct);
        level.fill->colour = &colour(rgb, opacity);
        level.fill->constant = 1;
        level.fill->opaque = opacity == 255;
        level.state.direct_output = direct;
        return level;
    }

    TestPage page_{kWidth, kHeight};
    std::deque<GBC_Color> colours_;
    VELK_FillHandle pattern_{};
};

// Renders the whole page in one call into one buffer of `row_bytes` a row, which starts zeroed.
struct Render {
    test::TestArena arena{16384};
    test::TestAllocator allocator;
    GER_Inst errors{};
    SO_RenderTicket ticket{};
    bool ok = false;

    Render() { GER_init(&errors, nullptr, nullptr); }

    std::vector<uint8_t> run(VELK_DisplayList& list, SO_PixelFormat output, int32_t row_bytes) {
        ticket.version = SO_TICKET_VERSION;
        ticket.output_format = output;
        ticket.render_format = format(8, 3, true, GBC_MODEL_ADDITIVE);
        ticket.band = {0, 0, kWidth, kHeight};
        std::vector<uint8_t> pixels(size_t(row_bytes) * kHeight, 0);
        SO_Inst* instance = SO_new(&arena, &allocator, &errors, GCD_default_services(), nullptr);
        ok = instance && SO_accept_dl(instance, &list, nullptr) && SO_init_render(instance, &ticket, nullptr);
        SO_OutBufDesc colour{pixels.data(), uint32_t(pixels.size()), row_bytes,
                             int32_t(output.channels + (output.opacity ? 1 : 0)), 0};
        SO_OutBufs out{};
        out.buffer_count = 1;
        out.buffers = &colour;
        ok = ok && SO_render(instance, kHeight, &out, nullptr) == kHeight;
        SO_delete(instance);
        return pixels;
    }
};

TEST(CompositedPage, RgbOutputMatchesThePerPixelModelAndASecondRender) {
    CompositedPage page;
    Render render;
    const std::vector<uint8_t> pixels = render.run(page.list(), format(8, 3, false, GBC_MODEL_ADDITIVE), 3 * kWidth);
    ASSERT_TRUE(render.ok) << render.errors.text;
    int failures = 0;
    for (int32_t y = 0; y < kHeight; ++y) {
        for (int32_t x = 0; x < kWidth; ++x) {
            const Rgb expected = model(x, y);
            const uint8_t* got = &pixels[size_t(y) * 3 * kWidth + 3 * x];
            const Rgb actual{got[0], got[1], got[2]};
            if (actual != expected && ++failures < 10) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << actual[0] << " " << actual[1] << " " << actual[2]
                              << " for " << expected[0] << " " << expected[1] << " " << expected[2];
            }
        }
    }
    EXPECT_EQ(failures, 0);
    // The list keeps state of the render (level states, cleared direct-output flags): a second render sees it.
    Render again;
    EXPECT_EQ(again.run(page.list(), format(8, 3, false, GBC_MODEL_ADDITIVE), 3 * kWidth), pixels);
    EXPECT_TRUE(again.ok) << again.errors.text;
}

// Halftoned CMYK of one bit: each pixel's RGB becomes CMYK with the common grey component as K, and each sample is
// screened against the matrix cell of its column and line into its own plane, most significant bit first.
TEST(CompositedPage, HalftonedCmykMatchesThePerPixelModel) {
    constexpr uint32_t kCellWidth = 4, kCellHeight = 2;
    // A sample equal to its threshold is not inked.
    const std::array<uint8_t, kCellWidth * kCellHeight> thresholds{7, 33, 61, 97, 129, 161, 189, 231};
    SO_HalftonePlane plane{};
    plane.width = kCellWidth;
    plane.height = kCellHeight;
    plane.thresholds = thresholds.data();
    const SO_HalftoneInfo info{&plane, 0, 1, 8, 1};
    test::TestAllocator matrix_memory;
    SO_DitherMatrix* matrix = nullptr;
    ASSERT_TRUE(SO_convert_halftone_info_to_dither_matrix(&matrix_memory, &info, 0, &matrix));

    CompositedPage page;
    Render render;
    SO_DitherMatrix* sets[] = {matrix};
    render.ticket.dither_sets = sets;
    render.ticket.dither_set_count = 1;
    // Screened samples go to planes: each row holds the C, M, Y and K planes one after the other.
    constexpr int32_t kPlaneBytes = kWidth / 8, kRowBytes = 4 * kPlaneBytes;
    render.ticket.plane_stride = kPlaneBytes;
    const std::vector<uint8_t> bits = render.run(page.list(), format(1, 4, false, GBC_MODEL_SUBTRACTIVE), kRowBytes);
    SO_free_dither_matrix(&matrix_memory, matrix);
    ASSERT_TRUE(render.ok) << render.errors.text;

    int failures = 0;
    for (int32_t y = 0; y < kHeight; ++y) {
        for (int32_t x = 0; x < kWidth; ++x) {
            const Rgb rgb = model(x, y);
            const uint32_t cy = 255 - rgb[0], ma = 255 - rgb[1], ye = 255 - rgb[2];
            const uint32_t k = std::min({cy, ma, ye});
            const std::array<uint32_t, 4> cmyk{cy - k, ma - k, ye - k, k};
            const uint32_t threshold = thresholds[(y % kCellHeight) * kCellWidth + x % kCellWidth];
            for (int c = 0; c < 4; ++c) {
                const bool got = (bits[size_t(y) * kRowBytes + c * kPlaneBytes + x / 8] >> (7 - x % 8)) & 1;
                const bool expected = cmyk[c] > threshold;
                if (got != expected && ++failures < 10) {
                    ADD_FAILURE() << "pixel " << x << "," << y << " sample " << c << ": " << got << " for " << expected
                                  << " (value " << cmyk[c] << ", threshold " << threshold << ")";
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

// Failing any one allocation or block of the render fails it with a recorded error, and every node, record and block
// goes back, each once (the test allocator and arena insist on it).
TEST(CompositedPage, EveryFailedAllocationIsReportedAndReleased) {
    for (size_t n = 0; n < 60; ++n) {
        for (bool blocks : {false, true}) {
            CompositedPage page;
            Render render;
            if (blocks) {
                render.arena.fail_request(n);
            } else {
                render.allocator.fail_request(n);
            }
            (void)render.run(page.list(), format(8, 3, false, GBC_MODEL_ADDITIVE), 3 * kWidth);
            const bool failed = blocks ? render.arena.has_failed() : render.allocator.has_failed();
            EXPECT_EQ(render.ok, !failed) << n << " " << blocks;
            if (failed) {
                EXPECT_NE(render.errors.level, GER_LEVEL_NONE) << n << " " << blocks;
            }
        }
    }
}

// A ternary pattern copy whose pattern is a compressed image: the compositor has it decompressed into the buffer
// attached to it and written by the image writer, so the page shows the image, and the fill is as stored once the
// render is deleted.
TEST(CompositedPage, ACompressedImagePatternIsDecompressedAndRestored) {
    constexpr uint32_t kImageWidth = 6, kImageHeight = 3;
    constexpr Box kImage{20, 2, kImageWidth, kImageHeight};
    std::vector<uint8_t> pixels(kImageWidth * kImageHeight * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i < 9 ? 200 : i * 37);
    const std::vector<uint8_t> stored = test::packbits(pixels, kImageWidth, 3);
    std::vector<uint8_t> buffer(pixels.size(), 0xEE);
    VELK_ImageFill image{};
    image.head.type = velk::FillType::image;
    image.width = image.stored_width = kImageWidth;
    image.height = image.stored_height = kImageHeight;
    image.channels = 3;
    image.colour_model = GBC_MODEL_ADDITIVE;
    image.depth_code = GNC_DEPTH_8;
    image.bits_per_component = 8;
    image.bits_per_pixel = 24;
    image.row_stride_bits = 24 * kImageWidth;
    image.opacity = 0xFFFF;
    image.cached_line = velk::kNoCachedLine;
    image.u_per_x = image.v_per_y = 1;
    image.x0 = kImage.x;
    image.y0 = kImage.y;
    image.compression = velk::ImageCompression::packbits;
    image.data = const_cast<uint8_t*>(stored.data());
    image.compressed_length = stored.size();
    image.uncompressed_size = pixels.size();
    image.decompression.buffer = buffer.data();
    VELK_FillHandle pattern{};
    pattern.kind = velk::FillKind::object;
    pattern.object = &image.head;
    pattern.decompression_patched = 1;
    pattern.opaque = 1;

    TestPage page(kWidth, kHeight);
    VELK_ObjectLevel& ternary = page.level(0x3C, true, false);
    ternary.state.direct_output = 0;
    ternary.head.kind = velk::LevelKind::rop3;
    ternary.rop3 = 0xF0;  // the pattern, whatever lies below
    ternary.pattern = &pattern;
    page.rectangle(&ternary.head, kImage.x, kImage.y, kImage.width, kImage.height);
    page.finish();
    Render render;
    const std::vector<uint8_t> out = render.run(page.list(), format(8, 3, false, GBC_MODEL_ADDITIVE), 3 * kWidth);
    ASSERT_TRUE(render.ok) << render.errors.text;
    int failures = 0;
    for (int32_t y = 0; y < kHeight; ++y) {
        for (int32_t x = 0; x < kWidth; ++x) {
            for (int c = 0; c < 3; ++c) {
                const uint32_t expected =
                    kImage.holds(x, y) ? pixels[((y - kImage.y) * kImageWidth + (x - kImage.x)) * 3 + c] : 255;
                const uint32_t got = out[size_t(y) * 3 * kWidth + 3 * x + c];
                if (got != expected && ++failures < 10) {
                    ADD_FAILURE() << "pixel " << x << "," << y << " sample " << c << ": " << got << " for " << expected;
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(buffer, pixels);
    EXPECT_EQ(image.data, stored.data());
    EXPECT_EQ(image.compression, velk::ImageCompression::packbits);
}

}  // namespace

/*
 * Tests what whole renders leave in the output buffer for several pixel formats: with opacity,
 * packed at 1, 2 and 4 bits, screened into planes, and from an image. Each test paints a small
 * TestPage, takes the list from finish(), and passes it through SO_accept_dl, SO_init_render and
 * SO_render in that order. The first three go through render(), which hands back the bytes of a
 * one-line band; the image test needs four lines and sets up its own instance.
 */
#include <gtest/gtest.h>
#include <vym_velk/halftone.h>
#include <vym_velk/renderer.h>

#include <vector>

#include "host/guarded_buffer.h"
#include "renderer/output/nearest/nearest_fixture.h"
#include "renderer/render_records.h"
#include "support/pixel_formats.h"
#include "support/test_allocator.h"
#include "support/test_arena.h"
#include "test_page.h"

namespace {

using test::TestPage;

using test::format;

// What one render left behind. The bytes are copied out whether or not it worked, so a test checks
// ok as well as the bytes.
struct Band {
    bool ok = false;
    std::vector<uint8_t> bytes;
    std::string error;
};

// Renders a one-line band of `width` pixels into one buffer of `samples` samples a pixel.
Band render(VELK_DisplayList& list, const SO_PixelFormat& output, const SO_PixelFormat& render_format, int32_t width,
            int32_t plane_stride = 0, SO_DitherMatrix* screen = nullptr) {
    test::TestArena arena(16384);
    test::TestAllocator allocator;
    GER_Inst errors;
    GER_init(&errors, nullptr, nullptr);
    SO_RenderTicket ticket{};
    ticket.version = SO_TICKET_VERSION;
    ticket.output_format = output;
    ticket.render_format = render_format;
    ticket.band = {0, 0, width, 1};
    ticket.plane_stride = plane_stride;
    if (screen) {
        ticket.dither_sets = &screen;
        ticket.dither_set_count = 1;
    }
    // Opacity is one sample more than the channels: format(8, 3, true) has 4, so a chunky row of 4
    // pixels takes 4 * 4 * 8 / 8 = 16 bytes. Sizes in bits are rounded up to whole bytes.
    const int32_t samples = int32_t(output.channels + (output.opacity ? 1 : 0));
    // A planar row holds one sample a pixel.
    const int32_t stride = (width * (plane_stride ? 1 : samples) * int32_t(output.bits) + 7) / 8;
    Band band;
    // The band ends at a guard page, so a write past it stops the test there.
    host::GuardedBuffer bytes(plane_stride ? size_t(plane_stride) * samples : size_t(stride));
    // None of the bytes expected from render() is 0x55, so one that was never written shows up as
    // a mismatch.
    std::fill(bytes.data(), bytes.data() + bytes.size(), 0x55);
    SO_OutBufDesc colour{bytes.data(), uint32_t(bytes.size()), stride, samples, 0};
    SO_OutBufs out{};
    out.buffer_count = 1;
    out.buffers = &colour;
    SO_Inst* instance = SO_new(&arena, &allocator, &errors, nullptr, nullptr);
    band.ok = SO_accept_dl(instance, &list, nullptr) && SO_init_render(instance, &ticket, nullptr) &&
              SO_render(instance, 1, &out, nullptr) == 1;
    band.error = errors.text;
    SO_delete(instance);
    band.bytes.assign(bytes.data(), bytes.data() + bytes.size());
    return band;
}

TEST(OutputFormats, OpacityFormatsRenderOpaquePaint) {
    TestPage page(4, 1);
    page.rectangle(&page.level(0x40).head, 0, 0, 2, 1);
    VELK_DisplayList& list = page.finish();
    for (const bool transparent : {false, true}) {
        // The same list is rendered again with a transparent backdrop, which changes just the
        // opacity expected where nothing is painted, from 0xFF to 0.
        list.transparent_backdrop = transparent;
        list.fold = transparent;
        for (const auto& f : {format(8, 3, true), format(8, 1, true), format(8, 4, true, GBC_MODEL_SUBTRACTIVE)}) {
            const Band band = render(list, f, f, 4);
            EXPECT_TRUE(band.ok) << f.channels << " channels, fold " << transparent << ": " << band.error;
            // A one-channel colour is read as K by a subtractive layout.
            const size_t samples = f.channels + 1;
            ASSERT_EQ(band.bytes.size(), 4 * samples);
            for (size_t s = 0; s < samples; ++s) {
                const bool opacity = s + 1 == samples;
                // The value 0x40 goes to every colour sample of an additive format, but to K
                // alone, sample 3, of the subtractive one; the opacity after them is full.
                const uint8_t paint = opacity ? 0xFF : f.model == GBC_MODEL_SUBTRACTIVE ? (s == 3 ? 0x40 : 0) : 0x40;
                const uint8_t white = opacity ? (transparent ? 0 : 0xFF) : f.model == GBC_MODEL_SUBTRACTIVE ? 0 : 0xFF;
                EXPECT_EQ(band.bytes[s], paint) << f.channels << " channels, sample " << s;
                // The rectangle covers pixels 0 and 1, so pixel 3 shows the backdrop; with 4
                // samples a pixel its bytes are 12 to 15.
                EXPECT_EQ(band.bytes[3 * samples + s], white) << f.channels << " channels, sample " << s;
            }
        }
    }
}

// Plain packing keeps each sample's top bits, the samples of a pixel side by side.
TEST(OutputFormats, PackedColourOutputKeepsThePaintedSamples) {
    GBC_Color red{};
    red.channels = 3;
    red.bits = 8;
    red.values[0] = 0xFF;
    TestPage page(8, 1);
    VELK_ObjectLevel& level = page.level(0);
    level.fill->colour = &red;
    page.rectangle(&level.head, 0, 0, 8, 1);
    VELK_DisplayList& list = page.finish();
    struct Case {
        uint32_t bits;
        std::vector<uint8_t> bytes;
    };
    // Red is a set sample followed by two clear ones. At 1 bit, eight pixels are 100 repeated,
    // 10010010 01001001 00100100, or 0x92, 0x49, 0x24; at 2 bits, four pixels of 110000 fill the
    // three bytes 0xC3, 0x0C, 0x30 and the pattern repeats.
    for (const Case& c :
         std::vector<Case>{{1, {0x92, 0x49, 0x24}},
                           {2, {0xC3, 0x0C, 0x30, 0xC3, 0x0C, 0x30}},
                           {4, {0xF0, 0x0F, 0x00, 0xF0, 0x0F, 0x00, 0xF0, 0x0F, 0x00, 0xF0, 0x0F, 0x00}}}) {
        const Band band = render(list, format(c.bits, 3, false), format(8, 3, false), 8);
        EXPECT_TRUE(band.ok) << band.error;
        EXPECT_EQ(band.bytes, c.bytes) << c.bits << " bits";
    }
}

// Several samples are screened into planes, plane_stride bytes apart; without a plane stride nothing is written.
TEST(OutputFormats, ScreenedColourOutputGoesIntoPlanes) {
    // Every position has the threshold 0x80, so a flat colour gives a plane of all ones or all
    // zeros.
    std::vector<uint8_t> thresholds(8, 0x80);
    SO_HalftonePlane plane{};
    plane.width = 8;
    plane.height = 1;
    plane.thresholds = thresholds.data();
    SO_HalftoneInfo info{};
    info.planes = &plane;
    info.plane_count = 1;
    info.bit_depth = 8;
    info.output_bits = 1;
    test::TestAllocator allocator;
    SO_DitherMatrix* matrix = nullptr;
    ASSERT_TRUE(SO_convert_halftone_info_to_dither_matrix(&allocator, &info, 1, &matrix));
    GBC_Color colour{};
    colour.channels = 4;
    colour.bits = 8;
    // 0xFF and 0xC0 lie above the threshold, 0x40 and the unset 0 below it, so planes 0 and 2 come
    // out as 0xFF and planes 1 and 3 as 0x00.
    colour.values[0] = 0xFF;
    colour.values[2] = 0xC0;
    colour.values[3] = 0x40;
    TestPage page(8, 1);
    VELK_ObjectLevel& level = page.level(0);
    level.fill->colour = &colour;
    page.rectangle(&level.head, 0, 0, 8, 1);
    VELK_DisplayList& list = page.finish();
    const SO_PixelFormat cmyk1 = format(1, 4, false, GBC_MODEL_SUBTRACTIVE),
                         cmyk8 = format(8, 4, false, GBC_MODEL_SUBTRACTIVE);
    // Eight pixels of 1 bit fill one byte, so a plane stride of 1 sets the four planes next to
    // each other in 4 bytes.
    const Band planar = render(list, cmyk1, cmyk8, 8, 1, matrix);
    EXPECT_TRUE(planar.ok) << planar.error;
    EXPECT_EQ(planar.bytes, (std::vector<uint8_t>{0xFF, 0x00, 0xFF, 0x00}));
    const Band chunky = render(list, cmyk1, cmyk8, 8, 0, matrix);
    EXPECT_TRUE(chunky.ok) << chunky.error;
    // The band is cleared for packed subtractive output, and no screened sample reaches it.
    EXPECT_EQ(chunky.bytes, (std::vector<uint8_t>(4, 0x00)));
    SO_free_dither_matrix(&allocator, matrix);
}

// An image level that edge tracking writes, as a polygon covers it, takes its pixels from the image.
TEST(OutputFormats, AnRgbImageThroughEdgeTrackingKeepsItsPixels) {
    for (bool opaque : {true, false}) {
        nearest_test::Image image(8, 4, 8, 3, false, GBC_MODEL_ADDITIVE);
        image.fill.depth_code = GNC_DEPTH_8;
        // Each sample differs from all others: 4 * r + k is at most 14, below the step of 16
        // between columns, and the largest, 16 * 7 + 14 = 126, fits a byte. A swapped row, column
        // or channel therefore shows.
        for (uint32_t r = 0; r < 4; ++r)
            for (uint32_t c = 0; c < 8; ++c)
                for (uint32_t k = 0; k < 3; ++k) image.set(c, r, k, 16 * c + 4 * r + k);
        TestPage page(8, 4);
        VELK_ObjectLevel& level = page.level(0, true, opaque);
        level.fill->kind = velk::FillKind::object;
        level.fill->object = &image.fill.head;
        // Polygon corners are in sixteenths of a pixel, so 8 * 16 is x = 8 and the shape covers
        // the whole page.
        page.polygon(&level.head, {{0, 0}, {8 * 16, 0}, {8 * 16, 4 * 16}, {0, 4 * 16}});
        VELK_DisplayList& list = page.finish();
        test::TestArena arena(16384);
        test::TestAllocator allocator;
        GER_Inst errors;
        GER_init(&errors, nullptr, nullptr);
        SO_RenderTicket ticket{};
        ticket.version = SO_TICKET_VERSION;
        ticket.output_format = ticket.render_format = format(8, 3, false);
        ticket.band = {0, 0, 8, 4};
        std::vector<uint8_t> pixels(8 * 4 * 3, 0x55);
        SO_OutBufDesc colour{pixels.data(), uint32_t(pixels.size()), 24, 3, 0};
        SO_OutBufs out{};
        out.buffer_count = 1;
        out.buffers = &colour;
        SO_Inst* instance = SO_new(&arena, &allocator, &errors, nullptr, nullptr);
        EXPECT_TRUE(SO_accept_dl(instance, &list, nullptr) && SO_init_render(instance, &ticket, nullptr))
            << errors.text;
        EXPECT_EQ(SO_render(instance, 4, &out, nullptr), 4) << errors.text;
        SO_delete(instance);
        for (uint32_t r = 0; r < 4; ++r)
            for (uint32_t c = 0; c < 8; ++c)
                for (uint32_t k = 0; k < 3; ++k)
                    EXPECT_EQ(pixels[(r * 8 + c) * 3 + k], 16 * c + 4 * r + k) << c << "," << r;
    }
}

}  // namespace

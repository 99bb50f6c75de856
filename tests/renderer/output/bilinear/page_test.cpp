/*
 * Renders small whole pages that hold a bilinearly drawn image and compares the buffers that
 * different output routes produce. Each render goes through `render_in_calls`, which makes a fresh
 * renderer, gives it the display list, starts the render and then draws the band in several calls.
 * `ImagePage` keeps one page that can be rendered repeatedly into interleaved, planar, grey or
 * packed buffers, while the CMYK test builds a new page for each route and screens it through
 * `Matrices`. The comparisons rely on fixed seeds, which give both sides the same image samples.
 */
#include <gtest/gtest.h>
#include <vym_velk/renderer.h>

#include <vym_velk/halftone.h>

#include <algorithm>
#include <random>
#include <vector>

#include "display_list/levels.h"
#include "image_fixture.h"
#include "renderer/core/test_page.h"
#include "renderer/output/store/colour_rules.h"
#include "support/test_allocator.h"
#include "support/test_arena.h"

namespace {

using output_test::format;
using test::TestPage;

// Twelve lines are not a multiple of the 5 drawn in a call, so the last call is a short one: 5, 5,
// then 2. Forty pixels fill whole bytes at 1, 2 and 4 bits, so packed lines end without padding
// bits.
constexpr int32_t kWidth = 40, kHeight = 12;

// Renders `list` with `ticket` into `out` in calls of 5 lines, as a host renders a band, on a renderer of its own.
testing::AssertionResult render_in_calls(VELK_DisplayList& list, const SO_RenderTicket& ticket, SO_OutBufs& out) {
    // The arena, allocator and error record are declared before the instance is made and stay
    // alive until after `SO_delete`, since the instance works with them throughout.
    test::TestArena arena;
    test::TestAllocator allocator;
    GER_Inst errors;
    GER_init(&errors, nullptr, nullptr);
    SO_Inst* instance = SO_new(&arena, &allocator, &errors, nullptr, nullptr);
    // Failures are stored here instead of returned at once, so every path reaches `SO_delete`. The
    // caller chooses whether a failure ends its test.
    testing::AssertionResult result = testing::AssertionSuccess();
    if (!SO_accept_dl(instance, &list, nullptr)) {
        result = testing::AssertionFailure() << "the list was not accepted";
    } else if (!SO_init_render(instance, &ticket, nullptr)) {
        result = testing::AssertionFailure() << "the render did not start: " << errors.text;
    }
    // Testing `result` first skips rendering when the list or the render was refused, and stops
    // after the first short call. `out` is not advanced between calls: the same descriptors cover
    // the whole band.
    for (int32_t y = 0; result && y < kHeight; y += 5) {
        const int32_t lines = std::min(5, kHeight - y);
        const int32_t rendered = SO_render(instance, lines, &out, nullptr);
        if (rendered != lines)
            result = testing::AssertionFailure()
                     << rendered << " of " << lines << " lines at line " << y << ": " << errors.text;
    }
    SO_delete(instance);
    return result;
}

// A page with one rectangle painted by a smooth RGB image drawn bilinearly, over a flat grey one.
struct ImagePage {
    TestPage page{kWidth, kHeight};
    // Must be declared before `image`, whose initializer draws from it. The fixed seed gives every
    // ImagePage the same image, which lets pages that differ only in `opaque` be compared sample
    // by sample.
    std::mt19937 random{4};
    bilinear_test::Image image;

    explicit ImagePage(bool opaque)
        : image(
              [] {
                  bilinear_test::ImageDescription s;
                  s.width = 9, s.height = 5;
                  s.du = 0.23, s.dv = 0.031, s.rdu = -0.02, s.rdv = 0.37, s.tu = -0.4, s.tv = -0.6;
                  return s;
              }(),
              random) {
        // The grey rectangle covers the whole page and the image a smaller part, so the
        // comparisons take in the image, its edges and the backdrop.
        page.rectangle(&page.level(0x40).head, 0, 0, kWidth, kHeight);
        VELK_ObjectLevel& level = page.level(0, true, opaque);
        // The level points into this object, so an ImagePage has to stay where it was built.
        level.fill = &image.handle;
        page.rectangle(&level.head, 2, 1, 33, 10);
        page.finish();
    }

    // The band, rendered in calls of 5 lines into buffers of the given channel counts.
    std::vector<std::vector<uint8_t>> render(SO_PixelFormat output, SO_PixelFormat render_format,
                                             std::vector<int32_t> channels) {
        // One page is rendered several times, each time by a new renderer, so the line the fill
        // remembers from the previous render is cleared first.
        image.fill.cached_line = velk::kNoCachedLine;
        SO_RenderTicket ticket{};
        ticket.version = SO_TICKET_VERSION;
        ticket.output_format = output;
        ticket.render_format = render_format;
        ticket.band = {0, 0, kWidth, kHeight};
        std::vector<std::vector<uint8_t>> memory;
        std::vector<SO_OutBufDesc> descriptors;
        for (int32_t c : channels) {
            // Bits are rounded up to whole bytes: three 8-bit channels take 120 bytes a line, one
            // 1-bit channel takes 5.
            const int32_t row = (kWidth * c * static_cast<int32_t>(output.bits) + 7) / 8;
            memory.emplace_back(static_cast<size_t>(row) * kHeight, 0x55);
            // Growing `memory` moves the inner vectors but not their heap storage, so the pointers
            // kept in earlier descriptors remain valid.
            descriptors.push_back({memory.back().data(), static_cast<uint32_t>(memory.back().size()), row, c, 0});
        }
        SO_OutBufs out{};
        out.buffer_count = static_cast<int32_t>(channels.size());
        out.buffers = descriptors.data();
        // A failed render is recorded, yet buffers of full size are still returned, so the
        // callers' indexing stays in range.
        EXPECT_TRUE(render_in_calls(page.list(), ticket, out));
        return memory;
    }
};

// An RGB image on an RGB page without opacity: direct output, planar output and a composited level agree, grey
// output is their luminance, and packed output renders.
TEST(BilinearPage, DirectPlanarAndCompositedOutputAgree) {
    ImagePage direct_page(true);
    const auto direct = direct_page.render(format(8, 3), format(8, 3), {3});
    const auto planar = direct_page.render(format(8, 3), format(8, 3), {1, 1, 1});
    ImagePage composited_page(false);
    const auto composited = composited_page.render(format(8, 3), format(8, 3), {3});
    const auto grey = composited_page.render(format(8, 1), format(8, 3), {1});
    const auto packed = composited_page.render(format(1, 1), format(8, 3), {1});

    // Guards against a blank result: buffers holding one single value would also agree with each
    // other.
    bool varied = false;
    for (size_t i = 0; i < direct[0].size(); ++i) {
        // Interleaved sample i belongs to channel i % 3 of pixel i / 3; sample 7, for example, is
        // found at `planar[1][2]`.
        ASSERT_EQ(direct[0][i], planar[i % 3][i / 3]) << "sample " << i;
        ASSERT_EQ(direct[0][i], composited[0][i]) << "sample " << i;
        varied = varied || direct[0][i] != direct[0][0];
    }
    EXPECT_TRUE(varied);
    for (size_t p = 0; p < grey[0].size(); ++p) {
        const uint32_t want = velk::output::luma<uint8_t>(direct[0][3 * p], direct[0][3 * p + 1], direct[0][3 * p + 2]);
        ASSERT_EQ(grey[0][p], want) << "pixel " << p;
    }
    // That the packed render succeeds is checked inside `render`; here 40 one-bit pixels take 5
    // bytes a line, 60 in all.
    EXPECT_EQ(packed[0].size(), static_cast<size_t>((kWidth + 7) / 8) * kHeight);
}

// Seeded dither matrices of four planes of 3 x 2 cells, ascending thresholds in units of the render depth.
struct Matrices {
    // `planes` points into `thresholds` or `narrow`, so both are kept as members beside the
    // matrix.
    std::vector<std::vector<uint16_t>> thresholds;
    std::vector<std::vector<uint8_t>> narrow;
    std::vector<SO_HalftonePlane> planes;
    SO_DitherMatrix* matrix = nullptr;
    test::TestAllocator allocator;

    Matrices(uint32_t output_bits, uint32_t render_bits, std::mt19937& random) {
        // A cell needs one threshold fewer than the output has levels: 1, 3 or 15 for 1, 2 or 4
        // bits.
        const uint32_t per_cell = (1u << output_bits) - 1, top = (1u << render_bits) - 1;
        for (int p = 0; p < 4; ++p) {
            std::vector<uint16_t>& t = thresholds.emplace_back();
            for (int cell = 0; cell < 6; ++cell) {
                std::vector<uint16_t> values(per_cell);
                // The remainder keeps every threshold below full scale, at most 254 for an 8-bit
                // render.
                for (auto& v : values) v = static_cast<uint16_t>(random() % top);
                std::sort(values.begin(), values.end());
                t.insert(t.end(), values.begin(), values.end());
            }
        }
        // Bytes for a bit depth up to 8, 16-bit words above.
        for (const auto& t : thresholds) narrow.emplace_back(t.begin(), t.end());
        for (size_t p = 0; p < thresholds.size(); ++p) {
            SO_HalftonePlane plane{};
            plane.width = 3, plane.height = 2;
            // Both arrays are complete by now, so these pointers are not invalidated by later
            // growth. The cast gives the two differently typed pointers a common type.
            plane.thresholds = render_bits > 8 ? static_cast<const void*>(thresholds[p].data()) : narrow[p].data();
            planes.push_back(plane);
        }
        const SO_HalftoneInfo info{planes.data(), 0, 4, static_cast<uint8_t>(render_bits),
                                   static_cast<uint8_t>(output_bits)};
        // A constructor cannot use ASSERT macros, so a failure leaves `matrix` for the test to
        // check before it renders.
        EXPECT_TRUE(SO_convert_halftone_info_to_dither_matrix(&allocator, &info, 0, &matrix));
    }
    // The destructor's body runs before the members are destroyed, so the allocator is still alive
    // to take the matrix back.
    ~Matrices() {
        if (matrix) SO_free_dither_matrix(&allocator, matrix);
    }
};

// Packed CMYK output of an image drawn bilinearly: written straight to the packer where the image is opaque, or
// composited first. Both routes screen the same samples, so they give the same planes, tags and registration bytes.
TEST(BilinearPage, PackedCmykWrittenDirectlyEqualsComposited) {
    std::mt19937 random(20261229);
    struct Source {
        uint32_t colours;
        bool subtractive, alpha, replicate;
        uint32_t bits;
    };
    const Source sources[] = {
        {4, true, false, false, 8},  {4, true, false, false, 16}, {3, false, false, false, 8},
        {1, false, false, false, 8}, {1, true, false, false, 16}, {1, true, false, true, 8},
        {4, true, true, false, 8},  // not opaque: composited either way
    };
    // How tags combine, the white attribute and the level's own: the last keeps no level tag, so it is composited.
    struct Tags {
        uint32_t mode;
        uint8_t white, own;
    };
    const Tags tag_cases[] = {{0, 0, 0}, {0, 0xFF, 0x2B}, {1, 0x2B, 0x2B}, {2, 0, 0x2B}, {3, 0x10, 0x2B}, {0, 0, 0x2B}};
    // Counts on across all depths. With 7 sources and 6 tag cases, each source moves on one tag
    // case per depth pair: the first source is case 0, then case 7, which takes tag case 1. Over
    // the six depth pairs every source meets every tag case once.
    size_t case_number = 0;
    for (const uint32_t output_bits : {1u, 2u, 4u}) {
        for (const uint32_t render_bits : {8u, 16u}) {
            for (const Source& source : sources) {
                const Tags& tags = tag_cases[case_number++ % std::size(tag_cases)];
                bilinear_test::ImageDescription d;
                d.colours = source.colours, d.subtractive = source.subtractive, d.alpha = source.alpha;
                d.replicate = source.replicate, d.bits = source.bits;
                d.width = 6 + random() % 9, d.height = 3 + random() % 6;
                // `du` lies between 0.05 and 0.71 and `rdv` between 0.1 and 0.43.
                d.du = 0.05 + (random() % 100) / 150.0, d.dv = (random() % 100) / 1000.0;
                d.rdu = -0.02, d.rdv = 0.1 + (random() % 100) / 300.0;
                d.tu = -(random() % 10) / 10.0, d.tv = -(random() % 10) / 10.0;
                const Matrices matrices(output_bits, render_bits, random);
                ASSERT_TRUE(matrices.matrix);
                std::vector<uint8_t> routes[2];
                for (int direct = 0; direct < 2; ++direct) {
                    // Seeded anew for each route so that both draw identical image samples; taking
                    // them from `random` would give the second route another picture.
                    std::mt19937 same(7);
                    bilinear_test::Image image(d, same);
                    TestPage page{kWidth, kHeight};
                    VELK_ObjectLevel& level = page.level(tags.own);
                    image.handle.planes_clear = 0x09;
                    level.fill = &image.handle;
                    // Apart from the buffer written to, this is the one setting that differs
                    // between the two routes.
                    level.state.direct_output = direct;
                    page.rectangle(&level.head, 3, 1, 35, 11);
                    page.finish();

                    const int32_t plane_bytes = (kWidth * static_cast<int32_t>(output_bits) + 7) / 8;
                    const int32_t row = 4 * plane_bytes;
                    std::vector<uint8_t>& memory = routes[direct];
                    // One block holds the colour lines, then 480 attribute bytes, then 480
                    // registration bytes, so a single comparison of the vectors covers all three.
                    memory.assign(static_cast<size_t>(row + 2 * kWidth) * kHeight, 0x55);
                    SO_OutBufDesc colour{memory.data(), static_cast<uint32_t>(row * kHeight), row, 4, 0};
                    uint8_t* planes = memory.data() + static_cast<size_t>(row) * kHeight;
                    SO_OutBufs out{};
                    out.buffer_count = 1;
                    out.buffers = &colour;
                    out.attribute = {planes, static_cast<uint32_t>(kWidth * kHeight), kWidth, 1, 0};
                    out.digireg = {planes + kWidth * kHeight, static_cast<uint32_t>(kWidth * kHeight), kWidth, 1, 0};
                    // Every attribute value picks a matrix.
                    std::vector<SO_DitherMatrix*> sets(256, matrices.matrix);
                    SO_RenderTicket ticket{};
                    ticket.version = SO_TICKET_VERSION;
                    ticket.output_format = format(output_bits, 4, false, GBC_MODEL_SUBTRACTIVE);
                    ticket.render_format = format(render_bits, 4, true, GBC_MODEL_SUBTRACTIVE);
                    ticket.band = {0, 0, kWidth, kHeight};
                    ticket.dither_sets = sets.data();
                    ticket.dither_set_count = 256;
                    ticket.attribute_mode = tags.mode;
                    ticket.white_attribute = tags.white;
                    // The four planes of a line lie one after another, so a plane starts
                    // `plane_bytes` after the one before and a line takes four times that.
                    ticket.plane_stride = plane_bytes;
                    ASSERT_TRUE(render_in_calls(page.list(), ticket, out));
                }
                ASSERT_EQ(routes[1], routes[0])
                    << output_bits << "-bit output, " << render_bits << "-bit render, " << source.colours
                    << " colours of " << source.bits << " bits, tags " << tags.mode;
                // Equal routes could both have written nothing, so the 0x55 left from the initial
                // fill is limited to fewer than 240 bytes. An unwritten attribute or registration
                // plane would leave 480, and unwritten 1-bit colour 240. The routes are equal
                // here, so counting one is enough.
                EXPECT_TRUE(std::count(routes[0].begin(), routes[0].end(), 0x55) < 4 * kWidth * kHeight / 8);
            }
        }
    }
}

}  // namespace

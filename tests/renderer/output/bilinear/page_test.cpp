#include <gtest/gtest.h>
#include <vym_velk/renderer.h>

#include <random>
#include <vector>

#include "image_fixture.h"
#include "renderer/core/test_page.h"
#include "renderer/output/store/colour_rules.h"
#include "support/test_allocator.h"
#include "support/test_arena.h"

namespace {

using test::TestPage;

SO_PixelFormat pixel_format(uint32_t bits, uint32_t channels, bool opacity = false) {
    SO_PixelFormat f{};
    f.bits = bits;
    f.channels = channels;
    f.opacity = opacity;
    return f;
}

constexpr int32_t kWidth = 40, kHeight = 12;

// A page with one rectangle painted by a smooth RGB image drawn bilinearly, over a flat grey one.
struct ImagePage {
    TestPage page{kWidth, kHeight};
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
        page.rectangle(&page.level(0x40).head, 0, 0, kWidth, kHeight);
        VELK_ObjectLevel& level = page.level(0, true, opaque);
        level.fill = &image.handle;
        page.rectangle(&level.head, 2, 1, 33, 10);
        page.finish();
    }

    // The band, rendered in calls of 5 lines into buffers of the given channel counts.
    std::vector<std::vector<uint8_t>> render(SO_PixelFormat output, SO_PixelFormat render_format,
                                             std::vector<int32_t> channels) {
        image.fill.cached_line = velk::kNoCachedLine;
        test::TestArena arena;
        test::TestAllocator allocator;
        GER_Inst errors;
        GER_init(&errors, nullptr, nullptr);
        SO_RenderTicket ticket{};
        ticket.version = SO_TICKET_VERSION;
        ticket.output_format = output;
        ticket.render_format = render_format;
        ticket.band = {0, 0, kWidth, kHeight};
        std::vector<std::vector<uint8_t>> memory;
        std::vector<SO_OutBufDesc> descriptors;
        for (int32_t c : channels) {
            const int32_t row = (kWidth * c * static_cast<int32_t>(output.bits) + 7) / 8;
            memory.emplace_back(static_cast<size_t>(row) * kHeight, 0x55);
            descriptors.push_back({memory.back().data(), static_cast<uint32_t>(memory.back().size()), row, c, 0});
        }
        SO_OutBufs out{};
        out.buffer_count = static_cast<int32_t>(channels.size());
        out.buffers = descriptors.data();
        SO_Inst* instance = SO_new(&arena, &allocator, &errors, nullptr, nullptr);
        EXPECT_TRUE(SO_accept_dl(instance, &page.list(), nullptr));
        EXPECT_TRUE(SO_init_render(instance, &ticket, nullptr)) << errors.text;
        for (int32_t y = 0; y < kHeight; y += 5) {
            const int32_t lines = std::min(5, kHeight - y);
            EXPECT_EQ(SO_render(instance, lines, &out, nullptr), lines) << errors.text;
        }
        SO_delete(instance);
        return memory;
    }
};

// An RGB image on an RGB page without opacity: direct output, planar output and a composited level agree, grey
// output is their luminance, and packed output renders.
TEST(BilinearPage, DirectPlanarAndCompositedOutputAgree) {
    ImagePage direct_page(true);
    const auto direct = direct_page.render(pixel_format(8, 3), pixel_format(8, 3), {3});
    const auto planar = direct_page.render(pixel_format(8, 3), pixel_format(8, 3), {1, 1, 1});
    ImagePage composited_page(false);
    const auto composited = composited_page.render(pixel_format(8, 3), pixel_format(8, 3), {3});
    const auto grey = composited_page.render(pixel_format(8, 1), pixel_format(8, 3), {1});
    const auto packed = composited_page.render(pixel_format(1, 1), pixel_format(8, 3), {1});

    bool varied = false;
    for (size_t i = 0; i < direct[0].size(); ++i) {
        ASSERT_EQ(direct[0][i], planar[i % 3][i / 3]) << "sample " << i;
        ASSERT_EQ(direct[0][i], composited[0][i]) << "sample " << i;
        varied = varied || direct[0][i] != direct[0][0];
    }
    EXPECT_TRUE(varied);
    for (size_t p = 0; p < grey[0].size(); ++p) {
        const uint32_t want = velk::output::luma<uint8_t>(direct[0][3 * p], direct[0][3 * p + 1], direct[0][3 * p + 2]);
        ASSERT_EQ(grey[0][p], want) << "pixel " << p;
    }
    EXPECT_EQ(packed[0].size(), static_cast<size_t>((kWidth + 7) / 8) * kHeight);
}

}  // namespace

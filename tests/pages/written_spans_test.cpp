// Pages of lines of text over shapes, strokes, translucent areas, a ramp and a picture, rendered by the band loop's
// quick ways of writing spans (one writer call a span, flat RGB filled in line without the call, and rows whitened
// whole before the glyphs go over them) and by
// its general way, which every span then takes: the output comes out byte for byte the same, in every layout and for
// bands of any height.
#include "page_support.h"

#include <vym_velk/renderer.h>

#include <memory>
#include <random>

#include "renderer/render_records.h"
#include "support/test_allocator.h"
#include "support/test_arena.h"

namespace {

// Small text fills the page down to kTextEnd, larger glyphs the strip below it.
constexpr uint32_t kWidth = 420, kTextEnd = 260, kHeight = 330;

const char* const kWords[] = {"band", "level", "span", "scanline", "edge", "winding", "halftone", "ink", "paper"};

bool draw_page(host::Page& page, host::Font& font, uint32_t seed) {
    std::mt19937 random(seed);
    auto unit = [&] { return float(random() % 256) / 255.0f; };
    host::Path back = host::Path().rectangle(20 + random() % 40, 30, 160, 120);
    host::Path ramp = host::Path().rectangle(240, 20 + random() % 30, 150, 90);
    bool ok = page.fill(back, host::rgb(unit(), unit(), unit())) &&
              page.linear_gradient(ramp, {240, 0}, {390, 0}, {{0, host::rgb(1, 0, 0)}, {1, host::rgb(0, 0, 1)}});
    const host::Image picture = host::test_picture(40, 30, false);
    ok = ok && page.image(picture, {1.5, 0, 0, 1.5, 60.0 + random() % 200, 150}, random() % 2 == 0);
    for (int i = 0; ok && i < 12; ++i) {
        const double cx = random() % kWidth, cy = random() % kTextEnd, reach = 5 + random() % 30;
        const int corners = 3 + int(random() % 4);
        host::Path path = pages::scattered_polygon(random, cx, cy, reach, corners);
        const host::Paint colour = host::rgb(unit(), unit(), unit(), random() % 3 == 0 ? 0.5f : 1.0f);
        ok = random() % 3 == 0 ? page.stroke(path, host::Stroke{1.0f + float(random() % 3)}, colour)
                               : page.fill(path, colour, random() % 2 == 0);
    }
    // Lines of small text, many glyphs to a row: most rows cross far more background spans than glyph spans.
    for (double y = 14; ok && y < kTextEnd; y += 9 + random() % 4) {
        std::string line;
        while (line.size() < 90) line += std::string(kWords[random() % std::size(kWords)]) + " ";
        const host::Paint ink = random() % 4 == 0 ? host::rgb(unit(), 0, 0, 0.6f) : host::grey(unit() / 2);
        ok = page.text(font, line, 2 + random() % 6, y, 7 + random() % 4, ink);
    }
    // A line of larger glyphs in one flat ink, whose stems run straight for several lines: the lines after a run's
    // first replay their spans over whitened rows, which the small text, starting edges on almost every line, rarely
    // gives.
    if (ok) ok = page.text(font, "mill hill nil lint", 4, kTextEnd + 60, 60, host::rgb(unit() / 2, 0.2f, 0.4f));
    return ok;
}

// Renders the list band by band into one buffer of the whole page, which starts out holding a pattern that no
// span writes; the buffer's bytes.
std::vector<uint8_t> render(VELK_DisplayList* list, const SO_PixelFormat& output, uint32_t band_height,
                            bool general_only, std::string* error) {
    test::TestArena arena;
    test::TestAllocator allocator;
    GER_Inst errors{};
    GER_init(&errors, nullptr, nullptr);
    SO_PixelFormat render = list->render_format;
    if (output.bits >= 8) render.bits = output.bits;
    SO_RenderTicket ticket{};
    ticket.version = SO_TICKET_VERSION;
    ticket.output_format = output;
    ticket.render_format = render;
    ticket.background_mode = SO_BACKGROUND_WHITE;
    ticket.band = {0, 0, int32_t(list->width), int32_t(list->height)};
    ticket.opacity_mode = SO_OPACITY_FULL;
    const uint32_t samples = output.channels + (output.opacity ? 1 : 0);
    const uint32_t stride = (list->width * samples * output.bits + 7) / 8;
    std::vector<uint8_t> pixels(size_t(stride) * list->height, 0x5a);

    SO_Inst* instance = SO_new(&arena, &allocator, &errors, GCD_default_services(), GOS_default_services());
    bool ok = instance && SO_accept_dl(instance, list, nullptr) && SO_init_render(instance, &ticket, nullptr);
    if (instance) instance->span_writing.general_only = general_only;
    SO_OutBufDesc buffer{};
    buffer.stride = int32_t(stride);
    buffer.channels = int32_t(samples);
    SO_OutBufs out{};
    out.buffer_count = 1;
    out.buffers = &buffer;
    for (uint32_t line = 0; ok && line < list->height; line += band_height) {
        const uint32_t lines = std::min(band_height, list->height - line);
        buffer.data = &pixels[size_t(line) * stride];
        buffer.size = lines * stride;
        buffer.offset = 0;
        ok = SO_render(instance, int32_t(lines), &out, nullptr) == int32_t(lines);
    }
    SO_delete(instance);
    if (!ok) {
        *error = errors.level ? errors.text : "the renderer failed without a cause";
        return {};
    }
    return pixels;
}

struct Layout {
    host::Space space;
    uint32_t bits;
    bool opacity;
};

class WrittenSpans : public ::testing::TestWithParam<uint32_t> {};

TEST_P(WrittenSpans, QuickWaysMatchTheGeneralWay) {
    std::string error;
    auto font = host::Font::open(host::default_font_path(), &error);
    ASSERT_TRUE(font) << error;
    const Layout layouts[] = {
        {host::Space::rgb, 8, false},   {host::Space::grey, 8, false}, {host::Space::rgb, 8, true},
        {host::Space::cmyk, 16, false}, {host::Space::cmyk, 2, false}, {host::Space::grey, 1, false},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(testing::Message() << "space " << int(layout.space) << " at " << layout.bits << " bits"
                                        << (layout.opacity ? " with opacity" : ""));
        const SO_PixelFormat output = host::pixel_format(layout.space, layout.bits, layout.opacity);
        std::vector<std::vector<uint8_t>> results;
        host::PageOptions options;
        options.guarded_buffers = true;
        options.width = kWidth, options.height = kHeight;
        options.space = layout.space;
        options.font = font.get();
        options.render.final_list = [&](VELK_DisplayList* list) {
            for (const uint32_t band : {128u, 7u}) {
                for (const bool general_only : {false, true}) {
                    results.push_back(render(list, output, band, general_only, &error));
                    if (results.back().empty()) return false;
                }
            }
            return true;
        };
        host::Page page(options);
        ASSERT_TRUE(draw_page(page, *font, GetParam()) && page.finish()) << page.error() << " " << error;
        ASSERT_EQ(results.size(), 4u);
        EXPECT_TRUE(results[0] == results[1]) << "bands of 128 lines";
        EXPECT_TRUE(results[2] == results[3]) << "bands of 7 lines";
        EXPECT_TRUE(results[0] == results[2]) << "bands of 128 and of 7 lines";
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, WrittenSpans, ::testing::Range(1u, 4u));

}  // namespace

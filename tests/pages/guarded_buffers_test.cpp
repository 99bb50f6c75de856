// The host's guarded buffers: with every buffer it lends the library against a guard page a page comes out as it does
// without, and a render that writes past a guarded band stops the program there.
#include <vym_velk/renderer.h>

#include <memory>

#include "host/guarded_buffer.h"
#include "page_support.h"

namespace {

constexpr uint32_t kWidth = 160, kHeight = 120;

std::unique_ptr<host::Font> open_font() {
    std::string error;
    auto font = host::Font::open(host::default_font_path(), &error);
    EXPECT_TRUE(font) << error;
    return font;
}

// Something in every buffer the host lends: paint in every band, bitmap and outline text, an image read where it
// stands, one read through the callbacks at a reduced size, a translucent group over them, and enough small dots
// that a modest list budget splits the page into layers.
bool draw_lent_buffers(host::Page& page, host::Font& font) {
    host::Path back = host::Path().rectangle(4, 4, kWidth - 8, kHeight - 8);
    host::Path disc = host::Path().ellipse(110, 70, 40, 30);
    const host::Image picture = host::test_picture(30, 20, true);
    const host::Image large = host::test_picture(300, 200, false);
    bool ok = true;
    for (int i = 0; ok && i < 600; ++i) {
        host::Path dot = host::Path().ellipse(3 + (i % 40) * 4, 3 + (i / 40) * 8, 1.5, 1.5);
        ok = page.fill(dot, host::rgb(float(i % 7) / 7, float(i % 5) / 5, float(i % 3) / 3));
    }
    return ok &&
           page.linear_gradient(back, {0, 4}, {0, kHeight - 4.0},
                                {{0, host::rgb(0.9f, 0.95f, 1)}, {1, host::rgb(0.8f, 1, 0.9f)}}) &&
           page.text(font, "Bitmaps", 6, 30, 17, host::grey(0.1f), true) &&
           page.text(font, "outlines", 6, 54, 15, host::rgb(0.6f, 0.1f, 0.2f)) &&
           page.image(picture, {2, 0, 0, 2, 8, 64}, false) && page.image(large, {0.2, 0, 0, 0.2, 80, 20}, true, true) &&
           page.begin_group(0.6f, VYM_BLEND_MULTIPLY) && page.fill(disc, host::rgb(0.2f, 0.5f, 0.8f)) &&
           page.end_group();
}

struct Road {
    const char* name;
    host::Space space;
    uint32_t bits;
    uint32_t band;
    uint64_t list_memory_limit;  // small enough to split the page into layers, each laid under the next
};

struct Rendered {
    std::vector<uint8_t> pixels;  // in the output's own format
    int layers = 0;
};

Rendered render(host::Font& font, const Road& road, SO_DitherMatrix* dither, bool guarded) {
    host::PageOptions options;
    options.guarded_buffers = guarded;
    options.width = kWidth, options.height = kHeight;
    options.space = road.space;
    options.render.output = host::pixel_format(road.space, road.bits, false);
    options.render.band_height = road.band;
    options.render.dither = dither;
    options.list_memory_limit = road.list_memory_limit;
    options.font = &font;
    host::Page page(options);
    const bool ok = draw_lent_buffers(page, font) && page.finish();
    EXPECT_TRUE(ok) << road.name << (guarded ? " guarded: " : ": ") << page.error();
    return {ok ? page.raster().pixels : std::vector<uint8_t>{}, page.layers()};
}

TEST(GuardedBuffers, ChangeNoByteOfThePageOnAnyRoad) {
    auto font = open_font();
    ASSERT_TRUE(font);
    GAM_Inst* arena = GAM_new_heap(65536, 0);
    const GMM_Config config{arena, "guarded buffers test", true};
    GMM_Inst* allocator = GMM_new_on_gam(&config);
    ASSERT_TRUE(allocator);
    const Road roads[] = {
        {"rgb8 in bands of 64", host::Space::rgb, 8, 64, 0},
        {"rgb8 in bands of 7, the last shorter", host::Space::rgb, 8, 7, 0},
        {"grey16 in bands of 16", host::Space::grey, 16, 16, 0},
        {"screened cmyk1 in planes", host::Space::cmyk, 1, 16, 0},
        {"rgb8 in layers", host::Space::rgb, 8, 32, 480u << 10},
        {"screened cmyk1 in layers", host::Space::cmyk, 1, 32, 480u << 10},
    };
    for (const Road& road : roads) {
        std::string error;
        SO_DitherMatrix* dither = road.bits < 8
                                      ? host::read_dither_matrix(DITHER_FILE, int(road.bits),
                                                                 host::screen_planes(road.space), allocator, &error)
                                      : nullptr;
        ASSERT_TRUE(road.bits >= 8 || dither) << error;
        const Rendered plain = render(*font, road, dither, false);
        const Rendered guarded = render(*font, road, dither, true);
        if (dither) SO_free_dither_matrix(allocator, dither);
        EXPECT_FALSE(plain.pixels.empty()) << road.name;
        EXPECT_TRUE(plain.pixels == guarded.pixels) << road.name;
        EXPECT_EQ(plain.layers, guarded.layers) << road.name;
        EXPECT_TRUE(!road.list_memory_limit || guarded.layers > 0) << road.name << ": " << guarded.layers << " layers";
    }
    GMM_delete(allocator);
    arena->Delete(arena);
}

// Renders the page's final list into a guarded band of exactly its rows, telling the renderer that the band holds
// `extra_rows` more than it does; true when the render came back.
bool render_past_the_band(uint32_t extra_rows) {
    bool rendered = false;
    host::PageOptions options;
    options.guarded_buffers = true;
    options.width = kWidth, options.height = kHeight;
    options.render.final_list = [&](VELK_DisplayList* list) {
        GAM_Inst* arena = GAM_new_heap(65536, 0);
        const GMM_Config config{arena, "band overrun", true};
        GMM_Inst* allocator = GMM_new_on_gam(&config);
        GER_Inst errors{};
        GER_init(&errors, nullptr, nullptr);
        SO_RenderTicket ticket{};
        ticket.version = SO_TICKET_VERSION;
        ticket.output_format = host::pixel_format(host::Space::rgb, 8, false);
        ticket.render_format = ticket.output_format;
        ticket.band = {0, 0, int32_t(list->width), int32_t(list->height)};
        const uint32_t stride = list->width * 3, lines = list->height - extra_rows;
        host::GuardedBuffer band(size_t(lines) * stride);
        SO_Inst* renderer = SO_new(arena, allocator, &errors, nullptr, nullptr);
        bool ok = renderer && SO_accept_dl(renderer, list, nullptr) && SO_init_render(renderer, &ticket, nullptr);
        SO_OutBufDesc buffer{band.data(), uint32_t(band.size() + size_t(extra_rows) * stride), int32_t(stride), 3, 0};
        SO_OutBufs buffers{};
        buffers.buffer_count = 1;
        buffers.buffers = &buffer;
        rendered = ok && SO_render(renderer, int32_t(list->height), &buffers, nullptr) == int32_t(list->height);
        SO_delete(renderer);
        GMM_delete(allocator);
        arena->Delete(arena);
        return rendered;
    };
    host::Page page(options);
    host::Path bar = host::Path().rectangle(0, 0, kWidth, kHeight);
    return page.fill(bar, host::rgb(0.2f, 0.4f, 0.6f)) && page.finish() && rendered;
}

TEST(GuardedBuffersDeathTest, StopARenderOneRowPastTheBand) {
    EXPECT_TRUE(render_past_the_band(0));
    EXPECT_DEATH(render_past_the_band(1), "");
}

}  // namespace

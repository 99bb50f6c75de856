// One page with everything on it: the same pixels whatever the band height, with group-structured lists or without,
// and when a small display-list budget splits it into layers; and a plausible page in every output format.
#include "page_support.h"

#include <cstring>
#include <memory>

namespace {

constexpr uint32_t kWidth = 300, kHeight = 240;

std::unique_ptr<host::Font> open_font() {
    std::string error;
    auto font = host::Font::open(host::default_font_path(), &error);
    EXPECT_TRUE(font) << error;
    return font;
}

// A row of small dots and a line of text beneath the rest: many small objects, so that a display-list budget
// fills up gradually.
bool draw_details(host::Page& page, host::Font& font) {
    bool ok = true;
    for (int i = 0; ok && i < 120; ++i) {
        host::Path dot = host::Path().ellipse(16 + (i % 40) * 7, 196 + (i / 40) * 7, 2.5, 2.5);
        ok = page.fill(dot, host::rgb(float(i % 7) / 7, float(i % 5) / 5, float(i % 3) / 3));
    }
    const host::Image tile = host::test_picture(48, 24, true);
    for (int i = 0; ok && i < 10; ++i) ok = page.image(tile, {1, 0, 0, 1, 12.0 + 27 * i, 4}, i % 2 == 0);
    return ok && page.text(font, "Band by band, layer by layer.", 16, 232, 10, host::grey(0.2f));
}

bool draw_everything(host::Page& page, host::Font& font) {
    host::Path back = host::Path().rectangle(10, 10, 280, 220);
    host::Path disc = host::Path().ellipse(150, 120, 70, 50);
    host::Path bar = host::Path().rectangle(30, 150, 240, 30);
    host::Path zig;
    zig.move_to(20, 60).line_to(80, 20).line_to(140, 60).line_to(200, 20);
    const host::Image picture = host::test_picture(24, 16, false);
    return page.linear_gradient(
               back, {0, 10}, {0, 230},
               {{0, host::rgb(0.9f, 0.95f, 1)}, {0.5, host::rgb(1, 1, 0.8f)}, {1, host::rgb(0.8f, 1, 0.9f)}}) &&
           page.fill(disc, host::rgb(0.2f, 0.5f, 0.8f)) &&
           page.stroke(zig, host::Stroke{6, GPA_CAP_ROUND | GPA_JOIN_ROUND}, host::rgb(0.8f, 0.2f, 0.1f)) &&
           page.text(font, "Velk", 40, 130, 36, host::grey(0.1f)) &&
           page.image(picture, {4, 0, 0, 4, 180, 150}, false) && page.push_clip(disc) &&
           page.radial_gradient(bar, {150, 165}, 80, {{0, host::rgb(1, 1, 1)}, {1, host::rgb(0.5f, 0, 0.5f)}}) &&
           (page.pop_clip(), page.begin_group(0.5f, VYM_BLEND_MULTIPLY)) &&
           page.fill(bar, host::rgb(0.1f, 0.8f, 0.3f)) && page.end_group() &&
           page.begin_mask(back, host::rgb(0.9f, 0.5f, 0.1f)) &&
           page.linear_gradient(back, {0, 10}, {0, 230}, {{0, host::grey(0)}, {1, host::grey(0.6f)}}) &&
           page.end_mask() && draw_details(page, font);
}

struct Render {
    pages::Rgb pixels;
    int layers = 0;
    std::vector<uint8_t> output;  // the raster as rendered, in its own format
};

// Output other than 8-bit RGB: the page's space, depth and screen.
struct Output {
    host::Space space;
    uint32_t bits;
    SO_DitherMatrix* dither;
};

Render render(host::Font& font, uint32_t band, bool groups, uint64_t list_limit, std::string* error,
              const Output* output = nullptr) {
    host::PageOptions options;
    options.guarded_buffers = true;
    options.width = kWidth, options.height = kHeight;
    options.render.band_height = band;
    options.group_structure = groups;
    options.list_memory_limit = list_limit;
    options.font = &font;
    if (output) {
        options.space = output->space;
        options.render.output = host::pixel_format(output->space, output->bits, false);
        options.render.dither = output->dither;
    }
    host::Page page(options);
    if (!draw_everything(page, font) || !page.finish()) {
        *error = page.error();
        return {};
    }
    return {pages::to_rgb(page.raster()), page.layers(), page.raster().pixels};
}

void expect_same(const pages::Rgb& expected, const pages::Rgb& actual, const std::string& name) {
    const bool same = expected.pixels == actual.pixels;
    if (!same) pages::leave_images(name, expected, actual);
    EXPECT_TRUE(same) << name;
}

TEST(WholePage, BandHeightAndGroupStructureChangeNoPixel) {
    auto font = open_font();
    std::string error;
    const Render reference = render(*font, 64, false, 0, &error);
    ASSERT_FALSE(reference.pixels.pixels.empty()) << error;
    for (bool groups : {false, true})
        for (uint32_t band : {1u, 7u, 64u, kHeight}) {
            const Render other = render(*font, band, groups, 0, &error);
            ASSERT_FALSE(other.pixels.pixels.empty()) << error;
            expect_same(reference.pixels, other.pixels,
                        "whole-band" + std::to_string(band) + (groups ? "-groups" : ""));
        }
}

// The budget is lowered step by step until the page needs at least three layers; the layers must add up to the same
// page. A budget below what one list and its largest object need fails the page, so the steps are small.
TEST(WholePage, LayersUnderAMemoryBudgetChangeNoPixel) {
    auto font = open_font();
    std::string error;
    const Render reference = render(*font, 64, false, 0, &error);
    ASSERT_FALSE(reference.pixels.pixels.empty()) << error;
    Render layered;
    uint64_t limit = uint64_t(2) << 20;
    for (; limit >= (uint64_t(256) << 10); limit -= 16384) {
        layered = render(*font, 64, false, limit, &error);
        if (layered.layers >= 3) break;
    }
    ASSERT_GE(layered.layers, 3) << "no budget gave three layers; last error: " << error;
    expect_same(reference.pixels, layered.pixels, "whole-layers");

    // Every space at 8 and 16 bits and screened: the layers are kept in the render buffer of the page's output and
    // laid under the next list in whatever format it has, grey's two samples a pixel too. Where nothing was painted
    // the page drawn whole has unscreened white and a layer white put through the screen, whose 2- and 4-bit cells
    // hold thresholds of 255: both must be every bit set.
    GAM_Inst* arena = GAM_new_heap(65536, 0);
    const GMM_Config config{arena, "page test dither", true};
    GMM_Inst* allocator = GMM_new_on_gam(&config);
    const Output outputs[] = {
        {host::Space::grey, 1, nullptr}, {host::Space::grey, 2, nullptr},  {host::Space::grey, 4, nullptr},
        {host::Space::grey, 8, nullptr}, {host::Space::grey, 16, nullptr}, {host::Space::rgb, 1, nullptr},
        {host::Space::rgb, 2, nullptr},  {host::Space::rgb, 4, nullptr},   {host::Space::rgb, 8, nullptr},
        {host::Space::rgb, 16, nullptr}, {host::Space::cmyk, 1, nullptr},  {host::Space::cmyk, 2, nullptr},
        {host::Space::cmyk, 4, nullptr}, {host::Space::cmyk, 8, nullptr},  {host::Space::cmyk, 16, nullptr}};
    for (const Output& wanted : outputs) {
        const host::Space space = wanted.space;
        const uint32_t bits = wanted.bits;
        SCOPED_TRACE(testing::Message() << "space " << int(space) << " at " << bits << " bits");
        SO_DitherMatrix* dither =
            bits < 8 ? host::read_dither_matrix(DITHER_FILE, int(bits), host::screen_planes(space), allocator, &error)
                     : nullptr;
        ASSERT_TRUE(bits >= 8 || dither) << error;
        const Output output{space, bits, dither};
        const Render whole = render(*font, 64, false, 0, &error, &output);
        ASSERT_FALSE(whole.output.empty()) << error;
        const Render in_layers = render(*font, 64, false, limit, &error, &output);
        ASSERT_FALSE(in_layers.output.empty()) << error;
        // Lists are smaller in grey, so the same budget may make fewer layers there.
        EXPECT_GE(in_layers.layers, 1);
        if (whole.output != in_layers.output)
            expect_same(whole.pixels, in_layers.pixels,
                        "whole-layers-" + std::to_string(int(space)) + "-" + std::to_string(bits));
        EXPECT_TRUE(whole.output == in_layers.output);
        if (dither) SO_free_dither_matrix(allocator, dither);
    }
    GMM_delete(allocator);
    arena->Delete(arena);
}

// Nearest images at scales whose source positions meet pixel edges exactly, from origins on whole pixels, and a
// gradient across the page, under dots that cut their runs: the dots that fall into the final list cut the runs of
// the whole page but not those of the first layer, and the group-structured list samples its images on a road of
// its own. Every page is the same.
TEST(WholePage, NearestImagesAndGradientsAreTheSameInLayersAndGroups) {
    constexpr uint32_t kSide = 240;
    host::Image picture = host::test_picture(97, 61, false);
    for (size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = uint8_t(i * 37 + i / 291 * 11);
    auto draw = [&](host::Page& page, double scale) {
        bool ok = true;
        for (int i = 0; ok && i < 100; ++i) {
            host::Path dot = host::Path().rectangle(10 + (i * 37) % 220, 10 + (i * 53) % 200, 3.3, 2.7);
            ok = page.fill(dot, host::rgb(float(i % 7) / 7, float(i % 5) / 5, float(i % 3) / 3));
        }
        host::Path band = host::Path().rectangle(100, 150, 135, 80);
        ok = ok && page.image(picture, {scale, 0, 0, scale, 12, 6}, false) &&
             page.linear_gradient(band, {100, 0}, {235, 0},
                                  {{0, host::rgb(0.9f, 0.1f, 1)}, {1, host::rgb(0.1f, 1, 0.3f)}});
        for (int i = 0; ok && i < 200; ++i) {
            host::Path dot = host::Path().rectangle(10 + (i * 41) % 220, 10 + (i * 59) % 220, 3.3, 2.7);
            ok = page.fill(dot, host::rgb(float(i % 3) / 3, float(i % 7) / 7, float(i % 5) / 5));
        }
        return ok;
    };
    auto render_page = [&](double scale, uint64_t limit, bool groups, int* layers) {
        host::PageOptions options;
        options.guarded_buffers = true;
        options.width = options.height = kSide;
        options.list_memory_limit = limit;
        options.group_structure = groups;
        host::Page page(options);
        const bool ok = draw(page, scale) && page.finish();
        EXPECT_TRUE(ok) << page.error();
        if (layers) *layers = page.layers();
        return ok ? pages::to_rgb(page.raster()) : pages::Rgb{};
    };
    for (const double scale : {0.75, 1.5, 2.5}) {
        const std::string name = "nearest-" + std::to_string(int(scale * 100));
        const pages::Rgb whole = render_page(scale, 0, false, nullptr);
        expect_same(whole, render_page(scale, 0, true, nullptr), name + "-groups");
        int layers = 0;
        pages::Rgb layered;
        for (uint64_t limit = 1500000; limit >= 300000 && layers == 0; limit -= 20000)
            layered = render_page(scale, limit, false, &layers);
        ASSERT_GE(layers, 1) << "no budget gave a layer";
        expect_same(whole, layered, name + "-layers");
    }
}

TEST(WholePage, RendersInEveryOutputFormat) {
    auto font = open_font();
    GAM_Inst* arena = GAM_new_heap(65536, 0);
    const GMM_Config config{arena, "page test dither", true};
    GMM_Inst* allocator = GMM_new_on_gam(&config);
    for (host::Space space : {host::Space::grey, host::Space::rgb, host::Space::cmyk})
        for (uint32_t bits : {1u, 2u, 4u, 8u, 16u}) {
            std::string error;
            SO_DitherMatrix* dither = bits < 8 ? host::read_dither_matrix(DITHER_FILE, int(bits),
                                                                          host::screen_planes(space), allocator, &error)
                                               : nullptr;
            ASSERT_TRUE(bits >= 8 || dither) << error;
            host::PageOptions options;
            options.guarded_buffers = true;
            options.width = kWidth, options.height = kHeight;
            options.space = space;
            options.render.output = host::pixel_format(space, bits, false);
            options.render.dither = dither;
            options.font = font.get();
            host::Page page(options);
            const bool ok = draw_everything(page, *font) && page.finish();
            EXPECT_TRUE(ok) << int(space) << " at " << bits << " bits: " << page.error();
            if (ok) {
                // Plausible: no channel of the page is blank or one value (the page has every ink on it).
                const host::Raster& r = page.raster();
                for (uint32_t c = 0; c < r.format.channels; ++c) {
                    uint32_t least = UINT32_MAX, most = 0;
                    for (uint32_t y = 0; y < r.height; y += 3)
                        for (uint32_t x = 0; x < r.width; x += 3) {
                            least = std::min(least, r.sample(x, y, c));
                            most = std::max(most, r.sample(x, y, c));
                        }
                    EXPECT_LT(least, most) << int(space) << " at " << bits << " bits: channel " << c << " is flat";
                }
            }
            if (dither) SO_free_dither_matrix(allocator, dither);
        }
    GMM_delete(allocator);
    arena->Delete(arena);
}

}  // namespace

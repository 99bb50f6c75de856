// The reference host itself: what tests, the demo and the benchmark build on must take every road the builder asks of
// it, and a page must come out the same whichever road it takes.
#include "page_support.h"

#include <cmath>
#include <cstring>
#include <memory>

namespace {

// A smooth image with opacity drawn at a tenth of its size: the builder asks the host to deliver it reduced. Drawn
// from direct pixels or through the callbacks, it must give the same page, and that page must hold the picture.
TEST(ReferenceHost, ImageDrawnSmallerIsRescaledOnEitherRoad) {
    const host::Image picture = host::test_picture(600, 400, true);
    pages::Rgb rendered[2];
    for (bool callbacks : {false, true}) {
        host::PageOptions options;
        options.guarded_buffers = true;
        options.width = 120, options.height = 80;
        host::Page page(options);
        ASSERT_TRUE(page.image(picture, {0.1, 0, 0, 0.1, 20, 20}, true, callbacks) && page.finish())
            << (callbacks ? "through callbacks: " : "direct: ") << page.error();
        rendered[callbacks] = pages::to_rgb(page.raster());
    }
    if (rendered[0].pixels != rendered[1].pixels) pages::leave_images("host-rescaled-image", rendered[0], rendered[1]);
    EXPECT_TRUE(rendered[0].pixels == rendered[1].pixels);
    // The picture covers (20, 20) to (80, 60); outside it the page stays white, inside it is not.
    size_t painted = 0;
    for (uint32_t y = 22; y < 58; ++y)
        for (uint32_t x = 22; x < 78; ++x) {
            const uint8_t* p = rendered[0].at(x, y);
            painted += p[0] != 255 || p[1] != 255 || p[2] != 255;
        }
    EXPECT_GT(painted, size_t(36 * 56 / 2));
    const uint8_t* corner = rendered[0].at(100, 70);
    EXPECT_EQ(corner[0] & corner[1] & corner[2], 255);
}

// A tiled pattern beside plain paint: the tile's own list is drawn in the page's ticket, so it must come out the same
// whatever output that ticket names.
bool draw_pattern(host::Page& page) {
    host::Path back = host::Path().rectangle(0, 0, 96, 64);
    bool ok = page.fill(back, host::rgb(0.9f, 0.9f, 0.7f)) && page.begin_tile({8, 8, 88, 56}, 16, 12);
    host::Path dot = host::Path().ellipse(16, 14, 5, 4);
    host::Path bar = host::Path().rectangle(8, 17, 16, 3);
    ok = ok && page.fill(dot, host::rgb(0.1f, 0.3f, 0.8f)) && page.fill(bar, host::rgb(0.8f, 0.1f, 0.2f, 0.6f));
    return ok && page.end_tile();
}

TEST(ReferenceHost, TilesComeOutTheSameWhateverOutputThePagesTicketNames) {
    for (const host::Space space : {host::Space::grey, host::Space::rgb, host::Space::cmyk}) {
        std::vector<uint8_t> reference;
        for (const uint32_t bits : {8u, 1u, 2u, 4u, 16u}) {
            SCOPED_TRACE(testing::Message() << "space " << int(space) << ", ticket of " << bits << " bits");
            host::PageOptions options;
            options.guarded_buffers = true;
            options.width = 96, options.height = 64;
            options.space = space;
            options.ticket_bits = bits;
            options.render.output = host::pixel_format(space, 8, false);
            host::Page page(options);
            ASSERT_TRUE(draw_pattern(page) && page.finish()) << page.error();
            if (bits == 8) {
                reference = page.raster().pixels;
                continue;
            }
            EXPECT_TRUE(page.raster().pixels == reference);
        }
    }
}

// A tile with more in it than its list can hold: under a small list budget the tile's own context falls back to
// layers as the page does, and the layers must add up to the tile drawn whole.
bool draw_busy_tile(host::Page& page) {
    bool ok = page.begin_tile({0, 0, 160, 160}, 80, 80);
    for (int i = 0; ok && i < 400; ++i) {
        host::Path dot = host::Path().ellipse(4 + (i % 20) * 3.8, 4 + (i / 20) * 3.8, 1.6, 1.6);
        ok = page.fill(dot, host::rgb(float(i % 7) / 7, float(i % 5) / 5, float(i % 3) / 3, i % 4 ? 1.0f : 0.5f));
    }
    return ok && page.end_tile();
}

TEST(ReferenceHost, ATileThatRunsOutOfMemoryIsDrawnInLayers) {
    host::PageOptions options;
    options.guarded_buffers = true;
    options.width = 160, options.height = 160;
    std::vector<uint8_t> whole;
    {
        host::Page page(options);
        ASSERT_TRUE(draw_busy_tile(page) && page.finish()) << page.error();
        whole = page.raster().pixels;
    }
    int tile_layers = 0;
    std::string error;
    for (uint64_t limit = 1u << 20; limit >= 256u << 10 && tile_layers == 0; limit -= 16384) {
        options.list_memory_limit = limit;
        host::Page page(options);
        if (!draw_busy_tile(page) || !page.finish()) {
            error = page.error();
            continue;
        }
        EXPECT_TRUE(page.raster().pixels == whole) << "at a budget of " << limit;
        tile_layers = page.context_layers();
    }
    EXPECT_GT(tile_layers, 0) << "no budget split the tile; last error: " << error;
}

// A soft mask over a row of dots, whose content is many bars: under a sweep of list budgets a layer falls before,
// inside and after the mask, and wherever it falls the page is the page drawn whole.
bool draw_masked_bars(host::Page& page, bool gradient) {
    bool ok = true;
    for (int i = 0; ok && i < 100; ++i) {
        host::Path dot = host::Path().ellipse(4 + (i % 20) * 3, 4 + (i / 20) * 3, 1.2, 1.2);
        ok = page.fill(dot, host::rgb(float(i % 7) / 7, float(i % 5) / 5, float(i % 3) / 3));
    }
    host::Path area = host::Path().rectangle(0, 20, 64, 44);
    ok = ok && page.begin_mask(area, host::rgb(0.6f, 0.1f, 0.7f));
    if (gradient)
        return ok && page.linear_gradient(area, {0, 20}, {64, 20}, {{0, host::grey(0)}, {1, host::grey(1)}}) &&
               page.end_mask();
    for (int i = 0; ok && i < 60; ++i) {
        host::Path bar = host::Path().rectangle(i, 20, 1, 44);
        ok = page.fill(bar, host::grey(float(i) / 64));
    }
    return ok && page.end_mask();
}

TEST(ReferenceHost, ASoftMaskComesOutTheSameWhereverALayerFalls) {
    for (bool gradient : {false, true})
        for (uint32_t bits : {8u, 16u}) {
            SCOPED_TRACE(testing::Message() << bits << " bits" << (gradient ? ", gradient content" : ", bars"));
            host::PageOptions options;
            options.guarded_buffers = true;
            options.width = 64, options.height = 64;
            options.render.output = host::pixel_format(host::Space::rgb, bits, false);
            pages::Rgb whole;
            {
                host::Page page(options);
                ASSERT_TRUE(draw_masked_bars(page, gradient) && page.finish()) << page.error();
                whole = pages::to_rgb(page.raster());
            }
            // The mask lets the colour through by the content's luminance: hardly any of it at the left, most of it
            // at x = 58, where the content is 0.9 of white (green 255 is the page, 26 the colour).
            EXPECT_GE(whole.at(1, 40)[1], 248);
            EXPECT_NEAR(whole.at(58, 40)[1], 47, 4);
            int layered = 0;
            for (uint64_t limit = 640u << 10; limit >= 384u << 10; limit -= 16384) {
                options.list_memory_limit = limit;
                host::Page page(options);
                if (!draw_masked_bars(page, gradient) || !page.finish()) break;
                const pages::Rgb actual = pages::to_rgb(page.raster());
                if (actual.pixels != whole.pixels)
                    pages::leave_images("host-mask-layers-" + std::to_string(limit), whole, actual);
                EXPECT_TRUE(actual.pixels == whole.pixels)
                    << "at a budget of " << limit << ", " << page.layers() << " layers";
                layered += page.layers() > 0;
            }
            EXPECT_GE(layered, 3);
        }
}

// The host's converters take a pixel that repeats the one before, or that they met lately, from it. Runs of repeated
// and changed pixels must come out as the device conversion gives each pixel alone: for a soft mask's luminance, into
// CMYK and out of it, at 8 and 16 bits, and in place where the pixels keep their size.
TEST(ReferenceHost, AConvertedRunGivesEachPixelItsDeviceConversion) {
    const GCM_TicketInterface& tickets = *host::ticket_interface();
    const GCM_ConverterInterface& converters = *host::converter_interface();
    struct Case {
        const char* name;
        host::Space from, to;
        bool mask;
    };
    const Case cases[] = {{"mask", host::Space::rgb, host::Space::rgb, true},
                          {"rgb to cmyk", host::Space::rgb, host::Space::cmyk, false},
                          {"cmyk to rgb", host::Space::cmyk, host::Space::rgb, false},
                          {"grey to rgb", host::Space::grey, host::Space::rgb, false}};
    std::mt19937 random(28);
    for (const Case& c : cases)
        for (uint32_t bits : {8u, 16u}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << bits << " bits");
            const SO_PixelFormat from = host::pixel_format(c.from, bits, true),
                                 to = host::pixel_format(c.to, bits, true);
            GCM_Ticket* source = host::new_ticket(from, from);
            GCM_Ticket* destination = host::new_ticket(to, to);
            if (c.mask) {
                const GCM_ColourFormat grey{GCM_FAMILY_DEVICE, 1, 0, {}, GNC_GREY};
                ASSERT_TRUE(tickets.change_output_space(source, &grey, 8, false, false));
            }
            bool identity = true;
            GCM_Converter* converter = nullptr;
            ASSERT_TRUE(converters.create_between_tickets(source, destination, 0, 0, &identity, &converter));
            EXPECT_FALSE(identity);

            const size_t bytes = bits / 8, in_pixel = (from.channels + 1) * bytes,
                         out_pixel = (to.channels + 1) * bytes;
            const uint32_t count = 600;
            // Each new pixel changes one byte of the one before, so that every sample must tell a repeat apart.
            std::vector<uint8_t> pixel(in_pixel), pixels;
            for (uint8_t& byte : pixel) byte = uint8_t(random());
            while (pixels.size() < count * in_pixel) {
                for (uint32_t n = 1 + random() % 4; n > 0 && pixels.size() < count * in_pixel; --n)
                    pixels.insert(pixels.end(), pixel.begin(), pixel.end());
                pixel[random() % in_pixel] = uint8_t(random());
            }
            // Each pixel as the device conversion gives it: colours to the nearest step, the opacity carried, or for
            // a mask the luminance of the colour times the opacity.
            const auto sample = [&](const uint8_t* at) {
                return bytes == 1 ? uint32_t(*at) : uint32_t(at[0] | at[1] << 8);
            };
            const float full = float((1u << bits) - 1);
            std::vector<uint8_t> expected(count * out_pixel);
            for (uint32_t i = 0; i < count; ++i) {
                const uint8_t* in = &pixels[i * in_pixel];
                float values[4] = {};
                for (uint32_t k = 0; k < from.channels; ++k) values[k] = float(sample(in + k * bytes)) / full;
                std::vector<uint32_t> result;
                for (float v : host::convert_device(c.from, c.to, values))
                    result.push_back(uint32_t(std::lround(v * full)));
                const uint32_t opacity = sample(in + from.channels * bytes);
                const float luminance = host::convert_device(c.from, host::Space::grey, values)[0];
                result.push_back(c.mask ? uint32_t(std::lround(luminance * float(opacity))) : opacity);
                for (size_t k = 0; k < result.size(); ++k)
                    for (size_t b = 0; b < bytes; ++b)
                        expected[i * out_pixel + k * bytes + b] = uint8_t(result[k] >> (8 * b));
            }
            // Whole, and again after the converter met every pixel.
            std::vector<uint8_t> whole(count * out_pixel), again(count * out_pixel);
            ASSERT_TRUE(converters.convert_run(converter, pixels.data(), whole.data(), pixels.size(), whole.size(), 0,
                                               0, 0, count, 1, 0));
            ASSERT_TRUE(converters.convert_run(converter, pixels.data(), again.data(), pixels.size(), again.size(), 0,
                                               0, 0, count, 1, 0));
            EXPECT_TRUE(whole == expected);
            EXPECT_TRUE(again == expected);
            if (in_pixel == out_pixel) {
                // In place, each pixel written where it was read.
                std::vector<uint8_t> in_place = pixels;
                ASSERT_TRUE(converters.convert_run(converter, in_place.data(), in_place.data(), in_place.size(),
                                                   in_place.size(), 0, 0, 0, count, 1, 0));
                EXPECT_TRUE(in_place == expected);
            }
            converters.destroy(destination, converter);
            host::release_ticket(source);
            host::release_ticket(destination);
        }
}

// A mask rendered into memory takes a pixel met lately from what it gave then: runs of repeated pixels, each new one a
// byte away from the last (its opacity alone, too) or one of a few met before, come out as each pixel's own mask
// opacity, in every space.
TEST(ReferenceHost, AMaskInMemoryGivesEachPixelItsOwnOpacity) {
    std::mt19937 random(74);
    for (host::Space space : {host::Space::grey, host::Space::rgb, host::Space::cmyk}) {
        const SO_PixelFormat format = host::pixel_format(space, 8, true);
        const uint32_t bytes = format.channels + 1;
        host::Raster raster(97, 5, format);
        std::vector<std::vector<uint8_t>> met(6, std::vector<uint8_t>(bytes));
        for (auto& earlier : met)
            for (uint8_t& byte : earlier) byte = uint8_t(random());
        std::vector<uint8_t> pixel = met[0];
        for (uint32_t y = 0; y < raster.height; ++y)
            for (uint32_t x = 0; x < raster.width; ++x) {
                const uint32_t change = random() % 6;
                if (change == 0) pixel[random() % bytes] = uint8_t(random());
                if (change == 1) pixel = met[random() % met.size()];
                std::memcpy(raster.row(y) + x * bytes, pixel.data(), bytes);
            }
        host::Raster expected = raster;
        for (uint32_t y = 0; y < raster.height; ++y)
            for (uint32_t x = 0; x < raster.width; ++x) {
                uint8_t* at = expected.row(y) + x * bytes;
                float values[4] = {};
                for (uint32_t c = 0; c < format.channels; ++c) values[c] = at[c] / 255.0f;
                at[format.channels] = host::mask_opacity(space, values, at[format.channels]);
            }
        host::mask_by_luminance(&raster);
        EXPECT_TRUE(raster.pixels == expected.pixels) << "space " << int(space);
    }
}

}  // namespace

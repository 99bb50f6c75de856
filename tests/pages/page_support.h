// What the page tests share: a page drawn through the reference host, rendered into an RGB raster, and the images
// a failing comparison leaves behind.
#pragma once

#include "host/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace pages {

// 8-bit RGB, rows packed.
struct Rgb {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
    const uint8_t* at(uint32_t x, uint32_t y) const { return &pixels[(size_t(y) * width + x) * 3]; }
};

inline Rgb to_rgb(const host::Raster& raster) {
    Rgb out{raster.width, raster.height, std::vector<uint8_t>(size_t(raster.width) * raster.height * 3)};
    for (uint32_t y = 0; y < raster.height; ++y)
        for (uint32_t x = 0; x < raster.width; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                out.pixels[(size_t(y) * raster.width + x) * 3 + c] =
                    uint8_t(raster.sample(x, y, std::min(c, raster.format.channels - 1)) >> 8);
    return out;
}

// Writes expected, actual and their difference (amplified) into the build folder under `name`.
inline void leave_images(const std::string& name, const Rgb& expected, const Rgb& actual) {
    const std::string folder = PAGES_OUTPUT_DIR;
    auto save = [&](const Rgb& image, const std::string& what) {
        host::Raster raster(image.width, image.height, host::pixel_format(host::Space::rgb, 8, false));
        for (uint32_t y = 0; y < image.height; ++y)
            std::copy(image.at(0, y), image.at(0, y) + image.width * 3, raster.row(y));
        std::string error;
        host::write_png(raster, folder + "/" + name + "-" + what + ".png", &error);
    };
    Rgb difference = expected;
    for (size_t i = 0; i < difference.pixels.size() && i < actual.pixels.size(); ++i)
        difference.pixels[i] = uint8_t(std::min(255, 8 * std::abs(int(expected.pixels[i]) - int(actual.pixels[i]))));
    save(expected, "expected");
    save(actual, "actual");
    save(difference, "difference");
}

// A polygon of `corners` points scattered within `reach` of (cx, cy), each drawn x first: the seeded pages' shapes.
inline host::Path scattered_polygon(std::mt19937& random, double cx, double cy, double reach, int corners) {
    host::Path path;
    for (int p = 0; p < corners; ++p) {
        const double x = cx + double(random() % uint32_t(2 * reach)) - reach;
        const double y = cy + double(random() % uint32_t(2 * reach)) - reach;
        if (p == 0) {
            path.move_to(x, y);
        } else {
            path.line_to(x, y);
        }
    }
    return path;
}

}  // namespace pages

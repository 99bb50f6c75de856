// Where the writers sample: an image whose pixels hold their own coordinates shows which source pixel every device
// pixel took, in every loop, and that no hostile geometry takes one outside the image.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "nearest_fixture.h"
#include "oracle.h"
#include "renderer/output/image_fetch/image_fetch.h"
#include "renderer/output/nearest/walker.h"

namespace nearest_test {
namespace {

// 16-bit grey whose pixel (c, r) holds r * 256 + c, drawn into 16-bit grey.
Image coordinate_image(uint32_t width, uint32_t height) {
    Image image(width, height, 16, 1, false, GBC_MODEL_ADDITIVE);
    for (uint32_t r = 0; r < height; ++r)
        for (uint32_t c = 0; c < width; ++c) image.set(c, r, 0, r * 256 + c);
    return image;
}

std::vector<uint32_t> draw(Image& image, int32_t line, int32_t x, int32_t count) {
    Buffers buffers({1}, static_cast<size_t>(count) * 2);
    Scene scene(image.fill, format(16, 1, false, 0), format(16, 1, false, 0));
    scene.at_line(line);
    EXPECT_TRUE(writer_for(130, image.fill)(scene.slot(), &scene.level, x, count, &buffers.out));
    EXPECT_TRUE(buffers.guards_intact(static_cast<size_t>(count) * 2));
    std::vector<uint32_t> got(count);
    for (int32_t i = 0; i < count; ++i) {
        uint16_t w;
        std::memcpy(&w, buffers.memory[0].data() + 2 * i, 2);
        got[i] = w;
    }
    return got;
}

std::vector<uint32_t> model(const Image& image, int32_t line, int32_t x, int32_t count) {
    const Oracle oracle{image.fill, 65535};
    std::vector<uint32_t> want(count);
    for (int32_t i = 0; i < count; ++i) {
        uint32_t c, r;
        want[i] = oracle.locate(x + i, line, &c, &r) ? r * 256 + c : 65535;
    }
    return want;
}

struct Geometry {
    const char* name;
    double dx, dy, rowdx, rowdy, offx, offy;
    uint32_t tile_w, tile_h;
    bool mirror_x, mirror_y;
};

// Each of the six loops, with starts left of and above the image so that heads, middles and tails all occur.
TEST(NearestWalk, EveryLoopTakesTheFlooredClampedOrTiledPixel) {
    const Geometry geometries[] = {
        {"row run", 0.75, 0, 0, 1, -5.5, 1.25, 0, 0, false, false},
        {"row run backwards", -0.5, 0, 0, 1, 40.25, 2.5, 0, 0, false, false},
        {"column run", 0, 0.25, 1, 0, 3.5, -4.75, 0, 0, false, false},
        {"two-axis run", 0.375, 0.125, -0.25, 0.5, -3.0, -2.0, 0, 0, false, false},
        {"two-axis backwards", -0.625, 0.25, 0.5, 0.25, 30.0, -1.0, 0, 0, false, false},
        {"fixed row, tiled with gaps", 0.5, 0, 0, 1, -7.25, 0.5, 13, 9, false, false},
        {"fixed column, tiled", 0, 0.75, 1, 0, 2.5, -9.0, 11, 12, false, false},
        {"general, mirrored", 0.75, 0.25, 0.125, 1, -20.5, -3.5, 13, 9, true, true},
        {"general, mirror-x only", 1.25, 0, 0, 1, -30.0, 1.0, 10, 7, true, false},
    };
    for (const Geometry& g : geometries) {
        for (int32_t count : {1, 10, 11, 257, 2048}) {
            Image image = coordinate_image(10, 7);
            image.fill.u_per_x = g.dx;
            image.fill.v_per_x = g.dy;
            image.fill.u_per_y = g.rowdx;
            image.fill.v_per_y = g.rowdy;
            image.fill.u_offset = g.offx;
            image.fill.v_offset = g.offy;
            image.fill.tile_width = g.tile_w;
            image.fill.tile_height = g.tile_h;
            image.fill.mirror_x = g.mirror_x;
            image.fill.mirror_y = g.mirror_y;
            for (int32_t line : {0, 1, 3, 3, -2}) {
                for (int32_t x : {-3, 17}) {
                    EXPECT_EQ(draw(image, line, x, count), model(image, line, x, count))
                        << g.name << " count " << count << " line " << line << " x " << x;
                }
            }
        }
    }
}

TEST(NearestWalk, OnePixelWideImageFillsTheRunWithItsPixel) {
    for (int32_t count : {1, 2, 3, 100}) {
        Image image = coordinate_image(1, 5);
        image.fill.v_offset = 2.5;
        const std::vector<uint32_t> got = draw(image, 1, 4, count);
        EXPECT_EQ(got, std::vector<uint32_t>(count, 3 * 256)) << count;
    }
}

// Steps that no sensible matrix gives, starts far outside and NaN: every pixel is some pixel of the image, read from
// data of exactly the image's size.
TEST(NearestWalk, HostileGeometryStaysInsideTheImage) {
    const double tiny = std::ldexp(1.0, -32), nan = std::numeric_limits<double>::quiet_NaN();
    const double starts[] = {-3.0, 1e12, -1e15, 5e9, nan, 1.9999999999};
    const double steps[] = {0.0, tiny, -tiny, 1e-9, -1e-9, 1e9, -3e18, nan, 1.0};
    for (double start : starts) {
        for (double dx : steps) {
            for (double dy : {0.0, 1e-9, 1e10, nan}) {
                for (uint32_t tile : {0u, 3u, 0x80000000u}) {
                    Image image = coordinate_image(2, 3);
                    image.fill.u_offset = start;
                    image.fill.v_offset = start;
                    image.fill.u_per_x = dx;
                    image.fill.v_per_x = dy;
                    image.fill.tile_width = tile;
                    image.fill.tile_height = tile;
                    const std::vector<uint32_t> got = draw(image, 0, 0, 100);
                    for (uint32_t v : got) {
                        const bool pixel = (v & 255) < 2 && (v >> 8) < 3;
                        EXPECT_TRUE(pixel || (tile && v == 65535)) << start << " " << dx << " " << dy << " " << v;
                    }
                }
            }
        }
    }
}

// A barely rotated image: a step far below a pixel on the other axis must not leave the middle unclamped.
TEST(NearestWalk, SplitSaturatesAndKeepsTheMiddleInside) {
    int32_t count = 100, head = -1, tail = -1;
    calc_loop_with_no_checks_thresholds_0_90(&count, &head, &tail, 2, -3.0, 1e-9);
    EXPECT_EQ(head + count + tail, 100);
    EXPECT_EQ(head, 100);
    count = 100;
    calc_loop_with_no_checks_thresholds_0_90(&count, &head, &tail, 10, 0.5, 0.0);
    EXPECT_EQ(head, 100) << "a zero step is all checked";
    count = 20;
    calc_loop_with_no_checks_thresholds_0_90(&count, &head, &tail, 10, 5.5, -1.0);
    EXPECT_EQ(head, 0);
    EXPECT_EQ(count, 6);
    EXPECT_EQ(tail, 14);
    // A run that enters the image from the left is checked until it is inside; one that starts inside is not.
    for (const auto& [start, want_head] : {std::pair{-2.5, 3}, {0.5, 0}}) {
        count = 50;
        calc_loop_with_no_checks_thresholds_0_90(&count, &head, &tail, 100, start, 1.0);
        EXPECT_EQ(head, want_head) << start;
        EXPECT_EQ(count, 50 - want_head) << start;
        EXPECT_EQ(tail, 0) << start;
    }
    count = 10;
    calc_loop_with_no_checks_thresholds(&count, &head, &tail, 4, 4, 0, 1, 0, 1);
    EXPECT_EQ(head, 10) << "ten pixels or fewer are all checked";
}

TEST(NearestWalk, TileClipWrapsNegativePositionsAndGivesTheParity) {
    struct Row {
        int64_t period;
        double position;
        int32_t clip;
        int parity;
    };
    const Row rows[] = {{5, -0.5, 4, 1}, {5, 4.99, 4, 0}, {5, 5.0, 0, 1}, {5, -5.0, 0, 1},
                        {5, -5.5, 4, 0}, {3, 7.5, 1, 0},  {1, -1.0, 0, 1}};
    for (const Row& r : rows) {
        int32_t tile = 0;
        EXPECT_EQ(sout_tile_clip(r.period, r.position), r.clip) << r.position;
        EXPECT_EQ(sout_tile_clip_and_multiple(r.period, &tile, r.position), r.clip) << r.position;
        EXPECT_EQ(tile & 1, r.parity) << r.position;
    }
}

}  // namespace
}  // namespace nearest_test

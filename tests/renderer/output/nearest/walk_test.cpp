// Where the writers sample: an image whose pixels hold their own coordinates shows which source pixel every device
// pixel took, in every loop, and that no hostile geometry takes one outside the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "nearest_fixture.h"
#include "oracle.h"
#include "renderer/output/image_fetch/image_fetch.h"
#include "renderer/output/nearest/walker.h"
#include "support/cut_runs.h"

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
        // The tile place follows the floor's change, by less than a period a pixel or by more.
        {"fixed row backwards, tiled without gaps", -0.75, 0, 0, 1, 3.25, 0.5, 10, 7, false, false},
        {"fixed row, tiled, a step beyond the period", 14.5, 0, 0, 1, -7.25, 0.5, 13, 9, false, false},
        {"fixed column backwards, tiled, beyond the period", 0, -30.25, 1, 0, 2.5, 4.0, 11, 12, false, false},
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

// 8-bit RGB whose pixel (c, r) is (c, r, 7), drawn into 8-bit RGB: the row copy's road. The source pixel of each
// device pixel comes back as r * 256 + c.
std::vector<uint32_t> draw_rgb(Image& image, int32_t line, int32_t x, int32_t count) {
    Buffers buffers({3}, static_cast<size_t>(count) * 3);
    Scene scene(image.fill, format(8, 3, false, 0), format(8, 3, false, 0));
    scene.at_line(line);
    EXPECT_TRUE(writer_for(6, image.fill)(scene.slot(), &scene.level, x, count, &buffers.out));
    EXPECT_TRUE(buffers.guards_intact(static_cast<size_t>(count) * 3));
    std::vector<uint32_t> got(count);
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* p = buffers.memory[0].data() + 3 * i;
        got[i] = p[2] == 7 ? p[1] * 256u + p[0] : 65535u;
    }
    return got;
}

Image rgb_coordinate_image(uint32_t width, uint32_t height) {
    Image image(width, height, 8, 3, false, GBC_MODEL_ADDITIVE);
    for (uint32_t r = 0; r < height; ++r)
        for (uint32_t c = 0; c < width; ++c) {
            image.set(c, r, 0, c);
            image.set(c, r, 1, r);
            image.set(c, r, 2, 7);
        }
    return image;
}

// A run cut anywhere, as an object drawn over it cuts it, samples each device pixel as the whole run does, and a
// line sampled after the line above it as one sampled on its own: at scales that no fixed-point step holds exactly,
// from origins on whole pixels (where positions meet pixel edges exactly) and off them, upright, turned a quarter and
// rotated, clamped and tiled, through the general walk and the row copy.
TEST(NearestWalk, ARunCutIntoPiecesSamplesAsTheWholeRun) {
    std::mt19937 random(2617);
    std::uniform_real_distribution<double> unit(0, 1);
    const double scales[] = {0.75, 1.5, 2.5, 1.0, 3.0, 0.3};
    for (int trial = 0; trial < 600; ++trial) {
        const bool rgb = trial % 2 == 1;
        Image image = rgb ? rgb_coordinate_image(37, 23) : coordinate_image(37, 23);
        VELK_ImageFill& f = image.fill;
        const double scale = trial % 5 == 4 ? 0.3 + 3 * unit(random) : scales[random() % 6];
        const double step = (random() % 4 == 0 ? -1 : 1) / scale;
        const int turn = static_cast<int>(random() % 3);  // upright, a quarter turn, rotated
        const double angle = 0.05 + unit(random);
        if (turn == 0) {
            f.u_per_x = step, f.v_per_x = 0, f.u_per_y = 0, f.v_per_y = std::fabs(step);
        } else if (turn == 1) {
            f.u_per_x = 0, f.v_per_x = step, f.u_per_y = -std::fabs(step), f.v_per_y = 0;
        } else {
            f.u_per_x = step * std::cos(angle), f.v_per_x = step * std::sin(angle);
            f.u_per_y = -step * std::sin(angle), f.v_per_y = step * std::cos(angle);
        }
        const bool whole = random() % 2 == 0;
        f.u_offset = whole ? 0 : 10 * unit(random) - 5;
        f.v_offset = whole ? 0 : 10 * unit(random) - 5;
        f.x0 = static_cast<int32_t>(random() % 40) - 10;
        f.y0 = static_cast<int32_t>(random() % 40) - 10;
        if (random() % 4 == 0) {
            f.tile_width = 37 + random() % 5;
            f.tile_height = 23 + random() % 3;
            f.mirror_x = random() % 2;
            f.mirror_y = random() % 2;
        }
        const int32_t line = static_cast<int32_t>(random() % 60) - 10;
        const int32_t x = static_cast<int32_t>(random() % 60) - 20;
        const int32_t count = 1 + static_cast<int32_t>(random() % 400);
        auto run = [&](int32_t at, int32_t n) { return rgb ? draw_rgb(image, line, at, n) : draw(image, line, at, n); };
        if (rgb) {
            (void)draw_rgb(image, line - 1, x, 1);
        } else {
            (void)draw(image, line - 1, x, 1);
        }
        const std::vector<uint32_t> unsplit = run(x, count);
        const std::vector<uint32_t> pieces = test::run_in_pieces<uint32_t>(random, x, count, run);
        ASSERT_EQ(pieces, unsplit) << "trial " << trial << ": scale " << scale << ", turn " << turn << ", origin "
                                   << f.x0 << "," << f.y0 << ", line " << line << ", x " << x << ", count " << count;
    }
}

// An image drawn at a scale of small whole numbers, from an origin on a whole pixel, takes exactly the pixels that
// exact arithmetic gives: source column floor(|x - x0| * p / q), where the positions meet pixel edges exactly and no
// fixed-point step holds p / q. Mirrored, the image lies left of its origin, as the builder places it.
TEST(NearestWalk, WholeNumberScalesMeetPixelEdgesExactly) {
    struct Scale {
        int p, q;  // source pixels per q device pixels
    };
    for (const Scale s : {Scale{1, 3}, Scale{2, 3}, Scale{2, 5}, Scale{4, 3}, Scale{1, 1}, Scale{3, 7}}) {
        for (const bool mirrored : {false, true}) {
            Image image = coordinate_image(200, 2);
            const int sign = mirrored ? -1 : 1;
            image.fill.u_per_x = sign * double(s.p) / s.q;
            image.fill.x0 = mirrored ? 307 : 7;
            const std::vector<uint32_t> got = draw(image, 0, 7, 300);
            for (int32_t i = 0; i < 300; ++i) {
                const int64_t distance = mirrored ? 307 - (7 + i) : i;
                const int64_t column = distance * s.p / s.q;
                const uint32_t want = static_cast<uint32_t>(std::clamp<int64_t>(column, 0, 199));
                ASSERT_EQ(got[i], want) << s.p << "/" << s.q << (mirrored ? " mirrored" : "") << ", pixel " << i;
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

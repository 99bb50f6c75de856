/*
 * Exercises the interpolated image writers at their numeric limits: the row start kept between
 * calls, positions and tile periods far out of range, and 256 MiB of image data. The tests share a
 * helper that makes a new output instance for every call, so what survives from one call to the
 * next is the state inside the image's fill. Expected values are compared exactly, and the bytes
 * behind a run must keep the pattern they were filled with.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>

#include "image_fixture.h"

namespace {

using namespace bilinear_test;
using output_test::Buffers;
using output_test::format;
using output_test::Instance;

// The writer gets its line from the instance and the rest as arguments. Pass the same image again
// to test the cached row start; a new image would begin without that history.
bool run(Image& image, const Destination& d, int32_t line, int32_t x, int32_t count, Buffers& buffers) {
    Instance instance(format(8, 3, false, 0), format(8, 3, false, 0));
    instance.get()->current_line = line;
    return writer_for(d, image)(instance.slot(), &image.level, x, count, &buffers.out);
}

TEST(BilinearRowStart, CarriesTheRowForwardByAdditionAndRecomputesOnAJump) {
    std::mt19937 random(5);
    ImageDescription s;
    s.du = 0.3, s.dv = 0.1, s.rdu = 0.1, s.rdv = 0.7, s.tu = 0.05, s.tv = -0.2, s.ox = 3, s.oy = 2;
    Image image(s, random);
    const VELK_ImageFill& f = image.fill;
    Buffers buffers({3}, 64);
    const Destination& rgb8 = destinations()[1];
    auto from_origin_u = [&](int32_t line) { return ((line - s.oy) * s.rdu - s.du * s.ox) + s.tu; };

    ASSERT_TRUE(run(image, rgb8, 10, 0, 0, buffers));  // a count of 0 still brings the cache to the line
    EXPECT_EQ(f.cached_line, 10u);
    EXPECT_EQ(f.cached_u, from_origin_u(10));
    EXPECT_EQ(buffers[0][0], 0xA5);
    ASSERT_TRUE(run(image, rgb8, 11, 4, 2, buffers));
    // The next line down adds one row step to the cached value, about -0.05 + 0.1 = 0.05. The
    // expected value is built by the same addition because a fresh multiplication may round
    // differently.
    const double carried = from_origin_u(10) + s.rdu;
    EXPECT_EQ(f.cached_u, carried);
    ASSERT_TRUE(run(image, rgb8, 11, 9, 2, buffers));  // the same line reuses it
    EXPECT_EQ(f.cached_u, carried);
    ASSERT_TRUE(run(image, rgb8, 13, 0, 1, buffers));
    EXPECT_EQ(f.cached_u, from_origin_u(13));
    ASSERT_TRUE(run(image, rgb8, 12, 0, 1, buffers));  // and so does a line above it
    EXPECT_EQ(f.cached_u, from_origin_u(12));
    EXPECT_EQ(f.cached_v, ((12 - s.oy) * s.rdv - s.ox * s.dv) + s.tv);
}

// Positions that are not numbers or lie far outside 32 bits, and periods beyond 31 bits, read inside the image and
// write exactly the run. Run under the sanitizers with exact-size data.
TEST(BilinearRobustness, HostileGeometryReadsInsideTheImageAndWritesOnlyTheRun) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Geometry {
        double tu, du, dv;
        uint32_t tile_width, tile_height;
        bool mirror;
    };
    const Geometry geometries[] = {
        {nan, 0.5, 0.5, 0, 0, false},
        {inf, 0.5, 0.0, 0, 0, false},
        {-inf, 0.0, 0.5, 3, 2, false},
        {1e12, 0.5, 0.25, 4, 4, true},
        {-1e12, 1e12, 1e12, 0, 0, false},
        {0.5, nan, nan, 3, 3, true},
        {2.5, 1e9, -1e9, 0x80000000u, 0xFFFFFFFFu, true},
        {-3.0, 0.75, 0.5, 0x80000000u, 2, false},
        {5.0, inf, 0.0, 2, 2, false},
    };
    std::mt19937 random(9);
    for (const Geometry& g : geometries) {
        for (uint32_t bits : {8u, 16u, 4u, 32u}) {
            for (int indexed = 0; indexed < 2; ++indexed) {
                if (indexed && bits == 32) continue;
                ImageDescription s;
                s.width = 1 + (bits & 3);
                s.height = 1 + indexed;
                s.bits = bits;
                s.indexed = indexed;
                s.alpha = true;
                // The single offset of a row feeds both axes, so a NaN or an infinity reaches the
                // column and the row position together.
                s.tu = g.tu, s.tv = g.tu, s.du = g.du, s.dv = g.dv;
                s.tile_width = g.tile_width, s.tile_height = g.tile_height;
                s.mirror_x = s.mirror_y = g.mirror;
                Image image(s, random);
                for (const Destination& d : destinations()) {
                    const int count = 9;
                    // There is room for one pixel more than the run. For three 8-bit samples the
                    // run fills bytes 0 to 26, and bytes 27 to 29 must still hold 0xA5.
                    Buffers buffers({d.samples()}, static_cast<size_t>(count + 1) * d.samples() * d.bytes(), 0xA5);
                    ASSERT_TRUE(run(image, d, 7, -2, count, buffers));
                    for (size_t at = static_cast<size_t>(count) * d.samples() * d.bytes(); at < buffers[0].size();
                         ++at) {
                        ASSERT_EQ(buffers[0][at], 0xA5) << d.name;
                    }
                }
            }
        }
    }
}

// Row offsets beyond 31 bits: an image one pixel wide and 2^21 rows of 128 bytes, 256 MiB of data, read near its
// last row. The memory is the allocator's untouched zero pages but for the rows read.
TEST(BilinearRobustness, ReadsRowsPastTwoGigabits) {
    const uint32_t rows = 1u << 21, stride_bytes = 128;
    const size_t size = static_cast<size_t>(rows) * stride_bytes;
    // The fill only borrows this pointer. Declared before the image, the block is freed after the
    // image is gone.
    std::unique_ptr<uint8_t, decltype(&std::free)> data(static_cast<uint8_t*>(std::calloc(size, 1)), &std::free);
    ASSERT_NE(data, nullptr);
    const uint32_t row = rows - 2;
    // The sampling position ends in .5, so these two rows are blended half and half. Equal
    // contents make the result exactly 10, 20, 30.
    for (uint32_t r : {row, row + 1}) {
        uint8_t* p = data.get() + static_cast<size_t>(r) * stride_bytes;
        p[0] = 10, p[1] = 20, p[2] = 30;
    }
    std::mt19937 random(2);
    ImageDescription s;
    // The fixture builds a tiny image, and the fill is then redirected to the large block. Height,
    // stored height, stride and data have to be replaced together to describe the same memory.
    s.width = 1, s.height = 1;
    s.du = 0.0, s.dv = 0.0, s.rdu = 0.0, s.rdv = 0.0, s.tu = 0.0, s.tv = row + 0.5;
    Image image(s, random);
    image.fill.height = rows;
    image.fill.stored_height = rows;
    image.fill.row_stride_bits = stride_bytes * 8;
    image.fill.data = data.get();
    for (const Destination& d : {destinations()[1], destinations()[6]}) {
        Buffers buffers({3}, 2 * 3 * d.bytes());
        ASSERT_TRUE(run(image, d, 0, 0, 2, buffers));
        // Widening 8 bits to 16 multiplies by 257, so 10 becomes 2570.
        const uint32_t scale = d.bits == 8 ? 1 : 257;
        EXPECT_EQ(samples_at(buffers[0], d, 1, 3), (std::vector<uint32_t>{10 * scale, 20 * scale, 30 * scale}));
    }
}

}  // namespace

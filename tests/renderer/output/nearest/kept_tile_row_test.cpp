// Tiled rows cut into spans that start anywhere within a copy of the tile, written with the converted row kept along
// the line and without the memory for it: both must give the same bytes, and the plain model's pixels.
#include "renderer/output/nearest/kept_tile_row.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "nearest_fixture.h"
#include "oracle.h"
#include "support/test_allocator.h"

namespace nearest_test {
namespace {

// A scene whose instance lends the kept row from a test allocator, which may refuse it.
struct KeepingScene {
    // The instance points at this member, so it is declared first to outlive the scene, and the
    // object must stay where it was built.
    test::TestAllocator allocator;
    Scene scene;

    KeepingScene(VELK_ImageFill& fill, bool wide, bool refused)
        : scene(fill, format(wide ? 16 : 8, 1, false, 0), format(wide ? 16 : 8, 1, false, 0)) {
        // Refusal is set up before the first write, so that this scene never gets a kept record;
        // each trial checks that at its end.
        if (refused) allocator.fail_request(0);
        scene.instance->allocator = &allocator;
    }
    // Memory for the kept row goes back to the allocator that lent it, while both members are
    // still alive.
    ~KeepingScene() { scene.slot()->kept_tile.free(&allocator); }

    // Each call uses fresh buffers but the same slot, so a kept row carries over from span to span
    // while output bytes do not. The guard bytes are cut off the result.
    std::vector<uint8_t> write(SOUT_OutputFn writer, int32_t line, int32_t x, int32_t count, size_t pixel_bytes) {
        const size_t bytes = static_cast<size_t>(count) * pixel_bytes;
        Buffers buffers({static_cast<int>(pixel_bytes)}, bytes);
        scene.at_line(line);
        EXPECT_TRUE(writer(scene.slot(), &scene.level, x, count, &buffers.out));
        EXPECT_TRUE(buffers.guards_intact(bytes));
        return std::vector<uint8_t>(buffers.memory[0].begin(), buffers.memory[0].begin() + bytes);
    }
};

// The layout is drawn apart from the image's own opacity, so trials also drop an opacity or have
// to supply one.
struct Space {
    uint32_t channels, model;
    Dst layouts[2];  // without and with opacity
};

TEST(KeptTileRow, SpansAnywhereInACopyWriteWhatThePlainRoadWrites) {
    constexpr Space kSpaces[] = {
        {1, 1, {Dst::l, Dst::la}}, {3, 0, {Dst::rgb, Dst::rgba}}, {4, 2, {Dst::cmyk, Dst::cmyka}}};
    // Step 1 is listed twice to be drawn more often; -1 walks the tile backwards.
    const double steps[] = {1, 1, 1.0 / 2, 1.0 / 3, 2, 1.5, -1};
    std::mt19937 random(20261230);
    int kept = 0;
    for (int trial = 0; trial < 600; ++trial) {
        const Space& space = kSpaces[random() % 3];
        const bool wide = random() % 2, opacity = random() % 2;
        // Source depth is independent of the output depth, so samples are widened, narrowed and
        // kept as they are.
        const uint32_t bits = random() % 2 ? 8 : 16;
        const uint32_t width = 3 + random() % 90, height = 1 + random() % 4;
        Image image(width, height, bits, space.channels, opacity, space.model);
        const uint32_t components = space.channels + (opacity ? 1 : 0);
        // Runs of repeated pixels as well as changing ones, as a cell holding flat colour and a ramp has.
        for (uint32_t r = 0; r < height; ++r)
            for (uint32_t c = 0; c < width; ++c)
                for (uint32_t i = 0; i < components; ++i)
                    image.set(c, r, i, random() % 3 ? (c / 8) * 37 % (1u << bits) : random() & ((1u << bits) - 1));
        image.fill.u_per_x = steps[random() % std::size(steps)];
        // With no change of v along x, a device line stays within one source row, which is what
        // lets one converted row serve all its spans.
        image.fill.v_per_x = 0;
        image.fill.u_per_y = 0;
        image.fill.v_per_y = 1;
        // Offsets are eighths of a pixel, exact in a double: width 10 gives 0 to 9.875.
        image.fill.u_offset = static_cast<double>(random() % (8 * width)) / 8;
        image.fill.v_offset = static_cast<double>(random() % (8 * height)) / 8;
        // A tile wider than the image leaves gap columns: width 10 in a tile of 12 has gaps at
        // columns 10 and 11.
        image.fill.tile_width = width + (random() % 3 == 0 ? random() % 4 : 0);
        image.fill.tile_height = height;
        const Dst layout = space.layouts[random() % 2];
        const SOUT_OutputFn writer = writer_for(code_of(layout, wide), image.fill);
        ASSERT_NE(writer, nullptr);
        const size_t pixel_bytes = static_cast<size_t>(samples_of(layout)) * (wide ? 2 : 1);
        // Both scenes read the same fill and pixels, so a later change to the image reaches both.
        KeepingScene keeping(image.fill, wide, false), plain(image.fill, wide, true);
        const Oracle oracle{image.fill, wide ? 65535u : 255u};
        for (int32_t line = 0; line < 3; ++line) {
            if (random() % 8 == 0) {
                // New pixels under the same fill, as decompression leaves them: the kept row must be forgotten.
                image.set(random() % width, random() % height, 0, random() & ((1u << bits) - 1));
                // Only this scene needs the call, as the other has no record to forget.
                velk::output::forget_kept_tile_row(keeping.scene.slot());
            }
            for (int32_t x = static_cast<int32_t>(random() % 5); x < 700;) {
                // Three spans in four reach up to 2 * width + 8 pixels, enough to cross copy
                // boundaries: width 10 gives 1 to 28.
                const int32_t count = 1 + static_cast<int32_t>(random() % (random() % 4 ? 2 * width + 8 : 300));
                const std::string what = "trial " + std::to_string(trial) + " line " + std::to_string(line) + " x " +
                                         std::to_string(x) + " count " + std::to_string(count);
                const auto ours = keeping.write(writer, line, x, count, pixel_bytes);
                ASSERT_EQ(ours, plain.write(writer, line, x, count, pixel_bytes)) << what;
                for (int32_t i = 0; i < count; ++i) {
                    uint32_t c, r;
                    // The components are read only when locate succeeds, since a gap's column can
                    // lie past the image's last one.
                    const std::vector<uint32_t> want = oracle.locate(x + i, line, &c, &r)
                                                           ? oracle.convert(layout, oracle.components(c, r))
                                                           : oracle.gap(layout);
                    for (size_t s = 0; s < want.size(); ++s) {
                        const size_t at = static_cast<size_t>(i) * pixel_bytes + s * (wide ? 2 : 1);
                        // Wide samples are stored low byte first: 0x34, 0x12 reads as 0x1234.
                        const uint32_t got = wide ? uint32_t{ours[at]} | uint32_t{ours[at + 1]} << 8 : ours[at];
                        ASSERT_EQ(got, want[s]) << what << " pixel " << i << " sample " << s;
                    }
                }
                // The next span either abuts this one or skips one or two pixels.
                x += count + static_cast<int32_t>(random() % 3);
            }
        }
        kept += keeping.scene.slot()->kept_tile.record != nullptr;
        EXPECT_EQ(plain.scene.slot()->kept_tile.record, nullptr);
    }
    // Without this, the test would pass even if no row were ever kept and both scenes took the
    // same road.
    EXPECT_GT(kept, 0);
}

}  // namespace
}  // namespace nearest_test

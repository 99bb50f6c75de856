/*
 * Builds renderer instances and levels by hand and checks which writer functions the output stage
 * picks for them and which set-ups it refuses. SOUT_init comes first: it judges the formats,
 * display list flags and dither matrices, and puts the shared writers on the instance.
 * SOUT_choose_output_functions then sets one level's output and stack writers. That call also
 * reaches past the level: it can clear direct_output, change an image's sampling, decompress image
 * data and start a host-painted fill, so the tests look at those shared objects too.
 */
#include <gtest/gtest.h>

#include <revorav/codec.h>

#include "display_list/fills.h"
#include "display_list/levels.h"
#include "output_fixture.h"
#include "renderer/core/image_decompression.h"
#include "renderer/format_code.h"
#include "support/packbits.h"
#include "support/test_allocator.h"

namespace {

using namespace output_test;

constexpr uint32_t kAdd = GBC_MODEL_ADDITIVE;
constexpr uint32_t kSub = GBC_MODEL_SUBTRACTIVE;

// A row's two flags go onto the display list before SOUT_init runs, since that call both judges
// the combination and derives the instance's fields from it. The fields are compared only for
// accepted rows, so the 0 that ends a refused row states nothing.
TEST(Selection, RenderSetUp) {
    struct Case {
        SO_PixelFormat output, render;
        bool fold, transparent, ok;
        uint32_t white_opacity;
    };
    // An opaque white has the full value at the render depth: 255 for 8 bits, 65535 for 16. A
    // transparent backdrop makes it 0. The last row tells the two depths apart: 1-bit output from
    // an 8-bit render format gives 255.
    const std::vector<Case> cases = {
        {format(8, 3, false, kAdd), format(8, 3, false, kAdd), false, false, true, 255},
        {format(16, 3, true, kAdd), format(16, 3, true, kAdd), false, false, true, 65535},
        {format(8, 4, true, kSub), format(8, 4, true, kSub), false, true, true, 0},
        {format(8, 3, true, kAdd), format(8, 3, false, kAdd), false, false, false, 0},  // opacity from nowhere
        {format(8, 3, false, kAdd), format(8, 3, false, kAdd), true, false, false, 0},  // fold without opacity
        {format(8, 3, true, kAdd), format(8, 3, true, kAdd), true, true, true, 0},      // opacity kept: nothing folds
        {format(1, 4, false, kSub), format(8, 4, true, kSub), true, false, true, 255},
    };
    for (const Case& c : cases) {
        Instance instance(c.output, c.render);
        instance.list.fold = c.fold;
        instance.list.transparent_backdrop = c.transparent;
        EXPECT_EQ(SOUT_init(instance.get()), c.ok);
        if (c.ok) {
            EXPECT_EQ(instance.instance->white_opacity, c.white_opacity);
            EXPECT_EQ(instance.instance->background_writer, SOUT_output_from_white[SOUT_FormatCode(c.output)]);
            EXPECT_EQ(instance.instance->stack_writer_chooser, &SOUT_stack_pattern);
            // The folding and the opaque stack writer must be one function here, even in the row
            // that sets fold.
            if (c.output.opacity) {
                EXPECT_EQ(instance.instance->stack_writer_folding, instance.instance->stack_writer_opaque);
            }
        }
    }
}

TEST(Selection, PackedOutputNeedsMatricesOfTheRenderDepth) {
    Instance instance(format(1, 4, false, kSub), format(16, 4, false, kSub));
    SO_DitherMatrix matrix{};
    // The size of a threshold is held against the render depth: 1 byte is refused for 16-bit
    // samples, 2 bytes are accepted. The ticket reaches this matrix by pointer, so the next
    // SOUT_init sees each later edit without the ticket being set again.
    matrix.value_bytes = 1;
    SO_DitherMatrix* sets[] = {&matrix};
    instance.ticket.dither_sets = sets;
    instance.ticket.dither_set_count = 1;
    EXPECT_FALSE(SOUT_init(instance.get()));
    matrix.value_bytes = 2;
    EXPECT_TRUE(SOUT_init(instance.get()));
    // Each plane that screens a sample has the cells of the output depth: one threshold for 1 bit, three for 2.
    SO_DitherPlane plane{};
    // A cell of n output bits takes 2^n - 1 thresholds to part its levels: 1 for two levels, 3 for
    // four. The same plane therefore passes for 1-bit output and fails for 2-bit output until its
    // count is raised to 3.
    plane.thresholds_per_cell = 1;
    matrix.planes[3] = &plane;
    EXPECT_TRUE(SOUT_init(instance.get()));
    Instance two_bits(format(2, 4, false, kSub), format(16, 4, false, kSub));
    two_bits.ticket.dither_sets = sets;
    two_bits.ticket.dither_set_count = 1;
    EXPECT_FALSE(SOUT_init(two_bits.get()));
    plane.thresholds_per_cell = 3;
    EXPECT_TRUE(SOUT_init(two_bits.get()));
    // With the plane gone, the next refusal cannot come from its 3 thresholds, which do not suit
    // 1-bit output. The 2-byte values still fit the 16-bit render format, which leaves the fifth
    // sample as the cause.
    matrix.planes[3] = nullptr;
    // Five samples cannot be screened: a matrix has four planes.
    Instance five(format(1, 4, true, kSub), format(16, 4, true, kSub));
    five.ticket.dither_sets = sets;
    five.ticket.dither_set_count = 1;
    EXPECT_FALSE(SOUT_init(five.get()));
}

// One level and one fill handle serve all the steps, so their order matters: a step swaps the
// fill's kind or object, and direct_output carries over from the step before.
TEST(Selection, LevelWritersByFillKind) {
    Instance instance(format(8, 3, false, kAdd), format(8, 3, false, kAdd));
    ASSERT_TRUE(SOUT_init(instance.get()));
    GBC_Color colour{};
    colour.channels = 3;
    colour.bits = 8;
    VELK_FillHandle fill{};
    fill.kind = velk::FillKind::direct8;
    fill.colour = &colour;
    VELK_ObjectLevel object{};
    // Starts at 1 so that a change shows: the flat fill must leave it set and the ramp must clear
    // it, with the level's format the same in both.
    object.state.direct_output = 1;
    SO_ActiveLevel level{};
    level.level = &object;
    level.fill = &fill;
    // Picks the stack writer, while the ticket's format picks the output writer, so this level
    // gets two different entries of the same table.
    level.stack_format_code = SOUT_LAYOUT_CMYKA;
    level.format = format(8, 4, true, kSub);
    ASSERT_TRUE(SOUT_choose_output_functions(instance.get(), &level));
    EXPECT_EQ(level.output, SOUT_output_from_flat[SOUT_LAYOUT_RGB]);
    EXPECT_EQ(level.stack, SOUT_output_from_flat[SOUT_LAYOUT_CMYKA]);
    EXPECT_EQ(object.state.direct_output, 1);

    // A ramp composited in a subtractive format is never written straight into additive output.
    VELK_RampFill ramp{};
    ramp.head.type = velk::FillType::ramp;
    fill.kind = velk::FillKind::object;
    fill.object = &ramp.head;
    ASSERT_TRUE(SOUT_choose_output_functions(instance.get(), &level));
    EXPECT_EQ(level.output, SOUT_output_from_ramp[SOUT_LAYOUT_RGB]);
    EXPECT_EQ(object.state.direct_output, 0);

    // A compressed image whose buffers were never attached fails, recorded.
    VELK_ImageFill image{};
    image.head.type = velk::FillType::image;
    image.compression = velk::ImageCompression::jpeg;
    image.channels = 5;
    // Starts as bilinear so that the change to nearest is visible. The change lands in the fill
    // itself, and stays although the call goes on to fail.
    image.sampling = velk::Sampling::bilinear;
    fill.object = &image.head;
    GER_Inst errors{};
    GER_init(&errors, nullptr, nullptr);
    // Attached only now, so the record checked below cannot stem from the calls above.
    instance.instance->errors = &errors;
    EXPECT_FALSE(SOUT_choose_output_functions(instance.get(), &level));
    EXPECT_EQ(image.sampling, velk::Sampling::nearest);  // n-channel images are never interpolated
    EXPECT_EQ(errors.code, 700u);
    EXPECT_STREQ(errors.text, "Fill has unpatched decomp buffers.");

    fill.kind = static_cast<velk::FillKind>(25);
    EXPECT_FALSE(SOUT_choose_output_functions(instance.get(), &level));
}

// A compressed image whose buffers are attached is decompressed into them when its writers are first chosen, pixels
// and attribute map, and a second choice finds nothing left to do.
TEST(Selection, CompressedImagesAreDecompressedIntoTheirBuffers) {
    Instance instance(format(8, 3, false, kAdd), format(8, 3, false, kAdd));
    test::TestAllocator allocator;
    GER_Inst errors{};
    GER_init(&errors, nullptr, nullptr);
    instance.instance->allocator = &allocator;
    instance.instance->errors = &errors;
    instance.instance->codecs = GCD_default_services();
    ASSERT_TRUE(SOUT_init(instance.get()));
    const std::vector<uint8_t> pixels{1, 1, 1, 1, 2, 3, 4, 5, 9, 9, 9, 8}, map(12, 6);
    const std::vector<uint8_t> stored = test::packbits(pixels, 4), stored_map = test::packbits(map, 4);
    // Filled with 0xEE, a value found in neither the pixels nor the map, so a byte left unwritten
    // would fail the comparison.
    std::vector<uint8_t> buffer(12, 0xEE), map_buffer(12, 0xEE);
    VELK_ImageFill image{};
    image.head.type = velk::FillType::image;
    image.image_kind = velk::ImageKind::attributed;
    image.width = image.stored_width = 4;
    image.height = image.stored_height = 3;
    image.channels = 1;
    image.depth_code = GNC_DEPTH_8;
    image.compression = velk::ImageCompression::packbits;
    // Points at the packed bytes until the choice moves it to the decompression buffer, which
    // holds 4 x 3 pixels of one byte, the 12 given as uncompressed_size. The map takes the same
    // path with its own buffer.
    image.data = const_cast<uint8_t*>(stored.data());
    image.compressed_length = stored.size();
    image.uncompressed_size = 12;
    image.decompression.buffer = buffer.data();
    image.map = const_cast<uint8_t*>(stored_map.data());
    image.attribute_compression = velk::ImageCompression::packbits;
    image.attribute_compressed_length = stored_map.size();
    image.attribute_decompression.buffer = map_buffer.data();
    VELK_FillHandle fill{};
    fill.kind = velk::FillKind::object;
    fill.object = &image.head;
    // Marks the buffers as attached. LevelWritersByFillKind leaves this at 0 and gives no buffers,
    // and there the choice fails with code 700.
    fill.decompression_patched = 1;
    SO_ActiveLevel level{};
    level.fill = &fill;
    level.stack_format_code = SOUT_LAYOUT_RGB;
    ASSERT_TRUE(SOUT_choose_output_functions(instance.get(), &level)) << errors.text;
    EXPECT_EQ(image.data, buffer.data());
    EXPECT_EQ(buffer, pixels);
    EXPECT_EQ(image.map, map_buffer.data());
    EXPECT_EQ(map_buffer, map);
    EXPECT_EQ(image.compression, velk::ImageCompression::none);
    // Zeroing the buffer makes a repeat visible, since decompressing again would bring the pixels
    // back.
    std::fill(buffer.begin(), buffer.end(), 0);
    ASSERT_TRUE(SOUT_choose_output_functions(instance.get(), &level));
    EXPECT_EQ(buffer, std::vector<uint8_t>(12, 0)) << "decompressed once";
    // Pointer and compression must go back together: packed bytes marked as uncompressed would be
    // taken for pixels, and plain pixels marked packbits would be decoded again.
    velk::soic_restore_patched_fills(*instance.get());
    EXPECT_EQ(image.data, stored.data());
    EXPECT_EQ(image.compression, velk::ImageCompression::packbits);
}

// A host-painted fill is started when a level's own writers are chosen, but not when it is a ternary level's
// pattern, which the compositor writes through a temporary level.
TEST(Selection, PatternsAreWrittenWithoutStartingTheHost) {
    Instance instance(format(8, 3, true, kAdd), format(8, 3, true, kAdd));
    ASSERT_TRUE(SOUT_init(instance.get()));
    // Static, so that the start callback can count without a capture. It is set to 0 apart from
    // its initialiser because that runs once per process, while the test may be repeated.
    static int starts = 0;
    starts = 0;
    VELK_DelayedContextFill host{};
    host.head.type = velk::FillType::delayed_context;
    host.start = [](void*, bool, GOP_DelayedParameters*, const void*) { return ++starts > 0; };
    host.render = [](void*, GOP_DelayedParameters*, uint32_t, int32_t, int32_t, uint32_t count, uint32_t,
                     uint8_t* buffer, size_t, size_t* delivered, uint8_t*, int64_t, size_t*) {
        // Four one-byte samples a pixel: the two pixels asked for below make 8 bytes, and the same
        // figure is reported as delivered.
        std::memset(buffer, 0x11, 4 * count);
        *delivered = 4 * count;
        return true;
    };
    VELK_FillHandle fill{};
    fill.kind = velk::FillKind::object;
    fill.object = &host.head;
    Node node(3, true, 8, 2, kAdd);
    SO_ActiveLevel pattern{};
    pattern.fill = &fill;
    pattern.format = format(8, 3, true, kAdd);
    pattern.stack_format_code = SOUT_LAYOUT_RGBA;
    pattern.bytes_per_pixel = 4;
    // SOUT_init has put this chooser on the instance, so it must run before this call. The pixels
    // arrive through the host's render callback while the start count stays 0.
    ASSERT_TRUE(instance.instance->stack_writer_chooser(instance.slot(), &pattern, 0, 2, &node.node.outbufs));
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(node.pixels, std::vector<uint8_t>(8, 0x11));
    // The copy shares the same fill, so the single start counted below comes from choosing a
    // level's own writers and not from a different fill.
    SO_ActiveLevel own = pattern;
    ASSERT_TRUE(SOUT_choose_output_functions(instance.get(), &own));
    EXPECT_EQ(starts, 1);
}

}  // namespace

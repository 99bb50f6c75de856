#include <gtest/gtest.h>

#include "host/guarded_buffer.h"
#include "output_fixture.h"
#include "renderer/compositing/node_pool.h"
#include "renderer/output/halftone/packer.h"
#include "support/test_allocator.h"

namespace {

using namespace output_test;

constexpr uint32_t kAdd = GBC_MODEL_ADDITIVE;
constexpr uint32_t kSub = GBC_MODEL_SUBTRACTIVE;

// The host's band holds the page in the render format; the background writer turns one span of it into output in
// place.
struct Band {
    Instance instance;
    Buffers buffers;
    std::vector<uint8_t*> starts;

    Band(SO_PixelFormat output, SO_PixelFormat render, std::vector<int> channels,
         std::vector<std::vector<uint8_t>> pixels)
        : instance(output, render), buffers(channels, 64, 0) {
        for (size_t b = 0; b < pixels.size(); ++b) std::copy(pixels[b].begin(), pixels[b].end(), buffers[b].begin());
        for (auto& m : buffers.memory) starts.push_back(m.data());
        instance.instance->colour_starts = starts.data();
        instance.instance->out = &buffers.out;
        instance.ticket.background_mode = SO_BACKGROUND_RENDER_BUFFER;
    }

    std::vector<uint8_t> write(int bytes) {
        const SOUT_OutputFn writer = SOUT_output_from_render_buffer[SOUT_render_buffer_index(
            instance.ticket.output_format, instance.ticket.render_format)];
        EXPECT_NE(writer, nullptr);
        EXPECT_TRUE(writer(instance.slot(), nullptr, 0, 1, &buffers.out));
        return std::vector<uint8_t>(buffers[0].begin(), buffers[0].begin() + bytes);
    }
};

TEST(RenderBufferWriters, WorkedPixels) {
    const SO_PixelFormat rgba = format(8, 3, true, kAdd);
    EXPECT_EQ(Band(format(8, 3, false, kAdd), rgba, {3}, {{255, 0, 0, 128}}).write(3),
              (std::vector<uint8_t>{255, 127, 127}));
    EXPECT_EQ(Band(format(8, 1, false, kAdd), rgba, {1}, {{255, 0, 0, 128}}).write(1), (std::vector<uint8_t>{154}));
    EXPECT_EQ(Band(format(8, 4, false, kSub), rgba, {4}, {{255, 0, 0, 128}}).write(4),
              (std::vector<uint8_t>{0, 128, 128, 0}));
    EXPECT_EQ(Band(format(8, 1, false, kSub), rgba, {1}, {{255, 0, 0, 128}}).write(1), (std::vector<uint8_t>{101}));
    EXPECT_EQ(Band(format(8, 4, false, kSub), rgba, {4}, {{40, 40, 40, 255}}).write(4),
              (std::vector<uint8_t>{0, 0, 0, 215}));
    EXPECT_EQ(Band(format(8, 1, false, kSub), rgba, {1}, {{40, 40, 40, 255}}).write(1), (std::vector<uint8_t>{215}));
    const SO_PixelFormat cmyk = format(8, 4, false, kSub);
    EXPECT_EQ(Band(format(8, 3, false, kAdd), cmyk, {3}, {{200, 0, 0, 100}}).write(3),
              (std::vector<uint8_t>{0, 155, 155}));
}

// A grey render buffer with opacity holds two samples a pixel: grey 100 stays 100, and the pixel after it is read
// from its own two samples. A span that would run past the host's buffer is refused with its cause on record.
TEST(RenderBufferWriters, GreyWithOpacityIsTwoSamplesAPixelWithinTheBuffer) {
    const SO_PixelFormat grey = format(8, 1, false, kAdd), grey_opacity = format(8, 1, true, kAdd);
    EXPECT_EQ(Band(grey, grey_opacity, {1}, {{100, 255}}).write(1), (std::vector<uint8_t>{100}));
    Band two(grey_opacity, grey_opacity, {2}, {{100, 255, 50, 128}});
    GER_Inst errors{};
    GER_init(&errors, nullptr, nullptr);
    two.instance.instance->errors = &errors;
    const SOUT_OutputFn writer =
        SOUT_output_from_render_buffer[SOUT_render_buffer_index(two.instance.ticket.output_format, grey_opacity)];
    ASSERT_TRUE(writer(two.instance.slot(), nullptr, 0, 2, &two.buffers.out));
    EXPECT_EQ(std::vector<uint8_t>(two.buffers[0].begin(), two.buffers[0].begin() + 4),
              (std::vector<uint8_t>{100, 255, 50, 128}));
    // The band's 64 bytes hold 32 such pixels.
    EXPECT_TRUE(writer(two.instance.slot(), nullptr, 30, 2, &two.buffers.out));
    EXPECT_FALSE(writer(two.instance.slot(), nullptr, 30, 3, &two.buffers.out));
    EXPECT_EQ(errors.level, GER_LEVEL_ERROR);
}

// The writers read the page only where the host's buffers hold it: from column 0 of the line the rows have stepped
// to, up to the end of every buffer read. Each buffer ends at a guard page, and a span outside them is refused with
// its cause on record and nothing written.
TEST(RenderBufferWriters, ReadOnlyWithinTheHostsBuffers) {
    struct Case {
        const char* what;
        bool subtractive;  // C, M, Y, K in the first buffer and the opacity in a second; else R, G, B, A in one
        size_t opacity_bytes;
        int32_t row_offset, x, count;
        bool read;
    };
    constexpr size_t kColourBytes = 8 * 4;  // eight render pixels
    const Case cases[] = {
        {"the whole line, up to the guard page", false, 0, 0, 0, 8, true},
        {"the whole line in two buffers", true, 8, 0, 0, 8, true},
        {"a span left of column 0", false, 0, 0, -3, 2, false},
        {"a span from left of column 0 into the line", true, 8, 0, -1, 4, false},
        {"an opacity buffer shorter than the span", true, 5, 0, 0, 8, false},
        {"a row stepped past the buffers' end", false, 0, 32, 0, 1, false},
        {"a row stepped before the buffers' start", true, 8, -32, 0, 1, false},
    };
    for (const Case& c : cases) {
        const SO_PixelFormat render = format(8, c.subtractive ? 4 : 3, true, c.subtractive ? kSub : kAdd);
        const SO_PixelFormat output = c.subtractive ? render : format(8, 3, false, kAdd);
        Instance instance(output, render);
        GER_Inst errors{};
        GER_init(&errors, nullptr, nullptr);
        instance.instance->errors = &errors;
        host::GuardedBuffer colour(kColourBytes, 0x40), opacity(std::max<size_t>(c.opacity_bytes, 1), 0x80);
        uint8_t* starts[] = {colour.data(), opacity.data()};
        SO_OutBufDesc descriptors[] = {{colour.data(), uint32_t(colour.size()), int32_t(kColourBytes), 4, 0},
                                       {opacity.data(), uint32_t(opacity.size()), int32_t(opacity.size()), 1, 0}};
        SO_OutBufs out{};
        out.buffer_count = c.subtractive ? 2 : 1;
        out.buffers = descriptors;
        instance.instance->colour_starts = starts;
        instance.instance->out = &out;
        instance.instance->row_offsets[0] = c.row_offset;
        instance.instance->row_offsets[1] = c.row_offset / 4;
        const SOUT_OutputFn writer = SOUT_output_from_render_buffer[SOUT_render_buffer_index(output, render)];
        EXPECT_EQ(writer(instance.slot(), nullptr, c.x, c.count, &out), c.read) << c.what;
        if (c.read) {
            // Grey 0x40 at opacity 0x40 laid over white, or the page copied as it is.
            EXPECT_EQ(colour[0], c.subtractive ? 0x40 : 0xCF) << c.what;
            continue;
        }
        EXPECT_EQ(errors.code, 704u) << c.what;
        for (uint8_t byte : colour) ASSERT_EQ(byte, 0x40) << c.what;
        for (uint8_t byte : opacity) ASSERT_EQ(byte, 0x80) << c.what;
    }
    // Rows of packed output may start at any byte; a 16-bit render buffer there is read only from whole samples.
    const SO_PixelFormat output = format(1, 4, false, kSub), render = format(16, 3, true, kAdd);
    for (size_t skip : {0, 1}) {
        Instance instance(output, render);
        GER_Inst errors{};
        GER_init(&errors, nullptr, nullptr);
        instance.instance->errors = &errors;
        host::GuardedBuffer colour(66, 0x40);  // an even size: the data pointer is even
        uint8_t* starts[] = {colour.data() + skip};
        SO_OutBufDesc descriptor{starts[0], uint32_t(colour.size() - skip), 64, 4, 0};
        SO_OutBufs out{};
        out.buffer_count = 1;
        out.buffers = &descriptor;
        instance.instance->colour_starts = starts;
        instance.instance->out = &out;
        const SOUT_OutputFn writer = SOUT_output_from_render_buffer[SOUT_render_buffer_index(output, render)];
        EXPECT_EQ(writer(instance.slot(), nullptr, 0, 8, &out), skip == 0) << skip;
        EXPECT_EQ(errors.code, skip == 0 ? 0u : 706u) << skip;
    }
}

TEST(RenderBufferWriters, OpacityPlacesAndTheTableShape) {
    // A subtractive band in two buffers: colour in the first, opacity in the second.
    Band split(format(8, 4, true, kSub), format(8, 4, true, kSub), {4, 1}, {{1, 2, 3, 4}, {99}});
    EXPECT_EQ(split.write(4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(split.buffers[1][0], 99);
    int members = 0, empty = 0;
    for (auto writer : SOUT_output_from_render_buffer) {
        empty += writer == nullptr;
        members += writer && writer != &SOUT_output_nothing && writer != &SOCO_output_general_from_render_buffer;
    }
    EXPECT_EQ(members, 80);
    EXPECT_EQ(empty, 40);
    EXPECT_EQ(SOUT_output_from_render_buffer[64 + 4], &SOUT_output_nothing);  // two channels at 1 bit
    EXPECT_EQ(SOUT_output_from_render_buffer[4], &SOCO_output_general_from_render_buffer);
}

// A packed member is its 8-bit member followed by the packer, with matrix 0 and no registration.
TEST(RenderBufferWriters, PackedIsContoneThenPacker) {
    const int count = 40, x = 3;
    std::vector<uint8_t> render(4 * 64);
    for (size_t i = 0; i < render.size(); ++i) render[i] = static_cast<uint8_t>(i * 29);
    uint8_t* starts[] = {render.data()};
    const uint8_t thresholds[] = {100};
    SO_HalftonePlane plane{};
    plane.width = plane.height = 1;
    plane.thresholds = thresholds;
    SO_HalftoneInfo info{&plane, 0, 1, 8, 1};
    SO_DitherMatrix* matrix = nullptr;
    test::TestAllocator allocator;
    ASSERT_TRUE(SO_convert_halftone_info_to_dither_matrix(&allocator, &info, 0, &matrix));
    SO_DitherMatrix* sets[] = {matrix, matrix};
    auto make = [&](uint32_t bits) {
        auto instance = std::make_unique<Instance>(format(bits, 4, false, kSub), format(8, 3, true, kAdd));
        instance->instance->colour_starts = starts;
        instance->ticket.dither_sets = sets;
        instance->ticket.dither_set_count = 2;
        instance->ticket.plane_stride = 16;
        return instance;
    };
    auto packed = make(1), contone = make(8);
    // The host's band buffer is where the render pixels lie, so it is as long as they are.
    Buffers bits({4}, render.size(), 0x33), expected({4}, render.size(), 0x33), samples({4}, 4 * 64);
    packed->instance->out = &bits.out;
    contone->instance->out = &samples.out;
    const auto index = SOUT_render_buffer_index(packed->ticket.output_format, packed->ticket.render_format);
    ASSERT_TRUE(SOUT_output_from_render_buffer[index](packed->slot(), nullptr, x, count, &bits.out));
    const auto contone_index = SOUT_render_buffer_index(contone->ticket.output_format, contone->ticket.render_format);
    ASSERT_TRUE(SOUT_output_from_render_buffer[contone_index](contone->slot(), nullptr, x, count, &samples.out));
    const uint8_t tag = 0, digireg = 15;
    sout_pack_8_to_1bpp_and_insert(packed->get(), samples[0].data(), count, &expected.out, &tag, &digireg, x, 4, false,
                                   true, true, false);
    EXPECT_EQ(bits[0], expected[0]);
    SO_free_dither_matrix(&allocator, matrix);
}

}  // namespace

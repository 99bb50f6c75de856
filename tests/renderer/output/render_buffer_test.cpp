#include <gtest/gtest.h>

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

#include <gtest/gtest.h>

#include "output_fixture.h"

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

}  // namespace

// The default backdrops: white and transparent white of each model, and the page read from the host's buffers.
#include "renderer/compositing/backdrop.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "renderer/compositing/node_pool.h"
#include "support/pixel_formats.h"
#include "test_nodes.h"

namespace {

using namespace velk::compositing;
using velk::compositing::testing::TestNode;

using test::format;

// Runs the chosen fetcher over a single pixel prefilled with 0x5A and returns its samples in
// storage order, so a sample the fetcher skips shows up as 0x5A instead of passing for 0 or the
// maximum. The slot is null, which suits the mode 0 that the callers pass; the host buffer test
// builds a real slot.
std::vector<uint32_t> backdrop(const SO_PixelFormat& f, uint32_t mode, bool transparent) {
    TestNode node(f.bits, f.channels, 1, f.opacity, 0x5A, static_cast<uint8_t>(f.model));
    SO_ActiveLevel level = format_level(f, compositing_bytes_per_pixel(f), 1);
    // Not an ASSERT: a fatal assertion returns without a value, which does not compile in a
    // function that returns a vector.
    EXPECT_TRUE(choose_default_fetcher(f, mode, transparent)(nullptr, &level, 0, 1, &node.node.outbufs));
    std::vector<uint32_t> samples;
    for (uint32_t k = 0; k < node.samples(); ++k) samples.push_back(node.get(0, k));
    return samples;
}

// White is the maximum in the additive model and 0 in the subtractive one. The transparent flag
// changes the opacity sample alone, from 255 to 0, and makes no difference to a format that has no
// opacity.
TEST(Backdrop, WhiteOfEachModel) {
    constexpr uint32_t kAdd = GBC_MODEL_ADDITIVE, kSub = GBC_MODEL_SUBTRACTIVE;
    EXPECT_EQ(backdrop(format(8, 3, true, kAdd), 0, false), (std::vector<uint32_t>{255, 255, 255, 255}));
    EXPECT_EQ(backdrop(format(8, 3, true, kAdd), 0, true), (std::vector<uint32_t>{255, 255, 255, 0}));
    EXPECT_EQ(backdrop(format(8, 4, true, kSub), 0, false), (std::vector<uint32_t>{0, 0, 0, 0, 0x5A, 0x5A, 0x5A, 255}))
        << "a single member leaves the samples between colour and opacity";
    EXPECT_EQ(backdrop(format(16, 3, true, kAdd), 0, false), (std::vector<uint32_t>{65535, 65535, 65535, 65535}));
    // Without opacity every sample is white of the format's own model.
    EXPECT_EQ(backdrop(format(8, 4, false, kSub), 0, false), (std::vector<uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ(backdrop(format(8, 3, false, kAdd), 0, false), (std::vector<uint32_t>{255, 255, 255, 255}));
    EXPECT_EQ(backdrop(format(16, 4, false, kAdd), 0, true), (std::vector<uint32_t>{65535, 65535, 65535, 65535}));
}

// Colour and opacity sit in separate arrays, four bytes and one byte to a pixel. Pixel 1 is
// therefore colour bytes 4 to 7, holding 5 to 8, with the second opacity byte, 91, and the second
// tag, 8.
TEST(Backdrop, RenderBufferInTwoHostBuffers) {
    auto instance = std::make_unique<SO_Inst>();
    std::vector<uint8_t> colour{1, 2, 3, 4, 5, 6, 7, 8}, opacity{90, 91};
    std::vector<uint8_t> tags{7, 8};
    uint8_t* starts[2] = {colour.data(), opacity.data()};
    SO_OutBufDesc buffers[2] = {{colour.data(), 8, 8, 4, 0}, {opacity.data(), 2, 2, 1, 0}};
    SO_OutBufs out{};
    out.buffer_count = 2;
    out.buffers = buffers;
    instance->out = &out;
    instance->colour_starts = starts;
    instance->several_buffers = true;
    instance->attribute_start = tags.data();
    instance->band = {0, 0, 2, 1};
    SO_RenderSlot* slot = &instance->slot;
    // The fetcher is handed the slot and not the instance, so this link has to be in place before
    // the call.
    slot->instance = instance.get();
    const SO_PixelFormat f = format(8, 4, true, GBC_MODEL_SUBTRACTIVE);
    TestNode node(8, 4, 2, true, 0, 1);
    SO_ActiveLevel level = format_level(f, compositing_bytes_per_pixel(f), 2);
    ASSERT_TRUE(choose_default_fetcher(f, SO_BACKGROUND_RENDER_BUFFER, false)(slot, &level, 0, 2, &node.node.outbufs));
    EXPECT_EQ(node.colour(1), (std::vector<uint32_t>{5, 6, 7, 8}));
    EXPECT_EQ(node.opacity(1), 91u);
    EXPECT_EQ(node.tags()[1], 8);
    // A span that would read past the host's buffer fails instead.
    EXPECT_FALSE(choose_default_fetcher(f, SO_BACKGROUND_RENDER_BUFFER, false)(slot, &level, 1, 2, &node.node.outbufs));
}

}  // namespace

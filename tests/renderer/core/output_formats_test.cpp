#include <gtest/gtest.h>
#include <vym_velk/renderer.h>

#include <vector>

#include "renderer/render_records.h"
#include "support/test_allocator.h"
#include "support/test_arena.h"
#include "test_page.h"

namespace {

using test::TestPage;

SO_PixelFormat format(uint32_t bits, uint32_t channels, bool opacity, bool subtractive = false) {
    SO_PixelFormat f{};
    f.bits = bits;
    f.channels = channels;
    f.opacity = opacity;
    f.model = subtractive ? GBC_MODEL_SUBTRACTIVE : GBC_MODEL_ADDITIVE;
    return f;
}

struct Band {
    bool ok = false;
    std::vector<uint8_t> bytes;
    std::string error;
};

// Renders a one-line band of `width` pixels into one buffer of `samples` samples a pixel.
Band render(VELK_DisplayList& list, const SO_PixelFormat& output, const SO_PixelFormat& render_format, int32_t width) {
    test::TestArena arena(16384);
    test::TestAllocator allocator;
    GER_Inst errors;
    GER_init(&errors, nullptr, nullptr);
    SO_RenderTicket ticket{};
    ticket.version = SO_TICKET_VERSION;
    ticket.output_format = output;
    ticket.render_format = render_format;
    ticket.band = {0, 0, width, 1};
    const int32_t samples = int32_t(output.channels + (output.opacity ? 1 : 0));
    const int32_t stride = (width * samples * int32_t(output.bits) + 7) / 8;
    Band band;
    band.bytes.assign(size_t(stride), 0x55);
    SO_OutBufDesc colour{band.bytes.data(), uint32_t(band.bytes.size()), stride, samples, 0};
    SO_OutBufs out{};
    out.buffer_count = 1;
    out.buffers = &colour;
    SO_Inst* instance = SO_new(&arena, &allocator, &errors, nullptr, nullptr);
    band.ok = SO_accept_dl(instance, &list, nullptr) && SO_init_render(instance, &ticket, nullptr) &&
              SO_render(instance, 1, &out, nullptr) == 1;
    band.error = errors.text;
    SO_delete(instance);
    return band;
}

TEST(OutputFormats, OpacityFormatsRenderOpaquePaint) {
    TestPage page(4, 1);
    page.rectangle(&page.level(0x40).head, 0, 0, 2, 1);
    VELK_DisplayList& list = page.finish();
    for (const bool transparent : {false, true}) {
        list.transparent_backdrop = transparent;
        list.fold = transparent;
        for (const auto& f : {format(8, 3, true), format(8, 1, true), format(8, 4, true, true)}) {
            const Band band = render(list, f, f, 4);
            EXPECT_TRUE(band.ok) << f.channels << " channels, fold " << transparent << ": " << band.error;
            // A one-channel colour is read as K by a subtractive layout.
            const size_t samples = f.channels + 1;
            ASSERT_EQ(band.bytes.size(), 4 * samples);
            for (size_t s = 0; s < samples; ++s) {
                const bool opacity = s + 1 == samples;
                const uint8_t paint = opacity ? 0xFF : f.model == GBC_MODEL_SUBTRACTIVE ? (s == 3 ? 0x40 : 0) : 0x40;
                const uint8_t white = opacity ? (transparent ? 0 : 0xFF) : f.model == GBC_MODEL_SUBTRACTIVE ? 0 : 0xFF;
                EXPECT_EQ(band.bytes[s], paint) << f.channels << " channels, sample " << s;
                EXPECT_EQ(band.bytes[3 * samples + s], white) << f.channels << " channels, sample " << s;
            }
        }
    }
}

}  // namespace

/*
 * Runs the group converter callback and the per-list converter records against a fake colour
 * engine that inverts colour components and counts what is destroyed and released. Three tests
 * hand the callback a context built by hand; the last lets a started host make a display list and
 * watches the reference count of the group's ticket. The fake's counters and its identity answer
 * live in one static object, so a test resets it before using it.
 */
#include "builder/kwvl/group_converter.h"
#include "builder/kwvl/test_host.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Shared by the fake interface functions, which carry no captures and so can reach only static
// state.
struct FakeColour {
    int destroyed = 0;
    int released = 0;
    int kept = 0;
    bool identity = false;
};
FakeColour fake_state;
// Doubles as the opaque converter handle; the fakes never look inside the handle they are given.
FakeColour* const fake = &fake_state;

// Assigns over the static object instead of replacing it, so the pointer above and references
// returned earlier stay valid.
FakeColour& reset_fake() {
    return fake_state = FakeColour{};
}

VELK_ColourConverterInterface inverting_converters() {
    VELK_ColourConverterInterface ci{};
    // Hands out a converter even when it reports an identity, so a caller must look at the flag
    // and not at the handle alone.
    ci.create_between_tickets = [](GCM_Ticket*, GCM_Ticket*, uint32_t, uint32_t, bool* identity, GCM_Converter** made) {
        *identity = fake->identity;
        *made = reinterpret_cast<GCM_Converter*>(fake);
        return true;
    };
    ci.destroy = [](GCM_Ticket*, GCM_Converter*) { ++fake->destroyed; };
    // Inverts 8-bit colour components; the opacity is carried through.
    ci.convert_planes = [](GCM_Converter*, const void* const* source, void* const* destination, size_t, size_t,
                           const uint32_t* in_strides, const uint32_t* out_strides, size_t, size_t, uint32_t,
                           uint32_t count, uint32_t, uint32_t) {
        // Strides count bits, hence the division by 8: at a stride of 32, pixel 2 of a plane lies
        // 8 bytes in.
        for (uint32_t i = 0; i < count; ++i) {
            for (int c = 0; c < 3; ++c) {
                const uint8_t v = static_cast<const uint8_t*>(source[c])[i * in_strides[c] / 8];
                static_cast<uint8_t*>(destination[c])[i * out_strides[c] / 8] = static_cast<uint8_t>(255 - v);
            }
            if (source[3] && destination[3])
                static_cast<uint8_t*>(destination[3])[i * out_strides[3] / 8] =
                    static_cast<const uint8_t*>(source[3])[i * in_strides[3] / 8];
        }
        return true;
    };
    return ci;
}

// Keeps the addresses of both interface tables, so the caller's tables must outlive the context.
// Without a host converter the handle stays null, which selects plain repacking.
KWVL_ConversionContext context_with(const VELK_ColourConverterInterface* ci, const VELK_ColourTicketInterface* ti,
                                    bool host_converter) {
    KWVL_ConversionContext c{};
    c.converters = ci;
    c.tickets = ti;
    c.converter = host_converter ? reinterpret_cast<GCM_Converter*>(fake) : nullptr;
    return c;
}

constexpr SO_PixelFormat kRgb{8, false, false, 3, GBC_MODEL_ADDITIVE};
constexpr SO_PixelFormat kRgba{8, true, false, 3, GBC_MODEL_ADDITIVE};

// In place, unpadded RGB grows into padded RGBA: no pixel may be overwritten before it is read, over several chunks.
TEST(GroupConverter, ConvertsInPlaceWhenPixelsGrow) {
    reset_fake();
    const VELK_ColourConverterInterface ci = inverting_converters();
    const VELK_ColourTicketInterface ti{};
    for (bool host : {false, true}) {
        SCOPED_TRACE(host);
        const uint32_t count = 1500;
        std::vector<uint8_t> pixels(count * 4);
        // The factor 7 is odd, so the byte pattern repeats only after 256 bytes and a shifted
        // pixel shows up. Pixel 1 starts as 22, 29, 36 at bytes 3 to 5 and must end at bytes 4 to
        // 6, as 233, 226, 219 when inverted. Pixel 0's opacity lands on byte 3, where pixel 1
        // began.
        for (uint32_t i = 0; i < count * 3; ++i) pixels[i] = static_cast<uint8_t>(i * 7 + 1);
        const std::vector<uint8_t> original(pixels.begin(), pixels.begin() + count * 3);
        KWVL_ConversionContext c = context_with(&ci, &ti, host);
        ASSERT_TRUE(VELK_gcm_conversion_cb(&c, pixels.data(), pixels.data(), count, 0, 0, 1, &kRgb, &kRgba));
        for (uint32_t i = 0; i < count; ++i) {
            for (int k = 0; k < 3; ++k) {
                const uint8_t want = host ? static_cast<uint8_t>(255 - original[i * 3 + k]) : original[i * 3 + k];
                ASSERT_EQ(pixels[i * 4 + k], want) << i << " " << k;
            }
            // Checked only without a converter, since the fake writes opacity only when both sides
            // have a plane for it.
            if (!host) {
                ASSERT_EQ(pixels[i * 4 + 3], 255) << "a pixel without opacity is opaque";
            }
        }
    }
}

TEST(GroupConverter, WithoutAHostConverterRepacksEachPixel) {
    reset_fake();
    const VELK_ColourConverterInterface ci = inverting_converters();
    const VELK_ColourTicketInterface ti{};
    KWVL_ConversionContext c = context_with(&ci, &ti, false);
    // The fourth byte of each pixel, 40 and 80, must be dropped without scaling the colours beside
    // it.
    const uint8_t padded[8] = {10, 20, 30, 40, 50, 60, 70, 80};
    uint8_t unpadded[6] = {};
    ASSERT_TRUE(VELK_gcm_conversion_cb(&c, const_cast<uint8_t*>(padded), unpadded, 2, 0, 1, 0, &kRgba, &kRgb));
    EXPECT_EQ(std::vector<uint8_t>(unpadded, unpadded + 6), (std::vector<uint8_t>{10, 20, 30, 50, 60, 70}));
}

TEST(GroupConverter, ListDeletionLetsGoOfConverterAndTicket) {
    FakeColour& colour = reset_fake();
    const VELK_ColourConverterInterface ci = inverting_converters();
    VELK_ColourTicketInterface ti{};
    ti.release = [](GCM_Ticket*) { return ++fake->released, true; };
    KWVL_ConversionContext c = context_with(&ci, &ti, true);
    // Null pixels and formats with a count of zero mark the list's deletion: nothing is converted,
    // and the context gives up what it holds.
    EXPECT_TRUE(VELK_gcm_conversion_cb(&c, nullptr, nullptr, 0, 0, 0, 0, nullptr, nullptr));
    EXPECT_EQ(colour.destroyed, 1);
    EXPECT_EQ(colour.released, 1);
}

TEST(GroupConverter, GroupsOfOneListShareTheConverterOfTheirTickets) {
    test::Host host;
    ASSERT_TRUE(host.start());
    VYM_DrawingContextTable table{};
    ASSERT_TRUE(host.face(&table));
    auto* context = static_cast<KWVL_ImplDrawingContext*>(table.get_error.context);
    KWVL_InstPriv* list = context->open_list;
    FakeColour& colour = reset_fake();
    colour.identity = true;
    const VELK_ColourConverterInterface ci = inverting_converters();
    // The list keeps this pointer to a local table, so it has to be deleted before the test
    // returns; the discard below does that.
    list->converters = &ci;
    test::Ticket group_ticket;
    group_ticket.render = kRgba;
    auto* group = reinterpret_cast<GCM_Ticket*>(&group_ticket);
    KWVL_GroupConversion first{}, second{};
    ASSERT_TRUE(kwvl_group_converter_setup(&first, list, host.ticket(), group, nullptr, false));
    // The same pair of tickets again must find the first record, not add a second one with another
    // reference.
    ASSERT_TRUE(kwvl_group_converter_setup(&second, list, host.ticket(), group, nullptr, false));
    EXPECT_EQ(first.context, second.context);
    ASSERT_NE(first.source_format, nullptr);
    EXPECT_TRUE(first.source_format->opacity);
    EXPECT_EQ(first.context->converter, nullptr) << "an identity converts by copying";
    EXPECT_EQ(group_ticket.references, 2) << "the record keeps the group's ticket once";
    kwvl_group_converter_cleanup(&first, list);
    kwvl_group_converter_cleanup(&second, list);
    EXPECT_EQ(group_ticket.references, 2) << "the list, not the group, lets go of it";
    EXPECT_TRUE(table.drawing_discard.function(&table));
    EXPECT_EQ(group_ticket.references, 1) << "deleting the list released it";
    host.stop();
}

}  // namespace

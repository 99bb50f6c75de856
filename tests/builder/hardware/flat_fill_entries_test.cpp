// Flat-colour entries of the hardware fill table, held to their bytes.
#include "builder/kwfa/hardware_flat.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace velk::fills::hw;

// The channel count includes opacity, so four channels are either CMYK or RGB with opacity, and
// both share one form.
TEST(HardwareFlatFill, EachFormsBytes) {
    struct Case {
        const char* name;
        GBC_Color colour;
        FlatForm form;
        std::vector<uint8_t> bytes;
    };
    // Without opacity the last place of a form holds full opacity, unless CMYK needs it for black.
    // The five-channel forms put three zero channels before opacity. Wider values are stored low
    // byte first and unscaled: 0x3FF becomes FF 03.
    const Case cases[] = {
        {"8-bit RGB", {3, 8, false, 0, {0x11, 0x22, 0x33}}, kFlat8, {0x11, 0x22, 0x33, 0xFF}},
        {"8-bit RGB with opacity", {4, 8, true, 0x80, {0x11, 0x22, 0x33}}, kFlat8, {0x11, 0x22, 0x33, 0x80}},
        {"8-bit CMYK", {4, 8, false, 0, {1, 2, 3, 4}}, kFlat8, {1, 2, 3, 4}},
        {"8-bit grey: the second and third slots as they are", {1, 8, false, 0, {9, 0, 0}}, kFlat8, {9, 0, 0, 0xFF}},
        {"8-bit CMYK with opacity", {5, 8, true, 0x40, {1, 2, 3, 4}}, kFlat8FiveChannels, {1, 2, 3, 4, 0, 0, 0, 0x40}},
        {"16-bit RGB", {3, 16, false, 0, {0x1234, 2, 3}}, kFlat16, {0x34, 0x12, 2, 0, 3, 0, 0xFF, 0xFF}},
        {"10-bit CMYK", {4, 10, false, 0, {1, 2, 3, 0x3FF}}, kFlat16, {1, 0, 2, 0, 3, 0, 0xFF, 0x03}},
        {"16-bit CMYK with opacity",
         {5, 16, true, 0x8000, {1, 2, 3, 4}},
         kFlat16FiveChannels,
         {1, 0, 2, 0, 3, 0, 4, 0, 0, 0, 0x00, 0x80}},
    };
    for (const Case& c : cases) {
        FlatForm form{};
        ASSERT_TRUE(flat_form(c.colour, &form)) << c.name;
        EXPECT_EQ(form, c.form) << c.name;
        // The size comes from the layout, so a wrong size fails the comparison too, and a byte
        // left unwritten shows as 0xEE.
        std::vector<uint8_t> out(flat_layout(form).bytes, 0xEE);
        write_flat(form, c.colour, out.data());
        EXPECT_EQ(out, c.bytes) << c.name;
    }
    FlatForm form{};
    EXPECT_FALSE(flat_form(GBC_Color{6, 8, true, 0, {}}, &form)) << "six channels have no form";
    EXPECT_EQ(flat_layout(kFlat16FiveChannels).alignment, 16u);
}

}  // namespace

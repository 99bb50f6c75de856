// A fill module on test list memory, for a software or a hardware list.
#pragma once

#include "builder/kwfa/fill_module.h"
#include "builder/utilities/test_fill_memory.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace test {

// Leaves opacity out when it is negative. Opacity counts as a channel but is kept outside values:
// colour_of(8, {10}, 55) has two channels, values[0] = 10 and opacity 55.
inline GBC_Color colour_of(uint8_t bits, std::initializer_list<uint16_t> values, int opacity = -1) {
    GBC_Color colour{};
    colour.bits = bits;
    colour.has_opacity = opacity >= 0;
    colour.opacity = opacity >= 0 ? static_cast<uint16_t>(opacity) : 0;
    colour.channels = static_cast<uint16_t>(values.size() + (opacity >= 0));
    uint32_t i = 0;
    for (uint16_t value : values) colour.values[i++] = value;
    return colour;
}

class FillFixture : public ::testing::Test {
protected:
    // May be called again within a test to switch between list kinds. Hooks already set in owner_
    // stay in place.
    void start(bool hardware, uint32_t render_bits = 16) {
        GER_init(&errors_, nullptr, nullptr);
        list_.render_format.bits = render_bits;
        owner_.hardware = hardware;
        owner_.errors = &errors_;
        owner_.list = &list_;
        ASSERT_TRUE(KWFA_new(&owner_, memory_.memory(), &fills_));
    }

    // The text after the record's prefix, so a test can compare how the message itself begins.
    std::string message() const { return errors_.text + errors_.prefix_length; }

    GER_Inst errors_{};
    VELK_DisplayList list_{};
    KWFA_Owner owner_{};
    TestFillMemory memory_;
    KWFA_Instance fills_{};
};

}  // namespace test

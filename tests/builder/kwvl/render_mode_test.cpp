/*
 * Checks determine_render_mode from two sides. A table pairs render and output spaces with the
 * whole choice expected for them: the mode, the two flags and the render space to use. A sweep
 * then runs through combinations of model, channel count and opacity and checks only which mode
 * numbers may come out. Both build their spaces with the same 8-bit helper and look at the rest of
 * a choice only once it is marked possible.
 */
#include "builder/kwvl/render_mode.h"

#include <gtest/gtest.h>

namespace {

using kwvl::determine_render_mode;

// The arguments come in reading order, not in the order of the struct's fields, which are bits,
// opacity, premultiplied, channels, model. Bits are fixed at 8.
constexpr SO_PixelFormat format(uint32_t model, uint32_t channels, bool opacity, bool premultiplied = false) {
    return {8, opacity, premultiplied, channels, model};
}
constexpr uint32_t A = GBC_MODEL_ADDITIVE, S = GBC_MODEL_SUBTRACTIVE, O = GBC_MODEL_OTHER;

// One request and its expected choice. When `possible` is false the fields after it are fillers,
// since the test leaves the row before comparing them.
struct Case {
    const char* name;
    bool software;
    SO_PixelFormat render, output;
    bool possible;
    uint32_t mode;
    bool keep, fold;
    uint32_t channels;  // of the render space chosen
    bool opacity;
};

// Several rows come in pairs that differ in a single input. CMYK to grey, for example, gives mode
// 1 with keep in software, but mode 3 with fold and an added opacity channel in hardware.
const Case kCases[] = {
    {"rgb to rgb in software keeps", true, format(A, 3, false), format(A, 3, false), true, 2, true, false, 3, false},
    {"rgb to rgb in hardware gains opacity", false, format(A, 3, false), format(A, 3, false), true, 2, false, false, 3,
     true},
    {"rgb with opacity folds for an opaque rgb output", true, format(A, 3, true), format(A, 3, false), true, 2, true,
     true, 3, true},
    {"cmyk to grey in software keeps", true, format(S, 4, false), format(A, 1, false), true, 1, true, false, 4, false},
    {"cmyk to grey in hardware folds", false, format(S, 4, false), format(A, 1, false), true, 3, false, true, 3, true},
    {"grey output with opacity", false, format(A, 3, true), format(A, 1, true), true, 0, true, false, 3, true},
    {"cmyk to cmyk keeps", false, format(S, 4, false), format(S, 4, false), true, 6, true, false, 4, false},
    {"rgb to cmyk in hardware", false, format(A, 3, false), format(S, 4, false), true, 10, false, true, 4, true},
    {"cmyk with opacity output", false, format(S, 4, true), format(S, 4, true), true, 8, true, false, 4, true},
    {"black output from cmyk", false, format(S, 4, false), format(S, 1, false), true, 9, true, false, 4, false},
    {"black output from rgb in hardware", false, format(A, 3, false), format(S, 1, false), true, 11, false, true, 4,
     true},
    {"no channels never keeps", true, format(A, 3, true), format(A, 0, true), true, 4, false, false, 3, true},
    {"other model without channels", false, format(A, 3, true), format(O, 0, false), true, 4, true, false, 3, true},
    {"premultiplied rgba does not stay", true, format(A, 3, true, true), format(A, 3, true), true, 4, false, false, 3,
     true},
    {"subtractive grey with opacity is refused", true, format(S, 4, false), format(S, 1, true), false, 0, false, false,
     4, false},
    {"two additive channels are refused", true, format(A, 3, false), format(A, 2, false), false, 0, false, false, 3,
     false},
    {"other model with channels is refused", true, format(A, 3, false), format(O, 3, false), false, 0, false, false, 3,
     false},
};

TEST(RenderMode, ChoosesModeSpaceAndFoldForEachOutput) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const kwvl::RenderModeChoice choice = determine_render_mode(c.software, c.render, c.output);
        // A mismatch here ends the whole table, while the EXPECT lines below let the remaining
        // rows run.
        ASSERT_EQ(choice.possible, c.possible);
        if (!c.possible) continue;
        EXPECT_EQ(choice.mode, c.mode);
        EXPECT_EQ(choice.keep, c.keep);
        EXPECT_EQ(choice.fold, c.fold);
        EXPECT_EQ(choice.render.channels, c.channels);
        EXPECT_EQ(choice.render.opacity, c.opacity);
        // Holds even for the row whose render space comes in premultiplied: the space chosen is a
        // plain one.
        EXPECT_FALSE(choice.render.premultiplied);
        EXPECT_EQ(choice.render.bits, c.render.bits);
    }
}

// Modes 5 and 7 are never chosen, whatever the spaces.
TEST(RenderMode, NeverChoosesTheUnusedModes) {
    // The sweep makes 2160 calls. Output channels start at 0, because an output without channels
    // is a valid request, and render channels start at 1.
    for (uint32_t om = 0; om < 3; ++om)
        for (uint32_t oc = 0; oc < 6; ++oc)
            for (int oo = 0; oo < 2; ++oo)
                for (uint32_t rm = 0; rm < 3; ++rm)
                    for (uint32_t rc = 1; rc < 6; ++rc)
                        for (int ro = 0; ro < 2; ++ro)
                            for (int sw = 0; sw < 2; ++sw) {
                                const auto c = determine_render_mode(sw, format(rm, rc, ro), format(om, oc, oo));
                                if (!c.possible) continue;
                                EXPECT_NE(c.mode, 5u);
                                EXPECT_NE(c.mode, 7u);
                                EXPECT_LE(c.mode, 11u);
                                // The output model alone splits the numbers: a subtractive output
                                // gets a mode from 6 up, any other output one below 6. RGB to CMYK
                                // in hardware gives 10, CMYK to grey 1 or 3.
                                EXPECT_EQ(c.mode >= 6, om == GBC_MODEL_SUBTRACTIVE);
                            }
}

}  // namespace

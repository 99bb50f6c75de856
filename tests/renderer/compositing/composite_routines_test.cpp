// The engine's composite routines through the routine table: every slot on random inputs for the properties that
// all of them share, and the pixels the routines' own rules fix.
#include "renderer/compositing/composite_routines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "display_list/levels.h"
#include "renderer/compositing/arithmetic_ops.h"
#include "renderer/compositing/blend_functions.h"
#include "renderer/compositing/dither_cells.h"
#include "renderer/compositing/nonseparable.h"
#include "renderer/compositing/raster_ops.h"
#include "renderer/compositing/result_opacity.h"
#include "test_nodes.h"

namespace {

using namespace velk::compositing;
using velk::compositing::testing::TestNode;

// An active level together with the object level it points at. The pointer refers to the member
// beside it, so a copied or moved Level would still point into the old one; construct it where it
// is used.
struct Level {
    VELK_ObjectLevel object{};
    SO_ActiveLevel active{};
    // The tests pass 7 for ordinary routines and 8 to 15 for the special kind, where the mask
    // picks the special opacity mode.
    explicit Level(uint8_t region_mask = 7) {
        object.head.kind = velk::LevelKind::object;
        object.region_mask = region_mask;
        active.level = &object;
    }
};

// An instance on the heap with its embedded render slot. The link back from slot to instance is
// set in get(), so a routine must be given get() and not the address of the slot member.
struct Slot {
    std::unique_ptr<SO_Inst> instance = std::make_unique<SO_Inst>();
    SO_RenderSlot* get() {
        instance->slot.instance = instance.get();
        return &instance->slot;
    }
};

// Looks a routine up by its properties instead of by index, for tests that do not spell out the
// slot number.
SOCO_CompositeFn routine(bool sixteen, bool subtractive, RoutineClass c, bool wide, RoutineKind kind) {
    return SOCO_composite_routines[routine_slot(sixteen, subtractive, c, wide, kind)];
}

// The table is four blocks of 32, one for each pairing of depth and model. Seven rows of a block
// are null: the separable special rows 11 and 15, the non-separable special row 19, and the wide
// non-separable rows 20 to 23. That leaves 25 * 4 = 100 entries, of which 28 repeat a routine
// found in another slot.
TEST(RoutineTable, HoldsSeventyTwoRoutinesInOneHundredSlots) {
    std::set<SOCO_CompositeFn> distinct;
    int filled = 0;
    for (uint32_t slot = 0; slot < 128; ++slot) {
        const uint32_t row = slot % 32;
        const bool empty = row == 11 || row == 15 || (row >= 19 && row <= 23);
        EXPECT_EQ(SOCO_composite_routines[slot] == nullptr, empty) << slot;
        if (!empty) ++filled, distinct.insert(SOCO_composite_routines[slot]);
    }
    EXPECT_EQ(filled, 100);
    EXPECT_EQ(distinct.size(), 72u);
    // Narrow and wide share a routine for limited arithmetic (57 and 61) and for full separable
    // (10 and 14), but not for opaque raster at 16 bits (64 and 68).
    EXPECT_EQ(SOCO_composite_routines[57], SOCO_composite_routines[61]);
    EXPECT_NE(SOCO_composite_routines[64], SOCO_composite_routines[68]);
    EXPECT_EQ(SOCO_composite_routines[10], SOCO_composite_routines[14]);
}

// What every routine of the table owes, on random inputs: constant inputs give what the same inputs expanded give,
// a result flagged opaque has full opacity everywhere, and garbage in the result node changes no colour or opacity.
TEST(RoutineTable, EverySlotAgreesWithItselfOnConstantGarbageAndOpacity) {
    // A fixed seed, so a failure comes back on the next run with the same library.
    std::mt19937 random(7);
    Slot slot;
    // With the start column of 5 used below, 37 pixels reach column 41 and so cross the edge of
    // the 32-wide dither cell.
    constexpr int32_t kCount = 37;
    for (uint32_t index = 0; index < 128; ++index) {
        const SOCO_CompositeFn fn = SOCO_composite_routines[index];
        if (fn == nullptr) continue;
        // The index is a set of bit fields: 64 is 16-bit depth, 32 the subtractive model, bits 3
        // and 4 the class, 4 wide and the low two bits the kind. Slot 105 = 64 + 32 + 8 + 1 is
        // thus the 16-bit subtractive separable routine of the limited kind.
        const bool sixteen = index & 64, wide = index & 4;
        const uint8_t model = (index & 32) ? 1 : 0;
        const auto kind = static_cast<RoutineKind>(index & 3);
        const auto routine_class = static_cast<RoutineClass>((index >> 3) & 3);
        const uint32_t bits = sixteen ? 16 : 8, max = sixteen ? 65535 : 255;
        const bool opacity = kind != RoutineKind::opaque;
        std::vector<uint32_t> ops;
        for (uint32_t op = 0; op < 17; ++op) {
            // Not every class defines each operation number, so undefined ones are left out before
            // the calls.
            if (operation_defined(routine_class, op)) ops.push_back(op);
        }
        if (routine_class == RoutineClass::raster) ops.insert(ops.end(), {0x2000000Bu, 0x4000000Bu, 0x4000000Du});
        for (uint32_t op : ops) {
            for (uint32_t channels : wide ? std::vector<uint32_t>{5, 7} : std::vector<uint32_t>{1, 3, 4}) {
                // The special kind needs a mode from 8 to 15; deriving it from the operation
                // number spreads the modes over the run without another loop.
                Level level(kind == RoutineKind::special ? 8 + (op % 8) : 7);
                std::uniform_int_distribution<uint32_t> value(0, max);
                TestNode s1(bits, channels, 1, opacity, 0, model), b1(bits, channels, 1, opacity, 0, model);
                for (uint32_t k = 0; k < s1.samples(); ++k) s1.set(0, k, value(random)), b1.set(0, k, value(random));
                // Opaque inputs, flagged as such, and a transparent backdrop now and then.
                if (opacity && op % 3 == 0) s1.set(0, s1.samples() - 1, max);
                if (opacity && op % 4 == 1) b1.set(0, b1.samples() - 1, 0);
                if (opacity && op % 5 == 2) b1.set(0, b1.samples() - 1, max);
                // The flags are worked out from the final samples, after the overrides above, so
                // they stay true even when the random opacity happens to be the maximum. A node
                // without opacity counts as opaque.
                const bool source_opaque = !opacity || s1.opacity(0) == max;
                const bool backdrop_opaque = !opacity || b1.opacity(0) == max;
                // The same two pixels written out 37 times; these nodes are not flagged constant,
                // so the routine has to walk them.
                TestNode sn(bits, channels, kCount, opacity, 0, model), bn(bits, channels, kCount, opacity, 0, model);
                for (int32_t i = 0; i < kCount; ++i) {
                    for (uint32_t k = 0; k < s1.samples(); ++k) sn.set(i, k, s1.get(0, k)), bn.set(i, k, b1.get(0, k));
                }
                // The one-pixel nodes store a single pixel while the calls ask for 37, so without
                // this flag a routine would step past their storage.
                s1.node.constant_run = b1.node.constant_run = true;
                s1.node.opaque = sn.node.opaque = source_opaque;
                b1.node.opaque = bn.node.opaque = backdrop_opaque;
                const std::string where = "slot " + std::to_string(index) + " op " + std::to_string(op) + " channels " +
                                          std::to_string(channels);
                // The two results start from opposite garbage, 0x00 and 0xFF. A routine that let
                // old contents through would therefore produce different pixels, so one comparison
                // tests both the constant path and the independence from garbage.
                TestNode rc(bits, channels, kCount, opacity, 0x00), re(bits, channels, kCount, opacity, 0xFF);
                // The backdrop is passed twice, as backdrop and as previous result, which is the
                // case outside a knockout group.
                fn(slot.get(), op, 15, &level.active, 5, kCount, &s1.node, &b1.node, &b1.node, &rc.node);
                fn(slot.get(), op, 15, &level.active, 5, kCount, &sn.node, &bn.node, &bn.node, &re.node);
                for (int32_t i = 0; i < kCount; ++i) {
                    // A result flagged constant has its value in pixel 0 alone, so that pixel is
                    // compared with each expanded one.
                    const int32_t ic = rc.node.constant_run ? 0 : i;
                    ASSERT_EQ(rc.colour(ic), re.colour(i)) << where << " pixel " << i;
                    if (opacity) {
                        ASSERT_EQ(rc.opacity(ic), re.opacity(i)) << where << " pixel " << i;
                        if (re.node.opaque) {
                            ASSERT_EQ(re.opacity(i), max) << where << " flagged opaque";
                        }
                    }
                }
            }
        }
    }
}

struct Pixel {
    std::vector<uint32_t> colour;
    uint32_t opacity;
};

// One pixel run through one slot of the table, with the expected colour, opacity and opaque flag.
struct Worked {
    const char* what;
    uint32_t slot;
    uint32_t op;
    uint32_t channels;
    Pixel source, backdrop, want;
    bool want_opaque;
    Pixel previous = {};  // the group's result so far in a knockout group; else the backdrop is both
};

// Half over half at 8 bits shows the mix. The opacity is 128 + 128 - 64 = 192. White counts by the
// backdrop's share, 128, and then by 128 / 192, which gives 85. In the knockout rows the opacity
// comes from the previous result and not the opaque backdrop: 10000 + 10000 - 1525.9 gives 18474.
// The limited raster row yields 1 ^ 4 = 5 and full opacity although both inputs have opacity 0.
TEST(CompositeRoutines, WorkedPixels) {
    const Worked rows[] = {
        {"wide raster, half over half at 16 bits truncates to 49150",
         70,
         kRopWhite,
         5,
         {{0, 0, 0, 0, 0}, 32768},
         {{0, 0, 0, 0, 0}, 32768},
         {{21845, 21845, 21845, 21845, 21845}, 49150},
         false},
        {"wide raster at 8 bits",
         6,
         kRopWhite,
         5,
         {{0, 0, 0, 0, 0}, 128},
         {{0, 0, 0, 0, 0}, 128},
         {{85, 85, 85, 85, 85}, 192},
         false},
        {"subtractive separable limited mixes complements",
         105,
         kMultiply,
         1,
         {{10000}, 10000},
         {{10000}, 65535},
         {{14595}, 18474},
         false,
         {{10000}, 10000}},
        {"additive separable limited",
         73,
         kMultiply,
         1,
         {{10000}, 10000},
         {{10000}, 65535},
         {{5409}, 18474},
         false,
         {{10000}, 10000}},
        {"limited raster operations are opaque",
         1,
         kRopXorPen,
         3,
         {{1, 2, 3}, 0},
         {{4, 4, 4}, 0},
         {{5, 6, 7}, 255},
         true},
        {"limited copypen is not", 1, kRopCopyPen, 3, {{0, 0, 0}, 128}, {{0, 0, 0}, 128}, {{0, 0, 0}, 192}, false},
        {"hue", 18, kHue, 3, {{255, 0, 0}, 255}, {{0, 0, 255}, 255}, {{92, 0, 0}, 255}, false},
        {"color over grey", 18, kColor, 3, {{0, 0, 255}, 255}, {{128, 128, 128}, 255}, {{113, 113, 255}, 255}, false},
        {"arithmetic full keeps the previous result alone",
         26,
         kArithSum,
         3,
         {{9, 9, 9}, 0},
         {{100, 50, 0}, 200},
         {{99, 50, 0}, 200},
         false},
        {"arithmetic special mode 15", 27, kArithBackdrop, 3, {{1, 2, 3}, 5}, {{7, 8, 9}, 6}, {{7, 8, 9}, 255}, false},
    };
    Slot slot;
    for (const Worked& row : rows) {
        const uint32_t bits = row.slot & 64 ? 16 : 8;
        TestNode s(bits, row.channels, 1), b(bits, row.channels, 1), p(bits, row.channels, 1), r(bits, row.channels, 1);
        s.pixel(0, row.source.colour, row.source.opacity);
        b.pixel(0, row.backdrop.colour, row.backdrop.opacity);
        // A row without a previous colour is not a knockout; the backdrop then stands in for the
        // previous result, and p is not used.
        const bool knockout = !row.previous.colour.empty();
        if (knockout) p.pixel(0, row.previous.colour, row.previous.opacity);
        // Kind 3 is the special kind, and the one such row expects mode 15.
        Level level((row.slot & 3) == 3 ? 15 : 7);
        SOCO_composite_routines[row.slot](slot.get(), row.op, 15, &level.active, 0, 1, &s.node, &b.node,
                                          knockout ? &p.node : &b.node, &r.node);
        EXPECT_EQ(r.colour(0), row.want.colour) << row.what;
        EXPECT_EQ(r.opacity(0), row.want.opacity) << row.what;
        EXPECT_EQ(r.node.opaque, row.want_opaque) << row.what;
    }
}

// The source alternates 255 and 0, so a sample landing in the wrong byte would show. Xor with 15
// gives 240 and 15; masking the backdrop with the inverted source gives 0 and 15.
TEST(CompositeRoutines, OpaqueRasterOperationsActOnWholeWords) {
    Slot slot;
    Level level;
    TestNode s(8, 4, 1, false), b(8, 4, 1, false), r(8, 4, 1, false);
    for (uint32_t k = 0; k < 4; ++k) s.set(0, k, k % 2 ? 0 : 255), b.set(0, k, 15);
    const auto fn = routine(false, false, RoutineClass::raster, false, RoutineKind::opaque);
    fn(slot.get(), kRopXorPen, 15, &level.active, 0, 1, &s.node, &b.node, &b.node, &r.node);
    EXPECT_EQ((std::vector<uint32_t>{r.get(0, 0), r.get(0, 1), r.get(0, 2), r.get(0, 3)}),
              (std::vector<uint32_t>{240, 15, 240, 15}));
    fn(slot.get(), kRopMaskNotPen, 15, &level.active, 0, 1, &s.node, &b.node, &b.node, &r.node);
    EXPECT_EQ((std::vector<uint32_t>{r.get(0, 0), r.get(0, 1), r.get(0, 2), r.get(0, 3)}),
              (std::vector<uint32_t>{0, 15, 0, 15}));
    // The flag has to be set even though these nodes carry no opacity sample that could show it.
    EXPECT_TRUE(r.node.opaque);
}

// Over one cell, exactly the pixels whose threshold lies below the source opacity take the operator's side, and
// the line and column wrap with the cell.
TEST(CompositeRoutines, LimitedOpacityDithersByTheCell) {
    Slot slot;
    Level level;
    for (uint32_t bits : {8u, 16u}) {
        const uint32_t max = bits == 8 ? 255 : 65535, size = bits == 8 ? 32 : 64;
        const uint32_t as = bits == 8 ? 124 : 31489;
        const auto fn = routine(bits == 16, false, RoutineClass::arithmetic, false, RoutineKind::limited);
        TestNode s(bits, 3, 1), b(bits, 3, 1), r(bits, 3, static_cast<int32_t>(size));
        s.pixel(0, {max, max, max}, as);
        b.pixel(0, {0, 0, 0}, max / 2);
        s.node.constant_run = b.node.constant_run = true;
        for (int32_t line : {0, 5, static_cast<int32_t>(size) + 5}) {
            // The routine takes its line from the instance and its column from the call, so the
            // line must be stored before each call.
            slot.instance->current_line = line;
            fn(slot.get(), kArithMaximum, 15, &level.active, static_cast<int32_t>(size), static_cast<int32_t>(size),
               &s.node, &b.node, &b.node, &r.node);
            // Both inputs are constant, but the threshold changes from pixel to pixel, so the
            // result may not be flagged constant.
            EXPECT_FALSE(r.node.constant_run);
            for (uint32_t x = 0; x < size; ++x) {
                const uint32_t row = static_cast<uint32_t>(line) % size;
                const uint32_t t = bits == 8 ? SO_limited_op_dither_cell_8x32[row * 32 + x]
                                             : 16u * SO_limited_op_dither_cell_12x64[row * 64 + x];
                // The comparison is strict. Pixels that pass get the full opacity of the opaque
                // side, and the others keep the backdrop's max / 2.
                EXPECT_EQ(r.opacity(static_cast<int32_t>(x)), t < as ? max : max / 2)
                    << bits << " line " << line << " x " << x;
            }
        }
    }
}

// Checks the spread of thresholds. In the 8-bit cell 255 * 4 + 4 = 1024 entries fill 32 by 32, and
// 255 does not occur, so a full opacity exceeds every threshold and an opacity of 0 exceeds none.
TEST(DitherCells, HoldTheStatedValues) {
    std::vector<int> counts(256);
    for (uint8_t v : SO_limited_op_dither_cell_8x32) ++counts[v];
    for (int v = 0; v < 256; ++v) {
        const int want = v == 255 ? 0 : (v == 32 || v == 95 || v == 159 || v == 222) ? 5 : 4;
        EXPECT_EQ(counts[v], want) << v;
    }
    const uint16_t row0[] = {1968, 2416, 992,  3232, 1840, 336,  2848, 560,  1184, 3632, 1680,
                             2736, 944,  2496, 1776, 368,  3136, 2272, 128,  2864, 1328, 3168,
                             176,  3056, 416,  2336, 640,  3328, 464,  2160, 4064, 288};
    // The large cell is built from 32-wide tiles whose low bits differ: in the first row the right
    // tile adds 1, and the tile below adds 8.
    for (int c = 0; c < 32; ++c) {
        EXPECT_EQ(SO_limited_op_dither_cell_12x64[c], row0[c]);
        EXPECT_EQ(SO_limited_op_dither_cell_12x64[c + 32], row0[c] + 1);
        EXPECT_EQ(SO_limited_op_dither_cell_12x64[32 * 64 + c], row0[c] + 8);
    }
    std::vector<int> counts12(4096);
    for (int i = 0; i < 64 * 64; ++i) {
        const uint16_t v = SO_limited_op_dither_cell_12x64[i];
        ++counts12[v];
        // Dropping the low four bits gives the small cell, repeated in both directions, so the two
        // depths dither in the same pattern.
        EXPECT_EQ(v >> 4, SO_limited_op_dither_cell_8x32[(i / 64 % 32) * 32 + i % 32]);
    }
    for (int v = 0; v < 4080; ++v) {
        const int level = v >> 4;
        const bool five = level == 32 || level == 95 || level == 159 || level == 222;
        // A level found four times in the small cell fills its 16 fine values once over the four
        // tiles. One found five times has 20 entries, so its first four fine values occur twice:
        // 4080 + 16 = 4096.
        EXPECT_EQ(counts12[v], five && (v & 15) < 4 ? 2 : 1) << v;
    }
}

// The PDF's non-separable functions in double precision.
struct Rgb {
    double r, g, b;
};
double lum(Rgb c) {
    return 0.3 * c.r + 0.59 * c.g + 0.11 * c.b;
}
// Pulls a colour back into range by scaling it about its luminosity, which therefore stays the
// same. Inputs from [0, 1] spread over at most 1, so a shifted colour cannot pass both ends, and
// at most one of the two corrections applies.
Rgb clip(Rgb c) {
    const double l = lum(c), n = std::min({c.r, c.g, c.b}), x = std::max({c.r, c.g, c.b});
    auto f = [&](double v) {
        if (n < 0) v = l + (v - l) * l / (l - n);
        if (x > 1) v = l + (v - l) * (1 - l) / (x - l);
        return v;
    };
    return {f(c.r), f(c.g), f(c.b)};
}
// An equal shift of all three channels moves the luminosity by exactly d, because the weights add
// up to 1; clip then repairs the range without changing it.
Rgb set_lum(Rgb c, double l) {
    const double d = l - lum(c);
    return clip({c.r + d, c.g + d, c.b + d});
}
// Sorting pointers instead of values lets the results be written back to the channels they came
// from.
Rgb set_sat(Rgb c, double s) {
    double* v[3] = {&c.r, &c.g, &c.b};
    std::sort(v, v + 3, [](double* a, double* b) { return *a < *b; });
    // The middle channel is computed first and the minimum cleared last, since the formula reads
    // the old extremes. For {50, 50, 10} at 100 the middle becomes 40 * 100 / 40 = 100 and the
    // result is {100, 100, 0}. A grey has no spread to divide by and becomes black.
    if (*v[2] > *v[0]) {
        *v[1] = (*v[1] - *v[0]) * s / (*v[2] - *v[0]);
        *v[2] = s;
    } else {
        *v[1] = *v[2] = 0;
    }
    *v[0] = 0;
    return c;
}
double sat(Rgb c) {
    return std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b});
}

TEST(NonSeparable, BlendsMeetThePdfFunctions) {
    std::mt19937 random(3);
    for (uint32_t bits : {8u, 16u}) {
        const double max = bits == 8 ? 255 : 65535;
        std::uniform_int_distribution<uint32_t> value(0, static_cast<uint32_t>(max));
        for (int trial = 0; trial < 20000; ++trial) {
            uint16_t s[4], b[4], out[4];
            for (int k = 0; k < 4; ++k)
                s[k] = static_cast<uint16_t>(value(random)), b[k] = static_cast<uint16_t>(value(random));
            const Rgb cs{s[0] / max, s[1] / max, s[2] / max}, cb{b[0] / max, b[1] / max, b[2] / max};
            for (uint32_t mode = 0; mode < 4; ++mode) {
                Rgb want;
                double target;
                // Next to the wanted colour, each mode notes the luminosity it must end with: the
                // source's for luminosity, the backdrop's for the other three.
                switch (mode) {
                    case kHue: want = set_lum(set_sat(cs, sat(cb)), lum(cb)), target = lum(cb); break;
                    case kSaturation: want = set_lum(set_sat(cb, sat(cs)), lum(cb)), target = lum(cb); break;
                    case kColor: want = set_lum(cs, lum(cb)), target = lum(cb); break;
                    default: want = set_lum(cb, lum(cs)), target = lum(cs); break;
                }
                double got[3];
                if (bits == 8) {
                    uint8_t s8[4], b8[4], o8[4];
                    for (int k = 0; k < 4; ++k) s8[k] = static_cast<uint8_t>(s[k]), b8[k] = static_cast<uint8_t>(b[k]);
                    ASSERT_TRUE(nonseparable_blend<uint8_t>(mode, false, 3, s8, b8, o8));
                    for (int k = 0; k < 3; ++k) got[k] = o8[k];
                } else {
                    ASSERT_TRUE(nonseparable_blend<uint16_t>(mode, false, 3, s, b, out));
                    for (int k = 0; k < 3; ++k) got[k] = out[k];
                }
                const double w[3] = {want.r, want.g, want.b};
                // The bound is 15 units at either depth, so it is far tighter in relative terms at
                // 16 bits.
                for (int k = 0; k < 3; ++k) ASSERT_LE(std::fabs(got[k] - w[k] * max), 15) << bits << " mode " << mode;
                // The luminosity gets a closer bound than the channels, so an error must not shift
                // all channels the same way. The weights are linear and work on whole samples as
                // well as on fractions.
                ASSERT_LE(std::fabs(lum({got[0], got[1], got[2]}) - target * max), 3) << bits << " mode " << mode;
            }
        }
    }
}

// Red already has luminosity 76.5, so asking for 77 changes nothing. Yellow at 200 shifts to about
// {228, 228, -27}, and clipping about 200 brings it to {224, 224, 0}.
TEST(NonSeparable, ClippingAndSaturationExamples) {
    uint8_t a[3] = {255, 0, 0};
    set_lum8(a, 77);
    EXPECT_EQ((std::vector<int>{a[0], a[1], a[2]}), (std::vector<int>{255, 0, 0}));
    uint8_t c[3] = {255, 255, 0};
    set_lum8(c, 200);
    EXPECT_EQ((std::vector<int>{c[0], c[1], c[2]}), (std::vector<int>{224, 224, 0}));
    uint16_t d[3] = {65535, 65535, 0};
    set_lum16(d, 50000);
    EXPECT_EQ((std::vector<int>{d[0], d[1], d[2]}), (std::vector<int>{56179, 56179, 0}));
    uint8_t e[3] = {50, 50, 10};
    set_sat8(e, 100);
    EXPECT_EQ((std::vector<int>{e[0], e[1], e[2]}), (std::vector<int>{100, 100, 0}));
    uint16_t f[3] = {50000, 40000, 0};
    set_sat16(f, 60000);
    EXPECT_EQ((std::vector<int>{f[0], f[1], f[2]}), (std::vector<int>{60000, 48000, 0}));
    // Subtractive luminosity passes max - Lum of the stored source, and takes the source's black.
    uint8_t src[4] = {5, 0, 0, 77}, dst[4] = {0, 0, 0, 9}, out[4];
    ASSERT_TRUE(nonseparable_blend<uint8_t>(kLuminosity, true, 4, src, dst, out));
    EXPECT_EQ(out[3], 77);
    // The stored source has luminosity 0.3 * 5 = 1.5, rounded to 2, and the result must show the
    // same 2 when read back through its complements.
    EXPECT_EQ(255 - luminosity(255 - out[0], 255 - out[1], 255 - out[2]), 2);
    // Modes run from 0 to 3; a number beyond them is refused through the return value.
    EXPECT_FALSE(nonseparable_blend<uint8_t>(4, false, 3, src, dst, out));
}

}  // namespace

namespace {

// Splitting a dithered span anywhere changes no pixel: the threshold follows the column, not the call.
TEST(CompositeRoutines, DitheringIsTheSameHoweverTheSpanIsSplit) {
    Slot slot;
    Level level;
    slot.instance->current_line = 3;
    // All of these are slots of the limited kind, whose low two bits are 1, in both depths and
    // models for separable.
    for (uint32_t index : {9u, 41u, 73u, 105u, 17u, 25u, 89u}) {  // separable, non-separable, arithmetic
        const uint32_t bits = index & 64 ? 16 : 8, max = bits == 8 ? 255 : 65535;
        TestNode s(bits, 3, 1), b(bits, 3, 1), whole(bits, 3, 100), parts(bits, 3, 100);
        s.pixel(0, {max, max / 3, 0}, max / 2);
        b.pixel(0, {max / 5, max, max / 2}, max / 3);
        s.node.constant_run = b.node.constant_run = true;
        // Class 2 is non-separable, whose modes end at 3 and get 1 here; the other classes run
        // operation 3.
        const uint32_t op = (index >> 3 & 3) == 2 ? 1 : 3;
        SOCO_composite_routines[index](slot.get(), op, 15, &level.active, 17, 100, &s.node, &b.node, &b.node,
                                       &whole.node);
        // Pieces of 37, 37 and 26 pixels begin at columns 17, 54 and 91, so none starts on a cell
        // edge, and a routine counting thresholds from the start of its call would differ from the
        // whole span.
        for (int32_t at = 0; at < 100; at += 37) {
            const int32_t n = std::min(37, 100 - at);
            // The copied descriptor still refers to the storage of parts; just its colour pointer
            // is moved on, in whole pixels. Flags that a call sets land in the copy.
            SO_CompositeBufs part = parts.node;
            part.colour.data = parts.storage.data() + static_cast<size_t>(at) * parts.node.bytes_per_pixel;
            SOCO_composite_routines[index](slot.get(), op, 15, &level.active, 17 + at, n, &s.node, &b.node, &b.node,
                                           &part);
        }
        for (int32_t i = 0; i < 100; ++i) {
            ASSERT_EQ(whole.colour(i), parts.colour(i)) << "slot " << index << " pixel " << i;
            ASSERT_EQ(whole.opacity(i), parts.opacity(i)) << "slot " << index << " pixel " << i;
        }
    }
}

TEST(ResultOpacity, SpecialModes) {
    uint8_t s[4] = {10, 20, 30, 100}, b[4] = {11, 21, 31, 101}, r[4] = {1, 2, 3, 4};
    // The colours differ by one in each channel throughout. Raising the source opacity from 100 to
    // the backdrop's 101 is what turns the result from 0 to 255 in mode 10.
    process_opacity_special_additive_8(1, 3, 10, s, b, r);
    EXPECT_EQ(r[3], 0);
    s[3] = 101;
    process_opacity_special_additive_8(1, 3, 10, s, b, r);
    EXPECT_EQ(r[3], 255);
    uint8_t transparent[4] = {9, 9, 9, 0};
    process_opacity_special_additive_8(1, 3, 12, transparent, b, r);
    EXPECT_EQ(r[3], 101) << "no difference is below an opacity of 0";
    uint8_t white[4] = {255, 255, 255, 77};
    // In mode 8 a pure white source gives way to the whole backdrop pixel, opacity included. One
    // channel at 254 is enough to stop that, and the result then has the source's opacity, 77.
    process_opacity_special_additive_8(1, 3, 8, white, b, r);
    EXPECT_EQ((std::vector<int>{r[0], r[1], r[2], r[3]}), (std::vector<int>{11, 21, 31, 101}));
    uint8_t near_white[4] = {255, 255, 254, 77};
    process_opacity_special_additive_8(1, 3, 8, near_white, b, r);
    EXPECT_EQ(r[3], 77);
    // A value that occurs in neither input, so an unwanted write would be seen.
    r[3] = 42;
    process_opacity_special_additive_8(1, 3, 5, near_white, b, r);
    EXPECT_EQ(r[3], 42) << "modes below 8 leave the opacity";
    // Subtractive mode 11 makes the source additive with its black and leaves black out of the sum.
    uint8_t cmyk_s[8] = {0, 0, 0, 0, 0, 0, 0, 255}, cmyk_b[8] = {100, 100, 100, 200, 0, 0, 0, 255}, out[8] = {};
    // With four colour samples the opacity is the last of eight bytes, hence out[7]. The sum is
    // 300 and must stop at 255 instead of wrapping to 44.
    process_opacity_special_subtractive_8(2, 4, 11, cmyk_s, cmyk_b, out);
    EXPECT_EQ(out[7], 255) << "three full terms of 100 sum past the maximum";
}

}  // namespace

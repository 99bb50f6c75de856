// The microcode interpreter on the builder's programs and on hand-built ones.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "display_list/levels.h"
#include "renderer/compositing/channel_math.h"
#include "renderer/compositing/span_compositor.h"
#include "test_nodes.h"

namespace {

using velk::compositing::Math8;
using velk::compositing::testing::TestNode;

// The programs the builder copies into a list that needs them.
SOCO_GpcMicrocode builder_block() {
    SOCO_GpcMicrocode block{};
    const uint32_t programs[6][8] = {
        {0x00C44450, 0x42908E38, 0x00206FE0, 0x00000010},
        {0x00A44450, 0x6FE04010, 0x00100020},
        {0x88C85908, 0x9B28C950, 0x5D4842A0, 0xD9688CF8, 0x46684230, 0xD8E88D78, 0x46684230, 0x00000020},
        {0x00644448, 0x00100008},
        {0x000000A1, 0x62107808, 0x8CF86A08, 0xC230D968, 0x5EE04D78, 0x0030CE78},
        {0x0000FFFF},
    };
    for (int p = 0; p < 6; ++p) {
        for (int w = 0; w < 8; ++w) block.programs[p][w] = programs[p][w];
    }
    return block;
}

// The pointers lead to this object's own members, level to object and object to block, so a copy
// would still point into the original. A test can rewrite block or object after construction and
// the next run sees it.
struct Gpc {
    SOCO_GpcMicrocode block = builder_block();
    VELK_ObjectLevel object{};
    SO_ActiveLevel level{};
    Gpc() {
        object.head.kind = velk::LevelKind::object;
        object.operator_type = velk::OperatorType::microcode;
        object.microcode = &block;
        // Bit 3 stays clear, so the programs work on premultiplied colour; the hand-built ones
        // below set it for straight colour.
        object.region_mask = 7;
        level.level = &object;
    }
    void run(uint32_t op, int32_t count, TestNode& s, TestNode& b, TestNode& r) {
        SOCO_composite_gpc(nullptr, op, 15, &level, 0, count, &s.node, &b.node, &b.node, &r.node);
    }
};

uint32_t saturate(uint32_t v) {
    return v > 255 ? 255 : v;
}

// Programs 2 and 4 on every kind of opacity, against their formulas on premultiplied colour.
TEST(Microcode, BuilderProgramsEqualTheirFormulas) {
    Gpc gpc;
    std::mt19937 random(11);
    std::uniform_int_distribution<uint32_t> byte(0, 255);
    constexpr int32_t kCount = 2000;
    TestNode s(8, 3, kCount), b(8, 3, kCount), r2(8, 3, kCount), r4(8, 3, kCount);
    for (int32_t i = 0; i < kCount; ++i) {
        const uint32_t ends[] = {0, 255, byte(random)};
        s.pixel(i, {byte(random), i % 7 ? byte(random) : 0, byte(random)}, ends[i % 3]);
        // The source changes its kind of opacity at each pixel and the backdrop every third, so
        // nine neighbours cover all nine pairings: at i = 5 the source's is random and the
        // backdrop's 255.
        b.pixel(i, {byte(random), byte(random), byte(random)}, ends[(i / 3) % 3]);
    }
    gpc.run(2, kCount, s, b, r2);
    gpc.run(4, kCount, s, b, r4);
    for (int32_t i = 0; i < kCount; ++i) {
        const uint32_t as = s.opacity(i), ab = b.opacity(i);
        const uint32_t opacity4 = 255 - Math8::mul(255 - as, 255 - ab);
        EXPECT_EQ(r2.opacity(i), 255u) << i;
        EXPECT_EQ(r4.opacity(i), opacity4) << i;
        for (uint32_t k = 0; k < 3; ++k) {
            const uint32_t sc = Math8::mul(s.get(i, k), as), bc = Math8::mul(b.get(i, k), ab);
            // The terms are both set, both clear within their coverage, the backdrop where the
            // source leaves it uncovered, and the reverse. None is negative, so clamping after
            // each addition equals one clamp at the end.
            const uint32_t two = saturate(
                saturate(saturate(Math8::mul(sc, bc) + Math8::mul(as - sc, ab - bc)) + Math8::mul(255 - as, bc)) +
                Math8::mul(255 - ab, sc));
            EXPECT_EQ(r2.get(i, k), Math8::div(255, two)) << "program 2, pixel " << i << " channel " << k;
            // A zero source sample gives way to the backdrop's, which is then added again through
            // the source's transparency: as 0 and bc 100 make 100 + 100 = 200.
            const uint32_t four = saturate((sc != 0 ? sc : bc) + Math8::mul(255 - as, bc));
            EXPECT_EQ(r4.get(i, k), Math8::div(opacity4, four)) << "program 4, pixel " << i << " channel " << k;
        }
    }
}

TEST(Microcode, FlatteningAndSourceWherePresent) {
    Gpc gpc;
    TestNode s(8, 3, 2), b(8, 3, 2), r(8, 3, 2);
    b.pixel(0, {200, 100, 0}, 128);
    b.pixel(1, {1, 2, 3}, 0);
    gpc.run(0, 2, s, b, r);
    // Over white a sample becomes its share plus 255 - 128 = 127: 200 gives 100 + 127 and 100
    // gives 50 + 127.
    EXPECT_EQ(r.colour(0), (std::vector<uint32_t>{227, 177, 127}));
    EXPECT_EQ(r.opacity(0), 255u);
    EXPECT_EQ(r.colour(1), (std::vector<uint32_t>{1, 2, 3})) << "a transparent pixel is copied";
    // At 16 bits and in a subtractive node, flattening follows the node's own layout and model.
    TestNode s16(16, 4, 1), b16(16, 4, 1, true, 0, 1), r16(16, 4, 1);
    b16.pixel(0, {65535, 0, 32768, 0}, 32768);
    gpc.run(1, 1, s16, b16, r16);
    // White is 0 in this model, so flattening only scales by the opacity: 32768 at half opacity
    // becomes 16384.
    EXPECT_EQ(r16.colour(0), (std::vector<uint32_t>{32768, 0, 16384, 0}));
    EXPECT_EQ(r16.opacity(0), 65535u);

    TestNode src(8, 3, 1), back(8, 3, 3), out(8, 3, 3);
    src.pixel(0, {9, 9, 9}, 0);
    // The source holds a single pixel, so without this flag a run of three would read past it.
    src.node.constant_run = true;
    for (int32_t i = 0; i < 3; ++i) back.pixel(i, {1u + i, 2, 3}, 50);
    gpc.run(3, 3, src, back, out);
    EXPECT_EQ(out.colour(2), (std::vector<uint32_t>{3, 2, 3}));
}

// Hand-built programs for the instructions the builder's programs leave out.
TEST(Microcode, ImmediatesAndCountedBranches) {
    Gpc gpc;
    gpc.object.region_mask = 8;  // straight colour in and out
    auto program = [&](std::vector<uint16_t> halves) {
        // Clearing all 32 bytes keeps the tail of a longer earlier program from surviving behind a
        // shorter one; at most 16 half-words fit.
        std::memset(gpc.block.programs[2], 0, 32);
        std::memcpy(gpc.block.programs[2], halves.data(), halves.size() * 2);
    };
    // The low three bits stay 0 for this kind of instruction. Arguments are not masked, so one too
    // large spills into the next field. For example, alu(4, 3, 0, 1) is 32 + 384 + 16384 = 0x41A0.
    auto alu = [](uint32_t a, uint32_t b, uint32_t op, uint32_t dest, bool broadcast_a = false) {
        return static_cast<uint16_t>(a << 3 | (broadcast_a ? 1u : 0u) << 6 | b << 7 | op << 11 | dest << 14);
    };
    TestNode s(8, 3, 1), b(8, 3, 1), r(8, 3, 1);
    // Width 4, value 0xF into every channel of the constant register: 0xF0; the result is the constant.
    const uint16_t immediate = static_cast<uint16_t>(2 | 2 << 3 | 31 << 6 | 0xF << 12);
    program({immediate, alu(3, 0, 5, 0)});
    gpc.run(2, 1, s, b, r);
    EXPECT_EQ(r.colour(0), (std::vector<uint32_t>{0xF0, 0xF0, 0xF0}));
    EXPECT_EQ(r.opacity(0), 0xF0u);
    // Width 1, value 1: 0x80.
    program({static_cast<uint16_t>(2 | 0 << 3 | 1 << 6 | 1 << 12), alu(3, 0, 5, 0)});
    gpc.run(2, 1, s, b, r);
    // The mask field is 1 here instead of 31, so only the first channel is checked.
    EXPECT_EQ(r.get(0, 0), 0x80u);
    // Loop counter 3: a counted branch back to the add is taken three times, so temporary 1 gets 4 x 16.
    const uint16_t counter = static_cast<uint16_t>(2 | 2 << 3 | 0 << 6 | 3 << 12);
    const uint16_t sixteen = static_cast<uint16_t>(2 | 2 << 3 | 31 << 6 | 1 << 12);  // 0x10 everywhere
    const uint16_t add = alu(4, 3, 0, 1);                                            // t1 += constant
    const uint16_t branch = static_cast<uint16_t>(7 | 1 << 4 | 2 << 5);              // to the third half-word
    // The branch target counts half-words from 0, so it names the add only while exactly two
    // instructions stand before it.
    program({counter, sixteen, add, branch, alu(4, 0, 5, 0)});
    gpc.run(2, 1, s, b, r);
    EXPECT_EQ(r.get(0, 0), 64u);
}

TEST(Microcode, PremultiplyRounds) {
    TestNode n(8, 4, 2);
    n.pixel(0, {255, 128, 1, 0}, 128);
    n.pixel(1, {255, 255, 255, 255}, 0);
    soco_gpc_premul(&n.node, 2);
    // The sample 1 shows the rounding: 128 / 255 is just over a half and gives 1, where truncation
    // would give 0.
    EXPECT_EQ(n.colour(0), (std::vector<uint32_t>{128, 64, 1, 0}));
    EXPECT_EQ(n.colour(1), (std::vector<uint32_t>{0, 0, 0, 0}));
}

}  // namespace

// The tag and digital-registration handlers, on one-pixel nodes.
#include "renderer/compositing/attributes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "display_list/levels.h"
#include "test_nodes.h"

namespace {

using velk::compositing::testing::TestNode;

// The smallest renderer state a handler call needs here. The ticket, the object level and the
// active level sit inside the fixture while the instance and the level point back at them, so a
// copied or moved fixture would leave those pointers aimed at the old one; pass it by reference.
struct Fixture {
    std::unique_ptr<SO_Inst> instance = std::make_unique<SO_Inst>();
    SO_RenderTicket ticket{};
    VELK_ObjectLevel object{};
    SO_ActiveLevel level{};
    // The white attribute is the tag value that counts as neutral: with 0, a pixel below tagged 0
    // is neutral, and with 5, one tagged 5.
    Fixture(uint8_t white, bool subtractive_output = false) {
        ticket.white_attribute = white;
        instance->ticket = &ticket;
        instance->subtractive_output = subtractive_output;
        // Handlers are handed a slot and a level but no instance, so this back pointer is their
        // way from the slot to the ticket.
        instance->slot.instance = instance.get();
        object.head.kind = velk::LevelKind::object;
        level.level = &object;
        level.format.bits = 8;
        level.format.channels = 3;
        level.format.opacity = true;
    }
    SO_RenderSlot* slot() { return &instance->slot; }
};

// Runs a binary handler on fresh one-pixel nodes and returns the resulting tag. Only the fixture
// carries over from one call to the next.
uint8_t tag_of(SOCO_AttrCompositeFn fn, Fixture& f, uint32_t op, std::vector<uint32_t> source_pixel, uint8_t src,
               uint8_t prev, uint32_t channels = 3, bool opacity = true) {
    TestNode s(8, channels, 1, opacity), p(8, channels, 1, opacity), r(8, channels, 1, opacity);
    // With opacity false a fourth value still lands in the pixel, as padding, which is what the
    // padding test relies on.
    for (uint32_t k = 0; k < source_pixel.size(); ++k) s.set(0, k, source_pixel[k]);
    s.tags()[0] = src;
    p.tags()[0] = prev;
    // Marks the single tag bytes and the source pixel as standing for the whole run.
    s.node.tag_constant = p.node.tag_constant = s.node.constant_run = true;
    fn(f.slot(), op, 15, &f.level, 0, 1, &s.node, &p.node, nullptr, &r.node);
    // Constant tags on both inputs must give a constant result, which also makes byte 0 the whole
    // answer.
    EXPECT_TRUE(r.node.tag_constant);
    return r.tags()[0];
}

TEST(Attributes, ModesOnOneByte) {
    Fixture f(0);
    struct Row {
        const char* what;
        int mode;
        uint32_t op;
        bool blend;
        std::vector<uint32_t> pixel;
        uint8_t src, prev, want;
        bool subtractive_output = false;
    };
    // The white attribute is 0 here, so only the last row has a neutral tag below. The raster row
    // is an exclusive or, 0x0F ^ 0x3C = 0x33; the blend row ands the same bytes, 0x0F & 0x3C =
    // 0x0C.
    const Row rows[] = {
        {"value takes the source over 0xFF", 1, 13, false, {0, 0, 0, 255}, 7, 0xFF, 7},
        {"value keeps equal tags", 1, 13, false, {0, 0, 0, 255}, 7, 7, 7},
        {"value clears different tags", 1, 13, false, {0, 0, 0, 255}, 9, 7, 0},
        {"rop applies the raster operation", 2, 7, false, {0, 0, 0, 255}, 0x0F, 0x3C, 0x33},
        {"rop of a blend level ands", 2, 7, true, {0, 0, 0, 255}, 0x0F, 0x3C, 0x0C},
        {"halvex: maskpen over white follows below", 3, 9, false, {255, 255, 255, 255}, 9, 5, 5},
        {"halvex: maskpen over near white keeps the source", 3, 9, false, {255, 255, 254, 255}, 9, 5, 9},
        {"halvex: mergepen over opaque black is not all zeros", 3, 15, false, {0, 0, 0, 255}, 9, 5, 9},
        {"mode 4: opaque black is model black", 4, 15, false, {0, 0, 0, 255}, 9, 5, 5},
        {"mode 4: a transparent source keeps below even for copypen", 4, 13, false, {1, 2, 3, 0}, 9, 5, 5},
        {"halvex: not, below neutral, a source that is not white", 3, 6, false, {1, 2, 3, 255}, 9, 0, 9},
    };
    // The operator type is set anew for each row because the fixture is shared and the handler
    // reads it through the level.
    for (const Row& row : rows) {
        f.object.operator_type = row.blend ? velk::OperatorType::separable_blend : velk::OperatorType::raster;
        EXPECT_EQ(tag_of(SOCO_composite_attr[row.mode], f, row.op, row.pixel, row.src, row.prev), row.want) << row.what;
    }
    EXPECT_EQ(SOCO_composite_attr[5], nullptr);
}

// Padding never enters a pixel test: an RGB pixel without opacity is white whatever its fourth byte holds.
TEST(Attributes, PixelTestsLeavePaddingOut) {
    Fixture f(0);
    f.object.operator_type = velk::OperatorType::raster;
    for (uint32_t padding : {0u, 0x5Au, 0xFFu}) {
        // Were the padding tested, 0 or 0x5A would make the source count as not white and its tag
        // 9 would come out instead of 5.
        EXPECT_EQ(tag_of(SOCO_composite_attr[3], f, 9, {255, 255, 255, padding}, 9, 5, 3, false), 5) << padding;
    }
}

// One-pixel operands for the ternary handlers. The low and high nodes are only marked constant; no
// pixel or tag is put in them here.
struct Rop3Nodes {
    TestNode s{8, 3, 1}, pattern{8, 3, 1}, p{8, 3, 1}, low{8, 3, 1}, high{8, 3, 1}, r{8, 3, 1};
    // Both pixel vectors must hold at least four values, since the loop indexes them without
    // looking at their size.
    Rop3Nodes(std::vector<uint32_t> source, std::vector<uint32_t> pattern_pixel, uint8_t src, uint8_t prev,
              uint8_t pattern_tag = 0) {
        for (uint32_t k = 0; k < 4; ++k) s.set(0, k, source[k]), pattern.set(0, k, pattern_pixel[k]);
        for (TestNode* n : {&s, &pattern, &p, &low, &high}) n->node.constant_run = n->node.tag_constant = true;
        s.tags()[0] = src;
        p.tags()[0] = prev;
        pattern.tags()[0] = pattern_tag;
    }
    uint8_t run(SOCO_AttrRop3CompositeFn fn, Fixture& f, uint32_t code) {
        // The result's constant flag isn't checked, as byte 0 is the right one for a single pixel
        // either way.
        fn(f.slot(), code, &f.level, 0, 1, &s.node, &pattern.node, &p.node, &low.node, &high.node, &r.node);
        return r.tags()[0];
    }
};

TEST(Attributes, TernaryCodes) {
    Fixture f(0);
    f.object.head.kind = velk::LevelKind::rop3;
    const std::vector<uint32_t> white{255, 255, 255, 255}, grey{9, 9, 9, 255};
    // Pattern copy: both halves of either nibble ignore the destination.
    EXPECT_EQ(Rop3Nodes(grey, grey, 9, 5).run(SOCO_composite_attr_rop3[3], f, 0xF0), 9);
    // Destination: below, or the source where below is neutral; mode 4 always below.
    EXPECT_EQ(Rop3Nodes(grey, grey, 9, 5).run(SOCO_composite_attr_rop3[3], f, 0xAA), 5);
    EXPECT_EQ(Rop3Nodes(grey, grey, 9, 0).run(SOCO_composite_attr_rop3[3], f, 0xAA), 9);
    EXPECT_EQ(Rop3Nodes(grey, grey, 9, 0).run(SOCO_composite_attr_rop3[4], f, 0xAA), 0);
    // 0xB8 under a white pattern: nibble 11, whose source-one half depends on the destination.
    EXPECT_EQ(Rop3Nodes(white, white, 9, 5).run(SOCO_composite_attr_rop3[3], f, 0xB8), 5);
    EXPECT_EQ(Rop3Nodes(grey, white, 9, 5).run(SOCO_composite_attr_rop3[3], f, 0xB8), 9);
    // Mode 2 runs each half as a binary operation and merges under the pattern's tag.
    f.instance->attribute_handler = SOCO_composite_attr[2];
    // In 0xF0 the pattern-one nibble is 15 and the other is 0, so the halves come to 0xFF and
    // 0x00; merged under the tag 0x3C they give (0xFF & 0x3C) | (0x00 & 0xC3) = 0x3C.
    EXPECT_EQ(Rop3Nodes(grey, grey, 9, 5, 0x3C).run(SOCO_composite_attr_rop3[2], f, 0xF0), 0x3C);
    // The 0xAC handler compares the pattern's colour and opacity with all ones, never its padding.
    EXPECT_EQ(Rop3Nodes(grey, white, 9, 5).run(&SOCO_cmpst_attr_rop3_AC_halvex_transp_dest, f, 0xAC), 5);
    // 0xAC takes the destination where the pattern is one (nibble 0xA) and the source where it is
    // zero (nibble 0xC): a white pattern therefore yields 5, and a grey one the source's 9.
    EXPECT_EQ(Rop3Nodes(grey, grey, 9, 5).run(&SOCO_cmpst_attr_rop3_AC_halvex_transp_dest, f, 0xAC), 9);
}

// Where both planes hold one and the same byte the pixel tests are skipped: every handler that tests pixels must
// give the bytes it gives when the source plane holds its byte pixel by pixel, which takes the tests; and so must
// planes of two bytes.
TEST(Attributes, OneByteOnBothPlanesMatchesThePixelByPixelRoad) {
    // A fixed seed gives the same pixels on every run, so a failure can be repeated.
    std::mt19937 random(28);
    constexpr int32_t kCount = 24;
    struct Handler {
        const char* name;
        SOCO_AttrCompositeFn fn;
        bool digireg;
    };
    const Handler handlers[] = {{"halvex", SOCO_composite_attr[3], false},
                                {"halvex, transparent destination", SOCO_composite_attr[4], false},
                                {"digireg", &SOCO_cmpst_digireg_attr, true}};
    for (const Handler& handler : handlers)
        for (uint32_t op = 1; op <= 16; ++op)
            for (bool blend : {false, true})
                for (const auto& [byte, below] : {std::pair<uint8_t, uint8_t>{0, 0}, {5, 5}, {5, 0}, {0, 5}}) {
                    SCOPED_TRACE(testing::Message()
                                 << handler.name << ", op " << op << ", bytes " << int(byte) << " over " << int(below));
                    // With 5 as the white attribute, the byte pairs cover equal and different
                    // tags, each over a neutral and a non-neutral tag below.
                    Fixture f(5);
                    f.object.operator_type = blend ? velk::OperatorType::separable_blend : velk::OperatorType::raster;
                    TestNode s(8, 3, kCount), p(8, 3, kCount), one(8, 3, kCount), each(8, 3, kCount);
                    for (int32_t i = 0; i < kCount; ++i) {
                        // Evenly random colours would be white about once in 16.7 million pixels,
                        // so the special kinds are drawn on purpose, a quarter of the time each.
                        const uint32_t kind = random() % 4;  // white, black, transparent or any pixel
                        for (uint32_t k = 0; k < 3; ++k)
                            s.set(i, k, kind == 0 ? 255 : kind == 1 ? 0 : uint32_t(random() % 256));
                        s.set(i, 3, kind == 2 ? 0 : 255);
                    }
                    const auto plane = [&](TestNode& n) { return handler.digireg ? n.digireg() : n.tags(); };
                    const auto set_constant = [&](TestNode& n, bool constant) {
                        (handler.digireg ? n.node.digireg_constant : n.node.tag_constant) = constant;
                    };
                    plane(p)[0] = below;
                    set_constant(p, true);
                    plane(s)[0] = byte;
                    set_constant(s, true);
                    handler.fn(f.slot(), op, 15, &f.level, 0, kCount, &s.node, &p.node, nullptr, &one.node);
                    // The plane must be filled before its flag is cleared: until now only byte 0
                    // was set, and the second call reads a byte for each pixel.
                    std::fill(plane(s), plane(s) + kCount, byte);
                    set_constant(s, false);
                    handler.fn(f.slot(), op, 15, &f.level, 0, kCount, &s.node, &p.node, nullptr, &each.node);
                    // Either call may report its result as constant, in which case only byte 0
                    // counts. Choosing the index by each node's own flag compares the tags meant,
                    // not how they are stored.
                    const bool one_constant = handler.digireg ? one.node.digireg_constant : one.node.tag_constant;
                    const bool each_constant = handler.digireg ? each.node.digireg_constant : each.node.tag_constant;
                    for (int32_t i = 0; i < kCount; ++i)
                        ASSERT_EQ(plane(one)[one_constant ? 0 : i], plane(each)[each_constant ? 0 : i]) << i;
                }
}

}  // namespace

/*
 * Drives the code that turns paint operators into chains of levels, and checks the chains, the
 * edges that carry them and the counters they leave. Most tests build a LevelFixture, paint a box
 * through KWLG_add_levels, and walk the returned state's linked levels, either field by field or
 * by evaluating them as truth tables. Clips and groups keep state in the level instance between
 * calls, so those tests also check that slots, depth and nesting return to where they should.
 * Groups must be started before they are finished, innermost first. Further tests cover the region
 * lists used to tell whether boxes meet, and failed allocations, which must leave a recorded
 * cause.
 */
#include "builder/kwet/edge_fixture.h"
#include "builder/kwlg/level_internals.h"
#include "builder/kwlg/operators.h"
#include "builder/memory/types.h"
#include "revorav/path_fixtures.h"

#include <revorav/colour.h>
#include <revorav/operand.h>

#include <algorithm>
#include <vector>

namespace {

using namespace velk;
using namespace velk::levels;

// Tags travel in digireg_code, which a level's own copy of a handle keeps. The handles' addresses
// could not tell source from pattern, since levels copy them, and both handles point at the same
// flat fill.
constexpr uint32_t kSourceTag = 1;
constexpr uint32_t kPatternTag = 2;

// Adds a level instance to the edge fixture, with an opaque constant source and pattern ready to
// paint with. The instance works through `owner`, which belongs to the base, so it is made after
// the base and deleted before it.
struct LevelFixture : test::EdgeFixture {
    KWLG_Instance levels_instance{};
    VELK_FlatFill flat{};
    VELK_FillHandle source{};
    VELK_FillHandle pattern{};

    LevelFixture() {
        // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a
        // constructor.
        EXPECT_TRUE(KWLG_new(&owner, 1, &levels_instance));
        owner.levels = &levels_instance;
        flat.head.type = FillType::flat;
        for (VELK_FillHandle* h : {&source, &pattern}) {
            h->kind = FillKind::object;
            h->object = &flat.head;
            h->opaque = 1;
            h->constant = 1;
        }
        source.digireg_code = kSourceTag;
        pattern.digireg_code = kPatternTag;
    }
    ~LevelFixture() { KWLG_delete(&levels_instance); }

    // Paints without clips or a matrix. Null means that the paint was refused or failed, with the
    // reason in `errors`; a state with an empty chain is still a success. `second` is the pattern
    // in the ROP3 tests and `third` the mask, while `fill` replaces the fixture's source.
    KWLG_LevelState* paint(const VYM_Operator& op, GGO_Box box, VELK_FillHandle* second = nullptr,
                           VELK_FillHandle* third = nullptr, VELK_FillHandle* fill = nullptr) {
        KWLG_LevelState* state = nullptr;
        if (!KWLG_add_levels(&levels_instance, fill ? fill : &source, second, third, nullptr, &op, box, nullptr, 1, 0,
                             0, 0, 0, nullptr, &state)) {
            return nullptr;
        }
        return state;
    }

    // Follows `next` from the head, in the order in which the levels apply. It treats each entry
    // as an object level, ROP3 levels included, so it is not meant for the chain of a clip level.
    static std::vector<VELK_ObjectLevel*> chain(const KWLG_LevelState* state) {
        std::vector<VELK_ObjectLevel*> levels;
        for (VELK_Level* l = state->ref.first; l; l = l->next) levels.push_back(as_object_level(l));
        return levels;
    }
};

// The 8-bit code is itself the truth table: the bit at 4p + 2s + d is the result. 0xCC has bits 2,
// 3, 6 and 7 set, those where s is 1, so it copies the source.
VYM_Operator rop3(uint8_t code) {
    VYM_Operator op{};
    op.type = VYM_OPERATOR_ROP3;
    op.code = code;
    return op;
}

bool bit(uint32_t table, uint32_t index) {
    return (table >> index) & 1;
}

// What a chain of raster levels leaves at one pixel of pattern p, source s and destination d.
bool evaluate(const std::vector<VELK_ObjectLevel*>& chain, bool p, bool s, bool d) {
    // The levels run in order and each one's result is the destination of the next. Groups are not
    // modelled: push and pop levels would be evaluated as plain ones, so this serves chains
    // without them.
    for (const VELK_ObjectLevel* level : chain) {
        if (level->head.kind == LevelKind::rop3) {
            d = bit(level->rop3, 4 * p + 2 * s + d);
            continue;
        }
        EXPECT_EQ(level->operator_type, OperatorType::raster);
        // A level without a fill, or with a fill other than the tagged pattern, counts as painting
        // the source.
        const bool pen = level->fill && level->fill->digireg_code == kPatternTag ? p : s;
        // ROP2 r: bit (2 pen + d) of r - 1.
        d = bit(level->op - 1u, 2 * pen + d);
    }
    return d;
}

TEST(Rop3, EveryCodeComputesItsTruthTable) {
    // A fresh fixture for each code keeps the levels and recent entries of one code from
    // influencing the next.
    for (uint32_t code = 0; code < 256; ++code) {
        LevelFixture f;
        KWLG_LevelState* state = f.paint(rop3(static_cast<uint8_t>(code)), {0, 0, 10, 10}, &f.pattern);
        ASSERT_NE(state, nullptr);
        const auto levels = LevelFixture::chain(state);
        ASSERT_FALSE(levels.empty());
        for (uint32_t i = 0; i < 8; ++i) {
            // The masks 4, 2 and 1 pick p, s and d out of the index and convert to bool. At i = 5
            // the inputs are p = 1, s = 0, d = 1, and the chain must yield bit 5 of the code.
            EXPECT_EQ(evaluate(levels, i & 4, i & 2, i & 1), bit(code, i)) << "ROP3 " << code << " at " << i;
        }
    }
}

TEST(Rop3, SimplifiedCodesKeepTheirResultsForConstantOperands) {
    for (uint32_t c = 0; c < 256; ++c) {
        for (uint32_t s = 0; s < 2; ++s) {
            for (uint32_t d = 0; d < 2; ++d) {
                // A simplified code only has to agree where its constant operand holds. With a
                // black pattern p is 0, so bits 0 to 3 count; with a white one, bits 4 to 7.
                EXPECT_EQ(bit(kRop3Tables.black_pattern[c], 2 * s + d), bit(c, 2 * s + d)) << c;
                EXPECT_EQ(bit(kRop3Tables.white_pattern[c], 4 + 2 * s + d), bit(c, 4 + 2 * s + d)) << c;
            }
        }
        for (uint32_t p = 0; p < 2; ++p) {
            for (uint32_t d = 0; d < 2; ++d) {
                // A black source leaves the bits with s = 0, which are 0, 1, 4 and 5; a white
                // source leaves 2, 3, 6 and 7.
                EXPECT_EQ(bit(kRop3Tables.black_source[c], 4 * p + d), bit(c, 4 * p + d)) << c;
                EXPECT_EQ(bit(kRop3Tables.white_source[c], 4 * p + 2 + d), bit(c, 4 * p + 2 + d)) << c;
            }
        }
    }
    // With p = 1 only the upper half of 0xF3 matters, and it is all ones. 0xF0 has the same upper
    // half and is the pattern alone, so source and destination drop out.
    EXPECT_EQ(kRop3Tables.white_pattern[0xF3], 0xF0);
    // The lower half of 0xB8 is 8, source and destination. 0x88 repeats that in both halves, so
    // the pattern is no longer needed.
    EXPECT_EQ(kRop3Tables.black_pattern[0xB8], 0x88);
}

TEST(Operators, BlendAndArithmeticCodesReachTheRendererAsThemselves) {
    struct Family {
        uint32_t type;
        uint16_t first_code;
        uint32_t software_type;
    };
    // Blend codes are tried from 1 and arithmetic codes from 0, both up to 11. The last member is
    // the type that the software renderer is expected to see.
    for (const Family& family : {Family{VYM_OPERATOR_BLEND, 1, 4}, Family{VYM_OPERATOR_ARITHMETIC, 0, 6}}) {
        for (uint16_t code = family.first_code; code <= 11; ++code) {
            // A blend's difference is the arithmetic operation of the same value.
            if (family.type == VYM_OPERATOR_BLEND && code == 5) continue;
            SCOPED_TRACE(testing::Message() << "type " << family.type << " code " << code);
            VYM_Operator op{};
            op.type = family.type;
            op.code = code;
            // The operator takes two steps: first to a family and a code within it, then from that
            // pair to the renderer's type and operation. The test holds the ends together, so a
            // change to the numbering in between must be made on both sides.
            const FamilyCode mapped = map_complex_operator(op, false, false);
            const SoftwareOperator sw = op_from_lco(false, mapped.family, mapped.code);
            EXPECT_EQ(sw.op, code);
            EXPECT_EQ(sw.type, family.software_type);
        }
    }
    VYM_Operator root{};
    root.type = VYM_OPERATOR_ARITHMETIC;
    root.code = VYM_ARITHMETIC_BACKDROP_ROOT;
    // The second argument is what differs from the software calls above; with it set, this
    // operation has no mapping and the caller must check `supported`.
    EXPECT_FALSE(map_complex_operator(root, true, false).supported) << "the raster hardware has no square root";
}

TEST(Operators, NeedsTheDestination) {
    VYM_Operator op{};
    op.type = VYM_OPERATOR_ROP2;
    op.code = VYM_ROP2_COPY;
    EXPECT_FALSE(operator_needs_destination(op));
    op = rop3(0xCC);
    // 0xCC gives the same result for d = 0 and d = 1 at every p and s, so the destination is not
    // read.
    EXPECT_FALSE(operator_needs_destination(op));
    // The code still ignores the destination, but the option alone is enough to require it.
    op.option = 1;
    EXPECT_TRUE(operator_needs_destination(op));
    // With both flags set, NOT_NEEDED must not win over NEEDED and the option that is still set.
    op.destination_flags = VYM_DESTINATION_NEEDED | VYM_DESTINATION_NOT_NEEDED;
    EXPECT_TRUE(operator_needs_destination(op));
}

// Two paints in one fixture, the second far from the first so that the boxes do not meet. The copy
// needs nothing from below and may write straight to the output; source-in depends on what is
// already there, so its level is marked for the overlap region and keeps direct output off.
TEST(PlainPainting, AnOpaqueCopyWritesDirectlyAndSourceInDoesNot) {
    LevelFixture f;
    VYM_Operator copy{};
    copy.type = VYM_OPERATOR_ROP2;
    copy.code = VYM_ROP2_COPY;
    KWLG_LevelState* state = f.paint(copy, {0, 0, 10, 10});
    ASSERT_NE(state, nullptr);
    auto levels = LevelFixture::chain(state);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0]->state.direct_output, 1);
    EXPECT_EQ(levels[0]->needs_backdrop, 0);
    EXPECT_NE(levels[0]->fill, &f.source) << "a level keeps its own copy of the handle";
    EXPECT_EQ(levels[0]->fill->object, &f.flat.head);

    VYM_Operator source_in{};
    source_in.type = VYM_OPERATOR_COMPOSITE;
    source_in.code = VYM_COMPOSITE_SOURCE_IN;
    state = f.paint(source_in, {100, 100, 110, 110});
    ASSERT_NE(state, nullptr);
    levels = LevelFixture::chain(state);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0]->region_mask, kRegionOverlap);
    EXPECT_EQ(levels[0]->state.direct_output, 0);
}

// Levels can be shared when operator and fills match and the new box does not meet anything
// painted since. Sharing across an overlap would lose the painting order, so an overlapping box
// gets levels of its own.
TEST(PlainPainting, NeighboursShareLevelsAndOverlapsDoNot) {
    LevelFixture f;
    VYM_Operator copy{};
    copy.type = VYM_OPERATOR_ROP2;
    copy.code = VYM_ROP2_COPY;
    KWLG_LevelState* first = f.paint(copy, {0, 0, 10, 10});
    // There is a gap from x = 10 to 20, so the box joins the first state and the level count stays
    // at 1.
    KWLG_LevelState* beside = f.paint(copy, {20, 0, 30, 10});
    EXPECT_EQ(beside, first);
    EXPECT_EQ(f.list.statistics.levels, 1u);
    // This box runs from x = 5 to 25 and meets both earlier boxes.
    KWLG_LevelState* over = f.paint(copy, {5, 5, 25, 8});
    EXPECT_NE(over, first);
    EXPECT_EQ(f.list.statistics.levels, 2u);
    // Another fill object is another key.
    VELK_FlatFill other{};
    VELK_FillHandle handle = f.source;
    handle.object = &other.head;
    // Far from everything else, so the different fill object is the only reason not to share.
    KWLG_LevelState* elsewhere = f.paint(copy, {200, 0, 210, 10}, nullptr, nullptr, &handle);
    EXPECT_NE(elsewhere, over);
}

// An object shares the levels of the last object of its fills past any number of others of other fills that it does
// not meet, for as long as that object is still in the recent-level ring.
TEST(PlainPainting, AnObjectFindsItsFillsPastOthersWhileTheRingHoldsThem) {
    VYM_Operator copy{};
    copy.type = VYM_OPERATOR_ROP2;
    copy.code = VYM_ROP2_COPY;
    // The last two counts sit on either side of the limit. With kRingEntries - 2 others, the first
    // object is still found; with one more, the ring is full and the first entry is the next to be
    // reused.
    for (const uint32_t others : {1u, 10u, kRingEntries - 2, kRingEntries - 1}) {
        LevelFixture f;
        KWLG_LevelState* first = f.paint(copy, {0, 0, 10, 10});
        ASSERT_NE(first, nullptr);
        // Sized once at the start, because handles and levels hold the addresses of these fills
        // and a growing vector would move them.
        std::vector<VELK_FlatFill> fills(others);
        for (uint32_t i = 0; i < others; ++i) {
            VELK_FillHandle handle = f.source;
            handle.object = &fills[i].head;
            // Boxes 10 wide at steps of 20, so they run from 20 to 30, 40 to 50 and so on, and
            // meet neither each other nor the first.
            const double x = 20.0 + 20.0 * i;
            ASSERT_NE(f.paint(copy, {x, 0, x + 10, 10}, nullptr, nullptr, &handle), nullptr);
        }
        KWLG_LevelState* again = f.paint(copy, {0, 20, 10, 30});
        if (others < kRingEntries - 1) {
            EXPECT_EQ(again, first) << others << " others between";
            // One level for the first object and one for each of the others; the last paint adds
            // none.
            EXPECT_EQ(f.list.statistics.levels, others + 1);
        } else {
            // The ring has moved on: the object takes the first one's entry, with levels of its own.
            EXPECT_EQ(f.list.statistics.levels, others + 2);
        }
    }
}

// The mask of a masked operator is part of the key: a neighbour with another mask gets its own levels.
TEST(PlainPainting, AMaskedOperatorSharesOnlyWithTheSameMask) {
    for (uint32_t type : {VYM_OPERATOR_COMPOSITE, VYM_OPERATOR_BLEND, VYM_OPERATOR_ARITHMETIC}) {
        LevelFixture f;
        VYM_Operator op{};
        op.type = type;
        op.code = 1;
        op.mask_mode = VYM_MASK_KEEP_WHERE_SET;
        VELK_FlatFill mask_a{}, mask_b{};
        VELK_FillHandle a = f.pattern, b = f.pattern;
        // Both handles are copies of the pattern and differ only in the object they point at, so
        // the key has to take in the mask's fill object.
        a.object = &mask_a.head;
        b.object = &mask_b.head;
        KWLG_LevelState* first = f.paint(op, {0, 0, 10, 10}, nullptr, &a);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(f.paint(op, {20, 0, 30, 10}, nullptr, &a), first);
        // The box is clear of the two before it, so only the mask can keep it from sharing.
        EXPECT_NE(f.paint(op, {40, 0, 50, 10}, nullptr, &b), first);
    }
}

TEST(PlainPainting, MicrocodeIsCopiedOncePerList) {
    LevelFixture f;
    VYM_Operator op{};
    op.type = VYM_OPERATOR_COMPOSITE;
    op.code = VYM_COMPOSITE_SOURCE_OVER;
    op.option = VYM_OPTION_MICROCODE;
    KWLG_LevelState* a = f.paint(op, {0, 0, 10, 10});
    // The boxes overlap, so the two paints get separate levels. Both must still point at the same
    // microcode, which shows that the second paint did not copy it again.
    KWLG_LevelState* b = f.paint(op, {5, 5, 15, 15});
    ASSERT_TRUE(a && b);
    const auto la = LevelFixture::chain(a);
    const auto lb = LevelFixture::chain(b);
    ASSERT_EQ(la.size(), 1u);
    EXPECT_EQ(la[0]->operator_type, OperatorType::microcode);
    ASSERT_NE(la[0]->microcode, nullptr);
    EXPECT_EQ(la[0]->microcode, lb[0]->microcode);
    EXPECT_EQ(la[0]->microcode->programs[4][0], 0xA1u);
}

TEST(PlainPainting, RefusesOperatorsItCannotCarry) {
    LevelFixture f;
    VYM_Operator op{};
    op.type = VYM_OPERATOR_ROP2;
    // A ROP2 table has four bits, which gives sixteen codes numbered from 1; 17 is the first one
    // past the end.
    op.code = 17;
    EXPECT_EQ(f.paint(op, {0, 0, 10, 10}), nullptr);
    EXPECT_EQ(f.errors.error_class, GER_CLASS_UNSUPPORTED);
    // Each refusal gets its own fixture, so an error class cannot be left over from the one
    // before.
    LevelFixture g;
    op.type = VYM_OPERATOR_RESERVED;
    op.code = 0;
    EXPECT_EQ(g.paint(op, {0, 0, 10, 10}), nullptr);
    EXPECT_EQ(g.errors.error_class, GER_CLASS_UNSUPPORTED);
    LevelFixture h;
    op.type = 9;
    KWLG_LevelState* none = h.paint(op, {0, 0, 10, 10});
    ASSERT_NE(none, nullptr) << "an operator past the last type adds nothing and succeeds";
    EXPECT_EQ(none->ref.first, nullptr);
}

// One special operator expands into four levels that open with a push and close with a pop. The
// nesting count must be back at 0 when the paint is done, while nesting_depth keeps the greatest
// depth reached, here 1.
TEST(PlainPainting, SpecialRop2SequencesPushAndPop) {
    LevelFixture f;
    VYM_Operator op{};
    op.type = VYM_OPERATOR_SPECIAL_ROP2;
    op.code = 1;
    KWLG_LevelState* state = f.paint(op, {0, 0, 10, 10}, &f.pattern);
    ASSERT_NE(state, nullptr);
    const auto levels = LevelFixture::chain(state);
    ASSERT_EQ(levels.size(), 4u);
    EXPECT_EQ(levels.front()->group_action, GroupAction::push);
    EXPECT_EQ(levels.back()->group_action, GroupAction::pop);
    EXPECT_EQ(f.levels_instance.nesting, 0);
    EXPECT_EQ(f.list.statistics.nesting_depth, 1u);
}

// The main road: a filled path in a flat colour becomes edges that switch its one level.
TEST(PlainPainting, AFilledPathCarriesItsLevel) {
    LevelFixture f;
    VYM_Operator copy{};
    copy.type = VYM_OPERATOR_ROP2;
    copy.code = VYM_ROP2_COPY;
    KWLG_LevelState* state = f.paint(copy, {10, 10, 40, 40});
    // The path's corners lie within the box given to paint(). The levels were made for that box,
    // and the edges added next refer to them through state->ref.
    ASSERT_NE(state, nullptr);
    test::TestPath path;
    path.polygon({{10.5, 10.5}, {40.2, 12.1}, {25.3, 39.9}});
    GSH_Shape shape{};
    shape.kind = GSH_PATH;
    GSH_ShapeHolder holder{};
    holder.shape = &shape;
    holder.path = &path.path();
    ASSERT_TRUE(KWET_add_edges_from_shape(f.edges.get(), nullptr, &holder, 0, nullptr, nullptr, &state->ref, 0));
    const auto entries = f.entries();
    ASSERT_FALSE(entries.empty());
    // Edges hold the head of the chain, not a copy, so the levels must stay in place as long as
    // the edges do.
    for (const VELK_EdgeEntry* e : entries) EXPECT_EQ(e->levels, state->ref.first);
    // The count starts at one; then two edges at weight two, one level each.
    EXPECT_EQ(f.list.statistics.active_levels, 5u);
}

TEST(PlainPainting, FailingAnyAllocationFailsWithACause) {
    VYM_Operator op{};
    op.type = VYM_OPERATOR_SPECIAL_ROP2;
    op.code = 0;
    // Each turn fails a different request. Once n is past the number of requests the paint makes,
    // it succeeds, and then no error may be pending; both outcomes are allowed, but not a mixture
    // of them.
    for (size_t n = 0; n < 12; ++n) {
        LevelFixture f;
        // Set after the fixture is built, so its constructor has already had the memory it needs.
        f.memory.list.fail_request(n);
        KWLG_LevelState* state = f.paint(op, {0, 0, 10, 10}, &f.pattern);
        if (state) {
            EXPECT_EQ(f.errors.level, 0) << n;
        } else {
            EXPECT_EQ(f.errors.error_class, GER_CLASS_NO_MEMORY) << n;
        }
    }
}

TEST(Regions, FarApartBoxesDoNotMeetABoxBetweenThem) {
    LevelFixture f;
    KWLG_Region region{};
    ASSERT_TRUE(union_region(&f.levels_instance, region, {0, 0, 10, 10}, {0, 0, 10, 10}));
    // The third argument only matters while the region is empty, when it becomes the first
    // rectangle. These boxes have areas of 100 each, and their union from 0 to 110 has 1100. Twice
    // the sum is 400, which is not more than 1100, so they stay two rectangles with a gap between.
    ASSERT_TRUE(union_region(&f.levels_instance, region, {0, 0, 10, 10}, {100, 0, 110, 10}));
    EXPECT_FALSE(KWLG_bbox_intersects_region(region, {50, 2, 60, 8}));
    EXPECT_TRUE(KWLG_bbox_intersects_region(region, {105, 2, 120, 8}));
    // With box_only the rectangles are passed over and the test is made against the region's whole
    // box, 0 to 110, which covers the gap. That answers "meets" too often but never misses.
    region.box_only = 1;
    EXPECT_TRUE(KWLG_bbox_intersects_region(region, {50, 2, 60, 8}));
}

// A list's working memory comes in blocks of the list arena, 16 KB on the reference host. Region rectangles are taken
// a block at a time, and a block of them must fill the arena blocks it takes rather than spill into a second.
TEST(Regions, RectangleBlocksFillTheArenaBlocksTheyTake) {
    constexpr size_t kArenaBlock = 16'384;
    // List memory comes from the test's own allocator and working memory from a GMM pool on a
    // separate arena. Keeping them apart lets the arena's block count reflect working memory
    // alone.
    struct Memory {
        test::TestListMemory list;
        GAM_Inst* arena = GAM_new_heap(kArenaBlock, 0);
        GMM_Inst* working = nullptr;
    } m;
    const GMM_Config config{m.arena, "region working", true};
    m.working = GMM_new_on_gam(&config);
    ASSERT_NE(m.working, nullptr);
    GER_Inst errors{};
    GER_init(&errors, nullptr, nullptr);
    VELK_DisplayList list{};
    list.width = list.height = 7000;
    ListOwner owner{};
    owner.list = &list;
    owner.errors = &errors;
    // The context is the whole Memory struct, and each callback picks the part it needs. `m` must
    // therefore outlive the instance.
    owner.memory = {&m,
                    [](void* c, uint32_t type, uint32_t alignment, uint64_t size) {
                        test::TestListMemory& l = static_cast<Memory*>(c)->list;
                        return l.memory().alloc(&l, type, alignment, size);
                    },
                    [](void* c, uint64_t size, uint32_t) { return GMM_alloc(static_cast<Memory*>(c)->working, size); },
                    [](void* c, void* p, uint32_t) { GMM_free(static_cast<Memory*>(c)->working, p); },
                    [](void* c, uint32_t) { return static_cast<Memory*>(c)->working; }};
    KWLG_Instance instance{};
    ASSERT_TRUE(KWLG_new(&owner, 1, &instance));
    // Counted after KWLG_new, so the blocks taken for the instance's own buffers do not weigh on
    // the rectangles.
    const size_t before = m.arena->DebugCurrentAllocCount(m.arena);
    // Boxes far apart on a diagonal never merge: each takes a rectangle of its own.
    constexpr uint32_t kBoxes = 2'000;
    KWLG_Region region{};
    for (uint32_t i = 0; i < kBoxes; ++i) {
        // Unit boxes at steps of 3: two neighbours have a union of 4 x 4 = 16, and twice their
        // summed area is 4, so the rule for merging never applies.
        const GGO_Box box{3.0 * i, 3.0 * i, 3.0 * i + 1, 3.0 * i + 1};
        ASSERT_TRUE(union_region(&instance, region, box, box)) << i;
    }
    uint32_t rectangles = 0;
    for (const KWLG_RegionRect* r = region.rectangles; r; r = r->next) ++rectangles;
    EXPECT_EQ(rectangles, kBoxes);
    const size_t taken = m.arena->DebugCurrentAllocCount(m.arena) - before;
    EXPECT_GT(taken, 0u);
    // The blocks may hold at most the bytes of all rectangles plus one block that is partly used.
    // If a block of rectangles were slightly too large for an arena block, each would take two and
    // the total would go well past this.
    EXPECT_LE(taken * kArenaBlock, kBoxes * sizeof(KWLG_RegionRect) + kArenaBlock);
    EXPECT_TRUE(KWLG_bbox_intersects_region(region, {3.0 * 1234, 3.0 * 1234, 3.0 * 1234 + 1, 3.0 * 1234 + 1}));
    // Box 1234 covers 3702 to 3703 on both axes and the next starts at 3705. The query from 3703.5
    // to 3704 lies between them and must not meet either.
    EXPECT_FALSE(
        KWLG_bbox_intersects_region(region, {3.0 * 1234 + 1.5, 3.0 * 1234 + 1.5, 3.0 * 1234 + 2, 3.0 * 1234 + 2}));
    // The order matters: the instance gives its memory back through the callbacks into `working`,
    // and that pool in turn lives on the arena.
    KWLG_delete(&instance);
    GMM_delete(m.working);
    m.arena->Delete(m.arena);
}

}  // namespace

namespace {

// A clip record on a path, with a shape of its own.
struct TestClip {
    test::TestPath path;
    GSH_Shape shape{};
    KWVL_ClipInEffect record{};

    // The record points at this object's own shape and path, so a TestClip must stay where it was
    // built: a copy's record would still refer to the original. An id of 0 makes the clip
    // anonymous, and `inside` set to 0 would keep what lies outside the path.
    TestClip(std::vector<GGO_Point> corners, uint32_t id, uint8_t inside = 1) {
        path.polygon(corners);
        shape.kind = GSH_PATH;
        shape.matrix = {1, 0, 0, 1, 0, 0};
        shape.winding = GSH_NON_ZERO;
        record.inside = inside;
        record.shape.shape = &shape;
        record.shape.path = &path.path(GPA_HINT_ONLY_STRAIGHTS);
        record.id = id;
    }
};

// The counterpart of LevelFixture::paint for a chain of clips linked by record.next: a plain copy
// of the fixture's source, with an identity matrix passed along for the clips. Null again means
// refused or failed.
KWLG_LevelState* paint_clipped(LevelFixture& f, GGO_Box box, KWVL_ClipInEffect* clips) {
    VYM_Operator copy{};
    copy.type = VYM_OPERATOR_ROP2;
    copy.code = VYM_ROP2_COPY;
    const GGO_Xform identity{1, 0, 0, 1, 0, 0};
    KWLG_LevelState* state = nullptr;
    if (!KWLG_add_levels(&f.levels_instance, &f.source, nullptr, nullptr, clips, &copy, box, &identity, 1, 0, 0, 0, 0,
                         nullptr, &state)) {
        return nullptr;
    }
    return state;
}

// A clip gets one level whose edges are added with the first object under it. Objects then hang on
// that level: the first directly in `clipped`, later ones through entries that follow it in the
// chain.
TEST(Clips, ObjectsUnderOneClipHangOnItsLevelAndItsEdgesAreDrawnOnce) {
    LevelFixture f;
    TestClip triangle({{0.3, 0.3}, {80.2, 5.1}, {10.4, 70.7}}, 7);
    KWLG_LevelState* first = paint_clipped(f, {0, 0, 30, 30}, &triangle.record);
    ASSERT_NE(first, nullptr);
    // The object's own edges are never added here, so all entries at this point come from the
    // clip.
    const size_t clip_edges = f.entries().size();
    ASSERT_GT(clip_edges, 0u);
    VELK_ObjectLevel* level = as_object_level(first->ref.first);
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->state.clip_counter, 1) << "one inside clip";
    const int32_t slot = find_clip_slot(&f.levels_instance, &triangle.record);
    VELK_ClipLevel* clip = as_clip_level(f.levels_instance.clips[slot].ref.first);
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->clipped, level);
    EXPECT_EQ(clip->sense, ClipSense::inside);
    // The clip's edges switch the clip level and not the object's, which is how one set of edges
    // can serve several objects.
    for (const VELK_EdgeEntry* e : f.entries()) EXPECT_EQ(e->levels, &clip->head);

    // Another fill under the same clip: the clip level gains a clipped level, and no edge is drawn again.
    VELK_FlatFill other{};
    // Changing the fill gives the next paint another key, so it needs a level of its own, while
    // the same record and id lead back to the same clip slot.
    f.source.object = &other.head;
    KWLG_LevelState* second = paint_clipped(f, {20, 20, 60, 40}, &triangle.record);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(f.entries().size(), clip_edges);
    VELK_ClippedObjectLevel* hung = as_clipped_level(clip->head.next);
    ASSERT_NE(hung, nullptr);
    EXPECT_EQ(hung->level, as_object_level(second->ref.first));
}

// The box from 10 to 20 lies wholly inside the square from 0 to 100, so clipping could not change
// anything. The clip is dropped: no bit in clip_mask, and no edges drawn for it.
TEST(Clips, AnObjectInsideAConvexClipIsNotClipped) {
    LevelFixture f;
    TestClip square({{0, 0}, {100, 0}, {100, 100}, {0, 100}}, 3);
    KWLG_LevelState* state = paint_clipped(f, {10, 10, 20, 20}, &square.record);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->clip_mask, 0u);
    EXPECT_TRUE(f.entries().empty());
}

// Both records carry id 0, which does not identify a clip. They must not be taken for the same
// one, so each gets its own slot and its slot an id that differs from the other's.
TEST(Clips, AnonymousClipsTakeSlotsOfTheirOwn) {
    LevelFixture f;
    TestClip a({{0.5, 0.5}, {50.5, 3.5}, {5.5, 50.5}}, 0);
    TestClip b({{1.5, 0.5}, {60.5, 3.5}, {6.5, 50.5}}, 0);
    a.record.next = &b.record;
    ASSERT_NE(paint_clipped(f, {0, 0, 30, 30}, &a.record), nullptr);
    const int32_t sa = find_clip_slot(&f.levels_instance, &a.record);
    const int32_t sb = find_clip_slot(&f.levels_instance, &b.record);
    EXPECT_NE(sa, sb);
    EXPECT_NE(f.levels_instance.clips[sa].id, f.levels_instance.clips[sb].id);
}

TEST(Clips, MoreClipsThanSlotsAreRefused) {
    LevelFixture f;
    // Held by pointer because the records point into their own TestClip and at each other, and a
    // growing vector would move them.
    std::vector<std::unique_ptr<TestClip>> clips;
    for (uint32_t i = 0; i < 33; ++i) {
        clips.push_back(
            std::make_unique<TestClip>(std::vector<GGO_Point>{{0.5, 0.5}, {50.5, 3.5}, {5.5, 50.5}}, i + 1));
        if (i > 0) clips[i - 1]->record.next = &clips[i]->record;
    }
    EXPECT_EQ(paint_clipped(f, {0, 0, 30, 30}, &clips[0]->record), nullptr);
    EXPECT_EQ(f.errors.code, 13700234u);
    // A refused chain must not leave some of its clips behind in slots; -1 marks a slot as free.
    for (uint32_t i = 0; i < kClipSlots; ++i) EXPECT_EQ(f.levels_instance.clips[i].id, -1);
}

}  // namespace

namespace {

VYM_Operator copy_operator() {
    VYM_Operator op{};
    op.type = VYM_OPERATOR_ROP2;
    op.code = VYM_ROP2_COPY;
    return op;
}

struct GroupCase {
    uint8_t knockout;
    bool masked;
    uint8_t start_flags, finish_flags;
};

TEST(Groups, StartAndFinishCarryTheirGroupFlags) {
    // The flags add up: a start has 2, and 8 more for knockout. A finish has 4, 16 more for
    // knockout and 32 more without a mask, so a knockout group without a mask ends with 4 + 16 +
    // 32 = 52.
    const GroupCase cases[] = {{1, false, 10, 52}, {0, false, 2, 36}, {1, true, 10, 20}, {0, true, 2, 4}};
    for (const GroupCase& c : cases) {
        LevelFixture f;
        KWLG_LevelState* group = nullptr;
        ASSERT_TRUE(KWLG_group_start_add_levels(&f.levels_instance, c.knockout, 1, {0, 0, 50, 50}, 0, &f.source,
                                                nullptr, nullptr, &group));
        // The start's chain begins with the push. The finish is given the same state and appends
        // to it, so the pop is later found at the tail of the same chain.
        VELK_ObjectLevel* start = as_object_level(group->ref.first);
        EXPECT_EQ(start->group_flags, c.start_flags);
        EXPECT_EQ(start->group_action, GroupAction::push);
        EXPECT_EQ(start->group_tag, 1);
        VYM_Operator op{};
        op.type = VYM_OPERATOR_BLEND;
        op.code = VYM_BLEND_MULTIPLY;
        op.mask_mode = c.masked ? VYM_MASK_KEEP_WHERE_SET : VYM_MASK_NONE;
        // The operand is passed in every case, masked or not, so mask_mode alone decides whether
        // it is used.
        VELK_FillSource mask_operand{};
        mask_operand.single = 1;
        mask_operand.valid = 1;
        mask_operand.handle = f.pattern;
        ASSERT_TRUE(KWLG_group_finish_add_levels(&f.levels_instance, &op, 0, c.knockout, 0, 1, &mask_operand, nullptr,
                                                 nullptr, {0, 0, 50, 50}, 0, &f.source, nullptr, group));
        VELK_ObjectLevel* finish = as_object_level(group->ref.first->tail);
        EXPECT_EQ(finish->group_flags, c.finish_flags);
        EXPECT_EQ(finish->group_action, GroupAction::pop);
        EXPECT_EQ(finish->group_tag, start->group_tag);
        EXPECT_EQ(f.levels_instance.nesting, 0);
        EXPECT_EQ(f.levels_instance.group_depth, 0);
        EXPECT_FALSE(f.entries().empty()) << "the finish's box is drawn";
    }
}

// The content is a plain copy and the finish is a plain copy without a mask, so compositing the
// group as a unit would give the same result as painting straight on. The finish then adds no
// level, but it still has to take the group off the stack and lower the nesting.
TEST(Groups, AGroupThatNeverReadsItsBackdropLosesItsFinish) {
    LevelFixture f;
    KWLG_LevelState* group = nullptr;
    ASSERT_TRUE(
        KWLG_group_start_add_levels(&f.levels_instance, 0, 1, {0, 0, 50, 50}, 0, &f.source, nullptr, nullptr, &group));
    ASSERT_NE(f.paint(copy_operator(), {10, 10, 20, 20}), nullptr);
    // Read just before the finish, so that the comparison covers what the finish adds and nothing
    // else.
    const uint32_t levels = f.list.statistics.levels;
    const VYM_Operator copy = copy_operator();
    ASSERT_TRUE(KWLG_group_finish_add_levels(&f.levels_instance, &copy, 0, 0, 0, 1, nullptr, nullptr, nullptr,
                                             {0, 0, 50, 50}, 0, &f.source, nullptr, group));
    EXPECT_EQ(f.list.statistics.levels, levels);
    EXPECT_EQ(f.levels_instance.group_depth, 0);
    EXPECT_EQ(f.levels_instance.nesting, 0);
}

TEST(Groups, AFinishByACopyRop3IsACopy) {
    LevelFixture f;
    KWLG_LevelState* group = nullptr;
    ASSERT_TRUE(
        KWLG_group_start_add_levels(&f.levels_instance, 0, 1, {0, 0, 50, 50}, 0, &f.source, nullptr, nullptr, &group));
    // Content that reads the backdrop keeps the finish from being dropped, unlike in the test
    // before; otherwise there would be no finish level to look at.
    VYM_Operator read{};
    read.type = VYM_OPERATOR_ROP2;
    read.code = 7;  // xor: the content reads its backdrop
    ASSERT_NE(f.paint(read, {10, 10, 20, 20}), nullptr);
    // The table of 0xCC is the source alone, so the finish can use the ordinary copy operation.
    const VYM_Operator op = rop3(0xCC);
    ASSERT_TRUE(KWLG_group_finish_add_levels(&f.levels_instance, &op, 0, 0, 0, 1, nullptr, nullptr, nullptr,
                                             {0, 0, 50, 50}, 0, &f.source, nullptr, group));
    VELK_ObjectLevel* finish = as_object_level(group->ref.first->tail);
    EXPECT_EQ(finish->op, op_from_lco(false, 0, kLcoCopy).op);
    // 0xF0 is the pattern alone, and this finish has no pattern to offer, so the call fails with a
    // code of its own. A new group is opened first, because the earlier finish closed the other
    // one.
    const VYM_Operator pattern_dependent = rop3(0xF0);
    KWLG_LevelState* again = nullptr;
    ASSERT_TRUE(
        KWLG_group_start_add_levels(&f.levels_instance, 0, 1, {0, 0, 50, 50}, 0, &f.source, nullptr, nullptr, &again));
    EXPECT_FALSE(KWLG_group_finish_add_levels(&f.levels_instance, &pattern_dependent, 0, 0, 0, 1, nullptr, nullptr,
                                              nullptr, {0, 0, 50, 50}, 0, &f.source, nullptr, again));
    EXPECT_EQ(f.errors.code, 13902599u);
}

// The mask group is opened inside its wrapper. A single call closes both, so depth and nesting go
// from 2 to 0 and two finishes are counted.
TEST(Groups, ASoftMaskFinishesTwoGroups) {
    LevelFixture f;
    KWLG_LevelState* wrapper = nullptr;
    KWLG_LevelState* mask = nullptr;
    ASSERT_TRUE(KWLG_group_start_add_levels(&f.levels_instance, 0, 1, {0, 0, 50, 50}, 0, &f.source, nullptr, nullptr,
                                            &wrapper));
    ASSERT_TRUE(
        KWLG_group_start_add_levels(&f.levels_instance, 0, 2, {0, 0, 50, 50}, 0, &f.source, nullptr, nullptr, &mask));
    VYM_Operator op = copy_operator();
    op.mask_mode = VYM_MASK_KEEP_WHERE_SET;
    ASSERT_TRUE(
        KWLG_group_mask_finish_add_levels(&f.levels_instance, &op, 1, {0, 0, 50, 50}, 0, &f.source, nullptr, nullptr));
    EXPECT_EQ(f.levels_instance.group_depth, 0);
    EXPECT_EQ(f.levels_instance.nesting, 0);
    EXPECT_EQ(f.list.statistics.group_finishes, 2u);
    EXPECT_EQ(f.list.statistics.nesting_depth, 2u);
}

// A group operand held in divisions: images whose outlines are device rectangles, each with its own fill.
struct DividedOperand {
    // The node, outline, subpath and points of a division refer to each other by address, so a
    // DividedOperand must stay where it was built.
    struct Division {
        VELK_FillDivision node{};
        GGO_Point points[3];
        GPA_Subpath subpath{};
        GPA_Path outline{};
    };
    Division divisions[2];
    VELK_FillSource source{};
    int attached = 0;

    DividedOperand(const VELK_FillHandle& fill, const GGO_Box (&boxes)[2]) {
        source.valid = 1;
        // Marks the operand as held in divisions, so the handles are taken from the list and not
        // from source.handle.
        source.single = 0;
        source.operand_kind = GOP_OPERAND_IMAGE;
        for (int i = 0; i < 2; ++i) {
            Division& d = divisions[i];
            const GGO_Box& b = boxes[i];
            // The points are relative to the start corner. For the box {0, 10, 20, 30} the start
            // is (0, 10) and the points are (0, 20), (20, 20) and (20, 0): down, across and back
            // up, with the closing line returning to the start.
            d.points[0] = {0, b.y1 - b.y0}, d.points[1] = {b.x1 - b.x0, b.y1 - b.y0}, d.points[2] = {b.x1 - b.x0, 0};
            d.subpath.start = {b.x0, b.y0};
            d.subpath.kind = GPA_LINES;
            d.subpath.closing = GPA_CLOSED;
            d.subpath.count = 3;
            d.subpath.points = d.points;
            d.outline.subpath_count = 1;
            d.outline.flags = GPA_HINT_CONVEX | GPA_HINT_TIGHT_BOX;
            d.outline.box = b;
            d.outline.subpaths = &d.subpath;
            d.node.handle = fill;
            // Codes 40 and 41 serve as tags, since both divisions are otherwise copies of the same
            // handle.
            d.node.handle.digireg_code = static_cast<uint8_t>(40 + i);
            d.node.outline = &d.outline;
            source.divisions.push_back(&d.node);
        }
    }

    // Counts how often the level code asks for decompression to be attached to a fill. The owner
    // keeps a pointer to this object, so it must be alive whenever groups are started or finished.
    // Returning true lets the paint go on.
    void watch(velk::ListOwner& owner) {
        owner.attach_decompression_context = this;
        owner.attach_decompression = [](void* context, VELK_FillHandle*) {
            ++static_cast<DividedOperand*>(context)->attached;
            return true;
        };
    }
};

// The push covers every division; each division finishes with its own mask over its own outline, and the group
// is closed once: one finish counted, and the enclosing group still open and counted in the nesting.
TEST(Groups, ADividedMaskOperandFinishesEachDivision) {
    LevelFixture f;
    const GGO_Box boxes[2] = {{0, 0, 20, 10}, {0, 10, 20, 30}};
    DividedOperand operand(f.pattern, boxes);
    operand.watch(f.owner);
    KWLG_LevelState* parent = nullptr;
    ASSERT_TRUE(
        KWLG_group_start_add_levels(&f.levels_instance, 0, 1, {0, 0, 50, 50}, 0, &f.source, nullptr, nullptr, &parent));
    KWLG_LevelState* group = nullptr;
    // The boxes of the two divisions together cover the group's box, 0 to 30 in y.
    ASSERT_TRUE(KWLG_group_start_add_levels(&f.levels_instance, 0, 2, {0, 0, 20, 30}, 0, &f.source, nullptr,
                                            &operand.source, &group));
    EXPECT_EQ(group, nullptr) << "each division's finish takes an entry of its own";
    EXPECT_EQ(operand.attached, 2);
    const auto pushed = f.entries();
    ASSERT_EQ(pushed.size(), 2u) << "a rectangle for each division";
    // Both rectangles carry the same push: opening the group is one level, however many divisions
    // it has.
    VELK_Level* push = pushed.front()->levels;
    for (const VELK_EdgeEntry* e : pushed) EXPECT_EQ(e->levels, push);
    EXPECT_EQ(as_object_level(push)->group_action, GroupAction::push);

    VYM_Operator op{};
    op.type = VYM_OPERATOR_BLEND;
    op.code = VYM_BLEND_MULTIPLY;
    op.mask_mode = VYM_MASK_KEEP_WHERE_SET;
    // No state is passed for the group, as the start returned none; the open group is found from
    // the instance's own stack.
    ASSERT_TRUE(KWLG_group_finish_add_levels(&f.levels_instance, &op, 0, 0, 0, 2, &operand.source, nullptr, nullptr,
                                             {0, 0, 20, 30}, 0, &f.source, nullptr, nullptr));
    EXPECT_EQ(f.levels_instance.group_depth, 1);
    EXPECT_EQ(f.levels_instance.nesting, 1);
    // Multiply reads what lies beneath, which here is the content of the enclosing group, so that
    // group is now marked as needing its backdrop.
    EXPECT_EQ(f.levels_instance.group_needs_backdrop[0], 1);
    EXPECT_EQ(f.list.statistics.group_finishes, 1u);
    std::vector<VELK_Level*> finishes;
    // Several edges share one chain, so each chain head is collected once, and the push from the
    // start is left out.
    for (const VELK_EdgeEntry* e : f.entries()) {
        if (e->levels != push && std::find(finishes.begin(), finishes.end(), e->levels) == finishes.end())
            finishes.push_back(e->levels);
    }
    ASSERT_EQ(finishes.size(), 2u);
    std::vector<int> masks;
    for (VELK_Level* first : finishes) {
        std::vector<VELK_ObjectLevel*> chain;
        for (VELK_Level* l = first; l; l = l->next) chain.push_back(as_object_level(l));
        ASSERT_EQ(chain.size(), 2u) << "a mask level and a finish";
        EXPECT_EQ(chain[0]->group_action, GroupAction::none);
        EXPECT_EQ(chain[1]->group_action, GroupAction::pop);
        EXPECT_EQ(chain[1]->group_flags, 4) << "a finish with a mask operand";
        masks.push_back(chain[0]->fill->digireg_code);
    }
    // Sorted because the order of the edge entries need not follow the order of the divisions.
    std::sort(masks.begin(), masks.end());
    EXPECT_EQ(masks, (std::vector<int>{40, 41})) << "each division masks with its own fill";
}

// Running out of list memory anywhere in a divided group is a recorded failure, never a success with an error left
// pending.
TEST(Groups, ADividedGroupOutOfMemoryFailsWithACause) {
    const GGO_Box boxes[2] = {{0, 0, 20, 10}, {0, 10, 20, 30}};
    VYM_Operator op{};
    op.type = VYM_OPERATOR_BLEND;
    op.code = VYM_BLEND_MULTIPLY;
    op.mask_mode = VYM_MASK_KEEP_WHERE_SET;
    // Counts the failures, so that the loop cannot pass by never reaching an allocation that
    // matters.
    int failed = 0;
    for (size_t n = 0; n < 24; ++n) {
        LevelFixture f;
        DividedOperand operand(f.pattern, boxes);
        f.memory.list.fail_request(n);
        KWLG_LevelState* group = nullptr;
        // The finish runs only if the start succeeded. A failure in either one has to leave an
        // error level, and success in both has to leave none.
        const bool ok = KWLG_group_start_add_levels(&f.levels_instance, 0, 1, {0, 0, 20, 30}, 0, &f.source, nullptr,
                                                    &operand.source, &group) &&
                        KWLG_group_finish_add_levels(&f.levels_instance, &op, 0, 0, 0, 1, &operand.source, nullptr,
                                                     nullptr, {0, 0, 20, 30}, 0, &f.source, nullptr, nullptr);
        if (ok) {
            EXPECT_EQ(f.errors.level, 0) << n;
        } else {
            ++failed;
            EXPECT_NE(f.errors.level, 0) << n;
        }
    }
    EXPECT_GT(failed, 0);
}

TEST(Groups, NoMoreGroupsOpenThanTheStackHolds) {
    LevelFixture f;
    // Fills the stack exactly, with a tag for each group. None is finished, so the next start has
    // no place left and must be refused as unsupported and not write past the end.
    for (uint32_t i = 0; i < kGroupStackDepth; ++i) {
        KWLG_LevelState* group = nullptr;
        ASSERT_TRUE(KWLG_group_start_add_levels(&f.levels_instance, 0, static_cast<int32_t>(i), {0, 0, 5, 5}, 0,
                                                &f.source, nullptr, nullptr, &group));
    }
    KWLG_LevelState* group = nullptr;
    EXPECT_FALSE(
        KWLG_group_start_add_levels(&f.levels_instance, 0, 32, {0, 0, 5, 5}, 0, &f.source, nullptr, nullptr, &group));
    EXPECT_EQ(f.errors.error_class, GER_CLASS_UNSUPPORTED);
}

}  // namespace

namespace {

// The handle keeps only the address of the colour, so the colour must outlive it. `opaque` is set
// whatever opacity the colour itself states.
VELK_FillHandle direct(GBC_Color& colour) {
    VELK_FillHandle h{};
    h.kind = FillKind::direct8;
    h.opaque = 1;
    h.constant = 1;
    h.colour = &colour;
    return h;
}

// Subtractive lists that keep attributes exact choose between source and destination by raster levels.
TEST(Rop3, PatternChoicesOfSubtractiveListsAreRasterLevels) {
    // 0xCA takes the source where the pattern is 1 and the destination where it is 0: its upper
    // half C follows s and its lower half A follows d. 0xAC is the same choice the other way
    // round.
    for (uint8_t code : {uint8_t{0xCA}, uint8_t{0xAC}}) {
        LevelFixture f;
        f.list.render_mode = 7;
        f.list.attribute_setting = VELK_ATTRIBUTE_SETTING_EXACT;
        KWLG_LevelState* state = f.paint(rop3(code), {0, 0, 10, 10}, &f.pattern);
        ASSERT_NE(state, nullptr);
        const auto levels = LevelFixture::chain(state);
        ASSERT_EQ(levels.size(), 3u);
        // None of the three may be a ROP3 level, yet together they must still give the same truth
        // table.
        for (const VELK_ObjectLevel* level : levels) EXPECT_EQ(level->head.kind, LevelKind::object);
        for (uint32_t i = 0; i < 8; ++i) {
            EXPECT_EQ(evaluate(levels, i & 4, i & 2, i & 1), bit(code, i)) << int{code} << " at " << i;
        }
    }
}

// White in a subtractive software list is all zeros, and a transparent white source shows what lies beneath.
TEST(Rop3, SubtractiveWhiteSourceIsTransparent) {
    LevelFixture f;
    f.list.render_mode = 7;
    GBC_Color white{4, 8, false, 0, {0, 0, 0, 0}};
    VELK_FillHandle source = direct(white);
    VYM_Operator op = rop3(0xCC);
    op.option = VYM_ROP3_SOURCE_TRANSPARENT;
    // A plain 0xCC copy does not read the destination. The transparent option changes that: where
    // the source is white the destination shows, so the level needs its backdrop.
    KWLG_LevelState* state = f.paint(op, {0, 0, 10, 10}, &f.pattern, nullptr, &source);
    ASSERT_NE(state, nullptr);
    const auto levels = LevelFixture::chain(state);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0]->source_transparent, 1);
    EXPECT_EQ(levels[0]->needs_backdrop, 1);
}

TEST(Rop3, AnOpaqueDirectMaskKeepsTheCodeForItsSetPixels) {
    LevelFixture f;
    GBC_Color opaque{2, 8, true, 255, {0}};
    VELK_FillHandle mask = direct(opaque);
    VYM_Operator op{};
    op.type = VYM_OPERATOR_MASKED_ROP3;
    // The high byte is the code for pixels where the mask is set and the low byte the one for the
    // rest, giving 0xF0CC. An opaque constant mask is set everywhere, so 0xCC drops out and one
    // level with 0xF0 is left.
    op.code = 0xF0 << 8 | 0xCC;
    KWLG_LevelState* state = f.paint(op, {0, 0, 10, 10}, &f.pattern, &mask);
    ASSERT_NE(state, nullptr);
    const auto levels = LevelFixture::chain(state);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0]->head.kind, LevelKind::rop3);
    EXPECT_EQ(levels[0]->rop3, 0xF0);
}

TEST(Rop3, TwoCodesPaintTwoMaskedGroups) {
    LevelFixture f;
    VYM_Operator op{};
    op.type = VYM_OPERATOR_MASKED_ROP3;
    // 0xF0 paints the pattern and 0x66 is source xor destination. This mask is an object and not a
    // direct colour, so neither code can be dropped, and each is painted in a masked group of its
    // own.
    op.code = 0xF0 << 8 | 0x66;
    VELK_FillHandle mask = f.pattern;
    KWLG_LevelState* state = f.paint(op, {0, 0, 10, 10}, &f.pattern, &mask);
    ASSERT_NE(state, nullptr);
    int32_t pushes = 0, pops = 0;
    for (const VELK_ObjectLevel* level : LevelFixture::chain(state)) {
        pushes += level->group_action == GroupAction::push;
        pops += level->group_action == GroupAction::pop;
    }
    EXPECT_EQ(pushes, 2);
    EXPECT_EQ(pops, 2);
    // Equal numbers of pushes and pops are not enough; the instance's own count must also be back
    // at 0, or later groups would start at the wrong depth.
    EXPECT_EQ(f.levels_instance.nesting, 0);
}

TEST(DirectFills, FormsByDepthAndChannels) {
    LevelFixture f;
    struct Case {
        GBC_Color colour;
        bool encodable;
        FillKind kind;
    };
    // The channel count includes the opacity. Four channels keep their 8 or 16 bits, three
    // channels of 10 bits have a form of their own, five channels of 8 bits need the 16-bit form,
    // and six cannot be held directly.
    const Case cases[] = {
        {{4, 8, true, 255, {1, 2, 3}}, true, FillKind::direct8},
        {{4, 16, true, 255, {1, 2, 3}}, true, FillKind::direct16},
        {{3, 10, false, 0, {1, 2, 3}}, true, FillKind::direct10},
        {{5, 8, true, 100, {1, 2, 3, 4}}, true, FillKind::direct16},
        {{6, 8, true, 255, {}}, false, FillKind::flat8},
    };
    for (const Case& c : cases) {
        // No encodable case expects flat8, so a call that returned true without setting the kind
        // would be caught.
        FillKind kind = FillKind::flat8;
        EXPECT_EQ(KWLG_is_direct_fill_encodable(&f.levels_instance, &c.colour, &kind), c.encodable);
        if (c.encodable) {
            EXPECT_EQ(kind, c.kind);
        }
    }
}

TEST(FallbackLevel, CopiesTheLayerOverItsBox) {
    LevelFixture f;
    KWLG_LevelState* state = nullptr;
    // No fill or operator is passed in: the level code supplies the copy itself, and the level
    // must not ask for a backdrop.
    ASSERT_TRUE(KWLG_add_fallback_level(&f.levels_instance, {0, 0, 100, 100}, &state));
    const auto levels = LevelFixture::chain(state);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0]->op, op_from_lco(false, 0, kLcoCopy).op);
    EXPECT_EQ(levels[0]->region_mask, 3);
    EXPECT_EQ(levels[0]->needs_backdrop, 0);
}

}  // namespace

namespace {

TEST(PlainPainting, ACompressedImageRecordsItsScratchAndFirstLine) {
    LevelFixture f;
    VELK_ImageFill image{};
    image.head.type = FillType::image;
    image.compressed_length = 5000;
    VELK_FillHandle handle{};
    handle.kind = FillKind::object;
    handle.object = &image.head;
    handle.opaque = 1;
    ASSERT_NE(f.paint(copy_operator(), {0, 10, 50, 42.7}, nullptr, nullptr, &handle), nullptr);
    EXPECT_EQ(image.line, 42u);
    EXPECT_EQ(f.list.statistics.i_CompressedTempSize, 5000u);
    ASSERT_NE(f.paint(copy_operator(), {0, 60, 50, 90}, nullptr, nullptr, &handle), nullptr);
    EXPECT_EQ(image.line, 42u) << "the first box's bottom line stays";
}

}  // namespace

#include <cmath>
#include <cstring>
#include <random>

namespace {

// A region may say "meets" too often, never too seldom.
TEST(Regions, NeverMissABoxThatWasAdded) {
    LevelFixture f;
    // A fixed seed gives the same boxes on every run, so a failure can be repeated.
    std::mt19937 random(3);
    std::uniform_real_distribution<double> position(0, 1000), size(1, 40);
    KWLG_Region region{};
    std::vector<GGO_Box> added;
    for (int i = 0; i < 400; ++i) {
        // Tops climb by 2.5 a step with up to 40 of jitter, so most boxes arrive roughly in order
        // but some land above earlier ones.
        const double x = position(random), y = i * 2.5 + size(random);
        const GGO_Box box{x, y, x + size(random), y + size(random)};
        ASSERT_TRUE(union_region(&f.levels_instance, region, added.empty() ? box : added.front(), box));
        added.push_back(box);
    }
    for (int i = 0; i < 2000; ++i) {
        const double x = position(random), y = position(random) * 1.1;
        const GGO_Box query{x, y, x + size(random), y + size(random)};
        // The plain check over all added boxes. It counts touching edges as meeting, because only
        // strictly separate boxes are ruled out.
        const bool meets = std::any_of(added.begin(), added.end(), [&](const GGO_Box& b) {
            return !(query.x0 > b.x1 || query.x1 < b.x0 || query.y0 > b.y1 || query.y1 < b.y0);
        });
        // Only one direction is checked. Merged rectangles cover space that no box had, so a
        // "meets" without a real box there is allowed.
        if (meets) {
            EXPECT_TRUE(KWLG_bbox_intersects_region(region, query));
        }
    }
}

// The region's list kept by the plain rule: a walk from the first rectangle to the place of the new box's top.
void plain_union(std::vector<GGO_Box>& list, const GGO_Box& first, const GGO_Box& n) {
    // A box with zero width or height is not empty here; only reversed edges make it so.
    // Comparisons with NaN are false, so a box with a NaN top does not count as empty either.
    const auto empty = [](const GGO_Box& b) { return b.x1 < b.x0 || b.y1 < b.y0; };
    const auto area = [](const GGO_Box& b) { return (b.x1 - b.x0) * (b.y1 - b.y0); };
    if (list.empty()) list.push_back(first);
    // A top at or above the first one goes in front, equal tops included. Otherwise the walk stops
    // at the last rectangle before the first whose top is not above the new one.
    const bool in_front = n.y0 <= list[0].y0;
    size_t q = 0;
    while (!in_front && q + 1 < list.size() && list[q + 1].y0 < n.y0) ++q;
    const GGO_Box& r = list[q];
    const GGO_Box u =
        empty(n)   ? r
        : empty(r) ? n
                   : GGO_Box{std::min(r.x0, n.x0), std::min(r.y0, n.y0), std::max(r.x1, n.x1), std::max(r.y1, n.y1)};
    // Merges when the two boxes fill more than half of their union. Two 10 x 10 boxes with a gap
    // of 10 have a union of 300, and 2 x 200 = 400 is more, so they merge; with a gap of 90 the
    // union is 1100 and they stay apart.
    if (2 * (area(r) + area(n)) > area(u)) {
        list[q] = u;
    } else {
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(in_front ? 0 : q + 1), n);
    }
}

// Boxes in no particular order, many thousands of them, build the list the plain walk builds, rectangle for
// rectangle; a top that is not a number part way through leaves the rest to the walk and still agrees.
TEST(Regions, LongListsKeepThePlainRulesOrder) {
    // Runs the same sequence twice against plain_union, the second time with one NaN top. The
    // order of the rectangles is compared too, since any shortcut for finding the place must end
    // where the walk would.
    for (const bool with_nan : {false, true}) {
        LevelFixture f;
        std::mt19937 random(11);
        std::uniform_real_distribution<double> position(0, 7000), size(2, 60);
        KWLG_Region region{};
        std::vector<GGO_Box> plain;
        GGO_Box first{};
        for (int i = 0; i < 6000; ++i) {
            const double x = position(random), y = position(random);
            GGO_Box box{x, y, x + size(random), y + size(random)};
            // Every seventh top is rounded down to a multiple of 50, for instance 137 to 100, so
            // that ties occur and the rule for equal tops is exercised.
            if (i % 7 == 0) box.y0 = std::floor(box.y0 / 50) * 50;  // equal tops
            // A NaN top compares false with everything, so the walk cannot go past this rectangle.
            // Tops behind it are no longer reached, and a search that relies on sorted tops would
            // give another place.
            if (with_nan && i == 3000) box.y0 = std::nan("");
            if (i == 0) first = box;
            ASSERT_TRUE(union_region(&f.levels_instance, region, first, box));
            plain_union(plain, first, box);
        }
        std::vector<GGO_Box> built;
        for (const KWLG_RegionRect* r = region.rectangles; r; r = r->next) built.push_back(r->box);
        ASSERT_EQ(built.size(), plain.size()) << with_nan;
        // Makes sure that not everything merged into a few rectangles, which would leave long
        // lists untested.
        EXPECT_GT(built.size(), 1000u);
        for (size_t i = 0; i < built.size(); ++i) {
            // Compared byte by byte, because a NaN is not equal to itself and == would reject a
            // matching rectangle.
            EXPECT_EQ(std::memcmp(&built[i], &plain[i], sizeof(GGO_Box)), 0)
                << i << (with_nan ? " with a NaN top" : "");
        }
    }
}

}  // namespace

namespace {

// Under a clip and inside a group, failing any one allocation of list memory fails the paint with its cause recorded,
// or lets it succeed with nothing pending.
TEST(Faults, ClippedPaintingInAGroupFailsCleanly) {
    // Runs the whole sequence of group start, clipped paint, path edges and group finish, with a
    // different request failing in each turn. `ok` carries the outcome along, so no step runs
    // after one that failed and the first cause stays on record.
    for (size_t n = 0; n < 30; ++n) {
        LevelFixture f;
        TestClip triangle({{0.3, 0.3}, {80.2, 5.1}, {10.4, 70.7}}, 9);
        f.memory.list.fail_request(n);
        KWLG_LevelState* group = nullptr;
        bool ok = KWLG_group_start_add_levels(&f.levels_instance, 0, 1, {0, 0, 90, 90}, 0, &f.source, nullptr, nullptr,
                                              &group);
        KWLG_LevelState* state = ok ? paint_clipped(f, {5, 5, 40, 40}, &triangle.record) : nullptr;
        ok = ok && state;
        if (ok) {
            test::TestPath path;
            path.polygon({{5.5, 5.5}, {40.5, 8.5}, {20.5, 39.5}});
            GSH_Shape shape{};
            shape.kind = GSH_PATH;
            GSH_ShapeHolder holder{};
            holder.shape = &shape;
            holder.path = &path.path();
            ok = KWET_add_edges_from_shape(f.edges.get(), nullptr, &holder, 0, nullptr, nullptr, &state->ref, 0);
        }
        if (ok) {
            VYM_Operator multiply{};
            multiply.type = VYM_OPERATOR_BLEND;
            multiply.code = VYM_BLEND_MULTIPLY;
            // Multiply without a mask reads the backdrop, so the finish cannot be dropped and its
            // allocations are covered as well.
            ok = KWLG_group_finish_add_levels(&f.levels_instance, &multiply, 0, 0, 0, 1, nullptr, nullptr, nullptr,
                                              {0, 0, 90, 90}, 0, &f.source, nullptr, group);
        }
        if (ok) {
            EXPECT_EQ(f.errors.level, 0) << n;
        } else {
            EXPECT_EQ(f.errors.error_class, GER_CLASS_NO_MEMORY) << n << " " << f.errors.text;
        }
    }
}

// A hardware list's level instance opens two tables and makes two counter arrays beside the ring and the clip hash;
// whichever runs short is named, so that a failed list start says what it could not make.
TEST(Faults, AHardwareLevelInstanceNamesWhatItCouldNotMake) {
    struct Refusal {
        // Handed to the callback as its context; 0 refuses none of the tables, which leaves the
        // failure to working memory.
        uint32_t table;  // the hardware table that cannot be opened, or 0
    };
    struct Case {
        uint32_t table;
        size_t working_request;  // the working-memory request that fails, or SIZE_MAX
        int32_t code;
        const char* message;
    };
    // Working memory goes to the ring, the clip hash, the hardware state, then the counters; region rectangles wait
    // for the first region.
    const Case cases[] = {
        {KWVM2_MT_LEVEL_STATE_TABLE, SIZE_MAX, 14100112, "KWLG: Cannot open level state table."},
        {KWVM2_MT_LEVEL_FILL_TABLE, SIZE_MAX, 14100150, "KWLG: Cannot open level fill table."},
        {0, 0, 14100293, "KWLG: Cannot allocate memory for recent levels buffer."},
        {0, 1, 14100315, "KWLG: Cannot allocate memory for clip levels buffer."},
        {0, 3, 14100214, "KWLG: Cannot allocate memory for level block counters."},
        {0, 4, 14100247, "KWLG: Cannot allocate memory for level activationblock counters."},
    };
    for (const Case& c : cases) {
        test::TestListMemory memory;
        GER_Inst errors{};
        GER_init(&errors, nullptr, nullptr);
        VELK_DisplayList list{};
        list.width = 1000;
        list.height = 130;
        ListOwner owner{};
        owner.list = &list;
        owner.errors = &errors;
        owner.memory = memory.memory();
        owner.form = ListForm::hardware;
        Refusal refusal{c.table};
        owner.hardware_memory.context = &refusal;
        // Reports failure only for the chosen table type and success for the others, so that each
        // case stops at exactly one step.
        owner.hardware_memory.open_slot_table = [](void* context, uint32_t type, uint32_t, uint32_t) {
            return static_cast<Refusal*>(context)->table != type;
        };
        // Applies to working memory alone, counted from the first request that KWLG_new makes.
        if (c.working_request != SIZE_MAX) memory.working.fail_request(c.working_request);
        KWLG_Instance instance{};
        EXPECT_FALSE(KWLG_new(&owner, 1, &instance)) << c.message;
        EXPECT_EQ(errors.error_class, GER_CLASS_NO_MEMORY) << c.message;
        EXPECT_EQ(errors.code, c.code) << c.message;
        // Looks for the message within the text, which may carry more around it.
        EXPECT_NE(std::strstr(errors.text, c.message), nullptr) << errors.text;
        // Called even though KWLG_new failed, to give back what had been made up to that point; it
        // therefore has to accept an instance that is only partly built.
        KWLG_delete(&instance);
    }
}

}  // namespace

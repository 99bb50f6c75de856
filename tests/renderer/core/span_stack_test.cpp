#include <gtest/gtest.h>
#include <vym_velk/renderer.h>

#include <random>
#include <vector>

#include "renderer/compositing/composite_routines.h"
#include "renderer/core/edge_tracking.h"
#include "renderer/output/output.h"
#include "support/test_allocator.h"
#include "support/test_arena.h"
#include "test_page.h"

namespace {

using test::TestPage;

// What span processing cached on one crossing of line 0: the stack bottom first, as level colours, each record's
// composite routine, and whether the span is composited rather than written by the level's own writer.
struct CachedSpan {
    std::vector<int> stack;
    std::vector<SOCO_CompositeFn> routines;
    bool composited;
};

// With `built_whole`, stacks are built with their groups that have no member and trimmed after; with
// `listed_at_once`, every level is linked into its visible list as it joins; `line` gets the pixels when given.
std::vector<CachedSpan> spans_of_first_line(VELK_DisplayList& list, bool built_whole = false,
                                            std::vector<uint8_t>* line = nullptr, bool listed_at_once = false) {
    test::TestArena arena;
    test::TestAllocator allocator;
    GER_Inst errors;
    GER_init(&errors, nullptr, nullptr);
    SO_RenderTicket ticket{};
    ticket.output_format.bits = ticket.render_format.bits = 8;
    ticket.output_format.channels = ticket.render_format.channels = 1;
    ticket.band = {0, 0, int32_t(list.width), 1};
    std::vector<uint8_t> pixels(list.width);
    SO_OutBufDesc colour{pixels.data(), uint32_t(pixels.size()), int32_t(list.width), 1, 0};
    SO_OutBufs out{};
    out.buffer_count = 1;
    out.buffers = &colour;
    SO_Inst* instance = SO_new(&arena, &allocator, &errors, nullptr, nullptr);
    EXPECT_TRUE(SO_accept_dl(instance, &list, nullptr) && SO_init_render(instance, &ticket, nullptr));
    instance->stacks_built_whole = built_whole;
    instance->levels_listed_at_once = listed_at_once;
    std::vector<CachedSpan> spans;
    // Render line 0, and read the stacks before the edges move on: a band of one line leaves them in place.
    EXPECT_EQ(SO_render(instance, 1, &out, nullptr), 1);
    SOET_EdgeTrackingInfo& t = *instance->tracking;
    for (SOET_Edge* edge = velk::ael_first(t); edge; edge = velk::ael_next(t, edge)) {
        CachedSpan span{{}, {}, edge->output == SOUT_output_composited_level};
        for (SO_ActiveLevel* r = edge->cached; r; r = r->above) {
            span.stack.push_back(r->level->fill->colour->values[0]);
            span.routines.push_back(r->composite);
        }
        // Edges that share a column leave their stack to the last of them.
        if (edge->x < int32_t(list.width) && !span.stack.empty()) spans.push_back(span);
    }
    SO_delete(instance);
    if (line) *line = pixels;
    return spans;
}

std::vector<std::vector<int>> stacks_of_first_line(VELK_DisplayList& list, bool built_whole = false) {
    std::vector<std::vector<int>> stacks;
    for (const CachedSpan& span : spans_of_first_line(list, built_whole)) stacks.push_back(span.stack);
    return stacks;
}

VELK_ObjectLevel& group_level(TestPage& page, uint8_t colour, uint8_t flags, velk::GroupAction action, int16_t tag) {
    VELK_ObjectLevel& level = page.level(colour, true, /*opaque=*/false);
    level.group_flags = flags;
    level.group_action = action;
    level.group_tag = tag;
    level.region_mask = 7;
    return level;
}

TEST(SpanStack, GroupsWithoutMembersOnASpanAreLeftOut) {
    TestPage page(20, 2);
    page.rectangle(&page.level(1).head, 0, 0, 20, 2);
    page.rectangle(&group_level(page, 2, velk::kGroupStart, velk::GroupAction::push, 5).head, 0, 0, 20, 2);
    page.rectangle(&page.level(3, true, false).head, 0, 0, 10, 2);
    page.rectangle(&group_level(page, 4, velk::kGroupEnd, velk::GroupAction::pop, 5).head, 0, 0, 20, 2);
    const auto stacks = stacks_of_first_line(page.finish());
    ASSERT_GE(stacks.size(), 2u);
    // Left of 10 the group has its member; right of it the group is empty and only what lies below shows.
    EXPECT_EQ(stacks.front(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(stacks.back(), (std::vector<int>{1}));
}

TEST(SpanStack, AnOpaqueTopLevelStandsAloneAndHidesTheRest) {
    TestPage page(20, 2);
    page.rectangle(&page.level(1, true, false).head, 0, 0, 20, 2);
    page.rectangle(&page.level(2, true, false).head, 0, 0, 20, 2);
    page.rectangle(&page.level(3).head, 5, 0, 5, 2);
    page.rectangle(&page.level(4, true, false).head, 0, 0, 20, 2);
    const auto stacks = stacks_of_first_line(page.finish());
    ASSERT_EQ(stacks.size(), 3u);
    EXPECT_EQ(stacks[0], (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(stacks[1], (std::vector<int>{3, 4}));
    EXPECT_EQ(stacks[2], (std::vector<int>{1, 2, 4}));
}

TEST(SpanStack, AnOpaqueLevelLeftOnTopIsWrittenAloneOnceTheTopLevelEnds) {
    TestPage page(20, 2);
    page.rectangle(&page.level(1, true, false).head, 0, 0, 20, 2);
    page.rectangle(&page.level(2).head, 0, 0, 20, 2);
    page.rectangle(&page.level(3).head, 0, 0, 5, 2);
    const auto spans = spans_of_first_line(page.finish());
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].stack, (std::vector<int>{3}));
    // Right of level 3, level 2 is on top and hides level 1: its own writer paints it, with no compositing.
    EXPECT_EQ(spans[1].stack, (std::vector<int>{2}));
    EXPECT_FALSE(spans[0].composited);
    EXPECT_FALSE(spans[1].composited);
}

TEST(SpanStack, AGroupWithoutAFormatIsCompositedAsTheGroupAroundIt) {
    static const SO_PixelFormat grey_with_opacity{8, 1, 1, GBC_MODEL_ADDITIVE};
    TestPage page(20, 2);
    page.rectangle(&page.level(1).head, 0, 0, 20, 2);
    VELK_ObjectLevel& outer = group_level(page, 2, velk::kGroupStart, velk::GroupAction::push, 1);
    outer.group_format = &grey_with_opacity;
    page.rectangle(&outer.head, 0, 0, 20, 2);
    // Full opacity asked for, but with no format of its own the inner group takes the outer group's handling.
    VELK_ObjectLevel& inner = group_level(page, 3, velk::kGroupStart, velk::GroupAction::push, 2);
    inner.group_full_opacity = 1;
    page.rectangle(&inner.head, 0, 0, 20, 2);
    page.rectangle(&page.level(4, true, false).head, 0, 0, 20, 2);
    page.rectangle(&group_level(page, 5, velk::kGroupEnd, velk::GroupAction::pop, 2).head, 0, 0, 20, 2);
    page.rectangle(&group_level(page, 6, velk::kGroupEnd, velk::GroupAction::pop, 1).head, 0, 0, 20, 2);
    const auto spans = spans_of_first_line(page.finish());
    ASSERT_EQ(spans.size(), 1u);
    ASSERT_EQ(spans[0].stack, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    // Grey with opacity under the ticket's limited opacity: the limited-opacity routine, not the full one.
    const SOCO_CompositeFn limited = SOCO_composite_routines[1];
    EXPECT_EQ(spans[0].routines[3], limited);
    EXPECT_NE(spans[0].routines[3], SOCO_composite_routines[2]);
}

TEST(SpanStack, AnElidableGroupWithAHidingMemberHidesWhatLiesBelowItAndLosesItsBrackets) {
    TestPage page(20, 2);
    page.rectangle(&page.level(1).head, 0, 0, 20, 2);
    page.rectangle(&group_level(page, 2, velk::kGroupStart, velk::GroupAction::push, 5).head, 0, 0, 20, 2);
    page.rectangle(&page.level(3).head, 0, 0, 10, 2);
    page.rectangle(&page.level(4, true, false).head, 0, 0, 20, 2);
    page.rectangle(&group_level(page, 5, velk::kGroupEnd | velk::kElidableGroupEnd, velk::GroupAction::pop, 5).head, 0,
                   0, 20, 2);
    const auto stacks = stacks_of_first_line(page.finish());
    ASSERT_GE(stacks.size(), 2u);
    // Where member 3 covers, the group is a mere bracket around a member that hides everything: 3 and 4 are
    // composited alone. Elsewhere the whole group goes over what lies below it.
    EXPECT_EQ(stacks.front(), (std::vector<int>{3, 4}));
    EXPECT_EQ(stacks.back(), (std::vector<int>{1, 2, 4, 5}));
}

TEST(SpanStack, AKnockoutGroupCompositesOnlyFromItsTopWholeMember) {
    TestPage page(20, 2);
    page.rectangle(&page.level(1).head, 0, 0, 20, 2);
    page.rectangle(
        &group_level(page, 2, velk::kGroupStart | velk::kKnockoutGroupStart, velk::GroupAction::push, 9).head, 0, 0, 20,
        2);
    page.rectangle(&page.level(3, true, false).head, 0, 0, 20, 2);
    VELK_ObjectLevel& partial = page.level(4, true, false);
    partial.knockout = 1;
    page.rectangle(&partial.head, 0, 0, 20, 2);
    page.rectangle(&page.level(5, true, false).head, 0, 0, 10, 2);
    page.rectangle(&group_level(page, 6, velk::kGroupEnd | velk::kKnockoutGroupEnd, velk::GroupAction::pop, 9).head, 0,
                   0, 20, 2);
    const auto stacks = stacks_of_first_line(page.finish());
    ASSERT_GE(stacks.size(), 2u);
    // Where member 5 covers, it alone is composited over the group's backdrop; elsewhere member 4 only partly
    // replaces member 3, which stays.
    EXPECT_EQ(stacks.front(), (std::vector<int>{1, 2, 5, 6}));
    EXPECT_EQ(stacks.back(), (std::vector<int>{1, 2, 3, 4, 6}));
}

// Random groups, nested and side by side, of the shape a group's finish gives them: a start, members, operand
// levels that close the group with its end, and the end. Where a group has no member on a span, the build leaves
// it out as it goes; the stacks, their routines and the pixels must be those of building it whole and removing it.
class RandomGroups {
public:
    explicit RandomGroups(uint32_t seed) : random_(seed), page_(kWidth, 2) {}

    VELK_DisplayList& page() {
        page_.rectangle(&page_.level(next_colour()).head, 0, 0, kWidth, 2);
        for (int i = 0; i < 6; ++i) group(0);
        return page_.finish();
    }

private:
    static constexpr int32_t kWidth = 64;

    uint8_t next_colour() { return colour_++; }
    bool chance(uint32_t in) { return random_() % in == 0; }

    void cover(VELK_ObjectLevel& level, bool wide) {
        const int32_t x = wide ? 0 : int32_t(random_() % kWidth);
        const int32_t width = wide ? kWidth : 1 + int32_t(random_() % (kWidth - x));
        page_.rectangle(&level.head, x, 0, width, 2);
    }

    void group(int depth) {
        const bool knockout = chance(5);
        const int16_t tag = int16_t(1 + random_() % 2);
        VELK_ObjectLevel& start =
            group_level(page_, next_colour(), velk::kGroupStart | (knockout ? velk::kKnockoutGroupStart : 0),
                        chance(6) ? velk::GroupAction::none : velk::GroupAction::push, tag);
        start.region_mask = chance(2) ? 3 : 7;
        start.needs_backdrop = !chance(12);
        cover(start, !chance(4));
        const int members = int(random_() % 3);
        for (int i = 0; i < members; ++i) {
            if (depth < 2 && chance(3)) {
                group(depth + 1);
                continue;
            }
            VELK_ObjectLevel& member = page_.level(next_colour(), true, chance(3));
            member.knockout = chance(3);
            cover(member, false);
        }
        for (int i = int(random_() % 3); i > 0; --i) {
            VELK_ObjectLevel& operand =
                group_level(page_, next_colour(), velk::kGroupEnd, velk::GroupAction::none, tag);
            operand.region_mask = 1;
            operand.needs_backdrop = !chance(10);
            cover(operand, !chance(4));
        }
        VELK_ObjectLevel& end = group_level(
            page_, next_colour(),
            velk::kGroupEnd | (knockout ? velk::kKnockoutGroupEnd : 0) | (chance(3) ? velk::kElidableGroupEnd : 0),
            velk::GroupAction::pop, chance(8) ? int16_t(tag + 1) : tag);
        // Blend finishes, and raster ones with and without the source-only region.
        const uint8_t masks[] = {7, 7, 3, 5};
        end.region_mask = masks[random_() % 4];
        if (chance(2)) {
            end.operator_type = velk::OperatorType::separable_blend;
            end.op = 3;
        }
        end.needs_backdrop = !chance(10);
        cover(end, !chance(4));
    }

    std::mt19937 random_;
    TestPage page_;
    uint8_t colour_ = 1;
};

// Renders the random groups of every seed the default way and the other way asked for, and expects the same stacks,
// routines and pixels. A render changes the states its list holds: each way renders a list of its own.
void expect_random_groups_alike(bool built_whole, bool listed_at_once) {
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        RandomGroups fast_groups(seed), other_groups(seed);
        std::vector<uint8_t> fast_line, other_line;
        const auto fast = spans_of_first_line(fast_groups.page(), false, &fast_line);
        const auto other = spans_of_first_line(other_groups.page(), built_whole, &other_line, listed_at_once);
        ASSERT_EQ(fast.size(), other.size()) << "seed " << seed;
        for (size_t i = 0; i < fast.size(); ++i) {
            EXPECT_EQ(fast[i].stack, other[i].stack) << "seed " << seed << " span " << i;
            EXPECT_EQ(fast[i].routines, other[i].routines) << "seed " << seed << " span " << i;
            EXPECT_EQ(fast[i].composited, other[i].composited) << "seed " << seed << " span " << i;
        }
        EXPECT_EQ(fast_line, other_line) << "seed " << seed;
    }
}

TEST(SpanStack, GroupsLeftOutAsTheStackIsBuiltLeaveWhatBuildingThemWholeLeaves) {
    expect_random_groups_alike(/*built_whole=*/true, /*listed_at_once=*/false);
}

// The last level to join the visible set waits outside its list until a stack is built or another level joins:
// the stacks come out as when every level is linked as it joins.
TEST(SpanStack, ALevelLeftOutOfTheVisibleListsUntilTheyAreWalkedChangesNoStack) {
    expect_random_groups_alike(/*built_whole=*/false, /*listed_at_once=*/true);
}

// A group left out above a plain bracket that loses its end leaves the operand below the bracket to look up past
// where the group stood: the removal would find the group's end there and take out everything from the start
// below the operand up to it. Such a stack is built whole, and comes out as building it whole makes it.
TEST(SpanStack, AGroupLeftOutThatAnOperandBelowWouldLookUpToIsBuiltWhole) {
    using velk::GroupAction;
    for (const bool built_whole : {false, true}) {
        TestPage page(20, 2);
        const auto add = [&](VELK_ObjectLevel& level) { page.rectangle(&level.head, 0, 0, 20, 2); };
        add(group_level(page, 1, velk::kGroupStart, GroupAction::push, 3));
        VELK_ObjectLevel& operand = group_level(page, 2, velk::kGroupEnd, GroupAction::none, 3);
        operand.region_mask = 1;
        add(operand);
        add(group_level(page, 3, velk::kGroupStart, GroupAction::push, 1));
        add(group_level(page, 4, velk::kGroupStart, GroupAction::push, 2));
        add(page.level(5));
        add(group_level(page, 6, velk::kGroupEnd | velk::kElidableGroupEnd, GroupAction::pop, 2));
        add(group_level(page, 7, velk::kGroupStart, GroupAction::push, 3));
        for (const auto& [colour, tag] : {std::pair{8, 3}, std::pair{9, 1}}) {
            VELK_ObjectLevel& end = group_level(page, uint8_t(colour), velk::kGroupEnd, GroupAction::pop, int16_t(tag));
            end.operator_type = velk::OperatorType::separable_blend;
            end.op = 3;
            add(end);
        }
        // Levels that never show put the others in one band of the visible set, sorted as the build meets it.
        for (int i = 0; i < 80; ++i) page.level(uint8_t(10 + i));
        const auto stacks = stacks_of_first_line(page.finish(), built_whole);
        // Level 5 hides 4 and drops the bracket 4 to 6; the operand 2 finds its end at 8, the group 1 to 8 has no
        // member, and only the end 9 is left.
        EXPECT_EQ(stacks, (std::vector<std::vector<int>>{{9}})) << "built whole: " << built_whole;
    }
}

}  // namespace

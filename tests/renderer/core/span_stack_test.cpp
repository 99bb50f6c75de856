#include <gtest/gtest.h>
#include <vym_velk/renderer.h>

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

std::vector<CachedSpan> spans_of_first_line(VELK_DisplayList& list) {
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
    return spans;
}

std::vector<std::vector<int>> stacks_of_first_line(VELK_DisplayList& list) {
    std::vector<std::vector<int>> stacks;
    for (const CachedSpan& span : spans_of_first_line(list)) stacks.push_back(span.stack);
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

}  // namespace

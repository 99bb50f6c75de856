#include <gtest/gtest.h>
#include <vym_velk/renderer.h>

#include <vector>

#include "renderer/core/edge_tracking.h"
#include "support/test_allocator.h"
#include "support/test_arena.h"
#include "test_page.h"

namespace {

using test::TestPage;

// The stacks that span processing cached on the crossings of line 0, bottom first, as level colours.
std::vector<std::vector<int>> stacks_of_first_line(VELK_DisplayList& list) {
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
    std::vector<std::vector<int>> stacks;
    // Render line 0, and read the stacks before the edges move on: a band of one line leaves them in place.
    EXPECT_EQ(SO_render(instance, 1, &out, nullptr), 1);
    SOET_EdgeTrackingInfo& t = *instance->tracking;
    for (SOET_Edge* edge = velk::ael_first(t); edge; edge = velk::ael_next(t, edge)) {
        std::vector<int> stack;
        for (SO_ActiveLevel* r = edge->cached; r; r = r->above) stack.push_back(r->level->fill->colour->values[0]);
        // Edges that share a column leave their stack to the last of them.
        if (edge->x < int32_t(list.width) && !stack.empty()) stacks.push_back(stack);
    }
    SO_delete(instance);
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

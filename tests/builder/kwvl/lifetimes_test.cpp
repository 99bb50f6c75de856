// How long a drawing context lives: while it is being finished or discarded, and while the receptor holds any of its
// lists; and what becomes of a list that does not complete.
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/test_host.h"
#include "revorav/support/quad_path.h"
#include "support/drawing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using test::Host;

struct Square {
    revorav::QuadPath path{GGO_Box{10, 10, 30, 20}};
    GSH_Shape shape{};
    GSH_ShapeHolder holder{};
    GOP_Operand grey = test::grey_operand(80);
    VYM_Operand operand{};
    Square() {
        shape.kind = GSH_PATH;
        shape.matrix = {1, 0, 0, 1, 0, 0};
        holder = {&shape, {&path.path()}, nullptr};
        operand.operand = &grey;
    }
    bool paint(VYM_DrawingContextTable& table) {
        return table.object_paint.function(&table, 0, 0, nullptr, &holder, 0, nullptr, &operand, nullptr, nullptr);
    }
};

// Every list the receptor took holds the context: the layers and the final list may come back in any order, after
// the finish.
TEST(Lifetime, TheContextOutlivesEveryListTheReceptorHolds) {
    for (const bool final_first : {true, false}) {
        Host host;
        host.on_notify = [&](VELK_DisplayList* list) { host.held.push_back(list); };
        ASSERT_TRUE(host.start());
        VYM_DrawingContextTable table{};
        ASSERT_TRUE(host.face(&table));
        auto* context = static_cast<KWVL_ImplDrawingContext*>(table.object_paint.context);
        Square square;
        ASSERT_TRUE(square.paint(table)) << host.errors.text;
        host.refusals = 1;  // the next paint renders a layer first
        ASSERT_TRUE(square.paint(table)) << host.errors.text;
        ASSERT_TRUE(table.drawing_finish.function(&table)) << host.errors.text;
        ASSERT_EQ(host.held.size(), 2u);
        EXPECT_TRUE(host.held[0]->not_final);
        EXPECT_EQ(context->references, 2u) << "one for each list the receptor holds";
        if (final_first) std::reverse(host.held.begin(), host.held.end());
        for (VELK_DisplayList* list : host.held) host.render_and_delete(list);
        host.held.clear();
        host.stop();
        EXPECT_EQ(host.arena.blocks_out(), 0u);
    }
}

// A list whose completion failed is no list: the receptor hears that it will not come, and the finish fails.
TEST(Lifetime, AListThatDoesNotCompleteIsCancelledAndDeleted) {
    KWVL_ModuleHooks modules = kwvl_default_modules();
    modules.levels_complete = [](void*) { return false; };
    Host host(modules);
    ASSERT_TRUE(host.start());
    VYM_DrawingContextTable table{};
    ASSERT_TRUE(host.face(&table));
    EXPECT_FALSE(table.drawing_finish.function(&table));
    EXPECT_EQ(host.errors.code, 14704019u);
    EXPECT_EQ(host.calls.back(), "cancel 1");
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "notify 1"), 0);
    EXPECT_EQ(host.provider.pages_out(), 0u);
    EXPECT_TRUE(table.drawing_discard.function(&table)) << "nothing is left to discard";
    host.stop();
    EXPECT_EQ(host.arena.blocks_out(), 0u);
}

// A layer whose list does not complete fails the context with its groups still open and no list under them; the
// discard that follows gives back every ticket the groups kept.
bool layers_complete = true;

TEST(Lifetime, GroupsLeftOpenByAFailedLayerGiveBackTheirTickets) {
    KWVL_ModuleHooks modules = kwvl_default_modules();
    modules.levels_complete = [](void*) { return layers_complete; };
    Host host(modules);
    test::Ticket group_ticket;
    group_ticket.identifier = 9;  // a ticket of its own, which the group keeps
    ASSERT_TRUE(host.start());
    VYM_DrawingContextTable table{};
    ASSERT_TRUE(host.face(&table));
    Square square;
    ASSERT_TRUE(table.group_start.function(&table, nullptr, 0, VYM_GROUP_PLAIN, 0,
                                           reinterpret_cast<GCM_Ticket*>(&group_ticket), 0, 0, 0, 0, nullptr, nullptr,
                                           nullptr, nullptr, 0, nullptr, nullptr, nullptr))
        << host.errors.text;
    EXPECT_GT(group_ticket.references, 1);
    ASSERT_TRUE(square.paint(table)) << host.errors.text;
    layers_complete = false;
    host.refusals = 1;  // the next paint renders a layer first, which cannot complete
    EXPECT_FALSE(square.paint(table));
    layers_complete = true;
    EXPECT_EQ(host.errors.level, GER_LEVEL_FATAL);
    (void)table.drawing_discard.function(&table);
    EXPECT_EQ(group_ticket.references, 1) << "the group kept its ticket";
    EXPECT_EQ(host.colour_ticket.references, 1) << "the context kept its ticket";
    host.stop();
    EXPECT_EQ(host.arena.blocks_out(), 0u);
}

}  // namespace

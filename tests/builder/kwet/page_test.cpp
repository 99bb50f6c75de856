// A page through the drawing interface with this library's edge and level modules: what a host paints arrives in
// the finished list as edges that switch the object's levels.

#include "builder/kwet/edge_fixture.h"
#include "builder/kwvl/test_host.h"
#include "revorav/support/quad_path.h"

namespace {

// Takes edges and levels from the real modules and stubs the fills, so the test covers the path
// from paint call to edge without a fill module. Hooks not assigned here stay null because m is
// value-initialised.
KWVL_ModuleHooks edge_and_level_modules() {
    KWVL_ModuleHooks m{};
    m.edges_new = KWET_module_new;
    m.edges_delete = KWET_module_delete;
    m.add_edges = KWET_module_add_edges;
    m.levels_new = KWLG_module_new;
    m.levels_delete = KWLG_module_delete;
    m.levels_complete = KWLG_module_complete;
    m.add_levels = KWLG_module_add_levels;
    m.direct_fill_encodable = KWLG_module_direct_fill_encodable;
    m.add_fallback_level = KWLG_module_add_fallback_level;
    // A flat fill object that is the same for every colour: enough for the levels to hold.
    m.fills_new = [](KWVL_InstPriv* list) -> void* { return list; };
    // Ignores its colour argument, so the red painted below has no effect on the handle. Clearing
    // the handle first leaves its object pointer null.
    m.add_flat_fill = [](void*, const GBC_Color*, VELK_FillHandle* handle) {
        *handle = {};
        handle->kind = velk::FillKind::object;
        handle->opaque = 1;
        handle->constant = 1;
        return true;
    };
    return m;
}

TEST(Page, APaintedPathArrivesAsEdgesOfItsLevel) {
    test::Host host(edge_and_level_modules());
    ASSERT_TRUE(host.start()) << host.errors.text;
    VYM_DrawingContextTable table{};
    ASSERT_TRUE(host.face(&table, 200, 100)) << host.errors.text;
    revorav::QuadPath square{GGO_Box{10.3, 10.6, 30.2, 20.4}};
    GSH_Shape shape{};
    shape.kind = GSH_PATH;
    shape.matrix = {1, 0, 0, 1, 0, 0};
    GSH_ShapeHolder holder{};
    holder.shape = &shape;
    holder.path = &square.path();
    GOP_Operand red{};
    red.go_OpType = GOP_OPERAND_COLOR;
    red.go_ColorInfo = GOP_COLOR_IN_RENDER_SPACE;
    red.colour = {3, 8, false, 0, {255, 0, 0}};
    VYM_Operand operand{};
    operand.operand = &red;
    ASSERT_TRUE(table.object_paint.function(&table, 0, 0, nullptr, &holder, 0, nullptr, &operand, nullptr, nullptr))
        << host.errors.text;
    std::vector<VELK_EdgeEntry> edges;  // copies: the list is gone once rendered
    // Set before drawing_finish, because the edges are checked as soon as that call returns. The
    // checks inside are EXPECTs with an if: an ASSERT would return from the lambda before
    // render_and_delete is reached.
    host.on_notify = [&](VELK_DisplayList* list) {
        for (const GUT_SkipList& start : list->start_lists) {
            for (auto* row = velk::first_scanline(start); row; row = row->next) {
                for (auto* edge = velk::first_edge(*row); edge; edge = edge->next) {
                    edges.push_back(*edge);
                    const VELK_ObjectLevel* level = velk::as_object_level(edge->levels);
                    EXPECT_NE(level, nullptr);
                    if (level) {
                        EXPECT_EQ(level->state.direct_output, 1);
                    }
                }
            }
        }
        EXPECT_GE(list->statistics.levels, 1u);
        host.render_and_delete(list);
    };
    ASSERT_TRUE(table.drawing_finish.function(&table)) << host.errors.text;
    // The walk visits the scanlines of every start list, so an edge entered once per row would be
    // counted about ten times for a square from y 10.6 to 20.4. A single entry has to cover the
    // whole height.
    ASSERT_EQ(edges.size(), 1u) << "the square is one rectangle edge";
    EXPECT_EQ(edges[0].type, velk::EdgeType::rectangle);
    // From x 10.3 to 30.2 is 19.9 wide; the edge holds whole pixels, 20 of them.
    EXPECT_EQ(edges[0].rectangle.width, 20);
    host.stop();
}

}  // namespace

// A whole page through the real builder: a host starts the builder, paints a rectangle and a diamond in flat greys,
// finishes, and its receptor receives a list that holds their edges and levels.
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/test_host.h"
#include "revorav/support/quad_path.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr SO_PixelFormat kGrey8{8, false, false, 1, GBC_MODEL_ADDITIVE};
constexpr uint32_t kWidth = 40, kHeight = 30;

// What the receptor received of the list before handing it back as it must.
struct Received {
    uint32_t edges = 0;
    uint32_t levels = 0;
    uint32_t start_lists_used = 0;
    uint8_t final = 0;
};

Received take(VELK_DisplayList* list) {
    Received r;
    r.edges = list->statistics.edges;
    r.levels = list->statistics.levels;
    for (const GUT_SkipList& start : list->start_lists) r.start_lists_used += start.links[0] ? 1u : 0u;
    r.final = !list->not_final;
    list->render_done(list->drawing_context, list->document_number, list->list_id);
    VELK_display_list_delete(list);
    return r;
}

GOP_Operand grey(uint16_t value) {
    GOP_Operand op{};
    op.go_OpType = GOP_OPERAND_COLOR;
    op.go_ColorInfo = GOP_COLOR_IN_RENDER_SPACE;
    op.colour.bits = 8;
    op.colour.channels = 1;
    op.colour.values[0] = value;
    return op;
}

TEST(FirstPage, ARectangleAndADiamondReachTheReceptorAsEdgesAndLevels) {
    test::Host host;
    host.colour_ticket.render = kGrey8;
    host.colour_ticket.output = kGrey8;
    std::vector<Received> lists;
    host.on_notify = [&](VELK_DisplayList* list) { lists.push_back(take(list)); };
    ASSERT_TRUE(host.start());
    VYM_DrawingContextTable table{};
    ASSERT_TRUE(host.face(&table, kWidth, kHeight)) << host.errors.text;

    GSH_Shape rectangle{};
    rectangle.kind = GSH_DEVICE_RECTANGLE;
    rectangle.matrix = {1, 0, 0, 1, 5, 5};
    rectangle.rectangle = {10, 8};
    const GSH_ShapeHolder rectangle_holder{&rectangle, {nullptr}, nullptr};
    GOP_Operand dark = grey(100);
    VYM_Operand dark_operand{};
    dark_operand.operand = &dark;
    ASSERT_TRUE(table.object_paint.function(&table, 0, 0, nullptr, &rectangle_holder, 0, nullptr, &dark_operand,
                                            nullptr, nullptr))
        << host.errors.text;

    revorav::QuadPath diamond({26, 14}, {34, 21}, {26, 28}, {18, 21});
    GSH_Shape path{};
    path.kind = GSH_PATH;
    path.matrix = {1, 0, 0, 1, 0, 0};
    path.winding = GSH_NON_ZERO;
    const GSH_ShapeHolder path_holder{&path, {&diamond.path()}, nullptr};
    GOP_Operand light = grey(200);
    VYM_Operand light_operand{};
    light_operand.operand = &light;
    ASSERT_TRUE(
        table.object_paint.function(&table, 0, 0, nullptr, &path_holder, 0, nullptr, &light_operand, nullptr, nullptr))
        << host.errors.text;

    ASSERT_TRUE(table.drawing_finish.function(&table)) << host.errors.text;
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].final, 1);
    // Each object has a level; the rectangle is one rectangle edge, the diamond a left and a right edge at least.
    EXPECT_GE(lists[0].levels, 2u);
    EXPECT_GE(lists[0].edges, 3u);
    EXPECT_GE(lists[0].start_lists_used, 1u);
    EXPECT_EQ(host.provider.pages_out(), 0u);
    host.stop();
}

}  // namespace

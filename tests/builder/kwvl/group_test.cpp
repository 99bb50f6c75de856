/*
 * Drives groups through the drawing context's table and checks what reaches the list. Some tests
 * swap in modules that only note each painted object in the vector behind `pieces`, which shows
 * the transform, clips, operator and colours in force at that moment. The others use the real
 * modules and copy the statistics in the notify callback, which must then render and delete the
 * list. The order is the same in both: start a group, paint, finish the group, finish or discard
 * the drawing, then stop the host. Since `pieces` is shared, only one noting test set-up can be
 * live at a time.
 */
#include "builder/kwlg/levels.h"
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/module_wiring.h"
#include "builder/kwvl/render_list.h"
#include "builder/kwvl/test_host.h"
#include "revorav/support/quad_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct Piece {
    GGO_Box box;
    // One entry per clip in chain order, 1 where painting is kept inside the clip.
    std::vector<uint8_t> clip_inside;
    uint32_t channels;  // of the first fill's colour
    VYM_Operator op;
    uint32_t placement;  // the list's, which the level module converts
};
// The noting hooks capture nothing, so they reach the running test's vector through this pointer.
// It must be set before an object is painted, and it is put back to null before the vector goes
// away.
std::vector<Piece>* pieces;

// Fake levels and edges that note each object's box and clips; groups then add no levels of their own.
KWVL_ModuleHooks noting_modules() {
    KWVL_ModuleHooks m{};
    // Accepts every colour as directly encodable. The comma sets the kind first and then yields
    // true as the result.
    m.direct_fill_encodable = [](void*, const GBC_Color*, uint32_t* kind) { return *kind = 16, true; };
    m.add_levels = [](void*, VELK_FillHandle* first, VELK_FillHandle*, VELK_FillHandle*, KWVL_ClipInEffect* clips,
                      const VYM_Operator* op, const GGO_Box* box, const GGO_Xform*, uint8_t, uint32_t placement,
                      uint8_t, uint8_t, uint8_t, void**) {
        // The values are copied, so nothing here depends on the builder's records after the call.
        // A missing fill, or one without a colour, is noted as 0 channels.
        Piece piece{*box, {}, first && first->colour ? GBC_color_channels(first->colour) : 0u, *op, placement};
        // Follows the next links to null and does not look at the last-clip flag.
        for (KWVL_ClipInEffect* clip = clips; clip; clip = clip->next) piece.clip_inside.push_back(clip->inside);
        pieces->push_back(piece);
        return true;
    };
    return m;
}

GOP_Operand grey(uint16_t value) {
    return test::grey_operand(value);
}

// A host with an 8-bit grey page of 100 by 80 and one path object ready to paint. The holder and
// operand point at other members, so a fixture must stay where it was built. The destructor does
// not stop the host; the tests do that themselves once the drawing is finished or discarded.
struct GroupFixture {
    explicit GroupFixture(KWVL_ModuleHooks modules) : host(modules) {
        pieces = &seen;
        host.colour_ticket.render = {8, false, false, 1, GBC_MODEL_ADDITIVE};
        host.colour_ticket.output = host.colour_ticket.render;
        EXPECT_TRUE(host.start());
        EXPECT_TRUE(host.face(&table, 100, 80));
        // The table's entries carry the context as an opaque pointer. The cast lets tests look at
        // the open groups, clips and transform directly.
        context = static_cast<KWVL_ImplDrawingContext*>(table.group_start.context);
        shape.kind = GSH_PATH;
        shape.matrix = {1, 0, 0, 1, 0, 0};
        holder = {&shape, {&square.path()}, nullptr};
        colour = grey(90);
        operand.operand = &colour;
    }
    ~GroupFixture() { pieces = nullptr; }

    // Null arguments leave that part out: no transform, no clips, no operator of the group's own,
    // no box.
    bool start(const GGO_Xform* transform = nullptr, KWVL_ClipInEffect* clips = nullptr,
               const VYM_Operator* op = nullptr, const GGO_Box* box = nullptr) {
        return test::start_plain_group(table, op, nullptr, transform, clips, box);
    }
    // Passes no clips and no operator, so those noted for the object come from the group around
    // it.
    bool paint() {
        return table.object_paint.function(&table, 0, 0, nullptr, &holder, 0, nullptr, &operand, nullptr, nullptr);
    }

    std::vector<Piece> seen;
    test::Host host;
    VYM_DrawingContextTable table{};
    KWVL_ImplDrawingContext* context = nullptr;
    // The square covers 10..20 both ways. The boxes expected in the tests are this one after the
    // group's transform.
    revorav::QuadPath square{GGO_Box{10, 10, 20, 20}};
    GSH_Shape shape{};
    GSH_ShapeHolder holder{};
    GOP_Operand colour;
    VYM_Operand operand{};
};

TEST(Groups, TheGroupsTransformAndClipsApplyToItsContentUntilItsFinish) {
    GroupFixture f(noting_modules());
    revorav::QuadPath clip_path(GGO_Box{0, 0, 50, 50});
    GSH_Shape clip_shape = f.shape;
    KWVL_ClipInEffect clip{VYM_CLIP_LAST, 1, {&clip_shape, {&clip_path.path()}, nullptr}, nullptr, nullptr, 0};
    const GGO_Xform shift{1, 0, 0, 1, 10, 5};
    ASSERT_TRUE(f.start(&shift, &clip)) << f.host.errors.text;
    clip_shape.matrix = {100, 0, 0, 100, 0, 0};  // the host may change its records once the start returns
    ASSERT_TRUE(f.paint());
    ASSERT_TRUE(f.table.group_finish.function(&f.table)) << f.host.errors.text;
    ASSERT_TRUE(f.paint());
    ASSERT_EQ(f.seen.size(), 2u);
    // The shift of (10, 5) takes the square's corner from (10, 10) to (20, 15).
    EXPECT_DOUBLE_EQ(f.seen[0].box.x0, 20);
    EXPECT_DOUBLE_EQ(f.seen[0].box.y0, 15);
    EXPECT_EQ(f.seen[0].clip_inside, (std::vector<uint8_t>{1}));
    EXPECT_DOUBLE_EQ(f.seen[1].box.x0, 10) << "the finish put the transform back";
    EXPECT_TRUE(f.seen[1].clip_inside.empty()) << "and the clips";
    EXPECT_TRUE(f.table.drawing_discard.function(&f.table));
    f.host.stop();
}

TEST(Groups, ClipsOfAGroupStayWhereTheyWereOnThePageAndCull) {
    GroupFixture f(noting_modules());
    revorav::QuadPath clip_path(GGO_Box{0, 0, 15, 15});
    GSH_Shape clip_shape = f.shape;
    KWVL_ClipInEffect clip{VYM_CLIP_LAST, 1, {&clip_shape, {&clip_path.path()}, nullptr}, nullptr, nullptr, 0};
    // Had the clip moved with the content, it would cover x 30..45 and meet the square at 40..50,
    // and an object would be noted.
    const GGO_Xform shift{1, 0, 0, 1, 30, 0};
    ASSERT_TRUE(f.start(&shift, &clip));
    // A culled object is still a successful paint; it just never reaches the levels.
    ASSERT_TRUE(f.paint());
    EXPECT_TRUE(f.seen.empty()) << "the square moved to 40..50 lies outside the clip, which did not move";
    ASSERT_TRUE(f.table.group_finish.function(&f.table));
    EXPECT_TRUE(f.table.drawing_discard.function(&f.table));
    f.host.stop();
}

TEST(Groups, RefusesAFinishWithoutAGroupAndGroupsNestedTooDeeply) {
    GroupFixture f(noting_modules());
    EXPECT_FALSE(f.table.group_finish.function(&f.table));
    EXPECT_EQ(f.host.errors.error_class, GER_CLASS_INVALID);
    EXPECT_EQ(f.host.errors.code, 849u);
    // Cleared so that the error read after the loop is the loop's own.
    GER_error_clear(&f.host.errors);
    // The bound of 40 ends the loop even if no start is ever refused.
    int opened = 0;
    while (opened < 40 && f.start()) ++opened;
    EXPECT_EQ(opened, 31) << "the level module keeps 32 groups, a mask taking two";
    EXPECT_EQ(f.host.errors.error_class, GER_CLASS_UNSUPPORTED);
    GER_error_clear(&f.host.errors);
    EXPECT_TRUE(f.table.drawing_discard.function(&f.table)) << "discard drops every open group";
    f.host.stop();
    // 31 groups were never finished, yet after the stop every arena block has to be back.
    EXPECT_EQ(f.host.arena.blocks_out(), 0u);
}

TEST(Groups, APlainGroupOverNothingIsFlattenedAndABlendIsNot) {
    uint32_t plain_levels = 0, blend_levels = 0;
    for (bool blend : {false, true}) {
        // Real modules, since the comparison needs levels that are really built. Each round has a
        // fresh host, so nothing carries over from the plain group to the blend.
        GroupFixture f(kwvl_default_modules());
        uint32_t levels = 0;
        f.host.on_notify = [&](VELK_DisplayList* list) {
            levels = list->statistics.levels;
            f.host.render_and_delete(list);
        };
        VYM_Operator multiply{};
        multiply.type = VYM_OPERATOR_BLEND;
        multiply.code = VYM_BLEND_MULTIPLY;
        ASSERT_TRUE(f.start(nullptr, nullptr, blend ? &multiply : nullptr)) << f.host.errors.text;
        ASSERT_TRUE(f.paint()) << f.host.errors.text;
        // Drawing finish closes the group that is still open.
        ASSERT_TRUE(f.table.drawing_finish.function(&f.table)) << f.host.errors.text;
        (blend ? blend_levels : plain_levels) = levels;
        f.host.stop();
    }
    // Rules out that the callback never ran, which would leave both counts at 0.
    EXPECT_GT(plain_levels, 0u);
    EXPECT_GT(blend_levels, plain_levels) << "the blend group has levels of its own";
}

// Uses the fixture's square and grey as the mask itself. A null operator asks for the default
// masking, and one finish later closes what this opens.
bool mask_start(GroupFixture& f, const VYM_Operator* op) {
    return f.table.mask_group_start.function(&f.table, nullptr, 0, 0, op, &f.holder, 0, 0, 0, nullptr, &f.operand, 0,
                                             nullptr, VYM_GROUP_PLAIN, 0, nullptr);
}

TEST(Groups, AMaskGroupPaintsItsObjectAndItsFinishClosesBothGroups) {
    uint32_t levels = 0;
    GroupFixture f(kwvl_default_modules());
    f.host.on_notify = [&](VELK_DisplayList* list) {
        levels = list->statistics.levels;
        f.host.render_and_delete(list);
    };
    ASSERT_TRUE(mask_start(f, nullptr)) << f.host.errors.text;
    ASSERT_NE(f.context->innermost_group, nullptr);
    ASSERT_TRUE(f.paint()) << "the mask's content";
    ASSERT_TRUE(f.table.group_finish.function(&f.table)) << f.host.errors.text;
    EXPECT_EQ(f.context->innermost_group, nullptr) << "content and wrapper closed together";
    // The mask draws in a clone of the host's ticket. Its reference count tells who holds it: one
    // while the list lives, none after drawing finish, whose callback deletes the list.
    ASSERT_NE(f.host.colour_ticket.clone, nullptr);
    EXPECT_EQ(f.host.colour_ticket.clone->output.bits, 8u);
    EXPECT_EQ(f.host.colour_ticket.clone->references, 1) << "the list's converter keeps the mask's ticket";
    ASSERT_TRUE(f.table.drawing_finish.function(&f.table)) << f.host.errors.text;
    EXPECT_EQ(f.host.colour_ticket.clone->references, 0) << "deleting the list let go of it";
    EXPECT_GT(levels, 2u) << "object, content and the mask's own levels";
    f.host.stop();
}

// A mask over an image holds only where the image is: the wrapper's clips, which the mask's content is drawn in,
// begin with the image's area.
TEST(Groups, AMaskOverAnImageClipsItsContentToTheImage) {
    for (const bool image : {false, true}) {
        SCOPED_TRACE(image);
        GroupFixture f(kwvl_default_modules());
        const uint8_t rows[4] = {10, 20, 30, 40};
        // The matrix scales by 10 and moves by (30, 20), so the 2 by 2 image covers x 30..50 and y
        // 20..40.
        GOP_Operand picture = test::image_operand(2, 2, {10, 0, 0, 10, 30, 20});
        VYM_Operand picture_operand{};
        picture_operand.operand = &picture;
        picture_operand.imp_DirectImage = {rows, 2, 0};
        VYM_Operand* operand = image ? &picture_operand : &f.operand;
        ASSERT_TRUE(f.table.mask_group_start.function(&f.table, nullptr, 0, 0, nullptr, &f.holder, 0, 0, 0, nullptr,
                                                      operand, 0, nullptr, VYM_GROUP_PLAIN, 0, nullptr))
            << f.host.errors.text;
        const KWVL_ClipInEffect* clip = f.context->group_clips;
        if (!image) {
            // A mask over a plain colour gets no clip, so the one found in the other round can
            // come only from the image.
            EXPECT_EQ(clip, nullptr);
        } else {
            ASSERT_NE(clip, nullptr);
            EXPECT_EQ(clip->inside, 1);
            ASSERT_NE(clip->shape.path, nullptr);
            // The clip's path is in its own coordinates, so its box has to go through the shape's
            // matrix before it compares with the page.
            const GGO_Box area = GGO_xform_apply_to_box(&clip->shape.shape->matrix, &clip->shape.path->box);
            EXPECT_DOUBLE_EQ(area.x0, 30);
            EXPECT_DOUBLE_EQ(area.y1, 40);
        }
        ASSERT_TRUE(f.table.group_finish.function(&f.table)) << f.host.errors.text;
        EXPECT_EQ(f.context->group_clips, nullptr);
        ASSERT_TRUE(f.table.drawing_finish.function(&f.table)) << f.host.errors.text;
        f.host.stop();
    }
}

TEST(Groups, AMaskWithoutAMaskModeLeavesNoGroupOpen) {
    GroupFixture f(kwvl_default_modules());
    // A composite operator whose mask mode is left at zero, which a mask start has to refuse.
    VYM_Operator no_mask{};
    no_mask.type = VYM_OPERATOR_COMPOSITE;
    EXPECT_FALSE(mask_start(f, &no_mask));
    EXPECT_EQ(f.host.errors.error_class, GER_CLASS_INVALID);
    EXPECT_EQ(f.host.errors.code, 2097u);
    EXPECT_EQ(f.context->innermost_group, nullptr);
    // The level module counts its open groups apart from the context's list, so both have to be
    // back at none after the refusal.
    EXPECT_EQ(kwvl_level_instance(f.context->open_list->levels)->group_depth, 0) << "nor any group of its levels";
    // The clone exists, so the refusal came after the mask's ticket was made. No reference may be
    // left on it.
    ASSERT_NE(f.host.colour_ticket.clone, nullptr);
    EXPECT_EQ(f.host.colour_ticket.clone->references, 0);
    GER_error_clear(&f.host.errors);
    EXPECT_TRUE(f.table.drawing_discard.function(&f.table));
    f.host.stop();
}

// An operand's fill made inside a group with a ticket of its own is in the group's colours: the paint after the
// group makes it again in its parent's, even when the host says the operand is the previous one.
TEST(Groups, FillsMadeInAGroupsOwnTicketAreNotReusedAfterIt) {
    GroupFixture f(noting_modules());
    test::Ticket rgb;
    rgb.identifier = 2;
    rgb.render = {8, false, false, 3, GBC_MODEL_ADDITIVE};
    rgb.output = rgb.render;
    // The builder takes tickets as an opaque handle, behind which the test host keeps its own
    // Ticket type.
    auto* group_ticket = reinterpret_cast<GCM_Ticket*>(&rgb);
    ASSERT_TRUE(f.table.group_start.function(&f.table, nullptr, 0, VYM_GROUP_PLAIN, 0, group_ticket, 0, 0, 0, 0,
                                             nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr))
        << f.host.errors.text;
    const uint32_t same_operand = 8;
    auto paint = [&] {
        return f.table.object_paint.function(&f.table, 0, same_operand, nullptr, &f.holder, 0, nullptr, &f.operand,
                                             nullptr, nullptr);
    };
    // Even the first paint claims the operand is the previous one. There is no earlier fill to
    // reuse, and it still has to succeed.
    ASSERT_TRUE(paint()) << f.host.errors.text;
    ASSERT_TRUE(f.table.group_finish.function(&f.table)) << f.host.errors.text;
    ASSERT_TRUE(paint()) << f.host.errors.text;
    ASSERT_EQ(f.seen.size(), 2u);
    EXPECT_EQ(f.seen[0].channels, 3u) << "grey widened for the group's RGB";
    EXPECT_EQ(f.seen[1].channels, 1u) << "and grey again outside it";
    EXPECT_TRUE(f.table.drawing_discard.function(&f.table));
    f.host.stop();
}

// Inside a group with an operator of its own a plain copy paints with the group's operator; any other operator, and a
// copy that asks for more, stay as they are.
TEST(Groups, PlainCopiesInsideAGroupTakeTheGroupsOperator) {
    GroupFixture f(noting_modules());
    VYM_Operator multiply{};
    multiply.type = VYM_OPERATOR_BLEND;
    multiply.code = VYM_BLEND_MULTIPLY;
    VYM_Operator rop_copy{};
    rop_copy.type = VYM_OPERATOR_ROP2;
    rop_copy.code = VYM_ROP2_COPY;
    // Same code as the plain copy, but the option makes it ask for more, so it must keep its own
    // operator inside the group.
    VYM_Operator rop_copy_option = rop_copy;
    rop_copy_option.option = 1;
    VYM_Operator rop_leave = rop_copy;
    rop_leave.code = VYM_ROP2_LEAVE;
    auto paint = [&](const VYM_Operator* op) {
        return f.table.object_paint.function(&f.table, 0, 0, op, &f.holder, 0, nullptr, &f.operand, nullptr, nullptr);
    };
    ASSERT_TRUE(f.start(nullptr, nullptr, &multiply)) << f.host.errors.text;
    // Same order as the first four rows of the expected table. A null operator counts as a plain
    // copy.
    const VYM_Operator* inside[] = {nullptr, &rop_copy, &rop_copy_option, &rop_leave};
    for (const VYM_Operator* op : inside) ASSERT_TRUE(paint(op)) << f.host.errors.text;
    ASSERT_TRUE(f.table.group_finish.function(&f.table)) << f.host.errors.text;
    // The group is closed, so the very operator that was replaced inside it now stays a copy.
    ASSERT_TRUE(paint(&rop_copy)) << f.host.errors.text;
    struct Seen {
        uint32_t type, code;
    };
    const Seen want[] = {{VYM_OPERATOR_BLEND, VYM_BLEND_MULTIPLY},
                         {VYM_OPERATOR_BLEND, VYM_BLEND_MULTIPLY},
                         {VYM_OPERATOR_ROP2, VYM_ROP2_COPY},
                         {VYM_OPERATOR_ROP2, VYM_ROP2_LEAVE},
                         {VYM_OPERATOR_ROP2, VYM_ROP2_COPY}};
    // Fatal, because the loop below indexes both lists by the same position.
    ASSERT_EQ(f.seen.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(uint32_t(f.seen[i].op.type), want[i].type);
        EXPECT_EQ(uint32_t(f.seen[i].op.code), want[i].code);
    }
    EXPECT_TRUE(f.table.drawing_discard.function(&f.table));
    f.host.stop();
}

// A group that retransforms paints its content with the placement it names (a context of one pixel forces every
// touched pixel), and its finish puts the context's back.
TEST(Groups, ARetransformingGroupPaintsWithItsPlacementUntilItsFinish) {
    struct Case {
        uint8_t retransform;
        uint32_t width, inside;
    };
    // The three cases in turn: without the retransform byte the placement 5 passed to the start is
    // ignored, with it the content gets 5, and on a page one pixel wide the content gets 1
    // whatever the group names.
    for (const Case& c : {Case{0, 100, 0}, Case{1, 100, 5}, Case{1, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << int(c.retransform) << " " << c.width);
        std::vector<Piece> seen;
        // The fixture's page has a fixed width, so this test builds its own host and sets the
        // pointer by hand. It is cleared at the end of each round, before `seen` is destroyed.
        pieces = &seen;
        test::Host host(noting_modules());
        host.colour_ticket.render = {8, false, false, 1, GBC_MODEL_ADDITIVE};
        host.colour_ticket.output = host.colour_ticket.render;
        ASSERT_TRUE(host.start());
        VYM_DrawingContextTable table{};
        ASSERT_TRUE(host.face(&table, c.width, 80));
        // The one-pixel rule holds outside groups too, so the second paint expects 1 there and 0
        // on the wide page.
        const uint32_t outside = c.width == 1 ? 1u : 0u;
        // One pixel wide at x 0, which keeps it on the page even when the page is a single pixel
        // wide.
        revorav::QuadPath square{GGO_Box{0, 10, 1, 20}};
        GSH_Shape shape{};
        shape.kind = GSH_PATH;
        shape.matrix = {1, 0, 0, 1, 0, 0};
        const GSH_ShapeHolder holder{&shape, {&square.path()}, nullptr};
        GOP_Operand colour = grey(90);
        VYM_Operand operand{};
        operand.operand = &colour;
        auto paint = [&] {
            return table.object_paint.function(&table, 0, 0, nullptr, &holder, 0, nullptr, &operand, nullptr, nullptr);
        };
        ASSERT_TRUE(table.group_start.function(&table, nullptr, 0, VYM_GROUP_PLAIN, 0, nullptr, 0, 0, c.retransform, 5,
                                               nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr))
            << host.errors.text;
        ASSERT_TRUE(paint());
        ASSERT_TRUE(table.group_finish.function(&table)) << host.errors.text;
        ASSERT_TRUE(paint());
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].placement, c.inside);
        EXPECT_EQ(seen[1].placement, outside);
        EXPECT_TRUE(table.drawing_discard.function(&table));
        host.stop();
        pieces = nullptr;
    }
}

// While a group is open its own levels and edges count in every row's load, so that the renderer's sizing holds
// them; its finish takes them back, so a group after it sizes as if it were the first.
TEST(Groups, AnOpenGroupCountsInTheListsLoadUntilItsFinish) {
    // kPlain paints without a group, kInside paints in one group, and kSecond opens and closes an
    // empty group before painting in another.
    enum Page { kPlain, kInside, kSecond };
    VELK_DisplayListStatistics seen[3] = {};
    for (const Page page : {kPlain, kInside, kSecond}) {
        SCOPED_TRACE(int(page));
        GroupFixture f(kwvl_default_modules());
        f.host.on_notify = [&](VELK_DisplayList* list) {
            seen[page] = list->statistics;
            f.host.render_and_delete(list);
        };
        VYM_Operator multiply{};
        multiply.type = VYM_OPERATOR_BLEND;
        multiply.code = VYM_BLEND_MULTIPLY;
        const int groups = page == kPlain ? 0 : page == kInside ? 1 : 2;
        for (int i = 0; i < groups; ++i) {
            ASSERT_TRUE(f.start(nullptr, nullptr, &multiply)) << f.host.errors.text;
            // Only the last group gets the object, so the paint count is one on each of the three
            // pages and a difference in load comes from the groups alone.
            const bool last = i == groups - 1;
            if (last) {
                ASSERT_TRUE(f.paint()) << f.host.errors.text;
            }
            ASSERT_TRUE(f.table.group_finish.function(&f.table)) << f.host.errors.text;
        }
        if (groups == 0) {
            ASSERT_TRUE(f.paint()) << f.host.errors.text;
        }
        ASSERT_TRUE(f.table.drawing_finish.function(&f.table)) << f.host.errors.text;
        f.host.stop();
    }
    EXPECT_GE(seen[kInside].active_levels, seen[kPlain].active_levels + 6);
    // The open group adds exactly two edges of its own to the row's load, in each of the three
    // edge counts.
    EXPECT_EQ(seen[kInside].vector_edges, seen[kPlain].vector_edges + 2);
    EXPECT_EQ(seen[kInside].parent_edges, seen[kPlain].parent_edges + 2);
    EXPECT_EQ(seen[kInside].rectangle_edges, seen[kPlain].rectangle_edges + 2);
    // Had the empty first group not given its load back at its finish, these counts would be two
    // higher than with a single group.
    EXPECT_EQ(seen[kSecond].vector_edges, seen[kInside].vector_edges);
    EXPECT_EQ(seen[kSecond].parent_edges, seen[kInside].parent_edges);
}

TEST(Groups, AGroupOpenDuringALayerIsClosedInItAndOpenedAgainAfter) {
    GroupFixture f(kwvl_default_modules());
    std::vector<uint8_t> finals;
    f.host.on_notify = [&](VELK_DisplayList* list) {
        // Turned round, so 1 stands for a final list and 0 for one sent as a layer before the
        // drawing ended.
        finals.push_back(!list->not_final);
        f.host.render_and_delete(list);
    };
    VYM_Operator multiply{};
    multiply.type = VYM_OPERATOR_BLEND;
    multiply.code = VYM_BLEND_MULTIPLY;
    const GGO_Xform shift{1, 0, 0, 1, 3, 0};
    ASSERT_TRUE(f.start(&shift, nullptr, &multiply)) << f.host.errors.text;
    ASSERT_TRUE(f.paint());
    // The host turns down one request, so the next paint has to send the list built so far and go
    // on in a new one. The log is cleared first so the warning found below belongs to that paint.
    f.host.refusals = 1;
    f.host.log_lines.clear();
    ASSERT_TRUE(f.paint()) << f.host.errors.text;
    EXPECT_NE(std::find(f.host.log_lines.begin(), f.host.log_lines.end(),
                        "KWVL: Warning, fallback may cause incorrect output. [Groups active]"),
              f.host.log_lines.end());
    ASSERT_NE(f.context->innermost_group, nullptr) << "the group is open again in the new list";
    EXPECT_DOUBLE_EQ(f.context->transform.e, 3) << "with its transform";
    ASSERT_TRUE(f.table.group_finish.function(&f.table)) << f.host.errors.text;
    // The group opened again must still know the transform from before its first start. If it had
    // saved the one in force when it was reopened, the finish would leave 3 here.
    EXPECT_DOUBLE_EQ(f.context->transform.e, 0);
    ASSERT_TRUE(f.table.drawing_finish.function(&f.table)) << f.host.errors.text;
    // Exactly two lists: the layer sent during the second paint, then the rest at drawing finish.
    EXPECT_EQ(finals, (std::vector<uint8_t>{0, 1}));
    f.host.stop();
}

}  // namespace

// The group operand reaches the finish: an operator with a mask mode adds the operand's masking level there.
TEST(Groups, AGroupOperandUnderAMaskModeAddsItsLevelToTheFinish) {
    // Indexed by with_operand: 0 holds the level count without the group operand, 1 the count with
    // it.
    uint32_t counts[2] = {};
    for (bool with_operand : {false, true}) {
        GroupFixture f(kwvl_default_modules());
        f.host.on_notify = [&](VELK_DisplayList* list) {
            counts[with_operand] = list->statistics.levels;
            f.host.render_and_delete(list);
        };
        VYM_Operator op{};
        op.type = VYM_OPERATOR_COMPOSITE;
        op.mask_mode = VYM_MASK_KEEP_WHERE_SET;
        GOP_Operand half = test::grey_operand(255, 128);
        // Lives to the end of the round, so it is still there when group finish and drawing finish
        // run.
        VYM_Operand half_operand{};
        half_operand.operand = &half;
        ASSERT_TRUE(test::start_plain_group(f.table, &op, with_operand ? &half_operand : nullptr))
            << f.host.errors.text;
        ASSERT_TRUE(f.paint()) << f.host.errors.text;
        ASSERT_TRUE(f.table.group_finish.function(&f.table)) << f.host.errors.text;
        ASSERT_TRUE(f.table.drawing_finish.function(&f.table)) << f.host.errors.text;
        f.host.stop();
    }
    // The pages differ only in the operand, so the extra level can come from nothing else. An
    // exact count also catches a level added twice.
    EXPECT_EQ(counts[1], counts[0] + 1) << "one masking level for the operand";
}

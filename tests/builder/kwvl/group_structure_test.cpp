// Group-structured lists as the real builder makes them: each object a z-ordered group in the band slot of its top
// row, compatible neighbours merged, clips listed per group, and the records chained the way the renderer walks them.
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/test_host.h"
#include "revorav/support/quad_path.h"
#include "support/drawing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr SO_PixelFormat kGrey8{8, false, false, 1, GBC_MODEL_ADDITIVE};

// Opaque unless an opacity is given.
GOP_Operand grey(uint16_t value, uint16_t opacity = 0) {
    // An opacity of 0 picks the call without one, so 0 means opaque here and a fully transparent
    // operand cannot be asked for.
    return opacity ? test::grey_operand(value, opacity) : test::grey_operand(value);
}

// What a group held when the list reached the receptor.
struct SeenGroup {
    uint32_t slot;
    int32_t z;
    velk::HrGroupKind kind;
    uint16_t weight;
    uint16_t rectangle_clips, outside_clips, inside_clips;
    GGO_IntBox edge_box, clip_box;
    uint32_t key;
    // In the order of the group's chain of clip sets, with empty places left out.
    std::vector<velk::ClipKind> clips;
};

// Plain copies taken while the list is alive. The notify callback deletes the list straight after
// the walk, so a test reads these values and keeps no pointer into the list.
struct Seen {
    uint8_t group_structured = 0;
    bool arrays = false;
    uint8_t object_finished = 0;
    uint32_t clip_entries = 0;
    std::vector<SeenGroup> groups;
};

// Walks every slot bottom to top, checking the links and the chains the renderer relies on.
Seen walk(VELK_DisplayList* list) {
    Seen s;
    s.group_structured = list->group_structured;
    s.arrays = list->band_lowest != nullptr;
    s.object_finished = list->object_finished;
    s.clip_entries = list->clip_entries;
    // Without the band arrays there are no slots to visit, and indexing band_lowest would go
    // through null. The counters above are filled either way.
    if (!s.arrays) return s;
    for (uint32_t slot = 0; slot < list->band_count; ++slot) {
        VELK_HrGroup* below = nullptr;
        VELK_HrGroup* last_sweep = nullptr;
        for (VELK_HrGroup* g = list->band_lowest[slot]; g; g = g->next) {
            // The back link has to name the group visited just before, or null for the lowest
            // group of the slot.
            EXPECT_EQ(g->lower, below);
            if (below) {
                EXPECT_LT(below->z, g->z);
            }
            // meta, next and upper must lead to the same neighbour in a finished list, so a walk
            // along one of them meets the same groups as a walk along another.
            EXPECT_EQ(g->meta, g->next);
            EXPECT_EQ(g->upper, g->next);
            uint32_t edges = 0;
            int32_t row = INT32_MIN;
            for (VELK_ScanlineEdgeList* l = velk::first_scanline(g->lists); l; l = l->next) {
                EXPECT_EQ(l->group, g);
                // A row may have one edge list per group, so the row keys rise strictly. Edges
                // within a row may share an x, so they only must not go backwards.
                EXPECT_GT(l->key, row);
                row = l->key;
                int32_t x = INT32_MIN;
                for (VELK_EdgeEntry* e = velk::first_edge(*l); e; e = e->next, ++edges) {
                    EXPECT_GE(e->key, x);
                    x = e->key;
                }
            }
            // The weight counts edge entries over all rows of the group, not the objects merged
            // into it.
            EXPECT_EQ(edges, g->size_weight);
            SeenGroup seen{slot,
                           g->z,
                           g->kind,
                           g->size_weight,
                           g->rectangle_clips,
                           g->outside_clips,
                           g->inside_clips,
                           g->edge_box,
                           g->clip_box,
                           g->clip_key,
                           {}};
            // The sets of a group end up in one flat vector, so a test counts clips without caring
            // where one set stops and the next begins. Null places in a set are skipped.
            for (VELK_ClipSet* set = g->clip_sets; set; set = set->next)
                for (VELK_Clip* c : set->clips)
                    if (c) seen.clips.push_back(c->kind);
            s.groups.push_back(seen);
            if (g->kind == velk::HrGroupKind::sweep) last_sweep = g;
            below = g;
        }
        // After the loop `below` is the last group visited, which must be the slot's top. In an
        // empty slot both expected values are null, so stale tails would show here too.
        EXPECT_EQ(list->band_top[slot], below);
        EXPECT_EQ(list->band_last_sweep[slot], last_sweep);
    }
    return s;
}

// One page of 100 by 80 on a host of its own. With the usual four slots, each covers 20 rows. A
// test paints, calls finish() and only then reads `seen`.
struct Page {
    explicit Page(uint8_t merge_limit = 100, uint8_t on = 1, uint32_t slots = 4) {
        host.colour_ticket.render = kGrey8;
        host.colour_ticket.output = kGrey8;
        host.configuration.group_structure = on;
        host.configuration.group_slots = slots;
        host.configuration.group_merge_limit = merge_limit;
        // Runs when the builder hands over its list. The walk has to come first, because
        // render_and_delete ends the list's life. The lambda holds `this`, so a Page must stay at
        // its address.
        host.on_notify = [this](VELK_DisplayList* list) {
            seen = walk(list);
            host.render_and_delete(list);
        };
        // EXPECT rather than ASSERT, since the fatal forms return a value from the function they
        // stand in and a constructor does not allow that.
        EXPECT_TRUE(host.start());
        EXPECT_TRUE(host.face(&table, 100, 80));
    }
    ~Page() { host.stop(); }

    bool rectangle(double x, double y, uint32_t w, uint32_t h, uint16_t value = 100, KWVL_ClipInEffect* clips = nullptr,
                   uint16_t opacity = 0) {
        const GSH_Shape shape = test::device_rectangle(x, y, w, h);
        const GSH_ShapeHolder holder{&shape, {nullptr}, nullptr};
        return paint(holder, value, clips, opacity);
    }
    bool diamond(double cx, double cy, double r, uint16_t value = 100, KWVL_ClipInEffect* clips = nullptr) {
        // Corners at distance r from the centre give four sloping sides, so the shape is a path
        // and no rectangle. A centre of (60, 8) with r 5 spans x 55..65 and y 3..13.
        revorav::QuadPath path({cx, cy - r}, {cx + r, cy}, {cx, cy + r}, {cx - r, cy});
        const GSH_Shape shape = test::path_shape();
        const GSH_ShapeHolder holder{&shape, {&path.path()}, nullptr};
        return paint(holder, value, clips);
    }
    bool paint(const GSH_ShapeHolder& holder, uint16_t value, KWVL_ClipInEffect* clips, uint16_t opacity = 0) {
        GOP_Operand colour = grey(value, opacity);
        VYM_Operand operand{};
        operand.operand = &colour;
        return table.object_paint.function(&table, 0, 0, nullptr, &holder, 0, clips, &operand, nullptr, nullptr);
    }
    bool finish() { return table.drawing_finish.function(&table); }

    test::Host host;
    VYM_DrawingContextTable table{};
    Seen seen;
};

// The matrix carries the corner and the rectangle only the size: 8, 6, 14, 12 becomes a 6 by 6
// rectangle moved to (8, 6). The returned clip points at the caller's shape, which must outlive
// its use. The corners must be in order, as the size is converted to unsigned, and fractions of
// the size are cut off.
KWVL_ClipInEffect rectangle_clip(GSH_Shape& shape, double x0, double y0, double x1, double y1, bool inside,
                                 uint32_t id) {
    shape = {};
    shape.kind = GSH_DEVICE_RECTANGLE;
    shape.matrix = {1, 0, 0, 1, x0, y0};
    shape.rectangle = {uint32_t(x1 - x0), uint32_t(y1 - y0)};
    KWVL_ClipInEffect clip{};
    // A lone clip is also the last of its chain. A caller that links several has to clear this on
    // all but the final one.
    clip.flags = VYM_CLIP_LAST;
    clip.inside = inside ? 1 : 0;
    clip.shape = {&shape, {nullptr}, nullptr};
    clip.id = id;
    return clip;
}

TEST(GroupStructure, WithoutTheConfigurationByteTheListHasNoGroups) {
    Page page(100, 0);
    ASSERT_TRUE(page.rectangle(5, 5, 10, 10));
    ASSERT_TRUE(page.finish()) << page.host.errors.text;
    EXPECT_EQ(page.seen.group_structured, 0);
    EXPECT_FALSE(page.seen.arrays);
}

TEST(GroupStructure, FlatRectanglesStaySeparateAndPlainPathsMerge) {
    Page page;
    ASSERT_TRUE(page.rectangle(5, 5, 10, 10));
    ASSERT_TRUE(page.rectangle(20, 5, 10, 10));
    ASSERT_TRUE(page.diamond(60, 8, 5));
    ASSERT_TRUE(page.diamond(80, 8, 5));
    ASSERT_TRUE(page.rectangle(5, 65, 10, 10));  // the last of four slots of 20 rows
    ASSERT_TRUE(page.finish()) << page.host.errors.text;
    ASSERT_TRUE(page.seen.arrays);
    EXPECT_EQ(page.seen.object_finished, 1);
    const auto& g = page.seen.groups;
    // Five objects give four groups: two flat rectangles, the joined diamonds and the low
    // rectangle.
    ASSERT_EQ(g.size(), 4u);
    EXPECT_EQ(g[0].kind, velk::HrGroupKind::rectangle);
    EXPECT_EQ(g[1].kind, velk::HrGroupKind::rectangle);
    EXPECT_EQ(g[0].weight, 1);
    EXPECT_EQ(g[2].kind, velk::HrGroupKind::plain);  // both diamonds
    // Objects are numbered from 0 in paint order, so the diamonds are 2 and 3, and the joined
    // group carries the later number.
    EXPECT_EQ(g[2].z, 3);
    EXPECT_GE(g[2].weight, 4);
    // The diamonds span x 55..65 and 75..85. The box must cover both but may be wider, hence the
    // inequalities.
    EXPECT_LE(g[2].edge_box.x0, 55);
    EXPECT_GE(g[2].edge_box.x1, 85);
    // Row 65 divided by 20 rows per slot gives slot 3.
    EXPECT_EQ(g[3].slot, 3u);
    EXPECT_EQ(g[2].key, 0u);
}

TEST(GroupStructure, AMergeLimitOfZeroKeepsEveryObjectApart) {
    // The limit is the only change from the page on which two such diamonds merge.
    Page page(0);
    ASSERT_TRUE(page.diamond(20, 8, 5));
    ASSERT_TRUE(page.diamond(40, 8, 5));
    ASSERT_TRUE(page.finish()) << page.host.errors.text;
    ASSERT_EQ(page.seen.groups.size(), 2u);
    EXPECT_EQ(page.seen.groups[0].z, 0);
    EXPECT_EQ(page.seen.groups[1].z, 1);
}

TEST(GroupStructure, ATranslucentObjectIsASweepThatMergesAcrossDifferentClips) {
    Page page;
    GSH_Shape a_shape, b_shape;
    KWVL_ClipInEffect a = rectangle_clip(a_shape, 0, 0, 20, 20, true, 11);
    KWVL_ClipInEffect b = rectangle_clip(b_shape, 30, 0, 60, 20, true, 12);
    // The rectangles overlap in x 15..35 and their clips have different ids, yet one group takes
    // both and lists both clips.
    ASSERT_TRUE(page.rectangle(5, 5, 30, 10, 100, &a, 0x8000));
    ASSERT_TRUE(page.rectangle(15, 5, 30, 10, 100, &b, 0x8000));
    ASSERT_TRUE(page.finish()) << page.host.errors.text;
    ASSERT_EQ(page.seen.groups.size(), 1u);
    const SeenGroup& g = page.seen.groups[0];
    EXPECT_EQ(g.kind, velk::HrGroupKind::sweep);
    EXPECT_EQ(g.clips.size(), 2u);
    // An unclipped group has key 0, so a clipped one must differ from it.
    EXPECT_NE(g.key, 0u);
}

TEST(GroupStructure, ARectangleClipBoundsItsGroupExactlyAndAnOutsideClipDoesNot) {
    Page page;
    GSH_Shape in_shape, out_shape;
    // This clip lies wholly within the rectangle at 5..15, so the group's clip box should equal
    // the clip itself, edge for edge.
    KWVL_ClipInEffect inside = rectangle_clip(in_shape, 8, 6, 14, 12, true, 21);
    KWVL_ClipInEffect outside = rectangle_clip(out_shape, 40, 2, 44, 9, false, 22);
    ASSERT_TRUE(page.rectangle(5, 5, 10, 10, 100, &inside));
    ASSERT_TRUE(page.rectangle(35, 5, 10, 10, 100, &outside));
    ASSERT_TRUE(page.finish()) << page.host.errors.text;
    ASSERT_EQ(page.seen.groups.size(), 2u);
    const SeenGroup& in = page.seen.groups[0];
    EXPECT_EQ(in.rectangle_clips, 1);
    ASSERT_EQ(in.clips.size(), 1u);
    EXPECT_EQ(in.clips[0], velk::ClipKind::rectangle_inside);
    EXPECT_EQ(in.clip_box.x0, 8);
    EXPECT_EQ(in.clip_box.y0, 6);
    EXPECT_EQ(in.clip_box.x1, 14);
    EXPECT_EQ(in.clip_box.y1, 12);
    const SeenGroup& out = page.seen.groups[1];
    EXPECT_EQ(out.outside_clips, 1);
    ASSERT_EQ(out.clips.size(), 1u);
    EXPECT_EQ(out.clips[0], velk::ClipKind::rectangle_outside);
    // What remains outside a clip has no bound of its own, so the box keeps its unclipped limits
    // although the clip is listed and counted.
    EXPECT_EQ(out.clip_box.x0, velk::kUnclippedBox.x0);
    EXPECT_EQ(out.clip_box.x1, velk::kUnclippedBox.x1);
    EXPECT_EQ(page.seen.clip_entries, 2u);
}

TEST(GroupStructure, ObjectsInsideATransparencyGroupShareOneSweepGroup) {
    Page page;
    VYM_Operator multiply{};
    multiply.type = VYM_OPERATOR_BLEND;
    multiply.code = VYM_BLEND_MULTIPLY;
    ASSERT_TRUE(page.table.group_start.function(&page.table, nullptr, 0, VYM_GROUP_KEPT, 0, nullptr, 0, 0, 0, 0,
                                                nullptr, &multiply, nullptr, nullptr, 0, nullptr, nullptr, nullptr))
        << page.host.errors.text;
    ASSERT_TRUE(page.rectangle(5, 5, 10, 10));
    ASSERT_TRUE(page.diamond(40, 10, 5));
    ASSERT_TRUE(page.table.group_finish.function(&page.table)) << page.host.errors.text;
    // Painted after the group has closed, so it must not join the sweep group before it but form a
    // flat rectangle group again.
    ASSERT_TRUE(page.rectangle(60, 5, 10, 10));
    ASSERT_TRUE(page.finish()) << page.host.errors.text;
    ASSERT_EQ(page.seen.groups.size(), 2u);
    const SeenGroup& group = page.seen.groups[0];
    EXPECT_EQ(group.kind, velk::HrGroupKind::sweep);
    // The rectangle begins at x 5 and the diamond ends at 40 + 5 = 45, so one box has to cover
    // both objects.
    EXPECT_LE(group.edge_box.x0, 5);
    EXPECT_GE(group.edge_box.x1, 45);
    EXPECT_EQ(page.seen.groups[1].kind, velk::HrGroupKind::rectangle);
}

TEST(GroupStructure, BandSlotsAndRingOverlapFollowTheirRules) {
    struct Row {
        int32_t top;
        uint32_t height, slots, slot;
    };
    // With 80 rows and 4 slots a slot holds 20 rows: row 39 falls in slot 1 and row 79 in slot 3.
    // Rows below the page go to the last slot and rows above it to the first. A page with fewer
    // rows than slots, or with none, uses slot 0.
    for (const Row& r : {Row{0, 80, 4, 0}, Row{39, 80, 4, 1}, Row{79, 80, 4, 3}, Row{1'048'576, 80, 4, 3},
                         Row{-5, 80, 4, 0}, Row{50, 3, 4, 0}, Row{50, 0, 4, 0}})
        EXPECT_EQ(velk::hr::band_slot(r.top, r.height, r.slots), r.slot) << r.top << " " << r.height;

    KWVL_HrGroupBuilder b{};
    VELK_HrGroup self{};
    b.ring[0] = {{0, 0, 9, 9}, nullptr};
    // Same box as the entry before, but owned by the group that asks. Its own entry must not
    // count, or the first result below would be 4 and not 2.
    b.ring[1] = {{0, 0, 9, 9}, &self};
    b.ring_count = 2;
    EXPECT_EQ(velk::hr::ring_overlap(b, {9, 0, 20, 1}, &self), 2u);   // one column, two scanlines
    EXPECT_EQ(velk::hr::ring_overlap(b, {0, 9, 20, 20}, &self), 0u);  // one shared scanline adds nothing
    // Boxes include both ends, so 0..9 is ten columns by ten rows. With no group to leave out, the
    // two entries give 100 each.
    EXPECT_EQ(velk::hr::ring_overlap(b, {0, 0, 9, 9}, nullptr), 200u);
}

}  // namespace

namespace {

TEST(GroupStructure, TheSixthClipOfAnObjectOpensASecondClipSet) {
    Page page;
    GSH_Shape shapes[6];
    KWVL_ClipInEffect clips[6];
    for (int i = 0; i < 6; ++i) {
        clips[i] = rectangle_clip(shapes[i], 1 + i, 2, 90 - i, 40, true, 31 + uint32_t(i));
        // The helper marks its clip as the last one, which would be wrong in the middle of a
        // chain, so the mark is cleared here and set again on the sixth clip only.
        clips[i].flags = 0;
        if (i > 0) clips[i - 1].next = &clips[i];
    }
    clips[5].flags = VYM_CLIP_LAST;
    ASSERT_TRUE(page.rectangle(0, 0, 95, 30, 100, clips));
    ASSERT_TRUE(page.finish()) << page.host.errors.text;
    ASSERT_EQ(page.seen.groups.size(), 1u);
    const SeenGroup& g = page.seen.groups[0];
    // The walk follows the chain of sets, so a clip lost when a set filled up would show as a
    // count below six.
    EXPECT_EQ(g.clips.size(), 6u);
    EXPECT_EQ(g.rectangle_clips, 6);
    // The clips nest, and the box is their intersection. The narrowest, with i = 5, runs from 1 +
    // 5 = 6 to 90 - 5 = 85, and all six begin at row 2.
    EXPECT_EQ(g.clip_box.x0, 6);
    EXPECT_EQ(g.clip_box.x1, 85);
    EXPECT_EQ(g.clip_box.y0, 2);
}

}  // namespace

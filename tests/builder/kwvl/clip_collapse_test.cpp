// Deep clip stacks: an object under 31 or more clips is painted through their intersection, which a private builder
// renders into a path. The pixels must be those of the same object under the one clip the stack amounts to, exactly:
// under either placement the path is the outline of the private list's pixels, so drawn again it covers the same
// pixels.
#include "builder/kwvl/clip_collapse.h"
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/rendered_page.h"
#include "revorav/support/quad_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace {

constexpr SO_PixelFormat kGrey8{8, false, false, 1, GBC_MODEL_ADDITIVE};
constexpr uint32_t kWidth = 60, kHeight = 40;
// Touched-pixel placement: the private list's edges are traced, and its path follows their pixels. Under
// pixel-centre placement no edge needs tracing, and the path follows the edges' own segments.
constexpr uint32_t kTouchedPixels = 1;
constexpr uint32_t kPixelCentres = 0;

// Rectangle clips with their paths, stable in memory while a paint reads them.
struct ClipStack {
    std::deque<revorav::QuadPath> paths;
    std::deque<GSH_Shape> shapes;
    std::vector<KWVL_ClipInEffect> clips;

    void add(const GGO_Box& box, uint8_t inside = 1, uint32_t id = 0) {
        paths.emplace_back(box);
        push(inside, id);
    }
    // A diamond around the page's middle that cuts the corners of every rectangle of the tests: its slanted edges
    // make each private list one whose path follows its pixels.
    void add_diamond() {
        paths.emplace_back(GGO_Point{27, 0}, GGO_Point{47, 20}, GGO_Point{27, 40}, GGO_Point{7, 20});
        push(1, 0);
    }
    void push(uint8_t inside, uint32_t id) {
        GSH_Shape& shape = shapes.emplace_back();
        shape.kind = GSH_PATH;
        shape.winding = GSH_NON_ZERO;
        shape.matrix = {1, 0, 0, 1, 0, 0};
        KWVL_ClipInEffect clip{};
        clip.inside = inside;
        clip.shape.shape = &shape;
        clip.shape.path = &paths.back().path();
        clip.id = id;
        clips.push_back(clip);
    }
    KWVL_ClipInEffect* chain() {
        for (size_t i = 0; i + 1 < clips.size(); ++i) clips[i].next = &clips[i + 1];
        clips.back().next = nullptr;
        return clips.data();
    }
};

// The whole page painted dark under the clips a test gives, with the placement rule it names.
struct Page : test::RenderedPage {
    explicit Page(uint32_t placement_code = kTouchedPixels)
        : RenderedPage(kWidth, kHeight, kGrey8, kGrey8), placement(placement_code) {
        EXPECT_TRUE(open(nullptr, placement)) << host.errors.text;
        context = static_cast<KWVL_ImplDrawingContext*>(table.object_paint.context);
        page_holder = {&page_shape, {&page.path()}, nullptr};
        dark_operand.operand = &dark;
    }
    ~Page() { host.stop(); }

    bool paint(KWVL_ClipInEffect* clips) {
        return RenderedPage::paint(page_holder, dark_operand, nullptr, clips, placement);
    }
    std::vector<uint8_t> finish() {
        EXPECT_TRUE(RenderedPage::finish()) << host.errors.text;
        return pixels;
    }
    // Layers rendered: a collapse that failed would have asked for one before the paint's repeat.
    int layers() const {
        return static_cast<int>(std::count_if(host.log_lines.begin(), host.log_lines.end(), [](const std::string& l) {
            return l.rfind("KWVL: Performing a layered render", 0) == 0;
        }));
    }
    int collapses(const std::string& count) const {
        return static_cast<int>(
            std::count(host.log_lines.begin(), host.log_lines.end(), "KWVL: Collapsing " + count + " clips "));
    }

    uint32_t placement;
    KWVL_ImplDrawingContext* context = nullptr;
    revorav::QuadPath page{GGO_Box{0, 0, double(kWidth), double(kHeight)}};
    GSH_Shape page_shape = test::path_shape();
    GSH_ShapeHolder page_holder{};
    GOP_Operand dark = test::grey_operand(40);
    VYM_Operand dark_operand{};
};

// The rectangle (14, 9)-(40, 31), then `count` clips around it: wider rectangles with a diamond for every tenth and
// the last, so that each batch of 30 has one.
void nest(ClipStack& stack, int count, uint32_t first_id = 0) {
    stack.add({14, 9, 40, 31});
    for (int i = count - 1; i >= 0; --i) {
        if (i % 10 == 0)
            stack.add_diamond();
        else
            stack.add({14.0 - i * 0.25, 9.0 - i * 0.25, 40.0 + i * 0.5, 31.0 + i * 0.25});
    }
    stack.clips.front().id = first_id;
}

bool table_paint_with_ids(Page& f, KWVL_ClipInEffect* clips) {
    return f.table.object_paint.function(&f.table, 0, VYM_PAINT_POSITIONAL_CLIP_IDS, nullptr, &f.page_holder,
                                         f.placement, clips, &f.dark_operand, nullptr, nullptr);
}

std::vector<uint8_t> painted_under(Page& f, KWVL_ClipInEffect* clips) {
    EXPECT_TRUE(f.paint(clips)) << f.host.errors.text;
    return f.finish();
}

TEST(ClipCollapse, ADeepStackPaintsWhatTheOneClipItAmountsToPaints) {
    for (uint32_t placement : {kTouchedPixels, kPixelCentres}) {
        SCOPED_TRACE(placement == kTouchedPixels ? "touched pixels" : "pixel centres");
        Page shallow(placement);
        ClipStack one;
        one.add({14, 9, 40, 31});
        one.add_diamond();
        const std::vector<uint8_t> expected = painted_under(shallow, one.chain());
        EXPECT_EQ(shallow.collapses("1"), 0);
        ASSERT_EQ(expected[20 * kWidth + 27], 40) << "the middle is painted";
        ASSERT_EQ(expected[10 * kWidth + 15], 255) << "a corner cut off by the diamond";

        // The same area under 61 clips, in batches of 30, 30 and 1, and under 30, which are painted as they are.
        for (int count : {60, 30, 29}) {
            Page deep(placement);
            ClipStack stack;
            nest(stack, count);
            EXPECT_EQ(painted_under(deep, stack.chain()), expected) << count << " clips";
            const int clips = count + 1;
            const bool collapsed = clips + 1 >= 32;  // the count starts at 1
            EXPECT_EQ(deep.collapses("30"), collapsed ? clips / 30 : 0) << clips;
            EXPECT_EQ(deep.collapses("1"), collapsed ? clips % 30 : 0) << clips;
            EXPECT_EQ(deep.layers(), 0) << clips;
            for (const GSH_Shape& shape : stack.shapes) EXPECT_EQ(shape.matrix.a, 1.0) << "the host's clips stay";
        }
    }
}

TEST(ClipCollapse, UnderATransformTheCollapsedClipLiesWhereTheClipsDo) {
    for (uint32_t placement : {kTouchedPixels, kPixelCentres}) {
        SCOPED_TRACE(placement == kTouchedPixels ? "touched pixels" : "pixel centres");
        Page shallow(placement);
        ClipStack one;
        one.add({7, 4.5, 20, 15.5});
        one.add_diamond();
        shallow.context->transform = {2, 0, 0, 2, 0, 0};
        shallow.page_shape.matrix = {0.5, 0, 0, 0.5, 0, 0};
        const std::vector<uint8_t> expected = painted_under(shallow, one.chain());

        Page deep(placement);
        deep.context->transform = {2, 0, 0, 2, 0, 0};
        deep.page_shape.matrix = {0.5, 0, 0, 0.5, 0, 0};
        ClipStack stack;
        stack.add_diamond();
        for (int i = 29; i >= 0; --i) stack.add({7.0 - i * 0.125, 4.5 - i * 0.125, 20.0 + i * 0.25, 15.5 + i * 0.125});
        stack.add_diamond();
        EXPECT_EQ(painted_under(deep, stack.chain()), expected);
        EXPECT_EQ(deep.layers(), 0);
    }
}

TEST(ClipCollapse, TheNextObjectUnderTheSameChainTakesTheCollapsedClip) {
    Page page;
    ClipStack stack;
    nest(stack, 40, 777);
    KWVL_ClipInEffect* chain = stack.chain();
    ASSERT_TRUE(page.paint(chain)) << page.host.errors.text;
    ASSERT_TRUE(page.paint(chain)) << page.host.errors.text;
    EXPECT_EQ(page.collapses("30"), 1);
    ASSERT_NE(page.context->collapsed_clip, nullptr);
    EXPECT_NE(page.context->collapsed_clip->clip.id, 777u) << "the first clip's id names that clip alone";

    // A chain without a first id is never taken for another: it is collapsed again.
    stack.clips.front().id = 0;
    ASSERT_TRUE(page.paint(chain)) << page.host.errors.text;
    EXPECT_EQ(page.collapses("30"), 2);
    page.finish();
}

TEST(ClipCollapse, ClipsWithNothingInCommonPaintNothing) {
    Page page;
    ClipStack stack;
    // Two triangles whose boxes meet and whose areas do not.
    stack.add({0, 0, 60, 40});
    stack.paths.emplace_back(GGO_Point{0, 0}, GGO_Point{20, 0}, GGO_Point{0, 20}, GGO_Point{0, 0});
    stack.push(1, 0);
    stack.paths.emplace_back(GGO_Point{40, 15}, GGO_Point{40, 40}, GGO_Point{15, 40}, GGO_Point{40, 15});
    stack.push(1, 0);
    for (int i = 0; i < 28; ++i) stack.add({0, 0, 60, 40});
    ASSERT_TRUE(page.paint(stack.chain())) << page.host.errors.text;
    EXPECT_EQ(page.host.errors.level, GER_LEVEL_NONE);
    EXPECT_EQ(page.context->state, uint32_t{KWVL_STATE_READY}) << "nothing was drawn";
    const std::vector<uint8_t> page_pixels = page.finish();
    EXPECT_TRUE(std::all_of(page_pixels.begin(), page_pixels.end(), [](uint8_t v) { return v == 255; }));
}

TEST(ClipCollapse, AnOutsideClipInTheStackCutsItsAreaOut) {
    for (uint32_t placement : {kTouchedPixels, kPixelCentres}) {
        SCOPED_TRACE(placement == kTouchedPixels ? "touched pixels" : "pixel centres");
        Page shallow(placement);
        ClipStack one;
        one.add({14, 9, 40, 31});
        one.add_diamond();
        one.add({20, 15, 30, 25}, 0);
        const std::vector<uint8_t> expected = painted_under(shallow, one.chain());

        Page deep(placement);
        ClipStack stack;
        nest(stack, 30);
        stack.add({20, 15, 30, 25}, 0);
        EXPECT_EQ(painted_under(deep, stack.chain()), expected);
        EXPECT_EQ(deep.layers(), 0);
    }
}

// Upright rectangles alone draw no edge that needs tracing under either placement, so their intersection comes
// back as the outline of the private list's own edges. Their corners lie between pixel centres and across pixel
// borders, where an outline that drifted by a sixteenth would show.
TEST(ClipCollapse, RectanglesAloneCollapseToTheirOwnOutline) {
    for (uint32_t placement : {kTouchedPixels, kPixelCentres}) {
        SCOPED_TRACE(placement == kTouchedPixels ? "touched pixels" : "pixel centres");
        const GGO_Box inner{14.3, 9.6, 40.2, 31.7};
        Page shallow(placement);
        ClipStack one;
        one.add(inner);
        const std::vector<uint8_t> expected = painted_under(shallow, one.chain());

        Page deep(placement);
        ClipStack stack;
        stack.add(inner);
        for (int i = 30; i >= 0; --i)
            stack.add({inner.x0 - i * 0.25, inner.y0 - i * 0.25, inner.x1 + i * 0.5, inner.y1 + i * 0.25});
        EXPECT_EQ(painted_under(deep, stack.chain()), expected);
        EXPECT_EQ(deep.collapses("30"), 1);
        EXPECT_EQ(deep.collapses("2"), 1);
        EXPECT_EQ(deep.layers(), 0);
    }
}

// A failure of class 6 or 7 in the private builder comes back as it was recorded, with the host's clips as they came.
TEST(ClipCollapse, AComponentFailureInThePrivateBuilderComesBackUntouched) {
    Page page;
    ClipStack stack;
    nest(stack, 31);
    page.host.colour_ticket.keep_fails = true;  // the private face cannot keep the list's ticket
    EXPECT_FALSE(table_paint_with_ids(page, stack.chain()));
    EXPECT_EQ(page.host.errors.error_class, GER_CLASS_COMPONENT);
    EXPECT_EQ(page.host.errors.code, 14704556u);
    EXPECT_EQ(std::count_if(page.host.log_lines.begin(), page.host.log_lines.end(),
                            [](const std::string& line) { return line.rfind("GER Error Cleared", 0) == 0; }),
              0);
    for (const KWVL_ClipInEffect& clip : stack.clips) {
        EXPECT_EQ(clip.id, 0u);
        EXPECT_EQ(clip.flags & VYM_CLIP_POSITIONAL_ID, 0u);
    }
    page.host.colour_ticket.keep_fails = false;
    EXPECT_TRUE(page.table.drawing_discard.function(&page.table));
}

}  // namespace

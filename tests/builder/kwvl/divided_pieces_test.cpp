// Objects whose operand fills are divided: a large image's fragments through the real builder and renderer, and the
// walk over divisions as the level and edge modules see it.
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/rendered_page.h"
#include "builder/kwvl/test_host.h"
#include "revorav/support/quad_path.h"

#include <gtest/gtest.h>

#include <deque>
#include <utility>
#include <vector>

namespace {

constexpr SO_PixelFormat kGrey8{8, false, false, 1, GBC_MODEL_ADDITIVE};

// An image too large for one fragment (a fragment holds 1 MB), scaled down to 500 x 1050 device pixels at (10, 4):
// darker above source row 1050, and on the right of source column 500.
constexpr uint32_t kImageWidth = 1000, kImageHeight = 2100;
constexpr double kScale = 0.5;
// The placed image covers columns 10 to 509 and rows 4 to 1053, so bare page shows on all four
// sides: 10 columns left and right, 4 rows above and 6 below.
constexpr uint32_t kLeft = 10, kTop = 4, kPageWidth = 520, kPageHeight = 1060;

// Gives one value to each quarter of the image: 40 and 90 in the upper half, 140 and 190 in the
// lower. None of them is the 255 expected of the bare page, so a part left out or painted in
// another quarter shows up as a wrong value.
uint8_t source_value(uint32_t i, uint32_t j) {
    return static_cast<uint8_t>((j < 1050 ? 40 : 140) + (i < 500 ? 0 : 50));
}

TEST(DividedImage, EveryFragmentPaintsItsPartOfTheImage) {
    // At one byte a sample this is 2,100,000 bytes, just over twice 1,048,576, so the image needs
    // at least three fragments.
    std::vector<uint8_t> rows(size_t{kImageWidth} * kImageHeight);
    for (uint32_t j = 0; j < kImageHeight; ++j)
        for (uint32_t i = 0; i < kImageWidth; ++i) rows[size_t{j} * kImageWidth + i] = source_value(i, j);
    GOP_Operand description =
        test::image_operand(kImageWidth, kImageHeight, {kScale, 0, 0, kScale, double(kLeft), double(kTop)});
    VYM_Operand operand{};
    operand.operand = &description;
    operand.imp_DirectImage = {rows.data(), kImageWidth, 0};

    test::RenderedPage page(kPageWidth, kPageHeight, kGrey8, kGrey8);
    test::Host& host = page.host;
    std::vector<uint8_t>& pixels = page.pixels;
    uint32_t levels = 0;
    // The level count and the pixels are taken inside the callback, where the list is at hand; the
    // checks below use these copies after the finish has returned.
    host.on_notify = [&](VELK_DisplayList* list) {
        levels = list->statistics.levels;
        pixels = test::render_list(list, kGrey8, kGrey8);
    };
    ASSERT_TRUE(page.open()) << host.errors.text;
    ASSERT_TRUE(page.paint(operand)) << host.errors.text;
    ASSERT_TRUE(page.finish()) << host.errors.text;
    EXPECT_GT(levels, 2u) << "a level for each fragment";

    // Mismatches are all counted, but only the first ten are reported one by one, which keeps the
    // output readable when a whole fragment is wrong.
    int wrong = 0;
    for (uint32_t y = 0; y < kPageHeight; ++y) {
        for (uint32_t x = 0; x < kPageWidth; ++x) {
            const bool inside = x >= kLeft && x < kLeft + 500 && y >= kTop && y < kTop + 1050;
            // Maps the pixel's centre back to a source sample. Column 259 gives (259.5 - 10) / 0.5
            // = 499, still the left half, and column 260 gives 501, the right half; rows 528 and
            // 529 likewise give 1049 and 1051. No centre falls on a boundary between quarters.
            const uint8_t want =
                inside ? source_value(uint32_t((x + 0.5 - kLeft) / kScale), uint32_t((y + 0.5 - kTop) / kScale)) : 255;
            if (pixels[size_t{y} * kPageWidth + x] != want && ++wrong <= 10)
                ADD_FAILURE() << x << "," << y << ": " << int(pixels[size_t{y} * kPageWidth + x]) << " for "
                              << int(want);
        }
    }
    EXPECT_EQ(wrong, 0);
    host.stop();
}

}  // namespace

namespace {

// What the level and edge modules were asked for each piece.
struct Piece {
    VELK_FillHandle* handles[3];
    std::vector<KWVL_ClipInEffect> clips;  // copies of the chain the piece was clipped by
    // Stays null until the edge hook has run for the piece.
    const GSH_Shape* shape;
    GGO_Xform clip_transform;
    GGO_Xform edge_transform;
};

// The hooks are lambdas without captures, so they reach the running test's recorder through this
// pointer. The fixture sets it before the host starts and clears it after the host has stopped.
std::vector<Piece>* pieces;

KWVL_ModuleHooks recording_modules() {
    KWVL_ModuleHooks m{};
    m.levels_new = [](KWVL_InstPriv*) -> void* { return &pieces; };
    m.edges_new = [](KWVL_InstPriv*, const VELK_SystemConfig*, GMM_Inst*) -> void* { return &pieces; };
    m.add_levels = [](void*, VELK_FillHandle* first, VELK_FillHandle* second, VELK_FillHandle* third,
                      KWVL_ClipInEffect* clips, const VYM_Operator*, const GGO_Box*, const GGO_Xform* transform,
                      uint8_t, uint32_t, uint8_t, uint8_t, uint8_t, void** chain) {
        Piece piece{{first, second, third}, {}, nullptr, *transform, {}};
        // The chain is flattened into a vector, innermost clip first, so the tests can index it.
        // The copies are shallow: their pointers still lead to the shapes and paths of the
        // originals.
        for (KWVL_ClipInEffect* clip = clips; clip; clip = clip->next) piece.clips.push_back(*clip);
        pieces->push_back(piece);
        *chain = pieces;
        return true;
    };
    m.add_edges = [](void*, void*, const GSH_ShapeHolder* shape, uint32_t, const GGO_Xform*, const GGO_Xform* transform,
                     void*) {
        // Completes the piece that the level hook pushed last, so this relies on levels being
        // added before edges for each piece; with nothing recorded, back() would be undefined.
        pieces->back().shape = shape->shape;
        pieces->back().edge_transform = *transform;
        return true;
    };
    return m;
}

// A fill divided into vertical strips of the page, each with its own handle and device-space outline.
struct StripFill {
    // Deques keep their elements in place as they grow, which matters because holders point at
    // shapes, nodes at holders and the fill at nodes. For the same reason a StripFill must not be
    // copied: the copy would point into the original.
    std::deque<revorav::QuadPath> paths;
    std::deque<GSH_Shape> shapes;
    std::deque<GSH_ShapeHolder> holders;
    std::deque<VELK_FillDivision> nodes;
    KWVL_OperandFill fill{};

    explicit StripFill(std::vector<double> edges) {
        fill.valid = 1;
        fill.operand_kind = GOP_OPERAND_LINEAR_BLEND;
        // Each neighbouring pair of edges makes one strip, so {0, 50, 100, 150} gives three, and a
        // list with fewer than two edges gives none.
        for (size_t i = 0; i + 1 < edges.size(); ++i) {
            const revorav::QuadPath& path = paths.emplace_back(GGO_Box{edges[i], 0, edges[i + 1], 100});
            GSH_Shape& shape = shapes.emplace_back();
            shape.kind = GSH_PATH;
            shape.matrix = {1, 0, 0, 1, 0, 0};
            holders.push_back({&shape, {&path.path()}, nullptr});
            VELK_FillDivision& node = nodes.emplace_back();
            node.handle.decompression_patched = 1;
            node.shape = &holders.back();
            fill.divisions.push_back(&node);
        }
    }
    VELK_FillHandle* handle(size_t i) { return &nodes[i].handle; }
};

struct WalkFixture : ::testing::Test {
    // Expectations are used here and in the destructor because the ASSERT macros return from the
    // function, which constructors and destructors do not allow.
    WalkFixture() : host(recording_modules()) {
        pieces = &recorded;
        EXPECT_TRUE(host.start());
        EXPECT_TRUE(host.face(&table, 200, 100));
        list = static_cast<KWVL_ImplDrawingContext*>(table.object_paint.context)->open_list;
        shape.kind = GSH_PATH;
        shape.matrix = {1, 0, 0, 1, 5, 0};
        holder = {&shape, {&square.path()}, nullptr};
        // A shift of 5 under a scale of 2 gives the offset 10, so the 50-unit square lies at (10,
        // 0)-(110, 100) on the 200 x 100 face.
        list->object_transform = {2, 0, 0, 2, 10, 0};  // the shape's matrix, then M
        op.type = VYM_OPERATOR_COMPOSITE;
    }
    ~WalkFixture() override {
        EXPECT_TRUE(table.drawing_discard.function(&table));
        host.stop();
        pieces = nullptr;
    }

    // Calls the walk with no third fill and with M as the scale of 2. The placed argument is the
    // number of pieces to pass over, and handled receives the count of pieces met.
    bool add(KWVL_OperandFill* first, KWVL_OperandFill* second, KWVL_ClipInEffect* clips, uint32_t placed,
             uint32_t* handled) {
        return kwvl_add_levels_and_edges(list, first, second, nullptr, &holder, 0, clips, &op, box, m,
                                         GGO_Xform{1, 0, 0, 1, 0, 0}, 1, 0, 0, 0, placed, handled);
    }

    std::vector<Piece> recorded;
    test::Host host;
    VYM_DrawingContextTable table{};
    KWVL_InstPriv* list = nullptr;
    revorav::QuadPath square{GGO_Box{0, 0, 50, 50}};
    GSH_Shape shape{};
    GSH_ShapeHolder holder{};
    VYM_Operator op{};
    GGO_Box box{0, 0, 200, 100};
    GGO_Xform m{2, 0, 0, 2, 0, 0};
};

TEST_F(WalkFixture, DifferingDivisionsGiveAPieceForEachCombinationThatMeets) {
    StripFill outer({0, 50, 100, 150});
    StripFill inner({0, 100, 200});
    uint32_t handled = 0;
    // Three outer strips and two inner ones make six combinations, of which five meet. Outer (50,
    // 100) and inner (100, 200) share only the line x = 100 and still count. The outer fill varies
    // slowest.
    ASSERT_TRUE(add(&outer.fill, &inner.fill, nullptr, 0, &handled)) << host.errors.text;
    // (0, 100)-(200, 100) misses (0, 50); strips that only touch still meet.
    const std::vector<std::pair<size_t, size_t>> combinations{{0, 0}, {1, 0}, {1, 1}, {2, 0}, {2, 1}};
    ASSERT_EQ(recorded.size(), combinations.size());
    EXPECT_EQ(handled, combinations.size());
    for (size_t n = 0; n < recorded.size(); ++n) {
        const Piece& piece = recorded[n];
        const auto [o, i] = combinations[n];
        EXPECT_EQ(piece.handles[0], outer.handle(o)) << n;
        EXPECT_EQ(piece.handles[1], inner.handle(i)) << n;
        // The innermost division's clip first, then the one it lies in; all of it already in device space.
        ASSERT_EQ(piece.clips.size(), 2u);
        EXPECT_EQ(piece.clips[0].shape.path, inner.holders[i].path);
        EXPECT_EQ(piece.clips[1].shape.path, outer.holders[o].path);
        EXPECT_EQ(piece.clips[0].id, 0u);
        EXPECT_EQ(piece.clip_transform.a, 1.0);
        EXPECT_EQ(piece.shape, &shape) << "the object's own shape is drawn";
        EXPECT_EQ(piece.edge_transform.a, 2.0) << "under its matrix and M";
        EXPECT_EQ(piece.edge_transform.e, 10.0);
    }

    // The repeat after a layered render skips the pieces the layer holds.
    recorded.clear();
    // With three pieces already placed, only (2, 0) and (2, 1) reach the modules, yet handled is
    // still 5 because it includes those passed over.
    ASSERT_TRUE(add(&outer.fill, &inner.fill, nullptr, 3, &handled));
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].handles[0], outer.handle(2));
    EXPECT_EQ(handled, combinations.size());
}

TEST_F(WalkFixture, OnlyAnInsideClipCullsTheDivisionsItMisses) {
    StripFill strips({0, 50, 100, 150});
    revorav::QuadPath left{GGO_Box{0, 0, 30, 50}};  // (0, 0)-(60, 100) on the page: the first two strips
    GSH_Shape clip_shape{};
    clip_shape.kind = GSH_PATH;
    clip_shape.matrix = {1, 0, 0, 1, 0, 0};
    // The third strip, (100, 150), lies beyond the clip's right edge at 60. An inside clip drops
    // it and leaves two pieces; a clip of the other kind shows what lies outside its shape, so all
    // three stay.
    for (const uint8_t inside : {1, 0}) {
        SCOPED_TRACE(testing::Message() << "inside " << int(inside));
        KWVL_ClipInEffect clip{};
        clip.inside = inside;
        clip.shape = {&clip_shape, {&left.path()}, nullptr};
        clip.id = 99;
        recorded.clear();
        uint32_t handled = 0;
        ASSERT_TRUE(add(&strips.fill, nullptr, &clip, 0, &handled)) << host.errors.text;
        const size_t expected = inside ? 2 : 3;
        ASSERT_EQ(recorded.size(), expected);
        EXPECT_EQ(handled, expected) << "culled pieces are not counted";
        for (const Piece& piece : recorded) {
            ASSERT_EQ(piece.clips.size(), 2u);
            // Entry 0 is the strip's own outline and entry 1 the clip passed in. Its matrix now
            // carries M's scale of 2, while the caller's structure must keep its id of 99 and its
            // matrix.
            const KWVL_ClipInEffect& copy = piece.clips[1];
            EXPECT_NE(copy.id, 99u) << "a device-space copy is not the clip its id names";
            EXPECT_NE(copy.id, 0u);
            EXPECT_EQ(copy.shape.shape->matrix.a, 2.0);
        }
        EXPECT_EQ(clip.id, 99u);
        EXPECT_EQ(clip_shape.matrix.a, 1.0) << "the host's clip is left as it was";
    }
}

}  // namespace

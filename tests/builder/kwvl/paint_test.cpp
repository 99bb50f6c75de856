/*
 * Paints through a drawing context's table on a test host whose level, edge and fill modules are
 * fakes, then checks what the fakes were asked, the context's state, and the host's errors, calls
 * and log. A paint first settles its fill, which is either direct or made by add_flat_fill, then
 * reaches add_levels, which appends a piece, and add_edges, which completes that last piece with
 * its shape. The fakes share one file-wide recorder, which the fixture sets before the host starts
 * and clears after it stops. Tests that go on after an expected failure clear the host's error
 * record first, so that the next check sees its own error. The last test uses a host without these
 * fakes and judges by the log.
 */
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/test_host.h"
#include "revorav/support/quad_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using test::Host;

// What the level, edge and fill modules were asked, as fakes that take part in every list.
struct Recorder {
    // One successful add_levels call. The shape and clips pointers are borrowed from the paint and
    // may dangle once its arguments are gone; the box, ids and colours are copies.
    struct Piece {
        GGO_Box box;
        uint8_t attribute;
        uint8_t single_rectangle;
        uint32_t placement;
        const GSH_Shape* shape;
        KWVL_ClipInEffect* clips;
        // Copied during the call because positional ids are set back to 0 before the paint
        // returns, so reading them later through clips would show nothing.
        std::vector<uint32_t> clip_ids;
        // Both colours stay zeroed unless the matching fill handle was direct when the levels were
        // added.
        GBC_Color colour;
        GBC_Color second_colour;
    };
    std::vector<Piece> pieces;
    // Counts the list's backdrop too, which is why the fixture resets it after opening the face.
    int flat_fills = 0;
    // The answer direct_fill_encodable gives. When true, the colour travels in the fill handle and
    // add_flat_fill is not called.
    bool direct = false;
    bool fail_levels = false;
    int edges = 0;
};

// Hooks are plain function pointers, so their lambdas can't capture anything; the three "new"
// hooks find the recorder here, and the others get it back as their module pointer.
Recorder* recorder;

// Hooks not set here stay null. Since all three modules are the same object, a test can compare
// fills, levels and edges in one place.
KWVL_ModuleHooks recording_modules() {
    KWVL_ModuleHooks m{};
    m.levels_new = [](KWVL_InstPriv*) -> void* { return recorder; };
    m.edges_new = [](KWVL_InstPriv*, const VELK_SystemConfig*, GMM_Inst*) -> void* { return recorder; };
    m.fills_new = [](KWVL_InstPriv*) -> void* { return recorder; };
    m.add_flat_fill = [](void* fills, const GBC_Color*, VELK_FillHandle* handle) {
        ++static_cast<Recorder*>(fills)->flat_fills;
        handle->kind = velk::FillKind::object;
        return true;
    };
    m.direct_fill_encodable = [](void* levels, const GBC_Color*, uint32_t* kind) {
        *kind = 16;
        return static_cast<Recorder*>(levels)->direct;
    };
    m.add_levels = [](void* levels, VELK_FillHandle* first, VELK_FillHandle* second, VELK_FillHandle*,
                      KWVL_ClipInEffect* clips, const VYM_Operator*, const GGO_Box* box, const GGO_Xform*, uint8_t,
                      uint32_t placement, uint8_t attribute, uint8_t, uint8_t single_rectangle, void** chain) {
        auto* r = static_cast<Recorder*>(levels);
        // Refuses before anything is recorded, so a failed paint leaves no piece behind.
        if (r->fail_levels) return false;
        Recorder::Piece piece{*box, attribute, single_rectangle, placement, nullptr, clips, {}, {}};
        for (KWVL_ClipInEffect* clip = clips; clip; clip = clip->next) piece.clip_ids.push_back(clip->id);
        if (velk::is_direct(first->kind)) piece.colour = *first->colour;
        // The second handle is null when the paint has no second operand, whereas the first is
        // taken to be present.
        if (second && velk::is_direct(second->kind)) piece.second_colour = *second->colour;
        r->pieces.push_back(piece);
        *chain = r;
        return true;
    };
    m.add_edges = [](void* edges, void*, const GSH_ShapeHolder* shape, uint32_t, const GGO_Xform*, const GGO_Xform*,
                     void*) {
        auto* r = static_cast<Recorder*>(edges);
        // Relies on add_levels having just pushed the piece of the same object; with no pieces,
        // back() would be undefined.
        r->pieces.back().shape = shape->shape;
        ++r->edges;
        return true;
    };
    return m;
}

// Makes an operand of one flat colour at 8 bits, one channel per value and no opacity: {255, 0, 0}
// gives three channels. The values must fit the colour's fixed array, as the loop doesn't check.
GOP_Operand flat(std::vector<uint16_t> values, uint8_t info = GOP_COLOR_IN_RENDER_SPACE) {
    GOP_Operand op{};
    op.go_OpType = GOP_OPERAND_COLOR;
    op.go_ColorInfo = info;
    op.colour.bits = 8;
    op.colour.channels = static_cast<uint16_t>(values.size());
    for (size_t i = 0; i < values.size(); ++i) op.colour.values[i] = values[i];
    return op;
}

struct PaintFixture : ::testing::Test {
    // The hooks read the recorder when they are called, so setting it in the body is early enough
    // as long as that comes before start(). Failures are EXPECTs because gtest's ASSERT macros
    // can't be used in a constructor.
    PaintFixture() : host(recording_modules()) {
        recorder = &record;
        EXPECT_TRUE(host.start());
        EXPECT_TRUE(host.face(&table, 200, 100));
        record.flat_fills = 0;  // the list's backdrop
        // Valid for the page opened just above; a test that discards it and opens another must
        // fetch the pointer again.
        context = static_cast<KWVL_ImplDrawingContext*>(table.object_paint.context);
        shape.kind = GSH_PATH;
        shape.matrix = {1, 0, 0, 1, 0, 0};
        // The holder points at the fixture's own shape and path, so a test that changes
        // shape.matrix changes what the next paint() draws.
        holder.shape = &shape;
        holder.path = &square.path();
        red = flat({255, 0, 0});
        red_operand.operand = &red;
    }
    ~PaintFixture() override {
        // A page is ended once, by finish or by discard. A test that finishes it stores the result
        // in finished, which keeps it from being discarded here as well.
        if (!finished) {
            EXPECT_TRUE(table.drawing_discard.function(&table));
        }
        host.stop();
        recorder = nullptr;
    }

    // Without arguments, paints the fixture's square in red with no operator, clips or second
    // operand. A null shape or operand means the fixture's own.
    bool paint(KWVL_ClipInEffect* clips = nullptr, uint8_t intent = 0, uint32_t flags = 0,
               const GSH_ShapeHolder* what = nullptr, VYM_Operand* operand = nullptr) {
        return table.object_paint.function(&table, intent, flags, nullptr, what ? what : &holder, 0, clips,
                                           operand ? operand : &red_operand, nullptr, nullptr);
    }

    // Declared before the host and therefore destroyed after it, since the host's modules hold its
    // address.
    Recorder record;
    Host host;
    bool finished = false;
    VYM_DrawingContextTable table{};
    KWVL_ImplDrawingContext* context = nullptr;
    revorav::QuadPath square{GGO_Box{10, 10, 30, 20}};
    GSH_Shape shape{};
    GSH_ShapeHolder holder{};
    GOP_Operand red;
    VYM_Operand red_operand{};
};

TEST_F(PaintFixture, APathAndARectangleBecomeLevelsAndEdgesAndReachTheReceptor) {
    ASSERT_TRUE(paint()) << host.errors.text;
    GSH_Shape rectangle{};
    rectangle.kind = GSH_DEVICE_RECTANGLE;
    // Scale 2 and offset 5 take the 10 by 4 rectangle to x from 5 to 25 and y from 5 to 13, the
    // box expected below.
    rectangle.matrix = {2, 0, 0, 2, 5, 5};
    rectangle.rectangle = {10, 4};
    GSH_ShapeHolder rectangle_holder{&rectangle, {nullptr}, nullptr};
    ASSERT_TRUE(paint(nullptr, 0, 0, &rectangle_holder)) << host.errors.text;
    ASSERT_EQ(record.pieces.size(), 2u);
    EXPECT_EQ(record.pieces[0].box.x0, 10);
    EXPECT_EQ(record.pieces[0].box.y1, 20);
    EXPECT_EQ(record.pieces[1].box.x0, 5);
    EXPECT_EQ(record.pieces[1].box.x1, 25);
    EXPECT_EQ(record.pieces[1].box.y1, 13);
    EXPECT_EQ(record.pieces[1].shape->kind, GSH_PATH) << "a device rectangle is painted as a path";
    EXPECT_EQ(context->state, uint32_t{KWVL_STATE_DRAWN});
    EXPECT_EQ(host.instance()->dummy_document->has_drawn, 1);
    finished = table.drawing_finish.function(&table);
    ASSERT_TRUE(finished);
    // Finishing the page gives "notify 1", where a layer sent out in mid-page gives "notify 0".
    EXPECT_EQ(host.calls.back(), "notify 1");
}

// Reuse needs both the flag and an unchanged intent. The count goes 1, 1, 2, 3: the last paint
// passes the very same operand but without the flag, so its fill is made anew. Reusing a fill
// still adds a piece, hence four.
TEST_F(PaintFixture, TheSameOperandsAreNotMadeAgain) {
    ASSERT_TRUE(paint());
    ASSERT_TRUE(paint(nullptr, 0, VYM_PAINT_SAME_OPERAND_1));
    EXPECT_EQ(record.flat_fills, 1);
    ASSERT_TRUE(paint(nullptr, 1, VYM_PAINT_SAME_OPERAND_1)) << "another intent is another fill";
    EXPECT_EQ(record.flat_fills, 2);
    ASSERT_TRUE(paint());
    EXPECT_EQ(record.flat_fills, 3);
    EXPECT_EQ(record.pieces.size(), 4u);
}

TEST_F(PaintFixture, ADirectColourIsTheSlotsCopyNotTheHosts) {
    record.direct = true;
    ASSERT_TRUE(paint());
    red.colour.values[0] = 7;  // the host may reuse its record once the call is over
    ASSERT_EQ(record.pieces.size(), 1u);
    EXPECT_EQ(record.pieces[0].colour.values[0], 255);
    EXPECT_EQ(record.flat_fills, 0);
}

// The square covers x 10 to 30 and y 10 to 20. The far shape misses it and the near one overlaps
// it from 10 to 15, so their union meets it. Missing an outside clip hides nothing, so that object
// is painted.
TEST_F(PaintFixture, ClipsCullByTheUnionOfTheirShapesAndOnlyFromInside) {
    revorav::QuadPath far{GGO_Box{100, 50, 150, 90}};
    revorav::QuadPath near{GGO_Box{0, 0, 15, 15}};
    GSH_Shape clip_shape = shape;
    GSH_ShapeHolder far_holder{&clip_shape, {&far.path()}, nullptr};
    GSH_ShapeHolder near_holder{&clip_shape, {&near.path()}, nullptr};
    struct Row {
        const char* name;
        uint8_t inside;
        bool with_second_shape;
        bool painted;
    };
    for (Row row :
         {Row{"inside a clip that misses", 1, false, false}, Row{"outside a clip that misses", 0, false, true},
          Row{"a clip whose second shape meets", 1, true, true}}) {
        SCOPED_TRACE(row.name);
        record.pieces.clear();
        // In these initialisers the fourth field is the next clip of the list and the fifth a
        // further shape of the same clip. This one is linked through the fifth, and so widens the
        // clip instead of narrowing it.
        KWVL_ClipInEffect second{VYM_CLIP_LAST, 1, near_holder, nullptr, nullptr, 0};
        KWVL_ClipInEffect clip{
            VYM_CLIP_LAST, row.inside, far_holder, nullptr, row.with_second_shape ? &second : nullptr, 0};
        // A culled object is a success: the paint returns true and adds no piece.
        ASSERT_TRUE(paint(&clip));
        EXPECT_EQ(record.pieces.size(), row.painted ? 1u : 0u);
    }
}

TEST_F(PaintFixture, PositionalIdsAreTakenBackAfterEveryReturn) {
    revorav::QuadPath far{GGO_Box{100, 50, 150, 90}};
    GSH_ShapeHolder far_holder{&shape, {&far.path()}, nullptr};
    GSH_ShapeHolder page_holder{&shape, {&square.path()}, nullptr};
    // Covers both ways out of the paint: one that reaches the levels, and one that stops early
    // because the first clip misses the square. The ids and the flag must be undone on either.
    for (bool culled : {false, true}) {
        record.pieces.clear();
        KWVL_ClipInEffect second{VYM_CLIP_LAST, 1, page_holder, nullptr, nullptr, 0};
        KWVL_ClipInEffect first{0, 1, culled ? far_holder : page_holder, &second, nullptr, 0};
        ASSERT_TRUE(paint(&first, 0, VYM_PAINT_POSITIONAL_CLIP_IDS));
        EXPECT_EQ(first.id, 0u);
        EXPECT_EQ(second.id, 0u);
        EXPECT_EQ(first.flags & VYM_CLIP_POSITIONAL_ID, 0u);
        if (!culled) {
            ASSERT_EQ(record.pieces.size(), 1u);
            ASSERT_EQ(record.pieces[0].clip_ids.size(), 2u);
            EXPECT_NE(record.pieces[0].clip_ids[0], 0u) << "the levels saw the positional ids";
            EXPECT_NE(record.pieces[0].clip_ids[0], record.pieces[0].clip_ids[1]);
        } else {
            EXPECT_TRUE(record.pieces.empty());
        }
    }
}

TEST_F(PaintFixture, ASingularTransformPaintsNothing) {
    // The determinant is about 1e-27, not exactly zero, yet it counts as singular. The paint
    // succeeds, and the context stays ready because nothing was drawn.
    shape.matrix = {1e-14, 0, 0, 1e-13, 0, 0};
    EXPECT_TRUE(paint());
    EXPECT_TRUE(record.pieces.empty());
    EXPECT_EQ(context->state, uint32_t{KWVL_STATE_READY});
}

TEST_F(PaintFixture, TheFirstBackgroundObjectOnlyMakesThePageOpaque) {
    host.colour_ticket.render = {8, true, false, 3, GBC_MODEL_ADDITIVE};
    // The instance is already running, so the value is set in its configuration as well as in the
    // host's, which the last check compares against.
    host.instance()->configuration->default_attribute = 9;
    host.configuration.default_attribute = 9;
    // The fixture's page was opened under the old ticket, so it is replaced by one that starts
    // with a transparent backdrop.
    ASSERT_TRUE(table.drawing_discard.function(&table));
    ASSERT_TRUE(host.face(&table, 200, 100));
    context = static_cast<KWVL_ImplDrawingContext*>(table.object_paint.context);
    VELK_DisplayList* list = KWVL_get_display_list(&table);
    EXPECT_EQ(list->transparent_backdrop, 1);
    ASSERT_TRUE(paint(nullptr, VYM_INTENT_BACKGROUND));
    EXPECT_TRUE(record.pieces.empty());
    EXPECT_EQ(list->transparent_backdrop, 0);
    ASSERT_TRUE(paint(nullptr, VYM_INTENT_BACKGROUND));
    EXPECT_TRUE(record.pieces.empty()) << "so is every background object before the first other one";
    ASSERT_TRUE(paint());
    ASSERT_TRUE(paint(nullptr, VYM_INTENT_BACKGROUND));
    ASSERT_EQ(record.pieces.size(), 2u) << "later background objects are painted";
    // Piece 0 is the ordinary object that ended the run of skipped backgrounds; piece 1 is the
    // background painted after it.
    EXPECT_EQ(record.pieces[1].attribute, host.configuration.default_attribute);
}

TEST_F(PaintFixture, RefusesBadCallsAndReportsWhatFailed) {
    GSH_ShapeHolder none{};
    EXPECT_FALSE(table.object_paint.function(&table, 0, 0, nullptr, &none, 0, nullptr, &red_operand, nullptr, nullptr));
    EXPECT_EQ(host.errors.code, 14801100u);
    GER_error_clear(&host.errors);

    VYM_Operator rop3{};
    rop3.type = VYM_OPERATOR_ROP3;
    rop3.code = VYM_ROP3_COPY_SOURCE;
    // This operator is refused for its missing second operand, the null before the last argument.
    EXPECT_FALSE(table.object_paint.function(&table, 0, 0, &rop3, &holder, 0, nullptr, &red_operand, nullptr, nullptr));
    EXPECT_EQ(host.errors.error_class, GER_CLASS_INVALID) << "a second operand is needed";
    GER_error_clear(&host.errors);

    VYM_Operator bad{};
    bad.type = 9;
    EXPECT_FALSE(table.object_paint.function(&table, 0, 0, &bad, &holder, 0, nullptr, &red_operand, nullptr, nullptr));
    EXPECT_EQ(host.errors.code, 14802084u);
    GER_error_clear(&host.errors);

    record.fail_levels = true;
    EXPECT_FALSE(paint());
    record.fail_levels = false;
    GER_error_clear(&host.errors);

    // Holds until it is set back, unlike refusals, which the layer tests set to 1 so that the
    // repeated paint can succeed. Nothing has been drawn yet, so there is no layer to fall back on
    // and the error stands.
    host.memory_suffices = false;
    EXPECT_FALSE(paint());
    EXPECT_EQ(host.errors.error_class, GER_CLASS_NO_MEMORY);
    EXPECT_EQ(host.errors.code, 14701432u);
    host.memory_suffices = true;
    GER_error_clear(&host.errors);

    context->state = KWVL_STATE_FAILED;
    EXPECT_FALSE(paint());
    EXPECT_EQ(host.errors.level, GER_LEVEL_NONE) << "a failed context refuses without a message";
    context->state = KWVL_STATE_READY;
}

TEST_F(PaintFixture, RunningOutOfMemoryRendersALayerAndPaintsTheObjectAgain) {
    ASSERT_TRUE(paint());
    // Cleared after the first paint so that the calls compared below are those of the refused
    // paint alone.
    host.log_lines.clear();
    host.calls.clear();
    host.refusals = 1;
    ASSERT_TRUE(paint()) << host.errors.text;
    EXPECT_EQ(host.errors.level, GER_LEVEL_NONE) << "the failure was cleared";
    // The old list goes to the receptor as layer 0, then a new list is started in its place; the
    // one fetched further down carries layer number 1.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"notify 0", "list_start 0"}));
    const auto logged = [&](const std::string& line) {
        return std::find(host.log_lines.begin(), host.log_lines.end(), line) != host.log_lines.end();
    };
    EXPECT_TRUE(logged("KWVL: Performing a layered render for layer 0..."));
    EXPECT_TRUE(logged("KWVL: Layer 0 rendered."));
    EXPECT_EQ(context->layer_number, 1u);
    EXPECT_EQ(context->retry_depth, 0u);
    // The piece was in the list when the memory check refused it, so it went out with the layer; the repeat skips it.
    EXPECT_EQ(record.pieces.size(), 2u);
    EXPECT_EQ(context->state, uint32_t{KWVL_STATE_DRAWN});
    VELK_DisplayList* list = KWVL_get_display_list(&table);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->layer_number, 1u);
    finished = table.drawing_finish.function(&table);
    ASSERT_TRUE(finished);
    EXPECT_EQ(host.calls.back(), "notify 1");
}

TEST_F(PaintFixture, WithoutFallbackOrAnythingDrawnTheFailureStands) {
    // The first round has nothing drawn that a layer could hold; the second has, but fallback is
    // blocked. The second round also shows that a refused paint leaves the context usable.
    for (bool drawn_first : {false, true}) {
        SCOPED_TRACE(drawn_first);
        if (drawn_first) {
            ASSERT_TRUE(paint());
            KWVL_block_fallback(context->document);
        }
        host.calls.clear();
        host.log_lines.clear();
        host.refusals = 1;
        EXPECT_FALSE(paint());
        EXPECT_EQ(host.errors.error_class, GER_CLASS_NO_MEMORY);
        EXPECT_TRUE(host.calls.empty()) << "no layer";
        // No such line may appear, as it would mean the failure had been cleared on the way, as
        // the layered repeat does.
        for (const std::string& line : host.log_lines) EXPECT_EQ(line.find("GER Error Cleared"), std::string::npos);
        GER_error_clear(&host.errors);
        KWVL_allow_fallback(context->document);
    }
}

TEST_F(PaintFixture, AFailedLayerFailsTheContextAndEveryNewerOne) {
    VYM_DrawingContextTable newer{};
    ASSERT_TRUE(paint());
    ASSERT_TRUE(host.face(&newer, 50, 50));
    auto* newer_context = static_cast<KWVL_ImplDrawingContext*>(newer.object_paint.context);
    // The host now turns lists away, so the layer that the refusal calls for can't be delivered.
    // The newer context has painted nothing; it is the older one's object that gives the layer
    // something to render.
    host.take_lists = false;
    host.refusals = 1;
    EXPECT_FALSE(
        newer.object_paint.function(&newer, 0, 0, nullptr, &holder, 0, nullptr, &red_operand, nullptr, nullptr));
    EXPECT_EQ(context->state, uint32_t{KWVL_STATE_FAILED});
    EXPECT_EQ(newer_context->state, uint32_t{KWVL_STATE_FAILED});
    EXPECT_EQ(host.errors.level, GER_LEVEL_FATAL);
    host.take_lists = true;
    // Cleared so that the next check can tell that a failed context adds no message of its own.
    GER_error_clear(&host.errors);
    EXPECT_FALSE(paint()) << "a failed context refuses";
    EXPECT_EQ(host.errors.level, GER_LEVEL_NONE);
    // The fixture discards only its own page, so this second one is ended here. Discarding
    // succeeds on a failed context.
    EXPECT_TRUE(newer.drawing_discard.function(&newer));
}

// The special ROP2 of code 2 paints its flat second operand at the least opacity above none; other codes, and the
// host's own record, keep the colour as it was.
TEST_F(PaintFixture, TheSpecialRop2OfCodeTwoLowersItsSecondColourToTheLeastOpacity) {
    // Direct colours reach add_levels in the fill handle, which is where the fake can copy the
    // second colour.
    record.direct = true;
    struct Case {
        const char* name;
        uint16_t code;
        bool has_opacity;
        uint8_t bits;
        uint16_t opacity;
        // What the levels should see. The channel count includes opacity, so three colour channels
        // become 4 even where the host gave none.
        uint16_t channels_seen, opacity_seen;
    };
    const Case cases[] = {
        {"without opacity: gains it", 2, false, 8, 0, 4, 1},   {"fully opaque: lowered", 2, true, 8, 255, 4, 1},
        {"fully opaque in 16 bits", 2, true, 16, 65535, 4, 1}, {"half: kept", 2, true, 8, 128, 4, 128},
        {"another code: kept", 1, true, 8, 255, 4, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record.pieces.clear();
        GOP_Operand second = flat({0, 0, 255});
        second.colour.bits = c.bits;
        if (c.has_opacity) {
            second.colour.has_opacity = true;
            second.colour.channels = 4;
            second.colour.opacity = c.opacity;
        }
        // Taken before the paint to prove that the lowered opacity was written to a copy, not to
        // the host's operand.
        const GOP_Operand before = second;
        VYM_Operand second_operand{};
        second_operand.operand = &second;
        VYM_Operator special{};
        special.type = VYM_OPERATOR_SPECIAL_ROP2;
        special.code = c.code;
        ASSERT_TRUE(table.object_paint.function(&table, 0, 0, &special, &holder, 0, nullptr, &red_operand,
                                                &second_operand, nullptr))
            << host.errors.text;
        ASSERT_EQ(record.pieces.size(), 1u);
        const GBC_Color& seen = record.pieces[0].second_colour;
        EXPECT_EQ(seen.channels, c.channels_seen);
        EXPECT_TRUE(seen.has_opacity);
        // Each side is shifted by its own depth down to 8 bits: 128 at 8 bits stays 128, while the
        // expected 1 at 16 bits becomes 0. Depths below 8 would make the shift negative.
        EXPECT_EQ(seen.opacity >> (seen.bits - 8), c.opacity_seen >> (c.bits - 8));
        EXPECT_EQ(std::memcmp(&second, &before, sizeof second), 0) << "the host's record is its own";
    }
}

// On a hardware list a path clip counts its sub-paths, and even one without any counts once: inside a group, 40
// clips of empty paths are collapsed, not cut short.
TEST(PaintHardware, ClipsWithoutSubPathsStillCountTowardsTheCollapse) {
    Host host;
    host.form = VELK_LIST_HARDWARE;
    host.configuration.memory_size = uint64_t{16} << 20;
    host.configuration.glyph_edges = 1;
    ASSERT_TRUE(host.start());
    VYM_DrawingContextTable table{};
    ASSERT_TRUE(host.face(&table, 200, 100)) << host.errors.text;
    revorav::QuadPath square{GGO_Box{10, 10, 30, 20}};
    GSH_Shape shape{};
    shape.kind = GSH_PATH;
    shape.matrix = {1, 0, 0, 1, 0, 0};
    const GSH_ShapeHolder holder{&shape, {&square.path()}, nullptr};
    // Has a box but no sub-paths, so a count of sub-paths alone would come to 0 for all 40 clips.
    GPA_Path empty{};
    empty.box = {0, 0, 100, 100};
    // Sized once and not grown afterwards, because the clips point at one another inside the
    // vector.
    std::vector<KWVL_ClipInEffect> clips(40);
    for (size_t i = 0; i < clips.size(); ++i) {
        clips[i] = {0, 1, {&shape, {&empty}, nullptr}, i + 1 < clips.size() ? &clips[i + 1] : nullptr, nullptr, 0};
    }
    // The end of the list is marked twice, by the null next pointer and by this flag.
    clips.back().flags = VYM_CLIP_LAST;
    revorav::QuadPath page{GGO_Box{0, 0, 150, 80}};
    KWVL_ClipInEffect group_clip{VYM_CLIP_LAST, 1, {&shape, {&page.path()}, nullptr}, nullptr, nullptr, 0};
    // The group is opened before the paint, since the collapse is expected inside one.
    ASSERT_TRUE(test::start_plain_group(table, nullptr, nullptr, nullptr, &group_clip)) << host.errors.text;
    GOP_Operand red = flat({255, 0, 0});
    VYM_Operand red_operand{};
    red_operand.operand = &red;
    host.log_lines.clear();
    (void)table.object_paint.function(&table, 0, 0, nullptr, &holder, 0, clips.data(), &red_operand, nullptr, nullptr);
    // The paint's own result is ignored; what counts is a log line that begins with "KWVL:
    // Collapsing", which rfind at position 0 tests as a prefix.
    EXPECT_NE(std::find_if(host.log_lines.begin(), host.log_lines.end(),
                           [](const std::string& line) { return line.rfind("KWVL: Collapsing", 0) == 0; }),
              host.log_lines.end());
    // The ignored paint may have left an error. The page is then discarded with its group still
    // open.
    GER_error_clear(&host.errors);
    EXPECT_TRUE(table.drawing_discard.function(&table));
    host.stop();
}

}  // namespace

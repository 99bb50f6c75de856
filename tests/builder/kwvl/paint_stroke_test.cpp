/*
 * Drives the paint_and_stroke entry of a drawing context and checks which paints reach the levels,
 * in what order and where; one test asks the destination-reading predicate directly. The host runs
 * with replaced hooks: add_levels appends a record with the box and first clip, and add_edges then
 * completes it with the shape kind. StrokeFixture owns the records, the host and the context, and
 * points the global that the hooks write through at its own vector. The text tests add a
 * ThreeGlyphString, whose font callbacks walk three glyphs through a second global.
 */
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/test_host.h"
#include "revorav/support/quad_path.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Every paint that reaches the levels: its shape kind, its first clip's inside byte and the operand's first value.
struct Seen {
    // Stays 0 from the levels hook until the edges hook of the same paint fills it in.
    uint16_t kind;
    int first_clip_inside;  // -1 without clips
    // In page pixels, after the context's transform: a glyph at 5 in user space shows up at 10
    // when the context doubles.
    GGO_Box box;
};
// The hooks are plain function pointers and cannot capture, so they reach the records through this
// global. It must point at a live vector whenever something is painted; the fixture sets it and
// clears it.
std::vector<Seen>* seen;

KWVL_ModuleHooks seeing_modules() {
    KWVL_ModuleHooks m{};
    // Any colour is accepted as encodable: the comma expression stores the kind and then yields
    // true.
    m.direct_fill_encodable = [](void*, const GBC_Color*, uint32_t* kind) { return *kind = 16, true; };
    // Starts the record of a paint. Only the head of the clip list is looked at, and -1 stands for
    // no list, which keeps it apart from an inside byte of 0.
    m.add_levels = [](void*, VELK_FillHandle*, VELK_FillHandle*, VELK_FillHandle*, KWVL_ClipInEffect* clips,
                      const VYM_Operator*, const GGO_Box* box, const GGO_Xform*, uint8_t, uint32_t, uint8_t, uint8_t,
                      uint8_t, void**) {
        seen->push_back({0, clips ? clips->inside : -1, *box});
        return true;
    };
    // Relies on the levels hook having run first for the same paint, since it amends the last
    // record and back() needs one to exist.
    m.add_edges = [](void*, void*, const GSH_ShapeHolder* shape, uint32_t, const GGO_Xform*, const GGO_Xform*, void*) {
        seen->back().kind = shape->shape->kind;
        return true;
    };
    return m;
}

// Full opacity depends on the depth: 255 is opaque at 8 bits, while 16 bits need 65535. Without an
// opacity channel the colour has 3 channels instead of 4, and the number given does not count. The
// hints stay 0, so the operand does not declare itself opaque.
GOP_Operand flat(uint16_t opacity, bool has_opacity = true, uint8_t bits = 8) {
    GOP_Operand op{};
    op.go_OpType = GOP_OPERAND_COLOR;
    op.go_ColorInfo = GOP_COLOR_UNCHANGED;
    op.colour.bits = bits;
    op.colour.has_opacity = has_opacity;
    op.colour.opacity = opacity;
    op.colour.channels = has_opacity ? 4 : 3;
    return op;
}

TEST(PaintStroke, KnowsWhichOperandsReadTheDestination) {
    struct Row {
        const char* name;
        VYM_Operator op;
        GOP_Operand operand;
        bool reads;
    };
    VYM_Operator copy{};
    copy.type = VYM_OPERATOR_ROP2;
    copy.code = VYM_ROP2_COPY;
    VYM_Operator xor_rop{};
    xor_rop.type = VYM_OPERATOR_ROP2;
    xor_rop.code = 7;
    VYM_Operator rop3_source{};
    rop3_source.type = VYM_OPERATOR_ROP3;
    // In a ROP3 code the source alone is 0xCC and the destination alone 0xAA. The mixing code
    // below is their exclusive or, 0xCC ^ 0xAA = 0x66, so its result depends on the destination.
    rop3_source.code = 0xCC;
    VYM_Operator rop3_mix{};
    rop3_mix.type = VYM_OPERATOR_ROP3;
    rop3_mix.code = 0x66;
    VYM_Operator multiply{};
    multiply.type = VYM_OPERATOR_BLEND;
    multiply.code = VYM_BLEND_MULTIPLY;
    GOP_Operand image{};
    image.go_OpType = GOP_OPERAND_IMAGE;
    image.image.attenuation = 1.0f;
    GOP_Operand faded = image;
    faded.image.attenuation = 0.5f;
    const Row rows[] = {
        {"opaque copy", copy, flat(255), false},
        {"translucent copy", copy, flat(128), true},
        {"16-bit full opacity", copy, flat(65535, true, 16), false},
        {"no opacity channel", copy, flat(0, false), false},
        {"xor reads", xor_rop, flat(255), true},
        {"source-only rop3", rop3_source, flat(255), false},
        {"mixing rop3", rop3_mix, flat(255), true},
        {"a blend mode reads", multiply, flat(255), true},
        {"an opaque image", copy, image, false},
        {"an attenuated image", copy, faded, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VYM_Operand operand{};
        operand.operand = &row.operand;
        EXPECT_EQ(kwvl_obj_paint_operands_need_dest(&row.op, &operand, nullptr, nullptr), row.reads);
    }
    VYM_Operand operand{};
    const GOP_Operand opaque = flat(255);
    operand.operand = &opaque;
    // The same opaque operand with the same plain copy gave false in the first row, so the mere
    // presence of a second operand decides here.
    EXPECT_TRUE(kwvl_obj_paint_operands_need_dest(&copy, &operand, &operand, nullptr)) << "a second operand reads";
}

struct StrokeFixture : ::testing::Test {
    StrokeFixture() : host(seeing_modules()) {
        // Set before the host starts, so the hooks have somewhere to write from the first paint
        // on.
        seen = &paints;
        EXPECT_TRUE(host.start());
        EXPECT_TRUE(host.face(&table, 200, 100));
        shape.kind = GSH_PATH;
        shape.matrix = {1, 0, 0, 1, 0, 0};
        holder.shape = &shape;
        // The holder, like the operands below, keeps pointers to members of the fixture. A test
        // can therefore change fill_colour or stroke_colour between two paints and the next one
        // sees it.
        holder.path = &square.path();
        stroke.width = 4;
        fill_colour = flat(255);
        stroke_colour = flat(255);
        fill.operand = &fill_colour;
        stroke_operand.operand = &stroke_colour;
    }
    // The drawing is discarded while its host is still running, and the global is cleared last, so
    // a hook called during either step would still find the vector.
    ~StrokeFixture() override {
        EXPECT_TRUE(table.drawing_discard.function(&table));
        host.stop();
        seen = nullptr;
    }
    // Both operands and the stroke parameters are passed whatever the mode, so the mode bits alone
    // choose what is painted. Without a shape of its own the call paints the square.
    bool paint_and_stroke(uint32_t mode, GGO_Point* advance = nullptr, const GSH_ShapeHolder* what = nullptr) {
        return table.paint_and_stroke.function(&table, 0, 0, nullptr, nullptr, what ? what : &holder, &stroke, nullptr,
                                               0, nullptr, mode, advance, &fill, nullptr, nullptr, &stroke_operand,
                                               nullptr, nullptr);
    }

    // Declared before the host and so destroyed after it: members go in reverse order.
    std::vector<Seen> paints;
    test::Host host;
    VYM_DrawingContextTable table{};
    revorav::QuadPath square{GGO_Box{10, 10, 30, 20}};
    GSH_Shape shape{};
    GSH_ShapeHolder holder{};
    GPA_StrokeParams stroke{};
    GOP_Operand fill_colour, stroke_colour;
    VYM_Operand fill{}, stroke_operand{};
};

// Each call adds two records. The first call gives fill then stroke at 0 and 1, the second gives
// stroke then fill at 2 and 3.
TEST_F(StrokeFixture, FillsAndStrokesInTheModesOrder) {
    ASSERT_TRUE(paint_and_stroke(VYM_PAINT_STROKE_FILL | VYM_PAINT_STROKE_STROKE)) << host.errors.text;
    ASSERT_TRUE(paint_and_stroke(VYM_PAINT_STROKE_FILL | VYM_PAINT_STROKE_STROKE | VYM_PAINT_STROKE_STROKE_FIRST));
    ASSERT_EQ(paints.size(), 4u);
    EXPECT_EQ(paints[0].kind, GSH_PATH);
    EXPECT_EQ(paints[1].kind, GSH_STROKED_PATH);
    // Half of a stroke's width lies outside the outline, whose left edge is at 10.
    EXPECT_LT(paints[1].box.x0, 10) << "the stroke reaches beyond the path";
    EXPECT_EQ(paints[2].kind, GSH_STROKED_PATH);
    EXPECT_EQ(paints[3].kind, GSH_PATH);
}

// Where a translucent stroke overlaps the fill, the fill would show through, so the fill is
// clipped to the outside of the stroke. An opaque stroke hides the overlap anyway, and the fill
// goes without a clip.
TEST_F(StrokeFixture, KnockoutKeepsTheFillOutOfATranslucentStroke) {
    const uint32_t mode = VYM_PAINT_STROKE_FILL | VYM_PAINT_STROKE_STROKE | VYM_PAINT_STROKE_KNOCKOUT;
    ASSERT_TRUE(paint_and_stroke(mode));
    ASSERT_EQ(paints.size(), 2u);
    EXPECT_EQ(paints[0].first_clip_inside, -1) << "an opaque stroke drops the knockout";
    // Emptied so that the indexes below count from the second call.
    paints.clear();
    stroke_colour = flat(128);
    ASSERT_TRUE(paint_and_stroke(mode));
    ASSERT_EQ(paints.size(), 2u);
    EXPECT_EQ(paints[0].kind, GSH_PATH);
    EXPECT_EQ(paints[0].first_clip_inside, 0) << "the fill is painted outside the stroke";
    EXPECT_EQ(paints[1].first_clip_inside, -1);
}

// The mode asks for a stroke and the operand for it is there; only the stroke parameters are null.
TEST_F(StrokeFixture, RefusesAStrokeWithoutParameters) {
    EXPECT_FALSE(table.paint_and_stroke.function(&table, 0, 0, nullptr, nullptr, &holder, nullptr, nullptr, 0, nullptr,
                                                 VYM_PAINT_STROKE_STROKE, nullptr, nullptr, nullptr, nullptr,
                                                 &stroke_operand, nullptr, nullptr));
    EXPECT_EQ(host.errors.error_class, GER_CLASS_MISSING_ARGUMENT);
    // The expected error is cleared before the destructor, which goes on using the same host.
    GER_error_clear(&host.errors);
}

// A font of three glyphs, the second a space: square outlines 10 units apart.
struct Font {
    // 8 units wide against an advance of 10, which leaves a gap of 2 between neighbouring glyphs.
    revorav::QuadPath outline{GGO_Box{0, 0, 8, 8}};
    // The glyph handed out points here, so the data outlives the callback that fills it.
    GFI_GlyphData data{};
    // How many glyphs the current walk has handed out; starting a string sets it back to 0.
    int index = 0;
};
// The callbacks leave their first argument unused and find the font here. It refers to the
// ThreeGlyphString built last and is good only while that one lives.
Font* font_state;

VYM_FontInterface three_glyphs() {
    VYM_FontInterface f{};
    // Starting a string rewinds the font, so the same string can be walked again. The matrix keeps
    // the scale of the given transform and drops its offset.
    f.string_start = [](void*, const GFI_Font*, const GGO_Xform* t, uint32_t, uint32_t, const void*, double,
                        uint32_t* handle, GGO_Xform* matrix, uint32_t* flags) {
        font_state->index = 0;
        *handle = 1;
        *matrix = {t->a, t->b, t->c, t->d, 0, 0};
        *flags = 0;
        return true;
    };
    // Answers true for indexes 0, 1 and 2 and false on the fourth call, which ends the walk. The
    // id and the advance are written even then, so they count only when more is true.
    f.glyph_index_get = [](void*, bool* more, uint32_t* id, uint32_t*, GGO_Point* advance, GGO_Box*) {
        *more = font_state->index < 3;
        *id = static_cast<uint32_t>(font_state->index++);
        *advance = {10, 0};
        return true;
    };
    // The index has already moved on when this runs: it is 1 for the first glyph and 2 for the
    // second. The test for 2 therefore gives the second glyph, the space, a null path.
    f.glyph_get_fixed_format = [](void*, uint32_t, bool* more, bool* restore, GGO_Xform*, uint32_t*, GFI_Glyph* glyph) {
        *more = true;
        *restore = false;
        font_state->data.kind = GFI_GLYPH_PATH;
        glyph->data = &font_state->data;
        glyph->path = font_state->index == 2 ? nullptr : &font_state->outline.path();
        return true;
    };
    return f;
}

// The string "abc" at (5, 5) in the three-glyph font, which it makes the font in use.
struct ThreeGlyphString {
    Font font;
    const VYM_FontInterface interface = three_glyphs();
    GSH_Shape text{};
    // The text itself does not matter to the font callbacks, which deliver three glyphs for any
    // string.
    GSH_ShapeHolder string{&text, {nullptr}, "abc"};

    ThreeGlyphString() {
        font_state = &font;
        text.kind = GSH_TEXT;
        text.matrix = {1, 0, 0, 1, 5, 5};
    }
    // Copying is ruled out because the holder points at this object's text and the global at its
    // font.
    ThreeGlyphString(const ThreeGlyphString&) = delete;
    ThreeGlyphString& operator=(const ThreeGlyphString&) = delete;
    // Draws the string on `table`'s context, which doubles what is drawn on it.
    void draw_on(VYM_DrawingContextTable& table) {
        auto* context = static_cast<KWVL_ImplDrawingContext*>(table.paint_and_stroke.context);
        context->font = &interface;
        // The string's origin at 5 lands on page pixel 10, and an advance of 10 units covers 20
        // pixels.
        context->transform = {2, 0, 0, 2, 0, 0};
    }
};

TEST_F(StrokeFixture, GlyphsArePaintedOneByOneAndTheirAdvanceCounts) {
    ThreeGlyphString abc;
    abc.draw_on(table);
    const GSH_ShapeHolder& string = abc.string;
    GGO_Point advance{};
    ASSERT_TRUE(paint_and_stroke(VYM_PAINT_STROKE_FILL, &advance, &string)) << host.errors.text;
    ASSERT_EQ(paints.size(), 2u) << "the space has no outline";
    EXPECT_DOUBLE_EQ(paints[0].box.x0, 10);
    EXPECT_DOUBLE_EQ(paints[1].box.x0, 10 + 2 * 20) << "the third glyph sits two advances on";
    // Measured before the context's doubling: 3 * 10 = 30, not 60. The space paints nothing but
    // its advance is included.
    EXPECT_DOUBLE_EQ(advance.x, 30) << "three advances, in the string's own space";
    EXPECT_DOUBLE_EQ(advance.y, 0);

    paints.clear();
    // Reset so that the 30 below must come from the second call, which has mode 0 and no operands.
    advance = {};
    ASSERT_TRUE(table.paint_and_stroke.function(&table, 0, 0, nullptr, nullptr, &string, &stroke, nullptr, 0, nullptr,
                                                0, &advance, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(paints.empty());
    EXPECT_DOUBLE_EQ(advance.x, 30) << "nothing painted still measures the string, in its own units";
}

// A stroked string strokes each glyph with a path, in the stroke's own space when the call gives one; filled and
// stroked together each glyph gets both in the mode's order.
TEST_F(StrokeFixture, GlyphsAreStrokedOneByOneInTheStrokesSpace) {
    ThreeGlyphString abc;
    abc.draw_on(table);
    const GSH_ShapeHolder& string = abc.string;
    const GGO_Xform doubled{2, 0, 0, 2, 0, 0};
    // Clears the records and starts a new advance on each call, so the three modes are judged
    // separately.
    auto run = [&](uint32_t mode, const GGO_Xform* stroke_transform) {
        paints.clear();
        GGO_Point advance{};
        const bool ok = table.paint_and_stroke.function(&table, 0, 0, nullptr, nullptr, &string, &stroke,
                                                        stroke_transform, 0, nullptr, mode, &advance, &fill, nullptr,
                                                        nullptr, &stroke_operand, nullptr, nullptr);
        EXPECT_DOUBLE_EQ(advance.x, 30) << "three advances, in the string's own space";
        return ok;
    };
    ASSERT_TRUE(run(VYM_PAINT_STROKE_STROKE, nullptr)) << host.errors.text;
    ASSERT_EQ(paints.size(), 2u) << "the space has no outline";
    EXPECT_EQ(paints[0].kind, GSH_STROKED_PATH);
    // The first glyph covers 10..26 on the page; the stroke of width 4 in user space reaches 4 pixels beyond.
    const double plain_reach = 10 - paints[0].box.x0;
    // Half the width of 4 is 2 units, which the context doubles to 4 pixels; the bound leaves a
    // little slack.
    EXPECT_GT(plain_reach, 3.9);
    EXPECT_DOUBLE_EQ(paints[1].box.x0 - paints[0].box.x0, 40) << "the third glyph two advances on";

    ASSERT_TRUE(run(VYM_PAINT_STROKE_STROKE, &doubled)) << host.errors.text;
    ASSERT_EQ(paints.size(), 2u);
    // Compared with the reach measured above rather than with 8, so any slack in the box cancels
    // out. The glyph's own edges, 10 and 26, have not moved.
    EXPECT_NEAR(10 - paints[0].box.x0, 2 * plain_reach, 1e-9) << "a stroke twice as wide, the glyph where it was";
    EXPECT_NEAR(paints[0].box.x1 - 26, 2 * plain_reach, 1e-9);

    ASSERT_TRUE(run(VYM_PAINT_STROKE_FILL | VYM_PAINT_STROKE_STROKE | VYM_PAINT_STROKE_STROKE_FIRST, nullptr))
        << host.errors.text;
    ASSERT_EQ(paints.size(), 4u);
    // Stroke and fill alternate glyph by glyph; the order is not all strokes first and then all
    // fills.
    const uint16_t kinds[] = {GSH_STROKED_PATH, GSH_PATH, GSH_STROKED_PATH, GSH_PATH};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(paints[i].kind, kinds[i]) << i;
    EXPECT_DOUBLE_EQ(paints[1].box.x0, 10) << "the fill covers the glyph itself";
}

// An opaque plain copy paints the string as one object, and the advance comes from that paint's walk over the
// glyphs' boxes; a translucent fill goes glyph by glyph and measures the same advance.
TEST_F(StrokeFixture, AnOpaqueCopyPaintsTheWholeStringAndReportsItsAdvance) {
    ThreeGlyphString abc;
    VYM_DrawingContextTable text_table{};
    // The doubling is given to the face here, and the font interface at its start, so draw_on is
    // not needed for this context.
    VYM_FaceDescription face{0, {2, 0, 0, 2, 0, 0}, 200, 100};
    ASSERT_TRUE(host.system.face_start.function(&host.errors, &host.system, host.instance()->dummy_document,
                                                &text_table, &abc.interface, 8, &face, host.ticket(), 0))
        << host.errors.text;
    const GSH_ShapeHolder& string = abc.string;
    struct Row {
        const char* name;
        uint16_t hints;
        size_t paints;
        uint16_t kind;
    };
    const Row rows[] = {
        {"opaque: one paint of the string", GOP_OPD_HINT_IS_OPAQUE, 1, GSH_TEXT},
        {"not said opaque: one paint a glyph", 0, 2, GSH_PATH},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        paints.clear();
        // The colour has opacity 255 in both rows; only the hint changes. Without it the string is
        // painted glyph by glyph, giving two paints because the space has no outline.
        fill_colour.hints = row.hints;
        GGO_Point advance{};
        ASSERT_TRUE(text_table.paint_and_stroke.function(&text_table, 0, 0, nullptr, nullptr, &string, &stroke, nullptr,
                                                         0, nullptr, VYM_PAINT_STROKE_FILL, &advance, &fill, nullptr,
                                                         nullptr, nullptr, nullptr, nullptr))
            << host.errors.text;
        ASSERT_EQ(paints.size(), row.paints);
        EXPECT_EQ(paints[0].kind, row.kind);
        EXPECT_DOUBLE_EQ(advance.x, 30) << "three advances, in the string's own space";
        EXPECT_DOUBLE_EQ(advance.y, 0);
    }
    // The fixture's destructor discards only its own context, so this second one has to be given
    // back here, while the host still runs.
    EXPECT_TRUE(text_table.drawing_discard.function(&text_table));
}

}  // namespace

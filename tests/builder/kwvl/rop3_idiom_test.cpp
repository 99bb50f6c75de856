// A ROP3 that selects between the first operand and what lies beneath through a 1-bit image is painted as the
// built-in font's glyph of that image, copied, and clipped by the object's own shape.
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/test_host.h"
#include "revorav/support/quad_path.h"
#include "support/drawing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// What the replaced modules were asked to do, in order of the calls. It also owns the text shape
// and holder that the glyph hook hands back by pointer, so it has to outlive the builder's use of
// them.
struct Recorded {
    struct Glyph {
        bool inverted;
        uint16_t polarity;
        GGO_Xform matrix;
    };
    std::vector<Glyph> glyphs;
    struct Piece {
        VYM_Operator op;
        uint16_t shape_kind;
        std::vector<KWVL_ClipInEffect> clips;
    };
    std::vector<Piece> pieces;
    GSH_Shape text{};
    GSH_ShapeHolder holder{};
};

// The hooks are lambdas without captures, as plain function pointers require, so they reach the
// current record through this global. Only one Rop3Page can therefore be alive at a time.
Recorded* recorded;
// Glyphs still to be delivered for the current string: set when a string starts and counted down
// as glyphs are fetched.
int glyphs_left = 0;

// Replaces the modules that would draw with ones that only record. Hooks not named here stay null.
KWVL_ModuleHooks glyph_modules() {
    KWVL_ModuleHooks m{};
    // The one record serves as the state of all three modules. The pointer is read when the hook
    // runs, so `recorded` must be set before the builder makes its modules.
    m.levels_new = [](KWVL_InstPriv*) -> void* { return recorded; };
    m.edges_new = [](KWVL_InstPriv*, const VELK_SystemConfig*, GMM_Inst*) -> void* { return recorded; };
    m.fills_new = [](KWVL_InstPriv*) -> void* { return recorded; };
    m.add_flat_fill = [](void*, const GBC_Color*, VELK_FillHandle* handle) {
        handle->kind = velk::FillKind::object;
        return true;
    };
    // Opens a piece with shape kind 0, which add_edges fills in afterwards. The clip chain is
    // flattened into a vector by value, but the shape and path pointers inside the copies still
    // lead to the originals, so a test can compare addresses and read through them only while
    // those live.
    m.add_levels = [](void*, VELK_FillHandle*, VELK_FillHandle*, VELK_FillHandle*, KWVL_ClipInEffect* clips,
                      const VYM_Operator* op, const GGO_Box*, const GGO_Xform*, uint8_t, uint32_t, uint8_t, uint8_t,
                      uint8_t, void** chain) {
        Recorded::Piece piece{*op, 0, {}};
        for (KWVL_ClipInEffect* clip = clips; clip; clip = clip->next) piece.clips.push_back(*clip);
        recorded->pieces.push_back(piece);
        *chain = recorded;
        return true;
    };
    // Completes the piece opened last, so it relies on add_levels having run first: back() on an
    // empty vector is undefined.
    m.add_edges = [](void*, void*, const GSH_ShapeHolder* shape, uint32_t, const GGO_Xform*, const GGO_Xform*, void*) {
        recorded->pieces.back().shape_kind = shape->shape->kind;
        return true;
    };
    // Notes the request and answers with a text shape in place of a real glyph, which is how the
    // tests recognise this route by GSH_TEXT. The shape is shared, so a second call overwrites its
    // matrix, while `glyphs` keeps the values of both.
    m.bitmap_glyph = [](void*, const GOP_ImageRecord*, const GGO_Xform& matrix, const GGO_Xform&, bool inverted,
                        uint16_t polarity) -> const GSH_ShapeHolder* {
        recorded->glyphs.push_back({inverted, polarity, matrix});
        recorded->text.kind = GSH_TEXT;
        recorded->text.matrix = matrix;
        recorded->holder.shape = &recorded->text;
        return &recorded->holder;
    };
    return m;
}

// A font of one glyph that covers its em square.
VYM_FontInterface one_glyph_font() {
    VYM_FontInterface font{};
    font.string_start = [](void*, const GFI_Font*, const GGO_Xform*, uint32_t, uint32_t, const void*, double,
                           uint32_t* handle, GGO_Xform* matrix, uint32_t* flags) {
        *handle = 1;
        *matrix = {1, 0, 0, 1, 0, 0};
        *flags = 0;
        glyphs_left = 1;
        return true;
    };
    // The count is tested before it is lowered: the first call after a string starts sees 1 and
    // reports a glyph, the next sees 0 and ends the string. The box is optional and written only
    // when asked for.
    font.glyph_index_get = [](void*, bool* more, uint32_t* id, uint32_t*, GGO_Point* advance, GGO_Box* box) {
        *more = glyphs_left-- > 0;
        *id = 1;
        *advance = {0, 0};
        if (box) *box = {0, 0, 8, 4};
        return true;
    };
    return font;
}

// An open face with a complete request that qualifies for the glyph route: a flat ink, a 1-bit 8
// by 4 image and a ROP3 between them. Tests change single fields of it before calling paint().
struct Rop3Page {
    explicit Rop3Page(const SO_PixelFormat& render = {8, false, false, 3, GBC_MODEL_ADDITIVE}) : host(glyph_modules()) {
        // Must come before host.start(), since the module hooks return this pointer.
        recorded = &record;
        host.colour_ticket.render = render;
        host.colour_ticket.output = render;
        EXPECT_TRUE(host.start());
        VYM_FaceDescription face{0, {1, 0, 0, 1, 0, 0}, 100, 80};
        EXPECT_TRUE(host.system.face_start.function(&host.errors, &host.system, host.instance()->dummy_document, &table,
                                                    &font, 7, &face, host.ticket(), 0))
            << host.errors.text;
        shape.kind = GSH_PATH;
        shape.matrix = {1, 0, 0, 1, 0, 0};
        // The holder points at the path inside `square`, not at a copy, so anything the builder
        // wrote to the path would be visible there.
        holder = {&shape, {&square.path()}, nullptr};
        ink = test::grey_operand(90);
        ink_operand.operand = &ink;
        bilevel.family = GCM_FAMILY_DEVICE;
        bilevel.sub_code = 6;
        mask.go_OpType = GOP_OPERAND_IMAGE;
        mask.go_ColorInfo = GOP_COLOR_IN_OWN_FORMAT;
        mask.depth_index = GNC_DEPTH_1;
        mask.image.channels = 1;
        mask.image.width = 8;
        mask.image.height = 4;
        // The scale of 2 is what the first test looks for in the glyph's matrix.
        mask.image.matrix = {2, 0, 0, 2, 10, 10};
        mask_operand.operand = &mask;
        mask_operand.colour_format = &bilevel;
        // Eight pixels of one bit fill one byte a row, so the four bytes of `rows` are the whole
        // image.
        mask_operand.imp_DirectImage = {rows, 1, 0};
        rop3.type = VYM_OPERATOR_ROP3;
        // As a truth table over pattern, source and destination, the high half 1100 gives the
        // source where the pattern is 1, and the low half 1010 keeps the destination where it is
        // 0. In 0xAC the halves are swapped.
        rop3.code = 0xCA;
        rop3.option = VYM_ROP3_PATTERN_TRANSPARENT;
    }
    // The face is discarded before the builder stops, and the global is cleared last because hooks
    // may read it until then.
    ~Rop3Page() {
        EXPECT_TRUE(table.drawing_discard.function(&table));
        host.stop();
        recorded = nullptr;
    }
    // The order of the arguments differs from the table's function, which takes the flags right
    // after the intent.
    bool paint(uint8_t intent = 0, uint32_t placement = 0, uint32_t flags = 0) {
        return table.object_paint.function(&table, intent, flags, &rop3, &holder, placement, nullptr, &ink_operand,
                                           &mask_operand, nullptr);
    }

    Recorded record;
    VYM_FontInterface font = one_glyph_font();
    test::Host host;
    VYM_DrawingContextTable table{};
    revorav::QuadPath square{GGO_Box{10, 10, 30, 20}};
    GSH_Shape shape{};
    GSH_ShapeHolder holder{};
    GOP_Operand ink{};
    VYM_Operand ink_operand{};
    GCM_ColourFormat bilevel{};
    GOP_Operand mask{};
    VYM_Operand mask_operand{};
    uint8_t rows[4] = {0xF0, 0x0F, 0xF0, 0x0F};
    VYM_Operator rop3{};
};

TEST(Rop3Idiom, TheFirstOperandIsCopiedThroughTheImageAsAGlyphClippedByTheShape) {
    Rop3Page page;
    ASSERT_TRUE(page.paint(0, 0, VYM_PAINT_POSITIONAL_CLIP_IDS | VYM_PAINT_SAME_OPERAND_2)) << page.host.errors.text;
    ASSERT_EQ(page.record.glyphs.size(), 1u);
    EXPECT_FALSE(page.record.glyphs[0].inverted);
    EXPECT_EQ(page.record.glyphs[0].polarity, 1);
    EXPECT_EQ(page.record.glyphs[0].matrix.a, 2.0);
    ASSERT_EQ(page.record.pieces.size(), 1u);
    const Recorded::Piece& piece = page.record.pieces[0];
    EXPECT_EQ(piece.shape_kind, GSH_TEXT);
    EXPECT_EQ(piece.op.type, uint32_t{VYM_OPERATOR_ROP2});
    EXPECT_EQ(piece.op.code, VYM_ROP2_COPY);
    EXPECT_EQ(piece.op.destination_flags, uint32_t{VYM_DESTINATION_NOT_NEEDED});
    EXPECT_EQ(piece.op.option, VYM_ROP3_PATTERN_TRANSPARENT) << "the option stays";
    ASSERT_EQ(piece.clips.size(), 1u);
    EXPECT_EQ(piece.clips[0].inside, 1);
    EXPECT_EQ(piece.clips[0].shape.shape, &page.shape);
    // Together with the check on `square` below, this shows that the clip carries a path of its
    // own: the placement is marked there and never on the path the host lent.
    EXPECT_TRUE(piece.clips[0].shape.path->has_placement) << "the clip is placed as the paint";
    EXPECT_EQ(piece.clips[0].id, 0u) << "no positional id for the glyph paint";
    EXPECT_FALSE(page.square.path().has_placement) << "the host's path is left as it was";

    // 0xAC selects the other way round.
    page.rop3.code = 0xAC;
    // The same page paints again, so the new glyph stands at index 1. Only the polarity turns; the
    // image is still not inverted.
    ASSERT_TRUE(page.paint()) << page.host.errors.text;
    ASSERT_EQ(page.record.glyphs.size(), 2u);
    EXPECT_FALSE(page.record.glyphs[1].inverted);
    EXPECT_EQ(page.record.glyphs[1].polarity, 0);
}

// The glyph shows the source where the raster operation would select it, which is where the mask's set bits are
// stored as all ones: white in an additive list, ink in a subtractive one, and values taken as they stand in both.
TEST(Rop3Idiom, TheGlyphShowsTheSourceWhereTheStoredMaskSelectsIt) {
    constexpr SO_PixelFormat kRgb{8, false, false, 3, GBC_MODEL_ADDITIVE};
    constexpr SO_PixelFormat kCmyk{8, false, false, 4, GBC_MODEL_SUBTRACTIVE};
    // `inverted` is expected for both codes alike. `source_where_set` gives the polarity for 0xCA,
    // and 0xAC expects the opposite.
    struct Case {
        const char* what;
        SO_PixelFormat render;
        uint8_t colour_flag;
        uint32_t sub_code;
        bool inverted, source_where_set;
    };
    const Case cases[] = {
        {"grey in RGB", kRgb, GOP_COLOR_IN_OWN_FORMAT, 2, false, true},
        {"bilevel in RGB", kRgb, GOP_COLOR_IN_OWN_FORMAT, 6, false, true},
        {"K in RGB", kRgb, GOP_COLOR_IN_OWN_FORMAT, 5, true, false},
        {"as it stands in RGB", kRgb, GOP_COLOR_UNCHANGED, 0, false, true},
        {"grey in CMYK", kCmyk, GOP_COLOR_IN_OWN_FORMAT, 2, false, false},
        {"bilevel in CMYK", kCmyk, GOP_COLOR_IN_OWN_FORMAT, 6, false, false},
        {"K in CMYK", kCmyk, GOP_COLOR_IN_OWN_FORMAT, 5, true, true},
        {"as it stands in CMYK", kCmyk, GOP_COLOR_UNCHANGED, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a new page, because the render space is set on the ticket before the
        // face is opened.
        Rop3Page page(c.render);
        page.mask.go_ColorInfo = c.colour_flag;
        page.bilevel.sub_code = c.sub_code;
        for (const uint16_t code : {uint16_t{0xCA}, uint16_t{0xAC}}) {
            page.rop3.code = code;
            ASSERT_TRUE(page.paint()) << page.host.errors.text;
            ASSERT_FALSE(page.record.glyphs.empty());
            EXPECT_EQ(page.record.glyphs.back().inverted, c.inverted);
            // The two conditions are compared first and the result picks 1 or 0. Grey in CMYK has
            // source_where_set false, so 0xCA expects polarity 0 and 0xAC expects 1.
            EXPECT_EQ(page.record.glyphs.back().polarity, c.source_where_set == (code == 0xCA) ? 1 : 0) << code;
        }
    }
}

// A width of zero still counts as a handled request: the paint succeeds, yet neither a glyph nor a
// piece is recorded.
TEST(Rop3Idiom, AnImageOfNoAreaPaintsNothing) {
    Rop3Page page;
    page.mask.image.width = 0;
    ASSERT_TRUE(page.paint()) << page.host.errors.text;
    EXPECT_TRUE(page.record.glyphs.empty());
    EXPECT_TRUE(page.record.pieces.empty());
}

TEST(Rop3Idiom, OtherRequestsAreLeftToTheNormalPaint) {
    struct Case {
        const char* what;
        void (*change)(Rop3Page&);
        uint8_t intent;
        uint32_t placement;
    };
    // Each row breaks one condition of the glyph route and leaves the rest of the request as it
    // was, so a failure names the condition that was missed.
    const Case cases[] = {
        {"intent 1", [](Rop3Page&) {}, 1, 0},
        {"every touched pixel", [](Rop3Page&) {}, 0, 1},
        {"an image tile", [](Rop3Page& f) { f.mask.go_OpType = GOP_OPERAND_IMAGE_TILE; }, 0, 0},
        {"2 bits", [](Rop3Page& f) { f.mask.depth_index = GNC_DEPTH_2; }, 0, 0},
        {"indexed", [](Rop3Page& f) { f.mask.image.flags = GOP_IMAGE_INDEXED; }, 0, 0},
        {"a colour format of another kind", [](Rop3Page& f) { f.bilevel.sub_code = 3; }, 0, 0},
        {"another ROP3", [](Rop3Page& f) { f.rop3.code = 0xCC; }, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rop3Page f;
        c.change(f);
        (void)f.paint(c.intent, c.placement);
        // Whether the paint succeeds is left open. What counts is that no glyph was requested and
        // that no recorded piece has a text shape.
        EXPECT_TRUE(f.record.glyphs.empty());
        for (const Recorded::Piece& piece : f.record.pieces) EXPECT_NE(piece.shape_kind, GSH_TEXT);
    }
}

}  // namespace

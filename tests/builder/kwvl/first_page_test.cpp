// A whole page through the real builder: a host starts the builder, paints a rectangle and a diamond in flat greys,
// finishes, and its receptor receives a list that holds their edges and levels.
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/rendered_page.h"
#include "revorav/support/quad_path.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>
#include <vym_velk/renderer.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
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

using test::device_rectangle;

GOP_Operand grey(uint16_t value) {
    return test::grey_operand(value);
}

// A grey page whose receptor renders each list it receives.
struct GreyPage : test::RenderedPage {
    GreyPage() : RenderedPage(kWidth, kHeight, kGrey8, kGrey8) {}
};

TEST(FirstPage, ARectangleAndADiamondReachTheReceptorAsEdgesAndLevels) {
    GreyPage page;
    test::Host& host = page.host;
    std::vector<Received> lists;
    host.on_notify = [&](VELK_DisplayList* list) { lists.push_back(take(list)); };
    ASSERT_TRUE(page.open()) << host.errors.text;

    const GSH_Shape rectangle = device_rectangle(5, 5, 10, 8);
    ASSERT_TRUE(page.paint({&rectangle, {nullptr}, nullptr}, grey(100))) << host.errors.text;

    revorav::QuadPath diamond({26, 14}, {34, 21}, {26, 28}, {18, 21});
    const GSH_Shape path = test::path_shape();
    ASSERT_TRUE(page.paint({&path, {&diamond.path()}, nullptr}, grey(200))) << host.errors.text;

    ASSERT_TRUE(page.finish()) << host.errors.text;
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].final, 1);
    // Each object has a level; the rectangle is one rectangle edge, the diamond a left and a right edge at least.
    EXPECT_GE(lists[0].levels, 2u);
    EXPECT_GE(lists[0].edges, 3u);
    EXPECT_GE(lists[0].start_lists_used, 1u);
    EXPECT_EQ(host.provider.pages_out(), 0u);
    host.stop();
}

// The same page through the renderer: each grey where its shape covers pixel centres, white elsewhere.
TEST(FirstPage, TheRendererShowsTheRectangleAndTheDiamond) {
    GreyPage page;
    ASSERT_TRUE(page.open()) << page.host.errors.text;
    const GSH_Shape rectangle = device_rectangle(5, 5, 10, 8);
    ASSERT_TRUE(page.paint({&rectangle, {nullptr}, nullptr}, grey(100)));
    revorav::QuadPath diamond({26, 14}, {34, 22}, {26, 30}, {18, 22});
    const GSH_Shape path = test::path_shape();
    ASSERT_TRUE(page.paint({&path, {&diamond.path()}, nullptr}, grey(200)));
    ASSERT_TRUE(page.finish()) << page.host.errors.text;
    const std::vector<uint8_t>& pixels = page.pixels;
    ASSERT_EQ(pixels.size(), size_t(kWidth) * kHeight);
    int wrong = 0;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            const double cx = x + 0.5, cy = y + 0.5;
            uint8_t want = 255;
            if (x >= 5 && x < 15 && y >= 5 && y < 13) want = 100;
            const double d = std::fabs(cx - 26) + std::fabs(cy - 22);
            if (d < 7.9) want = 200;
            if (d > 7.9 && d < 8.1) continue;  // the rounding of the diamond's own edges
            const uint8_t got = pixels[y * kWidth + x];
            if (got != want && ++wrong <= 10)
                ADD_FAILURE() << x << "," << y << ": " << int(got) << " for " << int(want);
        }
    }
    EXPECT_EQ(wrong, 0);
    page.host.stop();
}

// When the receptor's memory check refuses the third object's edges, that object starts a layer: the receptor gets
// the first two as a layer and the third in the final list.
TEST(FirstPage, RunningOutOfRenderMemorySplitsThePageIntoLayers) {
    GreyPage page;
    test::Host& host = page.host;
    std::vector<std::vector<uint8_t>> layers;
    std::vector<uint8_t> finals;
    host.on_notify = [&](VELK_DisplayList* list) {
        finals.push_back(!list->not_final);
        layers.push_back(test::render_list(list, kGrey8, kGrey8));
    };
    ASSERT_TRUE(page.open()) << host.errors.text;
    const uint16_t greys[3] = {50, 100, 150};
    for (int i = 0; i < 3; ++i) {
        const GSH_Shape rectangle = device_rectangle(2 + 12 * i, 2, 8, 8);
        if (i == 2) host.refusals = 1;  // the third object's commit is the one refused
        ASSERT_TRUE(page.paint({&rectangle, {nullptr}, nullptr}, grey(greys[i]))) << host.errors.text;
    }
    ASSERT_TRUE(page.finish()) << host.errors.text;
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(finals, (std::vector<uint8_t>{0, 1}));
    const auto at = [&](int layer, uint32_t x, uint32_t y) { return layers[layer][y * kWidth + x]; };
    EXPECT_EQ(at(0, 5, 5), 50);
    EXPECT_EQ(at(0, 17, 5), 100);
    EXPECT_EQ(at(0, 29, 5), 255) << "the refused object is not in the layer";
    EXPECT_EQ(at(1, 29, 5), 150);
    EXPECT_EQ(at(1, 5, 5), 255) << "the final list holds only what came after the layer";
    host.stop();
}

// A two-colour ramp across the page: darker on the left, lighter on the right, the same on every row.
TEST(FirstPage, ALinearRampGrowsAcrossThePage) {
    GreyPage page;
    ASSERT_TRUE(page.open()) << page.host.errors.text;
    const GSH_Shape whole = device_rectangle(0, 0, kWidth, kHeight);
    const GSH_ShapeHolder holder{&whole, {nullptr}, nullptr};
    GOP_Operand ramp{};
    ramp.go_OpType = GOP_OPERAND_LINEAR_BLEND;
    ramp.go_ColorInfo = GOP_COLOR_IN_RENDER_SPACE;
    ramp.linear.matrix = {1, 0, 0, 1, 0, 0};
    ramp.linear.points[0] = {0, 0};
    ramp.linear.points[1] = {double(kWidth), 0};
    const GBC_Color black = grey(0).colour, white = grey(255).colour;
    VYM_Operand operand{};
    operand.operand = &ramp;
    operand.colours[0] = &black;
    operand.colours[1] = &white;
    ASSERT_TRUE(page.paint(holder, operand)) << page.host.errors.text;
    ASSERT_TRUE(page.finish()) << page.host.errors.text;
    const std::vector<uint8_t>& pixels = page.pixels;
    ASSERT_EQ(pixels.size(), size_t(kWidth) * kHeight);
    EXPECT_LT(pixels[0], 16);
    EXPECT_GT(pixels[kWidth - 1], 239);
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 1; x < kWidth; ++x) {
            ASSERT_GE(pixels[y * kWidth + x], pixels[y * kWidth + x - 1]) << x << "," << y;
            ASSERT_EQ(pixels[y * kWidth + x], pixels[x]) << x << "," << y;
        }
    }
    page.host.stop();
}

// Blends through stops: a multi-stop ramp that is light in the middle, and a radial blend that is dark at its centre.
TEST(FirstPage, StopBlendsFollowTheirStops) {
    for (uint8_t kind : {uint8_t{GOP_OPERAND_MULTISTOP_BLEND}, uint8_t{GOP_OPERAND_RADIAL_BLEND}}) {
        SCOPED_TRACE(int(kind));
        GreyPage page;
        ASSERT_TRUE(page.open()) << page.host.errors.text;
        const GSH_Shape whole = device_rectangle(0, 0, kWidth, kHeight);
        const GSH_ShapeHolder holder{&whole, {nullptr}, nullptr};
        GOP_Operand blend{};
        blend.go_OpType = kind;
        blend.go_ColorInfo = GOP_COLOR_IN_RENDER_SPACE;
        const bool radial = kind == GOP_OPERAND_RADIAL_BLEND;
        GOP_Stop stops[3] = {
            {0.0, grey(0).colour}, {0.5, grey(radial ? 128 : 255).colour}, {1.0, grey(radial ? 255 : 0).colour}};
        const GOP_Stop* stop_list[3] = {&stops[0], &stops[1], &stops[2]};
        blend.stop_count = 3;
        if (radial) {
            blend.radial.matrix = {1, 0, 0, 1, 0, 0};
            blend.radial.start_centre = {20, 15};
            blend.radial.end_centre = {20, 15};
            blend.radial.end_radius = 15;
            blend.radial.options.extend = GOP_EXTEND_PAD;
        } else {
            blend.linear.matrix = {1, 0, 0, 1, 0, 0};
            blend.linear.points[0] = {0, 0};
            blend.linear.points[1] = {double(kWidth), 0};
        }
        VYM_Operand operand{};
        operand.operand = &blend;
        operand.stops = stop_list;
        ASSERT_TRUE(page.paint(holder, operand)) << page.host.errors.text;
        ASSERT_TRUE(page.finish()) << page.host.errors.text;
        ASSERT_EQ(page.pixels.size(), size_t(kWidth) * kHeight);
        const auto at = [&](uint32_t x, uint32_t y) { return int(page.at(x, y)); };
        if (radial) {
            EXPECT_LT(at(20, 15), 40) << "dark at the centre";
            EXPECT_GT(at(20, 1), at(20, 8)) << "lighter further out";
            EXPECT_GT(at(0, 0), 200) << "the last stop's white, padded beyond it";
        } else {
            EXPECT_LT(at(0, 10), 40);
            EXPECT_GT(at(20, 10), 215) << "light in the middle";
            EXPECT_LT(at(39, 10), 40);
        }
        page.host.stop();
    }
}

}  // namespace

namespace {

// Two nested squares, both clockwise: the even-odd rule leaves the inner one empty, the non-zero rule fills it.
std::vector<uint8_t> paint_nested_squares(uint16_t winding) {
    GreyPage page;
    EXPECT_TRUE(page.open()) << page.host.errors.text;
    GGO_Point outer_offsets[3] = {{20, 0}, {20, 20}, {0, 20}};
    GGO_Point inner_offsets[3] = {{10, 0}, {10, 10}, {0, 10}};
    GPA_Subpath subpaths[2] = {};
    subpaths[0].start = {5, 5};
    subpaths[0].kind = GPA_LINES;
    subpaths[0].closing = GPA_CLOSED;
    subpaths[0].count = 3;
    subpaths[0].points = outer_offsets;
    subpaths[1] = subpaths[0];
    subpaths[1].start = {10, 10};
    subpaths[1].points = inner_offsets;
    GPA_Path squares{};
    squares.subpath_count = 2;
    squares.flags = GPA_HINT_ONLY_STRAIGHTS;
    squares.box = {5, 5, 25, 25};
    squares.subpaths = subpaths;
    const GSH_Shape shape = test::path_shape(winding);
    EXPECT_TRUE(page.paint({&shape, {&squares}, nullptr}, grey(60)));
    EXPECT_TRUE(page.finish()) << page.host.errors.text;
    page.host.stop();
    return page.pixels;
}

TEST(FirstPage, APathPaintsByItsOwnFillRule) {
    const std::vector<uint8_t> even_odd = paint_nested_squares(GSH_EVEN_ODD);
    const std::vector<uint8_t> non_zero = paint_nested_squares(GSH_NON_ZERO);
    ASSERT_EQ(even_odd.size(), size_t(kWidth) * kHeight);
    ASSERT_EQ(non_zero.size(), size_t(kWidth) * kHeight);
    const auto at = [](const std::vector<uint8_t>& pixels, uint32_t x, uint32_t y) { return pixels[y * kWidth + x]; };
    EXPECT_EQ(at(even_odd, 7, 7), 60);     // between the squares
    EXPECT_EQ(at(even_odd, 15, 15), 255);  // inside the inner square
    EXPECT_EQ(at(non_zero, 7, 7), 60);
    EXPECT_EQ(at(non_zero, 15, 15), 60);
}

}  // namespace

namespace {

// A font of two glyphs in glyph space, y down: glyph 1 a 6 x 6 square outline at the pen with advance 8, glyph 2 an
// 8 x 3 bitmap (rows 0xF0, 0x0F, 0xFF) whose top left corner sits 2 above the pen, with advance 10. A string is a
// vector of glyph ids.
class TwoGlyphFont {
public:
    TwoGlyphFont() : square_({0, 0}, {0, 6}, {6, 6}, {6, 0}) {
        interface_.context = this;
        interface_.engine_name = "two glyphs";
        interface_.string_start = [](void* context, const GFI_Font*, const GGO_Xform* transform, uint32_t, uint32_t,
                                     const void* string, double, uint32_t* handle, GGO_Xform* matrix, uint32_t* flags) {
            auto& font = *static_cast<TwoGlyphFont*>(context);
            font.string_ = static_cast<const std::vector<uint32_t>*>(string);
            font.next_ = 0;
            ++font.starts;
            *handle = 1;
            *matrix = {transform->a, transform->b, transform->c, transform->d, 0, 0};
            *flags = GGO_xform_get_flags(matrix);
            return true;
        };
        interface_.glyph_index_get = [](void* context, bool* more, uint32_t* id, uint32_t* variant, GGO_Point* advance,
                                        GGO_Box* box) {
            auto& font = *static_cast<TwoGlyphFont*>(context);
            *more = font.next_ < font.string_->size();
            if (!*more) return true;
            *id = (*font.string_)[font.next_++];
            *variant = 0;
            *advance = {*id == 1 ? 8.0 : 10.0, 0};
            if (box) *box = *id == 1 ? GGO_Box{0, 0, 6, 6} : GGO_Box{0, -2, 8, 1};
            return true;
        };
        interface_.glyph_get = [](void* context, uint32_t id, bool* changed, GGO_Xform*, uint32_t*, GFI_Glyph* glyph) {
            auto& font = *static_cast<TwoGlyphFont*>(context);
            ++font.fetches;
            *changed = false;
            *glyph =
                id == 1 ? GFI_Glyph{&font.path_data_, &font.square_.path()} : GFI_Glyph{&font.bitmap_data_, nullptr};
            return true;
        };
        // Stroking asks for the current glyph as an outline.
        interface_.glyph_get_fixed_format = [](void* context, uint32_t, bool* more, bool* restore, GGO_Xform*,
                                               uint32_t*, GFI_Glyph* glyph) {
            auto& font = *static_cast<TwoGlyphFont*>(context);
            *more = true;
            *restore = false;
            *glyph = {&font.path_data_, &font.square_.path()};
            return true;
        };
        path_data_.kind = GFI_GLYPH_PATH;
        path_data_.winding = GSH_NON_ZERO;
        bitmap_data_.kind = GFI_GLYPH_BITMAP;
        bitmap_data_.origin = {0, -2};
        bitmap_data_.width = 8;
        bitmap_data_.height = 3;
        bitmap_data_.row_bytes = 1;
        bitmap_data_.polarity = 1;
        bitmap_data_.bytes = rows_;
    }
    TwoGlyphFont(const TwoGlyphFont&) = delete;
    TwoGlyphFont& operator=(const TwoGlyphFont&) = delete;

    const VYM_FontInterface* interface() const { return &interface_; }
    // Whether glyph space pixel (x, y) from the pen is ink.
    static bool ink(uint32_t id, int x, int y) {
        if (id == 1) return x >= 0 && x < 6 && y >= 0 && y < 6;
        static constexpr uint8_t kRows[3] = {0xF0, 0x0F, 0xFF};
        return x >= 0 && x < 8 && y >= -2 && y < 1 && ((kRows[y + 2] >> (7 - x)) & 1);
    }
    static double advance(uint32_t id) { return id == 1 ? 8 : 10; }

    int starts = 0;
    int fetches = 0;  // glyphs asked for

private:
    revorav::QuadPath square_;
    GFI_GlyphData path_data_{};
    GFI_GlyphData bitmap_data_{};
    const uint8_t rows_[3] = {0xF0, 0x0F, 0xFF};
    VYM_FontInterface interface_{};
    const std::vector<uint32_t>* string_ = nullptr;
    size_t next_ = 0;
};

struct TextPage {
    std::vector<uint8_t> pixels;
    int font_starts = 0;
    int glyph_fetches = 0;
    bool painted = false;
};

// Paints one string at `pen` on a face whose host font is the two-glyph font, under an optional clip box.
TextPage paint_text(const std::vector<uint32_t>& string, GGO_Point pen, const GGO_Box* clip_box = nullptr,
                    float stroke_width = 0) {
    TextPage page;
    GreyPage face;
    TwoGlyphFont font;
    EXPECT_TRUE(face.open(font.interface())) << face.host.errors.text;
    const GFI_FontDescriptor descriptor{1, 10.0f, {0, 0}, GFI_CACHEABLE};
    const GFI_Font text_font{&descriptor, "two glyphs", nullptr};
    GSH_Shape text = test::text_shape({1, 0, 0, 1, pen.x, pen.y});
    if (stroke_width > 0) {
        text.kind = GSH_STROKED_TEXT;
        text.stroke.width = stroke_width;
    }
    GSH_ShapeHolder holder{&text, {nullptr}, &string};
    holder.font = &text_font;
    std::optional<revorav::QuadPath> clip_path;
    const GSH_Shape clip_shape = test::path_shape();
    KWVL_ClipInEffect clip{};
    if (clip_box) {
        clip_path.emplace(*clip_box);
        clip.inside = 1;
        clip.flags = VYM_CLIP_LAST;
        clip.shape = {&clip_shape, {&clip_path->path()}, nullptr};
    }
    page.painted = face.paint(holder, grey(40), clip_box ? &clip : nullptr);
    EXPECT_TRUE(page.painted) << face.host.errors.text;
    page.font_starts = font.starts;
    page.glyph_fetches = font.fetches;
    EXPECT_TRUE(face.finish()) << face.host.errors.text;
    face.host.stop();
    page.pixels = face.pixels;
    return page;
}

// A string of a path glyph and a bitmap glyph, twice: each glyph's ink at its pen, white elsewhere. The repeats come
// from the glyph cache, redrawn from the edges kept the first time.
TEST(FirstPage, AGlyphStringPaintsItsPathAndBitmapGlyphs) {
    const std::vector<uint32_t> string{1, 2, 1, 2};
    const GGO_Point pen{2, 10};
    const TextPage page = paint_text(string, pen);
    ASSERT_EQ(page.pixels.size(), size_t(kWidth) * kHeight);
    int wrong = 0;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            bool ink = false;
            double at = pen.x;
            for (uint32_t id : string) {
                ink = ink || TwoGlyphFont::ink(id, int(x) - int(at), int(y) - int(pen.y));
                at += TwoGlyphFont::advance(id);
            }
            const uint8_t want = ink ? 40 : 255;
            const uint8_t got = page.pixels[y * kWidth + x];
            if (got != want && ++wrong <= 10)
                ADD_FAILURE() << x << "," << y << ": " << int(got) << " for " << int(want);
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(page.glyph_fetches, 2) << "each glyph is fetched once";
}

// The string's box comes from its glyphs' boxes and advances: a clip beside the whole string culls it before any
// glyph is fetched (the font sees only the box walk), while a clip over its last glyph alone keeps the string.
TEST(FirstPage, ClipsCullAGlyphStringByTheBoxOfItsGlyphs) {
    const std::vector<uint32_t> string{1, 2, 1};
    const GGO_Box beside{32, 0, 40, 30};  // the string ends at x 29
    const TextPage culled = paint_text(string, {5, 10}, &beside);
    EXPECT_TRUE(culled.painted);
    EXPECT_EQ(culled.font_starts, 1) << "only the box walk started the string";
    ASSERT_EQ(culled.pixels.size(), size_t(kWidth) * kHeight);
    for (uint8_t v : culled.pixels) ASSERT_EQ(v, 255);

    const GGO_Box last_glyph{24, 0, 40, 30};
    const TextPage kept = paint_text(string, {5, 10}, &last_glyph);
    EXPECT_EQ(kept.font_starts, 2) << "the box walk, then the edges";
    ASSERT_EQ(kept.pixels.size(), size_t(kWidth) * kHeight);
    EXPECT_EQ(kept.pixels[12 * kWidth + 25], 40) << "the last glyph shows inside the clip";
    EXPECT_EQ(kept.pixels[12 * kWidth + 6], 255) << "the first glyph lies outside it";
}

// A stroked string strokes each glyph's outline: the square becomes a ring two pixels wide around its outline, open
// in the middle.
TEST(FirstPage, AStrokedGlyphStringStrokesTheOutlines) {
    const TextPage page = paint_text({1}, {5, 10}, nullptr, 2.0f);
    ASSERT_EQ(page.pixels.size(), size_t(kWidth) * kHeight);
    const auto at = [&](uint32_t x, uint32_t y) { return int(page.pixels[y * kWidth + x]); };
    EXPECT_EQ(at(4, 13), 40) << "left side, outside the outline";
    EXPECT_EQ(at(5, 13), 40) << "left side, inside the outline";
    EXPECT_EQ(at(10, 13), 40) << "right side";
    EXPECT_EQ(at(8, 9), 40) << "top side";
    EXPECT_EQ(at(8, 16), 40) << "bottom side";
    EXPECT_EQ(at(8, 13), 255) << "the middle stays open";
    EXPECT_EQ(at(2, 13), 255) << "nothing beyond the stroke";
    EXPECT_EQ(at(14, 13), 255);
}

// Text on a face whose host gave no font interface is the host's fault: the paint fails and says why.
TEST(FirstPage, TextWithoutAFontInterfaceFails) {
    test::Host host;
    ASSERT_TRUE(host.start());
    VYM_DrawingContextTable table{};
    ASSERT_TRUE(host.face(&table, kWidth, kHeight)) << host.errors.text;
    const std::vector<uint32_t> string{1};
    GSH_Shape text{};
    text.kind = GSH_TEXT;
    text.matrix = {1, 0, 0, 1, 5, 10};
    const GSH_ShapeHolder holder{&text, {nullptr}, &string};
    GOP_Operand ink = grey(40);
    VYM_Operand operand{};
    operand.operand = &ink;
    EXPECT_FALSE(table.object_paint.function(&table, 0, 0, nullptr, &holder, 0, nullptr, &operand, nullptr, nullptr));
    EXPECT_EQ(host.errors.error_class, GER_CLASS_INVALID);
    EXPECT_EQ(std::string(host.errors.text).rfind("KWVL: Glyph string without a font interface.", 0), 0u)
        << host.errors.text;
    GER_error_clear(&host.errors);
    ASSERT_TRUE(table.drawing_finish.function(&table)) << host.errors.text;
    host.stop();
}

}  // namespace

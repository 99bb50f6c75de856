#include "builder/kwet/edge_fixture.h"
#include "revorav/path_fixtures.h"

#include <vector>

namespace {

using test::EdgeFixture;

// A font of a few glyphs, handed out in the order of a string.
struct TestFont {
    struct Glyph {
        uint32_t id;
        GFI_GlyphData data;
        const GPA_Path* path;
        GGO_Point advance;
    };
    std::vector<Glyph> string;
    size_t next = 0;
    size_t gets = 0;
    GFI_FontInterface interface {};
    GFI_FontDescriptor descriptor{};
    GFI_Font font{&descriptor, "test", nullptr};

    TestFont() {
        interface.context = this;
        interface.string_start = [](void* c, const GFI_Font*, const GGO_Xform* t, uint32_t, uint32_t, const void*,
                                    double, uint32_t* handle, GGO_Xform* matrix, uint32_t* flags) {
            static_cast<TestFont*>(c)->next = 0;
            *handle = 0;
            *matrix = {t->a, t->b, t->c, t->d, 0, 0};
            *flags = GGO_xform_get_flags(matrix);
            return true;
        };
        interface.glyph_index_get = [](void* c, bool* more, uint32_t* id, uint32_t*, GGO_Point* advance, GGO_Box*) {
            auto* self = static_cast<TestFont*>(c);
            *more = self->next < self->string.size();
            if (*more) {
                *id = self->string[self->next].id;
                *advance = self->string[self->next].advance;
                ++self->next;
            }
            return true;
        };
        interface.glyph_get = [](void* c, uint32_t, bool* changed, GGO_Xform*, uint32_t*, GFI_Glyph* glyph) {
            auto* self = static_cast<TestFont*>(c);
            ++self->gets;
            const Glyph& g = self->string[self->next - 1];
            *changed = false;
            *glyph = {&g.data, g.path};
            return true;
        };
        interface.glyph_get_fixed_format = [](void* c, uint32_t, bool* more, bool* restore, GGO_Xform*, uint32_t*,
                                              GFI_Glyph* glyph) {
            auto* self = static_cast<TestFont*>(c);
            const Glyph& g = self->string[self->next - 1];
            *more = true;
            *restore = false;
            *glyph = {&g.data, g.path};
            return true;
        };
    }
};

GSH_ShapeHolder text_holder(GSH_Shape& shape, TestFont& font, uint16_t kind = GSH_TEXT) {
    shape.kind = kind;
    shape.matrix = {1, 0, 0, 1, 0, 0};
    shape.string_matrix = {1, 0, 0, 1, 0, 0};
    GSH_ShapeHolder holder{};
    holder.shape = &shape;
    holder.font = &font.font;
    return holder;
}

TEST(GlyphEdges, BitmapsStartAtTheFirstColumnWhoseCentreIsRightOfThePen) {
    const uint8_t rows[4] = {0xFF, 0x80, 0xFF, 0x80};
    for (const auto& [x, key] : {std::pair{10.2, 160}, std::pair{10.6, 176}}) {
        TestFont font;
        font.string.push_back({5, {GFI_GLYPH_BITMAP, 0, {0, 0}, 9, 2, 2, 1, rows, 0}, nullptr, {0, 0}});
        EdgeFixture f;
        f.edges->fonts = &font.interface;
        GSH_Shape shape{};
        const GSH_ShapeHolder holder = text_holder(shape, font);
        const GGO_Xform at{1, 0, 0, 1, x, 20.0};
        ASSERT_TRUE(f.draw(holder, 0, &at));
        const auto entries = f.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0]->type, velk::EdgeType::bitmap);
        EXPECT_EQ(entries[0]->key, key);
        EXPECT_EQ(entries[0]->palette->family, velk::EdgeFamily::bitmap);
        EXPECT_EQ(entries[0]->bitmap.width, 9);
        EXPECT_EQ(entries[0]->bitmap.rows[2], 0xFF);
        EXPECT_EQ(f.list.statistics.bitmap_crossings, 10u) << "nine columns count as ten";
    }
}

TEST(GlyphEdges, AGlyphRepeatedInPlaceIsDrawnOnce) {
    const uint8_t rows[1] = {0xF0};
    TestFont font;
    for (int i = 0; i < 2; ++i)
        font.string.push_back({7, {GFI_GLYPH_BITMAP, 0, {0, 0}, 4, 1, 1, 1, rows, 0}, nullptr, {0, 0}});
    font.string.push_back({7, {GFI_GLYPH_BITMAP, 0, {0, 0}, 4, 1, 1, 1, rows, 0}, nullptr, {0, 0}});
    EdgeFixture f;
    f.edges->fonts = &font.interface;
    GSH_Shape shape{};
    const GSH_ShapeHolder holder = text_holder(shape, font);
    const GGO_Xform at{1, 0, 0, 1, 5, 5};
    ASSERT_TRUE(f.draw(holder, 0, &at));
    EXPECT_EQ(f.entries().size(), 1u);
    EXPECT_EQ(font.gets, 1u);
}

// A path glyph lands where its outline would, drawn as a path at the pen.
TEST(GlyphEdges, PathGlyphsAreDrawnAtThePen) {
    test::TestPath outline;
    outline.polygon({{0.2, -8.3}, {6.1, -8.3}, {3.3, 0.4}});
    const GPA_Path& glyph_path = outline.path(GPA_HINT_ONLY_STRAIGHTS);
    TestFont font;
    font.string.push_back({1, {GFI_GLYPH_PATH, 1, {0, 0}, 0, 0, 0, 0, nullptr, 0}, &glyph_path, {10, 0}});
    font.string.push_back({2, {GFI_GLYPH_PATH, 1, {0, 0}, 0, 0, 0, 0, nullptr, 0}, &glyph_path, {10, 0}});
    EdgeFixture f;
    f.edges->fonts = &font.interface;
    GSH_Shape shape{};
    const GSH_ShapeHolder holder = text_holder(shape, font);
    const GGO_Xform at{1, 0, 0, 1, 20, 30};
    ASSERT_TRUE(f.draw(holder, 0, &at));

    test::TestPath placed;
    placed.polygon({{20.2, 21.7}, {26.1, 21.7}, {23.3, 30.4}});
    placed.polygon({{30.2, 21.7}, {36.1, 21.7}, {33.3, 30.4}});
    EdgeFixture direct;
    ASSERT_TRUE(direct.draw_path(placed.path(GPA_HINT_ONLY_STRAIGHTS)));
    const auto points = [](const EdgeFixture& e) {
        std::vector<std::vector<velk::edges::Point>> all;
        for (const auto& d : e.vector_edges()) all.push_back(d.points);
        std::sort(all.begin(), all.end(),
                  [](const auto& a, const auto& b) { return std::tie(a[0].x, a[0].y) < std::tie(b[0].x, b[0].y); });
        return all;
    };
    EXPECT_EQ(points(f), points(direct));
}

TEST(GlyphEdges, StrokedGlyphsAreOutlinedAtThePen) {
    test::TestPath outline;
    outline.polygon({{0, -8}, {6, -8}, {3, 0}});
    TestFont font;
    font.string.push_back(
        {1, {GFI_GLYPH_PATH, 1, {0, 0}, 0, 0, 0, 0, nullptr, 0}, &outline.path(GPA_HINT_ONLY_STRAIGHTS), {10, 0}});
    EdgeFixture f;
    f.edges->fonts = &font.interface;
    GSH_Shape shape{};
    GSH_ShapeHolder holder = text_holder(shape, font, GSH_STROKED_TEXT);
    shape.stroke.width = 2;
    const GGO_Xform at{1, 0, 0, 1, 20, 30};
    const GGO_Xform identity{1, 0, 0, 1, 0, 0};
    ASSERT_TRUE(KWET_add_edges_from_shape(f.edges.get(), nullptr, &holder, 0, &identity, &at, &f.levels, 0));
    const auto edges = f.vector_edges();
    ASSERT_FALSE(edges.empty());
    for (const auto& e : edges) {
        for (const auto& p : e.points) {
            EXPECT_GE(p.x, 16 * 18);
            EXPECT_LE(p.x, 16 * 28);
            EXPECT_GE(p.y, 16 * 20);
            EXPECT_LE(p.y, 16 * 32);
        }
    }
}

}  // namespace

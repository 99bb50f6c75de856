/*
 * Draws text shapes through the edge builder with a scripted font and checks the entries and
 * vector edges that come out. The font hands out a fixed string of bitmap or path glyphs, and an
 * EdgeFixture holds the list that receives them. The path tests compare edges with the same
 * outline drawn directly or without a cache, or check their bounds. The later tests add a fake
 * glyph cache that outlives single lists, so one text can be drawn repeatedly and its lookups
 * counted. Fonts, shapes and caches are passed by address and must stay in place while a fixture
 * uses them.
 */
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
        // Borrowed, like the bitmap rows inside data: the test keeps both alive for as long as the
        // font is drawn.
        const GPA_Path* path;
        GGO_Point advance;
    };
    std::vector<Glyph> string;
    // Index of the glyph to hand out next, so the glyph being drawn is next - 1.
    size_t next = 0;
    // Counts glyph_get calls only; the fixed-format getter leaves it alone.
    size_t gets = 0;
    GFI_FontInterface interface {};
    GFI_FontDescriptor descriptor{};
    GFI_Font font{&descriptor, "test", nullptr};

    TestFont() {
        // The callbacks find their state through this pointer, and font points at the descriptor
        // member, so a copied or moved TestFont would still refer to the old object.
        interface.context = this;
        interface.string_start = [](void* c, const GFI_Font*, const GGO_Xform* t, uint32_t, uint32_t, const void*,
                                    double, uint32_t* handle, GGO_Xform* matrix, uint32_t* flags) {
            static_cast<TestFont*>(c)->next = 0;
            *handle = 0;
            *matrix = {t->a, t->b, t->c, t->d, 0, 0};
            *flags = GGO_xform_get_flags(matrix);
            return true;
        };
        // The end of the string is reported through more, not through the return value; id and
        // advance are then left unwritten.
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
            // Valid only after glyph_index_get has handed out a glyph: with next still 0 the index
            // would wrap. The pointers returned below lead into the vector, so the string must not
            // grow during a draw.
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

// Sets the kind and both matrices of the shape and leaves its other fields to the caller. The
// holder keeps pointers to the shape and the font, so both must outlive it, and later changes to
// the shape are still seen through it.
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
    // Keys count sixteenths of a pixel. Column 10 has its centre at 10.5: a pen at 10.2 is left of
    // it and starts there, 10 * 16 = 160, while a pen at 10.6 is past it and starts at column 11,
    // 11 * 16 = 176.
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
        // Nine columns take two bytes a row, so index 2 is the first byte of the second row.
        EXPECT_EQ(entries[0]->bitmap.rows[2], 0xFF);
        EXPECT_EQ(f.list.statistics.bitmap_crossings, 10u) << "nine columns count as ten";
    }
}

TEST(GlyphEdges, AGlyphRepeatedInPlaceIsDrawnOnce) {
    const uint8_t rows[1] = {0xF0};
    TestFont font;
    for (int i = 0; i < 2; ++i)
        font.string.push_back({7, {GFI_GLYPH_BITMAP, 0, {0, 0}, 4, 1, 1, 1, rows, 0}, nullptr, {0, 0}});
    // A third copy with the same id; no advance moves the pen, so all three would land on the same
    // spot.
    font.string.push_back({7, {GFI_GLYPH_BITMAP, 0, {0, 0}, 4, 1, 1, 1, rows, 0}, nullptr, {0, 0}});
    EdgeFixture f;
    f.edges->fonts = &font.interface;
    GSH_Shape shape{};
    const GSH_ShapeHolder holder = text_holder(shape, font);
    const GGO_Xform at{1, 0, 0, 1, 5, 5};
    ASSERT_TRUE(f.draw(holder, 0, &at));
    EXPECT_EQ(f.entries().size(), 1u);
    // The repeats are dropped before the font is asked for their data, not merely merged
    // afterwards.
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
    // The outline moved by the pen at (20, 30): 0.2 becomes 20.2 and -8.3 becomes 21.7. The second
    // polygon lies one advance of 10 further right.
    placed.polygon({{20.2, 21.7}, {26.1, 21.7}, {23.3, 30.4}});
    placed.polygon({{30.2, 21.7}, {36.1, 21.7}, {33.3, 30.4}});
    EdgeFixture direct;
    ASSERT_TRUE(direct.draw_path(placed.path(GPA_HINT_ONLY_STRAIGHTS)));
    const auto points = [](const EdgeFixture& e) {
        std::vector<std::vector<velk::edges::Point>> all;
        for (const auto& d : e.vector_edges()) all.push_back(d.points);
        // Puts both edge sets in one order, so the order of insertion doesn't matter. Only first
        // points are compared, which is enough here because the edges of these triangles start at
        // different places.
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
    // Takes effect although the holder already exists, since that holds the shape by pointer.
    shape.stroke.width = 2;
    const GGO_Xform at{1, 0, 0, 1, 20, 30};
    const GGO_Xform identity{1, 0, 0, 1, 0, 0};
    ASSERT_TRUE(KWET_add_edges_from_shape(f.edges.get(), nullptr, &holder, 0, &identity, &at, &f.levels, 0));
    const auto edges = f.vector_edges();
    // Without this the loops below would pass on an empty result.
    ASSERT_FALSE(edges.empty());
    for (const auto& e : edges) {
        for (const auto& p : e.points) {
            // The placed triangle spans x 20 to 26 and y 22 to 30. A width of 2 adds 1 on each
            // side, and the bounds allow one pixel more, in sixteenths. A full miter at the lower
            // tip would reach about y 32.9 and fail.
            EXPECT_GE(p.x, 16 * 18);
            EXPECT_LE(p.x, 16 * 28);
            EXPECT_GE(p.y, 16 * 20);
            EXPECT_LE(p.y, 16 * 32);
        }
    }
}

}  // namespace

#include <array>
#include <map>

namespace {

// A glyph cache of a few lists: list-scope entries are found only by the list that made them.
struct TestGlyphCache {
    // The list number matters only for list-scope entries; longer-lived ones are found from any
    // list.
    struct Held {
        void* glyph;
        velk::edges::GlyphScope scope;
        int list;
    };
    // One key can hold several entries, such as a longer-lived glyph and a list's own copy of it.
    std::map<std::array<uint32_t, 5>, std::vector<Held>> entries;
    test::TestAllocator allocator;
    int current_list = 0;
    // Local hits are counted in hits as well, so hits - local_hits is the number found in a longer
    // scope.
    int hits = 0, misses = 0, local_hits = 0;
    velk::edges::GlyphCacheLink link{
        this,
        [](void* c, const uint32_t key[5], void** glyph, void** in_use) {
            // A miss is a null glyph with a true return, not a failure.
            auto* self = static_cast<TestGlyphCache*>(c);
            *glyph = nullptr;
            *in_use = nullptr;
            auto found = self->entries.find(to_key(key));
            if (found != self->entries.end()) {
                // The list's own entries come first, as in the builder's cache.
                for (const Held& h : found->second) {
                    if (h.scope == velk::edges::GlyphScope::list && h.list == self->current_list) {
                        *glyph = h.glyph;
                        ++self->local_hits;
                        break;
                    }
                }
                for (const Held& h : found->second) {
                    // Looks beyond the list only if it had no entry of its own; the first
                    // longer-lived entry then wins, as the test on *glyph stops later ones from
                    // replacing it.
                    if (!*glyph && h.scope != velk::edges::GlyphScope::list) *glyph = h.glyph;
                }
            }
            ++(*glyph ? self->hits : self->misses);
            return true;
        },
        [](void*, void*) {},
        [](void* c, void* glyph, const uint32_t key[5], velk::edges::GlyphScope scope) {
            auto* self = static_cast<TestGlyphCache*>(c);
            // Appends without looking for an existing entry, and tags it with the list being
            // built.
            self->entries[to_key(key)].push_back({glyph, scope, self->current_list});
            return true;
        }};

    static std::array<uint32_t, 5> to_key(const uint32_t key[5]) { return {key[0], key[1], key[2], key[3], key[4]}; }

    // Lists end before the cache: their entries go with them.
    void end_list() {
        for (auto& [key, held] : entries) {
            // Only forgets the pointers and frees nothing. A key may be left with an empty vector,
            // which a later lookup counts as a miss.
            std::erase_if(held, [&](const Held& h) {
                return h.scope == velk::edges::GlyphScope::list && h.list == current_list;
            });
        }
        ++current_list;
    }
    // Frees the longer-lived glyphs with the allocator that drawn() gave the builder. The
    // allocator is a member, so it still exists while this body runs.
    ~TestGlyphCache() {
        for (auto& [key, held] : entries) {
            for (const Held& h : held) {
                if (h.scope != velk::edges::GlyphScope::list) {
                    KWET_free_glyph(&allocator, static_cast<KWET_GlyphEntry*>(h.glyph));
                }
            }
        }
    }
};

// A cacheable font whose string repeats one path glyph. The glyphs point at the outline member and
// the font at itself, so the object must stay where it was built.
struct CachedString {
    test::TestPath outline;
    TestFont font;

    CachedString(size_t glyphs, GGO_Point advance) {
        // A triangle with a wiggle inside one sampling row: its edges must not move by a fraction of a row.
        outline.polygon({{0.2, -8.3}, {6.1, -8.1}, {6.3, -7.9}, {3.3, 0.4}});
        font.descriptor.caching = GFI_CACHEABLE;
        font.interface.engine_name = "test engine";
        // Differs from the base version in its handle: a fixed 77 instead of 0, the same for every
        // string and matrix.
        font.interface.string_start = [](void* c, const GFI_Font*, const GGO_Xform* t, uint32_t, uint32_t, const void*,
                                         double, uint32_t* handle, GGO_Xform* matrix, uint32_t* flags) {
            static_cast<TestFont*>(c)->next = 0;
            *handle = 77;
            *matrix = {t->a, t->b, t->c, t->d, 0, 0};
            *flags = GGO_xform_get_flags(matrix);
            return true;
        };
        for (size_t i = 0; i < glyphs; ++i) {
            // All glyphs share id 3, so within one string the later ones can be found under the
            // key of the first.
            font.string.push_back({3,
                                   {GFI_GLYPH_PATH, 1, {0, 0}, 0, 0, 0, 0, nullptr, 0},
                                   &outline.path(GPA_HINT_ONLY_STRAIGHTS),
                                   advance});
        }
    }
};

using Polylines = std::vector<std::vector<std::pair<int32_t, int32_t>>>;

Polylines sorted_edges(const EdgeFixture& f) {
    Polylines all;
    for (const auto& d : f.vector_edges()) {
        all.emplace_back();
        for (const auto& p : d.points) all.back().emplace_back(p.x, p.y);
    }
    // Compares whole polylines, so edges with a common first point also get a fixed order.
    std::sort(all.begin(), all.end());
    return all;
}

// One call stands for one list: it draws the text into a new fixture and returns its sorted edges.
// With a null cache the glyphs are drawn afresh, which gives the reference result.
Polylines drawn(CachedString& text, GGO_Point pen, uint32_t placement, TestGlyphCache* cache) {
    EdgeFixture f;
    f.edges->fonts = &text.font.interface;
    if (cache) {
        f.edges->glyph_cache = &cache->link;
        f.edges->glyph_allocator = &cache->allocator;
    }
    GSH_Shape shape{};
    const GSH_ShapeHolder holder = text_holder(shape, text.font);
    const GGO_Xform at{1, 0, 0, 1, pen.x, pen.y};
    // A fatal assertion can't be used in a function that returns a value, so a failure is recorded
    // and the call goes on.
    EXPECT_TRUE(f.draw(holder, placement, &at));
    EXPECT_EQ(f.errors.level, 0) << f.errors.text;
    auto edges = sorted_edges(f);
    // Comes after the edges are copied out; the next call then counts as another list and can't
    // find this one's list-scope entries.
    if (cache) cache->end_list();
    return edges;
}

// Cached glyphs (missed, found in the list, found from another list) give the edges of drawing them afresh.
TEST(GlyphCache, CachedGlyphsGiveTheEdgesOfFreshOnes) {
    for (uint32_t placement : {0u, 1u}) {
        CachedString text(3, {10, 0});
        TestGlyphCache cache;
        const auto fresh = drawn(text, {20.3, 30.3}, placement, nullptr);
        ASSERT_FALSE(fresh.empty());
        EXPECT_EQ(drawn(text, {20.3, 30.3}, placement, &cache), fresh);
        // The first of three equal glyphs misses, and the other two find the list's own entry.
        EXPECT_EQ(cache.misses, 1);
        EXPECT_EQ(cache.hits, 2);
        EXPECT_EQ(cache.local_hits, 2);
        // Found in the longer scope, the first glyph becomes the second list's own entry; the others find that.
        EXPECT_EQ(drawn(text, {20.3, 30.3}, placement, &cache), fresh) << "from the longer scope";
        // Three more lookups hit, 2 + 3 = 5, but the first of them is not local, so local hits
        // rise only from 2 to 4.
        EXPECT_EQ(cache.hits, 5);
        EXPECT_EQ(cache.local_hits, 4);
        // The pen's fraction changes in x from .3 to .7 while y stays at 30.3, so the cached edges
        // must shift sideways exactly as fresh ones would.
        EXPECT_EQ(drawn(text, {40.7, 30.3}, placement, &cache), drawn(text, {40.7, 30.3}, placement, nullptr))
            << "a local copy elsewhere on the line";
    }
}

TEST(GlyphCache, TheFamilyIsPartOfTheKey) {
    CachedString text(1, {10, 0});
    TestGlyphCache cache;
    drawn(text, {20.3, 30.3}, 0, &cache);
    EXPECT_EQ(drawn(text, {20.3, 30.3}, 1, &cache), drawn(text, {20.3, 30.3}, 1, nullptr));
    // Only the placement differs between the two draws, so a hit would mean that edges cut for one
    // family were reused for the other.
    EXPECT_EQ(cache.hits, 0);
}

// A path glyph found again keeps the phase it was cut at: pen y 20.875 draws it at 21.3125.
TEST(GlyphCache, AFoundPathGlyphSnapsToItsPhase) {
    CachedString text(1, {10, 0});
    TestGlyphCache cache;
    // Caches the glyph at a phase of 5/16, as 10.3125 = 10 + 5/16.
    drawn(text, {20.0, 10.3125}, 0, &cache);
    // Positions with that phase near 20.875 are 20.3125, 0.5625 away, and 21.3125, 0.4375 away;
    // the nearer one is taken.
    EXPECT_EQ(drawn(text, {20.0, 20.875}, 0, &cache), drawn(text, {20.0, 21.3125}, 0, nullptr));
    // Shows that the glyph was reused although the two pens have different phases, so the phase is
    // not part of the key.
    EXPECT_EQ(cache.hits, 1);
}

}  // namespace

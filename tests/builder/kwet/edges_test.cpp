#include "builder/kwet/edge_fixture.h"
#include "builder/kwet/window_clip.h"
#include "revorav/path_fixtures.h"
#include "revorav/support/numeric.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

namespace {

using test::EdgeFixture;
using velk::edges::Point;

struct Pixel {
    int32_t x, y;
    friend bool operator<(const Pixel& a, const Pixel& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; }
    friend bool operator==(const Pixel& a, const Pixel& b) { return a.x == b.x && a.y == b.y; }
};

// The pixels whose samples the decoded edges wind around (non-zero), tracked as the renderer does: pixel (px, py)
// samples the edges' space at (16 px, 16 py), the half-pixel shift being in the edges already.
std::set<Pixel> covered_by_edges(const EdgeFixture& f, GGO_IntBox area) {
    std::set<Pixel> pixels;
    const auto edges = f.vector_edges();
    for (int32_t py = area.y0; py < area.y1; ++py) {
        for (int32_t px = area.x0; px < area.x1; ++px) {
            int32_t winding = 0;
            for (const auto& e : edges) {
                for (size_t i = 1; i < e.points.size(); ++i) {
                    winding += e.winding != 0 && test::crossing_left(e.points[i - 1], e.points[i], 16 * px, 16 * py)
                                   ? e.winding
                                   : 0;
                }
            }
            if (winding != 0) pixels.insert({px, py});
        }
    }
    // Rectangle edges cover their box.
    for (const VELK_EdgeEntry* e : f.entries()) {
        if (e->type != velk::EdgeType::rectangle) continue;
        const int32_t x0 = e->key / 16;
        int32_t y0 = 0;
        for (const GUT_SkipList& start : f.list.start_lists) {
            for (auto* row = velk::first_scanline(start); row; row = row->next) {
                for (auto* edge = velk::first_edge(*row); edge; edge = edge->next) {
                    if (edge == e) y0 = row->key;
                }
            }
        }
        for (int32_t y = y0; y < y0 + e->rectangle.height; ++y) {
            for (int32_t x = x0; x < x0 + e->rectangle.width; ++x) pixels.insert({x, y});
        }
    }
    return pixels;
}

// The exact answer: the pixels whose centres the rounded polygon winds around, by the same crossing rule.
std::set<Pixel> covered_by_polygons(const std::vector<std::vector<Point>>& polygons, GGO_IntBox area) {
    std::set<Pixel> pixels;
    for (int32_t py = area.y0; py < area.y1; ++py) {
        for (int32_t px = area.x0; px < area.x1; ++px) {
            int32_t winding = 0;
            for (const auto& polygon : polygons) {
                for (size_t i = 0; i < polygon.size(); ++i) {
                    const Point a = polygon[i];
                    const Point b = polygon[(i + 1) % polygon.size()];
                    winding += test::crossing_left(a, b, 16 * px + 8, 16 * py + 8);
                }
            }
            if (winding != 0) pixels.insert({px, py});
        }
    }
    return pixels;
}

Point rounded(GGO_Point p) {
    return {static_cast<int32_t>(std::floor(p.x * 16 + 0.5)), static_cast<int32_t>(std::floor(p.y * 16 + 0.5))};
}

// Every sample row crossed by as many edges going down as up.
void expect_rows_balance(const EdgeFixture& f, int32_t y0, int32_t y1) {
    const auto edges = f.vector_edges();
    for (int32_t py = y0; py < y1; ++py) {
        int32_t sum = 0;
        for (const auto& e : edges) {
            for (size_t i = 1; i < e.points.size(); ++i) {
                sum += test::crossing_left(e.points[i - 1], e.points[i], INT32_MAX, 16 * py) * e.winding;
            }
        }
        ASSERT_EQ(sum, 0) << "row " << py;
    }
}

// Random polygons with wiggles inside one sampling row, drawn from every start vertex: the edges cover exactly the
// pixels whose centres the polygon covers.
TEST(PathEdges, RandomPolygonsCoverExactlyThePixelCentresInside) {
    std::mt19937 random(7);
    const GGO_IntBox area{-2, -2, 62, 62};
    size_t pixels = 0;
    for (int round = 0; round < 60; ++round) {
        std::uniform_int_distribution<int> count_of(3, 9);
        std::uniform_int_distribution<int> coordinate(0, 60 * 16);
        std::uniform_int_distribution<int> wiggle(-6, 6);
        std::vector<GGO_Point> corners;
        const int n = count_of(random);
        for (int i = 0; i < n; ++i) {
            int x = coordinate(random);
            int y = coordinate(random);
            if (i % 3 == 2 && !corners.empty()) y = static_cast<int>(corners.back().y * 16) + wiggle(random);
            if ((y & 15) == 8) ++y;  // no vertex on a sampling line: the crossing rule decides ties differently
            corners.push_back({x / 16.0, y / 16.0});
        }
        for (int rotation = 0; rotation < n; ++rotation) {
            std::vector<GGO_Point> turned(corners.begin() + rotation, corners.end());
            turned.insert(turned.end(), corners.begin(), corners.begin() + rotation);
            test::TestPath path;
            path.polygon(turned);
            EdgeFixture f;
            ASSERT_TRUE(f.draw_path(path.path(GPA_HINT_ONLY_STRAIGHTS)));
            std::vector<Point> polygon;
            for (GGO_Point c : turned) polygon.push_back(rounded(c));
            const auto expected = covered_by_polygons({polygon}, area);
            ASSERT_EQ(covered_by_edges(f, area), expected) << "round " << round << " rotation " << rotation;
            pixels += expected.size();
            expect_rows_balance(f, area.y0, area.y1);
        }
    }
    EXPECT_GT(pixels, 10'000u);
}

// The finished edge lists, byte for byte where the renderer reads them: each start list's rows with their node
// heights, and on each row its edges with everything but their pointers, segment data included.
std::vector<int64_t> edge_list_bytes(const EdgeFixture& f) {
    std::vector<int64_t> bytes;
    for (const GUT_SkipList& start : f.list.start_lists) {
        bytes.push_back(-1);
        for (auto* row = velk::first_scanline(start); row; row = row->next) {
            bytes.insert(bytes.end(), {row->key, row->height});
            for (auto* e = velk::first_edge(*row); e; e = e->next) {
                bytes.insert(bytes.end(), {e->key, e->height, e->subpixel_y, e->direction, e->inside_rectangle,
                                           static_cast<int64_t>(e->type), e->levels == f.levels.first});
                if (e->type == velk::EdgeType::rectangle)
                    bytes.insert(bytes.end(), {e->rectangle.width, e->rectangle.height});
                if (e->type != velk::EdgeType::segments || !e->segments.data) continue;
                const uint8_t* first =
                    e->segments.reversed ? e->segments.data - (e->segments.length - 1) : e->segments.data;
                bytes.push_back(e->segments.length);
                bytes.insert(bytes.end(), first, first + e->segments.length);
            }
        }
    }
    return bytes;
}

// The row finger and the index of rows change which rows are searched for, never which rows or edges the list holds:
// seeded pages of polygons of every size, upright rectangles among them, some reaching above and below the page, give
// the same lists and statistics with every row searched.
TEST(ScanlineEdges, TheRowFingerAndIndexListWhatASearchForEveryRowLists) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        std::mt19937 random(seed);
        EdgeFixture fingered(2000, 3000), searched(2000, 3000);
        searched.edges->plain_rows = 1;
        for (int shape = 0; shape < 300; ++shape) {
            const double size = shape % 7 == 0 ? 900 : shape % 3 == 0 ? 4 : 120;
            const double x = random() % 1900, y = double(random() % 3200) - 100;
            std::vector<GGO_Point> corners;
            if (shape % 5 == 0) {
                const double w = 1 + random() % int(size), h = 1 + random() % int(size);
                corners = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
            } else {
                for (int i = 0, n = 3 + random() % 8; i < n; ++i)
                    corners.push_back({x + (random() % 1024) * size / 1024, y + (random() % 1024) * size / 1024});
            }
            test::TestPath path;
            path.polygon(corners);
            const GPA_Path& outline = path.path(GPA_HINT_ONLY_STRAIGHTS);
            ASSERT_TRUE(fingered.draw_path(outline));
            ASSERT_TRUE(searched.draw_path(outline));
        }
        ASSERT_EQ(edge_list_bytes(fingered), edge_list_bytes(searched)) << "seed " << seed;
        EXPECT_EQ(std::memcmp(&fingered.list.statistics, &searched.list.statistics, sizeof(VELK_DisplayListStatistics)),
                  0);
        EXPECT_GT(fingered.entries().size(), 1000u);
    }
}

TEST(PathEdges, PolygonsCrossingTheWindowKeepWhatLiesInside) {
    test::TestPath path;
    path.polygon({{-3'000'000.3, 10.2}, {50.4, -2'500'000.7}, {55.1, 40.6}, {-2'000'000.0, 3'000'000.1}});
    EdgeFixture f;
    ASSERT_TRUE(f.draw_path(path.path(GPA_HINT_ONLY_STRAIGHTS)));
    const GGO_IntBox area{0, 0, 60, 45};
    std::vector<Point> polygon;
    for (GGO_Point c : std::vector<GGO_Point>{
             {-3'000'000.3, 10.2}, {50.4, -2'500'000.7}, {55.1, 40.6}, {-2'000'000.0, 3'000'000.1}}) {
        polygon.push_back(rounded(c));
    }
    EXPECT_EQ(covered_by_edges(f, area), covered_by_polygons({polygon}, area));
}

// The columns of a path's extent reach a pixel beyond its rounded points on each side, however many batches its
// points take on their way to the tracker.
TEST(PathEdges, TheExtentSpansEveryRoundedPointOfEveryBatch) {
    std::mt19937 random(11);
    for (int round = 0; round < 20; ++round) {
        EdgeFixture f;
        for (int shape = 0; shape < 3; ++shape) {
            int32_t low = INT32_MAX, high = INT32_MIN;
            std::uniform_int_distribution<int> count_of(3, 400);
            std::uniform_real_distribution<double> coordinate(0.5, 900.5);
            std::vector<GGO_Point> corners(static_cast<size_t>(count_of(random)));
            for (GGO_Point& c : corners) {
                c = {coordinate(random), coordinate(random)};
                low = std::min(low, rounded(c).x);
                high = std::max(high, rounded(c).x);
            }
            test::TestPath path;
            path.polygon(corners);
            ASSERT_TRUE(f.draw_path(path.path(GPA_HINT_ONLY_STRAIGHTS)));
            ASSERT_EQ(f.edges->extent.x0, (low - 16) >> 4) << "round " << round << ", shape " << shape;
            ASSERT_EQ(f.edges->extent.x1, (high + 16) >> 4) << "round " << round << ", shape " << shape;
        }
    }
}

// A subpath drawn from the middle of a side, downwards: the side's two halves are one edge.
TEST(PathEdges, FirstAndLastPiecesOfASideAreJoined) {
    test::TestPath path;
    path.polygon({{10.3, 20.3}, {10.3, 30.3}, {30.3, 30.3}, {30.3, 10.3}, {10.3, 10.3}});
    EdgeFixture f;
    ASSERT_TRUE(f.draw_path(path.path(GPA_HINT_ONLY_STRAIGHTS)));
    const auto edges = f.vector_edges();
    ASSERT_EQ(edges.size(), 2u);
    for (const auto& e : edges) {
        EXPECT_EQ(e.points.front().y, rounded({0, 10.3}).y - 8);
        EXPECT_EQ(e.points.back().y, rounded({0, 30.3}).y - 8);
    }
}

TEST(PathEdges, ASubpathBetweenTwoSampleRowsMakesNoEdge) {
    test::TestPath path;
    path.polygon({{10, 10.6}, {40, 10.7}, {40, 11.4}, {10, 11.3}});
    EdgeFixture f;
    ASSERT_TRUE(f.draw_path(path.path(GPA_HINT_ONLY_STRAIGHTS)));
    EXPECT_TRUE(f.entries().empty());
}

TEST(PathEdges, TouchedPixelsWithinOneRowMakeTwoEmptyEdges) {
    test::TestPath path;
    path.polygon({{10.2, 10.3}, {20.5, 10.4}, {20.5, 10.6}, {10.2, 10.5}});
    EdgeFixture f;
    ASSERT_TRUE(f.draw_path(path.path(GPA_HINT_ONLY_STRAIGHTS), GPA_PLACE_TOUCHED));
    const auto edges = f.vector_edges();
    ASSERT_EQ(edges.size(), 2u);
    for (const auto& e : edges) EXPECT_EQ(e.points.size(), 1u);
    EXPECT_NE(edges[0].entry->direction, edges[1].entry->direction);
}

struct RectangleCase {
    GGO_Box box;
    uint32_t placement;
    GGO_IntBox expected;  // x0, y0, x1, y1; empty when no edge
};

TEST(RectangleEdges, UprightRectanglesBecomeRectangleEdges) {
    const RectangleCase cases[] = {
        {{10.2, 10.2, 20.7, 30.1}, 0, {10, 10, 21, 30}},
        {{10.2, 10.2, 20.7, 30.1}, 1, {10, 10, 21, 31}},
        {{10.6, 10, 10.9, 20}, 0, {0, 0, 0, 0}},
    };
    for (const RectangleCase& c : cases) {
        test::TestPath path;
        path.polygon({{c.box.x0, c.box.y0}, {c.box.x1, c.box.y0}, {c.box.x1, c.box.y1}, {c.box.x0, c.box.y1}});
        EdgeFixture f;
        ASSERT_TRUE(f.draw_path(path.path(GPA_HINT_ONLY_STRAIGHTS), c.placement));
        const auto entries = f.entries();
        if (c.expected.x1 == 0) {
            EXPECT_TRUE(entries.empty());
            continue;
        }
        ASSERT_EQ(entries.size(), 1u);
        const VELK_EdgeEntry& e = *entries[0];
        EXPECT_EQ(e.type, velk::EdgeType::rectangle);
        EXPECT_EQ(e.palette->family, velk::EdgeFamily::rectangle);
        EXPECT_EQ(e.key, c.expected.x0 * 16);
        EXPECT_EQ(e.rectangle.width, c.expected.x1 - c.expected.x0);
        EXPECT_EQ(e.rectangle.height, c.expected.y1 - c.expected.y0);
        EXPECT_EQ(e.direction, 1) << "traced clockwise on the page";
    }
}

// The rectangle shortcut and the tracker cover the same pixels: a rotated copy of the corner order defeats the test
// for rectangles only when it must not.
TEST(RectangleEdges, ShortcutCoversWhatTheTrackerWould) {
    test::TestPath rectangle;
    rectangle.polygon({{5.3, 7.9}, {5.3, 23.2}, {31.6, 23.2}, {31.6, 7.9}});
    EdgeFixture shortcut;
    ASSERT_TRUE(shortcut.draw_path(rectangle.path(GPA_HINT_ONLY_STRAIGHTS)));
    ASSERT_EQ(shortcut.entries().size(), 1u);
    // The same outline with a point in the middle of a side is no rectangle for the shortcut.
    test::TestPath traced;
    traced.polygon({{5.3, 7.9}, {5.3, 23.2}, {20.0, 23.2}, {31.6, 23.2}, {31.6, 7.9}});
    EdgeFixture tracker;
    ASSERT_TRUE(tracker.draw_path(traced.path(GPA_HINT_ONLY_STRAIGHTS)));
    ASSERT_GT(tracker.entries().size(), 1u);
    const GGO_IntBox area{0, 0, 40, 30};
    EXPECT_EQ(covered_by_edges(shortcut, area), covered_by_edges(tracker, area));
}

TEST(ScanlineEdges, RunsCoverTheirPixels) {
    const GSH_Run runs[] = {{3, 7}, {2, 9}, {5, 6}, {0, 12}};
    GSH_Shape shape{};
    shape.kind = GSH_SCANLINES;
    shape.scanlines = {{0, 10, 12, 14}, 10, 4, runs};
    GSH_ShapeHolder holder{};
    holder.shape = &shape;
    EdgeFixture f;
    ASSERT_TRUE(f.draw(holder));
    std::set<Pixel> expected;
    for (int32_t j = 0; j < 4; ++j) {
        for (int32_t x = runs[j].left; x < runs[j].right; ++x) expected.insert({x, 10 + j});
    }
    EXPECT_EQ(covered_by_edges(f, {-2, 5, 20, 20}), expected);
}

TEST(StrokeEdges, AWideLineCoversItsBand) {
    test::TestPath line;
    line.lines({10, 50}, {{80, 0}}, GPA_OPEN);
    GSH_Shape shape{};
    shape.kind = GSH_STROKED_PATH;
    shape.stroke.width = 4;
    GSH_ShapeHolder holder{};
    holder.shape = &shape;
    holder.path = &line.path(GPA_HINT_ONLY_STRAIGHTS);
    EdgeFixture f;
    ASSERT_TRUE(f.draw(holder));
    std::set<Pixel> expected;
    for (int32_t y = 48; y < 52; ++y) {
        for (int32_t x = 10; x < 90; ++x) expected.insert({x, y});
    }
    EXPECT_EQ(covered_by_edges(f, {0, 40, 100, 60}), expected);
}

TEST(EdgeCommit, ARefusedCommitLeavesNoEdge) {
    test::TestPath path;
    path.polygon({{10.3, 10.3}, {30.1, 12.5}, {20.2, 40.7}});
    EdgeFixture f;
    f.refuse_commit = true;
    EXPECT_FALSE(f.draw_path(path.path(GPA_HINT_ONLY_STRAIGHTS)));
    EXPECT_TRUE(f.entries().empty());
    EXPECT_NE(f.errors.level, 0);
}

// A vector edge keeps the palette entry it is given once found; in any order of families, directions, device modes
// and thin lines, each edge has the entry that a fresh lookup gives, and a failed build of an entry is not kept.
TEST(EdgePalettes, EveryVectorEdgeHasTheEntryALookupGives) {
    struct Case {
        int32_t family;
        bool reversed;
        int32_t device_mode;
        uint8_t thin_lines;
    };
    std::vector<Case> cases;
    for (int32_t family : {0, 1})
        for (bool reversed : {false, true})
            for (int32_t device_mode : {0, 1, 2, 3})
                for (uint8_t thin_lines : {0, 1}) cases.push_back({family, reversed, device_mode, thin_lines});
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        EdgeFixture f(1000, 1000);
        std::mt19937 random(seed);
        for (int round = 0; round < 3; ++round) {
            std::shuffle(cases.begin(), cases.end(), random);
            for (const Case& c : cases) {
                f.edges->thin_lines = c.thin_lines;
                ASSERT_TRUE(velk::edges::create_vector_edge(f.edges.get(), {160, 160}, 480, c.family, c.reversed, 0,
                                                            nullptr, c.device_mode, &f.levels));
                const VELK_EdgeTypePaletteEntry* kept = f.edges->new_edges->edge->palette;
                EXPECT_EQ(kept, velk::edges::palette_entry(f.edges.get(), velk::kPageOrientation, c.family, c.reversed,
                                                           c.device_mode, false))
                    << "seed " << seed << ", family " << c.family << ", mode " << c.device_mode;
            }
            ASSERT_TRUE(velk::edges::commit_stored_edges(f.edges.get()));
        }
    }
    EdgeFixture refused;
    refused.memory.list.fail_request(0);
    EXPECT_FALSE(velk::edges::create_vector_edge(refused.edges.get(), {160, 160}, 480, 0, false, 0, nullptr, 0,
                                                 &refused.levels));
    ASSERT_TRUE(velk::edges::create_vector_edge(refused.edges.get(), {160, 160}, 480, 0, false, 0, nullptr, 0,
                                                &refused.levels));
    EXPECT_NE(refused.edges->new_edges->edge->palette, nullptr);
}

// Failing any one allocation either fails the shape with its cause recorded and no edge of it, or succeeds clean.
TEST(EdgeCommit, FailingAnyAllocationLosesTheShapeOrNothing) {
    test::TestPath path;
    path.polygon({{10.3, 10.3}, {30.1, 12.5}, {35.2, 30.0}, {20.2, 40.7}, {12.0, 33.3}});
    for (size_t n = 0; n < 40; ++n) {
        EdgeFixture f;
        f.memory.list.fail_request(n);
        const bool ok = f.draw_path(path.path());
        if (!ok) {
            EXPECT_NE(f.errors.level, 0) << n;
            EXPECT_TRUE(f.entries().empty()) << n;
        } else {
            EXPECT_EQ(f.errors.level, 0) << n;
            EXPECT_FALSE(f.entries().empty()) << n;
        }
    }
}

// A comb of 150 teeth makes 300 edges, past the holders' pool and through two overflow blocks: every edge is
// committed, and failing any working allocation on the way loses the whole shape and gives its holders back.
TEST(EdgeCommit, AShapeOfMoreEdgesThanThePoolHoldsCommitsWhole) {
    constexpr int kTeeth = 150;
    std::vector<GGO_Point> comb{{10.5, 80.5}};
    for (int t = 0; t < kTeeth; ++t) {
        comb.push_back({12.25 + 5 * t, 20.5});
        comb.push_back({14.75 + 5 * t, 70.25});
    }
    comb.push_back({10.5 + 5 * kTeeth + 4, 80.5});
    test::TestPath path;
    path.polygon(comb);
    {
        EdgeFixture f;
        ASSERT_TRUE(f.draw_path(path.path(GPA_HINT_ONLY_STRAIGHTS)));
        EXPECT_EQ(f.entries().size(), size_t{2 * kTeeth});
        EXPECT_EQ(f.list.statistics.edges, uint32_t{2 * kTeeth});
    }
    for (size_t n = 0;; ++n) {
        EdgeFixture f;
        const size_t before = f.memory.working.live_allocations();
        f.memory.working.fail_request(n);
        const bool ok = f.draw_path(path.path(GPA_HINT_ONLY_STRAIGHTS));
        // Of the working blocks the shape took, only the index of the page's rows outlives it.
        EXPECT_LE(f.memory.working.live_allocations(), before + 1) << n;
        if (!f.memory.working.has_failed()) {
            EXPECT_TRUE(ok);
            // The index of the page's rows, and two overflow blocks for the 200 holders beyond the pool.
            EXPECT_GE(n, 3u) << "the overflow took fewer blocks than its holders need";
            break;
        }
        // Without the index, rows are searched for.
        if (ok) {
            EXPECT_EQ(f.entries().size(), size_t{2 * kTeeth}) << n;
        } else {
            EXPECT_NE(f.errors.level, 0) << n;
            EXPECT_TRUE(f.entries().empty()) << n;
        }
    }
}

TEST(EdgeStatistics, CountersSumRowsOfThePage) {
    EdgeFixture f(1000, 1024);
    velk::edges::add_to_counter(f.edges.get(), velk::edges::kVectorEdges, 0, 10, 1);
    velk::edges::add_to_counter(f.edges.get(), velk::edges::kVectorEdges, 10, 20, 1);
    ASSERT_TRUE(velk::edges::commit_stored_edges(f.edges.get()));
    EXPECT_EQ(f.list.statistics.vector_edges, 2u);
    velk::edges::add_to_counter(f.edges.get(), velk::edges::kRectangleEdges, 0, 10, 1);
    velk::edges::add_to_counter(f.edges.get(), velk::edges::kRectangleEdges, 11, 20, 1);
    velk::edges::add_to_counter(f.edges.get(), velk::edges::kRectangleEdges, -5, 2000, 0);
    ASSERT_TRUE(velk::edges::commit_stored_edges(f.edges.get()));
    EXPECT_EQ(f.list.statistics.rectangle_edges, 1u);
}

// The list's maxima after each commit are those of a walk over difference arrays of every row bucket, whatever the
// rows and amounts, including ranges that end above their start and loads that fall, shapes that load the vector
// edges and the level activity alone, as a path does, and shapes of so many tall edges that their adds wait as
// steps for the commit.
TEST(EdgeStatistics, MaximaFollowAWalkOverEveryBucket) {
    using namespace velk::edges;
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        std::mt19937 random(seed);
        const uint32_t height = seed % 3 == 0 ? 0 : 300 + random() % 9000;
        EdgeFixture f(1000, height);
        int64_t differences[velk::kStatisticBuckets][kCounters] = {};
        differences[0][kLevelActivity] = 1;
        uint32_t expected[7] = {};
        for (int shape = 0; shape < 300; ++shape) {
            const bool tall = shape % 40 == 39;
            for (int edge = 0, n = tall ? 300 : 1 + random() % 6; edge < n; ++edge) {
                const bool path_like = shape % 3 == 1;
                const auto counter = static_cast<Counter>(random() % (path_like ? kVectorEdges + 1 : kCounters));
                const int32_t span = int32_t(height + 40);
                const int32_t start = int32_t(random() % span) - 20;
                const int32_t reach = tall ? span : 400;
                const int32_t end =
                    random() % 10 == 0 ? start - int32_t(random() % 60) : start + int32_t(random() % reach);
                const int32_t amount = random() % 25 == 0 ? -int32_t(random() % 3) : int32_t(random() % 4);
                add_to_counter(f.edges.get(), counter, start, end, amount);
                if (height == 0) {
                    differences[0][counter] += amount;
                } else if (start < int32_t(height) && end >= 0) {
                    const auto bucket = [&](int32_t row) { return int64_t{row} * velk::kStatisticBuckets / height; };
                    differences[start < 0 ? 0 : bucket(start)][counter] += amount;
                    if (end < int32_t(height) && bucket(end) <= velk::kStatisticBuckets - 2) {
                        differences[bucket(end) + 1][counter] -= amount;
                    }
                }
            }
            if (!tall && random() % 3 != 0) continue;
            if (tall) {
                ASSERT_NE(f.edges->loads.steps, nullptr) << "seed " << seed << ", shape " << shape;
            }
            ASSERT_TRUE(commit_stored_edges(f.edges.get()));
            int64_t sums[kCounters] = {};
            for (const auto& bucket : differences) {
                for (int c = 0; c < kCounters; ++c) {
                    sums[c] += bucket[c];
                    if (sums[c] > expected[c]) expected[c] = uint32_t(sums[c]);
                }
                const int64_t entries = sums[kVectorEdges] + 3 * sums[kParentEdges] + 2 * sums[kRectangleEdges] +
                                        sums[kBitmapEdges] + sums[kBitmapCrossings];
                if (entries > expected[6]) expected[6] = uint32_t(entries);
            }
            const VELK_DisplayListStatistics& got = f.list.statistics;
            const uint32_t maxima[7] = {got.active_levels,      got.vector_edges, got.parent_edges,
                                        got.rectangle_edges,    got.bitmap_edges, got.bitmap_crossings,
                                        got.active_edge_entries};
            for (int m = 0; m < 7; ++m) ASSERT_EQ(maxima[m], expected[m]) << "seed " << seed << ", maximum " << m;
        }
    }
}

// A counter and the level activity added together, as edges and rectangles add theirs, load the rows exactly as
// the two added one after the other: the same sums, highest loads and fallen mark, so the same maxima.
TEST(EdgeStatistics, ACounterAndTheActivityTogetherLoadAsOneAfterTheOther) {
    using namespace velk::edges;
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        std::mt19937 random(seed);
        const uint32_t height = seed % 4 == 0 ? 0 : 200 + random() % 9000;
        EdgeFixture one_by_one(1000, height), together(1000, height);
        for (int shape = 0; shape < 400; ++shape) {
            const auto counter = static_cast<Counter>(random() % kCounters);
            const int32_t amount = random() % 20 == 0 ? -int32_t(random() % 4) : int32_t(random() % 9);
            const int32_t activity = random() % 20 == 0 ? -int32_t(random() % 4) : int32_t(random() % 30);
            const int32_t start = int32_t(random() % (height + 40)) - 20;
            const int32_t end = random() % 8 == 0 ? start - int32_t(random() % 40) : start + int32_t(random() % 500);
            add_to_counter(one_by_one.edges.get(), counter, start, end, amount);
            add_to_counter(one_by_one.edges.get(), kLevelActivity, start, end, activity);
            add_to_counter_and_activity(together.edges.get(), counter, start, end, amount, activity);
            const RowLoads& a = one_by_one.edges->loads;
            const RowLoads& b = together.edges->loads;
            ASSERT_EQ(a.fell, b.fell) << "seed " << seed << ", shape " << shape;
            ASSERT_EQ(a.touched_first, b.touched_first) << "seed " << seed << ", shape " << shape;
            ASSERT_EQ(a.touched_last, b.touched_last) << "seed " << seed << ", shape " << shape;
            if (random() % 5 != 0) continue;
            // Adds may wait as steps until the commit, and the two take that road at different times.
            ASSERT_TRUE(commit_stored_edges(one_by_one.edges.get()));
            ASSERT_TRUE(commit_stored_edges(together.edges.get()));
            ASSERT_EQ(std::memcmp(a.sums, b.sums, sizeof a.sums), 0) << "seed " << seed << ", shape " << shape;
            ASSERT_EQ(std::memcmp(a.most, b.most, sizeof a.most), 0) << "seed " << seed << ", shape " << shape;
            ASSERT_EQ(a.most_entries, b.most_entries) << "seed " << seed << ", shape " << shape;
            ASSERT_EQ(
                std::memcmp(&one_by_one.list.statistics, &together.list.statistics, sizeof(VELK_DisplayListStatistics)),
                0)
                << "seed " << seed << ", shape " << shape;
        }
    }
}

TEST(EdgeBoxes, IntegerBoxesByPlacement) {
    EXPECT_EQ(KWET_convert_pixel_placement(5, 0), 1u);
    EXPECT_EQ(KWET_convert_pixel_placement(5, 1), 0u);
    EXPECT_EQ(KWET_convert_pixel_placement(6, 1), 1u);
    EXPECT_EQ(KWET_convert_pixel_placement(8, 0), 0u);
    const GGO_IntBox centres = KWET_get_int_box(0, 0.5, 0.5, 2.5, 2.5);
    EXPECT_EQ(centres.x1, 2);
    const GGO_IntBox touched = KWET_get_int_box(1, 0.5, 0.5, 2.5, 2.5);
    EXPECT_EQ(touched.x1, 3);
    EXPECT_EQ(KWET_get_int_box(0, 0, 0, 2'000'000, 5).x1, 1'048'576);
    EXPECT_EQ(KWET_get_int_box(0, 0, 0, NAN, 5).x1, 1'048'576) << "NaN is held to the limit, never converted";
}

TEST(SegmentEncoding, OversizedStepsSplitIntoEqualHalves) {
    EdgeFixture f;
    KWET_Instance* e = f.edges.get();
    ASSERT_TRUE(velk::edges::ensure_segment_room(e, 8));
    velk::edges::start_segment(e);
    ASSERT_TRUE(velk::edges::encode_step(e, false, {0, 0}, {10'000'000, 4}));
    ASSERT_TRUE(velk::edges::finish_segment(e));
    const uint32_t length = velk::edges::segment_length(e);
    ASSERT_EQ(length, 9u);
    EXPECT_EQ(std::memcmp(e->segments.edge_start, e->segments.edge_start + 4, 4), 0);
    VELK_EdgeEntry entry{};
    entry.segments = {e->segments.edge_start, length, 0};
    std::vector<Point> points{{0, 0}};
    EdgeFixture::read_steps(entry, points);
    EXPECT_EQ(points.back(), (Point{10'000'000, 4}));
}

// Points are held to the unwindowed bounds and rounded to 1/16 pixel as fmin and fmax would hold them, NaN and the
// infinities included, at and around the bounds and at every magnitude.
TEST(PointRounding, HeldAndRoundedAsFminAndFmaxHoldThem) {
    const auto reference = [](double v) {
        constexpr double kLimit = 8'388'607.0;
        return revorav::floor_to_int(std::fmax(-kLimit, std::fmin(v, kLimit)) * 16 + 0.5);
    };
    std::vector<double> values{NAN, -NAN, INFINITY, -INFINITY, 0.0, -0.0, 8'388'607.0, -8'388'607.0, 1e300, -1e300};
    for (const double bound : {8'388'607.0, -8'388'607.0, 0.5 / 16, -0.5 / 16})
        for (int ulps = -3; ulps <= 3; ++ulps) values.push_back(bound + ulps * std::abs(bound) * 1e-16);
    std::mt19937_64 random(5);
    for (int i = 0; i < 20'000; ++i) {
        const double magnitude = std::ldexp(1.0, int(random() % 60) - 20);
        values.push_back((double(random() % 2'000'001) / 1'000'000 - 1) * magnitude);
    }
    for (const double x : values) {
        const Point p = velk::edges::round_point(x, -x);
        ASSERT_EQ(p.x, reference(x)) << x;
        ASSERT_EQ(p.y, reference(-x)) << x;
    }
}

// The plain-step encoder writes what the general one writes for every step it takes, in both directions, and takes
// every step whose numbers have the short or plain two-byte form: all steps near the forms' limits, and seeded steps
// of every size.
TEST(SegmentEncoding, PlainStepsAreWrittenAsTheGeneralEncoderWritesThem) {
    namespace seg = velk::segments;
    const auto check = [](int32_t dx, int32_t dy) {
        for (const bool backward : {false, true}) {
            uint8_t plain[8] = {}, general[8] = {};
            const size_t n = velk::edges::encode_plain_step(backward, dx, dy, plain);
            const size_t m = backward ? seg::encode_step<seg::Direction::backward>(dx, dy, general)
                                      : seg::encode_step<seg::Direction::forward>(dx, dy, general);
            const auto plain_form = [](int32_t v, bool is_dx) {
                const auto form = seg::choose_form(v, is_dx);
                return form == seg::Form::short_form || form == seg::Form::medium;
            };
            ASSERT_EQ(n != 0, plain_form(dx, true) && plain_form(dy, false)) << dx << ", " << dy;
            if (n == 0) {
                ASSERT_EQ(plain[0], 0) << "nothing is written for a step it leaves";
                continue;
            }
            ASSERT_EQ(n, m) << dx << ", " << dy << (backward ? " backward" : " forward");
            ASSERT_EQ(std::memcmp(plain, general, 8), 0) << dx << ", " << dy << (backward ? " backward" : " forward");
        }
    };
    const int32_t limits[] = {0, 15, 16, 62, 63, 64, 8'190, 8'191, 8'192, 16'382, 16'383, 16'384};
    for (const int32_t x : limits) {
        for (const int32_t y : limits) {
            for (int32_t near = -2; near <= 2; ++near) {
                check(x + near, y + near);
                check(-x + near, y + near);
                check(x + near, -y + near);
            }
        }
    }
    for (int32_t dx = -300; dx <= 300; ++dx)
        for (int32_t dy = -70; dy <= 300; ++dy) check(dx, dy);
    std::mt19937 random(11);
    for (int i = 0; i < 100'000; ++i) {
        const auto wide = [&](int32_t reach) { return int32_t(random() % (2 * reach + 1)) - reach; };
        const int32_t reach = i % 3 == 0 ? 20'000 : i % 3 == 1 ? 2'000'000 : 100;
        check(wide(reach), wide(reach));
    }
}

}  // namespace

namespace {

// Hardware lists write their edges through the hardware form, which the owner must bring.
TEST(EdgeModule, AHardwareListNeedsItsEdgeForm) {
    test::TestListMemory memory;
    GER_Inst errors{};
    GER_init(&errors, nullptr, nullptr);
    VELK_DisplayList list{};
    velk::ListOwner owner{};
    owner.list = &list;
    owner.errors = &errors;
    owner.memory = memory.memory();
    owner.form = velk::ListForm::hardware;
    VELK_SystemConfig configuration{};
    configuration.glyph_edges = 1;
    auto edges = std::make_unique<KWET_Instance>();
    EXPECT_FALSE(KWET_new(&owner, edges.get(), &configuration, nullptr));
    KWET_delete(edges.get());
    KWLG_Instance levels{};
    EXPECT_FALSE(KWLG_new(&owner, 1, &levels));
    KWLG_delete(&levels);
}

}  // namespace

namespace {

TEST(ShapeDispatch, KindsAndTheirRefusals) {
    // A rectangle list only in ordinary mode.
    const GGO_IntBox boxes[] = {{1, 1, 5, 5}, {10, 2, 12, 9}};
    GSH_Shape list_shape{};
    list_shape.kind = GSH_RECTANGLES;
    list_shape.rectangles = {2, boxes};
    GSH_ShapeHolder list_holder{&list_shape, {nullptr}, nullptr};
    EdgeFixture ordinary;
    ASSERT_TRUE(ordinary.draw(list_holder));
    EXPECT_EQ(ordinary.entries().size(), 2u);
    EdgeFixture clip_mode;
    EXPECT_FALSE(clip_mode.draw(list_holder, 0, nullptr, 1));
    EXPECT_NE(std::string(clip_mode.errors.text).find("KWET: Unhandled error occurred."), std::string::npos);
    // An unknown kind draws nothing, and its commit still asks the memory check.
    GSH_Shape unknown{};
    unknown.kind = 9;
    GSH_ShapeHolder unknown_holder{&unknown, {nullptr}, nullptr};
    EdgeFixture refused;
    refused.refuse_commit = true;
    EXPECT_FALSE(refused.draw(unknown_holder));
    EdgeFixture nothing;
    EXPECT_TRUE(nothing.draw(unknown_holder));
    EXPECT_TRUE(nothing.entries().empty());
}

// A mirroring transform would turn a device-rectangle clip's winding around; its outline is traced the other way.
TEST(ShapeDispatch, MirroredDeviceRectanglesKeepTheirWinding) {
    GSH_Shape rectangle{};
    rectangle.kind = GSH_DEVICE_RECTANGLE;
    rectangle.rectangle = {20, 10};
    GSH_ShapeHolder holder{&rectangle, {nullptr}, nullptr};
    const GGO_Xform rotated{0.8, 0.6, -0.6, 0.8, 40, 10};
    const GGO_Xform mirrored{0.8, 0.6, 0.6, -0.8, 40, 30};
    int32_t windings[2] = {};
    const GGO_Xform* transforms[2] = {&rotated, &mirrored};
    for (int i = 0; i < 2; ++i) {
        EdgeFixture f;
        ASSERT_TRUE(f.draw(holder, 0, transforms[i], 1));
        const auto edges = f.vector_edges();
        ASSERT_FALSE(edges.empty());
        // The leftmost edge's direction tells the winding of the outline.
        const auto* left = &edges[0];
        for (const auto& e : edges) {
            if (e.points[0].x < left->points[0].x) left = &e;
        }
        windings[i] = left->winding;
        for (const auto& e : edges) EXPECT_EQ(e.entry->inside_rectangle, 1);
    }
    EXPECT_EQ(windings[0], windings[1]);
    // Outside clip mode nothing is turned, and the mirror shows.
    EdgeFixture plain;
    ASSERT_TRUE(plain.draw(holder, 0, &mirrored, 0));
    const auto edges = plain.vector_edges();
    const auto* left = &edges[0];
    for (const auto& e : edges) {
        if (e.points[0].x < left->points[0].x) left = &e;
    }
    EXPECT_NE(left->winding, windings[0]);
}

}  // namespace

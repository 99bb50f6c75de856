/*
 * Checks the path queries, deep copies, in-place transform, shape copies and path builder against
 * outlines small enough to work out by hand or against the plain models in the fixtures. Paths
 * come from TestPath, whose path() rebuilds the path record over the same segment arrays at each
 * call. Copies follow a fixed order: ask for the byte count, allocate exactly that much, copy into
 * it, then compare. Coordinates are compared exactly, so the inputs are chosen to give results
 * without rounding.
 */
#include <gtest/gtest.h>
#include <revorav/path.h>
#include <revorav/shape.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "revorav/path_fixtures.h"
#include "revorav/support/geometry.h"
#include "revorav/support/path_builder.h"
#include "support/test_allocator.h"

namespace {

using test::TestPath;

constexpr GGO_Point P(double x, double y) {
    return {x, y};
}

// There is no tolerance, so this suits only values whose arithmetic is exact in doubles.
bool same(GGO_Point p, GGO_Point q) {
    return p.x == q.x && p.y == q.y;
}

bool same(const GGO_Box& p, const GGO_Box& q) {
    return p.x0 == q.x0 && p.y0 == q.y0 && p.x1 == q.x1 && p.y1 == q.y1;
}

// Exactly the size asked for, so that the sanitizer sees any write past it.
std::unique_ptr<std::byte[]> exact_buffer(size_t bytes) {
    // An array of std::byte from new is aligned for any object of ordinary alignment that fits in
    // it, so a record can be placed at its start.
    return std::unique_ptr<std::byte[]>(new std::byte[bytes]);
}

TEST(PathBox, HoldsEveryPointAndControlPoint) {
    TestPath empty;
    const GGO_Box none = GPA_path_compute_box(&empty.path());
    // The box of nothing is inverted, which keeps it distinct from the box of a single point,
    // where both edges are equal.
    EXPECT_TRUE(none.x1 < none.x0);

    TestPath path;
    path.lines(P(10, 10), {P(5, 0), P(5, 5)});
    path.add(P(0, 0), GPA_CUBICS, std::vector<GPA_Cubic>{{P(-3, 8), P(4, 9), P(1, 1)}});
    path.add(P(20, 0), GPA_QUADRATICS, std::vector<GPA_Quadratic>{{P(2, -6), P(4, 0)}});
    path.add(P(30, 0), GPA_CONICS, std::vector<GPA_Conic>{{P(1, 1), P(2, 0), 100}});
    // A step lists its vertical part first and then its horizontal one. These go from (40,40) to y
    // 43, x 38, y 243 and x 39.
    path.add(P(40, 40), GPA_STAIRCASE, std::vector<GPA_Step>{{3, -2}, {200, 1}}, GPA_CLOSED, true);
    // Each edge comes from a different subpath: -3 from a cubic control point, -6 from the
    // quadratic's control point, 40 from the start of the stairs and 243 from their lowest point,
    // 40 + 3 + 200.
    EXPECT_TRUE(same(GPA_path_compute_box(&path.path()), GGO_Box{-3, -6, 40, 243}));

    TestPath upwards;
    // The vertical part of a step has no sign of its own; with downwards false, 4 moves y from 0
    // to -4.
    upwards.add(P(0, 0), GPA_STAIRCASE, std::vector<GPA_Step>{{4, 2}}, GPA_CLOSED, false);
    EXPECT_TRUE(same(GPA_path_compute_box(&upwards.path()), GGO_Box{0, -4, 2, 0}));
}

TEST(PathIsRectangle, TestsTheGeometryOnly) {
    struct Case {
        const char* name;
        TestPath path;
        bool rectangle;
    };
    std::vector<Case> cases;
    const auto add = [&](const char* name, bool rectangle, auto build) {
        TestPath path;
        build(path);
        // Only the subpaths matter at this stage. The path record is built by path() in the loop
        // below, after the TestPath has reached its final place.
        cases.push_back({name, std::move(path), rectangle});
    };
    add("clockwise", true, [](TestPath& p) { p.polygon({P(1, 1), P(5, 1), P(5, 3), P(1, 3)}); });
    add("anticlockwise", true, [](TestPath& p) { p.polygon({P(1, 1), P(1, 3), P(5, 3), P(5, 1)}); });
    add("closing point repeated", true, [](TestPath& p) { p.polygon({P(1, 1), P(5, 1), P(5, 3), P(1, 3), P(1, 1)}); });
    add("repeated corner", true, [](TestPath& p) { p.polygon({P(1, 1), P(5, 1), P(5, 1), P(5, 3), P(1, 3)}); });
    add("closed when filled", true, [](TestPath& p) { p.polygon({P(0, 0), P(2, 0), P(2, 2), P(0, 2)}, GPA_OPEN); });
    add("over continuing subpaths", true, [](TestPath& p) {
        // Neither piece is a rectangle alone; joined, they give the four corners (0,0), (4,0),
        // (4,4), (0,4).
        p.polygon({P(0, 0), P(4, 0)}, GPA_CONTINUES).polygon({P(4, 4), P(0, 4)});
    });
    add("diamond", false, [](TestPath& p) { p.polygon({P(2, 0), P(4, 2), P(2, 4), P(0, 2)}); });
    add("parallelogram", false, [](TestPath& p) { p.polygon({P(0, 0), P(4, 0), P(5, 2), P(1, 2)}); });
    // A corner given twice is accepted, but a separate point halfway along a side is not, although
    // the area is still a rectangle.
    add("point on a side", false, [](TestPath& p) { p.polygon({P(0, 0), P(2, 0), P(4, 0), P(4, 4), P(0, 4)}); });
    // These are the four corners of a square in the wrong order, so comparing the corners with the
    // bounding box is not enough; the order of the sides counts too.
    add("bow tie", false, [](TestPath& p) { p.polygon({P(0, 0), P(4, 4), P(4, 0), P(0, 4)}); });
    add("flat", false, [](TestPath& p) { p.polygon({P(0, 0), P(4, 0), P(4, 0), P(0, 0)}); });
    add("triangle", false, [](TestPath& p) { p.polygon({P(0, 0), P(4, 0), P(4, 4)}); });
    add("two rectangles", false, [](TestPath& p) {
        p.polygon({P(0, 0), P(1, 0), P(1, 1), P(0, 1)}).polygon({P(5, 5), P(6, 5), P(6, 6), P(5, 6)});
    });
    add("curved", false, [](TestPath& p) {
        // All control points lie on one line, yet a path with any curve in it is refused.
        p.add(P(0, 0), GPA_CUBICS, std::vector<GPA_Cubic>{{P(1, 0), P(2, 0), P(3, 0)}});
    });
    for (Case& c : cases) EXPECT_EQ(GPA_path_is_rectangle(&c.path.path()), c.rectangle) << c.name;

    // The hint is not believed.
    TestPath triangle;
    triangle.polygon({P(0, 0), P(4, 0), P(4, 4)});
    EXPECT_FALSE(GPA_path_is_rectangle(&triangle.path(GPA_HINT_RECTANGLE | GPA_HINT_CONVEX)));
}

// Inside or on a convex polygon given by its corners, in either direction.
bool in_convex(const std::vector<GGO_Point>& corners, GGO_Point p) {
    bool left = true, right = true;
    for (size_t i = 0; i < corners.size(); ++i) {
        const GGO_Point a = corners[i], b = corners[(i + 1) % corners.size()];
        // The cross product tells by its sign on which side of the edge p lies, and is 0 on the
        // edge's line. For the edge (0,0) to (10,0) and p (3,7) it is 10 * 7 - 0 * 3 = 70. A point
        // inside has the same sign for every edge, positive or negative according to the direction
        // of the corners, and zero fits both.
        const double side = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
        left = left && side >= 0;
        right = right && side <= 0;
    }
    return left || right;
}

TEST(PathIsConvexPolygon, GivesABoxWhollyInside) {
    const std::vector<std::vector<GGO_Point>> convex = {
        {P(0, 0), P(10, 0), P(10, 4), P(0, 4)},
        {P(0, 0), P(0, 4), P(10, 4), P(10, 0)},
        {P(0, 0), P(10, 0), P(3, 7)},
        {P(5, 0), P(10, 5), P(5, 10), P(0, 5)},
        {P(0, 0), P(5, 0), P(10, 0), P(10, 10), P(0, 10)},  // a point on a side
        {P(1, 0), P(3, 0.2), P(4, 2), P(3.5, 4), P(1.5, 4.5), P(0, 2)},
        {P(-1e6, -3e5), P(2e6, 1e5), P(-5e5, 4e6)},
    };
    for (const auto& corners : convex) {
        TestPath path;
        path.polygon(corners);
        GGO_Box inner{};
        ASSERT_TRUE(GPA_path_is_convex_polygon(&path.path(), &inner)) << corners.size();
        // Strict comparisons: an empty or flat box would lie inside as well, but would be of no
        // use to a caller.
        EXPECT_LT(inner.x0, inner.x1);
        EXPECT_LT(inner.y0, inner.y1);
        // The polygon is convex, so four corners inside it mean that the whole box is inside.
        for (GGO_Point corner :
             {P(inner.x0, inner.y0), P(inner.x1, inner.y0), P(inner.x1, inner.y1), P(inner.x0, inner.y1)}) {
            EXPECT_TRUE(in_convex(corners, corner)) << corner.x << ", " << corner.y;
        }
    }

    // A rectangle's inner box is the rectangle.
    TestPath rectangle;
    rectangle.polygon({P(2, 3), P(9, 3), P(9, 8), P(2, 8)});
    GGO_Box inner{};
    ASSERT_TRUE(GPA_path_is_convex_polygon(&rectangle.path(), &inner));
    EXPECT_TRUE(same(inner, GGO_Box{2, 3, 9, 8}));
}

TEST(PathIsConvexPolygon, SaysNoWhenItCannotTell) {
    // The star and the doubled square turn the same way at every corner, so a check on the
    // direction of turns alone would accept them. Their turns add up to two full rounds, where a
    // convex outline makes one.
    const std::vector<std::vector<GGO_Point>> not_convex = {
        {P(0, 0), P(10, 0), P(5, 2), P(5, 10)},                                            // a notch
        {P(0, 0), P(4, 4), P(4, 0), P(0, 4)},                                              // crossing itself
        {P(5, 0), P(8, 9), P(0, 3), P(10, 3), P(2, 9)},                                    // a star, turning twice
        {P(0, 0), P(10, 0), P(20, 0)},                                                     // no area
        {P(0, 0), P(10, 0), P(5, 0), P(5, 5)},                                             // doubling back
        {P(0, 0), P(10, 0), P(10, 10), P(0, 10), P(0, 0), P(10, 0), P(10, 10), P(0, 10)},  // round twice
    };
    for (const auto& corners : not_convex) {
        TestPath path;
        path.polygon(corners);
        GGO_Box inner{};
        EXPECT_FALSE(GPA_path_is_convex_polygon(&path.path(), &inner)) << corners.size() << " corners";
    }
    TestPath two;
    // Each triangle is convex by itself; the answer is no because there are two outlines.
    two.polygon({P(0, 0), P(1, 0), P(0, 1)}).polygon({P(5, 5), P(6, 5), P(5, 6)});
    GGO_Box inner{};
    EXPECT_FALSE(GPA_path_is_convex_polygon(&two.path(), &inner));
    TestPath curved;
    curved.add(P(0, 0), GPA_QUADRATICS, std::vector<GPA_Quadratic>{{P(5, 5), P(10, 0)}});
    EXPECT_FALSE(GPA_path_is_convex_polygon(&curved.path(), &inner));
}

TEST(PathPaintsPoint, NonZeroWithTheBoundaryInside) {
    TestPath square;
    square.polygon({P(0, 0), P(10, 0), P(10, 10), P(0, 10)});
    // Two overlapping squares the same way round, and a square with a hole the other way round.
    TestPath overlapping;
    // At (7,7) both squares count, giving a winding of 2. The non-zero rule paints it, where an
    // even-odd rule would not.
    overlapping.polygon({P(0, 0), P(10, 0), P(10, 10), P(0, 10)}).polygon({P(5, 5), P(15, 5), P(15, 15), P(5, 15)});
    TestPath holed;
    // At (5,5) the two directions cancel to 0, so the hole is not painted. The point (3,5) lies on
    // the edge of the hole and counts as painted, like any boundary point.
    holed.polygon({P(0, 0), P(10, 0), P(10, 10), P(0, 10)}).polygon({P(3, 3), P(3, 7), P(7, 7), P(7, 3)});
    TestPath stairs;  // (0,0) down to (0,4), right to (4,4), up the closing line
    stairs.add(P(0, 0), GPA_STAIRCASE, std::vector<GPA_Step>{{4, 4}}, GPA_CLOSED, true);
    struct Case {
        TestPath* path;
        GGO_Point point;
        bool painted;
    };
    // For the stairs, (2,2) is on the closing line from (4,4) back to (0,0), (1,3) is on the side
    // of the steps and (3,1) is beyond the line. The point at 10.0001 shows that the boundary is
    // not widened by as much as that.
    const Case cases[] = {
        {&square, P(5, 5), true},        {&square, P(0, 0), true},        {&square, P(10, 10), true},
        {&square, P(10, 5), true},       {&square, P(3, 0), true},        {&square, P(10.0001, 5), false},
        {&square, P(-1, -1), false},     {&square, P(5, 10.5), false},    {&overlapping, P(7, 7), true},
        {&overlapping, P(12, 12), true}, {&overlapping, P(12, 2), false}, {&holed, P(1, 1), true},
        {&holed, P(5, 5), false},        {&holed, P(3, 5), true},         {&stairs, P(1, 3), true},
        {&stairs, P(3, 1), false},       {&stairs, P(2, 2), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GPA_does_path_paint_point(&c.path->path(), c.point), c.painted) << c.point.x << ", " << c.point.y;
    }
}

TEST(PathPaintsPoint, TransformedTileCoversThePageCorners) {
    // A tile box turned a quarter and scaled onto a page of 850 by 1100.
    TestPath tile;
    tile.polygon({P(0, 0), P(11, 0), P(11, 8.5), P(0, 8.5)});
    // Here x becomes 850 - 100y and y becomes 100x, so the tile corner (11,8.5) lands exactly on
    // (0,1100). Each page corner is therefore a boundary point of the turned tile.
    const GGO_Xform onto_page{0, 100, -100, 0, 850, 0};
    // The transform writes into the arrays held by tile, so the later calls of path() see the
    // moved points and only compute the box afresh.
    GPA_path_transform_in_place(&tile.path(), &onto_page);
    for (GGO_Point corner : {P(0, 0), P(850, 0), P(0, 1100), P(850, 1100)}) {
        EXPECT_TRUE(GPA_does_path_paint_point(&tile.path(), corner)) << corner.x << ", " << corner.y;
    }
    EXPECT_FALSE(GPA_does_path_paint_point(&tile.path(), P(851, 1100)));
}

// Every kind, with a placement override and hints, as the copies must keep them.
TestPath every_kind() {
    TestPath path;
    path.lines(P(1, 2), {P(3, 0), P(3, 3)}, GPA_OPEN);
    path.add(P(-4, 4), GPA_CUBICS, std::vector<GPA_Cubic>{{P(1, 2), P(3, 4), P(5, 6)}, {P(7, 8), P(9, 1), P(0, 0)}},
             GPA_CONTINUES);
    path.add(P(10, 10), GPA_QUADRATICS, std::vector<GPA_Quadratic>{{P(1, 5), P(2, 0)}});
    path.add(P(-10, 10), GPA_CONICS, std::vector<GPA_Conic>{{P(0, 5), P(5, 5), 0.7}});
    // The middle step has no vertical part, and the last uses the largest values of its two
    // fields, 255 and 127.
    path.add(P(100, 50), GPA_STAIRCASE, std::vector<GPA_Step>{{2, 3}, {0, -5}, {255, 127}}, GPA_CLOSED, true);
    path.add(P(0, 0), 9, std::vector<GGO_Point>{P(1, 1)});  // a kind that no reader knows
    // A subpath of no segments has only its start, which must survive the copy.
    path.lines(P(7, 7), {});
    return path;
}

TEST(PathDeepCopy, RoundTripExpandsStairs) {
    TestPath original = every_kind();
    GPA_Path& path = original.path(GPA_HINT_SIMPLE);
    // Set after path() has been called, because another call would reset both fields.
    path.has_placement = true;
    path.placement = GPA_PLACE_TOUCHED;
    const size_t bytes = GPA_path_calc_bytes_used(&path);
    EXPECT_EQ(bytes % 8, 0u);
    auto memory = exact_buffer(bytes);
    const GPA_Path* copy = GPA_path_deep_copy_prealloc(memory.get(), &path);
    ASSERT_EQ(static_cast<void*>(memory.get()), copy);

    EXPECT_TRUE(copy->has_placement);
    EXPECT_EQ(copy->placement, GPA_PLACE_TOUCHED);
    EXPECT_EQ(copy->flags, GPA_HINT_SIMPLE);
    EXPECT_TRUE(same(copy->box, path.box));
    // Seven subpaths go in. The first five keep their places, the unknown one at index 5 is
    // dropped, and the empty one moves from 6 to 5.
    ASSERT_EQ(copy->subpath_count, 6);  // the unknown kind is left out
    for (int i = 0; i < 4; ++i) {
        const GPA_Subpath& from = path.subpaths[i];
        const GPA_Subpath& to = copy->subpaths[i];
        EXPECT_EQ(to.kind, from.kind);
        EXPECT_EQ(to.closing, from.closing);
        ASSERT_EQ(to.count, from.count);
        EXPECT_TRUE(same(to.start, from.start));
        // A different address shows that the segments were copied and not shared.
        EXPECT_NE(to.points, from.points);
        // Looked up by kind, so the order has to follow the values of the kinds. The zero belongs
        // to a kind that the first four subpaths do not have.
        const size_t sizes[] = {sizeof(GGO_Point), sizeof(GPA_Cubic), sizeof(GPA_Quadratic), 0, sizeof(GPA_Conic)};
        EXPECT_EQ(std::memcmp(to.points, from.points, to.count * sizes[to.kind]), 0);
    }
    const GPA_Subpath& stairs = copy->subpaths[4];
    EXPECT_EQ(stairs.kind, GPA_LINES);
    EXPECT_EQ(stairs.closing, GPA_CLOSED);
    // Three steps give two vertices each, and the start makes seven.
    EXPECT_EQ(test::vertices_of(stairs).size(), 7u);
    const auto expected = test::vertices_of(path.subpaths[4]);
    const auto actual = test::vertices_of(stairs);
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) EXPECT_TRUE(same(actual[i], expected[i])) << i;
    EXPECT_EQ(copy->subpaths[5].count, 0);
    EXPECT_TRUE(same(copy->subpaths[5].start, P(7, 7)));

    // A copy of the copy needs no more room: nothing is left to expand.
    EXPECT_EQ(GPA_path_calc_bytes_used(copy), bytes);
}

TEST(PathDeepCopy, LongStaircaseContinuesOverSubpaths) {
    std::vector<GPA_Step> steps;
    std::mt19937 random(3);
    // 40000 steps become 80000 line segments, more than one subpath can count. The fixed seed
    // gives the same stairs on each run, and whole steps from a start at 0.5 add up without
    // rounding, so exact comparison holds.
    for (int i = 0; i < 40000; ++i) steps.push_back({uint8_t(random() % 3), int8_t(int(random() % 9) - 4)});
    TestPath original;
    original.add(P(0.5, 0.5), GPA_STAIRCASE, steps, GPA_OPEN, true);
    GPA_Path& path = original.path();
    auto memory = exact_buffer(GPA_path_calc_bytes_used(&path));
    const GPA_Path* copy = GPA_path_deep_copy_prealloc(memory.get(), &path);
    ASSERT_EQ(copy->subpath_count, 2);
    EXPECT_EQ(copy->subpaths[0].count, GPA_MAX_SEGMENTS);
    EXPECT_EQ(copy->subpaths[0].closing, GPA_CONTINUES);
    // Only the last piece takes over the closing of the original; the one before it has to say
    // that it continues, or the outline would break in two.
    EXPECT_EQ(copy->subpaths[1].closing, GPA_OPEN);
    const auto expected = test::outlines_of(path);
    auto actual = test::outlines_of(*copy);
    ASSERT_EQ(actual.size(), 1u);
    // The second piece starts where the first stops, which the outline then holds twice.
    actual[0].erase(actual[0].begin() + GPA_MAX_SEGMENTS + 1);
    ASSERT_EQ(actual[0].size(), expected[0].size());
    for (size_t i = 0; i < actual[0].size(); ++i) ASSERT_TRUE(same(actual[0][i], expected[0][i])) << i;
}

TEST(PathDeepCopy, RefusesMoreSubpathsThanAPathHolds) {
    // Each staircase takes two subpaths once expanded; they may share their steps.
    std::vector<GPA_Step> steps(GPA_MAX_SEGMENTS / 2 + 1, GPA_Step{1, 1});
    std::vector<GPA_Subpath> subpaths(GPA_MAX_SUBPATHS / 2 + 1);
    for (GPA_Subpath& subpath : subpaths) {
        subpath = {.start = P(0, 0), .kind = GPA_STAIRCASE, .closing = GPA_CLOSED};
        subpath.count = static_cast<uint16_t>(steps.size());
        subpath.steps = steps.data();
    }
    GPA_Path path{};
    path.subpath_count = static_cast<uint16_t>(subpaths.size());
    path.subpaths = subpaths.data();
    // A size of 0 is the refusal, so a caller has to test for it before allocating.
    EXPECT_EQ(GPA_path_calc_bytes_used(&path), 0u);
    // Far too little room for the expanded path, so the copy has to refuse before it writes any of
    // it.
    std::byte small[64];
    EXPECT_EQ(GPA_path_deep_copy_prealloc(small, &path), nullptr);
}

TEST(PathTransformInPlace, MapsStartsWhollyAndOffsetsLinearly) {
    TestPath original;
    original.polygon({P(1, 1), P(5, 1), P(5, 3), P(1, 3)});
    original.add(P(2, 2), GPA_CUBICS, std::vector<GPA_Cubic>{{P(1, 0), P(2, 1), P(3, 3)}});
    GPA_Path& path = original.path(GPA_HINT_RECTANGLE | GPA_HINT_PIXEL_ALIGNED | GPA_HINT_CONVEX);
    const GGO_Xform m{2, 1, -1, 3, 10, 20};
    // The whole transform, translation included, applies to absolute points. The start (1,1) goes
    // to (11,24), while the offset (4,2) takes only the linear part and becomes (6,10). Their sum
    // is (17,34), which is also where the corner (5,3) goes.
    const auto mapped = [&](GGO_Point p) { return P(m.a * p.x + m.c * p.y + m.e, m.b * p.x + m.d * p.y + m.f); };
    GPA_path_transform_in_place(&path, &m);
    const GPA_Subpath& square = path.subpaths[0];
    EXPECT_TRUE(same(square.start, mapped(P(1, 1))));
    // points[1] belongs to the third corner, because the first corner is the start and has no
    // offset.
    EXPECT_TRUE(same(square.start + square.points[1], mapped(P(5, 3))));
    const GPA_Cubic& cubic = path.subpaths[1].cubics[0];
    EXPECT_TRUE(same(path.subpaths[1].start + cubic.end, mapped(P(5, 5))));
    EXPECT_TRUE(same(path.box, GPA_path_compute_box(&path)));
    // Convexity survives any linear map, but this one turns the sides away from the axes, so the
    // other two hints must go.
    EXPECT_EQ(path.flags, GPA_HINT_CONVEX);  // no longer upright or aligned; curves remain

    TestPath scaled;
    scaled.polygon({P(1, 1), P(5, 1), P(5, 3), P(1, 3)});
    GPA_Path& upright = scaled.path(GPA_HINT_RECTANGLE);
    const GGO_Xform stretch{2, 0, 0, 0.5, 1, 1};
    GPA_path_transform_in_place(&upright, &stretch);
    // The path was built with the rectangle hint alone; the transform adds the other two, as there
    // are only lines here. With curves, control points can reach beyond the outline and the box
    // need not be tight.
    EXPECT_EQ(upright.flags, GPA_HINT_RECTANGLE | GPA_HINT_ONLY_STRAIGHTS | GPA_HINT_TIGHT_BOX);
    EXPECT_TRUE(same(upright.box, GGO_Box{3, 1.5, 11, 2.5}));
    EXPECT_TRUE(GPA_path_is_rectangle(&upright));
}

TEST(ShapeDeepCopy, CopiesWhatTheShapeOwnsAndSharesTheRest) {
    TestPath stairs_and_lines;
    stairs_and_lines.add(P(0, 0), GPA_STAIRCASE, std::vector<GPA_Step>{{2, 2}, {2, 2}}, GPA_CLOSED, true);
    stairs_and_lines.lines(P(5, 5), {P(1, 0), P(1, 1)});
    GPA_Path& path = stairs_and_lines.path();
    const float dashes[] = {3, 1, 2};
    const GGO_IntBox boxes[] = {{0, 0, 4, 4}, {8, 8, 9, 9}, {-1, -1, 0, 0}};
    const GSH_Run runs[] = {{0, 3}, {1, 4}, {2, 5}};
    // Only the addresses of these two are compared, since the copy refers to the same font and
    // string as the source.
    const int font = 0, string = 0;

    std::vector<GSH_Shape> shapes(5);
    shapes[0].kind = GSH_PATH;
    shapes[1].kind = GSH_STROKED_PATH;
    shapes[1].stroke = {.flags = GPA_JOIN_ROUND, .dash_count = 3, .width = 2, .dashes = dashes};
    shapes[2].kind = GSH_RECTANGLES;
    shapes[2].rectangles = {3, boxes};
    shapes[3].kind = GSH_SCANLINES;
    shapes[3].scanlines = {.box = {0, 10, 5, 13}, .first_row = 10, .row_count = 3, .runs = runs};
    shapes[4].kind = GSH_STROKED_TEXT;
    shapes[4].stroke = {.dash_count = 1, .width = 1, .dashes = dashes};
    for (GSH_Shape& shape : shapes) {
        // Every kind gets a matrix other than the identity, so that one lost in the copy shows up
        // in the check of e and f.
        shape.matrix = {2, 0, 0, 2, 1, 1};
        GSH_ShapeHolder holder{};
        holder.shape = &shape;
        if (shape.kind == GSH_STROKED_TEXT) {
            holder.font = reinterpret_cast<const GFI_Font*>(&font);
        } else {
            holder.path = &path;
        }
        holder.string = &string;
        const size_t bytes = GSH_shape_calc_bytes_used(&holder);
        EXPECT_EQ(bytes % 8, 0u);
        auto memory = exact_buffer(bytes);
        GSH_ShapeHolder copy{};
        const GSH_Shape* made = GSH_shape_deep_copy_prealloc(memory.get(), &holder, &copy);
        ASSERT_EQ(made, copy.shape);
        // The shape comes first in the block, so the address of the block is also the address of
        // the shape.
        ASSERT_EQ(static_cast<void*>(memory.get()), made);
        EXPECT_EQ(made->kind, shape.kind);
        EXPECT_TRUE(same(P(made->matrix.e, made->matrix.f), P(1, 1)));
        EXPECT_EQ(copy.string, &string);
        switch (shape.kind) {
            case GSH_PATH:
            case GSH_STROKED_PATH:
                ASSERT_NE(copy.path, &path);
                EXPECT_EQ(test::outlines_of(*copy.path).size(), 2u);
                EXPECT_EQ(copy.path->subpaths[0].kind, GPA_LINES);
                // The stairs run (0,0), (0,2), (2,2), (2,4), (4,4) and close along the diagonal.
                // At y 1.5 they cover x from 0 to 1.5, so x = 1 is inside if the expansion kept
                // the shape.
                EXPECT_TRUE(GPA_does_path_paint_point(copy.path, P(1, 1.5)));
                break;
            case GSH_RECTANGLES:
                EXPECT_NE(made->rectangles.boxes, boxes);
                EXPECT_EQ(std::memcmp(made->rectangles.boxes, boxes, sizeof boxes), 0);
                break;
            case GSH_SCANLINES:
                EXPECT_NE(made->scanlines.runs, runs);
                EXPECT_EQ(std::memcmp(made->scanlines.runs, runs, sizeof runs), 0);
                break;
            case GSH_STROKED_TEXT: EXPECT_EQ(static_cast<const void*>(copy.font), &font); break;
        }
        if (shape.kind == GSH_STROKED_PATH || shape.kind == GSH_STROKED_TEXT) {
            // Stroked text shares its font but owns its dashes, just as a stroked path does. Only
            // dash_count entries are compared: three for the path, one for the text.
            EXPECT_NE(made->stroke.dashes, dashes);
            EXPECT_EQ(std::memcmp(made->stroke.dashes, dashes, shape.stroke.dash_count * sizeof(float)), 0);
        }
    }
}

TEST(PathBuilder, SplitsLongOutlinesAndKeepsShortOnes) {
    test::TestAllocator allocator;
    revorav::PathBuilder builder(&allocator);
    builder.move_to(P(0, 0));
    // One outline of 70000 lines is more than a subpath can count, so the builder has to split it.
    // The alternating y makes each point differ from its neighbours in both coordinates.
    for (int i = 1; i <= 70000; ++i) builder.line_to(P(i, i % 2));
    builder.end_outline(GPA_OPEN);
    builder.move_to(P(-5, -5));  // a dot
    builder.end_outline(GPA_OPEN);
    builder.move_to(P(3, 3));
    // This outline is not ended explicitly; finish() ends it, and it comes out closed.
    builder.line_to(P(4, 3));
    ASSERT_EQ(builder.result(), GPA_OK);
    GPA_Path* path = builder.finish();
    ASSERT_NE(path, nullptr);
    ASSERT_EQ(path->subpath_count, 4);
    EXPECT_EQ(path->subpaths[0].count, GPA_MAX_SEGMENTS);
    EXPECT_EQ(path->subpaths[0].closing, GPA_CONTINUES);
    EXPECT_EQ(path->subpaths[1].count, 70000 - GPA_MAX_SEGMENTS);
    EXPECT_EQ(path->subpaths[1].closing, GPA_OPEN);
    // The second piece starts at the last point of the first, whose x is GPA_MAX_SEGMENTS. The
    // limit is odd, hence the y of 1.
    EXPECT_TRUE(same(path->subpaths[1].start, P(GPA_MAX_SEGMENTS, 1)));
    EXPECT_EQ(path->subpaths[2].count, 0);
    EXPECT_EQ(path->subpaths[3].closing, GPA_CLOSED);
    EXPECT_EQ(path->flags, GPA_HINT_ONLY_STRAIGHTS | GPA_HINT_TIGHT_BOX);
    EXPECT_TRUE(same(path->box, GGO_Box{-5, -5, 70000, 3}));
    // Held by value, because the vector it is taken from is gone at the end of this statement.
    const auto outline = test::outlines_of(*path)[0];
    // The start and 70000 lines make 70001 points, and the joint between the two pieces is held
    // twice.
    EXPECT_EQ(outline.size(), 70002u);
    EXPECT_TRUE(same(outline.back(), P(70000, 0)));
    // The finished path belongs to the caller and goes back to the allocator that the builder was
    // given.
    GMM_free(&allocator, path);

    builder.clear();
    EXPECT_TRUE(builder.empty());
    // Each move_to counts as an outline even when no line follows, so this loop reaches the limit
    // exactly and the next call goes one over.
    for (int i = 0; i < GPA_MAX_SUBPATHS; ++i) builder.move_to(P(i, 0));
    EXPECT_EQ(builder.result(), GPA_OK);
    builder.move_to(P(0, 1));
    EXPECT_EQ(builder.result(), GPA_TOO_COMPLEX);
    // Once the limit has been passed there is no partial path, and so nothing to free.
    EXPECT_EQ(builder.finish(), nullptr);
}

}  // namespace

namespace {

// Paths whose counts promise records that are not there are read by nobody: each call gives its answer for no path.
TEST(PathWithoutRecords, GetsTheAnswerForNoPath) {
    GPA_Subpath five_points{};
    five_points.kind = GPA_LINES;
    // The pointer stays null from the initialisation, so the count of 5 has no points behind it.
    five_points.count = 5;
    GPA_Path no_subpaths{};
    no_subpaths.subpath_count = 1;
    GPA_Path no_points{};
    no_points.subpath_count = 1;
    no_points.subpaths = &five_points;
    GMM_Inst* allocator = nullptr;
    // The cast gives all three entries the same type; a bare nullptr among pointers would not let
    // the list deduce one.
    for (GPA_Path* path : {static_cast<GPA_Path*>(nullptr), &no_subpaths, &no_points}) {
        const GGO_Box box = GPA_path_compute_box(path);
        EXPECT_FALSE(box.x0 <= box.x1 && box.y0 <= box.y1);
        EXPECT_FALSE(GPA_path_is_rectangle(path));
        GGO_Box inner{};
        EXPECT_FALSE(GPA_path_is_convex_polygon(path, &inner));
        EXPECT_FALSE(GPA_does_path_paint_point(path, {0, 0}));
        EXPECT_EQ(GPA_path_calc_bytes_used(path), 0u);
        alignas(8) uint8_t memory[256];
        EXPECT_EQ(GPA_path_deep_copy_prealloc(memory, path), nullptr);
        const GGO_Xform identity{1, 0, 0, 1, 0, 0};
        GPA_path_transform_in_place(path, &identity);
        // Starts out non-null, so the check below shows that a failing flatten clears its output
        // instead of leaving the old pointer there.
        GPA_Path* flat = reinterpret_cast<GPA_Path*>(memory);
        EXPECT_EQ(GPA_path_flatten(nullptr, path, &flat, allocator, 0.5f), GPA_INVALID);
        EXPECT_EQ(flat, nullptr);
        const GPA_StrokeParams stroke{0, 0, 1, 10, 0, nullptr};
        const GGO_Box stroked = GSH_stroked_path_bbox(path, &stroke);
        EXPECT_FALSE(stroked.x0 <= stroked.x1);
    }
}

}  // namespace

/*
 * Tests GPA_path_flatten, which turns a path of curves, lines and staircases into one of lines
 * only, under an optional transform. Accuracy is judged against curves evaluated here from their
 * formulas: curves_of rebuilds them, hausdorff samples them and measures the gap to the flattened
 * lines. Further tests cover structure, outlines too long for one subpath, refused input and
 * failing allocations. FlatPath holds a result together with the allocator that must free it.
 */
#include <gtest/gtest.h>
#include <revorav/path.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

#include "revorav/path_fixtures.h"
#include "support/test_allocator.h"

namespace {

using test::TestPath;

constexpr float kFlatness = 0.8f;

constexpr GGO_Point P(double x, double y) {
    return {x, y};
}

// A null transform stands for the identity, as it does in the calls to GPA_path_flatten.
GGO_Point map(const GGO_Xform* m, GGO_Point p) {
    if (!m) return p;
    return {m->a * p.x + m->c * p.y + m->e, m->b * p.x + m->d * p.y + m->f};
}

// The weights need not add up to 1, so the curve formulas can be built by nesting partial sums.
GGO_Point mix(GGO_Point p, double s, GGO_Point q, double t) {
    return {p.x * s + q.x * t, p.y * s + q.y * t};
}

// A curve in path space as a function of its parameter, from the absolute points of a segment.
using Curve = std::function<GGO_Point(double)>;

std::vector<Curve> curves_of(const GPA_Subpath& s) {
    std::vector<Curve> curves;
    // Stored points are offsets from the start of the subpath, not from the previous point, so the
    // same base serves all its segments.
    const auto at = [&](GGO_Point offset) { return P(s.start.x + offset.x, s.start.y + offset.y); };
    GGO_Point from = s.start;
    for (uint32_t i = 0; i < s.count; ++i) {
        if (s.kind == GPA_CUBICS) {
            const GGO_Point p0 = from, p1 = at(s.cubics[i].control1), p2 = at(s.cubics[i].control2),
                            p3 = at(s.cubics[i].end);
            // Captured by value: the curve is evaluated after this loop has ended and its points
            // are gone.
            curves.push_back([=](double t) {
                const double u = 1 - t;
                return mix(mix(p0, u * u * u, p1, 3 * u * u * t), 1, mix(p2, 3 * u * t * t, p3, t * t * t), 1);
            });
            from = p3;
        } else if (s.kind == GPA_QUADRATICS) {
            const GGO_Point p0 = from, p1 = at(s.quadratics[i].control), p2 = at(s.quadratics[i].end);
            curves.push_back([=](double t) {
                const double u = 1 - t;
                return mix(mix(p0, u * u, p1, 2 * u * t), 1, p2, t * t);
            });
            from = p2;
        } else if (s.kind == GPA_CONICS) {
            const GGO_Point p0 = from, p1 = at(s.conics[i].control), p2 = at(s.conics[i].end);
            const double w = s.conics[i].weight;
            curves.push_back([=](double t) {
                // The weighted terms are divided by their sum, which stays positive for w >= 0
                // because u and t are not both 0. With w 1 the sum is 1 and this is the plain
                // quadratic; with w 0 the control point drops out and the curve is the chord.
                const double u = 1 - t, a = u * u, b = 2 * w * u * t, c = t * t, sum = a + b + c;
                return mix(mix(p0, a / sum, p1, b / sum), 1, p2, c / sum);
            });
            from = p2;
        }
    }
    return curves;
}

double distance_to_polyline(GGO_Point p, const std::vector<GGO_Point>& line) {
    // With fewer than two points there is no segment and the distance stays infinite, so a result
    // without lines fails the accuracy check instead of passing it.
    double best = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i + 1 < line.size(); ++i)
        best = std::min(best, test::distance_to_segment(p, line[i], line[i + 1]));
    return best;
}

// Both ways: every dense sample of the true curve lies near the lines, and every vertex of the lines lies near the
// dense samples.
double hausdorff(const GPA_Path& input, const GGO_Xform* transform, const GPA_Path& flat) {
    std::vector<GGO_Point> dense;
    for (uint32_t i = 0; i < input.subpath_count; ++i) {
        for (const Curve& curve : curves_of(input.subpaths[i])) {
            // Samples are mapped before measuring, because the flatness applies after the
            // transform. Both ends, k 0 and k 4000, are included.
            for (int k = 0; k <= 4000; ++k) dense.push_back(map(transform, curve(k / 4000.0)));
        }
    }
    std::vector<GGO_Point> lines;
    for (const auto& outline : test::outlines_of(flat)) lines.insert(lines.end(), outline.begin(), outline.end());
    double worst = 0;
    // This direction finds parts of the curve that the lines miss; the next one finds vertices
    // that stray from the curve.
    for (GGO_Point p : dense) worst = std::max(worst, distance_to_polyline(p, lines));
    for (GGO_Point p : lines) worst = std::max(worst, distance_to_polyline(p, dense));
    return worst;
}

// The path is freed with the allocator that made it. flatten overwrites the pointer, so use one
// object per call, or the earlier path can no longer be freed.
struct FlatPath {
    test::TestAllocator allocator;
    GPA_Path* path = nullptr;
    ~FlatPath() { GMM_free(&allocator, path); }
    GPA_Result flatten(const GGO_Xform* transform, const GPA_Path& input, float flatness = kFlatness) {
        return GPA_path_flatten(transform, &input, &path, &allocator, flatness);
    }
};

TEST(Flatten, CurvesStayWithinTheFlatness) {
    // The cosine of 45 degrees, the weight that makes a conic with a right-angled corner an exact
    // quarter circle.
    const double half_root = std::numbers::sqrt2 / 2;
    const GGO_Xform skewed{10, 2, 3, 8, 5, 5};
    const GGO_Xform turned{0.6, 0.8, -0.8, 0.6, -40, 300};
    const GGO_Xform squashed{3, 0, 0, 0.05, 0, 0};
    struct Case {
        const char* name;
        TestPath path;
        // Held by pointer, so the transforms above must outlive the cases.
        const GGO_Xform* transform;
    };
    std::vector<Case> cases;
    const auto add = [&](const char* name, const GGO_Xform* transform, auto build) {
        TestPath path;
        build(path);
        cases.push_back({name, std::move(path), transform});
    };
    add("s-bend", nullptr, [](TestPath& p) {
        p.add(P(0, 0), GPA_CUBICS, std::vector<GPA_Cubic>{{P(100, 0), P(0, 100), P(100, 100)}});
    });
    add("loop", nullptr, [](TestPath& p) {
        p.add(P(10, 10), GPA_CUBICS, std::vector<GPA_Cubic>{{P(300, 200), P(-100, 200), P(200, 0)}});
    });
    add("cubics skewed", &skewed, [](TestPath& p) {
        p.add(P(1, 2), GPA_CUBICS,
              std::vector<GPA_Cubic>{{P(10, 0), P(10, 10), P(0, 10)}, {P(-5, 20), P(20, 20), P(3, -4)}});
    });
    add("cusp", &turned, [](TestPath& p) {
        p.add(P(0, 0), GPA_CUBICS, std::vector<GPA_Cubic>{{P(300, 300), P(0, 300), P(300, 0)}});
    });
    add("quadratics", &turned, [](TestPath& p) {
        p.add(P(0, 0), GPA_QUADRATICS, std::vector<GPA_Quadratic>{{P(50, 100), P(100, 0)}, {P(400, -300), P(0, 0)}});
    });
    add("circle of conics", nullptr, [&](TestPath& p) {
        const double r = 200;
        // The offsets are taken from (r, 0), so control (0, r) is the corner (200, 200) and end
        // (-r, r) is the top of the circle at (0, 200). The last end, (0, 0), is the start again.
        p.add(P(r, 0), GPA_CONICS,
              std::vector<GPA_Conic>{{P(0, r), P(-r, r), half_root},
                                     {P(-2 * r, r), P(-2 * r, 0), half_root},
                                     {P(-2 * r, -r), P(-r, -r), half_root},
                                     {P(0, -r), P(0, 0), half_root}});
    });
    add("conic weights", &squashed, [](TestPath& p) {
        // The weights run from the straight chord at 0, through the parabola at 1, to 1e300, where
        // the curve all but follows the control polygon and nearly all its parameter range sits at
        // the corner.
        for (double w : {0.0, 0.05, 0.3, 1.0, 5.0, 1e6, 1e300}) {
            p.add(P(0, 0), GPA_CONICS, std::vector<GPA_Conic>{{P(500, 9000), P(100, 0), w}}, GPA_OPEN);
        }
    });
    add("conic bulging past its ends", nullptr, [](TestPath& p) {
        // The first conic has ends at x 0 and 10, but at t 0.5 the terms are 0.25, 1.5 and 0.25,
        // so x is (-450 + 2.5) / 2 = -223.75. Judging by the chord alone would miss such a bulge.
        p.add(P(0, 0), GPA_CONICS,
              std::vector<GPA_Conic>{
                  {P(-300, 40), P(10, 0), 3}, {P(400, -60), P(20, 0), 0.9}, {P(-1000, 0.001), P(30, 0), 2}});
    });
    // The whole shape is smaller than the flatness, yet it must still leave a line, as the
    // distance would otherwise be infinite.
    add("tiny", nullptr, [](TestPath& p) {
        p.add(P(5, 5), GPA_CUBICS, std::vector<GPA_Cubic>{{P(0.1, 0), P(0.1, 0.1), P(0, 0.1)}});
    });
    for (Case& c : cases) {
        FlatPath flat;
        const GPA_Path& input = c.path.path();
        ASSERT_EQ(flat.flatten(c.transform, input), GPA_OK) << c.name;
        EXPECT_LE(hausdorff(input, c.transform, *flat.path), kFlatness) << c.name;
    }
}

TEST(Flatten, FinerFlatnessTakesMoreLines) {
    TestPath path;
    path.add(P(0, 0), GPA_CUBICS, std::vector<GPA_Cubic>{{P(100, 0), P(0, 100), P(100, 100)}});
    size_t previous = 0;
    for (float flatness : {4.0f, 0.8f, 0.1f, 0.01f}) {
        FlatPath flat;
        ASSERT_EQ(flat.flatten(nullptr, path.path(), flatness), GPA_OK);
        EXPECT_LE(hausdorff(path.path(), nullptr, *flat.path), flatness);
        // Starts against 0, so even the coarsest setting has to give a line, and each finer one
        // strictly more.
        EXPECT_GT(flat.path->subpaths[0].count, previous);
        previous = flat.path->subpaths[0].count;
    }
}

TEST(Flatten, KeepsOutlinesClosingsAndPlacement) {
    TestPath input;
    input.polygon({P(0, 0), P(10, 0), P(10, 10)}, GPA_OPEN);
    input.add(P(20, 20), GPA_QUADRATICS, std::vector<GPA_Quadratic>{{P(5, 10), P(10, 0)}}, GPA_CONTINUES);
    // The final true makes the vertical move come first. From (40, 20), step {3, 2} goes up 3 and
    // across 2, and {1, -4} goes up 1 and back 4, which gives the five corners listed below.
    input.add(P(40, 20), GPA_STAIRCASE, std::vector<GPA_Step>{{3, 2}, {1, -4}}, GPA_CLOSED, true);
    // A start without points: it must survive as a subpath of its own with count 0.
    input.lines(P(-3, -3), {});
    GPA_Path& path = input.path();
    path.has_placement = true;
    path.placement = GPA_PLACE_CENTRES_ALWAYS;
    const GGO_Xform m{2, 0.5, -1, 3, 7, -7};
    FlatPath flat;
    ASSERT_EQ(flat.flatten(&m, path), GPA_OK);
    const GPA_Path& out = *flat.path;
    EXPECT_EQ(out.flags, GPA_HINT_ONLY_STRAIGHTS | GPA_HINT_TIGHT_BOX);
    EXPECT_TRUE(out.has_placement);
    EXPECT_EQ(out.placement, GPA_PLACE_CENTRES_ALWAYS);
    ASSERT_EQ(out.subpath_count, 4);
    const uint8_t closings[] = {GPA_OPEN, GPA_CONTINUES, GPA_CLOSED, GPA_CLOSED};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(out.subpaths[i].kind, GPA_LINES);
        EXPECT_EQ(out.subpaths[i].closing, closings[i]);
    }
    // Starts take the whole transform and offsets its linear part, exactly as a reader recombines them.
    const auto polygon = test::vertices_of(out.subpaths[0]);
    ASSERT_EQ(polygon.size(), 3u);
    // The start (0, 0) maps to (7, -7) and the offset (10, 10) to (10, 35), together (17, 28).
    // Adding e and f to the offsets as well would count the translation twice.
    EXPECT_DOUBLE_EQ(polygon[2].x, map(&m, P(10, 10)).x);
    EXPECT_DOUBLE_EQ(polygon[2].y, map(&m, P(10, 10)).y);
    const auto stairs = test::vertices_of(out.subpaths[2]);
    const GGO_Point corners[] = {P(40, 20), P(40, 23), P(42, 23), P(42, 24), P(38, 24)};
    ASSERT_EQ(stairs.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_DOUBLE_EQ(stairs[i].x, map(&m, corners[i]).x) << i;
        EXPECT_DOUBLE_EQ(stairs[i].y, map(&m, corners[i]).y) << i;
    }
    EXPECT_EQ(out.subpaths[3].count, 0);
    // The box is the hull of the points, no wider.
    GGO_Box hull{1, 1, -1, -1};
    for (const auto& outline : test::outlines_of(out)) {
        for (GGO_Point p : outline) {
            hull = hull.x1 < hull.x0 ? GGO_Box{p.x, p.y, p.x, p.y}
                                     : GGO_Box{std::min(hull.x0, p.x), std::min(hull.y0, p.y), std::max(hull.x1, p.x),
                                               std::max(hull.y1, p.y)};
        }
    }
    EXPECT_EQ(out.box.x0, hull.x0);
    EXPECT_EQ(out.box.y0, hull.y0);
    EXPECT_EQ(out.box.x1, hull.x1);
    EXPECT_EQ(out.box.y1, hull.y1);
}

TEST(Flatten, LongOutlineContinuesOverSubpathsAndStaysWhole) {
    // A circle so large that its lines fill more than one subpath.
    const double r = 1e9;
    const int arcs = 1000;
    const double step = 2 * std::numbers::pi / arcs;
    // The usual handle length for a cubic that follows a circular arc of this angle, measured
    // along the tangent.
    const double handle = 4.0 / 3 * std::tan(step / 4) * r;
    std::vector<GPA_Cubic> cubics;
    const GGO_Point start{r, 0};
    // Takes the point of the circle at this angle, moves it along the tangent by `along`, and
    // makes it relative to the start. A negative value reaches backwards, as the second control
    // needs.
    const auto offset = [&](double angle, double along) {
        return P(r * std::cos(angle) - along * std::sin(angle) - start.x,
                 r * std::sin(angle) + along * std::cos(angle) - start.y);
    };
    for (int i = 0; i < arcs; ++i) {
        const double from = i * step, to = (i + 1) * step;
        // The last end is written as exactly (0, 0), because the sine and cosine of a full turn
        // would miss the start by a rounding error.
        cubics.push_back({offset(from, handle), offset(to, -handle), i + 1 == arcs ? P(0, 0) : offset(to, 0)});
    }
    TestPath input;
    input.add(start, GPA_CUBICS, cubics);
    FlatPath flat;
    ASSERT_EQ(flat.flatten(nullptr, input.path()), GPA_OK);
    const GPA_Path& out = *flat.path;
    ASSERT_GE(out.subpath_count, 2);
    size_t lines = 0;
    for (uint32_t i = 0; i < out.subpath_count; ++i) {
        lines += out.subpaths[i].count;
        const bool last = i + 1 == out.subpath_count;
        EXPECT_EQ(out.subpaths[i].closing, last ? GPA_CLOSED : GPA_CONTINUES);
        if (!last) {
            // A subpath may only hand over to the next once it is full.
            EXPECT_EQ(out.subpaths[i].count, GPA_MAX_SEGMENTS);
        }
    }
    // A chord over angle s dips r * s * s / 8 below the circle. For 0.8 at this radius s is about
    // 8e-5, and a full turn then takes some 78500 lines.
    EXPECT_GT(lines, 70000u);

    const auto outlines = test::outlines_of(out);
    ASSERT_EQ(outlines.size(), 1u);
    const auto& ring = outlines[0];
    for (size_t i = 0; i < ring.size(); ++i) {
        const GGO_Point p = ring[i], q = ring[(i + 1) % ring.size()];
        ASSERT_LE(std::fabs(std::hypot(p.x, p.y) - r), 1e-3) << i;  // the vertices lie on the circle
        // The middle of a chord is its nearest point to the centre, so checking it there bounds
        // the whole line. The remainder joins the last vertex back to the first.
        ASSERT_GE(std::hypot((p.x + q.x) / 2, (p.y + q.y) / 2), r - kFlatness) << i;
    }
    // Filled, it is the whole disc: no piece closes on its own.
    for (GGO_Point inside : {P(0, 0), P(r - 1, 0), P(0, -(r - 1)), P(-0.7 * r, 0.7 * r)}) {
        EXPECT_TRUE(GPA_does_path_paint_point(&out, inside));
    }
    EXPECT_FALSE(GPA_does_path_paint_point(&out, P(0, r + 1)));
}

TEST(Flatten, RefusesBadNumbersAndLosesNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const GGO_Xform bad_transform{1, 0, 0, 1, inf, 0};
    // Each number is finite, but 1e300 * 1e10 is beyond the range of a double, so the result has
    // to be checked after mapping as well as before.
    const GGO_Xform overflowing{1e300, 0, 0, 1e300, 0, 0};
    struct Case {
        const char* name;
        TestPath path;
        const GGO_Xform* transform;
        float flatness;
        GPA_Result result;
    };
    std::vector<Case> cases;
    const auto add = [&](const char* name, GPA_Result result, auto build, const GGO_Xform* transform = nullptr,
                         float flatness = kFlatness) {
        TestPath path;
        build(path);
        cases.push_back({name, std::move(path), transform, flatness, result});
    };
    const auto square = [](TestPath& p) { p.polygon({P(0, 0), P(1, 0), P(1, 1), P(0, 1)}); };
    add("nan point", GPA_INVALID, [&](TestPath& p) { p.lines(P(0, 0), {P(1, 1), P(nan, 2)}); });
    add("infinite start", GPA_INVALID, [&](TestPath& p) { p.lines(P(inf, 0), {P(1, 1)}); });
    add("nan control", GPA_INVALID, [&](TestPath& p) {
        p.add(P(0, 0), GPA_CUBICS, std::vector<GPA_Cubic>{{P(1, nan), P(2, 2), P(3, 0)}});
    });
    add("negative weight", GPA_INVALID, [](TestPath& p) {
        p.add(P(0, 0), GPA_CONICS, std::vector<GPA_Conic>{{P(1, 1), P(2, 0), -1}});
    });
    add("infinite weight", GPA_INVALID, [&](TestPath& p) {
        p.add(P(0, 0), GPA_CONICS, std::vector<GPA_Conic>{{P(1, 1), P(2, 0), inf}});
    });
    add("unknown kind", GPA_INVALID, [](TestPath& p) { p.add(P(0, 0), 7, std::vector<GGO_Point>{P(1, 1)}); });
    add("unknown closing", GPA_INVALID, [](TestPath& p) { p.lines(P(0, 0), {P(1, 1)}, 5); });
    add("infinite transform", GPA_INVALID, square, &bad_transform);
    add(
        "overflow on the device", GPA_INVALID, [](TestPath& p) { p.lines(P(1e10, 0), {P(1, 1)}); }, &overflowing);
    add("no flatness", GPA_INVALID, square, nullptr, 0);
    add("nan flatness", GPA_INVALID, square, nullptr, std::numeric_limits<float>::quiet_NaN());
    // These numbers are finite and so not invalid; what is refused is the number of lines they
    // would need.
    add("far beyond any page", GPA_TOO_COMPLEX, [](TestPath& p) {
        p.add(P(0, 0), GPA_CUBICS, std::vector<GPA_Cubic>{{P(1e200, 0), P(-1e200, 1e200), P(1, 0)}});
    });
    add("conic far beyond any page", GPA_TOO_COMPLEX, [](TestPath& p) {
        p.add(P(0, 0), GPA_CONICS, std::vector<GPA_Conic>{{P(1e200, 1e200), P(1, 0), 1}});
    });
    // Cut into n equal parts, this quadratic strays 5000 / n^2 from its chords, so a flatness of
    // 1e-9 would take over two million lines.
    add(
        "too fine", GPA_TOO_COMPLEX,
        [](TestPath& p) {
            p.add(P(0, 0), GPA_QUADRATICS, std::vector<GPA_Quadratic>{{P(1e4, 1e4), P(2e4, 0)}});
        },
        nullptr, 1e-9f);
    for (Case& c : cases) {
        test::TestAllocator allocator;
        // Starts out non-null, so the check below passes only if the failing call itself sets the
        // pointer to null.
        GPA_Path* flat = reinterpret_cast<GPA_Path*>(&allocator);
        EXPECT_EQ(GPA_path_flatten(c.transform, &c.path.path(), &flat, &allocator, c.flatness), c.result) << c.name;
        EXPECT_EQ(flat, nullptr) << c.name;
        EXPECT_EQ(allocator.live_allocations(), 0u) << c.name;
    }
}

TEST(Flatten, EveryFailedAllocationFailsCleanly) {
    TestPath input;
    std::vector<GPA_Cubic> cubics;
    // The ends advance by 10 from the common start while the controls swing 50 to either side, so
    // each cubic needs several lines and the output has to grow.
    for (int i = 0; i < 40; ++i) cubics.push_back({P(i * 10 + 3, 50), P(i * 10 + 7, -50), P(i * 10 + 10, 0)});
    input.add(P(0, 0), GPA_CUBICS, cubics, GPA_OPEN);
    input.add(P(0, 100), GPA_CONICS, std::vector<GPA_Conic>{{P(100, 100), P(200, 0), 2}});
    input.lines(P(5, 5), {P(1, 1)});
    const GGO_Xform m{2, 0, 0, 2, 0, 0};

    FlatPath reference;
    ASSERT_EQ(reference.flatten(&m, input.path()), GPA_OK);
    const size_t bytes = GPA_path_calc_bytes_used(reference.path);

    // Makes request n fail, for n from 0 upwards, until a run finishes without reaching the
    // failing request. That run must match the reference in size, counts and point bytes, and it
    // ends the loop.
    for (size_t n = 0;; ++n) {
        test::TestAllocator allocator;
        allocator.fail_request(n);
        GPA_Path* flat = nullptr;
        const GPA_Result result = GPA_path_flatten(&m, &input.path(), &flat, &allocator, kFlatness);
        if (!allocator.has_failed()) {
            ASSERT_EQ(result, GPA_OK);
            ASSERT_EQ(GPA_path_calc_bytes_used(flat), bytes);
            EXPECT_EQ(flat->subpath_count, reference.path->subpath_count);
            for (uint32_t i = 0; i < flat->subpath_count; ++i) {
                ASSERT_EQ(flat->subpaths[i].count, reference.path->subpaths[i].count);
                EXPECT_EQ(std::memcmp(flat->subpaths[i].points, reference.path->subpaths[i].points,
                                      flat->subpaths[i].count * sizeof(GGO_Point)),
                          0);
            }
            GMM_free(&allocator, flat);
            // The runs for n 0, 1 and 2 must all have failed, which shows that at least three
            // separate requests were put to the test.
            EXPECT_GT(n, 2u);
            break;
        }
        EXPECT_EQ(result, GPA_NO_MEMORY) << n;
        EXPECT_EQ(flat, nullptr) << n;
        // Whatever was allocated before the failing request must have been given back.
        EXPECT_EQ(allocator.live_allocations(), 0u) << n;
    }
}

}  // namespace

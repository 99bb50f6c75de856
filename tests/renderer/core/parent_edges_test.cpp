#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "display_list/segment_codec.h"
#include "renderer/core/edge_tracking.h"
#include "test_page.h"
#include "tracking_fixture.h"

namespace {

using test::encode;
using test::Step;

struct PixelRun {
    int32_t left, right;
    bool operator==(const PixelRun&) const = default;
};

int64_t floor_div(int64_t a, int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

// The run a thin line of rotation 0 touches on line r, from its points directly: the line's x where it enters the
// band (floor rule), its vertices in the band (floor rule) and its x where it leaves (boundary rule), with a 45
// degree slope taken one sixteenth steeper.
std::optional<PixelRun> expected_run(int32_t x, int32_t y, const std::vector<Step>& steps, int32_t r) {
    const int64_t top = 16 * int64_t{r}, bottom = top + 16;
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    auto floor_rule = [&](int64_t n, int64_t d) {
        const int64_t f = floor_div(n, 16 * d);
        lo = std::min(lo, f);
        hi = std::max(hi, f + 1);
    };
    auto boundary_rule = [&](int64_t n, int64_t d) {
        const int64_t f = floor_div(n, 16 * d);
        lo = std::min(lo, f);
        hi = std::max(hi, n % (16 * d) == 0 ? f : f + 1);
    };
    int64_t x0 = x, y0 = y;
    if (y0 >= top && y0 < bottom) floor_rule(x0, 1);
    for (const Step& s : steps) {
        const int64_t y1 = y0 + s.dy, x1 = x0 + s.dx;
        const int64_t slope = s.dx == s.dy ? s.dx + 1 : s.dx;
        if (s.dy > 0) {
            // x at a line l of the segment: x0 + slope (l - y0) / dy.
            if (y0 < top && top < y1) floor_rule(x0 * s.dy + slope * (top - y0), s.dy);
            if (y0 < bottom && bottom <= y1) boundary_rule(x0 * s.dy + slope * (bottom - y0), s.dy);
        }
        if (y1 >= top && y1 < bottom) floor_rule(x1, 1);
        x0 = x1;
        y0 = y1;
    }
    if (lo == INT64_MAX) return std::nullopt;
    return PixelRun{int32_t(lo), int32_t(hi)};
}

// The same for any rotation, from the rules of each: which side of a band boundary its rows take, how the band's top
// point, its vertices and its bottom point widen the run, and which 45 degree slope is nudged, and which way.
std::optional<PixelRun> expected_rotated_run(uint8_t orientation, int32_t x, int32_t y, const std::vector<Step>& steps,
                                             int32_t r) {
    enum Rule { floor_rule, ceiling_rule, boundary_rule };
    struct Rotation {
        bool row_bottom;  // the band of row r is (16r, 16r + 16], else [16r, 16r + 16)
        Rule top, vertex, bottom;
        int32_t nudge, nudged_sign;  // slope + nudge when dx = nudged_sign * dy
    };
    constexpr Rotation kRotations[4] = {
        {false, floor_rule, floor_rule, boundary_rule, 1, 1},
        {false, ceiling_rule, ceiling_rule, boundary_rule, 1, -1},
        {true, boundary_rule, ceiling_rule, ceiling_rule, -1, 1},
        {true, boundary_rule, floor_rule, floor_rule, -1, -1},
    };
    const Rotation& rot = kRotations[orientation];
    // The edge is filed on the line above its first point and first computed on that point's line.
    const int64_t first_row = y >> 4;
    if (r < first_row) return std::nullopt;
    const int64_t top = 16 * int64_t{r}, bottom = top + 16;
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    // The point n / d sixteenths of a pixel.
    auto widen = [&](Rule rule, int64_t n, int64_t d) {
        const int64_t f = floor_div(n, 16 * d);
        const bool exact = n % (16 * d) == 0;
        const int64_t c = exact ? f : f + 1;
        switch (rule) {
            case floor_rule: lo = std::min(lo, f), hi = std::max(hi, f + 1); break;
            case ceiling_rule: lo = std::min(lo, c - 1), hi = std::max(hi, c); break;
            case boundary_rule: lo = std::min(lo, f), hi = std::max(hi, c); break;
        }
    };
    // The first row also takes the points on its top line, which a later row leaves to the row above.
    const bool opens = r == first_row;
    auto in_band = [&](int64_t v) {
        return rot.row_bottom ? (opens ? top <= v : top < v) && v <= bottom : top <= v && v < bottom;
    };
    int64_t x0 = x, y0 = y;
    if (in_band(y0)) widen(rot.vertex, x0, 1);
    for (const Step& s : steps) {
        const int64_t y1 = y0 + s.dy, x1 = x0 + s.dx;
        const int64_t slope = s.dx == rot.nudged_sign * s.dy ? s.dx + rot.nudge : s.dx;
        if (s.dy > 0) {
            auto at = [&](int64_t l) { return x0 * s.dy + slope * (l - y0); };
            // The band's top is met inside the segment, or where it leaves a vertex of the band above.
            if (rot.row_bottom ? (y0 <= top && top < y1) : (y0 < top && top < y1)) widen(rot.top, at(top), s.dy);
            // A segment that ends on the bottom line of a band that holds it ends at its vertex, taken as it is.
            if (y0 < bottom && (rot.row_bottom ? bottom < y1 : bottom <= y1)) widen(rot.bottom, at(bottom), s.dy);
        }
        if (in_band(y1)) widen(rot.vertex, x1, 1);
        x0 = x1;
        y0 = y1;
    }
    if (lo == INT64_MAX) return std::nullopt;
    return PixelRun{int32_t(lo), int32_t(hi)};
}

struct Tracked : test::TrackedBand {
    std::optional<PixelRun> run() {
        SOET_EdgeTrackingInfo& t = *instance->tracking;
        SOET_Edge* first = velk::ael_first(t);
        if (!first || first->skip) return std::nullopt;
        SOET_Edge* second = velk::ael_next(t, first);
        EXPECT_NE(second, nullptr);
        EXPECT_NE(first->kind == SOET_Kind::ps_right, true);
        return PixelRun{first->x, second ? second->x : first->x};
    }

    bool next_line() {
        bool ok = SOET_do_batch_update(instance);
        ++instance->current_line;
        if (--instance->lines_to_next_start <= 0) {
            ok = SOET_load_active_edges(instance, instance->current_line, instance->tracking->ael->edge_count == 0) &&
                 ok;
        }
        return ok;
    }
};

struct Parent {
    test::TestPage page{120, 50};
    VELK_EdgeTypePaletteEntry palette{};
    VELK_EdgeEntry entry{};
    VELK_ScanlineEdgeList start{};
    std::vector<uint8_t> data;

    // A polyline whose first point is (x, y); it is filed on the line above that point.
    Parent(velk::EdgeFamily family, uint8_t orientation, int32_t x, int32_t y, const std::vector<Step>& steps) {
        data = encode(steps);
        palette.family = family;
        palette.orientation = orientation;
        entry.key = x;
        entry.palette = &palette;
        entry.levels = &page.level(1).head;
        entry.subpixel_y = uint8_t(y & 15);
        entry.type = velk::EdgeType::segments;
        entry.segments = {data.data(), 0, 0};
        start.key = (y >> 4) - 1;
        start.edges.links[0] = &entry;
        page.finish().start_lists[0].links[0] = &start;
    }

    // The runs of lines first_line to 49, loaded from that line on.
    std::vector<std::optional<PixelRun>> runs(int32_t first_line) {
        Tracked tracked;
        EXPECT_TRUE(tracked.start(page.list(), first_line, 50)) << tracked.errors.text;
        std::vector<std::optional<PixelRun>> result;
        for (int32_t r = first_line; r < 50; ++r) {
            result.push_back(tracked.run());
            EXPECT_TRUE(tracked.next_line());
        }
        return result;
    }
};

std::vector<Step> random_steps(std::mt19937& random) {
    std::vector<Step> steps;
    for (int i = 0, n = 1 + random() % 5; i < n; ++i) {
        const int32_t dy = random() % 4 == 0 ? 0 : (random() % 3 == 0 ? 16 * (1 + random() % 6) : random() % 60);
        int32_t dx = random() % 4 == 0 ? 0 : int32_t(random() % 400) - 200;
        if (random() % 5 == 0) dx = random() % 2 ? dy : -dy;  // 45 degrees
        steps.push_back({dy, dx});
    }
    return steps;
}

TEST(ParentEdges, ThinLinesTouchTheRunsTheirPointsGive) {
    std::mt19937 random(3);
    for (int trial = 0; trial < 200; ++trial) {
        const std::vector<Step> steps = random_steps(random);
        const int32_t x = 200 + int32_t(random() % 800);
        const int32_t y = 16 + int32_t(random() % 300);
        for (velk::EdgeFamily family : {velk::EdgeFamily::thin_line, velk::EdgeFamily::parent}) {
            Parent parent(family, 0, x, y, steps);
            const auto runs = parent.runs(0);
            for (int32_t r = 0; r < 50; ++r) {
                ASSERT_EQ(runs[r], expected_run(x, y, steps, r)) << "trial " << trial << " line " << r;
            }
        }
    }
}

TEST(ParentEdges, EveryRotationGivesTheSameRunsWhereverTheBandBegins) {
    std::mt19937 random(5);
    for (int trial = 0; trial < 100; ++trial) {
        const std::vector<Step> steps = random_steps(random);
        const int32_t x = 200 + int32_t(random() % 800);
        const int32_t y = 16 + int32_t(random() % 300);
        for (uint8_t orientation = 0; orientation < 4; ++orientation) {
            Parent parent(velk::EdgeFamily::thin_line, orientation, x, y, steps);
            const auto whole = parent.runs(0);
            for (int32_t first_line : {(y >> 4) + 1, (y >> 4) + 3, 40}) {
                const auto part = parent.runs(first_line);
                for (int32_t r = first_line; r < 50; ++r) {
                    ASSERT_EQ(part[r - first_line], whole[r])
                        << "trial " << trial << " orientation " << int(orientation) << " line " << r << " from "
                        << first_line;
                }
            }
        }
    }
}

TEST(ParentEdges, EveryRotationTouchesTheRunsItsRulesGive) {
    std::mt19937 random(7);
    for (int trial = 0; trial < 500; ++trial) {
        const std::vector<Step> steps = random_steps(random);
        const int32_t x = 200 + int32_t(random() % 800);
        const int32_t y = 16 + int32_t(random() % 300);
        for (uint8_t orientation = 0; orientation < 4; ++orientation) {
            Parent parent(velk::EdgeFamily::thin_line, orientation, x, y, steps);
            const auto runs = parent.runs(0);
            for (int32_t r = 0; r < 50; ++r) {
                ASSERT_EQ(runs[r], expected_rotated_run(orientation, x, y, steps, r))
                    << "trial " << trial << " orientation " << int(orientation) << " line " << r;
            }
        }
    }
}

TEST(ParentEdges, WorkedCases) {
    // A horizontal line from 20 to 70 sixteenths, and vertical lines at 32 of rotations 0 and 90.
    Parent horizontal(velk::EdgeFamily::thin_line, 0, 20, 16 * 5 + 4, {{0, 50}});
    EXPECT_EQ(horizontal.runs(0)[5], (PixelRun{1, 5}));
    EXPECT_EQ(horizontal.runs(0)[6], std::nullopt);
    Parent vertical(velk::EdgeFamily::thin_line, 0, 32, 16 * 5, {{64, 0}});
    EXPECT_EQ(vertical.runs(0)[6], (PixelRun{2, 3}));
    Parent vertical90(velk::EdgeFamily::thin_line, 1, 32, 16 * 5, {{64, 0}});
    EXPECT_EQ(vertical90.runs(0)[6], (PixelRun{1, 2}));
}

}  // namespace

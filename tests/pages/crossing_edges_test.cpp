// Shapes whose pieces overlap, so that edges of one non-zero path cross within a row: drawn through the reference
// host, a pixel is painted exactly when the shape holds its centre. The oracles decide each pixel on their own, from
// the points the test draws, with no code of the library.
#include "page_support.h"

#include <cmath>
#include <random>

namespace {

struct Point {
    double x, y;
};
using Outline = std::vector<Point>;

bool painted(const pages::Rgb& page, int32_t x, int32_t y) {
    return page.at(uint32_t(x), uint32_t(y))[0] < 128;
}

// The builder places points on the 1/16-pixel grid, rounding half up.
int64_t sixteenths(double v) {
    return int64_t(std::floor(v * 16 + 0.5));
}

// The winding number of the outlines at the centre of pixel (x, y), exactly, on the grid the points are rounded to.
// An edge counts where it crosses the centre's row at or left of the centre; its rows are half-open at the bottom.
int winding_at_centre(const std::vector<Outline>& outlines, int32_t x, int32_t y) {
    const int64_t cx = 16 * int64_t{x} + 8, cy = 16 * int64_t{y} + 8;
    int winding = 0;
    for (const Outline& outline : outlines) {
        for (size_t i = 0; i < outline.size(); ++i) {
            const Point& p = outline[i];
            const Point& q = outline[(i + 1) % outline.size()];
            int64_t ax = sixteenths(p.x), ay = sixteenths(p.y), bx = sixteenths(q.x), by = sixteenths(q.y);
            if (ay == by) continue;
            const int up = by < ay ? 1 : -1;
            if (by < ay) std::swap(ax, bx), std::swap(ay, by);
            if (cy < ay || cy >= by) continue;
            if ((cy - ay) * (bx - ax) <= (cx - ax) * (by - ay)) winding += up;
        }
    }
    return winding;
}

// A rectangle `width` across along the line from a to b, traced one way or the other.
Outline band(Point a, Point b, double width, bool reversed) {
    const double dx = b.x - a.x, dy = b.y - a.y, length = std::hypot(dx, dy);
    const double nx = -dy / length * width / 2, ny = dx / length * width / 2;
    Outline outline{{a.x + nx, a.y + ny}, {b.x + nx, b.y + ny}, {b.x - nx, b.y - ny}, {a.x - nx, a.y - ny}};
    if (reversed) std::reverse(outline.begin(), outline.end());
    return outline;
}

pages::Rgb fill(uint32_t width, uint32_t height, const std::vector<Outline>& outlines, bool even_odd,
                std::string* error) {
    host::PageOptions options;
    options.guarded_buffers = true;
    options.width = width, options.height = height;
    host::Page page(options);
    host::Path path;
    for (const Outline& outline : outlines) {
        path.move_to(outline[0].x, outline[0].y);
        for (size_t i = 1; i < outline.size(); ++i) path.line_to(outline[i].x, outline[i].y);
        path.close();
    }
    if (!page.fill(path, host::grey(0), even_odd) || !page.finish()) {
        *error = page.error();
        return {};
    }
    return pages::to_rgb(page.raster());
}

// Thin bands in one path, each over a near twin whose edges cross its own along its length, wound either way, some
// running off the page: every pixel whose centre they hold under the rule is painted, and no other.
TEST(CrossingEdges, OverlappingDiagonalBandsPaintThePixelsWhoseCentresTheyHold) {
    constexpr uint32_t kWidth = 64, kHeight = 48;
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> x(-6, kWidth + 6), y(-6, kHeight + 6), nudge(-1.5, 1.5);
        std::uniform_real_distribution<double> width(0.8, 4), slope(-0.4, 0.4);
        std::vector<Outline> outlines;
        // Steep bands move a column only every few rows, so that a line where just one crossing changes order
        // is common; shallow ones cross many columns a row.
        const int pairs = 1 + int(seed % 2);
        for (int pair = 0; pair < pairs; ++pair) {
            Point a{x(random), y(random)}, b{x(random), y(random)};
            if (pair == 0) b.x = a.x + slope(random) * (b.y - a.y);
            outlines.push_back(band(a, b, width(random), random() % 2));
            const Point a2{a.x + nudge(random), a.y + nudge(random)}, b2{b.x + nudge(random), b.y + nudge(random)};
            outlines.push_back(band(a2, b2, width(random), random() % 2));
        }
        const bool even_odd = seed % 4 == 0;
        std::string error;
        const pages::Rgb page = fill(kWidth, kHeight, outlines, even_odd, &error);
        ASSERT_EQ(page.width, kWidth) << error;
        int wrong = 0;
        for (int32_t py = 0; py < int32_t(kHeight); ++py) {
            for (int32_t px = 0; px < int32_t(kWidth); ++px) {
                const int winding = winding_at_centre(outlines, px, py);
                const bool inside = even_odd ? (winding & 1) != 0 : winding != 0;
                if (painted(page, px, py) != inside && ++wrong <= 5) {
                    ADD_FAILURE() << "seed " << seed << ": pixel " << px << "," << py << " winding " << winding;
                }
            }
        }
        EXPECT_EQ(wrong, 0) << "seed " << seed;
    }
}

// Where a stroke ends in a sharp turn back, its two arms overlap near the turn and part further up with a thin
// wedge of page between them. The stroke holds a centre within half the width of an arm; centres within an eighth
// of a pixel of an arm's outline are left out, as rounding to the grid may move that outline by a little less.
TEST(CrossingEdges, AStrokeThatTurnsBackSharplyFillsItsOverlapAndLeavesTheWedge) {
    constexpr uint32_t kWidth = 60, kHeight = 30;
    constexpr double kWidthOfStroke = 3, kMargin = 1.0 / 8;
    const Point line[] = {{9.25, 1.39}, {42.74, 36.58}, {-5.65, -34.23}};
    // The join lies below the page and the far end above it, so only the arms and the near butt end show.
    host::PageOptions options;
    options.guarded_buffers = true;
    options.width = kWidth, options.height = kHeight;
    host::Page page(options);
    host::Path path;
    path.move_to(line[0].x, line[0].y).line_to(line[1].x, line[1].y).line_to(line[2].x, line[2].y);
    ASSERT_TRUE(page.stroke(path, host::Stroke{float(kWidthOfStroke), GPA_CAP_BUTT | GPA_JOIN_BEVEL}, host::grey(0)) &&
                page.finish())
        << page.error();
    const pages::Rgb picture = pages::to_rgb(page.raster());

    // Which arms hold the point, or -1 when it lies too near an arm's outline to tell.
    const auto arms_holding = [&](double cx, double cy) {
        int arms = 0;
        for (int i = 0; i < 2; ++i) {
            const Point a = line[i], b = line[i + 1];
            const double length = std::hypot(b.x - a.x, b.y - a.y);
            const double ux = (b.x - a.x) / length, uy = (b.y - a.y) / length;
            const double along = (cx - a.x) * ux + (cy - a.y) * uy;
            const double across = std::abs((cx - a.x) * uy - (cy - a.y) * ux);
            const double beyond_side = across - kWidthOfStroke / 2;
            const double beyond_end = std::max(-along, along - length);
            if (std::abs(beyond_side) < kMargin && beyond_end < kMargin) return -1;
            if (std::abs(beyond_end) < kMargin && beyond_side < kMargin) return -1;
            if (beyond_side < 0 && beyond_end < 0) ++arms;
        }
        return arms;
    };
    int wrong = 0, overlap = 0, wedge = 0;
    for (int32_t y = 0; y < int32_t(kHeight); ++y) {
        for (int32_t x = 0; x < int32_t(kWidth); ++x) {
            const int arms = arms_holding(x + 0.5, y + 0.5);
            if (arms < 0) continue;
            if (arms == 2) ++overlap;
            // Page between the arms: a held pixel on either side in the same row.
            if (arms == 0 && x > 0 && x + 1 < int32_t(kWidth) && painted(picture, x - 1, y) &&
                painted(picture, x + 1, y))
                ++wedge;
            if (painted(picture, x, y) != (arms > 0) && ++wrong <= 5) {
                ADD_FAILURE() << "pixel " << x << "," << y << " is held by " << arms << " arms";
            }
        }
    }
    EXPECT_EQ(wrong, 0);
    // The page shows both what the turn makes: arms over one another, and the narrow end of the wedge.
    EXPECT_GT(overlap, 0);
    EXPECT_GT(wedge, 0);
}

}  // namespace

// The sample pages. Each draws in units of 1/100 inch on a Letter-sized page and is scaled to the page it is given.
#include "host/host.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace host {
namespace {

// Page units to device pixels.
struct Units {
    // Device pixels per page unit: at 300 dpi a unit of 1/100 inch is 3 pixels, so u(75) is 225.
    // Font sizes, line widths and dash lengths go through it too, so a page keeps its proportions
    // at every resolution.
    double s;
    double operator()(double v) const { return v * s; }
};

// rectangle() returns a reference to the temporary Path, so the caller gets a copy. The copy can
// be drawn because Path::get() rebuilds the arrays it points to on each call.
Path rect(const Units& u, double x, double y, double w, double h) {
    return Path().rectangle(u(x), u(y), u(w), u(h));
}

bool title(Page& page, Font& font, const Units& u, const char* text) {
    return page.text(font, text, u(75), u(90), float(u(28)), rgb(0.1f, 0.15f, 0.35f));
}

bool report(Page& page, Font& font, double scale) {
    const Units u{scale};
    // Starts the chain used on this page: later drawing calls run only while ok holds, so the
    // first failure ends the drawing and is what the caller gets back.
    bool ok = title(page, font, u, "Quarterly print volume");
    ok = ok && page.text(font, "Pages printed by site, thousands, with the share of colour pages.", u(75), u(130),
                         float(u(12)), grey(0.2f));
    // A table with banded rows.
    const char* sites[] = {"Aberdeen", "Bergen", "Cork", "Dresden", "Eindhoven"};
    // One row per entry of sites and one column per quarter. The table and the bar chart both read
    // it, so a new site needs a row in both arrays and wider loop limits in both places.
    const int volumes[][4] = {
        {120, 135, 128, 150}, {80, 82, 91, 97}, {45, 60, 58, 71}, {150, 149, 160, 171}, {66, 70, 69, 88}};
    const double x0 = 75, y0 = 160, row = 28, col = 90;
    // Row 0 is the heading and rows 1 to 5 are the sites, hence the r - 1 and c - 1 when the
    // arrays are read.
    for (int r = 0; ok && r <= 5; ++r) {
        Path band = rect(u, x0, y0 + r * row, 5 * col, row);
        ok = page.fill(band, r == 0 ? rgb(0.1f, 0.15f, 0.35f) : r % 2 ? rgb(0.92f, 0.94f, 0.98f) : rgb(1, 1, 1));
        char line[64];
        for (int c = 0; ok && c < 5; ++c) {
            if (r == 0)
                std::snprintf(line, sizeof line, "%s",
                              c == 0   ? "Site"
                              : c == 1 ? "Q1"
                              : c == 2 ? "Q2"
                              : c == 3 ? "Q3"
                                       : "Q4");
            else if (c == 0)
                std::snprintf(line, sizeof line, "%s", sites[r - 1]);
            else
                std::snprintf(line, sizeof line, "%d", volumes[r - 1][c - 1]);
            // The text starts 8 units in from the cell's left edge and 19 down its height of 28.
            // For r = 1, c = 2 that is x = 75 + 8 + 180 = 263 and y = 160 + 28 + 19 = 207.
            ok = page.text(font, line, u(x0 + 8 + c * col), u(y0 + r * row + 19), float(u(12)),
                           r == 0 ? rgb(1, 1, 1) : grey(0.1f));
        }
    }
    // Stroked after the bands, which would otherwise paint over the inner half of the line.
    Path frame = rect(u, x0, y0, 5 * col, 6 * row);
    ok = ok && page.stroke(frame, Stroke{float(u(1))}, grey(0.3f));
    // A bar chart with axes.
    const double cx = 75, cy = 600, ch = 200;
    for (int s = 0; ok && s < 5; ++s)
        for (int q = 0; ok && q < 4; ++q) {
            // 180 thousand pages fill the chart height of 200. The largest volume, 171, gives a
            // bar of 190, still below the top of the axis at 210.
            const double h = volumes[s][q] * ch / 180.0;
            // y grows downwards, so a bar starts at cy - h and ends on the axis. Four bars 18
            // apart take 72 of the 90 units each site has, which leaves a gap between sites.
            Path bar = rect(u, cx + 20 + s * 90 + q * 18, cy - h, 15, h);
            const float t = q / 3.0f;
            ok = page.fill(bar, rgb(0.15f + 0.5f * t, 0.35f + 0.3f * t, 0.75f - 0.4f * t));
        }
    Path axes;
    axes.move_to(u(cx), u(cy - ch - 10)).line_to(u(cx), u(cy)).line_to(u(cx + 470), u(cy));
    ok = ok && page.stroke(axes, Stroke{float(u(1.5))}, grey(0));
    // A pie of colour share.
    const double pcx = 620, pcy = 480, pr = 90;
    // The shares must add up to 1, or the last slice will not meet the first.
    const float shares[] = {0.42f, 0.23f, 0.2f, 0.15f};
    // With y downwards, minus a quarter turn is the top of the pie and growing angles run
    // clockwise.
    double angle = -M_PI / 2;
    for (int i = 0; ok && i < 4; ++i) {
        Path slice;
        slice.move_to(u(pcx), u(pcy));
        const double end = angle + shares[i] * 2 * M_PI;
        // The arc is drawn as chords of 0.05 radian. At a radius of 90 they stray from the true
        // circle by about 0.03 units.
        for (double a = angle; a < end; a += 0.05) slice.line_to(u(pcx + pr * std::cos(a)), u(pcy + pr * std::sin(a)));
        // The loop stops short of the end angle, so the exact end point is added here. The next
        // slice starts from the same angle and the two share an edge.
        slice.line_to(u(pcx + pr * std::cos(end)), u(pcy + pr * std::sin(end))).close();
        const Paint colours[] = {rgb(0.85f, 0.3f, 0.2f), rgb(0.95f, 0.7f, 0.2f), rgb(0.3f, 0.6f, 0.35f),
                                 rgb(0.25f, 0.45f, 0.8f)};
        ok = page.fill(slice, colours[i]) && page.stroke(slice, Stroke{float(u(1))}, rgb(1, 1, 1));
        angle = end;
    }
    ok = ok && page.text(font, "Colour share", u(560), u(600), float(u(14)), grey(0.2f));
    for (int i = 0; ok && i < 12; ++i)
        ok = page.text(font, "The fleet printed more in every quarter; colour grew fastest at the coastal sites.",
                       u(75), u(680 + i * 20), float(u(11)), grey(0.25f));
    return ok;
}

bool strokes(Page& page, Font& font, double scale) {
    const Units u{scale};
    bool ok = title(page, font, u, "Strokes, fill rules and clips");
    const uint16_t caps[] = {GPA_CAP_BUTT, GPA_CAP_ROUND, GPA_CAP_SQUARE};
    const uint16_t joins[] = {GPA_JOIN_MITRE, GPA_JOIN_ROUND, GPA_JOIN_BEVEL};
    for (int i = 0; ok && i < 3; ++i) {
        Path zig;
        zig.move_to(u(100 + i * 220), u(260)).line_to(u(160 + i * 220), u(160)).line_to(u(220 + i * 220), u(260));
        // Cap and join share one flags field, so they are combined with a bitwise or. The three
        // samples pair butt with mitre, round with round and square with bevel.
        Stroke wide{float(u(22)), uint16_t(caps[i] | joins[i])};
        ok = page.stroke(zig, wide, rgb(0.2f, 0.4f, 0.8f)) && page.stroke(zig, Stroke{float(u(1))}, rgb(1, 0.9f, 0.2f));
    }
    for (int i = 0; ok && i < 6; ++i) {
        Path line;
        line.move_to(u(100), u(320 + i * 22)).line_to(u(700), u(320 + i * 22));
        // Widths run 0.5, 2, 3.5, 5, 6.5 and 8 units; the odd-numbered lines, 2, 5 and 8 wide, get
        // the dashes.
        Stroke dashed{float(u(0.5 + i * 1.5))};
        if (i % 2) dashed.dashes = {float(u(20)), float(u(8)), float(u(4)), float(u(8))};
        ok = page.stroke(line, dashed, grey(0.1f));
    }
    Path hairline;
    hairline.move_to(u(100), u(470)).line_to(u(700), u(480));
    ok = ok && page.stroke(hairline, Stroke{0}, rgb(0.8f, 0, 0));
    // A star under both fill rules.
    for (int rule = 0; ok && rule < 2; ++rule) {
        Path star;
        const double cx = 220 + rule * 340, cy = 620, r = 110;
        for (int k = 0; k < 5; ++k) {
            // Each step is 144 degrees, two fifths of a turn, so the outline crosses itself. It
            // winds twice round the centre pentagon, which a nonzero rule fills and an even-odd
            // rule leaves open.
            const double a = -M_PI / 2 + k * 4 * M_PI / 5;
            k ? star.line_to(u(cx + r * std::cos(a)), u(cy + r * std::sin(a)))
              : star.move_to(u(cx + r * std::cos(a)), u(cy + r * std::sin(a)));
        }
        star.close();
        ok = page.fill(star, rgb(0.9f, 0.5f, 0.1f), rule == 1);
    }
    // Text clipped by a circle.
    Path circle = Path().ellipse(u(420), u(900), u(120), u(80));
    ok = ok && page.push_clip(circle);
    for (int i = 0; ok && i < 10; ++i) {
        // The stripes run from 280 to 546 across and 800 to 1000 down, past the ellipse on all
        // sides, so the curved edge seen on the page comes from the clip alone.
        Path stripe = rect(u, 280 + i * 28, 800, 14, 200);
        ok = page.fill(stripe, rgb(0.1f, 0.5f + 0.05f * i, 0.4f));
    }
    page.pop_clip();
    return ok;
}

bool gradients(Page& page, Font& font, double scale) {
    const Units u{scale};
    bool ok = title(page, font, u, "Gradients");
    Path a = rect(u, 75, 150, 650, 120);
    // The axis points are in device pixels, like the path. Both have y = 0, so the colour changes
    // only with x, from the left edge at 75 to the right edge at 725.
    ok = ok && page.linear_gradient(a, {u(75), 0}, {u(725), 0}, {{0, rgb(0.1f, 0.2f, 0.7f)}, {1, rgb(1, 0.9f, 0.3f)}});
    Path b = rect(u, 75, 300, 650, 120);
    ok = ok && page.linear_gradient(
                   b, {u(75), 0}, {u(725), 0},
                   {{0, rgb(1, 0, 0)}, {0.33, rgb(1, 1, 0)}, {0.66, rgb(0, 0.7f, 0.2f)}, {1, rgb(0, 0.3f, 1)}});
    Path c = Path().ellipse(u(250), u(650), u(170), u(170));
    ok = ok && page.radial_gradient(c, {u(250), u(650)}, u(170), {{0, rgb(1, 1, 1)}, {1, rgb(0.6f, 0.1f, 0.3f)}});
    Path d = rect(u, 480, 480, 250, 340);
    ok = ok && page.linear_gradient(d, {0, u(480)}, {0, u(820)}, {{0, grey(0)}, {1, grey(1)}});
    return ok;
}

bool images(Page& page, Font& font, double scale) {
    const Units u{scale};
    bool ok = title(page, font, u, "Images");
    const Image picture = test_picture(64, 48, false);
    // One picture pixel covers 4 units, so the 64 by 48 picture takes 256 by 192.
    const double s = u(4);
    ok = ok && page.image(picture, {s, 0, 0, s, u(75), u(150)}, false);
    ok = ok && page.image(picture, {s, 0, 0, s, u(425), u(150)}, true);
    // A turn of 0.4 radian with the scale folded in: c and n together have length s, so the
    // picture is turned but keeps its size.
    const double c = std::cos(0.4) * s, n = std::sin(0.4) * s;
    ok = ok && page.image(picture, {c, n, -n, c, u(200), u(430)}, true, true);
    Path circle = Path().ellipse(u(600), u(560), u(110), u(110));
    ok = ok && page.push_clip(circle) && page.image(picture, {s, 0, 0, s, u(470), u(450)}, false);
    page.pop_clip();
    const Image translucent = test_picture(32, 32, true);
    // Each copy is 96 units wide but they stand 90 apart, so neighbours overlap by 6 and their
    // opacity shows there.
    for (int i = 0; ok && i < 4; ++i) ok = page.image(translucent, {u(3), 0, 0, u(3), u(75 + i * 90), u(800)}, false);
    // A tiled picture: one small copy in a cell of 60 by 45, repeated over the area. Coarse enough that no
    // resolution down to 25 dpi has to reduce it.
    const Image tile = test_picture(12, 9, false);
    ok = ok && page.begin_tile({u(480), u(720), u(730), u(900)}, u(60), u(45));
    // The matrix maps 12 by 9 pixels to 50 by 37.5 units, which leaves a margin inside the cell.
    // At 25 dpi that is 12.5 by 9.375 device pixels, just above the picture's own size.
    ok = ok && page.image(tile, {u(50) / 12, 0, 0, u(37.5) / 9, u(485), u(724)}, true);
    ok = ok && page.end_tile();
    return ok;
}

bool blends(Page& page, Font& font, double scale) {
    const Units u{scale};
    bool ok = title(page, font, u, "Blend modes, groups and soft masks");
    // The index is also the blend mode number given to begin_group, so the names must stay in the
    // order of those numbers.
    const char* names[] = {"Normal",  "Lighten", "Darken", "Multiply",   "Screen",     "Difference",
                           "Overlay", "Dodge",   "Burn",   "Soft light", "Hard light", "Exclusion"};
    for (int m = 0; ok && m < 12; ++m) {
        const double x = 75 + (m % 4) * 170, y = 150 + (m / 4) * 200;
        Path back = rect(u, x, y, 140, 140);
        ok = page.linear_gradient(back, {u(x), 0}, {u(x + 140), 0},
                                  {{0, rgb(0.1f, 0.6f, 0.9f)}, {1, rgb(0.9f, 0.9f, 0.2f)}});
        // The disc is drawn into a group of its own at full opacity, and the mode applies when the
        // finished group is laid over the gradient.
        ok = ok && page.begin_group(1, uint16_t(m));
        Path disc = Path().ellipse(u(x + 70), u(y + 70), u(50), u(50));
        ok = ok && page.fill(disc, rgb(0.9f, 0.2f, 0.4f)) && page.end_group();
        ok = ok && page.text(font, names[m], u(x), u(y + 160), float(u(12)), grey(0.2f));
    }
    // A translucent group of overlapping discs: they do not show through one another.
    ok = ok && page.begin_group(0.5f);
    for (int i = 0; ok && i < 3; ++i) {
        Path disc = Path().ellipse(u(160 + i * 60), u(820), u(60), u(60));
        ok = page.fill(disc, rgb(0.1f, 0.3f + 0.2f * i, 0.6f));
    }
    ok = ok && page.end_group();
    // A soft mask: a flat colour seen through a radial fade.
    Path area = rect(u, 480, 740, 250, 160);
    ok = ok && page.begin_mask(area, rgb(0.6f, 0.1f, 0.7f));
    // What is drawn between begin_mask and end_mask sets how much of the flat colour shows: all of
    // it at the centre, fading to none 120 units out. The top and bottom edges are only 80 away,
    // so about a third is left there.
    ok = ok && page.radial_gradient(area, {u(605), u(820)}, u(120), {{0, grey(1)}, {1, grey(0)}});
    ok = ok && page.end_mask();
    return ok;
}

bool raster_operations(Page& page, Font& font, double scale) {
    const Units u{scale};
    bool ok = title(page, font, u, "Raster operations");
    // Codes start at 1, so the grid uses code - 1: code 6 lands in the second column of the second
    // row, at x = 245, y = 350.
    for (int code = 1; ok && code <= 16; ++code) {
        const double x = 75 + ((code - 1) % 4) * 170, y = 150 + ((code - 1) / 4) * 200;
        Path back = rect(u, x, y, 140, 70);
        ok = page.fill(back, rgb(0.2f, 0.5f, 0.9f));
        // The upper half lies on the blue rectangle and the lower half on the bare page, so each
        // operation is shown against two backgrounds.
        Path over = rect(u, x + 35, y + 35, 70, 70);
        ok = ok && page.fill_rop2(over, rgb(0.9f, 0.8f, 0.1f), uint16_t(code));
        char label[32];
        std::snprintf(label, sizeof label, "ROP2 %d", code);
        ok = ok && page.text(font, label, u(x), u(y + 135), float(u(12)), grey(0.2f));
    }
    return ok;
}

}  // namespace

// Makes a picture by formula: red grows to the right, blue fades downwards and green forms rings
// round the centre. Flips, turns and resampling are therefore easy to see, and the same size gives
// the same pixels.
Image test_picture(uint32_t width, uint32_t height, bool opacity) {
    Image image;
    image.width = width, image.height = height, image.channels = 3, image.opacity = opacity;
    // Rows are packed without padding, at 3 bytes a pixel or 4 with opacity, and the loop below
    // writes exactly that many in order. The cast comes first so that the product is not computed
    // in 32 bits.
    image.pixels.resize(size_t(width) * height * (opacity ? 4 : 3));
    uint8_t* p = image.pixels.data();
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const double fx = double(x) / width, fy = double(y) / height;
            const double ring = 0.5 + 0.5 * std::cos(18 * std::hypot(fx - 0.5, fy - 0.5));
            *p++ = uint8_t(255 * fx);
            *p++ = uint8_t(255 * ring);
            *p++ = uint8_t(255 * (1 - fy));
            // Opacity falls from 255 at the centre to 2 in the top left corner, where the distance
            // is 0.707. The colour bytes are not multiplied by it.
            if (opacity) *p++ = uint8_t(255 * std::max(0.0, 1 - 1.4 * std::hypot(fx - 0.5, fy - 0.5)));
        }
    return image;
}

const std::vector<SamplePage>& sample_pages() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference. A new page needs its drawing function above and an entry here.
    static const std::vector<SamplePage> pages = {
        {"report", "text, a table and charts", report},
        {"strokes", "caps, joins, dashes, hairlines, fill rules and clips", strokes},
        {"gradients", "linear, multi-stop and radial gradients", gradients},
        {"images", "nearest, smooth, rotated, clipped and translucent images", images},
        {"blends", "the blend modes, groups and soft masks", blends},
        {"rops", "the sixteen binary raster operations", raster_operations},
    };
    return pages;
}

}  // namespace host

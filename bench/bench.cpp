// The benchmark: seeded pages drawn with this library and with two peers, Cairo and MuPDF, on one thread, A4 at 600
// dpi, 8-bit RGB, bands of 128 lines, no anti-aliasing, best of five. Before a page is timed the two pictures must
// agree (see `agree`). Then the halftoning cost, memory, growth and threads. Writes the table's figures as JSON.
#include "drawers.h"
#include "exact_painter.h"
#include "ink_check.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

using namespace bench;

const char kUsage[] =
    "usage: velk_bench [options]\n"
    "  --quick        one small page, drawn once by each side and compared (a smoke run)\n"
    "  --page NAME    only this page of the table and its memory, and no further measurements\n"
    "  --runs N       runs a page gets, the best counting (default 5)\n"
    "  --json FILE    where the table goes (default build/bench.json)\n"
    "  --ours NAME    only our side of this page, drawn once and not compared (for a profiler)\n"
    "  --cmyk BITS    with --ours, the page in CMYK: 8-bit, or 1-bit planar and screened\n"
    "  --halftone NAME  only the halftoning measurement, for this page, best of --runs\n"
    "  --threads      only the threads measurement\n"
    "  --growth       only the growth measurement\n"
    "  --roads        only the text page by each road the reference host offers\n"
    "  --road NAME    with --page or --ours, our side by this road (see --roads for the names)\n"
    "  --help         this text\n";

constexpr uint32_t kSeed = 20240611;
// The points page's growth: a tenth, three tenths and all of its points.
constexpr size_t kPointsGrowth[] = {kPointsOnPage / 10, 3 * kPointsOnPage / 10, kPointsOnPage};

// How two pictures, ours and a peer's, are held to agree. A pixel agrees when every channel is within the page's
// tolerance of the peer's pixel at the same place. Where the two differ on a pixel whose colour the exact painter
// knows, it settles the pixel: ours agrees when it matches the exact painter, and agrees with nothing when the peer's
// does instead. Where only the glyphs alone differ there, and by a moved boundary, each side must show its own glyph or
// what the painter holds beneath, and the pixel counts as moved. Elsewhere, and where the exact painter matches neither
// side, a boundary may fall on the other side of a pixel centre in one of the two: a pixel may then agree, both ways
// round, with a pixel of the other picture within the page's reach: one pixel, or two where outlines are curves (glyphs
// are flattened to within 0.8 pixels here, and the peers round their origins to whole pixels). Such moved pixels must
// be fewer than half the boundary pixels of the peer's picture (those with a neighbour that differs beyond the
// tolerance), so that no boundary moves wholesale. Where two boundaries meet at a shallow angle, the tip of the wedge
// between them can move along it by more than the reach; so at most one pixel in a million may agree with nothing near,
// and none beyond that.
struct Agreement {
    size_t moved = 0;              // pixels that agree only with a neighbour
    size_t disagree = 0;           // pixels that agree with nothing near, or that the exact painter held wrong
    size_t settled_ours = 0;       // differing pixels where the exact painter matched ours
    size_t settled_theirs = 0;     // differing pixels where it matched the peer's
    size_t boundary = 0;           // boundary pixels of the peer's picture
    size_t by_difference[4] = {};  // pixels whose largest difference in place is 0, 1 to 3, 4 to 8, and more
    int worst = 0;                 // the largest difference in place, over all pixels
    uint32_t x = 0, y = 0;
    uint32_t first_x = 0, first_y = 0;  // the first pixel that agrees with nothing
    bool ok(size_t pixels) const { return disagree * 1000000 <= pixels && 2 * moved <= boundary; }
};

bool on_boundary(const Picture& picture, uint32_t x, uint32_t y, int tolerance) {
    const uint8_t* here = picture.at(x, y);
    return (x + 1 < picture.width && !close(picture.at(x + 1, y), here, tolerance)) ||
           (y + 1 < picture.height && !close(picture.at(x, y + 1), here, tolerance)) ||
           (x > 0 && !close(picture.at(x - 1, y), here, tolerance)) ||
           (y > 0 && !close(picture.at(x, y - 1), here, tolerance));
}

Agreement agree(const Picture& ours, const Picture& theirs, const ExactPicture& exact, int tolerance, int reach) {
    Agreement result;
    for (uint32_t y = 0; y < ours.height; ++y)
        for (uint32_t x = 0; x < ours.width; ++x) {
            const uint8_t *a = ours.at(x, y), *b = theirs.at(x, y);
            int largest = 0;
            for (int c = 0; c < 3; ++c) largest = std::max(largest, std::abs(int(a[c]) - int(b[c])));
            if (largest > result.worst) result.worst = largest, result.x = x, result.y = y;
            ++result.by_difference[largest == 0 ? 0 : largest <= 3 ? 1 : largest <= 8 ? 2 : 3];
            if (on_boundary(theirs, x, y, tolerance)) ++result.boundary;
            if (close(a, b, tolerance)) continue;
            if (exact.state_at(x, y) == ExactPicture::moved_glyph) {
                // Each side shows its own glyphs over what the exact painter holds beneath, and the glyphs alone
                // passed the rule for moved boundaries.
                if (close(a, exact.picture.at(x, y), tolerance) && close(b, exact.theirs.at(x, y), tolerance)) {
                    ++result.moved;
                    continue;
                }
            } else if (exact.state_at(x, y) == ExactPicture::known) {
                const uint8_t* truth = exact.picture.at(x, y);
                if (close(a, truth, tolerance)) {
                    ++result.settled_ours;
                    continue;
                }
                if (close(b, truth, tolerance)) {
                    ++result.settled_theirs;
                    if (result.disagree++ == 0) result.first_x = x, result.first_y = y;
                    continue;
                }
            }
            if (near_match(theirs, x, y, a, tolerance, reach) && near_match(ours, x, y, b, tolerance, reach))
                ++result.moved;
            else if (result.disagree++ == 0)
                result.first_x = x, result.first_y = y;
        }
    return result;
}

void save(const Picture& picture, const std::string& path, uint32_t x = 0, uint32_t y = 0, uint32_t size = 0) {
    const uint32_t x0 = size ? std::min(x - std::min(x, size / 2), picture.width - size) : 0;
    const uint32_t y0 = size ? std::min(y - std::min(y, size / 2), picture.height - size) : 0;
    const uint32_t w = size ? size : picture.width, h = size ? size : picture.height;
    host::Raster raster(w, h, host::pixel_format(host::Space::rgb, 8, false));
    for (uint32_t r = 0; r < h; ++r) std::memcpy(raster.row(r), picture.at(x0, y0 + r), size_t(w) * 3);
    std::string error;
    if (!host::write_png(raster, path, &error)) std::fprintf(stderr, "velk_bench: %s\n", error.c_str());
}

struct Row {
    std::string page;
    double target = 1;
    double ms = 0, cairo_ms = 0, mupdf_ms = 0;
    size_t peak_bytes = 0;
    RendererMemory renderer;
    bool with_picture = false;
    bool agreed = false;     // with every peer
    size_t disagreeing = 0;  // pixels that agree with nothing near, against the peer with the most
    double faster_peer_ms() const { return std::min(cairo_ms, mupdf_ms); }
};

struct Context {
    host::Font& font;
    CairoDrawer& cairo;
    MupdfDrawer& mupdf;
    int runs;
};

// The best of `runs` of our side; false when a run fails.
bool best_of(const Scene& scene, Context& context, const Output& output, int runs, Run* best) {
    for (int i = 0; i < runs; ++i) {
        const Run run = run_library(scene, context.font, output, nullptr);
        if (!run.ok) {
            std::fprintf(stderr, "velk_bench: %s: %s\n", scene.name.c_str(), run.error.c_str());
            return false;
        }
        if (i == 0 || run.ms < best->ms) *best = run;
    }
    return true;
}

// Our picture of `scene` alone and the peer's; false with the cause in `error`.
bool draw_both(const Scene& scene, Context& context, Peer& peer, Picture* ours, Picture* theirs, std::string* error) {
    const Run run = run_library(scene, context.font, Output{}, ours);
    if (!run.ok) {
        *error = run.error;
        return false;
    }
    peer.run(scene, theirs);
    return true;
}

// The exact painter's page. Where ramps, pictures or text meet polygons or polylines, we and the peer paint them
// alone first, so that the painter knows their colours, and where glyphs lie, where the two agree.
bool settle(const Scene& scene, Context& context, Peer& peer, const std::vector<bool>& rows, ExactPicture* exact,
            std::string* error) {
    const bool shapes = std::any_of(scene.items.begin(), scene.items.end(), [](const Item& item) {
        return item.kind == Item::polygon || item.kind == Item::polyline;
    });
    const Scene backdrop = backdrop_of(scene), glyphs = glyphs_of(scene);
    Picture ours, theirs, ours_glyphs, theirs_glyphs;
    Backdrop known{nullptr, nullptr, nullptr, nullptr, scene.tolerance, scene.reach};
    if (shapes && !backdrop.items.empty()) {
        if (!draw_both(backdrop, context, peer, &ours, &theirs, error)) return false;
        known.ours = &ours, known.theirs = &theirs;
    }
    if (shapes && !glyphs.items.empty()) {
        if (!draw_both(glyphs, context, peer, &ours_glyphs, &theirs_glyphs, error)) return false;
        known.ours_glyphs = &ours_glyphs, known.theirs_glyphs = &theirs_glyphs;
    }
    return paint_exactly(scene, known, exact, error, &rows);
}

// Holds our picture of `scene` to the peer's (see `agree`); says how they differ, and leaves the squares around the
// first disagreement in the build folder. False when the exact painter cannot be had.
bool compare(const Scene& scene, Context& context, Peer& peer, const Picture& ours, Row* row) {
    Picture theirs;
    peer.run(scene, &theirs);
    // Only a row where the two differ asks the exact painter anything.
    std::vector<bool> rows(ours.height);
    for (uint32_t y = 0; y < ours.height; ++y)
        for (uint32_t x = 0; x < ours.width && !rows[y]; ++x)
            rows[y] = !close(ours.at(x, y), theirs.at(x, y), scene.tolerance);
    ExactPicture exact;
    std::string error;
    if (!settle(scene, context, peer, rows, &exact, &error)) {
        std::fprintf(stderr, "velk_bench: %s: %s\n", scene.name.c_str(), error.c_str());
        return false;
    }
    const char* name = peer.name();
    const Agreement agreement = agree(ours, theirs, exact, scene.tolerance, scene.reach);
    std::fprintf(stderr, "%s: the exact painter settled %zu differing pixels for ours and %zu for %s\n",
                 scene.name.c_str(), agreement.settled_ours, agreement.settled_theirs, name);
    std::fprintf(stderr,
                 "%s: against %s, %zu pixels agree only with a neighbour (%.1f%% of %zu boundary pixels), %zu with "
                 "nothing; worst %d at (%u, %u)\n",
                 scene.name.c_str(), name, agreement.moved,
                 100.0 * agreement.moved / std::max<size_t>(1, agreement.boundary), agreement.boundary,
                 agreement.disagree, agreement.worst, agreement.x, agreement.y);
    std::fprintf(stderr, "%s: against %s, pixels that differ in place by 0: %zu, 1 to 3: %zu, 4 to 8: %zu, more: %zu\n",
                 scene.name.c_str(), name, agreement.by_difference[0], agreement.by_difference[1],
                 agreement.by_difference[2], agreement.by_difference[3]);
    const bool agreed = agreement.ok(size_t(ours.width) * ours.height);
    row->agreed = row->agreed && agreed;
    row->disagreeing = std::max(row->disagreeing, agreement.disagree);
    if (!agreed) {
        const uint32_t x = agreement.disagree ? agreement.first_x : agreement.x;
        const uint32_t y = agreement.disagree ? agreement.first_y : agreement.y;
        std::string lower = name;
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        save(ours, "build/bench-" + scene.name + "-ours-near.png", x, y, 300);
        save(theirs, "build/bench-" + scene.name + "-" + lower + "-near.png", x, y, 300);
        std::fprintf(stderr,
                     "velk_bench: %s: THE PICTURES DISAGREE WITH %s, first at (%u, %u); the squares around it are in "
                     "build/bench-%s-*-near.png. Timed all the same, and marked.\n",
                     scene.name.c_str(), name, x, y, scene.name.c_str());
    }
    return true;
}

// The best of `runs` of a peer's side, in milliseconds.
double best_of(const Scene& scene, Peer& peer, int runs) {
    double best = 0;
    for (int i = 0; i < runs; ++i) {
        const double ms = peer.run(scene, nullptr);
        if (i == 0 || ms < best) best = ms;
    }
    return best;
}

bool measure(const Scene& scene, double target, Context& context, Row* row, const Output& output = Output{}) {
    row->page = scene.name;
    row->target = target;
    row->with_picture = scene.picture != nullptr;
    Picture ours;
    const Run first = run_library(scene, context.font, output, &ours, /*sizing=*/true);
    if (!first.ok) {
        std::fprintf(stderr, "velk_bench: %s: %s\n", scene.name.c_str(), first.error.c_str());
        return false;
    }
    row->renderer = first.renderer;
    row->agreed = true;
    if (!compare(scene, context, context.cairo, ours, row) || !compare(scene, context, context.mupdf, ours, row))
        return false;
    Run best;
    const int runs = scene.most_runs ? std::min(scene.most_runs, context.runs) : context.runs;
    if (!best_of(scene, context, output, runs, &best)) return false;
    row->ms = best.ms;
    row->peak_bytes = best.peak_bytes;
    row->cairo_ms = best_of(scene, context.cairo, runs);
    row->mupdf_ms = best_of(scene, context.mupdf, runs);
    if (!context.mupdf.error().empty()) {
        std::fprintf(stderr, "velk_bench: %s: MuPDF failed: %s\n", scene.name.c_str(), context.mupdf.error().c_str());
        return false;
    }
    return true;
}

// The ratio is to the faster peer on the page.
void print_table(const std::vector<Row>& rows) {
    std::printf("\n%-14s %10s %10s %10s %7s %7s %5s %10s  %s\n", "page", "ms", "cairo ms", "mupdf ms", "ratio",
                "target", "met", "peak MB", "pictures");
    for (const Row& row : rows) {
        const double ratio = row.ms / row.faster_peer_ms();
        const std::string pictures =
            row.agreed ? "agree" : "DISAGREE at " + std::to_string(row.disagreeing) + " pixels";
        std::printf("%-14s %10.1f %10.1f %10.1f %7.3f %7.2f %5s %10.1f  %s\n", row.page.c_str(), row.ms, row.cairo_ms,
                    row.mupdf_ms, ratio, row.target, ratio <= row.target ? "yes" : "no", row.peak_bytes / 1048576.0,
                    pictures.c_str());
    }
}

bool write_json(const std::vector<Row>& rows, const std::string& path) {
    std::ofstream out(path);
    out << "[\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        char line[256];
        std::snprintf(line, sizeof line,
                      "  {\"page\": \"%s\", \"ms\": %.2f, \"cairo_ms\": %.2f, \"mupdf_ms\": %.2f, \"peak_bytes\": "
                      "%zu}%s\n",
                      row.page.c_str(), row.ms, row.cairo_ms, row.mupdf_ms, row.peak_bytes,
                      i + 1 < rows.size() ? "," : "");
        out << line;
    }
    out << "]\n";
    return bool(out);
}

// Whether `scene` screened through `dither` holds its ink where the 8-bit CMYK page does (see InkCheck); says so
// either way, loudly when it does not, since its time would then mean nothing.
bool screens_ink(const Scene& scene, Context& context, SO_DitherMatrix* dither) {
    InkCheck check(kPageWidth, kPageHeight, *dither);
    const Output cmyk8{host::Space::cmyk, 8, false, nullptr}, cmyk1{host::Space::cmyk, 1, true, dither};
    const Run deep = run_library(scene, context.font, cmyk8, nullptr, false, &check.contone());
    const Run screened = deep.ok ? run_library(scene, context.font, cmyk1, nullptr, false, &check.screened()) : deep;
    std::string why = screened.ok ? "" : screened.error;
    if (screened.ok && check.holds(&why)) {
        std::fprintf(stderr,
                     "%s: the screened page's ink is within %.2f%% of the 8-bit coverage over each plane and %.1f%% "
                     "over each block\n",
                     scene.name.c_str(), 100 * check.worst_plane(), 100 * check.worst_block());
        return true;
    }
    std::fprintf(stderr, "velk_bench: %s: THE SCREENED PAGE DOES NOT HOLD THE 8-BIT PAGE'S INK: %s. Not timed.\n",
                 scene.name.c_str(), why.c_str());
    return false;
}

// Screened 1-bit planar CMYK against 8-bit CMYK, our side only; false when a page fails or misses its allowance.
// A page whose screened ink is wrong is not timed, and sets `screened_wrong`.
bool halftoning(const std::vector<Scene>& scenes, Context& context, SO_DitherMatrix* dither, int runs,
                bool* screened_wrong) {
    std::printf("\n%-10s %10s %10s %10s %5s\n", "halftone", "cmyk8 ms", "cmyk1 ms", "allowed", "met");
    bool all = true;
    for (const Scene& scene : scenes) {
        if (!screens_ink(scene, context, dither)) {
            *screened_wrong = true;
            all = false;
            std::printf("%-10s %10s %10s %10s %5s  SCREENED WRONG\n", scene.name.c_str(), "-", "-", "-", "no");
            continue;
        }
        Run deep, screened;
        const Output cmyk8{host::Space::cmyk, 8, false, nullptr}, cmyk1{host::Space::cmyk, 1, true, dither};
        if (!best_of(scene, context, cmyk8, runs, &deep) || !best_of(scene, context, cmyk1, runs, &screened))
            return false;
        const double allowed = std::max(3 * deep.ms, deep.ms + 40);
        all = all && screened.ms <= allowed;
        std::printf("%-10s %10.1f %10.1f %10.1f %5s\n", scene.name.c_str(), deep.ms, screened.ms, allowed,
                    screened.ms <= allowed ? "yes" : "no");
    }
    return all;
}

bool memory(const std::vector<Row>& rows, size_t picture_bytes) {
    std::printf("\n%-10s %10s %10s %12s %12s %10s %5s\n", "memory", "peak MB", "limit MB", "renderer MB", "estimate MB",
                "lent MB", "met");
    bool all = true;
    constexpr size_t kAllowance = size_t(16) << 20;
    for (const Row& row : rows) {
        const size_t limit = kAllowance + (row.with_picture ? picture_bytes : 0);
        const bool met =
            row.peak_bytes < limit && row.renderer.within_estimate && row.renderer.peak <= row.renderer.upper_estimate;
        all = all && met;
        std::printf("%-10s %10.2f %10.2f %12.2f %12.2f %10.2f %5s\n", row.page.c_str(), row.peak_bytes / 1048576.0,
                    limit / 1048576.0, row.renderer.peak / 1048576.0, row.renderer.upper_estimate / 1048576.0,
                    row.renderer.lent / 1048576.0, met ? "yes" : "no");
    }
    return all;
}

// The roads the reference host offers a page's text and objects, its own first: the driver's road, 1-bit bitmaps at
// device size from the font host into group-structured lists, whose glyph groups take the direct path. The others:
// outlines redrawn from the glyph cache into a plain list, outlines converted afresh each time, bitmaps into a plain
// list, and cached outlines into group-structured lists.
struct NamedRoad {
    const char* name;
    Road road;
};
constexpr NamedRoad kRoads[] = {
    {"bitmaps+groups", {}},           {"outlines", {false, true, false}}, {"uncached", {false, false, false}},
    {"bitmaps", {true, true, false}}, {"groups", {false, true, true}},
};

const Road* road_named(const std::string& name) {
    for (const NamedRoad& road : kRoads)
        if (name == road.name) return &road.road;
    return nullptr;
}

// The text page by each road, each compared with both peers as the table's pages are; true when every picture agrees.
bool roads(const Scene& text, Context& context) {
    std::vector<Row> rows;
    bool all = true;
    Picture own;
    const ExactPicture nothing_known{{}, {}, std::vector<uint8_t>(size_t(kPageWidth) * kPageHeight, 0)};
    for (const NamedRoad& road : kRoads) {
        Output output;
        output.road = road.road;
        Picture picture;
        const Run run = run_library(text, context.font, output, &picture);
        if (!run.ok) return false;
        if (own.pixels.empty()) {
            own = picture;
        } else {
            // Bitmap glyphs stand on quarter pixels and outlines on sixteenths of one: a boundary may move by a pixel.
            const Agreement a = agree(picture, own, nothing_known, text.tolerance, 1);
            std::fprintf(stderr,
                         "%s by %s against the host's own road: %zu pixels differ, %zu of them agree with a neighbour "
                         "(%.1f%% of %zu boundary pixels), %zu with nothing\n",
                         text.name.c_str(), road.name, a.moved + a.disagree, a.moved,
                         100.0 * a.moved / std::max<size_t>(1, a.boundary), a.boundary, a.disagree);
        }
        Row row;
        if (!measure(text, 1.0, context, &row, output)) return false;
        row.page = road.name;
        all = all && row.agreed;
        rows.push_back(row);
    }
    std::printf("\nthe text page by each road\n");
    print_table(rows);
    return all;
}

bool growth(Typesetter& type, Context& context) {
    std::printf("\n%-10s %10s %10s %7s %5s\n", "growth", "x1 ms", "x10 ms", "ratio", "met");
    bool all = true;
    const Scene pairs[][2] = {{text_page(type, kSeed), text_page(type, kSeed, 10)},
                              {map_page(kSeed), map_page(kSeed, 10)}};
    for (const auto& pair : pairs) {
        Run one, ten;
        if (!best_of(pair[0], context, Output{}, 3, &one) || !best_of(pair[1], context, Output{}, 3, &ten))
            return false;
        const double ratio = ten.ms / one.ms;
        all = all && ratio <= 15;
        std::printf("%-10s %10.1f %10.1f %7.2f %5s\n", pair[0].name.c_str(), one.ms, ten.ms, ratio,
                    ratio <= 15 ? "yes" : "no");
    }
    return all;
}

// The points page with a tenth, three tenths and all of its points, one run each: a run of the whole page takes
// minutes. Each line crosses a third of the edges, so the work grows as the points do, and ten times the points may
// cost at most fifteen times the time, as for the other growth pages.
bool points_growth(Context& context) {
    std::printf("\n%-10s %10s %10s %10s %7s %5s\n", "growth", "100k ms", "300k ms", "1000k ms", "ratio", "met");
    double ms[std::size(kPointsGrowth)] = {};
    for (size_t i = 0; i < std::size(kPointsGrowth); ++i) {
        Run run;
        if (!best_of(points_page(kSeed, kPointsGrowth[i]), context, Output{}, 1, &run)) return false;
        ms[i] = run.ms;
    }
    const double ratio = ms[2] / ms[0];
    std::printf("%-10s %10.1f %10.1f %10.1f %7.2f %5s\n", "points", ms[0], ms[1], ms[2], ratio,
                ratio <= 15 ? "yes" : "no");
    return ratio <= 15;
}

// Pages a second of one document on one thread and of four documents on four threads, all of one builder: each
// thread draws faces of the page in turn. `map` shares only the builder; on `text` the documents also meet in its
// glyph cache.
bool threads(const std::vector<Scene>& scenes) {
    constexpr uint32_t kPagesEach = 4;
    std::string error;
    std::vector<std::unique_ptr<host::Font>> fonts;  // a font engine serves one thread
    for (int t = 0; t < 4; ++t) {
        fonts.push_back(host::Font::open(host::default_font_path(), &error));
        if (!fonts.back()) {
            std::fprintf(stderr, "velk_bench: threads: %s\n", error.c_str());
            return false;
        }
    }
    // The best of three runs, one and four threads taking turns, so that both meet the machine's other load alike.
    struct Rate {
        double pages_per_second = 0;
        double cpu_ms = 0;  // of a page, on the best run
    };
    auto take = [&](const Scene& scene, size_t count, Rate* best) {
        std::vector<host::Font*> chosen;
        for (size_t t = 0; t < count; ++t) chosen.push_back(fonts[t].get());
        const DocumentsRun run = run_documents(scene, chosen, kPagesEach);
        if (!run.ok) {
            std::fprintf(stderr, "velk_bench: threads: %s: %s\n", scene.name.c_str(), run.error.c_str());
            return false;
        }
        if (run.pages / run.seconds > best->pages_per_second)
            *best = {run.pages / run.seconds, 1000 * run.cpu_seconds / run.pages};
        return true;
    };
    // The processor time of a page on each side says whether threads wait (four give fewer pages a second than
    // their processor time allows) or each page costs more when four are drawn at once.
    std::printf("\n%-10s %10s %10s %7s %5s %12s %12s\n", "threads", "1: pages/s", "4: pages/s", "ratio", "met",
                "1: cpu ms/pg", "4: cpu ms/pg");
    bool all = true;
    for (const Scene& scene : scenes) {
        Rate one, four;
        bool ok = true;
        for (int i = 0; ok && i < 3; ++i) ok = take(scene, 1, &one) && take(scene, 4, &four);
        const double ratio = ok ? four.pages_per_second / one.pages_per_second : 0;
        all = all && ratio >= 3;
        std::printf("%-10s %10.2f %10.2f %7.2f %5s %12.1f %12.1f\n", scene.name.c_str(), one.pages_per_second,
                    four.pages_per_second, ratio, ratio >= 3 ? "yes" : "no", one.cpu_ms, four.cpu_ms);
    }
    return all;
}

// The clustered-dot matrix that the halftoning measurement screens with, on an arena of its own.
struct ScreenMatrix {
    Memory memory{"bench dither matrix"};
    SO_DitherMatrix* matrix = nullptr;

    explicit ScreenMatrix(std::string* error) {
        if (!memory.allocator) {
            *error = "no memory for the dither matrix";
            return;
        }
        matrix = host::read_dither_matrix(DITHER_FILE, 1, 1, memory.allocator, error);
    }
    ~ScreenMatrix() {
        if (matrix) SO_free_dither_matrix(memory.allocator, matrix);
    }
};

// Both drawers share this process's heap, and our side takes a page's display list from it, a picture included.
// Left to itself, the C library gives the top of the heap back to the system whenever more lies free there than a
// threshold that it moves with the sizes freed so far, so whether a page gets its memory back warm or must fault
// fresh pages in again on every run depended on the pages drawn before it: on the full run the picture pages
// faulted some 8,500 fresh pages a run, timed alone none. A driver that renders page after page keeps its memory;
// here freed memory stays with the process, and runs of blocks come from the heap, whatever came before.
void keep_freed_memory() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest the C library allows
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}

int refuse(const std::string& why) {
    std::fprintf(stderr, "velk_bench: %s (try --help)\n", why.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    keep_freed_memory();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each table's lines as they come, in a log too
    bool quick = false, threads_only = false, growth_only = false, roads_only = false;
    Road road;
    int cmyk_bits = 0;
    std::string only, ours_only, halftone_only, json = "build/bench.json";
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (option == "--quick") {
            quick = true;
        } else if (option == "--threads") {
            threads_only = true;
        } else if (option == "--growth") {
            growth_only = true;
        } else if (option == "--roads") {
            roads_only = true;
        } else if (i + 1 >= argc) {
            return refuse("unknown option or missing value: " + option);
        } else if (option == "--page") {
            only = argv[++i];
        } else if (option == "--ours") {
            ours_only = argv[++i];
        } else if (option == "--road") {
            const Road* named = road_named(argv[++i]);
            if (!named) return refuse(std::string("no road is called ") + argv[i]);
            road = *named;
        } else if (option == "--cmyk") {
            cmyk_bits = std::atoi(argv[++i]);
            if (cmyk_bits != 1 && cmyk_bits != 8) return refuse("--cmyk takes 1 or 8");
        } else if (option == "--halftone") {
            halftone_only = argv[++i];
        } else if (option == "--json") {
            json = argv[++i];
        } else if (option == "--runs") {
            runs = std::atoi(argv[++i]);
            if (runs < 1 || runs > 100) return refuse("--runs takes 1 to 100");
        } else {
            return refuse("unknown option: " + option);
        }
    }
    std::string error;
    auto font = host::Font::open(host::default_font_path(), &error);
    if (!font) return refuse(error);
    Typesetter type(host::default_font_path());
    if (!type.ok()) return refuse("cannot open " + host::default_font_path());
    CairoDrawer cairo(type);
    MupdfDrawer mupdf(host::default_font_path());
    if (!mupdf.error().empty()) return refuse("MuPDF: " + mupdf.error());
    Context context{*font, cairo, mupdf, quick ? 1 : runs};

    if (quick) {
        Row row;
        if (!measure(smoke_page(type, kSeed), 1, context, &row)) return 1;
        print_table({row});
        return row.agreed ? 0 : 1;
    }

    const host::Image picture = host::test_picture(2000, 2800, false);
    struct Entry {
        Scene scene;
        double target;
    };
    std::vector<Entry> entries;
    entries.push_back({text_page(type, kSeed), 1.0});
    entries.push_back({map_page(kSeed), 1.0});
    entries.push_back({overdraw_page(kSeed), 0.5});
    entries.push_back({picture_page(picture, false), 0.5});
    entries.push_back({picture_page(picture, true), 1.0});
    entries.push_back({gradients_page(kSeed), 0.5});
    entries.push_back({blends_page(kSeed), 0.1});
    entries.push_back({masks_page(kSeed), 1.0});
    entries.push_back({points_page(kSeed), 1.0});

    if (threads_only) return threads({entries[1].scene, entries[0].scene}) ? 0 : 1;
    if (roads_only) return roads(entries[0].scene, context) ? 0 : 1;
    if (growth_only) {
        const bool text_and_map = growth(type, context);
        return points_growth(context) && text_and_map ? 0 : 1;
    }

    const ScreenMatrix screen(&error);
    if (!screen.matrix) return refuse(error);
    for (const Entry& entry : entries) {
        bool screened_wrong = false;
        if (!halftone_only.empty() && entry.scene.name == halftone_only)
            return halftoning({entry.scene}, context, screen.matrix, runs, &screened_wrong) ? 0 : 1;
    }
    if (!halftone_only.empty()) return refuse("no page of the table is called " + halftone_only);

    // The growth pages are named as "map x10", "text x10" and "points 100k"; the points pages can be timed alone.
    std::vector<Entry> growth_pages;
    for (int scale = 2; !ours_only.empty() && scale <= 10; ++scale) {
        const std::string times = " x" + std::to_string(scale);
        if (ours_only == "text" + times) growth_pages.push_back({text_page(type, kSeed, scale), 0});
        if (ours_only == "map" + times) growth_pages.push_back({map_page(kSeed, scale), 0});
    }
    std::vector<Entry> fewer_points;
    for (size_t count : kPointsGrowth)
        if (count != kPointsOnPage) fewer_points.push_back({points_page(kSeed, count), 1.0});
    growth_pages.insert(growth_pages.end(), fewer_points.begin(), fewer_points.end());
    growth_pages.insert(growth_pages.begin(), entries.begin(), entries.end());
    for (Entry& entry : growth_pages) {
        if (ours_only.empty() || entry.scene.name != ours_only) continue;
        Output output = cmyk_bits == 0   ? Output{}
                        : cmyk_bits == 8 ? Output{host::Space::cmyk, 8, false, nullptr, {}}
                                         : Output{host::Space::cmyk, 1, true, screen.matrix, {}};
        output.road = road;
        const Run run = run_library(entry.scene, *font, output, nullptr);
        std::printf("%s: %.1f ms%s%s\n", ours_only.c_str(), run.ms, run.ok ? "" : ", failed: ", run.error.c_str());
        return run.ok ? 0 : 1;
    }
    if (!ours_only.empty()) return refuse("no page of the table is called " + ours_only);

    std::vector<Row> rows;
    bool all = true;
    std::vector<Entry> timed = entries;
    for (const Entry& entry : fewer_points)
        if (entry.scene.name == only) timed.push_back(entry);
    for (const Entry& entry : timed) {
        if (!only.empty() && entry.scene.name != only) continue;
        Row row;
        Output output;
        output.road = road;
        if (measure(entry.scene, entry.target, context, &row, output)) rows.push_back(row);
        all = all && row.agreed;
    }
    if (rows.empty()) return refuse(only.empty() ? "no page could be timed" : "no page of the table is called " + only);
    print_table(rows);
    if (!write_json(rows, json)) std::fprintf(stderr, "velk_bench: cannot write %s\n", json.c_str());
    const size_t picture_bytes = picture.pixels.size();
    memory(rows, picture_bytes);
    if (!only.empty()) return all ? 0 : 1;

    std::vector<Scene> scenes;
    for (const Entry& entry : entries)
        if (entry.scene.most_runs == 0) scenes.push_back(entry.scene);
    // A screened page without its ink fails the run, as pictures that disagree do.
    bool screened_wrong = false;
    halftoning(scenes, context, screen.matrix, 3, &screened_wrong);
    all = all && !screened_wrong;

    growth(type, context);
    points_growth(context);
    all = roads(entries[0].scene, context) && all;
    threads({entries[1].scene, entries[0].scene});
    return all ? 0 : 1;
}

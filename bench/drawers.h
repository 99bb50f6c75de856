// The ways the benchmark draws a scene: with this library, through the reference host, band by band into one band
// buffer; and with each peer, Cairo and MuPDF, band by band straight into its own band buffer, skipping items that
// miss the band.
// For the threads measurement our side also draws documents of one builder on several threads at once.
#pragma once

#include "scene.h"

#include <cstddef>
#include <string>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
struct fz_device;
struct fz_image;
struct fz_path;

namespace bench {

// 8-bit RGB, rows packed: the pictures the two drawers are compared in.
struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
    const uint8_t* at(uint32_t x, uint32_t y) const { return &pixels[(size_t(y) * width + x) * 3]; }
};

// The road our side's drawing takes through the reference host: the host's own by default (the driver's road), or
// another that it offers, for comparison (see docs/benchmark.md, "Roads").
struct Road {
    bool glyph_bitmaps = true;    // text as 1-bit bitmaps at device size from the font host, not outlines
    bool glyph_cache = true;      // the builder keeps the glyphs it converts, and redraws a glyph met again
    bool group_structure = true;  // z-ordered group lists, whose glyph and rectangle groups take direct paths
};

// How our side draws and renders: the page's space, the output's depth, planar output (one buffer a channel), the
// matrix that screens 1, 2 and 4 bits, and the road.
struct Output {
    host::Space space = host::Space::rgb;
    uint32_t bits = 8;
    bool planar = false;
    SO_DitherMatrix* dither = nullptr;
    Road road;
};

// A heap arena and a one-thread allocator on it, ended together. Either is null where memory ran out.
struct Memory {
    GAM_Inst* arena = GAM_new_heap(65536, 0);
    GMM_Inst* allocator = nullptr;
    explicit Memory(const char* name) {
        const GMM_Config config{arena, name, true};
        if (arena) allocator = GMM_new_on_gam(&config);
    }
    ~Memory() {
        if (allocator) GMM_delete(allocator);
        if (arena) arena->Delete(arena);
    }
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;
    size_t peak() const { return arena && arena->DebugPeakMemUsage ? arena->DebugPeakMemUsage(arena) : 0; }
};

// What the renderer used, and what it said it might need.
struct RendererMemory {
    size_t peak = 0;              // bytes, of the renderer's own arena
    uint64_t upper_estimate = 0;  // from the memory sizing, with a block-lending host
    uint64_t lower_estimate = 0;
    uint64_t lent = 0;             // bytes the sizing record borrowed while the list rendered on its blocks
    bool within_estimate = false;  // the render on the sizing record's blocks succeeded
};

struct Run {
    bool ok = false;
    std::string error;
    double ms = 0;
    size_t peak_bytes = 0;  // list, builder and renderer: the sum of their arenas' peaks
    RendererMemory renderer;
};

// Sees each band of a page as it is rendered: lines `first` to `first + lines - 1`, `stride` bytes apart. In
// screened planar output each line holds a row of every plane, `plane_stride` bytes apart.
struct BandObserver {
    virtual ~BandObserver() = default;
    virtual void band(const uint8_t* data, uint32_t stride, uint32_t plane_stride, uint32_t first, uint32_t lines) = 0;
};

// Draws and renders `scene` once; with `keep` the rendered page comes back as RGB (8-bit RGB output only). With
// `sizing` the final list is also sized and rendered a second time on the blocks the sizing record borrowed, which
// is not timed. With `observer` it sees every band (interleaved or screened planar output).
Run run_library(const Scene& scene, host::Font& font, const Output& output, Picture* keep, bool sizing = false,
                BandObserver* observer = nullptr);

// Documents of one builder drawn at once: one document on each of `fonts.size()` threads, each drawing `pages` faces
// of `scene` in turn and rendering them band by band, as a driver serving several jobs does. The builder is started
// before the clock and shut down after it. Polygons in the normal mode, polylines and text only.
struct DocumentsRun {
    bool ok = false;
    std::string error;
    double seconds = 0;
    double cpu_seconds = 0;  // the threads' own processor time, added up: below threads x seconds when they wait
    uint32_t pages = 0;      // faces rendered, over all threads
};
DocumentsRun run_documents(const Scene& scene, const std::vector<host::Font*>& fonts, uint32_t pages);

// A peer that draws the same pages in its own way: band by band into band buffers of its own, skipping the items
// that miss a band, asked for its fastest way.
class Peer {
public:
    virtual ~Peer() = default;
    virtual const char* name() const = 0;
    // Milliseconds; with `keep` the page comes back as RGB.
    virtual double run(const Scene& scene, Picture* keep) = 0;
};

class CairoDrawer : public Peer {
public:
    explicit CairoDrawer(Typesetter& type);
    ~CairoDrawer() override;
    CairoDrawer(const CairoDrawer&) = delete;
    CairoDrawer& operator=(const CairoDrawer&) = delete;
    const char* name() const override { return "Cairo"; }
    double run(const Scene& scene, Picture* keep) override;

private:
    void prepare_picture(const host::Image& image);
    void draw(cairo_t* cr, const Item& item, const Scene& scene, cairo_surface_t* picture, uint32_t y0, uint32_t lines);
    void draw_masked(cairo_t* cr, const Item& item, const Scene& scene, cairo_surface_t* picture, uint32_t y0,
                     uint32_t lines);
    struct State;
    State* state_;
};

class MupdfDrawer : public Peer {
public:
    explicit MupdfDrawer(const std::string& font_path);
    ~MupdfDrawer() override;
    MupdfDrawer(const MupdfDrawer&) = delete;
    MupdfDrawer& operator=(const MupdfDrawer&) = delete;
    // Empty while the drawer can draw; else why it cannot, or why its last run failed.
    const std::string& error() const;
    const char* name() const override { return "MuPDF"; }
    double run(const Scene& scene, Picture* keep) override;

private:
    // What a band's items are drawn with.
    struct Band {
        fz_device* device;
        uint32_t y0, lines;
        fz_image* picture;
    };
    // The paths of a run's items, in the order they are drawn; built as the run starts.
    using Paths = std::vector<fz_path*>;
    void prepare_picture(const host::Image& image);
    void trace_all(const Item& item, Paths& paths);
    static size_t items_in(const Item& item);
    void draw(const Band& band, const Item& item, const Paths& paths, size_t& at);
    struct State;
    State* state_;
};

}  // namespace bench

// The reference host: everything a printer driver supplies to the library, in the plainest form that still does the
// whole job, and a thin page class that draws through it. Tests, the demo and the benchmark all use this one host.
//
// It owns: the block arenas (process heap, optionally under a memory budget), the colour tickets and converters
// between device grey, RGB and CMYK, a font interface on FreeType, image sources, and the receptor that lends list
// memory and renders what the builder hands it. It calls only the public interface of libvym_velk and librevorav.
// One Page serves one thread.
#pragma once

#include <vym_velk/builder.h>
#include <vym_velk/halftone.h>
#include <vym_velk/renderer.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace host {

// ---- Colour ----------------------------------------------------------------------------------------------------

enum class Space { grey, rgb, cmyk };

SO_PixelFormat pixel_format(Space space, uint32_t bits, bool opacity);
uint32_t bytes_per_row(const SO_PixelFormat& format, uint32_t width);

// A colour ticket: the host's record behind GCM_Ticket. Reference-counted; a change of space gives a new identifier.
struct Ticket {
    int references = 1;
    SO_PixelFormat render{};
    SO_PixelFormat output{};
    uint32_t identifier = 0;
    GER_Inst errors{};
    // Retargeted to one 8-bit channel: the builder draws a soft mask's content in such a ticket, and its conversion
    // into another ticket delivers the mask, the content's luminance, as opacity.
    bool mask = false;
};

// A soft mask's opacity: the luminance of its colour, laid over black, times its own opacity.
uint8_t mask_opacity(Space space, const float* values, uint8_t opacity);

// A new ticket with one reference. Render in `render`, output in `output`.
GCM_Ticket* new_ticket(const SO_PixelFormat& render, const SO_PixelFormat& output);
void release_ticket(GCM_Ticket* ticket);
const GCM_TicketInterface* ticket_interface();
const GCM_ConverterInterface* converter_interface();

// Device colour in floats from 0 to 1, converted between the three spaces: grey and RGB are additive, CMYK
// subtractive with plain grey-component replacement. A pixel run converts one a pixel, and a paint one an object,
// so the value form takes no memory.
struct DeviceColour {
    float values[4] = {};
    uint32_t channels = 0;
};
DeviceColour device_colour(Space from, Space to, const float* values);
std::vector<float> convert_device(Space from, Space to, const float* values);

// ---- Rasters ----------------------------------------------------------------------------------------------------

struct Raster {
    uint32_t width = 0, height = 0;
    SO_PixelFormat format{};
    uint32_t stride = 0;
    std::vector<uint8_t> pixels;

    Raster() = default;
    Raster(uint32_t w, uint32_t h, const SO_PixelFormat& f);
    uint8_t* row(uint32_t y) { return pixels.data() + size_t(y) * stride; }
    const uint8_t* row(uint32_t y) const { return pixels.data() + size_t(y) * stride; }
    // The sample of channel `c` at (x, y), widened to 16 bits, for any depth.
    uint32_t sample(uint32_t x, uint32_t y, uint32_t c) const;
};

// Whether the builder retargeted `ticket` to a mask (see Ticket::mask).
bool is_mask_ticket(GCM_Ticket* ticket);
// Makes every pixel's opacity its mask_opacity, for a mask rendered into memory (8 bits with opacity; else nothing).
void mask_by_luminance(Raster* raster);

// Both files carry the page's resolution when dpi is given; 0 leaves it out.
bool write_png(const Raster& raster, const std::string& path, std::string* error, uint32_t dpi = 0);
bool write_tiff(const Raster& raster, const std::string& path, std::string* error, uint32_t dpi = 0);

// ---- Rendering --------------------------------------------------------------------------------------------------

struct RenderOptions {
    SO_PixelFormat output = pixel_format(Space::rgb, 8, false);
    uint32_t band_height = 64;
    SO_DitherMatrix* dither = nullptr;  // for output of 1, 2 or 4 bits; null keeps the top bits
    uint64_t memory_limit = 0;          // of the renderer; 0 for none
    // When set, the page's final list is handed here to be rendered instead of into the page raster, which then stays
    // empty; for a host that passes bands on as they come. The list is deleted on return; false fails the page.
    std::function<bool(VELK_DisplayList* list)> final_list;
};

// The render buffer that a list of render format `render` is composited in for `output`: a page's layers are kept in
// it, so that the final list reads them at the depth it composites.
SO_PixelFormat render_buffer_format(const SO_PixelFormat& render, const SO_PixelFormat& output);

// Renders `list` into `raster` (sized for the list and `output`). With `background` the raster holds the page so
// far in the list's render-buffer format and the list is laid over it. False with the cause in `errors`.
// With `guarded` each band is rendered into a buffer of exactly its rows that ends at a guard page, and copied into
// the raster after: a write past a band stops the program instead of landing in the next band.
bool render_list(VELK_DisplayList* list, const SO_PixelFormat& output, uint32_t band_height, SO_DitherMatrix* dither,
                 uint64_t memory_limit, const Raster* background, Raster* raster, GAM_Inst* arena,
                 const VELK_HostServices* services, GER_Inst* errors, bool guarded = false);

// ---- Fonts ------------------------------------------------------------------------------------------------------

// A FreeType face behind the font interface. A text shape's string is a host::Text. The face keeps the advance and
// box of the glyphs it has measured in a table of `metric_slots` slots (rounded up to a power of two, at most 2^20),
// freed with the face; with 0 it keeps nothing and looks a glyph up and measures it each time it is asked for.
class Font {
public:
    static constexpr uint32_t kMetricSlots = 1024;
    static std::unique_ptr<Font> open(const std::string& path, std::string* error,
                                      uint32_t metric_slots = kMetricSlots);
    ~Font();
    const GFI_Font* font(float size);  // the descriptor for one size, kept alive by the Font
    // Whether the builder may keep the glyphs it converts from this face in its glyph cache (the default), for every
    // size handed out before or after.
    void set_glyph_caching(bool cacheable);
    const VYM_FontInterface* interface() { return &interface_; }
    // The advance of `text` at `size`, in text space.
    double advance(const std::string& text, float size);
    struct State;

private:
    Font() = default;
    VYM_FontInterface interface_{};
    std::unique_ptr<State> state_;
};

struct Text {
    std::string utf8;
    bool bitmaps = false;  // deliver unhinted 1-bit bitmaps at device size, at the pen's quarter-pixel phase
    bool guarded = false;  // each bitmap's bytes end at a guard page (see GuardedBuffer)
};

std::string default_font_path();

// ---- Paths ------------------------------------------------------------------------------------------------------

// Builds a GPA_Path. Points are absolute here; the path stores them as offsets from each subpath's start.
class Path {
public:
    Path& move_to(double x, double y);
    Path& line_to(double x, double y);
    Path& cubic_to(double x1, double y1, double x2, double y2, double x, double y);
    Path& close();
    Path& rectangle(double x, double y, double w, double h);
    Path& ellipse(double cx, double cy, double rx, double ry);
    const GPA_Path* get();

private:
    struct Piece {
        GGO_Point start;
        uint8_t kind;
        uint8_t closing = GPA_OPEN;
        std::vector<GGO_Point> points;  // offsets; three a segment for cubics
    };
    Piece& piece_of(uint8_t kind);
    std::vector<Piece> pieces_;
    GGO_Point current_{}, start_{};
    bool open_ = false;
    std::vector<GPA_Subpath> subpaths_;
    GPA_Path path_{};
};

// ---- Images -----------------------------------------------------------------------------------------------------

// An image in memory that the builder reads through prepare, read and finish (or directly).
struct Image {
    uint32_t width = 0, height = 0;
    uint32_t channels = 3;  // without opacity
    bool opacity = false;
    std::vector<uint8_t> pixels;  // 8 bits a sample, rows packed
};

// ---- The receptor -----------------------------------------------------------------------------------------------

// Lends list memory from a heap arena (under a budget when one is set), renders off-page lists inside notify,
// renders layers of a page as they come and the final list last, over them.
class Receptor {
public:
    // Lists take their blocks from `list_arena`; rendering takes its memory from `render_arena`.
    Receptor(GAM_Inst* list_arena, GAM_Inst* render_arena, const VELK_HostServices* services, GER_Inst* errors);
    const VELK_ReceptorInterface* interface() const { return &interface_; }

    RenderOptions render;
    // Every list is rendered into guarded band buffers (see render_list).
    bool guarded_buffers = false;
    Raster page;     // the rendered page, once the final list came
    Raster layer;    // the page so far in the render-buffer format
    int layers = 0;  // non-final lists of the page rendered
    // Of those, the lists cut while the page had a translucent, blending or knockout group or a soft mask open. The
    // builder closes the group in the one list and opens it again in the next, so that the group's content on either
    // side of the cut is composited as a group of its own: where the two overlap, the page differs from the page
    // drawn whole.
    int layers_in_groups = 0;
    int open_inexact_groups = 0;  // such groups the page has open, kept by the page
    int context_layers = 0;       // non-final lists of memory contexts rendered
    bool final_came = false;
    bool failed = false;  // a list could not be rendered
    std::string failure;
    // When set, pages are built as hardware lists, which this host cannot render: each one (every layer and the
    // final list) is handed here instead. Host and physical addresses are the same.
    std::function<void(const VELK_DisplayList&)> hardware;
    int hardware_lists = 0;  // handed to `hardware`

private:
    static bool notify(void* handle, uint8_t final, VELK_DisplayList* list, const DigiShiftPoint* shifts);
    bool render_memory_context(VELK_DisplayList* list, bool final);
    bool render_page_list(VELK_DisplayList* list, bool final);
    void count_layer();
    void done(VELK_DisplayList* list);

    GAM_Inst* list_arena_;
    GAM_Inst* arena_;
    const VELK_HostServices* services_;
    GER_Inst* errors_;
    VELK_BlockMemoryOps blocks_{};
    uint8_t attribute_map_[VELK_ATTRIBUTE_MAP_SIZE] = {};
    VELK_ReceptorInterface interface_{};
    // The layers of memory contexts that ran out of memory, by the address of the buffer they are drawn for.
    std::map<uint64_t, Raster> context_layers_;
};

// ---- The page ---------------------------------------------------------------------------------------------------

struct PageOptions {
    uint32_t width = 600, height = 800;
    Space space = Space::rgb;  // output colour space
    RenderOptions render;      // its output format is set from `space` unless bits are given
    // The bits a channel that the page's colour ticket says it outputs; a driver's ticket names its screened output.
    // The renderer's output is `render.output` whatever the ticket says.
    uint32_t ticket_bits = 8;
    uint64_t list_memory_limit = 0;  // bytes of display-list memory (a hardware list's size); 0 for no limit
    // The road a driver takes: z-ordered group lists, whose glyph and rectangle groups are drawn straight into the
    // band, and text as 1-bit bitmaps at device size from the font host. Either may be turned off: outlines into plain
    // lists is the road of a list that must stay flat.
    bool group_structure = true;  // build z-ordered group lists
    bool glyph_bitmaps = true;    // ask the font host for bitmaps rather than outlines, unless a string says otherwise
    // Paints white paper at the face's start: a white rectangle over the page marked as the background, so that the
    // page is opaque and blend modes blend with the paper. Without it the page is a transparent backdrop.
    bool paper = true;
    // For tests: every buffer the host lends the library, each band buffer (with the render buffer it is laid over),
    // each bitmap glyph's bytes and each image's rows, ends at a guard page (see GuardedBuffer), so that a read or a
    // write one byte past it stops the program in any build. It costs a mapping for each, so pages that are timed
    // leave it off.
    bool guarded_buffers = false;
    Font* font = nullptr;  // the page's font interface, when it draws text
    // Builds hardware lists and hands each one here instead of rendering it (see Receptor::hardware).
    std::function<void(const VELK_DisplayList&)> hardware_lists;
    // For tests that stand between the library and the host: when set, these are used instead of the host's own
    // (and the page neither makes nor deletes the arenas). `arena` serves the builder and the renderer.
    GAM_Inst* arena = nullptr;
    GAM_Inst* list_arena = nullptr;
    const VELK_ColourInterfaces* colour = nullptr;
    const VYM_FontInterface* font_interface = nullptr;
    const GOS_Services* os = nullptr;  // the counter that clip and group ids come from, with the semaphores
    bool (*image_read_fails)(void* context) = nullptr;  // asked before each read of an image through its callbacks
    void* image_read_context = nullptr;
};

struct Paint {
    Space space = Space::rgb;
    std::vector<float> values;  // 0 to 1, in `space`
    float opacity = 1;
};

Paint rgb(float r, float g, float b, float opacity = 1);
Paint cmyk(float c, float m, float y, float k, float opacity = 1);
Paint grey(float g, float opacity = 1);

struct Stroke {
    float width = 1;
    uint16_t flags = GPA_CAP_BUTT | GPA_JOIN_MITRE;
    float mitre_limit = 10;
    std::vector<float> dashes;
    float dash_phase = 0;
};

struct Stop {
    double position;
    Paint paint;
};

// The shape and colour records that a page paints with, for a host that drives a drawing table of its own. A
// shape's path, string and font go in the GSH_ShapeHolder beside it.
// A path in page space, filled by the non-zero or the even-odd rule.
GSH_Shape path_shape(bool even_odd = false);
// A path stroked as `stroke` says; the shape points at its dashes.
GSH_Shape stroke_shape(const Stroke& stroke);
// Text with the pen at (x, y) on the baseline.
GSH_Shape text_shape(double x, double y);
// `paint` in the render space `space`, 8 bits with an opacity.
GBC_Color render_colour(Space space, const Paint& paint);
// The same as a flat-colour operand.
GOP_Operand colour_operand(Space space, const Paint& paint);

// One document with one face. Every call returns false once anything failed; error() says what.
class Page {
public:
    explicit Page(const PageOptions& options);
    ~Page();
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    bool fill(Path& path, const Paint& paint, bool even_odd = false);
    bool stroke(Path& path, const Stroke& stroke, const Paint& paint);
    // Text as the page's options ask for its glyphs, or, with `bitmaps` given, as bitmaps or outlines.
    bool text(Font& font, const std::string& utf8, double x, double y, float size, const Paint& paint);
    bool text(Font& font, const std::string& utf8, double x, double y, float size, const Paint& paint, bool bitmaps);
    // `matrix` maps image pixels to page space.
    bool image(const Image& image, const GGO_Xform& matrix, bool smooth, bool through_callbacks = false);
    bool linear_gradient(Path& area, GGO_Point from, GGO_Point to, const std::vector<Stop>& stops);
    bool radial_gradient(Path& area, GGO_Point centre, double radius, const std::vector<Stop>& stops);
    // Clips apply to everything drawn until the matching pop.
    bool push_clip(Path& path, bool even_odd = false);
    void pop_clip();
    // A transparency group with an opacity and a blend mode (VYM_BlendCode); drawn over what lies beneath.
    bool begin_group(float opacity, uint16_t blend = VYM_BLEND_NORMAL, bool knockout = false);
    bool end_group();
    // The content drawn between begin_mask and end_mask is painted with `paint` through the mask's luminance. With a
    // `cell` the content is drawn once into that cell, and the mask is the cell repeated over the page.
    bool begin_mask(Path& area, const Paint& paint, const GGO_Box* cell = nullptr);
    bool end_mask();
    // A tiled group: what is drawn until end_tile, in the cell of (step x, step y) at the corner of `area`, repeats
    // every (step x, step y) over `area`.
    bool begin_tile(const GGO_Box& area, double step_x, double step_y);
    bool end_tile();
    // A raster operation (VYM_OPERATOR_ROP2 code 1 to 16) of `paint` with what lies beneath.
    bool fill_rop2(Path& path, const Paint& paint, uint16_t code);

    // Finishes the face and the document and renders; the page is then in raster().
    bool finish();
    const Raster& raster() const { return receptor_->page; }
    int layers() const { return receptor_->layers; }
    int layers_in_groups() const { return receptor_->layers_in_groups; }
    int context_layers() const { return receptor_->context_layers; }
    size_t peak_memory() const;
    const std::string& error() const { return error_; }

private:
    bool paint(const GSH_ShapeHolder* shape, VYM_Operand* operand, const VYM_Operator* op = nullptr,
               VYM_Operand* second = nullptr, uint8_t intent = 0);
    bool paint_paper();
    bool check(bool ok, const char* call);
    const VYM_FontInterface* font_interface() const;
    bool missing(const void* function, const char* call);
    GOP_Operand colour_operand(const Paint& paint) const { return host::colour_operand(options_.space, paint); }
    GBC_Color render_colour(const Paint& paint) const { return host::render_colour(options_.space, paint); }
    KWVL_ClipInEffect* clips();

    PageOptions options_;
    GIO_Log log_{};
    GER_Inst errors_{};
    VELK_HostServices services_{};
    GAM_Inst* arena_ = nullptr;            // the builder's and renderer's memory
    GAM_Inst* list_arena_ = nullptr;       // display-list blocks, under the list budget
    GMM_Inst* image_allocator_ = nullptr;  // for images the builder asks for at another size, on `arena_`
    std::unique_ptr<Receptor> receptor_;
    VELK_ColourInterfaces colour_{};
    VELK_SystemConfig configuration_{};
    VYM_SystemTable system_{};
    KWVL_DocumentContext* document_ = nullptr;
    VYM_DrawingContextTable drawing_{};
    GCM_Ticket* ticket_ = nullptr;
    bool started_ = false, face_open_ = false, finished_ = false;
    std::string error_;

    struct Clip;
    std::vector<std::unique_ptr<Clip>> clips_;
    struct Group;
    std::vector<std::unique_ptr<Group>> groups_;
    void hold_open(std::unique_ptr<Group> group);  // a group, mask or tile that started, until it ends
};

// ---- Sample pages -----------------------------------------------------------------------------------------------

// The demo's pages, drawn in page units of 1/100 inch onto a page of any size (the drawing scales to fit).
struct SamplePage {
    const char* name;
    const char* description;
    bool (*draw)(Page& page, Font& font, double scale);
};
const std::vector<SamplePage>& sample_pages();
// A picture made in code: smooth colour fields and rings, `width` x `height`, with or without opacity.
Image test_picture(uint32_t width, uint32_t height, bool opacity);

// ---- Dither matrices --------------------------------------------------------------------------------------------

// Reads the first matrix for `bits` output and `planes` planes from a dither-matrix text file.
SO_DitherMatrix* read_dither_matrix(const std::string& path, int bits, int planes, GMM_Inst* allocator,
                                    std::string* error);

// The planes a screen needs for output in `space`: CMYK screens each ink with a plane of its own.
inline int screen_planes(Space space) {
    return space == Space::cmyk ? 4 : 1;
}

}  // namespace host

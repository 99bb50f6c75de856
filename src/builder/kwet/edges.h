// The edge module: it turns the shape of every painted object into display-list edges that switch the object's
// levels. A shape runs through one pipeline: its points (a path, a staircase, the outline of scanline runs) are
// transformed, confined to the coordinate window and rounded to 1/16 pixel (window_clip.cpp); pixel-aligned
// rectangles become rectangle edges, everything else is cut into monotone pieces by the path tracker
// (path_tracker.cpp), whose steps are encoded as segment data (segment_buffer.cpp); each piece becomes an edge
// (edge_store.cpp), held aside until the whole shape is drawn and then committed to the list in one step.
//
// The module owns the edges, scanline edge lists, segment data and palettes it writes into list memory, and its
// per-list statistics. It calls the level module for the activity of a level chain, and the owner's memory check.
#pragma once

#include <revorav/error.h>
#include <revorav/font.h>
#include <revorav/path.h>
#include <revorav/shape.h>
#include <vym_velk/builder.h>

#include "builder/kwet/edge_records.h"
#include "builder/kwet/hardware_edges.h"
#include "builder/kwet/list_owner.h"
#include "display_list/edges.h"

#include <array>
#include <cstdint>

struct KWLG_LevelRef;
struct KWVM2_Instance;

namespace velk::edges {

// A point in 1/16 pixel.
struct Point {
    int32_t x, y;
    friend constexpr bool operator==(const Point&, const Point&) = default;
};

// Bytes of segment data. Software buffers live in list memory and are never given back, since committed edges point
// into them.
struct SegmentBuffer {
    uint8_t* base = nullptr;
    uint32_t capacity = 2048;  // of the next buffer
    uint32_t left = 0;
    uint8_t* write = nullptr;
    uint8_t* edge_start = nullptr;  // where the data of the edge being built begins
};

inline constexpr uint32_t kFirstEdgeBytes = 1024;

struct PathTracker {
    Point first, last, current;
    bool reversed;
    int32_t steps;
    int32_t run_min, run_max;
    int32_t family;
    int32_t device_mode;
    KWLG_LevelRef* levels;
    bool keep_extremes;
    // The subpath's first edge, set aside to be joined with its last.
    const uint8_t* saved;
    uint8_t* saved_block;  // working memory of its own, for long data
    bool saved_in_place;
    bool saved_reversed;
    int32_t saved_length;
    Point saved_first, saved_last;
    uint8_t* first_edge_buffer;
    int32_t state;
};

// One edge of the shape being drawn, waiting for the commit.
struct Holder {
    Holder* next;
    VELK_EdgeEntry* edge;
    VELK_ScanlineEdgeList* target;
    // Hardware lists: the edge's node and the LEAR node of its start row.
    KWET_HardwareEdge* hardware_edge;
    KWET_LearNode* lear;
};

struct EdgeSink;

inline constexpr uint32_t kPoolHolders = 100;

// Holders beyond the pool, a working block of them at a time: a glyph string or a long outline holds thousands of
// edges, and a block for each would cost an allocation and a release per edge.
inline constexpr uint32_t kOverflowHolders = 100;

struct OverflowHolders {
    OverflowHolders* link;
    uint32_t used;
    Holder holders[kOverflowHolders];
};

enum Counter { kLevelActivity, kVectorEdges, kParentEdges, kRectangleEdges, kBitmapEdges, kBitmapCrossings, kCounters };

// The load of each 1/1024 of the page's rows, counter by counter, as running sums, and the highest load of each
// counter and of the active edge list's entries over all the rows. Loads mostly only grow, so a commit raises the
// highest loads to those of the buckets added to since the last, instead of walking every row; a load that falls
// has them walked again. Each counter's buckets lie in one row of their own, so that an edge adds to a run of
// neighbouring words.
//
// A shape of many tall edges (an outline through points all over the page) would cost its edges times its rows. Once
// the adds since the last commit have passed kStepAfterBuckets buckets, they are noted instead as steps, for a time
// in a working block of their own: an amount goes up at its first bucket and down past its last, and the commit adds
// the steps' running sum to the loads over the buckets touched and gives the block back. Without the block, the adds
// go on bucket by bucket.
inline constexpr uint32_t kStepAfterBuckets = 32768;

struct RowSteps {
    int32_t steps[kCounters][kStatisticBuckets + 1];
};

struct RowLoads {
    int32_t sums[kCounters][kStatisticBuckets];
    int32_t most[kCounters];  // as of the last commit
    int32_t most_entries;
    bool fell;  // some load fell since the highest loads were walked
    // The buckets added to since the last commit; none while the first is past the last.
    uint16_t touched_first, touched_last;
    uint32_t added_to;  // bit c: counter c was added to since the last commit
    uint32_t added;     // buckets added to one by one since the last commit
    RowSteps* steps;    // while adds are noted as steps
    uint32_t stepped;   // bit c: counter c has steps to add
};

// How the list's form writes edges. The software form makes VELK_EdgeEntry records on scanline edge lists; the
// hardware form makes edge records for the raster hardware. Shift, extents and statistics are shared.
struct EdgeSink {
    // One monotone piece: top point and bottom y in 1/16 pixel, its segment data from its first byte.
    bool (*create_edge)(KWET_Instance* instance, Point top, int32_t bottom_y, int32_t family, bool reversed,
                        uint32_t length, const uint8_t* data, int32_t device_mode, KWLG_LevelRef* levels);
    // Pixel-aligned rectangles, whole pixels with exclusive far ends; null: rectangles go to the tracker.
    bool (*draw_rectangle)(KWET_Instance* instance, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t direction,
                           uint8_t inside_rectangle, KWLG_LevelRef* levels);
    // A 1-bit bitmap at (x, y) pixels whose rows lie in list memory, packed. `address` is the rows' list address when
    // they lie in addressed memory already, else VELK_JVA_NONE.
    bool (*draw_bitmap)(KWET_Instance* instance, const uint8_t* rows, jva address, uint16_t width, uint16_t height,
                        uint8_t polarity, double x, double y, KWLG_LevelRef* levels);
    // Links one held edge into the list; cannot fail, so that a shape is committed whole.
    void (*insert)(KWET_Instance* instance, Holder& holder);
};

extern const EdgeSink kSoftwareEdges;
extern const EdgeSink kHardwareEdges;

// The palette groups, by palette family.
enum class PaletteGroup : uint8_t { gdi = 0, wendral = 1, ps = 2, thin_line = 3, bitmap = 4, fbe = 5 };
inline constexpr uint32_t kPaletteGroups = 6;

struct PaletteSlot {
    VELK_EdgeTypePaletteEntry* entries;
    int32_t base = -1;
};

// A glyph's edges relative to the pen, kept for redrawing the glyph elsewhere.
struct CachedEdge {
    int32_t x, y;     // stored start, 1/16 pixel from the pen
    int32_t bottom;   // bottom y, 1/16 pixel from the pen
    uint32_t offset;  // of the edge's first byte in the glyph's data
    uint32_t length;
    uint8_t reversed;
};

// How long a glyph stays cached.
enum class GlyphScope : uint32_t { list = 0, face = 1, document = 2, global = 3 };

// The builder's glyph cache, by a five-word key: font engine, transform hash, font, glyph index, glyph flags. A found
// glyph stays alive until released.
struct GlyphCacheLink {
    void* context;
    bool (*get)(void* context, const uint32_t key[5], void** glyph, void** in_use);
    void (*release)(void* context, void* in_use);
    bool (*put)(void* context, void* glyph, const uint32_t key[5], GlyphScope scope);
};

}  // namespace velk::edges

enum KWET_GlyphKind : uint8_t { KWET_GLYPH_BITMAP = 1, KWET_GLYPH_PATH = 2, KWET_GLYPH_WHITESPACE = 255 };

// A converted glyph as the glyph cache holds it. A local entry lives in its list's memory; an entry of a longer
// scope is one block of the glyph cache's allocator, its data behind its edges.
struct KWET_GlyphEntry {
    double offset_x, offset_y;  // bitmaps: from the pen to the top left corner
    const uint8_t* data;        // bitmap rows, or the segment data of every edge
    jva data_address;           // hardware lists: the data's list address; 0 in entries of longer scopes
    uint32_t length;
    uint8_t kind;   // KWET_GlyphKind
    uint8_t phase;  // paths: sixteenths of the pen's y below its row at capture
    uint8_t local;
    uint8_t polarity;
    uint16_t width, height;  // bitmaps
    int32_t box[4];          // paths: the whole pixels covered, from the pen
    uint32_t edge_count;
    velk::edges::CachedEdge edges[1];  // edge_count of them
};

// The glyph cache's release callback for entries of longer scopes.
void KWET_free_glyph(GMM_Inst* allocator, KWET_GlyphEntry* entry);

struct KWET_Instance {
    velk::ListOwner* owner;
    const velk::edges::EdgeSink* sink;  // chosen by the list's form
    VELK_DisplayList* list;
    velk::edges::Holder* pool;  // kPoolHolders in one block
    uint32_t pool_used;
    velk::edges::OverflowHolders* overflow;  // the block in use first
    velk::edges::Holder* new_edges;
    velk::edges::Holder* stored_edges;
    GMM_Inst* glyph_allocator;
    // Coordinate window, pixels.
    double window_x0, window_y0, window_x1, window_y1;
    // Shape extent: x in pixels, rows.
    velk::ObjectExtent extent;
    velk::edges::SegmentBuffer segments;
    uint8_t redraw;  // software edges are not shifted by half a pixel
    // While redrawing in a hardware list: the cached data being redrawn and their list address.
    const uint8_t* redraw_base;
    jva redraw_address;
    uint8_t glyph_caching;
    uint8_t glyph_flag;
    uint8_t capturing;
    uint8_t palette_counter;
    float flatness;
    uint8_t flatten;
    VELK_EdgeTypePaletteEntry* rectangle_palette;
    // The entries that software vector edges have been given, by thin lines, family, device mode and direction.
    VELK_EdgeTypePaletteEntry* vector_palettes[2][2][3][2];
    velk::edges::PaletteSlot palettes[velk::kOrientations][velk::edges::kPaletteGroups];
    velk::edges::PathTracker tracker;
    velk::edges::hw::RecordMemory records;  // hardware lists
    velk::edges::Point* clip_points;        // 120 points
    velk::edges::Point* tracer_points;      // 50 points
    uint8_t thin_lines;
    float stroke_thin_width;
    float stroke_touched_width;
    uint32_t node_serial;                            // decides skip-list heights
    const GFI_FontInterface* fonts;                  // the drawing context's font engine, for glyph strings
    const velk::edges::GlyphCacheLink* glyph_cache;  // null: glyphs are not cached
    velk::edges::RowLoads loads;
    // The page's scanline list the last edge was held on: the next edge of a shape starts on the same row about
    // half the time, and then needs no search. The page's lists live as long as the list's memory; a
    // group-structured list, whose lists move between groups, keeps no finger. `plain_rows` has every row searched for,
    // as the reference the finger and the index below are held to.
    VELK_ScanlineEdgeList* row_finger;
    // The page's scanline lists by row, for the rows of the page, made when the first edge is held: a search down the
    // start list visits nodes all over the list's memory, which a page of many edges no longer keeps in the caches.
    // Working memory; without it, rows are searched for.
    VELK_ScanlineEdgeList** row_lists;
    uint32_t row_list_count;
    uint8_t row_lists_tried;
    uint8_t plain_rows;
};

// The edge module of one list as the drawing interface makes it: the instance and the owner record it shares with
// the list's level module.
struct KWET_Module {
    velk::ListOwner owner;
    KWET_Instance edges;
};

struct KWVL_InstPriv;

// The entries of the drawing interface's module table (KWVL_ModuleHooks: edges_new, edges_delete, add_edges).
void* KWET_module_new(KWVL_InstPriv* list, const VELK_SystemConfig* configuration, GMM_Inst* glyph_allocator);
void KWET_module_delete(void* edges);
bool KWET_module_add_edges(void* edges, void* context, const GSH_ShapeHolder* shape, uint32_t placement,
                           const GGO_Xform* text_transform, const GGO_Xform* transform, void* chain);

// Sets the instance up for the owner's list. False on failure, with the cause recorded for the buffers.
[[nodiscard]] bool KWET_new(velk::ListOwner* owner, KWET_Instance* instance, const VELK_SystemConfig* configuration,
                            GMM_Inst* glyph_allocator);
void KWET_delete(KWET_Instance* instance);

// Draws one shape for a chain of levels and commits its edges; on failure nothing of the shape reaches the list.
// `transform` already holds the shape's matrix; `text_transform` serves stroked glyph strings only.
[[nodiscard]] bool KWET_add_edges_from_shape(KWET_Instance* instance, void* context, const GSH_ShapeHolder* shape,
                                             uint32_t placement, const GGO_Xform* text_transform,
                                             const GGO_Xform* transform, KWLG_LevelRef* levels, int32_t device_mode);

// Draws a path and commits its edges, for callers outside the shape dispatcher.
[[nodiscard]] bool KWET_draw_path_extern(KWET_Instance* instance, const GPA_Path* path, uint32_t placement,
                                         const GGO_Xform* transform, KWLG_LevelRef* levels, int32_t device_mode);

// Codes 1, 5 and 7 paint every touched pixel (family 1), all others the pixels whose centres are inside (family 0).
constexpr uint32_t KWET_convert_pixel_placement(uint32_t code, uint32_t flag) {
    switch (code) {
        case 1:
        case 7: return 1;
        case 5: return flag ? 0 : 1;
        case 6: return flag ? 1 : 0;
        default: return 0;
    }
}

// The whole pixels of a box in pixels; the far ends are exclusive.
GGO_IntBox KWET_get_int_box(uint32_t placement, double x0, double y0, double x1, double y1);

// The bounding box of a transformed box, widened by a tenth of the tolerance.
GGO_Box KWET_xform_dbl_apply_to_real_box(const GGO_Xform& transform, double tolerance, const GGO_Box& box);

namespace velk::edges {

// The pieces of the pipeline, for one another and for tests.

[[nodiscard]] bool draw_path(KWET_Instance* instance, const GPA_Path* path, uint32_t placement,
                             const GGO_Xform* transform, KWLG_LevelRef* levels, int32_t device_mode);
[[nodiscard]] bool stroke_path(KWET_Instance* instance, const GPA_Path* path, const GPA_StrokeParams* stroke,
                               uint32_t family, const GGO_Xform* transform, KWLG_LevelRef* levels);
[[nodiscard]] bool draw_string(KWET_Instance* instance, const GSH_ShapeHolder* holder, uint32_t family,
                               const GGO_Xform* transform, KWLG_LevelRef* levels);
[[nodiscard]] bool stroke_string(KWET_Instance* instance, const GSH_ShapeHolder* holder, uint32_t family,
                                 const GGO_Xform* text_transform, const GGO_Xform* transform, KWLG_LevelRef* levels);
[[nodiscard]] bool draw_scanline_shape(KWET_Instance* instance, const GSH_Scanlines& shape, uint32_t family,
                                       const GGO_Xform* transform, KWLG_LevelRef* levels, int32_t device_mode);

// Draws a box as a rectangle path and commits its edges.
[[nodiscard]] bool draw_box_extern(KWET_Instance* instance, const GGO_Box& box, uint32_t placement,
                                   KWLG_LevelRef* levels);

// Segment data.
[[nodiscard]] bool ensure_segment_room(KWET_Instance* instance, uint32_t needed);
// A step whose numbers both take the short or the plain two-byte form, as segments::encode_step writes it, without
// its search of every form; 0 bytes, and nothing written, for any other step.
size_t encode_plain_step(bool backward, int32_t dx, int32_t dy, uint8_t* out);
[[nodiscard]] bool encode_step(KWET_Instance* instance, bool backward, Point previous, Point point);
[[nodiscard]] bool finish_segment(KWET_Instance* instance);
[[nodiscard]] bool append_segment_bytes(KWET_Instance* instance, const uint8_t* bytes, uint32_t length);
inline void start_segment(KWET_Instance* instance) {
    instance->segments.edge_start = instance->segments.write;
}
inline uint32_t segment_length(const KWET_Instance* instance) {
    return static_cast<uint32_t>(instance->segments.write - instance->segments.edge_start);
}

// Path tracker.
void tracker_init(KWET_Instance* instance, bool thin_lines, int32_t family, int32_t device_mode, KWLG_LevelRef* levels);
[[nodiscard]] bool tracker_draw(KWET_Instance* instance, const Point* points, uint32_t count, bool last_batch);
[[nodiscard]] bool tracker_finish(KWET_Instance* instance);

// Edges.
[[nodiscard]] bool create_vector_edge(KWET_Instance* instance, Point top, int32_t bottom_y, int32_t family,
                                      bool reversed, uint32_t length, const uint8_t* data, int32_t device_mode,
                                      KWLG_LevelRef* levels);
[[nodiscard]] bool draw_software_bitmap(KWET_Instance* instance, const uint8_t* rows, jva address, uint16_t width,
                                        uint16_t height, uint8_t polarity, double x, double y, KWLG_LevelRef* levels);
[[nodiscard]] bool draw_rectangle(KWET_Instance* instance, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                  uint8_t direction, uint8_t inside_rectangle, KWLG_LevelRef* levels);
// A holder for one more edge of the shape; null, with `error` recorded, when working memory runs short.
[[nodiscard]] Holder* take_holder(KWET_Instance* instance, const Error& error);
[[nodiscard]] bool hold_edge(KWET_Instance* instance, VELK_EdgeEntry* edge, int32_t row);
void transfer_new_edges(KWET_Instance* instance);
[[nodiscard]] bool commit_stored_edges(KWET_Instance* instance);
void reset_holders(KWET_Instance* instance);
void add_to_counter(KWET_Instance* instance, Counter counter, int32_t start_row, int32_t end_row, int32_t amount);
// add_to_counter for a bitmap edge, its crossings and then its level activity, over the same rows.
void count_bitmap_edge(KWET_Instance* instance, int32_t start_row, int32_t end_row, int32_t crossings,
                       int32_t activity);
// add_to_counter for `counter` and then for the level activity over the same rows.
void add_to_counter_and_activity(KWET_Instance* instance, Counter counter, int32_t start_row, int32_t end_row,
                                 int32_t amount, int32_t activity);
// A vector edge of either store: moves its start to where the family tracks it and widens the rows drawn to its
// rows; false for another family.
[[nodiscard]] bool start_vector_edge(KWET_Instance* instance, int32_t bottom_y, int32_t family, Point* start);
// Counts a vector edge, and its levels at the weight given, in the list's statistics.
void count_vector_edge(KWET_Instance* instance, int32_t family, int32_t start_row, int32_t bottom_y, int32_t weight,
                       KWLG_LevelRef* levels);

// A copy of `bytes` in a hardware list's addressed memory (zeroed when `from` is null); null when that runs short,
// with the cause recorded.
[[nodiscard]] uint8_t* copy_to_addressed(KWET_Instance* instance, const uint8_t* from, uint64_t bytes, bool bitmap,
                                         jva* address);

// Hardware edges: record memory on the owner's working memory.
void set_up_hardware_records(KWET_Instance* instance);
HardwareListMemory hardware_list_memory(KWVM2_Instance* memory, KWCL_Instance* command_list);

// Palettes.
// In a hardware list `hardware_slot` receives the entry's slot in the hardware's table.
[[nodiscard]] VELK_EdgeTypePaletteEntry* palette_entry(KWET_Instance* instance, uint8_t orientation, int32_t family,
                                                       bool reversed, int32_t device_mode, bool bitmap,
                                                       uint32_t* hardware_slot = nullptr);
[[nodiscard]] VELK_EdgeTypePaletteEntry* rectangle_palette_entry(KWET_Instance* instance);

}  // namespace velk::edges

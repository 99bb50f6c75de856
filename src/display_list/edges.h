// The edges of a display list: the edge-type palette entries that say how an edge is sampled, the edge entries, and
// the scanline edge lists that hold the edges starting on one scanline.
//
// Coordinates are 1/16 pixel (28.4 fixed point); a row is y >> 4, rounded towards minus infinity. A plain list hangs
// its scanline edge lists on its eight start lists, skip lists keyed by start row whose nodes are the records
// themselves; a scanline edge list holds its edges in a skip list keyed by start x. A group-structured list keeps both
// in skip lists of separate nodes while an object is built and then turns them into chains of the records. Either way
// a reader walks `first_scanline`/`first_edge` and then each record's `next`, which sees the same records in the same
// order. Upper skip-list links lie in memory behind a record, so a copied record can be walked but not searched.
#pragma once

#include <revorav/utility.h>

#include <cstdint>
#include <type_traits>

struct VELK_Level;
struct VELK_ImageFill;
struct VELK_HrGroup;

namespace velk {

// The first byte of a palette entry: how the renderer tracks the edge.
enum class EdgeFamily : uint8_t {
    pixel_centres = 0,  // vector edges that paint the pixels whose centres are inside
    wendral = 1,        // a second vector family; the builder never makes it
    parent = 2,         // vector-parent edges, which paint every pixel they touch
    thin_line = 3,      // rotated vector-parent edges of thin lines
    bitmap = 4,
    run_length = 5,  // run-length glyphs; never made
    rectangle = 6,
};

// Page orientations 0 to 3 are turns of 0, 90, 180 and 270 degrees; 4 to 7 the same, mirrored. No list sets one.
inline constexpr uint8_t kPageOrientation = 0;
inline constexpr uint32_t kOrientations = 8;

enum class PaletteRowType : uint8_t { vector = 1, bitmap = 2, run_length = 3 };

enum class EdgeType : uint8_t {
    segments = 11,       // vector edge: start point and (dy, dx) steps
    bitmap = 12,         // a 1-bit mask, one row a scanline
    image_restore = 13,  // restores an image fill when loaded; never made
    rectangle = 14,
};

}  // namespace velk

// One row of an edge-type palette. Palettes live in list memory and are built once per list for each family and
// orientation; the entries of a palette link to each other.
struct VELK_EdgeTypePaletteEntry {
    velk::EdgeFamily family;
    uint8_t orientation;
    uint8_t row_values[3];  // the template row's three small values, for the raster hardware's table
    velk::PaletteRowType row_type;
    uint8_t row_class;
    VELK_EdgeTypePaletteEntry* links[4];  // entries of the same palette
    uint8_t link_flags[4];
};

// Type-dependent parts of an edge entry.
struct VELK_EdgeSegments {
    // The first byte of the data, or the last for a reversed edge; null when the length is 0.
    const uint8_t* data;
    uint32_t length;   // bytes including the 0 that ends them; 0: the data end at a 0 byte
    uint8_t reversed;  // read from the last byte down: the path ran upwards
};

struct VELK_EdgeBitmap {
    const uint8_t* rows;    // the first row; with `rows_reversed` the last, the others lying before it
    uint8_t rows_reversed;  // never set by the builder
    uint8_t polarity;       // set bits paint; with 0, clear bits do
    uint8_t scale_shift;    // each row covers 2^shift scanlines and each bit 2^shift columns
    uint8_t spare;
    uint16_t width;   // bits
    uint16_t height;  // rows
};

struct VELK_EdgeImageRestore {
    VELK_ImageFill* fill;
    const VELK_ImageFill* saved;  // copied back over the fill when the edge is loaded
};

struct VELK_EdgeRectangle {
    int32_t width;   // pixels
    int32_t height;  // rows
};

// One edge. Its start x is the key in its scanline edge list.
struct VELK_EdgeEntry {
    int32_t key;     // start x in 1/16 pixel; a rectangle's x0 x 16
    uint8_t height;  // skip-list levels of the node
    VELK_EdgeTypePaletteEntry* palette;
    VELK_Level* levels;  // the first level the edge switches; an edge without one is skipped
    uint8_t subpixel_y;  // start y - 16 x start row, 0 to 15; 0 for rectangles
    uint8_t reserved;
    uint8_t direction;         // vector edges: 1 when the path ran upwards; rectangles: 1 when traced clockwise
    uint8_t inside_rectangle;  // the renderer's clip flag: the edge bounds a rotated device-rectangle clip
    velk::EdgeType type;
    union {
        VELK_EdgeSegments segments;
        VELK_EdgeBitmap bitmap;
        VELK_EdgeImageRestore restore;
        VELK_EdgeRectangle rectangle;
    };
    VELK_EdgeEntry* next;  // the next edge in ascending start x
};

// The edges that start on one scanline. The renderer links lists waiting for their line through the two pending
// links.
struct VELK_ScanlineEdgeList {
    int32_t key;                          // start row
    uint8_t height;                       // skip-list levels of the node
    GUT_SkipList edges;                   // of VELK_EdgeEntry by start x
    VELK_ScanlineEdgeList* pending_next;  // the renderer's
    VELK_ScanlineEdgeList* pending_previous;
    VELK_ScanlineEdgeList* next;  // the next list of the same chain, with a larger start row
    VELK_HrGroup* group;          // group-structured lists: the group the list belongs to; null for a clip's list
};

static_assert(std::is_trivially_copyable_v<VELK_EdgeTypePaletteEntry>);
static_assert(std::is_trivially_copyable_v<VELK_EdgeEntry>);
static_assert(std::is_trivially_copyable_v<VELK_ScanlineEdgeList>);
static_assert(sizeof(VELK_EdgeSegments) <= 16 && sizeof(VELK_EdgeBitmap) <= 16 && sizeof(VELK_EdgeImageRestore) <= 16 &&
                  sizeof(VELK_EdgeRectangle) <= 16,
              "an entry's type-dependent part is 16 bytes");

namespace velk {

inline VELK_ScanlineEdgeList* first_scanline(const GUT_SkipList& list) {
    return static_cast<VELK_ScanlineEdgeList*>(list.links[0]);
}

inline VELK_EdgeEntry* first_edge(const VELK_ScanlineEdgeList& list) {
    return static_cast<VELK_EdgeEntry*>(list.edges.links[0]);
}

// The rows an edge covers are counted in 1,024 buckets of the page height, to size the renderer.
inline constexpr uint32_t kStatisticBuckets = 1024;

}  // namespace velk

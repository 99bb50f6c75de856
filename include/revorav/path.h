// Paths (GPA): tests on them, flattening and stroking. A path that these calls make is one allocation, which
// GMM_free releases.
#pragma once

#include <revorav/geometry.h>
#include <revorav/memory.h>

enum GPA_SubpathKind { GPA_LINES = 0, GPA_CUBICS = 1, GPA_QUADRATICS = 2, GPA_STAIRCASE = 3, GPA_CONICS = 4 };

enum GPA_Closing {
    GPA_CLOSED = 0,
    GPA_CONTINUES = 1,  // a line joins the next subpath's start: how one outline changes kind or passes 65,535 segments
    GPA_OPEN = 2,       // closed when filled, open when stroked
};

typedef struct GPA_Cubic {
    GGO_Point control1, control2, end;
} GPA_Cubic;

typedef struct GPA_Quadratic {
    GGO_Point control, end;
} GPA_Quadratic;

typedef struct GPA_Conic {
    GGO_Point control, end;
    double weight;
} GPA_Conic;

// One stair, relative to the one before: first vertically, then horizontally.
typedef struct GPA_Step {
    uint8_t dy;
    int8_t dx;
} GPA_Step;

enum { GPA_MAX_SEGMENTS = 0xFFFF, GPA_MAX_SUBPATHS = 0xFFFF };

// The points of lines and curves are offsets from `start`, not from the point before.
typedef struct GPA_Subpath {
    GGO_Point start;
    uint8_t kind;     // GPA_SubpathKind
    uint8_t closing;  // GPA_Closing
    uint16_t count;   // segments
    bool downwards;   // staircases: the direction of every dy
    union {
        GGO_Point* points;
        GPA_Cubic* cubics;
        GPA_Quadratic* quadratics;
        GPA_Conic* conics;
        GPA_Step* steps;
    };
} GPA_Subpath;

// Hints may always be left out. Only GPA_HINT_ONLY_STRAIGHTS is trusted, so it must be true when given.
enum GPA_Hints {
    GPA_HINT_CONVEX = 0x01,
    GPA_HINT_RECTANGLE = 0x04,
    GPA_HINT_TIGHT_BOX = 0x08,
    GPA_HINT_SIMPLE = 0x10,
    GPA_HINT_PIXEL_ALIGNED = 0x40,
    GPA_HINT_ONLY_STRAIGHTS = 0x20,
};

// Which pixels a shape covers.
enum GPA_Placement {
    GPA_PLACE_CENTRES = 0,  // those whose centre is inside
    GPA_PLACE_TOUCHED = 1,  // every pixel that it touches
    GPA_PLACE_TOUCHED_UNLESS_FLAGGED = 5,
    GPA_PLACE_CENTRES_UNLESS_FLAGGED = 6,
    GPA_PLACE_TOUCHED_ALWAYS = 7,
    GPA_PLACE_CENTRES_ALWAYS = 8,
};

typedef struct GPA_Path {
    uint16_t subpath_count;
    uint16_t flags;  // GPA_Hints
    GGO_Box box;     // holds the whole path
    int32_t placement;
    bool has_placement;  // `placement` overrides the one given to the paint call
    GPA_Subpath* subpaths;
} GPA_Path;

enum GPA_StrokeFlags {
    GPA_CAP_BUTT = 0x000,
    GPA_CAP_ROUND = 0x001,
    GPA_CAP_SQUARE = 0x002,
    GPA_CAP_MASK = 0x00F,
    GPA_JOIN_MITRE = 0x000,  // a bevel beyond the limit
    GPA_JOIN_ROUND = 0x100,
    GPA_JOIN_BEVEL = 0x200,
    GPA_JOIN_CLIPPED_MITRE = 0x300,  // cut off at the limit
    GPA_JOIN_MASK = 0xF00,
};

// Lengths are in path space. Dashes restart with each subpath; an odd count repeats; an array that is all zeros or
// holds a negative length is solid.
typedef struct GPA_StrokeParams {
    uint16_t flags;  // GPA_StrokeFlags
    uint16_t dash_count;
    float width;
    float mitre_limit;
    float dash_phase;
    const float* dashes;
} GPA_StrokeParams;

typedef enum GPA_Result {
    GPA_OK,
    GPA_NO_MEMORY,
    GPA_INVALID,      // a number that is not finite, or an unknown kind
    GPA_TOO_COMPLEX,  // more segments, subpaths or dashes than the bounds allow
    GPA_STOPPED,      // the callback returned false
} GPA_Result;

// The calls below take a path only when its records are whole: a null path, or a count of subpaths or segments
// without the array behind it, gives the answer for no path (an empty box, false, 0, null, GPA_INVALID) and is
// not read further.

// The hull of all points, control points included.
REVORAV_API GGO_Box GPA_path_compute_box(const GPA_Path* path);
// Tests the geometry, never the hints: one upright, closed quadrilateral.
REVORAV_API bool GPA_path_is_rectangle(const GPA_Path* path);
// On true, `inner` lies wholly inside the polygon. "No" is always a safe answer.
REVORAV_API bool GPA_path_is_convex_polygon(const GPA_Path* path, GGO_Box* inner);
// For a path of straight lines under the non-zero rule. The boundary counts as inside.
REVORAV_API bool GPA_does_path_paint_point(const GPA_Path* path, GGO_Point point);

// A deep copy, with staircases expanded to lines, takes this many bytes (a multiple of 8). It is 0, and the copy
// null, when the lines would need more than GPA_MAX_SUBPATHS subpaths. Subpaths of unknown kinds are left out.
REVORAV_API size_t GPA_path_calc_bytes_used(const GPA_Path* path);
// The deep copy, written into `memory` (GPA_path_calc_bytes_used bytes, 8-aligned, the caller's) and pointing only
// into it. NULL for NULL memory or a path that cannot be copied.
REVORAV_API GPA_Path* GPA_path_deep_copy_prealloc(void* memory, const GPA_Path* path);
// The path must hold no staircase, as a deep copy never does. Brings the box and the hints up to date.
REVORAV_API void GPA_path_transform_in_place(GPA_Path* path, const GGO_Xform* transform);

// Transforms (when `transform` is not null), then replaces curves by lines that stay within `flatness`.
REVORAV_API GPA_Result GPA_path_flatten(const GGO_Xform* transform, const GPA_Path* path, GPA_Path** flat,
                                        GMM_Inst* allocator, float flatness);

// Receives one piece of a stroke: straight lines in device space, valid during the call. A thin piece is a centre
// line; a wide one is an outline for the non-zero rule, with its left side running up. `family` is 1 when every
// touched pixel is to be painted, 0 for pixel centres.
typedef bool (*GPA_StrokePieceFn)(void* context, const GPA_Path* piece, uint32_t family, bool thin);

typedef struct GPA_StrokeQuality {
    float flatness;
    float thin_width;     // a stroke no wider than this on the device is thin; 1 when not positive
    float touched_width;  // a wide stroke narrower than this gets family 1
} GPA_StrokeQuality;

// Dashes and widens in path space, then transforms. A stroke is wholly thin or wholly wide.
REVORAV_API GPA_Result GPA_path_stroke_thin_or_wide(GMM_Inst* allocator, const GPA_Path* path,
                                                    const GPA_StrokeParams* stroke, const GGO_Xform* transform,
                                                    uint32_t family, GPA_StrokePieceFn consume, void* context,
                                                    const GPA_StrokeQuality* quality);

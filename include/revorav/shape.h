// Shapes (GSH): what an object or a clip covers.
#pragma once

#include <revorav/path.h>

enum GSH_Kind {
    GSH_TEXT = 0,
    GSH_PATH = 1,
    GSH_STROKED_PATH = 2,
    GSH_DEVICE_RECTANGLE = 3,
    GSH_RECTANGLES = 4,
    GSH_SCANLINES = 5,
    GSH_STROKED_TEXT = 6,
};

// How long the glyphs of a text shape stay cached; with neither bit, for the life of the builder.
enum GSH_Flags { GSH_CACHE_FOR_FACE = 1, GSH_CACHE_FOR_DOCUMENT = 2 };

enum GSH_Winding { GSH_EVEN_ODD = 0, GSH_NON_ZERO = 1 };

// From (0, 0) to (width, height).
typedef struct GSH_DeviceRectangle {
    uint32_t width, height;
} GSH_DeviceRectangle;

typedef struct GSH_Rectangles {
    uint32_t count;
    const GGO_IntBox* boxes;
} GSH_Rectangles;

// Covers left <= x < right.
typedef struct GSH_Run {
    int16_t left, right;
} GSH_Run;

typedef struct GSH_Scanlines {
    GGO_IntBox box;
    int32_t first_row;
    uint32_t row_count;
    const GSH_Run* runs;  // one a row
} GSH_Scanlines;

typedef struct GSH_Shape {
    uint16_t kind;            // GSH_Kind
    uint16_t flags;           // GSH_Flags
    GGO_Xform matrix;         // shape space to user space
    uint16_t winding;         // GSH_Winding, for paths
    GPA_StrokeParams stroke;  // for the two stroked kinds
    union {
        GGO_Xform string_matrix;
        GSH_DeviceRectangle rectangle;
        GSH_Rectangles rectangles;
        GSH_Scanlines scanlines;
    };
} GSH_Shape;

typedef struct GFI_Font GFI_Font;

typedef struct GSH_ShapeHolder {
    const GSH_Shape* shape;
    union {
        const GPA_Path* path;  // the two path kinds
        const GFI_Font* font;  // the two text kinds
    };
    const void* string;  // text: whatever the host's font interface understands
} GSH_ShapeHolder;

// In path space; covers mitres and square caps. Empty for a path whose records are not whole (see path.h) or a
// width that is not a finite number.
REVORAV_API GGO_Box GSH_stroked_path_bbox(const GPA_Path* path, const GPA_StrokeParams* stroke);

// A deep copy takes this many bytes (a multiple of 8). Fonts and strings are the host's and are not copied. A holder
// without a shape, or with a path whose records are not whole, takes 0 and gets no copy.
REVORAV_API size_t GSH_shape_calc_bytes_used(const GSH_ShapeHolder* holder);
// Points `copy` at the new records and returns the new shape, which the caller may go on to change.
REVORAV_API GSH_Shape* GSH_shape_deep_copy_prealloc(void* memory, const GSH_ShapeHolder* holder, GSH_ShapeHolder* copy);

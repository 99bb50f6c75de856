// What the host's font engine provides (GFI), and the run-length glyph format (GFU).
#pragma once

#include <revorav/shape.h>

enum GFI_Caching { GFI_NOT_CACHEABLE = 0, GFI_CACHEABLE = 2 };

typedef struct GFI_FontDescriptor {
    uint32_t id;
    float size;  // in shape space
    uint8_t reserved[2];
    uint8_t caching;  // GFI_Caching
} GFI_FontDescriptor;

struct GFI_Font {
    const GFI_FontDescriptor* descriptor;
    const char* engine_name;
    void* host_data;
};

enum GFI_GlyphKind { GFI_GLYPH_FBE = 0, GFI_GLYPH_BITMAP = 1, GFI_GLYPH_PATH = 2 };

typedef struct GFI_GlyphData {
    uint32_t kind;           // GFI_GlyphKind
    uint32_t winding;        // paths: GSH_Winding
    GGO_Point origin;        // from the pen to the glyph's (0, 0), which is a bitmap's top left corner
    uint16_t width, height;  // bitmaps and FBE, in pixels
    uint16_t row_bytes;      // bitmaps
    uint16_t polarity;       // bitmaps: non-zero when set bits are ink
    const uint8_t* bytes;    // the rows, high bit first, or the FBE data
    uint32_t fbe_length;
} GFI_GlyphData;

// Stays valid until the next call to the font interface.
typedef struct GFI_Glyph {
    const GFI_GlyphData* data;
    const GPA_Path* path;  // path glyphs; null for one without an outline
} GFI_Glyph;

// A string is walked more than once: a start, then for each glyph its index and perhaps the glyph. Outlines, origins,
// advances and boxes are in glyph space, and the glyph matrix takes them to the device. A bitmap glyph is rescaled
// unless the matrix flags (GGO_XformFlags) are at most GGO_XFORM_IDENTITY | GGO_XFORM_TRANSLATES.

// Folds the linear part of `transform` into the glyph matrix. Glyphs are cached by font handle, unless it is 0.
// Both oversampling factors are 1 and `flatness` is advice.
typedef bool (*GFI_StringStartFn)(void* context, const GFI_Font* font, const GGO_Xform* transform,
                                  uint32_t x_oversampling, uint32_t y_oversampling, const void* string, double flatness,
                                  uint32_t* font_handle, GGO_Xform* glyph_matrix, uint32_t* matrix_flags);

// Steps to the next glyph, or clears `*more`. `box` may be null; it arrives empty, which stands for "no box".
typedef bool (*GFI_GlyphIndexGetFn)(void* context, bool* more, uint32_t* glyph_id, uint32_t* variant,
                                    GGO_Point* advance, GGO_Box* box);

// The current glyph in the kind asked for. `*restore` asks for the string's own matrix back before the next glyph.
typedef bool (*GFI_GlyphGetFixedFormatFn)(void* context, uint32_t kind, bool* more, bool* restore,
                                          GGO_Xform* glyph_matrix, uint32_t* matrix_flags, GFI_Glyph* glyph);

// The current glyph in whichever kind the host likes. It may change the matrix and its flags, and then says so.
typedef bool (*GFI_GlyphGetFn)(void* context, uint32_t glyph_id, bool* matrix_changed, GGO_Xform* glyph_matrix,
                               uint32_t* matrix_flags, GFI_Glyph* glyph);

typedef struct GFI_FontInterface {
    GFI_StringStartFn string_start;
    void* unused_1_to_3[3];
    GFI_GlyphIndexGetFn glyph_index_get;
    GFI_GlyphGetFixedFormatFn glyph_get_fixed_format;
    GFI_GlyphGetFn glyph_get;
    void* unused_7;
    void* context;
    const char* engine_name;  // null turns glyph caching off
} GFI_FontInterface;

// FBE is our own format. Each row is a 16-bit count and then that many ascending 16-bit columns at which ink toggles,
// all little-endian. The rows come out high bit first with 1 for ink. A wrong length, order or column sets `*invalid`.
REVORAV_API bool GFU_fbe_expand_to_bitmap(const uint8_t* data, size_t length, uint32_t width, uint32_t height,
                                          uint32_t row_bytes, uint8_t* rows, bool* invalid);

// Dither matrices, which screen 8- and 16-bit samples into output of 1, 2 or 4 bits, and the screening of contone
// lines that the host already holds.
//
// The host owns the matrices: it reads them from its text or makes them from its own halftone description, copies
// and releases them, and hands them to a render through SO_RenderTicket. Screening moves a matrix's cursors, which
// its clones share, so a matrix serves one render or one SO_halftone_buffer call at a time. These calls record no
// error: they report by their result.
#pragma once

#include <stdio.h>
#include <vym_velk/renderer.h>

enum { SO_DITHER_MAX_PLANES = 4 };

// Pixel (x, line L) uses cell x mod width of row (L + s) mod height, s being the plane's registration shift.
typedef struct SO_DitherPlane {
    uint32_t thresholds_per_cell;  // 2^b - 1 for b output bits: 1, 3 or 15
    uint32_t width;                // cells a row, at least 1
    uint32_t height;               // rows, at least 1
    uint32_t cell_bytes;           // thresholds_per_cell x the matrix's value bytes
    uint32_t row_bytes;            // cell_bytes x width
    uint8_t* thresholds;           // row after row, cell after cell, each cell ascending
    const uint8_t* end;            // just past the last threshold
    // The cursors that screening moves.
    uint32_t row_number;  // the line, registration shift included, that the row was last set for
    const uint8_t* row_start;
    const uint8_t* last_cell;  // row_start + row_bytes - cell_bytes
    const uint8_t* current_cell;
} SO_DitherPlane;

// A threshold stands left-aligned in its unit of `value_bytes` (16-bit units in the machine's byte order): one byte
// for 8-bit samples, two for 16-bit samples.
struct SO_DitherMatrix {
    uint32_t id;           // for the host; the renderer does not use it
    uint32_t plane_count;  // 1 to SO_DITHER_MAX_PLANES
    uint32_t period;       // the least common multiple of the planes' widths, pixels
    uint32_t value_bytes;  // 1 or 2
    uint32_t bit_depth;    // significant bits of a value before alignment
    bool static_record;    // SO_free_dither_matrix releases the planes it owns but not the record
    bool owns_planes;      // SO_free_dither_matrix releases the planes and their thresholds; clear in a clone
    // A matrix of one plane holds it in every slot; otherwise slots from plane_count on are null.
    SO_DitherPlane* planes[SO_DITHER_MAX_PLANES];
};

// The host's description of one plane: height x width cells of 2^b - 1 thresholds each, in the plane's order,
// bytes for a bit depth up to 8 and 16-bit words above.
typedef struct SO_HalftonePlane {
    uint32_t reserved1;  // not read
    uint32_t width;      // at least 1
    uint32_t height;     // at least 1
    uint32_t reserved2;  // not read
    const void* thresholds;
    const void* reserved3;  // not read
} SO_HalftonePlane;

typedef struct SO_HalftoneInfo {
    const SO_HalftonePlane* planes;  // plane_count consecutive planes
    uint8_t reserved;                // not read
    uint8_t plane_count;             // 1 to SO_DITHER_MAX_PLANES
    uint8_t bit_depth;               // of the thresholds
    uint8_t output_bits;             // 1, 2 or 4
} SO_HalftoneInfo;

// Reads on from where `stream` stands to the first block with `plane_count` planes for `output_bits` (1, 2 or 4),
// stores its number through `id` and leaves the stream after its last value line. Null, with nothing left
// allocated, when no such block can be read, or when `allocator` or `stream` is null. The matrix comes from
// `allocator`; a plane takes memory only for the thresholds the text holds, so a stated size that the text cannot
// fill is refused without being allocated.
VELK_API SO_DitherMatrix* SO_read_dither_matrix(GMM_Inst* allocator, FILE* stream, int32_t output_bits,
                                                int32_t plane_count, int32_t* id);
// Makes a matrix from the host's description; false, with `*matrix` null and nothing left allocated, when memory
// runs out or the allocator, the description or its planes' thresholds are null (false alone when `matrix` is null).
VELK_API bool SO_convert_halftone_info_to_dither_matrix(GMM_Inst* allocator, const SO_HalftoneInfo* info, uint8_t id,
                                                        SO_DitherMatrix** matrix);
// A record that shares the matrix's planes, thresholds and cursors. Release it before, or with, the matrix. Null when
// the allocator or the matrix is null or memory runs out.
VELK_API SO_DitherMatrix* SO_clone_dither_matrix(GMM_Inst* allocator, const SO_DitherMatrix* matrix, uint32_t id);
// Releases what the matrix owns, with the allocator it was made with. A null matrix or allocator does nothing.
VELK_API void SO_free_dither_matrix(GMM_Inst* allocator, SO_DitherMatrix* matrix);

// Screens `line_count` lines of contone pixels, columns x0 to x1 - 1, with the matrices of the instance's ticket.
// The formats are SO_format_code values: `input_format` without opacity at 8 or 16 bits, `output_format` of 1, 2
// or 4 bits. `input` holds the lines from column 0 in buffer 0 with one attribute byte a pixel and a digireg byte
// a column; `output` receives column x0 at its first byte. `matrix_count` matrices get their rows set for each
// line. False when the ticket's matrices do not match the input's depth or were made for other output bits.
VELK_API bool SO_halftone_buffer(SO_Inst* instance, uint16_t input_format, const SO_OutBufs* input,
                                 int32_t matrix_count, int32_t x0, int32_t x1, int32_t first_line, int32_t line_count,
                                 uint16_t output_format, SO_OutBufs* output);

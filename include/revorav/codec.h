// Image codecs (GCD): baseline JPEG and PackBits. Every call is synchronous and returns a GCD_Status.
#pragma once

#include <revorav/memory.h>

enum GCD_Status {
    GCD_OK = 0,
    GCD_FAILED = 1,  // bad arguments or damaged data
    GCD_DOES_NOT_FIT = 2,
    GCD_NO_MEMORY = 3,
    GCD_UNSUPPORTED = 4,
};

// GCD_HOST_ONLY has no codec here: opening it fails.
enum GCD_Codec { GCD_JPEG = 0, GCD_PACKBITS = 1, GCD_HOST_ONLY = 2 };

typedef struct GCD_Services GCD_Services;
typedef struct GCD_Compressor GCD_Compressor;

// The codecs this library carries (JPEG and PackBits), for VELK_HostServices; a static record, never NULL.
REVORAV_API const GCD_Services* GCD_default_services(void);

// 400 bytes without pointers, so that it can be spooled as it is.
typedef struct GCD_QTable {
    uint32_t reserved;
    uint32_t hardware_form;  // the entries are in the order the raster hardware reads them
    uint32_t table_count;
    uint32_t spare;
    uint16_t tables[3][64];  // in zig-zag order, as a table segment of a stream holds them
} GCD_QTable;

// The nine JFIF coefficients, row by row, with 14 fraction bits.
typedef struct GCD_YuvMatrix {
    int16_t coefficients[9];
    int16_t spare[7];
} GCD_YuvMatrix;

// One image to code. Our own JPEG is a bare entropy-coded segment: interleaved, without subsampling or restarts, with
// one quantisation table and the standard luminance Huffman tables for every component. PackBits runs are of whole
// pixels and end with each row.
typedef struct GCD_Job {
    const uint8_t* source;
    size_t source_size;
    uint8_t* destination;
    size_t destination_size;  // never exceeded
    uint32_t width, height;   // PackBits decompression ignores both and fills the destination
    uint32_t channels;        // of 8 bits
    size_t row_stride;        // of the uncompressed side; 0 for packed rows
    bool use_yuv_matrix;      // JPEG of three channels: code as YCbCr
    bool complete_stream;     // JPEG decompression: the source is a whole stream from the host
} GCD_Job;

// Makes a coder of `codec` on `allocator`, which the caller closes with GCD_close_compressor; `*compressor` is NULL
// after any failure. GCD_FAILED for a NULL argument, GCD_UNSUPPORTED for a codec the services lack, GCD_NO_MEMORY.
REVORAV_API int GCD_open_compressor(const GCD_Services* services, GMM_Inst* allocator, GCD_Compressor** compressor,
                                    uint32_t codec);
// Frees the coder on the allocator it was made on. Accepts NULL; always GCD_OK.
REVORAV_API int GCD_close_compressor(GCD_Compressor* compressor);
// JPEG only: the table (copied; table 0 serves every component) that later compressions quantise with. GCD_FAILED for
// NULL, a table in the hardware's order or an entry outside 1 to 255; GCD_UNSUPPORTED for a PackBits coder.
REVORAV_API int GCD_install_qtable(GCD_Compressor* compressor, const GCD_QTable* table);
// JPEG only: codes three channels as YCbCr. Only the JFIF matrix is taken (GCD_UNSUPPORTED otherwise); GCD_FAILED
// for NULL.
REVORAV_API int GCD_install_yuv_matrix(GCD_Compressor* compressor, const GCD_YuvMatrix* matrix);
// Codes `job` into its destination, never writing past `destination_size`, and stores the bytes written (0 on
// failure). GCD_FAILED for a NULL argument or a job that does not add up, GCD_DOES_NOT_FIT when the destination is
// too small.
REVORAV_API int GCD_start_sync_compress(GCD_Compressor* compressor, const GCD_Job* job, size_t* compressed_size);
// Decodes `job` into its destination, never past `destination_size`. GCD_FAILED for a NULL argument or damaged
// data, GCD_DOES_NOT_FIT, GCD_NO_MEMORY for the working rows.
REVORAV_API int GCD_start_sync_decompress(GCD_Compressor* compressor, const GCD_Job* job);

// What decompressing JPEG rows of this size asks of the allocator, at most.
REVORAV_API size_t GCD_jpeg_working_bytes(uint32_t width, uint32_t channels);

// `quality` runs from 1 to 100. Fills the whole record.
REVORAV_API int GCD_generate_qtable(int quality, GCD_QTable* table);
// Writes `table` reordered as the raster hardware reads it into `hardware_table` (which may be `table`). GCD_FAILED
// for NULL, more than three tables or a table already in the hardware's order.
REVORAV_API int GCD_convert_qtable(const GCD_QTable* table, GCD_QTable* hardware_table);
// The same reordering for one table of 64 entries; the two may be the same. Does nothing when either is NULL.
REVORAV_API void GCD_reorder_for_hardware(const uint16_t* entries, uint16_t* hardware_entries);
// Fills `matrix` with the JFIF YCbCr-to-RGB coefficients; does nothing for NULL.
REVORAV_API void GCD_get_YUV_to_RGB_matrix(GCD_YuvMatrix* matrix);
// Whether PackBits is worth trying. `scale` is 16.16.
REVORAV_API bool GCD_packbits_analyse(const uint8_t* data, uint32_t width, uint32_t height, uint32_t channels,
                                      size_t row_stride, int32_t scale);

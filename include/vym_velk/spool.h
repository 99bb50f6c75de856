// The spooler: it moves finished software display lists, and rendered image layers, onto a disk area of the host's
// and brings them back.
//
// The host supplies the disk through a SODA table and calls the spooler; nothing in the library calls it. A list
// is saved with the addresses it had and loaded back to the same addresses, so the host keeps the list's blocks
// reserved, and unused, while its contents are on disk. Failures are logged (level 1, category -1) and reported
// by the result; no error record is written. One instance serves one thread at a time.
#pragma once

#include <revorav/codec.h>
#include <revorav/error.h>
#include <vym_velk/renderer.h>

// ---- The host's disk ---------------------------------------------------------------------------------------------

// The disk functions take the access handle first and return 0 for success or an error number.
typedef int (*SODA_ReadFn)(void* access, void* destination, uint64_t bytes, uint64_t* bytes_read);
typedef int (*SODA_WriteFn)(void* access, const void* source, uint64_t bytes, uint64_t* bytes_written);
// `origin` is 0: `position` counts from the area's start.
typedef int (*SODA_SeekFn)(void* access, int64_t position, int32_t origin, int64_t* new_position);

// The host's disk area. Each function gets the SODA context first and returns true on success.
typedef struct SODA_CallbackTable {
    bool (*get_information)(void* context, uint32_t* read_block_size, uint32_t* write_block_size, SODA_ReadFn* read,
                            SODA_WriteFn* write, SODA_SeekFn* seek);
    bool (*get_access)(void* context, void* host_value_1, void* host_value_2, void** access, void** access_value);
    void (*release_access)(void* context, void* access);
} SODA_CallbackTable;

// ---- The spooler ---------------------------------------------------------------------------------------------------

typedef struct SOFA_Instance SOFA_Instance;

enum {
    SOFA_SLOT_COUNT = 200,            // display lists between two restarts of the area
    SOFA_AREA_MAXIMUM = 0x6400000,    // bytes that SOFA_get_disk_info reports as the maximum
    SOFA_LAYER_CAPACITY = 0x3200000,  // bytes of one image layer
};

// No limit on the display-list area.
#define SOFA_NO_AREA_LIMIT ((int64_t)-1)

// A run of consecutive display-list blocks.
typedef struct SOFA_BlockRun {
    void* start;  // null ends the iteration
    uint32_t count;
} SOFA_BlockRun;

// Format 2 asks the host which blocks to save: first the start callback, then the iterator with the run before
// (null and 0 at first) until it returns a null start.
typedef bool (*SOFA_IteratorStartFn)(void* context);
typedef SOFA_BlockRun (*SOFA_BlockIteratorFn)(void* context, SOFA_BlockRun previous);

// Read once, by SOFA_new.
typedef struct SOFA_Config {
    const GCD_Services* codecs;  // for the image layers
    GMM_Inst* allocator;         // everything the spooler allocates
    void* soda_context;          // the first argument of every SODA call
    const SODA_CallbackTable* soda;
    GIO_Log* log;
    int64_t area_limit;         // no display-list byte is written at or beyond it; SOFA_NO_AREA_LIMIT for none
    uint32_t page_height;       // rows
    uint32_t bucket_count;      // a slot's buckets, which divide the page into bands of rows; at least 1
    uint32_t strip_height;      // rows of an image strip; 0 counts as 1
    uint32_t image_width;       // pixels
    uint64_t host_values[2];    // kept for the host and never read
    GAM_Inst* block_allocator;  // knows the size of a display-list block and takes lent blocks back
    void* iterator_context;
    SOFA_BlockIteratorFn iterator;
    SOFA_IteratorStartFn iterator_start;
} SOFA_Config;

// Null when the instance cannot be made or the host's disk gives no information, or for a bucket count or a block
// size of 0.
VELK_API SOFA_Instance* SOFA_new(const SOFA_Config* config);
// Accepts null.
VELK_API bool SOFA_delete(SOFA_Instance* spooler);
// Takes access to the disk and restarts both the display-list area and the image layers.
VELK_API bool SOFA_acquire(SOFA_Instance* spooler, void* host_value_1, void* host_value_2);
VELK_API bool SOFA_release(SOFA_Instance* spooler);
// Bytes left for display lists, and the area's maximum.
VELK_API bool SOFA_get_disk_info(SOFA_Instance* spooler, uint64_t* free_bytes, uint64_t* maximum);

// ---- Display lists -----------------------------------------------------------------------------------------------

enum SOFA_Format {
    SOFA_FORMAT_BY_BANDS = 0,     // object by object in band order, so that bands can be loaded as needed
    SOFA_FORMAT_OWN_BLOCKS = 1,   // every block of the list's own block list
    SOFA_FORMAT_HOST_BLOCKS = 2,  // the blocks that the host's iterator names
};

// Saves the list into the next slot, and with format 0 the memory requirement too (may be null). Format 0 takes a
// group-structured list of at most the spooler's bucket count of bands, or a list without edges; formats 1 and 2
// need a block allocator of the list's block size. A refused list takes no slot.
//
// Reloading to the same addresses goes: save; VELK_dl_delete_extended(list, VELK_DELETE_MEMORY) with a provider
// that keeps the blocks mapped and unused; load; render the spooler's copy; SOFA_release_display_list, once. The
// copy is never deleted, and the callbacks never run on both. The library maps nothing.
VELK_API bool SOFA_save_display_list(SOFA_Instance* spooler, VELK_DisplayList* list, const SO_MemReq* requirement,
                                     uint32_t format);
// Loads a saved list back to its addresses; format 0 loads the bands as far as the one that holds row `end_row`
// (the band that a render up to that row visits), and group modes 1 and 2 need the whole list. Only while no
// instance is rendering the list: a reload overwrites its render state. The first load of a slot gives the lent runs
// of its memory requirement to the block allocator: the host must not render on that requirement afterwards, nor
// give the runs back again when SO_calc_memory_cleanup calls its release. Every bucket the load reads is first held
// to the checksum its save kept in the spooler (never on the disk): a slot damaged on the disk fails, logged, before
// any of it is stored at the list's addresses. Each such bucket is therefore read twice.
VELK_API bool SOFA_load_display_list(SOFA_Instance* spooler, uint32_t slot, int32_t first_row, int32_t end_row);
// The spooler's copy of the last loaded list's header, which the host hands to the renderer. Never delete it.
VELK_API VELK_DisplayList* SOFA_get_current_display_list(SOFA_Instance* spooler);
// Runs the extension callbacks of that copy, once.
VELK_API bool SOFA_release_display_list(SOFA_Instance* spooler);

// ---- Image layers ------------------------------------------------------------------------------------------------

// A strip of rendered rows. Colour is coded as JPEG, a separate opacity plane as PackBits.
typedef struct SOFA_ImageStrip {
    uint8_t* data;         // the coded bytes: written from, read into
    uint8_t* opacity;      // one byte a pixel
    uint8_t* pixels;       // colour bytes followed by opacity bytes, pixel after pixel
    uint64_t data_length;  // the data buffer's capacity when writing; the length read when reading
    uint32_t pixel_count;  // set by the spooler
    uint32_t byte_count;   // set by the spooler
    uint32_t width;        // pixels
    uint32_t rows;
    uint32_t colour_bytes;  // a pixel's colour bytes
    uint8_t opacity_bytes;  // a pixel's opacity bytes; 0 for no opacity plane
} SOFA_ImageStrip;

// The results of SOFA_image_write and SOFA_image_read. A write may be retried after the last two.
enum SOFA_ImageResult {
    SOFA_IMAGE_OK = 0,
    SOFA_IMAGE_FAILED = 1,
    SOFA_IMAGE_LAYER_FULL = 2,    // the strip would pass the end of the layer
    SOFA_IMAGE_DOES_NOT_FIT = 3,  // the coded strip does not fit the data buffer at this quality
};

// Starts writing the current layer from strip 0 with a JPEG quality of 1 to 100.
VELK_API bool SOFA_start_image_layer(SOFA_Instance* spooler, int32_t quality);
// Writes the next strip of the current layer; a SOFA_ImageResult. After a success the pixel buffer holds the colour
// bytes alone (as `pixel_count` and `byte_count` say); after a failure it is as the host gave it. Only the last
// opacity byte of a pixel is kept.
VELK_API int32_t SOFA_image_write(SOFA_Instance* spooler, SOFA_ImageStrip* strip);
// Reads a strip of the other layer; a SOFA_ImageResult. The data buffer must hold the strip's coded length as it was
// written, and the pixel buffer width x rows x (colour + opacity bytes).
VELK_API int32_t SOFA_image_read(SOFA_Instance* spooler, uint32_t strip_index, SOFA_ImageStrip* strip);
// With `swap`, the layer just written becomes the one read, and the display-list area restarts at slot 0.
VELK_API bool SOFA_finish_image_layer(SOFA_Instance* spooler, bool swap);

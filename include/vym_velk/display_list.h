// The display list as a host sees it: the record that a finished list arrives in, the block provider that lends it
// memory, the page table that maps its hardware addresses, and the calls that make, grow and delete it.
//
// The record is public because a host has real work to do with it: it calls the list's render-done callback with the
// context, document number and list id stored in it, reads the page size to set up a render, and maps blocks into the
// page table embedded in it (VPT_tlb_add_block). Everything else in it belongs to the library: the builder writes it,
// the renderer and the spooler read it, and a host only passes it on. The records it points to (start lists, levels,
// fills, groups) are the library's own and stay opaque here.
//
// Ownership: a finished list belongs to whoever the receptor's notify handed it to, until VELK_display_list_delete.
// One thread uses a list at a time; a list that a renderer instance is rendering must not be deleted or reloaded.
#pragma once

#include <revorav/memory.h>
#include <revorav/utility.h>
#include <vym_velk/pixel_format.h>
#include <vym_velk/version.h>

typedef struct GCM_Ticket GCM_Ticket;
typedef struct VELK_ScanlineEdgeList VELK_ScanlineEdgeList;
typedef struct VELK_HrGroup VELK_HrGroup;
typedef struct KWVL_ImplDrawingContext KWVL_ImplDrawingContext;

// The 32-bit address of a display-list location as the raster hardware reads it: page index times page size, plus
// the offset in the page. Software lists have no page table, and every address in them is VELK_JVA_NONE.
typedef uint32_t jva;
#define VELK_JVA_NONE ((jva)0xFFFFFFFFu)

// ---------------------------------------------------------------------------------------------------------------
// Block provider

// What a block is for, as the list tells its provider. Every block the list gives back comes with
// VELK_BLOCK_CLASS_DATA, whatever it was taken for.
enum VELK_BlockClass {
    VELK_BLOCK_CLASS_PAGE_TABLE = 0,
    VELK_BLOCK_CLASS_SPARE = 1,  // free blocks, hardware free lists, spare instruction blocks
    VELK_BLOCK_CLASS_DATA = 2,   // the list's tables, heaps and images
    VELK_BLOCK_CLASS_ADDED = 3,  // the level state table, instructions in use, and VELK_display_list_block_alloc_add
};

typedef struct VELK_BlockMemoryOps VELK_BlockMemoryOps;

// The provider of a list's blocks, supplied by the receptor at list start. Every operation is called with the address
// of the whole table and finds its context there. Blocks have one size. Addresses cross this interface as 64-bit
// values, host addresses (where the library writes) and physical addresses (what the raster hardware reads) alike;
// a software provider may give the same values for both. Operations that answer true or false report success.
struct VELK_BlockMemoryOps {
    void* context;
    // Obtains up to `count` blocks of one class and stores their addresses; `least` and `most` always equal `count`.
    // Returns how many it obtained, and sets `*consecutive` when they form one run.
    uint32_t (*alloc)(VELK_BlockMemoryOps* ops, uint64_t* host, uint64_t* physical, uint32_t count, uint32_t least,
                      uint32_t most, uint32_t block_class, bool* consecutive);
    // Either address array may be null.
    bool (*free)(VELK_BlockMemoryOps* ops, uint32_t block_class, const uint64_t* host, const uint64_t* physical,
                 uint32_t count);
    bool (*mark_full)(VELK_BlockMemoryOps* ops, uint32_t block_class, const uint64_t* host, const uint64_t* physical,
                      uint32_t count);
    // The addresses are entries of the list's block list, which the provider may treat as rarely used.
    bool (*mark_transient)(VELK_BlockMemoryOps* ops, const uint64_t* addresses, uint32_t count);
    uint64_t (*block_size)(VELK_BlockMemoryOps* ops);
    // Neither of the last two is called by the library; a provider supplies them all the same.
    bool (*inc_ref)(VELK_BlockMemoryOps* ops, uint32_t references, const uint64_t* host, const uint64_t* physical,
                    uint32_t count);
    bool (*register_min)(VELK_BlockMemoryOps* ops, GMM_MinimiseFn hook, void* context);
};

// ---------------------------------------------------------------------------------------------------------------
// Page table

// Maps the pages of a hardware list's address space to physical memory. The entries are consecutive 64-bit words,
// each the physical address of its page OR the flags it was added with; 0 means unmapped.
typedef struct VPT_tlb {
    uint32_t entry_count;  // pages; 0 without a page table
    uint32_t block_count;  // provider blocks holding the entries
    uint32_t page_size;    // 1 << page_shift
    uint32_t page_shift;   // the highest bit from 12 to 31 set in the requested page size, else 0
    uint64_t mask;         // page_size - 1
    uint8_t enabled;
    uint64_t* entries;  // host address of the first entry
} VPT_tlb;

// Maps `length` bytes from `address` on to consecutive pages from `physical`. Fails when the range runs past the table
// or meets a page already mapped; entries written before that stay written. A partial last page stays unmapped. False
// for a null table or one without entries.
VELK_API bool VPT_tlb_add_block(VPT_tlb* tlb, jva address, uint64_t physical, uint32_t length, uint32_t flags);

// ---------------------------------------------------------------------------------------------------------------
// Digital registration

enum { DIGISHIFT_PLANES = 4, DIGISHIFT_INTERVALS = 256 };

// Per-plane shifts of the output in intervals of x, filled by the receptor at list start and read by the renderer.
// Pixels left of start_x belong to interval 0, pixels past the last boundary to interval_count - 1.
typedef struct DigiShiftPoint {
    uint32_t reserved;  // not read
    uint32_t interval_width;
    uint32_t interval_count;
    uint8_t shifts[DIGISHIFT_PLANES][DIGISHIFT_INTERVALS];  // row p for colour plane p, one byte per interval
    int16_t start_x;
} DigiShiftPoint;

VELK_STATIC_ASSERT(sizeof(DigiShiftPoint) == 1040, "the receptor fills a buffer of 1,040 bytes");
VELK_STATIC_ASSERT(offsetof(DigiShiftPoint, shifts) == 12 && offsetof(DigiShiftPoint, start_x) == 1036,
                   "the receptor fills the table by position");

// ---------------------------------------------------------------------------------------------------------------
// The display list

enum {
    VELK_DISPLAY_LIST_MAGIC = 10001,
    VELK_START_LISTS = 8,  // each holds the edges that start in one eighth of the page height
    VELK_LIST_NAME_CAPACITY = 256,
};

// Called by whoever rendered the list, with the list's own drawing context, document number and list id, once it is
// rendered and before it is deleted.
typedef void (*VELK_RenderDoneFn)(KWVL_ImplDrawingContext* context, uint32_t document_number, uint32_t list_id);

// A record on a list's extension list, followed by the payload of whoever added it. Deleting the list calls every
// callback, from the head, as callback(context, NULL, NULL, 0, 0, 0, 0, NULL, NULL).
typedef struct VELK_DisplayListExtension VELK_DisplayListExtension;
struct VELK_DisplayListExtension {
    VELK_GcmConversionFn callback;
    void* context;
    VELK_DisplayListExtension* next;
};

// The start of the list's own allocation, in front of the record.
typedef struct VELK_DisplayListHeader {
    uint64_t zero;
    uint64_t size;  // of the whole allocation: header and record, rounded up to a provider block
    struct VELK_DisplayList* record;
    uint64_t spare_bytes;  // after the record, when more than 7; else 0
    void* spare;           // null without spare bytes
} VELK_DisplayListHeader;

// A box in pixels; empty when x0 > x1 or y0 > y1.
typedef struct VELK_FloatBox {
    float x0, y0, x1, y1;
} VELK_FloatBox;

// The four host words of a memory context start, kept across every layer of the context. The builder's own tile
// contexts put their buffers here.
typedef struct VELK_MemoryContextWords {
    uint64_t buffer_bytes;
    uint64_t buffer;
    uint64_t attribute_bytes;
    uint64_t attributes;
} VELK_MemoryContextWords;

// What the renderer sizes its pools from; maxima unless said otherwise. The builder saves a copy after every memory
// check that passes and puts it back when one fails.
typedef struct VELK_DisplayListStatistics {
    uint32_t edges;                // every edge made, rectangles and bitmaps included
    uint32_t levels;               // level priorities run from 0 to levels - 1
    uint32_t fill_index;           // hardware: the highest fill-table index plus 8
    uint32_t gpc_programs;         // hardware: microcode programs needed
    uint32_t indirect_levels;      // levels that cannot be written straight to the output
    float coverage;                // the page fraction those levels cover
    uint32_t band_activations;     // the edges' largest level activation in one band
    uint32_t command_list_factor;  // hardware: 2, lowered to 1 when the free lists grow large
    uint32_t active_levels;        // level records active at one point
    uint32_t software_levels;      // levels in one 1/1024 of the page height
    uint32_t filled_levels;        // filled levels in one 1/1024 of the page height
    uint32_t nesting_depth;        // deepest group nesting; a hardware list starts at 16
    uint32_t vector_edges;         // active at one point, by kind:
    uint32_t parent_edges;
    uint32_t rectangle_edges;
    uint32_t bitmap_edges;
    uint32_t bitmap_crossings;
    uint32_t active_edge_entries;   // vector + 3 parent + 2 rectangle + bitmap edges + bitmap crossings
    uint32_t clip_chain;            // the longest clip chain of any object
    uint32_t clips;                 // the most clips of any object
    uint32_t i_CompressedTempSize;  // bytes of the largest compressed image stream: the decompression scratch
    VELK_FloatBox content_box;      // what the paths drawn so far cover
    uint32_t group_starts;
    uint32_t group_finishes;       // a soft mask finishes two groups
    uint32_t transparency_groups;  // of the group-structured bookkeeping
} VELK_DisplayListStatistics;

enum VELK_ContextKind { VELK_CONTEXT_PAGE = 0, VELK_CONTEXT_MEMORY = 1, VELK_CONTEXT_DELAYED_MEMORY = 2 };

// The configuration byte of this value keeps attributes exact: no JPEG under an attribute plane, and the subtractive
// special cases of the ternary raster operations.
enum { VELK_ATTRIBUTE_SETTING_EXACT = 3 };

typedef struct VELK_DisplayList {
    uint32_t magic;       // VELK_DISPLAY_LIST_MAGIC
    GMM_Inst* allocator;  // "VDL Housekeeping": the record and the block array; deleted whole with the list
    VELK_DisplayListHeader* header;
    VELK_DisplayListHeader* header_check;  // the same header again
    VELK_BlockMemoryOps* block_provider;
    GAM_Inst* list_arena;             // holds the block-list chunks
    GMM_Inst* block_array_allocator;  // the record's allocator again
    GAM_Inst* render_arena;           // null from the builder; the renderer's memory sizing may store its arena here
    uint32_t incomplete;              // cleared at completion

    // Hardware free lists.
    jva free_list_start;
    uint32_t free_list_blocks;
    uint32_t free_list_block_size;
    uint32_t et_free_list_bytes;
    uint32_t la_free_list_bytes;
    uint32_t cg_free_list_bytes;
    uint32_t spare_free_list_bytes[2];  // written as 0
    uint32_t free_list_total;           // bytes of all three, capped

    jva address_space_end;  // hardware: the end of the instructions plus the page table's own size

    // Blocks added by VELK_display_list_block_alloc_add; whoever adds them gives them back.
    uint32_t block_array_count;
    uint64_t* block_array;  // host addresses

    // Every page of every block the list owns, in chunks of chunk_size / 8 - 1 addresses with the link to the next
    // chunk (0 in the last) in the last word. Physical addresses in a hardware list, host ones in a software list.
    uint32_t block_list_count;
    uint64_t block_list_chunk_size;
    uint64_t* block_list_first_chunk;

    uint64_t page_table_physical;  // of the first page-table block; 0 without a page table
    VPT_tlb page_table;

    // Who built the list.
    uint32_t list_id;      // within its drawing context
    void** receptor_word;  // the drawing context's word that the receptor's list start also received
    uint32_t document_number;
    uint32_t context_number;  // the caller's number of the drawing context
    uint32_t document_id;
    VELK_RenderDoneFn render_done;
    KWVL_ImplDrawingContext* drawing_context;

    uint32_t width, height;        // pixels
    uint8_t handed_out;            // 1 once handed out while open, or finished as a software list
    uint32_t host_addresses;       // the block list holds host addresses
    uint32_t context_kind;         // VELK_ContextKind
    uint8_t transparent_backdrop;  // the page starts transparent
    uint8_t fold;                  // composited colour is laid over white before an output without opacity
    SO_PixelFormat render_format;  // the layout levels are composited in
    SO_PixelFormat output_format;
    uint8_t page_is_grey;
    uint8_t render_to_path;  // cleared by edges that need outline tracing; decides how a list becomes a path
    GCM_Ticket* colour_ticket;
    uint32_t attribute_setting;  // VELK_SystemConfig::attribute_setting
    uint32_t render_mode;        // 0 to 11; 6 to 11 are subtractive

    // Skip lists of VELK_ScanlineEdgeList by start line. The first link of each is the chain the renderer walks.
    GUT_SkipList start_lists[VELK_START_LISTS];
    VELK_DisplayListExtension* extensions;

    // Group-structured lists: per band slot, the lowest group, the top-most group and the last sweep group.
    VELK_HrGroup** band_lowest;
    VELK_HrGroup** band_top;
    VELK_HrGroup** band_last_sweep;
    uint32_t band_count;
    uint32_t generation;    // 1 at list start; the renderer advances it
    uint8_t first_band;     // the renderer's
    uint8_t renderer_held;  // the renderer's: an instance has accepted the list and is not yet deleted
    uint32_t render_count;  // the renderer's; above 1 when the list is rendered again
    uint32_t groups_made;
    uint32_t overlap_area;  // pixels where finished image groups overlap; past 6,542,880 bands are swept whole
    uint32_t clip_entries;
    uint32_t clips_made;
    uint8_t object_finished;  // no object is pending; a group-structured list becomes a path only then

    VELK_DisplayListStatistics statistics;
    VELK_DisplayListStatistics saved_statistics;

    char name[VELK_LIST_NAME_CAPACITY];  // "velk-out" unless the host named the list
    VELK_MemoryContextWords memory_context;
    uint32_t layer_number;   // layers rendered before this list; non-zero adds the recovery joblet
    float scale_x, scale_y;  // absolute values of the drawing transform's a and d
    uint8_t recovery_register;

    // Hardware job addresses, written by the command-list generation.
    uint64_t recovery_joblet;
    uint64_t recovery_joblet_tcb;
    uint64_t recovery_table;
    uint64_t job_tcb;
    uint32_t recovery_table_size;  // 0x100

    uint8_t group_structured;
    uint8_t not_final;         // the list is a layer of its page
    uint8_t final_flag;        // the library's own receptor's record of notify's final flag
    uint32_t converter_count;  // numbers the colour converters made for this list
} VELK_DisplayList;

// ---------------------------------------------------------------------------------------------------------------
// Display-list exports

// A new, zeroed list whose record lives in `allocator`, which the list deletes with itself. With `page_table` the list
// takes enough class-0 blocks from `provider` for `entries` page entries of `page_size` bytes. Null on failure, with
// nothing left allocated; also null without an allocator, or without a provider that gives its block size, lends
// and takes back.
VELK_API VELK_DisplayList* VELK_dl_new(VELK_BlockMemoryOps* provider, GAM_Inst* list_arena, GMM_Inst* allocator,
                                       uint32_t entries, uint32_t page_size, uint8_t page_table);

// Runs every extension callback, then gives every block of the list back to its provider and deletes its allocator.
// A null list is accepted and does nothing.
VELK_API void VELK_display_list_delete(VELK_DisplayList* list);

enum VELK_DeleteFlags {
    VELK_DELETE_ALL = 1 << 0,        // as VELK_display_list_delete; the other bits are then ignored
    VELK_DELETE_MEMORY = 1 << 1,     // give the blocks back
    VELK_DELETE_CALLBACKS = 1 << 2,  // run the extension callbacks (first, when both are asked for)
};

// Deletes as VELK_display_list_delete does, but only the parts that `flags` names: with VELK_DELETE_CALLBACKS alone
// the list stays with its blocks; with VELK_DELETE_MEMORY alone its callbacks never run. A null list does nothing.
VELK_API void VELK_dl_delete_extended(VELK_DisplayList* list, uint32_t flags);

// Takes whole blocks enough for `bytes` from the provider and returns the host address of the first, or null (also
// for 0 bytes, a null list or a list without a provider). The list records the blocks but never gives them back.
VELK_API void* VELK_display_list_block_alloc_add(VELK_DisplayList* list, uint64_t bytes);

// Decoders of the list's packed numbers, pure functions of the code: 18se5 sits in the low 24 bits and gives a
// 32.32 fixed-point value; 025se6 and 011se4 (the low 16 bits) give floats.
VELK_API int64_t VELK_32_32_from_18se5(uint32_t code);
VELK_API float VELK_float_from_025se6(uint32_t code);
VELK_API float VELK_float_from_011se4(uint32_t code);

// The band renderer: it turns a finished display list into bands of scanlines in the host's buffers, or into the
// path that covers what the list paints.
//
// A host sizes and lends the memory first (SO_calc_memory_*), then makes an instance on the record's arena and
// allocator and drives it: SO_new, SO_accept_dl, SO_init_render, SO_render as often as there are bands, SO_delete,
// and last SO_calc_memory_cleanup. One instance, its ticket, its buffers and its display list serve one thread at a
// time; the caller serialises. The display list stays the host's, but the renderer writes its render state into it,
// so two instances must never render one list, not even in turns.
#pragma once

#include <revorav/codec.h>
#include <revorav/colour_management.h>
#include <revorav/error.h>
#include <revorav/geometry.h>
#include <revorav/memory.h>
#include <revorav/operand.h>
#include <revorav/shape.h>
#include <revorav/system.h>
#include <vym_velk/pixel_format.h>
#include <vym_velk/version.h>

// The builder's records, which the renderer reads.
typedef struct VELK_DisplayList VELK_DisplayList;
typedef struct VELK_EdgeEntry VELK_EdgeEntry;
typedef struct VELK_ScanlineEdgeList VELK_ScanlineEdgeList;
typedef struct VELK_ImageFill VELK_ImageFill;
typedef struct VELK_FillSource VELK_FillSource;
typedef struct DigiShiftPoint DigiShiftPoint;

typedef struct SO_Inst SO_Inst;
typedef struct SO_DitherMatrix SO_DitherMatrix;  // <vym_velk/halftone.h>

// ---- Pixel formats -------------------------------------------------------------------------------------------------

// The depth class of a pixel format: the first digit of its format code.
enum SO_DepthClass { SO_DEPTH_8 = 0, SO_DEPTH_1 = 1, SO_DEPTH_2 = 2, SO_DEPTH_4 = 3, SO_DEPTH_16 = 4 };
enum { SO_DEPTH_CLASS_COUNT = 5, SO_BIT_PRECISION_ENTRIES = 20, SO_FORMAT_CODE_COUNT = 160 };

// The depth class by bits per channel, 0 to 19. Depths that no format has count as 8 bits.
VELK_API const int32_t SO_bit_precision[SO_BIT_PRECISION_ENTRIES];

static inline VELK_CONSTEXPR int32_t SO_depth_class(uint32_t bits) {
    // One expression, so that the function is constexpr from C++11 on.
    return bits == 1    ? SO_DEPTH_1
           : bits == 2  ? SO_DEPTH_2
           : bits == 4  ? SO_DEPTH_4
           : bits == 16 ? SO_DEPTH_16
                        : SO_DEPTH_8;
}

// A format's index in every table of pixel routines, 0 to 159: 32 for each depth class, 16 for a subtractive model,
// 2 for each colour channel (seven or more count as seven) and 1 for an opacity channel. A model other than
// subtractive counts as additive.
static inline VELK_CONSTEXPR uint16_t SO_format_code(SO_PixelFormat format) {
    return (uint16_t)(SO_depth_class(format.bits) * 32 + (format.model == GBC_MODEL_SUBTRACTIVE ? 16 : 0) +
                      2 * (format.channels < 7 ? format.channels : 7) + (format.opacity ? 1 : 0));
}

// ---- Memory sizing -------------------------------------------------------------------------------------------------

// Lends a run of `count` blocks of the record's block size and stores the first in `*first`. The two reserved
// arguments are 0.
typedef bool (*SO_BlockRequestFn)(void* context, void** first, uint32_t count, uint32_t reserved1, uint32_t reserved2);
// Takes back a run that SO_BlockRequestFn lent.
typedef void (*SO_BlockReleaseFn)(void* context, void* first, uint32_t count);

// The links of a ring of lent runs. The ring's head and tail sentinels are links inside SO_MemReq, so a walk from
// the head's `next` ends at the address of the tail.
typedef struct SO_MemRunLink {
    struct SO_MemRunLink* previous;
    struct SO_MemRunLink* next;
} SO_MemRunLink;

// A run of blocks that the host lent. Its links come first: the ring links the runs themselves.
typedef struct SO_MemRun {
    SO_MemRunLink link;
    void* first_block;
    uint32_t block_count;
} SO_MemRun;

// The renderer's memory requirement for display lists, and the blocks lent for it. A record made without a host
// context is a plain wrapper around the parent allocator: it never asks the host and its estimates carry no meaning.
// The host may spool it with a list; its size and layout are then part of the spooled data.
typedef struct SO_MemReq {
    void* host_context;  // the first argument of the two callbacks
    SO_BlockRequestFn request;
    SO_BlockReleaseFn release;
    uint64_t block_size;         // 0 without a host context; usable bytes per block are 24 fewer
    GAM_Inst* arena;             // growable, fed with the lent blocks
    SO_MemRunLink head;          // sentinel before the first run
    SO_MemRunLink tail;          // sentinel after the last run
    uint64_t blocks_lent;        // blocks held now, the first block included
    GMM_Inst* allocator;         // on the arena; the parent allocator for a plain record
    GMM_Inst* parent_allocator;  // holds this record and its runs
    uint64_t upper_estimate;     // bytes
    uint64_t lower_estimate;     // bytes
    uint64_t obtained;           // bytes lent after the first block
    uint32_t largest_scratch;    // the largest compressed-image scratch accounted so far, bytes
    uint32_t scratch_reserve;    // blocks reserved for decompression scratch; it only grows
} SO_MemReq;

// The spooler writes the record and its runs as they are, and walks the ring by the links at their starts.
VELK_STATIC_ASSERT(offsetof(SO_MemRun, link) == 0, "a run's address is its link's");
VELK_STATIC_ASSERT(sizeof(void*) != 8 || (sizeof(SO_MemReq) == 128 && sizeof(SO_MemRun) == 32),
                   "spooled memory requirements have this size");

// The smallest block size for a record with a host context: the renderer's largest pooled record must fit a block.
enum { SO_MIN_BLOCK_SIZE = 312 };

// Null when the record or its first run cannot be had, for a block size below SO_MIN_BLOCK_SIZE or not a multiple
// of 8, or without both callbacks; nothing is recorded. With a null `host_context` the record wraps
// `parent_allocator` and the callbacks and block size are not used. With a host context the ring starts with the run
// that holds the allocator: one block, or a few when the block is smaller than the allocator's record.
VELK_API SO_MemReq* SO_calc_memory_init(GAM_Inst* parent_arena, GMM_Inst* parent_allocator, void* host_context,
                                        SO_BlockRequestFn request, SO_BlockReleaseFn release, uint64_t block_size);
// Adds one display list's needs to the estimates and borrows blocks up to the lower estimate. Gives the list the
// record's arena when the list has none. False when the host refuses.
VELK_API bool SO_calc_memory_requirements(SO_MemReq* requirement, VELK_DisplayList* list);
// Borrows everything the host will lend, in runs of 50 blocks down to 1; for records with a host context. False
// only when a run's own record cannot be had.
VELK_API bool SO_calc_request_all_memory(SO_MemReq* requirement);
// From now on an allocation, or a block taken from the record's arena, that does not fit asks the host for more, up
// to the upper estimate and at least one block beyond it.
VELK_API void SO_calc_memory_commit(SO_MemReq* requirement);
// Gives every lent run back to the host and frees the record. Call it after SO_delete.
VELK_API void SO_calc_memory_cleanup(SO_MemReq* requirement);

// ---- The render request ----------------------------------------------------------------------------------------

enum { SO_TICKET_VERSION = 0x10000 };

// How far from the page's origin a band may reach, in pixels, on either side: as far as a face may be wide.
enum { SO_MAX_BAND_COORDINATE = 0x100000 };

// Which handlers decide the attribute of composited pixels.
enum SO_AttributeMode {
    SO_ATTRIBUTES_FLAG = 0,
    SO_ATTRIBUTES_VALUE = 1,
    SO_ATTRIBUTES_ROP = 2,
    SO_ATTRIBUTES_HALVEX = 3,
    SO_ATTRIBUTES_HALVEX_TRANSPARENT_DESTINATION = 4,
};

// What an unpainted pixel gets.
enum SO_BackgroundMode {
    SO_BACKGROUND_WHITE = 0,
    SO_BACKGROUND_KEEP = 1,           // the buffers' contents stay
    SO_BACKGROUND_RENDER_BUFFER = 2,  // the buffers hold the page in the render-buffer format, to be converted
};

// How compositing treats opacity.
enum SO_OpacityMode {
    SO_OPACITY_LIMITED = 0,
    SO_OPACITY_FULL_FOR_RASTER_OPERATIONS = 1,
    SO_OPACITY_FULL = 2,
};

// How a group-structured display list is scheduled.
enum SO_GroupMode {
    SO_GROUPS_ALL = 0,
    SO_GROUPS_TOP_ONLY = 1,    // only the top-most group is drawn
    SO_GROUPS_WITHIN_TOP = 2,  // only where the top-most group paints
};

// The render ticket's post-render conversion, called with the render-buffer format as `from` and the output format
// as `to`; its result is not looked at.
typedef VELK_GcmConversionFn SO_PostRenderConvertFn;

// The host's render request. It must stay valid and unchanged from SO_init_render to the last SO_render. The
// dither matrices' cursors move during the render.
typedef struct SO_RenderTicket {
    uint32_t version;              // SO_TICKET_VERSION; not interpreted
    SO_PixelFormat output_format;  // the layout of the host's buffers
    // Levels are composited in this layout, and background mode 2 finds the page in it. For output of 8 or 16 bits
    // it must have the output's bits per channel.
    SO_PixelFormat render_format;
    uint32_t attribute_mode;   // SO_AttributeMode; another value makes SO_init_render fail
    uint8_t white_attribute;   // the attribute of white background
    uint32_t background_mode;  // SO_BackgroundMode
    GGO_IntBox band;           // what to render, in pixels; x1 and y1 exclusive
    // Indexed by attribute value; screens output of 1, 2 and 4 bits. Each matrix is made for the output's bits and
    // has values of the render format's width (8 bits or fewer: bytes), or SO_init_render fails.
    SO_DitherMatrix* const* dither_sets;
    int32_t dither_set_count;                    // 0: packed output keeps each sample's top bits
    int32_t plane_stride;                        // bytes between the planes of planar packed output; 0 for chunky
    SO_PostRenderConvertFn post_render_convert;  // may be null; when set, groups are never drawn directly
    void* convert_context;
    uint32_t opacity_mode;  // SO_OpacityMode
    uint64_t memory_limit;  // bytes the render may use; 0 for no limit
    uint32_t group_mode;    // SO_GroupMode
} SO_RenderTicket;

// ---- The host's buffers ----------------------------------------------------------------------------------------

enum { SO_MAX_COLOUR_BUFFERS = 8 };

// One buffer. The renderer moves `data` while it writes and puts back the band's start at the end of each
// SO_render; `offset` moves on by one stride a line and is not put back.
typedef struct SO_OutBufDesc {
    uint8_t* data;     // the current write position
    uint32_t size;     // usable bytes; a row whose offset reaches it is not entered
    int32_t stride;    // bytes from one row to the next; may be negative
    int32_t channels;  // channels stored in this buffer
    int32_t offset;    // bytes from the buffer's start to the current row, any x offset included
} SO_OutBufDesc;

// The host's buffers for a band. The colour channels come in order over the colour buffers; with an opacity
// channel and several buffers the opacity is alone in the last one.
typedef struct SO_OutBufs {
    bool pad_to_four;         // set only for compositing nodes, whose pixels are whole groups of four samples
    int32_t buffer_count;     // colour buffers, 1 to SO_MAX_COLOUR_BUFFERS
    SO_OutBufDesc attribute;  // one attribute byte a pixel; data null for none
    SO_OutBufDesc digireg;    // one digital-registration byte a pixel; data null for none
    SO_OutBufDesc* buffers;   // `buffer_count` colour buffers
} SO_OutBufs;

// The attribute values that a band, or one of its lines, met.
typedef struct SO_AttributeList {
    uint8_t values[256];  // ascending
    int32_t count;
} SO_AttributeList;

// How many records SO_OutInfo's lists hold; any value above SO_INFO_PER_BAND means one a line, indexed by the
// line's offset from the band's first line.
enum SO_InfoCollect { SO_INFO_NONE = 0, SO_INFO_PER_BAND = 1, SO_INFO_PER_LINE = 2 };

// The leftmost and rightmost painted pixel, both inclusive. {band x1, band x0} means that nothing was painted.
typedef struct SO_BoundPair {
    int32_t min;
    int32_t max;
} SO_BoundPair;

// What a band painted; optional, host-owned.
typedef struct SO_OutInfo {
    SO_AttributeList* attribute_lists;
    int32_t collect_mode;                 // SO_InfoCollect, for the attribute lists
    const DigiShiftPoint* digireg_table;  // registration shifts for packed output; null for none
    int32_t bound_pair_count;             // SO_InfoCollect; per line, at least the lines asked for
    SO_BoundPair* bound_pairs;
} SO_OutInfo;

// ---- Host callbacks --------------------------------------------------------------------------------------------

// At set-up the band-prepare callback gets this first line and the band's y0.
enum { SO_BAND_PREPARE_AT_SETUP = -9999999 };

// Called before the first edges are loaded and before each band, with the first line and the end line (exclusive).
// False at set-up defers the loading to the first band; false before a band fails that SO_render with -1.
typedef bool (*SO_BandPrepareFn)(void* context, int32_t first_line, int32_t end_line);
// Fills the fill's decompression buffer, `destination`, with its decompressed pixels.
typedef bool (*SO_DecompressFn)(void* context, VELK_ImageFill* fill, void* destination);
// A display-list edge has ended during tracking.
typedef void (*SO_EdgeReleaseFn)(void* context, VELK_EdgeEntry* entry, VELK_ScanlineEdgeList* owner);

// Optional, host-owned, valid until SO_delete.
typedef struct SO_RenderCallbacks {
    SO_DecompressFn decompress;  // null: the built-in codecs
    void* decompress_context;
    SO_BandPrepareFn band_prepare;
    SO_EdgeReleaseFn edge_release;
    void* context;  // of band_prepare and edge_release
} SO_RenderCallbacks;

// ---- Rendering -------------------------------------------------------------------------------------------------

// A zeroed instance on `allocator`, which also lends it `arena`'s blocks; failures go to `errors` (which may be
// null). Null when the instance cannot be had, or for a null allocator or arena or an arena whose blocks are smaller
// than SO_MIN_BLOCK_SIZE (recorded).
VELK_API SO_Inst* SO_new(GAM_Inst* arena, GMM_Inst* allocator, GER_Inst* errors, const GCD_Services* codecs,
                         const GOS_Services* system);
// Attaches the list, which the renderer then writes its render state into, and the callbacks (may be null). False
// for a null instance, and (recorded) for a null list, a list that another live instance has accepted, or once the
// render is set up. Accepting the same list again changes nothing.
VELK_API bool SO_accept_dl(SO_Inst* instance, VELK_DisplayList* list, const SO_RenderCallbacks* callbacks);
// Prepares the render of the ticket's band and loads the first edges. `reserved` is not read. False for a null
// instance, and (recorded) for a null ticket, before SO_accept_dl, a second time, or for a ticket the renderer cannot
// render: a band that is inverted or reaches beyond SO_MAX_BAND_COORDINATE, bits other than 1, 2, 4, 8 and 16, no
// colour channel or more than GBC_MAX_CHANNELS, a model above 2, a render-buffer format of other than 8 or 16 bits,
// or one whose depth differs from an 8- or 16-bit output's. After a failure the instance can only be deleted.
VELK_API bool SO_init_render(SO_Inst* instance, const SO_RenderTicket* ticket, const void* reserved);
// Renders the next `lines` lines of the band into `buffers`, and reports into `info` (may be null). Returns
// `lines`; 0 for no lines or no buffers; -1 for a null instance, after a failure (recorded, unless band-prepare
// refused) and also when fewer lines than asked were left, which are rendered all the same. Refused (recorded)
// before a successful SO_init_render, after a failure or a path conversion, for a colour buffer without data, for
// 16-bit output whose rows do not start on an even address, and when a row that the call would write, as wide as
// the band, does not lie within its buffer's size. A render-buffer background is read from column 0 of the row the
// call has stepped to; a span of it outside the buffers (left of column 0, or past a buffer's size) fails the call.
// A failed render leaves the list's render state as it found it: after SO_delete a new instance may render the list
// again.
VELK_API int32_t SO_render(SO_Inst* instance, int32_t lines, SO_OutBufs* buffers, SO_OutInfo* info);
// Restores every image fill the render changed and frees the instance. Accepts null. Call it before the list is
// deleted.
VELK_API void SO_delete(SO_Inst* instance);

// ---- Raster to path --------------------------------------------------------------------------------------------

enum SO_PathMode {
    SO_PATH_OUTLINES = 0,    // follows the edges' own segments, in sixteenths of a pixel; drawn again it may
                             // differ from the list in pixels whose sample point lies within a pixel of an edge
    SO_PATH_STAIRCASES = 1,  // pixel-exact outlines
    SO_PATH_RECTANGLES = 2,
};

// After SO_new and SO_accept_dl, in place of SO_init_render and SO_render: the path that covers what the list
// paints, owned by the caller as one allocation that GMM_free releases on the instance's allocator. Null with
// `*empty` set when nothing is painted; null with `*empty` clear when there is no path to give, a failure being
// recorded. For a group-structured list it converts the first group of the first band slot, or the last with
// `take_last_group`, and with `load_group_clips` that group's clips too. `reserved` goes to SO_init_render. Null
// for a null instance or a mode above 2 (not recorded), and (recorded) without a ticket, before SO_accept_dl, after
// any other render on the instance, or for a ticket SO_init_render refuses; the instance can then only be deleted.
VELK_API GSH_ShapeHolder* SO_render_path(SO_Inst* instance, const SO_RenderTicket* ticket, uint8_t* empty,
                                         bool take_last_group, bool load_group_clips, int32_t mode,
                                         const void* reserved);
// Returns 1 and leaves the path as it is.
VELK_API int32_t SO_minimise_path_points(GSH_ShapeHolder* path, GMM_Inst* allocator);

// The builder's image-create function: fills `image` so that reading it renders the fill of `source` in `format`
// over the box, which is rounded outward (`box` holds x0, y0, x1, y1). `ticket` and `converters` are kept and not
// used. Everything the reads need comes from `allocator` here, so that a read never runs short; false when it
// cannot be had, for a null argument, or for a box that is not finite or is inverted (not recorded). The image's
// finish callback gives it back.
VELK_API bool SO_create_image(const VELK_FillSource* source, const GGO_Box* box, GCM_Ticket* ticket,
                              const GCM_ConverterInterface* converters, GMM_Inst* allocator,
                              const SO_PixelFormat* format, GOP_ImageRecord* image);

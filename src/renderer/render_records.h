// The records that core, output and compositing share: the renderer instance, its one render slot, the active
// levels that a span's stack is built of, and the compositing nodes that the stack is composited in.
//
// Core owns the instance and the active levels; compositing makes the nodes and sets the instance's fetcher and
// handlers; output sets its writers and output constants. Edge tracking and group rendering keep their state in
// records of their own, which the instance points to. All of it is allocated from the instance's allocator or cut
// from its arena's blocks.
#pragma once

#include <vym_velk/renderer.h>

#include <cstddef>
#include <cstdint>

#include "renderer/kept_record.h"
#include "renderer/routines.h"
#include "revorav/support/pool.h"

// The display list's records, which the builder defines.
typedef struct VELK_ObjectLevel VELK_ObjectLevel;
typedef struct VELK_FillHandle VELK_FillHandle;
typedef struct VELK_LevelRenderState VELK_LevelRenderState;
struct VELK_Level;

struct SOET_Edge;              // a tracked edge
struct SOET_EdgeTrackingInfo;  // one edge-tracking state
struct SOET_State;             // the edge pools with the main and the group tracking state
struct SOIC_HrState;           // the group renderer's scheduling state
struct SOUL_TrackContext;      // the span tracker of raster-to-path conversion

namespace velk {

// The record sizes that the memory estimates count on; no real record may be larger.
inline constexpr uint32_t kInstanceBytes = 3920;  // the instance and the edge-tracking state it points to
inline constexpr uint32_t kActiveLevelBytes = 96;
inline constexpr uint32_t kGroupRecordBytes = 32;
inline constexpr uint32_t kNodeHeaderBytes = 112;
inline constexpr uint32_t kVectorEdgeBytes = 176;
inline constexpr uint32_t kVectorParentEdgeBytes = 288;  // with its right entry
inline constexpr uint32_t kRectanglePairBytes = 248;
inline constexpr uint32_t kBitmapEdgeBytes = 176;
inline constexpr uint32_t kBitmapCrossingBytes = 120;

// Spans are written and composited in pieces of at most this many pixels, the width of a node.
inline constexpr int32_t kMaxSpan = 2048;
// The visible levels are kept in this many bands of priority.
inline constexpr int kVisibleBands = 8;

}  // namespace velk

// One level of a span's stack, or the one level that a span writes directly. The chain runs upwards from the
// bottom record through `above`; it is cached on the crossing's edge and replayed on the following lines.
struct SO_ActiveLevel {
    SO_ActiveLevel* above;
    SO_ActiveLevel* below;
    VELK_ObjectLevel* level;
    VELK_FillHandle* fill;  // null for a level without a fill
    SOUT_OutputFn output;   // the fill in the output format; a lazy chooser until first used
    SOUT_OutputFn attribute;
    SOUT_OutputFn digireg;
    SOUT_OutputFn stack;  // the fill in the stack format, into a node; a lazy chooser until first used
    SOCO_CompositeFn composite;
    uint16_t stack_format_code;  // of the format the fill is written in for compositing
    uint16_t bytes_per_pixel;    // in the compositing format: whole groups of four samples, doubled above 8 bits
    uint32_t node_bytes;         // pixel storage a node needs for this level
    SO_PixelFormat format;       // that of the group the level is composited in
};

// A group met while a span's stack is built, or while its empty groups are removed.
struct SO_GroupRecord {
    SO_GroupRecord* next;  // the enclosing group's record
    union {
        SO_ActiveLevel* start;
        VELK_ObjectLevel* end_level;  // while the stack is built, from the top down
    };
    SO_ActiveLevel* end;
    bool hiding_passes_through;  // a member that hides what is below it hides what is below the group too
    bool keep;                   // the group has a member and stays
};

// A compositing node: one span of pixels in one compositing format, with a tag and a digital-registration plane.
// Its own one-buffer record describes that memory, so that every pixel writer can fill a node as it fills the
// host's buffers. A node is made once and never moved or copied: `outbufs.buffers` points at `colour`.
struct SO_CompositeBufs {
    SO_CompositeBufs* link;  // the free list, the span's result chain, or the group stack
    SO_OutBufs outbufs;      // pad_to_four set; attribute is the tag plane, digireg the digireg plane
    SO_OutBufDesc colour;    // the pixel area; `size` is its capacity, fixed when the node is made
    uint8_t bits;            // a channel: 8 or 16
    uint8_t bytes_per_pixel;
    uint8_t colour_channels;
    uint8_t components;          // colour channels and the opacity channel
    uint8_t written_components;  // as many as a stack writer copies: no more than the output has
    uint8_t model;               // GBC_Model of the format the node holds
    bool constant_run;           // one stored pixel stands for the whole span
    bool opaque;                 // every pixel has full opacity
    bool tag_constant;           // the first tag stands for the whole span
    bool digireg_constant;       // the first digireg byte stands for the whole span
    bool group_start;            // the copy of the backdrop that starts a group, or the start level's result
    bool knockout_group;         // on the group stack: the group is a knockout group
    bool colour_unread;          // a result whose colour the next level never reads: only its opacity is binding

    uint8_t* pixels() const { return colour.data; }
    uint8_t* tags() const { return outbufs.attribute.data; }
    uint8_t* digireg() const { return outbufs.digireg.data; }
    uint32_t capacity() const { return colour.size; }
    bool has_opacity() const { return components > colour_channels; }
};

// The output samples of one pixel that a stack writer filled a constant span with, straight in the buffer.
struct SO_FilledPixel {
    uint8_t bytes[8];
    uint8_t size;  // bytes of the pixel; 0 when the span was not filled so
};

struct SO_ResultCache;
struct SO_KeptRows;
struct SO_KeptNearestRow;
struct SO_KeptTileRow;

// The first argument of every output and composite routine.
struct SO_RenderSlot {
    SO_Inst* instance;
    SO_CompositeBufs* free_nodes;  // last in, first out; nodes of any format and capacity
    SO_ResultCache* results;       // composited results kept between spans; made at the first composited span
    bool results_refused;          // no table could be had, or none serves the render: spans are composited in full
    SO_KeptRecord<SO_KeptRows> kept_rows;           // smooth images' rows blended along x, kept between runs
    SO_KeptRecord<SO_KeptNearestRow> kept_nearest;  // the last enlarged RGB rows of nearest-sample runs
    SO_KeptRecord<SO_KeptTileRow> kept_tile;        // the converted pixels of a tiled image's row, kept along the line
    uint8_t* temp_line;                             // 16-byte aligned scratch line for output conversion
    void* temp_allocation;                          // the allocation behind it
    uint64_t temp_size;                             // bytes of the temp line
    SO_FilledPixel filled;  // what the last constant stack write filled its span with, if it filled it
};

// Records cut from the arena's blocks one block at a time. Each block's first word links the chain of blocks,
// which all go back to the arena at the end of the render.
template <class Record>
struct SO_BlockPool {
    revorav::Pool<Record> records;
    void* blocks = nullptr;
};

// One band of the visible set: the visible levels of one eighth of the priorities, linked through their render
// states. A level of priority p is in band p * 8 / level count. Sorted by descending priority only after a build.
struct SO_VisibleList {
    VELK_Level* first;  // linked through the levels' render states
    bool sorted;
};

// What the band loop and span processing know of the scanline being walked.
struct SO_ScanlineState {
    SOET_Edge* span_edge;  // its routines write the pending span: the last crossing that changed what shows
    int32_t span_start;    // where the pending span begins
    uint32_t level_count;  // the display list's, copied at the start of each run
    int32_t visible_count;
    int32_t required_clip_count;  // a level shows only while its clip counter equals it
    VELK_ObjectLevel* top_level;  // the visible level of highest priority since the count was last 0
    int32_t weight_sum;           // pass weights of the visible levels
    bool background_output;       // spans with nothing visible get the background writer
    bool white_attribute;         // background spans get the ticket's white attribute
    bool white_digireg;           // background spans get digireg 0
    bool last_of_run;             // the line's decisions are never replayed: the next line starts a run
};

// The line span processing last walked, for the crossings of the next one: every crossing walked gets the next
// ordinal, so a crossing whose ordinal is the last line's first plus its place in the list stands where it stood then.
struct SO_SpanHistory {
    uint64_t next_ordinal;   // starts at 1: a crossing never walked holds 0
    uint64_t first_ordinal;  // of the last line walked
    bool usable;             // that line was walked whole and noted, in this call
    bool dear;               // the last line processed composited a span: its decisions are worth keeping
};

// How the band loop writes the spans of a run, settled when the run starts.
struct SO_SpanWriting {
    bool plain;           // one buffer of whole-byte pixels, nothing beside it and no bounds: a span is one writer call
    bool may_whiten;      // plain, over white, outside groups: a line may be whitened whole before its spans
    bool whitened;        // the current line was whitened whole: its background spans are only passed over
    bool general_only;    // every span goes the general way, to which tests hold the others
    bool lands_straight;  // plain, and a span lands straight in the buffer: a flat fill may be made in line
    uint32_t pixel_bytes;      // of a pixel in that buffer
    int32_t background_spans;  // of the current line, written or passed over
};

// What span processing and the band loop share with the group renderer.
struct SO_GroupPassState {
    bool pass_mode;           // groups are drawn one by one: clip crossings go to the group renderer
    bool band_done;           // the sweep of this band is done
    bool clip_free;           // no group of the batch has clips: its spans are decided as the sweep's are
    int32_t full_clip_count;  // that of the batch's first group
    int32_t inside_clips;     // clips of the batch that the scanline is inside, reset at every line
    int32_t outside_clips;    // inverted clips that it is inside, reset at every line
};

// Where an instance is in its life. The exported calls refuse a call that comes out of order, and everything after
// a failed set-up or band but the instance's deletion.
enum class SO_Stage : uint8_t {
    created = 0,  // by SO_new, which zeroes the instance
    list_accepted,
    initialised,
    failed,
    spent,  // a path conversion ran on it
};

// The renderer instance, zeroed when it is made.
struct SO_Inst {
    GAM_Inst* arena;
    GMM_Inst* allocator;
    GER_Inst* errors;
    const GCD_Services* codecs;
    const GOS_Services* system;  // kept; rendering needs nothing of it
    const SO_RenderTicket* ticket;
    VELK_DisplayList* display_list;
    const SO_RenderCallbacks* callbacks;  // may be null
    SO_OutBufs* out;                      // of the current SO_render call
    SO_OutInfo* out_info;                 // of the current call; may be null
    SOUL_TrackContext* path_tracker;      // set only while a list is converted to a path
    uint64_t block_size;
    uint64_t usable_block_bytes;  // block_size - GMM_BLOCK_OVERHEAD
    SO_Stage stage;
    bool holds_list;  // this instance set the list's renderer mark, and clears it when it is deleted

    // The band's buffers, as the current call found them.
    int32_t bound_pair_index;  // the pair of the current line
    int32_t band_first_line;
    uint8_t** colour_starts;  // one a colour buffer, made at the first call
    uint8_t* attribute_start;
    uint8_t* digireg_start;
    int32_t row_offsets[SO_MAX_COLOUR_BUFFERS];  // bytes advanced in each colour buffer since the call began
    uint32_t pixel_bits[SO_MAX_COLOUR_BUFFERS];  // bits a pixel takes in each colour buffer, in this call
    int32_t attribute_row_offset;
    int32_t digireg_row_offset;
    bool several_buffers;

    // Span processing.
    SO_VisibleList visible[velk::kVisibleBands];
    VELK_ObjectLevel* unlisted;  // visible but in no list: the last level to join, until the lists are walked
    SO_BlockPool<SO_ActiveLevel> active_levels;
    SO_BlockPool<SO_GroupRecord> group_records;
    uint64_t active_levels_made;
    uint64_t active_level_budget;  // bytes
    bool reclaim_mode;             // the budget was exceeded: records cached on passed edges are reused
    bool stacks_built_whole;       // groups without members are built and removed after, to which tests hold the
                                   // build that leaves them out as it goes
    bool levels_listed_at_once;    // every level is linked into its list as it joins the visible set, to which
                                   // tests hold leaving the last one out until the lists are walked
    bool every_crossing_decided;   // the last line of a run decides the spans that continue its pending one too,
                                   // to which tests hold leaving them undecided
    SO_SpanHistory span_history;
    SO_SpanWriting span_writing;

    GGO_IntBox band;     // from the ticket
    int32_t pass_value;  // the weight sum that a span must show to be painted
    int32_t current_line;
    int32_t pixel_cursor;  // the x of the buffers' write positions
    bool span_changed;     // the next line must run span processing
    int32_t lines_to_next_start;
    SO_ScanlineState scanline;
    SO_GroupPassState group;
    SOIC_HrState* hr;  // made by the group renderer's set-up

    // Set up for the render by output and compositing.
    SOUT_StackOutputFn stack_writer_folding;  // for results that are not opaque
    SOUT_StackOutputFn stack_writer_opaque;   // without folding
    SOUT_OutputFn background_writer;
    SOUT_SpanForm nearest_span_form;  // the output's nearest-sample image writer, and its form for a long span
    SOUT_OutputFn default_fetcher;
    SOUT_OutputFn stack_writer_chooser;  // chooses and runs the stack writer of a ternary level's pattern
    SOCO_AttrCompositeFn attribute_handler;
    SOCO_AttrRop3CompositeFn rop3_attribute_handler;
    uint16_t output_format_code;
    bool subtractive_output;
    uint32_t white_opacity;      // 0, 255 or 65535
    uint32_t output_components;  // colour channels and the opacity channel of the output

    SOET_State* edges;                // made by edge tracking's set-up
    SOET_EdgeTrackingInfo* tracking;  // the current tracking state: the main one or the group one

    uint8_t attributes_seen[256];  // 1 for every attribute value written since the map was emptied

    // Image fills that point at decompressed data.
    VELK_ImageFill* patched_first;
    VELK_ImageFill* patched_last;
    uint8_t* scratch;  // for compressed image streams
    uint64_t scratch_size;

    SO_RenderSlot slot;
};

static_assert(sizeof(SO_ActiveLevel) <= velk::kActiveLevelBytes);
static_assert(sizeof(SO_GroupRecord) <= velk::kGroupRecordBytes);
static_assert(sizeof(SO_CompositeBufs) <= velk::kNodeHeaderBytes);
static_assert(sizeof(SO_Inst) <= velk::kInstanceBytes);
// Nodes are cut from allocations aligned to 8, and their planes follow the header.
static_assert(sizeof(SO_CompositeBufs) % 8 == 0);
// Spooled display lists hold pixel formats as they are.
static_assert(sizeof(SO_PixelFormat) == 16 && offsetof(SO_PixelFormat, model) == 12);
static_assert(sizeof(SO_AttributeList) == 256 + sizeof(int32_t));

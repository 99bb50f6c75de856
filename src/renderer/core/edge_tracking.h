// Edge tracking: for every scanline, the crossings of the display list's edges as an x-sorted active edge list.
//
// It owns the tracked edges (pooled records of five kinds), the active edge list with its per-column buckets, the
// y-sorted list of start lists still to load, and the batch lists through which each kind of edge advances a line
// with its own tight loop. It reads the display list's edges and writes only the start lists' pending links. Span
// processing walks the list; the band loop asks for loads and line advances.
#pragma once

#include <algorithm>

#include "display_list/edges.h"
#include "display_list/levels.h"
#include "renderer/core/block_pool.h"
#include "renderer/render_records.h"

// What a tracked edge is; the values are those of the edge-type table, so that kinds of one family share bits.
enum class SOET_Kind : uint32_t {
    none = 0,
    gdi_0 = 0x1,
    gdi_90 = 0x1000001,
    gdi_180 = 0x3000001,
    gdi_270 = 0x2000001,
    wendral = 0x2,
    ps_parent = 0x10,  // a vector-parent edge before its split
    ps_left = 0x8,
    ps_right = 0x20,
    tl_0 = 0x401,
    tl_90 = 0x1000401,
    tl_180 = 0x3000401,
    tl_270 = 0x2000401,
    bitmap_initial = 0x40,  // before its first non-empty row
    bitmap = 0x80,          // a bitmap edge, and each of its crossing edges
    rectangle_left = 0x201,
    rectangle_right = 0x801,
};

// The batch lists, one for each way of advancing a line.
enum SOET_Batch : uint8_t {
    kBatchGdi0 = 0,
    kBatchWendral = 1,
    kBatchBitmap = 2,
    kBatchTl0 = 3,  // to 6, by rotation
    kBatchGdi90 = 7,
    kBatchGdi180 = 8,
    kBatchGdi270 = 9,
    kBatchPs = 10,
    kBatchRectangle = 11,
    kBatchVectorInitial = 13,
    kBatchParentInitial = 14,
    kBatchNone = 15,
    kBatchLists = 15,
};

// The batches whose edges the walk of a one-chain list advances, as bits: one test for any edge of the chain.
inline constexpr uint32_t kWalkedBatches =
    1u << kBatchGdi0 | 1u << kBatchWendral | 1u << kBatchGdi90 | 1u << kBatchGdi180 | 1u << kBatchGdi270;

inline bool walked_batch(uint8_t batch) {
    return (kWalkedBatches >> (batch & 31)) & 1;
}

// The lone step of an edge of one object level under the even-odd rule, whose crossing takes the low byte of the
// level's winding state between 0 and 1; under the non-zero rule the step is the direction modulo 256, 1 or 255.
inline constexpr uint8_t kLoneStepFlip = 2;

inline constexpr uint8_t lone_step_of(uint8_t fill_rule, uint8_t direction) {
    return fill_rule == 0 ? kLoneStepFlip : direction ? 1 : 255;
}

// The base of every tracked edge. Span processing walks the fields from `output` to `span_note` on every line, in
// list order, and a kind's update reads `kind` to `batch_next` with the fields that follow the base. So the fields
// used only at loading, freeing and writing a span come first, and the ones every line needs end the base, next to
// a vector edge's tracker: a line's passes touch as few cache lines of each record as its size allows.
struct SOET_Edge {
    VELK_EdgeEntry* entry;  // null for edges of group-structured lists and for edges the tracker makes itself
    void* owner;            // the entry's start list, or the group of a group-structured list
    SOUT_OutputFn attribute;
    SOUT_OutputFn digireg;
    SOUT_OutputFn output;    // the span's routines, cached for the lines that replay it
    SO_ActiveLevel* cached;  // the span's stack right of the crossing, as span processing left it
    VELK_Level* levels;
    uint64_t span_ordinal;  // span processing: the edge's place in the list on the line it last processed
    SOET_Kind kind;
    bool clip;          // span processing treats the crossing as a clip crossing
    bool skip;          // span processing ignores the crossing on the current line
    uint8_t direction;  // 1 counts +1 in the winding rules, 0 counts -1
    uint8_t batch;      // SOET_Batch
    SOET_Edge* next;    // in the active edge list
    SOET_Edge* previous;
    union {
        // Group-structured lists: chains of edges saved with a group or handed over to be freed.
        SOET_Edge* saved;
        // A list that saves no edges, walked in order: the edge some way further along the walk on the last line,
        // asked for ahead of its turn, since a full list does not stay in the caches from line to line and its order
        // is not the order of the records in memory. Only fetched, never read: it may have ended.
        const SOET_Edge* ahead;
    };
    int32_t x;          // the crossing's pixel column on the current line
    uint16_t finger;    // 1 + the slot of the tracking state's fingers that may hold this edge, or 0
    uint8_t span_note;  // span processing: what the crossing did on the line it last processed, and whether
                        // the span right of it was decided then
    // A vector edge of one object level and no clip, whose crossing moves only the low byte of that level's winding
    // state: span processing's commonest crossing, told at once by its step to that byte, worked out as the edge is
    // loaded. 0 for every other edge; see lone_step_of.
    uint8_t lone_step;
    SOET_Edge* batch_next;
};

// A vector edge: the base and an exact integer tracker of the current segment. The pixel position is
// dda_int + (dda_err + dda_frac / 16) / seg_dy, and x is its floor. The fields a line's step reads come first.
struct SOET_VectorEdge {
    SOET_Edge base;
    int32_t rows_left;  // further lines the current segment serves
    int32_t seg_dy;
    int32_t dda_rem;
    int32_t dda_quot;
    int32_t dda_err;   // 0 to seg_dy - 1, or on a vertical segment the sub-pixel x, 0 to 15
    int32_t dda_int;   // the column, as the error is never negative
    int32_t carry_at;  // the error at which a line carries a column: seg_dy, or never on a vertical segment
    bool ended;
    bool reversed;
    int8_t y_offset;  // 1/16 pixel from the sample reference to the current segment position
    uint8_t dda_frac;
    int32_t anchor_x;  // 1/16 pixel: the current segment's start, and its end once it is set up
    int32_t last_dx;   // the dx of the pair read last, which moves anchor_x at the next transition
    const uint8_t* seg_cursor;
    const uint8_t* seg_end;  // null when only a 0 byte ends the data
};

// A vector-parent edge: its left entry tracks the polyline, and its right entry, moved by the parent, closes the
// run of pixels the polyline touches on each line.
struct SOET_ParentEdge {
    SOET_VectorEdge left;
    SOET_Edge right;
};

struct SOET_RectanglePair {
    SOET_Edge left;
    SOET_Edge right;
    int32_t total_rows;
    int32_t rows_left;        // after the current line
    int32_t right_rows_left;  // the same, counted by the right half when path conversion steps the halves apart
};

struct SOET_BitmapEdge {
    SOET_Edge base;
    SOET_Edge* crossings;  // linked through their batch links
    int32_t lines_left;
    int32_t line_counter;
    int32_t left_x;
    int32_t last_row;
    uint32_t last_byte_mask;
    const uint8_t* data;
    int32_t row_step;
    int32_t width;
    int32_t scale_shift;
    bool mirror;
    bool invert;
};

struct SOET_BitmapCrossing {
    SOET_Edge base;
};

static_assert(sizeof(SOET_VectorEdge) <= velk::kVectorEdgeBytes);
static_assert(sizeof(SOET_ParentEdge) <= velk::kVectorParentEdgeBytes);
static_assert(sizeof(SOET_RectanglePair) <= velk::kRectanglePairBytes);
static_assert(sizeof(SOET_BitmapEdge) <= velk::kBitmapEdgeBytes);
static_assert(sizeof(SOET_BitmapCrossing) <= velk::kBitmapCrossingBytes);

struct SOET_BatchList;
using SOET_BatchUpdateFn = bool (*)(SO_Inst* instance, SOET_BatchList* list);

struct SOET_BatchList {
    SOET_Edge* first;
    uint32_t count;
    SOET_BatchUpdateFn update;
};

// The active edge list's index: one bucket, or one a column with a margin on the left. Bucket 0 is a sorted chain;
// every other holds edges of one x (the last: of x at or beyond the page's right edge, in no order).
struct SOET_AelIndex {
    uint32_t edge_count;
    uint32_t bucket_count;
    SOET_Edge* buckets[1];  // bucket_count of them
};

inline constexpr uint32_t kAelFingers = 256;
// How many edges ahead the walks of a long list ask for records: enough to keep several trips to memory under way at
// once.
inline constexpr uint32_t kFetchAhead = 8;
// A list of so many edges or more no longer stays in the caches from line to line: its walks ask for records ahead,
// and the walk that advances a one-chain list takes the fingers that insertions start from. A shorter list would only
// pay for it.
inline constexpr uint32_t kLongList = 512;

struct SOET_EdgeTrackingInfo {
    SOET_AelIndex* ael;
    SOET_Edge* saved_edges;
    // Start lists waiting for their line, y-sorted through their pending links.
    VELK_ScanlineEdgeList* multi_head;
    VELK_ScanlineEdgeList* multi_tail;
    VELK_ScanlineEdgeList* multi_cursor;
    uint32_t error_count;  // any failure met while tracking; loads and updates then report failure
    VELK_ScanlineEdgeList* current;
    VELK_ScanlineEdgeList* multi_candidate;
    // Start lists that path conversion makes as it traces masks, linked through their successor.
    VELK_ScanlineEdgeList* generated;
    VELK_ScanlineEdgeList* generated_last;
    SOET_BatchList batches[kBatchLists];
    // A bit for each batch list that an edge has joined since the lists were last emptied or a line's update found
    // it empty, so that a line's update visits those alone: a group's lines use one or two of the lists.
    uint32_t joined_batches;
    int32_t* crossings;  // the bitmap edges' row crossings
    uint32_t crossing_capacity;
    void* path_conversion;  // set only while a list is converted to a path
    bool start_lists_prepared;
    // Edges of a one-bucket index that an insertion may walk from instead of the chain's head, taken every so many
    // edges along the chain. Every finger is in the chain: an edge that leaves it leaves its slot empty.
    bool fingers_allowed;
    // A one-chain list advances its tracked vector edges by walking the chain instead of their batch lists, which
    // stay empty: the neighbours that a move passes are then the records just advanced, not records anywhere.
    bool walk_vectors;
    uint32_t walked_vectors;  // the tracked vector edges that the walk advances
    bool fetch_ahead;         // span processing asks for records ahead too: the walked list is long
    // A list of many buckets, whose batch updates do not walk it: span processing's walk, the one walk of a line in
    // x order, hands each edge its look-ahead for the next line.
    bool walk_hands_ahead;
    // No bucket below this one holds an edge, so that a walk of the list starts there; it is never past the margin.
    // An edge goes into a bucket left of the page only by an insertion or a general move, which lower it; the direct
    // moves of a batch update stay on the page.
    uint32_t first_occupied;
    uint32_t finger_count;
    uint64_t walk_debt;  // steps of long walks since the fingers were taken; a new set is taken when they add up
    SOET_Edge* fingers[kAelFingers];
    // The ends of every chain of the list, which span processing may read but nothing writes.
    SOET_Edge head_sentinel;
    SOET_Edge tail_sentinel;
};

struct SOET_State {
    SO_BlockPool<SOET_VectorEdge> vector_edges;
    SO_BlockPool<SOET_ParentEdge> parent_edges;
    SO_BlockPool<SOET_RectanglePair> rectangles;
    SO_BlockPool<SOET_BitmapEdge> bitmaps;
    SO_BlockPool<SOET_BitmapCrossing> bitmap_crossings;
    SOET_EdgeTrackingInfo main;
    SOET_EdgeTrackingInfo group;
    // The group state's indexes, of which each batch takes one: a sorted chain, and for a list of enough edges a
    // bucket a column, which only a batch of as many edges takes (null when the list has too few).
    SOET_AelIndex* group_chain;
    SOET_AelIndex* group_columns;
};

// ---- Set-up and teardown -------------------------------------------------------------------------------------------

// Empty pools, the main tracking state and, for a group-structured list, the group one. False when an index cannot
// be had (not recorded).
bool SOET_init(SO_Inst* instance);
void SOET_cleanup(SO_Inst* instance);
// Empties the current state's batch lists and index; `full` also makes every pooled record free again.
void SOET_reinitialise(SO_Inst* instance, bool full);
// Gives the group state the index for a batch of so many edges, to be emptied by the reinitialisation that starts
// the batch; the state's active edge list must be empty.
void SOET_choose_batch_index(SO_Inst* instance, uint64_t edges);

// ---- Start lists ---------------------------------------------------------------------------------------------------

// Puts the first start list of each of the list's eight chains in the current state's pending list.
void SOET_setup_non_hr_display_list(SO_Inst* instance);
void SOET_insert_scanline_to_multi_dl_list(SOET_EdgeTrackingInfo& tracking, VELK_ScanlineEdgeList* list);
VELK_ScanlineEdgeList* SOET_get_next_scanline_edge_list(SO_Inst* instance);
// Loads every pending start list up to line y and sets the lines to the next start line. In first mode (with the
// current line 0) edges from above y are stepped to y together with the edges already tracked.
bool SOET_load_active_edges(SO_Inst* instance, int32_t y, bool first);

// ---- Lines ---------------------------------------------------------------------------------------------------------

// Advances every tracked edge by one line. False once any failure has been met.
bool SOET_do_batch_update(SO_Inst* instance);

// ---- Freeing -------------------------------------------------------------------------------------------------------

void SOET_free_edges_to_free_list(SO_Inst* instance, bool from_chain);
void SOET_reload_active_edges(SO_Inst* instance, SOET_Edge* chain);
// Parks every edge of a group-structured list with its group, through the edges' saved links, and frees the others;
// the active edge list is then empty.
void SOET_save_edges_to_groups(SO_Inst* instance);

namespace velk {

// ---- The active edge list ------------------------------------------------------------------------------------------

inline SOET_EdgeTrackingInfo& tracking(SO_Inst& instance) {
    return *instance.tracking;
}

// Asks for the lines of an edge that the walks of a line read.
inline void fetch_walked_fields(const SOET_Edge* edge) {
    const char* base = reinterpret_cast<const char*>(edge);
    __builtin_prefetch(base + offsetof(SOET_Edge, output));
    __builtin_prefetch(base + sizeof(SOET_Edge) - 1);
}

inline constexpr int32_t kAelLeftMargin = 2048;  // columns left of the page that still get buckets of their own

inline uint32_t ael_bucket(const SOET_AelIndex& index, int32_t x) {
    if (index.bucket_count == 1 || x <= -kAelLeftMargin) return 0;
    return static_cast<uint32_t>(std::min<int64_t>(int64_t{x} + kAelLeftMargin, index.bucket_count - 1));
}
// The first edge of a list of a bucket a column, found from the first bucket that may hold one; null when empty.
SOET_Edge* ael_first_of_columns(SOET_EdgeTrackingInfo& tracking);
// The first edge of the list; null when it is empty. Every line asks, and a list of one bucket answers in line.
inline SOET_Edge* ael_first(SOET_EdgeTrackingInfo& tracking) {
    const SOET_AelIndex& index = *tracking.ael;
    if (index.edge_count == 0) return nullptr;
    if (index.bucket_count != 1) return ael_first_of_columns(tracking);
    SOET_Edge* const head = index.buckets[0];
    return head != &tracking.tail_sentinel ? head : nullptr;
}
// The first edge of the buckets from `bucket` on; null when they are all empty.
SOET_Edge* ael_first_from(SOET_EdgeTrackingInfo& tracking, uint32_t bucket);
// The first edge of the buckets right of e's, when e ends its bucket's chain; null after the last. With a bucket a
// column the next column nearly always has edges of its own on a full line, so it is asked in line.
inline SOET_Edge* ael_next_bucket(SOET_EdgeTrackingInfo& tracking, const SOET_Edge* edge) {
    const SOET_AelIndex& index = *tracking.ael;
    const uint32_t next = ael_bucket(index, edge->x) + 1;
    if (next < index.bucket_count && index.buckets[next] != &tracking.tail_sentinel) return index.buckets[next];
    return ael_first_from(tracking, next + 1);
}
// The edge after e in x order, across buckets; null after the last. Most steps stay in the chain: those are in line.
// A walk that knows whether the list asks for records ahead (`tracking.fetch_ahead`) says so by `Long`.
template <bool Long>
inline SOET_Edge* ael_step(SOET_EdgeTrackingInfo& tracking, const SOET_Edge* edge) {
    if (Long) {
        if (edge->ahead) fetch_walked_fields(edge->ahead);
        // Two edges on, whose record has arrived by now, the level chain and the cached stack are asked for. That
        // edge may be the tail sentinel, whose pointers are null, and a prefetch of null asks for nothing.
        const SOET_Edge* next = edge->next;
        if (next != &tracking.tail_sentinel) {
            const SOET_Edge* after = next->next;
            __builtin_prefetch(after->levels);
            __builtin_prefetch(after->cached);
        }
    }
    if (edge->next != &tracking.tail_sentinel) return edge->next;
    return ael_next_bucket(tracking, edge);
}
inline SOET_Edge* ael_next(SOET_EdgeTrackingInfo& tracking, const SOET_Edge* edge) {
    return tracking.fetch_ahead ? ael_step<true>(tracking, edge) : ael_step<false>(tracking, edge);
}
// Gives each edge met in a walk in x order, as the look-ahead of the edge met kFetchAhead turns before it, to be
// asked for on the next line's walks.
class AheadRing {
public:
    AheadRing() { std::fill_n(places_, kFetchAhead, &unused_); }
    AheadRing(const AheadRing&) = delete;
    AheadRing& operator=(const AheadRing&) = delete;
    void meet(SOET_Edge* edge) {
        const SOET_Edge**& place = places_[turn_++ % kFetchAhead];
        *place = edge;
        place = &edge->ahead;
    }
    uint32_t turns() const { return turn_; }

private:
    const SOET_Edge* unused_ = nullptr;
    const SOET_Edge** places_[kFetchAhead];
    uint32_t turn_ = 0;
};

// Inserts before the edges that have its x. `hint` is an edge in bucket 0 at or left of the new x, or null.
void so_ael_insert(SOET_EdgeTrackingInfo& tracking, SOET_Edge* edge, SOET_Edge* hint);
// so_ael_move for an edge that comes from another bucket into bucket 0, far left of the page, which keeps its order.
void ael_move_into_sorted_bucket(SOET_EdgeTrackingInfo& tracking, SOET_Edge* edge, uint32_t from);
// so_ael_move for an edge whose new x lies in the bucket of its old one.
bool ael_move_within_bucket(SO_Inst& instance, SOET_Edge* edge, int32_t old_x, uint32_t bucket);
// The buckets of the index with the sentinels that end their chains, taken once for a loop of moves so that they
// stay at hand.
class AelBuckets {
public:
    explicit AelBuckets(SOET_EdgeTrackingInfo& tracking)
        : buckets_(tracking.ael->buckets),
          head_(&tracking.head_sentinel),
          tail_(&tracking.tail_sentinel),
          column_end_(tracking.ael->bucket_count > kAelLeftMargin + 1 ? tracking.ael->bucket_count - kAelLeftMargin - 1
                                                                      : 0) {}

    // Whether x is a column of the page with a bucket of its own before the last, which is then column_bucket(x): two
    // different such x lie in different buckets. Never in a one-bucket index. The margin's columns are left to the
    // general move, which keeps the list's first occupied bucket.
    bool own_column(int32_t x) const { return static_cast<uint32_t>(x) < column_end_; }
    static uint32_t column_bucket(int32_t x) { return static_cast<uint32_t>(x + kAelLeftMargin); }

    // Makes an edge the first of another bucket. The first edge of a bucket is the one whose previous link is the
    // head sentinel; the sentinels' own links are never written.
    void move(SOET_Edge* edge, uint32_t from, uint32_t to) const {
        SOET_Edge* const previous = edge->previous;
        SOET_Edge* const next = edge->next;
        if (previous == head_) {
            buckets_[from] = next;
        } else {
            previous->next = next;
        }
        if (next != tail_) next->previous = previous;
        SOET_Edge* const first = buckets_[to];
        edge->previous = head_;
        edge->next = first;
        if (first != tail_) first->previous = edge;
        buckets_[to] = edge;
    }

private:
    SOET_Edge** buckets_;
    SOET_Edge* head_;
    SOET_Edge* tail_;
    uint32_t column_end_;
};
// Re-sorts an edge whose x changed from old_x; true when the order that span processing sees may have changed. With
// a bucket a column most edges move to another bucket on every line, which is done in line.
inline bool so_ael_move(SO_Inst& instance, SOET_Edge* edge, int32_t old_x) {
    SOET_EdgeTrackingInfo& t = tracking(instance);
    const uint32_t new_bucket = ael_bucket(*t.ael, edge->x);
    const uint32_t old_bucket = ael_bucket(*t.ael, old_x);
    if (new_bucket == old_bucket) return ael_move_within_bucket(instance, edge, old_x, new_bucket);
    if (new_bucket == 0) {
        ael_move_into_sorted_bucket(t, edge, old_bucket);
    } else {
        AelBuckets(t).move(edge, old_bucket, new_bucket);
        t.first_occupied = std::min(t.first_occupied, new_bucket);
    }
    return true;
}
void so_ael_unlink(SOET_EdgeTrackingInfo& tracking, SOET_Edge* edge);
// Moves an edge of a one-chain list that stands left of the edge before it back into the sorted part of the chain,
// after the edges that have its x.
void ael_relink_behind(SOET_EdgeTrackingInfo& tracking, SOET_Edge* edge);
void ael_reset(SOET_EdgeTrackingInfo& tracking);
// A new set of fingers for a one-chain list, taken from its edges in chain order, one every so many edges, as many as
// the list has room for spread over the whole chain: by the list itself, or by a walk that meets every edge in order
// anyway and counts them.
struct FingerTaking {
    uint32_t every;  // edges from one finger to the next
    uint32_t next;   // the edge met `next` edges after the chain's start is the next finger
    uint32_t count;
};
FingerTaking ael_start_taking_fingers(const SOET_EdgeTrackingInfo& tracking);
inline void ael_offer_finger(SOET_EdgeTrackingInfo& tracking, FingerTaking& taking, SOET_Edge* edge, uint32_t met) {
    if (met != taking.next || taking.count == kAelFingers) return;
    taking.next += taking.every;
    edge->finger = static_cast<uint16_t>(taking.count + 1);
    tracking.fingers[taking.count++] = edge;
}
void ael_finish_taking_fingers(SOET_EdgeTrackingInfo& tracking, const FingerTaking& taking);
// Every edge in its bucket, bucket 0 in order, and the count right: what the checked builds assert after each line.
bool ael_is_sorted(SOET_EdgeTrackingInfo& tracking);

// ---- Records -------------------------------------------------------------------------------------------------------

void give_back_active_levels(SO_Inst& instance, SOET_Edge* edge);
// Returns an edge's record to its pool (the right halves and entries live inside their parents).
void free_edge(SO_Inst& instance, SOET_Edge* edge);
// Tells the host that a display-list edge has ended.
void release_entry(SO_Inst& instance, const SOET_Edge* edge);
void batch_push(SOET_EdgeTrackingInfo& tracking, SOET_Edge* edge, uint8_t batch);
// Hands a vector edge over to the batch of its kind, or to the walk of the chain.
void track_vector_edge(SOET_EdgeTrackingInfo& tracking, SOET_Edge* edge, uint8_t batch);
// Records "Insufficient edges memory" and counts it.
void edges_exhausted(SO_Inst& instance);

// The base fields of a new edge made from a display-list entry.
void fill_base(SO_Inst& instance, SOET_Edge& edge, SOET_Kind kind, const VELK_EdgeEntry& entry,
               VELK_ScanlineEdgeList* start_list);

// ---- Loaders and updates of each kind ------------------------------------------------------------------------------

SOET_Edge* soet_load_vector_edge(SO_Inst& instance, VELK_EdgeEntry& entry, VELK_ScanlineEdgeList* start_list,
                                 SOET_Edge* hint, SOET_Kind kind, int32_t y);
SOET_Edge* soet_load_vector_parent_edge(SO_Inst& instance, VELK_EdgeEntry& entry, VELK_ScanlineEdgeList* start_list,
                                        SOET_Edge* hint, SOET_Kind kind, int32_t y);
SOET_Edge* soet_load_rectangle_edge(SO_Inst& instance, VELK_EdgeEntry& entry, VELK_ScanlineEdgeList* start_list,
                                    SOET_Edge* hint, int32_t y);
SOET_Edge* soet_load_bitmap_edge(SO_Inst& instance, VELK_EdgeEntry& entry, VELK_ScanlineEdgeList* start_list,
                                 SOET_Edge* hint, int32_t y);

// Advances one edge by several lines at once, for path conversion, which limits a jump to the edge's segment. False
// when the edge has ended; the caller takes it out of the active edge list.
bool soet_edge_skip_lines(SO_Inst& instance, SOET_Edge* edge, int32_t lines);

// While a list is converted to a path: makes sure that the `count` lines from `line` on are tracked. False when an
// event line cannot be had (recorded; the conversion then fails).
bool soet_marker_push_span(SO_Inst& instance, int32_t line, int32_t count);

// Advances the tracked vector edges of a one-chain list a line, walking the chain in order.
void advance_walked_vector_edges(SO_Inst& instance);

bool soet_batch_update_gdi_0(SO_Inst* instance, SOET_BatchList* list);
bool soet_batch_update_gdi_90(SO_Inst* instance, SOET_BatchList* list);
bool soet_batch_update_gdi_180(SO_Inst* instance, SOET_BatchList* list);
bool soet_batch_update_gdi_270(SO_Inst* instance, SOET_BatchList* list);
bool soet_batch_update_wendral(SO_Inst* instance, SOET_BatchList* list);
bool soet_batch_update_vector_initial(SO_Inst* instance, SOET_BatchList* list);
bool soet_batch_update_tl_0(SO_Inst* instance, SOET_BatchList* list);
bool soet_batch_update_tl_90(SO_Inst* instance, SOET_BatchList* list);
bool soet_batch_update_tl_180(SO_Inst* instance, SOET_BatchList* list);
bool soet_batch_update_tl_270(SO_Inst* instance, SOET_BatchList* list);
bool soet_batch_update_ps(SO_Inst* instance, SOET_BatchList* list);
bool soet_batch_update_vector_parent_initial(SO_Inst* instance, SOET_BatchList* list);
bool soet_batch_update_rectangle(SO_Inst* instance, SOET_BatchList* list);
bool soet_batch_update_bitmap_edge(SO_Inst* instance, SOET_BatchList* list);

// The crossings of one mask row: the columns where a bit differs from the one before it (a clear bit before the
// row), and the row's end when its last bit is set. Returns how many it wrote.
int32_t SOET_get_bitmap_crossings(const uint8_t* row, int32_t* out, int32_t width, bool mirror, int32_t byte_count);
// The crossings of the clear bits from those of the set bits, for masks whose clear bits paint. `first` has room for
// one entry before it and two after the count; it may move.
int32_t invert_crossings(int32_t*& first, int32_t count, int32_t width);

}  // namespace velk

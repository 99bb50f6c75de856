// Vector edges: polylines of (dy, dx) steps, tracked one pixel column a line by an exact integer stepper.
#include <algorithm>
#include <type_traits>

#include "display_list/segment_codec.h"
#include "renderer/core/edge_tracking.h"
#include "renderer/core/vector_tracker.h"

using namespace velk;

namespace {

using segments::Direction;

// Any code, by the table of forms.
template <Direction D>
SegmentRead read_any_number(const uint8_t*& cursor, const uint8_t* end, bool is_dx, int32_t& value) {
    using namespace segments;
    constexpr bool forward = D == Direction::forward;
    if (cursor == end || *cursor == kEnd) return SegmentRead::end;
    const uint8_t form = kFormOfTagByte<D>[*cursor];
    if (form == kNoForm) return SegmentRead::invalid;
    const FormLayout& f = kForms[form];
    if (end && (forward ? end - cursor < f.bytes : cursor - end < f.bytes)) return SegmentRead::invalid;
    // Codes are little-endian whichever way they are read; backwards the byte met first is the highest.
    uint32_t code = 0;
    for (int i = 0; i < f.bytes; ++i) {
        code |= uint32_t{forward ? cursor[i] : *(cursor - i)} << (8 * (forward ? i : f.bytes - 1 - i));
    }
    const uint32_t field = (forward ? code >> f.tag_bits : code) & ((1u << f.value_bits) - 1);
    auto v = static_cast<int32_t>(field);
    // dy is unsigned but in the one-byte form: traced masks step back up a line with dy = -1.
    if ((is_dx || form == 0) && (field >> (f.value_bits - 1))) v -= int32_t{1} << f.value_bits;
    value = f.times16 ? v * 16 : v;
    cursor = forward ? cursor + f.bytes : cursor - f.bytes;
    return SegmentRead::step;
}

// The one- and two-byte plain codes, which hold most steps, decoded in line; the others by the table. The end byte
// has the tag of neither. A one-byte code holds seven bits of two's complement for dy and dx alike, a two-byte code
// fourteen, unsigned for dy.
template <Direction D>
SegmentRead read_number(const uint8_t*& cursor, const uint8_t* end, bool is_dx, int32_t& value) {
    if (cursor != end) {
        const uint8_t first = *cursor;
        if constexpr (D == Direction::forward) {
            if (first & 1) {
                value = static_cast<int8_t>(first) >> 1;
                cursor += 1;
                return SegmentRead::step;
            }
            if ((first & 3) == 2 && (!end || end - cursor >= 2)) {
                const auto code = static_cast<uint16_t>(first | cursor[1] << 8);
                value = is_dx ? static_cast<int16_t>(code) >> 2 : code >> 2;
                cursor += 2;
                return SegmentRead::step;
            }
        } else {
            if (first & 0x80) {
                value = static_cast<int8_t>(static_cast<uint8_t>(first << 1)) >> 1;
                cursor -= 1;
                return SegmentRead::step;
            }
            if ((first >> 6) == 1 && (!end || cursor - end >= 2)) {
                const auto code = static_cast<uint16_t>(first << 8 | cursor[-1]);
                value = is_dx ? static_cast<int16_t>(code << 2) >> 2 : code & 0x3FFF;
                cursor -= 2;
                return SegmentRead::step;
            }
        }
    }
    return read_any_number<D>(cursor, end, is_dx, value);
}

template <Direction D>
SegmentRead read_pair_in(SOET_VectorEdge& edge, int32_t& dy, int32_t& dx) {
    SegmentRead result = read_number<D>(edge.seg_cursor, edge.seg_end, false, dy);
    if (result != SegmentRead::step) return result;
    result = read_number<D>(edge.seg_cursor, edge.seg_end, true, dx);
    // A pair whose dx is cut off by the end has dx 0; the next read ends the edge.
    if (result == SegmentRead::end) {
        dx = 0;
        return SegmentRead::step;
    }
    return result;
}

}  // namespace

namespace velk {

SegmentRead read_pair(SO_Inst& instance, SOET_VectorEdge& edge, int32_t& dy, int32_t& dx) {
    const SegmentRead result = edge.reversed ? read_pair_in<Direction::backward>(edge, dy, dx)
                                             : read_pair_in<Direction::forward>(edge, dy, dx);
    if (result == SegmentRead::step) return result;
    edge.ended = true;
    if (result == SegmentRead::invalid) {
        GER_error_set(instance.errors, GER_LEVEL_ERROR, GER_CLASS_INVALID, 1302, "Invalid edge segment data");
        ++tracking(instance).error_count;
    }
    return result;
}

}  // namespace velk

namespace {

// Takes the edge out of its list's place `link`, the AEL and the pool, telling the host.
void end_vector_edge(SO_Inst& instance, SOET_Edge* edge) {
    so_ael_unlink(tracking(instance), edge);
    release_entry(instance, edge);
    free_edge(instance, edge);
}

void fetch_batch_ahead(const SOET_Edge* edge) {
    const SOET_Edge* following = edge->batch_next;
    if (!following) return;
    __builtin_prefetch(following->batch_next);
    __builtin_prefetch(following->previous);
    __builtin_prefetch(following->next);
}

// Most edges of a list with a bucket a column step along their segment and move from one column's bucket to
// another's, both of them buckets of their own column: that move is taken straight from the two x, with the buckets
// held for the whole list, and every other move is left to so_ael_move. An edge can end only as it takes up a new
// segment.
template <SOET_Kind K, bool kLong>
bool update_vector_list(SO_Inst* instance, SOET_BatchList* list) {
    bool changed = false;
    const AelBuckets buckets(tracking(*instance));
    SOET_Edge** link = &list->first;
    while (SOET_Edge* edge = *link) {
        // A batch list's order is no more the order of the records in memory than the walk's: a long list asks for
        // the edge after the next one, and for the next one's neighbours, which its move relinks.
        if constexpr (kLong) fetch_batch_ahead(edge);
        auto& vector = *reinterpret_cast<SOET_VectorEdge*>(edge);
        const int32_t old_x = edge->x;
        if (vector.rows_left > 0) {
            tracker_step(vector);
        } else {
            tracker_transition<VectorRule<K>>(*instance, vector, vector.y_offset);
            if (vector.ended) {
                *link = edge->batch_next;
                --list->count;
                end_vector_edge(*instance, edge);
                changed = true;
                continue;
            }
        }
        const int32_t x = edge->x;
        if (x != old_x) {
            if (buckets.own_column(x) && buckets.own_column(old_x)) {
                buckets.move(edge, AelBuckets::column_bucket(old_x), AelBuckets::column_bucket(x));
                changed = true;
            } else if (so_ael_move(*instance, edge, old_x)) {
                changed = true;
            }
        }
        link = &edge->batch_next;
    }
    if (changed) instance->span_changed = true;
    return true;
}

template <SOET_Kind K>
bool update_vector_list(SO_Inst* instance, SOET_BatchList* list) {
    return tracking(*instance).fetch_ahead ? update_vector_list<K, true>(instance, list)
                                           : update_vector_list<K, false>(instance, list);
}

template <SOET_Kind K>
bool fast_track(SO_Inst& instance, SOET_VectorEdge& edge, int32_t y) {
    // The edge's start, seen from line y's top.
    const int64_t offset = int64_t{edge.y_offset} - 16 * (int64_t{y} - instance.current_line);
    tracker_transition<VectorRule<K>>(instance, edge, offset);
    return !edge.ended;
}

bool fast_track_kind(SO_Inst& instance, SOET_VectorEdge& edge, SOET_Kind kind, int32_t y) {
    switch (kind) {
        case SOET_Kind::gdi_0: return fast_track<SOET_Kind::gdi_0>(instance, edge, y);
        case SOET_Kind::gdi_90: return fast_track<SOET_Kind::gdi_90>(instance, edge, y);
        case SOET_Kind::gdi_180: return fast_track<SOET_Kind::gdi_180>(instance, edge, y);
        case SOET_Kind::gdi_270: return fast_track<SOET_Kind::gdi_270>(instance, edge, y);
        default: return fast_track<SOET_Kind::wendral>(instance, edge, y);
    }
}

void transition_kind(SO_Inst& instance, SOET_VectorEdge& edge, SOET_Kind kind, int64_t c) {
    switch (kind) {
        case SOET_Kind::gdi_0: return tracker_transition<VectorRule<SOET_Kind::gdi_0>>(instance, edge, c);
        case SOET_Kind::gdi_90: return tracker_transition<VectorRule<SOET_Kind::gdi_90>>(instance, edge, c);
        case SOET_Kind::gdi_180: return tracker_transition<VectorRule<SOET_Kind::gdi_180>>(instance, edge, c);
        case SOET_Kind::gdi_270: return tracker_transition<VectorRule<SOET_Kind::gdi_270>>(instance, edge, c);
        default: return tracker_transition<VectorRule<SOET_Kind::wendral>>(instance, edge, c);
    }
}

void first_transition(SO_Inst& instance, SOET_VectorEdge& edge, SOET_Kind kind) {
    transition_kind(instance, edge, kind, edge.y_offset);
}

bool is_vector(SOET_Kind kind) {
    switch (kind) {
        case SOET_Kind::gdi_0:
        case SOET_Kind::gdi_90:
        case SOET_Kind::gdi_180:
        case SOET_Kind::gdi_270:
        case SOET_Kind::wendral: return true;
        default: return false;
    }
}

uint8_t tracked_batch(SOET_Kind kind) {
    switch (kind) {
        case SOET_Kind::gdi_0: return kBatchGdi0;
        case SOET_Kind::gdi_90: return kBatchGdi90;
        case SOET_Kind::gdi_180: return kBatchGdi180;
        case SOET_Kind::gdi_270: return kBatchGdi270;
        default: return kBatchWendral;
    }
}

bool row_bottom(SOET_Kind kind) {
    return kind == SOET_Kind::gdi_180 || kind == SOET_Kind::gdi_270;
}

// Path conversion tracks the last line of the segment an edge has just taken up, and the two after it.
void mark_segment_end(SO_Inst& instance, const SOET_VectorEdge& edge, int32_t line) {
    if (tracking(instance).path_conversion) soet_marker_push_span(instance, line + edge.rows_left, 3);
}

}  // namespace

namespace velk {

SOET_Edge* soet_load_vector_edge(SO_Inst& instance, VELK_EdgeEntry& entry, VELK_ScanlineEdgeList* start_list,
                                 SOET_Edge* hint, SOET_Kind kind, int32_t y) {
    SOET_EdgeTrackingInfo& t = tracking(instance);
    int32_t start_x = entry.key;
    if (kind == SOET_Kind::wendral && t.path_conversion) {
        // Path conversion follows the outline of the pixels painted, which a centre-sampled edge gives.
        kind = SOET_Kind::gdi_0;
        start_x -= 7;
    }
    auto* edge = pool_take(instance, instance.edges->vector_edges);
    if (!edge) {
        edges_exhausted(instance);
        return hint;
    }
    fill_base(instance, edge->base, kind, entry, start_list);
    // Every vector kind counts and moves no balance.
    const VELK_ObjectLevel* lone =
        !edge->base.clip && entry.levels && !entry.levels->next ? as_object_level(entry.levels) : nullptr;
    edge->base.lone_step = lone ? lone_step_of(lone->winding, edge->base.direction) : 0;
    edge->base.x = vector_start_pixel(kind, start_x);
    if (kind == SOET_Kind::gdi_0 && start_x != entry.key) edge->base.x = (entry.key + 8) >> 4;
    edge->anchor_x = start_x;
    edge->seg_dy = 0;
    edge->y_offset = static_cast<int8_t>(entry.subpixel_y);
    edge->rows_left = 0;
    edge->ended = false;
    edge->last_dx = 0;
    edge->reversed = entry.segments.reversed != 0;
    edge->seg_cursor = entry.segments.data;
    const uint32_t length = entry.segments.length;
    edge->seg_end = length == 0 || !edge->seg_cursor
                        ? nullptr
                        : (edge->reversed ? edge->seg_cursor - length : edge->seg_cursor + length);
    uint8_t batch = tracked_batch(kind);
    if (!edge->seg_cursor) {
        edge->ended = true;
    } else if (instance.current_line != y) {
        fast_track_kind(instance, *edge, kind, y);
    } else if (!row_bottom(kind) && entry.subpixel_y != 0) {
        // It misses this line's sample; its first crossing is on the next line.
        edge->y_offset = static_cast<int8_t>(entry.subpixel_y - 16);
        edge->base.skip = true;
        batch = kBatchVectorInitial;
    } else {
        first_transition(instance, *edge, kind);
    }
    if (edge->ended) {
        pool_give(instance.edges->vector_edges, edge);
        return hint;
    }
    if (batch != kBatchVectorInitial) {
        mark_segment_end(instance, *edge, y);
        track_vector_edge(t, &edge->base, batch);
    } else {
        batch_push(t, &edge->base, batch);
    }
    // The edge loaded before it from this start list is a place to walk from when it lies strictly left: the walk
    // then ends where one from the list's head would, before any edges that already have this x.
    const bool usable = hint && is_vector(hint->kind) && hint->x < edge->base.x;
    so_ael_insert(t, &edge->base, usable ? hint : nullptr);
    return &edge->base;
}

bool soet_edge_skip_lines(SO_Inst& instance, SOET_Edge* edge, int32_t lines) {
    edge->skip = false;
    if (is_vector(edge->kind)) {
        auto& vector = *reinterpret_cast<SOET_VectorEdge*>(edge);
        if (lines == 1 || vector.seg_dy == 0) {
            // An edge that has no segment yet takes its first transition straight to the line.
            if (vector.seg_dy != 0 && vector.rows_left > 0) {
                tracker_step(vector);
                return true;
            }
            transition_kind(instance, vector, edge->kind, int64_t{vector.y_offset} - 16 * (int64_t{lines} - 1));
            if (vector.ended) return false;
            mark_segment_end(instance, vector, instance.current_line + lines);
            return true;
        }
        tracker_jump(vector, lines);
        vector.rows_left -= lines;
        return true;
    }
    if (edge->kind == SOET_Kind::rectangle_left || edge->kind == SOET_Kind::rectangle_right) {
        const bool left = edge->kind == SOET_Kind::rectangle_left;
        auto* pair = reinterpret_cast<SOET_RectanglePair*>(
            left ? reinterpret_cast<char*>(edge) : reinterpret_cast<char*>(edge) - offsetof(SOET_RectanglePair, right));
        int32_t& rows = left ? pair->rows_left : pair->right_rows_left;
        rows -= lines;
        return rows >= 0;
    }
    return lines != 1;
}

bool soet_batch_update_gdi_0(SO_Inst* instance, SOET_BatchList* list) {
    return update_vector_list<SOET_Kind::gdi_0>(instance, list);
}
bool soet_batch_update_gdi_90(SO_Inst* instance, SOET_BatchList* list) {
    return update_vector_list<SOET_Kind::gdi_90>(instance, list);
}
bool soet_batch_update_gdi_180(SO_Inst* instance, SOET_BatchList* list) {
    return update_vector_list<SOET_Kind::gdi_180>(instance, list);
}
bool soet_batch_update_gdi_270(SO_Inst* instance, SOET_BatchList* list) {
    return update_vector_list<SOET_Kind::gdi_270>(instance, list);
}
bool soet_batch_update_wendral(SO_Inst* instance, SOET_BatchList* list) {
    return update_vector_list<SOET_Kind::wendral>(instance, list);
}

namespace {

// Whether an edge that kept its place in the chain may still have changed what span processing sees: the rule of a
// move, with the x that its neighbours stood at before the line.
bool order_may_change(const GGO_IntBox& band, int32_t x, int32_t old_x, int32_t old_previous_x, int32_t old_next_x) {
    if (x == old_x) return false;
    if (x > old_x) return old_x == old_previous_x || (old_x < band.x0 && band.x0 <= x);
    return old_x == old_next_x || (x < band.x1 && band.x1 <= old_x);
}

struct NoLookAhead {};

// The chain is sorted before the line, and every edge left of the one being advanced has been advanced and stands
// sorted, so that a move is an insertion into the sorted part behind it, passing records just visited, and no edge
// is met twice. An edge left behind by one that moved right is met in turn and sorted behind it then. Edges that
// meet in one column keep the order they stood in, where moves in batch order would leave them in the order of the
// moves: winding and clip states add up in any order, and a column's crossings bound no span between them.
//
// The sorted part ends with the greatest x it holds, the edge before the one met, so that x is kept at hand rather
// than read through the chain; and once the line is known to have changed, the rule for an edge that keeps its place
// is not asked again. A long list also hands on its look-ahead and takes the fingers for insertions.
//
// The walk is a pass of its own after the line, though span processing has just met every edge in the same order.
// Advancing each edge as span processing passes it, or every few dozen edges, meets each record once a line and
// misses the first-level cache a fifth less often, yet costs as many instructions and takes longer: the records of
// this pass arrive through the look-ahead in time, and a tight loop of steps that do not depend on each other runs
// faster than the same steps among span processing's branches.
template <bool kLong>
void walk_chain(SO_Inst& instance, SOET_EdgeTrackingInfo& t) {
    bool changed = false;
    int32_t sorted_x = INT32_MIN;        // the x of the last edge of the sorted part
    int32_t old_previous_x = INT32_MIN;  // where the edge met before stood before the line
    // A long list: the look-ahead for the next line, and the fingers being taken. A short one sets neither up, since
    // most of a small object's lines walk a handful of edges and the ring's set-up would cost as much as two steps.
    [[maybe_unused]] std::conditional_t<kLong, AheadRing, NoLookAhead> ahead;
    [[maybe_unused]] FingerTaking fingers = kLong ? ael_start_taking_fingers(t) : FingerTaking{};
    for (SOET_Edge* edge = t.ael->buckets[0]; edge != &t.tail_sentinel;) {
        SOET_Edge* const next = edge->next;
        if constexpr (kLong) {
            if (const SOET_Edge* later = edge->ahead) {
                fetch_walked_fields(later);
                __builtin_prefetch(reinterpret_cast<const char*>(later) + offsetof(SOET_VectorEdge, dda_int));
            }
        }
        const int32_t old_x = edge->x;
        if (walked_batch(edge->batch)) {
            auto& vector = *reinterpret_cast<SOET_VectorEdge*>(edge);
            if (vector.rows_left > 0) {
                tracker_step(vector);
            } else {
                first_transition(instance, vector, edge->kind);
                if (vector.ended) {
                    --t.walked_vectors;
                    end_vector_edge(instance, edge);
                    changed = true;
                    old_previous_x = old_x;
                    edge = next;
                    continue;
                }
            }
        }
        const int32_t x = edge->x;
        if (x < sorted_x) {
            ael_relink_behind(t, edge);
            changed = true;
        } else {
            sorted_x = x;
            if (!changed) changed = order_may_change(instance.band, x, old_x, old_previous_x, next->x);
        }
        if constexpr (kLong) {
            ael_offer_finger(t, fingers, edge, ahead.turns());
            ahead.meet(edge);
        }
        old_previous_x = old_x;
        edge = next;
    }
    if constexpr (kLong) ael_finish_taking_fingers(t, fingers);
    if (changed) instance.span_changed = true;
}

}  // namespace

void advance_walked_vector_edges(SO_Inst& instance) {
    SOET_EdgeTrackingInfo& t = tracking(instance);
    t.fetch_ahead = t.ael->edge_count >= kLongList;
    if (t.fetch_ahead) {
        walk_chain<true>(instance, t);
    } else {
        walk_chain<false>(instance, t);
    }
}

bool soet_batch_update_vector_initial(SO_Inst* instance, SOET_BatchList* list) {
    SOET_EdgeTrackingInfo& t = tracking(*instance);
    SOET_Edge* edge = list->first;
    list->first = nullptr;
    list->count = 0;
    while (edge) {
        SOET_Edge* next = edge->batch_next;
        auto& vector = *reinterpret_cast<SOET_VectorEdge*>(edge);
        const int32_t old_x = edge->x;
        edge->skip = false;
        if (vector.rows_left > 0) {
            tracker_step(vector);
        } else {
            first_transition(*instance, vector, edge->kind);
        }
        if (vector.ended) {
            end_vector_edge(*instance, edge);
        } else {
            track_vector_edge(t, edge, tracked_batch(edge->kind));
            if (edge->x != old_x) so_ael_move(*instance, edge, old_x);
        }
        edge = next;
    }
    instance->span_changed = true;
    return true;
}

}  // namespace velk

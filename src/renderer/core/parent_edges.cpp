// Vector-parent edges: on every line, the run of pixels that a polyline touches within the line's band, bounded by
// the parent's two entries. Thin lines (the tl kinds) paint that run whatever the fill rule; outlines (ps) keep
// their winding and cover the run through the balance of counter edges.
#include "display_list/display_list.h"
#include "renderer/core/edge_tracking.h"
#include "renderer/core/vector_tracker.h"

namespace velk {

namespace {

// How a point widens a line's run [L, R): a point on a pixel boundary k * 16 adds no pixel of its own (boundary),
// adds pixel k (floor), or adds pixel k - 1 (ceiling).
enum class Contribution { boundary, floor, ceiling };

struct ParentRuleValues {
    Contribution top;
    Contribution vertex;
    Contribution bottom;
    Contribution anchor_top;   // the top point when it is taken from anchor_x
    bool anchor_when_aligned;  // the top comes from anchor_x also when the segment starts on the band's top line
    bool closed_bottom;        // the band is 16r < y <= 16r + 16 rather than 16r <= y < 16r + 16
    int32_t nudge;             // added to dx at 45 degrees, so that a corner is not met exactly
    bool nudge_when_falling;   // the nudge applies at dx = -dy rather than at dx = dy
};

template <SOET_Kind K>
struct ParentRule;
template <>
struct ParentRule<SOET_Kind::tl_0> {
    static constexpr ParentRuleValues v{
        Contribution::floor, Contribution::floor, Contribution::boundary, Contribution::floor, true, false, 1, false};
};
template <>
struct ParentRule<SOET_Kind::tl_90> {
    static constexpr ParentRuleValues v{Contribution::ceiling,
                                        Contribution::ceiling,
                                        Contribution::boundary,
                                        Contribution::ceiling,
                                        true,
                                        false,
                                        1,
                                        true};
};
template <>
struct ParentRule<SOET_Kind::tl_180> {
    static constexpr ParentRuleValues v{Contribution::boundary,
                                        Contribution::ceiling,
                                        Contribution::ceiling,
                                        Contribution::ceiling,
                                        false,
                                        true,
                                        -1,
                                        false};
};
template <>
struct ParentRule<SOET_Kind::tl_270> {
    static constexpr ParentRuleValues v{Contribution::boundary,
                                        Contribution::floor,
                                        Contribution::floor,
                                        Contribution::boundary,
                                        false,
                                        true,
                                        -1,
                                        true};
};

// The parent's tracker has no rounding bias and always reads the bottom line of the band just computed.
struct ParentTracker {
    static constexpr VectorRuleValues v{true, 0, 0, 0, 0, 0};
};

struct Run {
    int32_t left = INT32_MAX;
    int32_t right = INT32_MIN;

    void widen(Contribution rule, int32_t floor, int32_t ceiling) {
        switch (rule) {
            case Contribution::boundary:
                left = std::min(left, floor);
                right = std::max(right, ceiling);
                break;
            case Contribution::floor:
                left = std::min(left, floor);
                right = std::max(right, floor + 1);
                break;
            case Contribution::ceiling:
                left = std::min(left, ceiling - 1);
                right = std::max(right, ceiling);
                break;
        }
    }
    void widen_point(Contribution rule, int32_t v) { widen(rule, v >> 4, (v + 15) >> 4); }
    void widen_tracker(Contribution rule, const SOET_VectorEdge& edge) {
        const int32_t floor = edge.dda_int;
        const bool exact = edge.dda_err == 0 && edge.dda_frac == 0;
        widen(rule, floor, exact ? floor : floor + 1);
    }
};

template <class Rule>
int32_t nudged(int32_t dy, int32_t dx) {
    constexpr ParentRuleValues r = Rule::v;
    return (r.nudge_when_falling ? dx == -dy : dx == dy) ? dx + r.nudge : dx;
}

template <class Rule>
void setup(SOET_VectorEdge& edge, int32_t dy, int32_t dx, int64_t t) {
    tracker_setup<ParentTracker>(edge, dy, nudged<Rule>(dy, dx), t);
}

SOET_ParentEdge& parent_of(SOET_Edge* edge) {
    return *reinterpret_cast<SOET_ParentEdge*>(edge);
}

void remove_parent(SO_Inst& instance, SOET_ParentEdge& parent) {
    SOET_EdgeTrackingInfo& t = tracking(instance);
    so_ael_unlink(t, &parent.right);
    release_entry(instance, &parent.right);
    give_back_active_levels(instance, &parent.right);
    so_ael_unlink(t, &parent.left.base);
    release_entry(instance, &parent.left.base);
    free_edge(instance, &parent.left.base);
}

// Computes the next line's run and stores it in the two entries. False when the parent is to be removed.
template <class Rule>
bool next_row(SO_Inst& instance, SOET_ParentEdge& parent, bool& changed) {
    constexpr ParentRuleValues r = Rule::v;
    SOET_VectorEdge& edge = parent.left;
    // The tracker writes the left entry's x as it goes; the entry is moved from where the list holds it.
    const int32_t old_left = edge.base.x;
    const int32_t old_right = parent.right.x;
    Run run;
    if (edge.rows_left > 0) {
        // The segment spans the whole band.
        run.widen_tracker(r.top, edge);
        tracker_step(edge);
        run.widen_tracker(r.bottom, edge);
    } else if (edge.ended) {
        return false;
    } else {
        if (edge.seg_dy == 0 || (r.anchor_when_aligned && edge.y_offset == 0)) {
            run.widen_point(r.anchor_top, edge.anchor_x);
        } else {
            run.widen_tracker(r.top, edge);
        }
        int32_t c = edge.y_offset;
        int32_t dy = 0, dx = 0, pending_dx = 0;
        bool last_point = false;
        while (r.closed_bottom ? c <= 16 : c < 16) {
            edge.y_offset = static_cast<int8_t>(c);
            edge.anchor_x += pending_dx;
            run.widen_point(r.vertex, edge.anchor_x);
            if (read_pair(instance, edge, dy, dx) != SegmentRead::step) {
                // The vertex just added is the polyline's last point.
                edge.rows_left = -1;
                last_point = true;
                break;
            }
            c += dy;
            pending_dx = dx;
        }
        if (!last_point) {
            edge.rows_left = c >> 4;
            setup<Rule>(edge, dy, dx, edge.y_offset);
            edge.anchor_x += dx;
            int32_t rest = c - 16 * edge.rows_left;
            if (r.closed_bottom && rest == 0) {
                --edge.rows_left;
                rest = 16;
            }
            edge.y_offset = static_cast<int8_t>(rest);
            --edge.rows_left;
            run.widen_tracker(r.bottom, edge);
        }
    }
    // One entry is stored and moved before the other, so that each move compares with neighbours in order.
    edge.base.x = run.left;
    if (run.left != old_left && so_ael_move(instance, &edge.base, old_left)) changed = true;
    parent.right.x = run.right;
    if (run.right != old_right && so_ael_move(instance, &parent.right, old_right)) changed = true;
    return true;
}

template <class Rule>
bool update_parents(SO_Inst* instance, SOET_BatchList* list) {
    bool changed = false;
    SOET_Edge** link = &list->first;
    while (SOET_Edge* edge = *link) {
        SOET_ParentEdge& parent = parent_of(edge);
        if (!next_row<Rule>(*instance, parent, changed)) {
            *link = edge->batch_next;
            --list->count;
            remove_parent(*instance, parent);
            changed = true;
            continue;
        }
        link = &edge->batch_next;
    }
    if (changed) instance->span_changed = true;
    return true;
}

// Brings a parent loaded on start line S (the current line) to line y, as the row procedure would have left it
// after computing y. False when its data ends first.
template <class Rule>
bool fast_track(SO_Inst& instance, SOET_ParentEdge& parent, int32_t y, uint8_t subpixel_y) {
    constexpr ParentRuleValues r = Rule::v;
    SOET_VectorEdge& edge = parent.left;
    edge.base.skip = false;
    // The first point, seen from the top line of line y's band.
    int64_t c = 16 - (16 * (int64_t{y} - instance.current_line) - subpixel_y);
    int64_t s = c;
    int32_t dy = 0, dx = 0, pending_dx = 0;
    const int64_t limit = r.closed_bottom ? 16 : 15;
    while (c <= limit) {
        edge.anchor_x += pending_dx;
        if (read_pair(instance, edge, dy, dx) != SegmentRead::step) return false;
        s = c;
        c += dy;
        pending_dx = dx;
    }
    int64_t rows = c >> 4;
    if (r.closed_bottom && (c & 15) == 0) --rows;
    int64_t j = s >> 4;
    int64_t t = s & 15;
    if (r.closed_bottom && t == 0) {
        t = 16;
        --j;
    }
    setup<Rule>(edge, dy, dx, t);
    edge.anchor_x += dx;
    edge.y_offset = static_cast<int8_t>(r.closed_bottom && (c & 15) == 0 ? 16 : c & 15);
    tracker_jump(edge, static_cast<int32_t>(-j));
    edge.rows_left = static_cast<int32_t>(rows) - 1;
    return true;
}

bool fast_track_kind(SO_Inst& instance, SOET_ParentEdge& parent, SOET_Kind kind, int32_t y, uint8_t subpixel_y) {
    switch (kind) {
        case SOET_Kind::tl_90: return fast_track<ParentRule<SOET_Kind::tl_90>>(instance, parent, y, subpixel_y);
        case SOET_Kind::tl_180: return fast_track<ParentRule<SOET_Kind::tl_180>>(instance, parent, y, subpixel_y);
        case SOET_Kind::tl_270: return fast_track<ParentRule<SOET_Kind::tl_270>>(instance, parent, y, subpixel_y);
        default: return fast_track<ParentRule<SOET_Kind::tl_0>>(instance, parent, y, subpixel_y);
    }
}

// Splits a parent into its two entries, computes its first row, and hands it to its kind's list.
void split(SO_Inst& instance, SOET_ParentEdge& parent, bool& changed) {
    SOET_EdgeTrackingInfo& t = tracking(instance);
    SOET_Edge& left = parent.left.base;
    SOET_Edge& right = parent.right;
    right = left;
    right.cached = nullptr;
    right.span_ordinal = 0;  // never walked
    right.span_note = 0;
    right.batch_next = nullptr;
    right.batch = kBatchNone;
    right.saved = nullptr;
    right.entry = nullptr;
    if (!instance.display_list->group_structured) right.owner = nullptr;
    so_ael_insert(t, &right, &left);
    left.clip = left.skip = false;
    right.clip = right.skip = false;
    const SOET_Kind kind = left.kind;
    uint8_t batch = kBatchPs;
    bool keep = true;
    switch (kind) {
        case SOET_Kind::ps_parent:
            left.kind = SOET_Kind::ps_left;
            right.kind = SOET_Kind::ps_right;
            right.direction = left.direction ^ 1;
            keep = next_row<ParentRule<SOET_Kind::tl_0>>(instance, parent, changed);
            break;
        default:
            left.direction = 1;
            right.direction = 0;
            switch (kind) {
                case SOET_Kind::tl_90:
                    batch = kBatchTl0 + 1;
                    keep = next_row<ParentRule<SOET_Kind::tl_90>>(instance, parent, changed);
                    break;
                case SOET_Kind::tl_180:
                    batch = kBatchTl0 + 2;
                    keep = next_row<ParentRule<SOET_Kind::tl_180>>(instance, parent, changed);
                    break;
                case SOET_Kind::tl_270:
                    batch = kBatchTl0 + 3;
                    keep = next_row<ParentRule<SOET_Kind::tl_270>>(instance, parent, changed);
                    break;
                default:
                    batch = kBatchTl0;
                    keep = next_row<ParentRule<SOET_Kind::tl_0>>(instance, parent, changed);
                    break;
            }
    }
    if (!keep) {
        remove_parent(instance, parent);
        return;
    }
    batch_push(t, &left, batch);
}

}  // namespace

SOET_Edge* soet_load_vector_parent_edge(SO_Inst& instance, VELK_EdgeEntry& entry, VELK_ScanlineEdgeList* start_list,
                                        SOET_Edge* hint, SOET_Kind kind, int32_t y) {
    SOET_EdgeTrackingInfo& t = tracking(instance);
    auto* parent = pool_take(instance, instance.edges->parent_edges);
    if (!parent) {
        edges_exhausted(instance);
        return hint;
    }
    *parent = SOET_ParentEdge{};
    SOET_VectorEdge& edge = parent->left;
    fill_base(instance, edge.base, kind, entry, start_list);
    edge.base.clip = false;
    edge.base.skip = true;
    edge.base.x = entry.key >> 4;
    edge.anchor_x = entry.key;
    edge.y_offset = static_cast<int8_t>(entry.subpixel_y);
    edge.reversed = entry.segments.reversed != 0;
    edge.seg_cursor = entry.segments.data;
    const uint32_t length = entry.segments.length;
    edge.seg_end = length == 0 || !edge.seg_cursor
                       ? nullptr
                       : (edge.reversed ? edge.seg_cursor - length : edge.seg_cursor + length);
    if (!edge.seg_cursor ||
        (instance.current_line != y && !fast_track_kind(instance, *parent, kind, y, entry.subpixel_y))) {
        pool_give(instance.edges->parent_edges, parent);
        return hint;
    }
    batch_push(t, &edge.base, kBatchParentInitial);
    so_ael_insert(t, &edge.base, nullptr);
    return &edge.base;
}

bool soet_batch_update_vector_parent_initial(SO_Inst* instance, SOET_BatchList* list) {
    SOET_Edge* edge = list->first;
    list->first = nullptr;
    list->count = 0;
    bool changed = false;
    while (edge) {
        SOET_Edge* next = edge->batch_next;
        split(*instance, parent_of(edge), changed);
        edge = next;
    }
    instance->span_changed = true;
    return true;
}

bool soet_batch_update_tl_0(SO_Inst* instance, SOET_BatchList* list) {
    return update_parents<ParentRule<SOET_Kind::tl_0>>(instance, list);
}
bool soet_batch_update_tl_90(SO_Inst* instance, SOET_BatchList* list) {
    return update_parents<ParentRule<SOET_Kind::tl_90>>(instance, list);
}
bool soet_batch_update_tl_180(SO_Inst* instance, SOET_BatchList* list) {
    return update_parents<ParentRule<SOET_Kind::tl_180>>(instance, list);
}
bool soet_batch_update_tl_270(SO_Inst* instance, SOET_BatchList* list) {
    return update_parents<ParentRule<SOET_Kind::tl_270>>(instance, list);
}
bool soet_batch_update_ps(SO_Inst* instance, SOET_BatchList* list) {
    return update_parents<ParentRule<SOET_Kind::tl_0>>(instance, list);
}

}  // namespace velk

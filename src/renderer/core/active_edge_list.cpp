#include <algorithm>

#include "renderer/core/edge_tracking.h"

namespace velk {

namespace {

bool is_sentinel(const SOET_EdgeTrackingInfo& t, const SOET_Edge* edge) {
    return edge == &t.head_sentinel || edge == &t.tail_sentinel;
}

// Link writes that would land in a sentinel are skipped: the sentinels end every bucket's chain.
void set_next(SOET_EdgeTrackingInfo& t, SOET_Edge* edge, SOET_Edge* next) {
    if (!is_sentinel(t, edge)) edge->next = next;
}
void set_previous(SOET_EdgeTrackingInfo& t, SOET_Edge* edge, SOET_Edge* previous) {
    if (!is_sentinel(t, edge)) edge->previous = previous;
}

void make_first(SOET_EdgeTrackingInfo& t, uint32_t bucket, SOET_Edge* edge) {
    SOET_Edge*& head = t.ael->buckets[bucket];
    t.first_occupied = std::min(t.first_occupied, bucket);
    edge->previous = &t.head_sentinel;
    edge->next = head;
    set_previous(t, head, edge);
    head = edge;
}

// Takes the edge out of its chain; the bucket's head follows when the edge was first.
void unlink_from(SOET_EdgeTrackingInfo& t, uint32_t bucket, SOET_Edge* edge) {
    SOET_Edge*& head = t.ael->buckets[bucket];
    if (head == edge) head = edge->next;
    set_next(t, edge->previous, edge->next);
    set_previous(t, edge->next, edge->previous);
}

void link_after(SOET_EdgeTrackingInfo& t, SOET_Edge* before, SOET_Edge* edge) {
    edge->previous = before;
    edge->next = before->next;
    set_previous(t, before->next, edge);
    before->next = edge;
}

// ---- Fingers ---------------------------------------------------------------------------------------------------
//
// A one-bucket index is one sorted chain, and an insertion walks it to the last edge left of the new one. Any edge of
// the chain left of the new x is as good a start as the head, since the chain is sorted: the walk ends at the same
// place. The fingers give such a start near the place, so that the walk stays short however many edges are active.

constexpr uint64_t kShortWalk = 32;

void take_fingers(SOET_EdgeTrackingInfo& t, SOET_Edge* first) {
    FingerTaking taking = ael_start_taking_fingers(t);
    uint32_t met = 0;
    for (SOET_Edge* edge = first; edge != &t.tail_sentinel && taking.count < kAelFingers; edge = edge->next) {
        ael_offer_finger(t, taking, edge, met++);
    }
    ael_finish_taking_fingers(t, taking);
}

// An edge of the chain strictly left of x to walk from: a finger when one serves, else the chain's first edge.
SOET_Edge* finger_before(const SOET_EdgeTrackingInfo& t, SOET_Edge* first, int32_t x) {
    if (!t.fingers_allowed || t.finger_count == 0) return first;
    // The fingers were in x order when taken; edges that moved since only make the search land less well.
    uint32_t low = 0, high = t.finger_count;
    while (low < high) {
        const uint32_t middle = (low + high) / 2;
        if (!t.fingers[middle] || t.fingers[middle]->x < x) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    for (uint32_t i = low; i-- > 0 && low - i <= 4;) {
        if (t.fingers[i] && t.fingers[i]->x < x) return t.fingers[i];
    }
    return first;
}

// An edge leaving the chain gives its slot to the edge before it when that holds none, else leaves it empty.
void drop_finger(SOET_EdgeTrackingInfo& t, SOET_Edge* edge) {
    const uint32_t slot = edge->finger;
    edge->finger = 0;
    if (slot == 0 || slot > t.finger_count || t.fingers[slot - 1] != edge) return;
    SOET_Edge* before = edge->previous;
    if (before != &t.head_sentinel && before->finger == 0) {
        before->finger = static_cast<uint16_t>(slot);
        t.fingers[slot - 1] = before;
    } else {
        t.fingers[slot - 1] = nullptr;
    }
}

// Long walks add up; when they have cost as much as one pass over the chain, a new set of fingers is taken.
void note_walk(SOET_EdgeTrackingInfo& t, SOET_Edge* first, uint64_t steps) {
    if (!t.fingers_allowed || steps <= kShortWalk) return;
    t.walk_debt += steps;
    if (t.walk_debt >= t.ael->edge_count) take_fingers(t, first);
}

}  // namespace

FingerTaking ael_start_taking_fingers(const SOET_EdgeTrackingInfo& t) {
    return {t.ael->edge_count / kAelFingers + 1, 0, 0};
}

void ael_finish_taking_fingers(SOET_EdgeTrackingInfo& t, const FingerTaking& taking) {
    t.finger_count = taking.count;
    t.walk_debt = 0;
}

void ael_reset(SOET_EdgeTrackingInfo& t) {
    SOET_AelIndex& index = *t.ael;
    std::fill_n(index.buckets, index.bucket_count, &t.tail_sentinel);
    index.edge_count = 0;
    t.first_occupied = std::min<uint32_t>(index.bucket_count, kAelLeftMargin);
    t.walked_vectors = 0;
    t.finger_count = 0;
    t.walk_debt = 0;
}

SOET_Edge* ael_first_from(SOET_EdgeTrackingInfo& t, uint32_t bucket) {
    const SOET_AelIndex& index = *t.ael;
    for (uint32_t b = bucket; b < index.bucket_count; ++b) {
        if (index.buckets[b] != &t.tail_sentinel) return index.buckets[b];
    }
    return nullptr;
}

SOET_Edge* ael_first_of_columns(SOET_EdgeTrackingInfo& t) {
    const SOET_AelIndex& index = *t.ael;
    uint32_t b = t.first_occupied;
    while (b < index.bucket_count && index.buckets[b] == &t.tail_sentinel) ++b;
    // The direct moves of a batch update may fill any bucket of the page's columns, but none left of them.
    t.first_occupied = std::min<uint32_t>(b, kAelLeftMargin);
    return b < index.bucket_count ? index.buckets[b] : nullptr;
}

void so_ael_insert(SOET_EdgeTrackingInfo& t, SOET_Edge* edge, SOET_Edge* hint) {
    SOET_AelIndex& index = *t.ael;
    const uint32_t bucket = ael_bucket(index, edge->x);
    ++index.edge_count;
    SOET_Edge* first = index.buckets[bucket];
    if (bucket != 0 || edge->x <= first->x) {
        make_first(t, bucket, edge);
        return;
    }
    // A finger strictly right of the hint lies further along the chain, and still strictly left of the new x, so the
    // walk from it ends where the one from the hint would: a start list's edges may lie far apart on the line.
    SOET_Edge* after = finger_before(t, first, edge->x);
    const bool hinted = hint && hint->x <= edge->x && (after == first || hint->x >= after->x);
    if (hinted) after = hint;
    uint64_t steps = 0;
    for (; after->next->x < edge->x; ++steps) after = after->next;
    link_after(t, after, edge);
    if (!hinted) note_walk(t, first, steps);
}

bool ael_move_within_bucket(SO_Inst& instance, SOET_Edge* edge, int32_t old_x, uint32_t new_bucket) {
    SOET_EdgeTrackingInfo& t = tracking(instance);
    const int32_t x = edge->x;
    SOET_Edge* previous = edge->previous;
    SOET_Edge* next = edge->next;
    if (x < previous->x) {
        // Behind the edges that already have the new x.
        unlink_from(t, new_bucket, edge);
        // The head sentinel's x is the least there is, so the walk stops on it at the latest.
        SOET_Edge* after = previous;
        while (after->x > x) after = after->previous;
        if (after == &t.head_sentinel) {
            make_first(t, new_bucket, edge);
        } else {
            link_after(t, after, edge);
        }
        return true;
    }
    if (x > next->x) {
        // Before the edges that already have the new x.
        unlink_from(t, new_bucket, edge);
        // The tail sentinel's x is the greatest there is, so the walk stops before it at the latest.
        SOET_Edge* before = next;
        while (before->next->x < x) before = before->next;
        link_after(t, before, edge);
        return true;
    }
    const GGO_IntBox& band = instance.band;
    if (x > old_x) return old_x == previous->x || (old_x < band.x0 && band.x0 <= x);
    return old_x == next->x || (x < band.x1 && band.x1 <= old_x);
}

void ael_move_into_sorted_bucket(SOET_EdgeTrackingInfo& t, SOET_Edge* edge, uint32_t from) {
    unlink_from(t, from, edge);
    const int32_t x = edge->x;
    SOET_Edge* const first = t.ael->buckets[0];
    // Every other bucket lies right of bucket 0, so the edge has moved left: behind the edges that have its x. The
    // tail sentinel's x is the greatest there is, so the walk stops before it at the latest.
    if (x < first->x) return make_first(t, 0, edge);
    SOET_Edge* after = first;
    while (after->next->x <= x) after = after->next;
    link_after(t, after, edge);
}

void ael_relink_behind(SOET_EdgeTrackingInfo& t, SOET_Edge* edge) {
    // The edge before it is a real one, since the head sentinel's x is the least there is, and lies right of it; the
    // edge after it may be the tail sentinel, whose links are never written.
    const int32_t x = edge->x;
    SOET_Edge* const previous = edge->previous;
    SOET_Edge* const next = edge->next;
    previous->next = next;
    if (next != &t.tail_sentinel) next->previous = previous;
    // The walk stops on the head sentinel at the latest.
    SOET_Edge* after = previous->previous;
    while (after->x > x) after = after->previous;
    SOET_Edge*& first = t.ael->buckets[0];
    SOET_Edge* const before = after == &t.head_sentinel ? first : after->next;
    if (after == &t.head_sentinel) {
        first = edge;
    } else {
        after->next = edge;
    }
    edge->previous = after;
    edge->next = before;
    before->previous = edge;
}

bool ael_is_sorted(SOET_EdgeTrackingInfo& t) {
    uint32_t count = 0;
    const SOET_AelIndex& index = *t.ael;
    for (uint32_t b = 0; b < index.bucket_count; ++b) {
        for (SOET_Edge* edge = index.buckets[b]; edge != &t.tail_sentinel; edge = edge->next) {
            ++count;
            if (ael_bucket(index, edge->x) != b) return false;
            // Only bucket 0 keeps an order; the others hold one x, or any x beyond the page.
            if (b == 0 && edge->next != &t.tail_sentinel && edge->next->x < edge->x) return false;
        }
    }
    return count == index.edge_count;
}

void so_ael_unlink(SOET_EdgeTrackingInfo& t, SOET_Edge* edge) {
    if (t.fingers_allowed) drop_finger(t, edge);
    unlink_from(t, ael_bucket(*t.ael, edge->x), edge);
    --t.ael->edge_count;
}

}  // namespace velk

/*
 * Merges the start lists of several chains into one sequence ordered by line and turns their
 * entries into tracked edges. A doubly linked pending list, sorted by line, holds the next list
 * from the chains; taking its head puts that list's successor in its place. The result is merged
 * with the generated chain, and SOET_load_active_edges consumes it up to the line asked for. The
 * state lives in the instance's tracking info, where `current` is the list handed out last, which
 * stays there between calls until it is loaded.
 */
#include <cstdlib>

#include "display_list/display_list.h"
#include "renderer/core/edge_tracking.h"

using namespace velk;

namespace {

int32_t line_of(const VELK_ScanlineEdgeList* list) {
    return list->key;
}

// `before` must be in the pending list and `list` must not be. The old neighbour is relinked
// before `before->pending_previous` is overwritten, as it is reached through that pointer.
void link_before(SOET_EdgeTrackingInfo& t, VELK_ScanlineEdgeList* before, VELK_ScanlineEdgeList* list) {
    list->pending_next = before;
    list->pending_previous = before->pending_previous;
    if (before->pending_previous) {
        before->pending_previous->pending_next = list;
    } else {
        t.multi_head = list;
    }
    before->pending_previous = list;
}

void link_after(SOET_EdgeTrackingInfo& t, VELK_ScanlineEdgeList* after, VELK_ScanlineEdgeList* list) {
    list->pending_previous = after;
    list->pending_next = after->pending_next;
    if (after->pending_next) {
        after->pending_next->pending_previous = list;
    } else {
        t.multi_tail = list;
    }
    after->pending_next = list;
}

// Forwards from `from` to the first list at or below y, which the new one goes before.
void insert_walking_forward(SOET_EdgeTrackingInfo& t, VELK_ScanlineEdgeList* from, VELK_ScanlineEdgeList* list) {
    // The walk has no null check: the caller must make sure that some list from `from` onwards has
    // a line of at least y.
    const int32_t y = line_of(list);
    while (line_of(from) < y) from = from->pending_next;
    link_before(t, from, list);
}

// Backwards from `from` to the first list at or above y, which the new one goes after.
void insert_walking_backward(SOET_EdgeTrackingInfo& t, VELK_ScanlineEdgeList* from, VELK_ScanlineEdgeList* list) {
    // Likewise needs a list at or above y somewhere before `from`, or `from` itself.
    const int32_t y = line_of(list);
    while (line_of(from) > y) from = from->pending_previous;
    link_after(t, from, list);
}

// Clears the pending links but leaves `next` alone, since the caller still needs it to find the
// successor in the chain.
VELK_ScanlineEdgeList* pop_head(SOET_EdgeTrackingInfo& t) {
    VELK_ScanlineEdgeList* head = t.multi_head;
    if (!head) return nullptr;
    t.multi_head = head->pending_next;
    if (t.multi_head) {
        t.multi_head->pending_previous = nullptr;
    } else {
        t.multi_tail = nullptr;
    }
    // The cursor must not stay on a list that has left the pending list. It may become null here,
    // and insertion then starts from the head.
    if (t.multi_cursor == head) t.multi_cursor = head->pending_next;
    head->pending_next = head->pending_previous = nullptr;
    return head;
}

// Creates the tracked edges of one start list, in its x order.
void load_new_edges(SO_Inst& instance, VELK_ScanlineEdgeList* list, int32_t y) {
    // Rows of the edge-type table by family, columns by orientation; 4 to 7 repeat 0 to 3.
    constexpr SOET_Kind kRotationMap[7][4] = {
        {SOET_Kind::gdi_0, SOET_Kind::gdi_90, SOET_Kind::gdi_180, SOET_Kind::gdi_270},
        {SOET_Kind::wendral, SOET_Kind::wendral, SOET_Kind::wendral, SOET_Kind::wendral},
        {SOET_Kind::ps_parent, SOET_Kind::ps_parent, SOET_Kind::ps_parent, SOET_Kind::ps_parent},
        {SOET_Kind::tl_0, SOET_Kind::tl_90, SOET_Kind::tl_180, SOET_Kind::tl_270},
        {SOET_Kind::bitmap_initial, SOET_Kind::bitmap_initial, SOET_Kind::bitmap_initial, SOET_Kind::bitmap_initial},
        {SOET_Kind::none, SOET_Kind::none, SOET_Kind::none, SOET_Kind::none},
        {SOET_Kind::rectangle_left, SOET_Kind::rectangle_left, SOET_Kind::rectangle_left, SOET_Kind::rectangle_left},
    };
    // The hint is the edge loaded last, which the next load may use as a place to insert from. It
    // starts empty for each list because x order holds only within one.
    SOET_Edge* hint = nullptr;
    for (VELK_EdgeEntry* entry = first_edge(*list); entry; entry = entry->next) {
        if (!entry->levels || !entry->palette) continue;
        const auto family = static_cast<uint32_t>(entry->palette->family);
        // The table has seven rows, so a larger family would read past it.
        if (family >= 7) continue;
        const SOET_Kind kind = kRotationMap[family][entry->palette->orientation & 3];
        switch (kind) {
            case SOET_Kind::gdi_0:
            case SOET_Kind::gdi_90:
            case SOET_Kind::gdi_180:
            case SOET_Kind::gdi_270:
            case SOET_Kind::wendral: hint = soet_load_vector_edge(instance, *entry, list, hint, kind, y); break;
            case SOET_Kind::rectangle_left: hint = soet_load_rectangle_edge(instance, *entry, list, hint, y); break;
            case SOET_Kind::bitmap_initial: hint = soet_load_bitmap_edge(instance, *entry, list, hint, y); break;
            case SOET_Kind::ps_parent:
            case SOET_Kind::tl_0:
            case SOET_Kind::tl_90:
            case SOET_Kind::tl_180:
            case SOET_Kind::tl_270: hint = soet_load_vector_parent_edge(instance, *entry, list, hint, kind, y); break;
            default: break;
        }
    }
}

}  // namespace

void SOET_setup_non_hr_display_list(SO_Inst* instance) {
    SOET_EdgeTrackingInfo& t = tracking(*instance);
    t.multi_head = t.multi_tail = t.multi_cursor = nullptr;
    // Only the first list of a chain goes in; the later ones follow as their predecessors are
    // popped.
    for (const GUT_SkipList& chain : instance->display_list->start_lists) {
        if (VELK_ScanlineEdgeList* first = first_scanline(chain)) SOET_insert_scanline_to_multi_dl_list(t, first);
    }
    t.start_lists_prepared = true;
}

// Keeps the pending list sorted by line. With lists at 10, 40 and 100, the cursor at 40 and y =
// 50, the distances are 40 to the head, 50 to the tail and 10 to the cursor, so the walk runs
// forward from 40 and links before 100.
void SOET_insert_scanline_to_multi_dl_list(SOET_EdgeTrackingInfo& t, VELK_ScanlineEdgeList* list) {
    const int32_t y = line_of(list);
    if (!t.multi_head) {
        list->pending_next = list->pending_previous = nullptr;
        t.multi_head = t.multi_tail = list;
    } else if (y <= line_of(t.multi_head)) {
        link_before(t, t.multi_head, list);
    } else if (y >= line_of(t.multi_tail)) {
        link_after(t, t.multi_tail, list);
    } else {
        // From whichever of head, tail and last insertion is nearest.
        VELK_ScanlineEdgeList* cursor = t.multi_cursor ? t.multi_cursor : t.multi_head;
        // Widened to 64 bits, as the difference of two 32-bit lines can overflow.
        const int64_t to_head = std::llabs(int64_t{line_of(t.multi_head)} - y);
        const int64_t to_tail = std::llabs(int64_t{line_of(t.multi_tail)} - y);
        const int64_t to_cursor = std::llabs(int64_t{line_of(cursor)} - y);
        if (to_head <= to_tail && to_head <= to_cursor) {
            // The head is known to lie above y and the tail below it, so the walk can start one
            // past the head and is sure to stop.
            insert_walking_forward(t, t.multi_head->pending_next, list);
        } else if (to_tail <= to_head && to_tail <= to_cursor) {
            insert_walking_backward(t, t.multi_tail->pending_previous, list);
        } else if (line_of(cursor) > y) {
            insert_walking_backward(t, cursor, list);
        } else {
            insert_walking_forward(t, cursor, list);
        }
    }
    t.multi_cursor = list;
}

VELK_ScanlineEdgeList* SOET_get_next_scanline_edge_list(SO_Inst* instance) {
    SOET_EdgeTrackingInfo& t = tracking(*instance);
    // A candidate that lost to a generated list is not yet `current`, so it is kept for a later
    // call instead of being popped over.
    if (!t.multi_candidate || t.multi_candidate == t.current) {
        t.multi_candidate = pop_head(t);
        // The successor has to be pending before the next pop, or a list of another chain further
        // down could come out ahead of it.
        if (t.multi_candidate && t.multi_candidate->next) {
            SOET_insert_scanline_to_multi_dl_list(t, t.multi_candidate->next);
        }
    }
    // Only a list that exists moves the generated chain on: the chain is still being traced.
    if (t.generated && t.generated == t.current) {
        t.generated_last = t.generated;
        t.generated = t.generated->next;
    }
    VELK_ScanlineEdgeList* result = t.multi_candidate;
    // On equal lines the display list's own list goes first, and the generated one follows on a
    // later call.
    if (t.generated && (!result || line_of(t.generated) < line_of(result))) result = t.generated;
    t.current = result;
    return result;
}

bool SOET_load_active_edges(SO_Inst* instance, int32_t y, bool first) {
    SOET_EdgeTrackingInfo& t = tracking(*instance);
    if (!t.start_lists_prepared) SOET_setup_non_hr_display_list(instance);
    VELK_ScanlineEdgeList* pending = t.current ? t.current : SOET_get_next_scanline_edge_list(instance);
    bool first_mode = first && instance->current_line == 0 && pending;
    if (first_mode) {
        if (line_of(pending) > y) {
            first_mode = false;
        } else {
            --y;
        }
    }
    while (pending && line_of(pending) <= y) {
        // Loaders compare `current_line` with the target line to see how far a new edge must be
        // tracked forward, so it has to be the list's own line.
        if (first_mode) instance->current_line = line_of(pending);
        load_new_edges(*instance, pending, y);
        pending = SOET_get_next_scanline_edge_list(instance);
    }
    if (first_mode) {
        instance->current_line = y;
        if (!SOET_do_batch_update(instance)) return false;
        ++y;
        instance->current_line = y;
        // The loop above left nothing before y, so equality is enough here.
        while (pending && line_of(pending) == y) {
            load_new_edges(*instance, pending, y);
            pending = SOET_get_next_scanline_edge_list(instance);
        }
    }
    const int32_t following = pending ? line_of(pending) : instance->band.y1;
    // Path conversion tracks the line where the next start list is loaded, and the two after it.
    if (pending && t.path_conversion) soet_marker_push_span(*instance, following, 3);
    // With no list left the count runs to the band's end. For y = 10 and the next list at 14 it is
    // 4.
    instance->lines_to_next_start = following - y;
    instance->current_line = y;
    // The error count is not reset here, so an error counted earlier also makes this false.
    return t.error_count == 0;
}

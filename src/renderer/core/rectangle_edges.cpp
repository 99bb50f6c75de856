// Rectangles: a pair of vertical edges that stay in their columns for a number of rows.
#include <algorithm>

#include "display_list/display_list.h"
#include "renderer/core/edge_tracking.h"

namespace velk {

// Takes both edges from the pool as one pair and returns the half standing at the entry's own
// column. When the pool is exhausted, nothing is inserted and the caller gets its hint back.
SOET_Edge* soet_load_rectangle_edge(SO_Inst& instance, VELK_EdgeEntry& entry, VELK_ScanlineEdgeList* start_list,
                                    SOET_Edge* hint, int32_t y) {
    SOET_EdgeTrackingInfo& t = tracking(instance);
    auto* pair = pool_take(instance, instance.edges->rectangles);
    if (!pair) {
        edges_exhausted(instance);
        return hint;
    }
    // The low four bits of the key are not part of the column: a key of 323 gives column 20.
    const int32_t column = entry.key >> 4;
    const int32_t width = entry.rectangle.width;
    const int32_t height = entry.rectangle.height;
    pair->total_rows = pair->rows_left = height;
    if (y != instance.current_line) {
        pair->rows_left = height + instance.current_line - y;
        if (pair->rows_left < 0) {
            pool_give(instance.edges->rectangles, pair);
            return hint;
        }
    }
    --pair->rows_left;  // the current line is in force
    pair->right_rows_left = pair->rows_left;
    if (t.path_conversion) soet_marker_push_span(instance, y + pair->rows_left, 3);

    SOET_Edge& left = pair->left;
    fill_base(instance, left, SOET_Kind::rectangle_left, entry, start_list);
    // Width is signed: column 20 with width -5 puts the left edge at 15 and the right at 20.
    left.x = column + std::min(width, 0);
    // A rectangle drawn leftwards from its column has its halves swapped.
    if (width < 0) left.direction ^= 1;
    SOET_Edge& right = pair->right;
    fill_base(instance, right, SOET_Kind::rectangle_right, entry, start_list);
    // The entry stays with the left half alone, which is the one released when the pair ends.
    right.entry = nullptr;
    if (!instance.display_list->group_structured) right.owner = nullptr;
    right.x = column + std::max(width, 0);
    right.direction = left.direction ^ 1;
    // Only the left half is queued; the batch update casts it back to the pair, so it must stay
    // the pair's first member.
    batch_push(t, &left, kBatchRectangle);
    so_ael_insert(t, &left, nullptr);
    so_ael_insert(t, &right, &left);
    return width >= 1 ? &left : &right;
}

// Counts each pair down by one line and removes those used up, walking by link so that unlinking
// needs no previous edge.
bool soet_batch_update_rectangle(SO_Inst* instance, SOET_BatchList* list) {
    SOET_EdgeTrackingInfo& t = tracking(*instance);
    bool changed = false;
    SOET_Edge** link = &list->first;
    while (SOET_Edge* edge = *link) {
        auto* pair = reinterpret_cast<SOET_RectanglePair*>(edge);
        // A height of 3 loads as 2 on its first line, drops to 1 and then 0 on the next two, and
        // the following update removes the pair.
        if (pair->rows_left >= 1) {
            --pair->rows_left;
            link = &edge->batch_next;
            continue;
        }
        *link = edge->batch_next;
        --list->count;
        so_ael_unlink(t, &pair->right);
        give_back_active_levels(*instance, &pair->right);
        so_ael_unlink(t, &pair->left);
        release_entry(*instance, &pair->left);
        free_edge(*instance, &pair->left);
        changed = true;
    }
    // A countdown alone moves no edge, so only a removal marks the spans as changed.
    if (changed) instance->span_changed = true;
    return true;
}

}  // namespace velk

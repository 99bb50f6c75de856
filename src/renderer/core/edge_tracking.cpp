#include "renderer/core/edge_tracking.h"

#include <bit>
#include <climits>
#include <new>

#include "display_list/display_list.h"
#include "display_list/groups.h"
#include "renderer/core/memory_sizing.h"
#include "renderer/core/span_levels.h"

using namespace velk;

namespace {

constexpr SOET_BatchUpdateFn kBatchUpdates[kBatchLists] = {
    soet_batch_update_gdi_0,
    soet_batch_update_wendral,
    soet_batch_update_bitmap_edge,
    soet_batch_update_tl_0,
    soet_batch_update_tl_90,
    soet_batch_update_tl_180,
    soet_batch_update_tl_270,
    soet_batch_update_gdi_90,
    soet_batch_update_gdi_180,
    soet_batch_update_gdi_270,
    soet_batch_update_ps,
    soet_batch_update_rectangle,
    nullptr,
    soet_batch_update_vector_initial,
    soet_batch_update_vector_parent_initial,
};

SOET_AelIndex* new_index(GMM_Inst* allocator, uint32_t buckets) {
    const size_t bytes = offsetof(SOET_AelIndex, buckets) + sizeof(SOET_Edge*) * buckets;
    auto* index = static_cast<SOET_AelIndex*>(GMM_alloc(allocator, bytes));
    if (index) index->bucket_count = buckets;
    return index;
}

void init_tracking(SOET_EdgeTrackingInfo& t) {
    t = SOET_EdgeTrackingInfo{};
    t.head_sentinel.x = INT_MIN;
    t.tail_sentinel.x = INT_MAX;
    for (size_t i = 0; i < kBatchLists; ++i) t.batches[i].update = kBatchUpdates[i];
}

void empty_batches(SOET_EdgeTrackingInfo& t) {
    for (SOET_BatchList& list : t.batches) {
        list.first = nullptr;
        list.count = 0;
    }
    t.joined_batches = 0;
}

template <class Visit>
void for_each_ael_edge(SOET_EdgeTrackingInfo& t, Visit&& visit) {
    if (!t.ael) return;
    for (SOET_Edge* edge = ael_first(t); edge;) {
        SOET_Edge* next = ael_next(t, edge);
        visit(edge);
        edge = next;
    }
}

// A batch of few edges keeps them in one chain, which the walk advances in order, taking the fingers that the batch's
// insertions start from. They are the batch's own: the chain starts empty, fingers and all, for each batch, and its
// edges go back to the pools, or wait with their groups, only as it ends. A batch of many takes a bucket a column,
// set up as a plain list's are, so that an edge that moves does not step past its neighbours; only such a batch pays
// for emptying the buckets.
void choose_batch_index(SOET_State& state, uint32_t buckets) {
    SOET_EdgeTrackingInfo& t = state.group;
    const bool columns = buckets > 1 && state.group_columns;
    t.ael = columns ? state.group_columns : state.group_chain;
    t.walk_vectors = !columns;
    t.fingers_allowed = !columns;
    t.walk_hands_ahead = columns;
    t.fetch_ahead = false;
}

void cleanup_tracking(SO_Inst& instance, SOET_EdgeTrackingInfo& t) {
    for_each_ael_edge(t, [&](SOET_Edge* edge) { give_back_active_levels(instance, edge); });
    t.saved_edges = nullptr;
    GMM_free(instance.allocator, t.crossings);
    t.crossings = nullptr;
    t.crossing_capacity = 0;
    empty_batches(t);
}

}  // namespace

namespace velk {

void give_back_active_levels(SO_Inst& instance, SOET_Edge* edge) {
    so_free_active_level_chain(instance, edge->cached);
    edge->cached = nullptr;
    edge->span_note = 0;  // what was decided for the span went with its records
}

void free_edge(SO_Inst& instance, SOET_Edge* edge) {
    give_back_active_levels(instance, edge);
    SOET_State& state = *instance.edges;
    switch (edge->kind) {
        case SOET_Kind::rectangle_left: pool_give(state.rectangles, reinterpret_cast<SOET_RectanglePair*>(edge)); break;
        case SOET_Kind::gdi_0:
        case SOET_Kind::gdi_90:
        case SOET_Kind::gdi_180:
        case SOET_Kind::gdi_270:
        case SOET_Kind::wendral: pool_give(state.vector_edges, reinterpret_cast<SOET_VectorEdge*>(edge)); break;
        case SOET_Kind::ps_parent:
        case SOET_Kind::ps_left:
        case SOET_Kind::ps_right:
        case SOET_Kind::tl_0:
        case SOET_Kind::tl_90:
        case SOET_Kind::tl_180:
        case SOET_Kind::tl_270:
            // A right entry lives inside its parent.
            if (edge->batch != kBatchNone) pool_give(state.parent_edges, reinterpret_cast<SOET_ParentEdge*>(edge));
            break;
        case SOET_Kind::bitmap_initial:
        case SOET_Kind::bitmap:
            if (edge->batch == kBatchNone) {
                pool_give(state.bitmap_crossings, reinterpret_cast<SOET_BitmapCrossing*>(edge));
            } else {
                pool_give(state.bitmaps, reinterpret_cast<SOET_BitmapEdge*>(edge));
            }
            break;
        default: break;  // halves that live inside their parents
    }
}

void release_entry(SO_Inst& instance, const SOET_Edge* edge) {
    const SO_RenderCallbacks* callbacks = instance.callbacks;
    if (callbacks && callbacks->edge_release && edge->entry) {
        callbacks->edge_release(callbacks->context, edge->entry, static_cast<VELK_ScanlineEdgeList*>(edge->owner));
    }
}

void batch_push(SOET_EdgeTrackingInfo& t, SOET_Edge* edge, uint8_t batch) {
    edge->batch = batch;
    SOET_BatchList& list = t.batches[batch];
    edge->batch_next = list.first;
    list.first = edge;
    ++list.count;
    t.joined_batches |= 1u << batch;
}

void track_vector_edge(SOET_EdgeTrackingInfo& t, SOET_Edge* edge, uint8_t batch) {
    if (!t.walk_vectors) return batch_push(t, edge, batch);
    edge->batch = batch;
    ++t.walked_vectors;
}

void edges_exhausted(SO_Inst& instance) {
    GER_error_set(instance.errors, GER_LEVEL_ERROR, GER_CLASS_RENDERER, 152, "Insufficient edges memory");
    ++tracking(instance).error_count;
}

void fill_base(SO_Inst& instance, SOET_Edge& edge, SOET_Kind kind, const VELK_EdgeEntry& entry,
               VELK_ScanlineEdgeList* start_list) {
    edge = SOET_Edge{};
    edge.kind = kind;
    edge.clip = entry.inside_rectangle != 0;
    edge.batch = kBatchNone;
    edge.levels = entry.levels;
    edge.direction = entry.direction != 0;
    if (instance.display_list->group_structured) {
        edge.owner = start_list ? start_list->group : nullptr;
    } else {
        edge.entry = const_cast<VELK_EdgeEntry*>(&entry);
        edge.owner = start_list;
    }
}

}  // namespace velk

bool SOET_init(SO_Inst* instance) {
    auto* state = static_cast<SOET_State*>(GMM_calloc(instance->allocator, sizeof(SOET_State)));
    if (!state) return false;
    new (state) SOET_State{};
    instance->edges = state;
    init_tracking(state->main);
    init_tracking(state->group);
    instance->tracking = &state->main;
    const SO_SizingFacts facts = so_sizing_facts(*instance->display_list);
    const uint32_t buckets = soet_bucket_count(facts);
    state->main.ael = new_index(instance->allocator, buckets);
    if (!state->main.ael) return false;
    // The group state draws its edges from the same pools, so a freed finger could come back in the other chain.
    state->main.fingers_allowed = buckets == 1 && !instance->display_list->group_structured;
    state->main.walk_vectors = buckets == 1;
    state->main.walk_hands_ahead = buckets > 1 && !instance->display_list->group_structured;
    ael_reset(state->main);
    if (instance->display_list->group_structured) {
        state->group_chain = new_index(instance->allocator, 1);
        if (!state->group_chain) return false;
        // Only a batch of more edges than a chain serves takes the columns.
        if (const uint32_t batch_buckets = soet_batch_bucket_count(facts); batch_buckets > 1) {
            state->group_columns = new_index(instance->allocator, batch_buckets);
            if (!state->group_columns) return false;
        }
        choose_batch_index(*state, 1);
        ael_reset(state->group);
    }
    return true;
}

void SOET_choose_batch_index(SO_Inst* instance, uint64_t edges) {
    SOET_State& state = *instance->edges;
    choose_batch_index(state, soet_bucket_count(instance->display_list->width, edges));
}

void SOET_cleanup(SO_Inst* instance) {
    SOET_State* state = instance->edges;
    if (!state) return;
    cleanup_tracking(*instance, state->main);
    if (instance->display_list && instance->display_list->group_structured) cleanup_tracking(*instance, state->group);
    GMM_free(instance->allocator, state->main.ael);
    GMM_free(instance->allocator, state->group_chain);
    GMM_free(instance->allocator, state->group_columns);
    pool_release(*instance, state->vector_edges);
    pool_release(*instance, state->parent_edges);
    pool_release(*instance, state->rectangles);
    pool_release(*instance, state->bitmaps);
    pool_release(*instance, state->bitmap_crossings);
    GMM_free(instance->allocator, state);
    instance->edges = nullptr;
    instance->tracking = nullptr;
}

void SOET_reinitialise(SO_Inst* instance, bool full) {
    SOET_EdgeTrackingInfo& t = tracking(*instance);
    SOET_State& state = *instance->edges;
    empty_batches(t);
    if (full) {
        for_each_ael_edge(t, [&](SOET_Edge* edge) { give_back_active_levels(*instance, edge); });
        pool_reset(*instance, state.vector_edges);
        pool_reset(*instance, state.parent_edges);
        pool_reset(*instance, state.rectangles);
        pool_reset(*instance, state.bitmaps);
        pool_reset(*instance, state.bitmap_crossings);
    }
    ael_reset(t);
    t.saved_edges = nullptr;
    t.error_count = 0;
    t.current = t.multi_candidate = nullptr;
    t.generated = t.generated_last = nullptr;
    t.path_conversion = nullptr;
}

bool SOET_do_batch_update(SO_Inst* instance) {
    SOET_EdgeTrackingInfo& t = tracking(*instance);
    if (t.ael->edge_count == 0) return true;
    if (t.walked_vectors != 0) advance_walked_vector_edges(*instance);
    if (t.walk_hands_ahead) t.fetch_ahead = t.ael->edge_count >= kLongList;
    // The first-line lists come last, so that the edges they hand on are not advanced twice. An update may hand
    // edges to a list after its own, which this line's pass still visits, so the joined lists are read afresh.
    static_assert(kBatchLists <= 32);
    for (uint32_t i = 0; i < kBatchLists; ++i) {
        const uint32_t from_here = (t.joined_batches & ((1u << kBatchLists) - 1)) >> i;
        if (from_here == 0) break;
        i += static_cast<uint32_t>(std::countr_zero(from_here));
        SOET_BatchList& list = t.batches[i];
        if (list.count != 0 && list.update) list.update(instance, &list);
        // A list that has run empty, as a first-line list does on every line after it, is visited again only once an
        // edge joins it.
        if (list.count == 0) t.joined_batches &= ~(1u << i);
    }
    return t.error_count == 0;
}

void SOET_free_edges_to_free_list(SO_Inst* instance, bool from_chain) {
    SOET_EdgeTrackingInfo& t = tracking(*instance);
    if (from_chain) {
        for (SOET_Edge* edge = t.saved_edges; edge;) {
            SOET_Edge* next = edge->saved;
            free_edge(*instance, edge);
            edge = next;
        }
    } else {
        for_each_ael_edge(t, [&](SOET_Edge* edge) { free_edge(*instance, edge); });
        ael_reset(t);
    }
    t.saved_edges = nullptr;
}

void SOET_save_edges_to_groups(SO_Inst* instance) {
    SOET_EdgeTrackingInfo& t = tracking(*instance);
    for_each_ael_edge(t, [&](SOET_Edge* edge) {
        // An edge of a group-structured list has its group as owner and waits there for the next band.
        if (auto* group = static_cast<VELK_HrGroup*>(edge->owner)) {
            edge->saved = static_cast<SOET_Edge*>(group->saved_edges);
            group->saved_edges = edge;
            give_back_active_levels(*instance, edge);
        } else {
            free_edge(*instance, edge);
        }
    });
    t.saved_edges = nullptr;
    ael_reset(t);
}

void SOET_reload_active_edges(SO_Inst* instance, SOET_Edge* chain) {
    SOET_EdgeTrackingInfo& t = tracking(*instance);
    for (SOET_Edge* edge = chain; edge; edge = edge->saved) {
        so_ael_insert(t, edge, nullptr);
        if (t.walk_vectors && walked_batch(edge->batch)) {
            ++t.walked_vectors;
        } else if (edge->batch != kBatchNone) {
            batch_push(t, edge, edge->batch);
        }
    }
}

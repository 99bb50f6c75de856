#include "renderer/core/group_renderer.h"

#include <algorithm>
#include <cstring>

#include "display_list/display_list.h"
#include "display_list/levels.h"
#include "renderer/core/band_loop.h"
#include "renderer/core/direct_paths.h"
#include "renderer/core/edge_tracking.h"
#include "renderer/core/group_batches.h"
#include "renderer/core/group_whitening.h"
#include "renderer/core/image_decompression.h"
#include "renderer/core/memory_sizing.h"
#include "renderer/core/span_levels.h"

namespace velk {

namespace {

using hr_batches::batch_box;
using hr_batches::batch_last;
using hr_batches::direct_kind;
using hr_batches::kPackedBits;

// ---- Groups and boxes ----------------------------------------------------------------------------------------------

// The bottom of a swept group with clips reaches the lowest clip's bottom, so that it stays scheduled until every
// start list of its clips has been loaded; else a clip half loaded would unbalance the winding of later objects.
// The stored boxes are left alone: a later render of the list must see them as built.
int32_t content_y1(const VELK_HrGroup& g) {
    if (g.swept && g.clip_sets) return std::max(g.edge_box.y1, g.clip_bottom);
    return g.edge_box.y1;
}

int32_t clip_y1(const VELK_HrGroup& g) {
    if (g.swept && g.clip_sets) return content_y1(g);
    return g.clip_box.y1;
}

int32_t bottom_of(const VELK_HrGroup& g) {
    return std::min(content_y1(g), clip_y1(g));
}

// The bottom of a group once the sweep has taken it.
int32_t swept_bottom(const VELK_HrGroup& g) {
    if (!g.clip_sets) return bottom_of(g);
    return std::max(g.edge_box.y1, g.clip_bottom);
}

int64_t floor_div8(int64_t value) {
    return value >= 0 ? value / 8 : -((-value + 7) / 8);
}

bool meets(const VELK_HrGroup& g, const GGO_IntBox& band) {
    const int32_t x0 = std::max({g.edge_box.x0, g.clip_box.x0, band.x0});
    const int32_t x1 = std::min({g.edge_box.x1, g.clip_box.x1, band.x1});
    const int32_t y0 = std::max({g.edge_box.y0, g.clip_box.y0, band.y0});
    const int32_t y1 = std::min({content_y1(g), clip_y1(g), band.y1});
    return x0 <= x1 && y0 <= y1;
}

// Higher in z: unsigned, as the builder numbers them.
bool above(const VELK_HrGroup& a, const VELK_HrGroup& b) {
    return static_cast<uint32_t>(a.z) > static_cast<uint32_t>(b.z);
}

template <class Visit>
void for_each_clip(VELK_HrGroup& g, Visit&& visit) {
    for (VELK_ClipSet* set = g.clip_sets; set; set = set->next) {
        for (VELK_Clip* clip : set->clips) {
            if (!clip) break;
            visit(*clip);
        }
    }
}

template <class Visit>
void for_each_group(SOIC_MetaRecord& record, Visit&& visit) {
    for (VELK_HrGroup* g = record.first; g;) {
        VELK_HrGroup* next = g == record.last ? nullptr : g->meta;
        visit(*g);
        g = next;
    }
}

void empty(SOIC_MetaRecord& record) {
    record.first = record.last = nullptr;
}

void append(SOIC_MetaRecord& record, VELK_HrGroup& g) {
    if (record.last) {
        record.last->meta = &g;
    } else {
        record.first = &g;
    }
    record.last = &g;
    g.meta = nullptr;
}

void prepend(SOIC_MetaRecord& record, VELK_HrGroup& g) {
    g.meta = record.first;
    record.first = &g;
    if (!record.last) record.last = &g;
}

// ---- Set-up --------------------------------------------------------------------------------------------------------

template <class Visit>
void for_each_level_of(VELK_HrGroup& g, Visit&& visit) {
    for (VELK_ScanlineEdgeList* list = first_scanline(g.lists); list; list = list->next) {
        for (VELK_EdgeEntry* entry = first_edge(*list); entry; entry = entry->next) {
            for (VELK_Level* level = entry->levels; level; level = level->next) visit(*level);
        }
    }
}

// Under the top-group mode only what the top-most group paints is written: its levels weigh 1, all else 0.
void set_pass_weights(SO_Inst& instance, int8_t weight) {
    VELK_HrGroup* top = soic_top_most_group(*instance.display_list);
    if (!top) return;
    instance.pass_value = weight;
    for_each_level_of(*top, [&](VELK_Level& level) {
        if (VELK_LevelRenderState* state = render_state(&level)) state->pass_weight = weight;
    });
}

void fail_allocation(SO_Inst& instance) {
    GER_error_set(instance.errors, GER_LEVEL_ERROR, GER_CLASS_NO_MEMORY, 397, "SOIC-HR:Failed allocation.");
}

// ---- Links ---------------------------------------------------------------------------------------------------------

bool stamped_in_this_render(const SOIC_HrState& hr, const VELK_Clip& clip) {
    // Every merge of this render stamps a generation after the one the render began with.
    const uint32_t since = static_cast<uint32_t>(clip.pass_stamp) - hr.render_generation;
    return since != 0 && since <= hr.generation - hr.render_generation;
}

// Restores the links, flags and saved chains of a slot's groups as the builder left them. A slot is restored when it
// first comes into range in a render, since the later slots of a spooled list may not be loaded yet; a clip that
// this render has already stamped is left alone, or its edges would be loaded twice.
void restore_slot(SO_Inst& instance, uint32_t slot) {
    SOIC_HrState& hr = *instance.hr;
    VELK_DisplayList& list = *instance.display_list;
    VELK_HrGroup* previous = nullptr;
    for (VELK_HrGroup* g = list.band_lowest[slot]; g; g = g->next) {
        g->upper = g->meta = g->next;
        g->lower = previous;
        g->saved_edges = nullptr;
        g->swept = 0;
        for_each_clip(*g, [&](VELK_Clip& clip) {
            if (stamped_in_this_render(hr, clip)) return;
            clip.pass_stamp = 0;
            clip.loaded = 0;
        });
        previous = g;
    }
    hr.bottoms[slot] = list.band_lowest[slot];
    hr.tops[slot] = list.band_top[slot];
}

void soic_reset_meta_group_links(SO_Inst& instance) {
    SOIC_HrState& hr = *instance.hr;
    for (; hr.restored_slots <= hr.last_slot && hr.restored_slots < instance.display_list->band_count;
         ++hr.restored_slots) {
        restore_slot(instance, hr.restored_slots);
    }
}

void unlink_from_slot(SOIC_HrState& hr, uint32_t slot, VELK_HrGroup& g) {
    if (g.lower) {
        g.lower->upper = g.upper;
    } else {
        hr.bottoms[slot] = g.upper;
    }
    if (g.upper) {
        g.upper->lower = g.lower;
    } else {
        hr.tops[slot] = g.lower;
    }
    g.lower = g.upper = nullptr;
}

// ---- Scheduling ----------------------------------------------------------------------------------------------------

bool every_winner_stops(const SO_Inst& instance) {
    const VELK_DisplayList& list = *instance.display_list;
    return list.render_count > 1 || list.overlap_area > kGroupOverlapSweepLimit;
}

// Gives back the edges a group saved in an earlier band drawn group by group: the sweep reloads it from its start
// lists.
void drop_saved_edges(SO_Inst& instance, VELK_HrGroup& g) {
    if (!g.saved_edges) return;
    SOET_EdgeTrackingInfo& t = tracking(instance);
    t.saved_edges = static_cast<SOET_Edge*>(g.saved_edges);
    SOET_free_edges_to_free_list(&instance, true);
    g.saved_edges = nullptr;
}

void collect_sweep(SO_Inst& instance, const GGO_IntBox& band, uint32_t stop_z) {
    SOIC_HrState& hr = *instance.hr;
    for (uint32_t slot = hr.first_pending; slot <= hr.last_slot; ++slot) {
        if (hr.counters[slot] == kSlotDone) continue;
        for (VELK_HrGroup* g = hr.bottoms[slot]; g && static_cast<uint32_t>(g->z) <= stop_z;) {
            VELK_HrGroup* upper = g->upper;
            if (!meets(*g, band)) {
                if (bottom_of(*g) >= band.y1) ++hr.counters[slot];
            } else {
                append(hr.psr, *g);
                drop_saved_edges(instance, *g);
                if (swept_bottom(*g) < band.y1) {
                    unlink_from_slot(hr, slot, *g);
                } else {
                    ++hr.counters[slot];
                }
            }
            g = upper;
        }
    }
}

void create_meta_psr_rccr(SO_Inst& instance, const GGO_IntBox& band) {
    SOIC_HrState& hr = *instance.hr;
    instance.tracking = &instance.edges->group;
    for (uint32_t slot = hr.first_pending; slot <= hr.last_slot; ++slot) {
        hr.cursors[slot] = hr.tops[slot];
        if (hr.counters[slot] != kSlotDone) hr.counters[slot] = 0;
    }
    for (;;) {
        VELK_HrGroup* winner = nullptr;
        uint32_t winner_slot = 0;
        for (uint32_t slot = hr.first_pending; slot <= hr.last_slot; ++slot) {
            if (hr.counters[slot] == kSlotDone) continue;
            VELK_HrGroup*& cursor = hr.cursors[slot];
            while (cursor && !meets(*cursor, band)) {
                if (bottom_of(*cursor) >= band.y1) ++hr.counters[slot];
                cursor = cursor->lower;
            }
            if (cursor && (!winner || !above(*winner, *cursor))) {
                winner = cursor;
                winner_slot = slot;
            }
        }
        if (!winner) break;
        if (winner->kind == HrGroupKind::sweep || winner->swept || every_winner_stops(instance)) {
            collect_sweep(instance, band, static_cast<uint32_t>(winner->z));
            break;
        }
        hr.cursors[winner_slot] = winner->lower;
        prepend(hr.rccr, *winner);
        if (bottom_of(*winner) < band.y1) {
            unlink_from_slot(hr, winner_slot, *winner);
        } else {
            ++hr.counters[winner_slot];
        }
    }
    bool leading = true;
    for (uint32_t slot = hr.first_pending; slot <= hr.last_slot; ++slot) {
        if (hr.counters[slot] == 0) hr.counters[slot] = kSlotDone;
        leading = leading && hr.counters[slot] == kSlotDone;
        if (leading) hr.first_pending = slot + 1;
    }
}

void soic_create_meta_groups(SO_Inst& instance, const GGO_IntBox& band) {
    SOIC_HrState& hr = *instance.hr;
    empty(hr.psr);
    empty(hr.rccr);
    if (hr.first_pending >= instance.display_list->band_count) return;
    soic_reset_meta_group_links(instance);
    create_meta_psr_rccr(instance, band);
}

// One slot, the whole page in one call: the slot's groups up to its last sweep group are swept, the rest drawn one by
// one.
void whole_page_lists(SO_Inst& instance) {
    SOIC_HrState& hr = *instance.hr;
    VELK_DisplayList& list = *instance.display_list;
    empty(hr.psr);
    empty(hr.rccr);
    soic_reset_meta_group_links(instance);
    VELK_HrGroup* bottom = list.band_lowest[0];
    VELK_HrGroup* top = list.band_top[0];
    VELK_HrGroup* sweep = list.band_last_sweep[0];
    if (!bottom || !top) return;
    if (!sweep) {
        hr.rccr = {nullptr, kBatchRecord, bottom, top};
    } else if (sweep == top) {
        hr.psr.first = bottom;
        hr.psr.last = top;
    } else {
        hr.psr.first = bottom;
        hr.psr.last = sweep;
        hr.rccr.first = sweep->meta;
        hr.rccr.last = top;
        sweep->meta = nullptr;
    }
}

void top_group_lists(SO_Inst& instance) {
    SOIC_HrState& hr = *instance.hr;
    empty(hr.psr);
    empty(hr.rccr);
    soic_reset_meta_group_links(instance);
    VELK_HrGroup* top = soic_top_most_group(*instance.display_list);
    if (!top) return;
    append(top->kind == HrGroupKind::sweep ? hr.psr : hr.rccr, *top);
}

// ---- Sweeping what batches would write over ------------------------------------------------------------------------
//
// A batch writes every span of its groups whole, over what the sweep and the batches below it wrote, and sets up each
// of its lines afresh; the sweep writes each pixel of the band once and pays instead for each crossing of an edge
// with a line. Where the lowest batches of a band have long spans for their edges, and what they cover is written
// anyway (the sweep writes the whole band) or more than once (they cover the band twice over), they are swept. The
// pixels are the same either way: a plain group paints without reading what lies beneath it.

// Pixels of the groups' boxes for each crossing of one of their edges with a line, past which their batches write
// longer spans than the sweep's crossings cost: on the benchmark's pages `overdraw` has some 500 and `map` some 17.
constexpr int64_t kSweptPixelsPerCrossing = 32;
// With nothing else swept, the boxes must cover the band this many times over for the sweep to write less.
constexpr int64_t kSweptCover = 2;
// The lowest groups weighed in a band, at most: a band of many more holds small groups, and weighing every one in
// every band would cost more than what the few long spans among them could save.
constexpr int32_t kWeighedGroups = 32;

// A group that a batch would draw, which the sweep may take instead: opaque without reading what lies beneath it,
// and without clips, so that its bottom is its own whether swept or not.
bool sweepable(const SO_Inst& instance, const VELK_HrGroup& g) {
    return g.kind == HrGroupKind::plain && !g.clip_sets && g.inside_clips == 0 && !direct_kind(instance, g);
}

// The columns and lines of a group's box in the band.
struct Extent {
    int64_t columns;
    int64_t lines;
};

Extent extent_in(const VELK_HrGroup& g, const GGO_IntBox& band) {
    const int64_t columns =
        int64_t{std::min({g.edge_box.x1, g.clip_box.x1, band.x1})} - std::max({g.edge_box.x0, g.clip_box.x0, band.x0});
    const int64_t lines = int64_t{std::min({g.edge_box.y1 + 1, g.clip_box.y1, band.y1})} -
                          std::max({g.edge_box.y0, g.clip_box.y0, band.y0});
    if (columns <= 0 || lines <= 0) return {0, 0};
    return {columns, lines};
}

// The last of the lowest groups drawn over the band whose batches the sweep had better take, or null.
VELK_HrGroup* last_overdrawn(const SO_Inst& instance, const GGO_IntBox& band) {
    const SOIC_HrState& hr = *instance.hr;
    int64_t pixels = 0, crossings = 0;
    VELK_HrGroup* last = nullptr;
    int32_t weighed = 0;
    for (VELK_HrGroup* g = hr.rccr.first; g && weighed < kWeighedGroups && sweepable(instance, *g);
         g = g == hr.rccr.last ? nullptr : g->meta, ++weighed) {
        const Extent e = extent_in(*g, band);
        pixels += e.columns * e.lines;
        crossings += int64_t{g->size_weight} * e.lines;
        last = g;
    }
    const int64_t band_pixels = int64_t{band.x1 - band.x0} * (band.y1 - band.y0);
    const bool written_anyway = hr.psr.first != nullptr || pixels > kSweptCover * band_pixels;
    return written_anyway && pixels > kSweptPixelsPerCrossing * crossings ? last : nullptr;
}

// Moves the groups drawn over the band up to `last` to the end of the sweep.
void sweep_up_to(SO_Inst& instance, VELK_HrGroup& last) {
    SOIC_HrState& hr = *instance.hr;
    VELK_HrGroup* const first = hr.rccr.first;
    VELK_HrGroup* const rest = &last == hr.rccr.last ? nullptr : last.meta;
    for (VELK_HrGroup* g = first;; g = g->meta) {
        drop_saved_edges(instance, *g);
        if (g == &last) break;
    }
    if (hr.psr.last) {
        hr.psr.last->meta = first;
    } else {
        hr.psr.first = first;
    }
    hr.psr.last = &last;
    last.meta = nullptr;
    if (rest) {
        hr.rccr.first = rest;
    } else {
        empty(hr.rccr);
    }
}

// ---- Merging start lists -------------------------------------------------------------------------------------------

void begin_merge(SOET_EdgeTrackingInfo& t) {
    t.current = nullptr;
    t.multi_candidate = nullptr;
}

VELK_ScanlineEdgeList* first_from(VELK_ScanlineEdgeList* list, int32_t line) {
    while (list && list->key < line) list = list->next;
    return list;
}

// ---- Batches -----------------------------------------------------------------------------------------------------

VELK_HrGroup* form_batch(SO_Inst& instance, VELK_HrGroup& g, VELK_HrGroup* next) {
    SOIC_HrState& hr = *instance.hr;
    hr.batch.first = &g;
    hr.batch.last = batch_last(instance, g, next);
    VELK_HrGroup* after = hr.batch.last == hr.rccr.last ? nullptr : hr.batch.last->meta;
    hr.batch.last->meta = nullptr;
    return hr.batch.last == &g ? next : after;
}

// ---- The sweep -----------------------------------------------------------------------------------------------------

void use_record(SO_Inst& instance, SOIC_MetaRecord& record) {
    instance.hr->current = &record;
    instance.group.pass_mode = record.kind == kBatchRecord;
}

// ---- The sweep's edges -----------------------------------------------------------------------------------------
//
// The sweep's vector edges are advanced either by the walk of its one chain or through their batch lists, chosen
// band by band. The walk visits every edge of the chain and moves an edge behind ones just visited; the batch lists
// visit only their own edges, and move each from where it stood. The walk pays where vector edges are nearly all the
// chain holds; the group-start rectangles of a page of blended objects would make it visit twice the edges.
constexpr uint64_t kWalkShareNumerator = 3, kWalkShareDenominator = 4;

// The walked vector edges of the chain go back to their batch lists.
void leave_walk(SOET_EdgeTrackingInfo& t) {
    if (t.walked_vectors == 0) return;
    for (SOET_Edge* edge = t.ael->buckets[0]; edge != &t.tail_sentinel; edge = edge->next) {
        if (walked_batch(edge->batch)) batch_push(t, edge, edge->batch);
    }
    t.walked_vectors = 0;
}

// The vector edges of the batch lists join the walk of the chain, when they are nearly all the chain holds.
void join_walk_if_it_pays(SOET_EdgeTrackingInfo& t) {
    uint64_t vectors = 0;
    for (size_t i = 0; i < kBatchLists; ++i) {
        if (walked_batch(static_cast<uint8_t>(i))) vectors += t.batches[i].count;
    }
    t.walk_vectors = vectors * kWalkShareDenominator >= uint64_t{t.ael->edge_count} * kWalkShareNumerator;
    if (!t.walk_vectors) return;
    for (size_t i = 0; i < kBatchLists; ++i) {
        if (!walked_batch(static_cast<uint8_t>(i))) continue;
        t.walked_vectors += t.batches[i].count;
        t.batches[i].first = nullptr;
        t.batches[i].count = 0;
    }
}

// Loads the band's new edges and steps them to its first line. The edges the sweep already tracks are there and
// stay where they are: their batch lists are set aside while the new edges load, and the walk of the chain, which
// would step every edge of it, waits until the new ones are there too.
bool load_sweep_edges(SO_Inst& instance, const GGO_IntBox& band) {
    SOET_EdgeTrackingInfo& t = tracking(instance);
    leave_walk(t);
    t.walk_vectors = false;
    SOET_BatchList saved[kBatchLists];
    for (size_t i = 0; i < kBatchLists; ++i) {
        saved[i] = t.batches[i];
        t.batches[i].first = nullptr;
        t.batches[i].count = 0;
    }
    instance.current_line = 0;
    instance.lines_to_next_start = 0;
    const bool loaded = SOET_load_active_edges(&instance, band.y0, true);
    for (size_t i = 0; i < kBatchLists; ++i) {
        if (!saved[i].first) continue;
        SOET_Edge* last = saved[i].first;
        while (last->batch_next) last = last->batch_next;
        last->batch_next = t.batches[i].first;
        t.batches[i].first = saved[i].first;
        t.batches[i].count += saved[i].count;
        // The load's first-line update may have found the list empty while its edges stood aside.
        t.joined_batches |= 1u << i;
    }
    if (instance.hr->sweep_may_walk) join_walk_if_it_pays(t);
    return loaded;
}

bool soic_hr_psr(SO_Inst& instance, const GGO_IntBox& band) {
    SOIC_HrState& hr = *instance.hr;
    instance.band = band;
    instance.tracking = &instance.edges->main;
    use_record(instance, hr.psr);
    SOET_EdgeTrackingInfo& t = tracking(instance);
    soic_create_edge_list(instance, hr.psr, band, true);
    begin_merge(t);
    t.saved_edges = nullptr;
    if (!load_sweep_edges(instance, band)) return false;
    if (whitening::may_wait(instance) && t.ael->edge_count == 0) {
        // Nothing to sweep: the band is only whitened, and the groups drawn over it write some of that themselves.
        whitening::plan(instance, band);
        instance.current_line = band.y1;
        instance.group.band_done = true;
        const bool ok = whitening::whiten_around(instance, band);
        soic_reset_output_ptr(instance);
        return ok;
    }
    const bool ok = soic_sub_band_render(instance, band.y1);
    soic_reset_output_ptr(instance);
    return ok;
}

// ---- Group by group ------------------------------------------------------------------------------------------------

// No group of the batch has clips, so that every span of it shows wherever its levels do.
bool clip_free(SOIC_MetaRecord& batch) {
    bool free = true;
    for_each_group(batch, [&](VELK_HrGroup& g) { free = free && !g.clip_sets && g.inside_clips == 0; });
    return free;
}

// The edges of the batch's groups, counted up to one more than a sorted chain serves. Their size weights do not
// say: they are counts modulo 65,536.
uint64_t batch_edges(SOIC_MetaRecord& batch) {
    uint64_t edges = 0;
    for_each_group(batch, [&](VELK_HrGroup& g) {
        if (edges <= kMostEdgesInOneChain) edges += group_edge_count(g, kMostEdgesInOneChain + 1);
    });
    return edges;
}

bool render_batch(SO_Inst& instance, VELK_HrGroup& g, const GGO_IntBox& band) {
    SOIC_HrState& hr = *instance.hr;
    const GGO_IntBox box = batch_box(hr.batch, g, band);
    const int32_t b = box.y1;
    const int32_t bottom = std::min(band.y1, b);
    if (box.x1 < box.x0 || bottom <= box.y0) return true;
    if (hr.unwhitened_count > 0) {
        // A batch over a box still unwhitened writes its background there itself; over anything else it leaves
        // what lies beneath, which must be white by then.
        const GGO_IntBox render{box.x0, box.y0, box.x1, bottom};
        const bool own_background = whitening::take_waiting(hr, render);
        if (!whitening::whiten_waiting(instance, band, render)) return false;
        instance.group.band_done = !own_background;
    }
    instance.band = {box.x0, box.y0, box.x1, bottom};
    instance.tracking = &instance.edges->group;
    // Only a list with a group of many edges has columns to give a batch; every other keeps the one chain.
    if (instance.edges->group_columns) SOET_choose_batch_index(&instance, batch_edges(hr.batch));
    SOET_reinitialise(&instance, false);
    use_record(instance, hr.batch);
    instance.group.full_clip_count = g.inside_clips;
    instance.group.clip_free = clip_free(hr.batch);
    // The line walked last was another batch's or the sweep's: none of its decisions is this batch's.
    instance.span_history.usable = false;
    instance.current_line = box.y0;
    soic_create_edge_list(instance, hr.batch, instance.band, true);
    begin_merge(tracking(instance));
    soic_set_output_ptr(instance, band, instance.band);
    if (SO_OutInfo* info = instance.out_info; info && info->bound_pair_count > 1) {
        instance.bound_pair_index = box.y0 - instance.band_first_line;
    }
    instance.current_line = 0;
    instance.lines_to_next_start = bottom;
    if (!SOET_load_active_edges(&instance, box.y0, true)) return false;
    for_each_group(hr.batch, [&](VELK_HrGroup& member) {
        SOET_reload_active_edges(&instance, static_cast<SOET_Edge*>(member.saved_edges));
        member.saved_edges = nullptr;
    });
    if (hr.single_band) soic_restore_patched_fills(instance);
    const bool ok = soic_sub_band_render(instance, bottom);
    if (b < band.y1) {
        SOET_free_edges_to_free_list(&instance, false);
    } else {
        SOET_save_edges_to_groups(&instance);
    }
    soic_reset_output_ptr(instance);
    return ok;
}

// What a direct path wrote goes into every line's bound pair and attribute record, as the tracked lines' does.
void report_direct(SO_Inst& instance, const SOIC_Touched& touched, const GGO_IntBox& band) {
    SO_OutInfo* info = instance.out_info;
    if (!info || touched.empty()) return;
    const GGO_IntBox box{touched.box.x0, std::max(touched.box.y0, band.y0), touched.box.x1,
                         std::min(touched.box.y1, band.y1)};
    for (int32_t y = box.y0; y < box.y1; ++y) {
        const int32_t index = y - instance.band_first_line;
        if (info->bound_pairs && info->bound_pair_count > 0) {
            SO_BoundPair& pair = info->bound_pairs[info->bound_pair_count > 1 ? index : 0];
            pair.min = std::min(pair.min, box.x0);
            pair.max = std::max(pair.max, box.x1 - 1);
        }
    }
    if (!info->attribute_lists || info->collect_mode <= SO_INFO_PER_BAND) return;
    // Per line: each line of the box gets the values.
    uint8_t seen[256];
    std::memcpy(seen, instance.attributes_seen, sizeof seen);
    for (int32_t y = box.y0; y < box.y1; ++y) {
        std::memcpy(instance.attributes_seen, seen, sizeof seen);
        soic_output_accumulated_attributes(instance, y - instance.band_first_line, *info);
    }
    std::memset(instance.attributes_seen, 0, sizeof instance.attributes_seen);
}

// Offers a group to its direct path; true when the path drew it.
bool draw_directly(SO_Inst& instance, VELK_HrGroup& g, const GGO_IntBox& band) {
    if (instance.ticket->post_render_convert || !direct_kind(instance, g)) return false;
    SOIC_HrState& hr = *instance.hr;
    use_record(instance, hr.batch);
    hr.batch.first = hr.batch.last = &g;
    SOIC_Touched touched;
    bool accepted = false;
    switch (g.kind) {
        case HrGroupKind::black_glyphs:
        case HrGroupKind::glyphs: accepted = soic_tamble_1bpp_bitmap_glyph(instance, g, band, touched); break;
        case HrGroupKind::rectangle: accepted = soic_tamble_rectangle_edge(instance, g, band, touched); break;
        case HrGroupKind::simple_image: accepted = soic_tamble_image_edge(instance, g, band, touched); break;
        default: break;
    }
    if (accepted) report_direct(instance, touched, band);
    return accepted;
}

bool soic_hr_rccr(SO_Inst& instance, const GGO_IntBox& band) {
    SOIC_HrState& hr = *instance.hr;
    for (VELK_HrGroup* g = hr.rccr.first; g;) {
        VELK_HrGroup* next = g == hr.rccr.last ? nullptr : g->meta;
        if (hr.unwhitened_count > 0 && whitening::direct_allowed(instance, *g)) {
            GGO_IntBox cover;
            const bool covers = soic_direct_cover(instance, *g, band, cover) && whitening::take_waiting(hr, cover);
            if (!whitening::whiten_waiting(instance, band, whitening::direct_reach(instance, *g, band))) return false;
            if (draw_directly(instance, *g, band)) {
                g = next;
                continue;
            }
            // Declined before writing anything: the rectangle waits for the tracked drawing below.
            if (covers) hr.unwhitened[hr.unwhitened_count++] = cover;
        } else if (draw_directly(instance, *g, band)) {
            g = next;
            continue;
        }
        next = form_batch(instance, *g, next);
        if (!render_batch(instance, *g, band)) return false;
        g = next;
    }
    instance.current_line = band.y1;
    // Boxes whose group drew nothing after all.
    for (; hr.unwhitened_count > 0; --hr.unwhitened_count) {
        if (!whitening::whiten_box(instance, band, hr.unwhitened[hr.unwhitened_count - 1])) return false;
    }
    instance.group.band_done = true;
    return true;
}

}  // namespace

// ---- Interface ---------------------------------------------------------------------------------------------------

void soic_create_edge_list(SO_Inst& instance, SOIC_MetaRecord& record, const GGO_IntBox& band, bool with_clips) {
    SOIC_HrState& hr = *instance.hr;
    VELK_DisplayList& list = *instance.display_list;
    list.generation = (list.generation + 1) | 1;
    hr.generation = list.generation;
    SOET_EdgeTrackingInfo& t = tracking(instance);
    t.multi_head = t.multi_tail = t.multi_cursor = nullptr;
    const bool sweep = record.kind == kSweepRecord;
    const bool first_band = list.first_band != 0;
    const int32_t line = instance.current_line;
    for_each_group(record, [&](VELK_HrGroup& g) {
        VELK_ScanlineEdgeList* first = first_scanline(g.lists);
        const bool tracked = sweep ? g.swept != 0 : std::max(g.edge_box.y0, g.clip_box.y0) < line;
        if (!first_band && tracked) first = first_from(first, line);
        if (first && first->key < band.y1) SOET_insert_scanline_to_multi_dl_list(t, first);
        if (sweep) g.swept = 1;
        if (!with_clips) return;
        for_each_clip(g, [&](VELK_Clip& clip) {
            if (static_cast<uint32_t>(clip.pass_stamp) == hr.generation) return;
            if (!sweep && clip.kind == ClipKind::rectangle_inside) return;
            VELK_ScanlineEdgeList* lists = first_scanline(clip.lists);
            if (sweep && clip.loaded && !first_band) lists = first_from(lists, line);
            if (lists && lists->key < band.y1) SOET_insert_scanline_to_multi_dl_list(t, lists);
            if (sweep) clip.loaded = 1;
            clip.pass_stamp = static_cast<int32_t>(hr.generation);
        });
    });
}

VELK_HrGroup* soic_top_most_group(const VELK_DisplayList& list) {
    VELK_HrGroup* top = nullptr;
    for (uint32_t slot = 0; list.band_top && slot < list.band_count; ++slot) {
        VELK_HrGroup* g = list.band_top[slot];
        if (g && (!top || above(*g, *top))) top = g;
    }
    return top;
}

bool soic_init_hr_render(SO_Inst& instance) {
    VELK_DisplayList& list = *instance.display_list;
    const uint32_t slots = list.band_count;
    auto* hr = static_cast<SOIC_HrState*>(GMM_calloc(instance.allocator, sizeof(SOIC_HrState)));
    if (!hr) {
        fail_allocation(instance);
        return false;
    }
    instance.hr = hr;
    if (slots > 0) {
        hr->cursors = static_cast<VELK_HrGroup**>(GMM_calloc(instance.allocator, sizeof(VELK_HrGroup*) * slots));
        hr->tops = static_cast<VELK_HrGroup**>(GMM_alloc(instance.allocator, sizeof(VELK_HrGroup*) * slots));
        hr->bottoms = static_cast<VELK_HrGroup**>(GMM_alloc(instance.allocator, sizeof(VELK_HrGroup*) * slots));
        hr->counters = static_cast<uint32_t*>(GMM_calloc(instance.allocator, sizeof(uint32_t) * slots));
        if (!hr->cursors || !hr->tops || !hr->bottoms || !hr->counters || !list.band_top || !list.band_lowest) {
            fail_allocation(instance);
            return false;
        }
        std::memcpy(hr->tops, list.band_top, sizeof(VELK_HrGroup*) * slots);
        std::memcpy(hr->bottoms, list.band_lowest, sizeof(VELK_HrGroup*) * slots);
    }
    list.generation |= 1;
    hr->generation = hr->render_generation = list.generation;
    list.first_band = 1;
    ++list.render_count;
    hr->psr = {&hr->rccr, kSweepRecord, nullptr, nullptr};
    hr->rccr = {nullptr, kBatchRecord, nullptr, nullptr};
    hr->batch = {nullptr, kBatchRecord, nullptr, nullptr};
    hr->current = &hr->psr;
    hr->sweep_may_walk = instance.edges->main.walk_vectors;
    instance.edges->main.walk_vectors = false;
    // The merges keep the start lists pending themselves.
    instance.edges->main.start_lists_prepared = true;
    instance.edges->group.start_lists_prepared = true;
    if (instance.ticket->group_mode == SO_GROUPS_WITHIN_TOP) set_pass_weights(instance, 1);
    return true;
}

void soic_cleanup_hr_render(SO_Inst& instance) {
    SOIC_HrState* hr = instance.hr;
    if (!hr) return;
    GMM_free(instance.allocator, hr->cursors);
    GMM_free(instance.allocator, hr->tops);
    GMM_free(instance.allocator, hr->bottoms);
    GMM_free(instance.allocator, hr->counters);
    if (instance.ticket->group_mode == SO_GROUPS_WITHIN_TOP) set_pass_weights(instance, 0);
    GMM_free(instance.allocator, hr);
    instance.hr = nullptr;
}

bool soic_hr_render(SO_Inst& instance, const GGO_IntBox& band, const GGO_IntBox&) {
    SOIC_HrState& hr = *instance.hr;
    VELK_DisplayList& list = *instance.display_list;
    const SO_RenderTicket& ticket = *instance.ticket;
    const uint32_t slots = list.band_count;
    const uint32_t slot_height = slots > 0 ? list.height / slots : 0;
    hr.last_slot = slot_height == 0 ? 0 : static_cast<uint32_t>(std::max(0, band.y1)) / slot_height;
    hr.last_slot = slots == 0 ? 0 : std::min(hr.last_slot, slots - 1);
    hr.single_band = band.y1 == ticket.band.y1 && band.y0 == 0;
    SO_OutBufs& out = *instance.out;
    for (int32_t i = 0; i < out.buffer_count; ++i) hr.call_offsets[i] = out.buffers[i].offset;
    hr.call_attribute_offset = out.attribute.offset;

    if (slots == 0) {
        empty(hr.psr);
        empty(hr.rccr);
    } else if (ticket.group_mode == SO_GROUPS_TOP_ONLY) {
        top_group_lists(instance);
    } else if (slots > 1 || !hr.single_band) {
        soic_create_meta_groups(instance, band);
    } else {
        whole_page_lists(instance);
    }
    if (list.overlap_area > kGroupOverlapSweepLimit && hr.rccr.first) {
        if (hr.psr.last) {
            hr.psr.last->meta = hr.rccr.first;
        } else {
            hr.psr.first = hr.rccr.first;
        }
        hr.psr.last = hr.rccr.last;
        empty(hr.rccr);
    }
    if (ticket.group_mode == SO_GROUPS_ALL) {
        if (VELK_HrGroup* last = last_overdrawn(instance, band)) sweep_up_to(instance, *last);
    }
    instance.group.band_done = false;
    hr.unwhitened_count = 0;
    const bool ok = soic_hr_psr(instance, band) && soic_hr_rccr(instance, band);
    instance.band = ticket.band;
    instance.tracking = &instance.edges->main;
    use_record(instance, hr.psr);
    list.first_band = 0;
    return ok;
}

void soic_process_clip_levels_rccr(SO_Inst& instance, const SOET_Edge& edge) {
    // Edges that carry the clip flag count as any other clip edge: a rotated rectangle clip has nothing else.
    VELK_ClipLevel* clip = as_clip_level(edge.levels);
    if (!clip) return;
    VELK_LevelRenderState& state = clip->state;
    const bool was_inside = state.winding != 0;
    update_winding(state, clip->winding, edge.kind, edge.direction ? 1 : -1);
    const bool inside = state.winding != 0;
    if (inside == was_inside) return;
    const int32_t change = inside ? 1 : -1;
    instance.scanline.weight_sum += change * state.pass_weight;
    if (clip->sense == ClipSense::inside) {
        instance.group.inside_clips += change;
    } else {
        instance.group.outside_clips += change;
    }
}

void soic_set_output_ptr(SO_Inst& instance, const GGO_IntBox& band, const GGO_IntBox& box) {
    SOIC_HrState& hr = *instance.hr;
    SO_OutBufs& out = *instance.out;
    const SO_RenderTicket& ticket = *instance.ticket;
    const int64_t dy = int64_t{box.y0} - band.y0;
    const uint32_t bits = ticket.output_format.bits;
    for (int32_t i = 0; i < out.buffer_count; ++i) {
        SO_OutBufDesc& buffer = out.buffers[i];
        const int64_t k = bits <= kPackedBits && ticket.plane_stride != 0 ? 1 : buffer.channels;
        const int64_t b = int64_t{bits} * k;
        const int64_t rows = dy * buffer.stride;
        // Whole bytes from the band's first byte: the band's x0 need not start a byte of packed output.
        const int64_t columns = floor_div8(int64_t{box.x0} * b) - floor_div8(int64_t{band.x0} * b);
        buffer.offset = static_cast<int32_t>(hr.call_offsets[i] + rows + columns);
        instance.row_offsets[i] = static_cast<int32_t>(rows);
    }
    if (out.attribute.data || instance.attribute_start) {
        const int64_t rows = dy * out.attribute.stride;
        out.attribute.offset = static_cast<int32_t>(hr.call_attribute_offset + rows + (box.x0 - band.x0));
        instance.attribute_row_offset = static_cast<int32_t>(rows);
    }
}

void soic_reset_output_ptr(SO_Inst& instance) {
    SO_OutBufs& out = *instance.out;
    for (int32_t i = 0; i < out.buffer_count; ++i) {
        out.buffers[i].offset = 0;
        instance.row_offsets[i] = 0;
    }
    out.attribute.offset = 0;
    instance.attribute_row_offset = 0;
}

}  // namespace velk

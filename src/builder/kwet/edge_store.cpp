// Software edges: every finished piece of a shape becomes a VELK_EdgeEntry on the scanline edge list of its start
// row. The edges of one shape are held aside and inserted together once the list's memory check agrees, so a shape
// that fails leaves every edge list as it was. The per-row statistics that size the renderer are kept here too.

#include "builder/kwet/edges.h"
#include "builder/kwlg/levels.h"
#include "display_list/display_list.h"
#include "display_list/errors.h"
#include "revorav/support/skip_list.h"

#include <algorithm>
#include <cstring>

namespace velk::edges {
namespace {

constexpr Error kNoVectorEdge{ErrorClass::no_memory, 107 * kFileNumberScale + __LINE__,
                              "KWET: Out of memory for edge skip list node"};
constexpr Error kNoRectangleEdge{ErrorClass::no_memory, 107 * kFileNumberScale + __LINE__,
                                 "KWET: Out of memory for edge skip list node."};
constexpr Error kNoHolder{ErrorClass::no_memory, 117 * kFileNumberScale + __LINE__,
                          "KWET: Out of memory for edge holder"};
constexpr Error kNoScanlineList{ErrorClass::no_memory, 117 * kFileNumberScale + __LINE__,
                                "KWET: Out of memory for skip list node."};

template <class Node>
Node* make_node(KWET_Instance* instance, int32_t key) {
    const ListMemory& memory = instance->owner->memory;
    return revorav::GUT_create_int_skip_list_node<Node>([&](size_t bytes) { return memory.list(kListHeap, bytes); },
                                                        key, instance->node_serial);
}

// The row's place in the index of the page's lists, or null for a row off the page or without an index.
VELK_ScanlineEdgeList** row_slot(KWET_Instance* instance, int32_t row) {
    if (!instance->row_lists_tried) {
        instance->row_lists_tried = 1;
        const uint32_t rows = instance->list->height;
        void* index = rows == 0 ? nullptr : instance->owner->memory.working(uint64_t{rows} * sizeof(void*));
        if (index) {
            std::memset(index, 0, uint64_t{rows} * sizeof(void*));
            instance->row_lists = static_cast<VELK_ScanlineEdgeList**>(index);
            instance->row_list_count = rows;
        }
    }
    if (row < 0 || static_cast<uint32_t>(row) >= instance->row_list_count) return nullptr;
    return &instance->row_lists[row];
}

VELK_ScanlineEdgeList* scanline_list(KWET_Instance* instance, int32_t row) {
    const ListOwner& owner = *instance->owner;
    VELK_HrGroup* group = nullptr;
    GUT_SkipList* target = owner.group_target ? owner.group_target(owner.group_target_context, &group) : nullptr;
    const bool fingered = !owner.group_target && !instance->plain_rows;
    VELK_ScanlineEdgeList* const finger = fingered ? instance->row_finger : nullptr;
    if (finger && finger->key == row) return finger;
    VELK_ScanlineEdgeList** const slot = fingered ? row_slot(instance, row) : nullptr;
    if (slot && *slot) return instance->row_finger = *slot;
    GUT_SkipList& start_list =
        target ? *target : instance->list->start_lists[start_list_of(row, instance->list->height)];
    auto* list = revorav::GUT_find_int_skip_list_node<VELK_ScanlineEdgeList>(start_list, row);
    if (!list) {
        list = make_node<VELK_ScanlineEdgeList>(instance, row);
        if (!list) return fail(instance->owner->errors, kNoScanlineList);
        list->group = group;
        revorav::GUT_insert_int_skip_list_node(start_list, list);
    }
    if (fingered) instance->row_finger = list;
    if (slot) *slot = list;
    return list;
}

}  // namespace

Holder* take_holder(KWET_Instance* instance, const Error& error) {
    if (instance->pool_used < kPoolHolders) return &instance->pool[instance->pool_used++];
    OverflowHolders* block = instance->overflow;
    if (!block || block->used == kOverflowHolders) {
        block = static_cast<OverflowHolders*>(instance->owner->memory.working(sizeof(OverflowHolders)));
        if (!block) return fail(instance->owner->errors, error);
        block->link = instance->overflow;
        block->used = 0;
        instance->overflow = block;
    }
    return &block->holders[block->used++];
}

// Holds the edge for the commit, on the list of its start row.
bool hold_edge(KWET_Instance* instance, VELK_EdgeEntry* edge, int32_t row) {
    Holder* holder = take_holder(instance, kNoHolder);
    if (!holder) return false;
    VELK_ScanlineEdgeList* target = scanline_list(instance, row);
    if (!target) return false;
    *holder = {instance->new_edges, edge, target};
    instance->new_edges = holder;
    ++instance->list->statistics.edges;
    return true;
}

namespace {

void widen_rows(KWET_Instance* instance, int32_t top, int32_t bottom) {
    instance->extent.widen_rows(top, bottom);
    instance->owner->object_extent.widen_rows(top, bottom);
}

}  // namespace

namespace {

using Lanes = int32_t __attribute__((vector_size(16)));
constexpr uint32_t kLanes = sizeof(Lanes) / sizeof(int32_t);
static_assert(kLanes == 4 && kStatisticBuckets % kLanes == 0);

Lanes lanes_of(int32_t value) {
    return Lanes{} + value;
}

Lanes load_lanes(const int32_t* from) {
    Lanes lanes;
    std::memcpy(&lanes, from, sizeof lanes);
    return lanes;
}

Lanes larger(Lanes a, Lanes b) {
    const Lanes a_larger = a > b;
    return (a & a_larger) | (b & ~a_larger);
}

int32_t largest(Lanes lanes) {
    const Lanes halves = larger(lanes, __builtin_shufflevector(lanes, lanes, 2, 3, 0, 1));
    return larger(halves, __builtin_shufflevector(halves, halves, 1, 0, 3, 2))[0];
}

// Entries of the active edge list the edges of a bucket take: a vector-parent edge takes three, a rectangle two.
template <class Loads>
Loads entries_of(Loads vector, Loads parent, Loads rectangle, Loads bitmap, Loads crossings) {
    return vector + 3 * parent + 2 * rectangle + bitmap + crossings;
}

int32_t entries_at(const RowLoads& loads, uint32_t bucket) {
    const auto& s = loads.sums;
    return entries_of(s[kVectorEdges][bucket], s[kParentEdges][bucket], s[kRectangleEdges][bucket],
                      s[kBitmapEdges][bucket], s[kBitmapCrossings][bucket]);
}

// Adds `amount` to `counter`'s loads of buckets first to last and, with `kActivity`, `activity` to the level
// activity's, a group of lanes at a time over the whole groups that hold the first and the last: a bucket of such a
// group outside first to last is added nothing.
template <bool kActivity>
void add_to_buckets(RowLoads& loads, Counter counter, uint32_t first, uint32_t last, int32_t amount, int32_t activity) {
    int32_t* const sums = loads.sums[counter];
    int32_t* const active = loads.sums[kLevelActivity];
    const Lanes added = lanes_of(amount);
    const Lanes active_added = lanes_of(activity);
    const Lanes low = lanes_of(static_cast<int32_t>(first));
    const Lanes high = lanes_of(static_cast<int32_t>(last));
    const uint32_t first_group = first & ~(kLanes - 1);
    Lanes bucket = Lanes{0, 1, 2, 3} + static_cast<int32_t>(first_group);
    for (uint32_t g = first_group; g <= last; g += kLanes, bucket += static_cast<int32_t>(kLanes)) {
        const Lanes inside = (bucket >= low) & (bucket <= high);
        const Lanes loaded = load_lanes(sums + g) + (added & inside);
        std::memcpy(sums + g, &loaded, sizeof loaded);
        if constexpr (kActivity) {
            const Lanes level_activity = load_lanes(active + g) + (active_added & inside);
            std::memcpy(active + g, &level_activity, sizeof level_activity);
        }
    }
}

// Notes `amount` for `counter`'s loads of buckets first to last, and `activity` for the level activity's unless it is
// null, as steps that the commit adds up.
void add_steps_of(RowSteps& steps, RowLoads& loads, Counter counter, uint32_t first, uint32_t last, int32_t amount,
                  const int32_t* activity) {
    const auto step = [&](Counter c, int32_t value) {
        steps.steps[c][first] += value;
        steps.steps[c][last + 1] -= value;
        loads.stepped |= 1u << c;
    };
    step(counter, amount);
    if (activity) step(kLevelActivity, *activity);
}

// Once the adds since the last commit have passed kStepAfterBuckets: as steps, in a block taken for the time until the
// commit; false where the block cannot be had, and then the adds go on bucket by bucket.
[[gnu::noinline]] bool added_as_steps(KWET_Instance* instance, Counter counter, uint32_t first, uint32_t last,
                                      int32_t amount, const int32_t* activity) {
    RowLoads& loads = instance->loads;
    if (!loads.steps) {
        auto* steps = static_cast<RowSteps*>(instance->owner->memory.working(sizeof(RowSteps)));
        loads.added = 0;  // a refused block is asked for again only after as many adds more
        if (!steps) return false;
        std::memset(static_cast<void*>(steps), 0, sizeof(RowSteps));
        loads.steps = steps;
    }
    add_steps_of(*loads.steps, loads, counter, first, last, amount, activity);
    return true;
}

// Adds to one counter's loads of buckets first to last; then as much level activity, unless none is asked for.
// Every edge comes this way, so it is made inside each caller.
[[gnu::always_inline]] inline void add_to_loads(KWET_Instance* instance, Counter counter, uint32_t first, uint32_t last,
                                                int32_t amount, const int32_t* activity = nullptr) {
    RowLoads& loads = instance->loads;
    if (amount < 0 || (activity && *activity < 0)) loads.fell = true;
    if (first > last) return;
    loads.touched_first = std::min(loads.touched_first, static_cast<uint16_t>(first));
    loads.touched_last = std::max(loads.touched_last, static_cast<uint16_t>(last));
    loads.added_to |= 1u << counter | (activity ? 1u << kLevelActivity : 0u);
    if ((loads.steps || loads.added >= kStepAfterBuckets) &&
        added_as_steps(instance, counter, first, last, amount, activity))
        return;
    loads.added += last - first + 1;
    if (activity) return add_to_buckets<true>(loads, counter, first, last, amount, *activity);
    add_to_buckets<false>(loads, counter, first, last, amount, 0);
}

// The buckets an edge from `start_row` to `end_row` loads; false when it lies off the page. `*sign` is -1 for an end
// above the start, whose amounts come back off the buckets between the two (none when the end is just above the
// start, though a load taken back still counts as fallen).
bool loaded_buckets(const KWET_Instance* instance, int32_t start_row, int32_t end_row, uint32_t* first, uint32_t* last,
                    int32_t* sign) {
    constexpr uint32_t kLast = kStatisticBuckets - 1;
    const auto height = static_cast<int64_t>(instance->list->height);
    *sign = 1;
    if (height == 0) {
        *first = 0, *last = kLast;
        return true;
    }
    if (start_row >= height || end_row < 0) return false;
    const auto bucket = [&](int32_t row) { return static_cast<uint32_t>(int64_t{row} * kStatisticBuckets / height); };
    const uint32_t start = start_row < 0 ? 0 : bucket(start_row);
    const uint32_t end = end_row >= height ? kLast : std::min(bucket(end_row), kLast);
    if (start <= end) {
        *first = start, *last = end;
    } else {
        *first = end + 1, *last = start - 1, *sign = -1;
    }
    return true;
}

}  // namespace

// The rows' load is counted by bucket: an edge loads the buckets from that of its start row to that of its end row,
// or to the foot of the page when it ends below it or in the last bucket.
void add_to_counter(KWET_Instance* instance, Counter counter, int32_t start_row, int32_t end_row, int32_t amount) {
    uint32_t first = 0, last = 0;
    int32_t sign = 1;
    if (!loaded_buckets(instance, start_row, end_row, &first, &last, &sign)) return;
    add_to_loads(instance, counter, first, last, sign * amount);
}

void count_bitmap_edge(KWET_Instance* instance, int32_t start_row, int32_t end_row, int32_t crossings,
                       int32_t activity) {
    uint32_t first = 0, last = 0;
    int32_t sign = 1;
    if (!loaded_buckets(instance, start_row, end_row, &first, &last, &sign)) return;
    add_to_loads(instance, kBitmapEdges, first, last, sign);
    add_to_loads(instance, kBitmapCrossings, first, last, sign * crossings);
    add_to_loads(instance, kLevelActivity, first, last, sign * activity);
}

void add_to_counter_and_activity(KWET_Instance* instance, Counter counter, int32_t start_row, int32_t end_row,
                                 int32_t amount, int32_t activity) {
    uint32_t first = 0, last = 0;
    int32_t sign = 1;
    if (!loaded_buckets(instance, start_row, end_row, &first, &last, &sign)) return;
    const int32_t signed_activity = sign * activity;
    if (counter == kLevelActivity) {
        add_to_loads(instance, counter, first, last, sign * amount);
        add_to_loads(instance, kLevelActivity, first, last, signed_activity);
    } else {
        add_to_loads(instance, counter, first, last, sign * amount, &signed_activity);
    }
}

bool start_vector_edge(KWET_Instance* instance, int32_t bottom_y, int32_t family, Point* start) {
    int32_t end_row = 0;
    if (family == 1) {
        // Touched pixels: the edge starts a row early and ends a row late.
        start->y -= 16;
        end_row = (bottom_y >> 4) + 1;
        instance->list->render_to_path = 0;
    } else if (family == 0) {
        end_row = (bottom_y + 7) >> 4;
        // Pixel centres: the edge is tracked half a pixel up and left, so that rows start at their sampling line.
        if (!instance->redraw) *start = {start->x - 8, start->y - 8};
    } else {
        return false;
    }
    widen_rows(instance, start->y >> 4, end_row);
    return true;
}

void count_vector_edge(KWET_Instance* instance, int32_t family, int32_t start_row, int32_t bottom_y, int32_t weight,
                       KWLG_LevelRef* levels) {
    const int32_t counted_end = (bottom_y + 15) >> 4;
    const PathTracker& tracker = instance->tracker;
    // Only the hardware keeps band activations; a software list's maximum stands.
    if (instance->owner->hardware()) {
        instance->list->statistics.band_activations = KWLG_update_band_max_level_activations(
            instance->list->statistics.band_activations, instance->owner, start_row, counted_end, tracker.run_min >> 4,
            (tracker.run_max + 15) >> 4, static_cast<uint32_t>(weight), levels);
    }
    add_to_counter_and_activity(instance, family == 0 ? kVectorEdges : kParentEdges, start_row, counted_end, 1,
                                weight * static_cast<int32_t>(KWLG_active_level_count(instance->owner, levels)));
}

namespace {

// Every vector edge asks for one of a handful of palette entries, which stay where they are once made.
VELK_EdgeTypePaletteEntry* vector_palette(KWET_Instance* instance, int32_t family, bool reversed, int32_t device_mode) {
    if (family < 0 || family > 1 || device_mode < 0 || device_mode > 2)
        return palette_entry(instance, kPageOrientation, family, reversed, device_mode, false);
    VELK_EdgeTypePaletteEntry*& kept =
        instance->vector_palettes[instance->thin_lines ? 1 : 0][family][device_mode][reversed ? 1 : 0];
    if (!kept) kept = palette_entry(instance, kPageOrientation, family, reversed, device_mode, false);
    return kept;
}

}  // namespace

bool create_vector_edge(KWET_Instance* instance, Point top, int32_t bottom_y, int32_t family, bool reversed,
                        uint32_t length, const uint8_t* data, int32_t device_mode, KWLG_LevelRef* levels) {
    Point start = top;
    if (!start_vector_edge(instance, bottom_y, family, &start)) return false;
    const int32_t start_row = start.y >> 4;

    VELK_EdgeTypePaletteEntry* palette = vector_palette(instance, family, reversed, device_mode);
    if (!palette) return false;
    auto* edge = make_node<VELK_EdgeEntry>(instance, start.x);
    if (!edge) return fail(instance->owner->errors, kNoVectorEdge);

    count_vector_edge(instance, family, start_row, bottom_y, family == 0 ? 2 : 1, levels);

    edge->type = EdgeType::segments;
    edge->palette = palette;
    edge->inside_rectangle = device_mode == 1 ? 1 : 0;
    edge->direction = reversed ? 1 : 0;
    edge->levels = levels->first;
    edge->subpixel_y = static_cast<uint8_t>(start.y - 16 * start_row);
    edge->segments.reversed = reversed ? 1 : 0;
    edge->segments.length = length;
    edge->segments.data = length == 0 ? nullptr : reversed ? data + length - 1 : data;
    return hold_edge(instance, edge, start_row);
}

bool draw_rectangle(KWET_Instance* instance, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t direction,
                    uint8_t inside_rectangle, KWLG_LevelRef* levels) {
    widen_rows(instance, y0, y1);
    VELK_EdgeTypePaletteEntry* palette = rectangle_palette_entry(instance);
    if (!palette) return false;
    auto* edge = make_node<VELK_EdgeEntry>(instance, static_cast<int32_t>(int64_t{x0} * 16));
    if (!edge) return fail(instance->owner->errors, kNoRectangleEdge);
    edge->type = EdgeType::rectangle;
    edge->palette = palette;
    edge->inside_rectangle = inside_rectangle;
    edge->direction = direction;
    edge->levels = levels->first;
    edge->rectangle = {x1 - x0, y1 - y0};
    add_to_counter_and_activity(instance, kRectangleEdges, y0, y1, 1,
                                2 * static_cast<int32_t>(KWLG_active_level_count(instance->owner, levels)));
    return hold_edge(instance, edge, y0);
}

void transfer_new_edges(KWET_Instance* instance) {
    while (Holder* holder = instance->new_edges) {
        instance->new_edges = holder->next;
        holder->next = instance->stored_edges;
        instance->stored_edges = holder;
    }
}

void reset_holders(KWET_Instance* instance) {
    instance->pool_used = 0;
    while (OverflowHolders* block = instance->overflow) {
        instance->overflow = block->link;
        instance->owner->memory.release(block);
    }
    instance->new_edges = nullptr;
    instance->stored_edges = nullptr;
}

namespace {

void untouch(RowLoads& loads) {
    loads.touched_first = static_cast<uint16_t>(kStatisticBuckets);
    loads.touched_last = 0;
    loads.added_to = 0;
}

// The highest loads over all the rows, walked afresh.
void walk_loads(RowLoads& loads) {
    std::fill_n(loads.most, kCounters, 0);
    loads.most_entries = 0;
    for (uint32_t bucket = 0; bucket < kStatisticBuckets; ++bucket) {
        for (int32_t c = 0; c < kCounters; ++c) loads.most[c] = std::max(loads.most[c], loads.sums[c][bucket]);
        loads.most_entries = std::max(loads.most_entries, entries_at(loads, bucket));
    }
    loads.fell = false;
    untouch(loads);
}

// Raises the highest loads to those of the buckets added to since they were last brought up to date. While no load
// falls, the highest loads are those over every bucket: the others are as they were then, and so is every load of a
// counter not added to since. The buckets are walked a group of lanes at a time, whose buckets outside the range
// cannot raise a highest load either. Most shapes add to one kind of edge and the level activity alone.
template <uint32_t kAddedTo>
void raise_counters(RowLoads& loads) {
    const auto& s = loads.sums;
    Lanes most[kCounters];
    for (int32_t c = 0; c < kCounters; ++c) most[c] = lanes_of(loads.most[c]);
    Lanes most_entries = lanes_of(loads.most_entries);
    for (uint32_t g = loads.touched_first & ~(kLanes - 1); g <= loads.touched_last; g += kLanes) {
        Lanes sums[kCounters];
        for (int32_t c = 0; c < kCounters; ++c) {
            sums[c] = load_lanes(s[c] + g);
            if (kAddedTo & (1u << c)) most[c] = larger(most[c], sums[c]);
        }
        most_entries = larger(most_entries, entries_of(sums[kVectorEdges], sums[kParentEdges], sums[kRectangleEdges],
                                                       sums[kBitmapEdges], sums[kBitmapCrossings]));
    }
    for (int32_t c = 0; c < kCounters; ++c)
        if (kAddedTo & (1u << c)) loads.most[c] = largest(most[c]);
    loads.most_entries = largest(most_entries);
}

void raise_to_touched(RowLoads& loads) {
    if (loads.touched_first > loads.touched_last) return;
    constexpr uint32_t kVectorShapes = 1u << kLevelActivity | 1u << kVectorEdges;
    constexpr uint32_t kEveryCounter = (1u << kCounters) - 1;
    if ((loads.added_to & ~kVectorShapes) == 0) {
        raise_counters<kVectorShapes>(loads);
    } else {
        raise_counters<kEveryCounter>(loads);
    }
    untouch(loads);
}

// The running sums of four buckets' steps, from `carried` for the buckets before them.
Lanes running_sums(Lanes steps, Lanes carried) {
    const Lanes none{};
    const Lanes pairs = steps + __builtin_shufflevector(steps, none, 4, 0, 1, 2);
    return carried + pairs + __builtin_shufflevector(pairs, none, 4, 5, 0, 1);
}

// Adds the steps noted since the last commit to the loads of the buckets touched, a group of lanes at a time over the
// whole groups that hold the first and the last, and gives their block back. A bucket of those groups outside the
// touched ones is added nothing: no step lies before the first, and past the last every run has stepped down again.
void add_steps(KWET_Instance* instance) {
    RowLoads& loads = instance->loads;
    loads.added = 0;
    RowSteps* const steps = loads.steps;
    if (!steps) return;
    const uint32_t first_group = loads.touched_first & ~(kLanes - 1);
    for (int32_t c = 0; c < kCounters && loads.touched_first <= loads.touched_last; ++c) {
        if (!(loads.stepped & (1u << c))) continue;
        int32_t* const sums = loads.sums[c];
        const int32_t* const counter_steps = steps->steps[c];
        Lanes carried{};
        for (uint32_t g = first_group; g <= loads.touched_last; g += kLanes) {
            const Lanes running = running_sums(load_lanes(counter_steps + g), carried);
            const Lanes loaded = load_lanes(sums + g) + running;
            std::memcpy(sums + g, &loaded, sizeof loaded);
            carried = __builtin_shufflevector(running, running, 3, 3, 3, 3);
        }
    }
    loads.stepped = 0;
    loads.steps = nullptr;
    instance->owner->memory.release(steps);
}

// Raises the list's maxima to the rows' highest loads; they are never lowered.
void update_maxima(KWET_Instance* instance) {
    add_steps(instance);
    RowLoads& loads = instance->loads;
    if (loads.fell) {
        walk_loads(loads);
    } else {
        raise_to_touched(loads);
    }
    VELK_DisplayListStatistics& s = instance->list->statistics;
    const auto raise = [](uint32_t& maximum, int32_t value) {
        if (value > 0 && static_cast<uint32_t>(value) > maximum) maximum = static_cast<uint32_t>(value);
    };
    raise(s.active_levels, loads.most[kLevelActivity]);
    raise(s.vector_edges, loads.most[kVectorEdges]);
    raise(s.parent_edges, loads.most[kParentEdges]);
    raise(s.rectangle_edges, loads.most[kRectangleEdges]);
    raise(s.bitmap_edges, loads.most[kBitmapEdges]);
    raise(s.bitmap_crossings, loads.most[kBitmapCrossings]);
    raise(s.active_edge_entries, loads.most_entries);
}

}  // namespace

bool commit_stored_edges(KWET_Instance* instance) {
    transfer_new_edges(instance);
    // Each path's edges lie in the order they were made, later paths in front.
    Holder* const edges = instance->stored_edges;
    update_maxima(instance);
    const ListOwner& owner = *instance->owner;
    const bool agreed = !owner.can_render || owner.can_render(owner.can_render_context);
    if (agreed) {
        for (Holder* holder = edges; holder; holder = holder->next) {
            instance->sink->insert(instance, *holder);
        }
    }
    reset_holders(instance);
    return agreed;
}

const EdgeSink kSoftwareEdges{
    create_vector_edge,
    draw_rectangle,
    draw_software_bitmap,
    [](KWET_Instance*, Holder& holder) { revorav::GUT_insert_int_skip_list_node(holder.target->edges, holder.edge); },
};

}  // namespace velk::edges

// Group-structured lists: opening objects and transparency groups, their clips, and filing each finished object in
// its band slot, merged into the slot's previous group where the two are compatible.
//
// The edge module's scanline lists and edges are intrusive skip-list nodes whose level-0 link is the plain chain the
// renderer walks, so a finished object's lists are already chains; merging only splices them.

#include "builder/kwvl/group_structure.h"

#include "builder/kwet/list_owner.h"
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/module_wiring.h"
#include "builder/memory/instance.h"
#include "display_list/display_list.h"
#include "display_list/errors.h"
#include "display_list/fills.h"
#include "display_list/levels.h"
#include "revorav/support/geometry.h"

#include <revorav/colour.h>

#include <algorithm>
#include <cstring>

using velk::Error;
using velk::ErrorClass;
using velk::fail;
using velk::HrGroupKind;

namespace {

constexpr uint32_t kFile = 556 * velk::kFileNumberScale;
constexpr Error kNoRecord{ErrorClass::no_memory, kFile + __LINE__,
                          "VELK-DL: Cannot allocate new VELK_HrGroup instance."};
constexpr Error kNoHeads{ErrorClass::no_memory, kFile + __LINE__,
                         "VELK-DL: Cannot allocate Display List Head Pointer."};
constexpr Error kNoTails{ErrorClass::no_memory, kFile + __LINE__,
                         "VELK-DL: Cannot allocate Display List Tail Pointer."};
constexpr Error kNoSweeps{ErrorClass::no_memory, kFile + __LINE__, "VELK-DL: Cannot allocate Last non-opaque group."};
constexpr Error kNoPrevious{ErrorClass::no_memory, kFile + __LINE__, "KWVL: Cannot allocate for previous group array."};

constexpr uint32_t kBlockBytes = 8'192;

// Starts a fresh measurement of the edges added next. Clip edges and object edges go through the
// same extent, so it is reset between them.
void reset_extent(KWVL_InstPriv* p) {
    if (velk::ObjectExtent* e = kwvl_object_extent(p->edges)) *e = velk::ObjectExtent{};
}

// With no extent to read, this gives a default one, so that callers need no null check.
velk::ObjectExtent extent(KWVL_InstPriv* p) {
    if (const velk::ObjectExtent* e = kwvl_object_extent(p->edges)) return *e;
    return {};
}

// Hands out zeroed records from a block that is used up front to back. A block holds a whole
// number of records: for 120 bytes each, 8192 / 120 gives 68 records and 8160 bytes. record_size
// must be set beforehand, as kwvl_hr_new_group_builder does when grouping is on, because it is a
// divisor here.
void* take_record(KWVL_InstPriv* p, KWVL_HrBlockAllocator& a) {
    if (!a.next || a.bytes_left < a.record_size) {
        int32_t bytes = a.record_size * (static_cast<int32_t>(kBlockBytes) / a.record_size);
        void* block = nullptr;
        while (
            !(block = KWVM2_alloc_ex(p->memory, velk::kListHeap, 8, static_cast<uint64_t>(bytes), nullptr, nullptr))) {
            // When a full block cannot be had, one attempt is made with room for a single record;
            // only if that fails too is the error raised.
            if (bytes == a.record_size) return fail(p->errors, kNoRecord);
            bytes = a.record_size;
        }
        a.next = static_cast<uint8_t*>(block);
        a.bytes_left = bytes;
    }
    void* record = a.next;
    a.next += a.record_size;
    a.bytes_left -= a.record_size;
    std::memset(record, 0, static_cast<size_t>(a.record_size));
    return record;
}

// Prefers a record given back by a merge over new memory. The free list runs through the record's
// own next field, so the head is moved on before the record is cleared.
template <class Record>
Record* take(KWVL_InstPriv* p, KWVL_HrBlockAllocator& a, Record*& free_list) {
    if (Record* r = free_list) {
        free_list = r->next;
        *r = Record{};
        return r;
    }
    return static_cast<Record*>(take_record(p, a));
}

// Both ends count as part of a box, so boxes that only touch overlap: x 0 to 10 and x 10 to 20 do.
bool overlap(const GGO_IntBox& a, const GGO_IntBox& b) {
    return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
}

// A missing fill counts as opaque. A divided fill is opaque only if each division is, so one
// transparent division is enough to spoil it.
bool fill_opaque(const VELK_FillSource* fill) {
    if (!fill) return true;
    if (fill->single) return fill->handle.opaque != 0;
    for (const VELK_FillDivision& division : fill->divisions)
        if (!division.handle.opaque) return false;
    return true;
}

// Counts the edges of a finished chain of scanline lists.
uint32_t count_edges(VELK_ScanlineEdgeList* lists) {
    uint32_t n = 0;
    for (; lists; lists = lists->next)
        for (VELK_EdgeEntry* e = velk::first_edge(*lists); e; e = e->next) ++n;
    return n;
}

// Stops at the first edge that fails. A chain without edges passes.
template <class Pred>
bool every_edge(VELK_ScanlineEdgeList* lists, Pred pred) {
    for (; lists; lists = lists->next)
        for (VELK_EdgeEntry* e = velk::first_edge(*lists); e; e = e->next)
            if (!pred(*e)) return false;
    return true;
}

// Accepts only an untiled three-channel 8-bit image without opacity or map, going to an 8-bit
// additive format; other images keep the general image kind.
bool is_simple_image(const VELK_ImageFill& image, const SO_PixelFormat& render) {
    return image.image_kind == velk::ImageKind{} && image.compression == velk::ImageCompression{} &&
           image.sampling == velk::Sampling{} && image.tile_width == 0 && image.tile_height == 0 &&
           image.colour_model == 0 && image.channels == 3 && !image.has_opacity && image.map == nullptr &&
           image.depth_code == GNC_DEPTH_8 && render.model == GBC_MODEL_ADDITIVE && render.bits == 8;
}

// The kind a finished group may take from its first level, its fill and its edges.
void classify(KWVL_InstPriv* p, VELK_HrGroup& g, uint32_t edges) {
    VELK_ScanlineEdgeList* lists = velk::first_scanline(g.lists);
    VELK_EdgeEntry* first = lists ? velk::first_edge(*lists) : nullptr;
    // Each early return leaves the kind as it was, which is the valid general answer. Only the
    // first edge's first level is examined for operator and fill.
    if (!first || !first->levels || first->levels->kind != velk::LevelKind::object) return;
    const auto& level = *reinterpret_cast<const VELK_ObjectLevel*>(first->levels);
    if (level.operator_type != velk::OperatorType::raster || level.op != velk::kRop2Copy || !level.fill) return;
    const VELK_FillHandle& fill = *level.fill;
    // KWVL_hr_insert_clip_entry counts a rectangular outside clip among the outside clips, so that
    // one rules this out as well; only rectangles that keep their inside are allowed.
    const bool rectangle_clips_only = g.inside_clips == 0 && g.outside_clips == 0;
    const bool one_rectangle = edges == 1 && first->type == velk::EdgeType::rectangle;
    const SO_PixelFormat& render = p->list->render_format;
    if (velk::is_direct(fill.kind)) {
        if (!fill.colour || g.kind != HrGroupKind::plain || !rectangle_clips_only) return;
        if (first->type == velk::EdgeType::bitmap) {
            // One bitmap that is reversed or scaled, or one edge of another type, keeps the whole
            // group out of the glyph kinds.
            const bool plain_masks = every_edge(lists, [](const VELK_EdgeEntry& e) {
                return e.type == velk::EdgeType::bitmap && !e.bitmap.rows_reversed && e.bitmap.scale_shift == 0;
            });
            if (!plain_masks) return;
            const GBC_Color& c = *fill.colour;
            // Opacity is counted in channels but is no colour: four channels with opacity leave
            // three, one of two leaves one.
            const uint32_t channels = c.has_opacity ? c.channels - 1u : c.channels;
            const uint32_t space =
                render.model == GBC_MODEL_ADDITIVE ? (channels == 1 ? 2 : 0) : (channels == 1 ? 5 : 3);
            g.kind = GNC_is_color_black(&c, space) ? HrGroupKind::black_glyphs : HrGroupKind::glyphs;
        } else if (one_rectangle) {
            g.kind = HrGroupKind::rectangle;
        }
        return;
    }
    const auto* image = velk::fill_object<VELK_ImageFill>(fill);
    if (!image) return;
    if (g.kind != HrGroupKind::plain) {
        // may_merge never sees this kind in an earlier group, because link_on_top turns it into
        // sweep when filing. Such an image therefore starts a group of its own, though later
        // sweeps may join it.
        g.kind = HrGroupKind::sweep_image;
        return;
    }
    g.kind = HrGroupKind::image;
    if (one_rectangle && rectangle_clips_only && is_simple_image(*image, render)) g.kind = HrGroupKind::simple_image;
}

// Decides whether g may join d, the last group filed in the same slot. The combined weight must
// stay below the limit: with a limit of 100, 60 and 39 may join but 60 and 40 may not. Sweeps may
// join across gaps in z and with different clips. Other kinds need equal clips and consecutive z,
// and the kinds glyphs and rectangle do not merge at all.
bool may_merge(const KWVL_HrGroupBuilder& b, const VELK_HrGroup& g, const VELK_HrGroup* d) {
    if (!d || uint32_t{g.size_weight} + d->size_weight >= b.merge_limit || g.kind != d->kind) return false;
    const bool next = g.z == d->z + 1;
    if (g.clip_key != d->clip_key) return g.kind == HrGroupKind::sweep;
    if (g.kind == HrGroupKind::sweep) return true;
    if (overlap(g.edge_box, d->edge_box))
        return next &&
               (g.kind == HrGroupKind::plain || g.kind == HrGroupKind::black_glyphs || g.kind == HrGroupKind::image);
    return next && g.kind != HrGroupKind::glyphs && g.kind != HrGroupKind::rectangle;
}

// Splices two chains of edges, ascending by start x; equal keys keep d's first.
VELK_EdgeEntry* merge_edges(VELK_EdgeEntry* a, VELK_EdgeEntry* b) {
    VELK_EdgeEntry head{};
    VELK_EdgeEntry* tail = &head;
    while (a && b) {
        // lower is a reference, so moving it on advances whichever of the two chains supplied the
        // node.
        VELK_EdgeEntry*& lower = b->key < a->key ? b : a;
        tail->next = lower;
        tail = lower;
        lower = lower->next;
    }
    tail->next = a ? a : b;
    return head.next;
}

// Moves g's scanline lists into d in key order. With d holding 10 and 12 and g holding 10 and 11,
// the result is 10 with both sets of edges, then 11, then 12. Only level-0 links are rewritten, so
// a merged group has to be walked through next rather than searched by the higher links.
void merge_lists(VELK_HrGroup& d, VELK_HrGroup& g) {
    // The back pointers change first, while g's chain is still whole; g's record is cleared after
    // the merge.
    for (VELK_ScanlineEdgeList* l = velk::first_scanline(g.lists); l; l = l->next) l->group = &d;
    VELK_ScanlineEdgeList* a = velk::first_scanline(d.lists);
    VELK_ScanlineEdgeList* b = velk::first_scanline(g.lists);
    VELK_ScanlineEdgeList** tail = reinterpret_cast<VELK_ScanlineEdgeList**>(&d.lists.links[0]);
    while (a && b) {
        if (a->key == b->key) {
            // d's list takes in the edges and g's list node drops out of the chain. a stays where
            // it is until a higher key in b lets it be linked.
            a->edges.links[0] = merge_edges(velk::first_edge(*a), velk::first_edge(*b));
            b = b->next;
            continue;
        }
        VELK_ScanlineEdgeList*& lower = b->key < a->key ? b : a;
        *tail = lower;
        tail = &lower->next;
        lower = lower->next;
    }
    *tail = a ? a : b;
}

// Folds g into d and gives g's record back to the free list. g must not be used afterwards.
void merge_into(KWVL_InstPriv* p, KWVL_HrGroupBuilder& b, VELK_HrGroup& d, VELK_HrGroup& g) {
    // No group is left out of this count, so an image already in d counts against g as well.
    if (g.kind != HrGroupKind::black_glyphs && g.kind != HrGroupKind::glyphs)
        p->list->overlap_area += velk::hr::ring_overlap(b, revorav::intersection(g.edge_box, g.clip_box), nullptr);
    // d takes the newer z, so the object after g still counts as consecutive and can join too.
    d.z = g.z;
    d.size_weight = static_cast<uint16_t>(d.size_weight + g.size_weight);
    d.edge_box = revorav::united(d.edge_box, g.edge_box);
    d.clip_box = revorav::united(d.clip_box, g.clip_box);
    if (g.clip_key == d.clip_key) {
        // Equal keys mean d already lists these clips, so g's sets are recycled. The clips they
        // point to are left alone.
        while (VELK_ClipSet* set = g.clip_sets) {
            g.clip_sets = set->next;
            set->next = b.free_clip_sets;
            b.free_clip_sets = set;
        }
    } else {
        VELK_ClipSet** end = &d.clip_sets;
        while (*end) end = &(*end)->next;
        *end = g.clip_sets;
        // A sweep kept alive only to its clip bottom needs the key of whichever group has clips.
        if (d.clip_key == 0) d.clip_key = g.clip_key;
    }
    d.clip_bottom = std::max(d.clip_bottom, g.clip_bottom);
    merge_lists(d, g);
    // This has to follow merge_lists, which still reads g's chains. Clearing also drops g's links
    // to lists and clip sets that d now holds.
    g = VELK_HrGroup{};
    g.next = b.free_groups;
    b.free_groups = &g;
}

// Files a group that could not merge as the new top of its slot, joined to the former top in both
// directions. The first group in a slot becomes its lowest as well.
void link_on_top(KWVL_InstPriv* p, KWVL_HrGroupBuilder& b, VELK_HrGroup& g, uint32_t slot) {
    VELK_DisplayList& list = *p->list;
    b.previous[slot] = &g;
    if (VELK_HrGroup* top = list.band_top[slot]) {
        top->next = top->meta = top->upper = &g;
        g.lower = top;
    } else {
        list.band_lowest[slot] = &g;
    }
    list.band_top[slot] = &g;
    ++list.groups_made;
    bool image = g.kind == HrGroupKind::image;
    if (g.kind == HrGroupKind::sweep || g.kind == HrGroupKind::sweep_image) {
        list.band_last_sweep[slot] = &g;
        image = image || g.kind == HrGroupKind::sweep_image;
        // The image variant has served its purpose once the local flag is set; from here on the
        // group is an ordinary sweep, and later sweeps can merge into it.
        g.kind = HrGroupKind::sweep;
    }
    const GGO_IntBox box = revorav::intersection(g.edge_box, g.clip_box);
    if (image) {
        // Once the ring is full the oldest entry is overwritten and the start moves on. With room
        // for four and a start of 0, a fifth image lands in entry 0 and the oldest is then entry
        // 1.
        const uint32_t at = (b.ring_start + b.ring_count) % kHrImageRing;
        b.ring[b.ring_count < kHrImageRing ? at : b.ring_start] = {box, &g};
        if (b.ring_count < kHrImageRing) {
            ++b.ring_count;
        } else {
            b.ring_start = (b.ring_start + 1) % kHrImageRing;
        }
    }
    // An image group is already in the ring at this point, so it is passed along to keep it from
    // overlapping itself.
    if (g.kind != HrGroupKind::black_glyphs && g.kind != HrGroupKind::glyphs)
        list.overlap_area += velk::hr::ring_overlap(b, box, &g);
}

}  // namespace

namespace velk::hr {

// Maps a row to a slot of equal height. A page of 1000 rows with 3 slots gives 333 rows each; row
// 999 would fall in slot 3 and is held to 2. A negative row, or a page with fewer rows than slots,
// goes to slot 0. slots must not be zero.
uint32_t band_slot(int32_t top, uint32_t page_height, uint32_t slots) {
    if (page_height == 0 || page_height < slots || top < 0) return 0;
    const uint32_t slot = static_cast<uint32_t>(top) / (page_height / slots);
    return std::min(slot, slots - 1);
}

// Adds up the overlap with each remembered image separately, so an area under two images counts
// twice. Corners are inclusive: a shared box from 0,0 to 9,4 counts as 10 by 5, or 50.
uint32_t ring_overlap(const KWVL_HrGroupBuilder& b, const GGO_IntBox& box, const VELK_HrGroup* self) {
    uint32_t area = 0;
    for (uint32_t i = 0; i < b.ring_count; ++i) {
        const KWVL_HrRingEntry& e = b.ring[(b.ring_start + i) % kHrImageRing];
        if (self && e.group == self) continue;
        const GGO_IntBox o = revorav::intersection(box, e.box);
        if (o.x1 >= o.x0 && o.y1 > o.y0)
            area += (static_cast<uint32_t>(o.x1) - static_cast<uint32_t>(o.x0) + 1u) *
                    (static_cast<uint32_t>(o.y1) - static_cast<uint32_t>(o.y0) + 1u);
    }
    return area;
}

}  // namespace velk::hr

bool kwvl_hr_setup_controller(KWVL_InstPriv* p, const VELK_SystemConfig* configuration) {
    KWVL_HrGroupBuilder& b = p->hr;
    b.on = configuration->group_structure != 0 && !p->hardware ? 1 : 0;
    // At least one slot is kept, since band_slot divides by the count.
    b.slots = std::max<uint32_t>(configuration->group_slots, 1);
    b.merge_limit = configuration->group_merge_limit;
    return kwvl_hr_new_group_builder(p);
}

// Starts the builder afresh for a new list. The three configured values are carried across the
// reset; everything else, z numbering and image ring included, starts again. With grouping off it
// stops before allocating any array.
bool kwvl_hr_new_group_builder(KWVL_InstPriv* p) {
    KWVL_HrGroupBuilder& b = p->hr;
    const uint8_t on = b.on;
    const uint32_t slots = b.slots;
    const uint16_t limit = b.merge_limit;
    b = KWVL_HrGroupBuilder{};
    b.on = on;
    b.slots = slots;
    b.merge_limit = limit;
    VELK_DisplayList& list = *p->list;
    list.group_structured = on;
    list.band_count = slots;
    list.generation = 1;
    if (!on) return true;
    const uint64_t bytes = uint64_t{slots} * sizeof(VELK_HrGroup*);
    const auto array = [&](VELK_HrGroup**& out, const Error& error) -> bool {
        out = static_cast<VELK_HrGroup**>(KWVM2_alloc_ex(p->memory, velk::kListHeap, 0, bytes, nullptr, nullptr));
        if (!out) return fail(p->errors, error);
        std::memset(out, 0, bytes);
        return true;
    };
    if (!array(list.band_lowest, kNoHeads) || !array(list.band_top, kNoTails) ||
        !array(list.band_last_sweep, kNoSweeps))
        return false;
    // Unlike the band arrays, which the list keeps, this array only guides merging while the list
    // is built, so it comes from working memory.
    b.previous = static_cast<VELK_HrGroup**>(KWVM2_alloc_working(p->memory, bytes, velk::kWorkingNodes));
    if (!b.previous) return fail(p->errors, kNoPrevious);
    std::memset(b.previous, 0, bytes);
    b.groups.record_size = sizeof(VELK_HrGroup);
    b.clips.record_size = sizeof(VELK_Clip);
    b.clip_sets.record_size = sizeof(VELK_ClipSet);
    return true;
}

// Before an object starts this is the z it will receive; once it has started, it is the z of the
// one after.
uint32_t kwvl_hr_object_serial(KWVL_InstPriv* p) {
    return static_cast<uint32_t>(p->hr.next_z);
}

// Chooses where new edges go. While a clip is pending they belong to the clip and no group is
// reported; KWVL_hr_insert_clip_entry ends that state and edges go to the object again.
GUT_SkipList* kwvl_hr_scanline_target(KWVL_InstPriv* p, VELK_HrGroup** group) {
    KWVL_HrGroupBuilder& b = p->hr;
    *group = nullptr;
    if (!b.on) return nullptr;
    if (b.clip_pending && b.clip) return &b.clip->lists;
    *group = b.group;
    return b.group ? &b.group->lists : nullptr;
}

// Opens a clip and diverts the edges that follow into it. If no record can be had, the builder's
// current clip is left unchanged.
VELK_Clip* KWVL_hr_create_clip(KWVL_InstPriv* p, bool inside) {
    KWVL_HrGroupBuilder& b = p->hr;
    auto* clip = static_cast<VELK_Clip*>(take_record(p, b.clips));
    if (!clip) return nullptr;
    clip->kind = inside ? velk::ClipKind::inside : velk::ClipKind::outside;
    b.clip = clip;
    b.clip_pending = 1;
    ++p->list->clips_made;
    return clip;
}

// Recognises a clip that consists of a single rectangle edge and notes its box. A clip already
// marked as a rectangle returns at once, without touching rectangle_clip_box.
void KWVL_hr_check_clip_type(KWVL_InstPriv* p, VELK_Clip* clip) {
    if (clip->kind != velk::ClipKind::inside && clip->kind != velk::ClipKind::outside) return;
    VELK_ScanlineEdgeList* list = velk::first_scanline(clip->lists);
    if (!list || list->next) return;
    VELK_EdgeEntry* edge = velk::first_edge(*list);
    if (!edge || edge->next || edge->type != velk::EdgeType::rectangle) return;
    // The edge key is in sixteenths. Key 160 with width 20, on scanline 5 with height 3, gives the
    // box 10,5 to 30,8.
    const int32_t x0 = edge->key / 16;
    p->hr.rectangle_clip_box = {x0, list->key, x0 + edge->rectangle.width, list->key + edge->rectangle.height};
    clip->kind =
        clip->kind == velk::ClipKind::inside ? velk::ClipKind::rectangle_inside : velk::ClipKind::rectangle_outside;
}

// Closes the pending clip and attaches it to the open group. box is input for most clips, but is
// overwritten for a new inside rectangle.
bool KWVL_hr_insert_clip_entry(KWVL_InstPriv* p, VELK_Clip* clip, GGO_IntBox* box, bool reused, uint32_t clip_id) {
    KWVL_HrGroupBuilder& b = p->hr;
    ++p->list->clip_entries;
    KWVL_hr_check_clip_type(p, clip);
    switch (clip->kind) {
        case velk::ClipKind::rectangle_inside:
            // For a reused clip the check above may have left another clip's rectangle in the
            // builder, so the caller's box is kept.
            if (!reused) *box = b.rectangle_clip_box;
            ++b.rectangle_clips;
            break;
        case velk::ClipKind::inside: ++b.inside_clips; break;
        default: ++b.outside_clips; break;
    }
    VELK_HrGroup* g = b.group;
    if (g) {
        VELK_ClipSet* set = g->clip_sets;
        uint32_t slot = 0;
        while (set && slot < velk::kClipSetSlots && set->clips[slot]) ++slot;
        // Only the front set is searched, because a new set is put in front only when that one is
        // full.
        if (!set || slot == velk::kClipSetSlots) {
            set = take(p, b.clip_sets, b.free_clip_sets);
            if (!set) return false;
            set->next = g->clip_sets;
            g->clip_sets = set;
            slot = 0;
        }
        set->clips[slot] = clip;
    }
    // A well-mixed value per clip: the key is a sum, and small serials would collide (1 + 4 = 2 + 3).
    uint32_t mixed = clip_id * 0x9E3779B1u ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(clip));
    mixed ^= mixed >> 15;
    mixed *= 0x2C1B3C6Du;
    mixed ^= mixed >> 12;
    // A sum does not depend on order, so the same clips applied in another order give the same key
    // and still allow a merge.
    b.clip_key += mixed + 1u;
    b.clip_bottom = std::max(b.clip_bottom, box->y1);
    // Clips met inside an open transparency group bound only part of the object, and outside clips
    // cut holes, so neither may shrink the object's box.
    if (b.depth == 0 && (clip->kind == velk::ClipKind::rectangle_inside || clip->kind == velk::ClipKind::inside))
        b.object_clip_box = revorav::intersection(b.object_clip_box, *box);
    b.clip_pending = 0;
    reset_extent(p);
    return true;
}

// The flag is ORed into the kind of the open group at once, and into need_new_group, which keeps
// it until the next outermost object starts.
bool KWVL_hr_check_need_for_new_group(KWVL_InstPriv* p, uint32_t flag) {
    KWVL_HrGroupBuilder& b = p->hr;
    if (!b.on) return true;
    b.need_new_group |= flag;
    if (b.group) b.group->kind = static_cast<HrGroupKind>(static_cast<uint32_t>(b.group->kind) | b.need_new_group);
    return true;
}

// kwvl_hr_object_finish sets the mark back to 1 when the outermost object closes.
void kwvl_hr_set_pending_object(KWVL_InstPriv* p) {
    if (p->hr.on) p->list->object_finished = 0;
}

// Has to run before kwvl_hr_object_start, which takes the group's first kind from not_opaque. With
// two operands and third_is_second set, the fill in the third place is tested instead of the
// second.
void kwvl_hr_check_object_opacity(KWVL_InstPriv* p, const VELK_FillSource* first, const VELK_FillSource* second,
                                  const VELK_FillSource* third, uint32_t operands, bool third_is_second) {
    bool opaque = fill_opaque(first);
    if (operands >= 2) opaque = opaque && fill_opaque(third_is_second ? third : second);
    if (operands >= 3) opaque = opaque && fill_opaque(third);
    p->hr.not_opaque = opaque ? 0 : 1;
}

bool kwvl_hr_object_start(KWVL_InstPriv* p) {
    KWVL_HrGroupBuilder& b = p->hr;
    if (!b.on) return true;
    // Inside a transparency group an object gets no record of its own: it adds its opacity flag to
    // the enclosing group and shares its lists.
    if (b.depth > 0) {
        if (b.group) b.group->kind = static_cast<HrGroupKind>(static_cast<uint32_t>(b.group->kind) | b.not_opaque);
        reset_extent(p);
        return true;
    }
    b.clip = nullptr;
    b.group = nullptr;
    b.clip_bottom = velk::kNoClipBottom;
    b.rectangle_clips = b.outside_clips = b.inside_clips = 0;
    b.clip_key = 0;
    b.clip_pending = 0;
    reset_extent(p);
    b.object_clip_box = velk::kUnclippedBox;
    b.need_new_group = b.not_opaque;
    VELK_HrGroup* g = take(p, b.groups, b.free_groups);
    if (!g) return false;
    g->z = b.next_z++;
    g->kind = static_cast<HrGroupKind>(b.not_opaque);
    g->edge_box = velk::kEmptyEdgeBox;
    g->clip_box = velk::kUnclippedBox;
    g->clip_bottom = velk::kNoClipBottom;
    b.group = g;
    return true;
}

// Widens the group's box by the latest extent, which is all that happens inside a transparency
// group. At the outermost level it then fills in the totals, classifies the group and files it.
bool kwvl_hr_object_finish(KWVL_InstPriv* p) {
    KWVL_HrGroupBuilder& b = p->hr;
    if (!b.on || !b.group) return true;
    VELK_HrGroup& g = *b.group;
    const velk::ObjectExtent e = extent(p);
    g.edge_box = {std::min(g.edge_box.x0, e.x0), std::min(g.edge_box.y0, e.y0), std::max(g.edge_box.x1, e.x1),
                  std::max(g.edge_box.y1, e.y1)};
    if (b.depth > 0) return true;
    p->list->object_finished = 1;
    b.clip_pending = 0;
    // Clearing this first makes a second finish without a new start do nothing.
    b.group = nullptr;
    const uint32_t edges = count_edges(velk::first_scanline(g.lists));
    g.size_weight = static_cast<uint16_t>(edges);
    g.clip_bottom = b.clip_bottom;
    g.outside_clips = b.outside_clips;
    g.rectangle_clips = b.rectangle_clips;
    g.inside_clips = b.inside_clips;
    g.clip_box = b.object_clip_box;
    g.clip_key = b.clip_key;
    classify(p, g, edges);
    // The slot follows the first row that can show. With edges from row 100 but a clip from row
    // 400, a page of 1000 rows and 10 slots, the group goes to slot 4.
    const uint32_t slot = velk::hr::band_slot(std::max(g.edge_box.y0, g.clip_box.y0), p->list->height, b.slots);
    if (VELK_HrGroup* d = b.previous[slot]; may_merge(b, g, d)) {
        merge_into(p, b, *d, g);
        return true;
    }
    link_on_top(p, b, g, slot);
    return true;
}

bool kwvl_hr_group_start(KWVL_InstPriv* p) {
    KWVL_HrGroupBuilder& b = p->hr;
    if (!b.on) return true;
    // The outermost group is opened as one object and treated as not opaque. depth must still be 0
    // for that call, or it would take the nested path and create no record.
    if (b.depth == 0) {
        b.not_opaque = 1;
        if (!kwvl_hr_object_start(p)) return false;
    }
    ++b.depth;
    ++p->list->statistics.transparency_groups;
    return true;
}

bool kwvl_hr_group_finish(KWVL_InstPriv* p, const VELK_FillSource* fill) {
    KWVL_HrGroupBuilder& b = p->hr;
    if (!b.on || b.depth == 0) return true;
    // The level is closed first because kwvl_hr_object_finish files nothing while depth is above
    // zero. A finish without a matching start is ignored.
    --b.depth;
    if (fill && b.group && !fill_opaque(fill))
        b.group->kind = static_cast<HrGroupKind>(static_cast<uint32_t>(b.group->kind) | 1u);
    if (b.depth == 0) return kwvl_hr_object_finish(p);
    return true;
}

// Drops the open object when the outermost level is given up. Its z stays used, so the next object
// is not consecutive with the one before and can join it only as a sweep.
void kwvl_hr_group_abandon(KWVL_InstPriv* p) {
    KWVL_HrGroupBuilder& b = p->hr;
    if (!b.on || b.depth == 0) return;
    if (--b.depth == 0) {
        // Its scanline lists may already hold nodes; the record is not reused, only left unlinked in list memory.
        b.group = nullptr;
        b.clip_pending = 0;
    }
}

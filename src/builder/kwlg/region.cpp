// Regions: a box and a short list of rectangles sorted by their tops, answering one question fast: may a box meet
// what was painted? A new box joins its neighbour whenever the two fill more than half of their union, which keeps
// the list short.

#include "builder/kwlg/level_internals.h"
#include "display_list/errors.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace velk::levels {
namespace {

constexpr Error kNoRectangles{ErrorClass::no_memory, 14000116, "KWLG: Cannot allocate region rect block."};

// A block of rectangles fits 16 KB of working memory with the allocator's own overhead: one block of a list arena of
// 16 KB blocks, or a whole run of smaller ones. A block even a little larger takes a run of two such blocks, and no
// later block of rectangles fits the rest of the second.
constexpr size_t kBlockBytes = 16'384 - GMM_BLOCK_OVERHEAD;
constexpr uint32_t kBlockRectangles = (kBlockBytes - sizeof(void*)) / sizeof(KWLG_RegionRect);

struct RectangleBlock {
    RectangleBlock* previous;
    KWLG_RegionRect rectangles[kBlockRectangles];
};

static_assert(sizeof(RectangleBlock) <= kBlockBytes && kBlockRectangles >= 200);

// A block is taken when the free rectangles run out, the first one with the first region, so that a list that
// paints nothing holds none.
bool add_rectangle_block(KWLG_Instance* instance) {
    auto* block = static_cast<RectangleBlock*>(instance->owner->memory.working(sizeof(RectangleBlock)));
    if (!block) return fail(instance->owner->errors, kNoRectangles);
    block->previous = static_cast<RectangleBlock*>(instance->region_blocks);
    instance->region_blocks = block;
    for (uint32_t i = kBlockRectangles; i-- > 0;) {
        block->rectangles[i].next = instance->free_rectangles;
        instance->free_rectangles = &block->rectangles[i];
    }
    return true;
}

bool is_empty(const GGO_Box& b) {
    return b.x1 < b.x0 || b.y1 < b.y0;
}

bool apart(const GGO_Box& a, const GGO_Box& b) {
    return a.x0 > b.x1 || a.x1 < b.x0 || a.y0 > b.y1 || a.y1 < b.y0;
}

GGO_Box united(const GGO_Box& a, const GGO_Box& b) {
    if (is_empty(a)) return b;
    if (is_empty(b)) return a;
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

double area(const GGO_Box& b) {
    return (b.x1 - b.x0) * (b.y1 - b.y0);
}

KWLG_RegionRect* take_rectangle(KWLG_Instance* instance) {
    if (!instance->free_rectangles && !add_rectangle_block(instance)) return nullptr;
    KWLG_RegionRect* rectangle = instance->free_rectangles;
    instance->free_rectangles = rectangle->next;
    rectangle->next = nullptr;
    std::fill_n(rectangle->lanes, kRegionLanes, nullptr);
    return rectangle;
}

// How many lanes a new rectangle joins: each lane an eighth of the one below, chosen by a mix of the region's count
// so that the same drawing always builds the same lanes.
int lane_height(uint32_t count) {
    uint32_t h = count * 0x9E3779B1u;
    h ^= h >> 15;
    h *= 0x85EBCA77u;
    h ^= h >> 13;
    return std::min(kRegionLanes, std::countr_zero(h) / 3);
}

// The last rectangle of the list whose top is above y, found down the lanes; `before` gets the last such rectangle
// of each lane (null where the lane's first is already at or below y). The list's first rectangle is above y.
KWLG_RegionRect* lane_place(const KWLG_Region& region, double y, KWLG_RegionRect* (&before)[kRegionLanes]) {
    KWLG_RegionRect* at = nullptr;
    for (int lane = kRegionLanes; lane-- > 0;) {
        KWLG_RegionRect* next = at ? at->lanes[lane] : region.lanes[lane];
        while (next && next->box.y0 < y) {
            at = next;
            next = at->lanes[lane];
        }
        before[lane] = at;
    }
    return at ? at : region.rectangles;
}

}  // namespace

void release_rectangle_blocks(KWLG_Instance* instance) {
    while (auto* block = static_cast<RectangleBlock*>(instance->region_blocks)) {
        instance->region_blocks = block->previous;
        instance->owner->memory.release(block);
    }
    instance->free_rectangles = nullptr;
}

bool union_region(KWLG_Instance* instance, KWLG_Region& region, const GGO_Box& first, const GGO_Box& box) {
    region.box = is_empty(region.box) ? box : united(region.box, box);
    ++region.count;
    if (region.box_only) return true;
    if (!region.rectangles) {
        KWLG_RegionRect* rectangle = take_rectangle(instance);
        if (!rectangle) return false;
        rectangle->box = first;
        region.rectangles = rectangle;
        if (std::isnan(first.y0)) region.unordered = 1;
    }
    // A top that is not a number compares false both ways and leaves the list out of order; from then on only the
    // walk along the list finds the place the rule gives.
    if (std::isnan(box.y0)) region.unordered = 1;
    // The rectangle to merge with, and whether a new one would go in front of it or behind it.
    KWLG_RegionRect* q = region.rectangles;
    const bool in_front = box.y0 <= q->box.y0;
    KWLG_RegionRect* before[kRegionLanes] = {};
    if (!in_front) {
        if (!region.unordered) q = lane_place(region, box.y0, before);
        while (q->next && q->next->box.y0 < box.y0) q = q->next;
    }
    const GGO_Box u = united(q->box, box);
    if (2 * (area(q->box) + area(box)) > area(u)) {
        q->box = u;
        return true;
    }
    KWLG_RegionRect* rectangle = take_rectangle(instance);
    if (!rectangle) return false;
    rectangle->box = box;
    if (in_front) {
        rectangle->next = region.rectangles;
        region.rectangles = rectangle;
    } else {
        rectangle->next = q->next;
        q->next = rectangle;
    }
    const int height = region.unordered ? 0 : lane_height(static_cast<uint32_t>(region.count));
    for (int lane = 0; lane < height; ++lane) {
        KWLG_RegionRect*& link = before[lane] ? before[lane]->lanes[lane] : region.lanes[lane];
        rectangle->lanes[lane] = link;
        link = rectangle;
    }
    return true;
}

}  // namespace velk::levels

bool KWLG_bbox_intersects_region(const KWLG_Region& region, const GGO_Box& box) {
    using namespace velk::levels;
    if (apart(box, region.box)) return false;
    if (region.box_only || !region.rectangles) return true;
    for (const KWLG_RegionRect* r = region.rectangles; r; r = r->next) {
        if (r->box.y0 > box.y1) return false;
        if (!apart(box, r->box)) return true;
    }
    return false;
}

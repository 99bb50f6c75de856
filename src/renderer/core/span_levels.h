// Span level processing: which levels show between two crossings of a scanline, and what writes the span right of
// each crossing — nothing, the background, one level's own writer, or a composited stack of levels.
//
// It keeps every level's winding and clip state and the visible set, builds the stack of a span as a chain of
// active-level records from the instance's pool, caches the chain and the span's routines on the crossing's edge,
// and writes the pending span through the band loop's span output.
#pragma once

#include <algorithm>

#include "display_list/levels.h"
#include "renderer/core/edge_tracking.h"

namespace velk {

// Processes every edge of the active edge list from `first` on, caching the span routines on each, and writes the
// line. False when a record cannot be had or a writer fails.
bool process_levels_and_render_scanline(SO_Inst& instance, SOET_Edge* first);

// Updates the winding and clip state of every level the edge switches, and the visible set.
void cross(SO_Inst& instance, const SOET_Edge& edge);

// The winding update of one level's state for a crossing of an edge of `kind` and direction.
void update_winding(VELK_LevelRenderState& state, uint8_t fill_rule, SOET_Kind kind, int32_t direction);

// The winding state after a crossing of an edge whose lone step (`lone_step_of`) is `step`: the low byte moved by
// the step modulo 256, or taken from 0 to 1 and back under the even-odd rule; the high byte as it was.
inline uint16_t lone_winding_after(uint32_t winding, uint32_t step) {
    const uint32_t low = step == kLoneStepFlip ? 1 - winding : winding + step;
    return static_cast<uint16_t>((winding & 0xFF00u) | (low & 0xFFu));
}

// Re-evaluates whether an object level shows, and moves it in or out of the visible set.
void update_visibility(SO_Inst& instance, VELK_ObjectLevel& level);

// The band of the visible set that a level of priority `number` belongs to, in a list of `count` levels:
// number * 8 / count, and the last band for priorities beyond the count.
uint32_t visible_band(uint32_t number, uint32_t count);

// The same bands by a multiplication, for walks that place many levels of one count. With r = 2^67 / count + d,
// 0 < d <= 1, a priority p <= count gives p * r / 2^64 = 8p / count + p * d / 2^64, and the second term stays below
// 1 / count, too little to carry the first past a whole number, as p * count < 2^64. Priorities beyond the count
// fall in the last band, as the count itself does; lists of eight levels or fewer, whose r would not fit, divide.
class VisibleBandScale {
public:
    explicit VisibleBandScale(uint32_t count);
    uint32_t band(uint32_t number) const {
        if (count_ <= kVisibleBands) return visible_band(number, count_);
        __extension__ typedef unsigned __int128 Wide;
        const uint64_t scaled = static_cast<uint64_t>((Wide{std::min(number, count_)} * reciprocal_) >> 64);
        return static_cast<uint32_t>(std::min<uint64_t>(scaled, kVisibleBands - 1));
    }

private:
    uint32_t count_;
    uint64_t reciprocal_;  // 2^67 / count rounded down, plus 1
};

// What record set-up takes from the format a record is composited in, worked out once for each format.
struct CompositingFacts {
    CompositingFacts() = default;
    CompositingFacts(const SO_PixelFormat& format, uint32_t opacity_mode, uint32_t node_width);
    SO_PixelFormat format;
    uint32_t width;           // of a node: the band's, at most the longest span
    uint32_t routine_base;    // the composite routine's index as the format gives it
    uint32_t kind_of_plain;   // the routine's kind for a level of no special region, by operator class:
    uint32_t kind_of_raster;  //   other classes, and the raster classes 0 and 1
    uint32_t node_bytes;      // of a level written in the format itself
    uint16_t bytes_per_pixel;
    uint16_t format_code;
};

// The facts of a record composited outside every group: the ticket's render format and opacity mode.
CompositingFacts outer_compositing_facts(const SO_RenderTicket& ticket);

// Record set-up of one record composited in the format of `facts`: its composite routine, sizes and writers.
void set_up_record(const CompositingFacts& facts, SO_ActiveLevel& record);

// Record set-up of a chain, from the bottom up, each record in the format of the groups open at it.
void set_up_records(const SO_RenderTicket& ticket, SO_ActiveLevel* bottom);

SO_ActiveLevel* get_active_level(SO_Inst& instance);
void so_free_active_level_chain(SO_Inst& instance, SO_ActiveLevel* chain);

// Empties the visible set.
void reset_visible_set(SO_Inst& instance);

}  // namespace velk

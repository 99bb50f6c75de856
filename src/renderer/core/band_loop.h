// The band loop: one SO_render call's lines, cut into runs between start lines, each line walked from left to right
// and its spans written with the routines that span processing cached on the crossings.
#pragma once

#include "renderer/core/edge_tracking.h"

namespace velk {

// Renders the next `lines` lines of the band; the lines rendered, or -1.
int32_t so_render(SO_Inst& instance, int32_t lines);

// Renders from the current line up to `end` (exclusive), loading start lists as their lines come; the path
// renderer runs it with a tracker in place of buffers.
bool soic_sub_band_render(SO_Inst& instance, int32_t end);

// Adds the attribute values seen since the map was emptied to record `index` of the output info, and empties the map.
void soic_output_accumulated_attributes(SO_Inst& instance, int32_t index, SO_OutInfo& info);

// Writes [x, x + length) with the routines and the stack cached on `edge`, in pieces that no writer finds too wide,
// and moves the buffers on. A length of 0 or less writes nothing.
bool write_span(SO_Inst& instance, SOET_Edge& edge, int32_t x, int32_t length);

// Writes the pending span, from the span start to `to`, with the edge's routines, and moves the span start there.
// A span that would end left of its start writes nothing and moves nothing.
inline bool write_pending(SO_Inst& instance, SOET_Edge& edge, int32_t to) {
    SO_ScanlineState& s = instance.scanline;
    const int32_t length = to - s.span_start;
    if (length <= 0) return true;
    if (!write_span(instance, edge, s.span_start, length)) return false;
    s.span_start = to;
    return true;
}

}  // namespace velk

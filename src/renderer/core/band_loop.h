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

// write_span for any run: pieces, bounds, planes beside the colour, several buffers and tracers.
bool write_span_in_pieces(SO_Inst& instance, SOET_Edge& edge, int32_t x, int32_t length);

// Moves the one buffer of a plain run on by `pixels` written at the cursor.
inline void pass_over(SO_Inst& instance, int32_t pixels) {
    instance.out->buffers[0].data += static_cast<size_t>(instance.span_writing.pixel_bytes) * pixels;
    instance.pixel_cursor += pixels;
}

// Writes the gathered runs with one call and empties the gathering.
bool write_gathered(SO_Inst& instance);

// A flat writer reads only a record's fill and the model of its format, so the spans of records alike in both,
// as a line of glyphs in one colour gives, come out the same from the first one's record.
inline bool writes_alike(const SO_ActiveLevel& a, const SO_ActiveLevel& b) {
    return a.fill == b.fill && a.format.model == b.format.model;
}

// Adds a span of the gathered writer to the gathering, first writing what it holds when the span's record writes
// otherwise or it is full, and moves the buffer on.
inline bool gather_span(SO_Inst& instance, SOET_Edge& edge, int32_t x, int32_t length) {
    SO_GatheredRuns& g = instance.span_writing.gathered;
    const bool full = g.count == kGatheredRuns || (g.count != 0 && !writes_alike(*g.level, *edge.cached));
    if (full && !write_gathered(instance)) return false;
    if (g.count == 0) {
        g.level = edge.cached;
        g.first_data = instance.out->buffers[0].data;
    }
    g.runs[g.count++] = {x, length};
    pass_over(instance, length);
    return true;
}

// Writes [x, x + length) with the routines and the stack cached on `edge`, in pieces that no writer finds too wide,
// and moves the buffers on. A length of 0 or less writes nothing.
inline bool write_span(SO_Inst& instance, SOET_Edge& edge, int32_t x, int32_t length) {
    SO_SpanWriting& w = instance.span_writing;
    if (!w.plain || length > kMaxSpan) return write_span_in_pieces(instance, edge, x, length);
    if (length <= 0) return true;
    if (edge.output == instance.background_writer) {
        ++w.background_spans;
        if (w.whitened) {
            pass_over(instance, length);
            return true;
        }
    }
    if (w.gathered.active && edge.output == w.gathered.writer) return gather_span(instance, edge, x, length);
    // Spans are written in their order: what was gathered goes first.
    if (w.gathered.count != 0 && !write_gathered(instance)) return false;
    if (!edge.output(&instance.slot, edge.cached, x, length, instance.out)) return false;
    pass_over(instance, length);
    return true;
}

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

// The band loop: one SO_render call's lines, cut into runs between start lines, each line walked from left to right
// and its spans written with the routines that span processing cached on the crossings.
#pragma once

#include "renderer/core/edge_tracking.h"
#include "renderer/output/fills/flat_spans.h"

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

// On a plain line a background span is counted, and on a whitened row passed over unwritten: true when it was.
inline bool passed_whitened(SO_Inst& instance, const SOET_Edge& edge, int32_t length) {
    SO_SpanWriting& w = instance.span_writing;
    if (edge.output != instance.background_writer) return false;
    ++w.background_spans;
    if (!w.whitened) return false;
    pass_over(instance, length);
    return true;
}

// A span of a plain run, of 1 to kMaxSpan pixels, written by one writer call. A span of flat 8-bit RGB is filled here
// as its writer would fill it, without the call, when the writer's quick form serves it and the caller asks for it
// (`FlatInLine`): the fill takes registers that a walk over far more crossings than spans keeps for its crossings.
template <bool FlatInLine = true>
[[gnu::always_inline]] inline bool write_plain_span(SO_Inst& instance, SOET_Edge& edge, int32_t x, int32_t length) {
    if (FlatInLine && edge.output == SOUT_flat_rgb8 && instance.span_writing.lands_straight &&
        output::fill_flat_landing<uint8_t, output::FillLayout::rgb>(*edge.cached, length, *instance.out)) {
        pass_over(instance, length);
        return true;
    }
    if (passed_whitened(instance, edge, length)) return true;
    // A group drawn over a swept band leaves the spans between its members as they are.
    if (edge.output != SOUT_output_nothing && !edge.output(&instance.slot, edge.cached, x, length, instance.out)) {
        return false;
    }
    pass_over(instance, length);
    return true;
}

// Writes [x, x + length) with the routines and the stack cached on `edge`, in pieces that no writer finds too wide,
// and moves the buffers on. A length of 0 or less writes nothing.
template <bool FlatInLine = true>
[[gnu::always_inline]] inline bool write_span(SO_Inst& instance, SOET_Edge& edge, int32_t x, int32_t length) {
    SO_SpanWriting& w = instance.span_writing;
    if (!w.plain || length > kMaxSpan) return write_span_in_pieces(instance, edge, x, length);
    if (length <= 0) return true;
    return write_plain_span<FlatInLine>(instance, edge, x, length);
}

// A line is walked from crossing to crossing in x order, which is not the order of the edges in memory, and each
// step waits for the next edge. While one crossing is processed, the edge after the next one and what the walk reads
// of the next one (its stack, and in processing its levels) are fetched.
// A list that looks ahead (`ael_next`) has asked for all of them already.
inline void fetch_ahead(const SOET_EdgeTrackingInfo& tracking, const SOET_Edge* next, bool levels) {
    if (tracking.fetch_ahead || !next) return;
    __builtin_prefetch(next->next);
    __builtin_prefetch(next->cached);
    if (levels) __builtin_prefetch(next->levels);
}

// Writes the pending span, from the span start to `to`, with the edge's routines, and moves the span start there.
// A span that would end left of its start writes nothing and moves nothing.
template <bool FlatInLine = true>
[[gnu::always_inline]] inline bool write_pending(SO_Inst& instance, SOET_Edge& edge, int32_t to) {
    SO_ScanlineState& s = instance.scanline;
    const int32_t length = to - s.span_start;
    if (length <= 0) return true;
    if (!write_span<FlatInLine>(instance, edge, s.span_start, length)) return false;
    s.span_start = to;
    return true;
}

}  // namespace velk

#include "renderer/core/band_loop.h"

#include <vym_velk/halftone.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "display_list/display_list.h"
#include "display_list/errors.h"
#include "display_list/groups.h"
#include "renderer/compositing/composite_routines.h"
#include "renderer/compositing/node_pool.h"
#include "renderer/compositing/span_compositor.h"
#include "renderer/core/group_renderer.h"
#include "renderer/core/path_runs.h"
#include "renderer/core/span_levels.h"
#include "renderer/output/halftone/dither_matrix.h"
#include "renderer/output/output.h"
#include "revorav/support/numeric.h"

namespace velk {

namespace {

constexpr uint32_t kPackedBits = 7;  // outputs of this many bits or fewer are screened and packed

bool packed_output(const SO_Inst& instance) {
    return instance.ticket->output_format.bits <= kPackedBits;
}

void fail(SO_Inst& instance, int error_class, uint32_t code, const char* message) {
    GER_error_set(instance.errors, GER_LEVEL_ERROR, error_class, code, "%s", message);
}

// ---- The host's buffers --------------------------------------------------------------------------------------------

uint32_t buffer_bits_per_pixel(const SO_Inst& instance, const SO_OutBufDesc& buffer) {
    const SO_RenderTicket& ticket = *instance.ticket;
    const uint32_t bits = ticket.output_format.bits;
    // Planar packed output keeps one channel a buffer row, the planes plane_stride apart.
    if (bits <= kPackedBits && ticket.plane_stride != 0) return bits;
    return bits * static_cast<uint32_t>(buffer.channels);
}

// Moves the host's buffers on by `pixels` written at the cursor; a tracer has only the cursor.
[[gnu::always_inline]] inline void advance_written_buffers(SO_Inst& instance, int32_t pixels) {
    SO_OutBufs& out = *instance.out;
    const uint64_t cursor = static_cast<uint32_t>(instance.pixel_cursor);
    for (int32_t i = 0; i < out.buffer_count; ++i) {
        const uint64_t b = instance.pixel_bits[i];
        // Whole-byte pixels move by whole pixels; packed ones carry the bits the cursor's byte already holds.
        if (b % 8 == 0) {
            out.buffers[i].data += b / 8 * static_cast<uint64_t>(pixels);
        } else {
            out.buffers[i].data += ((cursor * b) % 8 + b * static_cast<uint64_t>(pixels)) / 8;
        }
    }
    if (out.attribute.data) out.attribute.data += pixels;
    if (out.digireg.data) out.digireg.data += pixels;
    instance.pixel_cursor += pixels;
}

void advance_buffers(SO_Inst& instance, int32_t pixels) {
    if (instance.path_tracker) {
        instance.pixel_cursor += pixels;
        return;
    }
    advance_written_buffers(instance, pixels);
}

void place_rows(SO_Inst& instance) {
    SO_OutBufs& out = *instance.out;
    for (int32_t i = 0; i < out.buffer_count; ++i) {
        out.buffers[i].data = instance.colour_starts[i] + out.buffers[i].offset;
    }
    if (out.attribute.data) out.attribute.data = instance.attribute_start + out.attribute.offset;
    if (out.digireg.data) out.digireg.data = instance.digireg_start + out.digireg.offset;
}

void next_row(SO_OutBufDesc& buffer, uint8_t* start, int32_t& row_offset) {
    row_offset += buffer.stride;
    buffer.offset += buffer.stride;
    // A row past the buffer's end is not entered; hosts give buffers for every row of a call.
    if (buffer.offset >= 0 && static_cast<uint32_t>(buffer.offset) < buffer.size) buffer.data = start + buffer.offset;
}

void next_rows(SO_Inst& instance) {
    SO_OutBufs& out = *instance.out;
    for (int32_t i = 0; i < out.buffer_count; ++i)
        next_row(out.buffers[i], instance.colour_starts[i], instance.row_offsets[i]);
    if (out.attribute.data) next_row(out.attribute, instance.attribute_start, instance.attribute_row_offset);
    if (out.digireg.data) next_row(out.digireg, instance.digireg_start, instance.digireg_row_offset);
}

void move_dither_cursors(SO_Inst& instance) {
    const SO_RenderTicket& ticket = *instance.ticket;
    if (!ticket.dither_sets) return;
    for (int32_t i = 0; i < ticket.dither_set_count; ++i) {
        SO_DitherMatrix* matrix = ticket.dither_sets[i];
        if (!matrix) continue;
        for (uint32_t p = 0; p < SO_DITHER_MAX_PLANES; ++p) {
            SO_DitherPlane* plane = matrix->planes[p];
            // A matrix of one plane holds it in every slot; it moves once.
            if (plane && (p == 0 || plane != matrix->planes[0])) {
                SOUT_dither_plane_next_line(plane, static_cast<uint32_t>(instance.current_line));
            }
        }
    }
}

bool collects_per_line(const SO_OutInfo* info) {
    return info && info->attribute_lists && info->collect_mode > SO_INFO_PER_BAND;
}

// ---- Spans ---------------------------------------------------------------------------------------------------------

int32_t piece_length(const SO_Inst& instance, int32_t x, int32_t length) {
    int32_t piece = std::min(length, kMaxSpan);
    const DigiShiftPoint* table = instance.out_info ? instance.out_info->digireg_table : nullptr;
    if (table && table->interval_width > 0 && packed_output(instance)) {
        // A piece ends at a registration interval's boundary, since each interval shifts the planes differently.
        const int64_t w = table->interval_width;
        const int64_t s = table->start_x;
        const int64_t boundary = x < s ? s + w : s + w * ((x - s) / w + 1);
        piece = static_cast<int32_t>(std::min<int64_t>(piece, boundary - x));
    }
    return piece;
}

void note_bounds(SO_Inst& instance, const SOET_Edge& edge, int32_t x, int32_t piece) {
    SO_OutInfo* info = instance.out_info;
    if (!info || info->bound_pair_count <= 0 || !info->bound_pairs || !edge.cached) return;
    SO_BoundPair& pair = info->bound_pairs[instance.bound_pair_index];
    pair.min = std::min(pair.min, x);
    pair.max = std::max(pair.max, x + piece - 1);
}

// Unpainted pixels from x on, piece by piece: the background writer and the background's attribute and
// registration bytes.
[[gnu::noinline]] bool write_background_pieces(SO_Inst& instance, int32_t x, int32_t length) {
    const SO_ScanlineState& s = instance.scanline;
    SO_OutBufs& out = *instance.out;
    SO_RenderSlot* slot = &instance.slot;
    while (length > 0) {
        const int32_t piece = piece_length(instance, x, length);
        if (s.background_output && !instance.background_writer(slot, nullptr, x, piece, &out)) return false;
        if (out.attribute.data) {
            if (s.white_attribute) {
                if (!SOUT_attr_white(slot, nullptr, x, piece, &out)) return false;
            } else if (instance.ticket->background_mode != SO_BACKGROUND_WHITE) {
                if (!SOUT_attr_background(slot, nullptr, x, piece, &out)) return false;
            }
        }
        if (out.digireg.data && s.white_digireg && !SOUT_digireg_attr_white(slot, nullptr, x, piece, &out)) {
            return false;
        }
        advance_buffers(instance, piece);
        x += piece;
        length -= piece;
    }
    return true;
}

// Unpainted pixels from x on. Where nothing of them is written (a whitened row, a tracer, or a background kept as it
// is with no planes beside the colour, as a group drawn over a swept band has it), the buffers pass over the span at
// once, as most of a group's lines do before their first crossing: moved piece by piece, even packed pixels land
// where one move puts them.
[[gnu::always_inline]] inline bool write_background(SO_Inst& instance, int32_t x, int32_t length) {
    if (instance.path_tracker) {
        instance.pixel_cursor += length;
        return true;
    }
    const SO_ScanlineState& s = instance.scanline;
    const SO_OutBufs& out = *instance.out;
    const bool unwritten =
        instance.span_writing.whitened || (!s.background_output && !out.attribute.data && !out.digireg.data);
    if (!unwritten) {
        return write_background_pieces(instance, x, length);
    } else if (instance.span_writing.plain) {
        pass_over(instance, length);
    } else {
        advance_written_buffers(instance, length);
    }
    return true;
}

// Writes [x, x + length) of a replayed line. A plain line outside reclaim mode takes the one writer call, or passes
// over a background span of a whitened row, without asking again what kind of line it is.
template <bool Plain>
[[gnu::always_inline]] inline bool write_replayed(SO_Inst& instance, SOET_Edge& edge, int32_t x, int32_t length) {
    if (!Plain || length > kMaxSpan) return write_span(instance, edge, x, length);
    return write_plain_span(instance, edge, x, length);
}

// The lines after a run's first replay the spans cached on the crossings; reclaim mode frees each crossing's records
// once its span is written. The pending span is kept here, and goes back to the scanline state at the line's end.
template <bool Plain>
bool replay_line(SO_Inst& instance, SOET_Edge* first) {
    SO_ScanlineState& s = instance.scanline;
    SOET_EdgeTrackingInfo& t = tracking(instance);
    const int32_t x1 = instance.band.x1;
    const bool reclaim = !Plain && instance.reclaim_mode;
    SOET_Edge* span_edge = s.span_edge;
    int32_t start = s.span_start;
    // The pending span up to `to`, with the routines of `edge`; one that would end left of its start writes nothing.
    // Inlined: a group's replayed lines hold a few spans each, and a call apiece cost them about a tenth of the fill.
    auto write_to = [&](SOET_Edge & edge, int32_t to) __attribute__((always_inline)) {
        const int32_t length = to - start;
        if (length <= 0) return true;
        const int32_t x = start;
        start = to;
        return write_replayed<Plain>(instance, edge, x, length);
    };
    bool ok = true;
    for (SOET_Edge* edge = first; edge;) {
        SOET_Edge* next = ael_next(t, edge);
        fetch_ahead(t, next, false);
        const bool last = !next || next->x >= x1;
        const int32_t end = last ? x1 : next->x;
        if (end <= edge->x) {
            if (reclaim) give_back_active_levels(instance, edge);
        } else {
            const SO_ActiveLevel* here = edge->cached;
            const SO_ActiveLevel* pending = span_edge->cached;
            const bool continues =
                !last && here && pending && !here->above && !pending->above && here->level == pending->level;
            if (continues) {
                if (reclaim && edge != span_edge) give_back_active_levels(instance, edge);
            } else {
                if (!write_to(*span_edge, std::min(edge->x, x1))) {
                    ok = false;
                    break;
                }
                if (reclaim && edge != span_edge) give_back_active_levels(instance, span_edge);
                span_edge = edge;
            }
            if (last) {
                ok = write_to(*edge, x1);
                if (ok && reclaim) give_back_active_levels(instance, edge);
                break;
            }
        }
        edge = next;
    }
    s.span_edge = span_edge;
    s.span_start = start;
    return ok;
}

bool finish_line(SO_Inst& instance) {
    if (SOUL_TrackContext* tracker = instance.path_tracker) {
        if (!tracker->line_done(&instance, tracker, instance.current_line)) return false;
        tracker->run_count = 0;
        ++instance.current_line;
        instance.pixel_cursor = instance.band.x0;
        return true;
    }
    SO_OutInfo* info = instance.out_info;
    if (collects_per_line(info))
        soic_output_accumulated_attributes(instance, instance.current_line - instance.band_first_line, *info);
    ++instance.current_line;
    instance.pixel_cursor = instance.band.x0;
    // Pairs and records are the line's own, so a line rendered again in one call adds to them.
    if (info && info->bound_pair_count > 1)
        instance.bound_pair_index = instance.current_line - instance.band_first_line;
    next_rows(instance);
    if (packed_output(instance)) move_dither_cursors(instance);
    return true;
}

void set_background_flags(SO_Inst& instance) {
    SO_ScanlineState& s = instance.scanline;
    const SO_RenderTicket& ticket = *instance.ticket;
    switch (ticket.background_mode) {
        case SO_BACKGROUND_WHITE: s.background_output = s.white_attribute = s.white_digireg = true; break;
        case SO_BACKGROUND_KEEP: s.background_output = s.white_attribute = s.white_digireg = false; break;
        case SO_BACKGROUND_RENDER_BUFFER: {
            const SO_PixelFormat& r = ticket.render_format;
            const SO_PixelFormat& o = ticket.output_format;
            s.white_attribute = s.white_digireg = false;
            s.background_output = r.bits != o.bits || r.opacity != o.opacity || r.channels != o.channels;
            break;
        }
        default: break;
    }
    if (instance.display_list->group_structured && instance.group.band_done) {
        s.background_output = s.white_attribute = s.white_digireg = false;
    }
}

// A line is whitened whole first when the line before it crossed at least this many background spans: one fill of
// the row then costs less than the writer calls it saves, and the spans painted over it are written again.
constexpr int32_t kWhitenedLineSpans = 16;

void settle_span_writing(SO_Inst& instance) {
    SO_SpanWriting& w = instance.span_writing;
    w.whitened = false;
    w.plain = w.may_whiten = w.lands_straight = false;
    if (w.general_only || instance.path_tracker) return;
    const SO_OutBufs& out = *instance.out;
    const SO_OutInfo* info = instance.out_info;
    const bool bounded = info && info->bound_pair_count > 0 && info->bound_pairs;
    const bool registered = info && info->digireg_table && info->digireg_table->interval_width > 0;
    w.plain = out.buffer_count == 1 && instance.pixel_bits[0] % 8 == 0 && !out.attribute.data && !out.digireg.data &&
              !bounded && !registered;
    w.pixel_bytes = instance.pixel_bits[0] / 8;
    // The buffers keep their planes and padding for the run, and its one buffer's row stays where the host put it.
    w.lands_straight = w.plain && output::lands_straight(out);
    // White is the same in every pixel, so a row of it written at once is the row its background spans would write;
    // every other span writes its own pixels over it without reading them.
    w.may_whiten = w.plain && instance.ticket->background_mode == SO_BACKGROUND_WHITE &&
                   instance.scanline.background_output && !packed_output(instance) && !instance.group.pass_mode;
}

// Whitens the whole row when the last line showed enough background for that to pay, leaving the buffer where it
// was. Either way the line's background spans start being counted.
bool whiten_line(SO_Inst& instance, bool crossed) {
    SO_SpanWriting& w = instance.span_writing;
    w.whitened = crossed && w.may_whiten && w.background_spans >= kWhitenedLineSpans;
    if (crossed) w.background_spans = 0;
    if (!w.whitened) return true;
    SO_OutBufDesc& buffer = instance.out->buffers[0];
    uint8_t* const row = buffer.data;
    bool ok = true;
    for (int32_t x = instance.band.x0; ok && x < instance.band.x1;) {
        const int32_t piece = std::min(instance.band.x1 - x, kMaxSpan);
        ok = instance.background_writer(&instance.slot, nullptr, x, piece, instance.out);
        buffer.data += static_cast<size_t>(w.pixel_bytes) * piece;
        x += piece;
    }
    buffer.data = row;
    return ok;
}

// Renders `lines` lines, all before the next start line.
bool render_run(SO_Inst& instance, int32_t requested) {
    SO_ScanlineState& s = instance.scanline;
    SOET_EdgeTrackingInfo& t = tracking(instance);
    s.level_count = instance.display_list->statistics.levels;
    set_background_flags(instance);
    instance.pixel_cursor = instance.band.x0;
    SOUL_TrackContext* tracker = instance.path_tracker;
    if (!tracker) place_rows(instance);
    if (!tracker && packed_output(instance)) move_dither_cursors(instance);
    settle_span_writing(instance);
    instance.span_changed = true;
    const int32_t lines = std::min(requested, instance.lines_to_next_start);
    instance.lines_to_next_start -= lines;
    const int32_t x0 = instance.band.x0;
    const int32_t x1 = instance.band.x1;
    s.visible_count = 0;
    s.required_clip_count = tracker ? tracker->required_clip_count : 0;
    if (tracker && t.ael->edge_count == 0) {
        // Nothing to trace: the run's lines are done at once.
        if (!tracker->line_done(&instance, tracker, instance.current_line)) return false;
        instance.current_line += lines;
        return true;
    }
    for (int32_t line = 0; line < lines; ++line) {
        // The list can run empty within a run.
        SOET_Edge* first = ael_first(t);
        if (!whiten_line(instance, first != nullptr)) return false;
        if (!first) {
            if (!write_background(instance, x0, x1 - x0)) return false;
        } else {
            s.span_edge = first;
            s.span_start = x0;
            s.top_level = nullptr;
            s.weight_sum = 0;
            instance.group.inside_clips = instance.group.outside_clips = 0;
            if (first->x > x0) {
                const int32_t end = std::min(first->x, x1);
                if (!write_background(instance, x0, end - x0)) return false;
                s.span_start = end;
            }
            // The next run's first line is processed, whatever this one leaves on the edges.
            s.last_of_run = line == lines - 1;
            const bool processed = instance.span_changed;
            const bool ok = processed ? process_levels_and_render_scanline(instance, first)
                            : instance.span_writing.plain && !instance.reclaim_mode
                                ? replay_line<true>(instance, first)
                                : replay_line<false>(instance, first);
            if (!ok) return false;
            // Every crossing of a line is matched by another, so the levels are at rest again at its end.
            assert(!processed || s.visible_count == 0);
            if (!SOET_do_batch_update(&instance)) return false;
            assert(ael_is_sorted(t));
        }
        if (!finish_line(instance)) return false;
    }
    return true;
}

}  // namespace

bool soic_sub_band_render(SO_Inst& instance, int32_t end) {
    while (instance.current_line < end) {
        if (instance.lines_to_next_start <= 0) {
            const bool empty = tracking(instance).ael->edge_count == 0;
            if (!SOET_load_active_edges(&instance, instance.current_line, empty)) return false;
        }
        const int32_t lines =
            std::min(end, instance.current_line + instance.lines_to_next_start) - instance.current_line;
        if (!render_run(instance, lines)) return false;
    }
    instance.group.band_done = true;
    return true;
}

namespace {

constexpr Error kNoColourData{ErrorClass::component, 409, "A colour buffer without data in outbufs."};
constexpr Error kRowsOutside{ErrorClass::component, 410, "The band's rows do not fit a buffer of outbufs."};
constexpr Error kRowsMisaligned{ErrorClass::component, 411,
                                "The rows of a buffer of outbufs do not start on its 16-bit samples."};

// Samples of 16 bits are written as words, so each row of such output starts on an even address.
bool rows_aligned(const SO_OutBufDesc& buffer, uint32_t bits) {
    if (bits <= 8) return true;
    const auto start = reinterpret_cast<uintptr_t>(buffer.data) + static_cast<uint32_t>(buffer.offset);
    return (start | static_cast<uint32_t>(buffer.stride)) % alignof(uint16_t) == 0;
}

// Whether `rows` rows of `row_bytes` each, from the buffer's current offset on, lie inside its size. Planar packed
// output puts its planes `plane_span` bytes beyond the row (negative: before it).
bool rows_fit(const SO_OutBufDesc& buffer, int32_t rows, int64_t row_bytes, int64_t plane_span = 0) {
    if (rows <= 0 || row_bytes <= 0) return true;
    const int64_t first = buffer.offset;
    const int64_t last = first + int64_t{rows - 1} * buffer.stride;
    const int64_t low = std::min(first, last) + std::min<int64_t>(0, plane_span);
    const int64_t high = std::max(first, last) + std::max<int64_t>(0, plane_span) + row_bytes;
    return low >= 0 && high <= int64_t{buffer.size};
}

// Every row that this call writes lies within its buffer, each row as wide as the band: writers trust the
// pointers that the band loop places.
bool buffers_hold_rows(SO_Inst& instance, int32_t rows) {
    const SO_OutBufs& out = *instance.out;
    const SO_RenderTicket& ticket = *instance.ticket;
    const int64_t width = int64_t{instance.band.x1} - instance.band.x0;
    const bool planar = ticket.output_format.bits <= kPackedBits && ticket.plane_stride != 0;
    for (int32_t i = 0; i < out.buffer_count; ++i) {
        const SO_OutBufDesc& buffer = out.buffers[i];
        if (!buffer.data) return fail(instance.errors, kNoColourData);
        if (!rows_aligned(buffer, ticket.output_format.bits)) return fail(instance.errors, kRowsMisaligned);
        const uint64_t b = buffer_bits_per_pixel(instance, buffer);
        // A packed row begins in the byte of the band's first column, at that column's bit.
        const uint64_t first_bit = (static_cast<uint32_t>(instance.band.x0) * b) % 8;
        const auto row_bytes = static_cast<int64_t>((first_bit + b * static_cast<uint64_t>(width) + 7) / 8);
        const int64_t planes = planar ? std::max(buffer.channels, 1) - 1 : 0;
        if (!rows_fit(buffer, rows, row_bytes, planes * ticket.plane_stride))
            return fail(instance.errors, kRowsOutside);
    }
    if (out.attribute.data && !rows_fit(out.attribute, rows, width)) return fail(instance.errors, kRowsOutside);
    if (out.digireg.data && !instance.display_list->group_structured && !rows_fit(out.digireg, rows, width)) {
        return fail(instance.errors, kRowsOutside);
    }
    return true;
}

// The first call's checks and the band's bookkeeping. False when the buffers do not fit the ticket or cannot hold
// the `rows` rows of this call (recorded).
bool prepare_buffers(SO_Inst& instance, int32_t lines, int32_t rows) {
    SO_OutBufs& out = *instance.out;
    const SO_RenderTicket& ticket = *instance.ticket;
    if (out.buffer_count < 1 || out.buffer_count > SO_MAX_COLOUR_BUFFERS || !out.buffers) {
        fail(instance, GER_CLASS_COMPONENT, 407, "Buffer count out of range in outbufs.");
        return false;
    }
    if (!buffers_hold_rows(instance, rows)) return false;
    if (!instance.colour_starts) {
        // Room for every buffer a host may give, so that a later call with more buffers cannot overrun it.
        instance.colour_starts =
            static_cast<uint8_t**>(GMM_alloc(instance.allocator, sizeof(uint8_t*) * SO_MAX_COLOUR_BUFFERS));
        if (!instance.colour_starts) {
            fail(instance, GER_CLASS_RENDERER, 383, "The color buffer start pointers could not be allocated.");
            return false;
        }
        const SO_PixelFormat& o = ticket.output_format;
        instance.output_components = o.channels + (o.opacity ? 1 : 0);
        int64_t channels = 0;
        for (int32_t i = 0; i < out.buffer_count; ++i) channels += out.buffers[i].channels;
        if (channels != instance.output_components) {
            fail(instance, GER_CLASS_COMPONENT, 408, "Channel count mismatch in outbufs.");
            return false;
        }
        if (o.opacity && out.buffer_count > 1 && out.buffers[out.buffer_count - 1].channels != 1) {
            fail(instance, GER_CLASS_COMPONENT, 428, "Opacity channel not alone in last buffer in outbufs.");
            return false;
        }
        if (o.bits <= kPackedBits || ticket.post_render_convert || out.buffer_count > 1) {
            uint64_t bytes = uint64_t(std::max(0, instance.band.x1 - instance.band.x0)) * instance.output_components;
            if (o.bits > 8 || ticket.render_format.bits > 8) bytes *= 2;
            instance.slot.temp_allocation = GMM_alloc(instance.allocator, bytes + 15);
            if (!instance.slot.temp_allocation) {
                fail(instance, GER_CLASS_RENDERER, 482, "The aligned temp buffer could not be allocated.");
                return false;
            }
            instance.slot.temp_line = revorav::align_up(static_cast<uint8_t*>(instance.slot.temp_allocation), 16);
            instance.slot.temp_size = bytes;
        }
    }
    if (SO_OutInfo* info = instance.out_info) {
        if (info->bound_pair_count > 1 && info->bound_pair_count < lines) {
            fail(instance, GER_CLASS_COMPONENT, 516, "Bound-pair count mismatch in outinfo.");
            return false;
        }
        for (int32_t i = 0; info->bound_pairs && i < info->bound_pair_count; ++i) {
            info->bound_pairs[i] = {instance.band.x1, instance.band.x0};
        }
        if (info->attribute_lists) {
            const int32_t records = info->collect_mode > SO_INFO_PER_BAND ? lines : (info->collect_mode == 1);
            for (int32_t i = 0; i < records; ++i) info->attribute_lists[i].count = 0;
        }
    }
    instance.bound_pair_index = 0;
    instance.band_first_line = instance.current_line;
    for (int32_t i = 0; i < out.buffer_count; ++i) {
        instance.colour_starts[i] = out.buffers[i].data;
        instance.row_offsets[i] = 0;
        instance.pixel_bits[i] = buffer_bits_per_pixel(instance, out.buffers[i]);
    }
    instance.attribute_start = out.attribute.data;
    instance.digireg_start = out.digireg.data;
    instance.attribute_row_offset = instance.digireg_row_offset = 0;
    instance.several_buffers = out.buffer_count > 1;
    const SO_PixelFormat& o = ticket.output_format;
    if (o.bits <= kPackedBits && o.model == GBC_MODEL_SUBTRACTIVE && ticket.background_mode == SO_BACKGROUND_WHITE &&
        out.buffers[0].data) {
        // Packed subtractive white is 0, and the background writer of those layouts writes nothing.
        std::memset(out.buffers[0].data, 0, out.buffers[0].size);
    }
    return true;
}

void restore_buffers(SO_Inst& instance) {
    SO_OutBufs& out = *instance.out;
    out.attribute.data = instance.attribute_start;
    out.digireg.data = instance.digireg_start;
    for (int32_t i = 0; i < out.buffer_count; ++i) out.buffers[i].data = instance.colour_starts[i];
}

}  // namespace

// ---- Attribute lists -----------------------------------------------------------------------------------------------

// Adds the values seen since the map was emptied to the record, and empties the map.
void soic_output_accumulated_attributes(SO_Inst& instance, int32_t index, SO_OutInfo& info) {
    SO_AttributeList& record = info.attribute_lists[index];
    bool present[256] = {};
    for (int32_t i = 0; i < std::clamp(record.count, 0, 256); ++i) present[record.values[i]] = true;
    int32_t count = 0;
    for (uint32_t v = 0; v < 256; ++v) {
        if (present[v] || instance.attributes_seen[v]) record.values[count++] = static_cast<uint8_t>(v);
    }
    record.count = count;
    std::memset(instance.attributes_seen, 0, sizeof instance.attributes_seen);
}

void draw_pixel_run_external(SO_Inst& instance, const SOET_Edge& edge, int32_t x, int32_t count) {
    if (edge.output == SOUT_output_nothing) return;
    SOUL_TrackContext& tracker = *instance.path_tracker;
    if (tracker.run_count > 0 && x == tracker.last_end) {
        tracker.runs[tracker.run_count - 1].end = x + count;
        tracker.last_end = x + count;
        return;
    }
    if (tracker.run_count == tracker.run_capacity) {
        constexpr int32_t kMoreRuns = 50;
        const int32_t capacity = tracker.run_capacity + kMoreRuns;
        auto* runs = static_cast<SOUL_PixelRun*>(GMM_alloc(instance.allocator, sizeof(SOUL_PixelRun) * capacity));
        if (!runs) {
            GER_error_set(instance.errors, GER_LEVEL_ERROR, GER_CLASS_RENDERER, 1161,
                          "Fail to allocate pixel run data.");
            tracker.failed = true;
            return;
        }
        if (tracker.run_count > 0) std::memcpy(runs, tracker.runs, sizeof(SOUL_PixelRun) * tracker.run_count);
        GMM_free(instance.allocator, tracker.runs);
        tracker.runs = runs;
        tracker.run_capacity = capacity;
    }
    tracker.runs[tracker.run_count++] = {x, x + count};
    tracker.last_end = x + count;
}

namespace {

// A tracer's span: the runs it collects, and the cursor moved on.
bool trace_span(SO_Inst& instance, SOET_Edge& edge, int32_t x, int32_t length) {
    while (length > 0) {
        const int32_t piece = piece_length(instance, x, length);
        note_bounds(instance, edge, x, piece);
        draw_pixel_run_external(instance, edge, x, piece);
        advance_buffers(instance, piece);
        x += piece;
        length -= piece;
    }
    return true;
}

}  // namespace

namespace {

// A span of a run's pieces, and what the call's output info asks of each piece: the same for all of them.
struct PieceWriting {
    SO_Inst& instance;
    SOET_Edge& edge;
    bool bounded;

    // The bounds and the planes beside the colour of a piece whose colour is written, and the buffers moved past it.
    bool finish(int32_t x, int32_t piece) const {
        SO_OutBufs& out = *instance.out;
        SO_RenderSlot* slot = &instance.slot;
        if (bounded) note_bounds(instance, edge, x, piece);
        if (out.attribute.data && edge.attribute != SOUT_output_nothing &&
            !edge.attribute(slot, edge.cached, x, piece, &out)) {
            return false;
        }
        if (out.digireg.data && edge.digireg && edge.digireg != SOUT_output_nothing &&
            !edge.digireg(slot, edge.cached, x, piece, &out)) {
            return false;
        }
        advance_written_buffers(instance, piece);
        return true;
    }

    static bool finish_piece(void* context, int32_t x, int32_t piece) {
        return static_cast<const PieceWriting*>(context)->finish(x, piece);
    }
};

}  // namespace

bool write_span_in_pieces(SO_Inst& instance, SOET_Edge& edge, int32_t x, int32_t length) {
    if (instance.span_writing.plain && passed_whitened(instance, edge, length)) return true;
    if (instance.path_tracker) return trace_span(instance, edge, x, length);
    const SO_OutInfo* info = instance.out_info;
    PieceWriting writing{instance, edge, info && info->bound_pair_count > 0 && info->bound_pairs && edge.cached};
    const bool registered = info && info->digireg_table && info->digireg_table->interval_width > 0;
    SO_OutBufs& out = *instance.out;
    SO_RenderSlot* slot = &instance.slot;
    // A nearest-sample span walks its image once, whatever the pieces: their set-up would cost as much as a third of
    // laying out and copying their rows. The general road keeps the pieces, to which tests hold the span form.
    const SOUT_SpanForm& nearest = instance.nearest_span_form;
    if (!registered && length > kMaxSpan && !instance.span_writing.general_only && edge.output == nearest.writer &&
        nearest.span) {
        return nearest.span(slot, edge.cached, x, length, &out, {&writing, PieceWriting::finish_piece});
    }
    while (length > 0) {
        const int32_t piece = registered ? piece_length(instance, x, length) : std::min(length, kMaxSpan);
        if (!edge.output(slot, edge.cached, x, piece, &out) || !writing.finish(x, piece)) return false;
        x += piece;
        length -= piece;
    }
    return true;
}

int32_t so_render(SO_Inst& instance, int32_t lines) {
    if (lines <= 0) return 0;
    VELK_DisplayList& list = *instance.display_list;
    if (list.group_structured) instance.band = instance.ticket->band;
    const int32_t first_line = instance.current_line;
    std::memset(instance.attributes_seen, 0, sizeof instance.attributes_seen);
    // A call starts by deciding every span afresh, since a ticket may have come between calls. Within a call, the
    // edges a run loads have never been walked and the edges it frees take their notes with them, so a run's first
    // line can keep what was decided on the line before it.
    instance.span_history.usable = false;
    const int32_t end = static_cast<int32_t>(std::min<int64_t>(int64_t{first_line} + lines, instance.band.y1));
    if (!prepare_buffers(instance, lines, std::max(0, end - first_line))) {
        instance.stage = SO_Stage::failed;
        return -1;
    }
    const SO_RenderCallbacks* callbacks = instance.callbacks;
    if (callbacks && callbacks->band_prepare &&
        !callbacks->band_prepare(callbacks->context, instance.current_line, end)) {
        return -1;
    }
    bool ok;
    if (list.group_structured) {
        // Group-structured lists write no registration plane.
        instance.out->digireg.data = nullptr;
        const GGO_IntBox band{instance.band.x0, first_line, instance.band.x1, end};
        const GGO_IntBox next{instance.band.x0, end, instance.band.x1, end + lines};
        ok = soic_hr_render(instance, band, next);
    } else {
        ok = soic_sub_band_render(instance, end);
    }
    restore_buffers(instance);
    if (!ok) {
        instance.stage = SO_Stage::failed;
        return -1;
    }
    SO_OutInfo* info = instance.out_info;
    if (info && info->attribute_lists && info->collect_mode == SO_INFO_PER_BAND) {
        soic_output_accumulated_attributes(instance, 0, *info);
    }
    return std::max(0, end - first_line);
}

}  // namespace velk

// The driver of outline conversion. The list's edges are tracked line by line only at event lines (the line where a
// start list loads, the last line of an edge's segment and where two edges cross, each with the lines after it);
// between them every edge is advanced over the whole run at once, and a crossing found in the jump is tracked at the
// line where the two edges' columns part.
#include <algorithm>
#include <cmath>

#include "display_list/display_list.h"
#include "renderer/core/group_renderer.h"
#include "renderer/core/instance.h"
#include "renderer/core/outlines.h"
#include "renderer/core/span_levels.h"
#include "revorav/support/owner.h"

namespace velk {

namespace {

using outline::Segment;

SOUL_PathConvContext& context_of(SO_Inst& instance) {
    return *static_cast<SOUL_PathConvContext*>(tracking(instance).path_conversion);
}

// ---- Event lines ---------------------------------------------------------------------------------------------------

bool events_pending(const SOUL_PathConvContext& c) {
    return c.first_event < c.events.size();
}

int32_t first_event(const SOUL_PathConvContext& c) {
    return c.events[c.first_event];
}

void pop_event(SOUL_PathConvContext& c) {
    ++c.first_event;
    // The lines passed are dropped once they fill half the array.
    if (c.first_event > 64 && c.first_event * 2 > c.events.size()) {
        std::copy(c.events.begin() + c.first_event, c.events.end(), c.events.begin());
        c.events.truncate(c.events.size() - c.first_event);
        c.first_event = 0;
    }
}

bool push_event(SOUL_PathConvContext& c, int32_t line) {
    int32_t* from = c.events.begin() + c.first_event;
    int32_t* at = std::lower_bound(from, c.events.end(), line);
    if (at != c.events.end() && *at == line) return true;
    return c.events.insert(static_cast<size_t>(at - c.events.begin()), line);
}

// ---- Skipping lines ------------------------------------------------------------------------------------------------

// Products of three segment values.
__extension__ typedef __int128 Wide;

int64_t round_up16(int64_t v) {
    return (v + 15) & ~int64_t{15};
}

int64_t round_down16(int64_t v) {
    return v & ~int64_t{15};
}

struct Line {
    int64_t x, end_y, dx, dy;  // through the segment's end; y relative to the new position
};

Line line_of(const Segment& s, int64_t base) {
    return {int64_t{s.x} + s.dx, int64_t{s.y} + s.dy - base, s.dx, s.dy};
}

// Where edge a, left of b before the jump and right of it after, crossed b: 1/16 pixel below the new position, or
// none when the pair gives no line (the crossing still counts).
bool crossing_y(const Line& a, const Line& b, int64_t& f) {
    if (a.dx == 0 && b.dx == 0) return false;
    if (a.dx == 0 || b.dx == 0) {
        const Line& v = a.dx == 0 ? a : b;
        const Line& s = a.dx == 0 ? b : a;
        // The pixel boundary beside the vertical edge on the side the sloped one travels to.
        const int64_t boundary = s.dx < 0 ? round_up16(v.x) - 16 : round_down16(v.x) + 16;
        f = s.dy == 0 ? s.end_y : s.end_y + s.dy * (boundary - s.x) / s.dx;
        return true;
    }
    if (a.dy == 0 || b.dy == 0) return false;
    // Window-sized segments overflow 64 bits in these products.
    const Wide d = Wide{a.dx} * b.dy - Wide{b.dx} * a.dy;
    if (d == 0) return false;
    const Wide numerator = Wide{b.x - a.x} * a.dy * b.dy + Wide{a.end_y} * a.dx * b.dy - Wide{b.end_y} * b.dx * a.dy;
    const auto i = static_cast<int64_t>(numerator / d);
    const Wide spread = Wide{16} * a.dy * b.dy / d;
    const int64_t reach = static_cast<int64_t>(spread < 0 ? -spread : spread);
    const int64_t limit = round_up16(std::min(i + reach, std::min(a.end_y + a.dy, b.end_y + b.dy)));
    f = round_up16(i);
    double xa = (double(a.x) + double(f - a.end_y) * double(a.dx) / double(a.dy)) / 16;
    double xb = (double(b.x) + double(f - b.end_y) * double(b.dx) / double(b.dy)) / 16;
    // Down to the first row where the two columns differ.
    while (std::ceil(xa) == std::ceil(xb) && f < limit) {
        f += 16;
        xa += static_cast<double>(a.dx / a.dy);
        xb += static_cast<double>(b.dx / b.dy);
    }
    return true;
}

// Advances every active edge by n lines (n may be negative) and keeps the list in x order. Returns the crossings
// met; with `detect`, each crossing's line is tracked.
int32_t so_skip_lines(SO_Inst& instance, SOUL_PathConvContext& c, int32_t n, bool detect) {
    if (n == 0) return 0;
    SOET_EdgeTrackingInfo& t = tracking(instance);
    revorav::Vector<SOET_Edge*>& edges = c.edges;
    edges.clear();
    for (SOET_Edge* edge = ael_first(t); edge; edge = ael_next(t, edge)) {
        if (!edges.push_back(edge)) {
            outline::fail_memory(c, 4079);
            return 0;
        }
    }
    for (SOET_Edge* edge : edges) so_ael_unlink(t, edge);
    size_t kept = 0;
    for (SOET_Edge* edge : edges) {
        if (soet_edge_skip_lines(instance, edge, n)) {
            edges[kept++] = edge;
        } else if (!c.ended.push_back(edge)) {
            outline::fail_memory(c, 4079);
        }
    }
    edges.truncate(kept);
    const int32_t before = instance.current_line;
    const int32_t line = before + n;
    const int64_t base = 16 * int64_t{line};
    int32_t crossings = 0;
    // An insertion sort by the new columns: every edge passed over is one it crossed.
    for (size_t j = 1; j < edges.size(); ++j) {
        SOET_Edge* b = edges[j];
        size_t i = j;
        for (; i > 0 && edges[i - 1]->x > b->x; --i) {
            SOET_Edge* a = edges[i - 1];
            edges[i] = a;
            int64_t f = 0;
            const bool located = detect && crossing_y(line_of(outline::edge_segment(*a, line), base),
                                                      line_of(outline::edge_segment(*b, line), base), f);
            if (!located) {
                ++crossings;
                continue;
            }
            const int64_t after = (16 * int64_t{n} + f) >> 4;
            if (after < 0) continue;
            ++crossings;
            soet_marker_push_span(instance, static_cast<int32_t>(std::min<int64_t>(before + after, INT32_MAX - 2)), 2);
        }
        edges[i] = b;
    }
    // Each goes in before the ones already in: from the right, the list comes out in order.
    for (size_t i = edges.size(); i-- > 0;) so_ael_insert(t, edges[i], nullptr);
    instance.current_line = line;
    return crossings;
}

// The sides of open paths name the edges that bound them until the next tracked line moves them on, so edges that
// end in a skip are freed only once a line has been tracked.
void free_ended_edges(SO_Inst& instance, SOUL_PathConvContext& c) {
    for (SOET_Edge* edge : c.ended) {
        // Edges traced from masks are the conversion's own, not the host's.
        if (!edge->entry || edge->entry->palette != &c.traced_palette) release_entry(instance, edge);
        free_edge(instance, edge);
    }
    c.ended.clear();
}

// ---- Lines ---------------------------------------------------------------------------------------------------------

// The covered spans of the current line, where at least one level shows, handed to the open paths in x order.
void track_line(SO_Inst& instance, SOUL_PathConvContext& c) {
    SO_ScanlineState& s = instance.scanline;
    SOET_EdgeTrackingInfo& t = tracking(instance);
    c.cursor = &c.sentinel;
    s.visible_count = 0;
    instance.span_changed = false;
    SOET_Edge* coverage_start = nullptr;
    SOET_Edge* pending_left = nullptr;
    SOET_Edge* pending_right = nullptr;
    for (SOET_Edge* edge = ael_first(t); edge; edge = ael_next(t, edge)) {
        if (edge->skip) continue;
        const bool was_covered = s.visible_count != 0;
        cross(instance, *edge);
        const bool covered = s.visible_count != 0;
        if (!was_covered && covered) coverage_start = edge;
        if (!was_covered || covered) continue;
        if (!pending_left) {
            pending_left = coverage_start;
        } else if (pending_right->x != coverage_start->x) {
            outline::update_track_object(c, pending_left, pending_right);
            pending_left = coverage_start;
        }
        // Spans that touch in one column are one span.
        pending_right = edge;
        coverage_start = nullptr;
    }
    if (pending_left) outline::update_track_object(c, pending_left, pending_right);
    outline::update_track_object(c, nullptr, nullptr);
    free_ended_edges(instance, c);
}

void render_band(SO_Inst& instance, SOUL_PathConvContext& c, int32_t n) {
    const int32_t b = instance.current_line;
    instance.span_changed = true;
    instance.lines_to_next_start -= n;
    if (tracking(instance).ael->edge_count == 0) {
        outline::close_all_paths(c);
        free_ended_edges(instance, c);
        instance.current_line += n;
        return;
    }
    track_line(instance, c);
    if (n == 1) {
        so_skip_lines(instance, c, 1, false);
        return;
    }
    if (so_skip_lines(instance, c, n - 1, true) == 0) {
        track_line(instance, c);
        so_skip_lines(instance, c, 1, false);
        return;
    }
    // The crossings pushed their lines; the run's last line is tracked too.
    soet_marker_push_span(instance, b + n - 1, 1);
    bool tracked = false;
    while (!c.failed && events_pending(c) && first_event(c) <= b + n) {
        int32_t line = first_event(c);
        pop_event(c);
        if (line == b + n) line = b + n - 1;
        // Line b was tracked first; stepping back onto it would move edges that only start below it.
        if (line <= b) continue;
        if (line != instance.current_line) so_skip_lines(instance, c, line - instance.current_line, false);
        track_line(instance, c);
        tracked = true;
    }
    if (!tracked) track_line(instance, c);
    so_skip_lines(instance, c, 1, false);
}

// Runs between event lines down to `end`. False when an edge could not be loaded.
bool convert_lines(SO_Inst& instance, SOUL_PathConvContext& c, int32_t end) {
    SOET_EdgeTrackingInfo& t = tracking(instance);
    if (!SOET_get_next_scanline_edge_list(&instance)) return true;
    instance.current_line = t.current->key - 1;
    if (!SOET_load_active_edges(&instance, instance.current_line, false)) return false;
    while (instance.current_line < end && !c.failed) {
        if (instance.lines_to_next_start <= 0) {
            if (!SOET_load_active_edges(&instance, instance.current_line, false)) return false;
            if (!t.saved_edges && !events_pending(c) && instance.lines_to_next_start <= 0) return true;
        }
        int32_t target = instance.current_line + instance.lines_to_next_start;
        // Lines behind the current one were tracked on the way.
        while (events_pending(c) && first_event(c) < instance.current_line) pop_event(c);
        if (events_pending(c) && first_event(c) <= target) {
            target = first_event(c);
            pop_event(c);
        }
        const int32_t stop = std::max(std::min(end, target), instance.current_line + 1);
        render_band(instance, c, stop - instance.current_line);
    }
    return true;
}

void fail(SO_Inst& instance, int error_class, uint32_t code, const char* message) {
    GER_error_set(instance.errors, GER_LEVEL_ERROR, error_class, code, "%s", message);
}

}  // namespace

bool soet_marker_push_span(SO_Inst& instance, int32_t line, int32_t count) {
    SOUL_PathConvContext& c = context_of(instance);
    for (int32_t i = 0; i < count; ++i) {
        if (!push_event(c, line + i)) {
            outline::fail_memory(c, i == 0 ? 1104 : 1239);
            return false;
        }
    }
    return true;
}

GSH_ShapeHolder* render_outlines(SO_Inst& instance, const SO_RenderTicket& ticket, uint8_t* empty, bool take_last_group,
                                 bool load_group_clips) {
    VELK_DisplayList& list = *instance.display_list;
    if (!SOET_init(&instance)) {
        fail(instance, GER_CLASS_SYSTEM, 4043, "The SOET module could not be initialised.");
        return nullptr;
    }
    instance.tracking = &instance.edges->main;
    // Tracing follows the crossings in the order that moves in batch order leave them.
    instance.edges->main.walk_vectors = false;
    instance.band = ticket.band;
    int32_t required_clip_count = 0;
    if (list.group_structured) {
        if (take_last_group && !list.object_finished) return nullptr;
        if (!soic_init_hr_render(instance)) return nullptr;
        if (!load_path_group(instance, take_last_group, load_group_clips, required_clip_count)) {
            *empty = 1;
            return nullptr;
        }
    } else {
        SOET_setup_non_hr_display_list(&instance);
    }
    SOET_EdgeTrackingInfo& t = tracking(instance);
    instance.current_line = 0;
    instance.lines_to_next_start = 0;
    instance.span_changed = false;
    t.saved_edges = nullptr;
    SO_ScanlineState& s = instance.scanline;
    s.required_clip_count = required_clip_count;
    s.level_count = list.statistics.levels;
    s.visible_count = 0;
    s.weight_sum = 0;
    s.top_level = nullptr;
    auto* context = revorav::create<SOUL_PathConvContext>(instance.allocator, instance);
    if (!context) {
        fail(instance, GER_CLASS_RENDERER, 4079, "Insufficient memory for path conversion");
        return nullptr;
    }
    t.path_conversion = context;
    context->sentinel.previous = nullptr;
    // With nothing pending the next start line is the ticket's bottom: the page below it is never reached.
    const int32_t end = static_cast<int32_t>(std::min<int64_t>(list.height, ticket.band.y1));
    if (!convert_lines(instance, *context, end)) context->failed = true;
    if (!context->failed) outline::close_all_paths(*context);
    free_ended_edges(instance, *context);
    GSH_ShapeHolder* result = nullptr;
    if (!context->failed && !context->result.empty()) {
        result = context->result.make(instance, nullptr);
        if (result) {
            outline::finish_outline(*result);
        } else {
            context->failed = true;
        }
    }
    *empty = !context->failed && !result;
    outline::free_paths(*context);
    free_traced_edges(instance, *context);
    t.path_conversion = nullptr;
    revorav::destroy(instance.allocator, context);
    return result;
}

}  // namespace velk

// The path tracker: cuts the rounded points of one subpath into edges that are monotone in sampling rows, encodes
// their steps and hands each finished edge on. The last edge of a closed subpath is joined with its first when both
// run the same way, so that a subpath starting inside a monotone run still yields one edge there.
//
// Steps are encoded one point late: a point is written once the next shows whether it ends the edge.

#include "builder/kwet/edges.h"
#include "display_list/errors.h"

#include <algorithm>
#include <cstring>

namespace velk::edges {
namespace {

constexpr Error kNoFirstEdgeData{ErrorClass::no_memory, 689 * kFileNumberScale + __LINE__,
                                 "KWET: No working memory for allocating pt_FirstEdgeData."};

enum State : int32_t {
    kIdle = 0,
    kWaitingForRow = 1,  // pixel centres: the subpath has not crossed a sampling row yet
    kFirstRun = 2,       // keeping extremes: the subpath's first horizontal run
    kUp = 3,
    kDown = 4,
    kRunUp = 5,  // a horizontal run inside an upward edge
    kRunDown = 6,
};

constexpr State edge_state(bool up) {
    return up ? kUp : kDown;
}

int32_t sampling_row(const PathTracker& tracker, Point p) {
    return tracker.family == 1 ? p.y >> 4 : (p.y + 7) >> 4;
}

// 2 when b's row is below a's, 1 when above, 0 when the same.
int32_t row_change(const PathTracker& tracker, Point a, Point b) {
    const int32_t from = sampling_row(tracker, a);
    const int32_t to = sampling_row(tracker, b);
    return to > from ? 2 : to < from ? 1 : 0;
}

bool encode_to(KWET_Instance* instance, Point point) {
    PathTracker& tracker = instance->tracker;
    // Backward data begins with its end byte.
    if (tracker.steps == 0 && tracker.reversed && segment_length(instance) == 0 && !finish_segment(instance)) {
        return false;
    }
    if (!encode_step(instance, tracker.reversed, tracker.last, point)) return false;
    tracker.last = point;
    ++tracker.steps;
    return true;
}

bool encode_x(KWET_Instance* instance, int32_t x) {
    return encode_to(instance, {x, instance->tracker.current.y});
}

bool create(KWET_Instance* instance, Point first, Point last, bool reversed, uint32_t length, const uint8_t* data) {
    PathTracker& tracker = instance->tracker;
    const Point top = reversed ? last : first;
    const int32_t bottom = reversed ? first.y : last.y;
    return instance->sink->create_edge(instance, top, bottom, tracker.family, reversed, length, data,
                                       tracker.device_mode, tracker.levels);
}

bool create_current(KWET_Instance* instance) {
    PathTracker& tracker = instance->tracker;
    if (!create(instance, tracker.first, tracker.last, tracker.reversed, segment_length(instance),
                instance->segments.edge_start)) {
        return false;
    }
    start_segment(instance);
    tracker.steps = 0;
    return true;
}

// Ends the edge's data: forward data ends with its end byte, and an edge without data is the end byte alone.
bool close_data(KWET_Instance* instance) {
    if (!instance->tracker.reversed || segment_length(instance) == 0) return finish_segment(instance);
    return true;
}

// Sets the subpath's first edge aside, to be joined with its last or created at the finish.
bool save_first_edge(KWET_Instance* instance) {
    PathTracker& tracker = instance->tracker;
    const uint32_t length = segment_length(instance);
    tracker.saved_reversed = tracker.reversed;
    tracker.saved_length = static_cast<int32_t>(length);
    tracker.saved_first = tracker.first;
    tracker.saved_last = tracker.last;
    tracker.saved_in_place = false;
    uint8_t* destination = tracker.first_edge_buffer;
    if (length > kFirstEdgeBytes) {
        tracker.saved_block = static_cast<uint8_t*>(instance->owner->memory.working(length));
        destination = tracker.saved_block;
    }
    if (!destination) {
        if (instance->owner->hardware()) return fail(instance->owner->errors, kNoFirstEdgeData);
        // Software data can stay in list memory, ahead of the next edge.
        tracker.saved = instance->segments.edge_start;
        tracker.saved_in_place = true;
        start_segment(instance);
        return true;
    }
    std::memcpy(destination, instance->segments.edge_start, length);
    tracker.saved = destination;
    instance->segments.left += length;
    instance->segments.write = instance->segments.edge_start;
    return true;
}

bool change_direction(KWET_Instance* instance, bool up) {
    PathTracker& tracker = instance->tracker;
    if (!tracker.reversed && !finish_segment(instance)) return false;
    if (!tracker.saved) {
        if (!save_first_edge(instance)) return false;
    } else {
        if (segment_length(instance) == 0 && !finish_segment(instance)) return false;
        if (!create_current(instance)) return false;
    }
    tracker.steps = 0;
    tracker.reversed = up;
    tracker.first = tracker.last = tracker.current;
    return true;
}

// The x positions a closed run must visit, between the last point encoded and the current point.
struct RunPlan {
    int32_t xs[3];
    int32_t count;
};

int32_t opposite(const PathTracker& t, int32_t v) {
    return v == t.run_max ? t.run_min : t.run_max;
}

bool is_extreme(const PathTracker& t, int32_t v) {
    return v == t.run_max || v == t.run_min;
}

// Runs inside an edge (states 5 and 6): keep the run's extreme positions so that a one-row wiggle still covers them.
bool close_run(KWET_Instance* instance) {
    const PathTracker& t = instance->tracker;
    const int32_t last = t.last.x;
    const int32_t current = t.current.x;
    RunPlan plan{};
    if (t.run_max == t.run_min) {
        plan = {{t.run_max}, 1};
    } else if (is_extreme(t, last) && is_extreme(t, current)) {
        plan = last != current ? RunPlan{{current}, 1} : RunPlan{{opposite(t, current), current}, 2};
    } else if (is_extreme(t, last)) {
        plan = {{opposite(t, last), current}, 2};
    } else if (is_extreme(t, current)) {
        plan = {{opposite(t, current), current}, 2};
    } else {
        plan = {{t.run_min, t.run_max, current}, 3};
    }
    for (int32_t i = 0; i < plan.count; ++i) {
        if (!encode_x(instance, plan.xs[i])) return false;
    }
    return true;
}

// The subpath's first run (state 2) may move the edge's first point instead of encoding a step there.
bool close_first_run(KWET_Instance* instance) {
    PathTracker& t = instance->tracker;
    const int32_t last = t.last.x;
    const int32_t current = t.current.x;
    if (t.run_max == t.run_min) {
        t.first = t.last = {t.run_max, t.current.y};
        return true;
    }
    if (is_extreme(t, last) && is_extreme(t, current)) {
        if (last == current && !encode_x(instance, opposite(t, current))) return false;
        return encode_x(instance, current);
    }
    if (is_extreme(t, last)) return encode_x(instance, opposite(t, last)) && encode_x(instance, current);
    if (is_extreme(t, current)) {
        t.first.x = t.last.x = opposite(t, current);
        return encode_x(instance, current);
    }
    t.first.x = t.last.x = t.run_min;
    return encode_x(instance, t.run_max) && encode_x(instance, current);
}

void extend_run(PathTracker& t, int32_t x) {
    t.run_min = std::min(t.run_min, x);
    t.run_max = std::max(t.run_max, x);
}

bool track_point(KWET_Instance* instance, Point p) {
    PathTracker& t = instance->tracker;
    if (t.state == kIdle) {
        t.reversed = false;
        t.current = p;
        if (t.keep_extremes) {
            t.first = t.last = p;
            t.run_min = t.run_max = p.x;
            t.state = kFirstRun;
        } else {
            t.state = kWaitingForRow;
        }
        return true;
    }
    const int32_t d = row_change(t, t.current, p);
    const bool up = d == 1;
    switch (t.state) {
        case kWaitingForRow:
            if (d != 0) {
                t.reversed = up;
                t.first = t.last = t.current;
                t.state = edge_state(up);
            }
            break;
        case kFirstRun:
            if (d == 0) {
                extend_run(t, p.x);
            } else {
                t.reversed = up;
                if (!close_first_run(instance)) return false;
                t.state = edge_state(up);
            }
            break;
        case kUp:
        case kDown:
            if (!encode_to(instance, t.current)) return false;
            if (d == 0) {
                t.run_min = std::min(t.current.x, p.x);
                t.run_max = std::max(t.current.x, p.x);
                t.state = t.state == kUp ? kRunUp : kRunDown;
            } else if ((t.state == kUp) != up) {
                if (!change_direction(instance, up)) return false;
                t.state = edge_state(up);
            }
            break;
        case kRunUp:
        case kRunDown:
            if (d == 0) {
                extend_run(t, p.x);
                break;
            }
            if (t.keep_extremes) {
                if (!close_run(instance)) return false;
                if (up != t.reversed && !change_direction(instance, up)) return false;
            } else if (up != t.reversed) {
                // The run's points are dropped: the new edge starts where the run ended.
                if (!change_direction(instance, up)) return false;
            } else if (!encode_to(instance, t.current)) {
                return false;
            }
            t.state = edge_state(up);
            break;
        default: break;
    }
    t.current = p;
    return true;
}

// A family-1 subpath within one row: two edges without steps, which the touched-pixel rule widens to the row.
bool create_row_pair(KWET_Instance* instance) {
    PathTracker& t = instance->tracker;
    const int32_t y = t.first.y;
    if (!ensure_segment_room(instance, 2)) return false;
    if (!finish_segment(instance)) return false;
    const uint8_t* data = instance->segments.edge_start;
    if (!instance->sink->create_edge(instance, {t.run_min, y}, y, t.family, false, 1, data, t.device_mode, t.levels)) {
        return false;
    }
    // Read backwards, the second edge's data ends at once: its last byte is an end byte, and so is the one before.
    if (!finish_segment(instance)) return false;
    data = instance->segments.edge_start;
    if (!instance->sink->create_edge(instance, {t.run_max, y}, y, t.family, true, 2, data, t.device_mode, t.levels)) {
        return false;
    }
    start_segment(instance);
    return true;
}

bool create_saved_first_edge(KWET_Instance* instance) {
    PathTracker& t = instance->tracker;
    const uint8_t* data = t.saved;
    uint32_t length = static_cast<uint32_t>(t.saved_length);
    if (!t.saved_in_place) {
        start_segment(instance);
        if (!append_segment_bytes(instance, t.saved, length)) return false;
        if (length == 0 && !finish_segment(instance)) return false;
        data = instance->segments.edge_start;
        length = segment_length(instance);
    }
    if (!create(instance, t.saved_first, t.saved_last, t.saved_reversed, length, data)) return false;
    start_segment(instance);
    return true;
}

bool join_or_create(KWET_Instance* instance) {
    PathTracker& t = instance->tracker;
    if (t.saved && t.saved_reversed == t.reversed && !instance->thin_lines) {
        if (t.last != t.saved_first && !encode_to(instance, t.saved_first)) return false;
        const uint8_t* bytes = t.saved;
        uint32_t length = static_cast<uint32_t>(t.saved_length);
        if (t.reversed && length > 0) {
            // The saved data's leading end byte gives way to the current edge's own.
            ++bytes;
            --length;
            if (segment_length(instance) == 0 && !finish_segment(instance)) return false;
        }
        if (!append_segment_bytes(instance, bytes, length)) return false;
        t.last = t.saved_last;
        if (segment_length(instance) == 0 && !finish_segment(instance)) return false;
        return create_current(instance);
    }
    if (!close_data(instance) || !create_current(instance)) return false;
    return !t.saved || create_saved_first_edge(instance);
}

}  // namespace

void tracker_init(KWET_Instance* instance, bool thin_lines, int32_t family, int32_t device_mode,
                  KWLG_LevelRef* levels) {
    PathTracker& t = instance->tracker;
    t.state = kIdle;
    t.steps = 0;
    t.reversed = false;
    t.saved = nullptr;
    t.saved_block = nullptr;
    t.family = family;
    t.device_mode = device_mode;
    t.levels = levels;
    t.keep_extremes = thin_lines || family == 1;
}

bool tracker_draw(KWET_Instance* instance, const Point* points, uint32_t count, bool last_batch) {
    for (uint32_t i = 0; i < count; ++i) {
        if (!track_point(instance, points[i])) return false;
    }
    return !last_batch || tracker_finish(instance);
}

bool tracker_finish(KWET_Instance* instance) {
    PathTracker& t = instance->tracker;
    const auto done = [&](bool result) {
        instance->owner->memory.release(t.saved_block);
        t.saved_block = nullptr;
        t.saved = nullptr;
        t.state = kIdle;
        t.steps = 0;
        return result;
    };
    switch (t.state) {
        case kIdle:
        case kWaitingForRow: return done(true);
        case kFirstRun:
            if (instance->thin_lines) {
                if (!close_first_run(instance)) return done(false);
                break;
            }
            return done(create_row_pair(instance));
        case kUp:
        case kDown:
            if (!encode_to(instance, t.current)) return done(false);
            break;
        case kRunUp:
        case kRunDown:
            if (t.keep_extremes && !close_run(instance)) return done(false);
            break;
        default: break;
    }
    return done(join_or_create(instance));
}

}  // namespace velk::edges

// Raster-to-path conversion by span trackers: the list is rendered through the band loop with a tracker in place of
// pixels, which turns each line's painted runs into rectangles or into pixel-exact staircase outlines.
#include <vym_velk/renderer.h>

#include <algorithm>
#include <new>

#include "display_list/display_list.h"
#include "display_list/errors.h"
#include "display_list/groups.h"
#include "renderer/core/band_loop.h"
#include "renderer/core/group_renderer.h"
#include "renderer/core/instance.h"
#include "renderer/core/outlines.h"
#include "renderer/core/path_runs.h"
#include "revorav/support/owner.h"
#include "revorav/support/vector.h"

using revorav::Vector;

namespace velk {

inline constexpr Error kPathWithoutTicket{ErrorClass::missing_argument, 4362, "A render ticket must be provided."};
inline constexpr Error kPathWithoutList{ErrorClass::unsupported, 4363,
                                        "SO_render_path needs a display list from SO_accept_dl."};
inline constexpr Error kPathAgain{ErrorClass::invalid, 4364,
                                  "The instance has already rendered: a path needs a fresh one."};

namespace {

constexpr uint32_t kRectangleBlock = 100;  // rectangles are handed out newest block first, as they were kept

void fail(SO_Inst& instance, int error_class, uint32_t code, const char* message) {
    GER_error_set(instance.errors, GER_LEVEL_ERROR, error_class, code, "%s", message);
}

void fail_memory(SO_Inst& instance, uint32_t code) {
    fail(instance, GER_CLASS_RENDERER, code, "Insufficient memory for path conversion");
}

size_t align8(size_t bytes) {
    return (bytes + 7) & ~size_t{7};
}

constexpr GGO_Xform kIdentity{1, 0, 0, 1, 0, 0};

// ---- Rectangles ----------------------------------------------------------------------------------------------------

struct RectangleTracker {
    SOUL_TrackContext base;
    int32_t last_line;
    Vector<GGO_IntBox> open;    // in x order; y1 one past the last line that extended it
    Vector<GGO_IntBox> closed;  // in closing order
};

bool close_rectangle(RectangleTracker& t, GGO_IntBox box) {
    if (t.closed.push_back(box)) return true;
    t.base.failed = true;
    return false;
}

bool rectangle_line(SO_Inst*, SOUL_TrackContext* context, int32_t line) {
    auto& t = *reinterpret_cast<RectangleTracker*>(context);
    if (line == t.last_line) return true;
    Vector<GGO_IntBox>& open = t.open;
    size_t at = 0;
    for (int32_t i = 0; i < context->run_count; ++i) {
        const int32_t b = context->runs[i].start, c = context->runs[i].end;
        // Rectangles before the first that this run extends or must go before are closed.
        while (at < open.size()) {
            const GGO_IntBox& r = open[at];
            const bool stop = r.x0 >= b && r.x1 >= c && ((r.x0 == b && r.x1 == c) || (r.x0 != b && r.x1 != c));
            if (stop) break;
            if (!close_rectangle(t, r)) return false;
            open.erase(at);
        }
        if (at < open.size() && open[at].x0 == b) {
            open[at].y1 = line + 1;
        } else if (!open.insert(at, {b, line, c, line + 1})) {
            context->failed = true;
            return false;
        }
        ++at;
    }
    while (open.size() > at) {
        if (!close_rectangle(t, open.back())) return false;
        open.pop_back();
    }
    t.last_line = line;
    return true;
}

GSH_ShapeHolder* rectangle_shape(SO_Inst* instance, SOUL_TrackContext* context, uint8_t* empty) {
    auto& t = *reinterpret_cast<RectangleTracker*>(context);
    const size_t count = t.closed.size();
    *empty = count == 0;
    if (count == 0) return nullptr;
    const size_t bytes = align8(sizeof(GSH_ShapeHolder)) + align8(sizeof(GSH_Shape)) + sizeof(GGO_IntBox) * count;
    auto* memory = static_cast<uint8_t*>(GMM_alloc(instance->allocator, bytes));
    if (!memory) return nullptr;
    auto* holder = new (memory) GSH_ShapeHolder{};
    auto* shape = new (memory + align8(sizeof(GSH_ShapeHolder))) GSH_Shape{};
    auto* boxes = reinterpret_cast<GGO_IntBox*>(memory + align8(sizeof(GSH_ShapeHolder)) + align8(sizeof(GSH_Shape)));
    shape->kind = GSH_RECTANGLES;
    shape->matrix = kIdentity;
    shape->rectangles = {static_cast<uint32_t>(count), boxes};
    holder->shape = shape;
    // Newest block first, each block in the order its rectangles were closed.
    size_t out = 0;
    const size_t blocks = (count + kRectangleBlock - 1) / kRectangleBlock;
    for (size_t block = blocks; block-- > 0;) {
        const size_t first = block * kRectangleBlock;
        const size_t last = std::min(count, first + kRectangleBlock);
        for (size_t i = first; i < last; ++i) boxes[out++] = t.closed[i];
    }
    return holder;
}

void rectangle_delete(SO_Inst* instance, SOUL_TrackContext* context) {
    auto* t = reinterpret_cast<RectangleTracker*>(context);
    GMM_free(instance->allocator, context->runs);
    t->~RectangleTracker();
    GMM_free(instance->allocator, t);
}

// ---- Staircases ----------------------------------------------------------------------------------------------------

struct Corner {
    int32_t x, y;
};

// One side of an open outline: its corners from the top down, each step first down and then across.
struct Boundary {
    Vector<Corner> corners;
    int32_t x() const { return corners.back().x; }
};

struct Outline {
    Boundary* left;
    Boundary* right;
};

struct StaircaseTracker {
    SOUL_TrackContext base;
    Vector<Outline> open;          // in x order
    Vector<Boundary*> ring_nodes;  // the boundaries of every finished ring, one ring after another
    Vector<size_t> ring_ends;      // where each ring's boundaries end in ring_nodes
    GGO_IntBox bounds;             // of everything painted
};

Boundary* new_boundary(SO_Inst& instance, int32_t x, int32_t line) {
    auto* boundary = static_cast<Boundary*>(GMM_alloc(instance.allocator, sizeof(Boundary)));
    if (!boundary) return nullptr;
    new (boundary) Boundary{Vector<Corner>(instance.allocator)};
    if (!boundary->corners.push_back({x, line}) || !boundary->corners.push_back({x, line + 1})) {
        boundary->~Boundary();
        GMM_free(instance.allocator, boundary);
        return nullptr;
    }
    return boundary;
}

void free_boundary(SO_Inst& instance, Boundary* boundary) {
    if (!boundary) return;
    boundary->~Boundary();
    GMM_free(instance.allocator, boundary);
}

// A boundary that stays at x grows down one line; one that moves steps across along the line's top.
void move_boundary(SOUL_TrackContext& context, Boundary& boundary, int32_t x, int32_t line) {
    if (x == boundary.x()) {
        boundary.corners.back().y = line + 1;
        return;
    }
    if (!boundary.corners.push_back({x, line}) || !boundary.corners.push_back({x, line + 1})) context.failed = true;
}

// Closes the open outlines [from, to) together as one ring: their bottoms all lie on the same line.
bool close_outlines(SO_Inst& instance, StaircaseTracker& t, size_t from, size_t to) {
    if (from >= to) return true;
    for (size_t i = from; i < to; ++i) {
        if (!t.ring_nodes.push_back(t.open[i].left) || !t.ring_nodes.push_back(t.open[i].right)) {
            free_boundary(instance, t.open[i].left);
            free_boundary(instance, t.open[i].right);
            t.open[i] = {nullptr, nullptr};
            t.base.failed = true;
        }
    }
    if (!t.ring_ends.push_back(t.ring_nodes.size())) t.base.failed = true;
    for (size_t i = from; i < to; ++i) t.open.erase(from);
    return !t.base.failed;
}

bool open_outline(SO_Inst& instance, StaircaseTracker& t, size_t at, int32_t b, int32_t c, int32_t line) {
    Boundary* left = new_boundary(instance, b, line);
    Boundary* right = new_boundary(instance, c, line);
    if (!left || !right || !t.open.insert(at, {left, right})) {
        free_boundary(instance, left);
        free_boundary(instance, right);
        t.base.failed = true;
        return false;
    }
    return true;
}

bool staircase_line(SO_Inst* instance, SOUL_TrackContext* context, int32_t line) {
    auto& t = *reinterpret_cast<StaircaseTracker*>(context);
    size_t cursor = 0;  // the next open outline to compare; outlines before it are this line's
    for (int32_t i = 0; i < context->run_count; ++i) {
        const int32_t b = context->runs[i].start, c = context->runs[i].end;
        size_t next = cursor;
        while (next < t.open.size() && t.open[next].right->x() < b) ++next;
        if (!close_outlines(*instance, t, cursor, next)) return false;
        if (cursor < t.open.size() && c >= t.open[cursor].left->x()) {
            move_boundary(*context, *t.open[cursor].left, b, line);
            move_boundary(*context, *t.open[cursor].right, c, line);
        } else if (!open_outline(*instance, t, cursor, b, c, line)) {
            return false;
        }
        ++cursor;
    }
    if (!close_outlines(*instance, t, cursor, t.open.size())) return false;
    if (context->run_count > 0) {
        t.bounds.x0 = std::min(t.bounds.x0, context->runs[0].start);
        t.bounds.x1 = std::max(t.bounds.x1, context->runs[context->run_count - 1].end);
        t.bounds.y0 = std::min(t.bounds.y0, line);
        t.bounds.y1 = line + 1;
    }
    return !context->failed;
}

// The corners of a ring: up each left boundary, down each right one.
template <class Visit>
void for_each_corner(const StaircaseTracker& t, size_t first, size_t end, Visit&& visit) {
    for (size_t n = first; n < end; ++n) {
        const Vector<Corner>& corners = t.ring_nodes[n]->corners;
        if ((n - first) % 2 == 0) {
            for (size_t i = corners.size(); i-- > 0;) visit(corners[i]);
        } else {
            for (const Corner& corner : corners) visit(corner);
        }
    }
}

GSH_ShapeHolder* staircase_shape(SO_Inst* instance, SOUL_TrackContext* context, uint8_t* empty) {
    auto& t = *reinterpret_cast<StaircaseTracker*>(context);
    *empty = t.ring_ends.empty();
    if (t.ring_ends.empty() || context->failed) return nullptr;
    outline::PathWriter writer(instance->allocator);
    bool ok = true;
    for (size_t r = 0, first = 0; ok && r < t.ring_ends.size(); first = t.ring_ends[r++]) {
        for_each_corner(t, first, t.ring_ends[r], [&](const Corner& c) { ok = ok && writer.add_corner(c.x, c.y); });
        writer.end_ring();
    }
    if (!ok) return nullptr;
    // The box stays on the pixel grid while the points move to the pixel centres.
    const GGO_Box box{double(t.bounds.x0), double(t.bounds.y0), double(t.bounds.x1), double(t.bounds.y1)};
    GSH_ShapeHolder* holder = writer.make(*instance, &box);
    if (!holder) context->failed = true;
    return holder;
}

void staircase_delete(SO_Inst* instance, SOUL_TrackContext* context) {
    auto* t = reinterpret_cast<StaircaseTracker*>(context);
    for (const Outline& outline : t->open) {
        free_boundary(*instance, outline.left);
        free_boundary(*instance, outline.right);
    }
    for (Boundary* boundary : t->ring_nodes) free_boundary(*instance, boundary);
    GMM_free(instance->allocator, context->runs);
    t->~StaircaseTracker();
    GMM_free(instance->allocator, t);
}

// ---- Trackers ------------------------------------------------------------------------------------------------------

template <class Tracker>
Tracker* new_tracker(SO_Inst& instance, int32_t required_clip_count) {
    auto* tracker = static_cast<Tracker*>(GMM_calloc(instance.allocator, sizeof(Tracker)));
    if (!tracker) return nullptr;
    new (tracker) Tracker();  // value-initialised: its vectors have explicit constructors
    tracker->base.required_clip_count = required_clip_count;
    return tracker;
}

SOUL_TrackContext* create_tracker(SO_Inst& instance, int32_t mode, int32_t required_clip_count) {
    if (mode == SO_PATH_RECTANGLES) {
        auto* t = new_tracker<RectangleTracker>(instance, required_clip_count);
        if (!t) return nullptr;
        t->open = Vector<GGO_IntBox>(instance.allocator);
        t->closed = Vector<GGO_IntBox>(instance.allocator);
        t->last_line = INT32_MIN;
        t->base.line_done = rectangle_line;
        t->base.make_shape = rectangle_shape;
        t->base.destroy = rectangle_delete;
        return &t->base;
    }
    auto* t = new_tracker<StaircaseTracker>(instance, required_clip_count);
    if (!t) return nullptr;
    t->open = Vector<Outline>(instance.allocator);
    t->ring_nodes = Vector<Boundary*>(instance.allocator);
    t->ring_ends = Vector<size_t>(instance.allocator);
    t->bounds = {INT32_MAX, INT32_MAX, 0, 0};
    t->base.line_done = staircase_line;
    t->base.make_shape = staircase_shape;
    t->base.destroy = staircase_delete;
    return &t->base;
}

}  // namespace

bool load_path_group(SO_Inst& instance, bool take_last_group, bool load_group_clips, int32_t& required_clip_count) {
    VELK_DisplayList& list = *instance.display_list;
    VELK_HrGroup* group = list.band_count > 0 && list.band_top && list.band_lowest
                              ? (take_last_group ? list.band_top[0] : list.band_lowest[0])
                              : nullptr;
    if (!group) return false;
    SOIC_MetaRecord record{nullptr, kSweepRecord, group, group};
    group->meta = nullptr;
    instance.tracking = &instance.edges->main;
    instance.hr->current = &record;
    soic_create_edge_list(instance, record, instance.band, load_group_clips);
    SOET_EdgeTrackingInfo& t = tracking(instance);
    t.current = t.multi_candidate = nullptr;
    t.saved_edges = nullptr;
    instance.hr->current = &instance.hr->psr;
    // Without its clips' edges a level's counter stays at the group's count of inside clips.
    required_clip_count = load_group_clips ? 0 : group->rectangle_clips + group->inside_clips;
    return true;
}

namespace {

GSH_ShapeHolder* render_with_tracker(SO_Inst& instance, const SO_RenderTicket& ticket, uint8_t* empty,
                                     bool take_last_group, bool load_group_clips, int32_t mode, const void* reserved) {
    // Unpainted spans must not count as painted: the copy leaves the background alone.
    SO_RenderTicket quiet = ticket;
    quiet.background_mode = SO_BACKGROUND_KEEP;
    // The copy lives only in this call: on every way out the instance goes back to the caller's ticket.
    revorav::ScopeGuard restore_ticket([&] { instance.ticket = &ticket; });
    if (!SO_init_render(&instance, &quiet, reserved)) return nullptr;
    VELK_DisplayList& list = *instance.display_list;
    int32_t required_clip_count = 0;
    if (list.group_structured) {
        if (take_last_group && !list.object_finished) return nullptr;
        if (!load_path_group(instance, take_last_group, load_group_clips, required_clip_count)) {
            *empty = 1;
            return nullptr;
        }
    }
    SOUL_TrackContext* tracker = create_tracker(instance, mode, required_clip_count);
    if (!tracker) {
        fail_memory(instance, 4476);
        return nullptr;
    }
    instance.path_tracker = tracker;
    // With nothing pending the next start line is the ticket's bottom: the page below it is never reached.
    const int32_t end = static_cast<int32_t>(std::min<int64_t>(list.height, ticket.band.y1));
    GSH_ShapeHolder* result = nullptr;
    bool ok = soic_sub_band_render(instance, end);
    if (!ok) {
        fail_memory(instance, 4509);
    } else {
        tracker->run_count = 0;
        ok = tracker->line_done(&instance, tracker, instance.current_line);
        if (!ok) fail_memory(instance, 4536);
    }
    if (ok && !tracker->failed) {
        result = tracker->make_shape(&instance, tracker, empty);
        if (result) outline::finish_outline(*result);
    }
    // A lost run or shape, or a result that could not be had, is a failure like any other: recorded, no path.
    if (ok && !result && (tracker->failed || !*empty)) fail_memory(instance, 4536);
    if (tracker->failed) *empty = 0;
    tracker->destroy(&instance, tracker);
    instance.path_tracker = nullptr;
    return result;
}

}  // namespace

}  // namespace velk

GSH_ShapeHolder* SO_render_path(SO_Inst* instance, const SO_RenderTicket* ticket, uint8_t* empty, bool take_last_group,
                                bool load_group_clips, int32_t mode, const void* reserved) {
    uint8_t ignored = 0;
    if (!empty) empty = &ignored;
    *empty = 0;
    if (!instance) return nullptr;
    if (!ticket) return velk::fail(instance->errors, velk::kPathWithoutTicket);
    if (mode < SO_PATH_OUTLINES || mode > SO_PATH_RECTANGLES) return nullptr;
    // A conversion sets the render up in place of SO_init_render, once, on an accepted list; after it the instance
    // can only be deleted.
    if (instance->stage != SO_Stage::list_accepted) {
        velk::report(instance->errors,
                     instance->stage == SO_Stage::created ? velk::kPathWithoutList : velk::kPathAgain);
        return nullptr;
    }
    GSH_ShapeHolder* path = nullptr;
    if (mode == SO_PATH_OUTLINES) {
        instance->stage = SO_Stage::spent;
        if (!velk::so_band_fits(*instance, ticket->band)) return nullptr;
        instance->ticket = ticket;
        path = velk::render_outlines(*instance, *ticket, empty, take_last_group, load_group_clips);
    } else {
        instance->ticket = ticket;
        path = velk::render_with_tracker(*instance, *ticket, empty, take_last_group, load_group_clips, mode, reserved);
    }
    instance->stage = SO_Stage::spent;
    return path;
}

int32_t SO_minimise_path_points(GSH_ShapeHolder*, GMM_Inst*) {
    return 1;
}

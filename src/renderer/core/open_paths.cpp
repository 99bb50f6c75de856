// Open paths of outline conversion: each covered span of a line continues an open path, whose two sides record the
// segments of the edges that bound them. A path that ends becomes a closed subpath, or two curves that the builder
// joins with others where their ends meet on one row.
#include <algorithm>
#include <new>

#include "renderer/core/outlines.h"
#include "revorav/support/owner.h"

namespace velk::outline {

namespace {

constexpr GGO_Xform kIdentity{1, 0, 0, 1, 0, 0};

// Adding 7 and clearing the three low bits rounds up to a multiple of 8: 13 becomes 16, and 16
// stays 16.
size_t align8(size_t bytes) {
    return (bytes + 7) & ~size_t{7};
}

GMM_Inst* allocator_of(const SOUL_PathConvContext& context) {
    return context.instance->allocator;
}

int32_t current_line(const SOUL_PathConvContext& context) {
    return context.instance->current_line;
}

// x where the segment from (x0, y0) with extent (dx, dy) reaches y, truncated.
int32_t x_at(int32_t x0, int32_t y0, int32_t dx, int32_t dy, int32_t y) {
    // The test on dy also guards the division, so a horizontal segment yields its start. The
    // product is taken in 64 bits. From (0, 0) with extent (10, 48), y = 16 gives 160 / 48 = 3.
    if (y == y0 || dy == 0) return x0;
    return static_cast<int32_t>(x0 + int64_t{y - y0} * dx / dy);
}

// ---- Recording on a side -------------------------------------------------------------------------------------------

void record(SOUL_PathConvContext& context, Side& side, Step step) {
    // A step that cannot be stored is lost, but context.failed is then set and the callers simply
    // carry on.
    if (!append_step(allocator_of(context), side.steps, step)) fail_memory(context, 1777);
}

// Horizontal runs are gathered, so that a run is never split between two steps.
void move_across(Side& side, int32_t dx) {
    // side.x moves at once, so it runs ahead of the recorded steps by pending_run. Before the
    // first step there is nothing to connect to, and the side's start slides along instead.
    side.x += dx;
    if (side.steps.empty()) {
        side.start_x += dx;
    } else {
        side.pending_run += dx;
    }
}

void flush_run(SOUL_PathConvContext& context, Side& side) {
    if (side.pending_run == 0) return;
    record(context, side, {side.pending_run, 0});
    side.pending_run = 0;
}

void step_down(SOUL_PathConvContext& context, Side& side, int32_t dx, int32_t dy) {
    // The gathered run lies before this step on the outline, so it has to be recorded first.
    flush_run(context, side);
    record(context, side, {dx, dy});
    side.x += dx;
    side.y += dy;
}

void move(SOUL_PathConvContext& context, Side& side, int32_t dx, int32_t dy) {
    if (dy != 0) {
        step_down(context, side, dx, dy);
    } else {
        move_across(side, dx);
    }
}

void connect(SOUL_PathConvContext& context, Side& side, int32_t x, int32_t y) {
    if (x != side.x || y != side.y) move(context, side, x - side.x, y - side.y);
}

// The segment is only held as pending here. It is recorded when the next one replaces it, or when
// the path closes, because either event may still shorten it. State 1 is what the update functions
// require of a started side.
void start_side(Side& side, SOET_Edge* edge, const Segment& segment) {
    side.edge = edge;
    side.start_x = side.x = segment.x;
    side.start_y = side.y = segment.y;
    side.pending_dx = segment.dx;
    side.pending_dy = segment.dy;
    side.pending_run = 0;
    side.state = 1;
}

// Starts the side where its segment crosses y instead of where the segment starts.
void cut_start(Side& side, int32_t y) {
    // The segment's end stays where it was: a side at (0, 8) with pending (32, 64) cut at y = 16
    // starts at (4, 16) with pending (28, 56), and both end at (32, 72). The pending extent must
    // be reduced before x and y are overwritten.
    const int32_t x = x_at(side.x, side.y, side.pending_dx, side.pending_dy, y);
    side.pending_dx -= x - side.x;
    side.pending_dy -= y - side.y;
    side.x = side.start_x = x;
    side.y = side.start_y = y;
}

// The pending step shortened to end at y.
void cut_pending(Side& side, int32_t y) {
    // x_at starts from 0 here, so it returns the shortened extent and not a position. It needs the
    // old pending_dy, which is therefore replaced second.
    side.pending_dx = side.pending_dy == 0 ? 0 : x_at(0, side.y, side.pending_dx, side.pending_dy, y);
    side.pending_dy = y - side.y;
}

// The new segment's beginning above y cut off.
void cut_segment(Segment& segment, int32_t y) {
    // Start and extent change by the same amounts, so the segment still ends at the same point.
    // segment.y is read by the lines before it and must be set last.
    const int32_t u = x_at(0, segment.y, segment.dx, segment.dy, y);
    segment.x += u;
    segment.dx -= u;
    segment.dy -= y - segment.y;
    segment.y = y;
}

// The old segment is recorded first, which brings side.x and side.y to its end. Only then can
// connect measure the gap to the new segment's start; a gap within one y becomes a gathered run,
// any other a sloped step.
void take_segment(SOUL_PathConvContext& context, Side& side, SOET_Edge* edge, const Segment& segment) {
    move(context, side, side.pending_dx, side.pending_dy);
    connect(context, side, segment.x, segment.y);
    side.pending_dx = segment.dx;
    side.pending_dy = segment.dy;
    side.edge = edge;
}

// Edges that cover a line from the row ceil(y / 16) on.
bool update_ceil(SOUL_PathConvContext& context, Side& side, SOET_Edge* edge) {
    const int32_t line = current_line(context);
    const int32_t g = line * 16;
    Segment segment = edge_segment(*edge, line);
    const int32_t h = (segment.y + 15) >> 4;
    if (side.state == 0) {
        start_side(side, edge, segment);
        if (h != line) cut_start(side, g);
        return true;
    }
    if (side.state != 1) return false;
    if (edge == side.edge) {
        // The same edge may have gone on to its next segment. That one is taken only once this
        // line has reached the end of the pending one; until then there is nothing to record.
        if (g >= side.y + side.pending_dy) take_segment(context, side, edge, segment);
        return true;
    }
    const int32_t e = side.y + side.pending_dy;
    // No cut is needed when the old segment ends where the new one starts, or ends above it with
    // both points rounding up to the same row.
    if (!(e == segment.y || (e < segment.y && ((e + 15) >> 4) == h))) {
        int32_t t;
        if (line < ((e + 15) >> 4)) {
            t = h == line ? segment.y : g;
            cut_pending(side, t);
        } else {
            t = std::min(g, e);
        }
        // Without this cut the outline would run back up to the start of the new segment.
        if (t > segment.y) cut_segment(segment, t);
    }
    take_segment(context, side, edge, segment);
    return true;
}

// Edges that cover a line from the row floor(y / 16) on.
bool update_floor(SOUL_PathConvContext& context, Side& side, SOET_Edge* edge) {
    const int32_t line = current_line(context);
    const int32_t g = line * 16;
    Segment segment = edge_segment(*edge, line);
    if (side.state == 0) {
        start_side(side, edge, segment);
        if ((segment.y >> 4) != line) cut_start(side, g);
        return true;
    }
    if (side.state != 1) return false;
    if (edge == side.edge) {
        if (line >= ((side.y + side.pending_dy) >> 4)) take_segment(context, side, edge, segment);
        return true;
    }
    const int32_t e = side.y + side.pending_dy;
    // When the old segment ends at or above g and the new one starts at or below it, the two are
    // connected as they are. Otherwise the old one is cut if it reaches a later row, and the new
    // one loses what lies above the cut.
    if (g < e || g > segment.y) {
        int32_t u = e;
        if (line < (e >> 4)) {
            u = (segment.y >> 4) == line ? segment.y : g;
            cut_pending(side, u);
        }
        if (u > segment.y) cut_segment(segment, u);
    }
    take_segment(context, side, edge, segment);
    return true;
}

void update_side(SOUL_PathConvContext& context, Side& side, SOET_Edge* edge) {
    switch (edge->kind) {
        case SOET_Kind::gdi_0:
        case SOET_Kind::wendral:
        case SOET_Kind::gdi_90:
        case SOET_Kind::rectangle_left:
        case SOET_Kind::rectangle_right: update_ceil(context, side, edge); break;
        case SOET_Kind::gdi_180:
        case SOET_Kind::gdi_270: update_floor(context, side, edge); break;
        default: break;  // the other kinds have no segments to follow
    }
}

// ---- The builder ---------------------------------------------------------------------------------------------------

void add_closed_curve(SOUL_PathConvContext& context, int32_t x, int32_t y, const StepList& list) {
    PathWriter& result = context.result;
    // Coordinates turn from sixteenths of a pixel into pixels here. After a failed corner the
    // later ones are skipped, but the ring is still ended, so that the next curve cannot continue
    // it.
    bool ok = result.add_corner(x / 16.0, y / 16.0);
    for_each_step(list, [&](Step step) {
        x += step.dx;
        y += step.dy;
        ok = ok && result.add_corner(x / 16.0, y / 16.0);
    });
    result.end_ring();
    if (!ok) {
        GER_error_set(context.instance->errors, GER_LEVEL_ERROR, GER_CLASS_RENDERER, 480, "%s",
                      "SOUL: Could not allocate new path.");
        context.failed = true;
    }
}

// Files both ends of a curve; the list belongs to the builder from now on.
void add_curve(SOUL_PathConvContext& context, const Side& side) {
    // The two ends are filed next to each other and name each other as partner: the start at index
    // first, the end at first + 1.
    Builder& b = context.builder;
    const auto list = static_cast<uint32_t>(b.lists.size());
    const auto first = static_cast<uint32_t>(b.vertices.size());
    // The side is const, so the steps are freed through a copy of the list's handle. The caller
    // does not touch them again.
    if (!b.lists.push_back(side.steps)) {
        StepList orphan = side.steps;
        free_steps(allocator_of(context), orphan);
        fail_memory(context, 178);
        return;
    }
    if (!b.vertices.push_back({side.start_x, side.start_y, list, first + 1, true, false}) ||
        !b.vertices.push_back({side.x, side.y, list, first, false, false})) {
        // Half a pair would leave a partner index pointing at nothing. The list itself stays filed
        // and is freed by free_builder.
        b.vertices.truncate(first);
        fail_memory(context, 178);
    }
}

// Rounds up to a row: y = 16 is on row 1, y = 17 on row 2.
int32_t row_of(const Vertex& v) {
    return (v.y + 15) >> 4;
}

// Two curve ends that meet on a row: a curve closes on itself, or two curves become one.
void join(SOUL_PathConvContext& context, uint32_t r, uint32_t s) {
    Builder& b = context.builder;
    // These references hold because nothing is added to the vertices or lists during a join.
    Vertex& vr = b.vertices[r];
    Vertex& vs = b.vertices[s];
    vr.taken = vs.taken = true;
    if (vr.partner == s) {
        const Vertex& start = vr.start ? vr : vs;
        add_closed_curve(context, start.x, start.y, b.lists[start.list]);
        free_steps(allocator_of(context), b.lists[start.list]);
        return;
    }
    // Two starts or two ends cannot be chained, so one curve is turned round. The flag of its
    // other end is out of date until the assignments at the bottom put it right.
    if (vr.start == vs.start) {
        reverse_steps(b.lists[vs.list]);
        vs.start = !vs.start;
    }
    Vertex& end = vr.start ? vs : vr;
    Vertex& start = vr.start ? vr : vs;
    StepList& joined = b.lists[end.list];
    if (!append_step(allocator_of(context), joined, {start.x - end.x, start.y - end.y})) fail_memory(context, 369);
    merge_steps(joined, b.lists[start.list]);
    // The outer ends now belong to one curve and become partners. With curves 0-1 and 2-3, joining
    // end 1 to start 2 leaves 0 as the start and 3 as the end, both naming the list of the first
    // curve.
    Vertex& far_end = b.vertices[start.partner];
    Vertex& far_start = b.vertices[end.partner];
    far_start.start = true;
    far_end.start = false;
    far_start.partner = start.partner;
    far_end.partner = end.partner;
    far_start.list = far_end.list = end.list;
}

void free_builder(SOUL_PathConvContext& context) {
    Builder& b = context.builder;
    // Lists that were merged away or already freed are empty by now, so their nodes are not freed
    // twice.
    for (StepList& list : b.lists) free_steps(allocator_of(context), list);
    b.lists.clear();
    b.vertices.clear();
    b.order.clear();
}

void construct_path(SOUL_PathConvContext& context) {
    Builder& b = context.builder;
    if (!b.order.resize(b.vertices.size())) {
        fail_memory(context, 215);
        free_builder(context);
        return;
    }
    // Indices are sorted and not the vertices, because partner refers to positions in the vertex
    // array. Joins leave x and y alone, so the order stays valid throughout.
    for (uint32_t i = 0; i < b.order.size(); ++i) b.order[i] = i;
    // By row, then by x; ends with the same x stay in the order they were filed.
    std::sort(b.order.begin(), b.order.end(), [&](uint32_t i, uint32_t j) {
        const Vertex& a = b.vertices[i];
        const Vertex& c = b.vertices[j];
        if (row_of(a) != row_of(c)) return row_of(a) < row_of(c);
        if (a.x != c.x) return a.x < c.x;
        return i < j;
    });
    for (size_t i = 0; i < b.order.size();) {
        size_t end = i;
        while (end < b.order.size() && row_of(b.vertices[b.order[end]]) == row_of(b.vertices[b.order[i]])) ++end;
        // Neighbours on a row are paired from the left: ends at x = 10, 20, 30 and 40 join as
        // 10-20 and 30-40. With an odd number the last end stays unjoined, and a curve that never
        // closes is dropped with the builder.
        for (size_t k = i; k + 1 < end; k += 2) join(context, b.order[k], b.order[k + 1]);
        i = end;
    }
    free_builder(context);
}

// ---- Paths ---------------------------------------------------------------------------------------------------------

void unlink(OpenPath* path) {
    // The predecessor is used without a test, so the path must be in the list, where the sentinel
    // or another path precedes it.
    path->previous->next = path->next;
    if (path->next) path->next->previous = path->previous;
    path->next = path->previous = nullptr;
}

void insert_after(OpenPath* before, OpenPath* path) {
    path->previous = before;
    path->next = before->next;
    if (before->next) before->next->previous = path;
    before->next = path;
}

OpenPath* new_path(SOUL_PathConvContext& context, OpenPath* before) {
    auto* path = revorav::create<OpenPath>(allocator_of(context));
    if (!path) {
        fail_memory(context, 2782);
        return nullptr;
    }
    insert_after(before, path);
    return path;
}

void finish_side(SOUL_PathConvContext& context, Side& side) {
    const int32_t g = current_line(context) * 16;
    if (side.state == 1 && side.pending_dy > 0) {
        // A segment that reaches below the current line is recorded only down to it: from y = 64
        // with pending (32, 64) and g = 80, the step is (8, 16).
        if (g < side.y + side.pending_dy) {
            if (g != side.y) step_down(context, side, x_at(0, side.y, side.pending_dx, side.pending_dy, g), g - side.y);
        } else {
            step_down(context, side, side.pending_dx, side.pending_dy);
        }
    }
    // The steps always reach the current point, which the curve's end stands for.
    flush_run(context, side);
}

// Records both sides down to the current line and hands the path's outline on.
void close_path(SOUL_PathConvContext& context, OpenPath* path) {
    Side& left = path->left;
    Side& right = path->right;
    finish_side(context, left);
    finish_side(context, right);
    GMM_Inst* allocator = allocator_of(context);
    // A side without steps has no height to bound, so the path leaves no outline.
    if (left.steps.empty() || right.steps.empty()) {
        free_steps(allocator, left.steps);
        free_steps(allocator, right.steps);
    } else if (left.start_x == right.start_x && left.start_y == right.start_y && left.x == right.x &&
               left.y == right.y) {
        // Up the right side and down the left.
        reverse_steps(right.steps);
        // The walk starts at the common bottom point, follows the reversed right side to the top
        // and returns along the left one. The merge empties left.steps, so freeing the right list
        // releases both.
        merge_steps(right.steps, left.steps);
        add_closed_curve(context, right.x, right.y, right.steps);
        free_steps(allocator, right.steps);
    } else {
        add_curve(context, left);
        add_curve(context, right);
    }
    // The callers have unlinked the path, and its steps have been handed on or freed by now.
    revorav::destroy(allocator, path);
}

void open_new_path(SOUL_PathConvContext& context, SOET_Edge* left, SOET_Edge* right) {
    OpenPath* path = new_path(context, context.cursor);
    if (!path) return;
    const int32_t line = current_line(context);
    const Segment l = edge_segment(*left, line);
    const Segment r = edge_segment(*right, line);
    start_side(path->left, left, l);
    start_side(path->right, right, r);
    // A pointed top: both sides start from the common point.
    const bool apex = l.x == r.x && l.y == r.y && (l.y >> 4) >= line - 1 && std::abs(left->x - right->x) == 1;
    if (!apex) {
        if (((l.y + 15) >> 4) != line) cut_start(path->left, line * 16);
        if (((r.y + 15) >> 4) != line) cut_start(path->right, line * 16);
    }
    // The cursor moves past the new path, so the line's next span is matched only against what
    // follows it.
    context.cursor = path;
}

bool bounds(const OpenPath& path, const SOET_Edge* edge) {
    return path.left.edge == edge || path.right.edge == edge;
}

}  // namespace

// ---- Step lists ----------------------------------------------------------------------------------------------------

bool append_step(GMM_Inst* allocator, StepList& list, Step step) {
    // Empty steps are dropped, so a list without nodes means that the outline never moved.
    if (step.dx == 0 && step.dy == 0) return true;
    StepNode* node = list.last;
    if (!node || node->count == StepNode::kCapacity) {
        node = revorav::create<StepNode>(allocator);
        if (!node) return false;
        if (list.last) {
            list.last->next = node;
        } else {
            list.first = node;
        }
        list.last = node;
    }
    // A reversed node is read from its last entry to its first with the signs turned, so its
    // logical end is index 0. Stored a, b reads as -b, -a; appending s stores -s, a, b, which
    // reads as -b, -a, s.
    if (node->reversed) {
        std::copy_backward(node->steps, node->steps + node->count, node->steps + node->count + 1);
        node->steps[0] = {-step.dx, -step.dy};
    } else {
        node->steps[node->count] = step;
    }
    ++node->count;
    ++list.count;
    return true;
}

// The nodes change owner without being copied, and each keeps its own direction flag. The other
// list is left empty, so one list alone owns them.
void merge_steps(StepList& list, StepList& other) {
    if (!other.first) return;
    if (list.last) {
        list.last->next = other.first;
    } else {
        list.first = other.first;
    }
    list.last = other.last;
    list.count += other.count;
    other = StepList{};
}

void reverse_steps(StepList& list) {
    StepNode* reversed = nullptr;
    // The old first node becomes the last. Only the links and flags change, not the stored steps;
    // the caller has to begin at the curve's other end afterwards.
    list.last = list.first;
    for (StepNode* node = list.first; node;) {
        StepNode* next = node->next;
        node->reversed = !node->reversed;
        node->next = reversed;
        reversed = node;
        node = next;
    }
    list.first = reversed;
}

void free_steps(GMM_Inst* allocator, StepList& list) {
    for (StepNode* node = list.first; node;) {
        StepNode* next = node->next;
        revorav::destroy(allocator, node);
        node = next;
    }
    list = StepList{};
}

// ---- The result ----------------------------------------------------------------------------------------------------

bool PathWriter::add_corner(double x, double y) {
    // A ring that outgrows one subpath is carried on in a new one. The full part stays marked as
    // not closed, which make writes out as GPA_CONTINUES.
    if (!ring_open_ || subpaths_.back().corners == GPA_MAX_SEGMENTS) {
        if (ring_open_) subpaths_.back().closed = false;
        if (!subpaths_.push_back({static_cast<uint32_t>(corners_.size()), 0, false})) return false;
        ring_open_ = true;
    }
    if (!corners_.push_back({x, y})) return false;
    ++subpaths_.back().corners;
    return true;
}

void PathWriter::end_ring() {
    if (ring_open_) subpaths_.back().closed = true;
    ring_open_ = false;
}

GSH_ShapeHolder* PathWriter::make(SO_Inst& instance, const GGO_Box* box) const {
    const size_t count = subpaths_.size();
    if (count > GPA_MAX_SUBPATHS) {
        GER_error_set(instance.errors, GER_LEVEL_ERROR, GER_CLASS_RENDERER, 948, "%s",
                      "Path is too complex due to GPA_Path::pa_NumEdges limit");
        return nullptr;
    }
    // The first corner of each subpath is stored as its start and not as a point: rings of 5 and 9
    // corners need 14 - 2 = 12 points. Holder, shape, path, subpath table and points then share
    // one allocation, in that order.
    const size_t points = corners_.size() - count;
    const size_t head = align8(sizeof(GSH_ShapeHolder)) + align8(sizeof(GSH_Shape)) + align8(sizeof(GPA_Path));
    const size_t table = align8(sizeof(GPA_Subpath) * count);
    auto* memory = static_cast<uint8_t*>(GMM_alloc(instance.allocator, head + table + sizeof(GGO_Point) * points));
    if (!memory) {
        GER_error_set(instance.errors, GER_LEVEL_ERROR, GER_CLASS_RENDERER, 425, "%s",
                      "SOUL: Could not allocate new path.");
        return nullptr;
    }
    auto* holder = new (memory) GSH_ShapeHolder{};
    auto* shape = new (memory + align8(sizeof(GSH_ShapeHolder))) GSH_Shape{};
    auto* path = new (memory + align8(sizeof(GSH_ShapeHolder)) + align8(sizeof(GSH_Shape))) GPA_Path{};
    auto* subpath = reinterpret_cast<GPA_Subpath*>(memory + head);
    auto* point = reinterpret_cast<GGO_Point*>(memory + head + table);
    shape->kind = GSH_PATH;
    shape->matrix = kIdentity;
    shape->winding = GSH_EVEN_ODD;
    holder->shape = shape;
    holder->path = path;
    path->subpath_count = static_cast<uint16_t>(count);
    // Only the straightness is hinted: it is the one hint a reader trusts.
    path->flags = GPA_HINT_ONLY_STRAIGHTS;
    path->subpaths = subpath;
    // At least one corner must exist here; render_outlines tests for an empty result before it
    // calls make.
    GGO_Box extent{corners_[0].x, corners_[0].y, corners_[0].x, corners_[0].y};
    for (const GGO_Point& c : corners_) {
        extent = {std::min(extent.x0, c.x), std::min(extent.y0, c.y), std::max(extent.x1, c.x),
                  std::max(extent.y1, c.y)};
    }
    path->box = box ? *box : extent;
    for (const Subpath& s : subpaths_) {
        GPA_Subpath& out = *subpath++;
        out = GPA_Subpath{};
        const GGO_Point start = corners_[s.first];
        out.start = start;
        out.kind = GPA_LINES;
        out.closing = s.closed ? GPA_CLOSED : GPA_CONTINUES;
        out.count = static_cast<uint16_t>(s.corners - 1);
        out.points = point;
        for (uint32_t i = 1; i < s.corners; ++i) {
            const GGO_Point c = corners_[s.first + i];
            *point++ = {c.x - start.x, c.y - start.y};
        }
    }
    return holder;
}

void finish_outline(GSH_ShapeHolder& holder) {
    if (holder.shape->kind != GSH_PATH) return;
    auto* path = const_cast<GPA_Path*>(holder.path);
    for (uint32_t i = 0; i < path->subpath_count; ++i) {
        // The points are stored relative to the start, so moving the start by half a pixel moves
        // the whole subpath.
        path->subpaths[i].start.x += 0.5;
        path->subpaths[i].start.y += 0.5;
    }
    // The outline runs through the pixel centres of what it covers: without the centre rule it would widen.
    path->placement = GPA_PLACE_CENTRES_ALWAYS;
    path->has_placement = true;
}

// ---- Segments ------------------------------------------------------------------------------------------------------

Segment edge_segment(const SOET_Edge& edge, int32_t line) {
    switch (edge.kind) {
        case SOET_Kind::gdi_0:
        case SOET_Kind::gdi_90:
        case SOET_Kind::gdi_180:
        case SOET_Kind::gdi_270:
        case SOET_Kind::wendral: {
            // The kind alone decides which structure the edge is read as. The line passed in must
            // be the one the edge has been advanced to, since rows_left counts from it.
            const auto& v = reinterpret_cast<const SOET_VectorEdge&>(edge);
            const auto dx = static_cast<int32_t>(int64_t{v.seg_dy} * v.dda_quot + v.dda_rem);
            const int32_t end_y = (line + v.rows_left) * 16 + v.y_offset + 16;
            return {v.anchor_x - dx, end_y - v.seg_dy, dx, v.seg_dy};
        }
        case SOET_Kind::rectangle_left:
        case SOET_Kind::rectangle_right: {
            const bool left = edge.kind == SOET_Kind::rectangle_left;
            // The right edge lies inside its pair, so its offset is taken off to reach the pair;
            // the left edge is at the beginning.
            const auto* pair = reinterpret_cast<const SOET_RectanglePair*>(
                reinterpret_cast<const char*>(&edge) - (left ? 0 : offsetof(SOET_RectanglePair, right)));
            const int32_t top = line + pair->rows_left - pair->total_rows + 1;
            return {edge.x * 16, top * 16, 0, pair->total_rows * 16};
        }
        default: return {0, 0, 0, 0};
    }
}

// ---- Spans ---------------------------------------------------------------------------------------------------------

void fail_memory(SOUL_PathConvContext& context, uint32_t code) {
    GER_error_set(context.instance->errors, GER_LEVEL_ERROR, GER_CLASS_RENDERER, code, "%s",
                  "Insufficient memory for path conversion");
    context.failed = true;
}

void update_track_object(SOUL_PathConvContext& context, SOET_Edge* left, SOET_Edge* right) {
    // The cursor is the last path served on this line; paths after it still wait for a span. Spans
    // must therefore arrive in x order, and a null cursor means that the line is finished or was
    // never begun.
    if (!context.cursor) return;
    if (!left || !right) {
        // The line has no more spans, so each path still waiting has lost its own and ends here.
        while (OpenPath* path = context.cursor->next) {
            unlink(path);
            close_path(context, path);
        }
        context.cursor = nullptr;
        return;
    }
    OpenPath* p = context.cursor->next;
    if (!p) {
        open_new_path(context, left, right);
        return;
    }
    OpenPath* q = p;
    if (right == p->left.edge || left == p->right.edge) {
        // The span has swapped sides.
        std::swap(p->left, p->right);
    } else if (right->x < p->left.edge->x) {
        // Left of every remaining path: a new one, whose sides start on this line.
        q = new_path(context, context.cursor);
        if (!q) return;
    } else if (OpenPath* r = p->next) {
        if (left == p->left.edge && right == r->right.edge) {
            // Two paths merge: the outer sides go on in r, the inner ones close in p.
            std::swap(p->left, r->left);
            // With spans A-B and C-D now covered as A-D, p holds A-B and r holds C-D. After the
            // swap p has the inner edges C and B and is closed, while r continues with A and D.
            unlink(p);
            close_path(context, p);
            q = r;
        } else if (left == p->left.edge || right == p->right.edge) {
            q = p;
        } else if (bounds(*r, left) || bounds(*r, right)) {
            // p has lost its span.
            unlink(p);
            close_path(context, p);
            q = r;
        }
    }
    // If no case above matched, p goes on and its sides pass over to the new edges.
    update_side(context, q->left, left);
    update_side(context, q->right, right);
    context.cursor = q;
}

void close_all_paths(SOUL_PathConvContext& context) {
    while (OpenPath* path = context.sentinel.next) {
        unlink(path);
        close_path(context, path);
    }
    // Curves are joined only with others filed since the last call, because the builder is emptied
    // each time. The finished rings gather in context.result.
    construct_path(context);
}

// Discards whatever is still open without adding it to the result, so it serves after a failure as
// well as after a complete conversion.
void free_paths(SOUL_PathConvContext& context) {
    GMM_Inst* allocator = allocator_of(context);
    while (OpenPath* path = context.sentinel.next) {
        unlink(path);
        free_steps(allocator, path->left.steps);
        free_steps(allocator, path->right.steps);
        revorav::destroy(allocator, path);
    }
    free_builder(context);
}

}  // namespace velk::outline

// Outline conversion: a list's painted area as closed subpaths that follow the edges' own segments in 1/16 pixel.
//
// The driver tracks the list's edges only on the lines where something can change (event lines) and advances every
// edge over the runs between them in one step. Each tracked line's covered spans are followed down the page as
// open paths, two sides each; a closed path becomes a subpath, or two open curves that a builder joins end to end
// with other curves. The result writer, which the staircase tracker shares, packs the subpaths into one allocation.
// Everything lives on the instance's allocator for one SO_render_path call.
#pragma once

#include <revorav/shape.h>

#include "renderer/core/edge_tracking.h"
#include "revorav/support/vector.h"

namespace velk::outline {

// ---- Steps ---------------------------------------------------------------------------------------------------------

struct Step {
    int32_t dx, dy;  // 1/16 pixel
};

// A node of a step list. A reversed node holds its steps last first and negated, so that a list reverses by
// flipping its nodes' order and flags, without touching a step.
struct StepNode {
    static constexpr uint32_t kCapacity = 33;
    StepNode* next;
    uint32_t count;
    bool reversed;
    Step steps[kCapacity];
};

struct StepList {
    StepNode* first;
    StepNode* last;
    uint32_t count;  // steps in all nodes

    bool empty() const { return count == 0; }
};

// False when a node cannot be had; a zero step is not recorded.
[[nodiscard]] bool append_step(GMM_Inst* allocator, StepList& list, Step step);
// `other` follows `list`, and is emptied.
void merge_steps(StepList& list, StepList& other);
void reverse_steps(StepList& list);
void free_steps(GMM_Inst* allocator, StepList& list);

template <class Visit>
void for_each_step(const StepList& list, Visit&& visit) {
    for (const StepNode* node = list.first; node; node = node->next) {
        if (node->reversed) {
            for (uint32_t i = node->count; i-- > 0;) visit(Step{-node->steps[i].dx, -node->steps[i].dy});
        } else {
            for (uint32_t i = 0; i < node->count; ++i) visit(node->steps[i]);
        }
    }
}

// ---- The result ----------------------------------------------------------------------------------------------------

// Closed rings of corners, packed into one shape holder with its path, subpaths and points, which GMM_free releases.
// A ring of more than 65,535 corners continues in the next subpath.
class PathWriter {
public:
    explicit PathWriter(GMM_Inst* allocator) : corners_(allocator), subpaths_(allocator) {}

    [[nodiscard]] bool add_corner(double x, double y);
    void end_ring();
    bool empty() const { return subpaths_.empty(); }
    // Null when the records cannot be had, or (recorded) when there are more subpaths than a path holds. The box is
    // that of the corners unless given.
    GSH_ShapeHolder* make(SO_Inst& instance, const GGO_Box* box) const;

private:
    struct Subpath {
        uint32_t first;  // corner
        uint32_t corners;
        bool closed;
    };
    revorav::Vector<GGO_Point> corners_;
    revorav::Vector<Subpath> subpaths_;
    bool ring_open_ = false;
};

// Moves every point of a path result to the pixel centres and makes it paint the pixels whose centres it holds.
void finish_outline(GSH_ShapeHolder& holder);

// ---- Open paths ----------------------------------------------------------------------------------------------------

// The line segment an edge currently lies on: start point and extent, y absolute, 1/16 pixel.
struct Segment {
    int32_t x, y, dx, dy;
};
Segment edge_segment(const SOET_Edge& edge, int32_t line);

// One side of an open path: it follows the edge that bounds it, recording that edge's segments.
struct Side {
    int32_t start_y, start_x;
    int32_t state;  // 0 new, 1 tracking
    SOET_Edge* edge;
    int32_t x, y;                    // the end of what has been recorded
    int32_t pending_dx, pending_dy;  // the rest of the bounding segment from the current point
    int32_t pending_run;             // horizontal movement not yet recorded
    StepList steps;
};

struct OpenPath {
    Side left;
    Side right;
    OpenPath* next;
    OpenPath* previous;
};

// The ends of the open curves, waiting to be joined.
struct Vertex {
    int32_t x, y;
    uint32_t list;     // into the builder's lists
    uint32_t partner;  // the other end of the same curve
    bool start;        // the curve's steps run from this end to its partner
    bool taken;
};

struct Builder {
    explicit Builder(GMM_Inst* allocator) : vertices(allocator), lists(allocator), order(allocator) {}
    revorav::Vector<Vertex> vertices;
    revorav::Vector<StepList> lists;
    revorav::Vector<uint32_t> order;
};

}  // namespace velk::outline

// The state of one conversion, hung on the main tracking state while it runs.
struct SOUL_PathConvContext {
    explicit SOUL_PathConvContext(SO_Inst& owner)
        : instance(&owner),
          events(owner.allocator),
          builder(owner.allocator),
          result(owner.allocator),
          edges(owner.allocator),
          ended(owner.allocator) {}

    SO_Inst* instance;
    // Lines still to be tracked, ascending and without repeats, from `first_event` on.
    revorav::Vector<int32_t> events;
    size_t first_event = 0;
    velk::outline::OpenPath sentinel{};         // stands before the first open path; its `next` is the list's head
    velk::outline::OpenPath* cursor = nullptr;  // the path matched last on the current line
    velk::outline::Builder builder;
    velk::outline::PathWriter result;
    revorav::Vector<SOET_Edge*> edges;  // scratch of the line skips
    revorav::Vector<SOET_Edge*> ended;
    // Start lists of the edges traced from masks, ascending, and the palette entry they name: a plain vector edge.
    VELK_ScanlineEdgeList* traced_first = nullptr;
    VELK_EdgeTypePaletteEntry traced_palette{velk::EdgeFamily::pixel_centres, 0, {0, 8, 0}, {}, 0, {}, {}};
    uint32_t masks_traced = 0;
    // Sticky: a record could not be had or an edge not loaded. The conversion then gives no path, since a partial
    // one would clip wrongly.
    bool failed = false;
};

namespace velk::outline {

// Records "Insufficient memory for path conversion" with the code of the allocation that failed, and fails the
// conversion.
void fail_memory(SOUL_PathConvContext& context, uint32_t code);

// A covered span of the current line, handed on in x order; with no edges, the line is done and every open path
// that no span continued is closed.
void update_track_object(SOUL_PathConvContext& context, SOET_Edge* left, SOET_Edge* right);
// Closes every open path, joins the curves and writes the closed ones into the result.
void close_all_paths(SOUL_PathConvContext& context);
// Frees the open paths and the builder's lists, whatever state they are in.
void free_paths(SOUL_PathConvContext& context);

}  // namespace velk::outline

namespace velk {

// The outline conversion of SO_render_path, after its common checks.
GSH_ShapeHolder* render_outlines(SO_Inst& instance, const SO_RenderTicket& ticket, uint8_t* empty, bool take_last_group,
                                 bool load_group_clips);

// The group a group-structured list converts, merged into the main tracking state; false when there is none.
bool load_path_group(SO_Inst& instance, bool take_last_group, bool load_group_clips, int32_t& required_clip_count);

// Traces the mask of a bitmap edge, placed at (x, y) in pixels, into vector edges that the edge loading then merges
// with the list's start lists. False when no conversion is under way or the tracing failed.
bool SO_convert_bitmap_to_gdi_edge(SO_Inst& instance, const VELK_EdgeEntry& bitmap, double x, double y);
void free_traced_edges(SO_Inst& instance, SOUL_PathConvContext& context);

}  // namespace velk

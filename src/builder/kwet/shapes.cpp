// The edge instance and the shape dispatcher: every painted shape is drawn by its kind and its edges are committed
// to the list in one step once the whole shape stands.

#include "builder/kwet/window_clip.h"
#include "display_list/errors.h"
#include "revorav/support/numeric.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velk::edges {
namespace {

// The code carries __LINE__, so adding or removing lines above one of these constants changes the
// number it reports.
constexpr Error kNoFirstEdgeBuffer{ErrorClass::no_memory, 122 * kFileNumberScale + __LINE__,
                                   "KWET: Out of memory for pt_FirstEdgeBuffer."};
constexpr Error kNoClipPoints{ErrorClass::no_memory, 122 * kFileNumberScale + __LINE__,
                              "KWET: Out of memory for eti_ClipPoints."};
constexpr Error kNoTracer{ErrorClass::no_memory, 122 * kFileNumberScale + __LINE__,
                          "KWET: Out of memory for KWET_PathTracer."};
constexpr Error kNonInvertible{ErrorClass::invalid, 203 * kFileNumberScale + __LINE__,
                               "KWET: Object transform is non-invertible."};
// Used by KWET_add_edges_from_shape when a shape fails and the error record still has level 0.
constexpr Error kUnhandled{ErrorClass::system, 203 * kFileNumberScale + __LINE__, "KWET: Unhandled error occurred."};
constexpr Error kNoStrokeMemory{ErrorClass::no_memory, 120 * kFileNumberScale + __LINE__,
                                "KWET: Out of memory for thin/wide path stroking."};

constexpr Error kStrokeTooWide{ErrorClass::invalid, 120 * kFileNumberScale + __LINE__,
                               "KWET: Stroke width is beyond the device coordinate range."};
constexpr Error kInvalidStroke{ErrorClass::invalid, 120 * kFileNumberScale + __LINE__,
                               "KWET: Stroke parameters or path cannot be stroked."};
constexpr Error kDashesTooShort{ErrorClass::invalid, 120 * kFileNumberScale + __LINE__,
                                "KWET: Stroke dashes are too short for the length of the path."};
constexpr Error kStrokeTooComplex{ErrorClass::unsupported, 120 * kFileNumberScale + __LINE__,
                                  "KWET: Stroke has more pieces than can be drawn."};

constexpr float kFlatness = 0.8f;

// 4,096 times the largest face: a wider stroke covers any face whole, and beyond it the outline's corners can no
// longer be told apart in doubles to a sixteenth of a pixel.
constexpr double kWidestDeviceStroke = 4294967296.0;

// How far the transform stretches a length at most, bounded by its longer column.
double longest_stretch(const GGO_Xform* transform) {
    if (!transform) return 1;
    // Each hypot is the length of one transformed unit axis: a = 3, b = 4, c = 0, d = 2 gives
    // max(5, 2) = 5.
    return std::max(std::hypot(transform->a, transform->b), std::hypot(transform->c, transform->d));
}

// A closed, upright four-sided path of straight lines from `start` through three offsets.
struct BoxPath {
    // Each offset counts from `start`, not from the corner before it: start (2, 3) with offsets
    // (0, 4), (5, 4), (5, 0) gives the corners (2, 3), (2, 7), (7, 7), (7, 3).
    GGO_Point points[3];
    GPA_Subpath subpath;
    // `path` points at `subpath`, which points at `points`, all inside this object. A copy would
    // still point into the original, so build a BoxPath in place and keep it alive until the draw
    // call returns.
    GPA_Path path;

    BoxPath(GGO_Point start, GGO_Point a, GGO_Point b, GGO_Point c, const GGO_Box& box) : points{a, b, c} {
        subpath = {};
        subpath.start = start;
        subpath.kind = GPA_LINES;
        subpath.closing = GPA_CLOSED;
        // The start is not counted: it is the fourth corner, and the closing draws the fourth
        // side.
        subpath.count = 3;
        subpath.points = points;
        path = {};
        path.subpath_count = 1;
        path.flags = GPA_HINT_ONLY_STRAIGHTS;
        // Unlike the offsets, the box is in the same coordinates as `start`, so callers pass
        // absolute edges.
        path.box = box;
        path.subpaths = &subpath;
    }
};

bool draw_device_rectangle(KWET_Instance* instance, const GSH_DeviceRectangle& rectangle, uint32_t family,
                           const GGO_Xform* transform, KWLG_LevelRef* levels, int32_t device_mode) {
    const double w = rectangle.width;
    const double h = rectangle.height;
    bool mirrored = false;
    // The winding matters here just in a device mode. Otherwise the transform is not decomposed,
    // and a non-invertible one does not raise kNonInvertible at this point.
    if (device_mode != 0 && transform) {
        GGO_Decomposition parts;
        if (!GGO_xform_decompose(transform, &parts)) return fail(instance->owner->errors, kNonInvertible);
        mirrored = parts.scale_y < 0;
    }
    // A mirroring transform would turn the winding of the clip's edges around; tracing the other way keeps it.
    const BoxPath box = mirrored ? BoxPath({0, 0}, {w, 0}, {w, h}, {0, h}, {0, 0, w, h})
                                 : BoxPath({0, 0}, {0, h}, {w, h}, {w, 0}, {0, 0, w, h});
    return draw_path(instance, &box.path, family, transform, levels, device_mode);
}

bool draw_rectangle_list(KWET_Instance* instance, const GSH_Rectangles& rectangles, uint32_t family,
                         const GGO_Xform* transform, KWLG_LevelRef* levels, int32_t device_mode) {
    // Fails without recording a cause, so KWET_add_edges_from_shape reports kUnhandled if no error
    // stands yet.
    if (device_mode != 0) return false;
    for (uint32_t i = 0; i < rectangles.count; ++i) {
        const GGO_IntBox& r = rectangles.boxes[i];
        // Widening to double before subtracting keeps far-apart edges from overflowing: x0 =
        // -2,000,000,000 and x1 = 2,000,000,000 give 4,000,000,000, which 32 bits cannot hold.
        const double w = static_cast<double>(r.x1) - r.x0;
        const double h = static_cast<double>(r.y1) - r.y0;
        const BoxPath box({static_cast<double>(r.x0), static_cast<double>(r.y0)}, {0, h}, {w, h}, {w, 0},
                          {static_cast<double>(r.x0), static_cast<double>(r.y0), static_cast<double>(r.x1),
                           static_cast<double>(r.y1)});
        // Each rectangle is a path of its own. The first failure ends the loop, and the caller's
        // reset_holders then deals with the rectangles already drawn.
        if (!draw_path(instance, &box.path, family, transform, levels, 0)) return false;
    }
    return true;
}

// Carries what take_stroke_piece needs through the stroker's untyped context. It lives on the
// stack of stroke_path, so its address must not be kept beyond that call.
struct StrokeDrawing {
    KWET_Instance* instance;
    KWLG_LevelRef* levels;
};

// Thin pieces are one-pixel lines, always drawn with the touched-pixel rule and the thin-line palette.
bool take_stroke_piece(void* context, const GPA_Path* piece, uint32_t family, bool thin) {
    auto& drawing = *static_cast<StrokeDrawing*>(context);
    KWET_Instance* instance = drawing.instance;
    // The stroker was given the transform already, so a piece is drawn with none; passing it again
    // would apply it twice.
    if (!thin) return draw_path(instance, piece, family, nullptr, drawing.levels, 0);
    // The flag holds for this one draw. The result is kept in `ok` so that the flag is cleared on
    // failure too; otherwise later pieces and shapes would be drawn as thin lines.
    instance->thin_lines = 1;
    const bool ok = draw_path(instance, piece, GPA_PLACE_TOUCHED, nullptr, drawing.levels, 0);
    instance->thin_lines = 0;
    return ok;
}

// Fits tracker_draw to the callback that PointBatch expects: the context is the instance, and the
// first of the two flags is ignored.
bool send_to_tracker(void* context, const Point* points, uint32_t count, bool, bool last) {
    return tracker_draw(static_cast<KWET_Instance*>(context), points, count, last);
}

// `family` is the caller's raw placement for GSH_PATH and the converted one for the other kinds.
// Stroked paths and both text kinds are drawn without `device_mode`, and `text_transform` reaches
// stroked text alone.
bool draw_shape(KWET_Instance* instance, const GSH_ShapeHolder* holder, uint32_t family,
                const GGO_Xform* text_transform, const GGO_Xform* transform, KWLG_LevelRef* levels,
                int32_t device_mode) {
    const GSH_Shape& shape = *holder->shape;
    // A shape without its data covers nothing.
    const bool missing = ((shape.kind == GSH_PATH || shape.kind == GSH_STROKED_PATH) && !holder->path) ||
                         (shape.kind == GSH_RECTANGLES && shape.rectangles.count && !shape.rectangles.boxes) ||
                         (shape.kind == GSH_SCANLINES && shape.scanlines.row_count && !shape.scanlines.runs);
    // Drawing nothing counts as success, so the caller goes on to commit instead of reporting an
    // error. The default case below treats an unknown kind the same way.
    if (missing) return true;
    switch (shape.kind) {
        case GSH_PATH: return draw_path(instance, holder->path, family, transform, levels, device_mode);
        case GSH_STROKED_PATH: return stroke_path(instance, holder->path, &shape.stroke, family, transform, levels);
        case GSH_DEVICE_RECTANGLE:
            return draw_device_rectangle(instance, shape.rectangle, family, transform, levels, device_mode);
        case GSH_RECTANGLES:
            return draw_rectangle_list(instance, shape.rectangles, family, transform, levels, device_mode);
        case GSH_SCANLINES:
            return draw_scanline_shape(instance, shape.scanlines, family, transform, levels, device_mode);
        case GSH_TEXT: return draw_string(instance, holder, family, transform, levels);
        case GSH_STROKED_TEXT: return stroke_string(instance, holder, family, text_transform, transform, levels);
        default: return true;
    }
}

}  // namespace

bool stroke_path(KWET_Instance* instance, const GPA_Path* path, const GPA_StrokeParams* stroke, uint32_t family,
                 const GGO_Xform* transform, KWLG_LevelRef* levels) {
    // Written as a negated comparison so that a width or transform that yields NaN is refused as
    // well; `>` would let it through. For example, width 1,000 at a stretch of 5,000,000 gives
    // 5,000,000,000, which is over the limit.
    if (!(stroke->width * longest_stretch(transform) <= kWidestDeviceStroke))
        return fail(instance->owner->errors, kStrokeTooWide);
    StrokeDrawing drawing{instance, levels};
    const GPA_StrokeQuality quality{instance->flatness, instance->stroke_thin_width, instance->stroke_touched_width};
    GMM_Inst* working = instance->owner->memory.working_allocator(instance->owner->memory.context, kWorkingBuffers);
    // Pieces are drawn during this call: the stroker hands each one to take_stroke_piece, with
    // `drawing` as its context.
    const GPA_Result result =
        GPA_path_stroke_thin_or_wide(working, path, stroke, transform, family, take_stroke_piece, &drawing, &quality);
    if (result == GPA_OK) return true;
    // A piece that failed has recorded its own cause.
    if (result == GPA_NO_MEMORY) return fail(instance->owner->errors, kNoStrokeMemory);
    if (result == GPA_INVALID) return fail(instance->owner->errors, kInvalidStroke);
    // One result serves two messages: a dashed stroke is blamed on its dashes, an undashed one on
    // its number of pieces.
    if (result == GPA_TOO_COMPLEX)
        return fail(instance->owner->errors, stroke->dash_count ? kDashesTooShort : kStrokeTooComplex);
    return false;
}

bool draw_scanline_shape(KWET_Instance* instance, const GSH_Scanlines& shape, uint32_t family,
                         const GGO_Xform* transform, KWLG_LevelRef* levels, int32_t device_mode) {
    // Must come before `runs[0]` is read below, since a shape with no rows may have no runs at
    // all.
    if (shape.row_count == 0) return true;
    // Dropping an identity transform selects the whole-number extent below and the direct
    // conversion in `to_point`.
    if (transform && (GGO_xform_get_flags(transform) & GGO_XFORM_IDENTITY)) transform = nullptr;
    if (transform) {
        const GGO_Box box{static_cast<double>(shape.box.x0), static_cast<double>(shape.box.y0),
                          static_cast<double>(shape.box.x1), static_cast<double>(shape.box.y1)};
        const GGO_Box mapped = GGO_xform_apply_to_box(transform, &box);
        const Point low = round_point(mapped.x0, mapped.y0);
        const Point high = round_point(mapped.x1, mapped.y1);
        // Points are in sixteenths of a pixel, so 16 is one pixel of margin and the shift rounds
        // down to a column. With low.x = 40 and high.x = 72 (2.5 and 4.5 pixels) the columns run
        // from 24 >> 4 = 1 to 88 >> 4 = 5.
        instance->extent.widen_columns((low.x - 16) >> 4, (high.x + 16) >> 4);
        instance->owner->object_extent.widen_columns((low.x - 16) >> 4, (high.x + 16) >> 4);
        // Rows round outwards without a margin: 2.3 to 5.1 becomes 2 to 6.
        instance->extent.widen_rows(revorav::floor_to_int(mapped.y0), revorav::ceil_to_int(mapped.y1));
        instance->owner->object_extent.widen_rows(revorav::floor_to_int(mapped.y0), revorav::ceil_to_int(mapped.y1));
    } else {
        instance->extent.widen_columns(shape.box.x0 - 1, shape.box.x1 + 1);
        instance->owner->object_extent.widen_columns(shape.box.x0 - 1, shape.box.x1 + 1);
        instance->extent.widen_rows(shape.box.y0, shape.box.y1);
        instance->owner->object_extent.widen_rows(shape.box.y0, shape.box.y1);
    }
    start_segment(instance);
    tracker_init(instance, false, static_cast<int32_t>(family), device_mode, levels);
    // Collects points in the array that KWET_new allocated for kTracerBatch points and passes them
    // to the tracker, which must have been initialised by now.
    PointBatch<kTracerBatch> batch(instance->tracer_points, false, send_to_tracker, instance);
    const auto to_point = [&](int32_t x, int32_t y) {
        if (!transform) return round_point(static_cast<double>(x), static_cast<double>(y));
        const GGO_Xform& t = *transform;
        return round_point(t.a * x + t.c * y + t.e, t.b * x + t.d * y + t.f);
    };
    // Down the left side, then back up the right.
    const Point first = to_point(shape.runs[0].left, shape.first_row);
    for (uint32_t j = 0; j < shape.row_count; ++j) {
        const int32_t row = shape.first_row + static_cast<int32_t>(j);
        // Two points per row make a vertical side, and a change of `left` between rows makes a
        // horizontal step. With first_row 5 and lefts 2 and 4 the points are (2, 5), (2, 6), (4,
        // 6), (4, 7).
        batch.add(to_point(shape.runs[j].left, row));
        batch.add(to_point(shape.runs[j].left, row + 1));
    }
    // The test runs before the decrement, so the unsigned index visits row_count - 1 down to 0 and
    // the loop ends without using a wrapped value.
    for (uint32_t j = shape.row_count; j-- > 0;) {
        const int32_t row = shape.first_row + static_cast<int32_t>(j);
        // The lower end comes first because this side runs upwards. Rights of 9 and 7 for the same
        // two rows give (7, 7), (7, 6), (9, 6), (9, 5), and the closing point leads back to (2,
        // 5).
        batch.add(to_point(shape.runs[j].right, row + 1));
        batch.add(to_point(shape.runs[j].right, row));
    }
    batch.add(first);
    batch.finish();
    // Asked after finish(), so that a failure on the last points is seen too.
    if (batch.failed()) {
        reset_holders(instance);
        return false;
    }
    transfer_new_edges(instance);
    return true;
}

// Draws a box that is already in device coordinates, with its corners in the same order as
// draw_rectangle_list. No transform is applied.
bool draw_box_extern(KWET_Instance* instance, const GGO_Box& box, uint32_t placement, KWLG_LevelRef* levels) {
    const double w = box.x1 - box.x0;
    const double h = box.y1 - box.y0;
    const BoxPath path({box.x0, box.y0}, {0, h}, {w, h}, {w, 0}, box);
    return KWET_draw_path_extern(instance, &path.path, placement, nullptr, levels, 0);
}

}  // namespace velk::edges

using namespace velk;
using namespace velk::edges;

// Returns false at the first step that fails, leaving the owner and the buffers obtained so far in
// the instance. KWET_delete then gives them back.
bool KWET_new(ListOwner* owner, KWET_Instance* instance, const VELK_SystemConfig* configuration,
              GMM_Inst* glyph_allocator) {
    // Clears everything first, so pointers not reached after an early failure are null and
    // settings without a configuration stay 0.
    std::memset(static_cast<void*>(instance), 0, sizeof *instance);
    instance->owner = owner;
    instance->list = owner->list;
    instance->sink = owner->hardware() ? owner->hardware_edges : &kSoftwareEdges;
    if (!instance->sink) return false;
    if (owner->hardware()) set_up_hardware_records(instance);
    instance->glyph_allocator = glyph_allocator;
    const ListMemory& memory = owner->memory;
    instance->pool = static_cast<Holder*>(memory.working(sizeof(Holder) * kPoolHolders));
    if (!instance->pool) return false;
    // Every row starts with a load of one active level.
    std::fill_n(instance->loads.sums[kLevelActivity], kStatisticBuckets, 1);
    // Must agree with the sums filled in above, whose largest value is 1.
    instance->loads.most[kLevelActivity] = 1;
    instance->loads.touched_first = static_cast<uint16_t>(kStatisticBuckets);
    instance->flatness = kFlatness;
    instance->flatten = 1;
    instance->segments = {};
    instance->tracker.first_edge_buffer = static_cast<uint8_t*>(memory.working(kFirstEdgeBytes));
    if (!instance->tracker.first_edge_buffer) return fail(owner->errors, kNoFirstEdgeBuffer);
    instance->clip_points = static_cast<Point*>(memory.working(sizeof(Point) * kClipBatch));
    if (!instance->clip_points) return fail(owner->errors, kNoClipPoints);
    instance->tracer_points = static_cast<Point*>(memory.working(sizeof(Point) * kTracerBatch));
    if (!instance->tracer_points) return fail(owner->errors, kNoTracer);
    instance->glyph_caching = 1;
    if (configuration) {
        instance->stroke_thin_width = configuration->stroke_thin_width;
        instance->stroke_touched_width = configuration->stroke_touched_width;
        instance->glyph_flag = configuration->glyph_edges;
    }
    if (owner->hardware() && !instance->glyph_flag) return false;
    // The hardware limit is one sixteenth below 32,768, or 524,287 sixteenths. The other limit is
    // 16,777,200 sixteenths, so the difference of two points in the window fits 32 bits easily.
    const double x_limit = owner->hardware() ? 32'767.9375 : 1'048'575.0;
    instance->window_x0 = -x_limit;
    instance->window_x1 = x_limit;
    instance->window_y0 = -1'048'575.0;
    instance->window_y1 = 1'048'575.0;
    instance->extent = {};
    owner->list->statistics.edges = 0;
    // Low edges above high edges mark an empty box, the same value KWET_get_int_box returns for
    // one.
    owner->list->statistics.content_box = {1, 1, -1, -1};
    for (GUT_SkipList& start_list : owner->list->start_lists) start_list = {};
    return true;
}

void KWET_delete(KWET_Instance* instance) {
    // The owner supplies the memory functions, so an instance without one has nothing that could
    // be released here.
    if (instance->owner) {
        reset_holders(instance);
        // The segment buffer is not released with the others: it comes from the list's permanent
        // heap, and committed edges point into it.
        const ListMemory& memory = instance->owner->memory;
        memory.release(instance->pool);
        memory.release(instance->tracker.first_edge_buffer);
        memory.release(instance->clip_points);
        memory.release(instance->tracer_points);
        memory.release(instance->row_lists);
        memory.release(instance->loads.steps);
    }
    // Clears the owner too, so a second call skips the releases.
    std::memset(static_cast<void*>(instance), 0, sizeof *instance);
}

bool KWET_add_edges_from_shape(KWET_Instance* instance, void*, const GSH_ShapeHolder* shape, uint32_t placement,
                               const GGO_Xform* text_transform, const GGO_Xform* transform, KWLG_LevelRef* levels,
                               int32_t device_mode) {
    const uint32_t family = KWET_convert_pixel_placement(placement, 0);
    // Starts empty for each shape, so it covers this shape alone.
    instance->extent = {};
    // Paths pass their own placement on, which they may override.
    const uint32_t pass = shape->shape->kind == GSH_PATH ? placement : family;
    bool ok = draw_shape(instance, shape, pass, text_transform, transform, levels, device_mode);
    // Edges reach the list only after the whole shape has been drawn; a failure in drawing or
    // committing leads to reset_holders below.
    if (ok) {
        transfer_new_edges(instance);
        ok = commit_stored_edges(instance);
    }
    if (ok) return true;
    reset_holders(instance);
    // A cause recorded deeper down is kept; the general error is reported just where the level is
    // still 0.
    if (instance->owner->errors && instance->owner->errors->level == 0) report(instance->owner->errors, kUnhandled);
    return false;
}

GGO_IntBox KWET_get_int_box(uint32_t placement, double x0, double y0, double x1, double y1) {
    constexpr double kLimit = 1'048'576.0;
    // fmax and fmin return the other operand for NaN, so a NaN edge becomes the limit on its side.
    // The limits also keep the conversion to sixteenths within 32 bits: 1,048,576 * 16 =
    // 16,777,216.
    x0 = std::fmax(x0, -kLimit);
    y0 = std::fmax(y0, -kLimit);
    x1 = std::fmin(x1, kLimit);
    y1 = std::fmin(y1, kLimit);
    if (!(x0 <= x1) || !(y0 <= y1)) return {1, 1, -1, -1};
    // Rounds to the nearest sixteenth, with halves going up.
    const auto fixed = [](double v) { return revorav::floor_to_int(v * 16 + 0.5); };
    const int32_t a = fixed(x0), b = fixed(y0), c = fixed(x1), d = fixed(y1);
    // Family 1 takes each pixel the box touches, and the high edges are exclusive. For x from 1.5
    // to 3.25, a = 24 and c = 52, giving 1 and 3 + 1 = 4, so columns 1 to 3.
    if (KWET_convert_pixel_placement(placement, 0) == 1) return {a >> 4, b >> 4, (c >> 4) + 1, (d >> 4) + 1};
    // The other families take pixels whose centre, at 8 sixteenths, lies at or after the low edge
    // and before the high one. The same 24 and 52 give 31 >> 4 = 1 and 59 >> 4 = 3, so columns 1
    // and 2; a low edge of 25 would start at column 2.
    return {(a + 7) >> 4, (b + 7) >> 4, (c + 7) >> 4, (d + 7) >> 4};
}

GGO_Box KWET_xform_dbl_apply_to_real_box(const GGO_Xform& t, double tolerance, const GGO_Box& box) {
    // An empty box is returned as it is, since picking corners by sign assumes ordered edges.
    if (box.x0 > box.x1 || box.y0 > box.y1) return box;
    const double r = tolerance / 10;
    // The sign of each factor picks the edge that gives the smallest or largest result, so four
    // corners need not be compared. With a = -2, c = 0, e = 10 and x from 1 to 3, the low side is
    // -2 * 3 + 10 = 4 and the high side -2 * 1 + 10 = 8, each then moved outwards by a tenth of
    // the tolerance.
    return {t.a * (t.a > 0 ? box.x0 : box.x1) + t.c * (t.c > 0 ? box.y0 : box.y1) + t.e - r,
            t.b * (t.b > 0 ? box.x0 : box.x1) + t.d * (t.d > 0 ? box.y0 : box.y1) + t.f - r,
            t.a * (t.a > 0 ? box.x1 : box.x0) + t.c * (t.c > 0 ? box.y1 : box.y0) + t.e + r,
            t.b * (t.b > 0 ? box.x1 : box.x0) + t.d * (t.d > 0 ? box.y1 : box.y0) + t.f + r};
}

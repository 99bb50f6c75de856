// Drawing one path: flatten its curves, keep the list's drawn-path box, and send every subpath through the window
// clip; pixel-aligned rectangles become rectangle edges, everything else goes to the path tracker.

#include "builder/kwet/window_clip.h"
#include "display_list/errors.h"

#include <algorithm>

namespace velk::edges {
namespace {

// The error numbers contain __LINE__, so adding or removing lines above these constants changes
// the numbers that are reported.
constexpr Error kNoFlattenMemory{ErrorClass::no_memory, 108 * kFileNumberScale + __LINE__,
                                 "KWET: Out of memory for GPA to flatten path"};
constexpr Error kCannotFlatten{ErrorClass::invalid, 108 * kFileNumberScale + __LINE__,
                               "KWET: Path cannot be flattened."};
constexpr Error kWrongHint{ErrorClass::invalid, 108 * kFileNumberScale + __LINE__,
                           "KWET: GPA_HINT_ONLY_STRAIGHTS hint is incorrect"};
constexpr Error kUnhandled{ErrorClass::system, 108 * kFileNumberScale + __LINE__, "KWET: Unhandled error occurred."};

// Travels through WindowClip as an untyped context pointer and comes back in take_points. It lives
// on draw_path's stack, which outlasts the clip.
struct PathDrawing {
    KWET_Instance* instance;
    int32_t family;
    bool rectangles;  // pixel-aligned rectangles may become rectangle edges
    KWLG_LevelRef* levels;
};

// A closed batch of five points that traces an upright rectangle, as a box in 1/16 pixel; false for anything else.
bool rectangle_of(const Point* p, uint32_t count, GGO_IntBox& box, uint8_t& direction) {
    if (count != 5 || p[4] != p[0]) return false;
    const Point d1{p[1].x - p[0].x, p[1].y - p[0].y};
    const Point d2{p[2].x - p[0].x, p[2].y - p[0].y};
    const Point d3{p[3].x - p[0].x, p[3].y - p[0].y};
    if (d1.x + d3.x != d2.x || d1.y + d3.y != d2.y) return false;
    const bool vertical_first = d1.x == 0 && d1.y != 0 && d3.y == 0 && d3.x != 0;
    const bool horizontal_first = d1.y == 0 && d1.x != 0 && d3.x == 0 && d3.y != 0;
    if (!vertical_first && !horizontal_first) return false;
    box = {std::min(p[0].x, p[2].x), std::min(p[0].y, p[2].y), std::max(p[0].x, p[2].x), std::max(p[0].y, p[2].y)};
    // Clockwise on the page, where y runs down.
    direction = int64_t{d1.x} * d3.y - int64_t{d1.y} * d3.x > 0 ? 1 : 0;
    return true;
}

// The rectangle shortcut needs the whole subpath in a single batch, hence both `first` and `last`.
// While a glyph is being captured everything goes to the tracker.
bool take_points(void* context, const Point* points, uint32_t count, bool first, bool last) {
    auto& drawing = *static_cast<PathDrawing*>(context);
    KWET_Instance* instance = drawing.instance;
    GGO_IntBox box;
    uint8_t direction = 0;
    if (drawing.rectangles && first && last && !instance->capturing && rectangle_of(points, count, box, direction)) {
        if (drawing.family == 0) {
            // Rounds to the nearest pixel boundary with halves going down: 8 becomes 0 and 9
            // becomes 1.
            box = {(box.x0 + 7) >> 4, (box.y0 + 7) >> 4, (box.x1 + 7) >> 4, (box.y1 + 7) >> 4};
        } else {
            // Takes in each pixel the box touches: 8 to 24 becomes 0 to 2. The box can't come out
            // empty here.
            box = {box.x0 >> 4, box.y0 >> 4, (box.x1 >> 4) + 1, (box.y1 >> 4) + 1};
        }
        // A rectangle can round away to nothing in family 0: 9 to 24 becomes 1 to 1. It then has
        // no edges, and that counts as success.
        if (box.x0 == box.x1 || box.y0 == box.y1) return true;
        // A failure here has recorded its cause: the shape fails rather than going on with an error pending.
        return instance->sink->draw_rectangle(instance, box.x0, box.y0, box.x1, box.y1, direction, 0, drawing.levels);
    }
    return tracker_draw(instance, points, count, last);
}

// A box with its corners the wrong way round stands for an empty one. An empty path changes
// nothing, and an empty content box is replaced, because its inverted corners would spoil the
// minimum and maximum. A path box of zero width or height still counts.
void widen_drawn_box(VELK_DisplayList* list, const GGO_Box& box) {
    if (box.x0 > box.x1 || box.y0 > box.y1) return;
    VELK_FloatBox& drawn = list->statistics.content_box;
    const VELK_FloatBox path{static_cast<float>(box.x0), static_cast<float>(box.y0), static_cast<float>(box.x1),
                             static_cast<float>(box.y1)};
    if (drawn.x0 > drawn.x1 || drawn.y0 > drawn.y1) {
        drawn = path;
        return;
    }
    drawn = {std::min(drawn.x0, path.x0), std::min(drawn.y0, path.y0), std::max(drawn.x1, path.x1),
             std::max(drawn.y1, path.y1)};
}

// A box that merely touches the window's border doesn't count as inside.
bool strictly_inside(const KWET_Instance& w, const GGO_Box& box) {
    return box.x0 > w.window_x0 && box.x1 < w.window_x1 && box.y0 > w.window_y0 && box.y1 < w.window_y1;
}

bool draw_subpaths(KWET_Instance* instance, const GPA_Path& path, const GGO_Xform* transform, PathDrawing& drawing) {
    const GGO_Box box = transform ? GGO_xform_apply_to_box(transform, &path.box) : path.box;
    WindowClip clip(instance, transform, strictly_inside(*instance, box), take_points, &drawing);
    const bool thin = instance->thin_lines != 0;
    for (uint32_t i = 0; i < path.subpath_count; ++i) {
        const GPA_Subpath& subpath = path.subpaths[i];
        bool closing = false;
        bool close_now = false;
        // Only the low four bits tell how the subpath ends. An open one is closed at once for
        // filling but not for thin lines, and a continuing one is neither ended nor closed.
        switch (subpath.closing & 0x0F) {
            case GPA_CLOSED: closing = close_now = true; break;
            case GPA_OPEN:
                closing = true;
                close_now = !thin;
                break;
            case GPA_CONTINUES: break;
            // No cause is recorded here; KWET_draw_path_extern reports the general error when it
            // finds none.
            default: return false;
        }
        bool drawn = true;
        switch (subpath.kind) {
            case GPA_LINES: drawn = clip.draw_lines(subpath, closing, close_now); break;
            case GPA_STAIRCASE: drawn = clip.draw_staircase(subpath, closing, close_now); break;
            case GPA_CUBICS:
            case GPA_QUADRATICS:
            // Curves should have been flattened by now, so meeting one means that the path was
            // passed on as straight without being so.
            case GPA_CONICS: return fail(instance->owner->errors, kWrongHint);
            default: break;
        }
        if (!drawn) return false;
    }
    return clip.cleanup() && tracker_finish(instance);
}

}  // namespace

// Edges gather in the instance's holders: a failure after flattening starts resets them, and
// success moves them on unless a glyph is being captured. A placement stored in the path wins over
// the argument.
bool draw_path(KWET_Instance* instance, const GPA_Path* path, uint32_t placement, const GGO_Xform* transform,
               KWLG_LevelRef* levels, int32_t device_mode) {
    const auto family = static_cast<int32_t>(
        KWET_convert_pixel_placement(path->has_placement ? static_cast<uint32_t>(path->placement) : placement, 0));
    start_segment(instance);
    if (path->subpath_count == 0) return true;
    if (transform && (GGO_xform_get_flags(transform) & GGO_XFORM_IDENTITY)) transform = nullptr;

    const GPA_Path* drawn = path;
    GPA_Path* flat = nullptr;
    // The flattened copy comes from this allocator and has to go back to it; that happens before
    // the result is checked, so a failed drawing frees it too.
    GMM_Inst* working = instance->owner->memory.working_allocator(instance->owner->memory.context, kWorkingBuffers);
    if (!(path->flags & GPA_HINT_ONLY_STRAIGHTS) && instance->flatten) {
        const GPA_Result result = GPA_path_flatten(transform, path, &flat, working, instance->flatness);
        if (result != GPA_OK) {
            reset_holders(instance);
            return fail(instance->owner->errors, result == GPA_NO_MEMORY ? kNoFlattenMemory : kCannotFlatten);
        }
        // The flattened path carries the transform already.
        drawn = flat;
        transform = nullptr;
    }
    // Uses the box before window clipping, so the content box can reach beyond the window.
    widen_drawn_box(instance->list, transform ? GGO_xform_apply_to_box(transform, &drawn->box) : drawn->box);

    tracker_init(instance, instance->thin_lines != 0, family, device_mode, levels);
    // The rectangle shortcut is ruled out for thin lines, for hardware lists, and in family 1 for
    // paths of two or more subpaths.
    PathDrawing drawing{
        instance, family,
        !instance->thin_lines && !(family == 1 && drawn->subpath_count >= 2) && !instance->owner->hardware(), levels};
    const bool ok = draw_subpaths(instance, *drawn, transform, drawing);
    if (flat) GMM_free(working, flat);
    if (!ok) {
        reset_holders(instance);
        return false;
    }
    // A captured glyph's edges wait for its cache entry.
    if (!instance->capturing) transfer_new_edges(instance);
    return true;
}

}  // namespace velk::edges

bool KWET_draw_path_extern(KWET_Instance* instance, const GPA_Path* path, uint32_t placement,
                           const GGO_Xform* transform, KWLG_LevelRef* levels, int32_t device_mode) {
    using namespace velk;
    instance->extent = {};
    bool ok = edges::draw_path(instance, path, placement, transform, levels, device_mode);
    if (ok) {
        ok = edges::commit_stored_edges(instance);
        if (!ok) edges::reset_holders(instance);
    }
    // A level of 0 means that no error is pending, so a more exact cause recorded further down
    // isn't replaced.
    if (!ok && instance->owner->errors && instance->owner->errors->level == 0) {
        report(instance->owner->errors, edges::kUnhandled);
    }
    return ok;
}

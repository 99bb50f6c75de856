// Checking the host's records of a drawing call before they are read. A record that lies about itself would
// otherwise be read past its end, culled to nothing because its box came out NaN, or fail deep in the edge module
// with no word of what was wrong; here it is refused with its cause.
#include "builder/kwvl/record_checks.h"

#include "display_list/errors.h"
#include "revorav/support/path_checks.h"

#include <cmath>

using velk::Error;
using velk::ErrorClass;
using velk::fail;
using velk::kFileNumberScale;

namespace {

// A code is this base plus the place of its declaration in the file, so moving a declaration, or
// adding text above it, changes the code it reports.
constexpr uint32_t kPainting = 148 * kFileNumberScale;

constexpr Error kNoPath{ErrorClass::invalid, kPainting + __LINE__, "KWVL: Path shape has no path."};
constexpr Error kPathWithoutRecords{ErrorClass::invalid, kPainting + __LINE__,
                                    "KWVL: Path has a count of subpaths or segments without their records."};
constexpr Error kPathNotFinite{ErrorClass::invalid, kPainting + __LINE__,
                               "KWVL: Path has a point or weight that is not a finite number, or an unknown kind."};
constexpr Error kRectanglesWithoutBoxes{ErrorClass::invalid, kPainting + __LINE__,
                                        "KWVL: Rectangle list has a count without its rectangles."};
constexpr Error kScanlinesWithoutRuns{ErrorClass::invalid, kPainting + __LINE__,
                                      "KWVL: Scanline shape has a count of rows without their runs."};
constexpr Error kClipWithoutShape{ErrorClass::invalid, kPainting + __LINE__, "KWVL: Clip has no shape."};
constexpr Error kBadStrokeWidth{ErrorClass::invalid, kPainting + __LINE__,
                                "KWVL: Stroke width is negative or not a finite number."};
constexpr Error kBadMitreLimit{ErrorClass::invalid, kPainting + __LINE__,
                               "KWVL: Stroke mitre limit is not a finite number."};
constexpr Error kDashesMissing{ErrorClass::invalid, kPainting + __LINE__,
                               "KWVL: Stroke has a dash count without its dashes."};
constexpr Error kBadDash{ErrorClass::invalid, kPainting + __LINE__,
                         "KWVL: Stroke dash or dash phase is not a finite number."};

bool is_path_kind(uint16_t kind) {
    return kind == GSH_PATH || kind == GSH_STROKED_PATH;
}

bool is_stroked_kind(uint16_t kind) {
    return kind == GSH_STROKED_PATH || kind == GSH_STROKED_TEXT;
}

bool check_path(GER_Inst* errors, const GPA_Path* path) {
    // The order matters: the pointer is tested before anything follows it, and the records are
    // known to stand behind their counts before the contents are checked.
    if (!path) return fail(errors, kNoPath);
    if (!revorav::has_records(path)) return fail(errors, kPathWithoutRecords);
    if (revorav::check_path(*path) != GPA_OK) return fail(errors, kPathNotFinite);
    return true;
}

}  // namespace

bool kwvl_check_stroke(GER_Inst* errors, const GPA_StrokeParams& stroke) {
    // The finite test is needed beside the sign test because NaN compares false with 0 and would
    // pass as not negative. A width of 0 is accepted.
    if (!std::isfinite(stroke.width) || stroke.width < 0) return fail(errors, kBadStrokeWidth);
    // A limit is read only by mitred joins, but NaN is never a limit a host meant.
    const uint32_t join = stroke.flags & GPA_JOIN_MASK;
    const bool mitred = join == GPA_JOIN_MITRE || join == GPA_JOIN_CLIPPED_MITRE;
    // An infinite limit passes with a join that is not mitred and is refused with either mitred
    // one; NaN is refused with every join.
    if (std::isnan(stroke.mitre_limit) || (mitred && !std::isfinite(stroke.mitre_limit)))
        return fail(errors, kBadMitreLimit);
    // Without dashes neither the pointer nor the phase is looked at, so a phase of NaN passes when
    // the count is 0.
    if (stroke.dash_count == 0) return true;
    if (!stroke.dashes) return fail(errors, kDashesMissing);
    if (!std::isfinite(stroke.dash_phase)) return fail(errors, kBadDash);
    for (uint32_t i = 0; i < stroke.dash_count; ++i)
        if (!std::isfinite(stroke.dashes[i])) return fail(errors, kBadDash);
    return true;
}

bool kwvl_check_shape(GER_Inst* errors, const GSH_ShapeHolder& holder) {
    if (!holder.shape) return true;  // the paint's image operand gives the area
    const GSH_Shape& shape = *holder.shape;
    // Text kinds skip the path check, since only the two path kinds read holder.path here, but
    // stroked text still has its stroke checked below.
    if (is_path_kind(shape.kind) && !check_path(errors, holder.path)) return false;
    if (is_stroked_kind(shape.kind) && !kwvl_check_stroke(errors, shape.stroke)) return false;
    // A count of 0 may come with a null array; only a count that promises records needs them.
    if (shape.kind == GSH_RECTANGLES && shape.rectangles.count && !shape.rectangles.boxes)
        return fail(errors, kRectanglesWithoutBoxes);
    if (shape.kind == GSH_SCANLINES && shape.scanlines.row_count && !shape.scanlines.runs)
        return fail(errors, kScanlinesWithoutRuns);
    return true;
}

bool kwvl_check_clips(GER_Inst* errors, const KWVL_ClipInEffect* clips) {
    // The outer loop follows the chain from clip to clip, the inner one starts at the clip itself
    // and follows its further shapes. The first refusal ends the walk, and an empty chain passes.
    for (const KWVL_ClipInEffect* clip = clips; clip; clip = clip->next)
        for (const KWVL_ClipInEffect* part = clip; part; part = part->next_shape) {
            // This test has to come before kwvl_check_shape, which accepts a holder without a
            // shape because a paint's image can give the area; a clip has no such image.
            if (!part->shape.shape) return fail(errors, kClipWithoutShape);
            if (!kwvl_check_shape(errors, part->shape)) return false;
        }
    return true;
}

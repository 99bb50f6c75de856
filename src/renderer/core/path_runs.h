// What the band loop hands to raster-to-path conversion in place of pixels: for every line, the runs of painted
// pixels, merged where they touch, and a call when the line is done. Path conversion owns the tracker and builds
// on this record; the band loop only appends runs and ends lines.
#pragma once

#include "renderer/render_records.h"

struct SOUL_PixelRun {
    int32_t start;
    int32_t end;  // exclusive
};

// Called when a line's runs are complete; false fails the run of lines.
using SOUL_LineDoneFn = bool (*)(SO_Inst* instance, SOUL_TrackContext* tracker, int32_t line);
// Builds the result from what the lines left; null with `empty` set when nothing was painted.
using SOUL_MakeShapeFn = GSH_ShapeHolder* (*)(SO_Inst* instance, SOUL_TrackContext* tracker, uint8_t* empty);
using SOUL_DeleteFn = void (*)(SO_Inst* instance, SOUL_TrackContext* tracker);

struct SOUL_TrackContext {
    SOUL_PixelRun* runs;  // from the instance's allocator
    int32_t run_count;
    int32_t run_capacity;
    int32_t last_end;  // where the last run appended ends
    SOUL_LineDoneFn line_done;
    int32_t required_clip_count;  // a level shows only while its clip counter equals it
    SOUL_MakeShapeFn make_shape;
    SOUL_DeleteFn destroy;
    // Sticky: a run or a shape was lost. The conversion then gives no path, since a partial one would clip wrongly.
    bool failed;
};

namespace velk {

// Appends a painted run to the tracker, merging it with the last when they touch. A run whose span shows nothing
// is not painted. A full array grows by 50 runs; when it cannot, the run is lost (recorded) and rendering goes on.
void draw_pixel_run_external(SO_Inst& instance, const SOET_Edge& edge, int32_t x, int32_t count);

}  // namespace velk

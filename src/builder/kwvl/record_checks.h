// The host's records of a drawing call, checked before anything is measured, culled or drawn from them: a count
// with no array behind it, a number that is not finite, a stroke that cannot be drawn. Each check records why it
// refused in the error record it is given (class 7) and returns false; it reads the records and changes nothing.
#pragma once

#include <vym_velk/builder.h>

// The shape and its path, rectangles or runs, and its stroke for the stroked kinds.
[[nodiscard]] bool kwvl_check_shape(GER_Inst* errors, const GSH_ShapeHolder& holder);
// A stroke's width, mitre limit and dashes.
[[nodiscard]] bool kwvl_check_stroke(GER_Inst* errors, const GPA_StrokeParams& stroke);
// Every clip of a chain, with each further shape of each clip.
[[nodiscard]] bool kwvl_check_clips(GER_Inst* errors, const KWVL_ClipInEffect* clips);

// The extent of a glyph string as painting needs it before any edge is made: the string is walked once through the
// host's font interface for its glyphs' boxes and advances, so that clips can cull it like any other shape.
#pragma once

#include "builder/kwvl/kwvl.h"

// The device box of a glyph string (kinds text and stroked text) under the object's transform `t`. A string without
// glyphs has no known extent and takes the large box. False after recording the failure.
[[nodiscard]] bool kwvl_glyph_string_box(KWVL_ImplDrawingContext* context, const GSH_ShapeHolder& holder,
                                         const GGO_Xform& t, GGO_Box* box);

// The size of a glyph string's font, in shape space; 0 when the font does not say.
float kwvl_glyph_string_size(const GSH_ShapeHolder& holder);

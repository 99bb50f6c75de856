// Blends that a list cannot hold as blends, added as images of themselves.
#pragma once

#include "builder/kwvl/kwvl.h"

#include <revorav/colour_management.h>

// The colour model that an operand's own colour format names by its family and sub-code; GBC_MODEL_OTHER for the
// rest.
uint32_t kwvl_colour_format_model(const GCM_ColourFormat& format);

// The scale at which a blend to be made an image is rendered: 75 dots per inch for the extend modes that repeat or
// reflect it (and for three-colour blends), 600 for the others, taken against the context's resolution; the identity
// when that resolution is not finer.
GGO_Xform kwvl_blend_reduction(const KWVL_ImplDrawingContext* context, uint32_t extend, bool three_colours);

// Replaces the blend in `fill`, made for conversion under `scale`, by an image of it; the blend is freed either way.
// `format` is the operand's own colour format when the blend is interpolated in it, else null; the channel counts
// are those of its first colour.
[[nodiscard]] bool kwvl_convrt_sw_fill_to_img(KWVL_ImplDrawingContext* context, const VYM_Operator* op, int32_t slot,
                                              const GGO_Xform& scale, const GGO_Box& box, uint32_t intent,
                                              KWVL_OperandFill* fill, GBC_Color* colour_buffer,
                                              const GCM_ColourFormat* format, uint32_t channels,
                                              uint32_t channels_with_opacity);

// The default backdrops of composited spans: opaque white, transparent white, or the page already in the host's
// buffers (the render buffer). Each fetcher writes a node in the render-buffer format.
#pragma once

#include <array>

#include "renderer/render_records.h"
#include "renderer/routines.h"

namespace velk::compositing {

// The render's fetcher. A format without opacity starts from white of its own model: in the table's rule that
// format would get the subtractive fetcher whatever its model, and an additive page would start from black.
SOUT_OutputFn choose_default_fetcher(const SO_PixelFormat& render_format, uint32_t background_mode,
                                     bool transparent_backdrop);

}  // namespace velk::compositing

// By background (0 white, 8 transparent white, 16 render buffer) + 4 sixteen + 2 subtractive + wide.
extern const std::array<SOUT_OutputFn, 24> SOCO_output_from_default_pixel;

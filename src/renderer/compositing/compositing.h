// The compositing engine, as the band renderer's core and output see it: set-up for a render, the routine table
// that a level's composite routine comes from (and the microcode routine beside it), the span compositor, the
// render-buffer writer, and giving nodes back. It owns the nodes on the render slot's free list and calls only
// the writers that the active levels and the instance carry.
#pragma once

#include "renderer/compositing/backdrop.h"            // IWYU pragma: export
#include "renderer/compositing/composite_routines.h"  // IWYU pragma: export
#include "renderer/compositing/node_pool.h"           // IWYU pragma: export
#include "renderer/compositing/span_compositor.h"     // IWYU pragma: export

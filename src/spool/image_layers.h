// The opacity of an image strip travels as a plane of its own: one byte a pixel, coded apart from the colour.
#pragma once

#include <vym_velk/spool.h>

namespace velk::spool {

// Moves the last opacity byte of each pixel to the opacity plane and packs the colour bytes together in place.
void sofa_split_alpha_channel(SOFA_ImageStrip& strip);
// The reverse, in place: each pixel regains its opacity bytes, the last one from the plane and the others 0.
void sofa_merge_alpha_channel(SOFA_ImageStrip& strip);

}  // namespace velk::spool

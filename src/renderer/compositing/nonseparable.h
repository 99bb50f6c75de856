// The non-separable blend modes of the PDF transparency model (hue, saturation, color, luminosity) on a colour
// triple: luminosity, saturation, SetLum with ClipColor and SetSat, and the blend pixel that the class's routines
// mix. The luminosity is a sum of doubles in a fixed order and the clipping divides in single precision; an
// integer luminosity differs on a few colours in a thousand, so this arithmetic is what pages must show.
#pragma once

#include <cstdint>

namespace velk::compositing {

enum NonSeparableMode : uint32_t { kHue = 0, kSaturation = 1, kColor = 2, kLuminosity = 3 };

// trunc(0.3 r + 0.59 g + 0.11 b + 0.5), in double precision, summed in that order.
int32_t luminosity(int64_t r, int64_t g, int64_t b);

// SetLum followed by ClipColor, in place on samples 0 to 2.
void set_lum8(uint8_t* pixel, int32_t lum);
void set_lum16(uint16_t* pixel, int32_t lum);
// SetSat, in place on samples 0 to 2.
void set_sat8(uint8_t* pixel, int32_t sat);
void set_sat16(uint16_t* pixel, int32_t sat);

// Builds the blend pixel of `mode` in the first four samples of `out` from the first four of the source and the
// backdrop. A subtractive blend works on complemented colour and gives the fourth sample (black) the backdrop's
// value, or the source's for luminosity; an additive one leaves the fourth sample as the base pixel had it. A grey
// pixel (one colour channel) is blended as the triple (g, g, g) and its channel 0 receives the result's. Returns
// false, writing nothing, for a mode that is not 0 to 3.
template <class Sample>
bool nonseparable_blend(uint32_t mode, bool subtractive, uint32_t colour_channels, const Sample* source,
                        const Sample* backdrop, Sample* out);

extern template bool nonseparable_blend<uint8_t>(uint32_t, bool, uint32_t, const uint8_t*, const uint8_t*, uint8_t*);
extern template bool nonseparable_blend<uint16_t>(uint32_t, bool, uint32_t, const uint16_t*, const uint16_t*,
                                                  uint16_t*);

}  // namespace velk::compositing

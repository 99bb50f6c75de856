// The blend functions of the transparency model on fractions in [0, 1], in double precision: the oracle that the
// integer kernels are held to. Colour dodge of a black backdrop is 0, burn of white is 1.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "renderer/compositing/blend_functions.h"

namespace velk::compositing::testing {

inline double model_blend(uint32_t mode, double b, double s) {
    switch (mode) {
        case kLighten: return std::max(b, s);
        case kDarken: return std::min(b, s);
        case kMultiply: return b * s;
        case kScreen: return b + s - b * s;
        case kDifference: return std::fabs(b - s);
        case kOverlay: return b <= 0.5 ? s * 2 * b : 1 - (1 - s) * (2 - 2 * b);
        case kColorDodge: return b == 0 ? 0 : s >= 1 ? 1 : std::min(1.0, b / (1 - s));
        case kColorBurn: return b == 1 ? 1 : s <= 0 ? 0 : 1 - std::min(1.0, (1 - b) / s);
        case kSoftLight: {
            if (s <= 0.5) return b - (1 - 2 * s) * b * (1 - b);
            const double d = b <= 0.25 ? ((16 * b - 12) * b + 4) * b : std::sqrt(b);
            return b + (2 * s - 1) * (d - b);
        }
        case kHardLight: return s <= 0.5 ? b * 2 * s : 1 - (1 - b) * (2 - 2 * s);
        case kExclusion: return b + s - 2 * b * s;
        default: return 0;
    }
}

}  // namespace velk::compositing::testing

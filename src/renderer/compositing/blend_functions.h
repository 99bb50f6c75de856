// The separable blend functions of the PDF transparency model, one channel at a time, over a channel arithmetic
// (channel_math.h). B is the backdrop value and S the source value, both straight and in 0 to max; every function
// stays within 0 to max without a clamp. Subtractive callers hand them complemented values.
//
// Soft light has two forms. The compositing engine truncates the dark branch and uses the backdrop polynomial up
// to 64 (16384); the kernels round it and switch at 63 (16383). They differ by one on about an eighth of the 8-bit
// pairs, and each family has always drawn its own way.
#pragma once

#include <cstdint>

#include "renderer/compositing/channel_math.h"

namespace velk::compositing {

// Blend-mode codes of the separable class.
enum SeparableMode : uint32_t {
    kLighten = 1,
    kDarken = 2,
    kMultiply = 3,
    kScreen = 4,
    kDifference = 5,
    kOverlay = 6,
    kColorDodge = 7,
    kColorBurn = 8,
    kSoftLight = 9,
    kHardLight = 10,
    kExclusion = 11,
};
inline constexpr uint32_t kSeparableModeCount = 11;

// B(b, s) = max(b, s)
struct Lighten {
    template <class Math>
    static constexpr uint32_t blend(uint32_t b, uint32_t s) {
        return s >= b ? s : b;
    }
};

// B(b, s) = min(b, s)
struct Darken {
    template <class Math>
    static constexpr uint32_t blend(uint32_t b, uint32_t s) {
        return s <= b ? s : b;
    }
};

// B(b, s) = b * s
struct Multiply {
    template <class Math>
    static constexpr uint32_t blend(uint32_t b, uint32_t s) {
        return Math::mul(s, b);
    }
};

// B(b, s) = b + s - b * s
struct Screen {
    template <class Math>
    static constexpr uint32_t blend(uint32_t b, uint32_t s) {
        return s + b - Math::mul(s, b);
    }
};

// B(b, s) = |b - s|
struct Difference {
    template <class Math>
    static constexpr uint32_t blend(uint32_t b, uint32_t s) {
        return s >= b ? s - b : b - s;
    }
};

// B(b, s) = b + s - 2 * b * s; the product is rounded once and then doubled.
struct Exclusion {
    template <class Math>
    static constexpr uint32_t blend(uint32_t b, uint32_t s) {
        return s + b - 2 * Math::mul(s, b);
    }
};

// B(b, s) = s <= 1/2 ? b * 2s : screen(b, 2s - 1)
struct HardLight {
    template <class Math>
    static constexpr uint32_t blend(uint32_t b, uint32_t s) {
        if (s < Math::kHalf) return Math::mul(2 * s, b);
        return Math::kMax - Math::mul(2 * (Math::kMax - s), Math::kMax - b);
    }
};

// Hard light with the roles swapped: the backdrop picks the branch.
struct Overlay {
    template <class Math>
    static constexpr uint32_t blend(uint32_t b, uint32_t s) {
        return HardLight::blend<Math>(s, b);
    }
};

// B(b, s) = b == 0 ? 0 : min(1, b / (1 - s)). The black backdrop is tested first, so it stays black under white.
struct ColorDodge {
    template <class Math>
    static uint32_t blend(uint32_t b, uint32_t s) {
        if (b == 0) return 0;
        const uint32_t divisor = Math::kMax - s;
        if (divisor <= b) return Math::kMax;
        return Math::div(divisor, b);
    }
};

// B(b, s) = b == 1 ? 1 : 1 - min(1, (1 - b) / s). The white backdrop is tested first, so it stays white under black.
struct ColorBurn {
    template <class Math>
    static uint32_t blend(uint32_t b, uint32_t s) {
        if (b == Math::kMax) return Math::kMax;
        if (Math::kMax - b >= s) return 0;
        return Math::div(s, s + b - Math::kMax);
    }
};

namespace detail {

// The backdrop polynomial ((16b - 12) b + 4) b, blended as b + (2s - 1) (D(b) - b), with every quotient by max
// truncated toward zero.
template <class Math>
constexpr uint32_t soft_light_cubic(uint32_t b, uint32_t s) {
    constexpr int64_t kMax = Math::kMax;
    const int64_t cb = b;
    const int64_t k1 = quotient_toward_zero<Math>((16 * cb - 12 * kMax) * cb);
    const int64_t k2 = quotient_toward_zero<Math>((k1 + 3 * kMax) * (2 * int64_t{s} - kMax));
    return static_cast<uint32_t>(quotient_toward_zero<Math>((k2 + kMax) * cb));
}

// b + (2s - 1) (sqrt(b) - b), the square root on the channel's scale.
template <class Math>
constexpr uint32_t soft_light_root(uint32_t b, uint32_t s) {
    const uint32_t root = Math::kSixteen ? sqrt16_high_seed(b) : SO_sqrt255[b];
    return b + Math::mul(root - b, 2 * s - Math::kMax);
}

}  // namespace detail

// Soft light of the blend kernels: the dark branch rounded, the polynomial for a backdrop up to a quarter less one.
struct SoftLightRounded {
    template <class Math>
    static constexpr uint32_t blend(uint32_t b, uint32_t s) {
        if (s < Math::kHalf) return Math::mul(b, Math::kMax - Math::mul(Math::kMax - 2 * s, Math::kMax - b));
        if (b < Math::kHalf / 2) return detail::soft_light_cubic<Math>(b, s);
        return detail::soft_light_root<Math>(b, s);
    }
};

// Soft light of the compositing engine: the dark branch truncated, the polynomial for a backdrop up to a quarter.
struct SoftLightTruncated {
    template <class Math>
    static constexpr uint32_t blend(uint32_t b, uint32_t s) {
        constexpr int64_t kMax = Math::kMax;
        if (s < Math::kHalf) {
            const int64_t q = quotient_toward_zero<Math>((2 * int64_t{s} - kMax) * (kMax - int64_t{b}));
            return Math::mul(static_cast<uint32_t>(kMax + q), b);
        }
        if (b <= Math::kHalf / 2) return detail::soft_light_cubic<Math>(b, s);
        return detail::soft_light_root<Math>(b, s);
    }
};

// The blend function of a mode code as a type, with the soft light of the family that asks.
template <uint32_t Mode, class SoftLight>
struct SeparableFunction;
template <class SL>
struct SeparableFunction<kLighten, SL> {
    using type = Lighten;
};
template <class SL>
struct SeparableFunction<kDarken, SL> {
    using type = Darken;
};
template <class SL>
struct SeparableFunction<kMultiply, SL> {
    using type = Multiply;
};
template <class SL>
struct SeparableFunction<kScreen, SL> {
    using type = Screen;
};
template <class SL>
struct SeparableFunction<kDifference, SL> {
    using type = Difference;
};
template <class SL>
struct SeparableFunction<kOverlay, SL> {
    using type = Overlay;
};
template <class SL>
struct SeparableFunction<kColorDodge, SL> {
    using type = ColorDodge;
};
template <class SL>
struct SeparableFunction<kColorBurn, SL> {
    using type = ColorBurn;
};
template <class SL>
struct SeparableFunction<kSoftLight, SL> {
    using type = SL;
};
template <class SL>
struct SeparableFunction<kHardLight, SL> {
    using type = HardLight;
};
template <class SL>
struct SeparableFunction<kExclusion, SL> {
    using type = Exclusion;
};

// The blend value of a mode code chosen at run time, for routines that pick the mode once per span.
template <class Math, class SoftLight>
uint32_t separable_blend(uint32_t mode, uint32_t b, uint32_t s) {
    switch (mode) {
        case kLighten: return Lighten::blend<Math>(b, s);
        case kDarken: return Darken::blend<Math>(b, s);
        case kMultiply: return Multiply::blend<Math>(b, s);
        case kScreen: return Screen::blend<Math>(b, s);
        case kDifference: return Difference::blend<Math>(b, s);
        case kOverlay: return Overlay::blend<Math>(b, s);
        case kColorDodge: return ColorDodge::blend<Math>(b, s);
        case kColorBurn: return ColorBurn::blend<Math>(b, s);
        case kSoftLight: return SoftLight::template blend<Math>(b, s);
        case kHardLight: return HardLight::blend<Math>(b, s);
        case kExclusion: return Exclusion::blend<Math>(b, s);
        default: return 0;
    }
}

}  // namespace velk::compositing

// The colour arithmetic of the writers: rounded products and luma at 8 and 16 bits, and the conversion of one
// colour, read as grey, K, RGB or CMYK, into each named output layout. The stack, flat and gradient writers share the
// table; the render-buffer writers have rules of their own and share only the arithmetic.
#pragma once

#include <array>
#include <cstdint>

#include "revorav/support/numeric.h"

namespace velk::output {

template <class T>
inline constexpr uint32_t kFull = revorav::kMax<T>;

// a x b / F, rounded.
template <class T>
constexpr uint32_t mul(uint32_t a, uint32_t b) {
    return revorav::mul<T>(a, b);
}

// The weights add up to F, so this is the weighted sum over F rounded to nearest; the sums of the near-white
// colours that would round past F give F.
template <class T>
constexpr uint32_t luma(uint32_t c0, uint32_t c1, uint32_t c2) {
    if constexpr (sizeof(T) == 1) {
        const uint32_t s = 54 * c0 + 182 * c1 + 19 * c2;
        if (s > 64897) return 255;
        const uint32_t t = s + 128;
        return (t + (t >> 8)) >> 8;
    } else {
        const uint32_t s = 13989 * c0 + 46796 * c1 + 4750 * c2;
        if (s > 4294803457u) return 65535;
        const uint32_t t = s + 32768;
        return (t + (t >> 16)) >> 16;
    }
}

template <class T>
constexpr uint32_t sum_clipped(uint32_t a, uint32_t b) {
    return a + b < kFull<T> ? a + b : kFull<T>;
}

// How a colour's values are read: one additive channel, one subtractive channel, RGB or CMYK.
enum class Reading { grey, k, rgb, cmyk };

struct Colour {
    Reading reading;
    uint32_t v[4];  // the values in use, at the writer's depth
    uint32_t a;     // the opacity; F without one
};

// The layouts with names; every other channel count is an n-channel layout.
enum class Named { alpha, l, la, rgb, rgba, d, cmyk, cmyka };

constexpr int samples_of(Named layout) {
    switch (layout) {
        case Named::alpha:
        case Named::l:
        case Named::d: return 1;
        case Named::la: return 2;
        case Named::rgb: return 3;
        case Named::rgba:
        case Named::cmyk: return 4;
        case Named::cmyka: return 5;
    }
    return 0;
}

constexpr bool has_opacity(Named layout) {
    return layout == Named::alpha || layout == Named::la || layout == Named::rgba || layout == Named::cmyka;
}

constexpr bool is_subtractive(Named layout) {
    return layout == Named::d || layout == Named::cmyk || layout == Named::cmyka;
}

template <Named L>
using Pixel8 = std::array<uint8_t, samples_of(L)>;

// F - min(F, c + k): the additive value of a colourant with black.
template <class T>
constexpr uint32_t additive_of(uint32_t c, uint32_t k) {
    return kFull<T> - sum_clipped<T>(c, k);
}

// One colour into a named layout; the opacity, where the layout has one, last.
template <class T, Named L>
constexpr std::array<T, samples_of(L)> convert(const Colour& c) {
    constexpr uint32_t F = kFull<T>;
    uint32_t grey = 0, density = 0;      // the colour as one additive and as one subtractive channel
    uint32_t rgb[3] = {}, cmyk[4] = {};  // and as RGB and CMYK
    switch (c.reading) {
        case Reading::grey:
            grey = c.v[0];
            density = F - grey;
            rgb[0] = rgb[1] = rgb[2] = grey;
            cmyk[3] = F - grey;
            break;
        case Reading::k:
            density = c.v[0];
            grey = F - density;
            rgb[0] = rgb[1] = rgb[2] = grey;
            cmyk[3] = density;
            break;
        case Reading::rgb: {
            grey = luma<T>(c.v[0], c.v[1], c.v[2]);
            density = F - grey;
            for (int i = 0; i < 3; ++i) rgb[i] = c.v[i];
            const uint32_t cy = F - c.v[0], ma = F - c.v[1], ye = F - c.v[2];
            const uint32_t k = cy < ma ? (cy < ye ? cy : ye) : (ma < ye ? ma : ye);
            cmyk[0] = cy - k;
            cmyk[1] = ma - k;
            cmyk[2] = ye - k;
            cmyk[3] = k;
            break;
        }
        case Reading::cmyk:
            density = sum_clipped<T>(luma<T>(c.v[0], c.v[1], c.v[2]), c.v[3]);
            grey = F - density;
            for (int i = 0; i < 3; ++i) rgb[i] = additive_of<T>(c.v[i], c.v[3]);
            for (int i = 0; i < 4; ++i) cmyk[i] = c.v[i];
            break;
    }
    auto t = [](uint32_t v) { return static_cast<T>(v); };
    if constexpr (L == Named::alpha) return {t(c.a)};
    if constexpr (L == Named::l) return {t(grey)};
    if constexpr (L == Named::la) return {t(grey), t(c.a)};
    if constexpr (L == Named::rgb) return {t(rgb[0]), t(rgb[1]), t(rgb[2])};
    if constexpr (L == Named::rgba) return {t(rgb[0]), t(rgb[1]), t(rgb[2]), t(c.a)};
    if constexpr (L == Named::d) return {t(density)};
    if constexpr (L == Named::cmyk) return {t(cmyk[0]), t(cmyk[1]), t(cmyk[2]), t(cmyk[3])};
    if constexpr (L == Named::cmyka) return {t(cmyk[0]), t(cmyk[1]), t(cmyk[2]), t(cmyk[3]), t(c.a)};
}

// A colour sample laid over white by the opacity a.
template <class T>
constexpr uint32_t fold(uint32_t v, uint32_t a, bool subtractive) {
    return subtractive ? mul<T>(v, a) : mul<T>(v, a) + (kFull<T> - a);
}

}  // namespace velk::output

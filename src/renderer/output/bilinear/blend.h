// The two bilinear blends of four converted corners (0 at (x0, y0), 1 at (x1, y0), 2 at (x0, y1), 3 at (x1, y1)).
// The plain blend interpolates each channel along x, then along y, and truncates. The opacity-weighted blend lets
// each corner's colour count in proportion to its opacity and rounds. Both run in doubles, one operation at a time
// in the order written: a fused or reordered step changes 8-bit results.
#pragma once

#include <array>
#include <cfloat>
#include <cstddef>
#include <cstdint>

namespace velk::output::bilinear {

// Blends of values in [0, max] stay there; the test only keeps a cast from a value that is not.
inline uint32_t truncate_sample(double value, uint32_t max) {
    if (!(value >= 0.0)) return 0;
    if (value >= static_cast<double>(max)) return max;
    return static_cast<uint32_t>(value);
}

template <size_t N>
using Corners = std::array<std::array<uint32_t, N>, 4>;

inline double lerp(uint32_t a, uint32_t b, double f) {
    return static_cast<double>(a) + static_cast<double>(static_cast<int32_t>(b) - static_cast<int32_t>(a)) * f;
}

// Channels [0, Colours) plainly.
template <size_t Colours, size_t N>
void blend_plain(const Corners<N>& c, double fx, double fy, uint32_t max, std::array<uint32_t, N>& out) {
    for (size_t j = 0; j < Colours; ++j) {
        const double top = lerp(c[0][j], c[1][j], fx);
        const double bottom = lerp(c[2][j], c[3][j], fx);
        out[j] = truncate_sample((bottom - top) * fy + top, max);
    }
}

// Channels [0, Colours) weighted by the opacity in channel Colours, which receives the blended opacity. Four equal
// opacities give the plain blend and that opacity; four zero opacities give colour 0 and opacity 0.
template <size_t Colours, size_t N>
void blend_weighted(const Corners<N>& c, double fx, double fy, uint32_t max, std::array<uint32_t, N>& out) {
    static_assert(Colours < N);
    const uint32_t a0 = c[0][Colours], a1 = c[1][Colours], a2 = c[2][Colours], a3 = c[3][Colours];
    if (a0 == a1 && a0 == a2 && a0 == a3) {
        if (a0 != 0) {
            blend_plain<Colours>(c, fx, fy, max, out);
        } else {
            for (size_t j = 0; j < Colours; ++j) out[j] = 0;
        }
        out[Colours] = a0;
        return;
    }
    const double m = static_cast<double>(max);
    double w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), fy * (1 - fx), fx * fy};
    double p[4];
    for (int i = 0; i < 4; ++i) p[i] = static_cast<double>(c[i][Colours]) * w[i] / m;
    const double k = ((p[0] + p[1]) + p[2]) + p[3];
    // Opacities whose weighted sum vanishes keep the geometric weights; a K that is not a number does not.
    if (!(k < DBL_EPSILON)) {
        for (int i = 0; i < 4; ++i) w[i] = p[i] / k;
    }
    for (size_t j = 0; j < Colours; ++j) {
        const double sum = ((c[0][j] * w[0] + c[1][j] * w[1]) + c[2][j] * w[2]) + c[3][j] * w[3];
        out[j] = truncate_sample(sum + 0.5, max);
    }
    out[Colours] = truncate_sample(k * m + 0.5, max);
}

}  // namespace velk::output::bilinear

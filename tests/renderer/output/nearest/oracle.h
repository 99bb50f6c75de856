// A plain per-pixel model of nearest-sample image output: positions in doubles, components read bit by bit, and the
// colour rules with exact integer division. The writers must match it sample for sample.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "display_list/fills.h"

namespace nearest_test {

// The order indexes the table in code_of, so the two must change together.
enum class Dst { alpha, l, la, rgb, rgba, d, cmyk, cmyka };

inline int samples_of(Dst d) {
    switch (d) {
        case Dst::alpha:
        case Dst::l:
        case Dst::d: return 1;
        case Dst::la: return 2;
        case Dst::rgb: return 3;
        case Dst::rgba:
        case Dst::cmyk: return 4;
        case Dst::cmyka: return 5;
    }
    return 0;
}

// For alpha the opacity is the only sample, so gap makes that sample 0.
inline bool has_opacity(Dst d) {
    return d == Dst::alpha || d == Dst::la || d == Dst::rgba || d == Dst::cmyka;
}

// The 16-bit codes lie 128 above the 8-bit ones: cmyka is 25, or 153 when wide.
inline uint16_t code_of(Dst d, bool wide) {
    const uint16_t layouts[] = {1, 2, 3, 6, 7, 18, 24, 25};
    return static_cast<uint16_t>(layouts[static_cast<int>(d)] + (wide ? 128 : 0));
}

// `max` is 255 or 65535 and selects the output depth throughout; it also serves as a bit mask. The
// fill is held by reference, so it must outlive the oracle, and pixels changed later are seen.
struct Oracle {
    const VELK_ImageFill& fill;
    uint32_t max;

    // Bits count from the most significant end of each byte: 4 bits at bit 6 are the low two of
    // byte 0, then the top two of byte 1.
    uint64_t bits_at(const uint8_t* base, uint64_t bit, uint32_t width) const {
        uint64_t v = 0;
        for (uint32_t i = 0; i < width; ++i) v = (v << 1) | ((base[(bit + i) / 8] >> (7 - (bit + i) % 8)) & 1);
        return v;
    }

    uint32_t widen(const uint8_t* base, uint64_t bit, uint32_t width) const {
        if (width == 16) {
            uint16_t w;
            std::memcpy(&w, base + bit / 8, 2);
            // Narrowing drops the low byte without rounding: 0x12FF gives 0x12.
            return max == 65535 ? w : w / 256u;
        }
        if (width == 32) {
            float f;
            std::memcpy(&f, base + bit / 8, 4);
            // The product is truncated, then wrapped by the mask and not clamped: at 255, 0.5
            // gives 127 and 2.0 gives 510 & 255 = 254.
            return static_cast<uint32_t>(static_cast<int64_t>(std::trunc(f * static_cast<float>(max)))) & max;
        }
        const uint64_t v = bits_at(base, bit, width);
        // For widths 1, 2, 4 and 8 this divides `max` evenly: the 4-bit value 9 becomes 9 * 255 /
        // 15 = 153, or 0x99.
        const uint64_t top = (uint64_t{1} << width) - 1;
        if (width == 8 && max == 255) return static_cast<uint32_t>(v);
        return static_cast<uint32_t>(v * max / top);  // bit replication is exact division here
    }

    std::vector<uint32_t> components(uint32_t c, uint32_t r) const {
        // An image without colour channels still has one component, which convert takes as its
        // opacity.
        const uint32_t n = (fill.channels == 0 ? 1 : fill.channels) + (fill.channels && fill.has_opacity ? 1 : 0);
        std::vector<uint32_t> out(n);
        const uint64_t at =
            static_cast<uint64_t>(r) * fill.row_stride_bits + static_cast<uint64_t>(c) * fill.bits_per_pixel;
        if (fill.image_kind == velk::ImageKind::indexed) {
            uint64_t index;
            // A 16-bit index is a word in host byte order; bits_at would read its bytes the other
            // way round.
            if (fill.bits_per_component == 16) {
                uint16_t w;
                std::memcpy(&w, fill.data + at / 8, 2);
                index = w;
            } else {
                index = bits_at(fill.data, at, fill.bits_per_component);
            }
            // The index is not checked here, so it must lie within the palette.
            const uint8_t* entry = fill.map + index * fill.palette_entry_bytes;
            for (uint32_t i = 0; i < n; ++i)
                out[i] = widen(entry, i * fill.palette_component_bits, fill.palette_component_bits);
        } else {
            for (uint32_t i = 0; i < n; ++i)
                out[i] = widen(fill.data, at + i * fill.bits_per_component, fill.bits_per_component);
        }
        return out;
    }

    // Rounds a * b / max to nearest: 128 * 3 at 255 is (768 + 255) / 510 = 2. The 64-bit factor
    // keeps the doubled 16-bit product from overflowing.
    uint32_t mul(uint32_t a, uint32_t b) const { return static_cast<uint32_t>((2ull * a * b + max) / (2ull * max)); }
    uint32_t lum(uint32_t x, uint32_t y, uint32_t z) const {
        // Each set of weights adds up to its `max`, so equal components give back their own value.
        const uint64_t s = max == 255 ? 54ull * x + 182ull * y + 19ull * z : 13989ull * x + 46796ull * y + 4750ull * z;
        return static_cast<uint32_t>((2 * s + max) / (2ull * max));
    }
    // Ink and black are capped together before the subtraction, which would otherwise wrap: 200
    // and 100 at 255 give 0.
    uint32_t inv(uint32_t x, uint32_t k) const { return max - std::min(max, x + k); }

    std::vector<uint32_t> convert(Dst d, const std::vector<uint32_t>& s) const {
        const uint32_t n = fill.channels;
        const bool sub = fill.colour_model == GBC_MODEL_SUBTRACTIVE;
        const uint32_t opacity = max == 255 ? fill.opacity >> 8 : fill.opacity;
        uint32_t A = opacity;
        if (n == 0)
            A = mul(opacity, s[0]);
        else if (fill.has_opacity)
            A = mul(opacity, s[n]);
        // Colours stay 0 for channel counts that no branch below handles.
        uint32_t L = 0, D = 0, rgb[3] = {0, 0, 0}, cmyk[4] = {0, 0, 0, 0};
        const bool tone = n == 1;
        if (n == 1) {
            const uint32_t v = s[0];
            L = sub ? max - v : v;
            D = sub ? v : max - v;
            rgb[0] = rgb[1] = rgb[2] = L;
            // One tone goes to the fourth sample alone: a subtractive 40 at 255 gives 0, 0, 0, 40
            // and L 215.
            cmyk[3] = D;
        } else if ((n == 3 || n == 4) && !sub) {
            L = lum(s[0], s[1], s[2]);
            D = lum(max - s[0], max - s[1], max - s[2]);
            for (int i = 0; i < 3; ++i) rgb[i] = s[i], cmyk[i] = max - s[i];
        } else if (n == 3 || n == 4) {
            const uint32_t k = n == 4 ? s[3] : 0;
            for (int i = 0; i < 3; ++i) rgb[i] = inv(s[i], k), cmyk[i] = s[i];
            cmyk[3] = k;
            // L needs the rgb values just computed. Because each is capped, L and D need not be
            // complements: inks 255, 0, 0 with k 100 give L 122 but D 154.
            L = lum(rgb[0], rgb[1], rgb[2]);
            D = std::min(max, lum(s[0], s[1], s[2]) + k);
        }
        // Replication copies the tone into every sample of these layouts, replacing the opacity
        // worked out above, so it has to come last.
        if (tone && fill.replicate) {
            if (d == Dst::cmyk || d == Dst::cmyka) cmyk[0] = cmyk[1] = cmyk[2] = cmyk[3], A = cmyk[3];
            if (d == Dst::rgba) A = rgb[0];
        }
        switch (d) {
            case Dst::alpha: return {A};
            case Dst::l: return {L};
            case Dst::la: return {L, A};
            case Dst::rgb: return {rgb[0], rgb[1], rgb[2]};
            case Dst::rgba: return {rgb[0], rgb[1], rgb[2], A};
            case Dst::d: return {D};
            case Dst::cmyk: return {cmyk[0], cmyk[1], cmyk[2], cmyk[3]};
            case Dst::cmyka: return {cmyk[0], cmyk[1], cmyk[2], cmyk[3], A};
        }
        return {};
    }

    // A gap is full value in the additive layouts and 0 in the subtractive ones, with opacity 0:
    // rgba at 8 bits is 255, 255, 255, 0.
    std::vector<uint32_t> gap(Dst d) const {
        const bool sub = d == Dst::d || d == Dst::cmyk || d == Dst::cmyka;
        std::vector<uint32_t> p(samples_of(d), sub ? 0 : max);
        if (has_opacity(d)) p.back() = 0;
        return p;
    }

    // The source pixel of device pixel (x, line): false for a gap.
    bool locate(int32_t x, int32_t line, uint32_t* c, uint32_t* r) const {
        // This is the source position at x = 0. The order of operations matters, as different
        // rounding could put a position on a pixel edge into the neighbouring pixel.
        const double start_u =
            (static_cast<double>(line - fill.y0) * fill.u_per_y - fill.x0 * fill.u_per_x) + fill.u_offset;
        const double start_v =
            (static_cast<double>(line - fill.y0) * fill.v_per_y - fill.x0 * fill.v_per_x) + fill.v_offset;
        const double u = x * fill.u_per_x + start_u, v = x * fill.v_per_x + start_v;
        // Floor, not a plain cast, sends -0.25 to pixel -1 instead of 0.
        const auto fu = static_cast<int64_t>(std::floor(u)), fv = static_cast<int64_t>(std::floor(v));
        // A tile width of 0 means no tiling: positions outside take the nearest edge pixel and
        // there are no gaps.
        if (fill.tile_width == 0) {
            *c = static_cast<uint32_t>(std::clamp<int64_t>(fu, 0, fill.width - 1));
            *r = static_cast<uint32_t>(std::clamp<int64_t>(fv, 0, fill.height - 1));
            return true;
        }
        auto tile = [](int64_t k, int64_t p, bool mirror) {
            // The quotient is rounded down so that m stays in 0 to p - 1: k = -1 with p = 10 gives
            // q = -1 and m = 9. Odd copies are mirrored, which turns that 9 into 0, the same
            // column as k = 0.
            int64_t q = k >= 0 ? k / p : -((-k + p - 1) / p);
            int64_t m = k - q * p;
            return mirror && (q & 1) ? p - 1 - m : m;
        };
        const int64_t cc = tile(fu, fill.tile_width, fill.mirror_x), rr = tile(fv, fill.tile_height, fill.mirror_y);
        *c = static_cast<uint32_t>(cc);
        *r = static_cast<uint32_t>(rr);
        // The outputs are set for a gap too and may then lie outside the image. A mirrored copy
        // has its gap first: tile 12 over width 10 starts at column 11.
        return cc < fill.width && rr < fill.height;
    }
};

}  // namespace nearest_test

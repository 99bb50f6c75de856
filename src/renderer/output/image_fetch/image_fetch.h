// What every image writer shares, nearest-sample and bilinear alike: the row-start cache that carries a bilinear
// fill's source position from line to line, the nearest-sample position of a device pixel, the tile arithmetic, the
// reader that takes one source pixel's components at a writer's depth (packed, 8-bit, 16-bit, float and
// palette-indexed images), and the colour rules that turn those components into a named output layout.
//
// It reads the image fill and writes only its row-start cache. The colour rules here are the image ones: RGB to
// CMYK is a plain complement without grey-component replacement, and CMYK reaches grey through RGB; the stack
// writers convert otherwise and share only the arithmetic.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "display_list/fills.h"
#include "renderer/output/instruction_sets.h"
#include "renderer/output/store/colour_rules.h"

namespace velk::output {

// ---- Source position ----------------------------------------------------------------------------------------------

// Brings the fill's row start (the source position of device column 0) to `line`. The next line adds the row steps
// to the cached position, so that a band walked in order costs two additions a line; any other line starts again
// from the origin. The order of the operations is part of the result.
inline void update_row_start(VELK_ImageFill& fill, int32_t line) {
    const uint32_t y = static_cast<uint32_t>(line);
    if (fill.cached_line == y) return;
    if (y == fill.cached_line + 1u) {
        fill.cached_u += fill.u_per_y;
        fill.cached_v += fill.v_per_y;
    } else {
        // Wrapping difference: a line far from the origin must not overflow.
        const auto d = static_cast<double>(static_cast<int32_t>(y - static_cast<uint32_t>(fill.y0)));
        const auto x0 = static_cast<double>(fill.x0);
        fill.cached_u = (d * fill.u_per_y - x0 * fill.u_per_x) + fill.u_offset;
        fill.cached_v = (d * fill.v_per_y - x0 * fill.v_per_x) + fill.v_offset;
    }
    fill.cached_line = y;
}

// floor(v) as a 32-bit integer, saturated; NaN gives 0.
inline int32_t floor_saturated(double v) {
    if (!(v == v)) return 0;
    const double f = std::floor(v);
    if (f <= -2147483648.0) return INT32_MIN;
    if (f >= 2147483647.0) return INT32_MAX;
    return static_cast<int32_t>(f);
}

// A source column or row held to the image's edge.
inline int32_t clamp_to_image(int32_t i, uint32_t size) {
    if (i < 0) return 0;
    if (static_cast<uint32_t>(i) >= size) return static_cast<int32_t>(size - 1);
    return i;
}

inline int32_t clamp_index(double v, uint32_t size) {
    return clamp_to_image(floor_saturated(v), size);
}

// Where the device pixels of one line land along one axis (u or v) of a nearest-sample image, as a function of the
// device column alone: every road that samples a pixel, whatever run it falls in and wherever that run starts or is
// cut, takes the same source pixel. The position of device column x is the line's position at the image's device
// origin x0 plus (x - x0) steps, in 32.32 fixed point, so that moving from pixel to pixel by one addition is exact.
// The line's position is rounded to the nearest 2^-32, which absorbs the doubles' last bits; the step is rounded away
// from zero, so that from the origin into the image the position never falls short: a position that is whole, as
// every third one of an image enlarged three times is, stays whole instead of landing a hair below the pixel's edge
// and taking the pixel before. An axis whose position or step has no fixed-point form (not finite, or past 2^40) is
// evaluated in doubles, pixel by pixel, from the origin.
class NearestAxis {
public:
    static constexpr double kOne = 4294967296.0;  // 2^32

    // `row`: the source position of device column x0 on the line; `step`: its change a device pixel; `x`: the
    // device column of the first pixel wanted.
    NearestAxis(double row, double step, int32_t x0, int32_t x)
        : row_(row), step_(step), k_(static_cast<int64_t>(x) - x0) {
        fixed_ = representable(row, 1e18) && representable(step, kLongestStep);
        if (!fixed_) return;
        step_fixed_ = wide_of(step < 0 ? std::floor(step * kOne) : std::ceil(step * kOne));
        position_ = wide_of(std::nearbyint(row * kOne)) + static_cast<Wide>(k_) * step_fixed_;
    }

    // The floor of the current pixel's position, saturated to 32 bits.
    int32_t floor() const {
        if (!fixed_) return floor_saturated(static_cast<double>(k_) * step_ + row_);
        const Wide whole = position_ >> 32;
        if (whole < INT32_MIN) return INT32_MIN;
        if (whole > INT32_MAX) return INT32_MAX;
        return static_cast<int32_t>(whole);
    }

    // Moves on by n device pixels.
    void advance(int64_t n) {
        k_ += n;
        if (fixed_) position_ += static_cast<Wide>(n) * step_fixed_;
    }

    // The current position and the step in 32.32, when both fit 64 bits.
    bool fixed(int64_t* position, int64_t* step) const {
        constexpr Wide kMost = (Wide{1} << 62);
        if (!fixed_ || position_ >= kMost || position_ <= -kMost) return false;
        *position = static_cast<int64_t>(position_);
        *step = static_cast<int64_t>(step_fixed_);
        return true;
    }

    // The current position near enough, for deciding which pixels need their clamp.
    double approximate() const {
        if (!fixed_) return static_cast<double>(k_) * step_ + row_;
        return static_cast<double>(position_) * (1.0 / kOne);
    }

private:
    __extension__ typedef __int128 Wide;
    static constexpr double kLongestStep = 1099511627776.0;  // 2^40: a step's pixels stay far inside 128 bits

    static bool representable(double v, double bound) { return v == v && v < bound && v > -bound; }

    // A whole double as a Wide: where it fits 64 bits, as nearly every position and step does, by the 64-bit
    // conversion, which gives the same value without a call to the library's 128-bit one.
    static Wide wide_of(double whole) {
        constexpr double kFits = 9223372036854775808.0;  // 2^63
        if (whole < kFits && whole >= -kFits) return static_cast<int64_t>(whole);
        return static_cast<Wide>(whole);
    }

    double row_, step_;
    int64_t k_;  // the current pixel's device column less x0
    bool fixed_ = false;
    Wide position_ = 0, step_fixed_ = 0;
};

// The source position of device column x0 on `line`, along u and along v.
inline double row_u_of(const VELK_ImageFill& fill, int32_t line) {
    const auto d = static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(line) - fill.y0));
    return d * fill.u_per_y + fill.u_offset;
}
inline double row_v_of(const VELK_ImageFill& fill, int32_t line) {
    const auto d = static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(line) - fill.y0));
    return d * fill.v_per_y + fill.v_offset;
}

}  // namespace velk::output

// The position within a tile of period p (positive) of the source pixel k: k mod p, made non-negative.
inline int32_t sout_tile_clip_floor(int64_t period, int64_t k) {
    int64_t r = k % period;
    if (r < 0) r += period;
    return static_cast<int32_t>(r);
}

// The same, and a tile number whose lowest bit is the parity of floor(k / p).
inline int32_t sout_tile_clip_floor_and_multiple(int64_t period, int32_t* tile, int64_t k) {
    const int64_t q = k / period;
    int64_t r = k % period;
    if (r < 0) {
        r += period;
        *tile = static_cast<int32_t>(q + 1);
    } else {
        *tile = static_cast<int32_t>(q);
    }
    return static_cast<int32_t>(r);
}

// The position within a tile of period p (positive): floor(position) mod p, made non-negative. Periods come from
// the host as unsigned values and are taken whole.
inline int32_t sout_tile_clip(int64_t period, double position) {
    return sout_tile_clip_floor(period, velk::output::floor_saturated(position));
}

// The same, and a tile number whose lowest bit is the parity of floor(position / p).
inline int32_t sout_tile_clip_and_multiple(int64_t period, int32_t* tile, double position) {
    return sout_tile_clip_floor_and_multiple(period, tile, velk::output::floor_saturated(position));
}

namespace velk::output {

// ---- Components ---------------------------------------------------------------------------------------------------

inline constexpr int kMostImageComponents = 32;

// One component of `width` bits at (`at`, bit `bit` counted from the byte's top), brought to the depth of T; the
// cursor moves past it. 1, 2 and 4 bits replicate their bits; 16 bits narrow to the high byte without rounding;
// floats scale by the maximum in single precision and keep the low bits of the truncated value (NaN, or a value
// beyond 32 bits, gives 0). Any other width reads as 0 and moves nothing.
template <class T>
inline uint32_t read_component(const uint8_t*& at, uint32_t& bit, uint32_t width) {
    constexpr uint32_t F = kFull<T>;
    switch (width) {
        case 1:
        case 2:
        case 4:
        case 8: {
            // A component never straddles a byte; a misaligned one reads the byte's last bits.
            const uint32_t shift = bit + width <= 8 ? 8 - width - bit : 0;
            const uint32_t v = (static_cast<uint32_t>(*at) >> shift) & ((1u << width) - 1);
            bit += width;
            if (bit >= 8) {
                bit -= 8;
                ++at;
            }
            if (width == 8) return sizeof(T) == 1 ? v : v * 257;
            return v * (F / ((1u << width) - 1));
        }
        case 16: {
            uint16_t w;
            std::memcpy(&w, at, 2);
            at += 2;
            return sizeof(T) == 2 ? w : static_cast<uint32_t>(w >> 8);
        }
        case 32: {
            float f;
            std::memcpy(&f, at, 4);
            at += 4;
            const float scaled = f * static_cast<float>(F);
            if (!(scaled == scaled) || scaled >= 2147483648.0f || scaled < -2147483648.0f) return 0;
            return static_cast<uint32_t>(static_cast<int32_t>(scaled)) & F;
        }
        default: return 0;
    }
}

}  // namespace velk::output

// The one-component reader at 8 and at 16 bits, as the writers that read components one by one call it.
inline uint32_t pix_extract_and_expand8(const uint8_t*& at, uint32_t& bit, uint32_t bits) {
    return velk::output::read_component<uint8_t>(at, bit, bits);
}
inline uint32_t pix_extract_and_expand16(const uint8_t*& at, uint32_t& bit, uint32_t bits) {
    return velk::output::read_component<uint16_t>(at, bit, bits);
}

namespace velk::output {

// The source image as its writers read it, taken from the fill once per call (the data pointer may change
// between calls while the renderer decompresses).
struct ImageSource {
    const uint8_t* data;
    uint64_t row_bytes;
    uint32_t bits_per_pixel;
    uint32_t bits_per_component;
    bool indexed;
    const uint8_t* palette;
    uint32_t palette_entry_bytes;
    uint32_t palette_bits;
    int components;  // colour components and the opacity component, as stored

    explicit ImageSource(const VELK_ImageFill& fill)
        : data(fill.data),
          row_bytes(fill.row_stride_bits >> 3),
          bits_per_pixel(fill.bits_per_pixel),
          bits_per_component(fill.bits_per_component),
          indexed(fill.image_kind == ImageKind::indexed),
          palette(fill.map),
          palette_entry_bytes(fill.palette_entry_bytes),
          palette_bits(fill.palette_component_bits == 8 ? 8 : 16) {
        const int colours = fill.channels == 0 ? 1 : static_cast<int>(fill.channels);
        components = colours + (fill.channels != 0 && fill.has_opacity ? 1 : 0);
        if (components > kMostImageComponents) components = kMostImageComponents;
    }

    // The bit offset of (c, r) from the start of the data; both lie inside the image.
    uint64_t offset_of(int32_t c, int32_t r) const {
        return static_cast<uint64_t>(r) * row_bytes * 8 + static_cast<uint64_t>(c) * bits_per_pixel;
    }

    // The pixel at bit offset `offset`: its stored components at the depth of T.
    template <class T, int = kMostImageComponents>
    void read(uint64_t offset, uint32_t* out) const {
        if (bits_per_pixel == 0) {
            for (int i = 0; i < components; ++i) out[i] = 0;
            return;
        }
        const uint8_t* at = data + (offset >> 3);
        uint32_t bit = static_cast<uint32_t>(offset & 7);
        uint32_t width = bits_per_component;
        if (indexed) {
            uint32_t index = 0;
            if (width == 1 || width == 2 || width == 4 || width == 8) {
                const uint32_t shift = bit + width <= 8 ? 8 - width - bit : 0;
                index = (static_cast<uint32_t>(*at) >> shift) & ((1u << width) - 1);
            } else if (width == 16) {
                uint16_t w;
                std::memcpy(&w, at, 2);
                index = w;
            }
            at = palette + static_cast<uint64_t>(index) * palette_entry_bytes;
            bit = 0;
            width = palette_bits;
        }
        for (int i = 0; i < components; ++i) out[i] = read_component<T>(at, bit, width);
    }
};

// A direct image of 8-bit components read into 8-bit samples: the bytes as they stand.
struct DirectBytes {
    const uint8_t* data;
    int components;

    explicit DirectBytes(const ImageSource& source) : data(source.data), components(source.components) {}
    static bool serves(const ImageSource& source) {
        return !source.indexed && source.bits_per_component == 8 && source.bits_per_pixel % 8 == 0 &&
               source.bits_per_pixel == 8u * static_cast<uint32_t>(source.components);
    }

    // Reads no more than the first `Needed` components, all that the caller's rule looks at.
    template <class T, int Needed = kMostImageComponents>
    void read(uint64_t offset, uint32_t* out) const {
        static_assert(sizeof(T) == 1);
        const uint8_t* at = data + (offset >> 3);
        if constexpr (Needed <= 4) {
            if (components >= Needed) {
                for (int i = 0; i < Needed; ++i) out[i] = at[i];
                return;
            }
        }
        for (int i = 0; i < components; ++i) out[i] = at[i];
    }
};

// ---- Colour rules -------------------------------------------------------------------------------------------------

enum class Space { rgb, gray, cmyk, k, none, nchannel };

inline Space space_of(const VELK_ImageFill& fill) {
    const bool subtractive = fill.colour_model == GBC_MODEL_SUBTRACTIVE;
    switch (fill.channels) {
        case 0: return Space::none;
        case 1: return subtractive ? Space::k : Space::gray;
        case 3:
        case 4: return subtractive ? Space::cmyk : Space::rgb;
        default: return Space::nchannel;
    }
}

// What the colour rules need of a fill beyond the pixel: loop-invariant, taken once per call.
struct ImageRules {
    Space space;
    int colours;  // colour components read as colour
    bool has_opacity;
    bool replicate;
    uint32_t opacity;  // the image opacity at the writer's depth

    template <class T>
    static ImageRules of(const VELK_ImageFill& fill) {
        ImageRules r{};
        r.space = space_of(fill);
        r.colours = static_cast<int>(fill.channels);
        r.has_opacity = fill.has_opacity != 0;
        r.replicate = fill.replicate != 0;
        r.opacity = sizeof(T) == 1 ? static_cast<uint32_t>(fill.opacity >> 8) : fill.opacity;
        return r;
    }
};

// The components that the rule of space S into layout L reads. CMYK reads the fourth only from a four-colour image,
// whose pixel has it; three colours and an opacity may be read as four, the fourth unused.
template <Named L, Space S>
constexpr int components_needed() {
    if (has_opacity(L)) return kMostImageComponents;
    switch (S) {
        case Space::rgb: return 3;
        case Space::cmyk: return 4;
        case Space::gray:
        case Space::k: return 1;
        default: return 0;
    }
}

// One pixel's components, of a source in space S, into layout L: colour samples, then the opacity where L has one.
template <class T, Named L, Space S>
inline std::array<T, samples_of(L)> image_convert(const ImageRules& rules, const uint32_t* s) {
    constexpr uint32_t F = kFull<T>;
    uint32_t a = rules.opacity;
    if constexpr (has_opacity(L)) {
        if constexpr (S == Space::none) {
            a = mul<T>(rules.opacity, s[0]);
        } else {
            if (rules.has_opacity) a = mul<T>(rules.opacity, s[rules.colours]);
        }
    }
    uint32_t grey = 0, density = 0, rgb[3] = {}, cmyk[4] = {};
    if constexpr (S == Space::gray || S == Space::k) {
        const uint32_t light = S == Space::gray ? s[0] : F - s[0];
        grey = light;
        density = F - light;
        rgb[0] = rgb[1] = rgb[2] = light;
        cmyk[3] = F - light;
        // The replicate flag spreads the tone over the inks, and into the opacity.
        if (rules.replicate) {
            if constexpr (L == Named::cmyk || L == Named::cmyka) {
                cmyk[0] = cmyk[1] = cmyk[2] = cmyk[3];
                a = cmyk[3];
            }
            if constexpr (L == Named::rgba) a = light;
        }
    } else if constexpr (S == Space::rgb) {
        if constexpr (L == Named::l || L == Named::la) grey = luma<T>(s[0], s[1], s[2]);
        if constexpr (L == Named::d) density = luma<T>(F - s[0], F - s[1], F - s[2]);
        for (int i = 0; i < 3; ++i) {
            rgb[i] = s[i];
            cmyk[i] = F - s[i];
        }
    } else if constexpr (S == Space::cmyk) {
        const uint32_t k = rules.colours == 4 ? s[3] : 0;
        for (int i = 0; i < 3; ++i) {
            rgb[i] = additive_of<T>(s[i], k);
            cmyk[i] = s[i];
        }
        cmyk[3] = k;
        if constexpr (L == Named::l || L == Named::la) grey = luma<T>(rgb[0], rgb[1], rgb[2]);
        if constexpr (L == Named::d) density = sum_clipped<T>(luma<T>(s[0], s[1], s[2]), k);
    }
    auto t = [](uint32_t v) { return static_cast<T>(v); };
    if constexpr (L == Named::alpha) return {t(a)};
    if constexpr (L == Named::l) return {t(grey)};
    if constexpr (L == Named::la) return {t(grey), t(a)};
    if constexpr (L == Named::rgb) return {t(rgb[0]), t(rgb[1]), t(rgb[2])};
    if constexpr (L == Named::rgba) return {t(rgb[0]), t(rgb[1]), t(rgb[2]), t(a)};
    if constexpr (L == Named::d) return {t(density)};
    if constexpr (L == Named::cmyk) return {t(cmyk[0]), t(cmyk[1]), t(cmyk[2]), t(cmyk[3])};
    if constexpr (L == Named::cmyka) return {t(cmyk[0]), t(cmyk[1]), t(cmyk[2]), t(cmyk[3]), t(a)};
}

// Where a tiled image leaves a gap: white, and transparent where the layout has opacity.
template <class T, Named L>
constexpr std::array<T, samples_of(L)> image_gap() {
    std::array<T, samples_of(L)> p{};
    const T white = is_subtractive(L) ? T{0} : static_cast<T>(kFull<T>);
    for (auto& v : p) v = white;
    if constexpr (has_opacity(L)) p[samples_of(L) - 1] = 0;
    return p;
}

}  // namespace velk::output

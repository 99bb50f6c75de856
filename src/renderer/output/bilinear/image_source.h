// Reading an image fill's pixels for the image writers: one pixel's components, brought to the writer's depth, and
// their conversion into the layout written. Direct and palette-indexed pixels of 1, 2, 4, 8 and 16 bits and of
// single floats all come through the one reader; a palette holds 2^bits entries, so an index needs no check.
//
// Depth changes before any arithmetic: 8 bits go to 16 by x 257, 16 to 8 by their high byte; packed fields are
// scaled to full range; floats are scaled in single precision, wrap outside 0..1 and give 0 when not a number or
// beyond 32 bits. Image colour rules differ from the stack writers': RGB to CMYK is a bare complement with K = 0.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "display_list/fills.h"
#include "renderer/output/store/colour_rules.h"

// One component at the cursor and bit position, widened to 8 or 16 bits; the cursor and position move past it.
// Widths 1, 2 and 4 are packed from the top bit of each byte; 16 and 32 are little-endian words and floats.
uint8_t pix_extract_and_expand8(const uint8_t** cursor, uint64_t* position, uint32_t width);
uint16_t pix_extract_and_expand16(const uint8_t** cursor, uint64_t* position, uint32_t width);

namespace velk::output::bilinear {

enum class Space { rgb, grey, cmyk, k, none };

// What the reader needs of an image fill, copied once per run.
struct ImageSource {
    const uint8_t* data;
    const uint8_t* palette;
    int64_t width, height;
    int64_t bits_per_pixel, stride_bits;
    uint32_t component_bits;
    uint32_t palette_bits;  // 8 or 16
    uint64_t palette_entry_bytes;
    uint32_t colours;  // 0, 1, 3 or 4
    Space space;
    bool indexed;
    bool alpha;      // an opacity component follows the colours
    bool replicate;  // a one-channel image inks every channel and is weighted by its tone
};

ImageSource image_source_of(const VELK_ImageFill& fill);

// A pixel's components at the writer's depth: the colours, then the opacity component, or for an opacity-only
// image its one sample, in `a`.
struct Components {
    uint32_t c[4];
    uint32_t a;
};

template <class T>
uint32_t extract(const uint8_t** cursor, uint64_t* position, uint32_t width) {
    if constexpr (sizeof(T) == 1) {
        return pix_extract_and_expand8(cursor, position, width);
    } else {
        return pix_extract_and_expand16(cursor, position, width);
    }
}

// The index of a palette-indexed pixel, at the image's component width.
inline uint64_t palette_index(const uint8_t* at, uint64_t position, uint32_t bits) {
    const unsigned shift = 7 - static_cast<unsigned>(position & 7);
    switch (bits) {
        case 1: return (at[0] >> shift) & 1u;
        case 2: return (at[0] >> (shift - 1)) & 3u;
        case 4: return (at[0] >> (shift - 3)) & 15u;
        case 8: return at[0];
        case 16: {
            uint16_t word;
            std::memcpy(&word, at, sizeof word);
            return word;
        }
        default: return 0;
    }
}

// The pixel at bit offset `offset` of the data.
template <class T>
Components read_pixel(const ImageSource& source, uint64_t offset) {
    Components pixel{};
    // A pixel of no bits (an opacity-only image without its opacity flag) has nothing to read.
    if (source.bits_per_pixel == 0) return pixel;
    const uint8_t* cursor = source.data + (offset >> 3);
    uint64_t position = offset;
    uint32_t width = source.component_bits;
    if (source.indexed) {
        const uint64_t index = palette_index(cursor, position, source.component_bits);
        cursor = source.palette + index * source.palette_entry_bytes;
        position = 0;
        width = source.palette_bits;
    }
    for (uint32_t i = 0; i < source.colours; ++i) pixel.c[i] = extract<T>(&cursor, &position, width);
    if (source.alpha || source.colours == 0) pixel.a = extract<T>(&cursor, &position, width);
    return pixel;
}

// The same for a direct image of 8 or 16 bits a component, read in place.
template <class T>
Components read_direct(const ImageSource& source, uint64_t offset) {
    const uint8_t* at = source.data + (offset >> 3);
    uint32_t v[5];
    const uint32_t n = source.colours + (source.alpha || source.colours == 0 ? 1 : 0);
    if (source.component_bits == 8) {
        for (uint32_t i = 0; i < n; ++i) v[i] = sizeof(T) == 1 ? at[i] : at[i] * 257u;
    } else {
        for (uint32_t i = 0; i < n; ++i) {
            uint16_t word;
            std::memcpy(&word, at + 2 * i, sizeof word);
            v[i] = sizeof(T) == 1 ? word >> 8 : word;
        }
    }
    Components pixel{};
    for (uint32_t i = 0; i < source.colours; ++i) pixel.c[i] = v[i];
    if (n > source.colours) pixel.a = v[source.colours];
    return pixel;
}

// A converted pixel: the layout's colour channels, then its opacity where it has one.
template <Named L>
using Corner = std::array<uint32_t, samples_of(L)>;

// One pixel into layout L. `opacity` is the image opacity at the writer's depth; the general writers scale each
// pixel's opacity component by it here.
template <class T, Named L>
Corner<L> convert_pixel(const ImageSource& source, const Components& p, uint32_t opacity) {
    constexpr uint32_t F = kFull<T>;
    const uint32_t a = source.space == Space::none ? mul<T>(p.a, opacity)
                       : source.alpha              ? mul<T>(p.a, opacity)
                                                   : opacity;
    uint32_t rgb[3] = {0, 0, 0};
    uint32_t cmyk[4] = {0, 0, 0, 0};
    uint32_t tone = 0;  // what a replicated one-channel image writes: ink for CMYK, light for RGB
    switch (source.space) {
        case Space::none: break;
        case Space::grey:
            rgb[0] = rgb[1] = rgb[2] = p.c[0];
            cmyk[3] = F - p.c[0];
            break;
        case Space::k:
            rgb[0] = rgb[1] = rgb[2] = F - p.c[0];
            cmyk[3] = p.c[0];
            break;
        case Space::rgb:
            for (int i = 0; i < 3; ++i) {
                rgb[i] = p.c[i];
                cmyk[i] = F - p.c[i];
            }
            break;
        case Space::cmyk: {
            const uint32_t k = source.colours == 4 ? p.c[3] : 0;
            for (int i = 0; i < 3; ++i) {
                rgb[i] = additive_of<T>(p.c[i], k);
                cmyk[i] = p.c[i];
            }
            cmyk[3] = k;
            break;
        }
    }
    const bool replicated = source.replicate && (source.space == Space::grey || source.space == Space::k);
    if (replicated) {
        tone = cmyk[3];
        cmyk[0] = cmyk[1] = cmyk[2] = tone;
    }
    if constexpr (L == Named::rgb) {
        return {rgb[0], rgb[1], rgb[2]};
    } else if constexpr (L == Named::rgba) {
        return {rgb[0], rgb[1], rgb[2], replicated ? rgb[0] : a};
    } else if constexpr (L == Named::la) {
        const uint32_t l =
            source.space == Space::rgb || source.space == Space::cmyk ? luma<T>(rgb[0], rgb[1], rgb[2]) : rgb[0];
        return {l, a};
    } else if constexpr (L == Named::cmyk) {
        return {cmyk[0], cmyk[1], cmyk[2], cmyk[3]};
    } else {
        static_assert(L == Named::cmyka);
        return {cmyk[0], cmyk[1], cmyk[2], cmyk[3], replicated ? tone : a};
    }
}

}  // namespace velk::output::bilinear

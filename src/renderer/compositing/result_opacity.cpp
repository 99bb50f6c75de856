/*
 * Sets the final opacity of one composited pixel, and under the normal rule its colour too. Two
 * templates do the work, one for the normal rule and one for the special modes, and the exported
 * functions at the end only pick sample width and colour sense for them. The operator colour must
 * already stand in the result, because the normal rule reads it from there and the special rule
 * leaves it in place. No state is kept between calls.
 */
#include "renderer/compositing/result_opacity.h"

#include <cstring>

#include "renderer/compositing/channel_math.h"

namespace velk::compositing {
namespace {

template <class Math>
using Sample = typename Math::Sample;

// The result must not share memory with the source or backdrop: the early branch clears it before
// copying from either. Samples between the colours and the opacity keep what they held, unless
// that branch clears or copies the whole pixel.
template <class Math>
void normal(int32_t words, int32_t channels, bool keep_s, bool keep_b, const void* source_pixel,
            const void* backdrop_pixel, void* result_pixel) {
    constexpr uint32_t kMax = Math::kMax;
    const auto* s = static_cast<const Sample<Math>*>(source_pixel);
    const auto* b = static_cast<const Sample<Math>*>(backdrop_pixel);
    auto* r = static_cast<Sample<Math>*>(result_pixel);
    const uint32_t bytes = static_cast<uint32_t>(words) * 4;
    // The opacity index follows from the pixel size, not from `channels`: one word of 8-bit
    // samples or two words of 16-bit ones both give index 3.
    const uint32_t alpha = bytes / sizeof(Sample<Math>) - 1;
    const uint32_t as = s[alpha], ab = b[alpha];
    // Without overlap the operator colour means nothing, so it is discarded. The one input that
    // has opacity survives if its keep flag is set; when both opacities are 0 the pixel stays
    // cleared.
    if (as == 0 || ab == 0) {
        std::memset(r, 0, bytes);
        if (keep_s && as != 0) {
            std::memcpy(r, s, bytes);
        } else if (keep_b && ab != 0) {
            std::memcpy(r, b, bytes);
        }
        return;
    }
    // Weights of the overlap, the source alone and the backdrop alone. In 8 bits, with opacities
    // 255 and 128 and both flags set, they come to about 128, 127 and 0. A region that is not kept
    // adds neither colour nor opacity.
    const uint32_t f = Math::mul(as, ab);
    const uint32_t g = keep_s ? Math::mul(as, kMax - ab) : 0;
    const uint32_t h = keep_b ? Math::mul(ab, kMax - as) : 0;
    const uint32_t a = f + g + h;
    for (int32_t i = 0; i < channels; ++i) {
        uint32_t v = r[i];
        // With f at kMax and the other weights 0, every step is skipped and the operator colour
        // stays exact.
        if (f != kMax) v = Math::mul(v, f);
        if (g != 0) v += Math::mul(s[i], g);
        if (h != 0) v += Math::mul(b[i], h);
        // The sum is weighted by opacity; dividing by the total turns it back into plain colour.
        if (a != kMax) v = Math::div(a, v);
        r[i] = static_cast<Sample<Math>>(v);
    }
    r[alpha] = static_cast<Sample<Math>>(a);
}

// `Subtractive` matters only to the white test of mode 8 and the sum of mode 11.
template <class Math, bool Subtractive>
void special(int32_t words, int32_t channels, uint32_t mode, const void* source_pixel, const void* backdrop_pixel,
             void* result_pixel) {
    constexpr uint32_t kMax = Math::kMax;
    constexpr uint32_t kWhite = Subtractive ? 0 : kMax;
    const auto* s = static_cast<const Sample<Math>*>(source_pixel);
    const auto* b = static_cast<const Sample<Math>*>(backdrop_pixel);
    auto* r = static_cast<Sample<Math>*>(result_pixel);
    const uint32_t bytes = static_cast<uint32_t>(words) * 4;
    const uint32_t alpha = bytes / sizeof(Sample<Math>) - 1;
    const uint32_t as = s[alpha], ab = b[alpha];
    const uint32_t n = static_cast<uint32_t>(channels);
    uint32_t opacity = 0;
    switch (mode) {
        case 8: {
            bool white = true;
            for (uint32_t i = 0; i < n; ++i) white = white && s[i] == kWhite;
            if (white) {
                std::memcpy(r, b, bytes);
                return;
            }
            opacity = as;
            break;
        }
        // Clamped before narrowing: 200 + 100 in 8 bits gives 255, not 44.
        case 9: opacity = as + ab > kMax ? kMax : as + ab; break;
        case 10: {
            // Equality counts, so a source identical to the backdrop gives full opacity.
            bool any = as >= ab;
            for (uint32_t i = 0; i < n; ++i) any = any || s[i] >= b[i];
            opacity = any ? kMax : 0;
            break;
        }
        case 11: {
            // A subtractive source is first made additive with its black, which in a pixel of three colours or
            // fewer is the opacity sample; with four colours black itself is left out of the sum.
            const uint32_t terms = Subtractive && n == 4 ? 3 : n;
            const uint32_t black = s[3];
            uint64_t sum = 0;
            for (uint32_t i = 0; i < terms; ++i) {
                uint32_t v = s[i];
                // In 8 bits, a sample of 100 with black 50 becomes 105; 200 with black 100 is
                // clamped to 0.
                if (Subtractive) v = kMax - (v + black > kMax ? kMax : v + black);
                sum += Math::mul(v, b[i]);
            }
            opacity = sum > kMax ? kMax : static_cast<uint32_t>(sum);
            break;
        }
        case 12: {
            bool all_near = true;
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t difference = s[i] > b[i] ? s[i] - b[i] : b[i] - s[i];
                // Source opacity serves as the tolerance, strictly: at 10, a difference of 9 is
                // near and 10 is not. One far sample is enough to keep the backdrop's opacity.
                all_near = all_near && difference < as;
            }
            opacity = all_near ? 0 : ab;
            break;
        }
        case 13: opacity = kMax - ab; break;
        // The comparison keeps the unsigned difference from wrapping below 0.
        case 14: opacity = as > ab ? as - ab : 0; break;
        case 15: opacity = kMax; break;
        default: return;
    }
    r[alpha] = static_cast<Sample<Math>>(opacity);
}

}  // namespace
}  // namespace velk::compositing

using velk::compositing::Math16Truncating;
using velk::compositing::Math8;

// Any nonzero keep flag counts as set.
void process_opacity_normal_8_with_sropd(int32_t words, int32_t channels, uint8_t keep_source, uint8_t keep_backdrop,
                                         const void* source, const void* backdrop, void* result) {
    velk::compositing::normal<Math8>(words, channels, keep_source, keep_backdrop, source, backdrop, result);
}
void process_opacity_normal_16_with_sropd(int32_t words, int32_t channels, uint8_t keep_source, uint8_t keep_backdrop,
                                          const void* source, const void* backdrop, void* result) {
    velk::compositing::normal<Math16Truncating>(words, channels, keep_source, keep_backdrop, source, backdrop, result);
}
void process_opacity_special_additive_8(int32_t words, int32_t channels, uint32_t mode, const void* source,
                                        const void* backdrop, void* result) {
    velk::compositing::special<Math8, false>(words, channels, mode, source, backdrop, result);
}
void process_opacity_special_subtractive_8(int32_t words, int32_t channels, uint32_t mode, const void* source,
                                           const void* backdrop, void* result) {
    velk::compositing::special<Math8, true>(words, channels, mode, source, backdrop, result);
}
void process_opacity_special_additive_16(int32_t words, int32_t channels, uint32_t mode, const void* source,
                                         const void* backdrop, void* result) {
    velk::compositing::special<Math16Truncating, false>(words, channels, mode, source, backdrop, result);
}
void process_opacity_special_subtractive_16(int32_t words, int32_t channels, uint32_t mode, const void* source,
                                            const void* backdrop, void* result) {
    velk::compositing::special<Math16Truncating, true>(words, channels, mode, source, backdrop, result);
}

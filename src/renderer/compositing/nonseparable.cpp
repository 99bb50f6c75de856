/*
 * Builds one hue, saturation, color or luminosity blend pixel by editing a working copy of the
 * source or the backdrop. nonseparable_blend picks which input supplies the base colour, the
 * saturation and the luminosity, complements the copy for subtractive colour, runs set_sat for the
 * first two modes and set_lum for all four, then complements back. Saturation has to be set first,
 * because set_sat moves the lowest channel to 0 and so changes the luminosity that set_lum then
 * corrects. Nothing is kept between calls.
 */
#include "renderer/compositing/nonseparable.h"

#include <algorithm>
#include <limits>

namespace velk::compositing {

int32_t luminosity(int64_t r, int64_t g, int64_t b) {
    const double sum = 0.3 * static_cast<double>(r) + 0.59 * static_cast<double>(g) + 0.11 * static_cast<double>(b);
    return static_cast<int32_t>(sum + 0.5);
}

namespace {

template <class Sample>
constexpr int64_t kMax = std::numeric_limits<Sample>::max();

template <class Sample>
void set_lum(Sample* pixel, int32_t lum) {
    // Shifting all three channels by d keeps their differences but can leave the sample range,
    // hence the 64-bit copies. For 8-bit (200, 100, 0) and lum 50, d is -69 and c becomes (131,
    // 31, -69); the lower clip pulls it towards l = 50 and gives (84, 43, 0).
    const int64_t d = lum - luminosity(pixel[0], pixel[1], pixel[2]);
    int64_t c[3] = {pixel[0] + d, pixel[1] + d, pixel[2] + d};
    const int64_t l = luminosity(c[0], c[1], c[2]);
    const int64_t n = std::min({c[0], c[1], c[2]});
    const int64_t x = std::max({c[0], c[1], c[2]});
    // luminosity truncates towards zero, so with a negative n it returns at least n + 1 and the
    // divisor l - n is never zero.
    if (n < 0) {
        // The product is exact before it meets single precision: at 16 bits it passes 2^31.
        for (int64_t& v : c) {
            const float quotient = static_cast<float>(l * (v - l)) / static_cast<float>(l - n);
            v = std::max<int64_t>(0, l + static_cast<int64_t>(quotient));
        }
    }
    // x dates from before the lower clip. A grey pixel lands exactly on lum, so lum must not
    // exceed the sample maximum, or x - l would be zero here.
    if (x > kMax<Sample>) {
        for (int64_t& v : c) {
            const float product = static_cast<float>(v - l) * static_cast<float>(kMax<Sample> - l);
            const float quotient = product / static_cast<float>(x - l);
            v = std::min<int64_t>(kMax<Sample>, l + static_cast<int64_t>(quotient));
        }
    }
    for (int i = 0; i < 3; ++i) pixel[i] = static_cast<Sample>(c[i]);
}

template <class Sample>
void set_sat(Sample* pixel, int32_t sat) {
    int hi = pixel[0] < pixel[1] ? 1 : 0;
    if (pixel[2] > pixel[hi]) hi = 2;
    int lo = pixel[0] > pixel[1] ? 1 : 0;
    if (pixel[2] < pixel[lo]) lo = 2;
    int mid;
    // The strict comparisons let hi and lo meet only when all three samples are equal; any
    // distinct indices then do, as the pixel becomes black.
    if (hi == lo) {
        hi = 2, mid = 1, lo = 0;
    } else {
        mid = 3 - hi - lo;
    }
    if (pixel[hi] > pixel[lo]) {
        const int64_t range = pixel[hi] - pixel[lo];
        // The middle sample is scaled while both ends still hold their old values: (200, 100, 50)
        // with sat 60 gives 50 * 60 / 150 = 20, so (60, 20, 0).
        pixel[mid] = static_cast<Sample>((int64_t{pixel[mid]} - pixel[lo]) * sat / range);
        pixel[hi] = static_cast<Sample>(sat);
    } else {
        pixel[hi] = pixel[mid] = 0;
    }
    pixel[lo] = 0;
}

template <class Sample>
int32_t saturation_of(const Sample* p) {
    return static_cast<int32_t>(std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}));
}

template <class Sample>
int32_t luminosity_of(const Sample* p) {
    return luminosity(p[0], p[1], p[2]);
}

}  // namespace

void set_lum8(uint8_t* pixel, int32_t lum) {
    set_lum(pixel, lum);
}
void set_lum16(uint16_t* pixel, int32_t lum) {
    set_lum(pixel, lum);
}
void set_sat8(uint8_t* pixel, int32_t sat) {
    set_sat(pixel, sat);
}
void set_sat16(uint16_t* pixel, int32_t sat) {
    set_sat(pixel, sat);
}

template <class Sample>
bool nonseparable_blend(uint32_t mode, bool subtractive, uint32_t colour_channels, const Sample* source,
                        const Sample* backdrop, Sample* out) {
    if (mode > kLuminosity) return false;
    // Copying both inputs first lets out be the same pixel as either of them.
    Sample cs[4] = {source[0], source[1], source[2], source[3]};
    Sample cb[4] = {backdrop[0], backdrop[1], backdrop[2], backdrop[3]};
    if (colour_channels == 1) cs[1] = cs[2] = cs[0], cb[1] = cb[2] = cb[0];

    const Sample* base = (mode == kHue || mode == kColor) ? cs : cb;
    const Sample* lum_giver = mode == kLuminosity ? cs : cb;
    const Sample* sat_giver = mode == kHue ? cb : cs;
    const Sample mask = subtractive ? static_cast<Sample>(kMax<Sample>) : 0;

    Sample work[4];
    for (int i = 0; i < 4; ++i) work[i] = static_cast<Sample>(base[i] ^ mask);
    // The saturation comes from uncomplemented samples even in a subtractive blend, since
    // complementing leaves max - min unchanged.
    if (mode == kHue || mode == kSaturation) set_sat(work, saturation_of(sat_giver));
    // Subtractive colour takes max - Lum of the stored samples, not the luminosity of their complements.
    const int32_t lum = luminosity_of(lum_giver);
    set_lum(work, subtractive ? static_cast<int32_t>(kMax<Sample>) - lum : lum);
    for (int i = 0; i < 4; ++i) work[i] = static_cast<Sample>(work[i] ^ mask);
    if (subtractive) work[3] = lum_giver == cs ? cs[3] : cb[3];

    if (colour_channels == 1) {
        out[0] = work[0];
    } else {
        for (int i = 0; i < 4; ++i) out[i] = work[i];
    }
    return true;
}

template bool nonseparable_blend<uint8_t>(uint32_t, bool, uint32_t, const uint8_t*, const uint8_t*, uint8_t*);
template bool nonseparable_blend<uint16_t>(uint32_t, bool, uint32_t, const uint16_t*, const uint16_t*, uint16_t*);

}  // namespace velk::compositing

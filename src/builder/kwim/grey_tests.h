// Whether a run of pixels is neutral grey within a tolerance, and whether its opacity is constant. Additive pixels
// (RGB, opacity last) are grey when no two of R, G and B differ by more than the tolerance; subtractive ones (CMYK,
// opacity last) when C, M and Y are each within it, whatever K. Integer samples take a tolerance in channel units,
// truncated; float samples take the fraction itself.
#pragma once

#include <revorav/colour.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace velk::grey {

template <class Sample>
using Tolerance = std::conditional_t<std::is_floating_point_v<Sample>, float, uint32_t>;

template <class Sample>
Sample load(const uint8_t* at) {
    Sample value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <class Sample>
auto difference(Sample a, Sample b) {
    if constexpr (std::is_floating_point_v<Sample>) {
        return std::abs(a - b);
    } else {
        return a > b ? uint32_t{a} - b : uint32_t{b} - a;
    }
}

template <GBC_Model Model, class Sample>
bool pixel_is_grey(const Sample* s, Tolerance<Sample> tolerance) {
    if constexpr (Model == GBC_MODEL_ADDITIVE) {
        return difference(s[0], s[1]) <= tolerance && difference(s[0], s[2]) <= tolerance &&
               difference(s[1], s[2]) <= tolerance;
    } else {
        return s[0] <= tolerance && s[1] <= tolerance && s[2] <= tolerance;
    }
}

// `constant_opacity` is written only when the pixels carry opacity. The walk stops once neither answer can change.
template <class Sample, GBC_Model Model, bool Opacity>
void buffer_is_grey(const uint8_t* buffer, size_t bytes, Tolerance<Sample> tolerance, bool* grey,
                    bool* constant_opacity) {
    constexpr size_t kSamples = (Model == GBC_MODEL_ADDITIVE ? 3 : 4) + Opacity;
    constexpr size_t kPixelBytes = kSamples * sizeof(Sample);
    bool is_grey = true, constant = true;
    Sample previous_opacity{};
    for (size_t at = 0; at + kPixelBytes <= bytes && (is_grey || (Opacity && constant)); at += kPixelBytes) {
        Sample pixel[kSamples];
        for (size_t i = 0; i < kSamples; ++i) pixel[i] = load<Sample>(buffer + at + i * sizeof(Sample));
        if (is_grey && !pixel_is_grey<Model>(pixel, tolerance)) is_grey = false;
        if constexpr (Opacity) {
            if (at > 0 && pixel[kSamples - 1] != previous_opacity) constant = false;
            previous_opacity = pixel[kSamples - 1];
        }
    }
    *grey = is_grey;
    if (Opacity && constant_opacity) *constant_opacity = constant;
}

// Sub-byte samples of 1, 2 or 4 bits, packed from the most significant bit. RGB rows are padded to whole bytes;
// CMYK pixels run on as one bit stream.
void rgb_sub_byte_is_grey(const uint8_t* buffer, size_t bytes, uint32_t tolerance, size_t row_bytes, uint32_t bits,
                          bool* grey);
void cmyk_sub_byte_is_grey(const uint8_t* buffer, size_t bytes, uint32_t tolerance, uint32_t bits, bool* grey);

}  // namespace velk::grey

// The members by name, as the image module's dispatcher picks them: colour model, depth and opacity. Those with
// opacity also say whether it is constant.
inline constexpr auto* kwim_oil_buf_is_gray_rgb_8 = &velk::grey::buffer_is_grey<uint8_t, GBC_MODEL_ADDITIVE, false>;
inline constexpr auto* kwim_oil_buf_is_gray_rgb_16 = &velk::grey::buffer_is_grey<uint16_t, GBC_MODEL_ADDITIVE, false>;
inline constexpr auto* kwim_oil_buf_is_gray_rgb_32 = &velk::grey::buffer_is_grey<float, GBC_MODEL_ADDITIVE, false>;
inline constexpr auto* kwim_oil_buf_is_gray_alpha_rgba_8 =
    &velk::grey::buffer_is_grey<uint8_t, GBC_MODEL_ADDITIVE, true>;
inline constexpr auto* kwim_oil_buf_is_gray_alpha_rgba_16 =
    &velk::grey::buffer_is_grey<uint16_t, GBC_MODEL_ADDITIVE, true>;
inline constexpr auto* kwim_oil_buf_is_gray_alpha_rgba_32 =
    &velk::grey::buffer_is_grey<float, GBC_MODEL_ADDITIVE, true>;
inline constexpr auto* kwim_oil_buf_is_gray_cmyk_8 = &velk::grey::buffer_is_grey<uint8_t, GBC_MODEL_SUBTRACTIVE, false>;
inline constexpr auto* kwim_oil_buf_is_gray_cmyk_16 =
    &velk::grey::buffer_is_grey<uint16_t, GBC_MODEL_SUBTRACTIVE, false>;
inline constexpr auto* kwim_oil_buf_is_gray_cmyk_32 = &velk::grey::buffer_is_grey<float, GBC_MODEL_SUBTRACTIVE, false>;
inline constexpr auto* kwim_oil_buf_is_gray_alpha_cmyka_8 =
    &velk::grey::buffer_is_grey<uint8_t, GBC_MODEL_SUBTRACTIVE, true>;
inline constexpr auto* kwim_oil_buf_is_gray_alpha_cmyka_16 =
    &velk::grey::buffer_is_grey<uint16_t, GBC_MODEL_SUBTRACTIVE, true>;
inline constexpr auto* kwim_oil_buf_is_gray_alpha_cmyka_32 =
    &velk::grey::buffer_is_grey<float, GBC_MODEL_SUBTRACTIVE, true>;
inline constexpr auto* kwim_oil_buf_is_gray_rgb_sub_byte = &velk::grey::rgb_sub_byte_is_grey;
inline constexpr auto* kwim_oil_buf_is_gray_cmyk_sub_byte = &velk::grey::cmyk_sub_byte_is_grey;

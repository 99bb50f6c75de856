// Format codes: the index of a pixel format in every table of pixel routines (SO_format_code gives the rule), and
// the way back from a code to the format it stands for.
#pragma once

#include <vym_velk/renderer.h>

#include <cstdint>

constexpr uint16_t SOUT_FormatCode(const SO_PixelFormat& format) {
    return SO_format_code(format);
}

// A code's place within its depth class: its layout whatever the depth.
enum SOUT_Layout : uint16_t {
    SOUT_LAYOUT_ALPHA = 1,  // opacity only
    SOUT_LAYOUT_L = 2,      // grey
    SOUT_LAYOUT_LA = 3,
    SOUT_LAYOUT_RGB = 6,
    SOUT_LAYOUT_RGBA = 7,
    SOUT_LAYOUT_D = 18,  // density: one subtractive channel
    SOUT_LAYOUT_CMYK = 24,
    SOUT_LAYOUT_CMYKA = 25,
};

inline constexpr uint16_t kCodesPerDepthClass = 32;
inline constexpr uint16_t kSubtractiveCode = 16;
inline constexpr uint32_t kMostCodedChannels = 7;  // more share the codes of seven

constexpr int32_t SOUT_depth_class_of(uint16_t code) {
    return code / kCodesPerDepthClass;
}
constexpr uint16_t SOUT_layout_of(uint16_t code) {
    return code % kCodesPerDepthClass;
}
constexpr uint16_t SOUT_code_of(int32_t depth_class, uint16_t layout) {
    return static_cast<uint16_t>(depth_class * kCodesPerDepthClass + layout);
}

constexpr uint32_t SOUT_bits_of_depth_class(int32_t depth_class) {
    constexpr uint32_t kBits[SO_DEPTH_CLASS_COUNT] = {8, 1, 2, 4, 16};
    return depth_class >= 0 && depth_class < SO_DEPTH_CLASS_COUNT ? kBits[depth_class] : 8;
}

// Seven or more channels come back as seven, and an other model as additive.
constexpr SO_PixelFormat SOUT_format_of_code(uint16_t code) {
    SO_PixelFormat format{};
    format.bits = SOUT_bits_of_depth_class(SOUT_depth_class_of(code));
    format.opacity = code & 1;
    format.channels = (code >> 1) & 7;
    format.model = code & kSubtractiveCode ? GBC_MODEL_SUBTRACTIVE : GBC_MODEL_ADDITIVE;
    return format;
}

namespace format_code_detail {
constexpr uint16_t code(uint32_t bits, uint32_t model, uint32_t channels, bool opacity) {
    SO_PixelFormat format{};
    format.bits = bits;
    format.opacity = opacity;
    format.channels = channels;
    format.model = model;
    return SOUT_FormatCode(format);
}
}  // namespace format_code_detail

// The codes that the routine tables are laid out by.
static_assert(format_code_detail::code(8, GBC_MODEL_ADDITIVE, 0, true) == SOUT_LAYOUT_ALPHA);
static_assert(format_code_detail::code(8, GBC_MODEL_ADDITIVE, 1, false) == SOUT_LAYOUT_L);
static_assert(format_code_detail::code(8, GBC_MODEL_ADDITIVE, 1, true) == SOUT_LAYOUT_LA);
static_assert(format_code_detail::code(8, GBC_MODEL_ADDITIVE, 3, false) == SOUT_LAYOUT_RGB);
static_assert(format_code_detail::code(8, GBC_MODEL_ADDITIVE, 3, true) == SOUT_LAYOUT_RGBA);
static_assert(format_code_detail::code(8, GBC_MODEL_SUBTRACTIVE, 1, false) == SOUT_LAYOUT_D);
static_assert(format_code_detail::code(8, GBC_MODEL_SUBTRACTIVE, 4, false) == SOUT_LAYOUT_CMYK);
static_assert(format_code_detail::code(8, GBC_MODEL_SUBTRACTIVE, 4, true) == SOUT_LAYOUT_CMYKA);
static_assert(format_code_detail::code(16, GBC_MODEL_SUBTRACTIVE, 4, true) == 128 + SOUT_LAYOUT_CMYKA);
static_assert(format_code_detail::code(16, GBC_MODEL_SUBTRACTIVE, 13, true) == SO_FORMAT_CODE_COUNT - 1);

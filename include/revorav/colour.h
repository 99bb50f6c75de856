// Colour values (GBC), pixel formats, and the device colour spaces (GNC).
#pragma once

#include <revorav/api.h>

enum { GBC_MAX_CHANNELS = 13, GBC_MAX_FLOAT_CHANNELS = 6 };  // without opacity

// A colour of 1 to 16 bits a channel. Unused slots are 0, because colours are hashed. With 32 bits the same storage
// holds floats from 0 to 1 (GBC_color_from_floats): the opacity where `opacity` starts, then the values, unaligned.
// Scale such a colour before reading its fields.
typedef struct GBC_Color {
    uint16_t channels;  // opacity included
    uint8_t bits;
    bool has_opacity;
    uint16_t opacity;
    uint16_t values[GBC_MAX_CHANNELS];
} GBC_Color;

enum GBC_Model {
    GBC_MODEL_ADDITIVE = 0,     // white is the maximum
    GBC_MODEL_SUBTRACTIVE = 1,  // white is 0
    GBC_MODEL_OTHER = 2,
};

typedef struct GBC_PixelFormat {
    uint32_t bits;  // a channel: 1, 2, 4, 8 or 16
    bool opacity;   // follows the colour channels
    bool premultiplied;
    uint32_t channels;  // without opacity
    uint32_t model;     // GBC_Model
} GBC_PixelFormat;

static inline uint32_t GBC_color_channels(const GBC_Color* colour) {
    return colour->has_opacity && colour->channels ? colour->channels - 1u : colour->channels;
}

// `opacity` may be null. `count` is at most GBC_MAX_FLOAT_CHANNELS.
REVORAV_API GBC_Color GBC_color_from_floats(const float* values, uint32_t count, const float* opacity);
// Whether the depth and the channel count are ones that the record can hold. The calls below rely on it.
REVORAV_API bool GBC_color_is_valid(const GBC_Color* colour);
// Copies the slots in use and zeroes the others. Does nothing when either is NULL.
REVORAV_API void GBC_color_copy(GBC_Color* destination, const GBC_Color* source);
// The bytes of the record that hold its depth, channels and values: what a copy must carry. 0 for NULL.
REVORAV_API size_t GBC_color_bytes_occupied(const GBC_Color* colour);
// To 1 to 16 bits, in place: widens by bit replication and narrows by shifting. Does nothing for NULL.
REVORAV_API void GBC_color_scale_bit_depth(GBC_Color* colour, uint32_t bits);
// A colour without an opacity channel is opaque. False for NULL.
REVORAV_API bool GBC_color_is_opaque(const GBC_Color* colour);
// Whether every colour channel is 0, or at full scale (and, for the last, the opacity too). False for NULL.
REVORAV_API bool GBC_color_chans_all_zero(const GBC_Color* colour);
REVORAV_API bool GBC_color_chans_all_one(const GBC_Color* colour);
REVORAV_API bool GBC_color_chans_all_one_incl_alpha(const GBC_Color* colour);
// The rounded mean of colours of one depth and channel count. `average` may be one of them. Does nothing when
// `average`, `colours` or any of the colours is NULL.
REVORAV_API void GBC_color_average(GBC_Color* average, const GBC_Color* const* colours, uint32_t count);
// The largest difference in any channel, opacity included, as a fraction of full scale; 1 for colours of different
// channel counts or a NULL one.
REVORAV_API float GBC_color_max_difference_flt(const GBC_Color* a, const GBC_Color* b);

// Constant tables, indexed as arrays. gbc_alpha_div_8 has 256 * 256 entries, the other two 65536.
// [a * 256 + v] = min(255, (v * 255 + a / 2) / a). Row 0 is 0 for v = 0, else 255.
REVORAV_API const uint8_t* const gbc_alpha_div_8;
// The upper 32 and the lower 16 bits of ceil(65535 * 2^32 / a). Entry 0, a reciprocal of nothing, is 0 in both, so a
// stray quotient by it is 0 rather than a product that wrapped.
REVORAV_API const uint32_t* const gbc_inverse;
// The lower 16 bits of the same reciprocals.
REVORAV_API const uint16_t* const gbc_inverse_frac;

enum GNC_Space { GNC_RGB = 0, GNC_BGR = 1, GNC_GREY = 2, GNC_CMYK = 3, GNC_YMCK = 4, GNC_K = 5, GNC_OTHER = 6 };

enum GNC_DepthIndex { GNC_DEPTH_1, GNC_DEPTH_2, GNC_DEPTH_4, GNC_DEPTH_8, GNC_DEPTH_16, GNC_DEPTH_32, GNC_DEPTH_COUNT };
// The bits of each depth index: 1, 2, 4, 8, 16 and 32.
REVORAV_API const uint8_t gnc_depth_value_from_index[GNC_DEPTH_COUNT];
// GNC_DEPTH_COUNT for a bit count that is not a depth.
REVORAV_API const uint8_t gnc_depth_index_from_value[33];

// Only GNC_GREY to GNC_RGB; false for any other pair.
REVORAV_API bool GNC_convert_color(const GBC_Color* source, GBC_Color* destination, uint32_t from, uint32_t to,
                                   bool has_opacity, uint32_t bits);
// `tolerance` is in 16-bit units. RGB: no two channels differ by more; CMYK: C, M and Y are within it. A colour of a
// one-channel space is grey; of GNC_OTHER never.
REVORAV_API bool GNC_is_color_gray(const GBC_Color* colour, uint32_t space, uint16_t tolerance);
// Exactly black: all zeros in an additive space, K alone and full in a subtractive one.
REVORAV_API bool GNC_is_color_black(const GBC_Color* colour, uint32_t space);

/*
 * Builds, checks, copies, rescales, averages, compares and classifies colours held in one 32-byte
 * record, whose bits field selects integer channels of 1 to 16 bits or, at 32, floats laid over
 * the same bytes. The exact tests for opaque, zero, one, grey and black first turn the record into
 * integer levels, while the difference and the float output of the grey conversion work on
 * fractions of full scale. Functions that produce a colour build it in a zeroed local and assign
 * it last, so the output may be the input and unused bytes stay zero.
 */
#include <revorav/colour.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "revorav/support/numeric.h"

namespace {

using revorav::full_scale;
using revorav::load;
using revorav::rescale_sample;
using revorav::store;

static_assert(sizeof(GBC_Color) == 32, "a colour is hashed and spooled as 32 bytes");

constexpr uint32_t kFloatBits = 32;
// The float form: the opacity, then the values, from where the 16-bit opacity starts.
constexpr size_t kFloatStart = offsetof(GBC_Color, opacity);
// The last float slot ends exactly at the end of the record, so a slot index up to
// GBC_MAX_FLOAT_CHANNELS stays inside it.
static_assert(kFloatStart + sizeof(float) * (1 + GBC_MAX_FLOAT_CHANNELS) == sizeof(GBC_Color));

bool is_integer_depth(uint32_t bits) {
    return bits >= 1 && bits <= 16;
}

// The colour channels, never more than the record holds at its depth.
uint32_t colour_count(const GBC_Color& colour) {
    // The record's own channel count may exceed its room; the loops below rely on this limit to
    // stay inside the arrays.
    const uint32_t room = colour.bits == kFloatBits ? GBC_MAX_FLOAT_CHANNELS : GBC_MAX_CHANNELS;
    return std::min(GBC_color_channels(&colour), room);
}

// Slot 0 is the opacity, slot i + 1 value i.
float float_slot(const GBC_Color& colour, uint32_t slot) {
    // The bytes are declared as 16-bit members, so the float is loaded from raw bytes rather than
    // through a float pointer.
    return load<float>(reinterpret_cast<const unsigned char*>(&colour) + kFloatStart + slot * sizeof(float));
}

void set_float_slot(GBC_Color& colour, uint32_t slot, float value) {
    store(reinterpret_cast<unsigned char*>(&colour) + kFloatStart + slot * sizeof(float), value);
}

// Clamped to 0..1; NaN is 0.
uint32_t quantise(float fraction, uint32_t bits) {
    const double clamped = fraction > 0 ? std::min(static_cast<double>(fraction), 1.0) : 0.0;
    // Adding a half before truncation rounds to nearest: with a full scale of 255, 0.5 becomes
    // 127.5 + 0.5 = 128.
    return static_cast<uint32_t>(clamped * full_scale(bits) + 0.5);
}

// A colour's channels as integers at its depth; the float form reads as 16 bits, its depth on intake.
struct Levels {
    uint32_t count;
    uint32_t max;
    uint32_t opacity;  // max when the colour has no opacity channel
    uint32_t values[GBC_MAX_CHANNELS];
};

Levels levels_of(const GBC_Color& colour) {
    Levels levels{};
    levels.count = colour_count(colour);
    if (colour.bits == kFloatBits) {
        levels.max = full_scale(16);
        levels.opacity = colour.has_opacity ? quantise(float_slot(colour, 0), 16) : levels.max;
        for (uint32_t i = 0; i < levels.count; ++i) levels.values[i] = quantise(float_slot(colour, i + 1), 16);
    } else {
        // A depth that is neither 1 to 16 nor 32 is read as 16 bits, so there is a full scale to
        // compare with even for an invalid record.
        levels.max = is_integer_depth(colour.bits) ? full_scale(colour.bits) : full_scale(16);
        levels.opacity = colour.has_opacity ? colour.opacity : levels.max;
        for (uint32_t i = 0; i < levels.count; ++i) levels.values[i] = colour.values[i];
    }
    return levels;
}

// The channel as a fraction of full scale; slot 0 is the opacity, 1 without an opacity channel.
double fraction_of(const GBC_Color& colour, uint32_t slot) {
    if (slot == 0 && !colour.has_opacity) return 1.0;
    if (colour.bits == kFloatBits) {
        const float value = float_slot(colour, slot);
        return value > 0 ? std::min(static_cast<double>(value), 1.0) : 0.0;
    }
    const uint32_t max = is_integer_depth(colour.bits) ? full_scale(colour.bits) : full_scale(16);
    return static_cast<double>(slot == 0 ? colour.opacity : colour.values[slot - 1]) / max;
}

// The same colour at 16 bits, for tests that are stated at 16 bits.
GBC_Color at_16_bits(const GBC_Color& colour) {
    GBC_Color copy;
    GBC_color_copy(&copy, &colour);
    GBC_color_scale_bit_depth(&copy, 16);
    return copy;
}

// True for a colour without colour channels, as there is no value to differ.
bool all_values_are(const Levels& levels, uint32_t value) {
    return std::all_of(levels.values, levels.values + levels.count, [value](uint32_t v) { return v == value; });
}

// Unsigned operands: the smaller is taken from the larger because a negative result would wrap.
uint32_t difference(uint32_t a, uint32_t b) {
    return a > b ? a - b : b - a;
}

}  // namespace

GBC_Color GBC_color_from_floats(const float* values, uint32_t count, const float* opacity) {
    // A null array counts as no values, and values beyond the record's room are dropped.
    count = values ? std::min<uint32_t>(count, GBC_MAX_FLOAT_CHANNELS) : 0;
    GBC_Color colour{};
    colour.bits = kFloatBits;
    colour.has_opacity = opacity != nullptr;
    // The stored count includes the opacity: three values with an opacity give 4.
    colour.channels = static_cast<uint16_t>(count + colour.has_opacity);
    if (opacity) set_float_slot(colour, 0, *opacity);
    for (uint32_t i = 0; i < count; ++i) set_float_slot(colour, i + 1, values[i]);
    return colour;
}

bool GBC_color_is_valid(const GBC_Color* colour) {
    if (!colour) return false;
    // Takes the unlimited count, since colour_count would cut an excessive one down and hide it.
    const uint32_t count = GBC_color_channels(colour);
    if (count < 1) return false;
    if (colour->bits == kFloatBits) return count <= GBC_MAX_FLOAT_CHANNELS;
    return is_integer_depth(colour->bits) && count <= GBC_MAX_CHANNELS;
}

size_t GBC_color_bytes_occupied(const GBC_Color* colour) {
    if (!colour) return 0;
    const uint32_t count = colour_count(*colour);
    // The opacity slot is counted even when the colour has no opacity, because the values start
    // after it either way.
    if (colour->bits == kFloatBits) return kFloatStart + sizeof(float) * (1 + count);
    return offsetof(GBC_Color, values) + sizeof(uint16_t) * count;
}

void GBC_color_copy(GBC_Color* destination, const GBC_Color* source) {
    if (!destination || !source) return;
    // Bytes past the occupied part are zeroed, not copied, so leftovers in the source cannot make
    // equal colours hash differently.
    GBC_Color copy{};
    std::memcpy(&copy, source, GBC_color_bytes_occupied(source));
    *destination = copy;
}

void GBC_color_scale_bit_depth(GBC_Color* colour, uint32_t bits) {
    // Only integer depths can be the target; a request for the float form leaves the colour as it
    // is.
    if (!colour || !is_integer_depth(bits) || colour->bits == bits) return;
    const uint32_t count = colour_count(*colour);
    // The result needs its own record: 16-bit values written in place would overwrite floats that
    // are still to be read.
    GBC_Color scaled{};
    scaled.channels = colour->channels;
    scaled.bits = static_cast<uint8_t>(bits);
    scaled.has_opacity = colour->has_opacity;
    if (colour->bits == kFloatBits) {
        scaled.opacity = static_cast<uint16_t>(quantise(float_slot(*colour, 0), bits));
        for (uint32_t i = 0; i < count; ++i) {
            scaled.values[i] = static_cast<uint16_t>(quantise(float_slot(*colour, i + 1), bits));
        }
    } else if (is_integer_depth(colour->bits)) {
        scaled.opacity = static_cast<uint16_t>(rescale_sample(colour->opacity, colour->bits, bits));
        for (uint32_t i = 0; i < count; ++i) {
            scaled.values[i] = static_cast<uint16_t>(rescale_sample(colour->values[i], colour->bits, bits));
        }
    } else {
        return;
    }
    *colour = scaled;
}

// A colour without an opacity channel is opaque. A float opacity is judged after rounding to 16
// bits, so 0.999995 (65534.67 of 65535) counts as opaque.
bool GBC_color_is_opaque(const GBC_Color* colour) {
    if (!colour) return false;
    const Levels levels = levels_of(*colour);
    return levels.opacity == levels.max;
}

// Ignores the opacity. A float value under half a 16-bit step, such as 0.000005, rounds to 0 and
// passes.
bool GBC_color_chans_all_zero(const GBC_Color* colour) {
    if (!colour) return false;
    return all_values_are(levels_of(*colour), 0);
}

bool GBC_color_chans_all_one(const GBC_Color* colour) {
    if (!colour) return false;
    const Levels levels = levels_of(*colour);
    return all_values_are(levels, levels.max);
}

bool GBC_color_chans_all_one_incl_alpha(const GBC_Color* colour) {
    if (!colour) return false;
    const Levels levels = levels_of(*colour);
    return all_values_are(levels, levels.max) && levels.opacity == levels.max;
}

// The first colour sets the depth, channel count and opacity flag, and the others are read in that
// same layout, so callers must pass colours of one form. With no colours, or a null among them,
// the average is left untouched.
void GBC_color_average(GBC_Color* average, const GBC_Color* const* colours, uint32_t count) {
    if (count == 0 || !average || !colours) return;
    for (uint32_t k = 0; k < count; ++k)
        if (!colours[k]) return;
    const GBC_Color& first = *colours[0];
    const uint32_t channels = colour_count(first);
    GBC_Color mean{};
    mean.channels = first.channels;
    mean.bits = first.bits;
    mean.has_opacity = first.has_opacity;
    if (first.bits == kFloatBits) {
        // Slot 0 is the opacity, so the loop runs up to and including the channel count.
        for (uint32_t slot = 0; slot <= channels; ++slot) {
            double sum = 0;
            for (uint32_t k = 0; k < count; ++k) sum += float_slot(*colours[k], slot);
            set_float_slot(mean, slot, static_cast<float>(sum / count));
        }
    } else {
        const auto rounded_mean = [&](auto field) {
            // Starting from half the count rounds the mean to nearest: 10 and 11 give (1 + 21) / 2
            // = 11. The 64-bit sum cannot overflow, even with 2^32 - 1 samples of 65535.
            uint64_t sum = count / 2;
            for (uint32_t k = 0; k < count; ++k) sum += field(*colours[k]);
            return static_cast<uint16_t>(sum / count);
        };
        mean.opacity = rounded_mean([](const GBC_Color& c) { return c.opacity; });
        for (uint32_t i = 0; i < channels; ++i) {
            mean.values[i] = rounded_mean([i](const GBC_Color& c) { return c.values[i]; });
        }
    }
    *average = mean;
}

// Returns the largest channel difference, opacity included, as a fraction of full scale, so
// colours of different depths can be compared. A null or a different number of colour channels
// gives the greatest distance, 1. A missing opacity counts as 1, so against an opacity of 0.5 it
// differs by 0.5.
float GBC_color_max_difference_flt(const GBC_Color* a, const GBC_Color* b) {
    if (!a || !b) return 1.0f;
    const uint32_t count = colour_count(*a);
    if (count != colour_count(*b)) return 1.0f;
    double largest = 0;
    for (uint32_t slot = 0; slot <= count; ++slot) {
        largest = std::max(largest, std::abs(fraction_of(*a, slot) - fraction_of(*b, slot)));
    }
    return static_cast<float>(largest);
}

// Handles grey to RGB alone, by repeating the grey value three times; any other pair of spaces, an
// invalid source or an unsupported depth returns false and leaves the destination alone.
bool GNC_convert_color(const GBC_Color* source, GBC_Color* destination, uint32_t from, uint32_t to, bool has_opacity,
                       uint32_t bits) {
    if (!destination || from != GNC_GREY || to != GNC_RGB || !GBC_color_is_valid(source)) return false;
    if (!is_integer_depth(bits) && bits != kFloatBits) return false;
    GBC_Color rgb{};
    rgb.channels = static_cast<uint16_t>(3 + has_opacity);
    rgb.bits = static_cast<uint8_t>(bits);
    rgb.has_opacity = has_opacity;
    if (bits == kFloatBits) {
        if (has_opacity) set_float_slot(rgb, 0, static_cast<float>(fraction_of(*source, 0)));
        for (uint32_t slot = 1; slot <= 3; ++slot)
            set_float_slot(rgb, slot, static_cast<float>(fraction_of(*source, 1)));
    } else {
        GBC_Color grey;
        GBC_color_copy(&grey, source);
        GBC_color_scale_bit_depth(&grey, bits);
        // A source without opacity becomes fully opaque here, as its own field need not hold full
        // scale. The float branch gets the same from fraction_of.
        if (has_opacity) rgb.opacity = source->has_opacity ? grey.opacity : static_cast<uint16_t>(full_scale(bits));
        std::fill_n(rgb.values, 3, grey.values[0]);
    }
    *destination = rgb;
    return true;
}

// The tolerance is in 16-bit steps whatever the colour's depth: neighbouring 8-bit levels lie
// 65535 / 255 = 257 steps apart, so a smaller tolerance demands equal 8-bit channels.
bool GNC_is_color_gray(const GBC_Color* colour, uint32_t space, uint16_t tolerance) {
    if (!GBC_color_is_valid(colour)) return false;
    const Levels levels = levels_of(at_16_bits(*colour));
    const uint32_t* v = levels.values;
    switch (space) {
        case GNC_RGB:
        case GNC_BGR:
            // All three pairs are needed: with a tolerance of 10, the values 100, 110 and 90 pass
            // both tests against the first but differ by 20 between the last two.
            return levels.count >= 3 && difference(v[0], v[1]) <= tolerance && difference(v[0], v[2]) <= tolerance &&
                   difference(v[1], v[2]) <= tolerance;
        case GNC_CMYK:
        case GNC_YMCK:  // K is not tested: C, M and Y are the first three either way
            // Equal amounts of C, M and Y do not count as grey; each must itself be within the
            // tolerance of zero.
            return levels.count >= 4 && v[0] <= tolerance && v[1] <= tolerance && v[2] <= tolerance;
        case GNC_GREY:
        case GNC_K: return true;
        default: return false;
    }
}

// Exact at the colour's own depth, with floats rounded to 16 bits; the opacity plays no part.
bool GNC_is_color_black(const GBC_Color* colour, uint32_t space) {
    if (!GBC_color_is_valid(colour)) return false;
    Levels levels = levels_of(*colour);
    switch (space) {
        case GNC_RGB:
        case GNC_BGR:
        case GNC_GREY: return all_values_are(levels, 0);
        case GNC_CMYK:
        case GNC_YMCK:
            // Full K with no other ink is required, so K is cleared in the local levels once
            // checked and the zero test then covers the remaining channels. Full ink in all four
            // channels is therefore not black here.
            if (levels.count < 4 || levels.values[3] != levels.max) return false;
            levels.values[3] = 0;
            return all_values_are(levels, 0);
        case GNC_K:
            // K counts ink, so black is full scale here but 0 in GNC_GREY. The validity check
            // guarantees that the first value exists.
            if (levels.values[0] != levels.max) return false;
            levels.values[0] = 0;
            return all_values_are(levels, 0);
        default: return false;
    }
}

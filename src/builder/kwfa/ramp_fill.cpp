// Ramps: a blend between two colours at two points, or three at three, as one affine colour function of device x and
// y. What one affine function cannot express goes on: two-colour blends that do not extend their end segments to the
// multi-stop blend, thin triangles to divisions along their longest side, coincident points and colours to flat fills.
#include "builder/kwfa/fill_internal.h"
#include "builder/kwfa/hardware_ramp.h"
#include "display_list/errors.h"
#include "revorav/support/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using velk::Error;
using velk::ErrorClass;
using velk::fail;
using namespace velk::fills;

// Two errors share this text and differ in code: this one reports a blend transform that does not
// decompose, kNonInvertibleInverse one that add_perpendicular_point cannot invert.
constexpr Error kNonInvertible{ErrorClass::invalid, 12601287, "KWFA: Blend transform is non-invertible."};
constexpr Error kCannotConvert{ErrorClass::component, 12601350, "KWFA: Could not convert the color."};
constexpr Error kNonInvertibleInverse{ErrorClass::invalid, 12601435, "KWFA: Blend transform is non-invertible."};
constexpr Error kCannotBreakUp{ErrorClass::no_memory, 12601665, "KWFA: Cannot allocate memory to break up ramp."};
constexpr Error kNoRampHeap{ErrorClass::no_memory, 12602084, "KWFA: Cannot allocate heap memory for ramp fill."};
constexpr Error kTooManyChannels{ErrorClass::unsupported, 12602090, "KWFA: Ramp color has too many channels."};
constexpr Error kNoRampSlots{ErrorClass::no_memory, 12601906, "KWFA: Cannot allocate fill table slots for ramp fill."};
constexpr Error kTooManyHardwareChannels{ErrorClass::unsupported, 12601912,
                                         "KWFA: Ramp color has more channels than the hardware takes."};

// The rounding modes are what is left of `rounding` once kRoundingEightBit is masked off. Nearest
// has to stay 0, because three-point ramps select it by clearing the mode bits.
constexpr uint32_t kRoundNearest = 0;
constexpr uint32_t kRoundTowardsStart = 2;
constexpr double kThinTriangle = 2.0;
constexpr double kPerpendicularLength = 300;  // blend-space length of the made third point's offset

// The largest value a channel of this depth can hold: 255 at 8 bits, 65535 at 16.
double full_scale(const GBC_Color& colour) {
    return static_cast<double>((1u << colour.bits) - 1);
}

// A colour without an opacity channel counts as fully opaque at its own depth, so its stored
// `opacity` field is ignored.
double opacity_of(const GBC_Color& colour) {
    return colour.has_opacity ? colour.opacity : full_scale(colour);
}

// Depths below 16 bits widen by repeating their bits, so that full scale stays full scale.
void widen_to_16(GBC_Color& colour) {
    // Colours already at 16 bits need no widening, and a depth of 0, as in an empty third colour,
    // has no bits to repeat.
    if (colour.bits < 1 || colour.bits > 15) return;
    const uint32_t bits = colour.bits;
    const auto widen = [bits](uint16_t value) {
        uint32_t wide = uint32_t{value} << (16 - bits);
        // Each pass doubles the number of filled bits. At 5 bits, 31 starts as 0xF800, becomes
        // 0xFFC0 after the shift by 5 and 0xFFFF after the shift by 10; at 8 bits, 0xAB becomes
        // 0xABAB in one pass.
        for (uint32_t shift = bits; shift < 16; shift *= 2) wide |= wide >> shift;
        return static_cast<uint16_t>(wide);
    };
    colour.opacity = widen(colour.opacity);
    for (uint32_t i = 0; i < GBC_color_channels(&colour); ++i) colour.values[i] = widen(colour.values[i]);
    colour.bits = 16;
}

// At 8-bit rendering the renderer keeps the high byte; the bias then rounds it.
void cut_to_high_byte(GBC_Color& colour) {
    // Clearing the low byte also makes room for the bias: 0xFFFF becomes 0xFF00, and adding 127 or
    // 255 then gives 0xFF7F or 0xFFFF without wrapping in 16 bits.
    colour.opacity &= 0xFF00;
    for (uint32_t i = 0; i < 4; ++i) colour.values[i] &= 0xFF00;
}

// After cut_to_high_byte a full opacity reads 0xFF00 rather than 0xFFFF, so at 8-bit rendering a
// 16-bit opacity is judged by its high byte: 0xFF00 passes and 0xFEFF does not.
bool kwfa_blend_endpoint_opaque(const GBC_Color& colour, uint32_t rounding) {
    if (!colour.has_opacity) return true;
    if (colour.bits == 16 && (rounding & velk::kRoundingEightBit)) return colour.opacity > 0xFEFF;
    return GBC_color_is_opaque(&colour);
}

// Measures each axis separately, so the relation does not carry over: with a tolerance of 1,
// points at x = 0, 0.8 and 1.6 coincide pairwise as neighbours, yet the first and last do not. The
// caller therefore tests all three pairs.
bool coincide(GGO_Point p, GGO_Point q, double tolerance) {
    return std::abs(p.x - q.x) <= tolerance && std::abs(p.y - q.y) <= tolerance;
}

// Exact equality: the largest channel difference has to be zero, with no tolerance for near
// matches.
bool same_colour(const GBC_Color& a, const GBC_Color& b) {
    return GBC_color_max_difference_flt(&a, &b) <= 0;
}

// The list holds pointers, so the result is built in a separate colour. That lets a caller assign
// the mean back to one of the colours it was made from.
GBC_Color average(std::initializer_list<const GBC_Color*> colours) {
    GBC_Color mean{};
    GBC_color_average(&mean, colours.begin(), static_cast<uint32_t>(colours.size()));
    return mean;
}

// The blend as the ramp builder sees it: two or three points with their colours.
struct Blend {
    // Entry 2 of both arrays has a meaning only while `three` is set. Clearing the flag is enough
    // to drop the third point, and code that sets it must fill both entries.
    GGO_Point points[3];
    GBC_Color colours[3];
    bool three;
};

// The x and y gradients of one channel whose values at the points are `a`, `b` and `c`.
struct Gradient {
    double x, y;
};

// Along the axis from point 0 to point 1, constant across it. The hardware sink biases and packs the same numbers.
Gradient kwfa_write_2blend_coef_flt(const Blend& blend, double a, double b) {
    // Projects onto the axis and divides by its squared length. From (0, 0) to (3, 4) with values
    // 0 and 50 the gradient is 50*3/25 = 6 and 50*4/25 = 8, and 6*3 + 8*4 gives 50 back. The
    // points must differ, or the division is by zero; the caller turns coincident points into flat
    // fills first.
    const double dx1 = blend.points[1].x - blend.points[0].x, dy1 = blend.points[1].y - blend.points[0].y;
    const double length2 = dx1 * dx1 + dy1 * dy1;
    return {(b - a) * dx1 / length2, (b - a) * dy1 / length2};
}

// The plane through three points.
Gradient kwfa_write_3blend_coef_flt(const Blend& blend, double a, double b, double c) {
    // Solves the two equations for the differences from point 0 by determinants. For (0, 0), (2,
    // 0), (0, 4) with values 10, 30, 50, det is 8 and both gradients are 80/8 = 10: 10 + 10*2 = 30
    // and 10 + 10*4 = 50. A zero det would divide by zero; is_thin diverts given triangles of that
    // shape beforehand.
    const double dx1 = blend.points[1].x - blend.points[0].x, dy1 = blend.points[1].y - blend.points[0].y;
    const double dx2 = blend.points[2].x - blend.points[0].x, dy2 = blend.points[2].y - blend.points[0].y;
    const double det = dx1 * dy2 - dy1 * dx2;
    return {(dy2 * (b - a) - dy1 * (c - a)) / det, (dx1 * (c - a) - dx2 * (b - a)) / det};
}

// `c` is ignored for a two-point blend, which is why callers can pass 0 for it.
Gradient gradient_of(const Blend& blend, double a, double b, double c) {
    return blend.three ? kwfa_write_3blend_coef_flt(blend, a, b, c) : kwfa_write_2blend_coef_flt(blend, a, b);
}

// The bias that the software ramp adds to its base values.
uint16_t software_bias(const Blend& blend, uint32_t rounding) {
    // One bias serves the whole ramp here, chosen by whether the axis runs towards smaller x,
    // whereas hardware_bias looks at the values of each channel. A base of 0x8000 becomes 0x807F
    // when rounding to nearest and 0x80FF for a leftward ramp that rounds towards its start.
    // Without 8-bit rendering nothing is added.
    if (!(rounding & velk::kRoundingEightBit)) return 0;
    const uint32_t mode = rounding & ~velk::kRoundingEightBit;
    if (mode == kRoundNearest) return 127;
    if (mode == kRoundTowardsStart && blend.points[1].x < blend.points[0].x) return 255;
    return 0;
}

// Writes the ramp as a record: the colour at point 0 as base, point 0 as origin, and one x and y
// gradient per channel. The colours must already have their final depth, since the values are used
// as they stand. The handle is filled in after the last failure exit.
bool write_software_ramp(KWFA_Instance* instance, const Blend& blend, uint32_t rounding, bool in_working_memory,
                         VELK_FillHandle* handle) {
    const GBC_Color& first = blend.colours[0];
    const uint32_t channels = GBC_color_channels(&first);
    // Opacity takes a gradient slot of its own after the colour channels, so it counts towards the
    // limit.
    if (channels + first.has_opacity > velk::kRampChannels) return fail(instance->owner->errors, kTooManyChannels);
    const velk::FillMemory& memory = *instance->memory;
    // A ramp meant for an image lives in working memory; one that belongs to the page goes to the
    // display list's heap. The handle points into this record, so the record must live as long as
    // the handle is used.
    void* record = in_working_memory ? velk::working_alloc(memory, sizeof(VELK_RampFill), velk::kWorkingFill)
                                     : velk::list_alloc(memory, velk::MemoryType::dl_heap, sizeof(VELK_RampFill));
    if (!record) return fail(instance->owner->errors, kNoRampHeap);
    std::memset(record, 0, sizeof(VELK_RampFill));
    auto* ramp = static_cast<VELK_RampFill*>(record);
    ramp->head.type = velk::FillType::ramp;
    ramp->origin_x = blend.points[0].x;
    ramp->origin_y = blend.points[0].y;
    GBC_color_copy(&ramp->base, &first);

    // A three-colour ramp rounds to nearest at 8 bits whatever it was asked.
    if (blend.three) rounding &= velk::kRoundingEightBit;
    const uint16_t bias = software_bias(blend, rounding);
    bool constant = true;
    const auto store = [&](uint32_t slot, double a, double b, double c) {
        const Gradient g = gradient_of(blend, a, b, c);
        ramp->x_gradient[slot] = static_cast<float>(g.x);
        ramp->y_gradient[slot] = static_cast<float>(g.y);
        // The test reads the stored float, after narrowing, and looks at x alone: a ramp that
        // changes down the page but not across it still counts as constant.
        constant = constant && ramp->x_gradient[slot] == 0;
    };
    for (uint32_t i = 0; i < channels; ++i) {
        store(i, blend.colours[0].values[i], blend.colours[1].values[i], blend.three ? blend.colours[2].values[i] : 0);
        // The bias goes into the base after the gradient has been taken from the unbiased values,
        // so it shifts the whole ramp without changing its slope.
        ramp->base.values[i] = static_cast<uint16_t>(ramp->base.values[i] + bias);
    }
    if (first.has_opacity) {
        store(channels, opacity_of(blend.colours[0]), opacity_of(blend.colours[1]),
              blend.three ? opacity_of(blend.colours[2]) : 0);
        ramp->base.opacity = static_cast<uint16_t>(ramp->base.opacity + bias);
    }
    handle->kind = velk::FillKind::object;
    handle->object = &ramp->head;
    handle->constant = constant;
    return true;
}

// The bias of one channel's hardware base value, which falls when `b` is below `a`.
uint16_t hardware_bias(uint32_t rounding, double a, double b) {
    // Chosen per channel, so one ramp can mix biases: when rounding towards the start, a channel
    // that falls from 200 to 100 gets 255 while one that rises from 100 to 200 gets 0.
    if (!(rounding & velk::kRoundingEightBit)) return 0;
    const uint32_t mode = rounding & ~velk::kRoundingEightBit;
    if (mode == kRoundNearest) return 127;
    if (mode == kRoundTowardsStart && b < a) return 255;
    return 0;
}

// Writes the ramp into fill table slots instead of a record. Each channel becomes a row of x
// gradient, y gradient and base value, and write_ramp packs the rows as the chosen layout says,
// with point 0 as origin.
bool write_hardware_ramp(KWFA_Instance* instance, const Blend& blend, uint32_t rounding, VELK_FillHandle* handle) {
    using namespace velk::fills::hw;
    const GBC_Color& first = blend.colours[0];
    const uint32_t channels = GBC_color_channels(&first);
    // An entry holds four colour channels at most.
    if (channels > 4) return fail(instance->owner->errors, kTooManyHardwareChannels);
    const bool five = first.channels == 5;
    const RampLayout& layout = five ? kwfa_ramp_fill_16bit_5channel_lut : kwfa_ramp_fill_16bit_lut;
    if (blend.three) rounding &= velk::kRoundingEightBit;

    RampChannel rows[5] = {};
    bool constant = true;
    const auto row = [&](uint32_t i, double a, double b, double c, uint32_t mode) {
        const Gradient g = gradient_of(blend, a, b, c);
        // The gradient is computed from the plain values and only the base carries the bias, as in
        // the software ramp.
        rows[i] = {g.x, g.y, static_cast<uint16_t>(a + hardware_bias(mode, a, b))};
    };
    for (uint32_t i = 0; i < channels; ++i) {
        const double a = first.values[i], b = blend.colours[1].values[i];
        row(i, a, b, blend.three ? blend.colours[2].values[i] : 0, rounding);
        constant = constant && rows[i].x_gradient - kCoefficientBias == 0;
    }
    uint32_t count = channels;
    // In the five-channel layout opacity is a fifth row after four colours. In the other layout it
    // follows up to three colours, and four colours leave no row for it.
    if (five ? channels == 4 && first.has_opacity : channels <= 3) {
        // Without an opacity channel the opacity is constant at full scale and takes no bias.
        const uint32_t mode = first.has_opacity ? rounding : rounding & ~velk::kRoundingEightBit;
        // For a first colour without opacity the mode has lost its 8-bit flag, so hardware_bias
        // returns 0. The full-scale base of 65535 could take no bias: 65535 + 127 does not fit 16
        // bits.
        row(channels, opacity_of(first), opacity_of(blend.colours[1]), blend.three ? opacity_of(blend.colours[2]) : 0,
            mode);
        ++count;
    }

    const velk::FillMemory& memory = *instance->memory;
    uint32_t first_slot = 0;
    // The allocator counts in 32-bit slots while the layout gives bytes, hence the division by 4.
    auto* entry = static_cast<uint8_t*>(memory.alloc_slots_aligned(memory.context, velk::MemoryType::fill_table,
                                                                   kRampAlignment, layout.bytes / 4, &first_slot));
    if (!entry) return fail(instance->owner->errors, kNoRampSlots);
    write_ramp(layout, rows, count, blend.points[0].x, blend.points[0].y, entry);
    handle->kind = five ? velk::FillKind::ramp_five : velk::FillKind::ramp;
    handle->first_slot = first_slot;
    handle->patch.data_word = reinterpret_cast<uint32_t*>(entry);
    handle->constant = constant;
    return true;
}

// Makes the third point of a two-colour blend under a transform that is not conformal: an affine function through
// three points keeps the colour constant along the blend-space perpendicular, which two device points cannot say.
bool add_perpendicular_point(KWFA_Instance* instance, Blend& blend, const GGO_Xform& transform,
                             const GGO_Decomposition& scales, bool& in_blend_space) {
    // Perpendicular has to be taken in blend space, so device points are first mapped back.
    // Setting `in_blend_space` tells the caller to map all three points forward again; without it
    // the ramp would be built from blend-space coordinates.
    if (!in_blend_space) {
        const auto inverse = revorav::inverse(transform, kSingularDeterminant);
        if (!inverse) return fail(instance->owner->errors, kNonInvertibleInverse);
        for (GGO_Point& point : blend.points) point = revorav::map_point(*inverse, point);
        in_blend_space = true;
    }
    const GGO_Point axis = blend.points[1] - blend.points[0];
    const double s =
        kPerpendicularLength / std::max(std::abs(axis.y * scales.scale_y), std::abs(axis.x * scales.scale_x));
    // (-y, x) is at right angles to (x, y): an axis of (3, 4) gives (-4, 3), and -12 + 12 = 0.
    // Moving that way does not change a two-colour blend, so the new point takes the colour of
    // point 0.
    blend.points[2] = blend.points[0] + GGO_Point{-axis.y, axis.x} * s;
    blend.colours[2] = blend.colours[0];
    blend.three = true;
    return true;
}

// A triangle too thin for one affine function becomes a blend along its longest side, whose third point lies between
// the ends. Returns false when the triangle is not thin.
bool is_thin(const Blend& blend) {
    const GGO_Point* p = blend.points;
    const double det = (p[1].x - p[0].x) * (p[2].y - p[0].y) - (p[1].y - p[0].y) * (p[2].x - p[0].x);
    // Points on one line have no plane through them. Returning here also avoids 0 / 0 when all
    // three points are the same.
    if (det == 0) return true;
    const double extent = std::max({std::abs(p[1].x - p[0].x), std::abs(p[1].y - p[0].y), std::abs(p[2].x - p[0].x),
                                    std::abs(p[2].y - p[0].y), std::abs(p[2].x - p[1].x), std::abs(p[2].y - p[1].y)});
    // |det| is twice the area, so dividing by the largest coordinate difference approximates the
    // triangle's height over its longest side. For (0, 0), (100, 0), (50, 1) it is 100 / 100 = 1,
    // which is thin; with the third point at (50, 3) it is 3, which is not.
    return std::abs(det) / extent < kThinTriangle;
}

double distance(GGO_Point p, GGO_Point q) {
    return std::hypot(p.x - q.x, p.y - q.y);
}

// Expects device points, and works on its own copy of the blend. The longest side supplies the two
// ends, and the remaining point becomes the middle stop or division between them.
bool break_up_thin_triangle(KWFA_Instance* instance, Blend blend, const GGO_Box* box, const GGO_Xform* object_transform,
                            const GGO_Xform* blend_transform, uint32_t extend, uint32_t rounding, VELK_FillSource* fill,
                            bool to_image) {
    // Order the points as first end, middle, second end.
    const double side01 = distance(blend.points[0], blend.points[1]);
    const double side02 = distance(blend.points[0], blend.points[2]);
    const double side12 = distance(blend.points[1], blend.points[2]);
    int order[3];
    // On ties an earlier pair wins: if all sides are equal, the last branch takes points 0 and 1
    // as the ends and point 2 as the middle.
    if (side12 > side01 && side12 > side02) {
        order[0] = 1, order[1] = 0, order[2] = 2;
    } else if (side02 > side01) {
        order[0] = 0, order[1] = 1, order[2] = 2;
    } else {
        order[0] = 0, order[1] = 2, order[2] = 1;
    }
    GGO_Point points[3];
    GBC_Color colours[3];
    for (int i = 0; i < 3; ++i) {
        points[i] = blend.points[order[i]];
        colours[i] = blend.colours[order[i]];
    }
    const GBC_Color ends = average({&colours[0], &colours[2]});
    // The middle colour is pulled halfway towards the mean of the ends. For one channel with ends
    // 0 and 200 and a middle of 40, the ends average 100 and the middle becomes 70.
    colours[1] = average({&colours[1], &ends});

    if (to_image) {
        const double span = distance(points[2], points[0]);
        // The middle stop sits at its distance from the first end as a share of the whole length:
        // 30 along a span of 120 gives 0.25. The clamp keeps rounding from placing it past the
        // last stop.
        const double middle = std::min(1.0, distance(points[1], points[0]) / span);
        const KWFA_Stop stops[3] = {{0.0, colours[0]}, {middle, colours[1]}, {1.0, colours[2]}};
        const KWFA_Stop* stop_list[3] = {&stops[0], &stops[1], &stops[2]};
        // The points are device points here: no transform stands between them and the page.
        return KWFA_add_multistop_blend_fill(instance, object_transform, nullptr, box, &points[0], &points[2], rounding,
                                             extend, stop_list, 3, true, fill, true);
    }
    const GGO_Point* point_list[3] = {&points[0], &points[1], &points[2]};
    const GBC_Color* colour_list[3] = {&colours[0], &colours[1], &colours[2]};
    if (!kwfa_get_2pt_blends(instance, object_transform, blend_transform, point_list, colour_list, extend, rounding, 3,
                             box, fill, false)) {
        return fail(instance->owner->errors, kCannotBreakUp);
    }
    return true;
}

// One pixel value of `format` from a colour's channels and opacity, and back.
template <class Sample>
void pack(const GBC_Color& colour, const SO_PixelFormat& format, Sample* samples) {
    // Values are cast, not rescaled, so the colour must already have the depth of `format`.
    // Opacity comes last, and is full scale if the colour has none.
    for (uint32_t i = 0; i < format.channels; ++i) samples[i] = static_cast<Sample>(colour.values[i]);
    if (format.opacity) samples[format.channels] = static_cast<Sample>(opacity_of(colour));
}

template <class Sample>
GBC_Color unpack(const Sample* samples, const SO_PixelFormat& format) {
    GBC_Color colour{};
    colour.bits = static_cast<uint8_t>(format.bits);
    colour.has_opacity = format.opacity;
    // A colour's channel count includes its opacity, while a pixel format counts opacity
    // separately.
    colour.channels = static_cast<uint16_t>(format.channels + format.opacity);
    for (uint32_t i = 0; i < format.channels; ++i) colour.values[i] = samples[i];
    if (format.opacity) colour.opacity = samples[format.channels];
    return colour;
}

bool convertible(const SO_PixelFormat& format) {
    // Samples are handled as whole bytes or 16-bit words, and the channel limit keeps them, with
    // one more for opacity, inside the arrays of convert_colour.
    return (format.bits == 8 || format.bits == 16) && format.channels <= GBC_MAX_CHANNELS;
}

// The converter takes the colour as one unpadded pixel of its own format and gives one of the list's render format.
bool convert_colour(const VELK_FillSource& fill, const SO_PixelFormat& to, const GBC_Color& colour, GBC_Color* out) {
    // Fails before calling the converter if the source format is absent or either format does not
    // fit the sample arrays.
    if (!fill.convert_format || !convertible(*fill.convert_format) || !convertible(to)) return false;
    const SO_PixelFormat& from = *fill.convert_format;
    uint16_t source[GBC_MAX_CHANNELS + 1] = {}, destination[GBC_MAX_CHANNELS + 1] = {};
    uint8_t source8[GBC_MAX_CHANNELS + 1] = {}, destination8[GBC_MAX_CHANNELS + 1] = {};
    void* in = from.bits == 8 ? static_cast<void*>(source8) : source;
    void* result = to.bits == 8 ? static_cast<void*>(destination8) : destination;
    if (from.bits == 8)
        pack(colour, from, source8);
    else
        pack(colour, from, source);
    if (!fill.convert(fill.convert_context, in, result, 1, 0, 0, 0, &from, &to)) return false;
    *out = to.bits == 8 ? unpack(destination8, to) : unpack(destination, to);
    return true;
}

}  // namespace

// The end of each path on which the blend collapses to one colour. A pending conversion is applied
// here to that single colour.
bool velk::fills::add_flat_result(KWFA_Instance* instance, const GBC_Color& colour, VELK_FillSource* fill,
                                  bool to_image) {
    if (!fill->convert) return KWFA_add_flat_fill(instance, &colour, &fill->handle, to_image);
    GBC_Color converted{};
    const SO_PixelFormat to = instance->owner->list ? instance->owner->list->render_format : SO_PixelFormat{};
    if (!convert_colour(*fill, to, colour, &converted)) return fail(instance->owner->errors, kCannotConvert);
    // The colour is now in the render format, so the converter is removed from the fill; left in
    // place, it could be applied a second time. A failed conversion leaves it set.
    fill->convert = nullptr;
    fill->convert_context = nullptr;
    fill->convert_format = nullptr;
    return KWFA_add_flat_fill(instance, &converted, &fill->handle, to_image);
}

// Works in stages whose order matters. Coincident points and equal colours are reduced first,
// since the gradient formulas divide by the distance between points. Then a two-point blend gains
// a third point if its transform needs one, the points are mapped to the device, and thin
// triangles leave. Last, the colours are brought to 16 bits and the ramp is written.
bool KWFA_add_linear_ramp_fill(KWFA_Instance* instance, const GGO_Point* point0, const GBC_Color* colour0,
                               const GGO_Point* point1, const GBC_Color* colour1, const GGO_Point* point2,
                               const GBC_Color* colour2, const GGO_Box* box, const GGO_Xform* object_transform,
                               const GGO_Xform* blend_transform, uint32_t extend, uint32_t rounding,
                               bool points_in_blend_space, VELK_FillSource* fill, bool to_image) {
    GER_Inst* errors = instance->owner->errors;
    fill->single = 1;
    // A third point counts only together with its colour; if either is missing the blend has two
    // points.
    Blend blend{{*point0, *point1, point2 ? *point2 : GGO_Point{}},
                {*colour0, *colour1, colour2 ? *colour2 : GBC_Color{}},
                point2 && colour2};

    GGO_Decomposition scales{1, 1, 0};
    if (blend_transform && !GGO_xform_decompose(blend_transform, &scales)) return fail(errors, kNonInvertible);
    // The inverse of the larger scale: scales of 4 and 2 give 0.25, a distance that the larger
    // scale stretches to 1.
    const double tolerance = 1 / std::max(std::abs(scales.scale_x), std::abs(scales.scale_y));

    GGO_Point* p = blend.points;
    GBC_Color* c = blend.colours;
    if (blend.three) {
        const bool c01 = coincide(p[0], p[1], tolerance), c02 = coincide(p[0], p[2], tolerance);
        const bool c12 = coincide(p[1], p[2], tolerance);
        if (c01 && c02) return add_flat_result(instance, average({&c[0], &c[1], &c[2]}), fill, to_image);
        // The merged point keeps the place of its first member and takes the mean colour. If 0
        // matches 1 and 1 matches 2 but 0 does not match 2, the first branch merges 0 and 1 and
        // keeps 2 as the far end.
        if (c01 || c02 || c12) {
            if (c01) {
                c[0] = average({&c[0], &c[1]});
                p[1] = p[2], c[1] = c[2];
            } else if (c02) {
                c[0] = average({&c[0], &c[2]});
            } else {
                c[1] = average({&c[1], &c[2]});
            }
            // The reduced blend falls into the two-point checks below, which is why they test the
            // flag again instead of being an else branch.
            blend.three = false;
        } else if (same_colour(c[0], c[1]) && same_colour(c[0], c[2])) {
            return add_flat_result(instance, c[0], fill, to_image);
        }
    }
    if (!blend.three) {
        if (coincide(p[0], p[1], tolerance)) return add_flat_result(instance, average({&c[0], &c[1]}), fill, to_image);
        if (same_colour(c[0], c[1])) return add_flat_result(instance, c[0], fill, to_image);
        // Pad, reflect and repeat are stops of a multi-stop blend; only extended end segments are one ramp.
        if (extend != GOP_EXTEND_EXTRAPOLATE) {
            const KWFA_Stop stops[2] = {{0.0, c[0]}, {1.0, c[1]}};
            const KWFA_Stop* stop_list[2] = {&stops[0], &stops[1]};
            return KWFA_add_multistop_blend_fill(instance, object_transform, blend_transform, box, &p[0], &p[1],
                                                 rounding, extend, stop_list, 2, points_in_blend_space, fill, to_image);
        }
    }

    // Remembered now because add_perpendicular_point sets `three` as well, and a triangle made
    // there must not be broken up as thin.
    const bool given_three = blend.three;
    const GGO_Xform transform = blend_or_identity(blend_transform);
    // Equal scales without skew keep right angles, and a mirror does too, hence the absolute
    // values. Scales of 2 and 3 do not: the axis (1, 1) and its perpendicular (-1, 1) map to (2,
    // 3) and (-2, 3), whose product is 5 rather than 0.
    const bool conformal = std::abs(scales.scale_x) == std::abs(scales.scale_y) && scales.skew == 0;
    if (!blend.three && !conformal &&
        !add_perpendicular_point(instance, blend, transform, scales, points_in_blend_space)) {
        return false;
    }
    if (points_in_blend_space && blend_transform) {
        for (GGO_Point& point : blend.points) point = revorav::map_point(transform, point);
    }
    if (given_three && is_thin(blend)) {
        return break_up_thin_triangle(instance, blend, box, object_transform, blend_transform, extend, rounding, fill,
                                      to_image);
    }

    // Widening comes before the cut, so that the high byte is taken from a 16-bit value. Opacity
    // is judged after both.
    for (GBC_Color& colour : blend.colours) widen_to_16(colour);
    if (renders_eight_bit(*instance)) {
        for (GBC_Color& colour : blend.colours) cut_to_high_byte(colour);
        rounding |= velk::kRoundingEightBit;
    }

    const bool hardware = instance->owner->hardware && !to_image;
    // The ramp is written into a copy, so a failure leaves the handle in `fill` as it was.
    VELK_FillHandle handle = fill->handle;
    if (hardware ? !write_hardware_ramp(instance, blend, rounding, &handle)
                 : !write_software_ramp(instance, blend, rounding, to_image, &handle))
        return false;

    bool opaque = true;
    // A third point made by add_perpendicular_point repeats colour 0, so testing it does not
    // change the answer.
    for (int i = 0; i < (blend.three ? 3 : 2); ++i)
        opaque = opaque && kwfa_blend_endpoint_opaque(blend.colours[i], rounding);
    handle.opaque = opaque;
    set_blend_digireg(*instance, &handle);
    fill->handle = handle;
    ++instance->ramp_count;
    return true;
}

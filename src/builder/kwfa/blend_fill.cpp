// Blends through colour stops: multi-stop linear blends and radial blends, each a header followed by one stop record
// per interval, and the stop records themselves. Both build their matrix the same way: move the start to the origin,
// turn the blend's axis onto x, and compose with the inverse of the blend transform, so that the matrix takes device
// points to blend space.
#include "builder/kwfa/fill_internal.h"
#include "display_list/errors.h"
#include "revorav/support/geometry.h"

#include <cmath>
#include <cstring>

namespace {

using velk::Error;
using velk::ErrorClass;
using velk::fail;
using namespace velk::fills;

constexpr Error kInvalidMultistop{ErrorClass::invalid, 20100212, "KWFA: Invalid multistop blend fill specified."};
constexpr Error kNoMultistopArrays{ErrorClass::no_memory, 20100290,
                                   "KWFA: Cannot allocate memory for multistop blend."};
constexpr Error kCannotBreakUpMultistop{ErrorClass::no_memory, 20100449,
                                        "KWFA: Cannot allocate memory to break up multistop blend."};
constexpr Error kNoMultistopHeap{ErrorClass::no_memory, 20100527,
                                 "KWFA: Cannot allocate heap memory for multistop blend fill."};
constexpr Error kInvalidRadial{ErrorClass::invalid, 20000587, "KWFA: Invalid radial fill specified."};
constexpr Error kNoRadialHeap{ErrorClass::no_memory, 20000333,
                              "KWFA: Cannot allocate heap memory for radial blend fill."};

constexpr double kPointSeparation = 1e-6;

double round_to_float(double value) {
    return static_cast<double>(static_cast<float>(value));
}

double opacity_of(const GBC_Color& colour) {
    return colour.has_opacity ? colour.opacity : static_cast<double>((1u << colour.bits) - 1);
}

// Stops run from exactly 0 to exactly 1, and every stop colour has as many colour channels as the first: the stride
// comes from the first, and each stop writes one slope per colour channel of its own.
// From exactly 0 to exactly 1, never going back: the colour at a position is found between the two stops around
// it, and a NaN between the ends compares false with everything.
bool valid_stops(const KWFA_Stop* const* stops, uint32_t count) {
    if (count < 2 || stops[0]->position != 0 || stops[count - 1]->position != 1) return false;
    const uint32_t channels = GBC_color_channels(&stops[0]->colour);
    for (uint32_t i = 1; i < count; ++i) {
        if (GBC_color_channels(&stops[i]->colour) != channels) return false;
        if (!(stops[i]->position >= stops[i - 1]->position)) return false;
    }
    return true;
}

// The circle grows from the start centre to the end circle: a radius below 0 or not finite has no circle.
bool valid_circle(double start_x, double start_y, double end_x, double end_y, double radius) {
    return std::isfinite(start_x) && std::isfinite(start_y) && std::isfinite(end_x) && std::isfinite(end_y) &&
           std::isfinite(radius) && radius >= 0;
}

// Turns the direction from `from` to `to` onto the positive x axis about `from`, optionally scaling it to length 1.
// The rotation comes from the normalised difference, so an axis-aligned blend gets exact zeros.
GGO_Xform blend_frame(GGO_Point from, GGO_Point to, bool unit_length, const GGO_Xform* blend_transform) {
    GGO_Xform frame = revorav::translation(-from.x, -from.y);
    const GGO_Point axis = to - from;
    const double length = std::hypot(axis.x, axis.y);
    if (!(to == from) && length != 0) {
        const double cosine = axis.x / length, sine = axis.y / length;
        const GGO_Xform turn{cosine, -sine, sine, cosine, 0, 0};
        frame = revorav::concat(frame, turn);
        if (unit_length) {
            frame.a /= length;
            frame.c /= length;
            frame.e /= length;
        }
    }
    const GGO_Xform transform = blend_or_identity(blend_transform);
    const auto inverse = revorav::inverse(transform, kSingularDeterminant);
    return inverse ? revorav::concat(*inverse, frame) : frame;
}

uint32_t stride_of(const KWFA_Stop* const* stops) {
    return velk::stop_stride(stops[0]->colour.channels);
}

// Writes the stop records after a header and links them; `stops_memory` has room for count - 1 of them.
VELK_BlendStop* write_stops(uint8_t* stops_memory, uint32_t stride, const KWFA_Stop* const* stops, uint32_t count) {
    VELK_BlendStop* first = nullptr;
    VELK_BlendStop* last = nullptr;
    for (uint32_t j = 0; j + 1 < count; ++j) {
        auto* stop = reinterpret_cast<VELK_BlendStop*>(stops_memory + j * stride);
        (void)kwfa_create_new_gradient_stop(stop, stops[j]->position, stops[j + 1]->position, &stops[j]->colour,
                                            &stops[j + 1]->colour);
        (void)kwfa_attach_gradient_stop(&first, &last, stop);
    }
    return first;
}

bool stops_opaque(uint32_t extend, const KWFA_Stop* const* stops, uint32_t count) {
    if (extend == GOP_EXTEND_NONE) return false;
    for (uint32_t i = 0; i < count; ++i) {
        if (!GBC_color_is_opaque(&stops[i]->colour)) return false;
    }
    return true;
}

uint32_t blend_rounding(const KWFA_Instance& instance, uint32_t rounding) {
    return renders_eight_bit(instance) ? rounding | velk::kRoundingEightBit : rounding;
}

void* alloc_blend(KWFA_Instance* instance, uint64_t bytes, bool in_working_memory) {
    return in_working_memory ? velk::working_alloc(*instance->memory, bytes, velk::kWorkingFill)
                             : velk::list_alloc(*instance->memory, velk::MemoryType::dl_heap, bytes);
}

// A hardware list holds no multi-stop blend: it is painted as divisions, each one ramp or flat colour.
bool divide_multistop(KWFA_Instance* instance, const GGO_Xform* object_transform, const GGO_Xform* blend_transform,
                      const GGO_Box* box, GGO_Point p0, GGO_Point p1, uint32_t rounding, uint32_t extend,
                      const KWFA_Stop* const* stops, uint32_t count, bool points_in_blend_space,
                      VELK_FillSource* fill) {
    GER_Inst* errors = instance->owner->errors;
    const velk::FillMemory& memory = *instance->memory;
    auto* colours = static_cast<const GBC_Color**>(
        velk::working_alloc(memory, sizeof(GBC_Color*) * count, velk::kWorkingTemporary));
    auto* points =
        static_cast<GGO_Point*>(velk::working_alloc(memory, sizeof(GGO_Point) * count, velk::kWorkingTemporary));
    auto* point_list = static_cast<const GGO_Point**>(
        velk::working_alloc(memory, sizeof(GGO_Point*) * count, velk::kWorkingTemporary));
    const auto release = [&] {
        velk::working_free(memory, colours, velk::kWorkingTemporary);
        velk::working_free(memory, points, velk::kWorkingTemporary);
        velk::working_free(memory, point_list, velk::kWorkingTemporary);
    };
    if (!colours || !points || !point_list) {
        release();
        return fail(errors, kNoMultistopArrays);
    }
    if (points_in_blend_space && blend_transform) {
        p0 = revorav::map_point(*blend_transform, p0);
        p1 = revorav::map_point(*blend_transform, p1);
    }
    // Divisions run left to right, or downwards when the blend is vertical.
    const bool keep = p1.x - p0.x > kPointSeparation || (std::abs(p1.x - p0.x) <= kPointSeparation && p1.y > p0.y);
    for (uint32_t i = 0; i < count; ++i) {
        const KWFA_Stop& stop = *stops[keep ? i : count - 1 - i];
        points[i] = p0 * (1 - stop.position) + p1 * stop.position;
        point_list[i] = &points[i];
        colours[i] = &stop.colour;
    }
    const bool divided = kwfa_get_2pt_blends(instance, object_transform, blend_transform, point_list, colours, extend,
                                             rounding, count, box, fill, false);
    release();
    return divided ? true : fail(errors, kCannotBreakUpMultistop);
}

}  // namespace

bool kwfa_create_new_gradient_stop(VELK_BlendStop* memory, double position, double next_position,
                                   const GBC_Color* colour, const GBC_Color* next_colour) {
    std::memset(memory, 0, sizeof *memory);
    GBC_color_copy(&memory->colour, colour);
    memory->next = nullptr;
    memory->position = round_to_float(position);
    const uint32_t channels = GBC_color_channels(colour);
    const double span = next_position - position;
    double* slopes = velk::stop_slopes(memory);
    uint32_t varying = 0;
    for (uint32_t i = 0; i < channels; ++i) {
        const double change = static_cast<double>(next_colour->values[i]) - colour->values[i];
        slopes[i] = span > 0 ? round_to_float(change / span) : 0;
        if (change != 0) varying |= 1u << i;
    }
    double opacity_change = 0;
    if (colour->has_opacity || next_colour->has_opacity) {
        opacity_change = opacity_of(*next_colour) - opacity_of(*colour);
        if (opacity_change != 0) varying |= 1u << channels;
    }
    slopes[channels] = span > 0 ? round_to_float(opacity_change / span) : 0;
    memory->varying = span > 0 ? varying : 0;
    return true;
}

bool kwfa_attach_gradient_stop(VELK_BlendStop** first, VELK_BlendStop** last, VELK_BlendStop* stop) {
    // Appended after the last record, not found by walking from the first: long stop lists stay linear.
    (*last ? (*last)->next : *first) = stop;
    *last = stop;
    return true;
}

bool KWFA_add_multistop_blend_fill(KWFA_Instance* instance, const GGO_Xform* object_transform,
                                   const GGO_Xform* blend_transform, const GGO_Box* box, const GGO_Point* point0,
                                   const GGO_Point* point1, uint32_t rounding, uint32_t extend,
                                   const KWFA_Stop* const* stops, uint32_t stop_count, bool points_in_blend_space,
                                   VELK_FillSource* fill, bool to_image) {
    GER_Inst* errors = instance->owner->errors;
    if (!valid_stops(stops, stop_count)) return fail(errors, kInvalidMultistop);
    // A blend whose points coincide has no direction: it is the average of its end colours.
    if (*point0 == *point1) {
        fill->single = 1;
        GBC_Color ends{};
        const GBC_Color* end_colours[2] = {&stops[0]->colour, &stops[stop_count - 1]->colour};
        GBC_color_average(&ends, end_colours, 2);
        return add_flat_result(instance, ends, fill, to_image);
    }
    const bool hardware = instance->owner->hardware;
    if (hardware && !to_image) {
        return divide_multistop(instance, object_transform, blend_transform, box, *point0, *point1, rounding, extend,
                                stops, stop_count, points_in_blend_space, fill);
    }

    const uint32_t stride = stride_of(stops);
    const uint64_t bytes = sizeof(VELK_LinearBlendFill) + uint64_t{stop_count - 1} * stride;
    void* record = alloc_blend(instance, bytes, hardware || to_image);
    if (!record) return fail(errors, kNoMultistopHeap);
    std::memset(record, 0, bytes);
    auto* blend = static_cast<VELK_LinearBlendFill*>(record);
    blend->head.type = velk::FillType::linear_blend;
    blend->stop_stride = stride;
    blend->rounding = blend_rounding(*instance, rounding);
    blend->extend = extend;
    blend->matrix = blend_frame(*point0, *point1, true, points_in_blend_space ? blend_transform : nullptr);
    blend->first_stop = write_stops(reinterpret_cast<uint8_t*>(velk::stops_after(blend)), stride, stops, stop_count);

    fill->single = 1;
    VELK_FillHandle& handle = fill->handle;
    handle.kind = velk::FillKind::object;
    handle.object = &blend->head;
    handle.opaque = stops_opaque(extend, stops, stop_count);
    handle.constant = blend->matrix.a == 0;
    set_blend_digireg(*instance, &handle);
    return true;
}

bool KWFA_add_radial_blend_fill(KWFA_Instance* instance, const GGO_Xform* /*object_transform*/,
                                const GGO_Xform* blend_transform, uint32_t rounding, uint32_t extend,
                                const KWFA_Stop* const* stops, double start_x, double start_y, double end_x,
                                double end_y, double radius, uint32_t stop_count, VELK_FillSource* fill,
                                bool* needs_image) {
    GER_Inst* errors = instance->owner->errors;
    if (!valid_stops(stops, stop_count) || !valid_circle(start_x, start_y, end_x, end_y, radius))
        return fail(errors, kInvalidRadial);
    const bool hardware = instance->owner->hardware;
    *needs_image = hardware;
    const GGO_Xform transform = blend_or_identity(blend_transform);
    if (std::abs(revorav::determinant(transform)) < kSingularDeterminant) {
        fill->single = 1;
        set_blend_digireg(*instance, &fill->handle);
        return kwfa_add_flat_fill_sw(instance, &stops[0]->colour, &fill->handle, hardware);
    }

    const uint32_t stride = stride_of(stops);
    const uint64_t bytes = sizeof(VELK_RadialBlendFill) + uint64_t{stop_count - 1} * stride;
    void* record = alloc_blend(instance, bytes, hardware);
    if (!record) return fail(errors, kNoRadialHeap);
    std::memset(record, 0, bytes);
    auto* blend = static_cast<VELK_RadialBlendFill*>(record);
    blend->head.type = velk::FillType::radial_blend;
    blend->stop_stride = stride;
    blend->rounding = blend_rounding(*instance, rounding);
    blend->extend = extend;
    const GGO_Point start{start_x, start_y}, end{end_x, end_y};
    blend->matrix = blend_frame(start, end, false, &transform);
    // The centres are blend-space points, so their distance is measured there, where the matrix ends.
    blend->distance = std::hypot(end_x - start_x, end_y - start_y);
    const double discriminant = (blend->distance - radius) * (blend->distance + radius);
    if (std::abs(discriminant) < velk::kRadialDegenerate) {
        blend->discriminant = 0;
        blend->inverse = 0;
    } else {
        blend->discriminant = discriminant;
        blend->inverse = 1 / (2 * discriminant);
    }
    blend->linear = -2 * blend->matrix.a * blend->distance;
    blend->first_stop = write_stops(reinterpret_cast<uint8_t*>(velk::stops_after(blend)), stride, stops, stop_count);

    fill->single = 1;
    VELK_FillHandle& handle = fill->handle;
    handle.kind = velk::FillKind::object;
    handle.object = &blend->head;
    handle.opaque = stops_opaque(extend, stops, stop_count);
    handle.constant = 0;
    set_blend_digireg(*instance, &handle);
    return true;
}

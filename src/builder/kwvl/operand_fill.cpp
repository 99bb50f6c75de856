// The fill of one operand slot: the operand's colours brought into the render space, then a fill handle that holds a
// flat colour directly when a level can, or a fill made by the fill module.
#include "builder/kwvl/blend_image.h"
#include "builder/kwvl/colour_tickets.h"
#include "builder/kwvl/digireg.h"
#include "builder/kwvl/group_converter.h"
#include "builder/kwvl/kwvl.h"
#include "builder/kwvl/operand_colour.h"
#include "builder/kwvl/operand_image.h"
#include "display_list/errors.h"

using velk::Error;
using velk::ErrorClass;
using velk::fail;

namespace {

constexpr Error kUnsupportedOperand{ErrorClass::invalid, 14303638, "KWVL: Unsupported operand type (%d)."};
constexpr Error kOperandNotBuilt{ErrorClass::unsupported, 14302011, "KWVL: Operand type is not supported (%d)."};
constexpr Error kMultiStops{ErrorClass::invalid, 14303129,
                            "KWVL: Illegal Multi stop blend (grad stops is less than 2)"};
constexpr Error kRadialStops{ErrorClass::invalid, 14302754, "KWVL: Illegal Radial blend (grad stops is less than 2)"};
// The stops' scratch: working memory in a hardware list, the list's heap in a software one.
constexpr Error kNoMultiStopColoursHardware{ErrorClass::no_memory, 14303189,
                                            "KWVL: Failed to allocate for multistop gradient colors"};
constexpr Error kNoMultiStopColours{ErrorClass::no_memory, 14303221,
                                    "KWVL: Failed to allocate for multistop gradient colors"};
constexpr Error kNoRadialColoursHardware{ErrorClass::no_memory, 14302814, "KWVL: Failed to allocate for radial colors"};
constexpr Error kNoRadialColours{ErrorClass::no_memory, 14302846, "KWVL: Failed to allocate for radial colors"};
constexpr Error kCannotConvertColour{ErrorClass::component, 14300693, "KWVL: Unable to convert color."};
constexpr Error kNoFillModule{ErrorClass::system, 14302120, "KWVL: No fill module for the list."};

// Flag 2: colours in the operand's own colour format go through one converter made for that format, from the first
// colour's depth and opacity. `changed` is false for an identity, which leaves the buffers unwritten.
bool convert_own_format(KWVL_InstPriv* p, const VYM_Operand* operand, uint32_t intent, const GBC_Color* const* colours,
                        uint32_t count, GBC_Color* const* buffers, bool* changed) {
    const VELK_ColourConverterInterface* c = p->converters;
    GCM_Converter* converter = nullptr;
    bool identity = false;
    const GBC_Color& first = *colours[0];
    bool ok = c && c->create_from_format && operand->colour_format &&
              c->create_from_format(p->ticket, operand->colour_format, intent, first.bits, first.has_opacity, false,
                                    p->list->render_format.bits, 0, 0, 0, 0, &identity, &converter);
    if (ok && !identity) {
        ok = c->convert_colour != nullptr;
        for (uint32_t i = 0; ok && i < count; ++i) ok = c->convert_colour(converter, colours[i], buffers[i], 0);
    }
    if (converter && c->destroy) c->destroy(p->ticket, converter);
    if (!ok) {
        // The ticket's own account of the failure, running out of memory or not, is the better one when it has one.
        if (kwvl_gcm_ger_to_face_ger(p->ticket, p->tickets, p->errors)) return false;
        return fail(p->errors, kCannotConvertColour);
    }
    *changed = !identity;
    return true;
}

// A blend whose colours are in its own format but which is interpolated in the render space: its colours are
// converted first, into `converted`, and the blend is then one between render-space colours. `sources` is left
// pointing at what the blend takes its colours from.
bool convert_blend_colours_first(KWVL_InstPriv* p, const VYM_Operand* operand, uint32_t intent,
                                 const GBC_Color** sources, uint32_t count, GBC_Color* const* converted) {
    bool changed = false;
    if (!convert_own_format(p, operand, intent, sources, count, converted, &changed)) return false;
    if (changed)
        for (uint32_t i = 0; i < count; ++i) sources[i] = converted[i];
    return true;
}

bool add_flat_colour(KWVL_ImplDrawingContext* context, const VYM_Operand* operand, const VYM_Operator* op,
                     uint32_t slot, uint32_t intent, KWVL_OperandFill* fill, GBC_Color* buffer, uint32_t digireg) {
    KWVL_InstPriv* p = context->open_list;
    const GOP_Operand& gop = *operand->operand;
    fill->single = 1;
    VELK_FillHandle& handle = fill->handle;
    handle.digireg_code = 0;
    handle.planes_set = handle.planes_clear = 0;
    bool changed = false;
    if ((gop.go_ColorInfo & GOP_COLOR_FLAG_MASK) == GOP_COLOR_IN_OWN_FORMAT) {
        const GBC_Color* colour = &gop.colour;
        if (!convert_own_format(p, operand, intent, &colour, 1, &buffer, &changed)) return false;
    } else {
        bool unchanged = true;
        if (!kwvl_convert_color(p, &gop, &gop.colour, nullptr, nullptr, buffer, nullptr, nullptr,
                                gop.go_ColorInfo & GOP_COLOR_FLAG_MASK, intent, &unchanged))
            return false;
        changed = !unchanged;
    }
    // The slot keeps its own copy: the host's operand need not outlive the call, and the transfer must never write
    // into the host's record.
    if (!changed) GBC_color_copy(buffer, &gop.colour);
    const GOP_Transfer* transfer = (slot & 3) == 0 && changed ? &op->transfer : nullptr;
    if (!kwvl_process_color(p, buffer, &gop, false, transfer)) return false;

    const KWVL_ModuleHooks& m = context->instance->modules;
    uint32_t kind = 0;
    if (m.direct_fill_encodable && m.direct_fill_encodable(p->levels, buffer, &kind)) {
        handle.kind = static_cast<velk::FillKind>(kind);
        handle.colour = buffer;
        handle.constant = 1;
        handle.format &= ~velk::kOwnsColour;
        handle.opaque = GBC_color_is_opaque(buffer);
        if (context->digireg_on)
            (void)KWVL_set_fillhandle_digireg_param(context->digireg_table, &handle, buffer, digireg);
        return true;
    }
    if (context->digireg_on) (void)KWVL_set_fillhandle_digireg_param(context->digireg_table, &handle, buffer, digireg);
    if (!m.add_flat_fill) return fail(p->errors, kNoFillModule);
    return m.add_flat_fill(p->fills, buffer, &handle);
}

GGO_Xform compose(const GGO_Xform& first, const GGO_Xform& then) {
    return {then.a * first.a + then.c * first.b,          then.b * first.a + then.d * first.b,
            then.a * first.c + then.c * first.d,          then.b * first.c + then.d * first.d,
            then.a * first.e + then.c * first.f + then.e, then.b * first.e + then.d * first.f + then.f};
}

// A blend between two colours (kind 1) or three (kind 3), interpolated in the render space.
bool add_linear_blend(KWVL_ImplDrawingContext* context, const VYM_Operand* operand, const VYM_Operator* op,
                      uint32_t slot, uint32_t intent, const GGO_Box& box, const GGO_Xform& object_transform,
                      KWVL_OperandFill* fill, GBC_Color* colour_buffer) {
    KWVL_InstPriv* p = context->open_list;
    const GOP_Operand& gop = *operand->operand;
    const bool three = gop.go_OpType == GOP_OPERAND_3COLOR_BLEND;
    const uint32_t count = three ? 3u : 2u;
    uint32_t flag = gop.go_ColorInfo & GOP_COLOR_FLAG_MASK;
    const bool in_source = three ? (gop.interpolate_in_source & 1u) != 0 : gop.linear.options.interpolate_in_source;
    const bool convert_first = flag == GOP_COLOR_IN_OWN_FORMAT && !in_source;
    if (flag >= GOP_COLOR_IN_OWN_FORMAT && !in_source) flag = GOP_COLOR_IN_RENDER_SPACE;
    const KWVL_ModuleHooks& m = context->instance->modules;
    // A blend in its own colour format is interpolated in that format: a hardware list takes it as an image of it,
    // a software list converts the interpolated pixels through a converter of that format.
    const bool own_format = flag == GOP_COLOR_IN_OWN_FORMAT;
    const bool to_image = own_format && p->hardware;
    if (!m.add_linear_ramp) return fail(p->errors, kOperandNotBuilt, static_cast<int>(gop.go_OpType));
    for (uint32_t i = 0; i < count; ++i)
        if (!operand->colours[i]) return fail(p->errors, kUnsupportedOperand, static_cast<int>(gop.go_OpType));
    // The fill works on the builder's own copies, so the colour transfer never reaches the host's records.
    GBC_Color colours[3] = {};
    GBC_Color converted[3] = {};
    GBC_Color* const converted_at[3] = {&converted[0], &converted[1], &converted[2]};
    const GBC_Color* sources[3] = {operand->colours[0], operand->colours[1], three ? operand->colours[2] : nullptr};
    if (convert_first && !convert_blend_colours_first(p, operand, intent, sources, count, converted_at)) return false;
    bool unchanged = true;
    if (!own_format && !kwvl_convert_color(p, &gop, sources[0], sources[1], sources[2], &colours[0], &colours[1],
                                           &colours[2], flag, intent, &unchanged))
        return false;
    if (unchanged)
        for (uint32_t i = 0; i < count; ++i) GBC_color_copy(&colours[i], sources[i]);
    if (sources[0] != operand->colours[0]) unchanged = false;
    if (own_format && three && colours[0].bits > 16) {
        for (uint32_t i = 0; i < count; ++i) GBC_color_scale_bit_depth(&colours[i], 16);
        unchanged = false;
    }
    if (own_format && !p->hardware && !kwvl_attach_interpolation_converter(p, operand, intent, colours[0], fill))
        return false;
    GBC_Color* in_use[3] = {&colours[0], &colours[1], &colours[2]};
    const GOP_Transfer* transfer = (slot & 3) == 0 && !unchanged ? &op->transfer : nullptr;
    if (!kwvl_process_color_many(p, in_use, count, &gop, own_format, transfer)) return false;
    const GGO_Xform& blend_matrix = three ? gop.triangle.matrix : gop.linear.matrix;
    const GGO_Point* points = three ? gop.triangle.points : gop.linear.points;
    const uint32_t extend = three ? 4u : gop.linear.options.extend;
    const uint32_t rounding = three ? 2u : gop.linear.options.rounding;
    const GGO_Xform scale = to_image ? kwvl_blend_reduction(context, extend, three) : GGO_Xform{1, 0, 0, 1, 0, 0};
    const GGO_Xform blend = compose(compose(blend_matrix, context->transform), scale);
    if (!m.add_linear_ramp(p->fills, &points[0], &colours[0], &points[1], &colours[1], three ? &points[2] : nullptr,
                           three ? &colours[2] : nullptr, &box, &object_transform, &blend, extend, rounding, to_image,
                           fill))
        return false;
    if (!to_image) return true;
    const uint32_t with_opacity = colours[0].channels;
    return kwvl_convrt_sw_fill_to_img(context, op, static_cast<int32_t>(slot), scale, box, intent, fill, colour_buffer,
                                      operand->colour_format, with_opacity - (colours[0].has_opacity ? 1u : 0u),
                                      with_opacity);
}

// A blend through stops, multi-stop linear (kind 2) or radial (kind 4). The stops' converted copies live in the
// list's heap, since the fill may keep pointing at them.
bool add_stop_blend(KWVL_ImplDrawingContext* context, const VYM_Operand* operand, const VYM_Operator* op, uint32_t slot,
                    uint32_t intent, const GGO_Box& box, const GGO_Xform& object_transform, KWVL_OperandFill* fill,
                    GBC_Color* colour_buffer) {
    KWVL_InstPriv* p = context->open_list;
    const GOP_Operand& gop = *operand->operand;
    const bool radial = gop.go_OpType == GOP_OPERAND_RADIAL_BLEND;
    const uint32_t count = gop.stop_count;
    if (count < 2 || !operand->stops) return fail(p->errors, radial ? kRadialStops : kMultiStops);
    const GOP_BlendOptions& options = radial ? gop.radial.options : gop.linear.options;
    uint32_t flag = gop.go_ColorInfo & GOP_COLOR_FLAG_MASK;
    const bool convert_first = flag == GOP_COLOR_IN_OWN_FORMAT && !options.interpolate_in_source;
    if (flag >= GOP_COLOR_IN_OWN_FORMAT && !options.interpolate_in_source) flag = GOP_COLOR_IN_RENDER_SPACE;
    const KWVL_ModuleHooks& m = context->instance->modules;
    const bool can_make = radial ? m.add_radial != nullptr : m.add_multistop != nullptr;
    const bool own_format = flag == GOP_COLOR_IN_OWN_FORMAT;
    bool to_image = own_format && p->hardware;
    if (!can_make) return fail(p->errors, kOperandNotBuilt, static_cast<int>(gop.go_OpType));
    // Colours converted before the blend is made need a place of their own, and pointers to it.
    const size_t converted_bytes = convert_first ? size_t(count) * (sizeof(GBC_Color) + sizeof(void*)) : 0;
    const size_t bytes = size_t(count) * (sizeof(GOP_Stop) + 3 * sizeof(void*)) + converted_bytes;
    auto* scratch = static_cast<uint8_t*>(KWVM2_alloc_ex(p->memory, KWVM2_MT_DL_HEAP, 8, bytes, nullptr, nullptr));
    if (!scratch) {
        if (p->hardware) return fail(p->errors, radial ? kNoRadialColoursHardware : kNoMultiStopColoursHardware);
        return fail(p->errors, radial ? kNoRadialColours : kNoMultiStopColours);
    }
    auto* local = reinterpret_cast<GOP_Stop*>(scratch);
    uint8_t* pointers = scratch + size_t(count) * sizeof(GOP_Stop);
    const size_t array = size_t(count) * sizeof(void*);
    auto* sources = static_cast<const GBC_Color**>(static_cast<void*>(pointers));
    auto* destinations = static_cast<GBC_Color**>(static_cast<void*>(pointers + array));
    auto* stops = static_cast<const GOP_Stop**>(static_cast<void*>(pointers + 2 * array));
    for (uint32_t i = 0; i < count; ++i) {
        if (!operand->stops[i]) return fail(p->errors, radial ? kRadialStops : kMultiStops);
        local[i].position = operand->stops[i]->position;
        sources[i] = &operand->stops[i]->colour;
        destinations[i] = &local[i].colour;
        stops[i] = &local[i];
    }
    if (convert_first) {
        auto* converted = static_cast<GBC_Color**>(static_cast<void*>(pointers + 3 * array));
        auto* colours = reinterpret_cast<GBC_Color*>(pointers + 4 * array);
        for (uint32_t i = 0; i < count; ++i) converted[i] = &colours[i];
        if (!convert_blend_colours_first(p, operand, intent, sources, count, converted)) return false;
    }
    bool unchanged = true;
    if (own_format) {
        for (uint32_t i = 0; i < count; ++i) GBC_color_copy(destinations[i], sources[i]);
    } else if (!kwvl_convert_color_many(p, &gop, sources, count, destinations, flag, intent, &unchanged)) {
        return false;
    }
    if (sources[0] != &operand->stops[0]->colour) unchanged = false;
    if (own_format && !p->hardware && !kwvl_attach_interpolation_converter(p, operand, intent, *destinations[0], fill))
        return false;
    const GOP_Transfer* transfer = (slot & 3) == 0 && !unchanged ? &op->transfer : nullptr;
    if (!kwvl_process_color_many(p, destinations, count, &gop, own_format, transfer)) return false;
    // A radial fill may itself ask for an image in a hardware list, so it is made reduced there in any case.
    const bool reduce = to_image || (radial && p->hardware);
    const GGO_Xform scale = reduce ? kwvl_blend_reduction(context, options.extend, false) : GGO_Xform{1, 0, 0, 1, 0, 0};
    const GGO_Xform blend = compose(compose(radial ? gop.radial.matrix : gop.linear.matrix, context->transform), scale);
    if (!radial) {
        if (!m.add_multistop(p->fills, &object_transform, &blend, &box, &gop.linear.points[0], &gop.linear.points[1],
                             options.rounding, options.extend, stops, count, to_image, fill))
            return false;
    } else if (!m.add_radial(p->fills, &object_transform, &blend, options.rounding, options.extend, stops,
                             &gop.radial.start_centre, &gop.radial.end_centre, gop.radial.end_radius, count, fill,
                             &to_image)) {
        return false;
    }
    if (!to_image) return true;
    const uint32_t with_opacity = local[0].colour.channels;
    return kwvl_convrt_sw_fill_to_img(context, op, static_cast<int32_t>(slot), scale, box, intent, fill, colour_buffer,
                                      flag == GOP_COLOR_IN_OWN_FORMAT ? operand->colour_format : nullptr,
                                      with_opacity - (local[0].colour.has_opacity ? 1u : 0u), with_opacity);
}

// The host's hint may say an operand is opaque; it is believed only where the fill agrees. An image tiled with gaps
// shows what lies between its copies, whatever its pixels.
void check_opaque_hint(KWVL_InstPriv* p, const GOP_Operand& gop, bool gap_tiling, KWVL_OperandFill* fill) {
    if (!(gop.hints & GOP_OPD_HINT_IS_OPAQUE)) return;
    if (fill->single) {
        if (gap_tiling)
            fill->handle.opaque = 0;
        else if (!fill->handle.opaque)
            GIO_log(p->log, 4, 0, "KWVL: GOP_OPD_HINT_IS_OPAQUE was set for a non-opaque operand. Ignoring the hint.");
        return;
    }
    bool any_clear = false;
    for (VELK_FillDivision& node : fill->divisions) {
        if (gap_tiling) node.handle.opaque = 0;
        any_clear = any_clear || !node.handle.opaque;
    }
    if (!gap_tiling && any_clear)
        GIO_log(p->log, 4, 0, "KWVL: GOP_OPD_HINT_IS_OPAQUE was set for a non-opaque operand. Ignoring the hint.");
}

}  // namespace

bool kwvl_operand_add_fill(KWVL_ImplDrawingContext* context, int32_t slot, const VYM_Operand* operand,
                           const VYM_Operator* op, uint32_t intent, const GGO_Box& box,
                           const GGO_Xform& object_transform, KWVL_OperandFill* fill, GBC_Color* colour_buffer,
                           uint32_t digireg) {
    KWVL_InstPriv* p = context->open_list;
    const GOP_Operand& gop = *operand->operand;
    bool made = false;
    bool gap_tiling = false;
    switch (gop.go_OpType) {
        case GOP_OPERAND_COLOR:
            made = add_flat_colour(context, operand, op, static_cast<uint32_t>(slot), intent, fill, colour_buffer,
                                   digireg);
            break;
        case GOP_OPERAND_LINEAR_BLEND:
        case GOP_OPERAND_3COLOR_BLEND:
            made = add_linear_blend(context, operand, op, static_cast<uint32_t>(slot), intent, box, object_transform,
                                    fill, colour_buffer);
            break;
        case GOP_OPERAND_MULTISTOP_BLEND:
        case GOP_OPERAND_RADIAL_BLEND:
            made = add_stop_blend(context, operand, op, static_cast<uint32_t>(slot), intent, box, object_transform,
                                  fill, colour_buffer);
            break;
        case GOP_OPERAND_IMAGE:
        case GOP_OPERAND_IMAGE_TILE:
            made = kwvl_operand_add_image(context, static_cast<uint32_t>(slot), operand, op, intent, box, fill,
                                          colour_buffer, digireg, &gap_tiling);
            break;
        case GOP_OPERAND_DELAYED_CONTEXT:
            if (p->hardware) {
                // The hardware cannot call the host while it renders: the context is read as an image now.
                VYM_Operand image{};
                GOP_Operand description{};
                KWVL_DelayedImageSource source{};
                kwvl_convert_delayed_operand_to_image_operand(p, operand, &image, &description, &source);
                return kwvl_operand_add_fill(context, slot, &image, op, intent, box, object_transform, fill,
                                             colour_buffer, 0);
            }
            made = kwvl_operand_add_delayed(context, operand, fill);
            break;
        default: return fail(p->errors, kUnsupportedOperand, static_cast<int>(gop.go_OpType));
    }
    if (!made) return false;
    check_opaque_hint(p, gop, gap_tiling, fill);
    fill->operand_kind = gop.go_OpType;
    fill->valid = 1;
    return true;
}

// A blend the list cannot hold as a blend becomes an image of it: the builder's image-create function makes an image
// whose rows render the blend on demand, at the reduced resolution S the blend was made for, and that image is added
// as the operand's fill in place of the blend.
#include "builder/kwvl/blend_image.h"

#include "builder/kwvl/operand_image.h"
#include "display_list/errors.h"
#include "revorav/support/geometry.h"

#include <cmath>

using velk::Error;
using velk::ErrorClass;
using velk::fail;

namespace {

constexpr Error kNoBlendImage{ErrorClass::no_memory, 14303200, "KWVL: Cannot create an image of the blend."};

// Blend images are read as they are made, never cached by id.
constexpr uint32_t kBlendImageDigireg = VELK_DIGIREG_BLEND_IMAGE;

uint8_t depth_index_of(uint32_t bits) {
    switch (bits) {
        case 1: return GNC_DEPTH_1;
        case 2: return GNC_DEPTH_2;
        case 4: return GNC_DEPTH_4;
        case 16: return GNC_DEPTH_16;
        default: return GNC_DEPTH_8;
    }
}

// The context's transform stands aside while the image, already placed in device space, is added.
class DeviceSpace {
public:
    explicit DeviceSpace(KWVL_ImplDrawingContext* context) : context_(context), saved_(context->transform) {
        context->transform = revorav::kIdentity;
    }
    DeviceSpace(const DeviceSpace&) = delete;
    DeviceSpace& operator=(const DeviceSpace&) = delete;
    ~DeviceSpace() { context_->transform = saved_; }

private:
    KWVL_ImplDrawingContext* context_;
    GGO_Xform saved_;
};

}  // namespace

uint32_t kwvl_colour_format_model(const GCM_ColourFormat& format) {
    const uint32_t sub = format.sub_code;
    switch (format.family) {
        case GCM_FAMILY_CALIBRATED: return sub == 0 || (sub >= 2 && sub <= 7) ? GBC_MODEL_ADDITIVE : GBC_MODEL_OTHER;
        case GCM_FAMILY_PROFILED: return sub == 4 || sub == 5 ? GBC_MODEL_ADDITIVE : GBC_MODEL_OTHER;
        case GCM_FAMILY_DEVICE:
            return sub <= GNC_GREY ? GBC_MODEL_ADDITIVE : sub <= GNC_K ? GBC_MODEL_SUBTRACTIVE : GBC_MODEL_OTHER;
        default: return GBC_MODEL_OTHER;
    }
}

GGO_Xform kwvl_blend_reduction(const KWVL_ImplDrawingContext* context, uint32_t extend, bool three_colours) {
    // Dots per inch the blend is rendered at; none beyond the known extend modes.
    double target = 0;
    if (three_colours || extend == 1 || extend == 2 || extend == 4)
        target = 75;
    else if (extend == 0 || extend == 3)
        target = 600;
    if (target == 0) return revorav::kIdentity;
    // The context transform's scale is the list's resolution.
    const GGO_Xform& m = context->transform;
    // The first ratio is taken in single precision, as the decision whether to reduce at all rests on it.
    const double sx = static_cast<float>(target) / static_cast<float>(std::fabs(m.a));
    if (!(sx < 1.0)) return revorav::kIdentity;
    const double sy = target / std::fabs(m.d);
    return {sx, 0, 0, sy, 0, 0};
}

bool kwvl_convrt_sw_fill_to_img(KWVL_ImplDrawingContext* context, const VYM_Operator* op, int32_t slot,
                                const GGO_Xform& scale, const GGO_Box& box, uint32_t intent, KWVL_OperandFill* fill,
                                GBC_Color* colour_buffer, const GCM_ColourFormat* format, uint32_t channels,
                                uint32_t channels_with_opacity) {
    KWVL_InstPriv* p = context->open_list;
    const KWVL_ModuleHooks& m = context->instance->modules;
    const GGO_Box reduced = revorav::map_box(scale, box);
    const double x0 = std::floor(reduced.x0), y0 = std::floor(reduced.y0);
    const double x1 = std::floor(reduced.x1) + 1, y1 = std::floor(reduced.y1) + 1;
    const GGO_Box pixels{x0, y0, x1, y1};

    SO_PixelFormat pixel = p->list->render_format;
    if (format) {
        pixel.opacity = channels_with_opacity != channels;
        pixel.channels = static_cast<uint8_t>(channels);
        pixel.model = kwvl_colour_format_model(*format);
    }
    GOP_Operand description{};
    VYM_Operand image{};
    image.operand = &description;
    // Made for conversion, the blend is now the image's: the copy frees it whatever becomes of the image.
    KWVL_OperandFill blend = *fill;
    const auto free_blend = [&] {
        if (m.free_converted_fill) m.free_converted_fill(p->fills, &blend);
        kwvl_free_fill_data(context, &blend);
    };
    VELK_ImageCreateFn create = context->instance->create_image;
    GMM_Inst* allocator = KWVM2_get_working_gmm(p->memory, KWVL_MEMORY_LIST);
    if (!create || !create(&blend, &pixels, p->ticket, p->converters, allocator, &pixel, &image)) {
        free_blend();
        return fail(p->errors, kNoBlendImage);
    }

    description.go_OpType = GOP_OPERAND_IMAGE;
    description.go_ColorInfo = GOP_COLOR_IN_RENDER_SPACE;
    description.depth_index = depth_index_of(p->list->render_format.bits);
    description.image.encoding = GOP_IE_NONE;
    description.image.channels = static_cast<uint8_t>(channels);
    const bool reduced_scale = scale.a < 1.0;
    description.image.flags = reduced_scale ? GOP_IMAGE_SMOOTH : 0;
    description.image.qualifier = reduced_scale ? GOP_QUAL_NEVER_COMPRESS : GOP_QUAL_PHOTOGRAPH;
    if (pixel.opacity) description.image.flags |= GOP_IMAGE_HAS_OPACITY;
    if (channels_with_opacity > 0) description.image.flags |= GOP_IMAGE_INTERLEAVED;
    description.image.width = static_cast<uint32_t>(x1 - x0);
    description.image.height = static_cast<uint32_t>(y1 - y0);
    // Image pixels to the device: the inverse of the reduction, from the box's corner.
    const double page = 1.0 / (10.0 * context->width);
    const std::optional<GGO_Xform> inverse = revorav::inverse({scale.a, scale.b, scale.c, scale.d, 0, 0}, page * page);
    GGO_Xform matrix = inverse ? *inverse : GGO_Xform{scale.a, scale.b, scale.c, scale.d, 0, 0};
    matrix.e = matrix.a * x0;
    matrix.f = matrix.d * y0;
    description.image.matrix = matrix;

    bool made = false;
    {
        const DeviceSpace device(context);
        made = kwvl_operand_add_fill(context, slot, &image, op, intent, box, revorav::kIdentity, fill, colour_buffer,
                                     kBlendImageDigireg);
    }
    // The image handle was the conversion's own: nothing of it is kept for the slot.
    void*& held = p->pending_images[slot];
    if (held && m.delete_image && p->images) m.delete_image(p->images, static_cast<KWIM_ImageStruct*>(held));
    held = nullptr;
    free_blend();
    return made;
}

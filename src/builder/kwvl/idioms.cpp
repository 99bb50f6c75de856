// Masks in disguise. A Porter-Duff "over" whose mask is an image with an 8-bit opacity that is only ever fully on or
// fully off is the same paint as a ROP3 that selects the source where a 1-bit mask is set and keeps the destination
// elsewhere, which the levels hold far more cheaply than an opacity per pixel. The ROP3 form paints the first operand
// through the 1-bit image as a glyph of the built-in font, where the list's glyphs reach the edges.
#include "builder/kwvl/idioms.h"
#include "builder/kwet/edges.h"
#include "builder/kwfl/font_layer.h"
#include "builder/kwvl/module_wiring.h"
#include "builder/kwvl/operand_image.h"
#include "display_list/errors.h"

#include <cstring>
#include <new>

using velk::Error;
using velk::ErrorClass;
using velk::fail;

namespace {

constexpr Error kPrepareFailed{ErrorClass::component, 14800118, "KWVL: GOP_ImagePrepareFn return failure."};
constexpr Error kNotDecompressed{ErrorClass::component, 14800135, "KWVL: GOP_ImagePrepareFn fail to decompress image."};
constexpr Error kBufferTooSmall{ErrorClass::component, 14800158, "KWVL: Insufficient large buffer for indirect image."};
constexpr Error kReadPrepareFailed{ErrorClass::component, 14800188, "KWVL: GOP_ImagePrepareFn return failure."};
constexpr Error kReadFailed{ErrorClass::component, 14800223, "KWVL: GOP_ImageReadFn return failure."};

constexpr uint32_t kMostMaskPixels = 4541;
constexpr uint32_t kLargestGlyphImage = 65535;
constexpr uint16_t kRop3SourceWhereMaskSet = 0xCA;
constexpr uint8_t kOpaque = 255;
constexpr uint32_t kBilevel = 6;  // the device format's sub-code of a 1-bit mask
// The glyph paint gives no positional ids and has no second operand; bits 1 and 6 name nothing it has either.
constexpr uint32_t kGlyphPaintClears = VYM_PAINT_POSITIONAL_CLIP_IDS | 1u << 1 | VYM_PAINT_SAME_OPERAND_2 | 1u << 6;

bool is_image(const VYM_Operand* operand) {
    const GOP_Operand* op = operand ? operand->operand : nullptr;
    return op && (op->go_OpType == GOP_OPERAND_IMAGE || op->go_OpType == GOP_OPERAND_IMAGE_TILE);
}

bool error_pending(const KWVL_ImplDrawingContext* context) {
    return context->errors && context->errors->level != GER_LEVEL_NONE;
}

bool renders_subtractive(const KWVL_ImplDrawingContext* context) {
    return context->open_list && context->open_list->list->render_format.model == GBC_MODEL_SUBTRACTIVE;
}

// An image the host can only deliver through its callbacks, read into rows of the paint's own: the rows stay
// valid for the whole paint, its repeat after a fallback included.
struct IndirectImage {
    uint8_t rows[kwvl::kIndirectImageBytes];
    VYM_Operand record;
    GOP_Operand description;
};
static_assert(sizeof(IndirectImage) <= sizeof(kwvl::IdiomBuffers::indirect));

bool read_indirect(KWVL_ImplDrawingContext* context, VYM_Operand* host, IndirectImage* copy) {
    GER_Inst* errors = context->errors;
    const GOP_Operand& gop = *host->operand;
    const uint32_t stride = host->imp_DirectImage.stride;
    const uint64_t reserved = uint64_t{stride} * gop.image.height;
    // Rows that do not fit the paint's buffer decline the idiom.
    if (!host->imp_ImagePrepareFn || !host->imp_ImageReadFn || reserved > sizeof copy->rows) return false;
    GOP_ImageRecord* record = host;
    if (gop.image.encoding != GOP_IE_NONE) {
        if (!record->imp_ImagePrepareFn(&record, 8, GOP_PREPARE_DECODE, false, false, gop.depth_index, 1, 1, 1, 1,
                                        false, 0))
            return fail(errors, kPrepareFailed);
        if (record->operand->image.encoding != GOP_IE_NONE) return fail(errors, kNotDecompressed);
        if (uint64_t{record->imp_DirectImage.stride} * record->operand->image.height > reserved)
            return fail(errors, kBufferTooSmall);
    }
    if (!record->imp_ImagePrepareFn(&record, 8, GOP_PREPARE_PIXELS, false, false, gop.depth_index, 1, 1, 1, 1, false,
                                    0))
        return fail(errors, kReadPrepareFailed);
    bool ok = true;
    for (uint32_t row = 0; ok && row < gop.image.height; ++row) {
        uint8_t* into = copy->rows + uint64_t{row} * stride;
        size_t have = 0;
        while (have < stride) {
            size_t delivered = 0, attributes = 0;
            if (!record->imp_ImageReadFn(record, record->image_context, uint64_t{row} * stride + have, into + have,
                                         stride - have, stride, &delivered, nullptr, 0, 0, &attributes)) {
                ok = false;
                break;
            }
            if (delivered == 0) break;
            have += delivered;
        }
    }
    if (record->imp_ImageFinishFn) (void)record->imp_ImageFinishFn(record, record->image_context);
    if (!ok) return fail(errors, kReadFailed);
    copy->description = gop;
    copy->record = *host;
    copy->record.operand = &copy->description;
    copy->record.imp_DirectImage = {copy->rows, stride, host->imp_DirectImage.flags};
    copy->record.imp_ImagePrepareFn = nullptr;
    copy->record.imp_ImageReadFn = nullptr;
    copy->record.imp_ImageFinishFn = nullptr;
    return true;
}

// The 1-bit mask of an opacity that is only 0 or 255, most significant bit first, set where opaque. False when
// the opacity takes another value, or one value everywhere, which the normal paint handles as well.
bool scan_opacity(const VYM_Operand& image, uint8_t* mask, uint32_t mask_stride) {
    const GOP_Operand& gop = *image.operand;
    const auto* pixels = static_cast<const uint8_t*>(image.imp_DirectImage.pixels);
    const uint32_t pixel_bytes = gop.image.channels == 0 ? 1u : 2u;
    const uint32_t opacity_at = pixel_bytes - 1;
    bool any_on = false, any_off = false;
    for (uint32_t y = 0; y < gop.image.height; ++y) {
        const uint8_t* row = pixels + uint64_t{y} * image.imp_DirectImage.stride;
        for (uint32_t x = 0; x < gop.image.width; ++x) {
            const uint8_t opacity = row[x * pixel_bytes + opacity_at];
            if (opacity == kOpaque) {
                mask[y * mask_stride + x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
                any_on = true;
            } else if (opacity == 0) {
                any_off = true;
            } else {
                return false;
            }
        }
    }
    return any_on && any_off;
}

// How the set bits of a mask are stored in the list: `inverted` when they are K, `device` when they are a colour of a
// device space (grey, bilevel or K) that the list converts, rather than values taken as they stand.
struct MaskBits {
    bool inverted = false;
    bool device = false;
};

// A 1-bit image of one channel, unindexed and in pixels the builder can read as they lie, whose set bits stand for
// one colour: grey, bilevel or K.
bool mask_image(const VYM_Operand& image, MaskBits* bits) {
    const GOP_Operand& gop = *image.operand;
    *bits = MaskBits{};
    if (gop.image.width > kLargestGlyphImage || gop.image.height > kLargestGlyphImage) return false;
    if ((gop.image.flags & GOP_IMAGE_INDEXED) || gop.depth_index != GNC_DEPTH_1 || gop.image.channels != 1)
        return false;
    const uint32_t flag = gop.go_ColorInfo & GOP_COLOR_FLAG_MASK;
    if (flag == GOP_COLOR_IN_OWN_FORMAT) {
        const GCM_ColourFormat* format = image.colour_format;
        if (!format || format->family != GCM_FAMILY_DEVICE) return false;
        if (format->sub_code != GCM_SPACE_GREY && format->sub_code != GCM_SPACE_K && format->sub_code != kBilevel)
            return false;
        bits->inverted = format->sub_code == GCM_SPACE_K;
        bits->device = true;
    } else if (flag != GOP_COLOR_UNCHANGED) {
        return false;
    }
    // The glyph reads packed rows in place; an image of no area paints nothing and reads none.
    if (gop.image.width == 0 || gop.image.height == 0) return true;
    return image.imp_DirectImage.pixels && image.imp_DirectImage.stride == (gop.image.width + 7) / 8;
}

}  // namespace

bool kwvl_optimize_pdover_maskin(VYM_DrawingContextTable* table, uint8_t intent, uint32_t flags, const VYM_Operator* op,
                                 const GSH_ShapeHolder* shape, uint32_t placement, KWVL_ClipInEffect* clips,
                                 VYM_Operand** operand1, VYM_Operand** operand2, VYM_Operand** operand3,
                                 kwvl::IdiomBuffers* buffers) {
    auto* context = static_cast<KWVL_ImplDrawingContext*>(table->object_paint.context);
    VYM_Operand* image = *operand2;
    const GOP_Operand& gop = *image->operand;
    const uint64_t pixels = uint64_t{gop.image.width} * gop.image.height;
    const bool qualifies = pixels <= kMostMaskPixels && (gop.image.flags & GOP_IMAGE_HAS_OPACITY) &&
                           !(gop.image.flags & GOP_IMAGE_HAS_VIEWPORT) && gop.depth_index == GNC_DEPTH_8 &&
                           gop.image.channels <= 1 &&
                           (gop.go_ColorInfo & GOP_COLOR_FLAG_MASK) == GOP_COLOR_IN_OWN_FORMAT;
    if (!qualifies || pixels == 0) return false;
    if (!image->imp_DirectImage.pixels) {
        auto* copy = new (buffers->indirect) IndirectImage;
        if (!read_indirect(context, image, copy)) return false;
        // From here on the paint, normal or not, reads the copy.
        image = *operand2 = &copy->record;
    }
    const uint32_t mask_stride = (gop.image.width + 7) / 8;
    const uint64_t mask_bytes = uint64_t{mask_stride} * gop.image.height;
    if (mask_bytes > sizeof buffers->mask) return false;
    uint8_t* mask = buffers->mask;
    std::memset(mask, 0, mask_bytes);
    if (!scan_opacity(*image, mask, mask_stride)) return false;
    GCM_ColourFormat bilevel{};
    bilevel.family = GCM_FAMILY_DEVICE;
    bilevel.reserved[0] = 3;  // as the host's records of a 1-bit device format carry it
    // Raster operations act on stored values: in a subtractive list the mask's set bits must be ink to select the
    // source.
    bilevel.sub_code = renders_subtractive(context) ? uint32_t{GCM_SPACE_K} : kBilevel;
    GOP_Operand description = *image->operand;
    description.go_ColorInfo = GOP_CLASS_GREY | GOP_COLOR_IN_OWN_FORMAT;
    description.depth_index = GNC_DEPTH_1;
    description.image.channels = 1;
    description.image.flags =
        static_cast<uint16_t>((description.image.flags & (GOP_IMAGE_UNIT_SQUARE | GOP_IMAGE_SMOOTH)) |
                              GOP_IMAGE_INTERLEAVED | GOP_IMAGE_SINGLE_CHANNEL);
    VYM_Operand one_bit = *image;
    one_bit.operand = &description;
    one_bit.imp_DirectImage = {mask, mask_stride, 0};
    one_bit.colour_format = &bilevel;
    VYM_Operator rop3 = *op;
    rop3.type = VYM_OPERATOR_ROP3;
    rop3.code = kRop3SourceWhereMaskSet;
    rop3.option = 0;
    rop3.mask_mode = 0;
    rop3.destination_flags = 0;
    return KWVL_object_paint(table, intent, flags, &rop3, shape, placement, clips, *operand1, &one_bit, *operand3);
}

bool kwvl_paint_rop3_mask_as_clip(VYM_DrawingContextTable* table, uint8_t intent, uint32_t flags,
                                  const VYM_Operator* op, const GSH_ShapeHolder* shape, uint32_t placement,
                                  KWVL_ClipInEffect* clips, VYM_Operand** operand1, VYM_Operand** operand2,
                                  VYM_Operand**) {
    auto* context = static_cast<KWVL_ImplDrawingContext*>(table->object_paint.context);
    KWVL_InstPriv* p = context->open_list;
    const VYM_Operand& image = **operand2;
    const GOP_Operand& gop = *image.operand;
    MaskBits bits;
    if (!mask_image(image, &bits)) return false;
    if (gop.image.width == 0 || gop.image.height == 0) return true;
    const KWVL_ModuleHooks& m = context->instance->modules;
    if (!p || !m.bitmap_glyph) return false;
    GGO_Xform matrix{};
    if (!kwvl_image_matrix(context->errors, gop, &matrix)) return false;
    // The raster operation selects by the stored pattern, so the glyph must show the source where the mask's set
    // bits are stored as all ones: a K mask's are ink, ones only in a subtractive render space; a grey or bilevel
    // mask's are white, ones only in an additive one; values taken as they stand are ones in both. (Where the stored
    // pattern differs between channels, as ink does in CMYK, only the channels that carry the mask can agree.)
    const bool ones_where_set = !bits.device || bits.inverted == renders_subtractive(context);
    const bool source_where_set = (op->code == kRop3SourceWhereMaskSet) == ones_where_set;
    const GSH_ShapeHolder* glyph =
        m.bitmap_glyph(p->font_layer, &image, matrix, context->transform, bits.inverted, source_where_set ? 1 : 0);
    if (!glyph) return false;
    // The first operand through the glyph, copied: the mask decides where, and nothing beneath is read.
    VYM_Operator copy = *op;
    copy.type = VYM_OPERATOR_ROP2;
    copy.code = VYM_ROP2_COPY;
    copy.mask_mode = VYM_MASK_NONE;
    copy.destination_flags = VYM_DESTINATION_NOT_NEEDED;
    const uint32_t glyph_flags = flags & ~kGlyphPaintClears;
    // The object's own shape clips the glyph. Its path is placed as the paint places it, through a copy of the path
    // record when the path names no placement of its own.
    KWVL_ClipInEffect own{};
    GPA_Path placed_path{};
    if (shape && shape->shape) {
        own.inside = 1;
        own.shape = *shape;
        own.next = clips;
        const uint16_t kind = shape->shape->kind;
        if ((kind == GSH_PATH || kind == GSH_STROKED_PATH) && shape->path && !shape->path->has_placement) {
            placed_path = *shape->path;
            placed_path.placement = static_cast<int32_t>(placement);
            placed_path.has_placement = true;
            own.shape.path = &placed_path;
        }
        clips = &own;
    }
    return KWVL_object_paint(table, intent, glyph_flags, &copy, glyph, placement, clips, *operand1, nullptr, nullptr);
}

bool kwvl_object_paint_idiom_detection(VYM_DrawingContextTable* table, uint8_t intent, uint32_t flags,
                                       const VYM_Operator* op, const GSH_ShapeHolder* shape, uint32_t placement,
                                       KWVL_ClipInEffect* clips, VYM_Operand** operand1, VYM_Operand** operand2,
                                       VYM_Operand** operand3, kwvl::IdiomBuffers* buffers, bool* result) {
    auto* context = static_cast<KWVL_ImplDrawingContext*>(table->object_paint.context);
    if (!op) return false;
    if (is_image(*operand2) && op->mask_mode == VYM_MASK_KEEP_WHERE_SET && op->type == VYM_OPERATOR_COMPOSITE &&
        op->code == 0 && op->option == 0) {
        if (kwvl_optimize_pdover_maskin(table, intent, flags, op, shape, placement, clips, operand1, operand2, operand3,
                                        buffers)) {
            *result = true;
            return true;
        }
        if (error_pending(context)) {
            *result = false;
            return true;
        }
    }
    uint32_t code = placement;
    if (shape && shape->shape && (shape->shape->kind == GSH_PATH || shape->shape->kind == GSH_STROKED_PATH) &&
        shape->path && shape->path->has_placement)
        code = static_cast<uint32_t>(shape->path->placement);
    const GOP_Operand* second = *operand2 ? (*operand2)->operand : nullptr;
    if (KWET_convert_pixel_placement(code, 0) == 0 && intent != 1 && second && second->go_OpType == GOP_OPERAND_IMAGE &&
        op->type == VYM_OPERATOR_ROP3 && (op->code == 0xAC || op->code == 0xCA)) {
        if (kwvl_paint_rop3_mask_as_clip(table, intent, flags, op, shape, placement, clips, operand1, operand2,
                                         operand3)) {
            *result = true;
            return true;
        }
        if (error_pending(context)) {
            *result = false;
            return true;
        }
    }
    return false;
}

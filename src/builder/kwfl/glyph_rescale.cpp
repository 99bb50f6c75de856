// Rescaling a bitmap glyph: the glyph's rows become a 1-bit image under the glyph matrix, painted into a memory
// drawing context as large as the glyph's device box. The context's ticket is one of the list's two 1-bit tickets,
// chosen by the glyph's polarity so that what was not painted comes out as "no ink" either way: set bits that are
// ink are painted as K into a K output, set bits that are paper as grey into a grey output. The host's receptor
// renders the context's list into the new glyph's rows when it is told of it.
#include "builder/kwfl/font_layer.h"
#include "builder/kwvl/kwvl.h"
#include "builder/utilities/image_source.h"
#include "display_list/errors.h"

#include <cstddef>
#include <cstring>

namespace {

using velk::Error;
using velk::ErrorClass;

constexpr Error kNoRescaledGlyph{ErrorClass::no_memory, 14800546, "KWVL: Out of memory for rescaling bitmap glyph",
                                 GER_LEVEL_ERROR, velk::kSourceFontLayer};
constexpr Error kNoRescaleContext{ErrorClass::missing_argument, 14800560,
                                  "KWVL: No drawing context to rescale a bitmap glyph in", GER_LEVEL_ERROR,
                                  velk::kSourceFontLayer};

// The glyph's rows as a 1-bit image of one device channel, grey or, for set bits that are ink, K, read through an
// image source over the rows. The render space takes a device channel as it is, so no host converter is needed.
struct GlyphImage {
    GCM_ColourFormat format{};
    GOP_Operand description{};
    VYM_Operand record{};
    VU_ImageContext source{};

    [[nodiscard]] bool make(const GFI_GlyphData& data, const GGO_Xform& matrix, GER_Inst* errors, GMM_Inst* allocator,
                            GCM_Ticket* ticket, const VELK_Instance& instance) {
        const bool ink = data.polarity != 0;
        format.family = GCM_FAMILY_DEVICE;
        format.channels = 1;
        format.sub_code = ink ? uint32_t{GCM_SPACE_K} : uint32_t{GCM_SPACE_GREY};
        description.go_OpType = GOP_OPERAND_IMAGE;
        description.go_ColorInfo = GOP_CLASS_GREY | GOP_COLOR_IN_OWN_FORMAT;
        description.depth_index = GNC_DEPTH_1;
        description.image.channels = 1;
        // Not single-channel: that flag makes a one-channel tone its own coverage where the render space has an
        // opacity channel, as the plain ticket's does, so paper would paint white and ink would paint nothing.
        description.image.flags = GOP_IMAGE_INTERLEAVED | GOP_IMAGE_EXACT;
        description.image.attenuation = 1.0f;
        description.image.qualifier = GOP_QUAL_NEVER_COMPRESS;
        description.image.width = data.width;
        description.image.height = data.height;
        description.image.matrix = matrix;
        record.operand = &description;
        record.colour_format = &format;
        VU_ImageContext* context = &source;
        if (!vu_gop_context_setup(&context, errors, data.bytes, nullptr, data.width, data.height, data.row_bytes,
                                  allocator, ticket, instance.tickets, instance.converters))
            return false;
        record.image_context = context;
        record.imp_ImagePrepareFn = vu_gop_image_prepare;
        record.imp_ImageReadFn = vu_gop_image_read;
        record.imp_ImageFinishFn = vu_gop_image_finish;
        return true;
    }
};

KWFL_BitmapGlyph* allocate(VELK_Instance* instance, const GFI_GlyphData& data, const KWFL_ResampleSize& size,
                           const GGO_Xform& matrix) {
    const uint64_t rows = uint64_t{size.row_bytes} * size.height;
    const uint64_t bytes = offsetof(KWFL_BitmapGlyph, rows) + rows + 1;
    auto* glyph = static_cast<KWFL_BitmapGlyph*>(kwvl_system_alloc(instance, bytes, KWVL_MEMORY_CONTEXT));
    if (!glyph) return nullptr;
    std::memset(glyph, 0, bytes);
    glyph->data.kind = GFI_GLYPH_BITMAP;
    // The device box's corner from the pen. The glyph edges place a bitmap by the matrix's linear part alone, so
    // its translation, which the box includes, is taken off again.
    glyph->data.origin = {matrix.a * data.origin.x + matrix.c * data.origin.y + size.box.x0 - matrix.e,
                          matrix.b * data.origin.x + matrix.d * data.origin.y + size.box.y0 - matrix.f};
    glyph->data.width = static_cast<uint16_t>(size.width);
    glyph->data.height = static_cast<uint16_t>(size.height);
    glyph->data.row_bytes = static_cast<uint16_t>(size.row_bytes);
    glyph->data.polarity = data.polarity;
    glyph->data.bytes = glyph->rows;
    glyph->glyph.data = &glyph->data;
    return glyph;
}

// Paints the image into a memory context whose pixels are the glyph's rows; fallback stays off meanwhile, as a
// layer rendered from inside a glyph would take the string's list away from under it.
bool paint_into(KWFL_ContextInstance* context, const GFI_GlyphData& data, const GGO_Xform& matrix,
                const KWFL_ResampleSize& size, KWFL_BitmapGlyph* glyph) {
    KWVL_DocumentContext* document = context->document;
    VELK_Instance* instance = document->instance;
    GCM_Ticket* ticket = data.polarity ? context->inverted_mask_ticket : context->mask_ticket;
    if (!ticket) return velk::fail(context->errors, kNoRescaleContext);
    GlyphImage image;
    if (!image.make(data, matrix, context->errors, KWVM2_get_working_gmm(document->memory, KWVL_MEMORY_DOCUMENT),
                    ticket, *instance))
        return false;
    const GGO_Xform to_rows{1, 0, 0, 1, -static_cast<double>(size.box.x0), -static_cast<double>(size.box.y0)};
    const VELK_MemoryContextWords words{uint64_t{size.row_bytes} * size.height,
                                        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(glyph->rows)), 0, 0};
    VYM_DrawingContextTable drawing{};
    KWVL_block_fallback(document);
    bool ok = KWVL_memory_context_start(context->errors, instance->table, document, &drawing, size.width, size.height,
                                        &to_rows, 0, 0, nullptr, ticket, 0, &words);
    if (ok) {
        ok = KWVL_object_paint(&drawing, 0, 0, nullptr, nullptr, 0, nullptr, &image.record, nullptr, nullptr);
        ok = ok ? KWVL_drawing_finish(&drawing) : (KWVL_drawing_discard(&drawing), false);
    }
    KWVL_allow_fallback(document);
    return ok;
}

}  // namespace

bool kwfl_resample_bitmap_glyph(KWFL_ContextInstance* context, const GFI_GlyphData& data, const GGO_Xform& matrix,
                                KWFL_BitmapGlyph** resampled) {
    *resampled = nullptr;
    if (!context->document || !context->document->instance) return velk::fail(context->errors, kNoRescaleContext);
    KWFL_ResampleSize size{};
    if (!kwfl_resample_size(matrix, data.width, data.height, 0, context->errors, &size)) return false;
    if (size.empty || data.width == 0 || data.height == 0) return true;
    VELK_Instance* instance = context->document->instance;
    KWFL_BitmapGlyph* glyph = allocate(instance, data, size, matrix);
    if (!glyph) return velk::fail(context->errors, kNoRescaledGlyph);
    if (!paint_into(context, data, matrix, size, glyph)) {
        kwvl_system_free(instance, glyph, KWVL_MEMORY_CONTEXT);
        return false;
    }
    *resampled = glyph;
    return true;
}

void kwfl_free_resampled(KWFL_ContextInstance* context) {
    if (context->resampled && context->document)
        kwvl_system_free(context->document->instance, context->resampled, KWVL_MEMORY_CONTEXT);
    context->resampled = nullptr;
    context->resampled_built_in = 0;
}

#include "builder/utilities/image_source.h"

#include "display_list/errors.h"

#include <cmath>
#include <cstring>

namespace {

constexpr velk::Error kNoImageContext{velk::ErrorClass::no_memory, 110, "KESTOP: Cannot create image context.",
                                      GER_LEVEL_ERROR, velk::kSourceImageTools};

// Copies `rows` rows of `row_bytes` from `source` to `destination` at `stride`.
void copy_rows(const uint8_t* source, uint32_t row_bytes, uint8_t* destination, size_t stride, size_t rows) {
    if (stride == row_bytes) {
        std::memcpy(destination, source, row_bytes * rows);
        return;
    }
    for (size_t row = 0; row < rows; ++row)
        std::memcpy(destination + row * stride, source + row * row_bytes, row_bytes);
}

uint32_t scaled(uint32_t size, float ratio) {
    const float product = static_cast<float>(size) * ratio;
    const uint32_t result = product >= 4294967295.0f ? UINT32_MAX : static_cast<uint32_t>(std::floor(product));
    return result ? result : 1;
}

}  // namespace

bool vu_gop_context_setup(VU_ImageContext** context, GER_Inst* errors, const uint8_t* pixels, const uint8_t* opacity,
                          uint32_t width, uint32_t height, uint32_t row_bytes, GMM_Inst* allocator, GCM_Ticket* ticket,
                          const GCM_TicketInterface* tickets, const GCM_ConverterInterface* converters) {
    VU_ImageContext* made = *context;
    const bool made_here = !made;
    if (made_here) {
        made = static_cast<VU_ImageContext*>(GMM_alloc(allocator, sizeof(VU_ImageContext)));
        if (!made) return errors ? velk::fail(errors, kNoImageContext) : false;
    }
    std::memset(made, 0, sizeof *made);
    made->made_here = made_here;
    made->width = width;
    made->height = height;
    made->row_bytes = row_bytes;
    made->pixels = pixels;
    made->opacity = opacity;
    made->allocator = allocator;
    made->ticket = ticket;
    made->tickets = tickets;
    made->converters = converters;
    *context = made;
    return true;
}

bool vu_gop_image_prepare(GOP_ImageRecord** record, uint32_t format, uint32_t /*mode*/, bool rescale,
                          bool convert_colour, uint32_t depth_index, float x_ratio_high, float x_ratio_low,
                          float y_ratio_high, float y_ratio_low, bool /*attributes*/, uint32_t /*reserved*/) {
    GOP_ImageRecord* given = *record;
    auto* context = static_cast<VU_ImageContext*>(given->image_context);
    context->next_row = 0;
    const bool unit_scale = x_ratio_low <= 1 && x_ratio_high >= 1 && y_ratio_low <= 1 && y_ratio_high >= 1;
    if (!convert_colour && depth_index == given->operand->depth_index && (!rescale || unit_scale)) return true;

    context->record_copy = *given;
    context->header_copy = *given->operand;
    context->record_copy.operand = &context->header_copy;
    context->record_copy.image_id = 0;
    GOP_Operand& header = context->header_copy;
    if (rescale) {
        header.image.width = scaled(header.image.width, x_ratio_high);
        header.image.height = scaled(header.image.height, y_ratio_high);
    }
    header.depth_index = static_cast<uint16_t>(depth_index);
    const GOP_ImageChange change{format,           convert_colour,    context->ticket, context->converters,
                                 context->tickets, context->allocator};
    if (!GOP_image_change_prepare(&context->record_copy, &header, given, &change)) return false;
    *record = &context->record_copy;
    return true;
}

bool vu_gop_image_read(GOP_ImageRecord* /*record*/, void* context_word, uint64_t /*offset*/, uint8_t* buffer,
                       size_t size, size_t row_stride, size_t* delivered, uint8_t* opacity, size_t /*opacity_size*/,
                       size_t opacity_row_stride, size_t* opacity_delivered) {
    auto* context = static_cast<VU_ImageContext*>(context_word);
    *delivered = 0;
    *opacity_delivered = 0;
    if (row_stride == 0 || context->next_row >= context->height || context->width == 0) return true;
    size_t rows = size / row_stride;
    rows = rows < context->height - context->next_row ? rows : context->height - context->next_row;
    if (rows == 0) return true;
    copy_rows(context->pixels + size_t{context->next_row} * context->row_bytes, context->row_bytes, buffer, row_stride,
              rows);
    *delivered = row_stride * rows;
    if (opacity && context->opacity) {
        copy_rows(context->opacity + size_t{context->next_row} * context->width, context->width, opacity,
                  opacity_row_stride, rows);
        *opacity_delivered = opacity_row_stride * rows;
    }
    context->next_row += static_cast<uint32_t>(rows);
    return true;
}

bool vu_gop_image_finish(GOP_ImageRecord*, void*) {
    return true;
}

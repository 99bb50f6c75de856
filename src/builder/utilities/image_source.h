// An image source over pixels the builder already holds in memory (rescaled glyphs, groups rendered to memory), so
// that they can be painted through the ordinary image path. The context sits in the image record's context slot.
#pragma once

#include <revorav/colour_management.h>
#include <revorav/error.h>
#include <revorav/memory.h>
#include <revorav/operand.h>

#include <cstdint>

struct VU_ImageContext {
    uint8_t made_here;  // this setup allocated the context
    uint32_t width;     // also the length of an opacity row: one byte a pixel
    uint32_t height;
    uint32_t row_bytes;
    const uint8_t* pixels;
    const uint8_t* opacity;  // may be null
    uint32_t next_row;
    // What a prepare that changes the image delivers through.
    GOP_ImageRecord record_copy;
    GOP_Operand header_copy;
    GMM_Inst* allocator;
    GCM_Ticket* ticket;
    const GCM_TicketInterface* tickets;
    const GCM_ConverterInterface* converters;
};

// Reuses `*context` when it is set, else allocates one from `allocator`. False when it cannot.
[[nodiscard]] bool vu_gop_context_setup(VU_ImageContext** context, GER_Inst* errors, const uint8_t* pixels,
                                        const uint8_t* opacity, uint32_t width, uint32_t height, uint32_t row_bytes,
                                        GMM_Inst* allocator, GCM_Ticket* ticket, const GCM_TicketInterface* tickets,
                                        const GCM_ConverterInterface* converters);

bool vu_gop_image_prepare(GOP_ImageRecord** record, uint32_t format, uint32_t mode, bool rescale, bool convert_colour,
                          uint32_t depth_index, float x_ratio_high, float x_ratio_low, float y_ratio_high,
                          float y_ratio_low, bool attributes, uint32_t reserved);
bool vu_gop_image_read(GOP_ImageRecord* record, void* context, uint64_t offset, uint8_t* buffer, size_t size,
                       size_t row_stride, size_t* delivered, uint8_t* opacity, size_t opacity_size,
                       size_t opacity_row_stride, size_t* opacity_delivered);
bool vu_gop_image_finish(GOP_ImageRecord* record, void* context);

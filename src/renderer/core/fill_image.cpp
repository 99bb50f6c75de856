// An image operand that renders a fill on demand: each read writes the requested rows of the fill over a box with
// the fill's own pixel writer, with no display list and no edge tracking.
#include <vym_velk/renderer.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "display_list/fills.h"
#include "display_list/levels.h"
#include "renderer/format_code.h"
#include "renderer/output/output.h"
#include "renderer/render_records.h"
#include "revorav/support/numeric.h"

namespace {

struct SOUL_Image {
    const VELK_FillSource* source;
    GCM_Ticket* ticket;  // kept for the builder; not used
    const GCM_ConverterInterface* converters;
    GMM_Inst* allocator;
    SO_PixelFormat format;
    uint16_t format_code;
    int32_t x0;
    int32_t next_row;
    int32_t width;
    int32_t height;  // kept; reads past it still render
    int32_t rows_delivered;
    // Packed formats are written through an 8- or 16-bit writer into this line and screened from there, as the band
    // loop does for packed output. It is made with the image, so that a read needs no memory: a shortage met in a
    // read could only be reported as the source failing, and would end the page instead of starting the fallback.
    void* temp_allocation;
    uint8_t* temp_line;
    uint64_t temp_size;
};

bool soul_image_prepare(GOP_ImageRecord**, uint32_t, uint32_t, bool, bool, uint32_t, float, float, float, float, bool,
                        uint32_t) {
    return true;
}

bool give_temp_line(SOUL_Image* image) {
    constexpr uint32_t kPackedBits = 7;
    const SO_PixelFormat& format = image->format;
    if (format.bits > kPackedBits || image->width <= 0) return true;
    const uint64_t bytes = uint64_t(image->width) * (format.channels + (format.opacity ? 1 : 0));
    image->temp_allocation = GMM_alloc(image->allocator, bytes + 15);
    if (!image->temp_allocation) return false;
    image->temp_line = revorav::align_up(static_cast<uint8_t*>(image->temp_allocation), 16);
    image->temp_size = bytes;
    return true;
}

void free_image(SOUL_Image* image) {
    GMM_free(image->allocator, image->temp_allocation);
    GMM_free(image->allocator, image);
}

// Renders the next size / row_stride rows into `buffer`. False when the fill has no writer for the format.
bool soul_image_read(GOP_ImageRecord*, void* context, uint64_t, uint8_t* buffer, size_t size, size_t row_stride,
                     size_t* delivered, uint8_t*, size_t, size_t, size_t* attributes_delivered) {
    auto& image = *static_cast<SOUL_Image*>(context);
    if (delivered) *delivered = 0;
    if (attributes_delivered) *attributes_delivered = 0;
    const size_t rows = row_stride ? size / row_stride : 0;
    if (image.width > 0 && rows > 0) {
        SOUT_Choice choice{};
        // A plain table look-up: the writer gets a ticket of the image's own format and a level without levels.
        if (!SOUT_look_up_writers(&image.source->handle, image.format_code, image.format_code, &choice) ||
            !choice.output) {
            return false;
        }
        SO_RenderTicket ticket{};
        ticket.output_format = ticket.render_format = image.format;
        ticket.band = {image.x0, image.next_row, image.x0 + image.width, image.next_row + static_cast<int32_t>(rows)};
        SO_Inst local{};
        SO_Inst* instance = &local;
        instance->allocator = image.allocator;
        instance->ticket = &ticket;
        instance->output_format_code = image.format_code;
        instance->band = ticket.band;
        instance->current_line = image.next_row;
        instance->pixel_cursor = image.x0;
        instance->slot.instance = instance;
        instance->slot.temp_line = image.temp_line;
        instance->slot.temp_size = image.temp_size;
        // Packed writers read the level's attribute byte, which an image has none of: a blank level stands in.
        VELK_ObjectLevel blank{};
        SO_ActiveLevel level{};
        level.level = &blank;
        level.fill = const_cast<VELK_FillHandle*>(&image.source->handle);
        level.output = choice.output;
        level.stack = choice.stack;
        level.stack_format_code = image.format_code;
        level.format = image.format;
        SO_OutBufDesc colour{buffer, static_cast<uint32_t>(rows * row_stride), static_cast<int32_t>(row_stride),
                             static_cast<int32_t>(image.format.channels + (image.format.opacity ? 1 : 0)), 0};
        SO_OutBufs out{};
        out.buffer_count = 1;
        out.buffers = &colour;
        instance->out = &out;
        bool ok = true;
        for (size_t row = 0; ok && row < rows; ++row) {
            ok = choice.output(&instance->slot, &level, image.x0, image.width, &out);
            ++instance->current_line;
            colour.data += row_stride;
        }
        if (!ok) return false;
    }
    image.rows_delivered += static_cast<int32_t>(rows);
    image.next_row += static_cast<int32_t>(rows);
    if (delivered) *delivered = size;
    return true;
}

bool soul_image_finish(GOP_ImageRecord*, void* context) {
    free_image(static_cast<SOUL_Image*>(context));
    return true;
}

}  // namespace

bool SO_create_image(const VELK_FillSource* source, const GGO_Box* box, GCM_Ticket* ticket,
                     const GCM_ConverterInterface* converters, GMM_Inst* allocator, const SO_PixelFormat* format,
                     GOP_ImageRecord* image) {
    if (!source || !box || !format || !image || !allocator) return false;
    // The box becomes whole pixels: it must be a finite box that is not inverted.
    if (!std::isfinite(box->x0) || !std::isfinite(box->y0) || !std::isfinite(box->x1) || !std::isfinite(box->y1) ||
        box->x1 < box->x0 || box->y1 < box->y0) {
        return false;
    }
    auto* state = static_cast<SOUL_Image*>(GMM_calloc(allocator, sizeof(SOUL_Image)));
    if (!state) return false;
    new (state) SOUL_Image{};
    state->source = source;
    state->ticket = ticket;
    state->converters = converters;
    state->allocator = allocator;
    state->format_code = SOUT_FormatCode(*format);
    // The writers get the format that the code stands for (another model reads as additive, an odd depth as 8
    // bits), with the channels the caller's rows really hold.
    state->format = SOUT_format_of_code(state->format_code);
    state->format.channels = format->channels;
    state->x0 = revorav::floor_to_int(box->x0);
    state->next_row = revorav::floor_to_int(box->y0);
    state->width = revorav::ceil_to_int(box->x1 - box->x0);
    state->height = revorav::ceil_to_int(box->y1 - box->y0);
    if (!give_temp_line(state)) {
        free_image(state);
        return false;
    }
    // The image is read through its callbacks only, in rows of four bytes a pixel.
    image->imp_DirectImage = {nullptr, static_cast<uint32_t>(std::max(state->width, 0)) * 4, 0};
    image->grey_hint = GOP_GREY_NOT_ASKED;
    image->delayed_start = nullptr;
    image->delayed_render = nullptr;
    image->delayed_client_data = nullptr;
    image->imp_ImagePrepareFn = soul_image_prepare;
    image->imp_ImageReadFn = soul_image_read;
    image->imp_ImageFinishFn = soul_image_finish;
    image->image_context = state;
    return true;
}

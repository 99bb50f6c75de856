// The choice of writers: per render the stack and background writers, per level the writers of its fill kind in the
// output format and in its compositing format. A level's two slots start as lazy choosers, so a level that is never
// written costs no look-up.
#include <vym_velk/display_list.h>
#include <vym_velk/halftone.h>

#include "display_list/errors.h"
#include "display_list/fills.h"
#include "display_list/levels.h"
#include "renderer/core/image_decompression.h"
#include "renderer/format_code.h"
#include "renderer/output/bilinear/kept_rows.h"
#include "renderer/output/fills/fill_layouts.h"
#include "renderer/output/halftone/dither_matrix.h"
#include "renderer/output/nearest/kept_row.h"
#include "renderer/output/nearest/kept_tile_row.h"
#include "renderer/output/nearest/nearest.h"
#include "renderer/output/output.h"

namespace {

constexpr uint32_t kFullOpacity8 = 255;
constexpr uint32_t kFullOpacity16 = 65535;

constexpr velk::Error kNoWriter{velk::ErrorClass::component, 701, "The level's fill has no writer for this format."};
constexpr velk::Error kUnpatchedDecompression{velk::ErrorClass::renderer, 700, "Fill has unpatched decomp buffers."};

bool is_packed(uint32_t bits) {
    return bits == 1 || bits == 2 || bits == 4;
}

// Packed output is screened in units of the render depth, one plane a sample, at most four of them, and each
// plane's cells hold the thresholds of the output depth: a cell of fewer would be read past its end.
bool matrices_fit(const SO_RenderTicket& ticket) {
    const uint32_t bits = ticket.output_format.bits;
    if (!is_packed(bits) || ticket.dither_set_count <= 0) return true;
    const uint32_t samples = ticket.output_format.channels + (ticket.output_format.opacity ? 1 : 0);
    if (samples > SO_DITHER_MAX_PLANES || !ticket.dither_sets) return false;
    const uint32_t value_bytes = ticket.render_format.bits > 8 ? 2 : 1;
    for (int32_t m = 0; m < ticket.dither_set_count; ++m) {
        const SO_DitherMatrix* matrix = ticket.dither_sets[m];
        if (matrix && !velk::output::matrix_fits(*matrix, value_bytes, bits, samples)) return false;
    }
    return ticket.dither_sets[0] != nullptr;
}

const std::array<SOUT_OutputFn, SO_FORMAT_CODE_COUNT>* table_of(const VELK_FillHandle& fill) {
    if (velk::is_direct(fill.kind)) return &SOUT_output_from_flat;
    if (fill.kind != velk::FillKind::object || !fill.object) return nullptr;
    switch (fill.object->type) {
        case velk::FillType::flat: return &SOUT_output_from_flat;
        case velk::FillType::ramp: return &SOUT_output_from_ramp;
        case velk::FillType::radial_blend: return &SOUT_output_from_radial_blend;
        case velk::FillType::linear_blend: return &SOUT_output_from_linear_blend;
        case velk::FillType::delayed_context: return &SOUT_output_from_delayed_context;
        default: return nullptr;
    }
}

// The image's source slot: 3 x colour space + depth step. Two or more than four components are n-channel images,
// which are never interpolated.
uint32_t image_slot(VELK_ImageFill& image) {
    uint32_t space;
    const bool subtractive = image.colour_model == GBC_MODEL_SUBTRACTIVE;
    if (image.channels == 2 || image.channels > 4) {
        space = 5;
        image.sampling = velk::Sampling::nearest;
    } else if (image.channels == 0) {
        space = 4;
    } else if (image.channels == 1) {
        space = subtractive ? 3 : 1;
    } else {
        space = subtractive ? 2 : 0;
    }
    const uint32_t depth = image.depth_code == GNC_DEPTH_8 ? 1 : image.depth_code == GNC_DEPTH_16 ? 2 : 0;
    return 3 * space + depth;
}

// An image whose every sample is opaque, with no replicated tone that would weight the blend by opacity: a node
// composited from it alone holds the colour that its CMYK writer gives.
bool opaque_image(const VELK_ImageFill& image) {
    return image.channels != 0 && !image.has_opacity && image.opacity == 0xFFFF && !image.replicate;
}

// Whether compositing a plain copy of `object` over the white backdrop gives every pixel the level's own attribute
// and registration bytes, as a direct writer gives them: the source's tags are taken as they are, or the ticket's
// rule keeps them against the white attribute.
bool composites_to_own_tags(const SO_RenderTicket& ticket, const VELK_ObjectLevel& object) {
    const bool plain_copy = object.operator_type == velk::OperatorType::raster && object.op == velk::kRop2Copy &&
                            object.region_mask == 7 && !object.convert;
    if (!plain_copy || ticket.post_render_convert) return false;
    if (object.attribute_source == velk::AttributeSource::level) return true;
    if (object.attribute_source != velk::AttributeSource::ticket) return false;
    const uint8_t own = object.attribute, white = ticket.white_attribute;
    switch (ticket.attribute_mode) {
        case SO_ATTRIBUTES_FLAG: return (own & white) == own;                        // the two tags anded
        case SO_ATTRIBUTES_VALUE: return white == 0xFF || white == own || own == 0;  // equal tags kept, others 0
        case SO_ATTRIBUTES_ROP:
        case SO_ATTRIBUTES_HALVEX:
        case SO_ATTRIBUTES_HALVEX_TRANSPARENT_DESTINATION: return true;  // a copy takes the source's tag
        default: return false;
    }
}

// Packed CMYK output, which has no bilinear writers of its own: an opaque image that asks to be screened, copied
// plainly, is written to the packer at once instead of through a node, to the same bits.
bool packs_directly(const SO_Inst* instance, const SO_ActiveLevel* level, const VELK_ImageFill& image) {
    const SO_RenderTicket& ticket = *instance->ticket;
    return is_packed(ticket.output_format.bits) && SOUT_layout_of(instance->output_format_code) == SOUT_LAYOUT_CMYK &&
           level->level && composites_to_own_tags(ticket, *level->level) && opaque_image(image) && !image.no_dither;
}

// The image rows the slot keeps for the runs after the one that made them: forgotten when image data may have
// changed under them, and freed when a render is set up again or the instance goes.
void forget_kept_records(SO_RenderSlot* slot) {
    velk::output::bilinear::forget_kept_rows(slot);
    velk::output::forget_kept_nearest_row(slot);
    velk::output::forget_kept_tile_row(slot);
}

// The slot may not have been joined to its instance yet.
void free_kept_records(SO_Inst* instance) {
    SO_RenderSlot& slot = instance->slot;
    slot.kept_rows.free(instance->allocator);
    slot.kept_nearest.free(instance->allocator);
    slot.kept_tile.free(instance->allocator);
}

bool choose_image(SO_Inst* instance, SO_ActiveLevel* level, VELK_ImageFill& image) {
    const uint32_t slot = image_slot(image);
    const uint16_t output_code = instance->output_format_code;
    const uint16_t stack_code = level->stack_format_code;
    const bool interpolated =
        image.sampling == velk::Sampling::bilinear && SOUT_output_from_interpolated_bitmap[stack_code];
    const SOUT_OutputFn* const* table =
        interpolated ? SOUT_output_from_interpolated_bitmap.data() : SOUT_output_from_bitmap.data();
    level->output = table[output_code] ? table[output_code][slot] : nullptr;
    if (interpolated && !level->output && packs_directly(instance, level, image))
        level->output = SOUT_packed_cmyk_from_interpolated_bitmap;
    level->stack = table[stack_code] ? table[stack_code][slot] : nullptr;
    // Decompression swaps the data for the decompressed pixels and clears the compression, so the compression
    // alone says whether it is still to be done; the buffer is where it goes.
    if (image.compression != velk::ImageCompression::none) {
        if (!level->fill->decompression_patched) return velk::fail(instance->errors, kUnpatchedDecompression);
        if (!soic_decompress_image(instance, &image)) return false;
        // The buffer may have held another fill's pixels.
        forget_kept_records(&instance->slot);
    }
    if (image.attribute_compression != velk::ImageCompression::none) {
        if (!soic_decompress_attr(instance, &image)) return false;
    }
    return true;
}

}  // namespace

bool SOUT_output_nothing(SO_RenderSlot*, SO_ActiveLevel*, int32_t, int32_t, const SO_OutBufs*) {
    return true;
}

bool SOUT_init(SO_Inst* instance) {
    // Rows kept for another list, or for a band of another width.
    free_kept_records(instance);
    const SO_RenderTicket& ticket = *instance->ticket;
    const SO_PixelFormat& output = ticket.output_format;
    const SO_PixelFormat& render = ticket.render_format;
    const VELK_DisplayList* list = instance->display_list;
    const bool fold = list && list->fold;
    if ((output.opacity || fold) && !render.opacity) return false;
    // Folding lays composited colour over white for an output that cannot hold opacity; an output that holds it
    // receives the composited pixels as they are, so its folding slot is the one without folding.
    const bool folds = fold && !output.opacity;
    instance->stack_writer_folding = SOUT_output_from_stack[SOUT_stack_index(output, render, folds)];
    instance->stack_writer_opaque = SOUT_output_from_stack[SOUT_stack_index(output, render, false)];
    if (!instance->stack_writer_folding || !instance->stack_writer_opaque) return false;
    if (!matrices_fit(ticket)) return false;
    instance->output_format_code = SOUT_FormatCode(output);
    instance->nearest_span_form = SOUT_nearest_span_form_of(instance->output_format_code);
    instance->background_writer = ticket.background_mode == SO_BACKGROUND_RENDER_BUFFER
                                      ? SOUT_output_from_render_buffer[SOUT_render_buffer_index(output, render)]
                                      : SOUT_output_from_white[instance->output_format_code];
    // The band loop calls the background writer whenever the background is not kept.
    if (!instance->background_writer && ticket.background_mode != SO_BACKGROUND_KEEP) return false;
    instance->subtractive_output = output.model == GBC_MODEL_SUBTRACTIVE;
    instance->white_opacity = list && list->transparent_backdrop ? 0
                              : output.bits <= 8                 ? kFullOpacity8
                                                                 : kFullOpacity16;
    instance->output_components = output.channels + (output.opacity ? 1 : 0);
    // The compositor writes a ternary level's pattern through it.
    instance->stack_writer_chooser = SOUT_stack_pattern;
    return true;
}

void SOUT_cleanup(SO_Inst* instance) {
    free_kept_records(instance);
}

bool SOUT_look_up_writers(const VELK_FillHandle* fill, uint16_t output_code, uint16_t stack_code, SOUT_Choice* choice) {
    const auto* table = fill ? table_of(*fill) : nullptr;
    if (!table || output_code >= SO_FORMAT_CODE_COUNT || stack_code >= SO_FORMAT_CODE_COUNT) return false;
    choice->output = (*table)[output_code];
    choice->stack = (*table)[stack_code];
    return true;
}

namespace {

// An output layout whose writers take no account of the colour model.
bool model_blind(uint16_t output_code) {
    const velk::output::FillLayout layout = velk::output::fill_layout_of(output_code);
    return layout == velk::output::FillLayout::nch || layout == velk::output::FillLayout::nch_op;
}

// A host-painted fill is started when a level's own writers are chosen, never for a ternary level's pattern.
bool choose_writers(SO_Inst* instance, SO_ActiveLevel* level, bool start_host_fill) {
    VELK_FillHandle* fill = level->fill;
    if (!fill) return false;
    if (VELK_ImageFill* image = velk::fill_object<VELK_ImageFill>(*fill)) {
        if (!choose_image(instance, level, *image)) return false;
    } else {
        SOUT_Choice choice{};
        if (!SOUT_look_up_writers(fill, instance->output_format_code, level->stack_format_code, &choice)) return false;
        level->output = choice.output;
        level->stack = choice.stack;
        auto* delayed = velk::fill_object<VELK_DelayedContextFill>(*fill);
        if (delayed && delayed->start && start_host_fill) {
            // Its result changes nothing: the host paints what it can when asked.
            (void)delayed->start(delayed->client_data, false, &delayed->parameters, fill);
        }
    }
    if (VELK_ObjectLevel* object = level->level) {
        bool direct = level->output != nullptr;
        const bool gradient =
            fill->kind == velk::FillKind::object &&
            (fill->object->type == velk::FillType::ramp || fill->object->type == velk::FillType::radial_blend ||
             fill->object->type == velk::FillType::linear_blend);
        const bool other_model = instance->ticket && instance->ticket->output_format.model != level->format.model;
        if (gradient && other_model) direct = false;
        // The n-channel writers take a colour's values as they stand, where the stack writer converts them between
        // the models: such a level goes the stack writer's road, opaque or not, so that both write one colour.
        if (other_model && model_blind(instance->output_format_code)) direct = false;
        if (!direct) object->state.direct_output = 0;
    }
    return true;
}

}  // namespace

bool SOUT_choose_output_functions(SO_Inst* instance, SO_ActiveLevel* level) {
    return choose_writers(instance, level, true);
}

bool SOUT_output_generic(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out) {
    if (!SOUT_choose_output_functions(slot->instance, level)) return false;
    if (!level->output) return velk::fail(slot->instance->errors, kNoWriter);
    return level->output(slot, level, x, count, out);
}

// A level whose fill has no writer in its compositing format cannot be composited: the span fails.
bool SOUT_stack_generic(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out) {
    if (!SOUT_choose_output_functions(slot->instance, level)) return false;
    if (!level->stack) return velk::fail(slot->instance->errors, kNoWriter);
    return level->stack(slot, level, x, count, out);
}

// The temporary level that carries a pattern lives for one span, so its writer is chosen afresh each time.
bool SOUT_stack_pattern(SO_RenderSlot* slot, SO_ActiveLevel* level, int32_t x, int32_t count, const SO_OutBufs* out) {
    if (!choose_writers(slot->instance, level, false)) return false;
    if (!level->stack) return velk::fail(slot->instance->errors, kNoWriter);
    return level->stack(slot, level, x, count, out);
}

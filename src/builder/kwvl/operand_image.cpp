// Image operands: the host's image description becomes the image module's parameters, the module reads the image
// into list memory, and its handle is written as the slot's fill. Delayed drawing contexts become fills that the
// renderer has the host paint, or, where the list cannot call the host while it renders, images read from the host.
#include "builder/kwvl/operand_image.h"

#include "builder/kwet/edges.h"
#include "builder/kwim/image_module.h"
#include "builder/kwvl/colour_tickets.h"
#include "builder/kwvl/digireg.h"
#include "display_list/errors.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using velk::Error;
using velk::ErrorClass;
using velk::fail;

namespace {

constexpr Error kUnitSquare{ErrorClass::invalid, 14302134,
                            "KWVL: Cannot transform from unit square when image width or height is zero."};
constexpr Error kNoTicketInfo{ErrorClass::invalid, 14302269, "KWVL: Error getting color ticket info.", GER_LEVEL_FATAL};
constexpr Error kBadColourFlag{ErrorClass::invalid, 14302320,
                               "KWVL: Invalid colour flag element of go_ColorInfo in operand."};
constexpr Error kNoImageModule{ErrorClass::system, 14302121, "KWVL: No image module for the list."};
constexpr Error kNoDelayedFill{ErrorClass::no_memory, 14303542,
                               "KWVL: Cannot allocate heap memory for delayed context fill."};

// A product that should be whole, as 61/7 x 7, may come out just below it.
constexpr double kTruncationSlack = 1e-9;

// Builds the matrix that applies `first` and then `then`, so the argument order matters. With
// `first` scaling x by 2 and moving it by 3, and `then` scaling by 10 and moving by 5, the result
// moves x by 10 * 3 + 5 = 35; swapped, it would move it by 2 * 5 + 3 = 13.
GGO_Xform compose(const GGO_Xform& first, const GGO_Xform& then) {
    return {then.a * first.a + then.c * first.b,          then.b * first.a + then.d * first.b,
            then.a * first.c + then.c * first.d,          then.b * first.c + then.d * first.d,
            then.a * first.e + then.c * first.f + then.e, then.b * first.e + then.d * first.f + then.f};
}

// The image's colour-space code and whether it is the image's own (device) space rather than the ticket's choice.
bool colour_space_of(KWVL_InstPriv* p, const VYM_Operand& operand, KWIM_ImageParams* parameters) {
    const GOP_Operand& gop = *operand.operand;
    parameters->colour_space = KWIM_CS_RGB;
    parameters->device_space = 0;
    switch (gop.go_ColorInfo & GOP_COLOR_FLAG_MASK) {
        // The defaults set above stand here: RGB, with device_space 0.
        case GOP_COLOR_BY_SPACE_ID: return true;
        case GOP_COLOR_IN_RENDER_SPACE: {
            SO_PixelFormat render{};
            if (!kwvl::ticket_render_space(p->tickets, p->ticket, &render)) return fail(p->errors, kNoTicketInfo);
            const uint32_t channels = gop.image.channels;
            bool chosen = true;
            if (render.model == GBC_MODEL_ADDITIVE && channels == 3) {
                parameters->colour_space = KWIM_CS_RGB;
            } else if (render.model == GBC_MODEL_ADDITIVE && channels == 1) {
                parameters->colour_space = KWIM_CS_GREY;
            } else if (render.model == GBC_MODEL_SUBTRACTIVE && channels == 4) {
                parameters->colour_space = KWIM_CS_CMYK;
            } else if (render.model == GBC_MODEL_SUBTRACTIVE && channels == 1) {
                parameters->colour_space = KWIM_CS_K;
            } else {
                parameters->colour_space = KWIM_CS_OTHER;
                chosen = false;
            }
            // A recognised space counts as the image's own only when its channel count differs
            // from the render space's. A one-channel image in a three-channel additive space gives
            // KWIM_CS_GREY with device_space 1, while a three-channel image there gives
            // KWIM_CS_RGB with 0. A pairing that is not listed gives KWIM_CS_OTHER with 0.
            parameters->device_space = chosen && render.channels != channels ? 1 : 0;
            return true;
        }
        // A format of another family, or no format at all, is not an error: it keeps the RGB
        // defaults.
        case GOP_COLOR_IN_OWN_FORMAT:
            if (operand.colour_format && operand.colour_format->family == GCM_FAMILY_DEVICE) {
                parameters->device_space = 1;
                parameters->colour_space = operand.colour_format->sub_code;
            }
            return true;
        default: return fail(p->errors, kBadColourFlag);
    }
}

// Expects `parameters` zeroed, because the tile periods, the mirror flags and the transfer are
// written only when they apply. A false return comes from the matrix or the colour space, and both
// go through fail with the list's error record.
bool build_parameters(KWVL_ImplDrawingContext* context, uint32_t slot, const VYM_Operand& operand,
                      const VYM_Operator* op, uint32_t intent, const GGO_Box& box, KWIM_ImageParams* parameters) {
    KWVL_InstPriv* p = context->open_list;
    const GOP_Operand& gop = *operand.operand;
    const GOP_Image& image = gop.image;
    KWIM_ImageParams& ip = *parameters;
    // Slots come in banks of four: the low two bits give the operand's place in the paint and the
    // rest give the bank. Slot 6 is index 2 of the bank that starts at 4.
    const uint32_t index = slot & 3u;
    // An image placed by every touched pixel, as a second or third operand may be, is read whole.
    const bool touched = index != 0 && KWET_convert_pixel_placement(p->object_placement, 0) == 1 &&
                         uint64_t{image.height} * image.width <= 0x200000u;
    // With digireg on this is 1 for every operand; otherwise only for a touched image of at most
    // 0x200000 pixels. 2048 x 1024 just qualifies, 2048 x 1025 does not. The product above is
    // taken in 64 bits, so large dimensions cannot wrap round to a small count.
    ip.layer_source = context->digireg_on ? 1 : (touched ? 1 : 0);
    GGO_Xform own{};
    if (!kwvl_image_matrix(p->errors, gop, &own)) return false;
    // Both matrices are kept: this one stops at the operand's own space, the next also goes
    // through the context's transform.
    ip.operand_matrix = own;
    ip.matrix = compose(own, context->transform);
    ip.ip_Width = image.width;
    ip.ip_Height = image.height;
    ip.same_as_previous = image.qualifier == GOP_QUAL_SAME_AS_PREVIOUS;
    ip.role = index;
    ip.prepare_format = intent;
    ip.channels = image.channels;
    if (!colour_space_of(p, operand, &ip)) return false;
    const uint16_t flags = image.flags;
    ip.depth_index = gop.depth_index;
    ip.ifmt_IndexColorDepth = image.index_depth;
    ip.image_kind = 0;
    ip.attribute_plane = (flags & GOP_IMAGE_HAS_ATTRIBUTES) ? 1 : 0;
    ip.premultiplied = (flags & GOP_IMAGE_PREMULTIPLIED) ? 1 : 0;
    ip.opacity_channel = (flags & GOP_IMAGE_HAS_OPACITY) ? 1 : 0;
    ip.indexed = (flags & GOP_IMAGE_INDEXED) ? 1 : 0;
    ip.single_channel = (flags & GOP_IMAGE_SINGLE_CHANNEL) ? 1 : 0;
    // The host's attenuation field is read only when its flag is set, so a record without the flag
    // may leave the field unfilled.
    ip.ifmt_Attenuation = (flags & GOP_IMAGE_ATTENUATED) ? double(image.attenuation) : 1.0;
    ip.encoding = image.encoding;
    // These two qualifiers open both compression settings. Any other qualifier,
    // GOP_QUAL_SAME_AS_PREVIOUS included, closes both.
    const bool compressible = image.qualifier == GOP_QUAL_PHOTOGRAPH || image.qualifier == GOP_QUAL_AUTOMATIC;
    ip.compression = compressible ? KWIM_COMP_AUTO : KWIM_COMP_NEVER;
    ip.compression_allowed = compressible ? 1 : 0;
    const bool smooth = flags & GOP_IMAGE_SMOOTH;
    ip.interpolation = smooth ? KWIM_INTERPOLATE_BILINEAR : KWIM_INTERPOLATE_NONE;
    ip.overlap = smooth ? 1 : 0;
    ip.reserved = 1;
    // A tile operand without a scale record passes here with both periods left at 0.
    if (gop.go_OpType == GOP_OPERAND_IMAGE_TILE && operand.tile_scale) {
        const GOP_TileScale& scale = *operand.tile_scale;
        ip.ip_TileWidth = kwvl_tile_period(image.width, scale.x);
        ip.ip_TileHeight = kwvl_tile_period(image.height, scale.y);
        ip.mirror_x = scale.mirror_x != 0;
        ip.mirror_y = scale.mirror_y != 0;
    }
    ip.painted = box;
    // The colour transfer belongs to the first operand alone, as it does for flat colours and
    // blends, whose fills test the same two slot bits. `op` may be null.
    if (index == 0 && op) ip.transfer = op->transfer;
    return true;
}

// The image of an earlier operand of the same paint: the second operand follows the first, the third the first or
// else the second.
const KWIM_ImageStruct* previous_image(const KWVL_InstPriv* p, uint32_t slot) {
    const uint32_t bank = slot & ~3u, index = slot & 3u;
    const auto* first = static_cast<const KWIM_ImageStruct*>(p->pending_images[bank]);
    const auto* second = static_cast<const KWIM_ImageStruct*>(p->pending_images[bank + 1]);
    if (index == 1) return first;
    if (index == 2) return first ? first : second;
    return nullptr;
}

}  // namespace

// Gives the tile period in whole pixels, rounded down: size 3 at scale 2.5 is 7.5 and gives 7. The
// slack added first keeps size 7 at scale 61/7 from truncating to 60 instead of 61.
uint32_t kwvl_tile_period(uint32_t size, double scale) {
    const double product = double(size) * scale + kTruncationSlack;
    // Written as a negated comparison so that a NaN scale ends here too, along with negative
    // products. Converting either to an unsigned integer would be undefined.
    if (!(product > 0)) return 0;
    // Clamped before the cast, since a double beyond the range of uint32_t has no defined
    // conversion.
    return product >= double(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(product);
}

// Turns a matrix for the unit square into one for pixel coordinates, with rows running from the
// square's y = 1 down to y = 0. For a 64 x 32 image and the matrix {128, 0, 0, 64, 10, 20} the
// result is {2, 0, 0, -2, 10, 84}: row 0 lies at y = 84 and the end of row 32 at 84 - 64 = 20. On
// a zero dimension it returns false and leaves `result` unwritten.
bool kwvl_transform_from_unit_square(const GGO_Xform& m, uint32_t width, uint32_t height, GGO_Xform* result) {
    if (width == 0 || height == 0) return false;
    // The reciprocals are rounded to single precision before they are widened. For a width such as
    // 3 the matrix therefore differs slightly from one computed in double throughout, and changing
    // the type here would shift image edges by that much.
    const double u = static_cast<double>(1.0f / static_cast<float>(width));
    const double v = static_cast<double>(-1.0f / static_cast<float>(height));
    *result = {u * m.a, u * m.b, v * m.c, v * m.d, m.c + m.e, m.d + m.f};
    return true;
}

bool kwvl_image_matrix(GER_Inst* errors, const GOP_Operand& gop, GGO_Xform* matrix) {
    if (!(gop.image.flags & GOP_IMAGE_UNIT_SQUARE)) {
        *matrix = gop.image.matrix;
        return true;
    }
    if (kwvl_transform_from_unit_square(gop.image.matrix, gop.image.width, gop.image.height, matrix)) return true;
    // The transform has one way to fail, a zero width or height, so this error can name the cause.
    return fail(errors, kUnitSquare);
}

bool kwvl_link_image_memory(KWVL_InstPriv* list, KWVM2_Instance* memory, KWIM_ImageStruct* handle) {
    const KWVL_ModuleHooks& m = list->context->instance->modules;
    if (!m.link_image || !list->images) return fail(list->errors, kNoImageModule);
    return m.link_image(list->images, handle, memory);
}

// Works in two modes. With no handle in the slot it builds the parameters and has the module open
// the image; with a handle kept from an earlier attempt it passes that back without parameters,
// and the module carries on from it. The outcome is either a flat fill, when the module reports a
// single colour, or a fill written by the module.
bool kwvl_operand_add_image(KWVL_ImplDrawingContext* context, uint32_t slot, const VYM_Operand* operand,
                            const VYM_Operator* op, uint32_t intent, const GGO_Box& box, KWVL_OperandFill* fill,
                            GBC_Color* colour_buffer, uint32_t digireg, bool* gap_tiling) {
    KWVL_InstPriv* p = context->open_list;
    const KWVL_ModuleHooks& m = context->instance->modules;
    *gap_tiling = false;
    if (!m.add_image || !m.write_image || !p->images) return fail(p->errors, kNoImageModule);
    // A reference into the list's table, not a copy: assigning to `held` below is what updates the
    // slot.
    auto*& held = reinterpret_cast<KWIM_ImageStruct*&>(p->pending_images[slot]);
    // The image module keeps its place in the host's record: the record is the host's for the whole paint.
    auto* record = const_cast<VYM_Operand*>(operand);
    KWIM_ImageStruct* image = nullptr;
    // While a layer can make room, a lack of memory keeps the handle, its source open, for the paint's repeat.
    const KWVL_DocumentContext* document = context->document;
    // `document` is read only while the context is painting, so a painting context must have one.
    const bool fallback_possible = context->painting && document->fallback_allowed && document->has_drawn;
    if (held) {
        image = m.add_image(p->images, held, nullptr, record, fallback_possible);
    } else {
        // Zeroed because build_parameters does not write every field.
        KWIM_ImageParams parameters{};
        if (!build_parameters(context, slot, *operand, op, intent, box, &parameters)) return false;
        const KWIM_ImageStruct* previous = previous_image(p, slot);
        (void)KWIM_util_preconf_frags(parameters, previous ? &previous->parameters : nullptr,
                                      previous ? previous->grid.fragment : KWIM_FragmentSize{0, 0});
        image = m.add_image(p->images, nullptr, &parameters, record, fallback_possible);
    }
    // Stored before the failure test, so that a handle returned together with an error stays in
    // the slot for the repeat. A null result empties the slot, and the next call then starts from
    // fresh parameters.
    held = image;
    // A handle alone does not mean success, since the module may return one and record an error as
    // well. Any error already in the record also stops the operand here.
    if (!image || (p->errors && p->errors->level != GER_LEVEL_NONE)) return false;
    // The colour is copied into the slot's own buffer, so the fill does not point into the image.
    // `gap_tiling` stays false on this path.
    if (image->flat_colour) {
        GBC_color_copy(colour_buffer, &image->colour);
        fill->single = 1;
        if (context->digireg_on)
            (void)KWVL_set_fillhandle_digireg_param(context->digireg_table, &fill->handle, colour_buffer, digireg);
        return m.add_flat_fill && m.add_flat_fill(p->fills, colour_buffer, &fill->handle);
    }
    if (!m.write_image(p->images, image, fill)) return false;
    *gap_tiling = image->gap_tiling != 0;
    // Set here and not cleared for later images, so one image tiled with gaps marks the whole
    // hardware list.
    if (p->hardware && image->gap_tiling) p->list->recovery_register = 1;
    return true;
}

// Used for software lists; kwvl_operand_add_fill turns a hardware list's delayed context into an
// image instead. The record lies in the list's heap because the fill refers to it after this call
// returns. The host's callbacks and client data are stored as given, so they must still be usable
// when the renderer reaches the fill.
bool kwvl_operand_add_delayed(KWVL_ImplDrawingContext* context, const VYM_Operand* operand, KWVL_OperandFill* fill) {
    KWVL_InstPriv* p = context->open_list;
    const GOP_DelayedContext& delayed = operand->operand->delayed;
    auto* record = static_cast<VELK_DelayedContextFill*>(
        KWVM2_alloc_ex(p->memory, KWVM2_MT_DL_HEAP, 8, sizeof(VELK_DelayedContextFill), nullptr, nullptr));
    if (!record) return fail(p->errors, kNoDelayedFill);
    std::memset(record, 0, sizeof *record);
    record->head.type = velk::FillType::delayed_context;
    record->x0 = static_cast<int32_t>(delayed.x);
    record->y0 = static_cast<int32_t>(delayed.y);
    record->width = delayed.width;
    record->height = delayed.height;
    record->parameters = delayed.parameters;
    record->start = operand->delayed_start;
    record->render = operand->delayed_render;
    record->client_data = operand->delayed_client_data;
    fill->single = 1;
    fill->handle = VELK_FillHandle{};
    fill->handle.kind = velk::FillKind::object;
    // The handle points at the head inside the record, and the head's type tells the renderer
    // which kind of fill it has.
    fill->handle.object = &record->head;
    fill->handle.constant = 0;
    // Nothing is known yet of what the host will paint, so the fill is not opaque. A host hint
    // that says otherwise is then logged and ignored by check_opaque_hint.
    fill->handle.opaque = 0;
    // The host's context is itself a display list, which knows whether its page is grey.
    const auto* painted = static_cast<const VELK_DisplayList*>(operand->delayed_client_data);
    // The claim can only be withdrawn here: a grey context leaves the list's flag as it is, and
    // one that is not grey clears it. Client data may be null, but otherwise must point to a
    // VELK_DisplayList.
    if (p->list->page_is_grey && painted && !painted->page_is_grey) p->list->page_is_grey = 0;
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// A delayed context read as an image

void kwvl_convert_delayed_operand_to_image_operand(KWVL_InstPriv* list, const VYM_Operand* delayed, VYM_Operand* image,
                                                   GOP_Operand* description, KWVL_DelayedImageSource* source) {
    const GOP_DelayedContext& d = delayed->operand->delayed;
    const SO_PixelFormat& render = list->list->render_format;
    *source = KWVL_DelayedImageSource{};
    // The source keeps pointers to the list and to the delayed operand, and the image operand in
    // turn points at `description` and `source`. Nothing is copied, so all of them must stay in
    // place while the image is read.
    source->list = list;
    source->delayed = delayed;
    source->start_row = static_cast<int32_t>(d.y);
    source->current_row = static_cast<int32_t>(d.y);
    source->width = d.width;
    // Rows are rounded up to whole bytes: 100 pixels of 8 bits in three channels plus opacity take
    // 400 bytes, and 10 pixels of 1 bit in one channel take 2. The sum starts in 64 bits so that a
    // wide row cannot overflow it.
    source->row_bytes = (uint64_t{d.width} * render.bits * (render.channels + (render.opacity ? 1u : 0u)) + 7) / 8;
    *description = GOP_Operand{};
    description->go_OpType = GOP_OPERAND_IMAGE;
    // The host paints in the list's render format, so the pixels are declared to be in render
    // space already and the prepare step finds no colour to convert.
    description->go_ColorInfo = GOP_CLASS_UNKNOWN | GOP_COLOR_IN_RENDER_SPACE;
    // A depth above 32 bits looks up entry 0, which keeps the index from going past entry 32.
    description->depth_index = gnc_depth_index_from_value[render.bits <= 32 ? render.bits : 0];
    description->hints = render.opacity ? 8 : 9;
    GOP_Image& im = description->image;
    im.encoding = GOP_IE_NONE;
    im.qualifier = GOP_QUAL_AUTOMATIC;
    im.channels = static_cast<uint8_t>(render.channels);
    im.flags =
        static_cast<uint16_t>((render.opacity ? GOP_IMAGE_INTERLEAVED | GOP_IMAGE_HAS_OPACITY : GOP_IMAGE_INTERLEAVED) |
                              (d.has_attributes ? GOP_IMAGE_HAS_ATTRIBUTES : 0));
    im.attenuation = 1.0f;
    im.width = d.width;
    im.height = d.height;
    // Unit scale and a shift to the context's corner: image row 0 is the context's row d.y, the
    // same row that start_row holds.
    im.matrix = {1, 0, 0, 1, double(d.x), double(d.y)};
    *image = VYM_Operand{};
    image->operand = description;
    image->imp_ImagePrepareFn = kwvl_dc_to_im_image_prepare_fn;
    image->imp_ImageReadFn = kwvl_dc_to_im_image_read_fn;
    image->imp_ImageFinishFn = kwvl_dc_to_im_image_finish_fn;
    image->image_context = source;
}

namespace {

// The record's own depth: its palette's for an indexed image.
uint32_t depth_of(const GOP_Operand& gop) {
    return (gop.image.flags & GOP_IMAGE_INDEXED) ? gop.image.index_depth : gop.depth_index;
}

// Expects `changed` and `changed_operand` to describe the wanted result already, while `*record`
// still describes the present one. On success `*record` points into the source, so it is valid no
// longer than the source is; on failure it is left alone.
bool change_record(KWVL_DelayedImageSource* source, GOP_ImageRecord** record, bool convert_colour) {
    KWVL_InstPriv* list = source->list;
    GOP_ImageChange change{};
    change.format = 8;
    change.convert_colour = convert_colour;
    change.ticket = list->ticket;
    change.converters = list->converters;
    change.tickets = list->tickets;
    change.allocator = KWVM2_get_working_gmm(list->memory, KWVL_MEMORY_LIST);
    if (!GOP_image_change_prepare(&source->changed, &source->changed_operand, *record, &change)) return false;
    *record = &source->changed;
    return true;
}

}  // namespace

// Does two separate jobs: it replaces the record with a changed one when the caller wants other
// pixels than the record describes, then starts the host's context if that has not happened yet.
// It can be called more than once for an image, for instance to decode and later to adapt pixels.
bool kwvl_dc_to_im_image_prepare_fn(GOP_ImageRecord** record, uint32_t, uint32_t mode, bool rescale,
                                    bool convert_colour, uint32_t depth_index, float x_ratio_high, float x_ratio_low,
                                    float y_ratio_high, float y_ratio_low, bool attributes, uint32_t) {
    if (!record || !*record) return false;
    // Kept so that a failed start can hand the caller back the record it came with.
    GOP_ImageRecord* const given = *record;
    auto* source = static_cast<KWVL_DelayedImageSource*>(given->image_context);
    const GOP_Operand& gop = *given->operand;
    bool changed = false;
    const bool decode = mode == GOP_PREPARE_DECODE && gop.image.encoding > GOP_IE_NONE + 1;
    // Only a high ratio below 1 or a low ratio above 1 asks for a change; ratios of exactly 1
    // leave the size alone and cause no extra pass.
    const bool ratio_changes =
        rescale && (x_ratio_high < 1.0f || y_ratio_high < 1.0f || x_ratio_low > 1.0f || y_ratio_low > 1.0f);
    const bool colour_changes = convert_colour && (gop.go_ColorInfo & GOP_COLOR_FLAG_MASK) != GOP_COLOR_IN_RENDER_SPACE;
    const bool pixels = mode == GOP_PREPARE_PIXELS && gop.image.encoding <= GOP_IE_NONE + 1 &&
                        (ratio_changes || colour_changes || depth_index != depth_of(gop));
    if (decode || pixels) {
        source->changed = *given;
        source->changed_operand = gop;
        // The copied record still points at the caller's operand. Without this line the edits
        // below would not be seen through the changed record.
        source->changed.operand = &source->changed_operand;
        GOP_Operand& copy = source->changed_operand;
        if (decode) {
            copy.image.encoding = GOP_IE_NONE;
        } else {
            // The depth goes to the field that depth_of reads: the palette's depth for an indexed
            // image, the pixels' own otherwise.
            if (copy.image.flags & GOP_IMAGE_INDEXED)
                copy.image.index_depth = static_cast<uint8_t>(depth_index);
            else
                copy.depth_index = static_cast<uint16_t>(depth_index);
            if (rescale) {
                // Rounded down: 101 pixels at a ratio of 0.5 become 50.
                copy.image.width =
                    static_cast<uint32_t>(std::floor(static_cast<float>(copy.image.width) * x_ratio_high));
                copy.image.height =
                    static_cast<uint32_t>(std::floor(static_cast<float>(copy.image.height) * y_ratio_high));
            }
        }
        // Decoding never converts colour, whatever the caller asked; that is left to a call in
        // pixel mode.
        if (!change_record(source, record, decode ? false : convert_colour)) return false;
        changed = true;
    }
    // The host is started once per source, however often prepare runs. The start also fills
    // `parameters`, whose end_row bounds the reads, so it has to come before the first read.
    if (!source->started) {
        const VYM_Operand* delayed = source->delayed;
        if (!delayed->delayed_start ||
            !delayed->delayed_start(delayed->delayed_client_data, attributes, &source->parameters, nullptr)) {
            // Undoes the change made above. The test on `changed` matters because
            // `source->changed` may not describe a record opened by this call.
            if (changed && source->changed.imp_ImageFinishFn)
                (void)source->changed.imp_ImageFinishFn(&source->changed, source->changed.image_context);
            *record = given;
            return false;
        }
        // Set after the host has accepted, so a failed start can be tried again.
        source->started = 1;
    }
    return true;
}

// Delivers at most one row per call, whatever the buffer could hold.
bool kwvl_dc_to_im_image_read_fn(GOP_ImageRecord*, void* context, uint64_t offset, uint8_t* buffer, size_t size, size_t,
                                 size_t* delivered, uint8_t* attributes, size_t attributes_size, size_t,
                                 size_t* attributes_delivered) {
    auto* source = static_cast<KWVL_DelayedImageSource*>(context);
    // The offset is where the wanted bytes start in the image's rows, as every reader of an image takes it: the row
    // is found from it, however the rows were asked for before.
    if (source->row_bytes) {
        // With start_row 40 and 400 bytes a row, offset 1200 gives 3 rows before and so row 43. An
        // offset inside a row selects that same row from its beginning. The limits keep the sum
        // within 32 bits, and stopping at INT32_MAX - 1 leaves room for the increment below.
        const uint64_t rows_before = std::min<uint64_t>(offset / source->row_bytes, INT32_MAX);
        const int64_t row = int64_t{source->start_row} + static_cast<int64_t>(rows_before);
        source->current_row = static_cast<int32_t>(std::min<int64_t>(row, INT32_MAX - 1));
    }
    // Rows here are counted in the context's own numbering, not from 0. Reaching the end is a
    // success with nothing delivered, which the reader can tell from a failed read.
    if (source->current_row >= static_cast<int32_t>(source->parameters.end_row)) {
        *delivered = 0;
        return true;
    }
    // The host is given the row relative to the first one: row 43 with start_row 40 is passed as
    // 3.
    const int32_t row = source->current_row - source->start_row;
    // Advanced before the host is called. The count carries over to the next read only when
    // row_bytes is 0; otherwise the offset sets the row afresh.
    ++source->current_row;
    const VYM_Operand* delayed = source->delayed;
    if (!delayed->delayed_render) return false;
    return delayed->delayed_render(delayed->delayed_client_data, &source->parameters, GOP_DELAYED_RENDER, 0, row,
                                   source->width, 1, buffer, size, delivered, attributes,
                                   static_cast<int64_t>(attributes_size), attributes_delivered);
}

// Tells the host through its render callback that reading is over. The one-byte buffer is there
// just to pass a real address, and whatever is returned in it is dropped.
bool kwvl_dc_to_im_image_finish_fn(GOP_ImageRecord*, void* context) {
    auto* source = static_cast<KWVL_DelayedImageSource*>(context);
    const VYM_Operand* delayed = source->delayed;
    uint8_t byte = 0;
    size_t returned = 0;
    if (!delayed->delayed_render) return false;
    return delayed->delayed_render(delayed->delayed_client_data, &source->parameters, GOP_DELAYED_FINISH, 0,
                                   source->current_row, source->width, 1, &byte, 1, &returned, nullptr, 0, nullptr);
}

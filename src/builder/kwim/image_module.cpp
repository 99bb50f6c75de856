/*
 * Turns an image operand into a handle whose fragments are read and ready for a display list, and
 * sets up the instance that serves such handles. A copy of the image's parameters is adjusted in a
 * fixed order: the receptor's answer, the viewport, the matrix, the colour format, then the
 * pass-through, mode and fragment choices, with later steps working on values the earlier ones
 * left. The outcome is stored in a handle in working memory, and its fragments are read until all
 * are ready and the host's source is finished. If memory runs out and a fallback is possible, the
 * handle comes back not done and another add call resumes it. The instance carries state between
 * images: the last colour mode of each role, and the grey detection, which goes off once an image
 * has been read and is not grey.
 */
#include "builder/kwim/image_parts.h"

#include "builder/kwim/hardware_link.h"
#include "builder/kwim/jpeg_passthrough.h"

#include "display_list/errors.h"

#include <algorithm>
#include <cstring>

namespace velk::images::parts {

namespace {

using velk::Error;
using velk::ErrorClass;

constexpr Error kNoQTable{ErrorClass::no_memory, 13300100, "KWIM: Unable to allocate memory for a quantisation table.",
                          GER_LEVEL_ERROR, "builder/builder/kwim/kwim-cmpress"};
constexpr Error kNoYuv{ErrorClass::no_memory, 13300110,
                       "KWIM: Unable to allocate memory for a YUV to RGB matrix table.", GER_LEVEL_ERROR,
                       "builder/builder/kwim/kwim-cmpress"};
constexpr Error kQTableFailed{ErrorClass::system, 13300120,
                              "KWIM: Unable to generate a quantization table: gcd_status = %i.", GER_LEVEL_ERROR,
                              "builder/builder/kwim/kwim-cmpress"};
constexpr Error kBadViewport{ErrorClass::invalid, 12800100, "KWIM: Invalid viewport specified", GER_LEVEL_ERROR, kAdd};
constexpr Error kNoGreyMode{ErrorClass::component, 13300130,
                            "KWIM: Could not get grayscale detect mode from colour ticket.", GER_LEVEL_ERROR,
                            kInstance};
constexpr Error kNoTicketId{ErrorClass::invalid, 12800130, "KWIM: GCM was unable to determine the color ticket id.",
                            GER_LEVEL_ERROR, kAdd};
constexpr Error kNoColourSpace{ErrorClass::invalid, 12800140,
                               "KWIM: GCM was unable to determine the colour space parameters.", GER_LEVEL_ERROR, kAdd};

// The sizes in these messages are printed with %i, so the callers cast their 64-bit byte counts to
// int.
constexpr Error kNoStructure{ErrorClass::no_memory, 12800110,
                             "KWIM: KWVM Failed to allocate an image structure: image_struct_size = %i.",
                             GER_LEVEL_ERROR, kAdd};
constexpr Error kNoScanlineBuffer{ErrorClass::no_memory, 12800120,
                                  "KWIM: KWVM Failed to allocate the scanline copy buffer: id_ScanlineCopyBufLen = %i.",
                                  GER_LEVEL_ERROR, kAdd};
constexpr Error kPaletteBeyondGiven{ErrorClass::invalid, 12800160,
                                    "KWIM: Indexed image palette is read as %i bytes but given as %i bytes.",
                                    GER_LEVEL_ERROR, kAdd};
constexpr Error kMatrixOutOfRange{ErrorClass::invalid, 12800140,
                                  "KWIM: Image-to-page matrix is invalid: ggo_result = %i.", GER_LEVEL_ERROR, kAdd};
constexpr Error kNoTranscodeBuffer{ErrorClass::no_memory, 12800130,
                                   "KWIM: KWVM Failed to allocate a transcode buffer: id_JpegTranscodeBufLen = %i.",
                                   GER_LEVEL_ERROR, kAdd};

constexpr Error kFinishFailed{ErrorClass::invalid, 12800150, "KWIM: GOP_ImageFinishFn returned failure.",
                              GER_LEVEL_ERROR, kAdd};

constexpr Error kSimplifyCompositing{
    ErrorClass::invalid, 13500210, "KWIM: Image processing mode not supported: VELK_IMAGE_ACTION_SIMPLIFY_COMPOSITING",
    GER_LEVEL_ERROR, kUtilities};

constexpr uint8_t kFlatGrey = 128;

// A viewport cuts the image down, and an untiled image's origin moves to its corner.
bool kwim_add_adjust_viewport_format(KWIM_ImageParams& p, const GOP_ImageRecord& operand, GGO_IntBox* viewport,
                                     GER_Inst* errors) {
    const GGO_IntBox* given = operand.viewport;
    // The box is half open: for a width of 100, an x1 of 100 is accepted and 101 is refused, and
    // an empty box fails because x0 must be below x1. The unsigned size is widened to int64_t so
    // that the comparison stays signed over its whole range. A null viewport on an operand flagged
    // as having one fails here too.
    if (!given || given->x0 < 0 || given->x0 >= given->x1 || given->x1 > static_cast<int64_t>(p.ip_Width) ||
        given->y0 < 0 || given->y0 >= given->y1 || given->y1 > static_cast<int64_t>(p.ip_Height)) {
        return velk::fail(errors, kBadViewport);
    }
    *viewport = *given;
    p.ip_Width = static_cast<uint32_t>(given->x1 - given->x0);
    p.ip_Height = static_cast<uint32_t>(given->y1 - given->y0);
    if (operand.operand->go_OpType != GOP_OPERAND_IMAGE_TILE) {
        // The corner goes through the linear part of the matrix, since it is given in image pixels
        // and e and f are in page units. With a = 2, c = 0 and x0 = 10, e grows by 20. This must
        // use the corner of the full image, so it happens once, before any rescaling changes the
        // matrix.
        p.matrix.e += p.matrix.a * given->x0 + p.matrix.c * given->y0;
        p.matrix.f += p.matrix.b * given->x0 + p.matrix.d * given->y0;
    }
    return true;
}

// The receptor's action flags for an image: what it allows of compression, fragments, resolution and overlap.
// False for a processing mode the builder does not offer.
bool kwim_util_check_image(const KWIM_Owner& owner, const KWIM_ImageParams& p, uint32_t* actions) {
    *actions = VELK_IMAGE_ACTIONS_WITHOUT_CHECK;
    if (owner.receptor && owner.receptor->image_check) {
        const uint32_t sampling = p.interpolation == KWIM_INTERPOLATE_BILINEAR ? uint32_t{VELK_IMAGE_CHECK_BILINEAR}
                                  : p.interpolation == KWIM_INTERPOLATE_FILTER ? uint32_t{VELK_IMAGE_CHECK_FILTER}
                                                                               : uint32_t{VELK_IMAGE_CHECK_NEAREST};
        // Zero tells the receptor that the image has no palette.
        const uint32_t palette_bits = p.indexed ? velk::images::bits_of_depth(p.ifmt_IndexColorDepth) : 0;
        uint32_t reserved = 0;
        *actions = owner.receptor->image_check(
            owner.document_number, owner.receptor_word, kwim_util_uncomp_size(p, 0, 0), p.ip_Width, p.ip_Height,
            uint32_t{p.channels} + p.opacity_channel, palette_bits, &p.matrix, &reserved, sampling);
    }
    if (*actions & VELK_IMAGE_ACTION_SIMPLIFY_COMPOSITING) return velk::fail(owner.errors, kSimplifyCompositing);
    return true;
}

// What the receptor's image check allows: compression, fragments, resolution and the sampling overlap.
bool kwim_add_adjust_receptor(const KWIM_Owner& owner, KWIM_ImageParams& p) {
    // One fragment is the starting point unless both preconfigured sizes are non-zero; the tests
    // below may change it, and their order decides which one wins.
    p.one_fragment = !(p.preconfigured_width && p.preconfigured_height);
    p.keep_resolution = 0;
    uint32_t actions = 0;
    if (!kwim_util_check_image(owner, p, &actions)) return false;
    // Only an image set to KWIM_COMP_NEVER is raised to automatic; a compression already chosen by
    // the caller is kept.
    if ((actions & VELK_IMAGE_ACTION_ALLOW_COMPRESSION) && p.compression == KWIM_COMP_NEVER) {
        p.compression = KWIM_COMP_AUTO;
    }
    if (actions & VELK_IMAGE_ACTION_FRAGMENT) p.one_fragment = 0;
    if (actions & VELK_IMAGE_ACTION_KEEP_RESOLUTION) p.keep_resolution = 1;
    // When both overlap flags are set, bilinear wins. The overlap set here later decides, through
    // the grid, whether rows shared between fragments need a buffer.
    if (actions & VELK_IMAGE_ACTION_BILINEAR_OVERLAP) {
        p.interpolation = KWIM_INTERPOLATE_BILINEAR, p.overlap = 1;
    } else if (actions & VELK_IMAGE_ACTION_FILTER_OVERLAP) {
        p.interpolation = KWIM_INTERPOLATE_FILTER, p.overlap = 2;
    }
    // Comes after the receptor's fragment flag so that a tiled image stays whole even when
    // fragments were allowed.
    if (p.ip_TileWidth || p.ip_TileHeight) p.one_fragment = 1;
    // Comes last so that it undoes the earlier steps: a layer whose compression was just raised
    // from never to automatic goes back to never. The comma keeps both assignments under the
    // condition.
    if (p.layer_source) p.one_fragment = 1, p.compression = KWIM_COMP_NEVER;
    return true;
}

// Reads every fragment not yet ready. With `fallback_possible` a lack of memory keeps the handle and its ready
// fragments, and the source open, for the caller to render a layer and add the handle again.
KWIM_ImageStruct* kwim_add_process_fragments(KWIM_Instance* instance, KWIM_ImageStruct* image, bool fallback_possible) {
    GER_Inst* errors = instance->owner->errors;
    for (uint32_t i = 0; i < image->fragment_count; ++i) {
        KWIM_FragDesc& fragment = image->fragments[i];
        // Makes the loop resumable: on a second call the fragments read before the memory ran out
        // are passed over.
        if (fragment.ready) continue;
        const Processed processed = process_fragment(instance, *image, i);
        if (processed == Processed::ready) continue;
        // The failed fragment gives up its data before the choice between retry and failure, while
        // the ready ones keep theirs for the retry.
        release_fragment_data(instance, fragment);
        // Only a recorded error of level error and class no-memory leads to the fallback. The
        // error is left in place and `done` stays 0, which is how the caller tells this result
        // from a finished handle.
        if (processed == Processed::failed && fallback_possible && errors && errors->level == GER_LEVEL_ERROR &&
            errors->error_class == GER_CLASS_NO_MEMORY) {
            return image;
        }
        // No retry follows: the source is finished before the paint returns, and the handle goes.
        (void)finish_source(image->read);
        // Deleting the handle frees its working buffers but not the fragments' stored data, so
        // that is released first, while the descriptors still exist. Because `done` is still 0,
        // the delete calls finish_source once more on the same read state.
        for (uint32_t j = 0; j < image->fragment_count; ++j) release_fragment_data(instance, image->fragments[j]);
        KWIM_util_delete_image_inst(instance, image);
        return nullptr;
    }
    // A host that fails its finish may not have given what it read: the image is not painted.
    if (!finish_source(image->read)) {
        (void)velk::fail(errors, kFinishFailed);
        for (uint32_t j = 0; j < image->fragment_count; ++j) release_fragment_data(instance, image->fragments[j]);
        KWIM_util_delete_image_inst(instance, image);
        return nullptr;
    }
    // With detection on, an undecided image counts as grey once all its fragments are read, unless
    // one of them left the question open.
    if (image->grey_state == kUndecided && instance->grey_detection) {
        image->grey_state = image->fragment_grey_undecided ? kUndecided : kGrey;
    }
    // An image still undecided is treated like a coloured one. Detection then stays off for later
    // images of this instance, and the page loses its grey flag.
    if (image->grey_state != kGrey) {
        instance->grey_detection = 0;
        if (instance->owner->list) instance->owner->list->page_is_grey = 0;
    }
    // Set only after the source has finished, since `done` makes KWIM_add_image return the handle
    // at once and keeps the delete from finishing the source again.
    image->done = 1;
    return image;
}

}  // namespace

}  // namespace velk::images::parts

using namespace velk::images::parts;

// Without codecs the two JPEG tables stay null and the rest is still set up. The instance keeps
// the owner pointer, so the owner must outlive it.
bool KWIM_new(const KWIM_Owner* owner, KWIM_Instance* instance) {
    *instance = KWIM_Instance{};
    instance->owner = owner;
    const velk::FillMemory& memory = *owner->memory;
    if (owner->codecs) {
        // The tables come from the list's memory, so KWIM_delete drops the pointers without
        // freeing anything.
        instance->qtable =
            static_cast<GCD_QTable*>(velk::list_alloc(memory, velk::MemoryType::dl_heap, sizeof(GCD_QTable)));
        if (!instance->qtable) return velk::fail(owner->errors, kNoQTable);
        std::memset(instance->qtable, 0, sizeof(GCD_QTable));
        instance->qtable->table_count = 1;
        const int status = GCD_generate_qtable(60, instance->qtable);
        if (status != GCD_OK) return velk::fail(owner->errors, kQTableFailed, status);
        instance->yuv_matrix =
            static_cast<GCD_YuvMatrix*>(velk::list_alloc(memory, velk::MemoryType::dl_heap, sizeof(GCD_YuvMatrix)));
        if (!instance->yuv_matrix) return velk::fail(owner->errors, kNoYuv);
        std::memset(instance->yuv_matrix, 0, sizeof(GCD_YuvMatrix));
        GCD_get_YUV_to_RGB_matrix(instance->yuv_matrix);
    }
    // The owner's values are the defaults; when there is a ticket, its answer replaces all three.
    instance->grey_detection = owner->grey_detection;
    instance->grey_tolerance_rgb = owner->grey_tolerance_rgb;
    instance->grey_tolerance_cmyk = owner->grey_tolerance_cmyk;
    if (owner->tickets) {
        uint8_t mode = 0;
        float rgb = 0, cmyk = 0;
        if (!owner->tickets->grey_detection || !owner->tickets->grey_detection(owner->ticket, &mode, &rgb, &cmyk)) {
            *instance = KWIM_Instance{};
            return velk::fail(owner->errors, kNoGreyMode);
        }
        // The ticket gives a mode, which is reduced to on or off: every mode other than
        // GCM_GREY_DETECTION_OFF turns the pixel test on.
        instance->grey_detection = mode != GCM_GREY_DETECTION_OFF;
        instance->grey_tolerance_rgb = rgb, instance->grey_tolerance_cmyk = cmyk;
    }
    kwim_decomp_buffers_init(&instance->buffers);
    instance->buffers.hardware = owner->hardware;
    // Set last, so it stays 0 after any failure above. The pass-through decision takes it as an
    // input.
    instance->initialised = 1;
    return true;
}

// Clears the record and frees no memory; handles made with this instance have to be deleted
// separately, and before this, because their delete finds the working memory through the instance.
bool KWIM_delete(KWIM_Instance* instance) {
    if (!instance) return false;
    *instance = KWIM_Instance{};
    return true;
}

KWIM_ImageStruct* KWIM_add_image(KWIM_Instance* instance, KWIM_ImageStruct* handle, const KWIM_ImageParams& parameters,
                                 GOP_ImageRecord* operand, bool fallback_possible) {
    // For an existing handle `parameters` and `operand` are ignored: the plan and the operand
    // pointer were stored in it by the first call.
    if (handle) return handle->done ? handle : kwim_add_process_fragments(instance, handle, fallback_possible);
    const KWIM_Owner& owner = *instance->owner;
    GER_Inst* errors = owner.errors;
    // The adjustments work on a copy, so the caller's parameters stay as given.
    KWIM_ImageParams p = parameters;
    if (!kwim_util_is_valid(p, operand, instance->previous_modes, kImageRoles, owner.hardware, errors)) return nullptr;
    // On a hardware list a format is known when the hardware's colour tables hold it.
    if (!kwim_util_is_supported(p, owner.hardware, owner.hardware && kwim_util_brevin_cmid(instance, p, true) >= 0,
                                errors))
        return nullptr;

    // Runs before the viewport is applied, so the receptor is asked about the full image size.
    if (!kwim_add_adjust_receptor(owner, p)) return nullptr;
    // Kept before the viewport shrinks p: a 100 pixel wide image cut to 10..60 has an ip_Width of
    // 50 afterwards, while the reader still gets 100 as the source width.
    const uint32_t source_width = p.ip_Width, source_height = p.ip_Height;
    GGO_IntBox viewport{};
    const bool has_viewport = operand->operand->image.flags & GOP_IMAGE_HAS_VIEWPORT;
    if (has_viewport && !kwim_add_adjust_viewport_format(p, *operand, &viewport, errors)) return nullptr;
    const uint16_t flags = operand->operand->image.flags;
    // JPEG loses detail, so an image flagged exact takes PackBits, which does not. Automatic
    // compression is not changed here.
    if ((flags & GOP_IMAGE_EXACT) && p.compression == KWIM_COMP_JPEG) p.compression = KWIM_COMP_PACKBITS;
    bool flat = false;
    // Taken after the viewport has moved the origin and before the transform step may reduce the
    // image, so it maps pixels of the cut-down image.
    const GGO_Xform unadjusted = p.matrix;
    bool rescaled = false;
    if (owner.hardware) {
        const KWIM_HardwareTransform transform = kwim_add_adjust_transform_hw(p, flags & GOP_IMAGE_SMOOTH);
        // A non-zero code is an error only when the transform does not also ask for a flat colour;
        // otherwise the image is accepted and painted grey.
        if (transform.code != 0 && !transform.flat_colour)
            return velk::fail(errors, kMatrixOutOfRange, static_cast<int>(transform.code));
        flat = transform.flat_colour;
        rescaled = transform.rescaled;
    } else {
        rescaled = kwim_add_adjust_transform_sw(p, flags & GOP_IMAGE_SMOOTH, kLargeImageLimit, kLargeImageLimit, &flat);
    }
    // An untiled image wholly above or below the page paints nothing of itself.
    const bool tiled = p.ip_TileWidth || p.ip_TileHeight;
    const double page_height = owner.list ? owner.list->height : 0;
    // Only the vertical extent is tested. On a page 1000 high, an image painted from 1000 to 1200
    // is flat, while one starting at 999 is read as usual. A tiled image is left out because its
    // repeats may reach the page even when this box does not.
    if (!tiled && owner.list && (p.painted.y1 < 0 || p.painted.y0 >= page_height)) flat = true;

    GBC_PixelFormat space{};
    const GBC_PixelFormat* render_space = nullptr;
    // For a device-space image, or without a ticket, `render_space` stays null and the format step
    // gets no target space.
    if (!p.device_space && owner.tickets) {
        GCM_RenderOptions options{};
        if (!owner.tickets->render_space_info || !owner.tickets->render_space_info(owner.ticket, &space, &options)) {
            return velk::fail(errors, kNoColourSpace);
        }
        render_space = &space;
    }
    const uint32_t colour_flag = operand->operand->go_ColorInfo & GOP_COLOR_FLAG_MASK;
    // The host's palette holds what its own depth, channels and indices name. The format adjustment may read it at a
    // deeper component depth or with the render space's channels, and the first fragment copies it before any
    // prepare: a palette so read would run past the host's.
    const uint64_t given_palette = kwim_util_palette_size(p);
    const bool format_forced = kwim_add_adjust_color_format(p, flags, colour_flag, owner.hardware,
                                                            owner.list ? owner.list->render_mode : 0, render_space);
    // The size is computed again with the adjusted format: 768 bytes given and 1024 read is
    // refused, while an equal or smaller size passes. A built-in palette is exempt because it does
    // not come from the host's memory.
    if (!p.built_in_palette && kwim_util_palette_size(p) > given_palette) {
        return velk::fail(errors, kPaletteBeyondGiven, static_cast<int>(kwim_util_palette_size(p)),
                          static_cast<int>(given_palette));
    }

    // Must follow the transform step, whose `rescaled` result is one of its inputs.
    const bool pass_through =
        kwim_util_determine_passthrough(p, *operand, rescaled, owner.hardware, instance->initialised);
    if (pass_through) {
        if (owner.log) GIO_log(owner.log, 1, 0, "KWIM : PassStraightToRenderer is TRUE");
        // Data passed through in any other encoding is kept whole; a GOP_IE_BREVIN_JPEG stream may
        // still be divided, because the transcoder can re-encode it fragment by fragment.
        if (p.encoding != GOP_IE_BREVIN_JPEG) p.one_fragment = 1;
    }

    // Keeps the index inside previous_modes: with 8 slots, a role of 11 shares slot 7.
    const uint32_t role = std::min(p.role, kImageRoles - 1);
    const KWIM_ModeChoice modes = kwim_cmpress_determine_mode(p, instance->previous_modes[role], pass_through,
                                                              owner.attribute_setting, owner.hardware);
    // Recorded before the handle is allocated, so the next image of this role sees this mode even
    // if the rest of the call fails.
    instance->previous_modes[role] = modes.colour_mode;
    const bool hardware_stream = owner.hardware && pass_through && p.encoding == GOP_IE_BREVIN_JPEG;
    // The transcoder re-encodes each block once: fragments of a passed-through stream share none.
    if (hardware_stream) p.overlap = 0;
    // The size depends on the overlap and on the chosen MCU mode, so both must be settled before
    // this, and the grid is then cut from the result.
    KWIM_FragmentSize fragment_size = kwim_frgment_get_dimensions(p, modes.mcu_mode);
    if (hardware_stream) fragment_size = stream_fragment_size(fragment_size);
    const KWIM_Grid grid = kwim_add_grid(p, fragment_size);
    const uint32_t count = grid.columns * grid.rows;
    // The handle and its descriptors are one block: a grid of 3 columns and 2 rows needs the
    // handle plus 6 descriptors. Freeing the handle therefore frees the descriptors too.
    const uint64_t bytes = sizeof(KWIM_ImageStruct) + uint64_t{count} * sizeof(KWIM_FragDesc);
    auto* image = static_cast<KWIM_ImageStruct*>(velk::working_alloc(memory_of(*instance), bytes, velk::kWorkingFace));
    if (!image) return velk::fail(errors, kNoStructure, static_cast<int>(bytes));
    // The zeros matter to the failure paths below: deleting a half-built handle reads its buffer
    // pointers and its `done` flag.
    std::memset(image, 0, bytes);
    image->bytes = bytes;
    image->fragment_count = count;
    image->parameters = p;
    image->grid = grid;
    image->modes = modes;
    image->viewport = viewport;
    image->unadjusted_matrix = unadjusted;
    // The descriptors start right behind the handle, so this pointer is valid only while the block
    // stays where it is.
    image->fragments = reinterpret_cast<KWIM_FragDesc*>(image + 1);
    image->ticket_id = owner.ticket_id;
    if (!p.device_space && owner.tickets) {
        // An image converted by the ticket takes the ticket's own id in place of the owner's.
        if (!owner.tickets->identifier || !owner.tickets->identifier(owner.ticket, &image->ticket_id)) {
            (void)velk::fail(errors, kNoTicketId);
            KWIM_util_delete_image_inst(instance, image);
            return nullptr;
        }
    }
    // A single fragment still counts as divided when an untiled image has a viewport. On a
    // hardware list this also decides how the attribute plane is stored, further down.
    image->divided = count > 1 || (has_viewport && operand->operand->go_OpType != GOP_OPERAND_IMAGE_TILE);
    // The operand is kept by pointer, so the host's record must stay alive until the handle is
    // done or deleted, including across a retry.
    image->read.record = operand;
    image->read.source_width = source_width;
    image->read.source_height = source_height;
    // Points at the copy inside the handle, because the local box is gone by the time a retry
    // reads the image.
    image->read.viewport = has_viewport ? &image->viewport : nullptr;
    image->read.depth_forced = modes.depth_forced || format_forced;
    image->pass_through = pass_through;
    image->hardware_stream = hardware_stream;
    image->read.pass_through = pass_through;
    image->read.colour_transfer =
        !p.device_space && (operand->operand->go_ColorInfo & GOP_COLOR_FLAG_MASK) != GOP_COLOR_IN_RENDER_SPACE;

    image->read.rescaled = rescaled;
    image->grey_state = kwim_util_image_is_gray(p, *operand);
    // The host may answer the grey question itself when its prepare runs.
    operand->grey_hint = instance->grey_detection && image->grey_state == kUndecided ? GOP_GREY_ASKED : 0;
    // A matrix that maps the image to nothing, or an image off the page, paints mid grey instead: RGB even in a
    // CMYK list, as the operand code expects.
    if (flat) {
        image->flat_colour = 1;
        image->colour.channels = 3;
        image->colour.bits = 8;
        image->colour.values[0] = image->colour.values[1] = image->colour.values[2] = kFlatGrey;
        // The handle is complete without any fragment being read. A later delete does not call
        // finish_source, and neither the grey detection nor the page's grey flag is touched.
        image->done = 1;
        return image;
    }
    // An indexed image's map is its palette: an attribute plane has no room beside it.
    image->attributes = p.attribute_plane && !p.indexed && !pass_through;
    image->attribute_mode = kwim_cmpress_attrib_determine_mode(p, owner.hardware);
    // The buffer of a divided image's compressed attributes could reach its hardware entry only when the fill is
    // first used, and nothing would then tell the entry: the plane is stored as it is.
    if (owner.hardware && image->divided) image->attribute_mode = KWIM_COMP_NEVER;
    kwim_frgment_configure(*image);
    image->caching = !kwim_cache_image_disabled(owner, *image);
    // A stream that fits in one fragment needs no transcoder, so it gets neither buffer and keeps
    // the caching choice made above.
    if (image->hardware_stream && count > 1) {
        // A fragment found in the cache would not be read, and the transcoder would lose its place.
        image->caching = 0;
        image->transcode_capacity = kTranscodeBufferBytes;
        image->transcode_buffer = static_cast<uint8_t*>(
            velk::working_alloc(memory_of(*instance), image->transcode_capacity, velk::kWorkingFace));
        image->transcoder = static_cast<velk::images::jpeg::Transcoder*>(
            velk::working_alloc(memory_of(*instance), sizeof(velk::images::jpeg::Transcoder), velk::kWorkingFace));
        // Either allocation may have failed; the delete frees the one that succeeded and passes
        // null for the other.
        if (!image->transcode_buffer || !image->transcoder) {
            (void)velk::fail(errors, kNoTranscodeBuffer, static_cast<int>(image->transcode_capacity));
            KWIM_util_delete_image_inst(instance, image);
            return nullptr;
        }
    }
    if (grid.overlap) {
        // The attribute plane takes one byte a pixel, so its line is as long as the fragment is
        // wide.
        const uint64_t attribute_line = image->attributes ? grid.fragment.width : 0;
        // Room for twice the overlap in rows, pixels and attributes together. With 3000 bytes of
        // pixels and 1000 of attributes to a line and an overlap of 2, this is 4000 * 2 * 2 =
        // 16000 bytes.
        const uint64_t shared =
            (kwim_util_bytes_per_line(p, grid.fragment.width, modes.mcu_mode, false) + attribute_line) * 2 *
            grid.overlap;
        image->read.shared_rows =
            static_cast<uint8_t*>(velk::working_alloc(memory_of(*instance), shared, velk::kWorkingFace));
        if (!image->read.shared_rows) {
            (void)velk::fail(errors, kNoScanlineBuffer, static_cast<int>(shared));
            KWIM_util_delete_image_inst(instance, image);
            return nullptr;
        }
        image->read.shared_capacity = shared;
    }
    // From here the fragment loop owns the outcome: it returns the handle, done or kept for a
    // retry, or deletes it and returns null.
    return kwim_add_process_fragments(instance, image, fallback_possible);
}

// Accepts null. It does not release the fragments' stored data; a caller giving up on an image
// does that first.
void KWIM_util_delete_image_inst(KWIM_Instance* instance, KWIM_ImageStruct* image) {
    if (!image) return;
    // A handle kept for a retry that never came still holds the host's source open.
    if (!image->done) finish_source(image->read);
    velk::working_free(memory_of(*instance), image->read.shared_rows, velk::kWorkingFace);
    velk::working_free(memory_of(*instance), image->transcode_buffer, velk::kWorkingFace);
    velk::working_free(memory_of(*instance), image->transcoder, velk::kWorkingFace);
    // Goes last because the pointers freed above are read from it.
    velk::working_free(memory_of(*instance), image, velk::kWorkingFace);
}

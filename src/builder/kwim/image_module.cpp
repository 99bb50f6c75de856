#include "builder/kwim/image_module.h"

#include "builder/kwim/hardware_link.h"
#include "builder/kwim/jpeg_passthrough.h"

#include "builder/kwim/grey_tests.h"
#include "display_list/errors.h"
#include "revorav/support/geometry.h"
#include "revorav/support/numeric.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using velk::Error;
using velk::ErrorClass;

constexpr char kInstance[] = "builder/builder/kwim/kwim-instnce";
constexpr char kAdd[] = "builder/builder/kwim/kwim-add";
constexpr char kFragments[] = "builder/builder/kwim/kwim-frgment";
constexpr char kUtilities[] = "builder/builder/kwim/kwim-utils";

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
constexpr Error kNoPalette{ErrorClass::invalid, 13500170, "KWIM: IndexColorTable is NULL for an indexed image.",
                           GER_LEVEL_ERROR, kUtilities};
constexpr Error kNoStructure{ErrorClass::no_memory, 12800110,
                             "KWIM: KWVM Failed to allocate an image structure: image_struct_size = %i.",
                             GER_LEVEL_ERROR, kAdd};
constexpr Error kNoScanlineBuffer{ErrorClass::no_memory, 12800120,
                                  "KWIM: KWVM Failed to allocate the scanline copy buffer: id_ScanlineCopyBufLen = %i.",
                                  GER_LEVEL_ERROR, kAdd};
constexpr Error kMatrixOutOfRange{ErrorClass::invalid, 12800140,
                                  "KWIM: Image-to-page matrix is invalid: ggo_result = %i.", GER_LEVEL_ERROR, kAdd};
constexpr Error kNoTranscodeBuffer{ErrorClass::no_memory, 12800130,
                                   "KWIM: KWVM Failed to allocate a transcode buffer: id_JpegTranscodeBufLen = %i.",
                                   GER_LEVEL_ERROR, kAdd};
// The transcode buffer of a stream passed through in several fragments, which also bounds each fragment's data.
constexpr uint64_t kTranscodeBufferBytes = 0x100000;
constexpr Error kNoImageData{ErrorClass::no_memory, 13200200,
                             "KWIM: KWVM Failed to allocate uncompressed image data memory: fd_ImageDataSize = %i.",
                             GER_LEVEL_ERROR, kFragments};
constexpr Error kNoAttributeData{ErrorClass::no_memory, 13200210,
                                 "KWIM: KWVM Failed to allocate attribute data memory: fd_AttribDataSize = %i.",
                                 GER_LEVEL_ERROR, kFragments};
constexpr Error kNoSoftwareBuffer{ErrorClass::no_memory, 13500200,
                                  "KWIM: Unable reserve a SW decompression buffer: buffer_size = %i.", GER_LEVEL_ERROR,
                                  kUtilities};
constexpr Error kNoLink{ErrorClass::no_memory, 13400210,
                        "KWIM: KWVM Failed to link in the image data memory: frag_index = %i, fd_XBase = %i, fd_YBase "
                        "= %i.",
                        GER_LEVEL_ERROR, "builder/builder/kwim/kwim-link"};
constexpr Error kNoDivisions{ErrorClass::no_memory, 13400200,
                             "KWIM: KWVM Failed to allocate a fill division handle list: fdhl_size = %i.",
                             GER_LEVEL_ERROR, kAdd};
constexpr Error kFinishFailed{ErrorClass::invalid, 12800150, "KWIM: GOP_ImageFinishFn returned failure.",
                              GER_LEVEL_ERROR, kAdd};

constexpr Error kSimplifyCompositing{
    ErrorClass::invalid, 13500210, "KWIM: Image processing mode not supported: VELK_IMAGE_ACTION_SIMPLIFY_COMPOSITING",
    GER_LEVEL_ERROR, kUtilities};

constexpr uint32_t kImageAlignment = 32;
constexpr uint32_t kGrey = 1, kNotGrey = 0, kUndecided = 2;
constexpr uint64_t kBufferSlack = 32;
constexpr uint8_t kFlatGrey = 128;

const velk::FillMemory& memory_of(const KWIM_Instance& instance) {
    return *instance.owner->memory;
}

bool scaled_up(const GGO_Xform& matrix) {
    GGO_Decomposition parts{};
    if (!GGO_xform_decompose(&matrix, &parts)) return false;
    return std::ceil(std::abs(parts.scale_x)) > 1 || std::ceil(std::abs(parts.scale_y)) > 1;
}

// A viewport cuts the image down, and an untiled image's origin moves to its corner.
bool kwim_add_adjust_viewport_format(KWIM_ImageParams& p, const GOP_ImageRecord& operand, GGO_IntBox* viewport,
                                     GER_Inst* errors) {
    const GGO_IntBox* given = operand.viewport;
    if (!given || given->x0 < 0 || given->x0 >= given->x1 || given->x1 > static_cast<int64_t>(p.ip_Width) ||
        given->y0 < 0 || given->y0 >= given->y1 || given->y1 > static_cast<int64_t>(p.ip_Height)) {
        return velk::fail(errors, kBadViewport);
    }
    *viewport = *given;
    p.ip_Width = static_cast<uint32_t>(given->x1 - given->x0);
    p.ip_Height = static_cast<uint32_t>(given->y1 - given->y0);
    if (operand.operand->go_OpType != GOP_OPERAND_IMAGE_TILE) {
        p.matrix.e += p.matrix.a * given->x0 + p.matrix.c * given->y0;
        p.matrix.f += p.matrix.b * given->x0 + p.matrix.d * given->y0;
    }
    return true;
}

void kwim_frgment_write_path(KWIM_FragDesc& fragment, const GGO_Point corners[4]) {
    GGO_Box box{corners[0].x, corners[0].y, corners[0].x, corners[0].y};
    bool upright = true;
    for (int i = 0; i < 4; ++i) {
        box.x0 = std::min(box.x0, corners[i].x), box.x1 = std::max(box.x1, corners[i].x);
        box.y0 = std::min(box.y0, corners[i].y), box.y1 = std::max(box.y1, corners[i].y);
        const GGO_Point next = corners[(i + 1) % 4];
        upright = upright && (std::abs(next.x - corners[i].x) < 0x1p-52 || std::abs(next.y - corners[i].y) < 0x1p-52);
    }
    for (int i = 0; i < 3; ++i) {
        fragment.outline_points[i] = {static_cast<float>(corners[i + 1].x - corners[0].x),
                                      static_cast<float>(corners[i + 1].y - corners[0].y)};
    }
    fragment.outline_subpath = {};
    fragment.outline_subpath.start = {static_cast<float>(corners[0].x), static_cast<float>(corners[0].y)};
    fragment.outline_subpath.kind = GPA_LINES;
    fragment.outline_subpath.closing = GPA_CLOSED;
    fragment.outline_subpath.count = 3;
    fragment.outline = {};
    fragment.outline.subpath_count = 1;
    fragment.outline.flags = upright ? GPA_HINT_CONVEX | GPA_HINT_TIGHT_BOX : GPA_HINT_CONVEX;
    fragment.outline.box = box;
}

// The outline's pointers are set where the record ends up.
void link_outline(KWIM_FragDesc& fragment) {
    fragment.outline_subpath.points = fragment.outline_points;
    fragment.outline.subpaths = &fragment.outline_subpath;
}

// A passed-through stream is cut along its 8 x 8 blocks: a size taken over from another image is rounded down to
// whole blocks, so that every fragment but the last of a row or column starts and ends on them.
KWIM_FragmentSize stream_fragment_size(KWIM_FragmentSize size) {
    const auto blocks = [](uint32_t n) { return std::max(8u, n / 8 * 8); };
    return {blocks(size.width), blocks(size.height)};
}

// The data size of a fragment as stored: the host's encoded bytes when they pass through, else its pixels.
uint64_t stored_size(const KWIM_ImageStruct& image, const KWIM_FragmentPlace& place) {
    // A fragment's re-encoded share of a stream is bounded by its block, not by the whole stream.
    if (image.hardware_stream && image.fragment_count > 1)
        return std::min(kwim_hw_jpeg_stored_size(image.read.record->encoded_length), kTranscodeBufferBytes);
    if (image.hardware_stream) return kwim_hw_jpeg_stored_size(image.read.record->encoded_length);
    if (image.pass_through) return image.read.record->encoded_length;
    return kwim_util_uncomp_size(image.parameters, place.mcu_width, place.mcu_height);
}

void kwim_frgment_configure(KWIM_ImageStruct& image) {
    const KWIM_ImageParams& p = image.parameters;
    // A viewport's far sides are inside the source image: only a whole image reaches for the corner it was given.
    const KWIM_FarCornerStretch stretch =
        image.read.viewport ? KWIM_FarCornerStretch{}
                            : kwim_frgment_far_corner_stretch(p, image.unadjusted_matrix, image.read.source_width,
                                                              image.read.source_height);
    uint32_t index = 0;
    for (uint32_t row = 0; row < image.grid.rows; ++row) {
        for (uint32_t column = 0; column < image.grid.columns; ++column, ++index) {
            KWIM_FragDesc& fragment = image.fragments[index];
            fragment.place = kwim_frgment_place(p, image.grid, column, row, image.modes.mcu_mode);
            const GGO_Point origin =
                revorav::map_point(p.matrix, {double(fragment.place.x_offset), double(fragment.place.y_offset)});
            fragment.x_base = static_cast<int32_t>(std::floor(origin.x));
            fragment.y_base = static_cast<int32_t>(std::floor(origin.y));
            fragment.colour_mode = image.modes.colour_mode;
            fragment.attribute_mode = image.attributes ? image.attribute_mode : uint32_t{KWIM_COMP_NEVER};
            fragment.data_size = stored_size(image, fragment.place);
            GGO_Point corners[4];
            kwim_frgment_calc_path(p, fragment.place, column + 1 == image.grid.columns, row + 1 == image.grid.rows,
                                   stretch, corners);
            kwim_frgment_write_path(fragment, corners);
            link_outline(fragment);
        }
    }
}

void release_fragment_data(KWIM_Instance* instance, KWIM_FragDesc& fragment) {
    const velk::FillMemory& memory = memory_of(*instance);
    if (!fragment.shared) {
        velk::list_free_handled(memory, fragment.data_handle);
        velk::list_free_handled(memory, fragment.compressed_handle);
    }
    velk::list_free_handled(memory, fragment.attributes_handle);
    velk::list_free_handled(memory, fragment.compressed_attributes_handle);
    fragment.data = fragment.compressed = nullptr;
    fragment.data_handle = fragment.compressed_handle = nullptr;
    fragment.attributes = fragment.compressed_attributes = nullptr;
    fragment.attributes_handle = fragment.compressed_attributes_handle = nullptr;
}

// The stored pixels of a fragment, with its palette in front of them.
bool kwim_frgment_alloc_image_data(const velk::FillMemory& memory, KWIM_FragDesc& fragment, uint64_t palette,
                                   GER_Inst* errors) {
    fragment.data = static_cast<uint8_t*>(velk::list_alloc_handled(
        memory, velk::MemoryType::images, fragment.data_size + palette, kImageAlignment, &fragment.data_handle));
    return fragment.data ? true : velk::fail(errors, kNoImageData, static_cast<int>(fragment.data_size));
}

// The attribute plane of a fragment, a byte a pixel.
bool kwim_frgment_alloc_attrib_data(const velk::FillMemory& memory, KWIM_FragDesc& fragment, GER_Inst* errors) {
    fragment.attribute_size = uint64_t{fragment.place.width} * fragment.place.height;
    fragment.attributes = static_cast<uint8_t*>(velk::list_alloc_handled(
        memory, velk::MemoryType::images, fragment.attribute_size, kImageAlignment, &fragment.attributes_handle));
    return fragment.attributes ? true : velk::fail(errors, kNoAttributeData, static_cast<int>(fragment.attribute_size));
}

// Room for one plane compressed, as large as it is uncompressed: a result that is not smaller is not kept. Not
// getting it is no failure; the plane then stays uncompressed.
enum class PlaneKind { colour, attributes };
bool kwim_frgment_alloc_comp_data(const velk::FillMemory& memory, KWIM_FragDesc& fragment, PlaneKind kind) {
    const bool colour = kind == PlaneKind::colour;
    uint8_t*& buffer = colour ? fragment.compressed : fragment.compressed_attributes;
    KWVM2_Handle*& handle = colour ? fragment.compressed_handle : fragment.compressed_attributes_handle;
    buffer = static_cast<uint8_t*>(velk::list_alloc_handled(memory, velk::MemoryType::images,
                                                            colour ? fragment.data_size : fragment.attribute_size,
                                                            kImageAlignment, &handle));
    return buffer != nullptr;
}

// Stores the fragment compressed when that pays; otherwise it stays as it was read.
void compress(KWIM_Instance* instance, KWIM_ImageStruct& image, KWIM_FragDesc& fragment, uint64_t line_bytes) {
    const KWIM_Owner& owner = *instance->owner;
    const velk::FillMemory& memory = memory_of(*instance);
    if (fragment.colour_mode == KWIM_COMP_NEVER) return;
    const KWIM_ImageParams& p = image.parameters;
    const bool worth = kwim_cmpress_analyse_frag(fragment.colour_mode, fragment.data, fragment.place.width,
                                                 fragment.place.height, uint32_t{p.channels} + p.opacity_channel,
                                                 velk::images::bits_of_depth(p.depth_index), line_bytes, p.matrix);
    const bool room = worth && kwim_frgment_alloc_comp_data(memory, fragment, PlaneKind::colour);
    const KWIM_CompressJob job{fragment.data,
                               fragment.data_size,
                               fragment.place.width,
                               fragment.place.height,
                               fragment.place.mcu_width,
                               fragment.place.mcu_height,
                               uint32_t{p.channels} + p.opacity_channel,
                               static_cast<uint32_t>(line_bytes),
                               fragment.colour_mode,
                               p.colour_space <= KWIM_CS_BGR && p.channels + p.opacity_channel == 3u};
    // The compressed block was sized for the pixels; the codec's output keeps only what it wrote.
    if (room &&
        kwim_cmpress_image_fragment(owner.codecs, owner.codec_allocator, instance->qtable, instance->yuv_matrix, job,
                                    fragment.compressed, &fragment.compressed_length, owner.errors) &&
        velk::list_truncate_handled(memory, fragment.compressed_handle, fragment.compressed_length)) {
        velk::list_free_handled(memory, fragment.data_handle);
        fragment.data = nullptr;
        fragment.data_handle = nullptr;
        return;
    }
    velk::list_free_handled(memory, fragment.compressed_handle);
    fragment.compressed = nullptr;
    fragment.compressed_handle = nullptr;
    fragment.compressed_length = 0;
    fragment.colour_mode = KWIM_COMP_NEVER;
}

// Stores the attribute plane PackBits-compressed when the image's mode says so and that pays.
void compress_attributes(KWIM_Instance* instance, const KWIM_ImageStruct& image, KWIM_FragDesc& fragment) {
    const KWIM_Owner& owner = *instance->owner;
    const velk::FillMemory& memory = memory_of(*instance);
    if (fragment.attribute_mode != KWIM_COMP_PACKBITS) return;
    const KWIM_FragmentPlace& place = fragment.place;
    const bool worth = kwim_cmpress_analyse_frag(KWIM_COMP_PACKBITS, fragment.attributes, place.width, place.height, 1,
                                                 8, place.width, image.parameters.matrix);
    const bool room = worth && kwim_frgment_alloc_comp_data(memory, fragment, PlaneKind::attributes);
    const KWIM_CompressJob job{
        fragment.attributes, fragment.attribute_size, place.width, place.height, place.width, place.height, 1,
        place.width,         KWIM_COMP_PACKBITS,      false};
    if (room &&
        kwim_cmpress_image_fragment(owner.codecs, owner.codec_allocator, nullptr, nullptr, job,
                                    fragment.compressed_attributes, &fragment.compressed_attribute_length,
                                    owner.errors) &&
        velk::list_truncate_handled(memory, fragment.compressed_attributes_handle,
                                    fragment.compressed_attribute_length)) {
        velk::list_free_handled(memory, fragment.attributes_handle);
        fragment.attributes = nullptr;
        fragment.attributes_handle = nullptr;
        return;
    }
    velk::list_free_handled(memory, fragment.compressed_attributes_handle);
    fragment.compressed_attributes = nullptr;
    fragment.compressed_attributes_handle = nullptr;
    fragment.compressed_attribute_length = 0;
    fragment.attribute_mode = KWIM_COMP_NEVER;
}

// The receptor's action flags for an image: what it allows of compression, fragments, resolution and overlap.
// False for a processing mode the builder does not offer.
bool kwim_util_check_image(const KWIM_Owner& owner, const KWIM_ImageParams& p, uint32_t* actions) {
    *actions = VELK_IMAGE_ACTIONS_WITHOUT_CHECK;
    if (owner.receptor && owner.receptor->image_check) {
        const uint32_t sampling = p.interpolation == KWIM_INTERPOLATE_BILINEAR ? uint32_t{VELK_IMAGE_CHECK_BILINEAR}
                                  : p.interpolation == KWIM_INTERPOLATE_FILTER ? uint32_t{VELK_IMAGE_CHECK_FILTER}
                                                                               : uint32_t{VELK_IMAGE_CHECK_NEAREST};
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
    p.one_fragment = !(p.preconfigured_width && p.preconfigured_height);
    p.keep_resolution = 0;
    uint32_t actions = 0;
    if (!kwim_util_check_image(owner, p, &actions)) return false;
    if ((actions & VELK_IMAGE_ACTION_ALLOW_COMPRESSION) && p.compression == KWIM_COMP_NEVER) {
        p.compression = KWIM_COMP_AUTO;
    }
    if (actions & VELK_IMAGE_ACTION_FRAGMENT) p.one_fragment = 0;
    if (actions & VELK_IMAGE_ACTION_KEEP_RESOLUTION) p.keep_resolution = 1;
    if (actions & VELK_IMAGE_ACTION_BILINEAR_OVERLAP) {
        p.interpolation = KWIM_INTERPOLATE_BILINEAR, p.overlap = 1;
    } else if (actions & VELK_IMAGE_ACTION_FILTER_OVERLAP) {
        p.interpolation = KWIM_INTERPOLATE_FILTER, p.overlap = 2;
    }
    if (p.ip_TileWidth || p.ip_TileHeight) p.one_fragment = 1;
    if (p.layer_source) p.one_fragment = 1, p.compression = KWIM_COMP_NEVER;
    return true;
}

// Grey before any pixel is seen: one channel, a host that classes the colours as grey, or a grey colour space.
uint32_t kwim_util_image_is_gray(const KWIM_ImageParams& p, const GOP_ImageRecord& operand) {
    const uint32_t colour_class = operand.operand->go_ColorInfo & GOP_CLASS_MASK;
    const bool grey_space = p.device_space && (p.colour_space == KWIM_CS_GREY || p.colour_space == KWIM_CS_K);
    if (p.channels == 1 || colour_class == GOP_CLASS_BLACK_AND_WHITE || colour_class == GOP_CLASS_GREY || grey_space) {
        return kGrey;
    }
    return kUndecided;
}

// Whether a run of pixels of `bits` a component is grey, by the member for its colour space, depth and opacity.
// `row_bytes` matters only to sub-byte RGB, whose rows are padded. Other colour spaces, and sub-byte pixels with
// opacity, stay undecided.
uint32_t kwim_util_is_gray_alpha_buf_pixseq(const KWIM_Instance& instance, const KWIM_ImageParams& p, uint32_t bits,
                                            const uint8_t* buffer, uint64_t bytes, uint64_t row_bytes) {
    const bool rgb = p.colour_space == KWIM_CS_RGB, cmyk = p.colour_space == KWIM_CS_CMYK;
    if (!rgb && !cmyk) return kUndecided;
    const float fraction = rgb ? instance.grey_tolerance_rgb : instance.grey_tolerance_cmyk;
    const uint32_t tolerance = bits >= 32 ? 0 : static_cast<uint32_t>(((1u << bits) - 1) * fraction);
    const bool opacity = p.opacity_channel;
    bool grey = true, constant = true;
    if (bits < 8) {
        if (opacity) return kUndecided;
        if (rgb)
            kwim_oil_buf_is_gray_rgb_sub_byte(buffer, bytes, tolerance, row_bytes, bits, &grey);
        else
            kwim_oil_buf_is_gray_cmyk_sub_byte(buffer, bytes, tolerance, bits, &grey);
    } else if (bits == 8) {
        if (opacity)
            (rgb ? kwim_oil_buf_is_gray_alpha_rgba_8 : kwim_oil_buf_is_gray_alpha_cmyka_8)(buffer, bytes, tolerance,
                                                                                           &grey, &constant);
        else
            (rgb ? kwim_oil_buf_is_gray_rgb_8 : kwim_oil_buf_is_gray_cmyk_8)(buffer, bytes, tolerance, &grey, nullptr);
    } else if (bits == 16) {
        if (opacity)
            (rgb ? kwim_oil_buf_is_gray_alpha_rgba_16 : kwim_oil_buf_is_gray_alpha_cmyka_16)(buffer, bytes, tolerance,
                                                                                             &grey, &constant);
        else
            (rgb ? kwim_oil_buf_is_gray_rgb_16 : kwim_oil_buf_is_gray_cmyk_16)(buffer, bytes, tolerance, &grey,
                                                                               nullptr);
    } else {
        if (opacity)
            (rgb ? kwim_oil_buf_is_gray_alpha_rgba_32 : kwim_oil_buf_is_gray_alpha_cmyka_32)(buffer, bytes, fraction,
                                                                                             &grey, &constant);
        else
            (rgb ? kwim_oil_buf_is_gray_rgb_32 : kwim_oil_buf_is_gray_cmyk_32)(buffer, bytes, fraction, &grey, nullptr);
    }
    return grey ? kGrey : kNotGrey;
}

// An indexed image is grey when its palette is: every entry, at the palette's own component depth.
uint32_t kwim_util_palette_gray_alpha_detect(const KWIM_Instance& instance, const KWIM_ImageParams& p,
                                             const uint8_t* palette) {
    if (p.built_in_palette || !palette) return kUndecided;
    const uint64_t bytes = kwim_util_palette_size(p);
    return kwim_util_is_gray_alpha_buf_pixseq(instance, p, velk::images::bits_of_depth(p.ifmt_IndexColorDepth), palette,
                                              bytes, bytes);
}

// Whether a fragment's pixels are grey, row by row over its own width: the padding of its rows is not written yet.
// The host's answer, when it gave one, decides; encoded bytes passed through have no pixels to test.
uint32_t kwim_util_frgment_gray_alpha_detect(const KWIM_Instance& instance, const KWIM_ImageStruct& image,
                                             const uint8_t* data, uint64_t palette_bytes, uint64_t line_bytes,
                                             const KWIM_FragmentPlace& place) {
    const KWIM_ImageParams& p = image.parameters;
    const uint32_t hint = image.read.record->grey_hint;
    if (hint == GOP_GREY_YES) return kGrey;
    if (hint == GOP_GREY_NO) return kNotGrey;
    if (image.pass_through) return kUndecided;
    if (p.indexed) return kwim_util_palette_gray_alpha_detect(instance, p, palette_bytes ? data : nullptr);
    const uint32_t bits = velk::images::bits_of_depth(p.depth_index);
    const uint64_t row_bytes = (uint64_t{place.width} * kwim_util_bits_pp(p) + 7) / 8;
    const uint8_t* pixels = data + palette_bytes;
    for (uint32_t r = 0; r < place.height; ++r) {
        const uint32_t grey =
            kwim_util_is_gray_alpha_buf_pixseq(instance, p, bits, pixels + r * line_bytes, row_bytes, row_bytes);
        if (grey != kGrey) return grey;
    }
    return kGrey;
}

// Whether the fragments of an image may be shared through the cache. A fragment taken from the cache moves the read
// position past its rows but keeps the rows it shares with the next one unread, so that the next reads them itself:
// the strips must be full width and tall enough to hold both overlaps.
bool kwim_cache_image_disabled(const KWIM_Owner& owner, const KWIM_ImageStruct& image) {
    const KWIM_ImageParams& p = image.parameters;
    const KWIM_Grid& grid = image.grid;
    const bool strips_step = grid.columns == 1 && grid.fragment.height >= 4 * grid.overlap;
    const bool in_step = (grid.overlap == 0 && !image.read.viewport) || strips_step;
    return !(owner.cache && owner.cache_record && owner.cache_scope != VELK_IMAGE_CACHE_OFF && image.read.record &&
             image.read.record->image_id != 0 && !p.transfer.context && !p.attribute_plane && in_step);
}

}  // namespace

bool kwim_cache_get_fragment(KWIM_Instance* instance, KWIM_ImageStruct* image, uint32_t index, bool* found) {
    const KWIM_Owner& owner = *instance->owner;
    KWIM_FragDesc& fragment = image->fragments[index];
    *found = false;
    if (fragment.key == 0) return true;
    void* handle = nullptr;
    bool owned = false, by_second_key = false;
    bool searched = KWIC_search_key1(owner.cache, owner.cache_record, owner.errors, fragment.key, &handle, &owned);
    if (searched && !handle && fragment.key2) {
        searched = KWIC_search_key2(owner.cache, owner.cache_record, owner.errors, fragment.key2, &handle, &owned);
        by_second_key = true;
    }
    if (!searched) {
        GER_error_clear(owner.errors);
        return false;
    }
    if (!handle) return true;
    const auto* cached = static_cast<const KWIM_CachedFragment*>(handle);
    *found = true;
    fragment.shared = 1;
    // The second key names the pixels, not how they were stored: the fragment keeps its own mode then.
    if (!by_second_key) fragment.colour_mode = cached->compression_mode;
    if (fragment.colour_mode == KWIM_COMP_NEVER) {
        fragment.data = cached->data;
        fragment.data_handle = cached->handle;
        fragment.data_size = cached->size;
    } else {
        fragment.data = nullptr;
        fragment.compressed = cached->data;
        fragment.compressed_handle = cached->handle;
        fragment.compressed_length = cached->compressed_length;
    }
    const KWIM_ImageParams& p = image->parameters;
    const uint64_t line_bytes = kwim_util_bytes_per_line(p, fragment.place.width, image->modes.mcu_mode, false);
    kwim_frgment_skip_rows(p, &image->read, fragment.place, index / image->grid.columns, line_bytes);
    return true;
}

bool kwim_cache_add_fragment(KWIM_Instance* instance, const KWIM_FragDesc& fragment) {
    const KWIM_Owner& owner = *instance->owner;
    auto* cached = static_cast<KWIM_CachedFragment*>(
        velk::working_alloc(memory_of(*instance), sizeof(KWIM_CachedFragment), velk::kWorkingFill));
    if (!cached) return false;
    const bool compressed = fragment.colour_mode != KWIM_COMP_NEVER;
    *cached = {compressed ? fragment.compressed : fragment.data,
               compressed ? fragment.compressed_handle : fragment.data_handle, fragment.data_size, fragment.colour_mode,
               fragment.compressed_length};
    if (!KWIC_add(owner.cache, owner.cache_record, cached, owner.errors, fragment.key, fragment.key2, true)) {
        velk::working_free(memory_of(*instance), cached, velk::kWorkingFill);
        return false;
    }
    return true;
}

namespace {

// One-fragment images are classified for digital registration by their stored pixels, when those are plain.
void classify(KWIM_Instance* instance, KWIM_ImageStruct& image, const KWIM_FragDesc& fragment) {
    const KWIM_Owner& owner = *instance->owner;
    if (!owner.digireg_table || image.fragment_count != 1) return;
    const KWIM_ImageParams& p = image.parameters;
    const bool plain = fragment.colour_mode == KWIM_COMP_NEVER && fragment.data;
    const uint64_t palette = kwim_util_palette_size(p);
    const KWIM_PixelView view{
        plain ? fragment.data + palette : nullptr,
        fragment.place.width,
        fragment.place.height,
        kwim_util_bytes_per_line(p, fragment.place.width, image.modes.mcu_mode, false),
        velk::images::bits_of_depth(p.depth_index),
        p.channels,
        p.opacity_channel,
        p.indexed,
        p.colour_space <= KWIM_CS_GREY ? uint32_t{GBC_MODEL_ADDITIVE} : uint32_t{GBC_MODEL_SUBTRACTIVE},
        palette ? fragment.data : nullptr,
        velk::images::bits_of_depth(p.ifmt_IndexColorDepth),
        p.colour_space,
        p.ip_TileWidth != 0 && p.ip_TileHeight != 0};
    image.digireg =
        KWIM_digireg_subdivide_bmpattr(owner.digireg_table, view, 1, p.encoding, owner.memory, owner.errors);
}

// A compressed fragment's decompression buffer, in the list that will render it: shared by fragments whose page
// lines do not meet, and made when a fill first uses it when the image is divided.
bool kwim_cmpress_setup_decomp_buffer(KWIM_Instance* instance, const KWIM_ImageStruct& image, KWIM_FragDesc& fragment) {
    // An image placed far off the page has a box beyond 32 bits: its lines are held to the range.
    const int32_t first = revorav::floor_to_int(fragment.outline.box.y0);
    const int32_t last = revorav::floor_to_int(fragment.outline.box.y1);
    const auto place = [&](uint32_t mode, uint64_t compressed, uint64_t size, KWIM_DecompressionPlace& where) {
        if (mode == KWIM_COMP_NEVER || where.entry || where.buffer || where.address) return true;
        return kwim_cmpress_get_decomp_buff(memory_of(*instance), &instance->buffers,
                                            std::max(compressed, size) + kBufferSlack, first, last, image.divided,
                                            instance->owner->errors, &where);
    };
    if (image.hardware_stream) {
        // The hardware's decoder writes whole MCU rows of the image's own format.
        const KWIM_ImageParams& p = image.parameters;
        const uint64_t decoded =
            kwim_util_bytes_per_line(p, fragment.place.mcu_width, KWIM_COMP_NEVER, false) * fragment.place.mcu_height +
            kBufferSlack;
        const uint64_t size = std::max(fragment.data_size + kBufferSlack, decoded);
        if (fragment.decompression.entry || fragment.decompression.address) return true;
        return kwim_cmpress_get_decomp_buff(memory_of(*instance), &instance->buffers, size, first, last, image.divided,
                                            instance->owner->errors, &fragment.decompression);
    }
    return place(fragment.colour_mode, fragment.compressed_length, fragment.data_size, fragment.decompression) &&
           place(fragment.attribute_mode, fragment.compressed_attribute_length, fragment.attribute_size,
                 fragment.attribute_decompression);
}

// Puts the fragment's stored block into the list's page table.
bool kwim_link_fragment_memory(KWIM_Instance* instance, KWIM_FragDesc& fragment, uint32_t index,
                               const velk::FillMemory* into = nullptr) {
    const velk::FillMemory& memory = into ? *into : memory_of(*instance);
    KWVM2_Handle* colour = fragment.colour_mode == KWIM_COMP_NEVER ? fragment.data_handle : fragment.compressed_handle;
    KWVM2_Handle* attributes =
        fragment.attribute_mode == KWIM_COMP_NEVER ? fragment.attributes_handle : fragment.compressed_attributes_handle;
    if ((!colour || memory.link(memory.context, colour, &fragment.data_address)) &&
        (!attributes || memory.link(memory.context, attributes, &fragment.attribute_address))) {
        return true;
    }
    return velk::fail(instance->owner->errors, kNoLink, static_cast<int>(index), fragment.x_base, fragment.y_base);
}

// An encoded image is decoded by the host before its first fragment is stored. A bilevel image may come back
// indexed: its fragments then hold its palette in front of the indices, and are not cached, whose keys say nothing of
// a palette.
bool decode(KWIM_ImageStruct& image, GER_Inst* errors) {
    KWIM_ImageParams& p = image.parameters;
    bool became_indexed = false;
    if (!kwim_frgment_prepare_decode(p, &image.read, &became_indexed, errors)) return false;
    if (!became_indexed) return true;
    const GOP_ImageRecord& record = *image.read.record;
    if (!record.IndexColorTable) return velk::fail(errors, kNoPalette);
    p.indexed = 1;
    p.encoding = GOP_IE_NONE;
    p.ifmt_IndexColorDepth = std::clamp<uint32_t>(record.operand->image.index_depth, 3, 4);
    for (uint32_t i = 0; i < image.fragment_count; ++i) {
        KWIM_FragDesc& fragment = image.fragments[i];
        if (fragment.ready) continue;
        fragment.data_size = stored_size(image, fragment.place);
        fragment.key = 0;
    }
    image.caching = 0;
    return true;
}

// How far a fragment got. A lost fragment fails its image for good, since no later list could make it again: a later
// list takes over only memory that this list has linked, and a passed-through stream's blocks are read once.
enum class Processed { ready, failed, lost };

Processed process_fragment(KWIM_Instance* instance, KWIM_ImageStruct& image, uint32_t index) {
    GER_Inst* errors = instance->owner->errors;
    const velk::FillMemory& memory = memory_of(*instance);
    KWIM_FragDesc& fragment = image.fragments[index];
    if (!decode(image, errors)) return Processed::failed;
    const KWIM_ImageParams& p = image.parameters;
    const uint64_t palette = kwim_util_palette_size(p);
    if (image.caching && !palette) {
        const KWIM_FragmentKeyInput key{image.read.record->image_id,
                                        index,
                                        image.ticket_id,
                                        image.read.source_width,
                                        image.read.source_height,
                                        fragment.place.width,
                                        fragment.place.height,
                                        fragment.colour_mode,
                                        image.viewport.x0,
                                        image.viewport.y0};
        fragment.key = kwim_cache_calc_frag_unique_id(p, key, instance->owner->hardware);
    }
    bool hit = false;
    (void)kwim_cache_get_fragment(instance, &image, index, &hit);  // a failed lookup is a miss
    if (!hit) {
        if (!kwim_frgment_alloc_image_data(memory, fragment, palette, errors)) return Processed::failed;
        if (palette) std::memcpy(fragment.data, image.read.record->IndexColorTable, palette);
        uint64_t line_bytes = image.hardware_stream ? image.read.record->encoded_length
                              : image.pass_through
                                  ? fragment.data_size
                                  : kwim_util_bytes_per_line(p, fragment.place.width, image.modes.mcu_mode, false);
        // A stream for the hardware's decoder lands past the room for its unpacked tables; one in several fragments
        // tops up the transcode buffer instead, with as much as it has room for.
        uint8_t* target = fragment.data + palette + (image.hardware_stream ? kJpegStreamStart : 0);
        if (image.transcode_buffer) {
            target = image.transcode_buffer + image.transcode_fill;
            line_bytes = std::min(image.transcode_capacity - image.transcode_fill,
                                  image.read.record->encoded_length - image.stream_read);
        }
        const uint32_t row = index / image.grid.columns;
        if (image.attributes && !kwim_frgment_alloc_attrib_data(memory, fragment, errors)) return Processed::failed;
        if (line_bytes > 0 && !kwim_frgment_read_image_data(p, &image.read, fragment.place, row, target, line_bytes,
                                                            memory, errors, fragment.attributes)) {
            return Processed::failed;
        }
        if (image.transcode_buffer) image.transcode_fill += line_bytes, image.stream_read += line_bytes;
        if (image.hardware_stream && !kwim_frgment_brevin_jpeg_process(instance, image, fragment))
            return Processed::failed;
        if (image.read.colour_transfer) {
            const bool additive =
                !instance->owner->list || instance->owner->list->render_format.model == GBC_MODEL_ADDITIVE;
            const uint32_t entries = p.indexed ? 1u << velk::images::bits_of_depth(p.depth_index) : 0;
            // An indexed image's transfer changes its palette, which is stored in front of the indices.
            if (!kwim_frgment_transfer_color_adjust(p, fragment.data, line_bytes, fragment.place, additive, entries,
                                                    errors)) {
                return Processed::failed;
            }
        }
        if (image.grey_state == kUndecided && instance->grey_detection) {
            const uint32_t grey = kwim_util_frgment_gray_alpha_detect(*instance, image, fragment.data, palette,
                                                                      line_bytes, fragment.place);
            if (grey == kNotGrey) image.grey_state = kNotGrey;
            image.fragment_grey_undecided |= grey == kUndecided;
        }
        if (image.modes.mcu_mode == KWIM_COMP_JPEG && !image.pass_through) {
            kwim_frgment_mcu_extrude(fragment.data + palette, line_bytes, kwim_util_bits_pp(p), fragment.place);
        }
        if (!palette) compress(instance, image, fragment, line_bytes);
        if (image.attributes) compress_attributes(instance, image, fragment);
        if (fragment.key) (void)kwim_cache_add_fragment(instance, fragment);
    }
    if (!kwim_cmpress_setup_decomp_buffer(instance, image, fragment))
        return image.transcode_buffer ? Processed::lost : Processed::failed;
    fragment.ready = 1;
    if (!kwim_link_fragment_memory(instance, fragment, index)) return Processed::lost;
    classify(instance, image, fragment);
    return Processed::ready;
}

// Ends the host's reading once, if it began; false when the host says its reading failed.
bool finish_source(KWIM_ImageRead& read) {
    if (!(read.prepared || read.decoded) || read.finished || !read.record || !read.record->imp_ImageFinishFn)
        return true;
    read.finished = true;
    return read.record->imp_ImageFinishFn(read.record, read.record->image_context);
}

}  // namespace

bool KWIM_new(const KWIM_Owner* owner, KWIM_Instance* instance) {
    *instance = KWIM_Instance{};
    instance->owner = owner;
    const velk::FillMemory& memory = *owner->memory;
    if (owner->codecs) {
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
        instance->grey_detection = mode != GCM_GREY_DETECTION_OFF;
        instance->grey_tolerance_rgb = rgb, instance->grey_tolerance_cmyk = cmyk;
    }
    if (!kwim_decomp_buffers_init(memory, &instance->buffers, owner->errors)) return false;
    instance->buffers.hardware = owner->hardware;
    instance->initialised = 1;
    return true;
}

bool KWIM_delete(KWIM_Instance* instance) {
    if (!instance) return false;
    *instance = KWIM_Instance{};
    return true;
}

namespace {

// Reads every fragment not yet ready. With `fallback_possible` a lack of memory keeps the handle and its ready
// fragments, and the source open, for the caller to render a layer and add the handle again.
KWIM_ImageStruct* kwim_add_process_fragments(KWIM_Instance* instance, KWIM_ImageStruct* image, bool fallback_possible) {
    GER_Inst* errors = instance->owner->errors;
    for (uint32_t i = 0; i < image->fragment_count; ++i) {
        KWIM_FragDesc& fragment = image->fragments[i];
        if (fragment.ready) continue;
        const Processed processed = process_fragment(instance, *image, i);
        if (processed == Processed::ready) continue;
        release_fragment_data(instance, fragment);
        if (processed == Processed::failed && fallback_possible && errors && errors->level == GER_LEVEL_ERROR &&
            errors->error_class == GER_CLASS_NO_MEMORY) {
            return image;
        }
        // No retry follows: the source is finished before the paint returns, and the handle goes.
        (void)finish_source(image->read);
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
    if (image->grey_state == kUndecided && instance->grey_detection) {
        image->grey_state = image->fragment_grey_undecided ? kUndecided : kGrey;
    }
    if (image->grey_state != kGrey) {
        instance->grey_detection = 0;
        if (instance->owner->list) instance->owner->list->page_is_grey = 0;
    }
    image->done = 1;
    return image;
}

}  // namespace

KWIM_ImageStruct* KWIM_add_image(KWIM_Instance* instance, KWIM_ImageStruct* handle, const KWIM_ImageParams& parameters,
                                 GOP_ImageRecord* operand, bool fallback_possible) {
    if (handle) return handle->done ? handle : kwim_add_process_fragments(instance, handle, fallback_possible);
    const KWIM_Owner& owner = *instance->owner;
    GER_Inst* errors = owner.errors;
    KWIM_ImageParams p = parameters;
    if (!kwim_util_is_valid(p, operand, instance->previous_modes, kImageRoles, owner.hardware, errors)) return nullptr;
    // On a hardware list a format is known when the hardware's colour tables hold it.
    if (!kwim_util_is_supported(p, owner.hardware, owner.hardware && kwim_util_brevin_cmid(instance, p, true) >= 0,
                                errors))
        return nullptr;

    if (!kwim_add_adjust_receptor(owner, p)) return nullptr;
    const uint32_t source_width = p.ip_Width, source_height = p.ip_Height;
    GGO_IntBox viewport{};
    const bool has_viewport = operand->operand->image.flags & GOP_IMAGE_HAS_VIEWPORT;
    if (has_viewport && !kwim_add_adjust_viewport_format(p, *operand, &viewport, errors)) return nullptr;
    const uint16_t flags = operand->operand->image.flags;
    if ((flags & GOP_IMAGE_EXACT) && p.compression == KWIM_COMP_JPEG) p.compression = KWIM_COMP_PACKBITS;
    bool flat = false;
    const GGO_Xform unadjusted = p.matrix;
    bool rescaled = false;
    if (owner.hardware) {
        const KWIM_HardwareTransform transform = kwim_add_adjust_transform_hw(p, flags & GOP_IMAGE_SMOOTH);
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
    if (!tiled && owner.list && (p.painted.y1 < 0 || p.painted.y0 >= page_height)) flat = true;

    GBC_PixelFormat space{};
    const GBC_PixelFormat* render_space = nullptr;
    if (!p.device_space && owner.tickets) {
        GCM_RenderOptions options{};
        if (!owner.tickets->render_space_info || !owner.tickets->render_space_info(owner.ticket, &space, &options)) {
            return velk::fail(errors, kNoColourSpace);
        }
        render_space = &space;
    }
    const uint32_t colour_flag = operand->operand->go_ColorInfo & GOP_COLOR_FLAG_MASK;
    const bool format_forced = kwim_add_adjust_color_format(p, flags, colour_flag, owner.hardware,
                                                            owner.list ? owner.list->render_mode : 0, render_space);

    const bool pass_through =
        kwim_util_determine_passthrough(p, *operand, rescaled, owner.hardware, instance->initialised);
    if (pass_through) {
        if (owner.log) GIO_log(owner.log, 1, 0, "KWIM : PassStraightToRenderer is TRUE");
        if (p.encoding != GOP_IE_BREVIN_JPEG) p.one_fragment = 1;
    }

    const uint32_t role = std::min(p.role, kImageRoles - 1);
    const KWIM_ModeChoice modes = kwim_cmpress_determine_mode(p, instance->previous_modes[role], pass_through,
                                                              owner.attribute_setting, owner.hardware);
    instance->previous_modes[role] = modes.colour_mode;
    const bool hardware_stream = owner.hardware && pass_through && p.encoding == GOP_IE_BREVIN_JPEG;
    // The transcoder re-encodes each block once: fragments of a passed-through stream share none.
    if (hardware_stream) p.overlap = 0;
    KWIM_FragmentSize fragment_size = kwim_frgment_get_dimensions(p, modes.mcu_mode);
    if (hardware_stream) fragment_size = stream_fragment_size(fragment_size);
    const KWIM_Grid grid = kwim_add_grid(p, fragment_size);
    const uint32_t count = grid.columns * grid.rows;
    const uint64_t bytes = sizeof(KWIM_ImageStruct) + uint64_t{count} * sizeof(KWIM_FragDesc);
    auto* image = static_cast<KWIM_ImageStruct*>(velk::working_alloc(memory_of(*instance), bytes, velk::kWorkingFace));
    if (!image) return velk::fail(errors, kNoStructure, static_cast<int>(bytes));
    std::memset(image, 0, bytes);
    image->bytes = bytes;
    image->fragment_count = count;
    image->parameters = p;
    image->grid = grid;
    image->modes = modes;
    image->viewport = viewport;
    image->unadjusted_matrix = unadjusted;
    image->fragments = reinterpret_cast<KWIM_FragDesc*>(image + 1);
    image->ticket_id = owner.ticket_id;
    if (!p.device_space && owner.tickets) {
        if (!owner.tickets->identifier || !owner.tickets->identifier(owner.ticket, &image->ticket_id)) {
            (void)velk::fail(errors, kNoTicketId);
            KWIM_util_delete_image_inst(instance, image);
            return nullptr;
        }
    }
    image->divided = count > 1 || (has_viewport && operand->operand->go_OpType != GOP_OPERAND_IMAGE_TILE);
    image->read.record = operand;
    image->read.source_width = source_width;
    image->read.source_height = source_height;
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
    if (image->hardware_stream && count > 1) {
        // A fragment found in the cache would not be read, and the transcoder would lose its place.
        image->caching = 0;
        image->transcode_capacity = kTranscodeBufferBytes;
        image->transcode_buffer = static_cast<uint8_t*>(
            velk::working_alloc(memory_of(*instance), image->transcode_capacity, velk::kWorkingFace));
        image->transcoder = static_cast<velk::images::jpeg::Transcoder*>(
            velk::working_alloc(memory_of(*instance), sizeof(velk::images::jpeg::Transcoder), velk::kWorkingFace));
        if (!image->transcode_buffer || !image->transcoder) {
            (void)velk::fail(errors, kNoTranscodeBuffer, static_cast<int>(image->transcode_capacity));
            KWIM_util_delete_image_inst(instance, image);
            return nullptr;
        }
    }
    if (grid.overlap) {
        const uint64_t attribute_line = image->attributes ? grid.fragment.width : 0;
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
    return kwim_add_process_fragments(instance, image, fallback_possible);
}

bool KWIM_write_image(KWIM_Instance* instance, KWIM_ImageStruct* image, VELK_FillSource* fill) {
    const KWIM_Owner& owner = *instance->owner;
    const KWIM_ImageParams& p = image->parameters;
    if (image->flat_colour) {
        fill->single = 1;
        return KWFA_add_flat_fill(owner.fills, &image->colour, &fill->handle, false);
    }
    const uint32_t count = image->fragment_count;
    struct DivisionOutline {
        GPA_Path path;
        GPA_Subpath subpath;
        GGO_Point points[4];
    };
    VELK_FillDivision* nodes = nullptr;
    DivisionOutline* outlines = nullptr;
    if (image->divided) {
        const uint64_t bytes = uint64_t{count} * (sizeof(VELK_FillDivision) + sizeof(DivisionOutline));
        void* block = velk::working_alloc(memory_of(*instance), bytes, velk::kWorkingFace);
        if (!block) return velk::fail(owner.errors, kNoDivisions, static_cast<int>(bytes));
        std::memset(block, 0, bytes);
        nodes = static_cast<VELK_FillDivision*>(block);
        outlines = reinterpret_cast<DivisionOutline*>(nodes + count);
    }
    VELK_FillDivisionList divisions{};
    const bool up = scaled_up(p.matrix);
    for (uint32_t i = 0; i < count; ++i) {
        KWIM_FragDesc& fragment = image->fragments[i];
        VELK_FillHandle handle{};
        VELK_ImageFill* record = nullptr;
        bool gap = false;
        bool made = fragment.ready && kwim_link_fragment_memory(instance, fragment, i) &&
                    kwim_cmpress_setup_decomp_buffer(instance, *image, fragment);
        if (owner.hardware) {
            made = made && kwim_link_write_hw_fill(instance, *image, fragment, &handle);
            gap = handle.kind == static_cast<velk::FillKind>(27);
        } else {
            made = made && KWFA_allocate_image_fill(owner.fills, sizeof(VELK_ImageFill), &handle);
            record = made ? velk::fill_object<VELK_ImageFill>(handle) : nullptr;
            const uint64_t palette = kwim_util_palette_size(p);
            KWIM_SoftwareFragment sf{};
            sf.place = fragment.place;
            sf.x_base = fragment.x_base;
            sf.y_base = fragment.y_base;
            sf.colour_mode = fragment.colour_mode;
            sf.data = fragment.compressed ? fragment.compressed : fragment.data + palette;
            sf.pass_through = image->pass_through;
            sf.compressed_length = image->pass_through ? fragment.data_size : fragment.compressed_length;
            sf.map = palette                          ? fragment.data
                     : fragment.compressed_attributes ? fragment.compressed_attributes
                                                      : fragment.attributes;
            sf.attribute_mode = fragment.attribute_mode;
            sf.attribute_compressed_length = fragment.compressed_attribute_length;
            sf.qtable = instance->qtable;
            sf.yuv_matrix = instance->yuv_matrix;
            sf.colour_model = p.colour_model;
            sf.tile_width = p.ip_TileWidth;
            sf.tile_height = p.ip_TileHeight;
            made = made && kwim_link_write_sw_fill_table_entry(p, sf, up, record, &handle, &gap);
        }
        if (!made) {
            if (!divisions.empty())
                (void)KWFA_free_fill_division_handle_list(owner.fills, &divisions);
            else if (nodes)
                velk::working_free(memory_of(*instance), nodes, velk::kWorkingFace);
            return false;
        }
        image->gap_tiling = gap;
        const KWFA_Owner& fills = *owner.fills->owner;
        if (image->digireg.code && fills.digireg_table && fills.set_digireg)
            fills.set_digireg(fills.digireg_table, &handle, &image->digireg.colour, image->digireg.code);
        if (owner.hardware) {
            if (!handle.patch.buffer && !handle.aux.buffer) handle.decompression_patched = 1;
        } else {
            // A shared entry waits for the fill's first use; every other buffer is in place now.
            bool waiting = false;
            if (fragment.colour_mode != KWIM_COMP_NEVER) {
                if (fragment.decompression.entry)
                    record->decompression.entry = fragment.decompression.entry, waiting = true;
                else
                    record->decompression.buffer = fragment.decompression.buffer;
            }
            if (fragment.attribute_mode != KWIM_COMP_NEVER) {
                if (fragment.attribute_decompression.entry)
                    record->attribute_decompression.entry = fragment.attribute_decompression.entry, waiting = true;
                else
                    record->attribute_decompression.buffer = fragment.attribute_decompression.buffer;
            }
            if (!waiting) handle.decompression_patched = 1;
        }
        if (!image->divided) {
            fill->single = 1;
            fill->handle = handle;
            return true;
        }
        DivisionOutline& outline = outlines[i];
        outline.path = fragment.outline;
        outline.subpath = fragment.outline_subpath;
        std::memcpy(outline.points, fragment.outline_points, sizeof outline.points);
        outline.subpath.points = outline.points;
        outline.path.subpaths = &outline.subpath;
        nodes[i].handle = handle;
        nodes[i].outline = &outline.path;
        divisions.push_back(&nodes[i]);
    }
    fill->single = 0;
    fill->divisions = divisions;
    return true;
}

bool KWIM_relink_image(KWIM_Instance* instance, KWIM_ImageStruct* image, const velk::FillMemory* into) {
    for (uint32_t i = 0; i < image->fragment_count; ++i) {
        KWIM_FragDesc& fragment = image->fragments[i];
        if (!fragment.ready) continue;
        fragment.decompression = {};
        fragment.attribute_decompression = {};
        if (!kwim_link_fragment_memory(instance, fragment, i, into)) return false;
    }
    return true;
}

bool KWIM_util_alloc_and_patch_decomp(KWIM_Instance* instance, VELK_FillHandle* handle) {
    if (handle->decompression_patched) return true;
    if (instance->owner->hardware) {
        if (velk::is_hardware_image(handle->kind) && !kwim_link_patch_hw_decomp(instance, handle)) return false;
        handle->decompression_patched = 1;
        return true;
    }
    // Until then a fill of a divided image holds shared entries in both fields, the colour's and the attributes'.
    const auto attach = [&](VELK_DecompressionBuffer* entry, uint8_t** buffer) -> bool {
        if (!entry) return true;
        if (!entry->data) {
            entry->data =
                static_cast<uint8_t*>(velk::list_alloc(memory_of(*instance), velk::MemoryType::dl_heap, entry->size));
            if (!entry->data) {
                return velk::fail(instance->owner->errors, kNoSoftwareBuffer, static_cast<int>(entry->size));
            }
        }
        *buffer = entry->data;
        return true;
    };
    if (VELK_ImageFill* fill = velk::fill_object<VELK_ImageFill>(*handle)) {
        if (!attach(fill->decompression.entry, &fill->decompression.buffer) ||
            !attach(fill->attribute_decompression.entry, &fill->attribute_decompression.buffer)) {
            return false;
        }
    }
    handle->decompression_patched = 1;
    return true;
}

void KWIM_util_delete_image_inst(KWIM_Instance* instance, KWIM_ImageStruct* image) {
    if (!image) return;
    // A handle kept for a retry that never came still holds the host's source open.
    if (!image->done) finish_source(image->read);
    velk::working_free(memory_of(*instance), image->read.shared_rows, velk::kWorkingFace);
    velk::working_free(memory_of(*instance), image->transcode_buffer, velk::kWorkingFace);
    velk::working_free(memory_of(*instance), image->transcoder, velk::kWorkingFace);
    velk::working_free(memory_of(*instance), image, velk::kWorkingFace);
}

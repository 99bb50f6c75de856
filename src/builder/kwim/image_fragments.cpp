/*
 * Divides an image into a grid of fragments and brings the data of each into the form its fill
 * stores. kwim_frgment_configure sets places, outlines and sizes; process_fragment then decodes
 * the source where needed, looks in the cache and on a miss reads, adjusts and perhaps compresses
 * the data, before reserving decompression room and linking addresses. A fragment's compression
 * modes tell the later steps which of its blocks counts, so modes and handles have to change
 * together. The read position and the transcode buffer belong to the image, so its fragments
 * depend on the order in which they are processed.
 */
#include "builder/kwim/image_parts.h"

#include "builder/kwim/hardware_link.h"
#include "builder/kwim/jpeg_passthrough.h"

#include "display_list/errors.h"
#include "revorav/support/geometry.h"
#include "revorav/support/numeric.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velk::images::parts {

namespace {

using velk::Error;
using velk::ErrorClass;

constexpr Error kNoPalette{ErrorClass::invalid, 13500170, "KWIM: IndexColorTable is NULL for an indexed image.",
                           GER_LEVEL_ERROR, kUtilities};

constexpr Error kNoImageData{ErrorClass::no_memory, 13200200,
                             "KWIM: KWVM Failed to allocate uncompressed image data memory: fd_ImageDataSize = %i.",
                             GER_LEVEL_ERROR, kFragments};
constexpr Error kNoAttributeData{ErrorClass::no_memory, 13200210,
                                 "KWIM: KWVM Failed to allocate attribute data memory: fd_AttribDataSize = %i.",
                                 GER_LEVEL_ERROR, kFragments};

constexpr Error kNoLink{ErrorClass::no_memory, 13400210,
                        "KWIM: KWVM Failed to link in the image data memory: frag_index = %i, fd_XBase = %i, fd_YBase "
                        "= %i.",
                        GER_LEVEL_ERROR, "builder/builder/kwim/kwim-link"};

constexpr uint32_t kImageAlignment = 32;
// Extra bytes added to the size of a decompression buffer beyond the data it has to hold.
constexpr uint64_t kBufferSlack = 32;

// Stores the quadrilateral as a start point and three points relative to it; closing the subpath
// supplies the fourth side. Corners (10,20), (110,20), (110,70), (10,70) give the start (10,20)
// and the points (100,0), (100,50), (0,50).
void kwim_frgment_write_path(KWIM_FragDesc& fragment, const GGO_Point corners[4]) {
    GGO_Box box{corners[0].x, corners[0].y, corners[0].x, corners[0].y};
    bool upright = true;
    for (int i = 0; i < 4; ++i) {
        box.x0 = std::min(box.x0, corners[i].x), box.x1 = std::max(box.x1, corners[i].x);
        box.y0 = std::min(box.y0, corners[i].y), box.y1 = std::max(box.y1, corners[i].y);
        const GGO_Point next = corners[(i + 1) % 4];
        // The outline is upright while each side keeps its x or its y to within 2^-52. One slanted
        // side is enough to lose the tight-box hint, since the box then covers more than the
        // shape.
        upright = upright && (std::abs(next.x - corners[i].x) < 0x1p-52 || std::abs(next.y - corners[i].y) < 0x1p-52);
    }
    for (int i = 0; i < 3; ++i) {
        // The difference is taken before narrowing to float, which keeps small fragments far from
        // the origin exact: near 100000000 floats are 8 apart, yet a width of 10.5 survives as an
        // offset.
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
    // These pointers lead into the fragment itself, so a copied fragment would still refer to the
    // original's points. KWIM_write_image aims them anew for its own copies.
    fragment.outline_subpath.points = fragment.outline_points;
    fragment.outline.subpaths = &fragment.outline_subpath;
}

// The data size of a fragment as stored: the host's encoded bytes when they pass through, else its pixels.
uint64_t stored_size(const KWIM_ImageStruct& image, const KWIM_FragmentPlace& place) {
    // A fragment's re-encoded share of a stream is bounded by its block, not by the whole stream.
    if (image.hardware_stream && image.fragment_count > 1)
        return std::min(kwim_hw_jpeg_stored_size(image.read.record->encoded_length), kTranscodeBufferBytes);
    if (image.hardware_stream) return kwim_hw_jpeg_stored_size(image.read.record->encoded_length);
    if (image.pass_through) return image.read.record->encoded_length;
    // Plain pixels are sized by the MCU width and height, not by the visible ones. The parameters
    // decide the format, so the size has to be worked out again when they change, as decode does.
    return kwim_util_uncomp_size(image.parameters, place.mcu_width, place.mcu_height);
}

// The stored pixels of a fragment, with its palette in front of them.
bool kwim_frgment_alloc_image_data(const velk::FillMemory& memory, KWIM_FragDesc& fragment, uint64_t palette,
                                   GER_Inst* errors) {
    // The palette is added to the block but not to data_size, which keeps counting the pixels
    // alone. Code that wants the pixels has to step over the palette itself.
    fragment.data = static_cast<uint8_t*>(velk::list_alloc_handled(
        memory, velk::MemoryType::images, fragment.data_size + palette, kImageAlignment, &fragment.data_handle));
    return fragment.data ? true : velk::fail(errors, kNoImageData, static_cast<int>(fragment.data_size));
}

// The attribute plane of a fragment, a byte a pixel.
bool kwim_frgment_alloc_attrib_data(const velk::FillMemory& memory, KWIM_FragDesc& fragment, GER_Inst* errors) {
    // Widening before the multiplication matters: 65536 by 65536 pixels are 4294967296 bytes,
    // which 32 bits cannot hold.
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
    // No palette is counted for the colour plane, because process_fragment compresses it only when
    // the image has none.
    buffer = static_cast<uint8_t*>(velk::list_alloc_handled(memory, velk::MemoryType::images,
                                                            colour ? fragment.data_size : fragment.attribute_size,
                                                            kImageAlignment, &handle));
    return buffer != nullptr;
}

// One plane of a fragment as compressing it sees it: the plane as read, and the compressed copy that may replace it.
struct Plane {
    PlaneKind kind;
    // The references lead into one KWIM_FragDesc. A Plane may be passed by value and its
    // assignments still change the fragment, but it must not outlive that fragment.
    uint8_t*& data;
    KWVM2_Handle*& data_handle;
    uint8_t*& compressed;
    KWVM2_Handle*& compressed_handle;
    uint64_t& compressed_length;
    uint32_t& mode;
};

Plane colour_plane(KWIM_FragDesc& f) {
    return {.kind = PlaneKind::colour,
            .data = f.data,
            .data_handle = f.data_handle,
            .compressed = f.compressed,
            .compressed_handle = f.compressed_handle,
            .compressed_length = f.compressed_length,
            .mode = f.colour_mode};
}

Plane attribute_plane(KWIM_FragDesc& f) {
    return {.kind = PlaneKind::attributes,
            .data = f.attributes,
            .data_handle = f.attributes_handle,
            .compressed = f.compressed_attributes,
            .compressed_handle = f.compressed_attributes_handle,
            .compressed_length = f.compressed_attribute_length,
            .mode = f.attribute_mode};
}

// Compresses a plane that is worth it into a block of its own size, which the codec's output then shrinks to, and
// gives back the plane as read. Without the block, or when the codec gives nothing smaller, the plane stays as read
// and is never compressed again.
void store_compressed(KWIM_Instance* instance, KWIM_FragDesc& fragment, Plane plane, bool worth,
                      const KWIM_CompressJob& job, const GCD_QTable* qtable, const GCD_YuvMatrix* yuv_matrix) {
    const KWIM_Owner& owner = *instance->owner;
    const velk::FillMemory& memory = memory_of(*instance);
    // A plane not worth compressing skips the allocation and goes straight to the fallback below.
    const bool room = worth && kwim_frgment_alloc_comp_data(memory, fragment, plane.kind);
    // The block is shrunk as part of the test, so a failed truncation also falls back to the plane
    // as read. A 4000-byte plane compressed to 1500 bytes keeps a 1500-byte block and gives up the
    // 4000-byte one.
    if (room &&
        kwim_cmpress_image_fragment(owner.codecs, owner.codec_allocator, qtable, yuv_matrix, job, plane.compressed,
                                    &plane.compressed_length, owner.errors) &&
        velk::list_truncate_handled(memory, plane.compressed_handle, plane.compressed_length)) {
        // The plane as read can go only now, since `job` pointed the codec at it. Clearing both
        // fields leaves the compressed copy as the plane's one block.
        velk::list_free_handled(memory, plane.data_handle);
        plane.data = nullptr;
        plane.data_handle = nullptr;
        return;
    }
    velk::list_free_handled(memory, plane.compressed_handle);
    plane.compressed = nullptr;
    plane.compressed_handle = nullptr;
    plane.compressed_length = 0;
    // The mode has to fall back together with the handles: kwim_link_fragment_memory uses it to
    // choose the block, and kwim_cmpress_setup_decomp_buffer to decide whether room is needed.
    plane.mode = KWIM_COMP_NEVER;
}

// Stores the fragment compressed when that pays; otherwise it stays as it was read.
void compress(KWIM_Instance* instance, KWIM_ImageStruct& image, KWIM_FragDesc& fragment, uint64_t line_bytes) {
    if (fragment.colour_mode == KWIM_COMP_NEVER) return;
    const KWIM_ImageParams& p = image.parameters;
    // The opacity channel counts as a channel, so three colour channels with opacity make 4 and
    // clear the last flag of the job, which asks for exactly 3.
    const uint32_t channels = uint32_t{p.channels} + p.opacity_channel;
    const bool worth =
        kwim_cmpress_analyse_frag(fragment.colour_mode, fragment.data, fragment.place.width, fragment.place.height,
                                  channels, velk::images::bits_of_depth(p.depth_index), line_bytes, p.matrix);
    // The job starts at fragment.data without stepping over a palette, which holds because
    // process_fragment does not call this for an image with one.
    const KWIM_CompressJob job{fragment.data,
                               fragment.data_size,
                               fragment.place.width,
                               fragment.place.height,
                               fragment.place.mcu_width,
                               fragment.place.mcu_height,
                               channels,
                               static_cast<uint32_t>(line_bytes),
                               fragment.colour_mode,
                               p.colour_space <= KWIM_CS_BGR && channels == 3u};
    store_compressed(instance, fragment, colour_plane(fragment), worth, job, instance->qtable, instance->yuv_matrix);
}

// Stores the attribute plane PackBits-compressed when the image's mode says so and that pays.
void compress_attributes(KWIM_Instance* instance, const KWIM_ImageStruct& image, KWIM_FragDesc& fragment) {
    if (fragment.attribute_mode != KWIM_COMP_PACKBITS) return;
    const KWIM_FragmentPlace& place = fragment.place;
    const bool worth = kwim_cmpress_analyse_frag(KWIM_COMP_PACKBITS, fragment.attributes, place.width, place.height, 1,
                                                 8, place.width, image.parameters.matrix);
    // The plane is one channel of 8 bits, so its line length equals its width, and the MCU size is
    // given as the plain size because there is no block rounding to cover. The codec tables are
    // passed as null for it.
    const KWIM_CompressJob job{
        fragment.attributes, fragment.attribute_size, place.width, place.height, place.width, place.height, 1,
        place.width,         KWIM_COMP_PACKBITS,      false};
    store_compressed(instance, fragment, attribute_plane(fragment), worth, job, nullptr, nullptr);
}

// One-fragment images are classified for digital registration by their stored pixels, when those are plain.
void classify(KWIM_Instance* instance, KWIM_ImageStruct& image, const KWIM_FragDesc& fragment) {
    const KWIM_Owner& owner = *instance->owner;
    if (!owner.digireg_table || image.fragment_count != 1) return;
    const KWIM_ImageParams& p = image.parameters;
    // A plane that was compressed has given up its pixels, so fragment.data is null then. The
    // classifier is still called, with null pixels and the image's other attributes.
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

// An encoded image is decoded by the host before its first fragment is stored. A bilevel image may come back
// indexed: its fragments then hold its palette in front of the indices, and are not cached, whose keys say nothing of
// a palette.
bool decode(KWIM_ImageStruct& image, GER_Inst* errors) {
    KWIM_ImageParams& p = image.parameters;
    bool became_indexed = false;
    // process_fragment comes through here for each fragment, and what follows runs only when this
    // call reports that the image turned into an indexed one.
    if (!kwim_frgment_prepare_decode(p, &image.read, &became_indexed, errors)) return false;
    if (!became_indexed) return true;
    const GOP_ImageRecord& record = *image.read.record;
    if (!record.IndexColorTable) return velk::fail(errors, kNoPalette);
    p.indexed = 1;
    p.encoding = GOP_IE_NONE;
    // The depth is held to 3 or 4: an index depth of 1 becomes 3, and 7 becomes 4.
    p.ifmt_IndexColorDepth = std::clamp<uint32_t>(record.operand->image.index_depth, 3, 4);
    for (uint32_t i = 0; i < image.fragment_count; ++i) {
        KWIM_FragDesc& fragment = image.fragments[i];
        // Ready fragments already have their storage, so their sizes must stay as they are. The
        // others are measured again now that the parameters describe indexed pixels.
        if (fragment.ready) continue;
        fragment.data_size = stored_size(image, fragment.place);
        // A key of 0 keeps process_fragment from adding the fragment to the cache, and clearing
        // `caching` below keeps it from working out a new key.
        fragment.key = 0;
    }
    image.caching = 0;
    return true;
}

}  // namespace

// Rounds down to whole blocks of 8 but not below one block: 100 becomes 96, while 5 and 0 become
// 8.
KWIM_FragmentSize stream_fragment_size(KWIM_FragmentSize size) {
    const auto blocks = [](uint32_t n) { return std::max(8u, n / 8 * 8); };
    return {blocks(size.width), blocks(size.height)};
}

// Needs the grid, the modes and the read state to be set, and room in `fragments` for rows times
// columns.
void kwim_frgment_configure(KWIM_ImageStruct& image) {
    const KWIM_ImageParams& p = image.parameters;
    // A viewport's far sides are inside the source image: only a whole image reaches for the corner it was given.
    const KWIM_FarCornerStretch stretch =
        image.read.viewport ? KWIM_FarCornerStretch{}
                            : kwim_frgment_far_corner_stretch(p, image.unadjusted_matrix, image.read.source_width,
                                                              image.read.source_height);
    // Fragments are numbered row by row, and process_fragment relies on it to get the row back by
    // division: with 4 columns, index 6 is row 1, column 2.
    uint32_t index = 0;
    for (uint32_t row = 0; row < image.grid.rows; ++row) {
        for (uint32_t column = 0; column < image.grid.columns; ++column, ++index) {
            KWIM_FragDesc& fragment = image.fragments[index];
            fragment.place = kwim_frgment_place(p, image.grid, column, row, image.modes.mcu_mode);
            const GGO_Point origin =
                revorav::map_point(p.matrix, {double(fragment.place.x_offset), double(fragment.place.y_offset)});
            // Rounding is downwards, not towards zero, so an origin at -0.5 belongs to pixel -1
            // and not to pixel 0.
            fragment.x_base = static_cast<int32_t>(std::floor(origin.x));
            fragment.y_base = static_cast<int32_t>(std::floor(origin.y));
            fragment.colour_mode = image.modes.colour_mode;
            // Without attributes the mode must be KWIM_COMP_NEVER, or the later steps would
            // reserve decompression room for a plane that does not exist.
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
    // The colour blocks of a shared fragment are not its own to free, so it merely drops its
    // pointers to them. The attribute blocks are freed either way.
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

bool kwim_cmpress_setup_decomp_buffer(KWIM_Instance* instance, const KWIM_ImageStruct& image, KWIM_FragDesc& fragment) {
    // An image placed far off the page has a box beyond 32 bits: its lines are held to the range.
    const int32_t first = revorav::floor_to_int(fragment.outline.box.y0);
    const int32_t last = revorav::floor_to_int(fragment.outline.box.y1);
    const auto place = [&](uint32_t mode, uint64_t compressed, uint64_t size, KWIM_DecompressionPlace& where) {
        if (mode == KWIM_COMP_NEVER || where.entry || where.buffer || where.address) return true;
        // The room covers the larger of the two forms plus the slack: 1200 bytes compressed and
        // 5000 uncompressed ask for 5032.
        return kwim_cmpress_get_decomp_buff(memory_of(*instance), &instance->buffers,
                                            std::max(compressed, size) + kBufferSlack, first, last, image.divided,
                                            instance->owner->errors, &where);
    };
    if (image.hardware_stream) {
        // The hardware's decoder writes whole MCU rows of the image's own format.
        const KWIM_ImageParams& p = image.parameters;
        // A line of 1920 bytes and an MCU height of 480 come to 921600 bytes, or 921632 with the
        // slack. The stored stream is compared next, and the larger size is used.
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

bool kwim_link_fragment_memory(KWIM_Instance* instance, KWIM_FragDesc& fragment, uint32_t index,
                               const velk::FillMemory* into) {
    const velk::FillMemory& memory = into ? *into : memory_of(*instance);
    // The mode selects the block: after compression the handle of the data as read is null, and
    // after a fallback the compressed one is. A null handle has nothing to link and does not count
    // as a failure.
    KWVM2_Handle* colour = fragment.colour_mode == KWIM_COMP_NEVER ? fragment.data_handle : fragment.compressed_handle;
    KWVM2_Handle* attributes =
        fragment.attribute_mode == KWIM_COMP_NEVER ? fragment.attributes_handle : fragment.compressed_attributes_handle;
    if ((!colour || memory.link(memory.context, colour, &fragment.data_address)) &&
        (!attributes || memory.link(memory.context, attributes, &fragment.attribute_address))) {
        return true;
    }
    return velk::fail(instance->owner->errors, kNoLink, static_cast<int>(index), fragment.x_base, fragment.y_base);
}

Processed process_fragment(KWIM_Instance* instance, KWIM_ImageStruct& image, uint32_t index) {
    GER_Inst* errors = instance->owner->errors;
    const velk::FillMemory& memory = memory_of(*instance);
    KWIM_FragDesc& fragment = image.fragments[index];
    // Decoding comes before the palette size, the key and the storage, because it may turn the
    // image into an indexed one and change all three.
    if (!decode(image, errors)) return Processed::failed;
    const KWIM_ImageParams& p = image.parameters;
    const uint64_t palette = kwim_util_palette_size(p);
    // Fragments behind a palette get no key here. The index is part of the key, so fragments of
    // one image differ even when their sizes are equal.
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
    // On a hit the source is not read at all; reserving decompression room, linking and
    // classifying still follow.
    if (!hit) {
        if (!kwim_frgment_alloc_image_data(memory, fragment, palette, errors)) return Processed::failed;
        if (palette) std::memcpy(fragment.data, image.read.record->IndexColorTable, palette);
        // For streams this is a count of bytes for the whole read and not the length of one pixel
        // line.
        uint64_t line_bytes = image.hardware_stream ? image.read.record->encoded_length
                              : image.pass_through
                                  ? fragment.data_size
                                  : kwim_util_bytes_per_line(p, fragment.place.width, image.modes.mcu_mode, false);
        // A stream for the hardware's decoder lands past the room for its unpacked tables; one in several fragments
        // tops up the transcode buffer instead, with as much as it has room for.
        uint8_t* target = fragment.data + palette + (image.hardware_stream ? kJpegStreamStart : 0);
        if (image.transcode_buffer) {
            target = image.transcode_buffer + image.transcode_fill;
            // Reads what fits or what is left, whichever is less. With a capacity of 65536 and
            // 60000 filled there is room for 5536 bytes; if 96000 of 100000 stream bytes have been
            // read, 4000 are taken.
            line_bytes = std::min(image.transcode_capacity - image.transcode_fill,
                                  image.read.record->encoded_length - image.stream_read);
        }
        const uint32_t row = index / image.grid.columns;
        if (image.attributes && !kwim_frgment_alloc_attrib_data(memory, fragment, errors)) return Processed::failed;
        // The count is 0 once the stream is used up or the buffer is full. The fragment is then
        // made from what is already buffered.
        if (line_bytes > 0 && !kwim_frgment_read_image_data(p, &image.read, fragment.place, row, target, line_bytes,
                                                            memory, errors, fragment.attributes)) {
            return Processed::failed;
        }
        // Both counters move only after a successful read and before the stream is processed, so
        // that step sees the bytes just added.
        if (image.transcode_buffer) image.transcode_fill += line_bytes, image.stream_read += line_bytes;
        if (image.hardware_stream && !kwim_frgment_brevin_jpeg_process(instance, image, fragment))
            return Processed::failed;
        if (image.read.colour_transfer) {
            // Without a display list the colour model is taken as additive.
            const bool additive =
                !instance->owner->list || instance->owner->list->render_format.model == GBC_MODEL_ADDITIVE;
            // An 8-bit indexed image has 256 palette entries to adjust and a 4-bit one 16; the
            // count of 0 marks an image that is not indexed.
            const uint32_t entries = p.indexed ? 1u << velk::images::bits_of_depth(p.depth_index) : 0;
            // An indexed image's transfer changes its palette, which is stored in front of the indices.
            if (!kwim_frgment_transfer_color_adjust(p, fragment.data, line_bytes, fragment.place, additive, entries,
                                                    errors)) {
                return Processed::failed;
            }
        }
        if (image.grey_state == kUndecided && instance->grey_detection) {
            // This has to look at the pixels before compress, which may free them. One fragment
            // that is not grey settles it for the image, and later fragments skip the test; an
            // undecided result is remembered separately.
            const uint32_t grey = kwim_util_frgment_gray_alpha_detect(*instance, image, fragment.data, palette,
                                                                      line_bytes, fragment.place);
            if (grey == kNotGrey) image.grey_state = kNotGrey;
            image.fragment_grey_undecided |= grey == kUndecided;
        }
        if (image.modes.mcu_mode == KWIM_COMP_JPEG && !image.pass_through) {
            // Filling out the MCU area comes before compression, because the job handed to the
            // codec covers the MCU width and height.
            kwim_frgment_mcu_extrude(fragment.data + palette, line_bytes, kwim_util_bits_pp(p), fragment.place);
        }
        if (!palette) compress(instance, image, fragment, line_bytes);
        if (image.attributes) compress_attributes(instance, image, fragment);
        // The fragment is added after compression, so the cache gets it in its final form. A
        // failure here is ignored, since the fragment itself is complete.
        if (fragment.key) (void)kwim_cache_add_fragment(instance, fragment);
    }
    // When the image has a transcode buffer, this failure is reported as lost and not as failed.
    if (!kwim_cmpress_setup_decomp_buffer(instance, image, fragment))
        return image.transcode_buffer ? Processed::lost : Processed::failed;
    // Ready means that the data are stored and decompression room is reserved, not that the
    // addresses are linked. KWIM_relink_image and KWIM_write_image both go by this flag.
    fragment.ready = 1;
    if (!kwim_link_fragment_memory(instance, fragment, index)) return Processed::lost;
    classify(instance, image, fragment);
    return Processed::ready;
}

// Ends a source that was prepared or decoded, at most once. The flag is set before the callback
// runs, so a failing callback is reported once and later calls return true without repeating it. A
// source without a record or callback counts as finished.
bool finish_source(KWIM_ImageRead& read) {
    if (!(read.prepared || read.decoded) || read.finished || !read.record || !read.record->imp_ImageFinishFn)
        return true;
    read.finished = true;
    return read.record->imp_ImageFinishFn(read.record, read.record->image_context);
}

}  // namespace velk::images::parts

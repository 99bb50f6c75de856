// Images in hardware lists. Each fragment gets a fill-table entry that the raster hardware reads directly; a
// compressed fragment also gets a DECOMPRESS request, queued by pointer on the command list, whose destination word
// and the entry's data word receive the decompression buffer's address, at once or when a divided image's fill is
// first used.

#include "builder/kwim/hardware_link.h"

#include "builder/kwcl/command_list.h"
#include "builder/kwim/hardware_entries.h"
#include "builder/kwim/jpeg_passthrough.h"
#include "display_list/display_list.h"
#include "display_list/errors.h"
#include "revorav/support/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using velk::Error;
using velk::ErrorClass;
using namespace velk::images::hw;

// The module names stored in the errors below, one for the helpers and one for the linking step.
constexpr char kUtilities[] = "builder/builder/kwim/kwim-utils";
constexpr char kLink[] = "builder/builder/kwim/kwim-link";

// Callers hand velk::fail the values for the % fields in the order in which the text names them,
// so a change to a message's fields has to be followed at its calls.
constexpr Error kNoLoad{ErrorClass::no_memory, 13100410, "KWIM: Error adding LOAD instruction: idx = %i.",
                        GER_LEVEL_ERROR, kUtilities};
constexpr Error kCmidOverflow{ErrorClass::unsupported, 13100420, "KWIM: CMID LUT Overflow", GER_LEVEL_ERROR,
                              kUtilities};
constexpr Error kBadMatrix{ErrorClass::invalid, 13100430, "KWIM: Image-to-page matrix is invalid: ggo_result = %i.",
                           GER_LEVEL_ERROR, kLink};
constexpr Error kNoAddress{ErrorClass::invalid, 13100440, "KWIM: Image fragment has no list address.", GER_LEVEL_ERROR,
                           kLink};
constexpr Error kNoAuxSlots{ErrorClass::no_memory, 13100450,
                            "KWIM: Cannot allocate fill table slots for aux image fill.", GER_LEVEL_ERROR, kLink};
constexpr Error kNoTcb{ErrorClass::no_memory, 13100460,
                       "KWIM: KWVM Failed to allocate temp TCB memory: tcb_bytes = %i, fd_XBase = %i, fd_YBase = %i.",
                       GER_LEVEL_ERROR, kLink};
constexpr Error kNoParameters{ErrorClass::no_memory, 13100470,
                              "KWIM: KWVM Failed to allocate JP20 Params: fd_XBase = %i, fd_YBase = %i.",
                              GER_LEVEL_ERROR, kLink};
constexpr Error kNoQTable{ErrorClass::no_memory, 13100480,
                          "KWIM: KWVM Failed to allocate QTable in Display List: fd_XBase = %i, fd_YBase = %i.",
                          GER_LEVEL_ERROR, kLink};
constexpr Error kNoMatrix{ErrorClass::no_memory, 13100490,
                          "KWIM: KWVM Failed to allocate CSC Matrix in Display List: fd_XBase = %i, fd_YBase = %i.",
                          GER_LEVEL_ERROR, kLink};
constexpr Error kNoDecompress{ErrorClass::no_memory, 13100500,
                              "KWIM: Error adding DECOMPRESS TCB instruction: fd_XBase = %i, fd_YBase = %i.",
                              GER_LEVEL_ERROR, kLink};
constexpr Error kUnsupportedMode{
    ErrorClass::unsupported, 13100510,
    "KWIM: Unsupported compression format request: compress_mode = %i, fd_XBase = %i, fd_YBase = %i.", GER_LEVEL_FATAL,
    kLink};
constexpr Error kOffTheBlocks{ErrorClass::unsupported, 13100530,
                              "KWIM: GOP_IE_BREVIN_JPEG image data cannot be cut into fragments off its 8 x 8 blocks.",
                              GER_LEVEL_ERROR, kUtilities};
constexpr Error kRowTooLong{
    ErrorClass::unsupported, 13100550,
    "KWIM: GOP_IE_BREVIN_JPEG row of fragments does not fit the transcode buffer: id_JpegTranscodeBufLen = %i, "
    "fd_XBase = %i, fd_YBase = %i.",
    GER_LEVEL_ERROR, kUtilities};
constexpr Error kNoTranscoder{ErrorClass::invalid, 13100570,
                              "KWIM: GOP_IE_BREVIN_JPEG image in several fragments has no transcode buffer.",
                              GER_LEVEL_ERROR, kUtilities};
constexpr Error kNoShrink{ErrorClass::system, 13100560,
                          "KWIM: KWVM Failed to shrink pass-through image data: fd_ImageDataSize = %i.",
                          GER_LEVEL_ERROR, kUtilities};
constexpr Error kStreamTooLong{ErrorClass::unsupported, 13100540,
                               "KWIM: GOP_IE_BREVIN_JPEG image data do not fit their fragment.", GER_LEVEL_ERROR,
                               kUtilities};
constexpr Error kNoHardwareBuffer{ErrorClass::no_memory, 13100520,
                                  "KWIM: Unable reserve a HW decompression buffer: buffer_size = %i.", GER_LEVEL_ERROR,
                                  kUtilities};

// ---------------------------------------------------------------------------------------------------------------
// Colour-management identifiers

struct CmidEntry {
    // Joined to the slot number as bit 4 of the identifier that goes into the entry. It takes no
    // part in the search for a slot, so two formats that differ only here share one.
    uint8_t high;
    uint16_t cmid;  // 0: the format has none
};

// By render-mode group (0 to 4, 5, 6 to 11) and colour-space code.
constexpr CmidEntry kCmids[3][7] = {
    {{0, 0x14C5}, {0, 0x3445}, {0, 0x1245}, {1, 0x5DC5}, {1, 0x7D45}, {1, 0x1245}, {0, 0x0005}},
    {},
    {{1, 0x14E5}, {1, 0x3465}, {1, 0x490D}, {0, 0x14E5}, {0, 0x3465}, {0, 0x000D}, {0, 0x0005}},
};
// Used instead of the table above when the image replicates. Empty elements have cmid 0, which
// makes kwim_util_brevin_cmid return -1.
constexpr CmidEntry kReplicateCmids[3][7] = {
    {{}, {}, {0, 0x1249}, {}, {}, {1, 0x1249}, {0, 0x1249}},
    {},
    {{}, {}, {1, 0x1249}, {}, {}, {0, 0x1249}, {1, 0x1249}},
};
// Stands for an image that is not in the device's space, whatever its colour space or the render
// mode.
constexpr CmidEntry kTicketCmid{0, 0x14E5};

// Mode 5 has a group of its own, whose row is empty in both tables, so a device-space image has no
// identifier there.
uint32_t mode_group(uint32_t render_mode) {
    return render_mode <= 4 ? 0 : render_mode == 5 ? 1 : 2;
}

// The tests on colour space and mode come before the lookup, because mode_group puts every mode
// above 5 into group 2 and would not stop a mode such as 12. For example, mode 2 with colour-space
// code 3 reads row 0, element 3, which is {1, 0x5DC5}, or an empty element when the image
// replicates.
CmidEntry cmid_entry(const KWIM_ImageParams& p, uint32_t render_mode) {
    if (!p.device_space) return kTicketCmid;
    if (p.colour_space > KWIM_CS_OTHER || render_mode > 11) return {};
    const uint32_t group = mode_group(render_mode);
    return p.replicate ? kReplicateCmids[group][p.colour_space] : kCmids[group][p.colour_space];
}

// ---------------------------------------------------------------------------------------------------------------
// Entries

uint32_t hardware_kind(uint32_t type) {
    // Types 0 and 1 share the default kind, and the two translucent types share another. The
    // result is cast to velk::FillKind for the handle.
    switch (type) {
        case kGapTiled: return 27;
        case kUntiledTranslucent:
        case kTiledTranslucent: return 26;
        case kFarOrigin: return 29;
        default: return 25;
    }
}

// The two "when scaled up" requests count only if the matrix enlarges the image; the plain
// requests count at any scale.
bool interpolates(uint32_t request, bool scaled_up) {
    return request == KWIM_INTERPOLATE_BILINEAR || request == KWIM_INTERPOLATE_FILTER ||
           (scaled_up &&
            (request == KWIM_INTERPOLATE_BILINEAR_WHEN_SCALED_UP || request == KWIM_INTERPOLATE_FILTER_WHEN_SCALED_UP));
}

// The device pixel that holds image point (u, v).
void base_pixel(const GGO_Xform& m, double u, double v, int32_t* x, int32_t* y) {
    // Floor, not a bare cast, keeps points left of or above the origin in the right pixel: -0.5
    // belongs to pixel -1, while a cast would give 0.
    const GGO_Point p = revorav::map_point(m, {u, v});
    *x = static_cast<int32_t>(std::floor(p.x));
    *y = static_cast<int32_t>(std::floor(p.y));
}

// The colour data's address in the entry: its buffer, 0 while a shared buffer waits, else the stored data.
uint32_t data_address_of(const KWIM_FragDesc& f, uint64_t palette_bytes, bool decoded) {
    // Uncompressed data are read where they are stored, past the palette that precedes the pixels.
    // A passed-through stream also has the mode KWIM_COMP_NEVER, yet its pixels come from a
    // decompression buffer, which is why `decoded` overrules the mode. The 0 for a shared buffer
    // is replaced by attach.
    if (f.colour_mode == KWIM_COMP_NEVER && !decoded) return f.data_address + static_cast<uint32_t>(palette_bytes);
    return f.decompression.entry ? 0 : f.decompression.address;
}

// The same choice for the attribute plane, which has no palette to skip and no passed-through
// form.
uint32_t attribute_address_of(const KWIM_FragDesc& f) {
    if (f.attribute_mode == KWIM_COMP_NEVER) return f.attribute_address;
    return f.attribute_decompression.entry ? 0 : f.attribute_decompression.address;
}

// What kwim_link_write_hw_fill works out once for a fragment and then shares between the entry
// writer and the decompression requests. The parameters are a copy, so changes made for this
// fragment do not reach the image.
struct FragmentContext {
    KWIM_Instance* instance;
    KWIM_ImageStruct* image;
    KWIM_FragDesc* fragment;
    KWIM_ImageParams p;  // after the fill type's adjustments
    uint32_t type;
    // Four packed 21-bit terms. Rotation is derived from them, so they have to be filled in first.
    uint32_t inverse[4];  // the hardware's inverse of the image-to-page matrix
    Rotation rotation;
    // Slot number in the low four bits and the table's `high` above it; a negative result ends the
    // work before an entry is written.
    int32_t cmid;
    bool gap;
};

// Serves both entries of a fragment: the colour entry, and with `aux` set the separate entry for
// its attribute plane. It gathers the fields and leaves the bit packing to write_entry. Fields
// that the entry's type has no place for may be set here without effect.
bool write_entry_words(const FragmentContext& c, bool aux, uint32_t* words) {
    const KWIM_ImageParams& p = c.p;
    const KWIM_FragDesc& f = *c.fragment;
    // Only an untiled colour entry whose pixels the hardware decodes from JPEG takes the turned
    // matrix. Everything below that depends on the turn tests this flag and not the rotation code
    // alone, since the code is computed for other fragments too.
    const bool rotated =
        !aux && c.image->modes.mcu_mode == KWIM_COMP_JPEG && c.rotation.code != 0 && c.type == kUntiled;
    const bool up = kwim_util_is_scaled_up(p.matrix);
    const uint64_t palette = kwim_util_palette_size(p);
    EntryFields e{};
    e.type = c.type;
    e.data_address = aux ? attribute_address_of(f) : data_address_of(f, palette, c.image->hardware_stream);
    e.format = aux ? 6 : static_cast<uint32_t>(kwim_util_brevin_format(p));
    // Depth index 3 yields precision code 0, and format 6 is the code that kwim_util_brevin_format
    // gives for an attribute plane without colour channels.
    e.precision = aux ? static_cast<uint32_t>(kwim_util_brevin_precision(3))
                      : static_cast<uint32_t>(kwim_util_brevin_precision(p.depth_index));
    e.interpolate = !aux && interpolates(p.interpolation, up);
    // Once the JPEG decoder has turned the pixels, the remaining matrix has no cross terms, so the
    // entry counts as axis-aligned even though the image itself is rotated on the page.
    e.axis_aligned = rotated || !kwim_util_is_rotated(p.matrix);
    e.premultiplied = p.premultiplied;
    // After one or three quarter turns a row in the buffer is a column of the image. A fragment 64
    // pixels wide and 128 high is then described with rows of 128 pixels, width 128 and height 64.
    const bool quarter = rotated && (c.rotation.code == 1 || c.rotation.code == 3);
    const uint32_t row_pixels = quarter ? f.place.height : f.place.width;
    // The attribute plane takes one byte a pixel, and a mirrored row holds the tile twice.
    e.bytes_per_line =
        aux ? f.place.width * (p.mirror_x ? 2u : 1u)
            : static_cast<uint32_t>(kwim_util_bytes_per_line(p, row_pixels, c.image->modes.mcu_mode, p.mirror_x));
    std::memcpy(e.m, rotated ? c.rotation.m : c.inverse, sizeof e.m);

    // The base pixel: the fragment's origin, or the corner that a rotated read starts from; a mirrored gap tile
    // starts a tile before it.
    int32_t x0 = f.x_base, y0 = f.y_base;
    const double u = f.place.x_offset, v = f.place.y_offset;
    const double w = f.place.width, h = f.place.height;
    // The corner follows from the code: 1 starts at (u, v + h), 2 at (u + w, v + h) and 3 at (u +
    // w, v). For a fragment of 64 by 32 pixels at offset (64, 0), code 2 therefore maps the image
    // point (128, 32).
    if (rotated) {
        const double cu = c.rotation.code == 2 || c.rotation.code == 3 ? u + w : u;
        const double cv = c.rotation.code == 1 || c.rotation.code == 2 ? v + h : v;
        base_pixel(p.matrix, cu, cv, &x0, &y0);
    } else if (c.gap && (p.mirror_x || p.mirror_y)) {
        base_pixel(p.matrix, p.mirror_x ? -w : 0, p.mirror_y ? -h : 0, &x0, &y0);
    }
    // With interpolation the base moves by half a source pixel, carried through the matrix and cut
    // to whole device pixels. At a = 4 and c = 0 the shift is 2 pixels; at a = 1 the half is cut
    // to 0 and nothing moves.
    int32_t ux = 0, vy = 0;
    if (e.interpolate) {
        ux = static_cast<int32_t>((p.matrix.a + p.matrix.c) / 2);
        vy = static_cast<int32_t>((p.matrix.b + p.matrix.d) / 2);
    }
    // The entry stores the negated base in two's complement, of which write_entry keeps the low 18
    // bits, or 24 for the far-origin type. A base of 100 becomes -100, stored in 18 bits as
    // 0x3FF9C.
    e.x = -(x0 + ux);
    e.y = -(y0 + vy);
    e.palette_16bit = p.indexed && p.ifmt_IndexColorDepth == 4;
    e.indexed = !aux && p.indexed;
    e.cmid = static_cast<uint32_t>(c.cmid);
    e.width = quarter ? f.place.height : f.place.width;
    e.height = quarter ? f.place.width : f.place.height;
    // A gap tile is described by the image's own size, while the period set below is the step from
    // one tile to the next; the two differ by the gap. This replaces the fragment's size chosen
    // above.
    if (c.type == kGapTiled) {
        e.width = p.ip_Width * (p.mirror_x ? 2 : 1);
        e.height = p.ip_Height * (p.mirror_y ? 2 : 1);
        for (int i = 0; i < 3; ++i) e.tile_flags[i] = p.hardware_tile_flags[i];
    }
    // Stored only for tiled types. A mirrored tile repeats after the tile and its reflection,
    // hence twice the step.
    e.period_x = p.ip_TileWidth * (p.mirror_x ? 2 : 1);
    e.period_y = p.ip_TileHeight * (p.mirror_y ? 2 : 1);
    const bool attributes = p.attribute_plane && c.image->attributes;
    // The translucent types have room for one extra source, so the order of the tests is the order
    // of precedence: constant opacity, then attribute plane, then palette. Opacity is a 16-bit
    // fraction, so 0.5 becomes 32768, and its full-opacity word stays 0.
    if (p.ifmt_Attenuation < 1) {
        e.extra = static_cast<uint32_t>(p.ifmt_Attenuation * 65536);
    } else if (attributes) {
        e.extra = attribute_address_of(f);
        // The row width of the attribute plane goes in from bit 8; a width of 100 gives
        // 0x80006400. Mirroring doubles it for the tiled type only.
        const uint32_t width = c.type == kTiledTranslucent ? f.place.width * (p.mirror_x ? 2u : 1u) : f.place.width;
        e.full_opacity_word = 0x80000000u | (width & 0x3FFFF) << 8;
    } else if (p.indexed) {
        // The palette lies at the very start of the stored data, the part that data_address_of
        // steps over.
        e.extra = f.data_address;
        e.full_opacity_word = 0xC0000000u;
    }
    // Address 0 is allowed only while a shared buffer is pending, because attach will fill it in
    // later. Without such a buffer nothing would ever replace the 0, so the fragment is refused.
    if (!e.data_address && !(aux ? f.attribute_decompression.entry : f.decompression.entry))
        return velk::fail(c.instance->owner->errors, kNoAddress);
    write_entry(e, words);
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Decompression requests

const velk::FillMemory& memory_of(const KWIM_Instance& instance) {
    return *instance.owner->memory;
}

// Builds the quantization table and colour matrix for the hardware once per instance. A nonzero
// address marks each as done, and later JPEG fragments reuse it; the instance's own tables must
// therefore be in place before its first JPEG request, as later changes are not copied.
bool hardware_tables(KWIM_Instance* instance, const KWIM_FragDesc& f) {
    const velk::FillMemory& memory = memory_of(*instance);
    GER_Inst* errors = instance->owner->errors;
    if (!instance->hardware_qtable) {
        auto* table = static_cast<uint16_t*>(
            memory.alloc_addressed(memory.context, velk::MemoryType::dl_heap, 32, 128, &instance->hardware_qtable));
        if (!table) return velk::fail(errors, kNoQTable, f.x_base, f.y_base);
        // 128 bytes hold the 64 coefficients of 16 bits each. Clearing comes first so that the
        // hardware reads zeros when the instance has no table, and the matrix below is treated
        // alike.
        std::memset(table, 0, 128);
        if (instance->qtable) GCD_reorder_for_hardware(instance->qtable->tables[0], table);
    }
    if (!instance->hardware_yuv_matrix) {
        auto* matrix = static_cast<GCD_YuvMatrix*>(memory.alloc_addressed(
            memory.context, velk::MemoryType::images, 32, sizeof(GCD_YuvMatrix), &instance->hardware_yuv_matrix));
        if (!matrix) return velk::fail(errors, kNoMatrix, f.x_base, f.y_base);
        std::memset(matrix, 0, sizeof *matrix);
        if (instance->yuv_matrix) *matrix = *instance->yuv_matrix;
    }
    return true;
}

// One request to unpack either the colour data or the attribute plane, in terms that suit both
// block types.
struct Request {
    uint32_t mode;
    uint32_t source;
    uint64_t source_length;
    // Read for PackBits only; JPEG requests may leave it 0.
    uint64_t uncompressed;
    uint32_t components;
    bool aux;
    // Says where the pixels go: a fixed address, or a shared entry whose address may not exist
    // yet. Its start line also goes with the request to the command list.
    KWIM_DecompressionPlace* place;
    bool stream;  // the host's stream: its own tables at the data's start, and its table word
};

// Builds the block for one request and queues it. The block names the fill-table slot, so the
// handle's slot, or its aux slot, has to be allocated before this is called. The patch record
// learns where the destination word lies, which is how attach can complete a request that is
// already queued.
bool request_decompression(FragmentContext& c, VELK_FillHandle* handle, const Request& r) {
    KWIM_Instance* instance = c.instance;
    const KWIM_FragDesc& f = *c.fragment;
    const KWIM_ImageParams& p = c.p;
    GER_Inst* errors = instance->owner->errors;
    const uint32_t slot = r.aux ? handle->aux_slot : handle->first_slot;
    VELK_FillPatch& patch = r.aux ? handle->aux : handle->patch;
    uint32_t* block = nullptr;
    uint32_t words = 0;
    // A shared entry wins over the address: the word stays 0 here and attach writes it, even if
    // the buffer was made for an earlier fragment.
    const uint32_t destination = r.place->entry ? 0 : r.place->address;
    if (r.mode == KWIM_COMP_PACKBITS) {
        words = kPackBitsBlockWords;
        block = static_cast<uint32_t*>(velk::working_alloc(memory_of(*instance), 4 * words, velk::kWorkingFill));
        if (!block) return velk::fail(errors, kNoTcb, static_cast<int>(4 * words), f.x_base, f.y_base);
        std::memset(block, 0, 4 * words);
        block[0] = block_word0(kBlockPackBits, slot, r.aux);
        block[2] = r.source;
        block[3] = destination;
        // The unpacked size is rounded up to a multiple of 8 and kept to 26 bits: 1001 bytes are
        // stored as 1008.
        block[4] = static_cast<uint32_t>((r.uncompressed + 7) & 0x3FFFFF8);
        // Components fill the low three bits and the compressed length the 24 bits from bit 8 up.
        // Three components and 0x1200 bytes give 0x00120003.
        block[5] = (r.components & 7) | static_cast<uint32_t>(r.source_length) << 8;
        // Points into the block itself, so the block has to stay at its place until the patch has
        // been made.
        patch.decompress_destination = &block[3];
    } else if (r.mode == KWIM_COMP_JPEG) {
        // Also needed for a passed-through stream: it brings its own quantization tables but may
        // still use the shared colour matrix.
        if (!hardware_tables(instance, f)) return false;
        uint32_t parameters_address = 0;
        const velk::FillMemory& memory = memory_of(*instance);
        // The JPEG block is short because the details stand in this separate record, which the
        // block reaches by address. All eight words are assigned below, so the record needs no
        // clearing.
        auto* params = static_cast<uint32_t*>(memory.alloc_addressed(memory.context, velk::MemoryType::dl_heap, 32,
                                                                     4 * kJpegParameterWords, &parameters_address));
        if (!params) return velk::fail(errors, kNoParameters, f.x_base, f.y_base);
        words = kJpegBlockWords;
        block = static_cast<uint32_t*>(velk::working_alloc(memory, 4 * words, velk::kWorkingFill));
        if (!block) return velk::fail(errors, kNoTcb, static_cast<int>(4 * words), f.x_base, f.y_base);
        std::memset(block, 0, 4 * words);
        block[0] = block_word0(kBlockJpeg, slot, r.aux);
        block[2] = parameters_address;
        // The conversion applies to three components in a colour space whose code is no higher
        // than KWIM_CS_BGR, so it depends on the order of those codes. Otherwise both the matrix
        // address and the flag in word 5 are 0.
        const bool yuv = p.colour_space <= KWIM_CS_BGR && r.components == 3;
        const bool quarter = (c.rotation.code == 1 || c.rotation.code == 3) && c.type == kUntiled;
        // The decoder is told the size of its output, so a quarter turn swaps the sides, as the
        // entry's width and height are swapped.
        const uint32_t mcu_w = quarter ? f.place.mcu_height : f.place.mcu_width;
        const uint32_t mcu_h = quarter ? f.place.mcu_width : f.place.mcu_height;
        params[0] = r.source;
        params[1] = destination;
        params[2] = r.stream ? f.data_address : instance->hardware_qtable;
        params[3] = yuv ? instance->hardware_yuv_matrix : 0;
        // Rotation code, then the width in pixels from bit 3, then the height in rows of 8 lines
        // from bit 19. An unrotated size of 640 by 128 with code 1 is swapped to 128 by 640 and
        // gives 1 | 0x400 | 80 << 19, or 0x02800401.
        params[4] = (c.rotation.code & 7) | (mcu_w & 0x1FFF) << 3 | (mcu_h / 8 & 0x1FFF) << 19;
        params[5] = (r.components & 7) | uint32_t{yuv} << 3 | static_cast<uint32_t>(r.source_length) << 8;
        params[6] = r.stream ? f.jpeg_parameter : 0;
        params[7] = 0x5555;
        // For JPEG the destination lies in the parameter record and not in the block, so the patch
        // has to point there.
        patch.decompress_destination = &params[1];
    } else {
        return velk::fail(errors, kUnsupportedMode, static_cast<int>(r.mode), f.x_base, f.y_base);
    }
    const int32_t first_line = static_cast<int32_t>(std::floor(f.outline.box.y0));
    if (!KWCL_add_decompress(instance->owner->command_list, r.place->start_line / 64 * 64, first_line / 64 * 64, words,
                             block))
        return velk::fail(errors, kNoDecompress, f.x_base, f.y_base);
    return true;
}

// The buffer of a patch record's shared entry, made on first use, into both of the record's locations.
bool attach(KWIM_Instance* instance, VELK_FillPatch& patch) {
    // A record without a shared buffer already holds its final addresses, so there is nothing to
    // do and that counts as success. The address is kept in the shared entry: the first fill to
    // arrive allocates, and the others that share it only copy the address. A second call for the
    // same record writes the same values again.
    VELK_DecompressionBuffer* entry = patch.buffer;
    if (!entry) return true;
    if (!entry->address) {
        const velk::FillMemory& memory = memory_of(*instance);
        if (!memory.linked_block(memory.context, velk::MemoryType::images, entry->size, &entry->address))
            return velk::fail(instance->owner->errors, kNoHardwareBuffer, static_cast<int>(entry->size));
    }
    if (patch.data_word) *patch.data_word = entry->address;
    if (patch.decompress_destination) *patch.decompress_destination = entry->address;
    return true;
}

}  // namespace

// Returns the identifier for an entry, or -1 if there is none, and takes a new slot when the
// instance has not used this value before. With `test_only` the answer is just 0 or -1, and
// neither slots nor command list change. Without a display list the render mode counts as 0.
int32_t kwim_util_brevin_cmid(KWIM_Instance* instance, const KWIM_ImageParams& p, bool test_only) {
    const KWIM_Owner& owner = *instance->owner;
    const CmidEntry entry = cmid_entry(p, owner.list ? owner.list->render_mode : 0);
    // No error is recorded here, so a caller sees a format without an identifier only by the -1.
    if (entry.cmid == 0) return -1;
    if (test_only) return 0;
    // Only the 16-bit value is compared. In modes 0 to 4, colour-space codes 2 and 5 both have
    // 0x1245; if that value is in slot 3, they get 3 and 19.
    for (uint32_t slot = 0; slot < instance->cmid_count; ++slot)
        if (instance->cmid_slots[slot] == entry.cmid) return static_cast<int32_t>(slot | uint32_t{entry.high} << 4);
    // Sixteen slots fill the four bits below `high`; a seventeenth distinct value would run into
    // that bit.
    if (instance->cmid_count == 16) return (void)velk::fail(owner.errors, kCmidOverflow), -1;
    const uint32_t slot = instance->cmid_count++;
    instance->cmid_slots[slot] = entry.cmid;
    // The load names the instance's slots, so the later slots of the group reach the hardware with it.
    if (slot % 4 == 0) {
        // Slots 0, 4, 8 and 12 each queue a load that covers four slots; the three that follow add
        // none of their own.
        const auto* group = reinterpret_cast<const uint32_t*>(&instance->cmid_slots[slot]);
        if (!owner.command_list || !KWCL_add_load_data(owner.command_list, static_cast<int32_t>(slot) - 0x100010,
                                                       KWCL_LOAD_COLOUR_MAP, static_cast<int32_t>(slot), group))
            return (void)velk::fail(owner.errors, kNoLoad, static_cast<int>(slot)), -1;
    }
    return static_cast<int32_t>(slot | uint32_t{entry.high} << 4);
}

// With colour channels the codes go in pairs, the odd one meaning an added opacity channel: three
// channels give 2, or 3 with opacity. Without colour channels the attribute plane is tested before
// opacity. Combinations outside the table, such as two channels, give -1.
int32_t kwim_util_brevin_format(const KWIM_ImageParams& p) {
    const bool opacity = p.opacity_channel;
    switch (p.channels) {
        case 1: return opacity ? 1 : 0;
        case 3: return opacity ? 3 : 2;
        case 4: return opacity ? 5 : 4;
        case 0: return p.attribute_plane ? 6 : opacity ? 7 : -1;
        default: return -1;
    }
}

// The codes do not rise with the index: index 3 maps to 0 and index 4 to 7. An index past the
// table gives -1.
int32_t kwim_util_brevin_precision(uint32_t depth_index) {
    constexpr int32_t kCodes[5] = {1, 2, 3, 0, 7};
    return depth_index < 5 ? kCodes[depth_index] : -1;
}

// Turns a prepared fragment into its entry and requests. Type, inverse matrix and colour
// identifier are settled first, so that a failure in any of them takes no fill-table slot; the
// entry is written next, and the requests last, because they need its slot. For a passed-through
// stream, kwim_frgment_brevin_jpeg_process must have set the stream offsets before.
bool kwim_link_write_hw_fill(KWIM_Instance* instance, KWIM_ImageStruct& image, KWIM_FragDesc& fragment,
                             VELK_FillHandle* handle) {
    const KWIM_Owner& owner = *instance->owner;
    FragmentContext c{instance, &image, &fragment, image.parameters, 0, {}, {}, 0, false};
    KWIM_ImageParams& p = c.p;
    // Has to precede every other use of the copied parameters, since choosing the type can adjust
    // them, the matrix included in what is read afterwards.
    c.type = kwim_util_fill_type(p, true, fragment.x_base, fragment.y_base);
    c.gap = c.type == kGapTiled;
    if (!GGO_xform_fx_invert(&p.matrix, c.inverse)) return velk::fail(owner.errors, kBadMatrix, 1);
    c.rotation = rotation_of(c.inverse);
    c.cmid = kwim_util_brevin_cmid(instance, p, false);
    if (c.cmid < 0) return false;
    // Gives the handle its slot and the words that write_entry_words fills through
    // patch.data_word.
    if (!KWFA_allocate_image_fill(owner.fills, kwim_util_fill_table_size(true, c.type), handle)) return false;
    handle->kind = static_cast<velk::FillKind>(hardware_kind(c.type));
    // Opaque requires that nothing below can show: no opacity channel, full opacity, no
    // replication and no gaps between tiles.
    handle->opaque = !p.opacity_channel && p.ifmt_Attenuation >= 1 && !p.replicate && !c.gap;
    uint32_t format = (p.channels & velk::kFormatChannels) | (p.opacity_channel ? velk::kFormatOpacityChannel : 0);
    if (p.ifmt_Attenuation < 1) format |= velk::kFormatTranslucent;
    if (p.replicate) format |= velk::kFormatReplicate;
    const bool attributes = p.attribute_plane && image.attributes;
    if (attributes && (c.type == kUntiledTranslucent || c.type == kTiledTranslucent))
        format |= velk::kFormatAttributeMap;
    handle->format = format;
    // Null when the fragment has an address of its own, and then attach leaves this record alone.
    handle->patch.buffer = fragment.decompression.entry;
    if (!write_entry_words(c, false, handle->patch.data_word)) return false;

    if (c.gap && attributes) {
        // A gap-tiled entry has no word for an attribute address, so the plane gets an entry of
        // its own, with its own slot and patch record.
        const velk::FillMemory& memory = memory_of(*instance);
        const uint32_t bytes = kwim_util_fill_table_size(true, c.type);
        auto* aux = static_cast<uint32_t*>(
            memory.alloc_slots_aligned(memory.context, velk::MemoryType::fill_table, 32, bytes / 4, &handle->aux_slot));
        if (!aux) return velk::fail(owner.errors, kNoAuxSlots);
        handle->format |= velk::kFormatAuxFill;
        handle->aux.data_word = aux;
        handle->aux.buffer = fragment.attribute_decompression.entry;
        if (!write_entry_words(c, true, aux)) return false;
    }

    // The opacity channel is compressed along with the colours and counts as one more component.
    const uint32_t components = p.channels + (p.opacity_channel ? 1u : 0u);
    // A passed-through stream is stored as it came, and its MCU mode says that the hardware decodes it.
    if (image.hardware_stream) {
        // The hardware starts at the coded data, past the headers, and the length shrinks to
        // match. With data at 0x1000, stream offset 0x40, ecs offset 0x200 and a stream of 0x1200
        // bytes, the source is 0x1240 and the length 0x1000.
        const uint32_t ecs = fragment.data_address + fragment.stream_offset + fragment.ecs_offset;
        if (!request_decompression(c, handle,
                                   {KWIM_COMP_JPEG, ecs, fragment.stream_length - fragment.ecs_offset, 0, components,
                                    false, &fragment.decompression, true}))
            return false;
    } else if (fragment.colour_mode != KWIM_COMP_NEVER &&
               !request_decompression(c, handle,
                                      {fragment.colour_mode, fragment.data_address, fragment.compressed_length,
                                       fragment.data_size, components, false, &fragment.decompression, false})) {
        return false;
    }
    // The plane is unpacked by a second request with one component, chosen by its own mode; colour
    // may be stored plain while the attributes are compressed, or the other way round.
    if (attributes && fragment.attribute_mode != KWIM_COMP_NEVER &&
        !request_decompression(
            c, handle,
            {fragment.attribute_mode, fragment.attribute_address, fragment.compressed_attribute_length,
             fragment.attribute_size, 1, true, &fragment.attribute_decompression, false}))
        return false;
    return true;
}

bool kwim_hw_jpeg_pass_through(const KWIM_Instance* instance, const KWIM_ImageStruct& image) {
    return instance->owner->hardware && image.hardware_stream;
}

// Room for the stream plus the fixed overhead. transcode_fragment subtracts the same constant to
// find how much stream fits, so both must keep using it.
uint64_t kwim_hw_jpeg_stored_size(uint64_t encoded_length) {
    return encoded_length + velk::images::jpeg::kFragmentOverhead;
}

namespace {

// Why a fragment's share of the stream could not be written.
bool report_transcoding(const KWIM_ImageStruct& image, velk::images::jpeg::Transcoded outcome,
                        const KWIM_FragDesc& fragment, GER_Inst* errors) {
    namespace jpeg = velk::images::jpeg;
    // Turns each outcome into an error and returns true only for `written`. Running out of data
    // has two causes: if the host's data are not yet read to the end, the buffer was too small for
    // the row; if they are, the stream itself ends early.
    switch (outcome) {
        case jpeg::Transcoded::written: return true;
        case jpeg::Transcoded::no_room: return velk::fail(errors, kStreamTooLong);
        case jpeg::Transcoded::out_of_data:
            // The stream goes on past what the buffer holds: a row of fragments needs more than its room.
            if (image.stream_read < image.read.record->encoded_length)
                return velk::fail(errors, kRowTooLong, static_cast<int>(image.transcode_capacity), fragment.x_base,
                                  fragment.y_base);
            return jpeg::report(errors, jpeg::Verdict::malformed);
        case jpeg::Transcoded::damaged: return jpeg::report(errors, jpeg::Verdict::malformed);
    }
    return false;
}

// The fragment's share of a stream read ahead into the transcode buffer: the headers with the fragment's size, its
// blocks re-encoded to decode by themselves, and the end of the image, written into the fragment's data and bounded
// by them; the data block then shrinks to what it holds. Once a row of fragments is written its bytes leave the
// buffer; the transcoder keeps the bits left of the last one.
bool transcode_fragment(KWIM_Instance* instance, KWIM_ImageStruct& image, KWIM_FragDesc& fragment,
                        const velk::images::jpeg::ParseRecord& record) {
    namespace jpeg = velk::images::jpeg;
    GER_Inst* errors = instance->owner->errors;
    const KWIM_ImageParams& p = image.parameters;
    const KWIM_FragmentPlace& place = fragment.place;
    // The fragments are laid out by the operand's size and cut the stream's blocks by it.
    if (record.width != p.ip_Width || record.height != p.ip_Height)
        return jpeg::report(errors, jpeg::Verdict::malformed);
    // Fragments are cut between blocks of 8 by 8, and the offsets are divided by 8 below, which
    // would silently lose a remainder.
    if (place.x_offset % 8 != 0 || place.y_offset % 8 != 0) return velk::fail(errors, kOffTheBlocks);
    uint8_t* buffer = image.transcode_buffer;
    jpeg::Transcoder& t = *image.transcoder;
    // Set up with the image's first fragment only. After that the transcoder carries its position
    // and leftover bits from one fragment to the next, so the fragments must be handled in the
    // stream's order.
    if (!image.transcoder_ready) {
        if (!jpeg::transcoder_setup(buffer, static_cast<uint32_t>(image.transcode_fill), record, t))
            return jpeg::report(errors, jpeg::Verdict::malformed);
        image.transcoder_ready = 1;
    }
    // The buffer has moved its data down since the last row, and may have taken more.
    t.data = buffer;
    // Taken from the record parsed for this call, which covers the buffer as it is now filled.
    t.length = record.ecs_offset + record.ecs_length;
    // The lower bound keeps the subtraction for `room` from wrapping, and the upper one makes the
    // 32-bit casts exact.
    if (fragment.data_size < jpeg::kFragmentOverhead || fragment.data_size > UINT32_MAX)
        return velk::fail(errors, kStreamTooLong);
    const auto room = static_cast<uint32_t>(fragment.data_size - jpeg::kFragmentOverhead);
    // The span is counted in blocks, with the image's width rounded up: 1001 pixels make 126
    // blocks to a row.
    const jpeg::BlockSpan span{static_cast<uint32_t>(place.x_offset) / 8, place.mcu_width / 8, place.mcu_height / 8,
                               (p.ip_Width + 7) / 8};
    uint32_t written = 0;
    const jpeg::Transcoded outcome = jpeg::write_fragment(buffer, record, t, place.width, place.height, span,
                                                          fragment.data + kJpegStreamStart, room, &written);
    if (outcome != jpeg::Transcoded::written) return report_transcoding(image, outcome, fragment, errors);
    // Fragments beside each other take their blocks from the same stretch of the stream, so its
    // bytes may go only after the last of the row. The fill then drops to what is left, which
    // makes room for more data.
    if (span.ends_row())
        image.transcode_fill = jpeg::drop_consumed(buffer, static_cast<uint32_t>(image.transcode_fill), record, t);
    uint32_t size = 0;
    if (!jpeg::place_stream(fragment.data, static_cast<uint32_t>(fragment.data_size), fragment.data + kJpegStreamStart,
                            written, record, &size))
        return velk::fail(errors, kStreamTooLong);
    // Comes after place_stream, which settles the final size; data_size follows so that it agrees
    // with the shortened block.
    if (!velk::list_truncate_handled(memory_of(*instance), fragment.data_handle, size))
        return velk::fail(errors, kNoShrink, static_cast<int>(size));
    fragment.data_size = size;
    // These offsets are what the link step uses to find the coded data and its length.
    fragment.stream_offset = jpeg::stream_offset(record.ecs_offset);
    fragment.stream_length = written;
    fragment.ecs_offset = record.ecs_offset;
    return true;
}

}  // namespace

// Checks the host's stream and brings it into the form the hardware reads. A single fragment has
// its stream already in its own data and is finished in place; with several, the stream waits in
// the transcode buffer and each call writes one fragment's share. The headers are parsed again on
// each call, so they have to stay at the front of that buffer.
bool kwim_frgment_brevin_jpeg_process(KWIM_Instance* instance, KWIM_ImageStruct& image, KWIM_FragDesc& fragment) {
    namespace jpeg = velk::images::jpeg;
    GER_Inst* errors = instance->owner->errors;
    const bool fragmented = image.fragment_count != 1;
    if (fragmented && (!image.transcode_buffer || !image.transcoder)) return velk::fail(errors, kNoTranscoder);
    const uint64_t encoded = fragmented ? image.transcode_fill : image.read.record->encoded_length;
    // Ensures that the length plus the overhead still fits in 32 bits, as do the casts that
    // follow.
    if (encoded > UINT32_MAX - jpeg::kFragmentOverhead || fragment.data_size > UINT32_MAX)
        return velk::fail(errors, kStreamTooLong);
    const auto length = static_cast<uint32_t>(encoded);
    uint8_t* stream = fragmented ? image.transcode_buffer : fragment.data + kJpegStreamStart;
    jpeg::ParseRecord record;
    // The check runs only on a stream that parsed, since it relies on the record. It also yields
    // the fragment's jpeg_parameter, which ends up in word 6 of the decoder's parameters.
    jpeg::Verdict verdict = jpeg::parse(stream, length, record);
    if (verdict == jpeg::Verdict::accepted)
        verdict = jpeg::check(stream, length, record, fragmented, &fragment.jpeg_parameter);
    if (verdict != jpeg::Verdict::accepted) return jpeg::report(errors, verdict);
    if (fragmented) return transcode_fragment(instance, image, fragment, record);
    uint32_t size = 0;
    if (!jpeg::place_stream(fragment.data, static_cast<uint32_t>(fragment.data_size), stream, length, record, &size))
        return velk::fail(errors, kStreamTooLong);
    fragment.stream_offset = jpeg::stream_offset(record.ecs_offset);
    fragment.stream_length = length;
    fragment.ecs_offset = record.ecs_offset;
    return true;
}

// Completes a handle whose addresses were left at 0. The colour record goes first, and if its
// buffer cannot be had the aux record is not tried. Handles without shared buffers pass straight
// through.
bool kwim_link_patch_hw_decomp(KWIM_Instance* instance, VELK_FillHandle* handle) {
    return attach(instance, handle->patch) && attach(instance, handle->aux);
}

/*
 * Brings a fragment's rows from the host into the builder's memory, by a direct copy of the host's
 * pixels or through its prepare and read callbacks, with cropping to a viewport on the way. The
 * state in the read record links the calls: the position reached, whether preparing or decoding
 * has been done, and the rows kept for the next fragment. Fragments must therefore be read or
 * skipped in order, and a skip has to leave the position where the next fragment expects it.
 * Colour adjustment and padding to whole MCUs work afterwards on the rows in memory.
 */
#include "builder/kwim/fragment_read.h"

#include "display_list/errors.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

using velk::Error;
using velk::ErrorClass;

constexpr char kFragments[] = "builder/builder/kwim/kwim-frgment";
constexpr Error kNoCallbacks{ErrorClass::invalid, 13200100,
                             "KWIM: Invalid GOP parameters: imp_DirectImage is either NULL or not applicable however "
                             "imp_ImagePrepareFn and/or imp_ImageReadFn are NULL.",
                             GER_LEVEL_ERROR, kFragments};
constexpr Error kPrepareFailed{ErrorClass::component, 13200110,
                               "KWIM: GOP_ImagePrepareFn (rescale/convert) returned failure.", GER_LEVEL_ERROR,
                               kFragments};
constexpr Error kNoViewportBuffer{ErrorClass::no_memory, 13200120,
                                  "KWIM: Unable to allocate temporary buffer for viewports.", GER_LEVEL_ERROR,
                                  kFragments};
constexpr Error kReadFailed{ErrorClass::component, 13200130, "KWIM: GOP_ImageReadFn returned failure.", GER_LEVEL_ERROR,
                            kFragments};
constexpr Error kOverrun{ErrorClass::component, 13200140,
                         "KWIM: Buffer overrun detected in external VYM caller, GOP_ImageReadFn returned more data "
                         "than requested: img_returned = %d, img_buf_len = %d,attr_returned = %d, attr_buf_len = %d",
                         GER_LEVEL_ERROR, kFragments};
constexpr Error kTooLittle{ErrorClass::component, 13200150,
                           "KWIM: Error detected in external VYM caller, Insufficient image data received: "
                           "img_recieved == %d != img_required == %d",
                           GER_LEVEL_ERROR, kFragments};

constexpr Error kTooFewAttributes{ErrorClass::component, 13200155,
                                  "KWIM: Error detected in external VYM caller, Insufficient attribute data received: "
                                  "attr_recieved = %d, attr_required = %d",
                                  GER_LEVEL_ERROR, kFragments};
constexpr Error kDecodeFailed{ErrorClass::component, 13200170,
                              "KWIM: GOP_ImagePrepareFn (decompress) returned failure.", GER_LEVEL_ERROR, kFragments};
constexpr Error kTransferFailed{ErrorClass::system, 13200160, "KWIM: Error applying color transfer function.",
                                GER_LEVEL_ERROR, kFragments};

// Ends the host's reading after a failure that no retry will follow.
void finish_source(KWIM_ImageRead* read) {
    // The host's finish callback is due after a successful prepare or decode, and the flag set
    // below keeps it from being called twice.
    if (!(read->prepared || read->decoded) || read->finished || !read->record || !read->record->imp_ImageFinishFn)
        return;
    (void)read->record->imp_ImageFinishFn(read->record, read->record->image_context);
    read->finished = true;
}

// Reading and skipping both ask this, and must get the same answer for one image, since the direct
// path counts its position differently from the callback path. The host's rows may be shorter than
// the target's, but not longer.
bool direct_copy_applies(const KWIM_ImageParams& p, const KWIM_ImageRead& read, uint64_t line_bytes) {
    const GOP_DirectImage& direct = read.record->imp_DirectImage;
    return !read.colour_transfer && !read.depth_forced && !read.rescaled && direct.pixels &&
           !(direct.flags & GOP_DIRECT_IS_IMAGE_HANDLE) && p.encoding == GOP_IE_NONE && direct.stride <= line_bytes &&
           !read.viewport && !p.attribute_plane;
}

// The fragment's rows straight from the host's pixels: rows a neighbour shares are read again.
void copy_direct(KWIM_ImageRead* read, const KWIM_FragmentPlace& place, uint8_t* target, uint64_t line_bytes) {
    const GOP_DirectImage& direct = read->record->imp_DirectImage;
    const uint64_t stride = direct.stride;
    // The position counts unshared rows, so the copy steps back by the rows shared at the top.
    // With strips of 8 rows and an overlap of 2, the first fragment copies rows 0 to 9 and leaves
    // the position at 8; the next starts at 8 - 2 = 6 and copies rows 6 to 9 once more.
    const uint8_t* source = static_cast<const uint8_t*>(direct.pixels) + read->consumed - place.top * stride;
    if (stride == line_bytes) {
        std::memcpy(target, source, stride * place.height);
    } else {
        // Where the host's row is shorter, the rest of the target row is left as it was.
        for (uint32_t r = 0; r < place.height; ++r) std::memcpy(target + r * line_bytes, source + r * stride, stride);
    }
    read->consumed += uint64_t{place.height - place.top - place.bottom} * stride;
}

bool prepare(const KWIM_ImageParams& p, KWIM_ImageRead* read, GER_Inst* errors) {
    GOP_ImageRecord* record = read->record;
    // Four bounds for the host, highest and lowest across and then down; all stay 1 when the image
    // is not rescaled.
    float ratios[4] = {1, 1, 1, 1};
    if (read->rescaled) {
        // Against what is read: the viewport when there is one.
        const float from_w =
            read->viewport ? float(read->viewport->x1 - read->viewport->x0) : float(read->source_width);
        const float from_h =
            read->viewport ? float(read->viewport->y1 - read->viewport->y0) : float(read->source_height);
        const float rx = static_cast<float>(p.ip_Width) / from_w;
        const float ry = static_cast<float>(p.ip_Height) / from_h;
        // A small tolerance around the exact ratio: 1000 columns read as 250 give 0.25 with
        // 0.00005 to either side, which over the whole width comes to a twentieth of a pixel.
        const float dx = 0.1f / (2.0f * static_cast<float>(read->source_width));
        const float dy = 0.1f / (2.0f * static_cast<float>(read->source_height));
        ratios[0] = rx + dx, ratios[1] = rx - dx, ratios[2] = ry + dy, ratios[3] = ry - dy;
    }
    const uint32_t depth = p.indexed ? p.ifmt_IndexColorDepth : p.depth_index;
    // The host gets the address of the record pointer and may put another record there, so code
    // that runs after this has to take `read->record` afresh.
    if (!record->imp_ImagePrepareFn(&read->record, p.prepare_format, GOP_PREPARE_PIXELS, read->rescaled,
                                    read->colour_transfer, depth, ratios[0], ratios[1], ratios[2], ratios[3],
                                    p.attribute_plane, 0)) {
        return velk::fail(errors, kPrepareFailed);
    }
    read->prepared = true;
    return true;
}

// Where the host's rows of one plane go, and how many have come.
struct Plane {
    uint8_t* target;
    uint64_t amount;
    uint64_t stride;
    // Also the offset at which the host's next rows are written, so it must grow by exactly what
    // came.
    uint64_t delivered;
};

// Calls the host until the colour rows (and the attribute rows, when there is a plane for them) have come, or it
// delivers nothing more of either.
bool read_rows(KWIM_ImageRead* read, Plane& colour, Plane* attributes, GER_Inst* errors) {
    colour.delivered = 0;
    if (attributes) attributes->delivered = 0;
    GOP_ImageRecord* record = read->record;
    const auto pending = [&] {
        return colour.delivered < colour.amount || (attributes && attributes->delivered < attributes->amount);
    };
    while (pending()) {
        size_t got = 0, got_attributes = 0;
        const uint64_t left = colour.amount - colour.delivered;
        const uint64_t attributes_left = attributes ? attributes->amount - attributes->delivered : 0;
        // The host may deliver in pieces of its own choosing. When one plane is complete and the
        // other is not, the call goes on with 0 bytes left for the complete one.
        if (!record->imp_ImageReadFn(record, record->image_context, read->consumed, colour.target + colour.delivered,
                                     left, colour.stride, &got,
                                     attributes ? attributes->target + attributes->delivered : nullptr, attributes_left,
                                     attributes ? attributes->stride : 0, &got_attributes)) {
            return velk::fail(errors, kReadFailed);
        }
        // Must come before the counts are added: with more delivered than asked for, the unsigned
        // subtraction for what is left would wrap to a huge size on the next round.
        if (got > left || got_attributes > attributes_left) {
            return velk::fail(errors, kOverrun, static_cast<int>(got), static_cast<int>(left),
                              static_cast<int>(got_attributes), static_cast<int>(attributes_left));
        }
        // An empty delivery ends the loop without an error, as otherwise it would never end;
        // callers compare the delivered count with what they needed.
        if (got == 0 && got_attributes == 0) break;
        colour.delivered += got;
        if (attributes) attributes->delivered += got_attributes;
        // The position is in colour bytes; attribute bytes are not counted, so the host has to
        // derive their place from the colour position.
        read->consumed += got;
    }
    return true;
}

bool read_rows(KWIM_ImageRead* read, uint8_t* target, uint64_t amount, uint64_t stride, uint64_t* delivered,
               GER_Inst* errors) {
    Plane colour{target, amount, stride, 0};
    // The count is passed on after a failure as well, and then tells how much had come before it.
    const bool ok = read_rows(read, colour, nullptr, errors);
    *delivered = colour.delivered;
    return ok;
}

// A viewport is cut from whole source lines, at the decimated size when the image is read reduced: the line, the
// viewport's first column and its first line all scale by the ratio of the new size to the viewport's.
struct ViewportLines {
    uint64_t source_width;  // pixels
    uint64_t source_line;   // bytes
    uint64_t x0;            // pixels
    uint64_t start;         // the read position of the viewport's first line
};

// For a source 1000 pixels wide and a viewport from column 100 to 600 read at a width of 250, the
// ratio is 0.5: a line has 500 pixels, or 1500 bytes at 24 bits, and the viewport starts at pixel
// 50. A first line of 40, also halved, gives a start of 20 * 1500 = 30000. The line number is cut
// to a whole number before the multiplication, so the start falls on a line boundary.
ViewportLines viewport_lines(const KWIM_ImageParams& p, const KWIM_ImageRead& read) {
    const GGO_IntBox& viewport = *read.viewport;
    const double ratio_x = read.rescaled ? double(p.ip_Width) / double(viewport.x1 - viewport.x0) : 1.0;
    const double ratio_y = read.rescaled ? double(p.ip_Height) / double(viewport.y1 - viewport.y0) : 1.0;
    const uint64_t source_width =
        read.rescaled ? static_cast<uint64_t>(read.source_width * ratio_x) : read.source_width;
    const uint64_t source_line = (source_width * kwim_util_bits_pp(p) + 7) / 8;
    return {source_width, source_line, static_cast<uint64_t>(viewport.x0 * ratio_x),
            static_cast<uint64_t>(viewport.y0 * ratio_y) * source_line};
}

bool at_viewport_start(const KWIM_ImageRead& read, const KWIM_FragmentPlace& place, uint32_t row) {
    // The jump to the viewport must happen once, before anything is read; a position other than 0
    // shows that reading is under way, and a second jump would go back to the first line.
    return row == 0 && place.top == 0 && read.consumed == 0;
}

// Through a viewport: whole source lines are read and the viewport's part of each goes to the next row, of the
// attribute plane (a byte a pixel) as of the colour.
bool read_viewport(const KWIM_ImageParams& p, KWIM_ImageRead* read, const KWIM_FragmentPlace& place, uint32_t row,
                   uint8_t* target, uint64_t line_bytes, uint8_t* attributes, uint64_t attribute_line,
                   uint64_t rows_wanted, const velk::FillMemory& memory, uint64_t* rows_read, GER_Inst* errors) {
    *rows_read = 0;
    const uint32_t bpp = kwim_util_bits_pp(p);
    const ViewportLines lines = viewport_lines(p, *read);
    const uint64_t source_line = lines.source_line;
    const uint64_t source_attributes = attributes ? lines.source_width : 0;  // a byte a source pixel
    // One block holds a colour line with the matching attribute line right behind it; without
    // attributes the second part has no bytes and its checks below pass at once.
    auto* line =
        static_cast<uint8_t*>(velk::working_alloc(memory, source_line + source_attributes, velk::kWorkingTemporary));
    if (!line) return velk::fail(errors, kNoViewportBuffer);
    if (at_viewport_start(*read, place, row)) read->consumed = lines.start;
    const uint64_t x0 = lines.x0;
    bool ok = true;
    while (*rows_read < rows_wanted) {
        Plane colour{line, source_line, source_line, 0};
        Plane attribute_source{line + source_line, source_attributes, source_attributes, 0};
        // A short line ends the loop but is no failure here: `ok` stays true, the incomplete line
        // is not counted, and the caller notices the missing rows.
        if (!(ok = read_rows(read, colour, attributes ? &attribute_source : nullptr, errors)) ||
            colour.delivered < source_line || attribute_source.delivered < source_attributes) {
            break;
        }
        // The offset is in bits because the viewport may start inside a byte: column 5 of a 1-bit
        // image is bit 5 of the line's first byte.
        kwim_util_bits_copy(target + *rows_read * line_bytes, line, source_line, x0 * bpp, uint64_t{place.width} * bpp);
        if (attributes) {
            kwim_util_bits_copy(attributes + *rows_read * attribute_line, line + source_line, source_attributes, x0 * 8,
                                uint64_t{place.width} * 8);
        }
        ++*rows_read;
    }
    velk::working_free(memory, line, velk::kWorkingTemporary);
    return ok;
}

}  // namespace

// Adjusts the pixels in place. Without a transfer function, or at a depth other than 8, 16 or 32
// bits, it succeeds and leaves the data alone, so callers need not test for either.
bool kwim_frgment_transfer_color_adjust(const KWIM_ImageParams& p, uint8_t* data, uint64_t line_bytes,
                                        const KWIM_FragmentPlace& place, bool additive, uint32_t palette_entries,
                                        GER_Inst* errors) {
    if (!p.transfer.pixels || !p.transfer.context) return true;
    const uint32_t depth = p.indexed ? p.ifmt_IndexColorDepth : p.depth_index;
    const uint32_t bits = velk::images::bits_of_depth(depth);
    if (bits != 8 && bits != 16 && bits != 32) return true;
    const uint32_t component = bits / 8;
    // The step from pixel to pixel includes opacity, though the function is handed pointers to the
    // colour components alone: three 16-bit channels with opacity step by 8 bytes.
    const uint32_t pixel = (uint32_t{p.channels} + p.opacity_channel) * component;
    const bool reversed =
        (p.colour_space == KWIM_CS_BGR && p.channels == 3) || (p.colour_space == KWIM_CS_KYMC && p.channels == 4);
    const auto apply = [&](uint8_t* first, uint32_t count) {
        void* components[GBC_MAX_CHANNELS] = {};
        for (uint32_t c = 0; c < p.channels && c < GBC_MAX_CHANNELS; ++c) components[c] = first + c * component;
        if (reversed) std::swap(components[0], components[2]);
        return p.transfer.pixels(p.transfer.context, components, pixel, bits, count, p.channels, additive);
    };
    bool ok = true;
    if (p.indexed) {
        // For an indexed image `data` is the palette, and its entries are adjusted instead of the
        // pixels.
        ok = apply(data, palette_entries);
    } else if (line_bytes == uint64_t{place.width} * pixel) {
        // Rows without padding are one run of pixels and take a single call; padded rows go one by
        // one below, so that the padding is not treated as pixels.
        ok = apply(data, place.width * place.height);
    } else {
        for (uint32_t r = 0; r < place.height && ok; ++r) ok = apply(data + r * line_bytes, place.width);
    }
    return ok ? true : velk::fail(errors, kTransferFailed);
}

bool kwim_frgment_prepare_decode(const KWIM_ImageParams& p, KWIM_ImageRead* read, bool* became_indexed,
                                 GER_Inst* errors) {
    *became_indexed = false;
    // Decoding has to come before the pixel prepare and happens once. Images passed through in
    // encoded form skip it, as do those that were never encoded.
    if (read->decoded || read->prepared || p.encoding == GOP_IE_NONE || read->pass_through) return true;
    GOP_ImageRecord* record = read->record;
    if (!record->imp_ImagePrepareFn) {
        (void)velk::fail(errors, kNoCallbacks);
        return false;
    }
    if (!record->imp_ImagePrepareFn(&read->record, p.prepare_format, GOP_PREPARE_DECODE, false, false, 0, 0, 0, 0, 0,
                                    false, 0)) {
        return velk::fail(errors, kDecodeFailed);
    }
    read->decoded = true;
    // Read through `read->record` again, since the decode call may have replaced the record. A
    // bilevel image can come out of it indexed, and the caller must then treat it as such.
    const GOP_Operand* header = read->record->operand;
    *became_indexed = p.encoding == GOP_IE_BILEVEL && header && (header->image.flags & GOP_IMAGE_INDEXED);
    return true;
}

// Moves the position as if the fragment had been read, without calling the host. Its arithmetic
// has to match kwim_frgment_read_image_data, or the fragments after it would show the wrong rows.
void kwim_frgment_skip_rows(const KWIM_ImageParams& p, KWIM_ImageRead* read, const KWIM_FragmentPlace& place,
                            uint32_t row, uint64_t line_bytes) {
    if (direct_copy_applies(p, *read, line_bytes)) {
        // The direct copy reads shared rows again from the host's pixels: its position counts only the unshared.
        read->consumed += uint64_t{place.height - place.top - place.bottom} * read->record->imp_DirectImage.stride;
        return;
    }
    const uint64_t kept = read->shared_valid ? uint64_t{2} * place.top : 0;
    // Rows shared with the next fragment are left unskipped, because nothing was kept for it and
    // it must read them itself. With strips of 8 and an overlap of 2, skipping the first fragment
    // of 10 rows moves on by 10 - 4 = 6, where the second begins. Had the first been read, the
    // position would be 10, and skipping the second, 12 rows high, adds 12 - 4 - 4 = 4 to reach
    // 14, where the third begins.
    const uint64_t rows = place.height - kept - uint64_t{2} * place.bottom;
    // The kept rows belong to the fragment before the skipped one and would be wrong for the next.
    read->shared_valid = false;
    if (read->viewport) {
        const ViewportLines lines = viewport_lines(p, *read);
        // A skipped first fragment has to make the same jump to the viewport as a read one.
        if (at_viewport_start(*read, place, row)) read->consumed = lines.start;
        read->consumed += rows * lines.source_line;
    } else {
        read->consumed += rows * line_bytes;
    }
}

// Copies a run of bits so that it starts at the top bit of the destination. At bit offset 10 the
// copy starts in byte 1 with a shift of 2, and the first byte joins the low 6 bits of source byte
// 1 to the top 2 of byte 2. Bytes past the end of the source count as 0. The length is rounded up
// to whole bytes, so 12 bits write 2 bytes and the last 4 bits are whatever followed in the
// source.
void kwim_util_bits_copy(uint8_t* destination, const uint8_t* source, uint64_t source_bytes, uint64_t bit_offset,
                         uint64_t bit_count) {
    const uint64_t bytes = (bit_count + 7) / 8;
    const uint64_t first = bit_offset / 8;
    const uint32_t shift = static_cast<uint32_t>(bit_offset % 8);
    for (uint64_t i = 0; i < bytes; ++i) {
        const uint64_t at = first + i;
        const uint32_t high = at < source_bytes ? source[at] : 0;
        const uint32_t low = shift && at + 1 < source_bytes ? source[at + 1] : 0;
        destination[i] = static_cast<uint8_t>(shift ? (high << shift) | (low >> (8 - shift)) : high);
    }
}

// Repeats the edge pixels into the MCU padding: at a width of 13 padded to 16, columns 13 to 15
// take the pixel of column 12. The columns go first, so that the last row is already padded when
// it is copied downwards. The buffer must have room for `mcu_height` lines. Pixels that are not
// whole bytes get no padding to the right.
void kwim_frgment_mcu_extrude(uint8_t* data, uint64_t line_bytes, uint32_t bits_per_pixel,
                              const KWIM_FragmentPlace& place) {
    if (bits_per_pixel % 8 == 0 && place.mcu_width > place.width && place.width > 0) {
        const uint32_t pixel = bits_per_pixel / 8;
        for (uint32_t r = 0; r < place.height; ++r) {
            uint8_t* row = data + r * line_bytes;
            const uint8_t* last = row + uint64_t{place.width - 1} * pixel;
            for (uint32_t x = place.width; x < place.mcu_width; ++x)
                std::memcpy(row + uint64_t{x} * pixel, last, pixel);
        }
    }
    for (uint32_t r = place.height; r < place.mcu_height && place.height > 0; ++r) {
        std::memcpy(data + r * line_bytes, data + uint64_t{place.height - 1} * line_bytes, line_bytes);
    }
}

// Fills `target` with the whole fragment, including rows shared with its neighbours. The direct
// copy is tried first and needs no callbacks; otherwise the host is prepared on the first call,
// kept rows are put in place, and the rest is read. Too few rows are an error, never a partly
// filled success.
bool kwim_frgment_read_image_data(const KWIM_ImageParams& p, KWIM_ImageRead* read, const KWIM_FragmentPlace& place,
                                  uint32_t row, uint8_t* target, uint64_t line_bytes, const velk::FillMemory& memory,
                                  GER_Inst* errors, uint8_t* attributes) {
    const uint64_t attribute_line = attributes ? place.width : 0;
    const uint64_t attributes_required = uint64_t{place.height} * attribute_line;
    const uint64_t required = uint64_t{place.height} * line_bytes;
    if (direct_copy_applies(p, *read, line_bytes)) {
        copy_direct(read, place, target, line_bytes);
        return true;
    }
    const auto failed = [&] {
        // Out of memory may be retried after a fallback layer, through the same source.
        if (errors && errors->error_class != GER_CLASS_NO_MEMORY) finish_source(read);
        return false;
    };
    if (!read->record->imp_ImagePrepareFn || !read->record->imp_ImageReadFn) {
        (void)velk::fail(errors, kNoCallbacks);
        return failed();
    }
    if (!read->prepared && !prepare(p, read, errors)) return failed();
    if (read->pass_through) {
        // The encoded bytes as they come: the renderer's decoder is bounded by the stored size.
        uint64_t got = 0;
        // Here `line_bytes` is the length of the entire encoded data, which is read as a single
        // line.
        if (!read_rows(read, target, line_bytes, line_bytes, &got, errors)) return failed();
        if (got != line_bytes) {
            (void)velk::fail(errors, kTooLittle, static_cast<int>(got), static_cast<int>(line_bytes));
            return failed();
        }
        return true;
    }

    // The rows shared with the fragment before: the colour ones, then the attribute ones.
    const uint64_t shared = uint64_t{2} * p.overlap * line_bytes;
    const uint64_t shared_attributes = uint64_t{2} * p.overlap * attribute_line;
    // Colour and attribute rows are kept together or not at all, so the buffer must hold both.
    const bool sharing = read->shared_rows && shared + shared_attributes <= read->shared_capacity;
    uint64_t done = 0, attributes_done = 0;
    // After a skipped fragment nothing valid is kept; this copy is then left out and the shared
    // rows are read from the host, whose position was left in front of them.
    if (place.top && read->shared_valid && sharing) {
        std::memcpy(target, read->shared_rows, shared);
        if (attributes) std::memcpy(attributes, read->shared_rows + shared, shared_attributes);
        done = shared, attributes_done = shared_attributes;
    }
    if (read->viewport) {
        uint64_t rows = 0;
        // Kept rows are whole lines, so this is the number of rows already in place; the viewport
        // reader supplies those after them.
        const uint64_t first_row = done / line_bytes;
        if (!read_viewport(p, read, place, row, target + done, line_bytes,
                           attributes ? attributes + attributes_done : nullptr, attribute_line,
                           place.height - first_row, memory, &rows, errors)) {
            return failed();
        }
        done += rows * line_bytes;
        attributes_done += rows * attribute_line;
    } else {
        Plane colour{target + done, required - done, line_bytes, 0};
        Plane attribute_plane{attributes ? attributes + attributes_done : nullptr,
                              attributes_required - attributes_done, attribute_line, 0};
        if (!read_rows(read, colour, attributes ? &attribute_plane : nullptr, errors)) return failed();
        done += colour.delivered;
        attributes_done += attribute_plane.delivered;
    }
    if (done != required) {
        (void)velk::fail(errors, kTooLittle, static_cast<int>(done), static_cast<int>(required));
        return failed();
    }
    if (attributes_done != attributes_required) {
        (void)velk::fail(errors, kTooFewAttributes, static_cast<int>(attributes_done),
                         static_cast<int>(attributes_required));
        return failed();
    }
    if (place.bottom && sharing) {
        // Keeps the last rows, twice the overlap, for the next fragment: with an overlap of 2 and
        // 10 rows, rows 6 to 9. The host's position is already past them, so the next fragment
        // could not get them by reading on. This comes after the checks for completeness, so a
        // short read never leaves rows marked as valid.
        std::memcpy(read->shared_rows, target + required - shared, shared);
        if (attributes) {
            std::memcpy(read->shared_rows + shared, attributes + attributes_required - shared_attributes,
                        shared_attributes);
        }
        read->shared_valid = true;
    }
    return true;
}

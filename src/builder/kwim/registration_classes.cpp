/*
 * Sorts a one-fragment image into a digital-registration class by reducing each pixel to an
 * integer key and looking at how many distinct keys there are. One colour gives a fill. Two
 * colours, exactly one of them white, make the other the foreground, whose coverage and layout
 * then decide between edge bitmap and dot bitmap. The steps run from cheap to costly, and an image
 * that fails one of the tests before the layout step falls back to the plain image class. Keys
 * mean something only together with the format they were read in, so view and format travel
 * together through the helpers.
 */
#include "builder/kwim/registration_classes.h"

#include "display_list/errors.h"

#include <cstring>

namespace {

constexpr velk::Error kNoMarkers{velk::ErrorClass::no_memory, 13400100, "KWIM: Out of memory for DRA"};

enum class Format { unhandled, indexed, bilevel, rgb, cmyk };

// Only combinations that key_at can read and resolve can name get a format. An opacity channel is
// tolerated for RGB and CMYK, where it is skipped over, but not for bilevel data.
Format format_of(const KWIM_PixelView& v) {
    if (v.indexed) return v.bits == 1 || v.bits == 4 || v.bits == 8 ? Format::indexed : Format::unhandled;
    if (v.channels == 1 && v.bits == 1 && !v.opacity_channel) return Format::bilevel;
    if (v.bits == 8 && v.channels == 3 && v.model == GBC_MODEL_ADDITIVE) return Format::rgb;
    if (v.bits == 8 && v.channels == 4 && v.model == GBC_MODEL_SUBTRACTIVE) return Format::cmyk;
    return Format::unhandled;
}

// The colour of one pixel as a number: an index, a bit, or the packed colour bytes.
uint32_t key_at(const KWIM_PixelView& v, Format format, uint32_t x, uint32_t y) {
    const uint8_t* row = v.pixels + y * v.row_bytes;
    switch (format) {
        case Format::indexed:
        case Format::bilevel: {
            // Pixels are packed from the high bit down. With 4 bits, x = 3 gives bit 12, so byte 1
            // shifted by 8 - 4 - 4 = 0, its low half; x = 2 gives bit 8 and a shift of 4, its high
            // half.
            const uint64_t bit = uint64_t{x} * v.bits;
            return (row[bit / 8] >> (8 - v.bits - bit % 8)) & ((1u << v.bits) - 1);
        }
        case Format::rgb: {
            // The opacity byte widens the pixel stride but stays out of the key, so pixels that
            // differ in opacity alone count as one colour.
            const uint8_t* p = row + uint64_t{x} * (3 + v.opacity_channel);
            return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
        }
        case Format::cmyk: {
            const uint8_t* p = row + uint64_t{x} * (4 + v.opacity_channel);
            return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
        }
        default: return 0;
    }
}

constexpr uint32_t kColourLimit = 2;

// The distinct colours of the image, up to `limit` of them (at most kColourLimit); 0 when there are more.
uint32_t kwim_digireg_within_color_limits(const KWIM_PixelView& v, Format format, uint32_t limit,
                                          uint32_t keys[kColourLimit]) {
    uint32_t count = 0;
    for (uint32_t y = 0; y < v.height; ++y) {
        for (uint32_t x = 0; x < v.width; ++x) {
            const uint32_t key = key_at(v, format, x, y);
            bool known = false;
            for (uint32_t i = 0; i < count && !known; ++i) known = key == keys[i];
            if (known) continue;
            // Stops at the first colour beyond the limit, so a photograph is usually rejected
            // after a few pixels. The 0 cannot be mistaken for an empty image, since the caller
            // turns those away beforehand.
            if (count == limit) return 0;
            keys[count++] = key;
        }
    }
    return count;
}

// The pixels of one colour; a 1-bit row counts over the image width only.
uint64_t kwim_digireg_count_color_pixel(const KWIM_PixelView& v, Format format, uint32_t key) {
    uint64_t count = 0;
    for (uint32_t y = 0; y < v.height; ++y) {
        for (uint32_t x = 0; x < v.width; ++x) count += key_at(v, format, x, y) == key;
    }
    return count;
}

GBC_Color colour8(const uint8_t* bytes, uint32_t channels) {
    GBC_Color colour{};
    colour.bits = 8;
    colour.channels = static_cast<uint16_t>(channels);
    for (uint32_t i = 0; i < channels; ++i) colour.values[i] = bytes[i];
    return colour;
}

// The colour of a key, and whether it is white; false when the format cannot say.
bool resolve(const KWIM_PixelView& v, Format format, uint32_t key, GBC_Color* colour, bool* white) {
    uint8_t bytes[4] = {};
    switch (format) {
        case Format::indexed: {
            if (v.palette_component_bits != 8 || !v.palette) return false;
            // Palette entries include the opacity byte: with 3 channels and opacity, index 5
            // starts at byte 20. Opacity has no say in whether the entry is white.
            const uint32_t entry = v.channels + v.opacity_channel;
            const uint8_t* at = v.palette + uint64_t{key} * entry;
            if (v.colour_space == 0 && v.channels >= 3) {
                *colour = colour8(at, 3);
                *white = at[0] == 0xFF && at[1] == 0xFF && at[2] == 0xFF;
                return true;
            }
            if (v.colour_space == 3 && v.channels >= 4) {
                *colour = colour8(at, 4);
                *white = !at[0] && !at[1] && !at[2] && !at[3];
                return true;
            }
            return false;
        }
        case Format::bilevel: {
            *white = (key == 1) == (v.model == GBC_MODEL_ADDITIVE);
            std::memset(bytes, *white ? 0xFF : 0, 3);
            *colour = colour8(bytes, 3);
            return true;
        }
        case Format::rgb:
            for (int i = 0; i < 3; ++i) bytes[i] = static_cast<uint8_t>(key >> (16 - 8 * i));
            *colour = colour8(bytes, 3);
            *white = key == 0xFFFFFF;
            return true;
        case Format::cmyk:
            for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(key >> (24 - 8 * i));
            *colour = colour8(bytes, 4);
            *white = key == 0;
            return true;
        default: return false;
    }
}

// Mode 1: foreground in every row, or else in every column.
bool kwim_digireg_is_edgebitmap_mode1(const KWIM_PixelView& v, Format format, uint32_t foreground) {
    bool every_row = true;
    for (uint32_t y = 0; y < v.height && every_row; ++y) {
        bool found = false;
        for (uint32_t x = 0; x < v.width && !found; ++x) found = key_at(v, format, x, y) == foreground;
        every_row = found;
    }
    if (every_row) return true;
    // Reached only when some row lacks foreground. A single horizontal line fails the row test but
    // passes here, because it crosses every column.
    for (uint32_t x = 0; x < v.width; ++x) {
        bool found = false;
        for (uint32_t y = 0; y < v.height && !found; ++y) found = key_at(v, format, x, y) == foreground;
        if (!found) return false;
    }
    return true;
}

// Mode 4: two foreground pixels that touch make an edge; else the separate dots must still reach every column or
// every row.
bool kwim_digireg_is_edgebitmap_mode4(const KWIM_PixelView& v, Format format, uint32_t foreground,
                                      const velk::FillMemory* memory, GER_Inst* errors, bool* failed) {
    // Indexed images of 1 or 4 bits are not examined, and the false makes the caller class them as
    // dots.
    if (format == Format::indexed && v.bits != 8) return false;
    // One byte for each column, followed by one for each row; the sum is taken in 64 bits so that
    // it cannot wrap.
    const uint64_t bytes = uint64_t{v.width} + v.height;
    auto* marks = static_cast<uint8_t*>(velk::working_alloc(*memory, bytes, velk::kWorkingTemporary));
    if (!marks) {
        *failed = true;
        return velk::fail(errors, kNoMarkers);
    }
    // The marks are only ever ORed into, so they have to start at zero.
    std::memset(marks, 0, bytes);
    uint8_t* columns = marks;
    uint8_t* rows = marks + v.width;
    bool touching = false;
    // A 2 × 2 window slides over the image. It stops at the first touching pair, which leaves the
    // marks incomplete, but then touching alone settles the result.
    for (uint32_t i = 0; i + 1 < v.height && !touching; ++i) {
        for (uint32_t j = 0; j + 1 < v.width && !touching; ++j) {
            const bool tl = key_at(v, format, j, i) == foreground, tr = key_at(v, format, j + 1, i) == foreground;
            const bool bl = key_at(v, format, j, i + 1) == foreground;
            const bool br = key_at(v, format, j + 1, i + 1) == foreground;
            // The six pairs of the window cover horizontal, vertical and both diagonal neighbours,
            // so a slanted line one pixel wide counts as touching.
            touching = (tl && tr) || (bl && br) || (tl && bl) || (tr && br) || (tl && br) || (tr && bl);
            columns[j] |= tl || bl;
            columns[j + 1] |= tr || br;
            rows[i] |= tl || tr;
            rows[i + 1] |= bl || br;
        }
    }
    bool every_column = true, every_row = true;
    for (uint32_t j = 0; j < v.width; ++j) every_column = every_column && columns[j];
    for (uint32_t i = 0; i < v.height; ++i) every_row = every_row && rows[i];
    velk::working_free(*memory, marks, velk::kWorkingTemporary);
    return touching || every_column || every_row;
}

}  // namespace

KWIM_DigiregResult KWIM_digireg_subdivide_bmpattr(const KWVL_DigiregTable* table, const KWIM_PixelView& v,
                                                  uint32_t fragments, uint32_t encoding, const velk::FillMemory* memory,
                                                  GER_Inst* errors) {
    KWIM_DigiregResult result{VELK_DIGIREG_IMAGE, {}};
    if (!table) return {VELK_DIGIREG_NONE, {}};
    const uint64_t pixels = uint64_t{v.width} * v.height;
    // Refusing zero pixels here also protects the percentage division further down.
    if (fragments != 1 || encoding != 0 || pixels > kImagePixelLimit || pixels == 0 || !v.pixels) return result;
    const Format format = format_of(v);
    if (format == Format::unhandled) return result;
    uint32_t keys[kColourLimit] = {};
    const uint32_t count = kwim_digireg_within_color_limits(v, format, kColourLimit, keys);
    GBC_Color colours[2];
    bool white[2] = {};
    for (uint32_t i = 0; i < count; ++i) {
        if (!resolve(v, format, keys[i], &colours[i], &white[i])) return result;
    }
    // A single colour is a fill whether or not it is white.
    if (count == 1) return {VELK_DIGIREG_FILL, colours[0]};
    // Two palette indices are two keys even if their entries match. Such a pair, like two
    // non-white colours, has equal white flags and leaves no clear foreground.
    if (count != 2 || white[0] == white[1]) return result;
    const uint32_t fg = white[0] ? 1 : 0;
    const uint64_t covered = kwim_digireg_count_color_pixel(v, format, keys[fg]);
    // Whole percent, rounded down: 109 of 1000 pixels gives 10, which still passes a threshold of
    // 10. The pixel limit keeps the product far inside 64 bits.
    if (covered * 100 / pixels > table->coverage_threshold) return result;
    bool failed = false;
    const bool edges = v.tiled ? kwim_digireg_is_edgebitmap_mode4(v, format, keys[fg], memory, errors, &failed)
                               : kwim_digireg_is_edgebitmap_mode1(v, format, keys[fg]);
    // Running out of memory must not be read as "no edges", which would class the image as dots.
    if (failed) return result;
    return {edges ? uint32_t{VELK_DIGIREG_EDGE_BITMAP} : uint32_t{VELK_DIGIREG_DOT_BITMAP}, colours[fg]};
}

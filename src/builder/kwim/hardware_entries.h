// What a hardware list stores for an image fragment: its fill-table entry, which tells the raster hardware where the
// fragment's pixels are and how a device pixel finds its source pixel, and the blocks of the DECOMPRESS requests that
// unpack compressed fragments into their buffers. Wire formats all: the fields are placed by bit position through
// one helper, little-endian.
#pragma once

#include <cstdint>

namespace velk::images::hw {

// Sets `width` bits at `bit` of a little-endian word stream; the value is masked to its width.
constexpr void put_bits(uint32_t* words, uint32_t bit, uint32_t width, uint32_t value) {
    for (uint32_t i = 0; i < width; ++i) {
        const uint32_t at = bit + i;
        const uint32_t mask = 1u << (at % 32);
        if (value >> i & 1)
            words[at / 32] |= mask;
        else
            words[at / 32] &= ~mask;
    }
}

// Fill types of image entries.
inline constexpr uint32_t kUntiled = 0;
inline constexpr uint32_t kTiled = 1;
inline constexpr uint32_t kGapTiled = 2;
inline constexpr uint32_t kUntiledTranslucent = 3;
inline constexpr uint32_t kTiledTranslucent = 4;
inline constexpr uint32_t kFarOrigin = 6;

constexpr bool is_tiled(uint32_t type) {
    return type == kTiled || type == kGapTiled || type == kTiledTranslucent;
}

// The words of an entry of `type`: 28 bytes for type 0, 32 for 1 and 6, 36 for 2 and 3, 40 for 4.
constexpr uint32_t entry_words(uint32_t type) {
    switch (type) {
        case kUntiled: return 7;
        case kTiled:
        case kFarOrigin: return 8;
        case kGapTiled:
        case kUntiledTranslucent: return 9;
        case kTiledTranslucent: return 10;
        default: return 0;
    }
}

// A tile dimension as the hardware's reciprocal: a 14-bit mantissa above a 4-bit exponent.
constexpr uint32_t tile_inverted_dimension(uint32_t d) {
    if (d == 0) return 0;
    uint32_t q = static_cast<uint32_t>((uint64_t{1} << 44) / (uint64_t{d} * 65536));
    int32_t e = -14;
    for (int32_t k = 1; k >= -13; --k) {
        if ((q >> (k + 27)) == 1) {
            e = k;
            q >>= k + 14;
            break;
        }
    }
    return ((q << 4) | (static_cast<uint32_t>(e) & 0xF)) & 0x3FFFF;
}

static_assert(tile_inverted_dimension(1) == 0x20001 && tile_inverted_dimension(16384) == 0x20003);

// A packed 21-bit inverse term negated: its 16-bit mantissa negated above the exponent bits.
constexpr uint32_t negate_term(uint32_t x) {
    const auto s = static_cast<int32_t>(x << 11) >> 16;
    return ((static_cast<uint32_t>(-s) << 4) | ((x + 1) & 0xF)) & 0x1FFFFF;
}

inline constexpr uint32_t kTermZero = 2;
constexpr bool term_negative(uint32_t x) {
    return x >> 20 & 1;
}

// The inverse matrix of an entry, turned so that the hardware reads a rotated JPEG fragment along its rows.
struct Rotation {
    uint32_t m[4];
    uint32_t code;  // 0 none, 1, 2 or 3 quarter turns
};

constexpr Rotation rotation_of(const uint32_t m[4]) {
    Rotation r{{m[0], m[1], m[2], m[3]}, 0};
    if (m[0] == kTermZero && m[3] == kTermZero) {
        if (term_negative(m[1])) {
            r = {{negate_term(m[1]), kTermZero, kTermZero, m[2]}, 1};
        } else {
            r = {{m[1], kTermZero, kTermZero, negate_term(m[2])}, 3};
        }
    } else if (m[1] == kTermZero && m[2] == kTermZero && term_negative(m[0]) && term_negative(m[3])) {
        r = {{negate_term(m[0]), kTermZero, kTermZero, negate_term(m[3])}, 2};
    }
    return r;
}

// Everything an entry says, as the writer gathers it.
struct EntryFields {
    uint32_t type;
    uint32_t data_address;  // w0
    uint32_t format, precision;
    bool interpolate, axis_aligned, premultiplied, palette_16bit, indexed;
    uint32_t bytes_per_line;
    uint32_t m[4];  // 21-bit inverse terms
    int32_t x, y;   // the negated base pixel
    uint32_t cmid;
    uint32_t width, height;       // types 0, 3, 6; type 2: the tile's, doubled when mirrored
    uint32_t period_x, period_y;  // tiled types, doubled when mirrored
    uint32_t extra;               // type 3 w7, type 4 w8: opacity fraction, attribute or palette address
    uint32_t full_opacity_word;   // type 3 w8, type 4 w9
    uint8_t tile_flags[3];        // type 2
};

constexpr void write_entry(const EntryFields& f, uint32_t* w) {
    for (uint32_t i = 0; i < entry_words(f.type); ++i) w[i] = 0;
    w[0] = f.data_address;
    put_bits(w, 32, 3, f.format);
    put_bits(w, 35, 3, f.precision);
    put_bits(w, 38, 1, is_tiled(f.type));
    put_bits(w, 39, 1, f.interpolate);
    put_bits(w, 40, 18, f.bytes_per_line);
    put_bits(w, 58, 1, f.axis_aligned);
    put_bits(w, 59, 1, f.premultiplied);
    for (uint32_t i = 0; i < 4; ++i) put_bits(w, 60 + 21 * i, 21, f.m[i]);
    if (f.type == kFarOrigin) {
        put_bits(w, 144, 24, static_cast<uint32_t>(f.x));
        put_bits(w, 168, 24, static_cast<uint32_t>(f.y));
        put_bits(w, 192, 16, f.width);
        put_bits(w, 208, 16, f.height);
        w[7] = 0xF | uint32_t{f.indexed} << 5 | (f.cmid & 0x3F) << 8;
        return;
    }
    put_bits(w, 144, 18, static_cast<uint32_t>(f.x));
    put_bits(w, 162, 1, f.palette_16bit);
    put_bits(w, 163, 1, f.indexed);
    put_bits(w, 164, 4, 0xF);
    put_bits(w, 168, 18, static_cast<uint32_t>(f.y));
    put_bits(w, 186, 6, f.cmid);
    if (is_tiled(f.type)) {
        put_bits(w, 192, 18, tile_inverted_dimension(f.period_x));
        put_bits(w, 210, 14, f.period_x);
        put_bits(w, 224, 18, tile_inverted_dimension(f.period_y));
        put_bits(w, 242, 14, f.period_y);
    } else {
        put_bits(w, 192, 16, f.width);
        put_bits(w, 208, 16, f.height);
    }
    if (f.type == kGapTiled) {
        put_bits(w, 256, 14, f.width);
        put_bits(w, 270, 2, f.tile_flags[2]);
        put_bits(w, 272, 14, f.height);
        put_bits(w, 286, 1, f.tile_flags[1]);
        put_bits(w, 287, 1, f.tile_flags[0]);
    } else if (f.type == kUntiledTranslucent) {
        w[7] = f.extra;
        w[8] = f.full_opacity_word;
    } else if (f.type == kTiledTranslucent) {
        w[8] = f.extra;
        w[9] = f.full_opacity_word;
    }
}

// Block types of DECOMPRESS requests.
inline constexpr uint32_t kBlockPackBits = 2;
inline constexpr uint32_t kBlockJpeg = 10;
inline constexpr uint32_t kPackBitsBlockWords = 6;
inline constexpr uint32_t kJpegBlockWords = 3;
inline constexpr uint32_t kJpegParameterWords = 8;

// Word 0 of every block: the type and the entry's slot, whose low byte stands in the top byte.
constexpr uint32_t block_word0(uint32_t type, uint32_t slot, bool aux) {
    return (type & 0xFF) | (slot & 0x7FFF00) | uint32_t{aux} << 23 | (slot & 0xFF) << 24;
}

static_assert(block_word0(kBlockJpeg, 0x1234, true) == 0x3480120Au);

}  // namespace velk::images::hw

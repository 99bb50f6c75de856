/*
 * Each call picks its depth once, in a switch, and then runs a loop compiled for that depth, so no
 * sample pays for the choice. Reading goes from gather_samples through gather to a Packed load,
 * and writing from pack_samples through pack to a Packed store. Stores below 8 bits OR into the
 * row, so they rely on pack_samples having cleared it first.
 */
#include "revorav/image/samples.h"

#include "revorav/support/numeric.h"

#include <cstring>

namespace revorav::image {
namespace {

// Samples below 8 bits are packed from the high bit of each byte.
template <uint32_t Bits>
struct Packed {
    static constexpr uint32_t kMask = (1u << Bits) - 1;

    // With 2 bits, index 5 starts at bit 10: byte 1, shift 8 - 2 - 2 = 4, so bits 5 and 4 of that
    // byte are taken. The shift binds tighter than the mask.
    static uint32_t load16(const uint8_t* row, size_t index) {
        const size_t bit = index * Bits;
        const uint32_t shift = 8 - Bits - bit % 8;
        return widen_to_16(row[bit / 8] >> shift & kMask, Bits);
    }

    static void store16(uint8_t* row, size_t index, uint32_t value) {
        const size_t bit = index * Bits;
        const uint32_t shift = 8 - Bits - bit % 8;
        // The OR keeps the neighbours already packed into this byte; over a byte that was not
        // zero, old bits would mix into the sample.
        row[bit / 8] |= static_cast<uint8_t>(narrow_from_16(value, Bits) << shift);
    }
};

template <>
struct Packed<8> {
    static uint32_t load16(const uint8_t* row, size_t index) { return widen_to_16(row[index], 8); }
    static void store16(uint8_t* row, size_t index, uint32_t value) {
        row[index] = static_cast<uint8_t>(narrow_from_16(value, 8));
    }
};

template <>
struct Packed<16> {
    static uint32_t load16(const uint8_t* row, size_t index) { return load<uint16_t>(row + 2 * index); }
    static void store16(uint8_t* row, size_t index, uint32_t value) {
        store(row + 2 * index, static_cast<uint16_t>(value));
    }
};

// Floats are held to 0..1 on the way in; NaN counts as 0.
template <>
struct Packed<32> {
    static uint32_t load16(const uint8_t* row, size_t index) {
        const float value = load<float>(row + 4 * index);
        // Written as a negated test because every comparison with NaN is false; negative values
        // leave here too.
        if (!(value > 0.0f)) return 0;
        if (value >= 1.0f) return 0xFFFF;
        // Adding a half makes the cast round to nearest: 0.5 gives 32767.5 + 0.5 = 32768.
        return static_cast<uint32_t>(value * 65535.0f + 0.5f);
    }
    static void store16(uint8_t* row, size_t index, uint32_t value) {
        store(row + 4 * index, static_cast<float>(value) / 65535.0f);
    }
};

template <uint32_t Bits>
void gather(const uint8_t* row, uint32_t samples, const uint32_t* columns, uint32_t count, uint16_t* out) {
    for (uint32_t i = 0; i < count; ++i) {
        // Columns count pixels, not samples: column 3 of a 4-sample row starts at sample 12.
        // Columns may repeat or skip, and each must lie within the row, as nothing here checks
        // them.
        const size_t first = size_t{columns ? columns[i] : i} * samples;
        for (uint32_t s = 0; s < samples; ++s) *out++ = static_cast<uint16_t>(Packed<Bits>::load16(row, first + s));
    }
}

template <uint32_t Bits>
void pack(const uint16_t* in, size_t count, uint8_t* row) {
    for (size_t i = 0; i < count; ++i) Packed<Bits>::store16(row, i, in[i]);
}

}  // namespace

void gather_samples(const uint8_t* row, uint32_t bits, uint32_t samples, const uint32_t* columns, uint32_t count,
                    uint16_t* out) {
    // A depth outside this list leaves `out` unwritten.
    switch (bits) {
        case 1: return gather<1>(row, samples, columns, count, out);
        case 2: return gather<2>(row, samples, columns, count, out);
        case 4: return gather<4>(row, samples, columns, count, out);
        case 8: return gather<8>(row, samples, columns, count, out);
        case 16: return gather<16>(row, samples, columns, count, out);
        case 32: return gather<32>(row, samples, columns, count, out);
    }
}

void pack_samples(const uint16_t* in, size_t count, uint32_t bits, uint8_t* row, size_t row_bytes) {
    std::memset(row, 0, row_bytes);
    switch (bits) {
        case 1: return pack<1>(in, count, row);
        case 2: return pack<2>(in, count, row);
        case 4: return pack<4>(in, count, row);
        case 8: return pack<8>(in, count, row);
        case 16: return pack<16>(in, count, row);
        case 32: return pack<32>(in, count, row);
    }
}

}  // namespace revorav::image

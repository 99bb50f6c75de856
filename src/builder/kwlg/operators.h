// Operators: how a paint's operator reduces to an operator family and code that every level carries, whether it
// reads the destination, and how ternary raster operations simplify when the pattern or the source is a constant
// black or white. The tables are computed from their rules.
#pragma once

#include <vym_velk/builder.h>

#include <array>
#include <cstdint>

namespace velk::levels {

// A binary raster operation's four result bits in reversed order: its logical combination (LCO). ROP2 r is entry
// r - 1.
inline constexpr uint8_t kBitReverse[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
inline constexpr uint8_t kLcoCopy = 3;
inline constexpr uint8_t kLcoLeave = 5;

constexpr bool valid_rop2(uint32_t rop2) {
    return rop2 >= 1 && rop2 <= 16;
}
constexpr uint8_t rop2_to_lco(uint32_t rop2) {
    return kBitReverse[rop2 - 1];
}
constexpr bool rop2_needs_destination(uint32_t rop2) {
    return rop2 != VYM_ROP2_COPY;
}

constexpr bool operator_needs_destination(const VYM_Operator& op) {
    if (op.destination_flags & VYM_DESTINATION_NEEDED) return true;
    if (op.destination_flags & VYM_DESTINATION_NOT_NEEDED) return false;
    switch (op.type) {
        case VYM_OPERATOR_ROP2: return op.code != VYM_ROP2_COPY;
        case VYM_OPERATOR_ROP3: return !((op.code & 0xFF) == VYM_ROP3_COPY_SOURCE && op.option == 0);
        case VYM_OPERATOR_MASKED_ROP3: return op.code != 0xCCCC;
        case VYM_OPERATOR_COMPOSITE: return op.code != 0 || op.option != 0;
        case VYM_OPERATOR_BLEND: return op.code != 0;
        default: return true;
    }
}

constexpr uint8_t porter_duff_lco(uint16_t code) {
    switch (code) {
        case VYM_COMPOSITE_DESTINATION_OVER:
        case VYM_COMPOSITE_DESTINATION_IN:
        case VYM_COMPOSITE_DESTINATION_ATOP: return kLcoLeave;
        case VYM_COMPOSITE_SOURCE_OUT:
        case VYM_COMPOSITE_DESTINATION_OUT:
        case VYM_COMPOSITE_XOR: return 0;
        default: return kLcoCopy;
    }
}

// ROP3 c = 16 H + L: bit (4P + 2S + D) is the result. Each table entry gives the same result as c once the pattern
// (or the source) is fixed to all zeros (black) or all ones (white).
struct Rop3Tables {
    std::array<uint8_t, 256> black_pattern, white_pattern, black_source, white_source;
};

inline constexpr Rop3Tables kRop3Tables = [] {
    Rop3Tables t{};
    const auto keeps = [](uint32_t nibble) { return nibble == 0x0 || nibble == 0x5 || nibble == 0xA || nibble == 0xF; };
    for (uint32_t c = 0; c < 256; ++c) {
        const uint32_t h = c >> 4;
        const uint32_t l = c & 15;
        t.black_pattern[c] = static_cast<uint8_t>(keeps(l) ? c : 0x11 * l);
        t.white_pattern[c] = static_cast<uint8_t>(keeps(h) ? c : 0x11 * h);
        t.black_source[c] = static_cast<uint8_t>(h == l ? c : 16 * 5 * (h % 4) + 5 * (l % 4));
        t.white_source[c] = static_cast<uint8_t>(h / 4 == l / 4 ? c : 16 * 5 * (h / 4) + 5 * (l / 4));
    }
    t.white_pattern[0xF3] = 0xF0;
    t.white_pattern[0xF7] = 0xF5;
    t.white_pattern[0xFB] = 0xFA;
    t.white_source[0x65] = 0x55;
    return t;
}();

// The renderer's operator number and type of a family and code, as its compositor reads them.
struct SoftwareOperator {
    uint8_t op;
    uint8_t type;
};

constexpr SoftwareOperator op_from_lco(bool subtractive, uint8_t family, uint8_t code) {
    constexpr uint8_t kTypes[16] = {0, 6, 4, 4, 0, 6, 8, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    constexpr uint8_t kGdi[16] = {1, 9, 5, 13, 3, 11, 7, 15, 2, 10, 6, 14, 4, 12, 8, 16};
    struct Pdf {
        uint8_t additive, subtractive, type;
    };
    constexpr Pdf kPdf[16] = {{3, 4, 4}, {4, 3, 4}, {5, 5, 4},   {2, 1, 4}, {1, 2, 4},   {6, 6, 4},
                              {2, 2, 6}, {3, 3, 6}, {10, 10, 4}, {8, 8, 6}, {11, 11, 4}, {9, 9, 6},
                              {6, 6, 6}, {0, 0, 0}, {0, 0, 0},   {0, 0, 0}};
    const uint8_t type = kTypes[family & 15];
    switch (family & 15) {
        case 0: return {kGdi[code & 15], type};
        case 1: return {code, type};
        case 2: {
            const Pdf& p = kPdf[code & 15];
            return {subtractive ? p.subtractive : p.additive, p.type};
        }
        case 3: {
            constexpr uint8_t kRgba[3] = {7, 8, 9};
            constexpr uint8_t kCmyk[3] = {8, 7, 9};
            return {code < 3 ? (subtractive ? kCmyk[code] : kRgba[code]) : code, type};
        }
        case 5: return {static_cast<uint8_t>(code == 0 ? 10 : code == 1 ? 11 : code), type};
        default: return {code, type};
    }
}

// The family and code of a compositing, blend or arithmetic operator, or none when the list cannot carry it.
struct FamilyCode {
    uint8_t family;
    uint8_t code;
    bool supported;
    bool needs_destination;  // whatever the image says
};

constexpr FamilyCode map_complex_operator(const VYM_Operator& op, bool hardware, bool subtractive_hardware) {
    const uint8_t s = subtractive_hardware ? 1 : 0;
    switch (op.type) {
        case VYM_OPERATOR_COMPOSITE:
            if (op.code == 0 && (op.option & VYM_OPTION_MICROCODE)) return {6, 4, true, true};
            return {0, porter_duff_lco(op.code), true, false};
        case VYM_OPERATOR_BLEND: {
            struct Row {
                uint8_t family, code;
            };
            const Row rows[12] = {{0, 3},
                                  {2, static_cast<uint8_t>(4 - s)},
                                  {2, static_cast<uint8_t>(3 + s)},
                                  {2, s},
                                  {2, static_cast<uint8_t>(1 - s)},
                                  {2, 12},
                                  {2, 5},
                                  {3, s},
                                  {3, static_cast<uint8_t>(1 - s)},
                                  {3, 2},
                                  {2, 8},
                                  {static_cast<uint8_t>(s ? 6 : 2), static_cast<uint8_t>(s ? 2 : 10)}};
            if (op.code > 11) return {2, 3, true, false};
            return {rows[op.code].family, rows[op.code].code, true, false};
        }
        case VYM_OPERATOR_NONSEPARABLE_BLEND: return {15, static_cast<uint8_t>(op.code), true, false};
        case VYM_OPERATOR_ARITHMETIC:
            if (!hardware) {
                if (op.code == 10 || op.code == 11) return {5, static_cast<uint8_t>(op.code - 10), true, false};
                if (op.code <= 9) return {1, static_cast<uint8_t>(op.code), true, false};
                return {1, 3, true, false};
            }
            switch (op.code) {
                case 2: return {2, 6, true, false};
                case 3: return {2, 7, true, false};
                case 6: return {2, 12, true, false};
                case 8: return {2, 9, true, false};
                case 9: return {2, 11, true, false};
                default: return {0, 0, false, false};
            }
        default: return {0, 0, false, false};
    }
}

}  // namespace velk::levels

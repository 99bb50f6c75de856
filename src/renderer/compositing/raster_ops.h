// The raster operations of GDI: the sixteen binary operations (codes 1 to 16, the pen P being the source and D the
// destination, the backdrop) and the ternary ones, which split into two binary operations merged under a pattern.
// All act bitwise on stored values whatever the colour model, so `black` is no colorant in a subtractive format.
#pragma once

#include <cstdint>

namespace velk::compositing {

enum Rop2Code : uint32_t {
    kRopBlack = 1,
    kRopNotMergePen = 2,
    kRopMaskNotPen = 3,
    kRopNotCopyPen = 4,
    kRopMaskPenNot = 5,
    kRopNot = 6,
    kRopXorPen = 7,
    kRopNotMaskPen = 8,
    kRopMaskPen = 9,
    kRopNotXorPen = 10,
    kRopNop = 11,
    kRopMergeNotPen = 12,
    kRopCopyPen = 13,
    kRopMergePenNot = 14,
    kRopMergePen = 15,
    kRopWhite = 16,
};

// A binary operation as its truth table: bit 2p + d of code - 1 is the result for pen bit p and destination bit d.
// Each bit of the table becomes a mask of the word's width, so one expression serves all sixteen codes.
template <class Word>
struct Rop2 {
    Word m00, m01, m10, m11;

    static constexpr Word expand(uint32_t table, unsigned bit) { return (table >> bit) & 1u ? ~Word{0} : Word{0}; }
    explicit constexpr Rop2(uint32_t code)
        : m00(expand(code - 1, 0)), m01(expand(code - 1, 1)), m10(expand(code - 1, 2)), m11(expand(code - 1, 3)) {}

    constexpr Word operator()(Word pen, Word dest) const {
        return (m00 & ~pen & ~dest) | (m01 & ~pen & dest) | (m10 & pen & ~dest) | (m11 & pen & dest);
    }
};

// The two binary operations of a ternary code: the first where the pattern bit is 0, the second where it is 1.
struct Rop3Halves {
    uint32_t low;
    uint32_t high;
};
constexpr Rop3Halves split_rop3(uint32_t rop3) {
    return {(rop3 & 15u) + 1, ((rop3 >> 4) & 15u) + 1};
}

// Bit by bit, the result of the pattern-0 operation where the pattern is clear and of the pattern-1 one where set.
template <class Word>
constexpr Word merge_under_pattern(Word pattern, Word low, Word high) {
    return (~pattern & low) | (pattern & high);
}

}  // namespace velk::compositing

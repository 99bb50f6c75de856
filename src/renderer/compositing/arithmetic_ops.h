// The twelve arithmetic operations of the arithmetic class, per colour channel, on stored values whatever the
// colour model: S is the source's value, B the reference backdrop's. The 8-bit forms round their products and take
// the quotient and the square root from tables; the 16-bit forms truncate and divide exactly.
#pragma once

#include <cstdint>

#include "renderer/compositing/channel_math.h"

namespace velk::compositing {

enum ArithmeticOp : uint32_t {
    kArithMinimum = 0,
    kArithMaximum = 1,
    kArithSum = 2,
    kArithClippedDifference = 3,
    kArithProduct = 4,
    kArithBackdropSquared = 5,
    kArithAbsoluteDifference = 6,
    kArithSourceSquared = 7,
    kArithCompare = 8,
    kArithBackdrop = 9,
    kArithQuotient = 10,
    kArithSquareRoot = 11,
};
inline constexpr uint32_t kArithmeticOpCount = 12;

// The quotient S / B on the channel scale, full when the backdrop is 0 and the source is not.
template <class Math>
uint32_t arithmetic_quotient(uint32_t s, uint32_t b) {
    if (s == 0) return 0;
    if constexpr (Math::kSixteen) {
        if (b == 0) return Math::kMax;
        const uint64_t q = uint64_t{s} * Math::kMax / b;
        return q > Math::kMax ? Math::kMax : static_cast<uint32_t>(q);
    } else {
        return Math::div(b, s);  // the table saturates above the divisor and gives 255 in row 0
    }
}

template <class Math>
constexpr uint32_t arithmetic_square_root(uint32_t b) {
    if constexpr (Math::kSixteen) {
        if (b == 0) return 0;
        const uint32_t seed = b <= 255 ? uint32_t{SO_sqrt255[b]} << 4 : uint32_t{SO_sqrt255[b >> 8]} << 8;
        return newton_sqrt16(b, seed);
    } else {
        return SO_sqrt255[b];
    }
}

// R(S, B) of operation `op`, which the caller has checked to be below kArithmeticOpCount.
template <class Math>
uint32_t arithmetic_value(uint32_t op, uint32_t s, uint32_t b) {
    switch (op) {
        case kArithMinimum: return s < b ? s : b;
        case kArithMaximum: return s > b ? s : b;
        case kArithSum: return s + b > Math::kMax ? Math::kMax : s + b;
        case kArithClippedDifference: return s > b ? s - b : 0;
        case kArithProduct: return Math::mul(s, b);
        case kArithBackdropSquared: return Math::mul(b, b);
        case kArithAbsoluteDifference: return s > b ? s - b : b - s;
        case kArithSourceSquared: return Math::mul(s, s);
        case kArithCompare: return s >= b ? Math::kMax : 0;
        case kArithBackdrop: return b;
        case kArithQuotient: return arithmetic_quotient<Math>(s, b);
        case kArithSquareRoot: return arithmetic_square_root<Math>(b);
        default: return 0;
    }
}

}  // namespace velk::compositing

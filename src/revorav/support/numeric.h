// Small arithmetic that every layer needs: safe conversions, alignment, unaligned access and channel products.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace revorav {

// Truncates, and holds the result to the range of Int. NaN gives 0.
template <std::integral Int>
constexpr Int saturate(double value) {
    using Limits = std::numeric_limits<Int>;
    if (value >= static_cast<double>(Limits::max())) return Limits::max();
    if (value > static_cast<double>(Limits::min())) return static_cast<Int>(value);
    return value < 0 ? Limits::min() : 0;
}

// Truncates; NaN and anything beyond 32 bits give `otherwise`.
constexpr int32_t truncate_or(double value, int32_t otherwise) {
    return value > -2147483649.0 && value < 2147483648.0 ? static_cast<int32_t>(value) : otherwise;
}

// Faster than std::floor on processors without a rounding instruction. Saturates; NaN gives 0.
constexpr int32_t floor_to_int(double value) {
    const int32_t whole = saturate<int32_t>(value);
    return whole > value && whole != INT32_MIN ? whole - 1 : whole;
}

constexpr int32_t ceil_to_int(double value) {
    const int32_t whole = saturate<int32_t>(value);
    return whole < value && whole != INT32_MAX ? whole + 1 : whole;
}

template <std::integral Int>
constexpr Int divide_up(Int value, std::type_identity_t<Int> unit) {
    return value / unit + (value % unit > 0);
}

template <std::integral Int>
constexpr Int round_up(Int value, std::type_identity_t<Int> unit) {
    return divide_up(value, unit) * unit;
}

template <class T>
T* align_up(T* pointer, size_t alignment) {
    const auto address = reinterpret_cast<uintptr_t>(pointer);
    return reinterpret_cast<T*>(round_up(address, alignment));
}

template <class T>
T load(const void* from) {
    T value;
    std::memcpy(&value, from, sizeof value);
    return value;
}

template <class T>
void store(void* to, const T& value) {
    std::memcpy(to, &value, sizeof value);
}

// The largest value of a channel of uint8_t or uint16_t.
template <class Sample>
inline constexpr uint32_t kMax = std::numeric_limits<Sample>::max();

// value / kMax, rounded, for a value of at most kMax squared.
template <class Sample>
constexpr uint32_t div_max(uint32_t value) {
    constexpr unsigned kBits = 8 * sizeof(Sample);
    const uint32_t t = value + (1u << (kBits - 1));
    return (t + (t >> kBits)) >> kBits;
}

// a * b / kMax, rounded.
template <class Sample>
constexpr uint32_t mul(uint32_t a, uint32_t b) {
    return div_max<Sample>(a * b);
}

// The largest value of a sample of 1 to 16 bits.
constexpr uint32_t full_scale(uint32_t bits) {
    return (1u << bits) - 1;
}

// A sample from one depth to another, 1 to 16 bits: widening repeats the value's bits below it, so that full stays
// full, and narrowing keeps the high bits, so that a trip up and back down is exact.
constexpr uint32_t rescale_sample(uint32_t value, uint32_t from, uint32_t to) {
    value = std::min(value, full_scale(from));
    if (to <= from) return value >> (from - to);
    value <<= to - from;
    for (uint32_t run = from; run < to; run *= 2) value |= value >> run;
    return value;
}

}  // namespace revorav

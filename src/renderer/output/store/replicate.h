// Replication of one pixel (or one period of bytes) over a run. The first `unit` bytes are written; the rest repeat
// them. A unit of one repeated byte, such as white or black at 8 bits, is a single fill. A unit of up to 8 bytes is
// read once, byte by byte, and its period of lcm(unit, 8) bytes is written from words held in registers: copying
// bytes just written, in loads wider than the stores that wrote them, waits for those stores to retire, and on the
// short spans between glyphs that wait is most of the cost. Past a few periods the filled prefix is doubled by copy.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <utility>

namespace velk::output {

namespace replication {

// The filled prefix, a whole number of units, copied behind itself up to `total`.
inline void double_from(unsigned char* bytes, size_t filled, size_t total) {
    while (filled < total - filled) {
        std::memcpy(bytes + filled, bytes, filled);
        filled *= 2;
    }
    std::memcpy(bytes + filled, bytes, total - filled);
}

}  // namespace replication

// Repeats the first `unit` bytes at `start` until `total` bytes hold copies of them, by copying alone. This is the
// plain form the others are held equal to.
inline void replicate_by_doubling(void* start, size_t unit, size_t total) {
    if (unit == 0 || total <= unit) return;
    replication::double_from(static_cast<unsigned char*>(start), unit, total);
}

namespace replication {

// Beyond this many bytes written from words, doubling copies of the prefix are wider than word stores.
constexpr size_t kWordBytes = 256;

// The unit's bytes as one value, byte i in bits 8i, read one byte at a time.
template <size_t Unit>
uint64_t unit_value(const unsigned char* unit) {
    uint64_t value = 0;
    for (size_t i = 0; i < Unit; ++i) value |= uint64_t{unit[i]} << (8 * i);
    return value;
}

// The copy of the unit that starts at byte `First` of the endless repetition, as it lands in word W (bytes 8W to
// 8W + 7): shifted up or down by the bytes between them, or nothing once it starts past the word.
template <size_t Unit, size_t W, size_t First>
constexpr uint64_t copy_in_word(uint64_t unit) {
    if constexpr (First >= W * 8 + 8) {
        return 0;
    } else if constexpr (First >= W * 8) {
        return unit << (8 * (First - W * 8));
    } else {
        return unit >> (8 * (W * 8 - First));
    }
}

// Word W, made of the copies that overlap it: the one under its first byte and those after.
template <size_t Unit, size_t W, size_t... K>
constexpr uint64_t word_of(uint64_t unit, std::index_sequence<K...>) {
    constexpr size_t kFirst = W * 8 / Unit * Unit;
    return (copy_in_word<Unit, W, kFirst + K * Unit>(unit) | ...);
}

// The period of a unit of `Unit` bytes as `Unit / gcd(Unit, 8)` words, in the same order as unit_value.
template <size_t Unit>
struct Period {
    static constexpr size_t kWords = Unit / std::gcd(Unit, size_t{8});
    static constexpr size_t kBytes = kWords * 8;
    uint64_t words[kWords];

    explicit Period(uint64_t unit) { fill(unit, std::make_index_sequence<kWords>{}); }

private:
    template <size_t... W>
    void fill(uint64_t unit, std::index_sequence<W...>) {
        ((words[W] = word_of<Unit, W>(unit, std::make_index_sequence<8 / Unit + 2>{})), ...);
    }
};

// Runs up to this long, as between and within glyphs, are written in words that each start on a copy of the unit.
constexpr size_t kShortBytes = 64;

// The first 8 bytes of the endless repetition of the unit.
template <size_t Unit>
constexpr uint64_t first_word(uint64_t unit) {
    uint64_t word = 0;
    for (size_t at = 0; at < 8; at += Unit) word |= unit << (8 * at);
    return word;
}

// The unit as the repetition has it from its byte `k` on (k < Unit).
template <size_t Unit>
constexpr uint64_t rotated(uint64_t unit, size_t k) {
    if (k == 0) return unit;
    constexpr uint64_t kMask = ~uint64_t{0} >> (64 - 8 * Unit);
    return ((unit >> (8 * k)) | (unit << (8 * (Unit - k)))) & kMask;
}

// A run of 8 to kShortBytes bytes: one word, the same every time, at every whole number of units that it can hold,
// and the word of the repetition that ends at `total` over bytes already right. The words are made in registers,
// with no period held in memory to be indexed. A run of whole units (`Whole`) ends on a unit, so the last word
// starts at the same byte of a unit whatever its length.
template <size_t Unit, bool Whole>
void repeat_short(unsigned char* bytes, uint64_t unit, size_t total) {
    constexpr size_t kStep = 8 / Unit * Unit;
    const uint64_t word = first_word<Unit>(unit);
    for (size_t at = 0; at + 8 <= total; at += kStep) std::memcpy(bytes + at, &word, 8);
    const size_t end_word = total - 8;
    const size_t phase = Whole ? (Unit - 8 % Unit) % Unit : end_word % Unit;
    const uint64_t last = first_word<Unit>(rotated<Unit>(unit, phase));
    std::memcpy(bytes + end_word, &last, 8);
}

// Writes `total` bytes at `bytes` repeating the unit whose unit_value is `unit`: the long way, out of line.
template <size_t Unit>
void repeat_long(unsigned char* bytes, uint64_t unit, size_t total) {
    const Period<Unit> period(unit);
    using P = Period<Unit>;
    const size_t in_words = total < kWordBytes ? total : kWordBytes - kWordBytes % P::kBytes;
    size_t at = 0;
    for (; at + P::kBytes <= in_words; at += P::kBytes)
        for (size_t w = 0; w < P::kWords; ++w) std::memcpy(bytes + at + w * 8, &period.words[w], 8);
    if (in_words < total) {
        double_from(bytes, at, total);
        return;
    }
    size_t w = 0;
    for (; at + 8 <= total; ++w, at += 8) std::memcpy(bytes + at, &period.words[w], 8);
    if (at == total) return;
    if (total < 8) {
        std::memcpy(bytes + at, &period.words[w], total - at);
        return;
    }
    // The last few bytes go in one word stored over bytes already right: the word of the repetition that ends at
    // `total`, joined from the two period words it straddles.
    const size_t end_word = total - 8;
    const size_t r = end_word % P::kBytes;
    const size_t first = r / 8, shift = 8 * (r % 8);
    const uint64_t low = period.words[first];
    const uint64_t high = period.words[(first + 1) % P::kWords];
    const uint64_t last = shift == 0 ? low : (low >> shift) | (high << (64 - shift));
    std::memcpy(bytes + end_word, &last, 8);
}

// The same for any run: a short one in line, where the writer's call costs more than its stores. `Whole` says that
// `total` is a whole number of units, as it is for a run of pixels.
template <size_t Unit, bool Whole = false>
[[gnu::always_inline]] inline void repeat_unit(unsigned char* bytes, uint64_t unit, size_t total) {
    if (total >= 8 && total <= kShortBytes) {
        repeat_short<Unit, Whole>(bytes, unit, total);
        return;
    }
    repeat_long<Unit>(bytes, unit, total);
}

template <size_t Unit>
void by_words(unsigned char* bytes, size_t total) {
    repeat_unit<Unit>(bytes, unit_value<Unit>(bytes), total);
}

}  // namespace replication

// The same as replicate_by_doubling, byte for byte.
inline void replicate(void* start, size_t unit, size_t total) {
    auto* bytes = static_cast<unsigned char*>(start);
    if (unit == 0 || total <= unit) return;
    size_t same = 1;
    while (same < unit && bytes[same] == bytes[0]) ++same;
    if (same == unit) {
        std::memset(bytes + unit, bytes[0], total - unit);
        return;
    }
    // The words are laid out from their values' low bytes up.
    if constexpr (std::endian::native != std::endian::little) {
        replicate_by_doubling(start, unit, total);
        return;
    }
    switch (unit) {
        case 2: replication::by_words<2>(bytes, total); return;
        case 3: replication::by_words<3>(bytes, total); return;
        case 4: replication::by_words<4>(bytes, total); return;
        case 5: replication::by_words<5>(bytes, total); return;
        case 6: replication::by_words<6>(bytes, total); return;
        case 7: replication::by_words<7>(bytes, total); return;
        case 8: replication::by_words<8>(bytes, total); return;
        default: replicate_by_doubling(start, unit, total); return;
    }
}

}  // namespace velk::output

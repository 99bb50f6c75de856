// Replication of one pixel (or one period of bytes) over a run. The first `unit` bytes are written; the rest repeat
// them. A unit of one repeated byte, such as white or black at 8 bits, is a single fill. A unit of up to 8 bytes is
// read once, byte by byte, and its period of lcm(unit, 8) bytes is written from words held in registers: copying
// bytes just written, in loads wider than the stores that wrote them, waits for those stores to retire, and on the
// short spans between glyphs that wait is most of the cost. Past a few periods the filled prefix is doubled by copy.
// A run of whole pixels, whose end is known to fall on a unit, is written from both ends in vectors instead.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <utility>

#include "renderer/output/instruction_sets.h"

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

// Runs up to this long, as between and within glyphs, are written in words that each start on a copy of the unit.
constexpr size_t kShortBytes = 64;

// The first 8 bytes of the endless repetition of the unit, whose value has nothing above its Unit bytes: one product,
// since the copies at each whole unit share no byte and the last one's bytes past the word fall off its top.
template <size_t Unit>
constexpr uint64_t first_word(uint64_t unit) {
    uint64_t copies = 0;
    for (size_t at = 0; at < 8; at += Unit) copies |= uint64_t{1} << (8 * at);
    return unit * copies;
}

// The period of a unit of `Unit` bytes as `Unit / gcd(Unit, 8)` words, in the same order as unit_value. Word W starts
// s = 8W mod Unit bytes into a unit: it is the first word moved down by s bytes, with the s bytes this leaves empty
// at its top taken from the first word again, a whole number of units further back.
template <size_t Unit>
struct Period {
    static_assert(Unit >= 1 && Unit <= 8, "a unit of one word at most");
    static constexpr size_t kWords = Unit / std::gcd(Unit, size_t{8});
    static constexpr size_t kBytes = kWords * 8;
    uint64_t words[kWords];

    explicit Period(uint64_t unit) { fill(first_word<Unit>(unit), std::make_index_sequence<kWords>{}); }

private:
    template <size_t W>
    static constexpr uint64_t word(uint64_t first) {
        constexpr size_t kStart = 8 * W % Unit;
        constexpr size_t kWhole = 8 / Unit * Unit;  // bytes of the whole units in a word
        if constexpr (kStart == 0) {
            return first;
        } else {
            return (first >> (8 * kStart)) | (first << (8 * (kWhole - kStart)));
        }
    }
    template <size_t... W>
    void fill(uint64_t first, std::index_sequence<W...>) {
        ((words[W] = word<W>(first)), ...);
    }
};

// The unit as the repetition has it from its byte `k` on (k < Unit).
template <size_t Unit>
constexpr uint64_t rotated(uint64_t unit, size_t k) {
    if (k == 0) return unit;
    constexpr uint64_t kMask = ~uint64_t{0} >> (64 - 8 * Unit);
    return ((unit >> (8 * k)) | (unit << (8 * (Unit - k)))) & kMask;
}

// A run of 8 to kShortBytes bytes: one word, the same every time, at every whole number of units that it can hold,
// and the word of the repetition that ends at `total` over bytes already right. The words are made in registers,
// with no period held in memory to be indexed.
template <size_t Unit>
void repeat_short(unsigned char* bytes, uint64_t unit, size_t total) {
    constexpr size_t kStep = 8 / Unit * Unit;
    const uint64_t word = first_word<Unit>(unit);
    for (size_t at = 0; at + 8 <= total; at += kStep) std::memcpy(bytes + at, &word, 8);
    const size_t end_word = total - 8;
    const uint64_t last = first_word<Unit>(rotated<Unit>(unit, end_word % Unit));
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

// The same for any run: a short one in line, where the writer's call costs more than its stores.
template <size_t Unit>
[[gnu::always_inline]] inline void repeat_unit(unsigned char* bytes, uint64_t unit, size_t total) {
    if (total >= 8 && total <= kShortBytes) {
        repeat_short<Unit>(bytes, unit, total);
        return;
    }
    repeat_long<Unit>(bytes, unit, total);
}

// ---- Runs of whole pixels ----
//
// A run of whole units is the most common fill of all: a span of one colour. Its length is a multiple of the unit,
// so the copy of the repetition that starts k bytes before its end begins at byte (-k) mod Unit of a unit whatever
// the length, and the stores that end the run are known before the length is. The run is written from its two
// ends in 16-byte vectors, made in registers from the unit's period; a long run takes whole periods first.

using Vector16 = uint64_t __attribute__((vector_size(16)));

// The repetition of the unit in 16-byte vectors: lcm(Unit, 16) bytes, vector i holding bytes 16i to 16i + 15.
template <size_t Unit>
struct VectorPeriod {
    static constexpr size_t kVectors = Unit / std::gcd(Unit, size_t{16});
    static constexpr size_t kBytes = 16 * kVectors;
    Vector16 v[kVectors];

    explicit VectorPeriod(const Period<Unit>& period) {
        constexpr size_t kWords = Period<Unit>::kWords;
        for (size_t i = 0; i < kVectors; ++i)
            v[i] = Vector16{period.words[2 * i % kWords], period.words[(2 * i + 1) % kWords]};
    }

    // The vector that starts K bytes before the end of a run of whole units (K a multiple of 16): the one that
    // starts K bytes before the end of a period.
    template <size_t K>
    const Vector16& before_end() const {
        return v[(kBytes - K % kBytes) % kBytes / 16];
    }
};

inline void store16(unsigned char* at, const Vector16& v) {
    std::memcpy(at, &v, 16);
}

// The first `Bytes` bytes (2, 4 or 8) of the repetition from byte `phase` of a unit on, stored at `at`.
template <size_t Unit, size_t Bytes>
[[gnu::always_inline]] inline void store_from_phase(unsigned char* at, uint64_t unit, size_t phase) {
    const uint64_t word = first_word<Unit>(rotated<Unit>(unit, phase));
    if constexpr (Bytes == 8) {
        std::memcpy(at, &word, 8);
    } else if constexpr (Bytes == 4) {
        const auto part = static_cast<uint32_t>(word);
        std::memcpy(at, &part, 4);
    } else {
        const auto part = static_cast<uint16_t>(word);
        std::memcpy(at, &part, 2);
    }
}

// A run shorter than 16 bytes: two stores of the widest size that it holds, one from each end.
template <size_t Unit>
[[gnu::always_inline]] inline void repeat_whole_small(unsigned char* bytes, uint64_t unit, size_t total) {
    constexpr size_t kBack8 = (Unit - 8 % Unit) % Unit, kBack4 = (Unit - 4 % Unit) % Unit;
    constexpr size_t kBack2 = (Unit - 2 % Unit) % Unit;
    if (total >= 8) {
        store_from_phase<Unit, 8>(bytes, unit, 0);
        store_from_phase<Unit, 8>(bytes + total - 8, unit, kBack8);
    } else if (total >= 4) {
        store_from_phase<Unit, 4>(bytes, unit, 0);
        store_from_phase<Unit, 4>(bytes + total - 4, unit, kBack4);
    } else {
        store_from_phase<Unit, 2>(bytes, unit, 0);
        store_from_phase<Unit, 2>(bytes + total - 2, unit, kBack2);
    }
}

// A run of more than 64 bytes: whole periods, then vectors of the next period as far as they fit, then the last
// vector over bytes already right.
template <size_t Unit>
[[gnu::noinline]] void repeat_whole_long(unsigned char* bytes, uint64_t unit, size_t total) {
    using P = VectorPeriod<Unit>;
    const P p{Period<Unit>(unit)};
    size_t at = 0;
    for (; at + P::kBytes <= total; at += P::kBytes)
        for (size_t i = 0; i < P::kVectors; ++i) store16(bytes + at + 16 * i, p.v[i]);
    for (size_t i = 0; at + 16 <= total; ++i, at += 16) store16(bytes + at, p.v[i]);
    if (at < total) store16(bytes + total - 16, p.template before_end<16>());
}

// A run of 16 bytes or more; up to 64 bytes, two or four vectors from both ends, in line.
template <size_t Unit>
[[gnu::always_inline]] inline void repeat_whole_vectors(unsigned char* bytes, uint64_t unit, size_t total) {
    if (total > 64) {
        repeat_whole_long<Unit>(bytes, unit, total);
        return;
    }
    using P = VectorPeriod<Unit>;
    const P p{Period<Unit>(unit)};
    store16(bytes, p.v[0]);
    if (total > 32) {
        store16(bytes + 16, p.v[1 % P::kVectors]);
        store16(bytes + total - 32, p.template before_end<32>());
    }
    store16(bytes + total - 16, p.template before_end<16>());
}

}  // namespace replication

namespace replication {

// From this many bytes on the C library's fill takes the string instruction, which on the processor measured here
// costs a band's whitening more than vector stores do.
constexpr size_t kStringFillBytes = 2048;

// A fill of at least 64 bytes by vector stores: the widest this processor runs, or those of `isa` (for tests).
void fill_long(unsigned char* bytes, unsigned char value, size_t total);
void fill_long_with(Isa isa, unsigned char* bytes, unsigned char value, size_t total);

}  // namespace replication

// Fills `total` bytes with `value`, as memset does; a long fill by vector stores.
inline void fill_bytes(void* start, unsigned char value, size_t total) {
    auto* bytes = static_cast<unsigned char*>(start);
    if (total < replication::kStringFillBytes) {
        std::memset(bytes, value, total);
        return;
    }
    replication::fill_long(bytes, value, total);
}

// Writes `total` bytes at `bytes`, a whole number (at least one) of copies of the unit whose unit_value is `unit`.
template <size_t Unit>
[[gnu::always_inline]] inline void repeat_whole(unsigned char* bytes, uint64_t unit, size_t total) {
    if (total < 16) {
        replication::repeat_whole_small<Unit>(bytes, unit, total);
        return;
    }
    replication::repeat_whole_vectors<Unit>(bytes, unit, total);
}

namespace replication {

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

// The samples of one blend segment over a run of pixels, laid out pixel after pixel: each sample is its channel's
// base plus the pixel's distance into the segment times the channel's slope, truncated and held to 0..full as held()
// holds it. Four pixels go at a time: a channel's four values a vector, the channels of a pixel packed side by side
// within a 32-bit lane by shifts, and the lanes interleaved into whole pixels by one or two shuffles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "renderer/output/fills/stops.h"

namespace velk::output {

namespace segment_samples {

using Lanes = double __attribute__((vector_size(32)));
using Words = uint32_t __attribute__((vector_size(16)));
using Ints = int32_t __attribute__((vector_size(16)));

template <class T>
using Samples [[gnu::vector_size(16)]] = T;

// Samples of type T that one 32-bit lane holds, and the 16-byte vectors of samples that four pixels of N fill.
template <class T>
constexpr int kPerWord = 4 / sizeof(T);
template <class T, int N>
constexpr int kWords = (N + kPerWord<T> - 1) / kPerWord<T>;
template <class T, int N>
constexpr int kBytes = 4 * static_cast<int>(sizeof(T)) * N;

// Where sample e of output vector `part` comes from, counting the samples of the first word, then of the second.
// Word w holds in lane p the channels w * kPerWord .. of pixel p, the lowest in the lowest bits.
template <class T, int N>
constexpr int source_of(int part, int e) {
    constexpr int kLane = 16 / sizeof(T);
    const int sample = part * kLane + e;
    if (sample >= 4 * N) return 0;  // beyond the four pixels: not stored
    const int pixel = sample / N, channel = sample % N;
    const int word = channel / kPerWord<T>;
    return word * kLane + pixel * kPerWord<T> + channel % kPerWord<T>;
}

template <class T, int N, int Part, size_t... E>
[[gnu::always_inline]] inline Samples<T> interleaved(Samples<T> first, Samples<T> second, std::index_sequence<E...>) {
    return __builtin_shufflevector(first, second, source_of<T, N>(Part, static_cast<int>(E))...);
}

// With `Whole` every part is stored as a whole vector, the last reaching into the pixels after the four, which
// must lie within the run and are stored later.
template <class T, int N, bool Whole, int Part>
[[gnu::always_inline]] inline void store_part(const Words* words, T* out) {
    constexpr int kLane = 16 / sizeof(T);
    constexpr int kLength = Whole || kBytes<T, N> - 16 * Part >= 16 ? 16 : kBytes<T, N> - 16 * Part;
    const auto first = (Samples<T>)words[0];
    const auto second = (Samples<T>)words[kWords<T, N> > 1 ? 1 : 0];
    const Samples<T> part = interleaved<T, N, Part>(first, second, std::make_index_sequence<kLane>());
    std::memcpy(reinterpret_cast<unsigned char*>(out) + 16 * Part, &part, kLength);
}

template <class T, int N>
constexpr int kParts = (kBytes<T, N> + 15) / 16;
// The pixels after four that a whole last vector reaches into.
template <class T, int N>
constexpr int kOverreach = (16 * kParts<T, N> - kBytes<T, N> + N * static_cast<int>(sizeof(T)) - 1) /
                           (N * static_cast<int>(sizeof(T)));

template <class T, int N, bool Whole, size_t... Part>
[[gnu::always_inline]] inline void store_parts(const Words* words, T* out, std::index_sequence<Part...>) {
    (store_part<T, N, Whole, static_cast<int>(Part)>(words, out), ...);
}

// The channels of `count` pixels at `u`, stored from `out`.
template <class T, int N>
struct Kernel {
    static_assert(N >= 1 && N <= SampleTerms::kMost && kWords<T, N> <= 2, "two words of samples at most");

    [[gnu::always_inline]] static void run(const SampleTerms* terms, const double* u, int count, T* out) {
        // Copies, so that the stores of samples, which may alias anything, leave them in registers.
        Lanes base[N], slope[N];
        for (int i = 0; i < N; ++i) {
            base[i] = Lanes{} + terms->base[i];
            slope[i] = Lanes{} + terms->slope[i];
        }
        const Lanes full = Lanes{} + terms->full;
        int k = 0;
        for (; k + 4 + kOverreach<T, N> <= count; k += 4) four<true>(base, slope, full, u + k, out + k * N);
        for (; k + 4 <= count; k += 4) four<false>(base, slope, full, u + k, out + k * N);
        for (; k < count; ++k)
            for (int i = 0; i < N; ++i)
                out[k * N + i] = static_cast<T>(held_lane(terms->base[i] + u[k] * terms->slope[i], terms->full));
    }

    template <bool Whole>
    [[gnu::always_inline]] static void four(const Lanes* base, const Lanes* slope, const Lanes& full, const double* u,
                                            T* out) {
        constexpr int kBits = 8 * sizeof(T);
        Lanes distance;
        std::memcpy(&distance, u, sizeof distance);
        Words words[kWords<T, N>] = {};
        for (int i = 0; i < N; ++i) {
            const Lanes value = base[i] + distance * slope[i];
            const Lanes positive = value > 0 ? value : 0.0;  // NaN too gives 0
            const Lanes kept = positive < full ? positive : full;
            const auto truncated = (Words) __builtin_convertvector(kept, Ints);
            words[i / kPerWord<T>] |= truncated << (kBits * (i % kPerWord<T>));
        }
        store_parts<T, N, Whole>(words, out, std::make_index_sequence<kParts<T, N>>());
    }
};

}  // namespace segment_samples

// Whether four pixels of N samples of T fit the two words the kernel packs them in.
template <class T, int N>
constexpr bool segment_samples_fit = segment_samples::kWords<T, N> <= 2;

template <class T, int N>
using SegmentSamples = segment_samples::Kernel<T, N>;

}  // namespace velk::output

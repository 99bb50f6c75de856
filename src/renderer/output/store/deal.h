// Dealing interleaved pixels over planar buffers: each buffer takes a few consecutive samples of every pixel. The
// store stages a run in its temp line and deals it from there; this copies one buffer's share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "renderer/output/instruction_sets.h"

namespace velk::output {

// Samples [first, first + channels) of each of `pixels` pixels of `components` samples at `source`, packed one
// pixel after another at `to`. One pixel at a time: the form the fast one is held to.
template <class T>
void deal_samples_plain(T* to, const T* source, int32_t pixels, int components, int first, int channels) {
    for (int32_t i = 0; i < pixels; ++i) {
        std::memcpy(to + static_cast<ptrdiff_t>(i) * channels, source + static_cast<ptrdiff_t>(i) * components + first,
                    static_cast<size_t>(channels) * sizeof(T));
    }
}

// The first `Channels` samples of pixels `From` samples apart, packed `Channels` to a pixel at `to`. With both
// counts constants the compiler reads whole vectors of pixels and shuffles the samples out of them, and the wider
// the vectors, the fewer the shuffles. A run_widest kernel.
template <class T, int Channels, int From>
struct StridedSamples {
    [[gnu::always_inline]] static void run(T* to, const T* from, int32_t pixels) {
        for (int32_t i = 0; i < pixels; ++i)
            for (int c = 0; c < Channels; ++c)
                to[static_cast<ptrdiff_t>(i) * Channels + c] = from[static_cast<ptrdiff_t>(i) * From + c];
    }
};

// One sample of each pixel, in the widest instruction set this processor runs.
template <class T>
void deal_one_sample(T* to, const T* source, int32_t pixels, int components, int first) {
    const T* from = source + first;
    switch (components) {
        case 2: run_widest<StridedSamples<T, 1, 2>>(to, from, pixels); return;
        case 3: run_widest<StridedSamples<T, 1, 3>>(to, from, pixels); return;
        case 4: run_widest<StridedSamples<T, 1, 4>>(to, from, pixels); return;
        case 5: run_widest<StridedSamples<T, 1, 5>>(to, from, pixels); return;
        default:
            for (int32_t i = 0; i < pixels; ++i) to[i] = from[static_cast<ptrdiff_t>(i) * components];
            return;
    }
}

// The same bytes as deal_samples_plain: a buffer that takes every sample is one copy, and one that takes a single
// sample of pixels of up to five samples is read a vector at a time.
template <class T>
void deal_samples(T* to, const T* source, int32_t pixels, int components, int first, int channels) {
    if (pixels <= 0) return;
    if (channels == components) {
        std::memcpy(to, source, static_cast<size_t>(pixels) * static_cast<size_t>(components) * sizeof(T));
        return;
    }
    if (channels == 1) {
        deal_one_sample(to, source, pixels, components, first);
        return;
    }
    deal_samples_plain(to, source, pixels, components, first, channels);
}

}  // namespace velk::output

// Where the pixels of the clamped-row run go: a store for each layout that the run can write a word at a time, one
// for any other, and the choice among them that serves every form of the run. Used by clamped_row.cpp and
// eight_pixels.cpp; it writes nothing but the run's own pixels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "renderer/output/bilinear/clamped_row.h"

namespace velk::output::bilinear::clamped {

// Where the pixels of a run go. Pixels that fill a word go out as one; three-byte pixels packed together go out as a
// word too, whose fourth byte the next pixel overwrites, so that the run's last pixel must go through RunStore.
template <size_t Colours, size_t N, size_t Step>
struct WordStore {
    static_assert(N == 3 || N == 4);
    uint8_t* at;
    uint32_t opacity_bits;  // the opacity in the fourth byte of a pixel of three colours and an opacity

    [[gnu::always_inline]] void put(uint32_t samples) {
        if constexpr (N == 4 && Colours == 3) samples = (samples & 0xFFFFFFu) | opacity_bits;
        std::memcpy(at, &samples, 4);
        at += Step;
    }
};

template <size_t Colours, size_t N>
struct RunStore {
    const Run<uint8_t>& run;
    int32_t i;
    uint8_t opacity;

    [[gnu::always_inline]] void put(uint32_t samples) {
        std::array<uint8_t, N> pixel{};
        for (size_t j = 0; j < Colours; ++j) pixel[j] = static_cast<uint8_t>(samples >> (8 * j));
        if constexpr (N > Colours) pixel[Colours] = opacity;
        run.put(i++, pixel);
    }
};

// Pixels of four colours and an opacity in the last of `Stride` bytes; any bytes between are left as they are.
template <size_t Stride>
struct OpacityLastStore {
    uint8_t* at;
    uint8_t opacity;

    [[gnu::always_inline]] void put(uint32_t samples) {
        std::memcpy(at, &samples, 4);
        at[Stride - 1] = opacity;
        at += Stride;
    }
};
using FiveByteStore = OpacityLastStore<5>;   // packed together
using EightByteStore = OpacityLastStore<8>;  // three bytes between the colours and the opacity
// Where the pixels of a run come from, a part of the run at a time: sampled from the image's rows, or blended down
// from the rows' kept blends along x. Each calls its form, which is not inlined, so that the choice of store made by
// write_run serves every form.
template <size_t Colours, class Form>
struct Sampled {
    const ClampedRow& row;
    double u, du;

    template <class Store>
    void pixels(int32_t count, Store store) {
        u = Form::template pixels<Colours>(row, u, du, count, store);
    }
};

// The run through the store that suits its layout. A form takes its store by value: a pixel written through a store
// that the caller holds might be that store's cursor, for all that the compiler knows, which would then go to memory
// and back after every pixel.
template <size_t Colours, size_t N, class Source>
void write_run(Source& source, int32_t count, uint8_t opacity, const Run<uint8_t>& run) {
    if (count <= 0) return;
    auto* out = reinterpret_cast<uint8_t*>(run.first);
    if constexpr (requires { source.packed(count, out); }) {
        if (packs_colours<Colours, N>(run)) {
            source.packed(count, out);
            return;
        }
    }
    if constexpr (N == 3) {
        if (run.step == 3) {
            WordStore<Colours, N, 3> words{out, 0};
            source.pixels(count - 1, words);
            RunStore<Colours, N> last{run, count - 1, opacity};
            source.pixels(1, last);
            return;
        }
    }
    if constexpr (N == 4) {
        if (run.step == 4 && (!run.opacity || (run.opacity_at == 3 && !run.zero_padding))) {
            WordStore<Colours, N, 4> words{out, static_cast<uint32_t>(opacity) << 24};
            source.pixels(count, words);
            return;
        }
    }
    if constexpr (N == 5) {
        if (run.step == 5 && (!run.opacity || (run.opacity_at == 4 && !run.zero_padding))) {
            FiveByteStore bytes{out, opacity};
            source.pixels(count, bytes);
            return;
        }
        if (run.step == 8 && run.opacity && run.opacity_at == 7 && !run.zero_padding) {
            EightByteStore bytes{out, opacity};
            source.pixels(count, bytes);
            return;
        }
    }
    RunStore<Colours, N> each{run, 0, opacity};
    source.pixels(count, each);
}

template <size_t Colours, size_t N, class Form>
void sample_row(const ClampedRow& row, double u, double du, int32_t count, uint8_t opacity, const Run<uint8_t>& run) {
    Sampled<Colours, Form> source{row, u, du};
    write_run<Colours, N>(source, count, opacity, run);
}
}  // namespace velk::output::bilinear::clamped

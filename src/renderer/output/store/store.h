// The one place where writers' pixels meet the host's buffers. A writer produces interleaved pixels through a Run;
// the store decides where they land: straight in buffer 0, in a compositing node's padded pixels, or in the render
// slot's temp line, from which commit() deals them over several buffers or hands them to a packer.
//
// A store is built on the stack for one call and allocates nothing. It reads the instance's ticket (packed depth,
// plane stride) and the slot's temp line, and writes only the buffers it is given.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "renderer/output/halftone/packer.h"
#include "renderer/output/store/deal.h"
#include "renderer/output/store/replicate.h"
#include "renderer/render_records.h"

namespace velk::output {

// The samples of one output pixel: colour channels, then the opacity when there is one.
struct Layout {
    int colours;
    bool opacity;

    constexpr int components() const { return colours + (opacity ? 1 : 0); }
};

constexpr int round_up4(int samples) {
    return (samples + 3) & ~3;
}

// Where pixel i of a run goes: `step` samples apart, the opacity at sample `opacity_at` of its pixel.
template <class T>
struct Run {
    std::byte* first;
    int step;
    int opacity_at;
    int colours;
    bool opacity;
    bool zero_padding;  // the samples between the colour and the opacity, or after the colour, are set to 0

    T* pixel(int i) const { return reinterpret_cast<T*>(first) + static_cast<ptrdiff_t>(i) * step; }

    // `samples` holds the colour channels, then the opacity when the layout has one.
    void put_samples(int i, const T* samples) const {
        std::byte* at = first + static_cast<size_t>(i) * static_cast<size_t>(step) * sizeof(T);
        // One sample at a time: the samples were just written one at a time, and a wider copy would wait for them.
        T* to = reinterpret_cast<T*>(at);
        for (int c = 0; c < colours; ++c) to[c] = samples[c];
        const int used = colours + (opacity ? 1 : 0);
        if (zero_padding && used < step) {
            const int gap = (opacity ? opacity_at : step) - colours;
            std::memset(at + static_cast<size_t>(colours) * sizeof(T), 0, static_cast<size_t>(gap) * sizeof(T));
        }
        if (opacity) std::memcpy(at + static_cast<size_t>(opacity_at) * sizeof(T), samples + colours, sizeof(T));
    }

    // The same for a layout whose sample count is known here, which lets the copies be plain stores. They are
    // stores of one sample each: a copy of the array would go through memory and read back samples that were
    // just written one at a time.
    template <size_t N>
    void put(int i, const std::array<T, N>& samples) const {
        if (opacity && (zero_padding || opacity_at != static_cast<int>(N) - 1)) {
            put_samples(i, samples.data());
            return;
        }
        T* at = pixel(i);
        for (size_t s = 0; s < N; ++s) at[s] = samples[s];
    }
};

// What screens a packed run: one attribute byte and one digireg byte a pixel, or one for all of them.
struct Screen {
    const uint8_t* tags;
    const uint8_t* digireg;
    bool one_tag;
    bool one_digireg;
    bool plain;
};

// Fills `count` pixels from `first` on with `pixel`, in a buffer of pixels with no samples between them: a pixel of
// one byte by one fill, a pixel of up to 8 bytes from the vectors of its period made in registers, and a wider one by
// one fill when all its bytes are one value, else by doubling copies of it.
template <class T, size_t N>
[[gnu::always_inline]] inline void fill_pixels(std::byte* first, const std::array<T, N>& pixel, size_t count) {
    constexpr size_t kUnit = N * sizeof(T);
    auto* bytes = reinterpret_cast<unsigned char*>(first);
    if constexpr (kUnit == 1) {
        std::memset(bytes, static_cast<unsigned char>(pixel[0]), count);
    } else if constexpr (kUnit <= 8 && std::endian::native == std::endian::little) {
        if (count == 0) return;
        uint64_t value = 0;
        for (size_t s = 0; s < N; ++s) value |= uint64_t{pixel[s]} << (8 * sizeof(T) * s);
        repeat_whole<kUnit>(bytes, value, kUnit * count);
    } else {
        unsigned char unit[kUnit];
        std::memcpy(unit, pixel.data(), kUnit);
        bool same = true;
        for (size_t i = 1; i < kUnit; ++i) same = same && unit[i] == unit[0];
        if (same) {
            std::memset(bytes, unit[0], kUnit * count);
            return;
        }
        std::memcpy(bytes, unit, kUnit);
        replicate(bytes, kUnit, kUnit * count);
    }
}

// The same fill for a pixel of `Unit` bytes given as its bytes.
template <size_t Unit>
void fill_unit_pixels(std::byte* first, const uint8_t* unit, size_t count) {
    std::array<uint8_t, Unit> pixel;
    std::memcpy(pixel.data(), unit, Unit);
    fill_pixels(first, pixel, count);
}

// Fills `count` pixels with the pixel `filled` of 1 to 8 bytes, as fill_pixels does with a pixel of that many bytes;
// nothing for any other size.
inline void fill_filled_pixels(std::byte* first, const SO_FilledPixel& filled, size_t count) {
    using Fill = void (*)(std::byte*, const uint8_t*, size_t);
    static constexpr auto kFills = []<size_t... Units>(std::index_sequence<Units...>) {
        return std::array<Fill, sizeof...(Units)>{&fill_unit_pixels<Units + 1>...};
    }
    (std::make_index_sequence<sizeof filled.bytes>{});
    if (filled.size >= 1 && filled.size <= kFills.size()) kFills[filled.size - 1](first, filled.bytes, count);
}

// Whether a run lands in buffer 0 alone, pixel after pixel, as the store's direct form without padding puts it.
inline bool lands_straight(const SO_OutBufs& out) {
    return !out.pad_to_four && (out.buffer_count <= 1 || !out.buffers[1].data) && out.buffers[0].data;
}

template <class T>
class Store {
public:
    Store(SO_RenderSlot& slot, const SO_OutBufs& out, Layout layout, int32_t x, int32_t count,
          const Screen* screen = nullptr, bool zero_padding = false)
        : slot_(slot), out_(out), layout_(layout), x_(x), count_(count > 0 ? count : 0), screen_(screen) {
        const int components = layout.components();
        run_ = Run<T>{nullptr, components, components - 1, layout.colours, layout.opacity, false};
        if (screen) {
            destination_ = Destination::packed;
        } else if (out.pad_to_four) {
            destination_ = Destination::direct;
            run_.step = round_up4(components);
            run_.opacity_at = run_.step - 1;
            run_.zero_padding = zero_padding;
        } else if (out.buffer_count <= 1 || !out.buffers[1].data) {
            destination_ = Destination::direct;
        } else {
            destination_ = Destination::dealt;
        }
        if (destination_ == Destination::direct) {
            run_.first = reinterpret_cast<std::byte*>(out.buffers[0].data);
        } else {
            const uint64_t needed = static_cast<uint64_t>(count_ > 0 ? count_ : 1) * components * sizeof(T);
            if (slot.temp_line && slot.temp_size >= needed) run_.first = reinterpret_cast<std::byte*>(slot.temp_line);
        }
    }

    // False when a staged run has no temp line to stage in; nothing may then be put.
    bool ok() const { return run_.first != nullptr; }
    // The pixels go through the temp line rather than straight to the buffers.
    bool staged() const { return destination_ != Destination::direct; }
    const Run<T>& run() const { return run_; }
    int32_t count() const { return count_; }

    // Fills the whole run with `value` in every sample, as putting it as pixel 0 and commit_constant() would, when
    // one fill can: the run lands straight in pixels with no samples between them and the value is one repeated
    // byte, as white and black are. False, with nothing written, otherwise.
    bool fill_with(T value) const {
        if (!ok() || destination_ != Destination::direct || count_ <= 0) return false;
        if (run_.step != layout_.components() || !one_repeated_byte(value)) return false;
        const size_t bytes = static_cast<size_t>(count_) * static_cast<size_t>(run_.step) * sizeof(T);
        fill_bytes(run_.first, static_cast<unsigned char>(value), bytes);
        return true;
    }

    // The same for the pixel `samples`, the layout's components, when all of them are one value: a pixel such as
    // black, or white with the white opacity.
    bool fill_with_pixel(const T* samples) const {
        if (!all_equal(samples, layout_.components())) return false;
        return fill_with(samples[0]);
    }

    // Fills the whole run with the pixel `samples`, as putting it as pixel 0 and commit_constant() would, when the
    // run lands straight in pixels of exactly these samples: where a pixel fits in a word, from the vectors of its
    // period made from the samples as they are, not read back from the buffer; otherwise by one fill where all of
    // them are one repeated byte. False, with nothing written, otherwise.
    template <size_t N>
    bool fill_with(const std::array<T, N>& samples) const {
        constexpr size_t kUnit = N * sizeof(T);
        if constexpr (kUnit > 8 || std::endian::native != std::endian::little) {
            return layout_.components() == static_cast<int>(N) && fill_with_pixel(samples.data());
        } else {
            if (!ok() || destination_ != Destination::direct || count_ <= 0) return false;
            if (run_.step != static_cast<int>(N) || layout_.components() != static_cast<int>(N)) return false;
            fill_pixels(run_.first, samples, static_cast<size_t>(count_));
            return true;
        }
    }

    // Every pixel of the run was put.
    void commit() const { finish(false); }
    // Only pixel 0 was put; it stands for the whole run.
    void commit_constant() const { finish(true); }

private:
    enum class Destination { direct, dealt, packed };

    static bool all_equal(const T* samples, int count) {
        for (int i = 1; i < count; ++i)
            if (samples[i] != samples[0]) return false;
        return true;
    }

    static bool one_repeated_byte(T value) {
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        for (size_t i = 1; i < sizeof(T); ++i)
            if (bytes[i] != bytes[0]) return false;
        return true;
    }

    void finish(bool constant) const {
        if (!ok()) return;
        switch (destination_) {
            case Destination::direct:
                if (constant && count_ > 1) {
                    const size_t unit = static_cast<size_t>(run_.step) * sizeof(T);
                    replicate(run_.first, unit, unit * static_cast<size_t>(count_));
                }
                return;
            case Destination::dealt: deal(constant); return;
            case Destination::packed:
                pack<T>(slot_.instance, reinterpret_cast<const T*>(run_.first), count_, out_, screen_->tags,
                        screen_->digireg, x_, layout_.components(), constant, screen_->one_tag, screen_->one_digireg,
                        screen_->plain);
                return;
        }
    }

    // The colour channels in order over the buffers, each buffer taking as many as it stores.
    void deal(bool constant) const {
        const int components = layout_.components();
        const T* source = reinterpret_cast<const T*>(run_.first);
        int sample = 0;
        for (int32_t b = 0; b < out_.buffer_count && sample < components; ++b) {
            const SO_OutBufDesc& buffer = out_.buffers[b];
            int channels = buffer.channels;
            if (channels > components - sample) channels = components - sample;
            if (channels <= 0) continue;
            const int first_sample = sample;
            sample += channels;
            if (!buffer.data) continue;
            T* to = reinterpret_cast<T*>(buffer.data);
            const int32_t pixels = constant ? (count_ > 0 ? 1 : 0) : count_;
            deal_samples(to, source, pixels, components, first_sample, channels);
            if (constant) {
                const size_t unit = static_cast<size_t>(channels) * sizeof(T);
                replicate(reinterpret_cast<std::byte*>(to), unit, unit * static_cast<size_t>(count_));
            }
        }
    }

    SO_RenderSlot& slot_;
    const SO_OutBufs& out_;
    Layout layout_;
    int32_t x_;
    int32_t count_;
    const Screen* screen_;
    Destination destination_;
    Run<T> run_{};
};

}  // namespace velk::output

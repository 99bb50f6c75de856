// The weighted mix of the blend and raster-operation kernels: one loop that composites a span of source pixels
// over a span of backdrop pixels with an operator, honouring both opacities in full.
//
// Where both inputs are present the result is (R d + S (as - d) + B (ab - d)) / ar with d = as ab and the terms of
// dropped regions left out; a pixel with one opacity 0 is the other input copied whole, or cleared, by the kept
// regions. With neither region kept the result is R itself at opacity d. The operator, the arithmetic and the
// channel count are compile-time choices; the kept regions, the input steps and the complement are run-time ones,
// settled once per span.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace velk::compositing {

// One input of a span: its first sample and the samples to step per pixel, 0 for a constant run.
template <class Sample>
struct Run {
    const Sample* first;
    uint32_t step;
};

// What a kernel span needs beyond its inputs.
template <class Sample>
struct MixShape {
    uint32_t samples;    // per pixel, the opacity last
    uint32_t channels;   // colour channels mixed, from the first sample
    bool keep_source;    // the source-only region
    bool keep_backdrop;  // the backdrop-only region
    Sample complement;   // XORed into colour before the operator and after the mix: max for two-unit pixels
};

// The kept regions as a kernel's compile-time argument, or as its shape says.
inline constexpr int kKeepSource = 1;
inline constexpr int kKeepBackdrop = 2;
inline constexpr int kKeptFromShape = -1;

// A pixel's bytes as whole words, to be compared and copied without a call.
template <size_t Bytes>
struct PixelBits {
    using Word = std::conditional_t<Bytes == 4, uint32_t, uint64_t>;
    static constexpr size_t kWords = Bytes / sizeof(Word);
    static_assert(kWords * sizeof(Word) == Bytes);
    Word words[kWords] = {};

    static PixelBits of(const void* pixel) {
        PixelBits bits;
        std::memcpy(bits.words, pixel, Bytes);
        return bits;
    }
    void store(void* pixel) const { std::memcpy(pixel, words, Bytes); }
    bool operator==(const PixelBits& other) const {
        for (size_t k = 0; k < kWords; ++k)
            if (words[k] != other.words[k]) return false;
        return true;
    }
};

// Channels: 3 for one-unit pixels, 4 for two units, 0 for what the shape says (five colour channels or more).
// `Op` gives the operator result R(b, s) of one channel; without an overlap term (Op::kOverlap false) the overlap
// contributes only what the kept regions leave uncovered. `Kept` fixes the kept regions, which the shape then
// repeats.
template <class Math, int Channels, class Op, int Kept = kKeptFromShape>
[[gnu::noinline]] void kernel_mix(int32_t count, Run<typename Math::Sample> source, Run<typename Math::Sample> backdrop,
                                  typename Math::Sample* result, const MixShape<typename Math::Sample>& shape, Op op) {
    using Sample = typename Math::Sample;
    constexpr uint32_t kMax = Math::kMax;
    const uint32_t samples = Channels == 3 ? 4 : Channels == 4 ? 8 : shape.samples;
    const uint32_t channels = Channels != 0 ? static_cast<uint32_t>(Channels) : shape.channels;
    const uint32_t alpha = samples - 1;
    const bool keep_s = Kept == kKeptFromShape ? shape.keep_source : (Kept & kKeepSource) != 0;
    const bool keep_b = Kept == kKeptFromShape ? shape.keep_backdrop : (Kept & kKeepBackdrop) != 0;
    const uint32_t flip = shape.complement;

    const auto mix = [&](const Sample* s, const Sample* b, Sample* r) {
        const uint32_t as = s[alpha];
        const uint32_t ab = b[alpha];
        if (as == 0 || ab == 0) {
            const Sample* whole = nullptr;
            if (as != 0 && keep_s) whole = s;
            if (as == 0 && ab != 0 && keep_b) whole = b;
            if (whole != nullptr) {
                std::memmove(r, whole, samples * sizeof(Sample));
            } else {
                std::memset(r, 0, samples * sizeof(Sample));
            }
            return;
        }
        const uint32_t d = Math::mul(as, ab);
        const uint32_t ws = as - d;
        const uint32_t wb = ab - d;
        const uint32_t overlap = Op::kOverlap ? d : 0;
        const uint32_t ar = overlap + (keep_s ? ws : 0) + (keep_b ? wb : 0);
        const bool weighted = keep_s || keep_b;
        for (uint32_t k = 0; k < channels; ++k) {
            const uint32_t cs = s[k] ^ flip;
            const uint32_t cb = b[k] ^ flip;
            uint32_t v = Op::kOverlap ? op(cb, cs) : 0;
            if (weighted) {
                if (Op::kOverlap && d != kMax) v = Math::mul(v, d);
                if (keep_s && ws != 0) v += Math::mul(cs, ws);
                if (keep_b && wb != 0) v += Math::mul(cb, wb);
                if (ar != kMax) v = Math::div(ar, v);
            }
            r[k] = static_cast<Sample>(v ^ flip);
        }
        r[alpha] = static_cast<Sample>(ar);
    };

    const Sample* s = source.first;
    const Sample* b = backdrop.first;
    if constexpr (Channels == 0) {
        for (int32_t i = 0; i < count; ++i, s += source.step, b += backdrop.step, result += samples) mix(s, b, result);
    } else {
        // A pixel whose source and backdrop repeat the pixel's before has its result: flat colour under a mask, and
        // a ramp or an image at device resolution, repeat most of their pixels. The inputs are kept as values, since
        // the result may be written over either of them.
        using Pixel = PixelBits<(Channels == 3 ? 4 : 8) * sizeof(Sample)>;
        Pixel last_s, last_b, last_r;
        for (int32_t i = 0; i < count; ++i, s += source.step, b += backdrop.step, result += samples) {
            const Pixel now_s = Pixel::of(s), now_b = Pixel::of(b);
            if (i > 0 && now_s == last_s && now_b == last_b) {
                last_r.store(result);
                continue;
            }
            last_s = now_s;
            last_b = now_b;
            mix(s, b, result);
            last_r = Pixel::of(result);
        }
    }
}

}  // namespace velk::compositing

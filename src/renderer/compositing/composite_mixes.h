// The finishing passes of the composite routines, in place on the operator result R that the operator pass left in
// the result node: the engine's full mix, the limited (dithered) mix, the raster operations' normal and
// outside-only mixes, forced full opacity and the special opacity rules.
#pragma once

#include <cstring>

#include "renderer/compositing/channel_math.h"
#include "renderer/compositing/dither_cells.h"
#include "renderer/compositing/operator_passes.h"
#include "renderer/compositing/result_opacity.h"

namespace velk::compositing {

// Which outside regions a mix keeps.
struct Kept {
    bool source, backdrop;
};

// The engine's full mix: colour (S g + R e + P h) / a with e = as ab, g = as (1 - ab) and h = ap (1 - as), the
// last two only where kept, every product truncated at 16 bits. No pixel is copied or cleared first.
template <class Math>
void engine_full_mix(const Io<Math>& io, Kept kept) {
    using Sample = typename Math::Sample;
    constexpr uint32_t kMax = Math::kMax;
    const Sample* s = io.s;
    const Sample* b = io.b;
    const Sample* p = io.p;
    Sample* r = io.r;
    for (int32_t i = 0; i < io.pixels; ++i, s += io.s_step, b += io.b_step, p += io.p_step, r += io.r_step) {
        const uint32_t as = s[io.alpha], ab = b[io.alpha], ap = p[io.alpha];
        const uint32_t e = Math::mul(as, ab);
        const uint32_t g = kept.source ? Math::mul(as, kMax - ab) : 0;
        const uint32_t h = kept.backdrop ? Math::mul(ap, kMax - as) : 0;
        const uint32_t a = e + g + h;
        for (uint32_t k = 0; k < io.channels; ++k) {
            const uint32_t v = Math::mul(s[k], g) + Math::mul(r[k], e) + Math::mul(p[k], h);
            r[k] = static_cast<Sample>(Math::div(a, v));
        }
        r[io.alpha] = static_cast<Sample>(a);
    }
}

// The limited mix: exact where at most two inputs contribute, and otherwise either the operator's side made
// opaque or the previous result unchanged, by the threshold cell against the source opacity. Subtractive blends
// mix complemented colour (`flip` is then max); a pixel that keeps the previous result keeps it as stored.
template <class Math>
void dithered_mix(const Io<Math>& io, int32_t line, int32_t x, uint32_t flip) {
    using Sample = typename Math::Sample;
    constexpr uint32_t kMax = Math::kMax;
    const Sample* s = io.s;
    const Sample* b = io.b;
    const Sample* p = io.p;
    Sample* r = io.r;
    for (int32_t i = 0; i < io.pixels; ++i, s += io.s_step, b += io.b_step, p += io.p_step, r += io.r_step) {
        const uint32_t as = s[io.alpha], ab = b[io.alpha], ap = p[io.alpha];
        const uint32_t w1 = Math::mul(as, ab), w2 = Math::mul(as, kMax - ab), w3 = Math::mul(ap, kMax - as);
        const uint32_t column = static_cast<uint32_t>(x + i);
        bool passed;
        if constexpr (Math::kSixteen) {
            passed = 16u * SO_limited_op_dither_cell_12x64[(line & 63) * 64 + (column & 63)] < as;
        } else {
            passed = SO_limited_op_dither_cell_8x32[(line & 31) * 32 + (column & 31)] < as;
        }
        // The operator's side, divided by the source opacity itself.
        auto source_side = [&](uint32_t sv, uint32_t rv) {
            if (w1 == 0) return sv;
            if (w2 == 0) return rv;
            return Math::div(as, Math::mul(sv, w2) + Math::mul(rv, w1));
        };
        uint32_t opacity;
        if (ab == kMax || ab == 0) {
            const uint32_t w = ab == kMax ? w1 : w2;
            opacity = as + w3;
            for (uint32_t k = 0; k < io.channels; ++k) {
                const uint32_t mine = (ab == kMax ? r[k] : s[k]) ^ flip;
                const uint32_t mixed =
                    w3 == 0 ? mine : Math::div(w3 + w, Math::mul(p[k] ^ flip, w3) + Math::mul(mine, w));
                r[k] = static_cast<Sample>(mixed ^ flip);
            }
        } else if (w3 == 0 || passed) {
            opacity = w3 == 0 ? as : kMax;
            for (uint32_t k = 0; k < io.channels; ++k) {
                r[k] = static_cast<Sample>(source_side(s[k] ^ flip, r[k] ^ flip) ^ flip);
            }
        } else {
            opacity = ap;
            for (uint32_t k = 0; k < io.channels; ++k) r[k] = p[k];
        }
        r[io.alpha] = static_cast<Sample>(opacity);
    }
}

template <class Math>
void force_full_opacity(const Io<Math>& io) {
    for (int32_t i = 0; i < io.pixels; ++i)
        io.r[i * io.r_step + io.alpha] = static_cast<typename Math::Sample>(Math::kMax);
}

// Only the outside regions: colour (S ws + P wd) / (ws + wd), where the previous result's opacity gives both
// weights. No pixel is copied or cleared first.
template <class Math>
void no_overlap_mix(const Io<Math>& io, Kept kept) {
    using Sample = typename Math::Sample;
    constexpr uint32_t kMax = Math::kMax;
    const Sample* s = io.s;
    const Sample* p = io.p;
    Sample* r = io.r;
    for (int32_t i = 0; i < io.pixels; ++i, s += io.s_step, p += io.p_step, r += io.r_step) {
        const uint32_t as = s[io.alpha], ab = p[io.alpha];
        const uint32_t ws = kept.source ? Math::mul(as, kMax - ab) : 0;
        const uint32_t wd = kept.backdrop ? Math::mul(ab, kMax - as) : 0;
        const uint32_t sum = ws + wd;
        std::memset(r, 0, io.samples * sizeof(Sample));
        for (uint32_t k = 0; k < io.channels; ++k) {
            uint32_t v = Math::mul(s[k], ws) + Math::mul(p[k], wd);
            if (sum != kMax) v = Math::div(sum, v);
            r[k] = static_cast<Sample>(v);
        }
        r[io.alpha] = static_cast<Sample>(sum);
    }
}

// The normal rule of the raster operations over the previous result, pixel by pixel.
template <class Math>
void raster_full_mix(const Io<Math>& io, Kept kept) {
    const int32_t words = static_cast<int32_t>(io.samples * sizeof(typename Math::Sample) / 4);
    for (int32_t i = 0; i < io.pixels; ++i) {
        const auto* s = io.s + i * io.s_step;
        const auto* p = io.p + i * io.p_step;
        auto* r = io.r + i * io.r_step;
        if constexpr (Math::kSixteen) {
            process_opacity_normal_16_with_sropd(words, static_cast<int32_t>(io.channels), kept.source, kept.backdrop,
                                                 s, p, r);
        } else {
            process_opacity_normal_8_with_sropd(words, static_cast<int32_t>(io.channels), kept.source, kept.backdrop, s,
                                                p, r);
        }
    }
}

template <class Math, bool Subtractive>
void special_opacity(const Io<Math>& io, uint32_t mode) {
    const int32_t words = static_cast<int32_t>(io.samples * sizeof(typename Math::Sample) / 4);
    const int32_t channels = static_cast<int32_t>(io.channels);
    for (int32_t i = 0; i < io.pixels; ++i) {
        const auto* s = io.s + i * io.s_step;
        const auto* b = io.b + i * io.b_step;
        auto* r = io.r + i * io.r_step;
        if constexpr (Math::kSixteen && Subtractive) {
            process_opacity_special_subtractive_16(words, channels, mode, s, b, r);
        } else if constexpr (Math::kSixteen) {
            process_opacity_special_additive_16(words, channels, mode, s, b, r);
        } else if constexpr (Subtractive) {
            process_opacity_special_subtractive_8(words, channels, mode, s, b, r);
        } else {
            process_opacity_special_additive_8(words, channels, mode, s, b, r);
        }
    }
}

}  // namespace velk::compositing

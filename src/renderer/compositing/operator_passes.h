// The operator passes of the composite routines: the level's operator result R, written into the result node's
// colour channels pixel by pixel, for each class. A finishing pass then mixes it in place (composite_mixes.h).
#pragma once

#include <cstring>
#include <utility>

#include "renderer/compositing/arithmetic_ops.h"
#include "renderer/compositing/blend_functions.h"
#include "renderer/compositing/composite_routines.h"
#include "renderer/compositing/nonseparable.h"
#include "renderer/compositing/raster_ops.h"
#include "renderer/render_records.h"
#include "revorav/support/numeric.h"

namespace velk::compositing {

// The span's inputs and output as samples, each input stepping 0 when it is a constant run.
template <class Math>
struct Io {
    using Sample = typename Math::Sample;
    const Sample* s;
    const Sample* b;
    const Sample* p;
    Sample* r;
    // Steps count samples, not bytes; raster_pass multiplies them by the sample size because it
    // walks byte pointers.
    uint32_t s_step, b_step, p_step, r_step;
    uint32_t samples, channels, alpha;
    int32_t pixels;
};

// The pixel layout is read from the source alone, so the other nodes must share its bytes per
// pixel. Four colour channels plus opacity at 16 bits take 16 bytes: samples is 8, channels 4 and
// alpha 7, the last sample of the pixel. The result is filled by position, so the order of Io's
// fields matters.
template <class Math>
inline Io<Math> make_io(const SO_CompositeBufs* source, const SO_CompositeBufs* reference,
                        const SO_CompositeBufs* previous, SO_CompositeBufs* result, int32_t pixels,
                        bool result_constant) {
    using Sample = typename Math::Sample;
    const uint32_t samples = source->bytes_per_pixel / sizeof(Sample);
    auto step = [&](const SO_CompositeBufs* node) { return node->constant_run ? 0 : samples; };
    return {reinterpret_cast<const Sample*>(source->pixels()),
            reinterpret_cast<const Sample*>(reference->pixels()),
            reinterpret_cast<const Sample*>(previous->pixels()),
            reinterpret_cast<Sample*>(result->pixels()),
            step(source),
            step(reference),
            step(previous),
            result_constant ? 0 : samples,
            samples,
            source->colour_channels,
            samples - 1,
            pixels};
}

// Bitwise operators need no channel boundaries, so the pass works on 32-bit words at either depth.
// An opacity or padding sample that shares a word with colour goes through the operator too, and
// bytes past colour_words keep their old content, unlike in channel_pass.
template <class Math>
void raster_pass(const Io<Math>& io, uint32_t op, uint32_t colour_words) {
    // With either flag set the operator is built from the low byte alone; otherwise it receives op
    // whole.
    const bool copy = (op & (SOCO_OP_NO_SROPD | SOCO_OP_FORCE_OPAQUE)) != 0;
    const uint32_t code = op & 0xFF;
    const Rop2<uint32_t> rop(copy ? code : op);
    const uint8_t* s = reinterpret_cast<const uint8_t*>(io.s);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(io.b);
    uint8_t* r = reinterpret_cast<uint8_t*>(io.r);
    const uint32_t unit = sizeof(typename Math::Sample);
    for (int32_t i = 0; i < io.pixels; ++i, s += io.s_step * unit, b += io.b_step * unit, r += io.r_step * unit) {
        for (uint32_t w = 0; w < colour_words; ++w) {
            const uint32_t pen = revorav::load<uint32_t>(s + 4 * w);
            const uint32_t dest = revorav::load<uint32_t>(b + 4 * w);
            revorav::store(r + 4 * w, rop(pen, dest));
        }
    }
}

// Calls per_channel with the backdrop first and the source second, both complemented for
// subtractive colour, and complements the answer back. With a kMax of 255, a stored 55 goes in as
// 200 and an answer of 100 is stored as 155.
template <class Math, class PerChannel>
void channel_pass(const Io<Math>& io, bool subtractive, PerChannel per_channel) {
    using Sample = typename Math::Sample;
    const uint32_t flip = subtractive ? Math::kMax : 0;
    const Sample* s = io.s;
    const Sample* b = io.b;
    Sample* r = io.r;
    for (int32_t i = 0; i < io.pixels; ++i, s += io.s_step, b += io.b_step, r += io.r_step) {
        // Clearing the whole pixel leaves opacity and padding at 0. It happens before s and b are
        // read, so the result must not overlap either input.
        std::memset(r, 0, io.samples * sizeof(Sample));
        for (uint32_t k = 0; k < io.channels; ++k) {
            r[k] = static_cast<Sample>(per_channel(b[k] ^ flip, s[k] ^ flip) ^ flip);
        }
    }
}

template <class Math>
void separable_pass(const Io<Math>& io, uint32_t mode, bool subtractive) {
    // The blend function is passed as a type, so the mode is chosen once a span and each function
    // gets its own loop. A mode outside the switch leaves the result untouched.
    auto run = [&](auto function) {
        using Function = decltype(function);
        channel_pass(io, subtractive, [](uint32_t b, uint32_t s) { return Function::template blend<Math>(b, s); });
    };
    switch (mode) {
        case kLighten: return run(Lighten{});
        case kDarken: return run(Darken{});
        case kMultiply: return run(Multiply{});
        case kScreen: return run(Screen{});
        case kDifference: return run(Difference{});
        case kOverlay: return run(Overlay{});
        case kColorDodge: return run(ColorDodge{});
        case kColorBurn: return run(ColorBurn{});
        case kSoftLight: return run(SoftLightTruncated{});
        case kHardLight: return run(HardLight{});
        case kExclusion: return run(Exclusion{});
        default: return;
    }
}

template <class Math, uint32_t Op>
void arithmetic_pass_for(const Io<Math>& io) {
    // arithmetic_value takes the source before the backdrop, the reverse of channel_pass's order;
    // swapping them would change any operator that is not symmetric, such as a subtraction.
    channel_pass(io, false, [](uint32_t b, uint32_t s) { return arithmetic_value<Math>(Op, s, b); });
}

// Turns the run-time op into a template constant by comparing it with each value of the sequence.
// For op 2 only arithmetic_pass_for<Math, 2> runs; a value outside the sequence matches nothing
// and writes nothing.
template <class Math, uint32_t... Op>
void arithmetic_pass(const Io<Math>& io, uint32_t op, std::integer_sequence<uint32_t, Op...>) {
    ((op == Op ? arithmetic_pass_for<Math, Op>(io) : void()), ...);
}

template <class Math>
void nonseparable_pass(const Io<Math>& io, uint32_t mode, bool subtractive) {
    using Sample = typename Math::Sample;
    const Sample* s = io.s;
    const Sample* b = io.b;
    Sample* r = io.r;
    for (int32_t i = 0; i < io.pixels; ++i, s += io.s_step, b += io.b_step, r += io.r_step) {
        // nonseparable_blend writes at most the first four samples, so the rest are cleared here.
        // For grey it writes sample 0 alone, and samples 1 to 3 keep what the result node held.
        // Each pixel must have at least four samples, as the blend reads four from both inputs.
        if (io.samples > 4) std::memset(r + 4, 0, (io.samples - 4) * sizeof(Sample));
        nonseparable_blend<Sample>(mode, subtractive, io.channels, s, b, r);
    }
}

// Only the separable and non-separable classes receive the subtractive flag; raster and arithmetic
// operators work on the samples as stored.
template <class Math>
inline void operator_pass(RoutineClass routine_class, bool wide, const Io<Math>& io, uint32_t op, bool subtractive) {
    switch (routine_class) {
        case RoutineClass::raster: {
            const uint32_t per_word = 4 / sizeof(typename Math::Sample);
            // A wide pixel takes as many words as its colour needs, rounded up: six channels make
            // two words at 8 bits and three at 16. Otherwise the words cover exactly four samples,
            // one word at 8 bits and two at 16.
            const uint32_t words = wide ? (io.channels + per_word - 1) / per_word : 4 / per_word;
            return raster_pass(io, op, words);
        }
        case RoutineClass::separable: return separable_pass(io, op, subtractive);
        case RoutineClass::nonseparable: return nonseparable_pass(io, op, subtractive);
        case RoutineClass::arithmetic:
            return arithmetic_pass(io, op, std::make_integer_sequence<uint32_t, kArithmeticOpCount>{});
    }
}

}  // namespace velk::compositing

// The stack writers: one template over the layouts of the output, the model of the stack and the fold, from which
// the table that SOUT_init chooses from is generated.
#pragma once

#include "renderer/output/output.h"
#include "renderer/output/store/colour_rules.h"

namespace velk::output {

enum class StackKind { alpha, l, la, rgb, rgba, d, cmyk, cmyka, nch_add, nch_add_op, nch_sub, nch_sub_op };

// What a subtractive or additive stack pixel reads as: grey or K for one colour channel, else RGB or CMYK.
template <class T>
Colour read_stack_pixel(const T* pixel, const SO_CompositeBufs& node, bool subtractive) {
    Colour colour{};
    const int last = node.bytes_per_pixel / static_cast<int>(sizeof(T)) - 1;
    colour.a = node.has_opacity() ? pixel[last] : kFull<T>;
    if (node.colour_channels == 1) {
        colour.reading = subtractive ? Reading::k : Reading::grey;
        colour.v[0] = pixel[0];
    } else {
        colour.reading = subtractive ? Reading::cmyk : Reading::rgb;
        for (int i = 0; i < (subtractive ? 4 : 3); ++i) colour.v[i] = pixel[i];
    }
    return colour;
}

}  // namespace velk::output

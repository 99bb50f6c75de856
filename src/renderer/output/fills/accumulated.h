// Values that the blend writers accumulate along a run, a step added from pixel to pixel, produced for a block of
// pixels a vector at a time with the very sums of the pixel-by-pixel chain.
#pragma once

#include <cstring>

namespace velk::output {

// C values of each of n pixels: chain c starts at values[c], gets steps[c] added after each pixel and is left in
// values[c] for the pixel after the n. A vector holds four pixels in turn, and adding the step to it four times moves
// each lane on by four pixels through the very sums of the plain chain; the chains go side by side, as each addition
// waits only on its own chain.
template <int C>
struct Accumulated {
    using Lanes = double __attribute__((vector_size(32)));
    static constexpr int kLanes = 4;
    static_assert(sizeof(Lanes) == kLanes * sizeof(double));

    [[gnu::always_inline]] static void run(double* values, const double* steps, double* const* out, int n) {
        // Copies, which the stores into the rows cannot be taken to change, so that the chains stay in registers.
        Lanes lanes[C], step[C];
        double* rows[C];
        for (int c = 0; c < C; ++c) {
            const double first = values[c], second = first + steps[c], third = second + steps[c];
            lanes[c] = Lanes{first, second, third, third + steps[c]};
            step[c] = Lanes{} + steps[c];
            rows[c] = out[c];
        }
        int k = 0;
        for (; k + kLanes <= n; k += kLanes) {
            for (int c = 0; c < C; ++c) {
                Lanes chain = lanes[c];
                std::memcpy(rows[c] + k, &chain, sizeof chain);
                for (int s = 0; s < kLanes; ++s) chain += step[c];
                lanes[c] = chain;
            }
        }
        for (int c = 0; c < C; ++c) {
            double value = lanes[c][0];
            for (int j = k; j < n; ++j) {
                rows[c][j] = value;
                value += steps[c];
            }
            values[c] = value;
        }
    }
};

}  // namespace velk::output

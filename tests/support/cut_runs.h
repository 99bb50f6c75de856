// A run of pixels written in pieces, as the span loop writes it when objects drawn over it cut it: for the tests that
// hold a writer's pieces to its whole run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace test {

// `run(x, n)` writes n pixels from column x and returns their samples; the run of `count` pixels from `x` is cut at
// up to five random places and its pieces' samples are laid end to end.
template <class Sample, class Run>
std::vector<Sample> run_in_pieces(std::mt19937& random, int32_t x, int32_t count, Run&& run) {
    std::vector<int32_t> cuts{0, count};
    for (int c = static_cast<int>(random() % 6); c > 0; --c) cuts.push_back(static_cast<int32_t>(random() % count));
    std::sort(cuts.begin(), cuts.end());
    std::vector<Sample> pieces;
    for (size_t c = 1; c < cuts.size(); ++c) {
        if (cuts[c] == cuts[c - 1]) continue;
        const std::vector<Sample> piece = run(x + cuts[c - 1], cuts[c] - cuts[c - 1]);
        pieces.insert(pieces.end(), piece.begin(), piece.end());
    }
    return pieces;
}

}  // namespace test

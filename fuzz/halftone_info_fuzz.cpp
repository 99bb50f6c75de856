// The host's halftone description made into a matrix: the first bytes give the plane count, the bit depth, the
// output depth and each plane's size, the rest are the thresholds, repeated as far as the sizes need. The matrix is
// then screened with, cloned and released.
#include <vym_velk/halftone.h>

#include <vector>

#include "fuzz_allocator.h"
#include "screen_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 + 2 * SO_DITHER_MAX_PLANES) return 0;
    SO_HalftoneInfo info{};
    info.plane_count = data[0] % (SO_DITHER_MAX_PLANES + 2);  // 0 and 5 are refused
    info.bit_depth = data[1] % 18;                            // 0 and 17 are refused
    info.output_bits = data[2] % 6;                           // 0, 3 and 5 are refused
    const uint32_t per_cell = info.output_bits < 5 ? (1u << info.output_bits) - 1 : 1;
    const size_t unit = info.bit_depth <= 8 ? 1 : 2;
    const uint8_t* values = data + 3 + 2 * SO_DITHER_MAX_PLANES;
    const size_t value_bytes = size - 3 - 2 * SO_DITHER_MAX_PLANES;

    SO_HalftonePlane planes[SO_DITHER_MAX_PLANES]{};
    std::vector<uint8_t> thresholds[SO_DITHER_MAX_PLANES];
    for (uint32_t p = 0; p < SO_DITHER_MAX_PLANES; ++p) {
        // Mostly small, sometimes a zero side, which must be refused.
        planes[p].width = data[3 + 2 * p] % 97;
        planes[p].height = data[4 + 2 * p] % 31;
        thresholds[p].resize(size_t{planes[p].width} * planes[p].height * per_cell * unit);
        for (size_t i = 0; i < thresholds[p].size(); ++i)
            thresholds[p][i] = value_bytes ? values[(i + p) % value_bytes] : uint8_t(i);
        planes[p].thresholds = thresholds[p].empty() ? nullptr : thresholds[p].data();
    }
    info.planes = planes;

    fuzz::Allocator allocator;
    SO_DitherMatrix* matrix = nullptr;
    if (!SO_convert_halftone_info_to_dither_matrix(&allocator, &info, data[0], &matrix)) {
        if (matrix) __builtin_trap();
        return 0;
    }
    fuzz::walk_every_cell(*matrix);
    SO_DitherMatrix* clone = SO_clone_dither_matrix(&allocator, matrix, 7);
    if (clone) {
        fuzz::walk_every_cell(*clone);
        SO_free_dither_matrix(&allocator, clone);
    }
    SO_free_dither_matrix(&allocator, matrix);
    return 0;
}

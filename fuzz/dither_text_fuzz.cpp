// Dither-matrix text: the first byte picks the output depth and the plane count asked for, the rest is the file. The
// allocator grants any size: what a few bytes of text make the reader take is the finding.
#include <vym_velk/halftone.h>

#include <cstdio>

#include "fuzz_allocator.h"
#include "renderer/output/halftone/dither_matrix.h"
#include "screen_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    constexpr int32_t kDepths[] = {1, 2, 4, 3};
    const int32_t output_bits = kDepths[data[0] & 3];
    const int32_t plane_count = (data[0] >> 2 & 7) + 1;
    // fmemopen refuses an empty buffer, and a text of no bytes says nothing more than one of a single newline.
    static char empty[] = "\n";
    char* text = size > 1 ? const_cast<char*>(reinterpret_cast<const char*>(data + 1)) : empty;
    FILE* stream = fmemopen(text, size > 1 ? size - 1 : 1, "r");
    if (!stream) return 0;
    fuzz::UncappedAllocator allocator;
    int32_t id = -1;
    SO_DitherMatrix* matrix = SO_read_dither_matrix(&allocator, stream, output_bits, plane_count, &id);
    if (matrix) {
        fuzz::walk_every_cell(*matrix);
        SO_free_dither_matrix(&allocator, matrix);
    }
    std::fclose(stream);
    return 0;
}

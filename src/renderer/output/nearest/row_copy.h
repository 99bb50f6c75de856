// The commonest nearest-sample run: an unrotated 8-bit RGB image into tightly packed 8-bit RGB, where each device
// pixel is the three bytes of its source pixel as they stand. The column steps in 32.32 fixed point as the walker's
// unchecked middle does, and every column it reaches lies inside the image.
#pragma once

#include <cstddef>
#include <cstdint>

#include "renderer/output/image_fetch/image_fetch.h"

namespace velk::output {

// Where a row copy reads: the source row, how far past its start the image's data may be read, and how far apart its
// pixels lie (three bytes or more).
struct RgbRow {
    const uint8_t* row;
    size_t readable;
    size_t pixel_bytes;
};

// Writes `count` pixels of three bytes at `out`: pixel k is column (X + k * DX) >> 32 of the row, with the
// instructions of `isa`. Nothing past the count's last pixel is written.
void copy_rgb_row_with(Isa isa, const RgbRow& source, int64_t X, int64_t DX, int32_t count, uint8_t* out);

// The same with the widest instructions this processor has.
inline void copy_rgb_row(const RgbRow& source, int64_t X, int64_t DX, int32_t count, uint8_t* out) {
    copy_rgb_row_with(widest_isa(), source, X, DX, count, out);
}

}  // namespace velk::output

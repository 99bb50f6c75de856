// The commonest nearest-sample run: an unrotated 8-bit RGB image into tightly packed 8-bit RGB, where each device
// pixel is the three bytes of its source pixel as they stand. The column steps in 32.32 fixed point as the walker's
// unchecked middle does, and every column it reaches lies inside the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velk::output {

// Writes `count` pixels of three bytes at `out`: pixel k is column (X + k * DX) >> 32 of `row`, whose pixels are
// `pixel_bytes` apart. With `byte_after` the byte after each source pixel may be read (a wider pixel, or a row that
// is not the image's last), and each pixel but the last moves as one word whose fourth byte the next pixel overwrites.
inline void copy_rgb_row(const uint8_t* row, int64_t X, int64_t DX, int32_t count, size_t pixel_bytes, bool byte_after,
                         uint8_t* out) {
    int32_t k = 0;
    if (byte_after) {
        for (; k + 1 < count; ++k, X += DX, out += 3) {
            uint32_t word;
            std::memcpy(&word, row + static_cast<size_t>(X >> 32) * pixel_bytes, 4);
            std::memcpy(out, &word, 4);
        }
    }
    for (; k < count; ++k, X += DX, out += 3) std::memcpy(out, row + static_cast<size_t>(X >> 32) * pixel_bytes, 3);
}

}  // namespace velk::output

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

// What a group of sixteen pixels of an enlarged run takes from its row with 256-bit vectors: the byte shuffles that
// lay out its three blocks, and the columns they read from. They depend on the run's positions and pixel size
// alone, so a run kept with them lays out any row at those positions without forming them again.
struct alignas(32) PlannedGroup {
    uint8_t index[32];
    uint8_t last_index[16];
    uint32_t c0, c5, c10, unused;
};
static_assert(sizeof(PlannedGroup) == 64);

// The groups that a plan of a run of `count` pixels holds.
constexpr int32_t planned_groups(int32_t count) {
    return count / 16;
}

// Plans the run's groups into `groups` (planned_groups of them); false where this processor has no 256-bit vectors
// or the step is beyond the shuffles' reach, and the run is then copied without a plan.
[[nodiscard]] bool plan_rgb_row(size_t pixel_bytes, int64_t X, int64_t DX, int32_t count, PlannedGroup* groups);

// Writes what copy_rgb_row writes, from the run's plan.
void copy_planned_rgb_row(const RgbRow& source, int64_t X, int64_t DX, int32_t count, const PlannedGroup* groups,
                          uint8_t* out);

}  // namespace velk::output

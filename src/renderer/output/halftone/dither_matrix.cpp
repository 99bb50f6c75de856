/*
 * Builds, copies and frees the threshold matrices used for halftone screening, and moves the row
 * cursors kept in their planes. A plane is one block of bytes, row after row of equal cells, with
 * pointers into that block for the current row. The converter checks its input, makes the planes
 * one by one, fills them with left-aligned values and folds their widths into a common period. The
 * cursors live in the plane itself, so matrices that share a plane also share its position.
 */
#include "renderer/output/halftone/dither_matrix.h"

#include <cstring>
#include <numeric>

namespace velk::output {

uint32_t threshold_bytes(uint32_t per_cell, uint32_t width, uint32_t height, uint32_t value_bytes) {
    const uint64_t cells = uint64_t{width} * height;
    const uint64_t unit = uint64_t{per_cell} * value_bytes;
    // Dividing tests the limit before the product is formed, since cells * unit could wrap even in
    // 64 bits. An empty plane gives 0 as well, so callers have a single failure value to check.
    if (cells == 0 || unit == 0 || cells > UINT32_MAX / unit) return 0;
    return static_cast<uint32_t>(cells * unit);
}

SO_DitherPlane* make_plane(GMM_Inst* allocator, uint32_t per_cell, uint32_t width, uint32_t height,
                           uint32_t value_bytes) {
    const uint32_t bytes = threshold_bytes(per_cell, width, height, value_bytes);
    if (bytes == 0) return nullptr;
    auto* thresholds = static_cast<uint8_t*>(GMM_calloc(allocator, bytes));
    if (!thresholds) return nullptr;
    SO_DitherPlane* plane = adopt_plane(allocator, per_cell, width, height, value_bytes, thresholds);
    // adopt_plane takes the thresholds over only when it succeeds; after a null they still have to
    // be freed here.
    if (!plane) GMM_free(allocator, thresholds);
    return plane;
}

SO_DitherPlane* adopt_plane(GMM_Inst* allocator, uint32_t per_cell, uint32_t width, uint32_t height,
                            uint32_t value_bytes, uint8_t* thresholds) {
    const uint32_t bytes = threshold_bytes(per_cell, width, height, value_bytes);
    if (bytes == 0) return nullptr;
    auto* plane = static_cast<SO_DitherPlane*>(GMM_calloc(allocator, sizeof(SO_DitherPlane)));
    if (!plane) return nullptr;
    plane->thresholds = thresholds;
    plane->thresholds_per_cell = per_cell;
    plane->width = width;
    plane->height = height;
    plane->cell_bytes = per_cell * value_bytes;
    plane->row_bytes = plane->cell_bytes * width;
    plane->end = plane->thresholds + bytes;
    plane->row_number = 0;
    plane->row_start = plane->thresholds;
    // This is the start of the row's last cell, not its end: with 3 one-byte thresholds a cell and
    // a width of 4, row_bytes is 12 and last_cell lies at offset 9.
    plane->last_cell = plane->thresholds + plane->row_bytes - plane->cell_bytes;
    plane->current_cell = plane->thresholds;
    return plane;
}

void release_plane(GMM_Inst* allocator, SO_DitherPlane* plane) {
    if (!plane) return;
    GMM_free(allocator, plane->thresholds);
    GMM_free(allocator, plane);
}

uint32_t period_with(uint32_t period, uint32_t width) {
    if (period == 0) return width;
    // Period 12 with width 8 gives 12 / 4 * 8 = 24. A result held at UINT32_MAX is a ceiling, not
    // a true common multiple, and it stays there for further nonzero widths.
    const uint64_t lcm = uint64_t{period} / std::gcd(period, width) * width;
    return lcm > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(lcm);
}

bool matrix_fits(const SO_DitherMatrix& matrix, uint32_t value_bytes, uint32_t output_bits, uint32_t samples) {
    if (matrix.value_bytes != value_bytes) return false;
    const uint32_t per_cell = (1u << output_bits) - 1;
    for (uint32_t p = 0; p < samples && p < SO_DITHER_MAX_PLANES; ++p) {
        const SO_DitherPlane* plane = matrix.planes[p];
        if (plane && plane->thresholds_per_cell != per_cell) return false;
    }
    return true;
}

void release_unfinished(GMM_Inst* allocator, SO_DitherMatrix* matrix, uint32_t made) {
    if (!matrix) return;
    for (uint32_t p = 0; p < made && p < SO_DITHER_MAX_PLANES; ++p) release_plane(allocator, matrix->planes[p]);
    GMM_free(allocator, matrix);
}

}  // namespace velk::output

using namespace velk::output;

void SOUT_dither_set_row(SO_DitherPlane* plane, uint32_t line, uint32_t shift) {
    const uint32_t row = line + shift;
    plane->row_number = row;
    plane->row_start = plane->thresholds + static_cast<size_t>(row % plane->height) * plane->row_bytes;
    plane->last_cell = plane->row_start + plane->row_bytes - plane->cell_bytes;
}

void SOUT_dither_plane_next_line(SO_DitherPlane* plane, uint32_t line) {
    if (plane->row_number + 1 == line && line != 0) {
        plane->row_start += plane->row_bytes;
        plane->last_cell += plane->row_bytes;
        if (plane->row_start >= plane->end) {
            plane->row_start = plane->thresholds;
            plane->last_cell = plane->thresholds + plane->row_bytes - plane->cell_bytes;
        }
    } else if (plane->row_number != line || line == 0) {
        SOUT_dither_set_row(plane, line, 0);
    }
    plane->row_number = line;
}

bool SO_convert_halftone_info_to_dither_matrix(GMM_Inst* allocator, const SO_HalftoneInfo* info, uint8_t id,
                                               SO_DitherMatrix** out) {
    if (!out) return false;
    *out = nullptr;
    if (!allocator || !info) return false;
    const uint32_t output_bits = info->output_bits;
    const uint32_t bit_depth = info->bit_depth;
    if ((output_bits != 1 && output_bits != 2 && output_bits != 4) || info->plane_count < 1 ||
        info->plane_count > SO_DITHER_MAX_PLANES || bit_depth < 1 || bit_depth > 16 || !info->planes) {
        return false;
    }
    auto* matrix = static_cast<SO_DitherMatrix*>(GMM_calloc(allocator, sizeof(SO_DitherMatrix)));
    if (!matrix) return false;
    matrix->id = id;
    matrix->plane_count = info->plane_count;
    matrix->value_bytes = bit_depth <= 8 ? 1 : 2;
    matrix->bit_depth = bit_depth;
    matrix->owns_planes = true;
    const uint32_t per_cell = (1u << output_bits) - 1;
    // Values move to the top of their storage unit, so that depths share one scale: 10-bit values
    // are stored in 2 bytes with a shift of 6, and 1023 becomes 65472.
    const uint32_t shift = 8 * matrix->value_bytes - bit_depth;
    for (uint32_t p = 0; p < matrix->plane_count; ++p) {
        const SO_HalftonePlane& source = info->planes[p];
        SO_DitherPlane* plane = make_plane(allocator, per_cell, source.width, source.height, matrix->value_bytes);
        // The plane at p is not in the matrix yet, so it is released by itself, and
        // release_unfinished then takes only the p planes before it.
        if (!plane || !source.thresholds) {
            release_plane(allocator, plane);
            release_unfinished(allocator, matrix, p);
            return false;
        }
        matrix->planes[p] = plane;
        matrix->period = p == 0 ? source.width : period_with(matrix->period, source.width);
        const size_t values = static_cast<size_t>(plane->end - plane->thresholds) / matrix->value_bytes;
        if (matrix->value_bytes == 1) {
            const auto* from = static_cast<const uint8_t*>(source.thresholds);
            for (size_t i = 0; i < values; ++i) plane->thresholds[i] = static_cast<uint8_t>(from[i] << shift);
        } else {
            const auto* from = static_cast<const uint8_t*>(source.thresholds);
            for (size_t i = 0; i < values; ++i) {
                uint16_t value;
                // Copying through memcpy lets the 16-bit values be read at any address, without
                // assuming that the source is aligned.
                std::memcpy(&value, from + 2 * i, 2);
                value = static_cast<uint16_t>(value << shift);
                std::memcpy(plane->thresholds + 2 * i, &value, 2);
            }
        }
    }
    // A single plane serves every slot, so any sample index finds thresholds. plane_count stays 1,
    // which is what keeps SO_free_dither_matrix from freeing that plane more than once.
    if (matrix->plane_count == 1) {
        for (auto& slot : matrix->planes) slot = matrix->planes[0];
    }
    *out = matrix;
    return true;
}

SO_DitherMatrix* SO_clone_dither_matrix(GMM_Inst* allocator, const SO_DitherMatrix* matrix, uint32_t id) {
    if (!allocator || !matrix) return nullptr;
    auto* clone = static_cast<SO_DitherMatrix*>(GMM_alloc(allocator, sizeof(SO_DitherMatrix)));
    if (!clone) return nullptr;
    *clone = *matrix;
    // The copied plane pointers still refer to the source's planes, so those must outlive the
    // clone, and moving a row through one matrix moves it for both. Clearing the two flags makes
    // freeing the clone release its record but not the planes.
    clone->id = id;
    clone->static_record = false;
    clone->owns_planes = false;
    return clone;
}

void SO_free_dither_matrix(GMM_Inst* allocator, SO_DitherMatrix* matrix) {
    // Without the allocator the matrix came from, nothing can be given back: it is left as it is.
    if (!allocator || !matrix) return;
    if (matrix->owns_planes) {
        for (uint32_t p = 0; p < matrix->plane_count && p < SO_DITHER_MAX_PLANES; ++p) {
            release_plane(allocator, matrix->planes[p]);
        }
    }
    if (!matrix->static_record) GMM_free(allocator, matrix);
}

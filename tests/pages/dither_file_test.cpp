// The clustered-dot screen that the host ships is a file the library can read, for every packed depth.
#include <vym_velk/halftone.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// One case of the suite: the bits per sample asked of the reader, and how many planes the matrix
// must come back with.
struct Shipped {
    int bits;
    int planes;
};

class ShippedScreen : public ::testing::TestWithParam<Shipped> {};

TEST_P(ShippedScreen, ReadsAsEightByEightCellsOfAscendingThresholds) {
    const Shipped shipped = GetParam();
    GAM_Inst* arena = GAM_new_heap(65536, 0);
    const GMM_Config config{arena, "dither file test", true};
    GMM_Inst* allocator = GMM_new_on_gam(&config);
    FILE* file = std::fopen(DITHER_FILE, "r");
    ASSERT_TRUE(file) << DITHER_FILE;
    int32_t id = 0;
    SO_DitherMatrix* matrix = SO_read_dither_matrix(allocator, file, shipped.bits, shipped.planes, &id);
    // Closed ahead of the check on the matrix, since a failed ASSERT returns from the test at once
    // and would leave the file open.
    std::fclose(file);
    ASSERT_TRUE(matrix);
    EXPECT_EQ(matrix->plane_count, uint32_t(shipped.planes));
    EXPECT_EQ(matrix->period, 8u);
    for (int p = 0; p < shipped.planes; ++p) {
        const SO_DitherPlane& plane = *matrix->planes[p];
        EXPECT_EQ(plane.width, 8u);
        EXPECT_EQ(plane.height, 8u);
        // Telling 2^bits levels apart takes one threshold fewer: 1, 3 or 15 for 1, 2 or 4 bits. A
        // mismatch ends the test here because this count is the stride of the indexing below.
        ASSERT_EQ(plane.thresholds_per_cell, (1u << shipped.bits) - 1);
        // Within a cell each level needs more ink than the one before.
        for (uint32_t cell = 0; cell < 64; ++cell)
            for (uint32_t t = 1; t < plane.thresholds_per_cell; ++t)
                EXPECT_LT(plane.thresholds[cell * plane.thresholds_per_cell + t - 1],
                          plane.thresholds[cell * plane.thresholds_per_cell + t]);
    }
    // Teardown runs backwards through the setup: the matrix goes back to its allocator, which
    // itself stands on the arena.
    SO_free_dither_matrix(allocator, matrix);
    GMM_delete(allocator);
    arena->Delete(arena);
}

INSTANTIATE_TEST_SUITE_P(Pages, ShippedScreen,
                         ::testing::Values(Shipped{1, 1}, Shipped{2, 1}, Shipped{4, 1}, Shipped{1, 4}, Shipped{2, 4},
                                           Shipped{4, 4}));

}  // namespace

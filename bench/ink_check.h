// The halftoning measurement's guard: before a screened page is timed, it must hold ink where the same page in 8-bit
// CMYK does, so that a page that screens nothing (or screens into the wrong place) is never timed as if it had.
#pragma once

#include "drawers.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Holds a page screened to 1-bit planar CMYK to the same page rendered as 8-bit CMYK, plane by plane, with the
// screening matrix's own thresholds as the rule. Three things must hold:
// - Pixel by pixel, a sample of 0 gives no ink and a sample of 255 gives ink: every threshold of the matrix lies
//   below 255, and a sample sets its bit only when it exceeds the threshold.
// - Over each plane, the share of set bits is within `kPlaneBound` of the 8-bit page's coverage (the mean sample
//   over 255).
// - Over each block of `kBlock` x `kBlock` pixels, the same within `kBlockBound`.
// The contone page is seen first, then the screened one.
class InkCheck {
public:
    // A flat tint over whole cells of a clustered-dot screen of 64 distinct thresholds, 4 apart, comes out within
    // one dot of each cell: 1/64 of its area. Where an edge or a picture's detail crosses a cell, the dot still grows
    // from the cell's centre and not where the ink lies, so that cell can be off by more; over a whole plane such
    // errors fall either way and cancel, and over a block of 64 cells they stay within a few dots a cell even on
    // pages of thin strokes and text (the benchmark's pages stay within 0.4% a plane and 2.5% a block). A page that
    // screens nothing, or into the wrong plane, misses by its whole coverage.
    static constexpr double kPlaneBound = 1.0 / 64;
    static constexpr double kBlockBound = 0.05;
    static constexpr uint32_t kBlock = 64;  // pixels, a whole number of the matrix's cells

    InkCheck(uint32_t width, uint32_t height, const SO_DitherMatrix& matrix);

    BandObserver& contone() { return contone_; }
    BandObserver& screened() { return screened_; }

    // After both pages: true when the screened page holds its ink as above; otherwise false, and `why` says where.
    bool holds(std::string* why);
    // After `holds`: the largest difference between screened share and coverage over a plane, and over a block.
    double worst_plane() const { return worst_plane_; }
    double worst_block() const { return worst_block_; }

private:
    struct Contone : BandObserver {
        InkCheck* check;
        void band(const uint8_t* data, uint32_t stride, uint32_t plane_stride, uint32_t first, uint32_t lines) override;
    };
    struct Screened : BandObserver {
        InkCheck* check;
        void band(const uint8_t* data, uint32_t stride, uint32_t plane_stride, uint32_t first, uint32_t lines) override;
    };
    static constexpr uint32_t kPlanes = 4;

    size_t block_of(uint32_t x, uint32_t y) const { return size_t(y / kBlock) * blocks_across_ + x / kBlock; }
    uint32_t block_pixels(size_t block) const;

    uint32_t width_, height_;
    uint32_t blocks_across_, blocks_down_;
    std::string matrix_unfit_;  // why the matrix cannot serve this rule; empty when it can
    Contone contone_;
    Screened screened_;
    // Per pixel of the contone page: bit c when plane c is paper (0), bit 4 + c when it is solid (255).
    std::vector<uint8_t> marks_;
    // Per block and plane: the sum of the contone samples, and the screened page's set bits.
    std::vector<uint32_t> contone_sums_, screened_bits_;
    uint64_t paper_inked_[kPlanes] = {}, solid_blank_[kPlanes] = {};
    bool saw_contone_ = false, saw_screened_ = false;
    double worst_plane_ = 0, worst_block_ = 0;
    std::string worst_block_where_;
};

}  // namespace bench

// The guard of the halftoning measurement: see ink_check.h.
#include "ink_check.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace bench {
namespace {

// Two observers gather evidence from two renderings of one page, and `holds` judges it once both
// have come. The contone observer marks each pixel's paper and solid planes and sums its samples
// by block; the screened observer counts set bits by the same blocks and tests each bit against
// those marks. So a row's contone band must arrive before its screened band. The sums and counts
// only grow and are not reset, so one object serves one pair of pages.
constexpr char kPlaneNames[] = "CMYK";
constexpr uint8_t kPaper = 0, kSolid = 255;

// Why `matrix` cannot serve the rule, or empty: it must screen 8-bit samples to 1 bit, with rows and cells that
// tile a block, and no threshold that a solid sample fails to exceed.
std::string unfit(const SO_DitherMatrix& matrix, uint32_t block) {
    if (matrix.value_bytes != 1) return "the matrix does not screen 8-bit samples";
    for (uint32_t p = 0; p < matrix.plane_count && p < SO_DITHER_MAX_PLANES; ++p) {
        const SO_DitherPlane* plane = matrix.planes[p];
        if (!plane || plane->thresholds_per_cell != 1) return "the matrix does not screen to 1 bit";
        // Block bounds fall on multiples of 64, so a cell 16 pixels wide fits four times, while
        // one 24 wide would leave 16 columns holding part of a cell and skew the block's share.
        if (block % plane->width || block % plane->height) return "the matrix's cells do not tile a block";
        if (std::any_of(plane->thresholds, plane->thresholds + size_t(plane->width) * plane->height,
                        [](uint8_t t) { return t >= kSolid; }))
            return "a threshold of the matrix is 255, which a solid sample does not exceed";
    }
    return {};
}

}  // namespace

// The block counts round up, so a width of 100 gives 2 blocks. The initialisers lean on member
// order: the counts come before the sums, and the sums before the bits sized from them.
InkCheck::InkCheck(uint32_t width, uint32_t height, const SO_DitherMatrix& matrix)
    : width_(width),
      height_(height),
      blocks_across_((width + kBlock - 1) / kBlock),
      blocks_down_((height + kBlock - 1) / kBlock),
      matrix_unfit_(unfit(matrix, kBlock)),
      marks_(size_t(width) * height),
      contone_sums_(size_t(blocks_across_) * blocks_down_ * kPlanes),
      screened_bits_(contone_sums_.size()) {
    // Both observers keep this object's address, so it must stay where it was built: a copy's
    // observers would still write here.
    contone_.check = this;
    screened_.check = this;
}

// Blocks at the right and lower edges are cut short: at width 100 and height 64, block 1 holds
// (100 - 64) * 64 = 2304 pixels, not 4096.
uint32_t InkCheck::block_pixels(size_t block) const {
    const uint32_t bx = uint32_t(block % blocks_across_), by = uint32_t(block / blocks_across_);
    return (std::min(width_, (bx + 1) * kBlock) - bx * kBlock) * (std::min(height_, (by + 1) * kBlock) - by * kBlock);
}

// 8-bit CMYK, the four samples of a pixel together.
void InkCheck::Contone::band(const uint8_t* data, uint32_t stride, uint32_t, uint32_t first, uint32_t lines) {
    InkCheck& c = *check;
    c.saw_contone_ = true;
    for (uint32_t r = 0; r < lines; ++r) {
        const uint32_t y = first + r;
        const uint8_t* pixel = data + size_t(r) * stride;
        uint8_t* marks = &c.marks_[size_t(y) * c.width_];
        for (uint32_t x = 0; x < c.width_; ++x, pixel += kPlanes) {
            uint32_t* sums = &c.contone_sums_[c.block_of(x, y) * kPlanes];
            uint8_t mark = 0;
            for (uint32_t p = 0; p < kPlanes; ++p) {
                // A full block adds at most 4096 * 255 = 1,044,480 a plane, well within 32 bits.
                sums[p] += pixel[p];
                // Samples 0, 255, 10, 0 give paper bits 0 and 3 and solid bit 5, so the mark is
                // 0x29; the 10 sets neither.
                if (pixel[p] == kPaper) mark |= uint8_t(1u << p);
                if (pixel[p] == kSolid) mark |= uint8_t(16u << p);
            }
            marks[x] = mark;
        }
    }
}

// 1-bit planar CMYK: each line holds a row of every plane, `plane_stride` bytes apart, most significant bit first.
void InkCheck::Screened::band(const uint8_t* data, uint32_t stride, uint32_t plane_stride, uint32_t first,
                              uint32_t lines) {
    InkCheck& c = *check;
    c.saw_screened_ = true;
    const uint32_t bytes = (c.width_ + 7) / 8;
    for (uint32_t r = 0; r < lines; ++r) {
        const uint32_t y = first + r;
        const uint8_t* marks = &c.marks_[size_t(y) * c.width_];
        for (uint32_t p = 0; p < kPlanes; ++p) {
            const uint8_t* row = data + size_t(r) * stride + size_t(p) * plane_stride;
            for (uint32_t i = 0; i < bytes; ++i) {
                const uint32_t x0 = 8 * i, inside = std::min(8u, c.width_ - x0);
                // Clears the padding bits past the page's edge, which would otherwise count as
                // ink: with 3 pixels inside, 0xFF00 >> 3 is 0x1FE0, whose low byte 0xE0 keeps the
                // top three.
                const uint8_t byte = uint8_t(row[i] & (0xFF00u >> inside));
                // One lookup serves all eight pixels, because a block's width is a multiple of 8
                // and no byte straddles two blocks.
                c.screened_bits_[c.block_of(x0, y) * kPlanes + p] += uint32_t(std::popcount(byte));
                for (uint32_t k = 0; k < inside; ++k) {
                    const bool ink = (byte >> (7 - k)) & 1;
                    const uint8_t mark = marks[x0 + k];
                    if (ink && (mark & (1u << p))) ++c.paper_inked_[p];
                    if (!ink && (mark & (16u << p))) ++c.solid_blank_[p];
                }
            }
        }
    }
}

namespace {

// Says why the check failed, in `why`, and gives false.
[[gnu::format(printf, 2, 3)]] bool failure(std::string* why, const char* format, ...) {
    char line[256];
    va_list values;
    va_start(values, format);
    std::vsnprintf(line, sizeof line, format, values);
    va_end(values);
    *why = line;
    return false;
}

}  // namespace

// Returns at the first failure, so after a false result the worst figures may cover only the
// planes reached.
bool InkCheck::holds(std::string* why) {
    // The text goes through "%s" because the worst block's message holds percent signs of its own.
    auto fail = [why](const char* text) { return failure(why, "%s", text); };
    if (!matrix_unfit_.empty()) return fail(matrix_unfit_.c_str());
    if (!saw_contone_ || !saw_screened_) return fail("a page was not rendered");
    const size_t blocks = size_t(blocks_across_) * blocks_down_;
    const double pixels = double(width_) * height_;
    double page_ink = 0;
    for (uint32_t p = 0; p < kPlanes; ++p) {
        const char plane = kPlaneNames[p];
        if (paper_inked_[p])
            return failure(why, "plane %c has ink on %llu pixels where the 8-bit page is paper", plane,
                           static_cast<unsigned long long>(paper_inked_[p]));
        if (solid_blank_[p])
            return failure(why, "plane %c has no ink on %llu pixels where the 8-bit page is solid", plane,
                           static_cast<unsigned long long>(solid_blank_[p]));
        double coverage = 0, share = 0;
        for (size_t b = 0; b < blocks; ++b) {
            const double n = block_pixels(b);
            const double block_coverage = contone_sums_[b * kPlanes + p] / (255.0 * n);
            const double block_share = screened_bits_[b * kPlanes + p] / n;
            // Weighted by pixels so that cut blocks count by their area: blocks of 4096 and 2304
            // pixels covered 50% and 0% give 32%, not 25%.
            coverage += block_coverage * n;
            share += block_share * n;
            const double off = std::abs(block_share - block_coverage);
            // The worst block is kept across planes, and its message is written only when the
            // record is beaten.
            if (off <= worst_block_) continue;
            worst_block_ = off;
            char line[256];
            std::snprintf(line, sizeof line,
                          "plane %c: the block at (%u, %u) holds %.1f%% ink where the 8-bit page covers %.1f%%", plane,
                          uint32_t(b % blocks_across_) * kBlock, uint32_t(b / blocks_across_) * kBlock,
                          100 * block_share, 100 * block_coverage);
            worst_block_where_ = line;
        }
        coverage /= pixels, share /= pixels;
        // No term is negative, so the sum is exactly 0 only when every sample was.
        page_ink += coverage;
        worst_plane_ = std::max(worst_plane_, std::abs(share - coverage));
        if (std::abs(share - coverage) > kPlaneBound)
            return failure(why, "plane %c holds %.2f%% ink where the 8-bit page covers %.2f%%", plane, 100 * share,
                           100 * coverage);
    }
    // Judged after the loop, so a plane's failure is reported ahead of a block's.
    if (worst_block_ > kBlockBound) return fail(worst_block_where_.c_str());
    // A page without ink would pass every rule above whatever was screened.
    if (page_ink == 0) return fail("the 8-bit page holds no ink");
    return true;
}

}  // namespace bench

// A group-structured display list built by hand in a region of blocks, with a record of every allocation and the
// band that first uses it, so a load can be checked byte for byte: whatever the list held is back where it was.
#pragma once

#include <gtest/gtest.h>
#include <vym_velk/spool.h>

#include <cstring>
#include <vector>

#include "display_list/display_list.h"
#include "display_list/edges.h"
#include "display_list/fills.h"
#include "display_list/groups.h"
#include "display_list/levels.h"

namespace test {

// Blocks of one size, one run, with guard bytes before and after that nothing may touch.
class BlockRegion {
public:
    static constexpr size_t kBlockSize = 4096;
    static constexpr size_t kGuard = 4096;
    static constexpr int kHeaderPart = -1;  // allocations that the header part restores

    explicit BlockRegion(size_t blocks);

    template <class T>
    T* make(int band, size_t bytes = sizeof(T)) {
        return static_cast<T*>(allocate(bytes, band));
    }
    uint8_t* bytes(size_t size, int band) { return static_cast<uint8_t*>(allocate(size, band)); }

    uint8_t* start() { return memory_.data() + kGuard; }
    size_t size() const { return blocks_ * kBlockSize; }
    size_t blocks() const { return blocks_; }

    void snapshot();
    void scribble(uint8_t value);
    // Every allocation of the header part and of bands up to `last_band` holds its snapshot; later ones the
    // scribble. The guards are untouched.
    void expect_loaded(int last_band, uint8_t scribble) const;
    bool guards_intact() const;

    struct Allocation {
        size_t offset;
        size_t size;
        int band;
    };
    const std::vector<Allocation>& allocations() const { return allocations_; }

private:
    void* allocate(size_t size, int band);

    size_t blocks_;
    std::vector<uint8_t> memory_;
    std::vector<uint8_t> saved_;
    std::vector<Allocation> allocations_;
    size_t used_ = 0;
};

// The page: 400 rows in 4 bands of 100. Band 0 is empty; band 1 has two groups sharing a clip and a fill, with
// forward and reversed segment edges and a glyph bitmap, a microcode level and a direct colour; band 2 an RGB JPEG
// image and an indexed image under a raster-operation level; band 3 a radial and a linear blend under a clip level
// with a clipped level, and the shared fill once more.
struct SampleList {
    explicit SampleList(BlockRegion& region);

    VELK_DisplayList list{};
    VELK_Clip* shared_clip = nullptr;
    VELK_FlatFill* shared_fill = nullptr;
    std::vector<VELK_Level*> levels;
};

// A list of one group in one band, for cutting and damaging its slot.
struct SmallList {
    explicit SmallList(BlockRegion& region);

    VELK_DisplayList list{};
};

}  // namespace test

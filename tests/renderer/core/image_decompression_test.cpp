/*
 * Tests how decompression patches an image fill: its data pointer is turned to a decompressed
 * buffer, and a restore puts the stored pointer and compression back. The fills come from Images,
 * which also holds the instance, the page it accepted and the error record that failures are read
 * from. The instance remembers which fills it has patched, so a later call that takes a buffer
 * already in use undoes the patch of the earlier fill.
 */
#include "renderer/core/image_decompression.h"

#include <gtest/gtest.h>
#include <revorav/codec.h>

#include <deque>
#include <vector>

#include "support/packbits.h"
#include "support/test_allocator.h"
#include "support/test_arena.h"
#include "test_page.h"

namespace {

struct Images {
    test::TestPage page{8, 8};
    test::TestArena arena;
    test::TestAllocator allocator;
    GER_Inst errors;
    SO_Inst* instance = nullptr;
    // Owns the buffers that fill() makes when it is given none. Adding to a deque leaves its
    // elements in place, so the pointers already handed to fills stay valid.
    std::deque<std::vector<uint8_t>> memory;

    Images() {
        GER_init(&errors, nullptr, nullptr);
        instance = SO_new(&arena, &allocator, &errors, GCD_default_services(), nullptr);
        EXPECT_TRUE(SO_accept_dl(instance, &page.finish(), nullptr));
    }
    ~Images() {
        velk::soic_restore_patched_fills(*instance);
        SO_delete(instance);
    }

    // A 4 x 3 grey image stored as PackBits, with a buffer of its own or the one given.
    VELK_ImageFill fill(const std::vector<uint8_t>& compressed, uint8_t* buffer = nullptr) {
        VELK_ImageFill f{};
        f.width = f.stored_width = 4;
        f.height = f.stored_height = 3;
        f.channels = 1;
        f.compression = velk::ImageCompression::packbits;
        f.data = const_cast<uint8_t*>(compressed.data());
        f.compressed_length = compressed.size();
        f.uncompressed_size = 12;
        // A buffer made here starts as 0xEE, a value not found in kPixels, so pixels that were
        // never written fail the comparison.
        f.decompression.buffer = buffer ? buffer : memory.emplace_back(12, 0xEE).data();
        return f;
    }
};

// Three rows of four: one run, four differing values, and a run of three with an odd one after it,
// so the rows offer both repeats and literals.
const std::vector<uint8_t> kPixels{1, 1, 1, 1, 2, 3, 4, 5, 9, 9, 9, 8};

TEST(ImageDecompression, PatchesFillsAndRestoresThemAsStored) {
    Images images;
    const std::vector<uint8_t> stored = test::packbits(kPixels, 4, 1);
    VELK_ImageFill a = images.fill(stored);
    VELK_ImageFill b = images.fill(stored);
    ASSERT_TRUE(soic_decompress_image(images.instance, &a)) << images.errors.text;
    EXPECT_EQ(std::vector<uint8_t>(a.data, a.data + 12), kPixels);
    EXPECT_EQ(a.compression, velk::ImageCompression::none);
    // The same stored image with a buffer of its own is copied from the first, not decompressed again.
    b.compressed_length = 1;
    // One byte of input is too little to decompress, as the damaged data test shows, so success
    // here proves that b was filled from a's pixels.
    ASSERT_TRUE(soic_decompress_image(images.instance, &b));
    EXPECT_EQ(std::vector<uint8_t>(b.data, b.data + 12), kPixels);
    velk::soic_restore_patched_fills(*images.instance);
    for (const VELK_ImageFill* f : {&a, &b}) {
        EXPECT_EQ(f->data, stored.data());
        EXPECT_EQ(f->compression, velk::ImageCompression::packbits);
    }
}

TEST(ImageDecompression, ABufferClaimedByAnotherFillRestoresTheFirst) {
    Images images;
    const std::vector<uint8_t> first = test::packbits(kPixels, 4, 1);
    const std::vector<uint8_t> second = test::packbits(std::vector<uint8_t>(12, 7), 4, 1);
    std::vector<uint8_t> shared(12);
    VELK_ImageFill a = images.fill(first, shared.data());
    VELK_ImageFill c = images.fill(second, shared.data());
    ASSERT_TRUE(soic_decompress_image(images.instance, &a));
    // Decompressing c overwrites the pixels that a points at, so a has to go back to its stored
    // data or it would show twelve sevens.
    ASSERT_TRUE(soic_decompress_image(images.instance, &c));
    EXPECT_EQ(a.data, first.data());
    EXPECT_EQ(a.compression, velk::ImageCompression::packbits);
    EXPECT_EQ(shared, std::vector<uint8_t>(12, 7));
}

TEST(ImageDecompression, DamagedDataFailsAndLeavesTheFillAsStored) {
    Images images;
    std::vector<uint8_t> stored = test::packbits(kPixels, 4, 1);
    // One byte cannot give the 12 samples that uncompressed_size asks for.
    stored.resize(1);
    VELK_ImageFill a = images.fill(stored);
    EXPECT_FALSE(soic_decompress_image(images.instance, &a));
    EXPECT_EQ(a.data, stored.data());
    EXPECT_EQ(images.errors.code, 537u);
}

TEST(ImageDecompression, AttributeMapsArePackBitsAndShareTheirBufferSafely) {
    Images images;
    const std::vector<uint8_t> stored = test::packbits(kPixels, 4, 1);
    const std::vector<uint8_t> map = test::packbits({3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5}, 4, 1);
    std::vector<uint8_t> shared(12);
    VELK_ImageFill a = images.fill(stored);
    a.map = const_cast<uint8_t*>(map.data());
    a.attribute_compression = velk::ImageCompression::packbits;
    a.attribute_compressed_length = map.size();
    a.attribute_decompression.buffer = shared.data();
    ASSERT_TRUE(soic_decompress_image(images.instance, &a));
    ASSERT_TRUE(soic_decompress_attr(images.instance, &a)) << images.errors.text;
    EXPECT_EQ(a.map, shared.data());
    EXPECT_EQ(a.data, a.decompression.buffer);  // still patched: a fill never restores itself
    // A second fill taking the same map buffer restores the first fill's map, not its own.
    VELK_ImageFill b = images.fill(stored);
    b.map = const_cast<uint8_t*>(map.data());
    b.attribute_compression = velk::ImageCompression::jpeg;
    b.attribute_decompression.buffer = shared.data();
    EXPECT_FALSE(soic_decompress_attr(images.instance, &b));  // only PackBits maps are decompressed
    // Although b's jpeg map was refused, a's map has been restored, so a failed call can still
    // change another fill.
    EXPECT_EQ(a.map, map.data());
    EXPECT_EQ(a.attribute_compression, velk::ImageCompression::packbits);
}

}  // namespace

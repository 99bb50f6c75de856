// Pixels PackBits-compressed by the codec services, as a host stores an image for the renderer to unpack.
#pragma once

#include <gtest/gtest.h>
#include <revorav/codec.h>

#include <cstdint>
#include <vector>

#include "support/test_allocator.h"

namespace test {

// `pixels`: rows of `width` pixels of `channels` bytes.
inline std::vector<uint8_t> packbits(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t channels = 1) {
    test::TestAllocator allocator;
    GCD_Compressor* compressor = nullptr;
    EXPECT_EQ(GCD_open_compressor(GCD_default_services(), &allocator, &compressor, GCD_PACKBITS), 0);
    std::vector<uint8_t> out(pixels.size() * 2 + 64);
    GCD_Job job{};
    job.source = pixels.data();
    job.source_size = pixels.size();
    job.destination = out.data();
    job.destination_size = out.size();
    job.width = width;
    job.height = static_cast<uint32_t>(pixels.size() / (width * channels));
    job.channels = channels;
    size_t size = 0;
    EXPECT_EQ(GCD_start_sync_compress(compressor, &job, &size), 0);
    EXPECT_EQ(GCD_close_compressor(compressor), 0);
    out.resize(size);
    return out;
}

}  // namespace test

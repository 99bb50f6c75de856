// PackBits decompression: the first two bytes give the pixel size and the room for the result, the rest is the
// coded data.
#include <revorav/codec.h>

#include <vector>

#include "fuzz_allocator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    GCD_Job job{};
    job.channels = (data[0] & 3) + 1;
    job.width = (data[0] >> 2) + 1;
    job.height = 1;
    std::vector<uint8_t> destination(size_t{data[1]} * 4 + (data[0] & 3));
    job.source = data + 2;
    job.source_size = size - 2;
    job.destination = destination.data();
    job.destination_size = destination.size();

    fuzz::Allocator allocator;
    GCD_Compressor* compressor = nullptr;
    if (GCD_open_compressor(GCD_default_services(), &allocator, &compressor, GCD_PACKBITS) != GCD_OK) return 0;
    (void)GCD_start_sync_decompress(compressor, &job);
    if (GCD_close_compressor(compressor) != GCD_OK) __builtin_trap();
    return 0;
}

// JPEG decompression, of our own bare segments and of whole streams from the host. The first four bytes give the
// image's shape and the table's quality; the rest is the coded data.
#include <revorav/codec.h>

#include <vector>

#include "fuzz_allocator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    constexpr uint32_t kChannels[] = {1, 3, 4, 2};
    GCD_Job job{};
    job.width = (data[0] & 63) + 1;
    job.height = (data[1] & 63) + 1;
    job.channels = kChannels[data[2] & 3];
    job.use_yuv_matrix = data[2] & 4;
    job.complete_stream = data[2] & 8;
    const size_t pitch = size_t{job.width} * job.channels;
    job.row_stride = data[2] & 16 ? pitch + 3 : 0;
    const int quality = data[3] % 100 + 1;
    std::vector<uint8_t> destination((job.row_stride ? job.row_stride : pitch) * job.height);
    job.source = data + 4;
    job.source_size = size - 4;
    job.destination = destination.data();
    job.destination_size = data[2] & 32 ? destination.size() / 2 : destination.size();

    fuzz::Allocator allocator;
    GCD_Compressor* compressor = nullptr;
    if (GCD_open_compressor(GCD_default_services(), &allocator, &compressor, GCD_JPEG) != GCD_OK) return 0;
    GCD_QTable table{};
    table.table_count = 1;
    if (GCD_generate_qtable(quality, &table) == GCD_OK && GCD_install_qtable(compressor, &table) == GCD_OK) {
        GCD_YuvMatrix matrix;
        GCD_get_YUV_to_RGB_matrix(&matrix);
        if (GCD_install_yuv_matrix(compressor, &matrix) == GCD_OK) (void)GCD_start_sync_decompress(compressor, &job);
    }
    if (GCD_close_compressor(compressor) != GCD_OK) __builtin_trap();
    return 0;
}

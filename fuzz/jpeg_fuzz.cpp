// JPEG compression and decompression: of our own bare segments, of whole streams from the host, and of pixels that a
// render hands the spooler, which are coded and then decoded again. The first four bytes give the image's shape,
// the direction and the table's quality; the rest is the coded data, or the pixels, repeated as far as they must.
#include <revorav/codec.h>

#include <vector>

#include "fuzz_allocator.h"

namespace {

bool install_tables(GCD_Compressor* compressor, int quality) {
    GCD_QTable table{};
    table.table_count = 1;
    if (GCD_generate_qtable(quality, &table) != GCD_OK || GCD_install_qtable(compressor, &table) != GCD_OK)
        return false;
    GCD_YuvMatrix matrix;
    GCD_get_YUV_to_RGB_matrix(&matrix);
    return GCD_install_yuv_matrix(compressor, &matrix) == GCD_OK;
}

// Codes the pixels into a destination that is ample or, by the shape byte, much too small; what was coded decodes
// into rows of the same shape.
void compress(GCD_Compressor* compressor, GCD_Job job, const uint8_t* bytes, size_t size, bool tight) {
    const size_t rows = (job.row_stride ? job.row_stride : size_t{job.width} * job.channels) * job.height;
    std::vector<uint8_t> pixels(rows);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = size ? bytes[i % size] : uint8_t(i);
    std::vector<uint8_t> coded(tight ? rows / 16 + 1 : rows * 2 + 2048);
    job.source = pixels.data();
    job.source_size = pixels.size();
    job.destination = coded.data();
    job.destination_size = coded.size();
    job.complete_stream = false;
    size_t coded_size = 0;
    if (GCD_start_sync_compress(compressor, &job, &coded_size) != GCD_OK) return;
    if (coded_size > coded.size()) __builtin_trap();
    std::vector<uint8_t> decoded(rows);
    job.source = coded.data();
    job.source_size = coded_size;
    job.destination = decoded.data();
    job.destination_size = decoded.size();
    if (GCD_start_sync_decompress(compressor, &job) != GCD_OK) __builtin_trap();
}

}  // namespace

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
    const bool tight = data[2] & 32;
    const bool compressing = data[2] & 64;
    const int quality = data[3] % 100 + 1;

    fuzz::Allocator allocator;
    GCD_Compressor* compressor = nullptr;
    if (GCD_open_compressor(GCD_default_services(), &allocator, &compressor, GCD_JPEG) != GCD_OK) return 0;
    if (install_tables(compressor, quality)) {
        if (compressing) {
            compress(compressor, job, data + 4, size - 4, tight);
        } else {
            std::vector<uint8_t> destination((job.row_stride ? job.row_stride : pitch) * job.height);
            job.source = data + 4;
            job.source_size = size - 4;
            job.destination = destination.data();
            job.destination_size = tight ? destination.size() / 2 : destination.size();
            (void)GCD_start_sync_decompress(compressor, &job);
        }
    }
    if (GCD_close_compressor(compressor) != GCD_OK) __builtin_trap();
    return 0;
}

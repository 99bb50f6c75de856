// The codec handle and the entry points of each codec. A handle holds only what was installed on it; every job
// makes and drops its own working memory on the handle's allocator.
#pragma once

#include <revorav/codec.h>

struct GCD_Services {
    uint32_t codecs;  // a bit for each GCD_Codec that can be opened
};

struct GCD_Compressor {
    GMM_Inst* allocator;
    uint32_t codec;
    bool has_qtable;
    bool has_matrix;      // only the JFIF matrix can be installed
    uint16_t qtable[64];  // table 0 of the installed record, in zig-zag order
};

namespace revorav::codec {

// The JPEG image size limit of the frame header.
constexpr uint32_t kMaxJpegDimension = 65500;

[[nodiscard]] int jpeg_compress(const GCD_Compressor& compressor, const GCD_Job& job, size_t* compressed_size);
[[nodiscard]] int jpeg_decompress(const GCD_Compressor& compressor, const GCD_Job& job);

[[nodiscard]] int packbits_compress(const GCD_Job& job, size_t* compressed_size);
[[nodiscard]] int packbits_decompress(const GCD_Job& job);

// Bytes from one row to the next on the uncompressed side, or 0 when the job's stride is too small for its rows.
size_t row_pitch(const GCD_Job& job);

// Whether `rows` rows of `row_bytes` at `pitch` fit in `size` bytes.
bool rows_fit(size_t pitch, size_t row_bytes, uint32_t rows, size_t size);

}  // namespace revorav::codec

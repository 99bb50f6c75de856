// Codec handles: opening, installing tables and starting jobs. The codecs themselves are plain functions.
#include <revorav/codec.h>

#include <cstring>

#include "revorav/codec/compressor.h"
#include "revorav/support/owner.h"

namespace revorav::codec {
namespace {

// Bit n stands for codec number n, and GCD_open_compressor tests the same bits. A codec added here
// also needs a case in both start functions, or its handle opens but its jobs return
// GCD_UNSUPPORTED.
constexpr GCD_Services kDefaultServices{(1u << GCD_JPEG) | (1u << GCD_PACKBITS)};

bool is_jpeg(const GCD_Compressor* compressor) {
    return compressor && compressor->codec == GCD_JPEG;
}

}  // namespace

size_t row_pitch(const GCD_Job& job) {
    // Widened before multiplying, so a large width times the channels cannot wrap in 32 bits.
    const size_t row_bytes = size_t{job.width} * job.channels;
    if (job.row_stride == 0) return row_bytes;
    return job.row_stride >= row_bytes ? job.row_stride : 0;
}

bool rows_fit(size_t pitch, size_t row_bytes, uint32_t rows, size_t size) {
    if (rows == 0) return true;
    const size_t whole_rows = rows - 1;
    // The last row needs only its own bytes, not a whole pitch. With pitch 304, rows of 300 bytes
    // and 3 rows, 908 bytes suffice: (908 - 300) / 304 = 2. Testing row_bytes first keeps the
    // subtraction from wrapping, and dividing avoids an overflowing product.
    return row_bytes <= size && (pitch == 0 || whole_rows <= (size - row_bytes) / pitch);
}

}  // namespace revorav::codec

const GCD_Services* GCD_default_services(void) {
    return &revorav::codec::kDefaultServices;
}

int GCD_open_compressor(const GCD_Services* services, GMM_Inst* allocator, GCD_Compressor** compressor,
                        uint32_t codec) {
    if (!compressor) return GCD_FAILED;
    *compressor = nullptr;
    if (!services || !allocator) return GCD_FAILED;
    // The range test must come first, because shifting a 32-bit value by 32 or more is undefined.
    if (codec >= 32 || !(services->codecs & (1u << codec))) return GCD_UNSUPPORTED;
    GCD_Compressor* made = revorav::create<GCD_Compressor>(allocator);
    if (!made) return GCD_NO_MEMORY;
    // Closing the handle gives it back to this allocator, and JPEG jobs take their working memory
    // from it.
    made->allocator = allocator;
    made->codec = codec;
    *compressor = made;
    return GCD_OK;
}

int GCD_close_compressor(GCD_Compressor* compressor) {
    if (compressor) revorav::destroy(compressor->allocator, compressor);
    return GCD_OK;
}

// Only table 0 is used: our streams have one table for every component.
int GCD_install_qtable(GCD_Compressor* compressor, const GCD_QTable* table) {
    if (!revorav::codec::is_jpeg(compressor)) return compressor ? GCD_UNSUPPORTED : GCD_FAILED;
    if (!table || table->hardware_form || table->table_count == 0) return GCD_FAILED;
    // All 64 entries are checked before the copy, so a refused table leaves an earlier one
    // installed.
    for (uint16_t entry : table->tables[0]) {
        if (entry == 0 || entry > 255) return GCD_FAILED;  // a baseline table holds 8-bit divisors
    }
    std::memcpy(compressor->qtable, table->tables[0], sizeof compressor->qtable);
    compressor->has_qtable = true;
    return GCD_OK;
}

// The conversion is the JFIF one, so that is the only matrix that describes our data.
int GCD_install_yuv_matrix(GCD_Compressor* compressor, const GCD_YuvMatrix* matrix) {
    if (!revorav::codec::is_jpeg(compressor)) return compressor ? GCD_UNSUPPORTED : GCD_FAILED;
    if (!matrix) return GCD_FAILED;
    GCD_YuvMatrix jfif;
    GCD_get_YUV_to_RGB_matrix(&jfif);
    if (std::memcmp(matrix->coefficients, jfif.coefficients, sizeof jfif.coefficients) != 0) return GCD_UNSUPPORTED;
    // Only the flag is kept; JPEG jobs that code three channels as YCbCr fail without it.
    compressor->has_matrix = true;
    return GCD_OK;
}

int GCD_start_sync_compress(GCD_Compressor* compressor, const GCD_Job* job, size_t* compressed_size) {
    if (!compressor || !job || !compressed_size) return GCD_FAILED;
    *compressed_size = 0;
    switch (compressor->codec) {
        // The JPEG coder sets the size only on success, so after a failed job it stays 0.
        case GCD_JPEG: return revorav::codec::jpeg_compress(*compressor, *job, compressed_size);
        case GCD_PACKBITS: return revorav::codec::packbits_compress(*job, compressed_size);
        default: return GCD_UNSUPPORTED;
    }
}

int GCD_start_sync_decompress(GCD_Compressor* compressor, const GCD_Job* job) {
    if (!compressor || !job) return GCD_FAILED;
    switch (compressor->codec) {
        case GCD_JPEG: return revorav::codec::jpeg_decompress(*compressor, *job);
        case GCD_PACKBITS: return revorav::codec::packbits_decompress(*job);
        default: return GCD_UNSUPPORTED;
    }
}

// Storing image fragments compressed, and the decompression buffers that the renderer decompresses them into.
// Fragments whose page lines lie far enough apart share one buffer: the renderer is done with the upper one before
// it reaches the lower.
#pragma once

#include "builder/kwim/image_params.h"
#include "builder/utilities/fill_memory.h"
#include "display_list/fills.h"

#include <revorav/codec.h>
#include <revorav/error.h>

#include <cstdint>

// The list's decompression buffers. The first array is taken with the first compressed fragment, so that a list
// without one costs nothing here; a grown array starts empty and the old one stays, since fills point into it.
struct KWIM_DecompressionBuffers {
    VELK_DecompressionBuffer* entries;
    uint32_t capacity, count;
    uint8_t hardware;  // buffers are mapped image memory, named by their list addresses
};

inline constexpr uint32_t kDecompressionEntries = 512;
inline constexpr int32_t kBufferLineGap = 64;  // lines between the last user of a buffer and the next

void kwim_decomp_buffers_init(KWIM_DecompressionBuffers* buffers);

// What a fragment's decompression comes to: its own buffer, or (with fill divisions) the shared entry whose buffer
// is made when the fill is first used.
struct KWIM_DecompressionPlace {
    uint8_t* buffer;
    uint32_t address;  // hardware lists: the buffer's list address
    VELK_DecompressionBuffer* entry;
    int32_t start_line;
};

[[nodiscard]] bool kwim_cmpress_get_decomp_buff(const velk::FillMemory& memory, KWIM_DecompressionBuffers* buffers,
                                                uint64_t size, int32_t first_line, int32_t last_line, bool divided,
                                                GER_Inst* errors, KWIM_DecompressionPlace* place);

// One fragment's data to compress.
struct KWIM_CompressJob {
    const uint8_t* pixels;
    uint64_t size;  // uncompressed
    uint32_t width, height;
    uint32_t mcu_width, mcu_height;
    uint32_t channels;  // colour and opacity, of 8 bits
    uint32_t bytes_per_line;
    uint32_t mode;  // KWIM_COMP_JPEG or KWIM_COMP_PACKBITS
    bool yuv;       // three-component JPEG coded as YCbCr
};

// Whether compressing a fragment is worth trying: never for NEVER, always for JPEG, and for PackBits when a sample of
// its rows packs smaller. `width` x `height` pixels of `channels` components of `bits`, rows at `row_stride` bytes;
// `matrix` places them on the page (a matrix that cannot be decomposed says no).
[[nodiscard]] bool kwim_cmpress_analyse_frag(uint32_t mode, const uint8_t* data, uint32_t width, uint32_t height,
                                             uint32_t channels, uint32_t bits, uint64_t row_stride,
                                             const GGO_Xform& matrix);

// Compresses into `destination` (room for the uncompressed size). False when the codec fails or the result is not
// smaller; the error that the codec or the memory raised is then cleared again, as the fragment stays uncompressed.
[[nodiscard]] bool kwim_cmpress_image_fragment(const GCD_Services* codecs, GMM_Inst* working, const GCD_QTable* qtable,
                                               const GCD_YuvMatrix* yuv_matrix, const KWIM_CompressJob& job,
                                               uint8_t* destination, uint64_t* length, GER_Inst* errors);

/*
 * Decides whether a fragment is worth compressing, compresses it, and finds the buffer it will
 * later be decompressed into. The analysis and the compression keep no state between calls; buffer
 * sharing rests on the entry array, where an entry remembers its size and the last page line of
 * its latest user. Placing a fragment rewrites that last line, so the order in which fragments are
 * placed decides which of them can share. With fill divisions the caller gets the entry itself and
 * its memory is left for later, otherwise the buffer is made on the spot.
 */
#include "builder/kwim/compression.h"

#include "display_list/errors.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using velk::Error;
using velk::ErrorClass;

constexpr char kCompression[] = "builder/builder/kwim/kwim-cmpress";
constexpr Error kNoEntries{ErrorClass::no_memory, 13000100, "KWIM: Failed to allocate decomp buffer array",
                           GER_LEVEL_ERROR, kCompression};
constexpr Error kNoSoftwareBuffer{ErrorClass::no_memory, 13000110,
                                  "KWIM: Unable reserve a SW decompression buffer: buffer_size = %i.", GER_LEVEL_ERROR,
                                  kCompression};
constexpr Error kNoHardwareBuffer{ErrorClass::no_memory, 13000120,
                                  "KWIM: Unable reserve a HW decompression buffer: buffer_size = %i.", GER_LEVEL_ERROR,
                                  kCompression};

// Working memory comes filled with whatever the allocator left, so the array is cleared here; a
// null result is passed on for the caller to report.
VELK_DecompressionBuffer* new_array(const velk::FillMemory& memory, uint32_t capacity) {
    const uint64_t bytes = uint64_t{capacity} * sizeof(VELK_DecompressionBuffer);
    auto* entries = static_cast<VELK_DecompressionBuffer*>(velk::working_alloc(memory, bytes, velk::kWorkingFill));
    if (entries) std::memset(entries, 0, bytes);
    return entries;
}

// Fills in one of two fields: a hardware list gets the block's list address and a null `data`, a
// software list gets a pointer. The test for an existing buffer in kwim_cmpress_get_decomp_buff
// relies on that split, looking at the field of the list's own kind.
bool allocate_buffer(const velk::FillMemory& memory, bool hardware, VELK_DecompressionBuffer* entry, GER_Inst* errors) {
    if (hardware) {
        entry->data = nullptr;
        if (!memory.linked_block(memory.context, velk::MemoryType::images, entry->size, &entry->address))
            return velk::fail(errors, kNoHardwareBuffer, static_cast<int>(entry->size));
        return true;
    }
    entry->data = static_cast<uint8_t*>(velk::list_alloc(memory, velk::MemoryType::dl_heap, entry->size));
    return entry->data ? true : velk::fail(errors, kNoSoftwareBuffer, static_cast<int>(entry->size));
}

// Hands the entry's buffer to the fragment: a pointer, or the list address in a hardware list.
void give_buffer(const KWIM_DecompressionBuffers& buffers, const VELK_DecompressionBuffer& entry,
                 KWIM_DecompressionPlace* place) {
    if (buffers.hardware)
        place->address = entry.address;
    else
        place->buffer = entry.data;
}

// Clears a pending error that the codec or the memory raised, as the fragment is stored uncompressed instead.
void clear_pending(GER_Inst* errors) {
    if (!errors || errors->level == GER_LEVEL_NONE) return;
    GER_error_clear(errors);
}

}  // namespace

void kwim_decomp_buffers_init(KWIM_DecompressionBuffers* buffers) {
    *buffers = {};
}

bool kwim_cmpress_get_decomp_buff(const velk::FillMemory& memory, KWIM_DecompressionBuffers* buffers, uint64_t size,
                                  int32_t first_line, int32_t last_line, bool divided, GER_Inst* errors,
                                  KWIM_DecompressionPlace* place) {
    *place = {};
    for (uint32_t i = 0; i < buffers->count; ++i) {
        VELK_DecompressionBuffer& entry = buffers->entries[i];
        if (entry.size < size || int64_t{entry.last_line} + kBufferLineGap > first_line) continue;
        // The earliest line at which the buffer may be written again, never past the fragment's
        // own first line. With a last user ending at 100, a fragment starting at 300 gets 165, and
        // one starting at 164 gets 164.
        place->start_line = std::min<int64_t>(first_line, int64_t{entry.last_line} + kBufferLineGap + 1);
        entry.last_line = last_line;
        if (divided) {
            place->entry = &entry;
            return true;
        }
        // An entry made for a divided image has no buffer until its fills are used; an undivided one needs it now.
        const bool has_buffer = buffers->hardware ? entry.address != 0 : entry.data != nullptr;
        if (!has_buffer && !allocate_buffer(memory, buffers->hardware, &entry, errors)) return false;
        give_buffer(*buffers, entry, place);
        return true;
    }
    if (buffers->count == buffers->capacity) {
        // The 513th entry opens an array of 1024 and becomes its first element. Nothing is copied
        // over, so fragments from then on find no match among the older entries, while pointers
        // already handed out into the old array stay good.
        const uint32_t capacity = buffers->capacity ? 2 * buffers->capacity : kDecompressionEntries;
        VELK_DecompressionBuffer* grown = new_array(memory, capacity);
        if (!grown) return velk::fail(errors, kNoEntries);
        buffers->entries = grown;
        buffers->capacity = capacity;
        buffers->count = 0;
    }
    VELK_DecompressionBuffer& entry = buffers->entries[buffers->count++];
    // The size is set once, by the first user; later users must fit into it, as the buffer does
    // not grow. The cleared pointer and address mark the entry as having no buffer yet.
    entry.size = size;
    entry.last_line = last_line;
    entry.data = nullptr;
    entry.address = 0;
    place->start_line = std::min(first_line, 0);
    if (divided) {
        place->entry = &entry;
        return true;
    }
    if (!allocate_buffer(memory, buffers->hardware, &entry, errors)) return false;
    give_buffer(*buffers, entry, place);
    return true;
}

bool kwim_cmpress_analyse_frag(uint32_t mode, const uint8_t* data, uint32_t width, uint32_t height, uint32_t channels,
                               uint32_t bits, uint64_t row_stride, const GGO_Xform& matrix) {
    // JPEG is accepted without a look at the pixels or the matrix, so both may be unusable in that
    // mode.
    if (mode == KWIM_COMP_JPEG) return true;
    if (mode != KWIM_COMP_PACKBITS) return false;
    GGO_Decomposition scales{};
    if (!GGO_xform_decompose(&matrix, &scales)) return false;
    const double scale = std::max(std::abs(scales.scale_x), std::abs(scales.scale_y));
    // Bytes that a packed row needs, rounded up: 10 pixels of one 1-bit channel take 2. A stride
    // below this would let the rows overlap, so such data is refused before the sampling.
    const uint64_t row_bytes = (uint64_t{channels} * bits * width + 7) / 8;
    if (row_stride < row_bytes) return false;
    // 16.16, held to the range of the word.
    const double fixed = std::isfinite(scale) ? std::min(scale * 65536.0, 2147483647.0) : 2147483647.0;
    return GCD_packbits_analyse(data, width, height, channels, static_cast<size_t>(row_stride),
                                static_cast<int32_t>(fixed));
}

bool kwim_cmpress_image_fragment(const GCD_Services* codecs, GMM_Inst* working, const GCD_QTable* qtable,
                                 const GCD_YuvMatrix* yuv_matrix, const KWIM_CompressJob& job, uint8_t* destination,
                                 uint64_t* length, GER_Inst* errors) {
    *length = 0;
    if (!codecs || (job.mode != KWIM_COMP_JPEG && job.mode != KWIM_COMP_PACKBITS)) return false;
    const bool jpeg = job.mode == KWIM_COMP_JPEG;
    GCD_Compressor* compressor = nullptr;
    bool compressed = false;
    size_t produced = 0;
    if (GCD_open_compressor(codecs, working, &compressor, jpeg ? GCD_JPEG : GCD_PACKBITS) == GCD_OK) {
        bool ready = true;
        // JPEG cannot go on without a quantisation table, whereas a missing YUV matrix merely
        // switches that conversion off.
        if (jpeg) ready = qtable && GCD_install_qtable(compressor, qtable) == GCD_OK;
        const bool yuv = jpeg && job.yuv && yuv_matrix;
        if (ready && yuv) ready = GCD_install_yuv_matrix(compressor, yuv_matrix) == GCD_OK;
        GCD_Job coding{};
        coding.source = job.pixels;
        coding.source_size = job.size;
        coding.destination = destination;
        coding.destination_size = job.size;
        // JPEG codes the area padded to whole MCUs, so the padding pixels must be filled before
        // this call; PackBits codes the fragment's real size.
        coding.width = jpeg ? job.mcu_width : job.width;
        coding.height = jpeg ? job.mcu_height : job.height;
        coding.channels = job.channels;
        coding.row_stride = job.bytes_per_line;
        coding.use_yuv_matrix = yuv;
        // The output must be strictly smaller: 1000 bytes packed into 1000 count as a failure.
        // When a set-up step failed the coding is skipped, but the compressor was opened and is
        // still closed below.
        compressed = ready && GCD_start_sync_compress(compressor, &coding, &produced) == GCD_OK && produced < job.size;
        (void)GCD_close_compressor(compressor);
    }
    if (!compressed) {
        clear_pending(errors);
        return false;
    }
    *length = produced;
    return true;
}

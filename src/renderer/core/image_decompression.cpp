/*
 * Replaces compressed fill data with decompressed pixels or attribute maps while a render runs,
 * and undoes it later. Both entry points first take the target buffer back from the fills using
 * it, then reuse another fill's result for the same source or run a codec, and last patch the fill
 * and list it. The list in the instance drives every undo, so a patched fill has to be on it
 * exactly once. Saved pointers double as flags: a non-null one means that half of the fill is
 * patched.
 */
#include "renderer/core/image_decompression.h"

#include <cstring>

#include "display_list/display_list.h"

namespace velk {

namespace {

constexpr uint32_t kCodecJpeg = GCD_JPEG;
constexpr uint32_t kCodecPackBits = GCD_PACKBITS;
constexpr uint32_t kCodecHost = GCD_HOST_ONLY;

void fail(SO_Inst& instance, uint32_t code, const char* message) {
    GER_error_set(instance.errors, GER_LEVEL_ERROR, GER_CLASS_RENDERER, code, "%s", message);
}

// An attached buffer alone does not count as use: the matching saved pointer must be set too,
// which shows that the fill is patched to it. A null buffer matches every fill.
bool uses(const VELK_ImageFill& fill, const uint8_t* buffer) {
    return !buffer || (fill.saved_data && fill.decompression.buffer == buffer) ||
           (fill.saved_map && fill.attribute_decompression.buffer == buffer);
}

// Pixels and map are restored independently. Clearing the saved pointer makes a second call
// harmless, since it would otherwise put back stale values.
void restore(VELK_ImageFill& fill) {
    if (fill.saved_data) {
        fill.data = fill.saved_data;
        fill.compression = fill.saved_compression;
        fill.saved_data = nullptr;
    }
    if (fill.saved_map) {
        fill.map = fill.saved_map;
        fill.attribute_compression = fill.saved_attribute_compression;
        fill.saved_map = nullptr;
    }
}

bool listed(const SO_Inst& instance, const VELK_ImageFill& fill) {
    for (const VELK_ImageFill* f = instance.patched_first; f; f = f->next_patched) {
        if (f == &fill) return true;
    }
    return false;
}

// A fill patched for both its pixels and its map comes here twice. Without the check, a fill that
// is already last would be linked to itself and every walk of the list would loop forever.
void append(SO_Inst& instance, VELK_ImageFill& fill) {
    if (listed(instance, fill)) return;
    fill.next_patched = nullptr;
    if (instance.patched_last) {
        instance.patched_last->next_patched = &fill;
    } else {
        instance.patched_first = &fill;
    }
    instance.patched_last = &fill;
}

// Restores and unlists the fills that use `buffer`, except `keep`.
void revert_except(SO_Inst& instance, const uint8_t* buffer, const VELK_ImageFill* keep) {
    // The link points at whichever pointer leads to the current fill, so unlinking the first needs
    // no special case. The last fill is found anew from those that stay, and is null when none do.
    VELK_ImageFill** link = &instance.patched_first;
    instance.patched_last = nullptr;
    while (VELK_ImageFill* fill = *link) {
        if (fill != keep && uses(*fill, buffer)) {
            // Both halves go back even if only one used the buffer, because the fill leaves the
            // list and nothing would restore the other half afterwards.
            restore(*fill);
            *link = fill->next_patched;
            fill->next_patched = nullptr;
        } else {
            instance.patched_last = fill;
            link = &fill->next_patched;
        }
    }
}

// Runs one codec over a job. The messages' codes differ for images and attribute maps.
struct CodecCodes {
    uint32_t open, decompress, close;
};

// Once opened, the compressor is closed on every path. The first failure is the one recorded, so a
// close that fails after a failed decompression adds no second message. The tables must be
// installed before the decompression starts.
bool run_codec(SO_Inst& instance, uint32_t codec, const GCD_Job& job, const VELK_ImageFill* jpeg_fill,
               const CodecCodes& codes) {
    GCD_Compressor* compressor = nullptr;
    if (GCD_open_compressor(instance.codecs, instance.allocator, &compressor, codec) != 0 || !compressor) {
        fail(instance, codes.open, "A compressor could not be opened.");
        return false;
    }
    bool ok = true;
    if (jpeg_fill && jpeg_fill->qtable && GCD_install_qtable(compressor, jpeg_fill->qtable) != 0) {
        fail(instance, 476, "A Q-table could not be installed.");
        ok = false;
    }
    if (ok && jpeg_fill && jpeg_fill->yuv_matrix && GCD_install_yuv_matrix(compressor, jpeg_fill->yuv_matrix) != 0) {
        fail(instance, 509, "A YUV matrix could not be installed.");
        ok = false;
    }
    if (ok && GCD_start_sync_decompress(compressor, &job) != 0) {
        fail(instance, codes.decompress, "Decompression failure.");
        ok = false;
    }
    if (GCD_close_compressor(compressor) != 0) {
        if (ok) fail(instance, codes.close, "A compressor could not be closed.");
        ok = false;
    }
    return ok;
}

bool decompress_pixels(SO_Inst& instance, VELK_ImageFill& fill, uint8_t* destination) {
    constexpr CodecCodes kImageCodes{447, 537, 551};
    // Opacity is stored as one more channel, so three colour channels with opacity make four
    // components.
    const uint32_t components = fill.channels + (fill.has_opacity ? 1 : 0);
    GCD_Job job{};
    job.destination = destination;
    // Every codec is bounded by the size the fill decompresses to: the data may come back from disk.
    job.destination_size = fill.uncompressed_size;
    job.source = fill.data;
    job.source_size = fill.compressed_length;
    job.channels = components;
    switch (fill.compression) {
        case ImageCompression::host_jpeg:
        case ImageCompression::jpeg: {
            // The list's statistic may exceed what was allocated at set-up, so the scratch is
            // replaced by a larger one here. Its old contents are not kept, as each job copies its
            // own source in.
            const uint32_t needed = instance.display_list->statistics.i_CompressedTempSize;
            if (needed > instance.scratch_size) {
                GMM_free(instance.allocator, instance.scratch);
                // The size drops to zero before the allocation, so that after a failure it agrees
                // with the null pointer and a later fill tries to allocate again.
                instance.scratch_size = 0;
                instance.scratch = static_cast<uint8_t*>(GMM_alloc(instance.allocator, needed));
                if (!instance.scratch) {
                    fail(instance, 537, "Decompression failure.");
                    return false;
                }
                instance.scratch_size = needed;
            }
            // This bounds the copy below: the fill's length and the list's statistic are separate
            // values and need not agree.
            if (fill.compressed_length > instance.scratch_size) {
                fail(instance, 537, "Decompression failure.");
                return false;
            }
            std::memcpy(instance.scratch, fill.data, fill.compressed_length);
            job.source = instance.scratch;
            job.width = fill.stored_width;
            job.height = fill.stored_height;
            job.use_yuv_matrix = fill.yuv_matrix != nullptr;
            job.complete_stream = fill.qtable == nullptr;
            return run_codec(instance, kCodecJpeg, job, &fill, kImageCodes);
        }
        case ImageCompression::packbits: return run_codec(instance, kCodecPackBits, job, nullptr, kImageCodes);
        case ImageCompression::host_codec: return run_codec(instance, kCodecHost, job, nullptr, kImageCodes);
        default: return false;
    }
}

}  // namespace

void soic_revert_decompressed_images(SO_Inst& instance, const uint8_t* buffer) {
    revert_except(instance, buffer, nullptr);
}

}  // namespace velk

using namespace velk;

bool soic_decompress_image(SO_Inst* instance_pointer, VELK_ImageFill* fill_pointer) {
    SO_Inst& instance = *instance_pointer;
    VELK_ImageFill& fill = *fill_pointer;
    uint8_t* buffer = fill.decompression.buffer;
    // Nothing is exempt here, so a fill already patched to this buffer is itself restored first,
    // and its data names the compressed source again for the search below.
    revert_except(instance, buffer, nullptr);
    bool done = false;
    for (VELK_ImageFill* other = instance.patched_first; other && !done; other = other->next_patched) {
        if (other->saved_data && other->saved_data == fill.data) {
            // The same compressed image is already decompressed for another fill.
            if (other->decompression.buffer != buffer) {
                std::memcpy(buffer, other->decompression.buffer, fill.uncompressed_size);
            }
            done = true;
        }
    }
    if (!done) {
        const SO_RenderCallbacks* callbacks = instance.callbacks;
        // A host decompressor replaces the built-in codecs entirely; its refusal is final and does
        // not fall back to them.
        if (callbacks && callbacks->decompress) {
            done = callbacks->decompress(callbacks->decompress_context, &fill, buffer);
        } else {
            done = decompress_pixels(instance, fill, buffer);
        }
        if (!done) return false;
    }
    // The fill is patched only after success, so a failure leaves it pointing at its compressed
    // data. The old values must be saved before they are overwritten.
    fill.saved_data = fill.data;
    fill.data = buffer;
    fill.saved_compression = fill.compression;
    fill.compression = ImageCompression::none;
    append(instance, fill);
    return true;
}

bool soic_decompress_attr(SO_Inst* instance_pointer, VELK_ImageFill* fill_pointer) {
    SO_Inst& instance = *instance_pointer;
    VELK_ImageFill& fill = *fill_pointer;
    uint8_t* buffer = fill.attribute_decompression.buffer;
    // Every other user of the buffer is restored; the fill itself may already use it for its pixels.
    revert_except(instance, buffer, &fill);
    // A map takes one byte a pixel. Widening comes before the product: 70000 by 70000 is
    // 4,900,000,000, which does not fit 32 bits.
    const uint64_t bytes = uint64_t{fill.width} * fill.height;
    bool done = false;
    for (VELK_ImageFill* other = instance.patched_first; other && !done; other = other->next_patched) {
        // The fill itself may still be listed for its pixels, since it was exempt from the revert,
        // so it is skipped as a source.
        if (other != &fill && other->saved_map && other->saved_map == fill.map) {
            if (other->map != buffer) std::memcpy(buffer, other->map, bytes);
            done = true;
        }
    }
    if (!done) {
        if (fill.attribute_compression != ImageCompression::packbits) return false;
        GCD_Job job{};
        job.destination = buffer;
        job.destination_size = bytes;
        job.source = fill.map;
        job.source_size = fill.attribute_compressed_length;
        job.channels = 1;
        if (!run_codec(instance, kCodecPackBits, job, nullptr, {670, 697, 711})) return false;
    }
    fill.saved_map = fill.map;
    fill.map = buffer;
    fill.saved_attribute_compression = fill.attribute_compression;
    fill.attribute_compression = ImageCompression::none;
    append(instance, fill);
    return true;
}

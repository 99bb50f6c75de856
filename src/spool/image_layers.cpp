// Image layers on the host's disk: strips of rendered rows, the colour coded as JPEG and a separate opacity plane
// as PackBits, written to the current layer and read from the other.
//
// A strip on the disk is its JPEG length (8 bytes, little-endian) and data, then with opacity the PackBits length
// and data. The spooler keeps both lengths of every written strip, so a damaged length word is caught before it
// decides how much is read.
#include "spool/image_layers.h"

#include <cstring>

#include "spool/disk_stream.h"

namespace velk::spool {

void sofa_split_alpha_channel(SOFA_ImageStrip& strip) {
    const size_t pixels = size_t{strip.width} * strip.rows;
    const size_t colour = strip.colour_bytes;
    const size_t stride = colour + strip.opacity_bytes;
    // Moving down in pixel order never overwrites a pixel that is still to be read.
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* from = strip.pixels + i * stride;
        strip.opacity[i] = from[stride - 1];
        std::memmove(strip.pixels + i * colour, from, colour);
    }
    strip.pixel_count = static_cast<uint32_t>(pixels);
    strip.byte_count = static_cast<uint32_t>(pixels * colour);
}

void sofa_merge_alpha_channel(SOFA_ImageStrip& strip) {
    const size_t pixels = size_t{strip.width} * strip.rows;
    const size_t colour = strip.colour_bytes;
    const size_t stride = colour + strip.opacity_bytes;
    // From the last pixel backwards, so that each pixel moves up over bytes already moved.
    for (size_t i = pixels; i-- > 0;) {
        uint8_t* to = strip.pixels + i * stride;
        std::memmove(to, strip.pixels + i * colour, colour);
        // Only the last opacity byte of a pixel is kept on the disk.
        std::memset(to + colour, 0, strip.opacity_bytes - 1u);
        to[stride - 1] = strip.opacity[i];
    }
    strip.pixel_count = static_cast<uint32_t>(pixels);
    strip.byte_count = static_cast<uint32_t>(pixels * stride);
}

namespace {

// The two codecs of one strip, open from the start of its transfer to its end.
class StripCodecs {
public:
    explicit StripCodecs(SOFA_Instance& s) : s_(s) {}
    StripCodecs(const StripCodecs&) = delete;
    StripCodecs& operator=(const StripCodecs&) = delete;
    ~StripCodecs() { (void)close(); }

    [[nodiscard]] bool open() {
        if (!start()) {
            (void)close();
            return fail(s_, "SOFA compressor start failed.");
        }
        return true;
    }

    // False when either codec would not close.
    [[nodiscard]] bool close() {
        bool closed = true;
        if (jpeg_ && GCD_close_compressor(jpeg_) != GCD_OK) closed = fail(s_, "SOFA failed to close Jpeg compressor.");
        if (packbits_ && GCD_close_compressor(packbits_) != GCD_OK) {
            closed = fail(s_, "SOFA failed to close packbits compressor.");
        }
        jpeg_ = packbits_ = nullptr;
        return closed;
    }

    GCD_Compressor* jpeg() const { return jpeg_; }
    GCD_Compressor* packbits() const { return packbits_; }

private:
    bool start() {
        if (GCD_open_compressor(s_.codecs, s_.allocator, &jpeg_, GCD_JPEG) != GCD_OK) {
            return fail(s_, "SOFA failed to open Jpeg compressor.");
        }
        if (GCD_open_compressor(s_.codecs, s_.allocator, &packbits_, GCD_PACKBITS) != GCD_OK) {
            return fail(s_, "SOFA failed to open Packbits compressor.");
        }
        GCD_QTable qtable{};
        if (GCD_generate_qtable(s_.jpeg_quality, &qtable) != GCD_OK) {
            return fail(s_, "SOFA failed to generate Q-Table for compression value %d.", s_.jpeg_quality);
        }
        if (GCD_install_qtable(jpeg_, &qtable) != GCD_OK) return fail(s_, "SOFA failed to install Q-Table.");
        GCD_YuvMatrix matrix{};
        GCD_get_YUV_to_RGB_matrix(&matrix);
        if (GCD_install_yuv_matrix(jpeg_, &matrix) != GCD_OK) return fail(s_, "SOFA failed to install YUV Matrix.");
        return true;
    }

    SOFA_Instance& s_;
    GCD_Compressor* jpeg_ = nullptr;
    GCD_Compressor* packbits_ = nullptr;
};

size_t pixels_of(const SOFA_ImageStrip& strip) {
    return size_t{strip.width} * strip.rows;
}

// The colour as the codec sees it: the strip's own width and rows, packed.
GCD_Job colour_job(const SOFA_ImageStrip& strip) {
    GCD_Job job{};
    job.width = strip.width;
    job.height = strip.rows;
    job.channels = strip.colour_bytes;
    job.use_yuv_matrix = true;
    return job;
}

GCD_Job opacity_job(const SOFA_ImageStrip& strip) {
    GCD_Job job{};
    job.width = strip.width;
    job.height = strip.rows;
    job.channels = 1;
    return job;
}

bool usable(const SOFA_Instance& s, const SOFA_ImageStrip* strip, uint32_t index) {
    if (!strip || !strip->data || !strip->pixels || (strip->opacity_bytes != 0 && !strip->opacity)) {
        return fail(s, "SOFA image strip has no buffers");
    }
    if (strip->width == 0 || strip->rows == 0 || strip->colour_bytes == 0 ||
        pixels_of(*strip) > UINT32_MAX / (strip->colour_bytes + strip->opacity_bytes)) {
        return fail(s, "SOFA image strip of %u x %u pixels cannot be coded", strip->width, strip->rows);
    }
    if (index >= s.strip_count) return fail(s, "SOFA image layer has no strip %u", index);
    return true;
}

enum class Coded { ok, failed, does_not_fit };

Coded code(SOFA_Instance& s, GCD_Compressor* codec, GCD_Job job, const char* failure, uint64_t* length) {
    size_t compressed = 0;
    const int status = GCD_start_sync_compress(codec, &job, &compressed);
    if (status == GCD_DOES_NOT_FIT) {
        fail(s, "SOFA: Insufficient memory to compress at current compression ratio.");
        return Coded::does_not_fit;
    }
    if (status != GCD_OK || compressed == 0) {
        fail(s, "%s", failure);
        fail(s, "SOFA failed to compress the strip.");
        return Coded::failed;
    }
    *length = compressed;
    return Coded::ok;
}

int32_t result_of(Coded coded) {
    return coded == Coded::does_not_fit ? SOFA_IMAGE_DOES_NOT_FIT : SOFA_IMAGE_FAILED;
}

// The remaining capacity is compared with the accounted size less one: the image base is -1 after an acquire.
bool fits(const SOFA_Instance& s, const StripRecord& at, int64_t accounted) {
    if (at.size < accounted + s.image_base[1]) return fail(s, "SOFA image write beyond end of area");
    return true;
}

bool write_part(SOFA_Instance& s, const uint8_t* data, uint64_t length) {
    uint8_t word[8];
    store_le64(word, length);
    return soda_write_all(s, word, sizeof word, "image write") && soda_write_all(s, data, length, "image write");
}

int32_t write_strip(SOFA_Instance& s, SOFA_ImageStrip& strip) {
    StripCodecs codecs(s);
    if (!codecs.open()) return SOFA_IMAGE_FAILED;
    const bool has_opacity = strip.opacity_bytes != 0;
    if (has_opacity) sofa_split_alpha_channel(strip);
    // A refused strip may be offered again, so it must be as the host gave it.
    revorav::ScopeGuard merge_back([&] {
        if (has_opacity) sofa_merge_alpha_channel(strip);
    });

    StripRecord& at = velk::spool::strip(s, s.write_strip, s.current_layer);
    GCD_Job colour = colour_job(strip);
    colour.source = strip.pixels;
    colour.source_size = pixels_of(strip) * strip.colour_bytes;
    colour.destination = strip.data;
    colour.destination_size = strip.data_length;
    uint64_t jpeg_length = 0;
    const Coded coded = code(s, codecs.jpeg(), colour, "SOFA failed jpeg compress color buffer.", &jpeg_length);
    if (coded != Coded::ok) return result_of(coded);
    int64_t accounted = static_cast<int64_t>(jpeg_length) + 8;
    if (!fits(s, at, accounted)) return SOFA_IMAGE_LAYER_FULL;
    if (!sofa_check_activity_change(s, Activity::image_write)) return SOFA_IMAGE_FAILED;
    if (!write_part(s, strip.data, jpeg_length)) return SOFA_IMAGE_FAILED;

    uint64_t opacity_length = 0;
    if (has_opacity) {
        GCD_Job opacity = opacity_job(strip);
        opacity.source = strip.opacity;
        opacity.source_size = pixels_of(strip);
        opacity.destination = strip.data;
        opacity.destination_size = strip.data_length;
        const Coded packed =
            code(s, codecs.packbits(), opacity, "SOFA failed packbits compress alpha buffer.", &opacity_length);
        if (packed != Coded::ok) return result_of(packed);
        accounted += static_cast<int64_t>(opacity_length) + 8;
        if (!fits(s, at, accounted)) return SOFA_IMAGE_LAYER_FULL;
        if (!write_part(s, strip.data, opacity_length)) return SOFA_IMAGE_FAILED;
    }
    if (!codecs.close()) return SOFA_IMAGE_FAILED;

    merge_back.dismiss();
    if (s.write_strip + 1 < s.strip_count) {
        velk::spool::strip(s, s.write_strip + 1, s.current_layer) = {at.position + accounted, at.size - accounted, 0,
                                                                     0};
    }
    at.size = accounted;
    at.jpeg_length = jpeg_length;
    at.opacity_length = opacity_length;
    ++s.write_strip;
    return SOFA_IMAGE_OK;
}

bool read_part(SOFA_Instance& s, uint32_t index, uint64_t expected, uint8_t* data) {
    uint8_t word[8];
    if (!soda_read_all(s, word, sizeof word, "image read")) return false;
    if (load_le64(word) != expected) return fail(s, "SOFA image strip %u has a damaged length word", index);
    return soda_read_all(s, data, expected, "image read");
}

int32_t read_strip(SOFA_Instance& s, uint32_t index, SOFA_ImageStrip& strip) {
    StripCodecs codecs(s);
    if (!codecs.open()) return SOFA_IMAGE_FAILED;
    // Strips follow each other on the disk: any other strip than the next must be sought.
    if (index != s.next_read_strip) s.image_seek_needed[0] = true;
    s.read_strip = index;
    const StripRecord& at = velk::spool::strip(s, index, s.current_layer ^ 1u);
    if (at.jpeg_length == 0) return fail(s, "SOFA image strip %u was never written", index), SOFA_IMAGE_FAILED;
    if ((at.opacity_length != 0) != (strip.opacity_bytes != 0)) {
        return fail(s, "SOFA image strip %u was written with another opacity plane", index), SOFA_IMAGE_FAILED;
    }
    if (!sofa_check_activity_change(s, Activity::image_read)) return SOFA_IMAGE_FAILED;

    if (!read_part(s, index, at.jpeg_length, strip.data)) return SOFA_IMAGE_FAILED;
    strip.data_length = at.jpeg_length;
    GCD_Job colour = colour_job(strip);
    colour.source = strip.data;
    colour.source_size = at.jpeg_length;
    colour.destination = strip.pixels;
    colour.destination_size = pixels_of(strip) * strip.colour_bytes;
    if (GCD_start_sync_decompress(codecs.jpeg(), &colour) != GCD_OK) {
        return fail(s, "SOFA failed decompress image."), SOFA_IMAGE_FAILED;
    }
    if (strip.opacity_bytes != 0) {
        if (!read_part(s, index, at.opacity_length, strip.data)) return SOFA_IMAGE_FAILED;
        strip.data_length = at.opacity_length;
        GCD_Job opacity = opacity_job(strip);
        opacity.source = strip.data;
        opacity.source_size = at.opacity_length;
        opacity.destination = strip.opacity;
        opacity.destination_size = pixels_of(strip);
        if (GCD_start_sync_decompress(codecs.packbits(), &opacity) != GCD_OK) {
            fail(s, "SOFA failed decompress image.");
            return fail(s, "SOFA failed to decompress the alpha channel."), SOFA_IMAGE_FAILED;
        }
        sofa_merge_alpha_channel(strip);
    }
    if (!codecs.close()) return SOFA_IMAGE_FAILED;
    return SOFA_IMAGE_OK;
}

// The first layer after an acquire goes above every list already written, and lists then stop below it.
void settle_origins(SOFA_Instance& s) {
    if (s.list_area_end > s.layer_origin[0]) {
        s.layer_origin[0] = s.list_area_end;
        s.layer_origin[1] = s.list_area_end + kLayerSpan;
        for (uint32_t layer = 0; layer < kLayerCount; ++layer) strip(s, 0, layer).position = s.layer_origin[layer];
    }
    s.origins_settled = true;
}

}  // namespace
}  // namespace velk::spool

using namespace velk::spool;

bool SOFA_start_image_layer(SOFA_Instance* spooler, int32_t quality) {
    if (!spooler) return false;
    SOFA_Instance& s = *spooler;
    if (!s.origins_settled) settle_origins(s);
    for (uint32_t k = 0; k < s.strip_count; ++k) {
        strip(s, k, s.current_layer) = {k == 0 ? s.layer_origin[s.current_layer] : -1, 0, 0, 0};
    }
    strip(s, 0, s.current_layer).size = SOFA_LAYER_CAPACITY;
    s.write_strip = 0;
    s.read_strip = 0;
    s.jpeg_quality = quality;
    s.image_seek_needed[1] = true;
    return true;
}

int32_t SOFA_image_write(SOFA_Instance* spooler, SOFA_ImageStrip* strip) {
    if (!spooler) return SOFA_IMAGE_FAILED;
    SOFA_Instance& s = *spooler;
    if (!usable(s, strip, s.write_strip)) return SOFA_IMAGE_FAILED;
    const int32_t result = write_strip(s, *strip);
    // Part of a refused strip may be on the disk, so the next one is sought at its own position.
    if (result != SOFA_IMAGE_OK) s.image_seek_needed[1] = true;
    return result;
}

int32_t SOFA_image_read(SOFA_Instance* spooler, uint32_t strip_index, SOFA_ImageStrip* strip) {
    if (!spooler) return SOFA_IMAGE_FAILED;
    SOFA_Instance& s = *spooler;
    if (!usable(s, strip, strip_index)) return SOFA_IMAGE_FAILED;
    const int32_t result = read_strip(s, strip_index, *strip);
    if (result == SOFA_IMAGE_OK) {
        s.next_read_strip = strip_index + 1;
    } else {
        s.image_seek_needed[0] = true;
    }
    return result;
}

bool SOFA_finish_image_layer(SOFA_Instance* spooler, bool swap) {
    if (!spooler) return false;
    if (!swap) return true;
    SOFA_Instance& s = *spooler;
    s.current_layer ^= 1u;
    s.image_seek_needed[0] = s.image_seek_needed[1] = true;
    sofa_restart_list_area(s);
    return sofa_check_activity_change(s, Activity::list_write);
}

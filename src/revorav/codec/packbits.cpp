// PackBits of whole pixels. A header byte n of 0 to 127 is followed by n + 1 literal pixels, one of 129 to 255 by one
// pixel to be repeated 257 - n times; 128 does nothing. Runs end with each row, so that one channel gives exactly the
// PackBits of TIFF.
#include <revorav/codec.h>

#include <algorithm>
#include <cstring>

#include "revorav/codec/compressor.h"

namespace revorav::codec {
namespace {

constexpr uint32_t kLongestRun = 128;
constexpr uint8_t kNoOperation = 128;

// Writes into a bounded buffer, or only counts when it has none.
class PackedWriter {
public:
    PackedWriter(uint8_t* out, size_t capacity) : out_(out), capacity_(out ? capacity : SIZE_MAX) {}

    void put(const uint8_t* from, size_t count) {
        if (count > capacity_ - written_) {
            overflowed_ = true;
            return;
        }
        if (out_) std::memcpy(out_ + written_, from, count);
        written_ += count;
    }
    void put(uint8_t header, const uint8_t* pixels, size_t count) {
        put(&header, 1);
        put(pixels, count);
    }
    size_t written() const { return written_; }
    bool overflowed() const { return overflowed_; }

private:
    uint8_t* out_;
    size_t capacity_;
    size_t written_ = 0;
    bool overflowed_ = false;
};

// Compares pixels of a channel count known when compiling, or of `channels` when kChannels is 0.
template <uint32_t kChannels>
struct Pixels {
    uint32_t channels;

    uint32_t size() const { return kChannels ? kChannels : channels; }
    bool same(const uint8_t* a, const uint8_t* b) const {
        if constexpr (kChannels == 1) return *a == *b;
        return std::memcmp(a, b, size()) == 0;
    }
};

template <uint32_t kChannels>
void pack_row(const uint8_t* row, uint32_t width, Pixels<kChannels> pixels, PackedWriter& out) {
    const size_t size = pixels.size();
    const uint8_t* literal = row;
    uint32_t literal_count = 0;
    auto flush_literal = [&] {
        if (literal_count) out.put(static_cast<uint8_t>(literal_count - 1), literal, literal_count * size);
        literal_count = 0;
    };

    for (uint32_t x = 0; x < width;) {
        const uint8_t* pixel = row + x * size;
        const uint32_t longest = std::min(kLongestRun, width - x);
        uint32_t run = 1;
        while (run < longest && pixels.same(pixel + run * size, pixel)) ++run;
        // A pair of one-byte pixels costs as much inside a literal as a repeat does, and ending the literal for it
        // would cost another header later.
        if (run >= 3 || (run == 2 && (size > 1 || literal_count == 0))) {
            flush_literal();
            out.put(static_cast<uint8_t>(257 - run), pixel, size);
        } else {
            for (uint32_t i = 0; i < run; ++i) {
                if (literal_count == 0) literal = pixel + i * size;
                if (++literal_count == kLongestRun) flush_literal();
            }
        }
        x += run;
    }
    flush_literal();
}

template <uint32_t kChannels>
void pack_rows(const uint8_t* rows, size_t pitch, uint32_t width, uint32_t height, uint32_t step, uint32_t channels,
               PackedWriter& out) {
    for (uint32_t y = 0; y < height && !out.overflowed(); y += step) {
        pack_row(rows + y * pitch, width, Pixels<kChannels>{channels}, out);
    }
}

// Every `step`th row from the first.
void pack(const uint8_t* rows, size_t pitch, uint32_t width, uint32_t height, uint32_t step, uint32_t channels,
          PackedWriter& out) {
    switch (channels) {
        case 1: return pack_rows<1>(rows, pitch, width, height, step, channels, out);
        case 3: return pack_rows<3>(rows, pitch, width, height, step, channels, out);
        case 4: return pack_rows<4>(rows, pitch, width, height, step, channels, out);
        default: return pack_rows<0>(rows, pitch, width, height, step, channels, out);
    }
}

// Copies the pixel once, then doubles what is written.
void repeat_pixel(uint8_t* out, const uint8_t* pixel, size_t size, size_t count) {
    std::memcpy(out, pixel, size);
    const size_t total = size * count;
    for (size_t done = size; done < total;) {
        const size_t step = std::min(done, total - done);
        std::memcpy(out + done, out, step);
        done += step;
    }
}

}  // namespace

int packbits_compress(const GCD_Job& job, size_t* compressed_size) {
    const size_t pitch = row_pitch(job);
    if (!job.source || !job.destination || !compressed_size || job.width == 0 || job.height == 0 || pitch == 0) {
        return GCD_FAILED;
    }
    if (!rows_fit(pitch, size_t{job.width} * job.channels, job.height, job.source_size)) return GCD_FAILED;

    PackedWriter out(job.destination, job.destination_size);
    pack(job.source, pitch, job.width, job.height, 1, job.channels, out);
    if (out.overflowed()) return GCD_DOES_NOT_FIT;
    *compressed_size = out.written();
    return GCD_OK;
}

int packbits_decompress(const GCD_Job& job) {
    if (!job.source || !job.destination || job.channels == 0) return GCD_FAILED;
    const size_t size = job.channels;
    const uint8_t* in = job.source;
    const uint8_t* const in_end = in + job.source_size;
    uint8_t* out = job.destination;
    uint8_t* const out_end = out + job.destination_size;

    while (out != out_end) {
        if (in == in_end) return GCD_FAILED;
        const uint8_t header = *in++;
        if (header == kNoOperation) continue;
        const size_t count = header < kNoOperation ? header + 1u : 257u - header;
        const size_t bytes = count * size;
        const size_t source_bytes = header < kNoOperation ? bytes : size;
        if (source_bytes > size_t(in_end - in) || bytes > size_t(out_end - out)) return GCD_FAILED;
        if (header < kNoOperation) {
            std::memcpy(out, in, bytes);
        } else if (size == 1) {
            std::memset(out, *in, count);
        } else {
            repeat_pixel(out, in, size, count);
        }
        in += source_bytes;
        out += bytes;
    }
    // Data left over means the stream was not made for this destination.
    return in == in_end ? GCD_OK : GCD_FAILED;
}

}  // namespace revorav::codec

// Packs an even sample of the rows and says whether they came out smaller. The scale of the image on the page does
// not change what packing gains, so it is not used.
bool GCD_packbits_analyse(const uint8_t* data, uint32_t width, uint32_t height, uint32_t channels, size_t row_stride,
                          int32_t) {
    constexpr uint32_t kSampledRows = 64;
    if (!data || width == 0 || height == 0 || channels == 0) return false;
    const size_t row_bytes = size_t{width} * channels;
    if (row_stride < row_bytes) return false;

    const uint32_t step = std::max(1u, height / kSampledRows);
    revorav::codec::PackedWriter counter(nullptr, 0);
    revorav::codec::pack(data, row_stride, width, height, step, channels, counter);
    const size_t sampled_rows = (height - 1) / step + 1;
    return counter.written() < sampled_rows * row_bytes;
}

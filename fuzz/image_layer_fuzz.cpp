// Image strips written to the host's disk, damaged there and read back. The first bytes give the strip's shape, its
// colour and opacity bytes, the quality and the strips of the layer; then come edits of three bytes each (where on the
// written pages, and what to exclusive-or there); the pixels are the input again, repeated as far as they must.
#include <vector>

#include "fuzz_allocator.h"
#include "memory_disk.h"

namespace {

constexpr uint32_t kColourBytes[] = {1, 3, 4, 3};

struct Strip {
    std::vector<uint8_t> data, opacity, pixels;
    SOFA_ImageStrip record{};

    Strip(uint32_t width, uint32_t rows, uint32_t colour_bytes, uint8_t opacity_bytes, size_t capacity)
        : data(capacity), opacity(size_t{width} * rows), pixels(size_t{width} * rows * (colour_bytes + opacity_bytes)) {
        record.data = data.data();
        record.opacity = opacity.data();
        record.pixels = pixels.data();
        record.data_length = data.size();
        record.width = width;
        record.rows = rows;
        record.colour_bytes = colour_bytes;
        record.opacity_bytes = opacity_bytes;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const uint32_t width = data[0] % 48 + 1, rows = data[1] % 24 + 1;
    const uint32_t colour_bytes = kColourBytes[data[2] & 3];
    const uint8_t opacity_bytes = data[2] & 4 ? 1 : 0;
    const bool tight = data[2] & 8;
    const int32_t quality = data[3] % 100 + 1;
    const uint32_t strips = data[4] % 3 + 1;

    fuzz::MemoryDisk disk(512, 4096);
    GIO_Log log = fuzz::quiet_log();
    fuzz::Allocator allocator;
    SOFA_Config config{};
    config.codecs = GCD_default_services();
    config.allocator = &allocator;
    config.soda_context = &disk;
    config.soda = disk.table();
    config.log = &log;
    config.area_limit = SOFA_NO_AREA_LIMIT;
    config.page_height = rows * strips;
    config.bucket_count = 1;
    config.strip_height = rows;
    config.image_width = width;
    SOFA_Instance* spooler = SOFA_new(&config);
    if (!spooler) return 0;
    const size_t capacity = tight ? size_t{width} * rows / 8 + 1 : size_t{width} * rows * 8 + 4096;
    uint32_t written = 0;
    if (SOFA_acquire(spooler, nullptr, nullptr) && SOFA_start_image_layer(spooler, quality)) {
        for (; written < strips; ++written) {
            Strip strip(width, rows, colour_bytes, opacity_bytes, capacity);
            for (size_t i = 0; i < strip.pixels.size(); ++i) strip.pixels[i] = data[(i + written) % size];
            if (SOFA_image_write(spooler, &strip.record) != SOFA_IMAGE_OK) break;
        }
    }
    if (written > 0 && SOFA_finish_image_layer(spooler, true)) {
        for (size_t at = 5; at + 3 <= size && disk.written_pages() != 0; at += 3) {
            disk.byte(size_t{data[at]} | size_t{data[at + 1]} << 8) ^= data[at + 2];
        }
        for (uint32_t k = 0; k < written; ++k) {
            Strip strip(width, rows, colour_bytes, opacity_bytes, capacity);
            (void)SOFA_image_read(spooler, k, &strip.record);
        }
    }
    SOFA_release(spooler);
    SOFA_delete(spooler);
    return 0;
}
